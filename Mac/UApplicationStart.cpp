#include "UApplicationStart.h"

#include "UDebugManager.h"
#include "UMessageFactoryMacNG.h"
#include "UPreferencesMacNG.h"
#include "UStreamFactory.h"

void StartFoundation()
{
    CreateStreamFactory();
    CreateMessageFactory();
    StartApplicationLog(kApplicationLogName);
    CreatePreferences();
}
