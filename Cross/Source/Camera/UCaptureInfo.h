#pragma once
// What the camera controller knows of the capture under way: the raw document it goes into, the
// raw buffer that holds its data and how it ended. The controller fills it when a capture begins
// and when it ends; the card-back shot code and the capture-file writing read the document and
// the buffer, and the camera proxy reports the status. Neither the document nor the buffer is
// owned.
#include <cstdint>

class CRawImageBuffer;
class CRawImageFile;

class CCaptureInfo {
public:
    // Status values: under way, done, a shot of a multi-shot capture is missing, the raw buffer
    // holds no valid data.
    static constexpr int32_t kStatusRunning = 1;
    static constexpr int32_t kStatusDone = 2;
    static constexpr int32_t kStatusShotMissing = 8;
    static constexpr int32_t kStatusNoValidData = 9;

    explicit CCaptureInfo(CRawImageFile* document) : fDocument(document) {}
    virtual ~CCaptureInfo() {}

    // The start of a capture: the document, status running, no raw buffer until it is set.
    void Begin(CRawImageFile* document)
    {
        fDocument = document;
        fStatus = kStatusRunning;
        fRawBuffer = nullptr;
    }
    void SetStatus(int32_t status) { fStatus = status; }
    int32_t GetStatus() const { return fStatus; }
    CRawImageFile* GetDocument() const { return fDocument; }
    void SetRawBuffer(CRawImageBuffer* buffer) { fRawBuffer = buffer; }
    CRawImageBuffer* GetRawBuffer() const { return fRawBuffer; }

private:
    CRawImageFile* fDocument;
    int32_t fStatus = kStatusRunning;
    CRawImageBuffer* fRawBuffer = nullptr;
};
