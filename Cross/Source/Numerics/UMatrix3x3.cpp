#include "UMatrix3x3.h"

#include <algorithm>
#include <cmath>

void Matrix3x1::Get(double* values) const
{
    std::copy(fValue, fValue + 3, values);
}

void Matrix3x1::Get(float* values) const
{
    for (int i = 0; i < 3; ++i)
        values[i] = float(fValue[i]);
}

void Matrix3x1::Set(double x, double y, double z)
{
    fValue[0] = x;
    fValue[1] = y;
    fValue[2] = z;
}

void Matrix3x1::Set(const double* values)
{
    std::copy(values, values + 3, fValue);
}

Matrix3x1 Matrix3x1::operator+(const Matrix3x1& o) const
{
    return {fValue[0] + o.fValue[0], fValue[1] + o.fValue[1], fValue[2] + o.fValue[2]};
}

Matrix3x1 Matrix3x1::operator-(const Matrix3x1& o) const
{
    return {fValue[0] - o.fValue[0], fValue[1] - o.fValue[1], fValue[2] - o.fValue[2]};
}

Matrix3x1 Matrix3x1::operator*(const Matrix3x1& o) const
{
    return {fValue[0] * o.fValue[0], fValue[1] * o.fValue[1], fValue[2] * o.fValue[2]};
}

Matrix3x1 Matrix3x1::operator*(double s) const
{
    return {fValue[0] * s, fValue[1] * s, fValue[2] * s};
}

Matrix3x1 Matrix3x1::operator/(const Matrix3x1& o) const
{
    return {fValue[0] / o.fValue[0], fValue[1] / o.fValue[1], fValue[2] / o.fValue[2]};
}

double Matrix3x1::Max() const
{
    return std::max(std::max(fValue[0], fValue[1]), fValue[2]);
}

double Matrix3x1::Min() const
{
    return std::min(std::min(fValue[0], fValue[1]), fValue[2]);
}

namespace {
bool DivideAll(double* values, double divisor)
{
    if (std::fabs(divisor) <= 1e-9)
        return false;
    for (int i = 0; i < 3; ++i)
        values[i] /= divisor;
    return true;
}

// Sums the three terms in the order of k, as every product of this unit does.
double Dot3(double a0, double a1, double a2, double b0, double b1, double b2)
{
    return (a0 * b0 + a1 * b1) + a2 * b2;
}
}   // namespace

bool Matrix3x1::NormalizeByMax()
{
    return DivideAll(fValue, Max());
}

bool Matrix3x1::NormalizeByMin()
{
    return DivideAll(fValue, Min());
}

// ---------------------------------------------------------------------------------------------

Matrix3x3::Matrix3x3() : fElement{1, 0, 0, 0, 1, 0, 0, 0, 1}
{
}

Matrix3x3::Matrix3x3(double m0, double m1, double m2, double m3, double m4, double m5, double m6,
                     double m7, double m8)
    : fElement{m0, m1, m2, m3, m4, m5, m6, m7, m8}
{
}

Matrix3x3::Matrix3x3(const double* values)
{
    Assign(values);
}

Matrix3x3::Matrix3x3(const Matrix3x1& a, const Matrix3x1& b, const Matrix3x1& c)
{
    for (int i = 0; i < 3; ++i) {
        fElement[3 * i] = a[i];
        fElement[3 * i + 1] = b[i];
        fElement[3 * i + 2] = c[i];
    }
}

Matrix3x3::Matrix3x3(const Matrix3x1& d) : fElement{d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]}
{
}

Matrix3x3 Matrix3x3::FromFloats(const float* values)
{
    Matrix3x3 m;
    for (int i = 0; i < 9; ++i)
        m.fElement[i] = values[i];
    return m;
}

void Matrix3x3::SetIdentity()
{
    *this = Matrix3x3();
}

void Matrix3x3::Get(double* values) const
{
    std::copy(fElement, fElement + 9, values);
}

void Matrix3x3::ToFloats(float* values) const
{
    for (int i = 0; i < 9; ++i)
        values[i] = float(fElement[i]);
}

void Matrix3x3::Set(double m0, double m1, double m2, double m3, double m4, double m5, double m6,
                    double m7, double m8)
{
    *this = Matrix3x3(m0, m1, m2, m3, m4, m5, m6, m7, m8);
}

void Matrix3x3::Assign(const double* values)
{
    std::copy(values, values + 9, fElement);
}

Matrix3x1 Matrix3x3::GetRow(int32_t i) const
{
    return Matrix3x1(fElement + 3 * i);
}

Matrix3x1 Matrix3x3::GetColumn(int32_t i) const
{
    return {fElement[i], fElement[3 + i], fElement[6 + i]};
}

void Matrix3x3::SetRow(int32_t i, const Matrix3x1& row)
{
    row.Get(fElement + 3 * i);
}

void Matrix3x3::SetColumn(int32_t i, const Matrix3x1& column)
{
    for (int r = 0; r < 3; ++r)
        fElement[3 * r + i] = column[r];
}

double Matrix3x3::Determinant() const
{
    const double* m = fElement;
    return m[2] * m[3] * m[7] + (m[1] * m[5] * m[6] + m[0] * m[4] * m[8]) - m[4] * m[2] * m[6] -
           m[1] * m[3] * m[8] - m[0] * m[5] * m[7];
}

Matrix3x3 Matrix3x3::Transpose() const
{
    const double* m = fElement;
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

Matrix3x3 Matrix3x3::Inverse() const
{
    const double* m = fElement;
    const double c[9] = {m[4] * m[8] - m[5] * m[7], m[3] * m[8] - m[5] * m[6], m[3] * m[7] - m[4] * m[6],
                         m[1] * m[8] - m[2] * m[7], m[0] * m[8] - m[2] * m[6], m[0] * m[7] - m[1] * m[6],
                         m[1] * m[5] - m[2] * m[4], m[0] * m[5] - m[2] * m[3], m[0] * m[4] - m[1] * m[3]};
    const double det = Determinant();
    return {c[0] / det, -c[3] / det, c[6] / det, -c[1] / det, c[4] / det,
            -c[7] / det, c[2] / det, -c[5] / det, c[8] / det};
}

Matrix3x3 Matrix3x3::InverseChecked(bool& ok) const
{
    const double det = Determinant();
    ok = !std::isnan(det) && (det < -1e-9 || det > 1e-9);
    return ok ? Inverse() : Matrix3x3();
}

Matrix3x3 Matrix3x3::operator+(const Matrix3x3& o) const
{
    Matrix3x3 r = *this;
    return r += o;
}

Matrix3x3 Matrix3x3::operator-(const Matrix3x3& o) const
{
    Matrix3x3 r = *this;
    return r -= o;
}

Matrix3x3& Matrix3x3::operator+=(const Matrix3x3& o)
{
    for (int i = 0; i < 9; ++i)
        fElement[i] += o.fElement[i];
    return *this;
}

Matrix3x3& Matrix3x3::operator-=(const Matrix3x3& o)
{
    for (int i = 0; i < 9; ++i)
        fElement[i] -= o.fElement[i];
    return *this;
}

Matrix3x3 Matrix3x3::operator*(const Matrix3x3& o) const
{
    Matrix3x3 r;
    const double* a = fElement;
    const double* b = o.fElement;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.fElement[3 * i + j] = Dot3(a[3 * i], a[3 * i + 1], a[3 * i + 2], b[j], b[3 + j], b[6 + j]);
    return r;
}

Matrix3x3& Matrix3x3::operator*=(const Matrix3x3& o)
{
    return *this = *this * o;
}

Matrix3x3 Matrix3x3::operator*(double s) const
{
    Matrix3x3 r = *this;
    return r *= s;
}

Matrix3x3& Matrix3x3::operator*=(double s)
{
    for (double& e : fElement)
        e *= s;
    return *this;
}

Matrix3x1 Matrix3x3::operator*(const Matrix3x1& v) const
{
    const double* m = fElement;
    return {Dot3(m[0], m[1], m[2], v[0], v[1], v[2]), Dot3(m[3], m[4], m[5], v[0], v[1], v[2]),
            Dot3(m[6], m[7], m[8], v[0], v[1], v[2])};
}

Matrix3x3 Matrix3x3::operator/(const Matrix3x3& o) const
{
    return *this * o.Inverse();
}

void Matrix3x3::ScaleColumns(const Matrix3x1& v)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            fElement[3 * r + c] *= v[c];
}

Matrix3x3 Matrix3x3::PreserveWhite() const
{
    Matrix3x3 r = *this;
    r.ScaleColumns(Inverse() * Matrix3x1(1, 1, 1));
    return r;
}

double Matrix2x1::Length() const
{
    return std::sqrt(fY * fY + fX * fX);
}

// ---------------------------------------------------------------------------------------------

double TripleVolume(const Matrix3x1& a, const Matrix3x1& b, const Matrix3x1& c)
{
    return std::fabs(Matrix3x3(a, b, c).Determinant());
}

TripleChooser::TripleChooser(int32_t n) : fN(n)
{
    const int64_t triples = n > 2 ? int64_t(n) * (n - 1) * (n - 2) / 6 : 0;
    fPicked.assign(size_t((triples + 7) / 8), 0);
}

bool TripleChooser::Step(int32_t n, int32_t& i, int32_t& j, int32_t& k)
{
    if (k < n - 1) {
        ++k;
    } else if (j < n - 2) {
        ++j;
        k = j + 1;
    } else if (i < n - 3) {
        ++i;
        j = i + 1;
        k = i + 2;
    } else {
        return false;
    }
    return true;
}

bool TripleChooser::Next(int32_t& i, int32_t& j, int32_t& k)
{
    if (fFirstCall) {
        fFirstCall = false;
        fI = 0, fJ = 1, fK = 2;
    } else if (!Step(fN, fI, fJ, fK)) {
        return false;
    }
    i = fI, j = fJ, k = fK;
    return fN > 2;
}

bool TripleChooser::IsPicked(int64_t rank) const
{
    return (fPicked[size_t(rank >> 3)] >> (7 - (rank & 7))) & 1;
}

bool TripleChooser::PickLargest(const Matrix3x1* sources, int32_t& i, int32_t& j, int32_t& k)
{
    int32_t ci, cj, ck;
    if (!Next(ci, cj, ck))
        return false;
    // The cursor's rank in lexicographic order equals the number of picks made before.
    int64_t rank = fPicks, bestRank = rank;
    double best = IsPicked(rank) ? 0 : TripleVolume(sources[ci], sources[cj], sources[ck]);
    int32_t bi = ci, bj = cj, bk = ck;
    for (int32_t ti = ci, tj = cj, tk = ck; Step(fN, ti, tj, tk);) {
        ++rank;
        if (IsPicked(rank))
            continue;
        const double volume = TripleVolume(sources[ti], sources[tj], sources[tk]);
        if (volume > best) {
            best = volume;
            bestRank = rank;
            bi = ti, bj = tj, bk = tk;
        }
    }
    fPicked[size_t(bestRank >> 3)] |= uint8_t(0x80 >> (bestRank & 7));
    ++fPicks;
    i = bi, j = bj, k = bk;
    return true;
}

bool EstimateMatrixFromTriples(Matrix3x3& result, const Matrix3x1* targets, const Matrix3x1* sources,
                               int32_t count, const double* weights)
{
    if (count == 3) {
        bool ok = false;
        const Matrix3x3 inverse = Matrix3x3(sources[0], sources[1], sources[2]).InverseChecked(ok);
        result = Matrix3x3(targets[0], targets[1], targets[2]) * inverse;
        return ok;
    }
    result = Matrix3x3(0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (count < 3)
        return false;

    double weightSum = 0;
    const auto addTriple = [&](int32_t i, int32_t j, int32_t k) {
        const double w = weights ? weights[i] * weights[j] * weights[k] : 1.0;
        bool ok = false;
        const Matrix3x3 inverse = Matrix3x3(sources[i], sources[j], sources[k]).InverseChecked(ok);
        if (!ok)
            return;   // a singular triple counts neither its matrix nor its weight
        result += (Matrix3x3(targets[i], targets[j], targets[k]) * inverse) * w;
        weightSum += w;
    };
    int32_t i, j, k;
    if (count <= 10) {
        TripleChooser all(count);
        while (all.Next(i, j, k))
            addTriple(i, j, k);
    } else {
        TripleChooser chooser(count);
        for (int pick = 0; pick < 100 && chooser.PickLargest(sources, i, j, k); ++pick)
            addTriple(i, j, k);
    }
    if (weightSum == 0)
        return false;
    result *= 1 / weightSum;
    return true;
}
