/*
 * Checks the two-dimensional complex, real, cosine and sine transforms against direct sums in long
 * double and against inputs whose spectrum is known. sPlane owns the samples and supplies the row
 * pointers the transforms take. The transforms work in place, so a test copies the plane first and
 * hands the untouched copy to DirectDFT or DirectTrig. Each transform also needs a CFFTWorkspace
 * made for the plane's size. The inverses are unscaled, so round trips multiply by 2 / (N1 N2) for
 * the real transform and 4 / (N1 N2) for the cosine and sine ones before comparing.
 */
#include "UFFT2D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {
// A plane of n1 rows of n2 doubles with its row pointers.
struct sPlane {
    sPlane(int32_t n1, int32_t n2) : fN1(n1), fN2(n2), fData(size_t(n1) * n2), fRows(size_t(n1)) { Point(); }
    // The samples are copied but the row pointers are rebuilt. Copied pointers would still lead
    // into the other plane, and a transform of the copy would overwrite the original.
    sPlane(const sPlane& other) : fN1(other.fN1), fN2(other.fN2), fData(other.fData), fRows(size_t(fN1)) { Point(); }
    // A default assignment would copy the row pointers too, so it is ruled out.
    sPlane& operator=(const sPlane&) = delete;
    void Point()
    {
        for (int32_t r = 0; r < fN1; ++r)
            fRows[r] = fData.data() + size_t(r) * fN2;
    }
    // In a complex plane, column 2k holds the real part and column 2k + 1 the imaginary part of
    // sample k.
    double& at(int32_t r, int32_t c) { return fData[size_t(r) * fN2 + c]; }
    double** Rows() { return fRows.data(); }
    int32_t fN1, fN2;
    std::vector<double> fData;
    std::vector<double*> fRows;
};

sPlane RandomPlane(int32_t n1, int32_t n2, unsigned seed)
{
    sPlane p(n1, n2);
    // The fixed seed repeats the same plane on each run, so a failure can be reproduced.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1, 1);
    for (double& v : p.fData)
        v = value(random);
    return p;
}

// The direct double sum, in long double, as the reference of every transform below.
struct sDirect {
    long double fRe = 0, fIm = 0;
};

const long double kPi = 3.141592653589793238462643383279502884L;

// Sum x[j1][j2] exp(sign 2 pi i (j1 k1 / n1 + j2 k2 / n2)) over complex or real samples.
sDirect DirectDFT(const sPlane& x, bool complexSamples, int sign, int32_t k1, int32_t k2)
{
    // The width counts doubles, so a complex plane has half as many samples per row: 8 x 8 doubles
    // are 8 rows of 4 complex numbers, and k2 = 1 then advances a quarter turn per sample.
    const int32_t columns = complexSamples ? x.fN2 / 2 : x.fN2;
    sDirect sum;
    for (int32_t j1 = 0; j1 < x.fN1; ++j1)
        for (int32_t j2 = 0; j2 < columns; ++j2) {
            const long double angle = sign * 2 * kPi * ((long double)j1 * k1 / x.fN1 + (long double)j2 * k2 / columns);
            const long double re = complexSamples ? x.fData[size_t(j1) * x.fN2 + 2 * j2] : x.fData[size_t(j1) * x.fN2 + j2];
            const long double im = complexSamples ? x.fData[size_t(j1) * x.fN2 + 2 * j2 + 1] : 0;
            sum.fRe += re * std::cos(angle) - im * std::sin(angle);
            sum.fIm += re * std::sin(angle) + im * std::cos(angle);
        }
    return sum;
}

// Sum x cos or sin(pi (2 j1 + 1) k1 / (2 n1)) times the same in the other dimension.
long double DirectTrig(const sPlane& x, bool sine, int32_t k1, int32_t k2)
{
    long double sum = 0;
    for (int32_t j1 = 0; j1 < x.fN1; ++j1)
        for (int32_t j2 = 0; j2 < x.fN2; ++j2) {
            // Samples sit at half steps: with two rows, j1 = 1 and k1 = 1 give an angle of 3 pi /
            // 4.
            const long double a1 = kPi * (2 * j1 + 1) * k1 / (2 * x.fN1), a2 = kPi * (2 * j2 + 1) * k2 / (2 * x.fN2);
            sum += x.fData[size_t(j1) * x.fN2 + j2] * (sine ? std::sin(a1) * std::sin(a2) : std::cos(a1) * std::cos(a2));
        }
    return sum;
}

struct sShape {
    int32_t fN1, fN2;
};
// Square, wide and tall: the tall shapes need work areas sized from the row count.
const sShape kShapes[] = {{8, 8}, {16, 32}, {32, 16}, {64, 4}, {2, 2}, {4, 2}, {2, 8}};
// An absolute bound on unscaled results, used for the small and the large planes alike.
constexpr double kTolerance = 1e-10;

TEST(FFT2D, ComplexMatchesDirectSumBothSigns)
{
    for (const sShape& s : kShapes) {
        for (int sign : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << s.fN1 << "x" << s.fN2 << " sign " << sign);
            sPlane x = RandomPlane(s.fN1, s.fN2, 7);
            const sPlane input = x;
            CFFTWorkspace ws(s.fN1, s.fN2);
            ASSERT_TRUE(ComplexFFT2D(s.fN1, s.fN2, sign, x.Rows(), ws));
            for (int32_t k1 = 0; k1 < s.fN1; ++k1)
                for (int32_t k2 = 0; k2 < s.fN2 / 2; ++k2) {
                    const sDirect d = DirectDFT(input, true, sign, k1, k2);
                    EXPECT_NEAR(x.at(k1, 2 * k2), double(d.fRe), kTolerance);
                    EXPECT_NEAR(x.at(k1, 2 * k2 + 1), double(d.fIm), kTolerance);
                }
        }
    }
}

// Planes large enough for several radix-4 stages, a final radix-2 stage in either direction
// and columns in more than one strip, checked at sampled bins and through a round trip.
TEST(FFT2D, LargePlanesMatchDirectSumsAtSampledBins)
{
    for (const sShape& s : {sShape{128, 128}, sShape{64, 256}}) {
        SCOPED_TRACE(testing::Message() << s.fN1 << "x" << s.fN2);
        const sPlane input = RandomPlane(s.fN1, s.fN2, 23);
        std::mt19937 random(29);
        // Each direct sum visits the whole plane, so only a few bins are compared: the first, its
        // neighbour, the last and 12 random ones. The random k2 starts at 1, which for a width of
        // 128 gives 1 to 63 and avoids the packed column of the real transform.
        std::vector<std::pair<int32_t, int32_t>> bins = {{0, 0}, {1, 1}, {s.fN1 - 1, s.fN2 / 2 - 1}};
        for (int i = 0; i < 12; ++i)
            bins.emplace_back(int32_t(random() % uint32_t(s.fN1)), int32_t(1 + random() % uint32_t(s.fN2 / 2 - 1)));

        sPlane x = input;
        CFFTWorkspace ws(s.fN1, s.fN2);
        ASSERT_TRUE(ComplexFFT2D(s.fN1, s.fN2, -1, x.Rows(), ws));
        for (const auto& [k1, k2] : bins) {
            const sDirect d = DirectDFT(input, true, -1, k1, k2);
            EXPECT_NEAR(x.at(k1, 2 * k2), double(d.fRe), kTolerance) << k1 << ", " << k2;
            EXPECT_NEAR(x.at(k1, 2 * k2 + 1), double(d.fIm), kTolerance) << k1 << ", " << k2;
        }

        sPlane a = input;
        ASSERT_TRUE(RealFFT2D(ws, s.fN1, s.fN2, 1, a.Rows()));
        for (const auto& [k1, k2] : bins) {
            if (k2 == 0)
                continue;   // the packed column is checked on the small shapes
            const sDirect d = DirectDFT(input, false, 1, k1, k2);
            EXPECT_NEAR(a.at(k1, 2 * k2), double(d.fRe), kTolerance) << k1 << ", " << k2;
            EXPECT_NEAR(a.at(k1, 2 * k2 + 1), double(d.fIm), kTolerance) << k1 << ", " << k2;
        }
        ASSERT_TRUE(RealFFT2D(ws, s.fN1, s.fN2, -1, a.Rows()));
        // An assert stops at the first bad sample instead of reporting thousands.
        for (size_t i = 0; i < a.fData.size(); ++i)
            ASSERT_NEAR(a.fData[i] * 2 / (s.fN1 * s.fN2), input.fData[i], 1e-13);
    }
}

TEST(FFT2D, ComplexImpulseIsFlat)
{
    // The plane starts out as zeros, so one sample at the origin is the whole input. Every bin is
    // then exactly 1 + 0i, and the comparison allows no tolerance.
    sPlane x(8, 16);
    x.at(0, 0) = 1;
    CFFTWorkspace ws(8, 16);
    ASSERT_TRUE(ComplexFFT2D(8, 16, -1, x.Rows(), ws));
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 16; ++c)
            EXPECT_EQ(x.at(r, c), c % 2 == 0 ? 1.0 : 0.0);
}

TEST(FFT2D, RealForwardPacksTheSpectrum)
{
    for (const sShape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.fN1 << "x" << s.fN2);
        sPlane a = RandomPlane(s.fN1, s.fN2, 11);
        const sPlane input = a;
        CFFTWorkspace ws(s.fN1, s.fN2);
        ASSERT_TRUE(RealFFT2D(ws, s.fN1, s.fN2, 1, a.Rows()));
        const int32_t h1 = s.fN1 / 2, h2 = s.fN2 / 2;
        const auto R = [&](int32_t k1, int32_t k2) { return double(DirectDFT(input, false, 1, k1, k2).fRe); };
        const auto I = [&](int32_t k1, int32_t k2) { return double(DirectDFT(input, false, 1, k1, k2).fIm); };
        // Real input makes the spectrum symmetric, so the bins from k2 = 1 to h2 - 1 are stored as
        // plain pairs and the rest follow from them. Only k2 = 0 and k2 = h2 need the special
        // packing in columns 0 and 1.
        for (int32_t k1 = 0; k1 < s.fN1; ++k1)
            for (int32_t k2 = 1; k2 < h2; ++k2) {
                EXPECT_NEAR(a.at(k1, 2 * k2), R(k1, k2), kTolerance);
                EXPECT_NEAR(a.at(k1, 2 * k2 + 1), I(k1, k2), kTolerance);
            }
        // Columns 0 and 1 share two half columns of bins. In an 8 x 8 plane, row 3 holds the real
        // and imaginary part of bin (3, 0), while row 5 holds bin (3, 4) with the negated
        // imaginary part first and the real part second.
        for (int32_t k1 = 1; k1 < h1; ++k1) {
            EXPECT_NEAR(a.at(k1, 0), R(k1, 0), kTolerance);
            EXPECT_NEAR(a.at(k1, 1), I(k1, 0), kTolerance);
            EXPECT_NEAR(a.at(s.fN1 - k1, 1), R(k1, h2), kTolerance);
            EXPECT_NEAR(a.at(s.fN1 - k1, 0), -I(k1, h2), kTolerance);
        }
        // These four bins are purely real for real input, so each fits in one double. For the 2 x
        // 2 shape both loops above are empty and these four are the entire result.
        EXPECT_NEAR(a.at(0, 0), R(0, 0), kTolerance);
        EXPECT_NEAR(a.at(0, 1), R(0, h2), kTolerance);
        EXPECT_NEAR(a.at(h1, 0), R(h1, 0), kTolerance);
        EXPECT_NEAR(a.at(h1, 1), R(h1, h2), kTolerance);
    }
}

TEST(FFT2D, RealConstantImageHasOnlyTheMean)
{
    sPlane a(8, 8);
    for (double& v : a.fData)
        v = 0.75;
    CFFTWorkspace ws(8, 8);
    ASSERT_TRUE(RealFFT2D(ws, 8, 8, 1, a.Rows()));
    // Only the bin at the origin is left, holding the sum of all samples and not their average: 64
    // * 0.75 = 48.
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 8; ++c)
            EXPECT_NEAR(a.at(r, c), r == 0 && c == 0 ? 64 * 0.75 : 0.0, 1e-13);
}

TEST(FFT2D, RealInverseRestoresTheInputScaled)
{
    for (const sShape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.fN1 << "x" << s.fN2);
        sPlane a = RandomPlane(s.fN1, s.fN2, 13);
        const sPlane input = a;
        CFFTWorkspace ws(s.fN1, s.fN2);
        ASSERT_TRUE(RealFFT2D(ws, s.fN1, s.fN2, 1, a.Rows()));
        ASSERT_TRUE(RealFFT2D(ws, s.fN1, s.fN2, -1, a.Rows()));
        // For 8 x 8 the factor is 2 / 64, so the unscaled inverse returns 32 times the input.
        for (size_t i = 0; i < a.fData.size(); ++i)
            EXPECT_NEAR(a.fData[i] * 2 / (s.fN1 * s.fN2), input.fData[i], 1e-13);
    }
}

TEST(FFT2D, CosineAndSineMatchDirectSumsAndInvert)
{
    for (bool sine : {false, true}) {
        for (const sShape& s : kShapes) {
            SCOPED_TRACE(testing::Message() << (sine ? "DST " : "DCT ") << s.fN1 << "x" << s.fN2);
            sPlane a = RandomPlane(s.fN1, s.fN2, 17);
            const sPlane input = a;
            sPlane scratch(s.fN1, s.fN2);
            CFFTWorkspace ws(s.fN1, s.fN2);
            const auto transform = sine ? DST2D : DCT2D;
            // Here -1 selects the forward transform, while for RealFFT2D the forward sign is 1.
            ASSERT_TRUE(transform(s.fN1, s.fN2, -1, a.Rows(), scratch.Rows(), ws));
            for (int32_t k1 = 0; k1 < s.fN1; ++k1)
                for (int32_t k2 = 0; k2 < s.fN2; ++k2) {
                    // The sine transform keeps its index N at 0.
                    const int32_t i1 = sine && k1 == 0 ? s.fN1 : k1, i2 = sine && k2 == 0 ? s.fN2 : k2;
                    EXPECT_NEAR(a.at(k1, k2), double(DirectTrig(input, sine, i1, i2)), kTolerance);
                }
            // The unscaled type III, after halving row and column 0, inverts with 4 / (N1 N2).
            for (int32_t k = 0; k < s.fN2; ++k)
                a.at(0, k) *= 0.5;
            for (int32_t k = 0; k < s.fN1; ++k)
                a.at(k, 0) *= 0.5;
            ASSERT_TRUE(transform(s.fN1, s.fN2, 1, a.Rows(), scratch.Rows(), ws));
            for (size_t i = 0; i < a.fData.size(); ++i)
                EXPECT_NEAR(a.fData[i] * 4 / (s.fN1 * s.fN2), input.fData[i], 1e-12);
        }
    }
}

TEST(FFT2D, OneWorkspaceServesEveryTransformInTurn)
{
    // The cosine transforms enlarge the shared cosine table; the real transform must read it
    // at its own spacing afterwards, and the cosine transform must not be misled by the smaller
    // table the real transform built.
    const sPlane input = RandomPlane(32, 16, 19);
    sPlane scratch(32, 16);
    CFFTWorkspace shared(32, 16);
    // The steps run real, cosine, real on the shared workspace. A fresh workspace does the same
    // transform each time, so any difference comes from tables left by an earlier step.
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const bool cosine = step == 1;
        sPlane a = input, b = input;
        CFFTWorkspace fresh(32, 16);
        if (cosine) {
            ASSERT_TRUE(DCT2D(32, 16, -1, a.Rows(), scratch.Rows(), shared));
            ASSERT_TRUE(DCT2D(32, 16, -1, b.Rows(), scratch.Rows(), fresh));
        } else {
            ASSERT_TRUE(RealFFT2D(shared, 32, 16, 1, a.Rows()));
            ASSERT_TRUE(RealFFT2D(fresh, 32, 16, 1, b.Rows()));
        }
        for (size_t i = 0; i < a.fData.size(); ++i)
            ASSERT_NEAR(a.fData[i], b.fData[i], 1e-12);
    }
}

TEST(FFT2D, RefusesSizesOutsideTheWorkspace)
{
    sPlane a(8, 8);
    CFFTWorkspace ws(8, 8);
    // The refusals write messages to stderr. Capturing them keeps the test output quiet and lets
    // the last line check that something was reported.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RealFFT2D(ws, 16, 8, 1, a.Rows()));
    // A width of 6 would fit the workspace but is not a power of two. The call before it asks for
    // more rows than the workspace was made for, and the one after passes no rows at all.
    EXPECT_FALSE(ComplexFFT2D(8, 6, 1, a.Rows(), ws));
    EXPECT_FALSE(RealFFT2D(ws, 8, 8, 1, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}
}   // namespace
