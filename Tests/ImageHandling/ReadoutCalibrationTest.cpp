#include "UReadoutCalibration.h"

#include "URawCorrection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// A 16-sample row with its tables: stream sample k is 1000 + 100 k; 8-bit tables with A = 1.0
// (32768), G = 1024 and s = 0; pattern k - 8 and gain 4 k at stream position k; both
// linearisation tables v + v / 4; column offsets 50 c - 100; ramp 8192.0 rising by 0.25.
struct sRowFixture {
    static constexpr int32_t kWidth = 16;
    uint16_t fHdr[100] = {};
    std::vector<uint16_t> fStream, fTable;
    std::vector<int8_t> fPattern;
    std::vector<uint8_t> fGain;
    std::vector<int16_t> fOffsets;
    uint16_t fBlacks[2] = {1050, 1050};
    int32_t fSecondBlacks[2] = {1200, 1200};
    int32_t fCoefficient = 2 * 65536;

    sRowFixture() : fStream(kWidth), fTable(65536), fPattern(kWidth), fGain(kWidth), fOffsets(kWidth)
    {
        for (int32_t k = 0; k < kWidth; ++k) {
            fStream[size_t(k)] = uint16_t(1000 + 100 * k);
            fPattern[size_t(k)] = int8_t(k - 8);
            fGain[size_t(k)] = uint8_t(4 * k);
            fOffsets[size_t(k)] = int16_t(50 * k - 100);
        }
        for (uint32_t v = 0; v < 65536; ++v)
            fTable[v] = uint16_t(std::min<uint32_t>(v + v / 4, 65535));
        fHdr[81] = 32768;
        fHdr[82] = 1024;
        fHdr[83] = fHdr[84] = 8192;
        fHdr[85] = fHdr[86] = 0x4000;
    }
    std::vector<uint16_t> Dual(uint32_t bits, int32_t row = 0, uint32_t* mask = nullptr)
    {
        std::vector<uint16_t> out(kWidth, 0x7777);
        CalibrateDualReadoutRow(row, out.data(), fStream.data(), kWidth, fBlacks, bits, fCoefficient, fSecondBlacks,
                                fOffsets.data(), mask, Pattern(), Gain(), fTable.data(), fTable.data(), fHdr);
        return out;
    }
    std::vector<uint16_t> Single(uint32_t bits, int32_t row = 0, uint32_t* mask = nullptr)
    {
        std::vector<uint16_t> out(kWidth, 0x7777);
        CalibrateSingleReadoutRow(row, out.data(), fStream.data(), kWidth, fBlacks[0], bits, fCoefficient,
                                  fSecondBlacks[0], fOffsets.data(), mask, Pattern(), Gain(), fTable.data(), fHdr);
        return out;
    }
    // 16-bit tables in place of the 8-bit ones (gain base A = 0).
    void UseWideTables(uint16_t gain)
    {
        fHdr[81] = 0;
        fWidePattern.assign(kWidth, 0);
        fWideGain.assign(kWidth, gain);
    }
    const void* Pattern() const { return fHdr[81] ? static_cast<const void*>(fPattern.data()) : fWidePattern.data(); }
    const void* Gain() const { return fHdr[81] ? static_cast<const void*>(fGain.data()) : fWideGain.data(); }
    std::vector<int16_t> fWidePattern;
    std::vector<uint16_t> fWideGain;
};

// The output column of stream sample k of a dual-readout row.
int32_t DualColumn(int32_t k, int32_t width)
{
    return k % 2 == 0 ? k / 2 : width - 1 - k / 2;
}

} // namespace

TEST(ReadoutCalibration, SingleBitRowsMatchHandComputedValues)
{
    // Expected values by stream position; a second row where the single readout differs (the
    // ramp takes the previous sample of its own readout, the offsets follow the output column).
    const struct {
        uint32_t fBit;
        std::vector<uint16_t> fDual, fSingle;
    } cases[] = {
        {0x2, {0, 50, 150, 250, 350, 450, 550, 650, 750, 850, 950, 1050, 1150, 1250, 1350, 1450}, {}},
        {0x4, {1250, 1375, 1500, 1625, 1750, 1875, 2000, 2125, 2250, 2375, 2500, 2625, 2750, 2875, 3000, 3125}, {}},
        {0x8,
         {1000, 1100, 1325, 1437, 1550, 1662, 1775, 1887, 2000, 2112, 2225, 2337, 2450, 2562, 2675, 2787},
         {1000, 1225, 1337, 1450, 1562, 1675, 1787, 1900, 2012, 2125, 2237, 2350, 2462, 2575, 2687, 2800}},
        {0x10, {0, 0, 0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300}, {}},
        {0x20, {1128, 1198, 1272, 1350, 1432, 1518, 1608, 1702, 1800, 1898, 1992, 2082, 2168, 2250, 2328, 2402}, {}},
        {0x40,
         {1100, 450, 1250, 700, 1400, 950, 1550, 1200, 1700, 1450, 1850, 1700, 2000, 1950, 2150, 2200},
         {1100, 1150, 1200, 1250, 1300, 1350, 1400, 1450, 1500, 1550, 1600, 1650, 1700, 1750, 1800, 1850}},
        {0x80, {1000, 1237, 1500, 1787, 2100, 2437, 2800, 3187, 3600, 4037, 4500, 4987, 5500, 6037, 6600, 7187}, {}},
        // The channel gains alone change nothing: they only enter the gain step.
        {0x100, {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000, 2100, 2200, 2300, 2400, 2500}, {}},
    };
    sRowFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE("bit 0x" + std::to_string(c.fBit));
        const std::vector<uint16_t> dual = fixture.Dual(c.fBit), single = fixture.Single(c.fBit);
        const std::vector<uint16_t>& singleExpected = c.fSingle.empty() ? c.fDual : c.fSingle;
        for (int32_t k = 0; k < sRowFixture::kWidth; ++k) {
            EXPECT_EQ(dual[size_t(DualColumn(k, sRowFixture::kWidth))], c.fDual[size_t(k)]) << "stream " << k;
            EXPECT_EQ(single[size_t(k)], singleExpected[size_t(k)]) << "column " << k;
        }
    }
}

TEST(ReadoutCalibration, DefectSampleSetsMarkerMaskAndFullRampOnItsReadout)
{
    sRowFixture fixture;
    fixture.fStream[2] = 0xFFFC;                            // left readout, column 1
    for (bool combined : {false, true}) {
        SCOPED_TRACE(combined ? "combined" : "stepwise");
        uint32_t mask = 0;
        // Every step, or the smear alone with the other steps neutral.
        const uint32_t bits = combined ? 0x1FE : 0x8;
        sRowFixture f = fixture;
        if (combined) {
            f.fBlacks[0] = f.fBlacks[1] = 0;
            f.fSecondBlacks[0] = f.fSecondBlacks[1] = 0;
            for (auto& v : f.fTable)
                v = uint16_t(&v - f.fTable.data());
            std::fill(f.fPattern.begin(), f.fPattern.end(), 0);
            std::fill(f.fOffsets.begin(), f.fOffsets.end(), 0);
            std::fill(f.fGain.begin(), f.fGain.end(), 0);  // factor A = 1.0
        }
        const std::vector<uint16_t> out = f.Dual(bits, 0, &mask);
        EXPECT_EQ(out[1], 0xFFFF);
        EXPECT_EQ(mask, 0x40000000u);
        // Stream 4 (column 2) follows the defect: ramp 8192 at its third sample, times 65535.
        EXPECT_EQ(out[2], 1400 + ((65535 * 8192) >> 16));
        // The right readout is untouched by it: stream 3 follows stream 1.
        EXPECT_EQ(out[size_t(DualColumn(3, 16))], 1300 + ((1100 * 8192) >> 16));
    }
    // The single readout marks the same way.
    uint32_t mask = 0;
    const std::vector<uint16_t> single = fixture.Single(0x8, 0, &mask);
    EXPECT_EQ(single[2], 0xFFFF);
    EXPECT_EQ(mask, 0x20000000u);
    EXPECT_EQ(single[3], 1300 + ((65535 * 8192) >> 16));
}

TEST(ReadoutCalibration, CombinedPathMatchesStepwisePath)
{
    constexpr int32_t kWidth = 1000;
    std::mt19937 random(29);
    uint16_t hdr[100] = {};
    hdr[81] = 32768;
    hdr[82] = 64;
    hdr[41] = 700;
    hdr[42] = 900;
    hdr[43] = 1100;
    hdr[83] = 3;
    hdr[84] = 5;
    hdr[85] = 3000;
    hdr[86] = uint16_t(-2000);
    std::vector<uint16_t> table0(65536), table1(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        table0[v] = uint16_t(std::min<uint32_t>(v + v / 8, 65535));
        table1[v] = uint16_t(std::min<uint32_t>(v + v / 16 + 3, 65535));
    }
    for (int32_t row = 0; row < 20; ++row) {
        SCOPED_TRACE(row);
        std::vector<uint16_t> stream(kWidth);
        std::vector<int8_t> pattern(kWidth);
        std::vector<uint8_t> gain(kWidth);
        std::vector<int16_t> offsets(kWidth);
        for (int32_t i = 0; i < kWidth; ++i) {
            stream[size_t(i)] = uint16_t(6000 + random() % 17000);
            pattern[size_t(i)] = int8_t(int32_t(random() % 255) - 127);
            gain[size_t(i)] = uint8_t(random() % 256);
            offsets[size_t(i)] = int16_t(int32_t(random() % 401) - 200);
        }
        stream[17] = 0xFFFE;                                  // a defect on the way
        const uint16_t blacks[2] = {1000, 1200};
        const int32_t secondBlacks[2] = {500, 400};
        const uint32_t bits = row % 2 ? 0x1FE : 0xFE;
        std::vector<uint16_t> combined(kWidth), stepwise(kWidth);
        uint32_t maskCombined[32] = {}, maskStepwise[32] = {};
        CalibrateDualReadoutRow(row, combined.data(), stream.data(), kWidth, blacks, bits, 8192, secondBlacks,
                                offsets.data(), maskCombined, pattern.data(), gain.data(), table0.data(),
                                table1.data(), hdr);
        gDualReadoutCombinedPath = false;
        CalibrateDualReadoutRow(row, stepwise.data(), stream.data(), kWidth, blacks, bits, 8192, secondBlacks,
                                offsets.data(), maskStepwise, pattern.data(), gain.data(), table0.data(),
                                table1.data(), hdr);
        gDualReadoutCombinedPath = true;
        EXPECT_EQ(combined, stepwise);
        EXPECT_EQ(std::vector<uint32_t>(maskCombined, maskCombined + 32),
                  std::vector<uint32_t>(maskStepwise, maskStepwise + 32));
    }
}

TEST(ReadoutCalibration, WideGainTables)
{
    // A = 0, without the channel gains: the factor is the 16-bit gain value itself, whatever s.
    sRowFixture fixture;
    fixture.UseWideTables(40000);
    fixture.fHdr[40] = 3;
    fixture.fStream.assign(16, 1000);
    for (const auto& out : {fixture.Dual(0x80), fixture.Single(0x80)})
        for (uint16_t v : out)
            EXPECT_EQ(v, 1000 * 40000 >> 15);

    // The channel gains make a factor of 3.0 (98304): a bright sample clips at 0xFFFE in both
    // kernels, where a 32-bit product would wrap to a dark 48928. The odd column takes the
    // second gain of the row.
    fixture.UseWideTables(32768);
    fixture.fHdr[40] = 0;
    fixture.fHdr[41] = 3;
    fixture.fHdr[42] = 1;
    fixture.fStream.assign(16, 60000);
    fixture.fStream[1] = 10000;     // dual: column 15; single: column 1
    const std::vector<uint16_t> dual = fixture.Dual(0x180), single = fixture.Single(0x180);
    EXPECT_EQ(dual[0], 0xFFFE);
    EXPECT_EQ(single[0], 0xFFFE);
    EXPECT_EQ(dual[15], 10000);
    EXPECT_EQ(single[1], 10000);
    EXPECT_EQ(single[2], 0xFFFE);
    EXPECT_EQ(dual[7], 60000);       // stream 14, an odd column: gain 1
    EXPECT_EQ(dual[14], 0xFFFE);     // stream 3, an even column: gain 3
    // Odd rows take the gains 42 and 43.
    fixture.fHdr[43] = 2;
    const std::vector<uint16_t> odd = fixture.Single(0x180, 1);
    EXPECT_EQ(odd[0], 60000);
    EXPECT_EQ(odd[1], 20000);
}

TEST(ReadoutCalibration, StdDevFromSums)
{
    EXPECT_NEAR(StdDevFromSums(0, 30, 0, 10, 4), std::sqrt(5.0 / 3), 1e-6);
    // Sums beyond 32 bits: 65535, 65535, 0, 0.
    EXPECT_NEAR(StdDevFromSums(1, 4294705154u, 0, 131070, 4), std::sqrt(1431612075.0), 1.0);
    // A negative sum (-3 and -1) carries -1.
    EXPECT_NEAR(StdDevFromSums(0, 10, -1, 0xFFFFFFFCu, 2), std::sqrt(2.0), 1e-6);
    EXPECT_EQ(StdDevFromSums(0, 50, 0, 10, 2), 0.0f);   // constant values
    EXPECT_EQ(StdDevFromSums(0, 9, 0, 3, 1), 0.0f);
}

namespace {

// A dual-readout frame: dark rows of W = 320 image samples behind a border of 4, overscan from
// stream column 324 to 355 alternating 998 / 1002 in each parity (mean 1000, deviation 2), dark
// samples 1100 + a level per row, plus planted offsets at output columns.
struct sDarkFrame {
    static constexpr int32_t kWidth = 320, kBorder = 4, kOverscan = 324, kRowSamples = 356;
    uint16_t fHdr[100] = {};
    int32_t fRows;
    std::vector<uint16_t> fPixels, fReference;
    std::vector<int32_t> fRowLevel;

    sDarkFrame(int32_t darkRows, double rowSigma, double referenceSigma, int32_t bandRows = 0)
        : fRows(darkRows + bandRows),
          fPixels(size_t(fRows) * kRowSamples),
          fReference(size_t(darkRows) * kWidth, 2048),
          fRowLevel(size_t(fRows), 0)
    {
        fHdr[22] = kWidth;
        fHdr[24] = 10;
        fHdr[29] = 12;                   // image from stream column 4
        fHdr[28] = uint16_t(darkRows);
        std::mt19937 random(5);
        std::normal_distribution<double> rowNoise(0, rowSigma), referenceNoise(0, referenceSigma);
        for (int32_t y = 0; y < fRows; ++y) {
            fRowLevel[size_t(y)] = y < darkRows ? int32_t(std::lround(rowNoise(random))) : 150;
            uint16_t* row = fPixels.data() + int64_t(y) * kRowSamples;
            for (int32_t c = 0; c < kOverscan; ++c)
                row[c] = uint16_t(1100 + fRowLevel[size_t(y)]);
            for (int32_t c = kOverscan; c < kRowSamples; ++c)
                row[c] = (c - kOverscan) / 2 % 2 ? 1002 : 998;
        }
        for (auto& t : fReference)
            t = uint16_t(2048 + std::lround(referenceNoise(random)));
    }
    void Plant(int32_t column, int32_t amount)
    {
        // Output column -> image position -> stream column.
        const int32_t i = column < kWidth / 2 ? 2 * column : 2 * (kWidth - 1 - column) + 1;
        for (int32_t y = 0; y < int32_t(fHdr[28]); ++y)
            fPixels[size_t(y) * kRowSamples + kBorder + i] += uint16_t(amount);
    }
};

} // namespace

TEST(ReadoutCalibration, DarkAnalysisKeepsItsOutputsWhenItCannotMeasure)
{
    // Four dark rows: nothing measured; only the lower blacks follow the upper ones.
    {
        sDarkFrame frame(4, 10, 20);
        int32_t coefficient = 77;
        uint16_t blacks[4] = {11, 12, 13, 14};
        uint32_t noise = 0x1E0000;
        int16_t tolerance = 33;
        std::vector<int16_t> offsets(sDarkFrame::kWidth, 5);
        AnalyseDualReadoutDark(frame.fPixels.data(), coefficient, blacks, noise, tolerance, offsets.data(),
                               frame.fReference.data(), nullptr, nullptr, frame.fHdr, sDarkFrame::kOverscan,
                               sDarkFrame::kRowSamples);
        EXPECT_EQ(coefficient, 77);
        EXPECT_EQ(noise, 0x1E0000u);
        EXPECT_EQ(tolerance, 33);
        EXPECT_EQ(std::vector<uint16_t>(blacks, blacks + 4), (std::vector<uint16_t>{11, 12, 11, 12}));
        EXPECT_EQ(offsets, std::vector<int16_t>(sDarkFrame::kWidth, 5));
    }
    // Ten dark rows are too few for the bright-column detection: the planted column is not
    // added and the tolerance stays, while the noise is measured.
    {
        sDarkFrame frame(10, 12, 20);
        frame.Plant(40, 1500);
        int32_t coefficient = 0;
        uint16_t blacks[4] = {};
        uint32_t noise = 0;
        int16_t tolerance = 33;
        std::vector<int16_t> offsets(sDarkFrame::kWidth, 0);
        AnalyseDualReadoutDark(frame.fPixels.data(), coefficient, blacks, noise, tolerance, offsets.data(),
                               frame.fReference.data(), nullptr, nullptr, frame.fHdr, sDarkFrame::kOverscan,
                               sDarkFrame::kRowSamples);
        EXPECT_EQ(tolerance, 33);
        EXPECT_EQ(offsets, std::vector<int16_t>(sDarkFrame::kWidth, 0));
        EXPECT_GT(noise, 0u);
    }
}

TEST(ReadoutCalibration, DarkAnalysisRefusesHeadersThatDoNotFitTheFrame)
{
    // Image columns beyond the row, or a mask row above the frame: nothing is read or changed.
    for (int32_t variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        sDarkFrame frame(40, 12, 20);
        if (variant == 0)
            frame.fHdr[22] = sDarkFrame::kRowSamples;
        else
            frame.fHdr[25] = 3;
        int32_t coefficient = 77;
        uint16_t blacks[4] = {11, 12, 13, 14};
        uint32_t noise = 0x1E0000;
        int16_t tolerance = 33;
        std::vector<int16_t> offsets(sDarkFrame::kRowSamples, 5);
        AnalyseDualReadoutDark(frame.fPixels.data(), coefficient, blacks, noise, tolerance, offsets.data(),
                               frame.fReference.data(), nullptr, nullptr, frame.fHdr, sDarkFrame::kOverscan,
                               sDarkFrame::kRowSamples);
        EXPECT_EQ(coefficient, 77);
        EXPECT_EQ(noise, 0x1E0000u);
        EXPECT_EQ(tolerance, 33);
        EXPECT_EQ(std::vector<uint16_t>(blacks, blacks + 4), (std::vector<uint16_t>{11, 12, 13, 14}));
        EXPECT_EQ(offsets, std::vector<int16_t>(sDarkFrame::kRowSamples, 5));
    }
}

TEST(ReadoutCalibration, DarkAnalysisNoiseLimits)
{
    const struct {
        const char* fName;
        double fRowSigma, fReferenceSigma;
        bool fNoise, fCoefficient;
    } cases[] = {
        {"dark noise within the overscan noise + 2.5", 3, 20, false, false},
        {"no reference noise", 12, 0, true, false},
        {"both", 12, 20, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sDarkFrame frame(40, c.fRowSigma, c.fReferenceSigma);
        int32_t coefficient = 99;
        uint16_t blacks[4] = {};
        uint32_t noise = 0x1E0000;
        int16_t tolerance = 0;
        std::vector<int16_t> offsets(sDarkFrame::kWidth, 0);
        AnalyseDualReadoutDark(frame.fPixels.data(), coefficient, blacks, noise, tolerance, offsets.data(),
                               frame.fReference.data(), nullptr, nullptr, frame.fHdr, sDarkFrame::kOverscan,
                               sDarkFrame::kRowSamples);
        EXPECT_EQ(noise != 0, c.fNoise);
        EXPECT_EQ(coefficient != 0, c.fCoefficient);
    }
}

TEST(ReadoutCalibration, MeasureDualReadoutDarkRecoversOffsetsNoiseAndBlacks)
{
    sDarkFrame frame(40, 12, 20, 10);
    frame.Plant(40, 1500);        // left readout
    frame.Plant(250, 2000);       // right readout
    CRawCorrection state;
    state.fDefectTolerance = 77;
    int32_t coefficient = 0;
    uint16_t blacks[4] = {};
    std::vector<int16_t> offsets(sDarkFrame::kWidth, 0);
    state.MeasureDualReadoutDark(frame.fPixels.data(), coefficient, blacks, offsets.data(), frame.fReference.data(),
                                 nullptr, nullptr, frame.fHdr, sDarkFrame::kOverscan, sDarkFrame::kRowSamples, 40, 10);

    EXPECT_NEAR(offsets[40], 1500, 1);
    EXPECT_NEAR(offsets[250], 2000, 1);
    for (int32_t c = 0; c < sDarkFrame::kWidth; ++c)
        if (c != 40 && c != 250) {
            ASSERT_EQ(offsets[size_t(c)], 0) << c;
        }
    EXPECT_EQ(state.fDefectTolerance, 8);   // the detector's lowest threshold

    // The excess noise over the overscan noise (2) + 2.5, from the row levels of rows 4 to 39.
    double sum = 0, squares = 0;
    for (int32_t y = 4; y < 40; ++y) {
        sum += frame.fRowLevel[size_t(y)];
        squares += double(frame.fRowLevel[size_t(y)]) * frame.fRowLevel[size_t(y)];
    }
    const double mean = sum / 36, variance = squares / 36 - mean * mean;
    const double excess = std::sqrt(variance - 4.5 * 4.5);
    EXPECT_NEAR(state.fNoiseLevel, excess, 0.05 * excess + 1);
    // The state keeps the integer part of the 16.16 noise the analysis measured.
    {
        int32_t c = 0;
        uint16_t b[4] = {};
        uint32_t noise = 0x1E0000;
        int16_t tolerance = 0;
        std::vector<int16_t> o(sDarkFrame::kWidth, 0);
        AnalyseDualReadoutDark(frame.fPixels.data(), c, b, noise, tolerance, o.data(), frame.fReference.data(),
                               nullptr, nullptr, frame.fHdr, sDarkFrame::kOverscan, sDarkFrame::kRowSamples);
        EXPECT_EQ(state.fNoiseLevel, noise >> 16);
        EXPECT_NE(noise & 0xFFFF, 0u);
    }
    EXPECT_NEAR(coefficient, 4096 * excess / 20, 0.1 * 4096 * excess / 20);
    // Dark samples 100 above the overscan plus the row level; the band 150 above it all along.
    EXPECT_NEAR(blacks[0], 100 + mean, 0.51);
    EXPECT_EQ(blacks[0], blacks[1]);
    EXPECT_EQ(blacks[2], 250);
    EXPECT_EQ(blacks[3], 250);
}

TEST(ReadoutCalibration, LinearityFromSecondDifferencesHandCase)
{
    // Every row: columns 4-11 read 850 850 1000 1000 850 850 1000 1000, so each centre (6 and 7)
    // counts a second difference of 300 under the bins 1000 and 850, twice per row; then 1000,
    // 850, 3000, 65535. Over 295 rows the sum of a bin (177,000) is far beyond 16 bits.
    // Bins 850 and 1000 hold 300, their neighbours 300 - 3 j: the 41-bin mean is 11040 / 41 = 269.
    constexpr int32_t kStride = 16;
    const uint16_t pattern[kStride] = {2000, 2000, 2000, 2000, 850, 850, 1000, 1000,
                                       850,  850,  1000, 1000, 1000, 850, 3000, 65535};
    const uint16_t corrected[kStride] = {2000, 2000, 2000, 2000, 850,  850,  1000, 1000,
                                         1119, 1119, 1269, 1269, 1269, 1119, 3000, 0xFFFE};
    const struct {
        int32_t fLastRow;
        bool fApplied;
    } cases[] = {{299, true}, {16, false}};   // 12 rows give 48 samples: too few
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLastRow);
        std::vector<uint16_t> frame(size_t(300) * kStride);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = pattern[i % kStride];
        LinearityFromSecondDifferences(frame.data(), kStride, kStride, 300, 8, 2, c.fLastRow);
        for (int32_t y : {0, 150, 299})
            for (int32_t x = 0; x < kStride; ++x)
                ASSERT_EQ(frame[size_t(y * kStride + x)], c.fApplied ? corrected[x] : pattern[x]) << y << "," << x;
    }
}

TEST(ReadoutCalibration, HalfBalanceFollowsTheRightHalf)
{
    // Rows of 40: the 20 middle samples are 10 on the left and 12 on the right half, a
    // difference of 200 over the ring: the counter climbs towards 800 one step a row.
    constexpr int32_t kLength = 40;
    std::vector<uint16_t> frame(size_t(12) * kLength);
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < kLength; ++x)
            frame[size_t(y * kLength + x)] = x < 20 ? 10 : 12;
    sHalfBalanceState state;
    std::vector<int32_t> answers;
    for (int32_t call = 0; call < 200; ++call)
        answers.push_back(TrackHalfBalanceRow(frame.data() + (call == 0 ? 9 : 10 + call % 2) * kLength, kLength, state));
    EXPECT_EQ(answers[98], 0);           // counter 99
    EXPECT_EQ(answers[99], 1);           // counter 100: levels 100 and 101
    EXPECT_EQ(answers[199], 2);          // counter 200: levels 99 and 101
    EXPECT_EQ(state.fCounter, 200);

    // A sample above 9268 makes the data unusable: the counter steps back towards 0.
    frame[size_t(11 * kLength + 25)] = 9269;
    TrackHalfBalanceRow(frame.data() + 11 * kLength, kLength, state);
    EXPECT_EQ(state.fCounter, 199);

    uint16_t level1 = 100, level2 = 100;
    int32_t counter = 0;
    std::vector<uint16_t> ring(200, 9269);
    TrackHalfBalance(level1, level2, ring.data(), 20, counter);
    EXPECT_EQ(counter, 0);
}

TEST(ReadoutCalibration, TwoPlaneRowHandCases)
{
    const uint16_t plane1[4] = {100, 200, 300, 400}, reference[4] = {1, 2, 3, 4};
    {
        // Short form after the full sample 0; shift 2; constant weight 4.
        const uint16_t plane2[4] = {10, 20, 0xFFFF, 40};
        const int16_t parameters[14] = {4, 8, 2, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const uint32_t breakpoints[4] = {4u << 16, 4u << 16, 4 | 4u << 16, 4 | 4u << 16};
        uint16_t out[4];
        uint32_t mask = 0xFFFFFFFF;
        CalibrateTwoPlaneRow(out, &mask, plane1, reference, plane2, 4, parameters, 2, breakpoints);
        // x0: (100 (4 + 8) + 1 * 4) >> 2; x1: (2 * 200 + 6 * 20 + 2 * 4) >> 2; x2 above 0xFFFF << 2;
        // x3: (2 * 400 + 6 * 40 + 4 * 4) >> 2.
        EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{301, 132, 0xFFFF, 264}));
        EXPECT_EQ(mask, 0x20000000u);
    }
    {
        // Full form (even neighbour weight 1); the even weight rises from 0 to 400 over 4 samples.
        const uint16_t plane2[4] = {0, 0, 0, 0};
        const int16_t parameters[14] = {1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        const uint32_t breakpoints[4] = {0, 10u << 16, 4 | 400u << 16, 4 | 10u << 16};
        uint16_t out[4];
        CalibrateTwoPlaneRow(out, nullptr, plane1, reference, plane2, 4, parameters, 0, breakpoints);
        // x0: 100 + 1 * 0 + r1; x1: 200 + 2 * 10; x2: 300 + 3 * 200 + (r1 + r3); x3: 400 + 4 * 10.
        EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{102, 220, 906, 440}));
    }
}

// The channel gains carry their own fraction bits (the low byte of the word at byte 80); the
// readout count two words on must not scale them. Gains of 1.0 change nothing.
TEST(ReadoutCalibration, UnitChannelGainsLeaveTheRowAsItIs)
{
    sRowFixture fixture;
    fixture.fHdr[80] = 2;                        // two readout directions
    fixture.fHdr[40] = 12;
    fixture.fHdr[41] = fixture.fHdr[42] = fixture.fHdr[43] = 4096;
    for (const int32_t row : {0, 1}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(fixture.Dual(0x1FE, row), fixture.Dual(0xFE, row));
        EXPECT_EQ(fixture.Single(0x1FE, row), fixture.Single(0xFE, row));
    }
    fixture.UseWideTables(40000);
    EXPECT_EQ(fixture.Dual(0x180), fixture.Dual(0x80));
    EXPECT_EQ(fixture.Single(0x180), fixture.Single(0x80));
}

// An 8-bit gain code is a signed byte: code -4 k gives the factor 1.0 - 0.125 k, and a factor
// that would go below 0 stops at 0, in both readout kernels.
TEST(ReadoutCalibration, GainCodesAreSignedBytes)
{
    sRowFixture fixture;
    for (int32_t k = 0; k < sRowFixture::kWidth; ++k)
        fixture.fGain[size_t(k)] = uint8_t(int8_t(-4 * k));
    const std::vector<uint16_t> expected = {1000, 962, 900, 812, 700, 562, 400, 212, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint16_t> single = fixture.Single(0x80), dual = fixture.Dual(0x80);
    for (int32_t k = 0; k < sRowFixture::kWidth; ++k) {
        EXPECT_EQ(single[size_t(k)], expected[size_t(k)]) << "column " << k;
        EXPECT_EQ(dual[size_t(DualColumn(k, sRowFixture::kWidth))], expected[size_t(k)]) << "stream " << k;
    }
}
