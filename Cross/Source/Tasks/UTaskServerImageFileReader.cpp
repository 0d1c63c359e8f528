#include "UTaskServerImageFileReader.h"

#include "UDebugManager.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

CTaskServerImageFileReader::CTaskServerImageFileReader() : CTaskServer(kServerKindImageFileReader, kThreadName) {}

CTaskServerImageFileReader::~CTaskServerImageFileReader()
{
    StopThread();
}

void CTaskServerImageFileReader::RunTask()
{
    DebugMessage("%s not built", kThreadName);
    FinishJob(kErrFailed);
}
