// Captures of stitched sensors through the import tool: each capture's seam is decided at import
// and its recipes stored, every later read corrects the seam with the stored recipe, and
// captures without a seam come out as they went in.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LibRawDecode.h"
#include "NumpyReference.h"
#include "UCaptureGenerator.h"
#include "UGeometry.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "UStitchInterface.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSeamDecided = 0x20000;

struct sStitchedCapture {
    const char* fName;
    int32_t fType;
    int32_t fRows;
    eGeneratorScene fScene;
    sPlantedSeam fSeam;       // zero: a seam-free twin
    const char* fTwin;        // the seam-free twin of a planted seam, or null
};

// Per channel, the step across the seam column of a - b (a mosaic and its twin, both w x h):
// the mean over that channel's rows of the difference between the trimmed means of the 8
// same-colour samples left and right of the seam. The four largest magnitudes are returned.
constexpr const char* kStepScript = R"(
a = np.fromfile(sys.argv[1], dtype='<u2').astype(np.int64)
b = np.fromfile(sys.argv[2], dtype='<u2').astype(np.int64)
w, h, seam = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
d = (a - b).reshape(h, w)
def trimmed(v):
    v = np.sort(v, axis=1)
    return v[:, 2:6].mean(axis=1)
steps = []
for py in (0, 1):
    for px in (0, 1):
        rows = d[py::2]
        left = [x for x in range(seam - 16, seam) if x % 2 == px]
        right = [x for x in range(seam, seam + 16) if x % 2 == px]
        steps.append(abs(float(np.mean(trimmed(rows[:, left]) - trimmed(rows[:, right])))))
print(' '.join(repr(s) for s in steps))
)";

class StitchedImport : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { fs::remove_all(sScratch); }

    static std::string VxfPath(const std::string& destination, const char* name)
    {
        return destination + "/2026-05.localized/Raw.localized/" + name + ".vxf";
    }
    // The mosaic a read with the stored seam correction gives, or without it.
    static std::vector<uint16_t> Mosaic(CRawImageFile& document, bool seam, int32_t& width, int32_t& height)
    {
        width = height = 0;
        if (!CRawImageFileData::GetRawSize(document.GetRawHeader(), width, height))
            return {};
        std::vector<uint16_t> samples(size_t(width) * height);
        bool corrected = seam;
        if (!document.ReadCrop(samples.data(), width, CXRect(0, 0, width, height), nullptr, nullptr,
                               seam ? &corrected : nullptr) ||
            corrected != seam)
            return {};
        return samples;
    }
    // The steps of kStepScript for two mosaics.
    static std::vector<double> Steps(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t width,
                                     int32_t height, int32_t seam)
    {
        const std::string pa = sScratch + "/a.raw", pb = sScratch + "/b.raw";
        std::ofstream(pa, std::ios::binary).write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size() * 2));
        std::ofstream(pb, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size() * 2));
        const sCommandResult run =
            RunPythonScript(std::string("import numpy as np, sys\n") + kStepScript,
                            pa + " " + pb + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                                std::to_string(seam),
                            eErrorOutput::kShow);
        std::vector<double> steps;
        std::istringstream in(run.fOutput);
        for (double v; in >> v;)
            steps.push_back(v);
        return steps;
    }

    static std::string sScratch;
    static std::string sImported;        // the import as it is
    static std::string sSwitchedOff;     // the import with "nostitchCorrection"
    static std::string sExported;        // the DNG exports of the import
    static std::vector<sStitchedCapture> sCaptures;
    static std::string sOutput;
};

std::string StitchedImport::sScratch, StitchedImport::sImported, StitchedImport::sSwitchedOff, StitchedImport::sOutput,
    StitchedImport::sExported;
std::vector<sStitchedCapture> StitchedImport::sCaptures;

void StitchedImport::SetUpTestSuite()
{
    char pattern[] = "/tmp/zr-stitched-XXXXXX";
    sScratch = mkdtemp(pattern) ? pattern : "";
    sImported = sScratch + "/imported";
    sSwitchedOff = sScratch + "/off";
    sPlantedSeam offsets;
    const double right[4] = {14, -9, 7, 11};
    std::copy(right, right + 4, offsets.fRightOffset);
    sPlantedSeam drift;
    drift.fRowDrift = 16;
    // Detection measures the seam in the shadows (levels within its models' limits above black),
    // so the planted seams lie in dark scenes; the busy texture checks that a capture without a
    // seam gets no model.
    sCaptures = {
        {"S0008002", 8, 512, eGeneratorScene::kTextured, {}, nullptr},
        {"S0008003", 8, 512, eGeneratorScene::kDarkFlat, offsets, "S0008004"},
        {"S0008004", 8, 512, eGeneratorScene::kDarkFlat, {}, nullptr},
        {"S0013001", 13, 1024, eGeneratorScene::kFlat, drift, "S0013002"},
        {"S0013002", 13, 1024, eGeneratorScene::kFlat, {}, nullptr},
        {"S0009001", 9, 512, eGeneratorScene::kSaturatedBlobs, {}, nullptr},
        {"S0011001", 11, 512, eGeneratorScene::kBloomingRow, {}, nullptr},
    };
    const std::string folder = sScratch + "/card/DCIM/100QUELL";
    fs::create_directories(folder);
    for (size_t i = 0; i < sCaptures.size(); ++i) {
        const sStitchedCapture& c = sCaptures[i];
        sCaptureParameters p;
        p.fSensorType = c.fType;
        p.fWidth = GeneratorSensorForType(c.fType).fWidth;
        p.fHeight = c.fRows;
        p.fSeed = uint32_t(100 + c.fType * 10 + int32_t(c.fScene));   // twins share scene and noise
        p.fCalibration = "plain";
        p.fBackModel = 20 + c.fType;
        p.fHour = 10 + int32_t(i);
        p.fScene = c.fScene;
        p.fSeam = c.fSeam;
        sCaptureResult capture;
        std::string why;
        ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
        ASSERT_EQ(WriteFileAtomically(folder + "/" + c.fName + ".KVW", capture.fBytes, 1778000000), 0);
    }
    const auto run = [](const std::string& home, const std::string& destination, bool off) {
        const std::string support = home + "/data/" ZR_APPLICATION_NAME;
        fs::create_directories(support);
        // The default keys load at start-up without a question where a service key file lies.
        if (off) {
            std::ofstream(support + "/DebugKeys.xml")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "<key>AutoLoad</key><real>0</real>\n<key>nostitchCorrection</key><real>1</real>\n</dict>\n"
                   "</plist>\n";
            std::ofstream(support + "/Calibration.txt");
        }
        return RunCommand("env HOME='" + home + "/home' XDG_DATA_HOME='" + home + "/data' XDG_CONFIG_HOME='" + home +
                              "/config' TZ=UTC '" ZR_IMPORT_TOOL "' '" + sScratch + "/card' '" + destination + "'",
                          eErrorOutput::kCollect);
    };
    const sCommandResult imported = run(sScratch + "/on", sImported, false);
    sOutput = imported.fOutput;
    EXPECT_EQ(imported.fStatus, 0) << imported.fOutput;
    const sCommandResult off = run(sScratch + "/off-home", sSwitchedOff, true);
    EXPECT_EQ(off.fStatus, 0) << off.fOutput;
    sExported = sScratch + "/exported";
    const std::string home = sScratch + "/on";
    fs::create_directories(sScratch + "/tmp");
    const sCommandResult exported =
        RunCommand("env HOME='" + home + "/home' XDG_DATA_HOME='" + home + "/data' XDG_CONFIG_HOME='" + home +
                       "/config' TMPDIR='" + sScratch + "/tmp' TZ=UTC '" ZR_EXPORT_TOOL "' --preset dng '" + sImported +
                       "' '" + sExported + "'",
                   eErrorOutput::kCollect);
    EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;
}

}   // namespace

// Every capture's seam is decided at import: bit 17 and both recipes stored; a planted seam gets
// a model, a seam-free twin none. With "nostitchCorrection" the seam stays undecided.
TEST_F(StitchedImport, EachCaptureHoldsItsDecisionAndRecipes)
{
    CInstalledDebugManager<> debug;
    for (const sStitchedCapture& c : sCaptures) {
        SCOPED_TRACE(c.fName);
        CRawImageFile document(CFileSpec(VxfPath(sImported, c.fName).c_str()), false, 0);
        ASSERT_NE(document.GetRawHeader(), nullptr) << sOutput;
        EXPECT_NE(CRawImageFileData::GetRawCorrectionFlags(document.GetRawHeader()) & kSeamDecided, 0u);
        sStitchRecipe stitch;
        sSplitRecipe split;
        EXPECT_TRUE(document.GetStitchRecipe(stitch));
        EXPECT_TRUE(document.GetSplitRecipe(&split));
        EXPECT_EQ(stitch.stitchStrategy != 0, c.fSeam.Any());
        for (const uint8_t strategy : split.splitStrategy)
            EXPECT_EQ(strategy, 0);

        CRawImageFile off(CFileSpec(VxfPath(sSwitchedOff, c.fName).c_str()), false, 0);
        ASSERT_NE(off.GetRawHeader(), nullptr);
        EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(off.GetRawHeader()) & kSeamDecided, 0u);
    }
}

// Reading a planted capture again applies the stored recipe without detecting, and the
// corrected mosaic steps by less than 1 DN against its twin at the seam; the seam-free twins read
// exactly as the import with the correction switched off stored them.
TEST_F(StitchedImport, ReadsCorrectWithTheStoredRecipeAndTwinsStayUntouched)
{
    CInstalledDebugManager<> debug;
    for (const sStitchedCapture& planted : sCaptures) {
        if (!planted.fTwin)
            continue;
        const sStitchedCapture twin = *std::find_if(sCaptures.begin(), sCaptures.end(), [&](const sStitchedCapture& c) {
            return std::string(c.fName) == planted.fTwin;
        });
        SCOPED_TRACE(planted.fName);
        int32_t width = 0, height = 0, w2 = 0, h2 = 0;
        std::vector<uint16_t> uncorrected;
        {
            CRawImageFile fresh(CFileSpec(VxfPath(sImported, planted.fName).c_str()), false, 0);
            uncorrected = Mosaic(fresh, false, w2, h2);
        }
        CRawImageFile document(CFileSpec(VxfPath(sImported, planted.fName).c_str()), false, 0);
        CRawImageFile twinDocument(CFileSpec(VxfPath(sImported, twin.fName).c_str()), false, 0);
        const std::vector<uint16_t> corrected = Mosaic(document, true, width, height);
        const std::vector<uint16_t> twinCorrected = Mosaic(twinDocument, true, w2, h2);
        ASSERT_FALSE(corrected.empty());
        ASSERT_EQ(corrected.size(), twinCorrected.size());

        const int32_t seam = GeneratorSeamColumn(planted.fType);
        const std::vector<double> before = Steps(uncorrected, twinCorrected, width, height, seam);
        const std::vector<double> after = Steps(corrected, twinCorrected, width, height, seam);
        ASSERT_EQ(after.size(), 4u);
        for (int32_t ch = 0; ch < 4; ++ch) {
            EXPECT_LT(after[size_t(ch)], 1.0) << "channel " << ch;
            EXPECT_GE(before[size_t(ch)], 1.0) << "the metric sees the planted seam, channel " << ch;
        }

        // The stored recipe applies as it stands: no detection on the second read.
        std::vector<uint16_t> again = uncorrected;
        CStitchInterface& seams = document.GetStitchInterface();
        seams.fRawImageFile = &document;
        bool detected = false;
        const double deviations[1] = {3};
        EXPECT_TRUE(seams.ConditionallyApplyBuffer(again.data(), width, height, 0, deviations, 20,
                                                   document.GetIsoGain(), 1, 0, planted.fType,
                                                   document.GetBackModel(), &detected));
        EXPECT_FALSE(detected);
        EXPECT_EQ(again, corrected);

        // The DNG export carries the corrected mosaic: LibRaw reads no step against the twin's.
        const auto dng = [](const char* name) {
            return DecodeWithLibRaw(sExported + "/2026-05.localized/DNG.localized/" + name + ".dng");
        };
        const sLibRawImage plantedDng = dng(planted.fName), twinDng = dng(twin.fName);
        ASSERT_TRUE(plantedDng.fError.empty() && twinDng.fError.empty()) << plantedDng.fError << twinDng.fError;
        ASSERT_EQ(plantedDng.fSamples.size(), twinDng.fSamples.size());
        const std::vector<double> dngSteps =
            Steps(plantedDng.fSamples, twinDng.fSamples, plantedDng.fWidth, plantedDng.fHeight, seam);
        ASSERT_EQ(dngSteps.size(), 4u);
        for (int32_t ch = 0; ch < 4; ++ch)
            EXPECT_LE(dngSteps[size_t(ch)], 1.0) << "DNG channel " << ch;
    }
    for (const sStitchedCapture& twin : sCaptures) {
        if (twin.fSeam.Any())
            continue;
        SCOPED_TRACE(twin.fName);
        CRawImageFile document(CFileSpec(VxfPath(sImported, twin.fName).c_str()), false, 0);
        CRawImageFile off(CFileSpec(VxfPath(sSwitchedOff, twin.fName).c_str()), false, 0);
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> read = Mosaic(document, true, width, height);
        ASSERT_FALSE(read.empty());
        EXPECT_TRUE(read == Mosaic(off, false, width, height));
    }
}
