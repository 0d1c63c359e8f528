// The Bayer moiré filter: the quad filter and the chroma grid against numpy models, the plain
// loop's rules on hand-set masks, cancel and progress, and the false colour of planted moiré.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UBayerMoireFilter.h"
#include "UGridMap.h"
#include "UMosaicImage.h"
#include "USystemHelpers.h"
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
                                                   fLevel.fMaskThr, fLevel.fMaskThr - 8, fLevel.fMaskThr + 8,
                                                   fFilterChroma, fLevel.fChromaThr, simd, queues);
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
        {1, 1 / 0.95 - 1, 48, 245},
        {3, 1 / 0.85 - 1, 96, 225},
        {5, 1 / 0.75 - 1, 96, 205},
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
        std::vector<double> data = {64,
                                    64,
                                    double(g),
                                    double(f.fLevel.fMaskThr),
                                    double(f.fMask.fWidth),
                                    double(f.fMask.fHeight),
                                    40,
                                    filter->fSimilarityTol};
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
    EXPECT_EQ(with[20 * 64 + 21], 0);                     // nothing resembles a 0
    EXPECT_NE(with[20 * 64 + 20], original.At(20, 20));   // filtered all the same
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
                f.At(y, x) =
                    uint16_t((y & 1) == 0 ? ((x & 1) == 0 ? (far ? 1100 : 1000) : 2000) : ((x & 1) == 0 ? 2000 : 1500));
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
// The chroma grid as read from its definition: per interior cell the k x k samples (k = g + 1,
// at least 5) around the red sample (h - c, e - c) for red and as many around the blue sample
// diagonally below and right of it (above and left at the far edges) for blue; greens all dark or summing to 4 or less give 1.0 and a
// cleared cell; a red or blue ratio outside 1/14..14 gives 1.0 in both channels and a cleared
// cell; without usable red or blue a marked cell takes its left neighbour's value when that
// cell is marked too. Then, when asked, the in-place 5 x 5 smoothing of marked cells.
const char* const kChromaModel = R"PY(
w, h, g, nx, ny, mw, mh, cthr, smooth = (int(v) for v in data[:9])
img = data[9:9 + w * h].astype(int).reshape(h, w)
mask = data[9 + w * h:].astype(int).reshape(mh, mw).copy()
ch = np.zeros((ny, nx, 2), np.float32)
k = max(g + 1, 5); half = k // 2; c = (g // 2) & ~1
unset = 2.0 ** -23
def m(r, q):
    return mask[r, q] if 0 <= r < mh and 0 <= q < mw else 0
for hh in range(g, h - g, g):
    for e in range(g, w - g, g):
        r, q = hh // g, e // g
        y0, x0 = hh - c, e - c
        def window(cy, cx):
            lists = [[], [], [], []]
            for y in range(cy - half, cy + half + 1):
                for x in range(cx - half, cx + half + 1):
                    lists[(y & 1) * 2 + (x & 1)].append(int(img[y, x]))
            sums = [float(sum(l)) for l in lists]
            dark = [sum(1 for v in l if v < 3) for l in lists]
            return lists, sums, dark
        def centre(v, size):
            return v + 1 if v + 1 + half < size else (v - 1 if v - 1 - half >= 0 else v)
        lists, sums, dark = window(y0, x0)
        blists, bsums, bdark = window(centre(y0, h), centre(x0, w))
        gs = sums[1] + sums[2]
        ng = len(lists[1]) + len(lists[2]) - dark[1] - dark[2]
        if ng < 2 or gs <= 4:
            ch[r, q, :] = 1.0; mask[r, q] = 0; continue
        own = ((lists[0], sums[0], dark[0], gs, ng),
               (blists[3], bsums[3], bdark[3], bsums[1] + bsums[2], len(blists[1]) + len(blists[2]) - bdark[1] - bdark[2]))
        for chan in (0, 1):
            li, sl, dl, gsum, ngc = own[chan]
            n = len(li) - dl
            if n > 0 and sl > 4 and ngc >= 2 and gsum > 4:
                M = n * gsum / (ngc * sl)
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
        data = {64,
                48,
                double(g),
                double(grid.fNbOfGridPoints_X),
                double(grid.fNbOfGridPoints_Y),
                double(f.fMask.fWidth),
                double(f.fMask.fHeight),
                double(f.fLevel.fChromaThr),
                1};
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
    for (int32_t run = 0; run < 4; ++run) {
        const int32_t stopAt = (run & 1) * 2;
        const bool simd = run >= 2;   // both loops poll alike
        SCOPED_TRACE(stopAt);
        SCOPED_TRACE(simd);
        sFixture f(96, 96, 1, 255);   // wide enough for a tile of the vector loop
        FillNoisy(f, 30, 200);
        f.fFilterChroma = false;   // the smoothing would carry values into the rows not done
        CRecordingQueues queues(stopAt);
        auto filter = f.Filter(simd, &queues);
        CGridMap grid(96, 96, 2, 2, 0, 0, 2, CGenImage::eTypeFloat);
        std::unique_ptr<CGenImage> chroma(filter->Run(&grid));
        ASSERT_NE(chroma, nullptr);
        const std::vector<uint16_t> out = Samples(filter->fFiltered), in = f.Samples();
        const float* cells = grid.GetValues();
        if (stopAt == 0) {
            // The loop reports at rows 32, 48 and 64, the chroma at rows 16, 32, 48, 64 and 80.
            EXPECT_EQ(filter->fProgressCount, 8u);
            EXPECT_EQ(queues.fPosted, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
            EXPECT_NE(std::vector<uint16_t>(out.begin() + 60 * 96, out.begin() + 62 * 96),
                      std::vector<uint16_t>(in.begin() + 60 * 96, in.begin() + 62 * 96));
            EXPECT_NE(cells[(20 * 49 + 5) * 2], 0.0f);
        } else {
            // Stopped at row 48: the rows below stay as copied; the chroma stops after row 16.
            EXPECT_EQ(filter->fProgressCount, 1u);
            EXPECT_EQ(queues.fPosted, std::vector<uint32_t>{1});
            EXPECT_EQ(std::vector<uint16_t>(out.begin() + 50 * 96, out.end()),
                      std::vector<uint16_t>(in.begin() + 50 * 96, in.end()));
            EXPECT_NE(std::vector<uint16_t>(out.begin() + 20 * 96, out.begin() + 50 * 96),
                      std::vector<uint16_t>(in.begin() + 20 * 96, in.begin() + 50 * 96));
            EXPECT_NE(cells[(8 * 49 + 5) * 2], 0.0f);
            EXPECT_EQ(cells[(9 * 49 + 5) * 2], 0.0f);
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
    for (int32_t run = 0; run < 6; ++run) {
        const int32_t level = 1 + 2 * (run % 3);
        const bool simd = run >= 3;   // the vector loop as well
        SCOPED_TRACE(level);
        SCOPED_TRACE(simd);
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
        auto filter = f.Filter(simd);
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
        std::printf("%s loop, level %d: false colour of the ratios %.3f -> %.3f, colour error %.3f (bilinear) -> %.3f, "
                    "luminance PSNR %.1f dB\n",
                    simd ? "vector" : "plain", level, judged[0], judged[1], judged[2], judged[3], judged[4]);
        // Each colour's ratio measured around its own samples is nearly neutral even unfiltered
        // (0.03); the plain loop brings it lower still. The vector loop's tests, all of them on
        // every halved feature, accept fewer of the stripes' other phases: its ratios stay
        // further from neutral (0.08), but it still takes out most of the colour error.
        if (simd)
            EXPECT_LT(judged[1], 0.12);
        else
            EXPECT_LT(judged[1], 0.5 * judged[0]);
        EXPECT_LT(judged[3], 0.5 * judged[2]);
    }
}

namespace {
// The tiled vector loop as read from its definition, with its guards: tiles of TW + 2 columns
// and 2a + 3 rows (TW = 64, or 2a + 16 rounded down to 16, for a = the small extent), each
// group's window limited to what the tile holds, and a lane that accepts nothing keeping its
// samples. Lanes compare halved features (rounded averages) against tolerances of the marked
// quads (2 for unmarked ones); their means are single-precision, rounded to even.
const char* const kLaneModel = R"PY(
w, h, g, thr, strong, a, maxe, mw, mh = (int(v) for v in data[:9])
tol = data[9]
img = data[10:10 + w * h].astype(np.int64)
mask = data[10 + w * h:].astype(int).reshape(mh, mw)
res = img.copy()
flat = img
img2 = img.reshape(h, w)
lo, hi = thr - 8, thr + 8
TW = 64 if 2 * a + 16 <= 64 else (2 * a + 16) & ~15
N = 16 * ((TW - 2 * a) // 16) + 16
S, R = TW + 2, 2 * a + 3
def M(r, c):
    return int(mask[r, c]) if 0 <= r < mh and 0 <= c < mw else 0
def scan(r, c, hz, vt):
    left = right = up = down = 0
    if hz > 0:
        q = c - 1
        while left > -hz and M(r, q) > thr: left -= g; q -= 1
        q = c + 1
        while right < hz and M(r, q) > thr: right += g; q += 1
    if vt > 0:
        q = r - 1
        while up > -vt and M(q, c) > thr: up -= g; q -= 1
        q = r + 1
        while down < vt and M(q, c) > thr: down += g; q += 1
    if down - up > 0: down = max(down, 2)
    else: up, down = 0, 2
    return left, right, up, down
def step(lo_, hi_):
    s = ((hi_ - lo_ - 8) >> 4) & ~1
    if s >= 3:
        lt, rt = -s * ((-lo_) // s), s * (hi_ // s)
        if lt <= -5 and rt >= 5 and rt - lt > 4 * s:
            return s, lt, rt
    return 2, lo_, hi_
def sat(x):
    return int(min(max(np.trunc(x), -32768), 32767))
def avg(x, y):
    return (x + y + 1) >> 1
def blend(f, o, v):
    if v > hi: return f
    al = (hi - v) / float(hi - lo)
    r = f * (1.0 - al) + o * al
    return 65535 if r > 65535 else 0 if r < 0 else int(r)
for i in range(18, h - 18, 2):
    E = min(i - 2, h - 2 - i, a)
    G = 16
    while G < w - N:
        if M(i // g, G // g) <= thr:
            G += 2; continue
        T = np.empty((R, S), np.int64)
        for k in range(R):
            y = min(max(i - a - 2 + k, 0), h - 1)
            st = y * w + G - a
            T[k] = flat[st:st + S] if st >= 0 and st + S < w * h - 1 else 0xFFFF
        # Halved features of every tile sample (borders unused).
        hh = np.zeros_like(T); vv = np.zeros_like(T); ee = np.zeros_like(T); dd = np.zeros_like(T); ff = np.zeros_like(T)
        C = T[1:-1, 1:-1]
        hq = avg(T[1:-1, :-2], T[1:-1, 2:]); vq = avg(T[:-2, 1:-1], T[2:, 1:-1]); eq = avg(hq, vq)
        dq = avg(avg(T[:-2, :-2], T[2:, :-2]), avg(T[:-2, 2:], T[2:, 2:]))
        rows_, cols_ = np.mgrid[1:R - 1, 1:S - 1]
        green = ((rows_ - (a + 2)) & 1) != ((cols_ - a) & 1)
        fq = np.where(green, avg(eq, C), avg(avg(C, dq), eq))
        for arr, q_ in ((hh, hq), (vv, vq), (ee, eq), (dd, dq), (ff, fq)):
            arr[1:-1, 1:-1] = q_ >> 1
        half = T >> 1
        outbuf = np.zeros((2, N), np.int64)
        qr = a + 2
        for o in range(0, N, 16):
            c = G + o
            v = M(i // g, c // g)
            t = min(c - 2, w - 2 - c)
            hz = min(a if v < strong else maxe, t)
            left, right, up, down = scan(i // g, c // g, hz, min(E, a))
            left = -((-left + 15) // 16) * 16
            right = right // 16 * 16
            if right - left <= 0: left = right = 0
            fl = a + o
            left = max(left, (2 - fl) & ~1)
            right = min(right, (S - 17 - fl) & ~1)
            up = max(up, -(a & ~1)); down = min(down, a & ~1)
            tl = np.full((4, 4, 8), 2, np.int64)   # [kind][position][lane]: centre, 3x3, A, B
            masks = [M(i // g, (c + 2 * q) // g) for q in range(8)]
            marked = sum(1 for m_ in masks if m_ > thr)
            for q in range(8):
                if masks[q] <= thr: continue
                for p in range(4):
                    y, x = qr + (p >> 1), fl + 2 * q + (p & 1)
                    P = T[y, x]
                    e4 = T[y - 1, x] + T[y + 1, x] + T[y, x - 1] + T[y, x + 1]
                    d4 = T[y - 1, x - 1] + T[y - 1, x + 1] + T[y + 1, x - 1] + T[y + 1, x + 1]
                    lr, ud = T[y, x - 1] + T[y, x + 1], T[y - 1, x] + T[y + 1, x]
                    ga, gb = (lr, ud) if p in (1, 2) else (e4, d4)
                    gf = 0.5 * (0.5 if p in (1, 2) else 0.25)
                    tl[0, p, q] = min(sat(0.5 * P), 8192)
                    tl[1, p, q] = min(sat(tol * (P + e4 + d4) / 9.0), 8192)
                    tl[2, p, q] = min(sat(gf * ga), 8192)
                    tl[3, p, q] = min(sat(gf * gb), 8192)
            def own(q, p):
                return T[qr + (p >> 1), fl + 2 * q + (p & 1)]
            if down <= up or right < left:
                for q in range(8):
                    for p in range(4): outbuf[p >> 1, o + 2 * q + (p & 1)] = own(q, p)
                continue
            if marked < 2:
                for q in range(8):
                    if tl[0, 0, q] == 2:
                        for p in range(4): outbuf[p >> 1, o + 2 * q + (p & 1)] = own(q, p)
                        continue
                    cs, l2, r2 = step(left, right)
                    rs, u2, d2 = step(up, down)
                    for p in range(4):
                        y, x = qr + (p >> 1), fl + 2 * q + (p & 1)
                        def sums(yy, xx):
                            e4 = T[yy - 1, xx] + T[yy + 1, xx] + T[yy, xx - 1] + T[yy, xx + 1]
                            d4 = T[yy - 1, xx - 1] + T[yy - 1, xx + 1] + T[yy + 1, xx - 1] + T[yy + 1, xx + 1]
                            lr, ud = T[yy, xx - 1] + T[yy, xx + 1], T[yy - 1, xx] + T[yy + 1, xx]
                            ga, gb = [(e4, d4), (lr, ud), (ud, lr), (d4, e4)][p]
                            return T[yy, xx], T[yy, xx] + e4 + d4, ga, gb
                        P0, S0, A0, B0 = sums(y, x)
                        tot = cnt = 0
                        for dy in range(u2, d2, rs):
                            for dx in range(l2, r2 + 1, cs):
                                cv, cS, cA, cB = sums(y + dy, x + dx)
                                if not (int(-2.0 * P0) < P0 - cv < int(0.5 * P0)): continue
                                if not (int(-tol * S0) < S0 - cS < int(tol * S0)): continue
                                if not ((int(-2.0 * A0) < A0 - cA < int(0.5 * A0)) or (int(-2.0 * B0) < B0 - cB < int(0.5 * B0))): continue
                                tot += cv; cnt += 1
                        f = min(tot // cnt, 65535) if cnt >= 2 else P0
                        outbuf[p >> 1, o + 2 * q + (p & 1)] = blend(f, P0, masks[q])
                continue
            rs, u2, d2 = step(up, down)
            dys = np.arange(u2, d2, rs)[:, None]
            dxs = np.arange(left, right + 1, 2)[None, :]
            for q in range(8):
                for p in range(4):
                    y, x = qr + (p >> 1), fl + 2 * q + (p & 1)
                    yy, xx = y + dys, x + dxs
                    ok = np.abs(half[y, x] - half[yy, xx]) < tl[0, p, q]
                    ok &= np.abs(ff[y, x] - ff[yy, xx]) < tl[1, p, q]
                    if p in (1, 2):
                        ok &= np.abs(dd[y, x] - dd[yy, xx]) < tl[1, p, q]
                        ok &= np.abs(hh[y, x] - hh[yy, xx]) < tl[2, p, q]
                        ok &= np.abs(vv[y, x] - vv[yy, xx]) < tl[3, p, q]
                    else:
                        ok &= np.abs(ee[y, x] - ee[yy, xx]) < tl[2, p, q]
                        ok &= np.abs(dd[y, x] - dd[yy, xx]) < tl[3, p, q]
                    cnt = int(ok.sum()); tot = int(T[yy, xx][ok].sum())
                    outbuf[p >> 1, o + 2 * q + (p & 1)] = T[y, x] if cnt == 0 else int(np.rint(np.float32(tot) / np.float32(cnt)))
        res[i * w + G:i * w + G + N] = outbuf[0]
        res[(i + 1) * w + G:(i + 1) * w + G + N] = outbuf[1]
        G += N
out(res)
)PY";

std::vector<uint16_t> RunVectorLoop(sFixture& f, bool simd)
{
    SetSimdEnabled(simd);
    auto filter = f.Filter(true);
    std::vector<uint16_t> out = Samples(filter->MoireLoop_Simd());
    SetSimdEnabled(true);
    return out;
}
}   // namespace

TEST(BayerMoireVectorLoop, TileGeometry)
{
    const int32_t expected[][3] = {{16, 64, 48}, {32, 80, 32}, {48, 112, 32}, {64, 144, 32}, {80, 176, 32}};
    for (const auto& e : expected) {
        int32_t tileWidth, columns;
        CBayerMoireFilter::TileGeometry(e[0], tileWidth, columns);
        EXPECT_EQ(tileWidth, e[1]) << e[0];
        EXPECT_EQ(columns, e[2]) << e[0];
    }
}

TEST(BayerMoireVectorLoop, MatchesLaneModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    for (int32_t level = 1; level <= 5; ++level) {
        SCOPED_TRACE(level);
        sFixture f(160, 96, level);
        FillNoisy(f, 40 + level, 250);
        std::mt19937 random(400 + level);
        // Runs of marked cells of every strength, some unmarked cells, dark and zero samples.
        for (int32_t r = 0; r < f.fMask.fHeight; ++r)
            for (int32_t c = 0; c < f.fMask.fWidth; ++c) {
                const uint32_t pick = random() % 10;
                f.Cell(r, c) = uint8_t(pick < 2   ? random() % (f.fLevel.fMaskThr + 1)
                                       : pick < 4 ? 255
                                                  : f.fLevel.fMaskThr + 1 + random() % (254 - f.fLevel.fMaskThr));
            }
        for (int32_t n = 0; n < 12; ++n)
            f.At(2 * int32_t(random() % 48), 2 * int32_t(random() % 80)) = uint16_t(random() % 6);
        const std::vector<uint16_t> sse2 = RunVectorLoop(f, true), scalar = RunVectorLoop(f, false);
        EXPECT_EQ(sse2, scalar);
        auto filter = f.Filter(true);
        std::vector<double> data = {160,
                                    96,
                                    double(f.fLevel.fGrid),
                                    double(f.fLevel.fMaskThr),
                                    double(filter->fStrongThr),
                                    double(filter->fSmallExtent),
                                    double(filter->fMaxExtent),
                                    double(f.fMask.fWidth),
                                    double(f.fMask.fHeight),
                                    filter->fSimilarityTol};
        const std::vector<uint16_t> samples = f.Samples();
        data.insert(data.end(), samples.begin(), samples.end());
        const std::vector<uint8_t> cells = f.MaskCells();
        data.insert(data.end(), cells.begin(), cells.end());
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kLaneModel, data, model));
        ASSERT_EQ(model.size(), sse2.size());
        int32_t differences = 0, changed = 0;
        for (size_t n = 0; n < sse2.size(); ++n) {
            differences += sse2[n] != model[n];
            changed += sse2[n] != samples[n];
            if (sse2[n] != model[n] && differences < 5)
                ADD_FAILURE() << "sample " << n % 160 << "," << n / 160 << ": " << sse2[n] << " model " << model[n];
        }
        EXPECT_EQ(differences, 0);
        EXPECT_GT(changed, 500);
        // No mask cell is cleared by the vector loop.
        EXPECT_EQ(f.MaskCells(), cells);
    }
}

TEST(BayerMoireVectorLoop, SingleMarkedQuad)
{
    CInstalledDebugManager<> debug;
    // Level 2: only the mask column of image column 18 is marked, so the tile starts one quad
    // after the unmarked first cell, at 18, and its first group holds one marked quad whose
    // window runs up and down the column.
    auto run = [](uint8_t value, uint16_t redAt40) {
        sFixture f(128, 96, 2);
        FillNoisy(f, 50, 250);
        f.At(40, 18) = redAt40;
        for (int32_t r = 0; r < f.fMask.fHeight; ++r)
            f.Cell(r, 9) = value;
        std::vector<uint16_t> out = RunVectorLoop(f, true);
        EXPECT_EQ(out, RunVectorLoop(f, false));
        return out;
    };
    sFixture original(128, 96, 2);
    FillNoisy(original, 50, 250);
    original.At(40, 18) = 1700;
    const std::vector<uint16_t> in = original.Samples();
    const std::vector<uint16_t> full = run(200, 1700), high = run(53, 1700), low = run(46, 1700);
    for (int32_t y : {40, 41}) {
        for (int32_t x = 20; x < 34; ++x)
            EXPECT_EQ(full[y * 128 + x], in[y * 128 + x]) << y << "," << x;   // the other seven, copied
        for (int32_t x : {18, 19}) {
            const size_t at = size_t(y) * 128 + x;
            EXPECT_NE(full[at], in[at]);
            EXPECT_EQ(high[at], full[at]);
            EXPECT_EQ(low[at], uint16_t(full[at] * (9.0 / 16) + in[at] * (7.0 / 16)));
        }
    }
    // A red of 4 or 5 makes the marked quad count as unmarked; 6 does not.
    for (uint16_t red : {4, 5, 6}) {
        const std::vector<uint16_t> out = run(200, red);
        sFixture plain(128, 96, 2);
        FillNoisy(plain, 50, 250);
        plain.At(40, 18) = red;
        const std::vector<uint16_t> quad = {out[40 * 128 + 19], out[41 * 128 + 18], out[41 * 128 + 19]};
        const std::vector<uint16_t> was = {plain.At(40, 19), plain.At(41, 18), plain.At(41, 19)};
        EXPECT_EQ(out[40 * 128 + 18], red);
        EXPECT_EQ(quad == was, red != 6) << red;
    }
}

TEST(BayerMoireVectorLoop, WideWindowsAndDarkLanes)
{
    CInstalledDebugManager<> debug;
    // Every cell strongly marked: every group reaches as far as the tile lets it (the address
    // checker watches the reads). A red of 1 has a centre tolerance of 0, accepts nothing, and
    // keeps its sample.
    for (int32_t level = 1; level <= 5; ++level) {
        SCOPED_TRACE(level);
        sFixture f(200, 120, level, 255);
        FillNoisy(f, 60 + level, 250);
        f.At(40, 40) = f.At(60, 86) = 1;
        const std::vector<uint16_t> sse2 = RunVectorLoop(f, true);
        EXPECT_EQ(sse2, RunVectorLoop(f, false));
        EXPECT_EQ(sse2[40 * 200 + 40], 1);
        EXPECT_EQ(sse2[60 * 200 + 86], 1);
        EXPECT_NE(sse2, f.Samples());
    }
}

TEST(BayerMoireFilter, ChromaRowsBeyondTheGridOrMaskAreSkipped)
{
    CInstalledDebugManager<> debug;
    // A grid or a mask with fewer rows than the mosaic needs: the rows they lack are logged and
    // skipped, the rest filled.
    sFixture f(64, 48, 1, 200);
    FillNoisy(f, 70);
    {
        CGridMap small(64, 20, 2, 2, 0, 0, 2, CGenImage::eTypeFloat);   // 11 cell rows of 23
        auto filter = f.Filter();
        TakeLogEntries();
        std::unique_ptr<CGenImage> chroma(filter->CreateMoireChroma(&small));
        ASSERT_NE(chroma, nullptr);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "moirechromaLine NULL at 11"));
        EXPECT_TRUE(LogHas(log, "moirechromaLine NULL at 22"));
        EXPECT_NE(Cells(small)[(10 * 33 + 5) * 2], 0.0f);
    }
    {
        CGenImage shortMask(32, 10, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
        std::memset(shortMask.fBuffer, 200, 32 * 10);
        CGridMap grid(64, 48, 2, 2, 0, 0, 2, CGenImage::eTypeFloat);
        CBayerMoireFilter filter(&f.fMosaic, &shortMask, 16, 1, 2, 63, 55, 71, true, 131, false, nullptr);
        TakeLogEntries();
        std::unique_ptr<CGenImage> chroma(filter.Run(&grid));
        ASSERT_NE(chroma, nullptr);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "moiremaskLine NULL at 10"));
        EXPECT_NE(Cells(grid)[(9 * 33 + 5) * 2], 0.0f);
        EXPECT_EQ(Cells(grid)[(12 * 33 + 5) * 2], 0.0f);
    }
    // A grid of other channels is refused.
    CGridMap oneChannel(64, 48, 2, 2, 0, 0, 1, CGenImage::eTypeFloat);
    EXPECT_EQ(f.Filter()->CreateMoireChroma(&oneChannel), nullptr);
}

TEST(BayerMoireVectorLoop, LanesEqualTheirScalarTwinOnShapesAndData)
{
    CInstalledDebugManager<> debug;
    enum eData { kNoise, kFlatWhite, kStripes, kDark, kFullRange };
    enum eMask { kAllStrong, kRandom, kCheckered };
    const struct {
        int32_t fWidth, fHeight, fLevel;
        eData fData;
        eMask fMask;
    } cases[] = {
        {35, 37, 1, kNoise, kAllStrong},   // too small for a tile: a copy
        {64, 64, 1, kNoise, kRandom},          {129, 77, 2, kStripes, kCheckered}, {200, 40, 3, kFullRange, kRandom},
        {97, 150, 4, kDark, kAllStrong},       {161, 91, 5, kStripes, kRandom},    {120, 60, 2, kFlatWhite, kAllStrong},
        {250, 100, 5, kFullRange, kCheckered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << "x" << c.fHeight << " level " << c.fLevel << " data " << c.fData
                                        << " mask " << c.fMask);
        sFixture f(c.fWidth, c.fHeight, c.fLevel);
        std::mt19937 random(uint32_t(c.fWidth * 7 + c.fHeight));
        for (int32_t y = 0; y < c.fHeight; ++y)
            for (int32_t x = 0; x < c.fWidth; ++x) {
                const int32_t site = (y & 1) * 2 + (x & 1);
                uint32_t v = 0;
                switch (c.fData) {
                case kNoise:
                    v = 1000 + 300 * site + random() % 200;
                    break;
                case kFlatWhite:
                    v = 65535;
                    break;
                case kStripes:
                    v = uint32_t(3000 + 2500 * std::cos(2 * M_PI * (x + 0.3 * y) / 2.25)) + site * 100;
                    break;
                case kDark:
                    v = random() % 12;
                    break;
                case kFullRange:
                    v = random() % 65536;
                    break;
                }
                f.At(y, x) = uint16_t(v);
            }
        for (int32_t r = 0; r < f.fMask.fHeight; ++r)
            for (int32_t col = 0; col < f.fMask.fWidth; ++col)
                f.Cell(r, col) = uint8_t(c.fMask == kAllStrong   ? 255
                                         : c.fMask == kCheckered ? ((r / 3 + col / 5) & 1) * 255
                                                                 : random() % 256);
        const std::vector<uint16_t> sse2 = RunVectorLoop(f, true), scalar = RunVectorLoop(f, false);
        EXPECT_EQ(sse2, scalar);
        if (c.fWidth <= 34 + 16 || c.fHeight <= 36)
            EXPECT_EQ(sse2, f.Samples());
    }
}
