/*
 * Fits straight lines to (x, y) points from a count and five running sums, without storing the
 * points. Add, Remove and Merge only update the sums, and each query works its result out afresh
 * from them. The FromSums methods hold the shared arithmetic and also serve callers that keep
 * their own sums.
 */
#include "ULinearRegression.h"

#include <cmath>

namespace {
// Evaluated in this order on purpose: mean first, then n mean mean + sum of squares, then minus
// twice the mean times the sum.
double SampleVariance(double sum, double sumOfSquares, double n)
{
    // Needs n of at least 2. For 1, 2, 3: mean 2, t = 12 + 14 = 26, and (26 - 24) / 2 = 1.
    const double mean = sum / n;
    const double t = n * mean * mean + sumOfSquares;
    return (mean * -2.0 * sum + t) / (n - 1);
}
}   // namespace

void CLinearRegression::Add(double x, double y)
{
    ++fCount;
    fSumX += x;
    fSumY += y;
    fSumXY += x * y;
    fSumXX += x * x;
    fSumYY += y * y;
}

void CLinearRegression::Remove(double x, double y)
{
    // The pair must be one added earlier, as nothing checks this. Rounding can leave small
    // remainders in the sums.
    --fCount;
    fSumX -= x;
    fSumY -= y;
    fSumXY -= x * y;
    fSumXX -= x * x;
    fSumYY -= y * y;
}

void CLinearRegression::Merge(const CLinearRegression& o)
{
    fCount += o.fCount;
    fSumX += o.fSumX;
    fSumY += o.fSumY;
    fSumXY += o.fSumXY;
    fSumXX += o.fSumXX;
    fSumYY += o.fSumYY;
}

double CLinearRegression::MeanX() const
{
    return fSumX / double(fCount);
}

double CLinearRegression::MeanY() const
{
    return fSumY / double(fCount);
}

double CLinearRegression::VarianceX() const
{
    return SampleVariance(fSumX, fSumXX, double(fCount));
}

double CLinearRegression::VarianceY() const
{
    return SampleVariance(fSumY, fSumYY, double(fCount));
}

double CLinearRegression::StdDevY() const
{
    return StdDevFromSums(fSumY, fSumYY, double(fCount));
}

double CLinearRegression::Slope() const
{
    return SlopeFromSums(fSumXX, fSumX, fSumXY, fSumY, double(fCount));
}

double CLinearRegression::GetLine(double& slope, double& intercept) const
{
    slope = Slope();
    intercept = (fSumY - slope * fSumX) / double(fCount);
    // This equals the covariance over the variance of y, the slope of x fitted on y: points on y =
    // 2x return 0.5.
    return slope * VarianceX() / VarianceY();
}

double CLinearRegression::Correlation() const
{
    return CorrelationFromSums(fSumXX, fSumX, fSumXY, fSumY, fSumYY, double(fCount));
}

double CLinearRegression::SlopeWithIntercept(double a0) const
{
    // Least squares with the intercept held at a0: the sum of x (y - a0) over the sum of x
    // squared.
    return (fSumXY - a0 * fSumX) / fSumXX;
}

double CLinearRegression::SlopeThroughOrigin() const
{
    return fSumXY / fSumXX;
}

double CLinearRegression::RatioAt(double x) const
{
    if (x == 0 || fCount < 2)
        return 0;
    double slope, intercept;
    GetLine(slope, intercept);
    // The fitted line's value at x, divided by x.
    return intercept / x + slope;
}

double CLinearRegression::SlopeFromSums(double sumXX, double sumX, double sumXY, double sumY, double n)
{
    if (!(n > 1))
        return 0;
    // For (1, 2), (2, 4), (3, 6): d = 14 - 36 / 3 = 2 and the slope is (28 - 24) / 2 = 2.
    const double d = sumXX - sumX * sumX / n;
    if (d == 0)   // exact on purpose: a NaN denominator counts as non-zero
        return 0;
    return (sumXY - sumX * sumY / n) / d;
}

double CLinearRegression::InterceptFromSums(double sumXX, double sumX, double sumXY, double sumY, double n)
{
    if (!(n > 0))
        return 0;
    // A single point has slope 0, so its y becomes the intercept.
    return (sumY - SlopeFromSums(sumXX, sumX, sumXY, sumY, n) * sumX) / n;
}

bool CLinearRegression::LineFromSums(double& slope, double& intercept, double sumXX, double sumX,
                                     double sumXY, double sumY, double n)
{
    // On false both outputs keep their old values. Points sharing one x still return true, with
    // slope 0 and the mean y as intercept.
    if (!(n > 1))
        return false;
    slope = SlopeFromSums(sumXX, sumX, sumXY, sumY, n);
    intercept = (sumY - sumX * slope) / n;
    return true;
}

double CLinearRegression::CorrelationFromSums(double sumXX, double sumX, double sumXY, double sumY,
                                              double sumYY, double n)
{
    // The absolute value drops the sign, so points falling exactly along y = -2x also give 1.
    return std::fabs(n * sumXY - sumX * sumY) /
           std::sqrt((n * sumYY - sumY * sumY) * (n * sumXX - sumX * sumX));
}

double CLinearRegression::StdDevFromSums(double sum, double sumOfSquares, double n)
{
    if (!(n > 1))
        return 0;
    const double v = (sumOfSquares - sum * sum / n) / (n - 1);
    // Rounding can push the variance of nearly equal samples just below 0; the test keeps that out
    // of the square root.
    return v > 0 ? std::sqrt(v) : 0;
}
