#include "URawImageFileController.h"

#include "UFileReference.h"
#include "UMutex.h"

CRawImageFileController::CRawImageFileController(CXMutex* mutex)
    : fPreviewCache(std::make_unique<CImageCacheTemplate<unsigned char>>(kPreviewCacheName, mutex,
                                                                         kPreviewBytesPerPixel, kPreviewCacheCapacity))
{
}

CRawImageFileController::~CRawImageFileController() = default;

void CRawImageFileController::AddListener(tCallback callback, void* userData)
{
    fListeners.push_back({callback, userData});
}

void CRawImageFileController::RemoveListener(void* userData)
{
    for (auto entry = fListeners.begin(); entry != fListeners.end(); ++entry)
        if (entry->fUserData == userData) {
            fListeners.erase(entry);
            return;
        }
}

void CRawImageFileController::NotifyListeners(int32_t event, const CFileSpec& fileSpec, void* data, void* sender)
{
    // By index, and the end read again after each call: a callback may append listeners (which
    // moves the vector), and those are reached in this pass.
    for (size_t i = 0; i < fListeners.size(); ++i) {
        const sListener entry = fListeners[i];
        if (entry.fUserData == sender || !entry.fCallback)
            continue;
        entry.fCallback(event, fileSpec, data, sender, entry.fUserData);
    }
}
