/*
 * Checks the tone tables and the curve arithmetic behind them, from single factors up to whole
 * 65536-entry tables. Directly built CGradation objects are compared with values worked out by
 * hand. CGradationManager is then checked for which shared table it picks for an encoding and a
 * kind, and for its forward and inverse lookups. The eight shared tables are also recomputed by a
 * numpy script that goes through a temporary file, and that test is skipped where numpy is not
 * installed. A last test has sixteen threads ask for the shared tables at once and compares hashes
 * of what they saw.
 */
#include "NumpyReference.h"
#include "UGradation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Equals 0.18 to the power 1 / 2.2, the same expression the numpy script calls p. Curve points
// given around 0.5 are moved so that 0.5 lands here.
constexpr double kPivot = 0.4586564468643811;
constexpr int32_t kEntries = CGradation::kEntries;

// Copies the entries so that EXPECT_EQ compares contents; two raw pointers would compare as
// addresses.
std::vector<uint16_t> TableOf(const uint16_t* table)
{
    return std::vector<uint16_t>(table, table + kEntries);
}

// FNV-1a over the table's bytes.
uint64_t Hash(const uint16_t* table)
{
    // The bytes are taken in memory order, so the result depends on the machine's byte order. The
    // tests therefore compare hashes with each other within one run and hold no hash as a
    // constant.
    uint64_t hash = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const uint8_t*>(table);
    for (size_t i = 0; i < kEntries * sizeof(uint16_t); ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Curve points as parallel x and y arrays. The y values lie under the diagonal below 0.5 and over
// it above, for example 0.0859375 at 0.125, so the curve adds contrast around the middle.
const double kSetX[] = {0, 0.125, 0.25, 0.5, 0.75, 1.0};
const double kMediumY[] = {0, 0.0859375, 0.21875, 0.5, 0.76171875, 1.0};

}   // namespace

TEST(Gradation, CurveOnlyTables)
{
    // With the fifth argument true and no points, the table is the bare output encoding. Entry i
    // stands for i / 65536, so entry 32768 is 0.5 ^ (1 / 2.2) x 65536 = 47824.3, cut to 47824.
    const CGradation gamma(true, nullptr, nullptr, 0, true, 0, 0, 0, false);
    EXPECT_EQ(gamma.fTable[0], 0);
    EXPECT_EQ(gamma.fTable[32768], 47824);
    EXPECT_EQ(gamma.fTable[65535], 65535);

    const CGradation lStar(true, nullptr, nullptr, 0, true, 0, 0, 0, true);
    // The linear part of L* ends at 0.008856 x 65536 = 580.4, so entry 580 is the last one on the
    // straight segment and the cube root takes over at 581.
    const int32_t lastLinear = int32_t(0.008856451679035631 * 65536);
    for (int32_t i = 0; i <= lastLinear; ++i)
        ASSERT_EQ(lStar.fTable[i], uint16_t(903.2962962962963 * (i / 65536.0) / 100 * 65536)) << i;
    // Here 116 x 0.7937 - 16 gives 76.07, and 76.07 / 100 x 65536 is cut to 49852. The conversion
    // truncates, so the table has to truncate as well to match exactly.
    EXPECT_EQ(lStar.fTable[32768], uint16_t((116 * std::cbrt(0.5) - 16) / 100 * 65536));
    EXPECT_EQ(lStar.fTable[65535], 65535);
    EXPECT_TRUE(std::is_sorted(lStar.fTable.begin(), lStar.fTable.end()));
}

TEST(Gradation, PointsMoveAroundTheEncodedMidGrey)
{
    // Points below the pivot move to 2 x pivot x x, the others to 1 - 2 x (1 - pivot) x (1 - x).
    // So 0.25 becomes 0.2293, 0.5 becomes the pivot itself, and 0 and 1 stay where they are.
    const CGradation medium(true, kSetX, kMediumY, 6, false, 0, 25, 25, false);
    ASSERT_EQ(medium.fPointCount, 6);
    EXPECT_EQ(medium.fPointX[0], 0);
    EXPECT_DOUBLE_EQ(medium.fPointX[2], 0.22932822343219056);
    EXPECT_DOUBLE_EQ(medium.fPointX[3], kPivot);
    EXPECT_DOUBLE_EQ(medium.fPointX[5], 1);
    for (int32_t i = 1; i < 6; ++i)   // each point keeps its slope from the origin
        EXPECT_NEAR(medium.fPointY[i] / medium.fPointX[i], kMediumY[i] / kSetX[i], 1e-12) << i;
    // The slot after the last point stays zero, which shows that nothing is written beyond the
    // given count.
    EXPECT_EQ(medium.fPointX[6], 0);
    // The settings are stored scaled: exposure 25 / 50 = 0.5 and film 25 / 100 = 0.25.
    EXPECT_EQ(medium.fExposure, 0.5);
    EXPECT_EQ(medium.fFilmStrength, 0.25);
    EXPECT_EQ(medium.fWhitePoint, 1);

    // Fewer than two points, or no arrays, give the straight line.
    const double one[] = {0.5};
    const double line[] = {0, 1};
    // Two points on the diagonal, (0, 0) and (1, 1), serve as the reference. The move around the
    // pivot leaves both in place, so the curve remains the identity.
    const CGradation straight(true, line, line, 2, false, 0, 25, 25, false);
    for (const CGradation& g : {CGradation(true, one, one, 1, false, 0, 25, 25, false),
                                CGradation(true, nullptr, kMediumY, 6, false, 0, 25, 25, false),
                                CGradation(true, kSetX, nullptr, 6, false, 0, 25, 25, false)}) {
        EXPECT_EQ(g.fPointCount, 2);
        EXPECT_EQ(g.fTable, straight.fTable);
        // A curve factor is the curve's output divided by its input, so the straight line gives 1.
        EXPECT_DOUBLE_EQ(g.GetCurveFactor(0.3), 1);
    }
    // More points than the record holds are cut to its 32.
    std::vector<double> many(40);
    // All 40 points lie on the diagonal at distinct, rising x, so the count is the only thing in
    // the input that is out of the ordinary.
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = double(i) / 39;
    EXPECT_EQ(CGradation(true, many.data(), many.data(), 40, false, 0, 0, 0, false).fPointCount, CGradation::kMaxPoints);
}

TEST(Gradation, FactorHelpers)
{
    const CGradation g(true, kSetX, kMediumY, 6, false, 100, 25, 25, false);   // black point 0.125
    // Up to a quarter the exposure is a plain gain of 2 ^ (25 / 50) = 1.414.
    EXPECT_DOUBLE_EQ(g.GetExposureFactor(0.1), std::exp2(0.5));
    // Above a quarter a parabola m x^2 + o x + (1 - m - o) takes over. It meets the line h x at
    // 0.25 with the same slope and ends at (1, 1). With h = 1.414, m is -0.736 and o is 1.782, so
    // an input of 0.6 gives 0.758 and the factor is 0.758 / 0.6 = 1.264.
    const double h = std::exp2(0.5), m = (1 - h) * 16 / 9, o = h - m / 2;
    EXPECT_DOUBLE_EQ(g.GetExposureFactor(0.6), (m * 0.36 + o * 0.6 + (1 - m - o)) / 0.6);
    EXPECT_DOUBLE_EQ(g.GetExposureFactor(1), 1);

    // The helpers answer output divided by input, so inputs at or near zero need a rule of their
    // own: up to and including 1e-7 the factor is 0 instead of a quotient.
    for (double x : {0.0, 1e-7})
        for (double value : {g.GetCurveFactor(x), g.GetFilmFactor(true, x, 1), g.GetBlackPointFactor(x),
                             g.GetBlendedCurveFactor(true, x, 0.5)})
            EXPECT_EQ(value, 0);
    // Film at full strength is the film gain itself; at strength 0 it is no gain.
    for (double x : {0.05, 0.3, 0.9}) {
        SCOPED_TRACE(x);
        // A first argument of false switches the stage off whatever the strength, and an unused
        // stage is a gain of 1, not 0.
        EXPECT_DOUBLE_EQ(g.GetFilmFactor(false, x, 1), 1);
        EXPECT_DOUBLE_EQ(g.GetFilmFactor(true, x, 0), 1);
        EXPECT_DOUBLE_EQ(g.GetBlendedCurveFactor(true, x, 1), g.GetCurveFactor(x));
        EXPECT_DOUBLE_EQ(g.GetBlendedCurveFactor(true, x, 0), 1);
        EXPECT_DOUBLE_EQ(g.GetBlendedCurveFactor(false, x, 1), 1);
    }
    // The soft black point: zero below a - w, the straight b (x - a) above a + w, continuous at both.
    const double a = 0.125, b = 1 / 0.875, w = 0.0625 / b;
    EXPECT_EQ(g.GetBlackPointFactor(a - w), 0);
    // One billionth inside either end of the zone must give nearly the value at that end; a jump
    // between the pieces would show up here.
    EXPECT_NEAR(g.GetBlackPointFactor(a - w + 1e-9), 0, 1e-9);
    EXPECT_DOUBLE_EQ(g.GetBlackPointFactor(a + w), b * w / (a + w));
    EXPECT_NEAR(g.GetBlackPointFactor(a + w - 1e-9), b * w / (a + w), 1e-7);
    EXPECT_DOUBLE_EQ(g.GetBlackPointFactor(1), 1);
    // Without a black point there is no soft zone.
    EXPECT_DOUBLE_EQ(CGradation(true, nullptr, nullptr, 0, false, 0, 0, 0, false).GetBlackPointFactor(0.01), 1);
}

TEST(Gradation, FilmCurveKeepsItsAnchorsAndRises)
{
    const struct {
        int32_t fIndex;
        double fValue;
    } anchors[] = {{0, 0},          {1, 0.00078},    {8, 0.00623},    {32, 0.04002},    {64, 0.10433},   {128, 0.25961},
                   {256, 0.52069}, {512, 0.80486}, {768, 0.93986}, {1023, 0.99987}, {1024, 1}};
    // Exact comparison is right here because both sides are the same decimal constants, not
    // computed values. The anchors include both ends, 0 at index 0 and 1 at index 1024.
    for (const auto& anchor : anchors)
        EXPECT_EQ(kFilmCurve[anchor.fIndex], anchor.fValue) << anchor.fIndex;
    // Strictly rising, not merely non-falling: two equal neighbours would give a flat step where
    // the curve is interpolated between entries.
    for (int32_t i = 1; i < kFilmCurveEntries; ++i)
        ASSERT_GT(kFilmCurve[i], kFilmCurve[i - 1]) << i;
}

TEST(GradationManager, SelectsByEncodingAndKind)
{
    // With encoding 1 the kinds 0, 1, 2, 3, 5 and 7 have tables of their own and the other kinds
    // tried fall back to medium. With the encodings 0, 2 and 3 kind 7 gives plain L* and the other
    // kinds tried give medium L*.
    const struct {
        int32_t fEncoding, fKind;
        eToneTable fTable;
    } cases[] = {
        {1, 0, eToneTable::kContrast}, {1, 1, eToneTable::kLinear},   {1, 2, eToneTable::kMedium},
        {1, 3, eToneTable::kStrong},   {1, 4, eToneTable::kMedium},   {1, 5, eToneTable::kExposure},
        {1, 6, eToneTable::kMedium},   {1, 7, eToneTable::kGamma},    {1, 8, eToneTable::kMedium},
        {1, 99, eToneTable::kMedium},  {1, -1, eToneTable::kMedium},  {2, 7, eToneTable::kLStar},
        {2, 0, eToneTable::kMediumLStar}, {2, 5, eToneTable::kMediumLStar}, {2, -1, eToneTable::kMediumLStar},
        {0, 7, eToneTable::kLStar},    {3, 2, eToneTable::kMediumLStar},
    };
    // One manager goes through all cases in turn, so a choice left over from the previous case
    // would show as a wrong table.
    CGradationManager reused;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "encoding " << c.fEncoding << " kind " << c.fKind);
        const uint16_t* expected = GetToneTable(c.fTable);
        EXPECT_EQ(TableOf(CGradationManager(c.fKind, c.fEncoding).GetTable()), TableOf(expected));
        // SetKindAndEncoding answers the manager's own table, unlike SetKind further down, which
        // answers the shared one.
        EXPECT_EQ(reused.SetKindAndEncoding(c.fKind, c.fEncoding), reused.GetTable());
        EXPECT_EQ(TableOf(reused.GetTable()), TableOf(expected));
    }
    // The eight tables differ from each other.
    for (int32_t i = 0; i < 8; ++i)
        for (int32_t j = i + 1; j < 8; ++j)
            EXPECT_NE(Hash(GetToneTable(eToneTable(i))), Hash(GetToneTable(eToneTable(j)))) << i << " " << j;

    const CGradationManager standard;
    EXPECT_EQ(standard.GetEncoding(), 1);
    EXPECT_EQ(standard.GetKind(), 2);
    EXPECT_EQ(TableOf(standard.GetTable()), TableOf(GetToneTable(eToneTable::kMedium)));
    EXPECT_EQ(CGradationManager::GetDefaultTable(), GetToneTable(eToneTable::kMedium));
    // The strong curve's first raised point, as also written in the script's list for that table.
    EXPECT_EQ(standard.fCurve3Y[1], 0.05859375);
    EXPECT_EQ(standard.fCurve2Count, 6);

    CGradationManager manager(2, 1);
    EXPECT_EQ(manager.SetKind(7), GetToneTable(eToneTable::kGamma));   // answers the shared table
    EXPECT_EQ(manager.GetKind(), 7);
    EXPECT_EQ(manager.Lookup(32768), 47824);
    // Indices outside the table are held to its ends, so 70000 reads entry 65535 and -3 reads
    // entry 0.
    EXPECT_EQ(manager.Lookup(70000), 65535);
    EXPECT_EQ(manager.Lookup(-3), 0);
}

TEST(GradationManager, InverseLookup)
{
    CGradationManager manager(1, 1);
    // The table now runs from 1000 to 1000 + 32767 = 33767, which leaves values below and above it
    // to ask for.
    for (int32_t i = 0; i < kEntries; ++i)
        manager.fTable[i] = uint16_t(1000 + i / 2);   // rises in steps of one every two entries
    EXPECT_EQ(manager.InverseLookup(999), 0);
    EXPECT_EQ(manager.InverseLookup(0), 0);
    // A value at or above the last entry answers exactly 1, and one below the first entry answers
    // 0.
    EXPECT_EQ(manager.InverseLookup(manager.fTable[65535]), 1);
    EXPECT_EQ(manager.InverseLookup(65535), 1);
    EXPECT_DOUBLE_EQ(manager.InverseLookup(1000), 1.0 / 65535);       // the last entry still at 1000
    // Entries 200 and 201 both hold 1100, and the later one is the answer.
    EXPECT_DOUBLE_EQ(manager.InverseLookup(1100), 201.0 / 65535);

    manager.SetKind(7);
    // In the brighter part of the gamma table neighbouring inputs share an output, so going there
    // and back may end one entry away from the start.
    for (int32_t i : {1000, 20000, 40000, 60000}) {
        const double back = manager.InverseLookup(manager.Lookup(i)) * 65535;
        EXPECT_GE(back, i - 1) << i;
        EXPECT_LE(back, i + 1) << i;
    }
}

// Every shared table against the same steps evaluated in numpy, with a natural spline of its own.
TEST(GradationManager, TablesMatchAnIndependentEvaluation)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // mkstemp replaces the six X characters in place, so this has to be a writable array.
    char path[] = "/tmp/zr-tones-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Just the name is needed from here on: the script writes the file through its path and the
    // test reads it back with a stream of its own.
    close(fd);
    // The film curve is the one input taken from the tested code; the script sees it as data and
    // interpolates it by itself.
    const std::vector<double> film(kFilmCurve, kFilmCurve + kFilmCurveEntries);
    // For the tone entries the script expands the toe, applies exposure, blends in the film curve,
    // compresses the toe, takes the 1 / 2.2 power and then the spline. Its list of eight must stay
    // in eToneTable order, since one index serves both sides of the comparison below. The tables
    // go to the file as little-endian 16-bit values, and out(1) merely reports the end of the
    // script.
    const std::string script = std::string(R"(
K = data
eps = 216 / 24389; kappa = 24389 / 27
p = 0.18 ** (1 / 2.2)
x = np.arange(65536) / 65536.0
def lstar(v):
    return np.where(v > eps, (116 * np.cbrt(v) - 16) / 100, kappa * v / 100)
def entry(y):
    v = np.nan_to_num(y * 65536, nan=0.0)
    return np.where(v <= 0, 0, np.where(v >= 65535, 65535, np.floor(np.maximum(v, 0)))).astype('<u2')
def natural_spline(px, py):
    n = len(px); h = np.diff(px)
    A = np.zeros((n, n)); r = np.zeros(n); A[0, 0] = A[-1, -1] = 1
    for i in range(1, n - 1):
        A[i, i - 1] = h[i - 1]; A[i, i] = 2 * (h[i - 1] + h[i]); A[i, i + 1] = h[i]
        r[i] = 6 * ((py[i + 1] - py[i]) / h[i] - (py[i] - py[i - 1]) / h[i - 1])
    M = np.linalg.solve(A, r)
    def s(v):
        k = np.clip(np.searchsorted(px, v, side='right') - 1, 0, n - 2)
        a = (px[k + 1] - v) / h[k]; b = (v - px[k]) / h[k]
        return a * py[k] + b * py[k + 1] + ((a**3 - a) * M[k] + (b**3 - b) * M[k + 1]) * h[k]**2 / 6
    return s
def film_curve(v):
    pos = 1024 * v
    i = np.clip(np.floor(pos), 0, 1023).astype(int)
    return K[i] + (pos - i) * (K[i + 1] - K[i])
def tone(ys, film, exposure, lstar_out):
    px = np.array([0, 0.125, 0.25, 0.5, 0.75, 1.0]) if ys is not None else np.array([0.0, 1.0])
    py = np.array(ys) if ys is not None else np.array([0.0, 1.0])
    if ys is not None:
        moved = np.where(px < p, 2 * p * px, 1 - 2 * (1 - p) * (1 - px))
        py[1:] = moved[1:] * py[1:] / px[1:]
        px = np.concatenate([[px[0]], moved[1:]])
    s = natural_spline(px, py)
    # toe expansion (linear up to a quarter, then a parabola through (1, 1))
    x1 = np.where(x <= 0.25, 1.2195130500620739 * x, -0.39024542233257575 * x * x + 1.4146357612283618 * x - 0.024390338895786012)
    h = 2.0 ** (exposure / 50); m = (1 - h) * 16 / 9; o = h - m / 2
    x2 = np.where(x1 <= 0.25, h * x1, m * x1 * x1 + o * x1 + (1 - m - o))
    f = film / 100
    x3 = np.where(x2 <= 1e-7, 0, (1 - f) * x2 + f * film_curve(x2) ** 1.8)
    x4 = np.where(x3 <= 0.25, 0.8199994251386645 * x3, 0.3200010219757075 * x3 * x3 + 0.6599989141508108 * x3 + 0.020000063873481744)
    x4 = x4 ** (1 / 2.2)
    x5 = np.where(x4 <= 1e-7, 0, s(x4))
    if lstar_out:
        x5 = lstar(np.maximum(x5, 0) ** 2.2)
    return entry(x5)
def contrast(a, b, strength):
    c = strength / 50
    r = x ** (1 / b) * 65536
    d = np.where(r < 32768, c * r * r / 32768 - c * r, c * (65536 - r) - c * (65536 - r) ** 2 / 32768)
    v = ((r + d) / 65536) ** (1 / a) * 65536
    return np.where(v < 0, 0, np.where(v >= 65535, 65535, np.floor(np.maximum(v, 0)))).astype('<u2')
tables = [contrast(0.76, 4.1, 48),
          tone([0, 0.125, 0.25, 0.5, 0.75, 1.0], 25, 25, False),
          tone([0, 0.0859375, 0.21875, 0.5, 0.76171875, 1.0], 25, 25, False),
          tone([0, 0.05859375, 0.1875, 0.5, 0.78125, 1.0], 25, 25, False),
          tone(None, 0, 25, False),
          tone([0, 0.0859375, 0.21875, 0.5, 0.76171875, 1.0], 25, 25, True),
          entry(x ** (1 / 2.2)), entry(lstar(x))]
np.concatenate(tables).tofile(')") + path + R"(')
out(1)
)";
    std::vector<double> done;
    const bool ran = RunNumpy(script, film, done);
    std::vector<uint16_t> expected(8 * kEntries);
    {
        // The inner block closes the stream before the file is removed. A file shorter than eight
        // tables sets the fail bit, so good() also proves that the full length arrived.
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * sizeof(uint16_t)));
        ASSERT_TRUE(in.good());
    }
    std::remove(path);
    ASSERT_TRUE(ran);
    for (int32_t t = 0; t < 8; ++t) {
        const uint16_t* ours = GetToneTable(eToneTable(t));
        int32_t worst = 0, at = 0;
        for (int32_t i = 0; i < kEntries; ++i) {
            // The file holds the tables back to back, so entry i of table t sits at t x 65536 + i.
            const int32_t d = std::abs(int32_t(ours[i]) - int32_t(expected[size_t(t) * kEntries + i]));
            if (d > worst)
                worst = d, at = i;
        }
        // A difference of one is allowed because both sides truncate: a product that falls just
        // beside a whole number can be cut to either neighbour.
        EXPECT_LE(worst, 1) << "table " << t << " entry " << at;
    }
}

// The shared tables are filled once; threads that ask at the same time all wait for the same
// complete tables. Also run by hand under ThreadSanitizer.
TEST(GradationManager, ConcurrentFirstUseSeesCompleteTables)
{
    constexpr int32_t kThreads = 16;
    // Sized before the threads start. Each thread appends to its own inner vector, so the outer
    // one neither moves nor needs a lock.
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Holds every thread until all sixteen are running, so that the calls after it overlap
            // as much as possible.
            start.arrive_and_wait();
            // Even threads use encoding 1 and odd ones encoding 2, and threads eight apart build
            // the same manager.
            CGradationManager manager(t % 8, 1 + t % 2);
            seen[t].push_back(Hash(manager.GetTable()));
            for (int32_t which = 0; which < 8; ++which)
                seen[t].push_back(Hash(GetToneTable(eToneTable(which))));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int32_t t = 0; t < kThreads; ++t) {
        // The first hash belongs to the thread's own manager and differs by thread, so it is left
        // out here and compared separately below.
        EXPECT_EQ(std::vector<uint64_t>(seen[t].begin() + 1, seen[t].end()),
                  std::vector<uint64_t>(seen[0].begin() + 1, seen[0].end()))
            << "thread " << t;
        EXPECT_EQ(seen[t][0], Hash(CGradationManager(t % 8, 1 + t % 2).GetTable())) << "thread " << t;
    }
}
