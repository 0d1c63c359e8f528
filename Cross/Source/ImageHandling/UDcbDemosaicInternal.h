#pragma once
// Helpers shared by the DCB source files.
#include "UDcbDemosaic.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// Sums over a window of red, green and blue samples. Every sample is a whole number up to 65535
// or a half of the sum of two, so the sums of the samples, of their squares and of their products
// (and the differences of those sums) are exact in any order: a statistic computed from them is
// the one a pass over the samples gives, byte for byte.
struct sWindowSums {
    double fR = 0, fG = 0, fB = 0, fRR = 0, fGG = 0, fBB = 0, fRG = 0, fRB = 0, fGB = 0;
    void Add(double r, double g, double b)
    {
        fR += r;
        fG += g;
        fB += b;
        fRR += r * r;
        fGG += g * g;
        fBB += b * b;
        fRG += r * g;
        fRB += r * b;
        fGB += g * b;
    }
    // The sum and the sum of squares of difference k: g - r, r - b, g - b.
    double DifferenceSum(int32_t k) const { return k == 0 ? fG - fR : k == 1 ? fR - fB : fG - fB; }
    double DifferenceSquares(int32_t k) const
    {
        return k == 0 ? fGG - 2 * fRG + fRR : k == 1 ? fRR - 2 * fRB + fBB : fGG - 2 * fGB + fBB;
    }
};

// Mean and variance of n samples from their sum and the sum of their squares.
inline void SumStats(double sum, double squares, double n, double& mean, double& var)
{
    mean = sum / n;
    var = squares / n - mean * mean;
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

template <typename T>
T* AllocateUninitialised(size_t count)
{
    if (!AllocationAllowed())
        return nullptr;
    return new (std::nothrow) T[count];
}

// Zeroed memory from calloc: a large block comes as fresh zero pages, touched first by its
// first writer rather than by a clearing pass. Given back with FreeZeroed.
// Offers the whole 2 MiB pages of a large block to the kernel's huge pages, as the capture
// buffers are: a strip's working image then takes a fault per 2 MiB, not per 4 KiB.
void AdviseHugePages(void* block, size_t bytes);

template <typename T>
T* AllocateZeroed(size_t count)
{
    if (!AllocationAllowed())
        return nullptr;
    T* block = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (block)
        AdviseHugePages(block, count * sizeof(T));
    return block;
}

template <typename T>
void FreeZeroed(T* block)
{
    std::free(block);
}

struct sFreeZeroed {
    void operator()(void* block) const { std::free(block); }
};

// An owner of a block from AllocateZeroed.
template <typename T>
using tZeroed = std::unique_ptr<T[], sFreeZeroed>;

}   // namespace dcb
