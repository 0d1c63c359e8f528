#include "UGradientDirections.h"

#include "UGradientInterpolate.h"

#include <algorithm>

sGradientThresholds GetGradientThresholds(const int16_t primary[8], const int16_t companion[8], int16_t primaryFloor,
                                          int16_t companionFloor)
{
    int16_t maxG = 0, minG = 32767, maxH = 0, minH = 32767;
    for (int32_t k = 0; k < 8; ++k) {
        maxG = std::max(maxG, primary[k]);
        minG = std::min(minG, primary[k]);
        maxH = std::max(maxH, companion[k]);
        minH = std::min(minH, companion[k]);
    }
    // Shifts are arithmetic: a negative minimum stays negative.
    const int32_t range = (maxG >> 1) - (minG >> 1);
    int16_t primaryThreshold = int16_t(3 * (minG >> 1) + 8 + (range >> 2) - (range >> 4));
    int16_t companionThreshold = int16_t(8 + (maxH >> 1) + 2 * (minH >> 1));
    primaryThreshold = std::max(primaryThreshold, primaryFloor);
    companionThreshold = std::max(companionThreshold, companionFloor);
    return {primaryThreshold, companionThreshold, std::max(maxG, maxH)};
}

int32_t ChooseGradientDirections(const int16_t primary[8], const int16_t companion[8],
                                 const sGradientThresholds& thresholds, bool fallBack)
{
    int32_t mask = 0, count = 0;
    for (int32_t k = 0; k < 8; ++k) {
        if (primary[k] < thresholds.fPrimary && companion[k] < thresholds.fCompanion) {
            mask |= 1 << k;
            ++count;
        }
    }
    if (count == 0 && fallBack) {
        for (int32_t k = 0; k < 8; ++k) {
            if (primary[k] < thresholds.fPrimary) {
                mask |= 1 << k;
                ++count;
            }
        }
    }
    return count == 0 ? 0 : mask | count << 8;
}

int32_t SelectGradientDirections(const CGradientInterpolate& interpolator, const int16_t primary[8],
                                 const int16_t companion[8], int16_t& maxOut)
{
    const sGradientThresholds thresholds = GetGradientThresholds(primary, companion, interpolator.GetDetailFloor(),
                                                                 interpolator.GetRawFloor());
    maxOut = thresholds.fMaximum;
    const int32_t chosen = ChooseGradientDirections(primary, companion, thresholds, true);
    return chosen == 0 ? kAllDirections : chosen;
}
