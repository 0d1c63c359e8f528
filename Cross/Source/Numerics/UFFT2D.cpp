#include "UFFT2D.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

// Radix-2 Cooley-Tukey transforms: the data are put into bit-reversed order, then combined in
// stages of growing span. Rows are transformed one by one; columns are transformed a whole row
// at a time (each butterfly combines two rows), which keeps the column pass sequential in memory.
//
// The twiddle table holds exp(i pi q / nw) for q < nw / 2 (a quarter circle) with its complex
// pairs in bit-reversed order: then the first m/2 pairs are exactly the twiddles a stage of
// half-span m needs, in bit-reversed order of their position in the block.
// The cosine table holds c[j] = 0.5 cos(pi j / (2 nc)) for j < nc.

namespace {
bool IsPowerOfTwo(int32_t n)
{
    return n >= 2 && (n & (n - 1)) == 0;
}

int32_t Log2(int32_t n)
{
    return std::countr_zero(uint32_t(n));
}

int32_t ReverseBits(int32_t x, int32_t bits)
{
    int32_t r = 0;
    for (int32_t b = 0; b < bits; ++b, x >>= 1)
        r = (r << 1) | (x & 1);
    return r;
}

// Bit reversal of indices below 2^L through a table of 2^floor(L/2) entries (the second half of
// the index is reversed through the same table), so the table stays within sqrt of the size.
class CBitReverser {
public:
    CBitReverser(int32_t* table, int32_t n) : fTable(table), fL(Log2(n)), fH(fL / 2), fG(fL - fH)
    {
        fTable[0] = 0;
        for (int32_t x = 1; x < (1 << fH); ++x)
            fTable[x] = (fTable[x >> 1] >> 1) | ((x & 1) << (fH - 1));
    }
    int32_t operator()(int32_t i) const
    {
        const int32_t mask = (1 << fH) - 1;
        const int32_t low = i & mask, high = i >> fH;
        const int32_t highReversed = fG == fH ? fTable[high] : (fTable[high & mask] << 1) | (high >> fH);
        return (fTable[low] << fG) | highReversed;
    }

private:
    int32_t* fTable;
    int32_t fL, fH, fG;
};

// Calls swap(i, j) for every pair of indices below n that bit reversal exchanges.
template <class Swap>
void BitReverse(int32_t n, int32_t* table, Swap swap)
{
    if (n <= 2)
        return;
    const CBitReverser reverse(table, n);
    for (int32_t i = 1; i < n - 1; ++i) {
        const int32_t j = reverse(i);
        if (i < j)
            swap(i, j);
    }
}

// The stages after bit reversal. butterfly(a, b, wr, wi): x[a], x[b] := x[a] + w x[b], x[a] - w x[b].
template <class Butterfly>
void Stages(int32_t n, bool positive, const double* twiddles, Butterfly butterfly)
{
    for (int32_t m = 1, bits = -1; m < n; m <<= 1, ++bits) {
        const int32_t quarter = std::max(m / 2, 1);
        for (int32_t p = 0; p < quarter; ++p) {
            const int32_t j = m >= 2 ? ReverseBits(p, bits) : 0;
            const double wr = p == 0 ? 1.0 : twiddles[2 * p];
            const double wi = p == 0 ? 0.0 : (positive ? twiddles[2 * p + 1] : -twiddles[2 * p + 1]);
            for (int32_t b = 0; b < n; b += 2 * m)
                butterfly(b + j, b + j + m, wr, wi);
            if (m >= 2) {
                // Half a block further on the twiddle turns by a quarter: (+-i) w.
                const double vr = positive ? -wi : wi, vi = positive ? wr : -wr;
                for (int32_t b = 0; b < n; b += 2 * m)
                    butterfly(b + j + m / 2, b + j + m / 2 + m, vr, vi);
            }
        }
    }
}

class CTransform {
public:
    CTransform(CFFTWorkspace& ws, double** rows) : fWs(ws), fRows(rows), fN1(ws.fN1), fN2(ws.fN2) {}

    bool Check(int32_t n1, int32_t n2, const char* name) const
    {
        if (!fRows || !IsPowerOfTwo(n1) || !IsPowerOfTwo(n2) || n1 != fN1 || n2 != fN2) {
            std::fprintf(stderr, "%s: %d x %d transform refused (workspace %d x %d)\n", name, n1, n2, fN1, fN2);
            return false;
        }
        return true;
    }

    void EnsureTwiddles()
    {
        int32_t* ip = fWs.fBitReversal.data();
        const int32_t span = std::max(2 * fN1, fN2);
        if (ip[0] * 4 >= span)
            return;
        const int32_t nw = span / 4;
        ip[0] = nw;
        ip[1] = 1;   // the cosine table follows the twiddles and must be rebuilt
        if (nw <= 2)
            return;
        double* w = fWs.fTable.data();
        const int32_t nwh = nw / 2;
        const double delta = std::atan(1.0) / nwh;
        w[0] = 1;
        w[1] = 0;
        w[nwh] = std::cos(delta * nwh);
        w[nwh + 1] = w[nwh];
        for (int32_t j = 2; j < nwh; j += 2) {
            const double x = std::cos(delta * j), y = std::sin(delta * j);
            w[j] = x;
            w[j + 1] = y;
            w[nw - j] = y;
            w[nw - j + 1] = x;
        }
        BitReverse(nw / 2, ip + 2, [w](int32_t a, int32_t b) {
            std::swap(w[2 * a], w[2 * b]);
            std::swap(w[2 * a + 1], w[2 * b + 1]);
        });
    }

    void EnsureCosines(int32_t nc)
    {
        int32_t* ip = fWs.fBitReversal.data();
        ip[1] = nc;
        if (nc <= 1)
            return;
        double* c = fWs.fTable.data() + ip[0];
        const int32_t nch = nc / 2;
        const double delta = std::atan(1.0) / nch;
        c[0] = 0.5;
        c[nch] = 0.5 * std::cos(delta * nch);
        for (int32_t j = 1; j < nch; ++j) {
            c[j] = 0.5 * std::cos(delta * j);
            c[nc - j] = 0.5 * std::sin(delta * j);
        }
    }

    // 0.5 cos and 0.5 sin of pi k / (2 n), for the table's n dividing its size.
    double HalfCos(int32_t k, int32_t n) const { return Cosines()[Step(k, n)]; }
    double HalfSin(int32_t k, int32_t n) const { return k == 0 ? 0.0 : Cosines()[CosineCount() - Step(k, n)]; }

    void RowPass(bool positive)
    {
        const int32_t n = fN2 / 2;
        for (int32_t r = 0; r < fN1; ++r) {
            double* a = fRows[r];
            BitReverse(n, Indices(), [a](int32_t i, int32_t j) {
                std::swap(a[2 * i], a[2 * j]);
                std::swap(a[2 * i + 1], a[2 * j + 1]);
            });
            Stages(n, positive, Twiddles(), [a](int32_t i, int32_t k, double wr, double wi) {
                const double xr = a[2 * k] * wr - a[2 * k + 1] * wi;
                const double xi = a[2 * k] * wi + a[2 * k + 1] * wr;
                a[2 * k] = a[2 * i] - xr;
                a[2 * k + 1] = a[2 * i + 1] - xi;
                a[2 * i] += xr;
                a[2 * i + 1] += xi;
            });
        }
    }

    void ColumnPass(bool positive)
    {
        double** rows = fRows;
        const int32_t n2 = fN2;
        BitReverse(fN1, Indices(), [rows, n2](int32_t i, int32_t j) {
            std::swap_ranges(rows[i], rows[i] + n2, rows[j]);
        });
        Stages(fN1, positive, Twiddles(), [rows, n2](int32_t i, int32_t k, double wr, double wi) {
            double* __restrict a = rows[i];
            double* __restrict b = rows[k];
            for (int32_t c = 0; c < n2; c += 2) {
                const double xr = b[c] * wr - b[c + 1] * wi;
                const double xi = b[c] * wi + b[c + 1] * wr;
                b[c] = a[c] - xr;
                b[c + 1] = a[c + 1] - xi;
                a[c] += xr;
                a[c + 1] += xi;
            }
        });
    }

    // Turns the transform of N2/2 complex values z_j = a[2j] + i a[2j+1] into the transform of
    // the N2 reals (pairs k and N2/2 - k are combined; the middle one stays).
    void RealAfterRows()
    {
        const int32_t m = fN2 / 2;
        for (int32_t r = 0; r < fN1; ++r) {
            double* a = fRows[r];
            for (int32_t k = 1; k < m / 2; ++k) {
                const double wr = 0.5 + HalfSin(4 * k, fN2), wi = -HalfCos(4 * k, fN2);
                const double ar = a[2 * k], ai = a[2 * k + 1];
                const double br = a[2 * (m - k)], bi = -a[2 * (m - k) + 1];
                const double xr = ar - br, xi = ai - bi;
                const double dr = xr * wr - xi * wi, di = xr * wi + xi * wr;
                a[2 * k] = br + dr;
                a[2 * k + 1] = bi + di;
                a[2 * (m - k)] = ar - dr;
                a[2 * (m - k) + 1] = di - ai;
            }
        }
    }

    void RealBeforeRows()
    {
        const int32_t m = fN2 / 2;
        for (int32_t r = 0; r < fN1; ++r) {
            double* a = fRows[r];
            for (int32_t k = 1; k < m / 2; ++k) {
                const double s2 = 2 * HalfSin(4 * k, fN2), c2 = 2 * HalfCos(4 * k, fN2);
                const double xr = a[2 * k], xi = a[2 * k + 1];
                const double yr = a[2 * (m - k)], yi = -a[2 * (m - k) + 1];
                const double sr = xr + yr, si = xi + yi, dr = xr - yr, di = xi - yi;
                const double er = dr * s2 - di * c2, ei = dr * c2 + di * s2;
                a[2 * k] = 0.5 * (sr + er);
                a[2 * k + 1] = 0.5 * (si + ei);
                a[2 * (m - k)] = 0.5 * (sr - er);
                a[2 * (m - k) + 1] = -0.5 * (si - ei);
            }
        }
    }

    void RealForward()
    {
        EnsureTwiddles();
        if (fWs.fBitReversal[1] * 4 < fN2)
            EnsureCosines(fN2 / 4);
        RowPass(true);
        if (fN2 > 4)
            RealAfterRows();
        for (int32_t r = 0; r < fN1; ++r) {
            double* a = fRows[r];
            const double difference = a[0] - a[1];
            a[0] += a[1];
            a[1] = difference;
        }
        ColumnPass(true);
        // Column 0 carried two real sequences (k2 = 0 and k2 = N2/2) as one complex one: part them.
        for (int32_t i = 1; i < fN1 / 2; ++i) {
            double* ai = fRows[i];
            double* aj = fRows[fN1 - i];
            aj[0] = 0.5 * (ai[0] - aj[0]);
            ai[0] -= aj[0];
            aj[1] = 0.5 * (ai[1] + aj[1]);
            ai[1] -= aj[1];
        }
    }

    void RealInverse()
    {
        EnsureTwiddles();
        if (fWs.fBitReversal[1] * 4 < fN2)
            EnsureCosines(fN2 / 4);
        for (int32_t i = 1; i < fN1 / 2; ++i) {
            double* ai = fRows[i];
            double* aj = fRows[fN1 - i];
            const double r0 = ai[0] + aj[0], r1 = ai[0] - aj[0];
            const double i0 = ai[1] + aj[1], i1 = aj[1] - ai[1];
            ai[0] = r0, aj[0] = r1, ai[1] = i0, aj[1] = i1;
        }
        ColumnPass(false);
        for (int32_t r = 0; r < fN1; ++r) {
            double* a = fRows[r];
            a[1] = 0.5 * (a[0] - a[1]);
            a[0] -= a[1];
        }
        if (fN2 > 4)
            RealBeforeRows();
        RowPass(false);
    }

private:
    int32_t* Indices() { return fWs.fBitReversal.data() + 2; }
    const double* Twiddles() const { return fWs.fTable.data(); }
    const double* Cosines() const { return fWs.fTable.data() + fWs.fBitReversal[0]; }
    int32_t CosineCount() const { return fWs.fBitReversal[1]; }
    // Entry of angle pi k / (2 n) in a table of CosineCount() steps over a quarter turn.
    int32_t Step(int32_t k, int32_t n) const { return int32_t(int64_t(k) * CosineCount() / n); }

    CFFTWorkspace& fWs;
    double** fRows;
    int32_t fN1, fN2;
};

struct sComplex {
    double fRe, fIm;
};

sComplex operator*(sComplex a, sComplex b)
{
    return {a.fRe * b.fRe - a.fIm * b.fIm, a.fRe * b.fIm + a.fIm * b.fRe};
}

sComplex operator+(sComplex a, sComplex b)
{
    return {a.fRe + b.fRe, a.fIm + b.fIm};
}

sComplex Conj(sComplex a)
{
    return {a.fRe, -a.fIm};
}

// V[k1][k2] of the packed forward real transform, for any k1 < N1, k2 < N2.
sComplex Spectrum(double** t, int32_t n1, int32_t n2, int32_t k1, int32_t k2)
{
    if (k2 == 0 || k2 == n2 / 2) {
        const int32_t slot = k2 == 0 ? 0 : 1;
        if (k1 == 0 || k1 == n1 / 2)
            return {t[k1][slot], 0};
        if (k2 == 0)
            return k1 < n1 / 2 ? sComplex{t[k1][0], t[k1][1]} : sComplex{t[n1 - k1][0], -t[n1 - k1][1]};
        return k1 < n1 / 2 ? sComplex{t[n1 - k1][1], -t[n1 - k1][0]} : sComplex{t[k1][1], t[k1][0]};
    }
    if (k2 < n2 / 2)
        return {t[k1][2 * k2], t[k1][2 * k2 + 1]};
    const int32_t m1 = (n1 - k1) % n1, m2 = n2 - k2;
    return {t[m1][2 * m2], -t[m1][2 * m2 + 1]};
}

// Stores P[k1][k2] (k2 <= N2/2) into the packed layout the inverse real transform reads.
void Pack(double** t, int32_t n1, int32_t n2, int32_t k1, int32_t k2, sComplex p)
{
    if (k2 == 0 || k2 == n2 / 2) {
        const int32_t slot = k2 == 0 ? 0 : 1;
        if (k1 == 0 || k1 == n1 / 2) {
            t[k1][slot] = p.fRe;
        } else if (k1 < n1 / 2) {
            if (k2 == 0) {
                t[k1][0] = p.fRe;
                t[k1][1] = p.fIm;
            } else {
                t[n1 - k1][1] = p.fRe;
                t[n1 - k1][0] = -p.fIm;
            }
        }
        return;
    }
    t[k1][2 * k2] = p.fRe;
    t[k1][2 * k2 + 1] = p.fIm;
}

// Where sample j goes in the reordering that makes the cosine transform a Fourier transform:
// even samples ascending from the start, odd samples descending from the end.
int32_t Reordered(int32_t j, int32_t n)
{
    return j < n / 2 ? 2 * j : 2 * (n - 1 - j) + 1;
}

bool CosineSine(int32_t n1, int32_t n2, int32_t isgn, double** a, double** t, CFFTWorkspace& ws,
                bool sine, const char* name)
{
    CTransform transform(ws, t);
    if (!transform.Check(n1, n2, name) || !a)
        return false;
    transform.EnsureTwiddles();
    const int32_t* ip = ws.fBitReversal.data();
    if (ip[1] < n1 || ip[1] < n2)
        transform.EnsureCosines(std::max(n1, n2));
    // The sine transform is the cosine transform of the sign-alternated data, read backwards.
    const auto sign = [sine](int32_t j1, int32_t j2) { return sine && ((j1 ^ j2) & 1) ? -1.0 : 1.0; };
    const auto at = [&](int32_t k1, int32_t k2) -> double& {
        return sine ? a[(n1 - k1) % n1][(n2 - k2) % n2] : a[k1][k2];
    };
    const auto turn = [&](int32_t k, int32_t n, double direction) {
        return sComplex{2 * transform.HalfCos(k, n), direction * 2 * transform.HalfSin(k, n)};
    };
    if (isgn < 0) {
        for (int32_t j1 = 0; j1 < n1; ++j1)
            for (int32_t j2 = 0; j2 < n2; ++j2) {
                const int32_t s1 = Reordered(j1, n1), s2 = Reordered(j2, n2);
                t[j1][j2] = a[s1][s2] * sign(s1, s2);
            }
        transform.RealForward();
        for (int32_t k1 = 0; k1 < n1; ++k1)
            for (int32_t k2 = 0; k2 < n2; ++k2) {
                const sComplex e2 = turn(k2, n2, 1);
                const sComplex p = e2 * Spectrum(t, n1, n2, k1, k2) + Conj(e2) * Spectrum(t, n1, n2, k1, (n2 - k2) % n2);
                at(k1, k2) = 0.5 * (turn(k1, n1, 1) * p).fRe;
            }
        return true;
    }
    for (int32_t k1 = 0; k1 < n1; ++k1) {
        const int32_t m1 = (n1 - k1) % n1;
        for (int32_t k2 = 0; k2 <= n2 / 2; ++k2) {
            const int32_t m2 = (n2 - k2) % n2;
            const sComplex z = sComplex{at(k1, k2), 0} * (turn(k1, n1, 1) * turn(k2, n2, 1)) +
                               sComplex{at(m1, k2), 0} * (turn(m1, n1, -1) * turn(k2, n2, 1)) +
                               sComplex{at(k1, m2), 0} * (turn(k1, n1, 1) * turn(m2, n2, -1)) +
                               sComplex{at(m1, m2), 0} * (turn(m1, n1, -1) * turn(m2, n2, -1));
            // The inverse real transform of 2 conj(Z) / 4 ... gives the samples exactly.
            Pack(t, n1, n2, k1, k2, sComplex{0.5 * z.fRe, -0.5 * z.fIm});
        }
    }
    transform.RealInverse();
    for (int32_t j1 = 0; j1 < n1; ++j1)
        for (int32_t j2 = 0; j2 < n2; ++j2) {
            const int32_t s1 = Reordered(j1, n1), s2 = Reordered(j2, n2);
            a[s1][s2] = t[j1][j2] * sign(s1, s2);
        }
    return true;
}
}   // namespace

CFFTWorkspace::CFFTWorkspace(int32_t n1, int32_t n2) : fN1(n1), fN2(n2)
{
    // Sized from both dimensions, so that images taller than wide fit too: the bit reversal of
    // up to max(N1, N2/2) values needs a table of at most sqrt of that, the twiddles
    // max(N1/2, N2/4) doubles and the cosine tables up to max(N1, N2) more.
    const int32_t larger = std::max(std::max(n1, n2), 2);
    fBitReversal.assign(size_t(std::sqrt(larger + 0.5)) + 2, 0);
    fTable.assign(size_t(std::max(std::max(n1 / 2, n2 / 4), 1) + larger), 0.0);
}

bool ComplexFFT2D(int32_t n1, int32_t n2, int32_t isgn, double** rows, CFFTWorkspace& workspace)
{
    CTransform transform(workspace, rows);
    if (!transform.Check(n1, n2, "ComplexFFT2D"))
        return false;
    transform.EnsureTwiddles();
    transform.RowPass(isgn >= 0);
    transform.ColumnPass(isgn >= 0);
    return true;
}

bool RealFFT2D(CFFTWorkspace& workspace, int32_t n1, int32_t n2, int32_t isgn, double** rows)
{
    CTransform transform(workspace, rows);
    if (!transform.Check(n1, n2, "RealFFT2D"))
        return false;
    if (isgn >= 0)
        transform.RealForward();
    else
        transform.RealInverse();
    return true;
}

bool DCT2D(int32_t n1, int32_t n2, int32_t isgn, double** rows, double** scratch, CFFTWorkspace& workspace)
{
    return CosineSine(n1, n2, isgn, rows, scratch, workspace, false, "DCT2D");
}

bool DST2D(int32_t n1, int32_t n2, int32_t isgn, double** rows, double** scratch, CFFTWorkspace& workspace)
{
    return CosineSine(n1, n2, isgn, rows, scratch, workspace, true, "DST2D");
}
