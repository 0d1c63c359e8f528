#pragma once
// The lens diffusion table. The back calibration of some sensors applies a diffusion
// (crosstalk) filter whose strength depends on how steeply light reaches the sensor, that is on
// the exit-pupil distance of the lens. A compiled-in table holds that distance per lens,
// accessory and focus position; these functions turn a capture's lens into the three diffusion
// coefficients c0 <= c1 <= c2 the calibration uses.
#include <cstdint>

// One record of the table: 68 bytes, little-endian.
#pragma pack(push, 1)
struct sLensDiffusionRecord {
    int16_t fShortest;          // focal lengths in mm
    int16_t fLongest;
    int16_t fCurrent;
    int16_t fAccessoryKey;      // -1 the bare lens; else the tubes in mm behind a converter
    float fExitPupil[15];       // mm, at focus positions 0 (infinity) to 14
};
#pragma pack(pop)
static_assert(sizeof(sLensDiffusionRecord) == 68);

constexpr int32_t kLensDiffusionRecordCount = 78;
extern const sLensDiffusionRecord kLensDiffusionTable[kLensDiffusionRecordCount];

class CLensDiffusion {
public:
    virtual ~CLensDiffusion();
};

// The coefficients of the lens in a 32-byte camera settings block; true when the table has a
// record for it (otherwise the coefficients of p = -1).
bool LookupLensDiffusion(double coefficients[3], const uint8_t settingsBlock[32]);
// The coefficients of the bare 80 mm lens at its closest focus, for captures whose lens is not
// known.
bool LookupDefaultLensDiffusion(double coefficients[3]);
// c0 = -0.01769, c1 = -0.00119 + 0.00012 p, c2 = 0.03743 from the exit-pupil distance p in mm,
// c0 lowered and c2 raised to c1 where needed. True when p >= 0; the coefficients are set
// either way.
bool DiffusionCoefficientsFromExitPupil(double coefficients[3], double exitPupil);
// The coefficients of the lens's exit-pupil distance (GetLensDiffusionValue).
bool ComputeDiffusionCoefficients(double coefficients[3], int32_t shortest, int32_t longest, int32_t current,
                                  int32_t tube, bool converter, int32_t focusPosition);
// The exit-pupil distance of the nearest record, at the focus position clamped to 0..14. Tubes
// behind a bare lens move its pupil by their length; behind a converter the record holds them.
// -1 when no record is found.
double GetLensDiffusionValue(int32_t shortest, int32_t longest, int32_t current, int32_t tube, bool converter,
                             int32_t focusPosition);
// The index of the record for the lens. Scanning from the last record to the first, a record
// with the three focal lengths and the accessory key (or both keys negative) is taken at once;
// otherwise, unless `exactOnly`, the record at the smallest distance |d shortest| + |d longest| +
// |d current| (+ |d key| when the wanted key is not negative), the first met among equals.
// -1 when `exactOnly` finds no exact record.
int32_t FindLensDiffusionRecord(int32_t shortest, int32_t longest, int32_t current, int32_t accessoryKey,
                                bool exactOnly);
