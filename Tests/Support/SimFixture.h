#pragma once
// A simulated back on a started bus, on a virtual clock, with a listener that records what the
// device registry tells the device manager. Hold one per test; it leaves the process-wide
// registry empty behind it.

#include "UClock.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimPassThrough.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The device manager's side of the registry, recording every call as one line: "arrived 9-0",
// "returned 9-0", "gone 9-0", "terminated <handle>". Devices it heard of are known by their bus
// unique id afterwards, as a device manager keeps them.
class CRecordingRegistryListener : public IScsiRegistryListener {
public:
    CDeviceID FindByDeviceKey(uint64_t key) override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto known = fKnown.find(key);
        return known == fKnown.end() ? CDeviceID(-1, -1) : known->second;
    }

    bool DeviceArrived(const CDeviceID& id, IScsiPassThrough*) override
    {
        sScsiEntry entry;
        const bool found = CScsiTaskRegistry::Instance().Find(id, entry);
        std::lock_guard<std::mutex> lock(fMutex);
        if (found && entry.fGuid != 0)
            fKnown[entry.fGuid] = id;
        fEvents.push_back("arrived " + id.Print());
        return true;
    }

    int32_t DeviceReturned(const CDeviceID& id) override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.push_back("returned " + id.Print());
        return 0;
    }

    void DeviceGone(const CDeviceID& id) override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.push_back("gone " + id.Print());
    }

    void SetViaThunderbolt(bool thunderbolt) override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fViaThunderbolt = thunderbolt;
    }

    void DevicesTerminated(void* service) override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.push_back("terminated " + std::to_string(uintptr_t(service)));
    }

    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fEvents;
    }
    void ClearEvents()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.clear();
    }
    bool ViaThunderbolt() const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fViaThunderbolt;
    }

private:
    mutable std::mutex fMutex;
    std::map<uint64_t, CDeviceID> fKnown;
    std::vector<std::string> fEvents;
    bool fViaThunderbolt = false;
};

class CSimFixture {
public:
    static constexpr uint64_t kGuid = 0x0050C50000001001ull;

    explicit CSimFixture(const sSimBackConfig& config = sSimBackConfig(),
                         CVirtualClock::eMode mode = CVirtualClock::eMode::kAuto)
        : fClock(CVirtualClock::kDefaultStart, mode), fBack(config)
    {
        CScsiTaskRegistry::Instance().Reset();
        CScsiTaskRegistry::Instance().SetListener(&fListener);
        fHandle = fBus.Plug(fBack, kGuid);
        fBus.Start(CScsiTaskRegistry::Instance());
    }

    ~CSimFixture()
    {
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }

    CSimFixture(const CSimFixture&) = delete;
    CSimFixture& operator=(const CSimFixture&) = delete;

    CVirtualClock& Clock() { return fClock.Clock(); }
    CScsiTaskRegistry& Registry() { return CScsiTaskRegistry::Instance(); }
    CRecordingRegistryListener& Listener() { return fListener; }
    CSimBus& Bus() { return fBus; }
    CSimBack& Back() { return fBack; }
    uint64_t Handle() const { return fHandle; }
    // The first back's pass-through as the bus plugged it.
    CSimPassThrough& PassThrough() { return *fBus.PassThrough(fHandle); }
    CSimCdbLog& Log() { return fBus.Log(); }

private:
    CScopedVirtualClock fClock;
    CRecordingRegistryListener fListener;
    CSimBack fBack;
    CSimBus fBus;       // after the back: it lets go of the back first
    uint64_t fHandle = 0;
};
