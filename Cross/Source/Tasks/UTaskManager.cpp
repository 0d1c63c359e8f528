/*
 * Keeps worker threads and their jobs in one list and moves each job from pending to running to
 * finished. AddTask starts a server's thread and registers it; AddJob binds a context to a server
 * of its kind and leaves the job pending. Poll does the dispatching: it first collects messages
 * from running jobs, then starts pending ones on servers that are not running, and the wait
 * functions call it in a loop. Server hooks can change the list in the middle of a walk, so loops
 * work on copies and compare fRemovals with an earlier reading before they touch a job pointer
 * again. The polling flag gates dispatch as a whole, while the pause flag holds back imports and
 * exports alone.
 */
#include "UTaskManager.h"

#include "UDebugManager.h"
#include "UMessageFactory.h"
#include "UMutex.h"
#include "UResultCodes.h"
#include "USystemHelpers.h"
#include "UTaskContext.h"
#include "UTaskServer.h"
#include "UThreadMessage.h"

#include <algorithm>
#include <exception>

namespace {
// The waits sleep this long before each poll, so the end of a job can go unnoticed for about one
// slice.
constexpr uint32_t kWaitForJobSliceMs = 100;
constexpr uint32_t kWaitForKindSliceMs = 10;

bool IsActive(const CTask* task)
{
    return task->GetState() == kTaskPending || task->GetState() == kTaskRunning;
}

// A failed job counts as finished, so waiting for a job that was refused or cancelled ends as
// well.
bool IsFinished(const CTask* task)
{
    return task->GetState() == kTaskDone || task->GetState() == kTaskFailed;
}

// The server kind a job record runs on; 0 for anything else.
int32_t JobKind(const CTask* task)
{
    return task->IsJobRecord() && task->GetServer() ? task->GetServer()->GetServerKind() : 0;
}

// Both the user-work visibility class and the pause rule rest on this test, so a kind added here
// becomes visible and pausable together.
bool IsImportOrExport(int32_t kind)
{
    return kind == kServerKindSaveFromKv || kind == kServerKindImport;
}
}   // namespace

CTaskManager::CTaskManager() = default;

CTaskManager::~CTaskManager()
{
    // A subclass that has already called DeleteEntries leaves both lists empty, and this second
    // call then finds nothing to stop or delete. The mutexes go last because a server thread may
    // still hold one until it has ended.
    DeleteEntries();
    for (std::atomic<CXMutex*>& mutex : fMutexes)
        delete mutex.exchange(nullptr);
}

// Every server's thread is stopped before any entry goes: a running job needs its job record
// and its server whole (a server's own destructor runs before the base class could stop the
// thread), and the export server's thread may hold an indexed mutex. Then the thread objects
// go, then the job records.
void CTaskManager::DeleteEntries()
{
    // Every thread is told first and waited for afterwards, so they end side by side.
    for (CTaskServer* server : fServers)
        server->PostQuit();
    // StopThread would post the quit itself, but after the loop above it finds the quit already
    // posted and just waits for the thread.
    for (CTaskServer* server : fServers)
        server->StopThread();
    // The lists are emptied before the first delete, so a destructor that asks the manager for an
    // entry finds none instead of a half-deleted one.
    std::vector<CTask*> entries;
    entries.swap(fRegistry);
    fServers.clear();
    ++fRemovals;
    // Thread objects move in front of job records and each group keeps its order: server A, job 1,
    // server B, job 2 becomes A, B, 1, 2.
    const auto jobs = std::stable_partition(entries.begin(), entries.end(),
                                            [](const CTask* task) { return !task->IsJobRecord(); });
    for (auto task = entries.begin(); task != jobs; ++task)
        delete *task;
    for (auto job = jobs; job != entries.end(); ++job)
        delete *job;
}

int32_t CTaskManager::AddTask(CTask* task)
{
    if (!task)
        return 0;
    // Ids start at 1, which leaves 0 free to mean failure. The id is used up even if the thread
    // does not start.
    task->SetId(fNextId++);
    // Both queues must be in place before StartThread, because a server's loop begins by receiving
    // from one of them.
    task->SetToThreadQueue(NewMessageQueue());
    task->SetFromThreadQueue(NewMessageQueue());
    task->SetFinishedCallback(fFinishedCallback, fFinishedRefCon);
    int32_t result = 0;
    if (StartThread(task) == 0) {
        const CDateTime now = GetCurrentDateTime();
        task->SetCreated(now);
        task->SetStarted(now);
        // The manager is set only after a successful start. CTaskServer::StopThread takes a
        // missing manager as a sign that there is no thread, and so does not wait for one that
        // never ran.
        task->SetManager(this);
        fRegistry.push_back(task);
        if (CTaskServer* server = dynamic_cast<CTaskServer*>(task))
            fServers.push_back(server);
        result = task->GetId();
    }
    fListChanged = true;
    fJobsAdded = true;
    return result;
}

int16_t CTaskManager::GetProcessorCount()
{
    return 1;
}

// The base class has no timer: nothing is scheduled, and 0 tells the caller so. A platform that
// has one overrides this together with CancelDelayedAction.
int32_t CTaskManager::AddDelayedAction(uint32_t delayMilliseconds, bool repeat, tDelayedActionProc callback,
                                       void* refCon)
{
    return 0;
}

int32_t CTaskManager::CancelDelayedAction(int32_t token)
{
    return kErrNoDelayedActions;
}

int32_t CTaskManager::AddJob(CTaskContext* context, const char* name, bool finishedAtOnce)
{
    // The record stays in the unique_ptr until a server is found, so without one it is deleted on
    // return.
    auto job = std::make_unique<CTask>(context, 0);
    job->SetId(fNextId++);
    if (name)
        job->SetName(name);
    int32_t result = 0;
    if (CTaskServer* server = FindServerForJob(job.get())) {
        job->SetServer(server);
        job->SetCreated(GetCurrentDateTime());
        // Such a job is registered as done with three equal times. Poll picks up pending and
        // running jobs only, so it never dispatches this one.
        if (finishedAtOnce) {
            job->SetStarted(job->GetCreated());
            job->SetEnded(job->GetCreated());
            job->SetState(kTaskDone);
        }
        CTask* queued = job.release();
        fRegistry.push_back(queued);
        // The id is read before the hook runs, since JobQueued may remove the job. The job is
        // registered by then, so the hook can find it by id.
        result = queued->GetId();
        server->JobQueued(queued, finishedAtOnce);
    }
    fListChanged = true;
    fJobsAdded = true;
    return result;
}

void CTaskManager::SetFinishedCallback(tTaskFinishedProc callback, void* refCon)
{
    fFinishedCallback = callback;
    fFinishedRefCon = refCon;
    // Entries already registered get the new callback here; thread objects added later receive it
    // in AddTask.
    for (CTask* task : fRegistry)
        task->SetFinishedCallback(callback, refCon);
}

// Both passes walk a list of the jobs they may touch, taken from the registry in order: the
// servers' hooks run in between and may submit or remove jobs.
bool CTaskManager::Poll()
{
    if (!fPollingEnabled)
        return false;

    bool delivered = false;
    std::vector<CTask*> running;
    for (CTask* task : fRegistry)
        if (task->IsJobRecord() && task->GetState() == kTaskRunning)
            running.push_back(task);
    // While fRemovals keeps this value, every pointer in the copied list is still valid. Once it
    // differs, each job is looked up in the registry before use, which spares the search in the
    // usual case.
    uint64_t removals = fRemovals;
    for (CTask* job : running) {
        if (removals != fRemovals && !IsRegistered(job))
            continue;
        if (job->GetState() != kTaskRunning || !job->ProcessMessages())
            continue;
        delivered = true;
        if (removals != fRemovals && !IsRegistered(job))
            continue;
        // The messages just processed may have moved the job out of the running state; if so, this
        // is the moment recorded as its end.
        if (job->GetState() != kTaskRunning)
            job->SetEnded(GetCurrentDateTime());
    }

    std::vector<CTask*> pending;
    for (CTask* task : fRegistry)
        if (task->IsJobRecord() && task->GetState() == kTaskPending)
            pending.push_back(task);
    // The count is read afresh because the pending list was built after the first pass, so
    // removals made during that pass no longer matter.
    removals = fRemovals;
    for (CTask* job : pending) {
        if (removals != fRemovals && !IsRegistered(job))
            continue;
        if (job->GetState() != kTaskPending)
            continue;
        CTaskServer* server = FindServerForJob(job);
        // A job that cannot start is skipped and the walk goes on, so a busy or paused kind does
        // not block jobs of other kinds behind it. The skipped job stays pending for a later poll.
        if (!server || server->GetState() == kTaskRunning || IsHeld(job, server))
            continue;
        // The check is asked of the server the job is bound to now, which may be another
        // server of the kind than the one that starts it.
        const int16_t check = job->Prepare();
        if (removals != fRemovals && !IsRegistered(job))
            continue;
        // A refused job stays in the registry as failed, without a start time, until someone
        // removes it.
        if (check != 0) {
            job->SetState(kTaskFailed);
            continue;
        }
        job->SetServer(server);
        job->SetStarted(GetCurrentDateTime());
        job->Run();
    }
    return delivered;
}

// Reading clears the flag, so a change is reported to one caller only; a second reader would miss
// it.
bool CTaskManager::TakeListChanged()
{
    const bool changed = fListChanged;
    fListChanged = false;
    return changed;
}

bool CTaskManager::TakeJobsAdded()
{
    const bool added = fJobsAdded;
    fJobsAdded = false;
    return added;
}

CTask* CTaskManager::FindTask(int32_t id) const
{
    for (CTask* task : fRegistry)
        if (task->GetId() == id)
            return task;
    return nullptr;
}

// Takes the first registered server of the kind, busy or not; use FindServerForJob to prefer an
// idle one.
CTaskServer* CTaskManager::FindServer(int32_t kind) const
{
    for (CTaskServer* server : fServers)
        if (server->GetServerKind() == kind)
            return server;
    return nullptr;
}

// Only servers qualify: a context of kind 0 must not bind a job to another job record.
CTaskServer* CTaskManager::FindServerForJob(const CTask* job) const
{
    if (!job || !job->GetContext())
        return nullptr;
    const int32_t kind = job->GetContext()->GetServerKind();
    CTaskServer* last = nullptr;
    for (CTaskServer* server : fServers) {
        if (server->GetServerKind() != kind)
            continue;
        // With two servers of the kind, the first busy and the second idle, the second is returned
        // here. With both busy the loop ends and the second is returned as the last seen, so the
        // job can be bound although it has to wait.
        if (server->GetState() == kTaskPending)
            return server;
        last = server;
    }
    return last;
}

bool CTaskManager::IsVisible(const CTask* job, int32_t visibilityClass) const
{
    if (!job || !job->IsJobRecord() || !job->GetServer())
        return false;
    const int32_t kind = job->GetServer()->GetServerKind();
    bool visible = false;
    switch (visibilityClass) {
    case kVisibleAnyJob:
        visible = true;
        break;
    case kVisibleUserWork:
        // An internal export is therefore not user work, yet it still shows in the exports class,
        // which looks at the kind alone.
        visible = IsImportOrExport(kind) && !(job->GetContext() && job->GetContext()->IsInternal());
        break;
    case kVisibleExports:
        visible = kind == kServerKindSaveFromKv;
        break;
    case kVisibleImports:
        visible = kind == kServerKindImport;
        break;
    default:
        break;
    }
    // The debug key makes every job that passed the first test visible, whatever class was asked
    // for, including an unknown one.
    return visible || (gDebugManager && gDebugManager->IsKeySet("alltasks"));
}

std::vector<CTask*> CTaskManager::GetJobsOfKind(int32_t kind, bool activeOnly) const
{
    std::vector<CTask*> jobs;
    for (CTask* task : fRegistry)
        if (task->IsJobRecord() && JobKind(task) == kind && (!activeOnly || IsActive(task)))
            jobs.push_back(task);
    return jobs;
}

std::vector<CTask*> CTaskManager::GetServersOfKind(int32_t kind) const
{
    std::vector<CTask*> servers;
    // AddJob binds each job to a server before registering it, so an entry without a server is a
    // thread object.
    for (CTask* task : fRegistry)
        if (!task->GetServer() && task->GetServerKind() == kind)
            servers.push_back(task);
    return servers;
}

int32_t CTaskManager::CountActiveJobs(int32_t kind) const
{
    int32_t count = 0;
    for (const CTask* task : fRegistry)
        if (task->IsJobRecord() && JobKind(task) == kind && IsActive(task))
            ++count;
    return count;
}

bool CTaskManager::HasActiveJobs() const
{
    return std::any_of(fRegistry.begin(), fRegistry.end(),
                       [](const CTask* task) { return task->IsJobRecord() && IsActive(task); });
}

int32_t CTaskManager::GetVisibleWeight(int32_t visibilityClass) const
{
    int32_t weight = 0;
    for (const CTask* task : fRegistry)
        if (task->IsJobRecord() && IsActive(task) && IsVisible(task, visibilityClass))
            weight += task->GetWeight();
    return weight;
}

int32_t CTaskManager::CountJobsInState(int32_t state, int32_t kind) const
{
    int32_t count = 0;
    for (const CTask* task : fRegistry)
        if (task->IsJobRecord() && JobKind(task) == kind && task->GetState() == state)
            ++count;
    return count;
}

int32_t CTaskManager::CountEntries(bool visibleOnly) const
{
    if (!visibleOnly)
        return int32_t(fRegistry.size());
    int32_t count = 0;
    for (const CTask* task : fRegistry)
        if (IsVisible(task, kVisibleUserWork))
            ++count;
    return count;
}

CTask* CTaskManager::GetEntryAt(int32_t index, bool visibleOnly) const
{
    // The full size bounds both modes, as there are never more visible entries than entries. An
    // index beyond the last visible one falls through to the null below.
    if (index < 0 || size_t(index) >= fRegistry.size())
        return nullptr;
    if (!visibleOnly)
        return fRegistry[size_t(index)];
    int32_t position = 0;
    for (CTask* task : fRegistry) {
        if (!IsVisible(task, kVisibleUserWork))
            continue;
        // With a server, an internal export, import A and import B registered, visible index 1
        // skips the first two, passes A at position 0 and returns B.
        if (position++ == index)
            return task;
    }
    return nullptr;
}

bool CTaskManager::IsHeldKind(int32_t kind) const
{
    return fPaused && IsImportOrExport(kind);
}

int32_t CTaskManager::CancelTask(int32_t id, bool wait)
{
    CTask* job = FindJob(id);
    if (!job || job->GetState() != kTaskRunning)
        return -1;
    const uint64_t removals = fRemovals;
    job->Cancel(wait);
    // Cancelling can run code that removes the job, so its end time is set only if the job is
    // still registered.
    if (removals == fRemovals || IsRegistered(job))
        job->SetEnded(GetCurrentDateTime());
    return 0;
}

// Only job records can be removed: a server leaving the registry would leave its jobs bound to
// a deleted object.
int32_t CTaskManager::RemoveJob(int32_t id)
{
    CTask* job = FindJob(id);
    if (!job)
        return kErrNoSuchJob;
    if (job->GetState() == kTaskRunning)
        return kErrJobRunning;
    uint64_t removals = fRemovals;
    // Finished jobs take this path too, so the server's hook is told about them just as about
    // pending ones.
    Withdraw(job, removals);
    return 0;
}

// The loops below walk a copy of the registry while the servers' hooks run; an entry is
// checked again only when something other than the loop itself removed entries meanwhile.
int32_t CTaskManager::CancelJobsOfKind(int32_t kind, bool wait)
{
    uint64_t removals = fRemovals;
    // The list includes finished jobs; CancelTask answers -1 for those and leaves them as they
    // are.
    for (CTask* job : GetJobsOfKind(kind, false)) {
        if (removals != fRemovals && !IsRegistered(job))
            continue;
        if (job->GetState() == kTaskPending)
            Withdraw(job, removals);
        else
            CancelTask(job->GetId(), wait);
    }
    return -1;
}

int32_t CTaskManager::CancelReaderJobs()
{
    int32_t removed = 0;
    try {
        uint64_t removals = fRemovals;
        for (CTask* job : GetJobsOfKind(kServerKindImageFileReader, true))
            if ((removals == fRemovals || IsRegistered(job)) && job->GetState() == kTaskRunning)
                CancelTask(job->GetId(), true);
        // The second pass needs a new list and count, because cancelling with a wait has changed
        // job states and may have removed jobs.
        removals = fRemovals;
        for (CTask* job : GetJobsOfKind(kServerKindImageFileReader, false)) {
            if (removals != fRemovals && !IsRegistered(job))
                continue;
            if (job->GetState() != kTaskRunning && Withdraw(job, removals))
                ++removed;
        }
    } catch (const std::exception& e) {
        DebugMessage("Cancelling the reader jobs stopped: %s", e.what());
        return 0;
    }
    return removed;
}

void CTaskManager::RemoveOrCancelJobs(const std::vector<CTask*>& jobs, bool wait)
{
    // Ids are collected first because removing one job may delete others in the list. An id that
    // is gone or listed twice is simply not found.
    std::vector<int32_t> ids;
    for (const CTask* job : jobs)
        ids.push_back(job->GetId());      // a removed job is gone before its turn comes
    for (int32_t id : ids)
        if (RemoveJob(id) == kErrJobRunning)
            CancelTask(id, wait);
}

void CTaskManager::CancelAll(bool wait)
{
    // Polling goes off first, so a poll made from a hook cannot start the jobs still to be failed.
    // Nothing here turns it on again.
    fPollingEnabled = false;
    const std::vector<CTask*> entries = fRegistry;
    const uint64_t removals = fRemovals;
    for (CTask* job : entries) {
        if (!job->IsJobRecord() || (removals != fRemovals && !IsRegistered(job)))
            continue;
        if (job->GetState() == kTaskPending) {
            job->NotifyCancelled();
            // Unlike Withdraw, this leaves the job registered, now as failed.
            if (removals == fRemovals || IsRegistered(job))
                job->SetState(kTaskFailed);
        } else if (job->GetState() == kTaskRunning) {
            job->Cancel(wait);
        }
    }
}

bool CTaskManager::ConfirmQuit(bool wait)
{
    if (GetVisibleWeight(kVisibleUserWork) != 0) {
        // No job starts while the question is open. A refusal turns polling back on; after consent
        // it stays off.
        fPollingEnabled = false;
        if (!AskToQuit()) {
            fPollingEnabled = true;
            return false;
        }
        CancelAll(wait);
    }
    // Work that raised no question, such as internal jobs or other server kinds, is cancelled here
    // without asking.
    if (HasActiveJobs())
        CancelAll(wait);
    return true;
}

// Without a catalogue nobody can be asked, and pending work is not thrown away unasked.
bool CTaskManager::AskToQuit()
{
    if (!gMessageFactory) {
        DebugMessage("No catalogue to confirm quitting with work left");
        return false;
    }
    return gMessageFactory->Confirm("Alert", 20);
}

// While polling is disabled nothing can start or finish, so the waits end instead of spinning
// for ever.
bool CTaskManager::WaitForJob(int32_t id, bool wait)
{
    const CTask* job = FindJob(id);
    if (!job || IsFinished(job))
        return true;
    if (!wait)
        return false;
    for (;;) {
        if (!fPollingEnabled)
            return false;
        DelayMilliseconds(kWaitForJobSliceMs);
        Poll();
        // The job is looked up by id again because the poll may have led to its deletion, which
        // would leave the old pointer dangling.
        job = FindJob(id);
        if (!job || IsFinished(job))
            return true;
    }
}

bool CTaskManager::WaitForKind(int32_t kind)
{
    if (CountActiveJobs(kind) == 0)
        return false;
    bool delivered = false;
    while (CountActiveJobs(kind) != 0 && fPollingEnabled) {
        DelayMilliseconds(kWaitForKindSliceMs);
        // The compound assignment calls Poll every time; a short-circuiting "or" would stop
        // polling after the first delivery and the loop might never end.
        delivered |= Poll();
    }
    return delivered;
}

// Two threads asking for the same index at once may both make a mutex; the first to store
// its own wins and the other deletes the one it made, so each index ends up with one mutex.
CXMutex* CTaskManager::GetMutex(int32_t index)
{
    if (index < 0 || index >= kIndexedMutexCount)
        return nullptr;
    std::atomic<CXMutex*>& slot = fMutexes[index];
    CXMutex* mutex = slot.load(std::memory_order_acquire);
    if (mutex)
        return mutex;
    CXMutex* made = NewMutex();
    if (!made)
        return nullptr;
    // On failure the exchange writes the stored pointer into mutex, which is how the winner's
    // mutex comes to be returned below.
    if (slot.compare_exchange_strong(mutex, made, std::memory_order_acq_rel))
        return made;
    delete made;
    return mutex;
}

// False can mean a bad index, a mutex that could not be made or a lock not obtained; call
// UnlockMutex only after true.
bool CTaskManager::LockMutex(int32_t index, bool wait)
{
    CXMutex* mutex = GetMutex(index);
    return mutex && mutex->Lock(wait);
}

void CTaskManager::UnlockMutex(int32_t index)
{
    if (index < 0 || index >= kIndexedMutexCount)
        return;
    // Unlocking never makes a mutex: an index nobody has asked for yet is left alone.
    if (CXMutex* mutex = fMutexes[index].load(std::memory_order_acquire))
        mutex->Unlock();
}

bool CTaskManager::IsRegistered(const CTask* task) const
{
    return std::find(fRegistry.begin(), fRegistry.end(), task) != fRegistry.end();
}

// Operations on jobs take only job records: a thread object's id is no job.
CTask* CTaskManager::FindJob(int32_t id) const
{
    CTask* task = FindTask(id);
    return task && task->IsJobRecord() ? task : nullptr;
}

bool CTaskManager::Withdraw(CTask* job, uint64_t& removals)
{
    // The hook runs while the job is still registered and whole, and it may remove this job or
    // others.
    job->NotifyCancelled();
    const bool othersRemoved = removals != fRemovals;
    if (othersRemoved && !IsRegistered(job))
        return false;
    Unlink(job);
    delete job;
    // The caller's count follows this removal only if the hook removed nothing. From 4, a plain
    // withdrawal moves both counts to 5; if the hook removed another job, fRemovals reaches 6
    // while the caller keeps 4 and goes on checking each job.
    if (!othersRemoved)
        removals = fRemovals;
    return true;
}

// Takes the entry off the list without deleting it; that is left to the caller. The count changes
// only if something was erased.
void CTaskManager::Unlink(CTask* task)
{
    const auto entry = std::find(fRegistry.begin(), fRegistry.end(), task);
    if (entry != fRegistry.end()) {
        fRegistry.erase(entry);
        ++fRemovals;
    }
}

bool CTaskManager::IsHeld(const CTask* job, const CTaskServer* server) const
{
    // Internal jobs run even while paused; a job without a context counts as not internal and is
    // held.
    return IsHeldKind(server->GetServerKind()) && !(job->GetContext() && job->GetContext()->IsInternal());
}
