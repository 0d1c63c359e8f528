// The controller's attachment of a device: the protocol class of the identified generation
// swapped in through the simulated bus and the device manager, the device class, the back's flag
// word and the download of a data component, on the virtual clock with the CDB log.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCaptureFetcher.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UProtocolX1006HW.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBodyTable.h"
#include "USimBus.h"
#include "USimComponents.h"
#include "USimTetheredBack.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both numbers serve as keys: Plug registers a back on the bus under one, and Select finds its
// device again by comparing the interface's device key with it.
constexpr uint64_t kGuidA = 0x0050C50000003001ull;
constexpr uint64_t kGuidB = 0x0050C50000003002ull;

// Narrows the virtual clock to 32 bits. It is a plain function because the protocol object stores
// it as a function pointer, and tests compare that pointer with &Ticks after a swap.
uint32_t Ticks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A camera with its platform hooks stubbed and a few protected fields opened, so that a test can
// plant a state before a swap and see what the swap does to it.
class CAttachCamera : public CCamera {
public:
    // Installed on the initial protocol object alone; later drivers must inherit it through the
    // swap, which the tests check with GetTimeSource.
    CAttachCamera() { fHW->SetTimeSource(&Ticks); }
    uint32_t GetMilliseconds() override { return Ticks(); }
    std::string GetHostVersion() override { return std::string(); }
    // Reports that there is no fallback calibration and leaves the output pointer unwritten, so a
    // caller must look at the result first.
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

    // Tests plant 6 here because a swap resets the type to 0; without a nonzero start the reset
    // could not be seen.
    void SetSensorTypeValue(int32_t type) { fSensorType = type; }
    void UseFetcher() { fCaptureFetcher = std::make_unique<CCaptureFetcher>(); }
    // Leaves the camera without any protocol object. Helpers such as DriverId dereference GetHW
    // and must not be called after this.
    void DropProtocolObject() { fHW.reset(); }
};

// One CDB log line taken apart: arrival, command block in hex.
struct sLine {
    uint64_t fTime = 0;
    std::string fCdb;
    uint8_t Opcode() const { return uint8_t(std::strtoul(fCdb.substr(0, 2).c_str(), nullptr, 16)); }
    // The block is written as two hex digits per byte without separators, so byte i starts at
    // character 2 * i: Byte(3) reads characters 6 and 7. An index beyond the end of the string
    // makes substr throw.
    uint8_t Byte(size_t i) const { return uint8_t(std::strtoul(fCdb.substr(2 * i, 2).c_str(), nullptr, 16)); }
};

// Takes the first and third space-separated fields and skips the second. For "120 0 2A00" the
// spaces are at 3 and 5, so the time is 120 and the block is "2A00". When no space follows the
// block, find gives npos and the oversized count makes substr run to the end of the line.
sLine ParseLine(const std::string& text)
{
    sLine line;
    const size_t first = text.find(' ');
    const size_t second = text.find(' ', first + 1);
    line.fTime = std::strtoull(text.substr(0, first).c_str(), nullptr, 10);
    line.fCdb = text.substr(second + 1, text.find(' ', second + 1) - second - 1);
    return line;
}

// Simulated backs on a bus that a device manager over the camera starts.
struct sAttachScene {
    // The members already exist when this body runs, but the device manager does not: Manager
    // creates it later, so the texts are in place before its first scan. The registry is reached
    // through a shared instance, hence the reset here and again in the destructor.
    sAttachScene()
    {
        fMessages.AddText("Device#0", "No camera back");
        fMessages.AddText("Camera#6", "Camera back without serial");
        fMessages.AddText("Camera#7", "Camera back in loader mode");
        CScsiTaskRegistry::Instance().Reset();
    }
    ~sAttachScene()
    {
        // The manager goes first because it was given pointers to the camera and the bus. The bus
        // is then stopped while the backs it refers to still exist, and the registry is cleared
        // last.
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    // A copy would hold a manager pointing at the camera and bus of another scene.
    sAttachScene(const sAttachScene&) = delete;
    sAttachScene& operator=(const sAttachScene&) = delete;

    // Backs are held through unique_ptr, so the returned reference stays valid when a second Plug
    // makes the vector grow.
    CSimBack& Plug(uint64_t guid, const sSimBackConfig& config)
    {
        fBacks.push_back(std::make_unique<CSimBack>(config));
        fBus.Plug(*fBacks.back(), guid);
        return *fBacks.back();
    }
    // Creates the manager on first use and scans the bus once at that moment. Tests therefore plug
    // their backs before the first call of Manager or Select, so that this scan finds them.
    CDeviceManagerMac& Manager()
    {
        if (!fManager) {
            fManager = std::make_unique<CDeviceManagerMac>(&fCamera, &fBus);
            fManager->Rescan(false, nullptr);
        }
        return *fManager;
    }
    // Selects the listed device of the back plugged under `guid`: the device manager attaches and
    // connects it.
    CHWInterface* Select(uint64_t guid)
    {
        // A listed device may have no interface, so the pointer is tested before its key is read.
        // Null comes back when no key matches.
        CDeviceManagerMac& manager = Manager();
        for (int32_t i = 0; i < manager.DeviceCount(); ++i)
            if (CHWInterface* device = manager.GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == guid) {
                // The outcome of the selection is not looked at here: a non-null return means that
                // the device was listed, so tests check the driver as well.
                manager.SelectIndex(i);
                return device;
            }
        return nullptr;
    }
    // The argument is a log count taken before the action under test, which makes it the index of
    // the first new line. If nothing was logged since, the result is empty.
    std::vector<sLine> LinesSince(size_t from)
    {
        std::vector<sLine> lines;
        const std::vector<std::string> text = fBus.Log().Lines();
        for (size_t i = from; i < text.size(); ++i)
            lines.push_back(ParseLine(text[i]));
        return lines;
    }

    // Members are destroyed in reverse order, so the debug manager, the messages and the virtual
    // clock outlive the bus and camera declared after them. Keep these three at the top.
    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::vector<std::unique_ptr<CSimBack>> fBacks;   // before the bus: they outlive it
    CSimBus fBus;
    CAttachCamera fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
};

// Sets generation and serial and leaves the rest at the defaults; tests that want a back in its
// loader change two more fields themselves.
sSimBackConfig BackConfig(eSimGeneration generation, uint32_t serial)
{
    sSimBackConfig config;
    config.fGeneration = generation;
    config.fBackSerial = serial;
    return config;
}

std::string DriverId(const CCamera& camera)
{
    // Copies exactly three bytes, so the id needs no terminator but must be at least three bytes
    // long, and the protocol object must exist.
    return std::string(camera.GetHW()->GetDeviceId(), 3);
}

} // namespace

TEST(CameraAttachment, TheIdentifiedGenerationGetsItsDriverThroughTheDeviceManager)
{
    sAttachScene scene;
    scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    scene.fCamera.SetSensorTypeValue(6);
    // The original object is read only before the selection. Afterwards the test works with the
    // lock and log pointers taken from it, because the swap replaces the object itself.
    CCameraHW* const plain = scene.fCamera.GetHW();
    CXMutex* const lock = plain->GetHWMutex();
    CCaptureTimingLog* const timing = plain->GetTimingLog();
    ASSERT_NE(timing, nullptr);

    CHWInterface* const device = scene.Select(kGuidA);
    ASSERT_NE(device, nullptr);
    CCameraHW* const driver = scene.fCamera.GetHW();
    EXPECT_EQ(DriverId(scene.fCamera), "Qlm");
    EXPECT_FALSE(driver->IsBaseDriver());
    EXPECT_EQ(driver->GetDeviceType(), 1);
    EXPECT_EQ(driver->GetConnectionMode(false), 1);
    // The base part came over: interface, lock, timing log and time source.
    EXPECT_EQ(driver->GetInterface(), device);
    EXPECT_EQ(driver->GetHWMutex(), lock);
    EXPECT_EQ(driver->GetTimingLog(), timing);
    EXPECT_EQ(driver->GetTimeSource(), &Ticks);
    // The swap resets the sensor type, so the next geometry set-up sizes the raw buffer anew.
    EXPECT_EQ(scene.fCamera.GetSensorType(), 0);
    EXPECT_EQ(scene.fCamera.GetDeviceClass(false), 2);

    // The same unit again keeps the driver.
    scene.fCamera.SetDevice(device, false);
    EXPECT_EQ(scene.fCamera.GetHW(), driver);

    // No interface changes nothing but the attachment.
    scene.fCamera.SetDevice(nullptr, false);
    EXPECT_EQ(scene.fCamera.GetHW(), driver);
    EXPECT_EQ(driver->GetInterface(), nullptr);
}

// Drives the swap directly, without a bus: the type is planted in the protocol object and SetHW
// gets the previous type as its first argument.
TEST(CameraAttachment, TheClassTableSwapsOnlyForAChangedTypeWithADriver)
{
    // Types 1 to 4 have a driver and differ from the previous type 0, so they swap. Type 7 differs
    // but has no driver, and type 0 is no change; both keep the plain object and SetHW answers
    // true.
    const struct {
        int32_t fType;
        const char* fId;
        bool fSwapped;
    } cases[] = {{1, "Qlm", true}, {2, "Ldr", true}, {3, "R36", true}, {4, "Zmk", true}, {7, "Bas", false}, {0, "Bas", false}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.fType);
        CScopedVirtualClock clock;
        CAttachCamera camera;
        camera.SetSensorTypeValue(6);
        CCameraHW* const plain = camera.GetHW();
        // SetHW takes the new type from the current object, so it has to be stored there before
        // the call.
        plain->SetDeviceType(entry.fType);
        // Without an interface the new object cannot initialise: the swap answers false.
        EXPECT_EQ(camera.SetHW(0, 0), !entry.fSwapped);
        EXPECT_EQ(DriverId(camera), entry.fId);
        EXPECT_EQ(camera.GetHW() != plain, entry.fSwapped);
        EXPECT_EQ(camera.GetSensorType(), entry.fSwapped ? 0 : 6);
        // The type must survive the swap; otherwise the next comparison with the previous type
        // would see a change again.
        EXPECT_EQ(camera.GetHW()->GetDeviceType(), entry.fType);
        // The same type as before changes nothing.
        CCameraHW* const now = camera.GetHW();
        // Passing the type already in force makes old and new equal, so even types 1 to 4 answer
        // true here, although there is still no interface.
        EXPECT_TRUE(camera.SetHW(entry.fType, 0));
        EXPECT_EQ(camera.GetHW(), now);
    }
}

TEST(CameraAttachment, WithoutAnInterfaceNothingChanges)
{
    CScopedVirtualClock clock;
    CAttachCamera camera;
    CCameraHW* const plain = camera.GetHW();
    camera.SetDevice(nullptr, true);
    EXPECT_EQ(camera.GetHW(), plain);
    EXPECT_TRUE(plain->IsBaseDriver());
    EXPECT_EQ(plain->GetInterface(), nullptr);
    EXPECT_FALSE(camera.IsBusy());

    // The platform camera of the application's start-up, which has no interface.
    CCameraMac platform(nullptr, nullptr, nullptr);
    EXPECT_TRUE(platform.GetHW()->IsBaseDriver());
    EXPECT_EQ(platform.GetHW()->GetInterface(), nullptr);
    EXPECT_EQ(platform.GetHW()->GetDeviceType(), 0);
    // The platform camera starts with sensor type 6, the same value the other tests plant before a
    // swap.
    EXPECT_EQ(platform.GetSensorType(), 6);
}

namespace {

// Re-tethers the attached driver of a tethered back (target 2) and checks the tether commands the
// back received.
void ExpectReTetherWithAndWithoutConfirmation(sAttachScene& scene)
{
    sPollRecord* record = scene.fCamera.GetHW()->GetPollRecord();
    // A fatal assertion leaves just this helper, not the calling test, which is why the helper
    // returns void.
    ASSERT_NE(record, nullptr);
    // Stores 0x0A. The checks below expect byte 3 of the tether commands to be 2, so the 0x08 bit
    // must not show up there.
    record->fTetherMode = 0x08 | 2;
    // Counted after the attachment, so the tether sent while connecting is not mixed with the ones
    // expected here.
    const size_t from = scene.fBus.Log().Count();
    scene.fCamera.ReTether();

    std::vector<sLine> tethers;
    std::vector<size_t> order;
    const std::vector<sLine> lines = scene.LinesSince(from);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].Opcode() == 0xD1) {
            // Keeps the position within the new lines beside the command, so that the gap between
            // two tethers can be measured later.
            tethers.push_back(lines[i]);
            order.push_back(i);
        }
    // The driver's tether without confirmation asks with confirmation first, then without: the
    // first tether, the display set-up, then the second tether's two commands.
    ASSERT_EQ(tethers.size(), 3u);
    for (const sLine& tether : tethers)
        EXPECT_EQ(tether.Byte(3), 2);
    // Byte 4 carries the confirmation request: 1 asks for it, 0 does not. The expected sequence is
    // 1, 1, 0.
    EXPECT_EQ(tethers[0].Byte(4), 1);
    EXPECT_EQ(tethers[1].Byte(4), 1);
    EXPECT_EQ(tethers[2].Byte(4), 0);
    // The display set-up is read between the first tether and the second.
    EXPECT_GT(order[1] - order[0], 1u);
}

}  // namespace

TEST(CameraAttachment, ReTetherOnTheSwappedDriverTethersWithAndWithoutConfirmation)
{
    sAttachScene scene;
    scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    ASSERT_NE(scene.Select(kGuidA), nullptr);
    ASSERT_EQ(DriverId(scene.fCamera), "Qlm");
    ExpectReTetherWithAndWithoutConfirmation(scene);
}

// Three scopes cover no device, a back in normal firmware and a back in its loader. Class 2 needs
// the second case, and HasNormalFetcher needs class 2 together with a fetcher object.
TEST(CameraAttachment, DeviceClassFollowsTheConnectionMode)
{
    {
        CScopedVirtualClock clock;
        CAttachCamera camera;
        EXPECT_EQ(camera.GetDeviceClass(false), 1);   // the plain object without a device
        EXPECT_EQ(camera.GetDeviceClass(true), 1);
        // Even without a protocol object the class must come out as 1 rather than fail on the null
        // pointer.
        camera.DropProtocolObject();
        EXPECT_EQ(camera.GetDeviceClass(false), 1);
        EXPECT_FALSE(camera.HasNormalFetcher());
    }
    {
        sAttachScene scene;
        CSimBack& back = scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
        ASSERT_NE(scene.Select(kGuidA), nullptr);
        EXPECT_EQ(scene.fCamera.GetDeviceClass(false), 2);
        // The class is already 2, so the missing fetcher alone makes this false; adding one turns
        // the answer to true.
        EXPECT_FALSE(scene.fCamera.HasNormalFetcher());
        scene.fCamera.UseFetcher();
        EXPECT_TRUE(scene.fCamera.HasNormalFetcher());
        EXPECT_EQ(scene.fCamera.GetDeviceClass(true), 2);
        // The check identifies again: a back that went away is no longer of class 2.
        back.Disappear();
        EXPECT_EQ(scene.fCamera.GetDeviceClass(true), 1);
    }
    {
        sAttachScene scene;
        sSimBackConfig loader = BackConfig(eSimGeneration::kFirstGeneration, 1001);
        loader.fFirmwareNumber = 50;
        loader.fLoaderCommandsOnly = true;
        scene.Plug(kGuidA, loader);
        // One back is plugged, so its device is at index 0. The mode is asserted next, because the
        // expectations below mean nothing if the loader was not recognised.
        scene.Manager().SelectIndex(0);
        ASSERT_TRUE(scene.fCamera.GetHW()->IsConnectionMode2());
        EXPECT_EQ(scene.fCamera.GetDeviceClass(false), 1);
        scene.fCamera.UseFetcher();
        // The opposite of the earlier case: the fetcher exists, but the class is 1, so the answer
        // stays false.
        EXPECT_FALSE(scene.fCamera.HasNormalFetcher());
    }
}

namespace {

// The vendor writes since `from`: selector and length.
struct sWrite {
    uint64_t fTime;
    uint8_t fSelector;
    uint32_t fLength;
};

// Picks the commands with opcode 0x2A. The selector is byte 2 and the length is the 24-bit
// big-endian number in bytes 6 to 8: 00 04 00 gives 4 << 8 = 1024.
std::vector<sWrite> VendorWrites(sAttachScene& scene, size_t from)
{
    std::vector<sWrite> writes;
    for (const sLine& line : scene.LinesSince(from))
        if (line.Opcode() == 0x2A)
            writes.push_back({line.fTime, line.Byte(2),
                              uint32_t(line.Byte(6)) << 16 | uint32_t(line.Byte(7)) << 8 | line.Byte(8)});
    return writes;
}

} // namespace

TEST(CameraAttachment, AMarkedComponentStartsAtItsMarkerAndOneWithoutIsRefused)
{
    sAttachScene scene;
    CSimBack& back = scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    CSimComponents components(back, {62});
    ASSERT_NE(scene.Select(kGuidA), nullptr);

    // Two bytes before the marker: they are dropped, and the header counts what is left.
    std::vector<uint8_t> data(1026);
    // The pattern starts 3, 10 and never holds two 0xFF in a row by itself, so the marker written
    // next at index 2 is the first run of four.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 3);
    data[2] = data[3] = data[4] = data[5] = 0xFF;
    // Summed from index 2, so the four marker bytes count and the two dropped bytes do not. The
    // remaining 1024 bytes are two whole sectors, which keeps padding out of this case.
    uint32_t sum = 0;
    for (size_t i = 2; i < data.size(); ++i)
        sum += data[i];
    // Discards writes recorded so far, so the indexes below start at this download's header.
    components.Clear();
    EXPECT_TRUE(scene.fCamera.DownloadComponent(data.data(), int32_t(data.size()), 62));
    std::vector<sSimComponentWrite> writes = components.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].fSelector, 61);
    EXPECT_EQ(CSimComponents::HeaderLength(writes[0]), 1024u);
    EXPECT_EQ(CSimComponents::HeaderSum(writes[0]), sum);
    EXPECT_EQ(writes[1].fSelector, 62);
    EXPECT_EQ(writes[1].fBytes, std::vector<uint8_t>(data.begin() + 2, data.end()));

    // In the normal firmware the length is counted in whole sectors; the padding is zeros.
    const std::vector<uint8_t> odd = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    components.Clear();
    EXPECT_TRUE(scene.fCamera.DownloadComponent(odd.data(), int32_t(odd.size()), 62));
    writes = components.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(CSimComponents::HeaderLength(writes[0]), 512u);
    // Four marker bytes give 1020 and 1 + 2 + 3 gives 6, in total 1026. The 505 padding bytes are
    // zeros and leave the sum unchanged.
    EXPECT_EQ(CSimComponents::HeaderSum(writes[0]), 4u * 255u + 6u);
    ASSERT_EQ(writes[1].fBytes.size(), 512u);
    EXPECT_EQ(std::vector<uint8_t>(writes[1].fBytes.begin(), writes[1].fBytes.begin() + 7), odd);
    EXPECT_EQ(std::vector<uint8_t>(writes[1].fBytes.begin() + 7, writes[1].fBytes.end()),
              std::vector<uint8_t>(505, 0));

    // Without the marker nothing goes to the back, whatever the length; nor for a short one.
    const size_t before = scene.fBus.Log().Count();
    components.Clear();
    // Two runs of three 0xFF with a 9 between them: six such bytes in all, but never four
    // together, so a search that counted without resetting would be caught.
    const std::vector<uint8_t> unmarked = {1, 2, 3, 0xFF, 0xFF, 0xFF, 9, 0xFF, 0xFF, 0xFF};
    // The lengths are 10, 3 and 0; the last two are shorter than the marker itself, so the search
    // must not read past the end.
    for (size_t length : {unmarked.size(), size_t(3), size_t(0)})
        EXPECT_FALSE(scene.fCamera.DownloadComponent(unmarked.data(), int32_t(length), 62)) << length;
    EXPECT_TRUE(components.Writes().empty());
    // Compares the whole log, so a refused component must cause no command of any kind, not just
    // no write.
    EXPECT_EQ(scene.fBus.Log().Count(), before);
}

TEST(CameraAttachment, ABlockwiseDownloadWaitsBeforeEachBlockAndCloses)
{
    sAttachScene scene;
    CSimBack& back = scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    CSimComponents components(back, {});
    ASSERT_NE(scene.Select(kGuidA), nullptr);
    const int32_t block = scene.fCamera.GetHW()->MaxBlockSize();
    // The data size and the expected lengths below are built from the driver's block size, so it
    // must be positive.
    ASSERT_GT(block, 0);

    // Two whole blocks and a remnant that goes out rounded up to a sector.
    std::vector<uint8_t> data(size_t(block) * 2 + 700);
    // Mixing in the second byte of the index makes neighbouring 256-byte stretches differ: index 0
    // gives 0, index 256 gives 1. A plain low byte would repeat in every stretch.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ (i >> 8));
    const size_t from = scene.fBus.Log().Count();
    EXPECT_TRUE(scene.fCamera.DownloadComponent(data.data(), int32_t(data.size()), 13));

    const std::vector<sWrite> writes = VendorWrites(scene, from);
    ASSERT_EQ(writes.size(), 5u);
    // Selector 20 carries the header, 13 the first block, 14 the blocks after it, and 150 closes
    // the transfer.
    const uint8_t selectors[] = {20, 13, 14, 14, 150};
    // The header is 8 bytes, the 700-byte remnant goes out as two sectors of 512, and the closing
    // write carries no data.
    const uint32_t lengths[] = {8, uint32_t(block), uint32_t(block), 1024, 0};
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].fSelector, selectors[i]);
        EXPECT_EQ(writes[i].fLength, lengths[i]);
    }
    // Covers the three data writes, each at least 200 after the write before it. The times come
    // from the virtual clock, so the pauses can be checked on the logged arrivals.
    for (size_t i = 1; i < 4; ++i)
        EXPECT_GE(writes[i].fTime - writes[i - 1].fTime, 200u) << i;
    EXPECT_GE(writes[4].fTime - writes[3].fTime, 300u);

    // What arrived is the component, followed by the zeros of the last sector.
    const std::vector<sSimComponentWrite> arrived = components.Writes();
    ASSERT_EQ(arrived.size(), 5u);
    // The header announces the padded length, not the caller's: the 700-byte tail must already
    // count as rounded up to a sector.
    EXPECT_EQ(CSimComponents::HeaderLength(arrived[0]), CCameraHW::RoundUp(uint32_t(data.size()), 512));
    std::vector<uint8_t> joined;
    for (size_t i = 1; i < 4; ++i)
        joined.insert(joined.end(), arrived[i].fBytes.begin(), arrived[i].fBytes.end());
    std::vector<uint8_t> expected = data;
    // Extends the original with zeros to the received length, so one comparison covers both the
    // content and the padding.
    expected.resize(joined.size(), 0);
    EXPECT_EQ(joined, expected);
}

TEST(CameraAttachment, AFailingDownloadIsTriedThreeTimesOutsideTheNormalFirmware)
{
    // Contains no marker, yet the header is still sent below: component 13 does not need the
    // marker that component 62 is refused without.
    const std::vector<uint8_t> data(600, 0x11);
    {
        sAttachScene scene;
        CSimBack& back = scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
        ASSERT_NE(scene.Select(kGuidA), nullptr);
        sSimFault fault;
        fault.fOpcode = 0x2A;
        // Aimed at the header's selector, so the download fails before any data block is due.
        fault.fSelector = 20;
        fault.fKind = eSimFaultKind::kCheckCondition;
        fault.fSenseKey = kSimSenseIllegalRequest;
        fault.fAsc = kSimAscInvalidField;
        fault.fCount = -1;
        back.Faults().Add(fault);
        const size_t from = scene.fBus.Log().Count();
        EXPECT_FALSE(scene.fCamera.DownloadComponent(data.data(), int32_t(data.size()), 13));
        // In normal firmware one failed header ends the download; a second write here would mean a
        // retry.
        EXPECT_EQ(VendorWrites(scene, from).size(), 1u);
    }
    {
        // A back in its loader takes no component: three tries of the header, then false.
        sAttachScene scene;
        sSimBackConfig loader = BackConfig(eSimGeneration::kFirstGeneration, 1001);
        loader.fFirmwareNumber = 50;
        loader.fLoaderCommandsOnly = true;
        scene.Plug(kGuidA, loader);
        scene.Manager().SelectIndex(0);
        ASSERT_TRUE(scene.fCamera.GetHW()->IsConnectionMode2());
        const size_t from = scene.fBus.Log().Count();
        EXPECT_FALSE(scene.fCamera.DownloadComponent(data.data(), int32_t(data.size()), 13));
        const std::vector<sWrite> writes = VendorWrites(scene, from);
        // Three writes, all with the header's selector: each try stops at the header, and neither
        // data nor the closing write follows.
        ASSERT_EQ(writes.size(), 3u);
        for (const sWrite& write : writes)
            EXPECT_EQ(write.fSelector, 20);
    }
}

TEST(CameraAttachment, SetBackFlagChangesBitZeroOfKindOne)
{
    sAttachScene scene;
    scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    ASSERT_NE(scene.Select(kGuidA), nullptr);
    CCameraHW& hw = *scene.fCamera.GetHW();
    // The starting word is read, not assumed to be zero, so the checks also show that the other
    // bits keep their values.
    const uint16_t flags = hw.GetBackFlags();
    scene.fCamera.SetBackFlag(1, true, 1);
    EXPECT_EQ(hw.GetBackFlags(), uint16_t(flags | 1));
    // Kind 2 with false comes while bit 0 is set: if the kind were ignored, this call would clear
    // the bit and the next check would fail.
    scene.fCamera.SetBackFlag(2, false, 1);
    EXPECT_EQ(hw.GetBackFlags(), uint16_t(flags | 1));
    scene.fCamera.SetBackFlag(1, false, 1);
    // The complement is computed as an int, so the result is cast back to 16 bits. A word of
    // 0x0004 goes to 0x0005 and returns to 0x0004.
    EXPECT_EQ(hw.GetBackFlags(), uint16_t(flags & ~1));
}

namespace {

sSimBodyRecord BodyRecord(const char* make, const char* model, uint16_t value)
{
    sSimBodyRecord record;
    record.fValue = value;
    record.fMake = make;
    record.fModel = model;
    return record;
}

// One scripted session with a back of the generation on the bus: identification, the driver's
// swap, initialisation and connection through the device manager, ISO, body type with aperture and
// shutter, aperture and shutter alone, disconnection. The back's CDB log.
std::string ScriptedSession(eSimGeneration generation, const char* driverId)
{
    // A new scene for each call gives a new clock, bus and camera, so nothing from one run can
    // shift the log of the next.
    sAttachScene scene;
    sDefaultPreferences preferences;
    CSimBack& back = scene.Plug(kGuidA, BackConfig(generation, 1001));
    // Serials and body table are set up before Select, because identification, initialisation and
    // connection run inside it.
    SimSetLoopSerials(back, 1001);
    CSimBodyTable table(back);
    table.AddFamily(BodyRecord("Quellmarin", "Ostra1D", 2));
    table.AddBody(BodyRecord("Quellmarin", "Ostra2", 12));
    table.Register();
    // The function returns a string, so the fatal ASSERT macros cannot be used; a failed
    // expectation is recorded and the session goes on.
    EXPECT_NE(scene.Select(kGuidA), nullptr);
    EXPECT_EQ(DriverId(scene.fCamera), driverId);
    // The cast must succeed for the drivers of the three generations scripted here, so they share
    // this base and its body table loading.
    auto* driver = dynamic_cast<CQuellmarinHW*>(scene.fCamera.GetHW());
    EXPECT_NE(driver, nullptr);
    // The null check above does not stop the function, so the pointer is tested again before use.
    if (driver)
        EXPECT_EQ(driver->LoadBodyTable(table.FamilyCount(), table.BodyCount()), 0);
    scene.fCamera.SetISO(200.0);
    // Aperture and shutter are each packed into two 16-bit halves: 1u << 16 | 60 is 0x0001003C,
    // holding 1 above and 60 below.
    scene.fCamera.SetCameraBody(128, 8u << 16 | 1, 1u << 16 | 60, 200.0);
    scene.fCamera.SetCameraAperture(11u << 16 | 1);
    scene.fCamera.SetCameraExposure(1u << 16 | 125);
    // Done before the log is read, so the disconnection's commands are part of the comparison.
    scene.fCamera.Disconnect();
    return scene.fBus.Log().Text();
}

}  // namespace

TEST(CameraAttachment, AnAttachmentSessionGivesTheSameCdbLogOnEveryRun)
{
    const struct {
        eSimGeneration fGeneration;
        const char* fDriver;
    } generations[] = {{eSimGeneration::kFirstGeneration, "Qlm"}, {eSimGeneration::kR36, "R36"}, {eSimGeneration::kX1006, "Zmk"}};
    for (const auto& entry : generations) {
        SCOPED_TRACE(entry.fDriver);
        const std::string first = ScriptedSession(entry.fGeneration, entry.fDriver);
        // Two empty logs would be equal too, so the first run must have produced something.
        EXPECT_FALSE(first.empty());
        // The text includes arrival times, so a shifted pause breaks the equality just as a
        // changed or reordered command does.
        EXPECT_EQ(ScriptedSession(entry.fGeneration, entry.fDriver), first);
    }
}

TEST(CameraAttachment, ABackOfAnotherGenerationSwapsTheDriverAgain)
{
    sAttachScene scene;
    scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    scene.Plug(kGuidB, BackConfig(eSimGeneration::kR36, 1002));
    ASSERT_NE(scene.Select(kGuidA), nullptr);
    ASSERT_EQ(DriverId(scene.fCamera), "Qlm");
    CXMutex* const lock = scene.fCamera.GetHW()->GetHWMutex();
    // Planted again because the first attachment has already set the type to 0.
    scene.fCamera.SetSensorTypeValue(6);

    CHWInterface* const second = scene.Select(kGuidB);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(DriverId(scene.fCamera), "R36");
    EXPECT_EQ(scene.fCamera.GetHW()->GetDeviceType(), 3);
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), second);
    // The lock passes from one driver to the next, so a pointer to it obtained earlier still names
    // the lock in use.
    EXPECT_EQ(scene.fCamera.GetHW()->GetHWMutex(), lock);
    EXPECT_EQ(scene.fCamera.GetSensorType(), 0);

    // And back to the first generation.
    scene.fCamera.SetSensorTypeValue(6);
    ASSERT_NE(scene.Select(kGuidA), nullptr);
    EXPECT_EQ(DriverId(scene.fCamera), "Qlm");
    EXPECT_EQ(scene.fCamera.GetHW()->GetDeviceType(), 1);
    EXPECT_EQ(scene.fCamera.GetSensorType(), 0);
}

TEST(CameraAttachment, ABackOfTheNewestGenerationGetsItsDriver)
{
    // Declared first so that it is destroyed last, after the bus fixture, the device and the
    // camera.
    CInstalledDebugManager<> debug;
    CSimFixture sim(BackConfig(eSimGeneration::kX1006, 1003));
    CHWInterfaceSCSITaskMac device;
    device.SetDeviceID(CDeviceID(9, 0));
    CAttachCamera camera;
    camera.SetSensorTypeValue(6);
    CXMutex* const lock = camera.GetHW()->GetHWMutex();
    // Attaches without a device manager, showing that SetDevice by itself identifies the back and
    // swaps the driver.
    camera.SetDevice(&device, false);
    EXPECT_EQ(DriverId(camera), "Zmk");
    EXPECT_EQ(camera.GetHW()->GetDeviceType(), 4);
    EXPECT_EQ(camera.GetHW()->GetInterface(), &device);
    EXPECT_EQ(camera.GetHW()->GetHWMutex(), lock);
    EXPECT_EQ(camera.GetSensorType(), 0);
    EXPECT_GT(sim.Log().Count(), 0u);
}

TEST(CameraAttachment, ATypeFourBackOnTheBusTakesOverFromTheFirstGenerationDriver)
{
    sAttachScene scene;
    scene.Plug(kGuidA, BackConfig(eSimGeneration::kFirstGeneration, 1001));
    CSimBack& newest = scene.Plug(kGuidB, BackConfig(eSimGeneration::kX1006, 1003));
    SimSetLoopSerials(newest, 1003);
    CHWInterface* const firstDevice = scene.Select(kGuidA);
    ASSERT_NE(firstDevice, nullptr);
    ASSERT_EQ(DriverId(scene.fCamera), "Qlm");
    CXMutex* const lock = scene.fCamera.GetHW()->GetHWMutex();
    CCaptureTimingLog* const timing = scene.fCamera.GetHW()->GetTimingLog();
    scene.fCamera.SetSensorTypeValue(6);

    CHWInterface* const device = scene.Select(kGuidB);
    ASSERT_NE(device, nullptr);
    // Checks the concrete class besides the id, and gives access to the status poll members used
    // further down.
    auto* driver = dynamic_cast<ProtocolX1006HW*>(scene.fCamera.GetHW());
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(DriverId(scene.fCamera), "Zmk");
    EXPECT_EQ(driver->GetDeviceType(), 4);
    EXPECT_EQ(driver->GetInterface(), device);
    EXPECT_EQ(driver->GetHWMutex(), lock);
    EXPECT_EQ(driver->GetTimingLog(), timing);
    EXPECT_EQ(driver->GetTimeSource(), &Ticks);
    EXPECT_EQ(scene.fCamera.GetSensorType(), 0);
    EXPECT_EQ(scene.fCamera.GetDeviceClass(false), 2);
    // Connect tethered the newest back for the host.
    EXPECT_TRUE(newest.Tether().fReceived);
    EXPECT_EQ(newest.Tether().fCode, 1);

    // No status poll has run yet: the first one reads the system status page and takes it on.
    EXPECT_EQ(driver->GetSystemStatusState(), 0);
    // Taken just before the poll, so poll[0] is the first command the poll itself sends.
    const size_t before = scene.fBus.Log().Count();
    driver->PollStatus(0, 0, nullptr);
    const std::vector<sLine> poll = scene.LinesSince(before);
    ASSERT_FALSE(poll.empty());
    // These are the SCSI MODE SENSE commands in their 6-byte and 10-byte forms; either may fetch
    // the page.
    EXPECT_TRUE(poll[0].Opcode() == 0x1A || poll[0].Opcode() == 0x5A) << poll[0].fCdb;
    // The low six bits of byte 2 are the page code and the top two select the kind of values, so
    // the mask accepts 0x33 as well as 0xB3.
    EXPECT_EQ(poll[0].Byte(2) & 0x3F, 0x33) << poll[0].fCdb;
    EXPECT_EQ(driver->GetSystemStatusState(), 1);

    // Validate of the attached back answers from the swapped driver; of the other back it
    // attaches that one for the while and gives the newest its driver again.
    uint8_t inquiry[96] = {};
    ASSERT_TRUE(device->Inquiry(inquiry, sizeof inquiry));
    // Zeroed buffers start as empty strings, so the checks for non-empty text show that Validate
    // filled them.
    char serial[60] = {}, name[60] = {};
    EXPECT_TRUE(scene.fCamera.Validate(device, inquiry, serial, 60, name, 60));
    // The same pointer means that validating the attached back caused no swap.
    EXPECT_EQ(scene.fCamera.GetHW(), driver);
    EXPECT_STRNE(serial, "");
    EXPECT_STRNE(name, "");
    uint8_t firstInquiry[96] = {};
    ASSERT_TRUE(firstDevice->Inquiry(firstInquiry, sizeof firstInquiry));
    char firstSerial[60] = {}, firstName[60] = {};
    EXPECT_TRUE(scene.fCamera.Validate(firstDevice, firstInquiry, firstSerial, 60, firstName, 60));
    EXPECT_STRNE(firstSerial, serial);
    EXPECT_STRNE(firstName, "");
    // Compares the id and not the old pointer: validating the other back swapped drivers in
    // between, so `driver` may no longer refer to a live object and is not used from here on.
    EXPECT_EQ(DriverId(scene.fCamera), "Zmk");
    EXPECT_EQ(scene.fCamera.GetHW()->GetInterface(), device);
    EXPECT_EQ(scene.fCamera.GetHW()->GetHWMutex(), lock);

    // The helper fetches the protocol object anew, so it exercises the driver put back after the
    // validation.
    ExpectReTetherWithAndWithoutConfirmation(scene);
}
