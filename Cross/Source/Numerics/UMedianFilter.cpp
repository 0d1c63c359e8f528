#include "UMedianFilter.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "USelectRank.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <emmintrin.h>

namespace {
using tExchange = std::pair<uint8_t, uint8_t>;

// Median-selection networks: after these compare-exchange steps (smaller value to the first
// slot) the middle slot holds the exact median. They select, they do not sort.
constexpr tExchange kNetwork3[] = {{0, 1}, {1, 2}, {0, 1}};
constexpr tExchange kNetwork5[] = {{0, 1}, {3, 4}, {0, 3}, {1, 4}, {1, 2}, {2, 3}, {1, 2}};
constexpr tExchange kNetwork7[] = {{0, 5}, {0, 3}, {1, 6}, {2, 4}, {0, 1}, {3, 5}, {2, 6},
                                   {2, 3}, {3, 6}, {4, 5}, {1, 4}, {1, 3}, {3, 4}};
constexpr tExchange kNetwork9[] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2},
                                   {4, 5}, {7, 8}, {0, 3}, {5, 8}, {4, 7}, {3, 6}, {1, 4},
                                   {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
constexpr tExchange kNetwork25[] = {
    {0, 1},   {3, 4},   {2, 4},   {2, 3},   {6, 7},   {5, 7},   {5, 6},   {9, 10},  {8, 10},
    {8, 9},   {12, 13}, {11, 13}, {11, 12}, {15, 16}, {14, 16}, {14, 15}, {18, 19}, {17, 19},
    {17, 18}, {21, 22}, {20, 22}, {20, 21}, {23, 24}, {2, 5},   {3, 6},   {0, 6},   {0, 3},
    {4, 7},   {1, 7},   {1, 4},   {11, 14}, {8, 14},  {8, 11},  {12, 15}, {9, 15},  {9, 12},
    {13, 16}, {10, 16}, {10, 13}, {20, 23}, {17, 23}, {17, 20}, {21, 24}, {18, 24}, {18, 21},
    {19, 22}, {8, 17},  {9, 18},  {0, 18},  {0, 9},   {10, 19}, {1, 19},  {1, 10},  {11, 20},
    {2, 20},  {2, 11},  {12, 21}, {3, 21},  {3, 12},  {13, 22}, {4, 22},  {4, 13},  {14, 23},
    {5, 23},  {5, 14},  {15, 24}, {6, 24},  {6, 15},  {7, 16},  {7, 19},  {13, 21}, {15, 23},
    {7, 13},  {7, 15},  {1, 9},   {3, 11},  {5, 17},  {11, 17}, {9, 17},  {4, 10},  {6, 12},
    {7, 14},  {4, 6},   {4, 7},   {12, 14}, {10, 14}, {6, 7},   {10, 12}, {6, 10},  {6, 17},
    {12, 17}, {7, 17},  {7, 10},  {12, 18}, {7, 12},  {10, 18}, {12, 20}, {10, 20}, {10, 12}};

// Batcher's odd-even merge sort of 16 slots (63 steps). The seam filters' 15-sample windows
// run it with a 16th slot of 65535, which sorts last and leaves rank 7 where it was.
struct sNetwork16 {
    tExchange fSteps[63];
    size_t fCount;
};
constexpr sNetwork16 MakeNetwork16()
{
    sNetwork16 network{};
    size_t count = 0;
    for (int32_t p = 1; p < 16; p <<= 1)
        for (int32_t k = p; k >= 1; k >>= 1)
            for (int32_t j = k % p; j + k < 16; j += 2 * k)
                for (int32_t i = 0; i < k; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        network.fSteps[count++] = {uint8_t(i + j), uint8_t(i + j + k)};
    network.fCount = count;
    return network;
}
constexpr sNetwork16 kNetwork16 = MakeNetwork16();
static_assert(kNetwork16.fCount == 63);

inline void Exchange(uint16_t& a, uint16_t& b)
{
    const uint16_t lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

// Eight windows side by side, one per 16-bit lane. SSE2 has no unsigned 16-bit minimum or
// maximum; a saturating difference gives both.
inline void Exchange(__m128i& a, __m128i& b)
{
    const __m128i over = _mm_subs_epu16(a, b);   // a - b where a > b, else 0
    a = _mm_sub_epi16(a, over);
    b = _mm_add_epi16(b, over);
}

template <class T, size_t kSteps>
inline T RunNetwork(T* a, const tExchange (&network)[kSteps], int32_t middle)
{
#pragma GCC unroll 128
    for (size_t s = 0; s < kSteps; ++s)
        Exchange(a[network[s].first], a[network[s].second]);
    return a[middle];
}

// A read-only view of a single-channel 16-bit plane at its own row length.
struct sPlane {
    const uint8_t* fBase;
    int32_t fRowBytes;
    int32_t fWidth;
    int32_t fHeight;
    uint16_t At(int32_t x, int32_t y) const
    {
        return reinterpret_cast<const uint16_t*>(fBase + int64_t(y) * fRowBytes)[x];
    }
};

// The new output image holding a copy of every input sample; the filters then overwrite what
// they compute. Null (and nothing to free) when the input is unusable or memory is short.
std::unique_ptr<CGenImage> MakeCopy(const CGenImage* image, const char* caller, sPlane& plane)
{
    if (!image || !image->fBuffer || image->fChannels != 1 || image->fElemsize != 2 ||
        image->fWidth <= 0 || image->fHeight <= 0) {
        DebugMessage("%s needs a single-channel 16-bit image with pixels", caller);
        return nullptr;
    }
    plane = {static_cast<const uint8_t*>(image->fBuffer), image->fRowBytes, image->fWidth, image->fHeight};
    auto out = std::make_unique<CGenImage>(image->fWidth, image->fHeight, 1, 1,
                                           CGenImage::eAllocateUninitialised, nullptr, -1);
    if (!out->fBuffer)
        return nullptr;
    for (int32_t y = 0; y < plane.fHeight; ++y)
        std::memcpy(static_cast<uint8_t*>(out->fBuffer) + int64_t(y) * out->fRowBytes,
                    plane.fBase + int64_t(y) * plane.fRowBytes, size_t(plane.fWidth) * 2);
    return out;
}

uint16_t* OutRow(CGenImage& out, int32_t y)
{
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(out.fBuffer) + int64_t(y) * out.fRowBytes);
}

// Gathers columns [x0, x0 + columns) of rows [y0, y0 + rows) into the window buffer.
int32_t Gather(const sPlane& plane, int32_t x0, int32_t columns, int32_t y0, int32_t rows, uint16_t* window)
{
    int32_t count = 0;
    for (int32_t y = y0; y < y0 + rows; ++y) {
        const uint16_t* row = &reinterpret_cast<const uint16_t*>(plane.fBase + int64_t(y) * plane.fRowBytes)[x0];
        for (int32_t x = 0; x < columns; ++x)
            window[count++] = row[x];
    }
    return count;
}

uint16_t Shifted(uint16_t sample, int32_t shift)
{
    return uint16_t(std::clamp(int32_t(sample) + shift, 0, 65535));
}

// A writable 16-bit plane at its own row length.
struct sOutPlane {
    uint8_t* fBase;
    int32_t fRowBytes;
    uint16_t* Row(int32_t y) const { return reinterpret_cast<uint16_t*>(fBase + int64_t(y) * fRowBytes); }
};

const uint16_t* InRow(const sPlane& plane, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(plane.fBase + int64_t(y) * plane.fRowBytes);
}

// Each lane's sample plus its signed shift, limited to 0..65535.
inline __m128i AddLimited(__m128i v, __m128i shift)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i up = _mm_max_epi16(shift, zero);
    const __m128i down = _mm_max_epi16(_mm_sub_epi16(zero, shift), zero);
    return _mm_subs_epu16(_mm_adds_epu16(v, up), down);
}

// The seam filter with 5 x 5 windows, in the orientation of a horizontal seam between rows
// s - 1 and s: columns [2, width - 2) of rows [2, height - 2) are written, eight columns at a
// time, the remainder one by one. Rows s - 2 and s - 1 see the rows below the seam lowered by
// the step, rows s and s + 1 the rows above raised by it. With perOutput every sample of a
// window takes the step of the output column (the vertical filter, run on the transposed
// plane); otherwise each sample takes the step of its own column. The output already holds a
// copy of the input.
void SeamFilter5(const sPlane& in, const sOutPlane& out, int32_t s, bool perOutput, int16_t* step)
{
    const int32_t width = in.fWidth, height = in.fHeight;
    const int32_t end = width - 2, vectorEnd = 2 + (end - 2) / 8 * 8;
    if (end <= 2)
        return;
    uint16_t w[25];
    // The step per column, from 3-row medians just above and just below the seam.
    for (int32_t c = 2; c < vectorEnd; c += 8) {
        __m128i v[2][16];
        for (int32_t half = 0; half < 2; ++half) {
            const int32_t top = half ? s : s - 3;
            for (int32_t r = 0; r < 3; ++r)
                for (int32_t k = 0; k < 5; ++k)
                    v[half][5 * r + k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(InRow(in, top + r) + c - 2 + k));
            v[half][15] = _mm_set1_epi16(-1);
        }
        alignas(16) uint16_t above[8], below[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(above), RunNetwork(v[0], kNetwork16.fSteps, 7));
        _mm_store_si128(reinterpret_cast<__m128i*>(below), RunNetwork(v[1], kNetwork16.fSteps, 7));
        for (int32_t i = 0; i < 8; ++i)
            step[c + i] = int16_t((int32_t(below[i]) - int32_t(above[i])) / 2);
    }
    for (int32_t c = vectorEnd; c < end; ++c) {
        int32_t count = 0;
        for (int32_t r = s - 3; r < s; ++r)
            for (int32_t k = c - 2; k <= c + 2; ++k)
                w[count++] = InRow(in, r)[k];
        const int32_t above = MedianOfSamples(w, count);
        count = 0;
        for (int32_t r = s; r < s + 3; ++r)
            for (int32_t k = c - 2; k <= c + 2; ++k)
                w[count++] = InRow(in, r)[k];
        step[c] = int16_t((MedianOfSamples(w, count) - above) / 2);
    }
    step[0] = step[1] = step[2];
    step[width - 2] = step[width - 1] = step[width - 3];

    for (int32_t y = 2; y < height - 2; ++y) {
        // The sign of the shift of window row r (0..4): rows across the seam from y move.
        int32_t sign[5];
        for (int32_t r = 0; r < 5; ++r) {
            const int32_t yy = y - 2 + r;
            sign[r] = (y == s - 2 || y == s - 1) && yy >= s ? -1 : (y == s || y == s + 1) && yy < s ? 1 : 0;
        }
        uint16_t* row = out.Row(y);
        for (int32_t x = 2; x < vectorEnd; x += 8) {
            __m128i v[25];
            for (int32_t r = 0; r < 5; ++r) {
                const uint16_t* source = InRow(in, y - 2 + r);
                for (int32_t k = 0; k < 5; ++k) {
                    __m128i sample = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x - 2 + k));
                    if (sign[r]) {
                        __m128i shift = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step + (perOutput ? x : x - 2 + k)));
                        if (sign[r] < 0)
                            shift = _mm_sub_epi16(_mm_setzero_si128(), shift);
                        sample = AddLimited(sample, shift);
                    }
                    v[5 * r + k] = sample;
                }
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), RunNetwork(v, kNetwork25, 12));
        }
        for (int32_t x = vectorEnd; x < end; ++x) {
            int32_t count = 0;
            for (int32_t r = 0; r < 5; ++r)
                for (int32_t k = 0; k < 5; ++k) {
                    const int32_t xx = x - 2 + k;
                    w[count++] = Shifted(InRow(in, y - 2 + r)[xx], sign[r] * step[perOutput ? x : xx]);
                }
            row[x] = MedianOfSamples(w, count);
        }
    }
}
}   // namespace

uint16_t MedianOfSamples(uint16_t* samples, int32_t count)
{
    switch (count) {
    case 3: return RunNetwork(samples, kNetwork3, 1);
    case 5: return RunNetwork(samples, kNetwork5, 2);
    case 7: return RunNetwork(samples, kNetwork7, 3);
    case 9: return RunNetwork(samples, kNetwork9, 4);
    case 25: {
        uint16_t v[25];
        std::copy(samples, samples + 25, v);
        return RunNetwork(v, kNetwork25, 12);
    }
    default: return SelectRank(samples, count, count % 2 ? (count - 1) / 2 : count / 2 - 1);
    }
}

CGenImage* MedianFilter(const CGenImage* image, int32_t m, int32_t n)
{
    if (m <= 0 || n <= 0)
        return nullptr;
    sPlane in{};
    auto out = MakeCopy(image, "MedianFilter", in);
    if (!out)
        return nullptr;
    std::unique_ptr<uint16_t[]> window(new (std::nothrow) uint16_t[size_t(m) * size_t(n)]);
    if (!window)
        return nullptr;
    const int32_t hm = m / 2, hn = n / 2;
    for (int32_t y = hn; y < in.fHeight - hn; ++y) {
        uint16_t* row = OutRow(*out, y);
        for (int32_t x = hm; x < in.fWidth - hm; ++x) {
            const int32_t count = Gather(in, x - hm, m, y - hn, n, window.get());
            row[x] = MedianOfSamples(window.get(), count);
        }
    }
    return out.release();
}

CGenImage* ChosenMedianFilter(const CGenImage* image, int32_t m, int32_t n)
{
    return UseVectorKernels() ? MedianFilterSSE2(image, m, n) : MedianFilter(image, m, n);
}

CGenImage* MedianFilterSSE2(const CGenImage* image, int32_t m, int32_t n)
{
    if (m != 5 || n != 5)
        return MedianFilter(image, m, n);
    sPlane in{};
    auto out = MakeCopy(image, "MedianFilterSSE2", in);
    if (!out)
        return nullptr;
    uint16_t window[25];
    for (int32_t y = 2; y < in.fHeight - 2; ++y) {
        uint16_t* row = OutRow(*out, y);
        const uint16_t* rows[5];
        for (int32_t r = 0; r < 5; ++r)
            rows[r] = reinterpret_cast<const uint16_t*>(in.fBase + int64_t(y - 2 + r) * in.fRowBytes);
        int32_t x = 2;
        for (; x + 8 <= in.fWidth - 2; x += 8) {
            __m128i v[25];
            for (int32_t r = 0; r < 5; ++r)
                for (int32_t c = 0; c < 5; ++c)
                    v[5 * r + c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x - 2 + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), RunNetwork(v, kNetwork25, 12));
        }
        for (; x < in.fWidth - 2; ++x)
            row[x] = MedianOfSamples(window, Gather(in, x - 2, 5, y - 2, 5, window));
    }
    return out.release();
}

CGenImage* FunkyMedian(const CGenImage* plane, int32_t n, int32_t seam)
{
    if (n <= 0)
        return nullptr;
    sPlane in{};
    auto out = MakeCopy(plane, "FunkyMedian", in);
    if (!out)
        return nullptr;
    if (seam < 4 || seam > in.fWidth - 4) {
        DebugMessage("FunkyMedian() seam %d outside 4..%d", seam, in.fWidth - 4);
        return nullptr;
    }
    std::unique_ptr<uint16_t[]> window(new (std::nothrow) uint16_t[size_t(5) * size_t(n)]);
    if (!window)
        return nullptr;
    uint16_t* w = window.get();
    const int32_t h = n / 2, s = seam;
    for (int32_t y = h; y < in.fHeight - h; ++y) {
        const int32_t top = y - h;
        uint16_t* row = OutRow(*out, y);
        for (int32_t x = 2; x < s - 2; ++x)
            row[x] = MedianOfSamples(w, Gather(in, x - 2, 5, top, n, w));
        for (int32_t x = s + 2; x < in.fWidth - 2; ++x)
            row[x] = MedianOfSamples(w, Gather(in, x - 2, 5, top, n, w));
        // The level step across the seam, from 3-column medians on either side of it.
        const int32_t left = MedianOfSamples(w, Gather(in, s - 3, 3, top, n, w));
        const int32_t right = MedianOfSamples(w, Gather(in, s, 3, top, n, w));
        const int32_t d = (right - left) / 2;
        // Columns s - 2 and s - 1 see the right side lowered by d; s and s + 1 the left raised.
        for (int32_t x = s - 2; x <= s + 1; ++x) {
            const int32_t leftShift = x < s ? 0 : d;
            const int32_t rightShift = x < s ? -d : 0;
            int32_t count = 0;
            for (int32_t yy = top; yy < top + n; ++yy)
                for (int32_t xx = x - 2; xx <= x + 2; ++xx)
                    w[count++] = Shifted(in.At(xx, yy), xx < s ? leftShift : rightShift);
            row[x] = MedianOfSamples(w, count);
        }
    }
    return out.release();
}

CGenImage* FunkyMedianHori(const CGenImage* plane, int32_t n, int32_t seam)
{
    if (n <= 0)
        return nullptr;
    sPlane in{};
    auto out = MakeCopy(plane, "FunkyMedianHori", in);
    if (!out)
        return nullptr;
    if (seam < 4 || seam > in.fHeight - 4 || in.fWidth < n) {
        DebugMessage("FunkyMedianHori() seam %d outside 4..%d or plane of %d columns narrower than %d",
                     seam, in.fHeight - 4, in.fWidth, n);
        return nullptr;
    }
    std::unique_ptr<uint16_t[]> window(new (std::nothrow) uint16_t[size_t(5) * size_t(n)]);
    std::unique_ptr<int32_t[]> step(new (std::nothrow) int32_t[size_t(in.fWidth)]());
    if (!window || !step)
        return nullptr;
    uint16_t* w = window.get();
    const int32_t h = n / 2, s = seam, width = in.fWidth;
    // Rows away from the seam: plain 5-row windows on their own side.
    for (int32_t y = 2; y < in.fHeight - 2; ++y) {
        if (y >= s - 2 && y < s + 2)
            continue;
        uint16_t* row = OutRow(*out, y);
        for (int32_t x = h; x < width - h; ++x)
            row[x] = MedianOfSamples(w, Gather(in, x - h, n, y - 2, 5, w));
    }
    // One level step per column, from 3-row medians just above and just below the seam; the
    // border columns take the step of the nearest filtered column.
    for (int32_t c = h; c < width - h; ++c) {
        const int32_t above = MedianOfSamples(w, Gather(in, c - h, n, s - 3, 3, w));
        const int32_t below = MedianOfSamples(w, Gather(in, c - h, n, s, 3, w));
        step[c] = (below - above) / 2;
    }
    for (int32_t c = 0; c < h; ++c)
        step[c] = step[h];
    for (int32_t c = width - h; c < width; ++c)
        step[c] = step[width - h - 1];
    for (int32_t y = s - 2; y <= s + 1; ++y) {
        uint16_t* row = OutRow(*out, y);
        const int32_t aboveSign = y < s ? 0 : 1;    // rows above the seam raised for rows s, s + 1
        const int32_t belowSign = y < s ? -1 : 0;   // rows below lowered for rows s - 2, s - 1
        for (int32_t x = h; x < width - h; ++x) {
            int32_t count = 0;
            for (int32_t yy = y - 2; yy <= y + 2; ++yy)
                for (int32_t xx = x - h; xx < x - h + n; ++xx)
                    w[count++] = Shifted(in.At(xx, yy), (yy < s ? aboveSign : belowSign) * step[xx]);
            row[x] = MedianOfSamples(w, count);
        }
    }
    return out.release();
}

CGenImage* FunkyMedianSSE2(const CGenImage* plane, int32_t n, int32_t seam)
{
    if (n != 5)
        return FunkyMedian(plane, n, seam);
    sPlane in{};
    auto out = MakeCopy(plane, "FunkyMedianSSE2", in);
    if (!out)
        return nullptr;
    if (seam < 4 || seam > in.fWidth - 4) {
        DebugMessage("FunkyMedian() seam %d outside 4..%d", seam, in.fWidth - 4);
        return nullptr;
    }
    // Filtered on the transposed plane, where a row's windows lie side by side.
    const int32_t tw = in.fHeight, th = in.fWidth;
    std::unique_ptr<uint16_t[]> source(new (std::nothrow) uint16_t[size_t(tw) * size_t(th)]);
    std::unique_ptr<uint16_t[]> result(new (std::nothrow) uint16_t[size_t(tw) * size_t(th)]);
    std::unique_ptr<int16_t[]> step(new (std::nothrow) int16_t[size_t(tw)]());
    if (!source || !result || !step)
        return nullptr;
    for (int32_t y = 0; y < in.fHeight; ++y)
        for (int32_t x = 0; x < in.fWidth; ++x)
            source[size_t(x) * tw + size_t(y)] = in.At(x, y);
    std::memcpy(result.get(), source.get(), size_t(tw) * size_t(th) * 2);
    const sPlane transposed{reinterpret_cast<const uint8_t*>(source.get()), tw * 2, tw, th};
    SeamFilter5(transposed, {reinterpret_cast<uint8_t*>(result.get()), tw * 2}, seam, true, step.get());
    for (int32_t y = 0; y < in.fHeight; ++y) {
        uint16_t* row = OutRow(*out, y);
        for (int32_t x = 0; x < in.fWidth; ++x)
            row[x] = result[size_t(x) * tw + size_t(y)];
    }
    return out.release();
}

CGenImage* FunkyMedianHoriSSE2(const CGenImage* plane, int32_t n, int32_t seam)
{
    if (n != 5)
        return FunkyMedianHori(plane, n, seam);
    sPlane in{};
    auto out = MakeCopy(plane, "FunkyMedianHoriSSE2", in);
    if (!out)
        return nullptr;
    if (seam < 4 || seam > in.fHeight - 4 || in.fWidth < n) {
        DebugMessage("FunkyMedianHori() seam %d outside 4..%d or plane of %d columns narrower than %d",
                     seam, in.fHeight - 4, in.fWidth, n);
        return nullptr;
    }
    std::unique_ptr<int16_t[]> step(new (std::nothrow) int16_t[size_t(in.fWidth)]());
    if (!step)
        return nullptr;
    SeamFilter5(in, {static_cast<uint8_t*>(out->fBuffer), out->fRowBytes}, seam, false, step.get());
    return out.release();
}

CGenImage* ChosenFunkyMedian(const CGenImage* plane, int32_t n, int32_t seam)
{
    return UseVectorKernels() ? FunkyMedianSSE2(plane, n, seam) : FunkyMedian(plane, n, seam);
}

CGenImage* ChosenFunkyMedianHori(const CGenImage* plane, int32_t n, int32_t seam)
{
    return UseVectorKernels() ? FunkyMedianHoriSSE2(plane, n, seam) : FunkyMedianHori(plane, n, seam);
}
