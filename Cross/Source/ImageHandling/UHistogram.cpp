/*
 * Finds the level at which the running count of 256 bins, taken from the dark or the bright end,
 * passes a share of the total; both percent searches turn their argument into a fraction for one
 * common walk.
 */
#include "UHistogram.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {
constexpr double kDefaultFraction = 0.008;

double FractionOf(int8_t percent)
{
    return percent <= 0 ? kDefaultFraction : percent / 100.0;
}
}   // namespace

CHistogram::CHistogram()
{
    std::fill(std::begin(fBins), std::end(fBins), 0u);
}

CHistogram::~CHistogram() = default;

void CHistogram::SetBins(const uint32_t bins[256])
{
    std::copy(bins, bins + kBins, fBins);
}

uint32_t CHistogram::GetTotal() const
{
    uint32_t total = 0;
    for (uint32_t count : fBins)
        total += count;
    return total;
}

int32_t CHistogram::FindLowLevel(int8_t percent) const
{
    return FindLevel(true, FractionOf(percent));
}

int32_t CHistogram::FindHighLevel(int8_t percent) const
{
    return FindLevel(false, FractionOf(percent));
}

int32_t CHistogram::FindLevel(bool fromLow, double fraction) const
{
    // Single precision, as the levels have always been found: the limit of 1,000 counts at
    // 0.8 % is 8, not 7.
    const float product = float(fraction) * float(GetTotal());
    // A NaN or negative product becomes 0; converting a float beyond the uint32_t range would be
    // undefined.
    const uint32_t limit = !(product > 0) ? 0 : product >= 4294967295.0f ? UINT32_MAX : uint32_t(product);
    const int32_t step = fromLow ? 1 : -1;
    const int32_t end = fromLow ? kBins - 1 : 0;
    int32_t level = fromLow ? 0 : kBins - 1;
    uint64_t running = fBins[level];
    // Equality goes on: bins 5, 3, 1 with limit 8 give level 2. An empty histogram runs to the far
    // end.
    while (running <= limit && level != end) {
        level += step;
        running += fBins[level];
    }
    return level;
}
