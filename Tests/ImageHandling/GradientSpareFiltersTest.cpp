// The gradient interpolators' further filters against numpy and scipy models, the map dump's
// bytes, and the edge cases of the texture mask and the guided green.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UDumpFile.h"
#include "UGradientInterpolateOptimized.h"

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

void ExpectClose(const std::vector<float>& ours, const std::vector<double>& model, size_t offset, const char* what)
{
    int32_t off = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const double m = model[offset + i];
        if (std::fabs(ours[i] - m) > 1e-4 * std::max(1.0, std::fabs(m)) && ++off <= 5)
            ADD_FAILURE() << what << " at " << i / kSize << ", " << i % kSize << ": " << ours[i] << " vs " << m;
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
    const auto read = [&](const char* base) {
        std::ifstream in(std::string(folder) + "/" + base, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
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
        std::ifstream in(Path(base), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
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
        const std::vector<float> red = tile.fProbe->fRedChromaF;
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
    const std::vector<float> red = tile.fProbe->fRedChromaF;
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
