#pragma once
// Small helpers shared by the source files of the correlation demosaic.
#include "UStatistics.h"

#include <cmath>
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
// Mean and population deviation of three values, summed in order as the statistics accumulator
// sums them (the same answers, without its object on every call).
inline sStatResult Stats3(const double v[3])
{
    double sum = 0, squares = 0;
    for (int32_t j = 0; j < 3; ++j) {
        sum += v[j];
        squares += v[j] * v[j];
    }
    sStatResult r;
    r.fNsamples = 3;
    r.fMean = sum / 3.0;
    const double variance = squares / 3.0 - r.fMean * r.fMean;
    r.fSigma = variance < 0 ? 0 : std::sqrt(variance);
    return r;
}

// 2^-23, added to the means used as divisors.
constexpr double kEpsilon = 1.1920928955078125e-07;

struct sOffset {
    int32_t fRow, fColumn;
};

// The straight sticks, own samples first, then greens: 0 and 1 through the site vertically and
// horizontally, 2 to 5 from the site up, left, right and down, 6 to 9 round the corners, 10 to
// 13 short lines with three greens.
inline constexpr sOffset kStraight[14][5] = {
    {{0, 0}, {-2, 0}, {2, 0}, {-1, 0}, {1, 0}},   {{0, 0}, {0, -2}, {0, 2}, {0, -1}, {0, 1}},
    {{0, 0}, {-2, 0}, {-4, 0}, {-1, 0}, {-3, 0}}, {{0, 0}, {0, -2}, {0, -4}, {0, -1}, {0, -3}},
    {{0, 0}, {0, 2}, {0, 4}, {0, 1}, {0, 3}},     {{0, 0}, {2, 0}, {4, 0}, {1, 0}, {3, 0}},
    {{0, 0}, {-2, 0}, {0, -2}, {-1, 0}, {0, -1}}, {{0, 0}, {-2, 0}, {0, 2}, {-1, 0}, {0, 1}},
    {{0, 0}, {2, 0}, {0, -2}, {1, 0}, {0, -1}},   {{0, 0}, {2, 0}, {0, 2}, {1, 0}, {0, 1}},
    {{0, 0}, {-2, 0}, {-3, 0}, {-1, 0}, {1, 0}},  {{0, 0}, {0, -2}, {0, -3}, {0, -1}, {0, 1}},
    {{0, 0}, {0, 2}, {0, -1}, {0, 1}, {0, 3}},    {{0, 0}, {2, 0}, {-1, 0}, {1, 0}, {3, 0}}};
// The displacement of each straight stick's companions (+ and -).
inline constexpr sOffset kStraightShift[14] = {{0, -1}, {-1, 0}, {0, -1},  {-1, 0}, {-1, 0}, {0, -1}, {-1, -1},
                                               {-1, 1}, {-1, 1}, {-1, -1}, {0, -1}, {-1, 0}, {-1, 0}, {0, -1}};

// The short sticks: two own samples, then two greens.
inline constexpr sOffset kShort[16][4] = {
    {{0, 0}, {-2, 0}, {-1, 0}, {1, 0}},  {{0, 0}, {0, -2}, {0, -1}, {0, 1}},   {{0, 0}, {0, 2}, {0, -1}, {0, 1}},
    {{0, 0}, {2, 0}, {-1, 0}, {1, 0}},   {{0, 0}, {-2, 0}, {-1, 0}, {-3, 0}},  {{0, 0}, {0, -2}, {0, -1}, {0, -3}},
    {{0, 0}, {0, 2}, {0, 1}, {0, 3}},    {{0, 0}, {2, 0}, {1, 0}, {3, 0}},     {{0, 0}, {-2, 0}, {-1, 0}, {-2, -1}},
    {{0, 0}, {-2, 0}, {-1, 0}, {-2, 1}}, {{0, 0}, {0, -2}, {0, -1}, {-1, -2}}, {{0, 0}, {0, -2}, {0, -1}, {1, -2}},
    {{0, 0}, {0, 2}, {0, 1}, {-1, 2}},   {{0, 0}, {0, 2}, {0, 1}, {1, 2}},     {{0, 0}, {2, 0}, {1, 0}, {2, -1}},
    {{0, 0}, {2, 0}, {1, 0}, {2, 1}}};
inline constexpr sOffset kShortShift[16] = {{0, -1}, {-1, 0},  {-1, 0}, {0, -1}, {0, -1},  {-1, 0}, {-1, 0}, {0, -1},
                                            {-1, 1}, {-1, -1}, {-1, 1}, {1, 1},  {-1, -1}, {1, -1}, {1, 1},  {1, -1}};

}   // namespace correlat
