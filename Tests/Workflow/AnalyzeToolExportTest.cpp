// The capture analysis tool on the real road: a generated capture of an even grey surface,
// imported as a VXF and made the flow's current file, developed into "ProcessedCrop.tif" by the
// export server; the tool's figures must equal numpy's over that file, and its recorded values
// the capture's.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "PrivateTemporaryFolder.h"
#include "TemporarySupportFolder.h"
#include "UAnalyzeTool.h"
#include "FlowTestCamera.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureGenerator.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "URgbImage.h"
#include "UStreamFactory.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Mean and population standard deviation of each channel of an RGB TIFF, as numpy computes them
// over what tifffile reads; empty when it cannot.
std::vector<double> NumpyFigures(const std::string& path)
{
    const sCommandResult run = RunPythonScript("import sys, numpy as np, tifffile\n"
                                               "a = tifffile.imread(sys.argv[1]).astype(np.float64)\n"
                                               "assert a.ndim == 3 and a.shape[2] == 3\n"
                                               "for k in range(3):\n"
                                               "    print(repr(a[:, :, k].mean()), repr(a[:, :, k].std()))\n"
                                               "print(a.shape[1], a.shape[0])\n",
                                               "'" + path + "'");
    std::vector<double> figures;
    if (run.fStatus != 0)
        return figures;
    std::istringstream in(run.fOutput);
    for (double v; in >> v;)
        figures.push_back(v);
    return figures;
}

// A stale crop from an earlier analysis: 4 x 2 pixels of a level nothing here develops to.
void WriteStaleCrop(const std::string& path)
{
    std::vector<uint16_t> pixels(4 * 2 * 3, 60000);
    ASSERT_TRUE(CRGBImage::WriteTiffFile(4, 2, pixels.data(), path.c_str(), false));
}

class AnalyzeToolExport : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* resources = std::getenv("ZR_RESOURCES"))
            gResourcesFolderSpec = CFileSpec(resources);
        char pattern[] = "/tmp/zr-analyze-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fManager.BuildProfileLists();
        fFlowHub.SetImageCorrection(&fCorrection);
        fFlowHub.SetImageDescription(&fDescription);
        fFlowHub.SetColorManager(&fManager, false);
        fFlowHub.CreatePreviewBuffer();
        // The application's flow with its servers; the camera proxy has no device.
        fFlow = std::make_unique<CCaptureFlowMacNG>(nullptr, nullptr, nullptr, nullptr, nullptr, &fFlowHub, nullptr,
                                                    &fProxy, &fBrowser);
        fBrowser.SetCaptureFlow(fFlow.get());
        fBrowser.SetCameraProxy(&fProxy);

        // An even grey surface with the generator's noise.
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fSerial = 70006;
        p.fWidth = 120;
        p.fHeight = 80;
        p.fScene = eGeneratorScene::kFlat;
        p.fFlatScene = 2500;
        p.fImageNoise = 40;
        sCaptureResult capture;
        std::string why;
        ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
        const std::string kvw = fFolder + "/FLAT.KVW";
        std::ofstream(kvw, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.fBytes.data()), std::streamsize(capture.fBytes.size()));
        fVxf = fFolder + "/flat.vxf";
        CRawImageFile source(CFileSpec(kvw.c_str(), CFileSpec::kAccessReadOnly), false, 0);
        ASSERT_EQ(fBrowser.ImportFile(&source, nullptr, CFileSpec(fVxf.c_str()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, true),
                  0);
        fBrowser.AddFile(new CRawImageFile(CFileSpec(fVxf.c_str()), false, 0));
        bool large = false;
        TakeLogEntries();
        const bool switched = fFlow->SwitchToFile(CFileSpec(fVxf.c_str()), large, -1, true, true, true);
        std::string lines;
        for (const std::string& line : TakeLogEntries())
            lines += line + "\n";
        ASSERT_TRUE(switched) << lines;
        ASSERT_EQ(fFlow->GetCurrentFileSpec().GetPath(), fVxf);
        fCrop = gStreamFactory->GetTemporaryFolder().GetPath() + "/ProcessedCrop.tif";
    }
    void TearDown() override
    {
        fFlow.reset();
        fs::remove_all(fFolder);
    }

    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CTemporarySupportFolder fSupport;
    CColorSyncManagerNG fManager{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fFlowHub;
    CCameraProxyDirect fProxy{new CFlowTestCamera, nullptr, nullptr, 0};
    CThumbnailHandlerMacNG fBrowser;
    std::unique_ptr<CCaptureFlowMacNG> fFlow;
    std::string fFolder, fVxf, fCrop;
};

}   // namespace

TEST_F(AnalyzeToolExport, FiguresAreNumpysOverTheDevelopedCrop)
{
    if (!NumpyAvailable() || RunCommand(std::string(kSystemPython) + " -c 'import tifffile'").fStatus != 0)
        GTEST_SKIP() << "numpy or tifffile is not available";
    // A crop left by an earlier analysis must not be what is measured.
    WriteStaleCrop(fCrop);
    CAnalyzeTool* tool = fFlow->GetAnalyzeTool();
    ASSERT_NE(tool, nullptr);
    TakeLogEntries();
    EXPECT_EQ(tool->NoiseAnalyze(nullptr), kErrFailed);
    const std::vector<std::string> log = TakeLogEntries();
    ASSERT_EQ(tool->GetState() & CAnalyzeTool::kStateInternalError, 0);
    ASSERT_NE(tool->GetState(), 0);

    const std::vector<double> figures = NumpyFigures(fCrop);
    ASSERT_EQ(figures.size(), 8u);
    // The sensor lies turned by a quarter: the upright picture is 80 x 120.
    EXPECT_EQ(figures[6], 80);
    EXPECT_EQ(figures[7], 120);
    for (int32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(tool->GetMean(k), figures[2 * k], 1e-9 * figures[2 * k]);
        EXPECT_NEAR(tool->GetStdDev(k), figures[2 * k + 1], 1e-9 * figures[2 * k + 1]);
        EXPECT_GT(tool->GetStdDev(k), 0);
        EXPECT_LT(tool->GetMean(k), 60000);
    }
    // The recorded values: 31 degrees in the capture's timing record, the document's gains.
    CRawImageFile document(CFileSpec(fVxf.c_str()), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    double white[3] = {1, 1, 1};
    document.GetCaptureWhiteGains(white);
    const double gain = document.GetIsoGain() * document.GetSensitivityGain();
    for (int32_t k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(tool->GetGain(k), gain * white[k]);
    EXPECT_EQ(tool->GetSensorTemperature(), 31);
    EXPECT_EQ(tool->GetFirmware(), document.GetSoftware());
    EXPECT_EQ(tool->GetSerialText(), fFlow->GetFileBackSerial(false));
    EXPECT_EQ(tool->GetBackSerial(), uint32_t(document.GetImageUniqueID() >> 32));
    EXPECT_TRUE(LogHas(log, "Final Stats: 80 x 120 pixels; bitsPerSample=16"));
    EXPECT_TRUE(LogHas(log, "NoiseAnalyze State = "));

    // The table: the header and one row, whose figures are the tool's.
    const std::string table = ReadText(fSupport.Path() + "/AnalyzeLog.txt");
    ASSERT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
    const std::string row = table.substr(table.find('\n') + 1);
    std::istringstream columns(row);
    std::string date, serial;
    columns >> date;
    if (!tool->GetSerialText().empty())
        columns >> serial;
    std::string firmwareWord;
    for (std::istringstream words(tool->GetFirmware()); words >> firmwareWord;)
        columns >> firmwareWord;
    double temperature = 0, black = 0, values[10] = {};
    columns >> temperature >> black;
    for (double& v : values)
        columns >> v;
    EXPECT_EQ(date.size(), 13u) << row;
    EXPECT_EQ(date[6], 'T') << row;
    EXPECT_EQ(temperature, 31);
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(values[k], tool->GetGain(k), 1e-5 * tool->GetGain(k)) << row;
        EXPECT_NEAR(values[3 + k], figures[2 * k], 1e-5 * figures[2 * k]) << row;
        EXPECT_NEAR(values[6 + k], figures[2 * k + 1], 1e-5 * figures[2 * k + 1]) << row;
    }
    EXPECT_NEAR(values[9], tool->GetNoiseLevel(), 1e-5 * std::fabs(tool->GetNoiseLevel()) + 1e-9) << row;
}

// An export that cannot run leaves no crop to measure, whatever an earlier analysis left: no
// row, state 0.
TEST_F(AnalyzeToolExport, AFailedExportWritesNoRow)
{
    WriteStaleCrop(fCrop);
    fs::remove(fVxf);
    CAnalyzeTool* tool = fFlow->GetAnalyzeTool();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->NoiseAnalyze(nullptr), kErrFailed);
    EXPECT_EQ(tool->GetState(), 0);
    EXPECT_FALSE(tool->GetPassed());
    EXPECT_FALSE(fs::exists(fCrop));
    const std::string table = ReadText(fSupport.Path() + "/AnalyzeLog.txt");
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;   // the header alone
}
