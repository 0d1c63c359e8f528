#include "UTaskServerImport.h"

#include "UDebugManager.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

CTaskServerImport::CTaskServerImport(CThumbnailHandler* browser)
    : CTaskServer(kServerKindImport, kThreadName), fBrowser(browser)
{
}

CTaskServerImport::~CTaskServerImport()
{
    StopThread();
}

void CTaskServerImport::RunTask()
{
    DebugMessage("%s not built", kThreadName);
    FinishJob(kErrFailed);
}
