// The SSE2 forms of the TF raw denoiser's line filter, edge test, label passes and per-quad
// decision. Without SSE2 each falls back to its scalar form (or treats nothing and says so).
#include "UTfRawDeNoiser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SSE2__)
namespace {
inline __m128i Load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
}   // namespace
#endif

// Interior outputs from halved samples: each pair of outputs i, i + 1 takes the groups of
// quads (i - R, i - R + 1), (i - R + 2, i - R + 3) ... of the pair-interleaved line, multiplied
// and added with the even and the odd tap pairs, shifted right by 11. The ends keep the scalar
// border rule on the full samples.
void TfGaussFilterLineVector(sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, uint32_t length)
{
#if defined(__SSE2__)
    const int32_t r = int32_t(blur->fKernelLength / 2), l = int32_t(length);
    const int32_t interiorEnd = l - r;   // outputs r .. l - r - 1
    if (interiorEnd <= r) {
        TfGaussFilterLineScalar(blur, in, out, length);
        return;
    }
    uint16_t* line = blur->fVectorLine;
    const int32_t groups = (l + 1) / 2;
    for (int32_t g = 0; g < groups; ++g) {
        uint16_t pair[8];
        for (int32_t c = 0; c < 4; ++c) {
            pair[2 * c] = uint16_t(in[8 * g + c] >> 1);
            pair[2 * c + 1] = 2 * g + 1 < l ? uint16_t(in[8 * g + 4 + c] >> 1) : 0;
        }
        std::memcpy(line + 8 * g, pair, 16);
    }
    std::memset(line + 8 * groups, 0, 16);
    const int32_t pairs = int32_t(blur->fPairCount);
    for (int32_t i = r; i < interiorEnd; i += 2) {
        const int32_t first = (i - r) / 2;   // i - r is even
        __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128();
        for (int32_t p = 0; p < pairs; ++p) {
            const __m128i group = Load(line + 8 * (first + p));
            even = _mm_add_epi32(even, _mm_madd_epi16(group, Load(blur->fPairsEven + 8 * p)));
            odd = _mm_add_epi32(odd, _mm_madd_epi16(group, Load(blur->fPairsOdd + 8 * p)));
        }
        alignas(16) int32_t e[4], o[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(e), _mm_srli_epi32(even, 11));
        _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm_srli_epi32(odd, 11));
        for (int32_t c = 0; c < 4; ++c)
            out[4 * i + c] = uint16_t(e[c]);
        if (i + 1 < interiorEnd)
            for (int32_t c = 0; c < 4; ++c)
                out[4 * (i + 1) + c] = uint16_t(o[c]);
    }
    // The ends.
    uint16_t* scratch = out;
    const sTfGaussBlur* b = blur;
    for (int32_t i = 0; i < l; ++i)
        if (i < r || i >= interiorEnd) {
            const int32_t from = std::max(0, i - r), to = std::min(l - 1, i + r);
            uint32_t taps = 0;
            for (int32_t j = from; j <= to; ++j)
                taps += b->fKernel[j - i + r];
            for (int32_t c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                for (int32_t j = from; j <= to; ++j)
                    sum += uint32_t(b->fKernel[j - i + r]) * in[4 * j + c];
                scratch[4 * i + c] = uint16_t(sum / taps);
            }
        }
#else
    TfGaussFilterLineScalar(blur, in, out, length);
#endif
}

// Two quads (eight samples) per step in single precision; the arithmetic is the scalar form's.
int32_t TfEdgeTestVector(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint8_t* labels, int32_t from,
                         int32_t to, float edgePercent)
{
    int32_t x = from;
#if defined(__SSE2__)
    const float p = edgePercent / 100.0f;
    const __m128 p2 = _mm_set1_ps(p * p);
    const __m128 k81 = _mm_set1_ps(81.0f);
    const __m128i zero = _mm_setzero_si128();
    for (; x + 2 <= to; x += 2) {
        const int32_t m = 4 * x;
        auto wide = [zero](const uint16_t* s, __m128i& lo, __m128i& hi) {
            const __m128i v = Load(s);
            lo = _mm_unpacklo_epi16(v, zero);
            hi = _mm_unpackhi_epi16(v, zero);
        };
        __m128i al[2], am[2], ar[2], bl[2], bm[2], br[2], cl[2], cm[2], cr[2];
        wide(a + m - 4, al[0], al[1]);
        wide(a + m, am[0], am[1]);
        wide(a + m + 4, ar[0], ar[1]);
        wide(b + m - 4, bl[0], bl[1]);
        wide(b + m, bm[0], bm[1]);
        wide(b + m + 4, br[0], br[1]);
        wide(c + m - 4, cl[0], cl[1]);
        wide(c + m, cm[0], cm[1]);
        wide(c + m + 4, cr[0], cr[1]);
        for (int32_t h = 0; h < 2; ++h) {
            const __m128i gx = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(ar[h], _mm_slli_epi32(br[h], 1)), cr[h]),
                                             _mm_add_epi32(_mm_add_epi32(al[h], _mm_slli_epi32(bl[h], 1)), cl[h]));
            const __m128i gy = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(cl[h], _mm_slli_epi32(cm[h], 1)), cr[h]),
                                             _mm_add_epi32(_mm_add_epi32(al[h], _mm_slli_epi32(am[h], 1)), ar[h]));
            const __m128i s = _mm_add_epi32(
                _mm_add_epi32(_mm_add_epi32(al[h], am[h]), _mm_add_epi32(ar[h], bl[h])),
                _mm_add_epi32(_mm_add_epi32(bm[h], br[h]), _mm_add_epi32(_mm_add_epi32(cl[h], cm[h]), cr[h])));
            const __m128 fx = _mm_cvtepi32_ps(gx), fy = _mm_cvtepi32_ps(gy), fs = _mm_cvtepi32_ps(s);
            const __m128 lhs = _mm_mul_ps(k81, _mm_add_ps(_mm_mul_ps(fx, fx), _mm_mul_ps(fy, fy)));
            const __m128 rhs = _mm_mul_ps(_mm_mul_ps(fs, fs), p2);
            const int32_t mask = _mm_movemask_ps(_mm_cmpgt_ps(lhs, rhs));
            for (int32_t ch = 0; ch < 4; ++ch)
                labels[m + 4 * h + ch] = uint8_t((mask >> ch) & 1);
        }
    }
#else
    (void)a, (void)b, (void)c, (void)labels, (void)to, (void)edgePercent;
#endif
    return x;
}

// Four quads (sixteen labels) per step.
int32_t TfGrowLabelsVector(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to, uint8_t j)
{
    int32_t x = from;
#if defined(__SSE2__)
    const __m128i label = _mm_set1_epi8(char(j)), next = _mm_set1_epi8(char(j + 1)), zero = _mm_setzero_si128();
    for (; x + 4 <= to; x += 4) {
        const int32_t i = 4 * x;
        const __m128i centre = Load(row + i);
        const __m128i near = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(Load(row + i - 4), label), _mm_cmpeq_epi8(Load(row + i + 4), label)),
            _mm_or_si128(_mm_cmpeq_epi8(Load(up + i), label), _mm_cmpeq_epi8(Load(down + i), label)));
        const __m128i grow = _mm_and_si128(near, _mm_cmpeq_epi8(centre, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i),
                         _mm_or_si128(_mm_and_si128(grow, next), _mm_andnot_si128(grow, centre)));
    }
#else
    (void)up, (void)row, (void)down, (void)to, (void)j;
#endif
    return x;
}

int32_t TfRemoveIsolatedVector(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to)
{
    int32_t x = from;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    for (; x + 4 <= to; x += 4) {
        const int32_t i = 4 * x;
        const __m128i centre = Load(row + i);
        const __m128i any = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(Load(up + i - 4), Load(up + i)), _mm_or_si128(Load(up + i + 4), Load(row + i - 4))),
            _mm_or_si128(_mm_or_si128(Load(row + i + 4), Load(down + i - 4)),
                         _mm_or_si128(Load(down + i), Load(down + i + 4))));
        const __m128i clear = _mm_and_si128(_mm_cmpeq_epi8(centre, one), _mm_cmpeq_epi8(any, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_andnot_si128(clear, centre));
    }
#else
    (void)up, (void)row, (void)down, (void)to;
#endif
    return x;
}

// The per-quad decision in four single-precision lanes (one per channel). It differs from the
// scalar form: the blend band is always soft (at least 0.01 wide), both level tables are always
// read, the choice always compares with the mix factor, an edge sample's retain fraction is
// min(r x edge retain, 1) and any other min(r, 1), and results round to the nearest, ties to even.
void TfFilterQuadVector(sTfRawDeNoiser* context, uint16_t* quad, const uint8_t* labels, const int32_t levels[4],
                        int32_t keyChannel, int32_t smallestRadiusChannel)
{
#if defined(__SSE2__)
    const auto& k = context->fVectorConstants;
    const __m128 one = _mm_load_ps(k[1]);
    const __m128 absMask = _mm_load_ps(k[2]);
    const __m128 blend = _mm_load_ps(k[5]);
    auto fabs4 = [absMask](__m128 v) { return _mm_and_ps(v, absMask); };
    auto select = [](__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); };
    auto hmax = [](__m128 v) {
        alignas(16) float f[4];
        _mm_store_ps(f, v);
        return std::max(std::max(f[0], f[1]), std::max(f[2], f[3]));
    };
    alignas(16) float vs[4], factor[4], threshold[4], retain[4], edgeLane[4];
    for (int32_t c = 0; c < 4; ++c) {
        vs[c] = float(quad[c]);
        const bool edge = labels[c] == 1;
        factor[c] = edge ? k[3][c] : k[4][c];
        threshold[c] = context->fThresholdByLabel[labels[c]] * context->fThresholdTable[levels[c]];
        retain[c] = context->fRetainTable[levels[c]];
        edgeLane[c] = edge ? 1.0f : 0.0f;
    }
    const __m128 v = _mm_load_ps(vs);
    const __m128 mean = _mm_load_ps(context->fMean), lowMean = _mm_load_ps(context->fLowMean),
                 highMean = _mm_load_ps(context->fHighMean);
    // Per channel.
    const __m128 dM = _mm_mul_ps(fabs4(_mm_sub_ps(v, mean)), _mm_load_ps(factor));
    const __m128 dL = fabs4(_mm_sub_ps(v, lowMean)), dH = fabs4(_mm_sub_ps(v, highMean));
    const __m128 lowSide = _mm_cmplt_ps(dL, dH);
    const __m128 candidate = select(lowSide, select(_mm_cmplt_ps(dL, dM), lowMean, mean),
                                    select(_mm_cmplt_ps(dH, dM), highMean, mean));
    const __m128 t = _mm_load_ps(threshold);
    const __m128 lo = _mm_mul_ps(t, _mm_sub_ps(one, blend)), hi = _mm_mul_ps(t, _mm_add_ps(one, blend));
    const __m128 m = fabs4(_mm_sub_ps(candidate, v));
    __m128 w = _mm_div_ps(_mm_sub_ps(m, lo), _mm_sub_ps(hi, lo));
    w = _mm_min_ps(_mm_max_ps(w, _mm_setzero_ps()), one);
    __m128 perChannel = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, w), candidate), _mm_mul_ps(w, v));
    perChannel = select(_mm_cmpge_ps(m, hi), v, select(_mm_cmplt_ps(m, lo), candidate, perChannel));
    // Joint.
    const __m128 jMean = _mm_load_ps(context->fJointMean), jLow = _mm_load_ps(context->fJointLow),
                 jHigh = _mm_load_ps(context->fJointHigh);
    const float jdM = hmax(fabs4(_mm_sub_ps(v, jMean))) * factor[keyChannel];
    const float jdL = hmax(fabs4(_mm_sub_ps(v, jLow))), jdH = hmax(fabs4(_mm_sub_ps(v, jHigh)));
    __m128 jc;
    if (jdL < jdH)
        jc = jdL < jdM ? jLow : jMean;
    else
        jc = jdH < jdM ? jHigh : jMean;
    const __m128 jt = _mm_set1_ps(threshold[smallestRadiusChannel]);
    const __m128 jlo = _mm_mul_ps(jt, _mm_sub_ps(one, blend)), jhi = _mm_mul_ps(jt, _mm_add_ps(one, blend));
    const __m128 g = _mm_set1_ps(hmax(fabs4(_mm_sub_ps(jc, v))));
    __m128 jw = _mm_div_ps(_mm_sub_ps(g, jlo), _mm_sub_ps(jhi, jlo));
    jw = _mm_min_ps(_mm_max_ps(jw, _mm_setzero_ps()), one);
    __m128 joint = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, jw), jc), _mm_mul_ps(jw, v));
    joint = select(_mm_cmpge_ps(g, jhi), v, select(_mm_cmplt_ps(g, jlo), jc, joint));
    // Choice, always through the mix factor.
    const float changeJoint = hmax(fabs4(_mm_sub_ps(joint, v)));
    const float changePer = hmax(fabs4(_mm_sub_ps(perChannel, v)));
    const __m128 chosen = changeJoint < k[6][0] * changePer ? joint : perChannel;
    // Retain.
    __m128 r = _mm_load_ps(retain);
    r = select(_mm_cmpeq_ps(_mm_load_ps(edgeLane), one), _mm_mul_ps(r, _mm_load_ps(k[7])), r);
    r = _mm_min_ps(r, one);
    const __m128 result = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, r), chosen), _mm_mul_ps(r, v));
    alignas(16) int32_t out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_cvtps_epi32(result));
    for (int32_t c = 0; c < 4; ++c)
        quad[c] = uint16_t(std::clamp(out[c], 0, 65535));
#else
    TfFilterQuad(context, quad, labels, levels, keyChannel, smallestRadiusChannel);
#endif
}
