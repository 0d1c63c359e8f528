// The calibration's smaller operations: preview tone curve and channel ratio, gains, section
// layout, diffusion coefficients and the flat-field statistics grid.
#include "UMorvaneCFCalibration.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UCalibrationBlockWriter.h"
#include "USensorArea.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace {
// The byte vector and the stream over it both end with this function, so whatever the tests read
// later must have been taken over while the calibration was constructed.
std::unique_ptr<CMorvaneCFCalibration> Load(const sCalibrationBlock& block)
{
    std::vector<uint8_t> bytes = WriteCalibrationBlock(block);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    // Set before construction, because the constructor reads the block through this stream and
    // must see the byte order the writer produced.
    stream.SetByteOrder(false);
    return std::make_unique<CMorvaneCFCalibration>(&stream, UINT32_MAX, 0, 0);
}

// Right and bottom equal the image size, so the readout frame adds no border. The block gets no
// images, defect records or diffusion table here, and several tests use it bare to check the
// refusals.
sCalibrationBlock Small()
{
    sCalibrationBlock b;
    b.fWidth = 16;
    b.fHeight = 8;
    b.fFrameRight = b.fWidth;
    b.fFrameBottom = b.fHeight;
    return b;
}

// Two readouts of 16 points each, interleaved; the first three x values shared.
sCalibrationBlock TwoReadouts(int32_t rise0, int32_t rise1)
{
    sCalibrationBlock b = Small();
    b.fReadouts = 2;
    for (int32_t k = 0; k < 16; ++k) {
        const uint16_t x = uint16_t(100 * k);
        const int32_t base = 100 * k;
        // Point k = 1 has y = 100, so the rise from it to point 2 is exactly the argument. A rise
        // of 100 stays on the line y = x, while 90 gives y = 190. Point k of readout r is entry 2k
        // + r of the list, and its x is word 4k + 2r once the pairs are flattened.
        b.fPoints.emplace_back(x, uint16_t(k == 2 ? 100 + rise0 : base));
        b.fPoints.emplace_back(x, uint16_t(k == 2 ? 100 + rise1 : base));
    }
    return b;
}
}   // namespace

TEST(CalibrationTools, PreviewToneCurveFollowsItsPoints)
{
    const std::unique_ptr<uint16_t[]> curve = CMorvaneCFCalibration::GetPreviewToneCurve();
    // The curve is interleaved in threes, and the three channels must agree. This needs no numpy,
    // so it runs before the skip below.
    for (int32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(curve[size_t(3 * i)], curve[size_t(3 * i + 1)]);
        ASSERT_EQ(curve[size_t(3 * i)], curve[size_t(3 * i + 2)]);
    }
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::vector<double> model;
    // The model interpolates linearly between the support points and rounds halves up with floor(v
    // + 0.5), since numpy's own rounding sends halves to the even neighbour. Input 1 lies on the
    // segment from (0, 0) to (9, 256): 28.44 becomes 28. The {0} is a dummy input that the script
    // never reads.
    ASSERT_TRUE(RunNumpy("x=[0,9,19,23,28,40,70,94,114,131,145,157,167,176,190,202,212,228,243,251,253,255]\n"
                         "y=[0,256,768,1024,1280,2048,4096,6144,8192,10240,12288,14336,16384,18432,22528,26624,"
                         "30720,38912,49152,57344,61440,63488]\n"
                         "out(np.floor(np.interp(np.arange(256), x, y) + 0.5))",
                         {0}, model));
    ASSERT_EQ(model.size(), 256u);
    for (int32_t i = 0; i < 256; ++i)
        EXPECT_EQ(curve[size_t(3 * i)], model[size_t(i)]) << i;
}

TEST(CalibrationTools, PreviewChannelRatio)
{
    // The readout with the larger rise gets 0x8000 times larger over smaller, truncated, and the
    // other keeps 0x8000. Rises of 90 and 100 give 3276800 / 90 = 36408. The run from x = 100 to x
    // = 200 is 100, so rises of 80 and 120 sit exactly on the limits and show that both limits are
    // exclusive.
    struct sCase {
        int32_t fRise0, fRise1;
        uint16_t fFirst, fSecond;
    } const cases[] = {
        {90, 100, 0x8000, uint16_t(100 * 0x8000 / 90)},
        {100, 90, uint16_t(100 * 0x8000 / 90), 0x8000},
        {80, 100, 0x8000, 0x8000},      // not above four fifths of the run
        {100, 120, 0x8000, 0x8000},     // not below six fifths
        {100, 100, 0x8000, 0x8000},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fRise0 << " " << c.fRise1);
        auto calibration = Load(TwoReadouts(c.fRise0, c.fRise1));
        // Starting from 0 exposes a call that returns without writing its results, because even
        // the "no ratio" answer is 0x8000.
        uint16_t first = 0, second = 0;
        calibration->GetPreviewChannelRatio(first, second);
        EXPECT_EQ(first, c.fFirst);
        EXPECT_EQ(second, c.fSecond);
    }
    // One readout: no ratio.
    sCalibrationBlock one = TwoReadouts(90, 100);
    one.fReadouts = 1;
    uint16_t first = 0, second = 0;
    // These rises gave 36408 with two readouts, so the count of readouts alone switches the ratio
    // off.
    Load(one)->GetPreviewChannelRatio(first, second);
    EXPECT_EQ(first, 0x8000);
    EXPECT_EQ(second, 0x8000);
}

// A gain change divides the x values of the linearisation points and multiplies the values of
// offset-step columns, so both tables keep describing the same signal at the new gain. The two
// header words are written whatever the ratio is.
TEST(CalibrationTools, GainChangeAndChannelGains)
{
    sCalibrationBlock b = TwoReadouts(90, 100);
    // The second number is the kind and the last the value. Kind 5 is scaled with the gain and
    // kind 2 is not; the 50000 is there to overflow 16 bits.
    b.fDefectColumns = {{3, 5, 0, 1000}, {5, 2, 0, 1000}, {7, 5, 0, 50000}};
    {
        auto calibration = Load(b);
        const std::vector<uint16_t> points = calibration->GetLinearisationPoints();
        // A ratio this close to 1 leaves the tables alone. Had it been applied, the x of 1500
        // would have become 1499, so the comparison of the points would notice.
        calibration->ApplyGainChange(11, 22, 1.0005);
        EXPECT_EQ(calibration->GetHeader()->U16(132), 11);
        EXPECT_EQ(calibration->GetHeader()->U16(134), 22);
        EXPECT_EQ(calibration->GetLinearisationPoints(), points);
        EXPECT_FALSE(calibration->LinearisationPointsChanged());
        EXPECT_EQ(calibration->GetDefectColumns()[0].fValue, 1000);
    }
    {
        b.fPoints[30].first = 65000;     // divided by 0.5 it does not fit
        auto calibration = Load(b);
        std::vector<uint16_t> points = calibration->GetLinearisationPoints();
        calibration->ApplyGainChange(0, 0, 1.5);
        // The step of 2 visits the x values and leaves each y as it was. The quotient is
        // truncated: 100 / 1.5 gives 66.
        for (size_t i = 0; i < points.size(); i += 2)
            points[i] = uint16_t(points[i] / 1.5);
        EXPECT_EQ(calibration->GetLinearisationPoints(), points);
        EXPECT_TRUE(calibration->LinearisationPointsChanged());
        // 1000 * 1.5 fits and becomes 1500, while 50000 * 1.5 = 75000 is held at 65535 instead of
        // wrapping.
        EXPECT_EQ(calibration->GetDefectColumns()[0].fValue, 1500);
        EXPECT_EQ(calibration->GetDefectColumns()[1].fValue, 1000);     // not an offset step
        EXPECT_EQ(calibration->GetDefectColumns()[2].fValue, 65535);
        // This change works on the result of the previous one: 65000 became 43333, and 43333 / 0.5
        // = 86666 saturates. Word 60 is the x of list entry 30, since each entry takes two words.
        calibration->ApplyGainChange(0, 0, 0.5);
        EXPECT_EQ(calibration->GetLinearisationPoints()[60], 65535);
    }
    auto calibration = Load(Small());       // gain shift 12
    // With a shift of 12, 4096 stands for a gain of 1. Each gain is the level 2000 over the
    // channel's own level: 2000 / 1000 gives 8192, and 2000 / 10 would give 819200, which
    // saturates.
    calibration->SetChannelGainsFromLevels(1000, 2000, 10);
    EXPECT_EQ(calibration->GetHeader()->ChannelGain(0), (2000 << 12) / 1000);
    EXPECT_EQ(calibration->GetHeader()->ChannelGain(1), 4096);
    EXPECT_EQ(calibration->GetHeader()->ChannelGain(2), 65535);     // 819200 does not fit
}

TEST(CalibrationTools, ShiftingSectionsMovesOnlyThoseAbove)
{
    sCalibrationBlock b = Small();
    // Ten words for each of 8 rows make the 80 diffusion entries, and the 16 column offsets match
    // the width. Filling several tables gives the header real section offsets to shift.
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = 10;
    b.fDiffusion.assign(80, 1);
    b.fColumnOffsets.assign(16, 2);
    b.fDefectColumns = {{3, 2, 0, 0}};
    auto calibration = Load(b);
    // This has to be a copy by value, because the shift rewrites the calibration's own header and
    // a reference would show the new numbers on both sides.
    const sCalibrationHeader before = *calibration->GetHeader();
    const uint32_t position = before.DiffusionOffset();
    ASSERT_GT(position, 0u);
    calibration->ShiftCalibrationSections(position, 64);
    const sCalibrationHeader& after = *calibration->GetHeader();
    EXPECT_EQ(after.DiffusionOffset(), position);
    // These are byte positions of section offsets in the header. The comparison is strict: a
    // section that starts at the position itself stays, and so does a stored 0, as 0 is never
    // above the position.
    for (uint32_t at : {88u, 92u, 100u, 104u, 108u, 136u, 144u, 192u}) {
        const uint32_t old = before.U32(at);
        EXPECT_EQ(after.U32(at), old > position ? old + 64 : old) << at;
    }
    // The coded base must stay in step with the column offsets, or coded data would be looked up
    // in the wrong place after the shift.
    EXPECT_EQ(after.CodedBase(), after.ColumnOffsetsOffset());
    EXPECT_EQ(after.Length(), before.Length() + 64);
}

// Both table layouts must lead to the same form of result: end weights in entries 0 and 4, a 1 in
// the middle and zeros beside it.
TEST(CalibrationTools, DiffusionCoefficientsByVersion)
{
    for (uint16_t version : {uint16_t(19), uint16_t(20)}) {
        SCOPED_TRACE(version);
        sCalibrationBlock b = Small();
        b.fVersion = version;
        b.fDiffusionLayout = eDiffusionLayout::kNew;
        // From version 20 a row holds 10 words, before that 15. The entries 100 * y + 7 * k differ
        // within a row and between rows, so a wrong index shows up in the result.
        b.fDiffusionPerRow = version >= 20 ? 10 : 15;
        for (int32_t y = 0; y < b.fHeight; ++y)
            for (uint32_t k = 0; k < b.fDiffusionPerRow; ++k)
                b.fDiffusion.push_back(int16_t(100 * y + 7 * int32_t(k)));
        auto calibration = Load(b);
        if (calibration->GetDiffusionTable().empty())
            GTEST_SKIP() << "block without a diffusion table";
        double out[4][5];
        ASSERT_TRUE(calibration->GetDiffusionCoefficients(out, 10.0, 5));
        const double scale = 4096;
        for (int32_t g = 0; g < 4; ++g) {
            // Asked for row 5, the call fills groups 0 and 1 from row 4 and groups 2 and 3 from
            // row 5. Within each pair, q picks the first or second set of the row.
            const int32_t row = g < 2 ? 4 : 5, q = g & 1;
            const std::vector<int16_t>& table = calibration->GetDiffusionTable();
            const int32_t perRow = calibration->GetDiffusionPerRow();
            const auto e = [&](int32_t k) { return int32_t(table[size_t(row * perRow + k)]); };
            // The newer layout packs the end weights as pairs in words 0 to 3, with T in words 4
            // and 5. The older one keeps sets of five and takes the first and last word of a set,
            // with T in words 10 and 11.
            const int32_t F = version >= 20 ? e(2 * q) : e(5 * q), L = version >= 20 ? e(2 * q + 1) : e(5 * q + 4);
            const int32_t T = version >= 20 ? e(4 + q) : e(10 + q);
            // T is multiplied by half of the 10.0 passed in and added to both ends. For version
            // 20, group 0: F = 400 and T = 428, so (400 + 2140) / 4096. For version 19, T = 470
            // gives (400 + 2350) / 4096.
            EXPECT_DOUBLE_EQ(out[g][0], (F + T * 10.0 / 2) / scale) << g;
            EXPECT_DOUBLE_EQ(out[g][4], (L + T * 10.0 / 2) / scale) << g;
            EXPECT_EQ(out[g][1], 0);
            EXPECT_EQ(out[g][2], 1);
            EXPECT_EQ(out[g][3], 0);
        }
    }
    double out[4][5];
    EXPECT_FALSE(Load(Small())->GetDiffusionCoefficients(out, 0, 0));
}

TEST(CalibrationTools, DefectColumnsAndMedians)
{
    sCalibrationBlock b = Small();
    b.fDefectColumns = {{3, 2, 0, 0}, {9, 4, 0, 0}};
    auto calibration = Load(b);
    EXPECT_TRUE(calibration->HasDefectColumn(3));
    EXPECT_TRUE(calibration->HasDefectColumn(9));
    EXPECT_FALSE(calibration->HasDefectColumn(4));
    // The fourth number is the expected median. The rows cover different orders of the same
    // values, a tie and a negative value.
    const int32_t triples[][4] = {{1, 2, 3, 2}, {3, 1, 2, 2}, {2, 3, 1, 2}, {5, 5, 1, 5}, {-4, 7, 0, 0}};
    for (const auto& t : triples)
        EXPECT_EQ(CMorvaneCFCalibration::Median3(t[0], t[1], t[2]), t[3]);
    // The pitch is in metres, so 0.001 over it counts the pixels in a millimetre. The last type,
    // 99, is an unknown one and must follow the same fallback as the sensor area class.
    for (int32_t type : {7, 8, 12, 99})
        EXPECT_NEAR(CMorvaneCFCalibration::GetPixelsPerMillimetre(type), 0.001 / CSensorArea::GetPixelPitch(type), 1e-9);
    EXPECT_NEAR(CMorvaneCFCalibration::GetPixelsPerMillimetre(99), 1000.0 / 9, 1e-9);     // unknown: 9 um
    // With a step of 2 the median is taken of elements 0, 2 and 4, that is 10, 30 and 20. The 99s
    // in between would change the answer if neighbouring elements were read: 10, 99, 30 has the
    // median 30.
    const uint16_t row[] = {10, 99, 30, 99, 20};
    EXPECT_EQ(CMorvaneCFCalibration::Median3(row, 2), 20);
    // The mark sits in bits 16 to 23, tested at both ends. A full 16-bit column number below them
    // and bit 24 above them must not count as a mark.
    EXPECT_TRUE(CMorvaneCFCalibration::IsSpecialDefectEntry(1u << 16));
    EXPECT_TRUE(CMorvaneCFCalibration::IsSpecialDefectEntry(1u << 23));
    EXPECT_FALSE(CMorvaneCFCalibration::IsSpecialDefectEntry((1u << 24) | 0xFFFF));
}

TEST(TileStatistics, RowFitsAndBands)
{
    constexpr int32_t kColumns = 5, kRows = 4, kCell = 100;
    CTileStatistics grid(kColumns, kRows, kCell);
    // Comparing the value with itself fails for NaN, so this asks for a real number from a grid
    // whose row statistics have not been made yet.
    EXPECT_EQ(grid.GetBandMean(0, 400, 0, 0), grid.GetBandMean(0, 400, 0, 0));
    std::vector<double> values;
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kColumns; ++c) {
            // Channel 1 is curved on purpose, so that the line fit is a true least-squares fit.
            // Its row 200, 199, 196, 191, 184 has the mean 194 and the slope -4. Channel 0 rises
            // by 1 from row to row, which the interpolation check further down needs.
            const double q0[4] = {100.0 + 3 * c + r, 200.0 - c * c, 50.0 + r * c, 7.0};
            const double q1[4] = {1, 2, 3, 4.0 + c};
            grid.SetCell(q0, c, r, q1);
            values.push_back(q0[1]);
        }
    // Column 5 is one past the last. If it were stored as the next cell in memory it would
    // overwrite the start of row 1, and the fits below would change.
    grid.SetCell(values.data(), kColumns, 0);      // outside: ignored
    ASSERT_TRUE(grid.GetRowStatistics());
    // Q2 repeats Q1 and Q3 repeats Q0 when not given.
    EXPECT_EQ(grid.Cell(2, 1)[8 + 3], 6);
    // A cell holds 16 values, quadruple q starting at 4 * q. In column 2, row 1, index 11 repeats
    // the second quadruple's 4 + 2 = 6, and index 12 repeats the first one's 100 + 6 + 1 = 107.
    EXPECT_EQ(grid.Cell(2, 1)[12 + 0], 100.0 + 6 + 1);
    if (NumpyAvailable()) {
        std::vector<double> fit;
        ASSERT_TRUE(RunNumpy("v=data.reshape(4,5)\nfor r in range(4):\n    s,i=np.polyfit(np.arange(5),v[r],1)\n"
                             "    out(s, np.mean(v[r]))",
                             values, fit));
        ASSERT_EQ(fit.size(), 8u);
        // Row r's centre band: image row r * 100 + 50 of an image of 400 rows.
        for (int32_t r = 0; r < kRows; ++r) {
            // At a band's centre the next band has no weight, so the result must equal the fit of
            // that row alone. The arguments 1, 0 choose channel 1 of the first quadruple, the one
            // collected in `values`.
            EXPECT_NEAR(grid.GetBandSlope(r * kCell + kCell / 2, 400, 1, 0), fit[size_t(2 * r)], 1e-9) << r;
            EXPECT_NEAR(grid.GetBandMean(r * kCell + kCell / 2, 400, 1, 0), fit[size_t(2 * r + 1)], 1e-9) << r;
        }
    }
    // Band b has its centre at row 100 * b + 50, and the fraction is the distance from there to
    // the next centre. Row 310 lies 60 past the centre 250 of band 2, giving 0.6. Before the first
    // centre and from the last one on, the fraction stays 0, so no band outside the grid is
    // needed.
    struct sCase {
        int32_t fRow;
        int32_t fBand;
        double fFraction;
    } const cases[] = {
        {-50, 0, 0},      // before the grid
        {0, 0, 0},        // first band, before its centre
        {50, 0, 0},
        {75, 0, 0.25},
        {150, 1, 0},
        {199, 1, 0.49},
        {310, 2, 0.6},
        {350, 3, 0},      // last band's centre
        {399, 3, 0},
        {500, 3, 0},      // after the grid
    };
    for (const sCase& c : cases) {
        int32_t band;
        double fraction;
        grid.GetBandPosition(c.fRow, 400, band, fraction);
        EXPECT_EQ(band, c.fBand) << c.fRow;
        EXPECT_NEAR(fraction, c.fFraction, 1e-12) << c.fRow;
    }
    // Between centres the mean moves linearly toward the next band.
    const double m1 = grid.GetBandMean(150, 400, 0, 0), m2 = grid.GetBandMean(250, 400, 0, 0);
    // Channel 0 averages 107 in row 1 and 108 in row 2, so row 175, a quarter of the way from
    // centre 150 to centre 250, must give 107.25.
    EXPECT_NEAR(grid.GetBandMean(175, 400, 0, 0), m1 + 0.25 * (m2 - m1), 1e-12);

    CTileStatistics empty(0, 0, 100);
    EXPECT_FALSE(empty.GetRowStatistics());
    EXPECT_EQ(empty.GetBandMean(10, 100, 0, 0), 0);
    // The -1 values show that the call writes its results even for a grid without cells, where
    // there is no band to divide by or to read.
    int32_t band = -1;
    double fraction = -1;
    empty.GetBandPosition(10, 100, band, fraction);
    EXPECT_EQ(band, 0);
    EXPECT_EQ(fraction, 0);
}

namespace {
// A 12 x 6 image at (5, 3) of its readout frame, with per-pixel images.
sCalibrationBlock Images(uint16_t readouts, bool coded)
{
    sCalibrationBlock b;
    b.fWidth = 12;
    b.fHeight = 6;
    // The image offset within the frame is a difference of origins: 6 - 1 = 5 columns and 5 - 2 =
    // 3 rows. The frame has 12 - 2 = 10 rows, so the image takes frame rows 3 to 8 and one row is
    // left below it.
    b.fFrameLeft = 1;
    b.fFrameTop = 2;
    b.fImageLeft = 6;
    b.fImageTop = 5;
    b.fFrameRight = 20;
    b.fFrameBottom = 12;
    b.fReadouts = readouts;
    const size_t n = size_t(b.fWidth) * b.fHeight;
    if (coded) {
        b.fGainCodeBase = 4000;
        b.fGainCodeStep = 3;
        // Codes on both sides of zero test the sign handling. Gain codes from -25 to 24 decode to
        // 3925 to 4072, and dark codes from -15 to 14 decode to 1823 to 2244.
        for (size_t i = 0; i < n; ++i) {
            b.fGainCodes.push_back(int8_t(int32_t(i % 50) - 25));
            b.fDarkCodes.push_back(int8_t(int32_t(i % 30) - 15));
        }
    } else {
        // Each pixel has its own gain, so a value fetched from a wrong place cannot match by
        // chance. The darks repeat after 40 pixels and run from -20 to 19.
        for (size_t i = 0; i < n; ++i) {
            b.fPixelGain.push_back(uint16_t(8000 + i));
            b.fPixelDark.push_back(int16_t(int32_t(i % 40) - 20));
        }
    }
    return b;
}
}   // namespace

TEST(CalibrationTools, GainAndDarkRowsInEveryLayout)
{
    struct sCase {
        const char* fName;
        uint16_t fReadouts;
        bool fCoded;
    } const cases[] = {{"16-bit one readout", 1, false}, {"16-bit two readouts", 2, false}, {"codes", 2, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        const sCalibrationBlock b = Images(c.fReadouts, c.fCoded);
        auto calibration = Load(b);
        const int32_t w = b.fWidth;
        // Rows 4 to 7 asked: rows 6 and 7 lie outside the image and stay as they were.
        std::vector<uint16_t> gains(size_t(w) * 4, 0xEEEE), darks(size_t(w) * 4, 0xEEEE);
        // A range that reaches past the image still succeeds. The marker 0xEEEE lies outside the
        // values of these images, so it shows which elements were written.
        ASSERT_TRUE(calibration->GetGainRows(gains.data(), 4, 4));
        ASSERT_TRUE(calibration->GetDarkRows(darks.data(), 4, 4));
        for (int32_t i = 0; i < 4; ++i)
            for (int32_t x = 0; x < w; ++x) {
                const size_t at = size_t(i * w + x);
                if (i >= 2) {
                    EXPECT_EQ(gains[at], 0xEEEE);
                    EXPECT_EQ(darks[at], 0xEEEE);
                    continue;
                }
                const int32_t y = 4 + i;
                // The stored position of column x: plain, or folded from both ends.
                const int32_t k = x < w / 2 ? 2 * x : 2 * (w - 1 - x) + 1;
                // With two readouts the stored row alternates between the left and the right end.
                // For a width of 12, column 0 is at position 0, column 11 at 1, column 5 at 10 and
                // column 6 at 11.
                const size_t plain = size_t(y * w + x), folded = size_t(y * w + k);
                if (c.fCoded) {
                    EXPECT_EQ(gains[at], 4000 + b.fGainCodes[plain] * 3) << x;
                    // A dark code stands for its square with its sign kept, raised by 2048: code
                    // -15 gives -225 + 2048 = 1823. Small darks thus get finer steps than large
                    // ones.
                    const int32_t code = b.fDarkCodes[plain];
                    EXPECT_EQ(darks[at], code * std::abs(code) + 2048) << x;
                } else if (c.fReadouts == 1) {
                    // With one readout the stored words come back as they are. The dark is signed
                    // and has no 2048 added, so it must be cast back to int16_t before comparing.
                    EXPECT_EQ(gains[at], b.fPixelGain[plain]) << x;
                    EXPECT_EQ(int16_t(darks[at]), b.fPixelDark[plain]) << x;
                } else {
                    EXPECT_EQ(gains[at], b.fPixelGain[folded]) << x;
                    EXPECT_EQ(darks[at], b.fPixelDark[folded] + 2048) << x;
                }
            }
        // The frame form places image row i at frame row i + 3, column 5.
        const int32_t stride = 24, frameRows = 10;
        std::vector<uint16_t> frame(size_t(stride) * frameRows, 1);
        ASSERT_TRUE(calibration->GetGainFrame(frame.data(), stride));
        std::vector<uint16_t> row(static_cast<size_t>(w));
        for (int32_t y = 0; y < b.fHeight; ++y) {
            ASSERT_TRUE(calibration->GetGainRows(row.data(), y, 1));
            EXPECT_TRUE(std::equal(row.begin(), row.end(), frame.begin() + (y + 3) * stride + 5)) << y;
        }
        // These are the neighbours just outside the image: the row above it, the column left of it
        // and the column right of it, 5 + 12 = 17. They must keep their 1, because the frame form
        // writes the image area alone here.
        EXPECT_EQ(frame[size_t(2 * stride + 5)], 1);
        EXPECT_EQ(frame[size_t(3 * stride + 4)], 1);
        EXPECT_EQ(frame[size_t(3 * stride + 17)], 1);
    }
    uint16_t none[4];
    EXPECT_FALSE(Load(Small())->GetGainRows(none, 0, 1));
    EXPECT_FALSE(Load(Small())->GetDarkFrame(none, 4));
}

TEST(CalibrationTools, DefectEntriesRecordsAndBitmap)
{
    sCalibrationBlock b = Images(1, false);
    b.fDefectPixels.assign(6, {});
    b.fDefectPixels[2] = {5, 9};
    b.fDefectPixels[3] = {6};
    auto calibration = Load(b);
    const std::vector<uint16_t>& rows = calibration->GetDefectPixelRows();
    ASSERT_FALSE(rows.empty());
    // The size is in bytes: 4 for each of the 6 rows, including empty ones, and 4 for each of the
    // 3 entries, 36 in all.
    EXPECT_EQ(calibration->GetDefectPixelRowsSize(rows), 6 * 4 + 3 * 4);
    ASSERT_NE(calibration->FindDefectPixel(rows, 9, 2), nullptr);
    // An entry is found by its column and row together. Column 6 is listed in row 3 and therefore
    // not found in row 2, and row 7, below the image, answers null.
    EXPECT_EQ(*calibration->FindDefectPixel(rows, 9, 2), 9);
    EXPECT_EQ(calibration->FindDefectPixel(rows, 6, 2), nullptr);
    EXPECT_EQ(calibration->FindDefectPixel(rows, 5, 7), nullptr);

    // Bits 16 to 23 tell which of eight neighbours two pixels away can be used: three above from
    // left to right, then left, right, then three below. The cases show that bit 26 is set when
    // all eight are free, and that a special entry gives up the ones straight above and below,
    // bits 17 and 22, and gains bit 24.
    const uint32_t allNeighbours = 0xFFu << 16;
    struct sCase {
        const char* fName;
        int32_t fX, fY;
        bool fSpecial;
        uint32_t fExpected;
    } const cases[] = {
        // (9, 2): only (5, 2) and (6, 3) are listed, both outside its 5 x 5 neighbourhood but
        // row 0 is two up and row 4 two down: all inside the image.
        {"lone", 9, 2, false, 9 | allNeighbours | 1u << 26},
        {"special", 9, 2, true, 9 | (allNeighbours & ~(1u << 17 | 1u << 22)) | 1u << 24 | 1u << 26},
        // (5, 2) has (6, 3) diagonally beside it, a position the 5 x 5 test does not look at.
        {"diagonal", 5, 2, false, 5 | allNeighbours | 1u << 26},
        // (7, 2) lies between (5, 2) and (9, 2): neither side neighbour is usable.
        {"between two", 7, 2, false, 7 | (allNeighbours & ~(1u << 19 | 1u << 20))},
        // (4, 4): row 6 lies below the image, so the three neighbours two rows down are taken.
        {"last rows", 4, 4, false, 4 | 0x1Fu << 16},
        // (1, 1): the row above row 0 and the column left of 0 are outside: occupied.
        {"corner", 1, 1, false, 1 | 1u << 20 | 1u << 22 | 1u << 23},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(calibration->EncodeDefectEntry(rows, c.fX, c.fY, c.fSpecial), c.fExpected) << c.fName;

    // The bitmap covers the frame rows down to the image's last; bit (x + 5, y + 3).
    std::vector<uint32_t> bitmap;
    EXPECT_EQ(calibration->BuildDefectBitmap(bitmap, 1), 3 + 6);
    // Bit 0 is the most significant one of the word. Image columns 5 and 9 are frame columns 10
    // and 14, in the word of frame row 2 + 3.
    EXPECT_EQ(bitmap[size_t(2 + 3)], (0x80000000u >> 10) | (0x80000000u >> 14));
    EXPECT_EQ(bitmap[size_t(3 + 3)], 0x80000000u >> 11);
    EXPECT_FALSE(calibration->IsDefectPixelInMap(5, 2, false));     // no bitmap handed over yet
    calibration->SetDefectBitmap(bitmap, 1);
    EXPECT_TRUE(calibration->IsDefectPixelInMap(5, 2, false));
    EXPECT_TRUE(calibration->IsDefectPixelInMap(6, 3, false));
    EXPECT_FALSE(calibration->IsDefectPixelInMap(6, 2, false));
    // Column 40 becomes frame column 45, past the single 32-bit word of a row, and row 60 lies
    // below the last row. Both must answer false without reading there, even with the dark check
    // on.
    EXPECT_FALSE(calibration->IsDefectPixelInMap(40, 2, true));     // beyond the bitmap
    EXPECT_FALSE(calibration->IsDefectPixelInMap(2, 60, true));
    // The dark check reads the image's own pixel: dark (i % 40) - 20 reaches 19 at i = 39, 0.
    const int32_t threshold = b.fDarkDefectThreshold;     // 200: nothing reaches it
    EXPECT_FALSE(calibration->IsDefectPixelInMap(3, 3, true)) << threshold;
    sCalibrationBlock low = b;
    // Row 5 holds pixels 60 to 71, whose i % 40 runs from 20 to 31, so their darks are 0 to 11.
    // They stay below 20, and the row has no bitmap bits either, so the answer is false for each
    // column.
    low.fDarkDefectThreshold = 20;
    auto lowCalibration = Load(low);
    lowCalibration->SetDefectBitmap(bitmap, 1);
    for (int32_t x = 0; x < 12; ++x)
        EXPECT_EQ(lowCalibration->IsDefectPixelInMap(x, 5, true), (5 * 12 + x) % 40 == 0) << x;
}

TEST(CalibrationTools, RowDiffusionKernelWithAndWithoutAdjustment)
{
    sCalibrationBlock b = Small();     // 16 x 8, shift 12
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = 10;
    for (int32_t y = 0; y < b.fHeight; ++y)
        for (int32_t k = 0; k < 10; ++k)
            b.fDiffusion.push_back(int16_t(10 * k + y));
    auto calibration = Load(b);
    int16_t out[15];
    ASSERT_TRUE(calibration->GetRowDiffusionKernel(out, 3, nullptr));
    // Row 3 of the table: entry k is 10 * k + 3.
    const auto e = [](int32_t k) { return 10 * k + 3; };
    EXPECT_EQ(out[0], e(0));
    EXPECT_EQ(out[9], e(9));
    // The centre weight is not taken from the table but set so that its five weights sum to 4096,
    // the value of 1 at this shift. Here 3 + 13 + 33 + 43 = 92, which leaves 4004.
    EXPECT_EQ(out[2], 4096 - (e(0) + e(1) + e(3) + e(4)));
    EXPECT_EQ(out[7], 4096 - (e(5) + e(6) + e(8) + e(9)));
    EXPECT_EQ(out[10], 0);

    // Odd row 3: offsets and slopes from index 2 + m, m = 0, 2, 6, 8.
    CMorvaneCFCalibration::sDiffusionAdjustment a;
    // Even indices hold offsets and odd ones slopes. The one nonzero row slope, 16384 at index 3,
    // belongs to the first pair and is chosen to produce a fraction that must be floored.
    for (int32_t i = 0; i < 12; ++i) {
        a.fRow[i] = int16_t(i % 2 ? 65536 / 4 * (i == 3 ? 1 : 0) : 5 * i);
        a.fColumn[i] = int16_t(i % 2 ? 8192 : i);
    }
    ASSERT_TRUE(calibration->GetRowDiffusionKernel(out, 3, &a));
    // A term is added to two weights that lie symmetrically about a centre: the outer pairs 0, 4
    // and 5, 9 first, then the inner pairs 1, 3 and 6, 8.
    const int32_t pairs[4][2] = {{0, 4}, {5, 9}, {1, 3}, {6, 8}};
    const int32_t terms[4] = {0, 2, 6, 8};
    int32_t expected[15] = {};
    for (int32_t k = 0; k < 10; ++k)
        expected[k] = e(k);
    for (int32_t j = 0; j < 4; ++j) {
        const int32_t m = 2 + terms[j];
        // Row 3 of 8: (slope * (3 - 4)) >> 16 floors; width 16: (8192 * 8) >> 16 = 1.
        const int32_t rowTerm = a.fRow[m] + ((a.fRow[m + 1] * (3 - 4)) >> 16);
        const int32_t columnTerm = a.fColumn[m] - 1;
        for (int32_t p : pairs[j])
            expected[p] += rowTerm + columnTerm;
        // The column slope is also handed on in entries 10 to 13, while entry 14 stays 0.
        expected[10 + j] += 8192;
    }
    // The centres come last, because they must balance the weights after the adjustment.
    expected[2] = 4096 - (expected[0] + expected[1] + expected[3] + expected[4]);
    expected[7] = 4096 - (expected[5] + expected[6] + expected[8] + expected[9]);
    for (int32_t k = 0; k < 15; ++k)
        EXPECT_EQ(out[k], expected[k]) << k;
    // Without a table the kernel is estimated, and at this block's shift of 12 even the plain
    // centre of 4096 is below the lowest valid one, so the answer is false.
    EXPECT_FALSE(Load(Small())->GetRowDiffusionKernel(out, 3, nullptr));
}

TEST(CalibrationTools, SettersRefuseNullTablesWithCounts)
{
    CInstalledDebugManager<> debug;
    auto calibration = Load(TwoReadouts(90, 100));
    const std::vector<uint16_t> before = calibration->GetLinearisationPoints();
    // A null table with a nonzero count is refused before anything is replaced, so the points read
    // from the block must still be there.
    EXPECT_FALSE(calibration->SetLinearisationPoints(nullptr, 3, true));
    EXPECT_FALSE(calibration->SetDefectColumns(nullptr, 2));
    EXPECT_EQ(calibration->GetLinearisationPoints(), before);
    uint16_t points[] = {0, 0, 100, 120, 65535, 65535};
    EXPECT_TRUE(calibration->SetLinearisationPoints(points, 3, true));
    EXPECT_EQ(calibration->GetLinearisationPoints(), std::vector<uint16_t>(points, points + 6));
    // The count is in points, each an x and a y, so six words make three points.
    EXPECT_EQ(calibration->GetHeader()->LinearisationPoints(), 3u);
    sDefectColumnRecord columns[] = {{4, 2, 0, 0}};
    EXPECT_TRUE(calibration->SetDefectColumns(columns, 1));
    EXPECT_TRUE(calibration->HasDefectColumn(4));
    EXPECT_EQ(calibration->GetLowerDefectColumnCount(), 0);
    // The calibration now refers to the caller's arrays, which therefore have to stay valid while
    // it uses them.
    EXPECT_FALSE(calibration->OwnsTables());
    // Lent points and columns are scaled where they lie.
    columns[0].fKind = 5;
    columns[0].fValue = 1000;
    calibration->ApplyGainChange(0, 0, 2.0);
    // The x values are halved and truncated, 65535 to 32767, and the y values stay.
    const uint16_t scaled[] = {0, 0, 50, 120, 32767, 65535};
    EXPECT_TRUE(std::equal(points, points + 6, scaled));
    EXPECT_EQ(columns[0].fValue, 2000);
    // The block has no column offsets, so the table is created here with one entry for each of the
    // 16 columns.
    EXPECT_TRUE(calibration->EnsureColumnOffsets());
    EXPECT_EQ(calibration->GetColumnOffsets().size(), 16u);
}

TEST(CalibrationTools, DefectColumnKindsFromPlantedColumns)
{
    sCalibrationBlock b = Small();
    b.fFrameBottom = 300;
    b.fHeight = 300;
    auto calibration = Load(b);
    constexpr int32_t kStride = 16;
    // Column 8 carries `even` on even rows and `odd` on odd rows over a field of 1000.
    const auto frame = [&](int32_t even, int32_t odd) {
        std::vector<uint16_t> f(size_t(kStride) * 300, 1000);
        for (int32_t y = 0; y < 300; ++y)
            f[size_t(y * kStride + 8)] = uint16_t(y & 1 ? odd : even);
        return f;
    };
    struct sCase {
        const char* fName;
        // A start of 150 is more than 100 rows below the frame's top, which turns kind 7 into kind
        // 5. A given 4 or 6 limits the answer to these two: 4 when the parity with the lower level
        // is brighter than its neighbours, otherwise 6.
        int32_t fEven, fOdd, fStart, fGiven, fKind;
    } const cases[] = {
        {"bright", 1500, 1500, 0, 0, 3},
        {"below half", 400, 400, 0, 0, 1},
        {"dark", 800, 800, 0, 0, 2},
        {"one parity bright from a late row", 1500, 800, 150, 0, 5},
        {"one parity bright", 1500, 800, 0, 0, 7},
        {"given 6, bright", 1500, 1500, 0, 6, 4},
        {"given 6, dark", 800, 800, 0, 6, 6},
        {"given 4, one parity bright", 1500, 800, 150, 4, 6},
    };
    for (const sCase& c : cases) {
        const std::vector<uint16_t> f = frame(c.fEven, c.fOdd);
        EXPECT_EQ(calibration->ClassifyDefectColumn(f.data(), kStride, 8, c.fStart, c.fGiven), c.fKind) << c.fName;
    }
}

TEST(CalibrationTools, LentImagesAndTablesAndTheirRefusals)
{
    CInstalledDebugManager<> debug;
    sCalibrationBlock b = Images(1, false);   // image at (5, 3) of a frame of 10 rows
    // The block's own dark rows start at 900, values the dark frame never reaches, so the two
    // sources can be told apart.
    b.fDarkRows.assign(2 * 12, 0);
    for (size_t i = 0; i < b.fDarkRows.size(); ++i)
        b.fDarkRows[i] = uint16_t(900 + i);
    constexpr int32_t kStride = 24, kFrameRows = 10, kWidth = 12, kHeight = 6;
    std::vector<int16_t> gainFrame(size_t(kStride) * kFrameRows, -1), darkFrame = gainFrame;
    for (int32_t y = 0; y < kFrameRows; ++y)
        for (int32_t x = 0; x < kStride; ++x) {
            gainFrame[size_t(y * kStride + x)] = int16_t(10000 + 100 * y + x);
            darkFrame[size_t(y * kStride + x)] = int16_t(-50 + 10 * y + x);
        }
    {
        SCOPED_TRACE("frame-sized");
        auto calibration = Load(b);
        ASSERT_TRUE(calibration->OwnsTables());
        // The setter gets a pointer and a stride, and the stride decides the form: a stride equal
        // to the image width means the image alone, a wider one the whole readout frame, in which
        // the image starts at 3 * stride + 5.
        ASSERT_TRUE(calibration->SetGainImage(gainFrame.data(), kStride));
        ASSERT_TRUE(calibration->SetDarkImage(darkFrame.data(), kStride));
        EXPECT_FALSE(calibration->OwnsTables());
        // Comparing addresses shows that the lent memory itself is used and no copy was made.
        EXPECT_EQ(calibration->GetGainImageOrigin(), gainFrame.data() + 3 * kStride + 5);
        EXPECT_EQ(calibration->GetDarkImageOrigin(), darkFrame.data() + 3 * kStride + 5);
        EXPECT_EQ(calibration->GetGainImageStride(), kStride);
        // The dark reference rows come from frame rows 0 and 1 at the image's column.
        ASSERT_EQ(calibration->GetDarkRowCount(), 2);
        const int16_t* rows = calibration->GetDarkRowsOrigin();
        ASSERT_NE(rows, nullptr);
        for (int32_t i = 0; i < 2; ++i)
            for (int32_t x = 0; x < kWidth; ++x)
                EXPECT_EQ(rows[i * kWidth + x], darkFrame[size_t(i * kStride + 5 + x)]);
        std::vector<uint16_t> gains(size_t(kWidth) * kHeight), darks = gains;
        ASSERT_TRUE(calibration->GetGainRows(gains.data(), 0, kHeight));
        ASSERT_TRUE(calibration->GetDarkRows(darks.data(), 0, kHeight));
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                EXPECT_EQ(int16_t(gains[size_t(y * kWidth + x)]), gainFrame[size_t((y + 3) * kStride + 5 + x)]);
                EXPECT_EQ(int16_t(darks[size_t(y * kWidth + x)]), darkFrame[size_t((y + 3) * kStride + 5 + x)]);
            }
        // A frame written from the lent images is the lent frame at the image's place.
        std::vector<uint16_t> again(gainFrame.size(), 0);
        ASSERT_TRUE(calibration->GetDarkFrame(again.data(), kStride));
        // Frame position (4, 9) lies inside the image and (1, 16) in the dark reference rows at
        // the image's last column. Column 4 is left of both and keeps its 0.
        EXPECT_EQ(int16_t(again[size_t(4 * kStride + 9)]), darkFrame[size_t(4 * kStride + 9)]);
        EXPECT_EQ(int16_t(again[size_t(1 * kStride + 16)]), darkFrame[size_t(1 * kStride + 16)]);
        EXPECT_EQ(again[size_t(4 * kStride + 4)], 0);
    }
    {
        SCOPED_TRACE("image-sized");
        auto calibration = Load(b);
        // The rows are copied before the image is lent. An image without a frame around it brings
        // no reference rows, so the block's own must stay in use.
        const std::vector<int16_t> ownRows(calibration->GetDarkRows(), calibration->GetDarkRows() + 2 * kWidth);
        std::vector<int16_t> gain(size_t(kWidth) * kHeight), dark = gain;
        for (size_t i = 0; i < gain.size(); ++i) {
            gain[i] = int16_t(7000 + i);
            dark[i] = int16_t(30 - int32_t(i));
        }
        ASSERT_TRUE(calibration->SetGainImage(gain.data(), kWidth));
        ASSERT_TRUE(calibration->SetDarkImage(dark.data(), kWidth));
        EXPECT_EQ(calibration->GetGainImageRow(2), gain.data() + 2 * kWidth);
        EXPECT_EQ(calibration->GetDarkImageRow(5), dark.data() + 5 * kWidth);
        EXPECT_TRUE(std::equal(ownRows.begin(), ownRows.end(), calibration->GetDarkRows()));
    }
    {
        SCOPED_TRACE("linearisation tables");
        auto calibration = Load(b);
        // One entry for each 16-bit value, so a lookup needs no range check. One of the two tables
        // may be null, and a single lent table is enough to end ownership.
        std::vector<uint16_t> half(65536);
        for (size_t v = 0; v < half.size(); ++v)
            half[v] = uint16_t(v / 2);
        calibration->SetLinearisationTables(half.data(), nullptr);
        EXPECT_EQ(calibration->GetLinearisation(0), half.data());
        EXPECT_EQ(calibration->GetLinearisation(1), nullptr);
        EXPECT_FALSE(calibration->OwnsTables());
    }

    // Refusals change nothing.
    sCalibrationBlock shortFrame = b;
    shortFrame.fFrameBottom = 10;   // 8 frame rows cannot hold image rows 3 to 8
    const sCalibrationBlock coded = Images(2, true);
    struct sCase {
        const char* fName;
        // The blocks are held by reference, so they must outlive the table of cases.
        const sCalibrationBlock& fBlock;
        bool fDark;
        const int16_t* fImage;
        int32_t fStride;
    } const cases[] = {
        {"no image", b, false, nullptr, kWidth},
        {"stride below the width", b, false, gainFrame.data(), kWidth - 1},
        {"dark stride below the width", b, true, darkFrame.data(), 0},
        {"frame too short", shortFrame, true, darkFrame.data(), kStride},
        {"coded frame", coded, false, gainFrame.data(), kStride},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        auto calibration = Load(c.fBlock);
        std::vector<uint16_t> before(size_t(kWidth) * kHeight), after = before;
        const auto rows = [&](std::vector<uint16_t>& into) {
            return c.fDark ? calibration->GetDarkRows(into.data(), 0, kHeight)
                           : calibration->GetGainRows(into.data(), 0, kHeight);
        };
        ASSERT_TRUE(rows(before));
        // The origin and the rows are taken before the refused call. Both must be the same
        // afterwards, which rules out a half-made switch to the lent memory.
        const int16_t* origin = c.fDark ? calibration->GetDarkImageOrigin() : calibration->GetGainImageOrigin();
        // Emptying the log first makes sure the message found below comes from the refused call
        // and not from loading.
        TakeLogEntries();
        EXPECT_FALSE(c.fDark ? calibration->SetDarkImage(c.fImage, c.fStride)
                             : calibration->SetGainImage(c.fImage, c.fStride));
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fDark ? "Lent dark image refused" : "Lent gain image refused"));
        EXPECT_TRUE(calibration->OwnsTables());
        EXPECT_EQ(c.fDark ? calibration->GetDarkImageOrigin() : calibration->GetGainImageOrigin(), origin);
        ASSERT_TRUE(rows(after));
        EXPECT_EQ(after, before);
    }
    // Without images the accessors answer null.
    auto none = Load(Small());
    EXPECT_EQ(none->GetGainImageOrigin(), nullptr);
    EXPECT_EQ(none->GetDarkImageOrigin(), nullptr);
    EXPECT_EQ(none->GetDarkRowsOrigin(), nullptr);
}

TEST(CalibrationTools, DefectRecordsAreCopiedRecordByRecord)
{
    sCalibrationBlock b = Images(1, false);
    b.fDefectPixels.assign(6, {});
    // Bit 16 is set above the columns 5 and 9, so the copy must carry both halves of a 32-bit
    // entry.
    b.fDefectPixels[1] = {0x10005, 0x10009};
    b.fDefectPixels[4] = {3};
    auto calibration = Load(b);
    const std::vector<uint16_t>& rows = calibration->GetDefectPixelRows();
    const int32_t bytes = 6 * 4 + 3 * 4;
    ASSERT_EQ(calibration->GetDefectPixelRowsSize(rows), bytes);
    ASSERT_GE(rows.size(), size_t(bytes / 2));

    // The three extra words keep their marker and show that the copy ends with the last record,
    // although the destination has room. Sizes are passed in elements, but the result is in bytes.
    std::vector<uint16_t> words(size_t(bytes / 2) + 3, 0xAAAA);
    EXPECT_EQ(calibration->CopyDefectPixelRows(words.data(), words.size(), rows.data(), rows.size()), bytes);
    EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + bytes / 2, words.begin()));
    EXPECT_EQ(words[size_t(bytes / 2)], 0xAAAA);
    // Bytes at an odd address, as a byte stream holds them.
    std::vector<uint8_t> source(size_t(bytes) + 1), copy(size_t(bytes) + 1, 0x55);
    // The offset of 1 puts every word at an odd address, so the copy may not assume alignment. The
    // sizes of this form are in bytes.
    std::memcpy(source.data() + 1, rows.data(), size_t(bytes));
    EXPECT_EQ(calibration->CopyDefectPixelRows(copy.data() + 1, size_t(bytes), source.data() + 1, size_t(bytes)),
              bytes);
    EXPECT_EQ(std::memcmp(copy.data() + 1, rows.data(), size_t(bytes)), 0);
    EXPECT_EQ(copy[0], 0x55);

    // A destination too small, or a source that ends inside a record: nothing is copied.
    std::vector<uint16_t> small(size_t(bytes / 2) - 1, 0xAAAA);
    EXPECT_EQ(calibration->CopyDefectPixelRows(small.data(), small.size(), rows.data(), rows.size()), -1);
    // The full count of markers proves that the size is checked before the first write, not
    // discovered on the way.
    EXPECT_EQ(std::count(small.begin(), small.end(), 0xAAAA), int64_t(small.size()));
    EXPECT_EQ(calibration->CopyDefectPixelRows(words.data(), words.size(), rows.data(), size_t(bytes / 2) - 1), -1);
    EXPECT_EQ(calibration->CopyDefectPixelRows(copy.data(), copy.size(), source.data() + 1, size_t(bytes) - 1), -1);
}

TEST(CalibrationTools, KernelEstimateFromTheModelAndTheGrid)
{
    sCalibrationBlock b = Small();   // 16 x 8, no diffusion table
    // At a shift of 14 a weight of 1 is 16384, which is what the centres are without a model.
    b.fFixedPointShift = 14;
    const auto estimate = [](CMorvaneCFCalibration& calibration, int32_t row, bool valid) {
        std::vector<int32_t> entries(15);
        int16_t out[15];
        // The kernel is written even when the estimate is judged invalid, so the entries are
        // returned in both cases.
        EXPECT_EQ(calibration.EstimateRowDiffusionKernel(out, row), valid);
        std::copy(out, out + 15, entries.begin());
        return entries;
    };
    {
        SCOPED_TRACE("no model");
        auto calibration = Load(b);
        const std::vector<int32_t> identity = {0, 0, 16384, 0, 0, 0, 0, 16384, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(estimate(*calibration, 3, true), identity);
        // The row kernel takes the estimate when the block has no table.
        int16_t out[15];
        ASSERT_TRUE(calibration->GetRowDiffusionKernel(out, 3, nullptr));
        EXPECT_TRUE(std::equal(identity.begin(), identity.end(), out));
        EXPECT_STREQ(calibration->GetMessageText(), "");
    }
    // For row 6 the first weight is 0.01 + 0.001 + 0.0004 = 0.0114, or 186 after truncation. The
    // inner weight 0.021 has no row term and gives 344. The centre is 1 minus the unrounded
    // weights, 0.8952, hence 14666 and not 16384 - 1715 = 14669. The extras fill entries 11 to 13,
    // and the last entry is -1e-6 scaled by 2^30, truncated to -1073.
    CMorvaneCFCalibration::sDiffusionModel model;
    model.fRowSlope = 0.0002;
    model.fColumnCoefficient = 1e-6;
    model.fOffset[0] = 0.001;
    model.fOffset[1] = -0.002;
    const double fallback[2][4] = {{0.01, 0.02, 0.03, 0.04}, {0.015, 0.025, 0.035, 0.045}};
    std::copy(&fallback[0][0], &fallback[0][0] + 8, &model.fFallback[0][0]);
    model.fExtra[0] = 0.1;
    model.fExtra[1] = 0.25;
    model.fExtra[2] = -0.5;
    {
        SCOPED_TRACE("model without a grid");
        auto calibration = Load(b);
        calibration->SetDiffusionModel(model);
        // Row 6 of 8: the vertical weights gain 0.0002 x 2.
        EXPECT_EQ(estimate(*calibration, 6, true), (std::vector<int32_t>{186, 344, 14666, 507, 678, 219, 376, 14535,
                                                                         540, 711, 0, 1638, 4096, -8192, -1073}));
    }
    // A grid whose cells all hold 0.01 (q + 1) + 0.001 c for quadruple q and channel c.
    const auto grid = [] {
        auto statistics = std::make_unique<CTileStatistics>(2, 2, 4);
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t column = 0; column < 2; ++column) {
                double q[4][4];
                for (int32_t k = 0; k < 4; ++k)
                    for (int32_t c = 0; c < 4; ++c)
                        q[k][c] = 0.01 * (k + 1) + 0.001 * c;
                statistics->SetCell(q[0], column, r, q[1], q[3], q[2]);
            }
        return statistics;
    };
    CMorvaneCFCalibration::sDiffusionModel offsets;
    offsets.fOffset[0] = 0.002;
    struct sCase {
        const char* fName;
        uint16_t fCcdType;
        std::vector<int32_t> fExpected;
    } const cases[] = {
        {"grid means", 7, {196, 360, 14614, 524, 688, 180, 344, 14680, 507, 671, 0, 0, 0, 0, 0}},
        {"chained grid means", 8, {155, 237, 15433, 319, 237, 131, 212, 15532, 294, 212, 0, 0, 0, 0, 0}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sCalibrationBlock typed = b;
        typed.fCcdType = c.fCcdType;
        auto calibration = Load(typed);
        calibration->SetDiffusionModel(offsets);
        calibration->SetTileStatistics(grid());
        EXPECT_EQ(estimate(*calibration, 6, true), c.fExpected);
    }
    {
        SCOPED_TRACE("invalid");
        auto calibration = Load(b);
        // Four weights of 0.05 leave a first centre of 0.8, and the single 0.01 leaves a second
        // one of 0.99. Both appear in the message after the row number.
        CMorvaneCFCalibration::sDiffusionModel heavy;
        for (double& w : heavy.fFallback[0])
            w = 0.05;
        heavy.fFallback[1][0] = 0.01;
        calibration->SetDiffusionModel(heavy);
        // Centre 0.8 gives 13107, below 14000.
        EXPECT_EQ(estimate(*calibration, 5, false)[2], 13107);
        EXPECT_STREQ(calibration->GetMessageText(), "FV(5) 0.0500 0.800 0.990");
        // Only the first invalid row is recorded; the row kernel answers the estimate's validity.
        int16_t out[15];
        EXPECT_FALSE(calibration->GetRowDiffusionKernel(out, 6, nullptr));
        // The row kernel rebuilds the centre from the truncated weights: 16384 - 4 * 819 = 13108,
        // one more than the estimate's own 13107.
        EXPECT_EQ(out[2], 16384 - 4 * 819);
        EXPECT_STREQ(calibration->GetMessageText(), "FV(5) 0.0500 0.800 0.990");
    }
    {
        SCOPED_TRACE("no model at a shift of 12");
        sCalibrationBlock twelve = b;
        // The limit for the centre does not follow the shift. A weight of 1 is only 4096 here, so
        // even a kernel that changes nothing is reported as invalid.
        twelve.fFixedPointShift = 12;
        auto calibration = Load(twelve);
        EXPECT_EQ(estimate(*calibration, 0, false)[7], 4096);
        EXPECT_STREQ(calibration->GetMessageText(), "FV(0) 0.0000 1.000 1.000");
    }
}

TEST(CalibrationTools, DefectColumnKindsAgainstAModelOfTheMedians)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    // Frames of noise around 1000 with column 9 scaled per row parity; kinds from a model of the
    // medians written from the rules, on frames whose rows start at the frame's top row 4.
    constexpr int32_t kStride = 20, kTop = 4, kBottom = 260;
    sCalibrationBlock b = Small();
    b.fFrameTop = kTop;
    b.fImageTop = kTop;
    b.fFrameBottom = kBottom;
    b.fHeight = kBottom - kTop;
    auto calibration = Load(b);
    struct sCase {
        double fEven, fOdd;
        int32_t fStart, fGiven;
    } const cases[] = {
        {1.3, 1.3, 0, 0}, {0.4, 0.4, 0, 0}, {0.9, 0.9, 0, 0},   {1.3, 0.8, 150, 0},
        {1.3, 0.8, 0, 0}, {0.8, 1.3, 0, 0}, {0.4, 1.05, 0, 0},  {1.0, 1.0, 0, 0},
        {1.2, 1.2, 0, 6}, {0.8, 0.8, 0, 4}, {1.3, 0.8, 150, 6}, {1.02, 0.98, 200, 0},
    };
    std::vector<double> data;
    std::vector<int32_t> kinds;
    // A fixed seed gives the same noise on each run, so a mismatch can be reproduced. The
    // multiplication relies on unsigned arithmetic wrapping.
    uint32_t seed = 99;
    for (const sCase& c : cases) {
        std::vector<uint16_t> frame(size_t(kStride) * kBottom);
        for (int32_t y = 0; y < kBottom; ++y)
            for (int32_t x = 0; x < kStride; ++x) {
                seed = seed * 1103515245u + 12345u;
                // The upper 16 bits are reduced to noise from -20 to 20, so the field runs from
                // 980 to 1020. Factors of 1.02 and 0.98 are therefore close to the noise, and the
                // summed medians have to decide.
                const double level = 1000 + int32_t(seed >> 16) % 41 - 20;
                const double scale = x == 9 ? (y & 1 ? c.fOdd : c.fEven) : 1.0;
                frame[size_t(y * kStride + x)] = uint16_t(level * scale);
            }
        kinds.push_back(calibration->ClassifyDefectColumn(frame.data(), kStride, 9, c.fStart, c.fGiven));
        // Each case becomes 2 + 20 * 260 = 5202 numbers, the start and the given kind followed by
        // the frame. The script cuts the data by the same length.
        data.insert(data.end(), {double(c.fStart), double(c.fGiven)});
        data.insert(data.end(), frame.begin(), frame.end());
    }
    std::vector<double> model;
    // A median spans rows r, r - 2 and r - 4, all of one parity, so the first four rows are
    // skipped. The neighbours' mean is rounded up: a sum of 2001 gives 1001. At least 100 rows are
    // used, so a start of 200 is drawn back to 160, while the test for kind 5 still compares the
    // start as given.
    ASSERT_TRUE(RunNumpy("stride, top, bottom, column = 20, 4, 260, 9\n"
                         "n = 2 + stride * bottom\n"
                         "for i in range(len(data) // n):\n"
                         "    start, given = int(data[i*n]), int(data[i*n+1])\n"
                         "    f = data[i*n+2:(i+1)*n].reshape(bottom, stride).astype(np.int64)\n"
                         "    first = max(start, top)\n"
                         "    first = min(first, bottom - 100)\n"
                         "    C = [0, 0]; N = [0, 0]\n"
                         "    def med(r, x): return int(np.median([f[r, x], f[r-2, x], f[r-4, x]]))\n"
                         "    for r in range(first, bottom):\n"
                         "        if r - first < 4: continue\n"
                         "        C[r % 2] += med(r, column)\n"
                         "        a, b = med(r, column - 2), med(r, column + 2)\n"
                         "        N[r % 2] += -((-(a + b)) // 2)\n"
                         "    p = 0 if C[0] + N[0] < C[1] + N[1] else 1\n"
                         "    q = 1 - p\n"
                         "    if given in (4, 6): kind = 4 if C[p] > N[p] else 6\n"
                         "    elif (C[0] > N[0]) != (C[1] > N[1]) and start > top + 100: kind = 5\n"
                         "    elif C[0] > N[0] and C[1] > N[1]: kind = 3\n"
                         "    elif 2 * C[q] < N[q] and C[p] < N[p]: kind = 1\n"
                         "    elif C[0] < N[0] and C[1] < N[1]: kind = 2\n"
                         "    else: kind = 7\n"
                         "    out(kind)",
                         data, model));
    ASSERT_EQ(model.size(), kinds.size());
    // Agreement alone would also hold if the cases produced few kinds. Collecting them makes sure
    // that each of the seven branches was really compared.
    std::set<int32_t> seen;
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i], int32_t(model[i])) << "case " << i;
        seen.insert(kinds[i]);
    }
    for (int32_t kind = 1; kind <= 7; ++kind)
        EXPECT_EQ(seen.count(kind), 1u) << "kind " << kind << " never planted";
}
