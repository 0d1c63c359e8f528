// FBDD noise reduction on the DCB working image, and the cubic fits through four samples.
#include "UDcbDemosaic.h"
#include "UDcbDemosaicInternal.h"
#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <memory>

using dcb::FC;
using dcb::Store16;

bool FbddNoiseReduction(sDcbContext& context, int32_t level)
{
    const size_t n = size_t(context.fImageWidth) * size_t(context.fImageHeight);
    std::unique_ptr<double[]> plane(dcb::Allocate<double>(n * 3));
    if (!plane) {
        DebugMessage("FBDD noise reduction: buffer allocation failure for %d x %d pixels", context.fImageWidth,
                     context.fImageHeight);
        return false;
    }
    DcbBorderInterpolate(context, 4);
    if (level < 2) {
        if (context.fLogLevel != 0)
            DebugMessage("FBDD noise reduction...\n");
        FbddGreen(context);
        if (!DcbFullChroma(context))
            return false;
        FbddClampOwnColour(context);
        return true;
    }
    if (context.fLogLevel != 0)
        DebugMessage("FBDD full noise reduction...\n");
    FbddGreen(context);
    if (!DcbFullChroma(context))
        return false;
    FbddClampOwnColour(context);
    DcbColor(context);
    FbddToOpponent(context, plane.get());
    FbddChromaCorrection(context, plane.get());
    FbddChromaCorrection(context, plane.get());
    FbddFromOpponent(context, plane.get());
    return true;
}

void FbddGreen(sDcbContext& context)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* I = context.fImage;
    for (int32_t row = 5; row < H - 5; ++row)
        for (int32_t column = 5 + (FC(row, 5) == 1 ? 1 : 0); column < W - 5; column += 2) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t c = FC(row, column);
            auto G = [&](int64_t q) { return int32_t(I[q * 4 + 1]); };
            auto C = [&](int64_t q) { return int32_t(I[q * 4 + c]); };
            const int64_t steps[4] = {-int64_t(W), W, -1, 1};
            double sw = 0, swg = 0;
            for (int64_t v : steps) {
                const int32_t numerator =
                    40 * C(p) + 23 * G(p + v) + 23 * G(p + 3 * v) + 2 * G(p + 5 * v) - 32 * C(p + 2 * v) - 8 * C(p + 4 * v);
                const double g = Store16(numerator / 48.0);
                const double w = 1.0 / (1 + std::abs(G(p + v) - G(p + 3 * v)) + std::abs(G(p + 3 * v) - G(p - 5 * v)));
                sw += w;
                swg += w * g;
            }
            int32_t lo = 65535, hi = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (dy != 0 || dx != 0) {
                        lo = std::min(lo, G(p + int64_t(dy) * W + dx));
                        hi = std::max(hi, G(p + int64_t(dy) * W + dx));
                    }
            I[p * 4 + 1] = uint16_t(std::clamp<int32_t>(Store16(swg / sw), lo, hi));
        }
}

void FbddClampOwnColour(sDcbContext& context)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* I = context.fImage;
    for (int32_t row = 2; row < H - 2; ++row)
        for (int32_t column = 2; column < W - 2; ++column) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t c = FC(row, column);
            const uint16_t a = I[(p - 1) * 4 + c], b = I[(p + 1) * 4 + c], u = I[(p - W) * 4 + c],
                           d = I[(p + W) * 4 + c];
            I[p * 4 + c] = std::clamp(I[p * 4 + c], std::min({a, b, u, d}), std::max({a, b, u, d}));
        }
}

void FbddToOpponent(const sDcbContext& context, double* plane)
{
    const int64_t n = int64_t(context.fImageWidth) * context.fImageHeight;
    const uint16_t* I = context.fImage;
    for (int64_t p = 0; p < n; ++p) {
        const double r = I[p * 4], g = I[p * 4 + 1], b = I[p * 4 + 2];
        plane[p * 3] = r + g + b;
        plane[p * 3 + 1] = (r - g) * 1.732050808;
        plane[p * 3 + 2] = 2 * b - r - g;
    }
}

void FbddFromOpponent(sDcbContext& context, const double* plane)
{
    const int64_t n = int64_t(context.fImageWidth) * context.fImageHeight;
    uint16_t* I = context.fImage;
    for (int64_t p = 0; p < n; ++p) {
        const double x = plane[p * 3], y = plane[p * 3 + 1], z = plane[p * 3 + 2];
        I[p * 4] = Store16(x / 3 - z / 6 + y / 3.464101615);
        I[p * 4 + 1] = Store16(x / 3 - z / 6 - y / 3.464101615);
        I[p * 4 + 2] = Store16(x / 3 + z / 3);
    }
}

void FbddChromaCorrection(const sDcbContext& context, double* plane)
{
    const int64_t W = context.fImageWidth, n = W * context.fImageHeight;
    // Addressed by index: near the left and right edges the samples wrap into the next row.
    for (int64_t p = 2 * W + 2; p < n - 2 * W - 2; ++p) {
        double* own = plane + p * 3;
        if (own[1] * own[2] == 0)
            continue;
        const int64_t around[4] = {p - 2 * W, p + 2 * W, p - 2, p + 2};
        double trimmed[2];
        for (int32_t k = 0; k < 2; ++k) {
            double sum = 0, lo = 1e300, hi = -1e300;
            for (int64_t q : around) {
                const double v = plane[q * 3 + 1 + k];
                sum += v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            trimmed[k] = (sum - hi - lo) / 2;
        }
        const double Co = trimmed[0], Ho = trimmed[1];
        if (std::sqrt((Co * Co + Ho * Ho) / (own[1] * own[1] + own[2] * own[2])) < 0.85) {
            own[0] = own[0] - (own[1] + own[2] - Co - Ho);
            own[1] = Co;
            own[2] = Ho;
        }
    }
}

// ---- Cubic fits ----

void CubicExtractMinor(double* destination, const double* matrix, int32_t row, int32_t column)
{
    int32_t k = 0;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c)
            if (r != row && c != column)
                destination[k++] = matrix[r * 4 + c];
}

double CubicMinor(const double* matrix, int32_t row, int32_t column)
{
    double m[9];
    CubicExtractMinor(m, matrix, row, column);
    // Sarrus's rule on the 3 x 3 rest.
    double det = 0;
    for (int32_t c = 0; c < 3; ++c) {
        det += m[0 * 3 + c] * m[1 * 3 + (c + 1) % 3] * m[2 * 3 + (c + 2) % 3];
        det -= m[0 * 3 + c] * m[1 * 3 + (c + 2) % 3] * m[2 * 3 + (c + 1) % 3];
    }
    return det;
}

double CubicDeterminant(const double* matrix)
{
    double det = 0;
    for (int32_t i = 0; i < 4; ++i)
        det += (i % 2 == 0 ? 1 : -1) * matrix[i] * CubicMinor(matrix, 0, i);
    return det;
}

void CubicTranspose(double* matrix)
{
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = r + 1; c < 4; ++c)
            std::swap(matrix[r * 4 + c], matrix[c * 4 + r]);
}

bool CubicInvert(double* destination, const double* matrix)
{
    const double det = CubicDeterminant(matrix);
    if (det >= -1e-9 && det <= 1e-9)
        return false;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c)   // the transposed signed minors
            destination[c * 4 + r] = ((r + c) % 2 == 0 ? 1 : -1) * CubicMinor(matrix, r, c) / det;
    return true;
}

namespace {

void CubicMatrix(double* m, const int32_t x[4])
{
    for (int32_t i = 0; i < 4; ++i) {
        const double v = x[i];
        m[i * 4] = v * v * v;
        m[i * 4 + 1] = v * v;
        m[i * 4 + 2] = v;
        m[i * 4 + 3] = 1;
    }
}

void Blend(double y[4], double t)
{
    if (t <= 0) {
        y[0] = y[1];
        y[3] = y[2];
    } else if (t < 1) {
        y[0] = (y[0] - y[1]) * t + y[1];
        y[3] = (y[3] - y[2]) * t + y[2];
    }
}

void Solve(double* cubic, const double* inverse, const double y[4])
{
    for (int32_t r = 0; r < 4; ++r)
        cubic[r] = inverse[r * 4] * y[0] + inverse[r * 4 + 1] * y[1] + inverse[r * 4 + 2] * y[2] + inverse[r * 4 + 3] * y[3];
}

}   // namespace

bool FitCubic(double* cubic, int32_t x0, int32_t x1, int32_t x2, int32_t x3, uint16_t y0, uint16_t y1, uint16_t y2,
              uint16_t y3, double t)
{
    const int32_t x[4] = {x0, x1, x2, x3};
    double m[16], inverse[16];
    CubicMatrix(m, x);
    if (!CubicInvert(inverse, m))
        return false;
    double y[4] = {double(y0), double(y1), double(y2), double(y3)};
    Blend(y, t);
    Solve(cubic, inverse, y);
    return true;
}

bool FitCubicRGB(double* cubics[3], int32_t x0, int32_t x1, int32_t x2, int32_t x3, const uint16_t* rgb, double t)
{
    if (t <= 0) {
        FitLineRGB(cubics, x1, x2, rgb + 3, rgb + 6);
        return true;
    }
    const int32_t x[4] = {x0, x1, x2, x3};
    double m[16], inverse[16];
    CubicMatrix(m, x);
    if (!CubicInvert(inverse, m))
        return false;
    for (int32_t ch = 0; ch < 3; ++ch) {
        double y[4] = {double(rgb[ch]), double(rgb[3 + ch]), double(rgb[6 + ch]), double(rgb[9 + ch])};
        Blend(y, t);
        Solve(cubics[ch], inverse, y);
    }
    return true;
}

void FitLineRGB(double* cubics[3], int32_t x1, int32_t x2, const uint16_t* rgb1, const uint16_t* rgb2)
{
    for (int32_t ch = 0; ch < 3; ++ch) {
        const double s = x2 == x1 ? 0.0 : (double(rgb2[ch]) - rgb1[ch]) / (x2 - x1);
        cubics[ch][0] = 0;
        cubics[ch][1] = 0;
        cubics[ch][2] = s;
        cubics[ch][3] = rgb1[ch] - s * x1;
    }
}

uint16_t EvalCubic(const double* cubic, double x)
{
    const double v = cubic[0] * x * x * x + cubic[1] * x * x + cubic[2] * x + cubic[3];
    if (!(v >= 0))
        return 0;
    if (v >= 65536)
        return 65535;
    return uint16_t(v);
}

void EvalCubicRGB(double* const cubics[3], double x, uint16_t* destination)
{
    for (int32_t ch = 0; ch < 3; ++ch)
        destination[ch] = EvalCubic(cubics[ch], x);
}
