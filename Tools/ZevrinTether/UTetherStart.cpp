#include "UTetherStart.h"

#include "UApplicationStart.h"
#include "UCameraProxyDirect.h"
#include "UDeviceManager.h"
#include "UFileReference.h"
#include "UPreferences.h"

void AttachTetherDeviceManager(sEngine& engine, CDeviceManager& manager, const std::string& captureFolder)
{
    manager.Rescan(false, nullptr);
    manager.SelectIndex(0);
    engine.fCameraProxy->SetDeviceManager(&manager);
    if (gPreferences)
        gPreferences->SetLastRecentCapture(gPreferences->AddRecent(
            CPreferences::kRecent, new CFileSpec(captureFolder.c_str()), CPreferences::kCaptureList));
}
