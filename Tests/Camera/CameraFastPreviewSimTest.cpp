// A simulated back's fast previews on their way to the preview target: a card-back capture of a
// plain and of a stitched sensor, whose back calibration (read from the back) carries the preview
// cross-talk and the half gains, and the same capture's header handed to the capture fetcher,
// which also brings the stitched sensor's companion block of dark rows. The shown preview of an
// even grey is the scene as the back's 16-bit preview gives it (grey, no step at the seam, the
// scene's levels), and the busy scene's is bit for bit what the insertion's model makes of the
// bytes the back sent.
#include "../Device/DriverTestSupport.h"
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UDevelopmentDriver.h"
#include "UProgress.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

class CFastSimCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fCameraRGBGain;
    using CCamera::fCameraState;
    using CCamera::fCaptureFetcher;
    using CCamera::fLastPreviewId;
    using CCamera::fSensorType;
    using CCamera::fStreamedCorrection;
    void ShowOn(sShownPreview& shown)
    {
        SetPreviewTarget(&sShownPreview::Receive, &shown, 1, 1);
        fRawBuffer->SetupPreview(fPreviewTarget);
    }
};

constexpr int32_t kFastWidth = 48, kFastHeight = 32;   // the preview; its frame is a row higher

// How the back makes its fast previews.
struct sFastBack {
    const char* fName;
    int32_t fSensorType;
    int32_t fCompanionWidth;     // 0: none
    int32_t fGainValue;          // 0: the white level's (4)
    int16_t fCrossTalk[2];
    uint16_t fHalfGains[2];
    int32_t fBlacks[2];
    int32_t fDrift;
};

// A card-back capture of the back `back` describes, of an even grey at `flatScene` (0: the busy
// scene), with the back's calibration loaded from the back.
struct sFastScene {
    sFastScene(const sFastBack& back, int32_t flatScene) : sFastScene(Config(back, flatScene)) {}
    explicit sFastScene(const sSimBackConfig& config) : fSim(config)
    {
        fDriver = InstallDriver<CGridShiftSimDriver>(fCamera, fHw);
        fDriver->Prepare();
        fPictures = ReadySimBackForCaptures(fSim);
        fDriver->fStorage.fHeaderSize = 512 * 1024;
        fSim.Clock().Advance(1000);
        fRelay.SetProgress(0, 1000);
        fCamera.SetProgress(&fProgress);
    }
    static sSimBackConfig Config(const sFastBack& back, int32_t flatScene)
    {
        sSimBackConfig config;
        config.fFirmwareRevision = 200;
        config.fSystemStatusPage = false;
        config.fSensorType = back.fSensorType;
        config.fPreviewFormat = 3;
        config.fPreviewCompanionWidth = back.fCompanionWidth;
        config.fPreviewGainValue = back.fGainValue;
        std::copy_n(back.fCrossTalk, 2, config.fPreviewCrossTalk);
        std::copy_n(back.fHalfGains, 2, config.fPreviewHalfGains);
        std::copy_n(back.fBlacks, 2, config.fPreviewFastBlacks);
        config.fPreviewBlackDrift = back.fDrift;
        sCaptureParameters& p = config.fScene.Parameters();
        p.fWidth = 240;
        p.fHeight = 160;
        p.fRotation = 0;
        p.fPreviewWidth = kFastWidth;
        p.fPreviewHeight = kFastHeight;
        p.fReservedGap = 0;
        p.fEncoding = 1;
        p.fFlatScene = flatScene;
        return config;
    }
    // The calibration the back serves, as the camera keeps it for its previews.
    void LoadCalibration()
    {
        std::vector<uint8_t> block(4 * 1024 * 1024);
        int32_t length = int32_t(block.size());
        ASSERT_EQ(fDriver->ReadCalibrationHeader(block.data(), &length, 1, nullptr), 0);
        ASSERT_GT(length, 0);
        CStreamDirectMemory stream(block.data(), uint32_t(length));
        stream.SetByteOrder(false);
        auto correction = std::make_unique<CStreamedShotCorrection>();
        ASSERT_TRUE(correction->LoadCalibration(stream, false));
        ASSERT_NE(correction->GetCalibration(), nullptr);
        fCamera.fStreamedCorrection = std::move(correction);
    }
    // Takes the capture; the card-back read shows its preview on the target.
    void Capture()
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = fSim.Back().Config().fSensorType;
        fCamera.fCameraState = 2;
        // The camera has no white balance of its own: the preview takes the as-shot gains of
        // the back's header.
        std::fill_n(fCamera.fCameraRGBGain, 3, 0.0);
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        fCamera.ShowOn(fShown);
        fDocument = std::make_unique<CRawImageFile>(nullptr, "/nonexistent/capture.kvw", 0);
        fCamera.GetCaptureInfo().Begin(fDocument.get());
        fProgress.fPoll = [this] {
            fDriver->PollForRemoteExposures(true, nullptr);
            return false;
        };
        ASSERT_EQ(fCamera.MakeMorvaneCFShot(0, true, fRelay), 0);
        ASSERT_EQ(fPictures->Taken().size(), 1u);
        ASSERT_EQ(fShown.fCalls, 1);
    }
    // The header block the back served for the capture (its head up to the end of the preview).
    std::vector<uint8_t> Header() const { return CSimReads::HeaderOf(fPictures->Capture(0)); }
    // The capture's header as the tethered road brings it: into the capture fetcher, whose
    // preview the camera shows next (with the companion block the header carries).
    void ShowFetched()
    {
        std::vector<uint8_t> block = Header();
        block.resize(std::max<size_t>(block.size(), 65536), 0);
        fCamera.fCaptureFetcher = std::make_unique<CCaptureFetcher>();
        ASSERT_TRUE(fCamera.fCaptureFetcher->AddHeader(block.data(), int32_t(block.size()), true));
        const int32_t id = int32_t(fPictures->Taken()[0].fImageId);
        CCaptureData* capture = fCamera.fCaptureFetcher->CaptureDataForID(id);
        ASSERT_NE(capture, nullptr) << id;
        capture->SetAvailable(true);
        fCamera.fLastPreviewId = -1;
        const int32_t calls = fShown.fCalls;
        EXPECT_EQ(fCamera.ShowNextFetchedPreview(), -1);
        ASSERT_EQ(fShown.fCalls, calls + 1);
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CFastSimCamera fCamera;
    CGridShiftSimDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    std::unique_ptr<CRawImageFile> fDocument;
    CPollingProgress fProgress;
    CProgressRelay fRelay{&fProgress};
    sShownPreview fShown;
};

// clang-format off
const sFastBack kFastBacks[] = {
    {"plain sensor, mean clean-up", 10, 0, 3, {0, 0}, {0x8000, 0x8000}, {300, 300}, 0},
    {"stitched sensor, dark row", 13, 0, 0, {300, -200}, {0x8000, 0x8C00}, {250, 330}, 0},
    {"stitched sensor, companion block, smoothing", 13, 8, 7, {-260, 180}, {0x8A00, 0x8000}, {250, 330}, 3},
};
// clang-format on

// The 16-bit preview the back makes of the same capture: the scene's levels, balanced.
std::vector<uint16_t> SceneTruth(const sFastScene& scene)
{
    const sSimPicture taken = scene.fPictures->Taken()[0];
    sCaptureParameters parameters = scene.fPictures->Parameters(0, taken.fExposureMs, taken.fImageId);
    parameters.fBackPreview.fFormat = 17;
    sCaptureResult capture;
    EXPECT_EQ(MakeCapture(parameters, capture), 0);
    EXPECT_EQ(capture.fPreviewByteCount, size_t(kFastWidth) * kFastHeight * 6);
    std::vector<uint16_t> truth(size_t(kFastWidth) * kFastHeight * 3);
    if (capture.fPreviewByteCount == truth.size() * 2)
        std::memcpy(truth.data(), capture.fBytes.data() + capture.fPreviewOffset, truth.size() * 2);
    return truth;
}

template <class T>
void WriteFastValues(const std::string& path, const T* values, size_t count)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values), std::streamsize(count * sizeof(T)));
}

// What the insertion's model makes of the header the back sent, with the values the camera puts
// into the insertion record.
std::vector<uint16_t> ModelOf(sFastScene& scene, bool withCompanion)
{
    const std::vector<uint8_t> bytes = scene.Header();
    CCaptureHeader header(bytes.data(), uint32_t(bytes.size()));
    EXPECT_TRUE(header.ReadTiffHeader(false));
    header.LoadPreviewData();
    const CCaptureSettings& settings = header.GetSettings();
    EXPECT_EQ(settings.fPreviewType, 3);
    EXPECT_EQ(settings.fPreviewWidth, kFastWidth);
    EXPECT_EQ(settings.fPreviewHeight, kFastHeight + 1);
    if (!header.GetPreviewData())
        return {};
    const uint16_t* companion = withCompanion ? header.GetExtraDarkData() : nullptr;
    sHardwarePreview record;
    scene.fCamera.ShowPreview(&settings, 1, header.GetPreviewData(), companion, &record, false,
                              size_t(kFastWidth) * (kFastHeight + 1) * 6, header.GetExtraDarkDataCount());

    CFixtureFolder folder;
    const size_t frameValues = size_t(kFastWidth) * (kFastHeight + 1) * 3;
    WriteFastValues(folder / "pixels.bin", reinterpret_cast<const uint16_t*>(header.GetPreviewData()), frameValues);
    if (companion)
        WriteFastValues(folder / "companion.bin", companion,
                        size_t(settings.fExtraDarkWidth) * settings.fExtraDarkHeight * 3);
    if (record.fGainMap)
        WriteFastValues(folder / "gainmap.bin", record.fGainMap, size_t(kFastWidth) * kFastHeight * 3);
    char json[1024];
    std::snprintf(json, sizeof json,
                  "{\"kind\": \"fast\", \"width\": %d, \"height\": %d, \"rotation\": 0, \"gains\": [%.17g, %.17g, "
                  "%.17g], \"gain_value\": %.17g, \"sensor\": %d, \"companion\": %s, \"companion_width\": %d, "
                  "\"companion_height\": %d, \"calibration\": [%d, %d], \"half_gains\": [%d, %d], \"gain_map\": %s}",
                  kFastWidth, kFastHeight + 1, record.fGains[0], record.fGains[1], record.fGains[2],
                  settings.fWhiteLevelGain, int32_t(settings.fCCDType), companion ? "true" : "false",
                  int32_t(settings.fExtraDarkWidth), int32_t(settings.fExtraDarkHeight),
                  record.fCalibrationValues ? record.fCalibrationValues[4] : 0,
                  record.fCalibrationValues ? record.fCalibrationValues[5] : 0, record.fHalfGains[0],
                  record.fHalfGains[1], record.fGainMap ? "true" : "false");
    CCamera::DestroyPreviewRecord(record);
    std::ofstream(folder / "case.json") << json;
    const sCommandResult run =
        RunCommand(std::string(kSystemPython) + " '" + ZR_RAW_HARDWARE_PREVIEW_MODEL + "' '" + folder.Path() + "'");
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    std::vector<uint16_t> expected(size_t(kFastWidth) * kFastHeight * 3);
    std::ifstream(folder / "expected.bin", std::ios::binary)
        .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 2));
    return expected;
}

// The mean of a column of the shown preview in one channel.
double ColumnMean(const sShownPreview& shown, int32_t x, int32_t c)
{
    double sum = 0;
    for (int32_t y = 0; y < shown.fHeight; ++y)
        sum += shown.At(x, y, c);
    return sum / shown.fHeight;
}

}   // namespace

// An even grey through both roads, the card back's capture read and the capture fetcher, shows
// as the back's 16-bit preview of it: every pixel at the scene's level within the rounding of the
// back's integer values and of the gains, so grey and without a step where the halves meet.
// Without the back's calibration the stitched sensor's halves part, which shows that the
// levelling is the calibration's.
TEST(CameraFastPreviewSim, AnEvenGreyIsShownAtTheScenesLevels)
{
    constexpr int32_t kLevel = 3000;
    for (const sFastBack& back : kFastBacks) {
        SCOPED_TRACE(back.fName);
        sFastScene scene(back, kLevel);
        scene.LoadCalibration();
        scene.Capture();
        const std::vector<uint16_t> truth = SceneTruth(scene);
        ASSERT_FALSE(truth.empty());
        for (size_t i = 0; i < truth.size(); ++i) {
            // The scene is grey at a known level: the balanced channels agree.
            ASSERT_LE(std::abs(int32_t(truth[i]) - int32_t(truth[i - i % 3 + 1])), 1) << i;
            ASSERT_NEAR(truth[i], kLevel, kLevel / 50) << i;
        }
        const sShownPreview& shown = scene.fShown;
        for (const char* road : {"capture read", "capture fetcher"}) {
            SCOPED_TRACE(road);
            if (road[8] == 'f')
                scene.ShowFetched();
            ASSERT_EQ(shown.fWidth, kFastWidth);
            ASSERT_EQ(shown.fHeight, kFastHeight);
            int32_t worst = 0;
            for (size_t i = 0; i < truth.size(); ++i) {
                const int32_t off = std::abs(int32_t(shown.fPixels[i]) - int32_t(truth[i]));
                worst = std::max(worst, off);
                EXPECT_LE(off, 4 + truth[i] / 500) << "pixel " << i / 3 << " channel " << i % 3;
            }
            std::printf("[ %s, %s ] largest difference to the scene %d levels\n", back.fName, road, worst);
            if (back.fSensorType == 13)
                for (int32_t c = 0; c < 3; ++c)
                    EXPECT_LE(std::fabs(ColumnMean(shown, kFastWidth / 2, c) - ColumnMean(shown, kFastWidth / 2 - 1, c)),
                              2.0)
                        << c;
        }
        if (back.fSensorType != 13)
            continue;
        // The same header shown by a camera without the back's calibration.
        scene.fCamera.fStreamedCorrection.reset();
        scene.ShowFetched();
        const double step = std::fabs(ColumnMean(shown, kFastWidth / 2, 1) - ColumnMean(shown, kFastWidth / 2 - 1, 1));
        EXPECT_GT(step, 0.03 * kLevel);
    }
}

// The busy scene, bit for bit as the insertion's model makes it of the frame, the companion block
// and the calibration values the camera took from the back.
TEST(CameraFastPreviewSim, TheShownPreviewIsTheModelsOfTheBytesSent)
{
    for (const sFastBack& back : kFastBacks) {
        SCOPED_TRACE(back.fName);
        sFastScene scene(back, 0);
        scene.LoadCalibration();
        scene.Capture();
        const bool withCompanion = back.fCompanionWidth > 0;
        if (withCompanion)
            scene.ShowFetched();
        const std::vector<uint16_t> expected = ModelOf(scene, withCompanion);
        ASSERT_EQ(scene.fShown.fPixels.size(), expected.size());
        EXPECT_EQ(scene.fShown.fPixels, expected);
        // Not a preview of nothing.
        EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 1000);
    }
}

// A back whose header claims a taller companion block than its tag carries. The card back's
// capture read refuses the preview with a log line and an unavailable-image report; the capture
// fetcher's header reader leaves the short block out, and the preview shows with the dark row's
// blacks. Nothing is read past the block.
TEST(CameraFastPreviewSim, ACompanionBlockShorterThanItsHeaderSaysIsNotReadPast)
{
    sSimBackConfig config = sFastScene::Config(kFastBacks[2], 0);
    config.fScene.Parameters().fBackPreview.fCompanionClaimedRows = kFastHeight + 40;
    sFastScene scene(config);
    scene.LoadCalibration();
    TakeLogEntries();
    scene.Capture();
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "refused: a larger companion block than sent"));
    EXPECT_TRUE(LogHas(log, "Invalidate"));
    EXPECT_TRUE(scene.fShown.fPixels.empty());

    scene.ShowFetched();
    EXPECT_EQ(scene.fShown.fWidth, kFastWidth);
    EXPECT_EQ(scene.fShown.fPixels.size(), size_t(kFastWidth) * kFastHeight * 3);
}
