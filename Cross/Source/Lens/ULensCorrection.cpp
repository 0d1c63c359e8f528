#include "ULensCorrection.h"

#include "UDebugManager.h"
#include "UGeometry.h"

#include <atomic>

namespace {

std::atomic<bool> gSaidNotBuilt{false};

void SayNotBuilt()
{
    if (!gSaidNotBuilt.exchange(true))
        DebugLog("CLensCorrection - tilt/shift lens correction is not built; the image is left uncorrected");
}

}   // namespace

CLensCorrection::CLensCorrection(int32_t, CLensInfo*, uint32_t flags, int32_t, int32_t, int32_t, int32_t)
    : fFlags(flags)
{
}

CLensCorrection::~CLensCorrection() = default;

void CLensCorrection::CorrectBayer(uint16_t*, const CXRect&, const CXRect&)
{
    SayNotBuilt();
}

void CLensCorrection::CorrectRGB(uint16_t*, const CXRect&, const CXRect&, double)
{
    SayNotBuilt();
}

void CLensCorrection::CorrectRGBArea(uint16_t*, const CXRect&, const CXRect&, double)
{
    SayNotBuilt();
}

void CLensCorrection::GetSourceRect(CXRect& source, const CXRect& destination) const
{
    source = destination;
}

int32_t CLensCorrection::GetMarginSize() const
{
    return 6;
}

bool ApplyLensCorrectionRGB(uint16_t*, int32_t, int32_t, int32_t, CLensInfo*, uint32_t, float, double, int32_t)
{
    SayNotBuilt();
    return true;
}
