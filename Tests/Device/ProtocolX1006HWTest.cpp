// The newest back generation's driver against a simulated back on the virtual clock: the loop
// channel with its reply rules, the clock, temperatures, ISO list, ADC sets, serial numbers,
// readout markers, camera log, status measurements, body registers and the limit table.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHWLock.h"
#include "UDateTime.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePage.h"
#include "UModePagesCapture.h"
#include "UPlaceholderConstants.h"
#include "UProtocolX1006HW.h"
#include "USimLoopChannel.h"
#include "USimPagesAux.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Test subclass of the real driver. It takes over the base constructors, opens the temperature
// history to the tests and lets a scene set the identity the driver's checks look at, without an
// identification exchange with the back.
class CX1006Driver : public ProtocolX1006HW {
public:
    using ProtocolX1006HW::ProtocolX1006HW;
    using ProtocolX1006HW::fTemperatureCount;
    using ProtocolX1006HW::fTemperatureRings;

    // Writes the identity fields directly. It may be called again on the same driver, as
    // LimitTable does for each row; the earlier sensor type and revision are simply overwritten.
    void Attach(int32_t sensorType, uint32_t revision)
    {
        fConnectionMode = 1;
        fDeviceType = 4;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fDeviceInfo.fValue34 = 0x2050100;   // the ADC sets are there
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = sensorType;
    }
    // Replaces the value set in Attach. With 0x2050000 instead of 0x2050100 the driver answers
    // both ADC calls with -8.
    void SetValue34(uint32_t value) { fDeviceInfo.fValue34 = value; }
};

// Configures only the simulated back. The driver gets its sensor type separately through Attach,
// so sScene hands the same number to both; otherwise driver and back would disagree about the
// type.
sSimBackConfig X1006Config(int32_t sensorType)
{
    sSimBackConfig config;
    config.fGeneration = eSimGeneration::kX1006;
    config.fSensorType = sensorType;
    return config;
}

// One back, interface, camera and driver per scene. The default revision 0x32100 is new enough for
// the log and accessory features; tests pass 0x31000 or 0x31E00 to get a driver that refuses them.
struct sScene {
    explicit sScene(int32_t sensorType = 11, uint32_t revision = 0x32100) : fSim(X1006Config(sensorType))
    {
        // Runs in the constructor body, once the members are all built, because the driver is
        // installed with references to fCamera and fHw.
        fDriver = InstallDriver<CX1006Driver>(fCamera, fHw);
        fDriver->Attach(sensorType, revision);
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    CSimLoopChannel& Loop() { return fSim.Back().LoopChannel(); }
    uint64_t Now() { return uint64_t(fSim.Clock().Peek()); }
    // The command blocks (hex) of the loop commands the back received, oldest first.
    std::vector<std::string> LoopCommands()
    {
        std::vector<std::string> blocks;
        for (const std::string& line : fSim.Log().Lines()) {
            // A log line starts with time, kind and command block, separated by blanks. If a line
            // is too short, cdb stays empty and compare() from position 0 simply finds no match.
            std::istringstream in(line);
            std::string ms, kind, cdb;
            in >> ms >> kind >> cdb;
            // E8 is the loop read and E9 the loop write; other traffic, such as status polls and
            // vendor reads, is left out of the count.
            if (cdb.compare(0, 2, "E8") == 0 || cdb.compare(0, 2, "E9") == 0)
                blocks.push_back(cdb);
        }
        return blocks;
    }
    // The lengths of the vendor reads with the selector.
    std::vector<uint32_t> VendorReadLengths(uint8_t selector)
    {
        std::vector<uint32_t> lengths;
        char prefix[8];
        // Gives six hex digits plus the terminator, which fit the eight characters. Selector 0x5A
        // becomes "28005A": opcode, a zero byte, selector.
        std::snprintf(prefix, sizeof prefix, "28%02X%02X", 0, selector);
        for (const std::string& line : fSim.Log().Lines()) {
            std::istringstream in(line);
            std::string ms, kind, cdb, direction;
            uint32_t length = 0;
            in >> ms >> kind >> cdb >> direction >> length;
            if (cdb.compare(0, 6, prefix) == 0)
                lengths.push_back(length);
        }
        return lengths;
    }

    // Members are built in this order and destroyed in reverse, so the debug manager and
    // preferences exist before the simulation and outlast it, and the interface outlives the
    // camera built after it.
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CX1006Driver* fDriver = nullptr;
};

}  // namespace

TEST(ProtocolX1006HW, TakesOverTheDriverAndPollsTheSystemStatusFirst)
{
    sScene scene;
    EXPECT_STREQ(scene.fDriver->GetDeviceId(), "Zmk");
    EXPECT_EQ(scene.fDriver->GetSystemStatusState(), 0);
    EXPECT_TRUE(scene.fDriver->SupportsRegisterAccess());
    // The driver holds the address of the scene's interface rather than a copy, so fHw has to live
    // as long as the driver is used.
    EXPECT_EQ(scene.fDriver->GetInterface(), &scene.fHw);
}

// ---------------------------------------------------------------------------------------------
// The loop channel.

TEST(ProtocolX1006HW, LoopBlocksCarryAddressParametersAndLengthBigEndian)
{
    sScene scene;
    scene.Loop().Set(0x0102, std::vector<uint8_t>{9, 8, 7});
    uint8_t data[3] = {};
    int32_t reply = 0;
    EXPECT_EQ(scene.fDriver->ReadLoopBlock(5, 6, 0x0102, 3, data, &reply), 0);
    EXPECT_EQ(reply, 255);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 3), (std::vector<uint8_t>{9, 8, 7}));
    const uint8_t block[4] = {1, 2, 3, 4};
    EXPECT_EQ(scene.fDriver->WriteLoopBlock(7, 8, 0x0203, 4, block), 0);
    const std::vector<std::string> commands = scene.LoopCommands();
    ASSERT_EQ(commands.size(), 2u);
    // Ten bytes: opcode E8, 00, address 0102, parameters 05 and 06, a three-byte length, 00. The
    // length is 5 for 3 data bytes because a two-byte header travels with the block; the write
    // below likewise sends 6 for 4.
    EXPECT_EQ(commands[0], "E80001020506000005" "00");
    EXPECT_EQ(commands[1], "E90002030708000006" "00");
    const std::vector<CSimLoopChannel::sWrite> writes = scene.Loop().Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].fData, (std::vector<uint8_t>{1, 2, 3, 4}));

    // A block above 1024 bytes goes nowhere.
    std::vector<uint8_t> big(1025);
    EXPECT_EQ(scene.fDriver->ReadLoopBlock(0, 0, 174, 1025, big.data(), &reply), -4);
    EXPECT_EQ(scene.fDriver->WriteLoopBlock(0, 0, 115, 1025, big.data()), -4);
    // The log was not cleared in between, so a count still at 2 shows that both oversized calls
    // were refused before a command went out.
    EXPECT_EQ(scene.LoopCommands().size(), 2u);
}

TEST(ProtocolX1006HW, ReplyStatusesGiveResultsAndTheBusyFlag)
{
    sScene scene;
    // Only status 0 leaves the back free. Status 9 shows that result and flag are separate: the
    // call gives 0, yet the back counts as busy and the wait still applies.
    const struct {
        uint8_t fStatus;
        int32_t fResult;
        bool fBusy;
    } cases[] = {{1, 2, true}, {2, -5, true}, {3, -3, true}, {4, -2, true}, {9, 0, true}, {0, 0, false}};
    for (const auto& c : cases) {
        scene.Loop().SetReplyStatus(c.fStatus, c.fStatus == 0 ? 0 : 1);
        // Starts the flag at the opposite of what is expected, so the check below passes only if
        // the call itself changed it. The flag is static, shared by all driver objects, and would
        // otherwise carry over from the previous case.
        ProtocolX1006HW::SetLoopBusy(!c.fBusy);
        uint8_t byte = 0;
        const uint64_t before = scene.Now();
        EXPECT_EQ(scene.fDriver->ReadLoopBlock(0, 0, 218, 1, &byte, nullptr), c.fResult) << int(c.fStatus);
        EXPECT_EQ(ProtocolX1006HW::IsLoopBusy(), c.fBusy) << int(c.fStatus);
        // A reply that is not done waits 25 ms before the next command.
        EXPECT_EQ(scene.Now() - before >= 25, c.fBusy) << int(c.fStatus);
    }
    // A failed transfer: -2, and the back counts as busy.
    scene.Back().Faults().Add(sSimFault{0xE8, -1, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, 1});
    // Cleared first, so that a true flag afterwards can only come from the failed transfer.
    ProtocolX1006HW::SetLoopBusy(false);
    uint8_t byte = 0;
    EXPECT_EQ(scene.fDriver->ReadLoopBlock(0, 0, 218, 1, &byte, nullptr), -2);
    EXPECT_TRUE(ProtocolX1006HW::IsLoopBusy());

    // A failed transfer that overwrote the preset header: -2 at once, without the wait.
    scene.Back().Faults().Add(sSimFault{0xE8, -1, -1, 0, eSimFaultKind::kDisappear, 0, 0, 2, 1});
    ProtocolX1006HW::SetLoopBusy(false);
    const uint64_t before = scene.Now();
    EXPECT_EQ(scene.fDriver->ReadLoopBlock(0, 0, 218, 1, &byte, nullptr), -2);
    EXPECT_TRUE(ProtocolX1006HW::IsLoopBusy());
    // Tells this failure from a reply that is not done, which would have held the caller for at
    // least 25 ms.
    EXPECT_LT(scene.Now() - before, 25u);
}

TEST(ProtocolX1006HW, ReadyLoopEndsOnBusyAndOnItsTimeLimit)
{
    sScene scene;
    uint8_t byte = 0;
    // Never ready: -5 once more than 100 ms passed.
    scene.Back().Faults().Add(sSimFault{-1, -1, -1, 0, eSimFaultKind::kLoopNeverReady, 0, 0, 0, -1});
    uint64_t before = scene.Now();
    // The last argument is the time limit in ms. The loop keeps asking while the back is not ready
    // and hands back -5, the same result a single reply of status 2 gives.
    EXPECT_EQ(scene.fDriver->ReadQuellmarinLoop(0, 0, 218, 1, &byte, 100), -5);
    EXPECT_GT(scene.Now() - before, 100u);
    // The limit is tested between attempts, so the loop may overrun it, but by less than 50 ms.
    EXPECT_LT(scene.Now() - before, 150u);
    // Takes the never-ready fault away, so that the next replies are decided by the busy fault
    // alone.
    scene.Back().Faults().Clear();

    // Two busy replies: the first ends the loop with 2 after the 25 ms and a further 50 ms.
    scene.Back().Faults().Add(sSimFault{-1, -1, -1, 0, eSimFaultKind::kLoopBusy, 0, 0, 0, 2});
    before = scene.Now();
    EXPECT_EQ(scene.fDriver->ReadQuellmarinLoop(0, 0, 218, 1, &byte, 100), 2);
    EXPECT_GE(scene.Now() - before, 75u);
    // Uses up the second busy reply. Busy is not retried within a call, so each of the two replies
    // costs one call, and only the third call reaches the value 42.
    EXPECT_EQ(scene.fDriver->ReadQuellmarinLoop(0, 0, 218, 1, &byte, 100), 2);
    scene.Loop().Set(218, {42});
    EXPECT_EQ(scene.fDriver->ReadQuellmarinLoop(0, 0, 218, 1, &byte, 100), 0);
    EXPECT_EQ(byte, 42);
}

TEST(ProtocolX1006HW, WithoutTheHardwareLockNothingIsSentAndNothingCountsAsWritten)
{
    sScene scene;
    {
        // The test takes the camera lock itself, so the driver's own attempt to get it fails
        // inside the calls below and each returns -1. Being on the same thread does not help. The
        // block's end releases the lock before the back is inspected.
        CCameraHWLock held(*scene.fDriver);
        ASSERT_FALSE(held.Failed());
        uint8_t data[4] = {1, 2, 3, 4};
        int32_t reply = 0;
        EXPECT_EQ(scene.fDriver->ReadLoopBlock(0, 0, 2, 4, data, &reply), -1);
        EXPECT_EQ(scene.fDriver->WriteLoopBlock(0, 0, 19, 4, data), -1);
        // Operations built on top of the loop blocks have to pass the -1 on; a result of 0 here
        // would report a clock setting that never left the host.
        EXPECT_EQ(scene.fDriver->SetCameraDateTime(CDateTime(2024, 5, 6, 7, 8, 9, 0)), -1);
        EXPECT_EQ(scene.fDriver->WriteBodyRegisters(data, 4, 3), -1);
    }
    EXPECT_TRUE(scene.LoopCommands().empty());
    EXPECT_TRUE(scene.Loop().Writes().empty());
}

// ---------------------------------------------------------------------------------------------
// Values over the loop channel.

TEST(ProtocolX1006HW, ClockYearsTravelAsTwoDigits)
{
    sScene scene;
    ASSERT_EQ(scene.fDriver->SetCameraDateTime(CDateTime(2024, 2, 29, 23, 58, 57, 0)), 0);
    const std::vector<CSimLoopChannel::sWrite> writes = scene.Loop().Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].fAddress, 19);
    // Year less 2000, month, day, a zero byte, hour, minute, second: 2024 travels as 24. The seven
    // bytes have no place for a time zone.
    EXPECT_EQ(writes[0].fData, (std::vector<uint8_t>{24, 2, 29, 0, 23, 58, 57}));
    CDateTime read;
    ASSERT_EQ(scene.fDriver->GetCameraDateTime(read), 0);
    // Borrows the GMT offset from the value just read, because the back's clock carries none; the
    // comparison then does not depend on the zone of the machine running the test.
    EXPECT_EQ(read, CDateTime(2024, 2, 29, 23, 58, 57, read.GetGMTOffset()));

    // The opposite direction, with a date set on the back itself: the two-digit year 31 has to
    // come out as 2031.
    scene.Loop().SetClock(2031, 1, 2, 3, 4, 5);
    ASSERT_EQ(scene.fDriver->GetCameraDateTime(read), 0);
    EXPECT_EQ(read.GetYear(), 2031);
    EXPECT_EQ(read.GetSecond(), 5);
}

TEST(ProtocolX1006HW, TemperaturesInDegreesOrSixtyFourthsAndTheirHistory)
{
    sScene scene;
    // Loops 29 and 27 hold whole degrees, 26 and 28 hold 1/256 degree: 10240 / 256 = 40 and 7808 /
    // 256 = 30.5. The results are delivered in the order 29, 26, 28, 27.
    scene.Loop().Set32(29, 40);
    scene.Loop().Set32(26, 10240);
    scene.Loop().Set32(28, 30 * 256 + 128);
    scene.Loop().Set32(27, 20);
    double values[4] = {};
    // Passes the room in values on the way in and the number delivered on the way out.
    int32_t count = 4;
    ASSERT_EQ(scene.fDriver->ReadTemperature(values, &count), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(values[0], 40.0);
    EXPECT_EQ(values[1], 40.0);
    EXPECT_EQ(values[2], 30.5);
    EXPECT_EQ(values[3], 20.0);
    // The first reading after construction fills the whole history.
    EXPECT_EQ(scene.fDriver->fTemperatureCount, 1);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(scene.fDriver->fTemperatureRings[0][i], 40 * 256);

    // Room for one value: still two readings (29 then 26), one delivered, the history advances.
    scene.Loop().ClearRecord();
    scene.Loop().Set32(29, 41);
    count = 1;
    ASSERT_EQ(scene.fDriver->ReadTemperature(values, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(values[0], 41.0);
    EXPECT_EQ(scene.Loop().Reads(29), 1);
    EXPECT_EQ(scene.Loop().Reads(26), 1);
    EXPECT_EQ(scene.Loop().Reads(28), 0);
    EXPECT_EQ(scene.fDriver->fTemperatureCount, 2);
    // The history is kept in 1/256 degree whatever unit the source has, so 41 degrees is stored as
    // 10496. It goes into the next slot, and the older 40 degrees stays in slot 0.
    EXPECT_EQ(scene.fDriver->fTemperatureRings[0][1], 41 * 256);
    EXPECT_EQ(scene.fDriver->fTemperatureRings[0][0], 40 * 256);
}

TEST(ProtocolX1006HW, IsoListIsBoundedByOneBlock)
{
    sScene scene;
    scene.Loop().SetIsoList({50, 100, 200, 400, 800});
    // Reads the list twice. Finding five values and not ten afterwards shows that a new reading
    // replaces the list instead of adding to it.
    ASSERT_EQ(scene.fDriver->ReadDisplaySetup(), scene.fDriver->ReadDisplaySetup());
    EXPECT_EQ(scene.fDriver->GetIsoList(), (std::vector<double>{50, 100, 200, 400, 800}));

    // A back that claims a million values: no more than one block is asked for.
    scene.Loop().SetIsoCount(1000000);
    // Drops the commands of the earlier readings, so that the two counted below belong to this one
    // call.
    scene.fSim.Log().Clear();
    scene.fDriver->ReadDisplaySetup();
    const std::vector<std::string> commands = scene.LoopCommands();
    ASSERT_EQ(commands.size(), 2u);
    // Address 0x00AE is loop 174, and the length 0x402 is 1026: the largest block of 1024 bytes
    // plus the two-byte header.
    EXPECT_EQ(commands[1], "E80000AE0000000402" "00");
    // One value fewer than the 256 four-byte words that would fill 1024 bytes, and far from the
    // claimed million.
    EXPECT_EQ(scene.fDriver->GetIsoList().size(), 255u);

    // No count: the base's list.
    scene.Loop().SetIsoCount(0);
    scene.fDriver->ReadDisplaySetup();
    // The qualified call bypasses the override and fetches the base class's own list for the
    // comparison.
    EXPECT_EQ(scene.fDriver->GetIsoList(), scene.fDriver->CProtocolR36HW::GetIsoList());
}

TEST(ProtocolX1006HW, AdcSetsGoOnTheWireInTheSensorTypesOrder)
{
    // fOrder[j] is the 16-bit place on the wire that value j takes, low byte first. For type 11,
    // set 3 (5, 6, 7, 8) goes out as 5, 7, 8, 6; for type 12 as 7, 8, 6, 5.
    const struct {
        int32_t fSensorType;
        uint8_t fOrder[4];
    } cases[] = {{11, {0, 3, 1, 2}}, {13, {0, 3, 1, 2}}, {12, {3, 2, 0, 1}}, {14, {3, 2, 0, 1}}};
    for (const auto& c : cases) {
        sScene scene(c.fSensorType);
        const uint16_t set1[4] = {0x0101, 0x0202, 0x0303, 0x0404};
        const uint16_t set2[4] = {0x1111, 0x2222, 0x3333, 0x4444};
        const uint16_t set3[4] = {5, 6, 7, 8};
        ASSERT_EQ(scene.fDriver->Write4ADCs(set1, set2, set3), 0);
        const uint16_t* sets[3] = {set1, set2, set3};
        for (int32_t s = 0; s < 3; ++s) {
            // Sets 1 to 3 are written to loops 175 to 177, one loop of eight bytes for each set.
            const std::vector<uint8_t> wire = scene.Loop().Get(175 + s);
            ASSERT_EQ(wire.size(), 8u);
            for (int32_t j = 0; j < 4; ++j)
                EXPECT_EQ(wire[2 * c.fOrder[j]] | wire[2 * c.fOrder[j] + 1] << 8, sets[s][j])
                    << c.fSensorType << " set " << s << " value " << j;
        }
        // Set 1 was read back after the writes.
        EXPECT_EQ(scene.Loop().Reads(178), 1);

        // read3 starts with nines so that the zeros expected below must have been written by the
        // driver.
        uint16_t read1[4] = {}, read2[4] = {}, read3[4] = {9, 9, 9, 9};
        ASSERT_EQ(scene.fDriver->Read4ADCs(read1, read2, read3), 0);
        EXPECT_EQ(std::vector<uint16_t>(read1, read1 + 4), std::vector<uint16_t>(set1, set1 + 4));
        EXPECT_EQ(std::vector<uint16_t>(read2, read2 + 4), std::vector<uint16_t>(set2, set2 + 4));
        // The third set is delivered as zeros although 5 to 8 were written to it, so a caller
        // cannot use this call to verify set 3.
        EXPECT_EQ(std::vector<uint16_t>(read3, read3 + 4), std::vector<uint16_t>(4, 0));
    }
    // A controller without the ADC sets: -8, nothing sent.
    sScene scene(11);
    scene.fDriver->SetValue34(0x2050000);
    uint16_t set[4] = {};
    EXPECT_EQ(scene.fDriver->Write4ADCs(set, set, set), -8);
    EXPECT_EQ(scene.fDriver->Read4ADCs(set, set, set), -8);
    EXPECT_TRUE(scene.LoopCommands().empty());
}

TEST(ProtocolX1006HW, GainSettingsGoToTheFirstTwoSetsAndClearTheThird)
{
    const struct {
        int32_t fSensorType;
        uint8_t fOrder[4];
    } cases[] = {{11, {0, 3, 1, 2}}, {12, {3, 2, 0, 1}}};
    for (const auto& c : cases) {
        sScene scene(c.fSensorType);
        // Non-zero contents beforehand, so that the zeros expected in the third set can only come
        // from the write.
        scene.Loop().Set(178, {1, 2, 3, 4, 5, 6, 7, 8});
        scene.Loop().Set(177, {9, 9, 9, 9, 9, 9, 9, 9});
        ASSERT_EQ(scene.fDriver->WriteGainSettings(0x1234, 0x0567), 0) << c.fSensorType;
        // Each gain fills all four places of its set, so the sensor type's order cannot show here.
        // What the check does pin is the byte order: 0x1234 goes out as 34 12.
        const uint16_t expected[3] = {0x1234, 0x0567, 0};
        for (int32_t s = 0; s < 3; ++s) {
            const std::vector<uint8_t> wire = scene.Loop().Get(175 + s);
            ASSERT_EQ(wire.size(), 8u);
            for (int32_t j = 0; j < 4; ++j)
                EXPECT_EQ(wire[2 * c.fOrder[j]] | wire[2 * c.fOrder[j] + 1] << 8, expected[s])
                    << c.fSensorType << " set " << s;
        }
    }
}

TEST(ProtocolX1006HW, CameraLogLengthIsRoundedAndCapped)
{
    // The length reported in loop 114 is rounded up to a multiple of 2048 and limited to 524288.
    // 5000 needs three blocks, 6144; 2048 stays as it is; 600000 hits the limit.
    const struct {
        int32_t fReported;
        uint32_t fRead;
    } cases[] = {{5000, 6144}, {2048, 2048}, {600000, 524288}};
    for (const auto& c : cases) {
        sScene scene;
        std::string text(300, 'L');
        scene.Back().Reads().SetLog(text);
        scene.Loop().Set32(114, c.fReported);
        int32_t length = 0;
        std::unique_ptr<char[]> log = scene.fDriver->ReadCameraLog(&length);
        ASSERT_NE(log, nullptr) << c.fReported;
        EXPECT_EQ(scene.VendorReadLengths(0x5A), std::vector<uint32_t>{c.fRead}) << c.fReported;
        // The length handed back is that of the text, not of the larger read.
        EXPECT_EQ(length, 300);
        // The string is built from the pointer alone, so the buffer has to be zero-terminated.
        EXPECT_EQ(std::string(log.get()), text);
    }
    // No length, no log; no feature, no read at all.
    sScene scene;
    scene.Loop().Set32(114, 0);
    // Starts at 7 to show that the driver resets the length to 0 when there is no log.
    int32_t length = 7;
    EXPECT_EQ(scene.fDriver->ReadCameraLog(&length), nullptr);
    EXPECT_EQ(length, 0);
    // At this revision the driver does not even ask for the log's length, hence no loop command at
    // all.
    sScene old(11, 0x31000);
    EXPECT_EQ(old.fDriver->ReadCameraLog(&length), nullptr);
    EXPECT_TRUE(old.LoopCommands().empty());
}

// ---------------------------------------------------------------------------------------------
// Serial numbers and readout markers.

TEST(ProtocolX1006HW, SerialNumbersAreReplacedOnlyForTheTablesBacks)
{
    // Any listed back serial would do; the last case below uses entry 0 as well.
    const uint32_t listed = kX1006SerialReplacements[3].fEEPROMBackSerial;
    // Letters and blanks around the digits are skipped. 30000001 is taken as it stands, without a
    // look at the EEPROM, while 30000000 and 12345 make the driver read the back serial there. A
    // listed serial gives the table's article number; an unlisted one, such as 4321, leaves the
    // number from the text.
    const struct {
        const char* fText;
        uint32_t fEEPROMSerial;
        int32_t fSerial;
        bool fEEPROMRead;
    } cases[] = {
        {"SN30000001", listed, 30000001, false},
        {"X 12345", listed, kX1006SerialReplacements[3].fArticleNumber, true},
        {"X 12345", 4321, 12345, true},
        {"30000000", kX1006SerialReplacements[0].fEEPROMBackSerial, kX1006SerialReplacements[0].fArticleNumber, true},
    };
    for (const auto& c : cases) {
        sScene scene;
        // The field is ten bytes, padded with zeros. "SN30000001" fills it completely, so the
        // driver gets no terminator and must stop at the field's end.
        std::vector<uint8_t> text(10, 0);
        std::memcpy(text.data(), c.fText, std::strlen(c.fText));
        scene.Loop().Set(0, text);
        scene.Loop().Set(11, {1, 2, 3, 4, 5, 6, 7, 8});
        scene.Back().Eeprom().fBackSerial = c.fEEPROMSerial;
        // Setup traffic is dropped, so an EEPROM read found below belongs to this call.
        scene.fSim.Log().Clear();
        int32_t serial = 0;
        sUnitName controller;
        ASSERT_EQ(scene.fDriver->ReadSerialNumbers(&serial, &controller), 0) << c.fText;
        EXPECT_EQ(serial, c.fSerial) << c.fText;
        EXPECT_EQ(controller.fName[0], 1);
        EXPECT_EQ(controller.fName[7], 8);
        bool eepromRead = false;
        for (const std::string& line : scene.fSim.Log().Lines()) {
            std::istringstream in(line);
            std::string ms, kind, cdb;
            in >> ms >> kind >> cdb;
            // 5A is MODE SENSE(10), and digits 4 and 5 are its third byte, the page code 24 hex.
            // The opcode test comes first, so that compare() is not started at position 4 of an
            // empty block, which would throw.
            eepromRead = eepromRead || (cdb.compare(0, 2, "5A") == 0 && cdb.compare(4, 2, "24") == 0);
        }
        EXPECT_EQ(eepromRead, c.fEEPROMRead) << c.fText;
    }
}

TEST(ProtocolX1006HW, SerialNumberFailuresAreLoggedAndReturned)
{
    sScene scene;
    // Empties the captured log, so that the entries checked later come from this test's calls
    // only.
    TakeLogEntries();
    scene.Loop().SetReplyStatus(4, 1);
    int32_t serial = 77;
    EXPECT_EQ(scene.fDriver->ReadSerialNumbers(&serial, nullptr), -2);
    // On failure the caller's number keeps its old value; it is not cleared.
    EXPECT_EQ(serial, 77);
    std::vector<std::string> log = TakeLogEntries();
    // These texts are matched as the driver writes them, so rewording its messages breaks this
    // test.
    EXPECT_TRUE(LogHas(log, "ProtocolX1006HW::ReadSerialNumbers() ReadQuellmarinLoop(product) returned -2"));
    EXPECT_TRUE(LogHas(log, "returnes -2"));

    // The controller serial fails after a good product text.
    scene.Loop().Set(0, {'4', '0', '0', '0', '0', '0', '0', '0', 0, 0});
    scene.Loop().Set(11, {});
    // The fourth value lets one command pass, so the product text is read and the busy reply meets
    // the controller read. 40000000 lies above the range that is looked up, so no EEPROM read
    // comes between. Busy gives result 2.
    scene.Back().Faults().Add(sSimFault{-1, -1, -1, 1, eSimFaultKind::kLoopBusy, 0, 0, 0, 1});
    sUnitName controller;
    EXPECT_EQ(scene.fDriver->ReadSerialNumbers(&serial, &controller), 2);
    log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "ReadQuellmarinLoop(controller) returned 2"));
}

TEST(ProtocolX1006HW, CaptureCompleteWaitsForTheIntervalThenPolls)
{
    sScene scene;
    EXPECT_TRUE(scene.fDriver->IsCaptureComplete(false));
    // Puts the start at the present moment, cut to the record's 32-bit ms. With an interval of
    // 3000 the capture cannot be complete yet; after 3100 ms the interval no longer holds the
    // answer back.
    scene.fDriver->GetCaptureRecord()->fLastCaptureStart = uint32_t(scene.Now());
    scene.fDriver->GetCaptureRecord()->fMinimumInterval = 3000;
    EXPECT_FALSE(scene.fDriver->IsCaptureComplete(true));
    scene.fSim.Clock().Advance(3100);
    EXPECT_TRUE(scene.fDriver->IsCaptureComplete(true));
}

TEST(ProtocolX1006HW, WriteSerialNumberSendsTenBytesOfTheText)
{
    sScene scene;
    ASSERT_EQ(scene.fDriver->WriteSerialNumber("ZR12345678AB", nullptr), 0);
    // Twelve characters are accepted and cut to ten, so the trailing "AB" is lost without an
    // error; sixteen are refused with -4 and nothing is written.
    EXPECT_EQ(scene.Loop().Get(0), (std::vector<uint8_t>{'Z', 'R', '1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(scene.fDriver->WriteSerialNumber("0123456789ABCDEF", nullptr), -4);
    EXPECT_EQ(scene.Loop().Writes().size(), 1u);
}

TEST(ProtocolX1006HW, ReadoutMarkersOfEachOutputPassAndAlteredOnesFail)
{
    sScene scene;
    // The code of a known case: line 9 of output 16 needs counter 10 and channel codes 1 and 2.
    scene.fDriver->SetReadoutMarkerCode(0x60040000);
    const uint16_t good[4] = {uint16_t(10 << 2 | 1), uint16_t(10 << 2 | 2), 0, 0};
    EXPECT_TRUE(scene.fDriver->CheckReadoutMarkers(good, 9));
    // Only the first word is off (37 instead of 41); one bad word is enough to fail the line.
    const uint16_t wrongCounter[4] = {uint16_t(9 << 2 | 1), uint16_t(10 << 2 | 2), 0, 0};
    EXPECT_FALSE(scene.fDriver->CheckReadoutMarkers(wrongCounter, 9));
    const uint16_t wrongChannel[4] = {uint16_t(10 << 2 | 2), uint16_t(10 << 2 | 1), 0, 0};
    EXPECT_FALSE(scene.fDriver->CheckReadoutMarkers(wrongChannel, 9));

    const struct {
        uint32_t fOutput;
        uint32_t fCode;
    } outputs[] = {{16, 0x60040000}, {32, 0x36100000}, {64, 0xE1200000}};
    for (const auto& o : outputs) {
        CModePageCapture2 page(true);
        ASSERT_TRUE(scene.fDriver->PrepareCapturePage(page));
        // The output has to be chosen and the page written before PrepareReadoutMarkers(), which
        // takes the code from the output then in force.
        page.SetSelectedOutput(uint16_t(o.fOutput));
        ASSERT_EQ(scene.fDriver->WriteModePage(page, kModePageCapture), 0);
        EXPECT_EQ(scene.fDriver->PrepareReadoutMarkers(), 1) << o.fOutput;
        EXPECT_EQ(scene.fDriver->GetReadoutMarkerCode(), o.fCode);
        // 4100 lines carry the counters past 4096, so that errors which only show above twelve
        // bits are met too.
        for (int32_t line = 0; line < 4100; ++line) {
            uint16_t words[4];
            SimReadoutMarkerWords(o.fOutput, line, words);
            ASSERT_TRUE(scene.fDriver->CheckReadoutMarkers(words, line)) << o.fOutput << " line " << line;
            // Another line's markers do not pass where the line carries any.
            uint16_t other[4];
            SimReadoutMarkerWords(o.fOutput, line + 2, other);
            if (std::memcmp(words, other, sizeof words) != 0)
                EXPECT_FALSE(scene.fDriver->CheckReadoutMarkers(other, line)) << o.fOutput << " line " << line;
        }
    }
    // No code: every line passes.
    scene.fDriver->SetReadoutMarkerCode(0);
    const uint16_t junk[4] = {0xFFFF, 0x1234, 0, 7};
    EXPECT_TRUE(scene.fDriver->CheckReadoutMarkers(junk, 3));
}

TEST(ProtocolX1006HW, ThePicturesReadoutLinesPassTheMarkerCheckAndADamagedOneFails)
{
    for (const uint16_t output : {16, 32, 64}) {
        SCOPED_TRACE(output);
        sScene scene;
        CSimPictures pictures(scene.Back());
        pictures.SetReadoutTime(300);
        // Gives the back slots to store into; the picture's slot number is what the loop below
        // waits for.
        scene.Back().Slots().SetSlotCount(4);
        CModePageCapture2 page(true);
        ASSERT_TRUE(scene.fDriver->PrepareCapturePage(page));
        page.SetSelectedOutput(output);
        ASSERT_EQ(scene.fDriver->WriteModePage(page, kModePageCapture), 0);
        ASSERT_EQ(scene.fDriver->PrepareReadoutMarkers(), 1);
        // The host's release; the back reads the sensor out after the exposure.
        ASSERT_EQ(scene.fDriver->SendSlotCommand(true, -1), 0);
        // The back stores the picture when a command finds the readout over: the status polls.
        for (int i = 0; i < 100 && (pictures.Taken().empty() || pictures.Taken()[0].fSlot < 0); ++i) {
            // Time moves only when the test moves it: 100 rounds of 100 ms allow at most 10
            // seconds. A negative slot means the picture is taken but not yet stored.
            scene.fSim.Clock().Advance(100);
            scene.fDriver->PollStatus(0, 0, nullptr);
        }
        ASSERT_EQ(pictures.Taken().size(), 1u);
        ASSERT_GE(pictures.Taken()[0].fSlot, 0);
        EXPECT_EQ(pictures.Taken()[0].fMarkerOutput, output);

        std::vector<std::vector<uint16_t>> lines = pictures.ReadoutLines(0);
        ASSERT_GE(lines.size(), 10u);
        ASSERT_GE(lines[0].size(), 4u);
        for (size_t line = 0; line < lines.size(); ++line)
            ASSERT_TRUE(scene.fDriver->CheckReadoutMarkers(lines[line].data(), int32_t(line))) << "line " << line;
        // A line counter off by one, a channel code changed, a line in the place of another.
        const struct {
            size_t fWord;
            uint16_t fFlip;
        } damage[] = {{0, 1 << 2}, {1, 1}, {1, 1 << 12}};
        for (const auto& d : damage) {
            // A fresh copy for each case, so that exactly one bit differs from a line that has
            // just passed.
            std::vector<uint16_t> damaged = lines[6];
            damaged[d.fWord] ^= d.fFlip;
            EXPECT_FALSE(scene.fDriver->CheckReadoutMarkers(damaged.data(), 6)) << d.fWord << " " << d.fFlip;
        }
        EXPECT_FALSE(scene.fDriver->CheckReadoutMarkers(lines[8].data(), 6));
    }
}

// ---------------------------------------------------------------------------------------------
// The rest of the replaced operations.

TEST(ProtocolX1006HW, StatusMeasurementsFillFromTheTypesBlockThenTheCommonOnes)
{
    sScene scene(12);
    // Type 12 fills from loop 31 first, then from 20, 21 and 22, with 16, 7, 8 and 6 values.
    std::vector<int32_t> first(16), second(7), third(8), fourth(6);
    for (int32_t i = 0; i < 16; ++i)
        first[i] = 100 + i;
    for (int32_t i = 0; i < 7; ++i)
        second[i] = -200 - i;
    for (int32_t i = 0; i < 8; ++i)
        third[i] = 300 + i;
    scene.Loop().Set32s(31, first);
    scene.Loop().Set32s(20, second);
    scene.Loop().Set32s(21, third);
    scene.Loop().Set32s(22, fourth);
    int32_t status = 0;
    int32_t values[40] = {};
    // Room for 20: all 16 values of loop 31 and the first 4 of loop 20. The array is full then, so
    // loop 21 is not asked.
    int32_t count = 20;
    ASSERT_EQ(scene.fDriver->ReadStatusMeasurements(&status, values, &count), 0);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(values[0], 100);
    EXPECT_EQ(values[15], 115);
    EXPECT_EQ(values[16], -200);
    EXPECT_EQ(values[19], -203);
    EXPECT_EQ(scene.Loop().Reads(21), 0);

    // Another sensor type starts at loop 20.
    sScene other(8);
    other.Loop().Set32s(20, second);
    other.Loop().Set32s(21, third);
    // Seven values come from loop 20 and three from loop 21, so values[7] is the first of the
    // second block.
    count = 10;
    ASSERT_EQ(other.fDriver->ReadStatusMeasurements(&status, values, &count), 0);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(values[0], -200);
    EXPECT_EQ(values[7], 300);
    EXPECT_EQ(other.Loop().Reads(31), 0);
}

TEST(ProtocolX1006HW, BodyRegistersRefuseOversizedRequests)
{
    sScene scene;
    const uint8_t bytes[3] = {0xA1, 0xB2, 0xC3};
    ASSERT_EQ(scene.fDriver->WriteBodyRegisters(bytes, 3, 200), 0);
    uint8_t read[3] = {};
    ASSERT_EQ(scene.fDriver->ReadBodyRegisters(read, 3, 200), 0);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 3), std::vector<uint8_t>(bytes, bytes + 3));
    const size_t sent = scene.LoopCommands().size();
    // 0x10000 has only zeros in its low 16 bits. The size must be checked before it is narrowed,
    // or such a request would look like an empty one. The buffer really is that large, so the
    // refusal is about the request alone.
    std::vector<uint8_t> large(0x10000);
    EXPECT_EQ(scene.fDriver->ReadBodyRegisters(large.data(), 0x10000, 0), -4);
    EXPECT_EQ(scene.fDriver->WriteBodyRegisters(large.data(), 0x10000, 0), -4);
    // Register 200 was accepted above; a start of 256 or -1 is refused however short the request
    // is.
    EXPECT_EQ(scene.fDriver->ReadBodyRegisters(read, 3, 256), -4);
    EXPECT_EQ(scene.fDriver->WriteBodyRegisters(bytes, 3, -1), -4);
    EXPECT_EQ(scene.fDriver->ReadBodyRegisters(large.data(), 2000, 0), -4);
    EXPECT_EQ(scene.LoopCommands().size(), sent);
}

TEST(ProtocolX1006HW, ParametersFlagsModesLevelAndDeviceValues)
{
    sScene scene;
    // The parameter calls report success as 1 and failure as 0, unlike most calls here, where 0 is
    // success.
    ASSERT_EQ(scene.fDriver->WriteBodyParameter(2, 77), 1);
    int32_t value = 0;
    ASSERT_EQ(scene.fDriver->ReadBodyParameter(2, &value), 1);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(scene.fDriver->ReadBodyParameter(4, &value), 0);

    // Only the bits that change are written; the word follows.
    ASSERT_EQ(scene.fDriver->SetAccessoryFlags(5), 0);
    EXPECT_EQ(scene.Loop().AccessoryFlags(), 5u);
    scene.Loop().ClearRecord();
    ASSERT_EQ(scene.fDriver->SetAccessoryFlags(6), 0);
    EXPECT_EQ(scene.Loop().AccessoryFlags(), 6u);
    // From 5 to 6 bits 0 and 1 change and bit 2 stays set, which makes two writes.
    EXPECT_EQ(scene.Loop().Writes().size(), 2u);
    uint32_t flags = 0;
    // The call returns -3 and still delivers the word, so the result alone does not tell whether
    // flags was filled.
    EXPECT_EQ(scene.fDriver->GetAccessoryFlags(&flags), -3);
    EXPECT_EQ(flags, 6u);

    ASSERT_EQ(scene.fDriver->SetBodyMode(3), 0);
    int32_t mode = 0;
    ASSERT_EQ(scene.fDriver->GetBodyMode(&mode), 0);
    EXPECT_EQ(mode, 3);

    // Signed thousandths: 1500 becomes 1.5 and -250 becomes -0.25. z starts at 1 so that its 0
    // must have been written.
    scene.Loop().Set16s(24, {1500, -250, 0});
    double x = 0, y = 0, z = 1;
    ASSERT_EQ(scene.fDriver->ReadLevelSensor(&x, &y, &z), 0);
    EXPECT_DOUBLE_EQ(x, 1.5);
    EXPECT_DOUBLE_EQ(y, -0.25);
    EXPECT_DOUBLE_EQ(z, 0.0);

    // Loops 60, 49 and 46 supply the device values 19, 34 and 37.
    scene.Loop().Set32(60, 0x32200);
    scene.Loop().Set32(49, 0x2050200);
    scene.Loop().Set(46, {9});
    ASSERT_EQ(scene.fDriver->ReadDeviceValues(), 0);
    EXPECT_EQ(scene.fDriver->GetDeviceValue(19), 0x32200);
    EXPECT_EQ(scene.fDriver->GetDeviceValue(34), 0x2050200);
    EXPECT_EQ(scene.fDriver->GetDeviceValue(37), 9);

    // Body data in blocks of 32.
    std::vector<uint8_t> data(70, 0x5C);
    scene.Loop().ClearRecord();
    ASSERT_EQ(scene.fDriver->WriteBodyData(data.data(), 70), 0);
    const std::vector<CSimLoopChannel::sWrite> writes = scene.Loop().Writes();
    // 70 bytes go out as 32, 32 and 6; the last block is not padded.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].fData.size(), 6u);

    // An older firmware: the accessory word stays hidden, the flags cannot be set.
    sScene old(11, 0x31E00);
    EXPECT_EQ(old.fDriver->SetAccessoryFlags(1), -3);
    flags = 9;
    EXPECT_EQ(old.fDriver->GetAccessoryFlags(&flags), -3);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(old.fDriver->WriteBodyData(data.data(), 70), -8);
    EXPECT_TRUE(old.LoopCommands().empty());
}

TEST(ProtocolX1006HW, LimitTable)
{
    // Kinds below 16 depend on the sensor type: kind 0 is 1700 to 1900 for type 12, -9200 to 2700
    // for type 11 and unknown for type 8. Type 8 still has limits for kinds such as 16, 21 and 36,
    // while 18, 37 and -1 are unknown to it.
    const struct {
        int32_t fSensorType, fKind;
        bool fKnown;
        int32_t fLow, fHigh;
    } cases[] = {
        {12, 0, true, 1700, 1900},   {14, 1, true, 1800, 2200},    {12, 4, true, 3150, 3450},
        {12, 5, false, 0, 0},        {14, 15, true, 18000, 28000}, {11, 0, true, -9200, 2700},
        {13, 2, true, -16000, -14000}, {11, 7, true, 2800, 3200},  {13, 8, false, 0, 0},
        {11, 15, true, 14500, 15500}, {8, 0, false, 0, 0},         {8, 15, false, 0, 0},
        {8, 16, true, 830, 970},      {12, 25, true, 1100, 1300},  {11, 28, true, 1700, 1900},
        {8, 21, true, 2350, 2650},    {8, 36, true, 3150, 3450},   {8, 18, false, 0, 0},
        {8, 37, false, 0, 0},         {8, -1, false, 0, 0},
    };
    sScene scene;
    for (const auto& c : cases) {
        // Changes only the driver's identity; the simulated back keeps the scene's type 11, which
        // does not matter as long as the limits come from the driver's table.
        scene.fDriver->Attach(c.fSensorType, 0x32100);
        int32_t low = 0, high = 0;
        EXPECT_EQ(scene.fDriver->GetSensorLimits(c.fKind, &low, &high), c.fKnown ? 1 : 0)
            << c.fSensorType << " " << c.fKind;
        EXPECT_EQ(low, c.fLow) << c.fSensorType << " " << c.fKind;
        EXPECT_EQ(high, c.fHigh) << c.fSensorType << " " << c.fKind;
    }
}
