/*
 * Checks the clock that code reads, sleeps and waits through, first over the system's monotonic
 * time and then with a virtual clock installed for the life of a CScopedVirtualClock.
 * CurrentClock() and free functions such as DelayMilliseconds go to whichever clock is installed,
 * so a scope redirects them without a change at the caller. In auto mode a sleep or timed wait
 * moves the virtual time itself and returns almost at once; in manual mode the time stands still
 * until Advance is called, usually while another thread waits. Real time is measured apart with
 * steady_clock.
 */
#include "ManualRunLoopTimers.h"
#include "UClock.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tWall = std::chrono::steady_clock;

int64_t MonotonicMilliseconds()
{
    // The nanoseconds are cut, not rounded: 1 s and 999900000 ns give 1999.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

double WallMillisecondsSince(tWall::time_point start)
{
    // Reads steady_clock directly, so an installed virtual clock cannot change the result.
    return std::chrono::duration<double, std::milli>(tWall::now() - start).count();
}

// A flag another thread sets under its mutex, with the condition that announces it.
struct sFlag {
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fSet = false;

    void Set()
    {
        {
            // Changing fSet under the mutex keeps a waiter from missing it between its test of the
            // flag and its going to sleep.
            std::lock_guard<std::mutex> guard(fMutex);
            fSet = true;
        }
        // The lock is released by now, so a woken waiter need not block on it again.
        fChanged.notify_all();
    }
    bool Wait(int64_t milliseconds)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        // The limit counts in the installed clock's time. True means the flag was found set, false
        // that the time ran out first.
        return CurrentClock().WaitFor(fChanged, lock, milliseconds, [this] { return fSet; });
    }
};

}   // namespace

TEST(Clock, SystemClockIsTheMonotonicClockAndReallyWaits)
{
    ASSERT_EQ(CurrentVirtualClock(), nullptr);
    // Enclosing the clock's value between two direct readings shows that both use the same time
    // source.
    const int64_t before = MonotonicMilliseconds();
    const int64_t now = CurrentClock().NowMilliseconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, MonotonicMilliseconds());

    auto start = tWall::now();
    DelayMilliseconds(20);
    // One millisecond of slack is left for times cut to whole milliseconds.
    EXPECT_GE(WallMillisecondsSince(start), 19.0);

    sFlag flag;
    start = tWall::now();
    EXPECT_FALSE(flag.Wait(20));
    EXPECT_GE(WallMillisecondsSince(start), 19.0);

    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        flag.Set();
    });
    // The 10 s are only a limit; the flag ends the wait after about 5 ms.
    EXPECT_TRUE(flag.Wait(10000));
    setter.join();
}

TEST(Clock, AutoModeSleepsAndPollingLoopsEndAtOnce)
{
    CScopedVirtualClock clock;
    // Peek gives the time without moving it, unlike NowMilliseconds in auto mode.
    EXPECT_EQ(clock->Peek(), 1000000);
    EXPECT_EQ(&CurrentClock(), &clock.Clock());

    auto start = tWall::now();
    CurrentClock().Sleep(30000);
    EXPECT_LT(WallMillisecondsSince(start), 50.0);
    EXPECT_EQ(clock->Peek(), 1030000);

    // DelayMilliseconds goes through the installed clock too.
    DelayMilliseconds(120000);
    EXPECT_EQ(clock->Peek(), 1150000);

    // Each read moves the clock on by 1 ms, so a busy wait on the time source ends.
    const uint32_t first = ClockMilliseconds();
    int reads = 0;
    while (ClockMilliseconds() - first < 1000)
        ++reads;
    // The loop's reads give first + 1, first + 2 and so on. The one at first + 1000 ends it, so
    // 999 are counted, within the tolerance of 1.
    EXPECT_NEAR(reads, 1000, 1);

    clock->SetReadStep(0);
    const int64_t still = clock->NowMilliseconds();
    EXPECT_EQ(clock->NowMilliseconds(), still);
    clock->SetReadStep(5);
    clock->NowMilliseconds();
    EXPECT_EQ(clock->Peek(), still + 5);

    // The longest sleep holds the clock at its end instead of wrapping it into the past.
    CurrentClock().Sleep(INT64_MAX);
    // The read step is still 5 here, so the second read also shows that a step at the upper end
    // does not overflow.
    EXPECT_EQ(clock->NowMilliseconds(), INT64_MAX);
    EXPECT_EQ(clock->NowMilliseconds(), INT64_MAX);
}

TEST(Clock, AutoModeWaitEndsWhenReadyOrPastItsDeadline)
{
    CScopedVirtualClock clock;
    {
        sFlag flag;
        std::thread setter([&] {
            // The setter sleeps in real time while the wait counts virtual time, so the wait must
            // leave other threads time to run before it gives up.
            std::this_thread::sleep_for(5ms);
            flag.Set();
        });
        const int64_t before = clock->Peek();
        const auto start = tWall::now();
        EXPECT_TRUE(flag.Wait(40000));
        EXPECT_LT(WallMillisecondsSince(start), 1000.0);
        // Had the wait jumped straight to its deadline, the clock would stand at least 40000
        // further on.
        EXPECT_LT(clock->Peek(), before + 40000);
        setter.join();
    }
    {
        sFlag flag;
        const int64_t before = clock->Peek();
        const auto start = tWall::now();
        EXPECT_FALSE(flag.Wait(40000));
        EXPECT_LT(WallMillisecondsSince(start), 1500.0);
        EXPECT_GE(clock->Peek(), before + 40000);
    }
    {
        // Ready on entry: no waiting, no time passes.
        sFlag flag;
        flag.Set();
        const int64_t before = clock->Peek();
        EXPECT_TRUE(flag.Wait(40000));
        EXPECT_EQ(clock->Peek(), before);
    }
}

TEST(Clock, ManualModeBlocksUntilAnotherThreadAdvancesPastTheDeadline)
{
    CScopedVirtualClock clock(CVirtualClock::kDefaultStart, CVirtualClock::eMode::kManual);
    EXPECT_EQ(clock->NowMilliseconds(), clock->NowMilliseconds());   // reads do not move it

    struct sCase {
        const char* fName;
        std::function<bool()> fWait;   // true when the wait ended on its condition
    };
    sFlag neverSet;
    // Sleep has no condition to report, so its case returns false, the same result as a wait that
    // times out.
    const std::vector<sCase> cases = {
        {"sleep",
         [] {
             CurrentClock().Sleep(1000);
             return false;
         }},
        {"wait", [&] { return neverSet.Wait(1000); }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        std::atomic<bool> woken{false};
        // The async policy is needed: a deferred call would not start while this thread advances
        // the clock.
        auto waiter = std::async(std::launch::async, [&] {
            const bool ready = c.fWait();
            woken = true;
            return ready;
        });
        // The waiter must fix its deadline before the clock moves. If it started after the 999 ms,
        // its deadline would lie 999 ms later and the last millisecond would not reach it.
        std::this_thread::sleep_for(20ms);
        clock->Advance(999);
        // Gives a waiter that woke too early the time to set woken.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(woken.load());
        clock->Advance(1);
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiter.get());
    }

    // A condition that comes about ends the wait without any advance.
    sFlag flag;
    auto waiter = std::async(std::launch::async, [&] { return flag.Wait(1000); });
    std::this_thread::sleep_for(5ms);
    flag.Set();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(Clock, ThirtyTwoBitTickWrapsWithTheClock)
{
    CScopedVirtualClock clock((int64_t(1) << 32) - 10, CVirtualClock::eMode::kManual);
    // The start is 2^32 - 10 = 4294967286, which is 0xFFFFFFF6. Twenty milliseconds later the
    // clock stands at 2^32 + 10, whose low 32 bits are 10.
    EXPECT_EQ(ClockMilliseconds(), 0xFFFFFFF6u);
    const uint32_t before = ClockMilliseconds();
    clock->Advance(20);
    EXPECT_EQ(ClockMilliseconds(), 10u);
    // Unsigned subtraction is modulo 2^32, so the difference stays right across the wrap.
    EXPECT_EQ(uint32_t(ClockMilliseconds() - before), 20u);
}

TEST(Clock, ReadsFromManyThreadsAreDistinctAndIncreasing)
{
    CScopedVirtualClock clock;
    constexpr int kThreads = 4;
    constexpr int kReads = 2000;
    // Sized before the threads start and not resized afterwards; each thread appends to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i)
                seen[size_t(t)].push_back(CurrentClock().NowMilliseconds());
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<int64_t> all;
    for (const std::vector<int64_t>& values : seen) {
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        all.insert(values.begin(), values.end());
    }
    // is_sorted lets equal neighbours pass; the set drops duplicates, so only 8000 different
    // values give this size.
    EXPECT_EQ(all.size(), size_t(kThreads * kReads));
}

// The calendar is the system's until a virtual clock is given one; then it moves with the virtual
// time alone, whole seconds at a time, and a negative value gives the system's back.
TEST(Clock, AVirtualCalendarMovesWithTheVirtualTimeOnly)
{
    CScopedVirtualClock clock;
    const int64_t system = int64_t(std::time(nullptr));
    // Two seconds of slack cover a second that ends between the two readings.
    EXPECT_LE(std::llabs(clock->CalendarSeconds() - system), 2);
    clock->SetCalendar(1768471200);
    EXPECT_EQ(clock->CalendarSeconds(), 1768471200);
    EXPECT_EQ(CurrentClock().CalendarSeconds(), 1768471200);
    clock->Advance(999);
    // Also shows that calendar reads do not move the clock: with the auto step of 1 ms, the two
    // above would have completed the second.
    EXPECT_EQ(clock->CalendarSeconds(), 1768471200);
    clock->Advance(1);
    EXPECT_EQ(clock->CalendarSeconds(), 1768471201);
    clock->Advance(3600 * 1000);
    EXPECT_EQ(clock->CalendarSeconds(), 1768474801);
    clock->SetCalendar(-1);
    EXPECT_LE(std::llabs(clock->CalendarSeconds() - system), 2);
}

TEST(Clock, ScopesRestoreTheClockBeforeThem)
{
    {
        CScopedVirtualClock outer(5000);
        {
            CScopedVirtualClock inner(7000, CVirtualClock::eMode::kManual);
            EXPECT_EQ(GetMilliseconds(), 7000u);
        }
        EXPECT_EQ(CurrentVirtualClock(), &outer.Clock());
        // The outer clock is in auto mode, yet its first read gives 5000: a read returns the time
        // before its step.
        EXPECT_EQ(GetUpTimeMilliseconds(), 5000u);
    }
    EXPECT_EQ(CurrentVirtualClock(), nullptr);
    const int64_t system = int64_t(GetMilliseconds());
    EXPECT_LE(std::abs(system - MonotonicMilliseconds()), 1000);
}

TEST(Clock, ManualTimersMoveTheInstalledClockWithThem)
{
    CScopedVirtualClock clock(CVirtualClock::kDefaultStart, CVirtualClock::eMode::kManual);
    CManualRunLoopTimers timers;
    std::vector<uint64_t> fired;
    timers.ScheduleTimer(1.5, false, [&] { fired.push_back(GetMilliseconds()); });
    timers.ScheduleTimer(0.25, true, [&] { fired.push_back(GetMilliseconds()); });
    timers.Advance(600);
    timers.Advance(1400);
    // Each callback sees the time at which its timer was due, not the end of the advance. The
    // first advance reaches 1000600 and fires at 250 and 500 ms; the second fires the rest up to
    // 1002000. At 1001500 both timers are due, hence the repeated value.
    EXPECT_EQ(fired,
              (std::vector<uint64_t>{1000250, 1000500, 1000750, 1001000, 1001250, 1001500, 1001500, 1001750, 1002000}));
    EXPECT_EQ(clock->Peek(), 1002000);
}
