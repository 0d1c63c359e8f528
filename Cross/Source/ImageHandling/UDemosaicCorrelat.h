#pragma once
// The correlation demosaic, which the development uses when moire removal is asked for.
// Stand-in: only the margin a moire level needs; replaced by the DemosaicCorrelat family.
#include <cstdint>

class CDemosaicCorrelat {
public:
    // The border, in pixels on every side, that a development grows its area by for a moire
    // level: 0 for level 0, 16 for 1 to 3, 24 for 4, 32 for 5. Levels outside 0..5 are a
    // caller's error; they log and get the largest margin, so no neighbourhood falls short.
    static int32_t GetExtraMargin(int32_t moireLevel);
};
