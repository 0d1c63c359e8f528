#include "UApplicationStart.h"

#include "UDebugManager.h"
#include "UMessageFactoryMacNG.h"
#include "UPreferencesMacNG.h"
#include "UStreamFactory.h"

#include <string>

void StartFoundation()
{
    CreateStreamFactory();
    CreateMessageFactory();
    StartApplicationLog(kApplicationLogName);
    std::string lowQuality = kAllowLowQualityKey;   // the application allows low-quality previews
    if (gDebugManager)
        gDebugManager->SetKey(lowQuality, false, 1);
    CreatePreferences();
}
