// The back firmware download against the simulated back attached through the device manager:
// the image the back runs, the download that replaces it, the restart, and the recovery of a
// download the back was switched off in the middle of; on the virtual clock with the CDB log.
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UFireWireAccess.h"
#include "UFirmwareImageGenerator.h"
#include "UHWInterface.h"
#include "UProgress.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimFireWire.h"
#include "USimFirmware.h"
#include "USimLoopChannel.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBackGuid = 0x0050C50000004002ull;

std::vector<uint8_t> Image(uint32_t revision, uint32_t value20)
{
    FirmwareImageGenerator::sContainer container;
    container.fText = "QUELLMARIN FIRMWARE IMAGE";
    container.fVersion = 3;
    FirmwareImageGenerator::sEntry version;
    version.fId = 68;
    version.fValue = revision;
    version.fPayload.assign(1500, 0x3C);
    FirmwareImageGenerator::sEntry identity;
    identity.fId = 62;
    identity.fValue = value20;
    identity.fPayload.assign(100, 0xA5);
    container.fEntries = {version, identity};
    return FirmwareImageGenerator::MakeContainer(container);
}

struct sSimScene {
    explicit sSimScene(eSimGeneration generation = eSimGeneration::kFirstGeneration)
    {
        gUserInterface = &fUser;
        for (const char* key : {"Device#0", "Camera#6", "Camera#7", "Camera#16"})
            fMessages.AddText(key, key);
        fMessages.AddText("Script#11", "Update #1@ to #2@?");
        CScsiTaskRegistry::Instance().Reset();
        sSimBackConfig config;
        config.fBackSerial = 4002;
        config.fGeneration = generation;
        fBack = std::make_unique<CSimBack>(config);
        fBack->Firmware().Install(Image(340, 7));
        if (generation == eSimGeneration::kX1006) {
            // The newest generation reads its serial numbers over its loop channel.
            const std::string serial = std::to_string(40000000u + config.fBackSerial);
            fBack->LoopChannel().Set(0, std::vector<uint8_t>(serial.begin(), serial.end()));
            fBack->LoopChannel().Set(11, {uint8_t(config.fBackSerial), uint8_t(config.fBackSerial >> 8), 0x47, 0, 0, 0, 0, 0});
        }
        fHandle = fBus.Plug(*fBack, kBackGuid);
        fCamera = std::make_unique<CCameraMac>(nullptr, nullptr, nullptr);
        fManager = std::make_unique<CDeviceManagerMac>(fCamera.get(), &fBus);
        Attach();
    }
    ~sSimScene()
    {
        fManager.reset();
        fCamera.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
        gUserInterface = nullptr;
    }
    sSimScene(const sSimScene&) = delete;
    sSimScene& operator=(const sSimScene&) = delete;

    // The back is switched off and on: its plug is pulled and put back, and the device manager
    // hears of it.
    void PowerCycle()
    {
        fBus.Unplug(fHandle);
        fManager->DispatchEvents();
        fBus.Replug(fHandle);
        fBack->Firmware().PowerCycle();
        fManager->DispatchEvents();
    }
    // Scans the bus and selects the back, as after a restart.
    void Attach()
    {
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kBackGuid)
                fManager->SelectIndex(i);
        fCamera->Connect();
        fBus.Log().Clear();
    }
    // The selectors of the vendor writes in the CDB log, in order.
    std::string WriteSelectors()
    {
        std::string text;
        for (const std::string& line : fBus.Log().Lines()) {
            const size_t first = line.find(' ');
            const size_t second = line.find(' ', first + 1);
            const std::string cdb = line.substr(second + 1, line.find(' ', second + 1) - second - 1);
            if (cdb.compare(0, 2, "2A") == 0)
                text += (text.empty() ? "" : " ") + std::to_string(std::stoi(cdb.substr(4, 2), nullptr, 16));
        }
        return text;
    }
    int32_t Offer(const std::vector<uint8_t>& image)
    {
        fUser.AddAnswer(true);
        return fCamera->CheckBackFirmware(nullptr, image.data(), int32_t(image.size()));
    }

    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CUserInterfaceHeadless fUser{false};
    CScopedVirtualClock fClock;
    std::unique_ptr<CSimBack> fBack;            // outlives the bus
    CSimBus fBus;
    std::unique_ptr<CCameraMac> fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
    uint64_t fHandle = 0;
};

TEST(BackFirmwareSim, ADownloadReplacesTheImageAndAnInterruptedOneRecovers)
{
    sSimScene scene;
    CCameraHW* hw = scene.fCamera->GetHW();
    ASSERT_EQ(hw->GetConnectionMode(false), 1);
    EXPECT_EQ(hw->GetDeviceValue(20), 7);
    const std::vector<uint8_t> image = Image(350, 8);

    // The back is switched off in the middle of the image's block (one block: the back takes
    // large ones): the download fails and the back returns in its loader with its image damaged.
    sSimFault fault;
    fault.fSelector = 13;
    fault.fKind = eSimFaultKind::kDisappear;
    scene.fBack->Faults().Add(fault);
    EXPECT_EQ(scene.Offer(image), -2);
    EXPECT_EQ(scene.WriteSelectors(), "20 13");
    scene.PowerCycle();
    EXPECT_TRUE(scene.fBack->Firmware().IsDamaged());
    scene.fClock->Advance(10000);
    scene.Attach();
    EXPECT_LT(scene.fBack->Config().fFirmwareNumber, 100u);

    // Offered again and accepted, the download completes; after its restart the back runs the
    // new image in its normal firmware.
    scene.fBack->Faults().Clear();
    scene.Attach();
    hw = scene.fCamera->GetHW();
    scene.fBus.Log().Clear();
    EXPECT_EQ(scene.Offer(image), 0);
    EXPECT_EQ(scene.WriteSelectors(), "20 13 150");
    EXPECT_FALSE(scene.fBack->Firmware().IsDamaged());
    EXPECT_EQ(scene.fBack->Firmware().Image(), image);
    scene.fClock->Advance(10000);
    scene.Attach();
    hw = scene.fCamera->GetHW();
    ASSERT_EQ(hw->GetConnectionMode(false), 1);
    EXPECT_EQ(hw->GetDeviceValue(19), 350);
    EXPECT_EQ(hw->GetDeviceValue(20), 8);
    EXPECT_EQ(scene.fBack->Firmware().Restarts(), 2);
}

// A back that restarts off the bus (device type 4): the download's wait ends when the back is seen
// gone, well before the reconnect wait would, and the back returns with the new image's values
// once its restart time is over.
TEST(BackFirmwareSim, ABackThatLeavesTheBusEndsTheRestartWait)
{
    sSimScene scene(eSimGeneration::kX1006);
    scene.fBack->Firmware().fRestartMs = 30000;
    CCameraHW* hw = scene.fCamera->GetHW();
    ASSERT_EQ(hw->GetDeviceType(), 4);
    ASSERT_EQ(hw->GetConnectionMode(false), 1);
    const std::vector<uint8_t> image = Image(350, 8);
    CProgress progress;
    scene.fUser.AddAnswer(true);
    const int64_t start = CurrentClock().NowMilliseconds();
    EXPECT_EQ(scene.fCamera->CheckBackFirmware(&progress, image.data(), int32_t(image.size())), 0);
    const int64_t waited = CurrentClock().NowMilliseconds() - start;
    EXPECT_GE(waited, 20000);
    EXPECT_LT(waited, 30000);
    EXPECT_TRUE(scene.fCamera->DisconnectSeen());
    EXPECT_TRUE(scene.fBack->IsGone());

    scene.fClock->Advance(30000);
    EXPECT_FALSE(scene.fBack->IsGone());
    scene.Attach();
    hw = scene.fCamera->GetHW();
    EXPECT_EQ(hw->GetConnectionMode(false), 1);
    EXPECT_TRUE(hw->IsOpen());
    // This generation's driver reads no identity values: the back's own say what it runs.
    EXPECT_FALSE(scene.fBack->Firmware().IsDamaged());
    // The image as sent, padded to a whole sector.
    const std::vector<uint8_t> taken = scene.fBack->Firmware().Image();
    ASSERT_GE(taken.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), taken.begin()));
    EXPECT_EQ(scene.fBack->FirmwareRevision(), 350);
}

// With the boot state on damage the back answers only over FireWire after an interrupted download;
// the forced upload flashes a boot image into it, the bus reset boots it, and the back's firmware
// model runs it: the next scan finds the back in its normal firmware with the image's values.
TEST(BackFirmwareSim, TheForcedUploadRestoresABackInItsBootState)
{
    sSimScene scene;
    CSimFireWireBus fireWire(scene.fBack.get());
    SetFireWireIo(&fireWire);
    scene.fBack->Firmware().fBootStateOnDamage = true;
    sSimFault fault;
    fault.fSelector = 13;
    fault.fKind = eSimFaultKind::kDisappear;
    scene.fBack->Faults().Add(fault);
    EXPECT_EQ(scene.Offer(Image(350, 8)), -2);
    scene.fBack->Faults().Clear();
    scene.PowerCycle();
    EXPECT_TRUE(scene.fBack->Firmware().IsDamaged());
    EXPECT_TRUE(scene.fBack->Firmware().IsInBootState());
    EXPECT_FALSE(fireWire.IsSbp2UnitPresent());
    scene.fClock->Advance(10000);
    scene.Attach();
    EXPECT_FALSE(scene.fCamera->GetHW()->IsOpen());

    const std::vector<uint8_t> boot = SimBootImage(sSimBootImage{133, 352});
    FirmwareImageGenerator::sContainer container;
    FirmwareImageGenerator::sEntry entry;
    entry.fId = 85;
    entry.fName = "boot";
    entry.fPayload = boot;
    container.fEntries = {entry};
    const std::vector<uint8_t> block = FirmwareImageGenerator::MakeContainer(container);
    testing::internal::CaptureStderr();
    scene.fCamera->ForceFirmwareUpdate(block.data(), block.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ready to force update\n");
    SetFireWireIo(nullptr);

    EXPECT_FALSE(scene.fBack->Firmware().IsInBootState());
    EXPECT_FALSE(scene.fBack->Firmware().IsDamaged());
    EXPECT_EQ(scene.fBack->Firmware().Image(), boot);
    scene.fClock->Advance(1000);
    scene.Attach();
    CCameraHW* hw = scene.fCamera->GetHW();
    ASSERT_EQ(hw->GetConnectionMode(false), 1);
    EXPECT_EQ(hw->GetDeviceValue(19), 352);
    char text[12];
    ASSERT_TRUE(hw->GetFirmwareText(text));
    EXPECT_EQ(std::atoi(text), 133);
    // The image stays through the next power cycle.
    scene.PowerCycle();
    scene.fClock->Advance(10000);
    scene.Attach();
    hw = scene.fCamera->GetHW();
    ASSERT_EQ(hw->GetConnectionMode(false), 1);
    EXPECT_EQ(hw->GetDeviceValue(19), 352);
}

}  // namespace
