// Closed-loop calibration of generated chart captures through the raw document: the preview is
// read, developed, straightened and cropped as the image description says, and the calibration
// makes, saves and installs its table.
#include "UClosedLoopColor.h"

#include "ChartColourChecks.h"
#include "ChartDumpFolder.h"
#include "UCaptureFlow.h"
#include "UCaptureGenerator.h"
#include "UColorTargetMeasurement.h"
#include "UCropGeometry.h"
#include "UFileReference.h"
#include "UGenImage.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

namespace {

class ClosedLoopCaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        fColormaps = fDumps.UseOwnTables();
        fTablePath = fColormaps + "/LUTTableMine.xml";
        fParameters.fSensorType = 11;
        fParameters.fWidth = 1400;
        fParameters.fHeight = 1000;
        fParameters.fPreviewWidth = 1400;
        fParameters.fPreviewHeight = 1000;
        fParameters.fPreviewSubIfd = true;
        fParameters.fCalibration = "plain";
        fParameters.fChartScene.fEnabled = true;
        // A camera that sees every patch of the chart with positive responses, mapping (1, 1, 1)
        // onto the calibration's white.
        Matrix3x3 camera(0.62, 0.21, 0.13, 0.27, 0.68, 0.05, 0.03, 0.07, 0.72);
        camera.ScaleColumns(camera.Inverse() * Matrix3x1(kClosedLoopWhite));
        camera.Get(fParameters.fChartScene.fCameraToXYZ);
    }

    // Writes the capture and calibrates it with the description's rotation and crop.
    int32_t Calibrate(CClosedLoopColor& record, double rotation, const tRelativeCrop& crop)
    {
        sCaptureResult capture;
        std::string why;
        EXPECT_EQ(MakeCapture(fParameters, capture, &why), 0) << why;
        const std::string path = fColormaps + "/C0001.KVW";
        EXPECT_EQ(WriteFileAtomically(path, capture.fBytes), 0);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CCaptureFlow flow;
        CImageCorrection correction;
        CImageDescription description;
        description.SetRotation(rotation);
        description.SetRelativeCrop(crop);
        return record.Calibrate(document, flow, correction, description,
                                CFileSpec(fTablePath.c_str(), CFileSpec::kAccessReadWrite));
    }
    tRelativeCrop ChartCrop(double& rotation) const
    {
        double crop[4];
        GeneratorChartDescription(fParameters.fChartScene, fParameters.fPreviewWidth, fParameters.fPreviewHeight,
                                  rotation, crop);
        return tRelativeCrop(crop[0], crop[1], crop[2], crop[3]);
    }
    static const CGenImage& Chart(const CClosedLoopColor& record) { return *record.GetMeasurement()->GetChartImage(); }

    CChartDumpFolder fDumps;
    std::string fColormaps, fTablePath;
    sCaptureParameters fParameters;
};

}   // namespace

TEST_F(ClosedLoopCaptureTest, TurnedChartCalibratesIntoAnInstalledTable)
{
    fParameters.fChartScene.fAngle = 2;
    fParameters.fChartScene.fExponentChannel = 0;
    fParameters.fChartScene.fExponent = 1.15;
    fParameters.fChartScene.fCrossTalk = 0.03;
    fParameters.fChartScene.fFallOff = 0.2;
    double rotation = 0;
    const tRelativeCrop crop = ChartCrop(rotation);
    CClosedLoopColor record;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Calibrate(record, rotation, crop), 0);
    std::printf("A calibration from the capture took %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_NEAR(Chart(record).fWidth, 1120, 2);
    EXPECT_NEAR(Chart(record).fHeight, 800, 2);
    const CXMLLut& table = record.GetColorTable();
    CXMLLut matrixOnly;
    matrixOnly.SetFlashMatrix(table.GetFlashMatrix());
    matrixOnly.SetFlashNeutral(table.GetFlashNeutral());
    matrixOnly.SetFlashTemperature(table.GetFlashTemperature());
    matrixOnly.MakeFlashOnly();
    const sStats full = TableDifferences(*record.GetMeasurement(), table);
    const sStats plain = TableDifferences(*record.GetMeasurement(), matrixOnly);
    std::printf("full table: mean %.3f, largest %.3f; matrix alone: mean %.3f, largest %.3f\n", full.mean,
                full.maximum, plain.mean, plain.maximum);
    EXPECT_LT(full.mean, 3.0);
    EXPECT_LT(full.maximum, 10.0);
    EXPECT_LT(full.mean, plain.mean);
    EXPECT_TRUE(std::filesystem::exists(fTablePath));
    EXPECT_EQ(GetColorTable(11, 0, true)->GetFlashMatrix().GetElement(1),
              record.GetColorTable().GetFlashMatrix().GetElement(1));
}

// A linear camera: the fitted matrix is the scene camera's own (within the bound the two whites
// leave, see ClosedLoopColorTest), and the matrix alone reproduces the chart.
TEST_F(ClosedLoopCaptureTest, LinearCameraGivesItsOwnMatrix)
{
    double rotation = 0;
    const tRelativeCrop crop = ChartCrop(rotation);
    CClosedLoopColor record;
    ASSERT_EQ(Calibrate(record, rotation, crop), 0);
    const Matrix3x3 m = record.GetColorTable().GetFlashMatrix();
    for (int32_t k = 0; k < 9; ++k)
        EXPECT_NEAR(m.GetElement(k), fParameters.fChartScene.fCameraToXYZ[k], 1e-3) << k;
    const Matrix3x1 white = m * Matrix3x1(1, 1, 1);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(white[c], kClosedLoopWhite[c], 1e-12);
    const sStats s = MatrixDifferences(*record.GetMeasurement(), m);
    double worst = 0;
    for (int32_t k = 0; k < 9; ++k)
        worst = std::max(worst, std::fabs(m.GetElement(k) - fParameters.fChartScene.fCameraToXYZ[k]));
    std::printf("matrix alone: mean %.3f, largest %.3f; largest element error %.5f\n", s.mean, s.maximum, worst);
    EXPECT_LT(s.mean, 1.0);
    EXPECT_LT(s.maximum, 3.0);
}

TEST_F(ClosedLoopCaptureTest, SmallAnglesAndTheDebugKey)
{
    // 0.005 degrees without a crop: the preview as it is.
    fParameters.fChartScene.fFraction = 1;
    CClosedLoopColor record;
    EXPECT_EQ(Calibrate(record, 0.005, tRelativeCrop(0, 0, 1, 1)), 0);
    EXPECT_EQ(Chart(record).fWidth, 1400);
    EXPECT_EQ(Chart(record).fHeight, 1000);
    // -0.02 degrees: turned, then cut to the crop.
    fParameters.fChartScene.fFraction = 0.8;
    fParameters.fChartScene.fAngle = 0.02;
    double rotation = 0;
    const tRelativeCrop crop = ChartCrop(rotation);
    ASSERT_EQ(rotation, -0.02);
    EXPECT_EQ(Calibrate(record, rotation, crop), 0);
    EXPECT_NEAR(Chart(record).fWidth, 1120, 1);
    EXPECT_NEAR(Chart(record).fHeight, 800, 1);
    // "debugRotation": turned, never cut.
    fDumps.SetKey("debugRotation", 100);
    Calibrate(record, rotation, crop);
    EXPECT_GE(Chart(record).fWidth, 1400);
    EXPECT_GE(Chart(record).fHeight, 1000);
}

TEST_F(ClosedLoopCaptureTest, DocumentWithoutRawDataFails)
{
    CClosedLoopColor record;
    const std::string path = fColormaps + "/missing.KVW";
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CCaptureFlow flow;
    CImageCorrection correction;
    CImageDescription description;
    EXPECT_EQ(record.Calibrate(document, flow, correction, description, CFileSpec(fTablePath.c_str())), kErrFailed);
    EXPECT_FALSE(std::filesystem::exists(fTablePath));
}
