// The merged-RGB noise reduction: construction against a numpy model of the kernel, factor and
// threshold formulas, the scalar and two-pass loops against numpy transcriptions of their
// definitions, Run's loop choice, offset, abort and failure, and the filter on a noisy scene.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "URGBNoiseReduction.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {
// The default of 1 is what the tests use to switch a flag-like key on. Keys that carry a number,
// such as a kernel size, a step or a log level, pass their own value.
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

// The returned parameters point into the caller's vector, and the filter works in place through
// that pointer. The vector must therefore outlive the filter and must not be resized while the
// filter is in use. Fields not set here, among them the SIMD switch, the queues and the black
// offset, keep the struct's defaults until a test changes them.
sRGBNrParams Params(std::vector<uint16_t>& image, int32_t width, int32_t height, double blackSD = 40)
{
    sRGBNrParams p;
    p.fImage = image.data();
    p.fWidth = width;
    p.fHeight = height;
    p.fCorrectedBlackStdDev = blackSD;
    p.fIntegrationTimeMs = 100;
    return p;
}

// A structured image: smooth colour ramps, a step, and noise of the given SD in every channel.
std::vector<uint16_t> NoisyRgb(int32_t width, int32_t height, double sd, uint32_t seed)
{
    // A fixed seed gives the same image on each run, so a model result and a filter result can be
    // computed from separate but equal inputs.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, sd);
    // The width is widened before the multiplication, so the sample count is computed in size_t
    // and not in 32 bits.
    std::vector<uint16_t> image(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                // In a 48 pixel wide image, x = 10, y = 20, c = 1 gives 1000 + 400 + 70 + 100 =
                // 1570 before noise. Pixels right of the middle column get 300 more. One column to
                // the right adds 7 per channel, so 21 to the channel sum, which decides how far
                // along a ramp a window sample can still pass the luma test.
                const double v = 1000 + 400 * c + 7 * x + 5 * y + (x > width / 2 ? 300 : 0) + noise(random);
                // The clamp comes before the cast because converting a negative or too large
                // double to uint16_t is undefined. The cast then drops the fraction.
                image[(size_t(y) * width + x) * 3 + c] = uint16_t(std::clamp(v, 0.0, 65535.0));
            }
    return image;
}

// The constructor's derived values as the formulas give them, from the base's noise level.
const char* const kConstructionModel = R"PY(
rows = data.reshape(-1, 4)
res = []
for N, G, A, B in rows:
    B = int(B)
    if B <= 0:
        sc = max(0.1, (4 * B + 100) / 100)
        sa = max(0.1, (B * 36 / (2 + G) + 100) / 100)
    else:
        u = 50 / (4 + G)
        sc = max(0.1, (B * max(2, u) + 100) / 100)
        sa = max(0.1, (B * max(1.66, u) + 100) / 100)
    k = int(5 * np.log2(G) + N / (20 * A) * 4)
    if B > 0:
        k += (25 * B) // 10
    elif B < 0:
        k += int(6 * B / G)
    k = min(max(k, 2), 32)
    if B == 10:
        k = 32
    if k >= 7:
        k = min(max((k + 4) // 8 * 8, 8), 32)
        if B == -10:
            k = 8
    s = 1
    if k >= 9:
        s = k // 8
        while k % s:
            s -= 1
    res += [sc, sa, k, s, int(N * sa), int((N * 4.0) * sc)]
out(res)
)PY";

// The reference filter, transcribed from its definition.
const char* const kScalarModel = R"PY(
w, h, kx, ky, sx, sy, ct, lt = (int(v) for v in data[:8])
img = data[8:].astype(np.int64).reshape(h, w, 3)
res = img.copy()
if h - 2 * ky > 0 and w - 2 * kx > 0:
    c = img[ky:h - ky, kx:w - kx]
    L = c.sum(2)
    S = np.zeros_like(c)
    n = np.zeros(L.shape, np.int64)
    for dy in range(-ky, ky, sy):
        for dx in range(-kx, kx, sx):
            p = img[ky + dy:h - ky + dy, kx + dx:w - kx + dx]
            ok = (np.abs(p.sum(2) - L) < lt) & np.all(np.abs(p - c) < ct, axis=2)
            S += p * ok[..., None]
            n += ok
    res[ky:h - ky, kx:w - kx] = np.where((n >= 2)[..., None], S // np.maximum(n, 1)[..., None], c)
out(res)
)PY";

// The two-pass filter: rows (both ends of the window), then columns of the first pass's result
// with both thresholds times the factor; with the reuse key every second column-pass row takes
// the shifted window with its untested centre.
const char* const kFPGAModel = R"PY(
w, h, kx, ky, sx, sy, ct, lt, reuse = (int(v) for v in data[:9])
a, b = data[9], data[10]
img = data[11:].astype(np.int64).reshape(h, w, 3)
def accept(p, c, lt, ct):
    return (np.abs(p.sum(-1) - c.sum(-1)) < lt) & np.all(np.abs(p - c) < ct, axis=-1)
def finish(S, n, c):
    return np.where((n >= 2)[..., None], S // np.maximum(n, 1)[..., None], c)
one = img.copy()
xs = slice(kx, w - kx)
for y in range(ky, h - ky):
    c = img[y, xs]
    S = np.zeros_like(c); n = np.zeros(len(c), np.int64)
    for dx in range(-kx, kx + 1, sx):
        p = img[y, kx + dx:w - kx + dx]
        ok = accept(p, c, lt, ct); S += p * ok[:, None]; n += ok
    one[y, xs] = finish(S, n, c)
f = max(0.2, b + a / np.sqrt(max(kx // sx, 1)))
lt2, ct2 = int(lt * f), int(ct * f)
two = one.copy()
def column_row(y, offsets, untested):
    c = one[y, xs]
    S = np.zeros_like(c); n = np.zeros(len(c), np.int64)
    for dy in offsets:
        p = one[y + dy, xs]
        ok = accept(p, c, lt2, ct2); S += p * ok[:, None]; n += ok
    if untested:
        S += c; n += 1
    two[y, xs] = finish(S, n, c)
shifted = list(range(-(ky + 1), -1, sy)) + list(range(1, ky - 1, sy)) + [ky]
if ky == 8 and sy == 1:
    assert shifted == list(range(-9, -1)) + list(range(1, 7)) + [8]
y = ky
while y < h - ky:
    column_row(y, range(-ky, ky + 1, sy), False)
    if reuse:
        if y + 1 >= h - ky:
            break
        column_row(y + 1, shifted, True)
        y += 2
    else:
        y += 1
out([lt2, ct2], two)
)PY";

// Builds the flat list a numpy model reads: the scalars first, then the samples row by row. Each
// model slices a fixed number of values off the front (8, 11 or 6, depending on the model) and
// reshapes the rest, so the head's length and order must match that model's first lines. Every
// uint16_t value is exact as a double.
std::vector<double> ImageData(std::vector<double> head, const std::vector<uint16_t>& image)
{
    head.insert(head.end(), image.begin(), image.end());
    return head;
}

// Kernel, step and thresholds are read from the filter object, so call this after the test has set
// them. Pass the unfiltered samples, not the image the loop has written to.
std::vector<uint16_t> ScalarModel(const std::vector<uint16_t>& input, int32_t w, int32_t h,
                                  const CRGBNoiseReduction& nr)
{
    std::vector<double> result;
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void. The
    // callers compare the result's size before its contents.
    EXPECT_TRUE(RunNumpy(kScalarModel,
                         ImageData({double(w), double(h), double(nr.fKX), double(nr.fKY), double(nr.fSkipX),
                                    double(nr.fSkipY), double(nr.fChannelThr), double(nr.fLumaThr)},
                                   input),
                         result));
    return std::vector<uint16_t>(result.begin(), result.end());
}

// Queues that report an abort from the first query on. A filter given these stops at the first
// place where it asks, so the number of rows it has filtered by then shows where that check sits.
class CAbortingQueues : public CTaskQueues {
public:
    CAbortingQueues() : CTaskQueues(nullptr) {}
    bool IsAborted() override { return true; }
};

// An empty vector would give 0 / 0, a NaN. The patches measured in this file hold 24 x 24 = 576
// values.
double Mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return s / double(v.size());
}

// The population form: the squared deviations are divided by n, not n - 1. Two passes over the
// values, the first one for the mean.
double StdDev(const std::vector<double>& v)
{
    const double m = Mean(v);
    double s = 0;
    for (double x : v)
        s += (x - m) * (x - m);
    return std::sqrt(s / double(v.size()));
}
}   // namespace

TEST(RGBNoiseReduction, ConstructionFollowsTheFormulas)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is missing";
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64 * 3, 1000);
    struct sCase {
        double blackSD, gain, analog;
        int32_t bias;
    };
    // Five biases, five black noise levels and two gains make 50 cases. The analog gain is 1.5
    // only together with the digital gain of 4, so the total gain is either 1 or 6.
    std::vector<sCase> cases;
    for (int32_t bias : {-10, -5, 0, 3, 10})
        for (double sd : {0.5, 3.0, 12.0, 40.0, 90.0})
            for (double gain : {1.0, 4.0})
                cases.push_back({sd, gain, gain == 4.0 ? 1.5 : 1.0, bias});
    std::vector<double> input;
    // The filters are kept until the model has answered, so one Python run serves all 50 cases.
    std::vector<CRGBNoiseReduction*> made;
    for (const sCase& c : cases) {
        sRGBNrParams p = Params(image, 64, 64, c.blackSD);
        p.fDigitalGain = c.gain;
        p.fAnalogGain = c.analog;
        p.fNoiseFilterBias = c.bias;
        made.push_back(new CRGBNoiseReduction(p));
        // One model row is noise level, total gain, analog gain and bias. The noise level is taken
        // from the object itself, so the comparison covers the formulas from that level onwards
        // and not how the level is found. With level 40, gains of 1 and bias 3 the kernel starts
        // at 40 / 20 * 4 = 8, gains 75 // 10 = 7 to become 15, and rounds to (15 + 4) // 8 * 8 =
        // 16 with step 2.
        input.insert(input.end(), {made.back()->fNoiseLevel, c.gain * c.analog, c.analog, double(c.bias)});
    }
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kConstructionModel, input, model));
    // The model returns six values per case in the order channel scaling, average scaling, kernel,
    // step, luma threshold and channel threshold. The offsets below rely on that order.
    ASSERT_EQ(model.size(), cases.size() * 6);
    std::vector<int32_t> kernels;
    for (size_t i = 0; i < cases.size(); ++i) {
        const CRGBNoiseReduction& nr = *made[i];
        const double* m = &model[i * 6];
        SCOPED_TRACE(testing::Message() << "sd " << cases[i].blackSD << " gain " << cases[i].gain << " bias "
                                        << cases[i].bias);
        // At total gain 1, bias 3 gives (3 * 50 / 5 + 100) / 100 = 1.3 for both scalings. Bias -10
        // gives 0.6 for the channels, while the averages' (-120 + 100) / 100 is negative and is
        // held at 0.1.
        EXPECT_DOUBLE_EQ(nr.fScalingChannel, m[0]);
        EXPECT_DOUBLE_EQ(nr.fScalingAverages, m[1]);
        EXPECT_EQ(nr.fKX, int32_t(m[2]));
        EXPECT_EQ(nr.fKY, nr.fKX);
        EXPECT_EQ(nr.fSkipX, int32_t(m[3]));
        EXPECT_EQ(nr.fSkipY, nr.fSkipX);
        EXPECT_EQ(nr.fLumaThr, int32_t(m[4]));
        EXPECT_EQ(nr.fChannelThr, int32_t(m[5]));
        EXPECT_EQ(nr.fChannels, 3);
        EXPECT_TRUE(nr.fSignShift);
        EXPECT_EQ(nr.fTruncLevel, 65535);
        // The highest bias overrides whatever the noise and gain ask for.
        if (cases[i].bias == 10)
            EXPECT_EQ(nr.fKX, 32);
        // The lowest bias pulls the kernel down to 8 only once it has reached 7. Smaller kernels
        // stay as they are, hence the second condition.
        if (cases[i].bias == -10 && nr.fKX >= 7)
            EXPECT_EQ(nr.fKX, 8);
        // Without a bias both scaling factors are (0 + 100) / 100 = 1, so the thresholds are the
        // plain noise level and four times it, cut to integers.
        if (cases[i].bias == 0) {
            EXPECT_EQ(nr.fChannelThr, int32_t(4 * nr.fNoiseLevel));
            EXPECT_EQ(nr.fLumaThr, int32_t(nr.fNoiseLevel));
        }
        // Collected for the check after the loop: without it a change of the input table could
        // leave a kernel size untested and every comparison would still pass.
        kernels.push_back(nr.fKX);
        delete made[i];
    }
    // The table reaches every kernel class.
    for (int32_t k : {2, 8, 16, 24, 32})
        EXPECT_NE(std::find(kernels.begin(), kernels.end(), k), kernels.end()) << k;
}

TEST(RGBNoiseReduction, StepAndKernelKeys)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64 * 3, 1000);
    sRGBNrParams p = Params(image, 64, 64, 90);
    p.fDigitalGain = 4;   // kernel 16, step 2
    EXPECT_EQ(CRGBNoiseReduction(p).fKX, 16);

    // The key's value is cut to an integer, not rounded: 24.9 gives 24. It sets the X kernel
    // alone, so the Y kernel keeps the derived 16.
    SetKey(debug.fManager, "NRKernX", 24.9);
    {
        CRGBNoiseReduction nr(p);
        EXPECT_EQ(nr.fKX, 24);
        EXPECT_EQ(nr.fKY, 16);
        // Derived from kernel 24 the step would be 24 / 8 = 3. It stays 16 / 8 = 2, which shows
        // that the key replaces the kernel after the step has been worked out.
        EXPECT_EQ(nr.fSkipX, 2);   // the base kernel's step stays
        EXPECT_EQ(nr.fSkipY, 2);
    }
    // The X step takes any usable value, here 3. The Y step of 0 is refused, since a window loop
    // that advances by 0 would never end, and the derived step stays in force.
    SetKey(debug.fManager, "NRSKipX", 3);
    SetKey(debug.fManager, "NRSKipY", 0);
    // Entries logged so far are taken out first, so the match below can only come from the
    // constructor that follows. The same pattern is used before the other log checks.
    TakeLogEntries();
    {
        CRGBNoiseReduction nr(p);
        EXPECT_EQ(nr.fSkipX, 3);
        EXPECT_EQ(nr.fSkipY, 2);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "NRSKipY=0 is not a usable step, keeping 2"));
    }
    // A gain that cannot be used is taken as 1 with a warning.
    sRGBNrParams bad = Params(image, 64, 64, 40);
    // A NaN fails every ordered comparison, so a check of the form gain <= 0 would let it through.
    // The pair covers both kinds of unusable gain, and the resulting sensor gain has to be 1.
    bad.fDigitalGain = std::nan("");
    bad.fAnalogGain = -2;
    TakeLogEntries();
    CRGBNoiseReduction sane(bad);
    EXPECT_EQ(sane.fSensorGain, 1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning!"));
}

// Calls the method directly on hand-set fields, which gives combinations of kernel, bias and
// thresholds that the constructor's formulas would not produce together.
TEST(RGBNoiseReduction, ClampKernelAndThresholds)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(16 * 16 * 3, 1000);
    struct sCase {
        int32_t kx, bias, luma, channel;
        double blackSD;
        int32_t wantK, wantLuma, wantChannel;
    };
    // The channel threshold is not scaled, only capped at four times the final luma threshold. In
    // the first row luma goes 100 to 60 and channel 1000 to 240; in the third, 300 is cut to 240;
    // in the fourth, luma is halved to 50 and a channel value of 100 is already below the cap of
    // 200. The limit of half the black noise shows up at kernels of 8 and less: at kernel 16 a
    // luma of 60 stands although half of 40 is 20.
    const sCase cases[] = {
        {16, 0, 100, 1000, 40, 16, 60, 240},    // x 0.6, channel at 4 x luma
        {24, 5, 100, 300, 40, 24, 50, 200},     // bias above 4: halved
        {24, 4, 100, 300, 40, 16, 60, 240},     // else down to 16
        {32, 10, 101, 100, 40, 32, 50, 100},    // bias above 9: halved
        {32, 9, 100, 100, 40, 24, 60, 100},     // else down to 24
        {8, 0, 30, 100, 41, 8, 20, 80},         // luma above half the SD at bias 0: lowered
        {8, 1, 30, 100, 41, 8, 30, 100},        // a positive bias keeps it
        {8, 0, 15, 100, 41, 8, 15, 60},         // below half the SD: kept
        {4, 0, 30, 100, 10, 8, 5, 20},          // small kernels widen; luma at most half the SD
        {6, 0, 30, 100, 3, 8, 4, 16},           // and at least 4
    };
    for (const sCase& c : cases) {
        // The constructor derives its own kernel and thresholds, so the fields are overwritten
        // after it has run and before the method is called.
        CRGBNoiseReduction nr(Params(image, 16, 16, 40));
        nr.fKX = nr.fKY = c.kx;
        nr.fNoiseFilterBias = c.bias;
        nr.fLumaThr = c.luma;
        nr.fChannelThr = c.channel;
        nr.fCorrectedBlackStdDev = c.blackSD;
        nr.ClampKernelAndThresholds();
        EXPECT_EQ(nr.fKX, c.wantK) << c.kx << " " << c.bias;
        EXPECT_EQ(nr.fKY, c.wantK) << c.kx << " " << c.bias;
        EXPECT_EQ(nr.fLumaThr, c.wantLuma) << c.kx << " " << c.bias;
        EXPECT_EQ(nr.fChannelThr, c.wantChannel) << c.kx << " " << c.bias;
    }
}

TEST(RGBNoiseReduction, ScalarLoopEqualsTheReferenceDefinition)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is missing";
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t w, h, k, skip;
    };
    std::vector<sCase> cases;
    // Small kernels sample every pixel of the window. The larger ones below use the step k / 8, so
    // the sample count stays at 16 offsets per direction.
    for (int32_t k = 2; k <= 6; ++k)
        cases.push_back({48, 40, k, 1});
    cases.push_back({48, 40, 8, 1});
    cases.push_back({48, 40, 8, 3});   // the step misses the centre: offsets -8, -5, ..., 7
    for (int32_t k : {16, 24, 32})
        cases.push_back({130, 70, k, k / 8});
    // Another step that misses the centre: the offsets run -24, -19, -14, -9, -4, 1, 6 and on to
    // 21. The centre is then not among its own samples, and the count of accepted samples can be
    // 0.
    cases.push_back({130, 70, 24, 5});
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " k " << c.k << " step " << c.skip);
        // The seed mixes kernel and step, so two cases with the same kernel, such as 801 and 803,
        // still get different noise.
        const std::vector<uint16_t> input = NoisyRgb(c.w, c.h, 30, uint32_t(c.k * 100 + c.skip));
        std::vector<uint16_t> image = input;
        CRGBNoiseReduction nr(Params(image, c.w, c.h));
        nr.fKX = nr.fKY = c.k;
        nr.fSkipX = nr.fSkipY = c.skip;
        // A sample passes if its channel sum differs by less than 90 and each channel by less than
        // 70. On the horizontal ramp alone, four columns away differ by 84 and pass, five columns
        // away differ by 105 and fail. The step of 300 in the middle fails the channel test.
        nr.fLumaThr = 90;
        nr.fChannelThr = 70;
        // The loop takes its samples from the source buffer and writes to the image. It is called
        // here without Run, so the test has to fill that buffer itself.
        std::copy(input.begin(), input.end(), nr.fSrcData);
        nr.ScalarLoop();
        const std::vector<uint16_t> model = ScalarModel(input, c.w, c.h, nr);
        ASSERT_EQ(model.size(), image.size());
        EXPECT_EQ(image, model);
        // Rules out an empty success in which neither the loop nor the model changed anything.
        EXPECT_NE(image, input);
    }
}

TEST(RGBNoiseReduction, ScalarLoopSmallCases)
{
    CInstalledDebugManager<> debug;
    const int32_t w = 9, h = 9;
    // A centre unlike all its neighbours keeps its value; one similar neighbour gives the mean
    // of two rounded toward zero.
    std::vector<uint16_t> input(w * h * 3, 5000);
    // Returns a pointer to the first of a pixel's three samples, so the value can be used both as
    // a copy target and as the start of a range.
    auto at = [&](std::vector<uint16_t>& v, int32_t x, int32_t y) { return &v[(size_t(y) * w + x) * 3]; };
    const uint16_t centre[3] = {1001, 2002, 3003};
    std::copy(centre, centre + 3, at(input, 4, 4));
    std::vector<uint16_t> image = input;
    CRGBNoiseReduction nr(Params(image, w, h));
    // With kernel 2 and step 1 the window covers the offsets -2 to 1 in both directions, 16
    // samples with the centre among them.
    nr.fKX = nr.fKY = 2;
    nr.fSkipX = nr.fSkipY = 1;
    nr.fLumaThr = 50;
    nr.fChannelThr = 20;
    std::copy(input.begin(), input.end(), nr.fSrcData);
    nr.ScalarLoop();
    // The surroundings of 5000 fail both tests, which leaves the centre as the only accepted
    // sample. Fewer than two samples means no mean is taken and the original value is kept.
    EXPECT_EQ(std::vector<uint16_t>(at(image, 4, 4), at(image, 4, 4) + 3), std::vector<uint16_t>({1001, 2002, 3003}));

    // Placed at offset (-1, -1) from the centre. The channels differ by 9, 10 and 9, all below 20,
    // and the sum by 28, below 50, so this neighbour passes both tests.
    const uint16_t near[3] = {1010, 2012, 3012};
    std::copy(near, near + 3, at(input, 3, 3));
    // The sizes match, so the assignment refills the existing storage and the image pointer the
    // filter holds stays good. The source buffer needs its own refill, as the filter does not see
    // the changed input otherwise.
    image = input;
    std::copy(input.begin(), input.end(), nr.fSrcData);
    nr.ScalarLoop();
    // The sums are 2011, 4014 and 6015. Halved as integers they give 1005, 2007 and 3007, where
    // rounding to nearest would give 1006 and 3008.
    EXPECT_EQ(std::vector<uint16_t>(at(image, 4, 4), at(image, 4, 4) + 3), std::vector<uint16_t>({1005, 2007, 3007}));
    // The margins keep their values, and a kernel of 0 leaves everything.
    for (int32_t x = 0; x < w; ++x)
        for (int32_t y : {0, 1, 7, 8})
            EXPECT_EQ(at(image, x, y)[0], at(input, x, y)[0]);
    image = input;
    // The X kernel alone is set to 0. One empty direction is enough to leave the window without
    // samples, so no pixel can reach the two samples a mean needs.
    nr.fKX = 0;
    nr.ScalarLoop();
    EXPECT_EQ(image, input);
}

TEST(RGBNoiseReduction, FPGALoopEqualsTheTwoPassModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is missing";
    CInstalledDebugManager<> debug;
    // The factor is b + a / sqrt(kernel / step), here 0.1 + 1 / sqrt(8) = 0.4536. It tightens the
    // second pass, whose input has already been averaged along the rows.
    EXPECT_NEAR(CRGBNoiseReduction::FPGASecondPassFactor(8, 1, 1, 0.1), 0.4536, 5e-5);
    // Only the integer quotient of kernel and step matters: 16 / 2 and 8 / 1 are both 8.
    EXPECT_EQ(CRGBNoiseReduction::FPGASecondPassFactor(16, 2, 1, 0.1),
              CRGBNoiseReduction::FPGASecondPassFactor(8, 1, 1, 0.1));
    EXPECT_DOUBLE_EQ(CRGBNoiseReduction::FPGASecondPassFactor(4, 1, 1, 0.1), 0.6);
    // With both parameters 0 the formula gives 0, and the lower limit of 0.2 keeps the second pass
    // from losing its thresholds altogether.
    EXPECT_DOUBLE_EQ(CRGBNoiseReduction::FPGASecondPassFactor(8, 1, 0, 0), 0.2);
    // The quotient 2 / 5 is 0 in integers and is raised to 1 before the root, which avoids a
    // division by zero. The factor of 1.1 then loosens the second pass.
    EXPECT_DOUBLE_EQ(CRGBNoiseReduction::FPGASecondPassFactor(2, 5, 1, 0.1), 1.1);   // a kernel below its step

    struct sCase {
        int32_t k, skip, luma, channel;
        const char* key;
        double value;
        int32_t wantLuma, wantChannel;   // the second pass's, 0 = not checked
    };
    // The expected values are the thresholds times the factor, cut to integers: 1000 * 0.45355
    // gives 453 and 4000 gives 1814. With "IsoGainNr" 2 the thresholds 60 and 50 are doubled
    // first, so 120 and 100 give 54 and 45. With both factor keys 0 the lower limit of 0.2
    // applies, giving 12 and 10.
    const sCase cases[] = {
        {8, 1, 1000, 4000, nullptr, 0, 453, 1814},
        {16, 2, 1000, 4000, nullptr, 0, 453, 1814},
        {4, 1, 100, 80, nullptr, 0, 60, 48},
        {8, 1, 60, 50, "IsoGainNr", 2, 54, 45},
        {8, 1, 60, 50, "ap1NrFactor", 0, 12, 10},   // with "be1NrFactor" 0 as well
        {8, 1, 60, 50, "NrreuseOddY", 1, 27, 22},
        {5, 1, 60, 50, "NrreuseOddY", 1, 0, 0},     // odd kernel: the normal rows are odd
        {24, 3, 90, 70, nullptr, 0, 0, 0},
    };
    for (const sCase& c : cases) {
        // Each case has its own manager, so a key set for one case does not reach the next.
        CInstalledDebugManager<> keys;
        SCOPED_TRACE(testing::Message() << "k " << c.k << " key " << (c.key ? c.key : "-"));
        if (c.key) {
            SetKey(keys.fManager, c.key, c.value);
            if (std::string(c.key) == "ap1NrFactor")
                SetKey(keys.fManager, "be1NrFactor", 0);
        }
        const int32_t w = 80, h = 72;
        const std::vector<uint16_t> input = NoisyRgb(w, h, 25, uint32_t(c.k * 7 + c.luma));
        std::vector<uint16_t> image = input;
        CRGBNoiseReduction nr(Params(image, w, h));
        // Kernel and step are set by hand after construction, since the table holds pairs such as
        // 4 with 1 or 5 with 1 whatever the noise formulas would choose.
        nr.fKX = nr.fKY = c.k;
        nr.fSkipX = nr.fSkipY = c.skip;
        nr.fLumaThr = c.luma;
        nr.fChannelThr = c.channel;
        // With reuse, rows are handled in pairs. At kernel 8 the second row of a pair samples the
        // offsets -9 to -2, 1 to 6 and 8 and adds its own value untested. These are rows of the
        // first row's window plus one new row, so the second row's window is not the usual one and
        // needs its own branch in the model.
        const bool reuse = c.key && std::string(c.key) == "NrreuseOddY";
        // The model does not know the debug keys. Their effect is translated into its parameters
        // here: the gain key multiplies both thresholds before the first pass, and the factor keys
        // replace the defaults a = 1 and b = 0.1.
        const double iso = c.key && std::string(c.key) == "IsoGainNr" ? c.value : 1;
        const double a = c.key && std::string(c.key) == "ap1NrFactor" ? 0 : 1;
        const double b = c.key && std::string(c.key) == "ap1NrFactor" ? 0 : 0.1;
        std::copy(input.begin(), input.end(), nr.fSrcData);
        nr.FPGALoop();
        std::vector<double> result;
        ASSERT_TRUE(RunNumpy(kFPGAModel,
                             ImageData({double(w), double(h), double(c.k), double(c.k), double(c.skip),
                                        double(c.skip), c.channel * iso, c.luma * iso, double(reuse), a, b},
                                       input),
                             result));
        ASSERT_EQ(result.size(), image.size() + 2);
        // The loop leaves the second pass's thresholds in the members. Calling it twice on one
        // object would start the second call from the reduced values, which is why a new filter is
        // built for each case. The model puts these two numbers in front of the image.
        EXPECT_EQ(nr.fLumaThr, int32_t(result[0]));
        EXPECT_EQ(nr.fChannelThr, int32_t(result[1]));
        // A zero in the table means the values are compared with the model alone and not with a
        // fixed number as well.
        if (c.wantLuma) {
            EXPECT_EQ(nr.fLumaThr, c.wantLuma);
            EXPECT_EQ(nr.fChannelThr, c.wantChannel);
        }
        // The image starts after the two thresholds in the model's output.
        EXPECT_EQ(image, std::vector<uint16_t>(result.begin() + 2, result.end()));
        EXPECT_NE(image, input);
    }
}

TEST(RGBNoiseReduction, RunChoosesTheLoop)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64 * 64 * 3, 1000);
    sRGBNrParams p = Params(image, 64, 64, 40);   // kernel 8
    using eLoop = CRGBNoiseReduction::eLoop;
    // A new object is built for each question, so each one picks up the parameters and keys as
    // they stand at that moment.
    EXPECT_EQ(CRGBNoiseReduction(p).ChooseLoop(), eLoop::eScalar);
    p.fUseSimd = true;
    EXPECT_EQ(CRGBNoiseReduction(p).ChooseLoop(), eLoop::eVectorInterleaved);
    // Both loop keys are set from here on. While SIMD is allowed the simple vector loop wins over
    // the other key.
    SetKey(debug.fManager, "useRGBSIMDLoop");
    SetKey(debug.fManager, "RGBNrFPGALoop");
    EXPECT_EQ(CRGBNoiseReduction(p).ChooseLoop(), eLoop::eSimpleSimd);
    // Without SIMD the key for the simple vector loop has no effect, and the other key now
    // decides.
    p.fUseSimd = false;
    EXPECT_EQ(CRGBNoiseReduction(p).ChooseLoop(), eLoop::eFPGA);
    p.fUseSimd = true;
    // SIMD is allowed again and both keys are still set, yet the kernel below 7 rules the vector
    // loops out and leaves the plain ones.
    p.fCorrectedBlackStdDev = 1;   // a small kernel takes the plain loops
    CRGBNoiseReduction small(p);
    ASSERT_LT(small.fKX, 7);
    EXPECT_EQ(small.ChooseLoop(), eLoop::eFPGA);
}

TEST(RGBNoiseReduction, RunSubtractsTheOffsetAndStopsOnAbort)
{
    CInstalledDebugManager<> debug;
    // Set on the outer manager for the last part of the test, and once more on the inner manager
    // that is in force inside the loops.
    SetKey(debug.fManager, "LogNr", 2);
    const int32_t w = 48, h = 80;
    const std::vector<uint16_t> input = NoisyRgb(w, h, 30, 7);
    for (bool simd : {false, true}) {
        for (const char* key : {"", "RGBNrFPGALoop", "useRGBSIMDLoop"}) {
            CInstalledDebugManager<> keys;
            SetKey(keys.fManager, "LogNr", 2);
            if (*key)
                SetKey(keys.fManager, key);
            SCOPED_TRACE(testing::Message() << "simd " << simd << " key " << key);
            std::vector<uint16_t> image = input;
            // The other samples start near 1000 with a noise of SD 30, far above the offset of 10.
            // This one is therefore the single sample that has to be held at 0 and counted, which
            // gives Ntrunc=1.
            image[0] = 3;   // below the offset
            CAbortingQueues queues;
            sRGBNrParams p = Params(image, w, h, 40);
            p.fBlackOffset = 10;
            p.fQueues = &queues;
            p.fUseSimd = simd;
            CRGBNoiseReduction nr(p);
            // The row and column limits in the checks below assume this kernel, so the test stops
            // here if the parameters give another one.
            ASSERT_EQ(nr.fKX, 8);
            TakeLogEntries();
            // An abort is not a failure: Run still returns true and leaves a partly filtered
            // image.
            EXPECT_TRUE(nr.Run());
            const auto log = TakeLogEntries();
            // The subtraction is logged for each loop, so it takes place before the loop starts
            // and is not cut short by the abort.
            EXPECT_TRUE(LogHas(log, "Black Offset Subtracted 10; Ntrunc=1"));
            // The plain loops time themselves also after an abort; the vector loops do not.
            EXPECT_EQ(LogHas(log, "Scalar RGBNoiseReduction of 48 x 80 pixels took"), !simd && *key != 'R');
            // The first letter tells the keys apart: 'R' stands for "RGBNrFPGALoop". The empty key
            // and "useRGBSIMDLoop" both lead to the scalar loop when SIMD is off, and
            // dereferencing the empty string reads its terminator.
            EXPECT_EQ(LogHas(log, "FPGALoop of 48 x 80 pixels took"), !simd && *key == 'R');
            EXPECT_FALSE(LogHas(log, "Simple SIMD RGBNoiseReduction"));
            // With SIMD on, the empty key and "RGBNrFPGALoop" both run the vector-interleaved
            // loop, which logs the abort. The simple vector loop stops as well but writes neither
            // this line nor its time.
            EXPECT_EQ(LogHas(log, "RGBNoiseReduction Aborted"), simd && std::string(key) != "useRGBSIMDLoop");
            // 3 - 10 is held at 0 instead of wrapping round to a large unsigned value. Row 0 lies
            // in the margin, so no filtering changes the result afterwards.
            EXPECT_EQ(image[0], 0);
            // Rows after 32 keep their input values less the offset; rows before it are filtered.
            for (int32_t y = 33; y < h; ++y)
                for (int32_t i = 0; i < w * 3; ++i)
                    ASSERT_EQ(image[size_t(y) * w * 3 + i], input[size_t(y) * w * 3 + i] - 10) << y;
            bool filtered = false;
            // Rows 8 to 31, from the first filtered row up to the abort check. One changed sample
            // is enough, since a single pixel may keep its value by chance. The comparison allows
            // for the offset, so the subtraction alone does not count as filtering.
            for (int32_t i = 8 * w * 3; i < 32 * w * 3; ++i)
                filtered |= image[i] != input[i] - 10;
            EXPECT_TRUE(filtered);
        }
    }
    // No offset: nothing subtracted, a count of -1.
    std::vector<uint16_t> image = input;
    // The count of -1 tells "no subtraction was made" apart from a count of 0, which would mean
    // that an offset was subtracted and no sample was cut.
    CRGBNoiseReduction nr(Params(image, w, h, 40));
    TakeLogEntries();
    EXPECT_TRUE(nr.Run());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Black Offset Subtracted 0; Ntrunc=-1"));
}

TEST(RGBNoiseReduction, MissingWorkBuffer)
{
    CInstalledDebugManager<> debug;
    for (bool simd : {false, true}) {
        std::vector<uint16_t> image(32 * 32 * 3, 900);
        sRGBNrParams p = Params(image, 32, 32, 40);
        p.fUseSimd = simd;
        // The offset reveals a wrong order of steps: if Run subtracted before it checked the
        // buffer, the image would hold 800 instead of 900 at the end.
        p.fBlackOffset = 100;
        CRGBNoiseReduction nr(p);
        ASSERT_EQ(nr.fKX, 8);
        // The two members are cleared together after the buffer is released, so neither still
        // points at freed memory when Run and later the destructor use them. Run names the member
        // that the chosen loop depends on, hence the two messages.
        CNoiseReduction::FreeWorkBuffer(nr.fSrcData);
        nr.fSrcData = nr.fSrcData_da = nullptr;
        TakeLogEntries();
        EXPECT_FALSE(nr.Run());
        EXPECT_TRUE(LogHas(TakeLogEntries(), simd ? "fSrcData_da NULL in CRGBNoiseReduction::Run()"
                                                  : "fSrcData NULL in CRGBNoiseReduction::Run()"));
        // A failed Run must leave the caller's image exactly as it was.
        EXPECT_EQ(image, std::vector<uint16_t>(32 * 32 * 3, 900));
    }
}

// A merged-style scene: grey patches at three levels and a coloured one, a slanted edge and a
// fine texture, with Poisson-like and Gaussian noise. The filter must lower the flat areas'
// noise, keep the edge sharp and keep grey neutral (the grey patches' R - G moves by less than a
// tenth of the noise).
TEST(RGBNoiseReduction, NoisySceneQuality)
{
    CInstalledDebugManager<> debug;
    const int32_t w = 192, h = 160;
    struct sPatch {
        int32_t x0, y0;
        double r, g, b;
    };
    // The first three patches must stay the grey ones, because the neutrality measure below takes
    // them by index. The patches, the edge and the texture do not overlap, so the order in which
    // they are painted has no effect.
    const sPatch patches[] = {{16, 16, 2000, 2000, 2000}, {64, 16, 8000, 8000, 8000},
                              {112, 16, 20000, 20000, 20000}, {16, 64, 6000, 9000, 3000}};
    const int32_t patch = 40;
    std::printf("%8s %6s %8s %8s %8s %10s %10s %8s %8s %8s %8s\n", "blackSD", "gain", "kernel", "sdBefore", "sdAfter",
                "edgeBefore", "edgeAfter", "greyRG", "psnrIn", "psnrDef", "psnrScal");
    for (double sd : {20.0, 40.0, 80.0}) {
        for (double gain : {1.0, 4.0}) {
            // Seeds such as 201, 204 and 401 differ between the six settings, so each one is
            // judged on its own noise.
            std::mt19937 random(uint32_t(sd * 10 + gain));
            std::normal_distribution<double> unit(0, 1);
            std::vector<double> truth(size_t(w) * h * 3, 5000);
            for (const sPatch& s : patches)
                for (int32_t y = s.y0; y < s.y0 + patch; ++y)
                    for (int32_t x = s.x0; x < s.x0 + patch; ++x)
                        for (int32_t c = 0; c < 3; ++c)
                            truth[(size_t(y) * w + x) * 3 + c] = c == 0 ? s.r : c == 1 ? s.g : s.b;
            // The slanted edge: 4000 left of x = 140 + (y - 64) / 8, 16000 right of it.
            for (int32_t y = 64; y < 150; ++y)
                for (int32_t x = 110; x < 180; ++x) {
                    // The edge moves one pixel to the right every eight rows, from 140 at row 64
                    // to 148.75 at row 134. The pixel's centre, x + 0.5, decides on which side it
                    // falls.
                    const double edge = 140 + (y - 64) / 8.0;
                    const double v = x + 0.5 < edge ? 4000 : 16000;
                    for (int32_t c = 0; c < 3; ++c)
                        truth[(size_t(y) * w + x) * 3 + c] = v;
                }
            // The texture: a fine checkerboard of +-2000.
            for (int32_t y = 110; y < 150; ++y)
                for (int32_t x = 16; x < 96; ++x)
                    for (int32_t c = 0; c < 3; ++c)
                        truth[(size_t(y) * w + x) * 3 + c] = 9000 + ((x + y) & 1 ? 2000 : -2000);
            std::vector<uint16_t> image(truth.size());
            for (size_t i = 0; i < truth.size(); ++i) {
                // Shot noise at the gain (in electrons / gain) plus the black noise.
                const double v = truth[i] + unit(random) * std::sqrt(truth[i] * gain / 16) + unit(random) * sd;
                // std::lround returns long, so the limits are long literals too: std::clamp needs
                // all three arguments to be of one type.
                image[i] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
            }
            // Run overwrites the image, so the noisy scene is kept for the scalar filter and for
            // the figures before filtering.
            const std::vector<uint16_t> noisy = image;
            sRGBNrParams p = Params(image, w, h, sd);
            p.fDigitalGain = gain;
            p.fUseSimd = true;   // the default loop: vector-interleaved for kernels of 8 and more
            CRGBNoiseReduction nr(p);
            ASSERT_TRUE(nr.Run());
            std::vector<uint16_t> scalarImage = noisy;
            sRGBNrParams ps = Params(scalarImage, w, h, sd);
            ps.fDigitalGain = gain;
            CRGBNoiseReduction scalar(ps);
            ASSERT_TRUE(scalar.Run());
            // PSNR against the scene over the region every loop filters.
            auto psnr = [&](const std::vector<uint16_t>& v) {
                double se = 0;
                int64_t n = 0;
                for (int32_t y = 32; y < h - 32; ++y)
                    for (int32_t x = 32; x < w - 32; ++x)
                        for (int32_t c = 0; c < 3; ++c, ++n) {
                            const double d = v[(size_t(y) * w + x) * 3 + c] - truth[(size_t(y) * w + x) * 3 + c];
                            se += d * d;
                        }
                return 10 * std::log10(65535.0 * 65535.0 / (se / double(n)));
            };
            const double psnrNoisy = psnr(noisy), psnrDefault = psnr(image), psnrScalar = psnr(scalarImage);

            // Collects one channel of a patch without its outer 8 pixels, which leaves 24 x 24
            // values away from the border with the background. The patches begin at column 16, and
            // with a kernel of 32 the default loop still filters there because its bands reach out
            // to column 8.
            auto patchStats = [&](const std::vector<uint16_t>& v, const sPatch& s, int32_t c) {
                std::vector<double> values;
                for (int32_t y = s.y0 + 8; y < s.y0 + patch - 8; ++y)
                    for (int32_t x = s.x0 + 8; x < s.x0 + patch - 8; ++x)
                        values.push_back(v[(size_t(y) * w + x) * 3 + c]);
                return values;
            };
            double sdBefore = 0, sdAfter = 0, greyRG = 0;
            for (const sPatch& s : patches)
                for (int32_t c = 0; c < 3; ++c) {
                    // Divided by 12 for four patches times three channels, so the two sums are
                    // mean noise levels over all of them.
                    sdBefore += StdDev(patchStats(noisy, s, c)) / 12;
                    sdAfter += StdDev(patchStats(image, s, c)) / 12;
                }
            for (int32_t i = 0; i < 3; ++i) {
                const sPatch& s = patches[i];
                // Measures how far filtering moves the difference between the red and green means,
                // not the difference itself. An imbalance that the noise already gave the patch
                // cancels out. The worst of the three grey patches counts.
                greyRG = std::max(greyRG, std::abs(Mean(patchStats(image, s, 0)) - Mean(patchStats(image, s, 1))
                                                   - (Mean(patchStats(noisy, s, 0)) - Mean(patchStats(noisy, s, 1)))));
            }
            // The edge's 10 to 90 % width from the rows' profiles aligned on the true edge.
            auto edgeWidth = [&](const std::vector<uint16_t>& v) {
                std::vector<double> sum(40, 0);
                int32_t rows = 0;
                for (int32_t y = 80; y < 134; ++y, ++rows) {
                    // Between rows 80 and 133 the edge column runs from 142 to 148. With 20 pixels
                    // to the left and 19 to the right the profile covers columns 122 to 167,
                    // inside the painted area from 110 to 179.
                    const int32_t e = int32_t(140 + (y - 64) / 8.0);
                    for (int32_t d = -20; d < 20; ++d) {
                        double g = 0;
                        for (int32_t c = 0; c < 3; ++c)
                            g += v[(size_t(y) * w + e + d) * 3 + c];
                        sum[size_t(d + 20)] += g / 3;
                    }
                }
                for (double& s : sum)
                    s /= rows;
                // Finds the first rise through the level and interpolates between the two bins. A
                // clean step from 4000 to 16000 between neighbouring bins crosses 5200 at 0.1 and
                // 14800 at 0.9, a width of 0.8. If the profile never crosses the level the result
                // is 0.
                auto cross = [&](double level) {
                    for (size_t i = 1; i < sum.size(); ++i)
                        if (sum[i] >= level && sum[i - 1] < level)
                            return double(i - 1) + (level - sum[i - 1]) / (sum[i] - sum[i - 1]);
                    return 0.0;
                };
                return cross(4000 + 0.9 * 12000) - cross(4000 + 0.1 * 12000);
            };
            const double edgeBefore = edgeWidth(noisy), edgeAfter = edgeWidth(image);
            std::printf("%8g %6g %8d %8.2f %8.2f %10.2f %10.2f %8.2f %8.2f %8.2f %8.2f\n", sd, gain, nr.fKX, sdBefore,
                        sdAfter, edgeBefore, edgeAfter, greyRG, psnrNoisy, psnrDefault, psnrScalar);
            // From kernel 8 on the default loop is a vector loop with its own window and rounding,
            // so its image differs from the scalar one. It may fall behind by at most 0.5 dB.
            if (nr.fKX >= 8)
                EXPECT_GE(psnrDefault, psnrScalar - 0.5) << sd << " " << gain;
            EXPECT_GT(psnrScalar, psnrNoisy) << sd << " " << gain;
            // The goal is a factor of 2; where shot noise outgrows the thresholds (set from the
            // black noise alone) fewer samples pass, so the test holds the filter to 1.25.
            EXPECT_LT(sdAfter, sdBefore / 1.25) << sd << " " << gain;
            // Filtering may widen the edge by at most half a pixel. The thresholds achieve this by
            // rejecting samples from the far side, which differ by 12000.
            EXPECT_LE(edgeAfter, edgeBefore + 0.5) << sd << " " << gain;
            EXPECT_LT(greyRG, 0.1 * sdBefore) << sd << " " << gain;
        }
    }
}

namespace {
// The simple vector loop as its definition reads: the kernel-8 reference filter on the bands,
// dense windows of 2K rows by 2K + 1 columns on the whole blocks from column K + phase that end
// by W - K (the rest of the row goes to the right band), halved tests and rounded float32 means.
const char* const kSimpleModel = R"PY(
w, h, k, ky, ct, lt, shift, phase = (int(v) for v in data[:8])
img = data[8:].astype(np.int64).reshape(h * w, 3)
res = img.copy()
cv, lv = (ct // 2, lt // 2) if shift else (ct, lt)
cv, lv = min(cv, 32767), min(lv, 32767)
def ref8(ys, xs):
    xs = np.array(list(xs), np.int64)
    if len(xs) == 0:
        return
    for y in ys:
        i = y * w + xs
        c = img[i]
        tot = np.zeros_like(c); n = np.zeros(len(i), np.int64)
        for dy in range(-8, 8):
            for dx in range(-8, 8):
                p = img[i + dy * w + dx]
                ok = (np.abs(p.sum(1) - c.sum(1)) < lt) & np.all(np.abs(p - c) < ct, axis=1)
                tot += p * ok[:, None]; n += ok
        res[i] = np.where((n >= 2)[:, None], tot // np.maximum(n, 1)[:, None], c)
A = k + phase
left = min(A, 8)
if ky >= 11:
    ref8(range(10, min(ky, h - 8)), range(left, w - 8))
Y = ((((img[:, 0] + img[:, 2] + 1) >> 1) + img[:, 1] + 1) >> 1) >> 1
half = img >> 1
centres = []
for y in range(ky, h - ky):
    ref8([y], range(left, min(A, w - 8)))
    end = A
    x = A
    while x + 8 <= w - k:
        centres += [y * w + x + j for j in range(8)]
        x += 8
        end = x
    ref8([y], range(max(end, 8), w - 8))
bottom = max(h - ky, ky)
ref8(range(bottom, h - 8), range(left, w - 8))
if centres:
    c = np.array(centres)
    tot = np.zeros((len(c), 3), np.int64); n = np.zeros(len(c), np.int64)
    for dy in range(-k, k):
        for dx in range(-k, k + 1):
            q = c + dy * w + dx
            ok = (np.abs(Y[q] - Y[c]) < lv) & np.all(np.abs(half[q] - half[c]) < cv, axis=1)
            tot += img[q] * ok[:, None]; n += ok
    mean = np.rint(tot.astype(np.float32) / np.maximum(n, 1).astype(np.float32)[:, None])
    res[c] = np.where((n > 0)[:, None], mean.astype(np.int64), img[c])
out(res)
)PY";
}   // namespace

TEST(RGBNoiseReduction, SimpleVectorBlocksEqualTheirPlainTwin)
{
    CInstalledDebugManager<> debug;
    // A width that is not a multiple of 8 leaves columns behind the last whole block. With k = 8
    // and a start at column 8, seven blocks cover columns 8 to 63 and the remaining 64 to 68 are
    // left alone.
    const int32_t w = 77, h = 70;
    const std::vector<uint16_t> input = NoisyRgb(w, h, 40, 3);
    for (int32_t k : {8, 16, 24, 32})
        for (bool shift : {true, false})
            for (int32_t x0 : {k, k + 2, k + 5}) {
                // Both forms read the same input and write to their own copy of it. Comparing the
                // whole images therefore also catches a write outside the requested blocks.
                std::vector<uint16_t> plain = input, vector = input;
                const sRGBNrSimdThresholds t = CRGBNoiseReduction::SimdThresholds(140, 90, shift);
                // The window spans the rows y - k to y + k - 1, so 1 to 2k. At kernel 32 that ends
                // at row 64, inside the 70 rows.
                const int32_t y = k + 1;
                RGBNrSimpleBlocksPlain(input.data(), plain.data(), w, y, x0, w - k, k, t);
                ASSERT_TRUE(RGBNrSimpleBlocksSSE2(input.data(), vector.data(), w, y, x0, w - k, k, t));
                EXPECT_EQ(plain, vector) << k << " " << shift << " " << x0;
                EXPECT_NE(plain, input);
            }
    // A threshold of 0 accepts nothing: every centre keeps its value.
    std::vector<uint16_t> plain = input, vector = input;
    // Halving 1 in integers gives 0. A difference is never below 0, so even the centre fails
    // against itself, the count stays 0 and the mean must not be formed.
    const sRGBNrSimdThresholds none = CRGBNoiseReduction::SimdThresholds(1, 1, true);
    EXPECT_EQ(none.fLuma, 0);
    RGBNrSimpleBlocksPlain(input.data(), plain.data(), w, 8, 8, w - 8, 8, none);
    ASSERT_TRUE(RGBNrSimpleBlocksSSE2(input.data(), vector.data(), w, 8, 8, w - 8, 8, none));
    EXPECT_EQ(plain, input);
    EXPECT_EQ(vector, input);
}

TEST(RGBNoiseReduction, SimpleVectorLoopEqualsItsModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is missing";
    struct sCase {
        int32_t w, h, k, phase;
        bool shift;
    };
    // The phase moves the first block from column K to K + phase. For 75 wide, kernel 8 and phase
    // 2, seven blocks cover columns 10 to 65. Columns 8 and 9 on the left and column 66 on the
    // right go to the kernel-8 reference filter, and the outermost 8 columns on both sides stay
    // untouched.
    const sCase cases[] = {
        {72, 40, 8, 0, true}, {75, 40, 8, 2, false}, {72, 56, 16, 0, true}, {75, 56, 16, 3, true},
        {80, 72, 24, 0, false}, {83, 72, 24, 2, true}, {88, 80, 32, 0, true}, {85, 80, 32, 1, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " k " << c.k << " phase " << c.phase << " shift "
                                        << c.shift);
        // The model's answer depends on the case alone: both loops are held to one run of it.
        const std::vector<uint16_t> input = NoisyRgb(c.w, c.h, 35, uint32_t(c.k + c.phase));
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kSimpleModel,
                             ImageData({double(c.w), double(c.h), double(c.k), double(c.k), 150, 110, double(c.shift),
                                        double(c.phase)},
                                       input),
                             model));
        ASSERT_EQ(model.size(), input.size());
        for (bool plain : {false, true}) {
            CInstalledDebugManager<> debug;
            SetKey(debug.fManager, "useRGBSIMDLoop");
            if (plain)
                SetKey(debug.fManager, "nosimd");
            SCOPED_TRACE(testing::Message() << "plain " << plain);
            // Eight spare samples leave room to move the image by the phase. The assertion below
            // makes sure that the storage itself starts on a 16-byte boundary, so the phase alone
            // determines the image's alignment.
            std::vector<uint16_t> storage(input.size() + 8);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(storage.data()) % 16, 0u);
            uint16_t* image = storage.data() + c.phase;
            std::copy(input.begin(), input.end(), image);
            // Filled in by hand and not through the helper, because the image starts at an offset
            // inside its vector.
            sRGBNrParams p;
            p.fImage = image;
            p.fWidth = c.w;
            p.fHeight = c.h;
            p.fCorrectedBlackStdDev = 40;
            p.fUseSimd = true;
            CRGBNoiseReduction nr(p);
            // Set after construction and before Run, and to the same numbers as in the model's
            // head: 150 for the channels and 110 for luma.
            nr.fKX = nr.fKY = c.k;
            nr.fLumaThr = 110;
            nr.fChannelThr = 150;
            nr.fSignShift = c.shift;
            // The choice of loop does not change with the key that switches to the plain form.
            // That key acts inside the loop, so both runs go through the same division into blocks
            // and bands.
            ASSERT_EQ(nr.ChooseLoop(), CRGBNoiseReduction::eLoop::eSimpleSimd);
            ASSERT_TRUE(nr.Run());
            const std::vector<uint16_t> result(image, image + input.size());
            EXPECT_EQ(result, std::vector<uint16_t>(model.begin(), model.end()));
            // Rows 8 and 9 and the outer 8 rows and columns keep their values.
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x) {
                    // Kernels of 11 and more start their upper band at row 10 and not 8, which
                    // leaves rows 8 and 9 unfiltered. Kernel 8 has no upper band and begins at row
                    // 8.
                    const bool inside = x >= 8 && x < c.w - 8 && y >= (c.k >= 11 ? 10 : 8) && y < c.h - 8;
                    if (inside)
                        continue;
                    const size_t i = (size_t(y) * c.w + x) * 3;
                    ASSERT_EQ(result[i], input[i]) << x << "," << y;
                }
        }
    }
}

TEST(RGBNoiseReduction, SimpleVectorLoopFallsBackToTheScalarLoop)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "useRGBSIMDLoop");
    const int32_t w = 64, h = 64;
    const std::vector<uint16_t> input = NoisyRgb(w, h, 30, 11);
    struct sCase {
        int32_t kx, ky;
        const char* line;
    };
    // The vector loop handles square kernels of 8, 16, 24 and 32. Kernel 12 is not one of them,
    // and 16 by 8 is not square. Both cases have to end in a log line and a full scalar result,
    // not in a failure.
    const sCase cases[] = {{12, 12, "has no kernel of this size"}, {16, 8, "does not fit this kernel and image"}};
    for (const sCase& c : cases) {
        std::vector<uint16_t> image = input, reference = input;
        sRGBNrParams p = Params(image, w, h);
        p.fUseSimd = true;
        CRGBNoiseReduction nr(p);
        nr.fKX = c.kx;
        nr.fKY = c.ky;
        TakeLogEntries();
        ASSERT_TRUE(nr.Run());
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.line));
        // SIMD is left off for the reference, so it takes the scalar loop directly.
        CRGBNoiseReduction scalar(Params(reference, w, h));
        scalar.fKX = c.kx;
        scalar.fKY = c.ky;
        // The steps were derived from the constructor's kernel and not from the one set
        // afterwards. Copying them makes sure that both filters sample the same offsets.
        scalar.fSkipX = nr.fSkipX;
        scalar.fSkipY = nr.fSkipY;
        ASSERT_TRUE(scalar.Run());
        EXPECT_EQ(image, reference);
    }
}

namespace {
// The vector-interleaved loop as its definition reads: rows in (Y, D1, D2) form, dense windows of
// 2K rows by 2K + 1 columns on the whole blocks from column K that end by W - K, tests on 16-bit
// spreads, float32 means rounded half to even, saturating 16-bit reconstruction; the kernel-8
// reference filter on the bands from row and column 8.
const char* const kInterleavedModel = R"PY(
w, h, k, ct, lt, shift = (int(v) for v in data[:6])
img = data[6:].astype(np.int64).reshape(h * w, 3)
res = img.copy()
cv, lv = (ct // 2, lt // 2) if shift else (ct, lt)
cv, lv = min(cv, 32767), min(lv, 32767)
def wrap(v): return ((v + 32768) & 0xFFFF) - 32768
def sat(v): return np.clip(v, -32768, 32767)
def avg(a, b): return (a + b + 1) >> 1
R, G, B = img[:, 0], img[:, 1], img[:, 2]
if shift:
    r, g, b = R >> 1, G >> 1, B >> 1
    Y = avg(avg(r, b), g)
    D1 = sat((g >> 1) - (r >> 1) + 16383); D2 = sat((g >> 1) - (b >> 1) + 16383)
else:
    Y = wrap(avg(avg(R, B), G))
    D1 = sat(wrap(G - R) + 16383); D2 = sat(wrap(G - B) + 16383)
planes = [Y, D1, D2]
def ref8(ys, xs):
    xs = np.array(list(xs), np.int64)
    if len(xs) == 0:
        return
    for y in ys:
        i = y * w + xs
        c = img[i]
        tot = np.zeros_like(c); n = np.zeros(len(i), np.int64)
        for dy in range(-8, 8):
            for dx in range(-8, 8):
                p = img[i + dy * w + dx]
                ok = (np.abs(p.sum(1) - c.sum(1)) < lt) & np.all(np.abs(p - c) < ct, axis=1)
                tot += p * ok[:, None]; n += ok
        res[i] = np.where((n >= 2)[:, None], tot // np.maximum(n, 1)[:, None], c)
if k >= 9:
    ref8(range(8, k), range(8, w - 8))
centres = []
for y in range(k, h - k):
    ref8([y], range(8, k))
    x = k
    while x + 8 <= w - k:
        centres += [y * w + x + j for j in range(8)]
        x += 8
    ref8([y], range(max(x, 8), w - 8))
ref8(range(h - k, h - 8), range(8, w - 8))
if centres:
    c = np.array(centres)
    sums = [np.zeros(len(c), np.int64) for _ in range(3)]
    n = np.zeros(len(c), np.int64)
    for dy in range(-k, k):
        for dx in range(-k, k + 1):
            q = c + dy * w + dx
            ok = np.ones(len(c), bool)
            for p, t in zip(planes, (lv, cv, cv)):
                ok &= wrap(np.maximum(p[q], p[c]) - np.minimum(p[q], p[c])) < t
            for s, p in zip(sums, planes):
                s += np.where(ok, p[q] & 0xFFFF, 0)
            n += ok
    m = [wrap(np.rint(s.astype(np.float32) / np.maximum(n, 1).astype(np.float32)).astype(np.int64) & 0xFFFF)
         for s in sums]
    Ym, M, N = m[0], wrap(m[1] - 16383), wrap(m[2] - 16383)
    sh = 1 if shift else 2
    Ro = sat(sat(Ym - wrap(3 * (M >> sh))) + (N >> sh))
    Bo = sat(sat(Ym - wrap(3 * (N >> sh))) + (M >> sh))
    if shift:
        Go = sat(wrap(2 * M) + Ro)
        outs = [(v << 1) & 0xFFFF for v in (Ro, Go, Bo)]
    else:
        outs = [v & 0xFFFF for v in (Ro, sat(M + Ro), Bo)]
    res[c] = np.where((n > 0)[:, None], np.stack(outs, 1), img[c])
out(res)
)PY";
}   // namespace

TEST(RGBNoiseReduction, LumaChromaRoundTrips)
{
    struct sCase {
        uint16_t in[3];
        bool shift;
        uint16_t want[3];
    };
    // With the sign shift each sample loses its lowest bit, so 1001 comes back as 1000. For {1001,
    // 2002, 3003} without it, Y is 2002 and the differences are 1001 and -1001. Their quarters,
    // rounded down, are 250 and -251: red is 2002 - 750 - 251 = 1001, blue is 2002 + 753 + 250 =
    // 3005. The error of 2 comes from that rounding, and differences divisible by four, as in
    // {1000, 2000, 3000}, come back exactly.
    const sCase cases[] = {
        {{1001, 1001, 1001}, true, {1000, 1000, 1000}}, {{65535, 65535, 65535}, true, {65534, 65534, 65534}},
        {{1001, 2002, 3003}, true, {1002, 2002, 3002}}, {{1001, 2002, 3003}, false, {1001, 2002, 3005}},
        {{1000, 2000, 3000}, true, {1000, 2000, 3000}}, {{1000, 2000, 3000}, false, {1000, 2000, 3000}},
    };
    for (const sCase& c : cases) {
        const sLumaChroma v = LumaChromaOf(c.in, c.shift);
        uint16_t out[3];
        LumaChromaToRgb(v.fY, v.fD1, v.fD2, c.shift, out);
        EXPECT_EQ(std::vector<uint16_t>(out, out + 3), std::vector<uint16_t>(c.want, c.want + 3))
            << c.in[0] << " " << c.shift;
    }
}

TEST(RGBNoiseReduction, ConvertedRowRepeatsItsLastPixel)
{
    // 13 pixels: the second block's lanes 5 to 7 repeat pixel 12, whatever the buffer held.
    std::vector<uint16_t> row(13 * 3);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint16_t(1000 + 37 * i);
    // Two different fillings, because padding lanes that were left unwritten could match by
    // accident with one of them but not with both.
    for (int16_t garbage : {int16_t(0), int16_t(-12345)}) {
        // A block holds eight Y values, then eight D1, then eight D2, which is what the offsets 0,
        // 8 and 16 below address. The 13 pixels need two such blocks.
        std::vector<int16_t> blocks(2 * kLumaChromaBlock, garbage);
        ConvertRowToLumaChroma(row.data(), 13, blocks.data(), true);
        const sLumaChroma last = LumaChromaOf(&row[12 * 3], true);
        // Lane 4 is pixel 12 itself, the three lanes after it are the repeats.
        for (int32_t lane = 4; lane < 8; ++lane) {
            EXPECT_EQ(blocks[kLumaChromaBlock + lane], last.fY);
            EXPECT_EQ(blocks[kLumaChromaBlock + 8 + lane], last.fD1);
            EXPECT_EQ(blocks[kLumaChromaBlock + 16 + lane], last.fD2);
        }
    }
}

// The vector kernels take runs of eight centres two at a time where the processor can (AVX2), four
// at a time from the plane form (AVX-512), and the runs left over alone: widths that leave every
// count of runs past the last whole group. Besides the usual thresholds: thresholds of 1 (halved
// to 0 with the sign shift, where nothing is accepted) and the largest, under which differences
// past 32767 wrap and pass without the sign shift.
TEST(RGBNoiseReduction, InterleavedBlocksEqualTheirPlainTwin)
{
    const int32_t h = 70;
    // The runs of eight centres per row are (w - 2k) / 8. At kernel 32 these widths give 2, 3, 4,
    // 5 and 6 runs, at kernel 8 they give 8 to 12.
    for (const int32_t w : {83, 91, 99, 107, 115})
        for (int32_t k : {8, 16, 24, 32})
            for (bool shift : {true, false})
                for (int32_t threshold : {0, 1, 2}) {
                    std::vector<uint16_t> input = NoisyRgb(w, h, 40, 5);
                    // The window covers rows 1 to 2k, so row 20 takes part from kernel 16 on,
                    // while row k with the two samples below is inside for every kernel. All three
                    // lie outside the centre row k + 1 and act as samples, not as centres.
                    input[(20 * w + 40) * 3] = 60000;   // a difference that saturates without the sign shift
                    input[(k * w + 44) * 3 + 1] = 65535;
                    input[(k * w + 45) * 3 + 2] = 0;
                    const sRGBNrSimdThresholds t =
                        threshold == 2   ? CRGBNoiseReduction::SimdThresholds(65535, 65535, shift)
                        : threshold == 1 ? CRGBNoiseReduction::SimdThresholds(1, 1, shift)
                                         : CRGBNoiseReduction::SimdThresholds(150, 110, shift);
                    const int32_t y = k + 1;
                    // The end is the last whole run of eight. For w = 83 and k = 16 it is 16 + 51
                    // / 8 * 8 = 64, and columns 64 to 66 stay outside.
                    const int32_t end = k + (w - 2 * k) / 8 * 8;
                    // Three samples more than the pad requires, so the planes are not packed
                    // tightly and a kernel that worked out its own stride instead of using the
                    // argument would read wrong values.
                    const int64_t planeStride = w + kLumaChromaPlanePad + 3;
                    std::vector<int16_t> ring(size_t(2 * k) * ((w + 7) / 8) * kLumaChromaBlock);
                    std::vector<int16_t> planes(size_t(2 * k * 3 * planeStride), int16_t(-7));
                    std::vector<const int16_t*> rows, planeRows;
                    for (int32_t r = 0; r < 2 * k; ++r) {
                        int16_t* row = &ring[size_t(r) * ((w + 7) / 8) * kLumaChromaBlock];
                        // Entry r holds image row y - k + r, so the pointers are in window order
                        // and entry k is the centre row. Neither buffer is resized after this,
                        // which keeps the collected pointers good.
                        ConvertRowToLumaChroma(&input[size_t(y - k + r) * w * 3], w, row, shift);
                        rows.push_back(row);
                        int16_t* planeRow = &planes[size_t(r * 3 * planeStride)];
                        ConvertRowToLumaChromaPlanes(&input[size_t(y - k + r) * w * 3], w, planeRow, planeStride,
                                                     shift);
                        planeRows.push_back(planeRow);
                    }
                    SCOPED_TRACE(testing::Message() << w << " " << k << " " << shift << " " << threshold);
                    std::vector<uint16_t> plain = input, vector = input, fromPlanes = input;
                    // The plain form works from the RGB samples, the vector forms from rows
                    // converted beforehand. Equality therefore covers the row conversion together
                    // with the filtering.
                    RGBNrInterleavedBlocksPlain(input.data(), plain.data(), w, y, k, end, k, t, shift);
                    ASSERT_TRUE(RGBNrInterleavedBlocksSSE2(rows.data(), input.data(), vector.data(), w, y, k, end, k, t,
                                                           shift));
                    EXPECT_EQ(plain, vector);
                    // The plane form is compared only where the processor can run it. Elsewhere
                    // the other two forms are still checked.
                    if (InterleavedPlanesAvailable()) {
                        ASSERT_TRUE(RGBNrInterleavedPlanesAvx512(planeRows.data(), planeStride, input.data(),
                                                                 fromPlanes.data(), w, y, k, end, k, t, shift));
                        EXPECT_EQ(plain, fromPlanes);
                    }
                    // A threshold of 1 without the sign shift accepts samples equal to the centre,
                    // the centre included. The value then passes through the conversion and back,
                    // which can change it by rounding, so neither equality nor a difference can be
                    // demanded in that case.
                    if (threshold != 1)
                        EXPECT_NE(plain, input);
                    else if (shift)   // thresholds halved to 0 accept nothing: the pixels stay
                        EXPECT_EQ(plain, input);
                }
}

TEST(RGBNoiseReduction, InterleavedLoopEqualsItsModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is missing";
    struct sCase {
        int32_t w, h, k, phase;
        bool shift;
    };
    // The phase moves the image in memory but is not passed to the model: in this loop the blocks
    // start at column K whatever the image's address. For 75 wide and kernel 8, seven blocks cover
    // columns 8 to 63 and columns 64 to 66 go to the reference filter.
    const sCase cases[] = {
        {72, 40, 8, 0, true}, {75, 40, 8, 2, false}, {72, 56, 16, 0, true}, {75, 56, 16, 3, false},
        {80, 72, 24, 0, false}, {83, 72, 24, 2, true}, {88, 80, 32, 0, true}, {85, 80, 32, 1, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " k " << c.k << " phase " << c.phase << " shift "
                                        << c.shift);
        // The model's answer depends on the case alone: both loops are held to one run of it.
        const std::vector<uint16_t> input = NoisyRgb(c.w, c.h, 35, uint32_t(c.k * 3 + c.phase));
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kInterleavedModel,
                             ImageData({double(c.w), double(c.h), double(c.k), 150, 110, double(c.shift)}, input),
                             model));
        ASSERT_EQ(model.size(), input.size());
        for (bool plain : {false, true}) {
            CInstalledDebugManager<> debug;
            if (plain)
                SetKey(debug.fManager, "noSimd");
            SCOPED_TRACE(testing::Message() << "plain " << plain);
            std::vector<uint16_t> storage(input.size() + 8);
            // Shifts the image inside its storage by up to three samples, so the loop also has to
            // cope with rows that do not start on a vector boundary.
            uint16_t* image = storage.data() + c.phase;
            std::copy(input.begin(), input.end(), image);
            sRGBNrParams p;
            p.fImage = image;
            p.fWidth = c.w;
            p.fHeight = c.h;
            p.fCorrectedBlackStdDev = 40;
            p.fUseSimd = true;
            CRGBNoiseReduction nr(p);
            nr.fKX = nr.fKY = c.k;
            nr.fLumaThr = 110;
            nr.fChannelThr = 150;
            nr.fSignShift = c.shift;
            // Run could reach the same kind of result by another loop, so the choice is checked
            // before it is relied on. The key for the plain form leaves this choice unchanged.
            ASSERT_EQ(nr.ChooseLoop(), CRGBNoiseReduction::eLoop::eVectorInterleaved);
            ASSERT_TRUE(nr.Run());
            const std::vector<uint16_t> result(image, image + input.size());
            EXPECT_EQ(result, std::vector<uint16_t>(model.begin(), model.end()));
            // The bands go out to row and column 8 for every kernel in the table, so the untouched
            // margin is 8 even at kernel 32.
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x)
                    if (x < 8 || x >= c.w - 8 || y < 8 || y >= c.h - 8)
                        ASSERT_EQ(result[(size_t(y) * c.w + x) * 3], input[(size_t(y) * c.w + x) * 3]);
        }
    }
}

TEST(RGBNoiseReduction, InterleavedLoopFallsBackToTheScalarLoop)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> tall = NoisyRgb(64, 64, 30, 13);
    const std::vector<uint16_t> low = NoisyRgb(64, 30, 30, 14);
    struct sCase {
        const std::vector<uint16_t>* input;
        int32_t h, kx, ky;
        const char* line;
    };
    // The third case fails on its height: kernel 16 needs 2 x 16 = 32 rows and the image has 30.
    // The scalar loop then has no row with a full window either, so the fallback returns the image
    // unchanged, and the reference does the same.
    const sCase cases[] = {{&tall, 64, 12, 12, "has no kernel of this size"},
                           {&tall, 64, 16, 8, "does not fit this kernel and image"},
                           {&low, 30, 16, 16, "does not fit this kernel and image"}};
    for (const sCase& c : cases) {
        std::vector<uint16_t> image = *c.input, reference = *c.input;
        sRGBNrParams p = Params(image, 64, c.h);
        p.fUseSimd = true;
        CRGBNoiseReduction nr(p);
        nr.fKX = c.kx;
        nr.fKY = c.ky;
        TakeLogEntries();
        ASSERT_TRUE(nr.Run());
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.line)) << c.kx << " " << c.ky;
        CRGBNoiseReduction scalar(Params(reference, 64, c.h));
        scalar.fKX = c.kx;
        scalar.fKY = c.ky;
        scalar.fSkipX = nr.fSkipX;
        scalar.fSkipY = nr.fSkipY;
        ASSERT_TRUE(scalar.Run());
        EXPECT_EQ(image, reference);
    }
}

// The default loop filters the image in place, each filtered row held back until no later window
// reads the row it replaces: the same image as filtering from a whole copy, for every kernel,
// narrow and odd widths, low images (2 x K rows: the first rows' windows reach the last rows),
// both sample scales, loose and strict thresholds, an offset and an abort after row 32.
TEST(RGBNoiseReduction, RollingRowsEqualTheWholeCopy)
{
    struct sCase {
        int32_t w, h, k, phase, luma, channel;
        bool shift, abort;
    };
    // At 19 x 16 with kernel 8 there is no whole block in a row and no row between 8 and 16 - 8. A
    // luma threshold of 0 accepts no sample at all. Thresholds of 30000 accept nearly everything
    // in this image.
    const sCase cases[] = {
        {72, 40, 8, 0, 110, 150, true, false},    {19, 16, 8, 1, 110, 150, false, false},
        {75, 53, 8, 2, 30000, 30000, false, false}, {72, 56, 16, 0, 110, 150, true, false},
        {33, 32, 16, 3, 400, 90, false, false},   {80, 72, 24, 0, 110, 150, false, false},
        {131, 48, 24, 1, 60, 60, true, false},    {88, 80, 32, 0, 110, 150, true, false},
        {97, 64, 32, 2, 0, 150, false, false},    {90, 77, 8, 0, 110, 150, false, true},
        {72, 70, 32, 1, 110, 150, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " k " << c.k << " phase " << c.phase << " luma "
                                        << c.luma << " channel " << c.channel << " shift " << c.shift << " abort "
                                        << c.abort);
        const std::vector<uint16_t> input = NoisyRgb(c.w, c.h, 35, uint32_t(c.w * 7 + c.k));
        // Indexed by the flag of the loop below: entry 1 is the run from a whole copy, entry 0 the
        // one with rolling rows.
        std::vector<uint16_t> results[2];
        for (bool copy : {true, false}) {
            CInstalledDebugManager<> debug;
            if (copy)
                SetKey(debug.fManager, "RGBNrWholeCopy");
            // The vector starts zeroed, so the samples before and after the image serve as guards
            // that are read back after the run.
            std::vector<uint16_t> storage(input.size() + 8);
            uint16_t* image = storage.data() + c.phase;
            std::copy(input.begin(), input.end(), image);
            CAbortingQueues queues;
            sRGBNrParams p;
            p.fImage = image;
            p.fWidth = c.w;
            p.fHeight = c.h;
            p.fCorrectedBlackStdDev = 40;
            p.fBlackOffset = 20;
            p.fUseSimd = true;
            p.fQueues = c.abort ? &queues : nullptr;
            CRGBNoiseReduction nr(p);
            nr.fKX = nr.fKY = c.k;
            nr.fLumaThr = c.luma;
            nr.fChannelThr = c.channel;
            nr.fSignShift = c.shift;
            // Makes sure that the key has really selected two different paths. If both runs took
            // the same one, their equality would prove nothing.
            ASSERT_EQ(nr.RollsRows(), !copy);
            ASSERT_TRUE(nr.Run());
            results[copy].assign(image, image + input.size());
            // Nothing is written around the image.
            EXPECT_TRUE(std::all_of(storage.begin(), storage.begin() + c.phase, [](uint16_t v) { return v == 0; }));
            EXPECT_TRUE(std::all_of(storage.begin() + c.phase + std::ptrdiff_t(input.size()), storage.end(),
                                    [](uint16_t v) { return v == 0; }));
        }
        EXPECT_EQ(results[0], results[1]);
        // The black offset of 20 alone already makes the result differ from the input, so this
        // also holds for the cases in which no pixel can be filtered.
        EXPECT_NE(results[0], input);
    }
}

// The eight-pixel back-conversion the vector kernels write with gives what the one-pixel form
// gives, both sample scales, for every triple of values at and around the 16-bit wrap and
// saturation points and at random.
TEST(RGBNoiseReduction, EightPixelBackConversionEqualsTheOnePixelForm)
{
    // Besides the limits of the type, the list has 16383, the bias that stands for a zero colour
    // difference, with its neighbours, and points around a third of the range. The reconstruction
    // triples a colour term: 3 * 10922 = 32766 still fits into 16 bits, 3 * -10923 = -32769 does
    // not.
    std::vector<int16_t> values = {-32768, -32767, -21846, -16385, -16384, -16383, -10923, -8192, -1, 0, 1,
                                   8191, 10922, 16382, 16383, 16384, 21845, 32766, 32767};
    std::mt19937 random(31);
    // 19 fixed and 13 random values make 32, so there are 32 * 32 * 32 = 32768 triples. That is a
    // multiple of 8, and the loop over groups of eight leaves none out.
    for (int32_t i = 0; i < 13; ++i)
        values.push_back(int16_t(uint16_t(random())));
    std::vector<int16_t> y, d1, d2;
    for (int16_t a : values)
        for (int16_t b : values)
            for (int16_t c : values) {
                y.push_back(a);
                d1.push_back(b);
                d2.push_back(c);
            }
    for (bool shift : {true, false}) {
        for (size_t at = 0; at + 8 <= y.size(); at += 8) {
            // Eight pixels of three samples, stored as RGB RGB, so a lane's channel is found at
            // lane * 3 + c.
            uint16_t vector[24];
            if (!LumaChromaToRgbSSE2(&y[at], &d1[at], &d2[at], shift, vector))
                GTEST_SKIP() << "no SSE2 form in this build";
            for (size_t lane = 0; lane < 8; ++lane) {
                uint16_t plain[3];
                LumaChromaToRgb(y[at + lane], d1[at + lane], d2[at + lane], shift, plain);
                for (int32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(vector[lane * 3 + c], plain[c])
                        << y[at + lane] << " " << d1[at + lane] << " " << d2[at + lane] << " shift " << shift;
            }
        }
    }
}

// A row's plane form, 32 pixels at a time where the processor has AVX-512, holds for each pixel
// (and, past the row's end, for its last pixel) what the one-pixel form gives, with the top bit
// flipped: rows of extreme, neighbouring and random samples, widths around the vector's 32.
TEST(RGBNoiseReduction, PlaneFormHoldsTheOnePixelForm)
{
    std::mt19937 random(41);
    const uint16_t extremes[] = {0, 1, 2, 3, 32767, 32768, 32769, 65533, 65534, 65535};
    for (const int32_t width : {1, 31, 32, 33, 64, 95, 100, 129})
        for (bool shift : {true, false}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " shift " << shift);
            std::vector<uint16_t> row(size_t(width) * 3);
            // Every fourth sample is an extreme one. As 4 and 3 have no common factor, these move
            // through the channels: sample 0 is red, 4 is green, 8 is blue. Pixels thus mix
            // extreme and random values.
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = i % 4 == 0 ? extremes[random() % std::size(extremes)] : uint16_t(random());
            // The five samples beyond the pad belong to no plane's data. They keep the filling of
            // -7 unless the conversion writes too far, which the last loop checks.
            const int64_t planeStride = width + kLumaChromaPlanePad + 5;
            std::vector<int16_t> planes(size_t(3 * planeStride), int16_t(-7));
            ConvertRowToLumaChromaPlanes(row.data(), width, planes.data(), planeStride, shift);
            for (int32_t x = 0; x < width + kLumaChromaPlanePad; ++x) {
                // Past the end of the row the index stays at the last pixel, which gives the
                // expected content of the pad.
                const sLumaChroma v = LumaChromaOf(&row[size_t(std::min(x, width - 1)) * 3], shift);
                const int16_t expected[3] = {v.fY, v.fD1, v.fD2};
                // Flipping the top bit maps the signed order onto the unsigned one: -32768 becomes
                // 0, 0 becomes 32768 and 32767 becomes 65535. Both sides are compared as uint16_t,
                // so integer promotion cannot make equal bit patterns look different.
                for (int32_t p = 0; p < 3; ++p)
                    ASSERT_EQ(uint16_t(planes[size_t(p * planeStride + x)]), uint16_t(uint16_t(expected[p]) ^ 0x8000u))
                        << "column " << x << " plane " << p;
            }
            for (int64_t x = width + kLumaChromaPlanePad; x < planeStride; ++x)
                for (int32_t p = 0; p < 3; ++p)
                    ASSERT_EQ(planes[size_t(p * planeStride + x)], -7) << "written past the pad at " << x;
        }
}
