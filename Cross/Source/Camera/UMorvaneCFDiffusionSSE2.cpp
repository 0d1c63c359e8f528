// The vector path of the diffusion filter, for rows with no horizontal term and constant
// vertical weights. Blocks of eight columns from column 1 run in signed 16-bit lanes on halved
// samples: the products and sums are 32-bit and the result is doubled, so these columns come out
// even. Column 0 and the columns after the last whole block use the portable arithmetic.
#include "UMorvaneCFCalibration.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace {
inline int32_t Wrap(int64_t value)
{
    return int32_t(uint32_t(uint64_t(value)));
}

// One column with the portable arithmetic, for a row whose weights are fixed per parity.
template <bool kBlack, bool kDisplaced>
uint16_t PortableColumn(const uint16_t* P, const uint16_t* C, const uint16_t* N, int32_t width, int32_t x,
                        const sDiffusionParams& q, uint32_t shift, const int32_t* table, int32_t b)
{
    const int32_t p = x & 1;
    int32_t wUp = p ? q.fUpOdd : q.fUpEven, wDown = p ? q.fDownOdd : q.fDownEven;
    const int32_t wCentre = table ? DiffusionCentreWeight(table, width, x) : (p ? q.fCentreOdd : q.fCentreEven);
    if (kDisplaced) {
        const int32_t one = int32_t(1) << (shift & 31);
        const int32_t d = p ? q.fDisplacementOdd : q.fDisplacementEven;
        const int32_t upRise = std::max(0, int32_t(P[x]) - int32_t(C[x]));
        const int32_t downRise = std::max(0, int32_t(N[x]) - int32_t(C[x]));
        wUp = Wrap(int64_t(wUp) * (one + (Wrap(int64_t(upRise) * d) >> 16))) >> shift;
        wDown = Wrap(int64_t(wDown) * (one + (Wrap(int64_t(downRise) * d) >> 16))) >> shift;
    }
    const int64_t sum = int64_t(wUp) * (int32_t(P[x]) - b) + int64_t(wDown) * (int32_t(N[x]) - b) +
                        int64_t(wCentre) * (int32_t(C[x]) - b);
    return uint16_t(std::clamp(b + (Wrap(sum) >> shift), 0, 65535));
}

// Per-parity lane constants: lane 0 of a block is an odd column, so odd-column values go to the
// even lanes.
inline __m128i Lanes(int32_t odd, int32_t even)
{
    return _mm_set_epi16(int16_t(even), int16_t(odd), int16_t(even), int16_t(odd), int16_t(even), int16_t(odd),
                         int16_t(even), int16_t(odd));
}

// The full 32-bit signed products of two vectors of 16-bit lanes: lanes 0-3 and 4-7.
inline void Multiply(__m128i a, __m128i b, __m128i& low, __m128i& high)
{
    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    low = _mm_unpacklo_epi16(lo, hi);
    high = _mm_unpackhi_epi16(lo, hi);
}

// A vertical weight raised by the displacement factor 2^s + ((max(0, V' - C') * d) >> 16), in
// 16 bits, then (weight * factor) >> s saturated to 16 bits.
inline __m128i Displace(__m128i weight, __m128i v, __m128i c, __m128i d, __m128i one, __m128i shift)
{
    const __m128i rise = _mm_max_epi16(_mm_sub_epi16(v, c), _mm_setzero_si128());
    const __m128i factor = _mm_add_epi16(one, _mm_mulhi_epi16(rise, d));
    __m128i low, high;
    Multiply(weight, factor, low, high);
    return _mm_packs_epi32(_mm_sra_epi32(low, shift), _mm_sra_epi32(high, shift));
}

// The gain-table segment of the current block for both parities: breakpoint, start weight and
// 16-bit slope, each as signed 16-bit lanes.
struct sBlockSegment {
    int32_t fIndex = -1;
    __m128i fX, fY, fSlope;
};

int16_t EntryX16(int32_t entry)
{
    return int16_t(uint32_t(entry) & 0xFFFF);
}
int16_t EntryY16(int32_t entry)
{
    return int16_t(uint32_t(entry) >> 16);
}

// The slope of segment i of one parity. The segment of column 1 keeps the portable integer
// slope cut to 16 bits; a segment entered later is rounded in single precision and saturated.
int16_t BlockSlope(const int32_t* table, int32_t i, int32_t parity, bool first)
{
    const int32_t a = table[2 * i + parity], b = table[2 * (i + 1) + parity];
    const int32_t dy = int32_t(EntryY16(b)) - int32_t(EntryY16(a));
    const int32_t dx = int32_t(EntryX16(b)) - int32_t(EntryX16(a));
    if (dy == 0 || dx == 0)
        return 0;
    if (first)
        return int16_t(uint16_t(uint32_t(Wrap(int64_t(Wrap(int64_t(dy) * 65536)) / dx))));
    const float slope = std::nearbyint(float(int64_t(dy) * 65536) / float(dx));
    return int16_t(std::clamp(slope, -32768.0f, 32767.0f));
}

void EnterSegment(const int32_t* table, int32_t i, bool first, sBlockSegment& segment)
{
    segment.fIndex = i;
    segment.fX = Lanes(EntryX16(table[2 * i + 1]), EntryX16(table[2 * i]));
    segment.fY = Lanes(EntryY16(table[2 * i + 1]), EntryY16(table[2 * i]));
    segment.fSlope = Lanes(BlockSlope(table, i, 1, first), BlockSlope(table, i, 0, first));
}

template <bool kBlack, bool kDisplaced>
void FilterRowSSE2(uint16_t* out, const uint16_t* P, const uint16_t* C, const uint16_t* N, int32_t width,
                   const sDiffusionParams& q, uint32_t shift, const int32_t* table, int32_t black)
{
    if (width <= 0)
        return;
    const int32_t b = kBlack ? black : 0;
    out[0] = PortableColumn<kBlack, kDisplaced>(P, C, N, width, 0, q, shift, table, b);
    const int32_t e = width >= 10 ? ((width - 2) / 8) * 8 : 0;
    if (e > 0) {
        const __m128i count = _mm_cvtsi32_si128(int32_t(shift));
        const __m128i halfBlack = _mm_set1_epi16(int16_t(b >> 1));
        const __m128i halfBlack32 = _mm_set1_epi32(b >> 1);
        const __m128i one = _mm_set1_epi16(int16_t(int32_t(1) << (shift & 31)));
        const __m128i up = Lanes(q.fUpOdd, q.fUpEven), down = Lanes(q.fDownOdd, q.fDownEven);
        const __m128i displacement = Lanes(q.fDisplacementOdd, q.fDisplacementEven);
        const __m128i centreConstant = Lanes(q.fCentreOdd, q.fCentreEven);
        const __m128i laneOffsets = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
        sBlockSegment segment;
        for (int32_t x0 = 1; x0 < e; x0 += 8) {
            const auto load = [&](const uint16_t* row) {
                const __m128i v = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x0)), 1);
                return kBlack ? _mm_sub_epi16(v, halfBlack) : v;
            };
            const __m128i p = load(P), c = load(C), n = load(N);
            __m128i wUp = up, wDown = down;
            if (kDisplaced) {
                wUp = Displace(up, p, c, displacement, one, count);
                wDown = Displace(down, n, c, displacement, one, count);
            }
            __m128i centre = centreConstant;
            if (table) {
                const int32_t i = DiffusionTableSegment(table, x0, segment.fIndex < 0 ? 0 : segment.fIndex);
                if (i != segment.fIndex)
                    EnterSegment(table, i, x0 == 1, segment);
                const __m128i columns = _mm_add_epi16(_mm_set1_epi16(int16_t(x0)), laneOffsets);
                centre = _mm_add_epi16(segment.fY, _mm_mulhi_epi16(segment.fSlope, _mm_sub_epi16(columns, segment.fX)));
            }
            __m128i sumLow, sumHigh, low, high;
            Multiply(wUp, p, sumLow, sumHigh);
            Multiply(wDown, n, low, high);
            sumLow = _mm_add_epi32(sumLow, low);
            sumHigh = _mm_add_epi32(sumHigh, high);
            Multiply(centre, c, low, high);
            sumLow = _mm_sra_epi32(_mm_add_epi32(sumLow, low), count);
            sumHigh = _mm_sra_epi32(_mm_add_epi32(sumHigh, high), count);
            if (kBlack) {
                sumLow = _mm_add_epi32(sumLow, halfBlack32);
                sumHigh = _mm_add_epi32(sumHigh, halfBlack32);
            }
            const __m128i clamped = _mm_max_epi16(_mm_packs_epi32(sumLow, sumHigh), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x0), _mm_slli_epi16(clamped, 1));
        }
    }
    for (int32_t x = std::max(e, 1); x < width; ++x)
        out[x] = PortableColumn<kBlack, kDisplaced>(P, C, N, width, x, q, shift, table, b);
}
}   // namespace

void DiffusionRowKernelSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                            int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table)
{
    FilterRowSSE2<false, false>(out, previous, centre, next, width, params, shift, table, 0);
}

void DiffusionRowKernelSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                            int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table,
                            int32_t black)
{
    FilterRowSSE2<true, false>(out, previous, centre, next, width, params, shift, table, black);
}

void DiffusionRowKernelDisplacedSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                     const uint16_t* next, int32_t width, const sDiffusionParams& params,
                                     uint32_t shift, const int32_t* table)
{
    FilterRowSSE2<false, true>(out, previous, centre, next, width, params, shift, table, 0);
}

void DiffusionRowKernelDisplacedSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                     const uint16_t* next, int32_t width, const sDiffusionParams& params,
                                     uint32_t shift, const int32_t* table, int32_t black)
{
    FilterRowSSE2<true, true>(out, previous, centre, next, width, params, shift, table, black);
}

void CMorvaneCFCalibration::FilterDiffusionRowSSE2(uint16_t* out, const uint16_t* const rows[3],
                                                   const sDiffusionParams& params, const int32_t* table)
{
    if (!out || fWidth <= 0)
        return;
    const uint32_t shift = fHeader.FixedPointShift();
    const int32_t black = fBlackOffset;
    if (params.fDisplacementOdd == 0) {
        if (black == 0)
            DiffusionRowKernelSSE2(out, rows[0], rows[1], rows[2], fWidth, params, shift, table);
        else
            DiffusionRowKernelSSE2(out, rows[0], rows[1], rows[2], fWidth, params, shift, table, black);
    } else {
        if (black == 0)
            DiffusionRowKernelDisplacedSSE2(out, rows[0], rows[1], rows[2], fWidth, params, shift, table);
        else
            DiffusionRowKernelDisplacedSSE2(out, rows[0], rows[1], rows[2], fWidth, params, shift, table, black);
    }
}
