#pragma once
// The GPS fix of one file: latitude, longitude, altitude and time stamp of a GPS directory.
// Stand-in: built from a GPS directory, it holds an empty fix (zeros, blank references, no time); replaced by the GPSHelper family.
#include <cstdint>

class CImageFileDirectory;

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
