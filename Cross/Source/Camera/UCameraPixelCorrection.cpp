#include "UCameraPixelCorrection.h"

void CCameraPixelCorrection::SetColorTemperature(int32_t temperature, bool normalize, double tint)
{
    if (temperature == 0)
        return;
    fColorTemperature = temperature;
    fNormalize = normalize;
    fTint = tint;
}
