// The finishing of captures and the deferred writes of their raw data.
#include "UCaptureManager.h"

int32_t CCaptureManager::Capture(CRawImageFile* document, CCamera* camera, CProgress* progress,
                                 uint16_t* previewDestination, sCaptureTimes* timing, bool flag)
{
    return -1;
}

bool CCaptureManager::WaitForWrite(uint32_t* result, CFileSpec* fileSpecOut, CWrittenFileListener* listener, bool wait)
{
    if (result)
        *result = 0x00C80005;
    return fPendingRecord == nullptr;
}

bool CCaptureManager::WriteCapture(const CFileSpec& file, CWrittenFileListener* listener, const sRawWriteBlock* extra)
{
    return false;
}

void CCaptureManager::ReleaseOlder(int32_t id, bool skip)
{
}
