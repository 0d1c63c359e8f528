/*
 * Starts detached worker threads and tells which kind of thread the caller is on: a worker by a
 * thread-local flag set before its body runs, the main thread by an id captured during static
 * initialisation.
 */
#include "UPlatformThreads.h"

#include "UTaskServer.h"

#include <pthread.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace {
thread_local bool tPlatformWorker = false;
const std::thread::id kMainThread = std::this_thread::get_id();

// The platform takes thread names of at most 15 bytes.
constexpr size_t kMaxThreadNameBytes = 15;
}   // namespace

int32_t StartPlatformThread(std::function<void()> body)
{
    try {
        std::thread([body = std::move(body)] {
            tPlatformWorker = true;
            body();
        }).detach();
    } catch (const std::system_error& error) {
        // An error code of 0 would read as success, so it becomes -1.
        return error.code().value() != 0 ? error.code().value() : -1;
    }
    return 0;
}

bool IsPlatformWorkerThread()
{
    return tPlatformWorker;
}

bool IsMainThread()
{
    return std::this_thread::get_id() == kMainThread;
}

void SetCurrentThreadName(const char* name)
{
    char cut[kMaxThreadNameBytes + 1] = {};
    if (name) {
        size_t bytes = std::strlen(name);
        if (bytes > kMaxThreadNameBytes) {
            bytes = kMaxThreadNameBytes;
            // name[bytes] is the first byte left out; while it continues a character, the cut
            // moves back.
            while (bytes > 0 && (static_cast<unsigned char>(name[bytes]) & 0xC0) == 0x80)
                --bytes;        // never cut a UTF-8 character in two
        }
        std::memcpy(cut, name, bytes);
    }
    pthread_setname_np(pthread_self(), cut);
}
