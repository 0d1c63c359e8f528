// Highlight recovery: the prepared gains and levels, the level measured from raw histograms, the
// highlight curve, and the per-pixel rule in its variants against a python model.
#include "UHighlightRecoverer.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The tests build CHighlightRecoverer from three channel gains, an amount, a clip level and two
// factors, then check its prepared fields, the level it measures from raw samples, its highlight
// curve and the pixels that Recover rewrites in place. The early tests use hand-computed numbers
// and the last one a python model. Preparation happens in the constructor, so gains, raw data and
// debug keys must be in place before it runs. The python model and the C++ loops share a flat list
// of numbers with no labels, so their order must agree.
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

TEST(HighlightRecoverer, PreparesGainsAndLevels)
{
    CInstalledDebugManager<> debug;
    const double gains[3] = {2.0, 1.0, 1.5};
    // The arguments are gains, amount, clip level, the ungained switch, raw data, two factors, and
    // raw width and height. fNormGains divides by the largest gain: 1.0 / 2.0 = 0.5 for green.
    // fRelGains then divides by the smallest normalised gain, 0.5, giving 2, 1 and 1.5 with a mean
    // of 4.5 / 3 = 1.5.
    const CHighlightRecoverer r(gains, 100, 65535, false, nullptr, 1, 1, 0, 0);
    EXPECT_DOUBLE_EQ(r.fNormGains[0], 1.0);
    EXPECT_DOUBLE_EQ(r.fNormGains[1], 0.5);
    EXPECT_DOUBLE_EQ(r.fNormGains[2], 0.75);
    EXPECT_DOUBLE_EQ(r.fRelGains[0], 2.0);
    EXPECT_DOUBLE_EQ(r.fRelGains[1], 1.0);
    EXPECT_DOUBLE_EQ(r.fRelGains[2], 1.5);
    EXPECT_DOUBLE_EQ(r.GetMeanRelativeGain(), 1.5);
    EXPECT_DOUBLE_EQ(r.fMaxgain, 2.0);
    EXPECT_EQ(r.fMinGainChannel, 1);
    EXPECT_EQ(r.fMidGainChannel, 2);
    EXPECT_EQ(r.fMaxGainChannel, 0);

    // Without raw data: 65535 - 1024 (red's gain is not above blue's... here it is, so blue
    // takes the margin) and 65535 - 1400 for green.
    const double redLow[3] = {1.5, 1.0, 2.0};
    // Red or blue, whichever has the lower gain, gives up 1024. Here red at 1.5 is below blue at
    // 2.0, so red gets 65535 - 1024 = 64511 and blue keeps 65535; for r above it is the other way
    // round.
    const CHighlightRecoverer levels(redLow, 100, 65535, false, nullptr, 1, 1, 0, 0);
    EXPECT_EQ(levels.fBoAbs[0], 64511);
    EXPECT_EQ(levels.fBoAbs[1], 64135);
    EXPECT_EQ(levels.fBoAbs[2], 65535);
    EXPECT_EQ(r.fBoAbs[0], 65535);
    EXPECT_EQ(r.fBoAbs[2], 64511);

    // A negative clip level means none was given, and the target falls back to 0xFFFE, one below
    // full scale.
    const CHighlightRecoverer unset(gains, 100, -1, false, nullptr, 1, 1, 0, 0);
    EXPECT_EQ(unset.fTargetLevel, 0xFFFE);

    // The ratio is largest over smallest gain, with two exceptions. A smallest gain between 1 and
    // 1.001 counts as 1, so 1.0005 with 2 gives exactly 2. A smallest gain of 0 is not divided by,
    // so {0, 1, 3} gives 3. Otherwise 2.4 / 1.2 = 2 and 1.5 / 0.5 = 3.
    const struct {
        double fGains[3];
        double fRatio;
    } ratios[] = {{{2, 1, 1.5}, 2}, {{1.0005, 1.2, 2}, 2}, {{1.2, 2.4, 1.5}, 2}, {{0.5, 1, 1.5}, 3}, {{0, 1, 3}, 3}};
    for (const auto& c : ratios)
        EXPECT_DOUBLE_EQ(MaxGainRatio(c.fGains), c.fRatio) << c.fGains[0] << " " << c.fGains[1] << " " << c.fGains[2];
}

// A raw mosaic (red at (0, 0)) of 64 x 64 samples at 20000 with some samples of each channel set.
std::vector<uint16_t> RawWith(int32_t perChannel, uint16_t level)
{
    std::vector<uint16_t> raw(64 * 64, 20000);
    int32_t put[3] = {0, 0, 0};
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            // Even rows alternate red and green, odd rows green and blue. Green has twice as many
            // sites, so the quota is counted per channel and not per mosaic cell.
            const int32_t c = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
            if (put[c] < perChannel) {
                raw[size_t(y) * 64 + x] = level;
                ++put[c];
            }
        }
    return raw;
}

TEST(HighlightRecoverer, MeasuresTheClippingLevelFromRawHistograms)
{
    CInstalledDebugManager<> debug;
    // Set before the recoverer is built, because the lines checked below are written during
    // construction.
    SetKey(debug.fManager, "LogHr", 3);
    const double gains[3] = {2.0, 1.0, 1.5};

    // 17 samples of each channel at 63000: the minimum-gain channel (green) drops to it.
    const std::vector<uint16_t> raw = RawWith(17, 63000);
    // The result is dropped on purpose: this empties the log so that the entries taken below come
    // from this construction alone.
    TakeLogEntries();
    const CHighlightRecoverer measured(gains, 100, 65000, false, raw.data(), 1, 1, 64, 64);
    EXPECT_EQ(measured.fHistMax[0], 63000);
    EXPECT_EQ(measured.fHistMax[1], 63000);
    EXPECT_EQ(measured.fBoAbs[0], 65000);
    // Green starts at 65000 - 1400 = 63600, and the measured 63000 lies below that, so it replaces
    // it. Blue also measured 63000 but keeps 65000 - 1024 = 63976, since only the minimum-gain
    // channel follows the measurement.
    EXPECT_EQ(measured.fBoAbs[1], 63000);
    EXPECT_EQ(measured.fBoAbs[2], 65000 - 1024);
    const auto lines = TakeLogEntries();
    EXPECT_TRUE(LogHas(lines, "fHistMax = 63000 63000 63000"));
    EXPECT_TRUE(LogHas(lines, "BoAbs[1] was 63600  - detected boLevelDetect = 63000"));
    EXPECT_TRUE(LogHas(lines, "BoAbs= 65000 63000 63976"));

    // 16 samples are not enough: no measured level, the configured levels stay.
    const std::vector<uint16_t> few = RawWith(16, 63000);
    const CHighlightRecoverer unmeasured(gains, 100, 65000, false, few.data(), 1, 1, 64, 64);
    // -1 marks a channel without a measured level, and must not be taken for a level of its own.
    EXPECT_EQ(unmeasured.fHistMax[1], -1);
    EXPECT_EQ(unmeasured.fBoAbs[1], 65000 - 1400);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "FindBoLevel() histmax is below 64000"));

    // Bin 65534 holding at least as many samples as bin 65535 gives 0xFFFE, measured or not.
    std::vector<uint16_t> top = RawWith(3, 0xFFFE);
    // Index 2 is the second red sample of row 0. Red is left with two samples at 65534 and one at
    // 65535, and 2 >= 1 selects 0xFFFE although three samples are far too few for a measured
    // level.
    top[2] = 0xFFFF;
    const CHighlightRecoverer marked(gains, 100, 65535, false, top.data(), 1, 1, 64, 64);
    EXPECT_EQ(marked.fHistMax[0], 0xFFFE);
}

TEST(HighlightCurve, PassesThroughKneeAndEndWithTheSlope)
{
    const struct {
        double fX, fY, fS;
    } cases[] = {{0.125, 0.25, 1.5}, {0.0625, 0.125, 0.3}, {0.3, 0.2, 2.0}};
    for (const auto& c : cases) {
        double k[3];
        // The fit is y = k0 + k1 x + k2 x^2 through (fX, fY) and (1, 1) with slope fS at x = 1, so
        // k2 = (fY - 1 + fS (1 - fX)) / (1 - fX)^2. The first case gives 0.5625 / 0.765625, about
        // 0.73, so it is not concave; the second gives about -0.68 and is. Both return values are
        // therefore exercised.
        const bool concave = FitHighlightCurve(2, k, c.fX, c.fY, c.fS);
        EXPECT_NEAR(k[0] + k[1] * c.fX + k[2] * c.fX * c.fX, c.fY, 1e-12);
        EXPECT_NEAR(k[0] + k[1] + k[2], 1.0, 1e-12);
        EXPECT_NEAR(k[1] + 2 * k[2], c.fS, 1e-12);
        EXPECT_EQ(concave, k[2] <= 0);
        double flat[3];
        // The flat variant takes no slope: it still passes through the knee but arrives at x = 1
        // with slope 0.
        FitHighlightCurveFlat(2, flat, c.fX, c.fY);
        EXPECT_NEAR(flat[0] + flat[1] * c.fX + flat[2] * c.fX * c.fX, c.fY, 1e-12);
        EXPECT_NEAR(flat[1] + 2 * flat[2], 0.0, 1e-12);
    }
    double k[3];
    // With 1 as first argument the result is a straight line through the origin and the knee point
    // is ignored. The slope is the one passed in, or 1 for the flat variant.
    EXPECT_FALSE(FitHighlightCurve(1, k, 0.2, 0.3, 1.7));
    EXPECT_EQ(k[0], 0);
    EXPECT_EQ(k[1], 1.7);
    EXPECT_EQ(k[2], 0);
    FitHighlightCurveFlat(1, k, 0.2, 0.3);
    EXPECT_EQ(k[1], 1);
}

TEST(HighlightRecoverer, SmallHelpers)
{
    double gains[3] = {2, 4, 1};
    EXPECT_TRUE(NormalizeGainsToMax(gains));
    EXPECT_DOUBLE_EQ(gains[0], 0.5);
    // Without a positive gain there is nothing to divide by, which the function reports by
    // returning false.
    double none[3] = {0, -1, 0};
    EXPECT_FALSE(NormalizeGainsToMax(none));
    EXPECT_DOUBLE_EQ(CHighlightRecoverer::SoftenGamma(0.4, 0.7), 0.7);
    // The blend is 0.7 * 0.5 + 0.3 * 1.0 = 0.65, while the first argument of 0.4 above leaves 0.7
    // as it is.
    EXPECT_DOUBLE_EQ(CHighlightRecoverer::SoftenGamma(1.0, 0.5), 0.7 * 0.5 + 1.0 * 0.3);
    uint16_t rgb16[6] = {1, 30000, 40000, 65535, 0, 7};
    // Products are clamped and do not wrap: 40000 * 2 = 80000 becomes 65535. The 8-bit version
    // likewise turns 200 * 2 into 255.
    ScaleRGB16(2, 1, rgb16, 2);
    EXPECT_EQ(std::vector<uint16_t>(rgb16, rgb16 + 6), (std::vector<uint16_t>{2, 60000, 65535, 65535, 0, 14}));
    uint8_t rgb8[3] = {100, 200, 3};
    ScaleRGB8(1, 1, rgb8, 1);
    EXPECT_EQ(rgb8[1], 200);
    ScaleRGB8(1, 1, rgb8, 2);
    EXPECT_EQ(std::vector<uint8_t>(rgb8, rgb8 + 3), (std::vector<uint8_t>{200, 255, 6}));
}

TEST(HighlightRecoverer, DarkPixelsTakeTheOverallGainAndClippedNeutralsStayNeutral)
{
    CInstalledDebugManager<> debug;
    const double gains[3] = {2.0, 1.0, 1.5};
    CHighlightRecoverer r(gains, 100, 65535, false, nullptr, 1.25, 1, 0, 0);
    const double overall = r.fOverallGain;
    // The overall gain is factor 1 times the gain ratio times factor 2: 1.25 * 2 * 1 = 2.5.
    ASSERT_DOUBLE_EQ(overall, 2.5);
    // The knee is compared with the sum of the three channels, not with a single one. The dark
    // pixel sums to 4500, and by the model's formula the knee lies at 6553, so the curve is not
    // applied to it.
    ASSERT_GT(r.fKneeIn, 3 * 2000);
    // Far below every limit and the knee: only the overall gain.
    uint16_t dark[3] = {1000, 2000, 1500};
    r.Recover(1, 1, dark, false, false);
    EXPECT_EQ(dark[0], uint16_t(1000 * overall));
    EXPECT_EQ(dark[1], uint16_t(2000 * overall));
    EXPECT_EQ(dark[2], uint16_t(1500 * overall));
    // Neutral and clipped in every channel: equal targets, equal outputs.
    uint16_t white[3] = {65535, 65535, 65535};
    r.Recover(1, 1, white, false, false);
    EXPECT_EQ(white[0], white[1]);
    EXPECT_EQ(white[1], white[2]);
}

TEST(HighlightRecoverer, GainsOfZeroLeaveThePixelsAlone)
{
    CInstalledDebugManager<> debug;
    // All gains zero, one zero and one negative: a single gain that is not positive is enough to
    // make the recoverer invalid.
    for (const std::vector<double>& g : {std::vector<double>{0, 0, 0}, {1.5, 0, 2}, {-1, 1, 1}}) {
        CHighlightRecoverer r(g.data(), 100, 65535, false, nullptr, 1, 1, 0, 0);
        EXPECT_FALSE(r.IsValid());
        std::vector<uint16_t> pixels = {100, 60000, 65535, 0, 0, 0, 30000, 30000, 65535};
        const std::vector<uint16_t> before = pixels;
        // Recover works in place and the same buffer goes through all four switch combinations, so
        // a change made by any of them would still show in the comparison afterwards.
        for (bool noCompression : {false, true})
            for (bool neutralise : {false, true})
                r.Recover(3, 1, pixels.data(), noCompression, neutralise);
        EXPECT_EQ(pixels, before);
    }
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! CHighlightRecoverer::CHighlightRecoverer() fMaxgain=0"));
}

// The per-pixel rule written out in python from its description, with the preparation it
// needs (default debug keys, no raw data). Input: per configuration gains (3), amount, clip
// level, factor 1, factor 2; then the pixels. Output: for each configuration, for ungained
// 0/1, no-compression 0/1 and neutralise 0/1, the recovered pixels.
const char* const kRecoverModel = R"PY(
configs = int(data[0])
params = data[1:1 + 7 * configs].reshape(configs, 7)
pix = data[1 + 7 * configs:].astype(int).reshape(-1, 3)
def prepare(g, amount, clip, f1, f2, ungained):
    g = [float(v) for v in g]
    mx, mn = max(g), min(g)
    maxgain = mx if (1 <= mn <= 1.001) or mn <= 0 else mx / mn
    A = amount / 100
    target = 0xFFFE if clip < 0 else int(clip)
    minc = g.index(mn); maxc = g.index(mx)
    midc = [c for c in range(3) if c != minc and c != maxc][0]
    margins = [1024 if g[0] <= g[2] else 0, 1400, 1024 if g[2] < g[0] else 0]
    ng = [v / mx if mx > 1 else v for v in g]
    mnn = min(ng)
    rel = [v / mnn for v in ng]
    meanrel = (rel[0] + rel[1] + rel[2]) / 3
    overall = f1 * maxgain * f2
    lum = overall * meanrel
    bo = [target - m for m in margins]
    if ungained:
        cl = list(bo); cl[1] -= 1496
    else:
        cl = [int(bo[c] * ng[c]) for c in range(3)]
    bd = [1024.0, 3072.0, 3072.0]
    start = [(bo[c] - bd[c]) * ng[c] for c in range(3)]
    diff = [bd[c] * ng[c] for c in range(3)]
    k = min(max(f1 * f2 / 16, 0.125), 0.25)
    x0 = k / lum
    s0 = 2 * (1 - k) / (1 - x0) if lum <= meanrel * maxgain else 1
    t = 0.25 / f2 * A
    m = min(lum, 1 / (2 * f1))
    s = (1 - t) * m + s0 * t
    b = (k - 1 + (1 - x0 * x0) * s / 2) / (-x0 * x0 / 2 + x0 - 0.5)
    c = (s - b) / 2
    a = 1 - b - c
    knee = int(min(max(x0 * 196605 + 0.49, 0.0), 65535.0))
    return dict(ng=ng, inv=[1 / v for v in ng], cl=cl, start=start, diff=diff, curve=(a, b, c), knee=knee,
                overall=overall, cs=196605 / meanrel, A=A, maxgain=maxgain, meanrel=meanrel,
                minc=minc, midc=midc, maxc=maxc)
def sat(v):
    return 65535 if v > 65535 else int(v)
def recover(P, p, ungained, nocomp, neutral):
    ng, inv = P['ng'], P['inv']
    p = [int(p[c] * ng[c]) for c in range(3)] if neutral else [int(v) for v in p]
    d = [float(v) for v in p]
    v = [d[c] * ng[c] for c in range(3)] if ungained else d
    sensor = d if ungained else [d[c] * inv[c] for c in range(3)]
    clipped = [p[c] >= P['cl'][c] for c in range(3)]
    cross = [(v[1] * inv[0], v[2] * inv[0]), (v[0] * inv[1], v[2] * inv[1]), (v[0] * inv[2], v[1] * inv[2])]
    firsts = [clipped[1], clipped[0], clipped[0]]
    seconds = [clipped[2], clipped[2], clipped[1]]
    target = []
    for c in range(3):
        e1, e2 = cross[c]
        w1 = 1.0 if not firsts[c] else (1.0 if e2 < e1 else 0.0)
        w2 = 1.0 if (e1 <= e2 or not seconds[c]) else 0.0
        target.append(max(sensor[c], (w1 * e1 + w2 * e2) / (w1 + w2)))
    mc = P['maxc']
    if clipped[mc] and sensor[mc] < target[mc]:
        target[mc] = sensor[mc]
    T = [target[c] * ng[c] for c in range(3)]
    if abs(sensor[1] - sensor[0]) / 65535 < 0.01 and abs(sensor[1] - sensor[2]) / 65535 < 0.01:
        top = max(T)
        T[P['minc']] = top
        T[P['midc']] = top
    res = []
    for c in range(3):
        st = P['start'][c]
        if st < v[c] < T[c]:
            f = (v[c] - st) / P['diff'][c]
            res.append(v[c] * (1 - f) + T[c] * f if f < 1 else T[c])
        else:
            res.append(v[c])
    if nocomp:
        return [sat(r / P['meanrel']) for r in res]
    S = res[0] + res[1] + res[2]
    divide = ungained
    if S < P['knee'] or S <= 0:
        scale = P['overall']
    else:
        x = S / 196605
        if x > 1:
            scale = 1.0; divide = False
        elif x == 1:
            scale = P['overall']; divide = False
        else:
            a, b, c = P['curve']
            cv = a + b * x + c * x * x
            scale = (cv * P['cs'] * P['A'] + P['overall'] * S * (1 - P['A'])) / S
    if divide:
        scale /= P['maxgain']
    if ungained:
        return [sat(res[c] * scale * inv[c]) for c in range(3)]
    return [sat(res[c] * scale) for c in range(3)]
result = []
for cfg in params:
    for ungained in (0, 1):
        P = prepare(cfg[0:3], cfg[3], cfg[4], cfg[5], cfg[6], ungained)
        for nocomp in (0, 1):
            for neutral in (0, 1):
                for p in pix:
                    result.extend(recover(P, p, ungained, nocomp, neutral))
out(np.array(result, dtype=float))
)PY";

// Each configuration runs with all eight combinations of ungained, no-compression and neutralise.
// With four configurations and 404 pixels of three samples, 4 * 8 * 1212 = 38784 values are
// compared.
TEST(HighlightRecoverer, VariantsMatchThePythonModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CInstalledDebugManager<> debug;
    // The sets differ in which branches they reach. The second has no clip level. The third has
    // its largest gain below 1, so the model leaves its gains unnormalised. Only the first keeps
    // the total gain at the gain ratio and takes the computed end slope; the others use slope 1.
    const struct {
        double fGains[3];
        double fAmount;
        int32_t fClip;
        double fFactor1, fFactor2;
    } configs[] = {
        {{2.0, 1.0, 1.5}, 100, 65535, 1, 1},
        {{1.3, 1.0, 2.6}, 60, -1, 1.4, 0.9},
        {{0.8, 0.9, 0.7}, 35, 60000, 2.5, 1.2},
        {{3.1, 1.2, 1.25}, 100, 65535, 1, 3},
    };
    // Seeded pixels: dark, mid-tones, bright, one or two channels clipped, near-neutral.
    std::mt19937 random(55);
    // The same pixels are sent to the model, so no expected value depends on the sequence that a
    // standard library's distribution draws from this seed.
    std::vector<uint16_t> pixels;
    // Nine entries, matching pick(0, 8) below; a change in their number needs the same change
    // there.
    const uint16_t levels[] = {0, 800, 20000, 45000, 60000, 64000, 65000, 65534, 65535};
    std::uniform_int_distribution<int32_t> any(0, 65535), pick(0, 8);
    // Odd pixels are drawn from the whole range and even ones from the level table, which makes
    // exact zeros, 65534, 65535 and mixed clipping frequent.
    for (int32_t i = 0; i < 400; ++i)
        for (int32_t c = 0; c < 3; ++c)
            pixels.push_back(uint16_t(i % 2 ? any(random) : levels[pick(random)]));
    // Equal channels reach the near-neutral rule when exactly one of ungained and neutralise is
    // set, because the sensor values then agree up to truncation.
    for (uint16_t v : {1000, 40000, 62000, 65535})
        for (int32_t c = 0; c < 3; ++c)
            pixels.push_back(v);

    // The model finds its input by position: the number of configurations, seven numbers for each,
    // then the pixels up to the end. A new field here needs the model's 7 and its column indices
    // changed too.
    std::vector<double> data = {double(std::size(configs))};
    for (const auto& c : configs)
        data.insert(data.end(),
                    {c.fGains[0], c.fGains[1], c.fGains[2], c.fAmount, double(c.fClip), c.fFactor1, c.fFactor2});
    data.insert(data.end(), pixels.begin(), pixels.end());
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(kRecoverModel, data, expected));

    std::vector<double> actual;
    // The nesting must stay configuration, ungained, no-compression, neutralise, as in the model's
    // loops, because results are matched by index alone.
    for (const auto& c : configs)
        for (bool ungained : {false, true}) {
            CHighlightRecoverer r(c.fGains, c.fAmount, c.fClip, ungained, nullptr, c.fFactor1, c.fFactor2, 0, 0);
            for (bool noCompression : {false, true})
                for (bool neutralise : {false, true}) {
                    // A fresh copy for every call, since Recover overwrites its input and the
                    // model always starts from the original pixels.
                    std::vector<uint16_t> work = pixels;
                    r.Recover(int32_t(work.size() / 3), 1, work.data(), noCompression, neutralise);
                    actual.insert(actual.end(), work.begin(), work.end());
                }
        }
    // Stops the test on a length mismatch, as the loop below indexes expected by the size of
    // actual.
    ASSERT_EQ(actual.size(), expected.size());
    int32_t mismatches = 0;
    for (size_t i = 0; i < actual.size() && mismatches < 10; ++i)
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << "sample " << i << ": " << actual[i] << " against the model's " << expected[i];
            ++mismatches;
        }
}

}   // namespace
