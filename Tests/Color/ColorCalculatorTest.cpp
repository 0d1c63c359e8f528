#include "NumpyReference.h"
#include "UColorCalculator.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

void ExpectNear(const Matrix3x1& actual, const Matrix3x1& expected, double tolerance)
{
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(actual[c], expected[c], tolerance) << "channel " << c;
}

}   // namespace

TEST(ColorCalculator, ConvertsToWorkingSpacesWithClamping)
{
    CColorCalculator calculator;
    ExpectNear(calculator.GetXYZ(), Matrix3x1(1, 1, 1), 0);
    EXPECT_FALSE(calculator.IsOutOfGamut());

    // (1, 1, 1) lies outside sRGB: linear (1.0263, 0.9708, 1.2487) before clamping.
    ExpectNear(CColorCalculator::GetRGBToXYZMatrix(1).Inverse() * calculator.GetXYZ(), Matrix3x1(1.0263, 0.9708, 1.2487),
               0.0001);
    const Matrix3x1 linear = calculator.GetRGB(1, true);
    EXPECT_TRUE(calculator.IsOutOfGamut());
    EXPECT_EQ(linear[0], 1);
    EXPECT_NEAR(linear[1], 0.9708, 0.0001);
    EXPECT_EQ(linear[2], 1);
    EXPECT_DOUBLE_EQ(calculator.GetRGB(1, false)[1], CColorCalculator::Compand(1, linear[1]));

    // D50 white in ProPhoto is white, red and blue a hair above 1.
    calculator.SetXYZ(Matrix3x1(0.96422, 1, 0.82521));
    const Matrix3x3 prophoto = CColorCalculator::GetRGBToXYZMatrix(4);
    const Matrix3x1 unclamped = prophoto.Inverse() * calculator.GetXYZ();
    EXPECT_GT(unclamped[0], 1);
    EXPECT_GT(unclamped[2], 1);
    ExpectNear(calculator.GetRGB(4, true), Matrix3x1(1, 1, 1), 0.0004);
    EXPECT_TRUE(calculator.IsOutOfGamut());

    // A colour inside the cube clears the flag again, and an unclamped request keeps the values.
    calculator.SetXYZ(prophoto * Matrix3x1(0.2, 0.5, 0.7));
    ExpectNear(calculator.GetRGB(4, true), Matrix3x1(0.2, 0.5, 0.7), 1e-12);
    EXPECT_FALSE(calculator.IsOutOfGamut());
    calculator.SetXYZ(Matrix3x1(0.96422, 1, 0.82521));
    EXPECT_GT(calculator.GetLinearRGB(prophoto, false)[0], 1);
    EXPECT_FALSE(calculator.IsOutOfGamut());
}

TEST(ColorCalculator, RoundTripsThroughEveryForm)
{
    for (int32_t space = 0; space < kWorkingSpaceCount; ++space) {
        SCOPED_TRACE(space);
        CColorCalculator calculator;
        Matrix3x1 rgb(0.3, 0.6, 0.05);
        calculator.SetFromRGB(rgb, space, false);
        ExpectNear(calculator.GetRGB(space, false), Matrix3x1(0.3, 0.6, 0.05), 1e-9);
        calculator.SetFromYCbCr(Matrix3x1(0.5, 0.1, -0.05), space, false);
        ExpectNear(calculator.GetYCbCr(space, false), Matrix3x1(0.5, 0.1, -0.05), 1e-9);
    }
    CColorCalculator calculator;
    for (const Matrix3x1 lab : {Matrix3x1(50, 20, -30), Matrix3x1(5, 1, -2), Matrix3x1(95, -60, 80)}) {
        calculator.SetFromLab(lab, 5);
        ExpectNear(calculator.GetLab(5), lab, 1e-9);
    }
    calculator.SetxyY(0.3, 0.4, 0.5);
    ExpectNear(calculator.GetxyY(), Matrix3x1(0.3, 0.4, 0.5), 1e-12);
}

TEST(ColorCalculator, EdgesOfChromaticityAndTables)
{
    CColorCalculator calculator;
    calculator.SetXYZ(Matrix3x1(0, 0, 0));
    const Matrix3x1 black = calculator.GetxyY();
    EXPECT_NEAR(black[0], 0.34567, 0.000005);
    EXPECT_NEAR(black[1], 0.35850, 0.000005);
    EXPECT_EQ(black[2], 0);
    // Values that sum to zero have no chromaticity either; no division by zero.
    calculator.SetXYZ(Matrix3x1(1, 0, -1));
    EXPECT_TRUE(std::isfinite(calculator.GetxyY()[0]));

    calculator.SetXYZ(Matrix3x1(1, 1, 1));
    calculator.SetxyY(0.3, 0.00001, 1);
    ExpectNear(calculator.GetXYZ(), Matrix3x1(0, 0, 0), 0);

    double x = -1, y = -1;
    for (int32_t temperature : {3999, 25001, -5, 0}) {
        EXPECT_EQ(CColorCalculator::DaylightChromaticity(temperature, x, y), kErrInvalidArgument) << temperature;
        EXPECT_EQ(x, -1);
        EXPECT_EQ(y, -1);
    }
    ASSERT_EQ(CColorCalculator::DaylightChromaticity(7000, x, y), 0);
    const double u = 1.0 / 7000;
    EXPECT_DOUBLE_EQ(x, -4.6070e9 * u * u * u + 2.9678e6 * u * u + 99.11 * u + 0.244063);
    EXPECT_EQ(CColorCalculator::DaylightChromaticity(25000, x, y), 0);

    const Matrix3x1 d50 = CColorCalculator::GetWhitePoint(3);
    ExpectNear(d50, Matrix3x1(0.96422, 1, 0.82521), 0);
    for (int32_t index : {11, -1})
        ExpectNear(CColorCalculator::GetWhitePoint(index), d50, 0);
    ExpectNear(CColorCalculator::GetWhitePoint(0), Matrix3x1(1.0985, 1, 0.35585), 0);
    for (int32_t space : {8, 100, -1})
        for (int32_t i = 0; i < 9; ++i)
            EXPECT_EQ(CColorCalculator::GetRGBToXYZMatrix(space).GetElement(i), kWorkingSpaceMatrices[2][i]) << space;
}

TEST(ColorCalculator, CompandingCurvesInvertEachOther)
{
    const double epsilon = kLabEpsilon;
    const std::vector<double> values = {0,   1e-6, 0.0031308, 0.0031309, 0.04045 / 12.92, epsilon, epsilon * (1 + 1e-12),
                                        0.01, 0.18, 0.5,       0.99,      1};
    // The sRGB curve's two thresholds (0.0031308 and 0.04045 / 12.92) miss each other by 5e-9
    // in the standard itself, so between them the round trip is only that close.
    const struct {
        int32_t fSpace;
        double fTolerance;
    } curves[] = {{0, 1e-12}, {1, 1e-8}, {3, 1e-12}};   // gamma 2.2, sRGB, L*
    for (const auto& curve : curves)
        for (double v : values) {
            SCOPED_TRACE(testing::Message() << "space " << curve.fSpace << " v " << v);
            EXPECT_NEAR(CColorCalculator::Linearize(curve.fSpace, CColorCalculator::Compand(curve.fSpace, v)), v,
                        curve.fTolerance);
        }
    // The L* curve's two pieces meet at epsilon (0.08 encoded).
    EXPECT_NEAR(CColorCalculator::Compand(3, epsilon), 0.08, 1e-15);
    EXPECT_NEAR(1.16 * std::cbrt(epsilon) - 0.16, 0.08, 1e-15);
    EXPECT_EQ(CColorCalculator::Compand(7, 0.5), std::pow(0.5, 1 / 2.2));
}

// L*a*b*, xyY and the daylight locus against the CIE formulas written out in numpy.
TEST(ColorCalculator, MatchesTheCieFormulas)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const std::vector<double> colours = {0.2, 0.3, 0.1,  0.005, 0.004, 0.003, 0.9, 1.0, 0.8,
                                         0.5, 0.2, 0.05, 0.001, 0.01,  0.2,   0.0, 0.0, 0.0001};
    const std::vector<int32_t> temperatures = {4000, 5003, 6500, 7000, 7001, 10000, 25000};
    std::vector<double> data = colours;
    data.insert(data.end(), temperatures.begin(), temperatures.end());
    const std::string script = R"(
eps = 216 / 24389; kappa = 24389 / 27
white = np.array([0.96422, 1.0, 0.82521])
xyz = data[:18].reshape(6, 3)
def f(r):
    return np.where(r > eps, np.cbrt(r), (kappa * r + 16) / 116)
fx, fy, fz = [f(xyz[:, i] / white[i]) for i in range(3)]
out(np.stack([116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)], axis=1))
s = xyz.sum(axis=1)
out(np.stack([xyz[:, 0] / s, xyz[:, 1] / s], axis=1))
t = data[18:]
x = np.where(t <= 7000, -4.6070e9 / t**3 + 2.9678e6 / t**2 + 99.11 / t + 0.244063,
             -2.0064e9 / t**3 + 1.9018e6 / t**2 + 247.48 / t + 0.23704)
out(np.stack([x, -3 * x * x + 2.87 * x - 0.275], axis=1))
)";
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(script, data, expected));
    ASSERT_EQ(expected.size(), 18u + 12u + 14u);
    CColorCalculator calculator;
    for (int32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        calculator.SetXYZ(Matrix3x1(&colours[3 * i]));
        ExpectNear(calculator.GetLab(3), Matrix3x1(&expected[3 * i]), 1e-9);
        const Matrix3x1 xyY = calculator.GetxyY();
        EXPECT_NEAR(xyY[0], expected[18 + 2 * i], 1e-9);
        EXPECT_NEAR(xyY[1], expected[18 + 2 * i + 1], 1e-9);
        // And back from L*a*b* to the colour.
        calculator.SetFromLab(Matrix3x1(&expected[3 * i]), 3);
        ExpectNear(calculator.GetXYZ(), Matrix3x1(&colours[3 * i]), 1e-9);
    }
    for (size_t i = 0; i < temperatures.size(); ++i) {
        double x = 0, y = 0;
        ASSERT_EQ(CColorCalculator::DaylightChromaticity(temperatures[i], x, y), 0);
        EXPECT_NEAR(x, expected[30 + 2 * i], 1e-9) << temperatures[i];
        EXPECT_NEAR(y, expected[30 + 2 * i + 1], 1e-9) << temperatures[i];
    }
}
