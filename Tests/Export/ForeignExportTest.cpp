// Foreign images exported through the browser's export and the export server with the real
// renderer: a JPEG written by cjpeg, a TIFF written by tifffile and turned to portrait by
// libtiff's tiffset, and another maker's DNG written by tifffile. Each is checked against its
// source picture: size, orientation, grey that stays grey and a known colour within a stated
// CIE DE2000 difference.
#include "../CardExport/PictureChecks.h"
#include "DNGTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "PrivateTemporaryFolder.h"
#include "UCaptureFlowMacNG.h"
#include "UColorManager.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UOutputPreset.h"
#include "UPreviewCacheController.h"
#include "URawImageFileMac.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace PictureChecks;

namespace {

// The scene, upright, 96 x 64: grey 128 with a white square at the top left (it shows the
// orientation) and a patch of a known colour at the right.
constexpr int32_t kWidth = 96, kHeight = 64;
constexpr uint8_t kGrey = 128;
constexpr uint8_t kPatch[3] = {180, 90, 60};
constexpr uint8_t kWhite = 235;
struct sBox {
    int32_t fLeft, fTop, fRight, fBottom;
    bool Holds(int32_t x, int32_t y) const { return x >= fLeft && x < fRight && y >= fTop && y < fBottom; }
};
constexpr sBox kMarker{8, 8, 24, 24};
constexpr sBox kPatchBox{56, 16, 88, 48};

sRgbPicture Scene()
{
    sRgbPicture scene{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight * 3, kGrey)};
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &scene.fRgb[(size_t(y) * kWidth + x) * 3];
            if (kMarker.Holds(x, y))
                std::fill(p, p + 3, kWhite);
            else if (kPatchBox.Holds(x, y))
                std::copy(kPatch, kPatch + 3, p);
        }
    return scene;
}

void WritePpm(const std::string& path, const sRgbPicture& picture)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.fWidth << " " << picture.fHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.fRgb.data()), std::streamsize(picture.fRgb.size()));
}

// The 8-bit picture of a PPM file; empty when it is none.
sRgbPicture ReadPpm(const std::string& path)
{
    const std::vector<uint8_t> bytes = WholeFileBytes(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string magic;
    int32_t width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    sRgbPicture picture;
    const std::streamoff at = in.tellg();
    if (!in || magic != "P6" || maximum != 255 || at < 0 ||
        bytes.size() - size_t(at) != size_t(width) * size_t(height) * 3)
        return picture;
    picture.fWidth = width;
    picture.fHeight = height;
    picture.fRgb.assign(bytes.begin() + at, bytes.end());
    return picture;
}

sRgbPicture DecodeJpeg(const std::string& path)
{
    const std::string ppm = path + ".ppm";
    if (RunCommand("djpeg -pnm -outfile '" + ppm + "' '" + path + "'").fStatus != 0)
        return {};
    sRgbPicture picture = ReadPpm(ppm);
    fs::remove(ppm);
    return picture;
}

// The portrait TIFF is stored turned a quarter left with orientation 6, so that it shows the
// scene upright; the DNG holds the scene's linear values as a red-green-green-blue mosaic of a
// camera whose raw space is linear sRGB (its colour matrix from XYZ to linear sRGB, white level
// 65535 at the scene's white), lit by D65 (as-shot neutral 1, 1, 1).
const char* const kWriteSources = R"(
import sys, numpy as np, tifffile
folder = sys.argv[1]
w, h = 96, 64
raw = open(folder + '/scene.ppm', 'rb').read()
scene = np.frombuffer(raw[-w * h * 3:], np.uint8).reshape(h, w, 3)
tifffile.imwrite(folder + '/portrait.tif', np.ascontiguousarray(np.rot90(scene, 1)), photometric='rgb')
v = scene / 255.0
linear = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)
cfa = np.empty((h, w))
cfa[0::2, 0::2] = linear[0::2, 0::2, 0]
cfa[0::2, 1::2] = linear[0::2, 1::2, 1]
cfa[1::2, 0::2] = linear[1::2, 0::2, 1]
cfa[1::2, 1::2] = linear[1::2, 1::2, 2]
cfa = np.round(cfa * 65535).astype(np.uint16)
toCamera = np.round(np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.2040, 1.0570]]) * 10000)
matrix = [int(x) for value in toCamera.flatten() for x in (value, 10000)]
tags = [(33421, 'H', 2, (2, 2), True), (33422, 'B', 4, (0, 1, 1, 2), True), (50706, 'B', 4, (1, 4, 0, 0), True),
        (50708, 's', 0, 'Vendra R 1', True), (50721, '2i', 9, matrix, True), (50778, 'H', 1, 21, True),
        (50728, '2I', 3, (1, 1, 1, 1, 1, 1), True), (50717, 'I', 1, 65535, True),
        (50714, 'H', 1, 0, True), (271, 's', 0, 'Vendra', True), (272, 's', 0, 'R 1', True)]
tifffile.imwrite(folder + '/other.dng', cfa, photometric='cfa', extratags=tags, subfiletype=0)
)";

// The mean colour (0 to 255) of the pixels of the box, inset by two pixels, in a picture of the
// scene's size scaled by `scale`.
void MeanOf(const sRgbPicture& picture, const sBox& box, double scale, double mean[3])
{
    const int32_t left = int32_t(std::ceil(box.fLeft * scale)) + 2, right = int32_t(box.fRight * scale) - 2;
    const int32_t top = int32_t(std::ceil(box.fTop * scale)) + 2, bottom = int32_t(box.fBottom * scale) - 2;
    mean[0] = mean[1] = mean[2] = 0;
    int32_t count = 0;
    for (int32_t y = top; y < bottom; ++y)
        for (int32_t x = left; x < right; ++x, ++count)
            for (int c = 0; c < 3; ++c)
                mean[c] += picture.At(x, y)[c];
    for (int c = 0; c < 3; ++c)
        mean[c] /= std::max(count, 1);
}

double DeltaE(const double one[3], const double two[3])
{
    return DeltaE2000(SrgbToLab(one), SrgbToLab(two));
}

class ForeignExport : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HasProgram("cjpeg") || !HasProgram("djpeg") || !HasProgram("tiffset") || !HasProgram("dcraw_emu"))
            GTEST_SKIP() << "cjpeg, djpeg, tiffset (libtiff-tools) and dcraw_emu (libraw-bin) are needed";
        UseResourceFolder();
        char pattern[] = "/tmp/zr-foreign-export-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fs::create_directory(fFolder + "/out");
        fManager.BuildProfileLists();
        // As in the application, the presets' output profile is found by the colour manager, so
        // the exports are converted into sRGB.
        gColorManager = &fManager;
        fFlow = std::make_unique<CCaptureFlowMacNG>(fTasks.get(), &fFlowHub, &fBrowser);
        fBrowser.SetCaptureFlow(fFlow.get());
        auto* hub = new CImageDataMacNG;
        hub->SetColorManager(&fManager, false);
        ASSERT_NE(fTasks->AddTask(new CTaskServerSaveFromKv(hub, fFlow.get(), nullptr, fTasks->NewMutex(), nullptr,
                                                            new CForeignRendererMac)),
                  0);

        WritePpm(fFolder + "/scene.ppm", Scene());
        ASSERT_EQ(RunCommand("cjpeg -quality 98 -sample 1x1 -outfile '" + fFolder + "/scene.jpg' '" + fFolder +
                             "/scene.ppm'")
                      .fStatus,
                  0);
        const sCommandResult written = RunPythonScript(kWriteSources, "'" + fFolder + "'");
        ASSERT_EQ(written.fStatus, 0) << written.fOutput;
        ASSERT_EQ(RunCommand("tiffset -s 274 6 '" + fFolder + "/portrait.tif'").fStatus, 0);
        fs::remove(fFolder + "/scene.ppm");
        // LibRaw's own development of the DNG, at the file's exposure (no brightening, the white
        // level as the file gives it) with the sRGB curve, as the export renders it.
        ASSERT_EQ(RunCommand("dcraw_emu -w -W -c 0 -g 2.4 12.92 -q 2 -Z '" + fFolder + "/other.ppm' '" + fFolder + "/other.dng'").fStatus,
                  0);
        fRawReference = ReadPpm(fFolder + "/other.ppm");
        fs::remove(fFolder + "/other.ppm");
        ASSERT_EQ(fRawReference.fWidth, kWidth);
    }
    void TearDown() override
    {
        fTasks.reset();
        gColorManager = nullptr;
        if (!fFolder.empty())
            fs::remove_all(fFolder);
    }
    // The browser's document of a source, its setting changed by `adjust` and kept in its sidecar.
    CRawImageFile* Document(const std::string& name, const std::function<void(CImageSetting&)>& adjust = {})
    {
        const CFileSpec spec((fFolder + "/" + name).c_str());
        CRawImageFile* document = fBrowser.FindFile(spec, true);
        if (!document) {
            document = fBrowser.CreateForeignImageFile(spec, 0);
            if (!document)
                return nullptr;
            fBrowser.AddFile(document);
        }
        document->ReadSettings();
        if (adjust && document->CurrentSetting()) {
            adjust(*document->CurrentSetting());
            document->WriteSettings();
        }
        return document;
    }
    // Exports the document with the preset into "out" under `name` (plus the preset's
    // extension); the number of jobs the export made.
    int32_t Export(CRawImageFile* document, const COutputPreset& preset, const std::string& name)
    {
        CExportNameHandler names;
        names.fPattern = {name};
        int32_t id = 0;
        const CDateTime date;
        EXPECT_EQ(fBrowser.ExportFiles({document}, CFileSpec((fFolder + "/out").c_str()), &date, &preset, &names, 0,
                                       true, &id, false),
                  0);
        while (fTasks->CountActiveJobs(kServerKindSaveFromKv) > 0)
            fTasks->WaitForKind(kServerKindSaveFromKv);
        if (id == 0)
            return 0;
        CTask* job = fTasks->FindTask(id);
        EXPECT_NE(job, nullptr);
        if (job)
            EXPECT_EQ(job->GetState(), fExpectedState) << job->GetResult() << " " << job->GetStatusText();
        return 1;
    }
    std::set<std::string> Written() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fFolder + "/out"))
            names.insert(entry.path().filename().string());
        return names;
    }

    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CColorSyncManagerNG fManager{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    CImageCorrection fFlowCorrection;
    CImageDescription fFlowDescription;
    CImageDataMacNG fFlowHub{&fManager, &fFlowCorrection, &fFlowDescription};
    std::unique_ptr<CTaskManagerMac> fTasks = std::make_unique<CTaskManagerMac>();
    CThumbnailHandlerMacNG fBrowser;
    std::unique_ptr<CCaptureFlowMacNG> fFlow;
    std::string fFolder;
    sRgbPicture fRawReference;
    int32_t fExpectedState = kTaskDone;
};

struct sSource {
    const char* fName;
    double fMaxDeltaE;   // of the colour patch against the source picture
};
// Each against the scene itself, the DNG also against LibRaw's development of it rendered alike
// (the file's own exposure, the sRGB curve). The exports measure 0.3 to 0.7; a picture left in
// the working space, 6 and more; the DNG as LibRaw develops it by default (brightened to its
// brightest pixels, the BT.709 curve), 2.5 to 2.9.
const sSource kSources[] = {{"scene.jpg", 1.5}, {"portrait.tif", 1.5}, {"other.dng", 1.5}};

}   // namespace

// Every export preset writes what it promises for each foreign source: no DNG (a foreign image
// holds no raw data), the whole picture at full size, at half size, and as fast preview (made at
// the preview's size, the file having no stored preview). Each picture is upright, its grey
// neutral and its colour patch within the stated difference of the source's.
TEST_F(ForeignExport, EveryPresetWritesTheUprightPictureAtItsSize)
{
    const std::vector<COutputPreset> presets = MakeExportPresets();
    ASSERT_EQ(presets.size(), 4u);
    std::set<std::string> expected;
    for (const sSource& source : kSources) {
        SCOPED_TRACE(source.fName);
        CRawImageFile* document = Document(source.fName);
        ASSERT_NE(document, nullptr);
        const bool raw = std::string(source.fName) == "other.dng";
        for (size_t i = 0; i < presets.size(); ++i) {
            const COutputPreset& preset = presets[i];
            SCOPED_TRACE(preset.fName);
            const std::string name = fs::path(source.fName).stem().string() + "-" + std::to_string(i);
            const int32_t jobs = Export(document, preset, name);
            if (preset.fOutputFormat == 4) {
                EXPECT_EQ(jobs, 0);
                EXPECT_EQ(Written(), expected);
                continue;
            }
            EXPECT_EQ(jobs, 1);
            expected.insert(name + ".jpg");
            EXPECT_EQ(Written(), expected);
            const sRgbPicture picture = DecodeJpeg(fFolder + "/out/" + name + ".jpg");
            const double scale = preset.fSizeRestriction == 4 ? 0.5 : 1.0;
            ASSERT_EQ(picture.fWidth, int32_t(kWidth * scale));
            ASSERT_EQ(picture.fHeight, int32_t(kHeight * scale));
            double marker[3], grey[3], patch[3], truth[3];
            MeanOf(picture, kMarker, scale, marker);
            MeanOf(picture, sBox{0, 30, 48, 64}, scale, grey);
            EXPECT_GT(marker[1], grey[1] + 64) << "the white square is not at the top left";
            const sNeutrality neutral = Neutrality(picture, [&](int32_t x, int32_t y) {
                return !kMarker.Holds(int32_t(x / scale), int32_t(y / scale)) &&
                       !kPatchBox.Holds(int32_t(x / scale), int32_t(y / scale));
            });
            EXPECT_GT(neutral.fCount, size_t(picture.fWidth * picture.fHeight / 2));
            EXPECT_LE(std::fabs(neutral.fRedMinusGreen), 2.0);
            EXPECT_LE(std::fabs(neutral.fBlueMinusGreen), 2.0);
            // The file's own exposure: the grey at the scene's level.
            EXPECT_NEAR(grey[1], kGrey, 2.0);
            MeanOf(picture, kPatchBox, scale, patch);
            MeanOf(Scene(), kPatchBox, 1.0, truth);
            EXPECT_LE(DeltaE(patch, truth), source.fMaxDeltaE) << patch[0] << " " << patch[1] << " " << patch[2];
            if (raw) {
                MeanOf(fRawReference, kPatchBox, 1.0, truth);
                EXPECT_LE(DeltaE(patch, truth), source.fMaxDeltaE) << "against LibRaw's own development";
            }
        }
    }
}

// The user's setting reaches the export: the picture turned a quarter to the left (90
// degrees), the right half of the turned picture kept, in grey scale. The picture is 32 x 96
// and holds the patch, grey now, where the turn and the crop put it.
TEST_F(ForeignExport, TheSettingIsApplied)
{
    const std::vector<COutputPreset> presets = MakeExportPresets();
    for (const sSource& source : kSources) {
        SCOPED_TRACE(source.fName);
        CRawImageFile* document = Document(source.fName, [](CImageSetting& setting) {
            setting.GetImageDescription()->SetRotation(90);
            setting.GetImageDescription()->SetRelativeCrop(tRelativeCrop(0.5, 0.0, 1.0, 1.0));
            setting.GetImageCorrection()->SetApplyGrayScale(true);
        });
        ASSERT_NE(document, nullptr);
        const std::string name = fs::path(source.fName).stem().string() + "-set";
        ASSERT_EQ(Export(document, presets[1], name), 1);
        const sRgbPicture picture = DecodeJpeg(fFolder + "/out/" + name + ".jpg");
        ASSERT_EQ(picture.fWidth, kHeight / 2);
        ASSERT_EQ(picture.fHeight, kWidth);
        // Turned, the patch (x 56..88, y 16..48) lies at x 16..48, y 8..40 of a 64 x 96
        // picture; the right half keeps its columns 32..48.
        double patch[3], grey[3];
        MeanOf(picture, sBox{0, 8, 16, 40}, 1.0, patch);
        MeanOf(picture, sBox{16, 44, 32, 96}, 1.0, grey);
        EXPECT_NEAR(patch[0], patch[1], 2);
        EXPECT_NEAR(patch[2], patch[1], 2);
        EXPECT_LT(patch[1], grey[1] - 5) << "the patch is not where the turn and the crop put it";
    }
}

// The preview cache renders a foreign document's preview with its current setting (here grey
// scale): the document then shows that preview, upright and whole, and the cache file is known
// by the document's GUID.
TEST_F(ForeignExport, CachedPreviewShowsTheSetting)
{
    const std::string cache = fFolder + "/cache";
    fs::create_directory(cache);
    gPreviewCacheController = new CPreviewCacheController(CFileSpec(cache.c_str()), new CPreviewWriterMac, "Zr");
    for (const sSource& source : kSources) {
        SCOPED_TRACE(source.fName);
        const CFileSpec spec((fFolder + "/" + source.fName).c_str());
        {
            CRawImageFileMac document(spec);
            CImageSetting* setting = document.CurrentSetting();
            ASSERT_NE(setting, nullptr);
            setting->GetImageCorrection()->SetApplyGrayScale(true);
            ASSERT_EQ(document.WriteSettings(), 0);
            EXPECT_EQ(document.UpdateThumbnails(setting->GetImageCorrection(), setting->GetImageDescription(), nullptr),
                      0);
            EXPECT_TRUE(document.IsPreviewStored());
        }
        CRawImageFileMac document(spec);
        ASSERT_TRUE(document.IsPreviewStored());
        const sRGB8Image* preview = document.GetPreviewImage(true);
        ASSERT_NE(preview, nullptr);
        ASSERT_EQ(preview->fWidth, uint32_t(kWidth));
        ASSERT_EQ(preview->fHeight, uint32_t(kHeight));
        const sRgbPicture picture{kWidth, kHeight, preview->fPixels};
        double patch[3], marker[3], grey[3];
        MeanOf(picture, kPatchBox, 1.0, patch);
        MeanOf(picture, kMarker, 1.0, marker);
        MeanOf(picture, sBox{0, 30, 48, 64}, 1.0, grey);
        EXPECT_NEAR(patch[0], patch[1], 2);
        EXPECT_NEAR(patch[2], patch[1], 2);
        EXPECT_GT(marker[1], grey[1] + 64);
    }
    ReleasePreviewCache();
}

// A file cut short after its document was made fails its export cleanly: the job fails, and
// nothing is left under the destination's name or beside it.
TEST_F(ForeignExport, AFileCutShortFailsItsExport)
{
    const std::vector<COutputPreset> presets = MakeExportPresets();
    fExpectedState = kTaskFailed;
    for (const sSource& source : kSources) {
        SCOPED_TRACE(source.fName);
        CRawImageFile* document = Document(source.fName);
        ASSERT_NE(document, nullptr);
        const std::string path = fFolder + "/" + source.fName;
        fs::resize_file(path, fs::file_size(path) / 2);
        EXPECT_EQ(Export(document, presets[1], fs::path(source.fName).stem().string()), 1);
        EXPECT_EQ(Written(), std::set<std::string>());
    }
}

// The white balance of a raw file follows the setting's temperature: lit by D65 but developed
// for tungsten light, the grey turns blue; for a warmer light than D65's it turns yellow.
TEST_F(ForeignExport, ARawFileTakesTheSettingsTemperature)
{
    const std::vector<COutputPreset> presets = MakeExportPresets();
    const struct {
        int32_t fKelvin;
        double fMinBlueOverRed, fMaxBlueOverRed;   // of the grey, in 8-bit levels
    } cases[] = {{2856, 20, 255}, {12000, -255, -10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fKelvin);
        CRawImageFile* document = Document("other.dng", [&](CImageSetting& setting) {
            setting.GetImageCorrection()->SetColorTemperature(c.fKelvin);
        });
        ASSERT_NE(document, nullptr);
        const std::string name = "other-" + std::to_string(c.fKelvin);
        ASSERT_EQ(Export(document, presets[1], name), 1);
        const sRgbPicture picture = DecodeJpeg(fFolder + "/out/" + name + ".jpg");
        ASSERT_EQ(picture.fWidth, kWidth);
        double grey[3];
        MeanOf(picture, sBox{0, 30, 48, 64}, 1.0, grey);
        const double blueOverRed = grey[2] - grey[0];
        EXPECT_GE(blueOverRed, c.fMinBlueOverRed);
        EXPECT_LE(blueOverRed, c.fMaxBlueOverRed);
    }
}
