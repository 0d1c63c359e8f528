#pragma once
// What the controller's capture tests on the simulated back share.
#include "SimFixture.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimSlots.h"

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
