#include "UApplicationStart.h"

#include "UDebugManager.h"
#include "UMessageFactoryMacNG.h"
#include "UPreferencesMacNG.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include <string>

void StartFoundation()
{
    CreateStreamFactory();
    CreateMessageFactory();
    StartApplicationLog(kApplicationLogName);
    std::string lowQuality = kAllowLowQualityKey;   // this application always runs with it set
    if (gDebugManager)
        gDebugManager->SetKey(lowQuality, false, 1);
    CreatePreferences();
}

void StartPresets()
{
    if (!gSetupHandler)
        gSetupHandler = new CSetupHandler(nullptr);
    gSetupHandler->LoadItems(false);
}
