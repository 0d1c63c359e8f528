/*
 * Checks the low-pass coefficient tables and the filters that run on them. The helpers in the
 * first unnamed namespace rebuild each table row from the bilinear Butterworth rule, and a second
 * test multiplies the rows out against SciPy's design, skipping itself when Python cannot supply
 * one. The filter tests then take coefficients from the same tables, feed them planes from seeded
 * generators and compare the output with an identity, a steady level, a hand-written model or a
 * twin filter. The order of the eight numbers in a section (three numerator terms, a zero, the
 * leading 1, two denominator terms, a zero) is shared by the whole file.
 */
#include "PythonReference.h"
#include "UIIRFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {
// The bilinear Butterworth section for period P and quality q, in double precision.
std::vector<double> Section(double period, double q)
{
    // Period 4 gives k = 1, so with q = 1/sqrt(2) norm is 1/3.41421 = 0.292893, the fifth-index
    // term vanishes and the next one is 0.585786 * 0.292893 = 0.171573. The numerator sums to 4 *
    // b0, which equals the denominator's sum, so a constant signal keeps its level.
    const double k = std::tan(std::numbers::pi / period);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double b0 = k * k * norm;
    return {b0, 2 * b0, b0, 0, 1, 2 * (k * k - 1) * norm, (1 - k / q + k * k) * norm, 0};
}

// Maps a table index to its cutoff period in samples: 1 to 9 pick the uneven short periods, and
// from 10 on the period is n - 4, so 10 gives 6 and 44 gives 40. Index 0 is the pass-through row
// and has no period; calling this with it would read before the array.
double PeriodOf(int32_t n)
{
    const double shortPeriods[] = {2.1, 2.3, 2.5, 2.75, 3, 3.5, 4, 4.5, 5};
    return n <= 9 ? shortPeriods[n - 1] : n - 4;
}

// Within one unit in the last place of the single-precision value.
void ExpectSingleOf(float stored, double exact)
{
    const float rounded = float(exact);
    // The target 2 * rounded + 1 lies above values greater than -1 and below values less than -1,
    // so nextafter takes a real step for both. For a rounded value of 0 the step is the smallest
    // subnormal, which in effect demands an exact zero.
    EXPECT_LE(std::fabs(stored - rounded), std::fabs(std::nextafter(rounded, 2 * rounded + 1) - rounded))
        << stored << " against " << exact;
}
}   // namespace

TEST(IIRTables, CheckValuesAndTheButterworthRule)
{
    float second[8], fourth[16];
    GetLowPass2OrderFloat(second, 7);
    GetLowPass4OrderFloat(fourth, 7);
    EXPECT_NEAR(second[0], 0.292893231, 1e-9);
    EXPECT_EQ(second[5], 0.0f);
    EXPECT_NEAR(second[6], 0.171572879, 1e-9);
    // At period 4 the first fourth-order section has 1/q = 2 cos(3 pi / 8) = 0.765367, hence
    // 1/2.765367 = 0.361616. The second has 1/q = 1.847759, hence 1/3.847759 = 0.259892.
    EXPECT_NEAR(fourth[0], 0.361616, 1e-6);
    EXPECT_NEAR(fourth[6], 0.446463, 1e-6);
    EXPECT_NEAR(fourth[8], 0.259892, 1e-6);
    EXPECT_NEAR(fourth[14], 0.0395661, 1e-7);
    GetLowPass2OrderFloat(second, 1);
    EXPECT_NEAR(second[0], 0.899606943, 1e-8);
    EXPECT_NEAR(second[5], 1.78910959, 1e-7);
    EXPECT_NEAR(second[6], 0.809318125, 1e-8);
    GetLowPass2OrderFloat(second, 44);
    EXPECT_NEAR(second[0], 0.00554271694, 5e-10);   // one unit in the last place
    EXPECT_NEAR(second[5], -1.77863181, 1e-7);
    EXPECT_NEAR(second[6], 0.800802648, 1e-8);

    // Index 0 is the identity section: output equals input because just the first numerator term
    // and the leading denominator term are 1.
    GetLowPass2OrderFloat(second, 0);
    EXPECT_EQ(std::vector<float>(second, second + 8), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0}));
    for (int32_t n = 1; n < kLowPassIndexCount; ++n) {
        SCOPED_TRACE(testing::Message() << "index " << n);
        GetLowPass2OrderFloat(second, n);
        GetLowPass4OrderFloat(fourth, n);
        const auto s2 = Section(PeriodOf(n), 1 / std::sqrt(2.0));
        // The fourth-order filter is a cascade of two sections whose qualities come from the
        // Butterworth pole angles; the lower-angle cosine pair must stay in this order, since the
        // table stores the 3 pi / 8 section first.
        const auto s4a = Section(PeriodOf(n), 1 / (2 * std::cos(3 * std::numbers::pi / 8)));
        const auto s4b = Section(PeriodOf(n), 1 / (2 * std::cos(std::numbers::pi / 8)));
        for (int i = 0; i < 8; ++i) {
            // The computed rule leaves a tiny nonzero residue here, and the tolerance shrinks with
            // the value, so a stored 0 would not pass. The skip covers this term in both
            // fourth-order sections too.
            if (n == 7 && i == 5)
                continue;   // exactly 0 where the rule gives 0 up to rounding
            ExpectSingleOf(second[i], s2[size_t(i)]);
            ExpectSingleOf(fourth[i], s4a[size_t(i)]);
            ExpectSingleOf(fourth[8 + i], s4b[size_t(i)]);
        }
    }

    int32_t fixed[16];
    GetLowPass4OrderFixed(fixed, 7, 14);
    GetLowPass4OrderFloat(fourth, 7);
    // With 14 fraction bits the scale is 2^14 = 16384, and the conversion cuts toward zero rather
    // than rounding: 0.361616 * 16384 = 5924.7 is stored as 5924.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(fixed[i], int32_t(fourth[i] * 16384.0f));
    GetLowPass2OrderFixed(fixed, 0, 12);
    EXPECT_EQ(fixed[0], 4096);
    EXPECT_EQ(fixed[4], 4096);
}

// Every row against the filter design of the system's numeric library: the fourth-order
// cascade multiplied out against its transfer function.
TEST(IIRTables, AgreeWithAnIndependentFilterDesign)
{
    std::string output;
    // The period list must run in the same order as PeriodOf for indices 1 to 44, because the
    // results are matched by position alone. SciPy takes the cutoff as a fraction of the Nyquist
    // frequency, hence 2 / p.
    if (!RunPython(R"(
from scipy.signal import butter
periods = [2.1, 2.3, 2.5, 2.75, 3, 3.5, 4, 4.5, 5] + list(range(6, 41))
for p in periods:
    for order in (2, 4):
        b, a = butter(order, 2.0 / p)
        print(*['%.12g' % v for v in list(b) + list(a)])
)", output))
        GTEST_SKIP() << "python3-scipy is not installed";
    const auto values = ParseValues<double>(output);
    // Each period prints 3 + 3 numbers for order 2 and 5 + 5 for order 4, 704 in all. The check
    // must stop the test on a mismatch, since the loops below index values without a bound check.
    ASSERT_EQ(values.size(), 44u * (6 + 10));
    size_t at = 0;
    for (int32_t n = 1; n < kLowPassIndexCount; ++n) {
        SCOPED_TRACE(testing::Message() << "index " << n);
        float s[16];
        GetLowPass2OrderFloat(s, n);
        // The literal 1 is the leading denominator coefficient, which SciPy prints as well, so the
        // array follows the printed order: three numerator terms, then three denominator terms.
        const double ours2[6] = {s[0], s[1], s[2], 1, s[5], s[6]};
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(ours2[i], values[at++], 2e-7);
        GetLowPass4OrderFloat(s, n);
        // (b0 + b1 z + b2 z^2)(b0' + b1' z + b2' z^2), and the same for the denominators.
        const double b[3] = {s[0], s[1], s[2]}, a[3] = {1, s[5], s[6]};
        const double b2[3] = {s[8], s[9], s[10]}, a2[3] = {1, s[13], s[14]};
        // Polynomial products accumulate by the sum of the exponents, so both arrays have to start
        // at zero. The denominator terms grow to several units for long periods, which is why
        // their absolute tolerance is wider than the numerator's.
        double bb[5] = {}, aa[5] = {};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                bb[i + j] += b[i] * b2[j];
                aa[i + j] += a[i] * a2[j];
            }
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(bb[i], values[at++], 2e-7);
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(aa[i], values[at++], 1e-6);
    }
}

namespace {
template <class T>
std::vector<T> Plane(int32_t width, int32_t height, uint32_t seed, int32_t low, int32_t high)
{
    // The fixed seed repeats the same plane on each run with a given standard library. Both bounds
    // are inclusive and values are drawn as int32_t before conversion, so low and high must fit in
    // T.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(low, high);
    std::vector<T> plane(size_t(width) * height);
    for (T& v : plane)
        v = T(value(random));
    return plane;
}
}   // namespace

TEST(IIRFilters, IndexZeroPassesThePlaneThrough)
{
    const int32_t w = 24, h = 10;
    const auto s16 = Plane<int16_t>(w, h, 1, 0, 3000);
    const auto u16 = Plane<uint16_t>(w, h, 2, 0, 65535);
    const auto f = Plane<float>(w, h, 3, 0, 65535);
    tFixedSection one;
    tFixedSections2 two;
    // The fraction bits given to the table and to the filter constructor have to match; with 14 in
    // both, the factor 16384 cancels and samples return unchanged.
    GetLowPass2OrderFixed(one.data(), 0, 14);
    GetLowPass4OrderFixed(two.data(), 0, 14);
    float c2[8], c4[16];
    GetLowPass2OrderFloat(c2, 0);
    GetLowPass4OrderFloat(c4, 0);

    std::vector<int16_t> outS(s16.size());
    C2DIIRFilter2Order_Short(w, h, 14, 0).Filter(s16.data(), outS.data(), one);
    EXPECT_EQ(outS, s16);
    C2DIIRFilter4Order_Short(w, h, 14, 0).Filter(s16.data(), outS.data(), two);
    EXPECT_EQ(outS, s16);
    std::vector<uint16_t> outU(u16.size());
    C2DIIRFilter2Order_UShort(w, h, 14, 0).Filter(u16.data(), outU.data(), one);
    EXPECT_EQ(outU, u16);
    std::vector<float> outF(f.size());
    C2DIIRFilter2Order_Float(w, h).Filter(f.data(), outF.data(), w, h, c2, 65534, -65534);
    // The input range reaches 65535 but the upper limit is 65534, so a sample at the very top is
    // expected to come back one lower.
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_EQ(outF[i], std::min(f[i], 65534.0f));
    C2DIIRFilter4Order_FloatSSE2(w, h).Filter(f.data(), outF.data(), w, h, c4, 65534, -65534);
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_EQ(outF[i], std::min(f[i], 65534.0f));
}

TEST(IIRFilters, ConstantPlanesKeepTheirLevelInside)
{
    const int32_t w = 400, h = 300;
    std::vector<float> plane(size_t(w) * h, 1000.0f), out(plane.size());
    for (const int32_t index : {5, 10, 20}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        float c2[8], c4[16];
        GetLowPass2OrderFloat(c2, index);
        GetLowPass4OrderFloat(c4, index);
        C2DIIRFilter2Order_Float(w, h).Filter(plane.data(), out.data(), w, h, c2, 65534, -65534);
        // The checked sample sits in the middle of the plane, far from the edges, where the
        // start-up transients have died away and the unit gain for constant input shows.
        EXPECT_NEAR(out[size_t(150) * w + 200], 1000.0f, 0.05f);
        EXPECT_LT(out[0], 999.0f);   // the rows start up from zero state
        C2DIIRFilter4Order_Float(w, h).Filter(plane.data(), out.data(), w, h, c4, 65534, -65534);
        EXPECT_NEAR(out[size_t(150) * w + 200], 1000.0f, 0.05f);
    }
}

TEST(IIRFilters, LimitsAndFixedPointTwins)
{
    const int32_t w = 32, h = 12;
    float c2[8];
    GetLowPass2OrderFloat(c2, 12);
    // Input above the upper limit enters the recursion at the limit.
    auto plane = Plane<float>(w, h, 4, 0, 3000);
    auto limited = plane;
    for (float& v : limited)
        v = std::min(v, 1000.0f);
    std::vector<float> a(plane.size()), b(plane.size());
    C2DIIRFilter2Order_Float filter(w, h);
    // The samples are never negative, so the lower limit of 0 changes no input and just the upper
    // limit matters. Exact equality also means that overshoot past 1000 must be the same in both
    // runs.
    filter.Filter(plane.data(), a.data(), w, h, c2, 1000, 0);
    filter.Filter(limited.data(), b.data(), w, h, c2, 65534, -65534);
    EXPECT_EQ(a, b);

    // The signed and unsigned fixed-point filters share their arithmetic while nothing is
    // limited or wraps.
    tFixedSection section;
    GetLowPass2OrderFixed(section.data(), 12, 12);
    const auto s16 = Plane<int16_t>(w, h, 5, 100, 1000);
    const std::vector<uint16_t> u16(s16.begin(), s16.end());
    std::vector<int16_t> outS(s16.size());
    std::vector<uint16_t> outU(u16.size());
    C2DIIRFilter2Order_Short(w, h, 12, 0).Filter(s16.data(), outS.data(), section);
    C2DIIRFilter2Order_UShort(w, h, 12, 0).Filter(u16.data(), outU.data(), section);
    // The signed output is converted so that both sides have one type; a negative sample would
    // become a large unsigned one and fail the comparison.
    EXPECT_EQ(std::vector<uint16_t>(outS.begin(), outS.end()), outU);
}

// The unsigned fixed-point filter of one line written out: every pass reads the stored samples,
// which are limited to 0..65535, while its own outputs stay unlimited in its state. The column
// passes of a one-line plane are one step down from zero state and one step up from there.
TEST(IIRFilters, UnsignedFixedPointLimitsWhatItStoresNotWhatItRemembers)
{
    tFixedSection c;
    GetLowPass2OrderFixed(c.data(), 1, 12);   // a cutoff near Nyquist rings at every edge
    std::vector<uint16_t> line(64);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = (i / 5) % 2 ? 40000 : 0;

    int32_t limited = 0;
    // The 64-bit arguments keep the products from overflowing 32 bits before the shift. The right
    // shift rounds downward, so a sum of -1 gives -1 and not 0; a division by 4096 would differ on
    // negative sums.
    const auto step = [&](int64_t x, int64_t x1, int64_t x2, int64_t y1, int64_t y2) {
        return int32_t((c[0] * x + c[1] * x1 + c[2] * x2 - c[5] * y1 - c[6] * y2) >> 12);
    };
    const auto store = [&](int32_t y) {
        limited += y < 0 || y > 65535;
        return uint16_t(std::clamp(y, 0, 65535));
    };
    const int32_t n = int32_t(line.size());
    std::vector<uint16_t> expected(line.size());
    // The backward pass takes its input from what the forward pass stored, and reads each sample
    // before overwriting it. The state starts from zero for each direction.
    for (const bool backward : {false, true}) {
        int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = backward ? n - 1 - k : k;
            const int32_t x = backward ? expected[size_t(i)] : line[size_t(i)];
            const int32_t y = step(x, x1, x2, y1, y2);
            expected[size_t(i)] = store(y);
            // The older values must be shifted first, or both history slots would hold the newest
            // sample. Here y goes in unlimited, while x came from the stored line.
            x2 = x1, x1 = x, y2 = y1, y1 = y;
        }
    }
    for (uint16_t& v : expected) {
        // The original sample is kept in x before v is overwritten, because the upward step needs
        // it as its previous input, together with the unlimited down as its previous output.
        const int32_t down = step(v, 0, 0, 0, 0), x = v;
        v = store(down);
        v = store(step(v, x, 0, down, 0));
    }
    // Without at least one limited sample, the comparison could not tell limited storage from
    // limited state.
    ASSERT_GT(limited, 0);

    std::vector<uint16_t> out(line.size());
    C2DIIRFilter2Order_UShort(n, 1, 12, 0).Filter(line.data(), out.data(), c);
    EXPECT_EQ(out, expected);
}

TEST(IIRFilters, SSE2TwinsEqualThePlainFilters)
{
    // 37 rows are nine groups of four and one row left over.
    const int32_t w = 64, h = 37;   // rows beyond the last group of four included
    const auto plane = Plane<float>(w, h, 6, 0, 40000);
    for (const int32_t index : {1, 7, 20, 44}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        float c2[8], c4[16];
        GetLowPass2OrderFloat(c2, index);
        GetLowPass4OrderFloat(c4, index);
        std::vector<float> plain(plane.size()), sse2(plane.size());
        C2DIIRFilter2Order_Float(w, h).Filter(plane.data(), plain.data(), w, h, c2, 65534, -65534);
        C2DIIRFilter2Order_FloatSSE2(w, h).Filter(plane.data(), sse2.data(), w, h, c2, 65534, -65534);
        // The vectors are compared exactly, so a different order of float operations that changes
        // the rounding in one twin fails here.
        EXPECT_EQ(plain, sse2);
        C2DIIRFilter4Order_Float(w, h).Filter(plane.data(), plain.data(), w, h, c4, 65534, -65534);
        C2DIIRFilter4Order_FloatSSE2(w, h).Filter(plane.data(), sse2.data(), w, h, c4, 65534, -65534);
        EXPECT_EQ(plain, sse2);
    }

    // Lines that fill no whole blocks of four are filtered whole, by the plain filter.
    const int32_t odd = 30;
    float c4[16];
    GetLowPass4OrderFloat(c4, 9);
    // The -1 fill lies below the lower limit of 0, so a sample left unwritten stands out. The
    // wider plane is reread with 30 samples to a row, which is no multiple of four.
    std::vector<float> plain(size_t(odd) * h), sse2(plain.size(), -1.0f);
    C2DIIRFilter4Order_Float(odd, h).Filter(plane.data(), plain.data(), odd, h, c4, 1000, 0);
    C2DIIRFilter4Order_FloatSSE2(odd, h).Filter(plane.data(), sse2.data(), odd, h, c4, 1000, 0);
    EXPECT_EQ(plain, sse2);
}
