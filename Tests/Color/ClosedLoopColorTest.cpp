// Closed-loop calibration on rendered chart previews: the fitted matrix of a linear camera, the
// full table of a camera that is not linear, judged with colour maths written here from the CIE
// definitions; the saved and installed table; and every failure, which saves and installs nothing.
#include "UClosedLoopColor.h"

#include "ChartColourChecks.h"
#include "ChartDumpFolder.h"
#include "UColorChartTables.h"
#include "UColorTarget.h"
#include "UColorTargetMeasurement.h"
#include "UFileReference.h"
#include "UGenImage.h"
#include "UMatrix3x.h"
#include "URawColorCorrection.h"
#include "UResultCodes.h"
#include "UXMLLut.h"
#include "MemoryFileStream.h"
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// How the rendered camera sees the chart: camera RGB = inverse(toXYZ) x XYZ, then an optional
// exponent on one channel, a cross-talk that mixes a fraction of the other two channels into
// each, and a fall-off towards the corners, at an exposure that puts white near 50000.
struct sChartCamera {
    Matrix3x3 toXYZ;
    int32_t exponentChannel = -1;
    double exponent = 1;
    double crossTalk = 0;
    double fallOff = 0;   // the fraction lost in the corners
};

// A camera matrix that maps (1, 1, 1) onto the calibration's white.
Matrix3x3 RenderingMatrix()
{
    Matrix3x3 base(0.62, 0.21, 0.13, 0.27, 0.68, 0.05, 0.03, 0.07, 0.72);
    base.ScaleColumns(base.Inverse() * Matrix3x1(kClosedLoopWhite));
    return base;
}

std::unique_ptr<CGenImage> RenderChart(const sChartCamera& camera, int32_t width = 1400, int32_t height = 1000)
{
    auto image = std::make_unique<CGenImage>(width, height, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed,
                                             nullptr, -1);
    const Matrix3x3 toCamera = camera.toXYZ.Inverse();
    const double cx = width / 2.0, cy = height / 2.0;
    auto* pixels = static_cast<uint16_t*>(image->fBuffer);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t column = x * 14 / width, row = y * 10 / height;
            Matrix3x1 rgb = toCamera * Matrix3x1(kSGReferenceXYZ[column * 10 + row]);
            if (camera.exponentChannel >= 0)
                rgb[camera.exponentChannel] = std::pow(std::max(rgb[camera.exponentChannel], 0.0), camera.exponent);
            const double t = camera.crossTalk;
            const Matrix3x1 mixed((1 - 2 * t) * rgb[0] + t * (rgb[1] + rgb[2]),
                                  (1 - 2 * t) * rgb[1] + t * (rgb[0] + rgb[2]),
                                  (1 - 2 * t) * rgb[2] + t * (rgb[0] + rgb[1]));
            const double light =
                1 - camera.fallOff * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
            for (int32_t c = 0; c < 3; ++c)
                pixels[(int64_t(y) * width + x) * 3 + c] =
                    uint16_t(std::clamp(std::lround(mixed[c] * light * 50000), 0L, 65535L));
        }
    return image;
}

class ClosedLoopColorTest : public testing::Test {
protected:
    void SetUp() override
    {
        fColormaps = fDumps.UseOwnTables();
        fTablePath = fColormaps + "/LUTTableMine.xml";
    }
    // Whether the cache holds an installed closed-loop table (the run-time key has no file, so
    // the cache gives the defaults, an identity matrix, otherwise).
    static bool Installed()
    {
        const auto table = GetColorTable(11, 0, true);
        return table->GetFlashMatrix()(0, 1) != 0;
    }
    void ExpectNothingSavedOrInstalled(int32_t result)
    {
        EXPECT_EQ(result, kErrFailed);
        EXPECT_FALSE(std::filesystem::exists(fTablePath));
        EXPECT_FALSE(Installed());
    }
    int32_t Calibrate(CClosedLoopColor& record, const CGenImage* preview)
    {
        return record.CalibrateFromPreview(preview, CFileSpec(fTablePath.c_str(), CFileSpec::kAccessReadWrite));
    }

    CChartDumpFolder fDumps;
    std::string fColormaps, fTablePath;
};

}   // namespace

TEST_F(ClosedLoopColorTest, LinearCameraGivesItsOwnMatrix)
{
    sChartCamera camera;
    camera.toXYZ = RenderingMatrix();
    const auto chart = RenderChart(camera);
    CClosedLoopColor record;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Calibrate(record, chart.get()), 0);
    std::printf("A calibration took %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const Matrix3x3 m = record.GetColorTable().GetFlashMatrix();
    const Matrix3x1 white = m * Matrix3x1(1, 1, 1);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(white[c], kClosedLoopWhite[c], 1e-12);
    // The illumination ratio divides Z by the targets' white (0.82941) while the fit keeps the
    // calibration's (0.82491): every normalised patch comes out 3 / (2 + 0.82491 / 0.82941), 0.18 %,
    // too high, which the white-preserving fit cannot scale away. That bounds the recovery at
    // about 0.0018 of an element.
    for (int32_t k = 0; k < 9; ++k)
        EXPECT_NEAR(m.GetElement(k), camera.toXYZ.GetElement(k), 2e-3) << k;
    const sStats s = MatrixDifferences(*record.GetMeasurement(), m);
    double worst = 0;
    for (int32_t k = 0; k < 9; ++k)
        worst = std::max(worst, std::fabs(m.GetElement(k) - camera.toXYZ.GetElement(k)));
    std::printf("matrix alone: mean %.3f, largest %.3f; largest element error %.5f\n", s.mean, s.maximum, worst);
    EXPECT_LT(s.mean, 1.0);
    EXPECT_LT(s.maximum, 3.0);
    EXPECT_TRUE(Installed());
}

TEST_F(ClosedLoopColorTest, CameraThatIsNotLinearGetsItsTableSavedAndInstalled)
{
    sChartCamera camera;
    camera.toXYZ = RenderingMatrix();
    camera.exponentChannel = 0;
    camera.exponent = 1.15;
    camera.crossTalk = 0.03;
    camera.fallOff = 0.2;
    const auto chart = RenderChart(camera);
    CClosedLoopColor record;
    ASSERT_EQ(Calibrate(record, chart.get()), 0);
    const CXMLLut& table = record.GetColorTable();
    // The full table against the matrix alone (identity grids).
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

    // Saved: plistlib reads the file, with grids of 9345 nodes, tungsten as flash and 5000 K.
    ASSERT_TRUE(std::filesystem::exists(fTablePath));
    if (std::system("/usr/bin/python3 -c 'import plistlib' >/dev/null 2>&1") == 0) {
        const sCommandResult read = RunPythonScript(
            "import plistlib, sys\n"
            "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
            "g = [len(d[k]) for k in ('LUTTableFlashStd', 'LUTTableTSStd', 'LUTTableFlashRepro', 'LUTTableTSRepro')]\n"
            "print(g, d['tf'], d['tt'], d['mf'] == d['mt'], d['vf'] == d['vt'], "
            "d['LUTTableFlashStd'] == d['LUTTableTSStd'], d['LUTTableFlashRepro'] == d['LUTTableTSRepro'])\n",
            "'" + fTablePath + "'");
        EXPECT_EQ(read.fOutput, "[18690, 18690, 18690, 18690] 5000 5000 True True True True\n");
    }
    // Installed: the closed-loop lookup gives it; with "ClosedLoop" set, the closed-loop file.
    const auto installed = GetColorTable(11, 0, true);
    EXPECT_EQ(installed->GetFlashMatrix().GetElement(1), table.GetFlashMatrix().GetElement(1));
    fDumps.SetKey("ClosedLoop");
    EXPECT_EQ(GetColorTable(11, 0, true)->GetFlashMatrix().GetElement(1), 0);
    // Later changes of the record's table do not reach the installed copy.
    record.GetColorTable().SetFlashMatrix(Matrix3x3());
    EXPECT_NE(installed->GetFlashMatrix().GetElement(1), 0);
    EXPECT_TRUE(fDumps.Has("UncorrectedPreview16BitW1400H1000.raw"));
}

TEST_F(ClosedLoopColorTest, CheckAcceptsBelowSevenAndThirty)
{
    EXPECT_TRUE(CClosedLoopColor::IsAcceptable(6.99, 29.99));
    EXPECT_FALSE(CClosedLoopColor::IsAcceptable(7.0, 10));
    EXPECT_FALSE(CClosedLoopColor::IsAcceptable(1.0, 30.0));
    // A chart far from any table a matrix can make fails the check: nothing saved or installed,
    // though the record keeps the rejected fit.
    sChartCamera camera;
    camera.toXYZ = RenderingMatrix();
    camera.exponentChannel = 2;
    camera.exponent = 3;
    camera.crossTalk = 0.3;
    const auto chart = RenderChart(camera);
    CClosedLoopColor record;
    ExpectNothingSavedOrInstalled(Calibrate(record, chart.get()));
    EXPECT_EQ(record.GetColorTable().GetFlashTemperature(), 5000);
}

TEST_F(ClosedLoopColorTest, FailuresSaveAndInstallNothing)
{
    sChartCamera camera;
    camera.toXYZ = RenderingMatrix();
    CClosedLoopColor record;
    const Matrix3x3 untouched = record.GetColorTable().GetFlashMatrix();
    // No preview.
    ExpectNothingSavedOrInstalled(Calibrate(record, nullptr));
    CGenImage empty(0, 0, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    ExpectNothingSavedOrInstalled(Calibrate(record, &empty));
    // A pitch of 7 pixels.
    ExpectNothingSavedOrInstalled(Calibrate(record, RenderChart(camera, 98, 70).get()));
    // A white-balance patch without red.
    auto chart = RenderChart(camera);
    auto* pixels = static_cast<uint16_t*>(chart->fBuffer);
    for (int32_t y = 400; y < 500; ++y)
        for (int32_t x = 600; x < 700; ++x)
            pixels[(y * 1400 + x) * 3] = 0;
    ExpectNothingSavedOrInstalled(Calibrate(record, chart.get()));
    // A grey frame patch without blue: its illumination ratio, and with it the surfaces, are not
    // finite.
    chart = RenderChart(camera);
    pixels = static_cast<uint16_t*>(chart->fBuffer);
    for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 400; x < 500; ++x)
            pixels[(y * 1400 + x) * 3 + 2] = 0;
    ExpectNothingSavedOrInstalled(Calibrate(record, chart.get()));
    // Every patch the same grey: no matrix fits.
    chart = RenderChart(camera);
    pixels = static_cast<uint16_t*>(chart->fBuffer);
    std::fill_n(pixels, 1400 * 1000 * 3, uint16_t(20000));
    ExpectNothingSavedOrInstalled(Calibrate(record, chart.get()));
    for (int32_t k = 0; k < 9; ++k)
        EXPECT_EQ(record.GetColorTable().GetFlashMatrix().GetElement(k), untouched.GetElement(k));
    // A destination that cannot be written: below a file, and in a folder without write access.
    chart = RenderChart(camera);
    const std::string blocker = fColormaps + "/file";
    std::fclose(std::fopen(blocker.c_str(), "w"));
    EXPECT_EQ(record.CalibrateFromPreview(chart.get(), CFileSpec((blocker + "/table.xml").c_str())), kErrFailed);
    EXPECT_FALSE(Installed());
    if (geteuid() != 0) {
        const std::string locked = fColormaps + "/locked";
        std::filesystem::create_directories(locked);
        chmod(locked.c_str(), 0555);
        EXPECT_EQ(record.CalibrateFromPreview(chart.get(), CFileSpec((locked + "/table.xml").c_str())), kErrFailed);
        EXPECT_FALSE(std::filesystem::exists(locked + "/table.xml"));
        EXPECT_FALSE(Installed());
        chmod(locked.c_str(), 0755);
    }
    // Every value the record's table holds is finite.
    std::vector<double> grid;
    record.GetColorTable().GetChromaTable(grid, 5000, false);
    for (double v : grid)
        ASSERT_TRUE(std::isfinite(v));
}

// Installing a table while other threads look closed-loop tables up: each lookup sees a whole
// table, the old or the new one (run under ThreadSanitizer by hand).
TEST_F(ClosedLoopColorTest, InstallingWhileOthersLookUp)
{
    std::atomic<bool> stop{false};
    std::atomic<int32_t> torn{0};
    std::vector<std::thread> readers;
    for (int32_t t = 0; t < 4; ++t)
        readers.emplace_back([&stop, &torn] {
            while (!stop) {
                const auto table = GetColorTable(11, 0, true);
                const Matrix3x3 m = table->GetFlashMatrix();
                // Every installed table below has equal elements 1 and 2.
                if (m.GetElement(1) != m.GetElement(2))
                    ++torn;
            }
        });
    for (int32_t k = 1; k <= 200; ++k) {
        CXMLLut table;
        table.SetFlashMatrix(Matrix3x3(1, k, k, 0, 1, 0, 0, 0, 1));
        SetClosedLoopColorTable(table);
    }
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(GetColorTable(11, 0, true)->GetFlashMatrix().GetElement(1), 200);
}

// The binary form is the one version byte, 1.
TEST(ClosedLoopColor, BinaryFormIsItsVersion)
{
    CClosedLoopColor record;
    EXPECT_EQ(record.GetVersion(), 1);
    EXPECT_EQ(record.GetSubVersion(), 0);
    record.fName = "not written";
    CMemoryFileStream written(true);
    record.WriteTo(written);
    EXPECT_EQ(written.Bytes(), std::vector<uint8_t>{1});
    CMemoryFileStream stored(true, {1});
    CClosedLoopColor read;
    EXPECT_TRUE(read.ReadFrom(stored));
    EXPECT_EQ(read.fName, "");
}
