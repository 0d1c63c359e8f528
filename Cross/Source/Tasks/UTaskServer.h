#pragma once
// A job server: a long-lived worker thread of one server kind that runs the jobs of that kind
// one at a time. The base class carries the thread loop, the finish protocol and the hooks
// through which the main thread tells the server about its jobs; concrete servers supply
// RunTask and override the hooks they need.
#include "UTask.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The results jobs end with, as the servers report them through FinishJob. The processing
// servers of crops, buffers and six-shot passes answer with result codes instead (kErrNotNow
// when cancelled, kErrFailed when there is nothing to work on).
constexpr int32_t kJobSucceeded = 0;
constexpr int32_t kJobCancelled = -2;
constexpr int32_t kJobNoRawData = -3;
constexpr int32_t kJobMissingCalibration = -14;    // any other negative result: the job failed

class CTaskServer : public CTask {
public:
    // A thread object of `serverKind`; its thread runs only after CTaskManager::AddTask.
    CTaskServer(int32_t serverKind, const char* name);
    // Stops the thread (StopThread) when the derived class has not done so already.
    ~CTaskServer() override;

    // The thread body: runs every job whose run message arrives, until a quit message.
    int32_t Run() override;

    // Runs the current job on the server's thread. It reports progress and status texts as
    // messages (normally through a CProgressBackground bound to the server) and ends by
    // calling FinishJob exactly once: 0 for success or a failure code.
    virtual void RunTask() = 0;
    // Main thread, after the pump has seen the job's finishing message (job done or failed).
    virtual void FinishTask(CTask* job);
    // Main thread: jobs that the front end reports with a flag whose meaning is the server's.
    virtual void JobsReported(const std::vector<CTask*>& jobs, int32_t flag);
    // Main thread, before the job starts: non-zero fails the job without starting it.
    virtual int16_t CheckJob(CTask* job);
    // Main thread, when the job is submitted.
    virtual void JobQueued(CTask* job, bool finishedAtOnce);
    // Main thread, when a job that is not running is withdrawn or cancelled.
    virtual void CancelJob(CTask* job);

    // Server's thread: posts the finishing message with the result code, then calls the
    // finished callback.
    void FinishJob(int32_t result);
    // Posts a quit and waits, dropping everything else, until the thread has ended. The task
    // manager stops every server this way before it deletes any of them, so that no job still
    // running, nor a run message still queued, meets a server that is being destroyed; a server
    // deleted by other means calls it first in its own destructor. Main thread; only a
    // registered server has a thread to stop; later calls do nothing.
    void StopThread();
    // The first half of StopThread alone: the quit is posted and the thread left to end, so that
    // several servers can end at once before each is waited for. Main thread.
    void PostQuit();

    // The back calibration block the camera controller loaded last, for the servers whose jobs
    // correct raw data (the export and the image-file reader); null when none was kept. The
    // controller replaces it at every load on the main thread; a job takes its own reference, so
    // the block it reads stays alive until the job lets go of it.
    void SetCalibrationData(std::shared_ptr<const std::vector<uint8_t>> block);
    std::shared_ptr<const std::vector<uint8_t>> GetCalibrationData() const;

protected:
    // For servers whose withdrawn pending jobs still pass through FinishTask: the job fails with
    // kErrNotNow (cancelled or not possible now) and FinishTask sees it. Main thread.
    void FinishWithdrawnJob(CTask* job);

private:
    mutable std::mutex fCalibrationMutex;
    std::shared_ptr<const std::vector<uint8_t>> fCalibrationData;
    bool fStopped = false;
    bool fQuitPosted = false;
};

// Names the calling thread for debuggers and process listings, cut to what the platform takes.
void SetCurrentThreadName(const char* name);
