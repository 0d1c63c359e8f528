// The SSE2 forms of the Bayer noise-reduction kernels. Per call and per position type the
// features of every window row are computed once, a group (8 same-type samples) at a time, into
// a small table of 16-bit rows; candidate dx of all 8 lanes is then one unaligned load at offset
// dx / 2 + KX / 2 into those rows, and the tests run on 8 lanes at once. The AVX2 forms below
// run two position types on 16 lanes.
#include "UBayerNrKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <vector>

namespace {
constexpr int32_t kMaxKernel = 32;
constexpr int32_t kMaxRowSamples = kMaxKernel + 8;   // same-type samples of a window row

// The faster test's constants for the threshold t, the same at every vector width: the centre
// is moved by 1 - t + 32768, and 2t - 1 - 32768 bounds the passing differences (-32768, where
// nothing passes, for t < 1).
inline int16_t NoWrapShift(int16_t t)
{
    return int16_t(uint16_t(1 - int32_t(t) + 32768));
}

inline int16_t NoWrapLimit(int16_t t)
{
    return int16_t(t >= 1 ? 2 * int32_t(t) - 1 - 32768 : -32768);
}

// The rows of the feature table: compared quantities, then the unhalved sample.
enum : int32_t { eL, eV, eA, eB, eD, eRaw, eFeatureCount };

inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i Avg(__m128i a, __m128i b)
{
    return _mm_avg_epu16(a, b);   // (a + b + 1) >> 1, unsigned, without overflow
}

// |a - b| < t, signed 16-bit lanes, each difference wrapped to 16 bits.
inline __m128i Within(__m128i a, __m128i b, __m128i t)
{
    return _mm_cmpgt_epi16(t, _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)));
}

// One test against the centre. The wrapped form keeps the centre and the threshold. The other
// needs a and b in 0 .. 32767 (the difference then never wraps) and takes two instructions:
// |a - b| < t is a - (b - t + 1) < 2t - 1 unsigned, and the unsigned compare is the signed one
// with both sides moved down by 32768; the centre's side is formed once per call.
template <bool kNoWrap>
struct sTest {
    __m128i fFirst;    // the centre; or b - t + 1 + 32768, wrapped
    __m128i fSecond;   // the threshold; or 2t - 1 - 32768, -32768 (nothing passes) where t < 1

    sTest(__m128i b, int16_t t)
    {
        if constexpr (kNoWrap) {
            fFirst = _mm_add_epi16(b, _mm_set1_epi16(NoWrapShift(t)));
            fSecond = _mm_set1_epi16(NoWrapLimit(t));
        } else {
            fFirst = b;
            fSecond = _mm_set1_epi16(t);
        }
    }

    __m128i Passes(__m128i a) const
    {
        if constexpr (kNoWrap)
            return _mm_cmpgt_epi16(fSecond, _mm_sub_epi16(a, fFirst));
        else
            return Within(a, fFirst, fSecond);
    }
};

// Lane k of the result is lane k - 1 of v; lane 0 is lane 7 of before.
inline __m128i FromLeft(__m128i v, __m128i before)
{
    return _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(before, 14));
}

// Lane k of the result is lane k + 1 of v; lane 7 is lane 0 of after.
inline __m128i FromRight(__m128i v, __m128i after)
{
    return _mm_or_si128(_mm_srli_si128(v, 2), _mm_slli_si128(after, 14));
}

template <bool kSignShift>
inline __m128i Compared(__m128i v)
{
    return kSignShift ? _mm_srli_epi16(v, 1) : v;
}

inline void Store(int16_t* p, __m128i v)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}

inline __m128i LoadFeature(const int16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

typedef int16_t tFeatureRow[eFeatureCount][kMaxRowSamples];

// The features of one group of one position type (f[eD] only where it is compared). row points
// at the centre group of that image row, o is the group's offset from it; odd selects the odd
// columns; leftEdge puts 32767 where the even samples would read the group before.
template <bool kSignShift, bool kCross, bool kIGP>
__attribute__((always_inline)) inline void GroupFeatures(const uint16_t* row, ptrdiff_t stride, ptrdiff_t o, bool odd,
                                                         bool leftEdge, __m128i (&f)[eFeatureCount], __m128i& bits)
{
    const uint16_t* up = row - stride;
    const uint16_t* down = row + stride;
    const __m128i e = Load(row + o), ob = Load(row + o + 8);
    const __m128i eu = Load(up + o), ou = Load(up + o + 8);
    const __m128i ed = Load(down + o), od = Load(down + o + 8);
    __m128i v, vv, vh, vd;
    if (!odd) {
        const __m128i ov = Avg(ou, od);
        __m128i left, leftPair;
        if (leftEdge) {
            const __m128i edge = _mm_cvtsi32_si128(0x7FFF);
            left = _mm_or_si128(_mm_slli_si128(ob, 2), edge);
            leftPair = _mm_or_si128(_mm_slli_si128(ov, 2), edge);
        } else {
            left = FromLeft(ob, Load(row + o - 8));
            leftPair = FromLeft(ov, Avg(Load(up + o - 8), Load(down + o - 8)));
        }
        v = e;
        vv = Avg(eu, ed);
        vh = Avg(left, ob);
        vd = Avg(ov, leftPair);
    } else {
        const __m128i ev = Avg(eu, ed);
        const __m128i right = FromRight(e, Load(row + o + 16));
        const __m128i rightPair = FromRight(ev, Avg(Load(up + o + 16), Load(down + o + 16)));
        v = ob;
        vv = Avg(ou, od);
        vh = Avg(e, right);
        vd = Avg(rightPair, ev);
    }
    __m128i l, a, b;
    if (kCross) {
        const __m128i vx = Avg(vv, vh);
        l = Avg(Avg(v, vd), vx);
        a = vd;
        b = vx;
    } else {
        l = Avg(v, Avg(vv, vh));
        a = vh;
        b = vv;
    }
    f[eL] = Compared<kSignShift>(l);
    f[eV] = Compared<kSignShift>(v);
    f[eA] = Compared<kSignShift>(a);
    f[eB] = Compared<kSignShift>(b);
    f[eD] = (!kCross && kIGP) ? Compared<kSignShift>(vd) : _mm_setzero_si128();
    f[eRaw] = v;
    if (!kSignShift) {
        // Every compared quantity is an average of samples, so their OR bounds them all.
        bits = _mm_or_si128(bits, _mm_or_si128(_mm_or_si128(l, v), _mm_or_si128(a, b)));
        if (!kCross && kIGP)
            bits = _mm_or_si128(bits, vd);
    }
}

// The features of one window row of one position type, group by group; leftEdge applies to
// the first group.
template <bool kSignShift, bool kCross, bool kIGP>
void RowFeatures(const uint16_t* row, ptrdiff_t stride, int32_t firstGroup, int32_t groups, bool odd, bool leftEdge,
                 tFeatureRow& out, __m128i& bits)
{
    for (int32_t gi = 0; gi < groups; ++gi) {
        __m128i f[eFeatureCount];
        GroupFeatures<kSignShift, kCross, kIGP>(row, stride, 16 * ptrdiff_t(firstGroup + gi), odd, leftEdge && gi == 0,
                                                f, bits);
        for (int32_t e = 0; e < eFeatureCount; ++e)
            if (e != eD || (!kCross && kIGP))
                Store(out[e] + 8 * gi, f[e]);
    }
}

// The candidates' sums and counts of one call; kNoWrap: every compared quantity lies in
// 0 .. 32767, so the two-instruction test gives the same answer as the wrapped one.
struct sCentre {
    __m128i fL, fV, fA, fB, fD;
};

template <bool kCross, bool kIGP, bool kNoWrap>
void Accumulate(const tFeatureRow* table, int32_t rows, int32_t kx, const sCentre& c, const sBayerNrVectorThresholds& t,
                __m128i& sumLo, __m128i& sumHi, __m128i& count)
{
    const __m128i zero = _mm_setzero_si128();
    const int16_t pattern = kCross ? t.fPattern : t.fPattern2;
    const sTest<kNoWrap> tl(c.fL, t.fLuma), tv(c.fV, t.fChannel), ta(c.fA, pattern), tb(c.fB, pattern);
    const sTest<kNoWrap> td(c.fD, t.fLuma);
    for (int32_t w = 0; w < rows; ++w) {
        const tFeatureRow& f = table[w];
        for (int32_t m = 0; m <= kx; ++m) {
            __m128i ok = _mm_and_si128(tl.Passes(LoadFeature(f[eL] + m)), tv.Passes(LoadFeature(f[eV] + m)));
            ok = _mm_and_si128(ok, ta.Passes(LoadFeature(f[eA] + m)));
            ok = _mm_and_si128(ok, tb.Passes(LoadFeature(f[eB] + m)));
            if (!kCross && kIGP)
                ok = _mm_and_si128(ok, td.Passes(LoadFeature(f[eD] + m)));
            const __m128i accepted = _mm_and_si128(ok, LoadFeature(f[eRaw] + m));
            sumLo = _mm_add_epi32(sumLo, _mm_unpacklo_epi16(accepted, zero));
            sumHi = _mm_add_epi32(sumHi, _mm_unpackhi_epi16(accepted, zero));
            count = _mm_sub_epi16(count, ok);
        }
    }
}

// The 8 results of one position type.
template <bool kSignShift, bool kCross, bool kIGP>
__m128i FilterType(const uint16_t* centre, ptrdiff_t stride, int32_t kx, int32_t ky, bool oneDim, bool pairForm,
                   int32_t r0, bool odd, const sBayerNrVectorThresholds& t)
{
    alignas(16) tFeatureRow table[kMaxKernel];
    const int32_t rows = oneDim ? 1 : ky;
    const int32_t groups = kx / 8 + 1;
    const int32_t firstGroup = -kx / 16;
    __m128i bits = _mm_setzero_si128();
    for (int32_t w = 0; w < rows; ++w) {
        const int32_t dy = oneDim ? 0 : -ky + 2 * w;
        RowFeatures<kSignShift, kCross, kIGP>(centre + (r0 + dy) * stride, stride, firstGroup, groups, odd,
                                              pairForm && !odd, table[w], bits);
    }
    const int32_t centreRow = oneDim ? 0 : ky / 2;
    const int32_t mid = kx / 2;
    sCentre c;
    c.fL = LoadFeature(table[centreRow][eL] + mid);
    c.fV = LoadFeature(table[centreRow][eV] + mid);
    c.fA = LoadFeature(table[centreRow][eA] + mid);
    c.fB = LoadFeature(table[centreRow][eB] + mid);
    c.fD = (!kCross && kIGP) ? LoadFeature(table[centreRow][eD] + mid) : _mm_setzero_si128();
    const __m128i craw = LoadFeature(table[centreRow][eRaw] + mid);
    const __m128i zero = _mm_setzero_si128();

    __m128i sumLo = zero, sumHi = zero, count = zero;
    // Halved quantities never exceed 32767; unhalved ones only where a sample does.
    if (kSignShift || (_mm_movemask_epi8(bits) & 0xAAAA) == 0)
        Accumulate<kCross, kIGP, true>(table, rows, kx, c, t, sumLo, sumHi, count);
    else
        Accumulate<kCross, kIGP, false>(table, rows, kx, c, t, sumLo, sumHi, count);
    // A lane that accepted nothing keeps its centre; the others divide by a count of at least 1.
    const __m128i none = _mm_cmpeq_epi16(count, zero);
    const __m128i divisor = _mm_sub_epi16(count, none);
    const __m128 qLo = _mm_div_ps(_mm_cvtepi32_ps(sumLo), _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero)));
    const __m128 qHi = _mm_div_ps(_mm_cvtepi32_ps(sumHi), _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero)));
    // 0 .. 65535 through the signed pack: move down by 32768 and back.
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i packed = _mm_xor_si128(
        _mm_packs_epi32(_mm_sub_epi32(_mm_cvtps_epi32(qLo), bias32), _mm_sub_epi32(_mm_cvtps_epi32(qHi), bias32)),
        _mm_set1_epi16(int16_t(0x8000)));
    return _mm_or_si128(_mm_and_si128(none, craw), _mm_andnot_si128(none, packed));
}

template <bool kSignShift, bool kIGP>
void Kernel(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride, ptrdiff_t outStride,
            const sBayerNrVectorThresholds& t, bool oneDim, bool pairForm)
{
    const int32_t kx = window.fKX, ky = window.fKY;
    assert(kx >= 16 && kx <= kMaxKernel && kx % 16 == 0 && ky >= 2 && ky <= kMaxKernel);
    // A upper even, B upper odd, C lower even, D lower odd.
    const __m128i a = FilterType<kSignShift, true, kIGP>(centre, stride, kx, ky, oneDim, pairForm, 0, false, t);
    const __m128i b = FilterType<kSignShift, false, kIGP>(centre, stride, kx, ky, oneDim, pairForm, 0, true, t);
    const __m128i c = FilterType<kSignShift, false, kIGP>(centre, stride, kx, ky, oneDim, pairForm, 1, false, t);
    const __m128i d = FilterType<kSignShift, true, kIGP>(centre, stride, kx, ky, oneDim, pairForm, 1, true, t);
    __m128i* upper = reinterpret_cast<__m128i*>(out);
    __m128i* lower = reinterpret_cast<__m128i*>(out + outStride);
    _mm_storeu_si128(upper, _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(upper + 1, _mm_unpackhi_epi16(a, b));
    _mm_storeu_si128(lower, _mm_unpacklo_epi16(c, d));
    _mm_storeu_si128(lower + 1, _mm_unpackhi_epi16(c, d));
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZR_BAYER_NR_AVX2 1
// The AVX2 form: the two position types that share their tests (A with D, B with C) run
// together on 16 lanes. Their feature rows are interleaved sample by sample, so candidate dx of
// both is still one unaligned load, and lane order does not matter to the tests; the results
// are split apart again at the end. Each lane gets the SSE2 form's arithmetic.
#define ZR_AVX2 __attribute__((target("avx2")))

typedef int16_t tPairRow[eFeatureCount][2 * kMaxRowSamples];

ZR_AVX2 inline __m256i LoadPair(const int16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The wrapped test: the absolute value of -32768 stays -32768, as the larger of the two wrapped
// differences does.
template <bool kNoWrap>
struct sTest2 {
    __m256i fFirst, fSecond;

    ZR_AVX2 sTest2(__m256i b, int16_t t)
    {
        if constexpr (kNoWrap) {
            fFirst = _mm256_add_epi16(b, _mm256_set1_epi16(NoWrapShift(t)));
            fSecond = _mm256_set1_epi16(NoWrapLimit(t));
        } else {
            fFirst = b;
            fSecond = _mm256_set1_epi16(t);
        }
    }

    ZR_AVX2 __m256i Passes(__m256i a) const
    {
        if constexpr (kNoWrap)
            return _mm256_cmpgt_epi16(fSecond, _mm256_sub_epi16(a, fFirst));
        else
            return _mm256_cmpgt_epi16(fSecond, _mm256_abs_epi16(_mm256_sub_epi16(a, fFirst)));
    }
};

// The candidates of 16 lanes over a window of feature rows: base points at window row 0, the
// first feature, the column of candidate dx = -KX; candidate dx of every lane is one unaligned
// load 2 (dx + KX) / 2 samples on, the centre KX on in the centre row. Features lie
// featureStride apart, window rows rowStride.
template <bool kCross, bool kIGP, bool kNoWrap>
ZR_AVX2 __m256i AccumulateRows(const int16_t* base, ptrdiff_t featureStride, ptrdiff_t rowStride, int32_t rows,
                               int32_t kx, int32_t centreRow, const sBayerNrVectorThresholds& t)
{
    const int16_t* c = base + centreRow * rowStride + kx;
    const int16_t pattern = kCross ? t.fPattern : t.fPattern2;
    const sTest2<kNoWrap> tl(LoadPair(c + eL * featureStride), t.fLuma);
    const sTest2<kNoWrap> tv(LoadPair(c + eV * featureStride), t.fChannel);
    const sTest2<kNoWrap> ta(LoadPair(c + eA * featureStride), pattern);
    const sTest2<kNoWrap> tb(LoadPair(c + eB * featureStride), pattern);
    const sTest2<kNoWrap> td((!kCross && kIGP) ? LoadPair(c + eD * featureStride) : _mm256_setzero_si256(), t.fLuma);
    const __m256i zero = _mm256_setzero_si256();
    __m256i sumLo = zero, sumHi = zero, count = zero;
    for (int32_t w = 0; w < rows; ++w) {
        const int16_t* fl = base + w * rowStride;
        const int16_t* fv = fl + eV * featureStride;
        const int16_t* fa = fl + eA * featureStride;
        const int16_t* fb = fl + eB * featureStride;
        const int16_t* fd = fl + eD * featureStride;
        const int16_t* fr = fl + eRaw * featureStride;
        for (int32_t m = 0; m <= 2 * kx; m += 2) {
            __m256i ok = _mm256_and_si256(tl.Passes(LoadPair(fl + m)), tv.Passes(LoadPair(fv + m)));
            ok = _mm256_and_si256(ok, ta.Passes(LoadPair(fa + m)));
            ok = _mm256_and_si256(ok, tb.Passes(LoadPair(fb + m)));
            if (!kCross && kIGP)
                ok = _mm256_and_si256(ok, td.Passes(LoadPair(fd + m)));
            const __m256i accepted = _mm256_and_si256(ok, LoadPair(fr + m));
            sumLo = _mm256_add_epi32(sumLo, _mm256_unpacklo_epi16(accepted, zero));
            sumHi = _mm256_add_epi32(sumHi, _mm256_unpackhi_epi16(accepted, zero));
            count = _mm256_sub_epi16(count, ok);
        }
    }
    const __m256i none = _mm256_cmpeq_epi16(count, zero);
    const __m256i divisor = _mm256_sub_epi16(count, none);
    const __m256 qLo =
        _mm256_div_ps(_mm256_cvtepi32_ps(sumLo), _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(divisor, zero)));
    const __m256 qHi =
        _mm256_div_ps(_mm256_cvtepi32_ps(sumHi), _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(divisor, zero)));
    const __m256i bias32 = _mm256_set1_epi32(32768);
    const __m256i packed = _mm256_xor_si256(_mm256_packs_epi32(_mm256_sub_epi32(_mm256_cvtps_epi32(qLo), bias32),
                                                               _mm256_sub_epi32(_mm256_cvtps_epi32(qHi), bias32)),
                                            _mm256_set1_epi16(int16_t(0x8000)));
    const __m256i craw = LoadPair(c + eRaw * featureStride);
    return _mm256_or_si256(_mm256_and_si256(none, craw), _mm256_andnot_si256(none, packed));
}

// The interleaved table of one call: candidate dx of both position types is two samples on.
template <bool kCross, bool kIGP, bool kNoWrap>
ZR_AVX2 __m256i AccumulatePair(const tPairRow* table, int32_t rows, int32_t kx, int32_t centreRow,
                               const sBayerNrVectorThresholds& t)
{
    return AccumulateRows<kCross, kIGP, kNoWrap>(table[0][0], 2 * kMaxRowSamples, eFeatureCount * 2 * kMaxRowSamples,
                                                 rows, kx, centreRow, t);
}

// The 8 results of each of two position types with the same tests: x at row r0 = 0, y at row 1.
template <bool kSignShift, bool kCross, bool kIGP>
ZR_AVX2 void FilterPair(const uint16_t* centre, ptrdiff_t stride, int32_t kx, int32_t ky, bool oneDim, bool pairForm,
                        bool xOdd, const sBayerNrVectorThresholds& t, __m128i& x, __m128i& y)
{
    alignas(32) tPairRow table[kMaxKernel];
    const int32_t rows = oneDim ? 1 : ky;
    const int32_t groups = kx / 8 + 1;
    const int32_t firstGroup = -kx / 16;
    const bool yOdd = !xOdd;
    __m128i bits = _mm_setzero_si128();
    for (int32_t w = 0; w < rows; ++w) {
        const int32_t dy = oneDim ? 0 : -ky + 2 * w;
        const uint16_t* rowX = centre + dy * stride;
        const uint16_t* rowY = centre + (1 + dy) * stride;
        for (int32_t gi = 0; gi < groups; ++gi) {
            const ptrdiff_t o = 16 * ptrdiff_t(firstGroup + gi);
            __m128i fx[eFeatureCount], fy[eFeatureCount];
            GroupFeatures<kSignShift, kCross, kIGP>(rowX, stride, o, xOdd, pairForm && !xOdd && gi == 0, fx, bits);
            GroupFeatures<kSignShift, kCross, kIGP>(rowY, stride, o, yOdd, pairForm && !yOdd && gi == 0, fy, bits);
            for (int32_t e = 0; e < eFeatureCount; ++e) {
                if (e == eD && !(!kCross && kIGP))
                    continue;
                Store(table[w][e] + 16 * gi, _mm_unpacklo_epi16(fx[e], fy[e]));
                Store(table[w][e] + 16 * gi + 8, _mm_unpackhi_epi16(fx[e], fy[e]));
            }
        }
    }
    const int32_t centreRow = oneDim ? 0 : ky / 2;
    const __m256i both = (kSignShift || (_mm_movemask_epi8(bits) & 0xAAAA) == 0)
                             ? AccumulatePair<kCross, kIGP, true>(table, rows, kx, centreRow, t)
                             : AccumulatePair<kCross, kIGP, false>(table, rows, kx, centreRow, t);
    // x0 y0 x1 y1 .. in each half: the x samples to the low 8 bytes of each half, then the
    // halves' x to the low 16 bytes.
    const __m256i split =
        _mm256_shuffle_epi8(both, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8,
                                                   9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
    const __m256i ordered = _mm256_permute4x64_epi64(split, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm256_castsi256_si128(ordered);
    y = _mm256_extracti128_si256(ordered, 1);
}

template <bool kSignShift, bool kIGP>
ZR_AVX2 void KernelAvx2(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                        ptrdiff_t outStride, const sBayerNrVectorThresholds& t, bool oneDim, bool pairForm)
{
    const int32_t kx = window.fKX, ky = window.fKY;
    assert(kx >= 16 && kx <= kMaxKernel && kx % 16 == 0 && ky >= 2 && ky <= kMaxKernel);
    // A upper even with D lower odd, B upper odd with C lower even.
    __m128i a, b, c, d;
    FilterPair<kSignShift, true, kIGP>(centre, stride, kx, ky, oneDim, pairForm, false, t, a, d);
    FilterPair<kSignShift, false, kIGP>(centre, stride, kx, ky, oneDim, pairForm, true, t, b, c);
    __m128i* upper = reinterpret_cast<__m128i*>(out);
    __m128i* lower = reinterpret_cast<__m128i*>(out + outStride);
    _mm_storeu_si128(upper, _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(upper + 1, _mm_unpackhi_epi16(a, b));
    _mm_storeu_si128(lower, _mm_unpacklo_epi16(c, d));
    _mm_storeu_si128(lower + 1, _mm_unpackhi_epi16(c, d));
}

// The region filter. Each row's features are computed in the natural layout, 16 columns at a
// time: every sample's features have the same form, v = R[x], vv = avg(U[x], D[x]),
// vh = avg(R[x - 1], R[x + 1]), vd = avg(avg(U[x + 1], D[x + 1]), avg(U[x - 1], D[x - 1])), so
// unaligned loads one column either side give them for all 16 at once; a lane then takes the
// compared quantities of its own position type (A and D cross, B and C not). The two planes of
// a row pair hold the cross lanes (A of the upper row at even columns, D of the lower at odd)
// and the other lanes (C of the lower row at even columns, B of the upper at odd), so one
// plane's lanes share their tests, as the interleaved table's do, and the results come out in
// column order.
constexpr int32_t kRegionBlock = 256;   // output columns of a block
constexpr int32_t kRegionKinds = 2;     // the cross plane, then the other

ZR_AVX2 inline __m256i LoadSamples(const uint16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ZR_AVX2 inline __m256i Avg2(__m256i a, __m256i b)
{
    return _mm256_avg_epu16(a, b);
}

template <bool kSignShift>
ZR_AVX2 inline __m256i Compared2(__m256i v)
{
    return kSignShift ? _mm256_srli_epi16(v, 1) : v;
}

// The features of 16 samples of a row in both forms; bits gathers every value they are made of.
struct sRowFeatures {
    __m256i fCross[eFeatureCount];
    __m256i fOther[eFeatureCount];
};

template <bool kSignShift, bool kIGP>
ZR_AVX2 inline void NaturalFeatures(const uint16_t* row, ptrdiff_t stride, sRowFeatures& f, __m256i& bits)
{
    const uint16_t* up = row - stride;
    const uint16_t* down = row + stride;
    const __m256i v = LoadSamples(row);
    const __m256i vv = Avg2(LoadSamples(up), LoadSamples(down));
    const __m256i vh = Avg2(LoadSamples(row - 1), LoadSamples(row + 1));
    const __m256i vd = Avg2(Avg2(LoadSamples(up + 1), LoadSamples(down + 1)),
                            Avg2(LoadSamples(up - 1), LoadSamples(down - 1)));
    const __m256i vx = Avg2(vv, vh);
    const __m256i crossL = Avg2(Avg2(v, vd), vx);
    const __m256i otherL = Avg2(v, vx);
    f.fCross[eL] = Compared2<kSignShift>(crossL);
    f.fCross[eV] = f.fOther[eV] = Compared2<kSignShift>(v);
    f.fCross[eA] = Compared2<kSignShift>(vd);
    f.fCross[eB] = Compared2<kSignShift>(vx);
    f.fCross[eD] = _mm256_setzero_si256();
    f.fOther[eL] = Compared2<kSignShift>(otherL);
    f.fOther[eA] = Compared2<kSignShift>(vh);
    f.fOther[eB] = Compared2<kSignShift>(vv);
    f.fOther[eD] = kIGP ? f.fCross[eA] : _mm256_setzero_si256();
    f.fCross[eRaw] = f.fOther[eRaw] = v;
    if (!kSignShift) {
        // Every compared quantity is an average of samples, so their OR bounds them all.
        const __m256i all = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(v, vv), _mm256_or_si256(vh, vd)),
                                            _mm256_or_si256(_mm256_or_si256(vx, crossL), otherL));
        bits = _mm256_or_si256(bits, all);
    }
}

// The planes of the row pair whose upper row is `upper`, for `columns` columns from its first
// (a multiple of 16): plane row e of kind k at planes + (k * eFeatureCount + e) * planeStride.
template <bool kSignShift, bool kIGP>
ZR_AVX2 void PairPlanes(const uint16_t* upper, ptrdiff_t stride, int32_t columns, int16_t* planes,
                        ptrdiff_t planeStride, __m256i& bits)
{
    for (int32_t j = 0; j < columns; j += 16) {
        sRowFeatures top, bottom;
        NaturalFeatures<kSignShift, kIGP>(upper + j, stride, top, bits);
        NaturalFeatures<kSignShift, kIGP>(upper + stride + j, stride, bottom, bits);
        for (int32_t e = 0; e < eFeatureCount; ++e) {
            if (e == eD && !kIGP)
                continue;
            // Odd lanes from the second: the cross plane's D of the lower row, the other's B
            // of the upper row.
            const __m256i cross = _mm256_blend_epi16(top.fCross[e], bottom.fCross[e], 0xAA);
            const __m256i other = _mm256_blend_epi16(bottom.fOther[e], top.fOther[e], 0xAA);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + e * planeStride + j), cross);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + (eFeatureCount + e) * planeStride + j), other);
        }
    }
}

// The AVX-512 form of AccumulateRows: 32 lanes, each test narrowing the mask of the ones
// before it; the same integer sums and single-precision quotients.
#define ZR_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

template <bool kNoWrap>
struct sTest512 {
    __m512i fFirst, fSecond;

    ZR_AVX512 sTest512(__m512i b, int16_t t)
    {
        if constexpr (kNoWrap) {
            fFirst = _mm512_add_epi16(b, _mm512_set1_epi16(NoWrapShift(t)));
            fSecond = _mm512_set1_epi16(NoWrapLimit(t));
        } else {
            fFirst = b;
            fSecond = _mm512_set1_epi16(t);
        }
    }

    ZR_AVX512 __mmask32 Passes(__mmask32 k, __m512i a) const
    {
        if constexpr (kNoWrap)
            return _mm512_mask_cmpgt_epi16_mask(k, fSecond, _mm512_sub_epi16(a, fFirst));
        else
            return _mm512_mask_cmpgt_epi16_mask(k, fSecond, _mm512_abs_epi16(_mm512_sub_epi16(a, fFirst)));
    }
};

ZR_AVX512 inline __m512i Load32(const int16_t* p)
{
    return _mm512_loadu_si512(p);
}

// The whole-register conversions through their zero-masked forms, which GCC 12 compiles without
// its false warnings about an undefined source.
ZR_AVX512 inline __m512 ToFloat(__m512i v)
{
    return _mm512_maskz_cvtepi32_ps(__mmask16(0xFFFF), v);
}

ZR_AVX512 inline __m512i ToInt(__m512 v)
{
    return _mm512_maskz_cvtps_epi32(__mmask16(0xFFFF), v);
}

template <bool kCross, bool kIGP, bool kNoWrap>
ZR_AVX512 __m512i AccumulateRows512(const int16_t* base, ptrdiff_t featureStride, ptrdiff_t rowStride, int32_t rows,
                                    int32_t kx, int32_t centreRow, const sBayerNrVectorThresholds& t)
{
    const int16_t* c = base + centreRow * rowStride + kx;
    const int16_t pattern = kCross ? t.fPattern : t.fPattern2;
    const sTest512<kNoWrap> tl(Load32(c + eL * featureStride), t.fLuma);
    const sTest512<kNoWrap> tv(Load32(c + eV * featureStride), t.fChannel);
    const sTest512<kNoWrap> ta(Load32(c + eA * featureStride), pattern);
    const sTest512<kNoWrap> tb(Load32(c + eB * featureStride), pattern);
    const sTest512<kNoWrap> td((!kCross && kIGP) ? Load32(c + eD * featureStride) : _mm512_setzero_si512(), t.fLuma);
    const __m512i one = _mm512_set1_epi16(1), zero = _mm512_setzero_si512();
    __m512i sumLo = zero, sumHi = zero, count = zero;
    for (int32_t w = 0; w < rows; ++w) {
        const int16_t* fl = base + w * rowStride;
        const int16_t* fv = fl + eV * featureStride;
        const int16_t* fa = fl + eA * featureStride;
        const int16_t* fb = fl + eB * featureStride;
        const int16_t* fd = fl + eD * featureStride;
        const int16_t* fr = fl + eRaw * featureStride;
        for (int32_t m = 0; m <= 2 * kx; m += 2) {
            __mmask32 ok = tl.Passes(~__mmask32(0), Load32(fl + m));
            ok = tv.Passes(ok, Load32(fv + m));
            ok = ta.Passes(ok, Load32(fa + m));
            ok = tb.Passes(ok, Load32(fb + m));
            if (!kCross && kIGP)
                ok = td.Passes(ok, Load32(fd + m));
            const __m512i accepted = _mm512_maskz_mov_epi16(ok, Load32(fr + m));
            sumLo = _mm512_add_epi32(sumLo, _mm512_unpacklo_epi16(accepted, zero));
            sumHi = _mm512_add_epi32(sumHi, _mm512_unpackhi_epi16(accepted, zero));
            count = _mm512_mask_add_epi16(count, ok, count, one);
        }
    }
    // The sums hold the lanes as the unpacking left them; the divisors are unpacked alike and
    // the quotients packed back in place, as in the 16-lane form.
    const __mmask32 none = _mm512_cmpeq_epi16_mask(count, zero);
    const __m512i divisor = _mm512_mask_mov_epi16(count, none, one);
    const __m512 qLo = _mm512_div_ps(ToFloat(sumLo), ToFloat(_mm512_unpacklo_epi16(divisor, zero)));
    const __m512 qHi = _mm512_div_ps(ToFloat(sumHi), ToFloat(_mm512_unpackhi_epi16(divisor, zero)));
    const __m512i bias32 = _mm512_set1_epi32(32768);
    const __m512i packed = _mm512_xor_si512(
        _mm512_packs_epi32(_mm512_sub_epi32(ToInt(qLo), bias32), _mm512_sub_epi32(ToInt(qHi), bias32)),
        _mm512_set1_epi16(int16_t(0x8000)));
    return _mm512_mask_mov_epi16(packed, none, Load32(c + eRaw * featureStride));
}

// 32 columns of both rows of a pair at once.
template <bool kIGP, bool kNoWrap>
ZR_AVX512 void PairResults512(const int16_t* base, ptrdiff_t planeStride, ptrdiff_t rowStride, int32_t kx, int32_t ky,
                              const sBayerNrVectorThresholds& t, uint16_t* upper, ptrdiff_t stride)
{
    const __m512i cross = AccumulateRows512<true, kIGP, kNoWrap>(base, planeStride, rowStride, ky, kx, ky / 2, t);
    const __m512i other = AccumulateRows512<false, kIGP, kNoWrap>(base + eFeatureCount * planeStride, planeStride,
                                                                   rowStride, ky, kx, ky / 2, t);
    _mm512_storeu_si512(upper, _mm512_mask_blend_epi16(0xAAAAAAAAu, cross, other));
    _mm512_storeu_si512(upper + stride, _mm512_mask_blend_epi16(0xAAAAAAAAu, other, cross));
}
#undef ZR_AVX512

template <bool kSignShift, bool kIGP, bool kNoWrap>
ZR_AVX2 void RegionBlockResults(const int16_t* planes, ptrdiff_t planeStride, int32_t pairs, int32_t blockColumns,
                                int32_t kx, int32_t ky, const sBayerNrVectorThresholds& t, uint16_t* out,
                                ptrdiff_t stride, bool wide)
{
    const ptrdiff_t rowStride = kRegionKinds * eFeatureCount * planeStride;
    const int32_t centreRow = ky / 2;
    for (int32_t p = 0; p < pairs; ++p) {
        uint16_t* upper = out + 2 * p * stride;
        int32_t c = 0;
        if (wide)
            for (; c + 32 <= blockColumns; c += 32)
                PairResults512<kIGP, kNoWrap>(planes + p * rowStride + c, planeStride, rowStride, kx, ky, t, upper + c,
                                              stride);
        for (; c < blockColumns; c += 16) {
            const int16_t* base = planes + p * rowStride + c;
            const __m256i cross =
                AccumulateRows<true, kIGP, kNoWrap>(base, planeStride, rowStride, ky, kx, centreRow, t);
            const __m256i other = AccumulateRows<false, kIGP, kNoWrap>(base + eFeatureCount * planeStride, planeStride,
                                                                       rowStride, ky, kx, centreRow, t);
            // The upper row: A at even columns, B at odd; the lower: C at even, D at odd.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper + c), _mm256_blend_epi16(cross, other, 0xAA));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper + stride + c),
                                _mm256_blend_epi16(other, cross, 0xAA));
        }
    }
}

template <bool kSignShift, bool kIGP>
ZR_AVX2 void SimpleRegion(const sBayerNrWindow& window, const uint16_t* src, uint16_t* out, ptrdiff_t stride,
                          int32_t y0, int32_t y1, int32_t x0, int32_t x1, const sBayerNrVectorThresholds& t,
                          bool wide, std::vector<int16_t>& workspace)
{
    const int32_t kx = window.fKX, ky = window.fKY;
    const int32_t pairs = (y1 - y0) / 2;
    // Window row w of pair p is the row pair p - KY / 2 + w: the planes start KY / 2 pairs up.
    const int32_t planeRows = pairs + ky - 1;
    const ptrdiff_t planeStride = kRegionBlock + 2 * kMaxKernel;
    const size_t need = size_t(planeRows) * kRegionKinds * eFeatureCount * planeStride;
    if (workspace.size() < need)
        workspace.resize(need);
    int16_t* planes = workspace.data();
    const ptrdiff_t rowStride = kRegionKinds * eFeatureCount * planeStride;
    for (int32_t bx = x0; bx < x1; bx += kRegionBlock) {
        const int32_t blockColumns = std::min(kRegionBlock, x1 - bx);
        const uint16_t* first = src + ptrdiff_t(y0 - ky) * stride + (bx - kx);
        __m256i bits = _mm256_setzero_si256();
        for (int32_t q = 0; q < planeRows; ++q)
            PairPlanes<kSignShift, kIGP>(first + 2 * q * stride, stride, blockColumns + 2 * kx, planes + q * rowStride,
                                         planeStride, bits);
        uint16_t* blockOut = out + ptrdiff_t(y0) * stride + bx;
        // The faster test needs every compared quantity in 0 .. 32767; the wrapped one is the
        // definition, so either gives the same results where both apply.
        if (kSignShift || (uint32_t(_mm256_movemask_epi8(bits)) & 0xAAAAAAAAu) == 0)
            RegionBlockResults<kSignShift, kIGP, true>(planes, planeStride, pairs, blockColumns, kx, ky, t, blockOut,
                                                       stride, wide);
        else
            RegionBlockResults<kSignShift, kIGP, false>(planes, planeStride, pairs, blockColumns, kx, ky, t, blockOut,
                                                        stride, wide);
    }
}

template <eBayerNrKernelForm kForm, bool kSignShift, bool kIGP>
ZR_AVX2 void BayerNrKernelAvx2(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                               ptrdiff_t outStride, const sBayerNrVectorThresholds& t)
{
    constexpr bool kOneDim = kForm == eBayerNrKernelForm::eOneDim || kForm == eBayerNrKernelForm::eSimpleOneDim;
    constexpr bool kPairForm = kForm == eBayerNrKernelForm::eOneDim || kForm == eBayerNrKernelForm::eTwoDim;
    KernelAvx2<kSignShift, kIGP>(window, centre, out, stride, outStride, t, kOneDim, kPairForm);
}

template <bool kSignShift, bool kIGP>
tBayerNrKernel PickAvx2(eBayerNrKernelForm form)
{
    switch (form) {
    case eBayerNrKernelForm::eOneDim:
        return &BayerNrKernelAvx2<eBayerNrKernelForm::eOneDim, kSignShift, kIGP>;
    case eBayerNrKernelForm::eTwoDim:
        return &BayerNrKernelAvx2<eBayerNrKernelForm::eTwoDim, kSignShift, kIGP>;
    case eBayerNrKernelForm::eSimpleTwoDim:
        return &BayerNrKernelAvx2<eBayerNrKernelForm::eSimpleTwoDim, kSignShift, kIGP>;
    case eBayerNrKernelForm::eSimpleOneDim:
        return &BayerNrKernelAvx2<eBayerNrKernelForm::eSimpleOneDim, kSignShift, kIGP>;
    }
    return nullptr;
}
#undef ZR_AVX2
#endif
}   // namespace

tBayerNrKernel GetBayerNrKernelAvx2(eBayerNrKernelForm form, bool signShift, bool igp)
{
#if defined(ZR_BAYER_NR_AVX2)
    if (!__builtin_cpu_supports("avx2"))
        return nullptr;
    if (signShift)
        return igp ? PickAvx2<true, true>(form) : PickAvx2<true, false>(form);
    return igp ? PickAvx2<false, true>(form) : PickAvx2<false, false>(form);
#else
    (void)form, (void)signShift, (void)igp;
    return nullptr;
#endif
}

bool BayerNrSimpleRegionAvailable(const sBayerNrWindow& window)
{
#if defined(ZR_BAYER_NR_AVX2)
    return __builtin_cpu_supports("avx2") && (window.fKX == 16 || window.fKX == kMaxKernel) && window.fKY >= 2 &&
           window.fKY <= kMaxKernel && window.fKY % 2 == 0;
#else
    (void)window;
    return false;
#endif
}

bool BayerNrSimpleRegionWide()
{
#if defined(ZR_BAYER_NR_AVX2)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

void BayerNrSimpleRegion2D(const sBayerNrWindow& window, const uint16_t* src, uint16_t* out, ptrdiff_t stride,
                           int32_t y0, int32_t y1, int32_t x0, int32_t x1, const sBayerNrVectorThresholds& thresholds,
                           bool signShift, bool igp, bool wide, std::vector<int16_t>& workspace)
{
    assert(BayerNrSimpleRegionAvailable(window) && (!wide || BayerNrSimpleRegionWide()));
    assert((x1 - x0) % 16 == 0 && (y1 - y0) % 2 == 0);
    if (y1 <= y0 || x1 <= x0)
        return;
#if defined(ZR_BAYER_NR_AVX2)
    if (signShift) {
        if (igp)
            SimpleRegion<true, true>(window, src, out, stride, y0, y1, x0, x1, thresholds, wide, workspace);
        else
            SimpleRegion<true, false>(window, src, out, stride, y0, y1, x0, x1, thresholds, wide, workspace);
    } else {
        if (igp)
            SimpleRegion<false, true>(window, src, out, stride, y0, y1, x0, x1, thresholds, wide, workspace);
        else
            SimpleRegion<false, false>(window, src, out, stride, y0, y1, x0, x1, thresholds, wide, workspace);
    }
#else
    (void)src, (void)out, (void)stride, (void)thresholds, (void)signShift, (void)igp, (void)wide, (void)workspace;
#endif
}

template <bool kSignShift, bool kIGP>
void BayerNrKernel1D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                     ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds)
{
    Kernel<kSignShift, kIGP>(window, centre, out, stride, outStride, thresholds, true, true);
}

template <bool kSignShift, bool kIGP>
void BayerNrKernel2D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                     ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds)
{
    Kernel<kSignShift, kIGP>(window, centre, out, stride, outStride, thresholds, false, true);
}

template <bool kSignShift, bool kIGP>
void BayerNrSimpleKernel2D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                           ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds)
{
    Kernel<kSignShift, kIGP>(window, centre, out, stride, outStride, thresholds, false, false);
}

template <bool kSignShift, bool kIGP>
void BayerNrSimpleKernel1D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                           ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds)
{
    Kernel<kSignShift, kIGP>(window, centre, out, stride, outStride, thresholds, true, false);
}

#define ZR_SSE2_KERNELS(name)                                                                                          \
    template void name<false, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,          \
                                     const sBayerNrVectorThresholds&);                                                 \
    template void name<false, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,           \
                                    const sBayerNrVectorThresholds&);                                                  \
    template void name<true, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,           \
                                    const sBayerNrVectorThresholds&);                                                  \
    template void name<true, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,            \
                                   const sBayerNrVectorThresholds&);
ZR_SSE2_KERNELS(BayerNrKernel1D)
ZR_SSE2_KERNELS(BayerNrKernel2D)
ZR_SSE2_KERNELS(BayerNrSimpleKernel2D)
ZR_SSE2_KERNELS(BayerNrSimpleKernel1D)
#undef ZR_SSE2_KERNELS

namespace {
// s0 .. s15 in two vectors become s0, s2, .., s14 and s1, s3, .., s15: the middle pair of each
// four swapped, then the even 32-bit pairs gathered into the first vector, the odd ones into
// the second.
inline void DeinterleaveGroup(uint16_t* p)
{
    __m128i* v = reinterpret_cast<__m128i*>(p);
    __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm_shufflehi_epi16(_mm_shufflelo_epi16(b, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    a = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(v, _mm_unpacklo_epi64(a, b));
    _mm_storeu_si128(v + 1, _mm_unpackhi_epi64(a, b));
}
}   // namespace

void DeinterleaveGroups(uint16_t* samples, int64_t count)
{
    for (int64_t i = 0; i + 16 <= count; i += 16)
        DeinterleaveGroup(samples + i);
}

void DeinterleaveHalfGroup(uint16_t* samples)
{
    __m128i* v = reinterpret_cast<__m128i*>(samples);
    __m128i a = _mm_loadu_si128(v);
    a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    a = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i oddLanes = _mm_set_epi16(0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0, 0, 0);
    _mm_storeu_si128(v, _mm_or_si128(a, oddLanes));
}
#endif
