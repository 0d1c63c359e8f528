// The protocol object's lock, trace, waits and vendor commands against a simulated back on the
// virtual clock; the blocks are checked as they reached the back.
#include "HexBytes.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UCamera.h"
#include "InertVideoCamera.h"
#include "UCameraHWLock.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t ClockTicks()
{
    // Looks up the current clock at each call, so the driver measures its waits on the same
    // virtual clock as the simulated back. The cast keeps the low 32 bits, so the tick wraps after
    // 2^32 ms, about 49.7 days.
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A generation driver in miniature: a poll record, information records, a sensor type, and a
// record of the host names it was given.
class CTestDriver : public CCameraHW {
public:
    // Passing false makes all three record getters return null, which lets a test run the driver
    // without a place to keep its last poll.
    explicit CTestDriver(bool withRecords = true) : fWithRecords(withRecords) { SetTimeSource(&ClockTicks); }

    // Writes the mode and type directly, in place of an identification, so no INQUIRY reaches the
    // back and its log.
    void SetMode(int32_t mode, int32_t type = 1)
    {
        fConnectionMode = mode;
        fDeviceType = type;
    }
    bool HWBusy() const { return fHWBusy; }
    // Sets the busy flag without taking the lock, so a test can see whether a guard changes a flag
    // it does not own.
    void SetHWBusy(bool busy) { fHWBusy = busy; }
    const uint8_t* CommandBlock() const { return fCommandBlock; }

    sPollRecord* GetPollRecord() override { return fWithRecords ? &fPoll : nullptr; }
    sDeviceInfo* GetDeviceInfo() override { return fWithRecords ? &fDevice : nullptr; }
    sBackInfo* GetBackInfo() override { return fWithRecords ? &fBack : nullptr; }
    int32_t GetSensorType() override { return fSensorType; }
    // Only records the name and reports success; no command is sent, so the log shows the tether
    // block alone.
    int32_t SetHostName(const char* name) override
    {
        fHostNames.push_back(name);
        return 0;
    }
    // InitCameraLevel1 gets its id check from here, so a test picks the outcome through the flag.
    bool ReadDeviceId() override { return fDeviceIdMatches; }
    int32_t RefreshDeviceInfo() override
    {
        ++fRefreshes;
        return 0;
    }

    bool fWithRecords;
    sPollRecord fPoll;
    sDeviceInfo fDevice;
    sBackInfo fBack;
    int32_t fSensorType = 8;
    bool fDeviceIdMatches = false;
    std::vector<std::string> fHostNames;
    int32_t fRefreshes = 0;
};

// The command blocks, in the order they reached the back.
std::vector<std::string> Blocks(CSimFixture& sim)
{
    // One entry per logged command, taken from the third word of the line; the time and the kind
    // before it are read only to step over them.
    std::vector<std::string> blocks;
    for (const std::string& line : sim.Log().Lines()) {
        std::istringstream in(line);
        std::string ms, kind, cdb;
        in >> ms >> kind >> cdb;
        blocks.push_back(cdb);
    }
    return blocks;
}

// Field `index` of the last log line (0 ms, 1 S/A, 2 block, 3 direction, 4 length, 5 status).
std::string LastField(CSimFixture& sim, int index)
{
    // An empty log gives an empty string, so a comparison fails cleanly instead of calling back()
    // on an empty vector.
    const auto lines = sim.Log().Lines();
    if (lines.empty())
        return "";
    std::istringstream in(lines.back());
    std::string field;
    for (int i = 0; i <= index; ++i)
        in >> field;
    return field;
}

// A driver in mode 1 on the fixture's back, with its mutex.
struct sScene {
    explicit sScene(const sSimBackConfig& config = sSimBackConfig()) : fSim(config)
    {
        // The id must match the place of the fixture's back on the bus, since the interface finds
        // its device by it.
        fHw.SetDeviceID(CDeviceID(9, 0));
        fDriver.SetHWMutex(NewMutex());
        fDriver.SetInterface(&fHw);
        // Puts the driver in mode 1 without asking the back, so the log is still empty when a test
        // starts to count commands.
        fDriver.SetMode(1);
    }
    // Members are destroyed in reverse order: the driver goes first, while its interface, the
    // simulated bus and the debug manager still exist. Keep this order when adding members.
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CTestDriver fDriver;
};

// Keeps each value it is given and counts the cancel queries, but never cancels, so a wait under
// test runs to its natural end.
class CRecordingProgress : public CProgress {
public:
    void SetValue(int32_t value) override { fValues.push_back(value); }
    bool IsCancelled() override
    {
        ++fQueries;
        return false;
    }
    std::vector<int32_t> fValues;
    int32_t fQueries = 0;
};

}  // namespace

TEST(CameraHWLock, SecondThreadWaitsForTheHolder)
{
    sScene scene;
    std::atomic<int> stage{0};
    // Held through a pointer so that the test can end the guard at a chosen moment with reset().
    std::unique_ptr<CCameraHWLock> held(new CCameraHWLock(scene.fDriver));
    ASSERT_FALSE(held->Failed());
    EXPECT_TRUE(scene.fDriver.HWBusy());
    std::thread second([&] {
        // Stage 1 means the thread is about to ask for the lock, stage 2 that it has got it.
        // Staying at 1 while the first guard lives is the proof of waiting.
        stage = 1;
        CCameraHWLock lock(scene.fDriver);
        EXPECT_FALSE(lock.Failed());
        stage = 2;
    });
    while (stage == 0)
        std::this_thread::yield();
    // This is real time, not the virtual clock: it gives the second thread a chance to run on to
    // stage 2 if the lock did not hold it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stage, 1);
    // Must come before the join: the second thread waits for this guard, so joining first would
    // never return.
    held.reset();
    second.join();
    EXPECT_EQ(stage, 2);
    EXPECT_FALSE(scene.fDriver.HWBusy());
}

TEST(CameraHWLock, NestedCommandOnOneThreadFailsWithoutTouchingTheDevice)
{
    sScene scene;
    // Drops the lines of the setup, so the contention line looked for at the end comes from the
    // nested calls.
    TakeLogEntries();
    {
        CCameraHWLock outer(scene.fDriver);
        ASSERT_FALSE(outer.Failed());
        uint8_t buffer[16];
        // The command asks for the lock that this thread already holds. It must fail at once with
        // -1, as waiting for its own thread would never end.
        EXPECT_EQ(scene.fDriver.ReadVendorData(13, 0, sizeof(buffer), buffer, false), -1);
        {
            // The block ends the inner guard before the flag is looked at, so its destructor is
            // covered by the check too.
            CCameraHWLock inner(scene.fDriver);
            EXPECT_TRUE(inner.Failed());
        }
        // The failed inner guard left the owner's flag alone.
        EXPECT_TRUE(scene.fDriver.HWBusy());
    }
    // Only the guard that took the lock clears the flag. The empty log shows that the refused read
    // stopped before any command was sent.
    EXPECT_FALSE(scene.fDriver.HWBusy());
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Camera HW contention"));
}

TEST(CameraHWLock, WithoutAMutexOnlyTheInterfaceCounts)
{
    CTestDriver driver;
    CHWInterfaceVirtual hw;
    {
        // With neither a mutex nor an interface the guard fails; setting an interface below is
        // enough to make it succeed.
        CCameraHWLock lock(driver);
        EXPECT_TRUE(lock.Failed());
    }
    driver.SetInterface(&hw);
    // Without a mutex the guard neither sets nor clears the busy flag, and starting from both
    // values shows this: a flag already true does not make it fail, and it stays true afterwards.
    for (bool busy : {false, true}) {
        driver.SetHWBusy(busy);
        {
            CCameraHWLock lock(driver);
            EXPECT_FALSE(lock.Failed());
            EXPECT_EQ(driver.HWBusy(), busy);
        }
        EXPECT_EQ(driver.HWBusy(), busy);
    }
}

TEST(CameraHWTrace, DumpsTheRingBeforeThe513thEntry)
{
    CTemporarySupportFolder folder;
    const std::string path = folder.Path() + "/CameraHW";
    CTestDriver driver;
    driver.SetTracing(true);
    // Each entry carries its own number in its two middle bytes, so lost or swapped entries show
    // up in the file. Entry 300, or 0x12C, becomes 0x2A012C07.
    for (uint32_t i = 0; i < 512; ++i)
        driver.TraceCommandBytes(0x2A, uint8_t(i >> 8), uint8_t(i), 7);
    // Opens the file anew on each call, since it grows between the checks. Binary mode keeps the
    // bare carriage returns that end each line.
    auto read = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // 512 entries just fill the ring, and filling it writes nothing; only the start mark is in the
    // file so far.
    EXPECT_EQ(read(), "Start\r");
    // There is no room for this one, so the 512 older entries go to the file first. The new entry
    // itself is not among them.
    driver.TraceCommandBytes(0x28, 1, 2, 3);
    std::string expected = "Start\r";
    // A line takes 11 characters, "0x", eight digits and the carriage return, plus the ending
    // null, so 16 bytes are enough.
    char line[16];
    for (uint32_t i = 0; i < 512; ++i) {
        std::snprintf(line, sizeof line, "0x%08x\r", 0x2A000007u | (i >> 8) << 16 | (i & 0xFF) << 8);
        expected += line;
    }
    EXPECT_EQ(read(), expected);
    // Entry numbers run on past the ring's size: the 513th entry is read as number 512, not as 0.
    EXPECT_EQ(driver.GetTraceEntry(512), 0x28010203u);
    driver.SetTracing(false);
    // Stopping writes what was added since the last dump, here one entry, followed by the stop
    // mark.
    EXPECT_EQ(read(), expected + "0x28010203\rStop\r");
    EXPECT_FALSE(driver.IsTracing());
}

TEST(CameraHWTrace, UpdateTouchesOnlyTheNewestMatchingEntry)
{
    CTemporarySupportFolder folder;
    CTestDriver driver;
    driver.SetTracing(true);
    driver.TraceCommandBytes(0xDF, 0, 0, 0xFF);
    // The newest entry begins with DF, not 28, so this update finds no match and must change
    // nothing.
    driver.TraceUpdate(0x28, 1, 1, 1);
    EXPECT_EQ(driver.GetTraceEntry(0), 0xDF0000FFu);
    // The first byte matches this time, so the other three are replaced: DF 00 00 FF becomes DF 08
    // 00 00.
    driver.TraceUpdate(0xDF, 8, 0, 0);
    EXPECT_EQ(driver.GetTraceEntry(0), 0xDF080000u);
    // A status becomes an entry of its own, marked by FF in the top byte, with the value 0x0102 in
    // the low bytes.
    driver.TraceStatus(0x0102);
    EXPECT_EQ(driver.GetTraceEntry(1), 0xFF000102u);
    // A support folder that cannot be written loses the file and nothing else.
    gSupportFolderSpec = CFileSpec((folder.Path() + "/missing").c_str());
    driver.DumpTrace("text");
    driver.TraceCommandBytes(0x28, 1, 2, 3);
    // The two entries from before and the new one: the failed dump neither dropped entries nor
    // stopped the tracing.
    EXPECT_EQ(driver.GetTraceCount(), 3u);
    EXPECT_EQ(driver.GetTraceEntry(2), 0x28010203u);
    driver.SetTracing(false);
    EXPECT_FALSE(driver.IsTracing());
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/missing"));
}

TEST(CameraHWCommands, SendGoldenBlocks)
{
    sScene scene;
    // 131072 bytes, more than the longest transfer in the table, which is 0x012345 or 74565 bytes.
    std::vector<uint8_t> buffer(0x20000);
    struct sCase {
        const char* fWhat;
        // The call is stored and not made while the table is built, so the loop can clear the log
        // before each one.
        std::function<int32_t()> fCall;
        const char* fBlock;     // null: nothing sent
        const char* fDirection;
        const char* fLength;
    };
    // Reading the vendor block 28 01 0D 234567 012345 07: 0D is selector 13, the offset 0xE1234567
    // keeps only its low 24 bits, and the length follows in 24 bits. The table block ends in a
    // 16-bit length: 16384 is 4000, while 65536 does not fit and reads 0000 although the full
    // 65536 bytes are transferred. Without data, the third byte is 00 instead of 01.
    const sCase cases[] = {
        {"vendor read", [&] { return scene.fDriver.ReadVendorData(13, 0xE1234567, 0x012345, buffer.data(), false); },
         "28010D23456701234507", "I", "74565"},
        {"vendor write", [&] { return scene.fDriver.SendDataCommand(13, 0xE1234567, 0x012345, buffer.data()); },
         "2A010D23456701234507", "O", "74565"},
        {"table 5", [&] { return scene.fDriver.ReadTableBlock(5, true, buffer.data()); }, "E7000105000000000000", "I",
         "65536"},
        {"table 1", [&] { return scene.fDriver.ReadTableBlock(1, true, buffer.data()); }, "E7000101000000004000", "I",
         "16384"},
        {"table 3 without data", [&] { return scene.fDriver.ReadTableBlock(3, false, buffer.data()); },
         "E7000003000000000000", "N", "0"},
        {"table 20", [&] { return scene.fDriver.ReadTableBlock(20, true, buffer.data()); }, nullptr, "", ""},
        {"reset", [&] { return scene.fDriver.SendResetCommand(6); }, "D00000060000", "N", "0"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        scene.fSim.Log().Clear();
        const int32_t result = c.fCall();
        // A table number the driver does not accept must be refused before sending: the result is
        // -1 and the log stays empty. For blocks that are sent, only the logged fields are
        // compared, not the result.
        if (!c.fBlock) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(scene.fSim.Log().Lines().empty());
            continue;
        }
        ASSERT_EQ(Blocks(scene.fSim).size(), 1u);
        EXPECT_EQ(LastField(scene.fSim, 2), c.fBlock);
        EXPECT_EQ(LastField(scene.fSim, 3), c.fDirection);
        EXPECT_EQ(LastField(scene.fSim, 4), c.fLength);
    }
}

TEST(CameraHWCommands, VendorWordAndBodyControl)
{
    sSimBackConfig config;
    const uint8_t vendorWord[4] = {0x12, 0x34, 0x56, 0x78};
    std::memcpy(config.fVendorWord, vendorWord, 4);
    sScene scene(config);
    uint32_t word = 0;
    EXPECT_EQ(scene.fDriver.ReadVendorWord(&word), 0);
    EXPECT_EQ(LastField(scene.fSim, 2), "F0000000000000040000");
    EXPECT_EQ(LastField(scene.fSim, 3), "I");
    EXPECT_EQ(LastField(scene.fSim, 4), "4");
    // Compares bytes and not numbers: the word is stored in the order it came over the bus, so a
    // little-endian host reads 12 34 56 78 as 0x78563412.
    EXPECT_EQ(std::memcmp(&word, vendorWord, 4), 0);

    // The body control answer here only fills what was asked for; a block asking for no bytes
    // comes without a buffer.
    scene.fSim.Back().RegisterCommand(0xEE, [](CSimBack&, const sSimRequest& request) {
        if (request.fData)
            std::memset(request.fData, 0, request.fLength);
        return sSimReply::Good(request.fData ? request.fLength : 0);
    });

    // fB is the fourth byte of the block and fA the fifth, followed by the 9 from the call. The
    // ninth byte is the number of bytes asked for: none when fB is 1; when it is 0, one for fA 3
    // and two for fA 5 or 0.
    const struct {
        uint8_t fA, fB;
        const char* fBlock;
        const char* fLength;
    } cases[] = {
        {3, 1, "EE00110103090000" "0000", "0"},
        {3, 0, "EE00110003090000" "0100", "1"},
        {5, 0, "EE00110005090000" "0200", "2"},
        {0, 0, "EE00110000090000" "0200", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBlock);
        // Made anew for each row because the answer overwrites it with zeros. Its first byte,
        // 0x11, equals the third byte of each expected block.
        uint8_t buffer[4] = {0x11, 0, 0, 0};
        EXPECT_EQ(scene.fDriver.BodyControlCommand(buffer, 9, c.fA, c.fB), 0);
        EXPECT_EQ(LastField(scene.fSim, 2), c.fBlock);
        EXPECT_EQ(LastField(scene.fSim, 4), c.fLength);
    }
    scene.fSim.Log().Clear();
    // In mode 2 the command is refused with -1 before anything reaches the back.
    scene.fDriver.SetMode(2);
    uint8_t buffer[4] = {};
    EXPECT_EQ(scene.fDriver.BodyControlCommand(buffer, 9, 0, 0), -1);
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
}

TEST(CameraHWCommands, ResultsOfTheDataCommands)
{
    sScene scene;
    std::vector<uint8_t> buffer(1000);
    // Arms a fault for one opcode just before the call it is meant for. The sense key and code are
    // filled in each time, but they belong to the check condition kind.
    auto fault = [&](eSimFaultKind kind, uint32_t value, int32_t opcode) {
        sSimFault f;
        f.fOpcode = opcode;
        f.fKind = kind;
        f.fValue = value;
        f.fSenseKey = kSimSenseIllegalRequest;
        f.fAsc = kSimAscInvalidField;
        scene.fSim.Back().Faults().Add(f);
    };
    // A busy status on the read still ends in 0, while a check condition on the same read gives
    // -1.
    fault(eSimFaultKind::kBusyStatus, 0, 0x28);
    EXPECT_EQ(scene.fDriver.ReadVendorData(13, 0, 16, buffer.data(), false), 0);
    fault(eSimFaultKind::kCheckCondition, 0, 0x28);
    EXPECT_EQ(scene.fDriver.ReadVendorData(13, 0, 16, buffer.data(), false), -1);

    // Gives selector 13 a handler that takes any write, so the results below depend on the armed
    // faults alone.
    scene.fSim.Back().RegisterWriteSelector(13, [](CSimBack&, uint32_t, const uint8_t*, uint32_t) {
        return sSimReply::Good(0);
    });
    // The time allowed depends on the length: the same delay of 6000 ms is too long for 500 bytes,
    // which gives -2, but is accepted for 1000 bytes.
    fault(eSimFaultKind::kDelay, 6000, 0x2A);
    EXPECT_EQ(scene.fDriver.SendDataCommand(13, 0, 500, buffer.data()), -2);
    fault(eSimFaultKind::kDelay, 6000, 0x2A);
    EXPECT_EQ(scene.fDriver.SendDataCommand(13, 0, 1000, buffer.data()), 0);
    fault(eSimFaultKind::kCheckCondition, 0, 0x2A);
    // A check condition on a write gives -3, where the read above gave -1, so the two directions
    // cannot share one test for this failure.
    EXPECT_EQ(scene.fDriver.SendDataCommand(13, 0, 500, buffer.data()), -3);
}

TEST(CameraHWCommands, SendAndWaitWaitsForTheBackOnLargeSelectors)
{
    for (uint8_t selector : {uint8_t(10), uint8_t(4)}) {
        SCOPED_TRACE(int(selector));
        sScene scene;
        // The write itself succeeds at once and leaves the back busy for 2000 ms, so any waiting
        // seen below happens after the command.
        scene.fSim.Back().RegisterWriteSelector(selector, [](CSimBack& back, uint32_t, const uint8_t*, uint32_t) {
            back.SetBusyFor(2000);
            return sSimReply::Good(0);
        });
        uint8_t data[8] = {};
        const int64_t start = scene.fSim.Clock().Peek();
        EXPECT_EQ(scene.fDriver.SendDataCommandAndWait(selector, 0, sizeof(data), data), 0);
        const auto lines = scene.fSim.Log().Lines();
        // Selector 4 does not wait: the write is the only command in the log, and there is no poll
        // to measure.
        if (selector == 4) {
            EXPECT_EQ(lines.size(), 1u);
            continue;
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_FALSE(scene.fSim.Back().IsBusy(scene.fSim.Clock().Peek()));
        EXPECT_GE(scene.fSim.Clock().Peek() - start, 2000);
        // The first poll comes 35 ms after the write at the earliest.
        const int64_t writeAt = std::stoll(lines[0]);
        // std::stoll stops at the first character that is not part of the number, so it yields the
        // milliseconds at the start of the line.
        const int64_t pollAt = std::stoll(lines[1]);
        EXPECT_EQ(Blocks(scene.fSim)[1], "DF0000000200");
        EXPECT_GE(pollAt - writeAt, 35);
    }
}

TEST(CameraHWPoll, ReusesARecentAnswerUnlessForced)
{
    sScene scene;
    // Stops the clock from moving on by being read, so the second poll comes exactly 10 ms after
    // the first.
    scene.fSim.Clock().SetReadStep(0);
    int32_t status = 0;
    EXPECT_FALSE(scene.fDriver.PollDeviceStatus(status, false));
    scene.fSim.Clock().Advance(10);
    // Too soon to ask again: the call returns true and sends nothing, though the back is not busy.
    // True from an unforced poll is therefore no fresh answer from the back.
    EXPECT_TRUE(scene.fDriver.PollDeviceStatus(status, false));
    EXPECT_EQ(scene.fSim.Log().Count(), 1u);
    EXPECT_FALSE(scene.fDriver.PollDeviceStatus(status, true));
    EXPECT_EQ(scene.fSim.Log().Count(), 2u);
    EXPECT_EQ(status, 0);

    scene.fSim.Back().SetBusyFor(1000);
    EXPECT_TRUE(scene.fDriver.PollDeviceStatus(status, true));

    sSimFault fault;
    fault.fOpcode = 0xDF;
    fault.fKind = eSimFaultKind::kCheckCondition;
    fault.fSenseKey = kSimSenseIllegalRequest;
    fault.fAsc = kSimAscInvalidField;
    scene.fSim.Back().Faults().Add(fault);
    // Cleared first, so the -2 below must have been written by this call. Note that the return
    // value is false for a failed poll as well as for a ready back; only the status tells them
    // apart.
    status = 0;
    EXPECT_FALSE(scene.fDriver.PollDeviceStatus(status, true));
    EXPECT_EQ(status, -2);

    CTestDriver alone;
    // Without an interface there is nothing to ask, which has its own status, -8.
    EXPECT_FALSE(alone.PollDeviceStatus(status, true));
    EXPECT_EQ(status, -8);
}

TEST(CameraHWPoll, TracesThePollWithItsAnswer)
{
    CTemporarySupportFolder folder;
    sScene scene;
    scene.fDriver.SetTracing(true);
    scene.fSim.Back().SetBusyFor(1000);
    scene.fDriver.PollDeviceStatusNow();
    // The poll's entry is completed with its answer: the second byte is 08 while the back is busy.
    EXPECT_EQ(scene.fDriver.GetTraceEntry(0), 0xDF080000u);
    uint8_t buffer[0x300];
    scene.fDriver.SendDataCommand(7, 0, sizeof buffer, buffer);
    // A write is traced as opcode, selector and length: 2A, 07 and 0x0300 for the 768 bytes of the
    // buffer.
    EXPECT_EQ(scene.fDriver.GetTraceEntry(1), 0x2A070300u);
}

TEST(CameraHWPoll, WithoutAPollRecordEveryPollAsks)
{
    sSimBackConfig config;
    CInstalledDebugManager<> debug;
    CSimFixture sim(config);
    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    // Built by hand because the driver in sScene has its records. Without a poll record the time
    // of the last poll is not kept.
    CTestDriver driver(false);
    driver.SetInterface(&hw);
    int32_t status = 0;
    driver.PollDeviceStatus(status, false);
    // Follows the first poll directly and is not forced, yet it must reach the back as well, hence
    // two lines in the log.
    driver.PollDeviceStatus(status, false);
    EXPECT_EQ(sim.Log().Count(), 2u);
    sim.Back().SetBusyFor(500);
    EXPECT_EQ(driver.AwaitReady(5000, true), 0);
    EXPECT_FALSE(sim.Back().IsBusy(sim.Clock().Peek()));
}

TEST(CameraHWPoll, AwaitReadyWaitsOnTheVirtualClock)
{
    sScene scene;
    CRecordingProgress progress;
    progress.Start(1000, "", false, false);
    // The part from 0.25 to 0.5 of a range of 1000 limits the reported values to 250 through 500,
    // as checked below.
    progress.SetSubRange(0.25, 0.5);
    scene.fDriver.SetProgress(&progress, 4000);
    scene.fSim.Back().SetBusyFor(3000);
    const int64_t start = scene.fSim.Clock().Peek();
    EXPECT_EQ(scene.fDriver.AwaitReady(15000, false), 0);
    const int64_t elapsed = scene.fSim.Clock().Peek() - start;
    EXPECT_GE(elapsed, 3000);
    // The wait ends soon after the back is ready: less than 200 ms may be lost to the spacing of
    // the polls.
    EXPECT_LT(elapsed, 3200);
    EXPECT_GE(scene.fDriver.fPoll.fWaitTime, 3000u);
    // Stops the test here if nothing was reported, since front() and back() need at least one
    // value.
    ASSERT_FALSE(progress.fValues.empty());
    EXPECT_GE(progress.fValues.front(), 250);
    EXPECT_LE(progress.fValues.back(), 500);
    EXPECT_GT(progress.fValues.back(), progress.fValues.front());
    for (size_t i = 1; i < progress.fValues.size(); ++i)
        EXPECT_GE(progress.fValues[i], progress.fValues[i - 1]);
}

TEST(CameraHWPoll, AwaitReadyGivesUpAndLogsTheMinuteOnce)
{
    sScene scene;
    // The back stays busy far longer than the limit of 120000 ms, so the wait can end only by
    // giving up, with -5.
    scene.fSim.Back().SetBusyFor(1000000);
    TakeLogEntries();
    EXPECT_EQ(scene.fDriver.AwaitReady(120000, true), -5);
    int minutes = 0;
    // Adds 1 for each entry that contains the text. The wait lasts two minutes, and the line must
    // still appear once, not at each poll after the first minute.
    for (const std::string& entry : TakeLogEntries())
        minutes += entry.find("CCameraHW::AwaitReady(120000 T) one minute!") != std::string::npos;
    EXPECT_EQ(minutes, 1);
}

namespace {

class CStopRecordingVideo : public CInertVideoCamera {
public:
    bool Stop() override
    {
        ++fStops;
        return true;
    }
    int32_t fStops = 0;
};

class CCameraWithVideo : public CCamera {
public:
    // The camera takes the video over, so it must come from new and must not be deleted by the
    // test.
    explicit CCameraWithVideo(CVideoCameraInterface* video) { fLiveVideo.reset(video); }
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream*) override {}
};

// A second back on the fixture's bus, at (9, 1); it outlives the fixture's bus.
struct sTwoBacks {
    sTwoBacks(const sSimBackConfig& first, const sSimBackConfig& second) : fSecond(second), fSim(first)
    {
        fSim.Bus().Plug(fSecond, 0x0050C50000002002ull);
    }
    CInstalledDebugManager<> fDebug;
    // Stands before fSim because members are destroyed in reverse order; the other way round the
    // bus would outlive a back still plugged into it.
    CSimBack fSecond;
    CSimFixture fSim;
};

std::string TetherText(CCameraHW& hw)
{
    char text[40] = {};
    hw.GetLastTetherText(text, sizeof text);
    return text;
}

}  // namespace

TEST(CameraHWTether, SendsInModeOneAndRecordsItsText)
{
    sScene scene;
    scene.fDriver.SetMode(2);
    EXPECT_EQ(scene.fDriver.Tether(0, false), -1);
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
    // The text is recorded even when nothing was sent. It holds the code, the flag as T or F, the
    // result and a closing space.
    EXPECT_EQ(TetherText(scene.fDriver), "Tether(0 F)-1 ");

    scene.fDriver.SetMode(1);
    EXPECT_EQ(scene.fDriver.Tether(1, true), 0);
    EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{"D10000010100"});
    // The host name is set after a tether that succeeded. The failing one further down adds no
    // second name.
    EXPECT_EQ(scene.fDriver.fHostNames, std::vector<std::string>{"Controlled from Zevrin"});
    EXPECT_EQ(TetherText(scene.fDriver), "Tether(1 T)0 ");
    EXPECT_EQ(scene.fSim.Back().Tether().fCode, 1);
    EXPECT_EQ(scene.fSim.Back().Tether().fFlag, 1);

    sSimFault fault;
    fault.fOpcode = 0xD1;
    fault.fKind = eSimFaultKind::kPlatformFailure;
    fault.fValue = 0xE00002BC;
    scene.fSim.Back().Faults().Add(fault);
    EXPECT_EQ(scene.fDriver.Tether(2, true), -2);
    EXPECT_EQ(TetherText(scene.fDriver), "Tether(2 T)-2 ");
    EXPECT_EQ(scene.fDriver.fHostNames.size(), 1u);

    // Mode 2 tethers with code 1 whatever the value; 0 asks nothing.
    scene.fSim.Log().Clear();
    EXPECT_EQ(scene.fDriver.SetTetherMode(0, true), 0);
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
}

TEST(CameraHWTether, CodeZeroStopsTheLiveVideo)
{
    // Owned by the camera from the next line on; this pointer stays usable for the counts as long
    // as the camera lives.
    auto* video = new CStopRecordingVideo;
    CCameraWithVideo camera(video);
    CCameraHW hw(&camera);
    EXPECT_EQ(hw.Tether(0, false), -1);
    // The tether fails with -1 because there is no interface, and the video is stopped all the
    // same. Code 1 fails too but leaves the video running.
    EXPECT_EQ(video->fStops, 1);
    EXPECT_EQ(hw.Tether(1, false), -1);
    EXPECT_EQ(video->fStops, 1);
}

TEST(CameraHWAttach, OpenWaitsForAnotherHolderAndCloses)
{
    {
        sScene scene;
        scene.fHw.Disconnect();
        sSimFault held;
        held.fKind = eSimFaultKind::kHeldElsewhere;
        // Twelve tries are refused before one gets through. The wait of at least 3000 ms checked
        // below comes to about 250 ms for each.
        held.fCount = 12;
        scene.fSim.Back().Faults().Add(held);
        CRecordingProgress progress;
        progress.Start(100, "", false, false);
        scene.fDriver.SetProgress(&progress, 10000);
        const int64_t start = scene.fSim.Clock().Peek();
        EXPECT_EQ(scene.fDriver.OpenInterface(false), 0);
        EXPECT_GE(scene.fSim.Clock().Peek() - start, 3000);
        EXPECT_LT(scene.fSim.Clock().Peek() - start, 3400);
        EXPECT_TRUE(scene.fHw.IsConnected());
        // More queries than refused tries: the user can cancel during the wait, not only at its
        // end.
        EXPECT_GT(progress.fQueries, 12);
    }
    {
        sScene scene;
        scene.fHw.Disconnect();
        sSimFault held;
        held.fKind = eSimFaultKind::kHeldElsewhere;
        // With -1 the fault does not run out, so the driver must give up by itself: it returns -5
        // after at least 8000 ms, having refreshed the device information once.
        held.fCount = -1;
        scene.fSim.Back().Faults().Add(held);
        const int64_t start = scene.fSim.Clock().Peek();
        EXPECT_EQ(scene.fDriver.OpenInterface(false), -5);
        EXPECT_EQ(scene.fDriver.fRefreshes, 1);
        EXPECT_GE(scene.fSim.Clock().Peek() - start, 8000);
        EXPECT_FALSE(scene.fHw.IsConnected());
    }
    {
        sScene scene;
        ASSERT_TRUE(scene.fHw.Connect());
        // With true the call closes instead: it sends the same block as SendResetCommand(6),
        // disconnects, and returns 1 rather than 0.
        EXPECT_EQ(scene.fDriver.OpenInterface(true), 1);
        EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{"D00000060000"});
        EXPECT_FALSE(scene.fHw.IsConnected());
    }
}

TEST(CameraHWAttach, SetInterfaceKeepsIdentificationOnlyForTheSameDevice)
{
    sScene scene;
    scene.fDriver.SetIdentified(true);
    CHWInterfaceVirtual same;
    same.SetDeviceID(CDeviceID(9, 0));
    // Marked as lost to show that taking over an interface clears the mark, while the equal id
    // keeps the identification.
    same.SetDeviceLost(true);
    scene.fDriver.SetInterface(&same);
    EXPECT_TRUE(scene.fDriver.IsOpen());
    EXPECT_FALSE(same.IsDeviceLost());
    EXPECT_FALSE(scene.fDriver.HWBusy());

    CHWInterfaceVirtual other;
    other.SetDeviceID(CDeviceID(9, 1));
    // Another index on the same bus counts as another device, so the identification must go.
    scene.fDriver.SetInterface(&other);
    EXPECT_FALSE(scene.fDriver.IsOpen());

    scene.fDriver.SetInterface(&scene.fHw);
    // The step through the other interface dropped the identification, so it is set again before
    // the release.
    scene.fDriver.SetIdentified(true);
    scene.fSim.Log().Clear();
    // This value releases the interface, which is more than setting a pointer to null: a tether
    // block with zeros goes out first, then the interface, mode and type are cleared.
    scene.fDriver.SetInterface(CCameraHW::kReleaseInterface);
    EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{"D10000000000"});
    EXPECT_EQ(scene.fDriver.GetInterface(), nullptr);
    EXPECT_EQ(scene.fDriver.GetConnectionMode(false), 0);
    EXPECT_EQ(scene.fDriver.GetDeviceType(), 0);
    EXPECT_FALSE(scene.fDriver.HWBusy());
}

TEST(CameraHWIdentify, CheckDeviceWaitsForAStartingBack)
{
    const struct {
        const char* fWhat;
        // Counts INQUIRY answers, not seconds. That 29 of them take about 29 s shows that the
        // driver asks about once a second; 1000 outlast its patience of about 30 s, and the device
        // is accepted even then.
        uint32_t fNotReady;
        bool fAccepted;
        int64_t fLeast, fMost;
    } cases[] = {
        {"ready at once", 0, true, 0, 100},
        {"ready after 29 s", 29, true, 29000, 29600},
        {"never ready", 1000, true, 30000, 31200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSimBackConfig config;
        config.fNotReadyInquiries = c.fNotReady;
        sScene scene(config);
        // Undoes the mode and type that sScene set, so the values checked at the end come from the
        // identification.
        scene.fDriver.SetMode(0, 0);
        const auto wallStart = std::chrono::steady_clock::now();
        const int64_t start = scene.fSim.Clock().Peek();
        bool notReady = false;
        EXPECT_EQ(scene.fDriver.CheckDevice(false), c.fAccepted);
        const int64_t elapsed = scene.fSim.Clock().Peek() - start;
        EXPECT_GE(elapsed, c.fLeast);
        EXPECT_LE(elapsed, c.fMost);
        // Up to 30 s pass on the virtual clock; the real time stays well below, also under load.
        EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(15));
        EXPECT_EQ(scene.fDriver.GetDeviceType(), 1);
        // The never-ready back is left in its loader mode as its last answer said.
        EXPECT_EQ(scene.fDriver.GetConnectionMode(false), c.fNotReady > 30 ? 2 : 1);
        (void)notReady;
    }
}

TEST(CameraHWIdentify, KeepModeNeedsTheModeOfBefore)
{
    sScene scene;
    scene.fDriver.SetMode(2, 1);
    // The back answers with mode 1 where 2 was stored, so the check fails, but it stores the new
    // mode. That is why the same call succeeds the second time.
    EXPECT_FALSE(scene.fDriver.CheckDevice(true));
    EXPECT_EQ(scene.fDriver.GetConnectionMode(false), 1);
    EXPECT_TRUE(scene.fDriver.CheckDevice(true));
}

TEST(CameraHWIdentify, FailedInquiryBetweenAnswersIsLoggedAndRetried)
{
    sSimBackConfig config;
    config.fNotReadyInquiries = 1;
    sScene scene(config);
    sSimFault fault;
    fault.fOpcode = 0x12;
    // Lets the first INQUIRY through, which uses up the one not-ready answer, and hits the second.
    // The third gets the ready answer.
    fault.fSkip = 1;
    fault.fKind = eSimFaultKind::kPlatformFailure;
    fault.fValue = 0xE00002BC;
    scene.fSim.Back().Faults().Add(fault);
    TakeLogEntries();
    EXPECT_TRUE(scene.fDriver.CheckDevice(false));
    EXPECT_EQ(scene.fDriver.GetConnectionMode(false), 1);
    // The failed call never reached the back: the not-ready answer and the ready one did.
    EXPECT_EQ(Blocks(scene.fSim).size(), 2u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraHW::CheckDevice() inquiry failed"));
}

TEST(CameraHWIdentify, ApplyIdentificationSetsTheInterfaceUp)
{
    sScene scene;
    ASSERT_TRUE(scene.fDriver.CheckDevice(false));
    EXPECT_EQ(scene.fHw.GetMinCommandGap(), 2);
    EXPECT_TRUE(scene.fHw.GetSelfReportsBusy());
    // Marks both records, so that their return to zero shows that the new mode and type cleared
    // them.
    scene.fDriver.fPoll.fDriverWords[0] = 7;
    scene.fDriver.fDevice.fValid = 1;
    scene.fDriver.ApplyIdentification(0, 0, false);
    EXPECT_EQ(scene.fHw.GetMinCommandGap(), 0);
    EXPECT_FALSE(scene.fHw.GetSelfReportsBusy());
    EXPECT_EQ(scene.fDriver.fPoll.fDriverWords[0], 0u);
    EXPECT_EQ(scene.fDriver.fDevice.fValid, 0);
    // With keep-mode and the same mode and type the stored answer stays.
    scene.fDriver.ApplyIdentification(1, 1, false);
    uint8_t answer[96];
    ASSERT_TRUE(scene.fHw.Inquiry(answer, sizeof answer));
    // Changes one byte of a valid answer as a marker: whether it can be read back tells if this
    // answer replaced the stored one.
    answer[40] = 'x';
    EXPECT_TRUE(scene.fDriver.CheckDeviceResponse(answer, 96, true, nullptr));
    EXPECT_NE(scene.fDriver.GetInquiryData()[40], 'x');
    EXPECT_TRUE(scene.fDriver.CheckDeviceResponse(answer, 96, false, nullptr));
    EXPECT_EQ(scene.fDriver.GetInquiryData()[40], 'x');
}

TEST(CameraHWIdentify, SameDeviceComparesTheInquiry)
{
    sSimBackConfig other;
    other.fGeneration = eSimGeneration::kX1006;
    sTwoBacks backs{sSimBackConfig(), other};
    CHWInterfaceSCSITaskMac first, second;
    first.SetDeviceID(CDeviceID(9, 0));
    second.SetDeviceID(CDeviceID(9, 1));
    CTestDriver driver;
    driver.SetInterface(&first);
    // Starts at a value that no product here has. It stays -1 as long as the devices match; the
    // number is written only for a different one.
    int32_t product = -1;
    EXPECT_TRUE(driver.SameDevice(&first, &product));   // nothing stored yet
    ASSERT_TRUE(driver.CheckDevice(false));
    EXPECT_TRUE(driver.SameDevice(&first, &product));
    EXPECT_EQ(product, -1);
    second.SetDeviceLost(false);
    EXPECT_FALSE(driver.SameDevice(&second, &product));
    EXPECT_EQ(product, 4);
    EXPECT_FALSE(second.IsDeviceLost());
    // A failed INQUIRY cannot tell: the same device, and the lost flag as it was.
    sSimFault fault;
    fault.fOpcode = 0x12;
    fault.fKind = eSimFaultKind::kPlatformFailure;
    fault.fValue = 0xE00002BC;
    // The fault goes to the second back, the one asked next; the first would not be affected by
    // the comparison.
    backs.fSecond.Faults().Add(fault);
    second.SetDeviceLost(true);
    product = -1;
    EXPECT_TRUE(driver.SameDevice(&second, &product));
    EXPECT_EQ(product, -1);
    EXPECT_TRUE(second.IsDeviceLost());
}

TEST(CameraHWIdentify, EnsureIdentifiedMovesPastAnUnknownBack)
{
    sSimBackConfig unknown;
    unknown.fProduct = "Nobody";
    sSimBackConfig known;
    known.fGeneration = eSimGeneration::kR36;
    known.fFirmwareNumber = 305;
    sTwoBacks backs{unknown, known};
    CHWInterfaceSCSITaskMac hw;
    // Starts at the unknown back, so the driver has to move on to index 1 by itself to succeed.
    hw.SetDeviceID(CDeviceID(9, 0));
    CTestDriver driver;
    driver.SetInterface(&hw);
    TakeLogEntries();
    EXPECT_TRUE(driver.EnsureIdentified(0));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Not OK"));
    EXPECT_EQ(hw.GetDeviceID().GetIndex(), 1);
    EXPECT_EQ(driver.GetDeviceType(), 3);
    EXPECT_EQ(driver.GetConnectionMode(false), 1);
}

TEST(CameraHWIdentify, InitLevelOneTakesAFailedIdCheckAsNotCurrent)
{
    sScene scene;
    // Starts as true, so the false checked below must have been written by the call. A failed id
    // check is no error: the result is still 0.
    bool notReady = true;
    scene.fDriver.fDeviceIdMatches = false;
    EXPECT_EQ(scene.fDriver.InitCameraLevel1(0, 0, &notReady), 0);
    EXPECT_FALSE(notReady);
    scene.fDriver.fDeviceIdMatches = true;
    EXPECT_EQ(scene.fDriver.InitCameraLevel1(0, 0, &notReady), 0);
    EXPECT_EQ(notReady, scene.fDriver.IsEEPROMCurrent());
}

TEST(CameraHWAsync, PollFollowsResendsAndCompletions)
{
    CTemporarySupportFolder folder;
    sScene scene;
    scene.fDriver.SetIdentified(true);
    scene.fDriver.SetTracing(true);
    scene.fSim.Back().RegisterReadSelector(13, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t length) {
        std::memset(bytes, 1, length);
        return sSimReply::Good(length);
    });
    uint8_t buffer[16];
    // A completed asynchronous read stores its tick and clears the pointer.
    std::atomic<uint32_t> done{0};
    // The driver writes through this pointer when the command completes, so the variable must live
    // until the polling has ended.
    scene.fDriver.SetAsyncDoneTime(&done);
    ASSERT_GE(scene.fDriver.ReadVendorData(13, 0, sizeof buffer, buffer, true), 0);
    // Each call moves the command forward, and false means that nothing is running or waiting any
    // more. The status is read only after that.
    while (scene.fDriver.PollAsyncCommand()) {
    }
    EXPECT_NE(done.load(), 0u);
    EXPECT_EQ(scene.fDriver.GetLastAsyncStatus(), 0);

    // A failed one is traced as FF 00 00 02.
    sSimFault check;
    check.fOpcode = 0x28;
    check.fKind = eSimFaultKind::kCheckCondition;
    check.fSenseKey = kSimSenseIllegalRequest;
    check.fAsc = kSimAscInvalidField;
    scene.fSim.Back().Faults().Add(check);
    scene.fDriver.ReadVendorData(13, 0, sizeof buffer, buffer, true);
    while (scene.fDriver.PollAsyncCommand()) {
    }
    EXPECT_EQ(scene.fDriver.GetLastAsyncStatus(), 2);
    // The count is one more than the newest entry's number, so this reads the last entry added.
    EXPECT_EQ(scene.fDriver.GetTraceEntry(scene.fDriver.GetTraceCount() - 1), 0xFF000002u);
}

namespace {

// A transport that refuses with a busy device a scripted number of times.
class CRefusingInterface : public CHWInterfaceVirtual {
public:
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async) override
    {
        // Counts refused sends too, so the total shows how often the driver tried.
        ++fSends;
        if (fRefusals > 0) {
            --fRefusals;
            // The status is set before the failure is returned: it is what tells a busy device,
            // worth another try, from other failures.
            SetStatus(kStatusBusy);
            return -1;
        }
        SetStatus(kStatusGood);
        return CHWInterfaceVirtual::SendCommand(cdb, length, buffer, async);
    }
    int32_t fRefusals = 0;
    int32_t fSends = 0;
};

}  // namespace

TEST(CameraHWAsync, ResendRefusedAsBusyStaysPending)
{
    CTestDriver driver;
    CRefusingInterface hw;
    driver.SetInterface(&hw);
    driver.SetIdentified(true);
    uint8_t buffer[8];
    hw.fRefusals = 2;
    driver.SetResend(sizeof buffer, buffer, false);
    // Refused as busy, so the command stays pending and the caller is told to go on polling.
    EXPECT_TRUE(driver.PollAsyncCommand());
    EXPECT_TRUE(driver.IsResendPending());
    EXPECT_TRUE(driver.PollAsyncCommand());
    // The third send goes through: no longer pending, and a result of 0 is not "started".
    EXPECT_FALSE(driver.PollAsyncCommand());
    EXPECT_FALSE(driver.IsResendPending());
    // Two refused sends and the one that went through; none is repeated after the success.
    EXPECT_EQ(hw.fSends, 3);
    // Not identified: nothing is sent.
    driver.SetIdentified(false);
    driver.SetResend(sizeof buffer, buffer, false);
    EXPECT_FALSE(driver.PollAsyncCommand());
    EXPECT_EQ(hw.fSends, 3);
}

TEST(CameraHWCommands, OnlyTheLargeTableSelectorOfTheSecondGenerationUsesCachedPolls)
{
    // All rows use the same device type and selector; only the sensor type decides whether the
    // wait uses cached polls.
    const struct {
        int32_t fSensor;
        bool fCached;
    } cases[] = {{12, true}, {14, true}, {8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSensor);
        sScene scene;
        scene.fDriver.SetMode(1, 3);
        scene.fDriver.fSensorType = c.fSensor;
        scene.fSim.Back().RegisterWriteSelector(138, [](CSimBack& back, uint32_t, const uint8_t*, uint32_t) {
            back.SetBusyFor(1000);
            return sSimReply::Good(0);
        });
        uint8_t data[4] = {};
        EXPECT_EQ(scene.fDriver.SendDataCommandAndWait(138, 0, sizeof data, data), 0);
        const auto lines = scene.fSim.Log().Lines();
        // The write and two polls are the least that give one distance between polls.
        ASSERT_GE(lines.size(), 3u);
        // Cached polls ask the back at most once per 35 ms; forced ones ask at every turn.
        int64_t smallest = 1 << 30;
        for (size_t i = 2; i < lines.size(); ++i)
            smallest = std::min<int64_t>(smallest, std::stoll(lines[i]) - std::stoll(lines[i - 1]));
        if (c.fCached)
            EXPECT_GE(smallest, 35);
        else
            EXPECT_LT(smallest, 35);
    }
}
