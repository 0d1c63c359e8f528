#include "UHwPreviewCorrection.h"

int32_t SeamWindowStats(sSeamChannelStats stats[3], const uint16_t*, int32_t, int32_t, int32_t, int32_t, int32_t side)
{
    for (int32_t channel = 0; channel < 3; ++channel)
        stats[channel] = sSeamChannelStats();
    return side * side / 4;
}

void CorrectPreviewSeams(uint16_t*, int32_t, int32_t) {}

void SuppressColourSpikes(uint16_t*, int32_t, int32_t) {}
