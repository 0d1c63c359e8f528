#pragma once
// A list of colour vectors held in one dense matrix: 3 x n with one vector per column, or
// n x 3 with one per row when fVectorsAsRows is set.
#include "ULeastSquares.h"

#include <cstdint>
#include <memory>
#include <vector>

class Matrix3x1;
class Matrix3x3;

class CMatrix3x {
public:
    CMatrix3x() = default;
    CMatrix3x(int32_t n, bool asRows);   // zeroed
    CMatrix3x(const double* values, int32_t n, bool asRows);   // 3 n values in store order
    CMatrix3x(const CMatrix3x& other);
    CMatrix3x& operator=(const CMatrix3x& other);
    virtual ~CMatrix3x();

    // The vector accessors address the 3 x n layout: vector i is column i of the store, its
    // components in store rows 0, 1 and 2. A store of fewer than three rows has no vectors.
    // Vector i = data[3i], data[3i + 1], data[3i + 2] for every column i.
    void SetVectors(const double* data);
    // Ignored when i is not a column of the store.
    void SetVector(const Matrix3x1& v, int32_t i);
    // (1, 1, 1) when i is not a column of the store.
    Matrix3x1 GetVector(int32_t i) const;
    int32_t GetColumnCount() const { return fMatrix ? fMatrix->Cols() : 0; }

    // A copy with component c of every vector times v[c], in either layout.
    std::unique_ptr<CMatrix3x> ScaleComponents(const double* v) const;
    // A copy with every element times x.
    std::unique_ptr<CMatrix3x> Scale(double x) const;

    // The store times the 3x3 matrix m (nine row-major doubles); the store must have three
    // columns (the n x 3 layout), else the result has no store.
    std::unique_ptr<CMatrix3x> MultiplyRight(const double* m) const;
    // M v for every vector of a 3 x n list, in the list's orientation.
    static std::unique_ptr<CMatrix3x> MultiplyByColumn(const Matrix3x3& m, const CMatrix3x& list);
    // Replaces the store by its transpose and flips the orientation.
    void Transpose();

    // The nine row-major elements of the 3x3 matrix X that maps the source vectors a_i closest
    // to the targets b_i in the least-squares sense; empty when the source vectors do not span
    // the space (a a^T singular) or the lists do not hold the same number of vectors.
    static std::vector<double> FitMatrix(const CMatrix3x& a, const CMatrix3x& b);
    // The same fit among the matrices that map (1, 1, 1) to the white w (three doubles).
    static std::vector<double> FitMatrixWithWhite(const CMatrix3x& a, const CMatrix3x& b, const double* w);

    std::unique_ptr<matrix> fMatrix;
    bool fVectorsAsRows = false;
};
