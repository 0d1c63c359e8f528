/*
 * Checks that a mutex can be taken repeatedly by one thread and excludes other threads until the
 * last unlock, and that the scope guard follows the same rule. Ownership belongs to a thread, so
 * availability is always probed from a second one.
 */
#include "UMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace {
// Whether another thread can take the mutex right now; it gives it back at once.
bool FreeForOtherThreads(CXMutex& mutex)
{
    // std::launch::async forces a separate thread; on the calling thread the recursive lock would
    // succeed and prove nothing. Waiting with get() also keeps the reference to the mutex valid.
    return std::async(std::launch::async, [&mutex] {
               const bool taken = mutex.Lock(false);
               if (taken)
                   mutex.Unlock();
               return taken;
           }).get();
}
}   // namespace

TEST(Mutex, RecursiveLockIsFreeForOthersOnlyAfterEveryUnlock)
{
    std::unique_ptr<CXMutex> mutex(NewMutex());
    EXPECT_TRUE(mutex->Lock(true));
    EXPECT_TRUE(mutex->Lock(false));
    EXPECT_FALSE(FreeForOtherThreads(*mutex));
    mutex->Unlock();
    EXPECT_FALSE(FreeForOtherThreads(*mutex));
    mutex->Unlock();
    EXPECT_TRUE(FreeForOtherThreads(*mutex));
}

TEST(Mutex, ProtectorHoldsForItsScopeAndAcceptsNull)
{
    std::unique_ptr<CXMutex> mutex(NewMutex());
    {
        CMutexProtector protector(mutex.get());
        EXPECT_FALSE(FreeForOtherThreads(*mutex));
        // The nested guard adds a second lock on the same thread, and both must be undone at the
        // end of the block.
        CMutexProtector nested(mutex.get());
        CMutexProtector nothing(nullptr);
    }
    EXPECT_TRUE(FreeForOtherThreads(*mutex));
}

TEST(Mutex, WaitingLockBlocksUntilTheHolderLetsGo)
{
    std::unique_ptr<CXMutex> mutex(NewMutex());
    std::atomic<bool> released{false};
    mutex->Lock(true);
    std::thread waiter([&] {
        EXPECT_TRUE(mutex->Lock(true));
        EXPECT_TRUE(released.load());
        mutex->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The flag is set before the unlock, so a waiter that gets the mutex must see true. The pause
    // only gives it time to start waiting; a late start does not fail the test.
    released = true;
    mutex->Unlock();
    waiter.join();
}
