#pragma once
// Holds a protocol object's device for one command. With the object's mutex the guard waits
// for it (a second thread blocks; the same thread passes the recursive mutex) and then takes the
// busy flag: a guard that finds the flag set fails and logs "Camera HW contention". Without a
// mutex the guard fails only when there is no interface and leaves the flag alone.
class CCameraHW;

class CCameraHWLock {
public:
    explicit CCameraHWLock(CCameraHW& hw);
    ~CCameraHWLock();
    CCameraHWLock(const CCameraHWLock&) = delete;
    CCameraHWLock& operator=(const CCameraHWLock&) = delete;

    // True when the guard does not hold the device.
    bool Failed() const { return fFailed; }

private:
    CCameraHW& fHW;
    bool fFailed = false;
};
