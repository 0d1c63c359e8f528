/*
 * Stores a list of three-component vectors as one dense matrix in either orientation, transforms
 * or scales it, and fits a 3 x 3 matrix that takes one list to another. Operations that return a
 * list work on a fresh object and leave their inputs alone, while Transpose and the vector setters
 * change the list in place. Failure is signalled by value: a product of the wrong shape has no
 * store, and a failed fit is an empty vector. Both fits first bring their lists to 3 x n, so the
 * two may differ in orientation.
 */
#include "UMatrix3x.h"

#include "UMatrix3x3.h"

#include <algorithm>
#include <cmath>

CMatrix3x::CMatrix3x(int32_t n, bool asRows)
    : fMatrix(std::make_unique<matrix>(asRows ? n : 3, asRows ? 3 : n)), fVectorsAsRows(asRows)
{
}

CMatrix3x::CMatrix3x(const double* values, int32_t n, bool asRows) : CMatrix3x(n, asRows)
{
    if (double* data = fMatrix->Data())
        std::copy(values, values + 3 * size_t(n), data);
}

// The store is owned through a unique_ptr, so a copy gets its own matrix and later changes to
// either list don't reach the other.
CMatrix3x::CMatrix3x(const CMatrix3x& other)
    : fMatrix(other.fMatrix ? std::make_unique<matrix>(*other.fMatrix) : nullptr),
      fVectorsAsRows(other.fVectorsAsRows)
{
}

CMatrix3x& CMatrix3x::operator=(const CMatrix3x& other)
{
    if (this != &other) {
        fMatrix = other.fMatrix ? std::make_unique<matrix>(*other.fMatrix) : nullptr;
        fVectorsAsRows = other.fVectorsAsRows;
    }
    return *this;
}

CMatrix3x::~CMatrix3x() = default;

std::unique_ptr<CMatrix3x> CMatrix3x::MultiplyRight(const double* m) const
{
    auto result = std::make_unique<CMatrix3x>();
    result->fVectorsAsRows = fVectorsAsRows;
    // Only the shape is tested, not the orientation flag: a 3 x 3 store passes either way, and its
    // rows are what gets multiplied.
    if (fMatrix && fMatrix->Cols() == 3) {
        matrix right(3, 3);
        std::copy(m, m + 9, right.Data());
        result->fMatrix = fMatrix->multiply(&right);
    }
    return result;
}

std::unique_ptr<CMatrix3x> CMatrix3x::MultiplyByColumn(const Matrix3x3& m, const CMatrix3x& list)
{
    // (M X)^T = X^T M^T: transpose, multiply on the right, transpose back.
    CMatrix3x rows(list);
    // A 3 x 5 list becomes 5 x 3 here, which MultiplyRight accepts, and the second transpose
    // restores both shape and flag. A 5 x 3 list would become 3 x 5 and end without a store.
    rows.Transpose();
    double transposed[9];
    m.Transpose().Get(transposed);
    std::unique_ptr<CMatrix3x> result = rows.MultiplyRight(transposed);
    result->Transpose();
    return result;
}

void CMatrix3x::Transpose()
{
    if (fMatrix)
        fMatrix = fMatrix->transpose();
    fVectorsAsRows = !fVectorsAsRows;
}

void CMatrix3x::SetVectors(const double* data)
{
    for (int32_t i = 0; i < GetColumnCount(); ++i)
        SetVector(Matrix3x1(data + 3 * size_t(i)), i);
}

void CMatrix3x::SetVector(const Matrix3x1& v, int32_t i)
{
    // Column i is vector i only in the 3 x n layout; an index outside the list is ignored.
    if (!fMatrix || fMatrix->Rows() < 3 || i < 0 || i >= fMatrix->Cols())
        return;
    for (int32_t c = 0; c < 3; ++c)
        fMatrix->at(c, i) = v[c];
}

Matrix3x1 CMatrix3x::GetVector(int32_t i) const
{
    // The fallback (1, 1, 1) can't be told from a stored vector of that value, so callers must
    // check the index themselves.
    if (!fMatrix || fMatrix->Rows() < 3 || i < 0 || i >= fMatrix->Cols())
        return Matrix3x1(1, 1, 1);
    return Matrix3x1(fMatrix->at(0, i), fMatrix->at(1, i), fMatrix->at(2, i));
}

std::unique_ptr<CMatrix3x> CMatrix3x::ScaleComponents(const double* v) const
{
    auto result = std::make_unique<CMatrix3x>(*this);
    if (matrix* store = result->fMatrix.get()) {
        for (int32_t r = 0; r < store->Rows(); ++r)
            for (int32_t c = 0; c < store->Cols(); ++c) {
                const int32_t component = fVectorsAsRows ? c : r;
                // Keeps the read inside the three factors when flag and shape disagree; elements
                // beyond the third component stay unscaled.
                if (component < 3)
                    store->at(r, c) *= v[component];
            }
    }
    return result;
}

std::unique_ptr<CMatrix3x> CMatrix3x::Scale(double x) const
{
    auto result = std::make_unique<CMatrix3x>(*this);
    if (matrix* store = result->fMatrix.get())
        for (int32_t r = 0; r < store->Rows(); ++r)
            for (int32_t c = 0; c < store->Cols(); ++c)
                store->at(r, c) *= x;
    return result;
}

namespace {
// The list as a 3 x n store, whatever its orientation; null when it has no store of that shape.
std::unique_ptr<matrix> ColumnsOf(const CMatrix3x& list)
{
    if (!list.fMatrix)
        return nullptr;
    std::unique_ptr<matrix> store = list.fVectorsAsRows ? list.fMatrix->transpose()
                                                        : std::make_unique<matrix>(*list.fMatrix);
    return store && store->Rows() == 3 && store->Cols() > 0 ? std::move(store) : nullptr;
}

std::vector<double> ElementsOf(const std::unique_ptr<matrix>& fit)
{
    if (!fit || fit->Rows() != 3 || fit->Cols() != 3)
        return {};
    return std::vector<double>(fit->Data(), fit->Data() + 9);
}

// Whether a a^T is singular as far as doubles can tell: its determinant is negligible against
// the cube of its mean diagonal. Rounding keeps the determinant of colours on one line or one
// plane from being exactly 0.
bool IsSingularSpread(const matrix& a)
{
    const std::unique_ptr<matrix> transposed = a.transpose();
    const std::unique_ptr<matrix> spread = a.multiply(transposed.get());
    if (!spread)
        return true;
    const Matrix3x3 g(spread->Data());
    double determinant = 0;
    // Cofactors along the first row; the cyclic column indices carry the signs, so no alternating
    // factor is needed.
    for (int32_t c = 0; c < 3; ++c)
        determinant += g(0, c) * (g(1, (c + 1) % 3) * g(2, (c + 2) % 3) - g(1, (c + 2) % 3) * g(2, (c + 1) % 3));
    const double scale = (g(0, 0) + g(1, 1) + g(2, 2)) / 3;
    // Scaling all colours by k multiplies both sides by k^6, so the verdict doesn't depend on
    // units. The negated comparison also reports NaN and an all-zero list as singular.
    return !(std::fabs(determinant) > 1e-12 * scale * scale * scale);
}
}   // namespace

std::vector<double> CMatrix3x::FitMatrix(const CMatrix3x& a, const CMatrix3x& b)
{
    const std::unique_ptr<matrix> source = ColumnsOf(a), target = ColumnsOf(b);
    // Vectors are paired by index, so the counts must match.
    if (!source || !target || source->Cols() != target->Cols() || IsSingularSpread(*source))
        return {};
    return ElementsOf(LeastSquaresSolve(*source, *target));
}

std::vector<double> CMatrix3x::FitMatrixWithWhite(const CMatrix3x& a, const CMatrix3x& b, const double* w)
{
    const std::unique_ptr<matrix> source = ColumnsOf(a), target = ColumnsOf(b);
    if (!source || !target || source->Cols() != target->Cols())
        return {};
    matrix white(3, 1);
    std::copy(w, w + 3, white.Data());
    return ElementsOf(LeastSquaresSolveConstrained(*source, *target, white));
}
