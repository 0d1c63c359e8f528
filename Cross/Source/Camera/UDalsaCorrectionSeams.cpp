// The seam matching of the four quadrants of a corrected four-output frame, and the stages of
// the earlier unsigned sample form (black offset 200, a stage word choosing the steps).
#include "UDalsaCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ULinearRegression.h"

using namespace FourOutputForm;

namespace {

int16_t Limit(int64_t value)
{
    return int16_t(std::clamp<int64_t>(value, kMinValue, kMaxValue));
}

int64_t RoundHalfAway(double value)
{
    if (!(value == value))
        return 0;
    return int64_t(std::clamp(std::round(value), -1e9, 1e9));
}

} // namespace

int32_t CDalsaCorrection::Median5(const int32_t values[5])
{
    int32_t v[5];
    std::copy(values, values + 5, v);
    std::sort(v, v + 5);
    return v[2];
}

int32_t CDalsaCorrection::Median3(const uint16_t* sample, int32_t stride)
{
    const int32_t a = sample[-stride], b = sample[0], c = sample[stride];
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

int32_t CDalsaCorrection::SecondSmallestOfFive(const uint16_t* sample, int32_t stride)
{
    int32_t v[5];
    for (int i = 0; i < 5; ++i)
        v[i] = sample[(i - 2) * stride];
    int32_t first = 0;
    for (int i = 1; i < 5; ++i)
        if (v[i] < v[first])
            first = i;
    if (first < 4)
        v[first] = v[4];
    return std::min({v[0], v[1], v[2], v[3]});
}

void CDalsaCorrection::FixLowPixel(uint16_t* pixel, int32_t threshold, int32_t stride)
{
    const std::ptrdiff_t s = stride;
    const int32_t n[8] = {pixel[-2 * s - 2], pixel[-2 * s], pixel[-2 * s + 2], pixel[-2],
                          pixel[2],          pixel[2 * s - 2], pixel[2 * s],   pixel[2 * s + 2]};
    int32_t m = n[0], sum = 0;
    for (int32_t v : n) {
        m = std::min(m, v);
        sum += v;
    }
    const int32_t p = *pixel;
    if (p < m && p - threshold >= m)
        *pixel = uint16_t(sum >> 3);
}

void CDalsaCorrection::MatchQuadrantSeams(int16_t* frame, bool force)
{
    const int32_t width = fFrameWidth, height = fFrameHeight;
    if (!frame || width < 5 || height < 1)
        return;
    const int32_t s = SplitColumn(), r = SplitRow();
    auto at = [&](int32_t row, int32_t column) -> int16_t& { return frame[size_t(row) * width + column]; };
    auto median5 = [&](int32_t row, int32_t column) {
        const int32_t v[5] = {at(row, column - 2), at(row, column - 1), at(row, column), at(row, column + 1),
                              at(row, column + 2)};
        return Median5(v);
    };
    double sumA[4] = {0, 0, 0, 0}, sumB[4] = {0, 0, 0, 0};
    int64_t countA[4] = {0, 0, 0, 0}, countB[4] = {0, 0, 0, 0};
    // Vertical seam: the reference rows on both sides of the split column.
    for (int32_t band = 0; band < 2; ++band) {
        const int32_t r0 = std::max(band == 0 ? FrameRow(fRefTop) : FrameRow(fRefBottomStart) - 1, 0);
        const int32_t r1 = std::min(band == 0 ? FrameRow(fRefTopEnd) : FrameRow(fRefBottom) - 1, height - 1);
        const int32_t mask = band == 0 ? FrameRow(fRefBottomStart) : FrameRow(fRefTopEnd) - 1;
        if (mask < 0 || mask >= height)
            continue;
        for (int32_t side = 0; side < 2; ++side) {
            const int32_t c0 = std::max(side == 0 ? s - 1000 : s + 1, 2);
            const int32_t c1 = std::min(side == 0 ? s - 2 : s + 999, width - 3);
            for (int32_t row = r0; row <= r1; ++row)
                for (int32_t c = c0; c <= c1; ++c) {
                    if (IsCode(at(row, c)))
                        continue;
                    bool clear = true;
                    for (int32_t k = -1; k <= 1 && clear; ++k)
                        clear = !IsCode(at(mask, c + k)) && at(mask, c + k) <= 24999;
                    if (!clear)
                        continue;
                    sumA[2 * band + side] += median5(row, c);
                    ++countA[2 * band + side];
                }
        }
    }
    // Horizontal seam: the reference columns above and below the split row.
    for (int32_t band = 0; band < 2; ++band) {
        const int32_t r0 = std::max(band == 0 ? r - 1000 : r, 0);
        const int32_t r1 = std::min(band == 0 ? r - 1 : r + 999, height - 1);
        for (int32_t side = 0; side < 2; ++side) {
            const int32_t c0 = std::max(side == 0 ? FrameColumn(fRefLeft) + 2 : FrameColumn(fRefRightStart) + 2, 2);
            const int32_t c1 = std::min(side == 0 ? FrameColumn(fRefLeftEnd) - 3 : FrameColumn(fRefRight) - 3, width - 3);
            for (int32_t row = r0; row <= r1; ++row)
                for (int32_t c = c0; c <= c1; ++c)
                    if (!IsCode(at(row, c))) {
                        sumB[2 * band + side] += median5(row, c);
                        ++countB[2 * band + side];
                    }
        }
    }
    double a[4], b[4];
    for (int k = 0; k < 4; ++k) {
        if (countA[k] < 1000 || countB[k] < 1000)
            return;
        a[k] = sumA[k] / double(countA[k]);
        b[k] = sumB[k] / double(countB[k]);
    }
    int32_t correction = 0;
    if (force && (std::abs(a[0] - a[1]) >= 2 || std::abs(a[2] - a[3]) >= 2))
        correction = 1;
    else if (std::abs(a[0] - a[1]) >= 2 || std::abs(a[2] - a[3]) >= 2 || std::abs(b[0] - b[2]) >= 2
             || std::abs(b[1] - b[3]) >= 2)
        correction = 2;
    if (correction == 0)
        return;

    const int32_t columns[2][2] = {{FrameColumn(fRefLeft), s - 1}, {s, FrameColumn(fRefRight) - 1}};
    const int32_t rows[2][2] = {{FrameRow(fRefTop), r - 1}, {r, FrameRow(fRefBottom) - 1}};
    // One row segment with an offset per column, diffusing the rounding error along the row.
    auto correct = [&](int32_t row, int32_t first, int32_t last, double start, double step) {
        if (row < 0 || row >= height)
            return;
        double accumulator = 0;
        for (int32_t c = first; c <= last; ++c) {
            accumulator += start + step * (c - first);
            const int64_t n = RoundHalfAway(accumulator);
            if (c >= 0 && c < width && n != 0 && !IsCode(at(row, c)))
                at(row, c) = Limit(at(row, c) - n);
            accumulator -= double(n);
        }
    };
    for (int32_t j = 0; j < 2; ++j) {
        const int32_t rowCount = rows[j][1] - rows[j][0] + 1;
        for (int32_t side = 0; side < 2; ++side) {
            const int32_t first = columns[side][0], last = columns[side][1];
            const int32_t columnCount = last - first + 1;
            if (columnCount <= 0 || rowCount <= 0)
                continue;
            double from, to;
            if (correction == 1) {
                if (side == 0) {
                    from = (b[2 * j] - b[2 * (1 - j)]) / 2;
                    to = (a[2 * j] - a[2 * j + 1]) / 2;
                } else {
                    from = -(a[2 * j] - a[2 * j + 1]) / 2;
                    to = (b[2 * j + 1] - b[2 * (1 - j) + 1]) / 2;
                }
                const double step = (to - from) / columnCount;
                for (int32_t row = rows[j][0]; row <= rows[j][1]; ++row)
                    correct(row, first, last, from, step);
            } else {
                const int32_t q = 2 * j + side, other = 2 * j + (1 - side), across = 2 * (1 - j) + side;
                if (j == 0) {
                    from = (a[q] - a[other]) / 2;
                    to = (b[q] - b[across]) / 2;
                } else {
                    from = (b[q] - b[across]) / 2;
                    to = (a[q] - a[other]) / 2;
                }
                const double step = (to - from) / rowCount;
                for (int32_t k = 0; k < rowCount; ++k)
                    correct(rows[j][0] + k, first, last, from + step * k, 0);
            }
        }
    }
}

void CDalsaCorrection::CorrectHalfRowUnsigned(uint16_t* output, const uint16_t* input, int32_t stride,
                                              int32_t channelRow, int32_t offset, double d, double e, int16_t* errors,
                                              const int16_t* errorInput, const int16_t* coefficients,
                                              const uint16_t* gains, int16_t* log) const
{
    if (!output || !input || channelRow < 0 || channelRow > 3)
        return;
    const uint64_t stages = fCorrectionFlags;
    const int32_t j = 4 * (channelRow / 2) + channelRow % 2;
    const int64_t t1 = fChannelCoef[0], s1 = fChannelCoef[1], t2 = fChannelCoef[2], s2 = fChannelCoef[3];
    const int32_t shift = std::min<int32_t>(fCrosstalkShift, 63);
    int64_t ramp = fRampCoef[j], secondRamp = 0, previous = 0;
    int32_t logged = 0;
    if (log)
        log[0] = 0;
    const int32_t count = fWidth / 2;
    for (int32_t i = 0; i < count; ++i, ramp += fRampCoef[j | 2], secondRamp += s2) {
        const size_t k = size_t(i) * size_t(stride), pair = 2 * k;
        int64_t v = input[k];
        if (v > 65531) {
            output[k] = 65535;
            previous = 65535;
            continue;
        }
        if (stages & 0x2)
            v -= fUnsignedBlackOffset;
        if (stages & 0x8) {
            int64_t c = ramp >> 16;
            if (s1 > 0 && previous > t1)
                c += ((previous - t1) * s1) >> 16;
            if (s2 > 0 && previous > t2)
                c += ((secondRamp >> 16) * (previous - t2)) >> 16;
            const int64_t before = v;
            v += (c * previous) >> shift;
            previous = before;
        }
        if (stages & 0x10)
            v -= offset;
        if ((stages & 0x40) && errors && errorInput) {
            const int16_t total = int16_t(errors[k] + errorInput[pair]);
            v -= total / 16;
            errors[k] = int16_t(total - 16 * (total / 16));
        }
        if ((stages & 0x20) && coefficients) {
            const double x = (coefficients[pair] * 256.0 + coefficients[pair + 1] * e) * d;
            const int64_t t = int64_t(std::clamp(std::trunc(x), -9.0e18, 9.0e18)) >> 16;
            v -= t;
            if (log && (t <= -100 || t >= 100) && logged < count) {
                log[1 + 2 * logged] = int16_t(i);
                log[2 + 2 * logged] = int16_t(std::clamp<int64_t>(t, -32768, 32767));
                log[0] = int16_t(++logged);
            }
        }
        if ((stages & 0x80) && gains)
            v = (v * gains[k]) >> 15;
        output[k] = v < 0 ? 0 : v >= 65535 ? 65534 : uint16_t(v);
    }
}

void CDalsaCorrection::RepairListedPixelsUnsigned(uint16_t* pixels, int32_t row, const int16_t* entry) const
{
    static const int32_t kWeights[5][5] = {
        {1, -1, 1, -1, 1}, {-1, 0, 2, 0, -1}, {1, 2, 0, 2, 1}, {-1, 0, 2, 0, -1}, {1, -1, 1, -1, 1}};
    static const int32_t kOffsets[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    const int32_t width = fFrameWidth, height = fFrameHeight;
    if (!pixels || !entry || row < 0 || row >= height)
        return;
    auto inside = [&](int32_t r, int32_t c) { return r >= 0 && r < height && c >= 0 && c < width; };
    const int32_t pairs = uint16_t(entry[1]);
    for (int32_t k = 0; k < pairs; ++k) {
        const int32_t c = entry[2 + 2 * k], flags = entry[3 + 2 * k];
        if (c < 0 || c >= width)
            continue;
        int64_t sum = 0, count = 0;
        // The kernel needs its whole window inside the frame; otherwise the neighbours are used.
        if ((flags & 0x400) && inside(row - 2, c - 2) && inside(row + 2, c + 2)) {
            for (int32_t dr = -2; dr <= 2; ++dr)
                for (int32_t dc = -2; dc <= 2; ++dc)
                    sum += int64_t(kWeights[dr + 2][dc + 2]) * pixels[size_t(row + dr) * width + c + dc];
            count = 8;
        } else {
            for (int32_t bit = 0; bit < 8; ++bit) {
                const int32_t rr = row + kOffsets[bit][0], cc = c + kOffsets[bit][1];
                if ((flags >> bit & 1) && inside(rr, cc)) {
                    sum += pixels[size_t(rr) * width + cc];
                    ++count;
                }
            }
        }
        uint16_t& pixel = pixels[size_t(row) * width + c];
        if (count > 0)
            pixel = sum < 0 ? 0 : sum > count * 65535 ? 65535 : uint16_t(sum / count);
        else if (c >= 2)
            pixel = pixels[size_t(row) * width + c - 2];
    }
}

void CDalsaCorrection::MeasureReferenceLevels(const uint16_t* frame, double intercept[4], double slope[4],
                                              double level[4], std::vector<uint16_t>& columns, double rms[4],
                                              int32_t stride, int32_t height) const
{
    const int32_t readoutRows = fReadoutHeight, split = fSplitColumn, black = fUnsignedBlackOffset;
    columns.assign(4 * size_t(fWidth), 0);
    for (int32_t q = 0; q < 4; ++q) {
        intercept[q] = slope[q] = level[q] = rms[q] = 0;
        if (!frame || stride <= 0 || height <= 0)
            continue;
        const bool top = q < 2, right = (q & 1) != 0;
        auto rowOk = [&](int32_t r) { return r >= 0 && r < height; };
        // Column ranges clipped so that every neighbourhood stays in the row.
        auto clip = [&](int32_t& first, int32_t& last, int32_t reach) {
            first = std::max(first, reach);
            last = std::min(last, stride - 1 - reach);
        };

        int32_t r0 = top ? readoutRows + 1 : (height + readoutRows) / 2 + 1;
        int32_t r1 = top ? (height + readoutRows) / 2 - 2 : height - 2;
        int32_t c0 = right ? split + 1 : fRefLeft + 1, c1 = right ? fRefRight - 2 : split - 2;
        clip(c0, c1, 1);
        double sum = 0;
        int64_t count = 0;
        for (int32_t r = std::max(r0, 0); r <= r1 && rowOk(r); ++r)
            for (int32_t c = c0; c <= c1; ++c) {
                sum += Median3(frame + size_t(r) * stride + c, 1);
                ++count;
            }
        if (count > 0)
            level[q] = sum / double(count) - black;

        r0 = top ? fRefTop + 1 : fSplitRow + 1;
        r1 = top ? fSplitRow - 2 : fRefBottom - 2;
        c0 = right ? fRefRightStart + 3 : fRefLeft + 2;
        c1 = right ? fRefRight - 3 : fRefLeftEnd - 4;
        clip(c0, c1, 2);
        CLinearRegression fit;
        for (int32_t r = std::max(r0, 0); r <= r1 && rowOk(r) && c0 <= c1; ++r) {
            double rowSum = 0;
            for (int32_t c = c0; c <= c1; ++c)
                rowSum += SecondSmallestOfFive(frame + size_t(r) * stride + c, 1);
            fit.Add(r, rowSum / (c1 - c0 + 1) - black);
        }
        if (fit.Count() > 0)
            fit.GetLine(slope[q], intercept[q]);

        c0 = std::max<int32_t>(right ? fRefRightStart + 1 : fRefLeft, 0);
        c1 = std::min<int32_t>(right ? fRefRight - 1 : fRefLeftEnd - 2, stride - 1);
        double squares = 0;
        count = 0;
        for (int32_t r = std::max(r0, 0); r <= r1 && rowOk(r); ++r)
            for (int32_t c = c0; c <= c1; ++c) {
                const double residual = frame[size_t(r) * stride + c] - (r * slope[q] + intercept[q]);
                squares += residual * residual;
                ++count;
            }
        if (count > 0)
            rms[q] = std::sqrt(squares / double(count));
    }
    if (fColumnPairs.size() == 2 * size_t(fWidth))
        for (int32_t c = std::max<int32_t>(split, 0); c < fWidth; ++c) {
            columns[size_t(c)] = uint16_t(fColumnPairs[2 * size_t(c)]);
            columns[size_t(fWidth) + size_t(c)] = uint16_t(fColumnPairs[2 * size_t(c) + 1]);
        }
}
