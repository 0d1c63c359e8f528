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

// The kernels' result at the sample (y, x), read straight from the row-major work copy (the left
// neighbour of column 0 is the previous row's last sample, as for the reference filter): every
// candidate judged with its real neighbours, whatever the layout the paths use.
uint16_t KernelAt(const std::vector<uint16_t>& w, int32_t width, int32_t y, int32_t x, int32_t k,
                  const sBayerNrVectorThresholds& t, bool signShift, bool igp)
{
    auto at = [&](int32_t r, int32_t c) { return uint32_t(w[size_t(int64_t(r) * width + c)]); };
    auto avg = [](uint32_t a, uint32_t b) { return (a + b + 1) >> 1; };
    const bool cross = ((y ^ x) & 1) == 0;   // A or D
    struct sQ {
        int32_t fL, fV, fA, fB, fD;
        uint32_t fRaw;
    };
    auto quantities = [&](int32_t r, int32_t c) {
        const uint32_t v = at(r, c), vv = avg(at(r - 1, c), at(r + 1, c)), vh = avg(at(r, c - 1), at(r, c + 1));
        const uint32_t vd = avg(avg(at(r - 1, c + 1), at(r + 1, c + 1)), avg(at(r - 1, c - 1), at(r + 1, c - 1)));
        const uint32_t vx = avg(vv, vh);
        const uint32_t l = cross ? avg(avg(v, vd), vx) : avg(v, vx);
        const int32_t s = signShift ? 1 : 0;
        return sQ{int32_t(l >> s),
                  int32_t(v >> s),
                  int32_t((cross ? vd : vh) >> s),
                  int32_t((cross ? vx : vv) >> s),
                  int32_t(vd >> s),
                  v};
    };
    const sQ centre = quantities(y, x);
    const int32_t pattern = cross ? t.fPattern : t.fPattern2;
    int32_t sum = 0, count = 0;
    for (int32_t dy = -k; dy < k; dy += 2)
        for (int32_t dx = -k; dx <= k; dx += 2) {
            const sQ q = quantities(y + dy, x + dx);
            bool ok = std::abs(q.fL - centre.fL) < t.fLuma && std::abs(q.fV - centre.fV) < t.fChannel &&
                      std::abs(q.fA - centre.fA) < pattern && std::abs(q.fB - centre.fB) < pattern;
            if (!cross && igp)
                ok = ok && std::abs(q.fD - centre.fD) < t.fLuma;
            if (ok) {
                sum += int32_t(q.fRaw);
                ++count;
            }
        }
    return count == 0 ? uint16_t(centre.fRaw) : uint16_t(std::nearbyintf(float(sum) / float(count)));
}

// What both two-dimensional vector paths give: the kernels' result on the reference filter's quads
// (rows KY + 2 .. (h - KY - 1) & ~1, columns KX .. (w - KX - 1) & ~1), the reference filter at a
// window of 16 on the bands around them (from row 18 and column 16 to (h - 17) & ~1 and
// (w - 17) & ~1), the input elsewhere.
std::vector<uint16_t> Model(const std::vector<uint16_t>& input, int32_t w, int32_t h, int32_t k,
                            const CBayerNoiseReduction& nr)
{
    std::vector<uint16_t> work = input;
    if (!nr.fSignShift)
        for (uint16_t& v : work)
            v = std::min<uint16_t>(v, 0x7FFF);
    CImage reference(w, h);
    reference.Set(work);
    {
        sBayerNrParams p = Params(reference.fData, w, h, false);
        p.fIGPMode = nr.fIGP ? 1 : 2;
        CBayerNoiseReduction filter(p);
        SetKernel(filter, 16);
        EXPECT_EQ(filter.fLumaThr, nr.fLumaThr);
        filter.Run();
    }
    const std::vector<uint16_t> ref16 = reference.Get();
    std::vector<uint16_t> out = input;
    const int32_t wb = (w - 17) & ~1, hb = (h - 17) & ~1, ye = (h - k - 1) & ~1, xe = (w - k - 1) & ~1;
    for (int32_t y = 18; y < hb; y += 2)
        for (int32_t x = 16; x < wb; x += 2)
            if (y < k + 2 || y >= ye || x < k || x >= xe)
                for (int32_t q = 0; q < 4; ++q) {
                    const size_t i = size_t(y + q / 2) * w + x + q % 2;
                    out[i] = ref16[i];
                }
    const sBayerNrVectorThresholds t = nr.VectorThresholds(1.0);
    for (int32_t y = k + 2; y < ye; ++y)
        for (int32_t x = k; x < xe; ++x)
            out[size_t(y) * w + x] = KernelAt(work, w, y, x, k, t, nr.fSignShift, nr.fIGP);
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

// Both paths, at any width, start and settings, give the model's samples: each sample depends on
// the samples around it only, so the crops of one image (a development's strips) agree where
// they overlap. Widths that are multiples of 16 and of 8 take the simple path on an aligned
// image, the others and a shifted start the tiled path; "NrForceTileLoop" forces it.
TEST(BayerNrPaths, EveryPathGivesTheModel)
{
    CInstalledDebugManager<> debug;
    const struct {
        int32_t fKernel, fWidth, fHeight, fOffset;
        bool fTruncate, fIGP;
    } cases[] = {
        {16, 64, 48, 0, false, true},   {16, 72, 48, 0, false, true},  {16, 200, 50, 0, false, true},
        {16, 201, 47, 0, false, true},  {16, 298, 48, 1, false, true}, {16, 130, 52, 3, true, true},
        {16, 136, 48, 0, false, false}, {32, 192, 80, 0, false, true}, {32, 200, 81, 0, false, true},
        {32, 243, 80, 5, false, true},  {32, 168, 84, 0, true, false},
    };
    for (const auto& c : cases)
        for (const bool force : {false, true}) {
            SCOPED_TRACE(testing::Message() << "k " << c.fKernel << " width " << c.fWidth << " height " << c.fHeight
                                            << " offset " << c.fOffset << " forced tiles " << force);
            if (force)
                SetKey(debug.fManager, "NrForceTileLoop");
            if (c.fTruncate)
                SetKey(debug.fManager, "ForceNrTrunc");
            std::vector<uint16_t> input = NoisyMosaic(c.fWidth, c.fHeight, uint32_t(c.fWidth + c.fKernel));
            if (c.fTruncate)
                for (size_t i = 0; i < input.size(); i += 37)
                    input[i] = uint16_t(40000 + i % 1000);
            CImage image(c.fWidth, c.fHeight, c.fOffset);
            image.Set(input);
            sBayerNrParams p = Params(image.fData, c.fWidth, c.fHeight);
            p.fIGPMode = c.fIGP ? 1 : 2;
            CBayerNoiseReduction nr(p);
            SetKernel(nr, c.fKernel);
            ASSERT_EQ(nr.fSignShift, !c.fTruncate);
            ASSERT_EQ(nr.fIGP, c.fIGP);
            ASSERT_NE(nr.ChoosePath(force), CBayerNoiseReduction::ePath::eReference);
            ASSERT_TRUE(nr.Run());
            const std::vector<uint16_t> result = image.Get();
            const std::vector<uint16_t> model = Model(input, c.fWidth, c.fHeight, c.fKernel, nr);
            int32_t differing = 0;
            for (size_t i = 0; i < result.size(); ++i)
                if (result[i] != model[i] && ++differing <= 3)
                    ADD_FAILURE() << "sample " << i % c.fWidth << ", " << i / c.fWidth << ": " << result[i]
                                  << ", the model " << model[i];
            EXPECT_EQ(differing, 0);
            EXPECT_GT(std::count_if(result.begin(), result.end(),
                                    [&, i = size_t(0)](uint16_t v) mutable { return v != input[i++]; }),
                      int64_t(result.size() / 10));
            RemoveKey(debug.fManager, "ForceNrTrunc");
            RemoveKey(debug.fManager, "NrForceTileLoop");
        }
}

// Crops of one image, cut as a development cuts its strips, filter the samples they share alike
// on every path and in every mode, beyond the filter's reach from the cut edges (the kernel, its
// neighbours, the one-dimensional mode's second pass and the bands around the kernels).
TEST(BayerNrPaths, CropsFilterTheirSharedSamplesAlike)
{
    CInstalledDebugManager<> debug;
    const int32_t w = 320, h = 128;
    const std::vector<uint16_t> image = NoisyMosaic(w, h, 41);
    const struct {
        const char* fWhat;
        int32_t fKernel;
        bool fSimd, fOneDim, fForce;
    } modes[] = {
        {"reference", 16, false, false, false},     {"reference", 32, false, false, false},
        {"vector", 16, true, false, false},         {"vector", 32, true, false, false},
        {"tiles", 16, true, false, true},           {"one-dimensional", 16, true, true, false},
        {"one-dimensional", 32, true, true, false},
    };
    // Column crops (the strips of a turned capture) and row crops; even starts keep the phase.
    const struct {
        int32_t fX, fY, fW, fH;
    } crops[] = {{2, 0, 150, h}, {40, 0, 202, h}, {118, 0, 202, h}, {0, 6, w, 100}, {0, 20, w, 108}};
    for (const auto& m : modes) {
        SCOPED_TRACE(testing::Message() << m.fWhat << ", kernel " << m.fKernel);
        if (m.fForce)
            SetKey(debug.fManager, "NrForceTileLoop");
        auto filter = [&](const std::vector<uint16_t>& input, int32_t width, int32_t height) {
            CImage out(width, height);
            out.Set(input);
            sBayerNrParams p = Params(out.fData, width, height, m.fSimd);
            p.fOneDim = m.fOneDim;
            CBayerNoiseReduction nr(p);
            SetKernel(nr, m.fKernel);
            EXPECT_TRUE(nr.Run());
            return out.Get();
        };
        const std::vector<uint16_t> whole = filter(image, w, h);
        const int32_t reach = m.fKernel + 8;
        for (const auto& c : crops) {
            SCOPED_TRACE(testing::Message() << "crop " << c.fX << ", " << c.fY << ", " << c.fW << " x " << c.fH);
            std::vector<uint16_t> part(size_t(c.fW) * c.fH);
            for (int32_t y = 0; y < c.fH; ++y)
                std::copy_n(image.begin() + (size_t(c.fY + y) * w + c.fX), c.fW, part.begin() + size_t(y) * c.fW);
            const std::vector<uint16_t> filtered = filter(part, c.fW, c.fH);
            const int32_t x0 = c.fW < w ? reach : 0, x1 = c.fW < w ? c.fW - reach : c.fW;
            const int32_t y0 = c.fH < h ? reach : 0, y1 = c.fH < h ? c.fH - reach : c.fH;
            int32_t differing = 0, compared = 0, changed = 0;
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = x0; x < x1; ++x, ++compared) {
                    const uint16_t mine = filtered[size_t(y) * c.fW + x];
                    const uint16_t theirs = whole[size_t(c.fY + y) * w + c.fX + x];
                    changed += mine != part[size_t(y) * c.fW + x];
                    if (mine != theirs && ++differing <= 3)
                        ADD_FAILURE() << "sample " << x << ", " << y << " of the crop: " << mine << ", " << theirs
                                      << " in the whole image";
                }
            EXPECT_EQ(differing, 0);
            EXPECT_GT(changed, compared / 4);
        }
        RemoveKey(debug.fManager, "NrForceTileLoop");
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
    // Row 20: tiles at 16, 48, .., 944 and 976, the last written up to 981 where the reference
    // filter's quads end too; 982 on input.
    const size_t row = 20 * size_t(w);
    int32_t kernelDiffers = 0;
    for (int32_t x = 944; x < 982; ++x)
        kernelDiffers += tiled.fData[row + x] != reference.fData[row + x];
    EXPECT_GT(kernelDiffers, 0);
    for (int32_t x = 976; x < 982; ++x)
        EXPECT_NE(tiled.fData[row + x], input[row + x]) << x;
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
        // Plain, the widest vector kernels the processor has, and the SSE2 ones under "noavx2".
        std::vector<uint16_t> results[3];
        for (int32_t run = 0; run < 3; ++run) {
            if (run == 2)
                SetKey(debug.fManager, "noavx2");
            CImage image(w, h, offset);
            image.Set(input);
            CBayerNoiseReduction nr(Params(image.fData, w, h));
            SetKernel(nr, offset ? 32 : 16);
            nr.fVectorKernels = run != 0;
            ASSERT_TRUE(nr.Run());
            results[run] = image.Get();
        }
        RemoveKey(debug.fManager, "noavx2");
        EXPECT_EQ(results[1], results[0]);
        EXPECT_EQ(results[2], results[0]);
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
