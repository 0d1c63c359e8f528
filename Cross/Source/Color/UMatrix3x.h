#pragma once
// A list of colour vectors held in one dense matrix: 3 x n with one vector per column, or
// n x 3 with one per row when fVectorsAsRows is set.
// Stand-in: CMatrix3x multiplies and transposes vector lists, fits nothing; replaced by the Matrix3x family.
#include "ULeastSquares.h"

#include <cstdint>
#include <memory>

class Matrix3x3;

class CMatrix3x {
public:
    CMatrix3x() = default;
    CMatrix3x(int32_t n, bool asRows);   // zeroed
    CMatrix3x(const double* values, int32_t n, bool asRows);   // 3 n values in store order
    CMatrix3x(const CMatrix3x& other);
    CMatrix3x& operator=(const CMatrix3x& other);
    virtual ~CMatrix3x();

    // The store times the 3x3 matrix m (nine row-major doubles); the store must have three
    // columns (the n x 3 layout), else the result has no store.
    std::unique_ptr<CMatrix3x> MultiplyRight(const double* m) const;
    // M v for every vector of a 3 x n list, in the list's orientation.
    static std::unique_ptr<CMatrix3x> MultiplyByColumn(const Matrix3x3& m, const CMatrix3x& list);
    // Replaces the store by its transpose and flips the orientation.
    void Transpose();

    std::unique_ptr<matrix> fMatrix;
    bool fVectorsAsRows = false;
};
