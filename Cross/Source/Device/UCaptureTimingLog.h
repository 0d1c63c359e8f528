#pragma once
// The stages each tethered capture passes on its way from the camera back to a saved file, with
// the time it reached each: detection by the poll, header and data read, capture slot, preview,
// capture into the document, write and hand-over to the workflow. The table is a ring of 256
// entries that overwrites the oldest. It takes no lock: the markers run on several threads, and
// each writes only fields that are still 0, so that a late or repeated call never moves a stage.
#include "USystemHelpers.h"

#include <cstdint>

struct sCaptureTiming {
    int32_t fSlot = 0;
    int32_t fCaptureSlot = 0;
    int32_t fImageId = 0;
    int32_t fDetected = 0;
    int32_t fReadHeader = 0;
    int32_t fReadStart = 0;
    int32_t fReadDone = 0;
    int32_t fShowPreviewStart = 0;
    int32_t fShowPreviewDone = 0;
    int32_t fReadyForCapture = 0;
    int32_t fWaitWrite = 0;
    int32_t fInputWait = 0;
    int32_t fCaptureStart = 0;
    int32_t fCaptureDone = 0;
    int32_t fWriteRest = 0;
    int32_t fFlowStart = 0;
    int32_t fFlowDone = 0;
    int32_t fExtra[16] = {};
    int32_t fExtraCount = 0;
    char fText[16] = {};
};

class CCaptureTimingLog {
public:
    static constexpr int32_t kEntries = 256;
    static constexpr int32_t kMaxExtra = 16;

    void Init(tTimeSource timeSource);
    // A new entry for the capture in the device's image slot, detected now.
    void AddEntry(int32_t slot, int32_t imageId);
    // The entry of an image id, newest first, or -1. An id of 0 or below finds, among the entries
    // of slot -id, the one with the largest image id.
    int32_t FindEntry(int32_t imageId) const;
    const sCaptureTiming* GetEntry(int32_t index) const;
    int32_t GetCount() const { return fCount; }

    void MarkReadHeader(int32_t imageId);
    void MarkRead(int32_t imageId, int32_t start);
    void SetCaptureSlot(int32_t imageId, int32_t slot);
    void MarkShowPreview(int32_t imageId, int32_t start);
    void MarkReadyForCapture(int32_t imageId);
    void SetWaitWrite(int32_t imageId, int32_t duration);
    void SetInputWait(int32_t imageId, int32_t duration);
    void MarkCapture(int32_t imageId, int32_t start);
    // A longer text is cut to 15 characters.
    void SetText(int32_t imageId, const char* text);
    // Appends as many values as there is room for, less the detection time when `relative`.
    void AppendValues(int32_t imageId, const int32_t* values, int32_t count, bool relative);
    // The newest captured entry not yet written / written entry not yet handed on.
    void MarkWriteRest();
    void MarkFlow(int32_t start);

    // The column header, tab-separated; false (and nothing copied) before the first entry.
    // `text` needs kHeaderSize bytes.
    static constexpr int32_t kHeaderSize = 197;
    bool GetHeaderLine(char* text) const;
    // One entry as a tab-separated line; false without that entry. `text` needs room for 400
    // characters.
    bool FormatEntry(char* text, int32_t size, int32_t imageId) const;

private:
    int32_t Now() const;
    int32_t Newest() const;
    sCaptureTiming* Find(int32_t imageId);

    int32_t fCount = 0;
    sCaptureTiming fEntries[kEntries];
    tTimeSource fTimeSource = nullptr;
};
