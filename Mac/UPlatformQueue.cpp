#include "UPlatformQueue.h"

#include <chrono>
#include <thread>

namespace {
// A receiver that would wait looks at the queue this long before it sleeps: threads that hand
// work back and forth many times a millisecond (a row at a time) then skip the sleep and the
// wake-up, which take longer than the work.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);

// A moment's pause in the look: the processor's spin hint, and now and then the processor left
// to another thread, so that a loaded machine loses little to the looking.
inline void Relax(int32_t round)
{
    if (round % 8 == 0) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}   // namespace

// The receiver is woken while the lock is held: once it has the entry it may delete the queue
// (a thread-ended entry is the last thing its thread does), and the poster must not touch the
// queue after it has let go of the lock.
void CPlatformQueue::Post(const tEntry& entry)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fEntries.push_back(entry);
    fCount.store(uint32_t(fEntries.size()), std::memory_order_release);
    fArrived.notify_one();
}

bool CPlatformQueue::Receive(tEntry& entry, int32_t milliseconds)
{
    if (milliseconds != 0 && fCount.load(std::memory_order_acquire) == 0) {
        const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
        for (int32_t i = 1; fCount.load(std::memory_order_acquire) == 0; ++i) {
            Relax(i);
            if (i % 16 == 0 && std::chrono::steady_clock::now() >= until)
                break;
        }
    }
    std::unique_lock<std::mutex> lock(fMutex);
    const auto hasEntry = [this] { return !fEntries.empty(); };
    if (milliseconds == kWaitForever)
        fArrived.wait(lock, hasEntry);
    else if (milliseconds > 0)
        fArrived.wait_for(lock, std::chrono::milliseconds(milliseconds), hasEntry);
    if (fEntries.empty())
        return false;
    entry = fEntries.front();
    fEntries.pop_front();
    fCount.store(uint32_t(fEntries.size()), std::memory_order_release);
    return true;
}
