#include "UTaskServerProcessCrop.h"

#include "UDebugManager.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

CTaskServerProcessCrop::CTaskServerProcessCrop(CCaptureFlow* captureFlow, uint16_t* workBuffer)
    : CTaskServer(kServerKindProcessCrop, kThreadName), fCaptureFlow(captureFlow), fWorkBuffer(workBuffer)
{
}

CTaskServerProcessCrop::~CTaskServerProcessCrop()
{
    StopThread();
}

void CTaskServerProcessCrop::RunTask()
{
    DebugMessage("%s not built", kThreadName);
    FinishJob(kErrFailed);
}
