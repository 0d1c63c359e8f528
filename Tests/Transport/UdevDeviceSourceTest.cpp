// Discovery of the backs through udev: the rules on plain records of a device's chain, and the
// whole source against a fake sysfs with fake uevents when the test runs under umockdev-run.
#include "SimFixture.h"
#include "USgIoPassThrough.h"
#include "UUdevDeviceSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>

namespace {

// Two suites check how a chain of udev nodes becomes a service record and how the source carries
// such records into the registry. The rule tests hand plain node vectors to the static
// DescribeService and need no fake sysfs. The fixture tests build devices in a umockdev testbed,
// start the source on the process-wide registry and read the outcome back from the registry and
// from the listener's event strings. Devices present before Start are found by it; later ones
// reach the registry when Dispatch reads the monitor, so those tests wait on its descriptor first.
constexpr uint64_t kGuid = 0x00609e0000001234;

// Leaves fDevNode unset; BackChain fills it in for the generic node alone.
sUdevNode Node(const char* subsystem, const char* sysName, std::map<std::string, std::string> attributes = {},
               const char* devType = "")
{
    sUdevNode node;
    node.fSubsystem = subsystem;
    node.fSysName = sysName;
    node.fDevType = devType;
    node.fAttributes = std::move(attributes);
    return node;
}

// A back's generic node as the kernel shows it: the SBP-2 unit below its FireWire node, a
// SCSI host, target and device in between.
std::vector<sUdevNode> BackChain(const std::string& lunName = "5:0:0:2", const std::string& specifier = "0x00609e")
{
    sUdevNode generic = Node("scsi_generic", "sg3");
    generic.fDevNode = "/dev/sg3";
    // Leaf first, up to the PCI root. The tests erase, patch and insert by position: index 1 is
    // the SCSI device, index 5 the FireWire node with the GUID, and the last entry the PCI node.
    // Another node in the list shifts these.
    return {
        generic,
        Node("scsi", lunName.c_str(), {{"vendor", "QUELLMAR"}}, "scsi_device"),
        Node("scsi", "target5:0:0", {}, "scsi_target"),
        Node("scsi", "host5", {}, "scsi_host"),
        Node("firewire", "fw1.0", {{"specifier_id", specifier}}),
        Node("firewire", "fw1", {{"guid", "0x00609e0000001234"}}),
        Node("pci", "0000:03:00.0"),
    };
}

} // namespace

TEST(UdevDeviceRules, ReadTheBackFromItsChain)
{
    sScsiService service;
    ASSERT_TRUE(CUdevDeviceSource::DescribeService(BackChain(), service));
    EXPECT_EQ(service.fVendor, "QUELLMAR");
    EXPECT_EQ(service.fInterconnect, "FireWire");
    // The unit is the last number of the SCSI device's name: "5:0:0:2" gives 2.
    EXPECT_EQ(service.fUnit, 2);
    EXPECT_EQ(service.fGuid, kGuid);
    EXPECT_FALSE(service.fThunderbolt);
    // Describing a chain leaves the pass-through empty; the started source is what puts one into
    // the registry entry.
    EXPECT_FALSE(service.fDevice);

    const struct {
        const char* fWhat;
        std::vector<sUdevNode> fChain;
        const char* fInterconnect;
        int32_t fUnit;
        bool fThunderbolt;
    } cases[] = {
        {"another unit specifier", BackChain("5:0:0:2", "0x00a02d"), "", 2, false},
        {"the specifier in capitals", BackChain("5:0:0:0", "0x00609E"), "FireWire", 0, false},
        {"a name that is no LUN", BackChain("5:0:0"), "FireWire", 0, false},
        {"a LUN beyond range", BackChain("5:0:0:4294967296"), "FireWire", 0, false},
    };
    // A foreign specifier costs only the interconnect: unit 2 and the GUID still come through. The
    // specifier matches in either case of its hex digits. "5:0:0" has no fourth number, and
    // 4294967296 is 2^32, too large for int32_t; both give unit 0 and the device is still
    // accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The same record serves each case, so DescribeService must overwrite what the previous
        // chain left, such as the unit 2 before an expected 0.
        ASSERT_TRUE(CUdevDeviceSource::DescribeService(c.fChain, service));
        EXPECT_EQ(service.fInterconnect, c.fInterconnect);
        EXPECT_EQ(service.fUnit, c.fUnit);
        EXPECT_EQ(service.fGuid, kGuid);
        EXPECT_EQ(service.fThunderbolt, c.fThunderbolt);
    }

    std::vector<sUdevNode> bridged = BackChain();
    // Goes in just below the PCI node and so above the FireWire node: a bridge further up the
    // chain sets the flag and leaves the interconnect as it was.
    bridged.insert(bridged.end() - 1, Node("thunderbolt", "0-1"));
    ASSERT_TRUE(CUdevDeviceSource::DescribeService(bridged, service));
    EXPECT_TRUE(service.fThunderbolt);
    EXPECT_EQ(service.fInterconnect, "FireWire");
}

TEST(UdevDeviceRules, RefuseChainsThatAreNoGenericNodeOfADevice)
{
    std::vector<sUdevNode> noDevice = BackChain();
    // Takes out the scsi_device node; host and target alone do not make a device.
    noDevice.erase(noDevice.begin() + 1);
    std::vector<sUdevNode> noGeneric = BackChain();
    noGeneric.erase(noGeneric.begin());
    // A FireWire node without a GUID gives none; a GUID that is no number neither.
    std::vector<sUdevNode> badGuid = BackChain();
    badGuid[5].fAttributes["guid"] = "unknown";

    sScsiService service;
    EXPECT_FALSE(CUdevDeviceSource::DescribeService({}, service));
    EXPECT_FALSE(CUdevDeviceSource::DescribeService(noDevice, service));
    EXPECT_FALSE(CUdevDeviceSource::DescribeService(noGeneric, service));
    // A GUID that cannot be read does not refuse the device, it is only reported as 0.
    ASSERT_TRUE(CUdevDeviceSource::DescribeService(badGuid, service));
    EXPECT_EQ(service.fGuid, 0u);
}

namespace {

// The testbed calls of libumockdev, found at run time: the library ships without headers here,
// and the tests need it only under umockdev-run.
struct sUmockdev {
    using tNew = void* (*)();
    using tAddDevice = char* (*)(void*, const char*, const char*, const char*, ...);
    using tUevent = void (*)(void*, const char*, const char*);
    using tRemove = void (*)(void*, const char*);
    using tUnref = void (*)(void*);
    using tFree = void (*)(void*);

    bool Load()
    {
        // RTLD_GLOBAL makes the symbols of the library and its dependencies visible to the
        // RTLD_DEFAULT lookups below, which fetch the GLib functions.
        fLibrary = dlopen("libumockdev.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (fLibrary == nullptr)
            return false;
        fNew = reinterpret_cast<tNew>(dlsym(fLibrary, "umockdev_testbed_new"));
        fAddDevice = reinterpret_cast<tAddDevice>(dlsym(fLibrary, "umockdev_testbed_add_device"));
        fUevent = reinterpret_cast<tUevent>(dlsym(fLibrary, "umockdev_testbed_uevent"));
        fRemove = reinterpret_cast<tRemove>(dlsym(fLibrary, "umockdev_testbed_remove_device"));
        fUnref = reinterpret_cast<tUnref>(dlsym(RTLD_DEFAULT, "g_object_unref"));
        fFree = reinterpret_cast<tFree>(dlsym(RTLD_DEFAULT, "g_free"));
        // One missing symbol fails the load, so no test calls through a null pointer.
        return fNew && fAddDevice && fUevent && fRemove && fUnref && fFree;
    }

    void* fLibrary = nullptr;
    tNew fNew = nullptr;
    tAddDevice fAddDevice = nullptr;
    tUevent fUevent = nullptr;
    tRemove fRemove = nullptr;
    tUnref fUnref = nullptr;
    tFree fFree = nullptr;
};

// umockdev-run puts its preload library into LD_PRELOAD, and that library redirects sysfs and udev
// access to the testbed. Without it the source would look at the host's own devices.
bool UnderUmockdev()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr;
}

// A fake sysfs of its own per test, with the process-wide registry and a recording listener.
class UdevUnderUmockdev : public testing::Test {
protected:
    void SetUp() override
    {
        if (!UnderUmockdev())
            GTEST_SKIP() << "needs umockdev-run; its own test entry runs it there";
        ASSERT_TRUE(fUmockdev.Load()) << dlerror();
        fTestbed = fUmockdev.fNew();
        ASSERT_NE(fTestbed, nullptr);
        // The registry is shared by the whole process; entries from an earlier test would upset
        // the counts and events expected here.
        CScsiTaskRegistry::Instance().Reset();
        CScsiTaskRegistry::Instance().SetListener(&fListener);
    }
    void TearDown() override
    {
        // The source lets go of its monitor before the registry is emptied and the testbed
        // released.
        fSource.Stop();
        CScsiTaskRegistry::Instance().Reset();
        // TearDown also runs after a skipped or failed SetUp, when there may be no testbed.
        if (fTestbed != nullptr)
            fUmockdev.fUnref(fTestbed);
    }

    // An empty parent puts the device at the top. The answer is its sysfs path, or an empty string
    // after a recorded failure.
    std::string Add(const char* subsystem, const char* name, const std::string& parent, const char* attribute = nullptr,
                    const char* value = nullptr, const char* property = nullptr, const char* propertyValue = nullptr)
    {
        // The variadic call takes two lists, attributes and then properties, each ended by a null.
        // Without an attribute the first list must be a single null: passing the null attribute
        // and value through the first form would end both lists at once and lose the property.
        char* path = attribute != nullptr
                         ? fUmockdev.fAddDevice(fTestbed, subsystem, name, parent.empty() ? nullptr : parent.c_str(),
                                                attribute, value, nullptr, property, propertyValue, nullptr)
                         : fUmockdev.fAddDevice(fTestbed, subsystem, name, parent.empty() ? nullptr : parent.c_str(),
                                                nullptr, property, propertyValue, nullptr);
        EXPECT_NE(path, nullptr) << name;
        std::string result = path != nullptr ? path : "";
        // The path is GLib's allocation, hence the copy before it; g_free accepts null.
        fUmockdev.fFree(path);
        return result;
    }

    // A back below a FireWire node; the answer is the generic node's sysfs path.
    std::string AddBack(int number, const char* vendor, const char* specifier, const char* lun,
                        const std::string& above = "")
    {
        const std::string n = std::to_string(number);
        // The number must be a single digit: 1 gives 0x00609e0000001231, while 10 would make 17
        // hex digits, more than 64 bits hold.
        const std::string guid = "0x00609e000000123" + n;
        const std::string node = Add("firewire", ("fw" + n).c_str(), above, "guid", guid.c_str());
        const std::string unit = Add("firewire", ("fw" + n + ".0").c_str(), node, "specifier_id", specifier);
        const std::string host = Add("scsi", ("host" + n).c_str(), unit, nullptr, nullptr, "DEVTYPE", "scsi_host");
        const std::string target =
            Add("scsi", ("target" + n + ":0:0").c_str(), host, nullptr, nullptr, "DEVTYPE", "scsi_target");
        const std::string device = Add("scsi", (n + ":0:0:" + lun).c_str(), target, "vendor", vendor, "DEVTYPE",
                                       "scsi_device");
        return Add("scsi_generic", ("sg" + n).c_str(), device, nullptr, nullptr, "DEVNAME",
                   ("/dev/sg" + n).c_str());
    }

    // Waits for the monitor to have something, then lets the source read it.
    int DispatchSoon()
    {
        pollfd ready{fSource.GetDescriptor(), POLLIN, 0};
        // Waits two seconds at most; if nothing comes, Dispatch finds nothing and the caller's
        // count fails instead of the test hanging.
        poll(&ready, 1, 2000);
        return fSource.Dispatch();
    }

    sUmockdev fUmockdev;
    void* fTestbed = nullptr;
    CRecordingRegistryListener fListener;
    // Declared last and so destroyed first, while the listener still exists.
    CUdevDeviceSource fSource;
};

} // namespace

TEST_F(UdevUnderUmockdev, FindsTheBacksPresentAtStart)
{
    AddBack(1, "QUELLMAR", "0x00609e", "2");
    // Carries the right unit specifier and is still left out of the count: the vendor decides.
    AddBack(2, "ACMEDISK", "0x00609e", "0");
    AddBack(3, "Tarvex  ", "0x00a02d", "0");
    fSource.Start(CScsiTaskRegistry::Instance());

    CScsiTaskRegistry& registry = CScsiTaskRegistry::Instance();
    EXPECT_EQ(registry.Count(), 2);
    // Two entries but one event: the device kept under 0-0 is not announced as an arrival.
    EXPECT_EQ(fListener.Events(), (std::vector<std::string>{"arrived 9-0"}));
    sScsiEntry entry;
    ASSERT_TRUE(registry.Find(CDeviceID(9, 0), entry));
    // LUN 2 appears as the unit of the stored id, not as the second number of 9-0.
    EXPECT_EQ(entry.fID.GetUnit(), 2);
    EXPECT_EQ(entry.fGuid, 0x00609e0000001231u);
    EXPECT_FALSE(entry.fThunderbolt);
    // Proves the type, so the static_cast below is valid.
    ASSERT_NE(dynamic_cast<CSgIoPassThrough*>(entry.fDevice.get()), nullptr);
    EXPECT_EQ(static_cast<CSgIoPassThrough*>(entry.fDevice.get())->GetPath(), "/dev/sg1");
    // Not an SBP-2 unit of the backs: kept, under the id of other interconnects.
    ASSERT_TRUE(registry.Find(CDeviceID(0, 0), entry));
    EXPECT_EQ(entry.fGuid, 0x00609e0000001233u);

    // Stopping closes the monitor's descriptor and keeps the registry as it is.
    const int descriptor = fSource.GetDescriptor();
    // With -1 here the fcntl check after Stop would pass without showing that anything was closed.
    ASSERT_GE(descriptor, 0);
    fSource.Stop();
    EXPECT_EQ(fSource.GetDescriptor(), -1);
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(registry.Count(), 2);
}

TEST_F(UdevUnderUmockdev, FollowsArrivalsAndRemovals)
{
    fSource.Start(CScsiTaskRegistry::Instance());
    ASSERT_GE(fSource.GetDescriptor(), 0);
    EXPECT_EQ(fSource.Dispatch(), 0);

    const std::string bridge = Add("thunderbolt", "0-1", "");
    // The testbed announces each device it adds; the source hears only the generic node.
    const std::string generic = AddBack(4, "QUELLMAR", "0x00609e", "0", bridge);
    EXPECT_EQ(DispatchSoon(), 1);
    EXPECT_EQ(fListener.Events(), (std::vector<std::string>{"arrived 9-0"}));
    EXPECT_TRUE(fListener.ViaThunderbolt());

    fListener.ClearEvents();
    // Only sends the event; the device stays in the fake sysfs, so the later "add" can read the
    // same chain again.
    fUmockdev.fUevent(fTestbed, generic.c_str(), "remove");
    EXPECT_EQ(DispatchSoon(), 1);
    const std::vector<std::string> events = fListener.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "gone 9-0");
    // Matches the start alone; the rest of the string is left open.
    EXPECT_EQ(events[1].rfind("terminated ", 0), 0u);
    EXPECT_EQ(CScsiTaskRegistry::Instance().Count(), 0);

    // The same back again: known by its GUID, under its old id.
    fListener.ClearEvents();
    fUmockdev.fUevent(fTestbed, generic.c_str(), "add");
    EXPECT_EQ(DispatchSoon(), 1);
    EXPECT_EQ(fListener.Events(), (std::vector<std::string>{"returned 9-0"}));
}
