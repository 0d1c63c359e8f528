#pragma once
// Every lock of the system is a recursive mutex behind this small interface, so that engine code
// never touches the platform's threading primitives. A thread that holds a mutex may lock it
// again and must unlock it once per successful lock. Locks are not fair and have no time-out.

class CXMutex {
public:
    CXMutex() = default;
    CXMutex(const CXMutex&) = delete;
    CXMutex& operator=(const CXMutex&) = delete;
    virtual ~CXMutex();

    // With `wait` true, blocks until the calling thread holds the lock; with it false, tries
    // once. True when the calling thread now holds the lock.
    virtual bool Lock(bool wait) = 0;
    // Releases one level of the lock.
    virtual void Unlock() = 0;
};

// A new recursive mutex of the platform; the caller owns it.
CXMutex* NewMutex();

// Holds a mutex for one scope: locks it, waiting, on construction and unlocks it on
// destruction. A null mutex is allowed and makes the protector do nothing. It does not own the
// mutex.
class CMutexProtector {
public:
    explicit CMutexProtector(CXMutex* mutex);
    CMutexProtector(const CMutexProtector&) = delete;
    CMutexProtector& operator=(const CMutexProtector&) = delete;
    virtual ~CMutexProtector();

private:
    CXMutex* fMutex;
};
