#pragma once
// The pass-through to one simulated back: exclusive open, synchronous commands that take their
// time on the clock, and a queue of asynchronous ones that complete once the clock has passed
// their end. Every exchange that reaches the back is written to the CDB log; a call that fails
// before the back sees it (a platform failure, a device not open) is not.

#include "UScsiPassThrough.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class CSimBack;
class CSimCdbLog;
struct sSimExchange;

// Platform results of the simulated carrier besides those of the seam.
constexpr int32_t kSimNotOpen = int32_t(0xE00002CD);     // a command without exclusive access
constexpr int32_t kSimNoDevice = int32_t(0xE00002C0);    // the back is gone
constexpr int32_t kSimTooLarge = int32_t(0xE00002C2);    // a transfer above MaxTransfer

class CSimPassThrough : public IScsiPassThrough {
public:
    static constexpr uint32_t kDefaultMaxTransfer = 2048000;

    explicit CSimPassThrough(CSimBack& back, CSimCdbLog* log = nullptr);
    ~CSimPassThrough() override;

    int32_t Open() override;
    int32_t Close() override;
    void Execute(const sScsiCommand& command, sScsiOutcome& outcome) override;
    int32_t Submit(const sScsiCommand& command) override;
    bool Poll(uint32_t waitMs, sScsiOutcome& outcome) override;
    void Abort() override;
    uint32_t MaxTransfer() const override;

    // Another process holds the device: Open answers kScsiHeldElsewhere.
    void SetHeldElsewhere(bool held);
    // Another process holds the device for the next ms milliseconds of the clock (kSimForever:
    // until further notice); 0 lets it go.
    void SetHeldElsewhereFor(uint32_t ms);
    void SetMaxTransfer(uint32_t bytes);
    bool IsOpen() const;
    size_t PendingCount() const;
    CSimBack& Back() { return fBack; }

    // Called after an exchange in which the back went away, outside every lock of this object,
    // on the thread that sent or polled the command.
    void SetGoneHandler(std::function<void()> handler);

private:
    struct sPending;
    void Finish(bool async, const sScsiCommand& command, sSimExchange& exchange, sScsiOutcome& outcome);

    CSimBack& fBack;
    CSimCdbLog* fLog;
    mutable std::mutex fMutex;
    std::condition_variable fCondition;
    std::deque<sPending> fQueue;
    bool fOpen = false;
    bool fHeldElsewhere = false;
    uint64_t fHeldUntil = 0;
    uint32_t fMaxTransfer = kDefaultMaxTransfer;
    std::function<void()> fGoneHandler;
};
