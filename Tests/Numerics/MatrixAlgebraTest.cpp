/*
 * Exercises small fixed-size matrices, the estimation of a 3x3 matrix from triples of vector
 * pairs, a 3 x n sample list and interpolation in a cubic table. Expected values come from
 * hand-worked numbers, from numpy, or from a plain trilinear sum over eight corners kept apart
 * from the code under test. The estimation tests start from a known matrix, map sources through it
 * and ask for it back, while a separate test pins the order in which the triple chooser hands out
 * its index triples. The interpolation tests rely on nodes of four floats with the first axis
 * running fastest.
 */
#include "NumpyReference.h"
#include "ULookup.h"
#include "UMatrix3x.h"
#include "UMatrix3x3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace {
// Compares the nine elements in row order. A tolerance of 0 demands equal values, and the element
// number in the message locates a mismatch.
void ExpectMatrixNear(const Matrix3x3& actual, const double* expected, double tolerance)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(actual.GetElement(i), expected[i], tolerance) << "element " << i;
}

TEST(Matrix3x3, DefaultsAndNormalisation)
{
    // The defaults differ: a three-vector starts as ones, a two-vector as zeros.
    const Matrix3x1 one;
    const Matrix2x1 origin;
    EXPECT_EQ(one[0] + one[1] + one[2], 3.0);
    EXPECT_EQ(origin.fX + origin.fY, 0.0);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ExpectMatrixNear(Matrix3x3(), identity, 0);

    // The largest element is 2, so (0.5, 2, 1) becomes (0.25, 1, 0.5). A zero vector has nothing
    // to divide by: the call returns false and leaves it as it was.
    Matrix3x1 v(0.5, 2, 1), zero(0, 0, 0);
    EXPECT_TRUE(v.NormalizeByMax());
    EXPECT_EQ(v[0], 0.25);
    EXPECT_EQ(v[2], 0.5);
    EXPECT_FALSE(zero.NormalizeByMax());
    EXPECT_EQ(zero[1], 0.0);
    EXPECT_EQ(Matrix2x1(3, 4).Length(), 5.0);
}

TEST(Matrix3x3, CheckedInverseRefusesDeterminantsWithin1e9)
{
    // The limit itself is refused, on both signs. NaN is listed because comparisons with it are
    // false, so a check phrased as "too small" would let it through.
    const struct {
        double fDeterminant;
        bool fOk;
    } cases[] = {{1e-9, false}, {-1e-9, false}, {2e-9, true}, {-2e-9, true}, {NAN, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDeterminant);
        // A diagonal matrix with ones in the other two places has exactly the listed determinant.
        const Matrix3x3 m(Matrix3x1(c.fDeterminant, 1, 1));
        // Starts as the opposite of the expected answer, so a flag that was never written fails
        // the test.
        bool ok = !c.fOk;
        const Matrix3x3 inverse = m.InverseChecked(ok);
        EXPECT_EQ(ok, c.fOk);
        // On refusal the first element is 1, not a huge or infinite number, so a caller that
        // ignores the flag still gets finite values there.
        EXPECT_EQ(inverse.GetElement(0), c.fOk ? 1 / c.fDeterminant : 1.0);
    }
    // The unchecked inverse reports nothing and yields non-finite values.
    const Matrix3x3 singular(1, 2, 3, 2, 4, 6, 0, 0, 1);
    EXPECT_FALSE(std::isfinite(singular.Inverse().GetElement(0)));
}

TEST(Matrix3x3, InverseProductAndWhiteAgreeWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::mt19937 random(21);
    std::uniform_real_distribution<double> value(-2, 2);
    // Nine numbers for each of the two matrices, row by row.
    std::vector<double> data(18);
    for (double& d : data)
        d = value(random);
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy("a = data[:9].reshape(3,3); b = data[9:].reshape(3,3)\n"
                         "out(np.linalg.inv(a), a @ b, np.linalg.det(a), a @ np.diag(np.linalg.inv(a) @ np.ones(3)))",
                         data, reference));
    // 9 for the inverse, 9 for the product, 1 for the determinant and 9 for the white-preserving
    // matrix; the offsets 9, 18 and 19 below follow from that.
    ASSERT_EQ(reference.size(), 28u);
    const Matrix3x3 a(data.data()), b(data.data() + 9);
    ExpectMatrixNear(a.Inverse(), reference.data(), 1e-12);
    ExpectMatrixNear(a * b, reference.data() + 9, 1e-14);
    EXPECT_NEAR(a.Determinant(), reference[18], 1e-13);
    // Scales the columns of a by the solution s of a s = (1, 1, 1). The rows of the result then
    // sum to 1, so white maps to itself, which the loop below confirms.
    const Matrix3x3 white = a.PreserveWhite();
    ExpectMatrixNear(white, reference.data() + 19, 1e-12);
    const Matrix3x1 mapped = white * Matrix3x1(1, 1, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(mapped[i], 1.0, 1e-12);
}

TEST(Matrix3x3, EstimateFromTriples)
{
    const Matrix3x3 truth(1.2, -0.1, -0.1, -0.2, 1.3, -0.1, 0.0, -0.3, 1.3);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> value(0.05, 1);
    std::vector<Matrix3x1> sources(14), targets(14);
    for (size_t i = 0; i < sources.size(); ++i) {
        sources[i] = Matrix3x1(value(random), value(random), value(random));
        // Targets are exact images of the sources, so a correct estimate differs from truth by
        // rounding alone.
        targets[i] = truth * sources[i];
    }
    double truthElements[9];
    truth.Get(truthElements);
    Matrix3x3 result;
    // Exact samples: three, every triple of a few, and the chosen triples of many.
    for (int32_t count : {3, 6, 14}) {
        SCOPED_TRACE(count);
        // Targets come before sources in the argument list; swapping them would estimate the
        // inverse mapping.
        ASSERT_TRUE(EstimateMatrixFromTriples(result, targets.data(), sources.data(), count));
        ExpectMatrixNear(result, truthElements, 1e-9);
    }
    // Three dependent sources fail; with a fourth, the singular triple is left out and the
    // other three triples are averaged.
    std::vector<Matrix3x1> dependent = {Matrix3x1(1, 0, 0), Matrix3x1(0, 1, 0), Matrix3x1(1, 1, 0), Matrix3x1(0, 0, 1)};
    std::vector<Matrix3x1> mapped(4);
    for (int i = 0; i < 4; ++i)
        mapped[i] = truth * dependent[i];
    // The third source is the sum of the first two, so the three span just a plane.
    EXPECT_FALSE(EstimateMatrixFromTriples(result, mapped.data(), dependent.data(), 3));
    ASSERT_TRUE(EstimateMatrixFromTriples(result, mapped.data(), dependent.data(), 4));
    ExpectMatrixNear(result, truthElements, 1e-12);
    // Two vector pairs give six equations for nine unknown elements.
    EXPECT_FALSE(EstimateMatrixFromTriples(result, mapped.data(), dependent.data(), 2));
}

TEST(Matrix3x3, TripleChooserWalksInOrderAndPicksByVolume)
{
    TripleChooser walk(4);
    std::vector<std::array<int32_t, 3>> seen;
    // Next fills the three indices and returns false once the triples run out; four items have 4
    // triples.
    for (int32_t i, j, k; walk.Next(i, j, k);)
        seen.push_back({i, j, k});
    EXPECT_EQ(seen, (std::vector<std::array<int32_t, 3>>{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}));

    // Volumes: (0,1,2) 1, (0,1,3) 8, (0,2,3) 4, (1,2,3) 2. The cursor moves one triple per pick
    // and starts from the picked triple's volume 0, so (0,1,2) is passed by and the last pick
    // repeats the cursor's own triple.
    const Matrix3x1 sources[4] = {Matrix3x1(1, 0, 0), Matrix3x1(0, 1, 0), Matrix3x1(0, 0, 1), Matrix3x1(2, 4, 8)};
    TripleChooser chooser(4);
    std::vector<std::array<int32_t, 3>> picked;
    // The picks have volumes 8, 4, 2 and 2 again, and the fifth call returns false and ends the
    // loop.
    for (int32_t i, j, k; chooser.PickLargest(sources, i, j, k);)
        picked.push_back({i, j, k});
    EXPECT_EQ(picked, (std::vector<std::array<int32_t, 3>>{{0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {1, 2, 3}}));
}

TEST(Matrix3x3, SampleListMultipliesByColumn)
{
    const double samples[6] = {1, 2, 3, 4, 5, 6};   // 3 x 2: vectors (1, 3, 5) and (2, 4, 6)
    const CMatrix3x list(samples, 2, false);
    const Matrix3x3 m(1, 0, 1, 0, 2, 0, 1, 1, 0);
    const std::unique_ptr<CMatrix3x> result = CMatrix3x::MultiplyByColumn(m, list);
    // Both levels are checked because a result object can exist with a null matrix inside, as the
    // refused product at the end shows.
    ASSERT_TRUE(result && result->fMatrix);
    EXPECT_FALSE(result->fVectorsAsRows);
    const double expected[6] = {6, 8, 6, 8, 4, 6};   // M (1,3,5) = (6,6,4), M (2,4,6) = (8,8,6)
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(result->fMatrix->Data()[i], expected[i]);
    const double m9[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_FALSE(list.MultiplyRight(m9)->fMatrix);   // 3 x n has no three columns
}

// ---------------------------------------------------------------------------------------------

// Trilinear interpolation written as the weighted sum of the eight corners.
double ReferenceTrilinear(const std::vector<float>& nodes, int32_t n, const double* colour, int channel)
{
    // The step between nodes is 65536 / (n - 1), or 2048 for n = 33. The largest input, 65535,
    // therefore stays just below the last node: 65535 / 2048 is under 32, the base index is at
    // most 31 and base + 1 is still in the table.
    const double scale = 65536.0 / (n - 1);
    int32_t base[3];
    double t[3];
    for (int a = 0; a < 3; ++a) {
        const double u = std::clamp(colour[a], 0.0, 65535.0) / scale;
        base[a] = int32_t(std::floor(u));
        t[a] = u - base[a];
    }
    double sum = 0;
    // The bits of corner choose the lower or upper node on the three axes. Corner 5, binary 101,
    // takes the upper node on axes 0 and 2 and weighs t0 (1 - t1) t2; the eight weights sum to 1.
    for (int corner = 0; corner < 8; ++corner) {
        double weight = 1;
        int32_t index = 0, stride = 1;
        for (int a = 0; a < 3; ++a, stride *= n) {
            const int bit = (corner >> a) & 1;
            weight *= bit ? t[a] : 1 - t[a];
            index += (base[a] + bit) * stride;
        }
        // Nodes are four floats apart, of which the callers read channels 0 to 2.
        sum += weight * nodes[4 * size_t(index) + channel];
    }
    return sum;
}

TEST(Lookup, MatchesAnIndependentTrilinearInterpolation)
{
    // Size 2 is a single cell, where both nodes of an axis are table edges.
    for (int32_t n : {2, 5, 33}) {
        SCOPED_TRACE(n);
        std::mt19937 random(n);
        std::uniform_real_distribution<float> node(0, 1);
        std::vector<float> nodes(4 * size_t(n) * n * n);
        for (float& v : nodes)
            v = node(random);
        const CLookup lookup(nodes.data(), n);
        std::uniform_real_distribution<double> input(0, 65535);
        for (int trial = 0; trial < 200; ++trial) {
            // The first trial puts the last component at the top of the range, which random draws
            // would hardly reach.
            const double colour[3] = {input(random), input(random), trial == 0 ? 65535.0 : input(random)};
            const Matrix3x1 result = lookup.Lookup(Matrix3x1(colour));
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(result[c], ReferenceTrilinear(nodes, n, colour, c), 1e-12);
        }
    }
}

TEST(Lookup, NodesAreHitExactlyAndOutOfRangeInputIsClamped)
{
    // Nodes holding their own grid position, scaled: the lookup reproduces its input.
    const int32_t n = 33;
    std::vector<float> nodes(4 * size_t(n) * n * n);
    for (int32_t k = 0; k < n; ++k)
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                // Grid index i runs fastest, then j, then k. The last node holds 32 x 2048 =
                // 65536, so an input of 65535 is still interpolated and comes back unchanged.
                float* p = &nodes[4 * (i + j * n + size_t(k) * n * n)];
                p[0] = i * 2048.0f, p[1] = j * 2048.0f, p[2] = k * 2048.0f;
            }
    const CLookup lookup(nodes.data(), n);
    const struct {
        Matrix3x1 fIn;
        Matrix3x1 fOut;
    } cases[] = {
        {{2048, 0, 0}, {2048, 0, 0}},
        {{1234.5, 40000, 65535}, {1234.5, 40000, 65535}},
        {{-5, 70000, NAN}, {0, 65535, 0}},   // clamped into the table
    };
    for (const auto& c : cases)
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(lookup.Lookup(c.fIn)[a], c.fOut[a], 1e-9);
    // At the centre the eight corners weigh the same, so the result is their mean, 28 / 8.
    const double corners[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_DOUBLE_EQ(Trilerp(corners, 0.5, 0.5, 0.5), 3.5);
    // 15 is the midpoint of 10 and 20; with the last argument at 1, the values 0 and 2 contribute
    // nothing.
    EXPECT_DOUBLE_EQ(Bilerp(10, 20, 0, 2, 0.5, 1), 15);
}
}   // namespace
