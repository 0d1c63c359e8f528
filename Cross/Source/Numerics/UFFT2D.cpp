#include "UFFT2D.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include <emmintrin.h>

// Radix-4 Cooley-Tukey transforms with a final radix-2 stage: the data are put into
// bit-reversed order, then combined by radix-4 stages of growing span; a length that is an odd
// power of two ends with one radix-2 stage. Rows are transformed one by one; columns are
// transformed a strip of every row at a time (each butterfly combines four rows of the strip),
// which keeps the column pass sequential in memory and each strip in the cache.
//
// The twiddle table holds exp(i pi q / nw) for q < nw / 2 (a quarter circle) with its complex
// pairs in bit-reversed order: then the first L pairs are exactly the twiddles exp(i pi k / 2L),
// k < L, that a radix-4 stage of span L needs, pair p holding k = reverse(p) over log2 L bits.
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

struct sComplex {
    double fRe, fIm;
};

inline sComplex operator*(sComplex a, sComplex b)
{
    return {a.fRe * b.fRe - a.fIm * b.fIm, a.fRe * b.fIm + a.fIm * b.fRe};
}

inline sComplex operator+(sComplex a, sComplex b)
{
    return {a.fRe + b.fRe, a.fIm + b.fIm};
}

inline sComplex Conj(sComplex a)
{
    return {a.fRe, -a.fIm};
}

// Calls swap(i, j) once for every pair of indices below n that bit reversal exchanges. With
// n = 2^L and h = floor(L / 2), an index is a top part t and a bottom part b of h bits each (and
// for odd L a middle bit that stays in place); reversal maps (t, b) to (rev b, rev t), so the
// pairs are walked as t < rev b without testing each index. `table` takes 2^h reversals.
template <class Swap>
void BitReverse(int32_t n, int32_t* table, Swap swap)
{
    if (n <= 2)
        return;
    const int32_t bits = Log2(n), h = bits / 2, parts = 1 << h, topShift = bits - h;
    table[0] = 0;
    for (int32_t x = 1; x < parts; ++x)
        table[x] = (table[x >> 1] >> 1) | ((x & 1) << (h - 1));
    for (int32_t middle = 0; middle < (bits & 1 ? 2 : 1); ++middle)
        for (int32_t bottom = 0; bottom < parts; ++bottom) {
            const int32_t reversed = table[bottom];
            for (int32_t top = 0; top < reversed; ++top)
                swap((top << topShift) | (middle << h) | bottom, (reversed << topShift) | (middle << h) | table[top]);
        }
}

// k = reverse(p) over log2 span bits, for p and then p + 1: adding 1 to p carries from the top
// bit of k downwards.
inline int32_t NextReversed(int32_t k, int32_t span)
{
    int32_t bit = span >> 1;
    while (k & bit) {
        k ^= bit;
        bit >>= 1;
    }
    return k | bit;
}

// One complex value (re, im) in a vector register; SSE2 is part of every x86-64 processor.
// Each lane does the arithmetic of the scalar complex formulas, in the same order.
inline __m128d Load(const double* p)
{
    return _mm_loadu_pd(p);
}

inline void Store(double* p, __m128d v)
{
    _mm_storeu_pd(p, v);
}

// A twiddle w held as (wr, wr) and (-wi, wi), so that a w = a (wr, wr) + swap(a) (-wi, wi).
struct sTwiddle {
    __m128d fRe, fIm;
    explicit sTwiddle(sComplex w) : fRe(_mm_set1_pd(w.fRe)), fIm(_mm_set_pd(w.fIm, -w.fIm)) {}
};

inline __m128d Multiply(__m128d a, const sTwiddle& w)
{
    return _mm_add_pd(_mm_mul_pd(a, w.fRe), _mm_mul_pd(_mm_shuffle_pd(a, a, 1), w.fIm));
}

// (+i) a = (-ai, ar) for the positive transform, (-i) a = (ai, -ar) for the negative one.
template <bool kPositive>
inline __m128d TurnQuarter(__m128d a)
{
    const __m128d swapped = _mm_shuffle_pd(a, a, 1);
    return _mm_xor_pd(swapped, kPositive ? _mm_set_pd(0.0, -0.0) : _mm_set_pd(-0.0, 0.0));
}

// The twiddles of one butterfly position: w, w^2 and w^3 of a radix-4 stage, or w of the
// radix-2 stage; the first position of every stage has w = 1 and takes no multiplication.
struct sTwiddles {
    bool fUnit;
    sTwiddle fW1, fW2, fW3;
    sTwiddles(sComplex w1, bool unit) : fUnit(unit), fW1(w1), fW2(w1 * w1), fW3(w1 * w1 * w1) {}
};

// Twiddle pair p of the table, turned the transform's way.
template <bool kPositive>
inline sComplex Twiddle(const double* table, int32_t p)
{
    return p == 0 ? sComplex{1, 0} : sComplex{table[2 * p], kPositive ? table[2 * p + 1] : -table[2 * p + 1]};
}

// The radix-4 butterfly on one complex value of each of the four transforms, in place: with
// t0 = x0, t1 = w x2, t2 = w^2 x1, t3 = w^3 x3 (x1 and x2 hold the samples 4j + 2 and 4j + 1),
//   x0 = (t0 + t2) + (t1 + t3)        x2 = (t0 + t2) - (t1 + t3)
//   x1 = (t0 - t2) + (+-i)(t1 - t3)   x3 = (t0 - t2) - (+-i)(t1 - t3)
template <bool kPositive, bool kUnit>
inline void Radix4(double* x0, double* x1, double* x2, double* x3, const sTwiddles& w)
{
    const __m128d t0 = Load(x0);
    const __m128d t1 = kUnit ? Load(x2) : Multiply(Load(x2), w.fW1);
    const __m128d t2 = kUnit ? Load(x1) : Multiply(Load(x1), w.fW2);
    const __m128d t3 = kUnit ? Load(x3) : Multiply(Load(x3), w.fW3);
    const __m128d a = _mm_add_pd(t0, t2), b = _mm_sub_pd(t0, t2);
    const __m128d c = _mm_add_pd(t1, t3), d = TurnQuarter<kPositive>(_mm_sub_pd(t1, t3));
    Store(x0, _mm_add_pd(a, c));
    Store(x2, _mm_sub_pd(a, c));
    Store(x1, _mm_add_pd(b, d));
    Store(x3, _mm_sub_pd(b, d));
}

// x0, x1 := x0 + w x1, x0 - w x1.
template <bool kUnit>
inline void Radix2(double* x0, double* x1, const sTwiddles& w)
{
    const __m128d a = Load(x0);
    const __m128d t = kUnit ? Load(x1) : Multiply(Load(x1), w.fW1);
    Store(x0, _mm_add_pd(a, t));
    Store(x1, _mm_sub_pd(a, t));
}

// The stages after bit reversal, on n complex values. A radix-4 stage of span L joins four
// transforms of length L that lie one after the other (of the samples 4j, 4j + 2, 4j + 1 and
// 4j + 3 of their block, as bit reversal leaves them) into one of length 4L:
//   butterfly4(k, k + L, k + 2L, k + 3L, twiddles of w = exp(+-2 pi i k / 4L));
// a final radix-2 stage of span L = n / 2, when n is an odd power of two, joins two:
//   butterfly2(k, k + L, twiddles of w = exp(+-2 pi i k / 2L)).
template <bool kPositive, class Butterfly4, class Butterfly2>
void Stages(int32_t n, const double* table, Butterfly4 butterfly4, Butterfly2 butterfly2)
{
    int32_t span = 1;
    for (; span <= n / 4; span *= 4) {
        for (int32_t p = 0, k = 0; p < span; ++p, k = NextReversed(k, span)) {
            const sTwiddles w(Twiddle<kPositive>(table, p), p == 0);
            for (int32_t b = k; b < n; b += 4 * span)
                butterfly4(b, b + span, b + 2 * span, b + 3 * span, w);
        }
    }
    if (span == n)
        return;
    // The twiddles of the second quarter of the span are those of the first turned by a
    // quarter, (+-i) w.
    const int32_t quarter = std::max(span / 2, 1);
    for (int32_t p = 0, k = 0; p < quarter; ++p, k = NextReversed(k, quarter)) {
        const sComplex w = Twiddle<kPositive>(table, p);
        butterfly2(k, k + span, sTwiddles(w, p == 0));
        if (span >= 2) {
            const sComplex turned = kPositive ? sComplex{-w.fIm, w.fRe} : sComplex{w.fIm, -w.fRe};
            butterfly2(k + quarter, k + quarter + span, sTwiddles(turned, false));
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
        const auto nothing = [](double*) {};
        if (positive)
            RowPass<true>(nothing, nothing);
        else
            RowPass<false>(nothing, nothing);
    }

    void ColumnPass(bool positive)
    {
        if (positive)
            ColumnPass<true>();
        else
            ColumnPass<false>();
    }

    // The rows two at a time (the row count is even), so that every twiddle serves two
    // butterflies, with the work the caller does on a row before and after its transform done
    // while the row is in the cache.
    template <bool kPositive, class Before, class After>
    void RowPass(Before before, After after)
    {
        const int32_t n = fN2 / 2;
        for (int32_t r = 0; r < fN1; r += 2) {
            double* a = fRows[r];
            double* b = fRows[r + 1];
            before(a);
            before(b);
            BitReverse(n, Indices(), [a, b](int32_t i, int32_t j) {
                const __m128d x = Load(a + 2 * i), y = Load(b + 2 * i);
                Store(a + 2 * i, Load(a + 2 * j));
                Store(b + 2 * i, Load(b + 2 * j));
                Store(a + 2 * j, x);
                Store(b + 2 * j, y);
            });
            Stages<kPositive>(
                n, Twiddles(),
                [a, b](int32_t i0, int32_t i1, int32_t i2, int32_t i3, const sTwiddles& w) {
                    if (w.fUnit) {
                        Radix4<kPositive, true>(a + 2 * i0, a + 2 * i1, a + 2 * i2, a + 2 * i3, w);
                        Radix4<kPositive, true>(b + 2 * i0, b + 2 * i1, b + 2 * i2, b + 2 * i3, w);
                    } else {
                        Radix4<kPositive, false>(a + 2 * i0, a + 2 * i1, a + 2 * i2, a + 2 * i3, w);
                        Radix4<kPositive, false>(b + 2 * i0, b + 2 * i1, b + 2 * i2, b + 2 * i3, w);
                    }
                },
                [a, b](int32_t i0, int32_t i1, const sTwiddles& w) {
                    if (w.fUnit) {
                        Radix2<true>(a + 2 * i0, a + 2 * i1, w);
                        Radix2<true>(b + 2 * i0, b + 2 * i1, w);
                    } else {
                        Radix2<false>(a + 2 * i0, a + 2 * i1, w);
                        Radix2<false>(b + 2 * i0, b + 2 * i1, w);
                    }
                });
            after(a);
            after(b);
        }
    }

    // The columns in strips of a few cache lines per row, each strip through every stage
    // before the next: the strip of all rows stays in the cache from stage to stage, where whole
    // rows would leave it at every stage. Each butterfly combines four rows of the strip.
    template <bool kPositive>
    void ColumnPass()
    {
        constexpr int32_t kStrip = 64;   // doubles: eight cache lines of each row
        double** rows = fRows;
        for (int32_t first = 0; first < fN2; first += kStrip) {
            const int32_t end = std::min(first + kStrip, fN2);
            BitReverse(fN1, Indices(), [rows, first, end](int32_t i, int32_t j) {
                std::swap_ranges(rows[i] + first, rows[i] + end, rows[j] + first);
            });
            Stages<kPositive>(
                fN1, Twiddles(),
                [rows, first, end](int32_t i0, int32_t i1, int32_t i2, int32_t i3, const sTwiddles& w) {
                    double* x0 = rows[i0];
                    double* x1 = rows[i1];
                    double* x2 = rows[i2];
                    double* x3 = rows[i3];
                    if (w.fUnit)
                        for (int32_t c = first; c < end; c += 2)
                            Radix4<kPositive, true>(x0 + c, x1 + c, x2 + c, x3 + c, w);
                    else
                        for (int32_t c = first; c < end; c += 2)
                            Radix4<kPositive, false>(x0 + c, x1 + c, x2 + c, x3 + c, w);
                },
                [rows, first, end](int32_t i0, int32_t i1, const sTwiddles& w) {
                    double* x0 = rows[i0];
                    double* x1 = rows[i1];
                    if (w.fUnit)
                        for (int32_t c = first; c < end; c += 2)
                            Radix2<true>(x0 + c, x1 + c, w);
                    else
                        for (int32_t c = first; c < end; c += 2)
                            Radix2<false>(x0 + c, x1 + c, w);
                });
        }
    }

    // Turns the transform of N2/2 complex values z_j = a[2j] + i a[2j+1] into the transform of
    // the N2 reals (pairs k and N2/2 - k are combined; the middle one stays).
    void RealAfterRow(double* a) const
    {
        const int32_t m = fN2 / 2;
        // Entry k of a quarter turn in N2 / 4 steps: the table's spacing is a whole number.
        const double* c = Cosines();
        const int32_t count = CosineCount(), spacing = Step(4, fN2);
        for (int32_t k = 1; k < m / 2; ++k) {
            const double wr = 0.5 + c[count - k * spacing], wi = -c[k * spacing];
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

    void RealBeforeRow(double* a) const
    {
        const int32_t m = fN2 / 2;
        const double* c = Cosines();
        const int32_t count = CosineCount(), spacing = Step(4, fN2);
        for (int32_t k = 1; k < m / 2; ++k) {
            const double s2 = 2 * c[count - k * spacing], c2 = 2 * c[k * spacing];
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

    void RealForward()
    {
        EnsureTwiddles();
        if (fWs.fBitReversal[1] * 4 < fN2)
            EnsureCosines(fN2 / 4);
        RowPass<true>([](double*) {},
                      [this](double* a) {
                          if (fN2 > 4)
                              RealAfterRow(a);
                          const double difference = a[0] - a[1];
                          a[0] += a[1];
                          a[1] = difference;
                      });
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
        RowPass<false>(
            [this](double* a) {
                a[1] = 0.5 * (a[0] - a[1]);
                a[0] -= a[1];
                if (fN2 > 4)
                    RealBeforeRow(a);
            },
            [](double*) {});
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
