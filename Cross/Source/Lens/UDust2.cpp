#include "UDust2.h"

#include "UDebugManager.h"
#include "UGeometry.h"
#include "URawCrop.h"

int32_t RemoveDustRaw(sRawCrop* crop, uint16_t*, const CXRect& rect)
{
    if (crop && !crop->fDustPoints.empty())
        DebugMessage("RemoveDustRaw: dust removal is not built; %d dust points left in %d x %d pixels",
                     int32_t(crop->fDustPoints.size()), rect.GetWidth(), rect.GetHeight());
    return 0;
}
