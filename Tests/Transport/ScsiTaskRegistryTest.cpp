/*
 * Drives simulated backs through plugging, unplugging and replugging, and checks the ids they get,
 * the events that are reported and how interface objects open them. Each scene starts with one
 * back already registered as 9-0, so a back plugged by a test usually becomes 9-1. A plugged
 * service passes from the simulated bus to the registry, which gives it an id and tells the
 * listener; an interface given that id then finds the device through the registry. The listener's
 * log keeps growing, so tests clear it before the step they want to see alone.
 */
#include "TransportScene.h"
#include "UPlaceholderConstants.h"

#include <gtest/gtest.h>

namespace {

// Gives the kind and the index as text: CDeviceID(9, 0) becomes "9-0", and an id that was not
// assigned reads "-1--1".
std::string Id(const CDeviceID& id)
{
    return id.Print();
}

sSimBackConfig Vendor(const std::string& vendor)
{
    sSimBackConfig config;
    config.fVendor = vendor;
    return config;
}

} // namespace

TEST(ScsiTaskRegistry, BacksKeepTheirOwnIdsAcrossUnplugAndReplug)
{
    sTransportScene scene;
    CSimFixture& sim = scene.fSim;
    const uint64_t first = sim.Handle();
    const uint64_t second = scene.Plug({}, 0x2222);
    // Each new back gets the next index, so the second cannot take the first one's place.
    EXPECT_EQ(Id(sim.Bus().DeviceID(first)), "9-0");
    EXPECT_EQ(Id(sim.Bus().DeviceID(second)), "9-1");
    EXPECT_EQ(sim.Registry().Count(), 2);
    EXPECT_EQ(sim.Listener().Events(), (tCalls{"arrived 9-0", "arrived 9-1"}));

    sim.Listener().ClearEvents();
    ASSERT_TRUE(sim.Bus().Unplug(first));
    // The entry goes first and the service's termination follows, named by its handle because the
    // id is no longer registered.
    EXPECT_EQ(sim.Listener().Events(), (tCalls{"gone 9-0", "terminated " + std::to_string(first)}));
    EXPECT_FALSE(sim.Registry().IsRegistered(CDeviceID(9, 0)));

    sim.Listener().ClearEvents();
    ASSERT_TRUE(sim.Bus().Replug(first));
    // A known back is reported as returned, not arrived, and gets its old id again.
    EXPECT_EQ(sim.Listener().Events(), (tCalls{"returned 9-0"}));
    EXPECT_EQ(Id(sim.Bus().DeviceID(first)), "9-0");
    EXPECT_EQ(Id(sim.Bus().DeviceID(second)), "9-1");
    EXPECT_EQ(sim.Registry().Count(), 2);

    // A third back is new, after both.
    EXPECT_EQ(Id(sim.Bus().DeviceID(scene.Plug({}, 0x3333))), "9-2");
}

TEST(ScsiTaskRegistry, WithoutADeviceManagerEveryDeviceIsNew)
{
    sTransportScene scene;
    // Taken away only after the scene's own back has arrived, which is why the log still holds
    // that one event at the end.
    scene.fSim.Registry().SetListener(nullptr);
    const uint64_t handle = scene.Plug({}, 0x2222);
    EXPECT_EQ(Id(scene.fSim.Bus().DeviceID(handle)), "9-1");
    ASSERT_TRUE(scene.fSim.Bus().Unplug(handle));
    ASSERT_TRUE(scene.fSim.Bus().Replug(handle));
    // With no listener the replugged back is not recognised: it gets the next index, 2, and not
    // the 1 it had before.
    EXPECT_EQ(Id(scene.fSim.Bus().DeviceID(handle)), "9-2");
    EXPECT_EQ(scene.fSim.Listener().Events(), (tCalls{"arrived 9-0"}));
}

TEST(ScsiTaskRegistry, TakesTheMakersServicesOnly)
{
    const struct {
        const char* fWhat;
        std::string fVendor;
        std::string fInterconnect;
        int32_t fUnit;
        bool fThunderbolt;
        const char* fId;                        // "-1--1": not taken
        // Units 0 to 7 are kept and higher ones are stored as 0. Unit 9 shows that the number is
        // not merely cut to three bits, which would give 1.
        int32_t fStoredUnit;
        tCalls fCalls;
    } cases[] = {
        {"the vendor of the backs", "QUELLMAR", "FireWire", 0, false, "9-1", 0, {"arrived 9-1"}},
        {"a vendor in mixed case", "Quellmar", "FireWire", 0, false, "9-1", 0, {"arrived 9-1"}},
        {"a padded vendor", "LEICA   ", "FireWire", 0, false, "9-1", 0, {"arrived 9-1"}},
        {"the other vendor", "Tarvex", "FireWire", 0, true, "9-1", 0, {"arrived 9-1"}},
        {"the earlier vendor", kEarlierVendorIdentification, "FireWire", 0, false, "9-1", 0, {"arrived 9-1"}},
        {"someone else's disk", "SEAGATE", "FireWire", 0, false, "-1--1", 0, {}},
        {"a longer name", "QUELLMARIN", "FireWire", 0, false, "-1--1", 0, {}},
        {"another interconnect", "QUELLMAR", "USB", 3, false, "0-0", 0, {}},
        {"unit 1", "QUELLMAR", "FireWire", 1, false, "9-1", 1, {"arrived 9-1"}},
        {"unit 7", "QUELLMAR", "FireWire", 7, false, "9-1", 7, {"arrived 9-1"}},
        {"unit 8", "QUELLMAR", "FireWire", 8, false, "9-1", 0, {"arrived 9-1"}},
        {"unit 9", "QUELLMAR", "FireWire", 9, false, "9-1", 0, {"arrived 9-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // A fresh scene for each case keeps the index at 1 for every back that is taken.
        sTransportScene scene;
        CSimFixture& sim = scene.fSim;
        sim.Listener().ClearEvents();
        const uint64_t handle = scene.Plug(Vendor(c.fVendor), 0xABCD, c.fUnit, c.fThunderbolt, c.fInterconnect);
        const CDeviceID id = sim.Bus().DeviceID(handle);
        EXPECT_EQ(Id(id), c.fId);
        EXPECT_EQ(sim.Listener().Events(), c.fCalls);
        sScsiEntry entry;
        // An id with a negative kind must not be found; every other one must have an entry.
        EXPECT_EQ(sim.Registry().Find(id, entry), id.GetKind() >= 0);
        if (id.GetKind() < 0)
            continue;
        EXPECT_EQ(entry.fID.GetUnit(), c.fStoredUnit);
        EXPECT_EQ(entry.fHandle, handle);
        // The USB case is taken as 0-0 without an event, so GUID and Thunderbolt are compared for
        // FireWire only.
        if (c.fInterconnect == "FireWire") {
            EXPECT_EQ(entry.fGuid, 0xABCDu);
            EXPECT_EQ(sim.Listener().ViaThunderbolt(), c.fThunderbolt);
        }
    }
}

TEST(ScsiTaskRegistry, ConnectNeedsExclusiveAccess)
{
    sTransportScene scene;
    CSimPassThrough& device = scene.fSim.PassThrough();
    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    EXPECT_EQ(hw.GetDeviceKey(), CSimFixture::kGuid);

    device.SetHeldElsewhere(true);
    EXPECT_FALSE(hw.Connect());
    EXPECT_FALSE(hw.IsConnected());
    device.SetHeldElsewhere(false);
    // This fault spoils one attempt: the next Connect succeeds although nothing removes it here.
    scene.fSim.Back().Faults().Add(sSimFault{.fKind = eSimFaultKind::kHeldElsewhere});
    EXPECT_FALSE(hw.Connect());

    device.SetMaxTransfer(65536);
    // The device already allows 65536, but the interface keeps its default until it has connected.
    EXPECT_EQ(hw.MaxTransferSize(), CHWInterfaceSCSITaskMac::kDefaultMaxTransfer);
    EXPECT_TRUE(hw.Connect());
    EXPECT_TRUE(hw.IsConnected());
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(hw.MaxTransferSize(), 65536u);

    // Access this process holds already counts as connected.
    CHWInterfaceSCSITaskMac other;
    other.SetDeviceID(CDeviceID(9, 0));
    device.SetMaxTransfer(4000000);
    EXPECT_TRUE(other.Connect());
    // The device's 4000000 is not taken over; the size stays at the default.
    EXPECT_EQ(other.MaxTransferSize(), CHWInterfaceSCSITaskMac::kDefaultMaxTransfer);

    CHWInterfaceSCSITaskMac nowhere;
    nowhere.SetDeviceID(CDeviceID(9, 4));
    EXPECT_FALSE(nowhere.Connect());
    EXPECT_EQ(nowhere.GetTaskDeviceInterface(), nullptr);
    EXPECT_EQ(nowhere.GetService(), nullptr);

    EXPECT_EQ(hw.GetTaskDeviceInterface(), &device);
    // An interface that opened nothing gives up nobody's access.
    CHWInterfaceSCSITaskMac idle;
    idle.SetDeviceID(CDeviceID(9, 0));
    // Succeeds although there was nothing to give up, and the device that hw opened stays open.
    EXPECT_TRUE(idle.Disconnect());
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(hw.Disconnect());
    EXPECT_FALSE(hw.IsConnected());
    EXPECT_FALSE(device.IsOpen());
}

TEST(ScsiTaskRegistry, DeviceRemovedOnlyForTheConnectedInterfaceOfThatService)
{
    sTransportScene scene;
    CSimFixture& sim = scene.fSim;
    scene.Plug({}, 0x2222);
    // Two interfaces share 9-0 but only one of them connects, so a matching id alone is not enough
    // to react to a removal.
    CHWInterfaceSCSITaskMac connected, idle, neighbour;
    connected.SetDeviceID(CDeviceID(9, 0));
    idle.SetDeviceID(CDeviceID(9, 0));
    neighbour.SetDeviceID(CDeviceID(9, 1));
    ASSERT_TRUE(connected.Connect());
    ASSERT_TRUE(neighbour.Connect());

    void* const service = connected.GetService();
    EXPECT_EQ(service, CScsiTaskRegistry::ServicePointer(sim.Handle()));
    EXPECT_FALSE(neighbour.DeviceRemoved(service));
    EXPECT_FALSE(idle.DeviceRemoved(service));
    EXPECT_TRUE(neighbour.IsConnected());

    // The termination comes after the entry has gone: the service is still recognised.
    ASSERT_TRUE(sim.Bus().Unplug(sim.Handle()));
    EXPECT_EQ(sim.Listener().Events().back(),
              "terminated " + std::to_string(reinterpret_cast<uintptr_t>(service)));
    EXPECT_TRUE(connected.DeviceRemoved(service));
    EXPECT_FALSE(connected.IsConnected());
    // The first call has already disconnected the interface, so the same service no longer
    // concerns it.
    EXPECT_FALSE(connected.DeviceRemoved(service));
}

TEST(ScsiTaskRegistry, NextDeviceWalksTheEntriesInIdOrder)
{
    sTransportScene scene;
    scene.Plug({}, 0x2222);
    scene.Plug({}, 0x3333, 0, false, "USB");

    CHWInterfaceSCSITaskMac hw;
    // 5-0 is not a registered device but the starting value of a walk over all entries.
    hw.SetDeviceID(CDeviceID(5, 0));
    std::vector<std::string> walked;
    while (hw.NextDevice())
        walked.push_back(Id(hw.GetDeviceID()) + " " + std::to_string(hw.GetDeviceKey()));
    // The USB device was plugged last but comes first, as 0-0 sorts before 9-0. The keys are the
    // GUIDs in decimal: 0x3333 is 13107 and 0x2222 is 8738.
    EXPECT_EQ(walked, (std::vector<std::string>{"0-0 13107", "9-0 " + std::to_string(CSimFixture::kGuid), "9-1 8738"}));
    // The step that found no further entry left the id on the last device.
    EXPECT_EQ(Id(hw.GetDeviceID()), "9-1");

    // Only (5, 0) starts a walk from an id that is not registered.
    CHWInterfaceSCSITaskMac stray;
    stray.SetDeviceID(CDeviceID(4, 0));
    EXPECT_FALSE(stray.NextDevice());
    EXPECT_EQ(Id(stray.GetDeviceID()), "4-0");

    // Walking on gives up the device of the step before.
    CHWInterfaceSCSITaskMac walker;
    walker.SetDeviceID(CDeviceID(9, 0));
    // Connected first, so that the step to 9-1 has an open device to release.
    ASSERT_TRUE(walker.Connect());
    EXPECT_TRUE(walker.NextDevice());
    EXPECT_FALSE(walker.IsConnected());
    EXPECT_FALSE(scene.fSim.PassThrough().IsOpen());
}
