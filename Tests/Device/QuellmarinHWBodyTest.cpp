// The first-generation driver and the camera body behind its back: synchronisation item by item,
// the body's events, the display set-up and the body settings, against the simulated body.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCamera.h"
#include "UCameraBodyStatus.h"
#include "UHWInterface.h"
#include "UQuellmarinHW.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class CSettingsCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

class CBodyDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    void SetBodySettingsChanged(bool changed) { fBodySettingsChanged = changed ? 1 : 0; }
    void SetPending(int32_t index) { fPendingBody[index] = 1; }
    bool AnyPending() const
    {
        for (uint8_t flag : fPendingBody)
            if (flag)
                return true;
        return false;
    }
    bool BodySettingsChanged() const { return fBodySettingsChanged != 0; }
    void SetBackNotInitialised(bool flag) { fBackNotInitialised = flag ? 1 : 0; }
};

}  // namespace

// Without a device no body supports the synchronisation: every item but "NoCamera" clears
// body-settings-changed and answers false; "NoCamera" forgets the body.
TEST(QuellmarinHWBody, WithoutADeviceOnlyNoCameraIsDone)
{
    CInstalledDebugManager<> debug;
    std::string key = "SynchCamera";
    debug.fManager.SetKey(key, false, 1);
    CSettingsCamera camera;
    CCameraHW base(&camera);
    CBodyDriver driver(base);
    driver.GetCameraBodyStatus(true)->SetType(120);
    driver.GetCameraBodyStatus(true)->SetFocusMode(2);

    for (int32_t item : {0, 1, 3, 8, 12}) {
        driver.SetBodySettingsChanged(true);
        int32_t status = 7;
        TakeLogEntries();
        EXPECT_FALSE(driver.SynchronizeWithCamera(&status, item)) << item;
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(driver.BodySettingsChanged());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "SynchronizeWithCamera() Done=F ")) << item;
    }
    EXPECT_EQ(driver.GetCameraBodyType(), 120) << "the body is kept";

    // NoCamera: done when no body settings were waiting; shutter and aperture 0 handed to the
    // camera, the record reset, every pending flag cleared.
    driver.SetPending(CQuellmarinHW::kPendShutter);
    driver.SetPending(CQuellmarinHW::kPendStep);
    int32_t status = 7;
    TakeLogEntries();
    EXPECT_TRUE(driver.SynchronizeWithCamera(&status, 9));
    auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "SynchronizeWithCamera() Done=T NoCamera T"));
    EXPECT_TRUE(LogHas(entries, "SetCameraShutterValue(0/0 SynchronizeWithCamera)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraApertureValue(0/0 SynchronizeWithCamera)"));
    EXPECT_FALSE(driver.AnyPending());
    EXPECT_EQ(driver.GetCameraBodyStatus(true)->fFocusMode, CCameraBodyStatus::kUnknown);
    EXPECT_EQ(driver.GetCameraBodyType(), CCameraBodyStatus::kWritableBody);

    driver.SetBodySettingsChanged(true);
    TakeLogEntries();
    EXPECT_FALSE(driver.SynchronizeWithCamera(&status, 9));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "SynchronizeWithCamera() Done=F NoCamera F"));
    EXPECT_FALSE(driver.BodySettingsChanged());
}

// Losing an initialised back forgets its body through the same item.
TEST(QuellmarinHWBody, LosingAnInitialisedBackForgetsTheBody)
{
    CInstalledDebugManager<> debug;
    std::string key = "SynchCamera";
    debug.fManager.SetKey(key, false, 1);
    CHWInterfaceVirtual hw;
    for (bool initialised : {false, true}) {
        CCameraHW base;
        CBodyDriver driver(base);
        driver.SetInterface(&hw);
        driver.SetIdentified(true);
        driver.SetBackNotInitialised(!initialised);
        TakeLogEntries();
        driver.SetInterface(nullptr);
        EXPECT_FALSE(driver.IsOpen());
        EXPECT_EQ(LogHas(TakeLogEntries(), "NoCamera"), initialised);
    }
}
