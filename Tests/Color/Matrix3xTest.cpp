/*
 * Exercises a list of three-component vectors that can be stored as columns or as rows, and the
 * least-squares fits that turn two such lists into a 3 x 3 matrix. The first test covers access,
 * transposing, scaling and behaviour at the edges. The second fits noisy targets with and without
 * a fixed white, tries inputs that have no solution, and compares the coefficients with numpy
 * where it is available.
 */
#include "NumpyReference.h"
#include "UMatrix3x.h"
#include "UMatrix3x3.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
// Six source colours and their targets: a known matrix applied, then a little noise so that
// the fit is a real compromise.
constexpr double kSource[18] = {0.2, 0.3, 0.1, 0.8, 0.2, 0.1, 0.1, 0.7, 0.2,
                                0.15, 0.2, 0.9, 0.5, 0.5, 0.5, 0.9, 0.8, 0.3};
// Small offsets that differ in every colour, so no single matrix maps the source onto the targets
// exactly and a fit has residuals to balance.
constexpr double kNoise[18] = {0.01, -0.02, 0.005, 0, 0.015, -0.01, -0.005, 0.01, 0.02,
                               0.01, 0, -0.015, 0.02, -0.01, 0, -0.02, 0.005, 0.01};

CMatrix3x Targets()
{
    const Matrix3x3 known(1.2, -0.1, -0.05, -0.15, 1.1, 0.02, 0.03, -0.2, 1.3);
    CMatrix3x targets(6, false);
    for (int32_t i = 0; i < 6; ++i) {
        // The arrays are flat with three values per colour, so colour i starts at 3 * i.
        const Matrix3x1 v = known * Matrix3x1(kSource + 3 * i);
        targets.SetVector(v + Matrix3x1(kNoise + 3 * i), i);
    }
    return targets;
}
}   // namespace

TEST(Matrix3x, VectorsAndLayouts)
{
    CMatrix3x list(4, false);
    // The list holds four vectors and so takes the first twelve values; component 1 of vector 2 is
    // kSource[7] = 0.7.
    list.SetVectors(kSource);
    EXPECT_EQ(list.GetVector(2)[1], 0.7);
    for (int32_t i : {-1, 4}) {
        const Matrix3x1 v = list.GetVector(i);
        // An index outside the list still answers a vector, one whose components add up to 3.
        EXPECT_EQ(v[0] + v[1] + v[2], 3.0) << i;
    }
    list.SetVector(Matrix3x1(9, 9, 9), 4);     // out of range: ignored
    list.SetVector(Matrix3x1(7, 8, 9), 3);
    EXPECT_EQ(list.GetVector(3)[2], 9.0);

    CMatrix3x twice(list);
    twice.Transpose();
    EXPECT_TRUE(twice.fVectorsAsRows);
    twice.Transpose();
    EXPECT_FALSE(twice.fVectorsAsRows);
    // Vectors stored as columns make a matrix of three rows.
    ASSERT_EQ(twice.fMatrix->Rows(), 3);
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t c = 0; c < 3; ++c)
            EXPECT_EQ(twice.GetVector(i)[c], list.GetVector(i)[c]);

    // (2, 1, 1) doubles the first component of every vector, in either layout.
    const double doubleFirst[3] = {2, 1, 1};
    const std::unique_ptr<CMatrix3x> columns = list.ScaleComponents(doubleFirst);
    // The same values stored as rows. The result is read straight from the matrix below, because
    // GetVector serves the column layout.
    CMatrix3x rows(kSource, 4, true);
    const std::unique_ptr<CMatrix3x> scaledRows = rows.ScaleComponents(doubleFirst);
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t c = 0; c < 3; ++c) {
            const double factor = c == 0 ? 2 : 1;
            EXPECT_EQ(columns->GetVector(i)[c], list.GetVector(i)[c] * factor);
            EXPECT_EQ(scaledRows->fMatrix->at(i, c), kSource[3 * i + c] * factor);
        }
    // Vector 3 was set to (7, 8, 9) above, so half of its middle component is 4.
    EXPECT_EQ(list.Scale(0.5)->GetVector(3)[1], 4.0);

    // A small row list has no vectors to give; none of this may reach outside the store.
    CMatrix3x small(2, true);
    EXPECT_EQ(small.GetVector(1)[0], 1.0);
    small.SetVectors(kSource);
    // An empty list scales to another empty list: the result is an object without a matrix, not a
    // null pointer.
    EXPECT_FALSE(CMatrix3x().ScaleComponents(doubleFirst)->fMatrix);
}

TEST(Matrix3x, Fits)
{
    CMatrix3x source(6, false);
    source.SetVectors(kSource);
    const CMatrix3x target = Targets();

    // The nine coefficients come row by row: row r gives component r of the target.
    const std::vector<double> fit = CMatrix3x::FitMatrix(source, target);
    ASSERT_EQ(fit.size(), 9u);
    const double white[3] = {0.9642, 1.0, 0.8249};
    const std::vector<double> constrained = CMatrix3x::FitMatrixWithWhite(source, target, white);
    ASSERT_EQ(constrained.size(), 9u);
    // Each row must add up to its white component, which means that (1, 1, 1) maps onto the given
    // white. The noise may not disturb this, hence the tight tolerance.
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(constrained[3 * r] + constrained[3 * r + 1] + constrained[3 * r + 2], white[r], 1e-12);
    // Source and target may differ in layout; the fit must not depend on how the vectors are
    // stored.
    CMatrix3x rows(source);
    rows.Transpose();
    const std::vector<double> fromRows = CMatrix3x::FitMatrix(rows, target);
    ASSERT_EQ(fromRows.size(), 9u);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(fromRows[i], fit[i], 1e-12);

    // Source colours all on one line do not span the space.
    CMatrix3x grey(6, false);
    // All six are multiples of one vector, so the equations have rank one and no unique solution.
    // The fit reports that with an empty result.
    for (int32_t i = 0; i < 6; ++i)
        grey.SetVector(Matrix3x1(0.1, 0.1, 0.1) * (i + 1), i);
    EXPECT_TRUE(CMatrix3x::FitMatrix(grey, target).empty());
    EXPECT_TRUE(CMatrix3x::FitMatrixWithWhite(CMatrix3x(), target, white).empty());
    // Five source colours against six targets cannot be paired, which is also answered with an
    // empty result.
    EXPECT_TRUE(CMatrix3x::FitMatrix(CMatrix3x(5, false), target).empty());

    // The skip stands after the checks above, so those run even without numpy.
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    std::vector<double> data(kSource, kSource + 18);
    for (int32_t i = 0; i < 6; ++i)
        for (int32_t c = 0; c < 3; ++c)
            data.push_back(target.GetVector(i)[c]);
    // The white follows the two lists of 18 values. In the script its system has four unknowns per
    // row, three coefficients and the multiplier of the white condition, which is dropped from the
    // output.
    data.insert(data.end(), white, white + 3);
    // Plain fit by lstsq; the white-preserving one row by row from its KKT system.
    const char* script =
        "A = data[:18].reshape(6, 3); B = data[18:36].reshape(6, 3); w = data[36:]\n"
        "X = np.linalg.lstsq(A, B, rcond=None)[0].T\n"
        "K = np.zeros((4, 4)); K[:3, :3] = 2 * A.T @ A; K[:3, 3] = 1; K[3, :3] = 1\n"
        "C = np.array([np.linalg.solve(K, np.concatenate([2 * A.T @ B[:, i], [w[i]]]))[:3] for i in range(3)])\n"
        "out(X, C)";
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(script, data, expected));
    // Nine values of the plain fit come first, then nine of the constrained one.
    ASSERT_EQ(expected.size(), 18u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(fit[i], expected[i], 1e-10) << i;
        EXPECT_NEAR(constrained[i], expected[9 + i], 1e-10) << i;
    }
}
