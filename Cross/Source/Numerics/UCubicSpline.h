#pragma once
// Natural cubic spline through knots (x, y): the second derivatives are computed once by Init,
// splint then evaluates the curve anywhere. Beyond the ends the cubic of the end interval goes
// on (no clamping).
#include <cstdint>

class CCubicSpline {
public:
    CCubicSpline() = default;
    CCubicSpline(const CCubicSpline&) = delete;
    CCubicSpline& operator=(const CCubicSpline&) = delete;
    virtual ~CCubicSpline();

    // Keeps the caller's knot arrays (not copied: they must outlive the spline and stay
    // unchanged) and builds the second-derivative table. Fewer than two knots, or knots that do
    // not strictly increase, give kErrInvalidArgument; the table then holds zeros, so the curve
    // is the polyline through the knots wherever it is defined. A failed allocation gives
    // kErrFailed and no table.
    int32_t Init(const double* xa, const double* ya, int32_t n);

    int32_t fN = 0;
    const double* fX = nullptr;
    const double* fY = nullptr;
    double* fY2 = nullptr;
};

// The spline's value at x into *y. An interval of zero width (equal knots) or a missing table
// gives kErrInvalidArgument and the value of the interval's first knot.
int32_t splint(const double* xa, const double* ya, const double* y2a, int32_t n, double* y, double x);

// hi - lo + 1 doubles from the C allocator, addressed from index lo; freed with free at
// element lo. Null when memory is short.
double* vector(long lo, long hi);
