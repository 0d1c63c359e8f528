/*
 * Brackets one command on fHW: the mutex, if there is one, stays locked even for a failed guard,
 * and the destructor releases it.
 */
#include "UCameraHWLock.h"

#include "UCameraHW.h"
#include "UDebugManager.h"
#include "UMutex.h"

CCameraHWLock::CCameraHWLock(CCameraHW& hw) : fHW(hw)
{
    if (fHW.fHWMutex)
        fHW.fHWMutex->Lock(true);
    if (!fHW.fInterface) {
        fFailed = true;
        return;
    }
    if (!fHW.fHWMutex)
        return;
    if (fHW.fHWBusy) {
        fFailed = true;
        if (gDebugManager)
            gDebugManager->Log("Camera HW contention");
        return;
    }
    fHW.fHWBusy = true;
}

CCameraHWLock::~CCameraHWLock()
{
    if (!fHW.fHWMutex)
        return;
    // A failed guard must not clear a flag it never set.
    if (!fFailed)
        fHW.fHWBusy = false;
    fHW.fHWMutex->Unlock();
}
