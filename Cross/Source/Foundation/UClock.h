#pragma once
// One clock for everything that measures or waits on device time. The process reads "now",
// sleeps and waits with a time-out through `CurrentClock()`; nothing that talks to a device
// calls the platform's sleeps, its steady clock or a timed condition wait directly. The system
// clock runs on CLOCK_MONOTONIC. Tests install a `CVirtualClock` so that the protocol's long
// waits (30 s, 40 s, 120 s) take milliseconds of wall time; the wait constants themselves are
// never shortened.
//
// Times are milliseconds in 64 bits. Callers that keep 32-bit millisecond counters take the low
// 32 bits and compare by unsigned difference, which survives the wrap at 2^32.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class IClock {
public:
    virtual ~IClock();

    // Milliseconds since an arbitrary origin; never goes backwards.
    virtual int64_t NowMilliseconds() = 0;

    // Lets `milliseconds` pass on this clock. Zero or less returns at once.
    virtual void Sleep(int64_t milliseconds) = 0;

    // Waits on `condition` until `ready()` is true or `milliseconds` have passed on this clock.
    // `lock` holds the mutex that guards what `ready` reads: it is locked on entry, released
    // while the thread waits, and locked again whenever `ready` is called and on return.
    // Whoever changes that state notifies `condition` (notify_one or notify_all). Returns the
    // last value of `ready()`: true when the condition came about, false on the time-out.
    // `ready` is called at least once, before any waiting.
    virtual bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t milliseconds,
                         const std::function<bool()>& ready) = 0;

    // Seconds since 1970 by the calendar, for the dates the host hands to devices: the system's
    // unless a clock is told otherwise.
    virtual int64_t CalendarSeconds();
};

// The clock installed now: the system clock unless a test installed another one.
IClock& CurrentClock();

// Makes `clock` the process's clock; null restores the system clock. The caller keeps
// ownership and must uninstall the clock before destroying it.
void InstallClock(IClock* clock);

// A clock for tests, moved on by the test rather than by the world. Thread-safe and monotonic.
//
// Auto mode (the default): every `NowMilliseconds()` read moves the clock on by the read step
// (1 ms), so a loop that polls the time until a deadline ends; `Sleep(ms)` moves it on by ms,
// yields the thread and returns at once; `WaitFor` checks `ready` in real slices of 1 ms and,
// while it stays false, moves the clock on by at most 50 ms per slice until its deadline.
//
// Manual mode: reads do not move the clock, and `Sleep` and `WaitFor` block until another
// thread's `Advance` takes the clock past their deadline (`WaitFor` also ends when `ready`
// becomes true).
class CVirtualClock : public IClock {
public:
    static constexpr int64_t kDefaultStart = 1000000;
    static constexpr int64_t kWaitSliceStep = 50;   // most virtual ms one 1 ms wait slice adds

    enum class eMode { kAuto, kManual };

    explicit CVirtualClock(int64_t start = kDefaultStart, eMode mode = eMode::kAuto);
    ~CVirtualClock() override;
    CVirtualClock(const CVirtualClock&) = delete;
    CVirtualClock& operator=(const CVirtualClock&) = delete;

    int64_t NowMilliseconds() override;
    void Sleep(int64_t milliseconds) override;
    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t milliseconds,
                 const std::function<bool()>& ready) override;

    // Moves the clock on by `milliseconds` (negative values are ignored) and wakes the threads
    // whose deadline has passed.
    void Advance(int64_t milliseconds);

    // How far each read moves the clock in auto mode; 0 makes reads pure. Negative counts as 0.
    void SetReadStep(int64_t milliseconds);
    void SetMode(eMode mode);
    eMode Mode() const;

    // The time without moving it, whatever the mode.
    int64_t Peek() const;

    // From now on the calendar reads `seconds` plus the virtual time that passes, so that a
    // simulated session dates what it hands to devices alike on every run. Until then (and for a
    // negative value) the calendar is the system's.
    void SetCalendar(int64_t seconds);
    int64_t CalendarSeconds() override;

private:
    mutable std::mutex fMutex;
    int64_t fCalendar = -1;              // the calendar's seconds at fCalendarAt; -1: the system's
    int64_t fCalendarAt = 0;
    std::condition_variable fAdvanced;   // the time moved on
    int64_t fNow;
    int64_t fReadStep = 1;
    eMode fMode;
};

// Installs a virtual clock for one scope (a test's lifetime) and restores the clock that was
// installed before when it ends.
class CScopedVirtualClock {
public:
    explicit CScopedVirtualClock(int64_t start = CVirtualClock::kDefaultStart,
                                 CVirtualClock::eMode mode = CVirtualClock::eMode::kAuto);
    ~CScopedVirtualClock();
    CScopedVirtualClock(const CScopedVirtualClock&) = delete;
    CScopedVirtualClock& operator=(const CScopedVirtualClock&) = delete;

    CVirtualClock& Clock() { return fClock; }
    CVirtualClock* operator->() { return &fClock; }

private:
    CVirtualClock fClock;
    IClock* fPrevious;
};

// The virtual clock installed now, or null when the installed clock is not one.
CVirtualClock* CurrentVirtualClock();
