// The SSE2 line kernels. Each block's left and right neighbours are shifted in from the blocks
// beside it, so a line is read once; what stands beyond the ends is each kernel's own rule.
#include "ULineKernels3x3.h"

#include <emmintrin.h>

namespace {
// 16-bit lanes: lane j of the result is lane j - 1 (left) or j + 1 (right) of v; the free lane
// comes from the neighbouring block.
inline __m128i FromLeft16(__m128i v, __m128i before)
{
    return _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(before, 14));
}

inline __m128i FromRight16(__m128i v, __m128i after)
{
    return _mm_or_si128(_mm_srli_si128(v, 2), _mm_slli_si128(after, 14));
}

inline __m128 FromLeftFloat(__m128 v, __m128 before)
{
    return _mm_castsi128_ps(
        _mm_or_si128(_mm_slli_si128(_mm_castps_si128(v), 4), _mm_srli_si128(_mm_castps_si128(before), 12)));
}

inline __m128 FromRightFloat(__m128 v, __m128 after)
{
    return _mm_castsi128_ps(
        _mm_or_si128(_mm_srli_si128(_mm_castps_si128(v), 4), _mm_slli_si128(_mm_castps_si128(after), 12)));
}

inline __m128i Load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void Store16(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

inline __m128 Median3(__m128 a, __m128 b, __m128 c)
{
    const __m128 mx = _mm_max_ps(_mm_max_ps(a, b), c);
    const __m128 mn = _mm_min_ps(_mm_min_ps(a, b), c);
    return _mm_sub_ps(_mm_sub_ps(_mm_add_ps(_mm_add_ps(a, b), c), mx), mn);
}

// Runs a 16-bit kernel over a line: `column` makes a block's vertical combination from the
// samples at an offset, `combine` makes the output from that block and its left and right
// neighbours (0 beyond either end) at block i.
template <class Column, class Combine>
void Run16(int32_t width, void* out, Column column, Combine combine)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i before = zero;
    __m128i current = width > 0 ? column(0) : zero;
    for (int32_t i = 0; i < width; i += 8) {
        const __m128i after = i + 8 < width ? column(i + 8) : zero;
        Store16(static_cast<int16_t*>(out) + i, combine(i, current, FromLeft16(current, before), FromRight16(current, after)));
        before = current;
        current = after;
    }
}

// The same for float lines. Left of the first block stands its own fourth lane; right of the
// last block the first lane of the block before it, or of itself for a single block.
template <class Column, class Combine>
void RunFloat(int32_t width, float* out, Column column, Combine combine)
{
    if (width <= 0)
        return;
    __m128 current = column(0);
    __m128 before = current;
    for (int32_t i = 0; i < width; i += 4) {
        const __m128 after = i + 4 < width ? column(i + 4) : before;
        _mm_storeu_ps(out + i, combine(current, FromLeftFloat(current, before), FromRightFloat(current, after)));
        before = current;
        current = after;
    }
}
}   // namespace

namespace {
// The binomial smoothing as nested rounding averages: down the column, then across.
template <int kShift>
void Smooth16(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    Run16(
        width, out,
        [&](int32_t i) {
            const __m128i c = Load16(centre + i);
            return _mm_avg_epu16(_mm_avg_epu16(c, Load16(centre + i + stride)), _mm_avg_epu16(c, Load16(centre + i - stride)));
        },
        [](int32_t, __m128i v, __m128i left, __m128i right) {
            return _mm_srli_epi16(_mm_avg_epu16(_mm_avg_epu16(v, right), _mm_avg_epu16(v, left)), kShift);
        });
}
}   // namespace

void SmoothLine3x3SSE2(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    Smooth16<0>(centre, stride, width, out);
}

void SmoothLine3x3HalfSSE2(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    Smooth16<1>(centre, stride, width, out);
}

void SmoothLine3x3FloatSSE2(const float* centre, int32_t stride, int32_t width, float* out)
{
    const __m128 two = _mm_set1_ps(2.0f);
    RunFloat(
        width, out,
        [&](int32_t i) {
            const __m128 c = _mm_loadu_ps(centre + i);
            return _mm_add_ps(_mm_add_ps(_mm_loadu_ps(centre + i - stride), _mm_mul_ps(two, c)),
                              _mm_loadu_ps(centre + i + stride));
        },
        [&](__m128 s, __m128 left, __m128 right) {
            return _mm_mul_ps(_mm_add_ps(_mm_add_ps(left, _mm_mul_ps(two, s)), right), _mm_set1_ps(0.0625f));
        });
}

// The diagonals come in as the average of up and down of the columns either side, so each
// block needs only its own column averages.
void DiagonalHighPassLineSSE2(const int16_t* centre, int32_t stride, int32_t width, int16_t* out)
{
    Run16(
        width, out,
        [&](int32_t i) { return _mm_avg_epu16(Load16(centre + i - stride), Load16(centre + i + stride)); },
        [&](int32_t i, __m128i, __m128i left, __m128i right) {
            return _mm_subs_epi16(Load16(centre + i), _mm_avg_epu16(left, right));
        });
}

void DiagonalHighPassLineHalfSSE2(const uint16_t* centre, int32_t stride, int32_t width, int16_t* out)
{
    Run16(
        width, out,
        [&](int32_t i) { return _mm_avg_epu16(Load16(centre + i - stride), Load16(centre + i + stride)); },
        [&](int32_t i, __m128i, __m128i left, __m128i right) {
            return _mm_subs_epi16(_mm_srli_epi16(Load16(centre + i), 1), _mm_srli_epi16(_mm_avg_epu16(left, right), 1));
        });
}

void MedianOfColumnsLineFloatSSE2(const float* centre, int32_t stride, int32_t width, float* out)
{
    RunFloat(
        width, out,
        [&](int32_t i) {
            return Median3(_mm_loadu_ps(centre + i - stride), _mm_loadu_ps(centre + i), _mm_loadu_ps(centre + i + stride));
        },
        [](__m128 m, __m128 left, __m128 right) { return Median3(left, m, right); });
}

namespace {
// Walks a float line with the samples themselves as neighbours: the fourth sample left of the
// first and 0 right of the last.
template <class Combine>
void RunSamples(const float* line, int32_t width, Combine combine)
{
    if (width <= 0)
        return;
    __m128 current = _mm_loadu_ps(line);
    __m128 before = current;
    for (int32_t i = 0; i < width; i += 4) {
        const __m128 after = i + 4 < width ? _mm_loadu_ps(line + i + 4) : _mm_setzero_ps();
        combine(i, current, FromLeftFloat(current, before), FromRightFloat(current, after));
        before = current;
        current = after;
    }
}
}   // namespace

void MinMax3LineSSE2(const float* line, int32_t width, float* outMax, float* outMin)
{
    RunSamples(line, width, [&](int32_t i, __m128 c, __m128 left, __m128 right) {
        _mm_storeu_ps(outMax + i, _mm_max_ps(_mm_max_ps(left, c), right));
        _mm_storeu_ps(outMin + i, _mm_min_ps(_mm_min_ps(left, c), right));
    });
}

void ClampToRowRangesLineSSE2(const float* line, const float* maxAbove, const float* minAbove, const float* maxBelow,
                              const float* minBelow, int32_t width, float* out)
{
    RunSamples(line, width, [&](int32_t i, __m128 c, __m128 left, __m128 right) {
        const __m128 lo = _mm_min_ps(_mm_min_ps(left, right), _mm_min_ps(_mm_loadu_ps(minAbove + i), _mm_loadu_ps(minBelow + i)));
        const __m128 hi = _mm_max_ps(_mm_max_ps(left, right), _mm_max_ps(_mm_loadu_ps(maxAbove + i), _mm_loadu_ps(maxBelow + i)));
        _mm_storeu_ps(out + i, _mm_min_ps(_mm_max_ps(c, lo), hi));
    });
}
