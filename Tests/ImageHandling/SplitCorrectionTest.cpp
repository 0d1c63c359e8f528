// The split analysis base and the split correction object: geometry and limits by sensor and
// debug keys, the blooming test, histogram statistics, strategies and their model data, and the
// five correction models against an independent numpy transcription.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "SplitTestSupport.h"
#include "URawCrop.h"
#include "URoundHalf.h"
#include "USensorArea.h"
#include "USplitCorrection.h"
#include "UStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(SplitBase, RoundHalfGoesTowardZeroOnExactHalves)
{
    const struct {
        double in, out;
    } cases[] = {{1.5, 1}, {-1.5, -1}, {2.5, 2}, {-2.5, -2}, {1.5000002, 2}, {-1.5000002, -2}, {1.5000001, 1}, {0.49, 0}, {3, 3},
                 {-0.5, 0}, {65534.6, 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(RoundHalf(c.in), c.out) << c.in;
}

TEST(SplitBase, GeometryFromSensorTablesAndKeys)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t ccd, width, height;
        std::vector<std::pair<const char*, double>> keys;
        int32_t xmiddle, ymiddle, activeStart, activeEnd;
    };
    const sCase cases[] = {
        {12, 64, 64, {}, 4522, 3366, 0, 63},
        {12, 64, 64, {{"SplitYofs", 10}}, 4522, 3408, 0, 63},
        {12, 64, 64, {{"SplitXofs", -6.7}}, 4516, 3366, 0, 63},
        {8, 64, 5001, {{"ForceSplitAlg", 2}}, 3271, 2500, 0, 5000},
        {8, 64, 5001, {{"ForceSplitAlg", 1}}, 3271, 5001, 0, 5000},
        {11, 64, 64, {}, 4141, 64, CSensorArea::GetStitchBandTop(11), CSensorArea::GetStitchBandBottom(11)},
        {9, 64, 64, {}, 3631, 64, 0, 63},
    };
    for (const sCase& c : cases) {
        CScopedKeys keys(debug.fManager, c.keys);
        std::vector<uint16_t> samples(size_t(c.width) * c.height, 500);
        const double sd = 30;
        CSplitCorrection split(samples.data(), c.width, c.height, 0, &sd, 20, 1.0, 1, 256, c.ccd, false);
        EXPECT_EQ(split.fXmiddle, c.xmiddle) << c.ccd;
        EXPECT_EQ(split.fYmiddle, c.ymiddle) << c.ccd;
        EXPECT_EQ(split.fYactiveBayerStart, c.activeStart) << c.ccd;
        EXPECT_EQ(split.fYactiveBayerEnd, c.activeEnd) << c.ccd;
        EXPECT_EQ(split.fSeamMargin, 8);
    }
    EXPECT_EQ(CSensorArea::GetStitchBandTop(11), 4);
    EXPECT_EQ(CSensorArea::GetStitchBandBottom(11), 6159);
}

TEST(SplitBase, LevelFigures)
{
    CInstalledDebugManager<> debug;
    const struct {
        std::vector<double> deviations;
        double gain;
        int32_t bsdMax, range, half;
    } cases[] = {{{3.5, 12.0}, 1.0, 20, 65536, 32768},
                 {{700.0}, 1.0, 500, 65536, 32768},
                 {{37.9}, 3.0, 37, 21845, 10922},
                 {{10, 40, 30, 20}, 0.0, 40, 65536, 32768}};   // no usable gain: the data as they are
    for (const auto& c : cases) {
        std::vector<uint16_t> samples(64 * 64, 100);
        CSplitCorrection split(samples.data(), 64, 64, 0, c.deviations.data(), 20, c.gain,
                               int32_t(c.deviations.size()), 0, 12, false);
        EXPECT_EQ(split.fBSdMax, c.bsdMax);
        EXPECT_EQ(split.fValueRange, c.range);
        EXPECT_EQ(split.fValueRangeHalf, c.half);
    }
}

TEST(SplitBase, WithoutDeviationNothingIsBuiltAndNothingMoves)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples(64 * 64);
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = uint16_t(k * 7);
    const std::vector<uint16_t> before = samples;
    CSplitCorrection split(samples.data(), 64, 64, 0, nullptr, 20, 1.0, 0, 0, 12, false);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "no blk Sd in CSplitBase::Init()"));
    EXPECT_FALSE(split.fImage);
    EXPECT_FALSE(split.Detect());
    EXPECT_FALSE(split.Correct());
    EXPECT_EQ(samples, before);
}

TEST(SplitBase, ToplineBlooming)
{
    auto firstRow = [](int32_t width, auto value) {
        std::vector<uint16_t> samples(size_t(width) * 4, 300);
        for (int32_t x = 0; x < width; ++x)
            samples[x] = value(x);
        return samples;
    };
    auto blooming = [](std::vector<uint16_t>& samples, int32_t width) {
        CMosaicImage image(width, 4, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(), -1, 0);
        return CSplitBase::HasToplineBlooming(image);
    };
    auto saturated = firstRow(100, [](int32_t) { return uint16_t(65535); });
    EXPECT_FALSE(blooming(saturated, 100));
    // 60 % of each colour saturated, 40 % at 10000.
    auto mixed = firstRow(100, [](int32_t x) { return uint16_t(x / 2 % 5 < 3 ? 65535 : 10000); });
    EXPECT_TRUE(blooming(mixed, 100));
    auto dark = firstRow(100, [](int32_t x) { return uint16_t(x % 2 ? 65535 : 300); });
    EXPECT_FALSE(blooming(dark, 100));

    // A crop away from the sensor's corner never reports it.
    CInstalledDebugManager<> debug;
    sSplitCrop crop(100, 4, 2, 0, 12);
    crop.Fill([&](int32_t x, int32_t y) { return y == 0 ? mixed[x] : uint16_t(300); });
    CSplitCorrection atCorner(crop.Crop(0, 0), "", false);
    EXPECT_TRUE(atCorner.fToplineBlooming);
    CSplitCorrection away(crop.Crop(2, 0), "", false);
    EXPECT_FALSE(away.fToplineBlooming);
}

TEST(SplitBase, MeanSdfromHistMatchesNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> value(0, 4000);
    CStatHist<unsigned short> hist;
    std::vector<double> data;
    for (int32_t k = 0; k < 3000; ++k) {
        const int32_t v = value(random) + (k % 3 == 0 ? 60000 : 0);
        hist.Add(uint16_t(v));
        data.push_back(v);
    }
    const int32_t ranges[][2] = {{0, 65535}, {1000, 3000}, {500, 62000}};
    for (const auto& r : ranges) {
        std::vector<double> input = {double(r[0]), double(r[1])};
        input.insert(input.end(), data.begin(), data.end());
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy("lo, hi = data[0], data[1]\nv = data[2:]\nv = v[(v >= lo) & (v <= hi)]\n"
                             "out(v.mean(), v.std(), len(v))",
                             input, reference));
        double sd = 0;
        int32_t count = 0;
        const double mean = MeanSdfromHist(hist, sd, r[0], r[1], &count, true);
        EXPECT_NEAR(mean, reference[0], 1e-9 * reference[0]);
        EXPECT_NEAR(sd, reference[1], 1e-7 * reference[1]);
        EXPECT_EQ(count, int32_t(reference[2]));
    }
    double sd = 0;
    int32_t count = 5;
    EXPECT_EQ(MeanSdfromHist(hist, sd, 3000, 2000, &count, true), 0);
    EXPECT_EQ(sd, -1);
    EXPECT_EQ(count, 0);
}

TEST(SplitBase, DumpFileOpensAboveLogLevelTwo)
{
    CInstalledDebugManager<> debug;
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-split-dump-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    const std::string path = folder + "/Stitch_diff.txt";
    sSplitCrop crop(64, 64, 4490, 3330, 12);
    {
        CScopedKeys keys(debug.fManager, {{"LogStitch", 2}});
        CSplitCorrection split(crop.Crop(4490, 3330), "capture.kvw", false);
        EXPECT_EQ(split.GetDumpFile(), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        CScopedKeys keys(debug.fManager, {{"LogStitch", 3}});
        CSplitCorrection split(crop.Crop(4490, 3330), "capture.kvw", false);
        EXPECT_NE(split.GetDumpFile(), nullptr);
    }
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\ncapture.kvw:\tfRawBufferRect= 4490  3330  4554  3394\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Xmiddle= 4522 YactiveBayerStart=    0 YactiveBayerEnd=   63, width=   64, height=   64\n"),
              std::string::npos);
    EXPECT_NE(text.find("Ymiddle= 3366\n"), std::string::npos);
    std::filesystem::remove_all(folder);
}

TEST(SplitCorrection, LimitsBySensorDeviationsAndKeys)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t ccd;
        std::vector<double> deviations;
        bool overCrop;
        int32_t black, gainRange;
        std::vector<std::pair<const char*, double>> keys;
        double yResidual, valueResidual, ratio;
        std::vector<int32_t> valLim, correction;
        bool allowY;
    };
    const double rz = 1.0 / std::log(20.0);
    const std::vector<sCase> cases = {
        {12, {20}, false, 256, 4096, {}, 640, 640, 1, {-1, 768, 4352, 4352, 4352, 4352}, {512}, true},
        {12, {20}, true, 256, 4096, {}, 26, 640, 1, {-1, 768, 4352, 4352, 4352, 4352}, {512}, true},
        {8, {20}, false, 0, 65536, {}, 640, 160, rz, {-1, 512, 2048, 512, 512, 512}, {512}, true},
        {11, {100}, false, 0, 65536, {}, 3200, 650, 1.0 / std::log(100.0), {-1, 512, 700, 700, 700, 700}, {512},
         true},
        {12, {100}, false, 0, 65536, {}, 3200, 3200, 1, {-1, 512, 65536, 65536, 65536, 65536}, {512}, true},
        {15, {20}, false, 0, 65536, {}, 640, 160, -1, {-1, 512, -1, -1, -1, -1}, {512}, true},
        {12, {20, 20, 20, 20}, false, 256, 4096, {}, 640, 640, 1, {-1, 768, 768, 768, 768, 768}, {64}, false},
        {12, {20, 20, 20, 20}, false, 256, 4096, {{"AllowYSplit", 1}}, 640, 640, 1, {-1, 768, 768, 768, 768, 768},
         {64}, true},
        {12, {20}, false, 256, 4096, {{"SplitAllowAll", 1}}, 640, 640, 1, {32000}, {1024}, true},
        {12, {20}, false, 256, 4096, {{"SplitAllowAll", 1}, {"ValLim", 900.7}, {"CorrectionLimit", 77.9}}, 640, 640,
         1, {900}, {77}, true},
        {13, {20}, false, 0, 65536, {{"ValPolLim", 3000}}, 640, 160, rz, {-1, 512, 3000, 2048, 2048, 2048}, {512},
         true},
    };
    for (const sCase& c : cases) {
        CScopedKeys keys(debug.fManager, c.keys);
        const double gain = 65536.0 / c.gainRange;
        sSplitCrop crop(64, 64, 4490, 3330, c.ccd);
        crop.fCrop.fIsoGain = gain;
        crop.fCrop.fInputBlackLevel = c.black;
        crop.fCrop.fBlackSD = int32_t(c.deviations[0]);
        std::vector<uint16_t> samples(64 * 64, 300);
        std::unique_ptr<CSplitCorrection> split =
            c.overCrop ? std::make_unique<CSplitCorrection>(crop.Crop(4490, 3330), "", false)
                       : std::make_unique<CSplitCorrection>(samples.data(), 64, 64, 0, c.deviations.data(), 20, gain,
                                                            int32_t(c.deviations.size()), c.black, c.ccd, false);
        SCOPED_TRACE(c.ccd);
        EXPECT_DOUBLE_EQ(split->fYResidualLimit, c.yResidual);
        EXPECT_DOUBLE_EQ(split->fValueResidualLimit, c.valueResidual);
        EXPECT_DOUBLE_EQ(split->fResidualRatioLimit, c.ratio);
        for (int32_t k = 0; k < 6; ++k) {
            EXPECT_EQ(split->fValLim[k], c.valLim.size() == 1 ? c.valLim[0] : c.valLim[k]) << k;
            EXPECT_EQ(split->fCorrectionLimit[k], c.correction[0]) << k;
        }
        EXPECT_EQ(split->fAllowYSplit, c.allowY);
    }
    EXPECT_NEAR(rz, 0.3338, 1e-4);
    // An old capture of a sensor with a stitch row names itself.
    CScopedKeys keys(debug.fManager, {{"LogStitch", 1}});
    TakeLogEntries();
    const double two[2] = {20, 20};
    std::vector<uint16_t> samples(64 * 64, 300);
    CSplitCorrection old(samples.data(), 64, 64, 0, two, 20, 16.0, 2, 256, 12, false);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! BSdCount=2 for sensor 12 (old image?) in CSplitCorrection::Init()"));
}

TEST(SplitCorrection, StrategiesAndModelData)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples(64 * 64, 300);
    const double sd = 20;
    CSplitCorrection split(samples.data(), 64, 64, 0, &sd, 20, 1.0, 1, 0, 12, false);
    split.fChannelDiff[1][1] = 7;
    const double diffs[4] = {10, -600, 3, 0};
    TakeLogEntries();
    EXPECT_FALSE(split.SetSplitStrategy(1, 1, diffs));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CSplitCorrection::SetSplitStrategy() warning: pd[c]=1; abs val should be <512"));
    EXPECT_EQ(split.GetSplitStrategy(1), 1);
    const double* stored = static_cast<const double*>(split.GetModelData(1));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::vector<double>(stored, stored + 4), (std::vector<double>{10, 7, 3, 0}));

    EXPECT_FALSE(split.SetSplitStrategy(3, 1, diffs));
    EXPECT_EQ(split.GetSplitStrategy(3), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CSplitCorrection::GetSplitStrategy() warning: invalid split index=3"));

    sPolynomialRecord value;
    value.coefficients = {1, 2, 3};
    value.order = 2;
    value.residual = 4;
    EXPECT_TRUE(split.SetSplitStrategy(0, 2, &value));
    EXPECT_EQ(static_cast<const sPolynomialRecord*>(split.GetModelData(0))->coefficients, value.coefficients);
    value.order = 3;
    EXPECT_FALSE(split.SetSplitStrategy(2, 3, &value));
    EXPECT_EQ(static_cast<const sPolynomialRecord*>(split.GetModelData(2))->order, 3);
    sPolynomialRecord four[4];
    for (int32_t c = 0; c < 4; ++c) {
        four[c].coefficients = {double(c)};
        four[c].order = 0;
    }
    EXPECT_TRUE(split.SetSplitStrategy(1, 5, four));
    EXPECT_EQ(static_cast<const sPolynomialRecord*>(split.GetModelData(1))[3].coefficients[0], 3);
    four[2].order = -1;
    EXPECT_FALSE(split.SetSplitStrategy(1, 4, four));
    EXPECT_FALSE(split.SetSplitStrategy(0, 0, four));
    EXPECT_EQ(split.GetModelData(0), nullptr);

    TakeLogEntries();
    EXPECT_FALSE(split.Correct(split.fImage.get(), 0, 7, 0));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CSplitCorrection::Correct(): unknown splitStrategy correction=7"));
}

TEST(SplitCorrection, ChannelTestPatternGivesKnownSteps)
{
    CInstalledDebugManager<> debug;
    CScopedKeys keys(debug.fManager, {{"testChanOfs", 1}});
    // A crop across the seam column; the split column inside it is even.
    sSplitCrop crop(64, 40, 4490, 3300, 12);
    CSplitCorrection split(crop.Crop(4490, 3300), "", false);
    ASSERT_EQ(split.fImage->fXsplit, 32);
    const int32_t expected[4] = {-50, 40, -75, 65};
    for (int32_t c = 0; c < 4; ++c) {
        const int32_t y = c / 2, x = c % 2;
        EXPECT_EQ(int32_t(crop.At(30 + x, y)) - int32_t(crop.At(32 + x, y)), expected[c]) << c;
    }
}

TEST(SplitCorrection, ForcedFakeStepsAndThePartsOfASensorWithoutStitchRow)
{
    CInstalledDebugManager<> debug;
    // Type 8 under "ForceSplitAlg" 2: two vertical parts, no horizontal one.
    CScopedKeys keys(debug.fManager, {{"ForceSplitAlg", 2}, {"SplitXofs", 32 - 3271}});
    std::vector<uint16_t> samples(64 * 64, 2000);
    const double sd = 20;
    CSplitCorrection split(samples.data(), 64, 64, 0, &sd, 20, 1.0, 1, 0, 8, false);
    ASSERT_EQ(split.fXmiddle, 32);
    ASSERT_EQ(split.fYmiddle, 32);
    EXPECT_EQ(split.fHasHorizontalSplit, 0);
    CScopedKeys fake(debug.fManager, {{"forceFakeStitch", 1}});
    EXPECT_TRUE(split.Correct());
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(split.GetSplitStrategy(i), 1);
    // Split part 0 (512, 0, 0, -512): red left 2000 - 256, right 2000 + 256; blue the other way.
    EXPECT_EQ(samples[0], 1744);
    EXPECT_EQ(samples[32], 2256);
    EXPECT_EQ(samples[64 + 1], 2256);
    EXPECT_EQ(samples[64 + 33], 1744);
    // Split part 1 (-512, 0, 0, 512); the rows of the split row's side were not touched by part 2.
    EXPECT_EQ(samples[32 * 64], 2256);
    EXPECT_EQ(samples[33 * 64 + 33], 2256);
    EXPECT_EQ(samples[1], 2000);
}

// The models, bit for bit against a transcription of their rules in numpy.
const char* const kModelScript = R"PY(
import math
B = 0.49999988079071045
def rh(x):
    return math.trunc(x + B) if x >= 0 else math.trunc(x - B)
def put(s, w):
    if s >= 65534: return s
    if not (w > 0): return 0
    return 65534 if w >= 65534 else int(w)
def ev(p, x):
    o, c = p
    v = c[0]
    if o >= 1: v = v + c[1] * x
    if o >= 2: v = v + c[2] * (x * x)
    return v
def limit(p, V):
    o, c = p
    z = None
    if o == 1:
        z = -c[0] / c[1] if c[1] != 0 else None
    elif o == 2:
        d = c[1] * c[1] - 4 * c[2] * c[0]
        if d > 0:
            z1 = (math.sqrt(d) - c[1]) / (2 * c[2]); z2 = (-c[1] - math.sqrt(d)) / (2 * c[2])
            z = min(z1, z2) if (z1 > 0 and z2 > 0) else max(z1, z2)
            if z1 == z2: z = z1
    L = V
    if z is not None and not (V > z):
        if not (z < 65535): return None
        L = math.trunc(z)
    if L < 1: return None
    return L
pos = 0
def take(n):
    global pos
    v = data[pos:pos + n]; pos += n
    return v
ncases = int(take(1)[0])
for case in range(ncases):
    W, H, x0, y0, Xm, Ym, part, strat, V2, V5 = [int(v) for v in take(10)]
    d = list(take(4))
    polys = []
    for k in range(5):
        o, c0, c1, c2 = take(4)
        polys.append((int(o), [c0, c1, c2]))
    img = [[int(v) for v in take(W)] for y in range(H)]
    xs, ys = Xm - x0, Ym - y0
    horiz = part == 2
    start, length = [(0, Ym), (Ym, Ym), (0, 2 * Xm)][part]
    origin = x0 if horiz else y0
    size = W if horiz else H
    split = xs if horiz else ys
    first = max(start - origin, 0); end = min(start + length - origin, size)
    inside = not (first > size or end <= 0)
    if inside and start != 0 and origin > split and end < size: end = size
    s = min(max(xs, 0), W); k = min(max(ys, 0), H); top = y0 & 1
    def samples():
        # (y, x, side, channel) over the range, in the order of the rules
        if not horiz:
            for y in range(first, end):
                for x in range(W):
                    yield y, x, 0 if x < s else 1, 2 * ((y - first) & 1) + ((x0 + x) & 1)
        else:
            for y in range(top, H):
                side = 0 if y < k else 1
                rb = (y - (top if side == 0 else k)) & 1
                for x in range(first, end):
                    yield y, x, side, 2 * rb + ((x - first) & 1)
    def position(y, x):
        return x0 + x if horiz else y0 + y
    ok = True
    if strat == 1:
        D = [rh(-v) for v in d]
        kd = 0
        for c in range(1, 4):
            if abs(d[c]) > abs(d[kd]): kd = c
        J = 0.5 * d[kd]
        off = []
        for c in range(4):
            q = math.trunc(D[c] / 2); r = D[c] - 2 * q
            off.append((q + (r if J <= 0 else 0), -q - (r if J > 0 else 0)))
        if inside:
            for y, x, side, c in samples():
                img[y][x] = put(img[y][x], img[y][x] + off[c][side])
    elif strat == 2:
        p = polys[4]
        L = limit(p, V2) if 0 <= p[0] <= 2 else None
        if L is None: ok = False
        elif inside:
            c0 = p[1][0]
            a = math.trunc(-0.5 * c0) if c0 > 0 else rh(-0.5 * c0); b = rh(0.5 * c0)
            for y, x, side, c in samples():
                v = img[y][x]
                if p[0] == 0:
                    img[y][x] = put(v, v + (a if side == 0 else b))
                elif v < L:
                    P = ev(p, float(v))
                    img[y][x] = put(v, rh(v - 0.5 * P)) if side == 0 else put(v, math.trunc(min(max(v + 0.5 * P, 0), 65535)))
    elif strat in (3, 4):
        ps = [polys[4]] * 4 if strat == 3 else polys[:4]
        if any(q[0] < 0 or q[0] > 2 for q in ps): ok = False
        else:
            dom = []
            for q in ps:
                if strat == 3:
                    e0, e1 = ev(q, float(origin)), ev(q, float(origin + length - 1))
                    dom.append((e0 if abs(e1) < abs(e0) else e1) > 0)
                else:
                    e0, e1 = ev(q, float(start + origin)), ev(q, float(start + length + origin - 1))
                    dom.append((e0 if abs(e0) > abs(e1) else e1) > 0)
            if inside:
                for y, x, side, c in samples():
                    P = ev(ps[c], float(position(y, x)))
                    Pb = P + B if P >= 0 else P - B
                    h = 0.5 * Pb
                    if dom[c]: o = (math.trunc(-h), rh(h))
                    else: o = (rh(-h), math.trunc(h))
                    img[y][x] = put(img[y][x], img[y][x] + o[side])
    elif strat == 5:
        ps = polys[:4]
        Ls = [limit(q, V5) if 0 <= q[0] <= 2 else None for q in ps]
        if any(L is None for L in Ls): ok = False
        elif inside:
            for y, x, side, c in samples():
                v = img[y][x]
                P = ev(ps[c], float(v))
                Pb = P + B if P >= 0 else P - B
                w = v - 0.5 * Pb if side == 0 else v + 0.5 * Pb
                if w < Ls[c]:
                    img[y][x] = put(v, rh(w))
    out([1.0 if ok else 0.0], [v for row in img for v in row])
)PY";

struct sModelCase {
    int32_t width, height, x0, y0, xm, ym, part, strategy;
    double diffs[4];
    double polys[5][4];   // order (-1: none), c0, c1, c2
    int32_t maxValue;
};

TEST(SplitCorrection, ModelsMatchTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    const double n = -1;
    // Value polynomials with roots below, at and above the limits; y polynomials of both signs
    // over small crops with even and odd origins, the seam inside or beyond them.
    const std::vector<sModelCase> cases = {
        {12, 10, 0, 0, 6, 4, 0, 1, {3, 0, 0, -1}, {}, 65535},
        {12, 10, 0, 0, 6, 4, 1, 1, {-7.5, 2.5, 11, -4}, {}, 65535},
        {12, 10, 3, 5, 9, 9, 2, 1, {5.5, -20, 1, 0.5}, {}, 65535},
        {11, 9, 5, 0, 10, 6, 0, 1, {-2.5, 4, 9, -12}, {}, 65535},
        {12, 10, 0, 0, 100, 4, 0, 1, {9, 9, -9, -9}, {}, 65535},
        {12, 10, 0, 100, 6, 4, 1, 1, {9, 9, -9, -9}, {}, 65535},
        {12, 10, 0, 0, 6, 4, 0, 2, {}, {{n}, {n}, {n}, {n}, {0, 3}}, 65535},
        {12, 10, 0, 0, 6, 4, 1, 2, {}, {{n}, {n}, {n}, {n}, {0, 5}}, 65535},
        {12, 10, 0, 4, 6, 8, 2, 2, {}, {{n}, {n}, {n}, {n}, {0, -3}}, 65535},
        {12, 10, 0, 0, 6, 4, 0, 2, {}, {{n}, {n}, {n}, {n}, {1, 20, -0.01}}, 4000},
        {12, 10, 0, 0, 6, 4, 0, 2, {}, {{n}, {n}, {n}, {n}, {1, -5, 0.01}}, 2000},
        {12, 10, 0, 0, 6, 4, 1, 2, {}, {{n}, {n}, {n}, {n}, {1, 10, -0.0001}}, 4000},
        {12, 10, 0, 0, 6, 4, 1, 2, {}, {{n}, {n}, {n}, {n}, {2, 12, -0.02, 1e-6}}, 4000},
        {12, 10, 1, 3, 6, 8, 2, 2, {}, {{n}, {n}, {n}, {n}, {2, -12, 0.03, -2e-5}}, 4000},
        {12, 10, 0, 0, 6, 4, 0, 3, {}, {{n}, {n}, {n}, {n}, {0, 7.5}}, 65535},
        {12, 10, 0, 0, 6, 4, 1, 3, {}, {{n}, {n}, {n}, {n}, {1, -3, 1.5}}, 65535},
        {12, 10, 2, 1, 9, 6, 2, 3, {}, {{n}, {n}, {n}, {n}, {2, 4, -0.5, 0.05}}, 65535},
        {12, 10, 0, 2, 6, 5, 1, 3, {}, {{n}, {n}, {n}, {n}, {3, 1, 1, 1}}, 65535},
        {12, 10, 0, 0, 6, 4, 0, 4, {}, {{0, 3}, {1, -2, 0.5}, {2, 1, -1, 0.25}, {0, -9}, {n}}, 65535},
        {12, 10, 1, 1, 7, 5, 1, 4, {}, {{1, 6, -1}, {0, -1.5}, {2, -4, 0.5, 0.1}, {1, 0, 2}, {n}}, 65535},
        {12, 10, 3, 4, 9, 8, 2, 4, {}, {{0, 2.5}, {1, -8, 0.5}, {0, -3}, {2, 1, 0.25, -0.05}, {n}}, 65535},
        {12, 10, 0, 0, 6, 4, 0, 4, {}, {{0, 3}, {n}, {0, 1}, {0, 1}, {n}}, 65535},
        {12, 10, 0, 0, 6, 4, 0, 5, {}, {{0, 3}, {1, 20, -0.01}, {2, 10, -0.02, 1e-6}, {0, -5}, {n}}, 3000},
        {12, 10, 1, 5, 8, 8, 2, 5, {}, {{1, -5, 0.01}, {0, 7}, {0, -7}, {1, 9, -0.004}, {n}}, 3000},
        {12, 10, 0, 0, 6, 4, 1, 5, {}, {{1, 10, -0.0001}, {0, 7}, {0, -7}, {0, 1}, {n}}, 3000},
    };
    std::mt19937 random(11);
    std::vector<double> data = {double(cases.size())};
    std::vector<std::vector<uint16_t>> images;
    for (const sModelCase& c : cases) {
        std::uniform_int_distribution<int32_t> value(0, c.maxValue);
        std::vector<uint16_t> image(size_t(c.width) * c.height);
        for (size_t k = 0; k < image.size(); ++k)
            image[k] = k % 17 == 3 ? uint16_t(65535 - k % 2) : (k % 13 == 5 ? uint16_t(k % 3) : uint16_t(value(random)));
        images.push_back(image);
        data.insert(data.end(), {double(c.width), double(c.height), double(c.x0), double(c.y0), double(c.xm),
                                 double(c.ym), double(c.part), double(c.strategy), 768, 1200});
        data.insert(data.end(), c.diffs, c.diffs + 4);
        for (const auto& p : c.polys) {
            data.push_back(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 ? -1 : p[0]);
            data.insert(data.end(), p + 1, p + 4);
        }
        data.insert(data.end(), image.begin(), image.end());
    }
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy(kModelScript, data, reference));

    const double sd = 20;
    std::vector<uint16_t> dummy(64 * 64);
    CSplitCorrection split(dummy.data(), 64, 64, 0, &sd, 20, 1.0, 1, 0, 12, false);
    split.fValLim[2] = 768;
    split.fValLim[5] = 1200;
    size_t at = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const sModelCase& c = cases[k];
        SCOPED_TRACE(k);
        split.fXmiddle = c.xm;
        split.fYmiddle = c.ym;
        for (int32_t ch = 0; ch < 4; ++ch)
            split.fChannelDiff[c.part][ch] = c.diffs[ch];
        for (int32_t p = 0; p < 5; ++p) {
            sPolynomialRecord record;
            const bool none = c.polys[p][0] == 0 && c.polys[p][1] == 0 && c.polys[p][2] == 0 && c.polys[p][3] == 0;
            if (!none && c.polys[p][0] >= 0) {
                record.order = int32_t(c.polys[p][0]);
                record.coefficients.assign(c.polys[p] + 1, c.polys[p] + 1 + std::min(record.order + 1, 3));
            }
            split.fYPoly[c.part][p] = record;
            split.fValuePoly[c.part][p] = record;
        }
        CMosaicImage view(c.width, c.height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, images[k].data(), -1,
                          0);
        CSplitImage image(c.x0, c.y0, c.xm, c.ym, view, CGenImage::eWrapBuffer);
        const std::vector<uint16_t> before = images[k];
        const bool ok = split.Correct(&image, c.part, c.strategy, 0);
        ASSERT_LE(at + 1 + images[k].size(), reference.size());
        EXPECT_EQ(ok, reference[at] != 0);
        size_t differ = 0, changed = 0;
        for (size_t p = 0; p < images[k].size(); ++p) {
            differ += images[k][p] != uint16_t(reference[at + 1 + p]) ? 1 : 0;
            changed += images[k][p] != before[p] ? 1 : 0;
            if (before[p] >= 65534) {
                EXPECT_EQ(images[k][p], before[p]);
            }
        }
        EXPECT_EQ(differ, 0u);
        if (!ok) {
            EXPECT_EQ(changed, 0u);
        }
        at += 1 + images[k].size();
    }
    EXPECT_EQ(at, reference.size());
}

// Large parts look value models up in tables; bands small enough to be computed sample by
// sample must give the same samples.
TEST(SplitCorrection, ValueTablesAgreeWithDirectEvaluation)
{
    CInstalledDebugManager<> debug;
    const double sd = 20;
    std::vector<uint16_t> dummy(64 * 64);
    CSplitCorrection split(dummy.data(), 64, 64, 0, &sd, 20, 1.0, 1, 0, 12, false);
    const int32_t width = 1024, height = 1200, band = 200;
    split.fXmiddle = 512;
    split.fYmiddle = height;
    split.fValLim[2] = 3000;
    split.fValLim[5] = 2500;
    auto poly = [](std::vector<double> c) {
        sPolynomialRecord record;
        record.order = int32_t(c.size()) - 1;
        record.coefficients = std::move(c);
        return record;
    };
    split.fValuePoly[0][4] = poly({12, -0.02, 1e-6});
    const std::vector<double> channels[4] = {{9, -0.01}, {-7, 0.004, 1e-6}, {5}, {14, -0.012, 2e-6}};
    for (int32_t c = 0; c < 4; ++c)
        split.fValuePoly[0][c] = poly(channels[c]);
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> value(0, 4000);
    std::vector<uint16_t> source(size_t(width) * height);
    for (uint16_t& v : source)
        v = uint16_t(value(random));
    for (const int32_t strategy : {2, 5}) {
        std::vector<uint16_t> whole = source, banded = source;
        CMosaicImage wholeView(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, whole.data(), -1, 0);
        CSplitImage wholeImage(0, 0, 512, height, wholeView, CGenImage::eWrapBuffer);
        EXPECT_TRUE(split.Correct(&wholeImage, 0, strategy, 0));
        for (int32_t top = 0; top < height; top += band) {
            CMosaicImage view(width, band, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                              banded.data() + size_t(top) * width, -1, 0);
            CSplitImage image(0, top, 512, height, view, CGenImage::eWrapBuffer);
            EXPECT_TRUE(split.Correct(&image, 0, strategy, 0));
        }
        EXPECT_EQ(whole, banded) << strategy;
        EXPECT_NE(whole, source) << strategy;
    }
}

sPolynomialRecord Polynomial(std::vector<double> c)
{
    sPolynomialRecord record;
    record.order = int32_t(c.size()) - 1;
    record.coefficients = std::move(c);
    return record;
}

// Model data of strategies 1 to 5 for split part i, a little different for every part so that the
// order in which the parts meet a sample shows. Value polynomials hold roots inside the samples.
void SetModel(CSplitCorrection& split, int32_t i, int32_t strategy)
{
    const double d = 3.0 * i;
    const double diffs[4] = {-10.2 + d, 6.1 - d, -13.8, 8.3 + d};
    const sPolynomialRecord value = Polynomial({-8 - d, 0.01, -2e-6});
    const sPolynomialRecord y = Polynomial({-9 + d, 0.01});
    const sPolynomialRecord four[4] = {Polynomial({-10 + d, 0.002}), Polynomial({6, -0.003 * (i + 1)}),
                                       Polynomial({-14, 0.003, -1e-6}), Polynomial({8 + d})};
    const sPolynomialRecord chan[4] = {Polynomial({-10 + d, 0.002}), Polynomial({6, -0.001}),
                                       Polynomial({-14 - d, 0.003, -1e-6}), Polynomial({8, -0.001})};
    const void* data[6] = {nullptr, diffs, &value, &y, four, chan};
    split.SetSplitStrategy(i, strategy, data[strategy]);
}

TEST(SplitCorrection, OnePassOverTheBufferGivesThePartsOneAfterAnother)
{
    CInstalledDebugManager<> debug;
    // Large enough for the value tables of every part and for several bands of rows; the split
    // row even and odd, the rows below the second part corrected by the split row's part alone.
    const int32_t width = 1600, height = 1400;
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> value(0, 4000);
    std::vector<uint16_t> source(size_t(width) * height);
    for (size_t k = 0; k < source.size(); ++k)
        source[k] = k % 97 == 0 ? uint16_t(65535 - k % 2) : k % 89 == 0 ? 65530 : uint16_t(value(random));
    const double sd = 20;
    for (const int32_t splitRow : {660, 661}) {
        CScopedKeys keys(debug.fManager, {{"SplitXofs", 601 - 4522}, {"SplitYofs", splitRow - 3398}});
        for (int32_t strategy = 1; strategy <= 5; ++strategy)
            for (const bool failing : {false, true}) {
                std::vector<uint16_t> onePass = source, parts = source;
                CSplitCorrection split(onePass.data(), width, height, 0, &sd, 20, 1.0, 1, 256, 12, false);
                CSplitCorrection reference(parts.data(), width, height, 0, &sd, 20, 1.0, 1, 256, 12, false);
                ASSERT_EQ(split.fYmiddle, splitRow);
                for (int32_t i = 0; i < 3; ++i) {
                    SetModel(split, i, strategy);
                    SetModel(reference, i, strategy);
                }
                // A part 1 that cannot be used stops the correction after part 0.
                if (failing) {
                    split.SetSplitStrategy(1, 6, nullptr);
                    reference.SetSplitStrategy(1, 6, nullptr);
                }
                bool expected = true;
                for (int32_t i = 0; i < 3 && expected; ++i)
                    expected = reference.Correct(reference.fImage.get(), i, reference.GetSplitStrategy(i), 0);
                EXPECT_EQ(split.Correct(), expected) << strategy;
                EXPECT_EQ(onePass, parts) << "strategy " << strategy << " split row " << splitRow << " failing "
                                          << failing;
                EXPECT_NE(onePass, source) << strategy;
            }
    }
}

// A model's trial on a strip against the trial on a whole copy of it, pair by pair as the model
// choice counts them.
void TrialOnWholeCopy(CSplitCorrection& split, int32_t model, const CSplitImage& strip, int32_t splitIndex,
                      int32_t improved[4], int32_t worsened[4], int32_t reduction[4])
{
    CSplitImage copy(strip, CGenImage::eAllocateCopy);
    if (!split.Correct(&copy, splitIndex, model, 0)) {
        for (int32_t c = 0; c < 4; ++c)
            improved[c] = -1;
        return;
    }
    auto at = [](const CGenImage& image, int32_t x, int32_t y) {
        return int32_t(static_cast<const uint16_t*>(image.fBuffer)[size_t(y) * image.fRowBytes / 2 + x]);
    };
    auto count = [&](int32_t t, int32_t a, int32_t b, int32_t a1, int32_t b1) {
        if (a > split.fValLim[1] || b > split.fValLim[1])
            return;
        const int32_t before = std::abs(a - b), after = std::abs(a1 - b1);
        reduction[t] += before - after;
        improved[t] += before > after ? 1 : 0;
        worsened[t] += before < after ? 1 : 0;
    };
    if (splitIndex < 2) {
        const int32_t s = strip.fXsplit;
        if (s - 2 < 0 || s + 1 >= strip.fWidth)
            return;
        for (int32_t y = 0; y < strip.fHeight; ++y)
            for (int32_t p = 0; p < 2; ++p)
                count(2 * (y % 2) + p, at(strip, s - 2 + p, y), at(strip, s + p, y), at(copy, s - 2 + p, y),
                      at(copy, s + p, y));
        return;
    }
    const int32_t s = strip.fYsplit;
    if (s - 2 < 0 || s + 1 >= strip.fHeight)
        return;
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t x = 0; x < strip.fWidth; ++x)
            count(2 * j + x % 2, at(strip, x, s - 2 + j), at(strip, x, s + j), at(copy, x, s - 2 + j),
                  at(copy, x, s + j));
}

TEST(SplitCorrection, ModelTrialsCountAsOnWholeCopies)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 96, height = 80;
    std::mt19937 random(12);
    std::uniform_int_distribution<int32_t> value(200, 1400);
    std::vector<uint16_t> samples(size_t(width) * height);
    for (uint16_t& v : samples)
        v = uint16_t(value(random));
    CMosaicImage source(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(), -1, 0);
    const double sd = 20;
    std::vector<uint16_t> dummy(64 * 64, 300);
    CSplitCorrection split(dummy.data(), 64, 64, 0, &sd, 20, 1.0, 1, 256, 12, false);
    split.fXmiddle = 40;
    split.fYmiddle = 30;
    // Vertical strips with even and odd origins, the line near or beyond their edges; split-row
    // strips whose line lies on a row of the strip's parity or not, near their first row, or
    // beyond them.
    struct sStrip {
        int32_t x, width, y, height, splitColumn, splitRow, part;
    };
    const sStrip strips[] = {
        {24, 32, 0, 30, 40, 30, 0}, {25, 31, 1, 29, 40, 30, 0}, {38, 16, 30, 50, 40, 30, 1},
        {39, 8, 31, 40, 40, 30, 1}, {40, 16, 0, 40, 40, 30, 0}, {0, 96, 14, 32, 40, 30, 2},
        {1, 95, 15, 32, 40, 30, 2}, {0, 96, 28, 20, 40, 30, 2}, {0, 96, 27, 20, 40, 30, 2},
        {2, 90, 29, 20, 40, 30, 2}, {0, 96, 31, 20, 40, 30, 2}, {0, 96, 14, 32, 40, 31, 2},
        {1, 95, 15, 32, 40, 31, 2}, {0, 96, 28, 20, 40, 31, 2},
    };
    for (const sStrip& c : strips)
        for (int32_t model = 1; model <= 5; ++model) {
            CSplitImage strip(c.x, c.width, c.y, c.height, c.splitColumn, c.splitRow, source);
            ASSERT_TRUE(strip.fBuffer);
            SetModel(split, c.part, model);
            int32_t improved[4] = {}, worsened[4] = {}, reduction[4] = {};
            int32_t improvedWhole[4] = {}, worsenedWhole[4] = {}, reductionWhole[4] = {};
            const int32_t limits[4] = {split.fValLim[1], split.fValLim[1], split.fValLim[1], split.fValLim[1]};
            split.EvaluateModel(model, &strip, c.part, limits, improved, worsened, reduction);
            TrialOnWholeCopy(split, model, strip, c.part, improvedWhole, worsenedWhole, reductionWhole);
            for (int32_t t = 0; t < 4; ++t) {
                EXPECT_EQ(improved[t], improvedWhole[t]) << c.x << " " << c.y << " model " << model << " " << t;
                EXPECT_EQ(worsened[t], worsenedWhole[t]) << c.x << " " << c.y << " model " << model << " " << t;
                EXPECT_EQ(reduction[t], reductionWhole[t]) << c.x << " " << c.y << " model " << model << " " << t;
            }
        }
}

TEST(SplitCorrection, ColumnRampEqualsTheRampOfTheTransposedPlanes)
{
    CInstalledDebugManager<> debug;
    const double sd = 20;
    std::vector<uint16_t> dummy(64 * 64, 300);
    CSplitCorrection split(dummy.data(), 64, 64, 0, &sd, 20, 1.0, 1, 256, 12, false);
    std::mt19937 random(13);
    // Few levels, so that equal neighbours (steps of sign 0) are common; planes of one and of
    // many rows, the split at either end and inside.
    std::uniform_int_distribution<int32_t> value(300, 303);
    const struct {
        int32_t width, height, split;
    } shapes[] = {{37, 16, 8}, {5, 1, 0}, {9, 2, 1}, {12, 7, 0}, {12, 7, 7}, {23, 16, 3}};
    for (const auto& shape : shapes) {
        std::unique_ptr<CGenImage> planes[4], transposed[4];
        for (int32_t c = 0; c < 4; ++c) {
            planes[c] = std::make_unique<CGenImage>(shape.width, shape.height, 1, CGenImage::eTypeUInt16,
                                                    CGenImage::eAllocateUninitialised, nullptr, -1);
            auto* v = static_cast<uint16_t*>(planes[c]->fBuffer);
            for (int32_t k = 0; k < shape.width * shape.height; ++k)
                v[k] = uint16_t(value(random));
            transposed[c].reset(planes[c]->Transpose(CGenImage::eAllocateUninitialised, nullptr));
        }
        CGenImage* const p[4] = {planes[0].get(), planes[1].get(), planes[2].get(), planes[3].get()};
        CGenImage* const t[4] = {transposed[0].get(), transposed[1].get(), transposed[2].get(), transposed[3].get()};
        std::unique_ptr<CGenImage> columns(split.ComputeColumnRamp(p, shape.split));
        std::unique_ptr<CGenImage> rows(split.ComputeRamp(t, shape.height, shape.split));
        ASSERT_TRUE(columns && rows);
        ASSERT_EQ(columns->fHeight, rows->fHeight);
        for (int32_t y = 0; y < rows->fHeight; ++y)
            for (int32_t k = 0; k < 8; ++k)
                EXPECT_EQ(static_cast<const int16_t*>(columns->fBuffer)[8 * y + k],
                          static_cast<const int16_t*>(rows->fBuffer)[8 * y + k])
                    << shape.width << " x " << shape.height << " split " << shape.split << " row " << y << " " << k;
    }
}

TEST(SplitCorrection, ModelEdgeCases)
{
    CInstalledDebugManager<> debug;
    const double sd = 20;
    std::vector<uint16_t> dummy(64 * 64);
    CSplitCorrection split(dummy.data(), 64, 64, 0, &sd, 20, 1.0, 1, 0, 12, false);
    split.fXmiddle = 2;
    split.fYmiddle = 2;
    split.fValLim[2] = 768;
    auto run = [&](std::vector<uint16_t> samples, int32_t strategy, auto setUp) {
        CMosaicImage view(4, 2, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(), -1, 0);
        CSplitImage image(0, 0, 2, 2, view, CGenImage::eWrapBuffer);
        setUp();
        const bool ok = split.Correct(&image, 0, strategy, 0);
        return std::make_pair(ok, samples);
    };
    // Channel differences (3, 0, 0, -1): red -1 left and +2 right, blue 0 and -1.
    auto [ok1, channel] = run({100, 100, 100, 100, 100, 100, 100, 100}, 1, [&] {
        const double d[4] = {3, 0, 0, -1};
        std::copy(d, d + 4, split.fChannelDiff[0]);
    });
    EXPECT_TRUE(ok1);
    EXPECT_EQ(channel, (std::vector<uint16_t>{99, 100, 102, 100, 100, 100, 100, 99}));
    // Offsets that would go past the ends: 1 - 3 is 0, a defect and a clip mark stay marks, a
    // valid sample stops at 65534.
    auto [ok2, clipped] = run({1, 65535, 65534, 65533, 1, 65535, 65534, 65533}, 1, [&] {
        const double d[4] = {6, 6, 6, 6};
        std::copy(d, d + 4, split.fChannelDiff[0]);
    });
    EXPECT_TRUE(ok2);
    EXPECT_EQ(clipped, (std::vector<uint16_t>{0, 65535, 65534, 65534, 0, 65535, 65534, 65534}));
    // A root at or beyond 65535 makes the value model fail without touching a sample.
    auto [ok3, untouched] = run({500, 500, 500, 500, 500, 500, 500, 500}, 2, [&] {
        split.fValuePoly[0][4].order = 1;
        split.fValuePoly[0][4].coefficients = {7, -0.0001};
    });
    EXPECT_FALSE(ok3);
    EXPECT_EQ(untouched, std::vector<uint16_t>(8, 500));
}

}   // namespace
