// The gradient interpolators' further filters against numpy and scipy models, the map dump's
// bytes, and the edge cases of the texture mask and the guided green.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UDumpFile.h"
#include "UGradientInterpolateOptimized.h"
#include "UIIRFilter.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kSize = 40;   // square planes, stride = width = height

std::vector<float> SeededPlane(uint32_t seed, float low, float high)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> plane(size_t(kSize) * kSize);
    for (float& v : plane)
        v = value(random);
    return plane;
}

// The float tools on seeded planes, as the definitions read: Gaussian means by
// scipy.ndimage.correlate with the normalised kernels, the kernel sum by correlation, the in-place
// axial clamp in raster order.
const char* const kFloatModel = R"PY(
from scipy import ndimage
n = 40
src, p2, p3, p4 = (data[k * n * n:(k + 1) * n * n].reshape(n, n).astype(np.float32) for k in range(4))
kernel = data[4 * n * n:4 * n * n + 25].reshape(5, 5)
def gauss(r, s):
    y, x = np.mgrid[-r:r + 1, -r:r + 1]
    g = np.exp(-(x * x + y * y) / (s * s))
    return g / g.sum()
def gmean(img, r, s):
    return ndimage.correlate(img.astype(np.float64), gauss(r, s), mode='constant').astype(np.float32)
# The kernel over the 30 x 30 area from (5, 5), divided by a norm of 3.
conv = np.zeros((n, n), np.float32)
full = ndimage.correlate(src.astype(np.float64), kernel, mode='constant') / 3.0
conv[5:35, 5:35] = full[5:35, 5:35].astype(np.float32)
# Relative error map, borders 4 (columns) and 3 (rows).
rel = np.zeros((n, n), np.float32)
a = np.maximum(np.abs(src - p3) - np.float32(0.05) * np.abs(src + p3), 0)
b = np.maximum(np.abs(p2 - p4) - np.float32(0.05) * np.abs(p2 + p4), 0)
rel[3:n - 3, 4:n - 4] = (100 * (a + b))[3:n - 3, 4:n - 4]
# Contrast masks, borders 5 and 4.
nm, wm = gmean(src, 4, 1.0), gmean(src, 4, 3.0)
u = nm - wm
bright = np.zeros((n, n), np.float32); dark = np.zeros((n, n), np.float32)
bright[4:n - 4, 5:n - 5] = (np.float32(0.05) * wm < u)[4:n - 4, 5:n - 5]
dark[4:n - 4, 5:n - 5] = (np.float32(0.05) * wm < -u)[4:n - 4, 5:n - 5]
# Clamped unsharp mask, borders 3: line planes start at 0.
mx = np.zeros((n, n), np.float32); mn = np.zeros((n, n), np.float32)
for r in range(3, n - 3):
    row = src[r]; left = np.concatenate([row[:1], row[:-1]]); right = np.concatenate([row[1:], row[-1:]])
    mx[r] = np.maximum(np.maximum(left, row), right); mn[r] = np.minimum(np.minimum(left, row), right)
m = gmean(src, 2, 1.2)
sharp = (src - m) * np.float32(1.5) + src
usm = np.zeros((n, n), np.float32)
for r in range(3, n - 3):
    for c in range(3, n - 3):
        lo = min(mn[r - 1, c], mn[r + 1, c], mn[r, c - 1], mn[r, c + 1])
        hi = max(mx[r - 1, c], mx[r + 1, c], mx[r, c - 1], mx[r, c + 1])
        usm[r, c] = min(max(sharp[r, c], lo), hi)
# Axial clamp from row 2 in place.
cl = src.copy()
for r in range(2, n - 1):
    for c in range(1, n - 1):
        nb = [cl[r - 1, c], cl[r + 1, c], cl[r, c - 1], cl[r, c + 1]]
        cl[r, c] = min(max(cl[r, c], min(nb)), max(nb))
out(conv, rel, bright, dark, usm, cl)
)PY";

// Within 1e-4 of the model's value, relative to it or to `scale` when that is larger; `ours` is a
// vector of floats or an interpolator's float plane.
template <class tFloats>
void ExpectClose(const tFloats& ours, const std::vector<double>& model, size_t offset, const char* what,
                 int32_t stride = kSize, double scale = 1.0)
{
    int32_t off = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const double m = model[offset + i];
        if (std::fabs(ours[i] - m) > 1e-4 * std::max(scale, std::fabs(m)) && ++off <= 5)
            ADD_FAILURE() << what << " at " << i / stride << ", " << i % stride << ": " << ours[i] << " vs " << m;
    }
}

}   // namespace

TEST(GradientSpareFilters, FloatToolsMatchModel)
{
    if (!NumpyAvailable() || RunCommand(std::string(kSystemPython) + " -c 'import scipy'", eErrorOutput::kDrop).fStatus)
        GTEST_SKIP() << "no numpy or scipy";
    const size_t n = size_t(kSize) * kSize;
    std::vector<float> src = SeededPlane(1, 100, 5000), p2 = SeededPlane(2, -3000, 3000),
                       p3 = SeededPlane(3, 100, 5000), p4 = SeededPlane(4, -3000, 3000);
    // Near pairs, so some positions lie within 5 percent.
    for (size_t i = 0; i < n; i += 3)
        p3[i] = src[i] * 1.02f, p4[i] = p2[i] * 0.99f;
    // Bright and dark spots for the contrast masks, a lone peak for the clamp.
    for (int32_t k = 0; k < 6; ++k)
        src[size_t(8 + 4 * k) * kSize + 10 + 3 * k] = k % 2 ? 60000.0f : 1.0f;
    std::vector<double> kernel(25);
    std::mt19937 random(9);
    for (double& v : kernel)
        v = double(random() % 200) / 100 - 0.5;

    std::vector<float> conv(n, 0.0f), rel(n, 7.0f), bright(n, 0.0f), dark(n, 0.0f), usm(n, 0.0f), maxLines(n, 0.0f),
        minLines(n, 0.0f), copy(n, 0.0f), clamped = src;
    ConvolveFloatPlane(src.data() + 5 * kSize + 5, conv.data() + 5 * kSize + 5, 30, 30, kSize, kernel.data(), 3.0, 5);
    RelativeErrorMap(src.data(), p2.data(), p3.data(), p4.data(), rel.data(), 4, 3, kSize, kSize, kSize);
    LocalContrastMasks(src.data(), bright.data(), dark.data(), 5, 4, kSize, kSize, kSize);
    UnsharpMaskClamped(src.data(), maxLines.data(), minLines.data(), copy.data(), usm.data(), 3, 3, kSize, kSize,
                       kSize);
    AxialPeakClampFloat(clamped.data(), 2, kSize, kSize, kSize);

    std::vector<double> data;
    for (const auto* plane : {&src, &p2, &p3, &p4})
        data.insert(data.end(), plane->begin(), plane->end());
    data.insert(data.end(), kernel.begin(), kernel.end());
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kFloatModel, data, model));
    ASSERT_EQ(model.size(), 6 * n);
    ExpectClose(conv, model, 0, "convolution");
    ExpectClose(rel, model, n, "relative error");
    ExpectClose(bright, model, 2 * n, "bright mask");
    ExpectClose(dark, model, 3 * n, "dark mask");
    ExpectClose(usm, model, 4 * n, "unsharp mask");
    ExpectClose(clamped, model, 5 * n, "axial clamp");
    EXPECT_GT(std::count(bright.begin(), bright.end(), 1.0f), 0);
    EXPECT_GT(std::count(dark.begin(), dark.end(), 1.0f), 0);

    // In place, the unsharp mask reads a copy and gives the same samples.
    std::vector<float> inPlace = src;
    std::fill(maxLines.begin(), maxLines.end(), 0.0f);
    std::fill(minLines.begin(), minLines.end(), 0.0f);
    UnsharpMaskClamped(inPlace.data(), maxLines.data(), minLines.data(), copy.data(), inPlace.data(), 3, 3, kSize,
                       kSize, kSize);
    for (int32_t r = 3; r < kSize - 3; ++r)
        for (int32_t c = 3; c < kSize - 3; ++c)
            ASSERT_EQ(inPlace[size_t(r) * kSize + c], usm[size_t(r) * kSize + c]) << r << ", " << c;
    EXPECT_EQ(copy, src);

    // A flat plane gives no contrast and no error; rows of one or two samples stay.
    std::vector<float> flat(n, 800.0f), row = {5.0f, 900.0f, 5.0f, 5.0f};
    std::fill(bright.begin(), bright.end(), 0.5f);
    LocalContrastMasks(flat.data(), bright.data(), dark.data(), 4, 4, kSize, kSize, kSize);
    EXPECT_EQ(bright[size_t(20) * kSize + 20], 0.0f);
    EXPECT_EQ(dark[size_t(20) * kSize + 20], 0.0f);
    RelativeErrorMap(flat.data(), flat.data(), flat.data(), flat.data(), rel.data(), 0, 0, kSize, kSize, kSize);
    EXPECT_EQ(std::count(rel.begin(), rel.end(), 0.0f), ptrdiff_t(n));
    for (int32_t count : {1, 2}) {
        std::vector<float> rows = {5.0f, 900.0f, 5.0f, 900.0f, 5.0f, 5.0f};   // three rows of two
        const std::vector<float> before = rows;
        AxialPeakClampFloat(rows.data(), 1, 3, count, 2);
        EXPECT_EQ(rows, before);
    }
    std::vector<float> peak(n, 800.0f);
    peak[size_t(20) * kSize + 20] = 9000.0f;
    AxialPeakClampFloat(peak.data(), 1, kSize, kSize, kSize);
    EXPECT_EQ(peak[size_t(20) * kSize + 20], 800.0f);
}

namespace {

// The guided green of one site as read from its definition, in integers and single precision.
const char* const kGuidedModel = R"PY(
n = 64
mos = data[:n * n].astype(np.int64).reshape(n, n)
guide = data[n * n:2 * n * n].astype(np.int64).reshape(n, n)
sites = data[2 * n * n:].astype(np.int64).reshape(-1, 4)
res = []
for y, x, flag, b0 in sites:
    X = int(mos[y, x]); q0 = int(guide[y, x])
    def mid(v): return (sum(v) - max(v) - min(v)) >> 1
    ax = mid([mos[y - 1, x], mos[y + 1, x], mos[y, x - 1], mos[y, x + 1]])
    dg = mid([mos[y - 1, x - 1], mos[y - 1, x + 1], mos[y + 1, x - 1], mos[y + 1, x + 1]])
    ref = [X, ax, ax, dg]
    S = np.zeros((3, 4), np.int64); N = np.zeros((3, 4), np.int64)
    for dy in range(-8, 8):
        for dx in range(-8, 8):
            v = int(mos[y + dy, x + dx]); q = int(guide[y + dy, x + dx]); p = (dy & 1) * 2 + (dx & 1)
            if abs(q0 - q) < 2000 and abs(ref[p] - v) < 4000: S[0, p] += v; N[0, p] += 1
            g = 1 if q < b0 else 2
            S[g, p] += v; N[g, p] += 1
    est = []
    for k in range(3):
        num = np.uint32((S[k, 1] + S[k, 2]) * N[k, 0]); den = np.uint32((N[k, 1] + N[k, 2]) * S[k, 0])
        est.append(None if den == 0 else np.float32(np.float32(X) * np.float32(num)) / np.float32(den))
    if any(e is None for e in est): res.append(X); continue
    e = est[0] if not flag else (est[1] if q0 > b0 else est[2])
    res.append(min(int(np.trunc(e)), 65535))
y, x = np.mgrid[-7:8, -7:8]
g = np.exp(-(x * x + y * y) / 25.0)
w = np.trunc(g * 2048 / g.sum()).astype(np.int64)
mean = np.zeros((n, n), np.int64)
for r in range(24, n - 24):
    for c in range(24, n - 24):
        mean[r, c] = int((w * guide[r - 7:r + 8, c - 7:c + 8]).sum()) >> 11
out(np.array(res), mean)
)PY";

}   // namespace

TEST(GradientSpareFilters, GuidedGreenMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    constexpr int32_t n = 64;
    std::mt19937 random(5);
    std::vector<uint16_t> mosaic(size_t(n) * n), guide(size_t(n) * n), mean(size_t(n) * n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const bool green = ((y + x) & 1) != 0;
            const double wave = std::sin(x * 0.4) * std::cos(y * 0.3);
            mosaic[size_t(y) * n + x] = uint16_t((green ? 20000 : 9000) + 6000 * wave + random() % 3000);
            guide[size_t(y) * n + x] = uint16_t(15000 + 9000 * wave + random() % 1500);
        }
    std::vector<int16_t> flags(size_t(n) * n);
    for (int16_t& f : flags)
        f = int16_t(random() % 2);
    std::vector<uint16_t> output(size_t(n) * n, 3);
    GuidedGreenInterpolation(mosaic.data(), guide.data(), flags.data(), mean.data(), output.data(), n, n, n);

    // Every handled site against the model, with the guide mean the interpolation made.
    std::vector<double> data(mosaic.begin(), mosaic.end());
    data.insert(data.end(), guide.begin(), guide.end());
    std::vector<std::pair<int32_t, int32_t>> sites;
    for (int32_t r = 24; r < n - 24; r += 2)
        for (int32_t c = 24; c < n - 24; c += 2)
            for (int32_t k : {0, 1}) {
                const int32_t y = r + k, x = c + k;
                sites.emplace_back(y, x);
                const size_t i = size_t(y) * n + x;
                data.insert(data.end(), {double(y), double(x), double(flags[i] != 0), double(mean[i])});
            }
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kGuidedModel, data, model));
    ASSERT_EQ(model.size(), sites.size() + mean.size());
    for (size_t k = 0; k < sites.size(); ++k)
        EXPECT_EQ(output[size_t(sites[k].first) * n + sites[k].second], model[k])
            << sites[k].first << ", " << sites[k].second;
    // The greens of handled cells are copied, nothing else is written, the mean is the 15 x 15
    // Gaussian of the guide.
    EXPECT_EQ(output[size_t(24) * n + 25], mosaic[size_t(24) * n + 25]);
    EXPECT_EQ(output[size_t(25) * n + 24], mosaic[size_t(25) * n + 24]);
    EXPECT_EQ(output[size_t(23) * n + 23], 3);
    EXPECT_EQ(output[size_t(40) * n + 40], 3);
    for (size_t i = 0; i < mean.size(); ++i)
        ASSERT_EQ(mean[i], model[sites.size() + i]) << "guide mean " << i / n << ", " << i % n;

    // A flat mosaic gives the own sample, with and without the flag; a mosaic too low does nothing
    // but clear the mean.
    std::vector<uint16_t> flat(size_t(n) * n, 12345), flatGuide(size_t(n) * n, 500), flatMean(size_t(n) * n, 500);
    const size_t centre = size_t(30) * n + 30;
    for (bool flag : {false, true})
        EXPECT_EQ(GuidedGreenRatioAt(flag, &flat[centre], &flatGuide[centre], &flatMean[centre], n, 8), 12345);
    std::fill(output.begin(), output.end(), uint16_t(3));
    GuidedGreenInterpolation(mosaic.data(), guide.data(), flags.data(), mean.data(), output.data(), n, n, 48);
    EXPECT_EQ(std::count(output.begin(), output.end(), 3), n * n);
    EXPECT_EQ(std::count(mean.begin(), mean.end(), 0), n * n);
    // Greens far above the own colour give 65535 (group B: the guide's rows below its mean).
    for (size_t i = 0; i < flat.size(); ++i) {
        flat[i] = ((i / n + i % n) & 1) ? 60000 : 2000;
        flatGuide[i] = (i / n) % 4 < 2 ? 300 : 700;
    }
    flat[centre] = 40000;
    EXPECT_EQ(GuidedGreenRatioAt(true, &flat[centre], &flatGuide[centre], &flatMean[centre], n, 8), 65535);
}

TEST(GradientSpareFilters, MapDumpBytes)
{
    char folder[] = "/tmp/zr-mapdump-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", (std::string(folder) + "/").c_str());
    CInstalledDebugManager<> debug;
    constexpr int32_t stride = 20, planeHeight = 6;
    std::vector<float> map(size_t(stride) * planeHeight, 10000.0f);
    const float values[] = {10000.0f, 0.4f, -5.0f, 2.5f, 3.5f, 70000.0f, 10001.0f, 4.5f, 6.0f};
    std::copy(std::begin(values), std::end(values), map.begin() + 2 * stride);
    std::vector<uint16_t> buffer(size_t(stride) * planeHeight, 99);
    const auto read = [&](const char* base) { return WholeFileBytes(std::string(folder) + "/" + base); };
    // Rows 2 and 3 (border 2 of 6), the first 16 of 17 columns; big-endian.
    WriteMapDump("X:\\ErrorMapDump.raw", map.data(), buffer.data(), 2, 17, 6, stride, planeHeight);
    const std::vector<uint8_t> bytes = read("ErrorMapDump.raw");
    ASSERT_EQ(bytes.size(), size_t(stride) * planeHeight * 2);
    const auto at = [&](int32_t r, int32_t c) { return bytes[2 * (size_t(r) * stride + c)] * 256 + bytes[2 * (size_t(r) * stride + c) + 1]; };
    const int32_t expected[] = {10000, 0, 0, 2, 4, 65534, 10000, 4, 6};
    for (int32_t c = 0; c < 9; ++c)
        EXPECT_EQ(at(2, c), expected[c]) << c;
    EXPECT_EQ(at(3, 15), 10000);
    EXPECT_EQ(at(3, 16), 0);
    EXPECT_EQ(at(1, 0), 0);
    EXPECT_EQ(at(4, 0), 0);
    EXPECT_EQ(buffer[2 * stride], 10000);
    // Narrower than 8: every sample 0.
    WriteMapDump("X:\\ErrorThresholdMapDump.raw", map.data(), buffer.data(), 2, 7, 6, stride, planeHeight);
    const std::vector<uint8_t> narrow = read("ErrorThresholdMapDump.raw");
    ASSERT_EQ(narrow.size(), size_t(stride) * planeHeight * 2);
    EXPECT_EQ(std::count(narrow.begin(), narrow.end(), 0), ptrdiff_t(narrow.size()));
    for (const char* base : {"ErrorMapDump.raw", "ErrorThresholdMapDump.raw"})
        std::remove((std::string(folder) + "/" + base).c_str());
    rmdir(folder);
}

// Dark or flat parts leave no mask after the threshold; bright curved texture gives the mask
// value. The chroma is low-passed and the result is at least 20.
TEST(GradientSpareFilters, CurvatureMask)
{
    constexpr int32_t n = 128;
    const size_t count = size_t(n) * n;
    std::vector<uint16_t> luma(count), mask(count, 0);
    std::vector<int16_t> texture(count), red(count, 300), blue(count, -200), redOut(count), blueOut(count);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const size_t i = size_t(y) * n + x;
            const bool right = x >= n / 2;
            luma[i] = right ? 30000 : 900;   // the left half at most 1000
            const int32_t sx = x & 1 ? 1 : -1, sy = y & 1 ? 1 : -1;   // curved both ways
            texture[i] = int16_t(y >= n / 2 ? 2000 + 900 * sx + 900 * sy : 2000);
        }
    int32_t result = 0;
    CurvatureMaskChromaFilter(6, luma.data(), texture.data(), red.data(), blue.data(), redOut.data(),
                              blueOut.data(), mask.data(), 900, 2, n, n, &result, n);
    EXPECT_EQ(result, 20);
    // The low-passes ring a little below 0, which the mask keeps as its 16 bits.
    const auto at = [&](int32_t y, int32_t x) { return int16_t(mask[size_t(y) * n + x]); };
    EXPECT_NEAR(at(30, 100), 0, 100);    // flat texture, bright
    EXPECT_NEAR(at(100, 30), 0, 100);    // curved texture, dark
    EXPECT_GT(at(100, 100), 900 * 0.8);  // curved texture, bright
    EXPECT_NEAR(redOut[size_t(64) * n + 64], 300, 3);
    EXPECT_NEAR(blueOut[size_t(64) * n + 64], -200, 3);
    CurvatureMaskChromaFilter(30, luma.data(), texture.data(), red.data(), blue.data(), redOut.data(),
                              blueOut.data(), mask.data(), 900, 2, n, n, &result, n);
    EXPECT_EQ(result, 30);
}

namespace {

struct CErrorMapProbe : CGradientInterpolateScalar {
    using CGradientInterpolateScalar::CGradientInterpolateScalar;
    using CGradientInterpolateScalar::fBlueChromaF;
    using CGradientInterpolateScalar::fDirections;
    using CGradientInterpolateScalar::fLumaF;
    using CGradientInterpolateScalar::fRedChromaF;
};

// A tile of constant luminance whose chroma is `chroma`(row, column), every direction code
// NE and SW; the dumps go to a folder of their own.
struct sErrorMapTile {
    static constexpr int32_t kTile = 64;
    char fFolder[32] = "/tmp/zr-errormap-XXXXXX";
    CScopedEnvironment fEnvironment;
    std::unique_ptr<CErrorMapProbe> fProbe;
    int32_t W = 0, H = 0;

    template <class F>
    explicit sErrorMapTile(F chroma)
    {
        EXPECT_NE(mkdtemp(fFolder), nullptr);
        fEnvironment.Set("ZR_DUMP_DIR", (std::string(fFolder) + "/").c_str());
        fProbe = std::make_unique<CErrorMapProbe>(kTile, kTile, 10, 1.0);
        W = fProbe->GetTileWidth(), H = fProbe->GetTileHeight();
        for (int32_t r = 0; r < H; ++r)
            for (int32_t c = 0; c < W; ++c) {
                const size_t i = size_t(r) * W + c;
                fProbe->fLumaF[i] = 5000.0f;
                fProbe->fRedChromaF[i] = chroma(r, c);
                fProbe->fBlueChromaF[i] = -chroma(r, c) / 2;
                fProbe->fDirections[i] = 0x0250;
            }
    }
    ~sErrorMapTile()
    {
        for (const char* base : {"ErrorMapDump.raw", "ErrorThresholdMapDump.raw", "ErrorFilteredMapDump.raw",
                                 "ErrorExtraFilteredMapDump.raw"})
            std::remove(Path(base).c_str());
        rmdir(fFolder);
    }
    std::string Path(const char* base) const { return std::string(fFolder) + "/" + base; }
    // The dump's samples, or empty when there is no file.
    std::vector<uint16_t> Dump(const char* base) const
    {
        const std::vector<uint8_t> bytes = WholeFileBytes(Path(base));
        std::vector<uint16_t> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        return samples;
    }
    float Red(int32_t r, int32_t c) const { return fProbe->fRedChromaF[size_t(r) * W + c]; }
};

}   // namespace

// A constant tile: every map is 0 and the blend changes nothing; from level 35 the last low-pass
// still runs (its zero start pulls the area's edge).
TEST(GradientSpareFilters, ErrorMapOnAConstantTile)
{
    CInstalledDebugManager<> debug;
    for (int32_t level : {6, 20, 35}) {
        SCOPED_TRACE(level);
        sErrorMapTile tile([](int32_t, int32_t) { return 300.0f; });
        tile.fProbe->SetFilterLevel(level);
        const tTilePlane<float> red = tile.fProbe->fRedChromaF;
        tile.fProbe->ErrorMapChromaFilter(sErrorMapTile::kTile, sErrorMapTile::kTile);
        for (const char* base : {"ErrorMapDump.raw", "ErrorThresholdMapDump.raw", "ErrorFilteredMapDump.raw"}) {
            const std::vector<uint16_t> dump = tile.Dump(base);
            EXPECT_EQ(dump.size(), size_t(tile.W) * tile.H) << base;
            EXPECT_EQ(std::count(dump.begin(), dump.end(), 0), ptrdiff_t(dump.size())) << base;
        }
        EXPECT_EQ(tile.Dump("ErrorExtraFilteredMapDump.raw").size(), level > 10 ? size_t(tile.W) * tile.H : 0u);
        if (level < 35) {
            EXPECT_EQ(tile.fProbe->fRedChromaF, red);
        } else {
            EXPECT_LT(tile.Red(8, 8), 299.0f);
            EXPECT_NEAR(tile.Red(32, 32), 300.0f, 1.0f);
        }
    }
}

// A chroma edge along the main diagonal, crossed by every site's NE and SW directions: the error
// map marks it, the chroma near it is pulled toward its low-pass, and far from it stays.
TEST(GradientSpareFilters, ErrorMapFollowsACrossedChromaEdge)
{
    CInstalledDebugManager<> debug;
    sErrorMapTile tile([](int32_t r, int32_t c) { return c > r ? 3000.0f : -3000.0f; });
    tile.fProbe->SetFilterLevel(20);
    const tTilePlane<float> red = tile.fProbe->fRedChromaF;
    tile.fProbe->ErrorMapChromaFilter(sErrorMapTile::kTile, sErrorMapTile::kTile);
    const std::vector<uint16_t> error = tile.Dump("ErrorMapDump.raw");
    ASSERT_EQ(error.size(), size_t(tile.W) * tile.H);
    EXPECT_EQ(error[size_t(30) * tile.W + 30], 10000);
    EXPECT_EQ(error[size_t(30) * tile.W + 31], 10000);
    EXPECT_EQ(error[size_t(30) * tile.W + 45], 0);
    const std::vector<uint16_t> amount = tile.Dump("ErrorFilteredMapDump.raw");
    EXPECT_GT(amount[size_t(30) * tile.W + 31], 0);
    EXPECT_LT(std::fabs(tile.Red(30, 31)), 3000.0f);
    EXPECT_EQ(tile.Red(12, 50), red[size_t(12) * tile.W + 50]);
    EXPECT_EQ(tile.Red(50, 12), red[size_t(50) * tile.W + 12]);
}

namespace {

// The error-map chroma filter of a w x h area inside a W x H tile, as its steps read, with the
// zero-phase low-passes as scipy's second-order sections: every row forward then backward from
// zero state, each row pass limiting its input; the columns down from zero state, then up from
// the state the downward pass ended in. The maps are formed in single precision as the filter
// forms them; the low-passes run in double.
const char* const kErrorMapModel = R"PY(
from scipy import ndimage, signal
W, H, w, h, L = (int(v) for v in data[:5])
pos = 5
def take(count):
    global pos
    v = data[pos:pos + count]; pos += count
    return v
f32 = np.float32
luma = take(W * H).reshape(H, W).astype(f32)
c1 = take(W * H).reshape(H, W).astype(f32)
c2 = take(W * H).reshape(H, W).astype(f32)
codes = take(W * H).reshape(H, W).astype(np.int64)
second = take(45 * 8).reshape(45, 8)
fourth = take(45 * 16).reshape(45, 16)
def gauss(r, s):
    y, x = np.mgrid[-r:r + 1, -r:r + 1]
    g = np.exp(-(x * x + y * y) / (s * s))
    return g / g.sum()
def gmean(img, r, s):
    return ndimage.correlate(img.astype(np.float64), gauss(r, s), mode='constant').astype(f32)
def sections(row):
    return [(row[8 * k + 0], row[8 * k + 1], row[8 * k + 2], row[8 * k + 5], row[8 * k + 6]) for k in range(len(row) // 8)]
def lowpass(x, secs, lo, hi):
    sos = lambda s: np.array([[s[0], s[1], s[2], 1.0, s[3], s[4]]])
    y = x.astype(np.float64)
    for s in secs:
        y = signal.sosfilt(sos(s), np.clip(y, lo, hi), axis=1)
    for s in reversed(secs):
        y = signal.sosfilt(sos(s), np.clip(y[:, ::-1], lo, hi), axis=1)[:, ::-1]
    ends = []
    for s in secs:
        inp = y
        y = signal.sosfilt(sos(s), inp, axis=0)
        ends.append((inp[-1], inp[-2], y[-1], y[-2]))
    for s, (x1, x2, y1, y2) in reversed(list(zip(secs, ends))):
        b0, b1, b2, a1, a2 = s
        zi = np.stack([b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2, b2 * x1 - a2 * y1])[np.newaxis]
        y = signal.sosfilt(sos(s), y[::-1], axis=0, zi=zi)[0][::-1]
    return y.astype(f32)
area = (slice(8, h - 8), slice(8, w - 8))
inner = (slice(16, h - 16), slice(16, w - 16))
# Sharpened luminance: rows and columns 8 on; line planes of w samples, 0 elsewhere.
mx = np.zeros((H, W), f32); mn = np.zeros((H, W), f32)
for r in range(8, h - 8):
    row = luma[r, :w]
    left = np.concatenate([row[:1], row[:-1]]); right = np.concatenate([row[1:], row[-1:]])
    mx[r, :w] = np.maximum(np.maximum(left, row), right); mn[r, :w] = np.minimum(np.minimum(left, row), right)
sharp = (luma - gmean(luma, 2, 1.2)) * f32(1.5) + luma
ls = np.zeros((H, W), f32)
for r in range(8, h - 8):
    for c in range(8, w - 8):
        lo = min(mn[r - 1, c], mn[r + 1, c], mn[r, c - 1], mn[r, c + 1])
        hi = max(mx[r - 1, c], mx[r + 1, c], mx[r, c - 1], mx[r, c + 1])
        ls[r, c] = min(max(sharp[r, c], lo), hi)
# Error map.
steps = [(-1, 0), (0, 1), (1, 0), (0, -1), (-1, 1), (1, 1), (1, -1), (-1, -1)]
wl = gmean(ls, 4, 3.0)
err = np.zeros((H, W), f32)
for r in range(16, h - 16):
    for c in range(16, w - 16):
        code = int(codes[r, c]); sl = s1 = s2 = f32(0)
        for k, (dy, dx) in enumerate(steps):
            if code & (1 << k):
                sl = f32(sl + (ls[r, c] - ls[r + dy, c + dx]))
                s1 = f32(s1 + (c1[r, c] - c1[r + dy, c + dx]))
                s2 = f32(s2 + (c2[r, c] - c2[r + dy, c + dx]))
        v = abs(f32(s1 + s2)) if code in (0x0250, 0x02A0) else f32(0)
        n = (code >> 8) & 15
        if n:
            v = f32(f32(v + abs(sl)) / f32(n))
        v = max(f32(v - f32(0.1) * wl[r, c]), f32(0))
        err[r, c] = v * f32(10000) if v < 1 else f32(10000)
thr = np.zeros((H, W), f32)
thr[inner] = np.where(gmean(err, 4, 3.0) > 2000, f32(10000), f32(0))[inner]
amt = thr.copy()
amt[area] = lowpass(thr[area], sections(second[9]), 0, 10000)
x = np.maximum(amt[area] - f32(2000), f32(0))
amt[area] = np.where(x < 6000, x * f32(1.6666666), f32(10000))
n = min(L + 4, 44) if L > 0 else 0
f1 = lowpass(c1[area], sections(fourth[n]), -65534, 65534)
f2 = lowpass(c2[area], sections(fourth[n]), -65534, 65534)
A = amt[area]
extra = np.zeros((H, W), f32)
if L > 10:
    extra[area] = lowpass(A, sections(second[29]), 0, 10000)
    E = extra[area]
    m1 = lowpass(f1, sections(second[min(n + 4, 44)]), -65534, 65534)
    m2 = lowpass(f2, sections(second[min(n + 4, 44)]), -65534, 65534)
    K = np.clip(E * f32(0.0001), 0, 1) * A * f32(0.0001)
    f1 = (1 - K) * f1 + K * m1
    f2 = (1 - K) * f2 + K * m2
o1 = c1.copy(); o2 = c2.copy()
a1, a2 = c1[area], c2[area]
k = np.minimum(2 * np.maximum((np.abs(a1) + np.abs(a2)) / (np.abs(f1) + np.abs(f2) + 1) - f32(0.5), 0), 1)
o1[area] = np.where(A > 0, k * (A * f1 + (10000 - A) * a1) * f32(0.0001) + (1 - k) * a1, a1)
o2[area] = np.where(A > 0, k * (A * f2 + (10000 - A) * a2) * f32(0.0001) + (1 - k) * a2, a2)
if L >= 35:
    o1[area] = lowpass(o1[area], sections(fourth[min(L - 31, 44)]), -65534, 65534)
    o2[area] = lowpass(o2[area], sections(fourth[min(L - 31, 44)]), -65534, 65534)
def dump(m):
    d = np.zeros((H, W), np.int64)
    cols = 8 * (w // 8)
    v = np.rint(m[8:h - 8, :cols].astype(np.float64)).astype(np.int64)
    d[8:h - 8, :cols] = 2 * np.clip(v >> 1, 0, 32767)
    return d
out(dump(err), dump(thr), dump(amt), dump(extra), o1, o2)
)PY";

}   // namespace

// Seeded tiles through the whole filter against the model: its four dumps and the chroma it
// leaves, at a level that only blends (6), one with the extra filtering (20), one with the last
// low-pass too (40), and level 0, where the chroma low-pass passes the chroma through.
TEST(GradientSpareFilters, ErrorMapMatchesModel)
{
    if (!NumpyAvailable() || RunCommand(std::string(kSystemPython) + " -c 'import scipy'", eErrorOutput::kDrop).fStatus)
        GTEST_SKIP() << "no numpy or scipy";
    CInstalledDebugManager<> debug;
    constexpr int32_t w = 60, h = 56;   // inside the 64 x 64 tile
    std::vector<double> tables;
    for (int32_t index = 0; index < kLowPassIndexCount; ++index) {
        float row[8];
        GetLowPass2OrderFloat(row, index);
        tables.insert(tables.end(), row, row + 8);
    }
    for (int32_t index = 0; index < kLowPassIndexCount; ++index) {
        float row[16];
        GetLowPass4OrderFloat(row, index);
        tables.insert(tables.end(), row, row + 16);
    }
    const uint16_t codes[] = {0x0250, 0x02A0, 0x0250, 0x02A0, 0x0101, 0x0203, 0x0000, 0x040F, 0x0130, 0x08FF};
    for (int32_t level : {0, 6, 20, 40}) {
        SCOPED_TRACE(level);
        // Dim luminance with a little noise, so that small chroma differences give error values
        // between 0 and 10000; a red chroma edge along a diagonal and a blue one across a corner.
        std::mt19937 random(uint32_t(11 + level));
        std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
        sErrorMapTile tile([&](int32_t r, int32_t c) { return (c > r ? 1500.0f : -1500.0f) + noise(random); });
        const int32_t W = tile.W, H = tile.H;
        for (int32_t r = 0; r < H; ++r)
            for (int32_t c = 0; c < W; ++c) {
                const size_t i = size_t(r) * W + c;
                tile.fProbe->fLumaF[i] = 20.0f + 8.0f * std::sin(0.3f * float(c)) * std::cos(0.2f * float(r)) +
                                         noise(random);
                tile.fProbe->fBlueChromaF[i] = (r + c > 90 ? 900.0f : 0.0f) + noise(random);
                tile.fProbe->fDirections[i] = codes[random() % std::size(codes)];
            }
        tile.fProbe->SetFilterLevel(level);
        std::vector<double> data = {double(W), double(H), double(w), double(h), double(level)};
        for (const auto* plane : {&tile.fProbe->fLumaF, &tile.fProbe->fRedChromaF, &tile.fProbe->fBlueChromaF})
            data.insert(data.end(), plane->begin(), plane->end());
        data.insert(data.end(), tile.fProbe->fDirections.begin(), tile.fProbe->fDirections.end());
        data.insert(data.end(), tables.begin(), tables.end());
        tile.fProbe->ErrorMapChromaFilter(w, h);

        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kErrorMapModel, data, model));
        const size_t n = size_t(W) * H;
        ASSERT_EQ(model.size(), 6 * n);
        const char* const dumps[] = {"ErrorMapDump.raw", "ErrorThresholdMapDump.raw", "ErrorFilteredMapDump.raw",
                                     "ErrorExtraFilteredMapDump.raw"};
        for (int32_t d = 0; d < 4; ++d) {
            const std::vector<uint16_t> dump = tile.Dump(dumps[d]);
            if (d == 3 && level <= 10) {
                EXPECT_TRUE(dump.empty());
                continue;
            }
            ASSERT_EQ(dump.size(), n) << dumps[d];
            // The low-passed maps run in single precision here and in double in the model: a
            // value at a rounding boundary may land one stored step (2) apart.
            const int32_t tolerance = d >= 2 ? 2 : 0;
            int32_t off = 0, set = 0, between = 0;
            for (size_t i = 0; i < n; ++i) {
                set += dump[i] != 0;
                between += dump[i] != 0 && dump[i] != 10000;
                if (std::abs(double(dump[i]) - model[d * n + i]) > tolerance && ++off <= 5)
                    ADD_FAILURE() << dumps[d] << " at " << i / W << ", " << i % W << ": " << dump[i] << " vs "
                                  << model[d * n + i];
            }
            EXPECT_GT(set, 0) << dumps[d];
            if (d == 0)
                EXPECT_GT(between, 0) << "error values between 0 and 10000";
        }
        // Near the edge the blend brings samples close to 0 from chroma of 1500: there they keep
        // the single-precision error of that size.
        ASSERT_EQ(tile.fProbe->fRedChromaF.size(), n);
        ExpectClose(tile.fProbe->fRedChromaF, model, 4 * n, "red chroma", W, 100);
        ExpectClose(tile.fProbe->fBlueChromaF, model, 5 * n, "blue chroma", W, 100);
    }
}

namespace {

// The curvature-masked chroma filter as its steps read, with the fixed-point low-passes as their
// definitions read: per section y = (b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2) in 32 bits, wrapping,
// shifted right by 12, kept as 16 bits; rows forward then backward from zero state (sections in
// order, then in reverse), columns down from zero state and up from where the downward pass ended.
const char* const kCurvatureModel = R"PY(
n, b, level, value = (int(v) for v in data[:4])
pos = 4
def take(count):
    global pos
    v = data[pos:pos + count]; pos += count
    return v.astype(np.int64)
luma = take(n * n).reshape(n, n); tex = take(n * n).reshape(n, n)
red = take(n * n).reshape(n, n); blue = take(n * n).reshape(n, n); mask = take(n * n).reshape(n, n)
chroma4 = take(16); smooth4 = take(16); smooth2 = take(8)
def wrap(v, bits):
    return ((v + (1 << (bits - 1))) % (1 << bits)) - (1 << (bits - 1))
def step(s, x, x1, x2, y1, y2):
    return wrap(wrap(s[0] * x + s[1] * x1 + s[2] * x2 - s[5] * y1 - s[6] * y2, 32) >> 12, 16)
def lowpass(plane, coeffs):
    secs = [coeffs[8 * k:8 * k + 8] for k in range(len(coeffs) // 8)]
    p = plane.copy()
    def rowpass(s, backward):
        x1 = x2 = y1 = y2 = np.zeros(n, np.int64)
        for c in (range(n - 1, -1, -1) if backward else range(n)):
            x = p[:, c].copy(); y = step(s, x, x1, x2, y1, y2)
            p[:, c] = y; x2, x1, y2, y1 = x1, x, y1, y
    for s in secs: rowpass(s, False)
    for s in reversed(secs): rowpass(s, True)
    state = [[np.zeros(n, np.int64) for _ in range(4)] for _ in secs]
    def colstep(r, k):
        x1, x2, y1, y2 = state[k]; x = p[r].copy(); y = step(secs[k], x, x1, x2, y1, y2)
        p[r] = y; state[k] = [x, x1, y, y1]
    for r in range(n):
        for k in range(len(secs)): colstep(r, k)
    for r in range(n - 1, -1, -1):
        for k in reversed(range(len(secs))): colstep(r, k)
    return p
for r in range(b + 1, n - b - 1):
    for c in range(b + 1, n - b - 1):
        t = int(tex[r, c]); up, down, left, right = (int(v) for v in (tex[r - 1, c], tex[r + 1, c], tex[r, c - 1], tex[r, c + 1]))
        d = 4 * t - int(tex[r - 1, c - 1]) - int(tex[r - 1, c + 1]) - int(tex[r + 1, c - 1]) - int(tex[r + 1, c + 1])
        g = min(abs((d + 2 * (left + right - up - down)) >> 2), abs((d + 2 * (up + down - left - right)) >> 2), t)
        y = min(max(int(luma[r, c]) - 1000, 0), 1024)
        mask[r, c] = int(min(max(1152.0 - np.trunc(float(g) * y / 1024), 0.0), 1024.0))
ro = lowpass(red, chroma4); bo = lowpass(blue, chroma4)
m = lowpass(wrap(mask, 16), smooth4)
inner = m[b + 20:n - b - 20, b + 20:n - b - 20]
m[b + 20:n - b - 20, b + 20:n - b - 20] = np.where(inner < 716, wrap(value, 16), 0)
m = lowpass(m, smooth2)
out(ro, bo, m % 65536)
)PY";

}   // namespace

// Seeded planes through the curvature-masked filter against the model, sample for sample.
TEST(GradientSpareFilters, CurvatureMaskMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    constexpr int32_t n = 72, border = 3, level = 7;
    constexpr uint16_t value = 900;
    const size_t count = size_t(n) * n;
    std::mt19937 random(17);
    std::vector<uint16_t> luma(count), mask(count);
    std::vector<int16_t> texture(count), red(count), blue(count), redOut(count, 1), blueOut(count, 1);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const size_t i = size_t(y) * n + x;
            luma[i] = uint16_t(x < n / 3 ? 400 + random() % 700 : 1000 + random() % 2000);
            // Smooth texture on top, curved noise below.
            texture[i] = int16_t(y < n / 2 ? 1500 + 10 * x : int32_t(random() % 5000) - 1000);
            red[i] = int16_t(int32_t(random() % 8000) - 4000);
            blue[i] = int16_t(int32_t(random() % 3000) - 1500 + 20 * y);
            mask[i] = uint16_t(random() % 2000);
        }
    std::vector<double> data = {double(n), double(border), double(level), double(value)};
    data.insert(data.end(), luma.begin(), luma.end());
    data.insert(data.end(), texture.begin(), texture.end());
    data.insert(data.end(), red.begin(), red.end());
    data.insert(data.end(), blue.begin(), blue.end());
    data.insert(data.end(), mask.begin(), mask.end());
    tFixedSections2 chroma{}, smooth{};
    tFixedSection smooth2{};
    GetLowPass4OrderFixed(chroma.data(), level, 12);
    GetLowPass4OrderFixed(smooth.data(), 19, 12);
    GetLowPass2OrderFixed(smooth2.data(), 14, 12);
    data.insert(data.end(), chroma.begin(), chroma.end());
    data.insert(data.end(), smooth.begin(), smooth.end());
    data.insert(data.end(), smooth2.begin(), smooth2.end());

    int32_t result = 0;
    CurvatureMaskChromaFilter(level, luma.data(), texture.data(), red.data(), blue.data(), redOut.data(),
                              blueOut.data(), mask.data(), value, border, n, n, &result, n);
    EXPECT_EQ(result, 20);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kCurvatureModel, data, model));
    ASSERT_EQ(model.size(), 3 * count);
    int32_t off = 0;
    for (size_t i = 0; i < count; ++i) {
        const double ours[] = {double(redOut[i]), double(blueOut[i]), double(mask[i])};
        for (int32_t k = 0; k < 3; ++k)
            if (ours[k] != model[k * count + i] && ++off <= 5)
                ADD_FAILURE() << (k == 0 ? "red" : k == 1 ? "blue" : "mask") << " at " << i / n << ", " << i % n
                              << ": " << ours[k] << " vs " << model[k * count + i];
    }
    EXPECT_EQ(off, 0);
    // The threshold left both kinds of samples.
    EXPECT_GT(std::count_if(mask.begin(), mask.end(), [](uint16_t v) { return v > 450 && v < 1000; }), 0);
    EXPECT_GT(std::count_if(mask.begin(), mask.end(), [](uint16_t v) { return v < 50 || v > 65000; }), 0);
}
