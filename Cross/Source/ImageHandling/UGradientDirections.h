#pragma once
// Which of the eight directions of a sample are smooth enough to interpolate along, from a
// primary and a companion set of gradients. The interpolator averages the candidates of the
// chosen directions and divides by the count this answers.
//
// Direction code: bits 0-7 the chosen directions (0 N, 1 E, 2 S, 3 W, 4 NE, 5 SE, 6 SW, 7 NW in
// the gradient interpolators), bits 8-11 their count; 0x08FF (all eight) when none qualifies.
#include <cstdint>

class CGradientInterpolate;

constexpr int32_t kAllDirections = 0x08FF;

// The two thresholds of a gradient pair set. All arithmetic is on signed 16-bit values, so a
// threshold above 32,767 wraps negative and the floor takes its place.
struct sGradientThresholds {
    int16_t fPrimary;       // a direction's primary gradient must lie below this
    int16_t fCompanion;     // and its companion gradient below this
    int16_t fMaximum;       // the larger of the two sets' maxima, at least 0
};
sGradientThresholds GetGradientThresholds(const int16_t primary[8], const int16_t companion[8], int16_t primaryFloor,
                                          int16_t companionFloor);

// The directions passing both tests; `fallBack` then takes those passing the primary test
// alone when none passes both. The code, or 0 when nothing is chosen.
int32_t ChooseGradientDirections(const int16_t primary[8], const int16_t companion[8],
                                 const sGradientThresholds& thresholds, bool fallBack);

// The selection of the interpolator, with its two floors and the fall-back to the primary test;
// the larger of the two sets' maxima goes to `maxOut`.
int32_t SelectGradientDirections(const CGradientInterpolate& interpolator, const int16_t primary[8],
                                 const int16_t companion[8], int16_t& maxOut);
