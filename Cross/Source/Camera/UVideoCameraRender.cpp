// Rendering of a CCD live-video frame: reordering into sensor order, dark references, demosaic,
// colour and tone.
#include "UVideoCamera.h"

#include "UCamera.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UGradation.h"
#include "URGB16Canvas.h"
#include "URawImageBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ZR_VIDEO_AVX2 1
#define ZR_AVX2 __attribute__((target("avx2")))
#endif

namespace {

constexpr int32_t kClipped = 0xFFFC;
constexpr int32_t kNoReference = 0xFFFE;

int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// (sum - largest - smallest) / 2 of four values.
double Trimmed4(int32_t a, int32_t b, int32_t c, int32_t d)
{
    const int32_t largest = std::max(std::max(a, b), std::max(c, d));
    const int32_t smallest = std::min(std::min(a, b), std::min(c, d));
    return double(a + b + c + d - largest - smallest) * 0.5;
}

// The sensor rows a four-output back reads at full resolution for the block's windows, from
// `fFirst` up to the row before `fLast`, while the lower outputs read the same rows mirrored about
// the split row q: a window above q counts with its rows (up to q when it reaches across), one
// below q with its rows mirrored. Window tops count from the sensor's first row read (sensor
// geometry 1); the window the top trim was read above (`trimmed`) was sent that many rows
// (`trimRows`) higher.
struct sSplitRange {
    int32_t fFirst = 0, fLast = 0;
};

sSplitRange SplitReadoutRange(const sLiveVideoParameters& p, int32_t q, int32_t trimmed, int32_t trimRows)
{
    sSplitRange range;
    bool any = false;
    for (int32_t i = 0; i < std::clamp(p.fWindowCount, 0, 3); ++i) {
        const int32_t w = p.fSensorGeometry[0] + p.fWindowTops[i] + p.fWindowHeights[i];
        const int32_t v = p.fSensorGeometry[0] + p.fWindowTops[i] - (i == trimmed ? trimRows : 0);
        const int32_t from = v >= q ? 2 * q - w : v;
        const int32_t to = v >= q ? 2 * q - v : std::min(w, q);
        range.fFirst = any ? std::min(range.fFirst, from) : from;
        range.fLast = any ? std::max(range.fLast, to) : to;
        any = true;
    }
    return range;
}

// The rows two above to two below a rendered row, read without bounds: for sites whose columns
// all lie inside the frame.
struct sRowsAt {
    const uint16_t* fData[5];
    const int32_t* fReference[5];

    int32_t Raw(int32_t dy, int32_t column) const { return fData[dy + 2][column]; }
    int32_t Rel(int32_t dy, int32_t column) const
    {
        return int32_t(fData[dy + 2][column]) - fReference[dy + 2][column];
    }
    bool Clipped(int32_t dy, int32_t column) const { return Raw(dy, column) >= kClipped; }
};

// The samples of a frame with the dark reference of every column: reads outside the frame take
// its nearest edge; the reference rows that the reference replaces answer it. Rows are looked up
// once per rendering, for the rendered rows and two more on either side.
struct sFrameView {
    const uint16_t* fData = nullptr;
    int32_t fRowWidth = 0;
    int32_t fRows = 0;
    const int32_t* fEvenReference = nullptr;   // per column, frame rows with an even number
    const int32_t* fOddReference = nullptr;
    int32_t fEvenReferenceRow = -1;            // the rows that hold the references
    int32_t fOddReferenceRow = -1;

    // The rows from firstRow to lastRow, read at the columns from c0 to c1.
    void Prepare(int32_t firstRow, int32_t lastRow, int32_t c0, int32_t c1)
    {
        fFirst = firstRow;
        fEvenRow.resize(size_t(fRowWidth));
        fOddRow.resize(size_t(fRowWidth));
        for (int32_t c = c0; c <= c1; ++c) {
            fEvenRow[size_t(c)] = uint16_t(fEvenReference[c]);
            fOddRow[size_t(c)] = uint16_t(fOddReference[c]);
        }
        fRowData.clear();
        fRowReference.clear();
        for (int32_t y = firstRow; y <= lastRow; ++y) {
            const int32_t row = std::clamp(y, 0, fRows - 1);
            const uint16_t* data = fData + size_t(row) * size_t(fRowWidth);
            if (row == fEvenReferenceRow)
                data = fEvenRow.data();
            else if (row == fOddReferenceRow)
                data = fOddRow.data();
            fRowData.push_back(data);
            fRowReference.push_back((row & 1) ? fOddReference : fEvenReference);
        }
    }
    sRowsAt RowsAt(int32_t row) const;
    int32_t Raw(int32_t row, int32_t column) const
    {
        return fRowData[size_t(row - fFirst)][std::clamp(column, 0, fRowWidth - 1)];
    }
    int32_t Rel(int32_t row, int32_t column) const
    {
        column = std::clamp(column, 0, fRowWidth - 1);
        const size_t i = size_t(row - fFirst);
        return int32_t(fRowData[i][column]) - fRowReference[i][column];
    }
    bool Clipped(int32_t row, int32_t column) const { return Raw(row, column) >= kClipped; }
    const uint16_t* RowData(int32_t row) const { return fRowData[size_t(row - fFirst)]; }
    // The row's samples, or none when the row was not looked up.
    const uint16_t* RowDataIfLooked(int32_t row) const
    {
        return row >= fFirst && row - fFirst < int32_t(fRowData.size()) ? fRowData[size_t(row - fFirst)] : nullptr;
    }
    const int32_t* RowReference(int32_t row) const { return fRowReference[size_t(row - fFirst)]; }

private:
    int32_t fFirst = 0;
    std::vector<uint16_t> fEvenRow, fOddRow;   // the reference rows as they read
    std::vector<const uint16_t*> fRowData;
    std::vector<const int32_t*> fRowReference;
};

sRowsAt sFrameView::RowsAt(int32_t row) const
{
    sRowsAt rows;
    for (int32_t dy = -2; dy <= 2; ++dy) {
        rows.fData[dy + 2] = RowData(row + dy);
        rows.fReference[dy + 2] = RowReference(row + dy);
    }
    return rows;
}

// The same rows read through the view, which clamps columns to the frame.
struct sClampedAt {
    const sFrameView* fView;
    int32_t fRow;

    int32_t Raw(int32_t dy, int32_t column) const { return fView->Raw(fRow + dy, column); }
    int32_t Rel(int32_t dy, int32_t column) const { return fView->Rel(fRow + dy, column); }
    bool Clipped(int32_t dy, int32_t column) const { return fView->Clipped(fRow + dy, column); }
};

// Frame rows between the sensor rows a and b (b >= a) as the device reads them: the rows of the
// zones that lie between them.
int32_t ZoneRowsBetween(const sLiveVideoParameters& p, int32_t a, int32_t b)
{
    if (b < a)
        return -ZoneRowsBetween(p, b, a);
    const int32_t zones = std::clamp(p.fZoneCount, 0, 3);
    if (zones == 0)
        return b - a;
    int32_t rows = 0;
    for (int32_t j = 0; j < zones; ++j)
        rows += std::max(0, std::min(b, p.fZoneEnds[j]) - std::max(a, p.fZoneStarts[j]));
    return rows;
}

// The tone table's values as the rendering stores them (0 to 1).
const float* ToneValues()
{
    static const std::vector<float> values = [] {
        const uint16_t* tone = GetToneTable(eToneTable::kStrong);
        std::vector<float> table(65536);
        for (int32_t i = 0; i < 65536; ++i)
            table[size_t(i)] = float((tone ? tone[i] : i) / 65535.0);
        return table;
    }();
    return values.data();
}

// The vector paths give the scalar rules' bits: the same integer arithmetic, divisions by 5 and 6
// through floats that cannot round across an integer, and the double arithmetic where the rules
// have it, operation for operation.
bool UseAvx2()
{
#ifdef ZR_VIDEO_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !IsDebugKeySet("noavx2");
#else
    return false;
#endif
}

#ifdef ZR_VIDEO_AVX2
// The colour and tone step also in doubles eight wide where the processor has them.
bool UseAvx512()
{
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512 && !IsDebugKeySet("noavx512") && UseAvx2();
}
#endif

// The samples less their references of a span of columns, split by column parity: planes of
// even and odd columns from an even base column, so that sites of one parity and their
// neighbours load as runs.
struct sParityPlanes {
    int32_t fBase = 0;    // the even column of index 0
    int32_t fWidth = 0;   // entries per plane row
    std::vector<int32_t> fRelative[2];
    std::vector<uint16_t> fRaw[2];

    const int32_t* Relative(int32_t parity, int32_t row) const
    {
        return fRelative[parity].data() + size_t(row) * size_t(fWidth);
    }
    const uint16_t* Raw(int32_t parity, int32_t row) const { return fRaw[parity].data() + size_t(row) * size_t(fWidth); }
};

#ifdef ZR_VIDEO_AVX2

ZR_AVX2 inline __m256i Load8(const int32_t* values)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
}

ZR_AVX2 inline __m256i Load8(const uint16_t* values)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
}

// Lane selection of _mm_shuffle_ps: lanes 0 and 1 from the first operand, 2 and 3 from the second.
constexpr int Lanes(int a, int b, int c, int d)
{
    return a | (b << 2) | (c << 4) | (d << 6);
}

// r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3 apart into r, g and b.
ZR_AVX2 inline void Deinterleave4(const float* at, __m128 channels[3])
{
    const __m128 in0 = _mm_loadu_ps(at), in1 = _mm_loadu_ps(at + 4), in2 = _mm_loadu_ps(at + 8);
    channels[0] = _mm_shuffle_ps(in0, _mm_shuffle_ps(in1, in2, Lanes(2, 2, 1, 1)), Lanes(0, 3, 0, 2));
    channels[1] = _mm_shuffle_ps(_mm_shuffle_ps(in0, in1, Lanes(1, 1, 0, 0)),
                                 _mm_shuffle_ps(in1, in2, Lanes(3, 3, 2, 2)), Lanes(0, 2, 0, 2));
    channels[2] = _mm_shuffle_ps(_mm_shuffle_ps(in0, in1, Lanes(2, 2, 1, 1)),
                                 _mm_shuffle_ps(in2, in2, Lanes(0, 0, 3, 3)), Lanes(0, 2, 0, 2));
}

// r, g and b of four pixels back together.
ZR_AVX2 inline void Interleave4(__m128 r, __m128 g, __m128 b, float* at)
{
    const __m128 low = _mm_unpacklo_ps(r, g), high = _mm_unpackhi_ps(r, g);   // r0 g0 r1 g1, r2 g2 r3 g3
    _mm_storeu_ps(at, _mm_shuffle_ps(low, _mm_shuffle_ps(b, low, Lanes(0, 0, 2, 2)), Lanes(0, 1, 0, 2)));
    _mm_storeu_ps(at + 4, _mm_shuffle_ps(_mm_shuffle_ps(low, b, Lanes(3, 3, 1, 1)), high, Lanes(0, 2, 0, 1)));
    const __m128 last = _mm_shuffle_ps(high, b, Lanes(2, 3, 2, 3));   // r3 g3 b2 b3
    _mm_storeu_ps(at + 8, _mm_shuffle_ps(last, last, Lanes(2, 0, 1, 3)));
}

// (sum - largest - smallest) / 2 of four values, as floats.
ZR_AVX2 inline __m256 Trimmed4x8(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i largest = _mm256_max_epi32(_mm256_max_epi32(a, b), _mm256_max_epi32(c, d));
    const __m256i smallest = _mm256_min_epi32(_mm256_min_epi32(a, b), _mm256_min_epi32(c, d));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_sub_epi32(sum, largest), smallest)),
                         _mm256_set1_ps(0.5f));
}

// (half + first + second) / 3 in doubles where the lanes' condition holds, else half, as floats
// (half is sum / 2). Made of six samples less their references, t is a half-integer below 2^20
// in size, so t / 3 is never a midpoint between two floats and lies at least a sixth of a float
// step from every one: t times the double nearest a third, within a double step of t / 3, rounds
// to the same float (checked for every half-integer up to 2^25), and a multiplication is much
// cheaper than a division.
ZR_AVX2 inline __m128 ThirdOf4(__m128i sum, __m128i first, __m128i second)
{
    const __m256d h = _mm256_mul_pd(_mm256_cvtepi32_pd(sum), _mm256_set1_pd(0.5));
    const __m256d t = _mm256_add_pd(_mm256_add_pd(h, _mm256_cvtepi32_pd(first)), _mm256_cvtepi32_pd(second));
    return _mm256_cvtpd_ps(_mm256_mul_pd(t, _mm256_set1_pd(1.0 / 3.0)));
}

ZR_AVX2 inline __m256 ThirdOrHalf(__m256i sum, __m256i first, __m256i second, __m256i condition)
{
    const __m256 third = _mm256_set_m128(ThirdOf4(_mm256_extracti128_si256(sum, 1), _mm256_extracti128_si256(first, 1),
                                              _mm256_extracti128_si256(second, 1)),
                                         ThirdOf4(_mm256_castsi256_si128(sum), _mm256_castsi256_si128(first),
                                              _mm256_castsi256_si128(second)));
    const __m256 half = _mm256_mul_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(0.5f));
    return _mm256_blendv_ps(half, third, _mm256_castsi256_ps(condition));
}

// Eight red or blue sites two columns apart: S the plane of their parity from index js, T the
// other from index jl (the column left of the first site), rows y - 2 to y + 2 at k - 2 to k + 2.
// Out: own, green and the third colour.
ZR_AVX2 void RedBlueSites8(const sParityPlanes& planes, int32_t parity, int32_t k, int32_t js, int32_t jl, bool red,
                           __m256 out[3])
{
    const int32_t other = parity ^ 1;
    const int32_t* here = planes.Relative(parity, k) + js;
    const int32_t* hereOther = planes.Relative(other, k) + jl;
    const int32_t* upOther = planes.Relative(other, k - 1) + jl;
    const int32_t* downOther = planes.Relative(other, k + 1) + jl;
    const __m256i A = Load8(here);
    const __m256i L = Load8(hereOther), Rt = Load8(hereOther + 1);
    const __m256i U = Load8(planes.Relative(parity, k - 1) + js), D = Load8(planes.Relative(parity, k + 1) + js);
    const __m256i UL = Load8(upOther), UR = Load8(upOther + 1), DL = Load8(downOther), DR = Load8(downOther + 1);
    // The hot-pixel test on the samples as read: above the same colour left, right, up and down.
    const uint16_t* raw = planes.Raw(parity, k) + js;
    const __m256i a = Load8(raw);
    __m256i hot = _mm256_and_si256(_mm256_cmpgt_epi32(a, Load8(raw - 1)), _mm256_cmpgt_epi32(a, Load8(raw + 1)));
    hot = _mm256_and_si256(hot, _mm256_cmpgt_epi32(a, Load8(planes.Raw(parity, k - 2) + js)));
    hot = _mm256_and_si256(hot, _mm256_cmpgt_epi32(a, Load8(planes.Raw(parity, k + 2) + js)));
    const __m256i neighbours =
        _mm256_add_epi32(_mm256_add_epi32(Load8(here - 1), Load8(here + 1)),
                         _mm256_add_epi32(Load8(planes.Relative(parity, k - 2) + js),
                                          Load8(planes.Relative(parity, k + 2) + js)));
    const __m256i mixed = _mm256_add_epi32(red ? A : _mm256_add_epi32(A, A), neighbours);
    const __m256i quotient =
        _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(mixed), _mm256_set1_ps(red ? 5.0f : 6.0f)));
    out[0] = _mm256_cvtepi32_ps(_mm256_blendv_epi8(A, quotient, hot));
    out[1] = Trimmed4x8(L, Rt, U, D);
    out[2] = Trimmed4x8(UL, UR, DL, DR);
}

// Samples and samples less their references of a row into both parity planes' rows, from entry j
// (sixteen columns from the even column 2j) while a whole sixteen lies before entry end; in and
// below start at the planes' even base column. Gives the entry where it stopped; largest takes
// the largest sample seen.
ZR_AVX2 int32_t SplitRow(const uint16_t* in, const int32_t* below, int32_t j, int32_t end, uint16_t* evenRaw,
                         uint16_t* oddRaw, int32_t* evenRelative, int32_t* oddRelative, uint16_t& largest)
{
    __m256i most = _mm256_setzero_si256();
    for (; j + 8 <= end; j += 8) {
        const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j));
        const __m256i even = _mm256_and_si256(samples, _mm256_set1_epi32(0xFFFF));
        const __m256i odd = _mm256_srli_epi32(samples, 16);
        const __m256 a = _mm256_castsi256_ps(Load8(below + 2 * j));
        const __m256 b = _mm256_castsi256_ps(Load8(below + 2 * j + 8));
        // Per lane a0 a2 b0 b2 | a4 a6 b4 b6, then the middle quarters swapped.
        const __m256i evenBelow = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, Lanes(0, 2, 0, 2))),
                                                           Lanes(0, 2, 1, 3));
        const __m256i oddBelow = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, Lanes(1, 3, 1, 3))),
                                                          Lanes(0, 2, 1, 3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(evenRelative + j), _mm256_sub_epi32(even, evenBelow));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(oddRelative + j), _mm256_sub_epi32(odd, oddBelow));
        // e0-3 o0-3 | e4-7 o4-7, then the middle quarters swapped.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(even, odd), Lanes(0, 2, 1, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(evenRaw + j), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(oddRaw + j), _mm256_extracti128_si256(packed, 1));
        most = _mm256_max_epu16(most, samples);
    }
    alignas(32) uint16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    for (const uint16_t v : lanes)
        largest = std::max(largest, v);
    return j;
}

// x < sum / 2 as 2x < sum: the halves are exact.
ZR_AVX2 inline __m256i Below(__m256i x, __m256i sum)
{
    return _mm256_cmpgt_epi32(sum, _mm256_add_epi32(x, x));
}

// Eight green sites two columns apart, planes and indices as above. Out: green, the row's colour
// and the other colour.
ZR_AVX2 void GreenSites8(const sParityPlanes& planes, int32_t parity, int32_t k, int32_t js, int32_t jl, __m256 out[3])
{
    const int32_t other = parity ^ 1;
    const int32_t* up = planes.Relative(parity, k - 1) + js;
    const int32_t* down = planes.Relative(parity, k + 1) + js;
    const int32_t* hereOther = planes.Relative(other, k) + jl;
    const int32_t* upOther = planes.Relative(other, k - 1) + jl;
    const int32_t* downOther = planes.Relative(other, k + 1) + jl;
    const int32_t* up2Other = planes.Relative(other, k - 2) + jl;
    const int32_t* down2Other = planes.Relative(other, k + 2) + jl;
    const __m256i A = Load8(planes.Relative(parity, k) + js);
    const __m256i diagonals = _mm256_add_epi32(_mm256_add_epi32(Load8(upOther), Load8(upOther + 1)),
                                               _mm256_add_epi32(Load8(downOther), Load8(downOther + 1)));
    const __m256i g = _mm256_add_epi32(_mm256_slli_epi32(A, 2), diagonals);
    // Division by 8 towards zero.
    const __m256i green = _mm256_srai_epi32(_mm256_add_epi32(g, _mm256_and_si256(_mm256_srai_epi32(g, 31),
                                                                                   _mm256_set1_epi32(7))), 3);
    const __m256i rowSum = _mm256_add_epi32(Load8(hereOther), Load8(hereOther + 1));
    const __m256i columnSum = _mm256_add_epi32(Load8(up), Load8(down));
    const __m256i sumLeft = _mm256_add_epi32(Load8(up - 1), Load8(down - 1));
    const __m256i sumRight = _mm256_add_epi32(Load8(up + 1), Load8(down + 1));
    const __m256i sumUp = _mm256_add_epi32(Load8(up2Other), Load8(up2Other + 1));
    const __m256i sumDown = _mm256_add_epi32(Load8(down2Other), Load8(down2Other + 1));
    out[0] = _mm256_cvtepi32_ps(green);
    out[1] = ThirdOrHalf(rowSum, sumUp, sumDown, _mm256_and_si256(Below(sumUp, rowSum), Below(sumDown, rowSum)));
    out[2] = ThirdOrHalf(columnSum, sumLeft, sumRight,
                         _mm256_and_si256(Below(sumLeft, columnSum), Below(sumRight, columnSum)));
}

// Sixteen common sites of one rendered row from the even column c, written from out with the
// given step between output pixels.
ZR_AVX2 void CommonSites16(const sParityPlanes& planes, int32_t k, int32_t c, bool oddRow, float* out, ptrdiff_t step)
{
    const int32_t js = (c - planes.fBase) >> 1;
    __m256 even[3], odd[3];
    // Even columns: their left neighbour is the odd column before; odd columns: the even one.
    if (oddRow) {
        GreenSites8(planes, 0, k, js, js - 1, even);
        RedBlueSites8(planes, 1, k, js, js, false, odd);
    } else {
        RedBlueSites8(planes, 0, k, js, js - 1, true, even);
        GreenSites8(planes, 1, k, js, js, odd);
    }
    if (step == 3) {
        // Sixteen pixels in a row: each colour's values in pixel order, then four pixels at a time.
        __m256 colour[2][3];
        const __m256* byColour[3] = {oddRow ? &even[2] : &even[0], oddRow ? &even[0] : &even[1],
                                     oddRow ? &even[1] : &even[2]};
        const __m256* oddByColour[3] = {oddRow ? &odd[2] : &odd[1], oddRow ? &odd[1] : &odd[0],
                                        oddRow ? &odd[0] : &odd[2]};
        for (int32_t ch = 0; ch < 3; ++ch) {
            const __m256 low = _mm256_unpacklo_ps(*byColour[ch], *oddByColour[ch]);
            const __m256 high = _mm256_unpackhi_ps(*byColour[ch], *oddByColour[ch]);
            colour[0][ch] = _mm256_permute2f128_ps(low, high, 0x20);
            colour[1][ch] = _mm256_permute2f128_ps(low, high, 0x31);
        }
        for (int32_t half = 0; half < 2; ++half) {
            const __m256* c = colour[half];
            Interleave4(_mm256_castps256_ps128(c[0]), _mm256_castps256_ps128(c[1]), _mm256_castps256_ps128(c[2]),
                        out + 24 * half);
            Interleave4(_mm256_extractf128_ps(c[0], 1), _mm256_extractf128_ps(c[1], 1),
                        _mm256_extractf128_ps(c[2], 1), out + 24 * half + 12);
        }
        return;
    }
    alignas(32) float values[2][3][8];
    // Where each result goes: a red site's own colour is red, a blue one's blue; a green site's
    // row colour is red in a red row (an even one) and blue in a blue row.
    static const int32_t kRedSite[3] = {0, 1, 2}, kBlueSite[3] = {2, 1, 0};
    static const int32_t kGreenInRedRow[3] = {1, 0, 2}, kGreenInBlueRow[3] = {1, 2, 0};
    const int32_t* evenOrder = oddRow ? kGreenInBlueRow : kRedSite;
    const int32_t* oddOrder = oddRow ? kBlueSite : kGreenInRedRow;
    for (int32_t v = 0; v < 3; ++v) {
        _mm256_store_ps(values[0][evenOrder[v]], even[v]);
        _mm256_store_ps(values[1][oddOrder[v]], odd[v]);
    }
    for (int32_t m = 0; m < 8; ++m)
        for (int32_t parity = 0; parity < 2; ++parity) {
            float* pixel = out + step * (2 * m + parity);
            pixel[0] = values[parity][0][m];
            pixel[1] = values[parity][1][m];
            pixel[2] = values[parity][2][m];
        }
}


ZR_AVX2 inline __m256i Median3x8(__m256i a, __m256i b, __m256i c)
{
    return _mm256_max_epi32(_mm256_min_epi32(a, b), _mm256_min_epi32(_mm256_max_epi32(a, b), c));
}

// sum - largest - smallest of four values: twice their trimmed mean.
ZR_AVX2 inline __m256i TrimmedTwice8(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i largest = _mm256_max_epi32(_mm256_max_epi32(a, b), _mm256_max_epi32(c, d));
    const __m256i smallest = _mm256_min_epi32(_mm256_min_epi32(a, b), _mm256_min_epi32(c, d));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
    return _mm256_sub_epi32(_mm256_sub_epi32(sum, largest), smallest);
}

ZR_AVX2 inline void Store8(int32_t* at, __m256i values)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), values);
}

// From sampling 7 on every colour of a site is a sum, over its n + 1 same-colour positions two
// columns apart along the row, of medians of three and trimmed means of four around each
// position. Split by column parity, a site's positions are neighbouring entries of its parity's
// plane, so eight positions go through one vector: each frame row's samples less their
// references are split into the two planes once, with every entry's median of three along its
// plane (kept for the rendered rows beside it), and a site takes its medians and trimmed means
// eight positions at a time, adds them up in integers
// (trimmed means doubled, so the sums are exact in any order) and scales them as the site rules
// do, operation for operation in doubles.
struct sRobustPlanes {
    struct sRow {
        int32_t fRow = 0;
        bool fValid = false;
        std::vector<int32_t> fPlane[2];   // even and odd columns from fBase, after kPad entries
        std::vector<int32_t> fMedian[2];  // of each entry and its neighbours in the plane
    };
    static constexpr int32_t kPad = 16;
    int32_t fBase = 0, fEnd = 0;   // the even first column and the end of the columns split
    sRow fRows[3];

    void Begin(int32_t first, int32_t end)
    {
        fBase = first & ~1;
        fEnd = end;
        const size_t size = size_t((end - fBase) / 2 + 1) + 2 * kPad;
        for (sRow& row : fRows) {
            row.fValid = false;
            for (int32_t parity = 0; parity < 2; ++parity)
                for (auto* values : {&row.fPlane[parity], &row.fMedian[parity]})
                    if (values->size() < size)
                        values->resize(size, 0);
        }
    }
    const sRow& Row(const sFrameView& view, int32_t y);
};

ZR_AVX2 const sRobustPlanes::sRow& sRobustPlanes::Row(const sFrameView& view, int32_t y)
{
    sRow& row = fRows[size_t(((y % 3) + 3) % 3)];
    if (row.fValid && row.fRow == y)
        return row;
    row.fRow = y;
    row.fValid = true;
    const uint16_t* in = view.RowData(y) + fBase;
    const int32_t* below = view.RowReference(y) + fBase;
    int32_t* even = row.fPlane[0].data() + kPad;
    int32_t* odd = row.fPlane[1].data() + kPad;
    // Sixteen columns at a time while they lie before the end, then column by column; the next
    // row is asked for from memory meanwhile.
    const uint16_t* next = view.RowDataIfLooked(y + 1);
    int32_t j = 0;
    for (; fBase + 2 * j + 16 <= fEnd; j += 8) {
        if (next)
            _mm_prefetch(reinterpret_cast<const char*>(next + fBase + 2 * j), _MM_HINT_T0);
        const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j));
        const __m256 a = _mm256_castsi256_ps(Load8(below + 2 * j));
        const __m256 b = _mm256_castsi256_ps(Load8(below + 2 * j + 8));
        const __m256i evenBelow = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, Lanes(0, 2, 0, 2))),
                                                           Lanes(0, 2, 1, 3));
        const __m256i oddBelow = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, Lanes(1, 3, 1, 3))),
                                                          Lanes(0, 2, 1, 3));
        Store8(even + j, _mm256_sub_epi32(_mm256_and_si256(samples, _mm256_set1_epi32(0xFFFF)), evenBelow));
        Store8(odd + j, _mm256_sub_epi32(_mm256_srli_epi32(samples, 16), oddBelow));
    }
    for (int32_t x = fBase + 2 * j; x < fEnd; ++x)
        (x & 1 ? odd : even)[(x - fBase) >> 1] = int32_t(in[x - fBase]) - below[x - fBase];
    // Each entry's median with its neighbours: a site's own row takes them and the rows above and
    // below it theirs. Whole eights: the entries past the end are never summed.
    const int32_t entries = (fEnd - fBase + 1) / 2;
    for (int32_t parity = 0; parity < 2; ++parity) {
        const int32_t* plane = row.fPlane[parity].data() + kPad;
        int32_t* median = row.fMedian[parity].data() + kPad;
        for (int32_t e = 0; e < entries; e += 8)
            Store8(median + e, Median3x8(Load8(plane + e - 1), Load8(plane + e), Load8(plane + e + 1)));
    }
    return row;
}

// The site at column c over the positions c - n to c + n into the pixel at out, its three sums
// (own or green, second and third, in half units where the site rules halve them) scaled as those
// rules scale them, product for product in doubles. At a red site its own colour is red, at a
// blue one blue; a green site's row colour is red in a red row.
template <bool tGreenSite>
ZR_AVX2 inline void RobustSite(const sRobustPlanes& planes, const sRobustPlanes::sRow* const rows[3], int32_t c, int32_t n,
                               __m256i firstUsed, __m128i order, __m256d weight, float* out)
{
    const int32_t parity = c & 1;
    // Plane entries: the first position, and its left neighbour in the other plane.
    const int32_t j = (c - n - planes.fBase) >> 1;
    const int32_t k = parity ? j : j - 1;
    const int32_t pad = sRobustPlanes::kPad;
    const int32_t* median[3];
    const int32_t* other[3];
    for (int32_t i = 0; i < 3; ++i) {
        median[i] = rows[i]->fMedian[parity].data() + pad + j;
        other[i] = rows[i]->fPlane[parity ^ 1].data() + pad + k;
    }
    __m256i sums[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const int32_t positions = n + 1;
    for (int32_t l = 0; l < positions; l += 8) {
        // Lanes past the last position count for nothing.
        const __m256i used =
            l == 0 ? firstUsed
                   : _mm256_cmpgt_epi32(_mm256_set1_epi32(positions - l), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const int32_t* o0 = other[0] + l;   // the row above
        const int32_t* o1 = other[1] + l;
        const int32_t* o2 = other[2] + l;   // the row below
        const __m256i m = Load8(median[1] + l);
        const __m256i t = TrimmedTwice8(Load8(o1), Load8(o1 + 1), Load8(o1 - 1), Load8(o1 + 2));
        const __m256i d = TrimmedTwice8(Load8(o0), Load8(o0 + 1), Load8(o2), Load8(o2 + 1));
        const __m256i vertical = _mm256_add_epi32(Load8(median[0] + l), Load8(median[2] + l));
        // A green site sums its medians with the diagonals (both halved later), the row pairs
        // and the medians above and below; a red or blue one its medians, the row pairs with
        // the medians above and below (halved later) and the diagonals.
        const __m256i first = tGreenSite ? _mm256_add_epi32(_mm256_add_epi32(m, m), d) : m;
        const __m256i second = tGreenSite ? t : _mm256_add_epi32(t, _mm256_add_epi32(vertical, vertical));
        const __m256i third = tGreenSite ? vertical : d;
        sums[0] = _mm256_add_epi32(sums[0], _mm256_and_si256(first, used));
        sums[1] = _mm256_add_epi32(sums[1], _mm256_and_si256(second, used));
        sums[2] = _mm256_add_epi32(sums[2], _mm256_and_si256(third, used));
    }
    // s0 s1 s2 0 in the low four lanes.
    const __m256i pairs = _mm256_hadd_epi32(_mm256_hadd_epi32(sums[0], sums[1]),
                                            _mm256_hadd_epi32(sums[2], _mm256_setzero_si256()));
    const __m256d summed =
        _mm256_cvtepi32_pd(_mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1)));
    // Red or blue: own · w, (second / 2) / 3 · w, third / 2 · w; green: (green / 2) / 2 · w,
    // second / 2 · w, third / 2 · w (products by 1 and halvings are exact).
    const __m256d halves = tGreenSite ? _mm256_setr_pd(0.5, 0.5, 0.5, 0) : _mm256_setr_pd(1, 0.5, 0.5, 0);
    const __m256d parts = tGreenSite ? _mm256_setr_pd(0.5, 1, 1, 0) : _mm256_setr_pd(1, 1.0 / 3.0, 1, 0);
    const __m128 values = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(summed, halves), parts), weight));
    const __m128 rgb = _mm_permutevar_ps(values, order);
    _mm_storel_pi(reinterpret_cast<__m64*>(out), rgb);
    _mm_store_ss(out + 2, _mm_movehl_ps(rgb, rgb));
}

// The sites of outputs from first up to end of a rendered row, output i at column left + i · s
// written to at + i · step. The sampling step is odd: green and red or blue sites alternate.
ZR_AVX2 void RobustSites(const sRobustPlanes& planes, const sRobustPlanes::sRow* const rows[3], int32_t left,
                         int32_t s, int32_t first, int32_t end, int32_t n, bool oddRow, double weight, float* at,
                         ptrdiff_t step)
{
    const __m256i firstUsed =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(n + 1), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256d w = _mm256_set1_pd(weight);
    // Where the values go: a red site's own colour is red, a blue one's blue; a green site's row
    // colour is red in a red row.
    const __m128i redSite = _mm_setr_epi32(0, 1, 2, 3), blueSite = _mm_setr_epi32(2, 1, 0, 3);
    const __m128i greenSite = !oddRow ? _mm_setr_epi32(1, 0, 2, 3) : _mm_setr_epi32(2, 0, 1, 3);
    for (int32_t i = first; i < end; ++i) {
        const int32_t c = left + i * s;
        const bool oddColumn = (c & 1) != 0;
        if (oddColumn != oddRow)
            RobustSite<true>(planes, rows, c, n, firstUsed, greenSite, w, at + step * i);
        else
            RobustSite<false>(planes, rows, c, n, firstUsed, oddColumn ? blueSite : redSite, w, at + step * i);
    }
}
#endif

// The colour a site renders into: 0 red, 1 green, 2 blue.
enum : int32_t { kRed = 0, kGreen = 1, kBlue = 2 };


#ifdef ZR_VIDEO_AVX2

// The largest value of each channel over rows of interleaved pixels (values per row a multiple
// of 24 from each row's first pixel), at least the given maxima; values that are no number count
// for nothing.
ZR_AVX2 void ChannelMaxima(const float* first, size_t rowStride, int32_t rows, size_t values, float maxima[3])
{
    __m256 lanes[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int32_t y = 0; y < rows; ++y) {
        const float* row = first + size_t(y) * rowStride;
        for (size_t i = 0; i < values; i += 24)
            for (int32_t v = 0; v < 3; ++v)
                lanes[v] = _mm256_max_ps(_mm256_loadu_ps(row + i + 8 * size_t(v)), lanes[v]);
    }
    alignas(32) float stored[3][8];
    for (int32_t v = 0; v < 3; ++v)
        _mm256_store_ps(stored[v], lanes[v]);
    for (int32_t v = 0; v < 3; ++v)
        for (int32_t lane = 0; lane < 8; ++lane) {
            float& m = maxima[(8 * v + lane) % 3];
            m = std::max(m, stored[v][lane]);
        }
}

// One channel of four pixels through the matrix row e and the tone table, in doubles as the
// scalar loop: the sum, clamped to 0 to 1 (no number gives 0: max with 0 second), truncated.
ZR_AVX2 inline __m128i ToneIndex4(const __m256d e[3], __m256d r, __m256d g, __m256d b)
{
    const __m256d sum =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(e[0], r), _mm256_mul_pd(e[1], g)), _mm256_mul_pd(e[2], b));
    const __m256d v = _mm256_min_pd(_mm256_max_pd(sum, _mm256_setzero_pd()), _mm256_set1_pd(1.0));
    return _mm256_cvttpd_epi32(_mm256_mul_pd(v, _mm256_set1_pd(65535)));
}

#define ZR_AVX512 __attribute__((target("avx2,avx512f")))

// The same eight wide. The target has FMA: the operations spell out their rounding, so that they
// stay apart whatever contraction setting a build uses.
ZR_AVX512 inline __m256i ToneIndex8(const __m512d e[3], __m512d r, __m512d g, __m512d b)
{
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512d sum = _mm512_add_round_pd(
        _mm512_add_round_pd(_mm512_mul_round_pd(e[0], r, kNearest), _mm512_mul_round_pd(e[1], g, kNearest), kNearest),
        _mm512_mul_round_pd(e[2], b, kNearest), kNearest);
    const __m512d v = _mm512_min_pd(_mm512_max_pd(sum, _mm512_setzero_pd()), _mm512_set1_pd(1.0));
    return _mm512_cvttpd_epi32(_mm512_mul_pd(v, _mm512_set1_pd(65535)));
}

ZR_AVX512 size_t ColorAndTone8Wide(float* rgb, size_t pixels, const double m[9], const float* tone)
{
    __m512d e[9];
    for (int32_t i = 0; i < 9; ++i)
        e[i] = _mm512_set1_pd(m[i]);
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        float* pixel = rgb + i * 3;
        __m128 low[3], high[3];
        Deinterleave4(pixel, low);
        Deinterleave4(pixel + 12, high);
        __m512d channel[3];
        for (int32_t c = 0; c < 3; ++c)
            channel[c] = _mm512_cvtps_pd(_mm256_set_m128(high[c], low[c]));
        __m256 toned[3];
        for (int32_t c = 0; c < 3; ++c)
            toned[c] = _mm256_i32gather_ps(tone, ToneIndex8(e + 3 * c, channel[0], channel[1], channel[2]), 4);
        Interleave4(_mm256_castps256_ps128(toned[0]), _mm256_castps256_ps128(toned[1]),
                    _mm256_castps256_ps128(toned[2]), pixel);
        Interleave4(_mm256_extractf128_ps(toned[0], 1), _mm256_extractf128_ps(toned[1], 1),
                    _mm256_extractf128_ps(toned[2], 1), pixel + 12);
    }
    return i;
}

// The matrix and the tone table over pixels eight at a time.
ZR_AVX2 size_t ColorAndTone8(float* rgb, size_t pixels, const double m[9], const float* tone)
{
    __m256d e[9];
    for (int32_t i = 0; i < 9; ++i)
        e[i] = _mm256_set1_pd(m[i]);
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        float* pixel = rgb + i * 3;
        __m128i index[3][2];
        for (int32_t half = 0; half < 2; ++half) {
            __m128 channels[3];
            Deinterleave4(pixel + 12 * half, channels);
            const __m256d rd = _mm256_cvtps_pd(channels[0]), gd = _mm256_cvtps_pd(channels[1]);
            const __m256d bd = _mm256_cvtps_pd(channels[2]);
            for (int32_t c = 0; c < 3; ++c)
                index[c][half] = ToneIndex4(e + 3 * c, rd, gd, bd);
        }
        __m128 toned[3][2];
        for (int32_t c = 0; c < 3; ++c) {
            const __m256 values = _mm256_i32gather_ps(tone, _mm256_set_m128i(index[c][1], index[c][0]), 4);
            toned[c][0] = _mm256_castps256_ps128(values);
            toned[c][1] = _mm256_extractf128_ps(values, 1);
        }
        for (int32_t half = 0; half < 2; ++half)
            Interleave4(toned[0][half], toned[1][half], toned[2][half], pixel + 12 * half);
    }
    return i;
}

#endif
}   // namespace

uint16_t* CVideoCamera::GetFrameData(int32_t half)
{
    const sLiveVideoParameters& p = Current().fParameters;
    if (!fDataStart || !fFrameBuffer || p.fRowWidth <= 0 || p.fFrameBytes <= 0)
        return nullptr;
    const int32_t rowWidth = p.fRowWidth;
    const int32_t rows = p.fFrameBytes / rowWidth / 2;
    uint8_t* received = fDataStart + fLeadingSkip + (half ? HalfBytes() : 0);
    // Both halves of the block's layout must lie in the buffer.
    if (!fFrameEnd || fFrameEnd - fDataStart < 2 * HalfBytes() || rows <= 0)
        return nullptr;
    // With a split position the sorted frame begins one row (the leading skip) before the
    // received one.
    uint16_t* frame = reinterpret_cast<uint16_t*>(received - fLeadingSkip);
    if (fFramesRead <= fFramesProcessed)
        return frame;

    const std::string folder = gSupportFolderSpec.GetPath();
    const bool dumpable = !folder.empty() && folder.size() <= 199;
    auto dump = [&](const uint16_t* data, const char* pattern) {
        if (!dumpable)
            return;
        char name[64];
        std::snprintf(name, sizeof(name), pattern, fDumpCounter);
        CRGB16Canvas canvas(const_cast<uint16_t*>(data), rowWidth, rows, CRGB16Canvas::kLayoutMosaic16);
        if (!canvas.WriteTiff((folder + "/" + name).c_str()))
            DebugLog("CVideoCamera: cannot write the live-video dump %s", name);
    };
    const bool dumpIn = IsDebugKeySet("DumpLiveVideo");
    const bool dumpOut = IsDebugKeySet("DumpLiveVideoOut");
    if (dumpIn)
        dump(reinterpret_cast<const uint16_t*>(received), "LiveVideo_%d.tif");

    const int32_t split = p.fSplitPosition;
    const size_t samples = size_t(rows) * size_t(rowWidth);
    const uint16_t* in = reinterpret_cast<const uint16_t*>(received);
    if (split > 0 && p.fQuadrantSplitRow <= 0) {
        // Two outputs: each row arrives interleaved, the second output from the right edge.
        const int32_t width = std::min(split, rowWidth / 2);
        fScratch.assign(size_t(rowWidth), 0);
        for (int32_t row = 0; row < rows; ++row) {
            const uint16_t* source = in + size_t(row) * rowWidth;
            std::copy(source, source + rowWidth, fScratch.begin());
            for (int32_t k = 0; k < width; ++k) {
                fScratch[size_t(k)] = source[2 * k];
                fScratch[size_t(2 * width - 1 - k)] = source[2 * k + 1];
            }
            std::copy(fScratch.begin(), fScratch.end(), frame + size_t(row) * rowWidth);
        }
    } else if (split > 0) {
        // Four outputs: each input row holds groups of four, a part's upper and lower rows from
        // both edges; the image part first, then the reference part.
        const int32_t width = std::min(split, rowWidth / 2);
        const int16_t* table = fLinearTable.get();
        auto value = [table](uint16_t v) { return table ? uint16_t(table[v]) : v; };
        fScratch.assign(samples, 0);
        const int32_t imageRows = std::max(0, p.fRowCount + p.fFirstImageRow - 2 * p.fVerticalTrim);
        const int32_t parts[2][2] = {{0, std::min(imageRows, rows)},
                                     {std::min(imageRows, rows),
                                      std::min(rows, imageRows + std::max(0, p.fReferenceRowCount))}};
        size_t position = 0;   // in input samples
        for (const auto& part : parts) {
            const int32_t first = part[0], count = part[1] - part[0];
            for (int32_t j = 0; j < (count + 1) / 2; ++j) {
                if (position + size_t(4 * width) > samples)
                    break;
                uint16_t* upper = fScratch.data() + size_t(first + j) * rowWidth;
                uint16_t* lower = fScratch.data() + size_t(first + count - 1 - j) * rowWidth;
                const uint16_t* group = in + position;
                for (int32_t k = 0; k < width; ++k, group += 4) {
                    upper[k] = value(group[0]);
                    upper[2 * width - 1 - k] = value(group[1]);
                    lower[k] = value(group[2]);
                    lower[2 * width - 1 - k] = value(group[3]);
                }
                position += size_t(4 * width);
            }
        }
        std::copy(fScratch.begin(), fScratch.end(), frame);
    }

    if (dumpOut)
        dump(frame, "LiveVideoOut_%d.tif");
    if (dumpIn || dumpOut)
        ++fDumpCounter;
    fFramesProcessed = fFramesRead;
    fProcessedFrame = frame;
    return frame;
}

sSplitLayout CVideoCamera::SplitLayout(int32_t window)
{
    const sLiveVideoParameters& p = Current().fParameters;
    window = std::clamp(window, 0, 2);
    const bool detail = p.fSamplingFactor == 1;
    const int32_t F = p.fFirstImageRow, R = p.fRowCount, Rc = p.fReferenceRowCount, V = p.fVerticalTrim;
    const int32_t Q = p.fQuadrantSplitRow;
    const int32_t t = p.fWindowTops[window], h = p.fWindowHeights[window];
    // The window lies below the split row when its first sensor row does (its top counts from the
    // sensor's first row read).
    const int32_t sensorTop = p.fSensorGeometry[0] + t;
    sSplitLayout layout;
    layout.fBelow = sensorTop >= Q;
    int32_t z0 = p.fZoneStarts[0], z1 = p.fZoneEnds[0];
    for (int32_t j = 0; j < std::clamp(p.fZoneCount, 0, 3); ++j)
        if (p.fZoneStarts[j] <= t && t < p.fZoneEnds[j]) {
            z0 = p.fZoneStarts[j];
            z1 = p.fZoneEnds[j];
        }
    int32_t upperSource = 0, lowerSource = R / 2;
    int32_t upperFirst = 1, upperLast = R / 2 - V, lowerFirst = R / 2 + 1 - V, lowerLast = R;
    int32_t upperMeanRow = R + Rc / 4, lowerMeanRow = R + Rc / 2 + 1, meanRows = Rc / 4 - 1;
    if (F > 0) {
        const int32_t f = IsNewBack() && !detail ? (F - 2 * fTopTrim) / 2 : F / 2;
        upperMeanRow = f - 7;
        lowerMeanRow = f + R + 3 - 2 * V;
        meanRows = 4;
        // A window's rows lie where the rows read put them: the range starts with the upper
        // rows and the lower ones follow from the mirror of its end. With one window that is
        // where its zone starts (or, below the split row, ends); with several the range is
        // theirs together. A window across the split row keeps the halves meeting there: its
        // upper half ends with the row above the split row and its lower half starts with the
        // lower rows, which then begin at the split row.
        int32_t fromUpper = t - z0, fromLower = z1 - t - h, seam = 0;
        if (detail && Q > 0) {
            const sSplitRange range = SplitReadoutRange(p, Q, fTrimmedWindow, fTrimmedRows);
            if (layout.fBelow) {
                fromLower = sensorTop + range.fLast - 2 * Q;
            } else {
                fromUpper = sensorTop - range.fFirst;
                const bool across = sensorTop + h > Q;
                fromLower = across ? 0 : fromUpper;
                seam = across ? fromUpper : 0;
            }
        }
        upperSource = fromUpper + f;
        lowerSource = fromLower + (R + F) / 2 - V;
        upperLast -= seam;
        lowerFirst -= seam;
        // Window 0 holds the split row by its sensor rows.
        const int32_t top0 = p.fSensorGeometry[0] + p.fWindowTops[0];
        if (IsNewBack() && detail && Q > 0 && top0 <= Q && Q < top0 + p.fWindowHeights[0]) {
            const int32_t u = lowerSource - upperSource;
            upperLast = u - 1;
            lowerFirst = u;
            lowerLast = 2 * u + 1 < R + 1 ? 2 * u : R;
        }
    }
    layout.fUpperSource = upperSource;
    layout.fLowerSource = lowerSource;
    layout.fUpperFirst = upperFirst;
    layout.fUpperLast = upperLast;
    layout.fLowerFirst = lowerFirst;
    layout.fLowerLast = lowerLast;
    layout.fUpperMeanRow = upperMeanRow;
    layout.fLowerMeanRow = lowerMeanRow;
    layout.fMeanRows = meanRows;
    layout.fFirstRow = layout.fBelow ? R / 2 + 1 : 1;
    return layout;
}

// The column as the rendering's corrected copy holds it: each half less its dark mean, the row
// after the lower half and, in detail sampling, the row where the halves meet repeated, and the
// first row and the lower half's last row at the lower mean.
void CVideoCamera::SplitColumn(const uint16_t* frame, int32_t frameRows, const sSplitLayout& layout, int32_t c,
                               int32_t* values)
{
    const sLiveVideoParameters& p = Current().fParameters;
    const int32_t rowWidth = p.fRowWidth;
    std::fill(values, values + frameRows, 0);
    if (!frame || frameRows <= 0 || c < 0 || c >= rowWidth)
        return;
    const int32_t lastWritable = frameRows - 2;   // the last row stays 0: the reference row
    auto at = [&](int32_t row) { return int32_t(frame[size_t(std::clamp(row, 0, frameRows - 1)) * rowWidth + c]); };
    auto put = [&](int32_t row, int32_t v) {
        if (row >= 0 && row <= lastWritable)
            values[row] = std::clamp(v, 0, 65535);
    };
    auto get = [&](int32_t row) { return values[std::clamp(row, 0, frameRows - 1)]; };
    auto mean = [&](int32_t from) {
        int64_t sum = 0;
        int32_t count = 0;
        for (int32_t row = std::max(from, 0); row < std::min(from + layout.fMeanRows, frameRows); ++row) {
            sum += frame[size_t(row) * rowWidth + c];
            ++count;
        }
        return count > 0 ? int32_t(sum / count) : kNoReference;
    };
    auto corrected = [](int32_t sample, int32_t m) {
        const int32_t d = sample - m;
        if (d >= 9 && m <= 59999)
            return d;
        if (d < 9 && m <= 60000)
            return std::max(d, 0);
        return 65535;
    };
    const int32_t upperMean = mean(layout.fUpperMeanRow), lowerMean = mean(layout.fLowerMeanRow);
    for (int32_t row = std::max(layout.fUpperFirst, 0); row <= std::min(layout.fUpperLast, lastWritable); ++row)
        put(row, corrected(at(layout.fUpperSource + row - layout.fUpperFirst), upperMean));
    for (int32_t row = std::max(layout.fLowerFirst, 0); row <= std::min(layout.fLowerLast, lastWritable); ++row)
        put(row, corrected(at(layout.fLowerSource + row - layout.fLowerFirst), lowerMean));
    put(layout.fLowerLast + 1, get(layout.fLowerLast - 1));
    if (p.fSamplingFactor == 1) {
        if (!layout.fBelow)
            put(layout.fLowerFirst + 1, get(layout.fUpperLast));
        else
            put(layout.fUpperLast, get(layout.fLowerFirst + 1));
    }
    put(0, lowerMean);
    put(layout.fLowerLast, lowerMean);
}

void CVideoCamera::RenderRaw(const uint16_t* frame, int32_t window, float* rgb, int32_t width, int32_t height)
{
    if (!rgb || width <= 0 || height <= 0)
        return;
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    const int32_t rotation = raw ? raw->GetRotation() : 0;
    const bool sideways = rotation == 90 || rotation == 270;
    // The output before rotation.
    const int32_t outWidth = sideways ? height : width;
    const int32_t outHeight = sideways ? width : height;
    // What the frame does not cover stays black.
    auto clear = [&] { std::fill(rgb, rgb + size_t(width) * size_t(height) * 3, 0.0f); };

    const sLiveVideoParameters& p = Current().fParameters;
    const int32_t rowWidth = p.fRowWidth;
    const int32_t frameRows = rowWidth > 0 ? p.fFrameBytes / rowWidth / 2 : 0;
    if (!frame || rowWidth <= 0 || frameRows <= 0 || window < 0 || window >= 3) {
        clear();
        return;
    }
    const int32_t s = std::max(1, p.fFirstSamplingFactor);
    const bool detail = p.fSamplingFactor == 1;
    const int32_t pattern = p.fReadoutPattern;
    const int32_t F = p.fFirstImageRow, R = p.fRowCount, Rc = p.fReferenceRowCount, V = p.fVerticalTrim;
    const int32_t t = p.fWindowTops[window], h = p.fWindowHeights[window];

    // The window's columns; in overview they start no further left than the first active column.
    int32_t left = p.fWindowLefts[window];
    const int32_t firstActive = p.fSensorGeometry[1];
    if (!detail && left < firstActive)
        left = ((firstActive - left) & 1) ? firstActive - 1 : firstActive;
    const int32_t columns = std::min(p.fWindowWidths[window], outWidth);
    const int32_t right = left + std::max(0, p.fWindowWidths[window]) * s - 1;

    // Robust sampling reaches n columns either side of the output's site.
    const int32_t n = s < 10 ? 0 : (s - 9) - ((s - 9) & 1);
    // The furthest column a site reads on either side, and the columns the sites read: only
    // their samples, references and defects are looked at.
    const int32_t reach = n + 3;
    const int32_t spanFirst = std::max(0, left - reach), spanLast = std::min(rowWidth - 1, right + reach);
    // Defective columns, by frame column.
    std::vector<uint8_t> defective(size_t(rowWidth) + 2, 0);
    if (fColumnBitmap) {
        for (int32_t c = spanFirst; c <= spanLast; ++c) {
            const int32_t bit = c - fColumnOffset;
            if (bit >= 0 && bit < fColumnBitmapBytes * 8)
                defective[size_t(c)] = (fColumnBitmap[size_t(bit >> 3)] & (0x80 >> (bit & 7))) ? 1 : 0;
        }
    }
    auto isDefective = [&](int32_t c) { return c >= 0 && c < rowWidth && defective[size_t(c)] != 0; };
    auto inWindow = [&](int32_t c) { return c >= left && c <= right; };

    std::vector<int32_t> evenReference(size_t(rowWidth), 0), oddReference;
    sFrameView view;
    view.fRowWidth = rowWidth;
    view.fRows = frameRows;
    int32_t firstRow = 0, rowsRendered = 0;

    if (IsSplitReadout(pattern)) {
        // Split readout: a corrected copy whose samples carry no further reference, made column
        // by column as the focus measure reads it. The window lies below the split row when its
        // first sensor row does (its top counts from the sensor's first row read).
        fCorrected.assign(size_t(frameRows) * size_t(rowWidth), 0);
        const sSplitLayout layout = SplitLayout(window);
        const int32_t c0 = std::max(0, left - reach - 1), c1 = std::min(rowWidth - 1, right + reach + 1);
        std::vector<int32_t> column(static_cast<size_t>(frameRows));
        for (int32_t c = c0; c <= c1; ++c) {
            SplitColumn(frame, frameRows, layout, c, column.data());
            for (int32_t row = 0; row < frameRows; ++row)
                fCorrected[size_t(row) * size_t(rowWidth) + size_t(c)] = uint16_t(column[size_t(row)]);
        }
        view.fData = fCorrected.data();
        view.fEvenReference = view.fOddReference = evenReference.data();
        firstRow = layout.fFirstRow;
        rowsRendered = h - 2 * V;
    } else {
        view.fData = frame;
        const int32_t top = F - fTopTrim;
        auto sample = [&](int32_t row, int32_t c) { return int32_t(frame[size_t(row) * rowWidth + c]); };
        if (pattern == 5) {
            // Even- and odd-numbered rows of the top each have their own reference.
            oddReference.assign(size_t(rowWidth), 0);
            for (int32_t c = spanFirst; c <= spanLast; ++c) {
                int64_t sums[2] = {0, 0};
                int32_t counts[2] = {0, 0};
                for (int32_t row = 1; row <= std::min(top - 2, frameRows - 1); ++row) {
                    sums[row & 1] += sample(row, c);
                    ++counts[row & 1];
                }
                evenReference[size_t(c)] = counts[0] ? int32_t(sums[0] / counts[0]) : kNoReference;
                oddReference[size_t(c)] = counts[1] ? int32_t(sums[1] / counts[1]) : kNoReference;
            }
            view.fEvenReference = evenReference.data();
            view.fOddReference = oddReference.data();
            view.fEvenReferenceRow = F + R;
            view.fOddReferenceRow = F + R + 1;
        } else {
            // The top rows and the reference rows after the image, less the leading ones that
            // still carry charge.
            const int32_t lastTop = std::min(top - 1, frameRows - 1);
            const int32_t referenceEnd = std::min(F + R + std::max(0, Rc), frameRows);
            for (int32_t c = spanFirst; c <= spanLast; ++c) {
                int64_t sum = 0;
                int32_t count = 0;
                int32_t threshold = 65535;
                if (top >= 4) {
                    for (int32_t row = 3; row <= lastTop; ++row) {
                        sum += sample(row, c);
                        ++count;
                    }
                    if (count > 0)
                        threshold = int32_t(sum / count) + 500;
                }
                bool accepting = false;
                for (int32_t row = std::max(0, F + R); row < referenceEnd; ++row) {
                    const int32_t v = sample(row, c);
                    if (!accepting && v >= threshold)
                        continue;
                    accepting = true;
                    sum += v;
                    ++count;
                }
                evenReference[size_t(c)] = count ? int32_t(sum / count) : kNoReference;
            }
            view.fEvenReference = view.fOddReference = evenReference.data();
            view.fEvenReferenceRow = F + R;
        }
        // The window's rows follow those of the windows above it, zone by zone.
        int32_t highest = t;
        const int32_t windows = std::clamp(p.fWindowCount, 1, 3);
        for (int32_t w = 0; w < windows; ++w)
            highest = std::min(highest, p.fWindowTops[w]);
        firstRow = F + ZoneRowsBetween(p, highest, t);
        rowsRendered = windows == 1 ? R : h;
    }
    rowsRendered = std::min(rowsRendered, outHeight);
    if (rowsRendered < outHeight || columns < outWidth)
        clear();
    if (rowsRendered <= 0 || columns <= 0)
        return;
    view.Prepare(firstRow - 2, firstRow + rowsRendered + 1, spanFirst, spanLast);

    const bool flipPhase = p.fPhaseFlags == 2;
    const double weight = 1.0 / double(n + 1);

    // Below sampling 7 most sites lie on sound columns with sound neighbours, away from the
    // window's edges and from clipped samples: they take the common case directly, from the
    // samples less their references worked out once, and leave the rest to the full rules.
    const int32_t spanWidth = spanLast - spanFirst + 1;
    const int32_t planeFirst = firstRow - 2, planeRows = rowsRendered + 4;
    // The sites of the common case: columns from fastFirst to fastLast.
    const int32_t fastFirst = std::max({left + 2, reach, spanFirst + 2});
    const int32_t fastLast = std::min({right - 2, rowWidth - 1 - reach, spanLast - 2});
    // Kept from one rendering to the next, so that no frame pays for fresh pages.
    thread_local std::vector<int32_t> relative;
    thread_local std::vector<uint8_t> clippedRow, soundAround;
    // The output columns the vector runs leave to the site rules, in order.
    thread_local std::vector<int32_t> uncovered;
    // At full resolution runs of sixteen common sites from an even column go through the vector
    // path, from planes split by column parity; the other sites then take the full rules, which
    // give the common case's values.
    const bool vectorRuns = s == 1 && spanWidth > 0 && UseAvx2();
#ifdef ZR_VIDEO_AVX2
    thread_local sParityPlanes planes;
    thread_local std::vector<int32_t> runStarts;   // output columns
    thread_local std::vector<uint8_t> covered;
    if (vectorRuns) {
        planes.fBase = spanFirst & ~1;
        planes.fWidth = (spanLast - planes.fBase) / 2 + 1;
        for (int32_t parity = 0; parity < 2; ++parity) {
            planes.fRelative[parity].resize(size_t(planeRows) * size_t(planes.fWidth));
            planes.fRaw[parity].resize(size_t(planeRows) * size_t(planes.fWidth));
        }
    }
#endif
    if (s < 7 && spanWidth > 0) {
        if (!vectorRuns)
            relative.resize(size_t(planeRows) * size_t(spanWidth));
        clippedRow.assign(size_t(planeRows), 0);
        for (int32_t k = 0; k < planeRows; ++k) {
            const uint16_t* data = view.RowData(planeFirst + k);
            const int32_t* reference = view.RowReference(planeFirst + k);
            uint16_t largest = 0;
            if (!vectorRuns) {
                int32_t* out = relative.data() + size_t(k) * spanWidth;
                for (int32_t c = spanFirst; c <= spanLast; ++c) {
                    out[c - spanFirst] = int32_t(data[c]) - reference[c];
                    largest = std::max(largest, data[c]);
                }
            }
#ifdef ZR_VIDEO_AVX2
            // The entries whose columns lie in the span; at most one at either end does not. Where
            // both parities' entries do, sixteen columns at a time split in one pass.
            const int32_t jBoth = (spanFirst - planes.fBase + 1) >> 1;
            const int32_t jBothEnd = vectorRuns ? std::min((spanLast - planes.fBase) >> 1,
                                                           (spanLast - planes.fBase - 1) >> 1) + 1
                                                : jBoth;
            const int32_t jSplit =
                vectorRuns ? SplitRow(data + planes.fBase, reference + planes.fBase, jBoth, jBothEnd,
                                      planes.fRaw[0].data() + size_t(k) * size_t(planes.fWidth),
                                      planes.fRaw[1].data() + size_t(k) * size_t(planes.fWidth),
                                      planes.fRelative[0].data() + size_t(k) * size_t(planes.fWidth),
                                      planes.fRelative[1].data() + size_t(k) * size_t(planes.fWidth), largest)
                           : jBoth;
            for (int32_t parity = 0; vectorRuns && parity < 2; ++parity) {
                int32_t* relativeOut = planes.fRelative[parity].data() + size_t(k) * size_t(planes.fWidth);
                uint16_t* rawOut = planes.fRaw[parity].data() + size_t(k) * size_t(planes.fWidth);
                const int32_t jFirst = (spanFirst - planes.fBase - parity + 1) >> 1;
                const int32_t jLast = (spanLast - planes.fBase - parity) >> 1;
                const uint16_t* in = data + planes.fBase + parity;
                const int32_t* below = reference + planes.fBase + parity;
                for (const int32_t j : {jFirst - 1, jLast + 1})
                    if (j >= 0 && j < planes.fWidth)
                        relativeOut[j] = rawOut[j] = 0;
                for (int32_t j = jFirst; j <= jLast; ++j) {
                    if (j == jBoth && jSplit > jBoth)
                        j = jSplit;   // split above
                    if (j > jLast)
                        break;
                    rawOut[j] = in[2 * j];
                    relativeOut[j] = int32_t(in[2 * j]) - below[2 * j];
                    largest = std::max(largest, in[2 * j]);
                }
            }
#endif
            clippedRow[size_t(k)] = largest >= kClipped ? 1 : 0;
        }
        // Columns whose own column and the two on either side are sound.
        soundAround.assign(size_t(spanWidth), 0);
        for (int32_t c = spanFirst + 2; c <= spanLast - 2; ++c) {
            bool sound = true;
            for (int32_t x = c - 2; x <= c + 2; ++x)
                sound = sound && defective[size_t(x)] == 0;
            soundAround[size_t(c - spanFirst)] = sound ? 1 : 0;
        }
    }
#ifdef ZR_VIDEO_AVX2
    if (vectorRuns) {
        runStarts.clear();
        covered.assign(size_t(columns), 0);
        auto runAt = [&](int32_t i) {
            const int32_t c = left + i;
            bool run = i >= 0 && i + 16 <= columns && (c & 1) == 0 && c >= fastFirst && c + 15 <= fastLast;
            for (int32_t x = c; run && x < c + 16; ++x)
                run = soundAround[size_t(x - spanFirst)] != 0;
            if (run) {
                runStarts.push_back(i);
                std::fill(covered.begin() + i, covered.begin() + i + 16, uint8_t(1));
            }
            return run;
        };
        int32_t i = 0;
        while (i + 16 <= columns && left + i + 15 <= fastLast)
            i += runAt(i) ? 16 : 1;
        // A last run, overlapping the one before, for the common sites short of a whole run.
        const int32_t lastStart = fastLast - 15 - ((fastLast - 15) & 1) - left;
        if (runStarts.empty() || lastStart > runStarts.back())
            runAt(lastStart);
        uncovered.clear();
        for (int32_t column = 0; column < columns; ++column)
            if (!covered[size_t(column)])
                uncovered.push_back(column);
    }
#endif
#ifdef ZR_VIDEO_AVX2
    // From sampling 7 on the sites whose positions' reads all lie in the row sum terms worked out
    // per row (the others, at the row's ends, read it clamped through the site rules): the
    // outputs from insideFirst up to insideEnd.
    thread_local sRobustPlanes robust;
    // (The terms stay below 2^19 in size: sums over fewer than 4,096 of them fit 32 bits.)
    const bool robustRows = s >= 7 && n < 4096 && UseAvx2();
    int32_t insideFirst = columns, insideEnd = 0;
    for (int32_t i = 0; robustRows && i < columns; ++i) {
        const int32_t c = left + i * s;
        if (c - reach >= 0 && c + reach < rowWidth) {
            insideFirst = std::min(insideFirst, i);
            insideEnd = i + 1;
        }
    }
    if (insideFirst < insideEnd)
        robust.Begin(left + insideFirst * s - reach, left + (insideEnd - 1) * s + reach + 1);
#endif
    // Where output pixel (i, r) of the window lands: the first pixel of each row and the step
    // from one to the next.
    auto outputRow = [&](int32_t r, float*& first, ptrdiff_t& step) {
        switch (rotation) {
        case 90:
            first = rgb + size_t(outHeight - 1 - r) * 3;
            step = ptrdiff_t(width) * 3;
            break;
        case 180:
            first = rgb + (size_t(outHeight - 1 - r) * size_t(width) + size_t(outWidth - 1)) * 3;
            step = -3;
            break;
        case 270:
            first = rgb + (size_t(outWidth - 1) * size_t(width) + size_t(r)) * 3;
            step = -ptrdiff_t(width) * 3;
            break;
        default:
            first = rgb + size_t(r) * size_t(width) * 3;
            step = 3;
            break;
        }
    };

    for (int32_t r = 0; r < rowsRendered; ++r) {
        const int32_t y = firstRow + r;
        const bool oddRow = ((r & 1) != 0) != flipPhase;
        // One site, through rows read directly or, near the frame's edges, clamped to it.
        auto site = [&](const auto& at, const int32_t i, const int32_t c) {
            const bool oddColumn = (c & 1) != 0;
            double own = 0, green = 0, third = 0;   // red/blue site: own, green, other colour
            double rowColour = 0, otherColour = 0;  // green site: green, row colour, other colour
            const bool greenSite = oddColumn != oddRow;
            if (s < 7) {
                const bool dc = isDefective(c), dl = isDefective(c - 1), dr = isDefective(c + 1);
                const bool hot = r >= 2 && r + 3 <= R && c >= left + 2 && c <= right - 2 && !isDefective(c - 2)
                                 && !isDefective(c + 2);
                const int32_t A = at.Rel(0, c);
                const int32_t L = at.Rel(0, c - 1), Rt = at.Rel(0, c + 1);
                const int32_t U = at.Rel(-1, c), D = at.Rel(1, c);
                const int32_t UL = at.Rel(-1, c - 1), UR = at.Rel(-1, c + 1);
                const int32_t DL = at.Rel(1, c - 1), DR = at.Rel(1, c + 1);
                auto sameColourMean = [&](int32_t rowOffset) {
                    // The mean of the samples two columns left and right that lie in the window.
                    int64_t sum = 0;
                    int32_t count = 0;
                    for (const int32_t x : {c - 2, c + 2})
                        if (inWindow(x)) {
                            sum += rowOffset == 0 ? at.Rel(0, x) : int64_t(at.Rel(-1, x)) + at.Rel(1, x);
                            count += rowOffset == 0 ? 1 : 2;
                        }
                    return count ? double(sum) / count : double(A);
                };
                if (!greenSite) {
                    if (dc) {
                        own = sameColourMean(0);
                        green = (L + Rt) * 0.5;
                        third = (UL + UR + DL + DR) * 0.25;
                    } else {
                        own = A;
                        if (hot) {
                            const int32_t a = at.Raw(0, c);
                            if (a > at.Raw(0, c - 2) && a > at.Raw(0, c + 2) && a > at.Raw(-2, c)
                                && a > at.Raw(2, c)) {
                                const int32_t neighbours = at.Rel(0, c - 2) + at.Rel(0, c + 2)
                                                           + at.Rel(-2, c) + at.Rel(2, c);
                                const bool red = !oddColumn;
                                own = red ? (A + neighbours) / 5 : (2 * A + neighbours) / 6;
                            }
                        }
                        if (dl) {
                            green = (U + D + 2.0 * Rt) / 4;
                            third = (UR + DR) * 0.5;
                        } else if (dr) {
                            green = (U + D + 2.0 * L) / 4;
                            third = (UL + DL) * 0.5;
                        } else if (hot) {
                            green = Trimmed4(L, Rt, U, D);
                            third = Trimmed4(UL, UR, DL, DR);
                        } else {
                            green = (L + Rt + U + D) * 0.25;
                            third = (UL + UR + DL + DR) * 0.25;
                        }
                        if (!dl && !dr) {
                            if (at.Clipped(0, c))
                                own = 65535;
                            if (at.Clipped(0, c - 1) || at.Clipped(0, c + 1))
                                green = 65535;
                            if (at.Clipped(-1, c - 1) || at.Clipped(-1, c + 1) || at.Clipped(1, c - 1)
                                || at.Clipped(1, c + 1))
                                third = 65535;
                        }
                    }
                } else {
                    if (dc) {
                        green = sameColourMean(0);
                        rowColour = (L + Rt) * 0.5;
                        otherColour = sameColourMean(1);
                    } else {
                        green = (4 * A + UL + UR + DL + DR) / 8;
                        rowColour = (L + Rt) * 0.5;
                        otherColour = (U + D) * 0.5;
                        if (hot) {
                            const int32_t sumLeft = at.Rel(-1, c - 2) + at.Rel(1, c - 2);
                            const int32_t sumRight = at.Rel(-1, c + 2) + at.Rel(1, c + 2);
                            if (sumLeft < otherColour && sumRight < otherColour)
                                otherColour = (otherColour + sumLeft + sumRight) / 3;
                            const int32_t sumUp = at.Rel(-2, c - 1) + at.Rel(-2, c + 1);
                            const int32_t sumDown = at.Rel(2, c - 1) + at.Rel(2, c + 1);
                            if (sumUp < rowColour && sumDown < rowColour)
                                rowColour = (rowColour + sumUp + sumDown) / 3;
                        }
                        if (dl) {
                            rowColour = Rt;
                            green = A;
                        } else if (dr) {
                            rowColour = L;
                            green = A;
                        } else {
                            if (at.Clipped(0, c))
                                green = 65535;
                            if (at.Clipped(0, c - 1) || at.Clipped(0, c + 1))
                                rowColour = 65535;
                            if (at.Clipped(-1, c) || at.Clipped(1, c))
                                otherColour = 65535;
                        }
                    }
                }
            } else {
                // Robust estimates over n + 1 same-colour positions along the row.
                double sumOwn = 0, sumSecond = 0, sumThird = 0;
                for (int32_t k = -n; k <= n; k += 2) {
                    const int32_t x = c + k;
                    const int32_t m0 = Median3(at.Rel(0, x - 2), at.Rel(0, x), at.Rel(0, x + 2));
                    const double rowTrim = Trimmed4(at.Rel(0, x - 1), at.Rel(0, x + 1), at.Rel(0, x - 3),
                                                    at.Rel(0, x + 3));
                    const double diagonal = Trimmed4(at.Rel(-1, x - 1), at.Rel(-1, x + 1),
                                                     at.Rel(1, x - 1), at.Rel(1, x + 1));
                    const int32_t above = Median3(at.Rel(-1, x - 2), at.Rel(-1, x), at.Rel(-1, x + 2));
                    const int32_t below = Median3(at.Rel(1, x - 2), at.Rel(1, x), at.Rel(1, x + 2));
                    if (!greenSite) {
                        sumOwn += m0;
                        sumSecond += rowTrim + above + below;
                        sumThird += diagonal;
                    } else {
                        sumOwn += m0 + diagonal;
                        sumSecond += rowTrim;
                        sumThird += double(above) + below;
                    }
                }
                if (!greenSite) {
                    own = sumOwn * weight;
                    green = sumSecond * (1.0 / 3.0) * weight;
                    third = sumThird * weight;
                } else {
                    green = sumOwn * 0.5 * weight;
                    rowColour = sumSecond * weight;
                    otherColour = sumThird * 0.5 * weight;
                }
            }

            float value[3];
            if (!greenSite) {
                const bool red = !oddColumn;
                value[kRed] = float(red ? own : third);
                value[kGreen] = float(green);
                value[kBlue] = float(red ? third : own);
            } else {
                const bool redRow = !oddRow;
                value[kRed] = float(redRow ? rowColour : otherColour);
                value[kGreen] = float(green);
                value[kBlue] = float(redRow ? otherColour : rowColour);
            }
            int32_t ox = i, oy = r;
            switch (rotation) {
            case 90:
                ox = outHeight - 1 - r;
                oy = i;
                break;
            case 180:
                ox = outWidth - 1 - i;
                oy = outHeight - 1 - r;
                break;
            case 270:
                ox = r;
                oy = outWidth - 1 - i;
                break;
            default:
                break;
            }
            float* out = rgb + (size_t(oy) * size_t(width) + size_t(ox)) * 3;
            out[0] = value[0];
            out[1] = value[1];
            out[2] = value[2];
        };
        const sRowsAt direct = view.RowsAt(y);
        const sClampedAt clamped{&view, y};
        const int32_t k = y - planeFirst;
        const bool common = s < 7 && r >= 2 && r + 3 <= R && !clippedRow[size_t(k) - 1] && !clippedRow[size_t(k)]
                            && !clippedRow[size_t(k) + 1];
        float* first = nullptr;
        ptrdiff_t step = 0;
        outputRow(r, first, step);
#ifdef ZR_VIDEO_AVX2
        if (robustRows) {
            const sRobustPlanes::sRow* rows[3] = {nullptr, nullptr, nullptr};
            if (insideFirst < insideEnd) {
                rows[0] = &robust.Row(view, y - 1);
                rows[1] = &robust.Row(view, y);
                rows[2] = &robust.Row(view, y + 1);
            }
            for (int32_t i = 0; i < std::min(insideFirst, columns); ++i)
                site(clamped, i, left + i * s);
            for (int32_t i = std::max(insideEnd, insideFirst); i < columns; ++i)
                site(clamped, i, left + i * s);
            RobustSites(robust, rows, left, s, insideFirst, insideEnd, n, oddRow, weight, first, step);
            continue;
        }
#endif
        const int32_t* rel[5];
        for (int32_t dy = -2; dy <= 2; ++dy)
            rel[dy + 2] = common && !vectorRuns ? relative.data() + size_t(k + dy) * spanWidth : nullptr;
        const uint16_t* const* raws = direct.fData;
        // No clipped sample in the rows a site reads (at full resolution, where the planes say).
        const bool plainRow = vectorRuns && !clippedRow[size_t(k) - 1] && !clippedRow[size_t(k)]
                              && !clippedRow[size_t(k) + 1];
#ifdef ZR_VIDEO_AVX2
        if (common && vectorRuns)
            for (const int32_t i : runStarts)
                CommonSites16(planes, k, left + i, oddRow, first + step * i, step);
#endif
        // In a row of vector runs only the columns they leave are visited.
        const bool runsTaken = common && vectorRuns;
        const int32_t* const leftOver = uncovered.data();
        const int32_t visits = runsTaken ? int32_t(uncovered.size()) : columns;
        for (int32_t visit = 0; visit < visits; ++visit) {
            const int32_t i = runsTaken ? leftOver[visit] : visit;
            const int32_t c = left + i * s;
            if (!common || vectorRuns || c < fastFirst || c > fastLast || !soundAround[size_t(c - spanFirst)]) {
                const bool inside = c - reach >= 0 && c + reach < rowWidth;
                // Sites without the hot-pixel test (the windows' edges and first rows) on sound
                // columns in unclipped rows: the rules without their exceptions, as above.
                const bool hot = r >= 2 && r + 3 <= R && c >= left + 2 && c <= right - 2 && !isDefective(c - 2)
                                 && !isDefective(c + 2);
                if (plainRow && inside && !hot && !isDefective(c - 1) && !isDefective(c) && !isDefective(c + 1)) {
                    const int32_t A = direct.Rel(0, c), L = direct.Rel(0, c - 1), Rt = direct.Rel(0, c + 1);
                    const int32_t U = direct.Rel(-1, c), D = direct.Rel(1, c);
                    const int32_t UL = direct.Rel(-1, c - 1), UR = direct.Rel(-1, c + 1);
                    const int32_t DL = direct.Rel(1, c - 1), DR = direct.Rel(1, c + 1);
                    const bool oddColumn = (c & 1) != 0;
                    float* out = first + step * i;
                    if (oddColumn == oddRow) {
                        const float green = float((L + Rt + U + D) * 0.25);
                        const float third = float((UL + UR + DL + DR) * 0.25);
                        out[kRed] = !oddColumn ? float(A) : third;
                        out[kGreen] = green;
                        out[kBlue] = !oddColumn ? third : float(A);
                    } else {
                        const float green = float((4 * A + UL + UR + DL + DR) / 8);
                        const float rowColour = float((L + Rt) * 0.5), otherColour = float((U + D) * 0.5);
                        const bool redRow = !oddRow;
                        out[kRed] = redRow ? rowColour : otherColour;
                        out[kGreen] = green;
                        out[kBlue] = redRow ? otherColour : rowColour;
                    }
                    continue;
                }
                if (inside)
                    site(direct, i, c);
                else
                    site(clamped, i, c);
                continue;
            }
            // A sound site with sound neighbours, no clipped sample around it and the hot-pixel
            // test in force: the rules above without their exceptions.
            const int32_t* up2 = rel[0];
            const int32_t* up = rel[1];
            const int32_t* here = rel[2];
            const int32_t* down = rel[3];
            const int32_t* down2 = rel[4];
            const int32_t x = c - spanFirst;   // the site in the span
            const int32_t A = here[x], L = here[x - 1], Rt = here[x + 1];
            const int32_t U = up[x], D = down[x];
            const int32_t UL = up[x - 1], UR = up[x + 1], DL = down[x - 1], DR = down[x + 1];
            const bool oddColumn = (c & 1) != 0;
            float* out = first + step * i;
            if (oddColumn == oddRow) {
                double own = A;
                const int32_t a = raws[2][c];
                if (a > raws[2][c - 2] && a > raws[2][c + 2] && a > raws[0][c] && a > raws[4][c]) {
                    const int32_t neighbours = here[x - 2] + here[x + 2] + up2[x] + down2[x];
                    own = !oddColumn ? (A + neighbours) / 5 : (2 * A + neighbours) / 6;
                }
                const float green = float(Trimmed4(L, Rt, U, D));
                const float third = float(Trimmed4(UL, UR, DL, DR));
                out[kRed] = !oddColumn ? float(own) : third;
                out[kGreen] = green;
                out[kBlue] = !oddColumn ? third : float(own);
            } else {
                const double green = (4 * A + UL + UR + DL + DR) / 8;
                double rowColour = (L + Rt) * 0.5;
                double otherColour = (U + D) * 0.5;
                const int32_t sumLeft = up[x - 2] + down[x - 2], sumRight = up[x + 2] + down[x + 2];
                if (sumLeft < otherColour && sumRight < otherColour)
                    otherColour = (otherColour + sumLeft + sumRight) / 3;
                const int32_t sumUp = up2[x - 1] + up2[x + 1], sumDown = down2[x - 1] + down2[x + 1];
                if (sumUp < rowColour && sumDown < rowColour)
                    rowColour = (rowColour + sumUp + sumDown) / 3;
                const bool redRow = !oddRow;
                out[kRed] = float(redRow ? rowColour : otherColour);
                out[kGreen] = float(green);
                out[kBlue] = float(redRow ? otherColour : rowColour);
            }
        }
    }
}

void CVideoCamera::ApplyColorAndTone(float* rgb, int32_t width, int32_t height)
{
    if (!rgb || width <= 0 || height <= 0)
        return;
    double maxima[3] = {0, 0, 0};
    const int32_t border = std::max(0, fColorBorder);
    int32_t vectorPixels = 0;   // from each row's first pixel
#ifdef ZR_VIDEO_AVX2
    const bool avx2 = UseAvx2();
    if (avx2 && height > 2 * border && width > 2 * border) {
        vectorPixels = (width - 2 * border) / 8 * 8;
        float largest[3] = {0, 0, 0};
        ChannelMaxima(rgb + (size_t(border) * width + border) * 3, size_t(width) * 3, height - 2 * border,
                      size_t(vectorPixels) * 3, largest);
        for (int32_t c = 0; c < 3; ++c)
            maxima[c] = largest[c];
    }
#endif
    for (int32_t y = border; y < height - border; ++y) {
        const float* pixel = rgb + (size_t(y) * width + border + vectorPixels) * 3;
        for (int32_t x = border + vectorPixels; x < width - border; ++x, pixel += 3)
            for (int32_t c = 0; c < 3; ++c)
                maxima[c] = std::max(maxima[c], double(pixel[c]));
    }
    const double least = std::min(maxima[0], std::min(maxima[1], maxima[2]));
    if (least > 0 && least < 30000)
        for (double& m : maxima)
            m *= 30000 / least;

    sModeRecord& mode = Current();
    if (fWhiteBalanceRequest) {
        const float* picked = nullptr;
        for (int32_t y = fWhitePoint.fY - 1; y <= fWhitePoint.fY + 1; ++y)
            for (int32_t x = fWhitePoint.fX - 1; x <= fWhitePoint.fX + 1; ++x)
                if (x >= 0 && x < width && y >= 0 && y < height)
                    picked = rgb + (size_t(y) * width + x) * 3;
        // A pick without light in every channel cannot balance: it waits for a better frame.
        if (picked && picked[0] > 0 && picked[1] > 0 && picked[2] > 0) {
            Matrix3x3 matrix = DefaultLiveVideoColorMatrix();
            const double grey = (double(picked[0]) + picked[1] + picked[2]) / 3;
            for (int32_t c = 0; c < 3; ++c)
                for (int32_t row = 0; row < 3; ++row)
                    matrix.fElement[3 * row + c] /= double(picked[c]) / grey;
            mode.fColorMatrix = matrix;
            fWhiteBalanceRequest = false;
        }
    }

    double m[9];
    mode.fColorMatrix.Get(m);
    double largest = 0;
    for (int32_t row = 0; row < 3; ++row)
        largest = std::max(largest, m[3 * row] * maxima[0] + m[3 * row + 1] * maxima[1] + m[3 * row + 2] * maxima[2]);
    if (largest > 0)
        for (double& e : m)
            e /= largest;

    const float* tone = ToneValues();
    const size_t pixels = size_t(width) * size_t(height);
    size_t i = 0;
#ifdef ZR_VIDEO_AVX2
    if (avx2)
        i = UseAvx512() ? ColorAndTone8Wide(rgb, pixels, m, tone) : ColorAndTone8(rgb, pixels, m, tone);
#endif
    for (; i < pixels; ++i) {
        float* pixel = rgb + i * 3;
        const double r = pixel[0], g = pixel[1], b = pixel[2];
        for (int32_t c = 0; c < 3; ++c) {
            const double sum = m[3 * c] * r + m[3 * c + 1] * g + m[3 * c + 2] * b;
            const double v = sum > 0 ? (sum < 1 ? sum : 1.0) : 0.0;   // no number: 0
            pixel[c] = tone[int32_t(v * 65535)];
        }
    }
}

bool CVideoCamera::RenderFrame(float* rgb, int32_t* width, int32_t* height, float* second)
{
    if (!(fStatus & kFrameAvailable))
        return false;
    const sLiveVideoParameters& p = Current().fParameters;
    if (!fColumnBitmap) {
        fColumnBitmapBytes = (std::max(fActiveArea.GetWidth(), p.fRowWidth) + 7) / 8;
        fColumnBitmap = std::make_unique<uint8_t[]>(size_t(std::max(1, fColumnBitmapBytes)));
    }
    const uint16_t* frame = GetFrameData(GetLastHalf());
    if (!frame)
        return false;   // no frame buffer laid out for the current block
    const CXPoint size = GetFrameSize();
    if (rgb) {
        RenderRaw(frame, 0, rgb, size.fX, size.fY);
        ApplyColorAndTone(rgb, size.fX, size.fY);
    }
    if (second && p.fWindowCount > 1) {
        RenderRaw(frame, 1, second, size.fX, size.fY);
        ApplyColorAndTone(second, size.fX, size.fY);
    }
    SteerExposure(frame);
    int32_t reportedHeight = size.fY;
    if (p.fSamplingFactor == 1 && fTopTrim > 0 && reportedHeight > fTopTrim + 256)
        reportedHeight -= fTopTrim;
    if (width)
        *width = size.fX;
    if (height)
        *height = reportedHeight;
    return true;
}

bool CVideoCamera::RenderFrame16(uint16_t* rgb16, int32_t* width, int32_t* height, uint16_t* second16)
{
    const CXPoint size = GetFrameSize();
    const size_t values = size_t(std::max(0, size.fX)) * size_t(std::max(0, size.fY)) * 3;
    std::vector<float> first(rgb16 ? values : 0), second(second16 ? values : 0);
    const bool rendered = RenderFrame(rgb16 ? first.data() : nullptr, width, height,
                                      second16 ? second.data() : nullptr);
    auto convert = [values](const std::vector<float>& from, uint16_t* to) {
        for (size_t i = 0; i < values; ++i) {
            const float v = from[i] * 65535.0f;
            to[i] = !(v >= 0) ? 0 : v >= 65536.0f ? 65535 : uint16_t(v);
        }
    };
    if (rendered && rgb16)
        convert(first, rgb16);
    if (rendered && second16)
        convert(second, second16);
    return rendered;
}

void CVideoCamera::SetWhiteBalancePoint(const Matrix2x1& point)
{
    // The pick is the pixel of the rendered image under the relative point.
    const CXPoint size = GetFrameSize();
    fWhitePoint.Set(int32_t(point.fX * size.fX), int32_t(point.fY * size.fY));
    fWhiteBalanceRequest = true;
}

void CVideoCamera::MarkColumnsFromRow(const uint16_t* values, int32_t count)
{
    const int32_t columns = std::max(std::max(count, fActiveArea.GetWidth()), 1);
    if (!fColumnBitmap || fColumnBitmapBytes * 8 < columns) {
        fColumnBitmapBytes = (columns + 7) / 8;
        fColumnBitmap = std::make_unique<uint8_t[]>(size_t(fColumnBitmapBytes));
    }
    std::fill(fColumnBitmap.get(), fColumnBitmap.get() + fColumnBitmapBytes, 0);
    for (int32_t c = 0; values && c < count; ++c)
        if (values[c] <= 4095)
            fColumnBitmap[size_t(c >> 3)] |= uint8_t(0x80 >> (c & 7));
}

CXPoint CVideoCamera::MapPointToSensor(const Matrix2x1& point, int32_t window)
{
    int32_t left = fActiveArea.fLeft, width = fActiveArea.GetWidth(), height = fActiveArea.GetHeight();
    if (window >= 0 && window < 3) {
        const sLiveVideoParameters& p = Current().fParameters;
        left = p.fWindowLefts[window];
        width = p.fWindowWidths[window];
        height = p.fWindowHeights[window];
    }
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    return MapRelativePoint(point, left, width, height, raw ? raw->GetRotation() : 0);
}

CXPoint MapRelativePoint(const Matrix2x1& point, int32_t left, int32_t width, int32_t height,
                         int32_t rotation)
{
    // Worked in double and stopped well inside int32_t, so that no point converts out of range
    // and the callers may still add a window's size to it.
    static constexpr double kLimit = double(1 << 30);
    const auto toInt = [](double v) { return int32_t(std::clamp(v, -kLimit, kLimit)); };
    const double px = std::isfinite(point.fX) ? point.fX : 0.0;
    const double py = std::isfinite(point.fY) ? point.fY : 0.0;
    const double l = left, w = width, h = height;
    switch (rotation) {
    case 90:
        return CXPoint(toInt(l + w * py), toInt(h - 1 - h * px));
    case 180:
        return CXPoint(toInt(l + w - 1 - w * px), toInt(h - 1 - h * py));
    case 270:
        return CXPoint(toInt(l + w - 1 - w * py), toInt(h * px));
    default:
        return CXPoint(toInt(l + w * px), toInt(h * py));
    }
}
