#pragma once
// What the controller's capture tests on the simulated back share.
#include "SimFixture.h"
#include "UCaptureGenerator.h"
#include "USimBack.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimSlots.h"

#include <cstdint>
#include <memory>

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
