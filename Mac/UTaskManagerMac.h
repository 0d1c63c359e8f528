#pragma once
// The platform's task manager: recursive POSIX mutexes, the platform message queues, detached
// worker threads whose end is announced on their from-thread queue, the physical processor
// count, the local date and time, and delayed actions on the main run loop's timers.
#include "UTaskManager.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

class CRunLoopTimers;

// One delayed action: its callback, refCon, token and repeat flag.
class TaskAction {
public:
    TaskAction(tDelayedActionProc callback, void* refCon, int32_t token, bool repeat);

    // Calls the callback with a continue flag that starts as the repeat flag; answers the flag
    // as the callback left it.
    bool Execute() const;
    int32_t GetToken() const { return fToken; }
    bool IsRepeating() const { return fRepeat; }

private:
    tDelayedActionProc fCallback;
    void* fRefCon;
    int32_t fToken;
    bool fRepeat;
};

// The table of delayed actions by token, each with its run-loop timer.
class TaskManagerHelper {
public:
    TaskManagerHelper();
    TaskManagerHelper(const TaskManagerHelper&) = delete;
    TaskManagerHelper& operator=(const TaskManagerHelper&) = delete;
    // Invalidates every timer it still holds: none fires into a deleted helper.
    ~TaskManagerHelper();

    // Schedules the action on the main run loop; answers its token (the first is 1), or 0 when
    // the process has no run loop.
    int32_t AddAction(uint32_t delayMilliseconds, bool repeat, tDelayedActionProc callback, void* refCon);
    // 0, or kErrNoSuchDelayedAction when the table holds no such token.
    int32_t CancelAction(int32_t token);
    // A timer has fired.
    void Execute(int32_t token);

private:
    struct sEntry {
        std::unique_ptr<TaskAction> fAction;
        CRunLoopTimers* fTimers;
        uint64_t fTimer;
    };

    int32_t fLastToken = 0;
    std::unordered_map<int32_t, sEntry> fTable;
};

class CTaskManagerMac : public CTaskManager {
public:
    CTaskManagerMac();
    // Releases the delayed actions, then stops every thread while the platform services are
    // still there.
    ~CTaskManagerMac() override;

    CXMutex* NewMutex() override;
    // Physical cores the process may run on.
    int16_t GetProcessorCount() override;
    CThreadMessageQueue* NewMessageQueue() override;
    int32_t StartThread(CTask* task) override;
    int32_t AddDelayedAction(uint32_t delayMilliseconds, bool repeat, tDelayedActionProc callback,
                             void* refCon) override;
    int32_t CancelDelayedAction(int32_t token) override;
    CDateTime GetCurrentDateTime() override;

private:
    std::unique_ptr<TaskManagerHelper> fHelper;
};
