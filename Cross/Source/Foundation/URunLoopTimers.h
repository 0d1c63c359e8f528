#pragma once
// Timers on the main thread's run loop: a timer fires its action on the main thread between
// events, once or repeatedly, until it is invalidated. The front end's event loop implements
// it; tests drive a manual clock.
#include <cstdint>
#include <functional>

class CRunLoopTimers {
public:
    CRunLoopTimers() = default;
    CRunLoopTimers(const CRunLoopTimers&) = delete;
    CRunLoopTimers& operator=(const CRunLoopTimers&) = delete;
    virtual ~CRunLoopTimers();

    // Fires `action` `seconds` from now and, when `repeats`, every `seconds` after that.
    // Answers the timer's id, never 0.
    virtual uint64_t ScheduleTimer(double seconds, bool repeats, std::function<void()> action) = 0;
    // Stops the timer; an id that is unknown or whose timer has fired its last time is ignored.
    // May be called from inside the timer's own action.
    virtual void InvalidateTimer(uint64_t timer) = 0;
};

// The main run loop's timers, set by the platform at start-up; null when the process has no
// run loop.
extern CRunLoopTimers* gRunLoopTimers;
