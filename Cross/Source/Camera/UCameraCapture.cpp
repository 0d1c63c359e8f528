#include "UCameraCapture.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCaptureFetcher.h"
#include "UCaptureFlow.h"
#include "UCaptureManager.h"
#include "UClock.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UGenImage.h"
#include "UImageData.h"
#include "UImageFileDirectory.h"
#include "URawCaptureInfo.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {
// Room left in the header block of a capture file for what is added to it later.
constexpr uint32_t kCaptureFileSpareRoom = 10240;
// How long the wait for the background writer sleeps between looks at its answers.
constexpr int64_t kWriterPollMilliseconds = 100;
// Raw data formats of separately stored shots.
constexpr int32_t kFourShotFormat = 10;
constexpr int32_t kSixteenShotFormat = 12;
constexpr int32_t kSixShotFormat = 8;

bool CaptureTimingLogged()
{
    return (int32_t(GetDebugKeyValue("capturetiming")) & 4) != 0;
}

// The size of a file as it stands now; 0 when it cannot be opened.
uint64_t CaptureFileSize(const CFileSpec& file)
{
    if (!gStreamFactory)
        return 0;
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(file.GetPath().c_str(), true)));
    return stream ? stream->GetSize() : 0;
}

// The memory a raw-data job still points to once no writer will free it.
void ReleaseJobData(sRawWriteInfo& job)
{
    delete[] job.fRawData;
    job.fRawData = nullptr;
    delete[] job.fSecondPiece;
    job.fSecondPiece = nullptr;
    for (sRawWriteBlock& block : job.fPendingBlocks) {
        if (block.fOwned)
            delete[] block.fData;
        block.fData = nullptr;
    }
}
}   // namespace

// A capture file on its way: the temporary file beside the final name that the header (and the
// raw data) are written into, and the job the background writer finishes.
struct CCamera::sRawDataJob {
    sRawWriteInfo fJob;
    std::unique_ptr<CReplacingStream> fClaim;
    CFileSpec fFinal;
    CFileSpec fTemporary;
    const CRawImageFile* fDocument = nullptr;
};

void CCamera::sRawDataJobDeleter::operator()(sRawDataJob* job) const
{
    if (!job)
        return;
    if (job->fClaim)
        job->fClaim->Discard();
    ReleaseJobData(job->fJob);
    delete job;
}

bool CCamera::FetchesThroughPipeline()
{
    return fCaptureFetcher && fHW && fHW->GetConnectionMode(false) == 1 && fCameraState == 1 &&
           fCaptureFetcher->NextAvailableCapture(-1) > 0;
}

void CCamera::WriteKV(CRawImageFile* document)
{
    if (!document)
        return;
    // Step 1: the background writer, made on first need.
    const bool background = FetchesThroughPipeline();
    if (background && !fRawDataWriter && fTaskManager && fTaskManager->GetProcessorCount() >= 2) {
        auto writer = std::make_unique<CTaskKvWriter>(fHW ? fHW->GetTimeSource() : nullptr);
        writer->SetToThreadQueue(fTaskManager->NewMessageQueue());
        writer->SetFromThreadQueue(fTaskManager->NewMessageQueue());
        if (writer->GetToThreadQueue() && writer->GetFromThreadQueue() && fTaskManager->StartThread(writer.get()) == 0) {
            fRawDataWriter = std::move(writer);
            fWriterBusy = false;
            if (CaptureTimingLogged())
                DebugLog("CCamera::WriteKV() launched %.3f", GetMilliseconds() / 1000.0);
        } else {
            DebugLog("CCamera::WriteKV() the writer did not start; captures are written whole");
        }
    }
    // Steps 2 to 4.
    fWriterWaitTime = 0;
    fDirectWriteTime = 0;
    if (fWriterBusy)
        AwaitRawDataWriter();
    fPendingJobId = 0;
    if (fRawDataJob) {
        // Prepared for the writer but never handed to it: the file has no raw data.
        DebugLog("CCamera::WriteKV() %s never received its raw data; the unfinished file is removed",
                 fRawDataJob->fFinal.GetPath().c_str());
        fRawDataJob.reset();
    }

    // The file is written under a temporary name beside its own and takes its name only whole.
    CFileSpec final = document->GetFileSpec();
    final.SetAccessMode(CFileSpec::kAccessReadWrite);
    std::unique_ptr<sRawDataJob, sRawDataJobDeleter> job(new sRawDataJob);
    job->fClaim.reset(gStreamFactory ? gStreamFactory->NewReplacingStream(final) : nullptr);
    if (!job->fClaim) {
        DebugLog("CCamera::WriteKV() no file can be written beside %s", final.GetPath().c_str());
        return;
    }
    job->fFinal = final;
    job->fTemporary = final;
    job->fTemporary.SetPath(job->fClaim->GetFileSpec().GetPath());
    job->fDocument = document;
    const CFileSpec documentSpec = document->GetFileSpec();

    // Step 5: the header now, the raw data by the writer once the proxy's write posts it.
    if (background && fRawDataWriter) {
        document->SetFileSpec(job->fTemporary);
        const bool written = document->WriteAllBut(&job->fJob, false, true, nullptr, kCaptureFileSpareRoom);
        document->SetFileSpec(documentSpec);
        if (!written || job->fJob.fOwner != reinterpret_cast<uint64_t>(document)) {
            DebugLog("CCamera::WriteKV() the header of %s was not written; the unfinished file is removed",
                     final.GetPath().c_str());
            return;
        }
        job->fJob.fFile = job->fTemporary;
        job->fJob.fFile.SetAccessMode(CFileSpec::kAccessWriteDescriptor);
        fPendingJobId = document->GetImageUniqueID();
        fRawDataJob = std::move(job);
        return;
    }

    // Step 6: the whole file at once.
    const uint32_t start = GetMilliseconds();
    CRawTiffHeader* header = document->GetRawHeader();
    const int32_t shots = document->GetShotCount();
    uint16_t* shotBlock = nullptr;
    if (shots > 1 && fCameraMemory)
        shotBlock = fCameraMemory->GetShotBlock(0);
    if (fShotImage) {
        int32_t tables[3 * kMultiShotTableSize];
        std::copy(std::begin(fMsOffsets), std::end(fMsOffsets), tables);
        std::copy(std::begin(fMsScalesA), std::end(fMsScalesA), tables + kMultiShotTableSize);
        std::copy(std::begin(fMsScalesB), std::end(fMsScalesB), tables + 2 * kMultiShotTableSize);
        const int32_t kind = fShotImage->fChannels;
        document->SetSixShotBuffer(static_cast<uint16_t*>(fShotImage->fBuffer), fShotImage->fWidth,
                                   fShotImage->fHeight, kind, tables, uint32_t(std::size(tables)), fMsMultiCol.get(),
                                   uint32_t(std::max(fMsMultiColCount, 0)),
                                   reinterpret_cast<const int16_t*>(fBlemishList.data()), uint32_t(fBlemishList.size()),
                                   reinterpret_cast<const int16_t*>(fDarkFrameList.data()),
                                   uint32_t(fDarkFrameList.size()),
                                   reinterpret_cast<const int16_t*>(fMultiShotPosList.data()),
                                   uint32_t(fMultiShotPosList.size()));
        if (fShotImageValid) {
            const int32_t format = kind == 4    ? kFourShotFormat
                                   : kind == 16 ? kSixteenShotFormat
                                   : kind == 6  ? kSixShotFormat
                                                : 0;
            if (format)
                document->SetDataFormat(format, 0);
        }
        fShotImageValid = false;
    } else if (shotBlock) {
        document->WriteRGBRawData(shotBlock, shots == 6 || shots == 16);
    }
    document->SetFileSpec(job->fTemporary);
    const bool written = document->WriteAllBut(nullptr, false, true, nullptr, kCaptureFileSpareRoom);
    document->SetFileSpec(documentSpec);
    // The raw strip borrows the shot image or the shot block, which the document must not keep.
    if (header && (fShotImage || shotBlock))
        header->RemoveBuffer(kRawIfd, kStripOffsets);
    fShotImage.reset();
    const uint64_t expected = header ? header->GetRawDataEnd() : 0;
    const uint64_t size = written ? CaptureFileSize(job->fTemporary) : 0;
    if (!written || size == 0 || size != expected) {
        DebugLog("CCamera::WriteKV() %s was not written (%llu of %llu bytes); the unfinished file is removed",
                 final.GetPath().c_str(), (unsigned long long)size, (unsigned long long)expected);
    } else if (const int32_t error = job->fClaim->Commit(); error != 0) {
        DebugLog("CCamera::WriteKV() %s did not take its name (%d); the file is removed", final.GetPath().c_str(),
                 error);
    }
    job->fClaim.reset();
    fDirectWriteTime = GetMilliseconds() - start;
}

void CCamera::AwaitRawDataWriter()
{
    if (!fRawDataWriter || !fWriterBusy)
        return;
    const uint32_t start = GetMilliseconds();
    bool answered = false, ended = false;
    uint32_t written = 0;
    CThreadMessage message;
    while (!answered && !ended) {
        if (!fRawDataWriter->ReceiveFromThread(message, false)) {
            CurrentClock().Sleep(kWriterPollMilliseconds);
            continue;
        }
        if (message.GetType() == kMessageRun) {
            fWriterWriteTime = uint32_t(message.GetPayload());
            written = uint32_t(message.GetPointer());
            answered = true;
        } else if (message.GetType() == kMessageQuit) {
            ended = true;
        }
    }
    fWriterBusy = false;
    const uint32_t wait = GetMilliseconds() - start;

    std::unique_ptr<sRawDataJob, sRawDataJobDeleter> job(fRawDataJob.release());
    if (ended) {
        // The thread is gone: nothing answers a job posted to it any more.
        DebugLog("CCamera::WriteKV() the writer ended before it wrote %s",
                 job ? job->fFinal.GetPath().c_str() : "the capture");
        fRawDataWriter.reset();
    } else if (job) {
        // The writer freed what it wrote.
        job->fJob.fRawData = nullptr;
        job->fJob.fSecondPiece = nullptr;
        for (sRawWriteBlock& block : job->fJob.fPendingBlocks)
            block.fData = nullptr;
    }
    bool whole = false;
    if (job && answered) {
        const uint64_t expected = uint64_t(job->fJob.fRawOffset) + written;
        const uint64_t size = written > 0 ? CaptureFileSize(job->fTemporary) : 0;
        whole = written > 0 && size == expected;
        if (!whole)
            DebugLog("CCamera::WriteKV() %s was not written (%llu of %llu bytes); the unfinished file is removed",
                     job->fFinal.GetPath().c_str(), (unsigned long long)size, (unsigned long long)expected);
        else if (const int32_t error = job->fClaim->Commit(); error != 0) {
            DebugLog("CCamera::WriteKV() %s did not take its name (%d); the file is removed",
                     job->fFinal.GetPath().c_str(), error);
            whole = false;
        }
        job->fClaim.reset();
    }
    if (whole && fImageData)
        if (auto* flow = dynamic_cast<CCaptureFlow*>(fImageData->fCaptureFlow))
            flow->OpenFile(job->fFinal);
    if (CaptureTimingLogged())
        DebugLog("CCamera::WriteKV() %.3f wait=%.3f", GetMilliseconds() / 1000.0, wait / 1000.0);
    fWriterWaitTime = wait;
}

int32_t CCamera::WriteKV(const CFileSpec& target, int32_t options)
{
    if (fCaptureManager)
        return fCaptureManager->WriteCapture(target, nullptr, nullptr) ? kManagerWritten : kManagerWriteFailed;
    if (fRawDataWriter && !fWriterBusy && fPendingJobId != 0 && fRawDataJob) {
        CThreadMessage request(kMessageRun);
        request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&fRawDataJob->fJob)));
        fRawDataWriter->PostToThread(request);
        fWriterBusy = true;
        if (CaptureTimingLogged())
            DebugLog("CCamera::WriteKV() start %.3f", GetMilliseconds() / 1000.0);
    }
    fPendingJobId = 0;
    return kNoManagerWrite;
}

void CCamera::EndRawDataWriter()
{
    AwaitRawDataWriter();
    fRawDataJob.reset();
    if (!fRawDataWriter)
        return;
    CThreadMessage quit(kMessageQuit);
    fRawDataWriter->PostToThread(quit);
    CThreadMessage message;
    while (fRawDataWriter->ReceiveFromThread(message, true) && message.GetType() != kMessageQuit) {
    }
    fRawDataWriter.reset();
}

int32_t CCamera::FinishCaptureFile(CCaptureInfo& record, CProgressRelay* relay, int32_t, int32_t, bool previewFlag)
{
    // Step 1.
    CRawImageBuffer* raw = record.GetRawBuffer();
    CRawImageFile* document = record.GetDocument();
    // Step 2.
    if (raw && raw->GetPreviewRecord().GetRowsDone() == 0) {
        const int32_t factor = fPreviewTarget.fFactor;
        if (uint16_t* store = raw->GetPreviewRecord().GetBuffer()) {
            raw->BuildPreview(store, factor, previewFlag, relay);
        } else {
            const size_t count = size_t(std::max(raw->GetWidth(), 0)) * size_t(std::max(raw->GetHeight(), 0)) * 3;
            std::unique_ptr<uint16_t[]> temporary(new (std::nothrow) uint16_t[count]);
            if (temporary)
                raw->BuildPreview(temporary.get(), factor, previewFlag, relay);
            else
                DebugLog("CCamera::FinishCaptureFile() no memory for a preview of %zu values", count);
        }
    }
    // Step 3.
    if (document && !(relay && relay->IsCancelled()) && document->GetRawHeader())
        WriteKV(document);
    // Step 4. A file whose raw data still waits for the writer stands under its temporary name.
    int32_t result = -23;
    if (document) {
        const CFileSpec documentSpec = document->GetFileSpec();
        const bool pending = fRawDataJob && fRawDataJob->fDocument == document;
        if (pending)
            document->SetFileSpec(fRawDataJob->fTemporary);
        // A file that was never written is not made now by opening it.
        if (!pending && !(gStreamFactory && gStreamFactory->Exists(documentSpec))) {
            DebugLog("CCamera::FinishCaptureFile() %s was not written", documentSpec.GetPath().c_str());
        } else {
            CRawImageFile::CTempOpen guard(document, false);
            const CImageFileDirectory* tree = document->GetImageFileDirectory();
            result = !guard.Failed() && tree && tree->IsValid() ? 0 : -23;
        }
        if (pending)
            document->SetFileSpec(documentSpec);
    }
    // Steps 5 and 6.
    const bool cancelled = relay && relay->IsCancelled();
    record.SetStatus(CCaptureInfo::kStatusDone + (cancelled ? 1 : 0));
    return cancelled ? -2 : result;
}

uint32_t* CCamera::SafeBuffer(int32_t count)
{
    uint32_t* buffer = nullptr;
    if (count >= 0 && (fSafeBufferLimit < 0 || count <= fSafeBufferLimit))
        buffer = new (std::nothrow) uint32_t[size_t(count)];
    if (!buffer)
        DebugLog("CCamera::SafeBuffer( %d ), cannot allocate memory", count);
    return buffer;
}

bool CCamera::ApplyCaptureRecord(const CRawCaptureInfo&, uint16_t**, bool)
{
    return false;
}

bool CCamera::StorePreviewGains(CRawImageFile*)
{
    return false;
}

int32_t SwapBytes16(uint16_t value)
{
    return int16_t(uint16_t((value >> 8) | (value << 8)));
}

void SwapBytes16Array(uint16_t*, int32_t) {}

int32_t MakeRGBThumbnail(uint8_t*, const void*, int32_t, int32_t, int32_t, int32_t)
{
    return 0;
}

bool AppendSwappedPreviewData(CRawImageFile*, uint8_t*, uint32_t, uint32_t&, uint32_t)
{
    return true;
}

void SetCropGeometryFromFile(sRawCrop&, CRawImageFile*) {}

bool FitCropToImage(sRawCrop&, CXRect&, CRawImageFile*, int32_t)
{
    return false;
}

void GetLensCorrectionMargin(sRawCrop&, CRawImageFile*, int32_t&, const sLensMarginRequest&, CLensInfo&, const double*)
{
}

uint16_t GetStoredShotFlags(CImageFileDirectory*)
{
    return 0;
}

bool SetStoredShotFlags(CRawImageFile*, uint16_t)
{
    return false;
}
