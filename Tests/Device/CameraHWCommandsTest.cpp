// The protocol object's lock, trace, waits and vendor commands against a simulated back on the
// virtual clock; the blocks are checked as they reached the back.
#include "HexBytes.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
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
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A generation driver in miniature: a poll record, information records, a sensor type, and a
// record of the host names it was given.
class CTestDriver : public CCameraHW {
public:
    explicit CTestDriver(bool withRecords = true) : fWithRecords(withRecords) { SetTimeSource(&ClockTicks); }

    void SetMode(int32_t mode, int32_t type = 1)
    {
        fConnectionMode = mode;
        fDeviceType = type;
    }
    bool HWBusy() const { return fHWBusy; }
    void SetHWBusy(bool busy) { fHWBusy = busy; }
    const uint8_t* CommandBlock() const { return fCommandBlock; }

    sPollRecord* GetPollRecord() override { return fWithRecords ? &fPoll : nullptr; }
    sDeviceInfo* GetDeviceInfo() override { return fWithRecords ? &fDevice : nullptr; }
    sBackInfo* GetBackInfo() override { return fWithRecords ? &fBack : nullptr; }
    int32_t GetSensorType() override { return fSensorType; }
    int32_t SetHostName(const char* name) override
    {
        fHostNames.push_back(name);
        return 0;
    }
    bool ReadDeviceId() override { return fDeviceIdMatches; }

    bool fWithRecords;
    sPollRecord fPoll;
    sDeviceInfo fDevice;
    sBackInfo fBack;
    int32_t fSensorType = 8;
    bool fDeviceIdMatches = false;
    std::vector<std::string> fHostNames;
};

// The command blocks, in the order they reached the back.
std::vector<std::string> Blocks(CSimFixture& sim)
{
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
    const auto lines = sim.Log().Lines();
    if (lines.empty())
        return "";
    std::istringstream in(lines.back());
    std::string field;
    for (int i = 0; i <= index; ++i)
        in >> field;
    return field;
}

sSimReply Good(CSimBack&, const sSimRequest& request)
{
    if (request.fData)
        std::memset(request.fData, 0x5A, request.fLength);
    return sSimReply::Good(request.fLength);
}

// A driver in mode 1 on the fixture's back, with its mutex.
struct sScene {
    explicit sScene(const sSimBackConfig& config = sSimBackConfig()) : fSim(config)
    {
        fHw.SetDeviceID(CDeviceID(9, 0));
        fDriver.SetHWMutex(NewMutex());
        fDriver.SetInterface(&fHw);
        fDriver.SetMode(1);
        for (uint8_t opcode : {0xD1, 0xE7, 0xF0, 0xEE})
            fSim.Back().RegisterCommand(opcode, &Good);
    }
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CTestDriver fDriver;
};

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
    std::unique_ptr<CCameraHWLock> held(new CCameraHWLock(scene.fDriver));
    ASSERT_FALSE(held->Failed());
    EXPECT_TRUE(scene.fDriver.HWBusy());
    std::thread second([&] {
        stage = 1;
        CCameraHWLock lock(scene.fDriver);
        EXPECT_FALSE(lock.Failed());
        stage = 2;
    });
    while (stage == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stage, 1);
    held.reset();
    second.join();
    EXPECT_EQ(stage, 2);
    EXPECT_FALSE(scene.fDriver.HWBusy());
}

TEST(CameraHWLock, NestedCommandOnOneThreadFailsWithoutTouchingTheDevice)
{
    sScene scene;
    TakeLogEntries();
    {
        CCameraHWLock outer(scene.fDriver);
        ASSERT_FALSE(outer.Failed());
        uint8_t buffer[16];
        EXPECT_EQ(scene.fDriver.ReadVendorData(13, 0, sizeof(buffer), buffer, false), -1);
        {
            CCameraHWLock inner(scene.fDriver);
            EXPECT_TRUE(inner.Failed());
        }
        // The failed inner guard left the owner's flag alone.
        EXPECT_TRUE(scene.fDriver.HWBusy());
    }
    EXPECT_FALSE(scene.fDriver.HWBusy());
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Camera HW contention"));
}

TEST(CameraHWLock, WithoutAMutexOnlyTheInterfaceCounts)
{
    CTestDriver driver;
    CHWInterfaceVirtual hw;
    {
        CCameraHWLock lock(driver);
        EXPECT_TRUE(lock.Failed());
    }
    driver.SetInterface(&hw);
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
    for (uint32_t i = 0; i < 512; ++i)
        driver.TraceCommandBytes(0x2A, uint8_t(i >> 8), uint8_t(i), 7);
    auto read = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(), "Start\r");
    driver.TraceCommandBytes(0x28, 1, 2, 3);
    std::string expected = "Start\r";
    char line[16];
    for (uint32_t i = 0; i < 512; ++i) {
        std::snprintf(line, sizeof line, "0x%08x\r", 0x2A000007u | (i >> 8) << 16 | (i & 0xFF) << 8);
        expected += line;
    }
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(driver.GetTraceEntry(512), 0x28010203u);
    driver.SetTracing(false);
    EXPECT_EQ(read(), expected + "0x28010203\rStop\r");
    EXPECT_FALSE(driver.IsTracing());
}

TEST(CameraHWTrace, UpdateTouchesOnlyTheNewestMatchingEntry)
{
    CTemporarySupportFolder folder;
    CTestDriver driver;
    driver.SetTracing(true);
    driver.TraceCommandBytes(0xDF, 0, 0, 0xFF);
    driver.TraceUpdate(0x28, 1, 1, 1);
    EXPECT_EQ(driver.GetTraceEntry(0), 0xDF0000FFu);
    driver.TraceUpdate(0xDF, 8, 0, 0);
    EXPECT_EQ(driver.GetTraceEntry(0), 0xDF080000u);
    driver.TraceStatus(0x0102);
    EXPECT_EQ(driver.GetTraceEntry(1), 0xFF000102u);
    // A support folder that cannot be written loses the file and nothing else.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::filesystem::remove(folder.Path() + "/CameraHW");
    driver.DumpTrace("text");
    driver.SetTracing(false);
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_all);
}

TEST(CameraHWCommands, SendGoldenBlocks)
{
    sScene scene;
    std::vector<uint8_t> buffer(0x20000);
    struct sCase {
        const char* fWhat;
        std::function<int32_t()> fCall;
        const char* fBlock;     // null: nothing sent
        const char* fDirection;
        const char* fLength;
    };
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
    sScene scene;
    uint32_t word = 0;
    EXPECT_EQ(scene.fDriver.ReadVendorWord(&word), 0);
    EXPECT_EQ(LastField(scene.fSim, 2), "F0000000000000040000");
    EXPECT_EQ(LastField(scene.fSim, 3), "I");
    EXPECT_EQ(LastField(scene.fSim, 4), "4");
    EXPECT_EQ(word, 0x5A5A5A5Au);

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
        uint8_t buffer[4] = {0x11, 0, 0, 0};
        EXPECT_EQ(scene.fDriver.BodyControlCommand(buffer, 9, c.fA, c.fB), 0);
        EXPECT_EQ(LastField(scene.fSim, 2), c.fBlock);
        EXPECT_EQ(LastField(scene.fSim, 4), c.fLength);
    }
    scene.fSim.Log().Clear();
    scene.fDriver.SetMode(2);
    uint8_t buffer[4] = {};
    EXPECT_EQ(scene.fDriver.BodyControlCommand(buffer, 9, 0, 0), -1);
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
}

TEST(CameraHWCommands, ResultsOfTheDataCommands)
{
    sScene scene;
    std::vector<uint8_t> buffer(1000);
    auto fault = [&](eSimFaultKind kind, uint32_t value, int32_t opcode) {
        sSimFault f;
        f.fOpcode = opcode;
        f.fKind = kind;
        f.fValue = value;
        f.fSenseKey = kSimSenseIllegalRequest;
        f.fAsc = kSimAscInvalidField;
        scene.fSim.Back().Faults().Add(f);
    };
    fault(eSimFaultKind::kBusyStatus, 0, 0x28);
    EXPECT_EQ(scene.fDriver.ReadVendorData(13, 0, 16, buffer.data(), false), 0);
    fault(eSimFaultKind::kCheckCondition, 0, 0x28);
    EXPECT_EQ(scene.fDriver.ReadVendorData(13, 0, 16, buffer.data(), false), -1);

    scene.fSim.Back().RegisterWriteSelector(13, [](CSimBack&, uint32_t, const uint8_t*, uint32_t) {
        return sSimReply::Good(0);
    });
    fault(eSimFaultKind::kDelay, 6000, 0x2A);
    EXPECT_EQ(scene.fDriver.SendDataCommand(13, 0, 500, buffer.data()), -2);
    fault(eSimFaultKind::kDelay, 6000, 0x2A);
    EXPECT_EQ(scene.fDriver.SendDataCommand(13, 0, 1000, buffer.data()), 0);
    fault(eSimFaultKind::kCheckCondition, 0, 0x2A);
    EXPECT_EQ(scene.fDriver.SendDataCommand(13, 0, 500, buffer.data()), -3);
}

TEST(CameraHWCommands, SendAndWaitWaitsForTheBackOnLargeSelectors)
{
    for (uint8_t selector : {uint8_t(10), uint8_t(4)}) {
        SCOPED_TRACE(int(selector));
        sScene scene;
        scene.fSim.Back().RegisterWriteSelector(selector, [](CSimBack& back, uint32_t, const uint8_t*, uint32_t) {
            back.SetBusyFor(2000);
            return sSimReply::Good(0);
        });
        uint8_t data[8] = {};
        const int64_t start = scene.fSim.Clock().Peek();
        EXPECT_EQ(scene.fDriver.SendDataCommandAndWait(selector, 0, sizeof(data), data), 0);
        const auto lines = scene.fSim.Log().Lines();
        if (selector == 4) {
            EXPECT_EQ(lines.size(), 1u);
            continue;
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_FALSE(scene.fSim.Back().IsBusy(scene.fSim.Clock().Peek()));
        EXPECT_GE(scene.fSim.Clock().Peek() - start, 2000);
        // The first poll comes 35 ms after the write at the earliest.
        const int64_t writeAt = std::stoll(lines[0]);
        const int64_t pollAt = std::stoll(lines[1]);
        EXPECT_EQ(Blocks(scene.fSim)[1], "DF0000000200");
        EXPECT_GE(pollAt - writeAt, 35);
    }
}

TEST(CameraHWPoll, ReusesARecentAnswerUnlessForced)
{
    sScene scene;
    scene.fSim.Clock().SetReadStep(0);
    int32_t status = 0;
    EXPECT_FALSE(scene.fDriver.PollDeviceStatus(status, false));
    scene.fSim.Clock().Advance(10);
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
    status = 0;
    EXPECT_FALSE(scene.fDriver.PollDeviceStatus(status, true));
    EXPECT_EQ(status, -2);

    CTestDriver alone;
    EXPECT_FALSE(alone.PollDeviceStatus(status, true));
    EXPECT_EQ(status, -8);
}

TEST(CameraHWPoll, AwaitReadyWaitsOnTheVirtualClock)
{
    sScene scene;
    CRecordingProgress progress;
    progress.Start(1000, "", false, false);
    progress.SetSubRange(0.25, 0.5);
    scene.fDriver.SetProgress(&progress, 4000);
    scene.fSim.Back().SetBusyFor(3000);
    const int64_t start = scene.fSim.Clock().Peek();
    EXPECT_EQ(scene.fDriver.AwaitReady(15000, false), 0);
    const int64_t elapsed = scene.fSim.Clock().Peek() - start;
    EXPECT_GE(elapsed, 3000);
    EXPECT_LT(elapsed, 3200);
    EXPECT_GE(scene.fDriver.fPoll.fWaitTime, 3000u);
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
    scene.fSim.Back().SetBusyFor(1000000);
    TakeLogEntries();
    EXPECT_EQ(scene.fDriver.AwaitReady(120000, true), -5);
    int minutes = 0;
    for (const std::string& entry : TakeLogEntries())
        minutes += entry.find("CCameraHW::AwaitReady(120000 T) one minute!") != std::string::npos;
    EXPECT_EQ(minutes, 1);
}
