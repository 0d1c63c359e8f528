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

bool RGBNrInterleavedBlocksSSE2(const int16_t* const* rows, const uint16_t* src, uint16_t* dst, int32_t width,
                                int32_t y, int32_t x0, int32_t x1, int32_t k, sRGBNrSimdThresholds t,
                                bool signShift)
{
    const __m128i lv = _mm_set1_epi16(t.fLuma);
    const __m128i cv = _mm_set1_epi16(t.fChannel);
    const __m128i zero = _mm_setzero_si128();
    const int64_t stride = int64_t(width) * 3;
    const int32_t spanBlocks = 2 * k / 8;
    for (int32_t x = x0; x < x1; x += 8) {
        const int16_t* centreBlock = rows[k] + int64_t(x / 8) * kLumaChromaBlock;
        __m128i centre[3];
        for (int32_t p = 0; p < 3; ++p)
            centre[p] = Load(centreBlock + 8 * p);
        __m128i sumLo[3], sumHi[3];
        for (int32_t p = 0; p < 3; ++p)
            sumLo[p] = sumHi[p] = zero;
        __m128i n = zero;
        auto test = [&](const __m128i* v) {
            __m128i m = _mm_cmplt_epi16(
                _mm_sub_epi16(_mm_max_epi16(v[0], centre[0]), _mm_min_epi16(v[0], centre[0])), lv);
            for (int32_t p = 1; p < 3; ++p)
                m = _mm_and_si128(m, _mm_cmplt_epi16(_mm_sub_epi16(_mm_max_epi16(v[p], centre[p]),
                                                                   _mm_min_epi16(v[p], centre[p])),
                                                     cv));
            n = _mm_sub_epi16(n, m);
            for (int32_t p = 0; p < 3; ++p) {
                const __m128i a = _mm_and_si128(v[p], m);
                sumLo[p] = _mm_add_epi32(sumLo[p], _mm_unpacklo_epi16(a, zero));
                sumHi[p] = _mm_add_epi32(sumHi[p], _mm_unpackhi_epi16(a, zero));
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
        const __m128i divisor = _mm_max_epi16(n, _mm_set1_epi16(1));
        const __m128 nLo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero));
        const __m128 nHi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero));
        alignas(16) int32_t mean[3][8];
        alignas(16) int16_t counts[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(counts), n);
        for (int32_t p = 0; p < 3; ++p) {
            _mm_store_si128(reinterpret_cast<__m128i*>(mean[p]),
                            _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sumLo[p]), nLo)));
            _mm_store_si128(reinterpret_cast<__m128i*>(mean[p] + 4),
                            _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sumHi[p]), nHi)));
        }
        const int64_t at = y * stride + int64_t(x) * 3;
        for (int32_t lane = 0; lane < 8; ++lane) {
            uint16_t* out = dst + at + lane * 3;
            if (counts[lane] == 0) {
                std::copy(src + at + lane * 3, src + at + lane * 3 + 3, out);
                continue;
            }
            LumaChromaToRgb(int16_t(uint16_t(uint32_t(mean[0][lane]))), int16_t(uint16_t(uint32_t(mean[1][lane]))),
                            int16_t(uint16_t(uint32_t(mean[2][lane]))), signShift, out);
        }
    }
    return true;
}
#else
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
