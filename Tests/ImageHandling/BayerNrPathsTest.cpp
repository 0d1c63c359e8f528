// The vector paths of the Bayer noise reduction: their thresholds and the choice of path, the
// regions (bands of the reference filter at a window of 16, kernels inside) against a model made
// of the reference filter and the plain kernels, tile seams, the one-dimensional mode, refusal of
// narrow images, and abort.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UBayerNoiseReduction.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

void RemoveKey(CDebugManager& manager, std::string name)
{
    manager.RemoveKey(name, false);
}

// A 16-byte aligned image; offset moves its start by samples.
class CImage {
public:
    CImage(int32_t width, int32_t height, int32_t offset = 0)
        : fStore(size_t(width) * height + 16), fWidth(width), fHeight(height)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(fStore.data());
        fData = fStore.data() + ((16 - address % 16) % 16) / 2 + offset;
    }
    std::vector<uint16_t> Get() const { return std::vector<uint16_t>(fData, fData + size_t(fWidth) * fHeight); }
    void Set(const std::vector<uint16_t>& samples) { std::copy(samples.begin(), samples.end(), fData); }

    std::vector<uint16_t> fStore;
    uint16_t* fData;
    int32_t fWidth;
    int32_t fHeight;
};

// Noise level 20, gains 1 (sign shift on), IGP on: thresholds 54, 60, 22, 31 and a kernel of 16.
sBayerNrParams Params(uint16_t* data, int32_t width, int32_t height, bool simd = true)
{
    sBayerNrParams p;
    p.fData = data;
    p.fWidth = width;
    p.fHeight = height;
    p.fIntegrationTimeMs = 100;
    p.fCorrectedBlackSD = 20;
    p.fUseSimd = simd;
    return p;
}

std::vector<uint16_t> NoisyMosaic(int32_t width, int32_t height, uint32_t seed, double sd = 20, bool edges = true)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, sd);
    const double levels[4] = {900, 1500, 1480, 700};
    std::vector<uint16_t> m(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            double v = edges ? levels[(y & 1) * 2 + (x & 1)] + 2 * x + 3 * y + (x + y > width / 2 ? 300 : 0) : 1000;
            m[size_t(y) * width + x] = uint16_t(std::clamp(v + noise(random), 0.0, 65535.0));
        }
    return m;
}

void SetKernel(CBayerNoiseReduction& nr, int32_t k)
{
    nr.fKX = nr.fKY = k;
    nr.fKernVectors = k / 8;
}

// The regions of a path as a model: every quad of a band takes the reference filter's result at
// a window of 16, every kernel group the plain kernel's result on the rearranged image.
std::vector<uint16_t> Model(const std::vector<uint16_t>& input, int32_t w, int32_t h, int32_t k, bool simple,
                            const CBayerNoiseReduction& nr)
{
    std::vector<uint16_t> work = input;
    if (!nr.fSignShift)
        for (uint16_t& v : work)
            v = std::min<uint16_t>(v, 0x7FFF);
    CImage reference(w, h);
    reference.Set(work);
    {
        CBayerNoiseReduction filter(Params(reference.fData, w, h, false));
        SetKernel(filter, 16);
        EXPECT_EQ(filter.fLumaThr, nr.fLumaThr);
        filter.Run();
    }
    const std::vector<uint16_t> ref16 = reference.Get();
    std::vector<uint16_t> out = input;
    // Quads: rows y0 .. y1 - 1 and the row below, columns x0 .. x1 - 1 and the column right.
    auto quads = [&](int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
        for (int32_t y = y0; y < y1; y += 2)
            for (int32_t x = x0; x < x1; x += 2)
                for (int32_t q = 0; q < 4; ++q) {
                    const size_t i = size_t(y + q / 2) * w + x + q % 2;
                    out[i] = ref16[i];
                }
    };
    std::vector<uint16_t> grouped = work;
    for (int32_t y = 0; y < h; ++y) {
        DeinterleaveGroups(grouped.data() + size_t(y) * w, w & ~15);
        if (w % 16 >= 8)
            DeinterleaveHalfGroup(grouped.data() + size_t(y) * w + (w & ~15));
    }
    const tBayerNrKernel kernel = GetBayerNrKernel(
        simple ? eBayerNrKernelForm::eSimpleTwoDim : eBayerNrKernelForm::eTwoDim, nr.fSignShift, nr.fIGP, false);
    const sBayerNrVectorThresholds t = nr.VectorThresholds(1.0);
    auto kernelAt = [&](int32_t y, int32_t x) {
        kernel(sBayerNrWindow{k, k}, grouped.data() + size_t(y) * w + x, out.data() + size_t(y) * w + x, w, w, t);
    };
    const int32_t wb = (w - 17) & ~1, hb = (h - 17) & ~1;
    if (simple) {
        const int32_t hs = (h - k) & ~1, right = (w - k) & ~1;
        if (k + 2 >= 19)
            quads(18, k + 2, 16, wb);
        if (k > 16)
            quads(k + 2, hs, 16, k);
        quads(k + 2, hs, right, wb);
        quads(hs, hb, 16, wb);
        for (int32_t y = k + 2; y < hs; y += 2)
            for (int32_t x = k; x < right; x += 16)
                kernelAt(y, x);
    } else {
        const int32_t step = (std::max(64, 4 * k) - 2 * k) & ~15, xMax = w - step, ht = (h - 1 - k) & ~1;
        if (k + 2 >= 19)
            quads(18, k + 2, 16, wb);
        if (k >= 17)
            quads(18, ht, 16, k);
        quads(18, ht, xMax, wb);
        quads(ht, hb, 16, wb);
        for (int32_t y = k + 2; y < ht; y += 2)
            for (int32_t x = k; x < xMax; x += step)
                for (int32_t g = 0; g < step; g += 16)
                    kernelAt(y, x + g);
    }
    return out;
}

// Stops at the n-th question.
class CStoppingQueues : public CTaskQueues {
public:
    explicit CStoppingQueues(int32_t stopAt) : CTaskQueues(nullptr), fStopAt(stopAt) { SetTotal(100); }
    bool IsAborted() override { return ++fAsked >= fStopAt; }
    int32_t fStopAt;
    int32_t fAsked = 0;
};
}   // namespace

TEST(BayerNrPaths, VectorThresholds)
{
    CInstalledDebugManager<> debug;
    CImage image(64, 64);
    CBayerNoiseReduction nr(Params(image.fData, 64, 64));
    ASSERT_TRUE(nr.fSignShift);
    ASSERT_EQ(nr.fLumaThr, 54);
    auto values = [](const sBayerNrVectorThresholds& t) {
        return std::vector<int32_t>{t.fLuma, t.fChannel, t.fPattern, t.fPattern2};
    };
    EXPECT_EQ(values(nr.VectorThresholds(1.0)), (std::vector<int32_t>{10, 30, 11, 15}));
    EXPECT_EQ(values(nr.VectorThresholds(0.6)), (std::vector<int32_t>{6, 18, 6, 9}));
    nr.fSignShift = false;
    EXPECT_EQ(values(nr.VectorThresholds(1.0)), (std::vector<int32_t>{21, 60, 22, 31}));
    nr.fSignShift = true;
    nr.fChannelThr = 3;   // one of four at 3 or below: nothing halved
    EXPECT_EQ(values(nr.VectorThresholds(1.0)), (std::vector<int32_t>{21, 3, 22, 31}));
    SetKey(debug.fManager, "NrNoLowThrTest");
    EXPECT_EQ(values(nr.VectorThresholds(1.0)), (std::vector<int32_t>{10, 1, 11, 15}));
    SetKey(debug.fManager, "NrForceLowThrTest");
    EXPECT_EQ(values(nr.VectorThresholds(1.0)), (std::vector<int32_t>{1, 1, 1, 1}));
    // Thresholds beyond the 16-bit lanes stay at their largest value instead of wrapping.
    nr.fLumaThr = nr.fChannelThr = 200000;
    RemoveKey(debug.fManager, "NrForceLowThrTest");
    EXPECT_EQ(nr.VectorThresholds(1.0).fChannel, 32767);
}

TEST(BayerNrPaths, ChoiceOfPath)
{
    CInstalledDebugManager<> debug;
    using ePath = CBayerNoiseReduction::ePath;
    CImage aligned(64, 64), shifted(64, 64, 1), narrow(60, 64);
    const struct {
        const char* fWhat;
        CImage* fImage;
        int32_t fKernel;
        bool fSimd;
        bool fOneDim;
        bool fForce;
        ePath fPath;
    } cases[] = {
        {"aligned, width a multiple of 8", &aligned, 16, true, false, false, ePath::eSimple},
        {"kernel 32", &aligned, 32, true, false, false, ePath::eSimple},
        {"kernel below 8", &aligned, 4, true, false, false, ePath::eReference},
        {"SIMD off", &aligned, 16, false, false, false, ePath::eReference},
        {"width not a multiple of 8", &narrow, 16, true, false, false, ePath::eTiled},
        {"misaligned image", &shifted, 16, true, false, false, ePath::eTiled},
        {"one-dimensional mode", &aligned, 16, true, true, false, ePath::eTiled},
        {"NrForceTileLoop", &aligned, 16, true, false, true, ePath::eTiled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CBayerNoiseReduction nr(Params(c.fImage->fData, c.fImage->fWidth, c.fImage->fHeight, c.fSimd));
        SetKernel(nr, c.fKernel);
        nr.fOneDim = c.fOneDim;
        EXPECT_EQ(nr.ChoosePath(c.fForce), c.fPath);
    }
}

TEST(BayerNrPaths, RegionsEqualTheModel)
{
    CInstalledDebugManager<> debug;
    const struct {
        int32_t fKernel, fWidth, fHeight;
        bool fSimple;
        bool fTruncate;
    } cases[] = {
        {16, 1000, 40, true, false}, {32, 192, 72, true, false}, {16, 1000, 44, false, false},
        {32, 200, 76, false, false}, {16, 128, 48, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.fKernel << " width " << c.fWidth << " simple " << c.fSimple);
        if (c.fSimple)
            RemoveKey(debug.fManager, "NrForceTileLoop");
        else
            SetKey(debug.fManager, "NrForceTileLoop");
        if (c.fTruncate)
            SetKey(debug.fManager, "ForceNrTrunc");
        std::vector<uint16_t> input = NoisyMosaic(c.fWidth, c.fHeight, uint32_t(c.fWidth + c.fKernel));
        if (c.fTruncate)
            for (size_t i = 0; i < input.size(); i += 37)
                input[i] = uint16_t(40000 + i % 1000);
        CImage image(c.fWidth, c.fHeight);
        image.Set(input);
        CBayerNoiseReduction nr(Params(image.fData, c.fWidth, c.fHeight));
        SetKernel(nr, c.fKernel);
        ASSERT_EQ(nr.fSignShift, !c.fTruncate);
        ASSERT_EQ(nr.ChoosePath(!c.fSimple),
                  c.fSimple ? CBayerNoiseReduction::ePath::eSimple : CBayerNoiseReduction::ePath::eTiled);
        ASSERT_TRUE(nr.Run());
        const std::vector<uint16_t> result = image.Get();
        EXPECT_EQ(result, Model(input, c.fWidth, c.fHeight, c.fKernel, c.fSimple, nr));
        EXPECT_GT(std::count_if(result.begin(), result.end(),
                                [&, i = size_t(0)](uint16_t v) mutable { return v != input[i++]; }),
                  int64_t(result.size() / 8));
        RemoveKey(debug.fManager, "ForceNrTrunc");
    }
}

TEST(BayerNrPaths, TilesAndBandsAtWidth1000)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "NrForceTileLoop");
    const int32_t w = 1000, h = 44;
    const std::vector<uint16_t> input = NoisyMosaic(w, h, 5);
    CImage tiled(w, h), reference(w, h);
    tiled.Set(input);
    reference.Set(input);
    CBayerNoiseReduction nr(Params(tiled.fData, w, h));
    ASSERT_TRUE(nr.Run());
    CBayerNoiseReduction ref(Params(reference.fData, w, h, false));
    ASSERT_TRUE(ref.Run());
    // Row 20: the last tile (944-975) is kernel output, 976-981 the right band, 982 on input.
    const size_t row = 20 * size_t(w);
    int32_t kernelDiffers = 0;
    for (int32_t x = 944; x < 976; ++x)
        kernelDiffers += tiled.fData[row + x] != reference.fData[row + x];
    EXPECT_GT(kernelDiffers, 0);
    for (int32_t x = 976; x < 982; ++x)
        EXPECT_EQ(tiled.fData[row + x], reference.fData[row + x]) << x;
    for (int32_t x = 982; x < w; ++x)
        EXPECT_EQ(tiled.fData[row + x], input[row + x]) << x;
}

TEST(BayerNrPaths, NoPeriodAtTheTileStep)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "NrForceTileLoop");
    const int32_t w = 512, h = 256, k = 16, step = 32;
    CImage image(w, h);
    image.Set(NoisyMosaic(w, h, 77, 20, false));
    CBayerNoiseReduction nr(Params(image.fData, w, h));
    ASSERT_TRUE(nr.Run());
    // Per column: the standard deviation over the interior rows; averaged per position in the tile.
    std::vector<double> byPhase(step, 0);
    std::vector<int32_t> count(step, 0);
    double all = 0;
    int32_t columns = 0;
    for (int32_t x = k; x < w - step; ++x) {
        double sum = 0, squares = 0;
        int32_t n = 0;
        for (int32_t y = k + 2; y < h - k - 2; y += 2, ++n) {
            const double v = image.fData[size_t(y) * w + x];
            sum += v;
            squares += v * v;
        }
        const double sd = std::sqrt(squares / n - (sum / n) * (sum / n));
        byPhase[(x - k) % step] += sd;
        ++count[(x - k) % step];
        all += sd;
        ++columns;
    }
    all /= columns;
    EXPECT_LT(all, 12);   // filtered: noise of 20 brought down
    // Even and odd columns hold different Bayer positions and keep different noise; within
    // each, no position of the tile stands out.
    for (int32_t parity : {0, 1}) {
        double mean = 0;
        for (int32_t p = parity; p < step; p += 2)
            mean += byPhase[p] / count[p] / (step / 2);
        for (int32_t p = parity; p < step; p += 2)
            EXPECT_NEAR(byPhase[p] / count[p], mean, 0.2 * mean) << "phase " << p;
    }
}

TEST(BayerNrPaths, OneDimensionalModeAndItsVerticalPass)
{
    CInstalledDebugManager<> debug;
    // Width 201: the transposed image has an odd number of rows, and the last tiles of the
    // vertical pass reach past the end of its work copy.
    for (int32_t k : {16, 32}) {
        SCOPED_TRACE(k);
        const int32_t w = k == 16 ? 201 : 200, h = 150;
        const std::vector<uint16_t> input = NoisyMosaic(w, h, uint32_t(k));
        std::vector<uint16_t> results[2];
        for (bool vector : {false, true}) {
            CImage image(w, h);
            image.Set(input);
            sBayerNrParams p = Params(image.fData, w, h);
            p.fOneDim = true;
            CBayerNoiseReduction nr(p);
            SetKernel(nr, k);
            nr.fVectorKernels = vector;
            ASSERT_TRUE(nr.Run());
            results[vector] = image.Get();
        }
        EXPECT_EQ(results[1], results[0]);
        // The vertical pass reaches columns the horizontal pass leaves (those left of KX).
        int32_t changed = 0;
        for (int32_t y = 40; y < 120; ++y)
            changed += results[1][size_t(y) * w + 6] != input[size_t(y) * w + 6];
        EXPECT_GT(changed, 20);
    }
}

TEST(BayerNrPaths, VectorAndPlainKernelsAgreeOnEveryPath)
{
    CInstalledDebugManager<> debug;
    // Width 200 (simple, row-by-row layout), a misaligned image (tiled), kernel 32.
    for (int32_t offset : {0, 3}) {
        SCOPED_TRACE(offset);
        const int32_t w = 200, h = 90;
        const std::vector<uint16_t> input = NoisyMosaic(w, h, 9 + uint32_t(offset));
        std::vector<uint16_t> results[2];
        for (bool vector : {false, true}) {
            CImage image(w, h, offset);
            image.Set(input);
            CBayerNoiseReduction nr(Params(image.fData, w, h));
            SetKernel(nr, offset ? 32 : 16);
            nr.fVectorKernels = vector;
            ASSERT_TRUE(nr.Run());
            results[vector] = image.Get();
        }
        EXPECT_EQ(results[1], results[0]);
        EXPECT_NE(results[1], input);
    }
}

TEST(BayerNrPaths, NarrowImagesAreRefusedByTheTiledPath)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> input = NoisyMosaic(32, 64, 2);
    CImage image(32, 64);
    image.Set(input);
    CBayerNoiseReduction nr(Params(image.fData, 32, 64));
    TakeLogEntries();
    EXPECT_FALSE(nr.SIMDTileLoop());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "SIMDTileLoop(): xMaxTile=0"));
    EXPECT_EQ(image.Get(), input);
}

TEST(BayerNrPaths, AbortAtRow64)
{
    CInstalledDebugManager<> debug;
    const int32_t w = 128, h = 160;
    const std::vector<uint16_t> input = NoisyMosaic(w, h, 31);
    // Each path asks at quad rows 32, 64, ...; the simple and tiled paths ask first along their
    // bands (4 times here), then along their kernel rows.
    const struct {
        const char* fWhat;
        bool fSimd, fOneDim, fForce;
        int32_t fStopAt;
    } cases[] = {{"reference", false, false, false, 2},
                 {"simple", true, false, false, 6},
                 {"tiled", true, false, true, 6},
                 {"one-dimensional", true, true, false, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        if (c.fForce)
            SetKey(debug.fManager, "NrForceTileLoop");
        else
            RemoveKey(debug.fManager, "NrForceTileLoop");
        CImage image(w, h);
        image.Set(input);
        CStoppingQueues queues(c.fStopAt);
        sBayerNrParams p = Params(image.fData, w, h, c.fSimd);
        p.fQueues = &queues;
        p.fOneDim = c.fOneDim;
        CBayerNoiseReduction nr(p);
        EXPECT_TRUE(nr.Run());
        EXPECT_EQ(queues.fAsked, c.fStopAt);
        // The kernels' columns: done up to quad row 64, then the input (the one-dimensional
        // mode's vertical pass would have reached every row).
        int32_t changedBefore = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 16; x < 96; ++x) {
                const size_t i = size_t(y) * w + x;
                if (y >= 66)
                    ASSERT_EQ(image.fData[i], input[i]) << x << ", " << y;
                else
                    changedBefore += image.fData[i] != input[i];
            }
        EXPECT_GT(changedBefore, 1000);
    }
}
