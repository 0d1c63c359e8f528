// The direct camera proxy over a camera with a device: a back on the simulated bus, attached
// through the device manager as the device list attaches it, on the virtual clock; and a
// scripted protocol object for the capability bits.
#include "ExternalProgram.h"
#include "../Support/LogCapture.h"
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraBodyStatus.h"
#include "UCameraImage.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCameraUtility.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UPreferences.h"
#include "UCalibrationBlockWriter.h"
#include "UScsiTaskRegistry.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UMorvaneCFCalibration.h"
#include "UCameraProxyHelper.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimReads.h"
#include "USimSlots.h"
#include "USimStatusModel.h"
#include "USimTetheredBack.h"
#include "UTaskManagerMac.h"
#include "VirtualClockCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kGuid = 0x0050C50000004001ull;
constexpr uint64_t kTick = 300;   // the main loop's poll interval

// The platform camera's start-up state on the virtual clock.
class CProxyCamera : public CVirtualClockCamera {
public:
    std::string GetHostVersion() override { return "3.0.0 Mac"; }
    void UseHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
    // The back's calibration as capture initialisation would have loaded it.
    bool UseCalibration(std::vector<uint8_t> block)
    {
        CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
        stream.SetLittleEndian();
        auto correction = std::make_unique<CStreamedShotCorrection>();
        correction->LoadCalibration(stream, false);
        if (!correction->GetCalibration() || !correction->GetCalibration()->GetHeader())
            return false;
        fStreamedCorrection = std::move(correction);
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady);
        return true;
    }
};

// A proxy whose gate and records a test may set.
class CTestProxy : public CCameraProxyDirect {
public:
    using CCameraProxyDirect::CCameraProxyDirect;
    void SetReady(bool ready) { fCameraReady = ready; }
    sCaptureCapabilityRecord& Capabilities() { return fCapabilityRecord; }
    void SetBodyStatusValid(bool valid) { fBodyStatusValid = valid; }
    const sCapturePreview* PreviewRecord() const { return fPreviewRecord; }
};

std::string Text(const std::vector<int32_t>& events)
{
    std::string text;
    for (int32_t event : events)
        text += (text.empty() ? "" : " ") + std::to_string(event);
    return text;
}

sSimBackConfig BackConfig(eSimGeneration generation = eSimGeneration::kFirstGeneration)
{
    return SimTetheredConfig(generation, 1234);
}

// The task manager outlives the camera, whose device and fetcher hold its locks.
struct sTaskManagerHolder {
    CTaskManagerMac fTasks;
};

// A back on the simulated bus, as it is used: on a camera body of its table, its status
// following what it does, serving its calibration; and the proxy over a camera with a task
// manager that the device manager attaches the back to.
struct sProxyScene : sTaskManagerHolder {
    explicit sProxyScene(const sSimBackConfig& config = BackConfig())
    {
        fMessages.AddText("Device#0", "No camera back");
        CScsiTaskRegistry::Instance().Reset();
        fSim = std::make_unique<CSimTetheredBack>(config);
        fBack = &fSim->Back();
        fBack->Slots().SetSlotCount(4);
        fHandle = fBus.Plug(*fBack, kGuid);
        fCamera = new CProxyCamera;
        fCamera->SetTaskManager(&fTasks);
        fManager = std::make_unique<CDeviceManagerMac>(fCamera, &fBus);
        fProxy = std::make_unique<CTestProxy>(fCamera, fManager.get(), nullptr, 0);
    }
    // The proxy has the device manager let go of the camera's device before it deletes the camera.
    ~sProxyScene()
    {
        if (fProxy)
            fCamera->ReleasePipeline();
        fProxy.reset();
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    sProxyScene(const sProxyScene&) = delete;
    sProxyScene& operator=(const sProxyScene&) = delete;

    bool Attach()
    {
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kGuid) {
                fManager->SelectIndex(i);
                fCamera->InitCamera(nullptr, nullptr);
                return true;
            }
        return false;
    }
    std::vector<int32_t> Poll(int32_t count)
    {
        std::vector<int32_t> events;
        for (int32_t i = 0; i < count; ++i) {
            events.push_back(fProxy->PollEvent());
            fClock->Advance(kTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // the fetcher's threads
        }
        return events;
    }
    // Polls until the event comes, at most `count` times.
    bool PollUntil(int32_t event, int32_t count)
    {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t seen = fProxy->PollEvent();
            fClock->Advance(kTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (seen == event)
                return true;
        }
        return false;
    }

    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::unique_ptr<CSimTetheredBack> fSim;   // before the bus: it outlives it
    CSimBack* fBack = nullptr;                 // fSim's
    CSimBus fBus;
    uint64_t fHandle = 0;
    CProxyCamera* fCamera = nullptr;   // the proxy's
    std::unique_ptr<CDeviceManagerMac> fManager;
    std::unique_ptr<CTestProxy> fProxy;
};

}   // namespace

// Plugged: attached (2), ready (18), the settings read (10), then nothing; the identity and the
// state are read at 2 and the gate opens at 18. Pulled: every cached value is forgotten.
TEST(CameraProxySim, APluggedBackIsAttachedThenReadyAndAPulledOneForgotten)
{
    sProxyScene scene;
    ASSERT_TRUE(scene.Attach());
    CTestProxy& proxy = *scene.fProxy;
    EXPECT_EQ(proxy.GetMaxBlockSize(), uint32_t(scene.fCamera->GetHW()->MaxBlockSize()));
    EXPECT_GT(scene.fCamera->GetHW()->MaxBlockSize(), 0);

    EXPECT_EQ(proxy.PollEvent(), 2);
    scene.fClock->Advance(kTick);
    EXPECT_TRUE(proxy.IsIdentityValid());
    EXPECT_FALSE(proxy.IsCameraReady());
    EXPECT_EQ(Text(scene.Poll(4)), "18 10 0 0");
    EXPECT_TRUE(proxy.IsCameraReady());
    EXPECT_TRUE(proxy.IsInterfaceConnected());
    EXPECT_TRUE(proxy.GetCaptureTypeSupport(0));
    EXPECT_TRUE(proxy.GetCameraImage()->IsCameraDataValid());
    EXPECT_NE(proxy.GetBackType(), 0);
    ASSERT_NE(scene.fCamera->GetPreviewRelay(false, true), nullptr);
    EXPECT_EQ(proxy.PreviewRecord(), scene.fCamera->GetPreviewRelay(false, true)->GetRecord());

    ASSERT_TRUE(scene.fBus.Unplug(scene.fHandle));
    const std::vector<int32_t> events = scene.Poll(4);
    EXPECT_NE(Text(events).find('6'), std::string::npos) << Text(events);
    EXPECT_FALSE(proxy.IsCameraReady());
    EXPECT_FALSE(proxy.IsIdentityValid());
    EXPECT_EQ(proxy.GetBackType(), 0);
    EXPECT_EQ(proxy.GetCameraBodyType(), 99);
    EXPECT_EQ(proxy.GetCaptureGain(1), 1.0);
    EXPECT_FALSE(proxy.GetCaptureTypeSupport(0));
    EXPECT_FALSE(proxy.GetCapabilityRecord().fValid);
    EXPECT_FALSE(proxy.GetBodyStatusRecord().fValid);
    EXPECT_FALSE(proxy.GetCameraImage()->IsCameraDataValid());
    EXPECT_EQ(proxy.GetCameraImage()->GetCameraData(), nullptr);
    EXPECT_EQ(proxy.GetCaptureCapabilityBits(), 0u);
    EXPECT_EQ(proxy.PreviewRecord(), nullptr);
    int32_t status = 0;
    bool dontDraw = false;
    EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status), -1);
}

// The remote mode changes on the camera's own thread while the main loop goes on: a switch the
// back answers at once ends with no message; with the back answering every status poll busy, the
// switch waits for it (the back's waits of 120 s are kept) while the loop keeps polling, every
// poll answering at once without a word to the back; the user's cancel ends the wait within a
// few turns of the loop, long before the waits would have, with a message that says so. The
// switch used to hold the caller's thread for both waits, about four minutes.
TEST(CameraProxySim, ABusyBackHoldsNoLoopWhileTheRemoteModeChanges)
{
    sProxyScene scene;
    ASSERT_TRUE(scene.Attach());
    ASSERT_TRUE(scene.PollUntil(18, 10));
    scene.Poll(4);
    CProxyCamera& camera = *scene.fCamera;
    // From here the clock moves only with the loop's turns, whatever the switch's thread reads.
    scene.fClock->SetMode(CVirtualClock::eMode::kManual);
    auto waitForEnd = [&](int32_t turns, std::string& message) {
        CCamera::eRemoteSwitch state = CCamera::eRemoteSwitch::kWaiting;
        for (int32_t i = 0; i < turns && (state = camera.RemoteSwitchState(&message)) == CCamera::eRemoteSwitch::kWaiting;
             ++i) {
            EXPECT_EQ(scene.fProxy->PollEvent(), 0);
            scene.fClock->Advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return state;
    };

    std::string message = "unset";
    ASSERT_TRUE(camera.StartRemoteKVWMode(1, nullptr, nullptr));
    EXPECT_FALSE(camera.StartRemoteKVWMode(0, nullptr, nullptr));   // one switch at a time
    EXPECT_EQ(waitForEnd(20000, message), CCamera::eRemoteSwitch::kDone);
    EXPECT_EQ(message, "");
    EXPECT_EQ(camera.GetRemoteMode(), 1);

    scene.fBack->SetBusyUntilFurtherNotice();
    const int64_t start = scene.fClock->Peek();
    TakeLogEntries();
    ASSERT_TRUE(camera.StartRemoteKVWMode(0, nullptr, nullptr));
    // The loop turns on, the clock with it, while the switch waits for the back.
    int32_t turns = 0;
    for (; turns < 40 && camera.IsSwitchingRemoteMode(); ++turns) {
        EXPECT_EQ(scene.fProxy->PollEvent(), 0);
        scene.fClock->Advance(kTick);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(turns, 40);
    EXPECT_EQ(camera.RemoteSwitchState(&message), CCamera::eRemoteSwitch::kWaiting);
    camera.CancelRemoteSwitch();
    EXPECT_EQ(waitForEnd(20000, message), CCamera::eRemoteSwitch::kCancelled);
    EXPECT_LT(scene.fClock->Peek() - start, 120000);
    EXPECT_NE(message.find("Waiting for the back was cancelled after"), std::string::npos) << message;
    EXPECT_NE(message.find("The back did not become ready"), std::string::npos) << message;
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraHW::AwaitReady(120000 F) cancelled after"));
    // The waits are over for good: the next poll talks to the back again.
    EXPECT_FALSE(camera.GetHW()->AreWaitsCancelled());
    EXPECT_EQ(camera.RemoteSwitchState(&message), CCamera::eRemoteSwitch::kCancelled);
    scene.fClock->SetMode(CVirtualClock::eMode::kAuto);
}

// A multi-shot back gives the driver its shift table as such a back has it: the back type, the
// EEPROM's table and a firmware with the multi-shot feature; the camera then takes four- and
// sixteen-shot series of it. A back of the tethered default takes neither.
TEST(CameraProxySim, AMultiShotBackGivesItsShiftTableAndTakesSeries)
{
    for (const bool multiShot : {false, true}) {
        SCOPED_TRACE(multiShot ? "multi-shot back" : "single-shot back");
        sSimBackConfig config = BackConfig();
        if (multiShot)
            SimMakeMultiShot(config);
        sProxyScene scene(config);
        ASSERT_TRUE(scene.Attach());
        ASSERT_TRUE(scene.PollUntil(10, 10));
        CCameraHW* hw = scene.fCamera->GetHW();
        ASSERT_NE(hw, nullptr);
        EXPECT_EQ(hw->HasShiftTable(), multiShot);
        EXPECT_EQ(scene.fProxy->GetCaptureTypeSupport(1), multiShot);
        EXPECT_EQ(scene.fCamera->CanDoThisCaptureType(1, true, false), multiShot);
        EXPECT_EQ(scene.fCamera->CanDoThisCaptureType(2, true, false), multiShot);
        uint8_t first[16] = {}, second[16] = {};
        EXPECT_EQ(hw->GetShiftPattern(first, second), multiShot);
    }
}

// The identity of each generation is the sim's: its sensor type, the back type the driver reads,
// the connection mode of its normal firmware, and the names of that back type.
TEST(CameraProxySim, TheIdentityOfEachGenerationIsTheBacks)
{
    const eSimGeneration generations[] = {eSimGeneration::kFirstGeneration, eSimGeneration::kR36,
                                          eSimGeneration::kOstra};
    for (eSimGeneration generation : generations) {
        SCOPED_TRACE(int(generation));
        sSimBackConfig config = BackConfig(generation);
        config.fSensorType = 12;
        sProxyScene scene(config);
        ASSERT_TRUE(scene.Attach());
        ASSERT_TRUE(scene.PollUntil(2, 3));
        const sCameraIdentity& identity = scene.fProxy->GetIdentity();
        CCameraHW* hw = scene.fCamera->GetHW();
        EXPECT_EQ(identity.fSensorType, 12);
        EXPECT_EQ(identity.fConnectionMode, 1);
        EXPECT_EQ(identity.fBackType, hw->GetBackType());
        EXPECT_EQ(identity.fBackProductCode, hw->GetBackProductCode());
        EXPECT_EQ(identity.fSensorVariant, hw->GetSensorVariant());
        EXPECT_EQ(identity.fBackTypeName, BackTypeName(identity.fBackType, 12));
        EXPECT_FALSE(identity.fBackTypeName.empty());
        char prefix[128] = {};
        hw->GetImageNamePrefix(prefix, sizeof prefix);
        EXPECT_EQ(identity.fImageNamePrefix, prefix);
        EXPECT_FALSE(identity.fImageNamePrefix.empty());
    }
}

// Every operation behind the gate: before the ready event it answers its bracket value and
// sends nothing to the back; after it the camera answers.
TEST(CameraProxySim, TheGateHoldsEveryReadyOperationUntilTheBackIsReady)
{
    sProxyScene scene;
    ASSERT_TRUE(scene.Attach());
    CTestProxy& proxy = *scene.fProxy;
    ASSERT_TRUE(scene.PollUntil(2, 3));
    ASSERT_FALSE(proxy.IsCameraReady());
    struct sRow {
        const char* fName;
        std::function<int64_t()> fCall;
        int64_t fClosed;
        std::function<int64_t()> fCameraAnswer;   // none: only "not the bracket value" is asked
    };
    CCamera& camera = *scene.fCamera;
    const sRow rows[] = {
        {"GetCaptureCapabilityBits", [&] { return int64_t(proxy.GetCaptureCapabilityBits()); }, 0, nullptr},
        {"CanDoThisCaptureType", [&] { return int64_t(proxy.CanDoThisCaptureType(0, true, false)); }, 0,
         [&] { return int64_t(camera.CanDoThisCaptureType(0, true, false)); }},
        {"IsReadyForCapture", [&] { return int64_t(proxy.IsReadyForCapture(false)); }, 0, [] { return 1; }},
        {"CanCaptureType", [&] { return int64_t(proxy.CanCaptureType(false, 0)); }, 0,
         [&] { return int64_t(camera.CanDoThisCaptureType(0, true, false)); }},
        {"TakePictureFromCamera", [&] { return int64_t(proxy.TakePictureFromCamera(0, 0)); }, -1,
         [&] { return int64_t(camera.GetHW()->TakePictureFromCamera()); }},
        {"UpgradeCameraBodyFirmware",
         [&] { return int64_t(proxy.UpgradeCameraBodyFirmware(nullptr, CFileSpec("/tmp/none.pkg"), nullptr, false)); },
         134, [&] { return int64_t(camera.UpgradeCameraBodyFirmware(nullptr, CFileSpec("/tmp/none.pkg"), nullptr, false)); }},
        {"CheckBackFirmware", [&] { return int64_t(proxy.CheckBackFirmware(nullptr, nullptr, false)); }, -1,
         [&] { return int64_t(camera.CheckBackFirmware(nullptr, nullptr, false)); }},
        {"CheckBackFirmwareAgain", [&] { return int64_t(proxy.CheckBackFirmwareAgain(nullptr, nullptr, false)); },
         -1, [&] { return int64_t(camera.CheckBackFirmware(nullptr, nullptr, false)); }},
        {"DiscardPendingCaptures", [&] { return int64_t(proxy.DiscardPendingCaptures(0, 0)); }, 0,
         [] { return 0; }},
    };
    for (const sRow& row : rows) {
        SCOPED_TRACE(row.fName);
        const size_t before = scene.fBus.Log().Count();
        EXPECT_EQ(row.fCall(), row.fClosed);
        EXPECT_EQ(scene.fBus.Log().Count(), before);
    }
    ASSERT_TRUE(scene.PollUntil(18, 3));
    for (const sRow& row : rows) {
        SCOPED_TRACE(row.fName);
        const int64_t answer = row.fCall();
        if (row.fCameraAnswer)
            EXPECT_EQ(answer, row.fCameraAnswer());
        else
            EXPECT_NE(answer, row.fClosed);
    }
}

// The largest block is the device's once it is identified, else 0x10000.
TEST(CameraProxySim, MaxBlockSizeIsTheDevicesOnceIdentified)
{
    sProxyScene scene;
    EXPECT_EQ(scene.fProxy->GetMaxBlockSize(), 0x10000u);   // the base protocol object
    ASSERT_TRUE(scene.Attach());
    scene.fCamera->GetHW()->SetIdentified(false);
    EXPECT_EQ(scene.fProxy->GetMaxBlockSize(), 0x10000u);
    scene.fCamera->GetHW()->SetIdentified(true);
    EXPECT_EQ(scene.fProxy->GetMaxBlockSize(), uint32_t(scene.fCamera->GetHW()->MaxBlockSize()));
}

namespace {

// A connected protocol object whose body record, body status and capability answers a test sets.
class CScriptedBodyHW : public CCameraHW {
public:
    CScriptedBodyHW(CCamera* camera, CHWInterface* hwInterface) : CCameraHW(camera)
    {
        fInterface = hwInterface;
        fIdentified = true;
        fConnectionMode = 1;
    }
    CCameraBodyStatus* GetCameraBodyStatus(bool) override { return fHasStatus ? &fStatus : nullptr; }
    int32_t GetCameraBodyType() override { return fRecordBodyType; }
    CCameraBodyStatus fStatus;
    bool fHasStatus = false;
    int32_t fRecordBodyType = 99;
};

struct sScriptedScene {
    sScriptedScene() : fCamera(new CProxyCamera), fProxy(fCamera, nullptr, nullptr, 0)
    {
        auto hw = std::make_unique<CScriptedBodyHW>(fCamera, &fInterface);
        fHW = hw.get();
        fCamera->UseHW(std::move(hw));
    }
    CSilentInterface fInterface;
    CProxyCamera* fCamera;
    CScriptedBodyHW* fHW;
    CTestProxy fProxy;
};

}   // namespace

TEST(CameraProxySim, TheCaptureCapabilityBitsFollowTheRecordsAndTheBody)
{
    struct sCase {
        const char* fName;
        std::function<void(sCaptureCapabilityRecord&, CScriptedBodyHW&, CTestProxy&)> fSet;
        uint32_t fBits;
    };
    const sCase cases[] = {
        {"nothing known", [](auto&, auto&, auto&) {}, 0},
        {"body feature 2", [](auto& r, auto&, auto&) { r.fBodyFeature2 = true; }, 0x10},
        {"option A, no focus mode, body without feature 0", [](auto& r, auto&, auto&) { r.fBodyOptionA = true; },
         0x20 | 0x80 | 0x1000},
        {"option A with feature 0 and a focus mode",
         [](auto& r, auto& hw, auto&) {
             r.fBodyOptionA = r.fBodyFeature0 = true;
             hw.fHasStatus = true;
             hw.fStatus.fFocusMode = 1;
         },
         0x20 | 0x80 | 0x900},
        {"option B", [](auto& r, auto&, auto&) { r.fBodyOptionB = true; }, 0x40},
        {"body capability", [](auto& r, auto&, auto&) { r.fBodyCapability = true; }, 0x200},
        {"an exposure mode",
         [](auto&, auto& hw, auto&) {
             hw.fHasStatus = true;
             hw.fStatus.fExposureMode = 2;
         },
         0x400},
        {"live video", [](auto& r, auto&, auto&) { r.fLiveVideo = true; }, 0x04},
        {"device type 4", [](auto& r, auto&, auto&) { r.fDeviceType4 = true; }, 0x2000},
        {"register access", [](auto& r, auto&, auto&) { r.fRegisterAccess = true; }, 0x4000},
        {"valid body status", [](auto&, auto&, auto& proxy) { proxy.SetBodyStatusValid(true); }, 0x01},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sScriptedScene scene;
        scene.fProxy.SetReady(true);
        sCaptureCapabilityRecord& record = scene.fProxy.Capabilities();
        record.fValid = true;
        c.fSet(record, *scene.fHW, scene.fProxy);
        EXPECT_EQ(scene.fProxy.GetCaptureCapabilityBits(), c.fBits);
        // The record's answers count only while it is valid; nothing counts before the ready
        // event or without a connected interface.
        record.fValid = false;
        const uint32_t unrecorded = c.fBits & (0x400 | 0x01);
        EXPECT_EQ(scene.fProxy.GetCaptureCapabilityBits(), unrecorded);
        record.fValid = true;
        scene.fInterface.SetConnected(false);
        EXPECT_EQ(scene.fProxy.GetCaptureCapabilityBits(), 0u);
        scene.fInterface.SetConnected(true);
        scene.fProxy.SetReady(false);
        EXPECT_EQ(scene.fProxy.GetCaptureCapabilityBits(), 0u);
    }
}

// The body type 143 is the camera-body record's code, 99 when the record cannot be read.
TEST(CameraProxySim, BodyType143IsTheBodyRecordsCode)
{
    sScriptedScene scene;
    scene.fCamera->SetCameraTypeValue(143, "test");
    scene.fHW->fRecordBodyType = 151;
    EXPECT_EQ(scene.fProxy.GetCameraBodyType(), 99);   // no back identified yet
    ASSERT_EQ(scene.fProxy.UpdateCameraIdentity(), 0);
    scene.fHW->fRecordBodyType = 0;
    EXPECT_EQ(scene.fProxy.GetCameraBodyType(), 99);
    scene.fHW->fRecordBodyType = 151;
    EXPECT_EQ(scene.fProxy.GetCameraBodyType(), 151);
    scene.fCamera->SetCameraTypeValue(120, "test");
    EXPECT_EQ(scene.fProxy.GetCameraBodyType(), 120);
}

// The body-status getters answer 255 (modes) or 0 (values) without a status, the status's
// values with one; a time-out of 0 switches the body's events on instead.
TEST(CameraProxySim, TheBodyStatusGettersAnswerTheStatusOrTheirNoStatusValues)
{
    sScriptedScene scene;
    CTestProxy& proxy = scene.fProxy;
    EXPECT_EQ(proxy.GetFocusMode(), 255);
    EXPECT_EQ(proxy.GetExposureMode(), 255);
    EXPECT_EQ(proxy.GetLightmeterMode(), 255);
    EXPECT_EQ(proxy.GetMirrorPosition(), 255);
    EXPECT_EQ(proxy.GetEvAdjust(), 0);
    EXPECT_EQ(proxy.GetCameraBodyValue(true), 0);
    EXPECT_EQ(proxy.GetBodyStatusCode(), 0);
    scene.fHW->fHasStatus = true;
    scene.fHW->fStatus.fFocusMode = 3;
    scene.fHW->fStatus.fExposureMode = 4;
    scene.fHW->fStatus.fLightmeterMode = 5;
    scene.fHW->fStatus.fMirrorPosition = 1;
    scene.fHW->fStatus.fEvAdjust = -2.0;
    scene.fHW->fStatus.fStep = 0x1234;
    EXPECT_EQ(proxy.GetFocusMode(), 3);
    EXPECT_EQ(proxy.GetExposureMode(), 4);
    EXPECT_EQ(proxy.GetLightmeterMode(), 5);
    EXPECT_EQ(proxy.GetMirrorPosition(), 1);
    EXPECT_EQ(proxy.GetEvAdjust(), -2);
    EXPECT_EQ(proxy.GetCameraBodyValue(true), 0x12);
    EXPECT_EQ(proxy.GetCameraBodyValue(false), 0x34);
}

// Capture through the proxy: -1 before the ready event; the camera's preview gains are the
// balance, or 0 while it is locked; the camera's failure passes through unchanged.
TEST(CameraProxySim, CaptureSetsThePreviewGainsAndPassesTheResultThrough)
{
    sScriptedScene scene;
    CTestProxy& proxy = scene.fProxy;
    proxy.SetColorBalance(1.5, 1.0, 2.0);
    int32_t status = 77;
    bool dontDraw = false;
    EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status), -1);
    EXPECT_EQ(scene.fCamera->GetCameraRGBGain()[0], 0.0);   // untouched before the gate opens
    proxy.SetReady(true);
    scene.fCamera->SetBusy(true);   // the camera refuses: busy
    EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status), -1);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(scene.fCamera->GetCameraRGBGain()[0], 1.5);
    EXPECT_EQ(scene.fCamera->GetCameraRGBGain()[2], 2.0);
    proxy.SetColorBalanceLocked(true);
    const int32_t locked = proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status);
    EXPECT_NE(locked, 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(scene.fCamera->GetCameraRGBGain()[c], 0.0);
    scene.fCamera->SetBusy(false);
}

// After the ready event the capture gains are the calibration's: the overall gain, and per
// channel the overall gain times the channel's own (1.5 and 2.0, 1.0, 0.5): the overall gain once.
TEST(CameraProxySim, TheReadyEventReadsTheCalibrationsGains)
{
    sProxyScene scene;
    ASSERT_TRUE(scene.Attach());
    ASSERT_TRUE(scene.PollUntil(18, 4));
    CCamera& camera = *scene.fCamera;
    ASSERT_NE(camera.GetCaptureStatusBits() & CCamera::kCaptureReady, 0);
    EXPECT_DOUBLE_EQ(camera.GetCalibrationGain(-1), 1.5);
    EXPECT_DOUBLE_EQ(scene.fProxy->GetCaptureGain(-1), 1.5);
    EXPECT_DOUBLE_EQ(scene.fProxy->GetCaptureGain(5), 1.5);
    const double expected[3] = {3.0, 1.5, 0.75};
    for (int16_t c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(scene.fProxy->GetCaptureGain(c), expected[c]) << c;
        EXPECT_DOUBLE_EQ(scene.fProxy->GetCaptureGain(c), camera.GetCalibrationGain(c));
    }
}

// The application's road: the proxy over the platform camera without a device, given the
// capture settings as the start-up gives them, answers no camera (6) on its first tick and
// nothing after it, and every cached value stays at its no-camera answer.
TEST(CameraProxySim, TheApplicationsProxyWithoutADeviceAnswersNoCamera)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CTestProxy proxy(new CCameraMac(nullptr, nullptr, nullptr), nullptr, nullptr, 0);
    CPreferences preferences;
    preferences.SetCameraType(120);
    proxy.ApplyCaptureSettings(&preferences);
    EXPECT_EQ(proxy.GetCamera()->GetSensorType(), 6);
    EXPECT_NE(proxy.GetCamera()->GetRawBuffer(), nullptr);
    EXPECT_EQ(proxy.PollEvent(), 6);
    clock->Advance(kTick);
    EXPECT_EQ(proxy.PollEvent(), 0);
    int32_t status = 5;
    bool dontDraw = false;
    EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status), -1);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(proxy.GetCameraBodyType(), 99);
    EXPECT_EQ(proxy.GetCaptureGain(0), 1.0);
    EXPECT_EQ(proxy.GetMaxBlockSize(), 0x10000u);
    EXPECT_EQ(proxy.GetCaptureCapabilityBits(), 0u);
    EXPECT_FALSE(proxy.IsInterfaceConnected());
    EXPECT_EQ(proxy.TransferFromCameraStorage(CFileSpec("/tmp/x.vxf"), 1, nullptr, -1), -4);
}

// The settings event stores the camera's settings into the preferences last applied.
TEST(CameraProxySim, TheSettingsEventStoresTheBodysSettingsIntoTheAppliedPreferences)
{
    sProxyScene scene;
    ASSERT_TRUE(scene.Attach());
    ASSERT_TRUE(scene.PollUntil(18, 4));
    CPreferences preferences;
    scene.fProxy->ApplyCaptureSettings(&preferences);
    preferences.SetCaptureShutter(-7);
    preferences.SetCaptureAperture(-7);
    preferences.SetCaptureISO(-7);
    scene.fBack->Status().FollowModel(true);
    ASSERT_TRUE(scene.PollUntil(10, 4));
    CCamera& camera = *scene.fCamera;
    EXPECT_EQ(preferences.GetCaptureShutter(), int32_t(camera.GetCameraExposure()));
    EXPECT_EQ(preferences.GetCaptureAperture(), int32_t(camera.GetCameraAperture()));
    EXPECT_NE(preferences.GetCaptureShutter(), -7);
    EXPECT_NE(preferences.GetCaptureAperture(), -7);
    EXPECT_EQ(preferences.GetCaptureISO(), int32_t(std::lround(camera.GetISO())));
}

// The platform camera's clock and the proxy's are the 32-bit millisecond tick: started 500 ms
// below 2^32, both wrap, and elapsed times taken as unsigned differences stay right.
TEST(CameraProxySim, ThePlatformClockWrapsAndElapsedTimesStayRight)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock((int64_t(1) << 32) - 500);
    CCameraMac* camera = new CCameraMac(nullptr, nullptr, nullptr);
    CTestProxy proxy(camera, nullptr, nullptr, 0);
    const uint32_t cameraStart = camera->GetMilliseconds();
    const uint32_t proxyStart = CCameraProxy::ClockMilliseconds();
    EXPECT_GT(cameraStart, 0xFFFFFE00u);
    EXPECT_GT(proxyStart, 0xFFFFFE00u);
    clock->Advance(1000);
    const uint32_t cameraNow = camera->GetMilliseconds();
    const uint32_t proxyNow = CCameraProxy::ClockMilliseconds();
    EXPECT_LT(cameraNow, 1000u);   // wrapped
    EXPECT_LT(proxyNow, 1000u);
    EXPECT_GE(uint32_t(cameraNow - cameraStart), 1000u);
    EXPECT_LT(uint32_t(cameraNow - cameraStart), 1100u);
    EXPECT_GE(uint32_t(proxyNow - proxyStart), 1000u);
    EXPECT_LT(uint32_t(proxyNow - proxyStart), 1100u);
}

namespace {

// A calibration with the header fields the proxy's lists and gains read, and a defective-column list.
std::vector<uint8_t> ColumnCalibration(uint16_t version, uint16_t splitRow, const std::vector<sDefectColumn>& columns)
{
    sCalibrationBlock block;
    block.fVersion = version;
    block.fSerial = 1234;
    block.fWidth = 64;
    block.fHeight = 48;
    block.fFrameLeft = 8;
    block.fFrameTop = 6;
    block.fFrameRight = 72;
    block.fFrameBottom = 54;
    block.fImageLeft = 10;
    block.fImageTop = 9;
    block.fSplitRow = splitRow;
    block.fDefectColumns = columns;
    return WriteCalibrationBlock(block);
}

std::string DefectLines(const std::vector<sCFDefect>& defects)
{
    std::string text;
    for (const sCFDefect& d : defects)
        text += std::to_string(d.fX) + " " + std::to_string(d.fY) + " " + std::to_string(d.fYSpan) + " " +
                std::to_string(d.fKind) + "\n";
    return text;
}

}   // namespace

// The defect list against the model of its rule, on calibrations of versions 29 and 30 with and
// without a split row: columns in frame coordinates, rows above the frame at 0, the span of the
// upper half when the back reads in two halves, the lower half's columns after the upper's with
// their rows kept inside the frame. Without a calibration the list is empty.
TEST(CameraProxySim, TheDefectListFollowsTheCalibrationsColumnsAndSplitRow)
{
    // Rows: above the frame, inside, the split border (30 + 6 - 9 = 27) and one below it, below the frame.
    const std::vector<sDefectColumn> columns = {{20, 1, 0, 0},  {30, 4, 10, 0}, {70, 2, 26, 0},
                                                {12, 5, 27, 3}, {40, 9, 40, 5}, {50, 7, 60, 0}};
    struct sCase {
        const char* fName;
        uint16_t fVersion;
        uint16_t fSplitRow;
        size_t fLower;   // the columns of the lower half
    };
    const sCase cases[] = {{"version 29, split row ignored", 29, 30, 0},
                           {"version 30 without a split row", 30, 0, 0},
                           {"version 30 with a split row", 30, 30, 3}};
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::vector<std::string> files;
    std::string arguments, ours;
    sScriptedScene scene;
    EXPECT_TRUE(scene.fProxy.GetCFCalibration().empty());   // no correction yet
    for (size_t i = 0; i < std::size(cases); ++i) {
        const sCase& c = cases[i];
        const std::vector<uint8_t> block = ColumnCalibration(c.fVersion, c.fSplitRow, columns);
        files.push_back((folder / ("zr-cf-defects-" + std::to_string(::getpid()) + "-" + std::to_string(i))).string());
        std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(block.data()),
                                                            std::streamsize(block.size()));
        arguments += " '" + files.back() + "'";

        ASSERT_TRUE(scene.fCamera->UseCalibration(block)) << c.fName;
        const CMorvaneCFCalibration& calibration = *scene.fCamera->GetCurrentStreamedCorrection()->GetCalibration();
        EXPECT_EQ(calibration.GetLowerDefectColumnCount(), c.fLower) << c.fName;
        const std::vector<sCFDefect> defects = scene.fProxy.GetCFCalibration();
        EXPECT_EQ(defects.size(), columns.size()) << c.fName;
        ours += "block " + std::to_string(i) + "\n" + DefectLines(defects);
    }
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_CF_DEFECT_MODEL "'" + arguments,
                                            eErrorOutput::kShow);
    for (const std::string& file : files)
        std::remove(file.c_str());
    ASSERT_EQ(model.fStatus, 0);
    EXPECT_EQ(ours, model.fOutput);
    // The split's lower half: the border row's column comes after the upper half's, the row
    // below the frame is kept at its end.
    EXPECT_NE(ours.find("4 21 24 5\n32 34 24 9\n42 48 24 7\n"), std::string::npos) << ours;

    CTestProxy noCamera(nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(noCamera.GetCFCalibration().empty());
}

// The capture gain of a channel is the overall gain times the channel's own gain: an overall
// 2.0 with a channel of 1.5 gives 3.0, a channel of 0 gives 2.0, a channel above 2 (and -1) the
// overall gain; 1.0 for all while no back is identified.
TEST(CameraProxySim, TheCaptureGainsHoldTheOverallGainOnce)
{
    sCalibrationBlock block;
    block.fSerial = 1234;
    block.fWidth = 64;
    block.fHeight = 48;
    block.fGainFactor = 8192;                                            // 2.0
    block.fChannelGain[0] = 6144;                                        // 1.5
    block.fChannelGain[1] = 0;
    block.fChannelGain[2] = 4096;                                        // 1.0
    sScriptedScene scene;
    ASSERT_TRUE(scene.fCamera->UseCalibration(WriteCalibrationBlock(block)));
    CTestProxy& proxy = scene.fProxy;
    proxy.UpdateCaptureGains();
    const int32_t channels[] = {-1, 0, 1, 2, 3, 5};
    for (int32_t channel : channels)
        EXPECT_EQ(proxy.GetCaptureGain(channel), 1.0) << channel;   // not identified
    ASSERT_EQ(proxy.UpdateCameraIdentity(), 0);
    const double expected[] = {2.0, 3.0, 2.0, 2.0, 2.0, 2.0};
    for (size_t i = 0; i < std::size(channels); ++i)
        EXPECT_DOUBLE_EQ(proxy.GetCaptureGain(channels[i]), expected[i]) << channels[i];
}

// Going, the proxy has the device manager let go of the camera's devices first, then deletes the
// camera image and the camera (once); the manager, deleted after it, reaches no camera, and a
// rescan adds no device for the camera that is gone.
TEST(CameraProxySim, TheProxyLetsTheDeviceManagerGoBeforeTheCamera)
{
    sProxyScene scene;
    ASSERT_TRUE(scene.Attach());
    ASSERT_TRUE(scene.PollUntil(18, 4));
    ASSERT_GT(scene.fManager->DeviceCount(), 0);
    scene.fCamera->ReleasePipeline();
    scene.fProxy.reset();
    EXPECT_EQ(scene.fManager->DeviceCount(), 0);
    EXPECT_EQ(scene.fManager->GetSelectedDevice(), nullptr);
    scene.fManager->Rescan(false, nullptr);
    EXPECT_EQ(scene.fManager->DeviceCount(), 0);
    scene.fManager.reset();
}

namespace {
// Counts the previews and keeps the last one's size.
struct sPreviewsSeen {
    int32_t fCount = 0;
    int32_t fWidth = 0, fHeight = 0;
};
void CountPreview(int32_t width, int32_t height, int32_t, int32_t, const uint16_t*, void* data, double,
                  const sCaptureSettingsBlock*, int32_t)
{
    auto* seen = static_cast<sPreviewsSeen*>(data);
    ++seen->fCount;
    seen->fWidth = width;
    seen->fHeight = height;
}
void RemoteFetch(void*, bool) {}
}   // namespace

// What the previews, the GPS record and the remote mode ask of the proxy reaches the camera: the
// preview white balance (marked changed when it changes), the preview receiver (handed each
// preview the camera hands on, with its size), the GPS stack once made, the remote mode and its saves. No
// colour balance is measured and no parameter block is read or written. Without a camera each
// answers its failure.
TEST(CameraProxySim, PreviewsGPSAndTheRemoteModeReachTheCamera)
{
    sScriptedScene scene;
    CTestProxy& proxy = scene.fProxy;
    CProxyCamera& camera = *scene.fCamera;

    proxy.SetPreviewWhiteBalance(5200, 7);
    EXPECT_EQ(camera.GetPreviewTemperature(), 5200);
    EXPECT_EQ(camera.GetPreviewTint(), 7);
    EXPECT_TRUE(camera.TakePreviewWhiteBalanceChanged());
    proxy.SetPreviewWhiteBalance(5200, 7);
    EXPECT_FALSE(camera.TakePreviewWhiteBalanceChanged());
    proxy.SetPreviewWhiteBalance(5200, -3);
    EXPECT_TRUE(camera.TakePreviewWhiteBalanceChanged());
    EXPECT_FALSE(proxy.HasMeasuredColorBalance());

    sPreviewsSeen previews;
    EXPECT_EQ(proxy.SetPreviewTarget(&CountPreview, &previews, 4, 2), 0);
    const sPreviewTarget& target = camera.GetPreviewTarget();
    ASSERT_NE(target.fCallback, nullptr);
    EXPECT_EQ(target.fFactor, 4);
    EXPECT_EQ(target.fMode, 2);
    target.fCallback(8, 6, 32, 24, nullptr, target.fUserData, 0, nullptr, 0);
    EXPECT_EQ(previews.fCount, 1);
    EXPECT_EQ(previews.fWidth, 8);
    EXPECT_EQ(previews.fHeight, 6);
    proxy.SetPreviewTarget(nullptr, nullptr, 2, 1);
    EXPECT_EQ(camera.GetPreviewTarget().fCallback, nullptr);

    EXPECT_FALSE(proxy.HasGPSData());
    ASSERT_NE(proxy.GetGPSStack(), nullptr);
    EXPECT_TRUE(proxy.HasGPSData());

    uint8_t parameters[16] = {};
    EXPECT_FALSE(proxy.ReadDeviceParameters(parameters, sizeof parameters, 0));
    EXPECT_FALSE(proxy.WriteDeviceParameters(parameters, sizeof parameters, 0));

    scene.fInterface.SetConnected(false);
    EXPECT_TRUE(proxy.SetRemoteKVWMode(1, &RemoteFetch, nullptr));
    EXPECT_EQ(proxy.GetRemoteMode(), 1);
    CFileSpec file;
    EXPECT_EQ(proxy.SaveRemoteCapture(file, false), CCamera::kRemoteSaveRefused);   // no fetcher
    EXPECT_TRUE(proxy.SetRemoteKVWMode(0, nullptr, nullptr));
    EXPECT_EQ(proxy.GetRemoteMode(), 0);

    CTestProxy noCamera(nullptr, nullptr, nullptr, 0);
    EXPECT_FALSE(noCamera.SetRemoteKVWMode(1, &RemoteFetch, nullptr));
    EXPECT_EQ(noCamera.SaveRemoteCapture(file, false), CCamera::kRemoteSaveRefused);
    EXPECT_FALSE(noCamera.HasGPSData());
    EXPECT_EQ(noCamera.SetPreviewTarget(&CountPreview, &previews, 4, 2), 0);
}
