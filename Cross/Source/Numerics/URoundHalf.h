#pragma once
// The rounding of the seam corrections and of a few trimmed means: add just under one half
// (0.5 - 2^-23) with the value's sign and drop the fraction, so that an exact half goes toward
// zero (1.5 gives 1, -2.5 gives -2) while anything above it goes away from zero.
#include <cmath>

constexpr double kRoundHalfBias = 0.49999988079071045;

// The rounded value as a double (whole, or the value itself when it is not finite).
inline double RoundHalf(double value)
{
    return std::trunc(value >= 0 ? value + kRoundHalfBias : value - kRoundHalfBias);
}
