#pragma once
// The platform queue under every message queue: a thread-safe FIFO of entries of three 64-bit
// words. Posting never blocks; a receive waits not at all, for a number of milliseconds, or
// without limit.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class CPlatformQueue {
public:
    using tEntry = std::array<uint64_t, 3>;
    static constexpr int32_t kWaitForever = -1;

    void Post(const tEntry& entry);
    // Takes the oldest entry; false when none arrived within `milliseconds` (0: do not wait).
    bool Receive(tEntry& entry, int32_t milliseconds);

private:
    std::mutex fMutex;
    std::condition_variable fArrived;
    std::deque<tEntry> fEntries;
    std::atomic<uint32_t> fCount{0};    // entries waiting, for a receiver that looks before it sleeps
};
