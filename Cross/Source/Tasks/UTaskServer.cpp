#include "UTaskServer.h"

#include "UResultCodes.h"
#include "UThreadMessage.h"

CTaskServer::CTaskServer(int32_t serverKind, const char* name)
{
    SetServerKind(serverKind);
    SetName(name);
}

CTaskServer::~CTaskServer()
{
    StopThread();
}

int32_t CTaskServer::Run()
{
    SetCurrentThreadName(GetName().c_str());
    CThreadMessage message;
    for (;;) {
        ReceiveOnThread(message, true);
        if (message.GetType() == kMessageQuit)
            break;
        // A cancel that arrives while no job runs is dropped here (or answered by the next
        // start, which finds it first).
        if (message.GetType() == kMessageRun) {
            SetCurrentJob(reinterpret_cast<CTask*>(static_cast<uintptr_t>(message.GetPayload())));
            RunTask();
        }
    }
    return 0;
}

void CTaskServer::FinishTask(CTask* job)
{
}

void CTaskServer::JobsReported(const std::vector<CTask*>& jobs, int32_t flag)
{
}

int16_t CTaskServer::CheckJob(CTask* job)
{
    return 0;
}

void CTaskServer::JobQueued(CTask* job, bool finishedAtOnce)
{
}

void CTaskServer::CancelJob(CTask* job)
{
}

void CTaskServer::FinishJob(int32_t result)
{
    CThreadMessage finished(kMessageRun);
    finished.SetPayload(int64_t(result));
    PostFromThread(finished);
    CallFinishedCallback();
}

void CTaskServer::FinishWithdrawnJob(CTask* job)
{
    if (!job)
        return;
    job->SetResult(kErrNotNow);
    FinishTask(job);
}

// Only a server that its manager registered has a running thread: one whose start failed keeps
// its queues but must not wait for an end that never comes.
void CTaskServer::PostQuit()
{
    if (fQuitPosted || fStopped || !GetManager() || !GetToThreadQueue() || !GetFromThreadQueue())
        return;
    fQuitPosted = true;
    CThreadMessage quit(kMessageQuit);
    PostToThread(quit);
}

void CTaskServer::StopThread()
{
    if (fStopped || !GetManager() || !GetToThreadQueue() || !GetFromThreadQueue())
        return;
    PostQuit();
    fStopped = true;
    CThreadMessage message;
    do
        ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
}

void CTaskServer::SetCalibrationData(std::shared_ptr<const std::vector<uint8_t>> block)
{
    std::lock_guard<std::mutex> lock(fCalibrationMutex);
    fCalibrationData = std::move(block);
}

std::shared_ptr<const std::vector<uint8_t>> CTaskServer::GetCalibrationData() const
{
    std::lock_guard<std::mutex> lock(fCalibrationMutex);
    return fCalibrationData;
}
