#include "UColorCalculator.h"

#include "UResultCodes.h"

#include <algorithm>
#include <cmath>

const double kWorkingSpaceMatrices[kWorkingSpaceCount][9] = {
    // 0: Adobe RGB (1998) primaries, adapted to D50
    {0.60974, 0.20528, 0.14919, 0.31111, 0.62567, 0.06322, 0.01947, 0.06087, 0.74457},
    // 1: sRGB primaries, adapted to D50
    {0.43604, 0.38512, 0.14305, 0.22249, 0.7169, 0.06061, 0.01393, 0.09708, 0.71391},
    {0.64912, 0.18858, 0.12649, 0.29886, 0.65745, 0.04369, 0.00464, 0.04303, 0.77724},
    {0.65027, 0.17804, 0.13588, 0.32028, 0.60205, 0.07767, 0, 0.06783, 0.75708},
    // 4: ProPhoto (ROMM) RGB, D50
    {0.79767, 0.13519, 0.03134, 0.28804, 0.71188, 0.00009, 0, 0, 0.82491},
    {0.71646, 0.101, 0.14674, 0.25871, 0.72472, 0.01657, 0, 0.05121, 0.7737},
    {0.96408, 0.00008, 0.00005, 0.00006, 0.99986, 0.00008, -0.00002, 0.00003, 0.82487},
    {0.87226, 0.07622, 0.01574, 0.28112, 0.69989, 0.01899, 0, 0, 0.82521},
};

const double kYCbCrMatrix[9] = {0.2989, 0.5866, 0.1145, -0.1687, -0.3312, 0.5, 0.5, -0.4183, -0.0816};

const double kWhitePoints[kWhitePointCount][3] = {
    {1.0985, 1, 0.35585},  {0.99072, 1, 0.85223}, {0.98074, 1, 1.18232}, {0.96422, 1, 0.82521},
    {0.95682, 1, 0.92149}, {0.95047, 1, 1.08883}, {0.94972, 1, 1.22638}, {1, 1, 1},
    {0.99186, 1, 0.67393}, {0.95041, 1, 1.08747}, {1.00962, 1, 0.6435},
};

namespace {

constexpr int32_t kD50 = 3;
constexpr int32_t kFallbackSpace = 2;
constexpr double kGamma = 2.2;
constexpr double kInverseGamma = 1 / kGamma;   // 0.45454545454545453

enum class eCurve { kGamma, kSRGB, kLStar };

eCurve CurveOf(int32_t space)
{
    return space == 1 ? eCurve::kSRGB : space == 3 ? eCurve::kLStar : eCurve::kGamma;
}

// The CIE f of L*a*b*: a cube root above epsilon, a straight line below it.
double LabF(double r)
{
    return r > kLabEpsilon ? std::cbrt(r) : (kLabKappa * r + 16) / 116;
}

double LabFInverse(double f)
{
    const double cube = f * f * f;
    return cube > kLabEpsilon ? cube : (116 * f - 16) / kLabKappa;
}

}   // namespace

CColorCalculator::CColorCalculator() = default;

CColorCalculator::~CColorCalculator() = default;

void CColorCalculator::SetxyY(double x, double y, double Y)
{
    if (y > 0.00001)
        fXYZ.Set(x * Y / y, Y, (1 - x - y) * Y / y);
    else
        fXYZ.Set(0, 0, 0);
}

Matrix3x1 CColorCalculator::GetxyY() const
{
    const double sum = fXYZ[0] + fXYZ[1] + fXYZ[2];
    if (sum == 0) {
        // Black has no chromaticity of its own; it takes the white's. A sum of zero from
        // values that are not all zero would divide by zero, so it is treated the same way.
        const double* d50 = kWhitePoints[kD50];
        const double d50Sum = d50[0] + d50[1] + d50[2];
        return Matrix3x1(d50[0] / d50Sum, d50[1] / d50Sum, fXYZ[1]);
    }
    return Matrix3x1(fXYZ[0] / sum, fXYZ[1] / sum, fXYZ[1]);
}

void CColorCalculator::SetFromRGB(Matrix3x1& rgb, int32_t space, bool noLinearise)
{
    if (!noLinearise)
        for (int32_t c = 0; c < 3; ++c)
            rgb[c] = Linearize(space, rgb[c]);
    fXYZ = GetRGBToXYZMatrix(space) * rgb;
}

Matrix3x1 CColorCalculator::GetRGB(int32_t space, bool noCompanding)
{
    Matrix3x1 rgb = GetLinearRGB(GetRGBToXYZMatrix(space), true);
    if (!noCompanding)
        for (int32_t c = 0; c < 3; ++c)
            rgb[c] = Compand(space, rgb[c]);
    return rgb;
}

void CColorCalculator::SetFromLinearRGB(const Matrix3x1& rgb, const Matrix3x3& rgbToXYZ)
{
    fXYZ = rgbToXYZ * rgb;
}

Matrix3x1 CColorCalculator::GetLinearRGB(const Matrix3x3& rgbToXYZ, bool clamp)
{
    fOutOfGamut = false;
    Matrix3x1 rgb = rgbToXYZ.Inverse() * fXYZ;
    if (clamp)
        for (int32_t c = 0; c < 3; ++c)
            if (rgb[c] < 0 || rgb[c] > 1) {
                fOutOfGamut = true;
                rgb[c] = std::clamp(rgb[c], 0.0, 1.0);
            }
    return rgb;
}

void CColorCalculator::SetFromYCbCr(const Matrix3x1& ycc, int32_t space, bool noLinearise)
{
    Matrix3x1 rgb = Matrix3x3(kYCbCrMatrix).Inverse() * ycc;
    SetFromRGB(rgb, space, noLinearise);
}

Matrix3x1 CColorCalculator::GetYCbCr(int32_t space, bool noCompanding)
{
    return Matrix3x3(kYCbCrMatrix) * GetRGB(space, noCompanding);
}

void CColorCalculator::SetFromLab(const Matrix3x1& lab, const Matrix3x1& white)
{
    const double fy = (lab[0] + 16) / 116;
    const double fx = lab[1] / 500 + fy;
    const double fz = fy - lab[2] / 200;
    // Lightness decides the Y branch directly: L* = 8 (kappa times epsilon) is where the two
    // branches meet.
    const double yr = lab[0] > 8 ? fy * fy * fy : lab[0] / kLabKappa;
    fXYZ.Set(LabFInverse(fx) * white[0], yr * white[1], LabFInverse(fz) * white[2]);
}

void CColorCalculator::SetFromLab(const Matrix3x1& lab, int32_t whiteIndex)
{
    SetFromLab(lab, GetWhitePoint(whiteIndex));
}

Matrix3x1 CColorCalculator::GetLab(const Matrix3x1& white) const
{
    const double fx = LabF(fXYZ[0] / white[0]);
    const double fy = LabF(fXYZ[1] / white[1]);
    const double fz = LabF(fXYZ[2] / white[2]);
    return Matrix3x1(116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz));
}

Matrix3x1 CColorCalculator::GetLab(int32_t whiteIndex) const
{
    return GetLab(GetWhitePoint(whiteIndex));
}

Matrix3x1 CColorCalculator::GetWhitePoint(int32_t index)
{
    return Matrix3x1(kWhitePoints[index >= 0 && index < kWhitePointCount ? index : kD50]);
}

Matrix3x3 CColorCalculator::GetRGBToXYZMatrix(int32_t space)
{
    return Matrix3x3(kWorkingSpaceMatrices[space >= 0 && space < kWorkingSpaceCount ? space : kFallbackSpace]);
}

double CColorCalculator::Linearize(int32_t space, double v)
{
    switch (CurveOf(space)) {
    case eCurve::kSRGB:
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    case eCurve::kLStar:
        return v <= kLabKappa * kLabEpsilon / 100 ? 100 * v / kLabKappa : std::pow((v + 0.16) / 1.16, 3);
    case eCurve::kGamma:
        break;
    }
    return std::pow(v, kGamma);
}

double CColorCalculator::Compand(int32_t space, double v)
{
    switch (CurveOf(space)) {
    case eCurve::kSRGB:
        return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    case eCurve::kLStar:
        return v <= kLabEpsilon ? v * kLabKappa / 100 : 1.16 * std::cbrt(v) - 0.16;
    case eCurve::kGamma:
        break;
    }
    return std::pow(v, kInverseGamma);
}

int32_t CColorCalculator::DaylightChromaticity(int32_t temperature, double& x, double& y)
{
    if (temperature < 4000 || temperature > 25000)
        return kErrInvalidArgument;
    const double t = temperature;
    const double u = 1 / t;
    const double cx = temperature <= 7000
                          ? ((-4.6070e9 * u + 2.9678e6) * u + 99.11) * u + 0.244063
                          : ((-2.0064e9 * u + 1.9018e6) * u + 247.48) * u + 0.23704;
    x = cx;
    y = -3 * cx * cx + 2.87 * cx - 0.275;
    return 0;
}
