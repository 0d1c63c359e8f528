/*
 * Linear fits go through the normal equations: a fit lays its samples out as the columns of a
 * matrix with one row per term, and the solver multiplies that by its transpose, inverts the small
 * square result and multiplies back. The polynomial and surface fits differ only in the terms they
 * write, and both take their coefficients straight from the one-row solution. The constrained
 * solver reduces its problem to a 2 x 2 system before inverting. The robust line fit uses no
 * matrix: it starts from the closed-form least-squares line and searches for the slope with the
 * least absolute deviation. Failure is reported as a null pointer, an empty vector or a deviation
 * of -1, so callers must test for it.
 */
#include "ULeastSquares.h"

#include <algorithm>
#include <cmath>

namespace {
// An absolute bound on determinants and pivots, not scaled to the entries: a 2 x 2 diagonal of
// 1e-16 has determinant 1e-32 and counts as singular, though its rows are independent.
constexpr double kSingular = 1e-30;

void ReportSingular()
{
    std::fputs("matrix::invert: not invertible, aborting inversion", stderr);
}

// Gauss elimination with partial pivoting on a copy `a`, from the identity into `x`.
bool InvertByElimination(matrix& a, matrix& x)
{
    const int32_t n = a.Rows();
    // b starts as the identity and takes every row operation done to a, so solving against its
    // columns afterwards yields the inverse.
    matrix b(n, n);
    for (int32_t i = 0; i < n; ++i)
        b.at(i, i) = 1;
    for (int32_t c = 0; c < n; ++c) {
        int32_t pivot = c;
        for (int32_t r = c + 1; r < n; ++r)
            if (std::fabs(a.at(r, c)) > std::fabs(a.at(pivot, c)))
                pivot = r;
        if (pivot != c) {
            // Columns left of c are already eliminated in both rows, so the swap can start at c; b
            // has no such zeros and needs whole rows swapped.
            for (int32_t k = c; k < n; ++k)
                std::swap(a.at(c, k), a.at(pivot, k));
            for (int32_t k = 0; k < n; ++k)
                std::swap(b.at(c, k), b.at(pivot, k));
        }
        for (int32_t r = c + 1; r < n; ++r) {
            // This test runs only while rows remain below c, so the last pivot is first checked in
            // the back substitution.
            if (std::fabs(a.at(c, c)) < kSingular)
                return false;
            const double f = a.at(r, c) / a.at(c, c);
            for (int32_t k = 0; k < n; ++k)
                b.at(r, k) -= f * b.at(c, k);
            for (int32_t k = c; k < n; ++k)
                a.at(r, k) -= f * a.at(c, k);
        }
    }
    // Back substitution, one column of the inverse at a time. Each solved x(k, j) is at once taken
    // out of the rows above, so b(k, j) is final when row k is reached; k must therefore run
    // downwards.
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t k = n - 1; k >= 0; --k) {
            if (std::fabs(a.at(k, k)) < kSingular)
                return false;
            x.at(k, j) = b.at(k, j) / a.at(k, k);
            for (int32_t l = 0; l < k; ++l)
                b.at(l, j) -= a.at(l, k) * x.at(k, j);
        }
    }
    return true;
}
}   // namespace

// Elements start at zero, which the callers that set only some entries rely on. A dimension of
// zero or less is kept as given but allocates nothing, so no element may then be accessed.
matrix::matrix(int32_t rows, int32_t cols) : fRows(rows), fCols(cols)
{
    if (rows > 0 && cols > 0)
        fData.assign(size_t(rows) * size_t(cols), 0.0);
}

std::unique_ptr<matrix> matrix::multiply(const matrix* other) const
{
    if (!other || fCols != other->fRows)
        return nullptr;
    auto result = std::make_unique<matrix>(fRows, other->fCols);
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < other->fCols; ++c) {
            double sum = 0;
            for (int32_t k = 0; k < fCols; ++k)
                sum += at(r, k) * other->at(k, c);
            result->at(r, c) = sum;
        }
    return result;
}

std::unique_ptr<matrix> matrix::transpose() const
{
    auto result = std::make_unique<matrix>(fCols, fRows);
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fCols; ++c)
            result->at(c, r) = at(r, c);
    return result;
}

// Sizes 1 to 3 use closed forms and larger ones elimination. This matrix is left unchanged, and a
// partly filled result is dropped on failure.
std::unique_ptr<matrix> matrix::invert() const
{
    if (fRows != fCols || fRows <= 0)
        return nullptr;
    auto result = std::make_unique<matrix>(fRows, fCols);
    const double* a = fData.data();
    double* x = result->Data();
    bool ok = true;
    if (fRows == 1) {
        ok = std::fabs(a[0]) >= kSingular;
        if (ok)
            x[0] = 1 / a[0];
    } else if (fRows == 2) {
        // For 4, 7, 2, 6 the determinant is 24 - 14 = 10 and the inverse 0.6, -0.7, -0.2, 0.4.
        const double det = a[0] * a[3] - a[1] * a[2];
        ok = std::fabs(det) >= kSingular;
        if (ok) {
            const double f = 1 / det;
            x[0] = a[3] * f, x[1] = -a[1] * f, x[2] = -a[2] * f, x[3] = a[0] * f;
        }
    } else if (fRows == 3) {
        const double det = a[2] * a[3] * a[7] + a[5] * a[1] * a[6] + a[0] * a[4] * a[8] -
                           a[5] * a[0] * a[7] - a[1] * a[3] * a[8] - a[4] * a[2] * a[6];
        ok = std::fabs(det) >= kSingular;
        if (ok) {
            const double f = 1 / det;
            x[0] = (a[4] * a[8] - a[5] * a[7]) * f;
            x[1] = -(a[1] * a[8] - a[2] * a[7]) * f;
            x[2] = (a[1] * a[5] - a[2] * a[4]) * f;
            x[3] = -(a[3] * a[8] - a[5] * a[6]) * f;
            x[4] = (a[0] * a[8] - a[2] * a[6]) * f;
            x[5] = -(a[0] * a[5] - a[2] * a[3]) * f;
            x[6] = (a[3] * a[7] - a[4] * a[6]) * f;
            x[7] = -(a[0] * a[7] - a[1] * a[6]) * f;
            x[8] = (a[0] * a[4] - a[1] * a[3]) * f;
        }
    } else {
        // Elimination overwrites its first argument, hence the copy.
        matrix copy(*this);
        ok = InvertByElimination(copy, *result);
    }
    if (!ok) {
        ReportSingular();
        return nullptr;
    }
    return result;
}

void matrix::print(FILE* file, const char* name) const
{
    std::fprintf(file, "# matrix %s is [%d x %d]\n", name, fRows, fCols);
    for (int32_t r = 0; r < fRows; ++r) {
        for (int32_t c = 0; c < fCols; ++c)
            std::fprintf(file, "%g\t", at(r, c));
        std::fputc('\n', file);
    }
    std::fputc('\n', file);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<matrix> LeastSquaresSolve(const matrix& X, const matrix& y)
{
    // X X^T and y X^T summed straight from X's rows, in the order a product with the transposed
    // copy would take, without making that copy of every sample.
    const int32_t p = X.Rows(), n = X.Cols();
    matrix normal(p, p);
    for (int32_t r = 0; r < p; ++r)
        for (int32_t c = 0; c < p; ++c) {
            double sum = 0;
            for (int32_t k = 0; k < n; ++k)
                sum += X.at(r, k) * X.at(c, k);
            normal.at(r, c) = sum;
        }
    const std::unique_ptr<matrix> inverse = normal.invert();
    if (!inverse || y.Cols() != n)
        return nullptr;
    matrix yXt(y.Rows(), p);
    for (int32_t r = 0; r < y.Rows(); ++r)
        for (int32_t c = 0; c < p; ++c) {
            double sum = 0;
            for (int32_t k = 0; k < n; ++k)
                sum += y.at(r, k) * X.at(c, k);
            yXt.at(r, c) = sum;
        }
    return yXt.multiply(inverse.get());
}

// Finds the 3 x 3 R that brings R X closest to Y while each row of R sums to the matching element
// of w. Samples are columns; w may have either orientation, as only its first three elements are
// read.
std::unique_ptr<matrix> LeastSquaresSolveConstrained(const matrix& X, const matrix& Y, const matrix& w)
{
    if (X.Rows() != 3 || Y.Rows() != 3 || X.Cols() != Y.Cols() || X.Cols() <= 0 ||
        int64_t(w.Rows()) * w.Cols() < 3)
        return nullptr;
    // B's columns sum to zero, so R = (B L + D)^T keeps R (1, 1, 1) = w for any L.
    matrix B(3, 2);
    B.at(0, 1) = -1;
    B.at(1, 0) = 1;
    B.at(2, 0) = -1;
    B.at(2, 1) = 1;
    // D alone already meets the row sums, so L is left free to fit the samples.
    matrix D(3, 3);
    for (int i = 0; i < 3; ++i)
        D.at(i, i) = w.Data()[i];

    const auto Bt = B.transpose();
    const auto Xt = X.transpose();
    // Putting R^T = B L + D into X^T R^T = Y^T leaves P^T L = Y^T - X^T D with P = B^T X, whose
    // normal equations are G L = H. A sample with three equal components gives a zero column in P
    // and has no say in L.
    const auto P = Bt->multiply(&X);
    const auto PXt = P->multiply(Xt.get());
    const auto G = PXt->multiply(&B);
    const auto Ginv = G->invert();
    if (!Ginv)
        return nullptr;   // all samples degenerate: no constrained solution to offer
    const auto Yt = Y.transpose();
    const auto PYt = P->multiply(Yt.get());
    const auto XtD = Xt->multiply(&D);
    const auto PXtD = P->multiply(XtD.get());
    matrix H(2, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            H.at(r, c) = PYt->at(r, c) - PXtD->at(r, c);
    const auto L = Ginv->multiply(&H);
    // M is R^T until the final transpose.
    const auto M = B.multiply(L.get());
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M->at(r, c) += D.at(r, c);
    return M->transpose();
}

// Pairs are interleaved x, y and coefficients come back lowest power first. Residuals are written
// only when meanSquaredResidual is given too, and a failed fit leaves both untouched.
std::vector<double> LeastSquaresPolyFit(int32_t d, const double* pairs, int32_t n,
                                        double* meanSquaredResidual, double* residuals, FILE* log)
{
    if (d < 0 || n <= 0 || !pairs)
        return {};
    // A polynomial of degree d has d + 1 coefficients, so at least d + 1 points are needed.
    if (d >= n) {
        std::fputs("not enough points", stderr);
        std::fprintf(stderr, "cannot fit %dth degree polynomial with %d points", d, n);
        return {};
    }
    matrix X(d + 1, n), y(1, n);
    for (int32_t i = 0; i < n; ++i) {
        const double x = pairs[2 * i];
        X.at(0, i) = 1;
        if (d >= 1)
            X.at(1, i) = x;
        if (d >= 2)
            X.at(2, i) = x * x;
        for (int32_t k = 3; k <= d; ++k)
            X.at(k, i) = std::pow(x, k);
        y.at(0, i) = pairs[2 * i + 1];
    }
    const std::unique_ptr<matrix> c = LeastSquaresSolve(X, y);
    if (!c) {
        std::fputs("cannot fit: non-invertible matrix", stderr);
        return {};
    }
    if (log) {
        std::fputs("# Least-squares matrix:\n", log);
        c->print(log, "mX");
    }
    std::vector<double> coefficients(c->Data(), c->Data() + d + 1);
    if (meanSquaredResidual) {
        double sum = 0;
        for (int32_t i = 0; i < n; ++i) {
            const double x = pairs[2 * i];
            double p;
            if (d == 1) {
                p = coefficients[0] + coefficients[1] * x;
            } else if (d == 2) {
                // The branches agree in exact arithmetic but round in different orders, so merging
                // them could change the last bits of the residuals.
                p = x * x * coefficients[2] + (coefficients[1] * x + coefficients[0]);
            } else {
                p = 0;
                double power = 1;
                for (int32_t k = 0; k <= d; ++k, power *= x)
                    p += coefficients[k] * power;
            }
            const double r = pairs[2 * i + 1] - p;
            if (residuals)
                residuals[i] = r;
            sum += r * r;
        }
        *meanSquaredResidual = sum / n;
    }
    return coefficients;
}

std::vector<double> LeastSquaresSurfaceFit(const sSurfacePoints& points, int32_t d, int32_t* termCount,
                                           double* meanSquaredResidual, FILE* log)
{
    // Every failure leaves the same marks: no terms, a mean of -1 and an empty vector.
    const auto fail = [&]() {
        if (termCount)
            *termCount = 0;
        if (meanSquaredResidual)
            *meanSquaredResidual = -1;
        return std::vector<double>();
    };
    const int32_t n = points.fCount;
    if (d < 0 || n <= 0 || !points.fX || !points.fY || !points.fZ)
        return fail();
    // One term for each x^i y^j with i + j <= d; degree 2 has 3 * 4 / 2 = 6.
    const int32_t terms = (d + 1) * (d + 2) / 2;
    matrix X(terms, n), z(1, n);
    for (int32_t p = 0; p < n; ++p) {
        int32_t t = 0;
        // The term order is 1, x, x^2, y, xy, y^2 for degree 2. EvaluateSurfaceFit walks the
        // coefficients in this same order, so the two loops must change together. A power of 0
        // gives 1 even for a zero coordinate.
        for (int32_t j = 0; j <= d; ++j)
            for (int32_t i = 0; i <= d - j; ++i)
                X.at(t++, p) = std::pow(points.fX[p], i) * std::pow(points.fY[p], j);
        z.at(0, p) = points.fZ[p];
    }
    const std::unique_ptr<matrix> c = LeastSquaresSolve(X, z);
    if (!c) {
        std::fputs("cannot fit: non-invertible matrix", log ? log : stderr);
        return fail();
    }
    if (log)
        c->print(log, "LS");
    std::vector<double> coefficients(c->Data(), c->Data() + terms);
    if (termCount)
        *termCount = terms;
    if (meanSquaredResidual) {
        double sum = 0;
        for (int32_t p = 0; p < n; ++p) {
            const double r = points.fZ[p] - EvaluateSurfaceFit(coefficients.data(), d, points.fX[p], points.fY[p]);
            sum += r * r;
        }
        *meanSquaredResidual = sum / n;
    }
    return coefficients;
}

// c must hold (d + 1)(d + 2) / 2 coefficients; the pointer moves on by one per term while the
// powers are built up by multiplication.
double EvaluateSurfaceFit(const double* c, int32_t d, double x, double y)
{
    double value = 0, yPower = 1;
    for (int32_t j = 0; j <= d; ++j, yPower *= y) {
        double xPower = 1;
        for (int32_t i = 0; i <= d - j; ++i, xPower *= x)
            value += *c++ * xPower * yPower;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------

namespace {
// The trial function of the least-absolute-deviation fit at slope b: its sign says on which
// side of b the best slope lies. Leaves the median intercept and the deviation sum behind.
struct sAbsoluteFit {
    const double* fX;
    const double* fY;
    int32_t fN;
    // Needs room for fN values. It is refilled on every call because finding the median reorders
    // it.
    std::vector<double> fScratch;
    double fIntercept = 0;
    double fDeviationSum = 0;

    // For a fixed slope, a median of y - b x is the intercept with the least deviation sum. The
    // returned sum of x times the residual's sign is then the downhill direction in b: positive
    // means a larger slope fits better.
    double Evaluate(double b)
    {
        for (int32_t i = 0; i < fN; ++i)
            fScratch[i] = fY[i] - b * fX[i];
        // The lower median: rank floor((n - 1) / 2) in ascending order.
        const auto middle = fScratch.begin() + (fN - 1) / 2;
        std::nth_element(fScratch.begin(), middle, fScratch.end());
        fIntercept = *middle;
        double f = 0;
        fDeviationSum = 0;
        for (int32_t i = 0; i < fN; ++i) {
            double d = fY[i] - (b * fX[i] + fIntercept);
            fDeviationSum += std::fabs(d);
            // Scaling by |y| makes the tolerance below relative and keeps the sign. Points within
            // it count as lying on the line and pull neither way; the deviation sum has already
            // taken the unscaled value.
            if (fY[i] != 0)
                d /= std::fabs(fY[i]);
            if (std::fabs(d) > 1e-7)
                f += d >= 0 ? fX[i] : -fX[i];
        }
        return f;
    }
};
}   // namespace

// Gives the line a + b x and its mean absolute deviation in mad, where -1 marks a failure.
void RobustLineFit(const double* x, const double* y, int32_t n, double* a, double* b, double* mad)
{
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (int32_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
    }
    const double del = n * sxx - sx * sx;
    // Written as a negation so that a NaN also ends up here.
    if (n < 2 || !(del > 0)) {
        // No slope is defined by fewer than two distinct x: the mean level, marked as failed.
        *a = n > 0 ? sy / n : 0;
        *b = 0;
        *mad = -1;
        return;
    }
    const double a0 = (sxx * sy - sx * sxy) / del;
    const double b0 = (n * sxy - sx * sy) / del;
    double chi2 = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double r = y[i] - (b0 * x[i] + a0);
        chi2 += r * r;
    }
    // An estimate of the slope's uncertainty, which sets both the search step and the final
    // precision.
    const double sigmaB = std::sqrt(chi2 / del);

    sAbsoluteFit fit{x, y, n, std::vector<double>(size_t(n))};
    double b1 = b0;
    double f1 = fit.Evaluate(b1);
    // The sign of f1 tells which way the best slope lies, so the second point is placed three
    // sigmas on that side.
    double b2 = f1 >= 0 ? b1 + 3 * sigmaB : b1 - 3 * sigmaB;
    double f2 = fit.Evaluate(b2);
    // Points exactly on a line give a sigma of zero and so no interval to search.
    if (std::fabs(b2 - b1) < 1e-7) {
        *a = fit.fIntercept;
        *b = b1;
        *mad = fit.fDeviationSum / n;
        return;
    }
    // Steps on by the same width until the sign changes: 2 and 2.3 become 2.3 and 2.6, then 2.6
    // and 2.9. The 30th extension gives up and returns the least-squares line, marked as failed.
    for (int extensions = 0; f1 * f2 > 0;) {
        const double next = b2 + (b2 - b1);
        b1 = b2;
        f1 = f2;
        b2 = next;
        f2 = fit.Evaluate(b2);
        if (++extensions == 30) {
            *a = a0;
            *b = b0;
            *mad = -1;
            return;
        }
    }
    // The intercept and deviation sum reported at the end are those of the last slope evaluated,
    // which at this point is b2.
    double slope = b2;
    while (std::fabs(b2 - b1) > 0.01 * sigmaB) {
        const double bm = (b1 + b2) * 0.5;
        slope = bm;
        if (std::fabs(bm - b1) < 1e-7 || std::fabs(bm - b2) < 1e-7)
            break;
        const double f = fit.Evaluate(bm);
        // The half whose ends differ in sign is kept. Only f1 is needed for that, so f2 is not
        // updated.
        if (f * f1 >= 0) {
            b1 = bm;
            f1 = f;
        } else {
            b2 = bm;
        }
    }
    *a = fit.fIntercept;
    *b = slope;
    *mad = fit.fDeviationSum / n;
}

std::vector<double> RobustLineFitPairs(const double* pairs, int32_t n)
{
    // A negative n is treated as no points, for which the result is 0, 0, -1; otherwise it is
    // intercept, slope and mean absolute deviation.
    std::vector<double> x(size_t(std::max(n, 0))), y(x.size());
    for (int32_t i = 0; i < n; ++i) {
        x[i] = pairs[2 * i];
        y[i] = pairs[2 * i + 1];
    }
    std::vector<double> result(3);
    RobustLineFit(x.data(), y.data(), n, &result[0], &result[1], &result[2]);
    return result;
}
