// The forced upload of a back's boot image over FireWire registers, from a camera with a
// simulated back attached through the device manager, onto a fake bus whose back node drives a
// JEDEC flash model; on the virtual clock with the CDB log.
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

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kGuid = 0x0050C50000004001ull;
constexpr uint16_t kBackNode = 0xFFC2;

// A bus with the local node and one back node. In its boot state the back answers its identity
// register and takes the flash port's bus cycles into a x16 JEDEC flash: unlock cycles at
// 0xAAAA/0x5554, chip erase to 0xFFFF taking fEraseMs, program as old AND data, cycles ignored
// while erasing, and the end of programming.
class CJedecBackBus : public IFireWireIo {
public:
    bool fBootState = true;
    bool fSbp2Unit = false;
    uint32_t fEraseMs = 100;
    int fFailingWrite = -1;                     // this register write fails
    std::vector<uint16_t> fFlash = std::vector<uint16_t>(65536, 0x1234);
    int fWrites = 0;
    int fResets = 0;
    int fIgnoredCycles = 0;                     // cycles the flash dropped while erasing
    bool fEnded = false;

    bool HasLocalNode() override { return true; }
    int32_t OpenLocalNode() override { return 0; }
    std::vector<uint16_t> ListNodes() override { return {kBackNode}; }
    uint32_t BusGeneration() override { return fGeneration; }
    int32_t ReadQuadlet(uint16_t node, uint64_t offset, uint32_t generation, uint32_t& value) override
    {
        if (node != kBackNode || generation != fGeneration || !fBootState)
            return -5;
        value = offset == (0xFFFF00000000ull | kFireWireIdentityRegister) ? kFireWireBackIdentity : 0;
        return 0;
    }
    int32_t WriteQuadlet(uint16_t node, uint64_t offset, uint32_t generation, uint32_t value) override
    {
        if (node != kBackNode || generation != fGeneration || !fBootState)
            return -5;
        if (fWrites++ == fFailingWrite)
            return -5;
        if (offset != (0xFFFF00000000ull | kFireWireFlashPort))
            return 0;
        switch (value >> 28) {
        case 0x6: fAddress = value & 0x0FFFFFFF; break;
        case 0x3: break;                        // the first phase: the second carries the data
        case 0x2: Cycle(fAddress, uint16_t(value)); break;
        case 0x8: fEnded = true; break;
        default: break;
        }
        return 0;
    }
    void ResetBus() override
    {
        ++fResets;
        ++fGeneration;
    }
    bool IsSbp2UnitPresent() override { return fSbp2Unit; }

private:
    void Cycle(uint32_t address, uint16_t data)
    {
        const int64_t now = CurrentClock().NowMilliseconds();
        if (now < fEraseEnd) {
            ++fIgnoredCycles;
            return;
        }
        if (fProgramNext) {
            fProgramNext = false;
            fUnlock = 0;
            if (address / 2 < fFlash.size())
                fFlash[address / 2] &= data;
            return;
        }
        const bool unlock0 = address == 0xAAAA && (data & 0xFF) == 0xAA;
        const bool unlock1 = address == 0x5554 && (data & 0xFF) == 0x55;
        if (fUnlock % 2 == 0 && unlock0) {
            ++fUnlock;
        } else if (fUnlock % 2 == 1 && unlock1) {
            ++fUnlock;
        } else if (fUnlock == 2 && address == 0xAAAA && (data & 0xFF) == 0xA0) {
            fProgramNext = true;
        } else if (fUnlock == 2 && address == 0xAAAA && (data & 0xFF) == 0x80) {
            fUnlock = 10;                       // erase set-up: a second unlock follows
        } else if (fUnlock == 10 && unlock0) {
            fUnlock = 11;
        } else if (fUnlock == 11 && unlock1) {
            fUnlock = 12;
        } else if (fUnlock == 12 && address == 0xAAAA && (data & 0xFF) == 0x10) {
            std::fill(fFlash.begin(), fFlash.end(), 0xFFFF);
            fEraseEnd = now + fEraseMs;
            fUnlock = 0;
        } else {
            fUnlock = 0;
        }
    }

    uint32_t fGeneration = 1;
    uint32_t fAddress = 0;
    int fUnlock = 0;
    bool fProgramNext = false;
    int64_t fEraseEnd = 0;
};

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
        fBus.Plug(*fBack, kGuid);
        fCamera = std::make_unique<CCameraMac>(nullptr, nullptr, nullptr);
        fManager = std::make_unique<CDeviceManagerMac>(fCamera.get(), &fBus);
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kGuid)
                fManager->SelectIndex(i);
        SetFireWireIo(&fFireWire);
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
    std::unique_ptr<CSimBack> fBack;            // outlives the bus
    CSimBus fBus;
    std::unique_ptr<CCameraMac> fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
    CJedecBackBus fFireWire;
};

constexpr const char* kUntether = "D10000000000";
constexpr const char* kBootState = "F1000000000000000000";
constexpr const char* kTether = "D10000010000";

// The upload's commands: the untether, the boot-state command with length 0 and, when the
// transport was opened again, the tether after what the reopened device's return brings.
void ExpectCommands(const std::vector<std::string>& cdbs, bool reopened)
{
    ASSERT_GE(cdbs.size(), 2u);
    EXPECT_EQ(cdbs[0], kUntether);
    EXPECT_EQ(cdbs[1], kBootState);
    const auto tether = std::find(cdbs.begin(), cdbs.end(), kTether);
    EXPECT_EQ(tether != cdbs.end(), reopened);
    if (!reopened)
        EXPECT_EQ(cdbs.size(), 2u);
}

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

TEST(ForcedUpdate, WritesTheScrambledBootImageAndTethersAgain)
{
    sUploadScene scene;
    const std::vector<uint8_t> image = BootImage(131072 + 6);      // bytes past 131,072 stay out
    const std::vector<uint8_t> block = Container(image);
    EXPECT_EQ(scene.Upload(block), "ready to force update\n");
    ExpectCommands(scene.Cdbs(), true);
    EXPECT_EQ(scene.fFireWire.fIgnoredCycles, 0);   // the erase had its time
    EXPECT_TRUE(scene.fFireWire.fEnded);
    EXPECT_EQ(scene.fFireWire.fResets, 1);

    // The flash against a python model of the rule: each little-endian word XORed with the key,
    // then its two bytes swapped.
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
    ASSERT_EQ(python.fStatus, 0) << python.fOutput;
    std::vector<uint16_t> expected(65536);
    std::ifstream(folder / "flash.bin", std::ios::binary)
        .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 2));
    EXPECT_TRUE(scene.fFireWire.fFlash == expected);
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
    sUploadScene scene;                         // the back tethers again after each case
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        scene.fBus.Log().Clear();
        TakeLogEntries();
        EXPECT_EQ(scene.Upload(c.fBlock), "ready to force update\nno valid firmware entry\n");
        EXPECT_EQ(scene.fFireWire.fWrites, 0);
        EXPECT_EQ(scene.fFireWire.fResets, 0);
        ExpectCommands(scene.Cdbs(), true);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Forced update:"));
    }
}

TEST(ForcedUpdate, StopsAtTheFirstFailedWrite)
{
    sUploadScene scene;
    scene.fFireWire.fFailingWrite = 18 + 12 * 2048 + 5;                // in the second block
    EXPECT_EQ(scene.Upload(Container(BootImage(131072))),
              "ready to force update\nflash write failed (-2)\n");
    EXPECT_EQ(scene.fFireWire.fWrites, 18 + 12 * 2048 + 6);
    EXPECT_FALSE(scene.fFireWire.fEnded);
    EXPECT_EQ(scene.fFireWire.fResets, 0);
    ExpectCommands(scene.Cdbs(), true);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Flash write of word 0 of the block at 0x1000 failed"));
}

TEST(ForcedUpdate, ABackStillAsItsNormalUnitIsLeftAlone)
{
    sUploadScene scene;
    scene.fFireWire.fBootState = false;         // the back ignored the boot-state command
    scene.fFireWire.fSbp2Unit = true;
    const std::vector<uint8_t> block = Container(BootImage(131072));
    // The first search finds no back: nothing more happens and the transport stays closed.
    EXPECT_EQ(scene.Upload(block), "");
    ExpectCommands(scene.Cdbs(), false);
    // Asked again, the search already went past the last node: the unit is still there.
    scene.fBus.Log().Clear();
    EXPECT_EQ(scene.Upload(block), "still connected\n");
    EXPECT_EQ(scene.fFireWire.fWrites, 0);
    ExpectCommands(scene.Cdbs(), false);
}

}  // namespace
