#pragma once
// Tells the parties that show or change raw documents that one of them changed, and keeps the
// 8-bit previews of documents in memory under their full paths. Whoever changes a document
// notifies with an event code; the party that made the change is never told of it.
#include "UImageCache.h"

#include <cstdint>
#include <memory>
#include <vector>

class CFileSpec;
class CXMutex;

class CRawImageFileController {
public:
    // The event codes.
    static constexpr int32_t kEventAdjustmentsChanged = 1;   // a document's adjustments or data
    static constexpr int32_t kEventRenamed = 2;
    static constexpr int32_t kEventRemovedFromBrowser = 3;
    static constexpr int32_t kEventCurrentSettingChanged = 4;
    static constexpr int32_t kEventApprovalChanged = 5;
    static constexpr int32_t kEventXMPChanged = 6;
    static constexpr int32_t kEventFurtherChange = 7;   // further change of the apply and undo jobs

    // Settings of the 8-bit preview cache.
    static constexpr const char* kPreviewCacheName = "8 bit Preview";
    static constexpr int16_t kPreviewBytesPerPixel = 3;
    static constexpr uint32_t kPreviewCacheCapacity = 400000000;

    using tCallback = void (*)(int32_t event, const CFileSpec& fileSpec, void* data, void* sender, void* userData);

    // The preview cache takes the mutex and deletes it with itself.
    explicit CRawImageFileController(CXMutex* mutex);
    CRawImageFileController(const CRawImageFileController&) = delete;
    CRawImageFileController& operator=(const CRawImageFileController&) = delete;
    virtual ~CRawImageFileController();

    // Appends an entry; one user data may be registered more than once.
    void AddListener(tCallback callback, void* userData);
    // Removes the first entry of that user data, if any; the others keep their order.
    void RemoveListener(void* userData);
    // Calls every entry in registration order, except those whose user data is the sender.
    // Entries a callback adds are called in the same pass. The list has no lock of its own:
    // callbacks run on the notifying thread.
    void NotifyListeners(int32_t event, const CFileSpec& fileSpec, void* data, void* sender);

    // Keyed by the documents' full paths, 3 bytes a pixel by default.
    CImageCacheTemplate<unsigned char>& GetPreviewCache() { return *fPreviewCache; }
    size_t GetListenerCount() const { return fListeners.size(); }

private:
    struct sListener {
        tCallback fCallback;
        void* fUserData;
    };
    std::vector<sListener> fListeners;   // in registration order
    std::unique_ptr<CImageCacheTemplate<unsigned char>> fPreviewCache;
};
