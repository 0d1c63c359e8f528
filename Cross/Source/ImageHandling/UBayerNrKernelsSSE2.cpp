// The SSE2 forms of the Bayer noise-reduction kernels. Per call and per position type the
// features of every window row are computed once, a group (8 same-type samples) at a time, into
// a small table of 16-bit rows; candidate dx of all 8 lanes is then one unaligned load at offset
// dx / 2 + KX / 2 into those rows, and the tests run on 8 lanes at once.
#include "UBayerNrKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cassert>

namespace {
constexpr int32_t kMaxKernel = 32;
constexpr int32_t kMaxRowSamples = kMaxKernel + 8;   // same-type samples of a window row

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

// |a - b| < t, signed 16-bit lanes.
inline __m128i Within(__m128i a, __m128i b, __m128i t)
{
    return _mm_cmpgt_epi16(t, _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)));
}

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

// The features of one window row of one position type, group by group. row points at the
// centre group of that image row; odd selects the odd columns; leftEdge puts 32767 where the
// first group's even samples would read the group before the window.
template <bool kSignShift, bool kCross, bool kIGP>
void RowFeatures(const uint16_t* row, ptrdiff_t stride, int32_t firstGroup, int32_t groups, bool odd, bool leftEdge,
                 tFeatureRow& out)
{
    const __m128i edge = _mm_cvtsi32_si128(0x7FFF);
    const uint16_t* up = row - stride;
    const uint16_t* down = row + stride;
    for (int32_t gi = 0; gi < groups; ++gi) {
        const ptrdiff_t o = 16 * ptrdiff_t(firstGroup + gi);
        const __m128i e = Load(row + o), ob = Load(row + o + 8);
        const __m128i eu = Load(up + o), ou = Load(up + o + 8);
        const __m128i ed = Load(down + o), od = Load(down + o + 8);
        __m128i v, vv, vh, vd;
        if (!odd) {
            const __m128i ov = Avg(ou, od);
            __m128i left, leftPair;
            if (leftEdge && gi == 0) {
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
        const int32_t at = 8 * gi;
        Store(out[eL] + at, Compared<kSignShift>(l));
        Store(out[eV] + at, Compared<kSignShift>(v));
        Store(out[eA] + at, Compared<kSignShift>(a));
        Store(out[eB] + at, Compared<kSignShift>(b));
        if (!kCross && kIGP)
            Store(out[eD] + at, Compared<kSignShift>(vd));
        Store(out[eRaw] + at, v);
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
    for (int32_t w = 0; w < rows; ++w) {
        const int32_t dy = oneDim ? 0 : -ky + 2 * w;
        RowFeatures<kSignShift, kCross, kIGP>(centre + (r0 + dy) * stride, stride, firstGroup, groups, odd,
                                              pairForm && !odd, table[w]);
    }
    const int32_t centreRow = oneDim ? 0 : ky / 2;
    const int32_t mid = kx / 2;
    const __m128i cl = LoadFeature(table[centreRow][eL] + mid);
    const __m128i cv = LoadFeature(table[centreRow][eV] + mid);
    const __m128i ca = LoadFeature(table[centreRow][eA] + mid);
    const __m128i cb = LoadFeature(table[centreRow][eB] + mid);
    const __m128i cd = (!kCross && kIGP) ? LoadFeature(table[centreRow][eD] + mid) : _mm_setzero_si128();
    const __m128i craw = LoadFeature(table[centreRow][eRaw] + mid);
    const __m128i tl = _mm_set1_epi16(t.fLuma);
    const __m128i tc = _mm_set1_epi16(t.fChannel);
    const __m128i tp = _mm_set1_epi16(kCross ? t.fPattern : t.fPattern2);
    const __m128i zero = _mm_setzero_si128();

    __m128i sumLo = zero, sumHi = zero, count = zero;
    for (int32_t w = 0; w < rows; ++w) {
        const tFeatureRow& f = table[w];
        for (int32_t m = 0; m <= kx; ++m) {
            __m128i ok = _mm_and_si128(Within(LoadFeature(f[eL] + m), cl, tl), Within(LoadFeature(f[eV] + m), cv, tc));
            ok = _mm_and_si128(ok, Within(LoadFeature(f[eA] + m), ca, tp));
            ok = _mm_and_si128(ok, Within(LoadFeature(f[eB] + m), cb, tp));
            if (!kCross && kIGP)
                ok = _mm_and_si128(ok, Within(LoadFeature(f[eD] + m), cd, tl));
            const __m128i accepted = _mm_and_si128(ok, LoadFeature(f[eRaw] + m));
            sumLo = _mm_add_epi32(sumLo, _mm_unpacklo_epi16(accepted, zero));
            sumHi = _mm_add_epi32(sumHi, _mm_unpackhi_epi16(accepted, zero));
            count = _mm_sub_epi16(count, ok);
        }
    }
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
}   // namespace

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
