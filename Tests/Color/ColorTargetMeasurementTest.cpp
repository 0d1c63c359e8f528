// The chart measurement: kind names, the target it keeps, the comparison's encoding, the colour
// difference statistics against a numpy recomputation, and the five diagnostic tables.
#include "UColorTargetMeasurement.h"

#include "ChartDumpFolder.h"
#include "UColorTarget.h"
#include "UGenImage.h"
#include "UMatrix3x.h"
#include "UXMLLut.h"
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A 1400 x 1000 chart of the reference colours, as RenderChart paints them.
void RenderReferenceChart(CColorTargetMeasurement& measurement)
{
    CGenImage* chart = measurement.NewChartImage(1400, 1000);
    CColorTargetSG painter;
    ASSERT_TRUE(painter.RenderChart(*chart));
}

}   // namespace

TEST(ColorTargetMeasurement, KindNamesAndTargets)
{
    CChartDumpFolder dumps;
    CColorTargetMeasurement measurement;
    const std::pair<int32_t, const char*> names[] = {{0, "target_Lab"}, {1, "SG_Lab"}, {2, "DC_Lab"},
                                                     {3, "MB_Lab"},     {4, "Custom_Lab"}, {9, "_Lab"}, {-1, "_Lab"}};
    Matrix3x1 gains(7, 7, 7);
    for (const auto& name : names) {
        measurement.MeasureKind(name.first, gains);
        EXPECT_EQ(measurement.GetKindName("_Lab"), name.second);
    }
    // Without a chart nothing is measured; a kind without a layout and no target held leaves no
    // target, an empty patch list and a failed evaluation.
    CColorTargetMeasurement empty;
    EXPECT_FALSE(empty.MeasureKind(4, gains));
    EXPECT_EQ(empty.GetTarget(), nullptr);
    EXPECT_EQ(gains[0], 7);
    EXPECT_EQ(empty.GetPatchMatrix(0, true)->GetColumnCount(), 0);
    double mean = 0, maximum = 0;
    const CXMLLut table;
    EXPECT_FALSE(empty.Evaluate(5000, 11, table, mean, maximum));
    EXPECT_EQ(mean, 100);
    EXPECT_EQ(maximum, 100);

    // Measuring twice keeps one target, the new one; a kind without a layout keeps it.
    RenderReferenceChart(measurement);
    ASSERT_TRUE(measurement.MeasureKind(1, gains));
    const CColorTargetBase* first = measurement.GetTarget();
    EXPECT_EQ(measurement.GetPatchMatrix(CColorTargetBase::eTargetMeasured, true)->GetColumnCount(), 82);
    ASSERT_TRUE(measurement.MeasureKind(1, gains));
    EXPECT_NE(measurement.GetTarget(), nullptr);
    EXPECT_EQ(gains[0], measurement.GetTargetGains()[0]);
    const CColorTargetBase* second = measurement.GetTarget();
    measurement.MeasureKind(4, gains);
    EXPECT_EQ(measurement.GetTarget(), second);
    (void)first;
    // A new chart image deletes the target.
    measurement.NewChartImage(10, 10);
    EXPECT_EQ(measurement.GetTarget(), nullptr);
    EXPECT_NE(measurement.GetChartPixels(), nullptr);
}

TEST(ColorTargetMeasurement, Encoding)
{
    const std::pair<double, uint16_t> samples[] = {{1.0, 65535}, {1.7, 65535}, {-0.2, 0}, {0.5, 32768},
                                                   {0.9999, 65529}, {std::nan(""), 0}};
    for (const auto& s : samples)
        EXPECT_EQ(CColorTargetMeasurement::ToSample(s.first), s.second) << s.first;
    CGenImage black(1, 1, 3, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed, nullptr, -1);
    CColorTargetMeasurement::ReferenceToLab(black);
    const Matrix3x1 lab = CColorTargetBase::GetPatch(black, 0, 0);
    EXPECT_EQ(lab[0], 0);
    EXPECT_EQ(lab[1], -128);
    EXPECT_EQ(lab[2], -128);
}

TEST(ColorTargetMeasurement, DifferencesCountEveryPatch)
{
    CChartDumpFolder dumps;
    CColorTargetMeasurement measurement;
    RenderReferenceChart(measurement);
    Matrix3x1 gains;
    ASSERT_TRUE(measurement.MeasureKind(1, gains));
    CColorTargetBase& target = *measurement.GetTarget();
    CGenImage reference(*target.fReference, CGenImage::eAllocateCopy);
    CColorTargetMeasurement::ReferenceToLab(reference);
    // Identical images: nothing differs.
    target.fCorrectedLab = std::make_unique<CGenImage>(reference, CGenImage::eAllocateCopy);
    double mean = -1, maximum = -1;
    measurement.ComputeDeltaE(reference, mean, maximum);
    EXPECT_EQ(mean, 0);
    EXPECT_EQ(maximum, 0);
    for (int32_t k = 0; k < 140; ++k)
        EXPECT_EQ(CColorTargetBase::GetPatch(*target.fDeltaE, k % 14, k / 14)[0], 0);
    // One patch 14 units off in L* and 3 and 4 in a* and b*: the mean divides by all 140 patches.
    Matrix3x1 moved = CColorTargetBase::GetPatch(reference, 5, 5) + Matrix3x1(12, 3, 4);
    CColorTargetBase::SetPatch(*target.fCorrectedLab, 5, 5, moved);
    measurement.ComputeDeltaE(reference, mean, maximum);
    EXPECT_DOUBLE_EQ(maximum, 13);
    EXPECT_DOUBLE_EQ(mean, 13.0 / 140);
    const Matrix3x1 differences = CColorTargetBase::GetPatch(*target.fDeltaE, 5, 5);
    EXPECT_DOUBLE_EQ(differences[1], 12);
    EXPECT_DOUBLE_EQ(differences[2], 5);
    for (const char* name : {"SG_LabW14H10.csv", "SG_LW14H10.csv", "SG_abW14H10.csv", "SG_refLabW14H10.csv",
                             "SG_CCLabW14H10.csv"})
        EXPECT_TRUE(dumps.Has(name)) << name;
}

// Evaluate's statistics recomputed from the reference XYZ (working space 2, gamma 2.2, the
// 16-bit encoding) and the corrected L*a*b* the evaluation left in the target.
TEST(ColorTargetMeasurement, EvaluationAgreesWithAnIndependentRecomputation)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CChartDumpFolder dumps;
    CColorTargetMeasurement measurement;
    RenderReferenceChart(measurement);
    Matrix3x1 gains;
    ASSERT_TRUE(measurement.MeasureKind(1, gains));
    CXMLLut table;
    table.SetFlashMatrix(Matrix3x3(0.6, 0.25, 0.11, 0.3, 0.65, 0.05, 0.02, 0.1, 0.7));
    table.SetTungstenMatrix(table.GetFlashMatrix());
    double mean = 0, maximum = 0;
    ASSERT_TRUE(measurement.Evaluate(5000, 11, table, mean, maximum));
    const CColorTargetBase& target = *measurement.GetTarget();
    std::vector<double> data;
    for (int32_t k = 0; k < 140; ++k) {
        const Matrix3x1 xyz = CColorTargetBase::GetPatch(*target.fReference, k % 14, k / 14);
        const Matrix3x1 lab = CColorTargetBase::GetPatch(*target.fCorrectedLab, k % 14, k / 14);
        data.insert(data.end(), xyz.fValue, xyz.fValue + 3);
        data.insert(data.end(), lab.fValue, lab.fValue + 3);
    }
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy("d = data.reshape(140, 6); xyz = d[:, :3]; lab2 = d[:, 3:]\n"
                         "W = np.array([[0.64912, 0.18858, 0.12649], [0.29886, 0.65745, 0.04369], "
                         "[0.00464, 0.04303, 0.77724]])\n"
                         "rgb = np.clip(np.linalg.solve(W, xyz.T).T, 0, 1) ** (1 / 2.2)\n"
                         "s = np.clip(np.floor(rgb * 65536), 0, 65535)\n"
                         "lab1 = np.stack([100 * s[:, 0] / 65536, 256 * (s[:, 1] / 65536 - 0.5), "
                         "256 * (s[:, 2] / 65536 - 0.5)], 1)\n"
                         "e = np.sqrt(((lab1 - lab2) ** 2).sum(1))\n"
                         "out(e.mean(), e.max())",
                         data, expected));
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_NEAR(mean, expected[0], 1e-9);
    EXPECT_NEAR(maximum, expected[1], 1e-9);
    EXPECT_GT(mean, 0);
}
