#pragma once
// In-place 2-D discrete Fourier transforms of doubles held as an array of N1 row pointers of N2
// doubles each (N1, N2 powers of two, at least 2): complex, real with packed output, and the
// cosine and sine transforms built on them.
//
// Conventions (sign, packing, scaling):
// - ComplexFFT2D: each row holds N2/2 complex values (re, im). isgn < 0 computes
//   X[k1][k2] = sum x[j1][j2] exp(-2 pi i (j1 k1 / N1 + j2 k2 / (N2/2))), isgn >= 0 the same with
//   exp(+...). Unscaled: the other sign and a factor 1 / (N1 N2 / 2) restore the input.
// - RealFFT2D forward (isgn >= 0): with R and I the sums of a[j1][j2] cos and sin of
//   2 pi (j1 k1 / N1 + j2 k2 / N2), the output is packed in place:
//     a[k1][2 k2] = R[k1][k2], a[k1][2 k2 + 1] = I[k1][k2]       (0 < k2 < N2/2)
//     a[k1][0] = R[k1][0], a[k1][1] = I[k1][0],
//     a[N1 - k1][1] = R[k1][N2/2], a[N1 - k1][0] = -I[k1][N2/2]   (0 < k1 < N1/2)
//     a[0][0] = R[0][0], a[0][1] = R[0][N2/2], a[N1/2][0] = R[N1/2][0], a[N1/2][1] = R[N1/2][N2/2]
//   The inverse (isgn < 0) takes that layout back to the data times N1 N2 / 2.
// - DCT2D isgn < 0: C[k1][k2] = sum a[j1][j2] cos(pi (2 j1 + 1) k1 / (2 N1)) cos(pi (2 j2 + 1) k2 / (2 N2));
//   isgn >= 0: the unscaled type III, a[j1][j2] = sum C[k1][k2] cos(...) cos(...). To invert the
//   forward transform, halve row 0 and column 0 of C, apply it and multiply by 4 / (N1 N2).
// - DST2D isgn < 0: S[k1][k2] = sum a[j1][j2] sin(pi (2 j1 + 1) k1 / (2 N1)) sin(pi (2 j2 + 1) k2 / (2 N2))
//   for k = 1 .. N, where the index N is stored at 0; isgn >= 0 the unscaled type III with the
//   same layout. To invert, halve row 0 and column 0 (the N terms) and multiply by 4 / (N1 N2).
//
// Each transform answers false, with a message on standard error and the data untouched, when
// the sizes are not powers of two of at least 2 or differ from the workspace's.
#include <cstdint>
#include <vector>

// The work areas of the transforms for one pair of sizes: bit-reversal indices (elements 0 and
// 1 record the sizes of the twiddle and cosine tables built so far) and the tables themselves,
// built by the first transform that needs them. A workspace serves one transform at a time.
class CFFTWorkspace {
public:
    CFFTWorkspace(int32_t n1, int32_t n2);

    int32_t Rows() const { return fN1; }
    int32_t RowLength() const { return fN2; }

    std::vector<int32_t> fBitReversal;
    std::vector<double> fTable;
    int32_t fN1;
    int32_t fN2;
};

bool ComplexFFT2D(int32_t n1, int32_t n2, int32_t isgn, double** rows, CFFTWorkspace& workspace);
bool RealFFT2D(CFFTWorkspace& workspace, int32_t n1, int32_t n2, int32_t isgn, double** rows);
// `scratch`: N1 rows of N2 doubles, apart from `rows`.
bool DCT2D(int32_t n1, int32_t n2, int32_t isgn, double** rows, double** scratch, CFFTWorkspace& workspace);
bool DST2D(int32_t n1, int32_t n2, int32_t isgn, double** rows, double** scratch, CFFTWorkspace& workspace);
