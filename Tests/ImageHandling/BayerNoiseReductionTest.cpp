// The Bayer-domain noise reduction: thresholds, the reference filter and the second pass against
// an independent numpy model, progress and abort, logs, and the margin around a rectangle.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UBayerNoiseReduction.h"
#include "UDumpFile.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Left out, the value is 1, which is how the switch keys NRNolimKern2p and DumpNr are turned on
// further down.
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

// Noise level 20 (black SD 20, gains 1), no bias, IGP on, short exposure: kernel 16.
sBayerNrParams Params(std::vector<uint16_t>& image, int32_t width, int32_t height)
{
    sBayerNrParams p;
    // The filter works in place on the caller's samples, so the vector must outlive the filter and
    // must not be resized meanwhile. Tests that need the input again keep a copy.
    p.fData = image.data();
    p.fWidth = width;
    p.fHeight = height;
    p.fIntegrationTimeMs = 100;
    p.fCorrectedBlackSD = 20;
    return p;
}

// A mosaic with a different level per Bayer position, a soft ramp, an edge and noise of SD 20.
std::vector<uint16_t> NoisyMosaic(int32_t width, int32_t height, uint32_t seed)
{
    // A fixed seed gives the same noise on each run of the test, so a mismatch can be reproduced.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 20);
    const double levels[4] = {900, 1500, 1480, 700};
    std::vector<uint16_t> m(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // The level index is built from the parities of row and column. For y = 3, x = 2 in a
            // width of 64 it is 2, so the value before noise is 1480 + 6 + 6 = 1492; the step of
            // 400 starts at x = 33.
            double v = levels[(y & 1) * 2 + (x & 1)] + 3 * x + 2 * y + (x > width / 2 ? 400 : 0) + noise(random);
            // The clamp comes before the cast because converting a negative or too large double to
            // uint16_t is undefined.
            m[size_t(y) * width + x] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    return m;
}

// The filters as numpy reads their definition: quads from row KY + 2 and column KX up to the
// limits (size - K - 1 rounded down to even), features from the flat buffer, strict tests (the
// second pass: inclusive window, thresholds from the centre, <= on the sample value), the
// integer mean of two or more accepted samples.
const char* const kModel = R"PY(
w, h, kx, ky, two = (int(v) for v in data[:5])
thr = data[5:13]
src = data[13:].astype(np.int64)
n = w * h
i = np.arange(n)
inner = (i >= w + 1) & (i < n - w - 1)
def at(o):
    j = np.clip(i + o, 0, n - 1)
    return np.where(inner, src[j], 0)
up, dn, lf, rt = at(-w), at(w), at(-1), at(1)
diag = at(-w - 1) + at(-w + 1) + at(w - 1) + at(w + 1)
feats = {0: ((up + dn + lf + rt) >> 2, diag >> 2), 1: ((lf + rt) >> 1, (up + dn) >> 1),
         2: ((up + dn) >> 1, (lf + rt) >> 1)}
feats[3] = feats[0]
ylim, xlim = (h - ky - 1) & ~1, (w - kx - 1) & ~1
ys, xs = np.arange(ky + 2, ylim, 2), np.arange(kx, xlim, 2)
res = src.copy()
if len(ys) and len(xs):
    qy, qx = np.meshgrid(ys, xs, indexing='ij')
    for site in range(4):
        c = ((qy + (site >> 1)) * w + qx + (site & 1)).ravel()
        f1, f2 = feats[site]
        p0, a0, b0 = src[c], f1[c], f2[c]
        s0 = p0 + a0 + b0
        if two:
            r1, r2 = {0: (thr[2], thr[3]), 3: (thr[4], thr[5])}.get(site, (thr[6], thr[7]))
            lt = np.trunc((s0 + 1.0) * thr[0]).astype(np.int64)
            ct = np.trunc((p0 + 1) * thr[1] + 1.0).astype(np.int64)
            t1 = np.trunc((a0 + 1) * r1).astype(np.int64)
            t2 = np.trunc((b0 + 1) * r2).astype(np.int64)
            dys, dxs = range(-ky, ky + 1, 2), range(-kx, kx + 1, 2)
        else:
            pt = thr[2] if site in (0, 3) else thr[3]
            lt, ct, t1, t2 = thr[0], thr[1] - 1, pt, pt
            dys, dxs = range(-ky, ky, 2), range(-kx, kx, 2)
        total = np.zeros(len(c), np.int64)
        count = np.zeros(len(c), np.int64)
        for dy in dys:
            for dx in dxs:
                k = c + dy * w + dx
                p, a, b = src[k], f1[k], f2[k]
                ok = (np.abs(p + a + b - s0) < lt) & (np.abs(p - p0) <= ct) & (np.abs(a - a0) < t1) & (np.abs(b - b0) < t2)
                total += np.where(ok, p, 0)
                count += ok
        res[c] = np.where(count >= 2, total // np.maximum(count, 1), p0)
out(res)
)PY";

// Packs the sizes, the thresholds and the samples into one flat array of doubles, in the order in
// which the script slices it: 0 to 4, 5 to 12 and from 13 on. Kernel and thresholds are taken from
// the filter object as it stands, so the comparison covers the filtering and not how the
// thresholds were derived. Call it once the object has the kernel that its run used.
std::vector<uint16_t> Model(const std::vector<uint16_t>& input, int32_t width, int32_t height,
                            const CBayerNoiseReduction& nr, bool twoPass)
{
    std::vector<double> data = {double(width), double(height), double(nr.fKX), double(nr.fKY), double(twoPass)};
    // The order is a contract with the script: thr[0] and thr[1] are luma and channel, thr[2] and
    // thr[3] belong to site 0, thr[4] and thr[5] to site 3, and the last two to the sites 1 and 2.
    if (twoPass)
        data.insert(data.end(), {nr.fLumaRelThr, nr.fChannelRelThr, nr.fGrGrAtRedRelThr, nr.fBlBlAtRedRelThr,
                                 nr.fGrGrAtBlueRelThr, nr.fRdRdAtBlueRelThr, nr.fRdRdAtGreenRelThr,
                                 nr.fBlBlAtGreenRelThr});
    else
        data.insert(data.end(), {double(nr.fLumaThr), double(nr.fChannelThr), double(nr.fPatternThr),
                                 double(nr.fPatternThr2), 0, 0, 0, 0});
    // Both branches add eight values, the first-pass one by padding with four zeros, so the
    // samples start at index 13 either way.
    data.insert(data.end(), input.begin(), input.end());
    std::vector<double> result;
    // ASSERT_TRUE needs a function that returns void, so a failed script is recorded here and the
    // function still returns what it has; the caller's comparison then fails as well.
    EXPECT_TRUE(RunNumpy(kModel, data, result));
    return std::vector<uint16_t>(result.begin(), result.end());
}

// Reports an abort from the start, so a run stops at the first place where it polls.
class CAbortingQueues : public CTaskQueues {
public:
    CAbortingQueues() : CTaskQueues(nullptr) {}
    bool IsAborted() override { return true; }
};

// Never aborts by its own doing; it fixes the total at 100 so that the test can read back both
// numbers of the progress.
class CCountingQueues : public CTaskQueues {
public:
    CCountingQueues() : CTaskQueues(nullptr) { SetTotal(100); }
};
}   // namespace

// Pins the absolute thresholds that the constructor derives from noise level, gain, exposure and
// bias, then the effect of the NRThrFact key on them. The numbers are fixed expectations: a change
// in the derivation has to be matched here.
TEST(BayerNoiseReduction, Thresholds)
{
    // Declared before the filter objects, so it is destroyed after them; they look up their keys
    // while it is installed.
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64, 1000);
    {
        CBayerNoiseReduction nr(Params(image, 64, 64));
        EXPECT_EQ(nr.fNoiseLevel, 20);
        EXPECT_EQ(nr.fKX, 16);
        EXPECT_EQ(nr.fKY, 16);
        EXPECT_EQ(nr.fKernVectors, 2);
        EXPECT_EQ(nr.fSkipX, 2);
        EXPECT_EQ(nr.fPatternThr, 22);
        EXPECT_EQ(nr.fPatternThr2, 31);
        EXPECT_EQ(nr.fChannelThr, 60);
        EXPECT_EQ(nr.fLumaThr, 54);
    }
    // Gain 8 after a long exposure makes a 32 x 32 kernel; with the large-kernel correction the
    // thresholds move half way to their corrected values.
    sBayerNrParams large = Params(image, 64, 64);
    large.fIntegrationTimeMs = 2000;
    large.fGradationIsoGain = large.fDigitalGain = 8;
    large.fLargeKernelFix = true;
    {
        CBayerNoiseReduction nr(large);
        EXPECT_EQ(nr.fKX, 32);
        EXPECT_EQ(nr.fPatternThr, 27);
        EXPECT_EQ(nr.fPatternThr2, 39);
        EXPECT_EQ(nr.fChannelThr, 78);
        // Without the correction the value would be 54, with all of it 54 * 5 / 7 = 38.57. Half
        // way between them lies 46.28, which is cut to 46.
        EXPECT_EQ(nr.fLumaThr, 46);
    }
    // A last argument of 0 leaves the threshold alone, while 20 in the next line applies the
    // factor in full: 38.57 becomes 38.
    EXPECT_EQ(CBayerNoiseReduction::LargeKernelFix(54, 5.0 / 7, 0), 54);
    EXPECT_EQ(CBayerNoiseReduction::LargeKernelFix(54, 0.7142857142857143, 20), 38);

    // IGP scales the averages' factor by the bias; "NoIGP" (mode 2) leaves it.
    sBayerNrParams biased = Params(image, 64, 64);
    biased.fNoiseFilterBias = 5;
    for (int32_t mode : {1, 2}) {
        biased.fIGPMode = mode;
        CBayerNoiseReduction nr(biased);
        // With a bias of 5 the expected factor is 1.5 * 1.15 = 1.725 in mode 1 and plain 1.5 in
        // mode 2.
        EXPECT_DOUBLE_EQ(nr.fScalingAverages, mode == 1 ? 1.5 * 1.15 : 1.5);
        EXPECT_EQ(nr.fIGP, mode == 1);
    }

    // The keys must be set before the object is built, because the constructor computes the
    // thresholds. The factor acts on all four: 22, 31, 60 and 54 become 11, 15, 30 and 27.
    SetKey(debug.fManager, "NRThrFact", 0.5);
    SetKey(debug.fManager, "LogNr", 2);
    // Empties the captured log, so the text looked for below must come from the constructor that
    // follows.
    TakeLogEntries();
    CBayerNoiseReduction halved(Params(image, 64, 64));
    EXPECT_EQ(halved.fPatternThr, 11);
    EXPECT_EQ(halved.fPatternThr2, 15);
    EXPECT_EQ(halved.fChannelThr, 30);
    EXPECT_EQ(halved.fLumaThr, 27);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "NoiseLevel=20 KernSize=16 LumaThr=27 ChannelThr=30 PatternThr=11 PatternThr2=15"));
    EXPECT_EQ(halved.fStatsBefore[0].fMean, 1000);   // taken at log level 2
}

// The same clean capture gives a kernel of 4 in the normal mode and 16 in both directions once
// fOneDim is set.
TEST(BayerNoiseReduction, OneDimensionalModeWidensSmallKernels)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(32 * 32, 1000);
    sBayerNrParams p = Params(image, 32, 32);
    p.fCorrectedBlackSD = 1;   // a very clean capture: kernel below 7
    EXPECT_EQ(CBayerNoiseReduction(p).fKX, 4);
    p.fOneDim = true;
    CBayerNoiseReduction wide(p);
    EXPECT_EQ(wide.fKX, 16);
    EXPECT_EQ(wide.fKY, 16);
}

// Runs the first pass on a noisy mosaic and demands exact equality with the numpy model, then
// checks separately that the border is untouched, which would also catch an error shared by both.
TEST(BayerNoiseReduction, ReferenceFilterEqualsTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    CInstalledDebugManager<> debug;
    const int32_t width = 64, height = 48;
    for (int32_t kernel : {4, 16}) {
        SCOPED_TRACE(kernel);
        const std::vector<uint16_t> input = NoisyMosaic(width, height, 7 + kernel);
        std::vector<uint16_t> image = input;
        CBayerNoiseReduction nr(Params(image, width, height));
        // Overrides the kernel after construction: the run uses the new size, while the thresholds
        // stay those computed for the noise level. The model reads the same fields, so both sides
        // agree.
        nr.fKX = nr.fKY = kernel;
        ASSERT_TRUE(nr.Run());
        const std::vector<uint16_t> expected = Model(input, width, height, nr, false);
        // A model run that failed can return fewer samples; stopping here keeps that apart from a
        // difference in the filtering.
        ASSERT_EQ(expected.size(), image.size());
        EXPECT_EQ(image, expected);

        // Rows before KY + 2, columns before KX and everything from the limits on are the input.
        const int32_t yLimit = (height - kernel - 1) & ~1, xLimit = (width - kernel - 1) & ~1;
        int32_t changed = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const size_t i = size_t(y) * width + x;
                // For kernel 16 the limits are (48 - 17) & ~1 = 30 and (64 - 17) & ~1 = 46, so
                // rows 18 to 29 and columns 16 to 45 may change. For kernel 4 these are rows 6 to
                // 41 and columns 4 to 57.
                if (y < kernel + 2 || x < kernel || y >= yLimit || x >= xLimit)
                    ASSERT_EQ(image[i], input[i]) << x << ", " << y;
                else
                    changed += image[i] != input[i];
            }
        // Without this a filter that did nothing would pass the border check.
        EXPECT_GT(changed, 0);
    }
}

TEST(BayerNoiseReduction, ReferenceFilterEdgeCases)
{
    CInstalledDebugManager<> debug;
    // A flat image stays as it is.
    std::vector<uint16_t> flat(40 * 40, 3210);
    CBayerNoiseReduction flatNr(Params(flat, 40, 40));
    ASSERT_TRUE(flatNr.Run());
    EXPECT_EQ(flat, std::vector<uint16_t>(40 * 40, 3210));

    // A sample that differs from all its fellows accepts only itself and keeps its value; with
    // one like it in the window the two average, rounding toward zero.
    std::vector<uint16_t> image(40 * 40, 1000);
    // Row 20, column 20 lies inside the small filtered area of a 40 x 40 image with kernel 16,
    // which is rows 18 to 21 and columns 16 to 21. The difference of 4000 is far above the channel
    // threshold of 60.
    image[20 * 40 + 20] = 5000;
    CBayerNoiseReduction lone(Params(image, 40, 40));
    ASSERT_TRUE(lone.Run());
    EXPECT_EQ(image[20 * 40 + 20], 5000);
    image[20 * 40 + 20] = 5000;
    image[20 * 40 + 22] = 5001;
    CBayerNoiseReduction pair(Params(image, 40, 40));
    // With kernel 16 the columns would end at 21 and the partner in column 22 would not be
    // filtered. Kernel 4 moves the limit to 34, so both samples are averaged: (5000 + 5001) / 2
    // gives 5000 for each.
    pair.fKX = pair.fKY = 4;
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(image[20 * 40 + 20], 5000);
    EXPECT_EQ(image[20 * 40 + 22], 5000);

    // Too small for any quad: untouched, still a success.
    std::vector<uint16_t> tiny = NoisyMosaic(16, 16, 3);
    const std::vector<uint16_t> before = tiny;
    // Kernel 16 would start at row 18, but the limit is (16 - 17) & ~1 = -2, so the loops have no
    // quad to visit.
    CBayerNoiseReduction small(Params(tiny, 16, 16));
    EXPECT_TRUE(small.Run());
    EXPECT_EQ(tiny, before);
}

// Compares an aborted run with a complete one, row by row, and then checks the progress that an
// undisturbed run reports.
TEST(BayerNoiseReduction, AbortKeepsTheRowsNotYetDone)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 48, height = 64;
    const std::vector<uint16_t> input = NoisyMosaic(width, height, 11);
    std::vector<uint16_t> full = input, stopped = input;
    CBayerNoiseReduction whole(Params(full, width, height));
    whole.fKX = whole.fKY = 4;
    ASSERT_TRUE(whole.Run());

    CAbortingQueues queues;
    sBayerNrParams p = Params(stopped, width, height);
    p.fQueues = &queues;
    CBayerNoiseReduction nr(p);
    nr.fKX = nr.fKY = 4;
    // An abort is not a failure: the run still returns true, so a caller has to ask the queue
    // whether the image is complete.
    EXPECT_TRUE(nr.Run());
    // Quad rows up to 32 (the first poll) are done, later ones keep the input.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            // The bound is 33 and not 32 because a quad row covers two image rows, here 32 and 33.
            ASSERT_EQ(stopped[i], y <= 33 ? full[i] : input[i]) << x << ", " << y;
        }

    // Without an abort the quad rows report y / 32, and the run commits what it reached.
    CCountingQueues counting;
    std::vector<uint16_t> again = input;
    // Params builds a new set for the new image, so the queue has to be assigned again; this time
    // it is the counting one.
    p = Params(again, width, height);
    p.fQueues = &counting;
    CBayerNoiseReduction counted(p);
    counted.fKX = counted.fKY = 4;
    ASSERT_TRUE(counted.Run());
    uint16_t done = 0, total = 0;
    counting.GetProgress(done, total);
    // With kernel 4 the quad rows run from 6 to 56, so 32 is the one multiple of 32 among them and
    // the count ends at 32 / 32 = 1.
    EXPECT_EQ(done, 1);
    EXPECT_EQ(total, 100);
    // A fresh report of 1 counts on top of what the run committed, giving 2. Had the run left its
    // progress uncommitted, the same report would not have moved the count.
    counting.ReportProgress(1);
    counting.GetProgress(done, total);
    EXPECT_EQ(done, 2);
}

// Stands in for a failed allocation: each entry point must return false and leave the image as it
// was, and the two passes must also log the failure.
TEST(BayerNoiseReduction, MissingWorkBuffer)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64, 9);
    CBayerNoiseReduction nr(Params(image, 8, 8));
    // The buffer is released before the pointers are cleared, since nothing else here holds its
    // address. Both pointers are cleared because a leftover one would refer to freed memory.
    CNoiseReduction::FreeWorkBuffer(nr.fSrcData);
    nr.fSrcData = nr.fSrcData_da = nullptr;
    TakeLogEntries();
    EXPECT_FALSE(nr.Run());
    EXPECT_FALSE(nr.Run2P());
    EXPECT_FALSE(nr.TestDarkPixels());
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "BayerNoiseReduction::Run(): Image Buffer allocation failure!"));
    EXPECT_TRUE(LogHas(log, "NoiseReduction::Run2P(): Image Buffer allocation failure!"));
    EXPECT_EQ(image, std::vector<uint16_t>(64, 9));
}

// Checks the second pass's thresholds, which are fractions of the signal and not absolute
// differences. SetRelThresholds computes them and must be called before Run2P.
TEST(BayerNoiseReduction, RelativeThresholds)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64, 1000);
    CBayerNoiseReduction nr(Params(image, 64, 64));
    ASSERT_TRUE(nr.SetRelThresholds(0));
    EXPECT_NEAR(nr.fLumaRelThr, 0.028320, 1e-6);
    EXPECT_NEAR(nr.fChannelRelThr, 0.265503, 1e-6);
    for (double pattern : {nr.fGrGrAtRedRelThr, nr.fBlBlAtRedRelThr, nr.fGrGrAtBlueRelThr, nr.fRdRdAtBlueRelThr})
        EXPECT_NEAR(pattern, 0.035400, 1e-6);
    // The two thresholds at green are three times those at red and blue: 3 * 0.035400 = 0.1062.
    EXPECT_NEAR(nr.fRdRdAtGreenRelThr, 0.106201, 1e-6);
    EXPECT_NEAR(nr.fBlBlAtGreenRelThr, 0.106201, 1e-6);

    // An ISO bias of 4 doubles luma and quadruples channel; the patterns follow the noise
    // filter bias alone.
    const double luma = nr.fLumaRelThr, channel = nr.fChannelRelThr, pattern = nr.fGrGrAtRedRelThr;
    // Overwrites the fields, which is why the values for bias 0 were copied first.
    nr.SetRelThresholds(4);
    EXPECT_NEAR(nr.fLumaRelThr, 2 * luma, 1e-12);
    EXPECT_NEAR(nr.fChannelRelThr, 4 * channel, 1e-12);
    EXPECT_EQ(nr.fGrGrAtRedRelThr, pattern);

    // One key replaces its own threshold only, whatever the multipliers say.
    SetKey(debug.fManager, "NRBlBlAtRedRelThr", 0.5);
    // 80 doubles the pattern threshold compared with the run without the key. NRBlBlAtRedRelThr
    // stays at exactly 0.5, so the multiplier does not act on a value given by its own key.
    SetKey(debug.fManager, "NRpatThrMult", 80);
    nr.SetRelThresholds(0);
    EXPECT_EQ(nr.fBlBlAtRedRelThr, 0.5);
    EXPECT_NEAR(nr.fGrGrAtRedRelThr, 2 * pattern, 1e-12);
    // Luma is back at its first value although a bias of 4 was applied in between: a call computes
    // the thresholds afresh and does not build on the previous ones.
    EXPECT_NEAR(nr.fLumaRelThr, luma, 1e-12);

    // refLevel equal to the maximum is not clamped.
    SetKey(debug.fManager, "NRmaxrefLevel", 58);
    SetKey(debug.fManager, "LogNr", 2);
    CBayerNoiseReduction logging(Params(image, 64, 64));
    TakeLogEntries();
    logging.SetRelThresholds(0);
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Run2P refLevel=58 maxrefLevel=58"));
    EXPECT_FALSE(LogHas(log, "alpha_noiselev"));
    // The pattern keys set above are still in force, hence Ptrn = 2 * 0.0354004 = 0.0708008. Pt2
    // is still 0.106201, so NRpatThrMult does not reach it.
    EXPECT_TRUE(LogHas(log, "Run2P RelThr Luma=0.0283203 Chan=0.265503 Ptrn=0.0708008 Pt2=0.106201 Kern=16 finalBias=0 "
                            "biasContribLum=1 biasContribChn=1"));
}

TEST(BayerNoiseReduction, SecondPassKernelLimit)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64, 1000);
    sBayerNrParams p = Params(image, 64, 64);
    p.fNoiseFilterBias = 10;   // kernel 32
    CBayerNoiseReduction limited(p);
    ASSERT_EQ(limited.fKX, 32);
    // The limit is applied by this call and not by the constructor, so the kernel of the object
    // changes from 32 to 16 here.
    limited.SetRelThresholds(0);
    EXPECT_EQ(limited.fKX, 16);
    EXPECT_EQ(limited.fKY, 16);
    SetKey(debug.fManager, "NRNolimKern2p");
    // A new object is needed, since the kernel of the first has already been cut to 16.
    CBayerNoiseReduction unlimited(p);
    unlimited.SetRelThresholds(0);
    EXPECT_EQ(unlimited.fKX, 32);
}

// The counterpart of the first-pass comparison, with thresholds that scale with the centre sample
// and a window that includes its far edge.
TEST(BayerNoiseReduction, SecondPassEqualsTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    CInstalledDebugManager<> debug;
    const int32_t width = 64, height = 48;
    for (int32_t kernel : {4, 16}) {
        SCOPED_TRACE(kernel);
        const std::vector<uint16_t> input = NoisyMosaic(width, height, 40 + kernel);
        std::vector<uint16_t> image = input;
        CBayerNoiseReduction nr(Params(image, width, height));
        // The two rounds use different biases, so the model is compared under two sets of luma and
        // channel thresholds.
        nr.SetRelThresholds(kernel == 4 ? 3 : 0);
        // Set after SetRelThresholds, which can itself lower the kernel.
        nr.fKX = nr.fKY = kernel;
        ASSERT_TRUE(nr.Run2P());
        const std::vector<uint16_t> expected = Model(input, width, height, nr, true);
        EXPECT_EQ(image, expected);
        // Equality with the model would mean little if neither had changed a sample.
        EXPECT_NE(image, input);
    }
}

// A black SD of 0 gives noise level 0; the second pass then reports success and leaves even a
// noisy image alone.
TEST(BayerNoiseReduction, SecondPassAtNoiseLevelZeroLeavesTheImage)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> input = NoisyMosaic(48, 48, 5);
    std::vector<uint16_t> image = input;
    sBayerNrParams p = Params(image, 48, 48);
    p.fCorrectedBlackSD = 0;
    CBayerNoiseReduction nr(p);
    ASSERT_EQ(nr.fNoiseLevel, 0);
    nr.SetRelThresholds(0);
    EXPECT_TRUE(nr.Run2P());
    EXPECT_EQ(image, input);
}

TEST(BayerNoiseReduction, StatisticsLogGoesToTheDumpFolder)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "LogNr", 3);
    const std::string path = GetDumpFolder() + "BayerLog.txt";
    // The log is opened for appending, so text from an earlier run could otherwise satisfy the
    // searches below.
    std::remove(path.c_str());
    std::vector<uint16_t> image = NoisyMosaic(48, 48, 9);
    {
        sBayerNrParams p = Params(image, 48, 48);
        p.fFileName = "Capture 12.iiq";
        CBayerNoiseReduction nr(p);
        ASSERT_NE(nr.fLogFile, nullptr);
        nr.Run();
    }
    // The filter object has been destroyed by now, which matters because the statistics after the
    // filtering are written at its end and not by Run.
    std::ifstream file(path);
    ASSERT_TRUE(file.good()) << path;
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("Image FileName=Capture 12.iiq, IntegrationTime = 100.000000ms, Sensorgain=1.000000 IGP=ON "
                       "SignShift=ON Build=Release\n"),
              std::string::npos);
    EXPECT_NE(log.find("CorrectedBlackSD=      20, NoiseLevel=      20, Scaling_channel=       1 Scaling_averages=       1\n"),
              std::string::npos);
    EXPECT_NE(log.find("Before NR:\n channel     mean   stdDev  minimae  maximae\n     Red "), std::string::npos);
    EXPECT_NE(log.find("After NR:\n channel     mean   stdDev  minimae  maximae stdDevDiff\n"), std::string::npos);
    EXPECT_EQ(log.back(), '\n');
    std::remove(path.c_str());
}

// The margin takes two values here, 24 and 40, which leave room for kernels of 16 and 32 with 8 to
// spare. Neighbouring cases differ by one setting where possible: an exposure of 3000 instead of
// 100 alone turns 24 into 40, and a bias of -10 brings the gain of 8 back to 24.
TEST(BayerNoiseReduction, MarginSize)
{
    CInstalledDebugManager<> debug;
    const struct { int32_t fBias; double fGain, fTime, fSD; int32_t fMargin; } cases[] = {
        {10, 1, 100, 10, 40},
        {0, 1, 100, 10, 24},
        {0, 8, 100, 20, 40},
        {-10, 8, 100, 20, 24},
        {0, 0.5, 100, 0, 24},
        {0, 0.5, 3000, 0, 40},
        {0, 4, 100, 40, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fBias << " " << c.fGain << " " << c.fTime << " " << c.fSD);
        EXPECT_EQ(CBayerNoiseReduction::GetMarginSize(c.fBias, c.fGain, c.fTime, c.fSD), c.fMargin);
    }
    // A gain that is zero, negative or not a number must still yield one of the two usual margins,
    // and must be logged. Which of the two is left open.
    for (double gain : {0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(gain);
        TakeLogEntries();
        const int32_t margin = CBayerNoiseReduction::GetMarginSize(0, gain, 100, 10);
        EXPECT_TRUE(margin == 24 || margin == 40);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CBayerNoiseReduction::GetMarginSize(): isoGain="));
    }
}

TEST(BayerNoiseReduction, MarginCoversTheKernel)
{
    // The filter reaches KY + 2 rows (and KX + 2 columns) into a strip's border.
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64, 1000);
    // The sweep covers 11 * 9 * 3 * 6 = 1782 combinations, since the margin and the kernel are
    // computed separately and could drift apart near a switch from one kernel size to the next.
    for (double gain : {0.5, 1.0, 2.0, 3.0, 3.5, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0})
        for (double sd : {1.0, 10.0, 25.0, 30.0, 32.0, 40.0, 60.0, 150.0, 400.0})
            for (double time : {100.0, 1500.0, 5000.0})
                for (int32_t bias : {-10, -5, 0, 3, 7, 10}) {
                    sBayerNrParams p = Params(image, 64, 64);
                    p.fGradationIsoGain = p.fDigitalGain = gain;
                    p.fCorrectedBlackSD = sd;
                    p.fIntegrationTimeMs = time;
                    p.fNoiseFilterBias = bias;
                    CBayerNoiseReduction nr(p);
                    // A static function computes the margin from the settings alone, so it has to
                    // predict the kernel that the constructor picks. Kernel 16 needs at least 18
                    // and kernel 32 at least 34; a smaller margin would let the window reach past
                    // the strip.
                    const int32_t margin = CBayerNoiseReduction::GetMarginSize(bias, gain, time, sd);
                    ASSERT_GE(margin, nr.fKY + 2) << gain << " " << sd << " " << time << " " << bias;
                    ASSERT_GE(margin, nr.fKX + 2) << gain << " " << sd << " " << time << " " << bias;
                }
}

TEST(BayerNoiseReduction, LogsAndDumpsGoToTheDumpFolder)
{
    CInstalledDebugManager<> debug;
    const std::string folder = GetDumpFolder();
    // Both spellings must end up as the same file in the dump folder: the directory part with
    // backslashes is dropped.
    for (const char* name : {"\\KDDumpDir\\NoisereductionLog.txt", "NoisereductionLog.txt"}) {
        SCOPED_TRACE(name);
        std::FILE* log = OpenNoiseLog(name);
        ASSERT_NE(log, nullptr);
        std::fputs("x\n", log);
        std::fclose(log);
    }
    // Two lines in one file show both that the names lead to the same place and that the second
    // open appended instead of truncating.
    std::ifstream appended(folder + "NoisereductionLog.txt");
    std::string first, second;
    EXPECT_TRUE(std::getline(appended, first) && std::getline(appended, second));
    EXPECT_EQ(first + second, "xx");
    std::remove((folder + "NoisereductionLog.txt").c_str());
    EXPECT_EQ(OpenNoiseLog(nullptr), nullptr);

    SetKey(debug.fManager, "DumpNr");
    std::vector<uint16_t> image = NoisyMosaic(40, 40, 2);
    CBayerNoiseReduction nr(Params(image, 40, 40));
    ASSERT_TRUE(nr.Run());
    nr.SetRelThresholds(0);
    ASSERT_TRUE(nr.Run2P());
    for (const char* name : {"BayerNrW40H40.raw", "Bayer2PW40H40.raw"}) {
        // Opening at the end makes tellg return the file size. It returns -1 if the file could not
        // be opened, so a missing dump fails the comparison too.
        std::ifstream dump(folder + name, std::ios::binary | std::ios::ate);
        // 40 * 40 samples of two bytes make 3200 bytes, so the dump holds bare samples without a
        // header.
        EXPECT_EQ(int64_t(dump.tellg()), 40 * 40 * 2) << name;
        std::remove((folder + name).c_str());
    }
}

TEST(BayerNoiseReduction, ViewOfAnotherImage)
{
    // A view recomputes its thresholds from the source's settings; with IGP the averages'
    // factor of the bias applies once more.
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 48, 1000), transposed(48 * 64, 1000);
    sBayerNrParams p = Params(image, 64, 48);
    p.fNoiseFilterBias = 5;
    CBayerNoiseReduction source(p);
    // The view filters the memory it is given, with its own width and height, and leaves the
    // source's image out of it.
    CBayerNoiseReduction view(source, transposed.data(), 48, 64);
    EXPECT_EQ(view.fWidth, 48);
    EXPECT_EQ(view.fHeight, 64);
    EXPECT_EQ(view.fImage, transposed.data());
    EXPECT_EQ(view.fKX, source.fKX);
    // The source already has 1.5 * 1.15 = 1.725, so the view ends at 1.725 * 1.15 = 1.98375. This
    // raises its luma threshold, while the channel threshold does not depend on the factor.
    EXPECT_DOUBLE_EQ(view.fScalingAverages, source.fScalingAverages * 1.15);
    EXPECT_GT(view.fLumaThr, source.fLumaThr);
    EXPECT_EQ(view.fChannelThr, source.fChannelThr);
    ASSERT_TRUE(view.Run());
    EXPECT_EQ(transposed, std::vector<uint16_t>(48 * 64, 1000));
}

TEST(BayerNoiseReduction, WithoutALogFileTheStatisticsGoToTheApplicationLog)
{
    CInstalledDebugManager<> debug;
    CScopedEnvironment environment;
    // Must come before the filter is built, since the constructor opens the log file; here that
    // fails and fLogFile stays null.
    environment.Set("ZR_DUMP_DIR", "/proc/no-such-folder/");   // nothing can be made there
    SetKey(debug.fManager, "LogNr", 4);
    const std::vector<uint16_t> input = NoisyMosaic(48, 48, 21);
    std::vector<uint16_t> image = input, reference = input;
    {
        CBayerNoiseReduction nr(Params(image, 48, 48));
        EXPECT_EQ(nr.fLogFile, nullptr);
        EXPECT_GT(nr.fStatsBefore[3].fStdDev, 0);
        ASSERT_TRUE(nr.Run());
        // Dropping the entries up to this point proves that the text found after the block was
        // written while the object was being destroyed.
        TakeLogEntries();
    }
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "After NR:\n channel     mean   stdDev stdDevDiff\n     Red "));
    // The filtering does not depend on the log.
    SetKey(debug.fManager, "LogNr", 0);
    CBayerNoiseReduction quiet(Params(reference, 48, 48));
    ASSERT_TRUE(quiet.Run());
    // The same input filtered at log levels 4 and 0 must match sample by sample, so gathering
    // statistics may not touch the image.
    EXPECT_EQ(image, reference);
}
