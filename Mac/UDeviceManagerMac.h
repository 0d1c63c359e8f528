#pragma once
// The device manager of this platform: it creates the SCSI task transport for each device, makes
// the device folders, hears of arrivals, returns and removals through the device registry, and
// re-tethers the camera when the computer wakes from sleep (systemd-logind's PrepareForSleep
// signal on the system bus).
//
// Nothing here runs on a thread of its own: the owner polls the descriptors GetEventDescriptors
// hands out in its main loop and calls DispatchEvents on its tick (or when one is readable).
#include "UDeviceManager.h"
#include "UScsiTaskRegistry.h"

#include <memory>
#include <vector>

class CFireWireCdev;
class CUdevDeviceSource;
struct sd_bus;
struct sd_bus_slot;

class CDeviceManagerMac : public CDeviceManager, public IScsiRegistryListener {
public:
    // Hands itself to the registry as its listener and starts the device source: the one given
    // (not owned; a simulated bus in tests), or the system's device discovery. Without a system
    // bus, sleep and wake are not followed (one log line).
    explicit CDeviceManagerMac(CCamera* camera, IScsiDeviceSource* source = nullptr);
    // Stops the source, leaves the registry and the bus.
    ~CDeviceManagerMac() override;

    // None for kinds 0 to 4; otherwise the SCSI task transport for the id.
    CHWInterface* CreateInterface(const CDeviceID& id) override;
    bool CreateFolder(const CFileSpec& folder) override;
    bool ScanFireWireKind() override { return false; }
    bool ScanKind5() override { return true; }

    // The registry's listener.
    CDeviceID FindByDeviceKey(uint64_t key) override { return CDeviceManager::FindByDeviceKey(key); }
    bool DeviceArrived(const CDeviceID& id, IScsiPassThrough* device) override
    {
        return CDeviceManager::DeviceArrived(id, device);
    }
    int32_t DeviceReturned(const CDeviceID& id) override { return CDeviceManager::DeviceReturned(id); }
    void DeviceGone(const CDeviceID& id) override { CDeviceManager::DeviceGone(id); }
    void SetViaThunderbolt(bool thunderbolt) override { CDeviceManager::SetViaThunderbolt(thunderbolt); }
    void DevicesTerminated(void* service) override { CDeviceManager::DevicesTerminated(service); }

    // The descriptors to watch for reading: the system bus and the device source, when they are
    // there.
    std::vector<int> GetEventDescriptors() const;
    // Handles what is waiting on them, without blocking.
    void DispatchEvents();
    // Whether sleep and wake are followed (a system bus was found).
    bool FollowsSleep() const { return fSleepSlot != nullptr; }

    // The power messages: true when the computer is about to sleep (allowed at once), false when
    // it has woken.
    void PrepareForSleep(bool sleeping);

private:
    void OpenSystemBus();

    IScsiDeviceSource* fSource = nullptr;
    std::unique_ptr<CUdevDeviceSource> fUdevSource;     // when no source was given
    std::unique_ptr<CFireWireCdev> fFireWireBus;        // the system's, with the udev source
    sd_bus* fBus = nullptr;
    sd_bus_slot* fSleepSlot = nullptr;
};
