#pragma once
// The process-wide registry of the SCSI task devices that may be camera backs.
//
// Device sources (the system's device discovery, or a simulated bus) report each service they
// find; the registry keeps the ones whose vendor identification is one of the maker's, gives
// FireWire devices an id of kind 9 and tells the device manager (the listener) about arrivals,
// returns and disappearances. The transport (CHWInterfaceSCSITaskMac) finds its device here by
// its CDeviceID.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "UHWInterface.h"

class IScsiPassThrough;
class CScsiTaskRegistry;

// One service as a device source reports it.
struct sScsiService {
    uint64_t fHandle = 0;                       // the source's own identity of the service; never 0
    std::string fVendor;                        // vendor identification, blanks at the end allowed
    std::string fInterconnect;                  // "FireWire" for the backs this system speaks to
    int32_t fUnit = 0;                          // the logical unit the bus gives the service
    uint64_t fGuid = 0;                         // the bus unique id of the target
    bool fThunderbolt = false;                  // reached through a Thunderbolt bridge
    std::shared_ptr<IScsiPassThrough> fDevice;  // the channel commands go through
};

// What the registry holds of a service it took.
struct sScsiEntry {
    CDeviceID fID;                              // with the unit of the service
    uint64_t fHandle = 0;
    uint64_t fGuid = 0;
    bool fThunderbolt = false;
    std::shared_ptr<IScsiPassThrough> fDevice;
};

// The device manager's side of the registry. Called on the thread that reports the service,
// never with the registry's lock held.
class IScsiRegistryListener {
public:
    virtual ~IScsiRegistryListener() = default;
    // The id of the known device with this bus unique id; (-1, -1) when there is none.
    virtual CDeviceID FindByDeviceKey(uint64_t key) = 0;
    // A device not seen before, with the channel to reach it.
    virtual bool DeviceArrived(const CDeviceID& id, IScsiPassThrough* device) = 0;
    // A known device came back under its old id.
    virtual int32_t DeviceReturned(const CDeviceID& id) = 0;
    // The device with this id is no longer there; its entry is gone from the registry.
    virtual void DeviceGone(const CDeviceID& id) = 0;
    // Whether the FireWire device being registered sits behind a Thunderbolt bridge.
    virtual void SetViaThunderbolt(bool thunderbolt) = 0;
    // The service has terminated: every interface that was talking to it lets go
    // (CHWInterface::DeviceRemoved with the service).
    virtual void DevicesTerminated(void* service) = 0;
};

// Something that finds services and reports them to the registry: the system's device
// discovery, or a simulated bus in tests.
class IScsiDeviceSource {
public:
    virtual ~IScsiDeviceSource() = default;
    // Reports the services present now, and later arrivals and removals, to the registry.
    virtual void Start(CScsiTaskRegistry& registry) = 0;
    virtual void Stop() = 0;
};

class CScsiTaskRegistry {
public:
    // The interconnect of the backs; services on any other keep the id (0, 0).
    static constexpr const char* kFireWire = "FireWire";
    static constexpr int32_t kFireWireKind = 9;

    // The one registry of the process, created on first use.
    static CScsiTaskRegistry& Instance();

    // Null: no device manager; every device then counts as new and nobody is told.
    void SetListener(IScsiRegistryListener* listener);
    IScsiRegistryListener* GetListener() const;

    // Whether the vendor identification is one of the maker's (blanks at the end and the case of
    // letters aside).
    static bool IsMakersVendor(const std::string& vendor);
    // The service's own handle as the opaque pointer the interfaces compare.
    static void* ServicePointer(uint64_t handle) { return reinterpret_cast<void*>(uintptr_t(handle)); }

    // A service appeared. Returns the id it is stored under, or (-1, -1) when it is not taken.
    CDeviceID RegisterService(const sScsiService& service);
    // The interest message of a FireWire device that is terminated: the listener hears
    // DeviceGone and the entry goes. Ids of other kinds are not asked about and are ignored.
    void ServiceGone(const CDeviceID& id);
    // The termination of a service: when an entry holds it (or held it until its ServiceGone),
    // the listener's DevicesTerminated once.
    void ServiceTerminated(uint64_t handle);

    // Lookups for the transport.
    bool Find(const CDeviceID& id, sScsiEntry& entry) const;
    bool IsRegistered(const CDeviceID& id) const;
    bool First(CDeviceID& id) const;
    // The entry after `id` in id order; false when `id` is the last or not registered.
    bool Next(const CDeviceID& id, CDeviceID& next) const;
    int32_t Count() const;

    // Forgets every entry, the listener and the index for new devices, as at process start: for
    // a process (a test) that tears down its device manager and its sources.
    void Reset();

private:
    CScsiTaskRegistry() = default;

    struct sIdOrder {
        bool operator()(const CDeviceID& a, const CDeviceID& b) const
        {
            return a.GetKind() != b.GetKind() ? a.GetKind() < b.GetKind() : a.GetIndex() < b.GetIndex();
        }
    };

    mutable std::mutex fMutex;
    std::map<CDeviceID, sScsiEntry, sIdOrder> fEntries;
    IScsiRegistryListener* fListener = nullptr;
    int32_t fNewDeviceIndex = 0;                // the index the next new FireWire device gets
    // Services whose entry went with the interest message and whose termination is still to come.
    std::set<uint64_t> fEndingServices;
};
