// The moiré run's level-dependent settings and the least-squares plane fit.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UMatrix3x3.h"
#include "UMoireMaskgenerator.h"
#include "UMorphology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

TEST(MoireParams, LevelsAndNoise)
{
    CInstalledDebugManager<> debug;
    const struct {
        int32_t fLevel;
        double fShare, fShareClean;
        int32_t fMask, fChroma, fLabel, fExtent, fGrid;
        bool fTexture;
    } cases[] = {
        {1, 0.13, 0.075, 63, 131, 155, 16, 2, true},
        {2, 0.19, 0.075, 45, 98, 145, 32, 2, true},
        {3, 0.03, 0.01, 27, 65, 100, 48, 2, true},
        {4, 0.03, 0.01, 25, 48, 100, 64, 2, true},
        {5, 0.03, 0.01, 25, 33, 100, 80, 4, false},
        {7, 0.03, 0.01, 25, 3, 95, 112, 4, false},     // "MoireSupp" can ask for more than 5
    };
    const int32_t origin[2] = {4, 6}, end[2] = {100, 80};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLevel);
        sMoireParams p;
        InitMoireParams(&p, nullptr, c.fLevel, origin, end, true, 2.0, 19.9, nullptr);
        EXPECT_EQ(p.fMinLargeShare, c.fShare);
        EXPECT_EQ(p.fMinLargeShareClean, c.fShareClean);
        EXPECT_EQ(p.fMaskThreshold, c.fMask);
        EXPECT_EQ(p.fChromaThreshold, c.fChroma);
        EXPECT_EQ(p.fLabelThreshold, c.fLabel);
        EXPECT_EQ(p.fSearchExtent, c.fExtent);
        EXPECT_EQ(p.fGridSize, c.fGrid);
        EXPECT_EQ(p.fBlockSize, c.fGrid);
        EXPECT_EQ(p.fAnalyseTexture, c.fTexture);
        EXPECT_EQ(p.fLevel, c.fLevel);
        EXPECT_EQ(MoireMinLargeShare(c.fLevel), c.fShare);
        EXPECT_EQ(MoireMinLargeShareClean(c.fLevel), c.fShareClean);
        EXPECT_EQ(MoireLabelThreshold(c.fLevel), c.fLabel);
        EXPECT_EQ(MoireSearchExtent(c.fLevel), c.fExtent);
        // What does not depend on the level.
        EXPECT_EQ(p.fSaturationLevel, 32767);
        EXPECT_EQ(p.fMaskScale, 1024.0);
        EXPECT_EQ(p.fRejectFactor, 4.0);
        EXPECT_TRUE(p.fLabMode);
        EXPECT_TRUE(p.fFilterChroma);
        EXPECT_TRUE(p.fUseSimd);
        EXPECT_EQ(p.fWindowSize, 9);
        EXPECT_EQ(p.fTextureLimit, 55);
        EXPECT_EQ(p.fDarkDivisor, 32);
        EXPECT_EQ(p.fLargeGradient, 0.05f);
        EXPECT_EQ(p.fValidLeft, 4);
        EXPECT_EQ(p.fValidTop, 6);
        EXPECT_EQ(p.fValidRight, 100);
        EXPECT_EQ(p.fValidBottom, 80);
    }
    const struct { double fSD, fLimit; } noise[] = {{19.9, 180}, {20, 180}, {30, 270}};
    for (const auto& n : noise) {
        sMoireParams p;
        InitMoireParams(&p, nullptr, 3, nullptr, nullptr, false, 1, n.fSD, nullptr);
        EXPECT_EQ(p.fNoiseLimit, n.fLimit) << n.fSD;
        EXPECT_EQ(p.fBlackSD, n.fSD);
    }
    std::string key = "noMoireLab";
    debug.fManager.SetKey(key, false, 1);
    sMoireParams p;
    InitMoireParams(&p, nullptr, 2, nullptr, nullptr, false, 1, 10, nullptr);
    EXPECT_EQ(p.fRejectFactor, 2.0);
    EXPECT_FALSE(p.fLabMode);
}

TEST(MoireParams, LevelToKernel)
{
    const struct { int32_t fLevel, fKernel; } cases[] = {{-1, 0}, {0, 0}, {1, 2}, {4, 2}, {5, 4}, {9, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(MoireLevelToKernel(c.fLevel), c.fKernel) << c.fLevel;
}

TEST(PlaneFit, ThroughPointsOnAPlane)
{
    const Matrix3x1 a(0, 0, 1), b(1, 0, 3), c(0, 1, 5);
    Matrix3x1 plane(0, 0, 0);
    EXPECT_EQ(FitPlaneLeastSquares({&a, &b, &c}, plane), 0);
    EXPECT_NEAR(plane[0], 1, 1e-12);
    EXPECT_NEAR(plane[1], 2, 1e-12);
    EXPECT_NEAR(plane[2], 4, 1e-12);

    // Many points of z = -3 + 0.5 x + 7 y give the plane back.
    std::vector<Matrix3x1> points;
    for (int32_t i = 0; i < 25; ++i) {
        const double x = i % 5 * 1.5 - 2, y = i / 5 * 0.75 + 10;
        points.emplace_back(x, y, -3 + 0.5 * x + 7 * y);
    }
    std::vector<const Matrix3x1*> list;
    for (const Matrix3x1& p : points)
        list.push_back(&p);
    const Matrix3x1 fitted = FitPlaneLeastSquares(list);
    EXPECT_NEAR(fitted[0], -3, 1e-9);
    EXPECT_NEAR(fitted[1], 0.5, 1e-9);
    EXPECT_NEAR(fitted[2], 7, 1e-9);
}

TEST(PlaneFit, NoPlaneGivesOnesAndMinusOne)
{
    const Matrix3x1 a(0, 0, 1), b(1, 0, 3), c(2, 0, 5), d(1, 0, 9), e(0, 0, 2);
    const struct { const char* fWhat; std::vector<const Matrix3x1*> fPoints; } cases[] = {
        {"none", {}},
        {"two", {&a, &b}},
        {"collinear", {&a, &b, &c, &d}},
        {"repeated", {&a, &e, &a}},
        {"missing point", {&a, nullptr, &b, &c}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Matrix3x1 plane(7, 7, 7);
        EXPECT_EQ(FitPlaneLeastSquares(c.fPoints, plane), -1);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(plane[i], 1);
        const Matrix3x1 byValue = FitPlaneLeastSquares(c.fPoints);
        EXPECT_EQ(byValue[0], 1);
    }
}

TEST(PlaneFit, AgreesWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    const double raw[][3] = {{0.1, 3, 7}, {2.5, -1, 4}, {4, 4, 9.5}, {-3, 0.5, 1}, {1, 1, 6}, {6, -2, 2}, {2, 7, 12}};
    std::vector<Matrix3x1> points;
    std::vector<double> data;
    for (const auto& r : raw) {
        points.emplace_back(r[0], r[1], r[2]);
        data.insert(data.end(), {r[0], r[1], r[2]});
    }
    std::vector<const Matrix3x1*> list;
    for (const Matrix3x1& p : points)
        list.push_back(&p);
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy("p = data.reshape(-1, 3)\n"
                         "a = np.column_stack([np.ones(len(p)), p[:, 0], p[:, 1]])\n"
                         "out(np.linalg.lstsq(a, p[:, 2], rcond=None)[0])\n",
                         data, expected));
    ASSERT_EQ(expected.size(), 3u);
    Matrix3x1 plane;
    ASSERT_EQ(FitPlaneLeastSquares(list, plane), 0);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_NEAR(plane[i], expected[i], 1e-9) << i;
}
