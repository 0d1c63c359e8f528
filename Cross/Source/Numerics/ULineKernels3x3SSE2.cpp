// The SSE2 line kernels. Each block's left and right neighbours are shifted in from the blocks
// beside it, so a line is read once; what stands beyond the ends is each kernel's own rule. A
// line that ends inside a block is read as if zeros followed it, and only its own samples are
// written.
#include "ULineKernels3x3.h"

#include <algorithm>
#include <cstring>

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

// The first `lanes` samples of a block, zeros after them.
inline __m128i Load16(const void* p, int32_t lanes)
{
    if (lanes >= 8)
        return _mm_loadu_si128(static_cast<const __m128i*>(p));
    alignas(16) uint16_t v[8] = {};
    std::memcpy(v, p, size_t(lanes) * 2);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}

inline void Store16(void* p, __m128i v, int32_t lanes)
{
    if (lanes >= 8)
        return _mm_storeu_si128(static_cast<__m128i*>(p), v);
    alignas(16) uint16_t t[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
    std::memcpy(p, t, size_t(lanes) * 2);
}

inline __m128 LoadFloat(const float* p, int32_t lanes)
{
    if (lanes >= 4)
        return _mm_loadu_ps(p);
    alignas(16) float v[4] = {};
    std::memcpy(v, p, size_t(lanes) * 4);
    return _mm_load_ps(v);
}

inline void StoreFloat(float* p, __m128 v, int32_t lanes)
{
    if (lanes >= 4)
        return _mm_storeu_ps(p, v);
    alignas(16) float t[4];
    _mm_store_ps(t, v);
    std::memcpy(p, t, size_t(lanes) * 4);
}

inline __m128 Median3(__m128 a, __m128 b, __m128 c)
{
    const __m128 mx = _mm_max_ps(_mm_max_ps(a, b), c);
    const __m128 mn = _mm_min_ps(_mm_min_ps(a, b), c);
    return _mm_sub_ps(_mm_sub_ps(_mm_add_ps(_mm_add_ps(a, b), c), mx), mn);
}

// Runs a 16-bit kernel over a line: `column` makes a block's vertical combination from the
// first `lanes` samples at an offset, `combine` makes the output from that block and its left
// and right neighbours (0 beyond either end) at block i.
template <class Column, class Combine>
void Run16(int32_t width, void* out, Column column, Combine combine)
{
    if (width <= 0)
        return;
    const __m128i zero = _mm_setzero_si128();
    __m128i before = zero;
    __m128i current = column(0, std::min(width, 8));
    for (int32_t i = 0; i < width; i += 8) {
        const int32_t lanes = std::min(width - i, 8);
        const __m128i after = i + 8 < width ? column(i + 8, std::min(width - i - 8, 8)) : zero;
        Store16(static_cast<int16_t*>(out) + i,
                combine(i, lanes, current, FromLeft16(current, before), FromRight16(current, after)), lanes);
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
    __m128 current = column(0, std::min(width, 4));
    __m128 before = current;
    for (int32_t i = 0; i < width; i += 4) {
        const int32_t lanes = std::min(width - i, 4);
        const __m128 after = i + 4 < width ? column(i + 4, std::min(width - i - 4, 4)) : before;
        StoreFloat(out + i, combine(current, FromLeftFloat(current, before), FromRightFloat(current, after)), lanes);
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
        [&](int32_t i, int32_t lanes) {
            const __m128i c = Load16(centre + i, lanes);
            return _mm_avg_epu16(_mm_avg_epu16(c, Load16(centre + i + stride, lanes)),
                                 _mm_avg_epu16(c, Load16(centre + i - stride, lanes)));
        },
        [](int32_t, int32_t, __m128i v, __m128i left, __m128i right) {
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
        [&](int32_t i, int32_t lanes) {
            const __m128 c = LoadFloat(centre + i, lanes);
            return _mm_add_ps(_mm_add_ps(LoadFloat(centre + i - stride, lanes), _mm_mul_ps(two, c)),
                              LoadFloat(centre + i + stride, lanes));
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
        [&](int32_t i, int32_t lanes) {
            return _mm_avg_epu16(Load16(centre + i - stride, lanes), Load16(centre + i + stride, lanes));
        },
        [&](int32_t i, int32_t lanes, __m128i, __m128i left, __m128i right) {
            return _mm_subs_epi16(Load16(centre + i, lanes), _mm_avg_epu16(left, right));
        });
}

void DiagonalHighPassLineHalfSSE2(const uint16_t* centre, int32_t stride, int32_t width, int16_t* out)
{
    Run16(
        width, out,
        [&](int32_t i, int32_t lanes) {
            return _mm_avg_epu16(Load16(centre + i - stride, lanes), Load16(centre + i + stride, lanes));
        },
        [&](int32_t i, int32_t lanes, __m128i, __m128i left, __m128i right) {
            return _mm_subs_epi16(_mm_srli_epi16(Load16(centre + i, lanes), 1),
                                  _mm_srli_epi16(_mm_avg_epu16(left, right), 1));
        });
}

void MedianOfColumnsLineFloatSSE2(const float* centre, int32_t stride, int32_t width, float* out)
{
    RunFloat(
        width, out,
        [&](int32_t i, int32_t lanes) {
            return Median3(LoadFloat(centre + i - stride, lanes), LoadFloat(centre + i, lanes),
                           LoadFloat(centre + i + stride, lanes));
        },
        [](__m128 m, __m128 left, __m128 right) { return Median3(left, m, right); });
}

namespace {
// Walks a float line with the samples themselves as neighbours: the fourth sample left of the
// first and 0 right of the last. `combine` writes the first `lanes` outputs at i.
template <class Combine>
void RunSamples(const float* line, int32_t width, Combine combine)
{
    if (width <= 0)
        return;
    __m128 current = LoadFloat(line, std::min(width, 4));
    __m128 before = current;
    for (int32_t i = 0; i < width; i += 4) {
        const int32_t lanes = std::min(width - i, 4);
        const __m128 after = i + 4 < width ? LoadFloat(line + i + 4, std::min(width - i - 4, 4)) : _mm_setzero_ps();
        combine(i, lanes, current, FromLeftFloat(current, before), FromRightFloat(current, after));
        before = current;
        current = after;
    }
}
}   // namespace

void MinMax3LineSSE2(const float* line, int32_t width, float* outMax, float* outMin)
{
    RunSamples(line, width, [&](int32_t i, int32_t lanes, __m128 c, __m128 left, __m128 right) {
        StoreFloat(outMax + i, _mm_max_ps(_mm_max_ps(left, c), right), lanes);
        StoreFloat(outMin + i, _mm_min_ps(_mm_min_ps(left, c), right), lanes);
    });
}

void ClampToRowRangesLineSSE2(const float* line, const float* maxAbove, const float* minAbove, const float* maxBelow,
                              const float* minBelow, int32_t width, float* out)
{
    RunSamples(line, width, [&](int32_t i, int32_t lanes, __m128 c, __m128 left, __m128 right) {
        const __m128 lo = _mm_min_ps(_mm_min_ps(left, right),
                                     _mm_min_ps(LoadFloat(minAbove + i, lanes), LoadFloat(minBelow + i, lanes)));
        const __m128 hi = _mm_max_ps(_mm_max_ps(left, right),
                                     _mm_max_ps(LoadFloat(maxAbove + i, lanes), LoadFloat(maxBelow + i, lanes)));
        StoreFloat(out + i, _mm_min_ps(_mm_max_ps(c, lo), hi), lanes);
    });
}
