// Rendering of a CCD live-video frame: reordering into sensor order, dark references, demosaic,
// colour and tone.
#include "UVideoCamera.h"

#include "UCamera.h"
#include "URawImageBuffer.h"

uint16_t* CVideoCamera::GetFrameData(int32_t)
{
    return nullptr;
}

void CVideoCamera::RenderRaw(const uint16_t*, int32_t, float*, int32_t, int32_t) {}

void CVideoCamera::ApplyColorAndTone(float*, int32_t, int32_t) {}

bool CVideoCamera::RenderFrame(float*, int32_t*, int32_t*, float*)
{
    return false;
}

bool CVideoCamera::RenderFrame16(uint16_t*, int32_t*, int32_t*, uint16_t*)
{
    return false;
}

void CVideoCamera::SetWhiteBalancePoint(const Matrix2x1&) {}

void CVideoCamera::MarkColumnsFromRow(const uint16_t*, int32_t) {}

CXPoint CVideoCamera::MapPointToSensor(const Matrix2x1& point, int32_t window)
{
    int32_t left = fActiveArea.fLeft, width = fActiveArea.GetWidth(), height = fActiveArea.GetHeight();
    if (window >= 0 && window < 3) {
        const sLiveVideoParameters& p = Current().fParameters;
        left = p.fWindowLefts[window];
        width = p.fWindowWidths[window];
        height = p.fWindowHeights[window];
    }
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    const int32_t rotation = raw ? raw->GetRotation() : 0;
    const double px = point.fX, py = point.fY;
    switch (rotation) {
    case 90:
        return CXPoint(int32_t(left + width * py), int32_t(height - 1 - height * px));
    case 180:
        return CXPoint(int32_t(left + width - 1 - width * px), int32_t(height - 1 - height * py));
    case 270:
        return CXPoint(int32_t(left + width - 1 - width * py), int32_t(height * px));
    default:
        return CXPoint(int32_t(left + width * px), int32_t(height * py));
    }
}
