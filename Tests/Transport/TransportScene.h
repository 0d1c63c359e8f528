#pragma once
// The simulator's fixture with a quiet log of the test's own and room for more backs on its bus.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UHWInterfaceSCSITaskMac.h"

#include <memory>
#include <string>
#include <vector>

using tCalls = std::vector<std::string>;

struct sTransportScene {
    explicit sTransportScene(const sSimBackConfig& config = sSimBackConfig()) : fSim(config) {}

    // One more back on the bus; the answer is its service handle.
    uint64_t Plug(const sSimBackConfig& config, uint64_t guid, int32_t unit = 0, bool thunderbolt = false,
                  const std::string& interconnect = CScsiTaskRegistry::kFireWire)
    {
        fMoreBacks.push_back(std::make_unique<CSimBack>(config));
        return fSim.Bus().Plug(*fMoreBacks.back(), guid, unit, thunderbolt, interconnect);
    }
    CSimBack& MoreBack(size_t index) { return *fMoreBacks[index]; }

    CInstalledDebugManager<> fDebug;
    std::vector<std::unique_ptr<CSimBack>> fMoreBacks;   // before the fixture: they outlive its bus
    CSimFixture fSim;
};
