/*
 * Runs background workers that take messages from a queue, do one kind of work and post the result
 * back. The looping workers share one Run, which blocks on the to-thread queue, hands run messages
 * to HandleRequest and posts the answer it filled in; the others bring their own Run. Where a
 * request needs a record, the payload carries its address, so the record must outlive the work.
 * The decompressor keeps its progress between blocks and needs a record without output before the
 * blocks that have one. A lock-guarded set at the end notes which workers are claimed.
 */
#include "UWorkerTasks.h"

#include "UCameraHW.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UCaptureManager.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UMorvaneCFCalibration.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UTfRawDeNoiser.h"
#include "UThreadMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

namespace {
// Pause between two looks at whether the fetcher may go on.
constexpr uint32_t kFetchRetryMs = 250;

// The payload is a plain integer holding an address, so the compiler cannot check that T matches
// what the owner posted. A payload of 0 comes back as null, which the handlers test for.
template <class T> T* RequestOf(const CThreadMessage& message)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(message.GetPayload()));
}

// Appends to a debug line, cutting what does not fit.
template <size_t N, class... Args> void AppendLine(char (&line)[N], const char* format, Args... args)
{
    // One byte stays reserved for the terminator: with N = 100 and 99 characters used nothing is
    // added, while with 90 used snprintf gets 10 bytes and writes at most 9 characters.
    const size_t used = std::strlen(line);
    if (used + 1 < N)
        std::snprintf(line + used, N - used, format, args...);
}
}   // namespace

CRequestLoopTask::CRequestLoopTask(const char* name, bool answersQuit) : fAnswersQuit(answersQuit)
{
    SetName(name);
}

// Requests are handled strictly one after another, so a quit posted during HandleRequest takes
// effect only when that request is done and answered.
int32_t CRequestLoopTask::Run()
{
    if (!GetToThreadQueue()) {
        DebugLog("%s: no queue to take requests from", GetName().c_str());
        return 0;
    }
    fQuit = false;
    CThreadMessage request;
    while (!fQuit) {
        ReceiveOnThread(request, true);
        switch (request.GetType()) {
        case kMessageQuit:
            fQuit = true;
            if (fAnswersQuit) {
                // Posted as the last message of the loop, behind the answers to earlier requests,
                // so an owner reading up to it has seen them all.
                CThreadMessage ended(kMessageQuit);
                PostFromThread(ended);
            }
            break;
        case kMessageRun: {
            // The answer starts as a run message, so a handler that returns early still lets a
            // waiting owner go on. A handler that wants no answer has to set the type to
            // kMessageNone.
            CThreadMessage answer(kMessageRun);
            HandleRequest(request, answer);
            if (answer.GetType() != kMessageNone)
                PostFromThread(answer);
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

CTaskKvWriter::CTaskKvWriter(tTimeSource timeSource) : CRequestLoopTask("Kv Writer", false), fTimeSource(timeSource)
{
}

CTaskKvWriter::~CTaskKvWriter() = default;

// Files are opened through the stream factory of the platform; a writer without one writes
// nothing and says so.
CStream* CTaskKvWriter::OpenStream(const CFileSpec& file)
{
    if (gStreamFactory)
        return gStreamFactory->OpenStream(file);
    DebugLog("CTaskKvWriter: no stream for %s", file.GetPath().c_str());
    return nullptr;
}

// The answer tells what reached the file: the bytes of raw data written behind the header, 0
// when the stream did not open or the write failed.
void CTaskKvWriter::HandleRequest(const CThreadMessage& request, CThreadMessage& answer)
{
    // The worker takes over the buffers that the record marks as its own to free. They are
    // released below whether or not the write worked, so the owner must not free them again.
    sRawWriteInfo* info = RequestOf<sRawWriteInfo>(request);
    // Taken before the file is opened, so the reported time covers opening, writing and cleaning
    // up.
    const uint32_t start = fTimeSource ? fTimeSource() : 0;
    uint32_t written = 0;
    if (info) {
        CStream* stream = OpenStream(info->fFile);
        if (info->fRawData && stream) {
            // The exception is stopped here so that the stream and the buffers below are still
            // released and the owner still gets its answer.
            try {
                // The bytes are measured from the stream's end position: a raw offset of 8192 and
                // a final position of 108192 give 100000. A write that fails or throws leaves the
                // count at 0.
                if (CRawTiffHeader::WriteLast(*stream, *info, nullptr, 8, 1))
                    written = stream->GetPosition() - info->fRawOffset;
            } catch (const std::exception& error) {
                DebugLog("CTaskKvWriter::WriteCapture - catch %s", error.what());
            }
            if (written == 0)
                DebugLog("CTaskKvWriter: raw data of %s not written", info->fFile.GetPath().c_str());
        }
        // The stream goes before the buffers it was written from. Deleting null is harmless, so a
        // failed open needs no separate branch.
        delete stream;
        for (sRawWriteBlock& block : info->fPendingBlocks)
            if (block.fOwned) {
                // The pointer is cleared along with the memory, so that whoever reads the record
                // after the answer does not find a dangling address.
                delete[] block.fData;
                block.fData = nullptr;
            }
        if (info->fSecondPieceSize > 0) {
            delete[] info->fSecondPiece;
            info->fSecondPiece = nullptr;
        }
        // Raw data is kept only when there is a compressed size and the record does not ask for it
        // to be freed; the owner then remains responsible for it.
        if (info->fCompressedSize <= 0 || info->fFreeAfterwards) {
            delete[] info->fRawData;
            info->fRawData = nullptr;
        }
    }
    // Subtracting as uint32_t keeps the time right when the tick counter wraps: a start of
    // 0xFFFFFFF0 and an end of 0x10 give 32. The widening to 64 bits has to come after that.
    answer.SetPayload(fTimeSource ? int64_t(uint32_t(fTimeSource() - start)) : 0);
    answer.SetPointer(written);
}

CTaskCapture::CTaskCapture(CCaptureManager* manager) : CRequestLoopTask("Capture", true), fManager(manager)
{
}

CTaskCapture::~CTaskCapture() = default;

void CTaskCapture::HandleRequest(const CThreadMessage& request, CThreadMessage& answer)
{
    if (fManager)
        fManager->RunCapture(RequestOf<CRemoteCapture>(request));
    // The request's own payload is echoed, so the owner can tell which capture slot has ended.
    answer.SetPayload(request.GetPayload());
}

CTaskCaptureCompressor::CTaskCaptureCompressor() : CRequestLoopTask("Capture Compressor", true)
{
}

CTaskCaptureCompressor::~CTaskCaptureCompressor() = default;

void CTaskCaptureCompressor::HandleRequest(const CThreadMessage& request, CThreadMessage& answer)
{
    CLosslessJpegWriter* writer = RequestOf<CLosslessJpegWriter>(request);
    if (!writer)
        return;
    // Blocks until the rows reported as available are encoded as far as the writer can take them;
    // the counts below are read afterwards so that they include this call.
    writer->EncodeAvailable(uint32_t(request.GetPointer()));
    answer.SetPayload(writer->GetRowsEncoded());
    answer.SetPointer(writer->GetTotalRows());
}

CTaskCaptureDecompressor::CTaskCaptureDecompressor()
    : CRequestLoopTask("Capture decompressor", false), fReader(std::make_unique<CLosslessJpegReader>())
{
}

CTaskCaptureDecompressor::~CTaskCaptureDecompressor() = default;

void CTaskCaptureDecompressor::HandleRequest(const CThreadMessage& request, CThreadMessage& answer)
{
    sDecompressBlock* block = RequestOf<sDecompressBlock>(request);
    if (!block)
        return;
    // A record without an output is the start signal. Its capture pointer is the one used for the
    // blocks that follow; their own fCapture is not looked at.
    if (!block->fOutput) {
        StartCapture(*block);
        answer.SetPayload(0);
        return;
    }
    // Without a capture the block is skipped, and the answer repeats the unchanged byte count and
    // the error flag as the record brought it.
    if (fCapture)
        DecodeBlock(*block);
    answer.SetPayload(fBytesOut);
    answer.SetPointer(block->fError);
}

// A negative size of the leading area is no area at all.
void CTaskCaptureDecompressor::StartCapture(const sDecompressBlock& block)
{
    // The reader itself is not reset here but in DecodeBlock, once the leading samples are
    // through. fReaderReset records that this is still to come.
    fCapture = block.fCapture;
    fReaderReset = false;
    fInputBytes = 0;
    fBytesOut = 0;
    fOutput = nullptr;
    fCapacity = 0;
    fFrameFits = true;
    fErrorReported = false;
    fLeadingSamples = 0;
    if (fCapture) {
        const CCaptureSettings& settings = fCapture->GetSettings();
        // The two sizes multiply to a sample count: 100 by 50 gives 5000 samples, or 10000 bytes
        // of output. If either is zero or negative the count is 0 and decoding starts with the
        // first byte.
        fLeadingSamples = int64_t(std::max<int16_t>(settings.fTopBlackSizeMax, 0))
                          * std::max<int16_t>(settings.fTopBlackSizeMin, 0);
        ++fCaptureCount;
    }
}

uint32_t CTaskCaptureDecompressor::CopyLeadingSamples(const uint8_t* bytes, uint32_t byteCount)
{
    // The count is the smallest of what the block holds, what is missing of the leading area and
    // what the output has room for. With 1000 leading bytes, 600 already copied and a block of
    // 500, 400 are taken and 100 are left for the decoder.
    const int64_t leadingBytes = fLeadingSamples * 2;
    const int64_t room = std::max<int64_t>(int64_t(fCapacity) - fBytesOut, 0);
    const uint32_t count = uint32_t(std::min<int64_t>({int64_t(byteCount), leadingBytes - fBytesOut, room}));
    // Once decoded data lies behind the leading area, the missing part is negative and the
    // unsigned count is meaningless. The second test discards it before it can reach memcpy.
    if (count == 0 || fBytesOut >= leadingBytes)
        return 0;
    std::memcpy(fOutput + fBytesOut, bytes, count);
    fBytesOut += count;
    fInputBytes += count;
    return count;
}

// The compressed part follows the leading samples in the same output. The decoder takes only
// the frame of the capture's raw size, and only when that fits behind the leading samples, so a
// damaged capture never writes past the output it was given.
void CTaskCaptureDecompressor::DecodeBlock(sDecompressBlock& block)
{
    // Cleared for each block, so once an error has been reported the later blocks of the same
    // capture answer 0 again.
    block.fError = 0;
    const uint32_t byteCount = block.fBytes ? block.fByteCount : 0;
    const CCaptureSettings& settings = fCapture->GetSettings();
    // It has the size of fLastLine because the whole array is copied there at the end.
    char line[sizeof fLastLine];
    std::snprintf(line, sizeof line, "Decompress(%d+%d) i=%d o=%d l=%c", int32_t(fReader->GetCarriedBytes()),
                  int32_t(byteCount), int32_t(fInputBytes), int32_t(fBytesOut / 2), block.fLastBlock ? 't' : 'f');
    // The first block with an output fixes buffer and capacity for the whole capture; the output
    // pointers of later blocks are not used.
    if (!fOutput) {
        fOutput = block.fOutput;
        fCapacity = block.fOutputCapacity;
        // Leading samples and frame count two bytes each: 1000 samples before a 4000 x 3000 frame
        // need 24,002,000 bytes. The product is formed in 64 bits so that a large frame cannot
        // wrap to a small need.
        const int64_t needed = (fLeadingSamples + int64_t(settings.fRawWidth) * settings.fRawHeight) * 2;
        // The decoder writes through a uint16_t pointer, which needs an even address.
        const bool aligned = reinterpret_cast<uintptr_t>(fOutput) % alignof(uint16_t) == 0;
        fFrameFits = aligned && uint64_t(needed) <= fCapacity;
        if (!fFrameFits)
            DebugLog("CTaskCaptureDecompressor: a capture of %ux%u with %lld leading samples needs %lld bytes; the "
                     "output holds %llu%s",
                     settings.fRawWidth, settings.fRawHeight, (long long)fLeadingSamples, (long long)needed,
                     (unsigned long long)fCapacity, aligned ? "" : " at an odd address");
    }
    const uint32_t used = CopyLeadingSamples(block.fBytes, byteCount);
    // The reader must not see a byte before the leading area is complete. Without leading samples
    // this holds at the first block; when the area is spread over several blocks, it holds at the
    // one that completes it.
    if (!fReaderReset && fBytesOut >= fLeadingSamples * 2) {
        // A new stream starts here: the error of an earlier capture goes with the reset.
        fReader->Reset();
        fReader->SetExpectedFrame(settings.fRawWidth, settings.fRawHeight, 16, 1);
        fReaderReset = true;
    }
    if (fReaderReset && used < byteCount) {
        const uint32_t rest = byteCount - used;
        if (fFrameFits) {
            // The decoder gets the start of the frame for every block, not the current write
            // position.
            uint16_t* decoded = reinterpret_cast<uint16_t*>(fOutput) + fLeadingSamples;
            const int32_t samples = fReader->DecodeBuffer(decoded, block.fBytes + used, rest, block.fLastBlock != 0);
            AppendLine(line, " r=%d", samples);
            // The sample count replaces the progress instead of adding to it, so it is taken as
            // the total since the reset: 5000 leading and 2000 decoded samples make 14000 bytes. A
            // negative result leaves the earlier progress standing.
            if (samples >= 0)
                fBytesOut = (fLeadingSamples + samples) * 2;
        }
        // Input is counted even when the frame does not fit and nothing was decoded, so the
        // position in the log still follows the stream.
        fInputBytes += rest;
    }
    AppendLine(line, " len=%d", int32_t(fBytesOut));
    // The reader's error counts only once it has been reset for this capture.
    if (!fErrorReported && ((fReaderReset && fReader->GetError() != 0) || !fFrameFits)) {
        DebugLog("%s", line);
        if (fLastLine[0])
            DebugLog("%s", fLastLine);
        // Set together with fErrorReported, which silences later blocks until StartCapture clears
        // it.
        block.fError = 1;
        fErrorReported = true;
    }
    std::memcpy(fLastLine, line, sizeof fLastLine);
}

void CTaskCaptureDecompressor::DescribeState(char* text, size_t size) const
{
    if (text && size > 0)
        std::snprintf(text, size, " LosslessPos=%u LosslessCount=%u LosslessError=%d", uint32_t(fInputBytes),
                      uint32_t(fBytesOut / 2), fReader->GetError());
}

CTaskCaptureFetcher::CTaskCaptureFetcher(CCaptureFetcher* fetcher)
    : CRequestLoopTask("Capture fetcher", false), fFetcher(fetcher)
{
}

CTaskCaptureFetcher::~CTaskCaptureFetcher() = default;

// A capture is read block after block until it is finished or its read fails; a failed read
// gives the capture up and ends the run.
void CTaskCaptureFetcher::HandleRequest(const CThreadMessage& request, CThreadMessage& answer)
{
    // A picture read to its end stays on the back until its file is saved (CCaptureFetcher).
    CCameraHW::CKeepReadPictures keep;
    // Each round fetches one capture; the loop ends when none is offered, a read fails or nothing
    // more is pending.
    while (fFetcher) {
        // Polls with a pause instead of spinning. The worker's queue is not read while it waits
        // here.
        while (!fFetcher->CanFetchMore())
            DelayMilliseconds(kFetchRetryMs);
        const int32_t id = fFetcher->NextFetch();
        if (id <= 0)
            break;
        bool finished;
        // A block that fails also triggers NotifyArrival, since the error is looked at only
        // afterwards. The error id is compared with this capture's id, so an error noted for
        // another capture does not stop this one.
        do {
            finished = fFetcher->ReadBlockFromHardware(id);
            fFetcher->NotifyArrival();
        } while (!finished && fFetcher->GetReadErrorId() != id);
        if (!finished) {
            DebugLog("CTaskCaptureFetcher::FetchCaptures() readerror ID: %d", id);
            fFetcher->DeleteCapture(id);
            break;
        }
        fFetcher->MarkFetched();
        int32_t pending = 0;
        if (!fFetcher->MoreCapturesPending(&pending))
            break;
    }
}

CTaskJpegReader::CTaskJpegReader(CLosslessJpegReader* reader, uint16_t* output) : fReader(reader), fOutput(output)
{
    SetName("Jpeg Reader");
}

CTaskJpegReader::~CTaskJpegReader() = default;

int32_t CTaskJpegReader::Run()
{
    // A missing reader counts as a failed decode: the owner receives -1 in the message and Run
    // returns 0, so it never waits in vain.
    const int32_t decoded = fReader ? fReader->Decode(fOutput, 1, -1) : -1;
    CThreadMessage done(kMessageRun);
    done.SetPayload(decoded);
    PostFromThread(done);
    return decoded > 0;
}

CTaskMemcpy::CTaskMemcpy(uint8_t* destination, const uint8_t* source, uint32_t length, CLosslessJpegWriter* writer)
    : fDestination(destination), fSource(source), fLength(length), fWriter(writer)
{
    SetName("Memcpy");
}

// The thread reads this worker until its very end, so the worker never goes before it.
CTaskMemcpy::~CTaskMemcpy()
{
    if (!fEnded && IsThreadStarted())
        EndThread();
}

// The first piece comes from the constructor and starts at position 0; the loop copies first and
// waits for a request afterwards.
int32_t CTaskMemcpy::Run()
{
    if (!GetToThreadQueue()) {
        DebugLog("%s: no queue to take requests from", GetName().c_str());
        return 0;
    }
    uint32_t position = 0;
    CThreadMessage request;
    for (;;) {
        if (fDestination && fSource && fLength > 0) {
            // Position and length are in bytes and apply to both buffers alike. Neither is checked
            // against a buffer size, so the requester must keep the piece inside both.
            std::memcpy(fDestination + position, fSource + position, fLength);
            // The encoder is told how many samples are ready from the start of the buffer, not the
            // size of this piece: position 4000 and length 2000 make 3000 samples. Pieces must
            // therefore arrive in order without gaps.
            if (fWriter)
                fWriter->EncodeAvailableSamples(reinterpret_cast<uint16_t*>(fDestination),
                                                uint32_t((uint64_t(position) + fLength) / 2));
            CThreadMessage copied(kMessageRun);
            PostFromThread(copied);
        }
        ReceiveOnThread(request, true);
        if (request.GetType() == kMessageQuit)
            break;
        if (request.GetType() == kMessageRun) {
            position = uint32_t(request.GetPayload());
            fLength = uint32_t(request.GetPointer());
        } else {
            // With length 0 the next round copies nothing and posts nothing, so an unknown message
            // gets no answer.
            fLength = 0;
        }
    }
    return 0;
}

// A thread that has ended, or never ran, has no answer left to give: waiting for one would
// never return.
void CTaskMemcpy::Stop()
{
    if (fEnded || !IsThreadStarted())
        return;
    CThreadMessage answer;
    // The last answer is taken first, so the final piece is copied before the quit is posted.
    ReceiveFromThread(answer, true);
    EndThread();
}

// Messages still in the queue are thrown away until the quit arrives. fEnded then keeps a
// destructor that runs after Stop from waiting a second time.
void CTaskMemcpy::EndThread()
{
    CThreadMessage quit(kMessageQuit);
    PostToThread(quit);
    if (IsThreadStarted() && GetFromThreadQueue()) {
        CThreadMessage message;
        do
            ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
    }
    fEnded = true;
}

CTaskNoiseReduction::CTaskNoiseReduction(uint16_t* mosaic, int32_t width, int32_t height, int32_t preset,
                                         double blackSD, double strength)
    : fMosaic(mosaic), fWidth(width), fHeight(height), fPreset(preset), fBlackSD(blackSD), fStrength(strength)
{
    SetName("Noise Reduction");
}

CTaskNoiseReduction::~CTaskNoiseReduction() = default;

int32_t CTaskNoiseReduction::Run()
{
    sTfRawDeNoiser context;
    TfRawDeNoiserInit(&context);
    const int32_t result =
        TfRawDeNoiserRun(&context, fMosaic, fWidth, fHeight, nullptr, fPreset, fStrength, fBlackSD, true);
    // The context is freed whatever the result, and before the result is looked at.
    TfRawDeNoiserFree(&context);
    if (result != kTfRawDeNoiserOK)
        DebugLog("CTaskNoiseReduction: %d x %d samples were not denoised (result %d)", fWidth, fHeight, result);
    // A failed run also returns 0; the log is the one place where it shows.
    return 0;
}

// The pointers are stored as they come and not freed here, so they must stay valid until the
// thread has ended. A null driver is replaced by ProcessFullCrop, which lets Run call it
// unchecked.
CTaskProcessCrop::CTaskProcessCrop(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                                   CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                                   CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                                   sMicroParams* microParams, tFullCropDriver driver)
    : fOutput(output), fCrop(crop), fLensInfo(lensInfo), fColorNoiseRadius(colorNoiseRadius), fQueues(queues),
      fLensFlags(lensFlags), fImageWidth(imageWidth), fImageHeight(imageHeight), fDocument(document),
      fVignetteAmount(vignetteAmount), fCustomWhite(customWhite), fMicroParams(microParams),
      fDriver(driver ? driver : ProcessFullCrop)
{
    SetName("Processing crop");
}

CTaskProcessCrop::~CTaskProcessCrop() = default;

int32_t CTaskProcessCrop::Run()
{
    // Nothing may leave a worker's thread: an exception fails the strip.
    bool developed = false;
    try {
        developed = fDriver(fOutput, fCrop, fLensInfo, fColorNoiseRadius, fQueues, fLensFlags, fImageWidth,
                            fImageHeight, fDocument, fVignetteAmount, fCustomWhite, fMicroParams);
    } catch (const std::exception& error) {
        DebugMessage("CTaskProcessCrop::Run - catch %s", error.what());
    } catch (...) {
        DebugMessage("CTaskProcessCrop::Run - catch");
    }
    // A driver that returned false and one that threw end up here alike.
    if (!developed)
        SetResult(kErrNotNow);
    return developed;
}

CTaskRawCorrection::CTaskRawCorrection() : CRequestLoopTask("Raw Correction", false)
{
}

CTaskRawCorrection::~CTaskRawCorrection() = default;

void CTaskRawCorrection::HandleRequest(const CThreadMessage& request, CThreadMessage& answer)
{
    const sRowStagesJob* job = RequestOf<sRowStagesJob>(request);
    if (!job)
        return;
    // A local copy goes through the stages and is posted back, so the job record stays unchanged.
    int32_t row = job->fRow;
    RunRowStages(job->fCalibration, job->fFrame, job->fBits, job->fSignedBlackLevel, row);
    answer.SetPayload(row);
}

namespace {

// A function-local static is built at its first use, safely even between threads, and so does not
// depend on the order in which globals are set up.
std::mutex& ClaimLock()
{
    static std::mutex lock;
    return lock;
}

// Must be touched only while ClaimLock is held.
std::set<CTask*>& ClaimedWorkers()
{
    static std::set<CTask*> claimed;
    return claimed;
}

}   // namespace

// Does not wait: if another claim holds the worker, fWorker stays null and Get tells the caller
// so. insert reports through its second value whether the pointer was new, which makes test and
// claim one step under the lock.
CWorkerClaim::CWorkerClaim(CTask* worker)
{
    if (!worker)
        return;
    std::lock_guard<std::mutex> lock(ClaimLock());
    if (ClaimedWorkers().insert(worker).second)
        fWorker = worker;
}

// Only the claim that got the worker gives it back; a claim that came too late must not release
// the holder's entry.
CWorkerClaim::~CWorkerClaim()
{
    if (!fWorker)
        return;
    std::lock_guard<std::mutex> lock(ClaimLock());
    ClaimedWorkers().erase(fWorker);
}
