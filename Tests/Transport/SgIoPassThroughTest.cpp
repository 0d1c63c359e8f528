// The Linux pass-through against a fake table of system calls: what goes into each SG_IO
// request, how every answer becomes the transport's status, and the descriptor's life.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UScsiTaskRegistry.h"
#include "USgIoPassThrough.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <scsi/sg.h>

namespace {

constexpr int kFd = 42;

// What the fake device answers to one request.
struct sAnswer {
    // The tests fill this struct by position, as {status, host, driver, sense, resid, fill}, so
    // moving a field changes what their answers mean. Leaving out the last value keeps the 0xA5
    // fill.
    uint8_t fStatus = 0;
    uint16_t fHost = 0;
    uint16_t fDriver = 0;
    std::vector<uint8_t> fSense;
    int fResid = 0;
    uint8_t fFill = 0xA5;                       // written into a buffer the device fills
};

// A request as the fake saw it.
struct sSeen {
    int fInterfaceId = 0;
    int fDirection = 0;
    unsigned fCmdLen = 0;
    unsigned fLength = 0;
    unsigned fSenseMax = 0;
    unsigned fTimeout = 0;
    // A copy, because the header holds just a pointer to the caller's block, which may be gone
    // when the test looks.
    std::vector<uint8_t> fCdb;
};

// The system behind the pass-through: one device node with the answers a test gives it.
struct sFakeSystem {
    int fOpenErrno = 0;                         // 0: open succeeds with kFd
    int fSgIoErrno = 0;
    int fWriteErrno = 0;
    int fSectGetErrno = 0;
    int fSectGetAnswer = 0;
    bool fReady = false;                        // poll finds an answer to read
    sAnswer fAnswer;

    std::vector<std::string> fOpened;           // path and flags of each open
    std::vector<int> fOpenFlags;
    int fCloses = 0;
    int fReads = 0;
    int fPolls = 0;
    std::vector<sSeen> fRequests;               // SG_IO and written requests alike
    sg_io_hdr_t fWritten{};                     // the request written and not yet read

    // The returned functions keep a pointer to this object, so it must stay where it is and
    // outlive the pass-through that calls them. Failures are played the way the system reports
    // them, with -1 returned and the cause in errno.
    sSgIoCalls Calls()
    {
        sSgIoCalls calls;
        calls.fOpen = [this](const char* path, int flags) {
            fOpened.push_back(path);
            fOpenFlags.push_back(flags);
            if (fOpenErrno != 0) {
                errno = fOpenErrno;
                return -1;
            }
            return kFd;
        };
        calls.fClose = [this](int fd) {
            EXPECT_EQ(fd, kFd);
            ++fCloses;
            return 0;
        };
        calls.fIoctl = [this](int fd, unsigned long request, void* argument) {
            EXPECT_EQ(fd, kFd);
            // Answered apart from SG_IO and left out of fRequests, so that a count of requests
            // means commands sent to the device.
            if (request == BLKSECTGET) {
                if (fSectGetErrno != 0) {
                    errno = fSectGetErrno;
                    return -1;
                }
                *static_cast<int*>(argument) = fSectGetAnswer;
                return 0;
            }
            EXPECT_EQ(request, static_cast<unsigned long>(SG_IO));
            auto& header = *static_cast<sg_io_hdr_t*>(argument);
            Record(header);
            if (fSgIoErrno != 0) {
                errno = fSgIoErrno;
                return -1;
            }
            Answer(header, header);
            return 0;
        };
        calls.fWrite = [this](int fd, const void* buffer, size_t length) -> long {
            EXPECT_EQ(fd, kFd);
            EXPECT_EQ(length, sizeof(sg_io_hdr_t));
            // A failed write returns before Record, unlike a failed SG_IO call, which is recorded
            // first; a refused write therefore leaves no request behind.
            if (fWriteErrno != 0) {
                errno = fWriteErrno;
                return -1;
            }
            // Copies the header but not what it points to: the block, data and sense buffers
            // remain the caller's and have to stay valid until the answer is read.
            std::memcpy(&fWritten, buffer, sizeof(fWritten));
            Record(fWritten);
            return long(length);
        };
        // Ignores the time limit and returns at once, so a test decides through fReady, not
        // through waiting, when an answer exists.
        calls.fPoll = [this](pollfd* fds, unsigned long count, int) {
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(fds[0].fd, kFd);
            ++fPolls;
            fds[0].revents = fReady ? POLLIN : 0;
            return fReady ? 1 : 0;
        };
        calls.fRead = [this](int fd, void* buffer, size_t length) -> long {
            EXPECT_EQ(fd, kFd);
            ++fReads;
            if (!fReady) {
                errno = EAGAIN;
                return -1;
            }
            // One setting of fReady gives one answer; a second read would fail with EAGAIN.
            fReady = false;
            Answer(fWritten, *static_cast<sg_io_hdr_t*>(buffer));
            return long(length);
        };
        return calls;
    }

    void Record(const sg_io_hdr_t& header)
    {
        sSeen seen;
        seen.fInterfaceId = header.interface_id;
        seen.fDirection = header.dxfer_direction;
        seen.fCmdLen = header.cmd_len;
        seen.fLength = header.dxfer_len;
        seen.fSenseMax = header.mx_sb_len;
        seen.fTimeout = header.timeout;
        seen.fCdb.assign(header.cmdp, header.cmdp + header.cmd_len);
        fRequests.push_back(seen);
    }

    // The driver's side: data into the request's buffer, sense into its sense buffer, the
    // outcome into the header the caller reads.
    void Answer(const sg_io_hdr_t& request, sg_io_hdr_t& answer)
    {
        // Fills the whole buffer even when fResid names missing bytes, so residual checks test the
        // number passed on and not the data.
        if (request.dxfer_direction == SG_DXFER_FROM_DEV && request.dxferp != nullptr)
            std::memset(request.dxferp, fAnswer.fFill, request.dxfer_len);
        // Cut to the room the request offers; sb_len_wr then tells how many bytes were really
        // written.
        const size_t senseBytes = std::min<size_t>(fAnswer.fSense.size(), request.mx_sb_len);
        if (senseBytes > 0)
            std::memcpy(request.sbp, fAnswer.fSense.data(), senseBytes);
        answer.sb_len_wr = uint8_t(senseBytes);
        answer.status = fAnswer.fStatus;
        answer.masked_status = uint8_t((fAnswer.fStatus >> 1) & 0x7f);
        answer.host_status = fAnswer.fHost;
        answer.driver_status = fAnswer.fDriver;
        answer.resid = fAnswer.fResid;
    }
};

// Fixed-format sense data: byte 7 counts the bytes after it, so 10 gives 8 + 10 = 18 in total. Key
// and code sit at bytes 2 and 12, and the transport joins them into an event: 5 and 0x20 become
// 0x0520.
std::vector<uint8_t> Sense(uint8_t key, uint8_t code)
{
    std::vector<uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = code;
    return sense;
}

// One pass-through on the fake, registered as the back (9, 0) and reached by the transport.
class SgIoTransport : public testing::Test {
protected:
    SgIoTransport()
    {
        // The registry is one shared instance; clearing it here and in the destructor keeps a
        // service of one test out of the next.
        CScsiTaskRegistry::Instance().Reset();
        fDevice = std::make_shared<CSgIoPassThrough>("/dev/sg3", fSystem.Calls());
        sScsiService service;
        service.fHandle = 7;
        service.fVendor = "QUELLMAR";
        service.fInterconnect = CScsiTaskRegistry::kFireWire;
        service.fGuid = 0x00609e0000001234;
        service.fDevice = fDevice;
        fId = CScsiTaskRegistry::Instance().RegisterService(service);
        fHw.SetDeviceID(fId);
    }
    ~SgIoTransport() override
    {
        // Closes the device while the fake still exists. The registry then gives up its reference,
        // so the pass-through does not outlive the functions it calls.
        fHw.Disconnect();
        CScsiTaskRegistry::Instance().Reset();
    }

    int16_t Send(std::vector<uint8_t> cdb, void* buffer, uint32_t length, bool async = false)
    {
        cdb.resize(16, 0);
        return fHw.SendCommand(cdb.data(), length, buffer, async);
    }

    CInstalledDebugManager<> fDebug;
    // Has to stay above fDevice: members are destroyed in reverse order, and the pass-through may
    // still call into the fake when it is destroyed.
    sFakeSystem fSystem;
    std::shared_ptr<CSgIoPassThrough> fDevice;
    CDeviceID fId;
    CHWInterfaceSCSITaskMac fHw;
};

} // namespace

TEST(SgIoPassThrough, EveryAnswerMapsToOneTaskStatus)
{
    const struct {
        const char* fWhat;
        sAnswer fAnswer;
        // Host and driver codes count even when the SCSI status is 0x00, as in the time-out rows.
        // The other way round, driver code 0x08 beside status 0x02 does not hide the check
        // condition.
        uint8_t fStatus;
    } cases[] = {
        {"good", {0x00, 0, 0, {}, 0}, kScsiStatusGood},
        {"check condition", {0x02, 0, 0x08, Sense(5, 0x20), 0}, kScsiStatusCheckCondition},
        {"busy", {0x08, 0, 0, {}, 0}, kScsiStatusBusy},
        {"condition met counts as good", {0x04, 0, 0, {}, 0}, kScsiStatusGood},
        {"reservation conflict keeps its number", {0x18, 0, 0, {}, 0}, 0x18},
        {"host: time-out", {0x00, 0x03, 0, {}, 0}, kScsiTaskTimeout},
        {"host: no connection", {0x00, 0x01, 0, {}, 0}, kScsiDeviceNotPresent},
        {"host: bad target", {0x00, 0x04, 0, {}, 0}, kScsiDeviceNotPresent},
        {"host: error", {0x00, 0x07, 0, {}, 0}, kScsiDeliveryFailure},
        {"host: reset", {0x00, 0x08, 0, {}, 0}, kScsiDeliveryFailure},
        {"driver time-out", {0x00, 0, 0x06, {}, 0}, kScsiProtocolTimeout},
        {"short read", {0x00, 0, 0, {}, 100}, kScsiStatusGood},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sFakeSystem system;
        system.fAnswer = c.fAnswer;
        CSgIoPassThrough device("/dev/sg0", system.Calls());
        ASSERT_EQ(device.Open(), 0);
        uint8_t buffer[512] = {};
        sScsiCommand command;
        command.fCdb[0] = 0x28;
        command.fCdbLength = 10;
        command.fDirection = eDataDirection::kFromDevice;
        command.fBuffer = buffer;
        command.fLength = sizeof(buffer);
        sScsiOutcome outcome;
        device.Execute(command, outcome);
        // The call itself worked in each row; a device or host error must show in the task status
        // and not as a platform failure.
        EXPECT_EQ(outcome.fPlatformResult, 0);
        EXPECT_EQ(outcome.fTaskStatus, c.fStatus);
        EXPECT_EQ(outcome.fResidual, uint32_t(c.fAnswer.fResid));
        std::vector<uint8_t> sense(outcome.fSense, outcome.fSense + kScsiSenseLength);
        // Padded with zeros, so a row without sense data demands a sense field that is zero
        // throughout.
        std::vector<uint8_t> expected = c.fAnswer.fSense;
        expected.resize(kScsiSenseLength, 0);
        EXPECT_EQ(sense, expected);
    }
}

TEST_F(SgIoTransport, RequestsCarryTheCommandsDirectionLengthAndLimits)
{
    uint8_t buffer[64] = {};
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fCdb;
        bool fBuffer;
        uint32_t fLength;
        int fDirection;
        // The block length follows the opcode's top three bits: 0xDF >> 5 is 6 and goes with 6
        // bytes, 0xE5 >> 5 is 7 and goes with 10.
        unsigned fCmdLen;
        unsigned fDxferLen;
    } cases[] = {
        {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 64, 0}, true, 64, SG_DXFER_FROM_DEV, 10, 64},
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 0, 0, 0, 64, 0}, true, 64, SG_DXFER_TO_DEV, 10, 64},
        {"0xF0 byte 7 = 0 sends", {0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 16, SG_DXFER_TO_DEV, 10, 16},
        {"0xF0 byte 7 = 4 reads", {0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, true, 16, SG_DXFER_FROM_DEV, 10, 16},
        {"0xDF, group 6", {0xDF, 0x12, 0x34, 0x56, 2, 0}, true, 2, SG_DXFER_FROM_DEV, 6, 2},
        {"0xE5 length 8 without a buffer", {0xE5}, false, 8, SG_DXFER_NONE, 10, 0},
        {"0xA8 goes with ten bytes", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 8}, true, 8, SG_DXFER_FROM_DEV, 10, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Starts each row at zero requests, while fOpened is left to collect over the loop: its
        // single entry at the end shows that the connection was reused.
        fSystem.fRequests.clear();
        ASSERT_EQ(Send(c.fCdb, c.fBuffer ? buffer : nullptr, c.fLength), 0);
        ASSERT_EQ(fSystem.fRequests.size(), 1u);
        const sSeen& seen = fSystem.fRequests[0];
        EXPECT_EQ(seen.fInterfaceId, 'S');
        EXPECT_EQ(seen.fDirection, c.fDirection);
        EXPECT_EQ(seen.fCmdLen, c.fCmdLen);
        EXPECT_EQ(seen.fLength, c.fDxferLen);
        EXPECT_EQ(seen.fSenseMax, 18u);
        EXPECT_EQ(seen.fTimeout, 10000u);
        EXPECT_EQ(seen.fCdb[0], c.fCdb[0]);
    }
    // The device is opened once, exclusively, for writing, without waiting for another holder.
    EXPECT_EQ(fSystem.fOpened, (std::vector<std::string>{"/dev/sg3"}));
    EXPECT_EQ(fSystem.fOpenFlags, (std::vector<int>{O_RDWR | O_EXCL | O_NONBLOCK}));
}

TEST_F(SgIoTransport, CheckConditionBecomesAnEventAndALostDeviceRefusesCommands)
{
    uint8_t buffer[2] = {};
    fSystem.fAnswer = {0x02, 0, 0x08, Sense(5, 0x20), 0};
    EXPECT_EQ(Send({0xDF, 0, 0, 0, 2, 0}, buffer, 2), 0);
    EXPECT_EQ(fHw.GetStatus(), kScsiStatusCheckCondition);
    EXPECT_TRUE(fHw.HasEvent(0x0520));

    fSystem.fAnswer = {0x00, 0x01, 0, {}, 0};  // the target went away
    Send({0x00}, nullptr, 0);
    EXPECT_EQ(fHw.GetStatus(), kScsiDeviceNotPresent);
    EXPECT_TRUE(fHw.IsDeviceLost());
    // The count before and after the refused send must match; -1 alone would not show that nothing
    // reached the device.
    const size_t requests = fSystem.fRequests.size();
    EXPECT_EQ(Send({0x00}, nullptr, 0), -1);
    EXPECT_EQ(fSystem.fRequests.size(), requests);
}

TEST_F(SgIoTransport, AFailedCallGivesTheNegatedErrnoAndALogLine)
{
    fSystem.fSgIoErrno = EINVAL;
    uint8_t buffer[8] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Send({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, buffer, 8), -EINVAL);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("CHWInterfaceSCSITaskMac::SendCommand error -22"), std::string::npos);
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "SG_IO 0x28 on /dev/sg3 failed, errno 22"));
    // The same -22 printed as 32-bit hexadecimal: 0x100000000 - 0x16 = 0xffffffea.
    EXPECT_TRUE(LogHas(log, "ExecuteTaskSync returned ffffffea"));
    // A failed call is never a good end.
    EXPECT_EQ(fHw.GetStatus(), kScsiDeliveryFailure);
    EXPECT_FALSE(fHw.IsDeviceLost());

    // The node of a device that went away: the device is lost.
    fSystem.fSgIoErrno = ENODEV;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Send({0x00}, nullptr, 0), -ENODEV);
    testing::internal::GetCapturedStderr();
    // ENODEV is treated like a target that went away and sets the lost flag, which EINVAL above
    // left clear.
    EXPECT_EQ(fHw.GetStatus(), kScsiDeviceNotPresent);
    EXPECT_TRUE(fHw.IsDeviceLost());
}

TEST_F(SgIoTransport, AnotherHolderKeepsTheDeviceUnconnected)
{
    fSystem.fOpenErrno = EBUSY;
    EXPECT_FALSE(fHw.Connect());
    EXPECT_FALSE(fHw.IsConnected());
    EXPECT_EQ(Send({0x00}, nullptr, 0), -1);
    EXPECT_TRUE(fSystem.fRequests.empty());
    // EBUSY gets a code of its own instead of the negated errno, so a caller can tell another
    // holder from a failed open; EACCES and EPERM below come back as -errno.
    EXPECT_EQ(fDevice->Open(), kScsiHeldElsewhere);

    // A node the user may not open says so, with the node and what to do about it.
    for (const int refused : {EACCES, EPERM}) {
        fSystem.fOpenErrno = refused;
        TakeLogEntries();
        EXPECT_EQ(fDevice->Open(), -refused);
        const auto log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "CSgIoPassThrough: open /dev/sg3 failed, errno " + std::to_string(refused) +
                                    ": permission denied"));
        EXPECT_TRUE(LogHas(log, "70-zevrin-razar-backs.rules"));
    }
    // The rule it names ships with the resources and hands the nodes to that group.
    const char* resources = std::getenv("ZR_RESOURCES");
    // ZR_RESOURCES has to be set in the environment of the test run. The test stops here without
    // it, because the string below cannot be built from a null pointer.
    ASSERT_NE(resources, nullptr);
    std::ifstream rules(std::string(resources) + "/udev/70-zevrin-razar-backs.rules");
    const std::string text((std::istreambuf_iterator<char>(rules)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("SUBSYSTEM==\"scsi_generic\""), std::string::npos);
    EXPECT_NE(text.find("GROUP=\"plugdev\""), std::string::npos);
    fSystem.fOpenErrno = 0;
    EXPECT_EQ(fDevice->Open(), 0);
    EXPECT_EQ(fDevice->Open(), kScsiAlreadyOpenHere);
}

TEST_F(SgIoTransport, TheDevicesLimitCapsTheTransfer)
{
    // The generic driver answers BLKSECTGET in bytes.
    const struct {
        // The smaller of this answer and the transport's own 2048000 wins: 65536 stays, while 4
        // MiB = 4194304 is cut. A 0 or a failed call sets no limit, so the 65536 in the ENOTTY row
        // has no effect.
        int fAnswer;
        int fErrno;
        uint32_t fMax;
    } cases[] = {
        {65536, 0, 65536},
        {131072, 0, 131072},
        {4 * 1024 * 1024, 0, 2048000},
        {0, 0, 2048000},
        {65536, ENOTTY, 2048000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fAnswer);
        fSystem.fSectGetAnswer = c.fAnswer;
        fSystem.fSectGetErrno = c.fErrno;
        ASSERT_TRUE(fHw.Connect());
        EXPECT_EQ(fHw.MaxTransferSize(), c.fMax);
        ASSERT_TRUE(fHw.Disconnect());
    }
}

namespace {

struct sDone {
    int fCount = 0;
    uint16_t fStatus = 0xFFFF;
};

void Done(void* data, uint16_t status)
{
    auto* done = static_cast<sDone*>(data);
    ++done->fCount;
    done->fStatus = status;
}

} // namespace

TEST_F(SgIoTransport, AnAsynchronousCommandIsWrittenPolledAndReadOnce)
{
    uint8_t buffer[32] = {};
    sDone done;
    fHw.SetCompletionCallback(&Done, &done);
    // 0x3C differs from the default fill, and the residual of 4 has to come through the header
    // that is read back.
    fSystem.fAnswer = {0x00, 0, 0, {}, 4, 0x3C};
    ASSERT_EQ(Send({0x28, 0, 0, 0, 0, 0, 0, 0, 32, 0}, buffer, 32, true), 1);
    ASSERT_EQ(fSystem.fRequests.size(), 1u);
    EXPECT_EQ(fSystem.fRequests[0].fDirection, SG_DXFER_FROM_DEV);

    // Each question costs one poll and no read: a read before the answer is there would fail with
    // EAGAIN.
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_FALSE(fHw.IsCommandComplete());
    EXPECT_EQ(fSystem.fPolls, 3);
    EXPECT_EQ(fSystem.fReads, 0);
    EXPECT_EQ(done.fCount, 0);

    fSystem.fReady = true;
    EXPECT_TRUE(fHw.IsCommandComplete());
    // The second question must be answered from the finished state: another read would find
    // nothing, and another callback would report the command twice.
    EXPECT_TRUE(fHw.IsCommandComplete());
    EXPECT_EQ(fSystem.fReads, 1);
    EXPECT_EQ(done.fCount, 1);
    EXPECT_EQ(done.fStatus, kScsiStatusGood);
    EXPECT_EQ(fHw.GetLastResidual(), 4u);
    EXPECT_EQ(buffer[0], 0x3C);
    EXPECT_EQ(buffer[31], 0x3C);
}

TEST_F(SgIoTransport, AnAsynchronousCheckConditionCarriesItsSense)
{
    uint8_t buffer[8] = {};
    fSystem.fAnswer = {0x02, 0, 0x08, Sense(5, 0x20), 0};
    ASSERT_EQ(Send({0xDF, 0, 0, 0, 8, 0}, buffer, 8, true), 1);
    // The sense data arrives at the read, through the pointer stored when the request was written,
    // so the sense buffer has to live on between Send and the poll that finishes the command.
    fSystem.fReady = true;
    ASSERT_TRUE(fHw.IsCommandComplete());
    EXPECT_EQ(fHw.GetStatus(), kScsiStatusCheckCondition);
    EXPECT_TRUE(fHw.HasEvent(0x0520));
}

TEST_F(SgIoTransport, DisconnectClosesTheDescriptorOnce)
{
    ASSERT_EQ(Send({0x00}, nullptr, 0), 0);
    EXPECT_TRUE(fHw.Disconnect());
    // Disconnecting twice and then closing directly are accepted, yet the descriptor is closed
    // once. A second close could hit a number the system has already given to another file.
    EXPECT_TRUE(fHw.Disconnect());
    EXPECT_EQ(fDevice->Close(), 0);
    fDevice.reset();
    CScsiTaskRegistry::Instance().Reset();      // the last holder lets the device go
    EXPECT_EQ(fSystem.fCloses, 1);
}

TEST_F(SgIoTransport, AnAbandonedCommandIsReadBeforeTheDescriptorCloses)
{
    uint8_t buffer[8] = {};
    ASSERT_EQ(Send({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, buffer, 8, true), 1);
    fSystem.fReady = true;                      // the answer is there, nobody asked for it yet
    // Disconnect has to collect the waiting answer, since the data goes into buffer when it is
    // read and the caller may release that buffer afterwards.
    EXPECT_TRUE(fHw.Disconnect());
    EXPECT_EQ(fSystem.fReads, 1);
    EXPECT_EQ(fSystem.fCloses, 1);
    EXPECT_FALSE(fDevice->IsPending());
}

TEST(SgIoPassThrough, ACommandThatNeverAnswersIsDroppedWithTheDescriptor)
{
    CInstalledDebugManager<> debug;
    sFakeSystem system;
    CSgIoPassThrough device("/dev/sg5", system.Calls());
    ASSERT_EQ(device.Open(), 0);
    sScsiCommand command;
    command.fCdb[0] = 0x00;
    command.fCdbLength = 6;
    command.fTimeoutMs = 1;
    ASSERT_EQ(device.Submit(command), 0);
    // With no answer to read, closing the descriptor is the way to get rid of the request. The
    // pass-through then opens the node again so that it stays usable: two opens against one close.
    device.Abort();                             // the fake never answers
    EXPECT_FALSE(device.IsPending());
    EXPECT_EQ(system.fReads, 0);
    EXPECT_EQ(system.fCloses, 1);
    EXPECT_EQ(system.fOpened.size(), 2u);       // opened again at once
    EXPECT_TRUE(device.IsOpen());

    // A write that fails leaves nothing in flight, so Poll has no command to finish and has to
    // answer false.
    system.fWriteErrno = ENODEV;
    EXPECT_EQ(device.Submit(command), -ENODEV);
    EXPECT_FALSE(device.IsPending());
    sScsiOutcome outcome;
    EXPECT_FALSE(device.Poll(0, outcome));
}
