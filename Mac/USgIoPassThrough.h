#pragma once
// The pass-through of a real SCSI task device on Linux: the SCSI generic node (/dev/sgN) of a
// back reached over FireWire SBP-2. Commands go as SG_IO requests, synchronously through the
// ioctl or asynchronously by writing the request and reading its answer once poll says it is
// there; no thread of our own is involved.
//
// Every system call goes through a table the tests replace with a fake.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "UScsiPassThrough.h"

struct pollfd;

// The system calls of the pass-through. A default table calls the system's own.
struct sSgIoCalls {
    std::function<int(const char* path, int flags)> fOpen;
    std::function<int(int fd)> fClose;
    std::function<int(int fd, unsigned long request, void* argument)> fIoctl;
    std::function<long(int fd, const void* buffer, size_t length)> fWrite;
    std::function<long(int fd, void* buffer, size_t length)> fRead;
    std::function<int(pollfd* fds, unsigned long count, int timeoutMs)> fPoll;

    // The table of the system's calls.
    static const sSgIoCalls& System();
};

class CSgIoPassThrough : public IScsiPassThrough {
public:
    static constexpr uint32_t kDefaultMaxTransfer = 2048000;    // bytes
    static constexpr uint32_t kDefaultTimeoutMs = 10000;        // for a command that gives none
    static constexpr uint32_t kSectorBytes = 512;               // the unit of BLKSECTGET
    // What a user whose open of a back's node was refused (EACCES, EPERM) is told to do.
    static constexpr const char* kPermissionAdvice =
        "permission denied: this user may not open the back's device node; install the udev rule "
        "70-zevrin-razar-backs.rules (in the application's resources, folder udev) into /etc/udev/rules.d, "
        "add the user to the group plugdev, log in again and plug the back in again";

    // The device node, e.g. "/dev/sg3"; nothing is opened yet.
    explicit CSgIoPassThrough(std::string path, const sSgIoCalls& calls = sSgIoCalls::System());
    ~CSgIoPassThrough() override;

    CSgIoPassThrough(const CSgIoPassThrough&) = delete;
    CSgIoPassThrough& operator=(const CSgIoPassThrough&) = delete;

    // O_RDWR | O_EXCL | O_NONBLOCK: 0; kScsiAlreadyOpenHere when this object holds it;
    // kScsiHeldElsewhere on EBUSY; otherwise the negated errno. Reads the device's transfer limit.
    int32_t Open() override;
    // Closes the descriptor once (0), a pending command first waited for; 0 when not open.
    int32_t Close() override;

    void Execute(const sScsiCommand& command, sScsiOutcome& outcome) override;
    int32_t Submit(const sScsiCommand& command) override;
    bool Poll(uint32_t waitMs, sScsiOutcome& outcome) override;
    void Abort() override;

    // min(2,048,000, BLKSECTGET x 512) once opened; 2,048,000 when the device does not say.
    uint32_t MaxTransfer() const override;

    const std::string& GetPath() const { return fPath; }
    bool IsOpen() const { return fFd >= 0; }
    // Whether a submitted command still waits for its answer.
    bool IsPending() const { return fPending != nullptr; }

private:
    // Reads the answer of a submitted command, waiting up to its time-out and a grace; false
    // when none came (the command is then forgotten).
    bool WaitForAnswer();

    struct sPending;                            // the request in flight and its sense buffer

    std::string fPath;
    sSgIoCalls fCalls;
    int fFd = -1;
    uint32_t fMaxTransfer = kDefaultMaxTransfer;
    int32_t fNextPackId = 1;
    std::unique_ptr<sPending> fPending;
};
