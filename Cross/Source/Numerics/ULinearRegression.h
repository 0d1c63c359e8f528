#pragma once
// Running sums of (x, y) pairs and the straight-line fit of y on x drawn from them, without
// keeping the points. The same formulas are offered on sums the caller keeps itself.
#include <cstdint>

class CLinearRegression {
public:
    void Add(double x, double y);
    void Remove(double x, double y);
    void Merge(const CLinearRegression& other);

    uint32_t Count() const { return fCount; }
    double MeanX() const;   // no guard against an empty accumulator
    double MeanY() const;
    double VarianceX() const;   // sample variances
    double VarianceY() const;
    double StdDevY() const;     // 0 unless defined and positive
    double Slope() const;       // 0 with fewer than two pairs or all x equal
    // Writes the line of y on x and answers the slope of the regression of x on y.
    double GetLine(double& slope, double& intercept) const;
    double Correlation() const;   // absolute
    double SlopeWithIntercept(double a0) const;
    double SlopeThroughOrigin() const;
    // The fitted y divided by x; 0 for x = 0 or fewer than two pairs.
    double RatioAt(double x) const;

    static double SlopeFromSums(double sumXX, double sumX, double sumXY, double sumY, double n);
    static double InterceptFromSums(double sumXX, double sumX, double sumXY, double sumY, double n);
    static bool LineFromSums(double& slope, double& intercept, double sumXX, double sumX, double sumXY,
                             double sumY, double n);
    static double CorrelationFromSums(double sumXX, double sumX, double sumXY, double sumY, double sumYY,
                                      double n);
    static double StdDevFromSums(double sum, double sumOfSquares, double n);

private:
    uint32_t fCount = 0;
    double fSumX = 0;
    double fSumY = 0;
    double fSumXY = 0;
    double fSumXX = 0;
    double fSumYY = 0;
};
