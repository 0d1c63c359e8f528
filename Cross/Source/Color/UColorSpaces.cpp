#include "UColorSpaces.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>

namespace {

// The default RGB-to-XYZ rows. 0.578 (not 0.587), 0.06601 and 1.111 (not 1.116) are what the
// converter has always used; stored multi-shot data depend on them.
constexpr double kDefaultRgbToXyz[9] = {0.607, 0.174, 0.2, 0.299, 0.578, 0.114, 0, 0.06601, 1.111};

constexpr double kLabLinearOffset = 0.13793103448275862;   // 16 / 116
constexpr double kLabCubeLimit = 0.20689655172413793;      // 6 / 29

// 0 at or below 0 (and for NaN), 65535 at or above it, else truncated.
uint16_t UnsignedSample(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 65535 ? 65535 : uint16_t(v);
}

// A colour difference as a signed 16-bit sample: -32767 at or below -32766, 32767 at or above
// 32766, else truncated; NaN gives 0.
uint16_t SignedSample(double v)
{
    int32_t s = 0;
    if (v <= -32766)
        s = -32767;
    else if (v >= 32766)
        s = 32767;
    else if (v == v)
        s = int32_t(v);
    return uint16_t(int16_t(s));
}

double Dot(const Matrix3x3& m, int32_t row, double a, double b, double c)
{
    return m(row, 0) * a + m(row, 1) * b + m(row, 2) * c;
}

}   // namespace

// ---- 3 x 3 helpers ----------------------------------------------------------------------------

bool InvertMatrix3x3(Matrix3x3& m)
{
    const double a = m(0, 0), b = m(0, 1), c = m(0, 2);
    const double d = m(1, 0), e = m(1, 1), f = m(1, 2);
    const double g = m(2, 0), h = m(2, 1), i = m(2, 2);
    const double adjugate[9] = {e * i - f * h, c * h - b * i, b * f - c * e,
                                f * g - d * i, a * i - c * g, c * d - a * f,
                                d * h - e * g, b * g - a * h, a * e - b * d};
    const double determinant = a * adjugate[0] + b * adjugate[3] + c * adjugate[6];
    // Singular to working precision: the determinant vanishes beside the rows' own sizes (a
    // rank-2 matrix rarely gives an exact 0 in floating point).
    const double scale = std::hypot(a, b, c) * std::hypot(d, e, f) * std::hypot(g, h, i);
    if (!(std::fabs(determinant) > 1e-12 * scale) || !std::isfinite(determinant))
        return false;
    double inverse[9];
    for (int32_t k = 0; k < 9; ++k) {
        inverse[k] = adjugate[k] / determinant;
        if (!std::isfinite(inverse[k]))
            return false;
    }
    m.Assign(inverse);
    return true;
}

void MultiplyMatrix3x3(Matrix3x3& out, const Matrix3x3& a, const Matrix3x3& b)
{
    double product[9];
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c)
            product[3 * r + c] = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    out.Assign(product);
}

// ---- HSV --------------------------------------------------------------------------------------

void CHSV::RgbToHsv(double r, double g, double b, double& h, double& s, double& v)
{
    v = std::max({r, g, b});
    const double delta = v - std::min({r, g, b});
    s = v == 0 ? 0 : delta / v;
    if (delta == 0)
        h = 0;
    else if (v == r)
        h = 60 * (g - b) / delta + (g < b ? 360 : 0);
    else if (v == g)
        h = 60 * (b - r) / delta + 120;
    else
        h = 60 * (r - g) / delta + 240;
}

void CHSV::HsvToRgb(double h, double s, double v, double& r, double& g, double& b)
{
    const double sixth = std::floor(h / 60);
    // A negative hue is a sixth beyond 6 once taken as unsigned: nothing is written for it.
    if (!(sixth >= 0 && sixth <= 6))
        return;
    const int32_t i = int32_t(sixth);
    const double f = h / 60 - i;
    const double p = (1 - s) * v;
    const double m = (i % 2 == 0) ? (1 - (1 - f) * s) * v : (1 - f * s) * v;
    switch (i) {
    case 0:
    case 6: r = v; g = m; b = p; break;
    case 1: r = m; g = v; b = p; break;
    case 2: r = p; g = v; b = m; break;
    case 3: r = p; g = m; b = v; break;
    case 4: r = m; g = p; b = v; break;
    default: r = v; g = p; b = m; break;
    }
}

// ---- Lab and luminance-chroma converter -------------------------------------------------------

CLabConverter::CLabConverter(const double* rgbToXyz)
{
    fCbrtTable.resize(size_t(kCbrtCount));
    for (int64_t i = 0; i < kCbrtCount; ++i) {
        const double root = std::pow(double(i) / 65535, 1.0 / 3) * kCbrtScale;
        fCbrtTable[size_t(i)] = root >= 65535 ? 65535 : uint16_t(root);
    }
    SetMatrix(rgbToXyz);
}

void CLabConverter::SetWhitePoint(double x, double y, double z)
{
    for (double w : {x, y, z})
        if (!(std::isfinite(w) && w > 0)) {
            DebugMessage("CLabConverter::SetWhitePoint - white (%g, %g, %g) refused", x, y, z);
            return;
        }
    fWhitePoint[0] = x;
    fWhitePoint[1] = y;
    fWhitePoint[2] = z;
}

void CLabConverter::SetMatrix(const double* rgbToXyz)
{
    fRgbToXyz.Assign(rgbToXyz ? rgbToXyz : kDefaultRgbToXyz);
    fInverseMatrix = fRgbToXyz;
    if (!InvertMatrix3x3(fInverseMatrix)) {
        // Nothing converts back through a singular matrix: Lab16ToRgb gives black.
        DebugMessage("CLabConverter::SetMatrix - the matrix is singular");
        fInverseMatrix = Matrix3x3() * 0.0;
    }
}

void CLabConverter::SetProductMatrix(const Matrix3x3& a, const Matrix3x3& b)
{
    Matrix3x3 product;
    MultiplyMatrix3x3(product, a, b);
    double values[9];
    product.Get(values);
    SetMatrix(values);
}

void CLabConverter::FreeShortBuffer()
{
    std::vector<uint16_t>().swap(fCbrtTable);
}

double CLabConverter::Cbrt(double t) const
{
    if (t >= fCbrtLimit || fCbrtTable.empty() || !(t >= 0))
        return std::pow(t, 1.0 / 3);
    // Just below the limit the product may round up to the table's size.
    const size_t index = std::min(size_t(int64_t(t * 65535)), fCbrtTable.size() - 1);
    return fCbrtTable[index] / fCbrtScale;
}

bool CLabConverter::NormalizedMatrix(Matrix3x3& out) const
{
    double n[9];
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c)
            n[3 * r + c] = fRgbToXyz(r, c) / fWhitePoint[r];
    double k = 0;
    for (int32_t r = 0; r < 3; ++r) {
        double positive = 0, negative = 0;
        for (int32_t c = 0; c < 3; ++c)
            (n[3 * r + c] > 0 ? positive : negative) += std::fabs(n[3 * r + c]);
        k = std::max({k, positive, negative});
    }
    if (!(k > 0) || !std::isfinite(k) || !std::all_of(std::begin(n), std::end(n), [](double v) { return std::isfinite(v); }))
        return false;
    for (double& v : n)
        v /= k;
    out.Assign(n);
    return true;
}

namespace {

// The luminance-chroma lines run on every line of a merged multi-shot image, so they work in
// blocks: the block's samples into three planes of floats, the 3 x 3 product over the planes
// (which the compiler vectorises), the clamped results back into the interleaved line. Each
// block is read whole before it is written, so a line may be converted in place.
constexpr int32_t kChromaBlock = 256;

float ClampFloat(float v, float low, float high)
{
    return std::min(std::max(v, low), high);
}

// A colour difference: -32767 at or below -32766, 32767 at or above 32766, else truncated.
int32_t SignedDifference(float v)
{
    const int32_t t = int32_t(ClampFloat(v, -32767.0f, 32767.0f));
    return v >= 32766.0f ? 32767 : v <= -32766.0f ? -32767 : t;
}

template <bool kToChroma>
__attribute__((always_inline)) inline void ChromaLine(const float* n, uint16_t* out, const uint16_t* in,
                                                      int32_t count)
{
    float a[kChromaBlock], b[kChromaBlock], c[kChromaBlock];
    int32_t o0[kChromaBlock], o1[kChromaBlock], o2[kChromaBlock];
    for (int32_t start = 0; start < count; start += kChromaBlock) {
        const int32_t m = std::min(kChromaBlock, count - start);
        const uint16_t* from = in + 3 * size_t(start);
        for (int32_t i = 0; i < m; ++i) {
            if (kToChroma) {
                a[i] = from[3 * i];
                b[i] = from[3 * i + 1];
                c[i] = from[3 * i + 2];
            } else {
                // Y, then X = C1 + Y and Z = Y - C2, the differences signed.
                const float y = from[3 * i];
                a[i] = float(int16_t(from[3 * i + 1])) + y;
                b[i] = y;
                c[i] = y - float(int16_t(from[3 * i + 2]));
            }
        }
        for (int32_t i = 0; i < m; ++i) {
            const float p = n[0] * a[i] + n[1] * b[i] + n[2] * c[i];
            const float q = n[3] * a[i] + n[4] * b[i] + n[5] * c[i];
            const float r = n[6] * a[i] + n[7] * b[i] + n[8] * c[i];
            if (kToChroma) {
                o0[i] = int32_t(ClampFloat(q, 0.0f, 65535.0f));
                o1[i] = SignedDifference(p - q);
                o2[i] = SignedDifference(q - r);
            } else {
                o0[i] = int32_t(ClampFloat(p, 0.0f, 65535.0f));
                o1[i] = int32_t(ClampFloat(q, 0.0f, 65535.0f));
                o2[i] = int32_t(ClampFloat(r, 0.0f, 65535.0f));
            }
        }
        uint16_t* to = out + 3 * size_t(start);
        for (int32_t i = 0; i < m; ++i) {
            to[3 * i] = uint16_t(o0[i]);
            to[3 * i + 1] = uint16_t(o1[i]);
            to[3 * i + 2] = uint16_t(o2[i]);
        }
    }
}

// The same arithmetic in wider registers where the processor has them (no fused multiply-add,
// so both give the same samples).
#define ZR_AVX2 __attribute__((target("avx2")))
ZR_AVX2 void ChromaLineAvx2(bool toChroma, const float* n, uint16_t* out, const uint16_t* in, int32_t count)
{
    if (toChroma)
        ChromaLine<true>(n, out, in, count);
    else
        ChromaLine<false>(n, out, in, count);
}

void ChromaLinePlain(bool toChroma, const float* n, uint16_t* out, const uint16_t* in, int32_t count)
{
    if (toChroma)
        ChromaLine<true>(n, out, in, count);
    else
        ChromaLine<false>(n, out, in, count);
}

void ConvertChromaLine(bool toChroma, const Matrix3x3& m, uint16_t* out, const uint16_t* in, int32_t count)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    float n[9];
    m.ToFloats(n);
    if (avx2)
        ChromaLineAvx2(toChroma, n, out, in, count);
    else
        ChromaLinePlain(toChroma, n, out, in, count);
}

}   // namespace

void RgbToChroma16(const CLabConverter& converter, uint16_t* out, const uint16_t* in, int32_t count)
{
    if (!out || !in || count <= 0)
        return;
    Matrix3x3 n;
    if (!converter.NormalizedMatrix(n)) {
        DebugMessage("RgbToChroma16 - the matrix has no positive row sum: %d pixels set to 0", count);
        std::fill(out, out + 3 * size_t(count), uint16_t(0));
        return;
    }
    ConvertChromaLine(true, n, out, in, count);
}

void Chroma16ToRgb(const CLabConverter& converter, uint16_t* out, const uint16_t* in, int32_t count)
{
    if (!out || !in || count <= 0)
        return;
    Matrix3x3 n;
    if (!converter.NormalizedMatrix(n) || !InvertMatrix3x3(n)) {
        DebugMessage("Chroma16ToRgb - the matrix cannot be inverted: %d pixels set to 0", count);
        std::fill(out, out + 3 * size_t(count), uint16_t(0));
        return;
    }
    ConvertChromaLine(false, n, out, in, count);
}

void CLabConverter::XYZToLab16(double x, double y, double z, double out[3]) const
{
    double fy;
    if (y >= fLabEpsilon) {
        fy = Cbrt(y);
        out[0] = 76020.6 * fy - 10485.6;
    } else {
        fy = 7.787 * y + kLabLinearOffset;
        out[0] = 591977.655 * y;
    }
    const double fx = x >= fLabEpsilon ? Cbrt(x) : 7.787 * x + kLabLinearOffset;
    const double fz = z >= fLabEpsilon ? Cbrt(z) : 7.787 * z + kLabLinearOffset;
    out[1] = (fx - fy) * 129000;
    out[2] = (fy - fz) * 51600;
}

void CLabConverter::RgbToLab16(uint16_t* out, const uint16_t* in, int32_t count) const
{
    if (!out || !in || count <= 0)
        return;
    double m[9];
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c)
            m[3 * r + c] = fRgbToXyz(r, c) / 600 / fWhitePoint[r];
    const Matrix3x3 scaled(m);
    for (int32_t p = 0; p < count; ++p, in += 3, out += 3) {
        const double r = in[0], g = in[1], b = in[2];
        double lab[3];
        XYZToLab16(Dot(scaled, 0, r, g, b), Dot(scaled, 1, r, g, b), Dot(scaled, 2, r, g, b), lab);
        out[0] = UnsignedSample(lab[0]);
        out[1] = SignedSample(lab[1]);
        out[2] = SignedSample(lab[2]);
    }
}

void CLabConverter::LabToXYZ(const double lab[3], double out[3]) const
{
    const double fy = (lab[0] + 16) / 116;
    const double fx = lab[1] / 500 + fy;
    const double fz = fy - lab[2] / 200;
    const auto g = [](double f) { return f >= kLabCubeLimit ? f * f * f : (f - kLabLinearOffset) * 108 / 841; };
    out[0] = fWhitePoint[0] * g(fx);
    out[1] = fWhitePoint[1] * g(fy);
    out[2] = fWhitePoint[2] * g(fz);
}

void CLabConverter::Lab16ToRgb(uint16_t* out, const uint16_t* in, int32_t count) const
{
    if (!out || !in || count <= 0)
        return;
    for (int32_t p = 0; p < count; ++p, in += 3, out += 3) {
        const double lab[3] = {in[0] / 655.35, int16_t(in[1]) / 258.0, int16_t(in[2]) / 258.0};
        double xyz[3];
        LabToXYZ(lab, xyz);
        for (int32_t c = 0; c < 3; ++c)
            out[c] = UnsignedSample(600 * Dot(fInverseMatrix, c, xyz[0], xyz[1], xyz[2]));
    }
}

// ---- Illuminants -------------------------------------------------------------------------------

// The CIE daylight components S0, S1 and S2 from 300 to 830 nm in steps of 10 nm (CIE 15,
// components of the relative spectral distribution of daylight).
const float CIlluminant::kS0[kSamples] = {
    0.04f, 6.0f,   29.6f,  55.3f,  57.3f,  61.8f,  61.5f,  68.8f,  63.4f, 65.8f, 94.8f,  104.8f, 105.9f, 96.8f,
    113.9f, 125.6f, 125.5f, 121.3f, 121.3f, 113.5f, 113.1f, 110.8f, 106.5f, 108.8f, 105.3f, 104.4f, 100.0f, 96.0f,
    95.1f, 89.1f,  90.5f,  90.3f,  88.4f,  84.0f,  85.1f,  81.9f,  82.6f, 84.9f, 81.3f,  71.9f,  74.3f,  76.4f,
    63.3f, 71.7f,  77.0f,  65.2f,  47.7f,  68.6f,  65.0f,  66.0f,  61.0f, 53.3f, 58.9f,  61.9f};
const float CIlluminant::kS1[kSamples] = {
    0.02f,  4.5f,   22.4f,  42.0f,  40.6f,  41.6f,  38.0f,  42.4f,  38.5f,  35.0f,  43.4f,  46.3f,  43.9f,  37.1f,
    36.7f,  35.9f,  32.6f,  27.9f,  24.3f,  20.1f,  16.2f,  13.2f,  8.6f,   6.1f,   4.2f,   1.9f,   0.0f,   -1.6f,
    -3.5f,  -3.5f,  -5.8f,  -7.2f,  -8.6f,  -9.5f,  -10.9f, -10.7f, -12.0f, -14.0f, -13.6f, -12.0f, -13.3f, -12.9f,
    -10.6f, -11.6f, -12.2f, -10.2f, -7.8f,  -11.2f, -10.4f, -10.6f, -9.7f,  -8.3f,  -9.3f,  -9.8f};
const float CIlluminant::kS2[kSamples] = {
    0.0f,  2.0f,  4.0f,  8.5f,  7.8f,  6.7f,  5.3f,  6.1f,  3.0f,  1.2f,  -1.1f, -0.5f, -0.7f, -1.2f,
    -2.6f, -2.9f, -2.8f, -2.6f, -2.6f, -1.8f, -1.5f, -1.3f, -1.2f, -1.0f, -0.5f, -0.3f, 0.0f,  0.2f,
    0.5f,  2.1f,  3.2f,  4.1f,  4.7f,  5.1f,  6.7f,  7.3f,  8.6f,  9.8f,  10.2f, 8.3f,  9.6f,  8.5f,
    7.0f,  7.6f,  8.0f,  6.7f,  5.2f,  7.4f,  6.8f,  7.0f,  6.4f,  5.5f,  6.1f,  6.5f};

namespace {
// The temperature each type starts with: a black body at illuminant A's, then three daylights.
constexpr float kTypeTemperatures[4] = {2856, 4870, 6770, 5700};
}   // namespace

CIlluminant::CIlluminant(int32_t type)
{
    SetType(type);
}

void CIlluminant::SetType(int32_t type)
{
    fType = type;
    if (type >= 0 && type <= 3)
        fTemperature = kTypeTemperatures[type];
}

void CIlluminant::SetTemperature(double kelvin)
{
    fTemperature = float(kelvin == kelvin ? std::clamp(kelvin, 2500.0, 25000.0) : 2500.0);
}

double CIlluminant::WavelengthToFrequency(double nanometres)
{
    return 3e17 / nanometres;
}

void CIlluminant::DaylightXY(double t, double& x, double& y)
{
    if (t < 7000)
        x = 0.244063 + 99.11 / t + 2967800 / (t * t) - 4.607e9 / (t * t * t);
    else
        x = 0.23704 + 247.48 / t + 1901800 / (t * t) - 2.0064e9 / (t * t * t);
    y = -3 * x * x + 2.87 * x - 0.275;
}

double CIlluminant::SpectralPower(double nanometres) const
{
    const double lambda = nanometres == nanometres ? std::clamp(nanometres, 300.0, 830.0) : 300.0;
    if (fType >= 1 && fType <= 3) {
        double x, y;
        DaylightXY(fTemperature, x, y);
        const double m = 0.0241 + 0.2562 * x - 0.7341 * y;
        const double m1 = (-1.3515 - 1.7703 * x + 5.9114 * y) / m;
        const double m2 = (0.03 - 31.4424 * x + 30.0717 * y) / m;
        const int32_t i = int32_t((lambda + 5 - 300) / 10);
        return kS0[i] + m1 * kS1[i] + m2 * kS2[i];
    }
    if (fType == kBlackBody) {
        const double metres = lambda * 1e-9;
        return 3.7415e-16 * std::pow(metres, -5) / (std::exp(0.014388 / (metres * fTemperature)) - 1);
    }
    return 0;
}

// ---- Gaussian line filter ----------------------------------------------------------------------

CGaussLineFilter::CGaussLineFilter(int32_t width, int32_t maxRadius)
    : fMaxRadius(std::min(maxRadius, kMaxRadius)), fWidth(width)
{
}

CGaussLineFilter::~CGaussLineFilter()
{
    if (fOwnsBuffer)
        delete[] fBuffer;
}

bool CGaussLineFilter::SetKernel(double gain, double sigma, uint16_t* buffer)
{
    fGain = gain;
    fSigma = sigma;
    fWeightSum = 0;
    fRadius = 0;
    fTaps = 1;
    if (fMaxRadius < 1)
        return false;
    if (!(std::isfinite(sigma) && sigma > 0)) {
        DebugMessage("CGaussLineFilter::SetKernel - sigma %g refused", sigma);
        return false;
    }
    for (int32_t r = 0;; ++r) {
        fKernel[r] = std::exp(-(r / sigma) * (r / sigma));
        if (fKernel[r] < 0.05)
            break;
        fWeightSum += r > 0 ? 2 * fKernel[r] : fKernel[r];
        fRadius = r + 1;
        if (fRadius >= fMaxRadius) {
            // The passes also weigh the neighbours at the full radius.
            fKernel[fRadius] = std::exp(-(fRadius / sigma) * (fRadius / sigma));
            break;
        }
    }
    fTaps = 2 * fRadius + 1;
    // The passes divide by the weights they apply, so a flat line stays flat.
    fAppliedSum = fKernel[0];
    for (int32_t j = 1; j <= fRadius; ++j)
        fAppliedSum += 2 * fKernel[j];

    if (fOwnsBuffer) {
        delete[] fBuffer;
        fOwnsBuffer = false;
    }
    fBuffer = buffer;
    if (!fBuffer && fWidth > 0) {
        fBuffer = new (std::nothrow) uint16_t[size_t(fTaps + 1) * size_t(fWidth)]();
        fOwnsBuffer = fBuffer != nullptr;
    }
    for (int32_t j = 0; j <= 2 * kMaxRadius; ++j)
        fRing[j] = fBuffer && j < fTaps ? fBuffer + size_t(j) * size_t(fWidth) : nullptr;
    fOutput = fBuffer ? fBuffer + size_t(fTaps) * size_t(fWidth) : nullptr;
    return fRadius > 0 && fBuffer != nullptr;
}

void CGaussLineFilter::FilterRow(const uint16_t* source, int32_t stride, int32_t row)
{
    if (fRadius <= 0 || !fBuffer || !source || row < 0 || fWidth <= 0)
        return;
    uint16_t* target = fRing[row % fTaps];
    const auto at = [source, stride](int32_t k) { return double(source[ptrdiff_t(k) * stride]); };
    const int32_t edge = std::min(fRadius, fWidth);
    for (int32_t x = 0; x < edge; ++x) {
        target[x] = source[ptrdiff_t(x) * stride];
        target[fWidth - 1 - x] = source[ptrdiff_t(fWidth - 1 - x) * stride];
    }
    for (int32_t x = fRadius; x < fWidth - fRadius; ++x) {
        double sum = at(x) * fKernel[0];
        for (int32_t j = 1; j <= fRadius; ++j)
            sum += (at(x - j) + at(x + j)) * fKernel[j];
        target[x] = UnsignedSample(sum / fAppliedSum);
    }
    fLastFilteredRow = row;
}

void CGaussLineFilter::FilterColumn(int32_t row)
{
    if (fRadius <= 0 || !fBuffer || row < fRadius || row + fRadius != fLastFilteredRow)
        return;
    const uint16_t* centre = fRing[row % fTaps];
    for (int32_t x = 0; x < fWidth; ++x) {
        double sum = double(centre[x]) * fKernel[0];
        for (int32_t j = 1; j <= fRadius; ++j)
            sum += (double(fRing[(row - j) % fTaps][x]) + double(fRing[(row + j) % fTaps][x])) * fKernel[j];
        fOutput[x] = UnsignedSample(sum * fGain / fAppliedSum);
    }
    fLastOutputRow = row;
}
