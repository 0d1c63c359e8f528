// Exposure steering and focus measurement of CCD live video.
#include "UVideoCamera.h"

double CVideoCamera::EstimateExposure(const uint16_t*, int32_t)
{
    return 1.0;
}

void CVideoCamera::SteerExposure(const uint16_t*) {}

double CVideoCamera::MeasureFocusRaw(const uint16_t*, int32_t, int32_t, int32_t, int32_t)
{
    return 0;
}

double CVideoCamera::MeasureFocusRgb(const float*, int32_t, int32_t, const Matrix2x1&, int32_t)
{
    return 0;
}

bool CVideoCamera::CompareFocusPatch(const uint16_t*, int32_t, int32_t, int32_t, int32_t)
{
    return false;
}

sFocusValue CVideoCamera::MeasureFocus(const Matrix2x1&, int32_t, int32_t, bool* changed, const float*)
{
    if (changed)
        *changed = false;
    return sFocusValue();
}

bool CVideoCamera::GetFocus(double* peak, const Matrix2x1&, int32_t, int32_t)
{
    if (peak)
        *peak = 0;
    return false;
}
