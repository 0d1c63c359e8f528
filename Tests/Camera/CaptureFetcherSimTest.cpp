// The capture fetcher over the first-generation driver and the simulated back: remote captures
// scripted on the back's slots, their header blocks and data served by the back's reads.
#include "../Device/DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "USimReads.h"
#include "USimSlots.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {
constexpr uint32_t kHeaderLength = 65536;

class CFetchDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    void SetHeaderSize(uint32_t size) { fStorage.fHeaderSize = size; }
};

struct sRemotePicture {
    int32_t fId = 0;
    std::vector<uint8_t> fHeader, fData, fSamples;
};

sRemotePicture RemotePicture(int32_t id, bool compressed)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 10;
    parameters.fWidth = 64;
    parameters.fHeight = 48;
    parameters.fCalibration = "none";
    parameters.fEncoding = compressed ? 3 : 1;
    parameters.fCaptureId = uint32_t(id);
    parameters.fSeed = uint32_t(id);
    parameters.fPreviewWidth = 16;
    parameters.fPreviewHeight = 12;
    sCaptureResult capture;
    EXPECT_EQ(MakeCapture(parameters, capture), 0);
    sRemotePicture picture;
    picture.fId = id;
    picture.fHeader = CSimReads::HeaderOf(capture);
    picture.fHeader.resize(kHeaderLength, 0);
    picture.fData.assign(capture.fBytes.begin() + capture.fRawOffset,
                         capture.fBytes.begin() + capture.fRawOffset + capture.fRawByteCount);
    picture.fSamples.resize(capture.fSamples.size() * 2);
    std::memcpy(picture.fSamples.data(), capture.fSamples.data(), picture.fSamples.size());
    return picture;
}
}   // namespace

TEST(CaptureFetcherSim, RemoteCapturesOfTheFirstGenerationArriveWhole)
{
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        CInstalledDebugManager<> debug;
        sDefaultPreferences preferences;
        sSimBackConfig config;
        config.fFirmwareRevision = 170;
        config.fSystemStatusPage = false;
        CSimFixture sim(config);
        CHWInterfaceSCSITaskMac hw;
        CDriverCamera camera;
        CFetchDriver* driver = InstallDriver<CFetchDriver>(camera, hw);
        driver->Attach(1, 170);
        driver->SetHeaderSize(kHeaderLength);
        CSimSlots& slots = sim.Back().Slots();
        slots.SetSlotCount(4);
        std::vector<sRemotePicture> pictures;
        for (int32_t id : {31, 32, 33}) {
            pictures.push_back(RemotePicture(id, compressed));
            const sRemotePicture& picture = pictures.back();
            CSimReads& reads = sim.Back().Reads();
            slots.SetNextImageId(uint32_t(id));
            slots.ScriptRemoteExposure(0, uint32_t(picture.fData.size()), 0, [&reads, picture](uint32_t slot, uint32_t) {
                reads.SetPicture(slot, picture.fData);
                reads.SetHeader(slot, picture.fHeader);
            });
            slots.Snapshot();
        }
        int32_t count = 0;
        ASSERT_TRUE(driver->PollForRemoteExposures(false, &count));
        ASSERT_EQ(count, 3);

        CTaskManagerMac manager;
        CCaptureFetcher fetcher(driver, &manager);
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
        while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_FALSE(fetcher.IsFetchBusy());
        EXPECT_EQ(fetcher.CountCaptures(false), 3);
        for (const sRemotePicture& picture : pictures) {
            SCOPED_TRACE(picture.fId);
            CCaptureData* capture = fetcher.CaptureDataForID(picture.fId);
            ASSERT_NE(capture, nullptr);
            EXPECT_EQ(fetcher.IsDecompressing(picture.fId), compressed);
            std::vector<uint8_t> bytes(picture.fSamples.size() + 100);
            bool end = false, error = false;
            const int32_t n = fetcher.ReadCaptureData(picture.fId, bytes.data(), int32_t(bytes.size()), &end, &error);
            bytes.resize(size_t(std::max(n, 0)));
            EXPECT_EQ(bytes, picture.fSamples);
            EXPECT_FALSE(error);
        }
    }
}
