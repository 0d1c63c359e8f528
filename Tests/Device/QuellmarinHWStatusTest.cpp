// The first-generation driver's status polling against a simulated back on the virtual clock:
// the poll's state machine, the system status translation into the body record and the camera's
// values, the status page with its temperature history, the capture-state words and the toggles;
// and the camera controller's setters that the translation pushes into.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "URawImageBuffer.h"
#include "USimPagesAux.h"
#include "USimPagesStatus.h"
#include "USimStatusModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::string Key(const char* name)
{
    return name;
}

void SetDebugKey(CDebugManager& manager, const char* name, double value = 1)
{
    std::string key = Key(name);
    manager.SetKey(key, false, value);
}

// The default camera preferences as the global ones while it lives.
struct sDefaultPreferences {
    sDefaultPreferences() : fSaved(gCameraPreferences) { gCameraPreferences = &fPreferences; }
    ~sDefaultPreferences() { gCameraPreferences = fSaved; }
    CCameraPreferences fPreferences;
    CCameraPreferences* fSaved;
};

// A protocol object that reports a connection mode and a sensor type, for the camera's ISO.
class CModeHW : public CCameraHW {
public:
    CModeHW(int32_t mode, int32_t sensorType) : fSensorType(sensorType) { fConnectionMode = mode; }
    int32_t GetSensorType() override { return fSensorType; }
    int32_t fSensorType;
};

class CSettingsCamera : public CCameraMac {
public:
    CSettingsCamera() : CCameraMac(nullptr, nullptr, nullptr) {}
    void SetHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The camera's setters for what the device layer pushes.

TEST(CameraSettings, ISOBecomesTheRawBufferGains)
{
    CInstalledDebugManager<> debug;
    SetDebugKey(debug.fManager, "SynchCamera");
    sDefaultPreferences preferences;
    CSettingsCamera camera;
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
    CSettingsCamera camera;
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
