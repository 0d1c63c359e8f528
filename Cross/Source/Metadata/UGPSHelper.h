#pragma once
// GPS fixes: a coordinate in degrees, minutes and seconds with its reference letter, the fix
// record that position sources hand on, the camera's locked first-in first-out queue of
// fixes (a position source pushes fixes from its own thread; each completed tethered capture
// pops the oldest one), and the fix of one file's GPS directory.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class CImageFileDirectory;
class CXMutex;

struct CGPSDegrees {
    double fDegrees = 0.0;
    double fMinutes = 0.0;
    double fSeconds = 0.0;          // may carry a fraction
    char fReference = ' ';          // 'N', 'S', 'E' or 'W'; a blank when unknown

    // From decimal degrees; the reference 'a' (latitude) or 'o' (longitude) takes the letter
    // from the sign, any other is kept as given.
    void SetDecimal(double value, char reference);
    // The XMP coordinate form "55,40.5000N" (every part truncated).
    std::string FormatXMP() const;
    // Reads the XMP coordinate form or its variant with whole seconds ("55,40,30N"); false when
    // the text is not one (the values read so far stay).
    bool ParseXMP(const std::string& text);
    // The form shown to users: "48 15' 0\" N".
    std::string FormatForDisplay() const;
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
    // Reads the fix of the directory (not owned); with null every value is 0, the references
    // are blanks and the time is not valid.
    explicit CGPSHelper(CImageFileDirectory* gps);
    virtual ~CGPSHelper() = default;

    // Stores the time stamp; it is valid when it lies within 0 to 24 hours.
    void SetTime(int32_t hours, int32_t minutes, int32_t seconds);
    // "12:30:46.00" when the time is valid, else empty.
    std::string GetTimeText() const;
    // Writes version, latitude, longitude and altitude into the bound directory; nothing
    // without one. The caller lays out and writes the directory.
    void WriteToIFD();

    CGPSDegrees fLongitude;
    CGPSDegrees fLatitude;
    double fAltitude = 0;           // metres; negative below sea level
    int32_t fHours = 0;
    int32_t fMinutes = 0;
    int32_t fSeconds = 0;
    bool fTimeValid = false;
    CImageFileDirectory* fGPS = nullptr;
};

// A coordinate as a position receiver sends it: degrees, two minute digits, "." and 1 to 4
// digits of a minute's fraction ("4807.038"). With at least three characters before the '.',
// the degrees, minutes and whole seconds (the fraction's, rounded half up) go to `out`; further
// fraction digits are ignored. Answers whether the text has a '.'.
bool ParseNMEACoordinate(const std::string& text, CGPSDegrees& out);
// A decimal number with a decimal point or a decimal comma ("0,5").
// Answers whether the value is not 0.
bool ParseDecimalNumber(const std::string& text, double& value);
