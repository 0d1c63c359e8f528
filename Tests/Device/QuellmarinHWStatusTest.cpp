// The first-generation driver's status polling against a simulated back on the virtual clock:
// the poll's state machine, the system status translation into the body record and the camera's
// values, the status page with its temperature history, the capture-state words and the toggles;
// and the camera controller's setters that the translation pushes into.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "UDateTime.h"
#include "UExposureCodes.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UQuellmarinHW.h"
#include "URawImageBuffer.h"
#include "USimPagesAux.h"
#include "USimPagesStatus.h"
#include "USimSlots.h"
#include "USimStatusModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

namespace {

// A protocol object that reports a connection mode and a sensor type, for the camera's ISO.
class CModeHW : public CCameraHW {
public:
    CModeHW(int32_t mode, int32_t sensorType) : fSensorType(sensorType) { fConnectionMode = mode; }
    int32_t GetSensorType() override { return fSensorType; }
    int32_t fSensorType;
};


}  // namespace

// ---------------------------------------------------------------------------------------------
// The camera's setters for what the device layer pushes.

TEST(CameraSettings, ISOBecomesTheRawBufferGains)
{
    CInstalledDebugManager<> debug;
    SetDebugKey(debug.fManager, "SynchCamera");
    sDefaultPreferences preferences;
    CDriverCamera camera;
    ASSERT_NE(camera.GetRawBuffer(), nullptr);
    TakeLogEntries();

    // Without a device: the preferences' base gains (single-precision values) times ISO / 50.
    camera.SetISOValue(200, "TranslateSystemStatus");
    double gains[3] = {};
    camera.GetRawBuffer()->GetChannelGains(gains);
    EXPECT_NEAR(gains[0], 4.804216, 1e-6);
    EXPECT_NEAR(gains[1], 4.4000001, 1e-6);
    EXPECT_NEAR(gains[2], 5.7844892, 1e-6);
    EXPECT_DOUBLE_EQ(camera.GetISO(), 200);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "SetISOValue(200 TranslateSystemStatus)"));

    // In connection mode 1 every gain is ISO over the device's base ISO (100 for sensor type 8).
    const struct {
        int32_t fSensorType;
        double fIso, fGain;
    } cases[] = {{8, 400, 4.0}, {6, 400, 8.0}, {6, 25, 0.5}};
    for (const auto& c : cases) {
        camera.SetHW(std::make_unique<CModeHW>(1, c.fSensorType));
        camera.SetISOValue(c.fIso, "SetISO");
        camera.GetRawBuffer()->GetChannelGains(gains);
        for (double gain : gains)
            EXPECT_DOUBLE_EQ(gain, c.fGain) << c.fSensorType << " " << c.fIso;
        EXPECT_DOUBLE_EQ(camera.GetISO(), c.fIso);
    }

    // Without preferences outside mode 1 the gains stay.
    camera.SetHW(std::make_unique<CModeHW>(0, 6));
    gCameraPreferences = nullptr;
    camera.SetISOValue(800, "SetISO");
    camera.GetRawBuffer()->GetChannelGains(gains);
    EXPECT_DOUBLE_EQ(gains[0], 0.5);
    gCameraPreferences = &preferences.fPreferences;
}

TEST(CameraSettings, ShutterAndApertureKeepOnlyValidValues)
{
    CInstalledDebugManager<> debug;
    SetDebugKey(debug.fManager, "SynchCamera");
    CDriverCamera camera;
    TakeLogEntries();
    const struct {
        uint32_t fRational;
        uint32_t fShutter;   // after the call, from 1/125
    } shutters[] = {
        {0x00050000, 0x0001007D},   // denominator 0 and not one of the two special values
        {0x00030000, 0x00030000},   // 3/0
        {0x00010000, 0x00010000},   // 1/0
        {0x0002000F, 0x0002000F},
        {0, 0x0001007D},
    };
    for (const auto& c : shutters) {
        camera.SetCameraShutterValue(0x0001007D, "setup");
        camera.SetCameraShutterValue(c.fRational, "test");
        EXPECT_EQ(camera.GetCameraExposure(), c.fShutter) << std::hex << c.fRational;
    }
    camera.SetCameraApertureValue(0x0008000A, "test");
    camera.SetCameraApertureValue(0x00050000, "test");
    EXPECT_EQ(camera.GetCameraAperture(), 0x0008000Au);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "SetCameraShutterValue(5/0 test)"));
    EXPECT_TRUE(LogHas(log, "SetCameraShutterValue(3/0 test)"));
    EXPECT_TRUE(LogHas(log, "SetCameraApertureValue(8/10 test)"));
    EXPECT_TRUE(LogHas(log, "SetCameraApertureValue(5/0 test)"));

    // Without the key nothing is logged.
    std::string key = "SynchCamera";
    debug.fManager.RemoveKey(key, false);
    camera.SetCameraShutterValue(0x0001003C, "quiet");
    EXPECT_FALSE(LogHas(TakeLogEntries(), "SetCameraShutterValue"));
    EXPECT_EQ(camera.GetCameraExposure(), 0x0001003Cu);
}

// ---------------------------------------------------------------------------------------------
// The simulated back's status model.

namespace {

struct sStatusScene {
    sStatusScene() { Back().Status().FollowModel(true); }
    CSimBack& Back() { return fSim.Back(); }
    uint16_t Word() { return Back().Status().Word(uint64_t(fSim.Clock().Peek()), true); }
    CSimFixture fSim;
};

}  // namespace

TEST(SimStatusModel, WordFollowsTheBackAndTheScriptForcesIt)
{
    sStatusScene scene;
    CSimStatus& status = scene.Back().Status();
    EXPECT_EQ(scene.Word(), CSimStatus::kReady | CSimStatus::kCard);

    // A picture being stored, one waiting: remote activity and P.
    scene.Back().StatusPages().SetSlots({sSimSlot{1, 100, 10, 5, 0, 0}, sSimSlot{2, 100, 100, 4, 0, 1}});
    EXPECT_EQ(scene.Word(), CSimStatus::kReady | CSimStatus::kCard | CSimStatus::kRemoteActivity |
                                CSimStatus::kPictureReady);
    scene.Back().StatusPages().SetSlots({});

    // Busy clears R; the event and a body change are reported once.
    scene.Back().SetBusyFor(100);
    status.RaiseStatusEvent();
    sSimBodyValues body = scene.Back().StatusPages().Values().fBody;
    body.fIso = 400;
    status.SetBody(body);
    // The card follows the back's card page.
    ASSERT_NE(scene.Back().Page(0x27), nullptr);
    SimAux(scene.Back()).fCard.fFlags[0] = 0;
    status.SetLiveVideoPicture(true);
    const uint16_t word = scene.Word();
    EXPECT_EQ(word, CSimStatus::kBusy | CSimStatus::kStatusEvent | CSimStatus::kSettingsChanged |
                        CSimStatus::kLiveVideoPicture);
    EXPECT_EQ(CSimStatus::FlagsOf(word), 0x01 | 0x08 | 0x10);
    EXPECT_EQ(scene.Word(), CSimStatus::kBusy | CSimStatus::kLiveVideoPicture);
    status.SetBody(body);   // the same values: no change
    scene.fSim.Clock().Advance(100);
    status.SetLiveVideoPicture(false);
    EXPECT_EQ(scene.Word(), CSimStatus::kReady);
    EXPECT_EQ(CSimStatus::FlagsOf(CSimStatus::kReady | CSimStatus::kCard), 0x44);

    // A script forces the word from its time on, and hands back to the model.
    const uint64_t now = uint64_t(scene.fSim.Clock().Peek());
    status.Script(now + 20, kSimStatusFromModel);
    status.Script(now + 10, 0x4000);
    EXPECT_EQ(scene.Word(), CSimStatus::kReady);
    scene.fSim.Clock().Advance(10);
    EXPECT_EQ(scene.Word(), 0x4000);
    scene.fSim.Clock().Advance(10);
    EXPECT_EQ(scene.Word(), CSimStatus::kReady);
}

// ---------------------------------------------------------------------------------------------
// The driver's status polling against a simulated back.

namespace {

// The driver with its state in reach, attached as an identified back of a device type and a
// firmware revision.
class CStatusDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    using CQuellmarinHW::fBackNotInitialised;
    using CQuellmarinHW::fBody;
    using CQuellmarinHW::fBodyPresent;
    using CQuellmarinHW::fBodySettingsChanged;
    using CQuellmarinHW::fBodyStatus;
    using CQuellmarinHW::fBusy;
    using CQuellmarinHW::fLiveVideoPicturePending;
    using CQuellmarinHW::fPictureReady;
    using CQuellmarinHW::fPollRecord;
    using CQuellmarinHW::fReady;
    using CQuellmarinHW::fRemoteActivityTime;
    using CQuellmarinHW::fRemotePolling;
    using CQuellmarinHW::fShortPolling;
    using CQuellmarinHW::fStatusEvent;
    using CQuellmarinHW::fStorageChanged;
    using CQuellmarinHW::fSystemStatusChanged;
    using CQuellmarinHW::fSystemStatusPage;
    using CQuellmarinHW::fSystemStatusState;
    using CQuellmarinHW::fTemperatureRings;

    void Attach(int32_t deviceType, uint32_t revision, int32_t sensorType = 8)
    {
        fConnectionMode = 1;
        fDeviceType = deviceType;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fDeviceInfo.fValue22 = 1;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = sensorType;
    }
    void SetInterfaceOnly(CHWInterface* hwInterface) { fInterface = hwInterface; }
};

sSimBackConfig BackConfig(bool systemStatus)
{
    sSimBackConfig config;
    config.fSystemStatusPage = systemStatus;
    return config;
}

// A camera whose protocol object is the driver, on a simulated back that follows its model.
struct sDriverScene {
    explicit sDriverScene(int32_t deviceType = 1, bool systemStatus = false, uint32_t revision = 140)
        : fSim(BackConfig(systemStatus))
    {
        SetDebugKey(fDebug.fManager, "SynchCamera");
        fDriver = InstallDriver<CStatusDriver>(fCamera, fHw);
        fDriver->Attach(deviceType, revision);
        Back().Status().FollowModel(true);
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    uint64_t Now() { return uint64_t(fSim.Clock().Peek()); }
    // The times the driver asked the back for a mode page: each read, without the length probe
    // before it and without the retry of a failed one.
    int32_t PageReads(uint8_t page)
    {
        int32_t reads = 0;
        for (const std::string& line : fSim.Log().Lines()) {
            std::istringstream in(line);
            std::string ms, kind, cdb, direction;
            uint32_t length = 0, status = 0;
            in >> ms >> kind >> cdb >> direction >> length >> status;
            if (cdb.size() < 8 || cdb.compare(0, 2, "5A") != 0)
                continue;
            const int32_t code = std::stoi(cdb.substr(4, 2), nullptr, 16);
            const int32_t selector = std::stoi(cdb.substr(6, 2), nullptr, 16);
            if (code == page && selector == 1 && (length != 12 || status != 0))
                ++reads;
        }
        return reads;
    }
    // Forces the status word from now on.
    void Word(int32_t bits) { Back().Status().Script(Now(), bits); }
    int32_t Poll(int32_t mode = 0)
    {
        fSim.Clock().Advance(200);
        return fDriver->PollStatus(mode, 100, nullptr);
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CStatusDriver* fDriver = nullptr;
};

}  // namespace

TEST(QuellmarinHWStatus, PollsWithinTheIntervalSendNothing)
{
    sDriverScene scene;
    EXPECT_EQ(scene.Poll(), 0);
    const size_t commands = scene.fSim.Log().Count();
    EXPECT_EQ(scene.fDriver->PollStatus(0, 100, nullptr), 0);
    EXPECT_EQ(scene.fDriver->PollStatus(2, 100, nullptr), -2);
    // A forced poll and a force pointer make it due.
    bool force = true;
    scene.fDriver->fShortPolling = 1;
    EXPECT_EQ(scene.fDriver->PollStatus(0, 100, &force), 0);
    EXPECT_GT(scene.fSim.Log().Count(), commands);
    const size_t later = scene.fSim.Log().Count();
    scene.fHw.Disconnect();
    EXPECT_EQ(scene.fDriver->PollStatus(0, 100, nullptr), -18);
    EXPECT_EQ(scene.fSim.Log().Count(), later);

    scene.fDriver->SetInterfaceOnly(nullptr);
    EXPECT_EQ(scene.fDriver->PollStatus(1, 100, nullptr), -1);
}

TEST(QuellmarinHWStatus, BusyThatEndsMarksTheBodySettingsChanged)
{
    sDriverScene scene;
    scene.Word(0x4000);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_TRUE(scene.fDriver->fBusy);
    EXPECT_FALSE(scene.fDriver->fBodySettingsChanged);
    EXPECT_TRUE(scene.fDriver->fShortPolling);   // not ready: the short status again next time
    scene.Word(0x0001);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_FALSE(scene.fDriver->fBusy);
    EXPECT_TRUE(scene.fDriver->fBodySettingsChanged);
    EXPECT_TRUE(scene.fDriver->fReady);
    EXPECT_FALSE(scene.fDriver->fShortPolling);
    // The status event and P come from their bits; the traced read carries the word.
    scene.fDriver->fShortPolling = 1;
    scene.Word(0x0015);
    scene.fDriver->SetTracing(true);
    ASSERT_EQ(scene.Poll(), 0);
    uint32_t entry = 0;
    for (uint32_t n = scene.fDriver->GetTraceCount(); n > 0 && entry >> 24 != 0xA1; --n)
        entry = scene.fDriver->GetTraceEntry(n - 1);
    EXPECT_EQ(entry >> 24, 0xA1u);
    EXPECT_EQ(entry & 0xFFFF, 0x0015u);
    scene.fDriver->SetTracing(false);
    EXPECT_TRUE(scene.fDriver->fStatusEvent);
    EXPECT_TRUE(scene.fDriver->fPictureReady);
    EXPECT_EQ(scene.fDriver->GetShortStatus(), 0x0015);
}

TEST(QuellmarinHWStatus, RemoteActivityStartsRemotePollingExceptOnType4)
{
    for (int32_t type : {1, 4}) {
        sDriverScene scene(type);
        scene.Word(0x0003);
        ASSERT_EQ(scene.Poll(), 0) << type;
        EXPECT_EQ(scene.fDriver->fRemotePolling != 0, type != 4) << type;
        EXPECT_EQ(scene.fDriver->fRemoteActivityTime != 0, type != 4) << type;
    }
}

TEST(QuellmarinHWStatus, RemoteActivityWithoutAPictureRunsOutAfter35Seconds)
{
    sDriverScene scene;
    scene.Word(0x0003);
    ASSERT_EQ(scene.Poll(), 0);
    ASSERT_TRUE(scene.fDriver->fRemotePolling);
    const int32_t reads = scene.PageReads(0x21);

    // While the activity is fresh the short status is not read.
    for (int32_t i = 0; i < 3; ++i)
        ASSERT_EQ(scene.Poll(), 0);
    EXPECT_EQ(scene.PageReads(0x21), reads);
    EXPECT_NE(scene.fDriver->fRemoteActivityTime, 0u);

    scene.fSim.Clock().Advance(35000);
    scene.Word(0x0001);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_EQ(scene.fDriver->fRemoteActivityTime, 0u);
    // Read once to end the remote polling, and once more by the short-status polling that takes
    // over in the same poll.
    EXPECT_EQ(scene.PageReads(0x21), reads + 2);
    EXPECT_FALSE(scene.fDriver->fRemotePolling);
}

TEST(QuellmarinHWStatus, SystemStateOfBacksWithoutTheSystemStatusPage)
{
    // Type 1 gives the page up; type 4 tries it again after each short status read.
    const struct {
        int32_t fType;
        int8_t fState;
        int32_t fSystemReads;   // after three polls
    } cases[] = {{1, -1, 1}, {4, 0, 3}};
    for (const auto& c : cases) {
        sDriverScene scene(c.fType);
        EXPECT_EQ(scene.fDriver->GetSystemStatusState(), -1);
        for (int32_t i = 0; i < 3; ++i) {
            scene.fDriver->fShortPolling = 1;
            EXPECT_EQ(scene.Poll(), 0) << c.fType;
        }
        EXPECT_EQ(scene.fDriver->GetSystemStatusState(), c.fState) << c.fType;
        EXPECT_EQ(scene.PageReads(0x33), c.fSystemReads) << c.fType;
        EXPECT_FALSE(scene.fDriver->IsCameraLinkActive());
    }
}

TEST(QuellmarinHWStatus, StatusPageRefreshFollowsTheLevel)
{
    const struct {
        uint8_t fLevel;
        bool fGood;
        uint32_t fRefreshMs;
    } cases[] = {{49, false, 5000}, {50, true, 5000}, {69, true, 5000}, {70, true, 30000}};
    for (const auto& c : cases) {
        sDriverScene scene;
        sSimStatusValues values = scene.Back().StatusPages().Values();
        values.fLevel = c.fLevel;
        scene.Back().StatusPages().SetValues(values);
        EXPECT_EQ(scene.fDriver->RefreshStatusPage(), c.fGood) << int(c.fLevel);
        EXPECT_EQ(scene.PageReads(0x21), 1);
        // (The clock moves on a little with each command and each reading of it.)
        scene.fSim.Clock().Advance(c.fRefreshMs - 20);
        scene.fDriver->RefreshStatusPage();
        EXPECT_EQ(scene.PageReads(0x21), 1) << int(c.fLevel);
        scene.fSim.Clock().Advance(40);
        scene.fDriver->RefreshStatusPage();
        EXPECT_EQ(scene.PageReads(0x21), 2) << int(c.fLevel);
    }
}

TEST(QuellmarinHWStatus, TemperaturesAreTheMedianOfTheRing)
{
    sDriverScene scene;
    auto setTemperatures = [&](uint16_t first, uint16_t second) {
        sSimStatusValues values = scene.Back().StatusPages().Values();
        values.fTemperatures[0] = first;
        values.fTemperatures[1] = second;
        scene.Back().StatusPages().SetValues(values);
    };
    setTemperatures(30 * 256 + 128, 20 * 256);
    double read[2] = {};
    int32_t count = 2;
    ASSERT_EQ(scene.fDriver->ReadTemperature(read, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(read[0], 30.5);
    EXPECT_DOUBLE_EQ(read[1], 20.0);
    // The first sample fills the rings.
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(scene.fDriver->fTemperatureRings[0][i], 30 * 256 + 128);
        EXPECT_EQ(scene.fDriver->fTemperatureRings[1][i], 20 * 256);
    }

    setTemperatures(41 * 256, 22 * 256);
    ASSERT_EQ(scene.fDriver->ReadTemperature(read, &count), 0);
    setTemperatures(35 * 256, 21 * 256);
    ASSERT_EQ(scene.fDriver->ReadTemperature(read, &count), 0);
    // Three samples: the fourth is read now and replaces the first.
    setTemperatures(33 * 256, 25 * 256);
    double median[2] = {};
    count = 2;
    ASSERT_EQ(scene.fDriver->GetTemperature(median, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(median[0], 35.0);   // 33, 41, 35
    EXPECT_DOUBLE_EQ(median[1], 22.0);   // 25, 22, 21
    // Four samples, read less than 10 s ago: the rings answer without a read.
    const int32_t reads = scene.PageReads(0x21);
    scene.fSim.Clock().Advance(5000);
    count = 1;
    ASSERT_EQ(scene.fDriver->GetTemperature(median, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_DOUBLE_EQ(median[0], 35.0);
    EXPECT_EQ(scene.PageReads(0x21), reads);
}

TEST(QuellmarinHWStatus, OrientationClockAndReadingsFromTheStatusPage)
{
    const struct {
        int32_t fSensorType;
        int16_t fDegrees;
        double fAngle;
    } cases[] = {{8, 270, 270.0}, {4, 270, 0.0}, {6, 0, 90.0}, {6, 45, 135.0}, {9, -90, -90.0}};
    for (const auto& c : cases) {
        sDriverScene scene;
        scene.fDriver->Attach(1, 140, c.fSensorType);
        sSimStatusValues values = scene.Back().StatusPages().Values();
        values.fOrientation = c.fDegrees;
        scene.Back().StatusPages().SetValues(values);
        EXPECT_DOUBLE_EQ(scene.fDriver->GetOrientationAngle(), c.fAngle) << c.fSensorType << " " << c.fDegrees;
    }

    sDriverScene scene;
    CDateTime dateTime;
    ASSERT_EQ(scene.fDriver->GetCameraDateTime(dateTime), 0);
    const sSimDate date = scene.Back().StatusPages().Date();
    EXPECT_EQ(dateTime.GetYear(), date.fYear);
    EXPECT_EQ(dateTime.GetMonth(), date.fMonth);
    EXPECT_EQ(dateTime.GetDay(), date.fDay);
    EXPECT_EQ(dateTime.GetMinute(), date.fMinute);
    ASSERT_EQ(scene.fDriver->SetCameraDateTime(CDateTime(2029, 12, 31, 23, 59, 58, 0)), 0);
    EXPECT_EQ(scene.Back().StatusPages().Date(), (sSimDate{2029, 12, 31, 23, 59, 58}));

    sSimStatusValues values = scene.Back().StatusPages().Values();
    for (uint16_t i = 0; i < 8; ++i)
        values.fMeasurements[i] = uint16_t(1000 + 7 * i);
    scene.Back().StatusPages().SetValues(values);
    int32_t flags = 0;
    int32_t readings[8] = {};
    scene.fSim.Clock().Advance(200);
    int32_t count = 8;
    EXPECT_EQ(scene.fDriver->ReadStatusMeasurements(&flags, readings, &count), 0);
    EXPECT_EQ(count, 8);
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_EQ(readings[i], 1000 + 7 * i) << i;

    // A back that cannot be read: the clock answers -8.
    scene.Back().Faults().Add(sSimFault{-1, 0x21, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, -1});
    EXPECT_EQ(scene.fDriver->GetCameraDateTime(dateTime), -8);
    EXPECT_EQ(scene.fDriver->SetCameraDateTime(dateTime), -8);
    EXPECT_EQ(scene.fDriver->GetOrientationAngle(), 0.0);
}

TEST(QuellmarinHWStatus, CaptureStateWords)
{
    const struct {
        uint8_t fSettingsChanged, fBackNotInitialised, fStatusEvent, fBodySettingsChanged, fStorageChanged,
            fSystemStatusChanged, fRemoteCapture;
        uint32_t fFlags;
        int16_t fRemote;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0x2, 0},
        {1, 0, 0, 0, 0, 0, 0, 0x402, 0},
        {0, 1, 0, 0, 0, 0, 1, 0x402, 1},
        {0, 0, 1, 0, 0, 0, 0, 0x2002, 0},
        {0, 0, 0, 1, 0, 0, 0, 0x2002, 0},
        {0, 0, 0, 0, 1, 0, 0, 0x1002, 0},
        {0, 0, 0, 0, 0, 1, 0, 0x4002, 0},
        {1, 0, 1, 0, 1, 1, 1, 0x7402, 1},
    };
    sDriverScene scene;
    ASSERT_EQ(scene.Poll(), 0);
    CStatusDriver& d = *scene.fDriver;
    for (const auto& c : cases) {
        d.fPollRecord.fSettingsChanged = c.fSettingsChanged;
        d.fBackNotInitialised = c.fBackNotInitialised;
        d.fStatusEvent = c.fStatusEvent;
        d.fBodySettingsChanged = c.fBodySettingsChanged;
        d.fStorageChanged = c.fStorageChanged;
        d.fSystemStatusChanged = c.fSystemStatusChanged;
        d.fPollRecord.fRemoteCapture = c.fRemoteCapture;
        uint32_t flags = 0;
        int16_t zero = 5, remote = 5;
        // Within the interval: the state as it is.
        ASSERT_EQ(d.ReadCaptureState(&flags, &zero, &remote, 100000), 0);
        EXPECT_EQ(flags, c.fFlags) << std::hex << c.fFlags;
        EXPECT_EQ(zero, 0);
        EXPECT_EQ(remote, c.fRemote);
    }
    d.SetInterfaceOnly(nullptr);
    uint32_t flags = 0;
    EXPECT_EQ(d.ReadCaptureState(&flags, nullptr, nullptr, 100), -1);
}

TEST(QuellmarinHWStatus, RemoteStatusWord)
{
    sDriverScene scene;
    sSimStatusValues values = scene.Back().StatusPages().Values();
    values.fLevel = 0x5A;
    scene.Back().StatusPages().SetValues(values);
    scene.fDriver->RefreshStatusPage();
    scene.Word(0x0005);
    scene.fSim.Clock().Advance(200);
    scene.fDriver->fPollRecord.fRemoteCapture = 1;
    const uint64_t word = scene.fDriver->GetRemoteStatus();
    EXPECT_EQ(word, uint64_t(0x5A) | uint64_t(1) << 24 | uint64_t(1) << 40 | uint64_t(1) << 48);
}

TEST(QuellmarinHWStatus, TetherModeToggleAndEvent)
{
    const struct {
        uint32_t fWord;
        bool fToggle;
        uint32_t fAfterToggle;
        bool fEvent;
        uint32_t fAfterEvent;
    } cases[] = {
        {0x00, true, 0x10, false, 0x00},      {0x08, false, 0x08, false, 0x08},
        {0x1F, false, 0x0F, true, 0x0F},      {0x17, true, 0x17, false, 0x17},
        {0xFFF3, true, 0x13, false, 0xFFF3},  {0x1B8, false, 0x08, true, 0x08},
    };
    sDriverScene scene;
    CStatusDriver& d = *scene.fDriver;
    for (const auto& c : cases) {
        d.fPollRecord.fTetherMode = c.fWord;
        EXPECT_EQ(d.TakeStatusToggle(), c.fToggle) << std::hex << c.fWord;
        EXPECT_EQ(d.fPollRecord.fTetherMode, c.fAfterToggle) << std::hex << c.fWord;
        d.fPollRecord.fTetherMode = c.fWord;
        EXPECT_EQ(d.TakeStatusEvent(), c.fEvent) << std::hex << c.fWord;
        EXPECT_EQ(d.fPollRecord.fTetherMode, c.fAfterEvent) << std::hex << c.fWord;
    }
}

TEST(QuellmarinHWStatus, BodyLink)
{
    sDriverScene scene;
    CStatusDriver& d = *scene.fDriver;
    d.fReady = 1;
    EXPECT_TRUE(d.CheckBodyLink(true));
    EXPECT_TRUE(d.fRemotePolling);
    EXPECT_FALSE(d.fShortPolling);
    EXPECT_EQ(d.fRemoteActivityTime, 0u);
    EXPECT_TRUE(d.CheckBodyLink(false));
    EXPECT_FALSE(d.fRemotePolling);
    EXPECT_TRUE(d.fShortPolling);
    EXPECT_NEAR(double(d.fRemoteActivityTime), double(DriverTicks()), 5);

    // The system link in use answers R and switches nothing.
    d.fSystemStatusState = 1;
    d.fRemotePolling = 0;
    EXPECT_TRUE(d.CheckBodyLink(true));
    EXPECT_FALSE(d.fRemotePolling);
    d.fSystemStatusState = -1;

    d.fReady = 0;
    EXPECT_FALSE(d.CheckBodyLink(true));
    // Firmware before 133 and no interface: always linked.
    d.Attach(1, 132);
    EXPECT_TRUE(d.CheckBodyLink(true));
    d.Attach(4, 140);
    d.fReady = 1;
    EXPECT_TRUE(d.CheckBodyLink(true));
    EXPECT_FALSE(d.fRemotePolling);   // never on type 4
    d.SetInterfaceOnly(nullptr);
    d.fReady = 0;
    EXPECT_TRUE(d.CheckBodyLink(true));
}

TEST(QuellmarinHWStatus, AbleToShootAndItsText)
{
    sDriverScene scene;
    CStatusDriver& d = *scene.fDriver;
    char text[64] = {};
    // A multi-shot capture needs the shift table.
    EXPECT_FALSE(d.AbleToShoot(1, false, text, sizeof(text), 0));
    EXPECT_STREQ(text, "AbleToShoot() MS=F ");
    EXPECT_TRUE(d.AbleToShoot(0, false, text, sizeof(text), 0));
    EXPECT_STREQ(text, "AbleToShoot() ");

    // A body without the light meter bit refuses a metered capture.
    d.fBodyPresent = 1;
    d.fBodyStatus.SetType(143);
    d.fBody.fCCap = 0;
    EXPECT_FALSE(d.AbleToShoot(0, true, text, sizeof(text), 0));
    EXPECT_STREQ(text, "AbleToShoot() L=F ");
    d.fBody.fCCap = 2;
    EXPECT_TRUE(d.AbleToShoot(0, true, text, sizeof(text), 0));
    EXPECT_STREQ(text, "AbleToShoot() L=T ");
    d.fBodyPresent = 0;

    // Busy: with the check the back is asked, and still busy it refuses.
    scene.Word(0x4000);
    ASSERT_EQ(scene.Poll(), 0);
    ASSERT_TRUE(d.fBusy);
    EXPECT_TRUE(d.AbleToShoot(0, false, text, sizeof(text), 0));
    scene.fSim.Clock().Advance(200);
    EXPECT_FALSE(d.AbleToShoot(0, false, text, sizeof(text), 1));
    EXPECT_STREQ(text, "AbleToShoot() D=F ");
    scene.Word(0x0001);
    scene.fSim.Clock().Advance(200);
    EXPECT_TRUE(d.AbleToShoot(0, false, text, 12, 1));
    EXPECT_STREQ(text, "AbleToShoot");   // cut to the buffer
    // Not connected: no.
    scene.fHw.Disconnect();
    EXPECT_FALSE(d.AbleToShoot(0, false, nullptr, 0, 0));
}

TEST(QuellmarinHWStatus, SystemStatusPageIsTranslatedWhenItChanges)
{
    sDriverScene scene(1, true);
    CStatusDriver& d = *scene.fDriver;
    sSimBodyValues body = scene.Back().StatusPages().Values().fBody;
    body.fTethered = 1;
    body.fShutterCode = -60;
    body.fApertureCode = 48;
    body.fIso = 400;
    body.fSymbols = 0x05;                                       // flags 1 and 3
    body.fFieldWord = 3u << 16 | 2u << 11 | 3u << 8 | 0x19;     // focus code 3, meter 2, mode 3
    body.fErrorNumber = 0;
    scene.Back().Status().SetBody(body);
    TakeLogEntries();

    ASSERT_EQ(d.GetSystemStatusState(), -1);
    ASSERT_EQ(scene.Poll(), 0);
    // The first read fixes the page's length and puts the page in use.
    EXPECT_EQ(d.GetSystemStatusState(), 1);
    EXPECT_TRUE(d.IsCameraLinkActive());
    EXPECT_EQ(d.fSystemStatusPage->GetFixedLength(), scene.Back().StatusPages().SystemStatusLength());
    EXPECT_EQ(scene.PageReads(0x21), 0);

    EXPECT_EQ(d.fBody.fShutter, ShutterCodeToRational(-60));
    EXPECT_EQ(d.fBody.fAperture, ApertureCodeToRational(48));
    EXPECT_NEAR(scene.fCamera.GetISO(), 400, 1e-9);
    EXPECT_EQ(d.fBodyStatus.fLightmeterMode, 2);
    EXPECT_EQ(d.fBodyStatus.fExposureMode, 3);
    EXPECT_EQ(d.fBodyStatus.fFocusMode, 0);
    EXPECT_EQ(d.fBody.fFocusModeMask, 0x7u);
    EXPECT_TRUE(d.fBodyStatus.fSymbolFlags[0]);
    EXPECT_FALSE(d.fBodyStatus.fSymbolFlags[1]);
    EXPECT_TRUE(d.fBodyStatus.fSymbolFlags[2]);
    EXPECT_EQ(d.fBodyStatus.fSymbolValue6, 1);
    EXPECT_EQ(d.fBodyStatus.fSymbolValue7, 2);
    EXPECT_TRUE(d.fBodyStatus.fSymbolFlag8);
    EXPECT_EQ(d.fBodyStatus.fSymbolValue9, 3);
    EXPECT_EQ(d.fBodyStatus.fTetheredState, 1);
    EXPECT_TRUE(d.fReady);
    EXPECT_TRUE(d.fBodySettingsChanged);
    EXPECT_TRUE(d.fSystemStatusChanged);
    std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "SetISOValue(400 TranslateSystemStatus)"));
    // The first tethered state (after "none") is not reported.
    EXPECT_FALSE(LogHas(log, "TranslateSystemStatus tethered"));

    // The same 17 bytes again: the body record is left alone and bit 13 stays clear.
    d.fBodySettingsChanged = 0;
    d.ClearBodyEvent();
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_FALSE(d.fBodySettingsChanged);
    EXPECT_FALSE(d.fSystemStatusChanged);
    EXPECT_TRUE(TakeLogEntries().empty());

    // A changed page: ISO within half a step leaves the gains; focus codes 4 and 5 are passed
    // over; a tethered state other than the tether mode is reported with the error number.
    body.fIso = 400;
    body.fFieldWord = 4u << 16 | 2u << 11 | 3u << 8;
    body.fTethered = 3;
    body.fErrorNumber = -7;
    scene.Back().Status().SetBody(body);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_EQ(d.fBodyStatus.fFocusMode, 0);
    EXPECT_EQ(d.fBodyStatus.fTetheredState, 3);
    EXPECT_TRUE(d.fSystemStatusChanged);
    // The back reported the body change through its flags (bit 3): the status event and bit 13.
    EXPECT_TRUE(d.fStatusEvent);
    EXPECT_TRUE(d.fBodySettingsChanged);
    log = TakeLogEntries();
    EXPECT_FALSE(LogHas(log, "SetISOValue"));
    EXPECT_TRUE(LogHas(log, "CQuellmarinHW::TranslateSystemStatus tethered = 3"));
    EXPECT_TRUE(LogHas(log, "CQuellmarinHW::TranslateSystemStatus errorNo = -7"));

    // Focus code 6 is focus mode 3; the mask, once set, stays.
    body.fFieldWord = 6u << 16 | 2u << 11 | 3u << 8;
    scene.Back().Status().SetBody(body);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_EQ(d.fBodyStatus.fFocusMode, 3);
    EXPECT_EQ(d.fBody.fFocusModeMask, 0x7u);
}

TEST(QuellmarinHWStatus, SystemStatusFlagsBecomeStatusBits)
{
    const struct {
        uint16_t fFlags;
        bool fReady, fBusy, fLiveVideo;
    } cases[] = {
        {0x04, true, false, false}, {0x01, false, true, false}, {0x02, false, true, false},
        {0x80, false, true, false}, {0x14, true, true, true},  {0x00, false, false, false},
    };
    for (const auto& c : cases) {
        sDriverScene scene(1, true);
        scene.Back().Status().FollowModel(false);
        sSimStatusValues values = scene.Back().StatusPages().Values();
        values.fEventFlags = c.fFlags;
        scene.Back().StatusPages().SetValues(values);
        scene.fDriver->fBody.fLvCap = 1;
        scene.fDriver->fBodyStatus.SetType(143);
        ASSERT_EQ(scene.Poll(), 0);
        EXPECT_EQ(scene.fDriver->fReady != 0, c.fReady) << c.fFlags;
        EXPECT_EQ(scene.fDriver->fBusy != 0, c.fBusy) << c.fFlags;
        EXPECT_EQ(scene.fDriver->fLiveVideoPicturePending != 0, c.fLiveVideo) << c.fFlags;
    }
}

TEST(QuellmarinHWStatus, CardWatchRereadsTheCardAndMarksTheStorageChanged)
{
    sDriverScene scene;
    CStatusDriver& d = *scene.fDriver;
    ASSERT_NE(scene.Back().Page(0x27), nullptr);
    auto poll = [&] {
        d.fShortPolling = 1;
        return scene.Poll();
    };
    // Never read: the first ready poll reads the card.
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(scene.PageReads(0x27), 1);
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(scene.PageReads(0x27), 1);   // young card information

    // The same card after 15 s: read again, nothing changed.
    scene.fSim.Clock().Advance(15000);
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(scene.PageReads(0x27), 2);
    EXPECT_FALSE(d.fStorageChanged);

    // Other card values: the storage changed.
    SimAux(scene.Back()).fCard.fStorageValues[0] = 77;
    scene.fSim.Clock().Advance(15000);
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(scene.PageReads(0x27), 3);
    EXPECT_TRUE(d.fStorageChanged);

    // While the storage change is pending the card is not read; a card taken out brings the
    // next read forward as soon as the change is taken.
    SimAux(scene.Back()).fCard.fFlags[0] = 0;
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(scene.PageReads(0x27), 3);
    d.fStorageChanged = 0;
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(scene.PageReads(0x27), 4);
}

// The controller's thread polls while another reads and changes the state flags and polls too;
// every poll is whole and the flags stay readable (run under ThreadSanitizer by hand).
TEST(QuellmarinHWStatus, PollsAndStateReadsFromTwoThreads)
{
    sDriverScene scene(1, true);
    CStatusDriver& d = *scene.fDriver;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> failures{0};
    std::thread other([&] {
        while (!stop) {
            uint32_t flags = 0;
            int16_t zero = 0, remote = 0;
            if (d.ReadCaptureState(&flags, &zero, &remote, 1000000) != 0 || (flags & 2) == 0)
                ++failures;
            d.TakeStatusEvent();
            d.ClearBodyEvent();
            d.GetShortStatus();
            d.IsCameraLinkActive();
            d.GetRemoteStatus();
        }
    });
    sSimBodyValues body = scene.Back().StatusPages().Values().fBody;
    for (int32_t i = 0; i < 200; ++i) {
        body.fApertureCode = uint8_t(24 + i % 40);
        scene.Back().Status().SetBody(body);
        EXPECT_EQ(scene.Poll(), 0);
    }
    stop = true;
    other.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(d.IsCameraLinkActive());
    EXPECT_EQ(d.fBody.fAperture, ApertureCodeToRational(24 + 199 % 40));
}

// The whole road: a plain protocol object identifies the back, the camera swaps in the driver,
// which initialises and polls the system status page.
TEST(QuellmarinHWStatus, IdentifiedBackIsPolledThroughItsSystemStatusPage)
{
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    CSimFixture sim(BackConfig(true));
    sim.Back().Status().FollowModel(true);
    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    hw.Connect();
    CDriverCamera camera;
    CCameraHW* base = camera.GetHW();
    base->SetTimeSource(&DriverTicks);
    base->SetHWMutex(NewMutex());
    base->SetInterface(&hw);
    ASSERT_TRUE(base->CheckDevice(false));
    ASSERT_EQ(base->GetDeviceType(), 1);
    ASSERT_TRUE(camera.CCamera::SetHW(0, 0));
    CCameraHW* driver = camera.GetHW();
    ASSERT_STREQ(driver->GetDeviceId(), "Qlm");

    sim.Clock().Advance(1000);
    ASSERT_EQ(driver->PollStatus(0, 100, nullptr), 0);
    EXPECT_TRUE(driver->IsCameraLinkActive());
    uint32_t flags = 0;
    int16_t zero = 0, remote = 0;
    sim.Clock().Advance(1000);
    ASSERT_EQ(driver->ReadCaptureState(&flags, &zero, &remote, 100), 0);
    // Initialised at level 1 only: the back counts as not initialised; the first page changed
    // the body settings and the body record.
    EXPECT_EQ(flags, 0x402u | 0x2000u | 0x4000u);
    EXPECT_EQ(remote, 0);
}

// A picture released on the camera side: the slot model's filling slot is remote activity, the
// driver polls the slot list and reports P once the picture is complete.
TEST(QuellmarinHWStatus, RemotePictureFromTheSlotModel)
{
    sDriverScene scene;
    CStatusDriver& d = *scene.fDriver;
    CSimSlots& slots = scene.Back().Slots();
    slots.SetSlotCount(4);
    slots.ScriptRemoteExposure(scene.Now() + 10, 200000, 2000);
    scene.fSim.Clock().Advance(20);
    EXPECT_EQ(scene.Back().Status().Word(scene.Now(), false) & 0x7, CSimStatus::kReady | CSimStatus::kRemoteActivity);

    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_TRUE(d.fRemotePolling);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_TRUE(d.fRemotePolling);
    EXPECT_FALSE(d.fPictureReady);
    EXPECT_EQ(d.fPollRecord.fRemoteCapture, 0);

    scene.fSim.Clock().Advance(2500);
    EXPECT_EQ(scene.Back().Status().Word(scene.Now(), false) & 0x7, CSimStatus::kReady | CSimStatus::kPictureReady);
    ASSERT_EQ(scene.Poll(), 0);
    EXPECT_TRUE(d.fPictureReady);
    EXPECT_EQ(d.fPollRecord.fRemoteCapture, 1);
    EXPECT_GT(d.GetNextRemoteImageId(), 0);
}
