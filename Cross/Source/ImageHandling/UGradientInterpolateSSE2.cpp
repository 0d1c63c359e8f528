// The SSE2 kernels of the optimised gradient interpolation. Each kernel runs four columns per
// step over the middle of the row and hands the columns within eight samples of either tile
// edge to the scalar twin's lanes, so no vector load reaches past the tile buffer.
#include "UGradientInterpolateSSE2.h"

#include "UGradientInterpolateLanes.h"
#include "USystemHelpers.h"

#include <algorithm>

#include <emmintrin.h>

using namespace GradientLanes;

CGradientInterpolateSSE2::~CGradientInterpolateSSE2() = default;

CGradientInterpolate* NewGradientInterpolator(int32_t width, int32_t height, int32_t noise, double gain)
{
    if (UseVectorKernels())
        return new CGradientInterpolateSSE2(width, height, noise, gain);
    return new CGradientInterpolate(width, height, noise, gain);
}

namespace {
inline __m128 Abs(__m128 v)
{
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

inline __m128 Load(const float* p)
{
    return _mm_loadu_ps(p);
}

// Lanes 0 and 2 (even columns of a block that starts on an even column) or lanes 1 and 3.
inline __m128 ColumnParity(bool even)
{
    const __m128 m = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, -1, 0));
    return even ? m : _mm_castsi128_ps(_mm_setr_epi32(0, -1, 0, -1));
}

// The direction codes of four samples as 32-bit lanes.
inline __m128i LoadCodes(const uint16_t* p)
{
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline __m128 DirectionMask(__m128i codes, int32_t k)
{
    const __m128i bit = _mm_set1_epi32(1 << k);
    return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(codes, bit), bit));
}

// 1 / count of the code (0 for none), the values of the reciprocal table: each a correctly
// rounded quotient, so the division here gives the same floats.
inline __m128 CodeReciprocal(__m128i codes)
{
    const __m128 count =
        _mm_min_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(codes, 8), _mm_set1_epi32(0xF))), _mm_set1_ps(8.0f));
    const __m128 none = _mm_cmpeq_ps(count, _mm_setzero_ps());
    return _mm_andnot_ps(none, _mm_div_ps(_mm_set1_ps(1.0f), count));
}

// The mean along the code of the pair estimates G(0) (C(a) wb + C(b) wa) / (G(a) wb + G(b) wa + 1),
// w = |dG| + 1, for four samples at p.
inline __m128 MeanAlongCode(const float* G, const float* C, const uint16_t* codes, const ptrdiff_t (&pairs)[8][2])
{
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 g0 = Load(G);
    const __m128i code = LoadCodes(codes);
    __m128 sum = _mm_setzero_ps();
    for (int32_t k = 0; k < 8; ++k) {
        const __m128 ga = Load(G + pairs[k][0]), gb = Load(G + pairs[k][1]);
        const __m128 wa = _mm_add_ps(Abs(_mm_sub_ps(ga, g0)), one), wb = _mm_add_ps(Abs(_mm_sub_ps(gb, g0)), one);
        const __m128 numerator = _mm_add_ps(_mm_mul_ps(Load(C + pairs[k][0]), wb), _mm_mul_ps(Load(C + pairs[k][1]), wa));
        const __m128 denominator = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ga, wb), _mm_mul_ps(gb, wa)), one);
        sum = _mm_add_ps(sum, _mm_and_ps(DirectionMask(code, k), _mm_div_ps(_mm_mul_ps(g0, numerator), denominator)));
    }
    return _mm_mul_ps(sum, CodeReciprocal(code));
}

// Columns [first, last] of a row: the scalar lanes below column 8 and from width - 8, the vector
// blocks of four between.
template <class tScalar, class tVector>
void SplitRow(int32_t first, int32_t last, int32_t width, tScalar scalar, tVector vector)
{
    if (first <= std::min(last, 7))
        scalar(first, std::min(last, 7));
    for (int32_t c = 8; c + 4 <= width - 8; c += 4)
        vector(c);
    const int32_t right = std::max(first, std::max(width - 8, 8));
    if (right <= last)
        scalar(right, last);
}
}   // namespace

void CGradientInterpolateSSE2::EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb)
{
    const ptrdiff_t W = fTileWidth;
    const float* M = fMosaicF.data();
    const __m128 one = _mm_set1_ps(1.0f), noise = _mm_set1_ps(float(fNoiseLevel));
    auto ratios = [&](const float* x0p, ptrdiff_t step, __m128 fallback) {
        const __m128 x0 = Load(x0p), xm = Load(x0p - 2 * step), xp = Load(x0p + 2 * step);
        const __m128 ym = Load(x0p - step), yp = Load(x0p + step);
        const __m128 valid = _mm_cmplt_ps(noise, _mm_min_ps(_mm_min_ps(_mm_add_ps(x0, x0), xm), xp));
        const __m128 m = _mm_div_ps(Abs(_mm_sub_ps(yp, ym)), _mm_add_ps(_mm_add_ps(ym, yp), one));
        const __m128 r = _mm_mul_ps(Abs(_mm_sub_ps(x0, xm)), _mm_rcp_ps(_mm_add_ps(xm, x0)));
        const __m128 u = _mm_mul_ps(Abs(_mm_sub_ps(xp, x0)), _mm_rcp_ps(_mm_add_ps(xp, x0)));
        const __m128 v = _mm_add_ps(_mm_add_ps(m, r), u);
        const __m128 e1 = _mm_div_ps(_mm_add_ps(ym, yp), _mm_add_ps(x0, x0));
        const __m128 e2 = _mm_div_ps(_mm_add_ps(ym, ym), _mm_add_ps(_mm_add_ps(xm, x0), one));
        const __m128 e3 = _mm_div_ps(_mm_add_ps(yp, yp), _mm_add_ps(_mm_add_ps(xp, x0), one));
        const __m128 small = _mm_add_ps(_mm_add_ps(e1, e2), e3);
        const __m128 weighted = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(v, m), e1), _mm_mul_ps(_mm_sub_ps(v, r), e2)),
                                           _mm_mul_ps(_mm_sub_ps(v, u), e3));
        const __m128 big = _mm_div_ps(_mm_mul_ps(_mm_set1_ps(3.0f), weighted), _mm_add_ps(v, v));
        const __m128 c = Select(_mm_cmple_ps(v, _mm_set1_ps(0.05f)), small, big);
        const __m128 ratio = _mm_andnot_ps(_mm_cmpeq_ps(c, _mm_setzero_ps()), _mm_div_ps(_mm_set1_ps(3.0f), c));
        return Select(valid, ratio, fallback);
    };
    auto store = [](float* p, __m128 mask, __m128 v) { _mm_storeu_ps(p, Select(mask, v, Load(p))); };
    const __m128 odd = ColumnParity(false), even = ColumnParity(true);
    SplitRow(
        2, width - 4, width, [&](int32_t first, int32_t last) { GreenRatiosAt(row, first, last, gr, gb); },
        [&](int32_t c) {
            // Row `row`: greens at the odd columns, between reds along the row; row + 1: greens at
            // the even columns, between blues along the row. Cells c / 2 and c / 2 + 1.
            const int32_t k = c / 2;
            const ptrdiff_t p1 = row * W + c, p2 = (row + 1) * W + c;
            store(fRatioHF.data() + p1, odd, ratios(M + p1, 1, _mm_setr_ps(0, gr[k], 0, gr[k + 1])));
            store(fRatioVF.data() + p1, odd, ratios(M + p1, W, _mm_setr_ps(0, gb[k], 0, gb[k + 1])));
            store(fRatioHF.data() + p2, even, ratios(M + p2, 1, _mm_setr_ps(gb[k], 0, gb[k + 1], 0)));
            store(fRatioVF.data() + p2, even, ratios(M + p2, W, _mm_setr_ps(gr[k], 0, gr[k + 1], 0)));
        });
}

void CGradientInterpolateSSE2::RatioAtRed(int32_t row, int32_t width)
{
    RatioAtOwnColourSSE2(row, 2, width - 4, width);
}

void CGradientInterpolateSSE2::RatioAtBlue(int32_t row, int32_t width)
{
    RatioAtOwnColourSSE2(row, 3, width - 3, width);
}

void CGradientInterpolateSSE2::RatioAtOwnColourSSE2(int32_t row, int32_t first, int32_t last, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    const __m128 own = ColumnParity((row & 1) == 0);
    SplitRow(
        first, last, width, [&](int32_t a, int32_t b) { RatioAtOwnColour(row, a, b); },
        [&](int32_t c) {
            const ptrdiff_t p = row * W + c;
            const __m128 a = Load(fRatioHF.data() + p - 1), b = Load(fRatioHF.data() + p + 1);
            const __m128 u = Load(fRatioVF.data() + p - W), d = Load(fRatioVF.data() + p + W);
            const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(a, b), u), d);
            const __m128 high = _mm_max_ps(_mm_max_ps(a, b), _mm_max_ps(u, d));
            const __m128 low = _mm_min_ps(_mm_min_ps(a, b), _mm_min_ps(u, d));
            const __m128 mean = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(sum, high), low), _mm_set1_ps(0.5f));
            _mm_storeu_ps(fRatioGF.data() + p, Select(own, mean, Load(fRatioGF.data() + p)));
        });
}

void CGradientInterpolateSSE2::OtherAtOwnColourSSE2(int32_t row, int32_t first, int32_t last, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    const bool redRow = (row & 1) == 0;
    std::copy_n(fMosaicF.data() + row * W, width, (redRow ? fRedF : fBlueF).data() + row * W);
    float* other = redRow ? fBlueF.data() : fRedF.data();
    const __m128 own = ColumnParity(redRow);
    const ptrdiff_t a = -W - 1, b = -W + 1, cc = W - 1, d = W + 1;
    const ptrdiff_t pairs[8][2] = {{a, b}, {b, d}, {cc, d}, {a, cc}, {b, cc}, {a, d}, {b, cc}, {a, d}};
    SplitRow(
        first, last, width, [&](int32_t x, int32_t y) { OtherAtOwnColour(row, x, y); },
        [&](int32_t c) {
            const ptrdiff_t p = row * W + c;
            const __m128 value = MeanAlongCode(fGreenF.data() + p, fMosaicF.data() + p, fDirections.data() + p, pairs);
            _mm_storeu_ps(other + p, Select(own, value, Load(other + p)));
        });
}

void CGradientInterpolateSSE2::InterpolateBlueAtRed(int32_t row, int32_t width)
{
    OtherAtOwnColourSSE2(row, 6, width - 8, width);
}

void CGradientInterpolateSSE2::InterpolateRedAtBlue(int32_t row, int32_t width)
{
    OtherAtOwnColourSSE2(row, 7, width - 7, width);
}

void CGradientInterpolateSSE2::GreensRowSSE2(int32_t row, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    const __m128 greens = ColumnParity((row & 1) != 0);
    const ptrdiff_t u = -W, d = W, l = -1, r = 1;
    const ptrdiff_t pairs[8][2] = {{u, d}, {l, r}, {u, d}, {l, r}, {u, r}, {r, d}, {d, l}, {l, u}};
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f), one = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(32767.0f);
    SplitRow(
        8, width - 9, width, [&](int32_t x, int32_t y) { GreensRowAt(row, x, y); },
        [&](int32_t c) {
            const ptrdiff_t p = row * W + c;
            const float* G = fGreenF.data() + p;
            const uint16_t* codes = fDirections.data() + p;
            const __m128 red = Select(greens, MeanAlongCode(G, fRedF.data() + p, codes, pairs), Load(fRedF.data() + p));
            const __m128 blue =
                Select(greens, MeanAlongCode(G, fBlueF.data() + p, codes, pairs), Load(fBlueF.data() + p));
            _mm_storeu_ps(fRedF.data() + p, red);
            _mm_storeu_ps(fBlueF.data() + p, blue);
            const __m128 R = _mm_min_ps(_mm_max_ps(red, zero), top), B = _mm_min_ps(_mm_max_ps(blue, zero), top);
            const __m128 Gc = _mm_min_ps(_mm_max_ps(Load(G), zero), top);
            const __m128 S = _mm_add_ps(_mm_add_ps(_mm_add_ps(R, _mm_add_ps(Gc, Gc)), B), one);
            const __m128 reciprocal = _mm_rcp_ps(S);
            _mm_storeu_ps(fLumaF.data() + p, _mm_mul_ps(S, _mm_set1_ps(0.25f)));
            _mm_storeu_ps(fRedChromaF.data() + p, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(R, Gc), scale), reciprocal));
            _mm_storeu_ps(fBlueChromaF.data() + p, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(B, Gc), scale), reciprocal));
        });
}

void CGradientInterpolateSSE2::InterpolateGreensRedRow(int32_t row, int32_t width)
{
    GreensRowSSE2(row, width);
}

void CGradientInterpolateSSE2::InterpolateGreensBlueRow(int32_t row, int32_t width)
{
    GreensRowSSE2(row, width);
}

void CGradientInterpolateSSE2::RefineChromaRow(int32_t row, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    const ptrdiff_t offsets[4] = {1, W, W - 1, W + 1};
    static constexpr int32_t kPairOfDirection[8] = {0, 1, 0, 1, 3, 2, 3, 2};
    const __m128 one = _mm_set1_ps(1.0f), full = _mm_set1_ps(16384.0f), unit = _mm_set1_ps(1.0f / 16384.0f);
    SplitRow(
        8, width - 9, width, [&](int32_t x, int32_t y) { RefineChromaAt(row, x, y); },
        [&](int32_t c) {
            const ptrdiff_t p = row * W + c;
            const float *Ls = fLumaSmoothF.data() + p, *m1 = fRedMedianF.data() + p, *m2 = fBlueMedianF.data() + p;
            const __m128 L = Load(fLumaF.data() + p), c1 = Load(fRedChromaF.data() + p),
                         c2 = Load(fBlueChromaF.data() + p);
            __m128 t[4], b1[4], b2[4];
            for (int32_t i = 0; i < 4; ++i) {
                const ptrdiff_t o = offsets[i];
                const __m128 lsm = Load(Ls - o), lsp = Load(Ls + o), m1m = Load(m1 - o), m1p = Load(m1 + o);
                const __m128 m2m = Load(m2 - o), m2p = Load(m2 + o);
                const __m128 dm = _mm_add_ps(
                    _mm_add_ps(_mm_add_ps(Abs(_mm_sub_ps(lsm, L)), Abs(_mm_sub_ps(m1m, c1))), Abs(_mm_sub_ps(m2m, c2))),
                    one);
                const __m128 dp = _mm_add_ps(
                    _mm_add_ps(_mm_add_ps(Abs(_mm_sub_ps(lsp, L)), Abs(_mm_sub_ps(m1p, c1))), Abs(_mm_sub_ps(m2p, c2))),
                    one);
                const __m128 inverse = _mm_rcp_ps(_mm_add_ps(dm, dp));
                const __m128 lum = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(lsm, dp), _mm_mul_ps(lsp, dm)), inverse);
                const __m128 ch1 = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(m1m, dp), _mm_mul_ps(m1p, dm)), inverse);
                const __m128 ch2 = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(m2m, dp), _mm_mul_ps(m2p, dm)), inverse);
                t[i] = _mm_min_ps(_mm_mul_ps(_mm_mul_ps(Abs(_mm_sub_ps(L, lum)), _mm_set1_ps(32768.0f)),
                                             _mm_rcp_ps(_mm_add_ps(_mm_add_ps(L, one), lum))),
                                  full);
                const __m128 rest = _mm_sub_ps(full, t[i]);
                b1[i] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(rest, c1), _mm_mul_ps(ch1, t[i])), unit);
                b2[i] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(rest, c2), _mm_mul_ps(ch2, t[i])), unit);
            }
            const __m128i codes = LoadCodes(fDirections.data() + p);
            __m128 s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), sT = _mm_setzero_ps();
            for (int32_t k = 0; k < 8; ++k) {
                const __m128 mask = DirectionMask(codes, k);
                const int32_t i = kPairOfDirection[k];
                s1 = _mm_add_ps(s1, _mm_and_ps(mask, b1[i]));
                s2 = _mm_add_ps(s2, _mm_and_ps(mask, b2[i]));
                sT = _mm_add_ps(sT, _mm_and_ps(mask, t[i]));
            }
            const __m128 reciprocal = CodeReciprocal(codes);
            const __m128 tmin = _mm_min_ps(_mm_min_ps(t[0], t[1]), _mm_min_ps(t[2], t[3]));
            const __m128 k = _mm_min_ps(
                _mm_max_ps(_mm_sub_ps(full, _mm_mul_ps(_mm_mul_ps(tmin, Load(Ls)), unit)), _mm_setzero_ps()), full);
            __m128 chroma1 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(s1, reciprocal), k), unit);
            __m128 chroma2 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(s2, reciprocal), k), unit);
            const __m128 median1 = Load(m1), median2 = Load(m2);
            const __m128 useMedian = _mm_cmplt_ps(_mm_add_ps(Abs(median1), Abs(median2)),
                                                  _mm_add_ps(Abs(chroma1), Abs(chroma2)));
            _mm_storeu_ps(fRedChromaF.data() + p, Select(useMedian, median1, chroma1));
            _mm_storeu_ps(fBlueChromaF.data() + p, Select(useMedian, median2, chroma2));
            _mm_storeu_ps(fEdgeWeightF.data() + p, _mm_mul_ps(sT, reciprocal));
        });
}
