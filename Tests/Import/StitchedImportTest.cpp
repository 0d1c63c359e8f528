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
    int32_t fRotation = -1;   // the sensor's own when -1
};

// The pair exported with every preset, with and without the seam correction.
constexpr const char* kExportedPlanted = "S0008005";
constexpr const char* kExportedTwin = "S0008006";

// Per channel, the step across the seam column of a - b (a mosaic and its twin, both w x h):
// the mean over that channel's rows of the difference between the trimmed means of the 8
// same-colour samples left and right of the seam. The four largest magnitudes are returned.
constexpr const char* kStepScript = R"(
def steps(a_path, b_path, w, h, seam):
    a = np.fromfile(a_path, dtype='<u2').astype(np.int64)
    b = np.fromfile(b_path, dtype='<u2').astype(np.int64)
    w, h, seam = int(w), int(h), int(seam)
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
    return steps
)";

// Per colour, the step across the seam of a - b, two JPEGs of one size decoded by djpeg: the
// mean over the lines along the seam of the difference between the means of the pixels from 16
// to a sixteenth of the side (at least 40) before and after its position (a column, or a row with
// "rows", at a fraction of the picture's side). The resampling and filtering around the seam do
// not count, and enough block rows are averaged that the JPEG's quantization of a flat field
// (the same in every block of a row) does not pass for a step. The three magnitudes.
constexpr const char* kPictureStepScript = R"(
def picture(a_path, b_path, along, fraction):
    def decoded(path):
        data = subprocess.run(['djpeg', '-pnm', path], check=True, capture_output=True).stdout
        m = re.match(rb'P6\s+(\d+)\s+(\d+)\s+255\s', data)
        w, h = int(m.group(1)), int(m.group(2))
        return np.frombuffer(data[m.end():], dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    d = decoded(a_path) - decoded(b_path)
    if along == 'rows':
        d = d.transpose(1, 0, 2)
    at = int(round(float(fraction) * d.shape[1]))
    far = max(40, d.shape[1] // 16)
    step = d[:, at - far:at - 16].mean(axis=1) - d[:, at + 16:at + far].mean(axis=1)
    return [abs(float(v)) for v in step.mean(axis=0)]
)";

// Where the seam lies in a picture of a - b (two JPEGs of one size): the lightness (djpeg's
// grayscale, the JPEG's own full-resolution component, so the chroma's coarser blocks do not
// blur it) averaged along the seam's lines, and the position, in pixel centres, where it crosses
// halfway between its levels well before and well after the seam (within 12 lines of "at", a
// fraction of the picture's side). A step between sensor columns s - 1 and s of a sensor w wide
// belongs halfway between them: at s / w of the side, less half a pixel.
constexpr const char* kSeamPositionScript = R"(
def position(a_path, b_path, along, fraction):
    def decoded(path):
        data = subprocess.run(['djpeg', '-grayscale', '-pnm', path], check=True, capture_output=True).stdout
        m = re.match(rb'P5\s+(\d+)\s+(\d+)\s+255\s', data)
        w, h = int(m.group(1)), int(m.group(2))
        return np.frombuffer(data[m.end():], dtype=np.uint8).reshape(h, w).astype(np.float64)
    d = decoded(a_path) - decoded(b_path)
    if along == 'rows':
        d = d.transpose(1, 0)
    profile = d.mean(axis=0)
    at = int(float(fraction) * profile.size)
    before, after = profile[at - 40:at - 12].mean(), profile[at + 12:at + 40].mean()
    half = (before + after) / 2
    for x in range(at - 12, at + 12):
        if (profile[x] - half) * (profile[x + 1] - half) <= 0 and profile[x] != profile[x + 1]:
            return [x + (half - profile[x]) / (profile[x + 1] - profile[x]), profile.size]
    return []
)";

// Runs a table of the measures above, one line each (the measure's name and its arguments,
// separated by tabs), in one python3: one line of numbers per case, in the table's order, an
// empty line for a case whose measure failed (its error goes to the test's standard error).
constexpr const char* kTableScript = R"(
for line in open(sys.argv[1]).read().splitlines():
    name, *arguments = line.split('\t')
    try:
        values = {'steps': steps, 'picture': picture, 'position': position}[name](*arguments)
        print(' '.join(repr(float(v)) for v in values), flush=True)
    except Exception:
        traceback.print_exc()
        print(flush=True)
)";

// One case of a table of measures: the measure's name and its arguments.
struct sMeasure {
    std::string fName;
    std::vector<std::string> fArguments;
};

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
    // A mosaic saved for the measures under a name of its own in the scratch folder; its path.
    static std::string SavedMosaic(const std::vector<uint16_t>& samples, const std::string& name)
    {
        const std::string path = sScratch + "/" + name + ".raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        return path;
    }
    // The case of kStepScript for two saved mosaics.
    static sMeasure Steps(const std::string& a, const std::string& b, int32_t width, int32_t height, int32_t seam)
    {
        return {"steps", {a, b, std::to_string(width), std::to_string(height), std::to_string(seam)}};
    }
    // The numbers each case of the table printed, in its order (none where its measure failed).
    static std::vector<std::vector<double>> Measured(const std::vector<sMeasure>& table)
    {
        const std::string path = sScratch + "/measures.txt";
        {
            std::ofstream out(path);
            for (const sMeasure& measure : table) {
                out << measure.fName;
                for (const std::string& argument : measure.fArguments)
                    out << '\t' << argument;
                out << '\n';
            }
        }
        const sCommandResult run = RunPythonScript(std::string("import numpy as np, re, subprocess, sys, traceback\n") +
                                                       kStepScript + kPictureStepScript + kSeamPositionScript +
                                                       kTableScript,
                                                   "'" + path + "'", eErrorOutput::kShow);
        std::vector<std::vector<double>> results;
        std::istringstream lines(run.fOutput);
        for (std::string line; std::getline(lines, line);) {
            std::vector<double>& numbers = results.emplace_back();
            std::istringstream in(line);
            for (double v; in >> v;)
                numbers.push_back(v);
        }
        results.resize(table.size());
        return results;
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
    // Large enough to show by a level in the 8-bit pictures of the flat scene.
    sPlantedSeam visible;
    const double brighter[4] = {28, 22, 22, 30};
    std::copy(brighter, brighter + 4, visible.fRightOffset);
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
        // Exported: turned, so that the seam runs along a row of the pictures.
        {kExportedPlanted, 8, 512, eGeneratorScene::kFlat, visible, kExportedTwin, 90},
        {kExportedTwin, 8, 512, eGeneratorScene::kFlat, {}, nullptr, 90},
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
        p.fRotation = c.fRotation;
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
    // The DNG exports of the planted captures and their twins, the ones the tests read; the pair
    // exported with every preset below has its DNGs there.
    sExported = sScratch + "/exported";
    const std::string planted = sScratch + "/planted";
    fs::create_directories(planted + "/2026-05.localized/Raw.localized");
    for (const sStitchedCapture& c : sCaptures)
        if (c.fTwin && std::string(c.fName) != kExportedPlanted) {
            fs::copy_file(VxfPath(sImported, c.fName), VxfPath(planted, c.fName));
            fs::copy_file(VxfPath(sImported, c.fTwin), VxfPath(planted, c.fTwin));
        }
    const std::string home = sScratch + "/on";
    fs::create_directories(sScratch + "/tmp");
    const sCommandResult exported =
        RunCommand("env HOME='" + home + "/home' XDG_DATA_HOME='" + home + "/data' XDG_CONFIG_HOME='" + home +
                       "/config' TMPDIR='" + sScratch + "/tmp' TZ=UTC '" ZR_EXPORT_TOOL "' --preset dng '" + planted +
                       "' '" + sExported + "'",
                   eErrorOutput::kCollect);
    EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;

    // The exported pair with every preset: imported and exported as it is, and both with the
    // correction switched off.
    for (const bool off : {false, true}) {
        const std::string pair = sScratch + (off ? "/pair-off-source" : "/pair");
        fs::create_directories(pair + "/2026-05.localized/Raw.localized");
        for (const char* name : {kExportedPlanted, kExportedTwin})
            fs::copy_file(VxfPath(off ? sSwitchedOff : sImported, name), VxfPath(pair, name));
        const std::string exportHome = sScratch + (off ? "/off-home" : "/on");
        const sCommandResult all =
            RunCommand("env HOME='" + exportHome + "/home' XDG_DATA_HOME='" + exportHome + "/data' XDG_CONFIG_HOME='" +
                           exportHome + "/config' TMPDIR='" + sScratch + "/tmp' TZ=UTC '" ZR_EXPORT_TOOL "' '" + pair +
                           "' '" + sScratch + (off ? "/pair-off" : "/pair-on") + "'",
                       eErrorOutput::kCollect);
        EXPECT_EQ(all.fStatus, 0) << all.fOutput;
    }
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
    // Each planted capture's steps against its twin, uncorrected, corrected and in the DNG
    // export, measured together once every capture is read.
    struct sPlantedSteps {
        const char* fName;
        size_t fBefore, fAfter, fDng;
    };
    std::vector<sPlantedSteps> planteds;
    std::vector<sMeasure> measures;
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
        const std::string name = planted.fName;
        const std::string twinPath = SavedMosaic(twinCorrected, name + "-twin");
        sPlantedSteps& steps = planteds.emplace_back(sPlantedSteps{planted.fName, measures.size(), measures.size() + 1, 0});
        measures.push_back(Steps(SavedMosaic(uncorrected, name + "-uncorrected"), twinPath, width, height, seam));
        measures.push_back(Steps(SavedMosaic(corrected, name + "-corrected"), twinPath, width, height, seam));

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
            const bool pair = std::string(name) == kExportedPlanted || std::string(name) == kExportedTwin;
            return DecodeWithLibRaw((pair ? sScratch + "/pair-on" : sExported) + "/2026-05.localized/DNG.localized/" +
                                    name + ".dng");
        };
        const sLibRawImage plantedDng = dng(planted.fName), twinDng = dng(twin.fName);
        ASSERT_TRUE(plantedDng.fError.empty() && twinDng.fError.empty()) << plantedDng.fError << twinDng.fError;
        ASSERT_EQ(plantedDng.fSamples.size(), twinDng.fSamples.size());
        steps.fDng = measures.size();
        measures.push_back(Steps(SavedMosaic(plantedDng.fSamples, name + "-dng"),
                                 SavedMosaic(twinDng.fSamples, name + "-twin-dng"), plantedDng.fWidth,
                                 plantedDng.fHeight, seam));
    }
    const std::vector<std::vector<double>> measured = Measured(measures);
    for (const sPlantedSteps& planted : planteds) {
        SCOPED_TRACE(planted.fName);
        const std::vector<double>& before = measured[planted.fBefore];
        const std::vector<double>& after = measured[planted.fAfter];
        ASSERT_EQ(after.size(), 4u);
        ASSERT_EQ(before.size(), 4u);
        for (int32_t ch = 0; ch < 4; ++ch) {
            EXPECT_LT(after[size_t(ch)], 1.0) << "channel " << ch;
            EXPECT_GE(before[size_t(ch)], 1.0) << "the metric sees the planted seam, channel " << ch;
        }
        const std::vector<double>& dngSteps = measured[planted.fDng];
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

// The pair exported with every preset through the export tool. Against the twin's exports the
// planted capture's DNG mosaic (read by LibRaw) steps by at most 1 DN at the seam, and its JPEGs
// and fast preview (read by djpeg) by at most 0.25 level where the seam lies in each picture,
// cropped, scaled and turned; exported with the correction switched off, the same files step by
// at least 1, so the measure sees the seam; there the step lies within a pixel of where the
// seam's column lands in each picture (the development does not shift the picture).
TEST_F(StitchedImport, ExportsWithEveryPresetShowNoSeam)
{
    const int32_t seam = GeneratorSeamColumn(8);
    const double fraction = double(seam) / GeneratorSensorForType(8).fWidth;
    const char* const kFolders[] = {"JPEG Full Size", "JPEG Medium Size", "JPEG Fast Preview"};
    // The table of measures: for each of the two exports the DNG's steps, then each folder's
    // picture steps, then (switched off) each folder's seam position.
    std::vector<sMeasure> measures;
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "correction switched off" : "corrected");
        const std::string month = sScratch + (off ? "/pair-off" : "/pair-on") + "/2026-05.localized/";
        const auto dng = [&](const char* name) { return DecodeWithLibRaw(month + "DNG.localized/" + name + ".dng"); };
        const sLibRawImage planted = dng(kExportedPlanted), twin = dng(kExportedTwin);
        ASSERT_TRUE(planted.fError.empty() && twin.fError.empty()) << planted.fError << twin.fError;
        ASSERT_EQ(planted.fSamples.size(), twin.fSamples.size());
        const std::string name = off ? "exported-off" : "exported";
        measures.push_back(Steps(SavedMosaic(planted.fSamples, name + "-dng"),
                                 SavedMosaic(twin.fSamples, name + "-twin-dng"), planted.fWidth, planted.fHeight, seam));
        for (const char* folder : kFolders) {
            const std::string jpegs = month + folder + ".localized/";
            measures.push_back({"picture", {jpegs + kExportedPlanted + ".jpg", jpegs + kExportedTwin + ".jpg", "rows",
                                            std::to_string(fraction)}});
        }
        if (off)
            for (const char* folder : kFolders) {
                const std::string jpegs = month + folder + ".localized/";
                measures.push_back({"position", {jpegs + kExportedPlanted + ".jpg", jpegs + kExportedTwin + ".jpg",
                                                 "rows", std::to_string(fraction)}});
            }
    }
    const std::vector<std::vector<double>> measured = Measured(measures);
    size_t next = 0;
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "correction switched off" : "corrected");
        const auto check = [&](const std::vector<double>& steps, double most, const char* what) {
            ASSERT_FALSE(steps.empty()) << what;
            for (size_t ch = 0; ch < steps.size(); ++ch) {
                if (off)
                    EXPECT_GE(steps[ch], 1.0) << what << " channel " << ch;
                else
                    EXPECT_LE(steps[ch], most) << what << " channel " << ch;
            }
        };
        check(measured[next++], 1.0, "DNG");
        for (const char* folder : kFolders)
            check(measured[next++], 0.25, folder);
        if (!off)
            continue;
        // The picture is not shifted: the seam's step lies where the sensor's column lands.
        for (const char* folder : kFolders) {
            const std::vector<double>& where = measured[next++];
            ASSERT_EQ(where.size(), 2u) << folder;
            const double position = where[0], side = where[1];
            EXPECT_NEAR(position, fraction * side - 0.5, 1.0) << folder;
        }
    }
}

// A VXF whose seam was left undecided (as an import with the correction switched off leaves it,
// and as files older than the stored recipes are) detects the seam when it is read: the first
// read finds the model, and two reads give one mosaic without a step against the twin.
TEST_F(StitchedImport, UndecidedSeamsDetectOnReadAndReadAlike)
{
    CInstalledDebugManager<> debug;
    // Each planted capture's steps against its twin, measured together once all are read.
    std::vector<const char*> undecided;
    std::vector<sMeasure> measures;
    for (const sStitchedCapture& planted : sCaptures) {
        if (!planted.fTwin)
            continue;
        SCOPED_TRACE(planted.fName);
        const std::string path = VxfPath(sSwitchedOff, planted.fName);
        int32_t width = 0, height = 0, w2 = 0, h2 = 0;
        std::vector<uint16_t> samples;
        {
            // The buffer form with the arguments a read passes: it detects.
            CRawImageFile fresh(CFileSpec(path.c_str()), false, 0);
            ASSERT_NE(fresh.GetRawHeader(), nullptr);
            sStitchRecipe stored;
            if (fresh.GetStitchRecipe(stored))
                EXPECT_EQ(stored.stitchStrategy, FORCE_RE_DETECTION);
            samples = Mosaic(fresh, false, width, height);
            ASSERT_FALSE(samples.empty());
            double deviations[4] = {0, 0, 0, 0};
            uint32_t count = 4;
            int32_t black = 0;
            ASSERT_TRUE(fresh.GetBlackStandardDeviations(deviations, count));
            ASSERT_TRUE(CRawImageFileData::GetBlackLevel(fresh.GetRawHeader(), black));
            CStitchInterface& seams = fresh.GetStitchInterface();
            seams.fRawImageFile = &fresh;
            bool detected = false;
            EXPECT_TRUE(seams.ConditionallyApplyBuffer(samples.data(), width, height, 0, deviations,
                                                       fresh.GetSensorTemperature(), fresh.GetIsoGain(),
                                                       int32_t(count), black, planted.fType, fresh.GetBackModel(),
                                                       &detected));
            EXPECT_TRUE(detected);
        }
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        const std::vector<uint16_t> first = Mosaic(document, true, width, height);
        const std::vector<uint16_t> second = Mosaic(document, true, width, height);
        EXPECT_TRUE(first == samples);
        EXPECT_TRUE(first == second);

        CRawImageFile twin(CFileSpec(VxfPath(sImported, planted.fTwin).c_str()), false, 0);
        const std::vector<uint16_t> twinMosaic = Mosaic(twin, true, w2, h2);
        ASSERT_EQ(twinMosaic.size(), first.size());
        const std::string name = std::string(planted.fName) + "-undecided";
        undecided.push_back(planted.fName);
        measures.push_back(Steps(SavedMosaic(first, name), SavedMosaic(twinMosaic, name + "-twin"), width, height,
                                 GeneratorSeamColumn(planted.fType)));
    }
    const std::vector<std::vector<double>> measured = Measured(measures);
    for (size_t i = 0; i < undecided.size(); ++i) {
        SCOPED_TRACE(undecided[i]);
        EXPECT_EQ(measured[i].size(), 4u);
        for (const double step : measured[i])
            EXPECT_LT(step, 1.0);
    }
}
