// Stitch detection's data collection: the trimmed windows and their tests, the salient rows,
// the counting per channel, the outer rows of partial seams, the channel statistics, the
// single-pixel variant, and the dump files.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "SplitTestSupport.h"
#include "USensorArea.h"
#include "UStatistics.h"
#include "UStitchCorrection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A crop of type `ccd` whose seam lies at buffer column rs.
struct sSeamCrop {
    sSeamCrop(int32_t width, int32_t height, int32_t rs, int32_t ccd)
        : fRs(rs), fLeft(CSensorArea::GetFirstStitchColumn(ccd) - rs), fCrop(width, height, fLeft, 0, ccd)
    {
        fCrop.fCrop.fBlackSD = 30;
        fCrop.fCrop.fInputBlackLevel = 0;
        fCrop.Fill([](int32_t, int32_t) { return uint16_t(200); });
    }
    sRawCrop* Crop() { return fCrop.Crop(fLeft, 0); }
    void Set(int32_t x, int32_t y, uint16_t v) { fCrop.fSamples[size_t(y) * fCrop.fWidth + x] = v; }

    int32_t fRs;
    int32_t fLeft;
    sSplitCrop fCrop;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The counters of a channel from the collection's table in the dump file (the last one).
std::vector<int32_t> Counters(const std::string& text, const std::string& channel)
{
    const size_t at = text.rfind(channel + ":");
    std::vector<int32_t> values;
    if (at == std::string::npos)
        return values;
    std::istringstream line(text.substr(at + channel.size() + 1, 80));
    for (int32_t v, k = 0; k < 8 && line >> v; ++k)
        values.push_back(v);
    return values;
}

class StitchCollection : public ::testing::Test {
protected:
    void SetUp() override
    {
        fFolder = std::filesystem::temp_directory_path() / ("zr-stitch-dump-" + std::to_string(getpid()));
        std::filesystem::remove_all(fFolder);
        fEnvironment.Set("ZR_DUMP_DIR", (fFolder + "/").c_str());
    }
    void TearDown() override { std::filesystem::remove_all(fFolder); }
    // The dump file so far, written out by `open` when it is still open.
    std::string DumpText(const CStitchCorrection* open = nullptr) const
    {
        if (open && open->GetDumpFile())
            std::fflush(open->GetDumpFile());
        return ReadText(fFolder + "/Stitch_diff.txt");
    }

    CInstalledDebugManager<> fDebug;
    CScopedEnvironment fEnvironment;
    std::string fFolder;
};

TEST_F(StitchCollection, AcceptedCountsAndReasons)
{
    CScopedKeys keys(fDebug.fManager, {{"LogStitch", 3}});
    // Flat and noiseless: every slot of a band row passes.
    for (const int32_t height : {9, 10}) {
        sSeamCrop c(48, height, 20, 8);
        if (height == 10) {
            for (int32_t x = 0; x < 48; ++x)
                c.Set(x, 9, 1000);   // above the value limit 256: both slots of row 9 go
            // Row 8, slot 1 only: the middle 40 below both sides.
            for (int32_t k = 0; k < 8; ++k) {
                const int32_t outer[2] = {c.fRs - 15 + 2 * k, c.fRs + 1 + 2 * k};
                for (const int32_t x : outer)
                    c.Set(x, 8, uint16_t((k < 4) == (x < c.fRs) ? 280 : 200));
            }
        }
        CStitchCorrection stitch(c.Crop(), "", false);
        auto samples = std::make_unique<sStitchSample[]>(size_t(height));
        // 8 rows: 16 samples, not enough; 10 rows less three rejected slots: 17.
        EXPECT_EQ(stitch.CollectData(samples.get(), 1), height == 10) << height;
        if (height == 10) {
            EXPECT_TRUE(samples[8].fAccepted[0]);
            EXPECT_FALSE(samples[8].fAccepted[1]);
            EXPECT_FALSE(samples[9].fAccepted[0]);
            EXPECT_EQ(samples[8].fLeft[1], 240);
            EXPECT_EQ(samples[8].fMiddle[1], 200);
        }
    }
    // A difference beyond the limit in slot 0 of row 2 rejects both slots, counted as RejDiff
    // under slot 0's channel (Red) only.
    sSeamCrop c(48, 10, 20, 8);
    for (int32_t x = c.fRs; x < 48; x += 2)
        c.Set(x, 2, 400);
    CStitchCorrection stitch(c.Crop(), "", false);
    auto samples = std::make_unique<sStitchSample[]>(10);
    stitch.CollectData(samples.get(), 2);
    EXPECT_EQ(samples[2].fDiff[0], -200);
    EXPECT_FALSE(samples[2].fAccepted[1]);
    const std::string text = DumpText(&stitch);
    EXPECT_NE(text.find("CollectData:   Accept   Reject   RejVal  RejDiff   RejVar   RejSal RjMidExt    Total\n"),
              std::string::npos);
    EXPECT_EQ(Counters(text, "Red"), (std::vector<int32_t>{4, 1, 0, 1, 0, 0, 0, 5}));
    EXPECT_EQ(Counters(text, "Green1"), (std::vector<int32_t>{4, 1, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(Counters(text, "Blue"), (std::vector<int32_t>{5, 0, 0, 0, 0, 0, 0, 5}));
}

TEST_F(StitchCollection, SalientRows)
{
    // A gradient across the seam ramps down in every row with a quiet middle: from the third
    // band row on every row is salient.
    auto ramp = [](sSeamCrop& c, int32_t height) {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < c.fCrop.fWidth; ++x)
                c.Set(x, y, uint16_t(600 - 2 * x));
    };
    {
        sSeamCrop c(48, 12, 20, 8);
        ramp(c, 12);
        CStitchCorrection stitch(c.Crop(), "", false);
        ASSERT_EQ(stitch.fWindowPairs, 6);
        auto samples = std::make_unique<sStitchSample[]>(12);
        EXPECT_FALSE(stitch.CollectData(samples.get(), 2));
        // Row 0 is never cleared; row 1 is cleared by the salient row 2; the rest are salient.
        EXPECT_TRUE(samples[0].fAccepted[0] && samples[0].fAccepted[1]);
        for (int32_t r = 1; r < 12; ++r)
            EXPECT_FALSE(samples[r].fAccepted[0] || samples[r].fAccepted[1]) << r;
    }
    {
        // Fewer than 8 rows: only the salient rows themselves go.
        sSeamCrop c(48, 6, 20, 8);
        ramp(c, 6);
        CStitchCorrection stitch(c.Crop(), "", false);
        auto samples = std::make_unique<sStitchSample[]>(6);
        stitch.CollectData(samples.get(), 2);
        EXPECT_TRUE(samples[1].fAccepted[1]);
        EXPECT_FALSE(samples[2].fAccepted[0]);
    }
    {
        // A partial seam in model 2: the rows after the band keep the flag the collection gave
        // them; the salient rows clear nothing at or beyond its end.
        const int32_t height = CSensorArea::GetStitchBandBottom(11) + 12;
        sSeamCrop c(40, height, 20, 11);
        ramp(c, height);
        CStitchCorrection stitch(c.Crop(), "", false);
        ASSERT_EQ(stitch.fLastj, CSensorArea::GetStitchBandBottom(11) + 1);
        auto samples = std::make_unique<sStitchSample[]>(size_t(height));
        stitch.CollectData(samples.get(), 2);
        EXPECT_TRUE(samples[stitch.fLastj].fAccepted[0]);
        EXPECT_FALSE(samples[stitch.fLastj - 1].fAccepted[0]);
    }
}

TEST_F(StitchCollection, OuterRowsOfPartialSeamsCountAsBlue)
{
    CScopedKeys keys(fDebug.fManager, {{"LogStitch", 3}});
    sSeamCrop c(40, 12, 20, 11);
    CStitchCorrection stitch(c.Crop(), "", false);
    ASSERT_EQ(stitch.fYactiveBayerStart, 4);
    auto samples = std::make_unique<sStitchSample[]>(12);
    stitch.CollectData(samples.get(), 2);
    // Band rows 4..11: four of each channel; rows 0..3 and the last four rows once more as
    // outer rows, all under the fourth channel.
    const std::string text = DumpText(&stitch);
    EXPECT_EQ(Counters(text, "Red"), (std::vector<int32_t>{4, 0, 0, 0, 0, 0, 0, 4}));
    EXPECT_EQ(Counters(text, "Blue"), (std::vector<int32_t>{12, 0, 0, 0, 0, 0, 0, 12}));
    EXPECT_TRUE(samples[0].fAccepted[0]);
    EXPECT_EQ(samples[0].fLeft[0], 200);
    // Model 1 has no outer rows.
    stitch.CollectData(samples.get(), 1);
    EXPECT_FALSE(samples[0].fAccepted[0]);
}

TEST_F(StitchCollection, DetectionWithoutUsableDataOrOutsideTheImage)
{
    CScopedKeys keys(fDebug.fManager, {{"LogStitch", 3}});
    {
        // Left and right windows equal in every row.
        sSeamCrop c(48, 64, 20, 8);
        c.fCrop.Fill([](int32_t x, int32_t y) { return uint16_t(200 + (x * 7 + y * 13) % 11); });
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 20; x < 36; ++x)
                c.Set(x, y, c.fCrop.At(x - 16, y));
        const std::vector<uint16_t> before = c.fCrop.fSamples;
        CStitchCorrection stitch(c.Crop(), "", false);
        EXPECT_FALSE(stitch.Detect());
        EXPECT_EQ(stitch.fSelectedModel, 0);
        EXPECT_NE(DumpText(&stitch).find("No useable data for Stitch Detection Found\n"), std::string::npos);
        EXPECT_FALSE(stitch.Correct());
        EXPECT_EQ(c.fCrop.fSamples, before);
    }
    {
        sSeamCrop c(48, 64, 12, 8);
        CStitchCorrection stitch(c.Crop(), "", true);
        EXPECT_FALSE(stitch.Detect());
        EXPECT_FALSE(stitch.fSamples[1]);
        EXPECT_NE(DumpText(&stitch).find("Stitch Outside image\n"), std::string::npos);
        TakeLogEntries();
        EXPECT_FALSE(stitch.Correct());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "re-detection needed for marking stitch"));
    }
    {
        sSeamCrop c(34, 64, 20, 8);   // the right window would end at column 35
        CStitchCorrection stitch(c.Crop(), "", false);
        EXPECT_FALSE(stitch.Detect());
        EXPECT_TRUE(stitch.fSamples[1]);
    }
}

TEST_F(StitchCollection, ChannelStatistics)
{
    sSeamCrop c(48, 16, 20, 8);
    CStitchCorrection stitch(c.Crop(), "", false);
    stitch.fRedColumnSlot = 0;
    stitch.fOtherColumnSlot = 1;
    auto samples = std::make_unique<sStitchSample[]>(16);
    auto windows = std::make_unique<sStitchWindowStat[]>(16);
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t s = 0; s < 2; ++s) {
            samples[r].fLeft[s] = 500 + r + 10 * s;
            samples[r].fDiff[s] = (r % 2 ? 4 : 2) + s + (r % 4 == 0 ? 1 : 0);
            samples[r].fLeftSd[s] = 3;
            samples[r].fAccepted[s] = 1;
        }
    sStitchChannelStat first;
    CStitchCorrection::ResetChannelStat(first);
    EXPECT_TRUE(stitch.ComputeChannelStat(samples.get(), first, nullptr));
    // Red: even rows, slot 0: differences 3, 2, 3, 2, ... and lefts 500, 502, ...
    EXPECT_DOUBLE_EQ(first.fMeanOfDiff[0], 2.5);
    EXPECT_DOUBLE_EQ(first.fSdOfDiff[0], 0.5);
    EXPECT_DOUBLE_EQ(first.fMeanOfLeft[0], 507);
    EXPECT_DOUBLE_EQ(first.fMeanOfRight[0], 504.5);
    EXPECT_DOUBLE_EQ(first.fMeanOfLevel[0], 505.75);
    EXPECT_DOUBLE_EQ(first.fMeanOfLeftSd[0], 3);
    EXPECT_DOUBLE_EQ(first.fMeanOfDiff[3], 5);   // odd rows, slot 1
    EXPECT_EQ(first.fSdOfDiff[3], 0);
    EXPECT_TRUE(std::isinf(first.fDiffScore));   // a channel of equal differences

    // The second pass: no window counted, no sample: every field 65536.
    sStitchChannelStat second;
    CStitchCorrection::ResetChannelStat(second);
    EXPECT_TRUE(stitch.ComputeChannelStat(samples.get(), second, windows.get()));
    EXPECT_EQ(second.fMeanOfLeft[2], 65536);
    EXPECT_EQ(second.fSdOfDiff[1], 65536);
    EXPECT_EQ(second.fMaxWindowLeft[0], 0);
    EXPECT_TRUE(second.fLevelSpreadHigh);
    // Windows counted in even rows: the largest window means of each slot.
    for (int32_t r = 0; r < 16; r += 2)
        for (int32_t s = 0; s < 2; ++s) {
            windows[r].fAcceptCount[s] = 10;
            windows[r].fMeanLeft[s] = 400 + r + s;
        }
    sStitchChannelStat third;
    CStitchCorrection::ResetChannelStat(third);
    EXPECT_TRUE(stitch.ComputeChannelStat(samples.get(), third, windows.get()));
    EXPECT_EQ(third.fMaxWindowLeft[0], 414);
    EXPECT_EQ(third.fMaxWindowLeft[1], 415);
    EXPECT_EQ(third.fMeanOfDiff[2], 65536);
    // Samples whose differences are all 0: degenerate with samples, the statistics fail.
    for (int32_t r = 0; r < 16; ++r)
        samples[r].fDiff[0] = samples[r].fDiff[1] = 0;
    sStitchChannelStat flat;
    CStitchCorrection::ResetChannelStat(flat);
    EXPECT_FALSE(stitch.ComputeChannelStat(samples.get(), flat, nullptr));
    EXPECT_EQ(flat.fMeanOfDiff[0], -1);
}

TEST_F(StitchCollection, SinglePixelCollection)
{
    sSeamCrop c(40, 12, 20, 8);
    c.fCrop.Fill([](int32_t x, int32_t) { return uint16_t(x < 20 ? 310 : 300); });
    for (int32_t x = 0; x < 40; ++x)
        c.Set(x, 5, uint16_t(x < 20 ? 500 : 300));   // beyond the limit of 64
    CStitchCorrection stitch(c.Crop(), "", false);
    auto samples = std::make_unique<sStitchSample[]>(12);
    EXPECT_TRUE(stitch.CollectPixelData(samples.get()));
    EXPECT_EQ(samples[0].fLeft[0], 310);
    EXPECT_EQ(samples[0].fDiff[1], 10);
    EXPECT_EQ(samples[0].fMiddle[0], 305);
    EXPECT_EQ(samples[0].fMiddleSd[0], 0);
    EXPECT_FALSE(samples[5].fAccepted[0] || samples[5].fAccepted[1]);
    // 11 usable rows: 22 samples; eight rows give 16, not enough.
    sSeamCrop small(40, 9, 20, 8);
    CStitchCorrection fewer(small.Crop(), "", false);
    auto few = std::make_unique<sStitchSample[]>(9);
    EXPECT_FALSE(fewer.CollectPixelData(few.get()));
}

TEST_F(StitchCollection, DumpsAndListings)
{
    CScopedKeys keys(fDebug.fManager, {{"LogStitch", 4}, {"DumpStitch", 1}});
    sSeamCrop c(48, 40, 20, 8);
    c.fCrop.Fill([](int32_t x, int32_t y) { return uint16_t(200 + (x * 7 + y * 13) % 11 + (x < 20 ? 9 : 0)); });
    CStitchCorrection stitch(c.Crop(), "capture.raw", false);
    stitch.Detect();
    const std::string text = DumpText(&stitch);
    EXPECT_NE(text.find("\ncapture.raw:\tfRawBufferRect="), std::string::npos);
    EXPECT_NE(text.find("XRightStart=   20\n"), std::string::npos);
    EXPECT_NE(text.find("    y\tleftR diffR  ValR wdifR  AccR\tlefG1 difG1 ValG1 wdfG1 AccG1\t"), std::string::npos);
    const std::string samples = ReadText(fFolder + "/StitchData_TRunk.txt");
    EXPECT_NE(samples.find("    Y       Left      Right       Diff\n"), std::string::npos);
    EXPECT_NE(samples.find("  leftmean Min="), std::string::npos);
    EXPECT_NE(samples.find(" rightmean Min="), std::string::npos);
    bool image = false;
    for (const auto& entry : std::filesystem::directory_iterator(fFolder))
        image = image || entry.path().filename().string().rfind("stitchArea", 0) == 0;
    EXPECT_TRUE(image);
}

TEST(StitchStatisticsLine, PrintOfNamedAndUnnamedStatistics)
{
    CStatistics<double> named("leftmean"), unnamed;
    char line[200];
    EXPECT_FALSE(named.Print(line, sizeof line, false));
    EXPECT_STREQ(line, "Invalid Stats!   leftmean Min=65535, Max=0, Mean=0, SD=-1, Num=0\n");
    for (const double v : {2.0, 4.0})
        named.Add(v), unnamed.Add(v);
    EXPECT_TRUE(named.Print(line, sizeof line, false));
    EXPECT_STREQ(line, "  leftmean Min=65535, Max=0, Mean=3, SD=1, Num=2\n");
    EXPECT_TRUE(unnamed.Print(line, sizeof line, false));
    EXPECT_STREQ(line, "Min=65535, Max=0, Mean=3, SD=1, Num=2\n");
    CStatMinMax<double> extremes("x");
    extremes.Add(2);
    extremes.Add(5);
    EXPECT_TRUE(extremes.Print(line, sizeof line, false));
    EXPECT_STREQ(line, "         x Min=2, Max=5, Mean=3.5, SD=1.5, Num=2\n");
}

// Small and odd buffers of every stitched sensor, with marks and random levels: detection and
// correction stay inside the buffer (the sanitizers watch) and leave the marks alone.
TEST(StitchRobustness, SmallCropsOfEverySensor)
{
    CInstalledDebugManager<> debug;
    std::mt19937 random(12);
    std::uniform_int_distribution<int32_t> level(0, 1200);
    for (const int32_t ccd : {8, 9, 11, 13})
        for (const int32_t rs : {16, 17, 30})
            for (const int32_t height : {1, 2, 3, 5, 8, 13, 40, 130})
                for (const int32_t width : {32, 33, 47}) {
                    SCOPED_TRACE(std::to_string(ccd) + " " + std::to_string(rs) + " " + std::to_string(height) + " " +
                                 std::to_string(width));
                    sSeamCrop c(width, height, rs, ccd);
                    c.fCrop.Fill([&](int32_t x, int32_t y) {
                        const int32_t v = level(random);
                        return uint16_t((x * 31 + y * 17) % 23 == 0 ? 65535 - v % 2 : 200 + v + (x < rs ? 9 : 0));
                    });
                    const std::vector<uint16_t> before = c.fCrop.fSamples;
                    CStitchCorrection stitch(c.Crop(), "", false);
                    const bool detected = stitch.Detect();
                    EXPECT_EQ(detected, stitch.fSelectedModel != 0);
                    stitch.Correct();
                    for (size_t k = 0; k < before.size(); ++k)
                        if (before[k] >= 65534)
                            EXPECT_EQ(c.fCrop.fSamples[k], before[k]);
                    if (!detected)
                        EXPECT_EQ(c.fCrop.fSamples, before);
                }
}

}   // namespace
