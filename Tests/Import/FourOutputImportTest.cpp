// Captures of four-output backs (CCD types 12 and 14) through the import tool: the back stores
// its hardware-corrected frame in the signed internal form with codes, and the import finishes
// it with the back's own correction. The stored mosaic is checked against the independent model
// of that correction and against the scene's truth.
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LibRawDecode.h"
#include "NumpyReference.h"
#include "UCaptureGenerator.h"
#include "UGeometry.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "UStitchInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct sFourOutputCapture {
    const char* fName;
    int32_t fType;
    int32_t fEncoding;       // 3 lossless, 1 uncompressed
    bool fBigEndian;
    bool fBlackFrame;
    int32_t fStep = 0;       // planted in the right quadrants of a dark scene, in sensor levels
    int32_t fRows = 64;
};

constexpr int32_t kRows = 64;

// Per channel, the step across column `seam` of a mosaic (w x h): the median of the 8 same-colour
// samples right of it less that of the 8 left of it, a median over the rows.
constexpr const char* kSeamStepScript = R"(
a = np.fromfile(sys.argv[1], dtype='<u2').astype(np.float64)
w, h, seam = (int(v) for v in sys.argv[2:5])
a = a.reshape(h, w)
out = []
for py in (0, 1):
    for px in (0, 1):
        rows = a[py::2]
        left = [x for x in range(seam - 16, seam) if x % 2 == px]
        right = [x for x in range(seam, seam + 16) if x % 2 == px]
        out.append(float(np.median(np.median(rows[:, right], axis=1) - np.median(rows[:, left], axis=1))))
print(' '.join(repr(v) for v in out))
)";
constexpr int32_t kFlatLevel = 3000;
// The capture exported with every preset: type 12, uncompressed, big-endian, with a black frame.
constexpr const char* kExportedCapture = "F0012002";

// Per picture, the largest distance of a quadrant's mean (split at the middle) from the
// picture's mean in any colour, and the largest distance between two colours' means.
constexpr const char* kPictureScript = R"(
from PIL import Image
for f in sys.argv[1:]:
    a = np.asarray(Image.open(f).convert('RGB')).astype(np.float64)
    h, w = a.shape[:2]
    m = a.reshape(-1, 3).mean(axis=0)
    q = [a[:h // 2, :w // 2], a[:h // 2, w // 2:], a[h // 2:, :w // 2], a[h // 2:, w // 2:]]
    step = max(float(np.max(np.abs(x.reshape(-1, 3).mean(axis=0) - m))) for x in q)
    print(repr(step), repr(float(m.max() - m.min())), repr(float(m.mean())))
)";

// Per channel and quadrant (split at column `sc` and row `sr`) the median of the image part of a
// mosaic, and the largest distance of a column's or a row's median from its channel's median.
constexpr const char* kTruthScript = R"(
a = np.fromfile(sys.argv[1], dtype='<u2').astype(np.float64)
w, h, iw, sc, sr = (int(v) for v in sys.argv[2:7])
a = a.reshape(h, w)[:, :iw]
out = []
for py in (0, 1):
    for px in (0, 1):
        ch = a[py::2, px::2]
        c0, r0 = sc // 2, sr // 2
        quads = [ch[:r0, :c0], ch[:r0, c0:], ch[r0:, :c0], ch[r0:, c0:]]
        out += [float(np.median(q)) for q in quads]
        m = np.median(ch)
        out.append(float(np.max(np.abs(np.median(ch, axis=0) - m))))
        out.append(float(np.max(np.abs(np.median(ch, axis=1) - m))))
print(' '.join(repr(v) for v in out))
)";

// A flat scene's mosaic, measured by kTruthScript: every channel's quadrants at black 512 plus the
// scene's level in that colour, and no column or row of a channel farther from its median than
// the limits (a column of a short capture holds few samples of a channel, a row thousands).
void ExpectFlatAndNeutral(const std::vector<uint16_t>& mosaic, int32_t width, int32_t height, int32_t imageWidth,
                          int32_t type, int32_t splitRow, const std::string& file, double columnLimit,
                          const std::string& what)
{
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(mosaic.data()), std::streamsize(mosaic.size() * 2));
    const sCommandResult run = RunPythonScript(
        std::string("import numpy as np, sys\n") + kTruthScript,
        file + " " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(imageWidth) + " " +
            std::to_string(GeneratorSeamColumn(type)) + " " + std::to_string(splitRow),
        eErrorOutput::kShow);
    std::vector<double> v;
    std::istringstream in(run.fOutput);
    for (double x; in >> x;)
        v.push_back(x);
    ASSERT_EQ(v.size(), 24u) << run.fOutput;
    const sCameraColour camera = CameraColourForType(type);
    for (int32_t ch = 0; ch < 4; ++ch) {
        const double* q = &v[size_t(6 * ch)];
        const int32_t colour = ch == 3 ? 2 : ch == 2 ? 1 : ch;
        const double expected = 512 + std::lround(kFlatLevel * camera.fNeutral[colour]);
        for (int32_t k = 0; k < 4; ++k)
            EXPECT_NEAR(q[k], expected, 2.0) << what << "channel " << ch << " quadrant " << k;
        EXPECT_LE(q[4], columnLimit) << what << "a column away from channel " << ch;
        EXPECT_LE(q[5], 3.0) << what << "a row away from channel " << ch;
    }
}

// A capture written alone on a card under a new scratch folder and imported by the import tool:
// the scratch folder, or empty (with a failure added) when a step fails.
std::string ImportAlone(const sCaptureParameters& p, const char* pattern, const std::string& name,
                        sCaptureResult& capture)
{
    std::string scratch = pattern;
    if (!mkdtemp(scratch.data())) {
        ADD_FAILURE() << "no scratch folder";
        return {};
    }
    std::string why;
    if (MakeCapture(p, capture, &why) != 0) {
        ADD_FAILURE() << why;
        return {};
    }
    fs::create_directories(scratch + "/card/DCIM/100QUELL");
    if (WriteFileAtomically(scratch + "/card/DCIM/100QUELL/" + name + ".KVW", capture.fBytes, 1778000000) != 0) {
        ADD_FAILURE() << "the capture cannot be written";
        return {};
    }
    const sCommandResult imported =
        RunCommand("env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch + "/data' XDG_CONFIG_HOME='" + scratch +
                       "/config' TZ=UTC '" ZR_IMPORT_TOOL "' '" + scratch + "/card' '" + scratch + "/imported'",
                   eErrorOutput::kCollect);
    if (imported.fStatus != 0) {
        ADD_FAILURE() << imported.fOutput;
        return {};
    }
    return scratch;
}

class FourOutputImport : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { fs::remove_all(sScratch); }

    static std::string VxfPath(const char* name)
    {
        return sImported + "/2026-05.localized/Raw.localized/" + name + ".vxf";
    }
    static sCaptureParameters Parameters(const sFourOutputCapture& c, int32_t index)
    {
        sCaptureParameters p;
        p.fSensorType = c.fType;
        p.fWidth = GeneratorSensorForType(c.fType).fWidth;
        p.fHeight = c.fRows;
        p.fSeed = uint32_t(300 + index);
        p.fCalibration = "full";
        p.fEncoding = c.fEncoding;
        p.fBigEndian = c.fBigEndian;
        p.fThreeSubIfds = c.fBlackFrame;
        p.fBackModel = 20 + c.fType;
        p.fHour = 10 + index;
        p.fScene = eGeneratorScene::kFlat;
        p.fFlatScene = kFlatLevel;
        if (c.fStep != 0) {
            // The seams' detection measures dark parts of the picture only.
            p.fScene = eGeneratorScene::kDarkFlat;
            for (int32_t ch = 0; ch < 4; ++ch)
                p.fSeam.fQuadrant[1][ch] = p.fSeam.fQuadrant[3][ch] = c.fStep + 2 * ch;
        }
        return p;
    }
    // The mosaic as every reader gets it (with the corrections left to reading), or as stored.
    static std::vector<uint16_t> Mosaic(CInstalledDebugManager<>& debug, const char* name, int32_t& width,
                                        int32_t& height, bool stored = false)
    {
        CRawImageFile document(CFileSpec(VxfPath(name).c_str()), false, 0);
        width = height = 0;
        if (!document.GetRawHeader() || !CRawImageFileData::GetRawSize(document.GetRawHeader(), width, height))
            return {};
        std::string key = "ignoreDiffCteVBit";
        if (stored)
            debug.fManager.SetKey(key, false, 1);
        std::vector<uint16_t> samples = RawSamplesOf(VxfPath(name));
        if (stored)
            debug.fManager.RemoveKey(key, false);
        return samples.size() == size_t(width) * size_t(height) ? samples : std::vector<uint16_t>{};
    }


    static std::string sScratch, sImported, sExported, sOutput;
    static std::vector<sFourOutputCapture> sCaptures;
    static std::vector<sCaptureResult> sResults;
};

std::string FourOutputImport::sScratch, FourOutputImport::sImported, FourOutputImport::sExported,
    FourOutputImport::sOutput;
std::vector<sFourOutputCapture> FourOutputImport::sCaptures;
std::vector<sCaptureResult> FourOutputImport::sResults;

void FourOutputImport::SetUpTestSuite()
{
    char pattern[] = "/tmp/zr-four-output-XXXXXX";
    sScratch = mkdtemp(pattern) ? pattern : "";
    sImported = sScratch + "/imported";
    sExported = sScratch + "/exported";
    sCaptures = {
        {"F0012001", 12, 3, false, false},
        {"F0012002", 12, 1, true, true},
        {"F0014001", 14, 3, true, false},
        {"F0014002", 14, 1, false, true},
        {"F0012003", 12, 3, false, false, 10, 160},
    };
    const std::string folder = sScratch + "/card/DCIM/100QUELL";
    fs::create_directories(folder);
    sResults.resize(sCaptures.size());
    for (size_t i = 0; i < sCaptures.size(); ++i) {
        std::string why;
        ASSERT_EQ(MakeCapture(Parameters(sCaptures[i], int32_t(i)), sResults[i], &why), 0) << why;
        ASSERT_EQ(WriteFileAtomically(folder + "/" + sCaptures[i].fName + ".KVW", sResults[i].fBytes, 1778000000), 0);
    }
    const std::string home = sScratch + "/home";
    const sCommandResult imported =
        RunCommand("env HOME='" + home + "/home' XDG_DATA_HOME='" + home + "/data' XDG_CONFIG_HOME='" + home +
                       "/config' TZ=UTC '" ZR_IMPORT_TOOL "' '" + sScratch + "/card' '" + sImported + "'",
                   eErrorOutput::kCollect);
    sOutput = imported.fOutput;
    EXPECT_EQ(imported.fStatus, 0) << imported.fOutput;
    // The image with its black frame exported with each of the four presets.
    const std::string one = sScratch + "/one/2026-05.localized/Raw.localized";
    fs::create_directories(one);
    fs::create_directories(sScratch + "/tmp");
    std::error_code ignored;
    fs::copy_file(VxfPath(kExportedCapture), one + "/" + kExportedCapture + ".vxf", ignored);
    const sCommandResult exported =
        RunCommand("env HOME='" + home + "/home' XDG_DATA_HOME='" + home + "/data' XDG_CONFIG_HOME='" + home +
                       "/config' TMPDIR='" + sScratch + "/tmp' TZ=UTC '" ZR_EXPORT_TOOL "' '" + sScratch + "/one' '" +
                       sExported + "'",
                   eErrorOutput::kCollect);
    EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;
}

}   // namespace

// Every capture is finished at import: bit 0x400 and black 512 set, the quadrants' black noise
// and the split recipes stored.
TEST_F(FourOutputImport, CapturesAreFinishedAndHoldTheirRecipes)
{
    CInstalledDebugManager<> debug;
    for (const sFourOutputCapture& c : sCaptures) {
        SCOPED_TRACE(c.fName);
        CRawImageFile document(CFileSpec(VxfPath(c.fName).c_str()), false, 0);
        ASSERT_NE(document.GetRawHeader(), nullptr) << sOutput;
        EXPECT_NE(CRawImageFileData::GetRawCorrectionFlags(document.GetRawHeader()) & 0x400, 0u);
        int32_t black = 0;
        EXPECT_TRUE(CRawImageFileData::GetBlackLevel(document.GetRawHeader(), black));
        EXPECT_EQ(black, 512);
        sStitchRecipe stitch;
        sSplitRecipe split;
        EXPECT_TRUE(document.GetStitchRecipe(stitch));
        EXPECT_TRUE(document.GetSplitRecipe(&split));
        // The black noise of each quadrant, measured in its reference columns, for the seams'
        // detection: four values, at the level of the generated noise.
        double noise[4] = {0, 0, 0, 0};
        uint32_t count = 4;
        EXPECT_TRUE(CRawImageFileData::GetBlackStandardDeviations(document.GetRawHeader(), noise, count));
        EXPECT_EQ(count, 4u);
        for (const double n : noise) {
            EXPECT_GT(n, 1.0);
            EXPECT_LT(n, 10.0);
        }
    }
}

// The stored mosaic of a flat grey scene: each channel at the scene's level above black 512 in
// all four quadrants, and no column or row away from it.
TEST_F(FourOutputImport, FlatSceneComesOutFlatAndNeutral)
{
    CInstalledDebugManager<> debug;
    for (size_t i = 0; i < sCaptures.size(); ++i) {
        const sFourOutputCapture& c = sCaptures[i];
        if (c.fStep != 0)
            continue;
        SCOPED_TRACE(c.fName);
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> mosaic = Mosaic(debug, c.fName, width, height);
        ASSERT_FALSE(mosaic.empty()) << sOutput;
        // A column holds 32 samples of a channel, a row 2,261 or more; the samples are even.
        ExpectFlatAndNeutral(mosaic, width, height, sResults[i].fImageWidth, c.fType, kRows / 2,
                             sScratch + "/mosaic.raw", 6.0, "");
    }
}

// Steps planted between the quadrants (in the dark, where the seams' detection measures) are
// found at import: as stored the right half stands higher by the planted levels; read with the
// seams' correction (as development and export read it) it stands level with the left.
TEST_F(FourOutputImport, PlantedQuadrantStepsAreCorrected)
{
    CInstalledDebugManager<> debug;
    for (const sFourOutputCapture& c : sCaptures) {
        if (c.fStep == 0)
            continue;
        SCOPED_TRACE(c.fName);
        for (const bool stored : {true, false}) {
            int32_t width = 0, height = 0;
            std::vector<uint16_t> mosaic = Mosaic(debug, c.fName, width, height, stored);
            ASSERT_FALSE(mosaic.empty()) << sOutput;
            if (!stored) {
                CRawImageFile document(CFileSpec(VxfPath(c.fName).c_str()), false, 0);
                bool corrected = true;
                ASSERT_TRUE(document.ReadCrop(mosaic.data(), width, CXRect(0, 0, width, height), nullptr, nullptr,
                                              &corrected));
                EXPECT_TRUE(corrected);
            }
            const std::string path = sScratch + "/steps.raw";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(mosaic.data()), std::streamsize(mosaic.size() * 2));
            const sCommandResult run = RunPythonScript(
                std::string("import numpy as np, sys\n") + kSeamStepScript,
                path + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                    std::to_string(GeneratorSeamColumn(c.fType)),
                eErrorOutput::kShow);
            std::vector<double> steps;
            std::istringstream in(run.fOutput);
            for (double x; in >> x;)
                steps.push_back(x);
            ASSERT_EQ(steps.size(), 4u) << run.fOutput;
            for (int32_t ch = 0; ch < 4; ++ch) {
                const double planted = c.fStep + 2 * ch;
                if (stored)
                    EXPECT_NEAR(steps[size_t(ch)], planted, 2.0) << "stored, channel " << ch;
                else
                    EXPECT_LE(std::fabs(steps[size_t(ch)]), 1.0) << "read, channel " << ch;
            }
        }
    }
}

// The whole stored frame, reference columns included, against the independent model of the
// correction run on the frame as the back stored it (the import loads no row list), bit for bit:
// the correction ran in every byte order, on single frames and on image and black-frame pairs,
// and nothing after it changed a sample.
TEST_F(FourOutputImport, StoredMosaicEqualsTheModel)
{
    CInstalledDebugManager<> debug;
    for (size_t i = 0; i < sCaptures.size(); ++i) {
        const sFourOutputCapture& c = sCaptures[i];
        if (c.fStep != 0)
            continue;   // the same correction; its steps are the seams' test
        SCOPED_TRACE(c.fName);
        const sCaptureResult& r = sResults[i];
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> mosaic = Mosaic(debug, c.fName, width, height, true);
        ASSERT_FALSE(mosaic.empty()) << sOutput;
        const std::string block = sScratch + "/block.bin", frame = sScratch + "/frame.raw",
                          out = sScratch + "/model.raw", noise = sScratch + "/noise.bin",
                          black = sScratch + "/black.raw";
        std::ofstream(block, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.fCalibrationBlock.data()), std::streamsize(r.fCalibrationBlock.size()));
        std::ofstream(frame, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.fSamples.data()), std::streamsize(r.fSamples.size() * 2));
        std::ofstream(black, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.fBlackFrame.data()), std::streamsize(r.fBlackFrame.size() * 2));
        // The quadrant blacks of maker-note tag 56 and the exposure of 8 ms.
        const sCommandResult run =
            RunCommand(std::string(kSystemPython) + " '" ZR_FOUR_OUTPUT_MODEL "' " + block + " " + frame + " " +
                           std::to_string(r.fRawWidth) + " " + std::to_string(r.fRawHeight) +
                           " 210.05 205.25 212.1 208 0.008 " + out + " " + noise + " norows" +
                           (c.fBlackFrame ? " black=" + black : ""),
                       eErrorOutput::kShow);
        ASSERT_EQ(run.fStatus, 0);
        std::vector<uint16_t> model(r.fSamples.size());
        std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * 2));
        ASSERT_EQ(height, r.fRawHeight);
        const int32_t columns = std::min(width, r.fRawWidth);
        int32_t mismatches = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < columns; ++x) {
                const uint16_t a = mosaic[size_t(y) * width + x], b = model[size_t(y) * r.fRawWidth + x];
                if (a != b && mismatches++ < 5)
                    ADD_FAILURE() << "row " << y << " column " << x << ": " << a << " against " << b;
            }
        EXPECT_EQ(mismatches, 0) << "stored " << width << " x " << height;
    }
}

// Reading applies the corrections left to it (row outliers, low signal) over the stored rows,
// reference columns included: every row is read at its stored length, so no sample moves to
// another row and none at the end of the frame is lost. Those corrections touch a few samples
// (about 1 % of a single frame, 2 % of an image less its black frame).
TEST_F(FourOutputImport, ReadingKeepsEveryRow)
{
    CInstalledDebugManager<> debug;
    for (const sFourOutputCapture& c : sCaptures) {
        SCOPED_TRACE(c.fName);
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> stored = Mosaic(debug, c.fName, width, height, true);
        const std::vector<uint16_t> read = Mosaic(debug, c.fName, width, height);
        ASSERT_FALSE(stored.empty()) << sOutput;
        ASSERT_EQ(read.size(), stored.size());
        int64_t lost = 0, changed = 0;
        for (size_t i = 0; i < read.size(); ++i) {
            lost += read[i] == 0 && stored[i] != 0;
            changed += read[i] != stored[i];
        }
        EXPECT_EQ(lost, 0);
        EXPECT_LT(changed, int64_t(read.size()) / 20);
        // The last row as stored, less what the corrections of reading changed.
        const size_t last = size_t(height - 1) * size_t(width);
        int32_t same = 0;
        for (int32_t x = 0; x < width; ++x)
            same += read[last + size_t(x)] == stored[last + size_t(x)];
        EXPECT_GT(same, width * 9 / 10);
    }
}

// The capture exported with the four presets. Its DNG, read by LibRaw, holds the mosaic flat and
// neutral at black 512 in all four quadrants; the full-size, medium and fast-preview JPEGs
// (read by PIL) are grey, with no step between the quadrants.
TEST_F(FourOutputImport, ExportsWithEveryPresetAreFlatAndNeutral)
{
    const std::string month = sExported + "/2026-05.localized/";
    const sLibRawImage dng = DecodeWithLibRaw(month + "DNG.localized/" + kExportedCapture + ".dng");
    ASSERT_TRUE(dng.fError.empty()) << dng.fError;
    const int32_t imageWidth = GeneratorSensorForType(12).fWidth;
    ASSERT_GE(dng.fWidth, imageWidth);
    ExpectFlatAndNeutral(dng.fSamples, dng.fWidth, dng.fHeight, imageWidth, 12, dng.fHeight / 2,
                         sScratch + "/dng.raw", 6.0, "DNG ");

    std::string pictures;
    for (const char* folder : {"JPEG Full Size", "JPEG Medium Size", "JPEG Fast Preview"})
        pictures += " '" + month + folder + ".localized/" + kExportedCapture + ".jpg'";
    const sCommandResult measured =
        RunPythonScript(std::string("import numpy as np, sys\n") + kPictureScript, pictures, eErrorOutput::kShow);
    std::vector<double> m;
    std::istringstream values(measured.fOutput);
    for (double x; values >> x;)
        m.push_back(x);
    ASSERT_EQ(m.size(), 9u) << measured.fOutput;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(m[3 * i], 0.5) << "a quadrant steps";
        EXPECT_LE(m[3 * i + 1], 1.0) << "not grey";
        EXPECT_GT(m[3 * i + 2], 60.0) << "not the scene's level";
    }
}

// One full-size capture of type 12 (9,044 x 6,732, lossless) imports and comes out flat and
// neutral in its four quadrants around column 4,522 and row 3,366, its last rows as full as the
// others. Too heavy for every run under the sanitizers: it runs when ZR_FULL_SIZE_CAPTURES is
// set.
TEST(FourOutputFullSize, ImportsFlatAndNeutral)
{
    if (!std::getenv("ZR_FULL_SIZE_CAPTURES"))
        GTEST_SKIP() << "set ZR_FULL_SIZE_CAPTURES to import a full-size four-output capture";
    sCaptureParameters p;
    p.fSensorType = 12;
    p.fCalibration = "full";
    p.fEncoding = 3;
    p.fScene = eGeneratorScene::kFlat;
    p.fFlatScene = kFlatLevel;
    p.fKeepSamples = false;
    sCaptureResult capture;
    const std::string scratch = ImportAlone(p, "/tmp/zr-four-output-full-XXXXXX", "F0012100", capture);
    ASSERT_FALSE(scratch.empty());
    CInstalledDebugManager<> debug;
    const std::string vxf = scratch + "/imported/2026-05.localized/Raw.localized/F0012100.vxf";
    int32_t width = 0, height = 0, black = 0;
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        ASSERT_NE(document.GetRawHeader(), nullptr);
        ASSERT_TRUE(CRawImageFileData::GetRawSize(document.GetRawHeader(), width, height));
        EXPECT_TRUE(CRawImageFileData::GetBlackLevel(document.GetRawHeader(), black));
        EXPECT_EQ(black, 512);
    }
    const std::vector<uint16_t> mosaic = RawSamplesOf(vxf);
    ASSERT_EQ(mosaic.size(), size_t(width) * height);
    ExpectFlatAndNeutral(mosaic, width, height, capture.fImageWidth, 12, kGeneratorSplitRow, scratch + "/mosaic.raw",
                         4.0, "");
    if (!testing::Test::HasFailure())
        fs::remove_all(scratch);
    else
        std::printf("The capture and its import stay in %s\n", scratch.c_str());
}

// Steps planted in the three other quadrants of a full-size dark capture of type 14 are found at
// import, across column 4,522 and across row 3,366, and are gone when the mosaic is read with the
// seams' correction. Runs when ZR_FULL_SIZE_CAPTURES is set.
TEST(FourOutputFullSize, PlantedQuadrantStepsAreCorrected)
{
    if (!std::getenv("ZR_FULL_SIZE_CAPTURES"))
        GTEST_SKIP() << "set ZR_FULL_SIZE_CAPTURES to import a full-size four-output capture";
    sCaptureParameters p;
    p.fSensorType = 14;
    p.fCalibration = "full";
    p.fEncoding = 3;
    p.fBackModel = 34;
    p.fScene = eGeneratorScene::kDarkFlat;
    p.fKeepSamples = false;
    for (int32_t ch = 0; ch < 4; ++ch) {
        p.fSeam.fQuadrant[1][ch] = 10 + 2 * ch;
        p.fSeam.fQuadrant[2][ch] = -8 + ch;
        p.fSeam.fQuadrant[3][ch] = 6 - ch;
    }
    sCaptureResult capture;
    const std::string scratch = ImportAlone(p, "/tmp/zr-four-output-steps-XXXXXX", "F0014100", capture);
    ASSERT_FALSE(scratch.empty());
    CInstalledDebugManager<> debug;
    const std::string vxf = scratch + "/imported/2026-05.localized/Raw.localized/F0014100.vxf";
    int32_t width = 0, height = 0;
    const auto read = [&](bool seams) {
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        std::vector<uint16_t> mosaic;
        if (!CRawImageFileData::GetRawSize(document.GetRawHeader(), width, height))
            return mosaic;
        mosaic.resize(size_t(width) * height);
        bool corrected = seams;
        if (!document.ReadCrop(mosaic.data(), width, CXRect(0, 0, width, height), nullptr, nullptr,
                               seams ? &corrected : nullptr) ||
            corrected != seams)
            mosaic.clear();
        return mosaic;
    };
    // Across the column in the top and the bottom half, and across the row (the picture turned).
    const std::string script = std::string("import numpy as np, sys\n") + R"(
a = np.fromfile(sys.argv[1], dtype='<u2').astype(np.float64)
w, h, iw, sc, sr = (int(v) for v in sys.argv[2:7])
a = a.reshape(h, w)[:, :iw]
def steps(m, seam):
    out = []
    for py in (0, 1):
        for px in (0, 1):
            rows = m[py::2]
            left = [x for x in range(seam - 16, seam) if x % 2 == px]
            right = [x for x in range(seam, seam + 16) if x % 2 == px]
            out.append(float(np.median(np.median(rows[:, right], axis=1) - np.median(rows[:, left], axis=1))))
    return out
print(' '.join(repr(v) for v in steps(a[:sr - 16], sc) + steps(a[sr + 16:], sc) + steps(a.T, sr)))
)";
    // Without the seams' correction the measure sees the steps; with it they are gone.
    for (const bool seams : {false, true}) {
        const std::vector<uint16_t> mosaic = read(seams);
        ASSERT_FALSE(mosaic.empty());
        const std::string path = scratch + "/mosaic.raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(mosaic.data()), std::streamsize(mosaic.size() * 2));
        const sCommandResult run = RunPythonScript(
            script,
            path + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                std::to_string(capture.fImageWidth) + " " + std::to_string(GeneratorSeamColumn(14)) + " " +
                std::to_string(kGeneratorSplitRow),
            eErrorOutput::kShow);
        std::vector<double> v;
        std::istringstream in(run.fOutput);
        for (double x; in >> x;)
            v.push_back(x);
        ASSERT_EQ(v.size(), 12u) << run.fOutput;
        for (size_t k = 0; k < v.size(); ++k) {
            const char* where = k < 4 ? "top, across the column" : k < 8 ? "bottom, across the column" : "across the row";
            if (seams)
                EXPECT_LE(std::fabs(v[k]), 1.0) << where << ", channel " << k % 4;
            else
                EXPECT_GE(std::fabs(v[k]), 3.0) << "the measure sees the step " << where << ", channel " << k % 4;
        }
    }
    if (!testing::Test::HasFailure())
        fs::remove_all(scratch);
    else
        std::printf("The capture and its import stay in %s\n", scratch.c_str());
}
