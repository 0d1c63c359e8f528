#pragma once
// The dense matrix of doubles and the least-squares fits built on it. Every operation that
// yields a matrix returns a new one owned by the caller, or null on failure; operands are never
// changed. Design matrices have one row per basis function and one column per sample.
// Failures are reported on standard error as fixed texts; nothing here throws.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class matrix {
public:
    matrix(int32_t rows, int32_t cols);   // zero-filled; no storage when rows x cols <= 0

    int32_t Rows() const { return fRows; }
    int32_t Cols() const { return fCols; }
    double* Data() { return fData.empty() ? nullptr : fData.data(); }
    const double* Data() const { return fData.empty() ? nullptr : fData.data(); }
    double& at(int32_t r, int32_t c) { return fData[size_t(r) * fCols + c]; }
    double at(int32_t r, int32_t c) const { return fData[size_t(r) * fCols + c]; }

    // Null when `other` is missing or the inner sizes differ.
    std::unique_ptr<matrix> multiply(const matrix* other) const;
    std::unique_ptr<matrix> transpose() const;
    // Null for a non-square matrix (silently) or a singular one (with a message).
    std::unique_ptr<matrix> invert() const;
    void print(FILE* file, const char* name) const;

private:
    int32_t fRows;
    int32_t fCols;
    std::vector<double> fData;   // row-major
};

// Coefficients (m x k) of y ~ C X by the normal equations: y X^T (X X^T)^-1.
std::unique_ptr<matrix> LeastSquaresSolve(const matrix& X, const matrix& y);
// The 3x3 matrix R minimising sum |R x_i - y_i|^2 with R (1, 1, 1) = (w0, w1, w2), the first
// three elements of w. Null when the samples are degenerate (the reduced system is singular)
// or the operands are not 3 x N.
std::unique_ptr<matrix> LeastSquaresSolveConstrained(const matrix& X, const matrix& Y, const matrix& w);

// Coefficients c0 .. cd of y = c0 + c1 x + ... + cd x^d through n (x, y) pairs; empty on
// failure. Residuals are written only when the mean squared residual is asked for.
std::vector<double> LeastSquaresPolyFit(int32_t degree, const double* pairs, int32_t n,
                                        double* meanSquaredResidual = nullptr,
                                        double* residuals = nullptr, FILE* log = nullptr);

struct sSurfacePoints {
    int32_t fCount = 0;
    const double* fX = nullptr;
    const double* fY = nullptr;
    const double* fZ = nullptr;
};
// Coefficients of the monomials x^i y^j, i + j <= d, ordered by the power of y first:
// for j = 0..d, for i = 0..d - j (degree 2: 1, x, x^2, y, x y, y^2). Empty on failure, with a
// term count of 0 and a mean squared residual of -1.
std::vector<double> LeastSquaresSurfaceFit(const sSurfacePoints& points, int32_t degree,
                                           int32_t* termCount, double* meanSquaredResidual,
                                           FILE* log = nullptr);
double EvaluateSurfaceFit(const double* coefficients, int32_t degree, double x, double y);

// y = a + b x by least absolute deviation. A fit that finds no bracket (or fewer than two
// distinct x) leaves the least-squares line (or a = 0, b = 0 without points) with a mean
// absolute deviation of -1.
void RobustLineFit(const double* x, const double* y, int32_t n, double* a, double* b,
                   double* meanAbsoluteDeviation);
// The same on n (x, y) pairs: {a, b, mean absolute deviation}.
std::vector<double> RobustLineFitPairs(const double* pairs, int32_t n);
