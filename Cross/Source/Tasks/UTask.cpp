/*
 * Carries a job from its start to its end and moves the messages between the main thread and a
 * server's thread. Both message queues are found through the root task, so a job reaches its
 * server's queues without having its own. Run posts the job and marks job and server running;
 * ProcessMessages then applies the reports until the finishing one arrives, unless a waiting
 * Cancel reads that message itself. Either way the server is set idle before it is told that the
 * job has finished.
 */
#include "UTask.h"

#include "UMessageFactory.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskServer.h"
#include "UThreadMessage.h"

#include <cmath>
#include <limits>

namespace {
std::string CancelText()
{
    std::string text;
    GetCatalogueString("TaskMessage", 3, text);
    return text;
}

// fraction x 10000 in single precision, truncated toward zero. A fraction that is not a number
// or beyond any sensible range is pinned rather than converted undefined.
int64_t ProgressPayload(float fraction)
{
    const float scaled = fraction * 10000.0f;
    if (std::isnan(scaled))
        return 0;
    // Just below the largest int64_t, about 9.22e18, so the limit itself still converts;
    // infinities are pinned by it too.
    constexpr float kLimit = 9.0e18f;
    if (scaled >= kLimit)
        return int64_t(kLimit);
    if (scaled <= -kLimit)
        return -int64_t(kLimit);
    // 0.5 gives 5000; 0.12345 gives 1234, the half being cut off.
    return int64_t(scaled);
}
}   // namespace

CTask::CTask() = default;

CTask::CTask(CTaskContext* context, int32_t serverKind)
    : fContext(context), fServerKind(serverKind), fJobRecord(true)
{
}

// Defined here because the header only forward-declares the types that the unique_ptr members
// delete.
CTask::~CTask() = default;

int32_t CTask::Run()
{
    // The order matters: the queue is looked at only when the server is idle, so a cancel meant
    // for a running job is not taken away. After a stale cancel the job keeps its state and the
    // return value is still 0, so a caller tells a start by the state.
    if (!fServer || fServer->GetState() == kTaskRunning || fServer->TakeStaleCancel())
        return 0;
    CThreadMessage run(this);
    fServer->PostToThread(run);
    fState = kTaskRunning;
    fServer->SetState(kTaskRunning);
    return 0;
}

bool CTask::ProcessMessages()
{
    bool took = false;
    CThreadMessage message;
    // The finishing message changes the state, which ends the loop before any message behind it is
    // taken.
    while (fState == kTaskRunning && ReceiveFromThread(message, false)) {
        took = true;
        switch (message.GetType()) {
        case kMessageRun: {
            if (fServer)
                fServer->SetState(kTaskPending);
            // A job that reports success keeps the result it had, so the status of a cancel
            // that the job did not see survives.
            const int32_t code = int32_t(message.GetPayload());
            if (code == 0) {
                fState = kTaskDone;
            } else {
                fState = kTaskFailed;
                fResult = code;
            }
            // The loop condition reads fState after this call, so FinishTask must not delete the
            // job.
            NotifyFinished();
            break;
        }
        case kMessageText:
            // The payload replaces the result even when it is 0, while a message without text
            // leaves the old status text standing.
            fResult = int32_t(message.GetPayload());
            if (const char* text = message.GetText())
                fStatusText = text;
            break;
        case kMessageProgress: {
            // Undoes the scaling of ProgressPayload: 2500 becomes 0.25. The server hears only of a
            // value that differs from the last.
            const float fraction = float(message.GetPayload()) / 10000.0f;
            if (!(fraction == fProgress)) {
                fProgress = fraction;
                if (fServer)
                    fServer->OnProgress(fraction);
            }
            break;
        }
        // The answer that TakeStaleCancel posts for a cancel ends here and changes nothing.
        default:
            break;
        }
    }
    return took;
}

void CTask::ReportToParent(int32_t flag)
{
    if (fServer && flag != 0)
        fServer->JobsReported(std::vector<CTask*>{this}, flag);
}

void CTask::NotifyFinished()
{
    if (fServer)
        fServer->FinishTask(this);
}

int16_t CTask::Prepare()
{
    // Without a server the answer is 0, which also clears an earlier result.
    const int16_t answer = fServer ? fServer->CheckJob(this) : int16_t(0);
    fResult = answer;
    return answer;
}

void CTask::NotifyCancelled()
{
    if (fServer)
        fServer->CancelJob(this);
}

void CTask::OnProgress(float fraction)
{
}

CTask* CTask::GetRoot()
{
    CTask* root = this;
    while (root->fServer)
        root = root->fServer;
    return root;
}

void CTask::PostToThread(CThreadMessage& message)
{
    if (CThreadMessageQueue* queue = GetRoot()->fToThread.get())
        queue->Post(message);
}

bool CTask::ReceiveFromThread(CThreadMessage& message, bool wait)
{
    // Reset first, so that a caller reusing one message, as Cancel does, cannot mistake an earlier
    // type for a new one when there is no queue.
    message.SetType(kMessageNone);
    CThreadMessageQueue* queue = GetRoot()->fFromThread.get();
    return queue && queue->Receive(message, wait);
}

bool CTask::ReceiveOnThread(CThreadMessage& message, bool wait)
{
    message.SetType(kMessageNone);
    CThreadMessageQueue* queue = GetRoot()->fToThread.get();
    return queue && queue->Receive(message, wait);
}

void CTask::PostFromThread(CThreadMessage& message)
{
    if (CThreadMessageQueue* queue = GetRoot()->fFromThread.get())
        queue->Post(message);
}

void CTask::PostProgress(float fraction)
{
    CThreadMessage message(kMessageProgress);
    message.SetPayload(ProgressPayload(fraction));
    PostFromThread(message);
}

void CTask::PostText(const char* text)
{
    CThreadMessage message(kMessageText);
    message.SetText(text);
    PostFromThread(message);
}

// A quit taken here is put back: a job that asks whether it was cancelled while its server is
// being stopped would otherwise swallow the quit, and the server's loop would never end.
bool CTask::TakeStaleCancel()
{
    CTask* root = GetRoot();
    CThreadMessageQueue* queue = root->fToThread.get();
    CThreadMessage message;
    if (!queue || !queue->Receive(message, false))
        return false;
    if (message.GetType() == kMessageCancel) {
        message.SetText(CancelText().c_str());
        root->PostFromThread(message);
        return true;
    }
    if (message.GetType() == kMessageQuit)
        queue->Post(message);
    return false;
}

void CTask::Cancel(bool wait)
{
    if (fState != kTaskRunning || !fServer)
        return;
    CThreadMessage cancel(kMessageCancel);
    fServer->PostToThread(cancel);
    if (wait) {
        // Text and progress messages met on the way are dropped. ProcessMessages will not see the
        // finishing message taken here, so its steps are repeated below.
        CThreadMessage message;
        do
            fServer->ReceiveFromThread(message, true);
        while (message.GetType() != kMessageRun);
        fState = kTaskFailed;
        fServer->SetState(kTaskPending);
        fResult = int32_t(message.GetPayload());
        NotifyFinished();
    }
    fStatusText = CancelText();
    // An error code the job reported is kept. Without waiting, the job is still running at this
    // point and ProcessMessages ends it later.
    if (fResult == 0)
        fResult = kStatusJobCancelled;
}

void CTask::CancelPending()
{
    if (fState != kTaskPending)
        return;
    fStatusText = CancelText();
    // The server is told while the job is still pending; the state set afterwards makes a second
    // call do nothing.
    NotifyCancelled();
    fState = kTaskFailed;
}

void CTask::SetThumbnail(uint16_t width, uint16_t height, const uint8_t* rgb)
{
    if (!rgb)
        return;
    // The cast keeps the product out of int, which 65535 x 65535 would overflow.
    fThumbnail.assign(rgb, rgb + size_t(width) * height * 3);
    fThumbnailWidth = width;
    fThumbnailHeight = height;
}

void CTask::SetToThreadQueue(CThreadMessageQueue* queue)
{
    fToThread.reset(queue);
}

void CTask::SetFromThreadQueue(CThreadMessageQueue* queue)
{
    fFromThread.reset(queue);
}

void CTask::SetFinishedCallback(tTaskFinishedProc callback, void* refCon)
{
    // Both fields change together, so the server's thread never pairs a new callback with an old
    // refCon.
    std::lock_guard<std::mutex> lock(fCallbackMutex);
    fFinishedCallback = callback;
    fFinishedRefCon = refCon;
}

void CTask::CallFinishedCallback()
{
    // Called under the lock: once SetFinishedCallback has replaced the callback, no call of the
    // old one is still running, and its owner may go. A callback must not set its own task's.
    std::lock_guard<std::mutex> lock(fCallbackMutex);
    if (fFinishedCallback)
        fFinishedCallback(fFinishedRefCon);
}
