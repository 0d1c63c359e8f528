#include "UTaskServerProcessBuffer.h"

#include "UDebugManager.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

CTaskServerProcessBuffer::CTaskServerProcessBuffer(CCaptureFlow* captureFlow)
    : CTaskServer(kServerKindProcessBuffer, kThreadName), fCaptureFlow(captureFlow)
{
}

CTaskServerProcessBuffer::~CTaskServerProcessBuffer()
{
    StopThread();
}

void CTaskServerProcessBuffer::RunTask()
{
    DebugMessage("%s not built", kThreadName);
    FinishJob(kErrFailed);
}
