#include "UCorrectChromaticAberration.h"

#include "UDebugManager.h"
#include "UInterpolationKernels.h"
#include "ULensInfo.h"
#include "UMutex.h"
#include "URollBuffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Centre (first and second value, pixels of the sensor) and pixel pitch (micrometres) by sensor
// type.
struct sSensorGeometry {
    int32_t fType;
    double fFirst;
    double fSecond;
    double fPitch;
};
constexpr sSensorGeometry kSensorGeometry[] = {
    {4, 2040, 2040, 9},  {6, 2040, 2720, 9},  {8, 3248, 2436, 6.8}, {9, 3605, 2705, 6.8},  {11, 4088, 3066, 6},
    {12, 4478, 3354, 6}, {14, 4478, 3354, 6}, {13, 3652, 2739, 6},  {15, 4136, 3100, 5.3},
};

// s(r) of the radial model for coefficients already scaled to pixels.
inline double RadialScale(const double k[5], double r)
{
    return -(k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * k[4]))));
}

// kj = cj (pitch / 1000)^j / 1000.
void ScaleToPixels(const double coefficients[5], double pitch, double k[5])
{
    double q = 1;
    for (int32_t j = 0; j < 5; ++j) {
        k[j] = coefficients[j] * q / 1000;
        q *= pitch / 1000;
    }
}

// Moves v by whole lattice steps (2) into lo..hi, keeping its parity.
inline int32_t ClampEven(int32_t v, int32_t lo, int32_t hi)
{
    if (v < lo)
        v += (lo - v + 1) / 2 * 2;
    if (v > hi)
        v -= (v - hi + 1) / 2 * 2;
    return v;
}

inline uint16_t ClampToRange(double value, int32_t a, int32_t b, int32_t c, int32_t d)
{
    const double lo = std::min(std::min(a, b), std::min(c, d));
    const double hi = std::max(std::max(a, b), std::max(c, d));
    return uint16_t(std::clamp(value, lo, hi));
}

double Polynomial(const double c[5], double r)
{
    return r * (c[0] + r * (c[1] + r * (c[2] + r * (c[3] + r * c[4]))));
}

}   // namespace

CCorrectChromaticAberration::CCorrectChromaticAberration(int32_t sensorType, CLensInfo* lensInfo, uint32_t flags,
                                                         uint8_t imageKind, int32_t width, int32_t height)
    : fImageKind(imageKind), fFlags(flags), fSensorType(sensorType)
{
    fOffsetX = IsDebugKeySet("OptAxisX") ? int32_t(GetDebugKeyValue("OptAxisX")) : 0;
    fOffsetY = IsDebugKeySet("OptAxisY") ? int32_t(GetDebugKeyValue("OptAxisY")) : 0;
    fValid = lensInfo && lensInfo->HasCoefficients();
    if (!fValid || (flags & (kLateral | kDistortion | kIllumination)) == 0) {
        fValid = false;
        return;
    }
    std::memcpy(fLensBlock, lensInfo->GetLensBlock(), sizeof fLensBlock);
    double c[15];
    lensInfo->GetCoefficients(c);
    if (flags & kLateral) {
        std::copy(c, c + 5, fRed);
        std::copy(c + 5, c + 10, fBlue);
    }
    const sSensorGeometry* geometry = nullptr;
    for (const sSensorGeometry& g : kSensorGeometry)
        if (g.fType == sensorType)
            geometry = &g;
    if (!geometry) {
        fValid = false;
    } else {
        double first = geometry->fFirst, second = geometry->fSecond;
        fPitch = geometry->fPitch;
        if (imageKind == 6 || imageKind == 16) {
            fPitch /= 2;
            first *= 2;
            second *= 2;
        }
        fCentreX = imageKind == 1 ? first : second;
        fCentreY = imageKind == 1 ? second : first;
    }
    if (imageKind == 4 || imageKind == 6 || imageKind == 16) {
        fCentreX = width / 2;
        fCentreY = height / 2;
    }
    if (flags & kDistortion) {
        double terms[5];
        const int32_t frameWidth = int32_t(2 * fCentreX), frameHeight = int32_t(2 * fCentreY);
        if (IsDebugKeySet("OldDC")) {
            terms[0] = lensInfo->GetShiftedCoefficient(10, frameWidth, frameHeight, fPitch / 1000000);
            std::copy(c + 11, c + 15, terms + 1);
        } else {
            double s = 0;
            terms[0] = lensInfo->GetDistortionZoom(frameWidth, frameHeight, s, fPitch / 1000000);
            for (int32_t j = 1; j < 5; ++j)
                terms[j] = c[10 + j] * std::pow(s, j + 1);
        }
        for (int32_t j = 0; j < 5; ++j) {
            fRed[j] += terms[j];
            fDistortionSet[j] += terms[j];
            fBlue[j] += terms[j];
        }
    }
    fCurve = std::make_unique<double[]>(kCurveSize);
    lensInfo->GetIllumination(kCurveSize, 100, fCurve.get());
}

CCorrectChromaticAberration::~CCorrectChromaticAberration() = default;

double CCorrectChromaticAberration::GetMaxDisplacement(const double coefficients[5], double half) const
{
    if (fPitch <= 0)
        return 0;
    const double q = fPitch / 1000;
    const double rmax = std::hypot(fCentreX, fCentreY) * q + 1;
    const double h = half * q;
    auto value = [&](double r) {
        const double w = std::fabs(Polynomial(coefficients, r));
        return r > h ? w * h / r : w;
    };
    double t = 0;
    int32_t u = 0;
    for (int32_t r = 1; r <= rmax; ++r) {
        const double w = value(r);
        if (w > t || u == 0) {
            t = w;
            u = r;
        }
    }
    if (u == 0)
        return 0;
    const double a = value(u - 1);
    const double b = (u + 1 > h && u + 1 <= rmax) ? value(u + 1) : t;
    return (2 * t - std::min(a, b)) / fPitch;
}

int32_t CCorrectChromaticAberration::GetWindowMargin(int32_t axis) const
{
    const double half = axis == 0 ? fCentreX : fCentreY;
    const double m = std::max(
        {GetMaxDisplacement(fRed, half), GetMaxDisplacement(fDistortionSet, half), GetMaxDisplacement(fBlue, half)});
    return std::clamp(int32_t(m), 0, 1 << 16);
}

void CCorrectChromaticAberration::CorrectBayer(uint16_t* buffer, const CXRect& bufferRect, const CXRect& areaIn)
{
    if (!fValid || !(fFlags & kLateral) || !buffer)
        return;
    CXRect area = areaIn;
    if (!bufferRect.Contains(area))
        area = CXRect(area, bufferRect);
    if (area.IsEmpty())
        return;
    const int32_t width = bufferRect.GetWidth(), height = bufferRect.GetHeight();
    const int32_t pad = 8;
    CRollBufferBeyer window(buffer, width, height, pad, 2 * GetWindowMargin(1) + 20);
    if (!window.fRows)
        return;
    const int32_t half = window.fHalf;
    for (int32_t i = 0; i < area.fTop - bufferRect.fTop; ++i)
        window.AdvanceLine();
    double red[5], blue[5];
    ScaleToPixels(fRed, fPitch, red);
    ScaleToPixels(fBlue, fPitch, blue);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    const bool mark = debugValue[35] >= 11;

    // Row y and the row two below it (the same colour) with the window centred on row y.
    auto correctRows = [&](int32_t y) {
        uint16_t** rows = window.fRows;
        const double* k = (y & 1) ? blue : red;
        for (int32_t x = area.fLeft + ((area.fLeft ^ y) & 1); x < area.fRight; x += 4) {
            // One displacement serves two lattice columns of two lattice rows.
            const double vx = x - cx, vy = y - cy;
            const double s = RadialScale(k, std::sqrt(vx * vx + vy * vy));
            const double dx = vx * s, dy = vy * s;
            const double fx2 = std::floor(dx / 2), fy2 = std::floor(dy / 2);
            const double fx = (dx - 2 * fx2) / 2, fy = (dy - 2 * fy2) / 2;
            const int32_t bx = int32_t(2 * fx2), by = int32_t(2 * fy2);
            for (int32_t j = 0; j <= 2; j += 2) {
                for (int32_t i = 0; i <= 2 && x + i < area.fRight; i += 2) {
                    const int32_t col = ClampEven(x + i - bufferRect.fLeft + bx, 2 - pad, width + pad - 5);
                    const int32_t d = ClampEven(j + by, 2 - half, half - 3);
                    double h[4];
                    for (int32_t t = 0; t < 4; ++t) {
                        const uint16_t* p = rows[d + 2 * (t - 1)] + col;
                        h[t] = InterpolateCubic(p[-2], p[0], p[2], p[4], fx);
                    }
                    const double v = InterpolateCubic(h[0], h[1], h[2], h[3], fy);
                    const uint16_t* p0 = rows[d] + col;
                    const uint16_t* p1 = rows[d + 2] + col;
                    uint16_t out = ClampToRange(v, p0[0], p0[2], p1[0], p1[2]);
                    if (mark && i == 0 && j == 0 && std::hypot(x + dx - cx, y + dy - cy) < 100)
                        out = 65500;
                    buffer[int64_t(y + j - bufferRect.fTop) * width + (x + i - bufferRect.fLeft)] = out;
                }
            }
        }
    };
    for (int32_t a = area.fTop; a < area.fBottom - 4; a += 4) {
        correctRows(a);
        window.AdvanceLine();
        correctRows(a + 1);
        window.AdvanceLine();
        window.AdvanceLine();
        window.AdvanceLine();
    }
}

void CCorrectChromaticAberration::CorrectRGB(uint16_t* buffer, const CXRect& bufferRect, const CXRect& areaIn)
{
    if (!fValid || !(fFlags & (kLateral | kDistortion)) || !buffer)
        return;
    CXRect area = areaIn;
    if (area.GetWidth() & 1)
        ++area.fRight;
    if (area.GetHeight() & 1)
        ++area.fBottom;
    area.Intersect(bufferRect);
    if (area.IsEmpty())
        return;
    const int32_t width = bufferRect.GetWidth(), height = bufferRect.GetHeight();
    const int32_t pad = GetWindowMargin(0) + 4;
    CRollBufferRGB window(buffer, width, height, pad, 2 * GetWindowMargin(1) + 8);
    if (!window.fRows)
        return;
    const int32_t half = window.fHalf;
    for (int32_t i = 0; i < area.fTop - bufferRect.fTop; ++i)
        window.AdvanceLine();
    double sets[3][5];
    ScaleToPixels(fRed, fPitch, sets[0]);
    ScaleToPixels(fDistortionSet, fPitch, sets[1]);
    ScaleToPixels(fBlue, fPitch, sets[2]);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    const bool green = (fFlags & kDistortion) != 0;
    const bool mark = debugValue[35] >= 11;

    for (int32_t y = area.fTop; y < area.fBottom; y += 2) {
        uint16_t** rows = window.fRows;
        const int32_t rowsHere = std::min(2, area.fBottom - y);
        for (int32_t channel = 0; channel < 3; ++channel) {
            if (channel == 1 && !green)
                continue;
            const double* k = sets[channel];
            for (int32_t x = area.fLeft; x < area.fRight; x += 2) {
                const double vx = x - cx, vy = y - cy;
                const double s = RadialScale(k, std::sqrt(vx * vx + vy * vy));
                const double dx = vx * s, dy = vy * s;
                const double ix = std::floor(dx), iy = std::floor(dy);
                const double fx = dx - ix, fy = dy - iy;
                const int32_t columnsHere = std::min(2, area.fRight - x);
                for (int32_t j = 0; j < rowsHere; ++j) {
                    const int32_t d = std::clamp(j + int32_t(iy), 1 - half, half - 1);
                    for (int32_t i = 0; i < columnsHere; ++i) {
                        const int32_t col =
                            std::clamp(x + i - bufferRect.fLeft + int32_t(ix), 1 - pad, width + pad - 3);
                        double h[4];
                        for (int32_t t = 0; t < 4; ++t) {
                            const uint16_t* p = rows[d + t - 1] + 3 * col + channel;
                            h[t] = InterpolateCubic(p[-3], p[0], p[3], p[6], fx);
                        }
                        const double v = InterpolateCubic(h[0], h[1], h[2], h[3], fy);
                        const uint16_t* p0 = rows[d] + 3 * col + channel;
                        const uint16_t* p1 = rows[d + 1] + 3 * col + channel;
                        uint16_t out = ClampToRange(v, p0[0], p0[3], p1[0], p1[3]);
                        if (mark && i == 0 && j == 0 && std::hypot(x + dx - cx, y + dy - cy) < 100)
                            out = 65500;
                        buffer[(int64_t(y + j - bufferRect.fTop) * width + (x + i - bufferRect.fLeft)) * 3 + channel] =
                            out;
                    }
                }
            }
        }
        window.AdvanceLine();
        window.AdvanceLine();
    }
}

void CCorrectChromaticAberration::CorrectIlluminationRGB(uint16_t* buffer, const CXRect& bufferRect, CXRect& area,
                                                         double strength)
{
    if (!fValid || !(fFlags & kIllumination) || !buffer || !fCurve)
        return;
    area.Intersect(bufferRect);
    const int32_t width = bufferRect.GetWidth(), height = bufferRect.GetHeight();
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    const double mmPerPixel = fPitch / 1000;
    const double* curve = fCurve.get();
    for (int32_t j = 0; j < height; ++j) {
        const double vy = bufferRect.fTop + j - cy;
        uint16_t* row = buffer + int64_t(j) * width * 3;
        for (int32_t i = 0; i < width; ++i) {
            const double vx = bufferRect.fLeft + i - cx;
            const double rho = std::sqrt(vx * vx + vy * vy) * mmPerPixel;
            // The curve ends at 44.99 mm; radii beyond take its last gain.
            const int32_t index = std::min(int32_t(std::min(rho * 100, double(kCurveSize - 1))), kCurveSize - 1);
            const double factor = (curve[index] - 1) * strength / 100 + 1;
            for (int32_t c = 0; c < 3; ++c) {
                const double v = row[3 * i + c] * factor;
                row[3 * i + c] = v >= 65535 ? 65535 : v <= 0 ? 0 : uint16_t(v);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Margins and the linear-term shift

int32_t GetEdgeMargin(bool largest, const double coefficients[5], double pitch, double edge, double from, double to)
{
    const double e = edge * pitch, a = from * pitch, b = to * pitch;
    auto component = [&](int32_t v) {
        const double along = a + v * (b - a) / 4;
        const double rho = std::sqrt(e * e + along * along);
        return rho > 0 ? Polynomial(coefficients, rho) * e / rho : 0.0;
    };
    double best = component(0);
    int32_t index = 0;
    for (int32_t v = 1; v < 5; ++v) {
        const double value = component(v);
        if (largest ? value > best : value < best) {
            best = value;
            index = v;
        }
    }
    double n;
    if (index > 0) {
        const double before = component(index - 1), after = component(index + 1);
        n = largest ? std::max(before, after) : std::min(before, after);
    } else {
        n = component(1);
    }
    if (!(n == 0 || (largest ? n > 0 : n < 0)))
        n = 0;
    const double g = std::fabs(2 * best - n) / (pitch * 1000);
    return g <= 1e-5 ? 0 : int32_t(std::floor(g + 1));
}

void ComputeLensCorrectionMargins(const double coefficients[15], bool includeDistortion, double centreX, double centreY,
                                  const CXRect& rect, CXRect& margins, double pitch)
{
    margins = CXRect(0, 0, 0, 0);
    const int32_t sets = includeDistortion ? 3 : 2;
    for (int32_t s = 0; s < sets; ++s) {
        const double* c = coefficients + 5 * s;
        const double top = rect.fTop - centreY, bottom = rect.fBottom - centreY;
        const double left = rect.fLeft - centreX, right = rect.fRight - centreX;
        margins.fLeft = std::max(margins.fLeft, GetEdgeMargin(false, c, pitch, centreX - rect.fLeft, top, bottom));
        margins.fTop = std::max(margins.fTop, GetEdgeMargin(false, c, pitch, centreY - rect.fTop, left, right));
        margins.fRight = std::max(margins.fRight, GetEdgeMargin(true, c, pitch, centreX - rect.fRight, top, bottom));
        margins.fBottom = std::max(margins.fBottom, GetEdgeMargin(true, c, pitch, centreY - rect.fBottom, left, right));
    }
}

double FindLinearShift(const double coefficients[5], int32_t width, int32_t height, double pitch)
{
    const double a = coefficients[0];
    const double hw = (width / 2) * pitch * 1000, hh = (height / 2) * pitch * 1000;
    const double rmin = std::min(hw, hh), rmax = std::max(hw, hh);
    const double step = (std::sqrt(rmax * rmax + rmin * rmin) - rmin) / 9;
    double c[5];
    std::copy(coefficients, coefficients + 5, c);
    double t = 99999999999.0;
    int32_t k = 0;
    for (int32_t i = 0; i < 10; ++i) {
        const double rho = rmin + i * step;
        if (rho <= 0)
            continue;
        const double p = Polynomial(c, rho);
        if (p < t) {
            c[0] -= p / rho;   // the polynomial becomes zero at this radius
            t = Polynomial(c, rho);
            k = i;
        }
    }
    if (k >= 1 && k <= 8) {
        auto z = [&](double rho) { return a - Polynomial(coefficients, rho) / rho; };
        c[0] += 0.5 * std::min(c[0] - z(rmin + (k - 1) * step), c[0] - z(rmin + (k + 1) * step));
    }
    return c[0] - a;
}

double ComputeCoefficientShift(int32_t width, int32_t height, const double coefficients[15], double pitch)
{
    double s1 = 0, s2 = 0, set[5];
    for (int32_t i = 0; i < 5; ++i) {
        s1 += coefficients[i];
        s2 += coefficients[5 + i];
    }
    for (int32_t i = 0; i < 5; ++i) {
        set[i] = coefficients[10 + i];
        if (s2 > s1 && s1 < 0)
            set[i] += coefficients[i];
        else if (s1 >= s2 && s2 < 0)
            set[i] += coefficients[5 + i];
    }
    return FindLinearShift(set, width, height, pitch);
}

// ---------------------------------------------------------------------------------------------
// Reduced-size images through the shared lookup map

namespace {

#pragma pack(push, 1)
struct sLensMapEntry {
    uint16_t fX;
    uint16_t fY;
    uint16_t fFractionX;
    uint16_t fFractionY;
    uint16_t fGain;   // 4096 = 1.0
};
#pragma pack(pop)
static_assert(sizeof(sLensMapEntry) == 10);

// What the map was built for. The lens block is part of the key, so that another lens or
// aperture, whose fall-off curve differs, never reuses a map built for the first.
struct sLensMapKey {
    double fIllumPolynomial[5] = {};
    double fDistortion[5] = {};
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fSensorType = 0;
    uint32_t fFlags = 0;
    double fStrength = 0;
    int32_t fMode = 0;
    uint8_t fLensBlock[32] = {};
};

bool Close(double a, double b)
{
    // Relative difference at most 1e-5; equal values (zeros too) always match.
    return a == b || std::fabs(a - b) <= 1e-5 * std::max(std::fabs(a), std::fabs(b));
}

bool SameKey(const sLensMapKey& a, const sLensMapKey& b)
{
    for (int32_t i = 0; i < 5; ++i)
        if (!Close(a.fIllumPolynomial[i], b.fIllumPolynomial[i]) || !Close(a.fDistortion[i], b.fDistortion[i]))
            return false;
    return a.fWidth == b.fWidth && a.fHeight == b.fHeight && a.fSensorType == b.fSensorType && a.fFlags == b.fFlags &&
           a.fStrength == b.fStrength && a.fMode == b.fMode &&
           std::memcmp(a.fLensBlock, b.fLensBlock, sizeof a.fLensBlock) == 0;
}

struct sLensMapCache {
    sLensMapKey fKey;
    std::vector<sLensMapEntry> fEntries;
    bool fBuilt = false;
};

std::atomic<CXMutex*> gLensMapMutex{nullptr};
sLensMapCache* gLensMap = nullptr;
std::atomic<int64_t> gLensMapBuilds{0};

void BuildThumbnailLensMap(sLensMapCache& map, const CCorrectChromaticAberration& cca, int32_t width, int32_t height,
                           double strength, int32_t mode)
{
    map.fEntries.assign(size_t(width) * size_t(height), sLensMapEntry{});
    const double w = width - 0.00001, h = height - 0.00001;
    const double d = 2 * std::max(cca.GetCentreX(), cca.GetCentreY()) * cca.GetPitch() / 1000 / std::max(width, height);
    const double* c = cca.GetDistortion();
    const double* curve = cca.GetCurve();
    const double scale = mode == 1 ? 65535.999 : 512;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            sLensMapEntry& entry = map.fEntries[size_t(y) * size_t(width) + size_t(x)];
            const double e = x - w / 2, b = y - h / 2;
            const double r = std::sqrt(e * e + b * b);
            int32_t gain = 4096;
            if ((cca.fFlags & CCorrectChromaticAberration::kIllumination) && curve) {
                const int32_t index =
                    int32_t(std::min(r * d * 100, double(CCorrectChromaticAberration::kCurveSize - 1)));
                const double g = 4096 * ((curve[index] - 1) * strength / 100 + 1);
                gain = g > 0 ? int32_t(std::min(g, 65535.0)) : 0;
            }
            entry.fGain = uint16_t(gain);
            if (cca.fFlags & CCorrectChromaticAberration::kDistortion) {
                const double i = c[0] / 1000 + c[1] * d / 1000 * r + c[2] * d * d / 1000 * r * r +
                                 c[3] * d * d * d / 1000 * r * r * r + c[4] * d * d * d * d / 1000 * r * r * r * r;
                const double sx = std::clamp(x - e * i, 0.01, w - 1.01);
                const double sy = std::clamp(y - b * i, 0.01, h - 1.01);
                const double ix = std::floor(sx), iy = std::floor(sy);
                entry.fX = uint16_t(int32_t(ix) + cca.fBorderX);
                entry.fY = uint16_t(int32_t(iy) + cca.fBorderY);
                entry.fFractionX = uint16_t((sx - ix) * scale);
                entry.fFractionY = uint16_t((sy - iy) * scale);
            } else {
                entry.fX = uint16_t(x + cca.fBorderX);
                entry.fY = uint16_t(y + cca.fBorderY);
            }
        }
    }
    ++gLensMapBuilds;
}

inline uint16_t ApplyGain(int64_t value, uint32_t gain)
{
    const int64_t product = (value * int64_t(gain)) >> 12;
    return product < 0 ? 0 : product >= 65535 ? 65535 : uint16_t(product);
}

void ApplyWeighted(const sLensMapCache& map, uint16_t* image, int32_t width, int32_t height, int32_t mode, int32_t bx,
                   int32_t by)
{
    const int32_t taps = mode == 3 ? 6 : 4;
    const int32_t first = mode == 3 ? -2 : -1;
    const int32_t* table = mode == 3 ? GetLanczos3Table() : GetInterpolationTable4(mode == 0);
    const int32_t paddedWidth = width + 2 * bx, paddedHeight = height + 2 * by;
    std::vector<uint16_t> padded(size_t(paddedWidth) * size_t(paddedHeight) * 3);
    for (int32_t y = 0; y < paddedHeight; ++y) {
        const int32_t sy = std::clamp(y - by, 0, height - 1);
        for (int32_t x = 0; x < paddedWidth; ++x) {
            const int32_t sx = std::clamp(x - bx, 0, width - 1);
            std::memcpy(&padded[(size_t(y) * paddedWidth + x) * 3], image + (int64_t(sy) * width + sx) * 3, 6);
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const sLensMapEntry& entry = map.fEntries[size_t(y) * size_t(width) + size_t(x)];
            const int32_t* wx = table + int32_t(std::min<uint16_t>(entry.fFractionX, 511)) * taps;
            const int32_t* wy = table + int32_t(std::min<uint16_t>(entry.fFractionY, 511)) * taps;
            for (int32_t c = 0; c < 3; ++c) {
                int64_t sum = 0;
                for (int32_t j = 0; j < taps; ++j) {
                    const uint16_t* row =
                        &padded[(size_t(entry.fY + first + j) * paddedWidth + entry.fX + first) * 3 + c];
                    int64_t rowSum = 0;
                    for (int32_t i = 0; i < taps; ++i)
                        rowSum += int64_t(wx[i]) * row[3 * i];
                    sum += int64_t(wy[j]) * (rowSum >> 14);
                }
                image[(int64_t(y) * width + x) * 3 + c] = ApplyGain(sum >> 14, entry.fGain);
            }
        }
    }
}

void ApplyBilinear(const sLensMapCache& map, uint16_t* image, int32_t width, int32_t height)
{
    const int32_t paddedWidth = width + 1;
    std::vector<uint16_t> padded(size_t(paddedWidth) * size_t(height + 1) * 3);
    for (int32_t y = 0; y <= height; ++y)
        for (int32_t x = 0; x <= width; ++x)
            std::memcpy(&padded[(size_t(y) * paddedWidth + x) * 3],
                        image + (int64_t(std::min(y, height - 1)) * width + std::min(x, width - 1)) * 3, 6);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const sLensMapEntry& entry = map.fEntries[size_t(y) * size_t(width) + size_t(x)];
            const uint64_t fx = entry.fFractionX, fy = entry.fFractionY;
            for (int32_t c = 0; c < 3; ++c) {
                const uint16_t* p = &padded[(size_t(entry.fY) * paddedWidth + entry.fX) * 3 + c];
                const uint16_t* q = p + size_t(paddedWidth) * 3;
                const uint64_t top = (p[0] * (65536 - fx) + p[3] * fx + 0x8000) >> 16;
                const uint64_t bottom = (q[0] * (65536 - fx) + q[3] * fx + 0x8000) >> 16;
                const uint64_t v = (top * entry.fGain * (65536 - fy) + bottom * entry.fGain * fy + 0x8000) >> 16;
                image[(int64_t(y) * width + x) * 3 + c] = v >= 0xFFFF000 ? 65535 : uint16_t(v >> 12);
            }
        }
    }
}

}   // namespace

void CCorrectChromaticAberration::CorrectThumbnail(uint16_t* image, int32_t width, int32_t height, double strength)
{
    if (!(fFlags & (kDistortion | kIllumination)) || !fValid || !image || width < 1 || height < 1 || width > 65000 ||
        height > 65000)
        return;
    int32_t mode = 2;
    if (IsDebugKeySet("ThumbLensInterpol"))
        mode = gDebugManager ? gDebugManager->GetKeyIntValue("ThumbLensInterpol") : 2;
    switch (mode) {
    case 0:
        fBorderX = fBorderY = 2;
        break;
    case 3:
        fBorderX = fBorderY = 3;
        break;
    case 1:
        fBorderX = fBorderY = 0;
        break;
    default:
        mode = 2;
        fBorderX = fBorderY = 2;
        break;
    }
    fInterpolationMode = mode;
    sLensMapKey key;
    std::copy(fIllumPolynomial, fIllumPolynomial + 5, key.fIllumPolynomial);
    std::copy(fDistortionSet, fDistortionSet + 5, key.fDistortion);
    key.fWidth = width;
    key.fHeight = height;
    key.fSensorType = fSensorType;
    key.fFlags = fFlags & (kDistortion | kIllumination);
    key.fStrength = strength;
    key.fMode = mode;
    std::memcpy(key.fLensBlock, fLensBlock, sizeof key.fLensBlock);

    CMutexProtector protector(gLensMapMutex.load());
    if (!gLensMap)
        gLensMap = new sLensMapCache;
    if (!gLensMap->fBuilt || !SameKey(gLensMap->fKey, key)) {
        gLensMap->fKey = key;
        BuildThumbnailLensMap(*gLensMap, *this, width, height, strength, mode);
        gLensMap->fBuilt = true;
    }
    if (mode == 1)
        ApplyBilinear(*gLensMap, image, width, height);
    else
        ApplyWeighted(*gLensMap, image, width, height, mode, fBorderX, fBorderY);
}

bool CorrectChromaticAberrationRGB(uint16_t* image, int32_t width, int32_t height, int32_t sensorType,
                                   CLensInfo* lensInfo, uint32_t flags, double strength)
{
    CCorrectChromaticAberration correction(sensorType, lensInfo, flags, 0, 0, 0);
    correction.CorrectThumbnail(image, width, height, strength);
    return true;
}

bool SetLensMapCacheMutexRGB(CXMutex* mutex)
{
    CXMutex* none = nullptr;
    return gLensMapMutex.compare_exchange_strong(none, mutex);
}

void FreeLensMapCache()
{
    std::fputs("FreeLensMapCache\n", stderr);
    delete gLensMap;
    gLensMap = nullptr;
    delete gLensMapMutex.exchange(nullptr);
}

int64_t GetThumbnailLensMapBuilds()
{
    return gLensMapBuilds.load();
}
