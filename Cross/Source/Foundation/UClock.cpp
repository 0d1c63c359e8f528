#include "UClock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

namespace {

// Longest single wait the system clock hands to the platform: a year keeps the deadline
// arithmetic far from overflow, and nobody waits that long in one call.
constexpr int64_t kLongestWait = int64_t(365) * 24 * 3600 * 1000;

class CSystemClock final : public IClock {
public:
    int64_t NowMilliseconds() override
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    void Sleep(int64_t milliseconds) override
    {
        if (milliseconds <= 0)
            return;
        milliseconds = std::min(milliseconds, kLongestWait);
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += time_t(milliseconds / 1000);
        until.tv_nsec += long(milliseconds % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        // An absolute deadline, so that a signal that interrupts the sleep does not stretch it.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }

    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t milliseconds,
                 const std::function<bool()>& ready) override
    {
        if (ready())
            return true;
        if (milliseconds <= 0)
            return false;
        // The standard steady clock is CLOCK_MONOTONIC here, and the library's timed wait on it
        // waits on that clock too.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(milliseconds, kLongestWait));
        return condition.wait_until(lock, deadline, ready);
    }
};

CSystemClock& SystemClock()
{
    static CSystemClock clock;
    return clock;
}

std::atomic<IClock*> gInstalled{nullptr};

// A time plus a non-negative span, held at the largest time rather than wrapping.
int64_t Later(int64_t time, int64_t span)
{
    return span > INT64_MAX - time ? INT64_MAX : time + span;
}

}   // namespace

IClock::~IClock() = default;

IClock& CurrentClock()
{
    IClock* installed = gInstalled.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : SystemClock();
}

void InstallClock(IClock* clock)
{
    gInstalled.store(clock, std::memory_order_release);
}

CVirtualClock* CurrentVirtualClock()
{
    return dynamic_cast<CVirtualClock*>(gInstalled.load(std::memory_order_acquire));
}

int64_t IClock::CalendarSeconds()
{
    return int64_t(std::time(nullptr));
}

void CVirtualClock::SetCalendar(int64_t seconds)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fCalendar = seconds;
    fCalendarAt = fNow;
}

int64_t CVirtualClock::CalendarSeconds()
{
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fCalendar >= 0)
            return fCalendar + (fNow - fCalendarAt) / 1000;
    }
    return IClock::CalendarSeconds();
}

CVirtualClock::CVirtualClock(int64_t start, eMode mode) : fNow(start), fMode(mode)
{
}

CVirtualClock::~CVirtualClock()
{
    // A clock destroyed while still installed would leave every reader with a dangling clock.
    IClock* self = this;
    gInstalled.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int64_t CVirtualClock::NowMilliseconds()
{
    std::lock_guard<std::mutex> guard(fMutex);
    const int64_t now = fNow;
    if (fMode == eMode::kAuto && fReadStep > 0) {
        fNow = Later(fNow, fReadStep);
        fAdvanced.notify_all();
    }
    return now;
}

void CVirtualClock::Sleep(int64_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    std::unique_lock<std::mutex> lock(fMutex);
    const int64_t deadline = Later(fNow, milliseconds);
    if (fMode == eMode::kAuto) {
        fNow = deadline;
        fAdvanced.notify_all();
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    fAdvanced.wait(lock, [&] { return fNow >= deadline || fMode == eMode::kAuto; });
    if (fNow < deadline) {   // switched to auto while asleep: the rest passes at once
        fNow = deadline;
        fAdvanced.notify_all();
    }
}

bool CVirtualClock::WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                            int64_t milliseconds, const std::function<bool()>& ready)
{
    if (ready())
        return true;
    if (milliseconds <= 0)
        return false;
    const int64_t deadline = Later(Peek(), milliseconds);
    // The caller's condition is notified by whoever changes its state, never by this clock, so
    // the wait runs in real slices of 1 ms and looks at the virtual time between slices. The
    // slices keep to a schedule, so the waking overhead does not add up over a long wait; a
    // thread that fell far behind (descheduled) starts a new schedule rather than rushing on.
    using tReal = std::chrono::steady_clock;
    constexpr auto kSlice = std::chrono::milliseconds(1);
    constexpr auto kMostBehind = std::chrono::milliseconds(5);
    auto sliceEnd = tReal::now();
    while (true) {
        sliceEnd += kSlice;
        const auto now = tReal::now();
        if (sliceEnd + kMostBehind < now)
            sliceEnd = now + kSlice;
        condition.wait_until(lock, sliceEnd);
        if (ready())
            return true;
        std::lock_guard<std::mutex> guard(fMutex);
        if (fMode == eMode::kAuto && fNow < deadline) {
            fNow += std::min(kWaitSliceStep, deadline - fNow);
            fAdvanced.notify_all();
        }
        if (fNow >= deadline)
            return false;
    }
}

void CVirtualClock::Advance(int64_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    std::lock_guard<std::mutex> guard(fMutex);
    fNow = Later(fNow, milliseconds);
    fAdvanced.notify_all();
}

void CVirtualClock::SetReadStep(int64_t milliseconds)
{
    std::lock_guard<std::mutex> guard(fMutex);
    fReadStep = std::max<int64_t>(milliseconds, 0);
}

void CVirtualClock::SetMode(eMode mode)
{
    std::lock_guard<std::mutex> guard(fMutex);
    fMode = mode;
    fAdvanced.notify_all();
}

CVirtualClock::eMode CVirtualClock::Mode() const
{
    std::lock_guard<std::mutex> guard(fMutex);
    return fMode;
}

int64_t CVirtualClock::Peek() const
{
    std::lock_guard<std::mutex> guard(fMutex);
    return fNow;
}

CScopedVirtualClock::CScopedVirtualClock(int64_t start, CVirtualClock::eMode mode)
    : fClock(start, mode), fPrevious(gInstalled.load(std::memory_order_acquire))
{
    InstallClock(&fClock);
}

CScopedVirtualClock::~CScopedVirtualClock()
{
    InstallClock(fPrevious);
}
