/*
 * Carries SCSI commands to a simulated back and makes each take its time on the clock. Commands
 * are accepted only between Open and Close. Execute gets the answer, sleeps for its duration and
 * finishes it; Submit gets the answer just as early but queues it until Poll finds the clock past
 * its end. Both ways meet in Finish, which fills the caller's buffer and writes the log. fMutex
 * guards the open state, the holds, the transfer limit and the queue, and is not held during an
 * exchange with the back.
 */
#include "USimPassThrough.h"

#include "UClock.h"
#include "USimBack.h"
#include "USimCdbLog.h"

#include <cstring>

struct CSimPassThrough::sPending {
    sScsiCommand fCommand;
    sSimExchange fExchange;
    int64_t fDoneMicroseconds = 0;
};

namespace {

// A synchronous command holds its caller for its time to the nearest millisecond, so that the
// microseconds of a short transfer do not stop a manual clock.
int64_t RoundedMilliseconds(uint64_t microseconds) { return int64_t((microseconds + 500) / 1000); }

} // namespace

CSimPassThrough::CSimPassThrough(CSimBack& back, CSimCdbLog* log) : fBack(back), fLog(log) {}

// Defined here because destroying fQueue needs the complete sPending.
CSimPassThrough::~CSimPassThrough() = default;

int32_t CSimPassThrough::Open()
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fOpen)
        return kScsiAlreadyOpenHere;
    // The clock is read only while a hold is set: in auto mode every read moves it on.
    const bool held = fHeldUntil != 0 && uint64_t(CurrentClock().NowMilliseconds()) < fHeldUntil;
    // The fault is asked only when neither hold refuses the call, as the test stops at the first
    // true operand.
    if (fHeldElsewhere || held || fBack.Faults().FireOnOpen())
        return kScsiHeldElsewhere;
    if (fBack.IsGone())
        return kSimNoDevice;
    fOpen = true;
    return 0;
}

int32_t CSimPassThrough::Close()
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fOpen)
        return kSimNotOpen;
    fOpen = false;
    // Commands not yet polled go with the access, so the next Open starts with an empty queue.
    fQueue.clear();
    return 0;
}

void CSimPassThrough::Execute(const sScsiCommand& command, sScsiOutcome& outcome)
{
    outcome = sScsiOutcome();
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fOpen || command.fLength > fMaxTransfer) {
            outcome.fPlatformResult = fOpen ? kSimTooLarge : kSimNotOpen;
            outcome.fResidual = command.fLength;
            return;
        }
    }
    IClock& clock = CurrentClock();
    sSimExchange exchange = fBack.Exchange(command, uint64_t(clock.NowMilliseconds()));
    // A platform failure returns before the sleep and before Finish, so it takes no time and
    // leaves no log line.
    if (exchange.fOutcome.fPlatformResult != 0) {
        outcome = exchange.fOutcome;
        return;
    }
    // The command holds the caller for as long as it takes on the clock.
    clock.Sleep(RoundedMilliseconds(exchange.fDurationMicroseconds));
    Finish(false, command, exchange, outcome);
}

int32_t CSimPassThrough::Submit(const sScsiCommand& command)
{
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fOpen)
            return kSimNotOpen;
        if (command.fLength > fMaxTransfer)
            return kSimTooLarge;
    }
    sPending pending;
    // The command is copied, but its fBuffer still points to the caller's memory, which must stay
    // valid until Poll has written the answer there.
    pending.fCommand = command;
    pending.fExchange = fBack.Exchange(command, uint64_t(CurrentClock().NowMilliseconds()));
    if (pending.fExchange.fOutcome.fPlatformResult != 0)
        return pending.fExchange.fOutcome.fPlatformResult;
    // In microseconds: an arrival at 2000 ms with a duration of 1500 gives 2001500, which Poll's
    // millisecond clock first passes at 2002 ms.
    pending.fDoneMicroseconds =
        int64_t(pending.fExchange.fArrival) * 1000 + int64_t(pending.fExchange.fDurationMicroseconds);
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue.push_back(std::move(pending));
    fCondition.notify_all();
    return 0;
}

bool CSimPassThrough::Poll(uint32_t waitMs, sScsiOutcome& outcome)
{
    sPending done;
    {
        std::unique_lock<std::mutex> lock(fMutex);
        if (fQueue.empty())
            return false;
        IClock& clock = CurrentClock();
        // The queue is tested again because Abort or Close can empty it during the wait.
        auto ready = [&] {
            return !fQueue.empty() && clock.NowMilliseconds() * 1000 >= fQueue.front().fDoneMicroseconds;
        };
        if (!clock.WaitFor(fCondition, lock, waitMs, ready))
            return false;
        done = std::move(fQueue.front());
        fQueue.pop_front();
    }
    // The lock is released by now, since Finish may take fMutex itself and a std::mutex must not
    // be locked twice by one thread.
    Finish(true, done.fCommand, done.fExchange, outcome);
    return true;
}

void CSimPassThrough::Abort()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue.clear();
    fCondition.notify_all();
}

uint32_t CSimPassThrough::MaxTransfer() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fMaxTransfer;
}

void CSimPassThrough::SetHeldElsewhere(bool held)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fHeldElsewhere = held;
}

void CSimPassThrough::SetHeldElsewhereFor(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(fMutex);
    // UINT32_MAX becomes a time the clock does not reach. Any other hold ends at an absolute time:
    // 200 ms set at 5000 refuses Open up to 5199 and lets it through at 5200.
    if (ms == UINT32_MAX)
        fHeldUntil = UINT64_MAX;
    else
        fHeldUntil = ms == 0 ? 0 : uint64_t(CurrentClock().NowMilliseconds()) + ms;
}

void CSimPassThrough::SetMaxTransfer(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fMaxTransfer = bytes;
}

bool CSimPassThrough::IsOpen() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fOpen;
}

size_t CSimPassThrough::PendingCount() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fQueue.size();
}

void CSimPassThrough::SetGoneHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fGoneHandler = std::move(handler);
}

// The end of an exchange: the answer lands in the host's buffer, the log gets its line, and a
// back that went away is reported.
void CSimPassThrough::Finish(bool async, const sScsiCommand& command, sSimExchange& exchange, sScsiOutcome& outcome)
{
    if (command.fDirection == eDataDirection::kFromDevice && command.fBuffer && !exchange.fData.empty())
        memcpy(command.fBuffer, exchange.fData.data(), exchange.fData.size());
    outcome = exchange.fOutcome;
    if (fLog)
        fLog->Record(exchange.fArrival, async, command, outcome, SimCrc32(exchange.fData.data(), exchange.fData.size()));
    // The data is moved away here, so the copy and the checksum have to come first.
    fBack.RecycleData(std::move(exchange.fData));
    if (exchange.fDisappeared) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            handler = fGoneHandler;
        }
        if (handler)
            handler();
    }
}
