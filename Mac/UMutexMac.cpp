#include "UMutexMac.h"

#include <cstdio>

CMutexMac::CMutexMac()
{
    pthread_mutexattr_t attributes;
    int err = pthread_mutexattr_init(&attributes);
    if (err == 0) {
        err = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (err == 0)
            err = pthread_mutex_init(&fMutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    if (err != 0)
        std::fprintf(stderr, "Mutex init err %d\n", err);
    fReady = err == 0;
}

// A mutex whose initialisation failed is never locked: using it would be undefined, and a
// caller that asks gets false, as for a lock held elsewhere.
CMutexMac::~CMutexMac()
{
    if (fReady)
        pthread_mutex_destroy(&fMutex);
}

bool CMutexMac::Lock(bool wait)
{
    if (!fReady)
        return false;
    return (wait ? pthread_mutex_lock(&fMutex) : pthread_mutex_trylock(&fMutex)) == 0;
}

void CMutexMac::Unlock()
{
    if (fReady)
        pthread_mutex_unlock(&fMutex);
}

CXMutex* NewMutex()
{
    return new CMutexMac;
}
