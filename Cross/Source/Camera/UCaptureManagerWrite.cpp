// The finishing of captures and the deferred writes of their raw data.
//
// Every file the manager writes goes under a hidden temporary name beside its final name (the
// stream factory's replacing stream names and holds it) and takes the final name only once it
// holds all its bytes, and only where no file stands (a taken name gives way to the first free
// "<name>_<n>"): a failed write, a crash or a kill leaves nothing under the final name, and a
// temporary of an ended process is removed by the next writer in that folder.
#include "UCaptureManager.h"

#include "UCamera.h"
#include "UCameraData.h"
#include "UCaptureFetcher.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "UMutex.h"
#include "URawFileFormat.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"
#include "UX12Transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {
constexpr uint32_t kHeaderReserve = 10240;       // room kept after the header block
constexpr uint32_t kResultNoManagerWork = 0x00C80005;
constexpr uint32_t kResultFileOut = 0x00C80004;
constexpr uint32_t kWriterPollMs = 20;
constexpr int32_t kNumberedNameAttempts = 1000;
// Raw-correction flag: the samples were corrected already; a reader takes them as stored.
constexpr uint64_t kCalibrationAppliedBit = 0x2000;
constexpr uint16_t kMakerNoteDataA = 23;
constexpr uint16_t kMakerNoteDataB = 24;
constexpr size_t kMakerNoteDataBytes = 64;


// The size of a file on disk; 0 when it cannot be read.
uint64_t FileSize(const CFileSpec& file)
{
    if (!gStreamFactory)
        return 0;
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(file.GetPath().c_str(), true)));
    return stream ? stream->GetSize() : 0;
}

// Gives the claimed temporary file its final name, or the first free numbered name beside it
// when that is taken: 0 and the name in `final`, else the error (the file stays for Discard).
int32_t PublishClaim(CReplacingStream& claim, CFileSpec& final)
{
    const CFileSpec wanted = final;
    int32_t error = claim.Publish(final);
    for (int32_t number = 1; error == EEXIST && number < kNumberedNameAttempts; ++number) {
        final = NumberedName(wanted, number);
        error = claim.Publish(final);
    }
    return error;
}

// The maker-note data of tags 23 and 24, together at most 64 bytes.
std::vector<uint8_t> MakerNoteData(const CRawTiffHeader* header)
{
    std::vector<uint8_t> data;
    for (const uint16_t tag : {kMakerNoteDataA, kMakerNoteDataB}) {
        const CRawTiffTag* entry = header->FindTag(kMakerNoteIfd, tag);
        const uint8_t* bytes = entry ? entry->GetValueBytes() : nullptr;
        if (!bytes)
            continue;
        const size_t room = kMakerNoteDataBytes - data.size();
        const size_t count = size_t(std::min<uint64_t>(entry->GetSize(), room));
        data.insert(data.end(), bytes, bytes + count);
    }
    return data;
}

// The temporary file beside the document's final name that a capture is written into; null (and
// logged) when none can be made.
CReplacingStream* ClaimTemporary(const CRawImageFile* document, CFileSpec& final, CFileSpec& temporary)
{
    final = document->GetFileSpec();
    final.SetAccessMode(CFileSpec::kAccessReadWrite);
    CReplacingStream* claim = gStreamFactory ? gStreamFactory->NewReplacingStream(final) : nullptr;
    if (!claim) {
        DebugLog("CCaptureManager::Capture, no file can be written beside %s", final.GetPath().c_str());
        return nullptr;
    }
    temporary = final;
    temporary.SetPath(claim->GetFileSpec().GetPath());
    return claim;
}

}   // namespace

// ---- Finishing a capture ----

int32_t CCaptureManager::Capture(CRawImageFile* document, CCamera* camera, CProgress* progress,
                                 uint16_t* previewDestination, sCaptureTimes* timing, bool flag)
{
    // Step 1.
    const int32_t index = First();
    const uint32_t writeWait = fWriteWait;
    fWriteWait = 0;
    CRemoteCapture* slot = GetSlot(index);
    if (!slot) {
        DebugLog("CCaptureManager::Capture Invalid Index");
        CaptureAvailable(progress, true);
        return -1;
    }
    const int32_t id = slot->GetImageId();
    int32_t result = -1;
    bool handed = false;   // a write record took over the converter's compression buffer
    bool deferred = false; // the writer task writes the file's raw data later
    const char* failure = "its file could not be written";

    // Step 2: the header goes to the document, or is deleted when the capture failed.
    CRawTiffHeader* header = slot->TakeHeader();
    CCameraData* converter = slot->GetConverter();
    if (!header || slot->GetResult() != 0 || !document) {
        DebugLog("CCaptureManager::Capture No RawTiffHeader/failed %d for id: %d, header: %p", slot->GetResult(), id,
                 static_cast<void*>(header));
        failure = "it could not be converted";
        delete header;
    } else {
        // Step 3.
        CRawImageBuffer* raw = camera ? camera->GetRawBuffer() : nullptr;
        int32_t previewWidth = 0, previewHeight = 0;
        double gains[3] = {1.0, 1.0, 1.0};
        if (raw) {
            raw->SetRotation(CRawImageFileData::GetRotation(header));
            raw->GetPreviewSize(previewWidth, previewHeight, raw->GetPreviewRecord().fFactor);
            raw->GetPreviewGains(gains);
            raw->SetHeaderValue(id);
        }
        if (camera) {
            uint32_t shutter = 0, aperture = 0, focalLength = 0;
            CRawImageFileData::GetExposureTime(header, shutter);
            if (!header->GetRationalTag(kExifIfd, kFNumber, aperture))
                aperture = 0;
            if (!header->GetRationalTag(kExifIfd, kFocalLength, focalLength))
                focalLength = 0;
            camera->SetCaptureHeaderSettings(shutter, aperture, focalLength, MakerNoteData(header),
                                             slot->fAddedCorrectionBits);
        }

        // A capture whose flags leave its calibration to the reader (bit 13 clear) cannot be
        // read back without the block: the back's block, which the capture's own header lost
        // with the data behind it, goes with the document, as an imported capture keeps its own.
        if (camera && (CRawImageFileData::GetRawCorrectionFlags(header) & kCalibrationAppliedBit) == 0)
            if (const auto block = camera->GetCalibrationData(); block && !block->empty() &&
                !CRawImageFileData::SetCorrectionData(header, block->data(), uint32_t(block->size())))
                DebugLog("CCaptureManager::Capture id: %d, the calibration block cannot be kept", id);

        // Step 4: the document owns the header from here on.
        document->SetRawTiffHeader(header);
        if (camera)
            document->SetHostRevision(camera->GetHostVersion());
        if (raw)
            document->SetAsShotNeutral(gains);
        slot->fHeaderDone = Now();

        // Step 5.
        if (converter) {
            document->SetStitchRecipe(converter->fStitchRecipe);
            if (converter->fSplitRecipe)
                document->SetSplitRecipe(*converter->fSplitRecipe);
            // The preview-gain flag goes into the header: the document's own setter would open
            // (and so make) the file under its final name before it is written.
            int32_t previewFlags = 0;
            header->GetIntegerTag(kIfd0, kTagUngainedPreview, previewFlags);
            header->SetIntegerTag(kIfd0, kTagUngainedPreview, previewFlags | 2, eTiffLong);
            if (previewWidth > 0 && previewHeight > 0)
                converter->SetPreviewSize(previewWidth, previewHeight);
            if (converter->MakePreview(document) && raw) {
                uint16_t* store = nullptr;
                int32_t w = 0, h = 0;
                raw->GetPreview(store, w, h);
                if (store && w > 0 && h > 0)
                    converter->GetPreviewCopy(store, w, h);
            }
            if (writeWait && fTimingLog) {
                const uint64_t documentId = document->GetImageUniqueID();
                fTimingLog->SetWaitWrite((documentId ? int32_t(documentId) : id) - 1, int32_t(writeWait));
            }
        }
        slot->fPreviewDone = Now();

        // Step 6.
        int32_t length = 0;
        if (!converter) {
            DebugLog("CCaptureManager::Capture id: %d, cd: %p, AwaitCompressorTask failed", id,
                     static_cast<void*>(converter));
        } else if (!converter->fCompressor) {
            result = WriteWhole(document, flag) ? 0 : -1;
        } else if (!slot->AwaitCompressorTask(&length)) {
            DebugLog("CCaptureManager::Capture id: %d, cd: %p, AwaitCompressorTask failed", id,
                     static_cast<void*>(converter));
        } else {
            // The next record, when it is free: a record still waiting for the writer is never
            // overwritten; the file is then written whole.
            const int32_t next = fNextRecord ^ 1;
            const bool free = fWriteRecords[next].fImageId == 0 && fPendingRecord != &fWriteRecords[next] &&
                              !fRecordFiles.fClaims[next];
            if (free && fWriterTask && HasOtherWork(index)) {
                fNextRecord = next;
                result = FillRecord(next, document, converter, flag, id) ? 0 : -1;
                deferred = result == 0;
                handed = result == 0 && converter->fCompressBuffer &&
                         fWriteRecords[next].fRawData == reinterpret_cast<uint16_t*>(converter->fCompressBuffer);
            } else {
                result = WriteWhole(document, flag) ? 0 : -1;
            }
        }
        if (result == 0 && previewDestination && raw) {
            uint16_t* store = nullptr;
            int32_t w = 0, h = 0;
            raw->GetPreview(store, w, h);
            if (w > 0 && h > 0)
                converter->GetPreviewCopy(previewDestination, w, h);
        }
    }

    // Step 7. The compression buffer the conversion used is free again unless a record holds it,
    // whatever became of the capture.
    if (converter && converter->fCompressBuffer && !handed)
        FreeCompressionBuffer(converter->fCompressBuffer);
    slot->fCaptureEnd = Now();
    if (timing) {
        timing->fStart = slot->fStart;
        timing->fRunEnd = slot->fRunEnd;
        timing->fHeaderDone = slot->fHeaderDone;
        timing->fPreviewDone = slot->fPreviewDone;
        timing->fCaptureEnd = slot->fCaptureEnd;
        timing->fReadTime = slot->fReadTime;
        timing->fThreadWait = fThreadWait;
    }
    slot->Release(Now());
    // The back frees the picture's slot once its file took the final name: now for a file
    // written whole, after the writer for a deferred one; never for a capture not saved.
    if (fFetcher && result != 0)
        fFetcher->KeepOnBack(id, failure);
    else if (fFetcher && deferred)
        fFetcher->SavingCapture(id);
    if (fFetcher)
        fFetcher->ReleaseCaptures(id, -1);
    CaptureAvailable(progress, true);
    if (result != 0)
        DebugMessage("CCaptureManager::Capture() failed");
    return result;
}

bool CCaptureManager::WriteWhole(CRawImageFile* document, bool flag)
{
    CFileSpec final, temporary;
    std::unique_ptr<CReplacingStream> claim(ClaimTemporary(document, final, temporary));
    if (!claim)
        return false;
    document->SetFileSpec(temporary);
    const bool written = document->WriteAllBut(nullptr, flag, false, nullptr, kHeaderReserve);
    document->SetFileSpec(final);
    CRawTiffHeader* header = document->GetRawHeader();
    const uint64_t expected = header ? header->GetRawDataEnd() : 0;
    const uint64_t size = written ? FileSize(temporary) : 0;
    // The strip may borrow the converter's output, which the document must not keep.
    const CRawTiffBuffer* strip = header ? header->FindBuffer(kRawIfd, kStripOffsets) : nullptr;
    if (strip && strip->IsBorrowed())
        header->RemoveBuffer(kRawIfd, kStripOffsets);
    if (!written || size == 0 || size != expected) {
        DebugLog("CCaptureManager::Capture, %s was not written (%llu of %llu bytes); the unfinished file is removed",
                 final.GetPath().c_str(), (unsigned long long)size, (unsigned long long)expected);
        claim->Discard();
        return false;
    }
    if (PublishClaim(*claim, final) != 0) {
        DebugLog("CCaptureManager::Capture, %s did not take its final name; the file is removed",
                 final.GetPath().c_str());
        claim->Discard();
        return false;
    }
    document->SetFileSpec(final);
    return true;
}

bool CCaptureManager::FillRecord(int32_t index, CRawImageFile* document, CCameraData* converter, bool flag,
                                 int32_t imageId)
{
    fRecordFiles.fRecords = fWriteRecords;
    sRawWriteInfo& record = fWriteRecords[index];
    record = sRawWriteInfo();
    CFileSpec final, temporary;
    std::unique_ptr<CReplacingStream> claim(ClaimTemporary(document, final, temporary));
    if (!claim)
        return false;

    // Whether the raw strip is the compression buffer itself: the record then takes it over,
    // lent by the header writer as it stands (a copy of a whole capture's stream on the main
    // thread would only be thrown away here).
    CRawTiffHeader* header = document->GetRawHeader();
    const CRawTiffBuffer* strip = header ? header->FindBuffer(kRawIfd, kStripOffsets) : nullptr;
    uint8_t* const buffer = converter->fCompressBuffer;
    const bool inBuffer = strip && buffer && strip->GetBytes() == buffer && IsCompressionBuffer(buffer);
    record.fLendBorrowedRaw = inBuffer;

    document->SetFileSpec(temporary);
    bool ok = document->WriteAllBut(&record, flag, false, nullptr, kHeaderReserve);
    document->SetFileSpec(final);
    ok = ok && record.fRawData && record.fCompressedSize > 0;
    if (!ok) {
        DebugLog("CCaptureManager::Capture, the header of %s was not written; the unfinished file is removed",
                 final.GetPath().c_str());
        claim->Discard();
        if (!record.fRawLent)
            delete[] record.fRawData;
        for (sRawWriteBlock& block : record.fPendingBlocks)
            if (block.fOwned)
                delete[] block.fData;
        record = sRawWriteInfo();
        if (header)
            header->RemoveBuffer(kRawIfd, kStripOffsets);
        return false;
    }
    if (inBuffer) {
        if (!record.fRawLent)
            delete[] record.fRawData;
        record.fRawData = reinterpret_cast<uint16_t*>(buffer);
        record.fFreeAfterwards = false;
    } else {
        // A copy of its own (the output did not fit the buffer in one piece): the writer frees it.
        record.fFreeAfterwards = true;
    }
    record.fFile = temporary;
    record.fFile.SetAccessMode(CFileSpec::kAccessWriteDescriptor);
    // A document without an id of its own keeps the capture's: a record with id 0 is empty.
    record.fImageId = document->GetImageUniqueID();
    if (record.fImageId == 0)
        record.fImageId = uint64_t(uint32_t(imageId));
    record.fFinalSize = uint32_t(std::min<uint64_t>(uint64_t(record.fRawOffset) + uint32_t(record.fCompressedSize) +
                                                        uint32_t(std::max(record.fSecondPieceSize, 0)),
                                                    UINT32_MAX));
    delete fRecordFiles.fClaims[index];
    fRecordFiles.fClaims[index] = claim.release();
    fRecordFiles.fFinal[index] = final;
    fRecordFiles.fHanded[index] = false;
    fRecordFiles.fCaptureIds[index] = imageId;
    return true;
}

// ---- The writer ----

bool CCaptureManager::CompleteRecordFile(int32_t index, uint32_t written, CFileSpec& final)
{
    std::unique_ptr<CReplacingStream> claim(fRecordFiles.fClaims[index]);
    fRecordFiles.fClaims[index] = nullptr;
    fRecordFiles.fHanded[index] = false;
    final = fRecordFiles.fFinal[index];
    const sRawWriteInfo& record = fWriteRecords[index];
    const int32_t captureId = std::exchange(fRecordFiles.fCaptureIds[index], 0);
    const uint64_t size = claim && written > 0 ? FileSize(claim->GetFileSpec()) : 0;
    if (claim && written > 0 && size == record.fFinalSize && size == uint64_t(record.fRawOffset) + written &&
        PublishClaim(*claim, final) == 0) {
        if (fFetcher && captureId != 0)
            fFetcher->ReleaseOnBack(captureId);
        return true;
    }
    if (fFetcher && captureId != 0)
        fFetcher->KeepOnBack(captureId, "its file could not be written");
    if (!claim)
        return false;
    DebugLog("CCaptureManager::WaitForWrite, %s was not written (%llu of %u bytes); the unfinished file is removed",
             final.GetPath().c_str(), (unsigned long long)size, record.fFinalSize);
    claim->Discard();
    return false;
}

void CCaptureManager::EmptyRecord(int32_t index)
{
    sRawWriteInfo& record = fWriteRecords[index];
    if (record.fFreeAfterwards)
        delete[] record.fRawData;
    else if (record.fRawData)
        FreeCompressionBuffer(record.fRawData);
    for (sRawWriteBlock& block : record.fPendingBlocks)
        if (block.fOwned)
            delete[] block.fData;
    record = sRawWriteInfo();
    if (const int32_t captureId = std::exchange(fRecordFiles.fCaptureIds[index], 0); fFetcher && captureId != 0)
        fFetcher->KeepOnBack(captureId, "its file was not written");
    if (fRecordFiles.fClaims[index]) {
        fRecordFiles.fClaims[index]->Discard();
        delete fRecordFiles.fClaims[index];
        fRecordFiles.fClaims[index] = nullptr;
    }
    fRecordFiles.fHanded[index] = false;
}

bool CCaptureManager::WaitForWrite(uint32_t* result, CFileSpec* fileSpecOut, CWrittenFileListener* listener, bool wait)
{
    // Step 1.
    if (result)
        *result = kResultNoManagerWork;
    if (!wait && fWriteWaitStart == 0)
        fWriteWaitStart = Now();
    // Step 2.
    if (!fPendingRecord)
        return true;
    for (;;) {
        // Step 3.
        // Without a writer nothing will answer: the record's file was not written. A caller that
        // waits is woken by the answer itself, so that the wait moves no clock on.
        CThreadMessage reply;
        const bool answered = fWriterTask && fWriterTask->ReceiveFromThread(reply, wait);
        if (!fWriterTask || (answered && reply.GetType() == kMessageRun)) {
            sRawWriteInfo* record = fPendingRecord;
            const int32_t index = int32_t(record - fWriteRecords);
            {
                CMutexProtector protector(fMutex);
                if (!record->fFreeAfterwards && record->fRawData)
                    FreeCompressionBuffer(record->fRawData);
            }
            // The writer freed what it owned; nothing of the record is kept.
            record->fRawData = nullptr;
            record->fSecondPiece = nullptr;
            for (sRawWriteBlock& block : record->fPendingBlocks)
                block.fData = nullptr;
            CFileSpec final;
            const uint32_t written = fWriterTask ? uint32_t(reply.GetPointer()) : 0;
            if (CompleteRecordFile(index, written, final)) {
                if (listener) {
                    listener->FileWritten(final);
                } else if (fileSpecOut) {
                    if (result)
                        *result = kResultFileOut;
                    *fileSpecOut = final;
                }
            }
            if (CCaptureIdCache* cache = CCaptureIdCache::GetShared())
                cache->Set(0, 0);
            *record = sRawWriteInfo();
            fPendingRecord = nullptr;
            if (!wait)
                fWriteWait += Now() - fWriteWaitStart;
            fWriteWaitStart = 0;
            return true;
        }
        // Step 4.
        if (!wait) {
            DelayMilliseconds(kWriterPollMs);
            return false;
        }
    }
}

bool CCaptureManager::WriteCapture(const CFileSpec& file, CWrittenFileListener* listener, const sRawWriteBlock* extra)
{
    if (fTimingLog)
        fTimingLog->MarkWriteRest();
    // The previous record first.
    uint32_t result = 0;
    CFileSpec out = file;
    const uint32_t start = Now();
    const bool done = WaitForWrite(&result, &out, listener, true);
    fWriteWait += Now() - start;
    if (!fWriterTask || !done)
        return done;
    // Of two filled records the older goes first: the one not filled last.
    int32_t index = fNextRecord ^ 1;
    if (fWriteRecords[index].fImageId == 0)
        index = fNextRecord;
    sRawWriteInfo& record = fWriteRecords[index];
    if (record.fImageId == 0 || !fRecordFiles.fClaims[index])
        return done;
    fPendingRecord = &record;
    fRecordFiles.fHanded[index] = true;
    if (extra && record.fPendingBlockCount < 2) {
        sRawWriteBlock& block = record.fPendingBlocks[record.fPendingBlockCount++];
        block = sRawWriteBlock{extra->fOffset, extra->fCount, extra->fData, false, true};
    }
    // Readers of the file accept its final length while the raw data is still being written.
    CCaptureIdCache* cache = CCaptureIdCache::GetShared();
    if (!cache && fTaskManager)
        cache = CCaptureIdCache::MakeShared(fTaskManager->NewMutex());
    if (cache)
        cache->Set(record.fImageId, record.fFinalSize);
    CThreadMessage request(kMessageRun);
    request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&record)));
    fWriterTask->PostToThread(request);
    return done;
}

void CCaptureManager::ReleaseOlder(int32_t id, bool skip)
{
    if (skip || !fFetcher)
        return;
    CMutexProtector protector(fMutex);
    fFetcher->ReleaseCaptures(-1, id);
}

// ---- The end of the manager ----

void CCaptureManager::FinishWrites()
{
    uint32_t result = 0;
    WaitForWrite(&result, nullptr, nullptr, true);
    for (int32_t round = 0; round < 2 && fWriterTask; ++round)
        if (fWriteRecords[0].fImageId != 0 || fWriteRecords[1].fImageId != 0)
            WriteCapture(CFileSpec(), nullptr, nullptr);
    WaitForWrite(&result, nullptr, nullptr, true);
    for (int32_t index = 0; index < 2; ++index)
        if (fWriteRecords[index].fImageId != 0)
            EmptyRecord(index);
}

CCaptureManager::sRecordFiles::~sRecordFiles()
{
    for (int32_t index = 0; index < 2; ++index) {
        CReplacingStream* claim = fClaims[index];
        sRawWriteInfo* record = fRecords ? &fRecords[index] : nullptr;
        if (claim && record && fHanded[index] && record->fFinalSize > 0 &&
            FileSize(claim->GetFileSpec()) == record->fFinalSize) {
            CFileSpec final = fFinal[index];
            if (PublishClaim(*claim, final) != 0)
                claim->Discard();
        } else if (claim) {
            claim->Discard();
        }
        delete claim;
        if (record && !fHanded[index]) {
            if (record->fFreeAfterwards)
                delete[] record->fRawData;
            for (sRawWriteBlock& block : record->fPendingBlocks)
                if (block.fOwned)
                    delete[] block.fData;
        }
    }
}
