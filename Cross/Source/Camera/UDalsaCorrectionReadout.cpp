// The software readout correction of four-output backs: a frame read out through the four
// outputs of the sensor, interleaved, becomes the corrected image; around it the tethered-shot
// hook, the dark-frame learning, the hot-pixel list and the statistics of the debug text file.
#include "UDalsaCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <immintrin.h>

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UFpgaDarkAnalysis.h"
#include "UGeometry.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"

using namespace FourOutputForm;

namespace {

int16_t Limit(int64_t value)
{
    return int16_t(std::clamp<int64_t>(value, kMinValue, kMaxValue));
}

// A 32-bit two's complement result of a sum or product computed wider.
int32_t Wrap(int64_t value)
{
    return int32_t(uint32_t(uint64_t(value)));
}

int32_t RoundHalfAway(double value)
{
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(std::round(value), -1e9, 1e9));
}

int32_t TruncateHalfUp(double value)
{
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(value + 0.5, -1e9, 1e9));
}

bool DumpsWanted()
{
    if (!IsDebugKeySet("DumpFpga"))
        return false;
    std::error_code ignored;
    std::filesystem::create_directories(GetDumpFolder(), ignored);
    return true;
}

// Writes the samples as they are (16-bit host order) under a temporary name, then renames.
void WriteWordsFile(const std::string& name, const void* words, size_t count)
{
    CDumpFile dump(name);
    if (std::FILE* file = dump.Get())
        if (std::fwrite(words, 2, count, file) == count)
            dump.Commit();
}

struct sRegion {
    int32_t column, row, width, height, repeats, columnStep, rowStep;
};

constexpr sRegion kRegions[] = {
    {4421, 32, 100, 7, 1, 0, 0},     {4523, 32, 100, 7, 1, 0, 0},     {4501, 44, 20, 100, 33, 0, 100},
    {4523, 44, 20, 100, 33, 0, 100}, {4421, 6757, 100, 7, 1, 0, 0},   {4523, 6757, 100, 7, 1, 0, 0},
    {4501, 6655, 20, 100, 33, 0, -100}, {4523, 6655, 20, 100, 33, 0, -100}};

// The row kernels of the readout correction. They compute exactly what CorrectChannels and
// CorrectPixels compute, in 32-bit lanes the compiler vectorises: a product or sum the scalar
// form takes modulo 2^32 is the same modulo 2^32 in unsigned 32-bit arithmetic, and every other
// intermediate is bounded (the bounds are noted) or limited where the final limit hides it.
#define ZR_ROW_KERNEL static inline __attribute__((always_inline))

struct sChannelTerms {
    uint32_t a, b, c, d;   // the output's coefficients, a and c times 4096, b and d times 2, as 32-bit words
    int32_t shift;
};

// One sample of an output: `raw` as read, `value` linearised, `previous` the linearised sample of
// the output before it (32767 after a code, 0 first), `position` its place in the run divided by 4.
ZR_ROW_KERNEL int16_t ChannelSample(int32_t raw, int32_t value, int32_t previous, int32_t position,
                                    const sChannelTerms& terms)
{
    const uint32_t p = uint32_t(previous);
    const int32_t level = int32_t(terms.b * p + terms.a) >> 12;
    const int32_t ramp = int32_t(terms.d * p + terms.c) >> 12;
    const int32_t slope = int32_t(uint32_t(ramp) * uint32_t(position)) >> 12;
    // Level and slope are 32-bit words shifted right by 12, within 2^19 each: the correction is
    // within 2^20 and |value| < 2^25, so neither the sum nor the difference wraps.
    const int32_t correction = (level + slope) >> terms.shift;
    const int32_t result = std::clamp(value - correction, kMinValue, kMaxValue);
    return raw >= 0xFFFC ? int16_t(0x8001) : int16_t(result);
}

// A whole run of the four outputs, read as interleaved: outputs 0 and 2 run forwards from rows[0]
// and rows[2], outputs 1 and 3 backwards from rows[1] and rows[3]. The four outputs fill separate
// places of the rows: no sample is reached through two of them. With a linearisation `value`
// gives each raw sample's linearised value and `previous` what the next sample of its output takes
// as the one before it (32767 after a code); without one both are the sample itself.
ZR_ROW_KERNEL int32_t PreviousOf(int32_t raw)
{
    return raw >= 0xFFFC ? 32767 : raw;
}

// A linearisation as the run kernels take it: every raw sample's value and the value the next
// sample of its output takes as the one before it, and the table itself (the slope and offset
// of each of its 256 segments, and the shift).
struct sLinearTables {
    const int32_t* value = nullptr;
    const int32_t* previous = nullptr;
    const int16_t* slope = nullptr;
    const int16_t* offset = nullptr;
    int32_t shift = 0;
};

template <bool Lookup>
ZR_ROW_KERNEL void ChannelRunKernel(int16_t* __restrict r0, int16_t* __restrict r1, int16_t* __restrict r2,
                                    int16_t* __restrict r3, const uint16_t* __restrict input, int32_t count,
                                    int32_t position, const sChannelTerms terms[4], const sLinearTables& tables)
{
    if (count <= 0)
        return;
    const int32_t* __restrict value = tables.value;
    const int32_t* __restrict previous = tables.previous;
    const sChannelTerms t0 = terms[0], t1 = terms[1], t2 = terms[2], t3 = terms[3];
    auto v = [&](int32_t raw) { return Lookup ? value[raw] : raw; };
    auto p = [&](int32_t raw) { return Lookup ? previous[raw] : PreviousOf(raw); };
    r0[0] = ChannelSample(input[0], v(input[0]), 0, position, t0);
    r1[0] = ChannelSample(input[1], v(input[1]), 0, position, t1);
    r2[0] = ChannelSample(input[2], v(input[2]), 0, position, t2);
    r3[0] = ChannelSample(input[3], v(input[3]), 0, position, t3);
    for (int32_t j = 1; j < count; ++j) {
        const uint16_t* in = input + 4 * ptrdiff_t(j);
        r0[j] = ChannelSample(in[0], v(in[0]), p(in[-4]), position + j, t0);
        r1[-j] = ChannelSample(in[1], v(in[1]), p(in[-3]), position + j, t1);
        r2[j] = ChannelSample(in[2], v(in[2]), p(in[-2]), position + j, t2);
        r3[-j] = ChannelSample(in[3], v(in[3]), p(in[-1]), position + j, t3);
    }
}

#define ZR_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)
#define ZR_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
#else
// GCC vectorises the pixel rows 256 bits wide unless told otherwise.
#define ZR_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,prefer-vector-width=512")))
#endif

// The twins of each kernel for the instruction sets: 0 plain, 1 AVX2, 2 AVX-512.
#define ZR_CHANNEL_RUN(name, attributes, Lookup)                                                                       \
    attributes void name(int16_t* const rows[4], const uint16_t* input, int32_t count, int32_t position,               \
                         const sChannelTerms terms[4], const sLinearTables& tables)                                    \
    {                                                                                                                  \
        ChannelRunKernel<Lookup>(rows[0], rows[1], rows[2], rows[3], input, count, position, terms, tables);           \
    }
ZR_CHANNEL_RUN(ChannelRunPlain, , false)
ZR_CHANNEL_RUN(ChannelRunAvx2, ZR_AVX2, false)
ZR_CHANNEL_RUN(ChannelRunLookupPlain, , true)
ZR_CHANNEL_RUN(ChannelRunLookupAvx2, ZR_AVX2, true)

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports the undefined vectors its own AVX-512 intrinsics start from as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The run kernel on AVX-512, eight samples of each output at a time, computed in the order they
// are read: lane l of a vector holds output l % 4, so the terms repeat every four lanes and each
// sample's previous one is four lanes before it. The results are packed to 16 bits, sorted by
// output (the backward outputs reversed) and stored as four runs of eight.
struct sChannelLanes {
    __m512i a, b, c, d, shift;
};

// Sixteen samples of the four outputs: `coded` those read as codes, `v` linearised, `before` the
// previous sixteen's values as the next samples take them (or 0 first), `at` the positions.
// Leaves the values for the next sixteen in `carried`.
ZR_AVX512 inline __m512i ChannelLanes(__mmask16 coded, __m512i v, __m512i before, __m512i at,
                                      const sChannelLanes& terms, __m512i& carried)
{
    const __m512i next = _mm512_mask_blend_epi32(coded, v, _mm512_set1_epi32(32767));
    const __m512i p = _mm512_alignr_epi32(next, before, 12);
    carried = next;
    const __m512i level = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(terms.b, p), terms.a), 12);
    const __m512i ramp = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(terms.d, p), terms.c), 12);
    const __m512i slope = _mm512_srai_epi32(_mm512_mullo_epi32(ramp, at), 12);
    const __m512i correction = _mm512_srav_epi32(_mm512_add_epi32(level, slope), terms.shift);
    const __m512i result = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_sub_epi32(v, correction), _mm512_set1_epi32(kMinValue)), _mm512_set1_epi32(kMaxValue));
    return _mm512_mask_blend_epi32(coded, result, _mm512_set1_epi32(0x8001));
}

// Entry `index` (0..255, in 16-bit lanes) of a table of 256 words held in eight vectors.
ZR_AVX512 inline __m512i Lookup256(__m512i index, const __m512i (&table)[8])
{
    const __m512i a = _mm512_permutex2var_epi16(table[0], index, table[1]);
    const __m512i b = _mm512_permutex2var_epi16(table[2], index, table[3]);
    const __m512i c = _mm512_permutex2var_epi16(table[4], index, table[5]);
    const __m512i d = _mm512_permutex2var_epi16(table[6], index, table[7]);
    const __mmask32 second = _mm512_test_epi16_mask(index, _mm512_set1_epi16(0x40));
    const __mmask32 upper = _mm512_test_epi16_mask(index, _mm512_set1_epi16(0x80));
    return _mm512_mask_blend_epi16(upper, _mm512_mask_blend_epi16(second, a, b), _mm512_mask_blend_epi16(second, c, d));
}

// The linearised values of the low (0) or high (1) sixteen of 32 raw words, from their segments'
// slopes and offsets and the sample bits the segment scales.
template <int Half>
ZR_AVX512 inline __m512i Linearised(__m512i scaled, __m512i slope, __m512i offset, __m512i shift)
{
    const __m512i m = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(scaled, Half));
    const __m512i s = _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(slope, Half));
    const __m512i o = _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(offset, Half));
    return _mm512_add_epi32(_mm512_srav_epi32(_mm512_mullo_epi32(m, s), shift), o);
}

template <bool Lookup>
ZR_AVX512 void ChannelRunAvx512Kernel(int16_t* const rows[4], const uint16_t* input, int32_t count, int32_t position,
                                      const sChannelTerms terms[4], const sLinearTables& tables)
{
    __m512i slopes[8], offsets[8];
    if (Lookup)
        for (int32_t k = 0; k < 8; ++k) {
            slopes[k] = _mm512_loadu_si512(tables.slope + 32 * k);
            offsets[k] = _mm512_loadu_si512(tables.offset + 32 * k);
        }
    const __m512i segmentShift = _mm512_set1_epi32(tables.shift);
    sChannelLanes lanes;
    lanes.a = _mm512_set4_epi32(int32_t(terms[3].a), int32_t(terms[2].a), int32_t(terms[1].a), int32_t(terms[0].a));
    lanes.b = _mm512_set4_epi32(int32_t(terms[3].b), int32_t(terms[2].b), int32_t(terms[1].b), int32_t(terms[0].b));
    lanes.c = _mm512_set4_epi32(int32_t(terms[3].c), int32_t(terms[2].c), int32_t(terms[1].c), int32_t(terms[0].c));
    lanes.d = _mm512_set4_epi32(int32_t(terms[3].d), int32_t(terms[2].d), int32_t(terms[1].d), int32_t(terms[0].d));
    lanes.shift = _mm512_set4_epi32(terms[3].shift, terms[2].shift, terms[1].shift, terms[0].shift);
    const __m512i four = _mm512_set1_epi32(4), eight = _mm512_set1_epi32(8);
    __m512i at = _mm512_add_epi32(_mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0),
                                  _mm512_set1_epi32(position));
    // Sample k of the sixteen results is output k % 4 of quadruple k / 4 (the first sixteen in
    // the low words of the first vector's lanes, the next in the second's); sorted, outputs 0
    // and 2 in order, 1 and 3 last to first.
    const __m512i sort = _mm512_set_epi16(6, 14, 22, 30, 38, 46, 54, 62, 60, 52, 44, 36, 28, 20, 12, 4, 2, 10, 18, 26,
                                          34, 42, 50, 58, 56, 48, 40, 32, 24, 16, 8, 0);
    int16_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    __m512i carried = _mm512_setzero_si512();   // the first sample of each output follows a 0
    int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m512i words = _mm512_loadu_si512(input + 4 * ptrdiff_t(j));
        const __mmask32 coded = _mm512_cmpge_epu16_mask(words, _mm512_set1_epi16(int16_t(0xFFFC)));
        const __m512i low = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(words));
        const __m512i high = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(words, 1));
        __m512i lowValue = low, highValue = high;
        if (Lookup) {
            const __m512i segment =
                _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(words, 8), _mm512_set1_epi16(0xFC)),
                                _mm512_and_si512(words, _mm512_set1_epi16(3)));
            const __m512i slope = Lookup256(segment, slopes), offset = Lookup256(segment, offsets);
            const __m512i scaled = _mm512_and_si512(_mm512_srli_epi16(words, 1), _mm512_set1_epi16(0x1FE));
            lowValue = Linearised<0>(scaled, slope, offset, segmentShift);
            highValue = Linearised<1>(scaled, slope, offset, segmentShift);
        }
        __m512i first;
        const __m512i r = ChannelLanes(__mmask16(coded), lowValue, carried, at, lanes, first);
        const __m512i s = ChannelLanes(__mmask16(coded >> 16), highValue, first, _mm512_add_epi32(at, four), lanes, carried);
        at = _mm512_add_epi32(at, eight);
        const __m512i sorted = _mm512_permutex2var_epi16(r, sort, s);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r0 + j), _mm512_castsi512_si128(sorted));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r1 - j - 7), _mm512_extracti32x4_epi32(sorted, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r2 + j), _mm512_extracti32x4_epi32(sorted, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r3 - j - 7), _mm512_extracti32x4_epi32(sorted, 3));
    }
    // The last few samples of each output one at a time.
    auto v = [&](int32_t raw) { return Lookup ? tables.value[raw] : raw; };
    auto p = [&](int32_t raw) { return Lookup ? tables.previous[raw] : PreviousOf(raw); };
    for (; j < count; ++j) {
        const uint16_t* in = input + 4 * ptrdiff_t(j);
        const bool first = j == 0;
        r0[j] = ChannelSample(in[0], v(in[0]), first ? 0 : p(in[-4]), position + j, terms[0]);
        r1[-j] = ChannelSample(in[1], v(in[1]), first ? 0 : p(in[-3]), position + j, terms[1]);
        r2[j] = ChannelSample(in[2], v(in[2]), first ? 0 : p(in[-2]), position + j, terms[2]);
        r3[-j] = ChannelSample(in[3], v(in[3]), first ? 0 : p(in[-1]), position + j, terms[3]);
    }
}

ZR_AVX512 void ChannelRunAvx512(int16_t* const rows[4], const uint16_t* input, int32_t count, int32_t position,
                                const sChannelTerms terms[4], const sLinearTables& tables)
{
    ChannelRunAvx512Kernel<false>(rows, input, count, position, terms, tables);
}

ZR_AVX512 void ChannelRunLookupAvx512(int16_t* const rows[4], const uint16_t* input, int32_t count, int32_t position,
                                      const sChannelTerms terms[4], const sLinearTables& tables)
{
    ChannelRunAvx512Kernel<true>(rows, input, count, position, terms, tables);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using ChannelRunFunction = void (*)(int16_t* const[4], const uint16_t*, int32_t, int32_t, const sChannelTerms[4],
                                    const sLinearTables&);

// One half row of CorrectPixels with the dark, gain and coefficient rows given (absent tables as
// rows of 0, 32768 and 0) and the eight offsets repeated along `adjust`; |factor| < 65536 and
// |adjust| <= 1e9.
ZR_ROW_KERNEL void PixelRowKernel(int16_t* __restrict output, const int16_t* __restrict temporary,
                                  const int32_t* __restrict adjust, const int16_t* __restrict black,
                                  const uint16_t* __restrict gain, const int16_t* __restrict coefficient, int32_t count,
                                  int32_t factor)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t t = temporary[i];
        const int32_t x = t - adjust[i] - black[i];   // |x| < 1e9 + 2^16
        const int32_t g = gain[i];
        // (x g) >> 15 as (x >> 15) g + ((x & 0x7FFF) g >> 15): both terms fit 32 bits.
        int32_t product = (x >> 15) * g + int32_t((uint32_t(x & 0x7FFF) * uint32_t(g)) >> 15);
        product = std::clamp(product, -(1 << 28), 1 << 28);   // the coefficient term is below 2^27
        const int32_t term = (int32_t(coefficient[i]) * factor) >> 4;
        const int32_t result = std::clamp(product - term, kMinValue, kMaxValue);
        output[i] = t < kMinValue ? int16_t(t) : int16_t(result);
    }
}

#define ZR_PIXEL_ROW(name, attributes)                                                                                 \
    attributes void name(int16_t* output, const int16_t* temporary, const int32_t* adjust, const int16_t* black,       \
                         const uint16_t* gain, const int16_t* coefficient, int32_t count, int32_t factor)              \
    {                                                                                                                  \
        PixelRowKernel(output, temporary, adjust, black, gain, coefficient, count, factor);                            \
    }
ZR_PIXEL_ROW(PixelRowPlain, )
ZR_PIXEL_ROW(PixelRowWideAvx2, ZR_AVX2)
ZR_PIXEL_ROW(PixelRowWideAvx512, ZR_AVX512)

// Whether a half row's offsets are below 2^16, as a measured dark level always is: then
// |x| < 2^18 and the product lies within 2^20, so its limit to 2^28 changes nothing.
bool SmallOffsets(const int32_t* adjust)
{
    return std::all_of(adjust, adjust + 8, [](int32_t a) { return a > -65536 && a < 65536; });
}

// The pixel row on AVX2 for small offsets: eight pixels at a time, the offsets in a register;
// the last few pixels and larger offsets take the general kernel.
ZR_AVX2 void PixelRowAvx2(int16_t* output, const int16_t* temporary, const int32_t* adjust, const int16_t* black,
                          const uint16_t* gain, const int16_t* coefficient, int32_t count, int32_t factor)
{
    int32_t i = 0;
    if (SmallOffsets(adjust)) {
        const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(adjust));
        const __m256i f = _mm256_set1_epi32(factor), low15 = _mm256_set1_epi32(0x7FFF);
        const __m256i least = _mm256_set1_epi32(kMinValue), most = _mm256_set1_epi32(kMaxValue);
        auto load = [](const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); };
        for (; i + 8 <= count; i += 8) {
            const __m256i t = _mm256_cvtepi16_epi32(load(temporary + i));
            const __m256i x = _mm256_sub_epi32(_mm256_sub_epi32(t, offsets), _mm256_cvtepi16_epi32(load(black + i)));
            const __m256i g = _mm256_cvtepu16_epi32(load(gain + i));
            const __m256i high = _mm256_mullo_epi32(_mm256_srai_epi32(x, 15), g);
            const __m256i low = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(x, low15), g), 15);
            const __m256i term =
                _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_cvtepi16_epi32(load(coefficient + i)), f), 4);
            __m256i result =
                _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(_mm256_add_epi32(high, low), term), least), most);
            result = _mm256_blendv_epi8(result, t, _mm256_cmpgt_epi32(least, t));
            // Every value fits 16 bits: the saturating pack keeps it.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i),
                             _mm_packs_epi32(_mm256_castsi256_si128(result), _mm256_extracti128_si256(result, 1)));
        }
    }
    PixelRowWideAvx2(output + i, temporary + i, adjust + i, black + i, gain + i, coefficient + i, count - i, factor);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen pixels of a half row whose offsets are small (`lanes` of them, the rest left alone).
ZR_AVX512 inline void PixelLanes(int16_t* output, const int16_t* temporary, __m512i adjust, const int16_t* black,
                                 const uint16_t* gain, const int16_t* coefficient, __m512i factor, __mmask16 lanes)
{
    const __m512i t = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(lanes, temporary));
    const __m512i x = _mm512_sub_epi32(_mm512_sub_epi32(t, adjust),
                                       _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(lanes, black)));
    const __m512i g = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, gain));
    const __m512i high = _mm512_mullo_epi32(_mm512_srai_epi32(x, 15), g);
    const __m512i low = _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_and_si512(x, _mm512_set1_epi32(0x7FFF)), g), 15);
    const __m512i k = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(lanes, coefficient));
    const __m512i term = _mm512_srai_epi32(_mm512_mullo_epi32(k, factor), 4);
    const __m512i result =
        _mm512_min_epi32(_mm512_max_epi32(_mm512_sub_epi32(_mm512_add_epi32(high, low), term),
                                          _mm512_set1_epi32(kMinValue)),
                         _mm512_set1_epi32(kMaxValue));
    const __mmask16 coded = _mm512_cmplt_epi32_mask(t, _mm512_set1_epi32(kMinValue));
    _mm256_mask_storeu_epi16(output, lanes, _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(result, coded, t)));
}

// The pixel row on AVX-512: the offsets repeat every eight pixels, so sixteen of them stay in a
// register. Larger offsets take the general kernel.
ZR_AVX512 void PixelRowAvx512(int16_t* output, const int16_t* temporary, const int32_t* adjust, const int16_t* black,
                              const uint16_t* gain, const int16_t* coefficient, int32_t count, int32_t factor)
{
    if (!SmallOffsets(adjust)) {
        PixelRowWideAvx512(output, temporary, adjust, black, gain, coefficient, count, factor);
        return;
    }
    const __m512i offsets = _mm512_loadu_si512(adjust), f = _mm512_set1_epi32(factor);
    int32_t i = 0;
    for (; i + 16 <= count; i += 16)
        PixelLanes(output + i, temporary + i, offsets, black + i, gain + i, coefficient + i, f, 0xFFFF);
    if (i < count)
        PixelLanes(output + i, temporary + i, offsets, black + i, gain + i, coefficient + i, f,
                   __mmask16((1u << (count - i)) - 1));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using PixelRowFunction = void (*)(int16_t*, const int16_t*, const int32_t*, const int16_t*, const uint16_t*,
                                  const int16_t*, int32_t, int32_t);

// A half row's eight offsets repeated along it; refilled only when they change, which from one
// row to the next they seldom do.
class CRepeatedOffsets {
public:
    // At least sixteen, which the AVX-512 pixel row reads.
    explicit CRepeatedOffsets(int32_t count) : fAdjust(size_t(std::max(count, 16))) {}

    const int32_t* Along(const int32_t offsets[8])
    {
        if (fFilled && std::equal(offsets, offsets + 8, fAdjust.data()))
            return fAdjust.data();
        std::copy(offsets, offsets + 8, fAdjust.data());
        for (size_t done = 8; done < fAdjust.size(); done *= 2)
            std::memcpy(fAdjust.data() + done, fAdjust.data(), 4 * std::min(done, fAdjust.size() - done));
        fFilled = true;
        return fAdjust.data();
    }

private:
    std::vector<int32_t> fAdjust;
    bool fFilled = false;
};

// 2 (AVX-512), 1 (AVX2) or 0 (the plain kernels); the debug keys "noavx512" and "noavx2" step
// down, so that each can be compared.
int32_t KernelLevel()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    if (!avx2 || IsDebugKeySet("noavx2"))
        return 0;
    return avx512 && !IsDebugKeySet("noavx512") ? 2 : 1;
}

// The channel correction of whole runs of four outputs, through the run kernel of the level; with
// a linearisation, through the tables of the linearised values and the previous values.
class CChannelPass {
public:
    CChannelPass(const int16_t coefficients[16], int32_t shift, const std::vector<int16_t>& linearisation,
                 int32_t segmentShift, int32_t level)
    {
        for (int k = 0; k < 4; ++k)
            fTerms[k] = {uint32_t(coefficients[4 * k]) * 4096u, uint32_t(int32_t(coefficients[4 * k + 1])) * 2u,
                         uint32_t(coefficients[4 * k + 2]) * 4096u, uint32_t(int32_t(coefficients[4 * k + 3])) * 2u,
                         std::clamp<int32_t>(shift, 0, 31)};
        const bool lookup = linearisation.size() == CDalsaCorrection::kLinearisationValues;
        if (lookup) {
            fValue.resize(65536);
            fPrevious.resize(65536);
            for (int32_t e = 0; e < 256; ++e) {
                fSlope[size_t(e)] = linearisation[size_t(2 * e)];
                fOffset[size_t(e)] = linearisation[size_t(2 * e + 1)];
            }
            fTables = {fValue.data(), fPrevious.data(), fSlope, fOffset, segmentShift};
            for (int32_t raw = 0; raw < 65536; ++raw) {
                const int32_t e = ((raw >> 8) & 0xFC) | (raw & 3);
                const int32_t s = linearisation[size_t(2 * e)], o = linearisation[size_t(2 * e + 1)];
                fValue[size_t(raw)] = ((((raw >> 1) & 0x1FE) * s) >> segmentShift) + o;
                fPrevious[size_t(raw)] = raw >= 0xFFFC ? 32767 : fValue[size_t(raw)];
            }
        }
        static constexpr ChannelRunFunction kRuns[2][3] = {
            {ChannelRunPlain, ChannelRunAvx2, ChannelRunAvx512},
            {ChannelRunLookupPlain, ChannelRunLookupAvx2, ChannelRunLookupAvx512}};
        fRun = kRuns[lookup ? 1 : 0][std::clamp(level, 0, 2)];
    }

    // Like CorrectChannels for a run starting at a multiple of 4 with a multiple of 4 samples,
    // written forwards from rows[0] and rows[2] and backwards from rows[1] and rows[3].
    void Run(int16_t* const rows[4], const uint16_t* input, int32_t start, int32_t count) const
    {
        fRun(rows, input, count / 4, start / 4, fTerms, fTables);
    }

private:
    sChannelTerms fTerms[4];
    std::vector<int32_t> fValue, fPrevious;
    int16_t fSlope[256] = {}, fOffset[256] = {};
    sLinearTables fTables;
    ChannelRunFunction fRun = nullptr;
};

}   // namespace

bool CDalsaCorrection::FitsReadout(int32_t width, int32_t height) const
{
    return fReadoutWidth > 0 && fReadoutHeight > 0 && fWidth > 0 && fHeight > 0 && fSplitColumn > 0 &&
           width >= fReadoutWidth && height >= fReadoutHeight && height >= fHeight && width >= 2 * fSplitColumn &&
           2 * fSplitColumn <= fWidth && int64_t(width) * height <= int64_t(1) << 31;
}

void CDalsaCorrection::CorrectChannels(int16_t* const rows[4], const int32_t strides[4], const uint16_t* input,
                                       int32_t start, int32_t count) const
{
    int64_t a[4], b[4], c[4], d[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = int64_t(fChannelCoef[4 * k]) * 4096;
        b[k] = fChannelCoef[4 * k + 1];
        c[k] = int64_t(fChannelCoef[4 * k + 2]) * 4096;
        d[k] = fChannelCoef[4 * k + 3];
    }
    const bool lookup = fLinearisation.size() == kLinearisationValues;
    const int32_t shift = std::clamp<int32_t>(fChannelShift, 0, 31);
    const int32_t segmentShift = std::clamp<int32_t>(fLinearisationShift, 0, 31);
    int32_t previous[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t raw = input[i], k = i & 3, position = start + i;
        int32_t v = raw;
        if (lookup) {
            const int32_t e = ((raw >> 8) & 0xFC) | (raw & 3);
            const int32_t s = fLinearisation[size_t(2 * e)], o = fLinearisation[size_t(2 * e + 1)];
            v = ((((raw >> 1) & 0x1FE) * s) >> segmentShift) + o;
        }
        const int64_t p = 2 * int64_t(previous[k]);
        previous[k] = v;
        const int32_t level = Wrap(b[k] * p + a[k]) >> 12;
        const int32_t ramp = Wrap(d[k] * p + c[k]) >> 12;
        const int32_t correction = Wrap(int64_t(level) + (Wrap(int64_t(ramp) * (position >> 2)) >> 12)) >> shift;
        int16_t result;
        if (raw >= 0xFFFC) {
            result = int16_t(0x8001);
            previous[k] = 32767;
        } else
            result = Limit(int64_t(v) - correction);
        rows[k][ptrdiff_t(i / 4) * strides[k]] = result;
    }
}

void CDalsaCorrection::CorrectPixels(int16_t* output, const int16_t* temporary, int32_t count, const int32_t offsets[8],
                                     int32_t factor, int32_t column, int32_t row) const
{
    const size_t frame = size_t(fWidth) * fHeight, first = size_t(row) * fWidth + size_t(column);
    const bool dark = fDarkFrame.size() == frame, gain = fGainTable.size() == frame,
               coefficient = fCoefficientTable.size() == frame;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t t = temporary[i];
        if (IsCode(t)) {
            output[i] = t;
            continue;
        }
        const size_t at = first + size_t(i);
        const int64_t black = dark ? fDarkFrame[at] : 0, g = gain ? fGainTable[at] : 32768,
                      k = coefficient ? fCoefficientTable[at] : 0;
        const int64_t value = (((int64_t(t) - offsets[i & 7] - black) * g) >> 15) - ((k * factor) >> 4);
        output[i] = Limit(value);
    }
}

void CDalsaCorrection::CorrectDarkPixels(int16_t* samples, int32_t count, const int32_t offsets[8], int32_t column,
                                         int32_t darkRow) const
{
    const size_t frame = size_t(fWidth) * fHeight;
    const int16_t* dark = darkRow >= 0 && darkRow < fHeight && fDarkFrame.size() == frame
                              ? fDarkFrame.data() + size_t(darkRow) * fWidth + column
                              : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t v = samples[i];
        if (IsCode(v))
            samples[i] = int16_t(DecodeFlaggedSample(v));
        else
            samples[i] = Limit(int64_t(v) - offsets[i & 7] - (dark ? dark[i] : 0));
    }
}

void CDalsaCorrection::CoefficientTerm(int16_t* output, int32_t count, int32_t factor, int32_t column,
                                       int32_t row) const
{
    const size_t first = size_t(row) * fWidth + size_t(column);
    const bool coefficient = fCoefficientTable.size() == size_t(fWidth) * fHeight;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t k = coefficient ? fCoefficientTable[first + size_t(i)] : 0;
        output[i] = Limit((-(k * factor)) >> 4);
    }
}

int32_t CDalsaCorrection::DecodeFlaggedSample(int16_t sample)
{
    if (!IsCode(sample))
        return sample;
    const uint16_t bits = uint16_t(sample);
    if (bits & kNoSignalBit)
        return 0;
    if (bits & (kDefectBit | kClippedBits))
        return 32767;
    return sample;
}

void CDalsaCorrection::RowOffsets(double offset, int32_t offsets[8])
{
    double total = 0;
    for (int32_t k = 0; k < 8; ++k) {
        total += offset;
        offsets[k] = RoundHalfAway(total);
        total -= offsets[k];
    }
}

bool CDalsaCorrection::FpgaCorrect(int16_t* output, int32_t w, int32_t h, const uint16_t* input, double* mean,
                                   double intercept[4], double exposure, double slope[4], double* rms)
{
    if (!input || !intercept || !slope || !FitsReadout(w, h)) {
        DebugLog("CDalsaCorrection::FpgaCorrect: the readout frame %d x %d does not cover the image %d x %d", w, h,
                 fWidth, fHeight);
        return false;
    }
    fLastWidth = w;
    fLastHeight = h;
    // Even sizes put a sample on every place of the working frame, which then needs no clearing.
    const bool covered =
        fReadoutHeight % 2 == 0 && h % 2 == 0 && fReadoutWidth % 2 == 0 && (w - fReadoutWidth) % 2 == 0;
    // The working frame stays with the object, so that a series of frames does not fault its
    // pages in anew each time.
    const size_t samples = size_t(w) * size_t(h);
    if (fWorkingSamples != samples) {
        fWorkingFrame.reset();
        fWorkingFrame.reset(new int16_t[samples]);
        fWorkingSamples = samples;
    }
    int16_t* const temporary = fWorkingFrame.get();
    if (!covered)
        std::fill(temporary, temporary + samples, int16_t(0));
    DumpStatistics(reinterpret_cast<const int16_t*>(input), w, "FpgaCorrect - Input", true, false);

    const int32_t readoutRows = fReadoutHeight, readoutColumns = fReadoutWidth;
    const int32_t strides[4] = {1, -1, 1, -1};
    // With even sizes the four outputs of a run fill separate places and every run starts at a
    // multiple of four samples: the run kernels apply. Otherwise the samples go one by one.
    std::unique_ptr<CChannelPass> pass;
    const int32_t level = KernelLevel();
    if (covered)
        pass = std::make_unique<CChannelPass>(fChannelCoef, fChannelShift, fLinearisation, fLinearisationShift, level);
    // The image rows need not pass through the working frame: the fit of the output levels reads
    // only the overscan rows and, in the other rows, the reference columns near both ends, which
    // the first `prefix` samples of each output give. The image rows are corrected once the
    // levels are known, a pair of rows at a time. The dumps and statistics want the whole frame.
    const bool dumps = DumpsWanted();
    const int32_t windows = int32_t(fRefLeftEnd) - fRefLeft - 4;
    const int32_t prefix = std::max<int32_t>(fRefLeftEnd, readoutColumns - fRefRightStart - 1);
    const int32_t lastRight = std::max<int32_t>(fRefRightStart + fRefLeftEnd - fRefLeft, fRefRightStart + 3 + windows);
    const bool direct = output && pass && !dumps && !fDebugText && !fKeepWorkingFrame && prefix <= readoutColumns / 2
                        && lastRight <= readoutColumns - 1;
    auto correctPair = [&](int32_t i, int16_t* t, int16_t* b, int32_t samples) {
        const uint16_t* pair = input + size_t(i) * 2 * size_t(w);
        int16_t* const first[4] = {t, t + readoutColumns - 1, b, b + readoutColumns - 1};
        if (pass)
            pass->Run(first, pair, 0, samples);
        else
            CorrectChannels(first, strides, pair, 0, samples);
        if (samples == 2 * readoutColumns && w > readoutColumns) {
            int16_t* const second[4] = {t + readoutColumns, t + w - 1, b + readoutColumns, b + w - 1};
            if (pass)
                pass->Run(second, pair + 2 * size_t(readoutColumns), 2 * readoutColumns, 2 * (w - readoutColumns));
            else
                CorrectChannels(second, strides, pair + 2 * size_t(readoutColumns), 2 * readoutColumns,
                                2 * (w - readoutColumns));
        }
    };
    for (int32_t i = 0; i < h / 2; ++i) {
        const int32_t top = i < readoutRows / 2 ? i : readoutRows / 2 + i;
        const int32_t bottom = i < readoutRows / 2 ? readoutRows - 1 - i : readoutRows / 2 + h - 1 - i;
        const bool image = direct && i < readoutRows / 2;
        correctPair(i, temporary + size_t(top) * w, temporary + size_t(bottom) * w,
                    image ? 4 * prefix : 2 * readoutColumns);
    }

    DumpStatisticsPlus512(temporary, w, "FpgaCorrect - Temp", false);
    if (dumps)
        WriteSignedRaw(temporary, w, h, GetDumpFolder() + "Temps.raw");

    CFpgaDarkAnalysis fit(*this, w, h, temporary);
    double localMean[4] = {0, 0, 0, 0};
    double* means = mean ? mean : localMean;
    fit.FitOutputLevels(slope, intercept, means, rms);

    // The tables' rows, or rows of the values an absent table stands for.
    const size_t pixels = size_t(fWidth) * fHeight;
    const int32_t split = fSplitColumn;
    std::vector<int16_t> zeros;
    std::vector<uint16_t> unity;
    const bool darkTable = fDarkFrame.size() == pixels, gainTable = fGainTable.size() == pixels,
               coefficientTable = fCoefficientTable.size() == pixels;
    if (output) {
        if (!darkTable || !coefficientTable)
            zeros.assign(size_t(split), 0);
        if (!gainTable)
            unity.assign(size_t(split), 32768);
    }
    static constexpr PixelRowFunction kPixelRows[3] = {PixelRowPlain, PixelRowAvx2, PixelRowAvx512};
    const PixelRowFunction pixelRow = kPixelRows[level];
    CRepeatedOffsets adjust[4] = {CRepeatedOffsets(split), CRepeatedOffsets(split), CRepeatedOffsets(split),
                                  CRepeatedOffsets(split)};
    // Row r of the image from row r of the working form at `source`.
    auto correctRow = [&](int32_t r, int16_t* source) {
        const bool top = r < fSplitRow;
        const int32_t distance = top ? r : readoutRows - 1 - r;
        const int32_t darkRow = exposure > 0.25 ? r : -1;
        for (int32_t half = 0; half < 2; ++half) {
            const int32_t q = (top ? 0 : 2) + half, column = half * fSplitColumn;
            int32_t offsets[8];
            RowOffsets(intercept[q] + slope[q] * distance, offsets);
            int16_t* line = source + column;
            if (!output) {
                CorrectDarkPixels(line, fSplitColumn, offsets, column, darkRow);
                continue;
            }
            const int32_t factor = TruncateHalfUp(means[q] * exposure);
            int16_t* target = output + size_t(r) * fWidth + column;
            if (factor <= -65536 || factor >= 65536) {
                CorrectPixels(target, line, fSplitColumn, offsets, factor, column, r);
                continue;
            }
            const size_t at = size_t(r) * fWidth + size_t(column);
            const int16_t* black = darkTable ? fDarkFrame.data() + at : zeros.data();
            const uint16_t* gain = gainTable ? fGainTable.data() + at : unity.data();
            const int16_t* coefficient = coefficientTable ? fCoefficientTable.data() + at : zeros.data();
            pixelRow(target, line, adjust[q].Along(offsets), black, gain, coefficient, split, factor);
        }
    };
    if (direct) {
        // A few pairs at a time, their top rows and then their bottom rows in the image's order,
        // so that the tables and the image are read and written in long runs.
        constexpr int32_t kPairs = 16;
        std::vector<int16_t> pairRows(2 * kPairs * size_t(w));
        const int32_t pairs = std::min<int32_t>(readoutRows / 2, fHeight);
        for (int32_t i = 0; i < pairs; i += kPairs) {
            const int32_t m = std::min(kPairs, pairs - i);
            for (int32_t j = 0; j < m; ++j)
                correctPair(i + j, pairRows.data() + size_t(2 * j) * w, pairRows.data() + size_t(2 * j + 1) * w,
                            2 * readoutColumns);
            for (int32_t j = 0; j < m; ++j)
                correctRow(i + j, pairRows.data() + size_t(2 * j) * w);
            for (int32_t j = m - 1; j >= 0; --j)
                if (readoutRows - 1 - (i + j) < fHeight)
                    correctRow(readoutRows - 1 - (i + j), pairRows.data() + size_t(2 * j + 1) * w);
        }
        for (int32_t r = readoutRows; r < fHeight; ++r)
            correctRow(r, temporary + size_t(r) * w);
    } else
        for (int32_t r = 0; r < fHeight; ++r)
            correctRow(r, temporary + size_t(r) * w);
    if (output) {
        if (dumps)
            WriteSignedRaw(output, fWidth, fHeight, GetDumpFolder() + "Fpga.raw");
        DumpStatisticsPlus512(output, fWidth, "FpgaCorrect - Output", false);
    } else if (exposure <= 0.25) {
        if (fDarkFrame.size() != size_t(fWidth) * fHeight)
            fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
        fit.RebuildShortBlack(fDarkFrame.data());
    }
    return true;
}

bool CDalsaCorrection::CorrectFrame(int16_t* output, const uint16_t* input, int32_t w, int32_t h, double* mean,
                                    double exposure, double* intercept, double* slope, double* rms)
{
    fLastWidth = w;
    if (!FitsReadout(w, h))
        return false;
    if (!output && fDarkFrame.size() != size_t(fWidth) * fHeight)
        fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
    double localMean[4] = {0, 0, 0, 0}, localIntercept[4] = {0, 0, 0, 0}, localSlope[4] = {0, 0, 0, 0};
    double* means = mean ? mean : localMean;
    if (!FpgaCorrect(output, w, h, input, means, intercept ? intercept : localIntercept, exposure,
                     slope ? slope : localSlope, rms))
        return false;
    if (output) {
        const double blacks[4] = {2 * means[0], 2 * means[1], 2 * means[2], 2 * means[3]};
        fFrameWidth = fWidth;
        fFrameHeight = fHeight;
        ApplyDefectLists(output, blacks, exposure);
    }
    return true;
}

bool CDalsaCorrection::CorrectAndConvert(uint16_t* output, const uint16_t* input, int32_t w, int32_t h, double exposure)
{
    if (!CorrectFrame(reinterpret_cast<int16_t*>(output), input, w, h, nullptr, exposure))
        return false;
    fFrameWidth = fWidth;
    fFrameHeight = fHeight;
    ToOutput(output, reinterpret_cast<const int16_t*>(output));
    return true;
}

bool CDalsaCorrection::IsReadoutOrder(const uint16_t* frame, int32_t w, int32_t h) const
{
    if (!frame || w < 104 || h <= 100)
        return false;   // no row 100, column 103 to look at
    const uint16_t* at = frame + size_t(w) * 100 + 100;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if ((at[i] & 3) == (at[j] & 3))
                return false;
    return true;
}

void CDalsaCorrection::ToReadoutOrder(uint16_t* output, uint16_t* frame, int32_t w, int32_t h) const
{
    if (!frame || !FitsReadout(w, h) || 2 * fSplitColumn > fReadoutWidth || fSplitRow > fReadoutHeight)
        return;
    std::vector<uint16_t> copy;
    const uint16_t* source = frame;
    if (!output) {
        copy.assign(frame, frame + size_t(w) * h);
        source = copy.data();
        output = frame;
    }
    const int32_t readoutRows = fReadoutHeight, readoutColumns = fReadoutWidth;
    size_t at = 0;
    for (int32_t i = 0; i < h / 2; ++i) {
        const int32_t t = i < fSplitRow ? i : readoutRows + i - fSplitRow;
        const int32_t b = i < fSplitRow ? readoutRows - 1 - i : h + fSplitRow - 1 - i;
        if (t < 0 || t >= h || b < 0 || b >= h) {
            at += 2 * size_t(w);
            continue;
        }
        const uint16_t* top = source + size_t(t) * w;
        const uint16_t* bottom = source + size_t(b) * w;
        for (int32_t j = 0; j < fSplitColumn; ++j) {
            output[at++] = top[j];
            output[at++] = top[readoutColumns - 1 - j];
            output[at++] = bottom[j];
            output[at++] = bottom[readoutColumns - 1 - j];
        }
        for (int32_t k = 0; k < (w - readoutColumns) / 2; ++k) {
            output[at++] = top[readoutColumns + k];
            output[at++] = top[w - 1 - k];
            output[at++] = bottom[readoutColumns + k];
            output[at++] = bottom[w - 1 - k];
        }
    }
}

void CDalsaCorrection::OpenDebugText()
{
    if (fDebugText) {
        std::fclose(fDebugText);
        fDebugText = nullptr;
    }
    if (DumpsWanted())
        fDebugText = std::fopen((GetDumpFolder() + "CDalsaCorrection.txt").c_str(), "w");
}

int32_t CDalsaCorrection::ProcessShot(uint16_t* output, uint16_t* shot, CRawImageFile* document, int32_t mode)
{
    OpenDebugText();
    CRawTiffHeader* raw = document ? document->GetRawHeader() : nullptr;
    if (!raw || !output || !shot)
        return 0;
    int32_t w = 0, h = 0;
    if (!CRawImageFileData::GetRawSize(raw, w, h) || w <= 0 || h <= 0)
        return 0;
    if (!FitsReadout(w, h)) {
        DebugLog("CDalsaCorrection::ProcessShot: the raw size %d x %d does not cover the image %d x %d", w, h, fWidth,
                 fHeight);
        return 0;
    }
    const size_t frame = size_t(w) * size_t(h);
    const bool readout = IsReadoutOrder(shot, w, h);
    if (mode == 0) {
        fSavedFrame.assign(frame, 0);
        if (readout)
            std::memcpy(fSavedFrame.data(), shot, 2 * frame);
        else
            ToReadoutOrder(fSavedFrame.data(), shot, w, h);
        return int32_t(fWidth) * fHeight * 2;
    }
    if (!readout)
        ToReadoutOrder(nullptr, shot, w, h);
    const double exposure = document->GetIntegrationSeconds();
    if (mode == 1 && fSavedFrame.size() == frame) {
        std::vector<int16_t> black(size_t(fWidth) * fHeight);
        double rms[4] = {0, 0, 0, 0};
        auto* image = reinterpret_cast<int16_t*>(output);
        const bool corrected = CorrectFrame(black.data(), shot, w, h, nullptr, exposure)
                            && CorrectFrame(image, fSavedFrame.data(), w, h, nullptr, exposure, nullptr, nullptr, rms);
        std::vector<uint16_t>().swap(fSavedFrame);
        if (!corrected)
            return 0;
        fFrameWidth = fWidth;
        fFrameHeight = fHeight;
        SubtractBlackFrame(output, image, black.data(), rms);
        if (DumpsWanted())
            WriteWordsFile(GetDumpFolder() + "BlackSub.raw", output, size_t(fWidth) * fHeight);
    } else if (!CorrectAndConvert(output, shot, w, h, exposure))
        return 0;
    const bool written = CRawImageFileData::SetRawCorrectionFlags(raw, CRawImageFileData::GetRawCorrectionFlags(raw) | fCorrectionFlags)
                      && CRawImageFileData::SetRawCrop(raw, CXRect(fCropLeft, fCropTop, fCropRight, fCropBottom))
                      && CRawImageFileData::SetRawSize(raw, fWidth, fHeight)
                      && CRawImageFileData::SetBlackLevel(raw, kOutputBlack);
    return written ? int32_t(fWidth) * fHeight * 2 : 0;
}

bool CDalsaCorrection::CorrectReadoutShot(uint16_t* frame, int32_t w, int32_t h, double exposure)
{
    if (!frame || !FitsReadout(w, h) || fSplitColumn <= 0 || 2 * int32_t(fSplitColumn) > fWidth)
        return false;
    if (!IsReadoutOrder(frame, w, h))
        ToReadoutOrder(nullptr, frame, w, h);
    std::vector<int16_t> image(size_t(fWidth) * fHeight);
    double mean[4] = {0, 0, 0, 0}, intercept[4] = {0, 0, 0, 0}, slope[4] = {0, 0, 0, 0};
    fKeepWorkingFrame = true;
    const bool corrected = FpgaCorrect(image.data(), w, h, frame, mean, intercept, exposure, slope, nullptr);
    fKeepWorkingFrame = false;
    if (!corrected || !fWorkingFrame || fWorkingSamples != size_t(w) * size_t(h))
        return false;
    // The working frame holds every sample in image order with its output's correction.
    const int16_t* working = fWorkingFrame.get();
    auto* out = reinterpret_cast<int16_t*>(frame);
    for (int32_t r = 0; r < h; ++r) {
        const bool top = r < fSplitRow;
        const int32_t distance = top ? r : fReadoutHeight - 1 - r;
        int32_t offsets[2][8];
        for (int32_t half = 0; half < 2; ++half)
            RowOffsets(intercept[(top ? 0 : 2) + half] + slope[(top ? 0 : 2) + half] * distance, offsets[half]);
        const int16_t* from = working + size_t(r) * w;
        int16_t* to = out + size_t(r) * w;
        const int32_t imageColumns = r < fHeight ? int32_t(fWidth) : 0;
        if (imageColumns > 0)
            std::memcpy(to, image.data() + size_t(r) * fWidth, size_t(imageColumns) * 2);
        for (int32_t c = imageColumns; c < w; ++c) {
            const int32_t half = c < fSplitColumn ? 0 : 1;
            const int32_t position = c - half * fSplitColumn;
            const int16_t v = from[c];
            to[c] = IsCode(v) ? v : Limit(int64_t(v) - offsets[half][position & 7]);
        }
    }
    return true;
}

bool CDalsaCorrection::WantsDarkFrame(double) const
{
    return false;
}

void CDalsaCorrection::LearnFromDarkFrame(uint16_t* frame, double time, double exposure, int32_t w, int32_t h)
{
    if (!frame || !FitsReadout(w, h))
        return;
    if (!IsReadoutOrder(frame, w, h))
        ToReadoutOrder(nullptr, frame, w, h);
    if (exposure < 500) {
        fDarkFrameTime = time;
        CorrectFrame(nullptr, frame, w, h, nullptr, exposure);
        return;
    }
    fLongExposureTime = time;
    std::vector<int16_t> corrected(size_t(fWidth) * fHeight);
    double rms[4] = {0, 0, 0, 0};
    if (CorrectFrame(corrected.data(), frame, w, h, nullptr, exposure, nullptr, nullptr, rms))
        MergeHotPixels(corrected.data(), rms);
}

void CDalsaCorrection::LearnFromRawFile(uint16_t* frame, CRawImageFile* document)
{
    int32_t w = 0, h = 0;
    CRawTiffHeader* raw = document ? document->GetRawHeader() : nullptr;
    if (!frame || !raw || !CRawImageFileData::GetRawSize(raw, w, h) || !FitsReadout(w, h))
        return;
    if (!IsReadoutOrder(frame, w, h))
        ToReadoutOrder(nullptr, frame, w, h);
    CorrectFrame(nullptr, frame, w, h, nullptr, document->GetIntegrationSeconds());
}

void CDalsaCorrection::MergeHotPixels(const int16_t* frame, const double thresholds[4])
{
    if (!frame || fWidth <= 0 || fHeight <= 0)
        return;
    std::vector<int16_t> merged;
    merged.reserve(2 * size_t(fHeight));
    const std::vector<int16_t>& previous = fHotPixelList;
    size_t at = 0, rowAt = 0;   // the previous list's and the row correction list's entries
    std::vector<uint8_t> listed(fWidth);
    for (int32_t r = 0; r < fHeight; ++r) {
        // The columns the row correction list treats in this row are not hot pixels.
        std::fill(listed.begin(), listed.end(), 0);
        if (rowAt + 2 <= fRowList.size() && fRowList[rowAt] >= 2 && rowAt + size_t(fRowList[rowAt]) <= fRowList.size()) {
            const size_t end = rowAt + size_t(fRowList[rowAt]);
            size_t i = rowAt + 2;
            for (int32_t n = 0; n < fRowList[rowAt + 1] && i + 2 <= end; ++n) {
                const int32_t column = fRowList[i], type = fRowList[i + 1];
                const size_t words = type == 2 || type == 4 ? 2 : type == 3 ? 4 : type == 5 ? 0 : SIZE_MAX;
                if (words == SIZE_MAX || i + 2 + words > end)
                    break;
                if (column >= 0 && column < fWidth)
                    listed[size_t(column)] = 1;
                i += 2 + words;
            }
            rowAt = end;
        } else
            rowAt = fRowList.size();

        const size_t entry = merged.size();
        merged.push_back(2);
        merged.push_back(0);
        if (previous.empty())
            continue;   // the first list holds empty entries
        if (at + 2 <= previous.size()) {
            const size_t pairs = size_t(uint16_t(previous[at + 1]));
            for (size_t k = 0; k < pairs && at + 4 + 2 * k <= previous.size(); ++k) {
                merged.push_back(previous[at + 2 + 2 * k]);
                merged.push_back(previous[at + 3 + 2 * k]);
            }
            at += 2 + 2 * pairs;
        }
        const bool top = r < SplitRow();
        for (int32_t c = 0; c < fWidth; ++c) {
            const int16_t v = frame[size_t(r) * fWidth + c];
            const int32_t threshold = int32_t(c < SplitColumn() ? thresholds[top ? 0 : 2] : thresholds[top ? 1 : 3]);
            if (IsCode(v) || (v >= -threshold && v <= threshold) || listed[size_t(c)])
                continue;
            bool found = false;
            for (size_t k = entry + 2; k + 1 < merged.size(); k += 2)
                if (merged[k] == c) {
                    merged[k + 1] = int16_t(std::min<int32_t>(merged[k + 1] + 1, 32767));
                    found = true;
                    break;
                }
            if (!found && merged.size() - entry + 2 <= 32767) {
                merged.push_back(int16_t(c));
                merged.push_back(1);
            }
        }
        merged[entry] = int16_t(merged.size() - entry);
        merged[entry + 1] = int16_t((merged.size() - entry - 2) / 2);
    }
    fHotPixelList = std::move(merged);
}

int32_t CDalsaCorrection::FetchSample(int32_t x, int32_t y, const int16_t* samples, int32_t width, bool readoutOrder,
                                      bool add512) const
{
    int64_t index;
    int64_t rows = width == fLastWidth ? fLastHeight : fHeight;
    if (!readoutOrder)
        index = int64_t(y) * width + x;
    else {
        const bool left = x < 4522;
        const int64_t w = width;
        if (y <= 3397)
            index = left ? 4 * int64_t(x) + 2 * y * w : 4 * int64_t(9043 - x) + 2 * y * w + 1;
        else if (y <= 6795)
            index = left ? 2 * (6795 - y) * w + 4 * x + 2 : 2 * (6795 - y) * w + 4 * int64_t(9043 - x) + 3;
        else if (y <= 6982)
            index = (2 * int64_t(y) - 6796) * w + (left ? 4 * int64_t(x) : 4 * int64_t(9043 - x) + 1);
        else
            index = 2 * (10567 - int64_t(y)) * w + (left ? 4 * int64_t(x) + 2 : 4 * int64_t(9043 - x) + 3);
    }
    if (!samples || x < 0 || y < 0 || index < 0 || index >= int64_t(width) * rows)
        return 0;
    const int16_t s = samples[index];
    if (!add512)
        return uint16_t(s);
    return IsCode(s) ? int32_t(uint16_t(s)) : s + 512;
}

void CDalsaCorrection::DumpStatistics(const int16_t* samples, int32_t width, const char* label, bool readoutOrder,
                                      bool add512)
{
    if (!fDebugText)
        return;
    std::fprintf(fDebugText, "%s\n", label);
    // The regions belong to the fixed readout geometry.
    if (fLastWidth != kReferenceWidth || fLastHeight != kReferenceHeight || !samples)
        return;
    for (const sRegion& region : kRegions) {
        int32_t column = region.column, row = region.row;
        for (int32_t n = 0; n < region.repeats; ++n) {
            std::fprintf(fDebugText, "%d\t%d", column, row);
            double sums[4] = {0, 0, 0, 0};
            int64_t counts[4] = {0, 0, 0, 0};
            for (int32_t r = row; r < row + region.height; ++r)
                for (int32_t c = column + 2; c <= column + region.width - 3; ++c) {
                    const int32_t a = FetchSample(c - 2, r, samples, width, readoutOrder, add512);
                    const int32_t b = FetchSample(c, r, samples, width, readoutOrder, add512);
                    const int32_t d = FetchSample(c + 2, r, samples, width, readoutOrder, add512);
                    const int32_t bucket = (c % 2) + 2 * (r % 2);
                    sums[bucket] += a + b + d - std::min({a, b, d}) - std::max({a, b, d});
                    ++counts[bucket];
                }
            for (int k = 0; k < 4; ++k) {
                if (counts[k] > 0)
                    std::fprintf(fDebugText, "\t%.1f", sums[k] / double(counts[k]));
                else
                    std::fprintf(fDebugText, "\t");
            }
            std::fprintf(fDebugText, "\n");
            column += region.columnStep;
            row += region.rowStep;
        }
    }
}

void CDalsaCorrection::DumpStatisticsPlus512(const int16_t* samples, int32_t width, const char* label, bool readoutOrder)
{
    DumpStatistics(samples, width, label, readoutOrder, true);
}

bool CDalsaCorrection::RunReferenceTest(const std::string& prefix)
{
    constexpr int32_t kWidth = kReferenceWidth, kHeight = kReferenceHeight, kRows = 6732, kFirst = 32;
    std::FILE* file = std::fopen((prefix + "ref.raw").c_str(), "rb");
    if (!file)
        return true;   // nothing to test
    const size_t frame = size_t(kWidth) * kHeight;
    std::vector<uint16_t> input(frame);
    const bool read = std::fread(input.data(), 2, frame, file) == frame;
    std::fclose(file);
    if (!read) {
        DebugLog("CDalsaCorrection::RunReferenceTest: %sref.raw is shorter than a readout frame", prefix.c_str());
        return false;
    }
    std::vector<uint16_t> line(kWidth);
    if ((file = std::fopen((prefix + "DARK.RAW").c_str(), "rb"))) {
        if (fDarkFrame.size() != size_t(fWidth) * fHeight)
            fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
        const int32_t columns = std::min<int32_t>(fWidth, kWidth);
        for (int32_t r = 0; r < kRows && kFirst + r < fHeight; ++r) {
            if (std::fread(line.data(), 2, line.size(), file) != line.size())
                break;
            std::memcpy(&fDarkFrame[size_t(kFirst + r) * fWidth], line.data(), 2 * size_t(columns));
        }
        std::fclose(file);
    }
    std::vector<int16_t> output(size_t(fWidth) * fHeight);
    double mean[4] = {0, 0, 0, 0}, intercept[4] = {0, 0, 0, 0}, slope[4] = {0, 0, 0, 0};
    if (!FpgaCorrect(output.data(), kWidth, kHeight, input.data(), mean, intercept, 0.008, slope, nullptr))
        return false;
    std::vector<uint16_t>().swap(input);
    file = std::fopen((prefix + "LB4.RAW").c_str(), "rb");
    if (!file)
        return true;
    constexpr int32_t kColumns = 9044;
    bool equal = fWidth >= kColumns && fHeight >= kFirst + kRows;
    for (int32_t r = 0; r < kRows && equal; ++r) {
        equal = std::fread(line.data(), 2, line.size(), file) == line.size();
        const int16_t* row = &output[size_t(kFirst + r) * fWidth];
        for (int32_t c = 0; c < kColumns && equal; ++c)
            equal = uint16_t(row[c]) == line[size_t(c)];
    }
    std::fclose(file);
    return equal;
}
