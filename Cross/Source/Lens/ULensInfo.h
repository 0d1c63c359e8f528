#pragma once
// The lens of one capture as every lens correction sees it: the effective 32-byte camera
// settings block (from the capture, or from the manual-lens settings of the image when the lens
// does not report itself), its 15 correction coefficients from the lens-code tables, the state
// of a tilt/shift adapter with a table of coefficients per tilt angle, and the illumination
// fall-off curve through a process-wide cache.
//
// Coefficients: terms 0-4 red, 5-9 blue lateral chromatic aberration, 10-14 distortion, each set
// a radial displacement in micrometres c1 r + ... + c5 r^5 for a radius r in mm on the sensor.
#include <cstdint>
#include <memory>

class CLcacLensData;
class CRawImageFile;
class CSourceInfo;
class CXMutex;

class CLensInfo {
public:
    static constexpr int32_t kTiltRows = 21;           // tilts -10..+10 degrees
    static constexpr int32_t kTiltRowDoubles = 20;     // 15 coefficients and 5 unused zeros
    static constexpr int32_t kIllumCurveSize = 4500;   // 0 to 44.99 mm at 100 per mm

    CLensInfo();
    // A null document or source leaves every member empty and makes no lens data.
    CLensInfo(CRawImageFile* document, int32_t kelvin, int32_t lensType, int32_t aperture, double distance);
    CLensInfo(CSourceInfo* source, int32_t kelvin, int32_t lensType, int32_t aperture, double distance);
    CLensInfo(const CLensInfo&) = delete;
    CLensInfo& operator=(const CLensInfo&) = delete;
    virtual ~CLensInfo();

    // Reads the lens from a copy of the document's source record; a document without one leaves
    // the object as it was.
    void InitFromRawFile(CRawImageFile* document, int32_t kelvin, int32_t lensType, int32_t aperture, double distance);
    void InitFromSourceInfo(CSourceInfo* source, int32_t kelvin, int32_t lensType, int32_t aperture, double distance);
    // The capture's settings block and aperture, then the coefficients; a source without a
    // capture record computes nothing.
    void ReadCaptureLens(CSourceInfo* source, int32_t kelvin);
    // New manual-lens settings (index 0..32 or -1, aperture code, distance in metres or -1).
    void SetLensParameters(int32_t lensType, int32_t aperture, double distance);
    void Reset();
    // Identifies the lens and fills the coefficients and the tilt rows.
    void ComputeCoefficients();

    void GetCoefficients(double out[15]) const;
    double GetCoefficient(int32_t index) const;
    // The coefficient plus the linear-term shift of ComputeCoefficientShift; 0 past 0..14.
    double GetShiftedCoefficient(int32_t index, int32_t width, int32_t height, double pitch) const;
    // The coefficients with that shift added to terms 0, 5 and 10.
    void GetShiftedCoefficients(double out[15], int32_t width, int32_t height, double pitch) const;
    // ComputeDistortionZoom of the lens's coefficients.
    double GetDistortionZoom(int32_t width, int32_t height, double& scale, double pitch) const;
    // The adapter's shift (mm), tilt and rotation (radians) and distance; 0, 0, 0, 100 and false
    // without an adapter.
    bool GetTiltShift(double& shift, double& tilt, double& rotation, double& distance) const;
    // An adapter is fitted, or the "LCKTA" key asks to act as if one were.
    bool HasTiltShift() const;
    void GetTiltCoefficientTable(double out[kTiltRows][kTiltRowDoubles]) const;
    // The gain curve: `count` gains at radii i / samplesPerMm mm, through the shared cache.
    void GetIllumination(int32_t count, int32_t samplesPerMm, double* out);
    void GetIllumCurve(float out[kIllumCurveSize]);

    bool HasCoefficients() const { return fHasCoefficients; }
    const uint8_t* GetLensBlock() const { return fLensBlock; }
    CLcacLensData* GetLcacData() const { return fLcacData.get(); }

    int32_t fLensType = -1;
    int32_t fLensAperture = -1;
    double fLensDistance = -1.0;
    std::unique_ptr<CLcacLensData> fLcacData;
    uint8_t fLensBlock[32] = {};
    bool fHasCoefficients = false;
    double fCoefficients[15] = {};
    double fTiltCoefficients[kTiltRows][kTiltRowDoubles] = {};
    double fShift = 0;
    double fTilt = 0;
    double fRotation = 0;
    double fDistance = 0;
    bool fHasTiltShift = false;
    bool fHasCaptureBlock = false;
    int32_t fColorTemperature = 0;
    uint8_t fCaptureBlock[32] = {};
    uint32_t fCaptureAperture = 0;

private:
    bool ResolveLensBlock();
    void FillTiltRows(int32_t magnitude);
    void CompensateTiltRows(uint32_t aperture, int32_t magnitude, const uint8_t block[32]);
    void ClearTablesAndFlags();
};

// The scale s for which the radial polynomial a..e (zoomed by s) maps a radius of f mm onto
// itself, by fixed-point iteration (at most 50 steps).
double FindRadialScale(double a, double b, double c, double d, double e, double f);
// The linear coefficient that keeps the distorted image filling a width x height frame (pixel
// pitch in metres), and its scale s; "distZoom" sets 1 / s, "logDistZoom" logs the zoom.
double ComputeDistortionZoom(int32_t width, int32_t height, const double coefficients[15], double& scale, double pitch);

// The soft upper limit of a gain: above `low` a parabola that leaves it with slope 1 and reaches
// `high` with slope 0 at 2 high - low; from there on `high`.
double IllumSoftLimit(double gain, double low, double high);

// The shared fall-off curve of the last lens, aperture, count and density asked for.
class CIllumCache {
public:
    CIllumCache() = default;
    CIllumCache(const CIllumCache&) = delete;
    CIllumCache& operator=(const CIllumCache&) = delete;
    virtual ~CIllumCache();

    uint8_t fKey[2][16] = {};
    int32_t fCount = 0;
    int32_t fSamplesPerMm = 0;
    std::unique_ptr<double[]> fCurve;
    bool fDebugKeys = false;
    // The soft limit of the last computation, in thousandths of gain, and how many curves were
    // computed (for diagnostics).
    double fLimitStart = 0;
    double fLimitEnd = 0;
    int64_t fComputations = 0;
};

// The curve of `data` for the 32-byte key into out[count]; a flat 1.0 without lens data or a
// profile. samplesPerMm must be positive.
void GetIllum(CIllumCache& cache, CLcacLensData* data, const uint8_t keyLow[16], const uint8_t keyHigh[16],
              int32_t count, int32_t samplesPerMm, double* out);
// Installs the lock of the shared cache and takes it over; false, leaving the offered mutex to
// the caller, when one is installed already.
bool SetIllumCacheMutex(CXMutex* mutex);
// Deletes the shared cache and its lock.
void FreeIllumCache();
// The shared cache, null before the first request (for diagnostics and tests).
CIllumCache* GetIllumCache();
