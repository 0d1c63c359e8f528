#pragma once
// Runs a stretch of a test as if the process had been started under `taskset` with two
// processors: every thread of the process gets the first two processors of its mask while the
// scope lives (threads started meanwhile inherit it), and the old masks come back afterwards.
// A census thread counts, every half millisecond, the threads that did not exist when the scope
// began, so that a test can tell how many threads its work started at most at once.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

class CTwoProcessorScope {
public:
    CTwoProcessorScope()
    {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 3)
            return;         // nothing to narrow: the test shows nothing on this machine
        CPU_ZERO(&fTwo);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &fTwo);
                ++taken;
            }
        for (const pid_t thread : Threads()) {
            cpu_set_t old;
            CPU_ZERO(&old);
            if (sched_getaffinity(thread, sizeof old, &old) == 0 && sched_setaffinity(thread, sizeof fTwo, &fTwo) == 0)
                fOld.emplace(thread, old);
        }
        fBefore = Threads();
        fActive = true;
        fCensus = std::thread([this, all] {
            // The census itself runs on every processor the process had, so that the work it
            // watches, crowding the two, cannot keep it from looking while threads come and go.
            sched_setaffinity(0, sizeof all, &all);
            fCensusId.store(pid_t(syscall(SYS_gettid)));
            while (!fStop.load()) {
                size_t fresh = 0;
                for (const pid_t thread : Threads())
                    if (!fBefore.count(thread) && thread != fCensusId.load())
                        ++fresh;
                fPeak.store(std::max(fPeak.load(), fresh));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        while (fCensusId.load() == 0)
            std::this_thread::yield();
    }
    CTwoProcessorScope(const CTwoProcessorScope&) = delete;
    CTwoProcessorScope& operator=(const CTwoProcessorScope&) = delete;
    ~CTwoProcessorScope()
    {
        fStop = true;
        if (fCensus.joinable())
            fCensus.join();
        for (const auto& [thread, mask] : fOld)
            sched_setaffinity(thread, sizeof mask, &mask);
    }

    // False when the machine has fewer than three processors: the scope changed nothing.
    bool IsActive() const { return fActive; }
    // The most threads started within the scope that lived at one time.
    size_t PeakNewThreads() const { return fPeak.load(); }

private:
    static std::set<pid_t> Threads()
    {
        std::set<pid_t> threads;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
            threads.insert(pid_t(std::stol(entry.path().filename().string())));
        return threads;
    }

    cpu_set_t fTwo {};
    std::map<pid_t, cpu_set_t> fOld;
    std::set<pid_t> fBefore;
    bool fActive = false;
    std::atomic<bool> fStop {false};
    std::atomic<size_t> fPeak {0};
    std::atomic<pid_t> fCensusId {0};
    std::thread fCensus;
};
