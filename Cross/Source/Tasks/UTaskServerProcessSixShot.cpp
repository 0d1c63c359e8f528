/*
 * Runs one part of a six-shot merge pass on the server's thread. RunTask finds the merge object
 * through the capture flow's camera proxy and passes it the job's part number and part count, so
 * several servers can each take a different part. No pixels pass through the job; FinishTask only
 * logs the outcome on the main thread.
 */
#include "UTaskServerProcessSixShot.h"

#include "UCameraProxy.h"
#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UMultiShot.h"
#include "UProgress.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

#include <exception>

CTaskServerProcessSixShot::CTaskServerProcessSixShot(CCaptureFlow* captureFlow, int32_t index)
    : CTaskServer(kServerKindProcessSixShot, kThreadName), fCaptureFlow(captureFlow), fIndex(index)
{
}

CTaskServerProcessSixShot::~CTaskServerProcessSixShot()
{
    StopThread();
}

void CTaskServerProcessSixShot::RunTask()
{
    CProgressBackground progress(this);
    auto* context =
        GetCurrentJob() ? dynamic_cast<CTaskContextProcessSixShot*>(GetCurrentJob()->GetContext()) : nullptr;
    if (!context) {
        FinishJob(kErrFailed);
        return;
    }
    // Parts are numbered from 0: with a count of 4, parts 0 to 3 run and part 4 is refused.
    const int32_t count = context->fSliceCount, part = context->fSliceIndex;
    // The merge never submits such a part; one that comes anyway runs nothing.
    if (count <= 0 || part < 0 || part >= count) {
        DebugMessage("CTaskServerProcessSixShot %d: part %d of %d is not processed", fIndex, part, count);
        FinishJob(kErrFailed);
        return;
    }
    // Stored on the server's thread and read by FinishTask on the main thread, hence the atomic.
    fLogTimes.store(context->fLogFlag);
    int32_t result = kErrFailed;
    CCameraProxy* proxy = fCaptureFlow ? fCaptureFlow->GetCameraProxy() : nullptr;
    // Without a flow, proxy or merge, the result stays kErrFailed.
    if (CMultiShot* merge = proxy ? proxy->GetMultiShot() : nullptr) {
        result = 0;
        try {
            merge->RunSixShotJob(context->fOrientation, context->fShot, &progress, part, count, context->fPass);
        } catch (const std::exception& error) {
            DebugMessage("CTaskServerProcessSixShot %d: catch %s", fIndex, error.what());
        }
    }
    // Checked after the merge returns, so a cancelled job ends with kErrNotNow whatever was set
    // before.
    if (progress.IsCancelled())
        result = kErrNotNow;
    FinishJob(result);
}

void CTaskServerProcessSixShot::FinishTask(CTask* job)
{
    if (!job)
        return;
    if (job->GetState() != kTaskDone)
        DebugMessage("CTaskServerProcessSixShot %d FinishTask NOT OK", fIndex);
    else if (fLogTimes.load() != 0)
        DebugMessage("CTaskServerProcessSixShot %d FinishTask OK", fIndex);
}

void CTaskServerProcessSixShot::CancelJob(CTask* job)
{
    if (job && job->GetState() == kTaskPending)
        FinishWithdrawnJob(job);
}
