// The card back's capture script against the simulated first-generation back on the virtual
// clock: the scripts the capture types run, the refusals, the messages of a camera-triggered run,
// the capture flags, the waits and their cancels, and whole captures read into the raw buffer.
#include "../Device/DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UDevelopmentDriver.h"
#include "UModePage.h"
#include "UMultiShot.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "UCaptureGenerator.h"
#include "USimPagesCapture.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class CScriptDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fPartialRead;
    using CQuellmarinHW::fStorage;

    // Attached, with the shift table of the back's EEPROM or without one.
    void Prepare(bool shiftTable)
    {
        Attach(1, 200);
        fBackInfo.fShift.fPresent = shiftTable ? 1 : 0;
        for (int32_t i = 0; i < sShiftTable::kEntries; ++i) {
            fBackInfo.fShift.fEntries[i].fX = int16_t((i % 4) * 256);
            fBackInfo.fShift.fEntries[i].fY = int16_t((i / 4) * 256);
        }
        fPartialRead = 0;
    }
};

class CScriptCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fCameraState;
    using CCamera::fSensorType;
    void SetMicroShotReady(bool ready) { fMicroShotReady = ready; }
    void PutMultiShot(CMultiShot* merge) { fMultiShot = merge; }
};

// A progress that keeps its texts and reports, and answers cancelled when the test's rule says so.
class CRecordingProgress : public CProgress {
public:
    void SetText(const char* text) override { fTexts.emplace_back(text ? text : ""); }
    bool IsCancelled() override { return fCancelWhen && fCancelWhen(); }
    void SetCaptureProgress(int32_t value, int32_t total, int32_t seconds) override
    {
        fReports.push_back({value, total, seconds});
    }
    std::vector<std::string> fTexts;
    std::vector<std::vector<int32_t>> fReports;
    std::function<bool()> fCancelWhen;
};

struct sScriptScene {
    explicit sScriptScene(bool shiftTable = true) : fSim(Config())
    {
        fDriver = InstallDriver<CScriptDriver>(fCamera, fHw);
        fDriver->Prepare(shiftTable);
        fSim.Back().Slots().SetSlotCount(8);
        // The back's status word tells that its last capture is complete.
        sSimStatusValues status = fSim.Back().StatusPages().Values();
        status.fStatusWord = 1;
        fSim.Back().StatusPages().SetValues(status);
        fPictures = std::make_unique<CSimPictures>(fSim.Back());
        fPictures->SetReadoutTime(200);
        fPictures->SetSamplesOnly(true);
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Clock().Advance(1000);
        fRelay.SetProgress(0, 1000);
        fCamera.SetProgress(&fProgress);
        TakeLogEntries();
    }
    static sSimBackConfig Config()
    {
        sSimBackConfig config;
        config.fFirmwareRevision = 200;
        config.fSystemStatusPage = false;
        // Small uncompressed captures of sensor type 10.
        config.fSensorType = kSensorType;
        sCaptureParameters& p = config.fScene.Parameters();
        p.fWidth = 240;
        p.fHeight = 160;
        p.fPreviewWidth = 24;
        p.fPreviewHeight = 16;
        p.fReservedGap = 0;
        p.fEncoding = 1;
        return config;
    }
    // The raw buffer made for the scene's captures and a new document for the capture.
    void PrepareCapture()
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = kSensorType;
        fCamera.fCameraState = 2;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        fDocument = std::make_unique<CRawImageFile>(nullptr, "/nonexistent/capture.kvw", 0);
        fCamera.GetCaptureInfo().Begin(fDocument.get());
        // The application's event poll keeps the driver's image table while the script waits.
        fProgress.fCancelWhen = [this] {
            fDriver->PollForRemoteExposures(true, nullptr);
            return false;
        };
    }
    static constexpr int32_t kSensorType = 10;
    int32_t Run(int32_t type, bool host) { return fCamera.MakeMorvaneCFShot(type, host, fRelay); }
    bool HasSettingWrite(uint32_t kind) const
    {
        const std::vector<uint32_t> writes = fPictures->SettingWrites();
        return std::find(writes.begin(), writes.end(), kind) != writes.end();
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CScriptCamera fCamera;
    CScriptDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    std::unique_ptr<CRawImageFile> fDocument;
    CRecordingProgress fProgress;
    CProgressRelay fRelay{&fProgress};
};

} // namespace

TEST(CameraCFShotScript, ScriptsOfTheCaptureTypes)
{
    const std::string sixteen = "PBA" + std::string(15, 'R') + "E";
    const std::string sixteenStepped = "PPPPPB" + std::string(16, 'M') + "E";
    const struct {
        int32_t fType;
        bool fHost, fNoFastMicro, fNoPreshot;
        std::string fScript;
    } cases[] = {
        {0, true, false, false, "1"},          {0, true, true, true, "1"},
        {1, true, false, false, "PBARRRE"},    {1, true, false, true, "BARRRE"},
        {1, true, true, false, "PBMMMME"},     {1, true, true, true, "BMMMME"},
        {2, true, false, false, sixteen},      {2, true, true, false, sixteenStepped},
        {7, true, false, false, "PBARRRRRE"},  {7, true, true, false, "PBMMMMMME"},
        {1, false, false, false, "R"},         {7, false, true, true, "R"},
        {3, true, false, false, ""},           {6, true, false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCamera::GetCFShotScript(c.fType, c.fHost, c.fNoFastMicro, c.fNoPreshot), c.fScript)
            << c.fType << " " << c.fHost << c.fNoFastMicro << c.fNoPreshot;
}

TEST(CameraCFShotScript, TypesTheBackCannotTakeAreRefusedWithTheCompletionRun)
{
    const struct {
        int32_t fType;
        bool fShiftTable;
        bool fMicroShotReady;
    } cases[] = {
        {3, true, true}, {4, true, true}, {5, true, true}, {6, true, true},
        {1, false, true},                       // a series needs the shift table
        {2, true, false}, {7, true, false},     // micro steps need a back ready for them
        {2, false, true},
    };
    for (const auto& c : cases) {
        sScriptScene scene(c.fShiftTable);
        scene.fCamera.SetMicroShotReady(c.fMicroShotReady);
        scene.fCamera.PutMultiShot(new CMultiShot(1, false, false, 1, nullptr));
        EXPECT_EQ(scene.Run(c.fType, true), -4) << c.fType;
        EXPECT_TRUE(scene.fPictures->Taken().empty()) << c.fType;
        EXPECT_EQ(scene.fCamera.GetMultiShot(), nullptr) << c.fType;
        EXPECT_EQ(scene.fDriver->fPartialRead, 1) << c.fType;      // body control 1
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::MakeMorvaneCFShot() return -4")) << c.fType;
        // Refused runs report nothing to the capture progress and write no capture flags.
        EXPECT_TRUE(scene.fProgress.fReports.empty()) << c.fType;
        EXPECT_FALSE(scene.HasSettingWrite(0)) << c.fType;
    }
}

TEST(CameraCFShotScript, CameraTriggeredRunShowsTheWaitingImages)
{
    for (const int32_t waiting : {1, 3}) {
        sScriptScene scene;
        scene.fMessages.AddText("Script#31", "#1@ pictures waiting");
        for (int32_t i = 0; i < waiting; ++i)
            scene.fPictures->ReleaseOnCamera(scene.fSim.Clock().Peek() + 10 + 5 * uint64_t(i));
        scene.fSim.Clock().Advance(3000);
        scene.Run(0, false);
        ASSERT_FALSE(scene.fProgress.fTexts.empty()) << waiting;
        EXPECT_EQ(scene.fProgress.fTexts.front(), waiting == 1 ? std::string("CameraProgress#23")
                                                               : std::string("3 pictures waiting"));
        // Nothing is released from the host; the releases on the camera are in the model.
        const std::vector<sSimPicture> taken = scene.fPictures->Taken();
        EXPECT_EQ(taken.size(), size_t(waiting));
        EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const sSimPicture& p) { return p.fOnCamera; }));
        EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 0u);
        // No picture command, so no capture flags.
        EXPECT_FALSE(scene.HasSettingWrite(0)) << waiting;
        EXPECT_EQ(scene.fDriver->fPartialRead, 1);
    }
}

TEST(CameraCFShotScript, CaptureFlagsAreWrittenOnlyAfterAPictureCommandSucceeded)
{
    // The picture is never ready and the user cancels the wait: the exposure was commanded, so
    // the completion writes the capture flags.
    {
        sScriptScene scene;
        scene.fPictures->SetNeverReady(true);
        int32_t questions = 0;
        scene.fProgress.fCancelWhen = [&] { return !scene.fPictures->Taken().empty() && ++questions > 20; };
        EXPECT_EQ(scene.Run(0, true), -2);
        ASSERT_EQ(scene.fPictures->Taken().size(), 1u);
        const sSimPicture picture = scene.fPictures->Taken()[0];
        EXPECT_EQ(picture.fShotKind, 1u);           // one exposure, no series
        EXPECT_EQ(picture.fShotParameter, 0u);
        EXPECT_TRUE(scene.HasSettingWrite(0));
        EXPECT_EQ(scene.fDriver->fPartialRead, 1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::MakeMorvaneCFShot() return -2"));
    }
    // The back refuses the capture page: no picture command succeeded, no capture flags.
    {
        sScriptScene scene;
        sSimFault fault;
        fault.fOpcode = -1;             // any command on the page
        fault.fPage = kModePageCapture;
        fault.fKind = eSimFaultKind::kCheckCondition;
        fault.fSenseKey = kSimSenseIllegalRequest;
        fault.fAsc = kSimAscInvalidField;
        fault.fCount = -1;
        scene.fSim.Back().Faults().Add(fault);
        EXPECT_EQ(scene.Run(0, true), -1);
        EXPECT_TRUE(scene.fPictures->Taken().empty());
        EXPECT_FALSE(scene.HasSettingWrite(0));
        EXPECT_EQ(scene.fDriver->fPartialRead, 1);
        // The host-triggered run reported its start and its end to the capture progress.
        ASSERT_GE(scene.fProgress.fReports.size(), 2u);
        EXPECT_EQ(scene.fProgress.fReports.front(), (std::vector<int32_t>{1, 0, 0}));
        EXPECT_EQ(scene.fProgress.fReports.back(), (std::vector<int32_t>{0, 0, 0}));
    }
}

// A back taken away while the script waits for it (its interface disconnected, as the device
// manager does on the removal notice) ends the capture with a failure instead of a wait that only
// a cancel ends; a test that regresses cancels after many questions instead of hanging.
TEST(CameraCFShotScript, ABackThatGoesAwayEndsTheWaitsWithAFailure)
{
    struct sCase {
        const char* fWait;
        bool fLastCaptureIncomplete;
        const char* fLine;
    };
    const sCase cases[] = {
        {"for its last capture", true, "the back went away while its last capture was awaited"},
        {"for its picture", false, "the back went away while its picture was awaited"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWait);
        sScriptScene scene;
        if (c.fLastCaptureIncomplete) {
            sSimStatusValues status = scene.fSim.Back().StatusPages().Values();
            status.fStatusWord = 0;
            scene.fSim.Back().StatusPages().SetValues(status);
        } else {
            scene.fPictures->SetNeverReady(true);
        }
        int32_t questions = 0;
        scene.fProgress.fCancelWhen = [&] {
            const bool waiting = c.fLastCaptureIncomplete || !scene.fPictures->Taken().empty();
            if (waiting && ++questions == 3) {
                scene.fSim.Back().Disappear();
                scene.fHw.SetConnected(false);
            }
            return questions > 1000;
        };
        EXPECT_EQ(scene.Run(0, true), -1);
        EXPECT_LT(questions, 1000);
        EXPECT_EQ(scene.fPictures->Taken().size(), c.fLastCaptureIncomplete ? 0u : 1u);
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLine));
    }
}

TEST(CameraCFShotScript, ASingleCaptureFillsTheRawPlaneWithTheBacksSamples)
{
    sScriptScene scene;
    scene.PrepareCapture();
    ASSERT_EQ(scene.Run(0, true), 0);
    const std::vector<sSimPicture> taken = scene.fPictures->Taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].fShotKind, 1u);
    // The raw plane holds the samples the back sent, as many as the header's raw area names.
    const sCaptureResult capture = scene.fPictures->Capture(0);
    const std::vector<uint8_t> bytes = scene.fPictures->SlotBytes(capture);
    const size_t samples = size_t(capture.fRawWidth) * size_t(capture.fRawHeight);
    ASSERT_GE(bytes.size(), samples * 2);
    std::vector<uint16_t> expected(samples);
    std::memcpy(expected.data(), bytes.data(), samples * 2);
    const uint16_t* plane = scene.fCamera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane);
    ASSERT_NE(plane, nullptr);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plane));
    EXPECT_TRUE(scene.HasSettingWrite(0));
    EXPECT_EQ(scene.fDriver->fPartialRead, 1);
}

TEST(CameraCFShotScript, AFourShotCaptureRunsItsLettersOnTheBack)
{
    sScriptScene scene;
    scene.PrepareCapture();
    ASSERT_EQ(scene.Run(1, true), 0);
    // "PBARRRE": a preshot of a four-shot series, the dark frame, the first exposure of the series
    // the back continues, and the three exposures it took by itself.
    const std::vector<sSimPicture> taken = scene.fPictures->Taken();
    ASSERT_EQ(taken.size(), 6u);
    const struct {
        uint32_t fKind, fHostValue;
        bool fContinued;
    } expected[] = {{3, 0, false}, {2, 1024, false}, {6, 0, false}, {6, 0, true}, {6, 0, true}, {6, 0, true}};
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].fShotKind, expected[i].fKind) << i;
        EXPECT_EQ(taken[i].fHostValue, expected[i].fHostValue) << i;
        EXPECT_EQ(taken[i].fShotParameter, 0u) << i;
        EXPECT_EQ(taken[i].fContinued, expected[i].fContinued) << i;
    }
    EXPECT_GT(taken[2].fShotInterval, 0u);
    EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 3u);
    EXPECT_TRUE(scene.HasSettingWrite(0));
    EXPECT_EQ(scene.fCamera.GetMultiShot(), nullptr);
    EXPECT_EQ(scene.fDriver->fPartialRead, 1);
}

TEST(CameraCFShotScript, ACancelInTheRemoteWaitAfterTheFirstExposureResetsTheCaptureMode)
{
    sScriptScene scene;
    scene.PrepareCapture();
    scene.fProgress.fCancelWhen = [&scene] {
        scene.fDriver->PollForRemoteExposures(true, nullptr);
        const std::vector<sSimPicture> taken = scene.fPictures->Taken();
        return std::any_of(taken.begin(), taken.end(), [](const sSimPicture& p) { return p.fShotKind == 6; });
    };
    EXPECT_EQ(scene.Run(1, true), -2);
    EXPECT_TRUE(scene.HasSettingWrite(16));     // the reset of the capture mode
    EXPECT_EQ(scene.fCamera.GetMultiShot(), nullptr);
    EXPECT_EQ(scene.fDriver->fPartialRead, 1);
}
