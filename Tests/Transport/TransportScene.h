#pragma once
// Simulated backs on a started bus, registered in the process's device registry, and the device
// manager's side of the registry played by a recorder. The clock is virtual for the scene's
// lifetime and the registry is empty again after it.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UClock.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimPassThrough.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

using tCalls = std::vector<std::string>;

// Writes down what the registry tells the device manager, and knows the devices it was told of
// by their bus unique id, as the device list does.
class CRecordingListener : public IScsiRegistryListener {
public:
    CDeviceID FindByDeviceKey(uint64_t key) override
    {
        const auto known = fKnown.find(key);
        return key != 0 && known != fKnown.end() ? known->second : CDeviceID(-1, -1);
    }
    bool DeviceArrived(const CDeviceID& id, IScsiPassThrough* device) override
    {
        sScsiEntry entry;
        if (CScsiTaskRegistry::Instance().Find(id, entry) && entry.fDevice.get() == device)
            fKnown[entry.fGuid] = id;
        fCalls.push_back("arrived " + id.Print());
        return true;
    }
    int32_t DeviceReturned(const CDeviceID& id) override
    {
        fCalls.push_back("returned " + id.Print());
        return 0;
    }
    void DeviceGone(const CDeviceID& id) override { fCalls.push_back("gone " + id.Print()); }
    void SetViaThunderbolt(bool thunderbolt) override { fThunderbolt.push_back(thunderbolt); }
    void DevicesTerminated(void* service) override
    {
        fCalls.push_back("terminated " + std::to_string(reinterpret_cast<uintptr_t>(service)));
    }

    std::vector<std::string> fCalls;
    std::vector<bool> fThunderbolt;
    std::map<uint64_t, CDeviceID> fKnown;
};

class CTransportScene {
public:
    explicit CTransportScene(bool withListener = true)
    {
        CScsiTaskRegistry::Instance().Reset();
        if (withListener)
            CScsiTaskRegistry::Instance().SetListener(&fListener);
        fBus.Start(CScsiTaskRegistry::Instance());
    }
    CTransportScene(const CTransportScene&) = delete;
    CTransportScene& operator=(const CTransportScene&) = delete;
    ~CTransportScene()
    {
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }

    // A back of the scene's own, plugged in at once; the answer is its service handle.
    uint64_t Plug(const sSimBackConfig& config, uint64_t guid, int32_t unit = 0, bool thunderbolt = false,
                  const std::string& interconnect = CScsiTaskRegistry::kFireWire)
    {
        fBacks.push_back(std::make_unique<CSimBack>(config));
        return fBus.Plug(*fBacks.back(), guid, unit, thunderbolt, interconnect);
    }
    CSimBack& Back(size_t index) { return *fBacks[index]; }

    CInstalledDebugManager<> fDebug;
    CScopedVirtualClock fClock;
    CRecordingListener fListener;
    std::vector<std::unique_ptr<CSimBack>> fBacks;   // they outlive the bus
    CSimBus fBus;
};
