#pragma once
// Helpers shared by the DCB source files.
#include "UDcbDemosaic.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace dcb {

// {red, green, green, blue} by (row & 1) x 2 + (column & 1).
inline int32_t FC(int32_t row, int32_t column)
{
    static constexpr int32_t kColors[4] = {0, 1, 1, 2};
    return kColors[(row & 1) * 2 + (column & 1)];
}

// Clamped to 0..65535 and truncated.
inline uint16_t Store16(double v)
{
    if (!(v > 0))
        return 0;
    if (v > 65535)
        return 65535;
    return uint16_t(v);
}

inline float StoreF(double v)
{
    return float(Store16(v));
}

// Guarded covariance: flat against flat is 1, flat against varying 0.
inline double GuardedCovariance(double varX, double varY, double meanXY, double meanX, double meanY)
{
    if (varX < 1e-5)
        return varY < 1e-5 ? 1 : 0;
    if (varY < 1e-5)
        return 0;
    return meanXY - meanX * meanY;
}

// The allocation hook of the tests.
bool AllocationAllowed();

template <typename T>
T* Allocate(size_t count)
{
    if (!AllocationAllowed())
        return nullptr;
    return new (std::nothrow) T[count]();
}

}   // namespace dcb
