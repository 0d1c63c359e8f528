// The controller's initialisation and event poll: the no-device road the application takes on
// every tick, and a first-generation back on the simulated bus attached as the device list
// attaches it, on the virtual clock. Also pins the least forms of the back and body firmware
// steps.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TestMessageFactory.h"
#include "UCalibrationBlockWriter.h"
#include "UCamera.h"
#include "UBackFirmware.h"
#include "UCameraBodyFirmware.h"
#include "UCameraBodyStatus.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraUtility.h"
#include "UCaptureHeader.h"
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
#include "UClock.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UQPKGenerator.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBodyTable.h"
#include "USimBus.h"
#include "USimLiveVideo.h"
#include "USimLoopChannel.h"
#include "USimPagesAux.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimStatusModel.h"
#include "UTaskManagerMac.h"
#include "UUserInterfaceHeadless.h"
#include "UMorvaneCFCalibration.h"
#include "URawHardwarePreview.h"
#include "UStreamedShotCorrection.h"
#include "UVideoCamera.h"
#include "VirtualClockCamera.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kGuid = 0x0050C50000004001ull;
constexpr uint64_t kTick = 300;   // the main loop's poll interval

uint32_t Ticks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

int32_t ThreadCount()
{
    int32_t count = 0;
    if (DIR* folder = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(folder);
    }
    return count;
}

// A protocol object in the normal firmware whose status answers the test scripts.
class CScriptedHW : public CCameraHW {
public:
    CScriptedHW(CCamera* camera, CHWInterface* hwInterface) : CCameraHW(camera)
    {
        fInterface = hwInterface;
        fIdentified = true;
        fConnectionMode = 1;
        fDeviceType = 1;
    }
    int32_t ReadCaptureState(uint32_t* flags, int16_t* zero, int16_t* pending, int32_t) override
    {
        *flags = fFlags;
        *zero = 0;
        *pending = fPending;
        return fResult;
    }
    int32_t GetDeviceValue(int32_t kind) override { return kind == 22 ? 1 : 0; }
    int32_t GetBackSerial() override { return fSerial; }
    int32_t GetSensorType() override { return 6; }
    int32_t ReadDisplaySetup() override { return 0; }
    bool TakeStatusToggle() override { return false; }
    bool TakeStatusEvent() override { return false; }
    bool ReadCardInfo(uint32_t* words, bool) override
    {
        words[1] = fMedium;
        return true;
    }
    void ClearBodyEvent() override { ++fClears; }
    int32_t ReadBackInfo() override { return 0; }
    sPollRecord* GetPollRecord() override { return &fRecord; }
    void SetStatusByte(uint8_t value) override { fRecord.fStatusByte = value; }
    bool IsCalibrationMode() override { return fCalibrationMode; }
    int32_t CountRemoteImages(bool, int32_t*, int32_t*) override { return fWaiting; }
    CCameraBodyStatus* GetCameraBodyStatus(bool) override { return fHasBody ? &fBody : nullptr; }
    int32_t GetBodyRevision() override { return fBodyRevision; }

    uint32_t fFlags = 0x02;
    int32_t fWaiting = 0;   // captures waiting on the device
    int16_t fPending = 0;
    int32_t fResult = 0;
    int32_t fSerial = 1234;
    uint32_t fMedium = 0;
    int32_t fClears = 0;
    bool fCalibrationMode = false;
    sPollRecord fRecord;
    bool fHasBody = false;   // the body record of a display set-up
    CCameraBodyStatus fBody;
    int32_t fBodyRevision = 0;
};

class CPollCamera : public CVirtualClockCamera {
public:
    CCaptureManager* CaptureManager() const { return fCaptureManager.get(); }
    using CCamera::PreviewModeForPoll;
    CStreamedShotCorrection* Correction() const { return fStreamedCorrection.get(); }
    int32_t DownloadBackFirmware(CProgress*, bool* started, bool* restart, bool, const uint8_t*, int32_t) override
    {
        ++fDownloads;
        *started = false;
        *restart = false;
        return fDownloadAnswer;
    }
    const std::vector<uint8_t>* GetFirmwareComponent(int32_t type) override
    {
        return type == 25 && !fComponent.empty() ? &fComponent : nullptr;
    }

    void SetBusyFlag(bool busy) { fBusy = busy; }
    // A scripted device, initialised and past its first events.
    CScriptedHW& UseScriptedDevice(CHWInterface* hwInterface)
    {
        auto device = std::make_unique<CScriptedHW>(this, hwInterface);
        CScriptedHW& scripted = *device;
        device->SetTimeSource(&Ticks);
        fHW = std::move(device);
        fCaptureStatus = 0x93;
        fBackSerial = 1234;
        fConnectionPhase = 4;
        return scripted;
    }
    void SetPhase(int32_t phase) { fConnectionPhase = phase; }
    void SetLastPreviewTime(uint32_t time) { fLastPreviewTime = time; }
    // A fetcher without threads of its own.
    void UseIdleFetcher() { fCaptureFetcher = std::make_unique<CCaptureFetcher>(fHW.get(), nullptr); }
    const double* RGBGain() const { return fCameraRGBGain; }
    int32_t fDownloadAnswer = 0;
    int32_t fDownloads = 0;
    std::vector<uint8_t> fComponent;   // component 25; none while empty
};

// Sets a debug key for the life of the object.
class CScopedKey {
public:
    explicit CScopedKey(const char* name, double value = 1) : fName(name) { gDebugManager->SetKey(fName, false, value); }
    ~CScopedKey() { gDebugManager->RemoveKey(fName, false); }
    CScopedKey(const CScopedKey&) = delete;
    CScopedKey& operator=(const CScopedKey&) = delete;

private:
    std::string fName;
};

class CScopedDebugValue {
public:
    CScopedDebugValue(int32_t index, uint16_t value) : fIndex(index), fSaved(debugValue[index])
    {
        debugValue[index] = value;
    }
    ~CScopedDebugValue() { debugValue[fIndex] = fSaved; }
    CScopedDebugValue(const CScopedDebugValue&) = delete;
    CScopedDebugValue& operator=(const CScopedDebugValue&) = delete;

private:
    int32_t fIndex;
    uint16_t fSaved;
};

std::vector<int32_t> PollTimes(CCamera& camera, int32_t count)
{
    std::vector<int32_t> events;
    for (int32_t i = 0; i < count; ++i) {
        events.push_back(camera.PollEvent());
        CurrentVirtualClock()->Advance(kTick);
    }
    return events;
}

std::string Text(const std::vector<int32_t>& events)
{
    std::string text;
    for (int32_t event : events)
        text += (text.empty() ? "" : " ") + std::to_string(event);
    return text;
}

// A first-generation back on the simulated bus, selected through the device manager, which
// attaches and connects it as the device list does.
struct sBackScene {
    explicit sBackScene(eSimGeneration generation = eSimGeneration::kFirstGeneration, uint16_t deviceValue22 = 0,
                        bool systemStatusPage = true)
    {
        fMessages.AddText("Device#0", "No camera back");
        CScsiTaskRegistry::Instance().Reset();
        sSimBackConfig config;
        config.fGeneration = generation;
        config.fBackSerial = 1234;
        config.fDeviceValues[2] = deviceValue22;
        config.fSystemStatusPage = systemStatusPage;
        fBack = std::make_unique<CSimBack>(config);
        fBus.Plug(*fBack, kGuid);
    }
    ~sBackScene()
    {
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    sBackScene(const sBackScene&) = delete;
    sBackScene& operator=(const sBackScene&) = delete;

    bool Attach()
    {
        fManager = std::make_unique<CDeviceManagerMac>(&fCamera, &fBus);
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kGuid) {
                fManager->SelectIndex(i);
                // The platform camera's construction runs the first initialisation.
                fCamera.InitCamera(nullptr, nullptr);
                return true;
            }
        return false;
    }
    // Polls like the proxy: an initialisation request (2) is answered with InitCamera.
    std::vector<int32_t> Poll(int32_t count)
    {
        std::vector<int32_t> events;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t event = fCamera.PollEvent();
            events.push_back(event);
            if (event == 2)
                fCamera.InitCamera(nullptr, nullptr);
            fClock->Advance(kTick);
        }
        return events;
    }

    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::unique_ptr<CSimBack> fBack;   // before the bus: it outlives it
    CSimBus fBus;
    CPollCamera fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
};

// The task manager outlives the camera, whose device and fetcher hold its locks.
struct sTaskManagerHolder {
    CTaskManagerMac fTasks;
};

// A back (first generation unless told) as it is used: on a camera body the back finds in its
// camera-body table, its status following what it does, past its start (device value 22 set), serving its
// calibration. The camera has a task manager, so that the poll builds the fetcher.

struct sWorkingBackScene : sTaskManagerHolder, sBackScene {
    explicit sWorkingBackScene(bool systemStatusPage = true, const std::vector<uint16_t>& defectColumns = {},
                               eSimGeneration generation = eSimGeneration::kFirstGeneration)
        : sBackScene(generation, 1, systemStatusPage), fTable(*fBack)
    {
        fCamera.SetTaskManager(&fTasks);
        fBack->Status().FollowModel(true);
        sSimBodyRecord family, body;
        family.fMake = body.fMake = "Quellmarin";
        family.fModel = body.fModel = "Ostra2";
        fTable.AddFamily(family);
        fTable.AddBody(body);
        fTable.Register();
        fTable.MountBody(0, 0);
        fBack->Reads().SetCalibration(Calibration(defectColumns));
        // The back's image slots, there from its start as a back's memory is: the driver fixes the
        // system status page's length at its first read, so a slot table grown later would never
        // reach the host.
        fBack->Slots().SetSlotCount(4);
    }
    // The back's calibration with its defect columns.
    static std::vector<uint8_t> Calibration(const std::vector<uint16_t>& defectColumns)
    {
        sCalibrationBlock block;
        block.fSerial = 1234;
        block.fWidth = 64;
        block.fHeight = 48;
        block.fDarkRows.assign(64 * 8, 300);
        block.fPixelDark.assign(64 * 48, 2);
        block.fPixelGain.assign(64 * 48, 4096);
        block.fDefectPixels.assign(48, {});
        block.fColumnOffsets.assign(64, 0);
        for (uint16_t column : defectColumns) {
            sDefectColumn defect;
            defect.fColumn = column;
            defect.fKind = 1;
            block.fDefectColumns.push_back(defect);
        }
        return WriteCalibrationBlock(block);
    }
    ~sWorkingBackScene() { fCamera.ReleasePipeline(); }
    // Polls until `event` comes (at most `count` polls, each a tick); the events seen, the
    // standard error stream written meanwhile in `errors`.
    std::vector<int32_t> PollUntil(int32_t event, int32_t count, std::string* errors = nullptr)
    {
        testing::internal::CaptureStderr();
        std::vector<int32_t> events;
        for (int32_t i = 0; i < count && (events.empty() || events.back() != event); ++i) {
            events.push_back(fCamera.PollEvent());
            if (events.back() == 2)
                fCamera.InitCamera(nullptr, nullptr);
            fClock->Advance(kTick);
            // The fetcher's threads run on their own.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::string written = testing::internal::GetCapturedStderr();
        if (errors)
            *errors = written;
        return events;
    }

    // The card in the back's slot, or none.
    void SetCard(bool inserted)
    {
        std::lock_guard<std::recursive_mutex> lock(fBack->Mutex());
        SimAux(*fBack).fCard.fFlags[0] = inserted ? 1 : 0;
    }

    CSimBodyTable fTable;
};

}  // namespace

// ---- Without a device ----

TEST(CameraInitPoll, WithoutADeviceTheFirstPollReportsNoCameraAndLaterOnesNothing)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CPollCamera camera;
    const std::vector<int32_t> events = PollTimes(camera, 12);
    EXPECT_EQ(events.front(), 6);
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(events[i], 0) << "poll " << i;
    EXPECT_EQ(camera.GetConnectionPhase(), -1);
    EXPECT_EQ(camera.GetCameraState(), 6);
    // The first answer (6) is not kept in the ring, every later 0 is; the ring holds eight.
    EXPECT_EQ(camera.GetEventCount(), 11);
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_EQ(camera.GetRingEvent(i), 0);
    // The clock may move on by itself a little while a poll runs.
    EXPECT_GE(camera.GetRingTime(10) - camera.GetRingTime(3), 7 * kTick);
    EXPECT_LT(camera.GetRingTime(10) - camera.GetRingTime(3), 8 * kTick);
    // The letters: "o" then "-", never more than 15.
    EXPECT_EQ(camera.GetEventLetters(), "o-----------");
    PollTimes(camera, 10);
    EXPECT_EQ(camera.GetEventLetters(), std::string(15, '-'));
    // Nothing was built without a task manager.
    EXPECT_EQ(camera.GetCaptureFetcher(), nullptr);
}

TEST(CameraInitPoll, AFetcherWithItsTwoThreadsIsMadeOnTheFirstPollUnlessNocf)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    for (bool nocf : {false, true}) {
        CTaskManagerMac tasks;
        std::unique_ptr<CScopedKey> key = nocf ? std::make_unique<CScopedKey>("nocf") : nullptr;
        {
            CPollCamera camera;
            camera.SetTaskManager(&tasks);
            const int32_t before = ThreadCount();
            EXPECT_EQ(camera.PollEvent(), 6);
            if (nocf) {
                EXPECT_EQ(camera.GetCaptureFetcher(), nullptr);
                EXPECT_EQ(ThreadCount(), before);
            } else {
                ASSERT_NE(camera.GetCaptureFetcher(), nullptr);
                EXPECT_EQ(ThreadCount(), before + 2);
                // The device got a lock of the task manager's; the fetcher stays.
                EXPECT_NE(camera.GetHW()->GetHWMutex(), nullptr);
                CCaptureFetcher* const fetcher = camera.GetCaptureFetcher();
                EXPECT_EQ(camera.PollEvent(), 0);
                EXPECT_EQ(camera.GetCaptureFetcher(), fetcher);
            }
        }
    }
}

TEST(CameraInitPoll, SynchCameraLogsTheStatusLineOfEveryAnswer)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CScopedKey key("SynchCamera");
    CPollCamera camera;
    TakeLogEntries();
    PollTimes(camera, 3);
    std::vector<std::string> lines;
    for (const std::string& entry : TakeLogEntries())
        if (entry.find("PollEvent: statusBits") != std::string::npos)
            lines.push_back(entry);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("PollEvent: statusBits 00000000 event 6"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("PollEvent: statusBits 00000000 event 0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("PollEvent: statusBits 00000000 event 0"), std::string::npos) << lines[2];
}

TEST(CameraInitPoll, WhileBusyThePollLeavesTheDeviceAlone)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CPollCamera camera;
    camera.SetBusyFlag(true);
    EXPECT_EQ(camera.PollEvent(), 0);
    EXPECT_EQ(camera.GetConnectionPhase(), 0);
    EXPECT_TRUE(camera.IsCaptureAvailable());
    EXPECT_FALSE(camera.CanCapture());
    EXPECT_FALSE(camera.IsReadyToShoot());
    camera.SetBusyFlag(false);
    EXPECT_FALSE(camera.IsCaptureAvailable());
    EXPECT_TRUE(camera.CanCapture());
    EXPECT_FALSE(camera.HasCaptureAvailable());
    EXPECT_FALSE(camera.UsesCaptureManager());
}

TEST(CameraInitPoll, ThePlatformCameraInitialisesWithoutADeviceAndKeepsItsAnswers)
{
    CInstalledDebugManager<> debug;
    CCameraMac camera(nullptr, nullptr, nullptr);
    EXPECT_EQ(camera.GetSensorType(), 6);
    EXPECT_EQ(camera.GetBackSerial(), -1);
    EXPECT_DOUBLE_EQ(camera.GetISO(), 50.0);
    EXPECT_NE(camera.GetRawBuffer(), nullptr);
    EXPECT_EQ(camera.GetCaptureStatusBits(), 0);
    EXPECT_EQ(camera.GetBodyType(), CCamera::kNoBodyType);
    for (int16_t channel : {-1, 0, 1, 2})
        EXPECT_DOUBLE_EQ(camera.GetCalibrationGain(channel), 1.0);
    EXPECT_EQ(camera.GetStreamedCorrection(0), nullptr);
    EXPECT_EQ(camera.GetStreamedCorrection(-1), nullptr);
}

TEST(CameraInitPoll, InitCameraWithoutADeviceSetsOnlyTheGainsAndTheDelay)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CPollCamera camera;
    EXPECT_EQ(camera.InitCamera(nullptr, nullptr), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(camera.RGBGain()[i], 1.0);
    EXPECT_EQ(camera.GetCaptureStatusBits(), 0);
    EXPECT_FALSE(camera.IsBusy());
    // A settings record's gains are taken over.
    CCaptureSettings settings;
    settings.fNeutralGains[0] = 1.5;
    settings.fNeutralGains[1] = 1.0;
    settings.fNeutralGains[2] = 2.25;
    EXPECT_EQ(camera.InitCamera(nullptr, &settings), 0);
    EXPECT_DOUBLE_EQ(camera.RGBGain()[0], 1.5);
    EXPECT_DOUBLE_EQ(camera.RGBGain()[2], 2.25);
}

// ---- A first-generation back on the simulated bus ----

TEST(CameraInitPoll, ANewBackReadsInitialiseReadySettingsThenNothing)
{
    sBackScene scene;
    ASSERT_TRUE(scene.Attach());
    EXPECT_EQ(scene.fCamera.GetHW()->GetConnectionMode(false), 1);
    EXPECT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x81, 0x81) << scene.fCamera.GetCaptureStatusBits();
    const std::vector<int32_t> events = scene.Poll(5);
    EXPECT_EQ(Text(events), "2 18 10 0 0");
    EXPECT_EQ(scene.fCamera.GetConnectionPhase(), 4);
    EXPECT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x03, 0x03);
    EXPECT_EQ(scene.fCamera.GetCameraState(), 18);
    EXPECT_EQ(scene.fCamera.GetEventLetters(), "DBR--");
}

TEST(CameraInitPoll, TheTimedTestModeTurnsReadyIntoACaptureAndLogsItsTiming)
{
    sBackScene scene;
    ASSERT_TRUE(scene.Attach());
    CScopedDebugValue mode(48, 102);
    TakeLogEntries();
    const std::vector<int32_t> events = scene.Poll(3);
    EXPECT_EQ(Text(events), "2 1 10");
    // No timed event came before: the first poll stopped the timer, so the capture counts no polls.
    EXPECT_TRUE(LogHas(TakeLogEntries(), "PollEvent(): 1 0["));
}

TEST(CameraInitPoll, AFailedStatusReadBeforeInitialisationAsksOnceThenStaysQuiet)
{
    sBackScene scene;
    ASSERT_TRUE(scene.Attach());
    sSimFault fault;
    fault.fKind = eSimFaultKind::kCheckCondition;
    fault.fSenseKey = 4;
    fault.fCount = -1;
    scene.fBack->Faults().Add(fault);
    std::vector<int32_t> events;
    for (int i = 0; i < 4; ++i) {
        events.push_back(scene.fCamera.PollEvent());
        scene.fClock->Advance(kTick);
    }
    EXPECT_EQ(Text(events), "2 0 0 0");
    EXPECT_EQ(scene.fCamera.GetConnectionPhase(), 2);
    EXPECT_EQ(scene.fCamera.GetCameraState(), 3);
}

// The back vanishes in the middle of a status read: the device manager detaches it, the read
// fails without touching the interface that went, and the next tick reports no camera.
TEST(CameraInitPoll, ABackThatVanishesDuringAReadIsReportedAsNoCamera)
{
    sBackScene scene;
    ASSERT_TRUE(scene.Attach());
    scene.Poll(4);
    sSimFault fault;
    fault.fKind = eSimFaultKind::kDisappear;
    fault.fCount = -1;
    scene.fBack->Faults().Add(fault);
    const std::vector<int32_t> events = scene.Poll(3);
    EXPECT_EQ(Text(events), "0 6 0");
    EXPECT_FALSE(scene.fCamera.GetHW()->IsOpen());
    EXPECT_EQ(scene.fCamera.GetConnectionPhase(), -1);
}

// The device list attaches a back as it finds it (the identification swaps the driver's class,
// with the interface still the previous one, none here), then detaches it again (no interface):
// neither step has a device to initialise, and neither logs a failed initialisation. The back is
// initialised once it has its interface.
TEST(CameraInitPoll, AttachingAndDetachingABackLogsNoFailedInitialisation)
{
    sBackScene scene;
    TakeLogEntries();
    ASSERT_TRUE(scene.Attach());
    EXPECT_TRUE(scene.fCamera.GetHW()->IsOpen());
    scene.fCamera.SetDevice(nullptr, false);
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), nullptr);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_FALSE(LogHas(log, "InitCameraLevel1 failed"));
    EXPECT_TRUE(LogHas(log, "QUELLMAR"));
}

// Every generation the simulator offers, attached as the device list attaches it: the poll reads
// initialise, ready, settings refresh, then nothing; controller and back are initialised and
// capture initialisation has begun (0x08) at the ready event.
TEST(CameraInitPoll, EachGenerationInitialisesThroughThePoll)
{
    struct sCase {
        eSimGeneration fGeneration;
        const char* fDriver;
    };
    const sCase cases[] = {{eSimGeneration::kFirstGeneration, "Qlm"},
                           {eSimGeneration::kR36, "R36"},
                           {eSimGeneration::kOstra, "R36"},
                           {eSimGeneration::kX1006, "Zmk"}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fDriver);
        sBackScene scene(c.fGeneration);
        if (c.fGeneration == eSimGeneration::kX1006) {
            // The newest generation reports its serials over its loop channel.
            const std::string text = std::to_string(40000000u + 1234u);
            scene.fBack->LoopChannel().Set(0, std::vector<uint8_t>(text.begin(), text.end()));
            scene.fBack->LoopChannel().Set(11, std::vector<uint8_t>{0xD2, 0x04, 0x47, 0, 0, 0, 0, 0});
        }
        ASSERT_TRUE(scene.Attach());
        EXPECT_EQ(std::string(scene.fCamera.GetHW()->GetDeviceId(), 3), c.fDriver);
        EXPECT_EQ(Text(scene.Poll(5)), "2 18 10 0 0");
        EXPECT_EQ(scene.fCamera.GetConnectionPhase(), 4);
        EXPECT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x8B, 0x8B) << scene.fCamera.GetCaptureStatusBits();
    }
}

// A back on a body, with its status model on: it initialises, reads its calibration at the
// ready event, and then reports a card taken out and put back (12, 13, with the standard-error
// lines). With the system status page, its first read counts as a change of the body's status
// (the driver's copy starts unlike any page), which raises the alert flag; the ready event takes
// the display set-up branch, which leaves the alert, and the next status events report it: once,
// acknowledged, as 21 after the settings refresh. Without the page there is no alert.
TEST(CameraInitPoll, ABackOnABodyReportsItsCard)
{
    struct sCase {
        bool fSystemStatusPage;
        const char* fSetUp;
    };
    for (const sCase& c : {sCase{true, "2 18 10 21 0 0 0 0"}, sCase{false, "2 18 10 0 0 0 0 0"}}) {
        SCOPED_TRACE(c.fSystemStatusPage);
        sWorkingBackScene scene(c.fSystemStatusPage);
        ASSERT_TRUE(scene.Attach());
        std::vector<int32_t> events = scene.PollUntil(-1, 8);
        EXPECT_EQ(Text(events), c.fSetUp);
        EXPECT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x13, 0x13) << scene.fCamera.GetCaptureStatusBits();
        EXPECT_NE(scene.fCamera.GetHW()->GetCameraBodyType(), CCamera::kNoBodyType);
        ASSERT_NE(scene.fCamera.GetCaptureFetcher(), nullptr);

        std::string errors;
        scene.SetCard(false);
        events = scene.PollUntil(12, 80, &errors);
        EXPECT_EQ(events.back(), 12) << Text(events);
        EXPECT_EQ(errors, "StorageMediaRemoved\n");
        scene.SetCard(true);
        events = scene.PollUntil(13, 80, &errors);
        EXPECT_EQ(events.back(), 13) << Text(events);
        EXPECT_EQ(errors, "StorageMediaInserted\n");
    }
}

// A back of each generation on a body: at the ready event the calibration the back serves is read
// whole into the streamed correction (its header valid, its defect columns kept) and capture
// initialisation completes (0x10).
TEST(CameraInitPoll, EachGenerationOnABodyLoadsTheCalibrationItsBackServes)
{
    for (eSimGeneration generation : {eSimGeneration::kFirstGeneration, eSimGeneration::kR36, eSimGeneration::kOstra,
                                      eSimGeneration::kX1006}) {
        SCOPED_TRACE(int32_t(generation));
        sWorkingBackScene scene(true, {7, 33}, generation);
        if (generation == eSimGeneration::kX1006) {
            // The newest generation reports its serials over its loop channel.
            const std::string text = std::to_string(40000000u + 1234u);
            scene.fBack->LoopChannel().Set(0, std::vector<uint8_t>(text.begin(), text.end()));
            scene.fBack->LoopChannel().Set(11, std::vector<uint8_t>{0xD2, 0x04, 0x47, 0, 0, 0, 0, 0});
        }
        ASSERT_TRUE(scene.Attach());
        scene.PollUntil(-1, 8);
        EXPECT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x13, 0x13) << scene.fCamera.GetCaptureStatusBits();
        ASSERT_NE(scene.fCamera.Correction(), nullptr);
        const CMorvaneCFCalibration* calibration = scene.fCamera.Correction()->GetCalibration();
        ASSERT_NE(calibration, nullptr);
        EXPECT_NE(calibration->GetHeader(), nullptr);
        ASSERT_EQ(calibration->GetDefectColumnCount(), 2);
        EXPECT_EQ(calibration->GetDefectColumns()[0].fColumn, 7);
        EXPECT_EQ(calibration->GetDefectColumns()[1].fColumn, 33);
    }
}

// A capture released on the camera side: the poll fetches it and reports it available (1) when
// no capture manager takes it ("maxcaptures" 0), and with the capture manager of the normal
// firmware announces it first by its instant preview (16), fetched with the capture's header;
// with the back's slots read from its system status page (the driver counts the capture there)
// and without that page (from the memory page).
TEST(CameraInitPoll, ACaptureOnABackIsFetchedAndReported)
{
    struct sCase {
        int32_t fDepth;   // -1: the normal firmware's
        bool fSystemStatusPage;
        int32_t fEvent;
        char fLetter;
    };
    for (const sCase& c : {sCase{0, true, 1, 'C'}, sCase{-1, true, 16, 'P'}, sCase{-1, false, 16, 'P'}}) {
        SCOPED_TRACE(c.fEvent);
        SCOPED_TRACE(c.fSystemStatusPage);
        sWorkingBackScene scene(c.fSystemStatusPage);
        std::unique_ptr<CScopedKey> depth = c.fDepth >= 0 ? std::make_unique<CScopedKey>("maxcaptures", c.fDepth) : nullptr;
        ASSERT_TRUE(scene.Attach());
        scene.PollUntil(-1, 8);
        ASSERT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x13, 0x13) << scene.fCamera.GetCaptureStatusBits();
        ASSERT_NE(scene.fCamera.GetCaptureFetcher(), nullptr);
        if (c.fDepth < 0) {
            ASSERT_NE(scene.fCamera.CaptureManager(), nullptr);
            EXPECT_EQ(scene.fCamera.CaptureManager()->GetSlotCount(), 3);
        } else {
            EXPECT_EQ(scene.fCamera.CaptureManager(), nullptr);
        }
        sSimRemoteCaptureSpec spec;
        sSimRemoteCapture capture;
        ASSERT_TRUE(MakeSimRemoteCapture(spec, capture));
        ScriptSimRemoteCapture(*scene.fBack, uint64_t(scene.fClock->NowMilliseconds()), capture);
        const std::vector<int32_t> events = scene.PollUntil(c.fEvent, 200);
        EXPECT_EQ(events.back(), c.fEvent) << Text(events);
        EXPECT_EQ(scene.fCamera.GetEventLetters().back(), c.fLetter);
    }
}

// Two captures released on the camera. The first one's instant preview is shown as soon as it is
// fetched. While that capture then waits finished in its slot (nobody takes it), the second one's
// preview is held back until "MinimumPreviewTime" has passed since the preview last shown: the
// poll reports the finished capture (1) meanwhile, and the preview (16) at the first tick past
// that time. Without the key the second preview is reported at the first tick it is there.
TEST(CameraInitPoll, AnInstantPreviewWaitsTheMinimumTimeWhileAFinishedCaptureWaits)
{
    // Long enough that the first capture's conversion, which the clock sees advance with every
    // reading of the fetcher's threads, ends well inside it on a loaded machine too.
    constexpr uint32_t kMinimum = 70000;
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed);
        sWorkingBackScene scene;
        std::unique_ptr<CScopedKey> key = keyed ? std::make_unique<CScopedKey>("MinimumPreviewTime", kMinimum) : nullptr;
        ASSERT_TRUE(scene.Attach());
        scene.PollUntil(-1, 8);
        CCaptureManager* manager = scene.fCamera.CaptureManager();
        ASSERT_NE(manager, nullptr);
        sSimRemoteCapture captures[2];
        for (uint32_t k = 0; k < 2; ++k) {
            sSimRemoteCaptureSpec wanted;
            wanted.fImageId = 1 + k;
            ASSERT_TRUE(MakeSimRemoteCapture(wanted, captures[k]));
        }
        // What the proxy does with a 16: the pending preview shown and inserted.
        const auto showPending = [&scene] {
            sHardwarePreview record;
            scene.fCamera.ShowPendingPreview(record);
            scene.fCamera.InsertPreview(record, false);
            CCamera::DestroyPreviewRecord(record);
        };

        ScriptSimRemoteCapture(*scene.fBack, uint64_t(scene.fClock->NowMilliseconds()), captures[0]);
        std::vector<int32_t> events = scene.PollUntil(16, 100);
        ASSERT_EQ(events.back(), 16) << Text(events);
        showPending();
        ASSERT_EQ(scene.fCamera.GetLastPreviewId(), 1);
        const uint32_t shownAt = scene.fCamera.GetLastPreviewTime();
        ASSERT_NE(shownAt, 0u);
        // The first capture is fetched whole and converted in its slot; the poll reports it
        // finished (1).
        events = scene.PollUntil(1, 100);
        ASSERT_EQ(events.back(), 1) << Text(events);
        ASSERT_LE(Ticks() - shownAt, kMinimum / 2);

        // Tick by tick: the start of the tick at which the second preview was seen there before
        // the poll, and the event of each tick.
        ScriptSimRemoteCapture(*scene.fBack, uint64_t(scene.fClock->NowMilliseconds()), captures[1]);
        // The clock also moves while a poll runs (every reading advances it), so the poll that
        // reports the preview is judged by the clock after it.
        uint32_t thereAt = 0, lastTick = 0, tick = 0, polledAt = 0;
        int32_t event = -1;
        events.clear();
        for (int32_t i = 0; i < 300 && event != 16; ++i) {
            lastTick = tick;
            tick = Ticks();
            if (thereAt == 0 && manager->InstantPreviewAvailable(scene.fCamera.PreviewModeForPoll(), 1))
                thereAt = tick;
            event = scene.fCamera.PollEvent();
            polledAt = Ticks();
            events.push_back(event);
            scene.fClock->Advance(kTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(event, 16) << Text(events);
        // Until the preview is reported, every tick reports the finished capture.
        for (size_t i = 0; i + 1 < events.size(); ++i)
            EXPECT_EQ(events[i], 1) << Text(events);
        if (keyed) {
            // It was there before the minimum time ran out, and is reported at the first tick past it.
            ASSERT_NE(thereAt, 0u);
            EXPECT_LE(thereAt - shownAt, kMinimum);
            EXPECT_GE(polledAt - shownAt, kMinimum) << Text(events);
            EXPECT_LE(lastTick - shownAt, kMinimum) << Text(events);
        } else {
            // (It may also have come during the poll itself.)
            EXPECT_TRUE(thereAt == 0 || thereAt == tick) << Text(events);
        }
        showPending();
        EXPECT_EQ(scene.fCamera.GetLastPreviewId(), 2);
    }
}

namespace {

// While it lives, the poll that starts a fetch run waits until the run has made the capture of
// the header it read (or has ended), at most 10 s of real time, and notes the clock then: the
// rest of that poll finds what the run found, however late the machine's load lets the fetch
// thread run.
class CScopedHeaderWait {
public:
    CScopedHeaderWait() { CCaptureFetcher::SetStartHook(&Wait); }
    ~CScopedHeaderWait() { CCaptureFetcher::SetStartHook(nullptr); }
    CScopedHeaderWait(const CScopedHeaderWait&) = delete;
    CScopedHeaderWait& operator=(const CScopedHeaderWait&) = delete;

    // The clock when the run's capture was there; 0 until a run started (the hook runs on the
    // polling thread, which reads this).
    static inline uint32_t sThereAt = 0;

private:
    static void Wait(CCaptureFetcher& fetcher)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fetcher.CountCaptures(true) == 0 && fetcher.IsFetchBusy() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sThereAt = uint32_t(CurrentVirtualClock()->Peek());
    }
};

}  // namespace

// A preview that comes while the one shown last is still young under "MinimumPreviewTime" is
// reported at once when no finished capture waits. The capture behind it fills its slot on the
// back over ten minutes of the clock: the fetch thread's waits for its bytes move the clock on
// by their length, and none finishes it before the poll that starts its fetch has looked (that
// poll waits for the run's header). The fetch reads the bytes as they arrive and leaves the
// picture in its slot.
TEST(CameraInitPoll, AYoungPreviewIsShownAtOnceWhileNoCaptureIsFinished)
{
    constexpr uint32_t kMinimum = 20000;
    constexpr uint32_t kFillMs = 600000;
    sWorkingBackScene scene;
    CScopedKey key("MinimumPreviewTime", kMinimum);
    ASSERT_TRUE(scene.Attach());
    scene.PollUntil(-1, 8);
    CCaptureManager* manager = scene.fCamera.CaptureManager();
    ASSERT_NE(manager, nullptr);
    sSimRemoteCapture capture;
    ASSERT_TRUE(MakeSimRemoteCapture(sSimRemoteCaptureSpec(), capture));
    const uint32_t bytesPerSecond = uint32_t(uint64_t(capture.fData.size()) * 1000 / kFillMs);
    ASSERT_GT(bytesPerSecond, 0u);

    // A preview was shown just now; the camera releases the next capture at once.
    const uint32_t shownAt = Ticks();
    scene.fCamera.SetLastPreviewTime(shownAt);
    ASSERT_TRUE(ScriptSimRemoteBurst(*scene.fBack, shownAt, 0, bytesPerSecond, std::vector<sSimRemoteCapture>{capture}));
    CScopedHeaderWait wait;
    CScopedHeaderWait::sThereAt = 0;
    std::string errors;
    const std::vector<int32_t> events = scene.PollUntil(16, int32_t(kMinimum / kTick), &errors);
    // On a failure: what the back's slots and the camera's last events said, and the log.
    const auto state = [&] {
        std::string text = "letters " + scene.fCamera.GetEventLetters() + "; slots";
        for (const sSimSlot& slot : scene.fBack->Slots().Snapshot())
            text += " " + std::to_string(slot.fState) + ":" + std::to_string(slot.fCurrentSize) + "/" +
                    std::to_string(slot.fTotalSize);
        return text + "\n" + errors;
    };
    ASSERT_EQ(events.back(), 16) << Text(events) << "\n" << state();
    // The first poll saw the capture on the back and started its fetch, which had its preview
    // while the one shown last was young; that poll reported it.
    EXPECT_EQ(events.size(), 1u) << Text(events);
    ASSERT_NE(CScopedHeaderWait::sThereAt, 0u);
    EXPECT_LE(CScopedHeaderWait::sThereAt - shownAt, kMinimum);
    // The fetch reading what has arrived leaves the picture filling its slot on the back.
    EXPECT_EQ(scene.fBack->Slots().Snapshot()[0].fState, 1u) << state();
    EXPECT_FALSE(manager->CaptureReady(nullptr));
    EXPECT_EQ(scene.fCamera.GetEventLetters().back(), 'P');

    sHardwarePreview record;
    scene.fCamera.ShowPendingPreview(record);
    scene.fCamera.InsertPreview(record, false);
    CCamera::DestroyPreviewRecord(record);
    EXPECT_EQ(scene.fCamera.GetLastPreviewId(), 1);
}

// What the preview target received: a hardware preview (with pixels) or an image reported
// unavailable (without, the reason as kind).
struct sPreviewReport {
    int32_t fImageId = 0;
    int32_t fKind = 0;
    bool fPixels = false;
};

void RecordPreviewReport(int32_t, int32_t, int32_t, int32_t, const uint16_t* pixels, void* data, double,
                         const sCaptureSettingsBlock* header, int32_t kind)
{
    auto* reports = static_cast<std::vector<sPreviewReport>*>(data);
    sPreviewReport report;
    report.fImageId = header ? header->GetInt32(sCaptureSettingsBlock::kImageIdOffset) : 0;
    report.fKind = kind;
    report.fPixels = pixels != nullptr;
    reports->push_back(report);
}

// The back goes away halfway through the data of the session's first capture, before any slot of
// the capture manager has taken it (a capture gets its slot once a complete one is there). The
// fetch thread gives the download up and deletes the capture, so nothing holds data any more: the
// poll still reports it (20, once), and the invalidation the flow then asks for reports the image
// unavailable to the preview target (reason 4, "Invalidate") with a log line naming it.
TEST(CameraInitPoll, ACaptureWhoseDownloadFailsBeforeASlotTakesItIsReportedUnavailable)
{
    sWorkingBackScene scene;
    std::vector<sPreviewReport> reports;
    scene.fCamera.SetPreviewTarget(&RecordPreviewReport, &reports, 4, 1);
    ASSERT_TRUE(scene.Attach());
    scene.PollUntil(-1, 8);
    CCaptureManager* manager = scene.fCamera.CaptureManager();
    ASSERT_NE(manager, nullptr);
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 7;
    sSimRemoteCapture capture;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, capture));
    scene.fBack->Reads().SetDisconnect(capture.fImageId, uint32_t(capture.fData.size() / 2));
    TakeLogEntries();
    ScriptSimRemoteCapture(*scene.fBack, uint64_t(scene.fClock->NowMilliseconds()), capture);

    // Polled as the flow polls: a 16 shows the pending preview, a 20 invalidates it. A few ticks
    // go on after the 20, which must not come again.
    testing::internal::CaptureStderr();
    std::vector<int32_t> events;
    int32_t after = -1;
    for (int32_t i = 0; i < 200 && after != 0; ++i) {
        const int32_t event = scene.fCamera.PollEvent();
        events.push_back(event);
        if (event == 16) {
            sHardwarePreview record;
            scene.fCamera.ShowPendingPreview(record);
            scene.fCamera.InsertPreview(record, false);
            CCamera::DestroyPreviewRecord(record);
        } else if (event == 20) {
            scene.fCamera.InvalidatePreview();
            if (after < 0)
                after = 5;
        }
        if (after > 0 && event != 20)
            --after;
        scene.fClock->Advance(kTick);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    testing::internal::GetCapturedStderr();
    const std::vector<std::string> log = TakeLogEntries();
    std::string logText;
    for (const std::string& line : log)
        logText += line + "\n";

    EXPECT_EQ(std::count(events.begin(), events.end(), 20), 1) << Text(events) << "\n" << logText;
    EXPECT_FALSE(scene.fCamera.GetHW()->IsOpen());
    for (int32_t i = 0; i < manager->GetSlotCount(); ++i)
        EXPECT_TRUE(manager->GetSlot(i)->IsIdle()) << i;
    int32_t unavailable = 0;
    for (const sPreviewReport& report : reports)
        if (!report.fPixels) {
            ++unavailable;
            EXPECT_EQ(report.fImageId, 7);
            EXPECT_EQ(report.fKind, 4);
        }
    EXPECT_EQ(unavailable, 1) << Text(events);
    EXPECT_TRUE(LogHas(log, "CTaskCaptureFetcher::FetchCaptures() readerror ID: 7")) << logText;
    EXPECT_TRUE(LogHas(log, "CCamera::InvalidatePreview - capture 7 of back 1234 was not downloaded")) << logText;
}

// The calibration the back serves reaches the camera whole, and a reload while the camera's live
// video runs hands the new defect columns to the running processor: a bright column shows until
// the reloaded calibration lists it, then it is rendered from its neighbours.
TEST(CameraInitPoll, ACalibrationReloadReachesTheRunningLiveVideo)
{
    sWorkingBackScene scene(false, {10, 20});
    ASSERT_TRUE(scene.Attach());
    scene.PollUntil(-1, 8);
    ASSERT_EQ(scene.fCamera.GetCaptureStatusBits() & 0x10, 0x10) << scene.fCamera.GetCaptureStatusBits();
    ASSERT_NE(scene.fCamera.Correction(), nullptr);
    const CMorvaneCFCalibration* calibration = scene.fCamera.Correction()->GetCalibration();
    ASSERT_NE(calibration, nullptr);
    ASSERT_EQ(calibration->GetDefectColumnCount(), 2);
    EXPECT_EQ(calibration->GetDefectColumns()[0].fColumn, 10);
    EXPECT_EQ(calibration->GetDefectColumns()[1].fColumn, 20);

    auto* video = dynamic_cast<CVideoCamera*>(scene.fCamera.GetLiveVideo(true));
    ASSERT_NE(video, nullptr);
    SimAux(*scene.fBack).fLiveVideo.fReferenceRows = 4;
    ASSERT_TRUE(video->Start());
    ASSERT_TRUE(scene.fCamera.IsLiveVideoRunning());
    ASSERT_TRUE(video->SetMode(1));     // detail: every sensor column
    EXPECT_TRUE(video->IsColumnDefective(10));
    EXPECT_TRUE(video->IsColumnDefective(20));

    // A flat scene with a bright line every 64 columns; the back sends its whole lines.
    const sLiveVideoParameters& p = video->GetModeRecord(1).fParameters;
    ASSERT_EQ(p.fSamplingFactor, 1);
    ASSERT_GT(p.fWindowWidths[0], 80);
    SimLiveVideo(*scene.fBack)->SetScene(+[](int32_t, int32_t column, uint32_t) {
        return uint16_t(column % 64 == 0 ? 9000 : 2000);
    });
    // Shows the next frame; its rendered middle row (green), empty when none came.
    auto nextFrame = [&]() -> std::vector<float> {
        bool shown = false;
        for (int32_t k = 0; k < 12 && !shown; ++k) {
            scene.fClock->Advance(int64_t(SimAux(*scene.fBack).fLiveVideo.fIntervalMs) + 5);
            for (int32_t i = 0; i < 3 && !shown; ++i)
                shown = video->Poll();
        }
        const CXPoint size = video->GetFrameSize();
        if (!shown || size.fX != p.fWindowWidths[0] || size.fY < 8)
            return {};
        std::vector<float> rgb(size_t(size.fX) * size_t(size.fY) * 3), row(size_t(size.fX));
        video->RenderRaw(video->GetFrameData(video->GetLastHalf()), 0, rgb.data(), size.fX, size.fY);
        for (int32_t x = 0; x < size.fX; ++x)
            row[size_t(x)] = rgb[((size_t(size.fY / 2) * size_t(size.fX)) + size_t(x)) * 3 + 1];
        return row;
    };
    ASSERT_EQ(scene.fCamera.GetRawBuffer()->GetRotation(), 0);
    std::vector<float> row = nextFrame();
    ASSERT_FALSE(row.empty());
    // A bright frame column well inside the window, found in the frame the back sent, and not
    // yet listed: it shows.
    const uint16_t* frame = video->GetFrameData(video->GetLastHalf());
    const int32_t left = p.fWindowLefts[0];
    int32_t bright = -1;
    for (int32_t c = left + 8; c < left + p.fWindowWidths[0] - 8 && bright < 0; ++c)
        if (frame[size_t(p.fRowWidth) * size_t(p.fRowCount / 2) + size_t(c)] == 9000)
            bright = c;
    ASSERT_GE(bright, 0);
    const int32_t listed = bright - video->GetColumnOffset();
    ASSERT_GT(listed, 20);
    EXPECT_FALSE(video->IsColumnDefective(listed));
    const size_t at = size_t(bright - left);
    EXPECT_GT(row[at] - row[at - 2], 3000) << bright;

    scene.fBack->Reads().SetCalibration(sWorkingBackScene::Calibration({uint16_t(listed)}));
    ASSERT_TRUE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr));
    EXPECT_FALSE(video->IsColumnDefective(10));
    EXPECT_FALSE(video->IsColumnDefective(20));
    EXPECT_TRUE(video->IsColumnDefective(listed));
    // Now the column is rendered from its neighbours, as flat as they are.
    row = nextFrame();
    ASSERT_FALSE(row.empty());
    EXPECT_NEAR(row[at], row[at - 2], 1);
    EXPECT_NEAR(row[at], row[at + 2], 1);
    EXPECT_TRUE(video->Stop());
}

// While the camera's live video runs, the poll is the video's: 14 when a frame is ready, 15 once
// the device is gone (the back vanishing in the middle of a frame read, which must not touch the
// interface that went); meanwhile the controller refuses to become busy.
TEST(CameraInitPoll, RunningLiveVideoTakesThePoll)
{
    sWorkingBackScene scene(false);
    ASSERT_TRUE(scene.Attach());
    scene.PollUntil(-1, 8);
    auto* video = dynamic_cast<CVideoCamera*>(scene.fCamera.GetLiveVideo(true));
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(scene.fCamera.SetBusy(true));
    EXPECT_TRUE(scene.fCamera.SetBusy(false));
    SimAux(*scene.fBack).fLiveVideo.fReferenceRows = 4;
    ASSERT_TRUE(video->Start());
    EXPECT_TRUE(scene.fCamera.SetBusy(false));
    EXPECT_FALSE(scene.fCamera.SetBusy(true));
    EXPECT_FALSE(scene.fCamera.IsBusy());

    const int64_t interval = int64_t(SimAux(*scene.fBack).fLiveVideo.fIntervalMs) + 5;
    std::vector<int32_t> events;
    for (int32_t k = 0; k < 12 && (events.empty() || events.back() != 14); ++k) {
        scene.fClock->Advance(interval);
        for (int32_t i = 0; i < 3 && (events.empty() || events.back() != 14); ++i)
            events.push_back(scene.fCamera.PollEvent());
    }
    EXPECT_EQ(events.back(), 14) << Text(events);
    EXPECT_EQ(scene.fCamera.GetEventLetters().back(), 'V');

    sSimFault fault;
    fault.fKind = eSimFaultKind::kDisappear;
    fault.fCount = -1;
    scene.fBack->Faults().Add(fault);
    events.clear();
    for (int32_t k = 0; k < 12 && (events.empty() || events.back() != 15); ++k) {
        scene.fClock->Advance(interval);
        events.push_back(scene.fCamera.PollEvent());
    }
    EXPECT_EQ(events.back(), 15) << Text(events);
    EXPECT_FALSE(scene.fCamera.GetHW()->IsOpen());
}

// A back that vanishes during a command: the transport reports the loss while the command runs,
// the device list detaches the protocol object from its interface, and the command itself still
// answers 0 with the status of a device that is not there. Each command then gives its failure
// answer; the back is gone.
TEST(CameraInitPoll, ABackVanishingDuringACommandGivesItsFailure)
{
    struct sCase {
        const char* fName;
        uint8_t fOpcode;
        std::function<int32_t(CCameraHW&)> fCommand;
        int32_t fAnswer;
    };
    const sCase cases[] = {
        {"mode page write", 0x55, [](CCameraHW& hw) { return hw.SetCameraDateTime(CDateTime()); }, -2},
        {"vendor data write", 0x2A,
         [](CCameraHW& hw) {
             const uint8_t bytes[16] = {};
             return hw.SendDataCommand(1, 0, sizeof bytes, bytes);
         },
         -3},
        {"vendor data read", 0x28,
         [](CCameraHW& hw) {
             uint8_t bytes[512] = {};
             return hw.ReadVendorData(9, 0, sizeof bytes, bytes, false);
         },
         -1},
        {"image delete", 0xE2,
         [](CCameraHW& hw) {
             hw.DeleteImage(1, 0);
             return 0;
         },
         0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sBackScene scene(eSimGeneration::kFirstGeneration, 1);
        ASSERT_TRUE(scene.Attach());
        scene.Poll(4);
        CCameraHW* hw = scene.fCamera.GetHW();
        ASSERT_TRUE(hw->IsOpen());
        sSimFault fault;
        fault.fOpcode = c.fOpcode;
        fault.fKind = eSimFaultKind::kDisappear;
        scene.fBack->Faults().Add(fault);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.fCommand(*hw), c.fAnswer);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(scene.fBack->Faults().Count(), 0u);
        EXPECT_FALSE(hw->IsOpen());
    }
}

// ---- Every branch of the status, on a scripted device past its first events ----

TEST(CameraInitPoll, EachStatusOfAnInitialisedDeviceGivesItsEvent)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    struct sCase {
        uint32_t fFlags;
        int32_t fResult;
        int16_t fPending;
        uint32_t fMedium;
        uint8_t fStatusByte;
        int32_t fEvent;
    };
    const sCase cases[] = {
        {0x0002, 0, 0, 0, 0x08, 0},     // ready: 18, which phase 4 turns into nothing to report
        {0x0402, 0, 0, 0, 0x08, 10},    // display set-up
        {0x2002, 0, 0, 0, 0x08, 10},    // body event
        {0x6002, 0, 0, 0, 0x08, 10},    // body event with the alert
        {0x1002, 0, 0, 1, 0x08, 13},    // a card went in
        {0x1002, 0, 0, 0, 0x08, 12},    // the card came out
        {0x4002, 0, 0, 0, 0x08, 21},    // the alert alone
        {0x0802, 0, 0, 0, 0x08, 11},    // the eleventh flag
        {0x0002, 0, 2, 0, 0x08, 1},     // a capture waits on the device
        {0x0008, 0, 0, 0, 0x08, 4},     // a capture condition
        {0x0020, 0, 0, 0, 0x08, 4},     // capturing without pending images
        {0x0020, 0, 3, 0, 0x08, 1},     // capturing with pending images
        {0x0000, 0, 0, 0, 0x08, 5},     // a state the controller does not handle
        {0x0002, -18, 0, 0, 0x08, 15},  // the interface is gone
        {0x0002, -1, 0, 0, 0x08, 2},    // the device asks for initialisation
        {0x0002, -2, 0, 0, 0x08, 0},    // a failed read on a connected interface keeps ready
    };
    for (const sCase& c : cases) {
        CSilentInterface hwInterface;
        CPollCamera camera;
        CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
        device.fFlags = c.fFlags;
        device.fResult = c.fResult;
        device.fPending = c.fPending;
        device.fMedium = c.fMedium;
        device.fRecord.fStatusByte = c.fStatusByte;
        testing::internal::CaptureStderr();
        const int32_t event = camera.PollEvent();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(event, c.fEvent) << "flags 0x" << std::hex << c.fFlags << std::dec << " result " << c.fResult;
        EXPECT_EQ(errors, c.fEvent == 13 ? "StorageMediaInserted\n" : c.fEvent == 12 ? "StorageMediaRemoved\n" : "");
        if (c.fFlags & 0x4000)
            EXPECT_EQ(device.fClears, 1);
    }
    // A failed read on an interface that is no longer connected is a lost connection.
    CSilentInterface hwInterface;
    CPollCamera camera;
    CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
    device.fResult = -2;
    hwInterface.SetConnected(false);
    EXPECT_EQ(camera.PollEvent(), 15);
}

TEST(CameraInitPoll, ABackEventWithAnotherSerialStartsTheInitialisationAgain)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CSilentInterface hwInterface;
    CPollCamera camera;
    CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
    device.fFlags = 0x03;
    device.fRecord.fStatusByte = 0x08;
    // The same back: the poll-record flag is cleared and the poll reports ready.
    EXPECT_EQ(camera.PollEvent(), 0);
    EXPECT_EQ(device.fRecord.fStatusByte, 0);
    EXPECT_EQ(camera.GetCaptureStatusBits() & 0xBF, 0x93);
    // Another back: everything but the first initialisation's bit goes, and 2 asks for it again.
    device.fSerial = 5678;
    EXPECT_EQ(camera.PollEvent(), 2);
    EXPECT_EQ(camera.GetCaptureStatusBits(), 0x81);
}

// Whether the poll starts a fetch: whenever captures wait; with "FetchCapturesMinimum" = 3 at once
// for three, and for fewer only once the same count has waited more than 5,000 ms (a new count
// starts the wait again).
TEST(CameraInitPoll, FetchingWaitsForTheMinimumCountOrFiveSeconds)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CSilentInterface hwInterface;
    CPollCamera camera;
    CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
    camera.UseIdleFetcher();
    struct sStep {
        int64_t fAdvance;   // ms before the call
        int32_t fWaiting;
        bool fFetch;
    };
    const sStep withoutKey[] = {{0, 0, false}, {0, 1, true}, {0, 2, true}};
    for (const sStep& step : withoutKey) {
        device.fWaiting = step.fWaiting;
        EXPECT_EQ(camera.FetchCapturesNow(), step.fFetch) << step.fWaiting;
    }
    CScopedKey key("FetchCapturesMinimum", 3);
    const sStep steps[] = {
        {0, 3, true},       // enough
        {0, 2, false},      // fewer: the wait starts
        {4000, 2, false},
        {900, 2, false},    // (each reading of the clock moves it a millisecond)
        {200, 2, true},
        {0, 1, false},      // another count starts again
        {5001, 1, true},
        {0, 0, false},
        {0, 1, false},      // after none, a count waits anew
        {5001, 1, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        clock->Advance(steps[i].fAdvance);
        device.fWaiting = steps[i].fWaiting;
        EXPECT_EQ(camera.FetchCapturesNow(), steps[i].fFetch) << "step " << i;
    }
    camera.ReleasePipeline();
}

TEST(CameraInitPoll, TheConnectionPhaseShapesTheEventsInItsOrder)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CSilentInterface hwInterface;
    CPollCamera camera;
    CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
    device.fRecord.fStatusByte = 0x08;
    // Ready from phase 0 asks for initialisation once, then phase 3 and 4 follow.
    camera.SetPhase(0);
    EXPECT_EQ(Text(PollTimes(camera, 4)), "2 18 10 0");
    EXPECT_EQ(camera.GetConnectionPhase(), 4);
    // In phase 3 an alert moves on to phase 4 and is reported.
    camera.SetPhase(3);
    device.fFlags = 0x4002;
    EXPECT_EQ(camera.PollEvent(), 21);
    EXPECT_EQ(camera.GetConnectionPhase(), 4);
}

TEST(CameraInitPoll, TheControllerStepFailsWhenTheBackFirmwareDownloadFails)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CSilentInterface hwInterface;
    CPollCamera camera;
    CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
    bool restart = true, failed = true;
    // Without a component nothing is downloaded.
    EXPECT_TRUE(camera.InitCtrl(nullptr, restart, failed, true));
    EXPECT_EQ(camera.fDownloads, 0);
    camera.fComponent = {1, 2, 3};
    EXPECT_TRUE(camera.InitCtrl(nullptr, restart, failed, true));
    EXPECT_FALSE(failed);
    EXPECT_EQ(camera.fDownloads, 1);
    camera.fDownloadAnswer = -2;
    EXPECT_FALSE(camera.InitCtrl(nullptr, restart, failed, true));
    EXPECT_FALSE(camera.IsBusy());
    EXPECT_EQ(camera.fDownloads, 2);
    // An image the check does not take (too short for either form) is not downloaded.
    EXPECT_TRUE(camera.InitCtrl(nullptr, restart, failed, false));
    EXPECT_EQ(camera.fDownloads, 2);
    // Nothing is downloaded in the calibration mode.
    device.fCalibrationMode = true;
    EXPECT_TRUE(camera.InitCtrl(nullptr, restart, failed, true));
    EXPECT_EQ(camera.fDownloads, 2);
}

TEST(CameraInitPoll, LogInitStateWritesTheTraceAndTheLastEightEvents)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CPollCamera camera;
    PollTimes(camera, 10);
    camera.AppendInitDebug(" Connect(1.000)");
    TakeLogEntries();
    camera.LogInitState("InitCamera", 0, "tether");
    const std::vector<std::string> lines = TakeLogEntries();
    EXPECT_TRUE(LogHas(lines, "CCamera::InitCamera() "));
    EXPECT_TRUE(LogHas(lines, "  Init  Connect(1.000)"));
    EXPECT_TRUE(LogHas(lines, "  Info tether"));
    // The last eight of the nine recorded events, 1 to 8, each a 0.
    EXPECT_TRUE(LogHas(lines, "  Events 1("));
    EXPECT_TRUE(LogHas(lines, " 8("));
    EXPECT_TRUE(LogHas(lines, " 0) 2("));
    EXPECT_FALSE(LogHas(lines, " 0(0."));
}

// ---- The camera body's firmware at its identification ----

namespace {

// An interface that counts the commands it is asked to send, and fails them.
class CCountingInterface : public CSilentInterface {
public:
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* data, bool flag) override
    {
        ++fCommands;
        return CSilentInterface::SendCommand(cdb, length, data, flag);
    }
    int32_t fCommands = 0;
};

}   // namespace

TEST(CameraInitPoll, ABodyWhosePackageAsksForAnUpgradeIsAskedOnceAndUpgradedOnlyAfterAYes)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    // "Combined.qpk" in a resources folder of the test's own, whose test sequence answers 255 for
    // this body and firmware value.
    constexpr int32_t kBody = CCameraBodyStatus::kWritableBody;
    char folder[] = "/tmp/zr-resources-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string firmware = std::string(folder) + "/Firmware";
    const std::string packagePath = firmware + "/Combined.qpk";
    ASSERT_EQ(mkdir(firmware.c_str(), 0700), 0);
    QPKGenerator::sPackage package = QPKGenerator::SamplePackage(7);
    package.fTests[6].fText = CameraBodyName(kBody);
    const std::vector<uint8_t> bytes = QPKGenerator::MakePackage(package);
    std::ofstream(packagePath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        std::streamsize(bytes.size()));
    const CFileSpec savedResources = gResourcesFolderSpec;
    gResourcesFolderSpec = CFileSpec(folder);

    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        CTestMessageFactory catalogue;
        CUserInterfaceHeadless ui(false);   // the tools' default answer
        if (yes)
            ui.AddAnswer(true);
        gUserInterface = &ui;
        CCountingInterface hwInterface;
        CPollCamera camera;
        CScriptedHW& device = camera.UseScriptedDevice(&hwInterface);
        device.fFlags = 0x402;
        device.fHasBody = true;
        device.fBody.fBodyType = kBody;
        device.fBodyRevision = 0x0203FF;
        TakeLogEntries();
        camera.PollEvent();
        const std::vector<std::string> entries = TakeLogEntries();
        ASSERT_EQ(catalogue.fQuestions.size(), 1u);
        EXPECT_EQ(catalogue.fQuestions[0].rfind("An upgrade of the camera body firmware is necessary.", 0), 0u);
        EXPECT_FALSE(camera.IsBusy());
        if (yes) {
            // The upgrade ran: its sequence met a back that answers nothing.
            EXPECT_TRUE(LogHas(entries, "Executes sequence entry 0"));
            EXPECT_GT(hwInterface.fCommands, 0);
            EXPECT_TRUE(LogHas(entries, "camera body firmware upgrade result 1"));
        } else {
            EXPECT_TRUE(LogHas(entries, "Operator did not wanted to download this package!"));
            EXPECT_TRUE(LogHas(entries, "camera body firmware upgrade result 132"));
            EXPECT_EQ(hwInterface.fCommands, 0);
        }
        gUserInterface = nullptr;
    }
    gResourcesFolderSpec = savedResources;
    unlink(packagePath.c_str());
    rmdir(firmware.c_str());
    rmdir(folder);
}
