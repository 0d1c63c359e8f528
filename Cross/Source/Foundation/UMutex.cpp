#include "UMutex.h"

CXMutex::~CXMutex() = default;

// A lock that could not be taken is not reported here: the holder has nothing better to do
// than run the scope, and the platform mutex has already said why on standard error.
CMutexProtector::CMutexProtector(CXMutex* mutex) : fMutex(mutex)
{
    if (fMutex)
        fMutex->Lock(true);
}

CMutexProtector::~CMutexProtector()
{
    if (fMutex)
        fMutex->Unlock();
}
