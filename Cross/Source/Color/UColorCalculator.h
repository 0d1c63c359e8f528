#pragma once
// One colour as CIE XYZ (relative to a D50 white with Y = 1) and its conversions to and from the
// RGB working spaces of the colour-target code (with their companding curves), CIE xyY,
// CIE L*a*b* and a luma-chroma form. Beside it stand the fixed tables it uses: the RGB-to-XYZ
// matrices of eight working spaces, the white points of eleven illuminants, the luma-chroma
// matrix, and the CIE daylight locus.
#include "UMatrix3x3.h"

#include <cstdint>

// RGB-to-XYZ matrices (row-major, rows X, Y, Z) of the working spaces 0 ... 7. The curve of a
// space follows from its index alone: 1 the sRGB curve, 3 the L* curve, every other gamma 2.2.
constexpr int32_t kWorkingSpaceCount = 8;
extern const double kWorkingSpaceMatrices[kWorkingSpaceCount][9];
// RGB to (Y, Cb, Cr), row-major.
extern const double kYCbCrMatrix[9];
// XYZ (Y = 1) of the illuminants A, B, C, D50, D55, D65, D75, E, F2, F7, F11.
constexpr int32_t kWhitePointCount = 11;
extern const double kWhitePoints[kWhitePointCount][3];

// The CIE constants of L* and L*a*b*: 216/24389 and 24389/27.
constexpr double kLabEpsilon = 0.008856451679035631;
constexpr double kLabKappa = 903.2962962962963;

class CColorCalculator {
public:
    CColorCalculator();   // (1, 1, 1), in gamut
    virtual ~CColorCalculator();

    void SetXYZ(const Matrix3x1& xyz) { fXYZ = xyz; }
    Matrix3x1 GetXYZ() const { return fXYZ; }
    // y at or below 0.00001 sets black.
    void SetxyY(double x, double y, double Y);
    // All three zero gives the chromaticity of D50 with Y = 0.
    Matrix3x1 GetxyY() const;

    // Linearises rgb in place with the space's curve unless noLinearise.
    void SetFromRGB(Matrix3x1& rgb, int32_t space, bool noLinearise);
    // Clamps to the unit cube (recording whether it had to), then compands unless noCompanding.
    Matrix3x1 GetRGB(int32_t space, bool noCompanding);
    void SetFromLinearRGB(const Matrix3x1& rgb, const Matrix3x3& rgbToXYZ);
    Matrix3x1 GetLinearRGB(const Matrix3x3& rgbToXYZ, bool clamp);
    void SetFromYCbCr(const Matrix3x1& ycc, int32_t space, bool noLinearise);
    Matrix3x1 GetYCbCr(int32_t space, bool noCompanding);
    void SetFromLab(const Matrix3x1& lab, const Matrix3x1& white);
    void SetFromLab(const Matrix3x1& lab, int32_t whiteIndex);
    Matrix3x1 GetLab(const Matrix3x1& white) const;
    Matrix3x1 GetLab(int32_t whiteIndex) const;

    bool IsOutOfGamut() const { return fOutOfGamut; }

    // An index outside 0 ... 10 gives D50.
    static Matrix3x1 GetWhitePoint(int32_t index);
    // An index above 7 gives the matrix of space 2.
    static Matrix3x3 GetRGBToXYZMatrix(int32_t space);
    static double Linearize(int32_t space, double v);
    static double Compand(int32_t space, double v);
    // The chromaticity of the CIE daylight illuminant for 4000 ... 25000 K; kErrInvalidArgument,
    // nothing written, for any other temperature.
    static int32_t DaylightChromaticity(int32_t temperature, double& x, double& y);

    Matrix3x1 fXYZ;
    bool fOutOfGamut = false;
};
