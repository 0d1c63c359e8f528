// The tiled demosaic driver: the gain split, the interpolator it picks and how it sets it up, the
// rebuild of RGB from luminance and chroma, the tile grid with its progress and abort, the four
// destination walks, and the default path against a second demosaic.
#include "UInterpolateDecimateRotate.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InterpolateTestSupport.h"
#include "MutationBudget.h"
#include "NumpyReference.h"
#include "UBaseInterpolate.h"
#include "UGradientInterpolate.h"
#include "UGradientInterpolateSSE2.h"
#include "ULinearDecimationInterpolate.h"
#include "UResultCodes.h"
#include "USystemHelpers.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
constexpr int32_t kSide = kInterpolationTileSide;
constexpr uint16_t kSentinel = 0xBEEF;

void SetKey(CDebugManager& manager, std::string name, double value)
{
    manager.SetKey(name, false, value);
}

// A tile interpolator of the test. It records how the driver drives it and answers either fixed
// planes or, echoing, the tile's own samples as luminance (made even, so that the rebuild gives
// them back exactly) with zero chroma.
class CRecordingInterpolator : public CBaseInterpolate {
public:
    CRecordingInterpolator() : fLuma(size_t(kSide) * kSide), fRed(fLuma.size()), fBlue(fLuma.size()) {}

    bool IsReady() override { return fReady; }
    void SetFilterLevel(int32_t level) override { fLevels.push_back(level); }
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height, int32_t centreX, int32_t centreY) override
    {
        fTiles.push_back({width, height, centreX, centreY});
        if (fTiles.size() == 1 && fKeepFirstTile)
            fFirstTile.assign(mosaic, mosaic + size_t(kSide) * kSide);
        for (int32_t r = 0; r < height; ++r)
            for (size_t i = size_t(r) * kSide, end = i + size_t(width); i < end; ++i) {
                fLuma[i] = fEcho ? uint16_t(mosaic[i] & 0xFFFE) : fL;
                fRed[i] = fEcho ? 0 : fCr;
                fBlue[i] = fEcho ? 0 : fCb;
            }
    }
    const uint16_t* GetLuminance() override { return fLuma.data(); }
    const int16_t* GetRedChroma() override { return fRed.data(); }
    const int16_t* GetBlueChroma() override { return fBlue.data(); }
    int32_t GetMargin() override
    {
        fMarginAskedAfterLevel = !fLevels.empty();
        return fMargin;
    }

    struct sTile {
        int32_t fWidth, fHeight, fCentreX, fCentreY;
    };
    bool fReady = true;
    int32_t fMargin = 16;
    bool fEcho = true;
    bool fKeepFirstTile = true;
    uint16_t fL = 0;
    int16_t fCr = 0, fCb = 0;
    std::vector<int32_t> fLevels;
    bool fMarginAskedAfterLevel = false;
    std::vector<sTile> fTiles;
    std::vector<uint16_t> fFirstTile;

private:
    std::vector<uint16_t> fLuma;
    std::vector<int16_t> fRed, fBlue;
};

// One call's arguments and buffers: a source of the rectangle's exact size (so that a read past
// it is a sanitizer fault) and a sentinel-filled destination of the crop's size.
struct sCall {
    sCall(CXRect sourceRect, CXRect crop, int16_t rotation = 0, int32_t pixelStep = 3)
    {
        fSource.assign(size_t(sourceRect.GetWidth()) * std::max(0, sourceRect.GetHeight()), 0);
        const bool turned = rotation == 90 || rotation == 270;
        const int32_t w = crop.GetWidth(), h = crop.GetHeight();
        fArgs.fSourceRect = sourceRect;
        fArgs.fCropRect = crop;
        fArgs.fDestinationRect = turned ? CXRect(0, 0, h, w) : CXRect(0, 0, w, h);
        fArgs.fRotation = rotation;
        fArgs.fPixelStep = pixelStep;
        fDestination.assign(size_t(std::max(0, w)) * std::max(0, h) * pixelStep, kSentinel);
    }
    int32_t Run(CBaseInterpolate& interpolator)
    {
        fArgs.fSource = fSource.data();
        fArgs.fDestination = fDestination.data();
        return InterpolateDecimateRotate(fArgs, interpolator);
    }
    int32_t Run()
    {
        fArgs.fSource = fSource.data();
        fArgs.fDestination = fDestination.data();
        return InterpolateDecimateRotate(fArgs);
    }
    // Through the default interpolator made once for the test (its work planes are large).
    int32_t RunDefault()
    {
        static const std::unique_ptr<CBaseInterpolate> interpolator(NewTileInterpolator(0, 0, 0));
        return Run(*interpolator);
    }
    void Fill(const std::function<uint16_t(int32_t row, int32_t column)>& value)
    {
        const int32_t w = fArgs.fSourceRect.GetWidth();
        for (size_t i = 0; i < fSource.size(); ++i)
            fSource[i] = value(int32_t(i / size_t(w)), int32_t(i % size_t(w)));
    }
    bool Untouched() const
    {
        return std::all_of(fDestination.begin(), fDestination.end(), [](uint16_t v) { return v == kSentinel; });
    }
    // Sample `channel` of the unrotated output pixel at crop column x and row y.
    uint16_t At(int32_t x, int32_t y, int32_t channel) const
    {
        return fDestination[(size_t(y) * fArgs.fCropRect.GetWidth() + x) * fArgs.fPixelStep + channel];
    }

    sInterpolateDecimateRotateArgs fArgs;
    std::vector<uint16_t> fSource;
    std::vector<uint16_t> fDestination;
};

// The sample of a smooth colour scene with sharp, asymmetric features, so that every rotation
// and every shift shows.
uint16_t Pattern(int32_t row, int32_t column)
{
    const int32_t channel = (row & 1) * 2 + (column & 1);
    return uint16_t(2000 + 37 * column + 11 * row + 500 * channel + (column > 70 && row < 30 ? 9000 : 0));
}

// The unrotated RGB image (w x h pixels, 3 samples each) turned clockwise by `rotation`.
std::vector<uint16_t> Turn(const std::vector<uint16_t>& image, int32_t w, int32_t h, int32_t rotation)
{
    std::vector<uint16_t> out(image.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t ox = x, oy = y, ow = w;
            if (rotation == 90)
                ox = h - 1 - y, oy = x, ow = h;
            else if (rotation == 180)
                ox = w - 1 - x, oy = h - 1 - y;
            else if (rotation == 270)
                ox = y, oy = w - 1 - x, ow = h;
            for (int32_t c = 0; c < 3; ++c)
                out[(size_t(oy) * ow + ox) * 3 + c] = image[(size_t(y) * w + x) * 3 + c];
        }
    return out;
}
}   // namespace

namespace {
// The shift keeps the fixed-point gain of the largest product below 2^16; an exposure below 1 in
// total moves to the luminance.
TEST(InterpolateDecimateRotate, GainSplit)
{
    struct sCase {
        double fExposureGain, fExposureFactor, fGains[3];
        int32_t fShift;
        double fInGain, fOutGain;
        uint32_t fFixed[3];
    };
    const sCase cases[] = {
        {1, 1, {15.9, 1, 2}, 12, 1, 1, {65126, 4096, 8192}},
        {1, 1, {1, 15.91, 1}, 11, 1, 1, {2048, 32583, 2048}},
        {1, 1, {1, 1, 31.9}, 11, 1, 1, {2048, 2048, 65331}},
        {1, 1, {63.9, 1, 1}, 10, 1, 1, {65433, 1024, 1024}},
        {1, 1, {127.9, 1, 1}, 9, 1, 1, {65484, 512, 512}},
        {1, 1, {128, 1, 1}, 8, 1, 1, {32768, 256, 256}},
        {2, 1, {7.95, 1, 1}, 12, 2, 1, {65126, 8192, 8192}},    // the exposure gain counts in the product
        {2, 0.25, {1, 1, 1}, 12, 4, 0.5, {16384, 16384, 16384}},
        {2, 1, {1, 1, 1}, 12, 2, 1, {8192, 8192, 8192}},
        {0.5, 1, {1, 2, 1}, 12, 1, 0.5, {4096, 8192, 4096}},
    };
    for (const sCase& c : cases) {
        const sGainSplit split = SplitGains(c.fExposureGain, c.fExposureFactor, c.fGains);
        SCOPED_TRACE(testing::Message() << c.fExposureGain << " x " << c.fGains[0] << ", " << c.fGains[1] << ", "
                                        << c.fGains[2] << " factor " << c.fExposureFactor);
        EXPECT_EQ(split.fShift, c.fShift);
        EXPECT_DOUBLE_EQ(split.fInGain, c.fInGain);
        EXPECT_DOUBLE_EQ(split.fOutGain, c.fOutGain);
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_EQ(split.fGain[k], c.fFixed[k]) << k;
    }
}

// What the interpolator receives: every tile on red, each sample through its colour's gain, 0
// and 1 entering as 1 and everything from 65535 up as 65535, also where the product passes
// 32 bits.
TEST(InterpolateDecimateRotate, TileSamplesThroughTheirGains)
{
    struct sCase {
        uint16_t fSample;
        double fExposureFactor, fGain;
        uint16_t fEntered;
    };
    const sCase cases[] = {
        {0, 1, 1, 1}, {1, 1, 0.5, 1}, {2, 1, 1, 2}, {1000, 1, 2, 2000}, {40000, 1, 2, 65535},
        {1100, 0.001, 1, 65535},    // in-gain 1000: 1100 x 4,096,000 wraps in 32 bits
    };
    for (const sCase& c : cases) {
        sCall call(CXRect(0, 0, 64, 64), CXRect(16, 16, 48, 48));
        call.Fill([&](int32_t, int32_t) { return c.fSample; });
        call.fArgs.fExposureFactor = c.fExposureFactor;
        call.fArgs.fGains[0] = call.fArgs.fGains[1] = call.fArgs.fGains[2] = c.fGain;
        CRecordingInterpolator interpolator;
        ASSERT_EQ(call.Run(interpolator), 0);
        ASSERT_FALSE(interpolator.fFirstTile.empty());
        EXPECT_EQ(interpolator.fFirstTile[size_t(10) * kSide + 11], c.fEntered) << c.fSample << " x " << c.fGain;
    }

    // Each colour of the red-first tile takes its own gain; an odd source edge moves the reading
    // one sample right or down, so the tile still starts on red of the sensor.
    for (int32_t phase = 0; phase < 4; ++phase) {
        const int32_t left = 8 + (phase & 1), top = 4 + (phase >> 1);
        sCall call(CXRect(left, top, left + 64, top + 64), CXRect(left + 16, top + 16, left + 48, top + 48));
        call.Fill([](int32_t r, int32_t c) { return uint16_t(100 + r * 64 + c); });
        call.fArgs.fGains[0] = 1, call.fArgs.fGains[1] = 2, call.fArgs.fGains[2] = 3;
        CRecordingInterpolator interpolator;
        ASSERT_EQ(call.Run(interpolator), 0);
        for (int32_t i = 0; i < 6; ++i)
            for (int32_t j = 0; j < 6; ++j) {
                const int32_t gain = (i & 1) + (j & 1) + 1;
                const int32_t r = i + (top & 1), c = j + (left & 1);
                EXPECT_EQ(interpolator.fFirstTile[size_t(i) * kSide + j], gain * (100 + r * 64 + c))
                    << "phase " << phase << " at " << i << ", " << j;
            }
        EXPECT_EQ(interpolator.fTiles[0].fCentreX, 32);     // (W / 2, even) - colStart
        EXPECT_EQ(interpolator.fTiles[0].fCentreY, 32);
    }
}

// Which interpolator a call makes: decimation only for a scale below 51 % while low quality is
// allowed; the gradient one otherwise, in its SSE2 form unless "nosimd".
TEST(InterpolateDecimateRotate, InterpolatorChoice)
{
    enum eKind { kDecimating, kSSE2, kPlain };
    struct sCase {
        double fScale;
        bool fAllowLowQuality, fNoSimd;
        eKind fKind;
    };
    const sCase cases[] = {
        {50, true, false, kDecimating}, {50, true, true, kDecimating}, {51, true, false, kSSE2},
        {0, true, false, kSSE2},        {50, false, false, kSSE2},     {50, false, true, kPlain},
    };
    for (const sCase& c : cases) {
        CInstalledDebugManager<> debug;
        if (c.fAllowLowQuality)
            SetKey(debug.fManager, "AllowLowQuality", 1);
        if (c.fNoSimd)
            SetKey(debug.fManager, "nosimd", 1);
        std::unique_ptr<CBaseInterpolate> interpolator(NewTileInterpolator(c.fScale, 20, 0));
        SCOPED_TRACE(testing::Message() << "scale " << c.fScale << " low quality " << c.fAllowLowQuality
                                        << " nosimd " << c.fNoSimd);
        const bool decimating = dynamic_cast<CLinearDecimationInterpolate*>(interpolator.get()) != nullptr;
        const bool sse2 = dynamic_cast<CGradientInterpolateSSE2*>(interpolator.get()) != nullptr;
        const bool gradient = dynamic_cast<CGradientInterpolate*>(interpolator.get()) != nullptr;
        EXPECT_EQ(decimating, c.fKind == kDecimating);
        EXPECT_EQ(sse2, c.fKind == kSSE2);
        EXPECT_EQ(gradient && !sse2, c.fKind == kPlain);
    }
    // Without SIMD code paths the plain gradient interpolator.
    CInstalledDebugManager<> debug;
    SetSimdEnabled(false);
    std::unique_ptr<CBaseInterpolate> plain(NewTileInterpolator(100, 20, 0));
    SetSimdEnabled(true);
    EXPECT_EQ(dynamic_cast<CGradientInterpolateSSE2*>(plain.get()), nullptr);
    EXPECT_NE(dynamic_cast<CGradientInterpolate*>(plain.get()), nullptr);
}

// The level: negative asks for the unfiltered output, 2 and more set the filter level before the
// margin is asked for; an interpolator without buffers fails the call and writes nothing.
TEST(InterpolateDecimateRotate, SetUp)
{
    struct sCase {
        int16_t fLevel;
        bool fUnfiltered;
        std::vector<int32_t> fLevels;
    };
    const sCase cases[] = {{-1, true, {}}, {0, false, {}}, {1, false, {}}, {2, false, {2}}, {12, false, {12}}};
    for (const sCase& c : cases) {
        sCall call(CXRect(0, 0, 64, 64), CXRect(16, 16, 48, 48));
        call.fArgs.fLevel = c.fLevel;
        CRecordingInterpolator interpolator;
        interpolator.fUnfilteredOutput = !c.fUnfiltered;
        EXPECT_EQ(call.Run(interpolator), 0);
        EXPECT_EQ(interpolator.fUnfilteredOutput, c.fUnfiltered) << c.fLevel;
        EXPECT_EQ(interpolator.fLevels, c.fLevels) << c.fLevel;
        EXPECT_EQ(interpolator.fMarginAskedAfterLevel, !c.fLevels.empty()) << c.fLevel;
    }

    CInstalledDebugManager<> debug;
    sCall call(CXRect(0, 0, 64, 64), CXRect(16, 16, 48, 48));
    CRecordingInterpolator missing;
    missing.fReady = false;
    EXPECT_EQ(call.Run(missing), kErrCaptureOutOfMemory);
    EXPECT_EQ(uint32_t(kErrCaptureOutOfMemory), 0x80C90002u);
    EXPECT_TRUE(call.Untouched());
    EXPECT_TRUE(missing.fTiles.empty());
}

// RGB from luminance and chroma, in fixed point: L >> 1 for odd luminance, a luminance of 65535
// rebuilt from 65534, green from red and blue before they clip, an arithmetic shift for negative
// products, and the part of the exposure below 1 applied to the luminance.
TEST(InterpolateDecimateRotate, Reconstruction)
{
    struct sCase {
        uint16_t fL;
        int16_t fCr, fCb;
        double fExposureGain, fExposureFactor;
        uint16_t fRgb[3];
    };
    const sCase cases[] = {
        {1000, 0, 0, 1, 1, {1000, 1000, 1000}},
        {1001, 0, 0, 1, 1, {1000, 1002, 1000}},
        {65535, 0, 0, 1, 1, {65534, 65534, 65534}},
        {40000, 20000, 0, 1, 1, {65535, 15586, 15585}},         // G from the unclipped R of 113,242
        {1000, -20000, 0, 1, 1, {0, 1611, 1610}},               // R = floor(-831.05) = -832
        {65534, 32767, -32768, 1, 1, {65535, 65535, 0}},        // products beyond 32 bits clip
        {1000, 0, 0, 0.5, 1, {500, 500, 500}},
        {1000, 0, 0, 0.5, 0.25, {124, 126, 124}},               // L' = 125
    };
    for (const sCase& c : cases) {
        sCall call(CXRect(0, 0, 40, 40), CXRect(8, 8, 32, 32));
        call.fArgs.fExposureGain = c.fExposureGain;
        call.fArgs.fExposureFactor = c.fExposureFactor;
        CRecordingInterpolator interpolator;
        interpolator.fEcho = false;
        interpolator.fMargin = 4;
        interpolator.fL = c.fL, interpolator.fCr = c.fCr, interpolator.fCb = c.fCb;
        ASSERT_EQ(call.Run(interpolator), 0);
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(call.At(0, 0, k), c.fRgb[k]) << "L " << c.fL << " Cr " << c.fCr << " Cb " << c.fCb << " channel "
                                                   << k;
            EXPECT_EQ(call.At(23, 23, k), c.fRgb[k]);
        }
    }
}

// The four walks on an asymmetric crop through the default interpolator: every rotation is the
// unrotated output turned (numpy's rot90 where it is present), 45 degrees writes unrotated, and
// at 90 the crop's top-left pixel lands top-right with its top row down the right column.
TEST(InterpolateDecimateRotate, RotationsTurnTheUnrotatedOutput)
{
    CInstalledDebugManager<> debug;
    const CXRect source(2, 4, 2 + 132, 4 + 92), crop(18, 20, 118, 80);     // 100 x 60
    std::vector<std::vector<uint16_t>> outputs;
    for (int16_t rotation : {0, 90, 180, 270, 45}) {
        sCall call(source, crop, rotation);
        call.Fill(Pattern);
        ASSERT_EQ(rotation == 0 ? call.Run() : call.RunDefault(), 0);
        ASSERT_EQ(std::count(call.fDestination.begin(), call.fDestination.end(), kSentinel), 0) << rotation;
        outputs.push_back(call.fDestination);
    }
    const std::vector<uint16_t>& upright = outputs[0];
    EXPECT_EQ(outputs[1], Turn(upright, 100, 60, 90));
    EXPECT_EQ(outputs[2], Turn(upright, 100, 60, 180));
    EXPECT_EQ(outputs[3], Turn(upright, 100, 60, 270));
    EXPECT_EQ(outputs[4], upright);
    for (int32_t i = 0; i < 100; ++i)       // top row of the crop down the right column (60 wide)
        for (int32_t k = 0; k < 3; ++k)
            ASSERT_EQ(outputs[1][(size_t(i) * 60 + 59) * 3 + k], upright[size_t(i) * 3 + k]);

    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    std::vector<double> data(upright.begin(), upright.end());
    std::vector<double> turned;
    ASSERT_TRUE(RunNumpy("a = data.reshape(60, 100, 3)\n"
                         "out(np.rot90(a, -1), np.rot90(a, -2), np.rot90(a, -3))",
                         data, turned));
    std::vector<double> ours;
    for (int32_t k = 1; k <= 3; ++k)
        ours.insert(ours.end(), outputs[k].begin(), outputs[k].end());
    EXPECT_EQ(turned, ours);
}

// An odd source edge reads one sample to the right (or below) and the output follows it: the
// echoed crop pixel at buffer column x is the source's sample at x + 1.
TEST(InterpolateDecimateRotate, OddSourceEdgeShiftsTheOutput)
{
    for (int32_t left : {10, 11}) {
        sCall call(CXRect(left, 6, left + 80, 6 + 48), CXRect(left + 8, 14, left + 72, 46));
        call.Fill([](int32_t r, int32_t c) { return uint16_t(2 * (100 + r * 100 + c)); });
        CRecordingInterpolator interpolator;
        interpolator.fMargin = 8;
        ASSERT_EQ(call.Run(interpolator), 0);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 64; ++x)
                ASSERT_EQ(call.At(x, y, 1), 2 * (100 + (y + 8) * 100 + (x + 8) + (left & 1))) << left;
    }
}

// With an odd size and an odd origin the tile reaches two rows and columns past the source; those
// positions repeat its last row and column instead of reading past the buffer.
TEST(InterpolateDecimateRotate, TileFillStaysInsideTheSource)
{
    sCall call(CXRect(1, 1, 1 + 37, 1 + 29), CXRect(5, 5, 34, 26));
    call.Fill([](int32_t r, int32_t c) { return uint16_t(1000 + r * 37 + c); });
    CRecordingInterpolator interpolator;
    interpolator.fMargin = 4;
    ASSERT_EQ(call.Run(interpolator), 0);
    ASSERT_EQ(interpolator.fTiles.size(), 1u);
    EXPECT_EQ(interpolator.fTiles[0].fWidth, 38);
    EXPECT_EQ(interpolator.fTiles[0].fHeight, 30);
    for (int32_t i = 0; i < 30; ++i)
        for (int32_t j = 0; j < 38; ++j) {
            const int32_t r = std::min(i + 1, 28), c = std::min(j + 1, 36);
            ASSERT_EQ(interpolator.fFirstTile[size_t(i) * kSide + j], 1000 + r * 37 + c) << i << ", " << j;
        }
}

// A queue that records what is posted and answers a stop after a number of questions.
class CRecordingQueues : public CTaskQueues {
public:
    CRecordingQueues() : CTaskQueues(nullptr) {}
    bool IsAborted() override { return ++fQuestions > fStopAfter; }
    void PostProgress(uint32_t packed) override { fPosted.push_back(packed); }
    int32_t fStopAfter = 1 << 30;
    int32_t fQuestions = 0;
    std::vector<uint32_t> fPosted;
};

// The tile grid of a 1200 x 900 crop: progress before each tile, never falling and never past
// the queue's span; a stop after the first tile keeps what that tile wrote and nothing else.
TEST(InterpolateDecimateRotate, TilesProgressAndAbort)
{
    const CXRect source(0, 0, 1232, 932), crop(16, 16, 1216, 916);
    {
        sCall call(source, crop);
        call.Fill(Pattern);
        CRecordingQueues queues;
        queues.SetTotal(1000);
        queues.SetRange(200, 700);
        queues.fPosted.clear();
        call.fArgs.fQueues = &queues;
        CRecordingInterpolator interpolator;
        ASSERT_EQ(call.Run(interpolator), 0);
        // Step 480: 2 row bands of 3 tiles, the last band 452 rows high, the last column 272 wide.
        ASSERT_EQ(interpolator.fTiles.size(), 6u);
        EXPECT_EQ(interpolator.fTiles.back().fWidth, 272);
        EXPECT_EQ(interpolator.fTiles.back().fHeight, 452);
        EXPECT_EQ(queues.fQuestions, 6);
        ASSERT_FALSE(queues.fPosted.empty());
        uint32_t last = 0;
        for (uint32_t packed : queues.fPosted) {
            EXPECT_GE(packed & 0xFFFF, last);
            EXPECT_GE(packed & 0xFFFF, 200u);
            EXPECT_LE(packed & 0xFFFF, 700u);
            EXPECT_EQ(packed >> 16, 1000u);
            last = packed & 0xFFFF;
        }
        EXPECT_EQ(last, 200u + 257u);    // (480 x 1232 + 960) / 100 x 500 / 11483
        EXPECT_EQ(std::count(call.fDestination.begin(), call.fDestination.end(), kSentinel), 0);
    }
    {
        sCall call(source, crop);
        call.Fill(Pattern);
        CRecordingQueues queues;
        queues.SetTotal(100);
        queues.fStopAfter = 1;
        call.fArgs.fQueues = &queues;
        CRecordingInterpolator interpolator;
        ASSERT_EQ(call.Run(interpolator), 0);
        EXPECT_EQ(interpolator.fTiles.size(), 1u);
        // The first tile writes buffer pixels 16..495 both ways: crop pixels 0..479.
        for (int32_t y = 0; y < 900; y += 7)
            for (int32_t x = 0; x < 1200; x += 5) {
                const bool written = x < 480 && y < 480;
                ASSERT_EQ(call.At(x, y, 0) != kSentinel, written) << x << ", " << y;
            }
    }
    // Nothing to do: no rows, or a source no wider or higher than twice the margin.
    struct sEmpty {
        CXRect fSource, fCrop;
    };
    const sEmpty empties[] = {
        {CXRect(0, 0, 100, 0), CXRect(0, 0, 100, 0)},
        {CXRect(0, 0, 0, 100), CXRect(0, 0, 0, 100)},
        {CXRect(0, 0, 32, 100), CXRect(0, 16, 32, 84)},
        {CXRect(0, 0, 31, 100), CXRect(0, 16, 31, 84)},
        {CXRect(0, 0, 100, 32), CXRect(16, 0, 84, 32)},
    };
    for (const sEmpty& e : empties) {
        sCall call(e.fSource, e.fCrop);
        call.Fill(Pattern);
        CRecordingInterpolator interpolator;
        EXPECT_EQ(call.Run(interpolator), 0);
        EXPECT_TRUE(interpolator.fTiles.empty());
        EXPECT_TRUE(call.Untouched());
    }
}

// Geometry that would take a walk outside the destination, or a missing buffer, is refused
// before anything is written.
TEST(InterpolateDecimateRotate, RefusesWhatWouldLeaveTheBuffers)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fWhat;
        std::function<void(sCall&)> fSpoil;
    };
    const sCase cases[] = {
        {"destination too narrow", [](sCall& c) { c.fArgs.fDestinationRect = CXRect(0, 0, 31, 33); }},
        {"destination too short", [](sCall& c) { c.fArgs.fDestinationRect = CXRect(0, 0, 32, 31); }},
        {"turned crop", [](sCall& c) { c.fArgs.fRotation = 90, c.fArgs.fDestinationRect = CXRect(0, 0, 32, 31); }},
        {"one sample per pixel", [](sCall& c) { c.fArgs.fPixelStep = 1; }},
        {"no source", [](sCall& c) { c.fSource.clear(); }},
    };
    for (const sCase& c : cases) {
        sCall call(CXRect(0, 0, 64, 64), CXRect(16, 16, 48, 48));
        c.fSpoil(call);
        CRecordingInterpolator interpolator;
        call.fArgs.fSource = call.fSource.empty() ? nullptr : call.fSource.data();
        call.fArgs.fDestination = call.fDestination.data();
        EXPECT_EQ(InterpolateDecimateRotate(call.fArgs, interpolator), kErrInvalidArgument) << c.fWhat;
        EXPECT_TRUE(call.Untouched()) << c.fWhat;
    }
}

// Random geometries (odd and even origins and sizes, crops anywhere inside the margin, every
// walk, wider pixels) through the echoing interpolator, from a source of its exact size: every
// crop pixel holds the model's value, nothing else of the destination changes, and no read or
// write leaves a buffer (the sanitizers watch). The tile fill repeats the source's last row and
// column where an odd size or origin reaches past it.
TEST(InterpolateDecimateRotate, RandomGeometriesStayInsideTheirBuffers)
{
    const sMutationBudget budget = MutationBudget(20261212, 120, 1.0);
    std::mt19937 random(budget.fSeed);
    const auto start = std::chrono::steady_clock::now();
    const int16_t rotations[] = {0, 90, 180, 270, 45};
    CRecordingInterpolator interpolator;
    interpolator.fKeepFirstTile = false;
    for (int round = 0; budget.Allows(round, start); ++round) {
        auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(random); };
        const int32_t margin = std::array<int32_t, 3>{4, 16, 30}[size_t(pick(0, 2))];
        // Now and then several tiles one way (or both, with a narrow band the other way).
        const bool wide = round % 8 == 0, high = round % 8 == 4, both = round % 40 == 20;
        const int32_t width = pick(2 * margin + 2, both ? 700 : wide ? 1100 : high ? 2 * margin + 40 : 200);
        const int32_t height = pick(2 * margin + 2, both ? 700 : high ? 1100 : wide ? 2 * margin + 40 : 200);
        const int32_t left = pick(-5, 5), top = pick(-5, 5);
        const int32_t cropLeft = pick(margin, width - margin - 1), cropTop = pick(margin, height - margin - 1);
        const int32_t cropRight = pick(cropLeft + 1, width - margin), cropBottom = pick(cropTop + 1, height - margin);
        const int16_t rotation = rotations[pick(0, 4)];
        const int32_t pixelStep = pick(3, 4);
        sCall call(CXRect(left, top, left + width, top + height),
                   CXRect(left + cropLeft, top + cropTop, left + cropRight, top + cropBottom), rotation, pixelStep);
        call.fArgs.fGains[0] = 1 + pick(0, 3) * 0.5, call.fArgs.fGains[1] = 1, call.fArgs.fGains[2] = 2;
        call.Fill([&](int32_t r, int32_t c) { return uint16_t((r * 7919 + c * 104729 + round) % 40000); });
        interpolator.fMargin = margin;
        ASSERT_EQ(call.Run(interpolator), 0) << "seed " << budget.fSeed << " round " << round;

        const sGainSplit gains = SplitGains(1, 1, call.fArgs.fGains);
        const int32_t w = cropRight - cropLeft, h = cropBottom - cropTop;
        std::vector<uint16_t> expected(size_t(w) * h * 3);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int32_t r = std::min(cropTop + y + (top & 1), height - 1);
                const int32_t c = std::min(cropLeft + x + (left & 1), width - 1);
                const int32_t colour = ((cropTop + y) & 1) + ((cropLeft + x) & 1);   // 0 red, 1 green, 2 blue
                const uint64_t v = (uint64_t(call.fSource[size_t(r) * width + c]) * gains.fGain[colour]) >> gains.fShift;
                const uint16_t entered = uint16_t(std::clamp<uint64_t>(v, 1, 65535)) & 0xFFFE;
                const uint16_t l = std::min<uint16_t>(entered, 65534);
                for (int32_t k = 0; k < 3; ++k)
                    expected[(size_t(y) * w + x) * 3 + k] = l;
            }
        const std::vector<uint16_t> turned = Turn(expected, w, h, rotation == 45 ? 0 : rotation);
        for (size_t p = 0; p < size_t(w) * h; ++p) {
            for (int32_t k = 0; k < 3; ++k)
                ASSERT_EQ(call.fDestination[p * pixelStep + k], turned[p * 3 + k])
                    << "seed " << budget.fSeed << " round " << round << " pixel " << p;
            if (pixelStep == 4) {
                ASSERT_EQ(call.fDestination[p * 4 + 3], kSentinel);
            }
        }
    }
}
}   // namespace

namespace {
// One crop developed in a single call equals the same crop developed as two strips split at an
// even row, each strip's source reaching the margin beyond its crop: the tile grid and the output
// region depend on nothing but the pixel's neighbourhood.
TEST(InterpolateDecimateRotate, TwoStripsEqualOneCall)
{
    CInstalledDebugManager<> debug;
    const tScene scene = DemosaicScenes()[0].second;
    const int32_t width = 240, height = 560, margin = 16, split = 280;
    const std::vector<uint16_t> mosaic = Mosaic(scene, width, height);
    auto develop = [&](int32_t top, int32_t bottom, int32_t cropTop, int32_t cropBottom) {
        sCall call(CXRect(0, top, width, bottom), CXRect(margin, cropTop, width - margin, cropBottom));
        std::copy(mosaic.begin() + ptrdiff_t(top) * width, mosaic.begin() + ptrdiff_t(bottom) * width,
                  call.fSource.begin());
        EXPECT_EQ(call.RunDefault(), 0);
        return call.fDestination;
    };
    const std::vector<uint16_t> whole = develop(0, height, margin, height - margin);
    std::vector<uint16_t> strips = develop(0, split + margin, margin, split);
    const std::vector<uint16_t> lower = develop(split - margin, height, split, height - margin);
    strips.insert(strips.end(), lower.begin(), lower.end());
    ASSERT_EQ(strips.size(), whole.size());
    EXPECT_EQ(std::count(whole.begin(), whole.end(), kSentinel), 0);
    for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(strips[i], whole[i]) << "pixel " << i / 3 << " of " << width - 2 * margin << " per row";
}

// The default path against OpenCV's bilinear Bayer conversion on the same RGGB mosaics: colour
// PSNR against the scene, 16 pixels at each edge left out.
TEST(InterpolateDecimateRotate, DefaultPathBeatsBilinear)
{
    if (RunCommand(std::string(kSystemPython) + " -c 'import cv2, numpy'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "python3-opencv is not installed";
    CInstalledDebugManager<> debug;
    constexpr int32_t kSize = kSceneSize, kBorder = 16;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zr-demosaic-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto write = [](const std::filesystem::path& path, const std::vector<uint16_t>& values) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                    std::streamsize(values.size() * 2));
    };
    std::string arguments = std::to_string(kSize) + " " + std::to_string(kBorder);
    for (size_t s = 0; s < DemosaicScenes().size(); ++s) {
        const tScene& scene = DemosaicScenes()[s].second;
        std::vector<uint16_t> truth;
        for (int32_t r = 0; r < kSize; ++r)
            for (int32_t c = 0; c < kSize; ++c) {
                const sRgb rgb = scene(r, c);
                for (int32_t v : {rgb.fRed, rgb.fGreen, rgb.fBlue})
                    truth.push_back(uint16_t(std::clamp(v, 1, 65535)));
            }
        sCall call(CXRect(0, 0, kSize, kSize), CXRect(kBorder, kBorder, kSize - kBorder, kSize - kBorder));
        call.fSource = Mosaic(scene, kSize, kSize);
        ASSERT_EQ(call.RunDefault(), 0);
        const std::string stem = (folder / std::to_string(s)).string();
        write(stem + ".truth", truth);
        write(stem + ".mosaic", call.fSource);
        write(stem + ".ours", call.fDestination);
        arguments += " '" + stem + "'";
    }
    // OpenCV names its Bayer codes by another corner of the pattern; the code is the one that
    // gives a flat colour back.
    const sCommandResult run = RunPythonScript(R"(
import sys, numpy as np, cv2
size, border = int(sys.argv[1]), int(sys.argv[2])
flat = np.zeros((16, 16), np.uint16); flat[0::2, 0::2] = 40000; flat[0::2, 1::2] = 20000; flat[1::2, 0::2] = 20000; flat[1::2, 1::2] = 10000
codes = [cv2.COLOR_BayerBG2RGB, cv2.COLOR_BayerGB2RGB, cv2.COLOR_BayerRG2RGB, cv2.COLOR_BayerGR2RGB]
code = [c for c in codes if list(cv2.cvtColor(flat, c)[8, 8]) == [40000, 20000, 10000]][0]
def psnr(a, b):
    return 10 * np.log10(65535.0 ** 2 / np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
for stem in sys.argv[3:]:
    truth = np.fromfile(stem + '.truth', np.uint16).reshape(size, size, 3)[border:-border, border:-border]
    mosaic = np.fromfile(stem + '.mosaic', np.uint16).reshape(size, size)
    ours = np.fromfile(stem + '.ours', np.uint16).reshape(size - 2 * border, size - 2 * border, 3)
    bilinear = cv2.cvtColor(mosaic, code)[border:-border, border:-border]
    print(psnr(ours, truth), psnr(bilinear, truth))
)",
                                               arguments, eErrorOutput::kShow);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    std::istringstream in(run.fOutput);
    for (const auto& [name, scene] : DemosaicScenes()) {
        double ours = 0, bilinear = 0;
        ASSERT_TRUE(in >> ours >> bilinear) << run.fOutput;
        std::printf("%-12s colour PSNR: ours %.2f dB, OpenCV bilinear %.2f dB\n", name, ours, bilinear);
        EXPECT_GT(ours, bilinear) << name;
    }
}
}   // namespace

namespace {
// The decimating interpolator behind a plain interface: the driver cannot tell it apart from any
// other interpolator, so it takes the expanded planes pixel by pixel.
class CExpandedDecimation : public CBaseInterpolate {
public:
    bool IsReady() override { return fInner.IsReady(); }
    void SetFilterLevel(int32_t level) override { fInner.SetFilterLevel(level); }
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height, int32_t centreX, int32_t centreY) override
    {
        fInner.fUnfilteredOutput = fUnfilteredOutput;
        fInner.Interpolate(mosaic, width, height, centreX, centreY);
    }
    const uint16_t* GetLuminance() override { return fInner.GetLuminance(); }
    const int16_t* GetRedChroma() override { return fInner.GetRedChroma(); }
    const int16_t* GetBlueChroma() override { return fInner.GetBlueChroma(); }
    int32_t GetMargin() override { return fInner.GetMargin(); }

private:
    CLinearDecimationInterpolate fInner{kSide, kSide};
};

// The decimating interpolator written cell by cell gives, sample for sample, what its expanded
// planes give: at every filter level, unfiltered, through the luminance table, in every turn,
// with odd source origins and crop edges, and over partial last tiles whose planes keep what
// earlier tiles left.
TEST(InterpolateDecimateRotate, DecimatingCellsEqualTheExpandedPlanes)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int16_t fLevel;
        double fExposureGain, fExposureFactor;
        int16_t fRotation;
        CXRect fSource, fCrop;
    };
    const sCase cases[] = {
        {0, 1, 1, 0, CXRect(0, 0, 1100, 700), CXRect(4, 4, 1096, 696)},
        {0, 1, 1, 90, CXRect(1, 3, 1001, 603), CXRect(6, 8, 995, 597)},
        {3, 1, 1, 180, CXRect(0, 0, 1100, 700), CXRect(9, 10, 1090, 689)},
        {9, 1.5, 1, 270, CXRect(-3, 2, 1201, 530), CXRect(10, 51, 1141, 474)},
        {90, 1, 1, 0, CXRect(0, 1, 1200, 1101), CXRect(49, 50, 1151, 1051)},
        {-1, 0.6, 1, 0, CXRect(0, 0, 900, 600), CXRect(5, 4, 895, 595)},
        {5, 0.5, 1.2, 90, CXRect(2, 0, 702, 1300), CXRect(13, 12, 690, 1287)},
        {0, 1, 1, 45, CXRect(0, 0, 40, 30), CXRect(5, 5, 34, 26)},
    };
    std::mt19937 random(86);
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.fLevel << " rotation " << c.fRotation << " gain "
                                        << c.fExposureGain);
        sCall cells(c.fSource, c.fCrop, c.fRotation), expanded(c.fSource, c.fCrop, c.fRotation);
        // Smooth colour with noise and hard edges, so that the medians and the low-pass act.
        cells.Fill([&](int32_t r, int32_t col) {
            const int32_t edge = ((r / 37 + col / 53) & 1) * 9000;
            return uint16_t(std::clamp<int32_t>(Pattern(r, col) / 2 + edge + int32_t(random() % 2000), 0, 65535));
        });
        expanded.fSource = cells.fSource;
        for (sCall* call : {&cells, &expanded}) {
            call->fArgs.fLevel = c.fLevel;
            call->fArgs.fExposureGain = c.fExposureGain;
            call->fArgs.fExposureFactor = c.fExposureFactor;
            call->fArgs.fGains[0] = 1.9, call->fArgs.fGains[2] = 1.4;
        }
        CLinearDecimationInterpolate decimating(kSide, kSide);
        CExpandedDecimation plain;
        ASSERT_EQ(cells.Run(decimating), 0);
        ASSERT_EQ(expanded.Run(plain), 0);
        // Every pixel is written (a bright sample may equal the sentinel by chance).
        EXPECT_LT(std::count(expanded.fDestination.begin(), expanded.fDestination.end(), kSentinel),
                  ptrdiff_t(expanded.fDestination.size() / 1000));
        for (size_t i = 0; i < cells.fDestination.size(); ++i)
            ASSERT_EQ(cells.fDestination[i], expanded.fDestination[i]) << "sample " << i;
    }
}
}   // namespace
