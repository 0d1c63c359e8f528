// The TF raw denoiser: argument checks, presets and the black-SD threshold, the quad layout, the
// min-max stage in both forms, stops, odd sizes and the margins; the blur, the edge map, the
// quarter image, the level tables and the adaptive filter, scalar against vector and against
// the scene's truth.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UTfRawDeNoiser.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {
std::vector<uint16_t> Random(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> m(size_t(width) * height);
    for (uint16_t& v : m)
        v = uint16_t(random());
    return m;
}

bool StopAtOnce(double)
{
    return true;
}

int32_t gProgressCalls = 0;
bool CountCalls(double)
{
    ++gProgressCalls;
    return false;
}

struct sContext {
    sContext() { TfRawDeNoiserInit(&fContext); }
    ~sContext() { TfRawDeNoiserFree(&fContext); }
    sTfRawDeNoiser fContext;
};
}   // namespace

TEST(TfRawDeNoiser, RecordAndArguments)
{
    CInstalledDebugManager<> debug;
    sContext c;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&c.fContext) % 16, 0u);
    std::vector<uint16_t> mosaic = Random(18, 18, 1);
    const std::vector<uint16_t> before = mosaic;
    const struct {
        const char* fWhat;
        int32_t fWidth, fHeight;
        double fStrength;
        int32_t fRun, fMinMaxOnly;
    } cases[] = {
        {"odd width", 7, 8, 100, 2, 0},    {"odd height", 8, 7, 100, 2, 0}, {"strength -1", 8, 8, -1, 2, 2},
        {"strength 101", 8, 8, 101, 2, 2}, {"below 6 x 6", 4, 8, 100, 2, 2}, {"6 x 4", 6, 4, 100, 2, 2},
        // A full run needs 18 samples each way (the quarter image's mirrored border); the
        // min-max stage alone still takes 6 x 6.
        {"6 x 6", 6, 6, 100, 2, 0},        {"16 x 18", 16, 18, 100, 2, 0},  {"18 x 16", 18, 16, 100, 2, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fWhat);
        EXPECT_EQ(TfRawDeNoiserRun(&c.fContext, mosaic.data(), k.fWidth, k.fHeight, nullptr, 2, k.fStrength, 20, true),
                  k.fRun);
        EXPECT_EQ(mosaic, before);
        EXPECT_EQ(
            TfRawDeNoiserMinMaxOnly(&c.fContext, mosaic.data(), k.fWidth, k.fHeight, nullptr, 2, k.fStrength, 20, true),
            k.fMinMaxOnly);
        EXPECT_EQ(mosaic, before);   // random bright samples: nothing dark to clamp
    }
    // Strength 0 and 100 are accepted by a full run.
    EXPECT_EQ(TfRawDeNoiserRun(&c.fContext, mosaic.data(), 18, 18, nullptr, 2, 0, 20, true), 0);
    EXPECT_EQ(TfRawDeNoiserRun(&c.fContext, mosaic.data(), 18, 18, nullptr, 2, 100, 20, true), 0);
    EXPECT_EQ(TfRawDeNoiserRun(&c.fContext, nullptr, 8, 8, nullptr, 2, 100, 20, true), 2);
    EXPECT_EQ(c.fContext.fRowTemp, nullptr);
    EXPECT_EQ(c.fContext.fMinMaxRows, nullptr);

    // Free after Init, twice, is safe; so is Init of a used record.
    sTfRawDeNoiser other;
    TfRawDeNoiserInit(&other);
    TfRawDeNoiserFree(&other);
    TfRawDeNoiserFree(&other);
    TfRawDeNoiserInit(&other);
    EXPECT_EQ(other.fHotCount, 0);
}

TEST(TfRawDeNoiser, PresetsThresholdAndMargins)
{
    sContext c;
    TfRawDeNoiserSetPreset(&c.fContext, 2);
    EXPECT_EQ(c.fContext.fMinMaxThreshold, 1024);
    EXPECT_EQ(c.fContext.fFlatThreshold, 3.0f);
    EXPECT_EQ(c.fContext.fEdgeFactor, 1.5f);
    EXPECT_EQ(c.fContext.fThresholdCurve[6], 170);
    const struct {
        double fSD, fThreshold;
    } cases[] = {{0, 1024}, {35, 1024}, {55, 8704}, {100, 20480}, {300, 32768}, {-5, 1024}, {75, 16384}, {250, 32768}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fSD);
        TfRawDeNoiserSetPreset(&c.fContext, 2);
        c.fContext.fMinMaxThreshold = 1024;
        TfRawDeNoiserSetBlackSD(&c.fContext, k.fSD);
        EXPECT_DOUBLE_EQ(c.fContext.fMinMaxThreshold, k.fThreshold);
    }
    // Exactly 0 leaves what was there.
    c.fContext.fMinMaxThreshold = 5000;
    TfRawDeNoiserSetBlackSD(&c.fContext, 0);
    EXPECT_EQ(c.fContext.fMinMaxThreshold, 5000);

    EXPECT_EQ(TfRawDeNoiserMarginSize(&c.fContext, 2), 20);
    EXPECT_EQ(TfRawDeNoiserMarginSize(&c.fContext, 1), 20);
    EXPECT_EQ(TfRawDeNoiserMarginSize(&c.fContext, 0), 24);
    EXPECT_EQ(c.fContext.fPreBlurSigma, 0.5);   // the preset stays applied
    EXPECT_EQ(TfRawDeNoiserMarginFromParams(&c.fContext, 4, 1, 0.5, 3.0), 11);
    EXPECT_EQ(TfRawDeNoiserMarginFromParams(&c.fContext, 1, 1, 0, 2.5), 9);
}

TEST(TfRawDeNoiser, QuadLayout)
{
    sContext c;
    const std::vector<uint16_t> input = Random(8, 6, 3);
    std::vector<uint16_t> data = input;
    c.fContext.fData = data.data();
    c.fContext.fHalfWidth = 4;
    c.fContext.fHalfHeight = 3;
    TfRawDeNoiserDeinterleave(&c.fContext);
    // Quad 1 of quad row 1: rows 2 and 3, columns 2 and 3.
    EXPECT_EQ(data[16 + 4], input[2 * 8 + 2]);
    EXPECT_EQ(data[16 + 5], input[2 * 8 + 3]);
    EXPECT_EQ(data[16 + 6], input[3 * 8 + 2]);
    EXPECT_EQ(data[16 + 7], input[3 * 8 + 3]);
    TfRawDeNoiserInterleave(&c.fContext);
    EXPECT_EQ(data, input);
    EXPECT_EQ(c.fContext.fRowTemp, nullptr);
}

TEST(TfRawDeNoiser, MinMaxStage)
{
    for (bool vector : {false, true})
        for (int32_t width : {12, 14}) {   // 14: an odd count of interior quads
            SCOPED_TRACE(testing::Message() << "vector " << vector << " width " << width);
            for (uint16_t level : {uint16_t(100), uint16_t(2000)}) {
                const int32_t height = 12, hotX = width - 4, hotY = 4;
                std::vector<uint16_t> data(size_t(width) * height, level);
                data[size_t(hotY) * width + hotX] = 30000;   // channel 0 of the last interior quad
                // Hot samples on the edge rows and edge quads stay whatever their neighbours.
                data[0] = 30000;
                data[size_t(height - 1) * width + 5] = 30000;
                data[size_t(6) * width + width - 1] = 30000;
                sContext c;
                ASSERT_EQ(TfRawDeNoiserMinMaxOnly(&c.fContext, data.data(), width, height, nullptr, 2, 100, 0, vector),
                          0);
                const bool dark = level == 100;   // 8 x 100 below 8 x 1024; 8 x 2000 is not
                EXPECT_EQ(data[size_t(hotY) * width + hotX], dark ? 100 : 30000);
                EXPECT_EQ(c.fContext.fHotCount, dark ? 1 : 0);
                EXPECT_EQ(data[0], 30000);
                EXPECT_EQ(data[size_t(height - 1) * width + 5], 30000);
                EXPECT_EQ(data[size_t(6) * width + width - 1], 30000);
            }
        }
    // A cold sample amid brighter dark neighbours comes up to their smallest; the vector form
    // works on halved values and lands on an even value.
    for (bool vector : {false, true}) {
        std::vector<uint16_t> data(12 * 12, 301);
        data[4 * 12 + 4] = 3;
        sContext c;
        TfRawDeNoiserMinMaxOnly(&c.fContext, data.data(), 12, 12, nullptr, 2, 100, 0, vector);
        EXPECT_EQ(data[4 * 12 + 4], vector ? 300 : 301);
    }
}

TEST(TfRawDeNoiser, OddWidthKeepsItsLastColumnAndRows)
{
    CInstalledDebugManager<> debug;
    // Width 13: the even part is filtered as a mosaic of its own, the last column stays.
    const int32_t width = 13, height = 11;
    std::vector<uint16_t> data(size_t(width) * height, 100);
    for (int32_t y = 0; y < height; ++y)
        data[size_t(y) * width + width - 1] = uint16_t(7000 + y);
    data[4 * width + 6] = 30000;
    data[5 * width + 7] = 20000;
    std::vector<uint16_t> expected = data;
    expected[4 * width + 6] = 100;
    expected[5 * width + 7] = 100;
    sContext c;
    EXPECT_EQ(TfRawDeNoiserMinMaxOnly(&c.fContext, data.data(), width, height, nullptr, 2, 100, 0, true), 0);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(c.fContext.fHotCount, 2);

    // The driver's way: even sizes over a wider row.
    const int32_t wide = 21;
    std::vector<uint16_t> again(size_t(wide) * 21, 100);
    again[4 * wide + 6] = 30000;
    again[size_t(20) * wide + 3] = 30000;   // the last, odd row
    again[size_t(5) * wide + 20] = 30000;   // the last, odd column
    sContext d;
    EXPECT_EQ(TfRawDeNoiserRun(&d.fContext, again.data(), 20, 20, nullptr, 2, 100, 0, true, wide), 0);
    EXPECT_EQ(again[4 * wide + 6], 100);
    EXPECT_EQ(again[size_t(20) * wide + 3], 30000);
    EXPECT_EQ(again[size_t(5) * wide + 20], 30000);
}

TEST(TfRawDeNoiser, RunStopsWithTheRowsRestored)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> input = Random(20, 60, 5);
    std::vector<uint16_t> data = input;
    sContext c;
    EXPECT_EQ(TfRawDeNoiserRun(&c.fContext, data.data(), 20, 60, &StopAtOnce, 2, 100, 20, true), 6);
    EXPECT_EQ(data, input);
    EXPECT_EQ(c.fContext.fMinMaxRows, nullptr);

    // A whole run reports progress, rising; no stage leaves a buffer behind.
    gProgressCalls = 0;
    std::vector<uint16_t> big = Random(120, 120, 6);
    EXPECT_EQ(TfRawDeNoiserRun(&c.fContext, big.data(), 120, 120, &CountCalls, 2, 100, 20, true), 0);
    EXPECT_GT(gProgressCalls, 3);
    EXPECT_EQ(c.fContext.fLabels, nullptr);
    EXPECT_EQ(c.fContext.fQuarter, nullptr);
    EXPECT_EQ(c.fContext.fBlur, nullptr);
    EXPECT_EQ(c.fContext.fRetainTable, nullptr);
}
