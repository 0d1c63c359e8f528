#include "UTaskManagerMac.h"

#include "UDebugManager.h"
#include "UMutexMac.h"
#include "UPlatformThreads.h"
#include "UResultCodes.h"
#include "URunLoopTimers.h"
#include "USystemHelpers.h"
#include "UTask.h"
#include "UThreadMessageQueueMac.h"

#include <algorithm>
#include <cstdint>

namespace {
constexpr size_t kInitialActionRoom = 200;

// The end of a thread, announced on its from-thread queue as a quit carrying the body's
// 16-bit result, sign-extended.
void PostThreadEnded(CTask* task, int32_t result)
{
    CThreadMessage ended(kMessageQuit);
    ended.SetPointer(uint64_t(int64_t(int16_t(result))));
    task->PostFromThread(ended);
}
}   // namespace

TaskAction::TaskAction(tDelayedActionProc callback, void* refCon, int32_t token, bool repeat)
    : fCallback(callback), fRefCon(refCon), fToken(token), fRepeat(repeat)
{
}

bool TaskAction::Execute() const
{
    bool keepGoing = fRepeat;
    if (fCallback)
        fCallback(fRefCon, &keepGoing);
    return keepGoing;
}

TaskManagerHelper::TaskManagerHelper()
{
    fTable.reserve(kInitialActionRoom);
}

TaskManagerHelper::~TaskManagerHelper()
{
    for (auto& [token, entry] : fTable)
        entry.fTimers->InvalidateTimer(entry.fTimer);
}

int32_t TaskManagerHelper::AddAction(uint32_t delayMilliseconds, bool repeat, tDelayedActionProc callback,
                                     void* refCon)
{
    CRunLoopTimers* timers = gRunLoopTimers;
    if (!timers) {
        DebugLog("No run loop for a delay action of %u ms", delayMilliseconds);
        return 0;
    }
    const int32_t token = ++fLastToken;
    sEntry entry{std::make_unique<TaskAction>(callback, refCon, token, repeat), timers, 0};
    entry.fTimer = timers->ScheduleTimer(delayMilliseconds / 1000.0, repeat, [this, token] { Execute(token); });
    fTable.emplace(token, std::move(entry));
    DebugLog("Added delay action %d delay %d repeat %s", token, int32_t(delayMilliseconds), repeat ? "Y" : "N");
    return token;
}

int32_t TaskManagerHelper::CancelAction(int32_t token)
{
    const auto entry = fTable.find(token);
    if (entry == fTable.end())
        return kErrNoSuchDelayedAction;
    entry->second.fTimers->InvalidateTimer(entry->second.fTimer);
    fTable.erase(entry);
    return 0;
}

// The callback may add or cancel actions, its own included, so the action is copied out and
// its entry looked up again afterwards. A one-shot action whose callback asked to continue
// stays in the table, with nothing left to fire, until it is cancelled.
void TaskManagerHelper::Execute(int32_t token)
{
    const auto found = fTable.find(token);
    if (found == fTable.end())
        return;
    const TaskAction action = *found->second.fAction;
    const bool keepGoing = action.Execute();
    DebugLog("Executed %d continue %s", token, keepGoing ? "Y" : "N");
    if (keepGoing)
        return;
    const auto entry = fTable.find(token);
    if (entry == fTable.end())
        return;
    if (action.IsRepeating())
        entry->second.fTimers->InvalidateTimer(entry->second.fTimer);
    fTable.erase(entry);
}

CTaskManagerMac::CTaskManagerMac() : fHelper(std::make_unique<TaskManagerHelper>())
{
}

CTaskManagerMac::~CTaskManagerMac()
{
    fHelper.reset();
    DeleteEntries();
}

CXMutex* CTaskManagerMac::NewMutex()
{
    return new CMutexMac;
}

int16_t CTaskManagerMac::GetProcessorCount()
{
    return int16_t(std::min<int32_t>(GetUsableProcessorCount(), INT16_MAX));
}

CThreadMessageQueue* CTaskManagerMac::NewMessageQueue()
{
    return new CThreadMessageQueueMac;
}

// After the thread-ended message nothing touches the task: its owner may delete it as soon as
// that message arrives.
int32_t CTaskManagerMac::StartThread(CTask* task)
{
    if (!task)
        return kErrInvalidArgument;
    task->SetThreadStarted(true);
    const int32_t err = StartPlatformThread([task] { PostThreadEnded(task, task->Run()); });
    if (err == 0)
        return 0;
    task->SetThreadStarted(false);
    return int16_t(err) != 0 ? int32_t(int16_t(err)) : kErrFailed;    // a 16-bit code, never 0
}

int32_t CTaskManagerMac::AddDelayedAction(uint32_t delayMilliseconds, bool repeat, tDelayedActionProc callback,
                                          void* refCon)
{
    return fHelper->AddAction(delayMilliseconds, repeat, callback, refCon);
}

int32_t CTaskManagerMac::CancelDelayedAction(int32_t token)
{
    return fHelper->CancelAction(token);
}

CDateTime CTaskManagerMac::GetCurrentDateTime()
{
    return ::GetCurrentDateTime();
}
