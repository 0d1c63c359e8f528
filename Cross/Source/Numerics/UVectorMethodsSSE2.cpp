/*
 * Applies colour matrices and the raw colour correction to lines of RGB pixels several at a time,
 * and leaves to the base class whatever does not fill a vector. The colour correction passes one
 * pixel counter from an eight-pixel step to a four-pixel step and on to the plain kernel, so with
 * both steps active a run of 23 pixels is split 16, 4 and 3. Both vector steps take their
 * coefficients from one shared float conversion and follow the same order of operations, so a
 * change to the arithmetic of one has to be made in the other too. They index the chroma grid
 * without checking it, which is why they run only for a record that allows vectors and has a
 * usable grid; otherwise the plain kernel does the whole line.
 */
#include "UVectorMethods.h"

#include "UColorCorrection.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>

namespace {
// The coefficients of a colour correction in single precision, converted once for both vector
// paths, so that they take the same values.
struct sCorrectionFloats {
    // Row by row: the first row gives luminance, the second Cb and the third Cr, read as fwd, fwd
    // + 3 and fwd + 6.
    float fForward[9];
    float fBack[3][2];   // the Cb and Cr columns of the way back, over the divisor
    // fRampScale is the reciprocal of the distance between the two grey limits, so the pixel loops
    // multiply instead of dividing.
    float fGreyLow, fGreyHigh, fRampScale;
    float fDesatFull, fDesatKnee, fDesatA, fDesatB, fDesatC, fDesatSlope;
    // fCbMax and fCrMax are the largest grid coordinates a pixel may take, measured from the
    // grid's start, not chroma values.
    float fDivFactor, fCbStart, fCrStart, fCbMax, fCrMax;
    int32_t fGridWidth;
};

// Unused when neither vector path is compiled, hence the attribute.
[[maybe_unused]] sCorrectionFloats CorrectionFloats(const CColorCorrection& cc)
{
    sCorrectionFloats c;
    cc.fToYCbCr.ToFloats(c.fForward);
    // Grid chroma is scaled up by the divisor; folding its reciprocal into the way back saves
    // undoing that scale per pixel.
    const float invS = 1.0f / float(cc.fDivFactor);
    // Column 0, the luminance column, is not copied because the pixel loops add luminance to all
    // three channels with a weight of one.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 2; ++column)
            c.fBack[row][column] = float(cc.fFromYCbCr(row, column + 1)) * invS;
    c.fGreyLow = float(cc.fGreyLow);
    c.fGreyHigh = float(cc.fGreyHigh);
    // The difference and its reciprocal are taken in double and narrowed once. The two limits must
    // differ for the scale to be finite.
    c.fRampScale = float(1.0 / (cc.fGreyHigh - cc.fGreyLow));
    c.fDesatFull = float(cc.fDesatFull);
    c.fDesatKnee = float(cc.fDesatKnee);
    c.fDesatA = float(cc.fDesatA);
    c.fDesatB = float(cc.fDesatB);
    c.fDesatC = float(cc.fDesatC);
    c.fDesatSlope = float(cc.fDesatSlope);
    c.fDivFactor = float(cc.fDivFactor);
    c.fCbStart = float(cc.fCbStart);
    c.fCrStart = float(cc.fCrStart);
    // One less than the last node's index, so that the node to the right still exists. For a range
    // of -50 to 50 there are 101 nodes, 0 to 100, and the limit is 99: a pixel clamped there reads
    // nodes 99 and 100. The rows are limited the same way.
    c.fCbMax = float(cc.fCbEnd - cc.fCbStart - 1);
    c.fCrMax = float(cc.fCrEnd - cc.fCrStart - 1);
    // Both ends of the range are nodes, hence the extra one.
    c.fGridWidth = cc.fCbEnd - cc.fCbStart + 1;
    return c;
}
}   // namespace

#if defined(__SSE2__)
namespace {
// Chooses per lane by bits, so each mask lane must be all ones or all zeros, as the comparison
// intrinsics produce. Both alternatives are already computed by the time it runs, so one that is
// invalid in some lane must be masked out there.
__m128 Select(__m128 mask, __m128 whenSet, __m128 otherwise)
{
    return _mm_or_ps(_mm_and_ps(mask, whenSet), _mm_andnot_ps(mask, otherwise));
}

// Negative zero has just the sign bit set, and clearing that bit gives the absolute value.
__m128 Abs(__m128 v)
{
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
}

// Four interleaved RGB pixels as three vectors of floats.
void LoadPixels4(const uint16_t* pixels, __m128& r, __m128& g, __m128& b)
{
    // Gathered sample by sample, so exactly twelve samples are read and nothing beyond the fourth
    // pixel is touched.
    alignas(16) float channel[3][4];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c)
            channel[c][k] = pixels[3 * k + c];
    r = _mm_load_ps(channel[0]);
    g = _mm_load_ps(channel[1]);
    b = _mm_load_ps(channel[2]);
}

// (m0 r + m1 g) + m2 b
__m128 Dot(const float* m, __m128 r, __m128 g, __m128 b)
{
    // The grouping matters: float addition is not associative, and Dot8 sums in the same order to
    // get the same rounding.
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m[0]), r), _mm_mul_ps(_mm_set1_ps(m[1]), g)),
                      _mm_mul_ps(_mm_set1_ps(m[2]), b));
}
}   // namespace
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define ZR_COLOR_AVX2 1
namespace {
// Compiles just the marked functions for AVX2, so the rest of the file still runs on processors
// without it. Marked code may therefore be reached only after the run-time processor check.
#define ZR_AVX2 __attribute__((target("avx2")))

ZR_AVX2 inline __m256 Select8(__m256 mask, __m256 whenSet, __m256 otherwise)
{
    return _mm256_or_ps(_mm256_and_ps(mask, whenSet), _mm256_andnot_ps(mask, otherwise));
}

ZR_AVX2 inline __m256 Abs8(__m256 v)
{
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

ZR_AVX2 inline __m256 Dot8(const float* m, __m256 r, __m256 g, __m256 b)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), r), _mm256_mul_ps(_mm256_set1_ps(m[1]), g)),
                         _mm256_mul_ps(_mm256_set1_ps(m[2]), b));
}

// Component c of one corner of the eight pixels' grid nodes (element offsets low and high),
// narrowed to float.
ZR_AVX2 inline __m256 GatherNode(const double* table, __m128i low, __m128i high, __m128i corner, int c)
{
    // A node is a pair of doubles, a then b, so c = 0 or 1 picks the value within the pair.
    const __m128i offset = _mm_add_epi32(corner, _mm_set1_epi32(c));
    // The masked form with every lane on: the plain gather starts from an undefined register,
    // which some compilers take for a read of an uninitialised value.
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256d zero = _mm256_setzero_pd();
    // Four doubles fill a whole register, so the eight pixels need two gathers, with the high four
    // pixels placed in the upper half. The scale of 8 turns element offsets into bytes.
    return _mm256_set_m128(
            _mm256_cvtpd_ps(_mm256_mask_i32gather_pd(zero, table, _mm_add_epi32(high, offset), all, 8)),
            _mm256_cvtpd_ps(_mm256_mask_i32gather_pd(zero, table, _mm_add_epi32(low, offset), all, 8)));
}

// The four-pixel path's arithmetic on eight pixels: every lane takes the same single-precision
// operations in the same order, so each pixel comes out as the four-pixel path gives it. Returns
// the pixels done, a multiple of 8.
ZR_AVX2 int32_t ColorCorrectLineAvx2(const CColorCorrection& cc, uint16_t* dst, const uint16_t* src, int32_t count,
                                     bool noDesaturation)
{
    // Converted on each call, so the cost is per line and not per pixel.
    const sCorrectionFloats k = CorrectionFloats(cc);
    const float* fwd = k.fForward;
    const __m256 r01 = _mm256_set1_ps(k.fBack[0][0]), r02 = _mm256_set1_ps(k.fBack[0][1]);
    const __m256 r11 = _mm256_set1_ps(k.fBack[1][0]), r12 = _mm256_set1_ps(k.fBack[1][1]);
    const __m256 r21 = _mm256_set1_ps(k.fBack[2][0]), r22 = _mm256_set1_ps(k.fBack[2][1]);
    const __m256 third = _mm256_set1_ps(0.33333334f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 T0 = _mm256_set1_ps(k.fGreyLow), T1 = _mm256_set1_ps(k.fGreyHigh);
    const __m256 rampScale = _mm256_set1_ps(k.fRampScale);
    const __m256 full = _mm256_set1_ps(k.fDesatFull), knee = _mm256_set1_ps(k.fDesatKnee);
    const __m256 qa = _mm256_set1_ps(k.fDesatA), qb = _mm256_set1_ps(k.fDesatB);
    const __m256 qc = _mm256_set1_ps(k.fDesatC), slope = _mm256_set1_ps(k.fDesatSlope);
    const __m256 s = _mm256_set1_ps(k.fDivFactor);
    const __m256 x0 = _mm256_set1_ps(k.fCbStart), y0 = _mm256_set1_ps(k.fCrStart);
    const __m256 xMax = _mm256_set1_ps(k.fCbMax), yMax = _mm256_set1_ps(k.fCrMax);
    const __m256 top = _mm256_set1_ps(65535.0f);
    const int32_t width = k.fGridWidth;
    const double* table = cc.fChromaGrid.data();
    const uint16_t* tone = cc.fToneTable.data();
    // Element offsets of a node's four corners from its first, in doubles.
    const __m128i corner[4] = {_mm_set1_epi32(0), _mm_set1_epi32(2), _mm_set1_epi32(2 * width),
                               _mm_set1_epi32(2 * width + 2)};

    int32_t p = 0;
    // Stops while a full group of eight remains, so neither buffer is touched past the run.
    for (; p + 8 <= count; p += 8) {
        alignas(32) float channel[3][8];
        for (int k = 0; k < 8; ++k)
            for (int c = 0; c < 3; ++c)
                channel[c][k] = src[3 * (p + k) + c];
        const __m256 r = _mm256_load_ps(channel[0]), g = _mm256_load_ps(channel[1]), b = _mm256_load_ps(channel[2]);

        // The mean of the channels and, below it, the largest distance of a channel from that
        // mean, which together measure how far the pixel is from grey.
        const __m256 m = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(r, g), b), third);
        const __m256 D = _mm256_max_ps(_mm256_max_ps(Abs8(_mm256_sub_ps(r, m)), Abs8(_mm256_sub_ps(g, m))),
                                       Abs8(_mm256_sub_ps(b, m)));
        // The floor of one keeps the division by luminance below finite for black pixels.
        const __m256 l = _mm256_max_ps(Dot8(fwd, r, g, b), one);
        // Chroma factor for near-grey pixels, rising from 0 at the low limit to 1 at the high one.
        // With limits 0.1 and 0.3, the pixel (1200, 1000, 800) has m = 1000 and D = 200, so the
        // factor is (0.2 - 0.1) / 0.2 = 0.5. Below the low limit it goes negative and is raised to
        // zero later.
        const __m256 ramp = _mm256_mul_ps(_mm256_sub_ps(_mm256_div_ps(D, m), T0), rampScale);
        // The test multiplies rather than divides so that black is handled: with m = 0 the ramp is
        // not a number, but 0 < 0 is false and the lane takes one.
        __m256 f = Select8(_mm256_cmp_ps(D, _mm256_mul_ps(T1, m), _CMP_LT_OS), ramp, one);

        // Dividing by luminance makes the grid position independent of exposure. With a divisor of
        // 100, luminance 2000 and a Cb row of 600, the position is 30, and a grid starting at -50
        // puts it at x = 80.
        const __m256 toGrid = _mm256_div_ps(s, l);
        const __m256 x =
            _mm256_max_ps(_mm256_min_ps(_mm256_sub_ps(_mm256_mul_ps(Dot8(fwd + 3, r, g, b), toGrid), x0), xMax), zero);
        const __m256 y =
            _mm256_max_ps(_mm256_min_ps(_mm256_sub_ps(_mm256_mul_ps(Dot8(fwd + 6, r, g, b), toGrid), y0), yMax), zero);
        // Truncation equals rounding down here because the clamp has already removed negative
        // coordinates; the remainder is the weight of the next node.
        const __m256i ix = _mm256_cvttps_epi32(x), iy = _mm256_cvttps_epi32(y);
        const __m256 fx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(ix)), fy = _mm256_sub_ps(y, _mm256_cvtepi32_ps(iy));

        // The grid nodes, in doubles from the table and narrowed to float as the four-pixel path does.
        const __m256i node = _mm256_slli_epi32(_mm256_add_epi32(ix, _mm256_mullo_epi32(iy, _mm256_set1_epi32(width))), 1);
        const __m128i nodeLow = _mm256_castsi256_si128(node), nodeHigh = _mm256_extracti128_si256(node, 1);
        const __m256 fx1 = _mm256_sub_ps(one, fx), fy1 = _mm256_sub_ps(one, fy);
        __m256 mixed[2];
        // Bilinear mix for a, then b: along Cb on the two neighbouring rows, then between those
        // rows along Cr.
        for (int c = 0; c < 2; ++c) {
            const __m256 upper = _mm256_add_ps(_mm256_mul_ps(GatherNode(table, nodeLow, nodeHigh, corner[0], c), fx1),
                                               _mm256_mul_ps(GatherNode(table, nodeLow, nodeHigh, corner[1], c), fx));
            const __m256 lower = _mm256_add_ps(_mm256_mul_ps(GatherNode(table, nodeLow, nodeHigh, corner[2], c), fx1),
                                               _mm256_mul_ps(GatherNode(table, nodeLow, nodeHigh, corner[3], c), fx));
            mixed[c] = _mm256_add_ps(_mm256_mul_ps(upper, fy1), _mm256_mul_ps(lower, fy));
        }
        if (!noDesaturation) {
            const __m256 most = _mm256_max_ps(
                _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(r01, mixed[0]), _mm256_mul_ps(r02, mixed[1])),
                              _mm256_add_ps(_mm256_mul_ps(r11, mixed[0]), _mm256_mul_ps(r12, mixed[1]))),
                _mm256_add_ps(_mm256_mul_ps(r21, mixed[0]), _mm256_mul_ps(r22, mixed[1])));
            // The brightest channel's level with chroma at full strength; negative contributions
            // are cut off so that the level never falls below luminance. Luminance 200 with a
            // largest contribution of 3 gives 800.
            const __m256 level = _mm256_mul_ps(l, _mm256_add_ps(one, _mm256_max_ps(most, zero)));
            const __m256 curve =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(qb, level), _mm256_mul_ps(_mm256_mul_ps(qa, level), level)), qc);
            // One from the full level up, the quadratic between knee and full, and a straight line
            // through zero below the knee. A level exactly on a limit takes the upper branch here,
            // whereas sColorCorrectModel compares strictly and takes the lower.
            const __m256 limit =
                Select8(_mm256_cmp_ps(level, full, _CMP_GE_OS), one,
                        Select8(_mm256_cmp_ps(level, knee, _CMP_GE_OS), curve, _mm256_mul_ps(slope, level)));
            // The stronger of the two reductions wins; they are not multiplied together.
            f = _mm256_min_ps(limit, f);
        }
        // Without this floor a negative grey factor would turn the chroma round to the opposite
        // hue instead of removing it.
        f = _mm256_max_ps(f, zero);
        __m256 chroma[2];
        // Multiplying by luminance undoes the normalisation made for the grid lookup.
        for (int c = 0; c < 2; ++c)
            chroma[c] = _mm256_mul_ps(_mm256_mul_ps(mixed[c], f), l);
        const __m256 A = chroma[0], B = chroma[1];
        const __m256 out[3] = {_mm256_add_ps(_mm256_add_ps(l, _mm256_mul_ps(r01, A)), _mm256_mul_ps(r02, B)),
                               _mm256_add_ps(_mm256_add_ps(l, _mm256_mul_ps(r11, A)), _mm256_mul_ps(r12, B)),
                               _mm256_add_ps(_mm256_add_ps(l, _mm256_mul_ps(r21, A)), _mm256_mul_ps(r22, B))};
        alignas(32) int32_t index[3][8];
        // The clamp must come before the conversion: it keeps the indices within 0 to 65535, and
        // the tone table is read with no further check, so it needs 65536 entries.
        for (int c = 0; c < 3; ++c)
            _mm256_store_si256(reinterpret_cast<__m256i*>(index[c]),
                               _mm256_cvtps_epi32(_mm256_max_ps(_mm256_min_ps(out[c], top), zero)));
        // All eight pixels were loaded before this first write, so source and destination may be
        // the same line in this loop.
        for (int k = 0; k < 8; ++k)
            for (int c = 0; c < 3; ++c)
                dst[3 * (p + k) + c] = tone[index[c][k]];
    }
    // The caller resumes from this pixel, with at most seven left.
    return p;
}
#undef ZR_AVX2
}   // namespace
#endif

CVectorMethodsSSE2::CVectorMethodsSSE2(bool useAvx2) : fUseAvx2(false)
{
#if defined(ZR_COLOR_AVX2)
    // The global instance is made before main: the processor's features are read here first.
    __builtin_cpu_init();
    // Both the caller's wish and the processor's support are needed; in builds without the AVX2
    // path the flag stays false.
    fUseAvx2 = useAvx2 && __builtin_cpu_supports("avx2");
#else
    (void)useAvx2;
#endif
}

void CVectorMethodsSSE2::ApplyColorMatrix(uint16_t* dst, const uint16_t* src, int32_t count, const float* m) const
{
    // Counts finished pixels and stays zero without SSE2, so the base kernel then takes the whole
    // line.
    int32_t p = 0;
#if defined(__SSE2__)
    for (; p + 4 <= count; p += 4) {
        __m128 r, g, b;
        LoadPixels4(src + 3 * p, r, g, b);
        for (int c = 0; c < 3; ++c) {
            alignas(16) int32_t value[4];
            // Rounded to nearest, ties to even; only the low 16 bits are kept, as in the plain kernel.
            _mm_store_si128(reinterpret_cast<__m128i*>(value), _mm_cvtps_epi32(Dot(m + 3 * c, r, g, b)));
            // The conversion wraps instead of clamping: 70000 is stored as 4464 and -1 as 65535.
            for (int k = 0; k < 4; ++k)
                dst[3 * (p + k) + c] = uint16_t(value[k]);
        }
    }
#endif
    // Finishes the zero to three pixels left over; the pointers advance by three samples per
    // pixel.
    CVectorMethods::ApplyColorMatrix(dst + 3 * p, src + 3 * p, count - p, m);
}

void CVectorMethodsSSE2::ColorCorrectLine(const CColorCorrection& cc, uint16_t* dst, const uint16_t* src,
                                          int32_t count, bool noDesaturation) const
{
    // Shared by all the steps below; each starts where the one before it stopped.
    int32_t p = 0;
#if defined(ZR_COLOR_AVX2)
    // The flag is tested first, since running AVX2 code on a processor without it would be an
    // illegal instruction.
    if (fUseAvx2 && cc.fAllowVector && ChromaGridUsable(cc))
        p = ColorCorrectLineAvx2(cc, dst, src, count, noDesaturation);
#endif
#if defined(__SSE2__)
    // Tested again rather than inferred from p, because this step also has to run when the AVX2
    // step was skipped. After that step at most one group of four is left.
    if (cc.fAllowVector && ChromaGridUsable(cc)) {
        // Every coefficient is converted to float once; the per-pixel arithmetic is single
        // precision throughout and deliberately differs from the plain kernel: the mean is the
        // sum times 0.33333334, luminance is raised to at least 1 (never zeroed), and the result
        // is rounded to nearest rather than truncated.
        const sCorrectionFloats k = CorrectionFloats(cc);
        const float* fwd = k.fForward;
        const __m128 r01 = _mm_set1_ps(k.fBack[0][0]), r02 = _mm_set1_ps(k.fBack[0][1]);
        const __m128 r11 = _mm_set1_ps(k.fBack[1][0]), r12 = _mm_set1_ps(k.fBack[1][1]);
        const __m128 r21 = _mm_set1_ps(k.fBack[2][0]), r22 = _mm_set1_ps(k.fBack[2][1]);
        const __m128 third = _mm_set1_ps(0.33333334f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
        const __m128 T0 = _mm_set1_ps(k.fGreyLow), T1 = _mm_set1_ps(k.fGreyHigh);
        const __m128 rampScale = _mm_set1_ps(k.fRampScale);
        const __m128 full = _mm_set1_ps(k.fDesatFull), knee = _mm_set1_ps(k.fDesatKnee);
        const __m128 qa = _mm_set1_ps(k.fDesatA), qb = _mm_set1_ps(k.fDesatB);
        const __m128 qc = _mm_set1_ps(k.fDesatC), slope = _mm_set1_ps(k.fDesatSlope);
        const __m128 s = _mm_set1_ps(k.fDivFactor);
        const __m128 x0 = _mm_set1_ps(k.fCbStart), y0 = _mm_set1_ps(k.fCrStart);
        const __m128 xMax = _mm_set1_ps(k.fCbMax), yMax = _mm_set1_ps(k.fCrMax);
        const __m128 top = _mm_set1_ps(65535.0f);
        const int32_t width = k.fGridWidth;
        const double* table = cc.fChromaGrid.data();
        const uint16_t* tone = cc.fToneTable.data();

        for (; p + 4 <= count; p += 4) {
            __m128 r, g, b;
            LoadPixels4(src + 3 * p, r, g, b);

            const __m128 m = _mm_mul_ps(_mm_add_ps(_mm_add_ps(r, g), b), third);
            const __m128 D = _mm_max_ps(_mm_max_ps(Abs(_mm_sub_ps(r, m)), Abs(_mm_sub_ps(g, m))), Abs(_mm_sub_ps(b, m)));
            const __m128 l = _mm_max_ps(Dot(fwd, r, g, b), one);
            const __m128 ramp = _mm_mul_ps(_mm_sub_ps(_mm_div_ps(D, m), T0), rampScale);
            // As in the eight-pixel step, a black pixel fails this comparison and so discards its
            // invalid ramp.
            __m128 f = Select(_mm_cmplt_ps(D, _mm_mul_ps(T1, m)), ramp, one);

            const __m128 toGrid = _mm_div_ps(s, l);
            const __m128 x = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_mul_ps(Dot(fwd + 3, r, g, b), toGrid), x0), xMax), zero);
            const __m128 y = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_mul_ps(Dot(fwd + 6, r, g, b), toGrid), y0), yMax), zero);
            const __m128i ix = _mm_cvttps_epi32(x), iy = _mm_cvttps_epi32(y);
            const __m128 fx = _mm_sub_ps(x, _mm_cvtepi32_ps(ix)), fy = _mm_sub_ps(y, _mm_cvtepi32_ps(iy));

            // The four grid nodes of each pixel, corrected Cb (a) and Cr (b), in float.
            alignas(16) int32_t cx[4], cy[4];
            // Indexed by component, corner and pixel, so that one aligned load fetches the same
            // corner for all four pixels.
            alignas(16) float node[2][4][4];
            _mm_store_si128(reinterpret_cast<__m128i*>(cx), ix);
            _mm_store_si128(reinterpret_cast<__m128i*>(cy), iy);
            for (int k = 0; k < 4; ++k) {
                // SSE2 has no gather instruction, so the nodes are fetched pixel by pixel. The
                // clamp of x and y keeps all four corners inside the table.
                const double* e = table + 2 * (cx[k] + cy[k] * width);
                const double* corners[4] = {e, e + 2, e + 2 * width, e + 2 * width + 2};
                for (int q = 0; q < 4; ++q) {
                    node[0][q][k] = float(corners[q][0]);
                    node[1][q][k] = float(corners[q][1]);
                }
            }
            const __m128 fx1 = _mm_sub_ps(one, fx), fy1 = _mm_sub_ps(one, fy);
            __m128 mixed[2];
            for (int c = 0; c < 2; ++c) {
                const __m128 upper = _mm_add_ps(_mm_mul_ps(_mm_load_ps(node[c][0]), fx1), _mm_mul_ps(_mm_load_ps(node[c][1]), fx));
                const __m128 lower = _mm_add_ps(_mm_mul_ps(_mm_load_ps(node[c][2]), fx1), _mm_mul_ps(_mm_load_ps(node[c][3]), fx));
                mixed[c] = _mm_add_ps(_mm_mul_ps(upper, fy1), _mm_mul_ps(lower, fy));
            }
            if (!noDesaturation) {
                // Judged by the brightest channel with the chroma whole (the plain kernel's note).
                const __m128 most = _mm_max_ps(
                    _mm_max_ps(_mm_add_ps(_mm_mul_ps(r01, mixed[0]), _mm_mul_ps(r02, mixed[1])),
                               _mm_add_ps(_mm_mul_ps(r11, mixed[0]), _mm_mul_ps(r12, mixed[1]))),
                    _mm_add_ps(_mm_mul_ps(r21, mixed[0]), _mm_mul_ps(r22, mixed[1])));
                const __m128 level = _mm_mul_ps(l, _mm_add_ps(one, _mm_max_ps(most, zero)));
                const __m128 curve =
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(qb, level), _mm_mul_ps(_mm_mul_ps(qa, level), level)), qc);
                // Both inner alternatives are computed for all lanes; the masks then pick one per
                // pixel.
                const __m128 limit = Select(_mm_cmpge_ps(level, full), one,
                                            Select(_mm_cmpge_ps(level, knee), curve, _mm_mul_ps(slope, level)));
                f = _mm_min_ps(limit, f);
            }
            f = _mm_max_ps(f, zero);
            __m128 chroma[2];
            for (int c = 0; c < 2; ++c)
                chroma[c] = _mm_mul_ps(_mm_mul_ps(mixed[c], f), l);
            const __m128 A = chroma[0], B = chroma[1];
            const __m128 out[3] = {_mm_add_ps(_mm_add_ps(l, _mm_mul_ps(r01, A)), _mm_mul_ps(r02, B)),
                                   _mm_add_ps(_mm_add_ps(l, _mm_mul_ps(r11, A)), _mm_mul_ps(r12, B)),
                                   _mm_add_ps(_mm_add_ps(l, _mm_mul_ps(r21, A)), _mm_mul_ps(r22, B))};
            // Channels are finished one at a time, which is harmless even in place because r, g
            // and b were loaded before the first store.
            for (int c = 0; c < 3; ++c) {
                alignas(16) int32_t index[4];
                // Clamped to 65535 from above, then to 0, rounded to nearest with ties to even.
                const __m128 v = _mm_max_ps(_mm_min_ps(out[c], top), zero);
                _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvtps_epi32(v));
                for (int k = 0; k < 4; ++k)
                    dst[3 * (p + k) + c] = tone[index[k]];
            }
        }
    }
#endif
    // Receives the last few pixels, or the whole line when the record does not allow vectors or
    // has no usable grid. Its arithmetic is in double precision, so its pixels can differ slightly
    // from those of the vector steps.
    CVectorMethods::ColorCorrectLine(cc, dst + 3 * p, src + 3 * p, count - p, noDesaturation);
}
