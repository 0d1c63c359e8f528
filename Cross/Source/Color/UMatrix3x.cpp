#include "UMatrix3x.h"

#include "UMatrix3x3.h"

#include <algorithm>

CMatrix3x::CMatrix3x(int32_t n, bool asRows)
    : fMatrix(std::make_unique<matrix>(asRows ? n : 3, asRows ? 3 : n)), fVectorsAsRows(asRows)
{
}

CMatrix3x::CMatrix3x(const double* values, int32_t n, bool asRows) : CMatrix3x(n, asRows)
{
    if (double* data = fMatrix->Data())
        std::copy(values, values + 3 * size_t(n), data);
}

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
