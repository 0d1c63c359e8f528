#include "UTaskServerRawCorrection.h"

#include "UResultCodes.h"
#include "UTaskContext.h"

CTaskServerRawCorrection::CTaskServerRawCorrection(void* owner)
    : CTaskServer(kServerKindRawCorrection, kThreadName), fOwner(owner)
{
}

CTaskServerRawCorrection::~CTaskServerRawCorrection()
{
    StopThread();
}

void CTaskServerRawCorrection::RunTask()
{
    // What such a job would compute is not decided: one of this server's jobs ends at once.
    const CTask* job = GetCurrentJob();
    FinishJob(job && dynamic_cast<const CTaskContextRawCorrection*>(job->GetContext()) ? 0 : kErrFailed);
}
