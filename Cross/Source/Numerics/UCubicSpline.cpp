/*
 * Builds the second-derivative table of a natural cubic spline and evaluates the curve from it.
 * Init solves the tridiagonal system in one forward and one backward pass and leaves the result in
 * fY2; splint takes the knots and that table as arguments, so Init has to come first.
 */
#include "UCubicSpline.h"

#include "UDebugManager.h"
#include "UResultCodes.h"

#include <cstdlib>

namespace {
void FreeVector(double* v, long lo)
{
    // Undoes the offset that vector applied, so lo must be the same value as at allocation.
    if (v)
        std::free(v + lo);
}
}   // namespace

double* vector(long lo, long hi)
{
    if (hi < lo)
        return nullptr;
    auto* v = static_cast<double*>(std::malloc(size_t(hi - lo + 1) * sizeof(double)));
    if (!v) {
        DebugMessage("allocation failure in vector()");
        return nullptr;
    }
    return v - lo;
}

CCubicSpline::~CCubicSpline()
{
    FreeVector(fY2, 0);
}

int32_t CCubicSpline::Init(const double* xa, const double* ya, int32_t n)
{
    fN = n;
    fX = xa;
    fY = ya;
    FreeVector(fY2, 0);
    fY2 = nullptr;
    if (n < 2 || !xa || !ya) {
        DebugMessage("CCubicSpline::Init needs two knots or more, got %d", n);
        return kErrInvalidArgument;
    }
    fY2 = vector(0, n - 1);
    double* u = vector(0, n - 1);
    if (!fY2 || !u) {
        FreeVector(fY2, 0);
        FreeVector(u, 0);
        fY2 = nullptr;
        return kErrFailed;
    }
    // Equal or falling knots would divide by zero below and leave infinities in the table.
    for (int32_t i = 1; i < n; ++i) {
        // The negated comparison also rejects NaN knots, which a plain <= test would let through.
        if (!(xa[i] > xa[i - 1])) {
            DebugMessage("CCubicSpline::Init knot %d (%g) does not lie above knot %d (%g)", i, xa[i], i - 1, xa[i - 1]);
            for (int32_t k = 0; k < n; ++k)
                fY2[k] = 0.0;
            FreeVector(u, 0);
            return kErrInvalidArgument;
        }
    }
    double* y2 = fY2;
    // A zero second derivative at both ends makes the spline natural; with two knots both loops do
    // nothing but keep zeros, and the curve is a straight line.
    y2[0] = u[0] = 0.0;
    for (int32_t i = 1; i < n - 1; ++i) {
        const double sig = (xa[i] - xa[i - 1]) / (xa[i + 1] - xa[i - 1]);
        // During this pass y2 holds elimination factors, not derivatives; the backward loop turns
        // them into derivatives from the last knot down.
        const double p = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / p;
        u[i] = (ya[i + 1] - ya[i]) / (xa[i + 1] - xa[i]) - (ya[i] - ya[i - 1]) / (xa[i] - xa[i - 1]);
        u[i] = (6.0 * u[i] / (xa[i + 1] - xa[i - 1]) - sig * u[i - 1]) / p;
    }
    y2[n - 1] = 0.0;
    for (int32_t k = n - 2; k >= 0; --k)
        y2[k] = y2[k] * y2[k + 1] + u[k];
    FreeVector(u, 0);
    return kNoErr;
}

int32_t splint(const double* xa, const double* ya, const double* y2a, int32_t n, double* y, double x)
{
    if (!xa || !ya || !y2a || n < 1) {
        DebugMessage("splint called without a spline table (%d knots)", n);
        return kErrInvalidArgument;
    }
    int32_t lo = 0, hi = n - 1;
    // Bisection ends with two adjacent knots around x. An x outside the range ends in the first or
    // last interval.
    while (hi - lo > 1) {
        const int32_t k = (hi + lo) >> 1;
        if (xa[k] > x)
            hi = k;
        else
            lo = k;
    }
    const double h = xa[hi] - xa[lo];
    if (h == 0.0) {
        DebugMessage("Bad xa input to routine splint");
        *y = ya[lo];
        return kErrInvalidArgument;
    }
    const double a = (xa[hi] - x) / h;
    const double b = (x - xa[lo]) / h;
    *y = a * ya[lo] + b * ya[hi] + ((a * a * a - a) * y2a[lo] + (b * b * b - b) * y2a[hi]) * (h * h) / 6.0;
    return kNoErr;
}
