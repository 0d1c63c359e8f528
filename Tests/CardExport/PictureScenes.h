#pragma once
// Pictures as scenes: reflectance pictures made into captures by the generator (sensor type 7,
// the camera's own white balance), written to a card, imported with the import tool and exported
// with the export tool's presets, in a scratch folder of their own.
#include "ExportedPictures.h"
#include "InstalledDebugManager.h"
#include "UCardWriter.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "URawImageFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct sPictureScene {
    std::string fName;                // the capture's name, "D0006010"
    int32_t fWidth = 0, fHeight = 0;   // the picture and the sensor
    std::vector<float> fReflectance;  // linear RGB of the sRGB primaries, row by row
    double fLight = 14000;            // the green sites' level for a perfect white
};

// The scratch folder below /tmp, or empty.
std::string PictureScratch(const char* prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Imports the scenes' captures into scratch/captures. Fails the test (and returns false) when a
// step fails.
bool ImportPictureScenes(const std::string& scratch, const std::vector<sPictureScene>& scenes)
{
    std::vector<sCardCapture> captures;
    for (size_t i = 0; i < scenes.size(); ++i) {
        sCardCapture capture;
        capture.fName = scenes[i].fName;
        sCaptureParameters& p = capture.fParameters;
        p.fSeed = uint32_t(31 + i);
        p.fSensorType = 7;
        p.fWidth = scenes[i].fWidth;
        p.fHeight = scenes[i].fHeight;
        p.fRotation = 0;
        p.fCalibration = "rows";
        p.fBackModel = 27;
        p.fSerial = 1003;
        p.fKeepSamples = false;
        p.fPicture.fWidth = scenes[i].fWidth;
        p.fPicture.fHeight = scenes[i].fHeight;
        p.fPicture.fReflectance = scenes[i].fReflectance;
        p.fPicture.fLight = scenes[i].fLight;
        capture.fExpectedOutcome = "imported";
        captures.push_back(capture);
    }
    sCardParameters card;
    card.fRoot = scratch + "/card";
    std::string why;
    EXPECT_EQ(WriteCard(card, captures, &why), 0) << why;
    const sCommandResult import = RunCommand(PrivateToolEnvironment(scratch) + "'" ZR_IMPORT_TOOL "' '" + card.fRoot +
                                             "/QM_CARD' '" + scratch + "/captures'");
    EXPECT_EQ(import.fStatus, 0) << import.fOutput;
    return import.fStatus == 0;
}

// Changes the adjustment setting of every imported document with `adjust` and stores it.
bool AdjustPictureScenes(const std::string& scratch, const std::function<void(CImageCorrection&)>& adjust)
{
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(scratch + "/captures"))
        if (entry.path().extension() == ".vxf") {
            CInstalledDebugManager<> debug;
            CRawImageFile document(CFileSpec(entry.path().c_str()), true, 0);
            CImageSetting* setting = document.CurrentSetting();
            if (!setting || !setting->GetImageCorrection()) {
                ADD_FAILURE() << "no setting in " << entry.path();
                return false;
            }
            adjust(*setting->GetImageCorrection());
            const int32_t written = document.WriteSettings();
            EXPECT_EQ(written, 0) << entry.path();
            if (written != 0)
                return false;
        }
    return true;
}

// Exports the imported documents with each preset into scratch/`folder`.
bool ExportImportedScenes(const std::string& scratch, const std::vector<std::string>& presets,
                          const std::string& folder = "exported")
{
    for (const std::string& preset : presets) {
        const sCommandResult exported = RunCommand(PrivateToolEnvironment(scratch) + "'" ZR_EXPORT_TOOL "' --preset " +
                                                   preset + " '" + scratch + "/captures' '" + scratch + "/" + folder +
                                                   "'");
        EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;
        if (exported.fStatus != 0)
            return false;
    }
    return true;
}

// Imports the scenes' captures and exports them with each preset (into scratch/exported), the
// documents' moire removal set first when `moireRemoval` is not negative. Fails the test (and
// returns false) when a step fails.
bool ExportPictureScenes(const std::string& scratch, const std::vector<sPictureScene>& scenes,
                         const std::vector<std::string>& presets, int32_t moireRemoval = -1)
{
    if (!ImportPictureScenes(scratch, scenes))
        return false;
    if (moireRemoval >= 0 &&
        !AdjustPictureScenes(scratch, [&](CImageCorrection& c) { c.SetMoireRemoval(moireRemoval); }))
        return false;
    return ExportImportedScenes(scratch, presets);
}

// The exported file named `name` below scratch/`folder`, or empty.
std::string ExportedFile(const std::string& scratch, const std::string& name, const std::string& folder = "exported")
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch + "/" + folder))
        if (entry.path().filename() == name)
            return entry.path().string();
    return std::string();
}

}   // namespace
