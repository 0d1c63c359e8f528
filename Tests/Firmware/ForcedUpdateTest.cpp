// The forced upload of a back's boot image over FireWire registers, from a camera with a
// simulated back attached through the device manager: 0xF1 puts the back into its boot state, the
// simulated FireWire bus carries the register writes into the back's JEDEC flash, and the bus reset
// boots what was flashed. On the virtual clock with the CDB log.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TestMessageFactory.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UFireWireAccess.h"
#include "UFirmwareImageGenerator.h"
#include "UHWInterface.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimFireWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kGuid = 0x0050C50000004001ull;
struct sUploadScene {
    sUploadScene()
    {
        fMessages.AddText("Device#0", "No camera back");
        fMessages.AddText("Camera#6", "Camera back without serial");
        fMessages.AddText("Camera#7", "Camera back in loader mode");
        CScsiTaskRegistry::Instance().Reset();
        sSimBackConfig config;
        config.fBackSerial = 4001;
        fBack = std::make_unique<CSimBack>(config);
        fFireWire = std::make_unique<CSimFireWireBus>(fBack.get());
        fBus.Plug(*fBack, kGuid);
        fCamera = std::make_unique<CCameraMac>(nullptr, nullptr, nullptr);
        fManager = std::make_unique<CDeviceManagerMac>(fCamera.get(), &fBus);
        Scan();
        SetFireWireIo(fFireWire.get());
        fBus.Log().Clear();
    }
    ~sUploadScene()
    {
        SetFireWireIo(nullptr);
        fManager.reset();
        fCamera.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    sUploadScene(const sUploadScene&) = delete;
    sUploadScene& operator=(const sUploadScene&) = delete;

    // Scans the devices and selects the back: the camera identifies it.
    void Scan()
    {
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kGuid)
                fManager->SelectIndex(i);
    }
    CSimFireWireNode& Node() { return fBack->FireWireNode(); }
    // Runs the upload; what it wrote on the standard error stream.
    std::string Upload(const std::vector<uint8_t>& image)
    {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        fCamera->ForceFirmwareUpdate(image.data(), image.size());
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }
    // The command blocks of the CDB log, in hex.
    std::vector<std::string> Cdbs()
    {
        std::vector<std::string> cdbs;
        for (const std::string& line : fBus.Log().Lines()) {
            const size_t first = line.find(' ');
            const size_t second = line.find(' ', first + 1);
            cdbs.push_back(line.substr(second + 1, line.find(' ', second + 1) - second - 1));
        }
        return cdbs;
    }

    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::unique_ptr<CSimBack> fBack;            // outlives the buses
    std::unique_ptr<CSimFireWireBus> fFireWire;
    CSimBus fBus;
    std::unique_ptr<CCameraMac> fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
};

constexpr const char* kUntether = "D10000000000";
constexpr const char* kBootState = "F1000000000000000000";
constexpr const char* kReconnect = "D10000010100";     // the transport's own re-tether on opening
constexpr const char* kTether = "D10000010000";

enum class eReopen {
    kNo,            // the transport stays closed
    kBackAbsent,    // opened again, but the back in its boot state answers nothing
    kYes,           // opened again onto the back running its image, and tethered
};

// The upload's commands: the untether, the boot-state command with length 0 and, when the
// transport was opened again, what reaches the back of the reopening and the tether.
void ExpectCommands(const std::vector<std::string>& cdbs, eReopen reopen)
{
    ASSERT_GE(cdbs.size(), 2u);
    EXPECT_EQ(cdbs[0], kUntether);
    EXPECT_EQ(cdbs[1], kBootState);
    const bool tethered = std::find(cdbs.begin(), cdbs.end(), kTether) != cdbs.end();
    EXPECT_EQ(tethered, reopen == eReopen::kYes);
    if (reopen == eReopen::kNo)
        EXPECT_EQ(cdbs.size(), 2u);
    if (reopen == eReopen::kBackAbsent)
        EXPECT_EQ(cdbs, (std::vector<std::string>{kUntether, kBootState, kReconnect}));
}

// Random bytes: not an image the back can boot.
std::vector<uint8_t> BootImage(size_t bytes)
{
    std::vector<uint8_t> image(bytes);
    uint32_t state = 0x2545F491;
    for (uint8_t& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = uint8_t(state >> 24);
    }
    return image;
}

std::vector<uint8_t> Container(std::vector<uint8_t> payload, std::optional<uint32_t> sizeClaim = {})
{
    FirmwareImageGenerator::sContainer container;
    FirmwareImageGenerator::sEntry other;
    other.fId = 19;
    other.fPayload.assign(37, 0x5A);
    FirmwareImageGenerator::sEntry boot;
    boot.fId = 85;
    boot.fName = "boot";
    boot.fPayload = std::move(payload);
    boot.fSizeClaim = sizeClaim;
    container.fEntries = {other, boot};
    return FirmwareImageGenerator::MakeContainer(container);
}

// The flash the upload should leave, from a python model of the rule: each little-endian word of
// the first 131,072 bytes XORed with the key, then its two bytes swapped.
std::vector<uint16_t> ExpectedFlash(const std::vector<uint8_t>& image)
{
    CFixtureFolder folder;
    std::ofstream(folder / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const sCommandResult python = RunPythonScript(R"py(
import re, struct, sys
key = int(re.search(r"kFirmwareUploadWordKey\s*=\s*(0x[0-9A-Fa-f]+)", open(sys.argv[1]).read()).group(1), 16)
data = open(sys.argv[2], "rb").read()[:131072]
out = bytearray()
for (word,) in struct.iter_unpack("<H", data):
    keyed = word ^ key
    out += struct.pack("<H", ((keyed & 0xFF) << 8) | (keyed >> 8))
open(sys.argv[3], "wb").write(out)
)py", "'" ZR_PLACEHOLDER_CONSTANTS "' '" + folder / "image.bin" + "' '" + folder / "flash.bin" + "'");
    EXPECT_EQ(python.fStatus, 0) << python.fOutput;
    std::vector<uint16_t> expected(65536);
    std::ifstream(folder / "flash.bin", std::ios::binary)
        .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 2));
    return expected;
}

// The image the uploads write, with the firmware number 131 and revision 151, and the flash it
// should leave (the python model runs once).
const std::vector<uint8_t>& TestImage()
{
    static const std::vector<uint8_t> image = SimBootImage(sSimBootImage{131, 151});
    return image;
}
const std::vector<uint16_t>& TestImageFlash()
{
    static const std::vector<uint16_t> flash = ExpectedFlash(TestImage());
    return flash;
}

TEST(ForcedUpdate, FlashesTheBootImageAndTheBackBootsIt)
{
    sUploadScene scene;
    ASSERT_EQ(scene.fCamera->GetHW()->GetConnectionMode(false), 1);
    std::vector<uint8_t> image = TestImage();
    image.insert(image.end(), 6, 0xEE);         // bytes past 131,072 stay out
    EXPECT_EQ(scene.Upload(Container(image)), "ready to force update\n");
    ExpectCommands(scene.Cdbs(), eReopen::kYes);
    EXPECT_EQ(scene.Node().Flash().IgnoredCycles(), 0u);   // the erase had its time
    EXPECT_TRUE(scene.Node().ProgrammingEnded());
    EXPECT_EQ(scene.fFireWire->Resets(), 1u);
    EXPECT_TRUE(scene.Node().Flash().Words() == TestImageFlash());

    // The bus reset booted the flashed image: the next scan finds the back running it.
    EXPECT_FALSE(scene.Node().InBootState());
    EXPECT_EQ(scene.fBack->Tether().fCode, 1);
    scene.Scan();
    CCameraHW* hw = scene.fCamera->GetHW();
    EXPECT_EQ(hw->GetConnectionMode(false), 1);
    EXPECT_EQ(hw->GetFirmwareRevision(), 151u);
    char text[12];
    ASSERT_TRUE(hw->GetFirmwareText(text));
    EXPECT_EQ(std::atoi(text), 131);
}

// The bus and flash faults the upload meets: a bus reset inside a block is met at the new
// generation and the image still arrives; an erase that outlasts the wait drops the first words,
// and the back stays in its boot state.
TEST(ForcedUpdate, BusAndFlashFaults)
{
    struct sCase {
        const char* fName;
        std::function<void(sUploadScene&)> fFault;
        bool fBoots;
        uint32_t fResets;                       // the upload's and any other
    };
    const sCase cases[] = {
        {"bus reset in the middle of a block",
         [](sUploadScene& s) { s.fFireWire->ResetBeforeWrite(18 + 12 * 2048 * 5 + 12 * 700 + 4); },
         true, 2},
        {"erase longer than the wait",
         [](sUploadScene& s) { s.Node().Flash().SetEraseMilliseconds(200); },
         false, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sUploadScene scene;
        c.fFault(scene);
        TakeLogEntries();
        EXPECT_EQ(scene.Upload(Container(TestImage())), "ready to force update\n");
        ExpectCommands(scene.Cdbs(), c.fBoots ? eReopen::kYes : eReopen::kBackAbsent);
        EXPECT_EQ(!scene.Node().InBootState(), c.fBoots);
        EXPECT_EQ(scene.Node().Flash().Words() == TestImageFlash(), c.fBoots);
        EXPECT_EQ(scene.Node().Flash().Erases(), 1u);
        EXPECT_EQ(scene.fFireWire->Resets(), c.fResets);
    }
}

std::vector<uint8_t> NoBootEntry()
{
    FirmwareImageGenerator::sContainer container;
    FirmwareImageGenerator::sEntry other;
    other.fId = 19;
    other.fPayload = BootImage(131072);
    container.fEntries = {other};
    return FirmwareImageGenerator::MakeContainer(container);
}

TEST(ForcedUpdate, WritesNothingWithoutAWholeBootImage)
{
    const std::vector<uint8_t> sound = Container(BootImage(131072));
    struct sCase {
        const char* fName;
        std::vector<uint8_t> fBlock;
    };
    std::vector<uint8_t> cut = sound;
    cut.resize(cut.size() - 1);
    const sCase cases[] = {
        {"entry 85 short", Container(BootImage(131070))},
        {"entry 85 past the end", cut},
        {"entry 85 claims more than is there", Container(BootImage(1000), 131072)},
        {"no entry 85", NoBootEntry()},
        {"not a container", std::vector<uint8_t>(968, 0)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sUploadScene scene;
        TakeLogEntries();
        EXPECT_EQ(scene.Upload(c.fBlock), "ready to force update\nno valid firmware entry\n");
        EXPECT_EQ(scene.fFireWire->Writes(), 0u);
        EXPECT_EQ(scene.fFireWire->Resets(), 0u);
        EXPECT_TRUE(scene.Node().InBootState());
        ExpectCommands(scene.Cdbs(), eReopen::kBackAbsent);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Forced update:"));
    }
}

TEST(ForcedUpdate, StopsAtTheFirstFailedWrite)
{
    sUploadScene scene;
    scene.fFireWire->FailWrite(18 + 12 * 2048 + 5);                     // in the second block
    EXPECT_EQ(scene.Upload(Container(BootImage(131072))),
              "ready to force update\nflash write failed (-2)\n");
    EXPECT_EQ(scene.fFireWire->Writes(), 18u + 12 * 2048 + 6);
    EXPECT_FALSE(scene.Node().ProgrammingEnded());
    EXPECT_EQ(scene.fFireWire->Resets(), 0u);
    EXPECT_TRUE(scene.Node().InBootState());
    ExpectCommands(scene.Cdbs(), eReopen::kBackAbsent);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Flash write of word 0 of the block at 0x1000 failed"));
}

TEST(ForcedUpdate, ABackStillAsItsNormalUnitIsLeftAlone)
{
    sUploadScene scene;
    scene.Node().SetIgnoresBootCommand(true);   // the back stays as it runs
    const std::vector<uint8_t> block = Container(SimBootImage(sSimBootImage()));
    // The first search finds no back: nothing more happens and the transport stays closed.
    EXPECT_EQ(scene.Upload(block), "");
    ExpectCommands(scene.Cdbs(), eReopen::kNo);
    // Asked again, the search already went past the last node: the unit is still there.
    scene.fBus.Log().Clear();
    EXPECT_EQ(scene.Upload(block), "still connected\n");
    EXPECT_EQ(scene.fFireWire->Writes(), 0u);
    ExpectCommands(scene.Cdbs(), eReopen::kNo);
    EXPECT_EQ(scene.fBack->Tether().fCode, 0);
}

}  // namespace
