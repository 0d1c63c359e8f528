// The controller's capture previews: a back's preview of each capture inserted into the raw
// buffer's preview, the choice of the next preview from the fetcher and the capture manager, the
// preview target and size the workflow sets, and the link to the live-video processor.
#include "UCamera.h"

#include "UCameraHW.h"
#include "UCameraProxyHelper.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureFlow.h"
#include "UCaptureHeader.h"
#include "UCaptureManager.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UImageData.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "URawCaptureInfo.h"
#include "URawHardwarePreview.h"
#include "URawTiffHeader.h"
#include "UStreamedShotCorrection.h"
#include "UVideoCamera.h"
#include "UVideoCameraCMos.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr uint8_t kEightBitPreview = 16;   // the header's preview kind of an 8-bit RGB preview
constexpr int32_t kReasonInvalidated = 4;

bool IsEightBit(const CCaptureSettings& header)
{
    return header.fPreviewType == kEightBitPreview;
}

// 256 entries of three 16-bit values, 1536 bytes in all: the size given for a tone table in the
// companion slot of an 8-bit preview.
constexpr size_t kToneTableBytes = 256 * 3 * sizeof(uint16_t);

// The bytes of a fetched capture's preview block: the header reader makes it 6 bytes a pixel.
size_t FetchedPreviewBytes(const CCaptureHeader& header)
{
    // The cast comes first so that the whole product is worked out in size_t. A 100 x 80 preview
    // gives 48000 bytes; a header without preview data gives 0.
    const CCaptureSettings& settings = header.GetSettings();
    return header.GetPreviewData() ? size_t(settings.fPreviewWidth) * settings.fPreviewHeight * 6 : 0;
}

bool AreUsableGains(const double gains[3])
{
    // The test is written as a negated "inside the range", so a NaN gain fails it too. The limits
    // 0.01 and 100 themselves are refused, and so is a gain set left at zero.
    for (int32_t c = 0; c < 3; ++c)
        if (!(gains[c] > 0.01 && gains[c] < 100.0))
            return false;
    return true;
}

// Appends to a trace text of `size` bytes, cutting what does not fit.
void AppendText(char* text, int32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendText(char* text, int32_t size, const char* format, ...)
{
    if (!text || size < 1)
        return;
    // The text must already end in a zero byte, which is why ShowFetchedPreviews empties it before
    // the first append. With size 8 and "ab" present, vsnprintf gets 6 bytes: at most five more
    // characters and the terminator.
    const size_t used = std::strlen(text);
    if (used + 1 >= size_t(size))
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, size_t(size) - used, format, arguments);
    va_end(arguments);
}

}   // namespace

void sPreviewRelayDeleter::operator()(CCameraProxyHelper* relay) const
{
    delete relay;
}

CProgress* CCamera::GetProgress() const
{
    // The progress of a running capture flow goes before the camera's own. The cast gives null
    // when the image data has no flow or one of another type, and the camera's own progress is
    // then the answer.
    if (fImageData)
        if (auto* flow = dynamic_cast<CCaptureFlow*>(fImageData->fCaptureFlow))
            if (CProgress* progress = flow->GetProgress())
                return progress;
    return fProgress;
}

// Works in two ways. With a record from the caller it only fills that record; inserting and
// destroying it is then the caller's part, as in InsertPendingPreview. Without one it fills a
// local record, inserts it and destroys it before returning, so the insertion cannot keep pointers
// into the record's own tone table.
void CCamera::ShowPreview(const CCaptureSettings* header, int32_t value, const uint8_t* samples,
                          const uint16_t* second, sHardwarePreview* record, bool flag, size_t sampleBytes,
                          size_t secondBytes)
{
    if (!header)
        return;
    const uint32_t t0 = GetMilliseconds();
    sHardwarePreview local;
    sHardwarePreview& filled = record ? *record : local;
    ShowPreviewStep1(header, value, samples, second, filled, sampleBytes, secondBytes);
    if (!record) {
        if (fRawBuffer)
            fRawBuffer->InsertHardwarePreview(local, flag);
        if (!flag)
            fLastPreviewTime = GetMilliseconds();
        DestroyPreviewRecord(local);
    }
    const int32_t id = int32_t(header->fImageIdLow);
    if (IsDebugKeySet("capturetiming"))
        DebugMessage("ShowPreview(%d %s) Time=%.3f (%.3f)", id, samples ? "Real" : "Dummy", t0 / 1000.0,
                     (GetMilliseconds() - t0) / 1000.0);
    // The log gets the time taken on entry, before the record was filled and inserted, not the
    // time at which the preview was done.
    if (CCaptureTimingLog* log = fHW ? fHW->GetTimingLog() : nullptr)
        log->MarkShowPreview(id, int32_t(t0));
}

void CCamera::ShowPreviewStep1(const CCaptureSettings* header, int32_t value, const uint8_t* samples,
                               const uint16_t* second, sHardwarePreview& record, size_t sampleBytes,
                               size_t secondBytes)
{
    record.fCalibrationValues = nullptr;
    record.fGainMap = nullptr;
    // A record may be filled again, so a tone table from an earlier filling is freed first. On
    // entry fOwnedBuffer must therefore be null or an array from new[].
    delete[] record.fOwnedBuffer;
    record.fOwnedBuffer = nullptr;
    record.fHalfGains[0] = record.fHalfGains[1] = 0x8000;
    record.fHeader = header;
    record.fValue = value;
    record.fPixels = samples;
    record.fCompanion = second;
    record.fPixelBytes = record.fCompanionBytes = 0;
    if (!header)
        return;
    // What the blocks hold, for the insertion to refuse a header that asks for more.
    const size_t headerPixels = size_t(header->fPreviewWidth) * header->fPreviewHeight * (IsEightBit(*header) ? 3 : 6);
    // The companion block means two things: the tone table of an 8-bit preview, or the dark data,
    // at 6 bytes a pixel, of the other kinds.
    const size_t headerSecond = IsEightBit(*header)
                                    ? kToneTableBytes
                                    : size_t(header->fExtraDarkWidth) * header->fExtraDarkHeight * 6;
    // kBlocksAsHeader stands for a caller that gives no size; the size the header implies is then
    // taken. A missing block counts 0 bytes whatever size was passed. For 100 x 80 the header
    // implies 24000 bytes at 8 bits and 48000 otherwise.
    record.fPixelBytes = samples ? (sampleBytes == kBlocksAsHeader ? headerPixels : sampleBytes) : 0;
    record.fCompanionBytes = second ? (secondBytes == kBlocksAsHeader ? headerSecond : secondBytes) : 0;
    // The samples arrive in this host's byte order.

    CMorvaneCFCalibration* calibration = fStreamedCorrection ? fStreamedCorrection->GetCalibration() : nullptr;
    if (calibration) {
        // An 8-bit preview is drawn through a tone table: without one of its own it gets the
        // calibration's. (A fast preview's companion is dark data; a 16-bit preview has none.)
        if (IsEightBit(*header) && !second) {
            // release() hands the array to the record. fOwnedBuffer keeps it apart from a
            // companion lent by the caller, so DestroyPreviewRecord frees only the table made
            // here.
            record.fOwnedBuffer = CMorvaneCFCalibration::GetPreviewToneCurve().release();
            record.fCompanion = record.fOwnedBuffer;
            record.fCompanionBytes = record.fOwnedBuffer ? kToneTableBytes : 0;
        }
        record.fCalibrationValues = calibration->GetPreviewOffsets();
        calibration->GetPreviewChannelRatio(record.fHalfGains[0], record.fHalfGains[1]);
        // The map's first two values are its columns and rows; the pixels' gains follow.
        const int16_t* map = calibration->GetPreviewShading(header->fPreviewWidth, header->fPreviewHeight);
        // The pointer lies two values inside the calibration's map and is no start of an
        // allocation, so delete[] must not get it. A record filled here must not have fOwnsParts
        // set.
        record.fGainMap = map ? map + 2 : nullptr;
    }
    // These gains last only for an 8-bit preview, which returns below; for other kinds each branch
    // at the end replaces them.
    for (int16_t c = 0; c < 3; ++c)
        record.fGains[c] = GetCalibrationGain(c);

    // ShowFetchedPreviews goes on from this id, so it has to be set for each preview shown,
    // whatever its kind.
    fLastPreviewId = int32_t(header->fImageIdLow);
    if (fImageData)
        if (auto* flow = dynamic_cast<CCaptureFlow*>(fImageData->fCaptureFlow)) {
            // The object ends with this block, so the flow can use the pointer only during the
            // call.
            const CRawCaptureInfo source(*header, 1.0);
            flow->SetCaptureSourceInfo(&source);
        }
    DebugMessage("ShowPreview(%d) %d x %d (%d x %d)", fLastPreviewId, header->fPreviewWidth, header->fPreviewHeight,
                 header->fExtraDarkWidth, header->fExtraDarkHeight);

    if (IsEightBit(*header))
        return;
    // The camera's gains win over the header's. If they are unusable, say all 0, and the header
    // has 2.0, 1.0, 1.5, those go into the record and also become the camera's gains, which later
    // previews then use even when their headers differ.
    if (AreUsableGains(fCameraRGBGain)) {
        std::memcpy(record.fGains, fCameraRGBGain, sizeof record.fGains);
    } else if (AreUsableGains(header->fNeutralGains)) {
        std::memcpy(record.fGains, header->fNeutralGains, sizeof record.fGains);
        std::memcpy(fCameraRGBGain, header->fNeutralGains, sizeof fCameraRGBGain);
        fCameraRGBGainMeasured = true;
    } else {
        // The neutral gains are not stored in the camera, so the next preview looks for usable
        // ones again.
        record.fGains[0] = record.fGains[1] = record.fGains[2] = 1.0;
        DebugMessage("CCamera::ShowPreviewStep1 - cameraRGBGain");
    }
}

// Second half of ShowPreview for a record the caller filled. The record is not freed here; the
// caller still has to call DestroyPreviewRecord.
void CCamera::InsertPreview(sHardwarePreview& record, bool flag)
{
    if (fRawBuffer)
        fRawBuffer->InsertHardwarePreview(record, flag);
    if (!flag)
        fLastPreviewTime = GetMilliseconds();
}

void CCamera::ShowCFShotPreview(const uint8_t* data, uint32_t length)
{
    if (!data || length == 0)
        return;
    CCaptureHeader header(data, length);
    if (!header.ReadTiffHeader(false))
        return;
    const CCaptureSettings& settings = header.GetSettings();
    const uint64_t needed = uint64_t(settings.fPreviewWidth) * settings.fPreviewHeight * 6;
    const uint32_t offset = header.GetPreviewStripOffset();
    const uint8_t* samples = nullptr;
    // The offset is compared with the length before the subtraction, which would wrap around in
    // unsigned arithmetic. With 50000 bytes and a 100 x 80 preview needing 48000, an offset of
    // 2000 just fits and 2001 does not.
    if (offset > 0 && offset < length && needed > 0 && needed <= length - offset)
        samples = data + offset;
    // When the pixels do not fit, the preview is still inserted, with its header and no samples.
    ShowPreview(&settings, 1, samples, nullptr, nullptr, false, samples ? length - offset : 0, 0);
}

int32_t CCamera::ShowFetchedPreviews(char* text, int32_t size, bool stopAfterOne)
{
    const bool remote = fRemoteMode != 0;
    // After preview 41 the request is 42. In remote mode, or before the first preview, it is -1
    // and no lower bound is set.
    int32_t request = remote || fLastPreviewId < 0 ? -1 : fLastPreviewId + 1;
    if (text && size > 0)
        text[0] = '\0';
    // Counts downwards: after three previews n is -3. A fetcher answer below 1 ends the loop and
    // is itself returned in place of the count.
    int32_t n = 0;
    for (bool first = true;; first = false) {
        if (!fCaptureFetcher) {
            AppendText(text, size, " prv %d/%d", -n, -n);
            return n;
        }
        // The captures from the request id on: the fetcher answers those above the id it is given.
        const int32_t id = fCaptureFetcher->NextAvailableCapture(request < 0 ? -1 : request - 1);
        if (id < 1) {
            AppendText(text, size, " prv %d/%d", -n, -n);
            return id;
        }
        if (fCaptureManager)
            fCaptureManager->SetShowingPreviewId(id);
        if (first)
            AppendText(text, size, " ReqId=%d", request);
        AppendText(text, size, " (%d)", id);
        {
            // ShowPreview gets pointers into the capture's header and data, so the lock is held
            // from the lookup until the insertion is over. The id was found before the lock was
            // taken, so the capture may have no header to give here.
            CMutexProtector lock(fCaptureFetcher->GetMutex());
            CCaptureData* capture = fCaptureFetcher->CaptureDataForID(id);
            CCaptureHeader* header = capture ? capture->GetHeader() : nullptr;
            if (!header) {
                if (fCaptureManager)
                    fCaptureManager->SetShowingPreviewId(-1);
                AppendText(text, size, " B1 prv %d/%d", 1 - n, -n);
                return n;
            }
            ShowPreview(&header->GetSettings(), 1, header->GetPreviewData(), header->GetExtraDarkData(), nullptr,
                        false, FetchedPreviewBytes(*header), header->GetExtraDarkDataCount());
            capture->SetPreviewConsumed(true);
        }
        // The id is set back to -1 on each way out after it was set, also on the early return
        // above.
        if (fCaptureManager)
            fCaptureManager->SetShowingPreviewId(-1);
        // Remote mode shows one preview a call and returns before the count moves, so the result
        // is 0.
        if (remote) {
            AppendText(text, size, " B2 prv %d/%d", 1 - n, 1 - n);
            return n;
        }
        request = id + 1;
        --n;
        if (stopAfterOne) {
            AppendText(text, size, " B3 prv %d/%d", 1 - n, 1 - n);
            return n;
        }
    }
}

int32_t CCamera::ShowNextFetchedPreview()
{
    return ShowFetchedPreviews(nullptr, 0, true);
}

// Only fills the record, and leaves it untouched when nothing is pending. The record then points
// into the capture after the lock taken here is gone, so the caller must hold the fetcher itself
// until it has finished with the record.
void CCamera::ShowPendingPreview(sHardwarePreview& record)
{
    if (!fCaptureManager || !fCaptureFetcher)
        return;
    const int32_t id = fCaptureManager->GetInstantPreviewId();
    if (id <= 0)
        return;
    fCaptureManager->SetShowingPreviewId(id);
    {
        CMutexProtector lock(fCaptureFetcher->GetMutex());
        if (CCaptureData* capture = fCaptureFetcher->CaptureDataForID(id)) {
            if (CCaptureHeader* header = capture->GetHeader()) {
                bool following = false;
                if (IsDebugKeySet("ShowDummyPreviews")) {
                    const CCaptureData* next = fCaptureFetcher->CaptureDataForID(id + 1);
                    following = next && next->GetHeader();
                }
                ShowPreview(&header->GetSettings(), 1, header->GetPreviewData(), header->GetExtraDarkData(), &record,
                            following, FetchedPreviewBytes(*header), header->GetExtraDarkDataCount());
            }
            capture->SetPreviewConsumed(true);
        }
    }
    fCaptureManager->SetShowingPreviewId(-1);
}

void CCamera::InsertPendingPreview()
{
    // Held over filling, insertion and destruction, because the record borrows the capture's
    // header and samples.
    std::unique_ptr<CMutexProtector> lock = LockFetcher();
    sHardwarePreview record;
    ShowPendingPreview(record);
    if (record.fHeader)
        InsertPreview(record, false);
    DestroyPreviewRecord(record);
}

void CCamera::InvalidatePreview()
{
    if (!fCaptureFetcher)
        return;
    const int32_t id = fCaptureFetcher->NextPendingCapture(true);
    // A read error only adds a log line; the image is reported unavailable in either case.
    if (id > 0 && id == fCaptureFetcher->GetReadErrorId())
        DebugLog("CCamera::InvalidatePreview - capture %d of back %d was not downloaded; it is still on the back "
                 "and is downloaded when the back is there again",
                 id, fBackSerial);
    if (id > 0 && fRawBuffer)
        fRawBuffer->ReportImageUnavailable(fBackSerial, id, kReasonInvalidated);
}

void CCamera::SetCFShotMetadata(const CRawTiffIFD* directory)
{
    // The copy is made before reset deletes the old directory, so the stored one may itself be
    // passed in. Null clears it.
    fCFShotIFD.reset(directory ? new CRawTiffIFD(*directory) : nullptr);
}

void CCamera::SetPreviewTarget(tRawPreviewCallback callback, void* userData, int32_t reduction, int32_t mode)
{
    // The area is a snapshot of the raw buffer at this call. Without a buffer the target keeps the
    // area it had.
    if (fRawBuffer)
        fRawBuffer->GetActiveArea(fPreviewTarget.fTop, fPreviewTarget.fLeft, fPreviewTarget.fBottom,
                                  fPreviewTarget.fRight);
    fPreviewTarget.fCallback = callback;
    fPreviewTarget.fUserData = userData;
    fPreviewTarget.fFactor = reduction;
    fPreviewTarget.fMode = mode;
    if (fCaptureFetcher)
        fCaptureFetcher->SetPreviewOption(mode == 2 || mode == 3);
}

bool CCamera::SetPreviewSize(int32_t width, int32_t height)
{
    const bool changed = width != fPreviewWidth || height != fPreviewHeight;
    // The flag stays set once a size has changed, while the result speaks of this call alone:
    // setting 800 x 600 twice after 640 x 480 returns true, then false, and the flag remains true.
    fPreviewSizeChanged = fPreviewSizeChanged || changed;
    fPreviewWidth = width;
    fPreviewHeight = height;
    return changed;
}

void CCamera::GetPreviewArea(int32_t& width, int32_t& height) const
{
    width = height = 0;
    if (!fRawBuffer)
        return;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    fRawBuffer->GetActiveArea(top, left, bottom, right);
    width = right - left;
    height = bottom - top;
    // The area is measured unrotated, so a quarter turn swaps the sides: 4000 x 3000 at 90 degrees
    // becomes 3000 x 4000. Only the exact values 90 and 270 count.
    const int32_t rotation = fRawBuffer->GetRotation();
    if (rotation == 90 || rotation == 270)
        std::swap(width, height);
}

CVideoCameraInterface* CCamera::GetLiveVideo(bool create)
{
    // The processor is made once, on the first call that asks for it, and is handed back unchanged
    // afterwards, even if the connection has changed since.
    if (fLiveVideo || !create || !fHW)
        return fLiveVideo.get();
    CMorvaneCFCalibration* calibration = fStreamedCorrection ? fStreamedCorrection->GetCalibration() : nullptr;
    const bool normal = fHW->GetConnectionMode(true) == 1 && calibration;
    // Connection mode 1 with a calibration is enough; without both, only device type 4 gets a
    // processor, and then without a calibration.
    if (!normal && fHW->GetDeviceType() != 4)
        return nullptr;
    if (fHW->GetSensorType() == 15) {
        fLiveVideo = std::make_unique<CVideoCameraCMos>(this);
    } else {
        fLiveVideo = std::make_unique<CVideoCamera>(this, 0);
        if (normal)
            fLiveVideo->SetCalibration(*calibration);
    }
    return fLiveVideo.get();
}

bool CCamera::IsLiveVideoRunning() const
{
    return fLiveVideo && fLiveVideo->IsRunning();
}

CCameraProxyHelper* CCamera::GetPreviewRelay(bool create, bool value)
{
    if (!fPreviewRelay && create)
        fPreviewRelay.reset(new CCameraProxyHelper(this));
    // The value is written on each call that finds a record, also with create false, so a caller
    // who only wants the relay must still pass the value that is to hold.
    if (sCapturePreview* record = fPreviewRelay ? fPreviewRelay->GetRecord() : nullptr)
        record->fValue = value ? 1 : 0;
    return fPreviewRelay.get();
}

void CCamera::DestroyPreviewRecord(sHardwarePreview& record)
{
    delete[] record.fOwnedBuffer;
    record.fOwnedBuffer = nullptr;
    // The parts are deleted only if the record owns them; otherwise they belong to the capture,
    // the caller or the calibration. Freed pointers are nulled so that a second call does nothing,
    // but fCompanion is left as it was, so a destroyed record must not be inserted.
    if (record.fOwnsParts) {
        delete[] record.fGainMap;
        delete record.fHeader;
        delete[] record.fPixels;
        record.fGainMap = nullptr;
        record.fHeader = nullptr;
        record.fPixels = nullptr;
    }
}
