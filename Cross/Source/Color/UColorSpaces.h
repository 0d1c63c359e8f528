#pragma once
// Colour arithmetic that needs no profile and no colour manager: RGB to HSV and back, a converter
// of 16-bit RGB to 16-bit Lab or to a luminance with two colour differences (the multi-shot merge
// takes its lines through the latter and back), two 3 x 3 matrix helpers, the relative spectral
// power of a black body or of CIE daylight, and a separable Gaussian filter over 16-bit lines.
#include "UMatrix3x3.h"

#include <cstdint>
#include <vector>

// Writes the adjugate over the determinant in place of `m`. A singular matrix (a determinant
// below 1e-12 of the product of the rows' lengths, or an inverse that is not finite) is left as
// it was and answers false.
bool InvertMatrix3x3(Matrix3x3& m);
// out = a x b; `out` may be either operand.
void MultiplyMatrix3x3(Matrix3x3& out, const Matrix3x3& a, const Matrix3x3& b);

class CHSV {
public:
    virtual ~CHSV() = default;
    // r, g, b, s and v in any one scale; h in degrees, 0 for a grey.
    static void RgbToHsv(double r, double g, double b, double& h, double& s, double& v);
    // A hue whose sixth (floor of h / 60) is not 0 ... 6 writes nothing; 360 gives the colour of 0.
    static void HsvToRgb(double h, double s, double v, double& r, double& g, double& b);
};

class CLabConverter {
public:
    static constexpr int64_t kCbrtCount = 85397;
    static constexpr double kCbrtScale = 60000;

    // Without a matrix the default RGB-to-XYZ rows.
    explicit CLabConverter(const double* rgbToXyz = nullptr);

    // Non-positive or non-finite white values are refused (logged, nothing changes).
    void SetWhitePoint(double x, double y, double z);
    // The given nine values (row-major) or the default rows; the inverse is kept beside them.
    void SetMatrix(const double* rgbToXyz);
    // SetMatrix of a x b.
    void SetProductMatrix(const Matrix3x3& a, const Matrix3x3& b);
    // Lets go of the cube-root table; the Lab conversions compute the root from then on.
    void FreeShortBuffer();

    // The cube root of the 16-bit Lab conversions: looked up below fCbrtLimit, computed above.
    double Cbrt(double t) const;
    void RgbToLab16(uint16_t* out, const uint16_t* in, int32_t count) const;
    void Lab16ToRgb(uint16_t* out, const uint16_t* in, int32_t count) const;
    // x, y, z already divided by the white; out = L*, a*, b* scaled by 655.35, 258 and 258.
    void XYZToLab16(double x, double y, double z, double out[3]) const;
    // lab = L*, a*, b*; out = X, Y, Z on the white's scale.
    void LabToXYZ(const double lab[3], double out[3]) const;

    const Matrix3x3& GetMatrix() const { return fRgbToXyz; }
    const Matrix3x3& GetInverseMatrix() const { return fInverseMatrix; }
    const double* GetWhitePoint() const { return fWhitePoint; }
    const std::vector<uint16_t>& GetCbrtTable() const { return fCbrtTable; }
    // The matrix with its rows divided by the white and the whole by the largest row sum of
    // positive or of negative entries. False (and `out` untouched) when that sum is not positive.
    bool NormalizedMatrix(Matrix3x3& out) const;

private:
    std::vector<uint16_t> fCbrtTable;
    int64_t fCbrtCount = kCbrtCount;
    double fCbrtScale = kCbrtScale;
    double fCbrtLimit = double(kCbrtCount) / 65535;
    double fWhitePoint[3] = {95.05, 100, 108.9};
    double fLabEpsilon = 0.008856;
    Matrix3x3 fInverseMatrix;
    Matrix3x3 fRgbToXyz;
};

// Lines of `count` interleaved 16-bit triples; `out` may be `in`. RGB to (Y, X - Y, Y - Z), the
// differences as signed 16-bit samples, and back, in single precision. A matrix that cannot be
// normalised or inverted gives 0 samples and one log line.
void RgbToChroma16(const CLabConverter& converter, uint16_t* out, const uint16_t* in, int32_t count);
void Chroma16ToRgb(const CLabConverter& converter, uint16_t* out, const uint16_t* in, int32_t count);

class CIlluminant {
public:
    static constexpr int32_t kBlackBody = 0;
    static constexpr int32_t kSamples = 54;   // 300 ... 830 nm in steps of 10 nm

    explicit CIlluminant(int32_t type);
    ~CIlluminant() = default;

    // Types 0 to 3 take their temperature; any other type keeps the present one.
    void SetType(int32_t type);
    // Held to 2500 ... 25000 K.
    void SetTemperature(double kelvin);
    static double WavelengthToFrequency(double nanometres);
    // The CIE daylight locus.
    static void DaylightXY(double kelvin, double& x, double& y);
    // Relative spectral power at the wavelength (held to 300 ... 830 nm); 0 for an unknown type.
    double SpectralPower(double nanometres) const;

    int32_t GetType() const { return fType; }
    float GetTemperature() const { return fTemperature; }

private:
    int32_t fType = 0;
    float fTemperature = 2856;
    static const float kS0[kSamples];
    static const float kS1[kSamples];
    static const float kS2[kSamples];
};

// A separable Gaussian over 16-bit lines: FilterRow blurs each incoming row into a ring of the
// last 2 x radius + 1 rows, and FilterColumn blurs the ring's columns into the output row.
class CGaussLineFilter {
public:
    static constexpr int32_t kMaxRadius = 5;

    CGaussLineFilter(int32_t width, int32_t maxRadius);
    ~CGaussLineFilter();
    CGaussLineFilter(const CGaussLineFilter&) = delete;
    CGaussLineFilter& operator=(const CGaussLineFilter&) = delete;

    // Weights exp(-(r / sigma)^2) while they are at least 0.05, up to the maximum radius. The
    // buffer, when given, holds (taps + 1) x width samples and stays the caller's. False when
    // the radius is 0 or there is no buffer.
    bool SetKernel(double gain, double sigma, uint16_t* buffer);
    // Blurs the row (sample k at source[k x stride]) into ring row (row mod taps); the first and
    // last radius samples are copied.
    void FilterRow(const uint16_t* source, int32_t stride, int32_t row);
    // The output row of `row` once row + radius has been filtered; rows below the radius are the
    // caller's and are left alone.
    void FilterColumn(int32_t row);

    int32_t GetRadius() const { return fRadius; }
    int32_t GetTaps() const { return fTaps; }
    double GetWeightSum() const { return fWeightSum; }
    // The weights the passes apply: kernel[0] + 2 (kernel[1] + ... + kernel[radius]).
    double GetAppliedSum() const { return fAppliedSum; }
    const double* GetKernel() const { return fKernel; }
    const uint16_t* GetOutput() const { return fOutput; }
    const uint16_t* GetRingRow(int32_t row) const { return fTaps > 0 ? fRing[row % fTaps] : nullptr; }
    int32_t GetLastFilteredRow() const { return fLastFilteredRow; }
    int32_t GetLastOutputRow() const { return fLastOutputRow; }

private:
    int32_t fMaxRadius;
    int32_t fRadius = 0;
    int32_t fTaps = 1;
    int32_t fWidth;
    double fGain = 1;
    double fSigma = 0;
    uint16_t* fBuffer = nullptr;
    bool fOwnsBuffer = false;
    double fWeightSum = 1;
    double fAppliedSum = 1;
    double fKernel[kMaxRadius + 1] = {};
    uint16_t* fRing[2 * kMaxRadius + 1] = {};
    uint16_t* fOutput = nullptr;
    int32_t fLastFilteredRow = -1;
    int32_t fLastOutputRow = -1;
};
