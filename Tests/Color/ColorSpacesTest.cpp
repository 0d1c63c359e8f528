#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UColorSpaces.h"
#include "URawColorCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::vector<uint16_t> RandomPixels(int32_t count, uint32_t seed, int32_t low = 0, int32_t high = 65535)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> any(low, high);
    std::vector<uint16_t> pixels(3 * size_t(count));
    for (uint16_t& v : pixels)
        v = uint16_t(any(random));
    return pixels;
}

int32_t CountEntries(const std::vector<std::string>& entries, const std::string& text)
{
    int32_t n = 0;
    for (const std::string& e : entries)
        n += e.find(text) != std::string::npos;
    return n;
}

}   // namespace

TEST(ColorSpaces, HsvCasesAndRoundTrip)
{
    const struct {
        double r, g, b, h, s, v;
    } cases[] = {{1, 1, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, {0, 0.5, 0, 120, 1, 0.5}, {1, 0, 0.5, 330, 1, 1},
                 {0.2, 0.4, 0.8, 220, 0.75, 0.8}};
    for (const auto& c : cases) {
        double h = -7, s = -7, v = -7;
        CHSV::RgbToHsv(c.r, c.g, c.b, h, s, v);
        EXPECT_NEAR(h, c.h, 1e-12) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(s, c.s, 1e-12);
        EXPECT_NEAR(v, c.v, 1e-12);
    }
    double r0, g0, b0, r1, g1, b1;
    CHSV::HsvToRgb(0, 0.6, 0.9, r0, g0, b0);
    CHSV::HsvToRgb(360, 0.6, 0.9, r1, g1, b1);
    EXPECT_DOUBLE_EQ(r1, r0);
    EXPECT_DOUBLE_EQ(g1, g0);
    EXPECT_DOUBLE_EQ(b1, b0);
    for (double bad : {-1.0, -60.0, 420.0, std::nan("")}) {
        double r = -5, g = -5, b = -5;
        CHSV::HsvToRgb(bad, 0.5, 0.5, r, g, b);
        EXPECT_EQ(r, -5) << bad;
        EXPECT_EQ(g, -5);
        EXPECT_EQ(b, -5);
    }
    std::mt19937 random(94);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int32_t i = 0; i < 2000; ++i) {
        const double r = unit(random), g = unit(random), b = unit(random);
        double h, s, v, R, G, B;
        CHSV::RgbToHsv(r, g, b, h, s, v);
        CHSV::HsvToRgb(h, s, v, R, G, B);
        EXPECT_NEAR(R, r, 1e-12);
        EXPECT_NEAR(G, g, 1e-12);
        EXPECT_NEAR(B, b, 1e-12);
    }
}

TEST(ColorSpaces, ChromaConversionWorkedNumbers)
{
    const CLabConverter converter;
    std::vector<uint16_t> px = {65535, 65535, 65535, 65535, 0, 0};
    RgbToChroma16(converter, px.data(), px.data(), 2);
    EXPECT_NEAR(px[0], 60088, 1);
    EXPECT_NEAR(int16_t(px[1]), 2491, 1);
    EXPECT_NEAR(int16_t(px[2]), -5446, 1);
    EXPECT_NEAR(px[3], 18129, 1);
    EXPECT_NEAR(int16_t(px[4]), 20592, 1);
    EXPECT_NEAR(int16_t(px[5]), 18129, 1);

    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const CLabConverter plain(identity);
    std::vector<uint16_t> red = {65535, 0, 0};
    RgbToChroma16(plain, red.data(), red.data(), 1);
    EXPECT_EQ(red, std::vector<uint16_t>({0, 32767, 0}));

    // In place there and back, where nothing was clamped.
    const std::vector<uint16_t> seeded = RandomPixels(5000, 7, 2000, 45000);
    std::vector<uint16_t> line = seeded;
    RgbToChroma16(converter, line.data(), line.data(), 5000);
    std::vector<bool> clamped(5000);
    for (size_t p = 0; p < clamped.size(); ++p) {
        const int16_t c1 = int16_t(line[3 * p + 1]), c2 = int16_t(line[3 * p + 2]);
        clamped[p] = line[3 * p] == 0 || line[3 * p] == 65535 || std::abs(c1) == 32767 || std::abs(c2) == 32767;
    }
    EXPECT_LT(std::count(clamped.begin(), clamped.end(), true), 2500);
    Chroma16ToRgb(converter, line.data(), line.data(), 5000);
    for (size_t i = 0; i < line.size(); ++i)
        if (!clamped[i / 3])
            ASSERT_NEAR(line[i], seeded[i], 4) << "sample " << i;
}

TEST(ColorSpaces, SingularMatricesGiveBlackAndOneLogLine)
{
    CInstalledDebugManager<> debug;
    TakeLogEntries();
    const double zero[9] = {};
    const CLabConverter empty(zero);
    std::vector<uint16_t> line = RandomPixels(64, 3);
    RgbToChroma16(empty, line.data(), line.data(), 64);
    EXPECT_EQ(line, std::vector<uint16_t>(line.size(), 0));
    line = RandomPixels(64, 4);
    Chroma16ToRgb(empty, line.data(), line.data(), 64);
    EXPECT_EQ(line, std::vector<uint16_t>(line.size(), 0));

    // Rank 2, yet with a row sum to normalise by: the forward way works, the way back cannot.
    const double flat[9] = {0.4, 0.3, 0.2, 0.8, 0.6, 0.4, 0.1, 0.2, 0.7};
    const CLabConverter singular(flat);
    line = RandomPixels(64, 5);
    RgbToChroma16(singular, line.data(), line.data(), 64);
    EXPECT_NE(line, std::vector<uint16_t>(line.size(), 0));
    Chroma16ToRgb(singular, line.data(), line.data(), 64);
    EXPECT_EQ(line, std::vector<uint16_t>(line.size(), 0));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(CountEntries(log, "RgbToChroma16"), 1);
    EXPECT_EQ(CountEntries(log, "Chroma16ToRgb"), 2);

    Matrix3x3 m(flat);
    EXPECT_FALSE(InvertMatrix3x3(m));
    EXPECT_EQ(m.GetElement(4), 0.6);   // left as it was
}

// The converter's arithmetic against a numpy transcription, and its Lab against CIE L*a*b*
// computed from the CIE definitions.
TEST(ColorSpaces, LabConverterAgreesWithModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kPixels = 4000;
    CLabConverter converter;
    converter.SetWhitePoint(96.42, 100, 82.49);
    const std::vector<uint16_t> pixels = RandomPixels(kPixels, 11);
    std::vector<uint16_t> chroma = pixels, back(pixels.size()), lab(pixels.size()), rgb(pixels.size());
    RgbToChroma16(converter, chroma.data(), chroma.data(), kPixels);
    Chroma16ToRgb(converter, back.data(), chroma.data(), kPixels);
    converter.RgbToLab16(lab.data(), pixels.data(), kPixels);
    converter.Lab16ToRgb(rgb.data(), lab.data(), kPixels);
    const double xyzCases[][3] = {{0.5, 0.4, 0.3}, {0.001, 0.005, 0.008}, {1.5, 1.4, 2.0}, {0.9505, 1, 1.089}};
    std::vector<double> lab16;
    for (const auto& xyz : xyzCases) {
        double out[3];
        converter.XYZToLab16(xyz[0], xyz[1], xyz[2], out);
        lab16.insert(lab16.end(), out, out + 3);
    }
    const double labCases[][3] = {{50, 20, -30}, {5, -3, 4}, {95, 0, 0}};
    std::vector<double> xyzBack;
    for (const auto& l : labCases) {
        double out[3];
        converter.LabToXYZ(l, out);
        xyzBack.insert(xyzBack.end(), out, out + 3);
    }
    const std::vector<uint16_t>& table = converter.GetCbrtTable();
    ASSERT_EQ(table.size(), 85397u);

    std::vector<double> data;
    double m[9];
    converter.GetMatrix().Get(m);
    data.insert(data.end(), m, m + 9);
    data.insert(data.end(), converter.GetWhitePoint(), converter.GetWhitePoint() + 3);
    for (const std::vector<uint16_t>* v : std::initializer_list<const std::vector<uint16_t>*>{&pixels, &chroma, &back, &lab, &rgb, &table})
        data.insert(data.end(), v->begin(), v->end());
    for (const auto& c : xyzCases)
        data.insert(data.end(), c, c + 3);
    data.insert(data.end(), lab16.begin(), lab16.end());
    for (const auto& c : labCases)
        data.insert(data.end(), c, c + 3);
    data.insert(data.end(), xyzBack.begin(), xyzBack.end());

    std::vector<double> result;
    ASSERT_TRUE(RunNumpy(R"(
n = 4000
M = data[0:9].reshape(3, 3); white = data[9:12]
at = 12
def take(k):
    global at
    v = data[at:at + k]; at += k; return v
px, chroma, back, lab, rgb = [take(3 * n).reshape(-1, 3) for _ in range(5)]
table = take(85397)
xyzc = take(12).reshape(-1, 3); lab16 = take(12).reshape(-1, 3); labc = take(9).reshape(-1, 3); xyzb = take(9).reshape(-1, 3)

def dot(m, v):
    return (m[:, 0][None, :] * v[:, 0:1] + m[:, 1][None, :] * v[:, 1:2]) + m[:, 2][None, :] * v[:, 2:3]
def u16(v):
    v = np.nan_to_num(v); return np.where(v <= 0, 0, np.where(v >= 65535, 65535, np.trunc(v)))
def s16(v):
    return np.where(v <= -32766, -32767, np.where(v >= 32766, 32767, np.trunc(v)))
def signed(v):
    return np.where(v >= 32768, v - 65536, v)

ref = np.floor(np.arange(85397) / 65535.0) * 0 + np.floor((np.arange(85397) / 65535.0) ** (1.0 / 3) * 60000)
ref = np.minimum(ref, 65535)
limit = 85397 / 65535.0
def cbrt(t):
    t = np.asarray(t, dtype=float)
    idx = np.clip((t * 65535).astype(np.int64), 0, 85396)
    return np.where(t >= limit, t ** (1.0 / 3), ref[idx] / 60000)

N = M / white[:, None]
k = max(max(row[row > 0].sum(), -row[row < 0].sum()) for row in N)
N = N / k
xyz = dot(N, px)
chroma_ref = np.stack([u16(xyz[:, 1]), s16(xyz[:, 0] - xyz[:, 1]), s16(xyz[:, 1] - xyz[:, 2])], axis=1)
c = np.stack([chroma[:, 0], signed(chroma[:, 1]), signed(chroma[:, 2])], axis=1)
Ninv = np.linalg.inv(N)
Y = c[:, 0]; X = c[:, 1] + Y; Z = Y - c[:, 2]
back_ref = u16(dot(Ninv, np.stack([X, Y, Z], axis=1)))

eps = 0.008856
def lab_of(x, y, z):
    fy = np.where(y >= eps, cbrt(y), 7.787 * y + 16 / 116.0)
    L = np.where(y >= eps, 76020.6 * fy - 10485.6, 591977.655 * y)
    fx = np.where(x >= eps, cbrt(x), 7.787 * x + 16 / 116.0)
    fz = np.where(z >= eps, cbrt(z), 7.787 * z + 16 / 116.0)
    return np.stack([L, (fx - fy) * 129000, (fy - fz) * 51600], axis=1)
S = M / 600 / white[:, None]
xyz6 = dot(S, px)
lab_raw = lab_of(xyz6[:, 0], xyz6[:, 1], xyz6[:, 2])
lab_ref = np.stack([u16(lab_raw[:, 0]), s16(lab_raw[:, 1]), s16(lab_raw[:, 2])], axis=1)
labs = np.stack([lab[:, 0] / 655.35, signed(lab[:, 1]) / 258.0, signed(lab[:, 2]) / 258.0], axis=1)
def xyz_of(L):
    fy = (L[:, 0] + 16) / 116; fx = L[:, 1] / 500 + fy; fz = fy - L[:, 2] / 200
    g = lambda f: np.where(f >= 0.20689655172413793, f * f * f, (f - 16 / 116.0) * 108 / 841)
    return np.stack([white[0] * g(fx), white[1] * g(fy), white[2] * g(fz)], axis=1)
Minv = np.linalg.inv(M)
rgb_ref = u16(600 * dot(Minv, xyz_of(labs)))

# CIE L*a*b* from its definition, of the pixels' XYZ (already relative to the white).
def cie(x, y, z):
    d = 6 / 29.0
    f = lambda t: np.where(t > d ** 3, np.cbrt(t), t / (3 * d * d) + 4 / 29.0)
    return np.stack([116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))], axis=1)
cl = cie(xyz6[:, 0], xyz6[:, 1], xyz6[:, 2])
inside = (lab_raw[:, 0] < 65535) & (np.abs(lab_raw[:, 1]) < 32766) & (np.abs(lab_raw[:, 2]) < 32766)
dl = np.abs(lab[inside, 0] - cl[inside, 0] * 655.35).max()
da = np.abs(signed(lab[inside, 1]) - cl[inside, 1] * 258).max()
db = np.abs(signed(lab[inside, 2]) - cl[inside, 2] * 258).max()

# The line conversions work in single precision: a sample may truncate one unit apart.
out(np.count_nonzero(table != ref), np.count_nonzero(np.abs(chroma_ref - c) > 1),
    np.count_nonzero(np.abs(back_ref - back) > 1),
    np.count_nonzero(lab_ref != np.stack([lab[:, 0], signed(lab[:, 1]), signed(lab[:, 2])], axis=1)),
    np.count_nonzero(rgb_ref != rgb),
    np.abs(lab_of(xyzc[:, 0], xyzc[:, 1], xyzc[:, 2]) - lab16).max(), np.abs(xyz_of(labc) - xyzb).max(),
    dl, da, db, np.count_nonzero(inside))
)",
                         data, result));
    ASSERT_EQ(result.size(), 11u);
    EXPECT_EQ(result[0], 0) << "cube-root table entries off";
    EXPECT_EQ(result[1], 0) << "chroma samples off by more than one unit";
    EXPECT_EQ(result[2], 0) << "samples back from chroma off by more than one unit";
    EXPECT_EQ(result[3], 0) << "Lab samples off";
    EXPECT_EQ(result[4], 0) << "samples back from Lab off";
    EXPECT_LT(result[5], 1e-9);
    EXPECT_LT(result[6], 1e-12);
    // Against the exact definition: the table's roots are truncated to 1/60000 and looked up at
    // steps of 1/65535, where the root's slope is near 8 just above epsilon; that bounds the
    // differences at about 10, 34 and 14 units.
    EXPECT_LT(result[7], 10) << "L16 against L* x 655.35";
    EXPECT_LT(result[8], 34) << "a16 against a* x 258";
    EXPECT_LT(result[9], 14) << "b16 against b* x 258";
    EXPECT_GT(result[10], 1000);
}

TEST(ColorSpaces, LabWithoutItsTableComputesTheRoot)
{
    CLabConverter converter;
    const std::vector<uint16_t> pixels = RandomPixels(2000, 13);
    std::vector<uint16_t> table(pixels.size()), computed(pixels.size());
    converter.RgbToLab16(table.data(), pixels.data(), 2000);
    converter.FreeShortBuffer();
    EXPECT_TRUE(converter.GetCbrtTable().empty());
    converter.RgbToLab16(computed.data(), pixels.data(), 2000);
    // The table holds roots truncated to 1/60000 at steps of 1/65535 of the argument.
    for (size_t i = 0; i < pixels.size(); i += 3) {
        EXPECT_NEAR(computed[i], table[i], 10) << i;
        EXPECT_NEAR(int16_t(computed[i + 1]), int16_t(table[i + 1]), 34) << i;
        EXPECT_NEAR(int16_t(computed[i + 2]), int16_t(table[i + 2]), 14) << i;
    }
    // A white that cannot be one is refused.
    converter.SetWhitePoint(0, 100, 100);
    converter.SetWhitePoint(95, std::nan(""), 100);
    EXPECT_EQ(converter.GetWhitePoint()[0], 95.05);
    EXPECT_EQ(converter.GetWhitePoint()[1], 100);
}

TEST(ColorSpaces, MatrixHelpersAgreeWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::mt19937 random(5);
    std::uniform_real_distribution<double> any(-2, 2);
    std::vector<double> data, ours;
    for (int32_t t = 0; t < 20; ++t) {
        double a[9], b[9];
        for (int32_t i = 0; i < 9; ++i) {
            a[i] = any(random);
            b[i] = any(random);
        }
        data.insert(data.end(), a, a + 9);
        data.insert(data.end(), b, b + 9);
        Matrix3x3 inverse(a), product;
        ASSERT_TRUE(InvertMatrix3x3(inverse));
        MultiplyMatrix3x3(product, Matrix3x3(a), Matrix3x3(b));
        double values[9];
        inverse.Get(values);
        ours.insert(ours.end(), values, values + 9);
        product.Get(values);
        ours.insert(ours.end(), values, values + 9);
    }
    // The product of the correction's fixed matrix and a camera matrix, as the merge sets it.
    Matrix3x3 fixed;
    CRawColorCorrection::GetFixedMatrix(&fixed);
    const Matrix3x3 camera(0.7, 0.2, 0.1, 0.25, 0.7, 0.05, 0.02, 0.1, 0.9);
    CLabConverter converter;
    converter.SetProductMatrix(fixed, camera);
    double f[9], c[9], p[9];
    fixed.Get(f);
    camera.Get(c);
    converter.GetMatrix().Get(p);
    data.insert(data.end(), f, f + 9);
    data.insert(data.end(), c, c + 9);
    ours.insert(ours.end(), p, p + 9);
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy(R"(
pairs = data[:20 * 18].reshape(20, 2, 3, 3)
for a, b in pairs:
    out(np.linalg.inv(a), a @ b)
f, c = data[20 * 18:].reshape(2, 3, 3)
out(f @ c)
)",
                         data, reference));
    ASSERT_EQ(reference.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], reference[i], 1e-12 * std::max(1.0, std::fabs(reference[i]))) << i;
}

TEST(ColorSpaces, Illuminants)
{
    CIlluminant daylight(3);
    EXPECT_EQ(daylight.GetTemperature(), 5700);
    daylight.SetTemperature(30000);
    EXPECT_EQ(daylight.GetTemperature(), 25000);
    daylight.SetTemperature(1000);
    EXPECT_EQ(daylight.GetTemperature(), 2500);
    for (auto [type, kelvin] : {std::pair{0, 2856.0f}, {1, 4870.0f}, {2, 6770.0f}}) {
        daylight.SetType(type);
        EXPECT_EQ(daylight.GetTemperature(), kelvin);
    }
    daylight.SetType(9);   // keeps the temperature, has no power
    EXPECT_EQ(daylight.GetTemperature(), 6770);
    EXPECT_EQ(daylight.SpectralPower(500), 0);
    EXPECT_DOUBLE_EQ(CIlluminant::WavelengthToFrequency(600), 5e14);

    double x, y;
    CIlluminant::DaylightXY(6504, x, y);
    EXPECT_NEAR(x, 0.3127, 2e-4);
    EXPECT_NEAR(y, 0.3291, 2e-4);

    // 100 at 560 nm at any temperature: S0 is 100 and S1, S2 are 0 there.
    CIlluminant d(1);
    for (double t : {2500.0, 4000.0, 6504.0, 9000.0, 25000.0}) {
        d.SetTemperature(t);
        EXPECT_NEAR(d.SpectralPower(560), 100, 1e-4) << t;
        EXPECT_EQ(d.SpectralPower(1000), d.SpectralPower(830));
        EXPECT_EQ(d.SpectralPower(100), d.SpectralPower(300));
    }
    // D65 as the CIE tabulates it.
    d.SetTemperature(6504);
    const double d65[][2] = {{400, 82.75}, {460, 117.81}, {500, 109.35}, {600, 90.01}, {700, 71.61}};
    for (const auto& [nm, value] : d65)
        EXPECT_NEAR(d.SpectralPower(nm), value, value * 0.01) << nm << " nm";
}

TEST(ColorSpaces, BlackBodyFollowsPlanck)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CIlluminant body(0);
    std::vector<double> data, ours;
    for (double t : {2856.0, 5000.0}) {
        body.SetTemperature(t);
        for (double nm = 300; nm <= 830; nm += 53) {
            data.insert(data.end(), {t, nm});
            ours.push_back(body.SpectralPower(nm));
        }
    }
    std::vector<double> planck;
    ASSERT_TRUE(RunNumpy(R"(
h = 6.62607015e-34; c = 2.99792458e8; k = 1.380649e-23
for t, nm in data.reshape(-1, 2):
    l = nm * 1e-9
    out(2 * np.pi * h * c * c / l ** 5 / (np.exp(h * c / (l * k * t)) - 1))
)",
                         data, planck));
    ASSERT_EQ(planck.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], planck[i], planck[i] * 1e-3) << i;
}

TEST(ColorSpaces, GaussLineFilter)
{
    CGaussLineFilter none(10, 0);
    EXPECT_FALSE(none.SetKernel(1, 1, nullptr));
    EXPECT_EQ(none.GetTaps(), 1);

    constexpr int32_t kWidth = 40, kRows = 12;
    CGaussLineFilter filter(kWidth, 5);
    ASSERT_TRUE(filter.SetKernel(1.5, 1, nullptr));
    EXPECT_EQ(filter.GetRadius(), 2);
    EXPECT_EQ(filter.GetTaps(), 5);
    EXPECT_NEAR(filter.GetWeightSum(), 1 + 2 * std::exp(-1.0), 1e-12);
    EXPECT_NEAR(filter.GetAppliedSum(), 1 + 2 * (std::exp(-1.0) + std::exp(-4.0)), 1e-12);

    // A flat plane stays flat (times the gain).
    std::vector<uint16_t> flat(size_t(kWidth) * 3, 20000);
    for (int32_t row = 0; row < 9; ++row) {
        filter.FilterRow(flat.data() + 1, 3, row);   // the middle samples of an RGB line
        if (row >= 4) {
            filter.FilterColumn(row - 2);
            for (int32_t x = 0; x < kWidth; ++x)
                ASSERT_EQ(filter.GetOutput()[x], 30000) << x;
        }
    }

    // Rows and columns against a numpy model; the first radius rows produce nothing.
    CGaussLineFilter model(kWidth, 5);
    ASSERT_TRUE(model.SetKernel(0.9, 1.6, nullptr));
    const int32_t r = model.GetRadius();
    const std::vector<uint16_t> plane = RandomPixels(kWidth * kRows / 3 + 1, 21);
    std::vector<double> ours;
    for (int32_t row = 0; row < kRows; ++row) {
        model.FilterRow(plane.data() + size_t(row) * kWidth, 1, row);
        ours.insert(ours.end(), model.GetRingRow(row), model.GetRingRow(row) + kWidth);
        const int32_t before = model.GetLastOutputRow();
        model.FilterColumn(row - r);
        if (row - r < r) {
            EXPECT_EQ(model.GetLastOutputRow(), before) << row - r;
            continue;
        }
        EXPECT_EQ(model.GetLastOutputRow(), row - r);
        ours.insert(ours.end(), model.GetOutput(), model.GetOutput() + kWidth);
    }
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::vector<double> data = {double(kWidth), double(kRows), 0.9, 1.6};
    data.insert(data.end(), plane.begin(), plane.begin() + kWidth * kRows);
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy(R"(
w, rows, gain, sigma = int(data[0]), int(data[1]), data[2], data[3]
img = data[4:4 + w * rows].reshape(rows, w)
k = [1.0]
while len(k) <= 5 and k[-1] >= 0.05:
    k.append(np.exp(-(len(k) / sigma) ** 2))
rad = len(k) - 1
kern = np.array(k); tot = kern[0] + 2 * kern[1:].sum()
def trunc16(v): return np.clip(np.trunc(v), 0, 65535)
filtered = []
for y in range(rows):
    src = img[y]; t = src.copy()
    for x in range(rad, w - rad):
        s = src[x] * kern[0]
        for j in range(1, rad + 1): s += (src[x - j] + src[x + j]) * kern[j]
        t[x] = trunc16(s / tot)
    filtered.append(t)
    out(t)
    c = y - rad
    if c >= rad:
        o = np.array(filtered[c]) * kern[0]
        for j in range(1, rad + 1): o = o + (filtered[c - j] + filtered[c + j]) * kern[j]
        out(trunc16(o * gain / tot))
)",
                         data, reference));
    ASSERT_EQ(reference.size(), ours.size());
    EXPECT_EQ(ours, reference);
}
