// The Bayer moiré filter: the quad filter and the chroma grid against numpy models, the plain
// loop's rules on hand-set masks, cancel and progress, and the false colour of planted moiré.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UBayerMoireFilter.h"
#include "UGridMap.h"
#include "UMosaicImage.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
// The settings the moiré stage gives a level.
struct sLevel {
    int32_t fLevel, fExtent, fGrid, fMaskThr, fChromaThr;
};
sLevel Level(int32_t level)
{
    const int32_t maskThr = std::max(25, 81 - 18 * level);
    return {level, 16 * level, level <= 4 ? 2 : 4, maskThr, maskThr + 83 - 15 * level};
}

struct sFixture {
    sFixture(int32_t width, int32_t height, int32_t level, uint8_t maskValue = 0)
        : fLevel(Level(level)),
          fMosaic(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0),
          fMask(width / fLevel.fGrid, height / fLevel.fGrid, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed,
                nullptr, -1)
    {
        std::memset(fMask.fBuffer, maskValue, size_t(fMask.fWidth) * fMask.fHeight);
    }
    uint16_t& At(int32_t y, int32_t x) { return static_cast<uint16_t*>(fMosaic.fBuffer)[y * fMosaic.fWidth + x]; }
    uint8_t& Cell(int32_t r, int32_t c) { return static_cast<uint8_t*>(fMask.fBuffer)[r * fMask.fWidth + c]; }
    std::unique_ptr<CBayerMoireFilter> Filter(bool simd = false, CTaskQueues* queues = nullptr)
    {
        return std::make_unique<CBayerMoireFilter>(&fMosaic, &fMask, fLevel.fExtent, fLevel.fLevel, fLevel.fGrid,
                                                   fLevel.fMaskThr, fLevel.fMaskThr - 8, fLevel.fMaskThr + 8, fFilterChroma,
                                                   fLevel.fChromaThr, simd, queues);
    }
    std::vector<uint16_t> Samples() const
    {
        const auto* s = static_cast<const uint16_t*>(fMosaic.fBuffer);
        return std::vector<uint16_t>(s, s + size_t(fMosaic.fWidth) * fMosaic.fHeight);
    }
    std::vector<uint8_t> MaskCells() const
    {
        const auto* s = static_cast<const uint8_t*>(fMask.fBuffer);
        return std::vector<uint8_t>(s, s + size_t(fMask.fWidth) * fMask.fHeight);
    }
    sLevel fLevel;
    bool fFilterChroma = true;
    CMosaicImage fMosaic;
    CGenImage fMask;
};

std::vector<uint16_t> Samples(const CGenImage* image)
{
    const auto* s = static_cast<const uint16_t*>(image->fBuffer);
    return std::vector<uint16_t>(s, s + size_t(image->fWidth) * image->fHeight);
}

// A mosaic of a grey-ish scene with fine stripes and noise.
void FillNoisy(sFixture& f, uint32_t seed, int32_t noise = 60)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> jitter(-noise, noise);
    const int32_t levels[4] = {1200, 2000, 1900, 1500};
    for (int32_t y = 0; y < f.fMosaic.fHeight; ++y)
        for (int32_t x = 0; x < f.fMosaic.fWidth; ++x)
            f.At(y, x) = uint16_t(levels[(y & 1) * 2 + (x & 1)] + ((x / 3) & 1) * 150 + jitter(random));
}

// The quad filter as read from its definition: step selection per axis, candidates on the step
// grid (rows up..down exclusive, columns left..right inclusive) whose own mask cell - the quad's
// cell moved by the offsets divided by the grid, truncated - is above the threshold, and whose
// 3 x 3 neighbourhood lies in the mosaic; per position the centre, 3 x 3 and either group test
// with truncated limits; the integer mean of two or more accepted samples.
const char* const kQuadModel = R"PY(
w, h, g, thr, mw, mh, n = (int(v) for v in data[:7])
tol = data[7]
win = data[8:8 + 6 * n].astype(int).reshape(n, 6)
img = data[8 + 6 * n:8 + 6 * n + w * h].astype(int).reshape(h, w)
mask = data[8 + 6 * n + w * h:].astype(int).reshape(mh, mw)
def step(lo, hi):
    s = ((hi - lo - 8) >> 4) & ~1
    if s >= 3:
        lt, rt = -s * ((-lo) // s), s * (hi // s)
        if lt <= -5 and rt >= 5 and rt - lt > 4 * s:
            return s, lt, rt
    return 2, lo, hi
def sums(y, x, p):
    e = img[y-1, x] + img[y+1, x] + img[y, x-1] + img[y, x+1]
    d = img[y-1, x-1] + img[y-1, x+1] + img[y+1, x-1] + img[y+1, x+1]
    lr, ud = img[y, x-1] + img[y, x+1], img[y-1, x] + img[y+1, x]
    ga, gb = [(e, d), (lr, ud), (ud, lr), (d, e)][p]
    return img[y, x], img[y, x] + e + d, ga, gb
def inside(d, lo, hi):
    return lo < d < hi
res = []
for i, j, left, right, up, down in win:
    cs, left, right = step(left, right)
    rs, up, down = step(up, down)
    own = [img[i, j], img[i, j+1], img[i+1, j], img[i+1, j+1]]
    if up < down:
        tot, cnt = [0] * 4, [0] * 4
        for dy in range(up, down, rs):
            if i + dy < 1 or i + dy + 2 >= h: continue
            for dx in range(left, right + 1, cs):
                if j + dx < 1 or j + dx + 2 >= w: continue
                r, c = i // g + int(dy / g), j // g + int(dx / g)
                if not (0 <= r < mh and 0 <= c < mw) or mask[r, c] <= thr: continue
                for p in range(4):
                    y, x = i + (p >> 1), j + (p & 1)
                    P, S, A, B = sums(y, x, p)
                    cv, cS, cA, cB = sums(y + dy, x + dx, p)
                    if not inside(P - cv, int(-2.0 * P), int(0.5 * P)): continue
                    if not inside(S - cS, int(-tol * S), int(tol * S)): continue
                    if not (inside(A - cA, int(-2.0 * A), int(0.5 * A)) or inside(B - cB, int(-2.0 * B), int(0.5 * B))): continue
                    tot[p] += cv; cnt[p] += 1
        own = [tot[p] // cnt[p] if cnt[p] >= 2 else own[p] for p in range(4)]
    res += own
out(np.array(res))
)PY";

class CRecordingQueues : public CTaskQueues {
public:
    explicit CRecordingQueues(int32_t stopAtQuery) : CTaskQueues(nullptr), fStopAt(stopAtQuery) { SetTotal(1000); }
    bool IsAborted() override
    {
        ++fAsked;
        fStopped = fStopped || (fStopAt > 0 && fAsked >= fStopAt);
        return fStopped;
    }
    void PostProgress(uint32_t packed) override
    {
        fPosted.push_back(packed & 0xFFFF);
        CTaskQueues::PostProgress(packed);
    }
    int32_t fStopAt;
    int32_t fAsked = 0;
    bool fStopped = false;
    std::vector<uint32_t> fPosted;
};
}   // namespace

TEST(BayerMoireFilter, MembersFollowTheLevel)
{
    CInstalledDebugManager<> debug;
    const struct {
        int32_t fLevel;
        double fTol;
        int32_t fMax, fStrong;
    } cases[] = {
        {1, 1 / 0.95 - 1, 48, 245}, {3, 1 / 0.85 - 1, 96, 225}, {5, 1 / 0.75 - 1, 96, 205},
        {20, 1000, 96, 55},   // infinite by the formula: kept finite
        {25, 0, 96, 5},       // negative by the formula: no similarity at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLevel);
        sFixture f(64, 64, 1);
        CBayerMoireFilter filter(&f.fMosaic, &f.fMask, 16 * c.fLevel, c.fLevel, 2, 25, 17, 33, true, 30, false,
                                 nullptr);
        EXPECT_DOUBLE_EQ(filter.fSimilarityTol, c.fTol);
        EXPECT_DOUBLE_EQ(filter.fSimilarityTolNeg, -c.fTol);
        EXPECT_EQ(filter.fMaxExtent, c.fMax);
        EXPECT_EQ(filter.fStrongThr, c.fStrong);
        EXPECT_EQ(filter.fThrHi - filter.fThrLo, 16);
        EXPECT_EQ(filter.fMaskWidth, 32);
        ASSERT_NE(filter.fFiltered, nullptr);
        EXPECT_EQ(Samples(filter.fFiltered), f.Samples());
        EXPECT_NE(filter.MoireLoop(), nullptr);
    }
    // A grid size that is not even and above 1 is refused.
    sFixture f(64, 64, 1);
    for (int32_t grid : {0, 1, 3}) {
        CBayerMoireFilter filter(&f.fMosaic, &f.fMask, 16, 1, grid, 63, 55, 71, true, 131, false, nullptr);
        CGridMap grid2(64, 64, 2, 2, 0, 0, 2, 5);
        EXPECT_EQ(filter.Run(&grid2), nullptr);
    }
}

TEST(BayerMoireFilter, QuadFilterMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    for (int32_t level : {1, 3, 5}) {
        SCOPED_TRACE(level);
        sFixture f(64, 64, level);
        FillNoisy(f, 11 + level, 250);
        std::mt19937 random(97 + level);
        const int32_t g = f.fLevel.fGrid;
        for (int32_t r = 0; r < f.fMask.fHeight; ++r)
            for (int32_t c = 0; c < f.fMask.fWidth; ++c)
                f.Cell(r, c) = uint8_t(random() % 4 == 0 ? f.fLevel.fMaskThr : random() % 256);
        auto filter = f.Filter();
        std::vector<double> data = {64, 64, double(g), double(f.fLevel.fMaskThr), double(f.fMask.fWidth),
                                    double(f.fMask.fHeight), 40, filter->fSimilarityTol};
        std::vector<uint16_t> expected;
        std::vector<std::vector<int32_t>> windows;
        for (int32_t n = 0; n < 40; ++n) {
            const int32_t i = 2 * int32_t(4 + random() % 26), j = 2 * int32_t(4 + random() % 26);
            // Narrow windows walked in steps of 2, and wide ones (36 cells) in coarse steps.
            const int32_t reach = n % 4 == 0 ? 40 / g : 12 / g;
            const int32_t left = -g * int32_t(random() % (reach + 1)), right = g * int32_t(random() % (reach + 1));
            int32_t up = -g * int32_t(random() % (reach + 1)), down = g * int32_t(random() % (reach + 1));
            if (n % 7 == 3)
                up = down = 0;   // an empty row range keeps the quad
            windows.push_back({i, j, left, right, up, down});
            data.insert(data.end(), {double(i), double(j), double(left), double(right), double(up), double(down)});
        }
        const std::vector<uint16_t> samples = f.Samples();
        data.insert(data.end(), samples.begin(), samples.end());
        const std::vector<uint8_t> cells = f.MaskCells();
        data.insert(data.end(), cells.begin(), cells.end());
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kQuadModel, data, model));
        ASSERT_EQ(model.size(), 4 * windows.size());
        int32_t changed = 0;
        for (size_t n = 0; n < windows.size(); ++n) {
            const auto& w = windows[n];
            uint16_t out[4];
            const uint16_t* src = static_cast<const uint16_t*>(f.fMosaic.fBuffer) + w[0] * 64 + w[1];
            const uint8_t* cell = static_cast<const uint8_t*>(f.fMask.fBuffer) + (w[0] / g) * f.fMask.fWidth + w[1] / g;
            filter->FilterMoireQuad(src, out, 64, cell, w[2], w[3], w[4], w[5]);
            for (int32_t p = 0; p < 4; ++p) {
                EXPECT_EQ(out[p], model[4 * n + p]) << "window " << n << " position " << p;
                changed += out[p] != src[(p >> 1) * 64 + (p & 1)];
            }
        }
        EXPECT_GT(changed, 40);   // the model compares real averages, not copies
    }
}

TEST(BayerMoireFilter, PlainLoopRules)
{
    CInstalledDebugManager<> debug;
    // Too small to hold a quad inside the margins: an unchanged copy, nothing cleared.
    for (auto [width, height] : {std::pair{64, 36}, std::pair{34, 64}}) {
        sFixture f(width, height, 1, 255);
        FillNoisy(f, 3);
        auto filter = f.Filter();
        EXPECT_EQ(Samples(filter->MoireLoop()), f.Samples());
        EXPECT_EQ(f.MaskCells(), std::vector<uint8_t>(f.MaskCells().size(), 255));
    }
    // A mask at or below the threshold: nothing changes, not even a quad with a 0.
    {
        sFixture f(64, 64, 1, 63);
        FillNoisy(f, 4);
        f.At(30, 31) = 0;
        auto filter = f.Filter();
        EXPECT_EQ(Samples(filter->MoireLoop()), f.Samples());
        EXPECT_EQ(f.MaskCells(), std::vector<uint8_t>(f.MaskCells().size(), 63));
    }
}

TEST(BayerMoireFilter, BlendRamp)
{
    CInstalledDebugManager<> debug;
    // The quad at (30, 30) with its cell at 71 (fThrHi), 64 (fMaskThr + 1) or 200, among cells
    // of 200: the window and the candidates are the same each time.
    auto run = [](uint8_t value) {
        sFixture f(64, 64, 1, 200);
        FillNoisy(f, 5, 120);
        f.Cell(15, 15) = value;
        auto filter = f.Filter();
        const std::vector<uint16_t> out = Samples(filter->MoireLoop());
        return std::vector<uint16_t>{out[30 * 64 + 30], out[30 * 64 + 31], out[31 * 64 + 30], out[31 * 64 + 31]};
    };
    sFixture original(64, 64, 1);
    FillNoisy(original, 5, 120);
    const uint16_t o[4] = {original.At(30, 30), original.At(30, 31), original.At(31, 30), original.At(31, 31)};
    const std::vector<uint16_t> full = run(200), high = run(71), low = run(64);
    EXPECT_EQ(high, full);
    int32_t differs = 0;
    for (int32_t p = 0; p < 4; ++p) {
        differs += full[p] != o[p];
        EXPECT_EQ(low[p], uint16_t(full[p] * (9.0 / 16) + o[p] * (7.0 / 16))) << p;
    }
    EXPECT_GT(differs, 0);
    const auto owned = original.Filter();
    const CBayerMoireFilter& filter = *owned;
    EXPECT_EQ(filter.Blend(1000, 2000, 72), 1000);
    EXPECT_EQ(filter.Blend(1000, 2000, 71), 1000);
    EXPECT_EQ(filter.Blend(1000, 2001, 64), 1437);   // 562.5 + 875.4375
}

TEST(BayerMoireFilter, ZeroSampleClearsItsCell)
{
    CInstalledDebugManager<> debug;
    // Grid 4: the quad at (20, 20) opens cell (5, 5), which also holds (20, 22), (22, 20), (22, 22).
    auto run = [](bool zero, std::vector<uint8_t>* cells) {
        sFixture f(64, 64, 5, 255);
        FillNoisy(f, 6, 200);
        if (zero)
            f.At(20, 21) = 0;
        auto filter = f.Filter();
        std::vector<uint16_t> out = Samples(filter->MoireLoop());
        if (cells)
            *cells = f.MaskCells();
        return out;
    };
    sFixture original(64, 64, 5);
    FillNoisy(original, 6, 200);
    std::vector<uint8_t> cells;
    const std::vector<uint16_t> without = run(false, nullptr), with = run(true, &cells);
    EXPECT_EQ(cells[5 * 16 + 5], 0);
    EXPECT_EQ(cells[5 * 16 + 6], 255);
    EXPECT_EQ(with[20 * 64 + 21], 0);                            // nothing resembles a 0
    EXPECT_NE(with[20 * 64 + 20], original.At(20, 20));          // filtered all the same
    for (auto [y, x] : {std::pair{20, 22}, std::pair{22, 20}, std::pair{22, 22}})
        for (int32_t p = 0; p < 4; ++p) {
            const int32_t at = (y + (p >> 1)) * 64 + x + (p & 1);
            EXPECT_EQ(with[at], original.Samples()[at]) << y << "," << x;
            EXPECT_NE(without[at], original.Samples()[at]) << y << "," << x;
        }
}

TEST(BayerMoireFilter, ModerateQuadNarrowsTheRowsOfTheRow)
{
    CInstalledDebugManager<> debug;
    // Level 1: small extent 16, large 48. A flat mosaic whose red is 1100 at the quad (70, 40)
    // and on the rows 20 to 46 above and below it, 1000 elsewhere; marked cells run down the
    // whole mosaic but only four cells to each side, so only the row limit depends on the extent.
    auto run = [](uint8_t own, uint8_t before) {
        sFixture f(96, 140, 1);
        for (int32_t y = 0; y < 140; ++y)
            for (int32_t x = 0; x < 96; ++x) {
                const int32_t d = std::abs(y - 70);
                const bool far = d >= 20 && d <= 46;
                f.At(y, x) = uint16_t((y & 1) == 0 ? ((x & 1) == 0 ? (far ? 1100 : 1000) : 2000)
                                                   : ((x & 1) == 0 ? 2000 : 1500));
            }
        f.At(70, 40) = 1100;
        for (int32_t r = 1; r < 69; ++r)
            for (int32_t c = 16; c <= 24; ++c)
                f.Cell(r, c) = 255;
        f.Cell(35, 20) = own;
        f.Cell(35, 17) = before;
        auto filter = f.Filter();
        return Samples(filter->MoireLoop())[70 * 96 + 40];
    };
    const uint16_t strong = run(255, 255), moderate = run(150, 255), strongAfterModerate = run(255, 150);
    EXPECT_NE(strong, moderate);
    EXPECT_EQ(strongAfterModerate, moderate);
}

TEST(BayerMoireFilter, PlausibilityConditions)
{
    CInstalledDebugManager<> debug;
    sFixture f(64, 64, 1);
    auto filter = f.Filter();
    const struct {
        const char* fWhat;
        uint16_t fR, fG1, fG2, fB;
        bool fPlausible;
    } cases[] = {
        {"a neutral quad", 1000, 1000, 1000, 1000, true},
        {"a sample 0", 0, 1000, 1000, 1000, false},
        {"green1 over green2 above 14", 1000, 2000, 100, 1000, false},
        {"green1 over green2 below 1/14", 1000, 10, 2000, 1000, false},
        {"red over blue above 28", 5000, 1000, 1000, 92, false},
        {"red over blue below 1/28, bright", 100, 1000, 1000, 3992, false},
        {"red over blue below 1/28, dark", 20, 200, 200, 792, true},
        {"red over green above 14", 15000, 1000, 1000, 1000, false},
        {"red over green below 1/14, bright", 50, 1000, 1000, 1000, false},
        {"green over blue above 14", 1500, 1500, 1500, 92, false},
        {"green over blue below 1/14, bright", 300, 300, 300, 4292, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter->IsPlausibleQuad(c.fR, c.fG1, c.fG2, c.fB), c.fPlausible) << c.fWhat;
    // In the loop an implausible unfiltered quad clears its cell.
    sFixture g(64, 64, 1, 255);
    FillNoisy(g, 8);
    g.At(30, 30) = 30000;   // red 15 times the greens
    g.Filter()->MoireLoop();
    EXPECT_EQ(g.Cell(15, 15), 0);
    EXPECT_EQ(g.Cell(15, 16), 255);
}

namespace {
// The chroma grid as read from its definition: per interior cell the k x k samples (k = g + 1)
// around the red sample (h - c, e - c); greens all dark or summing to 4 or less give 1.0 and a
// cleared cell; a red or blue ratio outside 1/14..14 gives 1.0 in both channels and a cleared
// cell; without usable red or blue a marked cell takes its left neighbour's value when that
// cell is marked too. Then, when asked, the in-place 5 x 5 smoothing of marked cells.
const char* const kChromaModel = R"PY(
w, h, g, nx, ny, mw, mh, cthr, smooth = (int(v) for v in data[:9])
img = data[9:9 + w * h].astype(int).reshape(h, w)
mask = data[9 + w * h:].astype(int).reshape(mh, mw).copy()
ch = np.zeros((ny, nx, 2), np.float32)
k = g + 1; half = k // 2; c = (g // 2) & ~1
unset = 2.0 ** -23
def m(r, q):
    return mask[r, q] if 0 <= r < mh and 0 <= q < mw else 0
for hh in range(g, h - g, g):
    for e in range(g, w - g, g):
        r, q = hh // g, e // g
        y0, x0 = hh - c, e - c
        lists = [[], [], [], []]
        for y in range(y0 - half, y0 + half + 1):
            for x in range(x0 - half, x0 + half + 1):
                lists[(y & 1) * 2 + (x & 1)].append(int(img[y, x]))
        sums = [float(sum(l)) for l in lists]
        dark = [sum(1 for v in l if v < 3) for l in lists]
        gs = sums[1] + sums[2]
        ng = len(lists[1]) + len(lists[2]) - dark[1] - dark[2]
        if ng < 2 or gs <= 4:
            ch[r, q, :] = 1.0; mask[r, q] = 0; continue
        for chan, li in ((0, 0), (1, 3)):
            n = len(lists[li]) - dark[li]
            if n > 0 and sums[li] > 4:
                M = n * gs / (ng * sums[li])
                if M < 1 / 14 or M > 14:
                    mask[r, q] = 0; ch[r, q, :] = 1.0
                else:
                    ch[r, q, chan] = np.float32(M)
            elif mask[r, q] != 0 and ch[r, q, chan] < unset and mask[r, q - 1] != 0:
                lv = ch[r, q - 1, chan]
                ch[r, q, chan] = lv if lv > unset else np.float32(1.0)
if smooth and ny - 2 >= 3:
    for r in range(2, ny - 2):
        for q in range(2, nx - 2):
            if m(r, q) <= cthr: continue
            a = b = 0.0; n = 0
            for rr in range(r - 2, r + 3):
                for qq in range(q - 2, q + 3):
                    if m(rr, qq) > cthr and ch[rr, qq, 0] > 0 and ch[rr, qq, 1] > 0:
                        a += float(ch[rr, qq, 0]); b += float(ch[rr, qq, 1]); n += 1
            if n >= 2:
                ch[r, q, 0] = np.float32(a / n); ch[r, q, 1] = np.float32(b / n)
out(ch.astype(float), mask)
)PY";

std::vector<float> Cells(const CGridMap& grid)
{
    const float* v = grid.GetValues();
    return std::vector<float>(v, v + size_t(grid.fNbOfGridPoints_X) * grid.fNbOfGridPoints_Y * 2);
}
}   // namespace

TEST(BayerMoireFilter, ChromaMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    for (int32_t level : {1, 5}) {
        SCOPED_TRACE(level);
        sFixture f(64, 48, level);
        FillNoisy(f, 20 + level, 300);
        const int32_t g = f.fLevel.fGrid;
        // Dark greens, a red far too weak for its greens, and dark reds beside marked cells.
        for (int32_t y = 8; y < 16; ++y)
            for (int32_t x = 8; x < 16; ++x)
                f.At(y, x) = 2;
        for (int32_t y = 24; y < 32; y += 2)
            for (int32_t x = 8; x < 16; x += 2)
                f.At(y, x) = 60;
        for (int32_t y = 16; y < 48; y += 2)
            for (int32_t x = 40; x < 52; x += 2)
                f.At(y, x) = 1;
        std::mt19937 random(level);
        for (int32_t r = 0; r < f.fMask.fHeight; ++r)
            for (int32_t c = 0; c < f.fMask.fWidth; ++c)
                f.Cell(r, c) = uint8_t(random() % 3 == 0 ? 0 : 150 + random() % 100);
        std::vector<double> data;
        CGridMap grid(64, 48, g, g, 0, 0, 2, CGenImage::eTypeFloat);
        data = {64, 48, double(g), double(grid.fNbOfGridPoints_X), double(grid.fNbOfGridPoints_Y),
                double(f.fMask.fWidth), double(f.fMask.fHeight), double(f.fLevel.fChromaThr), 1};
        const std::vector<uint16_t> samples = f.Samples();
        data.insert(data.end(), samples.begin(), samples.end());
        const std::vector<uint8_t> before = f.MaskCells();
        data.insert(data.end(), before.begin(), before.end());

        auto filter = f.Filter();
        std::unique_ptr<CGenImage> chroma(filter->CreateMoireChroma(&grid));
        ASSERT_NE(chroma, nullptr);
        EXPECT_EQ(chroma->fBuffer, grid.fGrid.get());
        EXPECT_EQ(chroma->fWidth, grid.fNbOfGridPoints_X);
        EXPECT_EQ(chroma->fHeight, grid.fNbOfGridPoints_Y);
        filter->FilterMoireChroma(chroma.get());
        const std::vector<float> cells = Cells(grid);
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kChromaModel, data, model));
        ASSERT_EQ(model.size(), cells.size() + before.size());
        for (size_t n = 0; n < cells.size(); ++n)
            EXPECT_EQ(cells[n], float(model[n])) << "cell " << n / 2 << " channel " << n % 2;
        const std::vector<uint8_t> after = f.MaskCells();
        for (size_t n = 0; n < after.size(); ++n)
            EXPECT_EQ(after[n], model[cells.size() + n]) << "mask cell " << n;

        // The border cells stay 0; the dark greens give 1.0 and a cleared cell; the weak red
        // clears its cells.
        const int32_t nx = grid.fNbOfGridPoints_X, ny = grid.fNbOfGridPoints_Y;
        for (int32_t c = 0; c < nx; ++c)
            EXPECT_EQ(cells[size_t(c) * 2], 0.0f);
        for (int32_t r = 0; r < ny; ++r)
            EXPECT_EQ(cells[(size_t(r) * nx + nx - 1) * 2], 0.0f);
        EXPECT_EQ(cells[(size_t(12 / g) * nx + 12 / g) * 2], 1.0f);
        EXPECT_EQ(after[(12 / g) * f.fMask.fWidth + 12 / g], 0);
        EXPECT_EQ(after[(28 / g) * f.fMask.fWidth + 12 / g], 0);
        // Deleting the image leaves the grid's cells.
        chroma.reset();
        EXPECT_EQ(Cells(grid), cells);
    }
}

TEST(BayerMoireFilter, ChromaSmoothingNeedsFiveRows)
{
    CInstalledDebugManager<> debug;
    for (int32_t rows : {4, 5}) {
        SCOPED_TRACE(rows);
        sFixture f(64, 64, 1, 255);
        auto filter = f.Filter();
        std::vector<float> cells(size_t(8) * rows * 2);
        for (size_t n = 0; n < cells.size(); ++n)
            cells[n] = 1.0f + float(n % 7) / 4;
        const std::vector<float> before = cells;
        CGenImage chroma(8, rows, 2, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, cells.data(), -1);
        filter->FilterMoireChroma(&chroma);
        EXPECT_EQ(cells == before, rows == 4);
    }
}

TEST(BayerMoireFilter, CancelAndProgress)
{
    CInstalledDebugManager<> debug;
    for (int32_t stopAt : {0, 2}) {
        SCOPED_TRACE(stopAt);
        sFixture f(64, 96, 1, 255);
        FillNoisy(f, 30, 200);
        f.fFilterChroma = false;   // the smoothing would carry values into the rows not done
        CRecordingQueues queues(stopAt);
        auto filter = f.Filter(false, &queues);
        CGridMap grid(64, 96, 2, 2, 0, 0, 2, CGenImage::eTypeFloat);
        std::unique_ptr<CGenImage> chroma(filter->Run(&grid));
        ASSERT_NE(chroma, nullptr);
        const std::vector<uint16_t> out = Samples(filter->fFiltered), in = f.Samples();
        const float* cells = grid.GetValues();
        if (stopAt == 0) {
            // The loop reports at rows 32, 48 and 64, the chroma at rows 16, 32, 48, 64 and 80.
            EXPECT_EQ(filter->fProgressCount, 8u);
            EXPECT_EQ(queues.fPosted, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
            EXPECT_NE(std::vector<uint16_t>(out.begin() + 60 * 64, out.begin() + 62 * 64),
                      std::vector<uint16_t>(in.begin() + 60 * 64, in.begin() + 62 * 64));
            EXPECT_NE(cells[(20 * 33 + 5) * 2], 0.0f);
        } else {
            // Stopped at row 48: the rows below stay as copied; the chroma stops after row 16.
            EXPECT_EQ(filter->fProgressCount, 1u);
            EXPECT_EQ(queues.fPosted, std::vector<uint32_t>{1});
            EXPECT_EQ(std::vector<uint16_t>(out.begin() + 50 * 64, out.end()),
                      std::vector<uint16_t>(in.begin() + 50 * 64, in.end()));
            EXPECT_NE(std::vector<uint16_t>(out.begin() + 20 * 64, out.begin() + 50 * 64),
                      std::vector<uint16_t>(in.begin() + 20 * 64, in.begin() + 50 * 64));
            EXPECT_NE(cells[(8 * 33 + 5) * 2], 0.0f);
            EXPECT_EQ(cells[(9 * 33 + 5) * 2], 0.0f);
        }
    }
}

namespace {
// Judges the chroma against a neutral scene: the false colour of the measured ratios (mean
// |ln ratio| over the marked cells, 0 for a neutral scene) before and after filtering, and the
// colour error of two renderings against the scene - a bilinear demosaic, and the same with red
// and blue taken from green through the filtered ratios in marked cells, as the demosaic does -
// with the luminance PSNR of the second. With ZR_MOIRE_PNG set to a folder it also writes the
// scene and both renderings there as PNG files.
const char* const kPlantedMoireJudge = R"PY(
import os
w, h, g, nx, ny = (int(v) for v in data[:5])
o = 5
truth = data[o:o + w * h].reshape(h, w); o += w * h
mosaic = data[o:o + w * h].reshape(h, w); o += w * h
before = data[o:o + nx * ny * 2].reshape(ny, nx, 2); o += nx * ny * 2
after = data[o:o + nx * ny * 2].reshape(ny, nx, 2); o += nx * ny * 2
mask = data[o:o + (w // g) * (h // g)].reshape(h // g, w // g)
marked = np.zeros((ny, nx), bool)
marked[1:h // g - 1, 1:w // g - 1] = mask[1:-1, 1:-1] > 0
def false_colour(ch):
    r = ch[marked]
    r = r[(r[:, 0] > 0) & (r[:, 1] > 0)]
    return np.mean(np.abs(np.log(r)))
yy, xx = np.mgrid[0:h, 0:w]
site = (yy & 1) * 2 + (xx & 1)
def interpolate(plane, kernel):
    p = np.pad(plane, 1, mode='reflect')
    return sum(kernel[a][b] * p[a:a + h, b:b + w] for a in range(3) for b in range(3))
cross = [[0, .25, 0], [.25, 1, .25], [0, .25, 0]]
box = [[.25, .5, .25], [.5, 1, .5], [.25, .5, .25]]
G = interpolate(np.where((site == 1) | (site == 2), mosaic, 0), cross)
R = interpolate(np.where(site == 0, mosaic, 0), box)
B = interpolate(np.where(site == 3, mosaic, 0), box)
cell = after[np.minimum(yy // g, ny - 1), np.minimum(xx // g, nx - 1)]
use = marked[np.minimum(yy // g, ny - 1), np.minimum(xx // g, nx - 1)] & (cell[..., 0] > 0) & (cell[..., 1] > 0)
Rc = np.where(use, G / np.where(use, cell[..., 0], 1), R)
Bc = np.where(use, G / np.where(use, cell[..., 1], 1), B)
inner = (slice(4, h - 4), slice(4, w - 4))
region = use[inner]
def colour_error(r, gg, b):
    return np.mean((np.abs(r - gg) + np.abs(b - gg))[inner][region]) / np.mean(truth[inner][region])
lum = (Rc + 2 * G + Bc) / 4
psnr = 10 * np.log10(65535.0 ** 2 / np.mean((lum - truth)[inner][region] ** 2))
folder = os.environ.get('ZR_MOIRE_PNG')
if folder:
    from PIL import Image
    def save(name, r, gg, b):
        rgb = np.clip(np.stack([r, gg, b], -1) / 8000.0, 0, 1) ** (1 / 2.2)
        Image.fromarray((rgb * 255).astype(np.uint8)).resize((w * 3, h * 3), Image.NEAREST).save(os.path.join(folder, name))
    save('truth.png', truth, truth, truth)
    save('bilinear.png', R, G, B)
    save('filtered-chroma.png', Rc, G, Bc)
out(false_colour(before), false_colour(after), colour_error(R, G, B), colour_error(Rc, G, Bc), psnr)
)PY";
}   // namespace

TEST(BayerMoireFilter, PlantedMoireLosesItsFalseColour)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    // A neutral scene: fine grey stripes just wider than two samples (which the colour filter
    // array aliases into bands of false colour) on the left, marked in the mask; a flat grey
    // with a soft ramp on the right, unmarked.
    const int32_t width = 160, height = 160;
    for (int32_t level : {1, 3, 5}) {
        SCOPED_TRACE(level);
        sFixture f(width, height, level);
        const int32_t g = f.fLevel.fGrid;
        std::vector<double> truth(size_t(width) * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const double t = x < 96 ? 4000 + 2500 * std::cos(2 * M_PI * (x + 0.3 * y) / 2.25) : 3000 + 4.0 * y;
                truth[size_t(y) * width + x] = t;
                f.At(y, x) = uint16_t(std::lround(t));
            }
        for (int32_t r = 0; r < f.fMask.fHeight; ++r)
            for (int32_t c = 0; c < 96 / g; ++c)
                f.Cell(r, c) = 255;
        const std::vector<uint8_t> mask = f.MaskCells();

        // The ratios of the unfiltered mosaic, from a filter that has not run its loop.
        CGridMap gridBefore(width, height, g, g, 0, 0, 2, CGenImage::eTypeFloat);
        {
            sFixture copy(width, height, level);
            std::memcpy(copy.fMosaic.fBuffer, f.fMosaic.fBuffer, size_t(width) * height * 2);
            std::memcpy(copy.fMask.fBuffer, f.fMask.fBuffer, mask.size());
            std::unique_ptr<CGenImage>(copy.Filter()->CreateMoireChroma(&gridBefore));
        }
        CGridMap grid(width, height, g, g, 0, 0, 2, CGenImage::eTypeFloat);
        auto filter = f.Filter();
        std::unique_ptr<CGenImage> chroma(filter->Run(&grid));
        ASSERT_NE(chroma, nullptr);

        // The unmarked flat side is left as it was.
        const std::vector<uint16_t> out = Samples(filter->fFiltered), in = f.Samples();
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 100; x < width; ++x)
                ASSERT_EQ(out[size_t(y) * width + x], in[size_t(y) * width + x]) << y << "," << x;

        std::vector<double> data = {double(width), double(height), double(g), double(grid.fNbOfGridPoints_X),
                                    double(grid.fNbOfGridPoints_Y)};
        data.insert(data.end(), truth.begin(), truth.end());
        data.insert(data.end(), in.begin(), in.end());
        const std::vector<float> cellsBefore = Cells(gridBefore), cellsAfter = Cells(grid);
        data.insert(data.end(), cellsBefore.begin(), cellsBefore.end());
        data.insert(data.end(), cellsAfter.begin(), cellsAfter.end());
        data.insert(data.end(), mask.begin(), mask.end());
        std::vector<double> judged;
        ASSERT_TRUE(RunNumpy(kPlantedMoireJudge, data, judged));
        ASSERT_EQ(judged.size(), 5u);
        std::printf("level %d: false colour of the ratios %.3f -> %.3f, colour error %.3f (bilinear) -> %.3f, "
                    "luminance PSNR %.1f dB\n", level, judged[0], judged[1], judged[2], judged[3], judged[4]);
        EXPECT_LT(judged[1], 0.5 * judged[0]);
        EXPECT_LT(judged[3], 0.5 * judged[2]);
    }
}
