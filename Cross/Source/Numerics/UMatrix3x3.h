#pragma once
// Small value types for colour and geometry arithmetic: a 3-vector (a colour), a row-major 3x3
// matrix and a 2-vector, with the colour-matrix estimate from corresponding colour triples.
// Plain values without virtual operations; records embed them by value.
#include <cstdint>
#include <vector>

class Matrix3x1 {
public:
    Matrix3x1() : fValue{1, 1, 1} {}
    Matrix3x1(double x, double y, double z) : fValue{x, y, z} {}
    explicit Matrix3x1(const double* values) : fValue{values[0], values[1], values[2]} {}
    explicit Matrix3x1(const float* values) : fValue{values[0], values[1], values[2]} {}

    void Get(double* values) const;
    void Get(float* values) const;
    void Set(double x, double y, double z);
    void Set(const double* values);

    double& operator[](int32_t i) { return fValue[i]; }
    double operator[](int32_t i) const { return fValue[i]; }

    Matrix3x1 operator+(const Matrix3x1& other) const;
    Matrix3x1 operator-(const Matrix3x1& other) const;
    Matrix3x1 operator*(const Matrix3x1& other) const;   // element-wise
    Matrix3x1 operator*(double scalar) const;
    Matrix3x1 operator/(const Matrix3x1& other) const;   // element-wise

    double Max() const;
    double Min() const;
    // Divide all three by the largest (smallest); a divisor within 1e-9 of zero changes nothing
    // and answers false.
    bool NormalizeByMax();
    bool NormalizeByMin();

    double fValue[3];
};

class Matrix3x3 {
public:
    Matrix3x3();                                            // the identity
    Matrix3x3(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7,
              double m8);
    explicit Matrix3x3(const double* values);              // nine, row-major
    Matrix3x3(const Matrix3x1& a, const Matrix3x1& b, const Matrix3x1& c);   // the columns
    explicit Matrix3x3(const Matrix3x1& diagonal);
    static Matrix3x3 FromFloats(const float* values);

    void SetIdentity();
    void Get(double* values) const;
    void ToFloats(float* values) const;
    void Set(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7,
             double m8);
    void Assign(const double* values);
    double GetElement(int32_t i) const { return fElement[i]; }
    double operator()(int32_t row, int32_t column) const { return fElement[3 * row + column]; }
    Matrix3x1 GetRow(int32_t i) const;
    Matrix3x1 GetColumn(int32_t i) const;
    void SetRow(int32_t i, const Matrix3x1& row);
    void SetColumn(int32_t i, const Matrix3x1& column);

    double Determinant() const;
    Matrix3x3 Transpose() const;
    // Adjugate over the determinant, without a test: a singular matrix gives infinities or NaN.
    Matrix3x3 Inverse() const;
    // A determinant within [-1e-9, 1e-9] (or NaN) gives the identity and ok = false.
    Matrix3x3 InverseChecked(bool& ok) const;

    Matrix3x3 operator+(const Matrix3x3& other) const;
    Matrix3x3 operator-(const Matrix3x3& other) const;
    Matrix3x3& operator+=(const Matrix3x3& other);
    Matrix3x3& operator-=(const Matrix3x3& other);
    Matrix3x3 operator*(const Matrix3x3& other) const;
    Matrix3x3& operator*=(const Matrix3x3& other);     // this = this x other
    Matrix3x3 operator*(double scalar) const;
    Matrix3x3& operator*=(double scalar);
    Matrix3x1 operator*(const Matrix3x1& vector) const;
    Matrix3x3 operator/(const Matrix3x3& other) const;  // this x other's unchecked inverse

    void ScaleColumns(const Matrix3x1& factors);        // this x diag(factors)
    // This x diag(this^-1 (1, 1, 1)): maps white onto white.
    Matrix3x3 PreserveWhite() const;

    double fElement[9];
};

class Matrix2x1 {
public:
    Matrix2x1() = default;
    Matrix2x1(double x, double y) : fX(x), fY(y) {}
    void Set(double x, double y) { fX = x; fY = y; }
    double Length() const;

    double fX = 0;
    double fY = 0;
};

// Walks the triples i < j < k of n items in lexicographic order and picks, one per call, the
// unpicked triple whose source colours span the largest volume.
class TripleChooser {
public:
    explicit TripleChooser(int32_t n);
    // Steps the cursor; the first call yields (0, 1, 2) and is true only when n > 2.
    bool Next(int32_t& i, int32_t& j, int32_t& k);
    bool PickLargest(const Matrix3x1* sources, int32_t& i, int32_t& j, int32_t& k);

private:
    static bool Step(int32_t n, int32_t& i, int32_t& j, int32_t& k);
    bool IsPicked(int64_t rank) const;

    bool fFirstCall = true;
    int32_t fN;
    int32_t fPicks = 0;
    std::vector<uint8_t> fPicked;    // one bit per triple in lexicographic order, MSB first
    int32_t fI = 0, fJ = 1, fK = 2;  // the cursor
};

// |det| of the matrix whose columns are the three colours.
double TripleVolume(const Matrix3x1& a, const Matrix3x1& b, const Matrix3x1& c);

// A colour matrix that maps each source colour onto its target, averaged over triples of
// samples (weighted by the product of the three weights when weights are given).
bool EstimateMatrixFromTriples(Matrix3x3& result, const Matrix3x1* targets, const Matrix3x1* sources,
                               int32_t count, const double* weights = nullptr);
