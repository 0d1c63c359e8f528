#pragma once
// Every lock of the system is a recursive mutex behind this small interface, so that engine code
// never touches the platform's threading primitives.

class CXMutex {
public:
    virtual ~CXMutex() = default;
    // Blocks until the calling thread holds the lock (wait true) or tries once (wait false);
    // true when the calling thread now holds it.
    virtual bool Lock(bool wait) = 0;
    virtual void Unlock() = 0;
};

// Holds a mutex for one scope; a null mutex locks nothing.
class CMutexProtector {
public:
    explicit CMutexProtector(CXMutex* mutex) : fMutex(mutex)
    {
        if (fMutex)
            fMutex->Lock(true);
    }
    virtual ~CMutexProtector()
    {
        if (fMutex)
            fMutex->Unlock();
    }
    CMutexProtector(const CMutexProtector&) = delete;
    CMutexProtector& operator=(const CMutexProtector&) = delete;

private:
    CXMutex* fMutex;
};
