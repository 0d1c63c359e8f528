#pragma once
// Carries a capture's preview and the camera storage's image directory between the camera
// controller and a camera proxy as flat, self-contained byte buffers. The camera keeps one helper
// as its preview relay: the event poll processes the newest capture into the helper's record,
// and a proxy that runs apart from the camera takes it out through the preview buffer. The direct
// proxy calls the camera in-process and does not use the buffers.
//
// Preview buffer (sizes in bytes; P the preview's bytes, X the extra image's):
//   0        96   the record's head: which parts are present, the pair and the flag
//   96       304  the capture's settings, in the fixed layout of CCameraProxyHelper.cpp
//   400      P    the preview pixels (left as they are when the record has none)
//   400+P    X    the extra image, when the record has one
//   400+P+X  P    the second preview, when the record has one
// Image directory buffer: 32 bytes the directory's volume name, a 32-bit entry count n, then n
// file entries of 64 bytes: 36 + 64 n bytes.
#include "UCaptureHeader.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CCamera;
class CX12_ImageDirectory;

// A capture's preview as the relay hands it on. The pointers are the record's view of the parts;
// a record made by DeserializePreview points into the buffer it was read from (and its settings
// and pair at its own copies), so the buffer must outlive it.
struct sCapturePreview {
    const CCaptureSettings* fSettings = nullptr;    // sizes and kind of the preview, the capture's id
    const uint8_t* fPreview = nullptr;
    const uint8_t* fExtra = nullptr;
    const int32_t* fLinkedPair = nullptr;           // a (value, count) pair whose values travel along
    const uint8_t* fSecondPreview = nullptr;
    int32_t fPair[2] = {0, 0};                      // the pair's value and count, copied on serialising
    const uint8_t* fExtraAlias = nullptr;           // the extra image again
    uint8_t fValue = 0;                             // set by the camera when it makes the relay
    CCaptureSettings fOwnSettings;                  // what fSettings points at after a read

    // The settings to change: the record's own copy, taken from fSettings first when they lie
    // elsewhere; null without settings.
    CCaptureSettings* EditableSettings()
    {
        if (!fSettings)
            return nullptr;
        if (fSettings != &fOwnSettings) {
            fOwnSettings = *fSettings;
            fSettings = &fOwnSettings;
        }
        return &fOwnSettings;
    }
};

class CCameraProxyHelper {
public:
    static constexpr size_t kHeadBytes = 96;
    static constexpr size_t kSettingsBytes = 304;
    static constexpr size_t kPreviewOffset = kHeadBytes + kSettingsBytes;
    // Preview kind of 8-bit RGB (3 bytes a pixel); every other kind is 16-bit RGB (6 bytes).
    static constexpr uint8_t kEightBitPreview = 16;
    // Extra image bytes of an 8-bit preview: a 256-entry 16-bit RGB table.
    static constexpr size_t kEightBitExtraBytes = 1536;
    static constexpr size_t kDirectoryHeaderBytes = 32;
    static constexpr size_t kDirectoryHeadBytes = 36;
    static constexpr size_t kDirectoryEntryBytes = 64;
    // The preview buffer grows in whole steps of this many bytes.
    static constexpr size_t kBufferStep = size_t(1) << 20;

    // With a camera the helper's own record is made (zeroed).
    explicit CCameraProxyHelper(CCamera* camera);
    CCameraProxyHelper(const CCameraProxyHelper&) = delete;
    CCameraProxyHelper& operator=(const CCameraProxyHelper&) = delete;
    ~CCameraProxyHelper();

    sCapturePreview* GetRecord() const { return fRecord.get(); }
    CCamera* GetCamera() const { return fCamera; }

    // Takes the camera's next fetched capture with a preview (after the last one taken) into the
    // helper's record, the parts copied into the helper; true when one was taken.
    bool ProcessCapture();

    // The bytes the record takes in a preview buffer: 400 + P + X (+ P); 0 without a record.
    static size_t PreviewSize(const sCapturePreview* record);
    // The bytes of the preview pixels (P) and of the extra image (X, 0 without one) that the
    // record's settings give.
    static void PartSizes(const sCapturePreview& record, size_t& previewBytes, size_t& extraBytes);
    // The bits of a channel of the record's preview: 8 for the 8-bit kind, else 16; 0 without
    // pixels or settings.
    static int32_t BitDepth(const sCapturePreview& record);
    // Without a destination: `*length` becomes the size. With one: `*length` is its room; less
    // than the size gives 0x80C80007 and writes nothing, else the buffer is written and `*length`
    // becomes the size. Copies a linked pair into the record first. A missing record gives 0 and
    // a length of 0.
    static int32_t SerializePreview(sCapturePreview* record, uint8_t* destination, size_t* length);
    int32_t SerializeOwnPreview(uint8_t* destination, size_t* length);
    // Reads a record out of `size` bytes at `buffer`; answers the first byte after its data, or
    // null (the record cleared) when the buffer is shorter than the sizes it claims.
    static const uint8_t* DeserializePreview(sCapturePreview* record, const uint8_t* buffer, size_t size);

    // Serialises the record into the preview buffer, which grows in steps of 1 MiB; data not yet
    // handed out is overwritten (and that logged). 0 or the failure's code.
    int32_t CopyToPreviewBuffer(sCapturePreview* record);
    // Hands out the preview buffer: `*length` is the used length; with a destination whose room
    // (`*length` in) holds it, the data is copied and the buffer is empty again. 0x80C80001 when
    // the buffer is empty, 0x80C80007 when the room is too small.
    int32_t CopyPreviewBuffer(uint8_t* destination, size_t* length);
    size_t GetUsedLength() const { return fUsed; }
    size_t GetCapacity() const { return fCapacity; }

    // The image directory of the camera's protocol object into a buffer (length in/out as with
    // SerializePreview); 0 and no output without a protocol object or directory.
    int32_t ImageDirectoryToBuffer(uint8_t* destination, size_t* length);
    // Takes the volume name and the entries of `size` bytes at `buffer` into the directory;
    // 0x80C80001 (logged) when the size is not 36 + 64 times the buffer's count.
    static int32_t ImageDirectoryFromBuffer(CX12_ImageDirectory* directory, const uint8_t* buffer, size_t size);

private:
    CCamera* fCamera = nullptr;
    std::unique_ptr<sCapturePreview> fRecord;
    std::unique_ptr<uint8_t[]> fBuffer;
    size_t fUsed = 0;
    size_t fCapacity = 0;
    // The parts of the capture ProcessCapture took: preview, extra image.
    std::unique_ptr<uint8_t[]> fAuxiliary;
    int32_t fLastCaptureId = 0;
};
