#include "UApplicationStart.h"

#include "UCustomWhiteSelection.h"
#include "UDebugManager.h"
#include "UMessageFactoryMacNG.h"
#include "UPreferencesMacNG.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include <cstdlib>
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
    // The process's holder of the seam crops of stitched captures, gone with the process.
    static const bool holderMade = [] {
        CreateCwSmlHolder();
        std::atexit(DeleteCwSmlHolder);
        return true;
    }();
    (void)holderMade;
}

void StartPresets()
{
    if (!gSetupHandler)
        gSetupHandler = new CSetupHandler(nullptr);
    gSetupHandler->LoadItems(false);
}
