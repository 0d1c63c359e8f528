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

// Adds the samples of one row segment, columns [x0, x1), through the per-sample loop.
void AddGeneral(CRawPreviewBuilder& b, const uint16_t* src, int32_t row, int32_t x0, int32_t x1)
{
    const int32_t m = b.fBlockSize, left = b.fLeft;
    uint32_t* sums = b.fSums.data();
    uint16_t* maxima = b.fMaxFilter ? b.fMaxima.data() : nullptr;
    uint16_t* minima = b.fMinFilter ? b.fMinima.data() : nullptr;
    const int32_t rowParity = row & 1;
    for (int32_t x = x0; x < x1; ++x) {
        const uint16_t v = *src++;
        const int32_t j = (x - left) / m;
        sums[3 * j + rowParity + (x & 1)] += v;
        const int32_t entry = 4 * j + (x & 1) + 2 * rowParity;
        if (maxima && v > maxima[entry])
            maxima[entry] = v;
        if (minima && v < minima[entry])
            minima[entry] = v;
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
// block's four columns in its quarter. Returns the blocks taken.
template <bool kMin>
ZR_PREVIEW_AVX2 int32_t AddBlockRow4Avx2(CRawPreviewBuilder& b, const uint16_t* src, int64_t stride, int32_t firstRow,
                                         int32_t blocks)
{
    const int32_t first = b.fLeft & 1, second = first ^ 1;
    uint32_t* sums = b.fSums.data();
    uint16_t* maxima = b.fMaxima.data();
    uint16_t* minima = kMin ? b.fMinima.data() : nullptr;
    const __m256i zero = _mm256_setzero_si256();
    int32_t j = 0;
    for (; j + 4 <= blocks; j += 4, src += 16) {
        for (int32_t k0 = 0; k0 < 2; ++k0) {
            const int32_t rowParity = (firstRow + k0) & 1;
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k0 * stride));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (k0 + 2) * stride));
            // Per 128-bit half: the low unpack holds its first block's four columns, the high its
            // second's; pairs then holds each block's first and second sums, blocks 0, 1 | 2, 3.
            const __m256i low = _mm256_add_epi32(_mm256_unpacklo_epi16(v0, zero), _mm256_unpacklo_epi16(v1, zero));
            const __m256i high = _mm256_add_epi32(_mm256_unpackhi_epi16(v0, zero), _mm256_unpackhi_epi16(v1, zero));
            const __m256i pairs =
                _mm256_add_epi32(_mm256_unpacklo_epi64(low, high), _mm256_unpackhi_epi64(low, high));
            // Each block's columns 0 and 2, 1 and 3 folded into its first two samples.
            __m256i top = _mm256_max_epu16(v0, v1);
            top = _mm256_max_epu16(top, _mm256_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
            alignas(32) uint32_t lanes[8], highs[8], lows[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), pairs);
            _mm256_store_si256(reinterpret_cast<__m256i*>(highs), top);
            if constexpr (kMin) {
                __m256i bottom = _mm256_min_epu16(v0, v1);
                bottom = _mm256_min_epu16(bottom, _mm256_shuffle_epi32(bottom, _MM_SHUFFLE(2, 3, 0, 1)));
                _mm256_store_si256(reinterpret_cast<__m256i*>(lows), bottom);
            }
            const int32_t s0 = rowParity + first, s1 = rowParity + second;
            const int32_t e0 = first + 2 * rowParity, e1 = second + 2 * rowParity;
            for (int32_t q = 0; q < 4; ++q) {
                const int32_t at = j + q;
                sums[3 * at + s0] += lanes[2 * q];
                sums[3 * at + s1] += lanes[2 * q + 1];
                const uint32_t h = highs[2 * q];
                maxima[4 * at + e0] = std::max(maxima[4 * at + e0], uint16_t(h));
                maxima[4 * at + e1] = std::max(maxima[4 * at + e1], uint16_t(h >> 16));
                if constexpr (kMin) {
                    const uint32_t l = lows[2 * q];
                    minima[4 * at + e0] = std::min(minima[4 * at + e0], uint16_t(l));
                    minima[4 * at + e1] = std::min(minima[4 * at + e1], uint16_t(l >> 16));
                }
            }
        }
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

// The output values of row k's blocks. Without a packing shift the builder's encoding is the
// overflow test and a clamp, done here rather than through a call per value.
template <bool kDual, bool kPlain>
void EmitBlocks(CRawPreviewBuilder& b, int32_t k)
{
    const int32_t blocks = b.fBlocksPerRow, xStep = b.fXStep;
    const uint32_t* sums = b.fSums.data();
    const uint16_t* maxima = b.fMaxFilter ? b.fMaxima.data() : nullptr;
    const uint16_t* minima = b.fMinFilter ? b.fMinima.data() : nullptr;
    uint16_t* out = b.fOrigin + int64_t(k) * b.fYStep;
    // Blocks of even and of odd index alternate between two sets of gains and black terms.
    const int32_t* gains[2] = {b.fGains[2 * (k & 1)], b.fGains[2 * (k & 1) + 1]};
    const int32_t* blacks[2] = {b.fBlackTerms[2 * (k & 1)], b.fBlackTerms[2 * (k & 1) + 1]};
    const uint32_t overflow = b.fOverflowMask;
    const int32_t fraction = b.fFractionBits;
    for (int32_t i = 0; i < blocks; ++i, out += xStep) {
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
