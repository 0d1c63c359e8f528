#pragma once
// A task is two things with one layout. As a thread object it is the base of every worker
// thread: the task manager gives it a to-thread and a from-thread message queue and runs its
// Run on a thread of its own. As a job record it stands for one piece of work: it owns the
// job's context, points to the server that runs it, and collects on the main thread the
// progress, status text and result that the server's thread sends back. A job record has no
// queues: its messages travel on its server's queues.
//
// Every field of a job record and the state of a server are written on the main thread only;
// a server's thread writes only its current-job pointer and otherwise speaks through messages.
#include "UDateTime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CTaskContext;
class CTaskManager;
class CTaskServer;
class CThreadMessage;
class CThreadMessageQueue;

// States of a job record; a server is only ever idle (0) or running (1).
constexpr int32_t kTaskPending = 0;     // a job waiting for a server; an idle server
constexpr int32_t kTaskRunning = 1;
constexpr int32_t kTaskDone = 2;
constexpr int32_t kTaskFailed = 3;      // failed or cancelled

// Called by a server's thread right after it has posted a job's finishing message; it must
// only hand work over to the main thread.
typedef void (*tTaskFinishedProc)(void* refCon);

class CTask {
public:
    // A thread object: no id, no queues until the task manager registers it.
    CTask();
    // A job record owning `context`, for servers of the context's kind.
    CTask(CTaskContext* context, int32_t serverKind);
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;
    virtual ~CTask();

    // A job record: posts the run message on its server's to-thread queue and sets job and
    // server running; nothing when the server is busy or a cancel left over from an earlier
    // job is found in its queue. Thread objects override it with their thread body, whose
    // result the platform announces when the thread ends.
    virtual int32_t Run();
    // The message pump of a running job (main thread): applies everything its server's
    // from-thread queue holds, up to and including the finishing message. True when it took
    // at least one message.
    virtual bool ProcessMessages();
    // Hands this job and a non-zero flag to its server's JobsReported.
    virtual void ReportToParent(int32_t flag);
    // Tells the server that the job has finished (its FinishTask), on the main thread.
    virtual void NotifyFinished();
    // The server's check before the job starts; the answer becomes the result. Non-zero fails
    // the job.
    virtual int16_t Prepare();
    // Tells the server that a job that is not running is withdrawn (its CancelJob).
    virtual void NotifyCancelled();
    // A server receives here the progress of its running job, on the main thread.
    virtual void OnProgress(float fraction);

    // Messages go to and come from the root task: a job's server, a thread object itself.
    void PostToThread(CThreadMessage& message);                     // main thread
    bool ReceiveFromThread(CThreadMessage& message, bool wait);     // main thread
    bool ReceiveOnThread(CThreadMessage& message, bool wait);       // the task's thread
    void PostFromThread(CThreadMessage& message);                   // the task's thread
    // A progress message: the fraction times 10000 in single precision, truncated.
    void PostProgress(float fraction);
    // A status message with a copy of the text and payload 0.
    void PostText(const char* text);
    // Takes one entry from the root's to-thread queue without waiting. A cancel is answered on
    // the from-thread queue with the catalogue's cancel text and gives true; a quit is put back
    // for the thread's loop; anything else is dropped.
    bool TakeStaleCancel();

    // Cancels a running job (main thread); nothing for a job in any other state. With `wait`,
    // blocks until the server's thread has finished the job, which then fails. A job whose
    // result is still 0 gets the status kStatusJobCancelled.
    void Cancel(bool wait);
    // Withdraws a pending job: the cancel text, the server's CancelJob, state failed.
    void CancelPending();
    // Copies width x height 8-bit RGB pixels as the job's thumbnail.
    void SetThumbnail(uint16_t width, uint16_t height, const uint8_t* rgb);

    int32_t GetId() const { return fId; }
    void SetId(int32_t id) { fId = id; }
    bool IsJobRecord() const { return fJobRecord; }
    CTaskContext* GetContext() const { return fContext.get(); }
    CTaskServer* GetServer() const { return fServer; }
    void SetServer(CTaskServer* server) { fServer = server; }
    CTask* GetCurrentJob() const { return fCurrentJob; }
    void SetCurrentJob(CTask* job) { fCurrentJob = job; }
    // The task whose queues carry this task's messages.
    CTask* GetRoot();

    // Queues: owned; the manager gives them at registration, owners of unregistered workers
    // give their own.
    CThreadMessageQueue* GetToThreadQueue() const { return fToThread.get(); }
    CThreadMessageQueue* GetFromThreadQueue() const { return fFromThread.get(); }
    void SetToThreadQueue(CThreadMessageQueue* queue);
    void SetFromThreadQueue(CThreadMessageQueue* queue);

    const CDateTime& GetCreated() const { return fCreated; }
    const CDateTime& GetStarted() const { return fStarted; }
    const CDateTime& GetEnded() const { return fEnded; }
    void SetCreated(const CDateTime& when) { fCreated = when; }
    void SetStarted(const CDateTime& when) { fStarted = when; }
    void SetEnded(const CDateTime& when) { fEnded = when; }

    const std::string& GetName() const { return fName; }
    void SetName(const char* name) { fName = name ? name : ""; }
    float GetProgress() const { return fProgress; }
    int32_t GetState() const { return fState; }
    void SetState(int32_t state) { fState = state; }
    int32_t GetServerKind() const { return fServerKind; }
    int32_t GetResult() const { return fResult; }
    void SetResult(int32_t result) { fResult = result; }
    const std::string& GetStatusText() const { return fStatusText; }
    void SetStatusText(const std::string& text) { fStatusText = text; }
    const std::vector<uint8_t>& GetThumbnail() const { return fThumbnail; }
    uint16_t GetThumbnailWidth() const { return fThumbnailWidth; }
    uint16_t GetThumbnailHeight() const { return fThumbnailHeight; }
    CTaskManager* GetManager() const { return fManager; }
    void SetManager(CTaskManager* manager) { fManager = manager; }
    int32_t GetWeight() const { return fWeight; }
    void SetWeight(int32_t weight) { fWeight = weight; }

    // The finished callback may be set on the main thread while the server's thread reads it.
    void SetFinishedCallback(tTaskFinishedProc callback, void* refCon);
    void CallFinishedCallback();

    // Set by the platform when it starts the task's thread, before the thread runs: from then on
    // the thread-ended message is still to come.
    bool IsThreadStarted() const { return fThreadStarted.load(); }
    void SetThreadStarted(bool started) { fThreadStarted.store(started); }

protected:
    // Thread objects with a kind of their own (servers).
    void SetServerKind(int32_t kind) { fServerKind = kind; }

private:
    int32_t fId = 0;
    std::unique_ptr<CThreadMessageQueue> fFromThread;
    std::unique_ptr<CThreadMessageQueue> fToThread;
    std::unique_ptr<CTaskContext> fContext;
    CTaskServer* fServer = nullptr;
    CTask* fCurrentJob = nullptr;
    CDateTime fCreated;
    CDateTime fStarted;
    CDateTime fEnded;
    std::string fName;
    float fProgress = 0;
    int32_t fState = kTaskPending;
    int32_t fServerKind = 0;
    int32_t fResult = 0;
    std::string fStatusText;
    std::vector<uint8_t> fThumbnail;
    uint16_t fThumbnailWidth = 0;
    uint16_t fThumbnailHeight = 0;
    CTaskManager* fManager = nullptr;
    std::mutex fCallbackMutex;
    tTaskFinishedProc fFinishedCallback = nullptr;
    void* fFinishedRefCon = nullptr;
    int32_t fWeight = 1;
    bool fJobRecord = false;
    std::atomic<bool> fThreadStarted{false};
};
