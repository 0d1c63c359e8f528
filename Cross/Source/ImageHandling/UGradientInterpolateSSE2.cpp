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

namespace {
inline __m128i AbsDiff16(__m128i a, __m128i b)
{
    return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a));
}

inline __m128i Select16(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Four unsigned 16-bit samples as 32-bit lanes.
inline __m128i Load4U16(const uint16_t* p)
{
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline __m128i Abs32(__m128i v)
{
    const __m128i sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

// (a + b) >> 1 strictly within (a + b) >> 3 of x or of y.
inline __m128 PairMeets(const uint16_t* a, const uint16_t* b, const uint16_t* x, const uint16_t* y)
{
    const __m128i sum = _mm_add_epi32(Load4U16(a), Load4U16(b));
    const __m128i mean = _mm_srli_epi32(sum, 1), tolerance = _mm_srli_epi32(sum, 3);
    const __m128i nearX = _mm_cmplt_epi32(Abs32(_mm_sub_epi32(mean, Load4U16(x))), tolerance);
    const __m128i nearY = _mm_cmplt_epi32(Abs32(_mm_sub_epi32(mean, Load4U16(y))), tolerance);
    return _mm_castsi128_ps(_mm_or_si128(nearX, nearY));
}

inline __m128 ClampPs(__m128 x, __m128 lo, __m128 hi)
{
    return _mm_min_ps(_mm_max_ps(x, lo), hi);
}
}   // namespace

// Eight samples per step: both gradient sets in saturating 16-bit lanes for every column (the
// raw rule of the diagonals picked per lane), thresholds and codes, then the green estimates of
// the red or blue lanes in two groups of four floats.
void CGradientInterpolateSSE2::GreenRowSSE2(int32_t row, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    const bool redRow = (row & 1) == 0;
    const int16_t* D = fDetail.data();
    const uint16_t* M = fMosaic.data();
    const __m128i own16 = redRow ? _mm_setr_epi16(-1, 0, -1, 0, -1, 0, -1, 0) : _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    const __m128i detailFloor = _mm_set1_epi16(fDetailFloor), rawFloor = _mm_set1_epi16(fRawFloor);
    const __m128i eight = _mm_set1_epi16(8), allOnes = _mm_set1_epi16(-1);
    auto body = [&](int32_t c) {
        const ptrdiff_t p = row * W + c;
        auto d = [&](ptrdiff_t o) { return _mm_srai_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(D + p + o)), 2); };
        auto m = [&](ptrdiff_t o) { return _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(M + p + o)), 3); };
        auto ad = [&](ptrdiff_t a, ptrdiff_t b) { return AbsDiff16(d(a), d(b)); };
        auto am = [&](ptrdiff_t a, ptrdiff_t b) { return AbsDiff16(m(a), m(b)); };
        __m128i detail[8], raw[8];
        for (int32_t k = 0; k < 8; ++k) {
            const sLaneDirection& dir = kLaneDirections[k];
            const ptrdiff_t u = dir.fRow * W + dir.fColumn;
            const ptrdiff_t s1 = dir.fSide[0][0] * W + dir.fSide[0][1], s2 = dir.fSide[1][0] * W + dir.fSide[1][1];
            const __m128i central = _mm_adds_epi16(_mm_adds_epi16(ad(-u, 0), ad(0, u)), ad(u, 2 * u));
            const __m128i far = _mm_adds_epi16(ad(s1 + u, s1 + 2 * u), ad(s2 + u, s2 + 2 * u));
            const __m128i rawCentral = _mm_adds_epi16(am(-u, u), am(0, 2 * u));
            if (k < 4) {
                const __m128i near = _mm_adds_epi16(_mm_adds_epi16(ad(s1 - u, s1), ad(s1, s1 + u)),
                                                    _mm_adds_epi16(ad(s2 - u, s2), ad(s2, s2 + u)));
                detail[k] = _mm_adds_epi16(_mm_adds_epi16(central, _mm_srai_epi16(near, 1)), _mm_srai_epi16(far, 1));
                const __m128i rawNear = _mm_adds_epi16(am(s1 - u, s1 + u), am(s2 - u, s2 + u));
                const __m128i rawFar = _mm_adds_epi16(am(s1, s1 + 2 * u), am(s2, s2 + 2 * u));
                raw[k] = _mm_adds_epi16(_mm_adds_epi16(rawCentral, _mm_srai_epi16(rawNear, 1)), _mm_srai_epi16(rawFar, 1));
            } else {
                const __m128i near = _mm_adds_epi16(ad(s1, s1 + u), ad(s2, s2 + u));
                detail[k] = _mm_adds_epi16(_mm_adds_epi16(central, near), _mm_srai_epi16(far, 1));
                const __m128i green = _mm_adds_epi16(rawCentral, _mm_adds_epi16(am(s1, s1 + 2 * u), am(s2, s2 + 2 * u)));
                const __m128i site = _mm_adds_epi16(
                    _mm_adds_epi16(rawCentral, _mm_adds_epi16(am(s1, s1 + u), am(s1 + u, s1 + 2 * u))),
                    _mm_adds_epi16(am(s2, s2 + u), am(s2 + u, s2 + 2 * u)));
                raw[k] = Select16(own16, site, green);
            }
        }
        __m128i dmin = detail[0], dmax = detail[0], rmin = raw[0], rmax = raw[0];
        for (int32_t k = 1; k < 8; ++k) {
            dmin = _mm_min_epi16(dmin, detail[k]);
            dmax = _mm_max_epi16(dmax, detail[k]);
            rmin = _mm_min_epi16(rmin, raw[k]);
            rmax = _mm_max_epi16(rmax, raw[k]);
        }
        const __m128i half = _mm_srai_epi16(dmin, 1), spread = _mm_sub_epi16(_mm_srai_epi16(dmax, 1), half);
        const __m128i x = _mm_sub_epi16(
            _mm_adds_epi16(_mm_adds_epi16(_mm_adds_epi16(half, half), half), _mm_srai_epi16(spread, 2)),
            _mm_srai_epi16(spread, 4));
        const __m128i tD = _mm_max_epi16(detailFloor, _mm_max_epi16(x, eight));
        const __m128i xr = _mm_adds_epi16(_mm_srai_epi16(rmax, 1), _mm_and_si128(rmin, _mm_set1_epi16(~1)));
        const __m128i tR = _mm_max_epi16(rawFloor, _mm_max_epi16(xr, eight));
        __m128i chosen[8], bits = _mm_setzero_si128(), count = _mm_setzero_si128();
        __m128i detailBits = _mm_setzero_si128(), detailCount = _mm_setzero_si128();
        for (int32_t k = 0; k < 8; ++k) {
            const __m128i passDetail = _mm_cmplt_epi16(detail[k], tD);
            chosen[k] = _mm_and_si128(passDetail, _mm_cmplt_epi16(raw[k], tR));
            const __m128i bit = _mm_set1_epi16(int16_t(1 << k));
            bits = _mm_or_si128(bits, _mm_and_si128(chosen[k], bit));
            count = _mm_sub_epi16(count, chosen[k]);
            detailBits = _mm_or_si128(detailBits, _mm_and_si128(passDetail, bit));
            detailCount = _mm_sub_epi16(detailCount, passDetail);
        }
        const __m128i none = _mm_cmpeq_epi16(count, _mm_setzero_si128());
        const __m128i all = _mm_set1_epi16(0x08FF);
        auto codeOf = [&](__m128i b, __m128i n) {
            return Select16(_mm_cmpeq_epi16(n, _mm_setzero_si128()), all, _mm_or_si128(b, _mm_slli_epi16(n, 8)));
        };
        const __m128i ownCode = codeOf(bits, count);
        const __m128i greenCode = Select16(none, codeOf(detailBits, detailCount), ownCode);
        // Conditions of the special case, per lane: the smoothest direction axial, 3 to 5 chosen,
        // each chosen detail gradient below twice the smallest, all four axial ones chosen.
        const __m128i effectiveCount = Select16(none, eight, count);
        const __m128i twice = _mm_adds_epi16(dmin, dmin);
        __m128i belowTwice = allOnes;
        for (int32_t k = 0; k < 8; ++k)
            belowTwice = _mm_and_si128(
                belowTwice, _mm_or_si128(_mm_andnot_si128(_mm_or_si128(chosen[k], none), allOnes),
                                         _mm_cmplt_epi16(detail[k], twice)));
        const __m128i axialMin = _mm_min_epi16(_mm_min_epi16(detail[0], detail[1]), _mm_min_epi16(detail[2], detail[3]));
        const __m128i diagonalMin = _mm_min_epi16(_mm_min_epi16(detail[4], detail[5]), _mm_min_epi16(detail[6], detail[7]));
        const __m128i smallestAxial = _mm_andnot_si128(_mm_cmpgt_epi16(axialMin, diagonalMin), allOnes);
        const __m128i countFits =
            _mm_and_si128(_mm_cmpgt_epi16(effectiveCount, _mm_set1_epi16(2)), _mm_cmplt_epi16(effectiveCount, _mm_set1_epi16(6)));
        const __m128i axialChosen =
            _mm_and_si128(_mm_and_si128(chosen[0], chosen[1]), _mm_and_si128(chosen[2], chosen[3]));
        const __m128i candidate =
            _mm_and_si128(_mm_and_si128(smallestAxial, countFits), _mm_and_si128(belowTwice, axialChosen));

        __m128 greens[2];
        __m128i specialCodes[2];
        for (int32_t h = 0; h < 2; ++h) {
            const ptrdiff_t q = p + 4 * h;
            auto widen = [h](__m128i v) {
                return _mm_castsi128_ps(h == 0 ? _mm_unpacklo_epi16(v, v) : _mm_unpackhi_epi16(v, v));
            };
            const float* Q = fRatioGF.data() + q;
            const float* MF = fMosaicF.data() + q;
            const uint16_t* Mq = M + q;
            const __m128 X = Load(MF), one = _mm_set1_ps(1.0f);
            const ptrdiff_t nw = -W - 1, ne = -W + 1, sw = W - 1, se = W + 1;
            auto centre = [&](ptrdiff_t a, ptrdiff_t b, ptrdiff_t x0, ptrdiff_t y0, ptrdiff_t far1, ptrdiff_t far2) {
                const __m128 q1 = Load(Q + far1), q2 = Load(Q + far2);
                const __m128 clamped = ClampPs(Load(Q), _mm_min_ps(_mm_min_ps(q1, q2), one), _mm_max_ps(_mm_max_ps(q1, q2), one));
                return Select(PairMeets(Mq + a, Mq + b, Mq + x0, Mq + y0), Load(Q), clamped);
            };
            const __m128 qB = centre(ne, sw, nw, se, -2 * W - 2, 2 * W + 2);
            const __m128 qA = centre(nw, se, ne, sw, -2 * W + 2, 2 * W - 2);
            const __m128 loA = _mm_min_ps(_mm_min_ps(Load(Q + nw), Load(Q + se)), one);
            const __m128 hiA = _mm_max_ps(_mm_max_ps(Load(Q + nw), Load(Q + se)), one);
            const __m128 loB = _mm_min_ps(_mm_min_ps(Load(Q + ne), Load(Q + sw)), one);
            const __m128 hiB = _mm_max_ps(_mm_max_ps(Load(Q + ne), Load(Q + sw)), one);
            const __m128 halfF = _mm_set1_ps(0.5f);
            __m128 e[8];
            e[0] = _mm_mul_ps(X, Load(fRatioVF.data() + q - W));
            e[1] = _mm_mul_ps(X, Load(fRatioHF.data() + q + 1));
            e[2] = _mm_mul_ps(X, Load(fRatioVF.data() + q + W));
            e[3] = _mm_mul_ps(X, Load(fRatioHF.data() + q - 1));
            e[4] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampPs(Load(Q + ne), loA, hiA), Load(MF + ne)), _mm_mul_ps(X, qB)), halfF);
            e[5] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampPs(Load(Q + se), loB, hiB), Load(MF + se)), _mm_mul_ps(X, qA)), halfF);
            e[6] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampPs(Load(Q + sw), loA, hiA), Load(MF + sw)), _mm_mul_ps(X, qB)), halfF);
            e[7] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampPs(Load(Q + nw), loB, hiB), Load(MF + nw)), _mm_mul_ps(X, qA)), halfF);
            const __m128 noneF = widen(none);
            __m128 sum = _mm_setzero_ps(), lo = _mm_set1_ps(3.0e38f), hi = _mm_set1_ps(-3.0e38f);
            for (int32_t k = 0; k < 8; ++k) {
                const __m128 mask = _mm_or_ps(widen(chosen[k]), noneF);
                sum = _mm_add_ps(sum, _mm_and_ps(mask, e[k]));
                lo = _mm_min_ps(lo, Select(mask, e[k], _mm_set1_ps(3.0e38f)));
                hi = _mm_max_ps(hi, Select(mask, e[k], _mm_set1_ps(-3.0e38f)));
            }
            const __m128 pairsApart =
                _mm_or_ps(_mm_cmplt_ps(_mm_max_ps(e[0], e[2]), _mm_min_ps(e[1], e[3])),
                          _mm_cmplt_ps(_mm_max_ps(e[1], e[3]), _mm_min_ps(e[0], e[2])));
            const __m128 wide = _mm_cmpgt_ps(_mm_sub_ps(hi, lo), _mm_mul_ps(_mm_set1_ps(0.25650555f), sum));
            const __m128 special = _mm_and_ps(_mm_and_ps(widen(candidate), pairsApart), wide);
            __m128 best = e[0], bestDistance = Abs(_mm_sub_ps(e[0], X));
            __m128i bestCode = _mm_set1_epi32(0x0101);
            for (int32_t k = 1; k < 4; ++k) {
                const __m128 distance = Abs(_mm_sub_ps(e[k], X));
                const __m128 closer = _mm_cmplt_ps(distance, bestDistance);
                best = Select(closer, e[k], best);
                bestDistance = Select(closer, distance, bestDistance);
                bestCode = Select16(_mm_castps_si128(closer), _mm_set1_epi32(0x0100 | 1 << k), bestCode);
            }
            const __m128i countF32 = h == 0 ? _mm_unpacklo_epi16(effectiveCount, _mm_setzero_si128())
                                             : _mm_unpackhi_epi16(effectiveCount, _mm_setzero_si128());
            const __m128 mean = _mm_mul_ps(sum, _mm_div_ps(one, _mm_cvtepi32_ps(countF32)));
            greens[h] = _mm_min_ps(Select(special, best, mean), _mm_set1_ps(65534.0f));
            // -1 where the code stays, else the single closest direction.
            const __m128 keep = _mm_or_ps(_mm_andnot_ps(special, _mm_castsi128_ps(_mm_set1_epi32(-1))), _mm_cmpeq_ps(best, X));
            specialCodes[h] = Select16(_mm_castps_si128(keep), _mm_set1_epi32(-1), bestCode);
        }
        const __m128i special16 = _mm_packs_epi32(specialCodes[0], specialCodes[1]);
        const __m128i finalOwn = Select16(_mm_cmpeq_epi16(special16, allOnes), ownCode, special16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fDirections.data() + p), Select16(own16, finalOwn, greenCode));
        for (int32_t h = 0; h < 2; ++h) {
            const __m128 ownLanes = ColumnParity(redRow);
            _mm_storeu_ps(fGreenF.data() + p + 4 * h, Select(ownLanes, greens[h], Load(fMosaicF.data() + p + 4 * h)));
        }
    };
    SplitRow(
        4, width - 5, width, [&](int32_t x0, int32_t y0) { GreenRowAt(row, x0, y0); },
        [&](int32_t c) {
            if ((c & 7) == 0)
                body(c);
        });
}

void CGradientInterpolateSSE2::InterpolateRedRow(int32_t row, int32_t width)
{
    GreenRowSSE2(row, width);
}

void CGradientInterpolateSSE2::InterpolateBlueRow(int32_t row, int32_t width)
{
    GreenRowSSE2(row, width);
}
