#include "UDevelopmentSequences.h"

#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "URawCrop.h"

// The stages join the sequences with the development itself; until then a record passes
// through none of them.
bool DevelopSingleShot(sDevelopment&)
{
    return true;
}

bool DevelopMultiShot(sDevelopment& development)
{
    const int32_t shots = development.fCrop->fShotCount;
    if (shots != 4 && shots != 6 && shots != 16) {
        DebugMessage("unknown Capture using %d shots", shots);
        return false;
    }
    return true;
}
