#pragma once
// The one registry and dispatcher of worker threads and jobs. Job servers are registered once,
// each with its own thread; jobs are submitted as contexts and bound to a server of the kind
// their context names. On the main thread a repeating timer polls the manager, which collects
// the messages of running jobs and hands each pending job, in order of submission, to an idle
// server of its kind. Finished jobs stay registered until they are removed, so the front end
// can show them.
//
// Registration, submission, polling, cancelling, removing, waiting and counting run on the main
// thread, and nothing else touches the registry, so no lock guards it. The factories, the
// current date-time, the processor count and the indexed mutexes serve any thread.
#include "UDateTime.h"
#include "UTask.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CTaskContext;
class CTaskServer;
class CThreadMessageQueue;
class CXMutex;

// A delayed action: called on the main run loop with its refCon and a continue flag, which
// starts as the action's repeat flag; an action that clears it is not called again.
typedef void (*tDelayedActionProc)(void* refCon, bool* continueFlag);

// Visibility classes of jobs.
constexpr int32_t kVisibleAnyJob = 0;
constexpr int32_t kVisibleUserWork = 1;     // imports and exports the user asked for
constexpr int32_t kVisibleExports = 2;
constexpr int32_t kVisibleImports = 3;

class CTaskManager {
public:
    // The indexed mutexes shared through the manager.
    static constexpr int32_t kIndexedMutexCount = 5;
    static constexpr int32_t kMutexExportProcessing = 3;    // one image developed at a time
    static constexpr int32_t kMutexSharedDocuments = 4;     // raw documents of workflow and browser

    CTaskManager();
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;
    // Stops the thread of every server, deletes every registered thread object, then every job
    // record, then the indexed mutexes.
    virtual ~CTaskManager();

    // Registers a thread object: gives it an id and its two queues and starts its thread.
    // Answers the id, or 0 when the thread did not start (the task then stays with the caller).
    virtual int32_t AddTask(CTask* task);
    virtual CXMutex* NewMutex() = 0;
    virtual int16_t GetProcessorCount();
    virtual CThreadMessageQueue* NewMessageQueue() = 0;
    // Starts the task's thread, which runs its Run; when Run returns, the platform posts a quit
    // message carrying the result on the task's from-thread queue. Answers 0 or an error code.
    virtual int32_t StartThread(CTask* task) = 0;
    // Runs `callback` after `delayMilliseconds`, repeatedly when `repeat`; answers the action's
    // token, or 0 when delayed actions are not available.
    virtual int32_t AddDelayedAction(uint32_t delayMilliseconds, bool repeat, tDelayedActionProc callback,
                                     void* refCon);
    virtual int32_t CancelDelayedAction(int32_t token);
    virtual CDateTime GetCurrentDateTime() = 0;

    // Creates a job record that owns `context`, binds it to a server of the context's kind and
    // tells the server. Answers the job's id, or 0 when no server of that kind is registered
    // (the context is then deleted; the id is used up all the same).
    int32_t AddJob(CTaskContext* context, const char* name, bool finishedAtOnce);
    void SetFinishedCallback(tTaskFinishedProc callback, void* refCon);
    // Collects the messages of running jobs, then starts pending jobs on idle servers. True
    // when some running job delivered a message.
    bool Poll();
    bool TakeListChanged();
    bool TakeJobsAdded();

    CTask* FindTask(int32_t id) const;
    CTaskServer* FindServer(int32_t kind) const;
    // The first idle server of the job's kind; the last of them when all are busy.
    CTaskServer* FindServerForJob(const CTask* job) const;
    bool IsVisible(const CTask* job, int32_t visibilityClass) const;
    std::vector<CTask*> GetJobsOfKind(int32_t kind, bool activeOnly) const;
    std::vector<CTask*> GetServersOfKind(int32_t kind) const;
    int32_t CountActiveJobs(int32_t kind) const;
    bool HasActiveJobs() const;
    int32_t GetVisibleWeight(int32_t visibilityClass) const;
    int32_t CountJobsInState(int32_t state, int32_t kind) const;
    int32_t CountEntries(bool visibleOnly) const;
    CTask* GetEntryAt(int32_t index, bool visibleOnly) const;
    bool IsHeldKind(int32_t kind) const;

    // 0, or -1 when no job has the id or it is not running.
    int32_t CancelTask(int32_t id, bool wait);
    // 0, kErrNoSuchJob or kErrJobRunning.
    int32_t RemoveJob(int32_t id);
    // Withdraws the pending jobs of a server kind and cancels its running ones; answers -1.
    int32_t CancelJobsOfKind(int32_t kind, bool wait);
    // Cancels, waiting, the running reads and removes every read that is not running; answers
    // the number removed.
    int32_t CancelReaderJobs();
    void RemoveOrCancelJobs(const std::vector<CTask*>& jobs, bool wait);
    // Stops polling, fails every pending job and cancels every running one: with `wait` the
    // main thread blocks until each has ended; without it each gets its cancel message and
    // ends on its own thread (the manager's deletion waits for the threads).
    void CancelAll(bool wait = true);
    // Whether the application may quit: asks the user when imports or exports are pending or
    // running, and cancels everything that is left when it may, waiting or not as CancelAll.
    bool ConfirmQuit(bool wait = true);
    // True when the job is gone or has finished; with `wait`, polls every 100 ms until then.
    bool WaitForJob(int32_t id, bool wait);
    // Polls every 10 ms while jobs of the kind are pending or running; answers whether any of
    // those polls delivered a message.
    bool WaitForKind(int32_t kind);

    // The indexed mutex, made on first use by whichever thread asks first. Null for an index
    // outside 0 to 4.
    CXMutex* GetMutex(int32_t index);
    bool LockMutex(int32_t index, bool wait);
    void UnlockMutex(int32_t index);

    bool IsPollingEnabled() const { return fPollingEnabled; }
    bool IsPaused() const { return fPaused; }
    // While paused, visible imports and exports are held back at dispatch.
    void SetPaused(bool paused) { fPaused = paused; }

protected:
    // Stops and deletes every registered entry: the platform subclass calls it first in its
    // destructor, so that no server thread outlives the platform services it may call.
    void DeleteEntries();

private:
    bool IsRegistered(const CTask* task) const;
    CTask* FindJob(int32_t id) const;
    // Tells the server and deletes the job; false when its hook removed it already.
    bool Withdraw(CTask* job, uint64_t& removals);
    void Unlink(CTask* task);
    bool IsHeld(const CTask* job, const CTaskServer* server) const;
    bool AskToQuit();

    std::vector<CTask*> fRegistry;
    std::vector<CTaskServer*> fServers;     // the registered servers, in registration order
    uint64_t fRemovals = 0;                 // changes when an entry leaves the registry
    int32_t fNextId = 1;
    bool fListChanged = false;
    bool fJobsAdded = false;
    bool fPollingEnabled = true;
    bool fPaused = false;
    tTaskFinishedProc fFinishedCallback = nullptr;
    void* fFinishedRefCon = nullptr;
    std::atomic<CXMutex*> fMutexes[kIndexedMutexCount] = {};
};
