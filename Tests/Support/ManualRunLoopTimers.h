#pragma once
// Run-loop timers on a manual clock: nothing fires until the test moves the clock on, and then
// every timer that falls due fires in time order, on the test's thread. An installed virtual
// clock moves with the timers, so that code reading "now" in a timer's action sees its due time
// on that clock too.
#include "UClock.h"
#include "URunLoopTimers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

class CManualRunLoopTimers : public CRunLoopTimers {
public:
    uint64_t ScheduleTimer(double seconds, bool repeats, std::function<void()> action) override
    {
        // Like a run loop, a repeating timer never fires more often than every 0.1 ms.
        const int64_t interval = std::max<int64_t>(std::llround(seconds * 1e6), repeats ? 100 : 0);
        fTimers[++fLastId] = sTimer{fNow + interval, interval, repeats, std::move(action)};
        return fLastId;
    }

    void InvalidateTimer(uint64_t timer) override { fTimers.erase(timer); }

    void Advance(uint32_t milliseconds)
    {
        const int64_t end = fNow + int64_t(milliseconds) * 1000;
        for (;;) {
            auto next = fTimers.end();
            for (auto timer = fTimers.begin(); timer != fTimers.end(); ++timer)
                if (timer->second.fDue <= end && (next == fTimers.end() || timer->second.fDue < next->second.fDue))
                    next = timer;
            if (next == fTimers.end())
                break;
            MoveTo(next->second.fDue);
            const std::function<void()> action = next->second.fAction;
            if (next->second.fRepeats)
                next->second.fDue += next->second.fInterval;
            else
                fTimers.erase(next);
            action();
        }
        MoveTo(end);
    }

    size_t CountTimers() const { return fTimers.size(); }
    // The manual clock in milliseconds, for code that reads "now" beside its timers: while a
    // timer's action runs it is the timer's due time.
    uint64_t GetMilliseconds() const { return uint64_t(fNow / 1000); }

private:
    // Whole milliseconds passed on the timers pass on the installed virtual clock, so an
    // Advance(ms) moves that clock by exactly ms.
    void MoveTo(int64_t now)
    {
        if (CVirtualClock* clock = CurrentVirtualClock())
            clock->Advance(now / 1000 - fNow / 1000);
        fNow = now;
    }

    struct sTimer {
        int64_t fDue;           // microseconds on the manual clock
        int64_t fInterval;
        bool fRepeats;
        std::function<void()> fAction;
    };

    int64_t fNow = 0;
    uint64_t fLastId = 0;
    std::map<uint64_t, sTimer> fTimers;
};
