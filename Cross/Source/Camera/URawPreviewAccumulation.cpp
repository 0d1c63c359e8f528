#include "URawPreviewAccumulation.h"

#include "URawPreviewBuilder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define ZR_PREVIEW_AVX2 __attribute__((target("avx2")))
#endif

namespace {

// Sum index of a sample: 0 at (even row, even column), 1 at the mixed positions, 2 at (odd, odd).
// Record index: column parity + 2 x row parity.

// Adds the samples of one row segment, columns [x0, x1), for any block size: block by block,
// each block's two column parities gathered in locals and folded into its records once (the
// sums wrap as the records' own additions do, and the extremes are order-free, so the records
// get what a sample-by-sample update gives them).
void AddGeneral(CRawPreviewBuilder& b, const uint16_t* src, int32_t row, int32_t x0, int32_t x1)
{
    const int32_t m = b.fBlockSize, left = b.fLeft;
    uint32_t* sums = b.fSums.data();
    uint16_t* maxima = b.fMaxFilter ? b.fMaxima.data() : nullptr;
    uint16_t* minima = b.fMinFilter ? b.fMinima.data() : nullptr;
    const int32_t rowParity = row & 1;
    for (int32_t x = x0; x < x1;) {
        const int32_t j = (x - left) / m;
        // Columns left of the skip (never given by the callers) keep the per-sample rule.
        const int32_t end = x < left ? x + 1 : std::min(x1, left + (j + 1) * m);
        uint32_t sum[2] = {0, 0};
        uint16_t high[2] = {0, 0}, low[2] = {0xFFFF, 0xFFFF};
        for (; x < end; ++x) {
            const uint16_t v = *src++;
            const int32_t parity = x & 1;
            sum[parity] += v;
            high[parity] = std::max(high[parity], v);
            low[parity] = std::min(low[parity], v);
        }
        sums[3 * j + rowParity] += sum[0];
        sums[3 * j + rowParity + 1] += sum[1];
        const int32_t entry = 4 * j + 2 * rowParity;
        if (maxima) {
            maxima[entry] = std::max(maxima[entry], high[0]);
            maxima[entry + 1] = std::max(maxima[entry + 1], high[1]);
        }
        if (minima) {
            minima[entry] = std::min(minima[entry], low[0]);
            minima[entry + 1] = std::min(minima[entry + 1], low[1]);
        }
    }
}

// The unrolled path: whole blocks of an even size M, two samples (one column pair) per step.
// `blocks` blocks starting at the left skip.
template <int32_t M, bool kMin>
void AddBlocks(CRawPreviewBuilder& b, const uint16_t* src, int32_t row, int32_t blocks)
{
    const int32_t rowParity = row & 1;
    // The first sample of a pair has the parity of the left skip, as every block starts on it.
    const int32_t first = b.fLeft & 1, second = first ^ 1;
    const int32_t s0 = rowParity + first, s1 = rowParity + second;
    const int32_t e0 = first + 2 * rowParity, e1 = second + 2 * rowParity;
    uint32_t* sums = b.fSums.data();
    uint16_t* maxima = b.fMaxima.data();
    uint16_t* minima = kMin ? b.fMinima.data() : nullptr;
    for (int32_t j = 0; j < blocks; ++j, src += M) {
        uint32_t sum0 = 0, sum1 = 0;
        uint16_t max0 = maxima[4 * j + e0], max1 = maxima[4 * j + e1];
        uint16_t min0 = kMin ? minima[4 * j + e0] : 0, min1 = kMin ? minima[4 * j + e1] : 0;
        int32_t t = 0;
#if defined(__SSE2__)
        if constexpr (M >= 8) {
            // Eight samples, four column pairs, at a time: the sums in 32-bit lanes, maxima and
            // minima as signed 16-bit values biased by 0x8000; then each pair's two lanes are
            // folded into one.
            const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(int16_t(0x8000));
            __m128i sums4 = zero, high = _mm_set1_epi16(int16_t(0x8000)), low = _mm_set1_epi16(0x7FFF);
            for (; t + 8 <= M; t += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
                sums4 = _mm_add_epi32(sums4, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
                const __m128i biased = _mm_xor_si128(v, bias);
                high = _mm_max_epi16(high, biased);
                if constexpr (kMin)
                    low = _mm_min_epi16(low, biased);
            }
            sums4 = _mm_add_epi32(sums4, _mm_shuffle_epi32(sums4, _MM_SHUFFLE(1, 0, 3, 2)));
            sum0 = uint32_t(_mm_cvtsi128_si32(sums4));
            sum1 = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(sums4, _MM_SHUFFLE(1, 1, 1, 1))));
            high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(1, 0, 3, 2)));
            high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 3, 0, 1)));
            const uint32_t highPair = uint32_t(_mm_cvtsi128_si32(high)) ^ 0x80008000u;
            max0 = std::max(max0, uint16_t(highPair));
            max1 = std::max(max1, uint16_t(highPair >> 16));
            if constexpr (kMin) {
                low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
                low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
                const uint32_t lowPair = uint32_t(_mm_cvtsi128_si32(low)) ^ 0x80008000u;
                min0 = std::min(min0, uint16_t(lowPair));
                min1 = std::min(min1, uint16_t(lowPair >> 16));
            }
        }
#endif
        for (; t < M; t += 2) {
            const uint16_t a = src[t], c = src[t + 1];
            sum0 += a;
            sum1 += c;
            max0 = std::max(max0, a);
            max1 = std::max(max1, c);
            if constexpr (kMin) {
                min0 = std::min(min0, a);
                min1 = std::min(min1, c);
            }
        }
        sums[3 * j + s0] += sum0;
        sums[3 * j + s1] += sum1;
        maxima[4 * j + e0] = max0;
        maxima[4 * j + e1] = max1;
        if constexpr (kMin) {
            minima[4 * j + e0] = min0;
            minima[4 * j + e1] = min1;
        }
    }
}

template <int32_t M>
void AddBlocksOf(CRawPreviewBuilder& b, const uint16_t* src, int32_t row, int32_t blocks)
{
    if (b.fMinFilter)
        AddBlocks<M, true>(b, src, row, blocks);
    else
        AddBlocks<M, false>(b, src, row, blocks);
}

// Whole blocks of the segment taken by the unrolled path; 0 when it does not apply.
int32_t AddFast(CRawPreviewBuilder& b, const uint16_t* src, int32_t row, int32_t length)
{
    const int32_t m = b.fBlockSize;
    if (!b.fMaxFilter || m < 4 || m > 16 || (m & 1) || length <= m)
        return 0;
    // Every block but the last the segment reaches.
    const int32_t blocks = (length - 1) / m;
    switch (m) {
    case 4: AddBlocksOf<4>(b, src, row, blocks); break;
    case 6: AddBlocksOf<6>(b, src, row, blocks); break;
    case 8: AddBlocksOf<8>(b, src, row, blocks); break;
    case 10: AddBlocksOf<10>(b, src, row, blocks); break;
    case 12: AddBlocksOf<12>(b, src, row, blocks); break;
    case 14: AddBlocksOf<14>(b, src, row, blocks); break;
    case 16: AddBlocksOf<16>(b, src, row, blocks); break;
    default: return 0;
    }
    return blocks;
}

#if defined(__SSE2__)
// A whole block row at once, when all its rows have arrived: each block's rows of one parity
// are gathered in registers (sums in 32-bit lanes, maxima and minima as signed values biased by
// 0x8000, the two samples of a column pair in neighbouring lanes) and folded into the block's
// records once, instead of once per row.
#if defined(ZR_PREVIEW_AVX2)
// Blocks of four columns, four at a time: sixteen samples of a row fill a register, each
// block's four columns in its quarter. The four blocks' records are updated in registers too:
// their maxima and minima are 32 contiguous bytes, their sums twelve contiguous values. Returns
// the blocks taken.
template <bool kMin>
ZR_PREVIEW_AVX2 int32_t AddBlockRow4Avx2(CRawPreviewBuilder& b, const uint16_t* src, int64_t stride, int32_t firstRow,
                                         int32_t blocks)
{
    const bool oddColumn = (b.fLeft & 1) != 0, oddRow = (firstRow & 1) != 0;
    uint32_t* sums = b.fSums.data();
    uint16_t* maxima = b.fMaxima.data();
    uint16_t* minima = kMin ? b.fMinima.data() : nullptr;
    const __m256i zero = _mm256_setzero_si256();
    // The twelve sums in record order: the even, mixed and odd sums of block 0, 1 and 2 (its
    // first two), then the rest.
    const __m256i headPairs = _mm256_setr_epi32(0, 1, 0, 2, 3, 0, 4, 5);
    const __m256i headOdds = _mm256_setr_epi32(0, 0, 0, 0, 0, 2, 0, 0);
    const __m256i tailPairs = _mm256_setr_epi32(0, 6, 7, 0, 0, 0, 0, 0);
    const __m256i tailOdds = _mm256_setr_epi32(4, 0, 0, 6, 0, 0, 0, 0);
    int32_t j = 0;
    for (; j + 4 <= blocks; j += 4, src += 16) {
        __m256i pairs[2], top[2], bottom[2];
        for (int32_t k0 = 0; k0 < 2; ++k0) {
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k0 * stride));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (k0 + 2) * stride));
            // Per 128-bit half: the low unpack holds its first block's four columns, the high its
            // second's; the pair sums then hold each block's first and second sums, blocks
            // 0, 1 | 2, 3.
            const __m256i low = _mm256_add_epi32(_mm256_unpacklo_epi16(v0, zero), _mm256_unpacklo_epi16(v1, zero));
            const __m256i high = _mm256_add_epi32(_mm256_unpackhi_epi16(v0, zero), _mm256_unpackhi_epi16(v1, zero));
            __m256i sum = _mm256_add_epi32(_mm256_unpacklo_epi64(low, high), _mm256_unpackhi_epi64(low, high));
            // Each block's columns 0 and 2, 1 and 3 folded into its first two samples.
            __m256i most = _mm256_max_epu16(v0, v1);
            most = _mm256_max_epu16(most, _mm256_shuffle_epi32(most, _MM_SHUFFLE(2, 3, 0, 1)));
            __m256i least = zero;
            if constexpr (kMin) {
                least = _mm256_min_epu16(v0, v1);
                least = _mm256_min_epu16(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
            }
            // From the first and second column of a pair to the even and odd one.
            if (oddColumn) {
                sum = _mm256_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1));
                most = _mm256_or_si256(_mm256_slli_epi32(most, 16), _mm256_srli_epi32(most, 16));
                if constexpr (kMin)
                    least = _mm256_or_si256(_mm256_slli_epi32(least, 16), _mm256_srli_epi32(least, 16));
            }
            // Index 0 for the even rows, 1 for the odd ones.
            const int32_t parity = (k0 == 1) != oddRow ? 1 : 0;
            pairs[parity] = sum;
            top[parity] = most;
            bottom[parity] = least;
        }
        // Block q's even-row values in dword 2q, its odd-row values beside them: the block's four
        // records in their order (even row even column, even odd, odd even, odd odd).
        const __m256i highs = _mm256_blend_epi32(top[0], _mm256_slli_epi64(top[1], 32), 0xAA);
        auto* maximaAt = reinterpret_cast<__m256i*>(maxima + 4 * int64_t(j));
        _mm256_storeu_si256(maximaAt, _mm256_max_epu16(_mm256_loadu_si256(maximaAt), highs));
        if constexpr (kMin) {
            const __m256i lows = _mm256_blend_epi32(bottom[0], _mm256_slli_epi64(bottom[1], 32), 0xAA);
            auto* minimaAt = reinterpret_cast<__m256i*>(minima + 4 * int64_t(j));
            _mm256_storeu_si256(minimaAt, _mm256_min_epu16(_mm256_loadu_si256(minimaAt), lows));
        }
        // Block q in dwords 2q and 2q + 1: its even sum and its mixed one (the even row's odd
        // column and the odd row's even one); its odd sum in dword 2q of the other.
        const __m256i mixed = _mm256_add_epi32(_mm256_srli_epi64(pairs[0], 32), pairs[1]);
        const __m256i evenMixed = _mm256_blend_epi32(pairs[0], _mm256_slli_epi64(mixed, 32), 0xAA);
        const __m256i odd = _mm256_srli_epi64(pairs[1], 32);
        const __m256i head = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(evenMixed, headPairs),
                                                _mm256_permutevar8x32_epi32(odd, headOdds), 0x24);
        const __m256i tail = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(evenMixed, tailPairs),
                                                _mm256_permutevar8x32_epi32(odd, tailOdds), 0x09);
        auto* headAt = reinterpret_cast<__m256i*>(sums + 3 * int64_t(j));
        auto* tailAt = reinterpret_cast<__m128i*>(sums + 3 * int64_t(j) + 8);
        _mm256_storeu_si256(headAt, _mm256_add_epi32(_mm256_loadu_si256(headAt), head));
        _mm_storeu_si128(tailAt, _mm_add_epi32(_mm_loadu_si128(tailAt), _mm256_castsi256_si128(tail)));
    }
    return j;
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

template <int32_t M, bool kMin>
void AddBlockRowOf(CRawPreviewBuilder& b, const uint16_t* src, int64_t stride, int32_t firstRow, int32_t blocks)
{
    const int32_t first = b.fLeft & 1, second = first ^ 1;
    uint32_t* sums = b.fSums.data();
    uint16_t* maxima = b.fMaxima.data();
    uint16_t* minima = kMin ? b.fMinima.data() : nullptr;
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(int16_t(0x8000));
    int32_t j = 0;
#if defined(ZR_PREVIEW_AVX2)
    if constexpr (M == 4)
        if (HasAvx2()) {
            j = AddBlockRow4Avx2<kMin>(b, src, stride, firstRow, blocks);
            src += int64_t(j) * M;
        }
#endif
    if constexpr (M == 4) {
        // Blocks of four columns go two at a time: eight samples of a row fill a register, each
        // block's column pairs in its half.
        for (; j + 2 <= blocks; j += 2, src += 2 * M) {
            for (int32_t k0 = 0; k0 < 2; ++k0) {
                const int32_t rowParity = (firstRow + k0) & 1;
                const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k0 * stride));
                const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (k0 + 2) * stride));
                // Lanes: block j's first, second, first, second; then block j + 1's.
                const __m128i left = _mm_add_epi32(_mm_unpacklo_epi16(v0, zero), _mm_unpacklo_epi16(v1, zero));
                const __m128i right = _mm_add_epi32(_mm_unpackhi_epi16(v0, zero), _mm_unpackhi_epi16(v1, zero));
                const __m128i pairs = _mm_add_epi32(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
                const __m128i b0 = _mm_xor_si128(v0, bias), b1 = _mm_xor_si128(v1, bias);
                __m128i high = _mm_max_epi16(b0, b1);
                high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 3, 0, 1)));
                const uint32_t high0 = uint32_t(_mm_cvtsi128_si32(high)) ^ 0x80008000u;
                const uint32_t high1 =
                    uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(high, _MM_SHUFFLE(2, 2, 2, 2)))) ^ 0x80008000u;
                uint32_t lanes[4];
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), pairs);
                const int32_t s0 = rowParity + first, s1 = rowParity + second;
                const int32_t e0 = first + 2 * rowParity, e1 = second + 2 * rowParity;
                sums[3 * j + s0] += lanes[0];
                sums[3 * j + s1] += lanes[1];
                sums[3 * j + 3 + s0] += lanes[2];
                sums[3 * j + 3 + s1] += lanes[3];
                maxima[4 * j + e0] = std::max(maxima[4 * j + e0], uint16_t(high0));
                maxima[4 * j + e1] = std::max(maxima[4 * j + e1], uint16_t(high0 >> 16));
                maxima[4 * j + 4 + e0] = std::max(maxima[4 * j + 4 + e0], uint16_t(high1));
                maxima[4 * j + 4 + e1] = std::max(maxima[4 * j + 4 + e1], uint16_t(high1 >> 16));
                if constexpr (kMin) {
                    __m128i low = _mm_min_epi16(b0, b1);
                    low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
                    const uint32_t low0 = uint32_t(_mm_cvtsi128_si32(low)) ^ 0x80008000u;
                    const uint32_t low1 =
                        uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(low, _MM_SHUFFLE(2, 2, 2, 2)))) ^ 0x80008000u;
                    minima[4 * j + e0] = std::min(minima[4 * j + e0], uint16_t(low0));
                    minima[4 * j + e1] = std::min(minima[4 * j + e1], uint16_t(low0 >> 16));
                    minima[4 * j + 4 + e0] = std::min(minima[4 * j + 4 + e0], uint16_t(low1));
                    minima[4 * j + 4 + e1] = std::min(minima[4 * j + 4 + e1], uint16_t(low1 >> 16));
                }
            }
        }
    }
    for (; j < blocks; ++j, src += M) {
        for (int32_t k0 = 0; k0 < 2; ++k0) {
            const int32_t rowParity = (firstRow + k0) & 1;
            __m128i sums4 = zero, high = _mm_set1_epi16(int16_t(0x8000)), low = _mm_set1_epi16(0x7FFF);
            for (int32_t k = k0; k < M; k += 2) {
                const uint16_t* row = src + k * stride;
                int32_t t = 0;
                for (; t + 8 <= M; t += 8) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t));
                    sums4 = _mm_add_epi32(sums4,
                                          _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
                    const __m128i biased = _mm_xor_si128(v, bias);
                    high = _mm_max_epi16(high, biased);
                    if constexpr (kMin)
                        low = _mm_min_epi16(low, biased);
                }
                for (; t < M; t += 2) {
                    int32_t pair;
                    std::memcpy(&pair, row + t, sizeof pair);
                    const __m128i v = _mm_cvtsi32_si128(pair);
                    sums4 = _mm_add_epi32(sums4, _mm_unpacklo_epi16(v, zero));
                    // In every lane pair, so that the lanes the pair does not fill stay fair.
                    const __m128i biased = _mm_xor_si128(_mm_shuffle_epi32(v, 0), bias);
                    high = _mm_max_epi16(high, biased);
                    if constexpr (kMin)
                        low = _mm_min_epi16(low, biased);
                }
            }
            sums4 = _mm_add_epi32(sums4, _mm_shuffle_epi32(sums4, _MM_SHUFFLE(1, 0, 3, 2)));
            high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(1, 0, 3, 2)));
            high = _mm_max_epi16(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 3, 0, 1)));
            const uint32_t highPair = uint32_t(_mm_cvtsi128_si32(high)) ^ 0x80008000u;
            const int32_t e0 = 4 * j + first + 2 * rowParity, e1 = 4 * j + second + 2 * rowParity;
            sums[3 * j + rowParity + first] += uint32_t(_mm_cvtsi128_si32(sums4));
            sums[3 * j + rowParity + second] +=
                uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(sums4, _MM_SHUFFLE(1, 1, 1, 1))));
            maxima[e0] = std::max(maxima[e0], uint16_t(highPair));
            maxima[e1] = std::max(maxima[e1], uint16_t(highPair >> 16));
            if constexpr (kMin) {
                low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
                low = _mm_min_epi16(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
                const uint32_t lowPair = uint32_t(_mm_cvtsi128_si32(low)) ^ 0x80008000u;
                minima[e0] = std::min(minima[e0], uint16_t(lowPair));
                minima[e1] = std::min(minima[e1], uint16_t(lowPair >> 16));
            }
        }
    }
}

template <int32_t M>
void AddBlockRowFor(CRawPreviewBuilder& b, const uint16_t* src, int64_t stride, int32_t firstRow, int32_t blocks)
{
    if (b.fMinFilter)
        AddBlockRowOf<M, true>(b, src, stride, firstRow, blocks);
    else
        AddBlockRowOf<M, false>(b, src, stride, firstRow, blocks);
}

// The whole block row starting at sensor row `firstRow`, whose first sample is `rowStart`;
// false when the block size has no such path.
bool AddBlockRow(CRawPreviewBuilder& b, const uint16_t* rowStart, int32_t firstRow)
{
    const int32_t m = b.fBlockSize, left = b.fLeft, width = b.fRawWidth;
    const int32_t length = width - left;
    if (!b.fMaxFilter || m < 4 || m > 16 || (m & 1) || length <= m)
        return false;
    const int32_t blocks = (length - 1) / m;
    const uint16_t* src = rowStart + left;
    switch (m) {
    case 4: AddBlockRowFor<4>(b, src, width, firstRow, blocks); break;
    case 6: AddBlockRowFor<6>(b, src, width, firstRow, blocks); break;
    case 8: AddBlockRowFor<8>(b, src, width, firstRow, blocks); break;
    case 10: AddBlockRowFor<10>(b, src, width, firstRow, blocks); break;
    case 12: AddBlockRowFor<12>(b, src, width, firstRow, blocks); break;
    case 14: AddBlockRowFor<14>(b, src, width, firstRow, blocks); break;
    case 16: AddBlockRowFor<16>(b, src, width, firstRow, blocks); break;
    default: return false;
    }
    // The columns after the whole blocks, row by row.
    const int32_t x = left + blocks * m;
    for (int32_t k = 0; k < m; ++k)
        AddGeneral(b, rowStart + int64_t(k) * width + x, firstRow + k, x, width);
    return true;
}
#endif

#if defined(ZR_PREVIEW_AVX2)
// Row k's first blocks, eight at a time, where the output pixels lie side by side (no rotation)
// and no packing shift applies: eight blocks' sums are 24 values in the order of their 24 output
// samples, so they go through the registers in that order, the records subtracted and the
// alternating gains and black terms laid out the same way. The values stay in 32 bits: a block
// of at most 16 x 16 samples sums to less than 2^24, and black terms beyond 2^30 leave the rows
// to the general loop. Returns the blocks written.
template <bool kDual>
ZR_PREVIEW_AVX2 int32_t EmitBlocksSideBySideAvx2(CRawPreviewBuilder& b, int32_t k)
{
    const int32_t blocks = b.fBlocksPerRow;
    if (b.fXStep != 3 || !b.fMaxFilter || b.fBlockSize > 16 || b.fFractionBits < 0 || b.fFractionBits > 31 ||
        blocks < 8)
        return 0;
    alignas(32) int32_t gains[24], blacks[24];
    for (int32_t d = 0; d < 24; ++d) {
        const int32_t parity = 2 * (k & 1) + (d / 3) % 2;
        gains[d] = b.fGains[parity][d % 3];
        blacks[d] = kDual ? b.fBlackTerms[parity][d % 3] : 0;
        if (blacks[d] > (1 << 30) || blacks[d] < -(1 << 30))
            return 0;
    }
    const uint32_t* sums = b.fSums.data();
    const uint16_t* maxima = b.fMaxima.data();
    const uint16_t* minima = b.fMinFilter ? b.fMinima.data() : nullptr;
    uint16_t* out = b.fOrigin + int64_t(k) * b.fYStep;
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(0xFFFF);
    const __m256i overflow = _mm256_set1_epi32(int32_t(b.fOverflowMask));
    const __m128i fraction = _mm_cvtsi32_si128(b.fFractionBits);
    // A block's four records hold its even, two mixed and odd positions: the mixed ones are added
    // into the second.
    const __m256i secondOnly = _mm256_setr_epi32(0, -1, 0, 0, 0, -1, 0, 0);
    const __m256i firstOf0 = _mm256_setr_epi32(0, 1, 3, 4, 5, 7, 0, 0);
    const __m256i secondOf0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1);
    const __m256i firstOf1 = _mm256_setr_epi32(3, 4, 5, 7, 0, 0, 0, 0);
    const __m256i secondOf1 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 3, 4);
    const __m256i firstOf2 = _mm256_setr_epi32(5, 7, 0, 0, 0, 0, 0, 0);
    const __m256i secondOf2 = _mm256_setr_epi32(0, 0, 0, 1, 3, 4, 5, 7);
    int32_t i = 0;
    for (; i + 8 <= blocks; i += 8, out += 24) {
        // Two blocks per register, one in each half: the sum of their records to subtract.
        __m256i records[4];
        for (int32_t h = 0; h < 4; ++h) {
            const int64_t at = 4 * int64_t(i) + 8 * h;
            __m256i r = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(maxima + at)));
            if (minima)
                r = _mm256_add_epi32(r, _mm256_cvtepu16_epi32(
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(minima + at))));
            records[h] = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srli_si256(r, 4), secondOnly));
        }
        // Each half now holds even, mixed, -, odd: gathered into the sums' order.
        const __m256i taken[3] = {
            _mm256_blend_epi32(_mm256_permutevar8x32_epi32(records[0], firstOf0),
                               _mm256_permutevar8x32_epi32(records[1], secondOf0), 0xC0),
            _mm256_blend_epi32(_mm256_permutevar8x32_epi32(records[1], firstOf1),
                               _mm256_permutevar8x32_epi32(records[2], secondOf1), 0xF0),
            _mm256_blend_epi32(_mm256_permutevar8x32_epi32(records[2], firstOf2),
                               _mm256_permutevar8x32_epi32(records[3], secondOf2), 0xFC)};
        __m256i values[3];
        for (int32_t v = 0; v < 3; ++v) {
            __m256i value = _mm256_sub_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 3 * int64_t(i) + 8 * v)), taken[v]);
            if constexpr (kDual)
                value = _mm256_max_epi32(
                    _mm256_add_epi32(value, _mm256_load_si256(reinterpret_cast<const __m256i*>(blacks + 8 * v))), zero);
            const __m256i product =
                _mm256_mullo_epi32(value, _mm256_load_si256(reinterpret_cast<const __m256i*>(gains + 8 * v)));
            const __m256i fits = _mm256_cmpeq_epi32(_mm256_and_si256(product, overflow), zero);
            values[v] = _mm256_or_si256(_mm256_min_epu32(_mm256_srl_epi32(product, fraction), top),
                                        _mm256_andnot_si256(fits, top));
        }
        const __m256i first =
            _mm256_permute4x64_epi64(_mm256_packus_epi32(values[0], values[1]), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i last =
            _mm256_permute4x64_epi64(_mm256_packus_epi32(values[2], values[2]), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(last));
    }
    return i;
}
#endif

// The output values of row k's blocks from block `first` on. Without a packing shift the
// builder's encoding is the overflow test and a clamp, done here rather than through a call per
// value.
template <bool kDual, bool kPlain>
void EmitBlocks(CRawPreviewBuilder& b, int32_t k)
{
    int32_t first = 0;
#if defined(ZR_PREVIEW_AVX2)
    if constexpr (kPlain)
        if (HasAvx2())
            first = EmitBlocksSideBySideAvx2<kDual>(b, k);
#endif
    const int32_t blocks = b.fBlocksPerRow, xStep = b.fXStep;
    const uint32_t* sums = b.fSums.data();
    const uint16_t* maxima = b.fMaxFilter ? b.fMaxima.data() : nullptr;
    const uint16_t* minima = b.fMinFilter ? b.fMinima.data() : nullptr;
    uint16_t* out = b.fOrigin + int64_t(k) * b.fYStep + int64_t(first) * xStep;
    // Blocks of even and of odd index alternate between two sets of gains and black terms.
    const int32_t* gains[2] = {b.fGains[2 * (k & 1)], b.fGains[2 * (k & 1) + 1]};
    const int32_t* blacks[2] = {b.fBlackTerms[2 * (k & 1)], b.fBlackTerms[2 * (k & 1) + 1]};
    const uint32_t overflow = b.fOverflowMask;
    const int32_t fraction = b.fFractionBits;
    for (int32_t i = first; i < blocks; ++i, out += xStep) {
        int64_t a[3] = {sums[3 * i], sums[3 * i + 1], sums[3 * i + 2]};
        for (const uint16_t* record : {maxima, minima})
            if (record) {
                a[0] -= record[4 * i];
                a[1] -= int64_t(record[4 * i + 1]) + record[4 * i + 2];
                a[2] -= record[4 * i + 3];
            }
        const int32_t* gain = gains[i & 1];
        const int32_t* black = blacks[i & 1];
        for (int32_t c = 0; c < 3; ++c) {
            int64_t value = a[c];
            if constexpr (kDual)
                value = std::max<int64_t>(value + black[c], 0);
            // The product is a 32-bit one: an overflow shows in the top bits the mask tests.
            const uint32_t product = uint32_t(value) * uint32_t(gain[c]);
            if constexpr (kPlain)
                out[c] = (product & overflow) != 0 ? uint16_t(0xFFFF)
                                                   : uint16_t(std::min<uint32_t>(product >> fraction, 0xFFFF));
            else
                out[c] = b.Encode(product);
        }
    }
}

// Writes output row k from the block sums and resets them.
void EmitRow(CRawPreviewBuilder& b, int32_t k, bool dual)
{
    const bool plain = !b.fPackSamples || b.fPackShift == 0;
    if (dual)
        plain ? EmitBlocks<true, true>(b, k) : EmitBlocks<true, false>(b, k);
    else
        plain ? EmitBlocks<false, true>(b, k) : EmitBlocks<false, false>(b, k);
    // Blocks beyond the output row are never written; they start afresh too.
    std::fill(b.fSums.begin(), b.fSums.end(), 0u);
    std::fill(b.fMaxima.begin(), b.fMaxima.end(), uint16_t(0));
    std::fill(b.fMinima.begin(), b.fMinima.end(), uint16_t(0xFFFF));

    if (b.fLineConverter == nullptr)
        return;
    if (b.fXStep == 3) {
        uint16_t* first = b.fOrigin + int64_t(k) * b.fYStep;
        b.fLineConverter->ConvertLine(first, first, b.fOutWidth);
    } else if (k == b.fBlockRows - 1) {
        b.fLineConverter->ConvertLine(b.fOutput, b.fOutput, b.fOutWidth * b.fOutHeight);
    }
}

void Accumulate(CRawPreviewBuilder& b, const uint16_t* samples, int64_t count, bool dual, bool fast)
{
    const int64_t width = b.fRawWidth, height = b.fRawHeight;
    if (samples == nullptr || count <= 0 || width <= 0 || b.fOrigin == nullptr || b.fSums.empty())
        return;
    const int64_t start = b.fPosition;
    const int64_t limit = std::min(width * height, start + count);
    int64_t p = start;
    const int64_t topEnd = int64_t(b.fTop) * width;
    if (p < topEnd) {
        if (limit < topEnd) {
            b.fPosition = std::max(p, limit);
            return;
        }
        p = topEnd;
    }
    const int32_t m = b.fBlockSize, left = b.fLeft;
    while (p < limit) {
        const int64_t row = p / width;
        const int64_t rowStart = row * width, rowEnd = rowStart + width;
#if defined(__SSE2__)
        // A block row that has arrived whole goes block by block over all its rows.
        if (fast && p == rowStart && (row - b.fTop) % m == 0 && rowStart + m * width <= limit &&
            AddBlockRow(b, samples + (p - start), int32_t(row))) {
            p = rowStart + m * width;
            const int64_t r = row + m - 1 - b.fTop;
            if (r / m < b.fBlockRows)
                EmitRow(b, int32_t(r / m), dual);
            continue;
        }
#endif
        const int64_t from = std::min(std::max(p, rowStart + left), limit);
        const int64_t to = std::min(rowEnd, limit);
        if (from < to) {
            int32_t x = int32_t(from - rowStart);
            const uint16_t* src = samples + (from - start);
            const int32_t length = int32_t(to - from);
            if (fast && x == left) {
                const int32_t blocks = AddFast(b, src, int32_t(row), length);
                x += blocks * m;
                src += int64_t(blocks) * m;
            }
            AddGeneral(b, src, int32_t(row), x, int32_t(to - rowStart));
        }
        p = std::max(from, to);
        if (p == rowEnd) {
            const int64_t r = row - b.fTop;
            if (r % m == m - 1 && r / m < b.fBlockRows)
                EmitRow(b, int32_t(r / m), dual);
        }
    }
    b.fPosition = p;
}

}  // namespace

void AccumulateRawPreview(CRawPreviewBuilder& builder, const uint16_t* samples, int64_t count)
{
    Accumulate(builder, samples, count, false, true);
}

void AccumulateRawPreviewDual(CRawPreviewBuilder& builder, const uint16_t* samples, int64_t count)
{
    Accumulate(builder, samples, count, true, true);
}

void AccumulateRawPreviewGeneral(CRawPreviewBuilder& builder, const uint16_t* samples, int64_t count, bool dual)
{
    Accumulate(builder, samples, count, dual, false);
}
