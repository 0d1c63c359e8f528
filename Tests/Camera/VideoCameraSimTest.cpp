// The CCD live-video processor against the simulated back of each generation with its driver, on
// the virtual clock: the stream starts, frames arrive at the interval, each frame read equals the
// frame the back built from its scene, a mode change waits for the next frame, and stop ends it.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UPreferences.h"
#include "UProtocolR36HW.h"
#include "UProtocolX1006HW.h"
#include "UQuellmarinHW.h"
#include "URawImageBuffer.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "USimStatusModel.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

template <class tBase>
class CLiveDriver : public tBase {
public:
    using tBase::tBase;
    void Attach(int32_t sensorType, int32_t deviceType, uint32_t revision)
    {
        this->fConnectionMode = 1;
        this->fDeviceType = deviceType;
        this->fIdentified = true;
        this->fDeviceInfo.fValid = 1;
        this->fDeviceInfo.fFirmwareRevision = revision;
        this->fBackInfo.fValid = 1;
        this->fBackInfo.fSensorType = sensorType;
        this->fBackInfo.fBackProductCode = 20;
        this->fBodyStatus.SetType(143);
        this->fBody.fLvCap = 1;
    }
};

class CSimLiveCamera : public CDriverCamera {};

sSimBackConfig LiveConfig(eSimGeneration generation, int32_t sensorType, uint16_t revision)
{
    sSimBackConfig config;
    config.fGeneration = generation;
    config.fFirmwareRevision = revision;
    config.fSensorType = sensorType;
    config.fSystemStatusPage = false;
    return config;
}

// A scene whose brightness rises with the frame number, with a vertical edge.
uint16_t Scene(int32_t row, int32_t column, uint32_t frame)
{
    return uint16_t(1000 + 40 * frame + (column > 900 ? 8000 : 0) + (row % 13) * 3);
}

template <class tDriver>
struct sSimLive {
    sSimLive(eSimGeneration generation, int32_t deviceType, uint16_t revision, int32_t sensorType = 8)
        : fSim(LiveConfig(generation, sensorType, revision))
    {
        gPreferences = &fPreferences;
        fDriver = InstallDriver<tDriver>(fCamera, fHw);
        fDriver->Attach(sensorType, deviceType, revision);
        fSim.Back().Status().FollowModel(true);
        fSim.Clock().Advance(1000);
        EXPECT_TRUE(fCamera.SetupSensorGeometry(sensorType, 0));
        SimAux(fSim.Back()).fLiveVideo.fReferenceRows = 4;
        fLive = SimLiveVideo(fSim.Back());
        fLive->SetScene(&Scene);
        fVideo = std::make_unique<CVideoCamera>(&fCamera, 0);
    }
    ~sSimLive()
    {
        fVideo.reset();
        gPreferences = fSaved;
    }
    // Lets one interval pass and polls; whether a frame was reported.
    bool NextFrame()
    {
        fSim.Clock().Advance(int64_t(SimAux(fSim.Back()).fLiveVideo.fIntervalMs) + 5);
        bool reported = false;
        for (int i = 0; i < 3 && !reported; ++i)
            reported = fVideo->Poll();
        return reported;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fCameraPreferences;
    CPreferences fPreferences;
    CPreferences* fSaved = gPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CSimLiveCamera fCamera;
    tDriver* fDriver = nullptr;
    CSimLiveVideo* fLive = nullptr;
    std::unique_ptr<CVideoCamera> fVideo;
};

template <class tDriver>
void RunLiveVideo(eSimGeneration generation, int32_t deviceType, uint16_t revision)
{
    sSimLive<tDriver> s(generation, deviceType, revision);
    SCOPED_TRACE(deviceType);
    ASSERT_TRUE(s.fVideo->Start());
    EXPECT_TRUE(s.fCamera.IsBusy());
    EXPECT_EQ(SimAux(s.fSim.Back()).fLiveVideo.fRunning, 1);
    const sLiveVideoParameters& p = s.fVideo->GetModeRecord(0).fParameters;
    EXPECT_EQ(p.fFirstImageRow, 4);
    EXPECT_EQ(uint32_t(p.fRowWidth), s.fLive->FrameWidth());
    EXPECT_EQ(uint32_t(p.fRowCount), s.fLive->FrameRows());
    EXPECT_EQ(SimAux(s.fSim.Back()).fLiveVideo.fIntervalMs, uint32_t(p.fInterval));

    int32_t reported = 0;
    for (int32_t k = 0; k < 8; ++k) {
        if (!s.NextFrame())
            continue;
        ++reported;
        const std::vector<uint8_t> expected = s.fLive->BuildFrame(s.fLive->FramesReported());
        const uint8_t* data = s.fVideo->GetHalfData(s.fVideo->GetLastHalf());
        ASSERT_EQ(expected.size(), size_t(p.fFrameBytes));
        // The driver moves whole 512-byte units.
        const size_t whole = expected.size() - expected.size() % 512;
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + ptrdiff_t(whole), data)) << k;
    }
    EXPECT_GE(reported, 4);

    // A mode change while running takes effect at the next frame signal.
    EXPECT_TRUE(s.fVideo->SetMode(1));
    EXPECT_FALSE(s.NextFrame());
    EXPECT_EQ(s.fVideo->GetMode(), 1);
    EXPECT_EQ(s.fVideo->GetModeRecord(1).fParameters.fSamplingFactor, 1);
    EXPECT_TRUE(s.NextFrame() || s.NextFrame());

    EXPECT_TRUE(s.fVideo->Stop());
    EXPECT_FALSE(s.fCamera.IsBusy());
    EXPECT_EQ(SimAux(s.fSim.Back()).fLiveVideo.fRunning, 0);
}

}   // namespace

TEST(VideoCameraSim, FramesReadEqualTheFramesTheBackBuilt)
{
    RunLiveVideo<CLiveDriver<CQuellmarinHW>>(eSimGeneration::kFirstGeneration, 1, 140);
    RunLiveVideo<CLiveDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3, 200);
    RunLiveVideo<CLiveDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4, 200);
}
