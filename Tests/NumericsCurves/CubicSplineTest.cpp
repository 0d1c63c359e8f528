/*
 * Tests the natural cubic spline: Init builds the table of second derivatives fY2 from the knots,
 * and splint reads a value from knots and table together. Evaluate wraps splint for a spline that
 * is already set up. The cases cover the knots themselves, continuation beyond them, agreement
 * with SciPy, and input that must be refused with a result code.
 */
#include "LogCapture.h"
#include "PythonReference.h"
#include "UCubicSpline.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {
double Evaluate(const CCubicSpline& spline, double x)
{
    double y = -1;
    EXPECT_EQ(splint(spline.fX, spline.fY, spline.fY2, spline.fN, &y, x), kNoErr);
    return y;
}
}   // namespace

TEST(CubicSpline, PassesThroughItsKnotsAndContinuesStraightLines)
{
    const double xs[] = {0, 1.5, 2, 4, 7};
    const double ys[] = {3, -1, 2, 2.5, 0};
    CCubicSpline spline;
    ASSERT_EQ(spline.Init(xs, ys, 5), kNoErr);
    EXPECT_EQ(spline.fY2[0], 0.0);   // natural ends
    EXPECT_EQ(spline.fY2[4], 0.0);
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(Evaluate(spline, xs[i]), ys[i]);

    const double lineX[] = {0, 1, 2, 3}, lineY[] = {0, 2, 4, 6};
    auto line = std::make_unique<CCubicSpline>();
    line->Init(lineX, lineY, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(line->fY2[i], 0.0);
    // Zero second derivatives make the end segments straight, so y = 2x carries on beyond the
    // knots.
    EXPECT_DOUBLE_EQ(Evaluate(*line, 5), 10);
    EXPECT_DOUBLE_EQ(Evaluate(*line, -2), -4);

    const double twoX[] = {1, 3}, twoY[] = {10, 20};
    line->Init(twoX, twoY, 2);   // replaces the earlier table
    // The slope is (20 - 10) / (3 - 1) = 5, so -1 gives 10 - 2 x 5 = 0 and 7 gives 20 + 4 x 5 =
    // 40.
    EXPECT_DOUBLE_EQ(Evaluate(*line, 2), 15);
    EXPECT_DOUBLE_EQ(Evaluate(*line, -1), 0);
    EXPECT_DOUBLE_EQ(Evaluate(*line, 7), 40);

    CCubicSpline neverSetUp;   // destroys without a table
}

// A natural spline evaluated inside and beyond its knots, as the callers' grid of five knots
// at 1, 4, 7, 10 and 12 is read at 0 to 13.
TEST(CubicSpline, AgreesWithAnIndependentNaturalSpline)
{
    const double xs[] = {1, 4, 7, 10, 12};
    const double ys[] = {0.9, 1.4, 1.1, 0.7, 1.3};
    std::string output;
    // The script repeats the knots, which must match xs and ys. Seventeen significant digits carry
    // a double over without loss.
    if (!RunPython(R"(
from scipy.interpolate import CubicSpline
s = CubicSpline([1, 4, 7, 10, 12], [0.9, 1.4, 1.1, 0.7, 1.3], bc_type='natural', extrapolate=True)
print(*['%.17g' % s(x / 4) for x in range(0, 53)])
)", output))
        GTEST_SKIP() << "python3-scipy is not installed";
    const auto expected = ParseValues<double>(output);
    ASSERT_EQ(expected.size(), 53u);
    CCubicSpline spline;
    ASSERT_EQ(spline.Init(xs, ys, 5), kNoErr);
    for (int i = 0; i < 53; ++i)
        EXPECT_NEAR(Evaluate(spline, i / 4.0), expected[size_t(i)], 1e-12) << "at " << i / 4.0;
}

TEST(CubicSpline, EqualKnotsAreReportedNotFatal)
{
    const double xs[] = {0, 1, 1, 2};
    const double ys[] = {0, 1, 2, 3};
    CCubicSpline spline;
    // Empties the log, so that the entry found below stems from this Init.
    TakeLogEntries();
    EXPECT_EQ(spline.Init(xs, ys, 4), kErrInvalidArgument);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCubicSpline::Init knot 2"));
    // Despite the error the table exists and is finite, unlike after the one-knot call below.
    ASSERT_NE(spline.fY2, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(std::isfinite(spline.fY2[i]));

    const double twins[] = {5, 5, 6};
    double y = 0;
    EXPECT_EQ(splint(twins, ys, spline.fY2, 3, &y, 4.0), kErrInvalidArgument);   // below two equal first knots
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Bad xa input to routine splint"));
    EXPECT_EQ(y, ys[0]);

    // One knot forms no segment. Init also drops the table of the earlier call, and splint must
    // then refuse the null table.
    EXPECT_EQ(spline.Init(xs, ys, 1), kErrInvalidArgument);
    EXPECT_EQ(spline.fY2, nullptr);
    EXPECT_EQ(splint(xs, ys, spline.fY2, 1, &y, 0.5), kErrInvalidArgument);
}
