// The six-shot interpolation: shots 0 to 3 give full colour at a quarter of the doubled grid,
// shots 4 and 5 green and one other colour at a second quarter. The green pass fills the
// missing greens with direction weights, the red/blue pass the missing reds and blues from the
// greens. Both work on pairs of rows; a band writes only its own rows.
#include "UMultiShot.h"

#include "UDebugManager.h"
#include "UProgress.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

bool MultiShotWideKernels()
{
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

namespace {

#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports the undefined vectors its own AVX-512 intrinsics start from as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define ZR_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl")))

// a / b rounded as a division rounds it, from y, the correctly rounded 1 / b: the product's
// remainder is exact with a fused multiply-add, and one more step lands on the rounded quotient
// (Markstein's theorem; no operand here comes near an overflow or an underflow).
ZR_AVX512 inline __m512d Divide(__m512d a, __m512d b, __m512d y)
{
    const __m512d q = _mm512_mul_pd(a, y);
    return _mm512_fmadd_pd(_mm512_fnmadd_pd(q, b, a), y, q);
}

ZR_AVX512 inline __m512d DivideBy3(__m512d a)
{
    return Divide(a, _mm512_set1_pd(3), _mm512_set1_pd(1.0 / 3));
}

// The greens of eight targets two pixels apart at one of their twelve places: eight samples six
// apart from `at`, as doubles. The masked loads read only those 43 samples.
ZR_AVX512 inline __m512d Greens8(const uint16_t* at)
{
    const __m512i lo = _mm512_loadu_si512(at);
    const __m512i hi = _mm512_maskz_loadu_epi16(__mmask32((1u << 11) - 1), at + 32);
    const __m512i index = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           42, 36, 30, 24, 18, 12, 6, 0);
    const __m128i samples = _mm512_castsi512_si128(_mm512_permutex2var_epi16(lo, index, hi));
    return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(samples));
}

// The relative spread of N greens in eight lanes, each lane as the plain form computes it: the
// truncated mean of the whole-number sum, the sum of squared differences (whole numbers below
// 2^35, exact in any order), its root, by the count, by the mean + 1.
template <int N>
ZR_AVX512 inline __m512d Spread8(const __m512d (&g)[N])
{
    __m512d sum = g[0];
    for (int i = 1; i < N; ++i)
        sum = _mm512_add_pd(sum, g[i]);
    const __m512d one = _mm512_set1_pd(1);
    __m512d mean;
    if constexpr (N == 3) {
        // A product with 1/3 floored lies at most one off; the exact multiples set it right.
        const __m512d three = _mm512_set1_pd(3);
        mean = _mm512_roundscale_pd(_mm512_mul_pd(sum, _mm512_set1_pd(1.0 / 3)), _MM_FROUND_TO_NEG_INF);
        const __m512d times = _mm512_mul_pd(mean, three);
        mean = _mm512_mask_sub_pd(mean, _mm512_cmp_pd_mask(times, sum, _CMP_GT_OQ), mean, one);
        mean = _mm512_mask_add_pd(mean, _mm512_cmp_pd_mask(_mm512_add_pd(times, three), sum, _CMP_LE_OQ), mean, one);
    } else {
        mean = _mm512_roundscale_pd(_mm512_mul_pd(sum, _mm512_set1_pd(1.0 / N)), _MM_FROUND_TO_NEG_INF);
    }
    __m512d squares = _mm512_setzero_pd();
    for (int i = 0; i < N; ++i) {
        const __m512d d = _mm512_sub_pd(mean, g[i]);
        squares = _mm512_add_pd(squares, _mm512_mul_pd(d, d));
    }
    __m512d root = _mm512_sqrt_pd(squares);
    root = N == 3 ? DivideBy3(root) : _mm512_mul_pd(root, _mm512_set1_pd(1.0 / N));
    return _mm512_div_pd(root, _mm512_add_pd(mean, one));
}

// The estimates of eight missing greens at `green` (the green sample of the first target) and
// every second pixel after it, none of them near a marked column and none mirrored: the plain
// form's weights and estimate in each lane, operation for operation.
// `column` carries the spread of the greens in the column right of each target (rows -2, 0 and
// 2) from one call to the next: with `carried` set it holds those of the eight targets 16 pixels
// to the left, whose last is the spread left of this call's first target.
// Likewise `above`, if not null, holds the spreads of the row above each target (columns -2, 0
// and 2), as the targets two rows up found them below themselves; those below go to `below`.
// With `estimates` the unrounded estimates go there too.
ZR_AVX512 void EstimateGreens8(uint16_t* green, int64_t stride, double offset, double column[8], bool carried,
                               const double* above, double* below, double* estimates = nullptr)
{
    // (Lambdas do not take the function's target, so the places are spelt out.)
    const uint16_t *up2 = green - 2 * stride, *up = green - stride, *down = green + stride, *down2 = green + 2 * stride;
    const __m512d g0 = Greens8(up2 - 3), g1 = Greens8(up2 + 3), g2 = Greens8(up - 6), g3 = Greens8(up);
    const __m512d g4 = Greens8(up + 6), g5 = Greens8(green - 3), g6 = Greens8(green + 3), g7 = Greens8(down - 6);
    const __m512d g8 = Greens8(down), g9 = Greens8(down + 6), g10 = Greens8(down2 - 3), g11 = Greens8(down2 + 3);
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d top = above ? _mm512_loadu_pd(above) : Spread8<3>({g2, g3, g4});
    const __m512d bottom = Spread8<3>({g7, g8, g9});
    _mm512_storeu_pd(below, bottom);
    const __m512d h = DivideBy3(_mm512_add_pd(_mm512_add_pd(top, Spread8<2>({g5, g6})), bottom));
    const __m512d right = Spread8<3>({g1, g6, g11});
    const __m512d left = carried ? _mm512_castsi512_pd(_mm512_alignr_epi64(
                                       _mm512_castpd_si512(right), _mm512_castpd_si512(_mm512_load_pd(column)), 7))
                                 : Spread8<3>({g0, g5, g10});
    _mm512_store_pd(column, right);
    const __m512d v = DivideBy3(_mm512_add_pd(_mm512_add_pd(Spread8<2>({g3, g8}), left), right));
    const __m512d f =
        _mm512_mul_pd(_mm512_add_pd(Spread8<4>({g2, g5, g8, g11}), Spread8<4>({g0, g3, g6, g9})), half);
    const __m512d r =
        _mm512_mul_pd(_mm512_add_pd(Spread8<4>({g4, g6, g8, g10}), Spread8<4>({g1, g3, g5, g7})), half);
    const __mmask8 flat = _mm512_cmp_pd_mask(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(h, v), f), r),
                                             _mm512_set1_pd(0.0001), _CMP_LE_OQ);
    const __m512d epsilon = _mm512_set1_pd(1.0 / (1 << 23)), c = _mm512_set1_pd(offset);
    const __m512d cv = _mm512_sub_pd(c, v), ch = _mm512_sub_pd(c, h);
    __m512d w0 = _mm512_max_pd(_mm512_sub_pd(cv, f), epsilon), w1 = _mm512_max_pd(_mm512_sub_pd(ch, r), epsilon);
    __m512d w2 = _mm512_max_pd(_mm512_sub_pd(ch, f), epsilon), w3 = _mm512_max_pd(_mm512_sub_pd(cv, r), epsilon);
    const __m512d total = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(w0, w1), w2), w3);
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1);
    const __m512d inverse = _mm512_div_pd(one, total);
    w0 = _mm512_min_pd(_mm512_max_pd(Divide(w0, total, inverse), zero), one);
    w1 = _mm512_min_pd(_mm512_max_pd(Divide(w1, total, inverse), zero), one);
    w2 = _mm512_min_pd(_mm512_max_pd(Divide(w2, total, inverse), zero), one);
    w3 = _mm512_min_pd(_mm512_max_pd(Divide(w3, total, inverse), zero), one);
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(w0, w1), w2), w3);
    const __mmask8 over = _mm512_cmp_pd_mask(sum, _mm512_set1_pd(1.0001), _CMP_GT_OQ);
    if (over) {
        w0 = _mm512_mask_div_pd(w0, over, w0, sum);
        w1 = _mm512_mask_div_pd(w1, over, w1, sum);
        w2 = _mm512_mask_div_pd(w2, over, w2, sum);
        w3 = _mm512_mask_div_pd(w3, over, w3, sum);
    }
    const __m512d quarter = _mm512_set1_pd(0.25);
    w0 = _mm512_mask_mov_pd(w0, flat, quarter);
    w1 = _mm512_mask_mov_pd(w1, flat, quarter);
    w2 = _mm512_mask_mov_pd(w2, flat, quarter);
    w3 = _mm512_mask_mov_pd(w3, flat, quarter);
    __m512d estimate = _mm512_add_pd(_mm512_mul_pd(w0, g3), _mm512_mul_pd(w1, g5));
    estimate = _mm512_add_pd(_mm512_add_pd(estimate, _mm512_mul_pd(w2, g6)), _mm512_mul_pd(w3, g8));
    if (estimates)
        _mm512_storeu_pd(estimates, estimate);
    estimate = _mm512_min_pd(_mm512_max_pd(estimate, zero), _mm512_set1_pd(65535));
    alignas(32) int32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), _mm512_cvttpd_epi32(estimate));
    for (int32_t i = 0; i < 8; ++i)
        green[i * 6] = uint16_t(values[i]);
}
// Where the green and one colour of eight pixels four apart lie among 87 samples from the first
// pixel's red: lanes 0..5 (green) and 8..13 (colour) in the first 64, lanes 6, 7, 14 and 15 in
// the rest.
struct sColorIndex {
    uint16_t fFirst[32], fRest[32];

    explicit sColorIndex(int32_t channel) : fFirst(), fRest()
    {
        for (int32_t i = 0; i < 8; ++i) {
            uint16_t* to = i < 6 ? fFirst : fRest;
            const int32_t base = i < 6 ? 12 * i : 12 * i - 64;
            to[i] = uint16_t(base + 1);
            to[i + 8] = uint16_t(base + channel);
        }
    }
};

// The green and one colour (0 or 2) of eight pixels four apart from `pixel`, as doubles; the
// loads end at the last sample used.
ZR_AVX512 inline void GreenAndColor8(const uint16_t* pixel, const sColorIndex& where, __m512d& green, __m512d& color)
{
    const __m512i first = _mm512_loadu_si512(pixel), second = _mm512_loadu_si512(pixel + 32);
    const __m512i rest = _mm512_maskz_loadu_epi16(__mmask32((1u << 23) - 1), pixel + 64);
    __m512i samples = _mm512_permutex2var_epi16(first, _mm512_loadu_si512(where.fFirst), second);
    samples = _mm512_mask_permutexvar_epi16(samples, __mmask32(0xC0C0), _mm512_loadu_si512(where.fRest), rest);
    const __m512i wide = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(samples));
    green = _mm512_cvtepi32_pd(_mm512_castsi512_si256(wide));
    color = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(wide, 1));
}

// One colour of eight pixels four apart from `target` from the neighbours at the given sample
// offsets, in the plain form's order of operations: the sum of the neighbours' green-to-colour
// ratios, the pixel's green times their count divided by it.
// The eight values go to `values` (whole numbers 0..65535), not to the buffer: the caller
// writes a row's values once all are estimated, so that no load waits on a narrow store to the
// samples it spans.
ZR_AVX512 void EstimateColor8(const uint16_t* target, int32_t channel, const int64_t* offsets, int32_t count,
                              uint16_t values[8])
{
    static const sColorIndex red(0), blue(2);
    const sColorIndex& where = channel == 0 ? red : blue;
    const __m512d one = _mm512_set1_pd(1);
    __m512d denominator = _mm512_setzero_pd(), green, color;
    for (int32_t i = 0; i < count; ++i) {
        GreenAndColor8(target + offsets[i], where, green, color);
        denominator = _mm512_add_pd(denominator, _mm512_div_pd(_mm512_add_pd(green, one), _mm512_add_pd(color, one)));
    }
    GreenAndColor8(target, where, green, color);
    __m512d value = _mm512_div_pd(_mm512_mul_pd(green, _mm512_set1_pd(double(count))), denominator);
    value = _mm512_min_pd(_mm512_max_pd(value, _mm512_setzero_pd()), _mm512_set1_pd(65535));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values), _mm256_cvtepi32_epi16(_mm512_cvttpd_epi32(value)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

struct sPass {
    CMultiShot& fMerge;
    uint16_t* fBase;                // row fLo of the rows worked on
    int64_t fStride;
    int32_t fWidth, fHeight;
    int32_t fRotation;
    bool fLayout;                   // shot 0 at (0, -2)
    int32_t fLo, fHi;               // the rows held at fBase
    const std::vector<uint8_t>* fColumns;
    const std::vector<uint8_t>* fRows;
    bool fVector;                   // the green weights' vector form
    bool fWide;                     // eight green targets or colour visits at once

    sPass(CMultiShot& merge, int32_t rotation, uint16_t* base, int64_t stride, int32_t lo, int32_t hi)
        : fMerge(merge), fBase(base), fStride(stride), fWidth(merge.fWidth), fHeight(merge.fHeight),
          fRotation(rotation), fLayout(merge.fShots[0].fX == 0 && merge.fShots[0].fY == -2), fLo(lo), fHi(hi),
          fColumns(merge.fColumnMap.size() == size_t(merge.fWidth) ? &merge.fColumnMap : nullptr),
          fRows(merge.fRowMap.size() == size_t(merge.fHeight) ? &merge.fRowMap : nullptr),
          fVector(UseVectorKernels())
    {
#if defined(__x86_64__)
        fWide = fVector && MultiShotWideKernels();
        if (fWide)
            for (int32_t parity = 0; parity < 2; ++parity) {
                fBelow[parity].assign(size_t(fWidth / 2 + 8), 0.0);
                fBelowRow[parity].assign(size_t(fWidth / 2 + 8), std::numeric_limits<int32_t>::min());
            }
#else
        fWide = false;
#endif
    }

    // Neighbours beyond an edge are mirrored across the target.
    int32_t MirrorX(int32_t x, int32_t from) const
    {
        return x < 0 || x >= fWidth ? std::clamp(2 * from - x, 0, fWidth - 1) : x;
    }
    int32_t MirrorY(int32_t y, int32_t from) const
    {
        return y < 0 || y >= fHeight ? std::clamp(2 * from - y, 0, fHeight - 1) : y;
    }
    uint16_t* Pixel(int32_t x, int32_t y) const { return fBase + (y - fLo) * fStride + int64_t(x) * 3; }
    int32_t Get(int32_t x, int32_t y, int32_t channel) const { return Pixel(x, y)[channel]; }
    // The sample of neighbour (x, y) of a target at (tx, ty), mirrored at the edges.
    int32_t At(int32_t x, int32_t y, int32_t tx, int32_t ty, int32_t channel) const
    {
        return Get(MirrorX(x, tx), MirrorY(y, ty), channel);
    }
    bool Owns(int32_t y) const { return y >= fLo && y < fHi; }
    void Set(int32_t x, int32_t y, int32_t channel, int32_t value) const
    {
        if (Owns(y) && x >= 0 && x < fWidth)
            Pixel(x, y)[channel] = uint16_t(std::clamp(value, 0, 65535));
    }
    void CopyPixel(int32_t toX, int32_t toY, int32_t fromX, int32_t fromY) const
    {
        if (Owns(toY) && toX >= 0 && toX < fWidth && fromX >= 0 && fromX < fWidth && Owns(fromY))
            std::copy_n(Pixel(fromX, fromY), 3, Pixel(toX, toY));
    }
    void CopyRow(int32_t to, int32_t from) const
    {
        if (Owns(to) && Owns(from))
            std::copy_n(Pixel(0, from), size_t(fWidth) * 3, Pixel(0, to));
    }
    bool Column(int32_t x) const { return fColumns && x >= 0 && x < fWidth && (*fColumns)[size_t(x)] != 0; }
    bool Row(int32_t y) const { return fRows && y >= 0 && y < fHeight && (*fRows)[size_t(y)] != 0; }

    // ---- Greens ----

    int32_t MeanGreen(std::initializer_list<std::pair<int32_t, int32_t>> at, int32_t tx, int32_t ty) const
    {
        int64_t sum = 0;
        for (const auto& p : at)
            sum += At(p.first, p.second, tx, ty, 1);
        return int32_t(sum / int64_t(at.size()));
    }

    // The greens at (x, y - 1) and (x, y + 1) of a lone marked column x, from the columns beside it.
    void RebuildColumnGreens(int32_t x, int32_t y) const
    {
        const bool four = Column(x - 2) || Column(x + 2);
        for (int32_t dy : {-1, 1}) {
            const int32_t r = y + dy;
            const int32_t value = four ? MeanGreen({{x - 1, r - 1}, {x + 1, r - 1}, {x - 1, r + 1}, {x + 1, r + 1}}, x, y)
                                       : MeanGreen({{x - 1, r - 1}, {x + 1, r - 1}, {x - 1, r + 1}, {x + 1, r + 1},
                                                    {x - 2, r}, {x + 2, r}},
                                                   x, y);
            Set(x, r, 1, value);
        }
    }

    // The missing green at (x, y).
    void EstimateGreen(int32_t x, int32_t y) const
    {
        if (x >= 2 && x + 2 < fWidth && y >= 2 && y + 2 < fHeight) {
            // Inside, no neighbour is mirrored.
            const uint16_t* at = Pixel(x, y) + 1;
            const int64_t stride = fStride;
            EstimateGreenAt(x, y, [at, stride](int32_t dx, int32_t dy) { return int32_t(at[dy * stride + dx * 3]); });
        } else {
            EstimateGreenAt(x, y, [this, x, y](int32_t dx, int32_t dy) { return At(x + dx, y + dy, x, y, 1); });
        }
    }

    template <typename Green>
    void EstimateGreenAt(int32_t x, int32_t y, Green g) const
    {
        const int32_t h = (g(-1, 0) + g(1, 0)) / 2, v = (g(0, -1) + g(0, 1)) / 2;
        bool useH = true, useV = true;
        int32_t hv = h;
        if (fColumns) {
            if (Column(x))
                useV = false;
            if (Column(x + 1)) {
                if (Column(x - 1))
                    useH = false;
                else
                    hv = g(-1, 0);
            } else if (Column(x - 1)) {
                hv = g(1, 0);
            }
        }
        int32_t value = 65535;
        if (useH && useV) {
            const int32_t greens[12] = {g(-1, -2), g(1, -2), g(-2, -1), g(0, -1), g(2, -1), g(-1, 0),
                                        g(1, 0),   g(-2, 1), g(0, 1),   g(2, 1),  g(-1, 2), g(1, 2)};
            double w[4];
            if (fVector)
                fMerge.ComputeGreenWeightsVector(greens, w);
            else
                fMerge.ComputeGreenWeights(greens, w);
            const double estimate = w[0] * g(0, -1) + w[1] * g(-1, 0) + w[2] * g(1, 0) + w[3] * g(0, 1);
            value = int32_t(std::clamp(estimate, 0.0, 65535.0));
        } else if (useH) {
            value = hv;
        } else if (useV) {
            value = v;
        }
        Set(x, y, 1, value);
    }

    // Rebuilds the greens of a marked output row, every second pixel from `from`.
    void SixShotRepairGreenRow(int32_t y, int32_t from) const
    {
        for (int32_t x = from; x < fWidth; x += 2) {
            const int32_t left = x - 1 < 0 ? x + 1 : x - 1, right = x + 1 >= fWidth ? x - 1 : x + 1;
            const int64_t sum = int64_t(Get(left, y - 1, 1)) + Get(right, y - 1, 1) + Get(x, y - 2, 1) +
                                Get(left, y + 1, 1) + Get(right, y + 1, 1) + Get(x, y + 2, 1);
            Set(x, y, 1, int32_t(sum / 6));
        }
    }

    // The main-part step of a target: rebuilds of lone marked columns, then the estimate.
    void GreenTarget(int32_t x, int32_t y, bool oddRow) const
    {
        if (Column(x + 2) && !Column(x + 1) && !Column(x + 3))
            RebuildColumnGreens(x + 2, y);
        if (oddRow && Column(x + 1) && !Column(x) && !Column(x + 2)) {
            const int32_t r = y + 2;    // the green at (x + 1, y + 2)
            const int32_t value = Column(x - 1) || Column(x + 3)
                                      ? MeanGreen({{x, r - 1}, {x + 2, r - 1}, {x, r + 1}, {x + 2, r + 1}}, x, y)
                                      : MeanGreen({{x, r - 1}, {x + 2, r - 1}, {x, r + 1}, {x + 2, r + 1},
                                                   {x - 1, r}, {x + 3, r}},
                                                  x, y);
            Set(x + 1, r, 1, value);
        }
        EstimateGreen(x, y);
    }

    // Whole pixels of row y + 1 copied before the ends of row y are estimated.
    void GreenEdgeCopy(int32_t y, bool border, bool leftEnd) const
    {
        const int32_t below = y + 1, c = y % 4;
        if (below >= fHeight)
            return;
        if (fRotation == 0 && leftEnd) {
            const bool odd = !border && c % 2 == 1;
            const int32_t redGreen = odd ? 3 : 2, blue = odd ? 3 : 4;
            for (int32_t x = 0; x < 3; ++x) {
                Set(x, below, 0, Get(redGreen, below, 0));
                Set(x, below, 1, Get(redGreen, below, 1));
                Set(x, below, 2, Get(blue, below, 2));
            }
        } else if (fRotation == 90 && !fLayout && leftEnd) {
            const int32_t from = border || c % 2 == 1 ? 2 : 3;
            CopyPixel(0, below, from, below);
            CopyPixel(1, below, from, below);
        } else if (fRotation == 270 && !fLayout && !leftEnd) {
            const int32_t from = border || c % 2 == 1 ? fWidth - 4 : fWidth - 3;
            CopyPixel(fWidth - 2, below, from, below);
            CopyPixel(fWidth - 1, below, from, below);
        } else if (fRotation == 270 && !fLayout && leftEnd && !border && y % 2 == 0 && y >= 2 && y + 2 < fHeight) {
            Set(0, below, 1, Get(1, y - 2, 1));
            Set(2, below, 1, (Get(1, y + 2, 1) + Get(1, y - 2, 1)) / 2);
        }
    }

    // The two ends of a row: targets of the row's phase before 4 and from `rightFrom` on.
    void SixShotInterpolGreenLeftRight(int32_t y, bool oddRow, bool leftEnd, int32_t rightFrom) const
    {
        if (leftEnd) {
            GreenEdgeCopy(y, false, true);
            for (int32_t x = oddRow ? 1 : 0; x < (oddRow ? 3 : 4); x += 2)
                EstimateGreen(x, y);
        } else {
            if (fRotation == 270)
                GreenEdgeCopy(y, false, false);
            for (int32_t x = rightFrom; x < fWidth; x += 2)
                EstimateGreen(x, y);
        }
    }

    // Whether a column from `first` to `last` is marked.
    bool ColumnsNear(int32_t first, int32_t last) const
    {
        if (!fColumns)
            return false;
        first = std::max(first, 0);
        last = std::min(last, fWidth - 1);
        for (int32_t x = first; x <= last; ++x)
            if ((*fColumns)[size_t(x)] != 0)
                return true;
        return false;
    }

    void GreenRow(int32_t y, bool oddRow) const
    {
        const int32_t quarter = fWidth / 4 * 4;
        const int32_t first = oddRow ? 3 : 4, end = oddRow ? quarter - 5 : quarter - 4;
        SixShotInterpolGreenLeftRight(y, oddRow, true, 0);
        int32_t x = first;
#if defined(__x86_64__)
        // Eight targets at once where no marked column lies near enough to rebuild greens or
        // change a rule: the targets of a row read only greens that the pass does not write.
        if (fWide) {
            alignas(64) double column[8];
            bool carried = false;
            while (x + 14 < end) {
                if (ColumnsNear(x - 4, x + 18)) {
                    GreenTarget(x, y, oddRow);
                    x += 2;
                    carried = false;
                    continue;
                }
                // The spreads of row y + 1 that the targets of row y - 1 at the same places left.
                int32_t& tag = fBelowRow[size_t(y & 1)][size_t(x / 2)];
                double* spreads = fBelow[size_t(y & 1)].data() + x / 2;
                EstimateGreens8(Pixel(x, y) + 1, fStride, fMerge.fVcOffset, column, carried,
                                tag == y - 2 ? spreads : nullptr, spreads);
                tag = y;
                carried = true;
                x += 16;
            }
        }
#endif
        for (; x < end; x += 2)
            GreenTarget(x, y, oddRow);
        SixShotInterpolGreenLeftRight(y, oddRow, false, end);
    }

    // Border rows first .. end - 1; `phaseRow` is a row of the even phase.
    void SixShotInterpolGreenTopBot(int32_t first, int32_t end, int32_t phaseRow, bool top) const
    {
        const bool skipFirst = (fRotation == 90 || fRotation == 270) && !fLayout;
        for (int32_t y = first; y < end; ++y) {
            if (fRotation == 0 && top)
                GreenEdgeCopy(y, true, true);
            else if (fRotation == 90 && !fLayout)
                GreenEdgeCopy(y, true, true);
            else if (fRotation == 270 && !fLayout && top)
                GreenEdgeCopy(y, true, false);
            if (skipFirst && y == first)
                continue;
            const bool oddRow = std::abs(y - phaseRow) % 2 == 1;
            for (int32_t x = oddRow ? 1 : 0; x < fWidth; x += 2)
                EstimateGreen(x, y);
        }
    }

    // ---- Reds and blues ----

    enum eSide { kLeft, kUpper, kRight, kLower };

    // One step of a visit: a colour of (x, y) from the listed neighbours, or of (x + 1, y) from
    // its four diagonal neighbours.
    struct sStep {
        bool fDiagonal = false;
        int32_t fChannel = 0;
        int32_t fCount = 0;
        eSide fSides[4] = {};
    };
    // The steps of one visit, in their order.
    struct sVisit {
        sStep fSteps[3];
        int32_t fCount = 0;
        void Color(int32_t channel, std::initializer_list<eSide> sides)
        {
            sStep& step = fSteps[fCount++];
            step.fChannel = channel;
            for (eSide side : sides)
                step.fSides[step.fCount++] = side;
        }
        void Diagonal(int32_t channel)
        {
            sStep& step = fSteps[fCount++];
            step.fDiagonal = true;
            step.fChannel = channel;
        }
    };

    // Colour `channel` at (x, y) from the listed neighbours.
    void EstimateColor(int32_t x, int32_t y, int32_t channel, const eSide* sides, int32_t count) const
    {
        if (x < 0 || x >= fWidth)
            return;
        double denominator = 0;
        for (int32_t i = 0; i < count; ++i) {
            const eSide side = sides[i];
            const int32_t nx = side == kLeft ? x - 1 : side == kRight ? x + 1 : x;
            const int32_t ny = side == kUpper ? y - 1 : side == kLower ? y + 1 : y;
            denominator += (At(nx, ny, x, y, 1) + 1.0) / (At(nx, ny, x, y, channel) + 1.0);
        }
        const double value = Get(x, y, 1) * double(count) / denominator;
        Set(x, y, channel, int32_t(std::clamp(value, 0.0, 65535.0)));
    }

    // One colour of (x + 1, y) from its four diagonal neighbours.
    void EstimateDiagonal(int32_t x, int32_t y, int32_t channel) const
    {
        const int32_t cx = x + 1;
        if (cx >= fWidth)
            return;
        double denominator = 0;
        for (int32_t dy : {-1, 1})
            for (int32_t dx : {-1, 1})
                denominator += (At(cx + dx, y + dy, cx, y, 1) + 1.0) / (At(cx + dx, y + dy, cx, y, channel) + 1.0);
        const double value = Get(cx, y, 1) * 4.0 / denominator;
        Set(cx, y, channel, int32_t(std::clamp(value, 0.0, 65535.0)));
    }

    void Apply(const sVisit& visit, int32_t x, int32_t y) const
    {
        for (int32_t i = 0; i < visit.fCount; ++i) {
            const sStep& step = visit.fSteps[i];
            if (step.fDiagonal)
                EstimateDiagonal(x, y, step.fChannel);
            else
                EstimateColor(x, y, step.fChannel, step.fSides, step.fCount);
        }
    }

    int32_t Phase() const { return fMerge.fShots[0].fX & 2; }

    sVisit EvenVisit(int32_t x, int32_t phaseRow) const
    {
        sVisit v;
        const int32_t P = Phase(), p = ((x + fMerge.fPatternShiftX - P + 2) % 4 + 4) % 4;
        const int32_t q = (((P ^ 3) + phaseRow + fMerge.fPatternShiftY) % 4 + 4) % 4;
        if (fRotation == 0 || (fRotation == 90 && fLayout)) {
            if (p == 2) {
                v.Color(0, {kLeft, kUpper, kRight, kLower});
                v.Color(2, {kLeft, kRight});
            } else if (p == 0) {
                v.Color(0, {kLeft, kRight});
                v.Color(2, {kLeft, kUpper, kRight, kLower});
            }
        } else if (fRotation == 180) {
            if (p == 1) {
                v.Color(0, {kLeft, kUpper, kRight, kLower});
                v.Color(2, {kLeft, kRight});
            } else if (p == 3) {
                v.Color(0, {kLeft, kRight});
                v.Color(2, {kLeft, kUpper, kRight, kLower});
            }
        } else if (fRotation == 90) {
            if (q == 3) {
                v.Color(0, {kLeft, kUpper, kRight, kLower});
                v.Color(2, {kUpper, kLower});
                v.Diagonal(2);
            } else if (q == 1) {
                v.Color(0, {kUpper, kLower});
                v.Color(2, {kLeft, kUpper, kRight, kLower});
                v.Diagonal(0);
            }
        } else {
            if (q == 1) {
                v.Color(0, {kRight, kLeft, kLower});
                v.Color(2, {kLeft, kUpper, kRight});
            } else if (q == 3) {
                v.Color(0, {kLeft, kUpper, kRight});
                v.Color(2, {kRight, kLeft, kLower});
            }
        }
        return v;
    }

    sVisit OddVisit(int32_t x, int32_t phaseRow) const
    {
        sVisit v;
        const int32_t P = Phase(), a = ((x + fMerge.fPatternShiftX - P + 2) % 4 + 4) % 4;
        const int32_t q1 = ((((P ^ 3) + phaseRow + fMerge.fPatternShiftY) % 4 + 4) % 4 + 1) % 4;
        if (fRotation == 0 || (fRotation == 90 && fLayout)) {
            if (a == 3) {
                v.Color(0, {kUpper, kLower});
                v.Color(2, {kRight, kUpper, kLower});
                v.Diagonal(0);
            } else if (a == 1) {
                v.Color(0, {kUpper, kRight, kLower});
                v.Color(2, {kLower, kUpper});
                v.Diagonal(2);
            }
        } else if (fRotation == 180) {
            if (a == 0) {
                v.Color(0, {kUpper, kRight, kLower});
                v.Color(2, {kLower, kUpper});
                v.Diagonal(2);
            } else if (a == 2) {
                v.Color(0, {kUpper, kLower});
                v.Color(2, {kRight, kUpper, kLower});
                v.Diagonal(0);
            }
        } else if (fRotation == 90) {
            if (q1 == 2) {
                v.Color(0, {kRight, kLeft});
                v.Color(2, {kLeft, kUpper, kRight});
            } else if (q1 == 0) {
                v.Color(0, {kLeft, kUpper, kRight});
                v.Color(2, {kRight, kLeft});
            }
        } else {
            if (q1 == 2) {
                v.Color(0, {kUpper, kRight, kLower});
                v.Color(2, {kLower, kUpper});
                v.Diagonal(2);
            } else if (q1 == 0) {
                v.Color(0, {kUpper, kLower});
                v.Color(2, {kRight, kUpper, kLower});
                v.Diagonal(0);
            }
        }
        return v;
    }

    // Eight visits of one kind, four pixels apart from (x, y), inside the buffer's ring.
    void ApplyWide(const sVisit& visit, int32_t x, int32_t y) const;

    // Values of eight pixels four apart from fTarget, waiting to be written.
    struct sPending {
        uint16_t* fTarget;
        uint16_t fValues[8];
    };
    mutable std::vector<sPending> fPending;
    // Per row parity: the spreads below the wide targets of the last row, by target column / 2,
    // and at each first target's place that row.
    mutable std::vector<double> fBelow[2];
    mutable std::vector<int32_t> fBelowRow[2];

    // A whole row of the pass, the ends included; `phaseRow` is the even-phase row of its pair.
    void ColorRow(int32_t y, bool oddRow, int32_t phaseRow, int32_t firstColumn) const
    {
        auto visit = [this, oddRow, phaseRow](int32_t x) {
            return oddRow ? OddVisit(x, phaseRow) : EvenVisit(x, phaseRow);
        };
        int32_t x = oddRow ? (firstColumn + 1) % 2 : firstColumn % 2;
#if defined(__x86_64__)
        if (fWide && y >= 1 && y + 1 < fHeight) {
            for (; x < 1; x += 2)
                Apply(visit(x), x, y);
            // A visit reads its neighbours one pixel away (two for the diagonal colour) and
            // writes its own pixel and the one to its right; no visit of a row reads what
            // another writes except through the mirror at the row's ends. So the middle goes in
            // blocks of sixteen visits, eight of each kind, the kinds repeating every 4 pixels.
            const sVisit first = visit(x), second = visit(x + 2);
            fPending.clear();
            for (; x + 30 <= fWidth - 3; x += 32) {
                ApplyWide(first, x, y);
                ApplyWide(second, x + 2, y);
            }
            for (const sPending& pending : fPending)
                for (int32_t i = 0; i < 8; ++i)
                    pending.fTarget[i * 12] = pending.fValues[i];
        }
#endif
        for (; x < fWidth; x += 2)
            Apply(visit(x), x, y);
    }
};

#if defined(__x86_64__)
void sPass::ApplyWide(const sVisit& visit, int32_t x, int32_t y) const
{
    uint16_t* pixel = Pixel(x, y);
    for (int32_t i = 0; i < visit.fCount; ++i) {
        const sStep& step = visit.fSteps[i];
        int64_t offsets[4];
        if (step.fDiagonal) {
            const int64_t around[4] = {-fStride - 3, -fStride + 3, fStride - 3, fStride + 3};
            fPending.push_back({pixel + 3 + step.fChannel, {}});
            EstimateColor8(pixel + 3, step.fChannel, around, 4, fPending.back().fValues);
        } else {
            for (int32_t k = 0; k < step.fCount; ++k) {
                const eSide side = step.fSides[k];
                offsets[k] = side == kLeft ? -3 : side == kRight ? 3 : side == kUpper ? -fStride : fStride;
            }
            fPending.push_back({pixel + step.fChannel, {}});
            EstimateColor8(pixel, step.fChannel, offsets, step.fCount, fPending.back().fValues);
        }
    }
}
#endif

int32_t RoundDown4(int32_t row)
{
    return row - row % 4;
}

// On rows divisible by 100: the progress and the cancel question, whose last answer counts.
void Report(CProgress* progress, int32_t row, int32_t start, int32_t end, bool& answer)
{
    if (!progress || row % 100 != 0)
        return;
    progress->SetFraction(end > start ? double(row - start) / double(end - start) : 1.0);
    answer = progress->IsCancelled();
}

bool IsQuarterTurn(int32_t rotation)
{
    return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

bool GreenPass(const sPass& pass, CProgress* progress, int32_t firstRow, int32_t endRow, bool firstBand,
               bool lastBand)
{
    const int32_t H = pass.fHeight, rotation = pass.fRotation;
    const int32_t f4 = std::max(4, RoundDown4(firstRow));
    int32_t start = f4;
    if ((rotation == 90 || rotation == 270) && !pass.fLayout)
        start = firstRow == 0 ? 5 : std::max(5, RoundDown4(firstRow) - 3);
    const int32_t end = endRow == H ? H - 4 : endRow;
    if (firstBand) {
        if (rotation == 90 && !pass.fLayout) {
            pass.CopyRow(0, 4);
            pass.CopyRow(1, 3);
        }
        pass.SixShotInterpolGreenTopBot(0, start, start, true);
    }
    bool cancelled = false;
    for (int32_t r = start; r < end; r += 2) {
        Report(progress, r, start, end, cancelled);
        if (pass.Row(r + 2))
            pass.SixShotRepairGreenRow(r + 2, 3);
        pass.GreenRow(r, false);
        if (r + 1 < end) {
            Report(progress, r + 1, start, end, cancelled);
            if (pass.Row(r + 3))
                pass.SixShotRepairGreenRow(r + 3, 2);
            pass.GreenRow(r + 1, true);
        }
    }
    if (lastBand && !cancelled) {
        if (rotation == 0) {
            pass.CopyRow(H - 3, H - 5);
            pass.CopyRow(H - 2, H - 4);
            pass.CopyRow(H - 1, H - 5);
        } else if (rotation == 270) {
            pass.CopyRow(H - 3, H - 7);
            pass.CopyRow(H - 2, H - 4);
            pass.CopyRow(H - 1, H - 5);
        }
        pass.SixShotInterpolGreenTopBot(end, H, start, false);
    }
    return cancelled;
}

bool RedBluePass(const sPass& pass, CProgress* progress, int32_t firstRow, int32_t endRow, bool firstBand,
                 bool lastBand)
{
    const int32_t H = pass.fHeight, rotation = pass.fRotation;
    const int32_t f4 = RoundDown4(firstRow);
    int32_t start = std::max(4, f4), firstColumn = 4;
    if (rotation == 90 && !pass.fLayout) {
        start = firstRow == 0 ? 6 : std::max(6, f4 - 2);
        firstColumn = 5;
    } else if (rotation == 180) {
        start = firstRow == 0 ? 5 : std::max(5, f4 - 3);
        firstColumn = 5;
    } else if (rotation == 270) {
        start = firstRow == 0 ? 6 : std::max(6, f4 - 2);
        firstColumn = 5;
    }
    const int32_t end = endRow == H ? H - 4 : endRow;
    // Rows before the start and from the end on take the phase of the pairs.
    auto borderRow = [&](int32_t y) {
        const bool odd = std::abs(y - start) % 2 == 1;
        pass.ColorRow(y, odd, odd ? y - 1 : y, firstColumn);
    };
    if (firstBand)
        for (int32_t y = 0; y < start; ++y)
            borderRow(y);
    bool cancelled = false;
    for (int32_t r = start; r < end; r += 2) {
        Report(progress, r, start, end, cancelled);
        pass.ColorRow(r, false, r, firstColumn);
        if (r + 1 < end) {
            Report(progress, r + 1, start, end, cancelled);
            pass.ColorRow(r + 1, true, r, firstColumn);
        }
    }
    if (lastBand && !cancelled)
        for (int32_t y = end; y < H; ++y)
            borderRow(y);
    return cancelled;
}

// A band works on its own copy of its rows and the rows around them, taken from the buffer as it
// was before the pass, and starts a few pairs early so that what the rows before it do to its
// rows is done again; only its own rows are written back. One band alone, and a band from the top
// (nothing before it to replay) reading the buffer itself, work in place.
bool RunBand(CMultiShot& m, int32_t rotation, CProgress* progress, int32_t first, int32_t end, bool firstBand,
             bool lastBand, bool (*body)(const sPass&, CProgress*, int32_t, int32_t, bool, bool))
{
    const int32_t W = m.fWidth, H = m.fHeight;
    if (firstBand && lastBand) {
        const sPass pass(m, rotation, m.fBuffer, m.fStride, 0, H);
        return body(pass, progress, first, end, true, true);
    }
    const bool snapshot = m.fPassSource.size() == size_t(W) * size_t(H) * 3;
    if (firstBand && !snapshot) {
        // A band from the top reads its rows from the buffer itself: it runs in place, and the
        // rows past its own that it reaches are put back as the next band must find them.
        const int32_t hi = std::min(H, end + 8);
        const size_t rowValues = size_t(W) * 3;
        std::vector<uint16_t> kept(size_t(hi - end) * rowValues);
        for (int32_t y = end; y < hi; ++y)
            std::copy_n(m.fBuffer + y * m.fStride, rowValues, kept.data() + size_t(y - end) * rowValues);
        const sPass pass(m, rotation, m.fBuffer, m.fStride, 0, hi);
        const bool cancelled = body(pass, progress, 0, end, true, false);
        for (int32_t y = end; y < hi; ++y)
            std::copy_n(kept.data() + size_t(y - end) * rowValues, rowValues, m.fBuffer + y * m.fStride);
        return cancelled;
    }
    const uint16_t* source = snapshot ? m.fPassSource.data() : m.fBuffer;
    const int64_t sourceStride = snapshot ? int64_t(W) * 3 : m.fStride;
    int32_t replayFirst = firstBand ? 0 : RoundDown4(first) - 12;
    if (replayFirst <= 8)
        replayFirst = 0;            // near the top the top border pass is done again too
    const bool replayFirstBand = replayFirst == 0;
    const int32_t lo = std::max(0, replayFirst - 8);
    const int32_t hi = lastBand ? H : std::min(H, end + 8);
    // Every row of the copy is written before it is read: no zeroing of its fresh pages first.
    const std::unique_ptr<uint16_t[]> rows(new uint16_t[size_t(hi - lo) * size_t(W) * 3]);
    for (int32_t y = lo; y < hi; ++y)
        std::copy_n(source + y * sourceStride, size_t(W) * 3, rows.get() + size_t(y - lo) * W * 3);
    const sPass pass(m, rotation, rows.get(), int64_t(W) * 3, lo, hi);
    const bool cancelled = body(pass, progress, replayFirst, end, replayFirstBand, lastBand);
    const int32_t ownFirst = firstBand ? 0 : first, ownEnd = lastBand ? H : end;
    for (int32_t y = ownFirst; y < ownEnd; ++y)
        std::copy_n(rows.get() + size_t(y - lo) * W * 3, size_t(W) * 3, m.fBuffer + y * m.fStride);
    return cancelled;
}

bool Usable(const CMultiShot& m, int32_t first, int32_t end)
{
    return m.fBuffer && m.fWidth >= 16 && m.fHeight >= 16 && first >= 0 && end <= m.fHeight && first < end;
}

}   // namespace

bool CMultiShot::EstimateGreensWide(uint16_t* green, int64_t stride, double estimates[8]) const
{
#if defined(__x86_64__)
    if (!UseVectorKernels() || !MultiShotWideKernels())
        return false;
    alignas(64) double column[8], below[8];
    EstimateGreens8(green, stride, fVcOffset, column, false, nullptr, below, estimates);
    return true;
#else
    return false;
#endif
}

void CMultiShot::BeginSixShotPass()
{
    fPassSource.clear();
    if (!fBuffer || fWidth <= 0 || fHeight <= 0)
        return;
    fPassSource.resize(size_t(fWidth) * size_t(fHeight) * 3);
    for (int32_t y = 0; y < fHeight; ++y)
        std::copy_n(fBuffer + int64_t(y) * fStride, size_t(fWidth) * 3, fPassSource.data() + size_t(y) * fWidth * 3);
}

void CMultiShot::EndSixShotPass()
{
    std::vector<uint16_t>().swap(fPassSource);
}

bool SixShotInterpolGreen(CMultiShot& context, int32_t rotation, CProgress* progress, int32_t firstRow,
                          int32_t endRow, bool firstBand, bool lastBand)
{
    if (!IsQuarterTurn(rotation))
        return true;
    if (!Usable(context, firstRow, endRow))
        return false;
    return RunBand(context, rotation, progress, firstRow, endRow, firstBand, lastBand, GreenPass);
}

bool SixShotInterpolRedBlue(CMultiShot& context, int32_t rotation, CProgress* progress, int32_t firstRow,
                            int32_t endRow, bool firstBand, bool lastBand)
{
    if (!IsQuarterTurn(rotation)) {
        DebugMessage("0==orientation");
        return true;
    }
    if (!Usable(context, firstRow, endRow))
        return false;
    return RunBand(context, rotation, progress, firstRow, endRow, firstBand, lastBand, RedBluePass);
}
