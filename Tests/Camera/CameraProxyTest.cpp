// The camera proxy over a camera without a device, as the application starts it.
#include "UCamera.h"
#include "UCameraImage.h"
#include "UCameraProxyDirect.h"
#include "UFileReference.h"
#include "UPreferences.h"
#include "UStream.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

namespace {

class CCountedCamera : public CCamera {
public:
    explicit CCountedCamera(int32_t* deleted) : fDeleted(deleted) {}
    ~CCountedCamera() override { ++*fDeleted; }
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "4.2 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

private:
    int32_t* fDeleted;
};

// A proxy whose cached values a test sets, and which counts the camera's initialisations.
class CTestProxy : public CCameraProxyDirect {
public:
    explicit CTestProxy(CCamera* camera) : CCameraProxyDirect(camera, nullptr, nullptr, 0) {}
    void SetGains(bool identity, double gain, double factor)
    {
        fIdentityValid = identity;
        fCaptureGain = gain;
        fChannelFactor[1] = factor;
    }
    int32_t InitCamera(CProgress* progress) override
    {
        ++fInitialisations;
        return CCameraProxyDirect::InitCamera(progress);
    }
    int32_t fInitialisations = 0;
};

}   // namespace

TEST(CameraProxy, WithoutADeviceAnswersNoCamera)
{
    int32_t deleted = 0;
    {
        auto* camera = new CCountedCamera(&deleted);
        CTaskManagerMac manager;
        CTestProxy proxy(camera);
        EXPECT_EQ(proxy.GetCamera(), camera);
        EXPECT_EQ(proxy.GetVersionString(), "4.2 Test");
        ASSERT_NE(proxy.GetCameraImage(), nullptr);
        camera->SetTaskManager(&manager);
        proxy.SetGains(true, 2.0, 1.5);
        proxy.SetCameraBodyType(120);

        // The first poll reports that there is no camera and clears the cached state; later
        // polls report nothing and hand the camera's task manager to the camera image.
        EXPECT_EQ(proxy.PollEvent(), 6);
        EXPECT_FALSE(proxy.IsIdentityValid());
        EXPECT_EQ(proxy.GetCaptureGain(1), 1.0);
        EXPECT_EQ(proxy.GetCameraImage()->GetTaskManager(), nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(proxy.PollEvent(), 0);
        EXPECT_EQ(proxy.GetCameraImage()->GetTaskManager(), &manager);

        int32_t status = 7;
        bool dontDraw = false;
        EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status), -1);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(proxy.GetCameraBodyType(), 99);
        EXPECT_EQ(proxy.GetMaxBlockSize(), 0x10000u);
        EXPECT_EQ(proxy.Tether(1, true), -1);
        EXPECT_EQ(proxy.TransferFromCameraStorage(CFileSpec("/tmp/x.vxf"), 1, nullptr, -1), -4);
        EXPECT_EQ(proxy.WriteKV(CFileSpec("/tmp/x.kvw")), 0x00C80005);
        EXPECT_EQ(proxy.UpgradeCameraBodyFirmware(nullptr, CFileSpec("/tmp/f"), nullptr, false), 134);
        EXPECT_FALSE(proxy.IsReadyForCapture(false));
        EXPECT_FALSE(proxy.CanCaptureType(false, 0));
        EXPECT_FALSE(proxy.IsInterfaceConnected());
        EXPECT_EQ(proxy.GetImageDirectory(), nullptr);
        int32_t width = 5, height = 5;
        proxy.GetPreviewSize(width, height);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
        // The camera's own halves: the busy flag, the GPS stack.
        EXPECT_TRUE(proxy.SetBusy(true));
        EXPECT_TRUE(proxy.IsBusy());
        EXPECT_TRUE(proxy.SetBusy(false));
        EXPECT_FALSE(camera->IsBusy());
        EXPECT_EQ(proxy.GetGPSStack(), camera->GetGPSStack());
        EXPECT_EQ(proxy.GetMultiShot(), nullptr);
        camera->SetTaskManager(nullptr);
        proxy.GetCameraImage()->SetTaskManager(nullptr);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(CameraProxy, CaptureGainOfAChannel)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    const struct {
        bool fIdentity;
        double fGain, fFactor;
        int32_t fChannel;
        double fExpected;
    } cases[] = {
        {true, 2.0, 1.5, 1, 3.0},
        {true, 2.0, 0.0, 1, 2.0},
        {true, 2.0, 1.5, -1, 2.0},      // 0xFFFF: the overall gain
        {true, 2.0, 1.5, 3, 2.0},
        {false, 2.0, 1.5, 1, 1.0},      // no identity yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fChannel);
        proxy.SetGains(c.fIdentity, c.fGain, c.fFactor);
        EXPECT_DOUBLE_EQ(proxy.GetCaptureGain(c.fChannel), c.fExpected);
    }
}

TEST(CameraProxy, CaptureSettingsInitialiseTheCameraOnce)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    CPreferences preferences;
    preferences.SetCaptureAperture(36);
    preferences.SetCaptureShutter(-12);
    preferences.SetCaptureISO(200);
    preferences.SetCameraGains(1.25, 1.0, 0.75);
    preferences.SetNewPreviewSize25(2);
    proxy.ApplyCaptureSettings(&preferences);
    proxy.ApplyCaptureSettings(&preferences);
    EXPECT_EQ(proxy.fInitialisations, 1);
    const sCaptureSettings& settings = proxy.GetCaptureSettings();
    EXPECT_EQ(settings.fAperture, 36);
    EXPECT_EQ(settings.fShutter, -12);
    EXPECT_EQ(settings.fISO, 200);
    EXPECT_EQ(settings.fGains[0], 1.25);
    EXPECT_EQ(settings.fGains[2], 0.75);
    EXPECT_EQ(settings.fPreviewSize, 2);
    // A locked balance clears the capture gains when the camera is initialised.
    CTestProxy locked(new CCountedCamera(&deleted));
    locked.SetColorBalanceLocked(true);
    locked.ApplyCaptureSettings(&preferences);
    EXPECT_EQ(locked.GetCaptureSettings().fGains[0], 0.0);
    // Written back under the same keys.
    CPreferences copy;
    proxy.CopyCaptureSettings(&copy);
    EXPECT_EQ(copy.GetCaptureISO(), 200);
    EXPECT_EQ(copy.GetNewPreviewSize25(), 2);
}
