#pragma once
// What the controller's capture tests on the simulated back share.
#include "../Device/DriverTestSupport.h"
#include "SimFixture.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureManager.h"
#include "USimBack.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimSlots.h"
#include "UProgress.h"
#include "URawImageBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// The simulated back made ready for the controller's captures: eight slots, a status word that
// tells its last capture is complete, and its pictures of the scene (a 200 ms readout, the
// samples alone); the clock a second on from the start is left to the caller.
inline std::unique_ptr<CSimPictures> ReadySimBackForCaptures(CSimFixture& sim)
{
    sim.Back().Slots().SetSlotCount(8);
    sSimStatusValues status = sim.Back().StatusPages().Values();
    status.fStatusWord = 1;
    sim.Back().StatusPages().SetValues(status);
    auto pictures = std::make_unique<CSimPictures>(sim.Back());
    pictures->SetReadoutTime(200);
    pictures->SetSamplesOnly(true);
    return pictures;
}

// A back of firmware revision 200 reporting on its own status pages, whose pictures are small
// captures (240 x 160, a 24 x 16 preview, `encoding` 1 uncompressed) of sensor type `sensorType`.
inline sSimBackConfig SmallCaptureBackConfig(int32_t sensorType, int32_t encoding = 1)
{
    sSimBackConfig config;
    config.fFirmwareRevision = 200;
    config.fSystemStatusPage = false;
    config.fSensorType = sensorType;
    sCaptureParameters& p = config.fScene.Parameters();
    p.fWidth = 240;
    p.fHeight = 160;
    p.fPreviewWidth = 24;
    p.fPreviewHeight = 16;
    p.fReservedGap = 0;
    p.fEncoding = encoding;
    return config;
}

// A first-generation driver of a back attached in normal mode, with a sensor-shift table of
// whole-pixel steps on a 4 x 4 grid and whole reads.
class CGridShiftSimDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fPartialRead;
    using CQuellmarinHW::fStorage;

    void Prepare()
    {
        Attach(1, 200);
        fBackInfo.fShift.fPresent = 1;
        for (int32_t i = 0; i < sShiftTable::kEntries; ++i) {
            fBackInfo.fShift.fEntries[i].fX = int16_t((i % 4) * 256);
            fBackInfo.fShift.fEntries[i].fY = int16_t((i / 4) * 256);
        }
        fPartialRead = 0;
    }
};

// The previews the preview target was shown: how many, and the last one (16-bit RGB) with its
// kind.
struct sShownPreview {
    int32_t fCalls = 0;
    int32_t fWidth = 0, fHeight = 0, fKind = -1;
    std::vector<uint16_t> fPixels;

    static void Receive(int32_t width, int32_t height, int32_t, int32_t, const uint16_t* pixels, void* data, double,
                        const sCaptureSettingsBlock*, int32_t kind)
    {
        auto* shown = static_cast<sShownPreview*>(data);
        ++shown->fCalls;
        shown->fWidth = width;
        shown->fHeight = height;
        shown->fKind = kind;
        shown->fPixels.assign(pixels, pixels ? pixels + size_t(width) * size_t(height) * 3 : pixels);
    }
    uint16_t At(int32_t x, int32_t y, int32_t c) const { return fPixels[(size_t(y) * fWidth + size_t(x)) * 3 + size_t(c)]; }
};

// A progress whose cancel question runs the test's poll (the application's event poll).
class CPollingProgress : public CProgress {
public:
    bool IsCancelled() override { return fPoll && fPoll(); }
    std::function<bool()> fPoll;
};

// The event poll's part for pictures released on the body: the fetch started whenever the back
// holds more and the manager's slots run, until a capture is finished (true) or the rounds end.
inline bool RunSlotsUntilACaptureIsFinished(CCameraHW& driver, CCaptureFetcher& fetcher, CCaptureManager& manager)
{
    for (int32_t round = 0; round < 200000 && manager.First() < 0; ++round) {
        if (!fetcher.IsFetchBusy()) {
            int32_t count = 0;
            if (driver.PollForRemoteExposures(false, &count) && count > 0)
                fetcher.StartFetch(nullptr);
        }
        manager.CaptureAvailable(nullptr, false);
        std::this_thread::yield();
    }
    return manager.First() >= 0;
}
