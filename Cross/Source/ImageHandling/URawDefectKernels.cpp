#include "URawDefectKernels.h"

#include "USystemHelpers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

constexpr uint32_t Bit(int32_t i)
{
    return 0x80000000u >> (i & 31);
}

inline uint16_t Limit16(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

// The eight same-colour neighbours, (row, column), in the order of the selection flags.
constexpr int32_t kSameColour[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};

// The blemish kernel's weights over the 5 x 5 neighbourhood, rows -2 ... +2.
constexpr int32_t kBlemishWeights[5][5] = {
    {1, -1, 1, -1, 1},
    {-1, 0, 2, 0, -1},
    {1, 2, 0, 2, 1},
    {-1, 0, 2, 0, -1},
    {1, -1, 1, -1, 1},
};

// Running sums of one set of samples.
struct sMoments {
    double fSum = 0;
    double fSquares = 0;
    int32_t fCount = 0;
    void Add(double v)
    {
        fSum += v;
        fSquares += v * v;
        ++fCount;
    }
    double Mean() const { return fSum / fCount; }
    // Sample standard deviation; rounding can take the variance just below 0.
    double Deviation() const
    {
        const double variance = (fSquares - fSum * fSum / fCount) / (fCount - 1);
        return variance > 0 ? std::sqrt(variance) : 0.0;
    }
    // A set is smooth when it varies no more than a tenth of its level plus a little noise.
    bool Smooth() const { return Deviation() <= 0.1 * Mean() + 50; }
};

} // namespace

namespace {

// One sample of the outlier clip. A sample within its two row neighbours' range widened by half
// that range stays. The range widened with the rows above and below contains that one, so
// clamping every sample into it gives the same result without a branch per sample.
inline void ClipSample(uint16_t* out, const uint16_t* current, const uint16_t* above, const uint16_t* below,
                       uint32_t* mask, int32_t i)
{
    // Read through `current`: when the output is the current row, the left neighbour at i - 2
    // is already the clipped value.
    const int32_t b = current[i];
    const int32_t left = current[i - 2], right = current[i + 2];
    const int32_t lo = std::min({left, right, int32_t(above[i - 2]), int32_t(above[i]), int32_t(above[i + 2]),
                                 int32_t(below[i - 2]), int32_t(below[i]), int32_t(below[i + 2])});
    const int32_t hi = std::max({left, right, int32_t(above[i - 2]), int32_t(above[i]), int32_t(above[i + 2]),
                                 int32_t(below[i - 2]), int32_t(below[i]), int32_t(below[i + 2])});
    const int32_t half = (hi - lo) >> 1;
    const int32_t top = hi + half;
    out[i] = uint16_t(std::clamp(b, lo - half, top));
    if (b > top && mask)
        mask[i >> 5] &= ~Bit(i);                // a clipped sample no longer counts as saturated
}

#if defined(__SSE2__)
// SSE2 has signed 16-bit minimum and maximum only: samples are compared with their top bit
// flipped.
inline __m128i Flip(__m128i v)
{
    return _mm_xor_si128(v, _mm_set1_epi16(int16_t(0x8000)));
}

inline __m128i Load(const uint16_t* p)
{
    return Flip(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The clamp range of eight samples from their eight same-colour neighbours (flipped): the low
// end saturates at 0 and the top at 65535, which no sample passes anyway. Both are returned
// unflipped.
inline void ClampRange(const __m128i (&n)[8], __m128i& low, __m128i& top)
{
    __m128i lo = n[0], hi = n[0];
    for (int32_t k = 1; k < 8; ++k) {
        lo = _mm_min_epi16(lo, n[k]);
        hi = _mm_max_epi16(hi, n[k]);
    }
    const __m128i half = _mm_srli_epi16(_mm_sub_epi16(hi, lo), 1);
    low = _mm_subs_epu16(Flip(lo), half);
    top = _mm_adds_epu16(Flip(hi), half);
}

inline __m128i Clamp(__m128i b, __m128i low, __m128i top)
{
    return Flip(_mm_min_epi16(_mm_max_epi16(Flip(b), Flip(low)), Flip(top)));
}

// Eight samples at a time. In place, a clipped sample feeds the test two samples on, so a block
// in which anything is clipped is done again sample by sample; outliers are rare, so nearly
// every block takes the vector path.
int32_t ClipBlocksSSE2(uint16_t* out, const uint16_t* current, const uint16_t* above, const uint16_t* below,
                       uint32_t* mask, int32_t count)
{
    int32_t i = 2;
    for (; i + 8 <= count - 2; i += 8) {
        const __m128i n[8] = {Load(current + i - 2), Load(current + i + 2), Load(above + i - 2), Load(above + i),
                              Load(above + i + 2),   Load(below + i - 2),   Load(below + i),   Load(below + i + 2)};
        __m128i low, top;
        ClampRange(n, low, top);
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(current + i));
        const __m128i clipped = Clamp(b, low, top);
        const int32_t changed = 0xFFFF ^ _mm_movemask_epi8(_mm_cmpeq_epi16(clipped, b));
        if (out == current) {
            if (changed != 0)
                for (int32_t j = i; j < i + 8; ++j)
                    ClipSample(out, current, above, below, mask, j);
            // An unchanged block is not stored again: the next block's loads overlap it, and a
            // load that straddles a recent store waits for it.
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), clipped);
        if (changed != 0 && mask) {
            const int32_t raised = _mm_movemask_epi8(_mm_cmpgt_epi16(Flip(b), Flip(top)));
            for (int32_t j = 0; j < 8; ++j)
                if (raised & (1 << (2 * j)))
                    mask[(i + j) >> 5] &= ~Bit(i + j);
        }
    }
    return i;
}
#endif

} // namespace

void ClipOutliersBetweenRows(uint16_t* out, const uint16_t* current, const uint16_t* above, const uint16_t* below,
                             uint32_t* mask, int32_t count)
{
    if (count <= 0)
        return;
    if (count < 5) {
        std::memmove(out, current, size_t(count) * sizeof(uint16_t));
        return;
    }
    out[0] = current[0];
    out[1] = current[1];
    int32_t i = 2;
#if defined(__SSE2__)
    if (IsSimdEnabled())
        i = ClipBlocksSSE2(out, current, above, below, mask, count);
#endif
    for (; i <= count - 3; ++i)
        ClipSample(out, current, above, below, mask, i);
    out[count - 2] = current[count - 2];
    out[count - 1] = current[count - 1];
}

void ClipRowOutliers(uint16_t* out, const uint16_t* current, int32_t stride, uint32_t* mask, int32_t count)
{
    const ptrdiff_t two = 2 * ptrdiff_t(stride);
    ClipOutliersBetweenRows(out, current, current - two, current + two, mask, count);
}

namespace {

struct sLowSignal {
    uint32_t fT1, fT2, fT3;
    explicit sLowSignal(uint16_t level)
        : fT1(256u * level), fT2(128u * level), fT3(0xFFFFFFFFu / ((512u * level) / 3u))
    {
    }
};

// The last steps of the nine-row filter for one sample, from its clipped value d, the range of
// its same-colour neighbours, and the sums S9, J and M.
uint16_t LowSignalFinish(int32_t d, int32_t lo, int32_t hi, uint32_t s9, uint32_t j, uint32_t m, const sLowSignal& t)
{
    // Only dark samples in a dark neighbourhood are smoothed.
    if (uint32_t(d) >= t.fT2 || s9 > t.fT3 || j >= 2 * t.fT1)
        return uint16_t(d);
    const int32_t half = (hi - lo) >> 1;
    // T3 keeps (j / 3) * s9 within 32 bits.
    const uint32_t n = m < 1001 ? s9 / 9 : (j / 3) * s9 / m;
    if (int64_t(n) <= lo - half || int64_t(n) >= hi + half)
        return uint16_t(d);
    if (j <= t.fT1)
        return Limit16(n);
    // A blend from N at J = T1 toward D at J = 2 T1. In 64 bits: for a high noise level the
    // products pass 32 bits.
    const uint64_t blend = uint64_t((j - t.fT1) >> 4) * uint64_t(d) + uint64_t((2 * t.fT1 - j) >> 4) * n;
    return Limit16(int64_t(blend / (t.fT1 >> 4)));
}

// One sample of the nine-row filter (level above 0).
uint16_t LowSignalSample(const uint16_t* const rows[9], int32_t i, const sLowSignal& t)
{
    auto at = [rows](int32_t r, int32_t c) -> uint32_t { return rows[4 + r][c]; };
    int32_t lo = 65535, hi = 0;
    uint32_t ring = 0;
    for (const auto& n : kSameColour) {
        const int32_t v = int32_t(at(n[0], i + n[1]));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ring += uint32_t(v);
    }
    const int32_t half = (hi - lo) >> 1;
    const int32_t d = std::clamp(int32_t(rows[4][i]), lo - half, hi + half);
    if (uint32_t(d) >= t.fT2)
        return uint16_t(d);                     // the common case: no sums needed
    const uint32_t j = 4u * uint32_t(d) + 2u * (at(-1, i) + at(1, i) + at(0, i - 1) + at(0, i + 1)) + at(-1, i - 1) +
                       at(-1, i + 1) + at(1, i - 1) + at(1, i + 1);
    // The 48 samples around the centre: (-4, 0) and (+4, 0); columns -2 ... +2 of rows -3 and +3;
    // columns -3 ... +3 of rows -2, -1, +1 and +2; columns -4 ... -1 and +1 ... +4 of row 0.
    uint32_t m = at(-4, i) + at(4, i);
    for (int32_t c = -2; c <= 2; ++c)
        m += at(-3, i + c) + at(3, i + c);
    for (int32_t c = -3; c <= 3; ++c)
        m += at(-2, i + c) + at(-1, i + c) + at(1, i + c) + at(2, i + c);
    for (int32_t c = 1; c <= 4; ++c)
        m += at(0, i - c) + at(0, i + c);
    return LowSignalFinish(d, lo, hi, uint32_t(d) + ring, j, m, t);
}

#if defined(__SSE2__)
// Sums of eight samples in two halves of four 32-bit lanes.
struct sWideSum {
    __m128i fLow = _mm_setzero_si128(), fHigh = _mm_setzero_si128();
    void Add(__m128i v)
    {
        fLow = _mm_add_epi32(fLow, _mm_unpacklo_epi16(v, _mm_setzero_si128()));
        fHigh = _mm_add_epi32(fHigh, _mm_unpackhi_epi16(v, _mm_setzero_si128()));
    }
    void Add(const uint16_t* p) { Add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    void Store(uint32_t (&lanes)[8]) const
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), fLow);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), fHigh);
    }
};

// A block with dark samples: the sums S9, J and M of all eight in vectors, the rest per sample.
// `n` are the eight same-colour neighbours (flipped) and `d` the clipped centres.
void DarkBlock(uint16_t* out, const uint16_t* const rows[9], int32_t i, const __m128i (&n)[8], __m128i d,
               const sLowSignal& t)
{
    sWideSum s9, j, m;
    __m128i lo = n[0], hi = n[0];
    s9.Add(d);
    for (const __m128i& v : n) {
        lo = _mm_min_epi16(lo, v);
        hi = _mm_max_epi16(hi, v);
        s9.Add(Flip(v));
    }
    for (int32_t k = 0; k < 4; ++k)
        j.Add(d);
    for (const uint16_t* p : {rows[3] + i, rows[5] + i, rows[4] + i - 1, rows[4] + i + 1}) {
        j.Add(p);
        j.Add(p);
    }
    for (const uint16_t* p : {rows[3] + i - 1, rows[3] + i + 1, rows[5] + i - 1, rows[5] + i + 1})
        j.Add(p);
    m.Add(rows[0] + i);
    m.Add(rows[8] + i);
    for (int32_t c = -2; c <= 2; ++c) {
        m.Add(rows[1] + i + c);
        m.Add(rows[7] + i + c);
    }
    for (int32_t c = -3; c <= 3; ++c)
        for (int32_t r : {2, 3, 5, 6})
            m.Add(rows[r] + i + c);
    for (int32_t c = 1; c <= 4; ++c) {
        m.Add(rows[4] + i - c);
        m.Add(rows[4] + i + c);
    }
    uint16_t los[8], his[8], ds[8];
    uint32_t s9s[8], js[8], ms[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(los), Flip(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(his), Flip(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ds), d);
    s9.Store(s9s);
    j.Store(js);
    m.Store(ms);
    for (int32_t k = 0; k < 8; ++k)
        out[i + k] = LowSignalFinish(ds[k], los[k], his[k], s9s[k], js[k], ms[k], t);
}

// Eight samples at a time: the clip is done in vectors, and only a block with a sample dark
// enough to be smoothed needs the sums. Bright areas never do.
int32_t LowSignalBlocksSSE2(uint16_t* out, const uint16_t* const rows[9], int32_t count, const sLowSignal& t)
{
    int32_t i = 4;
    if (t.fT2 > 0xFFFF)
        return i;                               // every sample may be dark
    const __m128i darkBelow = Flip(_mm_set1_epi16(int16_t(t.fT2)));
    const uint16_t *up = rows[2], *centre = rows[4], *down = rows[6];
    for (; i + 8 <= count - 4; i += 8) {
        const __m128i n[8] = {Load(up + i - 2),     Load(up + i),       Load(up + i + 2),  Load(centre + i - 2),
                              Load(centre + i + 2), Load(down + i - 2), Load(down + i),    Load(down + i + 2)};
        __m128i low, top;
        ClampRange(n, low, top);
        const __m128i d = Clamp(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + i)), low, top);
        if (_mm_movemask_epi8(_mm_cmplt_epi16(Flip(d), darkBelow)) != 0) {
            DarkBlock(out, rows, i, n, d, t);
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), d);
    }
    return i;
}
#endif

} // namespace

void FilterLowSignalRows(uint16_t* out, const uint16_t* const rows[9], int32_t count, uint16_t level)
{
    if (count <= 0)
        return;
    const uint16_t* centre = rows[4];
    if (level == 0) {
        std::memmove(out, centre, size_t(count) * sizeof(uint16_t));
        return;
    }
    const int32_t edge = std::min(count, 4);
    std::memmove(out, centre, size_t(edge) * sizeof(uint16_t));
    std::memmove(out + count - edge, centre + count - edge, size_t(edge) * sizeof(uint16_t));

    const sLowSignal thresholds(level);
    int32_t i = 4;
#if defined(__SSE2__)
    if (IsSimdEnabled())
        i = LowSignalBlocksSSE2(out, rows, count, thresholds);
#endif
    for (; i < count - 4; ++i)
        out[i] = LowSignalSample(rows, i, thresholds);
}

void FilterLowSignalRow(uint16_t* out, const uint16_t* centre, int32_t stride, int32_t count, uint16_t level)
{
    const uint16_t* rows[9];
    for (int32_t r = -4; r <= 4; ++r)
        rows[4 + r] = centre + ptrdiff_t(r) * stride;
    FilterLowSignalRows(out, rows, count, level);
}

void RepairDefectColumns(uint16_t* row, const uint16_t* above, const uint16_t* below, const uint16_t* entries,
                         int32_t entryCount, int16_t tolerance, int32_t width, int32_t rowIndex, bool upperHalf)
{
    for (int32_t n = 0; n < entryCount; ++n) {
        const uint16_t* entry = entries + 4 * n;
        const int32_t column = entry[0];
        const int32_t type = entry[1];
        const int32_t start = entry[2];
        if (type != 4 && type != 6)
            continue;
        if (column < 3 || column >= width - 2)
            continue;                           // the diagonal neighbours would leave the row
        if (upperHalf ? start > rowIndex : start < rowIndex)
            continue;
        RepairColumnPixel(row, above, below, tolerance, column);
    }
}

void RepairColumnPixel(uint16_t* row, const uint16_t* above, const uint16_t* below, int16_t tolerance,
                       int32_t column)
{
    const int32_t v[4] = {above[column - 2], above[column + 2], below[column - 2], below[column + 2]};
    const auto [smallest, largest] = std::minmax_element(v, v + 4);
    const int32_t m = (v[0] + v[1] + v[2] + v[3] - *smallest - *largest) >> 1;
    if (std::abs(int32_t(row[column]) - m) < tolerance)
        row[column] = uint16_t(m);
}

void CorrectColumnStep(int32_t column, int32_t rowIndex, uint16_t* row, int32_t width, const uint16_t* entry,
                       bool upperHalf)
{
    if (column < 2 || column >= width - 2)
        return;
    const int32_t start = entry[2];
    if (!(start == rowIndex || (upperHalf ? start < rowIndex : start > rowIndex)))
        return;

    sMoments own[2], beside[2];
    for (int32_t r = 0; r < 12; ++r) {
        const uint16_t* line = row + ptrdiff_t(r) * width;
        own[r & 1].Add(line[column]);
        beside[r & 1].Add(line[column - 2]);
        beside[r & 1].Add(line[column + 2]);
    }
    double step[2], mean[2];
    for (int32_t k = 0; k < 2; ++k) {
        if (!own[k].Smooth() || !beside[k].Smooth())
            return;                             // texture, not a step
        mean[k] = own[k].Mean();
        step[k] = mean[k] - beside[k].Mean();
    }
    // An offset step shows as steps of opposite sign on the two row parities, of similar size,
    // the brighter parity stepping down.
    if (!((mean[0] - mean[1]) * step[0] < 0 && step[0] * step[1] < 0))
        return;
    if (!(0.5 * std::abs(step[1]) < std::abs(step[0]) && std::abs(step[0]) < 1.5 * std::abs(step[1])))
        return;
    const double corrected = double(row[column]) - std::clamp(step[0], -250.0, 250.0);
    row[column] = uint16_t(std::clamp(std::trunc(corrected), 0.0, 65534.0));
}

void LevelColumnPixel(uint16_t* sample, int32_t stride, int32_t radius)
{
    sMoments columnSet, classes[4];
    for (int32_t r = -radius; r <= radius; ++r) {
        const uint16_t* line = sample + ptrdiff_t(r) * stride;
        for (int32_t c = -radius; c <= radius; ++c) {
            if (c == 0) {
                // The column itself only above and at the sample, on its own colour.
                if (r <= 0 && (r & 1) == 0)
                    columnSet.Add(line[0]);
                continue;
            }
            classes[2 * (r & 1) + (c & 1)].Add(line[c]);
        }
    }
    for (const sMoments& set : classes)
        if (set.fCount < 2 || !set.Smooth())
            return;
    if (columnSet.fCount == 0)
        return;
    const double mu = classes[0].Mean();
    const double sigma = classes[0].Deviation();
    const double c = columnSet.Mean();
    if ((mu - 2.5 * sigma < c && c < mu - 0.25 * sigma) || (mu + 0.25 * sigma < c && c < mu + 2.5 * sigma))
        *sample = uint16_t(std::trunc(mu));
}

uint16_t BlemishKernel(const uint16_t* sample, int32_t stride)
{
    int64_t sum = 0;
    for (int32_t r = -2; r <= 2; ++r)
        for (int32_t c = -2; c <= 2; ++c)
            sum += int64_t(kBlemishWeights[r + 2][c + 2]) * sample[ptrdiff_t(r) * stride + c];
    // The negative weights can take the sum below 0 on a sharp edge, and the positive ones past
    // the top in a bright area; either limit rather than wrap into a bright or dark spot.
    return Limit16(sum >> 3);
}

void AverageSelectedNeighbours(uint16_t* sample, int32_t stride, uint32_t flags)
{
    if (flags & kBlemishKernelFlag) {
        *sample = BlemishKernel(sample, stride);
        return;
    }
    uint32_t sum = 0, count = 0;
    for (int32_t n = 0; n < 8; ++n) {
        if (flags & (1u << n)) {
            sum += sample[ptrdiff_t(kSameColour[n][0]) * stride + kSameColour[n][1]];
            ++count;
        }
    }
    *sample = count ? uint16_t(sum / count) : sample[-2 * ptrdiff_t(stride)];
}

void RepairListedPixels(uint16_t* row, int32_t stride, const uint16_t* record, int32_t countSelector, uint32_t* mask,
                        const uint16_t* thresholds)
{
    const int32_t count = record[countSelector == 0 ? 0 : 1];
    const uint16_t* entries = record + 2;
    for (int32_t n = 0; n < count; ++n) {
        uint32_t entry;
        std::memcpy(&entry, entries + 2 * n, sizeof entry);
        const int32_t position = int32_t(entry & 0xFFFF);
        const uint32_t flags = entry >> 16;
        // Directional interpolation reaches three columns, the other repairs two; an entry whose
        // neighbourhood would leave the row stays as it is and stays marked.
        const int32_t reach = (entry & (1u << 24)) ? 3 : 2;
        if (position < reach || position + reach >= stride)
            continue;
        mask[position >> 5] &= ~Bit(position);
        uint16_t* sample = row + position;
        if (entry & (1u << 24)) {
            InterpolateDefectPixel(row, stride, position, flags, thresholds ? thresholds[position] : 0);
        } else if (entry & (1u << 26)) {
            *sample = BlemishKernel(sample, stride);
        } else if (flags & 0xFF) {
            AverageSelectedNeighbours(sample, stride, flags & 0xFF);
        }
    }
}

void InterpolateDefectPixel(uint16_t* row, int32_t stride, int32_t position, uint32_t flags, uint32_t threshold)
{
    const uint16_t* p = row + position;
    const ptrdiff_t s = stride;
    if (threshold != 0 && (flags & (1u << 13))) {
        bool bright = false;
        for (int32_t r = -3; r <= 3; ++r)
            bright = bright || p[r * s] > threshold;
        if (!bright)
            return;
    }

    ptrdiff_t f = 1;
    if (flags & (1u << 12)) {
        auto gradient = [p](ptrdiff_t g) {
            return std::abs(int32_t(p[-2 * g]) - p[2 * g]) + std::abs(int32_t(p[-g]) - p[-3 * g]) +
                   std::abs(int32_t(p[g]) - p[3 * g]);
        };
        // The row is favoured: its samples are nearer than the diagonals'.
        int32_t best = gradient(1) * 3 / 4;
        for (const ptrdiff_t g : {1 - s, 1 + s}) {
            const int32_t value = gradient(g);
            if (value < best) {
                best = value;
                f = g;
            }
        }
    }

    const int32_t d = p[-2 * f], e = p[2 * f];
    const int32_t P = p[-3 * f], Q = p[-f], R = p[f], T = p[3 * f];
    // Limited to the sample range: a bright neighbourhood must give a bright repair.
    int64_t h = std::clamp((d + e + Q - P + R - T) >> 1, 0, 65535);

    const int32_t larger = std::max(d, e), smaller = std::min(d, e);
    if (larger - smaller >= 129 && 2 * larger > 3 * smaller) {
        // Across an edge: follow the cubic through the four nearest samples, but only when its
        // denominator is clearly away from zero.
        const int32_t m = 8 * (T - P) + 24 * (Q - R);
        const int32_t o = 2 * (P - T) + 54 * (R - Q);
        const int32_t l = 12 * (P + T - Q - R);
        if (uint32_t(6144 - 2 * m - 2 * o) >= 12289u) {
            const int64_t numerator = int64_t((m + o - l) >> 7) * (e - d);
            h = d + numerator / ((2 * m + 2 * o) >> 7);
            h = std::clamp<int64_t>(h, smaller, larger);
        }
    }
    row[position] = uint16_t(h);
}
