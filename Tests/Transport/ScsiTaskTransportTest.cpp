/*
 * Drives CHWInterfaceSCSITaskMac against a simulated back and checks what goes out, what the
 * caller gets back and what is logged. A test sends a command block, the simulated back answers it
 * from a registered handler, its configuration or an injected fault, and the assertions compare
 * the interface's status, residual and events with the simulator's CDB log. Time is virtual, so
 * gaps, transfers and time-outs are checked as numbers on the simulator's clock. A scene has to
 * exist before an interface can reach its back, and earlier log entries have to be taken out
 * before a step whose exact entries are compared.
 */
#include "HexBytes.h"
#include "TransportScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

constexpr uint64_t kGuid = CSimFixture::kGuid;

// A command block from hex, with room behind it for whatever the transport reads.
int16_t Send(CHWInterface& hw, const std::string& cdbHex, void* buffer, uint32_t length, bool async = false)
{
    std::vector<uint8_t> cdb = Hex(cdbHex);
    // The zeros keep reads past a short block inside the vector: a 6-byte INQUIRY leaves ten bytes
    // of room. The block's real length is not passed on, so the transport has to work it out from
    // the opcode.
    cdb.resize(16, 0);
    return hw.SendCommand(cdb.data(), length, buffer, async);
}

// The fields of a line of the CDB log: ms, S or A, block, direction, length, status, key/ASC,
// residual, CRC.
std::vector<std::string> Fields(const std::string& line)
{
    // Runs of blanks count as one separator, and an empty line gives an empty vector. LastWire
    // passes such a line when nothing has been sent, so its result may be indexed only after a
    // command reached the wire.
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// Finds a line by its two ends and leaves the text between them unchecked. An empty end matches
// any line, and the size check keeps the position of the second comparison from wrapping below
// zero.
bool HasLine(const std::vector<std::string>& log, const std::string& start, const std::string& end = "")
{
    for (const std::string& line : log)
        if (line.rfind(start, 0) == 0 && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

// Fills the whole transfer with one value and reports it as moved, so a test can look at the last
// byte to see that the data arrived in full.
sSimReply Fill(uint8_t* bytes, uint32_t length, uint8_t value)
{
    std::memset(bytes, value, length);
    return sSimReply::Good(length);
}

// fStatus starts at 0xFFFF so that a callback reporting status 0 can be told from one that did not
// run.
struct sCompletions {
    int32_t fCount = 0;
    uint16_t fStatus = 0xFFFF;
};

// data is the sCompletions given to SetCompletionCallback, which has to outlive any command that
// may still complete into it. Counting the calls exposes a completion reported twice.
void Completed(void* data, uint16_t status)
{
    auto* completions = static_cast<sCompletions*>(data);
    ++completions->fCount;
    completions->fStatus = status;
}

// One back of the default configuration at (9, 0), reached through an interface given its id.
class ScsiTaskTransport : public testing::Test {
protected:
    ScsiTaskTransport() { fHw.SetDeviceID(CDeviceID(9, 0)); }

    CSimBack& Back() { return fScene.fSim.Back(); }
    std::vector<std::string> Wire() { return fScene.fSim.Log().Lines(); }
    std::vector<std::string> LastWire() { return Fields(Wire().empty() ? "" : Wire().back()); }
    // Uses Peek because ordinary clock reads can advance virtual time by the read step, and a
    // measurement should not shift what it measures.
    int64_t Now() { return fScene.fSim.Clock().Peek(); }

    // Declared before fHw, so it is built first and destroyed last: the interface goes away while
    // the simulator it talks to still exists.
    sTransportScene fScene;
    CHWInterfaceSCSITaskMac fHw;
};

} // namespace

TEST(ScsiTaskTransportInquiry, AnswersWithTheConfiguredIdentity)
{
    const struct {
        const char* fWhat;
        eSimGeneration fGeneration;
        uint32_t fFirmware;
        const char* fProduct;
    } cases[] = {
        {"first generation", eSimGeneration::kFirstGeneration, 120, "Morvane X29     "},
        {"R36", eSimGeneration::kR36, 305, "Quellmarin R36  "},
        {"Ostra", eSimGeneration::kOstra, 1204, "Ostra Camera    "},
        {"X1006", eSimGeneration::kX1006, 216, "Quellmar        "},
        {"loader", eSimGeneration::kR36, 42, "Quellmarin R36  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSimBackConfig config;
        config.fGeneration = c.fGeneration;
        config.fFirmwareNumber = c.fFirmware;
        config.fInquiryByte38 = 0x11;
        config.fInquiryBytes43[0] = 0x43;
        config.fInquiryBytes43[1] = 0x44;
        config.fInquiryBytes43[2] = 0x45;
        sTransportScene scene(config);
        CHWInterfaceSCSITaskMac hw;
        hw.SetDeviceID(CDeviceID(9, 0));
        uint8_t answer[96];
        // A non-zero fill makes a byte the back did not write stand out; zeros could pass for an
        // answer.
        std::memset(answer, 0xEE, sizeof(answer));
        ASSERT_TRUE(hw.Inquiry(answer, sizeof(answer)));
        EXPECT_EQ(hw.GetStatus(), 0);
        EXPECT_EQ(hw.GetLastResidual(), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + 8), 8), "QUELLMAR");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + 16), 16), c.fProduct);
        // The four revision characters are compared as a number, so padding with leading zeros or
        // blanks does not matter: "0042" gives 42 just as "1204" gives 1204.
        EXPECT_EQ(std::stoul(std::string(reinterpret_cast<char*>(answer + 32), 4)), c.fFirmware);
        EXPECT_EQ(answer[38], 0x11);
        EXPECT_EQ(ToHex(answer + 43, 3), "43 44 45");
        EXPECT_EQ(scene.fSim.Log().Lines().size(), 1u);
    }
}

TEST_F(ScsiTaskTransport, ModeSenseAndSelectUseTheVendorFraming)
{
    // 46 bytes asked, the 8-byte header and the 37-byte identity page given; the mode data
    // length is little-endian.
    std::vector<uint8_t> page(46, 0xEE);
    // 0x2E in byte 8 of the block is the 46 bytes asked for. Header and page make 8 + 37 = 45, so
    // the last byte keeps its fill value and the residual is 1.
    EXPECT_EQ(Send(fHw, "5A 00 20 01 00 00 00 00 2E 00", page.data(), uint32_t(page.size())), 0);
    EXPECT_EQ(fHw.GetStatus(), 0);
    // Read low byte first this is 0x0025 = 37: the length counts the page and leaves out the
    // header.
    EXPECT_EQ(ToHex(page.data(), 2), "25 00");
    EXPECT_EQ(page[8], 0x20);
    EXPECT_EQ(page[45], 0xEE);
    EXPECT_EQ(fHw.GetLastResidual(), 1u);
    EXPECT_EQ(LastWire()[3], "I");

    // Twelve bytes cut the page after its first four. The header still announces the full 37, and
    // the residual is 0 because the bytes asked for were delivered.
    uint8_t probe[12] = {};
    EXPECT_EQ(Send(fHw, "5A 00 20 01 00 00 00 00 0C 00", probe, sizeof(probe)), 0);
    EXPECT_EQ(ToHex(probe, 2), "25 00");
    EXPECT_EQ(fHw.GetLastResidual(), 0u);

    // Written back with header byte 5 set and a new serial in the page.
    std::vector<uint8_t> select(page.begin(), page.begin() + 45);
    select[5] = 1;
    // The serial lies 8 bytes into the page and goes low byte first: 04 03 02 01 is read back as
    // 0x01020304.
    select[16] = 0x04, select[17] = 0x03, select[18] = 0x02, select[19] = 0x01;
    EXPECT_EQ(Send(fHw, "55 10 20 00 00 00 00 00 2D 00", select.data(), uint32_t(select.size())), 0);
    EXPECT_EQ(fHw.GetStatus(), 0);
    EXPECT_EQ(fHw.EventCount(), 0);
    EXPECT_EQ(Back().BackSerial(), 0x01020304u);
    EXPECT_EQ(LastWire()[3], "O");

    select[0] = 0x24;                           // a mode data length that does not fit
    EXPECT_EQ(Send(fHw, "55 10 20 00 00 00 00 00 2D 00", select.data(), uint32_t(select.size())), 0);
    // 0x24 announces 36 bytes where 37 follow. The command itself was delivered, so Send still
    // returns 0; the refusal shows as status 2, and key 5 with code 0x26 becomes event 0x0526.
    EXPECT_EQ(fHw.GetStatus(), 2);
    EXPECT_EQ(fHw.PopEvent(), 0x0526u);
}

TEST_F(ScsiTaskTransport, VendorReadReachesItsSelector)
{
    uint32_t address = 0, length = 0;
    Back().RegisterReadSelector(13, [&](CSimBack&, uint32_t a, uint8_t* bytes, uint32_t l) {
        address = a;
        length = l;
        return Fill(bytes, l, 0x5A);
    });
    std::vector<uint8_t> data(0x012345);
    EXPECT_EQ(Send(fHw, "28 01 0D 23 45 67 01 23 45 07", data.data(), uint32_t(data.size())), 0);
    EXPECT_EQ(fHw.GetStatus(), 0);
    // The address comes from three places: bytes 3 to 5 give 0x234567, and the top byte joins the
    // 0x07 of byte 9 with the 0x01 of byte 1, as 0x07 << 5 | 0x01 = 0xE1. Byte 2, 0x0D, is the
    // selector 13.
    EXPECT_EQ(address, 0xE1234567u);
    EXPECT_EQ(length, 0x012345u);
    EXPECT_EQ(data.back(), 0x5A);
}

TEST_F(ScsiTaskTransport, TheUnitGoesOnTheWireOnly)
{
    fScene.Plug(sSimBackConfig(), kGuid + 1, 2);   // (9, 1), unit 2
    fScene.Plug(sSimBackConfig(), kGuid + 2, 1);   // (9, 2), unit 1
    for (size_t back = 1; back <= 2; ++back)
        fScene.MoreBack(back - 1).RegisterReadSelector(13, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t l) {
            return Fill(bytes, l, 0);
        });
    uint8_t data[16];
    fHw.SetDeviceID(CDeviceID(9, 1));
    EXPECT_EQ(Send(fHw, "28 01 0D 00 00 00 00 00 10 00", data, sizeof(data)), 0);
    EXPECT_EQ(fHw.GetDeviceID().GetUnit(), 2);
    // The unit fills the top three bits of byte 1: 2 << 5 is 0x40, and the block's own 0x01 stays,
    // which makes 0x41.
    EXPECT_EQ(LastWire()[2], "28410D00000000001000");

    // The stored block still has byte 1 = 0x01: sent again to unit 1 it becomes 0x21, not 0x61.
    fHw.SetDeviceID(CDeviceID(9, 2));
    EXPECT_EQ(fHw.ResendLastCommand(false), 0);
    EXPECT_EQ(LastWire()[2], "28210D00000000001000");
    // Sending twice to one unit shows that the stored block stays as the caller gave it: if the
    // unit were added into it, byte 1 would grow from 0x21 to 0x41.
    EXPECT_EQ(fHw.ResendLastCommand(false), 0);
    EXPECT_EQ(LastWire()[2], "28210D00000000001000");

    // The 12-byte group goes out with ten bytes.
    EXPECT_EQ(Send(fHw, "A8 00 00 00 00 01 00 00 00 00 00 00", nullptr, 0), 0);
    // Twenty hex digits are ten bytes: the last two of the caller's twelve are dropped, and unit 1
    // turns byte 1 from 0x00 into 0x20.
    EXPECT_EQ(LastWire()[2], "A8200000000100000000");
    EXPECT_EQ(LastWire()[3], "N");
    EXPECT_EQ(fHw.GetStatus(), 2);
    EXPECT_EQ(fHw.PopEvent(), 0x0520u);         // an opcode the back does not know

    // A block that names a length but brings no buffer has no data phase.
    EXPECT_EQ(Send(fHw, "E5 00 00 00 08 00", nullptr, 8), 0);
    EXPECT_EQ(LastWire()[3], "N");
    EXPECT_EQ(LastWire()[4], "0");
}

TEST_F(ScsiTaskTransport, LogsTheCommandAndAnUnalignedBuffer)
{
    // Alignment is forced so that answer passes the check and answer + 1 does not; 40 bytes leave
    // room for 36 at the shifted start.
    alignas(4) uint8_t answer[40];
    fHw.SetVerbose(true);
    EXPECT_EQ(Send(fHw, "12 00 00 00 24 00", answer, 36), 0);
    // The opcode 0x12 is logged in decimal, as 18. The connecting line comes with the first
    // command; the second one below finds the device connected and does not log it again.
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{"SendCommand 18", "SendCommand: Connecting"}));
    fHw.SetVerbose(false);
    EXPECT_EQ(Send(fHw, "12 00 00 00 24 00", answer + 1, 36), 0);
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{"Unaligned dataptr!"}));
    // No registered device: refused without a word.
    CHWInterfaceSCSITaskMac nowhere;
    nowhere.SetDeviceID(CDeviceID(9, 3));
    EXPECT_EQ(Send(nowhere, "12 00 00 00 24 00", answer, 36), -1);
    EXPECT_TRUE(TakeLogEntries().empty());
    EXPECT_EQ(Wire().size(), 2u);
}

TEST_F(ScsiTaskTransport, ADeviceNotPresentStaysLostUntilCleared)
{
    // No fCount is given and the fault meets a single command, so the refusals further down come
    // from the interface's lost flag and not from the back.
    Back().Faults().Add(sSimFault{.fKind = eSimFaultKind::kTransportStatus, .fValue = 4});
    uint8_t answer[36];
    EXPECT_EQ(Send(fHw, "12 00 00 00 24 00", answer, sizeof(answer)), 0);
    EXPECT_EQ(fHw.GetStatus(), 4);
    EXPECT_TRUE(fHw.IsDeviceLost());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 4 (DeviceNotPresent) res 0\n"));

    for (const char* cdb : {"DF 00 00 00 02 00", "12 00 00 00 24 00"}) {
        EXPECT_EQ(Send(fHw, cdb, answer, 2), -1);
        const auto log = TakeLogEntries();
        ASSERT_EQ(log.size(), 1u);
        const std::string opcode = cdb[0] == 'D' ? "df" : "12";
        // The line ends in two flags: T F here, where the device is lost, and F T in the next
        // test, where another command is still running.
        EXPECT_TRUE(HasLine(log, "CHWInterfaceSCSITaskMac::SendCommand(0x" + opcode + "...) failed ", " T F")) << log[0];
    }
    EXPECT_EQ(Wire().size(), 1u);

    fHw.SetDeviceLost(false);
    EXPECT_EQ(Send(fHw, "12 00 00 00 24 00", answer, sizeof(answer)), 0);
    EXPECT_EQ(fHw.GetStatus(), 0);
}

TEST_F(ScsiTaskTransport, ASecondSynchronousCommandIsRefusedWhileOneRuns)
{
    // Nothing moves the clock but the test, so the first command waits in the pass-through.
    CScopedVirtualClock manual(CVirtualClock::kDefaultStart, CVirtualClock::eMode::kManual);
    std::mutex mutex;
    std::condition_variable condition;
    bool arrived = false;
    // Marks the moment the first command has reached the back. The handler signals and returns at
    // once, so the command is then held up by the clock and not by the handler.
    Back().RegisterCommand(0xE7, [&](CSimBack&, const sSimRequest&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrived = true;
        }
        condition.notify_all();
        return sSimReply::Good(0);
    });
    int16_t first = 99;
    // Atomic because the loop below reads it while the sender thread sets it. first can stay
    // plain: it is written before the thread ends and read after the join.
    std::atomic<bool> done{false};
    std::thread sender([&] {
        first = Send(fHw, "E7 00 00 00 00 00 00 00 00 00", nullptr, 0);
        done = true;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return arrived; });
    }
    TakeLogEntries();
    uint8_t answer[36];
    EXPECT_EQ(Send(fHw, "12 00 00 00 24 00", answer, sizeof(answer)), -1);
    const auto log = TakeLogEntries();
    EXPECT_TRUE(HasLine(log, "CHWInterfaceSCSITaskMac::SendCommand(0x12...) failed ", " F T")) << (log.empty() ? "" : log[0]);
    // The first command may not have begun its wait yet: the clock moves on until it is over.
    while (!done) {
        // Without these 1 ms steps the manual clock would stand still, the sender would go on
        // waiting and the join below would hang.
        manual->Advance(1);
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(first, 0);
}

TEST_F(ScsiTaskTransport, CheckConditionPushesTheWholeSenseByteAsAnEvent)
{
    const struct {
        // The event is this byte shifted left by eight with the code below it: 0x25 and 0x20 give
        // 0x2520. Masking the byte to its four key bits would give 0x0520 and make the second row
        // look like the first.
        uint8_t fKey;
        uint8_t fAsc;
        uint32_t fEvent;
    } cases[] = {{5, 0x20, 0x0520}, {0x25, 0x20, 0x2520}, {2, 0x04, 0x0204}};
    uint8_t answer[36];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fEvent);
        Back().Faults().Add(sSimFault{.fKind = eSimFaultKind::kCheckCondition, .fSenseKey = c.fKey, .fAsc = c.fAsc});
        EXPECT_EQ(Send(fHw, "12 00 00 00 24 00", answer, sizeof(answer)), 0);
        EXPECT_EQ(fHw.GetStatus(), 2);
        EXPECT_EQ(fHw.GetSense()[2], c.fKey);
        EXPECT_EQ(fHw.PopEvent(), c.fEvent);
        EXPECT_EQ(fHw.EventCount(), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 2 res 0\n"));
    }
}

TEST(ScsiTaskTransportGap, CommandsAreAtLeastTheGapApartOnTheClock)
{
    const struct {
        // A positive gap counts milliseconds and a negative one microseconds. The clock has whole
        // milliseconds, so -1500 is rounded up to 2; rounding down would let the commands come
        // closer than the gap allows.
        int16_t fGap;
        int64_t fApart;
    } cases[] = {{0, 0}, {2, 2}, {-1500, 2}, {-3000, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fGap);
        sSimBackConfig config;
        config.fCommandMilliseconds = 0;
        sTransportScene scene(config);
        scene.fSim.Clock().SetReadStep(0);      // only waits move the clock
        CHWInterfaceSCSITaskMac hw;
        hw.SetDeviceID(CDeviceID(9, 0));
        hw.SetMinCommandGap(c.fGap);
        uint8_t status[2];
        EXPECT_EQ(Send(hw, "DF 00 00 00 02 00", status, 2), 0);
        EXPECT_EQ(Send(hw, "DF 00 00 00 02 00", status, 2), 0);
        const auto lines = scene.fSim.Log().Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(std::stoll(Fields(lines[1])[0]) - std::stoll(Fields(lines[0])[0]), c.fApart);
    }
}

TEST_F(ScsiTaskTransport, AnAsynchronousReadCompletesWhenPolled)
{
    Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t l) { return Fill(bytes, l, 0x11); });
    std::vector<uint8_t> data(CHWInterfaceSCSITaskMac::kDefaultMaxTransfer);
    sCompletions completions;
    fHw.SetCompletionCallback(&Completed, &completions);
    // The top byte of the address picks selector 1, registered above. A result of 1 means started
    // and still to be polled, while a synchronous send that was carried out gives 0.
    EXPECT_EQ(fHw.BuildAndSend(0x28, 0x01000000, uint32_t(data.size()), data.data(), true, 0), 1);
    // Where the clock stood when each poll began that found the command still running.
    std::vector<int64_t> stillRunning;
    int32_t polls = 0;
    // start is taken before each poll because the poll may move the clock; a time taken afterwards
    // could lie past the due moment although the poll began before it.
    for (int64_t start = Now(); !fHw.IsCommandComplete(); start = Now()) {
        stillRunning.push_back(start);
        ASSERT_LT(++polls, 1000);
    }
    // 1 ms of command time, then 2,048,000 bytes at 80 MB/s: 25.6 ms.
    const int64_t arrival = std::stoll(LastWire()[0]);
    EXPECT_EQ(LastWire()[1], "A");
    // Both sides are in microseconds: 1000 + 25600 = 26600 after arrival. A poll that began at or
    // after that moment must have found the command finished.
    for (const int64_t start : stillRunning)
        EXPECT_LT(start * 1000, arrival * 1000 + 26600);
    EXPECT_GE(Now() * 1000, arrival * 1000 + 26600);
    EXPECT_GT(polls, 10);
    EXPECT_EQ(completions.fCount, 1);
    EXPECT_EQ(completions.fStatus, 0);
    EXPECT_EQ(fHw.GetStatus(), 0);
    EXPECT_EQ(data.back(), 0x11);
    EXPECT_TRUE(fHw.IsCommandComplete());
    EXPECT_EQ(completions.fCount, 1);

    // Four 0xFF bytes from a back that does not report busy itself mean busy, either way.
    Back().Faults().Add(sSimFault{.fOpcode = 0x28, .fKind = eSimFaultKind::kFourFFRead, .fCount = -1});
    fHw.SetCompletionCallback(&Completed, &completions);
    EXPECT_EQ(fHw.BuildAndSend(0x28, 0x01000000, 4096, data.data(), true, 0), 1);
    for (polls = 0; !fHw.IsCommandComplete();)
        ASSERT_LT(++polls, 1000);
    // The transport derives this 8 from the data; the reply itself carried no busy status.
    EXPECT_EQ(fHw.GetStatus(), 8);
    EXPECT_EQ(completions.fCount, 2);
    EXPECT_EQ(completions.fStatus, 8);
    EXPECT_EQ(fHw.BuildAndSend(0x28, 0x01000000, 4096, data.data(), false, 0), 0);
    EXPECT_EQ(fHw.GetStatus(), 8);
    // The synchronous read came back busy as well, but it reports through its return and
    // GetStatus, so the callback count does not move.
    EXPECT_EQ(completions.fCount, 2);
}

TEST_F(ScsiTaskTransport, ReleasingTheTasksAbortsTheCommandInFlight)
{
    Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t l) { return Fill(bytes, l, 0x11); });
    std::vector<uint8_t> data(65536);
    sCompletions completions;
    fHw.SetCompletionCallback(&Completed, &completions);
    ASSERT_EQ(fHw.BuildAndSend(0x28, 0x01000000, uint32_t(data.size()), data.data(), true, 0), 1);
    // Drops the command while its data is still due. After that neither a later poll nor the
    // callback may report it as finished.
    fHw.ReleaseTasks();
    for (int32_t poll = 0; poll < 50; ++poll)
        EXPECT_FALSE(fHw.IsCommandComplete());
    EXPECT_EQ(completions.fCount, 0);
    EXPECT_EQ(fScene.fSim.PassThrough().PendingCount(), 0u);
    // The next command goes out as usual.
    uint8_t status[2];
    EXPECT_EQ(Send(fHw, "DF 00 00 00 02 00", status, 2), 0);
    EXPECT_TRUE(fHw.IsCommandComplete());
}

TEST_F(ScsiTaskTransport, AnAsynchronousCommandThatCannotStartIsNotReportedAsStarted)
{
    Back().Faults().Add(sSimFault{.fKind = eSimFaultKind::kPlatformFailure, .fValue = 0x12345});
    sCompletions completions;
    fHw.SetCompletionCallback(&Completed, &completions);
    uint8_t status[2];
    testing::internal::CaptureStderr();
    // The platform code is wider than the 16-bit result: 0x12345 is cut to 0x2345, while the error
    // line prints it whole, as 74565. The result must differ from 1, or a caller would start
    // polling for a command that is not running.
    EXPECT_EQ(Send(fHw, "DF 00 00 00 02 00", status, 2, true), 0x2345);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CHWInterfaceSCSITaskMac::SendCommand error 74565\n");
    EXPECT_FALSE(fHw.IsCommandComplete());
    EXPECT_EQ(completions.fCount, 0);
    // Nothing is left in flight: the next command starts and completes.
    EXPECT_EQ(Send(fHw, "DF 00 00 00 02 00", status, 2, true), 1);
    for (int32_t polls = 0; !fHw.IsCommandComplete();)
        ASSERT_LT(++polls, 1000);
    EXPECT_EQ(completions.fCount, 1);
}

// A back that vanishes in the middle of a read.
TEST(ScsiTaskTransportDisappear, TheDeviceIsLostAndGone)
{
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        sTransportScene scene;
        const uint64_t handle = scene.fSim.Handle();
        scene.fSim.Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t l) {
            return Fill(bytes, l, 0x22);
        });
        // The back delivers 4096 bytes and then disappears, so the read ends with 1048576 - 4096 =
        // 1044480 bytes missing.
        scene.fSim.Back().Faults().Add(sSimFault{.fOpcode = 0x28, .fKind = eSimFaultKind::kDisappear, .fValue = 4096});
        CHWInterfaceSCSITaskMac hw;
        hw.SetDeviceID(CDeviceID(9, 0));
        std::vector<uint8_t> data(1 << 20);
        const int16_t result = hw.BuildAndSend(0x28, 0x01000000, uint32_t(data.size()), data.data(), async, 0);
        EXPECT_EQ(result, async ? 1 : 0);
        // After a synchronous read the first poll already answers true, so the loop serves both
        // rounds.
        for (int32_t polls = 0; !hw.IsCommandComplete();)
            ASSERT_LT(++polls, 1000);
        EXPECT_EQ(hw.GetStatus(), 4);
        EXPECT_TRUE(hw.IsDeviceLost());
        EXPECT_EQ(hw.GetLastResidual(), (1u << 20) - 4096);
        EXPECT_EQ(data[4095], 0x22);
        EXPECT_EQ(data[4096], 0);
        // The order is part of the check: the device is reported gone before its service, named by
        // the handle, is reported terminated.
        EXPECT_EQ(scene.fSim.Listener().Events(),
                  (tCalls{"arrived 9-0", "gone 9-0", "terminated " + std::to_string(handle)}));
        EXPECT_FALSE(CScsiTaskRegistry::Instance().IsRegistered(CDeviceID(9, 0)));

        // With the lost flag cleared, the refusal below comes from the missing registration.
        hw.SetDeviceLost(false);
        uint8_t answer[36];
        EXPECT_EQ(Send(hw, "12 00 00 00 24 00", answer, sizeof(answer)), -1);
        EXPECT_EQ(scene.fSim.Log().Lines().size(), 1u);
    }
}

// Each fault of the back as the transport reports it.
TEST(ScsiTaskTransportFaults, EachFaultAsTheTransportSeesIt)
{
    const struct {
        const char* fWhat;
        sSimFault fFault;
        const char* fCdb;
        uint32_t fLength;
        int16_t fResult;
        // Status 2 stands for a check condition as well as a protocol time-out. The two rows
        // differ in the event, 0x0311 against none, and in the log line, which names the
        // transport's own statuses in brackets.
        uint16_t fStatus;
        uint32_t fEvent;                        // 0: none
        // Bytes that did not move: the short transfer gives 96 - 10 = 86, the short INQUIRY 96 -
        // 31 = 65, and the empty page 46 - 8 = 38, since its header alone arrives.
        uint32_t fResidual;
        const char* fLog;                       // a line logged, or null for none
        const char* fError;                     // a line on the error output, or null for none
        int64_t fAtLeastMs;                     // virtual time the command takes at least
        bool fLost;
    } cases[] = {
        {"busy", {.fKind = eSimFaultKind::kBusyStatus}, "12 00 00 00 60 00", 96, 0, 8, 0, 96, nullptr, nullptr, 0, false},
        {"check condition", {.fKind = eSimFaultKind::kCheckCondition, .fSenseKey = 3, .fAsc = 0x11}, "12 00 00 00 60 00", 96,
         0, 2, 0x0311, 96, "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 2 res 0\n", nullptr, 0, false},
        {"task time-out", {.fKind = eSimFaultKind::kTransportStatus, .fValue = 1}, "12 00 00 00 60 00", 96, 0, 1, 0, 96,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 1 (TaskTimeoutOccurred) res 0\n", nullptr, 0, false},
        {"protocol time-out", {.fKind = eSimFaultKind::kTransportStatus, .fValue = 2}, "12 00 00 00 60 00", 96, 0, 2, 0, 96,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 2 (ProtocolTimeoutOccurred) res 0\n", nullptr, 0, false},
        {"not responding", {.fKind = eSimFaultKind::kTransportStatus, .fValue = 3}, "12 00 00 00 60 00", 96, 0, 3, 0, 96,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 3 (DeviceNotResponding) res 0\n", nullptr, 0, false},
        {"not present", {.fKind = eSimFaultKind::kTransportStatus, .fValue = 4}, "12 00 00 00 60 00", 96, 0, 4, 0, 96,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 4 (DeviceNotPresent) res 0\n", nullptr, 0, true},
        {"delivery failure", {.fKind = eSimFaultKind::kTransportStatus, .fValue = 5}, "12 00 00 00 60 00", 96, 0, 5, 0, 96,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 5 (DeliveryFailure) res 0\n", nullptr, 0, false},
        {"time-out on the clock", {.fKind = eSimFaultKind::kTimeout}, "12 00 00 00 60 00", 96, 0, 1, 0, 96,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) status 1 (TaskTimeoutOccurred) res 0\n", nullptr, 10000, false},
        {"short transfer", {.fKind = eSimFaultKind::kShortTransfer, .fValue = 10}, "12 00 00 00 60 00", 96, 0, 0, 0, 86,
         nullptr, nullptr, 0, false},
        {"short INQUIRY", {.fKind = eSimFaultKind::kShortInquiry, .fValue = 31}, "12 00 00 00 60 00", 96, 0, 0, 0, 65,
         nullptr, nullptr, 0, false},
        {"four 0xFF bytes", {.fKind = eSimFaultKind::kFourFFRead}, "28 00 01 00 00 00 00 01 00 00", 256, 0, 8, 0, 0,
         nullptr, nullptr, 0, false},
        {"empty page", {.fKind = eSimFaultKind::kEmptyPageOnSelector1}, "5A 00 20 01 00 00 00 00 2E 00", 46, 0, 0, 0, 38,
         nullptr, nullptr, 0, false},
        {"platform failure", {.fKind = eSimFaultKind::kPlatformFailure, .fValue = 0x12345}, "12 00 00 00 60 00", 96, 0x2345,
         0, 0, 96, "CHWInterfaceSCSITaskMac::SendCommand(0x12...) ExecuteTaskSync returned 12345",
         "CHWInterfaceSCSITaskMac::SendCommand error 74565\n", 0, false},
        {"held elsewhere", {.fKind = eSimFaultKind::kHeldElsewhere}, "12 00 00 00 60 00", 96, -1, 0, 0, 0,
         "CHWInterfaceSCSITaskMac::SendCommand(0x12...) no task 0 res -1\n", nullptr, 0, false},
        {"slow command", {.fKind = eSimFaultKind::kDelay, .fValue = 500}, "12 00 00 00 60 00", 96, 0, 0, 0, 0, nullptr,
         nullptr, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sTransportScene scene;
        scene.fSim.Back().Faults().Add(c.fFault);
        CHWInterfaceSCSITaskMac hw;
        hw.SetDeviceID(CDeviceID(9, 0));
        std::vector<uint8_t> buffer(c.fLength);
        const int64_t before = scene.fSim.Clock().Peek();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Send(hw, c.fCdb, buffer.data(), c.fLength), c.fResult);
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_GE(scene.fSim.Clock().Peek() - before, c.fAtLeastMs);
        EXPECT_EQ(hw.GetStatus(), c.fStatus);
        EXPECT_EQ(hw.PopEvent(), c.fEvent);
        // A refused send ran no task and has no residual of its own; the held-elsewhere row is the
        // one that skips this check.
        if (c.fResult >= 0)
            EXPECT_EQ(hw.GetLastResidual(), c.fResidual);
        EXPECT_EQ(hw.IsDeviceLost(), c.fLost);
        const auto log = TakeLogEntries();
        // Rows without a log line are checked strictly: apart from the connecting entry nothing
        // may be logged.
        if (c.fLog)
            EXPECT_TRUE(LogHas(log, c.fLog)) << (log.empty() ? "(nothing logged)" : log.back());
        else
            EXPECT_EQ(log, std::vector<std::string>{"SendCommand: Connecting"});
        EXPECT_EQ(error, c.fError ? c.fError : "");
    }
}

TEST(ScsiTaskTransportFaults, SkipAndCountDecideWhichCommandsAFaultMeets)
{
    const struct {
        const char* fWhat;
        // Matching commands that pass before the fault sets in. With skip 2 and count 1 the third
        // 0xDF gets status 8 and the fourth is answered normally again; a count of -1 does not run
        // out.
        int32_t fSkip;
        int32_t fCount;
        std::vector<uint16_t> fStatuses;
    } cases[] = {
        {"two let through", 2, 1, {0, 0, 8, 0, 0}},
        {"three times", 0, 3, {8, 8, 8, 0, 0}},
        {"always", 0, -1, {8, 8, 8, 8, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sTransportScene scene;
        scene.fSim.Back().Faults().Add(
            sSimFault{.fOpcode = 0xDF, .fSkip = c.fSkip, .fKind = eSimFaultKind::kBusyStatus, .fCount = c.fCount});
        CHWInterfaceSCSITaskMac hw;
        hw.SetDeviceID(CDeviceID(9, 0));
        std::vector<uint16_t> statuses;
        uint8_t bytes[36];
        for (size_t i = 0; i < c.fStatuses.size(); ++i) {
            // Sent in between to show that other opcodes do not use up the skip. If they did, skip
            // 2 would be spent after the first round and the fault would strike in the second
            // instead of the third.
            EXPECT_EQ(Send(hw, "12 00 00 00 24 00", bytes, sizeof(bytes)), 0);   // never matches
            EXPECT_EQ(hw.GetStatus(), 0);
            EXPECT_EQ(Send(hw, "DF 00 00 00 02 00", bytes, 2), 0);
            statuses.push_back(hw.GetStatus());
        }
        EXPECT_EQ(statuses, c.fStatuses);
    }
}

// The fetcher and the main thread talk to one back at once, each through its own interface.
TEST_F(ScsiTaskTransport, TwoThreadsSendToOneBack)
{
    constexpr int32_t kRounds = 100;
    Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t l) { return Fill(bytes, l, 0x33); });
    // Runs on both threads, each counting failures in an int of its own that is read after the
    // join. Each call makes its own interface, because a single interface refuses a second
    // synchronous command while one is running.
    auto talk = [](int32_t* failures, bool async) {
        CHWInterfaceSCSITaskMac hw;
        hw.SetDeviceID(CDeviceID(9, 0));
        std::vector<uint8_t> data(8192);
        for (int32_t round = 0; round < kRounds; ++round) {
            if (Send(hw, "12 00 00 00 60 00", data.data(), 96) != 0 || hw.GetStatus() != 0)
                ++*failures;
            const int16_t read = hw.BuildAndSend(0x28, 0x01000000, uint32_t(data.size()), data.data(), async, 0);
            // Polls only a read that has started; one that failed to start would not complete, and
            // the loop would not end.
            while (async && read == 1 && !hw.IsCommandComplete()) {
            }
            if (read != (async ? 1 : 0) || hw.GetStatus() != 0 || data.back() != 0x33)
                ++*failures;
        }
    };
    int32_t failures[2] = {};
    std::thread fetcher(talk, &failures[0], true);
    talk(&failures[1], false);
    fetcher.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    // Two threads with two commands a round over 100 rounds make 400 lines, so no command was
    // refused or sent twice.
    EXPECT_EQ(Wire().size(), size_t(4 * kRounds));
}
