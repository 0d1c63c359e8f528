// The mask morphology: threshold dilation and erosion against a numpy model, the refinement of the
// "noMoireLab" mode by level, and the growth of labelled objects by their colour character.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UGenImage.h"
#include "ULabelImage.h"
#include "UMoireMaskgenerator.h"
#include "UMorphology.h"
#include "UMosaicImage.h"
#include "UObjectStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
template <class T>
T* Pixels(const CGenImage& image)
{
    return static_cast<T*>(image.fBuffer);
}

template <class T>
std::vector<double> Values(const CGenImage& image)
{
    const T* p = Pixels<T>(image);
    return std::vector<double>(p, p + size_t(image.fWidth) * image.fHeight * image.fChannels);
}

std::unique_ptr<CGenImage> Plane(int32_t width, int32_t height, uint32_t type)
{
    return std::make_unique<CGenImage>(width, height, 1, type, CGenImage::eAllocateZeroed, nullptr, -1);
}

// mode 0 dilates, 1 erodes, 2 refines at a level (dilation then erosion as the level asks).
const char* const kMorphModel = R"PY(
mw, mh, gw, gh, limit, mode, level, maskThr = [int(v) for v in data[0:8]]
thr = np.float32(data[8])
mask = data[9:9 + mw * mh].reshape(mh, mw).astype(int)
grad = data[9 + mw * mh:9 + mw * mh + gw * gh].reshape(gh, gw).astype(np.float32)
xs, ys = (gw + 4) // mw, (gh + 4) // mh
c = xs // 2
if c % 2 == 0:
    c += 1 if xs < 4 else -1
co = c if c < 2 else c - 2
ro = (ys // 2) & ~1
def gmean(x, y):
    s = 0.0
    for dy in (-1, 0, 1):
        s += float(grad[y + dy, x - 1]) + float(grad[y + dy, x]) + float(grad[y + dy, x + 1])
    return s / 9
def dilate(m, t):
    res = np.zeros_like(m)
    for i in range(1, mh - 1):
        for j in range(1, mw - 1):
            v = m[i, j]
            if v == 0:
                continue
            sx = xs * j + co
            if sx >= gw - 1:
                break
            mean = gmean(sx, ys * i + ro)
            res[i, j] = v
            if mean > float(t) or v >= limit:
                for dy in (-1, 0, 1):
                    for dx in (-1, 0, 1):
                        if res[i + dy, j + dx] == 0:
                            res[i + dy, j + dx] = v
    return res
def erode(m, t):
    res = m.copy()
    for i in range(1, mh - 1):
        for j in range(1, mw - 1):
            if m[i, j] != 0:
                continue
            sx = xs * j + co
            if sx >= gw - 1:
                break
            if gmean(sx, ys * i + ro) <= float(t):
                for dy in (-1, 0, 1):
                    for dx in (-1, 0, 1):
                        if 1 <= res[i + dy, j + dx] < limit:
                            res[i + dy, j + dx] = 0
    return res
if mode == 0:
    out(dilate(mask, thr))
elif mode == 1:
    out(erode(mask, thr))
else:
    f32 = np.float32
    m = mask
    if level >= 2:
        m = dilate(m, f32(f32(maskThr * (11 - level)) / f32(1024)))
    if level <= 4:
        m = erode(m, f32(f32(maskThr) * f32(f32(4) / f32(level)) / f32(1024)))
    out(m)
)PY";

struct sMorphFixture {
    sMorphFixture(int32_t gradWidth, int32_t gradHeight, int32_t grid, uint32_t seed)
        : fGradient(Plane(gradWidth, gradHeight, CGenImage::eTypeFloat)),
          fMask(Plane(gradWidth / grid + 1, gradHeight / grid + 1, CGenImage::eTypeUInt8))
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(0, 1);
        for (int32_t i = 0; i < gradWidth * gradHeight; ++i)
            Pixels<float>(*fGradient)[i] = unit(random) < 0.3f ? 0.4f * unit(random) : 0.05f * unit(random);
        for (int32_t i = 0; i < fMask->fWidth * fMask->fHeight; ++i) {
            const uint32_t r = random() % 10;
            Pixels<uint8_t>(*fMask)[i] = uint8_t(r < 5 ? 0 : r < 8 ? 20 + random() % 180 : 200 + random() % 56);
        }
    }
    std::vector<double> Data(int32_t limit, int32_t mode, int32_t level, int32_t maskThr, float threshold) const
    {
        std::vector<double> data = {double(fMask->fWidth),
                                    double(fMask->fHeight),
                                    double(fGradient->fWidth),
                                    double(fGradient->fHeight),
                                    double(limit),
                                    double(mode),
                                    double(level),
                                    double(maskThr),
                                    double(threshold)};
        const std::vector<double> m = Values<uint8_t>(*fMask), g = Values<float>(*fGradient);
        data.insert(data.end(), m.begin(), m.end());
        data.insert(data.end(), g.begin(), g.end());
        return data;
    }
    std::unique_ptr<CGenImage> fGradient;
    std::unique_ptr<CGenImage> fMask;
};
}   // namespace

TEST(MoireMorphology, ParamsAndDumpKey)
{
    CInstalledDebugManager<> debug;
    sMorphParams params;
    params.fMinNeighbours = 0;
    InitMorphologyParams(&params, 0);
    EXPECT_EQ(params.fMinNeighbours, 8);
    EXPECT_EQ(params.fFlatLimits[0], -1.0);
    EXPECT_EQ(params.fFlatLimits[8], 0.0);
    EXPECT_EQ(params.fDumpMorph, 0);
    std::string key = "DumpMorph";
    debug.fManager.SetKey(key, false, 1);
    InitMorphologyParams(&params);
    EXPECT_EQ(params.fDumpMorph, 1);
}

TEST(MoireMorphology, CellsMapToSamples)
{
    const struct {
        int32_t fGradWidth, fGradHeight, fGrid, fColumn1, fRow1;
    } cases[] = {{44, 36, 2, 3, 2}, {320, 240, 2, 3, 2}, {44, 36, 4, 5, 6}, {320, 240, 4, 5, 6}};
    for (const auto& c : cases) {
        sCellMapping m;
        ASSERT_TRUE(
            MapCellsToSamples(c.fGradWidth / c.fGrid + 1, c.fGradHeight / c.fGrid + 1, c.fGradWidth, c.fGradHeight, m));
        EXPECT_EQ(m.fXScale, c.fGrid);
        EXPECT_EQ(m.fXScale * 1 + m.fColumnOffset, c.fColumn1) << c.fGrid;
        EXPECT_EQ(m.fYScale * 1 + m.fRowOffset, c.fRow1) << c.fGrid;
    }
    sCellMapping m;
    EXPECT_FALSE(MapCellsToSamples(0, 10, 44, 36, m));
    EXPECT_FALSE(MapCellsToSamples(100, 10, 44, 36, m));   // more cells than samples
}

TEST(MoireMorphology, ThresholdOperationsMatchModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    sMorphParams params;
    InitMorphologyParams(&params, 0);
    for (int32_t grid : {2, 4}) {
        for (int32_t mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "grid " << grid << " mode " << mode);
            sMorphFixture f(46, 38, grid, uint32_t(grid * 10 + mode));
            const float threshold = 0.07f;
            std::unique_ptr<CGenImage> ours(
                mode == 0 ? DilateMaskThr(&params, f.fMask.get(), 200, f.fGradient.get(), threshold)
                          : ErodeMaskThr(&params, f.fMask.get(), 200, f.fGradient.get(), threshold));
            ASSERT_NE(ours, nullptr);
            std::vector<double> model;
            ASSERT_TRUE(RunNumpy(kMorphModel, f.Data(200, mode, 0, 0, threshold), model));
            EXPECT_EQ(Values<uint8_t>(*ours), model);
            EXPECT_NE(Values<uint8_t>(*ours), Values<uint8_t>(*f.fMask));
        }
    }
    // The refinement of the "noMoireLab" mode at levels 1, 2 and 5.
    CMosaicImage none(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    for (int32_t level : {1, 2, 5}) {
        SCOPED_TRACE(level);
        sMoireParams p;
        const int32_t origin[2] = {0, 0}, end[2] = {4, 4};
        InitMoireParams(&p, &none, level, origin, end, false, 1, 10, nullptr);
        sMorphFixture f(46, 38, p.fGridSize, uint32_t(level));
        std::unique_ptr<CGenImage> ours(RefineMaskMorphology(&p, f.fMask.get(), f.fGradient.get()));
        ASSERT_NE(ours, nullptr);
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kMorphModel, f.Data(200, 2, level, p.fMaskThreshold, 0), model));
        EXPECT_EQ(Values<uint8_t>(*ours), model);
    }
}

TEST(MoireMorphology, ThresholdOperationsRefuseMisfits)
{
    CInstalledDebugManager<> debug;
    sMorphParams params;
    InitMorphologyParams(&params);
    auto mask = Plane(20, 20, CGenImage::eTypeUInt8);
    auto gradient = Plane(8, 8, CGenImage::eTypeFloat);   // fewer samples than cells
    auto bytes = Plane(20, 20, CGenImage::eTypeUInt8);    // not a float gradient
    TakeLogEntries();
    EXPECT_EQ(DilateMaskThr(&params, mask.get(), 200, gradient.get(), 0.1f), nullptr);
    EXPECT_EQ(ErodeMaskThr(&params, mask.get(), 200, gradient.get(), 0.1f), nullptr);
    EXPECT_EQ(ErodeMaskThr(&params, mask.get(), 200, bytes.get(), 0.1f), nullptr);
    EXPECT_EQ(DilateMaskThr(&params, nullptr, 200, gradient.get(), 0.1f), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "xScale>0"));
}

namespace {
// A mosaic of one colour with enough noise not to count as flat, and objects drawn into a 16-bit
// label image whose statistics and bands are measured as the mask's object stage does.
struct sGrowth {
    static constexpr int32_t kCells = 30, kGrid = 2;
    sGrowth()
        : fMosaic(kCells * kGrid, kCells * kGrid, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1,
                  0),
          fMask(Plane(kCells, kCells, CGenImage::eTypeUInt8))
    {
        std::mt19937 random(5);
        for (int32_t y = 0; y < fMosaic.fHeight; ++y)
            for (int32_t x = 0; x < fMosaic.fWidth; ++x) {
                const int32_t site = (y & 1) + (x & 1);
                const int32_t base = site == 0 ? 20000 : site == 1 ? 30000 : 15000;
                Pixels<uint16_t>(fMosaic)[y * fMosaic.fWidth + x] = uint16_t(base + int32_t(random() % 6000) - 3000);
            }
    }
    void Box(int32_t r0, int32_t c0, int32_t rows, int32_t columns, uint8_t value = 255)
    {
        for (int32_t r = r0; r < r0 + rows; ++r)
            for (int32_t c = c0; c < c0 + columns; ++c)
                Pixels<uint8_t>(*fMask)[r * kCells + c] = value;
    }
    // Labels the mask, keeps every object renumbered 2, 4, ..., measures it; with bands on request.
    void Measure(bool bands)
    {
        fLabels = std::make_unique<CLabelImage>(*fMask, 100);
        CConnectedComponents cc(8, 65534);
        ASSERT_EQ(cc.Labelize_binary(*fLabels), 0);
        fStats = std::make_unique<CBayerStats>(fLabels.get(), &fMosaic, kGrid, nullptr);
        ASSERT_EQ(ComptueBayerObjStats(fStats.get()), 0);
        ASSERT_EQ(Get_obj_gradient_stats(fMask.get(), fLabels.get()), 0);
        std::vector<int32_t> all;
        for (int32_t label = 2; label <= fLabels->fLastObject; ++label)
            all.push_back(label);
        ASSERT_EQ(cc.Select_objs(*fLabels, all.data(), int32_t(all.size()), 2), 0);
        if (bands)
            ASSERT_EQ(ComputeSummaryStats(fStats.get()), 0);
    }
    uint16_t& Label(int32_t r, int32_t c) { return fLabels->LabelRow(r)[c]; }
    std::unique_ptr<CGenImage> Grow(int32_t spiralSize = 7)
    {
        sMorphParams params;
        InitMorphologyParams(&params, 0);
        return std::unique_ptr<CGenImage>(
            DilateMaskLabThr(&params, fMask.get(), 100, fLabels.get(), &fMosaic, fStats.get(), spiralSize, kGrid));
    }
    // One seed with a spiral of its own: the first eight positions are `positions`, the rest far
    // beyond so that the growth extent is eight.
    std::unique_ptr<CGenImage> Seed(int32_t x, int32_t y, const std::vector<std::pair<int32_t, int32_t>>& positions)
    {
        std::vector<int32_t> spiral;
        for (const auto& [dx, dy] : positions) {
            spiral.push_back(dx);
            spiral.push_back(dy);
        }
        while (spiral.size() < 2 * 25) {
            spiral.push_back(0);
            spiral.push_back(0);
        }
        auto out = std::make_unique<CGenImage>(*fMask, CGenImage::eAllocateCopy);
        sMorphParams params;
        InitMorphologyParams(&params, 0);
        fStats->ChromaSignTest(&params, x, kGrid, 1, y, kGrid, 0, 2 * fMosaic.fWidth, uint8_t(100 - 48), Label(y, x),
                               fMask.get(), spiral.data(), 25, fStats.get(), &fMosaic, fLabels.get(), out.get());
        return out;
    }
    CMosaicImage fMosaic;
    std::unique_ptr<CGenImage> fMask;
    std::unique_ptr<CLabelImage> fLabels;
    std::unique_ptr<CBayerStats> fStats;
};
}   // namespace

TEST(MoireMorphology, ObjectsGrowIntoCellsOfTheirColour)
{
    CInstalledDebugManager<> debug;
    // An object with a hole and a notch: a cell with many labelled neighbours grows, one beside a
    // straight edge (three labelled neighbours) must agree far more closely.
    sGrowth g;
    g.Box(12, 12, 6, 6);
    g.Box(14, 14, 2, 2, 0);
    g.Box(12, 15, 2, 1, 0);
    g.Measure(true);
    std::unique_ptr<CGenImage> out = g.Grow();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(g.fLabels->fDirty);
    int32_t grown = 0;
    for (int32_t r = 0; r < sGrowth::kCells; ++r)
        for (int32_t c = 0; c < sGrowth::kCells; ++c) {
            const int32_t label = g.Label(r, c);
            ASSERT_TRUE(label == 0 || label == 2 || label == 3) << r << "," << c << ": " << label;
            if (label == 3) {
                ++grown;
                EXPECT_EQ(Pixels<uint8_t>(*out)[r * sGrowth::kCells + c], 255);
            }
            // Grown cells are never seeds: nothing lies further than the seeds' reach.
            if (label)
                EXPECT_TRUE(r >= 12 - 6 && r < 18 + 6 && c >= 12 - 6 && c < 18 + 6) << r << "," << c;
        }
    EXPECT_GE(grown, 5);
    for (int32_t r = 14; r < 16; ++r)
        for (int32_t c = 14; c < 16; ++c)
            EXPECT_EQ(g.Label(r, c), 3) << "hole " << r << "," << c;
}

TEST(MoireMorphology, SeedRules)
{
    CInstalledDebugManager<> debug;
    // A neighbouring object of another colour at the first spiral position: nothing grows.
    {
        sGrowth g;
        g.Box(12, 12, 4, 4);
        g.Box(8, 8, 4, 4);
        // The second object's samples in another colour.
        for (int32_t y = 16; y < 24; ++y)
            for (int32_t x = 16; x < 24; ++x)
                Pixels<uint16_t>(g.fMosaic)[y * g.fMosaic.fWidth + x] = uint16_t((y & 1) + (x & 1) == 0 ? 40000 : 5000);
        g.Measure(true);
        const int32_t other = g.Label(11, 11);
        ASSERT_GE(other, 2);
        ASSERT_NE(other, g.Label(12, 12));
        const std::vector<uint16_t> before(g.fLabels->LabelRow(0), g.fLabels->LabelRow(0) + 30 * 30);
        std::unique_ptr<CGenImage> out =
            g.Seed(12, 12, {{-1, -1}, {1, -2}, {2, -2}, {-2, 1}, {-2, 2}, {4, 0}, {0, 4}, {4, 4}});
        EXPECT_EQ(std::vector<uint16_t>(g.fLabels->LabelRow(0), g.fLabels->LabelRow(0) + 30 * 30), before);
        EXPECT_EQ(Values<uint8_t>(*out), Values<uint8_t>(*g.fMask));
    }
    // Positions next to the object grow; the same number of positions whose 3 x 3 neighbourhood is
    // empty, or holds only unlabelled foreground (no labelled neighbour), never do.
    for (int32_t kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        sGrowth g;
        g.Box(12, 12, 6, 6);
        g.Box(14, 14, 2, 2, 0);
        g.Measure(true);
        std::vector<std::pair<int32_t, int32_t>> positions;
        if (kind == 0)   // the hole
            positions = {{2, 2}, {3, 2}, {2, 3}, {3, 3}, {2, 2}, {3, 2}, {2, 3}, {3, 3}};
        else
            positions = {{10, 0}, {10, 1}, {10, 2}, {10, 3}, {11, 0}, {11, 1}, {11, 2}, {11, 3}};
        if (kind == 2)
            for (int32_t r = 11; r < 17; ++r)
                for (int32_t c = 21; c < 25; ++c)
                    g.Label(r, c) = CLabelImage::eWhite;
        g.Seed(12, 12, positions);
        int32_t grown = 0;
        for (const auto& [dx, dy] : positions)
            grown += g.Label(12 + dy, 12 + dx) == 3;
        if (kind == 0)
            EXPECT_EQ(grown, 8);
        else
            EXPECT_EQ(grown, 0);
    }
}

TEST(MoireMorphology, MissingBandsAreLoggedAndLowerTheScore)
{
    CInstalledDebugManager<> debug;
    int32_t grownWith = 0, grownWithout = 0;
    for (bool bands : {true, false}) {
        sGrowth g;
        g.Box(12, 12, 6, 6);
        g.Box(14, 14, 2, 2, 0);
        g.Measure(bands);
        TakeLogEntries();
        std::unique_ptr<CGenImage> out = g.Grow();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(LogHas(TakeLogEntries(), "CBayerStats::ChromaSignTest() bo NULL"), !bands);
        for (int32_t r = 0; r < sGrowth::kCells; ++r)
            for (int32_t c = 0; c < sGrowth::kCells; ++c)
                (bands ? grownWith : grownWithout) += g.Label(r, c) == 3;
    }
    EXPECT_LT(grownWithout, grownWith);
}

namespace {
// One seed's growth as read from its definition: the pre-test, the neighbourhood, the refusals
// and the score of every position, the labels changing as the walk goes.
const char* const kSeedModel = R"PY(
import math
W, H, cells, x0, y0, label, floor, npos = [int(v) for v in data[0:8]]
o = 8
p = data[o:o + 58]; o += 58
q = data[o:o + 144]; o += 144
pos = [(int(data[o + 2 * k]), int(data[o + 2 * k + 1])) for k in range(npos)]; o += 2 * npos
m = data[o:o + W * H].reshape(H, W); o += W * H
mask = data[o:o + cells * cells].reshape(cells, cells).astype(int); o += cells * cells
lab = data[o:o + cells * cells].reshape(cells, cells).astype(int).copy()
out_ = mask.copy()
fmin, flat, vs, vo, tv, gpl, dw, base, ag, acc = 8, 0.025, 8.0, 2.0, 0.3, 0.045, 6.0, 4.0, 2.0, 2.0
flimits = [-1.0, 0.42, 0.36, 0.3, 0.15, 0.09, 0.06, 0.03, 0.0]
def within(v, lo, hi):
    return 1 if (v > lo and v < hi) else 0
def msd(vals):
    s = 0.0; sq = 0.0
    for v in vals:
        s += v; sq += v * v
    mean = s / len(vals)
    return mean, math.sqrt(max(0.0, sq / len(vals) - mean * mean))
def at(r, c):
    return float(m[r, c])
for (dx, dy) in pos[:8]:
    c, r = x0 + dx, y0 + dy
    if c < 1 or r < 1 or c >= cells - 1 or r >= cells - 1:
        continue
    D = lab[r, c]
    if D > 1:
        if mask[r, c]:
            continue
        out_[r, c] = 255
    if D != 0 and D != label:
        continue
    Z = F = G = 0
    for yy in (-1, 0, 1):
        for xx in (-1, 0, 1):
            v = lab[r + yy, c + xx]
            if v == 0: Z += 1
            elif v == label + 1: G += 1
            elif v > 1: F += 1
    if Z > 8:
        continue
    n = F + G
    qr, qc = (r * 2) & ~1, (c * 2 + 1) & ~1
    if qr < 2 or qc < 2 or qr + 3 >= H or qc + 3 >= W:
        continue
    R, G1, G2, B = at(qr, qc), at(qr, qc + 1), at(qr + 1, qc), at(qr + 1, qc + 1)
    J = (R + G1 + G2 + B) / 4
    if J <= 0:
        continue
    delta = p[6] - J
    g = (G1 + G2) / 2; e = g - R; f = g - B
    agree = (q[89] > 0 if e > 0 else q[88] < 0) and (q[91] > 0 if f > 0 else q[90] < 0)
    if n <= 4 and not agree:
        continue
    if abs((p[7] - e) * (p[8] - f) * delta) > q[16 + n] or abs((p[9] - e / J) * (p[10] - f / J)) > q[34 + n]:
        continue
    yv = e + f
    if yv < q[52 + n] or yv > q[61 + n] or yv / J < q[70 + n] or yv / J > q[79 + n]:
        continue
    h = within(J, q[6], q[11]) + within(e, q[7], q[12]) + within(f, q[8], q[13]) + within(e / J, q[9], q[14]) + within(f / J, q[10], q[15])
    if not (h == 5 or (h == 4 and agree and n > 4) or (h < 4 and n >= fmin)):
        continue
    tR, sR = msd([R, at(qr - 2, qc), at(qr, qc - 2), at(qr, qc + 2), at(qr + 2, qc)])
    tB, sB = msd([B, at(qr - 1, qc + 1), at(qr + 1, qc - 1), at(qr + 1, qc + 3), at(qr + 3, qc + 1)])
    O, sG = msd([at(qr - 1, qc), at(qr, qc - 1), G1, G2])
    if tR <= 0 or tB <= 0 or O <= 0:
        continue
    aR, aB = O - tR, O - tB
    if abs(delta * (p[8] - aB) * (p[7] - aR)) > q[25 + n]:
        continue
    vR, vG, vB = sR / tR, sG / O, sB / tB
    lR = lB = 0.0
    for w in range(4):
        r0 = qr + (-1 if w < 2 else 1); c0 = qc + (1 if w & 1 else -1)
        red = blue = green = s = 0.0
        for yy in (0, 1):
            for xx in (0, 1):
                rr, cc = r0 + yy, c0 + xx
                v = at(rr, cc); s += v
                if rr % 2 == 0 and cc % 2 == 0: red = v
                elif rr % 2 == 1 and cc % 2 == 1: blue = v
                else: green += v
        mean = s / 4
        if mean > 0:
            lR += (green / 2 - red) / mean; lB += (green / 2 - blue) / mean
    lR /= 4; lB /= 4
    eR, eB = p[9] - lR, p[10] - lB
    if abs(eR * eB) > q[43 + n]:
        continue
    V = vR + vG + vB
    if max(vR, vG, vB) < flat and V < flimits[n]:
        continue
    c4 = within(lR, q[95], q[100]) + within(lB, q[96], q[101]) + within(O / tR, q[102], q[105]) + within(O / tB, q[103], q[106])
    k = min(max((mask[r, c] - floor) / 10.0, -2.0), 2.0)
    g2, s2 = (G1 + G2) / 2, abs(G1 - G2) / 2
    texture = s2 / (g2 + 1) > gpl
    dist = abs(eR) + abs(eB) if (V > tv or texture) else abs(p[10] - aB / J) + abs(p[9] - aR / J)
    a = base - dist * dw
    w = V * vs - vo
    bonus = -3.0 if n == 0 else float(n - 3)
    u = 0.0
    if a > 0:
        u = -k if k < 0 else 0.0
        if w < 0: u -= w
        if c4 < 2: u -= 0.5
        if c4 == 4 and k > 0: u += ag * a
    if not (q[89] > 0 if aR > 0 else q[88] < 0) or not (q[91] > 0 if aB > 0 else q[90] < 0):
        u -= 0.5
    score = bonus + a + (k + min(max(w, -2.0), 2.0)) + u
    if score <= acc:
        continue
    if out_[r, c] == 0: out_[r, c] = 255
    if D == 0: lab[r, c] = label + 1
out(lab, out_)
)PY";
}   // namespace

TEST(MoireMorphology, SeedMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    std::mt19937 random(13);
    int32_t grownTotal = 0, refusedTotal = 0;
    for (int32_t trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        sGrowth g;
        // Colour noise of varying strength, so that some cells agree with the object and others not.
        const int32_t spread = 800 + int32_t(random() % 8000);
        for (int32_t i = 0; i < g.fMosaic.fWidth * g.fMosaic.fHeight; ++i) {
            uint16_t& s = Pixels<uint16_t>(g.fMosaic)[i];
            s = uint16_t(std::clamp<int32_t>(s + int32_t(random() % uint32_t(spread)) - spread / 2, 1, 65535));
        }
        g.Box(10, 10, 8, 8);
        g.Box(12, 12, 3, 3, 0);
        for (int32_t r = 9; r < 19; ++r)
            for (int32_t c = 9; c < 19; ++c)
                if (random() % 3 == 0)
                    Pixels<uint8_t>(*g.fMask)[r * sGrowth::kCells + c] = uint8_t(random() % 256);
        g.Measure(true);
        // A few grown cells around, as earlier seeds would have left them.
        for (int32_t n = 0; n < 6; ++n) {
            const int32_t r = 8 + int32_t(random() % 12), c = 8 + int32_t(random() % 12);
            if (g.Label(r, c) == 0)
                g.Label(r, c) = 3;
        }
        const int32_t x = 10 + int32_t(random() % 8), y = 10 + int32_t(random() % 8);
        if (g.Label(y, x) != 2)
            continue;
        std::vector<std::pair<int32_t, int32_t>> positions;
        for (int32_t k = 0; k < 8; ++k)
            positions.push_back({int32_t(random() % 7) - 3, int32_t(random() % 7) - 3});
        std::vector<double> data = {double(g.fMosaic.fWidth),
                                    double(g.fMosaic.fHeight),
                                    double(sGrowth::kCells),
                                    double(x),
                                    double(y),
                                    double(g.Label(y, x)),
                                    52,
                                    8};
        const double* p = g.fStats->ObjStats()[2].fValue;
        const double* q = g.fStats->fBounds[2].fValue;
        data.insert(data.end(), p, p + 58);
        data.insert(data.end(), q, q + 144);
        for (const auto& [dx, dy] : positions) {
            data.push_back(dx);
            data.push_back(dy);
        }
        const std::vector<double> mosaic = Values<uint16_t>(g.fMosaic), mask = Values<uint8_t>(*g.fMask);
        data.insert(data.end(), mosaic.begin(), mosaic.end());
        data.insert(data.end(), mask.begin(), mask.end());
        for (int32_t r = 0; r < sGrowth::kCells; ++r)
            for (int32_t c = 0; c < sGrowth::kCells; ++c)
                data.push_back(g.Label(r, c));
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kSeedModel, data, model));
        const std::vector<uint16_t> before(g.fLabels->LabelRow(0), g.fLabels->LabelRow(0) + 30 * 30);
        std::unique_ptr<CGenImage> out = g.Seed(x, y, positions);
        std::vector<double> ours;
        for (int32_t r = 0; r < sGrowth::kCells; ++r)
            for (int32_t c = 0; c < sGrowth::kCells; ++c)
                ours.push_back(g.Label(r, c));
        const std::vector<double> cells = Values<uint8_t>(*out);
        ours.insert(ours.end(), cells.begin(), cells.end());
        ASSERT_EQ(ours, model);
        for (const auto& [dx, dy] : positions) {
            const size_t i = size_t(y + dy) * 30 + size_t(x + dx);
            grownTotal += before[i] == 0 && ours[i] == 3;
            refusedTotal += before[i] == 0 && ours[i] == 0;
        }
    }
    // The trials reach both outcomes at the walked positions.
    EXPECT_GT(grownTotal, 3);
    EXPECT_GT(refusedTotal, 3);
}
