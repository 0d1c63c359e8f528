// The raw sensor statistics against numpy models written from their definitions, on seeded
// arrays: exact for integer results, within 1e-9 relative for the others. The scanner and the
// grid map are checked on planted spots and hand-made grids.
#include "NumpyReference.h"
#include "USensorStatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {
// A seeded image of samples spread over the 16-bit range.
std::vector<uint16_t> SeededImage(size_t count, uint32_t seed, uint32_t low = 1000, uint32_t span = 60000)
{
    std::vector<uint16_t> samples(count);
    for (uint16_t& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = uint16_t(low + (seed >> 8) % span);
    }
    return samples;
}

std::vector<double> AsDoubles(const std::vector<uint16_t>& samples)
{
    return std::vector<double>(samples.begin(), samples.end());
}

// Our results against the model's, in order: integers exactly, the rest within 1e-9 relative.
void ExpectMatches(const std::vector<double>& ours, const std::vector<bool>& exact, const std::vector<double>& model)
{
    ASSERT_EQ(ours.size(), model.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("result " + std::to_string(i));
        if (exact[i])
            EXPECT_EQ(ours[i], model[i]);
        else
            EXPECT_NEAR(ours[i], model[i], 1e-9 * std::max(1.0, std::fabs(model[i])));
    }
}

class CResults {
public:
    void Int(double v) { Add(v, true); }
    void Real(double v) { Add(v, false); }
    std::vector<double> fValues;
    std::vector<bool> fExact;

private:
    void Add(double v, bool exact)
    {
        fValues.push_back(v);
        fExact.push_back(exact);
    }
};

constexpr int32_t kW = 24, kH = 20;

// The models, from the definitions of the statistics.
constexpr const char* kLineModel = R"(
img = data.astype(np.int64).reshape(20, 24)
flat = img.ravel()
def med3(a, b, c): return a + b + c - max(a, b, c) - min(a, b, c)
def median_window(s, count):
    if count < 2: return s[0]
    n = count + 1 if count % 2 == 0 else count
    n = min(n, 31)
    return sorted(s[:n])[n // 2]
def trimmed(s, count):
    t = sum(s[:count]) - max(s[:count]) - min(s[:count]); n = count - 2
    return (t + n // 2) // n, t % n
def robust_line_mean(s, start, end, step, running):
    if start + 2 * step >= end: return 0.0
    if running:
        meds = []; k = 0
        while start + (k + 1) * step < end - step:
            p = start + k * step; meds.append(med3(s[p], s[p + step], s[p + 2 * step])); k += 1
        return sum(meds) / len(meds)
    rest = [s[i] for i in range(start + 2 * step, end, step)]
    return (med3(s[start], s[start + step], s[start + 2 * step]) + sum(rest)) / (1 + len(rest))
def line(start, step, count): return np.array([flat[start + i * step] for i in range(count)], dtype=np.int64)
def lmean(l, robust):
    if robust: return sum(med3(l[i - 1], l[i], l[i + 1]) for i in range(1, len(l) - 1)) / (len(l) - 2)
    return l.sum() / len(l)
row = lambda r: line(24 * r, 1, 24)
col5 = line(5, 24, 20)
res = []
res.append(min(sum(flat[:5]) - max(flat[:5]) - min(flat[:5]), 65535)); res.append(65535)
for c in (1, 2, 31, 32, 40): res.append(median_window(list(flat), c))
ints = [int(v) - 30000 for v in flat[:41]]
for c in (1, 2, 31, 32, 40): res.append(median_window(ints, c))
for c in (3, 10, 31): res.extend(trimmed(list(flat), c))
for (st, en, sp) in ((0, 24, 1), (1, 24, 2), (3, 3 + 24 * 19 + 1, 24), (5, 7, 1), (5, 8, 1)):
    res.append(robust_line_mean(flat, st, en, sp, True)); res.append(robust_line_mean(flat, st, en, sp, False))
for l in (row(2), col5, line(1, 2, 12)): res.append(lmean(l, False)); res.append(lmean(l, True))
res.append(np.std(row(2), ddof=1)); res.append(lmean(col5, False)); res.append(np.std(col5, ddof=1))
m0, m1, m2 = lmean(row(0), False), lmean(row(1), False), lmean(row(2), False)
res.append((m2 - m0) / (m1 - m0)); res.append(m2 / m1); res.append((m0 - m2) / (m1 - m0))
meds = [med3(img[r, 1 + 2 * i], img[r + 1, 1 + 2 * i], img[r + 2, 1 + 2 * i]) for r in range(4) for i in range(10)]
res.append(sum(meds) / len(meds))
vals = []
for r in range(18):
    R = med3(img[r, 2], img[r + 1, 2], img[r + 2, 2])
    v = [(img[r + k, 3] - 100.0 - R * 0.5) / R for k in range(3)]
    vals.append(sorted(v)[1])
res.append(sum(vals) / len(vals))
def med7(d, i): return sorted(d[i:i + 7])[3]
dc = row(2) - row(0); db = row(1) - row(0)
res.append(sum(med7(dc, i) for i in range(18)) / sum(med7(db, i) for i in range(18)))
ys = [med7(db, i) for i in range(18)]; xs = [i + 3 for i in range(18)]
slope, icept = np.polyfit(xs, ys, 1); res.append(-icept / slope)
cm = [sorted(img[y:y + 7, x])[3] for x in range(2, 10) for y in range(1, 9)]
res.append(sum(cm)); res.append(len(cm))
def chan_means(block):
    sums = [0] * 4; counts = [0] * 4
    for y in range(block.shape[0]):
        for x in range(2, block.shape[1] - 2):
            c = ((y & 1) << 1) | (x & 1)
            sums[c] += med3(block[y, x - 2], block[y, x], block[y, x + 2]); counts[c] += 1
    m = [sums[c] / counts[c] for c in range(4)]
    return m, sum(m) / 4
m, total = chan_means(img[0:6]); res.extend(m); res.append(total)
res.append(chan_means(img[6:8])[1] / chan_means(img[4:6])[1])
a = [float(v) for v in flat[100:104]]; b = [float(v) for v in flat[110:114]]
d = 0 if a[0] + b[0] <= a[3] + b[3] else 3
for ch in (1, 2): res.append(((b[ch] - a[ch]) - (b[d] - a[d])) / (b[d] - a[d]))
q = [int(v) for v in flat[200:204]]
for (h, v) in ((0.03, 0.05), (2.0, 0.0), (-0.9, -0.9)):
    res.extend(min(max(np.floor(q[i] - h * q[i ^ 1] - v * q[i ^ 2] + 0.5), 0), 65535) for i in range(4))
x, y = np.linalg.solve([[2.0, 1.0], [1.0, 3.0]], [5.0, 10.0]); res.extend([1, x, y, 0, 1])
for p in (2, 3):
    for i in range(3):
        xa, xb = 20000 / 65535, 50000 / 65535
        c = np.linalg.solve([[xa, xa ** p], [xb, xb ** p]], [flat[300 + 2 * i] / 65535, flat[301 + 2 * i] / 65535])
        res.extend(c)
coef = [0.01, 0.9, 0.2, -0.3, 0.15, -0.05, 0.02, 0.01]
for v in (0, 1234, 65535): res.append(np.polyval(coef[::-1], v / 65535) * 65535)
def bilinear(x, y):
    x = min(max(x, 0.0), 23.0); y = min(max(y, 0.0), 19.0)
    x0, y0 = int(x), int(y); x1, y1 = min(x0 + 1, 23), min(y0 + 1, 19); fx, fy = x - x0, y - y0
    top = img[y0, x0] * (1 - fx) + img[y0, x1] * fx; bot = img[y1, x0] * (1 - fx) + img[y1, x1] * fx
    return top * (1 - fy) + bot * fy
for (x, y) in ((3.25, 4.75), (-5.0, 2.5), (30.0, 19.9), (23.0, 19.0)): res.append(bilinear(x, y))
res.extend(((int(v) & 0xFF) << 8) | (int(v) >> 8) for v in flat[:3])
out(np.array(res, dtype=float))
)";
}   // namespace

TEST(SensorStatistics, LineAndWindowStatisticsMatchTheirModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    const std::vector<uint16_t> img = SeededImage(kW * kH, 7);
    const uint16_t* p = img.data();
    const auto row = [&](int32_t r) { return sStridedLine{p + kW * r, 1, kW}; };
    const sStridedLine col5{p + 5, kW, kH};
    CResults r;

    r.Int(RobustSumOf5(p));
    const uint16_t bright[5] = {65535, 65535, 65535, 65535, 65535};
    r.Int(RobustSumOf5(bright));
    for (int32_t c : {1, 2, 31, 32, 40})
        r.Int(MedianOfWindow(p, c));
    std::vector<int32_t> ints(41);
    for (size_t i = 0; i < ints.size(); ++i)
        ints[i] = int32_t(img[i]) - 30000;
    for (int32_t c : {1, 2, 31, 32, 40})
        r.Int(MedianOfWindowInt(ints.data(), c));
    for (int32_t c : {3, 10, 31}) {
        int32_t remainder = -1;
        r.Int(TrimmedMean(p, c, &remainder));
        r.Int(remainder);
    }
    const int32_t lineCases[][3] = {{0, 24, 1}, {1, 24, 2}, {3, 3 + 24 * 19 + 1, 24}, {5, 7, 1}, {5, 8, 1}};
    for (const auto& c : lineCases) {
        r.Real(RobustLineMean(p, c[0], c[1], c[2], true));
        r.Real(RobustLineMean(p, c[0], c[1], c[2], false));
    }
    for (const sStridedLine& line : {row(2), col5, sStridedLine{p + 1, 2, 12}}) {
        r.Real(LineMean(line, false));
        r.Real(LineMean(line, true));
    }
    r.Real(LineStdDev(row(2)));
    double mean = 0, deviation = 0;
    LineMeanStdDev(col5, mean, deviation);
    r.Real(mean);
    r.Real(deviation);
    const sStridedLine r0 = row(0), r1 = row(1), r2 = row(2);
    r.Real(LinePositionRatio(&r0, r1, r2));
    r.Real(LinePositionRatio(nullptr, r1, r2));
    r.Real(LineLevelRatio(r0, r1, r2));
    r.Real(VerticalMedianMean(p + 1, kW, 2, 10, 6));
    r.Real(RelativeExcess(p + 2, p + 3, 100.0, kW, kH, 0.5));
    r.Real(MedianDifferenceRatio(p, p + kW, p + 2 * kW, 1, kW));
    r.Real(ZeroCrossingOfMedianDifference(p, p + kW, 1, kW));
    int64_t sum = 0, count = 0;
    SumColumnMedians(sum, count, p, kW, 2, 1, 10, 15);
    r.Int(double(sum));
    r.Int(double(count));
    double means[4] = {};
    const double total = ChannelMedianMeans(means, p, kW, kW, 6);
    for (double m : means)
        r.Real(m);
    r.Real(total);
    r.Real(ChannelRatio(p + 4 * kW, kW, kW));
    double a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = img[100 + size_t(i)];
        b[i] = img[110 + size_t(i)];
    }
    for (int32_t channel : {1, 2})
        r.Real(ChannelCrosstalkRatio(a, b, channel));
    const double mixes[][2] = {{0.03, 0.05}, {2.0, 0.0}, {-0.9, -0.9}};
    for (const auto& mix : mixes) {
        uint16_t quad[4] = {img[200], img[201], img[202], img[203]};
        ApplyQuadCrosstalk(quad, mix[0], mix[1]);
        for (uint16_t v : quad)
            r.Int(v);
    }
    double x = 0, y = 0;
    r.Int(Solve2x2(2, 1, 1, 3, 5, 10, x, y));
    r.Real(x);
    r.Real(y);
    r.Int(Solve2x2(1, 2, 2, 4 + 1e-16, 1, 1, x, y));   // singular within 1e-15
    r.Int(Solve2x2(1e-7, 0, 0, 1e-7, 1, 1, x, y));     // a determinant of 1e-14 still solves
    for (int32_t power : {2, 3}) {
        double coefficients[6] = {};
        EXPECT_TRUE(FitTwoTermPower(coefficients, p + 300, 20000, 50000, 3, power));
        for (double c : coefficients)
            r.Real(c);
    }
    const double polynomial[8] = {0.01, 0.9, 0.2, -0.3, 0.15, -0.05, 0.02, 0.01};
    for (double v : {0.0, 1234.0, 65535.0})
        r.Real(EvalPolynomial7(polynomial, v));
    const double points[][2] = {{3.25, 4.75}, {-5.0, 2.5}, {30.0, 19.9}, {23.0, 19.0}};
    for (const auto& at : points)
        r.Real(BilinearSample(p, kW, kH, 1, kW, at[0], at[1]));
    uint16_t swapped[3] = {img[0], img[1], img[2]};
    SwapBytes16(swapped, 3);
    for (uint16_t v : swapped)
        r.Int(v);

    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kLineModel, AsDoubles(img), model));
    ExpectMatches(r.fValues, r.fExact, model);
}

TEST(SensorStatistics, ShortAndEmptyInputsAnswerZero)
{
    const uint16_t s[3] = {5, 9, 7};
    int32_t remainder = 3;
    EXPECT_EQ(MedianOfWindow(nullptr, 5), 0);
    EXPECT_EQ(MedianOfWindow(s, 0), 0);
    EXPECT_EQ(TrimmedMean(s, 2, &remainder), 0);
    EXPECT_EQ(remainder, 0);
    EXPECT_EQ(RobustLineMean(s, 0, 2, 1, true), 0);
    EXPECT_EQ(RobustLineMean(s, 0, 3, 0, true), 0);
    EXPECT_EQ(RobustLineMean(s, 0, 3, 1, true), 7);
    EXPECT_EQ(LineMean({s, 1, 0}, false), 0);
    EXPECT_EQ(LineMean({s, 1, 2}, true), 0);
    EXPECT_EQ(LineStdDev({s, 1, 1}), 0);
    const sStridedLine same{s, 0, 3};
    EXPECT_EQ(LinePositionRatio(&same, same, same), 0);
    EXPECT_EQ(LineLevelRatio(same, same, same), 0);
    EXPECT_EQ(VerticalMedianMean(s, 1, 1, 1, 2), 0);
    EXPECT_EQ(RelativeExcess(s, s, 0, 1, 2, 1), 0);
    const uint16_t zeros[32] = {};
    EXPECT_EQ(RelativeExcess(zeros, s, 0, 1, 3, 1), 0);
    EXPECT_EQ(MedianDifferenceRatio(zeros, zeros, zeros, 1, 8), 0);
    EXPECT_EQ(ZeroCrossingOfMedianDifference(zeros, zeros, 1, 8), 0);
    EXPECT_EQ(ChannelMedianMeans(nullptr, s, 3, 3, 1), 0);
    EXPECT_EQ(ChannelRatio(zeros, 8, 8), 0);
    const double levels[4] = {1, 1, 1, 1};
    EXPECT_EQ(ChannelCrosstalkRatio(levels, levels, 1), 0);
    double coefficients[2] = {};
    EXPECT_FALSE(FitTwoTermPower(coefficients, s, 20000, 50000, 1, 1));
    EXPECT_FALSE(FitTwoTermPower(coefficients, s, 20000, 50000, 1, 4));
    EXPECT_FALSE(FitTwoTermPower(coefficients, s, 30000, 30000, 1, 2));
    EXPECT_EQ(BilinearSample(s, 0, 0, 1, 1, 0, 0), 0);
    std::vector<uint32_t> bins(kHistogramBins, 0);
    EXPECT_EQ(HistogramMean(bins.data()), 0);
    EXPECT_EQ(HistogramVariance(bins.data()), 0);
    double ratios[6] = {};
    double level = -1;
    EXPECT_FALSE(MeasureEdgeRatios(s, 3, 3, 1, ratios, level));
}

TEST(SensorStatistics, HistogramsMatchTheirModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    const int32_t width = 64, height = 48;
    const std::vector<uint16_t> img = SeededImage(size_t(width) * height, 11, 20000, 20000);
    std::vector<uint32_t> bins(kHistogramBins, 7);
    ChannelHistogram(bins.data(), img.data(), width, height, width);
    CResults r;
    r.Real(HistogramMean(bins.data()));
    r.Real(HistogramVariance(bins.data()));
    for (int32_t n : {0, 30000, 65536, 70000})
        r.Int(double(HistogramSumBelow(bins.data(), n)));
    for (int32_t i : {-4, 0, 30000, 65535, 70000})
        r.Int(double(HistogramSumFrom(bins.data(), i)));
    r.Int(bins[img[0]]);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(R"(
v = data.astype(np.int64).reshape(48, 64)[0::2, 0::2].ravel()
bins = np.bincount(v, minlength=65536)
res = [v.mean(), np.var(v)]
res += [bins[:min(max(n, 0), 65536)].sum() for n in (0, 30000, 65536, 70000)]
res += [bins[max(i, 0):].sum() for i in (-4, 0, 30000, 65535, 70000)]
res.append(bins[int(data[0])])
out(np.array(res, dtype=float))
)",
                         AsDoubles(img), model));
    ExpectMatches(r.fValues, r.fExact, model);
}

TEST(SensorStatistics, GridStatisticsGainsAndTheirApplicationMatchTheirModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    const int32_t across = 4, down = 3, size = 8, width = across * size, height = down * size;
    const std::vector<uint16_t> img = SeededImage(size_t(width) * height, 23, 10000, 30000);
    CResults r;
    for (int32_t phase : {0, 1})
        for (int32_t kind = 0; kind < 4; ++kind) {
            std::vector<uint16_t> values(4 * across * down, 0);
            GridChannelStats(values.data(), img.data(), width, across, down, size, kind, phase);
            for (uint16_t v : values)
                r.Int(v);
        }
    // Gains from the kind-1 means, over the whole grid and over the centre (cells (1, 1), (2, 1)).
    std::vector<uint16_t> gains(4 * across * down);
    for (bool centre : {false, true}) {
        GridChannelStats(gains.data(), img.data(), width, across, down, size, 1, 0);
        GridToGains(gains.data(), across, down, centre, 0.75);
        for (uint16_t g : gains)
            r.Int(g);
    }
    std::vector<uint16_t> applied = img;
    applied[5] = 65535;   // with a gain above 1 the product is limited
    ApplyGainGrid(applied.data(), width, width, height, gains.data(), across, down, size);
    for (uint16_t v : applied)
        r.Int(v);

    std::vector<double> input = AsDoubles(img);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(R"(
img = data.astype(np.int64).reshape(24, 32)
A, D, S = 4, 3, 8
def med3(a, b, c): return a + b + c - max(a, b, c) - min(a, b, c)
def rnd(v): return float(min(max(np.floor(v + 0.5), 0), 65535)) if v > 0 else 0.0
def stats(kind, phase):
    vals = []
    for cy in range(D):
        for cx in range(A):
            groups = [[] for _ in range(4)]
            for y in range(cy * S, cy * S + S):
                for x in range(cx * S, cx * S + S):
                    c = (((y & 1) << 1) | (x & 1)) ^ phase
                    if kind == 0:
                        if x - 2 < cx * S or x + 2 >= cx * S + S: continue
                        groups[c].append(med3(img[y, x - 2], img[y, x], img[y, x + 2]))
                    else:
                        groups[c].append(int(img[y, x]))
            for g in groups:
                n = float(len(g)); m = sum(g) / n
                if kind <= 1: vals.append(rnd(m))
                else:
                    sd = np.sqrt(max(0.0, sum(v * v for v in g) / n - m * m))
                    vals.append(rnd(sd * (10.0 if kind == 3 else 1.0)))
    return vals
res = []
for phase in (0, 1):
    for kind in range(4): res += stats(kind, phase)
def gains(centre):
    v = np.array(stats(1, 0)).reshape(D, A, 4)
    part = v[1:D - 1, 1:A - 1] if centre else v
    M = part.reshape(-1, 4).mean(axis=0); Mm = M.mean()
    g = []
    for cell in v.reshape(-1, 4):
        cm = cell.mean()
        for c in range(4):
            g.append(rnd(32768.0 * (1 + 0.75 * ((M[c] / Mm) / (cell[c] / cm) - 1))))
    return g
res += gains(False)
g = np.array(gains(True)).reshape(D, A, 4); res += list(g.ravel())
src = img.copy(); src[0, 5] = 65535
for y in range(24):
    gy = min(max((y + 0.5) / S - 0.5, 0.0), D - 1.0); y0 = int(gy); y1 = min(y0 + 1, D - 1); fy = gy - y0
    for x in range(32):
        gx = min(max((x + 0.5) / S - 0.5, 0.0), A - 1.0); x0 = int(gx); x1 = min(x0 + 1, A - 1); fx = gx - x0
        c = ((y & 1) << 1) | (x & 1)
        top = g[y0, x0, c] + (g[y0, x1, c] - g[y0, x0, c]) * fx
        bot = g[y1, x0, c] + (g[y1, x1, c] - g[y1, x0, c]) * fx
        gain = int(np.floor(top + (bot - top) * fy + 0.5))
        res.append(min(int(src[y, x]) * gain, 65535 << 15) >> 15)
out(np.array(res, dtype=float))
)",
                         input, model));
    ExpectMatches(r.fValues, r.fExact, model);

    // The product of a bright sample and a strong gain is limited, not wrapped.
    for (const uint16_t gain : {uint16_t(40000), uint16_t(65535), uint16_t(16384)}) {
        std::vector<uint16_t> bright(4, 65535);
        const uint16_t cell[4] = {gain, gain, gain, gain};
        ApplyGainGrid(bright.data(), 2, 2, 2, cell, 1, 1, 2);
        EXPECT_EQ(bright, std::vector<uint16_t>(4, gain == 16384 ? 32767 : 65535));
    }
}

TEST(SensorStatistics, EdgeRatiosAreMeasuredWhereTheLevelFirstDoubles)
{
    // Dark left of column 40, a bright ramp to the right of it.
    const int32_t size = 120;
    std::vector<uint16_t> frame(size_t(size) * size);
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            frame[size_t(y) * size + x] = uint16_t(x < 40 ? 1000 : 5000 + 10 * x);
    double ratios[6] = {}, level = 0;
    ASSERT_TRUE(MeasureEdgeRatios(frame.data(), size, size, size, ratios, level));
    EXPECT_EQ(level, 5000 + 10 * 41);   // the median of seven around (41, 41)
    EXPECT_LT(ratios[0], 1.0);          // left
    EXPECT_GT(ratios[1], 1.0);          // right
    EXPECT_DOUBLE_EQ(ratios[2], 1.0);   // up
    EXPECT_DOUBLE_EQ(ratios[3], 1.0);   // down
    EXPECT_LT(ratios[4], 1.0);          // up-left
    EXPECT_GT(ratios[5], 1.0);          // down-right

    std::fill(frame.begin(), frame.end(), uint16_t(1000));
    EXPECT_FALSE(MeasureEdgeRatios(frame.data(), size, size, size, ratios, level));
    EXPECT_EQ(level, 0);
}

TEST(SensorStatistics, ConnectedBitsAreCollectedOnceWithinTheLimit)
{
    // A ring map of 4 rows of 6 bytes: a shape that wraps from the last row to the first.
    const uint8_t map[4][6] = {{0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}};
    std::vector<uint32_t> positions;
    EXPECT_EQ(CollectConnectedBits(&map[0][0], 0, 7, 6, 4, 100, positions), 3);   // row 7 is row 3
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<uint32_t>{0u << 16 | 3, 1u << 16 | 0, 1u << 16 | 3}));
    EXPECT_EQ(CollectConnectedBits(&map[0][0], 0, 3, 6, 4, 2, positions), 2);
    EXPECT_EQ(CollectConnectedBits(&map[0][0], 2, 0, 6, 4, 100, positions), 0);
    EXPECT_EQ(CollectConnectedBits(&map[0][0], 6, 0, 6, 4, 100, positions), 0);

    // A 40 x 3 word map: a diagonal line across the word border and a separate bit.
    std::vector<uint32_t> words(2 * 3, 0);
    const auto set = [&](int32_t x, int32_t y) { words[size_t(y) * 2 + size_t(x) / 32] |= 0x80000000u >> (x % 32); };
    set(30, 0), set(31, 1), set(32, 2), set(39, 0);
    EXPECT_EQ(CollectConnectedBits32(words.data(), 40, 3, 31, 1, 100, positions), 3);
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<uint32_t>{30u << 16 | 0, 31u << 16 | 1, 32u << 16 | 2}));
    EXPECT_EQ(CollectConnectedBits32(words.data(), 40, 3, 50, 1, 100, positions), 0);
}

namespace {
// A flat frame with dark squares of 6 x 6 pixels at the given levels (per mille).
std::vector<uint16_t> FrameWithSpots(int32_t width, int32_t height, const std::vector<std::array<int32_t, 5>>& spots)
{
    std::vector<uint16_t> frame(size_t(width) * height, 1000);
    for (const auto& s : spots)   // x, y, w, h, level
        for (int32_t y = s[1]; y < s[1] + s[3]; ++y)
            for (int32_t x = s[0]; x < s[0] + s[2]; ++x)
                frame[size_t(y) * width + x] = uint16_t(s[4]);
    return frame;
}
}   // namespace

TEST(SensorStatistics, DarkSpotScannerFindsSpotsBelowNinetySevenPercent)
{
    const int32_t width = 128, height = 96;
    const std::vector<uint16_t> frame = FrameWithSpots(width, height, {{40, 40, 6, 6, 960}, {90, 40, 6, 6, 980}});
    CDarkSpotScanner scanner;
    ASSERT_TRUE(scanner.Init(frame.data(), width, width, height, 8, 0.97));
    EXPECT_EQ(scanner.GetLeft(), 8);
    EXPECT_EQ(scanner.GetRight(), 120);
    EXPECT_EQ(scanner.GetBottom(), 88);
    int32_t x = 0, y = 0;
    ASSERT_TRUE(scanner.NextSpot(x, y));
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 40);
    for (int32_t by = 40; by < 46; by += 2)
        for (int32_t bx = 40; bx < 46; bx += 2)
            EXPECT_TRUE(scanner.IsMarked(bx, by));
    EXPECT_FALSE(scanner.NextSpot(x, y));
    EXPECT_FALSE(scanner.IsFlagged(90, 40));

    // The mask of a spot, and a spot whose area already holds a visited block is passed over
    // at first: the second spot is taken from its first block below that area.
    const std::vector<uint16_t> two = FrameWithSpots(width, height, {{40, 40, 6, 6, 800}, {50, 42, 6, 6, 800}});
    ASSERT_TRUE(scanner.Init(two.data(), width, width, height, 8, 0.97));
    uint32_t mask[32];
    x = y = 0;
    ASSERT_TRUE(scanner.NextSpotMask(x, y, mask));
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 40);
    for (int32_t j = 0; j < 32; ++j)
        EXPECT_EQ(mask[j], j < 6 ? 0x0000FC00u : 0u) << j;
    ASSERT_TRUE(scanner.NextSpotMask(x, y, mask));
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 46);
    EXPECT_EQ(mask[0], 0x0000FC00u);
    EXPECT_EQ(mask[1], 0x0000FC00u);
    EXPECT_EQ(mask[2], 0u);
    EXPECT_FALSE(scanner.NextSpotMask(x, y, mask));
    // Starting again clears what was visited.
    x = y = 0;
    EXPECT_TRUE(scanner.NextSpot(x, y));
    EXPECT_EQ(x, 40);

    EXPECT_FALSE(scanner.Init(nullptr, width, width, height, 8, 0.97));
    EXPECT_FALSE(scanner.Init(frame.data(), width, width, height, 0, 0.97));
    EXPECT_FALSE(scanner.Init(frame.data(), 12, 12, 12, 8, 0.97));
    EXPECT_FALSE(scanner.NextSpot(x, y));
}

TEST(SensorStatistics, ALargeSpotIsMarkedWithinTheDepthLimit)
{
    // One spot of two crossing bands, 360 pixels long and 370 tall: more blocks than the
    // marking reaches in one call, so it is found in parts.
    const int32_t width = 420, height = 420;
    const std::vector<uint16_t> frame = FrameWithSpots(width, height, {{20, 30, 360, 6, 500}, {200, 30, 6, 370, 500}});
    CDarkSpotScanner scanner;
    ASSERT_TRUE(scanner.Init(frame.data(), width, width, height, 8, 0.97));
    int32_t x = 0, y = 0, spots = 0;
    while (scanner.NextSpot(x, y) && spots < 1000)
        ++spots;
    EXPECT_GE(spots, 2);
    EXPECT_LT(spots, 1000);
    // Every flagged block ends up visited.
    for (int32_t by = scanner.GetTop(); by < scanner.GetBottom(); by += 2)
        for (int32_t bx = scanner.GetLeft(); bx < scanner.GetRight(); bx += 2)
            if (scanner.IsFlagged(bx, by))
                EXPECT_TRUE(scanner.IsMarked(bx, by)) << bx << "," << by;
}

TEST(SensorStatistics, GridMapCountsScoresAndRenders)
{
    CSensorGridMap map(9, 9);
    map.MarkCell(4, 4, 1);
    map.MarkCell(0, 0, 7);
    map.MarkCell(0, 0, 0);   // unmarked again
    EXPECT_TRUE(map.IsMarkedCell(4, 4));
    EXPECT_FALSE(map.IsMarkedCell(0, 0));
    EXPECT_EQ(map.UpdateCounts(), 1);
    EXPECT_EQ(map.GetCount(4, 4), 0);
    EXPECT_FALSE(map.IsSeen(4, 4));
    EXPECT_EQ(map.GetCount(0, 0), 1);
    EXPECT_TRUE(map.IsSeen(0, 0));
    for (int i = 0; i < 130; ++i)
        map.UpdateCounts();
    EXPECT_EQ(map.GetCount(1, 1), 127);   // the byte saturates at 255
    EXPECT_TRUE(map.IsSeen(1, 1));

    // Score: only cells without the seen bit count, weighted by their distance from the edge.
    CSensorGridMap score(9, 9);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 9; ++x)
            score.MarkCell(x, y, 1);
    score.MarkCell(8, 8, 0);
    for (int i = 0; i < 4; ++i)
        score.UpdateCounts();   // (8, 8) counts to 4 and is seen; the rest stay 0, not seen
    double perCell = 0;
    // 80 cells of (4 - 0) x weight / 4: rings 0..3 hold 31, 24, 16, 8 cells (one seen cell off
    // ring 0), the centre 1 cell.
    const double expected = 31 * 20 + 24 * 40 + 16 * 60 + 8 * 80 + 1 * 100;
    EXPECT_DOUBLE_EQ(score.Score(&perCell), expected);
    EXPECT_DOUBLE_EQ(perCell, expected / 81);
    score.ClearSeen(8, 8);
    EXPECT_DOUBLE_EQ(score.Score(nullptr), expected);   // its counter is the highest: adds 0

    // Rendering: the inner cells span the scale, border cells are limited to it.
    CSensorGridMap values(4, 4);
    const uint16_t inner[4][4] = {
        {100, 200, 300, 400}, {300, 400, 100, 200}, {200, 300, 400, 100}, {150, 150, 150, 150}};
    const int32_t cells[4][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
    for (int i = 0; i < 4; ++i)
        values.SetCell(cells[i][0], cells[i][1], inner[i]);
    const uint16_t border[4] = {1000, 1000, 1000, 1000};
    values.SetCell(0, 0, border);
    uint16_t back[4];
    values.GetCell(0, 0, back);
    EXPECT_EQ(back[3], 1000);
    const struct {
        int32_t fKind;
        uint8_t fGray[4];   // of the four inner cells
    } kinds[] = {{1, {0, 255, 127, 63}},
                 {2, {127, 127, 255, 0}},   // means 250, 250, 350, 150
                 {3, {255, 85, 0, 42}},
                 {4, {51, 255, 153, 0}},
                 {5, {170, 0, 255, 42}}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.fKind);
        values.RenderChannel(k.fKind);
        const uint8_t* image = values.GetRawImage(k.fKind);
        for (int i = 0; i < 4; ++i) {
            const size_t at = 3 * size_t(cells[i][1] * 4 + cells[i][0]);
            EXPECT_EQ(image[at], k.fGray[i]) << i;
            EXPECT_EQ(image[at + 1], image[at]);
        }
        EXPECT_EQ(image[0], 255);   // the border cell above the maximum
    }
    EXPECT_NE(values.GetImage(1), nullptr);
    EXPECT_EQ(values.GetImage(4), nullptr);
    CSensorGridMap flat(5, 5);
    EXPECT_EQ(flat.GetImage(2)[3 * 12], 128);
    flat.SetPixel(2, 2, 4, 1, 2, 3);
    EXPECT_EQ(flat.GetRawImage(4)[3 * 12 + 2], 3);
    flat.MarkCell(1, 1, 5);
    flat.RenderFromImage(0);
    EXPECT_EQ(flat.GetRawImage(0)[3 * 6], 255);
    flat.Reset();
    EXPECT_FALSE(flat.IsMarkedCell(1, 1));
    EXPECT_EQ(flat.GetRawImage(4)[3 * 12 + 2], 0);
}
