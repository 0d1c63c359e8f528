#include "UPlatformQueue.h"

#include <chrono>

// The receiver is woken while the lock is held: once it has the entry it may delete the queue
// (a thread-ended entry is the last thing its thread does), and the poster must not touch the
// queue after it has let go of the lock.
void CPlatformQueue::Post(const tEntry& entry)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fEntries.push_back(entry);
    fArrived.notify_one();
}

bool CPlatformQueue::Receive(tEntry& entry, int32_t milliseconds)
{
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
    return true;
}
