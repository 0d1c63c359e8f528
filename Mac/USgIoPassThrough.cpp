#include "USgIoPassThrough.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "UDebugManager.h"

namespace {

// The host byte of an SG_IO answer: how the adapter (here the SBP-2 driver) saw the command.
constexpr uint16_t kHostOk = 0x00;
constexpr uint16_t kHostNoConnect = 0x01;
constexpr uint16_t kHostTimeOut = 0x03;
constexpr uint16_t kHostBadTarget = 0x04;
constexpr uint16_t kHostError = 0x07;
// The driver byte's own part (its low four bits); the driver's time-out.
constexpr uint16_t kDriverByteMask = 0x0f;
constexpr uint16_t kDriverTimeout = 0x06;
// SCSI status bytes that count as a good end.
constexpr uint8_t kConditionMet = 0x04;
constexpr uint8_t kIntermediate = 0x10;
constexpr uint8_t kIntermediateConditionMet = 0x14;

// How long Abort and Close wait beyond the command's own time-out for an answer the driver
// still owes: the driver's error handling after a time-out takes a while.
constexpr int kAnswerGraceMs = 5000;

int32_t Negated(int error)
{
    return error != 0 ? -error : -EIO;
}

// A call that failed never reads as a good end: the node of a device that went away answers
// ENODEV (or ENXIO), which is the device's loss; any other failure is one of delivery.
void FailedCall(int error, sScsiOutcome& outcome)
{
    outcome = sScsiOutcome{};
    outcome.fPlatformResult = Negated(error);
    outcome.fTaskStatus = error == ENODEV || error == ENXIO ? kScsiDeviceNotPresent : kScsiDeliveryFailure;
}

// The transport's task status of one answer.
uint8_t TaskStatus(const sg_io_hdr_t& header)
{
    switch (header.host_status) {
    case kHostOk:
        break;
    case kHostTimeOut:
        return kScsiTaskTimeout;
    case kHostNoConnect:
    case kHostBadTarget:
        return kScsiDeviceNotPresent;
    case kHostError:
    default:
        return kScsiDeliveryFailure;            // the command did not reach its end on the bus
    }
    if ((header.driver_status & kDriverByteMask) == kDriverTimeout)
        return kScsiProtocolTimeout;
    const uint8_t status = uint8_t(header.status & 0xfe);   // bit 0 is the vendor's
    // Success with a note is success; every other status keeps its own number, none of which
    // is one of the transport's failures 1 to 5.
    if (status == kConditionMet || status == kIntermediate || status == kIntermediateConditionMet)
        return kScsiStatusGood;
    return status;
}

void FillOutcome(const sg_io_hdr_t& header, const uint8_t* sense, sScsiOutcome& outcome)
{
    outcome.fPlatformResult = 0;
    outcome.fTaskStatus = TaskStatus(header);
    std::memset(outcome.fSense, 0, sizeof(outcome.fSense));
    std::memcpy(outcome.fSense, sense, std::min<size_t>(header.sb_len_wr, sizeof(outcome.fSense)));
    outcome.fResidual = header.resid > 0 ? uint32_t(header.resid) : 0;
}

} // namespace

// The request written to the device and the sense buffer it points to; both stay put until
// the answer has been read.
struct CSgIoPassThrough::sPending {
    sg_io_hdr_t fHeader{};
    uint8_t fCdb[sScsiCommand::kMaxCdbLength] = {};
    uint8_t fSense[kScsiSenseLength] = {};
    uint32_t fTimeoutMs = 0;
};

const sSgIoCalls& sSgIoCalls::System()
{
    static const sSgIoCalls calls{
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd) { return ::close(fd); },
        [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
        [](int fd, const void* buffer, size_t length) { return long(::write(fd, buffer, length)); },
        [](int fd, void* buffer, size_t length) { return long(::read(fd, buffer, length)); },
        [](pollfd* fds, unsigned long count, int timeoutMs) { return ::poll(fds, nfds_t(count), timeoutMs); },
    };
    return calls;
}

CSgIoPassThrough::CSgIoPassThrough(std::string path, const sSgIoCalls& calls)
    : fPath(std::move(path)), fCalls(calls)
{
}

CSgIoPassThrough::~CSgIoPassThrough()
{
    Close();
}

int32_t CSgIoPassThrough::Open()
{
    if (fFd >= 0)
        return kScsiAlreadyOpenHere;
    // Write access lets every opcode through the driver, the vendor ones included; O_EXCL keeps
    // everyone else out, and O_NONBLOCK makes a held device answer EBUSY instead of waiting.
    int fd = -1;
    do {
        fd = fCalls.fOpen(fPath.c_str(), O_RDWR | O_EXCL | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY)
            return kScsiHeldElsewhere;
        if (error == EACCES || error == EPERM)
            DebugMessage("CSgIoPassThrough: open %s failed, errno %d: %s", fPath.c_str(), error, kPermissionAdvice);
        else
            DebugMessage("CSgIoPassThrough: open %s failed, errno %d", fPath.c_str(), error);
        return Negated(error);
    }
    fFd = fd;
    // The SCSI generic driver answers BLKSECTGET in bytes (a block device answers in sectors).
    int limit = 0;
    fMaxTransfer = kDefaultMaxTransfer;
    if (fCalls.fIoctl(fFd, BLKSECTGET, &limit) == 0 && limit > 0)
        fMaxTransfer = std::min(kDefaultMaxTransfer, uint32_t(limit));
    return 0;
}

int32_t CSgIoPassThrough::Close()
{
    if (fFd < 0)
        return 0;
    WaitForAnswer();
    const int fd = fFd;
    fFd = -1;                                   // the descriptor is gone whatever close says
    if (fCalls.fClose(fd) != 0) {
        const int error = errno;
        DebugMessage("CSgIoPassThrough: close %s failed, errno %d", fPath.c_str(), error);
        return Negated(error);
    }
    return 0;
}

namespace {

void BuildHeader(const sScsiCommand& command, uint8_t* cdb, uint8_t* sense, int32_t packId, sg_io_hdr_t& header)
{
    header = sg_io_hdr_t{};
    header.interface_id = 'S';
    header.cmd_len = uint8_t(std::min<size_t>(command.fCdbLength, sScsiCommand::kMaxCdbLength));
    std::memcpy(cdb, command.fCdb, header.cmd_len);
    header.cmdp = cdb;
    // No buffer, no data phase, whatever length the command names.
    if (command.fBuffer == nullptr || command.fLength == 0 || command.fDirection == eDataDirection::kNone) {
        header.dxfer_direction = SG_DXFER_NONE;
        header.dxfer_len = 0;
        header.dxferp = nullptr;
    } else {
        header.dxfer_direction = command.fDirection == eDataDirection::kToDevice ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
        header.dxfer_len = command.fLength;
        header.dxferp = command.fBuffer;
    }
    header.mx_sb_len = kScsiSenseLength;
    header.sbp = sense;
    header.timeout = command.fTimeoutMs != 0 ? command.fTimeoutMs : CSgIoPassThrough::kDefaultTimeoutMs;
    header.pack_id = packId;
}

} // namespace

void CSgIoPassThrough::Execute(const sScsiCommand& command, sScsiOutcome& outcome)
{
    if (fFd < 0) {
        FailedCall(EBADF, outcome);
        return;
    }
    sg_io_hdr_t header;
    uint8_t cdb[sScsiCommand::kMaxCdbLength] = {};
    uint8_t sense[kScsiSenseLength] = {};
    BuildHeader(command, cdb, sense, fNextPackId++, header);
    if (fCalls.fIoctl(fFd, SG_IO, &header) != 0) {
        const int error = errno;
        DebugMessage("CSgIoPassThrough: SG_IO 0x%02x on %s failed, errno %d", command.fCdb[0], fPath.c_str(), error);
        FailedCall(error, outcome);
        return;
    }
    FillOutcome(header, sense, outcome);
}

int32_t CSgIoPassThrough::Submit(const sScsiCommand& command)
{
    if (fFd < 0)
        return -EBADF;
    if (fPending)
        Abort();                                // one command at a time
    auto pending = std::make_unique<sPending>();
    BuildHeader(command, pending->fCdb, pending->fSense, fNextPackId++, pending->fHeader);
    pending->fTimeoutMs = pending->fHeader.timeout;
    const long written = fCalls.fWrite(fFd, &pending->fHeader, sizeof(pending->fHeader));
    if (written != long(sizeof(pending->fHeader))) {
        const int error = written < 0 ? errno : EIO;
        DebugMessage("CSgIoPassThrough: write 0x%02x on %s failed, errno %d", command.fCdb[0], fPath.c_str(), error);
        return Negated(error);
    }
    fPending = std::move(pending);
    return 0;
}

bool CSgIoPassThrough::Poll(uint32_t waitMs, sScsiOutcome& outcome)
{
    if (!fPending)
        return false;
    pollfd ready{fFd, POLLIN, 0};
    const int polled = fCalls.fPoll(&ready, 1, int(std::min<uint32_t>(waitMs, INT32_MAX)));
    if (polled < 0) {
        const int error = errno;
        if (error == EINTR)
            return false;                       // asked again on the next tick
        FailedCall(error, outcome);
        DebugMessage("CSgIoPassThrough: poll on %s failed, errno %d", fPath.c_str(), error);
        fPending.reset();
        return true;
    }
    if (polled == 0 || (ready.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0)
        return false;

    sg_io_hdr_t answer = fPending->fHeader;
    const long got = fCalls.fRead(fFd, &answer, sizeof(answer));
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (got != long(sizeof(answer))) {
        const int error = got < 0 ? errno : EIO;
        DebugMessage("CSgIoPassThrough: read on %s failed, errno %d", fPath.c_str(), error);
        FailedCall(error, outcome);
        fPending.reset();
        return true;
    }
    FillOutcome(answer, fPending->fSense, outcome);
    fPending.reset();
    return true;
}

bool CSgIoPassThrough::WaitForAnswer()
{
    if (!fPending)
        return true;
    // The driver cannot take a written command back, and it copies the answer into the
    // caller's buffer when the answer is read: read it now, while the buffer is still there.
    const uint32_t waitMs = fPending->fTimeoutMs + kAnswerGraceMs;
    sScsiOutcome outcome;
    if (Poll(waitMs, outcome))
        return true;
    DebugMessage("CSgIoPassThrough: no answer on %s after %u ms", fPath.c_str(), waitMs);
    fPending.reset();
    return false;
}

void CSgIoPassThrough::Abort()
{
    if (!fPending || WaitForAnswer())
        return;
    // Closing the descriptor makes the driver drop the command it still holds without
    // touching our memory; the device is opened again at once.
    const int fd = fFd;
    fFd = -1;
    fCalls.fClose(fd);
    if (Open() != 0)
        DebugMessage("CSgIoPassThrough: %s could not be opened again", fPath.c_str());
}

uint32_t CSgIoPassThrough::MaxTransfer() const
{
    return fMaxTransfer;
}
