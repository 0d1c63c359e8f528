/*
 * Checks the command interface's own logic, with no device behind it: building command blocks, the
 * event queue, the walk over addresses, busy detection, resending and completion callbacks. Most
 * tests make a recorder that overrides the sending step, set the result it is to answer, call the
 * base class and compare what was recorded. The recorder also passes each command to
 * RememberCommand, because resending and the busy check fall back on that stored command. The last
 * tests use the virtual interface, alone and behind a camera driver.
 */
#include "UCameraHW.h"
#include "UHWInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One command as sent. The block is copied, since the sender's pointer need only be good during
// the call; the data buffer is kept as a bare pointer and compared by address.
struct sSent {
    std::vector<uint8_t> fCdb;
    uint32_t fLength;
    void* fBuffer;
    bool fAsync;
};

// Keeps what it is asked to send and answers a result chosen by the test; remembers each command
// as the platform transport does. Selections and key refreshes are recorded in order.
class CRecordingInterface : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async) override
    {
        // The transport sends six bytes for groups 0 and 6 and ten for every other opcode.
        const size_t bytes = CdbLength(cdb) == 6 ? 6 : 10;
        // CdbLength gives 12 for 0xA0 to 0xBF, but ten bytes are copied for these too, so the 0xBF
        // row of SendsGoldenBlocks expects ten.
        fSent.push_back({std::vector<uint8_t>(cdb, cdb + bytes), length, buffer, async});
        // Remembered whatever fResult is, so a failing command is stored as well.
        RememberCommand(cdb, length, buffer, async);
        return fResult;
    }
    bool SelectDevice(const CDeviceID& id, int32_t arg) override
    {
        // Logged before the base class decides, so a refused selection shows up in fCalls too.
        fCalls.push_back("select " + id.Print());
        return CHWInterface::SelectDevice(id, arg);
    }
    void RefreshDeviceKey() override { fCalls.push_back("refresh"); }
    int32_t SelectKind(int32_t kind, int32_t arg) override
    {
        return fKindRefused ? 1 : CHWInterface::SelectKind(kind, arg);
    }

    // Plants a last command without sending it: the busy tests choose opcode, length and buffer,
    // and fSent stays empty. Bytes 1 to 9 of the block are zero.
    void SetLastCommand(uint8_t opcode, uint32_t length, void* buffer)
    {
        const uint8_t cdb[10] = {opcode};
        RememberCommand(cdb, length, buffer, false);
    }

    std::vector<sSent> fSent;
    std::vector<std::string> fCalls;
    int16_t fResult = 0;
    bool fKindRefused = false;
};

// Wraps a byte list in a call, because the parentheses keep a macro such as EXPECT_EQ from
// splitting its arguments at the commas between the bytes.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes)
{
    return bytes;
}

// Ten-byte blocks hold fByte1 in byte 1, the address in bytes 2 to 5 and the length in 6 to 8,
// high byte first. Six-byte blocks hold the address in bytes 1 to 3 and the length in byte 4, with
// no room for fByte1: the 0xDF row passes 5, yet byte 1 is 0x12.
TEST(HWInterfaceBuildAndSend, SendsGoldenBlocks)
{
    // Never filled or read; only its address is compared, so the lengths in the table may exceed
    // four bytes.
    uint8_t buffer[4];
    const struct {
        uint8_t fOpcode;
        uint32_t fAddress;
        uint32_t fLength;
        uint8_t fByte1;
        std::vector<uint8_t> fCdb;
    } cases[] = {
        {0x28, 0x01020304, 0xABCDEF, 5, Bytes({0x28, 0x05, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD, 0xEF, 0x00})},
        {0xDF, 0x123456, 2, 5, Bytes({0xDF, 0x12, 0x34, 0x56, 0x02, 0x00})},
        // Six bytes keep the low 24 bits of the address and the low byte of the length.
        {0xC0, 0xFF010203, 0x1234, 9, Bytes({0xC0, 0x01, 0x02, 0x03, 0x34, 0x00})},
        {0x1F, 7, 1, 0, Bytes({0x1F, 0x00, 0x00, 0x07, 0x01, 0x00})},
        // Ten bytes keep the low 24 bits of the length.
        {0xE7, 0x00000010, 0x01000020, 3, Bytes({0xE7, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00})},
        {0x20, 1, 1, 0, Bytes({0x20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00})},
        {0xBF, 1, 1, 0, Bytes({0xBF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fOpcode));
        CRecordingInterface hw;
        // An unusual result shows that the sender's answer is handed back unchanged.
        hw.fResult = -3;
        EXPECT_EQ(hw.BuildAndSend(c.fOpcode, c.fAddress, c.fLength, buffer, true, c.fByte1), -3);
        ASSERT_EQ(hw.fSent.size(), 1u);
        EXPECT_EQ(hw.fSent[0].fCdb, c.fCdb);
        // The transport gets the whole length even where the block cuts it: for 0xC0, byte 4 is
        // 0x34 while fLength stays 0x1234.
        EXPECT_EQ(hw.fSent[0].fLength, c.fLength);
        EXPECT_EQ(hw.fSent[0].fBuffer, buffer);
        EXPECT_TRUE(hw.fSent[0].fAsync);
    }
}

TEST(HWInterfaceBlocks, LengthAndDirectionOfEveryOpcode)
{
    // 0xF0 belongs here because the blocks in the loop have a zero in byte 7; the last loop of
    // this test covers its other direction.
    const std::set<int> dataOut = {0x0A, 0x24, 0x2A, 0x3B, 0x55, 0xD8, 0xE0, 0xE2, 0xE4, 0xE9, 0xF0};
    for (int opcode = 0; opcode < 256; ++opcode) {
        SCOPED_TRACE(opcode);
        // The length follows the top three bits of the opcode, so it changes at multiples of 0x20:
        // 0x1F gives 6, 0x20 gives 10, 0xBF gives 12 and 0xC0 gives 6 again.
        const int32_t expected = opcode < 0x20 ? 6 : opcode < 0x60 ? 10 : opcode < 0xA0 ? 6 : opcode < 0xC0 ? 12
                                                : opcode < 0xE0 ? 6 : 10;
        const uint8_t cdb[12] = {uint8_t(opcode)};
        EXPECT_EQ(CHWInterface::CdbLength(cdb), expected);
        EXPECT_EQ(CHWInterface::IsDataOut(cdb), dataOut.count(opcode) == 1);
    }
    // These vectors hold a single byte, so the length has to come from the opcode alone.
    EXPECT_EQ(CHWInterface::CdbLength(Bytes({0xA8}).data()), 12);
    EXPECT_EQ(CHWInterface::CdbLength(Bytes({0xE7}).data()), 10);
    // A vendor word is read when byte 7 is 4 and written otherwise.
    for (uint8_t byte7 : {0, 1, 4, 5, 0xFF}) {
        SCOPED_TRACE(int(byte7));
        const uint8_t cdb[10] = {0xF0, 0, 0, 0, 0, 0, 0, byte7};
        EXPECT_EQ(CHWInterface::IsDataOut(cdb), byte7 != 4);
    }
}

TEST(HWInterfaceEvents, QueueKeepsOrderAndRemovesEveryOccurrence)
{
    CRecordingInterface hw;
    EXPECT_EQ(hw.EventCount(), 0);
    // An empty queue answers 0, so a queued code of 0 could not be told from it by PopEvent alone.
    EXPECT_EQ(hw.PopEvent(), 0u);
    hw.PushEvent(5);
    hw.PushEvent(7);
    hw.PushEvent(5);
    EXPECT_TRUE(hw.HasEvent(5));
    // Takes out both fives, the one before and the one after the 7.
    hw.RemoveEvent(5);
    EXPECT_FALSE(hw.HasEvent(5));
    EXPECT_EQ(hw.EventCount(), 1);
    EXPECT_EQ(hw.PopEvent(), 7u);
    EXPECT_EQ(hw.PopEvent(), 0u);

    // The reserved room is no limit.
    for (uint32_t code = 1; code <= 100; ++code)
        hw.PushEvent(code * 3);
    EXPECT_EQ(hw.EventCount(), 100);
    for (uint32_t code = 1; code <= 100; ++code)
        ASSERT_EQ(hw.PopEvent(), code * 3);
    // The loop above has emptied the queue, so one event is put back to give ClearEvents something
    // to remove.
    hw.PushEvent(0x0504);
    hw.ClearEvents();
    EXPECT_EQ(hw.EventCount(), 0);
}

TEST(HWInterfaceAddress, DeviceIdAdvancesThroughKindsAndIndexes)
{
    const struct {
        int32_t fKind, fIndex;
        int32_t fNextKind, fNextIndex;
        bool fResult;
    } cases[] = {
        {0, 0, 0, 1, true},
        {0, 7, 1, 0, true},
        {1, 7, 2, 0, false},
        {0, 9, 1, 0, true},                     // already past the maximum index
    };
    for (const auto& c : cases) {
        CDeviceID id(c.fKind, c.fIndex);
        SCOPED_TRACE(id.Print());
        // Both limits are inclusive. From 0-7 the index wraps to 0 and the kind goes up to 1; from
        // 1-7 the id still moves, to 2-0, but the answer is false, so after false it lies past the
        // end.
        EXPECT_EQ(id.Advance(1, 7), c.fResult);
        EXPECT_EQ(id, CDeviceID(c.fNextKind, c.fNextIndex));
    }
}

TEST(HWInterfaceAddress, DeviceIdComparesKindAndIndexOnly)
{
    CDeviceID id(3, 7);
    // Set on one side only: the ids must still compare equal, while a copy has to carry the unit
    // along.
    id.SetUnit(2);
    EXPECT_EQ(id.Print(), "3-7");
    EXPECT_EQ(id, CDeviceID(3, 7));
    EXPECT_FALSE(id == CDeviceID(3, 8));
    EXPECT_FALSE(id == CDeviceID(4, 7));
    const CDeviceID copy = id;
    EXPECT_EQ(copy.GetUnit(), 2);
    EXPECT_EQ(CDeviceID(-1, 7).Print(), "-1-7");
    EXPECT_EQ(CDeviceID().GetUnit(), 0);
}

TEST(HWInterfaceAddress, WalkSkipsOwnIndexAndEndsPastTheLastKind)
{
    CRecordingInterface hw;
    EXPECT_FALSE(hw.NextDevice());
    EXPECT_FALSE(hw.SelectDevice(CDeviceID(0, 0), 0));
    EXPECT_EQ(hw.GetDeviceID(), CDeviceID(0, 0));

    // Kinds and indexes now run up to 1 and 8. The walk advances before it selects, so the
    // starting address 0-0 is not visited but 1-0 is. Index 7, the interface's own by default, is
    // left out in both kinds, which gives 7 + 8 = 15 addresses.
    hw.SetAddressLimits(1, 8);
    std::vector<std::string> walked;
    while (hw.NextDevice())
        walked.push_back(hw.GetDeviceID().Print());
    const std::vector<std::string> expected = {"0-1", "0-2", "0-3", "0-4", "0-5", "0-6", "0-8",
                                               "1-0", "1-1", "1-2", "1-3", "1-4", "1-5", "1-6", "1-8"};
    EXPECT_EQ(walked, expected);

    // Selection: the own index and indexes past the maximum are refused.
    EXPECT_TRUE(hw.SelectDevice(CDeviceID(1, 8), 0));
    EXPECT_FALSE(hw.SelectDevice(CDeviceID(1, 7), 0));
    EXPECT_FALSE(hw.SelectDevice(CDeviceID(1, 9), 0));
}

TEST(HWInterfaceAddress, KindIsSelectedOnlyWhenItChanges)
{
    CRecordingInterface hw;
    hw.SetAddressLimits(3, 8);
    EXPECT_TRUE(hw.SelectDevice(CDeviceID(2, 1), 0));
    // From here on SelectKind would answer 1, so a selection that succeeds proves it was not
    // called.
    hw.fKindRefused = true;
    EXPECT_TRUE(hw.SelectDevice(CDeviceID(2, 3), 0));    // same kind: not asked again
    // Kind 3 is within the limits, so the refusal can only come from SelectKind.
    EXPECT_FALSE(hw.SelectDevice(CDeviceID(3, 1), 0));
}

TEST(HWInterfaceBusy, FourFFBytesOfAReadMeanBusy)
{
    const uint8_t busy[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Differs from the busy pattern in its last byte only, so a check of fewer than four bytes
    // would take it for busy.
    const uint8_t data[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    const struct {
        const char* fWhat;
        bool fSelfReports;
        uint8_t fOpcode;
        const uint8_t* fBuffer;
        bool fBusy;
    } cases[] = {
        {"read answered with FF FF FF FF", false, 0x28, busy, true},
        {"data that only begins with FF", false, 0x28, data, false},
        {"a write", false, 0x2A, busy, false},
        {"a device that reports busy itself", true, 0x28, busy, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRecordingInterface hw;
        hw.SetSelfReportsBusy(c.fSelfReports);
        EXPECT_EQ(hw.CheckBusyData(c.fOpcode, c.fBuffer), c.fBusy);
        // 8 is the SCSI status BUSY. No command is sent here, so CheckBusyData itself must have
        // set it.
        EXPECT_EQ(hw.GetStatus(), c.fBusy ? 8 : 0);
        EXPECT_EQ(hw.IsBusyStatus(), c.fBusy);
    }
}

TEST(HWInterfaceBusy, FallsBackToTheLastCommand)
{
    CRecordingInterface hw;
    hw.SetSelfReportsBusy(false);
    uint8_t busy[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    hw.SetLastCommand(0x28, sizeof(busy), busy);
    // Opcode 0 and a null buffer each mean the remembered value. They are replaced independently,
    // which the calls below test by passing just one of them.
    EXPECT_TRUE(hw.CheckBusyData(0, nullptr));
    hw.SetStatus(0);
    EXPECT_FALSE(hw.CheckBusyData(0x2A, nullptr));      // the stored buffer, but a write
    uint8_t other[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    hw.SetLastCommand(0x2A, sizeof(busy), busy);
    EXPECT_FALSE(hw.CheckBusyData(0, other));           // the stored opcode, a write
    // The opcode passed in wins over the stored 0x2A, so the same four bytes now count as busy.
    EXPECT_TRUE(hw.CheckBusyData(0x28, other));
}

TEST(HWInterfaceBusy, ShortReadIsNotLookedAtPastItsEnd)
{
    CRecordingInterface hw;
    hw.SetSelfReportsBusy(false);
    // A two-byte status read: the block is exactly two bytes, so AddressSanitizer catches any
    // read past it. Four FF bytes beyond it must not count either.
    std::vector<uint8_t> memory = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    hw.SetLastCommand(0x28, 2, memory.data());
    EXPECT_FALSE(hw.CheckBusyData(0, nullptr));
    // A heap block of exactly two bytes. Reading too far in the vector above would stay inside its
    // allocation and go unreported.
    auto twoBytes = std::make_unique<uint8_t[]>(2);
    twoBytes[0] = twoBytes[1] = 0xFF;
    hw.SetLastCommand(0x28, 2, twoBytes.get());
    EXPECT_FALSE(hw.CheckBusyData(0, nullptr));
    // The length would allow the check, but neither the argument nor the stored command supplies a
    // buffer.
    hw.SetLastCommand(0x28, 4, nullptr);
    EXPECT_FALSE(hw.CheckBusyData(0, nullptr));
    EXPECT_EQ(hw.GetStatus(), 0);
}

TEST(HWInterfaceCommands, ResendsTheLastCommandWithANewFlag)
{
    CRecordingInterface hw;
    uint8_t buffer[16];
    hw.BuildAndSend(0x28, 0x0A0B0C0D, 16, buffer, false, 1);
    hw.fResult = 1;
    // The first send was answered with 0 and had the flag false, so 1 and true must belong to this
    // call, while block, length and buffer come from the remembered command.
    EXPECT_EQ(hw.ResendLastCommand(true), 1);
    ASSERT_EQ(hw.fSent.size(), 2u);
    EXPECT_EQ(hw.fSent[1].fCdb, hw.fSent[0].fCdb);
    EXPECT_EQ(hw.fSent[1].fLength, 16u);
    EXPECT_EQ(hw.fSent[1].fBuffer, buffer);
    EXPECT_TRUE(hw.fSent[1].fAsync);
}

// Handed to the callbacks as their data pointer. Only InstallNext uses fInterface, so it must be
// set before that one fires.
struct sCallbackLog {
    int fCalls = 0;
    uint16_t fStatus = 0;
    CHWInterface* fInterface = nullptr;
};

void CountCall(void* data, uint16_t status)
{
    auto* log = static_cast<sCallbackLog*>(data);
    ++log->fCalls;
    log->fStatus = status;
}

void InstallNext(void* data, uint16_t status)
{
    auto* log = static_cast<sCallbackLog*>(data);
    CountCall(data, status);
    // This runs inside FireCompletion, which therefore has to drop the old callback before calling
    // it; dropping it afterwards would remove the one installed here.
    log->fInterface->SetCompletionCallback(&CountCall, data);
}

TEST(HWInterfaceCommands, CompletionCallbackRunsOnce)
{
    CRecordingInterface hw;
    sCallbackLog log;
    log.fInterface = &hw;
    hw.FireCompletion();                                // nothing installed
    hw.SetCompletionCallback(&CountCall, &log);
    hw.SetStatus(2);
    hw.FireCompletion();
    EXPECT_EQ(log.fCalls, 1);
    EXPECT_EQ(log.fStatus, 2);
    hw.FireCompletion();
    EXPECT_EQ(log.fCalls, 1);

    // A callback that installs the next one keeps it.
    hw.SetCompletionCallback(&InstallNext, &log);
    hw.FireCompletion();
    hw.FireCompletion();
    hw.FireCompletion();
    // One call from the first part, one through InstallNext and one from the CountCall it
    // installed. The third firing finds nothing.
    EXPECT_EQ(log.fCalls, 3);
}

TEST(HWInterfaceCommands, SettingTheIdSelectsThenRefreshesTheKey)
{
    CRecordingInterface hw;
    hw.SetDeviceID(CDeviceID(9, 2));
    EXPECT_EQ(hw.GetDeviceID(), CDeviceID(9, 2));
    // Comparing the whole vector checks the order too: selection first, then one refresh.
    EXPECT_EQ(hw.fCalls, (std::vector<std::string>{"select 9-2", "refresh"}));
}

TEST(HWInterfaceCommands, InquiryAcceptsZeroAndE112)
{
    // As an int16_t, 0xE112 is -7918. 0x6112 differs from it only in the top bit, so the
    // comparison must not ignore the sign.
    const struct {
        int16_t fResult;
        bool fAccepted;
    } cases[] = {{0, true}, {int16_t(0xE112), true}, {-1, false}, {1, false}, {0x6112, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fResult);
        CRecordingInterface hw;
        hw.fResult = c.fResult;
        uint8_t buffer[96];
        EXPECT_EQ(hw.Inquiry(buffer, sizeof(buffer)), c.fAccepted);
        ASSERT_EQ(hw.fSent.size(), 1u);
        // 0x12 is INQUIRY, and byte 4 carries the buffer size, 0x60 = 96.
        EXPECT_EQ(hw.fSent[0].fCdb, Bytes({0x12, 0x00, 0x00, 0x00, 0x60, 0x00}));
        EXPECT_EQ(hw.fSent[0].fLength, 96u);
        EXPECT_EQ(hw.fSent[0].fBuffer, buffer);
        EXPECT_FALSE(hw.fSent[0].fAsync);
    }
}

TEST(HWInterfaceCommands, DefaultsOfTheBase)
{
    CRecordingInterface hw;
    EXPECT_EQ(hw.GetTimeout(), 10000u);
    EXPECT_EQ(hw.MaxTransferSize(), 0x100000u);
    EXPECT_TRUE(hw.GetSelfReportsBusy());
    EXPECT_EQ(hw.GetOwnIndex(), 7);
    EXPECT_FALSE(hw.IsVirtual());
    EXPECT_FALSE(hw.IsDeviceLost());
    EXPECT_FALSE(hw.IsCommandComplete());
    EXPECT_FALSE(hw.IsOptionSet());
    EXPECT_FALSE(hw.IsConnected());
    EXPECT_TRUE(hw.Connect());
    EXPECT_TRUE(hw.IsConnected());
    EXPECT_TRUE(hw.Disconnect());
    EXPECT_FALSE(hw.IsConnected());
    hw.SetCommandComplete(true);
    EXPECT_TRUE(hw.IsCommandComplete());
}

TEST(HWInterfaceVirtual, AnswersEveryCommandWithoutTouchingTheBuffer)
{
    CHWInterfaceVirtual hw;
    EXPECT_TRUE(hw.IsVirtual());
    EXPECT_EQ(hw.GetDeviceID(), CDeviceID(0, 8));
    // The fill pattern would show a change made by clearing the buffer or by writing FF bytes.
    std::vector<uint8_t> buffer(64, 0xA5);
    for (int opcode = 0; opcode < 256; ++opcode)
        ASSERT_EQ(hw.BuildAndSend(uint8_t(opcode), 0x1234, uint32_t(buffer.size()), buffer.data(), opcode & 1, 0), 0);
    // Inquiry succeeds although the buffer gets no inquiry data, so success on this interface says
    // nothing about the contents.
    EXPECT_TRUE(hw.Inquiry(buffer.data(), 36));
    EXPECT_EQ(hw.ResendLastCommand(true), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xA5));
}

TEST(HWInterfaceOption, CameraHWForwardsTheOptionToItsInterface)
{
    CCameraHW camera;
    camera.SetInterfaceOption(5);                       // no interface: nothing to set
    CHWInterfaceVirtual hw;
    camera.SetInterface(&hw);
    camera.SetInterfaceOption(5);
    EXPECT_EQ(hw.GetOption(), 5);
    EXPECT_TRUE(hw.IsOptionSet());
    // hw was declared after camera and is destroyed first, so the camera must let go of its
    // pointer before the scope ends.
    camera.SetInterface(nullptr);
}

} // namespace
