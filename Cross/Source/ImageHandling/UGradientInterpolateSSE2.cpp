// The vector kernels of the optimised gradient interpolation. Each kernel runs blocks of columns
// over the middle of the row and hands the columns within eight samples of either tile edge to
// the scalar twin's lanes, so no vector load reaches past the tile buffer. The blocks are eight
// columns wide in AVX2 where the processor has it (the debug key "noavx2" steps down), four in
// SSE2, which also takes what is left of the middle after the wide blocks; both widths compute
// every lane alike (UGradientInterpolateKernels.inc), so the choice never changes a sample.
#include "UGradientInterpolateSSE2.h"

#include "UDebugManager.h"
#include "UGradientInterpolateLanes.h"
#include "USystemHelpers.h"

#include <algorithm>

#include <immintrin.h>

using namespace GradientLanes;

CGradientInterpolate* NewGradientInterpolator(int32_t width, int32_t height, int32_t noise, double gain)
{
    if (UseVectorKernels())
        return new CGradientInterpolateSSE2(width, height, noise, gain);
    return new CGradientInterpolate(width, height, noise, gain);
}

CGradientInterpolateSSE2::CGradientInterpolateSSE2(int32_t width, int32_t height, int32_t noise, double gain)
    : CGradientInterpolateScalar(width, height, noise, gain),
      fAvx2(__builtin_cpu_supports("avx2") && !IsDebugKeySet("noavx2"))
{
}

CGradientInterpolateSSE2::~CGradientInterpolateSSE2() = default;

// The planes and constants the block kernels read and write; the tile's rows are fStride apart.
struct sGradientKernelPlanes {
    const float* fMosaicF;
    float *fRatioHF, *fRatioVF, *fRatioGF;
    float *fRedF, *fGreenF, *fBlueF;
    float *fLumaF, *fRedChromaF, *fBlueChromaF;
    const float *fLumaSmoothF, *fRedMedianF, *fBlueMedianF;
    float* fEdgeWeightF;
    uint16_t* fDirections;
    const int16_t* fDetail;
    const uint16_t* fMosaic;
    ptrdiff_t fStride;
    float fNoise;
    int16_t fDetailFloor, fRawFloor;
};

namespace {
using sKernelPlanes = sGradientKernelPlanes;

// Columns [first, last] of a row: the scalar lanes below column 8 and from width - 8, the
// vector blocks between, given as blocks(8, width - 8).
template <class tScalar, class tBlocks>
void SplitRow(int32_t first, int32_t last, int32_t width, tScalar scalar, tBlocks blocks)
{
    if (first <= std::min(last, 7))
        scalar(first, std::min(last, 7));
    blocks(8, width - 8);
    const int32_t right = std::max(first, std::max(width - 8, 8));
    if (right <= last)
        scalar(right, last);
}
}   // namespace

namespace Sse2 {
namespace {
using F = __m128;
using I = __m128i;
constexpr int32_t kLanes = 4;

inline F Load(const float* p) { return _mm_loadu_ps(p); }
inline void Store(float* p, F v) { _mm_storeu_ps(p, v); }
inline F Set1(float v) { return _mm_set1_ps(v); }
inline F Zero() { return _mm_setzero_ps(); }
inline F Add(F a, F b) { return _mm_add_ps(a, b); }
inline F Sub(F a, F b) { return _mm_sub_ps(a, b); }
inline F Mul(F a, F b) { return _mm_mul_ps(a, b); }
inline F Div(F a, F b) { return _mm_div_ps(a, b); }
inline F Min(F a, F b) { return _mm_min_ps(a, b); }
inline F Max(F a, F b) { return _mm_max_ps(a, b); }
inline F Rcp(F a) { return _mm_rcp_ps(a); }
inline F And(F a, F b) { return _mm_and_ps(a, b); }
inline F AndNot(F a, F b) { return _mm_andnot_ps(a, b); }
inline F Or(F a, F b) { return _mm_or_ps(a, b); }
inline F CmpLt(F a, F b) { return _mm_cmplt_ps(a, b); }
inline F CmpLe(F a, F b) { return _mm_cmple_ps(a, b); }
inline F CmpEq(F a, F b) { return _mm_cmpeq_ps(a, b); }
inline F CmpGt(F a, F b) { return _mm_cmpgt_ps(a, b); }
inline F Abs(F v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
inline F Select(F mask, F a, F b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline F ToFloat(I v) { return _mm_cvtepi32_ps(v); }
inline F AsFloat(I v) { return _mm_castsi128_ps(v); }
inline I AsInt(F v) { return _mm_castps_si128(v); }

inline I ZeroI() { return _mm_setzero_si128(); }
inline I AndI(I a, I b) { return _mm_and_si128(a, b); }
inline I AndNotI(I a, I b) { return _mm_andnot_si128(a, b); }
inline I OrI(I a, I b) { return _mm_or_si128(a, b); }
inline I XorI(I a, I b) { return _mm_xor_si128(a, b); }
inline I SelectI(I mask, I a, I b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline I Set1I32(int32_t v) { return _mm_set1_epi32(v); }
inline I Add32(I a, I b) { return _mm_add_epi32(a, b); }
inline I Sub32(I a, I b) { return _mm_sub_epi32(a, b); }
inline I Srli32(I v, int n) { return _mm_srli_epi32(v, n); }
inline I Srai32(I v, int n) { return _mm_srai_epi32(v, n); }
inline I CmpEq32(I a, I b) { return _mm_cmpeq_epi32(a, b); }
inline I CmpLt32(I a, I b) { return _mm_cmplt_epi32(a, b); }

inline I Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store16(void* p, I v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline I Set1I16(int16_t v) { return _mm_set1_epi16(v); }
inline I AddS16(I a, I b) { return _mm_adds_epi16(a, b); }
inline I Sub16(I a, I b) { return _mm_sub_epi16(a, b); }
inline I Min16(I a, I b) { return _mm_min_epi16(a, b); }
inline I Max16(I a, I b) { return _mm_max_epi16(a, b); }
inline I Srai16(I v, int n) { return _mm_srai_epi16(v, n); }
inline I Srli16(I v, int n) { return _mm_srli_epi16(v, n); }
inline I Slli16(I v, int n) { return _mm_slli_epi16(v, n); }
inline I CmpLt16(I a, I b) { return _mm_cmplt_epi16(a, b); }
inline I CmpGt16(I a, I b) { return _mm_cmpgt_epi16(a, b); }
inline I CmpEq16(I a, I b) { return _mm_cmpeq_epi16(a, b); }

// kLanes unsigned 16-bit samples as 32-bit lanes.
inline I LoadU16As32(const uint16_t* p)
{
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Half h of 16-bit masks (or of small counts) as 32-bit lanes.
inline I WidenMask(I v, int32_t h) { return h == 0 ? _mm_unpacklo_epi16(v, v) : _mm_unpackhi_epi16(v, v); }
inline I WidenCount(I v, int32_t h)
{
    return h == 0 ? _mm_unpacklo_epi16(v, _mm_setzero_si128()) : _mm_unpackhi_epi16(v, _mm_setzero_si128());
}
// Two sets of 32-bit lanes as 16-bit lanes, a first, saturating.
inline I Narrow(I a, I b) { return _mm_packs_epi32(a, b); }

// The even lanes (even columns of a block that starts on an even column) or the odd ones.
inline F ColumnParity(bool even)
{
    return _mm_castsi128_ps(even ? _mm_setr_epi32(-1, 0, -1, 0) : _mm_setr_epi32(0, -1, 0, -1));
}
inline I Parity16(bool even)
{
    return even ? _mm_setr_epi16(-1, 0, -1, 0, -1, 0, -1, 0) : _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
}
// One value per cell of two columns, g[0], g[1], ..., in the even lanes or in the odd ones.
inline F CellValues(const float* g, bool even)
{
    return even ? _mm_setr_ps(g[0], 0, g[1], 0) : _mm_setr_ps(0, g[0], 0, g[1]);
}

#include "UGradientInterpolateKernels.inc"
}   // namespace
}   // namespace Sse2

// The AVX2 form: the same kernels over eight lanes. No "fma" in the target: a contracted
// multiply-add would round differently from the SSE2 form.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace Avx2 {
namespace {
using F = __m256;
using I = __m256i;
constexpr int32_t kLanes = 8;

inline F Load(const float* p) { return _mm256_loadu_ps(p); }
inline void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
inline F Set1(float v) { return _mm256_set1_ps(v); }
inline F Zero() { return _mm256_setzero_ps(); }
inline F Add(F a, F b) { return _mm256_add_ps(a, b); }
inline F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
inline F Div(F a, F b) { return _mm256_div_ps(a, b); }
inline F Min(F a, F b) { return _mm256_min_ps(a, b); }
inline F Max(F a, F b) { return _mm256_max_ps(a, b); }
inline F Rcp(F a) { return _mm256_rcp_ps(a); }
inline F And(F a, F b) { return _mm256_and_ps(a, b); }
inline F AndNot(F a, F b) { return _mm256_andnot_ps(a, b); }
inline F Or(F a, F b) { return _mm256_or_ps(a, b); }
inline F CmpLt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
inline F CmpLe(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OS); }
inline F CmpEq(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
inline F CmpGt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
inline F Abs(F v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
inline F Select(F mask, F a, F b) { return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b)); }
inline F ToFloat(I v) { return _mm256_cvtepi32_ps(v); }
inline F AsFloat(I v) { return _mm256_castsi256_ps(v); }
inline I AsInt(F v) { return _mm256_castps_si256(v); }

inline I ZeroI() { return _mm256_setzero_si256(); }
inline I AndI(I a, I b) { return _mm256_and_si256(a, b); }
inline I AndNotI(I a, I b) { return _mm256_andnot_si256(a, b); }
inline I OrI(I a, I b) { return _mm256_or_si256(a, b); }
inline I XorI(I a, I b) { return _mm256_xor_si256(a, b); }
inline I SelectI(I mask, I a, I b) { return _mm256_or_si256(_mm256_and_si256(mask, a), _mm256_andnot_si256(mask, b)); }
inline I Set1I32(int32_t v) { return _mm256_set1_epi32(v); }
inline I Add32(I a, I b) { return _mm256_add_epi32(a, b); }
inline I Sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
inline I Srli32(I v, int n) { return _mm256_srli_epi32(v, n); }
inline I Srai32(I v, int n) { return _mm256_srai_epi32(v, n); }
inline I CmpEq32(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
inline I CmpLt32(I a, I b) { return _mm256_cmpgt_epi32(b, a); }

inline I Load16(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store16(void* p, I v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline I Set1I16(int16_t v) { return _mm256_set1_epi16(v); }
inline I AddS16(I a, I b) { return _mm256_adds_epi16(a, b); }
inline I Sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
inline I Min16(I a, I b) { return _mm256_min_epi16(a, b); }
inline I Max16(I a, I b) { return _mm256_max_epi16(a, b); }
inline I Srai16(I v, int n) { return _mm256_srai_epi16(v, n); }
inline I Srli16(I v, int n) { return _mm256_srli_epi16(v, n); }
inline I Slli16(I v, int n) { return _mm256_slli_epi16(v, n); }
inline I CmpLt16(I a, I b) { return _mm256_cmpgt_epi16(b, a); }
inline I CmpGt16(I a, I b) { return _mm256_cmpgt_epi16(a, b); }
inline I CmpEq16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }

inline I LoadU16As32(const uint16_t* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m128i Half(I v, int32_t h) { return h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1); }
inline I WidenMask(I v, int32_t h) { return _mm256_cvtepi16_epi32(Half(v, h)); }
inline I WidenCount(I v, int32_t h) { return _mm256_cvtepu16_epi32(Half(v, h)); }
// The in-lane pack leaves the 64-bit quarters as a0 b0 a1 b1; put them back in order.
inline I Narrow(I a, I b) { return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8); }

inline F ColumnParity(bool even)
{
    return _mm256_castsi256_ps(even ? _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0)
                                    : _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1));
}
inline I Parity16(bool even) { return _mm256_set1_epi32(even ? 0x0000FFFF : int32_t(0xFFFF0000u)); }
inline F CellValues(const float* g, bool even)
{
    return even ? _mm256_setr_ps(g[0], 0, g[1], 0, g[2], 0, g[3], 0) : _mm256_setr_ps(0, g[0], 0, g[1], 0, g[2], 0, g[3]);
}

#include "UGradientInterpolateKernels.inc"
}   // namespace
}   // namespace Avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

sGradientKernelPlanes CGradientInterpolateSSE2::KernelPlanes()
{
    return {fMosaicF.data(),    fRatioHF.data(),    fRatioVF.data(),     fRatioGF.data(),    fRedF.data(),
            fGreenF.data(),     fBlueF.data(),      fLumaF.data(),       fRedChromaF.data(), fBlueChromaF.data(),
            fLumaSmoothF.data(), fRedMedianF.data(), fBlueMedianF.data(), fEdgeWeightF.data(), fDirections.data(),
            fDetail.data(),     fMosaic.data(),     fTileWidth,          float(fNoiseLevel), fDetailFloor,
            fRawFloor};
}

// Each kernel below: the AVX2 blocks first where they are allowed, the SSE2 blocks from where
// those stopped.

void CGradientInterpolateSSE2::EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb)
{
    const sKernelPlanes k = KernelPlanes();
    SplitRow(
        2, width - 4, width, [&](int32_t first, int32_t last) { GreenRatiosAt(row, first, last, gr, gb); },
        [&](int32_t c, int32_t end) {
            Sse2::GreenRatioBlocks(k, row, fAvx2 ? Avx2::GreenRatioBlocks(k, row, c, end, gr, gb) : c, end, gr, gb);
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
    const sKernelPlanes k = KernelPlanes();
    SplitRow(
        first, last, width, [&](int32_t a, int32_t b) { RatioAtOwnColour(row, a, b); },
        [&](int32_t c, int32_t end) {
            Sse2::RatioAtOwnBlocks(k, row, fAvx2 ? Avx2::RatioAtOwnBlocks(k, row, c, end) : c, end);
        });
}

void CGradientInterpolateSSE2::OtherAtOwnColourSSE2(int32_t row, int32_t first, int32_t last, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    const bool redRow = (row & 1) == 0;
    std::copy_n(fMosaicF.data() + row * W, width, (redRow ? fRedF : fBlueF).data() + row * W);
    float* other = redRow ? fBlueF.data() : fRedF.data();
    const sKernelPlanes k = KernelPlanes();
    SplitRow(
        first, last, width, [&](int32_t x, int32_t y) { OtherAtOwnColour(row, x, y); },
        [&](int32_t c, int32_t end) {
            Sse2::OtherAtOwnBlocks(k, row, fAvx2 ? Avx2::OtherAtOwnBlocks(k, row, c, end, other) : c, end, other);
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
    const sKernelPlanes k = KernelPlanes();
    SplitRow(
        8, width - 9, width, [&](int32_t x, int32_t y) { GreensRowAt(row, x, y); },
        [&](int32_t c, int32_t end) {
            Sse2::GreensBlocks(k, row, fAvx2 ? Avx2::GreensBlocks(k, row, c, end) : c, end);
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
    const sKernelPlanes k = KernelPlanes();
    SplitRow(
        8, width - 9, width, [&](int32_t x, int32_t y) { RefineChromaAt(row, x, y); },
        [&](int32_t c, int32_t end) {
            Sse2::RefineChromaBlocks(k, row, fAvx2 ? Avx2::RefineChromaBlocks(k, row, c, end) : c, end);
        });
}

// The columns near the tile edges run the SSE2 block of the eight columns around them, with the
// columns outside [first, last] put back afterwards: the same values as the scalar lanes at a
// fraction of their cost. The block reads within two rows and two columns of itself, inside the
// tile buffer for the rows this kernel runs (4 to the height - 5).
void CGradientInterpolateSSE2::GreenRowSSE2(int32_t row, int32_t width)
{
    const sKernelPlanes k = KernelPlanes();
    auto edge = [&](int32_t first, int32_t last) {
        for (int32_t c0 = first & ~7; c0 <= last; c0 += 8) {
            const ptrdiff_t p = row * k.fStride + c0;
            float green[8];
            uint16_t codes[8];
            std::copy_n(fGreenF.data() + p, 8, green);
            std::copy_n(fDirections.data() + p, 8, codes);
            Sse2::GreenBlocks(k, row, c0, c0 + 4);
            for (int32_t i = 0; i < 8; ++i)
                if (c0 + i < first || c0 + i > last) {
                    fGreenF[p + i] = green[i];
                    fDirections[p + i] = codes[i];
                }
        }
    };
    SplitRow(
        4, width - 5, width, edge,
        [&](int32_t c, int32_t end) {
            Sse2::GreenBlocks(k, row, fAvx2 ? Avx2::GreenBlocks(k, row, c, end) : c, end);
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
