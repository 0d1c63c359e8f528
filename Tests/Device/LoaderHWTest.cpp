// The driver of a back in its boot loader, against a simulated loader that answers only its
// identification, status, tether and identity page, on the virtual clock.
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "ULoaderHW.h"
#include "UModePagesEEPROM.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives the driver the same virtual clock that the simulated back is scripted on. Cut to 32 bits,
// the milliseconds wrap after about 49.7 days.
uint32_t ClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// Only the revision varies between scenes. At 99 the driver stays in connection mode 2, the
// loader; at 100 a read of the identity takes it to mode 1.
sSimBackConfig LoaderBack(uint16_t revision)
{
    sSimBackConfig config;
    config.fFirmwareNumber = 42;
    config.fFirmwareRevision = revision;
    config.fLoaderCommandsOnly = true;
    config.fProductCode = 3;
    config.fBackSerial = 5150;
    return config;
}

// A plain protocol object that identified the loader, and the loader driver built from it.
struct sLoaderScene {
    // The order matters: time source, mutex and interface are in place before CheckDevice talks to
    // the back, and the loader driver is built afterwards because it takes over what fBase has
    // found.
    explicit sLoaderScene(uint16_t revision) : fSim(LoaderBack(revision))
    {
        fHw.SetDeviceID(CDeviceID(9, 0));
        fBase.SetTimeSource(&ClockTicks);
        fBase.SetHWMutex(NewMutex());
        fBase.SetInterface(&fHw);
        fIdentified = fBase.CheckDevice(false);
        fDriver = std::make_unique<CLoaderHW>(fBase);
        // Drops the identification traffic, so Commands() starts with what the test itself causes.
        fSim.Log().Clear();
    }
    // The command blocks and their status, in the order they reached the back.
    std::vector<std::string> Commands()
    {
        std::vector<std::string> commands;
        for (const std::string& line : fSim.Log().Lines()) {
            // A log line has seven fields separated by blanks. Block, status and sense are kept,
            // giving for example "D10000010000 0 00/00"; time and length are left out so that
            // tests need not predict them.
            std::istringstream in(line);
            std::string ms, kind, cdb, direction, length, status, sense;
            in >> ms >> kind >> cdb >> direction >> length >> status >> sense;
            commands.push_back(cdb + " " + status + " " + sense);
        }
        return commands;
    }
    std::string TetherText()
    {
        char text[40] = {};
        fDriver->GetLastTetherText(text, sizeof text);
        return text;
    }

    // Members are destroyed in reverse order, so fDriver goes first, while the base driver,
    // interface and simulator it was built on still exist.
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CCameraHW fBase;
    // Kept for the test to check, because gtest's fatal assertions cannot be used in a
    // constructor.
    bool fIdentified = false;
    std::unique_ptr<CLoaderHW> fDriver;
};

}  // namespace

TEST(LoaderHW, TakesOverTheIdentifiedLoader)
{
    sLoaderScene scene(99);
    ASSERT_TRUE(scene.fIdentified);
    EXPECT_EQ(scene.fBase.GetConnectionMode(false), 2);
    CLoaderHW& driver = *scene.fDriver;
    EXPECT_STREQ(driver.GetDeviceId(), "Ldr");
    EXPECT_FALSE(driver.IsBaseDriver());
    EXPECT_TRUE(driver.IsOpen());
    EXPECT_EQ(driver.GetConnectionMode(true), 2);
    // Identification alone does not fill the record; it becomes valid once ReadDeviceInfo has
    // succeeded.
    EXPECT_FALSE(driver.GetDeviceInfo()->fValid);
    EXPECT_EQ(driver.GetPollRecord()->fTetherMode, 0u);
    EXPECT_EQ(driver.GetHWMutex(), scene.fBase.GetHWMutex());
}

TEST(LoaderHW, ReadsTheIdentityUntilTheNormalFirmwareRuns)
{
    sLoaderScene scene(99);
    CLoaderHW& driver = *scene.fDriver;
    ASSERT_EQ(driver.ReadDeviceInfo(), 0);
    // A reference to the driver's record, so the results of later reads show up in it.
    const sDeviceInfo& info = *driver.GetDeviceInfo();
    EXPECT_TRUE(info.fValid);
    EXPECT_EQ(info.fControllerSerial, 5150);
    EXPECT_EQ(info.fControllerProductCode, 3);
    EXPECT_EQ(info.fFirmwareRevision, 99u);
    EXPECT_EQ(driver.GetConnectionMode(true), 2) << "revision 99: still the loader";

    // The loader finishes its work a second later.
    scene.fSim.Back().ScriptFirmwareRevision(CurrentClock().NowMilliseconds() + 1000, 100);
    // The clock has not reached the scripted moment, so the page still reports 99 and the mode
    // stays 2.
    ASSERT_EQ(driver.ReadDeviceInfo(), 0);
    EXPECT_EQ(driver.GetConnectionMode(true), 2);
    CurrentClock().Sleep(1000);
    ASSERT_EQ(driver.ReadDeviceInfo(), 0);
    EXPECT_EQ(info.fFirmwareRevision, 100u);
    EXPECT_EQ(driver.GetConnectionMode(true), 1);

    // Outside mode 2 the page is not read and the record stays invalid.
    scene.fSim.Log().Clear();
    // The earlier reads left the record valid; a refusal has to clear that, or the old identity
    // would pass for a fresh one.
    EXPECT_EQ(driver.ReadDeviceInfo(), -8);
    EXPECT_FALSE(info.fValid);
    EXPECT_TRUE(scene.Commands().empty());
}

TEST(LoaderHW, AFailedIdentityReadLeavesTheRecordInvalid)
{
    sLoaderScene scene(99);
    // 0x5A is MODE SENSE(10), which reads the identity page. Sense 5/24 means illegal request,
    // invalid field in the block.
    scene.fSim.Back().Faults().Add({0x5A, 0x20, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, -1});
    // -2 reports a command that failed at the back, unlike the -8 given when nothing is sent.
    EXPECT_EQ(scene.fDriver->ReadDeviceInfo(), -2);
    EXPECT_FALSE(scene.fDriver->GetDeviceInfo()->fValid);
}

TEST(LoaderHW, TetherModes)
{
    sLoaderScene scene(99);
    CLoaderHW& driver = *scene.fDriver;
    // A leftover value, so the 0 checked below must have been written by SetTetherMode.
    driver.GetPollRecord()->fTetherMode = 5;
    EXPECT_EQ(driver.SetTetherMode(0, true), 0);
    EXPECT_EQ(driver.GetPollRecord()->fTetherMode, 0u);
    EXPECT_TRUE(scene.Commands().empty());

    // The base tethers only in mode 1.
    EXPECT_EQ(driver.SetTetherMode(1, true), -1);
    EXPECT_EQ(driver.GetPollRecord()->fStatusByte, 1);
    EXPECT_TRUE(driver.HasStatusByte());
    EXPECT_TRUE(scene.Commands().empty());
    EXPECT_EQ(scene.TetherText(), "Tether(1 F)-1 ");

    // Changing the simulator is not enough: the driver learns of the new firmware from
    // ReadDeviceInfo, and only then is in mode 1, where tethering sends a command.
    scene.fSim.Back().SetFirmwareRevision(100);
    ASSERT_EQ(driver.ReadDeviceInfo(), 0);
    ASSERT_EQ(driver.GetConnectionMode(true), 1);
    scene.fSim.Log().Clear();
    EXPECT_EQ(driver.SetTetherMode(1, true), 0);
    EXPECT_EQ(scene.Commands(), std::vector<std::string>{"D10000010000 0 00/00"});
    // The number after the bracket is the result: 0 here, -1 for the refusal above.
    EXPECT_EQ(scene.TetherText(), "Tether(1 F)0 ");
    EXPECT_EQ(scene.fSim.Back().Tether().fCode, 1);
}

TEST(LoaderHW, TheSimulatedLoaderRefusesEverythingElse)
{
    sLoaderScene scene(99);
    CLoaderHW& driver = *scene.fDriver;
    CModePageEEPROM page(0);
    EXPECT_EQ(driver.ReadModePage(page, 0x24), -2);
    uint8_t bytes[16];
    EXPECT_NE(driver.ReadVendorData(13, 0, sizeof bytes, bytes, false), 0);
    const std::vector<std::string> commands = scene.Commands();
    // Without this an empty log would let the loop below pass unchecked.
    ASSERT_FALSE(commands.empty());
    // Status 2 is CHECK CONDITION, and sense 05/20 is an illegal request for an unknown opcode.
    for (const std::string& command : commands)
        EXPECT_NE(command.find(" 2 05/20"), std::string::npos) << command;
    // What it does answer.
    scene.fSim.Log().Clear();
    int32_t status = -1;
    // False does not mean a failed transfer here: the log below shows the command answered with
    // status 0.
    EXPECT_FALSE(driver.PollDeviceStatus(status, true));
    EXPECT_TRUE(driver.CheckDevice(true));
    const std::vector<std::string> answered = scene.Commands();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0], "DF0000000200 0 00/00");
    // 0x12 is INQUIRY. Only the opcode and the status are compared, which leaves the rest of the
    // block open.
    EXPECT_EQ(answered[1].substr(0, 2), "12");
    EXPECT_NE(answered[1].find(" 0 00/00"), std::string::npos);
}
