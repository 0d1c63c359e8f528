#pragma once
// The lens-code tables of lateral chromatic aberration, distortion and illumination fall-off,
// and the lookup of a lens's 15 correction coefficients in them. Six tables linked by indices:
// lenses (by focal lengths and kind) -> focus positions -> accessories (tube, converter, adapter
// tilt) -> colour temperatures -> apertures (red and blue terms), and each accessory's
// illumination records (fall-off knots by aperture).
//
// Coefficients: terms 0-4 red, 5-9 blue, 10-14 distortion; each set is a radial displacement in
// micrometres c1 r + c2 r^2 + ... + c5 r^5 for a radius r in millimetres on the sensor.
#include <cstdint>

struct sLcacLens {
    char fName[20];       // not used by any lookup
    uint8_t fKind;        // compared with block byte 22
    uint16_t fShortest;   // mm
    uint16_t fLongest;
    uint16_t fCurrent;   // a zoom has one record per tabulated position
    uint16_t fFirstFocus;
    uint8_t fFocusCount;
};

struct sLcacFocus {
    uint8_t fFocusIndex;   // compared with block byte 21
    uint16_t fFirstAccessory;
    uint16_t fAccessoryCount;
};

struct sLcacAccessory {
    uint8_t fTube;            // mm, block byte 20
    uint8_t fConverter;       // block byte 19
    uint8_t fTiltMagnitude;   // the capture's adapter tilt, whole degrees 0..10
    int8_t fTiltKey;          // the tilt these coefficients hold for, -10..+10
    uint32_t fFirstTemperature;
    uint8_t fTemperatureCount;   // 1 or 3
    const float* fDistortion;    // terms 10-14
    uint32_t fFirstIllumination;
    uint8_t fIlluminationCount;
};

struct sLcacTemperature {
    uint16_t fKelvin;   // ascending within a group
    uint32_t fFirstAperture;
    uint8_t fApertureCount;
};

struct sLcacAperture {
    uint8_t fCode;        // ascending; every group ends with 255
    const float* fRed;    // terms 0-4
    const float* fBlue;   // terms 5-9
};

struct sLcacIllumination {
    uint8_t fCode;             // ascending within a group
    uint8_t fKnotCount;        // 0 without arrays
    const uint8_t* fRadii;     // mm, ascending, at most 45
    const uint16_t* fValues;   // gain x 1000
};

// The tables; each ends with an all-zero record.
extern const sLcacLens kLcacLenses[];
extern const sLcacFocus kLcacFocus[];
extern const sLcacAccessory kLcacAccessories[];
extern const sLcacTemperature kLcacTemperatures[];
extern const sLcacAperture kLcacApertures[];
extern const sLcacIllumination kLcacIlluminations[];
extern const int32_t kLcacLensCount;   // records including the end record
extern const int32_t kLcacFocusCount;
extern const int32_t kLcacAccessoryCount;
extern const int32_t kLcacTemperatureCount;
extern const int32_t kLcacApertureCount;
extern const int32_t kLcacIlluminationCount;

class CLcacLensData {
public:
    static constexpr int32_t kNoRecord = 100000;
    static constexpr int32_t kProfileSize = 49;

    CLcacLensData() = default;
    virtual ~CLcacLensData();

    // Looks the lens of a 32-byte camera settings block up for a tilt key and a colour
    // temperature, and fills terms 0-9 and, with n >= 15, terms 10-14. False, leaving `out`
    // alone, when the tables lack the lens, focus position, accessories or tilt, or when n <= 9.
    bool Lookup(const uint8_t block[32], int32_t tiltKey, int32_t kelvin, int32_t n, double* out);
    // The fall-off profile of the last matched record at the block's aperture code. False when
    // no lookup has succeeded; true with `noProfile` set and count 0 when the record's arrays are
    // missing. With `knotsOnly` the knots of the lower record, else the dense profile (radius k
    // at index k). The outputs point into this object.
    bool GetIllumProfile(const uint8_t block[32], bool& noProfile, int32_t& count, const uint8_t*& radii,
                         const uint16_t*& values, bool knotsOnly);
    // Smooths the dense profile into fSmoothed with a one-sided filter of `weightCount` weights
    // over the current and inner radii and answers its largest value; the edge limiting and the
    // remapping to knots run when asked for.
    double SmoothIllumProfile(int32_t weightCount, const double* weights, const double** smoothed, double edgeGain,
                              int32_t edgeLength, bool remap);
    // Forgets the last match, so that no profile answers until the next successful lookup.
    void ForgetMatch() { fMatchedRecord = kNoRecord; }
    int32_t GetMatchedRecord() const { return fMatchedRecord; }
    int32_t GetProfileLength() const { return fProfileLength; }
    const uint16_t* GetProfile() const { return fProfile; }

    // The dense profile of illumination records L and U interpolated at aperture code a, into
    // `profile` (kProfileSize entries); answers its length (L's last knot radius + 1).
    static int32_t BuildIllumProfile(const sLcacIllumination& lower, const sLcacIllumination& upper, int32_t a,
                                     uint16_t* profile);

    int32_t fMatchedRecord = kNoRecord;
    int32_t fKnotCount = 0;
    int32_t fProfileLength = 0;
    uint8_t fKnotPositions[46] = {};
    uint16_t fKnotValues[46] = {};
    uint16_t fProfile[kProfileSize] = {};
    double fSmoothed[46] = {};
};

// The adapter's tilt in whole degrees, rounded and clamped to -10..+10, from bytes 16..31 of a
// settings block; false without an adapter (byte 16 bit 5 clear).
bool DecodeAdapterTilt(const uint8_t block16[16], int32_t& degrees);
// Shift in mm, tilt and rotation in radians; false without an adapter.
bool DecodeAdapterValues(const uint8_t block16[16], double& shift, double& tilt, double& rotation);
