// The SSE2 forms of the vector loops' kernels. The simple loop's: the rows of a window are turned
// into planes of the tested values and the samples once per output row, then eight centres are
// tested against every window position at once. The interleaved loop's reads the ring of rows
// in block form.
#include "URGBNoiseReduction.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>

namespace {
// The planes of one window row: Y, the halved samples and the full samples of a run of pixels.
struct sPlanes {
    std::vector<int16_t> fTest[4];   // Y, R >> 1, G >> 1, B >> 1
    std::vector<uint16_t> fSample[3];

    void Resize(size_t n)
    {
        for (auto& v : fTest)
            v.resize(n);
        for (auto& v : fSample)
            v.resize(n);
    }
};

inline __m128i Load(const int16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i AbsDiff16(__m128i a, __m128i b)
{
    const __m128i d = _mm_sub_epi16(a, b);
    return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}
}   // namespace

bool RGBNrSimpleBlocksSSE2(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y, int32_t x0, int32_t x1,
                           int32_t k, sRGBNrSimdThresholds t)
{
    if (x0 >= x1)
        return true;
    const int32_t blocks = (x1 - x0 + 7) / 8;
    // Pixels of a window row, by their flat index: from x0 - k to the last block's x + 7 + k.
    const int64_t from = int64_t(x0) - k;
    const int64_t count = int64_t(blocks) * 8 + 2 * k;
    const int64_t stride = int64_t(width);
    std::vector<sPlanes> rows(size_t(2 * k));
    for (int32_t r = 0; r < 2 * k; ++r) {
        sPlanes& planes = rows[size_t(r)];
        planes.Resize(size_t(count));
        const uint16_t* p = src + ((y - k + r) * stride + from) * 3;
        for (int64_t i = 0; i < count; ++i, p += 3) {
            planes.fTest[0][size_t(i)] = int16_t(((((int32_t(p[0]) + p[2] + 1) >> 1) + p[1] + 1) >> 1) >> 1);
            for (int32_t c = 0; c < 3; ++c) {
                planes.fTest[c + 1][size_t(i)] = int16_t(p[c] >> 1);
                planes.fSample[c][size_t(i)] = p[c];
            }
        }
    }
    const __m128i lv = _mm_set1_epi16(t.fLuma);
    const __m128i cv = _mm_set1_epi16(t.fChannel);
    const __m128i zero = _mm_setzero_si128();
    const sPlanes& centreRow = rows[size_t(k)];
    for (int32_t b = 0; b < blocks; ++b) {
        const int64_t c0 = int64_t(b) * 8 + k;   // the centres' position in the planes
        __m128i centre[4];
        for (int32_t i = 0; i < 4; ++i)
            centre[i] = Load(&centreRow.fTest[i][size_t(c0)]);
        __m128i sumLo[3], sumHi[3];
        for (int32_t c = 0; c < 3; ++c)
            sumLo[c] = sumHi[c] = zero;
        __m128i n = zero;
        for (int32_t r = 0; r < 2 * k; ++r) {
            const sPlanes& planes = rows[size_t(r)];
            for (int64_t at = c0 - k; at <= c0 + k; ++at) {
                __m128i m = _mm_cmplt_epi16(AbsDiff16(Load(&planes.fTest[0][size_t(at)]), centre[0]), lv);
                for (int32_t i = 1; i < 4; ++i)
                    m = _mm_and_si128(m, _mm_cmplt_epi16(AbsDiff16(Load(&planes.fTest[i][size_t(at)]), centre[i]), cv));
                n = _mm_sub_epi16(n, m);
                for (int32_t c = 0; c < 3; ++c) {
                    const __m128i v = _mm_and_si128(Load(&planes.fSample[c][size_t(at)]), m);
                    sumLo[c] = _mm_add_epi32(sumLo[c], _mm_unpacklo_epi16(v, zero));
                    sumHi[c] = _mm_add_epi32(sumHi[c], _mm_unpackhi_epi16(v, zero));
                }
            }
        }
        // One division per four lanes and channel; a lane without an accepted sample keeps its centre.
        const __m128i one = _mm_set1_epi16(1);
        const __m128i divisor = _mm_max_epi16(n, one);
        const __m128 nLo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero));
        const __m128 nHi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero));
        alignas(16) int32_t mean[3][8];
        alignas(16) int16_t counts[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(counts), n);
        for (int32_t c = 0; c < 3; ++c) {
            _mm_store_si128(reinterpret_cast<__m128i*>(mean[c]),
                            _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sumLo[c]), nLo)));
            _mm_store_si128(reinterpret_cast<__m128i*>(mean[c] + 4),
                            _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sumHi[c]), nHi)));
        }
        const int64_t x = int64_t(x0) + int64_t(b) * 8;
        uint16_t* out = dst + (y * stride + x) * 3;
        const uint16_t* in = src + (y * stride + x) * 3;
        for (int32_t lane = 0; lane < 8; ++lane)
            for (int32_t c = 0; c < 3; ++c)
                out[lane * 3 + c] =
                    counts[lane] > 0 ? uint16_t(std::clamp(mean[c][lane], 0, 65535)) : in[lane * 3 + c];
    }
    return true;
}

namespace {
// What the interleaved kernel gathers for eight centres: the accepted values' sums in 32 bits
// (lanes 0-3 and 4-7) and their counts.
struct sBlockSums {
    __m128i fLo[3], fHi[3], fN;
};

// The low 16 bits of eight 32-bit values, lanes 0-3 in `low` and 4-7 in `high`.
inline __m128i Low16(__m128i low, __m128i high)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16), _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
}

// LumaChromaToRgb on eight lanes: the same wrapping and saturating 16-bit operations.
inline void LumaChromaToRgb8(__m128i y, __m128i d1, __m128i d2, bool signShift, __m128i rgb[3])
{
    const __m128i bias = _mm_set1_epi16(16383);
    const __m128i m = _mm_sub_epi16(d1, bias), n = _mm_sub_epi16(d2, bias);
    const __m128i shift = _mm_cvtsi32_si128(signShift ? 1 : 2);
    const __m128i ms = _mm_sra_epi16(m, shift), ns = _mm_sra_epi16(n, shift);
    auto times3 = [](__m128i v) { return _mm_add_epi16(_mm_add_epi16(v, v), v); };
    const __m128i r = _mm_adds_epi16(_mm_subs_epi16(y, times3(ms)), ns);
    const __m128i b = _mm_adds_epi16(_mm_subs_epi16(y, times3(ns)), ms);
    if (signShift) {
        const __m128i g = _mm_adds_epi16(_mm_add_epi16(m, m), r);
        rgb[0] = _mm_slli_epi16(r, 1);
        rgb[1] = _mm_slli_epi16(g, 1);
        rgb[2] = _mm_slli_epi16(b, 1);
    } else {
        rgb[0] = r;
        rgb[1] = _mm_adds_epi16(m, r);
        rgb[2] = b;
    }
}

// The eight centres' means (as luma and colour differences, turned back to RGB), or the centre
// itself where nothing was accepted.
void WriteBlock(const sBlockSums& sums, const uint16_t* src, uint16_t* dst, int64_t at, bool signShift)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i divisor = _mm_max_epi16(sums.fN, _mm_set1_epi16(1));
    const __m128 nLo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero));
    const __m128 nHi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero));
    __m128i mean[3];
    for (int32_t p = 0; p < 3; ++p)
        mean[p] = Low16(_mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sums.fLo[p]), nLo)),
                        _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sums.fHi[p]), nHi)));
    __m128i planes[3];
    LumaChromaToRgb8(mean[0], mean[1], mean[2], signShift, planes);
    alignas(16) uint16_t rgb[3][8];
    alignas(16) int16_t counts[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), sums.fN);
    for (int32_t c = 0; c < 3; ++c)
        _mm_store_si128(reinterpret_cast<__m128i*>(rgb[c]), planes[c]);
    const uint16_t* in = src + at;
    uint16_t* out = dst + at;
    for (int32_t lane = 0; lane < 8; ++lane) {
        const bool kept = counts[lane] == 0;
        for (int32_t c = 0; c < 3; ++c)
            out[lane * 3 + c] = kept ? in[lane * 3 + c] : rgb[c][lane];
    }
}

#define ZR_AVX2 __attribute__((target("avx2")))

// Two blocks of eight lanes, `low` in the lower 128 bits and `high` in the upper.
ZR_AVX2 inline __m256i Pair(const int16_t* low, const int16_t* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load(low)), Load(high), 1);
}

// The sums of two runs of eight centres, one in each 128-bit half.
struct sPairSums {
    __m256i fCentre[3], fLo[3], fHi[3], fN, fLuma, fChannel;

    // The window values `v` (luma and the two colour differences) tested against the centres;
    // the accepted ones are added and counted.
    ZR_AVX2 inline void Test(const __m256i* v)
    {
        const __m256i zero = _mm256_setzero_si256();
        __m256i m = _mm256_cmpgt_epi16(
            fLuma, _mm256_sub_epi16(_mm256_max_epi16(v[0], fCentre[0]), _mm256_min_epi16(v[0], fCentre[0])));
        for (int32_t p = 1; p < 3; ++p)
            m = _mm256_and_si256(m, _mm256_cmpgt_epi16(fChannel, _mm256_sub_epi16(_mm256_max_epi16(v[p], fCentre[p]),
                                                                                  _mm256_min_epi16(v[p], fCentre[p]))));
        fN = _mm256_sub_epi16(fN, m);
        for (int32_t p = 0; p < 3; ++p) {
            const __m256i a = _mm256_and_si256(v[p], m);
            fLo[p] = _mm256_add_epi32(fLo[p], _mm256_unpacklo_epi16(a, zero));
            fHi[p] = _mm256_add_epi32(fHi[p], _mm256_unpackhi_epi16(a, zero));
        }
    }
};

// Two neighbouring runs of eight centres at once, x and x + 8, one in each 128-bit half: the
// window of the second is the first's moved by one block, and the halves shift apart as the SSE2
// form shifts its one run, so each half gathers exactly the sums the SSE2 form gathers for its run.
ZR_AVX2 void InterleavedPairAvx2(const int16_t* const* rows, int32_t x, int32_t k, sRGBNrSimdThresholds t,
                                 sBlockSums& first, sBlockSums& second)
{
    sPairSums sums;
    sums.fLuma = _mm256_set1_epi16(t.fLuma);
    sums.fChannel = _mm256_set1_epi16(t.fChannel);
    const int32_t spanBlocks = 2 * k / 8;
    const int16_t* centreBlock = rows[k] + int64_t(x / 8) * kLumaChromaBlock;
    for (int32_t p = 0; p < 3; ++p) {
        sums.fCentre[p] = Pair(centreBlock + 8 * p, centreBlock + kLumaChromaBlock + 8 * p);
        sums.fLo[p] = sums.fHi[p] = _mm256_setzero_si256();
    }
    sums.fN = _mm256_setzero_si256();
    const int64_t firstBlock = (x - k) / 8;
    for (int32_t r = 0; r < 2 * k; ++r) {
        const int16_t* block = rows[r] + firstBlock * kLumaChromaBlock;
        __m256i cur[3], next[3];
        for (int32_t p = 0; p < 3; ++p)
            cur[p] = Pair(block + 8 * p, block + kLumaChromaBlock + 8 * p);
        for (int32_t b = 0; b < spanBlocks; ++b) {
            const int16_t* following = block + int64_t(b + 1) * kLumaChromaBlock;
            for (int32_t p = 0; p < 3; ++p)
                next[p] = Pair(following + 8 * p, following + kLumaChromaBlock + 8 * p);
            for (int32_t s = 0; s < 8; ++s) {
                sums.Test(cur);
                for (int32_t p = 0; p < 3; ++p) {
                    cur[p] = _mm256_or_si256(_mm256_srli_si256(cur[p], 2), _mm256_slli_si256(next[p], 14));
                    next[p] = _mm256_srli_si256(next[p], 2);
                }
            }
        }
        sums.Test(cur);   // dx = +k
    }
    for (int32_t p = 0; p < 3; ++p) {
        first.fLo[p] = _mm256_castsi256_si128(sums.fLo[p]);
        first.fHi[p] = _mm256_castsi256_si128(sums.fHi[p]);
        second.fLo[p] = _mm256_extracti128_si256(sums.fLo[p], 1);
        second.fHi[p] = _mm256_extracti128_si256(sums.fHi[p], 1);
    }
    first.fN = _mm256_castsi256_si128(sums.fN);
    second.fN = _mm256_extracti128_si256(sums.fN, 1);
}
}   // namespace

bool RGBNrInterleavedBlocksSSE2(const int16_t* const* rows, const uint16_t* src, uint16_t* dst, int32_t width,
                                int32_t y, int32_t x0, int32_t x1, int32_t k, sRGBNrSimdThresholds t,
                                bool signShift)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const __m128i lv = _mm_set1_epi16(t.fLuma);
    const __m128i cv = _mm_set1_epi16(t.fChannel);
    const __m128i zero = _mm_setzero_si128();
    const int64_t stride = int64_t(width) * 3;
    const int32_t spanBlocks = 2 * k / 8;
    int32_t x = x0;
    if (avx2) {
        for (; x + 8 < x1; x += 16) {
            sBlockSums first, second;
            InterleavedPairAvx2(rows, x, k, t, first, second);
            WriteBlock(first, src, dst, y * stride + int64_t(x) * 3, signShift);
            WriteBlock(second, src, dst, y * stride + int64_t(x + 8) * 3, signShift);
        }
    }
    for (; x < x1; x += 8) {
        const int16_t* centreBlock = rows[k] + int64_t(x / 8) * kLumaChromaBlock;
        __m128i centre[3];
        for (int32_t p = 0; p < 3; ++p)
            centre[p] = Load(centreBlock + 8 * p);
        sBlockSums sums;
        for (int32_t p = 0; p < 3; ++p)
            sums.fLo[p] = sums.fHi[p] = zero;
        sums.fN = zero;
        auto test = [&](const __m128i* v) {
            __m128i m = _mm_cmplt_epi16(
                _mm_sub_epi16(_mm_max_epi16(v[0], centre[0]), _mm_min_epi16(v[0], centre[0])), lv);
            for (int32_t p = 1; p < 3; ++p)
                m = _mm_and_si128(m, _mm_cmplt_epi16(_mm_sub_epi16(_mm_max_epi16(v[p], centre[p]),
                                                                   _mm_min_epi16(v[p], centre[p])),
                                                     cv));
            sums.fN = _mm_sub_epi16(sums.fN, m);
            for (int32_t p = 0; p < 3; ++p) {
                const __m128i a = _mm_and_si128(v[p], m);
                sums.fLo[p] = _mm_add_epi32(sums.fLo[p], _mm_unpacklo_epi16(a, zero));
                sums.fHi[p] = _mm_add_epi32(sums.fHi[p], _mm_unpackhi_epi16(a, zero));
            }
        };
        const int64_t firstBlock = (x - k) / 8;
        for (int32_t r = 0; r < 2 * k; ++r) {
            const int16_t* block = rows[r] + firstBlock * kLumaChromaBlock;
            __m128i cur[3], next[3];
            for (int32_t p = 0; p < 3; ++p)
                cur[p] = Load(block + 8 * p);
            // The window moves one pixel a step: every plane shifts down one lane and takes the
            // next block's first lane.
            for (int32_t b = 0; b < spanBlocks; ++b) {
                const int16_t* following = block + int64_t(b + 1) * kLumaChromaBlock;
                for (int32_t p = 0; p < 3; ++p)
                    next[p] = Load(following + 8 * p);
                for (int32_t s = 0; s < 8; ++s) {
                    test(cur);
                    for (int32_t p = 0; p < 3; ++p) {
                        cur[p] = _mm_or_si128(_mm_srli_si128(cur[p], 2), _mm_slli_si128(next[p], 14));
                        next[p] = _mm_srli_si128(next[p], 2);
                    }
                }
            }
            test(cur);   // dx = +k
        }
        WriteBlock(sums, src, dst, y * stride + int64_t(x) * 3, signShift);
    }
    return true;
}
namespace {
#define ZR_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

ZR_AVX512 inline __m512i Load512(const int16_t* p)
{
    return _mm512_loadu_si512(p);
}

// The plane form of the row's pixels 32 at a time, as long as 32 whole pixels remain: the
// channels gathered from three loads, then the same rounding averages, wrapping differences and
// saturating additions as LumaChromaOf. Answers the first column left.
ZR_AVX512 int32_t ConvertPlanes512(const uint16_t* row, int32_t width, int16_t* planes, int64_t planeStride,
                                   bool signShift)
{
    alignas(64) int16_t low[3][32], high[3][32];
    __mmask32 fromHigh[3] = {0, 0, 0};
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t p = 0; p < 32; ++p) {
            const int32_t at = 3 * p + c;
            low[c][p] = int16_t(at < 64 ? at : 0);
            high[c][p] = int16_t(at >= 64 ? at - 64 : 0);
            if (at >= 64)
                fromHigh[c] |= __mmask32(1u << p);
        }
    const __m512i bias = _mm512_set1_epi16(16383), flip = _mm512_set1_epi16(int16_t(0x8000));
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const uint16_t* in = row + int64_t(x) * 3;
        const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 32), c = _mm512_loadu_si512(in + 64);
        __m512i rgb[3];
        for (int32_t k = 0; k < 3; ++k) {
            const __m512i first = _mm512_permutex2var_epi16(a, _mm512_load_si512(low[k]), b);
            rgb[k] = _mm512_mask_permutexvar_epi16(first, fromHigh[k], _mm512_load_si512(high[k]), c);
        }
        __m512i y, d1, d2;
        if (signShift) {
            const __m512i r = _mm512_srli_epi16(rgb[0], 1), g = _mm512_srli_epi16(rgb[1], 1),
                          bl = _mm512_srli_epi16(rgb[2], 1);
            y = _mm512_avg_epu16(_mm512_avg_epu16(r, bl), g);
            d1 = _mm512_add_epi16(_mm512_sub_epi16(_mm512_srli_epi16(g, 1), _mm512_srli_epi16(r, 1)), bias);
            d2 = _mm512_add_epi16(_mm512_sub_epi16(_mm512_srli_epi16(g, 1), _mm512_srli_epi16(bl, 1)), bias);
        } else {
            y = _mm512_avg_epu16(_mm512_avg_epu16(rgb[0], rgb[2]), rgb[1]);
            d1 = _mm512_adds_epi16(_mm512_sub_epi16(rgb[1], rgb[0]), bias);
            d2 = _mm512_adds_epi16(_mm512_sub_epi16(rgb[1], rgb[2]), bias);
        }
        _mm512_storeu_si512(planes + x, _mm512_xor_si512(y, flip));
        _mm512_storeu_si512(planes + planeStride + x, _mm512_xor_si512(d1, flip));
        _mm512_storeu_si512(planes + 2 * planeStride + x, _mm512_xor_si512(d2, flip));
    }
    return x;
}

// One plane's test against 32 centres. The general form takes the spread max - min modulo 2^16
// read as signed, as the other forms do (the planes' offset makes unsigned order the values'
// order). Where every value lies in 0 to 32767 (the sign shift) no difference wraps, and one
// subtraction from the centre moved by 1 - t + 32768, below 2t - 1 - 32768, tests |v - c| < t.
template <bool kNoWrap>
struct sPlaneTest512 {
    __m512i fCentre, fLimit;

    ZR_AVX512 sPlaneTest512(const int16_t* centre, int16_t t)
    {
        if constexpr (kNoWrap) {
            fCentre = _mm512_add_epi16(Load512(centre), _mm512_set1_epi16(int16_t(uint16_t(1 - int32_t(t) + 32768))));
            fLimit = _mm512_set1_epi16(int16_t(t >= 1 ? 2 * int32_t(t) - 1 - 32768 : -32768));
        } else {
            fCentre = Load512(centre);
            fLimit = _mm512_set1_epi16(t);
        }
    }

    ZR_AVX512 __mmask32 Passes(__mmask32 m, __m512i v) const
    {
        if constexpr (kNoWrap)
            return _mm512_mask_cmpgt_epi16_mask(m, fLimit, _mm512_sub_epi16(v, fCentre));
        else
            return _mm512_mask_cmpgt_epi16_mask(
                m, fLimit, _mm512_sub_epi16(_mm512_max_epu16(v, fCentre), _mm512_min_epu16(v, fCentre)));
    }
};

// The sums of 32 centres x to x + 31 (four runs of eight). Window rows are taken in pairs: the
// accepted values of a row and of the next are interleaved and each centre's two added into its
// 32-bit lane at once. The stored values are the values' bits less 32768 read as signed, so each
// accepted value adds 32768 back at the end.
template <bool kNoWrap>
ZR_AVX512 void InterleavedRun512(const int16_t* const* rows, int64_t planeStride, int32_t x, int32_t k,
                                 sRGBNrSimdThresholds t, sBlockSums* out)
{
    const __m512i zero = _mm512_setzero_si512(), ones = _mm512_set1_epi16(1);
    const int16_t* centre = rows[k] + x;
    const sPlaneTest512<kNoWrap> test[3] = {{centre, t.fLuma},
                                            {centre + planeStride, t.fChannel},
                                            {centre + 2 * planeStride, t.fChannel}};
    __m512i lo[3] = {zero, zero, zero}, hi[3] = {zero, zero, zero}, n = zero;
    for (int32_t r = 0; r < 2 * k; r += 2) {
        const int16_t* a = rows[r] + x - k;
        const int16_t* b = rows[r + 1] + x - k;
        for (int32_t dx = 0; dx <= 2 * k; ++dx, ++a, ++b) {
            __m512i va[3], vb[3];
            __mmask32 ma = ~__mmask32(0), mb = ~__mmask32(0);
            for (int32_t p = 0; p < 3; ++p) {
                va[p] = Load512(a + p * planeStride);
                vb[p] = Load512(b + p * planeStride);
                ma = test[p].Passes(ma, va[p]);
                mb = test[p].Passes(mb, vb[p]);
            }
            n = _mm512_mask_add_epi16(n, ma, n, ones);
            n = _mm512_mask_add_epi16(n, mb, n, ones);
            for (int32_t p = 0; p < 3; ++p) {
                const __m512i ca = _mm512_maskz_mov_epi16(ma, va[p]), cb = _mm512_maskz_mov_epi16(mb, vb[p]);
                lo[p] = _mm512_add_epi32(lo[p], _mm512_madd_epi16(_mm512_unpacklo_epi16(ca, cb), ones));
                hi[p] = _mm512_add_epi32(hi[p], _mm512_madd_epi16(_mm512_unpackhi_epi16(ca, cb), ones));
            }
        }
    }
    // Each 128-bit part holds a run of eight: lanes 0-3 of it in `lo`, 4-7 in `hi`.
    const __m512i backLo = _mm512_slli_epi32(_mm512_unpacklo_epi16(n, zero), 15);
    const __m512i backHi = _mm512_slli_epi32(_mm512_unpackhi_epi16(n, zero), 15);
    for (int32_t p = 0; p < 3; ++p) {
        lo[p] = _mm512_add_epi32(lo[p], backLo);
        hi[p] = _mm512_add_epi32(hi[p], backHi);
        out[0].fLo[p] = _mm512_extracti32x4_epi32(lo[p], 0);
        out[1].fLo[p] = _mm512_extracti32x4_epi32(lo[p], 1);
        out[2].fLo[p] = _mm512_extracti32x4_epi32(lo[p], 2);
        out[3].fLo[p] = _mm512_extracti32x4_epi32(lo[p], 3);
        out[0].fHi[p] = _mm512_extracti32x4_epi32(hi[p], 0);
        out[1].fHi[p] = _mm512_extracti32x4_epi32(hi[p], 1);
        out[2].fHi[p] = _mm512_extracti32x4_epi32(hi[p], 2);
        out[3].fHi[p] = _mm512_extracti32x4_epi32(hi[p], 3);
    }
    out[0].fN = _mm512_extracti32x4_epi32(n, 0);
    out[1].fN = _mm512_extracti32x4_epi32(n, 1);
    out[2].fN = _mm512_extracti32x4_epi32(n, 2);
    out[3].fN = _mm512_extracti32x4_epi32(n, 3);
}
#undef ZR_AVX512
}   // namespace

bool InterleavedPlanesAvailable()
{
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return available;
}

bool RGBNrInterleavedPlanesAvx512(const int16_t* const* rows, int64_t planeStride, const uint16_t* src, uint16_t* dst,
                                  int32_t width, int32_t y, int32_t x0, int32_t x1, int32_t k,
                                  sRGBNrSimdThresholds t, bool signShift)
{
    if (!InterleavedPlanesAvailable())
        return false;
    const int64_t stride = int64_t(width) * 3;
    for (int32_t x = x0; x < x1; x += 32) {
        sBlockSums sums[4];
        if (signShift)
            InterleavedRun512<true>(rows, planeStride, x, k, t, sums);
        else
            InterleavedRun512<false>(rows, planeStride, x, k, t, sums);
        for (int32_t j = 0; j < 4 && x + 8 * j < x1; ++j)
            WriteBlock(sums[j], src, dst, y * stride + int64_t(x + 8 * j) * 3, signShift);
    }
    return true;
}

int32_t ConvertRowToLumaChromaPlanesAvx512(const uint16_t* row, int32_t width, int16_t* planes, int64_t planeStride,
                                           bool signShift)
{
    if (!InterleavedPlanesAvailable())
        return 0;
    return ConvertPlanes512(row, width, planes, planeStride, signShift);
}

bool LumaChromaToRgbSSE2(const int16_t* y, const int16_t* d1, const int16_t* d2, bool signShift, uint16_t* rgb)
{
    __m128i planes[3];
    LumaChromaToRgb8(Load(y), Load(d1), Load(d2), signShift, planes);
    alignas(16) uint16_t values[3][8];
    for (int32_t c = 0; c < 3; ++c)
        _mm_store_si128(reinterpret_cast<__m128i*>(values[c]), planes[c]);
    for (int32_t lane = 0; lane < 8; ++lane)
        for (int32_t c = 0; c < 3; ++c)
            rgb[lane * 3 + c] = values[c][lane];
    return true;
}
#else
bool LumaChromaToRgbSSE2(const int16_t*, const int16_t*, const int16_t*, bool, uint16_t*)
{
    return false;
}

int32_t ConvertRowToLumaChromaPlanesAvx512(const uint16_t*, int32_t, int16_t*, int64_t, bool)
{
    return 0;
}

bool InterleavedPlanesAvailable()
{
    return false;
}

bool RGBNrInterleavedPlanesAvx512(const int16_t* const*, int64_t, const uint16_t*, uint16_t*, int32_t, int32_t,
                                  int32_t, int32_t, int32_t, sRGBNrSimdThresholds, bool)
{
    return false;
}

bool RGBNrInterleavedBlocksSSE2(const int16_t* const*, const uint16_t*, uint16_t*, int32_t, int32_t, int32_t, int32_t,
                                int32_t, sRGBNrSimdThresholds, bool)
{
    return false;
}

bool RGBNrSimpleBlocksSSE2(const uint16_t*, uint16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                           sRGBNrSimdThresholds)
{
    return false;
}
#endif
