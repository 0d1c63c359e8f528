#include "UProgress.h"

void CProgress::Start(int32_t maximum, const char*, bool, bool)
{
    fMinimum = 0;
    fMaximum = maximum;
    fSubRangeStart = 0.0;
    fSubRangeEnd = 1.0;
    fRunning = true;
    fLastValue = 0.0;
}

void CProgress::Stop()
{
    fRunning = false;
}

void CProgress::SetFraction(double fraction)
{
    // The minimum and the width enter as unsigned 32-bit values; halves round away from zero.
    const double width = double(uint32_t(fMaximum) - uint32_t(fMinimum));
    double value = ((fSubRangeEnd - fSubRangeStart) * fraction + fSubRangeStart) * width
                   + double(uint32_t(fMinimum));
    value += value >= 0 ? 0.5 : -0.5;
    const int32_t rounded = int32_t(value);
    fLastValue = rounded;
    SetValue(rounded);
}
