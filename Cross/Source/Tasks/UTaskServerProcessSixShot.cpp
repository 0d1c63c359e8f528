#include "UTaskServerProcessSixShot.h"

#include "UDebugManager.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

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
    DebugMessage("%s not built", kThreadName);
    FinishJob(kErrFailed);
}
