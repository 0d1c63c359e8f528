#pragma once
// The system's discovery of camera backs on Linux: the SCSI generic devices that libudev knows,
// and their arrivals and removals from a udev monitor. Each device the maker's vendor
// identification names is reported to the registry with a pass-through on its /dev/sgN node.
//
// The monitor never blocks: its descriptor joins the owner's main loop (GetDescriptor) and the
// owner calls Dispatch when it is readable, or on its tick.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "UScsiTaskRegistry.h"

struct udev;
struct udev_device;
struct udev_monitor;

// One device of the sysfs tree as the discovery rules read it: the node itself first, then its
// ancestors up to the root.
struct sUdevNode {
    std::string fSubsystem;                     // "scsi_generic", "scsi", "firewire", "thunderbolt"
    std::string fDevType;                       // "scsi_device" for the SCSI device above the node
    std::string fSysName;                       // "5:0:0:2" for a SCSI device
    std::string fDevNode;                       // "/dev/sg3" for the generic node
    std::map<std::string, std::string> fAttributes;   // of kAttributeNames, those present
};

class CUdevDeviceSource : public IScsiDeviceSource {
public:
    static constexpr uint32_t kUnitSpecifierId = 0x00609e;
    // The attributes the rules read.
    static constexpr const char* kAttributeNames[] = {"vendor", "specifier_id", "guid"};

    CUdevDeviceSource();
    ~CUdevDeviceSource() override;

    CUdevDeviceSource(const CUdevDeviceSource&) = delete;
    CUdevDeviceSource& operator=(const CUdevDeviceSource&) = delete;

    // Starts the monitor, then reports every SCSI generic device present now.
    void Start(CScsiTaskRegistry& registry) override;
    // Stops the monitor; the registry's entries stay as they are.
    void Stop() override;

    // The monitor's descriptor for the owner's poll; -1 when not started.
    int GetDescriptor() const;
    // Reads every event waiting on the monitor without blocking and reports it: an addition
    // as a new service, a removal as the device's end and its service's termination. Returns
    // the number of events read.
    int Dispatch();

    // The rules of discovery on one device's chain: the vendor identification of the SCSI
    // device above the node, FireWire when an ancestor on the "firewire" bus carries the unit
    // specifier 0x00609e, the GUID of the first FireWire ancestor that has one, the unit from
    // the LUN of the SCSI device's name, the Thunderbolt flag from any ancestor in the
    // "thunderbolt" subsystem. False when the chain is not a SCSI generic node below a SCSI
    // device. The pass-through is left to the caller.
    static bool DescribeService(const std::vector<sUdevNode>& chain, sScsiService& service);

private:
    // The node and its ancestors as records.
    static std::vector<sUdevNode> ReadChain(udev_device* device);
    void DeviceAdded(udev_device* device);
    void DeviceRemoved(udev_device* device);

    struct sKnown {
        uint64_t fHandle = 0;
        CDeviceID fID;
    };

    udev* fUdev = nullptr;
    udev_monitor* fMonitor = nullptr;
    CScsiTaskRegistry* fRegistry = nullptr;
    std::map<std::string, sKnown> fKnown;       // by the node's sysfs path
    uint64_t fNextHandle = 1;
};
