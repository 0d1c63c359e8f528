#pragma once
// A bus of simulated backs: a device source that reports plugged backs to the registry as
// services with a pass-through each, and their removal when they are unplugged or vanish.

#include "UScsiTaskRegistry.h"
#include "USimCdbLog.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSimBack;
class CSimPassThrough;

struct sSimBusDevice {
    uint64_t fHandle = 0;
    CDeviceID fID;              // as the registry took it; (-1, -1) when it did not, or before Start
    CSimBack* fBack = nullptr;
    std::shared_ptr<CSimPassThrough> fDevice;
};

class CSimBus : public IScsiDeviceSource {
public:
    CSimBus();
    ~CSimBus() override;
    CSimBus(const CSimBus&) = delete;
    CSimBus& operator=(const CSimBus&) = delete;

    // Reports the backs plugged so far, then every change, to the registry.
    void Start(CScsiTaskRegistry& registry) override;
    // No more reports; the registry keeps what it was told.
    void Stop() override;

    // Plugs a back in (it must outlive the bus) and returns the handle of its service. Reported
    // at once when the bus is started.
    uint64_t Plug(CSimBack& back, uint64_t guid, int32_t unit = 0, bool thunderbolt = false,
                  const std::string& interconnect = CScsiTaskRegistry::kFireWire);
    // Pulls the back's plug: it is no longer there for anyone still holding its pass-through
    // (status 4), the registry hears that the service went (the interest message), then that it
    // terminated. False for a handle not plugged.
    bool Unplug(uint64_t handle);
    // Plugs an unplugged (or vanished) back in again under its old handle, with a new
    // pass-through, powered on afresh.
    bool Replug(uint64_t handle);

    // The backs plugged now, by handle.
    std::vector<sSimBusDevice> Devices() const;
    std::shared_ptr<CSimPassThrough> PassThrough(uint64_t handle) const;
    CDeviceID DeviceID(uint64_t handle) const;

    // Every exchange of every back on this bus.
    CSimCdbLog& Log() { return fLog; }

private:
    struct sSlot {
        sSimBusDevice fDevice;
        uint64_t fGuid = 0;
        int32_t fUnit = 0;
        bool fThunderbolt = false;
        std::string fInterconnect;
        bool fPlugged = false;
    };

    std::shared_ptr<CSimPassThrough> MakePassThrough(CSimBack& back, uint64_t handle);
    sScsiService ServiceOf(const sSlot& slot) const;
    void Register(uint64_t handle);
    void Vanished(uint64_t handle);
    bool Remove(uint64_t handle, bool vanished);

    mutable std::mutex fMutex;
    CScsiTaskRegistry* fRegistry = nullptr;
    std::vector<sSlot> fSlots;
    // Pass-throughs of earlier pluggings, kept for whoever still points at them.
    std::vector<std::shared_ptr<CSimPassThrough>> fRetired;
    uint64_t fLastHandle = 0;
    CSimCdbLog fLog;
};
