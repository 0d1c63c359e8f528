// The row kernels of the streamed shot correction and the comparison of repeated shots.
#include "UStreamedShotCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define ZR_STREAMED_AVX2 1
#endif

namespace {

#if defined(ZR_STREAMED_AVX2)
// Sixteen samples from p.
__attribute__((target("avx2"))) inline __m256i Load16(const int16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
#endif

// The mean of the neighbours an entry selects (bits 0 to 7 of flags: up-left, up, up-right,
// left, right, down-left, down, down-right); no selection keeps the pixel.
void NeighbourMean(int16_t* p, int32_t stride, uint16_t flags)
{
    const ptrdiff_t s2 = 2 * ptrdiff_t(stride);
    const ptrdiff_t offsets[8] = {-s2 - 2, -s2, -s2 + 2, -2, 2, s2 - 2, s2, s2 + 2};
    int32_t sum = 0, count = 0;
    for (int32_t k = 0; k < 8; ++k)
        if (flags & (1u << k)) {
            sum += p[offsets[k]];
            ++count;
        }
    if (count > 0)
        *p = int16_t(sum / count);
}

// The fixed 5x5 kernel; the sum wraps in 16 bits as the back's own arithmetic does.
void FixedKernel(int16_t* p, int32_t stride)
{
    static const int8_t kWeights[5][5] = {{1, -1, 1, -1, 1}, {-1, 0, 2, 0, -1}, {1, 2, 0, 2, 1},
        {-1, 0, 2, 0, -1}, {1, -1, 1, -1, 1}};
    uint16_t sum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            sum = uint16_t(sum + kWeights[dy + 2][dx + 2] * p[dy * ptrdiff_t(stride) + dx]);
    *p = int16_t(int16_t(sum) >> 3);
}

// Bits of the upper half of a defect entry.
constexpr uint16_t kEdgeDirected = 0x0100, kFixedKernel = 0x0400, kByGradient = 0x1000,
                   kBrightOnly = 0x2000;

// Whether the samples an entry's repair reads lie inside the image: the edge-directed estimate
// reads three rows and columns on each side, the 5x5 kernel two, a neighbour mean only the
// sides it selects.
bool InsideImage(uint16_t flags, int32_t column, int32_t row, int32_t width, int32_t height)
{
    int32_t up = 0, down = 0, left = 0, right = 0;
    if (flags & kEdgeDirected) {
        up = down = left = right = 3;
    } else if (flags & kFixedKernel) {
        up = down = left = right = 2;
    } else {
        up = (flags & 0x07) ? 2 : 0;
        down = (flags & 0xE0) ? 2 : 0;
        left = (flags & 0x29) ? 2 : 0;
        right = (flags & 0x94) ? 2 : 0;
    }
    return column >= left && column + right < width && row >= up && row + down < height;
}

} // namespace

namespace {

// The clip of one pixel against its neighbour range, given the range of the seven neighbours
// other than the left one and that left neighbour.
inline int16_t ClipPixel(int32_t lo7, int32_t hi7, int32_t left, int32_t pixel)
{
    const int32_t lo = std::min(lo7, left), hi = std::max(hi7, left);
    const int32_t s = (hi - lo) >> 1, low = lo - s;
    return int16_t(pixel < low ? low : std::min(pixel, hi + s));
}

// The clip of pixels first to end - 1: the pixel, its right neighbour and its left neighbour
// from `row`, the same-colour rows from `up` and `down`. Without dependencies between pixels,
// so that the compiler vectorises it.
void ClipSpan(int16_t* __restrict out, const int16_t* row, const int16_t* lefts, const int16_t* up,
    const int16_t* down, int32_t first, int32_t end)
{
    for (int32_t c = first; c < end; ++c) {
        const int32_t lo7 = std::min({up[c - 2], up[c], up[c + 2], row[c + 2], down[c - 2], down[c], down[c + 2]});
        const int32_t hi7 = std::max({up[c - 2], up[c], up[c + 2], row[c + 2], down[c - 2], down[c], down[c + 2]});
        out[c] = ClipPixel(lo7, hi7, lefts[c - 2], row[c]);
    }
}

#if defined(ZR_STREAMED_AVX2)
// ClipSpan sixteen pixels a round in 16-bit lanes: half the range fits 16 bits unsigned, and
// saturating the range's widened ends changes no clip, since no pixel lies outside 16 bits.
// Answers the first pixel not done.
__attribute__((target("avx2"))) int32_t ClipSpanAvx2(int16_t* __restrict out, const int16_t* row, const int16_t* lefts,
    const int16_t* up, const int16_t* down, int32_t first, int32_t end)
{
    int32_t c = first;
    for (; c + 16 <= end; c += 16) {
        const __m256i u0 = Load16(up + c - 2), u1 = Load16(up + c), u2 = Load16(up + c + 2), r2 = Load16(row + c + 2);
        const __m256i d0 = Load16(down + c - 2), d1 = Load16(down + c), d2 = Load16(down + c + 2), l = Load16(lefts + c - 2);
        const __m256i lo = _mm256_min_epi16(_mm256_min_epi16(_mm256_min_epi16(u0, u1), _mm256_min_epi16(u2, r2)),
            _mm256_min_epi16(_mm256_min_epi16(d0, d1), _mm256_min_epi16(d2, l)));
        const __m256i hi = _mm256_max_epi16(_mm256_max_epi16(_mm256_max_epi16(u0, u1), _mm256_max_epi16(u2, r2)),
            _mm256_max_epi16(_mm256_max_epi16(d0, d1), _mm256_max_epi16(d2, l)));
        const __m256i spread = _mm256_srli_epi16(_mm256_sub_epi16(hi, lo), 1);
        const __m256i clipped = _mm256_max_epi16(_mm256_subs_epi16(lo, spread),
            _mm256_min_epi16(Load16(row + c), _mm256_adds_epi16(hi, spread)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), clipped);
    }
    return c;
}

// The clip in place, left to right, sixteen pixels a round: the range of the seven neighbours
// other than the left one is taken before the round stores anything, then the sixteen are
// clipped against their left neighbours as the buffer holds them until nothing changes. The
// values that no longer change are those of the pass from left to right (each round settles at
// least one more pixel of each column parity). Answers the first pixel not done.
__attribute__((target("avx2"))) int32_t ClipInPlaceAvx2(int16_t* row, const int16_t* up, const int16_t* down,
    int32_t first, int32_t end)
{
    int32_t c = first;
    for (; c + 16 <= end; c += 16) {
        const __m256i u0 = Load16(up + c - 2), u1 = Load16(up + c), u2 = Load16(up + c + 2), r2 = Load16(row + c + 2);
        const __m256i d0 = Load16(down + c - 2), d1 = Load16(down + c), d2 = Load16(down + c + 2);
        const __m256i lo7 = _mm256_min_epi16(_mm256_min_epi16(_mm256_min_epi16(u0, u1), _mm256_min_epi16(u2, r2)),
            _mm256_min_epi16(d0, _mm256_min_epi16(d1, d2)));
        const __m256i hi7 = _mm256_max_epi16(_mm256_max_epi16(_mm256_max_epi16(u0, u1), _mm256_max_epi16(u2, r2)),
            _mm256_max_epi16(d0, _mm256_max_epi16(d1, d2)));
        const __m256i pixel = Load16(row + c);
        __m256i current = pixel;
        for (int32_t round = 0; round < 9; ++round) {
            const __m256i l = Load16(row + c - 2);
            const __m256i lo = _mm256_min_epi16(lo7, l), hi = _mm256_max_epi16(hi7, l);
            const __m256i spread = _mm256_srli_epi16(_mm256_sub_epi16(hi, lo), 1);
            const __m256i clipped = _mm256_max_epi16(_mm256_subs_epi16(lo, spread),
                _mm256_min_epi16(pixel, _mm256_adds_epi16(hi, spread)));
            if (round > 0 && _mm256_movemask_epi8(_mm256_cmpeq_epi16(clipped, current)) == -1)
                break;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + c), clipped);
            current = clipped;
        }
    }
    return c;
}
#endif

// Each pixel first to end - 1 clamped to the range of its eight neighbours, widened by half that
// range, into out; the neighbour sum plus the clamped pixel into sums, the range's ends into lows
// and highs, the 3 x 3 weighted sum around the clamped pixel into locals.
void ClampSpan(int16_t* __restrict out, int32_t* __restrict sums, int32_t* __restrict lows, int32_t* __restrict highs,
    int32_t* __restrict locals, const int16_t* row, const int16_t* up, const int16_t* down, ptrdiff_t stride,
    int32_t first, int32_t end)
{
    const int16_t* above = row - stride;
    const int16_t* below = row + stride;
    for (int32_t c = first; c < end; ++c) {
        const int32_t lo = std::min({up[c - 2], up[c], up[c + 2], row[c - 2], row[c + 2], down[c - 2], down[c], down[c + 2]});
        const int32_t hi = std::max({up[c - 2], up[c], up[c + 2], row[c - 2], row[c + 2], down[c - 2], down[c], down[c + 2]});
        const int32_t s = (hi - lo) >> 1;
        const int32_t i = std::clamp(int32_t(row[c]), lo - s, hi + s);
        out[c] = int16_t(i);
        lows[c] = lo - s;
        highs[c] = hi + s;
        locals[c] = 4 * i + 2 * (above[c] + below[c] + row[c - 1] + row[c + 1]) +
                    (above[c - 1] + above[c + 1] + below[c - 1] + below[c + 1]);
        sums[c] = int32_t(up[c - 2]) + up[c] + up[c + 2] + row[c - 2] + row[c + 2] + down[c - 2] + down[c] + down[c + 2] + i;
    }
}

#if defined(ZR_STREAMED_AVX2)
// The constants of the low-signal filter of one row, as FilterLowSignal derives them.
struct sLowSignal {
    int32_t m, lc;
    uint32_t ks;
};

// A uint32 lane value as a double, exactly, for four lanes.
__attribute__((target("avx2"))) inline __m256d UnsignedToDouble(__m128i v)
{
    const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi32(INT32_MIN));
    return _mm256_add_pd(_mm256_cvtepi32_pd(flipped), _mm256_set1_pd(2147483648.0));
}

// The truncated quotient of uint32 lanes by positive uint32 lanes below 2^31 through doubles:
// both are exact, and a quotient of integers below 2^32 never rounds up to the next integer.
// Quotients of 2^31 and more come back as their low 32 bits.
__attribute__((target("avx2"))) inline __m128i DivideUnsignedHalf(__m128i a, __m128i b)
{
    __m256d q = _mm256_round_pd(_mm256_div_pd(UnsignedToDouble(a), UnsignedToDouble(b)),
        _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d wrap = _mm256_cmp_pd(q, _mm256_set1_pd(2147483648.0), _CMP_GE_OQ);
    q = _mm256_sub_pd(q, _mm256_and_pd(wrap, _mm256_set1_pd(4294967296.0)));
    return _mm256_cvttpd_epi32(q);
}

__attribute__((target("avx2"))) inline __m256i DivideUnsigned(__m256i n, __m256i d)
{
    const __m128i low = DivideUnsignedHalf(_mm256_castsi256_si128(n), _mm256_castsi256_si128(d));
    const __m128i high = DivideUnsignedHalf(_mm256_extracti128_si256(n, 1), _mm256_extracti128_si256(d, 1));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Eight samples from p, widened to 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i Load8(const int16_t* p)
{
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline __m256i Load8(const int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The low-signal filter of pixels 4 to the last whole group of eight before count - 4, eight
// pixels a round in 32-bit lanes, with the arithmetic of the plain loop; the disc from column
// sums (near: one and two rows up and down, far: three), made once the row shows a candidate.
// Answers the first pixel not done.
__attribute__((target("avx2"))) int32_t FilterLowSignalAvx2(int16_t* out, const int16_t* in, ptrdiff_t w,
    int32_t count, const sLowSignal& f, int32_t* near, int32_t* far)
{
    const __m256i zero = _mm256_setzero_si256(), lc = _mm256_set1_epi32(f.lc);
    const __m256i ks = _mm256_set1_epi32(int32_t(std::min<uint32_t>(f.ks, INT32_MAX)));
    const __m256i twiceM = _mm256_set1_epi32(2 * f.m), m = _mm256_set1_epi32(f.m);
    const __m256i fadeDivisor = _mm256_set1_epi32(int32_t(uint32_t(f.m) >> 4));
    const int16_t* up = in - 2 * w;
    const int16_t* down = in + 2 * w;
    bool columnSums = false;
    int32_t c = 4;
    // Sixteen pixels clamped in 16-bit lanes (exact, as in the clip) go straight out when none
    // of them lies below Lc: most of a lit row.
    const bool prefilter = f.lc <= 32767;
    const __m256i lc16 = _mm256_set1_epi16(int16_t(std::min(f.lc, 32767)));
    for (; c + 8 <= count - 4; c += 8) {
        if (prefilter && c + 16 <= count - 4) {
            const __m256i a0 = Load16(up + c - 2), a1 = Load16(up + c), a2 = Load16(up + c + 2);
            const __m256i b0 = Load16(in + c - 2), b2 = Load16(in + c + 2);
            const __m256i e0 = Load16(down + c - 2), e1 = Load16(down + c), e2 = Load16(down + c + 2);
            const __m256i lo = _mm256_min_epi16(_mm256_min_epi16(_mm256_min_epi16(a0, a1), _mm256_min_epi16(a2, b0)),
                _mm256_min_epi16(_mm256_min_epi16(b2, e0), _mm256_min_epi16(e1, e2)));
            const __m256i hi = _mm256_max_epi16(_mm256_max_epi16(_mm256_max_epi16(a0, a1), _mm256_max_epi16(a2, b0)),
                _mm256_max_epi16(_mm256_max_epi16(b2, e0), _mm256_max_epi16(e1, e2)));
            const __m256i spread = _mm256_srli_epi16(_mm256_sub_epi16(hi, lo), 1);
            const __m256i clamped = _mm256_max_epi16(_mm256_subs_epi16(lo, spread),
                _mm256_min_epi16(Load16(in + c), _mm256_adds_epi16(hi, spread)));
            if (_mm256_movemask_epi8(_mm256_cmpgt_epi16(lc16, clamped)) == 0) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), clamped);
                c += 8;
                continue;
            }
        }
        const __m256i u0 = Load8(up + c - 2), u1 = Load8(up + c), u2 = Load8(up + c + 2);
        const __m256i r0 = Load8(in + c - 2), r2 = Load8(in + c + 2);
        const __m256i d0 = Load8(down + c - 2), d1 = Load8(down + c), d2 = Load8(down + c + 2);
        const __m256i lo = _mm256_min_epi32(_mm256_min_epi32(_mm256_min_epi32(u0, u1), _mm256_min_epi32(u2, r0)),
            _mm256_min_epi32(_mm256_min_epi32(r2, d0), _mm256_min_epi32(d1, d2)));
        const __m256i hi = _mm256_max_epi32(_mm256_max_epi32(_mm256_max_epi32(u0, u1), _mm256_max_epi32(u2, r0)),
            _mm256_max_epi32(_mm256_max_epi32(r2, d0), _mm256_max_epi32(d1, d2)));
        const __m256i spread = _mm256_srai_epi32(_mm256_sub_epi32(hi, lo), 1);
        const __m256i low = _mm256_sub_epi32(lo, spread), high = _mm256_add_epi32(hi, spread);
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(Load8(in + c), low), high);
        const __m256i k = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(u0, u1), _mm256_add_epi32(u2, r0)),
            _mm256_add_epi32(_mm256_add_epi32(r2, d0), _mm256_add_epi32(_mm256_add_epi32(d1, d2), i)));
        const __m256i cross = _mm256_add_epi32(_mm256_add_epi32(Load8(in - w + c), Load8(in + w + c)),
            _mm256_add_epi32(Load8(in + c - 1), Load8(in + c + 1)));
        const __m256i corners = _mm256_add_epi32(_mm256_add_epi32(Load8(in - w + c - 1), Load8(in - w + c + 1)),
            _mm256_add_epi32(Load8(in + w + c - 1), Load8(in + w + c + 1)));
        const __m256i l = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(i, 2), _mm256_slli_epi32(cross, 1)), corners);
        const __m256i candidate = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(lc, i), _mm256_cmpgt_epi32(twiceM, l)),
            _mm256_xor_si256(_mm256_cmpgt_epi32(k, ks), _mm256_set1_epi32(-1)));
        __m256i result = i;
        if (!_mm256_testz_si256(candidate, candidate)) {
            if (!columnSums) {
                for (int32_t x = 0; x < count; x += 8) {
                    const int32_t at = std::min(x, count - 8);
                    const int16_t* p = in + at;
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(near + at),
                        _mm256_add_epi32(_mm256_add_epi32(Load8(p - w), Load8(p + w)),
                            _mm256_add_epi32(Load8(p - 2 * w), Load8(p + 2 * w))));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(far + at),
                        _mm256_add_epi32(Load8(p - 3 * w), Load8(p + 3 * w)));
                }
                columnSums = true;
            }
            // The 48-sample disc: the column four rows up and down, far sums over five columns,
            // near sums over seven, and the row over nine without the pixel.
            __m256i disc = _mm256_add_epi32(Load8(in - 4 * w + c), Load8(in + 4 * w + c));
            for (int32_t dx = -2; dx <= 2; ++dx)
                disc = _mm256_add_epi32(disc, Load8(far + c + dx));
            for (int32_t dx = -3; dx <= 3; ++dx)
                disc = _mm256_add_epi32(disc, Load8(near + c + dx));
            for (int32_t dx = -4; dx <= 4; ++dx)
                if (dx != 0)
                    disc = _mm256_add_epi32(disc, Load8(in + c + dx));
            const __m256i mp = _mm256_max_epi32(disc, zero), lp = _mm256_max_epi32(l, zero), kp = _mm256_max_epi32(k, zero);
            // Below 1001 the disc is left out.
            const __m256i small = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(kp, _mm256_set1_epi32(227)),
                _mm256_srli_epi32(_mm256_mullo_epi32(kp, _mm256_set1_epi32(2275)), 12)), _mm256_set1_epi32(1135)), 11);
            const __m256i weight = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lp, _mm256_set1_epi32(682)),
                _mm256_srli_epi32(_mm256_mullo_epi32(lp, _mm256_set1_epi32(2730)), 12)), _mm256_set1_epi32(1364)), 11);
            __m256i n = _mm256_mullo_epi32(kp, weight);
            // From 32768 on both lose the bits that put the divisor above 15 bits.
            __m256i shift = zero;
            for (int32_t b = 15; b <= 20; ++b)         // 48 samples of at most 32767 stay below 2^21
                shift = _mm256_sub_epi32(shift, _mm256_cmpgt_epi32(mp, _mm256_set1_epi32((1 << b) - 1)));
            n = _mm256_srlv_epi32(n, shift);
            n = DivideUnsigned(n, _mm256_srlv_epi32(mp, shift));
            n = _mm256_blendv_epi8(n, small, _mm256_cmpgt_epi32(_mm256_set1_epi32(1001), mp));
            // Only a value inside the clamp range is taken; above M it fades towards the pixel.
            const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(n, low), _mm256_cmpgt_epi32(high, n));
            const __m256i towardPixel = _mm256_srli_epi32(_mm256_sub_epi32(lp, m), 4);
            const __m256i towardMean = _mm256_srli_epi32(_mm256_sub_epi32(twiceM, lp), 4);
            const __m256i faded = DivideUnsigned(_mm256_add_epi32(_mm256_mullo_epi32(towardPixel, i),
                _mm256_mullo_epi32(towardMean, n)), fadeDivisor);
            const __m256i value = _mm256_blendv_epi8(faded, n, _mm256_xor_si256(_mm256_cmpgt_epi32(lp, m), _mm256_set1_epi32(-1)));
            result = _mm256_blendv_epi8(i, value, _mm256_and_si256(candidate, inside));
        }
        // Only the low 16 bits of each lane are kept.
        const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(result, 16), 16), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
    }
    return c;
}
#endif

} // namespace

void CStreamedShotCorrection::ClipRow(int16_t* out, const int16_t* in, int32_t stride, int32_t count)
{
    if (count <= 0)
        return;
    const int32_t end = count < 5 ? 2 : count - 2;
    const ptrdiff_t s2 = 2 * ptrdiff_t(stride);
#if defined(ZR_STREAMED_AVX2)
    const bool vectors = UseVectors();
#else
    const bool vectors = false;
#endif
    if (out != in) {
        for (int32_t c = 0; c < std::min(2, count); ++c)
            out[c] = in[c];
        int32_t first = 2;
#if defined(ZR_STREAMED_AVX2)
        if (vectors)
            first = ClipSpanAvx2(out, in, in, in - s2, in + s2, 2, end);
#endif
        ClipSpan(out, in, in, in - s2, in + s2, first, end);
        for (int32_t c = end; c < count; ++c)
            out[c] = in[c];
        return;
    }
    // In place each pixel sees its left neighbour already clipped.
#if defined(ZR_STREAMED_AVX2)
    if (vectors) {
        const int32_t first = ClipInPlaceAvx2(out, in - s2, in + s2, 2, end);
        // The rest one by one: the pixel and its right neighbour are not yet clipped.
        for (int32_t c = first; c < end; ++c) {
            const int16_t* p = out + c;
            const int32_t lo7 = std::min({p[-s2 - 2], p[-s2], p[-s2 + 2], p[2], p[s2 - 2], p[s2], p[s2 + 2]});
            const int32_t hi7 = std::max({p[-s2 - 2], p[-s2], p[-s2 + 2], p[2], p[s2 - 2], p[s2], p[s2 + 2]});
            out[c] = ClipPixel(lo7, hi7, out[c - 2], out[c]);
        }
        return;
    }
#endif
    // Clip every pixel against the unclipped row first, then redo, left to right, the pixels
    // whose left neighbour the clip changed; each redo may pass one on.
    thread_local std::vector<int16_t> original;
    original.assign(in, in + count);
    const int16_t* row = original.data();
    ClipSpan(out, row, row, in - s2, in + s2, 2, end);
    for (int32_t c = 4; c < end; ++c) {
        if (out[c - 2] == row[c - 2])
            continue;
        const int16_t* p = in + c;
        const int32_t lo7 = std::min({p[-s2 - 2], p[-s2], p[-s2 + 2], row[c + 2], p[s2 - 2], p[s2], p[s2 + 2]});
        const int32_t hi7 = std::max({p[-s2 - 2], p[-s2], p[-s2 + 2], row[c + 2], p[s2 - 2], p[s2], p[s2 + 2]});
        out[c] = ClipPixel(lo7, hi7, out[c - 2], row[c]);
    }
}

void CStreamedShotCorrection::SmoothBrightColumns(uint16_t* row, const uint16_t* above, const uint16_t* below,
    const uint16_t* columns, int32_t columnCount, int16_t threshold, int32_t width)
{
    for (int32_t i = 0; i < columnCount; ++i) {
        const int32_t c = columns[i];
        if (c < 3 || c >= width - 2)
            continue;
        const int32_t v[4] = {above[c - 2], above[c + 2], below[c - 2], below[c + 2]};
        const int32_t hi = *std::max_element(v, v + 4), lo = *std::min_element(v, v + 4);
        const int32_t est = uint16_t(v[0] + v[1] + v[2] + v[3] - hi - lo) >> 1;
        if (std::abs(int32_t(row[c]) - est) < threshold)
            row[c] = uint16_t(est);
    }
}

void CStreamedShotCorrection::FilterLowSignal(int16_t* out, const int16_t* in, int32_t stride, int32_t count) const
{
    if (count <= 0)
        return;
    const int32_t m = int32_t(fNoiseLevel) * fNoiseThresholdFactor;
    // A level of 0 leaves the row alone; below 16 the fade has no divisor, so only the clamp acts.
    const bool filters = fNoiseLevel != 0;
    const bool blends = m >= 16;
    const int32_t lc = (2 * m + 3) / 4;
    const uint32_t ksDivisor = blends ? uint32_t(1364 * m + ((5460 * m) >> 12) + 1364) >> 11 : 1;
    const uint32_t ks = 0xFFFFFFFFu / ksDivisor;
    const ptrdiff_t w = stride;
    const int32_t head = std::min(4, count), tail = std::max(head, count - 4);
    for (int32_t c = 0; c < head; ++c)
        out[c] = in[c];
    for (int32_t c = tail; c < count; ++c)
        out[c] = in[c];
    if (!filters) {
        for (int32_t c = 4; c < count - 4; ++c)
            out[c] = in[c];
        return;
    }
    // First every pixel clamped to its neighbour range, with its neighbour sum: a loop without
    // dependencies between pixels. Then the fade, for the few dark and flat pixels it concerns.
    int32_t first = 4;
#if defined(ZR_STREAMED_AVX2)
    if (fVectors && blends) {
        thread_local std::vector<int32_t> columnSums;
        columnSums.resize(2 * size_t(count));
        first = FilterLowSignalAvx2(out, in, w, count, sLowSignal{m, lc, ks}, columnSums.data(),
            columnSums.data() + count);
    }
#endif
    thread_local std::vector<int32_t> sums, lows, highs, locals;
    sums.resize(size_t(count));
    lows.resize(size_t(count));
    highs.resize(size_t(count));
    locals.resize(size_t(count));
    ClampSpan(out, sums.data(), lows.data(), highs.data(), locals.data(), in, in - 2 * w, in + 2 * w, w, first,
        count - 4);
    if (!blends)
        return;
    // The 48-sample disc of each dark, flat pixel. In a row with many of them it comes from
    // running sums along the row (of each column's samples one and two rows up and down, of its
    // samples three rows up and down, and of the row itself); otherwise sample by sample.
    int32_t candidates = 0;
    for (int32_t c = first; c < count - 4; ++c)
        candidates += out[c] < lc && int64_t(sums[size_t(c)]) <= int64_t(ks) && locals[size_t(c)] < 2 * m;
    if (candidates == 0)
        return;
    thread_local std::vector<int32_t> running;
    const bool runningSums = candidates > count / 16;
    int32_t* near = nullptr;
    int32_t* far = nullptr;
    int32_t* own = nullptr;
    if (runningSums) {
        running.resize(3 * (size_t(count) + 1));
        near = running.data();
        far = near + count + 1;
        own = far + count + 1;
        near[0] = far[0] = own[0] = 0;
        for (int32_t x = 0; x < count; ++x) {
            const int16_t* p = in + x;
            near[x + 1] = near[x] + p[-w] + p[w] + p[-2 * w] + p[2 * w];
            far[x + 1] = far[x] + p[-3 * w] + p[3 * w];
            own[x + 1] = own[x] + p[0];
        }
    }
    for (int32_t c = first; c < count - 4; ++c) {
        if (out[c] >= lc || int64_t(sums[size_t(c)]) > int64_t(ks))
            continue;
        const int16_t* p = in + c;
        const int32_t low = lows[size_t(c)], high = highs[size_t(c)], i = out[c], k = sums[size_t(c)];
        const int32_t l = locals[size_t(c)];
        if (l >= 2 * m)
            continue;
        int32_t disc = p[-4 * w] + p[4 * w];
        if (runningSums) {
            disc += near[c + 4] - near[c - 3] + far[c + 3] - far[c - 2] + own[c + 5] - own[c - 4] - p[0];
        } else {
            for (int32_t dx = -2; dx <= 2; ++dx)
                disc += p[-3 * w + dx] + p[3 * w + dx];
            for (int32_t dx = -3; dx <= 3; ++dx)
                disc += p[-2 * w + dx] + p[-w + dx] + p[w + dx] + p[2 * w + dx];
            for (int32_t dx = -4; dx <= 4; ++dx)
                if (dx != 0)
                    disc += p[dx];
        }
        const uint32_t mp = uint32_t(std::max(disc, 0)), lp = uint32_t(std::max(l, 0)), kp = uint32_t(std::max(k, 0));
        uint32_t n;
        if (mp < 1001) {
            n = (227 * kp + ((2275 * kp) >> 12) + 1135) >> 11;
        } else {
            n = kp * ((682 * lp + ((2730 * lp) >> 12) + 1364) >> 11);
            uint32_t divisor = mp;
            if (divisor >= 32768) {
                const int32_t shift = 17 - __builtin_clz(divisor);
                n >>= shift;
                divisor >>= shift;
            }
            n /= divisor;
        }
        if (int64_t(n) <= low || int64_t(n) >= high)
            continue;
        if (lp <= uint32_t(m)) {
            out[c] = int16_t(n);
        } else {
            const uint32_t towardPixel = (lp - uint32_t(m)) >> 4, towardMean = (2 * uint32_t(m) - lp) >> 4;
            out[c] = int16_t((towardPixel * uint32_t(i) + towardMean * n) / (uint32_t(m) >> 4));
        }
    }
}

void CStreamedShotCorrection::CorrectListedDefects(int16_t* image, int32_t stride, int32_t row, int32_t height,
    const uint16_t* record, size_t recordWords, uint32_t* bitmapRow, const int16_t* columnThresholds)
{
    if (record == nullptr || recordWords < 2)
        return;
    const int32_t n = std::min<int64_t>(int16_t(record[0]), int64_t(recordWords - 2) / 2);
    int16_t* line = image + ptrdiff_t(row) * stride;
    for (int32_t e = 0; e < n; ++e) {
        const uint32_t entry = record[2 + 2 * e] | uint32_t(record[3 + 2 * e]) << 16;
        const int32_t c = int32_t(entry & 0x7FFF);
        const uint16_t flags = uint16_t(entry >> 16);
        if (c >= stride || !InsideImage(flags, c, row, stride, height))
            continue;
        bitmapRow[c >> 5] &= ~(0x80000000u >> (c & 31));
        if (flags & kEdgeDirected)
            InterpolateDefect(line, stride, c, flags, columnThresholds ? columnThresholds[c] : 0);
        else if (flags & kFixedKernel)
            FixedKernel(line + c, stride);
        else
            NeighbourMean(line + c, stride, flags);
    }
}

void CStreamedShotCorrection::InterpolateDefect(int16_t* row, int32_t stride, int32_t column, uint16_t flags,
    int16_t threshold)
{
    int16_t* p = row + column;
    const ptrdiff_t s = stride;
    if (threshold != 0 && (flags & kBrightOnly)) {
        bool bright = false;
        for (int32_t dy = -3; dy <= 3; ++dy)
            bright = bright || p[dy * s] > threshold;
        if (!bright) {
            if (flags & kFixedKernel)
                FixedKernel(p, stride);
            else
                NeighbourMean(p, stride, flags);
            return;
        }
    }
    auto gradient = [p](ptrdiff_t t) {
        return std::abs(p[-2 * t] - p[2 * t]) + std::abs(p[-t] - p[-3 * t]) + std::abs(p[t] - p[3 * t]);
    };
    ptrdiff_t t = 1;
    if (flags & kByGradient) {
        const int32_t gh = gradient(1) * 3 >> 2;
        const ptrdiff_t a = 1 - s, d = s + 1;
        const int32_t ga = gradient(a), gd = gradient(d);
        if (ga < gh)
            t = a;
        if (gd < std::min(gh, ga))
            t = d;
    }
    const int32_t f1 = p[-2 * t], f2 = p[2 * t], l = p[-t], m = p[t], o = p[-3 * t], q = p[3 * t];
    int32_t est = std::clamp((f1 + f2 + l + m - o - q) >> 1, 0, 0x7FFF);
    const int32_t lo = std::min(f1, f2), hi = std::max(f1, f2);
    if (hi - lo >= 129 && 2 * hi > 3 * lo) {
        const int32_t a = 12 * (o - l - m + q), b = 8 * q - 8 * o + 24 * (l - m), d = 2 * o - 2 * q + 54 * (m - l);
        if (uint32_t(6144 - 2 * b - 2 * d) >= 12289u)
            est = std::clamp(f1 + (f2 - f1) * ((b + d - a) >> 7) / ((2 * b + 2 * d) >> 7), lo, hi);
    }
    *p = int16_t(est);
}

namespace {

// The diffusion of pixels first to end - 1, eight pixels at a time, the weights in 16-bit lanes:
// an accumulator after k steps holds k times its increment, so its upper half is the upper half
// of that 16 x 16-bit product. Each weight times its sample is a 32-bit product. The caller makes
// sure that the weights fit 16 bits and their sum with the samples 32 bits. Answers the first
// pixel not done.
int32_t DiffusionSpan(uint16_t* out, const int16_t* above, const int16_t* centre, const int16_t* below,
    int32_t first, int32_t end, const int16_t record[15], int32_t shift)
{
    int32_t x = first;
#if defined(__SSE2__)
    auto pair = [](int16_t even, int16_t odd) { return _mm_set_epi16(odd, even, odd, even, odd, even, odd, even); };
    const __m128i up = pair(record[0], record[5]), left = pair(record[1], record[6]);
    const __m128i right = pair(record[3], record[8]), down = pair(record[4], record[9]);
    const __m128i vertical = pair(record[10], record[11]), horizontal = pair(record[12], record[13]);
    const __m128i leftStep = _mm_set1_epi16(record[14]);
    const __m128i steps = _mm_set_epi16(3, 3, 2, 2, 1, 1, 0, 0), centreWeight = _mm_set1_epi16(16384);
    const __m128i count = _mm_cvtsi32_si128(shift), top = _mm_set1_epi32(65535), bias = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    // The weights' lanes start at an even pixel.
    for (; (x & 1) == 0 && x + 8 <= end; x += 8) {
        // Steps taken by pixel x + lane: (x + lane) / 2 for either parity.
        const __m128i k = _mm_add_epi16(_mm_set1_epi16(int16_t(x >> 1)), steps);
        const __m128i v = _mm_mulhi_epi16(vertical, k), h = _mm_mulhi_epi16(horizontal, k);
        const __m128i l = _mm_mulhi_epi16(leftStep, _mm_add_epi16(k, k));
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        auto add = [&lo, &hi](__m128i w, const int16_t* values) {
            const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
            const __m128i low = _mm_mullo_epi16(w, samples), high = _mm_mulhi_epi16(w, samples);
            lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(low, high));
            hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(low, high));
        };
        add(centreWeight, centre + x);
        add(_mm_add_epi16(up, v), above + x);
        add(_mm_add_epi16(_mm_add_epi16(left, l), h), centre + x - 1);
        add(_mm_add_epi16(right, h), centre + x + 1);
        add(_mm_add_epi16(down, v), below + x);
        auto limit = [&](__m128i sum) {
            sum = _mm_sra_epi32(sum, count);
            sum = _mm_and_si128(sum, _mm_cmpgt_epi32(sum, _mm_setzero_si128()));
            const __m128i over = _mm_cmpgt_epi32(sum, top);
            sum = _mm_or_si128(_mm_andnot_si128(over, sum), _mm_and_si128(over, top));
            return _mm_sub_epi32(sum, bias);
        };
        const __m128i packed = _mm_xor_si128(_mm_packs_epi32(limit(lo), limit(hi)), flip);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
    }
#else
    (void)out, (void)above, (void)centre, (void)below, (void)end, (void)record, (void)shift;
#endif
    return x;
}

#if defined(ZR_STREAMED_AVX2)
// A weight times sixteen samples as 32-bit products, added to the accumulators of lanes 0-3 and
// 8-11 (lo) and 4-7 and 12-15 (hi).
__attribute__((target("avx2"))) inline void AddProducts(__m256i& lo, __m256i& hi, __m256i w, const int16_t* values)
{
    const __m256i samples = Load16(values);
    const __m256i low = _mm256_mullo_epi16(w, samples), high = _mm256_mulhi_epi16(w, samples);
    lo = _mm256_add_epi32(lo, _mm256_unpacklo_epi16(low, high));
    hi = _mm256_add_epi32(hi, _mm256_unpackhi_epi16(low, high));
}

// The sum shifted and limited to 0 to 65535, less 32768 for the signed pack.
__attribute__((target("avx2"))) inline __m256i LimitFull(__m256i sum, __m128i count)
{
    sum = _mm256_sra_epi32(sum, count);
    sum = _mm256_max_epi32(sum, _mm256_setzero_si256());
    sum = _mm256_min_epi32(sum, _mm256_set1_epi32(65535));
    return _mm256_sub_epi32(sum, _mm256_set1_epi32(32768));
}

// DiffusionSpan sixteen pixels a round, with its arithmetic; unpacking and packing within each
// 128-bit half keep the pixels in order.
__attribute__((target("avx2"))) int32_t DiffusionSpanAvx2(uint16_t* out, const int16_t* above, const int16_t* centre,
    const int16_t* below, int32_t first, int32_t end, const int16_t record[15], int32_t shift)
{
    auto pair = [](int16_t even, int16_t odd) { return int32_t(uint32_t(uint16_t(odd)) << 16 | uint16_t(even)); };
    const __m256i up = _mm256_set1_epi32(pair(record[0], record[5])), left = _mm256_set1_epi32(pair(record[1], record[6]));
    const __m256i right = _mm256_set1_epi32(pair(record[3], record[8])), down = _mm256_set1_epi32(pair(record[4], record[9]));
    const __m256i vertical = _mm256_set1_epi32(pair(record[10], record[11]));
    const __m256i horizontal = _mm256_set1_epi32(pair(record[12], record[13]));
    const __m256i leftStep = _mm256_set1_epi16(record[14]);
    const __m256i steps = _mm256_setr_epi16(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m256i centreWeight = _mm256_set1_epi16(16384), flip = _mm256_set1_epi16(int16_t(0x8000));
    const __m128i count = _mm_cvtsi32_si128(shift);
    int32_t x = first;
    for (; (x & 1) == 0 && x + 16 <= end; x += 16) {
        const __m256i k = _mm256_add_epi16(_mm256_set1_epi16(int16_t(x >> 1)), steps);
        const __m256i v = _mm256_mulhi_epi16(vertical, k), h = _mm256_mulhi_epi16(horizontal, k);
        const __m256i l = _mm256_mulhi_epi16(leftStep, _mm256_add_epi16(k, k));
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        AddProducts(lo, hi, centreWeight, centre + x);
        AddProducts(lo, hi, _mm256_add_epi16(up, v), above + x);
        AddProducts(lo, hi, _mm256_add_epi16(_mm256_add_epi16(left, l), h), centre + x - 1);
        AddProducts(lo, hi, _mm256_add_epi16(right, h), centre + x + 1);
        AddProducts(lo, hi, _mm256_add_epi16(down, v), below + x);
        const __m256i packed = _mm256_xor_si256(_mm256_packs_epi32(LimitFull(lo, count), LimitFull(hi, count)), flip);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
    }
    return x;
}
#endif

} // namespace

void CStreamedShotCorrection::CorrectDiffusionRow(uint16_t* out, const int16_t* above, const int16_t* centre,
    const int16_t* below, int32_t count, const int16_t record[15]) const
{
    auto clampFull = [](int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 65535)); };
    const int32_t shift = std::max(fShift, 1) - 1;
    int32_t x = 2;
    // The vector form takes the row when every weight along it fits 16 bits and the weights'
    // sum times samples of at most 32768 fits 32 bits beside the pixel's own 16384 x 32768.
    const int64_t steps = std::max(count, 0) / 2 + 1;
    auto reach = [steps](int32_t increment) { return std::abs(int64_t(increment)) * steps / 65536 + 1; };
    bool fits = count < 32000;               // steps and twice them fit 16 bits
    for (int32_t q = 0; q < 2; ++q) {
        const int16_t* w = record + 5 * q;
        const int64_t v = reach(record[10 + q]), h = reach(record[12 + q]), l = reach(2 * record[14]);
        const int64_t weights[4] = {std::abs(int64_t(w[0])) + v, std::abs(int64_t(w[1])) + l + h,
                                    std::abs(int64_t(w[3])) + h, std::abs(int64_t(w[4])) + v};
        fits = fits && std::max({weights[0], weights[1], weights[2], weights[3]}) <= 32767
               && weights[0] + weights[1] + weights[2] + weights[3] < 49152;
    }
    if (fits) {
#if defined(ZR_STREAMED_AVX2)
        if (fVectors)
            x = DiffusionSpanAvx2(out, above, centre, below, x, count - 2, record, shift);
#endif
        x = DiffusionSpan(out, above, centre, below, x, count - 2, record, shift);
    }
    int32_t av[2] = {0, 0}, ah[2] = {0, 0}, al = 0;
    for (int32_t q = 0; q < 2; ++q) {
        // The accumulators as they stand before pixel x: one step per pixel of their parity.
        const int32_t steps = (x - 2 - q + 1) / 2;
        av[q] = record[10 + q] * steps;
        ah[q] = record[12 + q] * steps;
    }
    al = 2 * record[14] * ((x - 2 + 1) / 2);
    for (; x < count - 2; ++x) {
        const int32_t q = x & 1;
        const int16_t* w = record + 5 * q;
        av[q] += record[10 + q];
        ah[q] += record[12 + q];
        if (q == 0)
            al += 2 * record[14];
        const int64_t up = w[0] + (av[q] >> 16), left = w[1] + (al >> 16) + (ah[q] >> 16),
                      right = w[3] + (ah[q] >> 16), down = w[4] + (av[q] >> 16);
        const int64_t sum = 16384 * int64_t(centre[x]) + up * above[x] + left * centre[x - 1] +
            right * centre[x + 1] + down * below[x];
        out[x] = clampFull(sum >> shift);
    }
    for (int32_t x : {0, 1, count - 2, count - 1})
        if (x >= 0 && x < count)
            out[x] = clampFull(2 * int64_t(centre[x]));
}

bool ShotsMatch(const uint16_t* a, const uint16_t* b, int32_t stride, int32_t r0, int32_t r1, int32_t c0, int32_t c1,
    bool early)
{
    if (r1 <= r0 || c1 <= c0)
        return false;
    double meansA = 0, meansB = 0;
    for (int32_t r = r0; r < r1; ++r) {
        double sa = 0, sb = 0;
        for (int32_t c = c0; c < c1; ++c) {
            sa += a[ptrdiff_t(r) * stride + c];
            sb += b[ptrdiff_t(r) * stride + c];
        }
        meansA += sa / (c1 - c0);
        meansB += sb / (c1 - c0);
    }
    if (meansB <= 0)
        return false;
    const double ratio = meansA / meansB;
    double sum = 0;
    int64_t samples = 0;
    for (int32_t r = r0; r < r1; ++r)
        for (int32_t c = c0 + 1; c < c1; ++c) {
            const double va = a[ptrdiff_t(r) * stride + c];
            if (va <= 100)
                continue;
            const double e = (va - b[ptrdiff_t(r) * stride + c] * ratio) / va;
            sum += e * e;
            ++samples;
        }
    return samples >= 100 && std::sqrt(sum / double(samples)) < (early ? 0.02 : 0.035);
}
