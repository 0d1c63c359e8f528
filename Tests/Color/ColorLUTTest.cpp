// The chroma grid builder against a numpy model of its steps, and its fixed points: equal source
// and target colours, the neutral neighbourhood, the grid's corners, the neighbour clamp and the
// sector variants.
#include "UColorLUT.h"

#include "UColorChartTables.h"
#include "UMatrix3x.h"
#include "UMatrix3x3.h"
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// n patch colours of the 14 x 10 chart's inner field as targets, and the sources a camera with a
// slight hue twist and chroma loss would give.
void MakePatchSets(int32_t n, CMatrix3x& source, CMatrix3x& target)
{
    source = CMatrix3x(n, false);
    target = CMatrix3x(n, false);
    const Matrix3x3 twist(0.97, 0.04, -0.01, 0.02, 0.99, -0.01, 0.015, -0.03, 1.02);
    for (int32_t k = 0; k < n; ++k) {
        const Matrix3x1 xyz(kSGReferenceXYZ[11 + (k * 7) % 120]);
        // A shift of lightness along the list keeps patches of one colour apart.
        const Matrix3x1 t = xyz * (1.0 + 0.001 * k);
        target.SetVector(t, k);
        source.SetVector(twist * t, k);
    }
}

std::vector<double> Flatten(const CMatrix3x& list)
{
    std::vector<double> out;
    for (int32_t k = 0; k < list.GetColumnCount(); ++k) {
        const Matrix3x1 v = list.GetVector(k);
        out.insert(out.end(), v.fValue, v.fValue + 3);
    }
    return out;
}

// The grid builder written from the description of its steps.
const char* const kGridModel = R"(
n = int(data[0]); variant = int(data[1])
src = data[2:2 + 3 * n].reshape(n, 3); tgt = data[2 + 3 * n:2 + 6 * n].reshape(n, 3)
W = np.array([[0.64912, 0.18858, 0.12649], [0.29886, 0.65745, 0.04369], [0.00464, 0.04303, 0.77724]])
Y = np.array([[0.2989, 0.5866, 0.1145], [-0.1687, -0.3312, 0.5], [0.5, -0.4183, -0.0816]])
M = Y @ np.linalg.inv(W)
s = src @ M.T; t = tgt @ M.T
cb = s[:, 1] / s[:, 0]; cr = s[:, 2] / s[:, 0]
dcb = t[:, 1] / t[:, 0] - cb; dcr = t[:, 2] / t[:, 0] - cr
J, I = np.meshgrid(np.arange(-20, 85), np.arange(-32, 57))
ident = np.stack([J, I], -1).astype(float)

def fit(k):
    out = ident.copy()
    for r in range(89):
        for c in range(105):
            x = J[r, c] / 32; y = I[r, c] / 32
            o = np.argsort(np.hypot(x - cb, y - cr), kind='stable')[:k]
            A = np.stack([np.ones(k + 2), np.r_[cb[o], x, x], np.r_[cr[o], y, y]], 1)
            pa = np.linalg.lstsq(A, np.r_[dcb[o], dcb[o[0]], dcb[o[1]]], rcond=None)[0]
            pb = np.linalg.lstsq(A, np.r_[dcr[o], dcr[o[0]], dcr[o[1]]], rcond=None)[0]
            out[r, c, 0] += 32 * (pa[0] + pa[1] * x + pa[2] * y)
            out[r, c, 1] += 32 * (pb[0] + pb[1] * x + pb[2] * y)
    return out

def trap(x, s, r, f, e):
    if not (s < x < e): return 0.0
    if x < r: return (x - s) / (r - s)
    if x > f: return 1 - (x - f) / (e - f)
    return 1.0

def sectors(repro):
    s1 = [90, 101, 108.5, 123.5, 0, 0, 0.55, 1.45, 3.375, 1]
    s2 = [123.5, 128.5, 131, 141, 0, 0, 0.5, 1.45, -1.125, 1]
    if variant in (8, 9, 11, 13):
        if repro: s2[9] = 1.05
        else: s1[0] = 83; s1[8] = 6.975; s2[8] = -2.325; s2[9] = 1.05
    elif variant == 12:
        if repro: s1[8] = 1.688; s2[8] = -0.563
        else: s1[0] = 83
    return s1, s2

def turn(g, sec):
    for r in range(89):
        for c in range(105):
            x, y = ident[r, c] / 32
            a = 0.0 if x == 0 and y == 0 else np.degrees(np.arctan2(y, x) % (2 * np.pi))
            w = trap(np.hypot(x, y), *sec[4:8]) * trap(a, *sec[0:4])
            if abs(w) > 1e-6:
                v = g[r, c] / 32; th = np.radians(w * sec[8]); k = 1 + w * (sec[9] - 1)
                g[r, c] = 32 * k * np.array([v[0] * np.cos(th) - v[1] * np.sin(th), v[0] * np.sin(th) + v[1] * np.cos(th)])

def compress(g):
    f = np.hypot(g[..., 0], g[..., 1]) / 32
    k = np.where(f < 0.4, 1 - 0.0125 * f, np.where(f < 0.8, 1.02 - 0.0625 * f, 1.05 - 0.1 * f))
    g *= k[..., None]

def blend(g, inner, outer):
    h = np.hypot(ident[..., 0], ident[..., 1]) / 32
    t = np.where(h < inner, 0.0, (h - inner) / (outer - inner))
    m = h < outer
    g[m] = (ident + t[..., None] * (g - ident))[m]

def smooth(g):
    d = np.pad(g - ident, ((1, 1), (1, 1), (0, 0)))
    ones = np.pad(np.ones((89, 105)), 1)
    total = sum(d[1 + a:90 + a, 1 + b:106 + b] for a in (-1, 0, 1) for b in (-1, 0, 1))
    count = sum(ones[1 + a:90 + a, 1 + b:106 + b] for a in (-1, 0, 1) for b in (-1, 0, 1))
    g[:] = ident + total / count[..., None]

def build(k, repro):
    g = fit(k)
    s1, s2 = sectors(repro)
    turn(g, s1); turn(g, s2)
    if not repro: compress(g)
    blend(g, 0.05, 0.2)
    for _ in range(4): smooth(g)
    blend(g, 0.025, 0.1)
    return g

out(build(25, False), build(10, True))
)";

void ExpectGridsEqual(const double* grid, const double* model, const char* what)
{
    double worst = 0;
    int32_t at = 0;
    for (int32_t k = 0; k < 2 * CColorLUT::kNodeCount; ++k)
        if (std::fabs(grid[k] - model[k]) > worst) {
            worst = std::fabs(grid[k] - model[k]);
            at = k;
        }
    EXPECT_LT(worst, 1e-9) << what << ": value " << at << " is " << grid[at] << ", the model says " << model[at];
}

}   // namespace

TEST(ColorLUT, BothGridsEqualAnIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CMatrix3x source, target;
    MakePatchSets(30, source, target);
    for (int32_t variant : {0, 8, 12}) {
        std::vector<double> data = {30, double(variant)};
        for (const CMatrix3x* list : {&source, &target}) {
            const std::vector<double> values = Flatten(*list);
            data.insert(data.end(), values.begin(), values.end());
        }
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kGridModel, data, model));
        ASSERT_EQ(model.size(), size_t(4 * CColorLUT::kNodeCount));
        CColorLUT lut(source, target, variant);
        ExpectGridsEqual(lut.BuildStandardGrid(), model.data(), "standard grid");
        ExpectGridsEqual(lut.BuildReproductionGrid(), model.data() + 2 * CColorLUT::kNodeCount, "reproduction grid");
    }
}

TEST(ColorLUT, EqualColoursMoveOnlyWhereSectorsAndCompressionAct)
{
    CMatrix3x colours, unused;
    MakePatchSets(30, colours, unused);
    CColorLUT lut(colours, colours, 0);
    lut.BuildPoints();
    lut.FitGrid(25);
    for (int32_t row = 0; row < CColorLUT::kCrNodes; ++row)
        for (int32_t column = 0; column < CColorLUT::kCbNodes; ++column)
            for (int32_t c = 0; c < 2; ++c)
                ASSERT_NEAR(lut.ResultNode(column, row)[c], lut.IdentityNode(column, row)[c], 1e-12);
    // A sector that turns by nothing and scales by 1 changes nothing; smoothing and blending an
    // identity grid change nothing either.
    sHueSector still = CColorLUT::kDefaultSector1;
    still.rotation = 0;
    lut.TurnSector(still);
    lut.SmoothGrid(2);
    lut.BlendNearNeutral(0.05, 0.2);
    const double* identity = lut.IdentityNode(0, 0);
    const double* result = lut.ResultNode(0, 0);
    for (int32_t k = 0; k < 2 * CColorLUT::kNodeCount; ++k)
        ASSERT_NEAR(result[k], identity[k], 1e-12) << k;

    // The default first sector turns a node inside it (hue about 104 degrees, radius 0.31) by
    // its full 3.375 degrees; a node at hue 270 degrees stays.
    lut.TurnSector(CColorLUT::kDefaultSector1);
    const double* inside = lut.ResultNode(-2 - CColorLUT::kCbFirst, 10 - CColorLUT::kCrFirst);
    EXPECT_NEAR(CColorLUT::DegreesOf(CColorLUT::AngleOf(inside[0], inside[1])),
                CColorLUT::DegreesOf(CColorLUT::AngleOf(-2, 10)) + 3.375, 1e-9);
    EXPECT_NEAR(std::hypot(inside[0], inside[1]), std::hypot(-2, 10), 1e-9);
    const double* below = lut.ResultNode(0 - CColorLUT::kCbFirst, -10 - CColorLUT::kCrFirst);
    EXPECT_DOUBLE_EQ(below[0], 0);
    EXPECT_DOUBLE_EQ(below[1], -10);
    // Compression shortens every node but neutral by its curve: 0.97 at a length of 0.8.
    lut.CompressChroma();
    const double* far = lut.ResultNode(0 - CColorLUT::kCbFirst, -32 - CColorLUT::kCrFirst);   // length 1
    EXPECT_NEAR(far[1], -32 * (1.05 - 0.1), 1e-12);
    const double* neutral = lut.ResultNode(-CColorLUT::kCbFirst, -CColorLUT::kCrFirst);
    EXPECT_EQ(neutral[0], 0);
    EXPECT_EQ(neutral[1], 0);
}

TEST(ColorLUT, NeutralNeighbourhoodKeepsItsIdentity)
{
    CMatrix3x source, target;
    MakePatchSets(30, source, target);
    CColorLUT lut(source, target, 0);
    lut.BuildPoints();
    lut.FitGrid(25);
    lut.BlendNearNeutral(0.05, 0.2);
    auto checkWithin = [&lut](double radius) {
        int32_t checked = 0;
        for (int32_t row = 0; row < CColorLUT::kCrNodes; ++row)
            for (int32_t column = 0; column < CColorLUT::kCbNodes; ++column) {
                const double* identity = lut.IdentityNode(column, row);
                if (std::hypot(identity[0], identity[1]) / 32 >= radius)
                    continue;
                ++checked;
                EXPECT_EQ(lut.ResultNode(column, row)[0], identity[0]);
                EXPECT_EQ(lut.ResultNode(column, row)[1], identity[1]);
            }
        return checked;
    };
    EXPECT_EQ(checkWithin(0.05), 9);   // the origin and its eight neighbours (1/32 and 1.41/32 away)
    // A node between the two radii moves only part of its fitted way.
    lut.BuildStandardGrid();
    EXPECT_EQ(checkWithin(0.025), 1);
    const double* moved = lut.ResultNode(1 - CColorLUT::kCbFirst, -CColorLUT::kCrFirst);
    EXPECT_NE(moved[0], 1.0);
}

TEST(ColorLUT, GeometryNeighbourClampAndVariants)
{
    CMatrix3x source, target;
    MakePatchSets(120, source, target);
    CColorLUT lut(source, target, 0);
    EXPECT_EQ(lut.IdentityNode(0, 0)[0], -20);
    EXPECT_EQ(lut.IdentityNode(0, 0)[1], -32);
    EXPECT_EQ(lut.IdentityNode(104, 88)[0], 84);
    EXPECT_EQ(lut.IdentityNode(104, 88)[1], 56);
    EXPECT_EQ(lut.fNodeCount, 9345);

    auto grid = [&lut](int32_t n) {
        const double* g = lut.BuildGrid(n);
        return std::vector<double>(g, g + 2 * CColorLUT::kNodeCount);
    };
    EXPECT_EQ(grid(1), grid(2));
    EXPECT_NE(grid(2), grid(3));
    EXPECT_EQ(grid(500), grid(100));
    EXPECT_NE(grid(100), grid(99));

    // Which sector fields each variant changes: every field as a table of ten doubles.
    auto fields = [](const sHueSector& s) {
        return std::vector<double>{s.hueStart,        s.hueRiseEnd,    s.hueFallStart,    s.hueEnd,  s.radiusStart,
                                   s.radiusRiseEnd,   s.radiusFallStart, s.radiusEnd,     s.rotation, s.scale};
    };
    struct sCase {
        int32_t variant;
        bool reproduction;
        std::vector<double> sector1, sector2;
    };
    std::vector<double> d1 = fields(CColorLUT::kDefaultSector1), d2 = fields(CColorLUT::kDefaultSector2);
    auto with = [](std::vector<double> v, int32_t i, double x, int32_t j = -1, double y = 0) {
        v[i] = x;
        if (j >= 0)
            v[j] = y;
        return v;
    };
    const sCase cases[] = {
        {0, false, d1, d2},
        {8, false, with(d1, 0, 83, 8, 6.975), with(d2, 8, -2.325, 9, 1.05)},
        {13, true, d1, with(d2, 9, 1.05)},
        {12, false, with(d1, 0, 83), d2},
        {12, true, with(d1, 8, 1.688), with(d2, 8, -0.563)},
        {10, false, d1, d2},
    };
    for (const sCase& c : cases) {
        lut.SetSectors(c.variant, c.reproduction);
        EXPECT_EQ(fields(lut.GetSector1()), c.sector1) << c.variant << " " << c.reproduction;
        EXPECT_EQ(fields(lut.GetSector2()), c.sector2) << c.variant << " " << c.reproduction;
    }
}

TEST(ColorLUT, AnglesAndMemberships)
{
    EXPECT_EQ(CColorLUT::AngleOf(0, 0), 0);
    EXPECT_DOUBLE_EQ(CColorLUT::AngleOf(0, 1), M_PI / 2);
    EXPECT_DOUBLE_EQ(CColorLUT::AngleOf(0, -1), 3 * M_PI / 2);
    EXPECT_DOUBLE_EQ(CColorLUT::AngleOf(-1, 0), M_PI);
    const double cases[][2] = {{90, 0}, {95.5, 0.5}, {101, 1}, {105, 1}, {108.5, 1}, {116, 0.5}, {123.5, 0}, {130, 0}};
    for (const auto& c : cases)
        EXPECT_NEAR(CColorLUT::AngleMembership(CColorLUT::kDefaultSector1, c[0]), c[1], 1e-12) << c[0];
    EXPECT_EQ(CColorLUT::RadiusMembership(CColorLUT::kDefaultSector1, 0), 0);
    EXPECT_EQ(CColorLUT::RadiusMembership(CColorLUT::kDefaultSector1, 0.3), 1);
    EXPECT_NEAR(CColorLUT::RadiusMembership(CColorLUT::kDefaultSector1, 1.0), 0.5, 1e-12);
    EXPECT_EQ(CColorLUT::RadiusRamp(0.1, 0.2, 0.4), 0);
    EXPECT_NEAR(CColorLUT::RadiusRamp(0.3, 0.2, 0.4), 0.5, 1e-12);
    EXPECT_EQ(CColorLUT::RadiusRamp(0.5, 0.2, 0.4), 1);
}

// Too few patches, or patches on one line, give no plane: those nodes keep their identity.
TEST(ColorLUT, UnfittableNodesKeepTheirIdentity)
{
    CMatrix3x source, target;
    MakePatchSets(1, source, target);
    CColorLUT one(source, target, 0);
    const double* g = one.BuildGrid(25);
    for (int32_t k = 0; k < 2 * CColorLUT::kNodeCount; ++k)
        ASSERT_EQ(g[k], one.IdentityNode(0, 0)[k]);
}
