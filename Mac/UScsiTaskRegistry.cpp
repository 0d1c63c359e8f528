#include "UScsiTaskRegistry.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "UPlaceholderConstants.h"

namespace {

// The vendor identifications taken; any other service is left alone.
const char* const kMakersVendors[] = {"Tarvex", "Quellmar", kEarlierVendorIdentification, "LEICA"};

std::string Trimmed(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0'))
        --end;
    return text.substr(0, end);
}

bool SameLetters(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

} // namespace

CScsiTaskRegistry& CScsiTaskRegistry::Instance()
{
    static CScsiTaskRegistry registry;
    return registry;
}

void CScsiTaskRegistry::SetListener(IScsiRegistryListener* listener)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fListener = listener;
}

IScsiRegistryListener* CScsiTaskRegistry::GetListener() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fListener;
}

bool CScsiTaskRegistry::IsMakersVendor(const std::string& vendor)
{
    const std::string trimmed = Trimmed(vendor);
    for (const char* known : kMakersVendors)
        if (SameLetters(trimmed, known))
            return true;
    return false;
}

CDeviceID CScsiTaskRegistry::RegisterService(const sScsiService& service)
{
    if (!IsMakersVendor(service.fVendor) || !service.fDevice)
        return CDeviceID(-1, -1);
    IScsiRegistryListener* listener = GetListener();
    const bool fireWire = service.fInterconnect == kFireWire;

    CDeviceID id;                               // (0, 0) on any other interconnect
    bool returning = false;
    if (fireWire) {
        if (listener != nullptr) {
            const CDeviceID known = listener->FindByDeviceKey(service.fGuid);
            if (service.fGuid != 0 && known.GetKind() >= 0) {
                id = known;
                returning = true;
            }
            listener->SetViaThunderbolt(service.fThunderbolt);
        }
        if (!returning) {
            // Every new device gets an index of its own, so that a second back never takes the
            // place of the first in the registry or in the device list.
            std::lock_guard<std::mutex> lock(fMutex);
            id = CDeviceID(kFireWireKind, fNewDeviceIndex++);
        }
        id.SetUnit(service.fUnit >= 1 && service.fUnit <= 7 ? service.fUnit : 0);
    }

    {
        std::lock_guard<std::mutex> lock(fMutex);
        sScsiEntry& entry = fEntries[id];
        entry.fID = id;
        entry.fHandle = service.fHandle;
        entry.fGuid = service.fGuid;
        entry.fThunderbolt = service.fThunderbolt;
        entry.fDevice = service.fDevice;
    }
    if (fireWire && listener != nullptr) {
        if (returning)
            listener->DeviceReturned(id);
        else
            listener->DeviceArrived(id, service.fDevice.get());
    }
    return id;
}

void CScsiTaskRegistry::ServiceGone(const CDeviceID& id)
{
    // Only FireWire devices ask to hear of their end; the others end with their termination.
    if (id.GetKind() != kFireWireKind)
        return;
    // The device manager hears of it while the entry is still there, so that the interfaces it
    // disconnects can still give up their access; then the entry goes.
    IScsiRegistryListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fEntries.count(id) == 0)
            return;
        listener = fListener;
    }
    if (listener != nullptr)
        listener->DeviceGone(id);
    std::shared_ptr<IScsiPassThrough> device;   // let go of outside the lock
    std::lock_guard<std::mutex> lock(fMutex);
    const auto found = fEntries.find(id);
    if (found != fEntries.end()) {
        device = std::move(found->second.fDevice);
        // Its termination comes after this message and still owes the device manager a word.
        fEndingServices.insert(found->second.fHandle);
        fEntries.erase(found);
    }
}

void CScsiTaskRegistry::ServiceTerminated(uint64_t handle)
{
    IScsiRegistryListener* listener = nullptr;
    std::vector<std::shared_ptr<IScsiPassThrough>> devices;   // let go of outside the lock
    {
        std::lock_guard<std::mutex> lock(fMutex);
        bool held = fEndingServices.erase(handle) != 0;
        for (auto entry = fEntries.begin(); entry != fEntries.end();) {
            if (entry->second.fHandle != handle) {
                ++entry;
                continue;
            }
            held = true;
            // A device on another interconnect had no interest message: this is its end.
            if (entry->first.GetKind() != kFireWireKind) {
                devices.push_back(std::move(entry->second.fDevice));
                entry = fEntries.erase(entry);
            } else {
                ++entry;
            }
        }
        if (held)
            listener = fListener;
    }
    if (listener != nullptr)
        listener->DevicesTerminated(ServicePointer(handle));
}

bool CScsiTaskRegistry::Find(const CDeviceID& id, sScsiEntry& entry) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    const auto found = fEntries.find(id);
    if (found == fEntries.end())
        return false;
    entry = found->second;
    return true;
}

bool CScsiTaskRegistry::IsRegistered(const CDeviceID& id) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fEntries.count(id) != 0;
}

bool CScsiTaskRegistry::First(CDeviceID& id) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fEntries.empty())
        return false;
    id = fEntries.begin()->first;
    return true;
}

bool CScsiTaskRegistry::Next(const CDeviceID& id, CDeviceID& next) const
{
    std::lock_guard<std::mutex> lock(fMutex);
    auto found = fEntries.find(id);
    if (found == fEntries.end() || ++found == fEntries.end())
        return false;
    next = found->first;
    return true;
}

int32_t CScsiTaskRegistry::Count() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return int32_t(fEntries.size());
}

void CScsiTaskRegistry::Reset()
{
    std::map<CDeviceID, sScsiEntry, sIdOrder> entries;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        entries.swap(fEntries);
        fEndingServices.clear();
        fListener = nullptr;
        fNewDeviceIndex = 0;
    }
}
