// The DCB demosaic: its set-up from the driver's arguments and the debug keys, its pictures against
// the scenes' truth and against LibRaw's DCB and AHD on the same mosaics, the rotated copy-out,
// its refusals, and the cubic fits and FBDD noise reduction that nothing calls yet.
#include "UDcbDemosaic.h"

#include "DemosaicScenes.h"
#include "InstalledDebugManager.h"
#include "LibRawDemosaic.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "TemporarySupportFolder.h"
#include "UDebugManager.h"
#include "UGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The key goes through a named std::string because the manager's SetKey and RemoveKey are both
// called with one. A key stays set until it is removed, so the tests that loop over switches
// remove theirs before the next case; otherwise one switch would leak into the following run.
void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

// Fill value for output buffers before a run. Counting it afterwards shows which samples were
// never written: 0 left means full coverage, all left means that nothing was copied out. A
// coverage check therefore needs a picture that does not contain this value itself.
constexpr uint16_t kSentinel = 0xBEEF;

// The demosaic of a whole mosaic with gains 1 and no crop; an empty result when the run fails.
std::vector<uint16_t> RunDcb(const std::vector<uint16_t>& mosaic, int32_t width, int32_t height,
                             int32_t rotation = 0, int32_t cropX = 0, int32_t cropY = 0, int32_t outWidth = 0,
                             int32_t outHeight = 0)
{
    // A zero output size stands for the full mosaic size. At 90 and 270 degrees the caller has to
    // pass the crop's height as outWidth and its width as outHeight, since these are the
    // dimensions of the turned picture.
    outWidth = outWidth ? outWidth : width;
    outHeight = outHeight ? outHeight : height;
    std::vector<uint16_t> output(size_t(outWidth) * outHeight * 3, kSentinel);
    const double gains[3] = {1, 1, 1};
    sDcbContext context;
    // The two crop offsets are not next to each other in the argument list: after the output
    // rectangle come cropX, the overall gain, the black deviation, and only then cropY and the
    // rotation. Swapping them compiles without a word, as they are all numbers.
    const bool ok = DcbInit(context, width, height, mosaic.data(), CXRect(0, 0, outWidth, outHeight), cropX, 1.0, 0,
                            cropY, rotation, gains, 0, 0, output.data()) &&
                    DcbRun(context);
    // The context is released on both paths, also when DcbInit refused and DcbRun was skipped by
    // the short circuit.
    DcbRelease(context);
    return ok ? output : std::vector<uint16_t>();
}

// Builds the ideal picture in the layout RunDcb returns, rows of interleaved red, green and blue,
// so that the metrics can index both alike. Values are held to 1..65535, so a scene value of 0 or
// below becomes 1.
std::vector<uint16_t> Truth(const tScene& scene, int32_t width, int32_t height)
{
    std::vector<uint16_t> truth;
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) {
            const sRgb rgb = scene(r, c);
            for (int32_t v : {rgb.fRed, rgb.fGreen, rgb.fBlue})
                truth.push_back(uint16_t(std::clamp(v, 1, 65535)));
        }
    return truth;
}

// Picture metrics over the interior (kBorder pixels out).
constexpr int32_t kBorder = 16;

// Peak signal-to-noise ratio over all three channels together, with 65535 as the peak. A uniform
// error of 655.35 would give 10 * log10(100 * 100) = 40 dB. The pictures must be larger than 32
// pixels each way; otherwise no sample is counted and the sum stays 0.
double Psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t width, int32_t height)
{
    double sum = 0;
    int64_t count = 0;
    for (int32_t r = kBorder; r < height - kBorder; ++r)
        for (int32_t c = kBorder; c < width - kBorder; ++c)
            for (int32_t k = 0; k < 3; ++k) {
                // Converting the first operand to double makes the whole difference a double, so
                // the square cannot overflow an integer.
                const double d = double(a[(size_t(r) * width + c) * 3 + k]) - b[(size_t(r) * width + c) * 3 + k];
                sum += d * d;
                ++count;
            }
    // Equal pictures have a zero error, which would divide by zero inside the logarithm, so they
    // get a fixed 200 dB, which passes the lower limits used here.
    return sum == 0 ? 200 : 10 * std::log10(65535.0 * 65535.0 / (sum / double(count)));
}

// Pixels within 2 of a change in the truth.
std::vector<bool> EdgeMask(const std::vector<uint16_t>& truth, int32_t width, int32_t height)
{
    std::vector<bool> mask(size_t(width) * height, false);
    // Two pixels differ when at least one channel is more than 2000 apart; a step of exactly 2000
    // is no edge.
    auto differs = [&](int32_t r, int32_t c, int32_t r2, int32_t c2) {
        for (int32_t k = 0; k < 3; ++k)
            if (std::abs(int32_t(truth[(size_t(r) * width + c) * 3 + k]) - truth[(size_t(r2) * width + c2) * 3 + k]) >
                2000)
                return true;
        return false;
    };
    // Starting at 1 gives each visited pixel an upper and a left neighbour. A step between columns
    // 9 and 10 is found at column 10 and marks columns 8 to 12, so the mask reaches two pixels to
    // the left of the found pixel and two to the right. The min and max keep the marking inside
    // the picture.
    for (int32_t r = 1; r < height; ++r)
        for (int32_t c = 1; c < width; ++c)
            if (differs(r, c, r - 1, c) || differs(r, c, r, c - 1))
                for (int32_t y = std::max(0, r - 2); y <= std::min(height - 1, r + 2); ++y)
                    for (int32_t x = std::max(0, c - 2); x <= std::min(width - 1, c + 2); ++x)
                        mask[size_t(y) * width + x] = true;
    return mask;
}

// Mean squared error of the chroma (R - G, B - G) near edges, in units of 1e6.
double FalseColour(const std::vector<uint16_t>& out, const std::vector<uint16_t>& truth, const std::vector<bool>& mask,
                   int32_t width, int32_t height)
{
    double sum = 0;
    int64_t count = 0;
    for (int32_t r = kBorder; r < height - kBorder; ++r)
        for (int32_t c = kBorder; c < width - kBorder; ++c) {
            const size_t p = size_t(r) * width + c;
            if (!mask[p])
                continue;
            // The step of 2 visits red and blue only; green is the reference that both are
            // measured against.
            for (int32_t k = 0; k <= 2; k += 2) {
                // Subtracting green on both sides cancels a pure brightness error: if all three
                // channels are 500 too high, the difference is 0. With output (110, 100, 100)
                // against a truth of (100, 100, 100), red contributes 10 * 10 and blue nothing.
                const double d = (double(out[p * 3 + k]) - out[p * 3 + 1]) - (double(truth[p * 3 + k]) - truth[p * 3 + 1]);
                sum += d * d;
            }
            // Counted once per pixel and not per channel, so the result is the sum of the red and
            // the blue mean squares, not their average.
            ++count;
        }
    // A scene without edges in the interior has no masked pixels and yields 0 instead of dividing
    // by zero.
    return count ? sum / double(count) / 1e6 : 0;
}

// Energy of the error that alternates from pixel to pixel along rows and columns near edges
// (the zipper), in units of 1e6.
double Zipper(const std::vector<uint16_t>& out, const std::vector<uint16_t>& truth, const std::vector<bool>& mask,
              int32_t width, int32_t height)
{
    // The signed error is needed here, because the zipper shows itself in the change of sign
    // between neighbours.
    auto error = [&](int32_t r, int32_t c, int32_t k) {
        const size_t i = (size_t(r) * width + c) * 3 + k;
        return double(out[i]) - truth[i];
    };
    double sum = 0;
    int64_t count = 0;
    for (int32_t r = kBorder; r < height - kBorder; ++r)
        for (int32_t c = kBorder; c < width - kBorder; ++c) {
            if (!mask[size_t(r) * width + c])
                continue;
            for (int32_t k = 0; k < 3; ++k) {
                // This second difference is 0 for an error that is constant or changes evenly, and
                // largest for one that flips sign at each pixel: errors of -e, +e, -e give -4e. An
                // error alternating by 1000 both ways gives 16e6 per channel, which is 48 in the
                // returned units over three channels. The neighbours exist because kBorder keeps
                // the loop away from the sides.
                const double h = error(r, c - 1, k) - 2 * error(r, c, k) + error(r, c + 1, k);
                const double v = error(r - 1, c, k) - 2 * error(r, c, k) + error(r + 1, c, k);
                sum += (h * h + v * v) / 2;
            }
            ++count;
        }
    return count ? sum / double(count) / 1e6 : 0;
}

// Fixture for the tests that set keys or read the log. The manager member lives as long as one
// test, so each test begins with its own; tests that set no keys, such as DcbCubic, can do without
// the fixture.
class CDcbTest : public ::testing::Test {
protected:
    // Taking the entries empties the log, so that lines left by an earlier test cannot satisfy a
    // search in this one.
    void SetUp() override { TakeLogEntries(); }
    CInstalledDebugManager<> fManager;
};

}   // namespace

TEST_F(CDcbTest, SetUpFromKeysAndArguments)
{
    const std::vector<uint16_t> mosaic(16 * 16, 1000);
    std::vector<uint16_t> output(16 * 16 * 3);
    const double gains[3] = {2, 1, 1.5};
    // Returns a copy of the context taken before the release, so that the checks can read its
    // plain fields afterwards. Pointers in that copy are stale and must not be followed.
    auto init = [&](double blackSD, double gain, int32_t level, int32_t moire) {
        sDcbContext context;
        // The arguments are chosen to be distinct (crop 2 and 4, output 12 by 10, rotation 90), so
        // that two swapped fields would show up in the checks below.
        EXPECT_TRUE(DcbInit(context, 16, 16, mosaic.data(), CXRect(0, 0, 12, 10), 2, gain, blackSD, 4, 90, gains,
                            level, moire, output.data()));
        sDcbContext copy = context;
        DcbRelease(context);
        return copy;
    };
    {
        SCOPED_TRACE("no keys");
        const sDcbContext c = init(12.7, 4, 2, 3);
        EXPECT_EQ(c.fDecide, 4);
        EXPECT_EQ(c.fIterations, 2);
        EXPECT_EQ(c.fNyquist, 0);
        EXPECT_EQ(c.fFixMap, 62);
        EXPECT_EQ(c.fEnhance, 1);
        EXPECT_EQ(c.fForceBayRB, 1);
        // Joining the switches with a bitwise or makes one check of them all: a single set bit in
        // one of them makes the result non-zero.
        EXPECT_EQ(c.fDump | c.fLog | c.fCountCorr | c.fOldFixMap | c.fMultColor | c.fHVColorFilter | c.fChromaMinMax, 0);
        EXPECT_EQ(c.fLogLevel, 0);
        EXPECT_EQ(c.fCol, 18);
        EXPECT_EQ(c.fMapCol, 62);
        EXPECT_EQ(c.fMapCol0, 0);
        // Only the sum is checked here; the log line in the next test shows the three values one
        // by one as 56.
        EXPECT_EQ(c.fMapCol3 + c.fMapCol4 + c.fMapCol5, 3 * 56);
        EXPECT_DOUBLE_EQ(c.fAlpha, 1e-6);
        EXPECT_DOUBLE_EQ(c.fBeta, 1.0);
        EXPECT_EQ(c.fPp, 0);
        // Arguments land in their own fields.
        EXPECT_EQ(c.fWidth, 16);
        EXPECT_EQ(c.fCropX, 2);
        EXPECT_EQ(c.fCropY, 4);
        EXPECT_EQ(c.fOutWidth, 12);
        EXPECT_EQ(c.fOutHeight, 10);
        EXPECT_EQ(c.fRotation, 90);
        // The deviation passed in is 12.7; the field holds whole numbers and drops the fraction.
        EXPECT_EQ(c.fBlackSD, 12);
        EXPECT_EQ(c.fLevel, 2);
        EXPECT_EQ(c.fMoireLevel, 3);
        // Each channel gain is the overall gain times the channel's own: 4 * 2 = 8 for red, 4 * 1
        // = 4 for green and 4 * 1.5 = 6 for blue.
        EXPECT_DOUBLE_EQ(c.fGainRed, 8);
        EXPECT_DOUBLE_EQ(c.fGainGreen, 4);
        EXPECT_DOUBLE_EQ(c.fGainBlue, 6);
        EXPECT_DOUBLE_EQ(c.fEpsilon, 40);   // black deviation raised to 20, times sqrt(4)
    }
    // A deviation of 5 is below the floor of 20, so the result is the same 20 * sqrt(4) = 40 as
    // for 12.7.
    EXPECT_DOUBLE_EQ(init(5, 4, 0, 0).fEpsilon, 40);
    // Covers the upper limit: 300 comes out as 100. With a gain of 1 the square root is 1, so this
    // case does not tell whether the limit is applied before or after the gain factor.
    EXPECT_DOUBLE_EQ(init(300, 1, 0, 0).fEpsilon, 100);
    // Each row gives a key and its value, then the moire level and noise level passed as
    // arguments, then the expected fields. The rows with DcbCol at -1 show that a negative value
    // leaves the choice to the moire level: 3 gives 9, 5 gives 15 and 7 gives 7. Likewise DcbAlpha
    // at -0.5 with level 40 gives 0.4.
    const struct {
        const char* fKey;
        double fValue;
        int32_t fMoire;
        int32_t fLevel;
        int32_t fIterations, fNyquist, fCol;
        double fAlpha;
    } cases[] = {
        {"DCBNyquist", 1, 0, 0, 2, 1, 18, 1e-6}, {"DCBNyquist", 2, 0, 0, 1, 2, 18, 1e-6},
        {"DcbCol", -1, 3, 0, 2, 0, 9, 1e-6},     {"DcbCol", -1, 7, 0, 2, 0, 7, 1e-6},
        {"DcbCol", -1, 5, 0, 2, 0, 15, 1e-6},    {"DcbAlpha", -0.5, 0, 40, 2, 0, 18, 0.4},
        {"DCBiter", 5, 0, 0, 5, 0, 18, 1e-6},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fKey);
        SetKey(k.fKey, k.fValue);
        // An iteration count other than the default is set beside the Nyquist key, so that the
        // check can tell a kept count from a forced one.
        if (std::string(k.fKey) == "DCBNyquist")
            SetKey("DCBiter", 4);
        const sDcbContext c = init(0, 1, k.fLevel, k.fMoire);
        // Nyquist mode 2 forces a single iteration although DCBiter asks for 4; mode 1 leaves the
        // 4 alone.
        if (std::string(k.fKey) == "DCBNyquist")
            EXPECT_EQ(c.fIterations, k.fValue == 2 ? 1 : 4);
        else
            EXPECT_EQ(c.fIterations, k.fIterations);
        EXPECT_EQ(c.fNyquist, k.fNyquist);
        EXPECT_EQ(c.fCol, k.fCol);
        EXPECT_DOUBLE_EQ(c.fAlpha, k.fAlpha);
        // Both names are removed whether or not they were set, so removing an absent key has to be
        // harmless; for the DCBiter row the same key is even removed twice.
        for (const char* name : {k.fKey, "DCBiter"}) {
            std::string key = name;
            gDebugManager->RemoveKey(key, false);
        }
    }
}

TEST_F(CDcbTest, LogLineAndRotationsThatWriteNothing)
{
    const tScene scene = DemosaicScenes()[0].second;
    const std::vector<uint16_t> mosaic = Mosaic(scene, 32, 32);
    // The presence of the key is enough for the log line, even with the value 0; the value sets
    // the level of detail.
    SetKey("logDCB", 0);
    const std::vector<uint16_t> out = RunDcb(mosaic, 32, 32);
    ASSERT_FALSE(out.empty());
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "DCB demosaicing dec=4 Col=18 Iterations=2 Enhance=1 Nyquist=0 ChromaMinMax=0 "
                            "ForceBayRB=1\nAlpha=1e-06 Beta=1 Pp=0 FixMap=62/0 MapCol=(0/62/62/56/56/56) BlackSD=0"))
        << (log.empty() ? "" : log[0]);
    std::string key = "logDCB";
    gDebugManager->RemoveKey(key, false);
    // A rotation that is not one of the supported right angles does not make the run fail: it
    // succeeds, and the copy-out leaves the buffer as it was, so every sample must still hold the
    // fill value.
    for (int32_t rotation : {45, -1}) {
        const std::vector<uint16_t> none = RunDcb(mosaic, 32, 32, rotation);
        ASSERT_FALSE(none.empty()) << rotation;
        EXPECT_EQ(std::count(none.begin(), none.end(), kSentinel), ptrdiff_t(none.size())) << rotation;
    }
}

// Every output pixel is written; at 90 and 270 degrees the output is the 0-degree output of the
// same crop turned, also with unequal crop offsets.
TEST_F(CDcbTest, RotatedCopyOutTurnsTheSameCrop)
{
    const tScene scene = DemosaicScenes()[0].second;
    // The crop offsets differ from each other, and so do the crop's sides. With a square crop or
    // equal offsets, a mix-up of rows and columns in the rotated copy-out could pass unnoticed.
    const int32_t W = 64, H = 48, cropX = 8, cropY = 16, cw = 40, ch = 24;
    const std::vector<uint16_t> mosaic = Mosaic(scene, W, H);
    const std::vector<uint16_t> upright = RunDcb(mosaic, W, H, 0, cropX, cropY, cw, ch);
    ASSERT_FALSE(upright.empty());
    EXPECT_EQ(std::count(upright.begin(), upright.end(), kSentinel), 0);
    const std::vector<uint16_t> half = RunDcb(mosaic, W, H, 180, cropX, cropY, cw, ch);
    // For the quarter turns only the output size is swapped; the crop offsets stay those of the
    // unturned mosaic.
    const std::vector<uint16_t> right = RunDcb(mosaic, W, H, 90, cropX, cropY, ch, cw);
    const std::vector<uint16_t> left = RunDcb(mosaic, W, H, 270, cropX, cropY, ch, cw);
    ASSERT_FALSE(half.empty() || right.empty() || left.empty());
    for (const auto* turned : {&half, &right, &left})
        EXPECT_EQ(std::count(turned->begin(), turned->end(), kSentinel), 0);
    // Each upright sample is looked up at its turned place. The top left pixel (0, 0) of the 40 by
    // 24 crop has to appear at (23, 39) after 180 degrees, at (0, 23) after 90 and at (39, 0)
    // after 270. The quarter-turned pictures have rows of ch pixels, hence the different stride.
    for (int32_t i = 0; i < ch; ++i)
        for (int32_t j = 0; j < cw; ++j)
            for (int32_t k = 0; k < 3; ++k) {
                const uint16_t v = upright[(size_t(i) * cw + j) * 3 + k];
                ASSERT_EQ(half[(size_t(ch - 1 - i) * cw + (cw - 1 - j)) * 3 + k], v);
                // Clockwise: row i becomes column ch - 1 - i.
                ASSERT_EQ(right[(size_t(j) * ch + (ch - 1 - i)) * 3 + k], v) << i << "," << j;
                // Counter-clockwise: column j becomes row cw - 1 - j, and row i becomes column i.
                ASSERT_EQ(left[(size_t(cw - 1 - j) * ch + i) * 3 + k], v) << i << "," << j;
            }
}

// Flat colours come back as they are, neutral grey stays neutral, and on the shared scenes the
// pictures are at least as good as LibRaw's DCB (less 0.5 dB) with no more false colour or zipper
// at edges than LibRaw's DCB and AHD.
TEST_F(CDcbTest, PicturesAgainstTheScenesAndLibRaw)
{
    {
        SCOPED_TRACE("flat colours");
        for (const sRgb colour : {sRgb{30000, 30000, 30000}, sRgb{40000, 12000, 6000}, sRgb{5000, 20000, 45000}}) {
            const std::vector<uint16_t> out = RunDcb(Mosaic([&](int32_t, int32_t) { return colour; }, 32, 32), 32, 32);
            ASSERT_FALSE(out.empty());
            // The outer 6 pixels are left out, as the check is about the interior, where the
            // directional interpolation has its full surroundings.
            for (int32_t r = 6; r < 26; ++r)
                for (int32_t c = 6; c < 26; ++c) {
                    const uint16_t* p = &out[(size_t(r) * 32 + c) * 3];
                    // One unit of tolerance allows for rounding in the interpolation of a constant
                    // colour.
                    ASSERT_NEAR(p[0], colour.fRed, 1) << r << "," << c;
                    ASSERT_NEAR(p[1], colour.fGreen, 1) << r << "," << c;
                    ASSERT_NEAR(p[2], colour.fBlue, 1) << r << "," << c;
                }
        }
    }
    {
        // Smooth grey stays grey; on hard grey edges the cast is no larger than LibRaw's.
        SCOPED_TRACE("neutral grey");
        const int32_t S = 96;
        // The cast of a pixel is the larger distance of red or blue from green, relative to green:
        // (10100, 10000, 9950) gives 100 / 10000 = 0.01. Green must not be 0, which the two grey
        // scenes below ensure by staying at 8000 or more. Both results are reset first, so the
        // variables can be reused between pictures.
        auto casts = [&](const std::vector<uint16_t>& out, double& mean, double& worst) {
            mean = worst = 0;
            int64_t count = 0;
            for (int32_t r = kBorder; r < S - kBorder; ++r)
                for (int32_t c = kBorder; c < S - kBorder; ++c) {
                    const uint16_t* p = &out[(size_t(r) * S + c) * 3];
                    const double cast = std::max(std::abs(p[0] - p[1]), std::abs(p[2] - p[1])) / double(p[1]);
                    worst = std::max(worst, cast);
                    mean += cast;
                    ++count;
                }
            mean /= double(count);
        };
        const tScene smooth = [](int32_t r, int32_t c) {
            // A ramp across the columns plus a slow wave down the rows, running from about 12000
            // to about 42000 and so clear of clipping at either end.
            const int32_t v = int32_t(20000 + 150 * c + 8000 * std::sin(r / 9.0));
            return sRgb{v, v, v};
        };
        const tScene hard = [](int32_t r, int32_t c) {
            // Slanted stripes 20 pixels wide whose edges move one column to the left every two
            // rows, so that they cross the colour pattern in differing positions. The dark stripes
            // brighten down the rows and the bright ones along the columns.
            const int32_t v = (c + r / 2) % 40 < 20 ? 8000 + 100 * r : 30000 + 60 * c;
            return sRgb{v, v, v};
        };
        double mean, worst;
        const std::vector<uint16_t> flat = RunDcb(Mosaic(smooth, S, S), S, S);
        ASSERT_FALSE(flat.empty());
        casts(flat, mean, worst);
        std::printf("smooth grey: mean cast %.5f, worst %.5f\n", mean, worst);
        EXPECT_LT(worst, 0.005);
        const std::vector<uint16_t> mosaic = Mosaic(hard, S, S);
        const std::vector<uint16_t> out = RunDcb(mosaic, S, S);
        // Method 4 is LibRaw's DCB, here with 2 iterations and without its enhancement step;
        // method 3 is AHD.
        const std::vector<uint16_t> lrDcb = RunLibRaw(mosaic, S, S, 4, 2, false);
        const std::vector<uint16_t> lrAhd = RunLibRaw(mosaic, S, S, 3);
        ASSERT_FALSE(out.empty() || lrDcb.empty() || lrAhd.empty());
        double lrMean, lrWorst, ahdMean, ahdWorst;
        casts(out, mean, worst);
        casts(lrDcb, lrMean, lrWorst);
        casts(lrAhd, ahdMean, ahdWorst);
        std::printf("grey edges: mean cast ours %.5f, LibRaw DCB %.5f, AHD %.5f\n", mean, lrMean, ahdMean);
        // The limit is relative, since hard edges leave some cast with any of the three methods.
        // The mean has to be no higher than the better of the two LibRaw results.
        EXPECT_LE(mean, std::min(lrMean, ahdMean));
    }
    const int32_t S = kSceneSize;
    double ours = 0, dcb = 0, dcbEnhanced = 0;
    for (const auto& [name, scene] : DemosaicScenes()) {
        const std::vector<uint16_t> mosaic = Mosaic(scene, S, S);
        const std::vector<uint16_t> truth = Truth(scene, S, S);
        const std::vector<uint16_t> out = RunDcb(mosaic, S, S);
        const std::vector<uint16_t> lrDcb = RunLibRaw(mosaic, S, S, 4, 2, false);
        const std::vector<uint16_t> lrDcbE = RunLibRaw(mosaic, S, S, 4, 2, true);
        const std::vector<uint16_t> lrAhd = RunLibRaw(mosaic, S, S, 3);
        ASSERT_FALSE(out.empty() || lrDcb.empty() || lrDcbE.empty() || lrAhd.empty()) << name;
        const std::vector<bool> mask = EdgeMask(truth, S, S);
        // The arrays here and below share one order: index 0 is this demosaic, 1 LibRaw's DCB, 2
        // the same with enhancement and 3 AHD.
        const double p[4] = {Psnr(out, truth, S, S), Psnr(lrDcb, truth, S, S), Psnr(lrDcbE, truth, S, S),
                             Psnr(lrAhd, truth, S, S)};
        const double fc[4] = {FalseColour(out, truth, mask, S, S), FalseColour(lrDcb, truth, mask, S, S),
                              FalseColour(lrDcbE, truth, mask, S, S), FalseColour(lrAhd, truth, mask, S, S)};
        const double z[4] = {Zipper(out, truth, mask, S, S), Zipper(lrDcb, truth, mask, S, S),
                             Zipper(lrDcbE, truth, mask, S, S), Zipper(lrAhd, truth, mask, S, S)};
        std::printf("%-12s CPSNR ours %.2f, LibRaw DCB %.2f, DCB -dcbe %.2f, AHD %.2f dB\n", name, p[0], p[1], p[2], p[3]);
        std::printf("%-12s false colour ours %.3f, DCB %.3f, DCB -dcbe %.3f, AHD %.3f; zipper %.3f, %.3f, %.3f, %.3f\n",
                    name, fc[0], fc[1], fc[2], fc[3], z[0], z[1], z[2], z[3]);
        ours += p[0];
        dcb += p[1];
        dcbEnhanced += p[2];
        // Only the scene named "edges" is held to the false colour and zipper limits; for the
        // others the numbers are just printed. Renaming that scene would silently switch these
        // checks off.
        if (std::string(name) == "edges") {
            EXPECT_LE(fc[0], std::min(fc[1], fc[3])) << name;
            EXPECT_LE(z[0], std::min(z[1], z[3])) << name;
        }
    }
    const double n = double(DemosaicScenes().size());
    std::printf("mean CPSNR ours %.2f, LibRaw DCB %.2f, with -dcbe %.2f dB\n", ours / n, dcb / n, dcbEnhanced / n);
    // The comparison is made on the mean over the scenes, so one scene may fall behind if others
    // make up for it. If LibRaw's two means were 38.0 and 38.4 dB, the limit would be 37.9 dB.
    EXPECT_GE(ours / n, std::max(dcb, dcbEnhanced) / n - 0.5);
}

// The published sequence (range decision, no map fix, no Nyquist passes, no post-processing)
// against LibRaw's DCB on the same mosaics.
TEST_F(CDcbTest, PublishedSequenceAgreesWithLibRaw)
{
    const int32_t S = kSceneSize;
    for (int32_t iterations : {0, 2})
        for (bool enhance : {false, true}) {
            // These keys replace the defaults checked in SetUpFromKeysAndArguments, such as
            // decision 4 and map fix 62, which depart from the published method. Without them the
            // agreement with LibRaw could not be expected.
            SetKey("DcbDecide", 0);
            SetKey("DcbFixMap", 0);
            SetKey("DCBNyquist", 0);
            SetKey("DCBPp", 0);
            SetKey("DCBiter", iterations);
            // This switch works by being present, so it has to be absent, not 0, for the enhanced
            // runs.
            if (!enhance)
                SetKey("NoDCBenh");
            for (const auto& [name, scene] : DemosaicScenes()) {
                const std::vector<uint16_t> mosaic = Mosaic(scene, S, S);
                const std::vector<uint16_t> out = RunDcb(mosaic, S, S);
                const std::vector<uint16_t> lr = RunLibRaw(mosaic, S, S, 4, iterations, enhance);
                ASSERT_FALSE(out.empty() || lr.empty());
                // Here LibRaw's picture takes the place of the truth, and the result measures
                // agreement, not quality. The 16 pixels at each side are left out, so differences
                // in border handling do not count.
                const double psnr = Psnr(out, lr, S, S);
                std::printf("published DCB, %d iterations%s, %-12s: %.2f dB against LibRaw\n", iterations,
                            enhance ? ", enhanced" : "", name, psnr);
                // 50 dB corresponds to a root mean square difference of about 207 out of 65535.
                EXPECT_GE(psnr, 50) << name;
            }
            // All six are removed after each combination. NoDCBenh in particular must go, or the
            // enhanced run that follows would have its enhancement turned off.
            for (const char* name : {"DcbDecide", "DcbFixMap", "DCBNyquist", "DCBPp", "DCBiter", "NoDCBenh"}) {
                std::string key = name;
                gDebugManager->RemoveKey(key, false);
            }
        }
}

// Refusals: a side beyond 65535 before any allocation, and a failed allocation at any point of
// the run, each fail with a log line and leave nothing behind.
TEST_F(CDcbTest, RefusalsAndFailedAllocations)
{
    const double gains[3] = {1, 1, 1};
    {
        // The output only has room for the 4 by 4 crop, since the refusal has to come from the
        // mosaic's width of 70000 alone.
        std::vector<uint16_t> mosaic(70000 * 8, 100), output(3 * 16);
        sDcbContext context;
        EXPECT_FALSE(DcbInit(context, 70000, 8, mosaic.data(), CXRect(0, 0, 4, 4), 0, 1, 0, 0, 0, gains, 0, 0,
                             output.data()));
        // A context that DcbInit refused must be turned down by DcbRun as well, and must still be
        // fit for DcbRelease.
        EXPECT_FALSE(DcbRun(context));
        DcbRelease(context);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "DCB demosaicing refused"));
    }
    const tScene scene = DemosaicScenes()[0].second;
    const std::vector<uint16_t> mosaic = Mosaic(scene, 32, 32);
    SetKey("dumpDCB", 0);   // the statistics buffers too
    SetKey("DcbHVColorFilter");
    bool failedSomewhere = false;
    // Moves the failure through the run one allocation at a time. For a large n the run may finish
    // before the failure is due and return a picture, which is fine; only a run that came back
    // empty must have logged the reason.
    for (int32_t n = 1; n <= 12; ++n) {
        DcbFailAllocationAfter(n);
        const std::vector<uint16_t> out = RunDcb(mosaic, 32, 32);
        // Disarms the failure straight after the run, so that it cannot hit an allocation made
        // later.
        DcbFailAllocationAfter(0);
        if (out.empty()) {
            failedSomewhere = true;
            EXPECT_TRUE(LogHas(TakeLogEntries(), "allocation failure")) << n;
        }
    }
    // Without this the loop would also pass if the forced failure had no effect at all.
    EXPECT_TRUE(failedSomewhere);
    for (const char* name : {"dumpDCB", "DcbHVColorFilter"}) {
        std::string key = name;
        gDebugManager->RemoveKey(key, false);
    }
}

TEST(DcbCubic, FitsAndEvaluation)
{
    double cubic[4];
    // The samples at 1 and 1 share an abscissa, which makes the system of equations singular, so
    // the fit must refuse.
    EXPECT_FALSE(FitCubic(cubic, 0, 1, 1, 3, 100, 200, 300, 400, 1));
    ASSERT_TRUE(FitCubic(cubic, 0, 1, 2, 3, 100, 200, 300, 400, 0.5));
    // With the last argument at 0.5 the inner samples are met exactly, and the outer ones move
    // halfway towards their inner neighbours: (100 + 200) / 2 = 150 and (400 + 300) / 2 = 350.
    const double expected[4] = {150, 200, 300, 350};
    for (int32_t x = 0; x < 4; ++x)
        EXPECT_NEAR(cubic[0] * x * x * x + cubic[1] * x * x + cubic[2] * x + cubic[3], expected[x], 1e-9);
    // Coefficients run from the cube down to the constant, so this cubic returns x itself. That
    // exposes the conversion to 16 bits: the result is held to 0..65535 and the fraction is
    // dropped, not rounded.
    const double identity[4] = {0, 0, 1, 0};
    EXPECT_EQ(EvalCubic(identity, 65536), 65535);
    EXPECT_EQ(EvalCubic(identity, 65535.9), 65535);
    EXPECT_EQ(EvalCubic(identity, -3), 0);
    EXPECT_EQ(EvalCubic(identity, 1234.9), 1234);
    // The inverse against the definition: M x inverse = identity.
    const double m[16] = {2, 1, 0, 3, 1, 4, 1, 0, 0, 2, 5, 1, 3, 0, 1, 6};
    double inverse[16];
    ASSERT_TRUE(CubicInvert(inverse, m));
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c) {
            double v = 0;
            for (int32_t k = 0; k < 4; ++k)
                v += m[r * 4 + k] * inverse[k * 4 + c];
            EXPECT_NEAR(v, r == c ? 1 : 0, 1e-12);
        }
    // RGB fits: t <= 0 is the straight line through the inner samples.
    double red[4], green[4], blue[4];
    double* cubics[3] = {red, green, blue};
    // Four samples of three interleaved channels, with zeros as the outer ones. A cubic through
    // all four would give 225 in the middle for each channel; the line through the inner two gives
    // 200, so the checks show that the outer samples have no say.
    const uint16_t rgb[12] = {0, 0, 0, 100, 200, 300, 300, 200, 100, 0, 0, 0};
    ASSERT_TRUE(FitCubicRGB(cubics, 0, 10, 20, 30, rgb, 0));
    uint16_t at[3];
    // 15 lies midway between the inner samples at 10 and 20: red (100 + 300) / 2, green (200 +
    // 200) / 2 and blue (300 + 100) / 2.
    EvalCubicRGB(cubics, 15, at);
    EXPECT_EQ(at[0], 200);
    EXPECT_EQ(at[1], 200);
    EXPECT_EQ(at[2], 200);
}

TEST_F(CDcbTest, FbddLightAndFullLevels)
{
    const tScene scene = DemosaicScenes()[1].second;
    const int32_t S = 48;
    const std::vector<uint16_t> mosaic = Mosaic(scene, S, S);
    const std::vector<uint16_t> truth = Truth(scene, S, S);
    const double gains[3] = {1, 1, 1};
    std::vector<uint16_t> output(size_t(S) * S * 3);
    for (int32_t level : {1, 2}) {
        sDcbContext context;
        ASSERT_TRUE(DcbInit(context, S, S, mosaic.data(), CXRect(0, 0, S, S), 0, 1, 0, 0, 0, gains, 0, 0,
                            output.data()));
        for (int32_t i = 0; i < S * S; ++i) {
            // Colour index 0 is red and 3 is blue; the remaining indices are green.
            const int32_t r = i / S, c = i % S, f = DcbColorAt(r, c);
            // The working image has four values per pixel: red, green, blue and the direction
            // flag. Only the measured colour is filled in, because the noise reduction is called
            // here directly, without the run that would load the image.
            context.fImage[i * 4 + (f == 3 ? 2 : f == 0 ? 0 : 1)] = mosaic[size_t(i)];
            // A checkerboard of flags, so that an overwritten flag is noticed; with one constant
            // value a stage that writes the same constant would go unseen.
            context.fImage[i * 4 + 3] = uint16_t((r + c) & 1);
        }
        ASSERT_TRUE(FbddNoiseReduction(context, level));
        double sum = 0;
        for (int32_t r = 8; r < S - 8; ++r)
            for (int32_t c = 8; c < S - 8; ++c)
                for (int32_t k = 0; k < 3; ++k) {
                    const double d = double(context.fImage[(r * S + c) * 4 + k]) - truth[(size_t(r) * S + c) * 3 + k];
                    sum += d * d;
                }
        // The divisor is the number of compared samples: 32 * 32 pixels of 3 channels, 3072 in
        // all, after leaving out 8 pixels at each side.
        const double psnr = 10 * std::log10(65535.0 * 65535.0 / (sum / ((S - 16) * (S - 16) * 3)));
        std::printf("FBDD level %d on the zone plate: %.2f dB against the scene\n", level, psnr);
        EXPECT_GT(psnr, 25);
        if (level == 1)   // the light level leaves the direction flags
            for (int32_t i = 0; i < S * S; ++i)
                ASSERT_EQ(context.fImage[i * 4 + 3], (i / S + i % S) & 1);
        DcbRelease(context);
    }
}

// Every switch runs the whole sequence on the edge scene and still gives a picture of the scene;
// "DCBPp" 2 leaves out the post-processing and so changes the picture.
TEST_F(CDcbTest, EverySwitchGivesAPictureOfTheScene)
{
    const int32_t S = kSceneSize;
    const tScene scene = DemosaicScenes()[0].second;
    const std::vector<uint16_t> mosaic = Mosaic(scene, S, S);
    const std::vector<uint16_t> truth = Truth(scene, S, S);
    const std::vector<uint16_t> standard = RunDcb(mosaic, S, S);
    const struct {
        const char* fKey;
        double fValue;
    } cases[] = {
        {"DcbDecide", 0},     {"DcbDecide", 1},       {"DcbDecide", 2},        {"DcbDecide", 3},
        {"DcbDecide", 5},     {"DcbDecide", 100},     {"DcbDecide", 101},      {"DcbIniInt", 1},
        {"DcbCol", 63},       {"DcbCol", 0},          {"DCBCountCorr", 1},     {"DcbOldFixMap", 1},
        {"DcbMultColor", 1},  {"DcbHVColorFilter", 1}, {"DCBChromaMinMax", 1}, {"DcbNoForceBayRB", 1},
        {"DCBPp", 1},         {"DCBPp", 2},           {"NoDCBenh", 1},         {"DCBNyquist", 2},
        {"DcbMapCol0", 63},   {"DcbFixMap", 63},      {"DcbAlpha", -1},        {"logDCB", 2},
    };
    for (const auto& k : cases) {
        SetKey(k.fKey, k.fValue);
        // These two switches are tried together with DcbMapCol0 at 63, as that field is 0 by
        // default.
        if (std::string(k.fKey) == "DcbOldFixMap" || std::string(k.fKey) == "DCBCountCorr")
            SetKey("DcbMapCol0", 63);
        // Decision 3 also gets the log key, so that its line with the disagreement count can be
        // checked. Finding that line proves that this decision really ran.
        const bool corrGreen = std::string(k.fKey) == "DcbDecide" && k.fValue == 3;
        if (corrGreen)
            SetKey("logDCB", 1);
        // Empties the log before the run, so the line searched for below can only come from this
        // case.
        TakeLogEntries();
        const std::vector<uint16_t> out = RunDcb(mosaic, S, S);
        if (corrGreen)
            EXPECT_TRUE(LogHas(TakeLogEntries(), "DecideHVCorrGreen disagree="));
        ASSERT_FALSE(out.empty()) << k.fKey;
        const double psnr = Psnr(out, truth, S, S);
        std::printf("%-16s %4g: %.2f dB against the scene%s\n", k.fKey, k.fValue, psnr,
                    out == standard ? " (the default picture)" : "");
        // 28 dB is a root mean square error of about 2600 out of 65535: a loose limit that catches
        // a broken picture, not a slightly worse one.
        EXPECT_GT(psnr, 28) << k.fKey << " " << k.fValue;
        // Applies to both rows of this key: value 1 must change the default picture just as value
        // 2 does.
        if (std::string(k.fKey) == "DCBPp")
            EXPECT_NE(out, standard);
        for (const char* name : {k.fKey, "DcbMapCol0", "logDCB"}) {
            std::string key = name;
            gDebugManager->RemoveKey(key, false);
        }
    }
}

// With "dumpDCB" every stage's dump, the statistics and the line map land in the dump folder,
// named by stage and size.
TEST_F(CDcbTest, DumpsNameEveryStage)
{
    // Has to stay alive until the end of the test, because the dumps are written below its path
    // and read back from there.
    CTemporarySupportFolder support;
    SetKey("dumpDCB", 0);
    SetKey("DcbHVColorFilter");
    const tScene scene = DemosaicScenes()[0].second;
    // The sides differ, so that the check of the file names also notices a swapped width and
    // height.
    ASSERT_FALSE(RunDcb(Mosaic(scene, 40, 32), 40, 32).empty());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(support.Path() + "/KDDumpDir"))
        names.push_back(entry.path().filename().string());
    // The spelling, including the mix of upper and lower case, has to match the names the stages
    // pass to the dump.
    for (const char* stage : {"inputdcb", "dcbhor", "DcbVer", "Decide4HV", "DecideHV", "Nyquist3", "Doiter", "Dobefref",
                              "Doref", "dcbimage", "horDiffmean", "verDiffmean", "horDiffcov", "verDiffcov", "VertMap"}) {
        const std::string prefix = std::string(stage) + "W40H32";
        // Finding the prefix at position 0 is a "starts with" test; what follows the size in a
        // file name is left open.
        EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                                [&](const std::string& name) { return name.rfind(prefix, 0) == 0; }))
            << stage;
    }
    for (const char* name : {"dumpDCB", "DcbHVColorFilter"}) {
        std::string key = name;
        gDebugManager->RemoveKey(key, false);
    }
}

// The whole sequence against the reference model (DcbModel.py, plain loops written from the
// algorithm's description) on seeded 64 x 64 mosaics, at the defaults and with each of the
// switches that change its arithmetic: equal sample for sample.
TEST_F(CDcbTest, WholeSequenceEqualsTheReferenceModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    const int32_t S = 64;
    // The process number keeps test processes running side by side from overwriting each other's
    // files.
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-dcb-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // Each row pairs a debug key with the model's argument for the same switch. The two have to be
    // changed together, or the comparison sets different algorithms against each other.
    const struct {
        const char* fKey;   // null: the defaults
        double fValue;
        const char* fModel;
    } cases[] = {{nullptr, 0, ""},
                 {"DcbDecide", 5, "decide=5"},
                 {"DcbDecide", 0, "decide=0"},
                 {"DcbDecide", 1, "decide=1"},
                 {"DcbDecide", 2, "decide=2"},
                 {"DcbDecide", 3, "decide=3"},
                 {"DcbDecide", 100, "decide=100"},
                 {"DcbDecide", 101, "decide=101"},
                 {"DcbIniInt", 1, "iniint=1"},
                 {"DCBPp", 1, "pp=1"},
                 {"DCBPp", 2, "pp=2"},
                 {"DCBCountCorr", 1, "countcorr=1"},
                 {"DcbOldFixMap", 1, "oldfixmap=1"},
                 {"DcbMultColor", 1, "multcolor=1"},
                 {"DcbHVColorFilter", 1, "hvfilter=1"},
                 {"DCBChromaMinMax", 1, "chromaminmax=1"}};
    // Each case takes the next seed and so has its own mosaic. The sequence is fixed, which makes
    // a failure repeatable, but a row inserted in the table gives the rows after it other mosaics.
    uint32_t seed = 7;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fModel);
        // Smooth structure with noise, so that both directions and every branch get their turn.
        std::mt19937 random(seed++);
        std::normal_distribution<double> noise(0, 1500);
        std::vector<uint16_t> mosaic(size_t(S) * S);
        for (int32_t r = 0; r < S; ++r)
            for (int32_t c = 0; c < S; ++c) {
                // The four 32 by 32 quarters show scenes 0, 1, 1 and 2. Reading each scene at
                // every third pixel packs more structure into the small mosaic.
                const sRgb rgb = DemosaicScenes()[(r / 32 + c / 32) % 3].second(r * 3, c * 3);
                const int32_t v = BayerSample(rgb, r, c) + int32_t(noise(random));
                mosaic[size_t(r) * S + c] = uint16_t(std::clamp(v, 0, 65535));
            }
        if (k.fKey)
            SetKey(k.fKey, k.fValue);
        const std::vector<uint16_t> ours = RunDcb(mosaic, S, S);
        // The key goes before the assertion below, which would leave the test at once on failure.
        if (k.fKey) {
            std::string key = k.fKey;
            gDebugManager->RemoveKey(key, false);
        }
        ASSERT_FALSE(ours.empty());
        const std::string in = folder + "/mosaic", out = folder + "/model";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the model reads it. The samples are raw 16-bit values in the machine's
        // byte order, without a header.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(mosaic.data()), std::streamsize(mosaic.size() * 2));
        // The size is written out as 64 64 in the command and has to follow S if that is changed.
        const sCommandResult run = RunCommand(std::string(kSystemPython) + " " + ZR_TEST_SOURCE_DIR +
                                                  "/DcbModel.py 64 64 " + in + " " + out + " " + k.fModel,
                                              eErrorOutput::kShow);
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        // The buffer starts as zeros, so a model file that is too short shows up as differing
        // samples.
        std::vector<uint16_t> model(ours.size());
        std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * 2));
        int64_t differing = 0;
        size_t first = 0;
        // The counter goes up for each differing sample, but the old value is 0 only once, so the
        // index kept is that of the first difference. The message turns it into a place: sample
        // 1000 is pixel 333, which is row 5, column 13, channel 1.
        for (size_t i = 0; i < ours.size(); ++i)
            if (ours[i] != model[i] && differing++ == 0)
                first = i;
        EXPECT_EQ(differing, 0) << "first at pixel (" << first / 3 / S << ", " << first / 3 % S << ") channel "
                                << first % 3 << ": ours " << ours[first] << ", model " << model[first];
    }
    // A failed fatal assertion returns before this line, and the last mosaic and the model's
    // output then stay on disk for comparison.
    std::filesystem::remove_all(folder);
}

namespace {

// A record whose working image holds the mosaic as the run scales it in (gains 1).
struct sRecord {
    // Fills the mosaic with uniform random values between lo and hi. The outcome of DcbInit goes
    // into fOk, because a constructor cannot use the fatal assertions; tests check it before they
    // touch the context. The same seed and size give the same mosaic, which lets a test build
    // equal records.
    sRecord(int32_t width, int32_t height, uint32_t seed, int32_t lo = 1000, int32_t hi = 60000)
        : fMosaic(size_t(width) * height), fOutput(size_t(width) * height * 3)
    {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int32_t> value(lo, hi);
        for (uint16_t& v : fMosaic)
            v = uint16_t(value(random));
        const double gains[3] = {1, 1, 1};
        fOk = DcbInit(fContext, width, height, fMosaic.data(), CXRect(0, 0, width, height), 0, 1, 0, 0, 0, gains, 0, 0,
                      fOutput.data());
        // The run builds its candidates itself; the kernels called one by one get whole ones.
        if (fOk) {
            // The trailing parentheses zero the buffers; the edge cases rely on this when they
            // check that a kernel has written nothing. The buffers belong to the context from here
            // on and go with it in DcbRelease. Each has three floats per pixel.
            fContext.fHorImage = new float[size_t(width) * height * 3]();
            fContext.fVerImage = new float[size_t(width) * height * 3]();
        }
        // Only the measured channel of each pixel is loaded. A kernel that needs all three colours
        // at the border must be preceded by DcbBorderInterpolate.
        for (int32_t i = 0; fOk && i < width * height; ++i) {
            const int32_t f = DcbColorAt(i / width, i % width);
            fContext.fImage[i * 4 + (f == 3 ? 2 : f == 0 ? 0 : 1)] = fMosaic[size_t(i)];
        }
    }
    // Releases also after a failed DcbInit, as RunDcb does. Records are to be used in place: a
    // copy would hold the same buffers and release them a second time.
    ~sRecord() { DcbRelease(fContext); }
    // Gives access to one value of the working image. Channels 0 to 2 are red, green and blue;
    // channel 3 is the direction flag, 0 for horizontal and 1 for vertical. Nothing is checked
    // against the image's bounds.
    uint16_t& I(int32_t row, int32_t column, int32_t channel)
    {
        return fContext.fImage[(size_t(row) * fContext.fImageWidth + column) * 4 + channel];
    }
    // Takes a snapshot of all four channels, which stays valid while later kernels rewrite the
    // image in place.
    std::vector<uint16_t> Image() const
    {
        return std::vector<uint16_t>(fContext.fImage,
                                     fContext.fImage + size_t(fContext.fImageWidth) * fContext.fImageHeight * 4);
    }
    // The context keeps pointers into both vectors, since DcbRun receives nothing but the context.
    // They must not be resized after the constructor.
    std::vector<uint16_t> fMosaic, fOutput;
    sDcbContext fContext;
    bool fOk = false;
};

}   // namespace

TEST_F(CDcbTest, KernelEdgeCases)
{
    {
        SCOPED_TRACE("4 rows get no directional green, 2 rows no colour completion");
        sRecord four(16, 4, 1), two(16, 2, 2);
        ASSERT_TRUE(four.fOk && two.fOk);
        DcbHorGreen(four.fContext, four.fContext.fHorImage);
        DcbVerGreenRatio(four.fContext, four.fContext.fVerImage);
        DcbHorColor(two.fContext, two.fContext.fHorImage);
        DcbColor(two.fContext);
        // Both candidate buffers began as zeros, so a green written by either kernel would show in
        // the sum.
        for (int32_t i = 0; i < 16 * 4 * 3; ++i)
            ASSERT_EQ(four.fContext.fHorImage[i] + four.fContext.fVerImage[i], 0.0f);
        for (int32_t i = 0; i < 16 * 2 * 3; ++i)
            ASSERT_EQ(two.fContext.fHorImage[i], 0.0f);
        std::vector<uint16_t> before = two.Image();
        DcbColor(two.fContext);
        EXPECT_EQ(two.Image(), before);
    }
    {
        SCOPED_TRACE("ratio greens take divisor 1 below a mean of 1");
        sRecord r(12, 12, 3);
        // The reds 0, 1, 0 along row 4 make the means of neighbouring reds (0 + 1) / 2 = 0.5,
        // below the limit of 1. The greens between them average (1000 + 3000) / 2 = 2000, which is
        // the value expected at the middle red.
        r.I(4, 2, 0) = 0;
        r.I(4, 4, 0) = 1;
        r.I(4, 6, 0) = 0;
        r.I(4, 3, 1) = 1000;
        r.I(4, 5, 1) = 3000;
        DcbHorGreenRatio(r.fContext, r.fContext.fHorImage);
        EXPECT_EQ(r.fContext.fHorImage[(4 * 12 + 4) * 3 + 1], 2000.0f);   // 1 / (1 / 2000)
    }
    {
        SCOPED_TRACE("decisions 100 and 101 set every visited flag; fCol 0 takes vertical everywhere");
        for (int32_t decide : {100, 101, 4}) {
            sRecord r(20, 20, 4);
            // Decision 4 gets a colour mask of 0, which must lead to vertical at each visited
            // pixel. This lets it share the expected flag 1 with decision 101.
            r.fContext.fCol = decide == 4 ? 0 : 18;
            DcbHorGreen(r.fContext, r.fContext.fHorImage);
            DcbHorColor(r.fContext, r.fContext.fHorImage);
            DcbVerGreen(r.fContext, r.fContext.fVerImage);
            DcbVerColor(r.fContext, r.fContext.fVerImage);
            // The decisions write only 0 or 1, so a 7 that is still there marks a pixel they did
            // not visit.
            for (int32_t row = 0; row < 20; ++row)
                for (int32_t column = 0; column < 20; ++column)
                    r.I(row, column, 3) = 7;
            if (decide == 100)
                DcbTakeHorizontal(r.fContext, r.fContext.fHorImage, r.fContext.fVerImage);
            else if (decide == 101)
                DcbTakeVertical(r.fContext, r.fContext.fHorImage, r.fContext.fVerImage);
            else
                ASSERT_TRUE(DcbDecideCovariance(r.fContext, r.fContext.fHorImage, r.fContext.fVerImage));
            for (int32_t row = 0; row < 20; ++row)
                for (int32_t column = 0; column < 20; ++column) {
                    // A decision covers the red and blue pixels that lie at least 2 pixels inside.
                    // Colour indices 0 and 3 are the ones divisible by 3; green pixels need no
                    // choice of direction.
                    const bool visited =
                        row >= 2 && row < 18 && column >= 2 && column < 18 && DcbColorAt(row, column) % 3 == 0;
                    ASSERT_EQ(r.I(row, column, 3), visited ? (decide == 100 ? 0 : 1) : 7) << row << "," << column;
                    if (visited) {
                        // The green taken must come from the candidate of the chosen direction,
                        // with its fraction cut off by the conversion to 16 bits.
                        const float* X = decide == 100 ? r.fContext.fHorImage : r.fContext.fVerImage;
                        ASSERT_EQ(r.I(row, column, 1), uint16_t(X[(row * 20 + column) * 3 + 1]));
                    }
                }
        }
    }
    {
        SCOPED_TRACE("all-0 and all-1 maps give the row and column means of green");
        for (uint16_t flag : {0, 1}) {
            sRecord r(16, 16, 5);
            for (int32_t i = 0; i < 256; ++i)
                r.fContext.fImage[i * 4 + 3] = flag;
            const std::vector<uint16_t> before = r.Image();
            DcbMapGreen(r.fContext);
            for (int32_t row = 2; row < 14; ++row)
                for (int32_t column = 2; column < 14; ++column) {
                    if (DcbColorAt(row, column) % 3 != 0)
                        continue;
                    // Left and above already rewritten are green pixels, which the kernel leaves.
                    auto g = [&](int32_t y, int32_t x) { return int32_t(before[(size_t(y) * 16 + x) * 4 + 1]); };
                    // Flag 1 takes the greens above and below, flag 0 those to the left and right.
                    // The division is on whole numbers: greens of 1001 and 2000 give 1500.
                    const int32_t expected = flag ? (g(row - 1, column) + g(row + 1, column)) / 2
                                                  : (g(row, column - 1) + g(row, column + 1)) / 2;
                    ASSERT_EQ(r.I(row, column, 1), expected) << row << "," << column;
                }
        }
    }
    {
        SCOPED_TRACE("the map fix never acts on rows 1 and height - 2; without it the map follows green only");
        // The same seed gives both records the same mosaic; the loop then changes red and blue in
        // the second only. Equal maps afterwards show that these two channels play no part when
        // the fix is off.
        sRecord a(16, 16, 6), b(16, 16, 6);
        for (int32_t i = 0; i < 256; ++i) {
            b.fContext.fImage[i * 4] = uint16_t(i * 97 % 60000);   // other red and blue, same green
            b.fContext.fImage[i * 4 + 2] = uint16_t(i * 31 % 60000);
        }
        DcbUpdateMap(a.fContext, false, 62);
        DcbUpdateMap(b.fContext, false, 62);
        for (int32_t i = 0; i < 256; ++i)
            ASSERT_EQ(a.fContext.fImage[i * 4 + 3], b.fContext.fImage[i * 4 + 3]);
        sRecord c(16, 16, 6);
        DcbUpdateMap(c.fContext, true, 62);
        // The fix needs more surroundings than the plain map, so on the two outermost rows at each
        // end the result must be that of the run without it.
        for (int32_t row : {0, 1, 14, 15})
            for (int32_t column = 0; column < 16; ++column)
                ASSERT_EQ(c.I(row, column, 3), a.I(row, column, 3)) << row << "," << column;
    }
    {
        SCOPED_TRACE("refined greens stay in their neighbours' range; full colour keeps measured red, blue, border");
        sRecord r(24, 24, 7);
        DcbBorderInterpolate(r.fContext, 6);
        DcbHorGreen(r.fContext, r.fContext.fHorImage);
        // Taking the horizontal candidate everywhere gives a complete green without depending on a
        // decision. The vertical buffer is still all zeros here, so a green taken from it would
        // stand out.
        DcbTakeHorizontal(r.fContext, r.fContext.fHorImage, r.fContext.fVerImage);
        DcbColor(r.fContext);
        const std::vector<uint16_t> unrefined = r.Image();
        DcbRefineGreen(r.fContext);
        for (int32_t row = 4; row < 20; ++row)
            for (int32_t column = 4; column < 20; ++column) {
                if (DcbColorAt(row, column) % 3 != 0)
                    continue;
                // The neighbours as they stood: the row above already refined, the row below not.
                int32_t lo = 65535, hi = 0;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        if (dy || dx) {
                            // The refinement works in place from top to bottom, so the three
                            // neighbours above are read in their new state. The ones at the sides
                            // are measured greens, which it does not change, and the ones below
                            // are taken from the snapshot. Comparing against only one of the two
                            // states would give a wrong range.
                            const int32_t g = dy < 0 ? r.I(row + dy, column + dx, 1)
                                                     : unrefined[(size_t(row + dy) * 24 + column + dx) * 4 + 1];
                            lo = std::min(lo, g);
                            hi = std::max(hi, g);
                        }
                ASSERT_GE(r.I(row, column, 1), lo);
                ASSERT_LE(r.I(row, column, 1), hi);
            }
        const std::vector<uint16_t> before = r.Image();
        ASSERT_TRUE(DcbFullChroma(r.fContext));
        for (int32_t row = 0; row < 24; ++row)
            for (int32_t column = 0; column < 24; ++column) {
                const size_t p = (size_t(row) * 24 + column) * 4;
                const int32_t f = DcbColorAt(row, column);
                // The full colour step stops 3 pixels short of each side, so both chroma channels
                // there must be exactly what they were.
                const bool border = row < 3 || row >= 21 || column < 3 || column >= 21;
                for (int32_t ch : {0, 2})
                    if (border || (f == 0 && ch == 0) || (f == 3 && ch == 2))
                        ASSERT_EQ(r.fContext.fImage[p + ch], before[p + ch]) << row << "," << column;
                // Green has to stay the same everywhere, since this step builds only red and blue.
                ASSERT_EQ(r.fContext.fImage[p + 1], before[p + 1]);
            }
        // Saving and restoring the chroma changes nothing.
        const std::vector<uint16_t> kept = r.Image();
        // The horizontal candidate buffer serves as storage here; its former contents are no
        // longer needed at this point.
        DcbSaveChroma(r.fContext, r.fContext.fHorImage);
        DcbRestoreChroma(r.fContext, r.fContext.fHorImage);
        EXPECT_EQ(r.Image(), kept);
    }
}

TEST_F(CDcbTest, FbddKernels)
{
    {
        SCOPED_TRACE("fewer than 11 rows leave the green");
        sRecord r(32, 10, 8);
        const std::vector<uint16_t> before = r.Image();
        FbddGreen(r.fContext);
        EXPECT_EQ(r.Image(), before);
    }
    {
        SCOPED_TRACE("own-colour clamp");
        sRecord r(8, 8, 9);
        // The value is far above its four neighbours 1000, 2000, 3000 and 4000, so the clamp must
        // bring it down to the largest of them, 4000.
        r.I(4, 4, 0) = 50000;
        r.I(4, 3, 0) = 1000;   // the direct neighbours' values of the same channel
        r.I(4, 5, 0) = 2000;
        r.I(3, 4, 0) = 3000;
        r.I(5, 4, 0) = 4000;
        r.I(3, 3, 2) = 2500;   // inside its neighbours' range
        r.I(3, 2, 2) = 2000;
        r.I(3, 4, 2) = 3000;
        r.I(2, 3, 2) = 2200;
        r.I(4, 3, 2) = 2800;
        FbddClampOwnColour(r.fContext);
        EXPECT_EQ(r.I(4, 4, 0), 4000);
        EXPECT_EQ(r.I(3, 3, 2), 2500);
    }
    {
        SCOPED_TRACE("chroma correction: zero chroma skipped, x drops by the chroma removed");
        sRecord r(12, 12, 10);
        std::vector<double> plane(12 * 12 * 3, 0);
        for (int32_t i = 0; i < 144; ++i) {
            plane[size_t(i) * 3] = 30000;
            plane[size_t(i) * 3 + 1] = 100;
            plane[size_t(i) * 3 + 2] = -50;
        }
        // p is the pixel with a chroma outlier; q, two columns to its left, has one chroma channel
        // at zero. Both lie in an otherwise even plane, so the expected corrections can be worked
        // out by hand.
        const int32_t p = 6 * 12 + 6, q = 6 * 12 + 4;
        plane[p * 3 + 1] = 2000;
        plane[p * 3 + 2] = 1500;
        plane[q * 3 + 1] = 0;   // skipped
        plane[q * 3 + 2] = 900;
        FbddChromaCorrection(r.fContext, plane.data());
        // The outlier takes on the chroma of its even surroundings, although q lies close by with
        // odd values.
        EXPECT_DOUBLE_EQ(plane[p * 3 + 1], 100);
        EXPECT_DOUBLE_EQ(plane[p * 3 + 2], -50);
        // The first channel loses what the two chroma channels lost together: 2000 + 1500 before,
        // 100 - 50 after, so 3450 are removed and 26550 remain.
        EXPECT_DOUBLE_EQ(plane[p * 3], 30000 - (2000 + 1500 - 100 + 50));
        // One zero chroma is enough to skip the whole pixel: the other chroma value and the first
        // channel stay as they were.
        EXPECT_DOUBLE_EQ(plane[q * 3 + 2], 900);
        EXPECT_DOUBLE_EQ(plane[q * 3], 30000);
    }
    {
        SCOPED_TRACE("opponent round trip");
        sRecord r(8, 8, 11);
        // A border of 8 on an 8 by 8 picture reaches every pixel, so all three colours are present
        // before the conversion.
        DcbBorderInterpolate(r.fContext, 8);
        const std::vector<uint16_t> before = r.Image();
        std::vector<double> plane(8 * 8 * 3);
        FbddToOpponent(r.fContext, plane.data());
        FbddFromOpponent(r.fContext, plane.data());
        const std::vector<uint16_t> after = r.Image();
        // The comparison runs over all four channels, so it also shows that the flags survive the
        // round trip. One unit of tolerance covers the rounding back to 16 bits.
        for (size_t i = 0; i < before.size(); ++i)
            ASSERT_NEAR(after[i], before[i], 1) << i;
    }
}

// Each decision variant against the model, on the working image and flags right after it.
TEST_F(CDcbTest, DecisionsEqualTheReferenceModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    const int32_t S = 48;
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-dcbd-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The rows give the decision, the colour mask and whether the candidates come from the ratio
    // kernels. Decisions 1, 4 and 5 are tried with several masks.
    const struct {
        int32_t fDecide, fCol, fIniInt;
    } cases[] = {{4, 18, 0}, {4, 63, 0}, {4, 0, 0}, {5, 18, 0}, {5, 63, 0}, {0, 18, 0}, {1, 18, 0}, {1, 1, 0},
                 {1, 2, 0},  {1, 63, 0}, {2, 18, 0}, {3, 18, 0}, {100, 18, 0}, {101, 18, 0}, {4, 18, 1}};
    uint32_t seed = 40;
    for (const auto& k : cases) {
        const std::string model = "decide=" + std::to_string(k.fDecide) + " col=" + std::to_string(k.fCol) +
                                  " iniint=" + std::to_string(k.fIniInt) + " stop=1";
        SCOPED_TRACE(model);
        sRecord r(S, S, seed++);
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0, 800);
        // Replaces the random mosaic of the record. The mosaic and the working image must be
        // changed together, because the model reads the first from the file while the kernels work
        // on the second.
        for (int32_t i = 0; i < S * S; ++i) {   // structure with noise
            const sRgb rgb = DemosaicScenes()[0].second(i / S * 3 + 40, i % S * 3 + 60);
            r.fMosaic[size_t(i)] = uint16_t(std::clamp(BayerSample(rgb, i / S, i % S) + int32_t(noise(random)), 0, 65535));
            const int32_t f = DcbColorAt(i / S, i % S);
            r.fContext.fImage[i * 4 + (f == 3 ? 2 : f == 0 ? 0 : 1)] = r.fMosaic[size_t(i)];
        }
        sDcbContext& c = r.fContext;
        // The fields are set directly and not through keys, as the context already exists. 20 is
        // also what DcbInit would give for a black deviation of 0 at gain 1: the floor of 20 times
        // sqrt(1).
        c.fCol = k.fCol;
        c.fEpsilon = 20;
        DcbBorderInterpolate(c, 6);
        // Either family is called in the same order: for each direction green first, then colour,
        // which builds on that green.
        if (k.fIniInt) {
            DcbHorGreenRatio(c, c.fHorImage);
            DcbHorColorRatio(c, c.fHorImage);
            DcbVerGreenRatio(c, c.fVerImage);
            DcbVerColorRatio(c, c.fVerImage);
        } else {
            DcbHorGreen(c, c.fHorImage);
            DcbHorColor(c, c.fHorImage);
            DcbVerGreen(c, c.fVerImage);
            DcbVerColor(c, c.fVerImage);
        }
        switch (k.fDecide) {
        case 1: DcbDecideRelativeDeviation(c, c.fHorImage, c.fVerImage); break;
        case 2: DcbDecideCrossCovariance(c, c.fHorImage, c.fVerImage); break;
        case 3: DecideHVCorrGreen(c, c.fHorImage, c.fVerImage); break;
        case 4: ASSERT_TRUE(DcbDecideCovariance(c, c.fHorImage, c.fVerImage)); break;
        case 5: ASSERT_TRUE(DcbDecideCovariance21(c, c.fHorImage, c.fVerImage)); break;
        case 100: DcbTakeHorizontal(c, c.fHorImage, c.fVerImage); break;
        case 101: DcbTakeVertical(c, c.fHorImage, c.fVerImage); break;
        default: DcbDecideRange(c, c.fHorImage, c.fVerImage); break;
        }
        // The snapshot has four values per pixel, and so has the model's file: with stop=1 the
        // model writes its working image with flags, not the finished picture.
        const std::vector<uint16_t> ours = r.Image();
        const std::string in = folder + "/mosaic", out = folder + "/model";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.fMosaic.data()), std::streamsize(r.fMosaic.size() * 2));
        const sCommandResult run = RunCommand(std::string(kSystemPython) + " " + ZR_TEST_SOURCE_DIR + "/DcbModel.py " +
                                                  std::to_string(S) + " " + std::to_string(S) + " " + in + " " + out +
                                                  " " + model,
                                              eErrorOutput::kShow);
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        std::vector<uint16_t> expected(ours.size());
        std::ifstream(out, std::ios::binary)
            .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 2));
        int64_t differing = 0, vertical = 0;
        size_t first = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            if (ours[i] != expected[i] && differing++ == 0)
                first = i;
            // Channel 3 holds the flag, so this counts the pixels decided as vertical. The printed
            // count shows whether a case really used both directions.
            vertical += i % 4 == 3 && ours[i] == 1;
        }
        EXPECT_EQ(differing, 0) << "first at pixel (" << first / 4 / S << ", " << first / 4 % S << ") channel "
                                << first % 4 << ": ours " << ours[first] << ", model " << expected[first];
        std::printf("%-36s %lld of %d pixels vertical\n", model.c_str(), static_cast<long long>(vertical), S * S);
    }
    std::filesystem::remove_all(folder);
}

// One crop in one call equals the crop developed as two strips, each reaching the development's
// margin beyond its part (16 pixels at colour-noise radius 0, 30 at radius 1).
TEST_F(CDcbTest, TwoStripsEqualOneCall)
{
    // The margins 16 and 30 are even and so is the split, so the lower strip begins at row 64 or
    // 50 and keeps the colour pattern of the whole mosaic. An odd start row would swap the colours
    // of its rows.
    const int32_t W = 96, H = 160, split = 80;
    const tScene scene = DemosaicScenes()[1].second;
    const std::vector<uint16_t> mosaic = Mosaic(scene, W, H);
    for (int32_t margin : {16, 30}) {
        SCOPED_TRACE(margin);
        const int32_t cropH = H - 2 * margin, cropW = W - 2 * margin;
        const std::vector<uint16_t> whole = RunDcb(mosaic, W, H, 0, margin, margin, cropW, cropH);
        // Rows are given in the coordinates of the whole mosaic; the crop offset is then made
        // relative to the strip's first row.
        auto strip = [&](int32_t top, int32_t bottom, int32_t cropTop, int32_t cropBottom) {
            const std::vector<uint16_t> part(mosaic.begin() + ptrdiff_t(top) * W, mosaic.begin() + ptrdiff_t(bottom) * W);
            return RunDcb(part, W, bottom - top, 0, margin, cropTop - top, cropW, cropBottom - cropTop);
        };
        // At margin 16 the upper strip covers rows 0 to 95 and delivers rows 16 to 79; the lower
        // one covers rows 64 to 159 and delivers 80 to 143. Joined, they make the 128 rows of the
        // single call.
        std::vector<uint16_t> strips = strip(0, split + margin, margin, split);
        const std::vector<uint16_t> lower = strip(split - margin, H, split, H - margin);
        strips.insert(strips.end(), lower.begin(), lower.end());
        ASSERT_EQ(strips.size(), whole.size());
        int32_t differingRows = 0;
        // Counting whole rows tells a local seam at the split from a difference spread over the
        // picture.
        for (int32_t row = 0; row < cropH; ++row)
            differingRows += !std::equal(whole.begin() + ptrdiff_t(row) * cropW * 3,
                                         whole.begin() + ptrdiff_t(row + 1) * cropW * 3,
                                         strips.begin() + ptrdiff_t(row) * cropW * 3);
        EXPECT_EQ(differingRows, 0);
    }
}

// The run decides a band of rows at a time and never holds the candidates whole, restores only the
// own colours after its map passes, and builds the full colour a band at a time; the whole road
// (taken when the decision's totals are logged) gives the same samples, byte for byte, for every
// switch of those stages, over several bands and an odd last band.
TEST_F(CDcbTest, BandsEqualTheWholeImage)
{
    // The height is odd, so that the last band is not a full one, and the sides are unequal.
    const int32_t W = 150, H = 229;
    std::vector<uint16_t> mosaic = Mosaic(DemosaicScenes()[1].second, W, H);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 600);
    for (uint16_t& v : mosaic)
        v = uint16_t(std::clamp(int32_t(v) + int32_t(noise(random)), 0, 65535));
    const struct {
        const char* fKey;
        double fValue;
    } cases[] = {{nullptr, 0},          {"DcbDecide", 0},       {"DcbDecide", 1},        {"DcbDecide", 2},
                 {"DcbDecide", 3},      {"DcbDecide", 5},       {"DcbDecide", 100},      {"DcbDecide", 101},
                 {"DcbIniInt", 1},      {"DcbMultColor", 1},    {"DcbCol", 63},          {"DCBCountCorr", 1},
                 {"DCBPp", 1},          {"DCBPp", 2},           {"DCBNyquist", 2},       {"NoDCBenh", 1},
                 {"DCBChromaMinMax", 1}, {"DcbNoForceBayRB", 1}, {"DcbHVColorFilter", 1}, {"DcbMapCol0", 63}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fKey ? k.fKey : "defaults");
        if (k.fKey)
            SetKey(k.fKey, k.fValue);
        const std::vector<uint16_t> bands = RunDcb(mosaic, W, H, 0, 16, 16, W - 32, H - 32);
        // Adding the log key sends the second run down the road that holds whole images. The key
        // of the case stays set, so both runs use the same switch.
        SetKey("logDCB", 1);
        const std::vector<uint16_t> whole = RunDcb(mosaic, W, H, 0, 16, 16, W - 32, H - 32);
        ASSERT_FALSE(bands.empty());
        // Since the first picture is known not to be empty, equality also rules out a failed
        // second run. A plain comparison keeps the vectors out of the failure message.
        EXPECT_TRUE(bands == whole);
        // logDCB has to go before the next case; otherwise its first run would take the whole road
        // too, and the test would compare that road with itself. The defaults row has no key of
        // its own, so its null name is skipped.
        for (const char* name : {k.fKey, "logDCB"}) {
            if (!name)
                continue;
            std::string key = name;
            gDebugManager->RemoveKey(key, false);
        }
    }
}
