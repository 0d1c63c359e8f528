// The device list over simulated backs: the virtual device when nothing is there, listing and
// naming backs with their folders, keeping the selection across rescans, arrivals, removals and
// returns, the lookups and the folder names.
#include "DeviceScene.h"
#include "LogCapture.h"

#include "UCameraUtility.h"
#include "UDevice.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "USimPassThrough.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

constexpr uint64_t kGuidA = 0x0050C50000002001ull;
constexpr uint64_t kGuidB = 0x0050C50000002002ull;

std::string DevicesPath()
{
    return MakeDevicesFolderSpec().GetPath();
}

bool IsVirtualDevice(const CDevice* device)
{
    return device && device->GetInterface() && device->GetInterface()->IsVirtual();
}

} // namespace

TEST(DeviceManager, NothingPluggedGivesTheVirtualDeviceAndNoFolderForIt)
{
    sDeviceScene scene;
    CDeviceManagerMac& manager = scene.Manager();
    manager.Rescan(false, nullptr);

    ASSERT_EQ(manager.DeviceCount(), 1);
    const CDevice* device = manager.GetDevice(0);
    ASSERT_TRUE(IsVirtualDevice(device));
    EXPECT_EQ(device->GetInterface()->GetDeviceID(), CDeviceID(0, 8));
    EXPECT_EQ(device->GetKind(), CDevice::kCameraKind);
    EXPECT_STREQ(device->GetName(), sDeviceScene::kNoBack);
    EXPECT_EQ(std::string(device->GetIdentifier()), BackTypeName(4, 0));
    EXPECT_TRUE(device->GetFolder().GetPath().empty());
    EXPECT_EQ(manager.GetSelectedIndex(), -1);
    // The Devices folder is made, and nothing in it.
    ASSERT_TRUE(std::filesystem::is_directory(DevicesPath()));
    EXPECT_TRUE(std::filesystem::is_empty(DevicesPath()));

    // A manager without a camera (or disabled) adds no virtual device.
    manager.SetEnabled(false);
    manager.Rescan(true, nullptr);
    EXPECT_EQ(manager.DeviceCount(), 0);
    EXPECT_FALSE(manager.IsEnabledFor(1));
    manager.SetEnabled(true);
    EXPECT_TRUE(manager.IsEnabledFor(1));
    EXPECT_FALSE(manager.IsEnabledFor(2));
}

TEST(DeviceManager, TwoBacksAreNamedByTheCameraAndKeepTheirSelectionAcrossRescans)
{
    sDeviceScene scene;
    scene.Plug(kGuidA, 1001, 1);
    scene.Plug(kGuidB, 1002, 4);
    CDeviceManagerMac& manager = scene.Manager();
    manager.Rescan(false, nullptr);

    ASSERT_EQ(manager.DeviceCount(), 2);
    const struct {
        uint32_t fSerial;
        int32_t fBackType;
        CDeviceID fID;
    } expected[] = {{1001, 1, CDeviceID(9, 0)}, {1002, 4, CDeviceID(9, 1)}};
    for (int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CDevice* device = manager.GetDevice(i);
        ASSERT_NE(device, nullptr);
        EXPECT_FALSE(IsVirtualDevice(device));
        EXPECT_EQ(device->GetInterface()->GetDeviceID(), expected[i].fID);
        const std::string name = BackTypeName(expected[i].fBackType, 8);
        EXPECT_EQ(device->GetName(), name);
        char serial[16];
        std::snprintf(serial, sizeof serial, "MV%08u", expected[i].fSerial);
        EXPECT_STREQ(device->GetIdentifier(), serial);
        EXPECT_EQ(device->GetFolder().GetPath(), DevicesPath() + "/C " + name);
        EXPECT_TRUE(std::filesystem::is_directory(DevicesPath() + "/C " + name));
        // No device is left held open by the scan.
        EXPECT_FALSE(device->GetInterface()->IsConnected());
    }
    EXPECT_EQ(manager.GetSelectedIndex(), -1);

    // The second is selected: it is attached and connected, and a rescan selects it again.
    manager.SelectIndex(1);
    CHWInterface* second = manager.GetDevice(1)->GetInterface();
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), second);
    EXPECT_TRUE(second->IsConnected());
    EXPECT_EQ(scene.fCamera.GetCalibrationFolderSpec(), manager.GetDevice(1)->GetFolder());
    manager.Rescan(false, nullptr);
    ASSERT_EQ(manager.DeviceCount(), 2);
    EXPECT_EQ(manager.GetSelectedIndex(), 1);
    EXPECT_EQ(manager.GetSelectedDevice()->GetInterface()->GetDeviceID(), CDeviceID(9, 1));
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), manager.GetSelectedDevice()->GetInterface());

    // The names and the folder as the attached back gives them again.
    CDevice& selected = *manager.GetSelectedDevice();
    selected.SetName("renamed");
    manager.RefreshDevice(selected);
    EXPECT_EQ(selected.GetName(), BackTypeName(4, 8));
    EXPECT_EQ(scene.fCamera.GetCalibrationFolderSpec(), selected.GetFolder());
}

TEST(DeviceManager, ARescanWhileTheVirtualDeviceIsSelectedKeepsIt)
{
    sDeviceScene scene;
    CDeviceManagerMac& manager = scene.Manager();
    manager.Rescan(false, nullptr);
    manager.SelectIndex(0);
    ASSERT_TRUE(IsVirtualDevice(manager.GetSelectedDevice()));
    ASSERT_TRUE(manager.TakeChanged() == false);

    // Arrivals not accepted: the list stays, only the changed flag tells.
    manager.SetAcceptArrivals(false);
    scene.Plug(kGuidA, 1001);
    EXPECT_EQ(manager.DeviceCount(), 1);
    EXPECT_TRUE(manager.TakeChanged());
    EXPECT_FALSE(manager.TakeChanged());

    manager.Rescan(false, nullptr);
    ASSERT_EQ(manager.DeviceCount(), 2);
    EXPECT_FALSE(IsVirtualDevice(manager.GetDevice(0)));
    EXPECT_TRUE(IsVirtualDevice(manager.GetSelectedDevice()));
    EXPECT_EQ(manager.GetSelectedDevice()->GetInterface()->GetDeviceID(), CDeviceID(0, 8));
}

TEST(DeviceManager, ArrivalsRescanOnlyWhileNoRealConnectedDeviceIsSelected)
{
    sDeviceScene scene;
    CDeviceManagerMac& manager = scene.Manager();
    manager.Rescan(false, nullptr);
    manager.SelectIndex(0);                     // the virtual device

    // A back arrives while the virtual device is selected: the new back is listed and selected.
    const size_t before = scene.LogSize();
    scene.Plug(kGuidA, 1001);
    ASSERT_NE(manager.GetSelectedDevice(), nullptr);
    EXPECT_EQ(manager.GetSelectedDevice()->GetInterface()->GetDeviceID(), CDeviceID(9, 0));
    EXPECT_FALSE(IsVirtualDevice(manager.GetSelectedDevice()));
    EXPECT_TRUE(manager.GetSelectedDevice()->GetInterface()->IsConnected());
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), manager.GetSelectedDevice()->GetInterface());
    EXPECT_GT(scene.CommandsSince(before, "12"), 0);     // identified
    EXPECT_GT(scene.CommandsSince(before, "D1"), 0);     // and tethered
    // The virtual device stays listed: it was selected when the list was rebuilt.
    EXPECT_EQ(manager.DeviceCount(), 2);

    // A second back while a real, connected back is selected changes nothing.
    const int16_t count = manager.DeviceCount();
    scene.Plug(kGuidB, 1002);
    EXPECT_EQ(manager.DeviceCount(), count);
    EXPECT_EQ(manager.GetSelectedDevice()->GetInterface()->GetDeviceID(), CDeviceID(9, 0));
    EXPECT_FALSE(manager.DeviceArrived(CDeviceID(9, 1), nullptr));
    EXPECT_EQ(manager.DeviceCount(), count);

    // Nothing selected: an arrival changes nothing either.
    manager.SelectIndex(-1);
    EXPECT_FALSE(manager.DeviceArrived(CDeviceID(9, 1), nullptr));
}

TEST(DeviceManager, UnpluggingAndReplugging)
{
    sDeviceScene scene;
    const uint64_t first = scene.Plug(kGuidA, 1001);
    const uint64_t second = scene.Plug(kGuidB, 1002);
    CDeviceManagerMac& manager = scene.Manager();
    manager.Rescan(false, nullptr);
    ASSERT_EQ(manager.DeviceCount(), 2);
    manager.SelectIndex(0);
    CHWInterface* selected = manager.GetDevice(0)->GetInterface();
    ASSERT_TRUE(selected->IsConnected());
    manager.TakeChanged();

    // The second back goes: the first stays selected, attached and connected.
    scene.ClearTraceAndLog();
    ASSERT_TRUE(scene.fBus.Unplug(second));
    EXPECT_TRUE(manager.TakeChanged());
    EXPECT_EQ(manager.GetSelectedIndex(), 0);
    EXPECT_TRUE(selected->IsConnected());
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), selected);
    EXPECT_EQ(scene.fCamera.TraceCount(" Disconnect("), 0);

    // The selected back goes: it is disconnected and detached, and the camera disconnects once.
    ASSERT_TRUE(scene.fBus.Unplug(first));
    EXPECT_FALSE(selected->IsConnected());
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), nullptr);
    EXPECT_EQ(scene.fCamera.TraceCount(" Disconnect("), 1);
    EXPECT_TRUE(manager.TakeChanged());
    EXPECT_FALSE(manager.TakeChanged());
    EXPECT_EQ(manager.GetSelectedIndex(), 0);

    // It comes back under its old id: attached, identified, tethered and connected again.
    const size_t before = scene.LogSize();
    ASSERT_TRUE(scene.fBus.Replug(first));
    EXPECT_EQ(scene.fBus.DeviceID(first), CDeviceID(9, 0));
    EXPECT_EQ(manager.DeviceCount(), 2);
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), selected);
    EXPECT_TRUE(selected->IsConnected());
    EXPECT_GT(scene.CommandsSince(before, "12"), 0);
    EXPECT_GT(scene.CommandsSince(before, "D1"), 0);
    EXPECT_EQ(scene.fCamera.TraceCount(" Connect("), 1);

    // The manager's end gives the device up and leaves the camera without an interface.
    ASSERT_TRUE(scene.fBus.PassThrough(first)->IsOpen());
    scene.fManager.reset();
    EXPECT_FALSE(scene.fBus.PassThrough(first)->IsOpen());
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), nullptr);
}

TEST(DeviceManager, LookupsAndSelection)
{
    sDeviceScene scene;
    scene.Plug(kGuidA, 1001, 1);
    const uint64_t second = scene.Plug(kGuidB, 1002, 4);
    CDeviceManagerMac& manager = scene.Manager();
    manager.Rescan(false, nullptr);
    ASSERT_EQ(manager.DeviceCount(), 2);

    EXPECT_EQ(manager.FindByDeviceKey(0), CDeviceID(-1, -1));
    EXPECT_EQ(manager.FindByDeviceKey(0x1234), CDeviceID(-1, -1));
    EXPECT_EQ(manager.FindByDeviceKey(kGuidB), CDeviceID(9, 1));
    EXPECT_EQ(manager.FindDevice(CDeviceID(9, 1)), 1);
    EXPECT_EQ(manager.FindDevice(CDeviceID(9, 7)), -1);
    EXPECT_EQ(manager.FindDeviceByName(*manager.GetDevice(1)), 1);
    CDevice other(2, nullptr, nullptr, CFileSpec());
    other.SetName(manager.GetDevice(1)->GetName());
    EXPECT_EQ(manager.FindDeviceByName(other), -1);     // same name, another kind
    EXPECT_FALSE(manager.SelectDeviceById(CDeviceID(9, 7)));
    EXPECT_EQ(manager.GetDevice(2), nullptr);

    // The first device with an interface, attached and connected.
    ASSERT_TRUE(manager.SelectFirstDevice());
    EXPECT_EQ(manager.GetSelectedIndex(), 0);
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), manager.GetDevice(0)->GetInterface());
    EXPECT_TRUE(manager.GetDevice(0)->GetInterface()->IsConnected());

    // A new selection first lets the old device go, then attaches and connects the new one.
    scene.fCamera.ClearTrace();
    manager.SelectIndex(1);
    const std::string& trace = scene.fCamera.Trace();
    ASSERT_NE(trace.find(" Disconnect("), std::string::npos);
    EXPECT_LT(trace.find(" Disconnect("), trace.find(" Connect("));
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), manager.GetDevice(1)->GetInterface());

    // The platform's removal of the selected back's service disconnects the camera.
    scene.fCamera.ClearTrace();
    manager.TakeChanged();
    manager.DevicesTerminated(CScsiTaskRegistry::ServicePointer(second + 100));
    EXPECT_EQ(scene.fCamera.TraceCount(" Disconnect("), 0);
    EXPECT_TRUE(manager.TakeChanged());
    manager.DevicesTerminated(CScsiTaskRegistry::ServicePointer(second));
    EXPECT_EQ(scene.fCamera.TraceCount(" Disconnect("), 1);
    EXPECT_FALSE(manager.GetDevice(1)->GetInterface()->IsConnected());
    EXPECT_TRUE(manager.TakeChanged());
}

TEST(DeviceManager, DeviceFoldersAreNamedByKindAndName)
{
    sDeviceScene scene;
    CDeviceManagerMac& manager = scene.Manager();
    EXPECT_EQ(manager.GetDevicesFolder().GetPath(), DevicesPath());
    EXPECT_EQ(manager.DeviceFolder(1, "X").GetPath(), DevicesPath() + "/C X");
    EXPECT_EQ(manager.DeviceFolder(3, "X").GetPath(), DevicesPath() + "/S X");
}

TEST(DeviceManager, PlatformTransportsAndScans)
{
    sDeviceScene scene;
    CDeviceManagerMac& manager = scene.Manager();
    for (int32_t kind = 0; kind <= 4; ++kind)
        EXPECT_EQ(manager.CreateInterface(CDeviceID(kind, 0)), nullptr) << kind;
    for (const CDeviceID& id : {CDeviceID(5, 0), CDeviceID(9, 3)}) {
        std::unique_ptr<CHWInterface> hwInterface(manager.CreateInterface(id));
        ASSERT_NE(dynamic_cast<CHWInterfaceSCSITaskMac*>(hwInterface.get()), nullptr);
        EXPECT_EQ(hwInterface->GetDeviceID(), id);
    }
    EXPECT_FALSE(manager.ScanFireWireKind());
    EXPECT_TRUE(manager.ScanKind5());
}

// One garbled answer to the INQUIRY of an arrival is asked again, with a line in the log, and the
// back is listed; a back that keeps answering so is left unlisted after a few tries.
TEST(DeviceManager, AGarbledInquiryIsAskedAgainBeforeTheBackIsLeftOut)
{
    const struct {
        const char* fName;
        int32_t fGarbled;
        int32_t fListed;
        const char* fLine;
    } cases[] = {{"once", 1, 1, "(attempt 1 of 3), asking again"}, {"every time", -1, 0, "(attempt 3 of 3), not listed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sDeviceScene scene;
        scene.Plug(kGuidA, 1001, 1);
        sSimFault garbled;
        garbled.fOpcode = 0x12;
        garbled.fKind = eSimFaultKind::kShortInquiry;
        garbled.fValue = 4;
        garbled.fCount = c.fGarbled;
        scene.fBacks.back()->Faults().Add(garbled);
        CDeviceManagerMac& manager = scene.Manager();
        TakeLogEntries();
        manager.Rescan(false, nullptr);
        const std::vector<std::string> log = TakeLogEntries();
        int32_t listed = 0;
        for (int32_t i = 0; i < manager.DeviceCount(); ++i)
            listed += IsVirtualDevice(manager.GetDevice(i)) ? 0 : 1;
        EXPECT_EQ(listed, c.fListed);
        EXPECT_TRUE(LogHas(log, c.fLine));
    }
}
