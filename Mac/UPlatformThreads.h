#pragma once
// Threads of the platform: worker threads started for tasks, and the tests that tell them from
// the main thread.
#include <cstdint>
#include <functional>

// Runs `body` on a new detached thread that counts as a platform worker. Answers 0, or the
// platform's error code when the thread could not be made.
int32_t StartPlatformThread(std::function<void()> body);

// True on a thread started by StartPlatformThread.
bool IsPlatformWorkerThread();

// True on the thread that ran the program's static initialisers, the main thread.
bool IsMainThread();
