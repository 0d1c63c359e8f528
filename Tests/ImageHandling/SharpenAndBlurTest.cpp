// The line filter: parameters from the correction, radius by zoom, gain and noise tables,
// kernels, the held-back lines, the positional record, and the SSE2 twin against the plain one.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UColorManager.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UProcessParams.h"
#include "USharpenAndBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<uint16_t> RandomLine(uint32_t width, std::mt19937& random)
{
    std::vector<uint16_t> line(size_t(width) * 3);
    for (uint16_t& v : line)
        v = uint16_t(random() % 16384);
    return line;
}

// Runs an image through the filter with the caller's flush (the last line repeated).
std::vector<std::vector<uint16_t>> Filtered(CSharpenAndBlur& filter, const std::vector<std::vector<uint16_t>>& image)
{
    std::vector<std::vector<uint16_t>> out;
    std::vector<uint16_t> line(image[0].size());
    for (const auto& source : image)
        if (filter.ProcessLine(source.data(), line.data()))
            out.push_back(line);
    for (uint16_t i = 0; i < filter.GetDelay(); ++i)
        if (filter.ProcessLine(image.back().data(), line.data()))
            out.push_back(line);
    return out;
}

// Developer value 36 keeps the colour-noise blur off by default; the colour-mode tests lift it.
struct sColorNoiseOn {
    sColorNoiseOn() : fSaved(debugValue[36]) { debugValue[36] = 0; }
    ~sColorNoiseOn() { debugValue[36] = fSaved; }
    uint16_t fSaved;
};

CImageCorrection Sharpening(int16_t amount, int16_t radius, int16_t darkLimit, uint8_t noiseLimit)
{
    CImageCorrection correction;
    correction.SetApplyUSM(true);
    correction.SetUSMAmount(amount);
    correction.SetUSMRadius(radius);
    correction.SetUSMDarkLimit(darkLimit);
    correction.SetUSMNoiseLimit(noiseLimit);
    return correction;
}

}   // namespace

TEST(SharpenAndBlur, ParametersFromTheCorrection)
{
    CImageCorrection off;
    off.SetApplyUSM(false);
    CSharpenAndBlur plain(8, &off, nullptr, 0, 1.0);
    EXPECT_EQ(plain.GetAmount(), 0);
    EXPECT_EQ(plain.GetDarkLimit(), 640);
    EXPECT_EQ(plain.GetNoiseLimit(), 0);
    EXPECT_EQ(plain.GetDelay(), 0);
    // Amount 0, colour off: every line comes straight back.
    std::mt19937 random(1);
    const std::vector<uint16_t> line = RandomLine(8, random);
    std::vector<uint16_t> out(line.size());
    EXPECT_TRUE(plain.ProcessLine(line.data(), out.data()));
    EXPECT_EQ(out, line);

    const CImageCorrection sharp = Sharpening(80, 10, 5, 3);
    CSharpenAndBlur full(8, &sharp, nullptr, 0, 1.0);
    EXPECT_DOUBLE_EQ(full.GetLumaRadius(), 1.0);
    EXPECT_EQ(full.GetDarkLimit(), 320);
    EXPECT_EQ(full.GetNoiseLimit(), 192);
    CSharpenAndBlur quarter(8, &sharp, nullptr, 0, 0.25);
    EXPECT_DOUBLE_EQ(quarter.GetLumaRadius(), 0.5);   // 1.9 x 0.25 = 0.475, raised

    // Colour-noise radius at full size only, and only while developer value 36 is 0.
    CImageCorrection noise = sharp;
    noise.SetApplyCNFilter(true);
    noise.SetColorNoiseRadius(15);
    EXPECT_DOUBLE_EQ(CSharpenAndBlur(8, &noise, nullptr, 0, 1.0).GetChromaRadius(), 0.0);
    const sColorNoiseOn colorNoise;
    noise.SetApplyCNFilter(true);
    noise.SetColorNoiseRadius(15);
    EXPECT_DOUBLE_EQ(CSharpenAndBlur(8, &noise, nullptr, 0, 1.0).GetChromaRadius(), 1.5);
    EXPECT_DOUBLE_EQ(CSharpenAndBlur(8, &noise, nullptr, 0, 0.5).GetChromaRadius(), 0.0);
}

TEST(SharpenAndBlur, RadiusForZoomTable)
{
    const struct {
        double fRadius, fLevel, fExpected;
    } rows[] = {{1.0, 0, 1.0}, {1.0, 2, 1.9}, {1.0, 3, 3.6}, {2.5, 0, 2.5}, {2.5, 2, 2.6},
                {2.5, 3, 4.0}, {5.0, 0, 5.0}, {5.0, 2, 3.1}, {5.0, 3, 4.8}};
    for (const auto& row : rows)
        EXPECT_NEAR(CSharpenAndBlur::RadiusForZoom(row.fRadius, std::pow(2.0, -row.fLevel)), row.fExpected, 1e-12)
            << row.fRadius << " at level " << row.fLevel;
    // Between the rows: half way along the lines.
    EXPECT_NEAR(CSharpenAndBlur::RadiusForZoom(1.0, 0.5), 1.45, 1e-12);
    EXPECT_NEAR(CSharpenAndBlur::ScaledRadiusForZoom(1.0, 0.25), 0.475, 1e-12);
}

TEST(SharpenAndBlur, GainNoiseAndKernels)
{
    CSharpenAndBlur filter(8, 100, 640, 0, 1.0);
    EXPECT_EQ(filter.GetGain(0), -100);
    EXPECT_EQ(filter.GetGain(640), 0);   // 1638400 / 200 = 8192 lies in 1000..10000
    EXPECT_NEAR(filter.GetGain(16383), 100, 1);
    EXPECT_EQ(filter.GetNoiseWeight(0), 255);   // noise limit 0: every difference counts
    EXPECT_EQ(filter.GetNoiseWeight(16383), 255);

    // Below 512 the ramp is 128 wide; from 512 it is N / 4; developer value 41 scales it.
    CSharpenAndBlur low(8, 100, 640, 256, 1.0);
    EXPECT_EQ(low.GetNoiseWeight(127), 0);
    EXPECT_EQ(low.GetNoiseWeight(128), 0);
    EXPECT_EQ(low.GetNoiseWeight(192), 127);
    EXPECT_EQ(low.GetNoiseWeight(256), 255);
    CSharpenAndBlur high(8, 100, 640, 1024, 1.0);
    EXPECT_EQ(high.GetNoiseWeight(767), 0);
    EXPECT_EQ(high.GetNoiseWeight(768), 0);
    EXPECT_EQ(high.GetNoiseWeight(896), 127);
    debugValue[41] = 20;   // ramp N / 4 x 20 / 10 = 512
    CSharpenAndBlur keyed(8, 100, 640, 1024, 1.0);
    debugValue[41] = 0;
    EXPECT_EQ(keyed.GetNoiseWeight(511), 0);
    EXPECT_EQ(keyed.GetNoiseWeight(768), 127);

    // A negative amount: the gain is the amount everywhere.
    EXPECT_EQ(CSharpenAndBlur(8, -100, 640, 0, 1.0).GetGain(9000), -100);

    // A tiny radius: three taps 0, 10000, 0.
    CSharpenAndBlur tiny(8, 100, 640, 0, 0.1);
    EXPECT_EQ(tiny.GetTaps(), 3);
    EXPECT_EQ(std::vector<int32_t>(tiny.GetLumaKernel(), tiny.GetLumaKernel() + 3), (std::vector<int32_t>{0, 10000, 0}));
    EXPECT_EQ(tiny.GetLumaTotal(), 10000);
    // Colour mode: equal totals.
    CSharpenAndBlur blur(8, 15, 10);
    EXPECT_EQ(blur.GetLumaTotal(), blur.GetChromaTotal());
    EXPECT_LE(std::max(blur.GetLumaKernel()[blur.GetTaps() / 2], blur.GetChromaKernel()[blur.GetTaps() / 2]), 65500);
}

TEST(SharpenAndBlur, HeldBackLinesAndFlatImages)
{
    std::mt19937 random(2);
    const CImageCorrection sharp = Sharpening(150, 20, 10, 0);
    for (const int height : {1, 3, 9}) {
        CSharpenAndBlur filter(11, &sharp, nullptr, 0, 1.0);
        ASSERT_EQ(filter.GetDelay(), 3);
        std::vector<std::vector<uint16_t>> image;
        for (int y = 0; y < height; ++y)
            image.push_back(RandomLine(11, random));
        EXPECT_EQ(Filtered(filter, image).size(), size_t(height)) << height;
    }
    // A flat grey image stays flat in both modes.
    const sColorNoiseOn colorNoise;
    CImageCorrection noise = sharp;
    noise.SetApplyCNFilter(true);
    noise.SetColorNoiseRadius(20);
    for (const CImageCorrection* correction : {&sharp, static_cast<const CImageCorrection*>(&noise)}) {
        CSharpenAndBlur filter(11, correction, nullptr, 0, 1.0);
        const std::vector<std::vector<uint16_t>> image(6, std::vector<uint16_t>(33, 9000));
        for (const auto& line : Filtered(filter, image))
            for (const uint16_t v : line)
                ASSERT_NEAR(v, 9000, 2);
    }
}

// With a positional record the amount grows with the squared distance from the centre: an
// edge far from the centre is sharpened more than the same edge near it. A record of radius 0
// counts as none.
TEST(SharpenAndBlur, PositionalRecord)
{
    sMicroParams record;
    CImageCorrection correction = Sharpening(50, 10, 0, 0);
    correction.SetSharpenAdjustment(&record);
    const auto overshoot = [&correction](int32_t offsetX) {
        CSharpenAndBlur filter(8, &correction, nullptr, 0, 1.0);
        std::vector<std::vector<uint16_t>> image;
        for (int y = 0; y < 3; ++y) {
            std::vector<uint16_t> line(24, 6000);
            for (int k = 12; k < 24; ++k)
                line[size_t(k)] = 10000;
            image.push_back(line);
        }
        (void)offsetX;
        return int(Filtered(filter, image)[1][12]) - 10000;
    };
    record.fCentreX = 0;
    record.fCentreY = 0;
    const int none = overshoot(0);   // radius 0: no record, no division by zero
    record.fCentreX = 100;
    record.fCentreY = 0;
    record.fCornerAmount = 200;
    record.fOffsetX = 0;
    record.fOffsetY = 0;
    const int near = overshoot(0);
    record.fOffsetX = 100;   // one radius away: 50 + 200 x 1
    const int far = overshoot(100);
    EXPECT_GT(none, 0);
    EXPECT_NEAR(near, none, 2);
    EXPECT_GT(far, 3 * near);
}

// The amount at a pixel is amount + edge amount x ((origin X + x)^2 + (origin Y + n)^2) / radius
// squared, n the lines received before the call: where that comes to A', the pixel is what a
// filter of amount A' without a record makes of it.
TEST(SharpenAndBlur, PositionalAmountFollowsTheSquaredDistance)
{
    const uint32_t width = 8;
    const int32_t x0 = 3;   // the pixel looked at, on output line 1
    std::vector<std::vector<uint16_t>> image(5, std::vector<uint16_t>(width * 3, 8000));
    for (int c = 0; c < 3; ++c)
        image[1][3 * x0 + c] = 9000;
    sMicroParams record;
    record.fCentreX = 60;   // radius 100
    record.fCentreY = 80;
    record.fCornerAmount = 200;
    const struct {
        int32_t fDx, fDy;   // origin + position of the pixel
        int16_t fAmount;    // 50 + 200 x (dx^2 + dy^2) / 100^2
    } cases[] = {{0, 0, 50}, {30, 40, 100}, {100, 0, 250}, {0, -100, 250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fAmount);
        CImageCorrection correction = Sharpening(50, 10, 5, 0);
        correction.SetSharpenAdjustment(&record);
        CSharpenAndBlur filter(width, &correction, nullptr, 0, 1.0);
        const int32_t n = 1 + filter.GetDelay();
        record.fOffsetX = c.fDx - x0;
        record.fOffsetY = c.fDy - n;
        CSharpenAndBlur positional(width, &correction, nullptr, 0, 1.0);
        const CImageCorrection plainCorrection = Sharpening(c.fAmount, 10, 5, 0);
        CSharpenAndBlur plain(width, &plainCorrection, nullptr, 0, 1.0);
        const auto got = Filtered(positional, image);
        const auto expected = Filtered(plain, image);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[1][3 * x0 + k], expected[1][3 * x0 + k], 1) << k;
        EXPECT_GT(got[1][3 * x0], 9000 + c.fAmount * 2);   // sharpened more as the amount grows
    }
}

// The SSE2 filter agrees with the plain one within one unit per sample on random lines whose
// width is not a multiple of 8; under "nosimd" it gives the plain results exactly.
TEST(SharpenAndBlur, VectorFilterAgreesWithThePlainOne)
{
    const sColorNoiseOn colorNoise;
    CImageCorrection correction = Sharpening(120, 15, 8, 2);
    correction.SetApplyCNFilter(true);
    std::mt19937 random(3);
    for (const int16_t radius : {5, 10, 20, 40}) {
        correction.SetColorNoiseRadius(radius);
        const uint32_t width = 37;
        std::vector<std::vector<uint16_t>> image;
        for (int y = 0; y < 12; ++y)
            image.push_back(RandomLine(width, random));
        CSharpenAndBlur plain(width, &correction, nullptr, 0, 1.0);
        ASSERT_GT(plain.GetChromaRadius(), 0);
        CSharpenAndBlurSSE vector(width, &correction, nullptr, 0, 1.0);
        const auto expected = Filtered(plain, image);
        const auto got = Filtered(vector, image);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t y = 0; y < got.size(); ++y)
            for (size_t k = 0; k < got[y].size(); ++k)
                ASSERT_NEAR(got[y][k], expected[y][k], 1) << radius << " line " << y << " sample " << k;
        CInstalledDebugManager<> debug;
        std::string key = "nosimd";
        debug.fManager.SetKey(key, false, 1);
        CSharpenAndBlurSSE scalar(width, &correction, nullptr, 0, 1.0);
        EXPECT_EQ(Filtered(scalar, image), expected);
    }
}

// The vector split into luma, chroma and intensity gives the colour manager's integers exactly,
// over the whole 16-bit range, black and near-black pixels and widths that leave a partial block.
TEST(SharpenAndBlur, VectorSplitEqualsTheColourManagers)
{
    std::mt19937 random(49);
    for (const int32_t width : {1, 7, 8, 9, 23, 331}) {
        std::vector<uint16_t> line(size_t(width) * 3);
        for (size_t i = 0; i < line.size(); ++i) {
            const uint32_t pick = random() % 4;
            line[i] = uint16_t(pick == 0 ? random() % 65536 : pick == 1 ? random() % 4 : random() % 16390);
        }
        for (size_t c = 0; c < 3 && width > 2; ++c) {
            line[c] = 0;                     // black
            line[3 + c] = uint16_t(65535);   // beyond the tables
        }
        std::vector<uint16_t> triples(line.size()), intensity(static_cast<size_t>(width));
        std::vector<uint16_t> expectedTriples(line.size()), expectedIntensity(static_cast<size_t>(width));
        CColorManager::RgbToIntensityChromaLuma14(line.data(), expectedTriples.data(), expectedIntensity.data(), width);
        RgbToIntensityChromaLuma14SSE2(line.data(), triples.data(), intensity.data(), width);
        EXPECT_EQ(triples, expectedTriples) << width;
        EXPECT_EQ(intensity, expectedIntensity) << width;
    }
}

// The vector output step gives the plain one's integers exactly: any luma and blurred triple,
// 14-bit intensities, gains from the smoothing floor to well above any amount, every noise
// weight, with and without sharpening, over widths that leave a partial block.
TEST(SharpenAndBlur, VectorOutputStepEqualsThePlainOne)
{
    std::mt19937 random(4949);
    std::vector<int32_t> gains(CSharpenAndBlur::kLevels);
    std::vector<uint8_t> weights(CSharpenAndBlur::kLevels);
    for (int32_t i = 0; i < CSharpenAndBlur::kLevels; ++i) {
        gains[size_t(i)] = int32_t(random() % 2101) - 100;
        weights[size_t(i)] = uint8_t(i < 64 ? i * 4 : random() % 256);
    }
    for (const bool sharpen : {true, false})
        for (const size_t width : {1, 7, 8, 9, 23, 331}) {
            std::vector<uint16_t> luma(width * 3), blurred(width * 3), intensity(width);
            for (size_t i = 0; i < width * 3; ++i) {
                const bool wide = random() % 3 == 0;
                luma[i] = uint16_t(wide ? random() % 65536 : random() % 16384);
                blurred[i] = uint16_t(wide ? random() % 65536 : random() % 16384);
            }
            for (uint16_t& v : intensity)
                v = uint16_t(random() % 4 == 0 ? 16383 - random() % 3 : random() % 16384);
            std::vector<uint16_t> expected(width * 3), got(width * 3);
            WriteColourLine(luma.data(), blurred.data(), intensity.data(), gains.data(), weights.data(), sharpen,
                            expected.data(), width);
            WriteColourLineSSE2(luma.data(), blurred.data(), intensity.data(), gains.data(), weights.data(), sharpen,
                                got.data(), width);
            EXPECT_EQ(got, expected) << width << (sharpen ? " sharpened" : "");
        }
}

// The plain filter against a numpy model written from the definition, on small random images
// in luminance and in colour mode: window rows clamped at the image edges, the gain curve and
// noise ramp, the kernels with equal totals, the linear intensity and chroma shares.
TEST(SharpenAndBlur, PlainFilterMatchesAnIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const sColorNoiseOn colorNoise;
    std::mt19937 random(4949);
    const uint32_t width = 13;
    const int height = 7;
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "luminance");
        CImageCorrection correction = colour ? Sharpening(120, 10, 5, 0) : Sharpening(150, 13, 10, 3);
        if (colour) {
            correction.SetApplyCNFilter(true);
            correction.SetColorNoiseRadius(15);
        }
        CSharpenAndBlur filter(width, &correction, nullptr, 0, 1.0);
        std::vector<std::vector<uint16_t>> image;
        for (int y = 0; y < height; ++y)
            image.push_back(RandomLine(width, random));
        const auto got = Filtered(filter, image);
        ASSERT_EQ(got.size(), size_t(height));
        std::vector<double> data = {colour ? 1.0 : 0.0,       double(width),
                                    double(height),           double(filter.GetAmount()),
                                    double(filter.GetDarkLimit()), double(filter.GetNoiseLimit()),
                                    filter.GetLumaRadius(),   filter.GetChromaRadius()};
        for (const auto& line : image)
            data.insert(data.end(), line.begin(), line.end());
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(R"PY(
import math
f32 = np.float32
colour = int(data[0]) == 1; W = int(data[1]); H = int(data[2]); A = int(data[3]); D = int(data[4]); N = int(data[5])
rY = float(data[6]); rC = float(data[7])
img = data[8:].astype(np.int64).reshape(H, W, 3)
def gain(i):
    if A <= 0: return A
    d = f32(min(D, 16383)); a = f32(A); fi = f32(i)
    c = min(max(f32(1638400) / (a + f32(100)), f32(1000)), f32(10000)); g = (a + f32(100)) / f32(16384)
    if i < min(D, 16383):
        v = (f32(3) - (f32(6) * d - f32(2) * c) / d) * fi + ((f32(3) * d - c) / (d * d)) * fi * fi
    else:
        t = fi - d; span = f32(16383) - d
        v = c if t == 0 else c + f32(3) * t + ((f32(16383) - c) - f32(3) * span) / (span * span) * t * t
    if 0 < v < 16384: return int(math.trunc(float(v * g - f32(100))))
    return -100 if i < min(D, 16383) else A
ramp = 128 if N < 512 else N // 4
def noise(i):
    if i >= N: return 255
    if i < N - ramp: return 0
    return (ramp + i - N) * 255 // ramp
sY = rY if rY != 0 else 0.1
sC = rC if rC != 0 else 0.1
def w(x, s): return int(math.trunc(10000 * math.exp(-(x / s) ** 2)))
kY = []; kC = []
for x in range(-4, 5):
    if w(x, sY) <= 1000 and w(x, sC) <= 1000: continue
    kY.append(w(x, sY)); kC.append(w(x, sC))
if len(kY) < 3:
    kY = [w(x, sY) for x in (-1, 0, 1)]; kC = [w(x, sC) for x in (-1, 0, 1)]
tY = sum(kY); tC = sum(kC)
if rC != 0:
    big = max(tY, tC); factor = f32(big) / f32(min(tY, tC))
    if tY < tC: kY = [int(f32(v) * factor) for v in kY]
    else: kC = [int(f32(v) * factor) for v in kC]
    tY = tC = big
    h = (len(kY) - 1) // 2; centre = max(kY[h], kC[h])
    if centre > 65500:
        s = f32(65000) / f32(centre)
        kY = [int(f32(v) * s) for v in kY]; kC = [int(f32(v) * s) for v in kC]; tY = sum(kY); tC = sum(kC)
taps = len(kY); h = (taps - 1) // 2
dec = [int(math.trunc(float((f32(i) / f32(16383)) * (f32(i) / f32(16383))) * 16383)) for i in range(16390)]
enc = [min(16383, int(math.trunc(math.sqrt(i / 16383) * 16383))) for i in range(16384)]
def planes(line):
    # per pixel: (Y, r, b) and intensity (colour) or Y alone
    Y = [(299 * p[0] + 587 * p[1] + 114 * p[2]) // 1000 for p in line]
    if not colour: return [[y] for y in Y], None
    out = []; I = []
    for p, y in zip(line, Y):
        r, g, b = dec[p[0]], dec[p[1]], dec[p[2]]; s = r + g + b
        I.append(min(s // 3, 16383))
        out.append([y, 5461, 5461] if s == 0 else [y, min(r * 16383 // s, 16383), min(b * 16383 // s, 16383)])
    return out, I
def rowfilter(pl):
    n = len(pl[0]); out = []
    for x in range(W):
        px = []
        for c in range(n):
            k = kY if c == 0 else kC; t = tY if c == 0 else tC
            px.append(sum(pl[min(max(x + j - h, 0), W - 1)][c] * k[j] for j in range(taps)) // t)
        out.append(px)
    return out
rows = [planes(img[y]) for y in range(H)]
filt = [rowfilter(r[0]) for r in rows]
res = []
for y in range(H):
    win = [filt[min(max(y + j - h, 0), H - 1)] for j in range(taps)]
    for x in range(W):
        n = len(win[0][x])
        bl = [sum(win[j][x][c] * (kY if c == 0 else kC)[j] for j in range(taps)) // (tY if c == 0 else tC) for c in range(n)]
        Yv = rows[y][0][x][0]; Yb = bl[0]; v = min(Yv, 16383); dd = min(abs(v - Yb), 16383)
        delta = 0
        if A != 0 and (not colour or A > 0):
            num = gain(v) * (Yv - Yb) * noise(dd)
            delta = abs(num) // 25500 * (1 if num >= 0 else -1)
        if colour:
            s = 3 * rows[y][1][x]
            r = min(bl[1] * s // 16383, 16383); b = min(bl[2] * s // 16383, 16383); g = min(max(s - r - b, 0), 16383)
            res += [min(max(enc[q] + delta, 0), 16383) for q in (r, g, b)]
        else:
            res += [min(max(int(img[y][x][c]) + delta, 0), 16383) for c in range(3)]
out(np.array(res, dtype=float))
)PY",
                             data, expected));
        ASSERT_EQ(expected.size(), size_t(height) * width * 3);
        for (int y = 0; y < height; ++y)
            for (size_t k = 0; k < size_t(width) * 3; ++k)
                ASSERT_EQ(got[size_t(y)][k], expected[size_t(y) * width * 3 + k]) << "line " << y << " sample " << k;
    }
}
