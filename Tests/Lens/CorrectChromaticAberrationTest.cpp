// Radial corrections of lenses without an adapter, against numpy transcriptions of the behaviour.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "ULcacLensData.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// A lens with made-up coefficients strong enough to move pixels by a few pixels on small images.
void MakeLens(CLensInfo& info, double strength = 1)
{
    // Three sets of five polynomial coefficients, lowest power first. Strength scales the first
    // ten; the last five, the distortion set, stay as they are. With strength 1 and a pitch of 9,
    // the first set at 20 pixels from the centre gives 0.025 - 0.027 + 0.0648 = 0.0628, a shift of
    // about 1.26 pixels.
    const double c[15] = {25 * strength,  -150 * strength, 2000 * strength,  0,        0,
                          -20 * strength, 120 * strength,  -1500 * strength, 0,        0,
                          -0.1317,        0.04549,         0.003174,         0.000236, -4.867e-6};
    std::copy(c, c + 15, info.fCoefficients);
    info.fHasCoefficients = true;
}

// Values run from 1000 to 60999, so neither end of the 16-bit range occurs. The standard fixes the
// output of mt19937, so a seed gives the same samples on each platform.
std::vector<uint16_t> Noise(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v)
        x = uint16_t(1000 + random() % 60000);
    return v;
}

// Python helpers put in front of both transcriptions. scaled turns coefficients per millimetre
// into ones per pixel: k[j] = c[j] * (pitch / 1000)^j / 1000. cubic passes through four equally
// spaced samples, giving b at t = 0 and c at t = 1. radial gives the factor that, multiplied by
// the vector from the centre, yields the offset to the source position, not to the destination.
const char* kCommon = R"(
def scaled(c, pitch):
    k, q = [], 1.0
    for j in range(5):
        k.append(c[j] * q / 1000); q *= pitch / 1000
    return k
def cubic(a, b, c, d, t):
    return b + t * (c - a / 3 - b / 2 - d / 6) + t * t * ((a + c) / 2 - b) + t * t * t * ((d - a) / 6 + (b - c) / 2)
def radial(k, vx, vy):
    r = math.sqrt(vx * vx + vy * vy)
    return -(k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * k[4]))))
)";

}   // namespace

TEST(CorrectChromaticAberration, Construction)
{
    CLensInfo lens;
    MakeLens(lens);
    // Kind 1 keeps a fixed centre whatever size is passed, while kind 4 halves the size; the odd
    // height 603 shows that the halving truncates to 301. For the invalid rows the last three
    // numbers are fillers, as the loop leaves before comparing them.
    const struct {
        const char* fWhat;
        int32_t fType;
        uint32_t fFlags;
        uint8_t fKind;
        int32_t fWidth, fHeight;
        bool fValid;
        double fCx, fCy, fPitch;
    } cases[] = {
        {"type 6 kind 1", 6, 1, 1, 1000, 603, true, 2040, 2720, 9},
        {"type 6 kind 4: half the image", 6, 1, 4, 1000, 603, true, 500, 301, 9},
        {"type 12 kind 16: half pitch", 12, 1, 16, 1000, 603, true, 500, 301, 3},
        {"type 8 kind 0: the sensor's frame, exchanged", 8, 1, 0, 0, 0, true, 2436, 3248, 6.8},
        {"type 8 kind 0: the capture's frame", 8, 1, 0, 1000, 603, true, 500, 301, 6.8},
        {"unknown type", 7, 1, 1, 1000, 603, false, 0, 0, 0},
        {"no flag", 6, 8, 1, 1000, 603, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CCorrectChromaticAberration cca(c.fType, &lens, c.fFlags, c.fKind, c.fWidth, c.fHeight);
        EXPECT_EQ(cca.IsValid(), c.fValid);
        if (!c.fValid)
            continue;
        EXPECT_EQ(cca.GetCentreX(), c.fCx);
        EXPECT_EQ(cca.GetCentreY(), c.fCy);
        EXPECT_EQ(cca.GetPitch(), c.fPitch);
    }
    // An unidentified lens or an invalid correction changes nothing.
    CLensInfo none;
    // Type 6, kind 4 and the flags are values that work with a usable lens elsewhere in these
    // tests, so here it is the lens that switches the correction off.
    CCorrectChromaticAberration off(6, &none, 7, 4, 40, 40);
    std::vector<uint16_t> image = Noise(40 * 40 * 3, 1), copy = image;
    off.CorrectRGB(image.data(), CXRect(0, 0, 40, 40), CXRect(0, 0, 40, 40));
    // A named variable is needed because CorrectIlluminationRGB writes the clipped area back
    // through this argument.
    CXRect area(0, 0, 40, 40);
    off.CorrectIlluminationRGB(image.data(), CXRect(0, 0, 40, 40), area, 100);
    off.CorrectBayer(image.data(), CXRect(0, 0, 40, 40), CXRect(0, 0, 40, 40));
    EXPECT_EQ(image, copy);
}

// Compares CorrectBayer with a Python transcription, sample by sample and without tolerance.
// Centre, pitch and coefficient sets are read back from the object, so the resampling is tested
// here, not the way the constructor derives those values.
TEST(CorrectChromaticAberration, BayerMatchesTheTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CLensInfo lens;
    MakeLens(lens, 3);
    CCorrectChromaticAberration cca(6, &lens, 1, 1, 0, 0);
    ASSERT_TRUE(cca.IsValid());
    // Rectangles are in sensor coordinates while the vector starts at the buffer's corner. The
    // fixed centre at 2040, 2720 lies inside, 39 columns and 23 rows from that corner, so samples
    // on all sides of it are moved.
    const CXRect buffer(2001, 2697, 2001 + 48, 2697 + 42);
    const CXRect area(2005, 2701, 2005 + 37, 2701 + 32);   // odd origins; row 2701 is blue
    std::vector<uint16_t> image = Noise(size_t(buffer.Area()), 2), original = image;
    cca.CorrectBayer(image.data(), buffer, area);
    // The script unpacks these numbers by position: eight for the window size and rectangles,
    // three for centre and pitch, five for red, five for blue, then the image from index 21. A
    // change in the order here must be made in the script's slices too.
    std::vector<double> data = {double(buffer.fLeft),
                                double(buffer.fTop),
                                48,
                                42,
                                double(area.fLeft),
                                double(area.fTop),
                                double(area.fRight),
                                double(area.fBottom),
                                cca.GetCentreX(),
                                cca.GetCentreY(),
                                cca.GetPitch()};
    data.insert(data.end(), cca.GetRed(), cca.GetRed() + 5);
    data.insert(data.end(), cca.GetBlue(), cca.GetBlue() + 5);
    data.insert(data.end(), original.begin(), original.end());
    std::vector<double> expected;
    // One shift, computed at the first site, serves four sites of the same colour two pixels
    // apart. Shifts are split into whole steps of two pixels and a fraction of such a step, so a
    // colour never mixes with another: dx = 3 gives a step of 2 and a fraction of 0.5, dx = -3 a
    // step of -4 and again 0.5. At the edges m picks the nearest index of equal parity, so column
    // 48 reads 46 and column 49 reads 47. The result is limited to its four nearest samples and
    // truncated.
    ASSERT_TRUE(RunNumpy(std::string("import math\n") + kCommon + R"(
bl, bt, W, H, l, t, r, b = [int(v) for v in data[:8]]
cx, cy, pitch = data[8:11]
red, blue = scaled(data[11:16], pitch), scaled(data[16:21], pitch)
img = data[21:].reshape(H, W); res = img.copy()
def m(v, n): return v % 2 if v < 0 else n - 2 + (v - n) % 2 if v >= n else v
def px(row, col): return img[m(row, H), m(col, W)]
for a in range(t, b - 4, 4):
    for y in (a, a + 1):
        k = blue if y & 1 else red
        for x in range(l + ((l ^ y) & 1), r, 4):
            s = radial(k, x - cx, y - cy); dx, dy = (x - cx) * s, (y - cy) * s
            fx2, fy2 = math.floor(dx / 2), math.floor(dy / 2)
            fx, fy = (dx - 2 * fx2) / 2, (dy - 2 * fy2) / 2
            for j in (0, 2):
                for i in (0, 2):
                    if x + i >= r: continue
                    col, row = x + i - bl + int(2 * fx2), y + j - bt + int(2 * fy2)
                    h = [cubic(*[px(row + 2 * (tt - 1), col + 2 * u) for u in (-1, 0, 1, 2)], fx) for tt in range(4)]
                    v = cubic(*h, fy)
                    near = [px(row, col), px(row, col + 2), px(row + 2, col), px(row + 2, col + 2)]
                    res[y + j - bt, x + i - bl] = int(min(max(v, min(near)), max(near)))
out(res)
)",
                         data, expected));
    // A fatal check, because the loop below indexes expected by the image's size.
    ASSERT_EQ(expected.size(), image.size());
    int32_t changed = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        ASSERT_EQ(image[i], expected[i]) << "pixel " << i % 48 << ", " << i / 48;
        changed += image[i] != original[i];
    }
    // Without a minimum of changed samples, a correction and a transcription that both did nothing
    // would pass.
    EXPECT_GT(changed, 100);
    // Green sites and the rows from bottom - 4 on are left alone.
    for (int32_t y = 0; y < 42; ++y)
        for (int32_t x = 0; x < 48; ++x) {
            // Colour follows from the parity of the absolute coordinates, not of the buffer
            // offsets: sites where row and column differ in parity are green. With the area ending
            // at row 2733, the last corrected row is 2728.
            const int32_t ay = y + buffer.fTop, ax = x + buffer.fLeft;
            if (((ax ^ ay) & 1) || ay >= area.fBottom - 4 || ay < area.fTop || ax < area.fLeft || ax >= area.fRight) {
                ASSERT_EQ(image[size_t(y) * 48 + size_t(x)], original[size_t(y) * 48 + size_t(x)]) << x << "," << y;
            }
        }
}

TEST(CorrectChromaticAberration, RgbMatchesTheTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Bit 2 brings in the green channel, which is moved by the distortion set; with flags 1 the
    // script leaves green as it was. All three combinations therefore take a different path
    // through the channels.
    for (uint32_t flags : {1u, 2u, 3u}) {
        SCOPED_TRACE(flags);
        CLensInfo lens;
        MakeLens(lens, 3);
        CCorrectChromaticAberration cca(6, &lens, flags, 4, 90, 70);
        ASSERT_TRUE(cca.IsValid());
        const CXRect buffer(5, 3, 5 + 44, 3 + 38);
        const CXRect area(7, 5, 7 + 33, 5 + 29);   // odd sizes: done one wider and higher
        std::vector<uint16_t> image = Noise(size_t(buffer.Area()) * 3, 3 + flags), original = image;
        cca.CorrectRGB(image.data(), buffer, area);
        // The right and bottom ends are given as 7 + 34 and 5 + 30 instead of the area's own 33
        // and 29, since the correction works in blocks of two by two and finishes a block it has
        // begun. The buffer is large enough to hold the extra column and row.
        std::vector<double> data = {double(buffer.fLeft),
                                    double(buffer.fTop),
                                    44,
                                    38,
                                    double(area.fLeft),
                                    double(area.fTop),
                                    7 + 34,
                                    5 + 30,
                                    cca.GetCentreX(),
                                    cca.GetCentreY(),
                                    cca.GetPitch(),
                                    double(flags)};
        data.insert(data.end(), cca.GetRed(), cca.GetRed() + 5);
        data.insert(data.end(), cca.GetDistortion(), cca.GetDistortion() + 5);
        data.insert(data.end(), cca.GetBlue(), cca.GetBlue() + 5);
        data.insert(data.end(), original.begin(), original.end());
        std::vector<double> expected;
        // Each block of two by two pixels uses the shift of its top left pixel. Rounding down
        // keeps the fraction from 0 to below 1 for negative shifts as well: dx = -1.25 becomes -2
        // and 0.75. Reads outside the window repeat the edge sample; there is no colour pattern to
        // preserve as in the Bayer case. Limiting to the four nearest samples stops the cubic from
        // overshooting at sharp steps.
        ASSERT_TRUE(RunNumpy(std::string("import math\n") + kCommon + R"(
bl, bt, W, H, l, t, r, b = [int(v) for v in data[:8]]
cx, cy, pitch, flags = data[8], data[9], data[10], int(data[11])
sets = [scaled(data[12:17], pitch), scaled(data[17:22], pitch), scaled(data[22:27], pitch)]
img = data[27:].reshape(H, W, 3); res = img.copy()
def px(row, col, ch): return img[min(max(row, 0), H - 1), min(max(col, 0), W - 1), ch]
for y in range(t, b, 2):
    for ch in range(3):
        if ch == 1 and not flags & 2: continue
        k = sets[ch]
        for x in range(l, r, 2):
            s = radial(k, x - cx, y - cy); dx, dy = (x - cx) * s, (y - cy) * s
            ix, iy = math.floor(dx), math.floor(dy); fx, fy = dx - ix, dy - iy
            for j in (0, 1):
                for i in (0, 1):
                    col, row = x + i - bl + ix, y + j - bt + iy
                    h = [cubic(*[px(row + tt - 1, col + u, ch) for u in (-1, 0, 1, 2)], fx) for tt in range(4)]
                    v = cubic(*h, fy)
                    near = [px(row, col, ch), px(row, col + 1, ch), px(row + 1, col, ch), px(row + 1, col + 1, ch)]
                    res[y + j - bt, x + i - bl, ch] = int(min(max(v, min(near)), max(near)))
out(res)
)",
                             data, expected));
        ASSERT_EQ(expected.size(), image.size());
        int32_t changed = 0;
        for (size_t i = 0; i < image.size(); ++i) {
            ASSERT_EQ(image[i], expected[i]) << "sample " << i;
            changed += image[i] != original[i];
        }
        EXPECT_GT(changed, 100);
    }
}

// The vector blocks of the RGB correction, four-lane (AVX2, where the processor has it) and
// two-lane (SSE2, under "noavx2"), give the plain blocks' samples exactly, on an image whose
// samples run through every 16-bit value, with smooth and saturated patches, blocks clamped at
// the window's edges and odd areas; under "nosimd" the plain blocks run.
TEST(CorrectChromaticAberration, VectorRgbEqualsThePlainCorrection)
{
    // 301 x 229 x 3 makes 206787 samples, so before the patches are written each 16-bit value
    // occurs at least three times. Both sizes are odd, which leaves a remainder after blocks of
    // any even width.
    const int32_t width = 301, height = 229;
    std::vector<uint16_t> original(size_t(width) * height * 3);
    std::mt19937 random(66);
    for (size_t i = 0; i < original.size(); ++i)
        original[i] = uint16_t(i % 65536);
    std::shuffle(original.begin(), original.end(), random);
    // Rows 100 to 129 hold 65535, 65534 and 65533 in the three channels, at the top of the range;
    // rows 130 to 159 hold a ramp that stays below 7200.
    for (int32_t y = 100; y < 160; ++y)
        for (int32_t x = 0; x < 120; ++x)
            for (int32_t c = 0; c < 3; ++c)
                original[(size_t(y) * width + size_t(x)) * 3 + size_t(c)] =
                    y < 130 ? uint16_t(65535 - c) : uint16_t(1000 + 37 * x + 11 * y);
    const CXRect buffer(3, 7, 3 + width, 7 + height);
    // The last area is a single pixel, which the correction widens to one block of two by two, the
    // smallest piece of work it can get.
    const struct {
        uint32_t fFlags;
        double fStrength;
        CXRect fArea;
    } cases[] = {
        {3, 1, CXRect(3, 7, 3 + width, 7 + height)},
        {1, 1.5, CXRect(20, 9, 20 + 211, 9 + 157)},
        {2, 8, CXRect(4, 8, 4 + 298, 8 + 226)},
        {3, 0.5, CXRect(60, 30, 61, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFlags);
        CLensInfo lens;
        MakeLens(lens, c.fStrength);
        // The given key set, or none for the widest blocks this processor has.
        auto correct = [&](const char* key) {
            std::vector<uint16_t> image = original;
            // Each call has its own manager, and the key is set before the correction is
            // constructed, so a key from one run does not carry over into the next.
            CInstalledDebugManager<> debug;
            if (key) {
                std::string name = key;
                debug.fManager.SetKey(name, false, 1);
            }
            CCorrectChromaticAberration cca(6, &lens, c.fFlags, 4, 280, 250);
            // EXPECT and not ASSERT: the fatal macros return without a value and do not compile in
            // a lambda that returns the image.
            EXPECT_TRUE(cca.IsValid());
            cca.CorrectRGB(image.data(), buffer, c.fArea);
            return image;
        };
        const std::vector<uint16_t> plain = correct("nosimd");
        EXPECT_NE(plain, original);
        // The cast gives all list elements one type; a bare nullptr next to string literals would
        // leave the loop's element type undeducible.
        for (const char* key : {static_cast<const char*>(nullptr), "noavx512", "noavx2"}) {
            SCOPED_TRACE(key ? key : "widest");
            const std::vector<uint16_t> vector = correct(key);
            for (size_t i = 0; i < vector.size(); ++i)
                ASSERT_EQ(vector[i], plain[i])
                    << "pixel " << i / 3 % width << ", " << i / 3 / width << " channel " << i % 3;
        }
    }
}

// The SSE2 fall-off rows give the plain rows' samples exactly, saturating and clipping at zero
// alike, on rows whose width leaves a remainder.
// The vector blocks divide the whole samples and their differences by 3 and 6 without a
// divider: equal to the divisions for every value they can meet.
TEST(CorrectChromaticAberration, WholeNumbersDivideExactly)
{
    // The pairs cover -65535 to 65536 without a gap, which holds each difference of two 16-bit
    // samples.
    for (int32_t v = -65535; v <= 65535; v += 2) {
        const double pair[2] = {double(v), double(v + 1)};
        double third[2], sixth[2];
        DivideWholeNumbersVector(pair, third, sixth);
        for (int32_t i = 0; i < 2; ++i) {
            // Exact equality is needed for the vector blocks to match the plain ones. Multiplying
            // by a rounded 1/3 is not enough: for 5 it gives 1.6666666666666665, while 5 / 3 gives
            // 1.6666666666666667.
            ASSERT_EQ(third[i], pair[i] / 3) << pair[i];
            ASSERT_EQ(sixth[i], pair[i] / 6) << pair[i];
        }
    }
}

TEST(CorrectChromaticAberration, VectorIlluminationEqualsThePlainOne)
{
    CLensInfo lens;
    MakeLens(lens);
    lens.fLensBlock[17] = lens.fLensBlock[18] = lens.fLensBlock[13] = 75;
    lens.fLensBlock[22] = 1;
    lens.fLensBlock[7] = 28;
    double c[15];
    // A precondition of the test: if the tables held no fall-off for this lens block, there would
    // be no curve to apply and nothing to compare.
    ASSERT_TRUE(lens.GetLcacData()->Lookup(lens.fLensBlock, 0, 5500, 15, c));
    const int32_t width = 1003, height = 5;
    const CXRect buffer(2, 1999, 2 + width, 1999 + height);
    const std::vector<uint16_t> original = Noise(size_t(width) * height * 3, 12);
    // The positive strengths brighten until samples stop at 65535; the negative one darkens until
    // they stop at 0. The brightest noise sample is 60999, so it takes a gain above about 1.07 to
    // saturate any.
    for (const double strength : {100.0, 900.0, -2500.0}) {
        SCOPED_TRACE(strength);
        std::vector<uint16_t> vector = original, plain = original;
        CXRect area = buffer;
        CCorrectChromaticAberration(6, &lens, 4, 4, 6000, 4000).CorrectIlluminationRGB(vector.data(), buffer, area,
                                                                                        strength);
        {
            // The inner scope ends the manager's life before the next strength, whose first run
            // has to use the vector rows again.
            CInstalledDebugManager<> debug;
            std::string key = "nosimd";
            debug.fManager.SetKey(key, false, 1);
            CCorrectChromaticAberration(6, &lens, 4, 4, 6000, 4000).CorrectIlluminationRGB(plain.data(), buffer, area,
                                                                                            strength);
        }
        EXPECT_NE(vector, original);
        EXPECT_EQ(vector, plain);
        EXPECT_GT(std::count(vector.begin(), vector.end(), strength > 0 ? 65535 : 0), 100);
    }
    FreeIllumCache();
}

// Darkens a constant field by the inverse of the correction's own curve and expects the constant
// back, which ties the curve's indexing and units to the pixel loop.
TEST(CorrectChromaticAberration, IlluminationFlattensAFlatField)
{
    CLensInfo lens;
    MakeLens(lens);
    // An 80 mm block whose fall-off the tables hold.
    lens.fLensBlock[17] = lens.fLensBlock[18] = lens.fLensBlock[13] = 75;
    lens.fLensBlock[22] = 1;
    lens.fLensBlock[7] = 28;
    double c[15];
    ASSERT_TRUE(lens.GetLcacData()->Lookup(lens.fLensBlock, 0, 5500, 15, c));
    CCorrectChromaticAberration cca(6, &lens, 4, 4, 6000, 4000);
    const int32_t width = 3000, height = 8;
    const CXRect buffer(1500, 1996, 1500 + width, 1996 + height);
    // A field of 20000 darkened by the curve, as the lens would have.
    std::vector<uint16_t> image(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double vx = buffer.fLeft + x - 3000.0, vy = buffer.fTop + y - 2000.0;
            const double rho = std::sqrt(vx * vx + vy * vy) * (9.0 / 1000);
            // The curve has one entry per 0.01 mm of distance from the centre, capped at index
            // 4499. The farthest pixels here lie 1500 columns out, 13.5 mm, near index 1350.
            // Rounding the darkened value up makes the product reach at least 20000 before
            // truncation: a gain of 1.1 gives 18182 and then 20000.2.
            const double g = cca.GetCurve()[std::min(int32_t(rho * 100), 4499)];
            for (int32_t ch = 0; ch < 3; ++ch)
                image[(size_t(y) * width + size_t(x)) * 3 + size_t(ch)] = uint16_t(std::ceil(20000 / g));
        }
    CXRect area(1400, 0, 1600, 3000);
    // The area comes back clipped to the buffer, but the pixel checks expect the whole buffer to
    // be corrected: they run over all 3000 columns although the area ends at 1600.
    cca.CorrectIlluminationRGB(image.data(), buffer, area, 100);
    EXPECT_EQ(area, CXRect(1500, 1996, 1600, 2004));
    for (uint16_t v : image)
        ASSERT_NEAR(v, 20000, 1);
    // Bright samples saturate.
    std::vector<uint16_t> bright(size_t(width) * 3 * 2, 60000);
    // The area left from the call above does not meet this buffer at all, and yet the first pixel
    // has to come out corrected.
    cca.CorrectIlluminationRGB(bright.data(), CXRect(0, 0, width, 2), area, 100);
    EXPECT_EQ(bright[0], 65535);   // 32 mm from the centre: a gain above 1.1
}

TEST(CorrectChromaticAberration, LookupMapIsReusedForAnEqualKeyOnly)
{
    CInstalledDebugManager<> debug;
    CLensInfo lens;
    MakeLens(lens);
    lens.fLensBlock[17] = lens.fLensBlock[18] = lens.fLensBlock[13] = 75;
    lens.fLensBlock[22] = 1;
    lens.fLensBlock[7] = 28;
    double c[15];
    ASSERT_TRUE(lens.GetLcacData()->Lookup(lens.fLensBlock, 0, 5500, 15, c));
    std::vector<uint16_t> image = Noise(64 * 48 * 3, 9);
    // The counter is not reset between tests, so the checks below compare with its value at this
    // point.
    const int64_t before = GetThumbnailLensMapBuilds();
    EXPECT_TRUE(CorrectChromaticAberrationRGB(image.data(), 64, 48, 6, &lens, 6, 100));
    EXPECT_TRUE(CorrectChromaticAberrationRGB(image.data(), 64, 48, 6, &lens, 6, 100));
    EXPECT_EQ(GetThumbnailLensMapBuilds(), before + 1);
    // Another aperture has another fall-off curve: the map is built again.
    lens.fLensBlock[7] = 40;
    // Both the block and the flags, 6 to 4, differ from the calls before. The next step keeps the
    // flags and changes the block alone, which shows that the block by itself is part of the key.
    EXPECT_TRUE(CorrectChromaticAberrationRGB(image.data(), 64, 48, 6, &lens, 4, 100));
    const int64_t afterAperture = GetThumbnailLensMapBuilds();
    EXPECT_EQ(afterAperture, before + 2);
    lens.fLensBlock[7] = 48;
    EXPECT_TRUE(CorrectChromaticAberrationRGB(image.data(), 64, 48, 6, &lens, 4, 100));
    EXPECT_EQ(GetThumbnailLensMapBuilds(), before + 3);

    // "ThumbLensInterpol" 5 acts as mode 2.
    std::string key = "ThumbLensInterpol";
    debug.fManager.SetKey(key, false, 5);
    // Mode keys are set before the object is built. The sizes are 0 since CorrectThumbnail
    // receives the thumbnail's own size.
    CCorrectChromaticAberration five(6, &lens, 6, 0, 0, 0);
    std::vector<uint16_t> a = Noise(64 * 48 * 3, 10), b = a;
    five.CorrectThumbnail(a.data(), 64, 48, 100);
    EXPECT_EQ(five.GetInterpolationMode(), 2);
    debug.fManager.SetKey(key, false, 2);
    CCorrectChromaticAberration two(6, &lens, 6, 0, 0, 0);
    two.CorrectThumbnail(b.data(), 64, 48, 100);
    EXPECT_EQ(a, b);
    for (int32_t mode : {0, 1, 3}) {
        debug.fManager.SetKey(key, false, mode);
        CCorrectChromaticAberration other(6, &lens, 6, 0, 0, 0);
        // Moving samples about cannot change a constant picture, so it needs no reference image
        // and any deviation comes from the interpolation weights.
        std::vector<uint16_t> flat(64 * 48 * 3, 30000);
        other.CorrectThumbnail(flat.data(), 64, 48, 0);   // strength 0: geometry only
        EXPECT_EQ(other.GetInterpolationMode(), mode);
        for (uint16_t v : flat)
            ASSERT_NEAR(v, 30000, 8) << mode;   // flat, but for the integer weights' truncation
    }
    // Both caches outlive the correction objects, so they are released here and not left to later
    // tests.
    FreeLensMapCache();
    FreeIllumCache();
}

TEST(CorrectChromaticAberration, MarginsAndShift)
{
    const double c[15] = {25, -150, 20, 0, 0, -20, 120, -15, 0, 0, -0.1317, 0.04549, 0.003174, 0.000236, -4.867e-6};
    CXRect withDistortion, without;
    const CXRect rect(100, 200, 3000, 4000);
    // The resulting rectangles hold four margin widths, not coordinates. The flag decides whether
    // the distortion set is counted.
    ComputeLensCorrectionMargins(c, true, 2040, 2720, rect, withDistortion, 0.009);
    ComputeLensCorrectionMargins(c, false, 2040, 2720, rect, without, 0.009);
    const CXRect distortionOnly = [&] {
        CXRect m(0, 0, 0, 0);
        const double d[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.1317, 0.04549, 0.003174, 0.000236, -4.867e-6};
        ComputeLensCorrectionMargins(d, false, 2040, 2720, rect, m, 0.009);
        return m;
    }();
    // The combined margin is the larger of the two, not their sum. The arguments are distances
    // from the centre: 1940 = 2040 - 100 to the left edge, -2520 = 200 - 2720 and 1280 = 4000 -
    // 2720 to its ends. The bottom edge is treated alike with rows and columns exchanged.
    EXPECT_EQ(withDistortion.fLeft, std::max(without.fLeft, GetEdgeMargin(false, c + 10, 0.009, 1940, -2520, 1280)));
    EXPECT_EQ(withDistortion.fBottom,
              std::max(without.fBottom, GetEdgeMargin(true, c + 10, 0.009, 2720 - 4000, -1940, 960)));
    EXPECT_EQ(distortionOnly, CXRect(0, 0, 0, 0));   // distortion is not counted without the flag
    EXPECT_GE(withDistortion.fRight, without.fRight);

    // The shift makes the polynomial's linear term vanish at the worst radius.
    const double zero[15] = {};
    // The pitch is passed as 9e-6 here, as 0.009 to the margin functions, and GetPitch reports 9.
    // Mixing these scales would distort each power of the radius differently.
    EXPECT_EQ(ComputeCoefficientShift(4080, 5440, zero, 9e-6), 0);
    CLensInfo lens;
    MakeLens(lens);
    double shifted[15];
    lens.GetShiftedCoefficients(shifted, 4080, 5440, 9e-6);
    const double shift = ComputeCoefficientShift(4080, 5440, lens.fCoefficients, 9e-6);
    EXPECT_NE(shift, 0);
    // The shift goes to the constant term of a set, here index 10 and below index 5, and leaves
    // the higher terms alone. An index past the fifteenth coefficient gives 0.
    EXPECT_EQ(shifted[10], lens.fCoefficients[10] + shift);
    EXPECT_EQ(shifted[11], lens.fCoefficients[11]);
    EXPECT_EQ(lens.GetShiftedCoefficient(5, 4080, 5440, 9e-6), lens.fCoefficients[5] + shift);
    EXPECT_EQ(lens.GetShiftedCoefficient(15, 4080, 5440, 9e-6), 0);
}

// Checks the direction and size of the shifts against OpenCV's remap, which does not share the
// transcriptions' code. Its cubic kernel differs and it gets a shift for each pixel instead of one
// per block, so the comparison uses a smooth field and a tolerance.
TEST(CorrectChromaticAberration, AgreesWithAnIndependentRemap)
{
    if (!NumpyAvailable() ||
        RunCommand(std::string(kSystemPython) + " -c 'import cv2'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "python3 with numpy and OpenCV is not installed";
    CLensInfo lens;
    MakeLens(lens, 0.03);   // up to about 1.5 px at the corners
    const int32_t width = 120, height = 90;
    CCorrectChromaticAberration cca(6, &lens, 1, 4, width, height);
    // A smooth field: a ramp and slow waves, different in each channel.
    std::vector<uint16_t> image(size_t(width) * height * 3), original;
    // The ramp alone changes by 12 per column and 9 per row, so misplaced samples stand out
    // against the limit of 1 below. The values stay under 23000, far from saturation.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c)
                image[(size_t(y) * width + size_t(x)) * 3 + size_t(c)] =
                    uint16_t(20000 + 12 * x + 9 * y + 300 * std::sin(x / (20.0 + c)) * std::cos(y / 25.0));
    original = image;
    const CXRect rect(0, 0, width, height);
    cca.CorrectRGB(image.data(), rect, rect);
    std::vector<double> data = {double(width), double(height), cca.GetCentreX(), cca.GetCentreY(), cca.GetPitch()};
    data.insert(data.end(), cca.GetRed(), cca.GetRed() + 5);
    data.insert(data.end(), cca.GetBlue(), cca.GetBlue() + 5);
    data.insert(data.end(), original.begin(), original.end());
    data.insert(data.end(), image.begin(), image.end());
    std::vector<double> rms;
    // A rim of 6 pixels is left out: a shift of about 1.5 plus the two samples a cubic reaches
    // stays inside it, so edge handling does not enter the comparison. For red and then blue the
    // script returns the rms difference and the largest horizontal shift.
    ASSERT_TRUE(RunNumpy(R"(
import cv2
W, H = int(data[0]), int(data[1]); cx, cy, pitch = data[2:5]
def scaled(c):
    return [c[j] * (pitch / 1000) ** j / 1000 for j in range(5)]
n = W * H * 3
src = data[15:15 + n].reshape(H, W, 3).astype(np.float32)
ours = data[15 + n:15 + 2 * n].reshape(H, W, 3)
y, x = np.mgrid[0:H, 0:W].astype(np.float64)
vx, vy = x - cx, y - cy; r = np.sqrt(vx * vx + vy * vy)
result = []
for ch, c in ((0, data[5:10]), (2, data[10:15])):
    k = scaled(c)
    s = -(k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * k[4]))))
    theirs = cv2.remap(np.ascontiguousarray(src[:, :, ch]), (x + vx * s).astype(np.float32), (y + vy * s).astype(np.float32),
                       cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
    d = (ours[:, :, ch] - theirs)[6:-6, 6:-6]
    result.append(np.sqrt(np.mean(d * d)))
    result.append(np.max(np.abs(vx * s)))
out(result)
)",
                         data, rms));
    ASSERT_EQ(rms.size(), 4u);
    // Index 1 is red's largest shift, not an rms value; a lens that moved nothing would make the
    // two comparisons below meaningless.
    EXPECT_GT(rms[1], 1.0);   // the field moves by more than a pixel
    EXPECT_LT(rms[0], 1.0);   // red
    EXPECT_LT(rms[2], 1.0);   // blue
}
