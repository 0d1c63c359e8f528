/*
 * Keeps one slot for each back plugged in so far and reports arrivals and departures to the
 * registry. Plug and Replug end in Register, while Unplug and a pass-through's gone handler meet
 * in Remove. A back keeps its handle through unplugging and replugging, but its device ID and
 * pass-through change. fMutex guards the slots and the registry pointer, and it is released before
 * the registry is called.
 */
#include "USimBus.h"

#include "USimBack.h"
#include "USimPassThrough.h"

CSimBus::CSimBus() = default;

CSimBus::~CSimBus()
{
    Stop();
    // A back that vanishes later must not call into a bus that is gone.
    for (sSlot& slot : fSlots)
        slot.fDevice.fDevice->SetGoneHandler(nullptr);
    for (auto& device : fRetired)
        device->SetGoneHandler(nullptr);
}

void CSimBus::Start(CScsiTaskRegistry& registry)
{
    // Register locks fMutex itself and the mutex is not recursive, so the handles are gathered
    // under the lock and registered after it is released.
    std::vector<uint64_t> plugged;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRegistry = &registry;
        for (const sSlot& slot : fSlots)
            if (slot.fPlugged)
                plugged.push_back(slot.fDevice.fHandle);
    }
    for (uint64_t handle : plugged)
        Register(handle);
}

void CSimBus::Stop()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fRegistry = nullptr;
}

std::shared_ptr<CSimPassThrough> CSimBus::MakePassThrough(CSimBack& back, uint64_t handle)
{
    auto device = std::make_shared<CSimPassThrough>(back, &fLog);
    // The handler captures the handle rather than a slot, because fSlots may move its elements
    // when it grows.
    device->SetGoneHandler([this, handle] { Vanished(handle); });
    return device;
}

uint64_t CSimBus::Plug(CSimBack& back, uint64_t guid, int32_t unit, bool thunderbolt, const std::string& interconnect)
{
    uint64_t handle;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Counting up before use makes the first handle 1, which leaves 0 free to mean no service
        // in Register.
        handle = ++fLastHandle;
        sSlot slot;
        slot.fDevice.fHandle = handle;
        slot.fDevice.fID = CDeviceID(-1, -1);
        slot.fDevice.fBack = &back;
        slot.fDevice.fDevice = MakePassThrough(back, handle);
        slot.fGuid = guid;
        slot.fUnit = unit;
        slot.fThunderbolt = thunderbolt;
        slot.fInterconnect = interconnect;
        slot.fPlugged = true;
        fSlots.push_back(std::move(slot));
    }
    // Without a registry this returns at once, and a later Start reports the slot because fPlugged
    // is set.
    Register(handle);
    return handle;
}

// The caller must hold fMutex while the slot is read.
sScsiService CSimBus::ServiceOf(const sSlot& slot) const
{
    sScsiService service;
    service.fHandle = slot.fDevice.fHandle;
    service.fVendor = slot.fDevice.fBack->Vendor();
    service.fInterconnect = slot.fInterconnect;
    service.fUnit = slot.fUnit;
    service.fGuid = slot.fGuid;
    service.fThunderbolt = slot.fThunderbolt;
    service.fDevice = slot.fDevice.fDevice;
    return service;
}

// Tells a started bus's registry about a plugged back (outside the bus's lock: the registry calls
// the device manager, which may ask the bus about its devices).
void CSimBus::Register(uint64_t handle)
{
    CScsiTaskRegistry* registry;
    sScsiService service;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        registry = fRegistry;
        if (registry == nullptr)
            return;
        for (const sSlot& slot : fSlots)
            if (slot.fDevice.fHandle == handle && slot.fPlugged)
                service = ServiceOf(slot);
        // No plugged slot matched the handle, for example because the back was pulled before the
        // lock was taken.
        if (service.fHandle == 0)
            return;
    }
    const CDeviceID id = registry->RegisterService(service);
    // The slot is searched for again, since fSlots may have changed while the registry ran without
    // the lock.
    std::lock_guard<std::mutex> lock(fMutex);
    for (sSlot& slot : fSlots)
        if (slot.fDevice.fHandle == handle)
            slot.fDevice.fID = id;
}

bool CSimBus::Remove(uint64_t handle, bool vanished)
{
    CScsiTaskRegistry* registry;
    CDeviceID id;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        sSlot* found = nullptr;
        for (sSlot& slot : fSlots)
            if (slot.fDevice.fHandle == handle && slot.fPlugged)
                found = &slot;
        if (found == nullptr)
            return false;
        // Clearing the flag makes a second removal of the same handle return false, so the
        // departure is reported once per plugging.
        found->fPlugged = false;
        // A back that vanished is gone already; an unplugged one must be told to go.
        if (!vanished)
            found->fDevice.fBack->Disappear();
        registry = fRegistry;
        id = found->fDevice.fID;
        found->fDevice.fID = CDeviceID(-1, -1);
    }
    // A negative kind means the registry gave this plugging no ID, so there is nothing to
    // withdraw. The removal still counts as done.
    if (registry != nullptr && id.GetKind() >= 0) {
        registry->ServiceGone(id);
        registry->ServiceTerminated(handle);
    }
    return true;
}

bool CSimBus::Unplug(uint64_t handle) { return Remove(handle, false); }

void CSimBus::Vanished(uint64_t handle) { Remove(handle, true); }

bool CSimBus::Replug(uint64_t handle)
{
    {
        std::lock_guard<std::mutex> lock(fMutex);
        sSlot* found = nullptr;
        for (sSlot& slot : fSlots)
            if (slot.fDevice.fHandle == handle && !slot.fPlugged)
                found = &slot;
        // Fails for an unknown handle and also for a back that is still plugged in.
        if (found == nullptr)
            return false;
        found->fDevice.fBack->Revive();
        fRetired.push_back(found->fDevice.fDevice);
        // The slot's ID is still (-1, -1) from Remove until Register below stores a new one.
        found->fDevice.fDevice = MakePassThrough(*found->fDevice.fBack, handle);
        found->fPlugged = true;
    }
    Register(handle);
    return true;
}

std::vector<sSimBusDevice> CSimBus::Devices() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<sSimBusDevice> devices;
    for (const sSlot& slot : fSlots)
        if (slot.fPlugged)
            devices.push_back(slot.fDevice);
    return devices;
}

// Unplugged slots are searched too, so the old pass-through can be fetched until Replug puts a new
// one in its place.
std::shared_ptr<CSimPassThrough> CSimBus::PassThrough(uint64_t handle) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    for (const sSlot& slot : fSlots)
        if (slot.fDevice.fHandle == handle)
            return slot.fDevice.fDevice;
    return nullptr;
}

CDeviceID CSimBus::DeviceID(uint64_t handle) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    for (const sSlot& slot : fSlots)
        if (slot.fDevice.fHandle == handle)
            return slot.fDevice.fID;
    // An unknown handle gives the same answer as a slot without a registration.
    return CDeviceID(-1, -1);
}
