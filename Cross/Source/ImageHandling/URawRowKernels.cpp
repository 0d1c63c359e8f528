#include "URawRowKernels.h"

#include "UMorvaneCFCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t Bit(int32_t i)
{
    return 0x80000000u >> (i & 31);
}

inline void SetBit(uint32_t* mask, int32_t i)
{
    mask[i >> 5] |= Bit(i);
}

inline uint16_t Limit16(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

// Clears the mask bits of a range before the range is marked. A range from 0 clears whole words;
// a later range clears bit by bit up to its first word boundary, then whole words, so the bits
// after the range in its last word go too. Bits before the range stay: a row fetched in two
// calls keeps the marks of the first.
void ClearMaskRange(uint32_t* mask, int32_t count, int32_t first)
{
    if (first == 0) {
        std::memset(mask, 0, size_t((count + 31) / 32) * sizeof(uint32_t));
        return;
    }
    const int32_t end = first + count;
    int32_t i = first;
    for (; (i & 31) != 0; ++i)
        mask[i >> 5] &= ~Bit(i);
    for (; i < end; i += 32)
        mask[i >> 5] = 0;
}

bool ValidRange(int32_t count, int32_t first)
{
    return count > 0 && first >= 0;
}

// The quadratic through a0 at 0, a1 at divisor / 2 and a2 at divisor, at x. Every division
// truncates toward zero; the products are taken in 64 bits so that large words cannot overflow.
int64_t Quadratic(int64_t a0, int64_t a1, int64_t a2, int64_t x, int64_t divisor)
{
    const int64_t lin = ((4 * a1 - 3 * a0 - a2) * x) / divisor;
    const int64_t quad = ((((2 * (a0 + a2) - 4 * a1) * x) / divisor) * x) / divisor;
    return a0 + lin + quad;
}

} // namespace

void CopyRowMarkSaturated(uint16_t* dst, const uint16_t* src, uint32_t* mask, int32_t count, int32_t first)
{
    if (!ValidRange(count, first))
        return;
    ClearMaskRange(mask, count, first);
    const int32_t end = first + count;
    for (int32_t i = first; i < end; ++i) {
        const uint16_t s = src[i];
        dst[i] = s;
        if (s > 0xFFFD)
            SetBit(mask, i);
    }
}

void MarkSaturatedInRow(const uint16_t* row, uint32_t* mask, int32_t count, int32_t first)
{
    if (!ValidRange(count, first))
        return;
    ClearMaskRange(mask, count, first);
    const int32_t end = first + count;
    for (int32_t i = first; i < end; ++i)
        if (row[i] > 0xFFFD)
            SetBit(mask, i);
}

void GainRowAroundBlack(uint16_t* dst, const uint16_t* src, uint32_t* mask, int32_t count, int32_t first,
                        int32_t black, const int32_t gains[2])
{
    if (!ValidRange(count, first))
        return;
    ClearMaskRange(mask, count, first);
    const int32_t end = first + count;
    int32_t i = first;
    // The first two samples of a row are not image samples and pass as they are.
    for (; i < std::min(end, 2); ++i)
        dst[i] = src[i];
    for (; i < end; ++i) {
        const uint16_t s = src[i];
        if (s >= 0xFFFE)
            SetBit(mask, i);
        // 64 bits: a gain above 2.0 on a bright sample would overflow the 32-bit product.
        const int64_t gained = ((int64_t(s) - black) * gains[i & 1]) >> 14;
        dst[i] = Limit16(gained + black);
    }
}

void DecodeSignedRow(uint16_t* dst, const uint16_t* src, int32_t black, uint32_t* mask, int32_t count,
                     int32_t first, const int32_t gains[2])
{
    if (!ValidRange(count, first))
        return;
    ClearMaskRange(mask, count, first);
    const int32_t end = first + count;
    for (int32_t i = first; i < end; ++i) {
        const uint16_t stored = src[i];
        if ((stored & 0xC000) == 0x8000) {
            if (stored & 0x2000) {
                dst[i] = 0;
            } else {
                dst[i] = 0xFFFF;
                SetBit(mask, i);
            }
            continue;
        }
        const int64_t offset = (int64_t(int16_t(stored)) * gains[i & 1]) >> 13;
        dst[i] = Limit16(black + offset);
    }
}

void CorrectRowLinearity(uint16_t* row, const int16_t shapes[4], const int16_t amplitudes[2], int16_t power,
                         int32_t length)
{
    if (length < 2)
        return;
    const int32_t walk = length / 2;
    for (int32_t half = 0; half < 2; ++half) {
        const int32_t c = shapes[2 * half];
        const int32_t e = shapes[2 * half + 1];
        if (c <= 0 || e <= 0)
            continue;
        const double limit = 2.0 * c;
        const double exponent = e / 4096.0;
        const double k = (amplitudes[half] / 4096.0) / std::pow(2.0, power);
        const double m = limit * k / std::pow(limit, exponent);
        // The left half is read out from sample 0, the right half from the last sample; each
        // sample is corrected from the already corrected one before it in readout order.
        uint16_t* sample = half == 0 ? row : row + length - 1;
        const int32_t step = half == 0 ? 1 : -1;
        int64_t b = 0;
        for (int32_t j = 0; j < walk; ++j, sample += step) {
            int64_t x = int64_t(*sample) - 512;
            if (b > 0 && double(b) < limit) {
                // A header with an absurd power or shape gives an infinite or undefined term;
                // that correction is left out rather than turned into an integer.
                const double term = m * std::pow(double(b), exponent) - k * double(b);
                if (std::isfinite(term))
                    x -= int64_t(std::trunc(std::clamp(term, -1e9, 1e9)));
            }
            *sample = Limit16(x + 512);
            b = x;
        }
    }
}

void ScaleRow(uint16_t* row, int32_t count, double gain)
{
    for (int32_t i = 0; i < count; ++i) {
        const double v = row[i] * gain;
        // The top is 65534: a scaled sample is never the defect marker. A gain that is not a
        // number gives 0.
        row[i] = v > 65534 ? 65534 : v > 0 ? uint16_t(v) : 0;
    }
}

void SubtractQuadraticProfile(uint16_t* quad, int32_t divisor, int32_t x, const int16_t profile[9])
{
    if (divisor == 0)
        return;                                 // no span to interpolate over
    const bool even = (x & 1) == 0;
    const int16_t* second = profile + (even ? 3 : 0);
    const int16_t* fourth = profile + (even ? 6 : 3);
    // Stored back as 16-bit words, as the filter's other arithmetic on these samples is.
    quad[1] = uint16_t(quad[1] - Quadratic(second[0], second[1], second[2], x, divisor));
    quad[3] = uint16_t(quad[3] - Quadratic(fourth[0], fourth[1], fourth[2], x, divisor));
}

void MarkSaturatedPixels(uint16_t* row, const uint32_t* mask, int32_t count)
{
    if (count <= 0)
        return;
    const int32_t blocks = count / 32;
    for (int32_t w = 0; w < blocks; ++w) {
        uint16_t* s = row + 32 * w;
        const uint32_t bits = mask[w];
        if (bits == 0) {
            for (int32_t j = 0; j < 32; ++j)
                if (s[j] == 0xFFFF)
                    s[j] = 0xFFFE;
        } else if (bits == 0xFFFFFFFFu) {
            std::fill(s, s + 32, uint16_t(0xFFFF));
        } else {
            for (int32_t j = 0; j < 32; ++j) {
                if (bits & Bit(j))
                    s[j] = 0xFFFF;
                else if (s[j] == 0xFFFF)
                    s[j] = 0xFFFE;
            }
        }
    }
    for (int32_t i = 32 * blocks; i < count; ++i) {
        if (mask[i >> 5] & Bit(i))
            row[i] = 0xFFFF;
        else if (row[i] == 0xFFFF)
            row[i] = 0xFFFE;
    }
}

void ApplyLensDiffusion(sDiffusionParams& params, uint32_t /*shift*/, int32_t height, int32_t row,
                        const int16_t lens[9])
{
    if (height == 0)
        return;                                 // no frame to spread the lens term over
    // Odd rows take the top triple for their even columns, even rows the half-strength triple;
    // the last triple is zero for every lens today.
    const int16_t* even = lens + ((row & 1) ? 0 : 3);
    const int16_t* odd = lens + ((row & 1) ? 3 : 6);
    params.fDownEven = int16_t(params.fDownEven - Quadratic(even[0], even[1], even[2], row, height));
    params.fDownOdd = int16_t(params.fDownOdd - Quadratic(odd[0], odd[1], odd[2], row, height));
}
