#pragma once
// The platform's recursive mutex, on a POSIX recursive mutex.
#include "UMutex.h"

#include <pthread.h>

class CMutexMac : public CXMutex {
public:
    CMutexMac();
    ~CMutexMac() override;

    bool Lock(bool wait) override;
    void Unlock() override;

private:
    pthread_mutex_t fMutex;
    bool fReady = false;
};
