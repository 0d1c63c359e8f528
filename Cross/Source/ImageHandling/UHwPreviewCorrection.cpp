#include "UHwPreviewCorrection.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// Tuning of the seam levelling, from the debug keys.
struct sSeamTuning {
    int32_t fSide = 16;            // "HwSplitWin"
    double fLevelMin = 500;        // "HwSplitLevelMin"
    double fLevelMax = 1000;       // "HwSplitLevelMax"
    double fDevMin = 0.1;          // "HwSplitDevMin"
    double fDevMax = 0.2;          // "HwSplitDevMax"
    int32_t fRadius = 50;          // "HwSplitRad"
};

double SeamKey(const char* name, double fallback)
{
    return IsDebugKeySet(name) ? GetDebugKeyValue(name) : fallback;
}

int32_t SeamKeyInt(const char* name, int32_t fallback)
{
    int32_t value = fallback;
    if (gDebugManager)
        gDebugManager->GetKeyInt(name, value);   // rounded half away from zero
    return value;
}

sSeamTuning ReadSeamTuning()
{
    sSeamTuning tuning;
    tuning.fSide = SeamKeyInt("HwSplitWin", tuning.fSide);
    tuning.fLevelMin = SeamKey("HwSplitLevelMin", tuning.fLevelMin);
    tuning.fLevelMax = SeamKey("HwSplitLevelMax", tuning.fLevelMax);
    tuning.fDevMin = SeamKey("HwSplitDevMin", tuning.fDevMin);
    tuning.fDevMax = SeamKey("HwSplitDevMax", tuning.fDevMax);
    tuning.fRadius = SeamKeyInt("HwSplitRad", tuning.fRadius);
    return tuning;
}

// The measurements of one side of a seam: per position along the seam, three channels.
using tSideStats = std::vector<sSeamChannelStats>;

// Windows along a seam: `positions` windows, the n-th centred at (x(n), y(n)).
template <class tCentre>
tSideStats MeasureSide(const uint16_t* image, int32_t width, int32_t height, int32_t side, int32_t positions,
                       tCentre centre)
{
    tSideStats stats(size_t(positions) * 3);
    for (int32_t position = 0; position < positions; ++position) {
        const auto [x, y] = centre(position);
        SeamWindowStats(&stats[size_t(position) * 3], image, width, height, x, y, side);
    }
    return stats;
}

// The weight of a difference: full up to the level and deviation minima, none above the maxima,
// linear in between.
double Ramp(double value, double low, double high)
{
    if (value <= low)
        return 1;
    if (value > high)
        return 0;
    return (high - value) / (high - low);   // low < value <= high, so high > low
}

double RelativeDeviation(const sSeamChannelStats& stats, double levelMin)
{
    const double base = stats.fMean + levelMin / 10;
    if (!(stats.fMean > 0) || !(base > 0))
        return 0;
    return stats.fDeviation / base;
}

// Per position and channel: the smoothed difference second side - first side along one seam.
// The seam is smoothed in its two halves separately ([0, middle) and [middle, positions)), each
// position divided by the full kernel's sum even where the kernel is cut off.
std::vector<double> SmoothedDifferences(const tSideStats& first, const tSideStats& second, int32_t positions,
                                        int32_t middle, const sSeamTuning& tuning)
{
    std::vector<double> weighted(size_t(positions) * 3), weights(size_t(positions) * 3);
    for (size_t n = 0; n < weighted.size(); ++n) {
        const double difference = second[n].fMean - first[n].fMean;
        const double level = std::max(first[n].fMean, second[n].fMean);
        const double deviation = std::max(RelativeDeviation(first[n], tuning.fLevelMin),
                                          RelativeDeviation(second[n], tuning.fLevelMin));
        const double weight = Ramp(level, tuning.fLevelMin, tuning.fLevelMax) *
                              Ramp(deviation, tuning.fDevMin, tuning.fDevMax);
        weighted[n] = weight * difference;
        weights[n] = weight;
    }

    // The kernel's sum runs over its whole radius; only the steps within a half of the seam are
    // ever applied. A radius beyond any preview is cut to a million steps.
    const int32_t radius = std::clamp(tuning.fRadius, 1, 1 << 20);
    const int32_t reach = std::min(radius, positions);
    std::vector<double> tent(size_t(reach), 0);
    double tentSum = 0;
    for (int32_t k = 1; k < radius; ++k) {
        const double t = 1.0 - double(k) / double(radius);
        if (k < reach)
            tent[size_t(k)] = t;
        tentSum += t;
    }
    const double kernelSum = 1 + 2 * tentSum;

    std::vector<double> smoothed(size_t(positions) * 3);
    for (int32_t position = 0; position < positions; ++position) {
        const int32_t begin = position < middle ? 0 : middle, end = position < middle ? middle : positions;
        for (int32_t channel = 0; channel < 3; ++channel) {
            const size_t at = size_t(position) * 3 + size_t(channel);
            double sum = weighted[at], weightSum = weights[at];
            for (int32_t k = 1; k < reach; ++k) {
                if (position - k >= begin) {
                    sum += tent[size_t(k)] * weighted[at - size_t(k) * 3];
                    weightSum += tent[size_t(k)] * weights[at - size_t(k) * 3];
                }
                if (position + k < end) {
                    sum += tent[size_t(k)] * weighted[at + size_t(k) * 3];
                    weightSum += tent[size_t(k)] * weights[at + size_t(k) * 3];
                }
            }
            smoothed[at] = weightSum / kernelSum == 0 ? 0 : sum / kernelSum;
        }
    }
    return smoothed;
}

// Falls off linearly from 1 at the seam to 0 at the image's edge.
double SeamNearness(int32_t at, int32_t middle)
{
    return std::max(0.0, 1.0 - double(std::abs(at - middle)) / double(middle));
}

}   // namespace

int32_t SeamWindowStats(sSeamChannelStats stats[3], const uint16_t* image, int32_t width, int32_t height, int32_t x,
                        int32_t y, int32_t side)
{
    const int64_t minimum = int64_t(side) * side / 4;
    const int64_t halfWidth = width / 2, halfHeight = height / 2;
    // The window keeps to the quadrant of (x, y); that also keeps it inside the image.
    const int64_t rowFirst = std::max<int64_t>(int64_t(y) - side / 2, y < halfHeight ? 0 : halfHeight);
    const int64_t rowEnd = std::min<int64_t>(int64_t(y) - side / 2 + side, y < halfHeight ? halfHeight : height);
    const int64_t columnFirst = std::max<int64_t>(int64_t(x) - side / 2, x < halfWidth ? 0 : halfWidth);
    const int64_t columnEnd = std::min<int64_t>(int64_t(x) - side / 2 + side, x < halfWidth ? halfWidth : width);

    uint64_t sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
    int64_t count = 0;
    for (int64_t row = rowFirst; row < rowEnd; ++row)
        for (int64_t column = columnFirst; column < columnEnd; ++column) {
            const uint16_t* pixel = image + (size_t(row) * size_t(width) + size_t(column)) * 3;
            for (int32_t channel = 0; channel < 3; ++channel) {
                sum[channel] += pixel[channel];
                squares[channel] += uint64_t(pixel[channel]) * pixel[channel];
            }
            ++count;
        }

    for (int32_t channel = 0; channel < 3; ++channel) {
        sSeamChannelStats& out = stats[channel];
        out = sSeamChannelStats();
        if (count == 0)
            continue;
        const double s1 = double(sum[channel]), s2 = double(squares[channel]);
        out.fMean = s1 / double(count);
        // One sample has no spread; rounding may leave a tiny negative variance.
        if (count >= minimum && count >= 2) {
            const double variance = (s2 - out.fMean * s1) / double(count - 1);
            out.fDeviation = variance > 0 ? std::sqrt(variance) : 0;
        }
    }
    return int32_t(std::min<int64_t>(minimum, INT32_MAX));
}

void CorrectPreviewSeams(uint16_t* image, int32_t width, int32_t height)
{
    if (!image)
        return;
    const sSeamTuning tuning = ReadSeamTuning();
    const int32_t side = tuning.fSide;
    if (side < 2 || width <= side || height <= side)
        return;
    const int32_t halfWidth = width / 2, halfHeight = height / 2, offset = side / 2;

    // Measurements: above and below the horizontal seam for every column, left and right of the
    // vertical seam for every row. Row H/2 and column W/2 are left out of the second windows.
    struct sAt { int32_t x, y; };
    const tSideStats above = MeasureSide(image, width, height, side, width,
                                         [&](int32_t x) { return sAt{x, halfHeight - offset}; });
    const tSideStats below = MeasureSide(image, width, height, side, width,
                                         [&](int32_t x) { return sAt{x, halfHeight + offset + 1}; });
    const tSideStats left = MeasureSide(image, width, height, side, height,
                                        [&](int32_t y) { return sAt{halfWidth - offset, y}; });
    const tSideStats right = MeasureSide(image, width, height, side, height,
                                         [&](int32_t y) { return sAt{halfWidth + offset + 1, y}; });

    const std::vector<double> across = SmoothedDifferences(above, below, width, halfWidth, tuning);
    const std::vector<double> along = SmoothedDifferences(left, right, height, halfHeight, tuning);

    for (int32_t row = 0; row < height; ++row) {
        if ((height & 1) && row == halfHeight)
            continue;
        const double nearRow = SeamNearness(row, halfHeight);
        const double a = row < halfHeight ? 0.5 * nearRow : -0.5 * nearRow;
        double carry[3] = {0, 0, 0};
        uint16_t* pixel = image + size_t(row) * size_t(width) * 3;
        for (int32_t column = 0; column < width; ++column, pixel += 3) {
            const double nearColumn = SeamNearness(column, halfWidth);
            const double b = column < halfWidth ? 0.5 * nearColumn : -0.5 * nearColumn;
            // Where both seams are out of reach (the image's corner) nothing changes. The two
            // shifts add up rather than being averaged by nearColumn + nearRow: averaged, a step
            // across the seams kept up to half its height towards the image's centre and the
            // corners took half a seam's difference.
            if (!(nearColumn + nearRow > 0))
                continue;
            for (int32_t channel = 0; channel < 3; ++channel) {
                const double c = a * across[size_t(column) * 3 + size_t(channel)] +
                                 b * along[size_t(row) * 3 + size_t(channel)] + carry[channel];
                const double step = std::round(c);   // half away from zero
                const double value = std::clamp(double(pixel[channel]) + step, 0.0, 65535.0);
                pixel[channel] = uint16_t(value);
                carry[channel] = c - step;
            }
        }
    }
}

void SuppressColourSpikes(uint16_t* image, int32_t width, int32_t height)
{
    if (!image || width < 3 || height < 3)
        return;
    const size_t rowSamples = size_t(width) * 3;
    std::vector<uint16_t> result(image, image + rowSamples * size_t(height));
    for (int32_t row = 1; row + 1 < height; ++row)
        for (int32_t column = 1; column + 1 < width; ++column) {
            const size_t at = size_t(row) * rowSamples + size_t(column) * 3;
            int32_t base[3];
            double ratio[3];
            for (int32_t channel = 0; channel < 3; ++channel) {
                const uint16_t* centre = image + at + size_t(channel);
                const int32_t around = centre[-int64_t(rowSamples) - 3] + centre[-int64_t(rowSamples)] +
                                       centre[-int64_t(rowSamples) + 3] + centre[-3] + centre[3] +
                                       centre[rowSamples - 3] + centre[rowSamples] + centre[rowSamples + 3];
                base[channel] = around / 8 + 7;
                ratio[channel] = double(*centre) / double(base[channel]);
            }
            int32_t candidate = -1;
            for (int32_t channel = 0; channel < 3; ++channel)
                if (ratio[channel] > 1 && (candidate < 0 || ratio[channel] > ratio[candidate]))
                    candidate = channel;
            if (candidate < 0 || !(ratio[candidate] > 1.5 * ((ratio[0] + ratio[1] + ratio[2]) / 3)))
                continue;
            double others = 0;
            for (int32_t channel = 0; channel < 3; ++channel)
                if (channel != candidate)
                    others = std::max(others, ratio[channel]);
            const double limit = std::min(2.5, others);
            for (int32_t channel = 0; channel < 3; ++channel)
                if (ratio[channel] > limit)
                    result[at + size_t(channel)] = uint16_t(double(base[channel]) * limit);
        }
    std::copy(result.begin(), result.end(), image);
}
