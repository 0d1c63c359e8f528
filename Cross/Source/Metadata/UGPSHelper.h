#pragma once
// GPS fixes: a coordinate in degrees, minutes and seconds with its reference letter, the fix
// record that position sources hand on, the camera's locked first-in first-out queue of
// fixes (a position source pushes fixes from its own thread; each completed tethered capture
// pops the oldest one), and the fix of one file's GPS directory.
// Stand-in: CGPSDegrees holds its four fields without conversions, and CGPSHelper built from a GPS directory holds an empty fix (zeros, blank references, no time); replaced by the GPSHelper family.
#include <cstdint>
#include <deque>
#include <memory>

class CImageFileDirectory;
class CXMutex;

struct CGPSDegrees {
    double fDegrees = 0.0;
    double fMinutes = 0.0;
    double fSeconds = 0.0;          // may carry a fraction
    char fReference = ' ';          // 'N', 'S', 'E' or 'W'; a blank when unknown
};

struct tGPSHelperData {
    bool fValid = false;            // the fix holds a position
    CGPSDegrees fLongitude;
    CGPSDegrees fLatitude;
    double fAltitude = 0.0;         // metres
};

class CGPSStack {
public:
    CGPSStack();
    CGPSStack(const CGPSStack&) = delete;
    CGPSStack& operator=(const CGPSStack&) = delete;
    virtual ~CGPSStack();

    // Appends a copy of the fix at the back; null empties the queue.
    void Push(const tGPSHelperData* fix);
    // Removes the oldest fix into `out` and answers its valid flag; an empty queue clears the
    // flag of `out` and answers false.
    bool Pop(tGPSHelperData& out);
    // The camera's answer to a query of the GPS state: not supported.
    static int32_t Unsupported();

private:
    std::unique_ptr<CXMutex> fMutex;
    std::deque<tGPSHelperData> fFixes;      // the front is the oldest
};

// The GPS fix of one file: latitude, longitude, altitude and time stamp of a GPS directory.
class CGPSHelper {
public:
    // The directory is not owned.
    explicit CGPSHelper(CImageFileDirectory* gps);
    virtual ~CGPSHelper() = default;

    double fLatitude = 0;
    double fLongitude = 0;
    double fAltitude = 0;
    char fLatitudeRef = ' ';
    char fLongitudeRef = ' ';
    bool fTimeValid = false;
};
