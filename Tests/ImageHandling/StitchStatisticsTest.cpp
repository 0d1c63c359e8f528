// Stitch correction statistics: the window statistics against a transcription of their rules,
// the window filters on hand-built tables, the t test against scipy, the fits against
// numpy.polyfit and the choice among the models tried.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "SplitTestSupport.h"
#include "UStitchCorrection.h"
#include "UTTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// An object over a flat buffer far from the seam, whose tables the tests fill by hand.
struct sTableFixture {
    explicit sTableFixture(int32_t height, int32_t ccd = 8)
        : fSamples(size_t(64) * height, 300),
          fStitch(fSamples.data(), 64, height, 0, &fDeviation, 20, 1.0, 1, 0, ccd, false),
          fTable(std::make_unique<sStitchSample[]>(size_t(height))),
          fWindows(std::make_unique<sStitchWindowStat[]>(size_t(height))), fHeight(height)
    {
        fStitch.fYactiveBayerStart = 0;
        fStitch.fLastj = fStitch.fEvenHeight;
    }
    // Every row's two windows counted, at level 500 with its middle there too.
    void FullTable(double difference = 0)
    {
        for (int32_t r = 0; r < fHeight; ++r)
            for (int32_t s = 0; s < 2; ++s) {
                fWindows[r].fAcceptCount[s] = 30;
                fWindows[r].fMeanLevel[s] = fWindows[r].fMedianLevel[s] = 500;
                fWindows[r].fWindowDiff[s] = difference;
                fTable[r].fMiddle[s] = 500;
                fTable[r].fAccepted[s] = 1;
            }
    }
    int32_t Count(int32_t row, int32_t slot) const { return fWindows[row].fAcceptCount[slot]; }

    double fDeviation = 30;
    std::vector<uint16_t> fSamples;
    CStitchCorrection fStitch;
    std::unique_ptr<sStitchSample[]> fTable;
    std::unique_ptr<sStitchWindowStat[]> fWindows;
    int32_t fHeight;
};

// The window statistics, transcribed from their rules. Input: height, W, last row (exclusive),
// band start, correction limit, tolerance, red slot, then per row and slot left, difference and
// accepted. Output per row: the six means and medians and the difference per slot, the two
// counts, then the result.
const char* const kWindowScript = R"PY(
hr, W, lastj, start, lim, tol, red = [int(v) if i != 5 else float(v) for i, v in enumerate(data[:7])]
rows = data[7:].reshape(hr, 2, 3)
left = [[float(rows[r, s, 0]) for s in (0, 1)] for r in range(hr)]
diff = [[float(rows[r, s, 1]) for s in (0, 1)] for r in range(hr)]
acc = [[rows[r, s, 2] != 0 for s in (0, 1)] for r in range(hr)]
evenh = hr & ~1
Hp = W // 2
slot = [red, 1 - red, red, 1 - red]
roff = [0, 0, 1, 1]
F = ['ml', 'mr', 'mlev', 'medl', 'medr', 'medlev']
tab = [{'ml': [0.0, 0.0], 'mr': [0.0, 0.0], 'mlev': [0.0, 0.0], 'medl': [0.0, 0.0], 'medr': [0.0, 0.0],
        'medlev': [0.0, 0.0], 'wd': [0.0, 0.0], 'cnt': [0, 0]} for _ in range(hr)]
length = evenh // 2 + 2
sl, sr, n = [0.0] * 4, [0.0] * 4, [0] * 4
ql = [[0.0] * length for _ in range(4)]
qr = [[0.0] * length for _ in range(4)]
for c in range(4):
    s = slot[c]
    for p in range(Hp):
        r = 2 * p + roff[c]
        ql[c][p] = left[r][s]
        qr[c][p] = left[r][s] - diff[r][s]
        if acc[r][s]:
            sl[c] += ql[c][p]; sr[c] += qr[c][p]; n[c] += 1
st, en = 0, Hp
j0 = Hp & ~1
j1 = lastj - Hp
j1 -= j1 & 1
j = j0
while j < j1 - 1:
    for c in range(4):
        s, o = slot[c], tab[j + roff[c]]
        if n[c] <= 0:
            for f in ('ml', 'mr', 'mlev'):
                o[f][s] = 65536.0
            for f in ('medl', 'medr', 'medlev'):
                o[f][s] = 0.0
            o['cnt'][s] = 0
            continue
        o['ml'][s] = sl[c] / n[c]; o['mr'][s] = sr[c] / n[c]
        o['mlev'][s] = (o['mr'][s] + o['ml'][s]) * 0.5
        m = (n[c] - 1) | 1
        o['medl'][s] = sorted(ql[c][st:st + m])[(m - 1) // 2]
        o['medr'][s] = sorted(qr[c][st:st + m])[(m - 1) // 2]
        o['medlev'][s] = (o['medl'][s] + o['medr'][s]) * 0.5
        bad = abs(o['mlev'][s] - o['medlev'][s]) > max(0.01 * (o['mlev'][s] + o['medlev'][s]), tol)
        o['cnt'][s] = -n[c] if bad else n[c]
    e = min(j - j0 + W, lastj - 1)
    for c in range(4):
        s, er, lr = slot[c], e + roff[c], e - W + roff[c]
        if er >= hr or lr < 0 or en >= length:
            continue
        el, eR = left[er][s], left[er][s] - diff[er][s]
        ll, lR = left[lr][s], left[lr][s] - diff[lr][s]
        leaving = acc[lr][s] and n[c] > 0
        if acc[er][s]:
            if leaving:
                sl[c] = sl[c] - ll + el; sr[c] = sr[c] - lR + eR
            else:
                sl[c] += el; sr[c] += eR; n[c] += 1
        elif leaving:
            sl[c] -= ll; sr[c] -= lR; n[c] -= 1
        sl[c] = max(sl[c], 0.0); sr[c] = max(sr[c], 0.0)
        ql[c][en] = el; qr[c][en] = eR
    en += 1; st += 1; j += 2
def copy(to, fr):
    for f in F:
        tab[to][f] = list(tab[fr][f]) if 0 <= fr < hr else [0.0, 0.0]
    tab[to]['cnt'] = [0, 0]
i = 0
while i < j0 - 1 and i + 1 < hr:
    copy(i, j0); copy(i + 1, j0 + 1); i += 2
i = max(j1, 0)
while i < hr - 1:
    copy(i, j1 - 2); copy(i + 1, j1 - 1); i += 2
last = [[0.0, 0.0], [0.0, 0.0]]
valid = 0
i = start
while i < lastj - 1:
    for k in (0, 1):
        o = tab[i + k]
        for s in (0, 1):
            d = o['ml'][s] - o['mr'][s]
            if abs(d) > lim:
                o['wd'][s] = last[k][s]
            else:
                o['wd'][s] = d; last[k][s] = d
        if o['cnt'][1] > 0:
            valid += 1
    i += 2
res = []
for o in tab:
    for f in F + ['wd', 'cnt']:
        res += [float(v) for v in o[f]]
out(np.array(res + [1.0 if valid > 4 else 0.0]))
)PY";

TEST(StitchWindows, StatisticsMatchTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> level(100, 2000), unit(0, 1);
    std::normal_distribution<double> difference(0, 25);
    const int32_t height = 151;
    sTableFixture f(height);
    for (int32_t w = 2; w <= 64; w += 2) {
        SCOPED_TRACE(w);
        CStitchCorrection& s = f.fStitch;
        s.fWindowRows = w;
        s.fWindowPairs = w / 2;
        s.fYactiveBayerStart = int32_t(unit(random) * 20);
        s.fLastj = std::max(w, s.fEvenHeight - int32_t(unit(random) * 30));
        s.fCorrectionLimit[2] = 40;
        s.fRedColumnSlot = w % 4 == 0 ? 0 : 1;
        s.fOtherColumnSlot = 1 - s.fRedColumnSlot;
        for (int32_t c = 0; c < 4; ++c) {
            s.fFirstPassStat[2].fMeanOfLevel[c] = 1000;
            s.fFirstPassStat[2].fSdOfLevel[c] = 1 + unit(random) * (w % 3 == 0 ? 2 : 200);
        }
        // Runs of rejected rows now and then, so that some windows have no sample.
        const double rejectRate = w % 5 == 0 ? 0.9 : 0.2;
        for (int32_t r = 0; r < height; ++r)
            for (int32_t k = 0; k < 2; ++k) {
                f.fTable[r].fLeft[k] = level(random);
                f.fTable[r].fDiff[k] = difference(random) + (unit(random) < 0.05 ? 100 : 0);
                f.fTable[r].fAccepted[k] = unit(random) >= rejectRate && !(r > 60 && r < 90 && w % 6 == 0);
            }
        std::fill_n(reinterpret_cast<char*>(f.fWindows.get()), sizeof(sStitchWindowStat) * height, 0);
        const double tolerance = s.GetWindowTolerance(2);
        EXPECT_GE(tolerance, 5);
        EXPECT_LE(tolerance, 50);
        std::vector<double> input = {double(height),
                                     double(w),
                                     double(s.fLastj),
                                     double(s.fYactiveBayerStart),
                                     double(s.fCorrectionLimit[2]),
                                     tolerance,
                                     double(s.fRedColumnSlot)};
        for (int32_t r = 0; r < height; ++r)
            for (int32_t k = 0; k < 2; ++k)
                input.insert(input.end(),
                             {f.fTable[r].fLeft[k], f.fTable[r].fDiff[k], double(f.fTable[r].fAccepted[k])});
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy(kWindowScript, input, reference));
        ASSERT_EQ(reference.size(), size_t(height) * 16 + 1);
        const bool result = s.ComputeWindowStat(f.fTable.get(), f.fWindows.get(), 2);
        EXPECT_EQ(result, reference.back() != 0);
        size_t mismatches = 0;
        for (int32_t r = 0; r < height; ++r) {
            const sStitchWindowStat& o = f.fWindows[r];
            const double* expected = &reference[size_t(r) * 16];
            const double got[16] = {
                o.fMeanLeft[0],    o.fMeanLeft[1],    o.fMeanRight[0],           o.fMeanRight[1],
                o.fMeanLevel[0],   o.fMeanLevel[1],   o.fMedianLeft[0],          o.fMedianLeft[1],
                o.fMedianRight[0], o.fMedianRight[1], o.fMedianLevel[0],         o.fMedianLevel[1],
                o.fWindowDiff[0],  o.fWindowDiff[1],  double(o.fAcceptCount[0]), double(o.fAcceptCount[1])};
            for (int32_t k = 0; k < 16; ++k)
                if (got[k] != expected[k] && mismatches++ < 5)
                    ADD_FAILURE() << "row " << r << " field " << k << ": " << got[k] << " vs " << expected[k];
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(StitchWindows, ToleranceSlidingUpdateAndMedians)
{
    CInstalledDebugManager<> debug;
    sTableFixture f(64);
    const struct {
        double sd;
        int32_t noise;
        double tolerance;
    } tolerances[] = {{1, 30, 5}, {5, 30, 5}, {100, 30, 12}, {300, 30, 30}, {100, 200, 50}, {10, 100, 5}};
    for (const auto& t : tolerances) {
        f.fStitch.fBSdMax = t.noise;
        for (int32_t c = 0; c < 4; ++c) {
            f.fStitch.fFirstPassStat[1].fMeanOfLevel[c] = 1000;
            f.fStitch.fFirstPassStat[1].fSdOfLevel[c] = c == 2 ? t.sd : 1;
        }
        EXPECT_DOUBLE_EQ(f.fStitch.GetWindowTolerance(1), t.tolerance) << t.sd << " " << t.noise;
    }

    const struct {
        bool enterRejected, leaveRejected;
        int32_t count;
        double sumLeft, sumRight;
        int32_t countAfter;
    } updates[] = {{false, false, 3, 300 - 100 + 10, 300 - 90 + 20, 3},
                   {false, true, 3, 310, 320, 4},
                   {false, false, 0, 310, 320, 1},
                   {true, false, 3, 200, 210, 2},
                   {true, true, 3, 300, 300, 3},
                   {true, false, 0, 300, 300, 0}};
    for (const auto& u : updates) {
        double left = 300, right = 300;
        int32_t count = u.count;
        CStitchCorrection::UpdateWindowSums(u.enterRejected, u.leaveRejected, left, right, count, 10, 20, 100, 90);
        EXPECT_EQ(left, u.sumLeft);
        EXPECT_EQ(right, u.sumRight);
        EXPECT_EQ(count, u.countAfter);
    }
    double left = 50, right = 50;
    int32_t count = 1;
    CStitchCorrection::UpdateWindowSums(true, false, left, right, count, 0, 0, 60, 70);
    EXPECT_EQ(left, 0);   // a sum below 0 is 0
    EXPECT_EQ(right, 0);

    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-100, 100);
    for (int32_t n = 1; n <= 31; n += 2)
        for (int32_t trial = 0; trial < 20; ++trial) {
            std::vector<double> v(static_cast<size_t>(n));
            for (double& x : v)
                x = trial % 3 == 0 ? std::round(value(random) / 40) : value(random);
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(StitchMedian(v.data(), n), sorted[size_t(n - 1) / 2]) << n;
        }
}

TEST(StitchWindows, WindowEdgeCases)
{
    CInstalledDebugManager<> debug;
    sTableFixture f(16);
    CStitchCorrection& s = f.fStitch;
    s.fWindowRows = 4;
    s.fWindowPairs = 2;
    s.fRedColumnSlot = 0;
    s.fOtherColumnSlot = 1;
    s.fCorrectionLimit[1] = 30;
    for (int32_t c = 0; c < 4; ++c) {
        s.fFirstPassStat[1].fMeanOfLevel[c] = 1000;
        s.fFirstPassStat[1].fSdOfLevel[c] = 1;   // T = 5
    }
    // Channel 0 (even rows, slot 0): pairs 0 and 1 in the first window. Only pair 1 accepted:
    // n = 1, m = 1, so the medians are pair 0's values although it was rejected.
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t k = 0; k < 2; ++k) {
            f.fTable[r].fLeft[k] = 1000 + r;
            f.fTable[r].fDiff[k] = k == 0 ? 30 : 31;
            f.fTable[r].fAccepted[k] = 1;
        }
    f.fTable[0].fAccepted[0] = 0;
    f.fTable[3].fAccepted[0] = f.fTable[3].fAccepted[1] = 0;   // channels 2, 3 of pair 1
    ASSERT_TRUE(s.ComputeWindowStat(f.fTable.get(), f.fWindows.get(), 1));
    const sStitchWindowStat& row2 = f.fWindows[2];   // the first centre, j0 = 2
    EXPECT_EQ(row2.fMeanLeft[0], 1002);
    EXPECT_EQ(row2.fMedianLeft[0], 1000);
    EXPECT_EQ(row2.fMedianRight[0], 970);
    EXPECT_EQ(row2.fAcceptCount[0], 1);   // mean level 987, median level 985: within 19.72
    // n = 2 in channel 1 (both pairs accepted): m = 1, the newer pair is left out.
    EXPECT_EQ(row2.fMedianLeft[1], 1000);
    EXPECT_EQ(row2.fMeanLeft[1], 1001);
    // Rows above the first centre copy it with count 0; the difference 30 is within the limit,
    // 31 is not and keeps the last kept one (0 at first).
    EXPECT_EQ(f.fWindows[0].fMeanLeft[0], row2.fMeanLeft[0]);
    EXPECT_EQ(f.fWindows[0].fAcceptCount[0], 0);
    EXPECT_EQ(row2.fWindowDiff[0], 30);
    EXPECT_EQ(row2.fWindowDiff[1], 0);
}

TEST(StitchFilters, HandBuiltTables)
{
    CInstalledDebugManager<> debug;
    // One sample of a pair rejected: the pair goes, unless "StitchNoRejectAll".
    for (const bool keep : {false, true}) {
        std::vector<std::pair<const char*, double>> keys;
        if (keep)
            keys.push_back({"StitchNoRejectAll", 1});
        CScopedKeys scoped(debug.fManager, keys);
        sTableFixture f(24);
        f.FullTable();
        f.fWindows[5].fAcceptCount[1] = 0;
        f.fStitch.FilterWindow(24, f.fTable.get(), f.fWindows.get());
        EXPECT_EQ(f.Count(4, 0) > 0, keep);
        EXPECT_EQ(f.Count(5, 0) > 0, keep);
        EXPECT_GT(f.Count(6, 0), 0);
    }
    // Every pair partly rejected: nothing left, the run and isle filters are skipped.
    {
        sTableFixture f(12);
        f.FullTable();
        for (int32_t r = 0; r < 12; r += 2)
            f.fWindows[r].fAcceptCount[0] = -3;
        EXPECT_EQ(f.fStitch.FilterWindow(12, f.fTable.get(), f.fWindows.get()), 18);
    }
    // The middle test, and the jump test from the pair at row 3 on only.
    {
        sTableFixture f(24);
        f.FullTable();
        for (int32_t r = 0; r < 24; ++r)
            for (int32_t k = 0; k < 2; ++k)
                f.fWindows[r].fMedianLevel[k] = f.fTable[r].fMiddle[k] = r < 2 ? 500 : (r < 4 ? 600 : 700);
        f.fTable[9].fMiddle[1] = 700 + 91;
        f.fStitch.FilterWindow(24, f.fTable.get(), f.fWindows.get());
        EXPECT_GT(f.Count(2, 0), 0);   // 100 above row 0, but not tested before row 3
        EXPECT_EQ(f.Count(4, 0), 0);   // 100 above row 2
        EXPECT_EQ(f.Count(5, 1), 0);
        EXPECT_EQ(f.Count(8, 0), 0);   // the middle 91 away from the median: its pair goes
        EXPECT_GT(f.Count(10, 0), 0);
    }
}

TEST(StitchFilters, MedianFilterOfRuns)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t pairs;   // full pairs from row 0, then one pair not full
        double spread;   // of slot 0 on even rows
        bool filtered;
    };
    const sCase cases[] = {{7, 20, false}, {8, 10, false}, {8, 11, true}, {11, 11, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.pairs) + " " + std::to_string(c.spread));
        sTableFixture f(40);
        f.FullTable();
        for (int32_t r = 0; r < 40; ++r) {
            f.fWindows[r].fWindowDiff[0] = r % 2 ? 3 : (r % 4 == 2 ? c.spread : 0);
            f.fWindows[r].fWindowDiff[1] = r % 2 ? 4 : 5;
        }
        const int32_t gap = 2 * c.pairs;
        f.fWindows[gap].fAcceptCount[0] = 0;
        const int32_t cleared = f.fStitch.MedianFilterRuns(32, f.fWindows.get());
        if (!c.filtered) {
            EXPECT_EQ(cleared, 0);
            EXPECT_EQ(f.fWindows[2].fWindowDiff[0], c.spread);
            continue;
        }
        // spread 1 in one series of four: f = 0.75, K = 6 pairs kept, D = 2 rows dropped (8
        // pairs); the rest of the run dropped as well.
        const int32_t p = c.pairs;
        const int32_t keep = int32_t(p * 0.75) & ~1, drop = (p - keep) & ~1;
        EXPECT_EQ(cleared, 2 * (drop + (2 * p - drop - 2 * keep)));
        for (int32_t r = 0; r < 2 * p; ++r) {
            const bool kept = r >= drop && r < drop + 2 * keep;
            EXPECT_EQ(f.Count(r, 0) > 0, kept) << r;
            if (kept) {
                EXPECT_EQ(f.fWindows[r].fWindowDiff[0], r % 2 ? 3 : 0) << r;   // the lower middle
                EXPECT_EQ(f.fWindows[r].fWindowDiff[1], r % 2 ? 4 : 5) << r;
            }
        }
    }
    // A run reaching the end of the table stops the filter and stays as it is.
    sTableFixture f(40);
    f.FullTable();
    for (int32_t r = 0; r < 40; r += 4)
        f.fWindows[r].fWindowDiff[0] = 40;
    EXPECT_EQ(f.fStitch.MedianFilterRuns(32, f.fWindows.get()), 0);
    EXPECT_EQ(f.fWindows[4].fWindowDiff[0], 40);
}

TEST(StitchFilters, IslesAndJumps)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t first, last;   // counted rows first..last, the rest not
        double wobble;         // alternating difference of slot 0
        bool rejected;
    };
    const sCase cases[] = {{2, 8, 0, true},     // 7 rows, ended by row 9
                           {1, 7, 0, false},    // ended by row 8: judged by its spread
                           {1, 7, 40, true},    // SD 40 above max(15, 5)
                           {2, 9, 0, false}};   // 8 rows
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.first);
        sTableFixture f(24);
        f.FullTable();
        for (int32_t r = 0; r < 24; ++r) {
            if (r < c.first || r > c.last)
                f.fWindows[r].fAcceptCount[1] = 0;
            f.fWindows[r].fWindowDiff[0] = r % 4 < 2 ? c.wobble : -c.wobble;
        }
        const int32_t cleared = f.fStitch.RejectIsles(f.fWindows.get());
        EXPECT_EQ(cleared, c.rejected ? 2 * (c.last - c.first + 1) : 0);
        EXPECT_EQ(f.Count(c.first, 0) > 0, !c.rejected);
    }
    // An isle still open at the end of the band is not judged.
    sTableFixture open(24);
    open.FullTable();
    open.fWindows[20].fAcceptCount[0] = 0;
    EXPECT_EQ(open.fStitch.RejectIsles(open.fWindows.get()), 0);

    // A step of 3 in slot 1 at row 10 of 20: the slot-0 counts above it and the slot-1 counts
    // below it go, pair by pair outward.
    sTableFixture f(20);
    f.FullTable();
    for (int32_t r = 10; r < 20; ++r)
        f.fWindows[r].fWindowDiff[1] = 3;
    EXPECT_EQ(f.fStitch.RejectJumps(20, f.fWindows.get()), 18);
    for (int32_t r = 2; r < 10; ++r)
        EXPECT_EQ(f.Count(r, 0), 0) << r;
    for (int32_t r = 9; r < 19; ++r)
        EXPECT_EQ(f.Count(r, 1), 0) << r;
    EXPECT_GT(f.Count(1, 0), 0);
    EXPECT_GT(f.Count(19, 1), 0);
    EXPECT_GT(f.Count(10, 0), 0);
    // Steps of 2 are kept.
    sTableFixture small(20);
    small.FullTable();
    for (int32_t r = 10; r < 20; ++r)
        small.fWindows[r].fWindowDiff[1] = 2;
    EXPECT_EQ(small.fStitch.RejectJumps(20, small.fWindows.get()), 0);
}

TEST(StitchSelection, IncompleteBetaAndTTestMatchScipy)
{
    if (!NumpyAvailable() ||
        RunCommand(std::string(kSystemPython) + " -c 'import scipy.special'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "scipy is not installed";
    CInstalledDebugManager<> debug;
    const double points[][3] = {{0.5, 0.5, 0.3}, {2, 3, 0.4},      {10, 0.5, 0.9},   {50, 0.5, 0.99},
                                {1, 1, 0.25},    {5.5, 0.5, 0.01}, {300, 0.5, 0.97}, {3, 7, 0.6}};
    std::vector<double> input;
    for (const auto& p : points)
        input.insert(input.end(), p, p + 3);
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy("import math\nfrom scipy import special\np = data.reshape(-1, 3)\n"
                         "out(np.array([special.betainc(a, b, x) for a, b, x in p]), "
                         "np.array([math.lgamma(a) for a, b, x in p]))",
                         input, reference));
    for (size_t k = 0; k < std::size(points); ++k) {
        EXPECT_NEAR(IncompleteBeta(points[k][0], points[k][1], points[k][2]), reference[k], 1e-7) << k;
        EXPECT_NEAR(LogGammaLanczos6(points[k][0]), reference[std::size(points) + k], 1e-7) << k;
    }
    EXPECT_EQ(IncompleteBeta(2, 3, 0), 0);
    EXPECT_EQ(IncompleteBeta(2, 3, 1), 1);
    EXPECT_EQ(IncompleteBeta(2, 3, 1.5), -1);

    // The pooled test with population deviations, transcribed.
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0, 10);
    for (const int32_t na : {2, 5, 40, 300})
        for (const double shift : {0.0, 1.5, 6.0}) {
            std::vector<double> a, b;
            for (int32_t k = 0; k < na; ++k)
                a.push_back(noise(random) + shift);
            for (int32_t k = 0; k < na + 3; ++k)
                b.push_back(noise(random));
            std::vector<double> data = {double(na)};
            data.insert(data.end(), a.begin(), a.end());
            data.insert(data.end(), b.begin(), b.end());
            ASSERT_TRUE(RunNumpy("from scipy import special\nna = int(data[0])\nx = data[1:1 + na]\ny = data[1 + na:]\n"
                                 "nb = len(y)\ndf = na + nb - 2\n"
                                 "pooled = ((na - 1) * x.std() ** 2 + (nb - 1) * y.std() ** 2) / df\n"
                                 "t = (x.mean() - y.mean()) / np.sqrt((1 / na + 1 / nb) * pooled)\n"
                                 "out(special.betainc(df / 2, 0.5, df / (df + t * t)), t)",
                                 data, reference));
            double t = 0;
            const double p = TTestProbability(a.data(), na, b.data(), int32_t(b.size()), t);
            EXPECT_NEAR(p, reference[0], 1e-7) << na << " " << shift;
            EXPECT_NEAR(t, reference[1], 1e-9 * std::max(1.0, std::fabs(reference[1])));
        }
    // What cannot be computed gives -1, with its message.
    const double one[] = {4}, two[] = {4, 4};
    double t = 0;
    TakeLogEntries();
    EXPECT_EQ(TTestProbability(one, 0, two, 2, t), -1);
    EXPECT_EQ(TTestProbability(one, 1, two, 0, t), -1);
    EXPECT_EQ(TTestProbability(one, 1, one, 1, t), -1);
    EXPECT_EQ(TTestProbability(two, 2, two, 2, t), -1);
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "n0=0"));
    EXPECT_TRUE(LogHas(entries, "n1=0"));
    EXPECT_TRUE(LogHas(entries, "df=0"));
    EXPECT_TRUE(LogHas(entries, "tDen=0"));
}

TEST(StitchSelection, ChoiceAmongModels)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t ccd;
        bool accepted[4];
        int32_t improved[4], worse[4];
        double out[4];
        int32_t linearOrder;
        bool quickest;   // "StitchSelQBS"
        int32_t chosen;
    };
    const sCase cases[] = {
        // Model 2 at 1.05 and model 1 at 0.95, model 1 never leaving more seam.
        {11, {false, true, true, false}, {0, 95, 105, 0}, {0, 100, 100, 1}, {-1, 5, 5, -1}, 1, false, 1},
        {8, {false, true, true, false}, {0, 95, 105, 0}, {0, 100, 100, 1}, {-1, 5, 5, -1}, 1, false, 2},
        {8, {false, true, false, false}, {0, 93, 0, 0}, {0, 100, 1, 1}, {-1, 5, -1, -1}, 1, false, 0},
        {8, {false, true, false, false}, {0, 94, 0, 0}, {0, 100, 1, 1}, {-1, 5, -1, -1}, 1, false, 1},
        {8, {false, false, true, false}, {0, 0, 99, 0}, {1, 1, 100, 1}, {-1, -1, 5, -1}, 1, false, 0},
        {8, {false, false, false, true}, {0, 0, 0, 99}, {1, 1, 1, 100}, {-1, -1, -1, 5}, 1, false, 0},
        {8, {false, false, false, true}, {0, 0, 0, 99}, {1, 1, 1, 100}, {-1, -1, -1, 5}, 1, true, 3},
        {8, {false, false, false, false}, {}, {1, 1, 1, 1}, {-1, -1, -1, -1}, 1, false, 0},
        {8,
         {false, true, true, true},
         {0, 100, 120, 130},
         {0, 100, 100, 0},
         {-1, 5, 5, 5},
         1,
         false,
         3},   // no worse sample
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.ccd) + " " + std::to_string(c.chosen));
        std::vector<std::pair<const char*, double>> keys;
        if (c.quickest)
            keys.push_back({"StitchSelQBS", 1});
        CScopedKeys scoped(debug.fManager, keys);
        sTableFixture f(16, c.ccd);
        f.fStitch.fLinearPoly.order = c.linearOrder;
        bool accepted[4];
        std::copy(c.accepted, c.accepted + 4, accepted);
        const double residual[4][3] = {{0, 0, 0}, {10, 10, 10}, {10, 10, 10}, {10, 10, 10}};
        EXPECT_EQ(f.fStitch.ChooseModel(accepted, c.out, c.improved, c.worse, residual), c.chosen);
    }
}

TEST(StitchSelection, ChannelOffsetTests)
{
    CInstalledDebugManager<> debug;
    sTableFixture f(64);
    CStitchCorrection& s = f.fStitch;
    auto stat = [](double d0, double d1, double d2, double d3) {
        sStitchChannelStat st;
        CStitchCorrection::ResetChannelStat(st);
        const double d[4] = {d0, d1, d2, d3};
        for (int32_t c = 0; c < 4; ++c) {
            st.fMeanOfDiff[c] = d[c];
            st.fMeanOfLevel[c] = 500;
        }
        return st;
    };
    EXPECT_FALSE(s.IsChannelOffsetPlausible(stat(3, 3, 3, 3)));
    EXPECT_TRUE(s.IsChannelOffsetPlausible(stat(12, 8, 9, 14)));
    EXPECT_TRUE(s.IsChannelOffsetPlausible(stat(10, -6, -7, 11)));
    EXPECT_FALSE(s.IsChannelOffsetPlausible(stat(1, -1, 1, -1)));

    const struct {
        double d[4];
        int32_t consistency;
    } consistency[] = {{{5, 5, 5, 5}, 1},    {{1, 1, 1, 1}, 0},   {{5, -1, 5, 5}, -1},
                       {{1, -1, 1, -1}, -2}, {{2, 10, 2, 10}, 0}, {{14, 30, 14, 30}, 1}};
    for (const auto& c : consistency)
        EXPECT_EQ(CStitchCorrection::CheckOffsetConsistency(stat(c.d[0], c.d[1], c.d[2], c.d[3])), c.consistency)
            << c.d[0] << " " << c.d[1];

    EXPECT_TRUE(CStitchCorrection::IsG1G2diffInsignificant(stat(3, 4, 5, 3)));
    EXPECT_FALSE(CStitchCorrection::IsG1G2diffInsignificant(stat(3, 4, -5, 3)));

    // Groups of a single value each: every probability counts 10 and the pretest fails, while
    // the offsets are written all the same.
    for (int32_t r = 0; r < 64; ++r)
        f.fTable[r].fAccepted[0] = r < 2;
    double p = 0;
    EXPECT_FALSE(s.ChannelOffsetPretest(f.fTable.get(), stat(12, 8, 9, 14), p));
    EXPECT_EQ(p, 10);
    EXPECT_EQ(s.fLeftOffset[0], -6);
    EXPECT_EQ(s.fRightOffset[3], 7);
    // Clearly different groups pass.
    std::mt19937 random(2);
    std::normal_distribution<double> noise(0, 3);
    for (int32_t r = 0; r < 64; ++r) {
        f.fTable[r].fAccepted[0] = 1;
        f.fTable[r].fDiff[0] = (r % 2 ? 9 : 12) + noise(random);
        f.fTable[r].fDiff[1] = (r % 2 ? 14 : 8) + noise(random);
    }
    EXPECT_TRUE(s.ChannelOffsetPretest(f.fTable.get(), stat(12, 8, 9, 14), p));
    EXPECT_LT(p, 0.002);
    EXPECT_FALSE(s.ChannelOffsetPretest(f.fTable.get(), stat(3, 3, 3, 3), p));
    EXPECT_FALSE(s.ChannelOffsetPretest(f.fTable.get(), stat(0.5, 1.1, 0.3, 0.2), p));   // all below 1.2
    EXPECT_FALSE(s.ChannelOffsetPretest(f.fTable.get(), stat(30, 2, 3, 4), p));          // spread above 24
}

// Window tables for the fits: rows used when both counts are positive and both sides' means
// within the limit; (row, difference) for the y fit, (left mean, difference) for the linear fit.
const char* const kFitScript = R"PY(
kind, order, y0, vlim, h2, lim = [int(v) for v in data[:6]]
rows = data[6:].reshape(-1, 7)
pts = []
for r, ml0, ml1, mr0, mr1, wd0, wd1 in rows:
    if abs(ml1 - mr1) <= lim and abs(ml0 - mr0) <= lim:
        pts += [(y0 + r, wd1), (y0 + r, wd0)] if kind == 3 else [(ml1, wd1), (ml0, wd0)]
if kind == 2 and len(pts) >= 100:
    most, x, added = len(pts) // 100, vlim // 2, 0
    while x < vlim and added < most and len(pts) < 2 * h2:
        pts.append((x, 0.0)); x += 10; added += 1
pts = np.array(pts)
out(np.polyfit(pts[:, 0], pts[:, 1], order)[::-1], len(pts))
)PY";

TEST(StitchSelection, FitsMatchPolyfit)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    const int32_t height = 400;
    std::mt19937 random(4);
    std::normal_distribution<double> noise(0, 1.5);
    for (const int32_t kind : {3, 2}) {
        SCOPED_TRACE(kind);
        sSplitCrop crop(64, height, 3271 - 32, 200, 8);
        crop.fCrop.fBlackSD = 30;
        CStitchCorrection s(crop.Crop(3271 - 32, 200), "", false);
        for (int32_t c = 0; c < 4; ++c) {
            s.fSecondPassStat[kind].fMeanOfLeft[c] = 400;
            s.fSecondPassStat[kind].fMeanOfDiff[c] = 8;
        }
        s.fSecondPassStat[kind].fDiffScore = 1;
        auto windows = std::make_unique<sStitchWindowStat[]>(height);
        std::vector<double> input = {
            double(kind), 0, 200, double(s.fValueLimit[2]), double(s.fEvenHeight), double(s.fCorrectionLimit[kind])};
        for (int32_t r = 0; r < height; ++r) {
            sStitchWindowStat& w = windows[r];
            const double level = 300 + 200 * std::sin(r / 60.0);
            for (int32_t k = 0; k < 2; ++k) {
                const double step = kind == 3 ? -6 + 0.04 * (200 + r) : -8 + 0.03 * level;
                w.fMeanLeft[k] = level + step;
                w.fMeanRight[k] = level;
                w.fWindowDiff[k] = step + noise(random);
                w.fAcceptCount[k] = r % 9 == 4 ? 0 : 30;
            }
            if (r % 13 == 6)
                w.fMeanLeft[0] += 500;   // beyond the limit: the row is not used
            if (w.fAcceptCount[0] > 0)
                input.insert(input.end(), {double(r), w.fMeanLeft[0], w.fMeanLeft[1], w.fMeanRight[0], w.fMeanRight[1],
                                           w.fWindowDiff[0], w.fWindowDiff[1]});
        }
        const bool fitted = kind == 3 ? s.FitYCorrection(windows.get()) : s.FitLinearCorrection(windows.get());
        ASSERT_TRUE(fitted);
        const sPolynomialRecord& poly = kind == 3 ? s.fYCorrPoly : s.fLinearPoly;
        ASSERT_GE(poly.order, 1);
        input[1] = poly.order;
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy(kFitScript, input, reference));
        ASSERT_EQ(reference.size(), size_t(poly.order) + 2);
        for (int32_t k = 0; k <= poly.order; ++k)
            EXPECT_NEAR(poly.coefficients[k], reference[k], 1e-9 * std::fabs(reference[k]) + 1e-12) << k;
        EXPECT_EQ(kind == 3 ? s.fYFitPoints : s.fLinearFitPoints, int32_t(reference.back()));
    }
}

TEST(StitchSelection, FitChecks)
{
    CInstalledDebugManager<> debug;
    sTableFixture f(400);
    CStitchCorrection& s = f.fStitch;
    for (int32_t c = 0; c < 4; ++c) {
        s.fSecondPassStat[2].fMeanOfLeft[c] = s.fSecondPassStat[3].fMeanOfLeft[c] = 400;
        s.fSecondPassStat[2].fMeanOfDiff[c] = 8;
    }
    s.fSecondPassStat[2].fDiffScore = s.fSecondPassStat[3].fDiffScore = 1;
    // Linear fits: order 1 with constant and slope of one sign, order 2 all positive, never kept.
    std::vector<double> sameSign = {2, 0.001};
    EXPECT_FALSE(s.CheckLinearFit(1, sameSign, s.fLinearPoly, 1, 100));
    std::vector<double> opposite = {-4, 0.02};
    EXPECT_TRUE(s.CheckLinearFit(1, opposite, s.fLinearPoly, 1, 100));
    s.fLinearPoly.Clear();
    std::vector<double> positive = {2, 0.001, 1e-7};
    EXPECT_FALSE(s.CheckLinearFit(2, positive, s.fLinearPoly, 1, 100));
    std::vector<double> tooSteep = {-2, 0.0625};   // 64 at level 1056, beyond it from 1057
    EXPECT_FALSE(s.CheckLinearFit(1, tooSteep, s.fLinearPoly, 1, 100));
    EXPECT_EQ(s.CheckOrderSanity(1, tooSteep.data()), 1057);
    const double small[] = {1.9};
    EXPECT_FALSE(s.IsLinearCorrectionSignificant(0, small));

    // A y fit keeping only order 0 is no fit; fifteen rows in a band are too few.
    auto windows = std::make_unique<sStitchWindowStat[]>(400);
    for (int32_t r = 0; r < 400; ++r)
        for (int32_t k = 0; k < 2; ++k) {
            windows[r].fMeanLeft[k] = 408;
            windows[r].fMeanRight[k] = 400;
            windows[r].fWindowDiff[k] = 8 + (r % 2 ? 0.5 : -0.5);
            windows[r].fAcceptCount[k] = 30;
        }
    EXPECT_FALSE(s.FitYCorrection(windows.get()));
    EXPECT_EQ(s.fYCorrPoly.order, -1);
    for (int32_t r = 0; r < 400; ++r)
        windows[r].fWindowDiff[0] = windows[r].fWindowDiff[1] = -8 + 0.04 * r;
    EXPECT_TRUE(s.FitYCorrection(windows.get()));
    EXPECT_EQ(s.fYCorrPoly.order, 1);
    s.fYCorrPoly.Clear();
    for (int32_t r = 15; r < 100; ++r)
        windows[r].fAcceptCount[1] = 0;   // rows 0..14 left below a quarter
    EXPECT_FALSE(s.FitYCorrection(windows.get()));
    windows[15].fAcceptCount[1] = 30;
    EXPECT_TRUE(s.FitYCorrection(windows.get()));
}

// The trial of the channel offsets on the seam samples: the right offsets improve most samples,
// the wrong sign is rejected; short segments do not count against the model.
TEST(StitchSelection, ModelTrialOnSeamSamples)
{
    CInstalledDebugManager<> debug;
    std::mt19937 random(8);
    std::normal_distribution<double> noise(0, 15);
    const double steps[4] = {10, -6, -7, 11};
    for (const int32_t height : {200, 1000}) {
        sSplitCrop crop(48, height, 3271 - 24, 0, 8);
        crop.Fill([&](int32_t x, int32_t y) {
            return uint16_t(std::lround(150 + noise(random) + (x < 24 ? steps[2 * (y & 1) + (x & 1)] : 0)));
        });
        CStitchCorrection s(crop.Crop(3271 - 24, 0), "", false);
        s.fSamples[1] = std::make_unique<sStitchSample[]>(size_t(height));
        for (int32_t r = 0; r < height; ++r)
            s.fSamples[1][r].fAccepted[0] = s.fSamples[1][r].fAccepted[1] = 1;
        for (const double sign : {1.0, -1.0}) {
            SCOPED_TRACE(std::to_string(height) + " " + std::to_string(sign));
            for (int32_t c = 0; c < 4; ++c) {
                s.fLeftOffset[c] = -0.5 * sign * steps[c];
                s.fRightOffset[c] = 0.5 * sign * steps[c];
            }
            double improvement = 0, residual[3] = {};
            int32_t improved = 0, worse = 0;
            const bool accepted = s.EvaluateModel(1, nullptr, improvement, improved, worse, residual);
            EXPECT_EQ(accepted, sign > 0);
            EXPECT_EQ(improved > worse, sign > 0);
            EXPECT_EQ(improvement > 0, sign > 0);
        }
    }
    // Any other model number simulates nothing.
    sSplitCrop crop(48, 20, 3271 - 24, 0, 8);
    CStitchCorrection s(crop.Crop(3271 - 24, 0), "", false);
    auto samples = std::make_unique<sStitchSample[]>(20);
    sStitchSegmentTally tally;
    EXPECT_FALSE(s.EvaluateSegment(0, 20, 24, 4, 128, nullptr, samples.get(), tally));
}

}   // namespace
