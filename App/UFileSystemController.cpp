#include "UFileSystemController.h"

#include "UPlatformStrings.h"
#include "UPreferences.h"

QString FileSystemController::destination() const
{
    const CFileSpec* captures =
        gPreferences ? gPreferences->GetRecent(CPreferences::kRecent, 0, CPreferences::kCaptureList) : nullptr;
    return captures ? NSStringFromFileSpec(*captures) : QString();
}
