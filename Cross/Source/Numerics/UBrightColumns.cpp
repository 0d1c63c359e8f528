/*
 * Finds columns that stand out against their neighbours by reducing the image area to one robust
 * value per column and then working on that profile alone. DetectBrightColumns runs the chain in a
 * fixed order: ColumnProfile, HighPassProfile, ProfileStatistics, then a threshold derived from
 * the variance. Each step reads what the one before wrote, so a step that returns false ends the
 * detection. ColumnProfileFull, ColumnProfileRect and FlattenProfile are separate profile helpers
 * that this chain does not call.
 */
#include "UBrightColumns.h"

#include "UCameraPreferences.h"
#include "UGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {
constexpr uint16_t kDefaultBrightColumnFactor = 768;   // 3.0 in 1/256 units
constexpr int32_t kStatisticsLimit = 100;
constexpr uint16_t kLowestThreshold = 8;

uint16_t Median3(uint16_t a, uint16_t b, uint16_t c)
{
    // Clamps c between the smaller and the larger of a and b: for 5, 9, 7 the inner minimum is 7
    // and the outer maximum keeps 7.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

uint16_t Median5(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e)
{
    uint16_t v[5] = {a, b, c, d, e};
    // Only the middle element has to land in its sorted place, so a full sort is not needed.
    std::nth_element(v, v + 2, v + 5);
    return v[2];
}

uint16_t Saturate16(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

// Mean over rows first .. last (inclusive) of the median of the five samples around each row.
uint16_t MeanOfMedians5(const uint16_t* column, int64_t stride, int32_t first, int32_t last)
{
    uint64_t sum = 0;
    // The samples reach two rows beyond first and last, so callers must keep both at least two
    // rows inside the image. The range must hold at least one row, because its length is the
    // divisor below.
    for (int32_t r = first; r <= last; ++r) {
        const uint16_t* at = column + r * stride;
        sum += Median5(at[-2 * stride], at[-stride], at[0], at[stride], at[2 * stride]);
    }
    return uint16_t(sum / uint64_t(last - first + 1));
}
}   // namespace

bool ColumnProfile(const uint16_t* image, int32_t stride, const CXRect& area, uint16_t* profile)
{
    const int32_t height = area.fBottom - area.fTop;
    if (height < 15)
        return false;
    // Medians of row-triples down each column, medians of five of those, averaged over the
    // complete groups of five; a triple past the last complete group does not count.
    const int32_t groups = height / 15;
    for (int32_t x = area.fLeft; x < area.fRight; ++x) {
        // With 32 rows there are two groups covering 30 rows, and the last two rows have no
        // influence. The height check above guarantees at least one group for the division.
        uint32_t sum = 0;
        for (int32_t g = 0; g < groups; ++g) {
            uint16_t v[5];
            for (int32_t j = 0; j < 5; ++j) {
                const uint16_t* at = image + int64_t(area.fTop + 3 * (5 * g + j)) * stride + x;
                v[j] = Median3(at[0], at[stride], at[2 * int64_t(stride)]);
            }
            sum += Median5(v[0], v[1], v[2], v[3], v[4]);
        }
        profile[x - area.fLeft] = uint16_t(sum / uint32_t(groups));
    }
    return true;
}

void HighPassProfile(const uint16_t* profile, int32_t width, uint16_t* filtered)
{
    // The output is cleared before the profile is read, so the two arrays must not overlap.
    std::fill(filtered, filtered + std::max(width, 0), uint16_t(0));
    for (int32_t i = 2; i < width - 2; ++i) {
        // For 10, 10, 50, 10, 10 the median is 10 and the centre keeps an excess of 40. A bright
        // strip up to two columns wide leaves three ordinary values in the window and so keeps its
        // full excess.
        const uint16_t m = Median5(profile[i - 2], profile[i - 1], profile[i], profile[i + 1], profile[i + 2]);
        filtered[i] = profile[i] > m ? uint16_t(profile[i] - m) : 0;
    }
}

bool ProfileStatistics(const uint16_t* values, int32_t step, int32_t n, int32_t limit, uint16_t* mean,
                       uint16_t* variance)
{
    if (n < 3)
        return false;
    double sum = 0, sumSquares = 0;
    int32_t accepted = 0;
    for (int32_t i = 1; i < n - 1; ++i) {
        const uint16_t centre = values[int64_t(i) * step];
        const uint16_t m3 = Median3(values[int64_t(i - 1) * step], centre, values[int64_t(i + 1) * step]);
        const uint16_t difference = centre > m3 ? centre - m3 : m3 - centre;
        // Isolated spikes are left out here, so a strong defect does not inflate the variance and
        // with it the threshold.
        if (difference < limit) {
            sum += centre;
            sumSquares += double(centre) * centre;
            ++accepted;
        }
    }
    if (accepted < 2)
        return false;
    // The unrounded mean goes into the variance; the rounded one is only for output. Accepted
    // values 4 and 6 give m = 5 and (52 - 50) / 1 = 2.
    const double m = sum / accepted;
    *mean = Saturate16(std::llround(m));
    // A variance beyond 16 bits saturates rather than wrapping into a small number.
    *variance = Saturate16(std::llround((sumSquares - m * m * accepted) / (accepted - 1)));
    return true;
}

void DetectBrightColumns(const uint16_t* image, int32_t stride, const CXRect& area, uint16_t* profile,
                         uint16_t* filtered, uint16_t* variance, uint16_t* threshold, uint16_t* count)
{
    const int32_t width = area.fRight - area.fLeft;
    if (width < 1)
        return;
    std::vector<uint16_t> ownProfile, ownFiltered;
    if (!profile) {
        ownProfile.resize(size_t(width));
        profile = ownProfile.data();
    }
    if (!filtered) {
        ownFiltered.resize(size_t(width));
        filtered = ownFiltered.data();
    }
    if (!ColumnProfile(image, stride, area, profile))
        return;
    HighPassProfile(profile, width, filtered);
    uint16_t mean = 0;
    if (!ProfileStatistics(filtered, 1, width, kStatisticsLimit, &mean, variance))
        return;
    // The factor counts in 1/256 units: 768 with a variance of 10 gives a threshold of 30, and
    // small results are raised to kLowestThreshold.
    const uint32_t factor = gCameraPreferences ? gCameraPreferences->fBrightColumnFactor : kDefaultBrightColumnFactor;
    *threshold = std::max(Saturate16((int64_t(factor) * *variance) >> 8), kLowestThreshold);
    *count = 0;
    // Of two neighbouring columns above the threshold only the stronger stays reported (the
    // later one when they are equal); both are counted.
    for (int32_t i = 1; i < width; ++i) {
        // Starting at column 1 suffices because HighPassProfile leaves column 0 at zero.
        if (filtered[i] <= *threshold) {
            filtered[i] = 0;
            continue;
        }
        ++*count;
        // The left neighbour is tested after its own suppression. Excesses 20, 15, 18 above the
        // threshold therefore keep 20 and 18, which are not adjacent, while the count is 3.
        if (filtered[i - 1] != 0) {
            if (filtered[i] >= filtered[i - 1])
                filtered[i - 1] = 0;
            else
                filtered[i] = 0;
        }
    }
}

bool ColumnProfileFull(const uint16_t* image, int32_t width, int32_t height, uint16_t* profile)
{
    if (height < 5)
        return false;
    for (int32_t x = 0; x < width; ++x)
        profile[x] = MeanOfMedians5(image + x, width, 2, height - 3);
    return true;
}

bool ColumnProfileRect(const uint16_t* image, int32_t stride, const CXRect& area, uint16_t* profile)
{
    const int32_t height = area.fBottom - area.fTop;
    if (height < 5)
        return false;
    for (int32_t x = area.fLeft; x < area.fRight; ++x)
        profile[x - area.fLeft] = MeanOfMedians5(image + x, stride, area.fTop + 2, area.fBottom - 3);
    return true;
}

bool FlattenProfile(uint16_t* profile, int32_t n, int32_t window, int32_t level)
{
    if (window < 1 || int64_t(window) + 2 > n)
        return false;
    // Later windows still need the unlevelled values, so the medians read this copy while the
    // profile is overwritten.
    const std::vector<uint16_t> original(profile, profile + n);
    // Medians of three consecutive values; the last window start reads up to the final value.
    const auto median = [&](int32_t j) {
        return Median3(original[size_t(j)], original[size_t(std::min(j + 1, n - 1))],
                       original[size_t(std::min(j + 2, n - 1))]);
    };
    int32_t windowMean = 0;
    for (int32_t k = 0; k < n; ++k) {
        // With n = 5 and window = 2, positions 0 to 2 compute a mean and positions 3 and 4 reuse
        // the one from position 2.
        if (k < n - window) {
            int64_t sum = 0;
            for (int32_t j = k; j < k + window; ++j)
                sum += median(j);
            windowMean = int32_t(sum / window);
        }
        profile[k] = Saturate16(int64_t(original[size_t(k)]) + level - windowMean);
    }
    return true;
}

bool IsBigEndianHost()
{
    return false;
}
