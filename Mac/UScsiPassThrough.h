#pragma once
// The seam between the SCSI task transport and whatever carries its commands: the Linux
// SCSI generic layer on a real machine, or the simulated back in tests. A pass-through takes
// one command whole (CDB, direction, buffer, time-out) and gives back one outcome.

#include <cstddef>
#include <cstdint>

enum class eDataDirection : uint8_t {
    kNone = 0,        // no data phase
    kToDevice = 1,    // host to device (writes)
    kFromDevice = 2   // device to host (reads)
};

struct sScsiCommand {
    static constexpr size_t kMaxCdbLength = 16;

    uint8_t fCdb[kMaxCdbLength] = {};
    uint8_t fCdbLength = 0;
    eDataDirection fDirection = eDataDirection::kNone;
    void* fBuffer = nullptr;      // fLength bytes; read from (to device) or written to (from device)
    uint32_t fLength = 0;
    uint32_t fTimeoutMs = 0;      // 0: the pass-through's own default
};

// Task status numbers as the transport reports them.
constexpr uint8_t kScsiStatusGood = 0;
constexpr uint8_t kScsiStatusCheckCondition = 2;
constexpr uint8_t kScsiStatusBusy = 8;
// Transport failures (the task never reached a device status).
constexpr uint8_t kScsiTaskTimeout = 1;
constexpr uint8_t kScsiProtocolTimeout = 2;
constexpr uint8_t kScsiDeviceNotResponding = 3;
constexpr uint8_t kScsiDeviceNotPresent = 4;
constexpr uint8_t kScsiDeliveryFailure = 5;

constexpr size_t kScsiSenseLength = 18;

struct sScsiOutcome {
    int32_t fPlatformResult = 0;  // non-zero only when the call itself failed
    uint8_t fTaskStatus = kScsiStatusGood;
    uint8_t fSense[kScsiSenseLength] = {};   // byte 2 sense key, byte 12 additional sense code
    uint32_t fResidual = 0;       // bytes of fLength not moved
};

// Results of Open besides 0 (opened) and other platform failures.
constexpr int32_t kScsiAlreadyOpenHere = int32_t(0xE00002C5);   // this process holds it already
constexpr int32_t kScsiHeldElsewhere = int32_t(0xE00002D5);     // another process holds it

class IScsiPassThrough {
public:
    virtual ~IScsiPassThrough() = default;

    // Exclusive access: 0, kScsiAlreadyOpenHere, kScsiHeldElsewhere or another failure.
    virtual int32_t Open() = 0;
    // Gives exclusive access up; 0 or a failure.
    virtual int32_t Close() = 0;

    // Runs one command to its end on the calling thread.
    virtual void Execute(const sScsiCommand& command, sScsiOutcome& outcome) = 0;

    // Starts one command; 0 when it was taken, else a platform failure. The buffer must stay
    // valid until Poll reports the command done or Abort returns.
    virtual int32_t Submit(const sScsiCommand& command) = 0;
    // Waits up to waitMs for the submitted command; true with its outcome once it has ended.
    virtual bool Poll(uint32_t waitMs, sScsiOutcome& outcome) = 0;
    // Forgets a submitted command that has not been polled to its end.
    virtual void Abort() = 0;

    // Largest fLength the device takes in one command.
    virtual uint32_t MaxTransfer() const = 0;
};
