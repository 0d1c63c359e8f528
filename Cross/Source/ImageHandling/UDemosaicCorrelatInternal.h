#pragma once
// Small helpers shared by the source files of the correlation demosaic.
#include <cstdint>

namespace correlat {
// Every 16-bit result of the demosaic: 65535 above, 0 below (and for a value that is not a
// number), else truncated toward zero.
inline uint16_t Clamp16(double v)
{
    if (!(v > 0))
        return 0;
    return v > 65535 ? uint16_t(65535) : uint16_t(v);
}
// 2^-23, added to the means used as divisors.
constexpr double kEpsilon = 1.1920928955078125e-07;
}   // namespace correlat
