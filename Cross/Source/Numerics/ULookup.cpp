#include "ULookup.h"

#include <cassert>
#include <cmath>

CLookup::CLookup(const float* nodes, int32_t n)
    : fN(n), fN2(n * n), fN3(n * n * n), fNodeScale(65536.0 / (n - 1)), fNodes(nodes)
{
    assert(n >= 2);
}

CLookup::~CLookup() = default;

double Lerp(double a, double b, double t)
{
    return (b - a) * t + a;
}

double Bilerp(double a, double b, double c, double d, double tx, double ty)
{
    const double r0 = Lerp(c, d, tx);
    const double r1 = Lerp(a, b, tx);
    return (r1 - r0) * ty + r0;
}

double Trilerp(const double* v, double tx, double ty, double tz)
{
    const double c0 = Lerp(Lerp(v[0], v[1], tx), Lerp(v[2], v[3], tx), ty);
    const double c1 = Lerp(Lerp(v[4], v[5], tx), Lerp(v[6], v[7], tx), ty);
    return Lerp(c0, c1, tz);
}

Matrix3x1 CLookup::Interpolate(int32_t i, int32_t j, int32_t k, double tx, double ty, double tz) const
{
    const float* base = fNodes + 4 * (i + j * fN + k * fN2);
    const int32_t dx = 4, dy = 4 * fN, dz = 4 * fN2;
    Matrix3x1 result;
    for (int c = 0; c < 3; ++c) {
        const float* p = base + c;
        const double c00 = Lerp(p[0], p[dx], tx);
        const double c10 = Lerp(p[dy], p[dy + dx], tx);
        const double c0 = Lerp(c00, c10, ty);
        const double c01 = Lerp(p[dz], p[dz + dx], tx);
        const double c11 = Lerp(p[dz + dy], p[dz + dy + dx], tx);
        const double c1 = Lerp(c01, c11, ty);
        result[c] = Lerp(c0, c1, tz);
    }
    return result;
}

Matrix3x1 CLookup::Lookup(const Matrix3x1& colour) const
{
    int32_t index[3];
    double fraction[3];
    for (int a = 0; a < 3; ++a) {
        // Callers clamp to the 16-bit range; an input beyond it would index past the nodes.
        const double v = colour[a] >= 0 ? std::fmin(colour[a], 65535.0) : 0.0;
        const double u = v / fNodeScale;
        index[a] = int32_t(u);
        fraction[a] = u - index[a];
    }
    return Interpolate(index[0], index[1], index[2], fraction[0], fraction[1], fraction[2]);
}
