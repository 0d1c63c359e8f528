#include "UGPSHelper.h"

#include "UMutex.h"
#include "UResultCodes.h"

CGPSStack::CGPSStack() : fMutex(NewMutex())
{
}

CGPSStack::~CGPSStack() = default;

void CGPSStack::Push(const tGPSHelperData* fix)
{
    CMutexProtector protector(fMutex.get());
    if (fix)
        fFixes.push_back(*fix);
    else
        fFixes.clear();
}

bool CGPSStack::Pop(tGPSHelperData& out)
{
    CMutexProtector protector(fMutex.get());
    if (fFixes.empty()) {
        out.fValid = false;
        return false;
    }
    out = fFixes.front();
    fFixes.pop_front();
    return out.fValid;
}

int32_t CGPSStack::Unsupported()
{
    return kErrFailed;
}

CGPSHelper::CGPSHelper(CImageFileDirectory*)
{
}
