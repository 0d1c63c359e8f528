// Stitch correction: set-up and limits, the three models against a numpy transcription, marking,
// the window statistics and filters, the t test, the fits and the choice of a model.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "SplitTestSupport.h"
#include "UStatistics.h"
#include "UStitchCorrection.h"
#include "UTTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A bare buffer whose top row blooms: 60 % of each colour saturated, 40 % at 10000.
std::vector<uint16_t> BloomingBuffer(int32_t width, int32_t height)
{
    std::vector<uint16_t> samples(size_t(width) * height, 300);
    for (int32_t x = 0; x < width; ++x)
        samples[x] = uint16_t(x / 2 % 5 < 3 ? 65535 : 10000);
    return samples;
}

TEST(StitchCorrection, SetUpValuesAndLimits)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t ccd;
        double deviation;
        bool blooming;
        std::vector<std::pair<const char*, double>> keys;
        int32_t limChan, limLin, limY;
        int32_t correctionLimit[4];
        int32_t valueLimit2;
        double middleTolerance, sdRatioMax;
    };
    const int32_t black = 256;
    const sCase cases[] = {
        {8, 30, false, {}, 256, 2048, 512, {0, 64, 64, 64}, black + 2048, 90, 1.5},
        {11, 30, false, {}, 805, 2048, 805, {0, 64, 64, 64}, black + 2048, 90, 1.5},
        {9, 100, false, {}, 256, 2048, 512, {0, 128, 128, 128}, black + 2048, 100, 1.5},
        {9, 5, false, {}, 256, 2048, 512, {0, 64, 64, 64}, black + 2048, 60, 1.5},
        {8, 30, true, {}, 256, 2048, 512, {0, 64, 256, 64}, black + 16384, 100, 2.0},
        {8, 30, true, {{"StitchCorrLimLin", 300.7}}, 256, 2048, 512, {0, 64, 300, 64}, black + 16384, 100, 2.0},
        {13,
         30,
         false,
         {{"StitchLimChan", 400}, {"StitchLimY", 300}, {"StitchCorrLimchan", 20}, {"StitchCorrLimY", 70}},
         400,
         2048,
         300,
         {0, 20, 64, 70},
         black + 2048,
         90,
         1.5},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.ccd);
        CScopedKeys keys(debug.fManager, c.keys);
        const int32_t width = 64, height = 40;
        std::vector<uint16_t> samples =
            c.blooming ? BloomingBuffer(width, height) : std::vector<uint16_t>(size_t(width) * height, 300);
        CStitchCorrection stitch(samples.data(), width, height, 0, &c.deviation, 20, 1.0, 1, black, c.ccd, false);
        EXPECT_EQ(stitch.fToplineBlooming, c.blooming);
        EXPECT_EQ(stitch.fStitchLimChan, c.limChan);
        EXPECT_EQ(stitch.fStitchLimLin, c.limLin);
        EXPECT_EQ(stitch.fStitchLimY, c.limY);
        for (int32_t m = 0; m < 4; ++m)
            EXPECT_EQ(stitch.fCorrectionLimit[m], c.correctionLimit[m]) << m;
        EXPECT_EQ(stitch.fValueLimit[1], black + c.limChan);
        EXPECT_EQ(stitch.fValueLimit[2], c.valueLimit2);
        EXPECT_EQ(stitch.fValueLimit[3], black + c.limY);
        EXPECT_EQ(stitch.fBlendLimit, black + c.limLin);   // blooming leaves the blend alone
        EXPECT_EQ(stitch.fMiddleTolerance, c.middleTolerance);
        EXPECT_EQ(stitch.fSdRatioMax, c.sdRatioMax);
        EXPECT_DOUBLE_EQ(stitch.fSdRatioMin, 1.0 / c.sdRatioMax);
        EXPECT_EQ(stitch.fSignificanceLevel, std::max(32.0, double(stitch.fBSdMax)));
        EXPECT_EQ(stitch.fEvenHeight, 40);
        EXPECT_EQ(stitch.fWindowRows, 40);
        EXPECT_EQ(stitch.fWindowPairs, 20);
        EXPECT_EQ(stitch.fSelectedModel, 0);
        EXPECT_EQ(stitch.fLinearPoly.order, -1);
        EXPECT_EQ(stitch.fFirstPassStat[2].fMeanOfDiff[3], -1);
        EXPECT_EQ(stitch.fSecondPassStat[1].fMaxWindowLeft[0], 0);
    }

    // The crop form: the seam relative to the crop, the fixed deviation ratio, and the key of
    // the rejection probability.
    CScopedKeys keys(debug.fManager, {{"ChannelofsRejectionProbThr", 0.01}, {"DiffmeandiffTHR", 30}});
    sSplitCrop crop(48, 9, 3271 - 20, 100, 8);
    CStitchCorrection fromCrop(crop.Crop(3271 - 20, 100), "", false);
    EXPECT_EQ(fromCrop.fXRightStart, 20);
    EXPECT_EQ(fromCrop.fLeftWindowStart, 4);
    EXPECT_EQ(fromCrop.fRightWindowEnd, 35);
    EXPECT_EQ(fromCrop.fMaxLeft, 19);
    EXPECT_EQ(fromCrop.fRightPartStart, 20);
    EXPECT_EQ(fromCrop.fEvenHeight, 8);
    EXPECT_EQ(fromCrop.fLastj, 8);
    EXPECT_EQ(fromCrop.fChannelofsRejectionProbThr, 0.01);
    EXPECT_EQ(fromCrop.fDiffmeandiffTHR, 30);
    std::vector<uint16_t> samples(48 * 9, 300);
    const double sd = 30;
    CStitchCorrection fromBuffer(samples.data(), 48, 9, 0, &sd, 20, 1.0, 1, 0, 8, false);
    EXPECT_EQ(fromBuffer.fChannelofsRejectionProbThr, 0.002);
    EXPECT_EQ(fromBuffer.fMaxLeft, 47);   // the whole buffer lies left of the seam
    EXPECT_EQ(fromBuffer.fRightPartStart, 3271);
}

TEST(StitchCorrection, BloomingMessageAndBackLimits)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 64, height = 32;
    std::vector<uint16_t> samples = BloomingBuffer(width, height);
    const double sd = 30;
    {
        CScopedKeys keys(debug.fManager, {{"LogStitch", 1}});
        TakeLogEntries();
        CStitchCorrection stitch(samples.data(), width, height, 0, &sd, 20, 1.0, 1, 100, 8, false);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! ToplineBlooming -> Stitch fValueLimit[eGlobalNOrder]=16484"));
    }
    std::vector<uint16_t> plain(size_t(width) * height, 300);
    CStitchCorrection stitch(plain.data(), width, height, 0, &sd, 20, 2.0, 1, 100, 11, false);
    stitch.fSelectedModel = 2;
    stitch.fLinearPoly.coefficients = {1, 2};
    stitch.fLinearPoly.order = 1;
    stitch.fYCorrPoly.coefficients = {3};
    stitch.fYCorrPoly.order = 0;
    stitch.fLeftOffset[1] = 4;
    EXPECT_TRUE(stitch.SetBackLimits(0, 2048, 4096, 805));
    EXPECT_EQ(stitch.fStitchLimChan, 2048);
    EXPECT_EQ(stitch.fStitchLimLin, 4096);
    EXPECT_EQ(stitch.fStitchLimY, 805);
    EXPECT_EQ(stitch.fValueLimit[1], 2148);
    EXPECT_EQ(stitch.fValueLimit[2], 4196);
    EXPECT_EQ(stitch.fValueLimit[3], 905);
    EXPECT_EQ(stitch.fBlendLimit, 4196);
    EXPECT_EQ(stitch.fBlendLimitSq, 4196.0 * 4196.0);
    EXPECT_EQ(stitch.fMaxValue, 32767);
    EXPECT_EQ(stitch.fSelectedModel, 0);
    EXPECT_FALSE(stitch.fLinearPoly.HasCoefficients());
    EXPECT_EQ(stitch.fYCorrPoly.order, -1);
    EXPECT_EQ(stitch.fLeftOffset[1], 0);
    CScopedKeys keys(debug.fManager, {{"StitchLimLin", 1000}});
    stitch.SetBackLimits(0, 2048, 4096, 805);
    EXPECT_EQ(stitch.fValueLimit[2], 1100);
}

// The models, transcribed from their rules: the input is the header (model, gain, black, linear
// limit, first sensor row, width, height, seam column, order, 8 offsets or coefficients) and the
// samples; the output the corrected samples.
const char* const kModelScript = R"PY(
import math
def rh(v):
    return math.trunc(v + 0.49999988079071045) if v >= 0 else math.trunc(v - 0.49999988079071045)
def put(s, v):
    return s if s >= 65534 else min(max(int(v), 0), 65534)
model, gain, black, limlin, y0, W, H, rs, order = [float(v) for v in data[:9]]
model, y0, W, H, rs, order = int(model), int(y0), int(W), int(H), int(rs), int(order)
par = [float(v) for v in data[9:17]]
img = [int(v) for v in data[17:17 + W * H]]
maxleft = min(rs, W) - 1
rstart = max(rs, 0)
def P(x):
    return sum(par[k] * x ** k for k in range(order + 1))
def each(rows, fl, fr):
    for y in rows:
        for x in range(0, maxleft + 1):
            img[y * W + x] = fl(y, x, img[y * W + x])
        for x in range(rstart, W):
            img[y * W + x] = fr(y, x, img[y * W + x])
if model == 1:
    lo, ro = par[0:4], par[4:8]
    v = ro[0]
    for c in range(1, 4):
        if abs(ro[c]) > abs(v):
            v = ro[c]
    la, ra = [], []
    for c in range(4):
        d = rh(lo[c] - ro[c])
        q = math.trunc(d / 2)
        r = d - 2 * q
        la.append(q + (r if v <= 0 else 0))
        ra.append(-q - (r if v > 0 else 0))
    rows = [y for j in range(H) if 2 * j < H - 1 for y in (2 * j, 2 * j + 1)]
    each(rows, lambda y, x, s: put(s, s + la[2 * (y % 2) + x % 2]), lambda y, x, s: put(s, s + ra[2 * (y % 2) + x % 2]))
elif model == 2 and order == 0:
    c0 = par[0]
    if c0 > 0:
        L, R = math.trunc(-0.5 * c0), rh(0.5 * c0)
    else:
        L, R = rh(-0.5 * c0), math.trunc(0.5 * c0)
    each(range(H), lambda y, x, s: put(s, s + L), lambda y, x, s: put(s, s + R))
elif model == 2:
    M = 65536.0 / gain
    fade = abs(P(M)) > 0.01 * M
    bl = black + limlin
    def side(t, sign):
        u = t + sign * P(t) / 2
        if fade:
            w = 1.0 if t > bl else t * t / (bl * bl)
            u = (1 - w) * u + w * t
        return rh(u) if (fade and sign < 0) else math.trunc(u)
    each(range(H), lambda y, x, s: put(s, side(s, -1)), lambda y, x, s: put(s, side(s, 1)))
elif model == 3:
    a, b = P(y0), P(y0 + H - 1)
    sgn = a if abs(a) > abs(b) else b
    adds = []
    for i in range(H):
        p = P(y0 + i)
        h = p + 0.49999988079071045 if p >= 0 else p - 0.49999988079071045
        L = math.trunc(-0.5 * h) if sgn > 0 else rh(-0.5 * h)
        R = rh(0.5 * h) if sgn > 0 else math.trunc(0.5 * h)
        adds.append((L, R))
    each(range(H), lambda y, x, s: put(s, s + adds[y][0]), lambda y, x, s: put(s, s + adds[y][1]))
out(np.array(img, dtype=float))
)PY";

struct sModelCase {
    int32_t model;
    int32_t order;
    double parameters[8];
    int32_t seamColumn;   // in the crop
    int32_t top;          // sensor row of the crop's first row
    double gain;
};

TEST(StitchCorrection, ModelsMatchTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    const sModelCase cases[] = {
        {1, 0, {2, -1, 3, 0, -2, 1, -3, 0}, 11, 0, 1.0},
        {1, 0, {1.5, 0, 0, 0, -1.5, 0, 0, 0}, 12, 0, 1.0},
        {1, 0, {-3.25, 4.5, 0.5, -7.5, 3.25, -4.5, -0.5, 7.5}, 12, 1, 1.0},
        {1, 0, {2.6, -1, 3, 0, -2.6, 1, -3, 0}, -5, 0, 1.0},   // wholly right of the seam
        {1, 0, {2.6, -1, 3, 0, -2.6, 1, -3, 0}, 40, 0, 1.0},   // wholly left of it
        {2, 0, {5.2}, 11, 0, 1.0},
        {2, 0, {-5.2}, 12, 0, 1.0},
        {2, 0, {5}, 13, 0, 1.0},
        {2, 1, {0, 0.02}, 11, 0, 1.0},     // fading on
        {2, 1, {-3, 0.002}, 12, 0, 4.0},   // fading off
        {2, 2, {4, -0.01, 2e-6}, 11, 0, 1.0},
        {3, 0, {5}, 11, 0, 1.0},
        {3, 0, {-5}, 12, 0, 1.0},
        {3, 1, {-10, 0.012}, 11, 1000, 1.0},
        {3, 2, {-6, 0.01, -3e-6}, 12, 1001, 1.0},
    };
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> level(0, 3000);
    const int32_t width = 24, height = 7;
    for (const sModelCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " " + std::to_string(c.order) + " " + std::to_string(c.parameters[0]));
        for (const int32_t shift : {0, 1}) {
            const int32_t column = c.seamColumn + shift;
            const int32_t left = 3271 - column;
            sSplitCrop crop(width, height, left, c.top, 8);
            crop.fCrop.fIsoGain = c.gain;
            crop.Fill([&](int32_t x, int32_t y) {
                const int32_t k = y * width + x;
                if (k % 17 == 3)
                    return uint16_t(65535);
                if (k % 19 == 5)
                    return uint16_t(65534);
                if (k % 23 == 7)
                    return uint16_t(65530 + k % 3);
                if (k % 29 == 2)
                    return uint16_t(k % 4);
                return uint16_t(level(random) + (x > 12 ? 40000 : 0));
            });
            std::vector<double> input = {
                double(c.model), c.gain,         0, 2048, double(c.top), double(width), double(height),
                double(column),  double(c.order)};
            input.insert(input.end(), c.parameters, c.parameters + 8);
            for (const uint16_t s : crop.fSamples)
                input.push_back(s);
            std::vector<double> reference;
            ASSERT_TRUE(RunNumpy(kModelScript, input, reference));
            ASSERT_EQ(reference.size(), crop.fSamples.size());

            CStitchCorrection stitch(crop.Crop(left, c.top), "", false);
            ASSERT_EQ(stitch.fXRightStart, column);
            stitch.fSelectedModel = c.model;
            if (c.model == 1) {
                std::memcpy(stitch.fLeftOffset, c.parameters, sizeof stitch.fLeftOffset);
                std::memcpy(stitch.fRightOffset, c.parameters + 4, sizeof stitch.fRightOffset);
            } else {
                sPolynomialRecord& poly = c.model == 2 ? stitch.fLinearPoly : stitch.fYCorrPoly;
                poly.coefficients.assign(c.parameters, c.parameters + c.order + 1);
                poly.order = c.order;
                poly.residual = 0;
            }
            const std::vector<uint16_t> before = crop.fSamples;
            EXPECT_TRUE(stitch.Correct());
            size_t mismatches = 0;
            for (size_t k = 0; k < reference.size(); ++k)
                mismatches += crop.fSamples[k] != uint16_t(reference[k]);
            EXPECT_EQ(mismatches, 0u) << "shift " << shift;
            for (size_t k = 0; k < before.size(); ++k)
                if (before[k] >= 65534)
                    EXPECT_EQ(crop.fSamples[k], before[k]);
        }
    }
}

// The changes the rules give on flat data, one row pair per case: (left add, right add) per
// channel of the first row.
TEST(StitchCorrection, ModelsOnFlatData)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t model, order;
        std::vector<double> parameters;
        int32_t value;
        int32_t leftChange[2], rightChange[2];   // channels 0 and 1
    };
    const sCase cases[] = {
        {1, 0, {2, -1, 3, 0, -2, 1, -3, 0}, 1000, {2, -1}, {-2, 1}},
        {1, 0, {1.5, 0, 0, 0, -1.5, 0, 0, 0}, 1000, {2, 0}, {-1, 0}},
        {2, 0, {5.2}, 1000, {-2, -2}, {3, 3}},
        {2, 0, {-5.2}, 1000, {3, 3}, {-2, -2}},
        {2, 0, {5}, 1000, {-2, -2}, {2, 2}},
        {3, 0, {5}, 1000, {-2, -2}, {3, 3}},
        {2, 1, {0, 0.02}, 40000, {0, 0}, {0, 0}},                            // faded out above the blend limit
        {1, 0, {10, 10, 0, 0, -10, -10, 0, 0}, 65530, {4, 4}, {-10, -10}},   // held to 65534
        {1, 0, {10, 10, 0, 0, -10, -10, 0, 0}, 3, {10, 10}, {-3, -3}},       // and to 0
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.model);
        sSplitCrop crop(8, 2, 3271 - 4, 0, 8);
        crop.Fill([&](int32_t, int32_t) { return uint16_t(c.value); });
        crop.fCrop.fInputBlackLevel = 0;
        CStitchCorrection stitch(crop.Crop(3271 - 4, 0), "", false);
        stitch.fSelectedModel = c.model;
        if (c.model == 1) {
            std::copy(c.parameters.begin(), c.parameters.begin() + 4, stitch.fLeftOffset);
            std::copy(c.parameters.begin() + 4, c.parameters.end(), stitch.fRightOffset);
        } else {
            sPolynomialRecord& poly = c.model == 2 ? stitch.fLinearPoly : stitch.fYCorrPoly;
            poly.coefficients = c.parameters;
            poly.order = c.order;
        }
        ASSERT_TRUE(stitch.Correct());
        for (int32_t ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(crop.At(ch, 0) - c.value, c.leftChange[ch]) << ch;
            EXPECT_EQ(crop.At(4 + ch, 0) - c.value, c.rightChange[ch]) << ch;
        }
    }

    // An unpaired last row keeps its samples under the channel offsets.
    sSplitCrop odd(8, 3, 3271 - 4, 0, 8);
    CStitchCorrection stitch(odd.Crop(3271 - 4, 0), "", false);
    stitch.fSelectedModel = 1;
    stitch.fLeftOffset[0] = stitch.fLeftOffset[2] = 5;
    ASSERT_TRUE(stitch.Correct());
    EXPECT_EQ(odd.At(0, 1), 303);   // d = 5: 3 to the left, -2 to the right
    EXPECT_EQ(odd.At(0, 2), 300);
}

TEST(StitchCorrection, NoModelAndMarkingWithoutDetection)
{
    CInstalledDebugManager<> debug;
    sSplitCrop crop(40, 6, 3271 - 20, 0, 8);
    const std::vector<uint16_t> before = crop.fSamples;
    {
        CStitchCorrection stitch(crop.Crop(3271 - 20, 0), "", true);
        stitch.fSelectedModel = 1;
        stitch.fLeftOffset[0] = 8;
        TakeLogEntries();
        EXPECT_FALSE(stitch.Correct());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "re-detection needed for marking stitch"));
    }
    {
        CScopedKeys keys(debug.fManager, {{"LogStitch", 1}});
        CStitchCorrection stitch(crop.Crop(3271 - 20, 0), "", false);
        TakeLogEntries();
        EXPECT_FALSE(stitch.Correct());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Stitch Correction=None"));
        stitch.fSelectedModel = 7;
        EXPECT_FALSE(stitch.Correct());
    }
    EXPECT_EQ(crop.fSamples, before);

    // No deviation: no image, nothing measured or changed.
    CStitchCorrection none(crop.fSamples.data(), 40, 6, 0, nullptr, 20, 1.0, 0, 0, 8, false);
    EXPECT_FALSE(none.Detect());
    none.fSelectedModel = 1;
    EXPECT_FALSE(none.Correct());
    EXPECT_EQ(crop.fSamples, before);
}

TEST(StitchCorrection, MarkingPaintsTheWindows)
{
    CInstalledDebugManager<> debug;
    sSplitCrop crop(40, 4, 3271 - 20, 0, 8);
    CStitchCorrection stitch(crop.Crop(3271 - 20, 0), "", true);
    auto samples = std::make_unique<sStitchSample[]>(4);
    auto windows = std::make_unique<sStitchWindowStat[]>(4);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t s = 0; s < 2; ++s) {
            samples[r].fLeft[s] = 500.7 + s;
            samples[r].fDiff[s] = 20;
            samples[r].fAccepted[s] = r != 1;
            windows[r].fMeanLeft[s] = 490.2 + s;
            windows[r].fMeanRight[s] = 470.9 + s;
            windows[r].fAcceptCount[s] = r == 2 ? 0 : 30;
        }
    stitch.MarkData(samples.get(), windows.get());
    const int32_t rs = 20;
    EXPECT_EQ(crop.At(rs - 16, 0), 500);
    EXPECT_EQ(crop.At(rs - 15, 0), 501);
    EXPECT_EQ(crop.At(rs - 16, 1), 65034);   // not accepted: M minus the value
    EXPECT_EQ(crop.At(rs - 8, 0), 490);
    EXPECT_EQ(crop.At(rs - 8, 2), 0);
    EXPECT_EQ(crop.At(rs, 0), 470);
    EXPECT_EQ(crop.At(rs + 8, 0), 480);
    EXPECT_EQ(crop.At(rs + 9, 1), 65053);
    EXPECT_EQ(crop.At(rs - 17, 0), 300);
    EXPECT_EQ(crop.At(rs + 16, 0), 300);
}

}   // namespace
