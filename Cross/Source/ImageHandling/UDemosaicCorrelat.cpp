#include "UDemosaicCorrelat.h"

#include "UDebugManager.h"

int32_t CDemosaicCorrelat::GetExtraMargin(int32_t moireLevel)
{
    switch (moireLevel) {
    case 0:
        return 0;
    case 1:
    case 2:
    case 3:
        return 16;
    case 4:
        return 24;
    case 5:
        return 32;
    default:
        DebugMessage("CDemosaicCorrelat::GetExtraMargin: moire level %d outside 0..5", moireLevel);
        return 32;
    }
}
