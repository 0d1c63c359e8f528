// The raw-correction state: ring addressing, the start of a frame with its noise statistics, the
// dark-block and dark-zone measurements (the zones against an independent numpy script), and
// the small median helpers.
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UDalsaCorrection.h"
#include "UGeometry.h"
#include "URawCorrection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// A calibration header with the words the frame start reads.
std::vector<uint16_t> Header(int32_t ccdType, uint16_t rowSamples = 0, uint16_t origin24 = 0, uint16_t origin29 = 0)
{
    std::vector<uint16_t> hdr(200, 0);
    hdr[22] = rowSamples;
    hdr[24] = origin24;
    hdr[29] = origin29;
    hdr[33] = uint16_t(ccdType);
    return hdr;
}

class CTestDalsaCorrection : public CDalsaCorrection {
public:
    CTestDalsaCorrection(double a, double b, double c, double d)
    {
        fNoise[0] = a;
        fNoise[1] = b;
        fNoise[2] = c;
        fNoise[3] = d;
    }
};

TEST(RawCorrectionRings, RowsWrapAroundTheRing)
{
    CRawCorrection state;
    EXPECT_EQ(state.GetRingRow(0), nullptr);
    state.AllocRowRing(1001, 7);
    state.AllocMaskRing(1001, 20);
    EXPECT_EQ(state.fRowStride, 1008);
    EXPECT_EQ(state.fRowRingRows, 7);
    EXPECT_EQ(state.fMaskWords, 32);
    EXPECT_EQ(state.fMaskRingRows, 20);
    EXPECT_EQ(state.GetRingRow(15), state.fRowRing.get() + 1 * 1008);
    EXPECT_EQ(state.GetRingRow(6), state.fRowRing.get() + 6 * 1008);
    EXPECT_EQ(state.GetMaskRow(45), state.fMaskRing.get() + 5 * 32);
    // The whole last ring row can be written.
    std::fill_n(state.GetRingRow(13), 1008, uint16_t(1));
    std::fill_n(state.GetMaskRow(19), 32, 0u);

    state.AllocRowRing(0, 7);
    EXPECT_EQ(state.fRowRing, nullptr);
    EXPECT_EQ(state.GetRingRow(3), nullptr);
}

TEST(RawCorrectionFrame, ToleranceFromAKnownNoise)
{
    const std::vector<uint16_t> hdr = Header(12);
    CRawCorrection state;
    state.fNoiseLevel = 9;                       // 3 x 81 = 243, held at 200, doubled on this sensor
    EXPECT_EQ(state.StartFrame(nullptr, hdr.data(), true, false), 0);
    EXPECT_EQ(state.fDefectTolerance, 400);
    EXPECT_EQ(state.fNoiseLevelCount, 0);

    TakeLogEntries();
    state.fNoiseLevel = 0;
    state.StartFrame(nullptr, hdr.data(), true, false);
    EXPECT_EQ(state.fDefectTolerance, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! StartKVRawCorrection() noiseLevel=0"));
}

TEST(RawCorrectionFrame, SingleLevelSurvivesAStartWithoutDarkBlock)
{
    const std::vector<uint16_t> hdr = Header(8);
    CRawCorrection state;
    state.SetNoiseLevel(5.6);
    state.fDefectTolerance = 94;
    EXPECT_EQ(state.StartFrame(nullptr, hdr.data(), true, false), 0);
    EXPECT_EQ(state.fNoiseLevel, 6);
    EXPECT_EQ(state.fDefectTolerance, 94);
    EXPECT_EQ(state.fNoiseLevelCount, 0);

    // Four per-zone levels do not survive.
    state.fNoiseLevelCount = 4;
    state.StartFrame(nullptr, hdr.data(), false, false);
    EXPECT_EQ(state.fNoiseLevel, 0);
    EXPECT_EQ(state.fDefectTolerance, 0);
}

TEST(RawCorrectionFrame, SetNoiseLevelRoundsAndLimits)
{
    const struct {
        double fSigma;
        uint16_t fLevel;
    } cases[] = {{70000.0, 65535}, {65535.0, 65535}, {5.5, 6}, {5.49, 5}, {0.4, 0}, {-3.0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSigma);
        CRawCorrection state;
        state.fDarkWidth = 10;
        state.fDarkRows = 10;
        state.SetNoiseLevel(c.fSigma);
        EXPECT_EQ(state.fNoiseLevel, c.fLevel);
        EXPECT_EQ(state.fNoiseLevelCount, 1);
        EXPECT_EQ(state.fDarkWidth, 0);
        EXPECT_EQ(state.fDarkRows, 0);
        for (double level : state.fNoiseLevels)
            EXPECT_EQ(level, c.fSigma);
    }
    CRawCorrection four;
    four.fNoiseLevelCount = 4;
    four.SetNoiseLevel(3);
    EXPECT_EQ(four.fNoiseLevelCount, 4);
}

TEST(RawCorrectionFrame, NoiseLevelsOnlyWhenSome)
{
    CRawCorrection state;
    double levels[4] = {7, 7, 7, 7};
    TakeLogEntries();
    EXPECT_EQ(state.GetNoiseLevels(levels), 0);
    EXPECT_EQ(levels[0], 7);
    const auto entries = TakeLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(LogHas(entries, "Warning! CRawCorrection::GetNoiseLevels(): fNoiseLevelCount=0"));

    state.SetNoiseLevel(2.5);
    EXPECT_EQ(state.GetNoiseLevels(levels), 1);
    EXPECT_EQ(levels[0], 2.5);
    EXPECT_EQ(levels[1], 7);
}

TEST(RawCorrectionFrame, ChannelLevelsOfTheFourOutputSensor)
{
    CRawCorrection state;
    state.fNoiseLevelCount = 4;
    const CTestDalsaCorrection measured(3, 4, 12, 84);   // root of the sum of squares: 85
    state.SetNoiseFromChannelLevels(&measured);
    EXPECT_EQ(state.fNoiseLevel, 85);
    EXPECT_EQ(state.fNoiseLevels[3], 84);
    EXPECT_EQ(state.fNoiseLevelCount, 4);

    const CTestDalsaCorrection failed(3, 0, 12, 84);
    state.SetNoiseFromChannelLevels(&failed);
    EXPECT_EQ(state.fNoiseLevel, 0);
    EXPECT_EQ(state.fNoiseLevels[1], 0);
    state.fNoiseLevel = 5;
    state.SetNoiseFromChannelLevels(nullptr);
    EXPECT_EQ(state.fNoiseLevel, 0);
}

// A dark block of 12 rows of 48 samples: columns 8 to 33 hold 1000 +- 2 (alternating, so the
// deviation is exactly 2), columns 36 on are overscan at 1000 (even) and 1002 (odd) plus the
// same offset. Columns 10 and 11 are masked in the last row and hold 60000 below row 4.
std::vector<uint16_t> DarkBlock(int32_t overscanLift)
{
    const int32_t width = 48, rows = 12;
    std::vector<uint16_t> block(size_t(width * rows), 0);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint16_t& v = block[size_t(y * width + x)];
            if (x >= 36)
                v = uint16_t(1000 + (x & 1) * 2 + overscanLift);
            else
                v = uint16_t(1000 + (x & 1) * 2 + overscanLift + ((x + y) % 2 ? 2 : -2));
            if (y > 4 && (x == 10 || x == 11))
                v = 60000;
        }
    block[size_t((rows - 1) * width + 10)] = 0xFFFF;
    block[size_t((rows - 1) * width + 11)] = 0xFFFF;
    return block;
}

// The deviation of that block when no overscan is taken off (see below).
const double kNoOverscanSigma = std::sqrt(738.0 / 146);

TEST(RawCorrectionDarkBlock, MeasuresAgainstTheOverscanOfEachParity)
{
    // Statistics columns: 2 * hdr[29] + 2 * (hdr[29] - hdr[24]) = 8 up to hdr[22] + 4 = 34.
    const std::vector<uint16_t> hdr = Header(8, 30, 0, 2);
    const std::vector<uint16_t> block = DarkBlock(500);
    uint32_t noise16 = 0;
    int16_t tolerance = 0;
    ASSERT_TRUE(StartKVRawCorrection(block.data(), noise16, tolerance, hdr.data(), 36, 48, 12, false));
    EXPECT_EQ(noise16, 2u << 16);
    EXPECT_EQ(tolerance, 12);

    // Through the frame start, without overscan: nothing is taken off, so the offset of 2
    // between the parities shows. Rows 4, 6, 8 hold 37 samples each of 1498 and 1504, rows 5,
    // 7, 9 36 each of 1502 and 1500: around 1501, a variance of (74 x 9 + 72 x 1) / 146.
    CRawCorrection state;
    state.fDarkWidth = 48;
    state.fDarkRows = 12;
    EXPECT_EQ(state.StartFrame(block.data(), hdr.data(), true, false), 48 * 12);
    EXPECT_EQ(state.fNoiseLevelCount, 1);
    EXPECT_EQ(state.fNoiseLevel, 2);
    EXPECT_NEAR(state.fNoiseLevels[0], kNoOverscanSigma, 1e-4);
    EXPECT_EQ(state.fDefectTolerance, 15);
}

TEST(RawCorrectionDarkBlock, UnmeasurableBlocksKeepThePreviousNoise)
{
    const std::vector<uint16_t> hdr = Header(8, 30, 0, 2);
    {
        SCOPED_TRACE("six rows: no row to measure");
        const std::vector<uint16_t> block(48 * 6, 1000);
        CRawCorrection state;
        state.fNoiseLevel = 7;
        std::fill(std::begin(state.fNoiseLevels), std::end(state.fNoiseLevels), 7.25);
        state.fNoiseLevelCount = 1;
        state.fDefectTolerance = 158;
        state.fDarkWidth = 48;
        state.fDarkRows = 6;
        TakeLogEntries();
        EXPECT_EQ(state.StartFrame(block.data(), hdr.data(), true, true), 48 * 6);
        EXPECT_EQ(state.fNoiseLevel, 7);
        EXPECT_EQ(state.fNoiseLevels[0], 7.25);
        EXPECT_EQ(state.fNoiseLevelCount, 1);
        EXPECT_EQ(state.fDefectTolerance, 158);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "StartKVRawCorrection() no dark samples"));
    }
    {
        SCOPED_TRACE("overscan parities of two and one samples count as no overscan");
        const std::vector<uint16_t> block = DarkBlock(0);
        std::vector<uint16_t> narrow;
        for (int32_t y = 0; y < 12; ++y)   // 39 columns: overscan 36, 38 (even) and 37 (odd)
            narrow.insert(narrow.end(), block.begin() + y * 48, block.begin() + y * 48 + 39);
        uint32_t noise16 = 0;
        int16_t tolerance = 0;
        ASSERT_TRUE(StartKVRawCorrection(narrow.data(), noise16, tolerance, hdr.data(), 36, 39, 12, false));
        EXPECT_NEAR(noise16 / 65536.0, kNoOverscanSigma, 1e-4);
    }
}

// Four dark zones of normally distributed noise beside a 120 x 200 frame whose image area is
// columns 30 to 90: zones 0 and 2 (left) sigma 3, zones 1 and 3 (right) sigma 8.
struct sZoneFrame {
    static constexpr int32_t kWidth = 120, kHeight = 200;
    std::vector<uint16_t> fPixels = std::vector<uint16_t>(size_t(kWidth * kHeight), 0);
    std::vector<std::vector<double>> fZones = std::vector<std::vector<double>>(4);
    CXRect fZone{0, 0, kWidth, kHeight};
    CXRect fImage{30, 0, 90, kHeight};

    sZoneFrame()
    {
        std::mt19937 random(2025);
        std::normal_distribution<double> narrow(512, 3), wide(700, 8);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const bool left = x < fImage.fLeft - 1, right = x >= fImage.fRight + 1;
                const uint16_t v = uint16_t(std::lround(left ? narrow(random) : right ? wide(random) : 4000));
                fPixels[size_t(y * kWidth + x)] = v;
                if (left || right)
                    fZones[size_t((y < kHeight / 2 ? 0 : 2) + (right ? 1 : 0))].push_back(v);
            }
    }
};

TEST(RawCorrectionDarkZones, MatchTheEightyPercentWindowOfNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const sZoneFrame frame;
    CRawCorrection state;
    state.MeasureDarkZoneNoise(frame.fPixels.data(), frame.kWidth, frame.fZone, frame.fImage, 4);
    EXPECT_EQ(state.fNoiseLevelCount, 4);
    EXPECT_EQ(state.fNoiseLevel, 0);

    // The independent reference: the narrowest window of whole values around the median that
    // holds 80 % of the samples, widened by one value on each side, and its sample deviation.
    const char* script =
        "x = data.astype(int)\n"
        "m = int(np.sort(x)[len(x) // 2])\n"
        "k = 0\n"
        "while np.count_nonzero(np.abs(x - m) <= k) < len(x) * 80 // 100:\n"
        "    k += 1\n"
        "out(np.std(x[np.abs(x - m) <= k + 1], ddof=1))\n";
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy(script, frame.fZones[size_t(i)], reference));
        ASSERT_EQ(reference.size(), 1u);
        EXPECT_NEAR(state.fNoiseLevels[i], reference[0], 1e-6 * reference[0]);   // the same window
    }
    EXPECT_LT(state.fNoiseLevels[0], state.fNoiseLevels[1]);

    // One level for all: the sum of the four over 4.
    CRawCorrection single;
    single.MeasureDarkZoneNoise(frame.fPixels.data(), frame.kWidth, frame.fZone, frame.fImage, 1);
    const double sum = single.fNoiseLevels[0];
    EXPECT_EQ(single.fNoiseLevelCount, 1);
    EXPECT_NEAR(sum, (state.fNoiseLevels[0] + state.fNoiseLevels[1] + state.fNoiseLevels[2] +
                      state.fNoiseLevels[3]) / 4, 0.05 * sum);
    EXPECT_EQ(single.fNoiseLevel, uint16_t(std::lround(sum)));
}

TEST(RawCorrectionDarkZones, EmptyAndSingleSampleZonesLeaveTheirEntries)
{
    const std::vector<uint16_t> pixels(8 * 2, 600);
    // Rows 0 and 1 are the two halves; the left zone is column 0 only (one sample per half),
    // the right zone is empty.
    const CXRect zone(0, 0, 6, 2), image(2, 0, 5, 2);
    CRawCorrection state;
    std::fill(std::begin(state.fNoiseLevels), std::end(state.fNoiseLevels), 7.0);
    state.MeasureDarkZoneNoise(pixels.data(), 8, zone, image, 4);
    for (double level : state.fNoiseLevels)
        EXPECT_EQ(level, 7.0);

    state.MeasureDarkZoneNoise(pixels.data(), 8, zone, image, 1);
    EXPECT_EQ(state.fNoiseLevel, 0);
    EXPECT_EQ(state.fNoiseLevelCount, 1);
    EXPECT_EQ(state.fNoiseLevels[0], 0.1 / 4);
}

TEST(RawCorrectionMedians, OfThreeAndRunning)
{
    const int16_t three[] = {5, -3, 9, 2};
    EXPECT_EQ(MedianOfThree(three + 1), 5);
    EXPECT_EQ(MedianOfThree(three + 2), 2);
    // Samples every second position; medians of (p[-2], p[0], p[2]), (p[0], p[2], p[4]), ...
    const uint16_t samples[] = {100, 0, 10, 0, 30, 0, 20, 0, 50, 0, 40};
    EXPECT_EQ(MeanOfRunningMedians(samples + 2, 2, 2), (30 + 20 + 30 + 40) / 4);
    EXPECT_EQ(MeanOfRunningMedians(samples + 2, 2, 0), 30);
}

} // namespace
