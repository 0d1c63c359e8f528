#include "UUdevDeviceSource.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libudev.h>
#include <poll.h>

#include "UDebugManager.h"
#include "USgIoPassThrough.h"

namespace {

constexpr const char* kGenericSubsystem = "scsi_generic";
constexpr const char* kScsiSubsystem = "scsi";
constexpr const char* kScsiDeviceType = "scsi_device";
constexpr const char* kFireWireBus = "firewire";
constexpr const char* kThunderboltSubsystem = "thunderbolt";

std::string Text(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

const std::string* Attribute(const sUdevNode& node, const char* name)
{
    const auto found = node.fAttributes.find(name);
    return found != node.fAttributes.end() ? &found->second : nullptr;
}

// A number sysfs writes in hexadecimal with its "0x" (the unit specifier, the GUID); false
// when the text is not one.
bool ParseHex(const std::string& text, uint64_t& value)
{
    const char* start = text.c_str();
    while (*start == ' ')
        ++start;
    if (*start == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(start, &end, 16);
    while (end != nullptr && (*end == ' ' || *end == '\n'))
        ++end;
    return errno == 0 && end != nullptr && *end == '\0';
}

// The LUN of a SCSI device's name "host:channel:target:lun"; -1 when the name is not one.
int64_t LunOf(const std::string& name)
{
    unsigned host = 0, channel = 0, target = 0;
    unsigned long long lun = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "%u:%u:%u:%llu%n", &host, &channel, &target, &lun, &used) != 4 ||
        size_t(used) != name.size() || lun > INT32_MAX)
        return -1;
    return int64_t(lun);
}

} // namespace

CUdevDeviceSource::CUdevDeviceSource() = default;

CUdevDeviceSource::~CUdevDeviceSource()
{
    Stop();
}

bool CUdevDeviceSource::DescribeService(const std::vector<sUdevNode>& chain, sScsiService& service)
{
    if (chain.empty() || chain[0].fSubsystem != kGenericSubsystem)
        return false;
    size_t scsiDevice = 1;
    while (scsiDevice < chain.size() &&
           !(chain[scsiDevice].fSubsystem == kScsiSubsystem && chain[scsiDevice].fDevType == kScsiDeviceType))
        ++scsiDevice;
    if (scsiDevice == chain.size())
        return false;

    service = sScsiService();
    const sUdevNode& device = chain[scsiDevice];
    if (const std::string* vendor = Attribute(device, "vendor"))
        service.fVendor = *vendor;
    const int64_t lun = LunOf(device.fSysName);
    service.fUnit = lun > 0 ? int32_t(lun) : 0;

    bool sbp2Unit = false;
    bool guidFound = false;
    for (size_t index = scsiDevice + 1; index < chain.size(); ++index) {
        const sUdevNode& ancestor = chain[index];
        if (ancestor.fSubsystem == kThunderboltSubsystem)
            service.fThunderbolt = true;
        if (ancestor.fSubsystem != kFireWireBus)
            continue;
        uint64_t value = 0;
        const std::string* specifier = Attribute(ancestor, "specifier_id");
        if (specifier != nullptr && ParseHex(*specifier, value) && value == kUnitSpecifierId)
            sbp2Unit = true;
        const std::string* guid = Attribute(ancestor, "guid");
        if (!guidFound && guid != nullptr && ParseHex(*guid, value)) {
            service.fGuid = value;
            guidFound = true;
        }
    }
    if (sbp2Unit)
        service.fInterconnect = CScsiTaskRegistry::kFireWire;
    return true;
}

std::vector<sUdevNode> CUdevDeviceSource::ReadChain(udev_device* device)
{
    std::vector<sUdevNode> chain;
    // Each parent belongs to its child: none of them is released here.
    for (udev_device* node = device; node != nullptr; node = udev_device_get_parent(node)) {
        sUdevNode record;
        record.fSubsystem = Text(udev_device_get_subsystem(node));
        record.fDevType = Text(udev_device_get_devtype(node));
        record.fSysName = Text(udev_device_get_sysname(node));
        record.fDevNode = Text(udev_device_get_devnode(node));
        for (const char* name : kAttributeNames)
            if (const char* value = udev_device_get_sysattr_value(node, name))
                record.fAttributes[name] = value;
        chain.push_back(std::move(record));
    }
    return chain;
}

void CUdevDeviceSource::Start(CScsiTaskRegistry& registry)
{
    Stop();
    fRegistry = &registry;
    fUdev = udev_new();
    if (fUdev == nullptr) {
        DebugMessage("CUdevDeviceSource: no udev context, errno %d", errno);
        return;
    }
    // The monitor listens before the devices present are read, so that none falls between.
    fMonitor = udev_monitor_new_from_netlink(fUdev, "udev");
    if (fMonitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(fMonitor, kGenericSubsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(fMonitor) < 0) {
        DebugMessage("CUdevDeviceSource: no udev monitor; devices plugged later go unseen");
        if (fMonitor != nullptr)
            udev_monitor_unref(fMonitor);
        fMonitor = nullptr;
    }

    udev_enumerate* enumerate = udev_enumerate_new(fUdev);
    if (enumerate == nullptr) {
        DebugMessage("CUdevDeviceSource: devices cannot be listed");
        return;
    }
    udev_enumerate_add_match_subsystem(enumerate, kGenericSubsystem);
    udev_enumerate_scan_devices(enumerate);
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate); entry != nullptr;
         entry = udev_list_entry_get_next(entry)) {
        udev_device* device = udev_device_new_from_syspath(fUdev, udev_list_entry_get_name(entry));
        if (device == nullptr)
            continue;
        DeviceAdded(device);
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
}

void CUdevDeviceSource::Stop()
{
    if (fMonitor != nullptr)
        udev_monitor_unref(fMonitor);
    fMonitor = nullptr;
    if (fUdev != nullptr)
        udev_unref(fUdev);
    fUdev = nullptr;
}

int CUdevDeviceSource::GetDescriptor() const
{
    return fMonitor != nullptr ? udev_monitor_get_fd(fMonitor) : -1;
}

int CUdevDeviceSource::Dispatch()
{
    if (fMonitor == nullptr)
        return 0;
    int events = 0;
    for (;;) {
        // The socket is asked first, so that no read waits.
        pollfd ready{udev_monitor_get_fd(fMonitor), POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0)
            break;
        udev_device* device = udev_monitor_receive_device(fMonitor);
        if (device == nullptr)
            break;                              // a message that was not for us
        ++events;
        const std::string action = Text(udev_device_get_action(device));
        if (action == "add")
            DeviceAdded(device);
        else if (action == "remove")
            DeviceRemoved(device);
        udev_device_unref(device);
    }
    return events;
}

void CUdevDeviceSource::DeviceAdded(udev_device* device)
{
    const std::string path = Text(udev_device_get_syspath(device));
    if (fRegistry == nullptr || path.empty() || fKnown.count(path) != 0)
        return;
    const std::vector<sUdevNode> chain = ReadChain(device);
    sScsiService service;
    if (!DescribeService(chain, service) || !CScsiTaskRegistry::IsMakersVendor(service.fVendor))
        return;
    if (chain[0].fDevNode.empty()) {
        DebugMessage("CUdevDeviceSource: %s has no device node", path.c_str());
        return;
    }
    service.fHandle = fNextHandle++;
    service.fDevice = std::make_shared<CSgIoPassThrough>(chain[0].fDevNode);
    const CDeviceID id = fRegistry->RegisterService(service);
    if (id.GetKind() < 0)
        return;
    fKnown[path] = sKnown{service.fHandle, id};
}

void CUdevDeviceSource::DeviceRemoved(udev_device* device)
{
    const auto known = fKnown.find(Text(udev_device_get_syspath(device)));
    if (fRegistry == nullptr || known == fKnown.end())
        return;
    const sKnown gone = known->second;
    fKnown.erase(known);
    // First the device's end, then its service's termination, as the registry expects them.
    fRegistry->ServiceGone(gone.fID);
    fRegistry->ServiceTerminated(gone.fHandle);
}
