/*
 * Checks dense matrix operations, least-squares fits and a line regression built on running sums
 * against hand-worked answers, refused inputs and numpy. Inputs are short literals or values from
 * fixed seeds. For a numpy comparison, RunNumpy gets the doubles the Python snippet sees as data,
 * and the reference vector receives what the snippet hands to out(), flattened in argument order.
 * Tests built wholly on numpy skip when it is absent, while the constrained fit drops just that
 * comparison. Failures show up as null matrices, empty vectors or sentinel values, in several
 * cases together with the exact text captured from stderr.
 */
#include "NumpyReference.h"
#include "ULeastSquares.h"
#include "ULinearRegression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {
// Fills the matrix row by row, so a literal reads like the matrix written out. The copy length
// comes from values alone, so the list must not hold more than rows x cols numbers; a longer one
// would write past the storage.
std::unique_ptr<matrix> Make(int32_t rows, int32_t cols, std::vector<double> values)
{
    auto m = std::make_unique<matrix>(rows, cols);
    std::copy(values.begin(), values.end(), m->Data());
    return m;
}

// The generator is local and seeded by the caller, so the same arguments repeat the same sequence,
// and two calls with one seed return equal vectors. Callers that need independent columns must
// pass different seeds.
std::vector<double> RandomValues(size_t n, unsigned seed, double low = -1, double high = 1)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(low, high);
    std::vector<double> v(n);
    for (double& d : v)
        d = value(random);
    return v;
}

TEST(Matrix, InversionAndProductsRefuseWhatTheyCannotDo)
{
    // The two 2x2 cases bracket the determinant limit: magnitude 1e-31 is refused and 1e-30
    // accepted, and the accepted one is negative to show that magnitude counts, not sign. In both
    // larger singular cases the second row is twice the first.
    const struct {
        const char* fWhat;
        std::unique_ptr<matrix> fMatrix;
        bool fInvertible;
    } cases[] = {
        {"2x2 determinant 1e-31", Make(2, 2, {1e-31, 0, 0, 1}), false},
        {"2x2 determinant -1e-30", Make(2, 2, {-1e-30, 0, 0, 1}), true},
        {"1x1 zero", Make(1, 1, {0}), false},
        {"3x3 singular", Make(3, 3, {1, 2, 3, 2, 4, 6, 1, 1, 1}), false},
        {"5x5 singular", Make(5, 5, {1, 2, 3, 4, 5, 2, 4, 6, 8, 10, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}), false},
        {"not square", Make(2, 3, {1, 2, 3, 4, 5, 6}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Capturing per case keeps one case's message from being counted for the next. A singular
        // matrix must report the abort, while a non-square one returns null without a word, hence
        // the separate square flag.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.fMatrix->invert() != nullptr, c.fInvertible);
        const std::string said = testing::internal::GetCapturedStderr();
        const bool square = c.fMatrix->Rows() == c.fMatrix->Cols();
        EXPECT_EQ(said, c.fInvertible || !square ? "" : "matrix::invert: not invertible, aborting inversion");
    }
    // A 2x3 times a 2x3 has inner sizes 3 and 2, which do not match, so the product is null, as it
    // is for a null operand.
    const auto a = Make(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(a->multiply(a.get()), nullptr);
    EXPECT_EQ(a->multiply(nullptr), nullptr);
}

TEST(Matrix, PrintsNameSizeAndRows)
{
    const auto m = Make(1, 3, {1, 0.5, -2});
    // The zeroed buffer keeps the text terminated, and fclose flushes the stream, so the
    // comparison has to come after it.
    char buffer[256] = {};
    FILE* file = fmemopen(buffer, sizeof buffer, "w");
    m->print(file, "mX");
    std::fclose(file);
    EXPECT_STREQ(buffer, "# matrix mX is [1 x 3]\n1\t0.5\t-2\t\n\n");
}

TEST(Matrix, InversesAgreeWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Several sizes are tried so that an inversion that treats small matrices separately is
    // covered as well as the general case.
    for (int32_t n : {2, 3, 4, 6}) {
        SCOPED_TRACE(n);
        const std::vector<double> values = RandomValues(size_t(n) * n, 31 + n);
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy("out(np.linalg.inv(data.reshape(" + std::to_string(n) + ", -1)))", values, reference));
        const auto inverse = Make(n, n, values)->invert();
        ASSERT_TRUE(inverse);
        // Stops before the loop if numpy returned another count, since the loop indexes the
        // inverse by the reference's size. The tolerance combines absolute and relative parts: an
        // element of 100 may differ by 1e-10 x 101.
        ASSERT_EQ(reference.size(), values.size());
        for (size_t i = 0; i < reference.size(); ++i)
            EXPECT_NEAR(inverse->Data()[i], reference[i], 1e-10 * (1 + std::fabs(reference[i])));
    }
}

TEST(LeastSquares, PolynomialFitsAgreeWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // 80 numbers make 40 points stored as x, y, x, y; the slices data[0::2] and data[1::2] take
    // them apart again in Python.
    const std::vector<double> pairs = RandomValues(2 * 40, 41, -2, 2);
    for (int32_t degree : {0, 1, 2, 4}) {
        SCOPED_TRACE(degree);
        std::vector<double> reference;
        // np.polyfit returns the highest power first, so the result is reversed to match
        // coefficients stored from the constant term up, and reversed back for np.polyval. The
        // mean squared residual is appended last, dividing by the number of points and not by the
        // degrees of freedom.
        ASSERT_TRUE(RunNumpy("x = data[0::2]; y = data[1::2]\nc = np.polyfit(x, y, " + std::to_string(degree) +
                                 ")[::-1]\nout(c, np.mean((y - np.polyval(c[::-1], x))**2))",
                             pairs, reference));
        double msr = 0;
        std::vector<double> residuals(40);
        const std::vector<double> c = LeastSquaresPolyFit(degree, pairs.data(), 40, &msr, residuals.data());
        // Degree 2 gives 3 coefficients, and the reference holds those 3 plus the mean squared
        // residual, hence the one extra entry.
        ASSERT_EQ(c.size() + 1, reference.size());
        for (size_t i = 0; i < c.size(); ++i)
            EXPECT_NEAR(c[i], reference[i], 1e-9);
        EXPECT_NEAR(msr, reference.back(), 1e-12);
    }
}

TEST(LeastSquares, PolynomialFitEdges)
{
    const double pairs[] = {0, 1, 1, 3, 2, 2, 4, 6};
    // The y values 1, 3, 2 and 6 sum to 12, and 12 / 4 = 3. The optional error outputs are left
    // out here.
    std::vector<double> c = LeastSquaresPolyFit(0, pairs, 4);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_DOUBLE_EQ(c[0], 3.0);   // degree 0: the mean

    // Starting values no perfect fit could produce, so outputs that were never written would fail
    // the checks below.
    double msr = -1;
    double residuals[4] = {9, 9, 9, 9};
    c = LeastSquaresPolyFit(3, pairs, 4, &msr, residuals);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_NEAR(msr, 0, 1e-18);   // degree n - 1 passes through every point
    for (double r : residuals)
        EXPECT_NEAR(r, 0, 1e-9);

    // Degree 4 needs five coefficients and there are four points. The two parts of the message
    // follow each other without a separator, and the comparison is exact.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LeastSquaresPolyFit(4, pairs, 4).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "not enough pointscannot fit 4th degree polynomial with 4 points");

    // All three points have x = 1, so the normal matrix for a line is {3, 3; 3, 3} with
    // determinant 0. The inversion reports first and the fit adds its own message, which fixes the
    // order of the text.
    const double sameX[] = {1, 1, 1, 2, 1, 3};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LeastSquaresPolyFit(1, sameX, 3).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "matrix::invert: not invertible, aborting inversioncannot fit: non-invertible matrix");
}

TEST(LeastSquares, SurfaceFitRecoversItsTermsInOrder)
{
    // z = sum of c_t x^i y^j with the terms ordered by the power of y first.
    const int32_t degree = 3;
    // Degree 3 has 4 + 3 + 2 + 1 = 10 terms: four powers of x without y, three with y, two with y
    // squared and one with y cubed. The distinct coefficients make a swapped pair of terms
    // visible.
    const std::vector<double> truth = {0.5, -1, 2, 0.25, 3, -0.5, 1.5, -2, 0.75, 1};   // 1 x x2 x3 y xy x2y y2 xy2 y3
    const auto surface = [&](double X, double Y) {
        return truth[0] + truth[1] * X + truth[2] * X * X + truth[3] * X * X * X + truth[4] * Y + truth[5] * X * Y +
               truth[6] * X * X * Y + truth[7] * Y * Y + truth[8] * X * Y * Y + truth[9] * Y * Y * Y;
    };
    // The seeds must differ: with one seed x and y would be equal, x and y terms would coincide
    // and the system would be singular.
    std::vector<double> x = RandomValues(60, 51), y = RandomValues(60, 52), z(60);
    for (size_t p = 0; p < z.size(); ++p)
        z[p] = surface(x[p], y[p]);
    sSurfacePoints points{60, x.data(), y.data(), z.data()};
    int32_t terms = 0;
    double msr = -1;
    const std::vector<double> c = LeastSquaresSurfaceFit(points, degree, &terms, &msr);
    ASSERT_EQ(terms, 10);
    for (size_t t = 0; t < truth.size(); ++t)
        EXPECT_NEAR(c[t], truth[t], 1e-9);
    EXPECT_NEAR(msr, 0, 1e-18);
    // A point outside the samples checks that the evaluation reads the coefficients in the same
    // order as the fit wrote them.
    EXPECT_NEAR(EvaluateSurfaceFit(c.data(), degree, 0.3, -0.7), surface(0.3, -0.7), 1e-9);

    const double origin[4] = {0, 0, 0, 0};   // four samples of one place cannot fix ten terms
    // Both coordinate arrays are the same zeros, and z lends its first four values.
    points = sSurfacePoints{4, origin, origin, z.data()};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LeastSquaresSurfaceFit(points, degree, &terms, &msr).empty());
    // The text is taken off the stream and dropped; ending the capture is what matters here.
    testing::internal::GetCapturedStderr();
    // After the successful fit terms was 10 and msr nearly 0, so these values prove that a failed
    // fit overwrites both outputs instead of leaving the old ones.
    EXPECT_EQ(terms, 0);
    EXPECT_EQ(msr, -1);
}

TEST(LeastSquares, ConstrainedFitKeepsWhiteAndAgreesWithNumpy)
{
    // 72 values: the first 36 fill X row by row and the other 36 fill Y, giving 12 samples of
    // three channels stored as columns.
    std::vector<double> samples = RandomValues(2 * 3 * 12, 61, 0.05, 1);   // X then Y, 3 x 12 each
    matrix X(3, 12), Y(3, 12), w(1, 3);
    std::copy(samples.begin(), samples.begin() + 36, X.Data());
    std::copy(samples.begin() + 36, samples.end(), Y.Data());
    const double white[3] = {1.0, 0.9, 1.1};
    std::copy(white, white + 3, w.Data());
    const std::unique_ptr<matrix> R = LeastSquaresSolveConstrained(X, Y, w);
    ASSERT_TRUE(R);
    // The constraint is that R maps (1, 1, 1) to white, which means that row r of R sums to
    // white[r]. It is held to 1e-12, tighter than the comparison of the elements below.
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(R->at(r, 0) + R->at(r, 1) + R->at(r, 2), white[r], 1e-12);

    // A condition instead of a skip, because the singular case further down has to run without
    // numpy too.
    if (NumpyAvailable()) {
        // The same minimum by Lagrange multipliers, one row of R at a time.
        std::vector<double> data = samples;
        // White goes behind the 72 samples, where the snippet reads it as data[72:].
        data.insert(data.end(), white, white + 3);
        std::vector<double> reference;
        // For one row the 4x4 system joins the three normal equations, doubled as the derivative
        // of the squared error, with the equation that the row sums to w[i]. The fourth unknown is
        // the multiplier, cut off by [:3].
        ASSERT_TRUE(RunNumpy("X = data[:36].reshape(3,12); Y = data[36:72].reshape(3,12); w = data[72:]\n"
                             "rows = []\n"
                             "for i in range(3):\n"
                             "    K = np.zeros((4,4)); K[:3,:3] = 2 * X @ X.T; K[:3,3] = 1; K[3,:3] = 1\n"
                             "    rhs = np.concatenate([2 * X @ Y[i], [w[i]]])\n"
                             "    rows.append(np.linalg.solve(K, rhs)[:3])\n"
                             "out(np.array(rows))",
                             data, reference));
        ASSERT_EQ(reference.size(), 9u);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(R->Data()[i], reference[i], 1e-10);
    }

    // Samples that are all grey leave the reduced system singular: no matrix, not a null one used.
    for (int i = 0; i < 12; ++i)
        X.at(0, i) = X.at(1, i) = X.at(2, i) = 0.5;
    // With equal channels, moving weight from one column of R to another changes no prediction, so
    // no single minimum exists.
    testing::internal::CaptureStderr();
    EXPECT_EQ(LeastSquaresSolveConstrained(X, Y, w), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST(LeastSquares, RobustLineFit)
{
    // The model is y = a + b x, so the first case has intercept 1 and slope 2. In the second, the
    // point at x = 4 is raised from 4 to 40.
    const struct {
        const char* fWhat;
        std::vector<double> fX, fY;
        double fA, fB;
    } cases[] = {
        {"points on a line", {0, 1, 2, 3, 4}, {1, 3, 5, 7, 9}, 1, 2},
        // Least squares would tilt towards the outlier; least absolute deviation ignores it.
        {"one outlier", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 40, 5, 6, 7, 8}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Left unset on purpose of the call: the three results are outputs, and their addresses
        // are passed in the order intercept, slope, deviation.
        double a, b, mad;
        RobustLineFit(c.fX.data(), c.fY.data(), int32_t(c.fX.size()), &a, &b, &mad);
        EXPECT_NEAR(a, c.fA, 0.05);
        EXPECT_NEAR(b, c.fB, 0.01);
        EXPECT_GE(mad, 0);
    }
    // An even count takes the lower of the two middle residuals as intercept.
    const double pairs[] = {0, 0, 1, 0, 2, 1, 3, 1};
    // The pairs version returns the same three results as a vector: intercept, slope, then the
    // deviation.
    const std::vector<double> fit = RobustLineFitPairs(pairs, 4);
    ASSERT_EQ(fit.size(), 3u);
    // The means are 1.5 and 0.5, the products of the deviations sum to 2 and the squared x
    // deviations to 5, so the slope is 2 / 5.
    double ordinary = 0.4;   // least-squares slope of these points
    // Rebuilds the residuals y - b x with the fitted slope. Of four sorted values the middle two
    // are at 1 and 2, and the intercept must equal the one at 1.
    const double r[4] = {0 - fit[1] * 0, 0 - fit[1] * 1, 1 - fit[1] * 2, 1 - fit[1] * 3};
    std::vector<double> sorted(r, r + 4);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_DOUBLE_EQ(fit[0], sorted[1]);
    EXPECT_NE(fit[1], ordinary);
    // Fewer than two distinct x define no slope.
    const double single[] = {1, 5};
    // A deviation of -1 marks the failed fit, since a real mean deviation cannot be negative.
    EXPECT_EQ(RobustLineFitPairs(single, 1)[2], -1);
}

// ---------------------------------------------------------------------------------------------

TEST(LinearRegression, EdgesOfTheRunningSums)
{
    // Four states of the sums: none, one point, three points sharing x = 3, and an exact line y =
    // 2x + 1.
    CLinearRegression empty, one, sameX, line;
    one.Add(2, 5);
    for (double y : {1.0, 2.0, 6.0})
        sameX.Add(3, y);
    for (double x : {0.0, 1.0, 2.0, 5.0})
        line.Add(x, 2 * x + 1);
    double slope, intercept;
    EXPECT_EQ(empty.Slope(), 0);
    // Without points the slope is 0 but the intercept is NaN, so a caller cannot mistake the
    // result for a line through the origin.
    empty.GetLine(slope, intercept);
    EXPECT_TRUE(std::isnan(intercept));
    one.GetLine(slope, intercept);
    EXPECT_EQ(slope, 0);
    EXPECT_EQ(intercept, 5);
    // No spread in x leaves the slope undefined, so the result is a level line through the mean of
    // y: (1 + 2 + 6) / 3 = 3.
    sameX.GetLine(slope, intercept);
    EXPECT_EQ(slope, 0);
    EXPECT_EQ(intercept, 3);
    EXPECT_DOUBLE_EQ(line.GetLine(slope, intercept), 0.5);
    EXPECT_DOUBLE_EQ(slope, 2);
    EXPECT_DOUBLE_EQ(intercept, 1);
    EXPECT_DOUBLE_EQ(line.Correlation(), 1);
    // The ratio is the line's y over x: at 2 it is 5 / 2 = 2.5. At 0 the division is avoided and 0
    // comes back.
    EXPECT_EQ(line.RatioAt(0), 0);
    EXPECT_DOUBLE_EQ(line.RatioAt(2), 2.5);

    // Works on a copy so that line stays as the reference. Taking a point out again restores the
    // sums up to rounding, hence a tolerance instead of equality.
    CLinearRegression restored = line;
    restored.Add(7, -3);
    restored.Remove(7, -3);
    EXPECT_NEAR(restored.Slope(), line.Slope(), 1e-12);
    CLinearRegression merged = one;
    merged.Merge(sameX);
    EXPECT_EQ(merged.Count(), 4u);
    EXPECT_FALSE(CLinearRegression::LineFromSums(slope, intercept, 4, 2, 10, 5, 1));
}

TEST(LinearRegression, AgreesWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // The second number of each pair is noise added to 0.3 x. Both sides build y from the same raw
    // pairs, so y itself is not sent.
    const std::vector<double> pairs = RandomValues(2 * 50, 71, -10, 10);
    CLinearRegression regression;
    for (size_t i = 0; i < pairs.size(); i += 2)
        regression.Add(pairs[i], 0.3 * pairs[i] + pairs[i + 1]);
    std::vector<double> reference;
    // abs() is there because Correlation() is compared as a magnitude, and ddof=1 divides by n -
    // 1, here 49, as the sample variances do.
    ASSERT_TRUE(RunNumpy("x = data[0::2]; y = 0.3 * x + data[1::2]\n"
                         "s, i = np.polyfit(x, y, 1)\n"
                         "out(s, i, abs(np.corrcoef(x, y)[0, 1]), np.var(x, ddof=1), np.var(y, ddof=1), np.std(y, ddof=1))",
                         pairs, reference));
    ASSERT_EQ(reference.size(), 6u);
    double slope, intercept;
    regression.GetLine(slope, intercept);
    EXPECT_NEAR(slope, reference[0], 1e-12);
    EXPECT_NEAR(intercept, reference[1], 1e-12);
    EXPECT_NEAR(regression.Correlation(), reference[2], 1e-12);
    EXPECT_NEAR(regression.VarianceX(), reference[3], 1e-10);
    EXPECT_NEAR(regression.VarianceY(), reference[4], 1e-10);
    EXPECT_NEAR(regression.StdDevY(), reference[5], 1e-10);
}
}   // namespace

// The solve sums its normal equations straight from X; the result is the one the products with
// the transposed copy give, bit for bit, for every size of fit (and none for a singular one).
TEST(LeastSquares, SolveEqualsTheProductsWithTheTransposedCopy)
{
    std::mt19937 random(1789);
    std::uniform_real_distribution<double> value(-3000, 3000);
    // Each entry is the rows of X, the number of samples and the rows of y.
    const int32_t sizes[][3] = {{1, 1, 1}, {2, 5, 1}, {3, 400, 1}, {3, 13000, 1}, {4, 9, 2}, {6, 50, 3}};
    for (const auto& [p, n, m] : sizes) {
        SCOPED_TRACE(testing::Message() << p << " x " << n << ", " << m);
        matrix X(p, n), y(m, n);
        for (int32_t k = 0; k < n; ++k) {
            // Row 0 is the constant term. Row r is scaled by r, so row 2 spans -6000 to 6000 and
            // the rows differ in size.
            for (int32_t r = 0; r < p; ++r)
                X.at(r, k) = r == 0 ? 1 : value(random) * r;
            for (int32_t r = 0; r < m; ++r)
                y.at(r, k) = value(random);
        }
        const auto Xt = X.transpose();
        // The reference is y X' (X X')^-1, multiplied in exactly this order, because regrouping
        // the products would change the last bits.
        const auto inverse = X.multiply(Xt.get())->invert();
        ASSERT_TRUE(inverse);
        const auto expected = y.multiply(Xt.get())->multiply(inverse.get());
        const auto solved = LeastSquaresSolve(X, y);
        ASSERT_TRUE(solved && expected);
        ASSERT_EQ(solved->Rows(), expected->Rows());
        ASSERT_EQ(solved->Cols(), expected->Cols());
        // Exact equality is intended: adding the terms of a sum in another order inside the solve
        // would be enough to fail here.
        for (int32_t r = 0; r < solved->Rows(); ++r)
            for (int32_t c = 0; c < solved->Cols(); ++c)
                EXPECT_EQ(solved->at(r, c), expected->at(r, c)) << r << ", " << c;
    }
    matrix twice(2, 3), y(1, 3);
    for (int32_t k = 0; k < 3; ++k)
        twice.at(0, k) = twice.at(1, k) = 1;   // two equal rows: no solution
    EXPECT_EQ(LeastSquaresSolve(twice, y), nullptr);
    // Rows (1, 1, 1) and (0, 1, 2) give a normal matrix with determinant 3 x 5 - 3 x 3 = 6, so
    // singularity cannot be the reason for the null result.
    matrix ramp(2, 3);
    for (int32_t k = 0; k < 3; ++k)
        ramp.at(0, k) = 1, ramp.at(1, k) = k;
    EXPECT_EQ(LeastSquaresSolve(ramp, matrix(1, 2)), nullptr);   // y of another length
}
