#include "UCameraData.h"

#include "UAlignedBuffer.h"
#include "UCmosDark.h"
#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "UGenImage.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UMatrix3x3.h"
#include "UMorvaneCFCalibration.h"
#include "UParallelSlices.h"
#include "UMosaicImage.h"
#include "UPreferences.h"
#include "UProgress.h"
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorArea.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"
#include "UXMLLut.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {
// Whether the last SaveCorrectedPixels of this thread failed on the target's tags, before any
// pixel was stored: the conversion then reports unusable input.
thread_local bool tTagsRefused = false;
}   // namespace

namespace {

constexpr int32_t kChunkSamples = 1048576;
// The samples a decoding task's output is mapped ahead of the bytes in (two samples a byte).
constexpr int64_t kRawAheadSamples = int64_t(8) << 20;
// The row-correction steps a whole-frame capture runs with, and those its dark-profile
// correction takes over.
constexpr uint64_t kWholeFrameBits = 0x18BE;
constexpr uint64_t kDarkProfileBits = 0x4D0;
constexpr uint64_t kPerSampleBits = 0xBE;          // the corrections that read whole readout rows
constexpr uint64_t kCorrectedByCameraBit = 0x400;
constexpr uint64_t kCalibrationAppliedBit = 0x2000;   // no reader's correction is left
constexpr uint64_t kSignedSamplesBit = 0x100000000ull;
// The seam of the capture has been decided (corrected, or its recipe stored).
constexpr uint64_t kSeamDecidedBit = 0x20000;
// A decode task that makes no progress for this long is given up, and so is a compressor that
// does not answer.
constexpr auto kDecodeStallLimit = std::chrono::seconds(60);
constexpr auto kCompressorAnswerLimit = std::chrono::seconds(60);

using tClock = std::chrono::steady_clock;

double Seconds(uint32_t milliseconds)
{
    return milliseconds / 1000.0;
}

}   // namespace

// ---- CArrivingStream ----

CArrivingStream::CArrivingStream(uint8_t* bytes, uint32_t count, CSourceArrival* arrival)
    : CStreamDirectMemory(bytes, count), fArrival(arrival)
{
    SetByteOrder(count > 0 && bytes[0] == 'M');
}

int32_t CArrivingStream::ReadBytes(void* destination, int32_t count)
{
    if (fArrival && destination && count > 0 && !fArrival->WaitFor(uint64_t(GetPosition()) + uint32_t(count))) {
        std::memset(destination, 0, size_t(count));
        return 0;
    }
    return CStreamDirectMemory::ReadBytes(destination, count);
}

const uint8_t* CArrivingStream::BytesInPlace(uint32_t position, uint64_t count)
{
    const uint8_t* bytes = BlockBytes(position, count);
    return bytes && (!fArrival || fArrival->WaitFor(uint64_t(position) + count)) ? bytes : nullptr;
}

// ---- sCaptureBuffer ----

sCaptureBuffer::sCaptureBuffer(const uint8_t*, const uint8_t*, void* owner) : fOwner(owner)
{
}

sCaptureBuffer::~sCaptureBuffer()
{
    delete fImage;
    if (fDocument)
        fDocument->Close();
    delete[] fBuffer;
}

void sCaptureBuffer::Detach(uint8_t*& buffer, CRawImageFile*& document, CGenImage*& image)
{
    buffer = fBuffer;
    document = fDocument;
    image = fImage;
    fBuffer = nullptr;
    fDocument = nullptr;
    fImage = nullptr;
}

// ---- Construction and set-up ----

CCameraData::CCameraData(CRawImageFile* target, const void*, bool swapBytes, CRawTiffHeader* targetHeader)
    : fRawFile(target), fRawFileRaw(targetHeader), fSwapBytes(swapBytes)
{
    if (target && !fRawFileRaw)
        fRawFileRaw = target->GetRawHeader() ? target->GetRawHeader() : target->SetRawTiffHeader(new CRawTiffHeader);
}

CCameraData::~CCameraData()
{
    StopPreRun();
    DropSaveAhead();
    delete[] fRawPixels;
    delete fReader;
    delete fStitch;
    DeleteCompressor();
    delete fSplitRecipe;
}

void CCameraData::DeleteCompressor()
{
    if (fCompressor && fCompressorPending > 0)
        DrainCompressor();
    delete fCompressor;
    fCompressor = nullptr;
    if (fCompressOutput != fCompressBuffer)
        delete[] fCompressOutput;
    fCompressOutput = nullptr;
    fCompressJoined.clear();
    fCompressJoined.shrink_to_fit();
}

void CCameraData::SetTaskList(CTaskManager* manager, int32_t count, CTask* const* workers, int32_t workerCount)
{
    fTaskManager = manager;
    fTaskCount = std::max(count, 1);
    fWorkerCount = std::clamp(workerCount, 0, 4);
    for (int32_t i = 0; i < 4; ++i)
        fWorkers[i] = workers && i < fWorkerCount ? workers[i] : nullptr;
}

void CCameraData::SetCorrectedBuffer(uint16_t* buffer, int32_t width, int32_t height)
{
    fCorrectedPixels = buffer;
    fCorrectedSize = CXPoint(width, height);
}

bool CCameraData::SetupCalibration(uint64_t captureBits, uint64_t clearMask)
{
    const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
    if (fRawFileRaw && header) {
        fWholeFrame = (captureBits & kCorrectedByCameraBit) == 0;
        const uint64_t active = fUseRawCorrection ? fRawCorrectionBits : fConversion->GetActiveCorrectionBits();
        fBlackOffset = ((captureBits | active) & kSignedSamplesBit) ? 512 : 0;
        const uint64_t flags = ((captureBits | active) & ~clearMask) & ~kSignedSamplesBit;
        bool ok = CRawImageFileData::SetRawCorrectionFlags(fRawFileRaw, flags);
        ok = ok && CRawImageFileData::SetSensitivityGain(fRawFileRaw, fConversion->GetGainFactor());
        if (ok) {
            double gains[3];
            fConversion->GetChannelGains(gains);
            ok = CRawImageFileData::SetAnalogBalance(fRawFileRaw, gains);
        }
        if (ok && clearMask != 0)
            ok = CRawImageFileData::SetCorrectionInfo(fRawFileRaw, 1, 0x2000);
        ok = ok && CRawImageFileData::SetIRFilter(fRawFileRaw, int32_t(header->IrFilter()));
        if (ok) {
            Matrix3x3 matrix;
            GetColorMatrix(matrix, header->CcdType(), int32_t(header->IrFilter()), 0, false);
            double values[9];
            matrix.Get(values);
            const double vector[3] = {1, 1, 1};
            ok = CRawImageFileData::SetDutVariables(fRawFileRaw, vector, values);
        }
        if (fBlackOffset == 512)
            CRawImageFileData::SetBlackLevel(fRawFileRaw, 512);
        if (CRawImageFileData::GetFilmCurve(fRawFileRaw) == 6)
            CRawImageFileData::SetFilmCurve(fRawFileRaw, 6);
        return ok;
    }
    fWholeFrame = false;
    if (captureBits == 1) {
        const bool ok = CRawImageFileData::SetRawCorrectionFlags(fRawFileRaw, uint32_t(~clearMask));
        double deviation = 0;
        if (ok && !CRawImageFileData::GetBlackStandardDeviation(fRawFileRaw, deviation))
            fEstimateNoise = true;
        return ok;
    }
    DebugLog("Invalid Morvane CF Calibration Header");
    std::fputs("Invalid Morvane CF Calibration Header\n", stderr);
    return false;
}

void CCameraData::SetCorrectionBits(uint64_t excludedBits)
{
    uint64_t mask = 0x2000 | 0x4000 | 0x8000 | 0x8000000 | 0x10000000 | 0x20000000 | 0x40000000;
    // The further table a calibration may hold is never loaded here, so bit 34 stays clear.
    if (fFullRawCorrection)
        mask |= 0x1800;
    const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
    if (header && (excludedBits & 0x2000) && header->DiffusionOffset() == 0)
        excludedBits &= ~uint64_t(0x2000);
    fRawCorrectionBits = ~excludedBits & mask;
    fBlackOffset = (excludedBits & kSignedSamplesBit) ? 512 : 0;
}

bool CCameraData::SetSourceBlackLevel()
{
    int32_t level = 0;
    if (!CRawImageFileData::GetBlackLevel(fSourceFileRaw, level))
        return false;
    if (fConversion)
        fConversion->SetSourceBlackLevel(level);
    return true;
}

bool CCameraData::RunFpgaPass(uint16_t* pixels, int32_t mode)
{
    CDalsaCorrection* correction = fConversion ? fConversion->GetFourOutputCorrection() : nullptr;
    if (correction)
        return correction->RunFpgaCorrection(pixels, fSourceFileRaw, mode);
    return mode != 0;
}

void CCameraData::SwapBytes(int16_t* samples, int32_t count)
{
    if (!samples)
        return;
    auto* words = reinterpret_cast<uint16_t*>(samples);
    for (int32_t i = 0; i < count; ++i)
        words[i] = uint16_t((words[i] >> 8) | (words[i] << 8));
}

// ---- The decode task ----


// The state of a wait for the decode task.
struct CCameraData::sDecodeWait {
    CLosslessJpegReader* fReader = nullptr;
    CTaskJpegReader* fTask = nullptr;
    bool* fFinished = nullptr;
    uint32_t fStarted = 0;   // clock time the task started
};

bool CCameraData::StartDecodeTask(CLosslessJpegReader* reader, uint16_t* raw)
{
    if (!fTaskManager)
        return false;
    auto* task = new (std::nothrow) CTaskJpegReader(reader, raw);
    if (!task)
        return false;
    task->SetFromThreadQueue(fTaskManager->NewMessageQueue());
    if (!task->GetFromThreadQueue() || fTaskManager->StartThread(task) != 0) {
        DebugLog("CCameraData::RunAndSave(...), the decode task did not start; decoding here");
        delete task;
        return false;
    }
    fDecodeTask = task;
    return true;
}

// Takes what the task has sent so far: its one type-4 message carries the decoder's result;
// the thread's end without it is a failure. Answers whether the task has finished.
static bool TakeDecodeMessages(CTaskJpegReader* task, bool& finished, bool& ended, int32_t& result, bool& failed,
                               int64_t goal)
{
    CThreadMessage message;
    while (!ended && task->ReceiveFromThread(message, false)) {
        if (message.GetType() == kMessageRun && !finished) {
            finished = true;
            result = int32_t(message.GetPayload());
            if (result < goal) {
                DebugLog("CCameraData::RunAndSave(...), the decode task decoded %d of %lld samples", result,
                         (long long)goal);
                failed = true;
            }
        } else if (message.GetType() == kMessageQuit) {
            ended = true;
            if (!finished) {
                DebugLog("CCameraData::RunAndSave(...), the decode task ended without its result");
                finished = true;
                failed = true;
            }
        }
    }
    return finished;
}

// Blocks until the decode task has finished or the reader holds `samples` samples, waking
// whenever the decoder stores rows; a task that makes no progress for a minute is given up.
// False on failure.
bool CCameraData::WaitForDecode(sDecodeWait& wait, int64_t samples)
{
    if (!wait.fTask || !wait.fReader)
        return true;
    const uint32_t t0 = Now();
    int32_t lastDone = wait.fReader->GetSamplesDone();
    auto lastProgress = tClock::now();
    bool ok = true;
    for (;;) {
        TakeDecodeMessages(wait.fTask, *wait.fFinished, fDecodeTaskEnded, fDecodeResult, fDecodeFailed, fDecodeGoal);
        if (*wait.fFinished) {
            if (fClock && fTimes[3] == 0)
                fTimes[3] = Now() - wait.fStarted;
            ok = !fDecodeFailed;
            break;
        }
        if (wait.fReader->GetAvailableBytes() >= samples)
            break;
        const int32_t done = wait.fReader->GetSamplesDone();
        const auto now = tClock::now();
        if (done != lastDone) {
            lastDone = done;
            lastProgress = now;
        } else if (now - lastProgress > kDecodeStallLimit) {
            DebugLog("CCameraData::RunAndSave(...), the decode task stalled at %d samples", done);
            fDecodeFailed = true;
            ok = false;
            break;
        }
        // Woken as soon as the decoder stores more samples; the time-out only bounds a look at
        // a decoder that has ended or stalled.
        wait.fReader->WaitForSamplesDone(done, std::chrono::milliseconds(1));
    }
    if (fClock)
        fTimes[4] += Now() - t0;
    return ok;
}

// Waits for the thread's end and deletes the task. The reader and the samples stay alive until
// the thread has ended.
void CCameraData::EndDecodeTask(CTaskJpegReader*& task, bool finished)
{
    if (!task)
        return;
    CThreadMessage message;
    bool taken = finished;
    while (!fDecodeTaskEnded && task->ReceiveFromThread(message, true)) {
        if (message.GetType() == kMessageRun && !taken) {
            taken = true;
            fDecodeResult = int32_t(message.GetPayload());
            if (fClock && fTimes[3] == 0)
                fTimes[3] = Now() - fTimes[0];
        } else if (message.GetType() == kMessageQuit) {
            fDecodeTaskEnded = true;
        }
    }
    delete task;
    task = nullptr;
}

// ---- Calibration run ----

int32_t CCameraData::RowCorrection(const uint16_t* run, int32_t count, bool startOfFrame, uint16_t* corrected,
                                   bool allowInPlace)
{
    if (!fConversion)
        return 0;
    if (fUseRawCorrection)
        return RawCorrection(run, count, startOfFrame, corrected);
    return fConversion->CorrectRun(run, count, ReadoutStride(), ReadoutDarkStart(), startOfFrame, corrected,
                                   allowInPlace);
}

// Only the per-sample corrections read the stored rows as readout rows; whole-frame CMOS rows
// keep the calibration's own rule.
int32_t CCameraData::ReadoutStride() const
{
    const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
    if (!header || fUseRawCorrection || header->CcdType() == 15 ||
        !(fConversion->GetActiveCorrectionBits() & kPerSampleBits))
        return 0;
    return fRawSize.fX > fConversion->GetWidth() ? fRawSize.fX : 0;
}

int32_t CCameraData::ReadoutDarkStart() const
{
    const int32_t stride = ReadoutStride();
    if (stride == 0)
        return 0;
    const sCalibrationHeader* header = fConversion->GetHeader();
    const int32_t width = fConversion->GetWidth();
    const int32_t imageStart = std::clamp(2 * (int32_t(header->ImageLeft()) - header->FrameLeft()), 0, stride - width);
    return imageStart + width;
}

void CCameraData::SpreadCalibratedRows(uint16_t* corrected, const uint16_t* raw, const CXPoint& rawSize) const
{
    const int32_t stride = ReadoutStride();
    if (stride == 0 || !corrected || !raw || stride != rawSize.fX)
        return;
    const int32_t width = fConversion->GetWidth();
    const int32_t rows = std::min(fConversion->GetHeight(), rawSize.fY);
    const int32_t imageStart = ReadoutDarkStart() - width;
    // Last row first: a row's new place never lies before its old one.
    for (int32_t y = rows - 1; y >= 0; --y) {
        uint16_t* row = corrected + size_t(y) * size_t(stride);
        std::memmove(row + imageStart, corrected + size_t(y) * size_t(width), size_t(width) * 2);
        const uint16_t* source = raw + size_t(y) * size_t(stride);
        std::copy(source, source + imageStart, row);
        std::copy(source + imageStart + width, source + stride, row + imageStart + width);
    }
}

int64_t CCameraData::CorrectedFrameSamples(int64_t rawSamples) const
{
    // The raw-correction path writes the header's frame, which must fit a buffer of the raw size.
    const int64_t frame = fConversion && !fUseRawCorrection ? fConversion->GetRunFrameSamples(ReadoutStride()) : 0;
    return std::max(rawSamples, frame);
}

// ---- Run ----

namespace {

void ReportChunk(void* data)
{
    auto* self = static_cast<CCameraData*>(data);
    if (self->fProgress && self->fChunkTotal > 0)
        self->fProgress->SetFraction(double(self->fChunkPosition) / double(self->fChunkTotal));
}

// Puts tag 330 and the raw directory of the source header back on every way out.
class CThirdDirectory {
public:
    CThirdDirectory(CRawTiffHeader* header, const int32_t* offsets, uint32_t count, int32_t type)
        : fHeader(header), fCount(count), fType(type)
    {
        std::copy(offsets, offsets + count, fOffsets);
    }
    CThirdDirectory(const CThirdDirectory&) = delete;
    CThirdDirectory& operator=(const CThirdDirectory&) = delete;
    ~CThirdDirectory()
    {
        if (!fSwitched)
            return;
        fHeader->SetMultiIntegerTag(kIfd0, kTESubIFD, fOffsets, fCount, fType);
        delete fHeader->DetachIFD(kRawIfd);
        fHeader->SetIFD(kRawIfd, fSaved);
    }
    // Reads the raw directory at the third offset in place of the first; false when it cannot
    // be read (the header is then as before).
    bool Switch(CStream& stream)
    {
        int32_t changed[4];
        std::copy(fOffsets, fOffsets + fCount, changed);
        changed[0] = fOffsets[2];
        fHeader->SetMultiIntegerTag(kIfd0, kTESubIFD, changed, fCount, fType);
        fSaved = fHeader->DetachIFD(kRawIfd);
        fSwitched = true;
        return fHeader->ReadDirectory(kRawIfd, stream, uint32_t(fOffsets[2]));
    }

private:
    CRawTiffHeader* fHeader;
    int32_t fOffsets[4] = {0, 0, 0, 0};
    uint32_t fCount;
    int32_t fType;
    CRawTiffIFD* fSaved = nullptr;
    bool fSwitched = false;
};

}   // namespace

uint32_t CCameraData::Run(int32_t dataFormat, CProgress* progress)
{
    const tProgressHook savedHook = fProgressHook;
    void* const savedData = fProgressData;
    if (progress) {
        fProgress = progress;
        fProgressHook = ReportChunk;
        fProgressData = this;
    }
    uint32_t result = 0;
    int32_t offsets[4] = {0, 0, 0, 0};
    uint32_t count = 4;
    int32_t type = 0;
    uint32_t value = 0;
    const void* data = nullptr;
    const bool read = fSourceFileRaw && fSourceFileRaw->GetMultiIntegerTag(kIfd0, kTESubIFD, offsets, count) &&
                      fSourceFileRaw->GetTagInfo(kIfd0, kTESubIFD, type, count, value, data);
    if (fSourceBuffer && fSourceFileRaw && read && count >= 3) {
        count = std::min<uint32_t>(count, 4);
        // This road reads the whole capture before anything is decoded.
        if (!SourceIn(uint64_t(std::max(fSourceLength, 0))) || !DecodeWholeFrame()) {
            result = uint32_t(kErrFailed);
        } else {
            CStreamDirectMemory stream(fSourceBuffer, uint32_t(std::max(fSourceLength, 0)));
            stream.SetByteOrder(fSourceLength > 0 && fSourceBuffer[0] == 'M');
            // The third holds a black frame of the image's size; a directory of another kind
            // (a second preview) is no black frame to convert the image from.
            int32_t imageWidth = 0, imageHeight = 0, frameWidth = 0, frameHeight = 0, frameKind = 0;
            const bool sized = CRawImageFileData::GetRawSize(fSourceFileRaw, imageWidth, imageHeight);
            CThirdDirectory third(fSourceFileRaw, offsets, count, type);
            if (offsets[2] > 0 && offsets[2] < fSourceLength && third.Switch(stream)) {
                const bool frame = sized && CRawImageFileData::GetRawSize(fSourceFileRaw, frameWidth, frameHeight) &&
                                   frameWidth == imageWidth && frameHeight == imageHeight &&
                                   !(fSourceFileRaw->GetIntegerTag(kRawIfd, kNewSubfile, frameKind) && frameKind != 0);
                if (frame) {
                    result = RunAndSave(dataFormat, true);
                } else {
                    DebugLog("CCameraData::Run(...), the third sub-directory at %d holds no black frame of the image's "
                             "%d x %d samples (%d x %d, kind %d)",
                             offsets[2], imageWidth, imageHeight, frameWidth, frameHeight, frameKind);
                    result = uint32_t(kErrFailed);
                }
            } else {
                DebugLog("CCameraData::Run(...), the third sub-directory at %d cannot be read", offsets[2]);
                result = uint32_t(kErrFailed);
            }
        }
    } else {
        result = RunAndSave(dataFormat, false);
    }
    fProgressHook = savedHook;
    fProgressData = savedData;
    fProgress = nullptr;
    return result;
}

// ---- RunAndSave ----

uint32_t CCameraData::RunAndSave(int32_t dataFormat, bool afterFirstPass, const std::vector<uint8_t>* calibrationBlock)
{
    fCalibrationBlock = calibrationBlock;
    const struct sForget {
        const std::vector<uint8_t>*& fBlock;
        ~sForget() { fBlock = nullptr; }
    } forget{fCalibrationBlock};
    if (IsDebugKeySet("VXFNoCompression"))
        dataFormat = 1;
    if (!fRawFileRaw || !fSourceFileRaw || !fSourceBuffer || (!fConversion && fRawCorrectionBits != 0)) {
        DebugLog("CCameraData::RunAndSave(...), Initial condition failed fRawFileRaw %p, fSourceFileRaw %p, "
                 "fSourceBuffer %p, fConversion %p, fRawCorrectionBits %x ",
                 static_cast<void*>(fRawFileRaw), static_cast<void*>(fSourceFileRaw), static_cast<void*>(fSourceBuffer),
                 static_cast<void*>(fConversion), unsigned(fRawCorrectionBits));
        StopPreRun();
        DropSaveAhead();
        fDecodedPos = -1;
        fCorrectedPos = -1;
        return uint32_t(kErrFailed);
    }

    char timing[200] = {};
    std::fill(std::begin(fTimes), std::end(fTimes), 0u);
    fDecodeTaskEnded = false;
    fDecodeFailed = false;
    fDecodeResult = 0;
    fStreamFailure = 0;
    const uint32_t t0 = Now();
    if (fClock) {
        fTimes[0] = t0;
        std::snprintf(timing, sizeof timing, "CCameraData::RunAndSave(): start Time=%.3f PreRunPos=%d(%d)", Seconds(t0),
                      fCorrectedPos, fDecodedPos);
    }

    int32_t result = 0;
    const uint32_t sourceLength = uint32_t(std::max(fSourceLength, 0));

    // Step 4: the top dark rows and the black levels.
    uint32_t topOffset = 0, topBytes = 0;
    if (!CRawImageFileData::GetTopBlackData(fSourceFileRaw, topOffset, topBytes))
        topOffset = topBytes = 0;
    int32_t black = 0;
    if (!CRawImageFileData::GetBlackLevel(fSourceFileRaw, black))
        black = 0;
    if (fConversion) {
        fConversion->SetSourceBlackLevel(black);
        fConversion->SetSignedBlackLevel(fBlackOffset);
    }

    // Step 5: where the raw samples are; every claim of the capture is checked against its bytes
    // before anything is read, swapped or corrected in place.
    int32_t width = 0, height = 0;
    uint32_t rawOffset = 0, rawBytes = 0;
    const bool sized = CRawImageFileData::GetRawSize(fSourceFileRaw, width, height);
    const bool located = CRawImageFileData::GetRawDataLocation(fSourceFileRaw, rawOffset, &rawBytes);
    const bool lossless = !fStreamedSource && CRawImageFileData::IsLosslessJpeg(fSourceFileRaw);
    const int64_t n = int64_t(std::max(width, 0)) * std::max(height, 0);
    if (!sized || !located) {
        DebugLog("CCameraData::RunAndSave(...), RawDataSize %ld, %ld, rawPos %ld, rawLen %ld", long(width),
                 long(height), long(rawOffset), long(rawBytes));
        result = kErrFailed;
    } else if (width <= 0 || height <= 0 || n > INT32_MAX) {
        DebugLog("CCameraData::RunAndSave(...), raw size %d x %d cannot be converted", width, height);
        result = kErrFailed;
    } else if (lossless ? rawOffset >= sourceLength : uint64_t(rawOffset) + 2 * uint64_t(n) > sourceLength) {
        // The strip's byte count is not what bounds the read: uncompressed samples are the raw
        // size's worth at the offset, and the lossless reader takes every byte from the offset
        // to the end of the capture, as the capture's format has it (a count of 0, or one a byte
        // short, reads the same). What bounds every read is the capture's own length, here.
        DebugLog("CCameraData::RunAndSave(...), raw data at %u for %lld samples, capture of %u bytes", rawOffset,
                 (long long)n, sourceLength);
        result = kErrFailed;
    } else if (topBytes > 0 && uint64_t(topOffset) + topBytes > sourceLength) {
        DebugLog("CCameraData::RunAndSave(...), top dark data at %u of %u bytes, capture of %u bytes", topOffset,
                 topBytes, sourceLength);
        result = kErrFailed;
    }
    // Uncompressed samples are read in place: a capture still being read is waited for whole.
    if (result == 0 && !lossless && !SourceIn(sourceLength))
        result = kErrFailed;
    if (result == 0)
        fRawSize = CXPoint(width, height);

    // Steps 6 and 7. A frame PreRun began has its noise from before its start.
    if (fCorrectedPos < 0)
        SetNoiseFromSource();
    int32_t workers = fTaskManager && fTaskCount >= 2 ? fTaskCount : 0;

    // Step 8: the raw samples.
    uint16_t* raw = nullptr;
    bool ownRaw = false;
    CLosslessJpegReader* reader = nullptr;
    CTaskJpegReader* decodeTask = nullptr;
    bool decodeFinished = false;
    uint32_t decodeStarted = 0;
    fDecodeGoal = n;
    if (fDecodeTask)
        EndPreRunInput(sourceLength);
    if (result == 0) {
        if (fRawPixels && fDecodedPos >= n && !fDecodeTask) {
            raw = fRawPixels;
            fRawPixels = nullptr;
            ownRaw = true;
            delete fReader;   // PreRun decoded every sample
            fReader = nullptr;
        } else if (!lossless) {
            fLosslessSource = false;
            if (rawOffset % 2 == 0) {
                raw = reinterpret_cast<uint16_t*>(fSourceBuffer + rawOffset);
            } else {
                // Samples that do not start on a 16-bit boundary are corrected in a copy.
                raw = new (std::nothrow) uint16_t[size_t(n)];
                if (raw) {
                    std::memcpy(raw, fSourceBuffer + rawOffset, size_t(n) * 2);
                    ownRaw = true;
                } else {
                    DebugLog("CCameraData::RunAndSave(...), rawPixels==NULL");
                    result = kErrCaptureOutOfMemory;
                }
            }
        } else {
            fLosslessSource = true;
            // The rest of the task's output is mapped here, while the task decodes.
            if (fDecodeTask)
                MapRawPixels(n);
            decodeTask = fDecodeTask;
            fDecodeTask = nullptr;
            raw = fRawPixels;
            fRawPixels = nullptr;
            if (!raw) {
                raw = new (std::nothrow) uint16_t[size_t(n)];
                // The decoder writes every sample on one thread, the conversion's longest: a
                // fresh buffer would take its page faults one by one there. Touched on several
                // threads first they cost a fraction (the capture is still being read meanwhile).
                if (raw)
                    ZeroFillInSlices(raw, size_t(n) * 2);
            }
            ownRaw = raw != nullptr;
            reader = fReader;
            fReader = nullptr;
            if (!raw) {
                DebugLog("CCameraData::RunAndSave(...), rawPixels==NULL");
                result = kErrCaptureOutOfMemory;
            } else {
                if (reader && !decodeTask && reader->GetSamplesDone() == 0) {
                    delete reader;   // it read the header only: a new one reads it again
                    reader = nullptr;
                }
                if (decodeTask) {
                    // The task PreRun started reads on to the end of the capture, told above.
                } else if (reader) {
                    // PreRun decoded the first rows over the bytes then in: the decoding goes on.
                    reader->ExtendInput(sourceLength - rawOffset);
                } else {
                    reader = new CLosslessJpegReader;
                    reader->SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
                    reader->SetInput(fSourceBuffer + rawOffset, sourceLength - rawOffset);
                    if (fSourceArrival)
                        reader->SetInputGate(fSourceArrival->GateFrom(rawOffset));
                }
                if (width > 65535 || height > 65535)
                    result = kErrFailed;
            }
            if (result == 0 && workers >= 2) {
                decodeStarted = Now();
                if (decodeTask || StartDecodeTask(reader, raw)) {
                    if (!decodeTask) {
                        decodeTask = fDecodeTask;
                        fDecodeTask = nullptr;
                    }
                    --workers;
                }
            }
            if (result == 0 && !decodeTask) {
                const uint32_t t = Now();
                const int32_t decoded = reader->Decode(raw, 1, -1);
                if (fClock)
                    fTimes[4] += Now() - t;
                if (decoded < n) {
                    // A stream that ends before the frame does must not leave rows undecoded.
                    DebugLog("CCameraData::RunAndSave(...), llRead->Read");
                    result = kErrFailed;
                }
                delete reader;
                reader = nullptr;
            }
        }
    }

    // Step 9.
    if (result == 0 && raw && !decodeTask && IsDebugKeySet("DumpKVWImport")) {
        CMosaicImage image(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, raw, -1, 0);
        image.DumpRaw("ImportKvw");
    }

    // Step 10.
    const bool ownWorkers = fConversion && !fUseRawCorrection;
    if (ownWorkers && result == 0 && workers > 0 && fWorkerCount > 0)
        fConversion->SetWorkerTasks(fTaskManager, fWorkers, fWorkerCount);

    // Step 11: the corrected buffer, which must hold what the row correction writes.
    uint16_t* corrected = nullptr;
    bool ownCorrected = false;
    int32_t calibratedWidth = 0;
    if (result == 0 && fWholeFrame) {
        SetWholeFrameBits();
        // The CMOS frame runs over its stored rows, dark samples included (no stage of it reads
        // the per-pixel tables): every stage reads whole rows, and no row falls off the end of a
        // frame sized for shorter ones.
        const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
        // So does a four-output frame, corrected as a whole: its rows keep their reference columns.
        if (header && (header->CcdType() == 15 || fConversion->GetFourOutputCorrection()) &&
            width > fConversion->GetWidth())
            calibratedWidth = fConversion->SetRunWidth(width);
    }
    const int64_t required = CorrectedFrameSamples(n);
    if (result == 0) {
        if (fCorrectedPixels) {
            const int64_t capacity = int64_t(std::max(fCorrectedSize.fX, 0)) * std::max(fCorrectedSize.fY, 0);
            if (capacity >= required) {
                corrected = fCorrectedPixels;
                fCorrectedCapacity = capacity;
            } else {
                DebugLog("CCameraData::RunAndSave(...), nRawPixels %ld, nDestPixels  %ld", long(required),
                         long(capacity));
                result = kErrCaptureOutOfMemory;
            }
        } else if (fTempPixels) {
            corrected = fTempPixels;
            fCorrectedCapacity = required;
        } else {
            // Zero without a pass of its own: the row correction, on its workers, takes each
            // page's fault as it writes the rows, behind the decoder; a fill here would touch
            // every page twice and hold the correction back until it ended.
            corrected = new (std::nothrow) uint16_t[size_t(required)];
            if (corrected)
                ZeroWithoutTouching(corrected, size_t(required) * 2);
            ownCorrected = corrected != nullptr;
            fCorrectedCapacity = required;
        }
        if (result == 0 && !corrected) {
            DebugLog("CCameraData::RunAndSave(...), correctedPixels==NULL");
            result = kErrCaptureOutOfMemory;
        }
    }

    // Step 12: the top dark rows start the frame.
    bool startOfFrame = true;
    if (fCorrectedPos < 0)
        fRawCorrectionRefused = false;
    if (result == 0 && topBytes > 0 && fCorrectedPos < 0 && !SourceIn(uint64_t(topOffset) + topBytes))
        result = kErrFailed;
    if (result == 0 && topBytes > 0 && fCorrectedPos < 0) {
        const int32_t topSamples = int32_t(topBytes / 2);
        uint16_t* top = TopDarkSamples(topOffset, topBytes, fTopDarkCopy);
        if (fConversion) {
            const uint32_t t = Now();
            RowCorrection(top, topSamples, true, corrected, false);
            if (fClock)
                fTimes[2] += Now() - t;
        }
        startOfFrame = false;
    } else if (result == 0 && fCorrectedPos >= 0) {
        startOfFrame = false;
    }

    // Step 13: the background compressor, which encodes the rows as the correction finishes them.
    if (fCompressor)
        DeleteCompressor();
    fCompressorEnded = false;
    fCompressorComplete = false;
    fCompressorPending = 0;
    if (result == 0 && fCompressorTask && !fOnePass && dataFormat == 3)
        StartCompressor(corrected, width, height);

    // Step 14.
    if (result == 0) {
        fDecodeStarted = decodeStarted;
        CTask* const compressorTask = fCompressor ? fCompressorTask : nullptr;
        if (!CorrectStream(corrected, raw, CXPoint(width, height), startOfFrame, reader, &decodeTask, &decodeFinished,
                           compressorTask, fCompressor, afterFirstPass))
            result = fStreamFailure ? fStreamFailure : kErrMissingCalibration;
        if (result == 0 && fRawCorrectionRefused)
            result = kErrCaptureOutOfMemory;   // the calibration's frame does not fit the buffer
        if (decodeTask) {
            // The loop may have ended on the reader's count before the task's result came: the
            // result decides, so that a stream short of rows never passes.
            EndDecodeTask(decodeTask, decodeFinished);
            if (result == 0 && (fDecodeFailed || fDecodeResult < n || reader->GetSamplesDone() < n)) {
                DebugLog("CCameraData::RunAndSave(...), the lossless stream gave %d of %lld samples",
                         reader->GetSamplesDone(), (long long)n);
                result = kErrFailed;
            }
        }
    }

    // Step 15. A capture still being read is saved only once every byte of it is in: one that
    // could not be read whole is not converted, whatever its samples gave.
    if (result == 0 && !SourceIn(sourceLength))
        result = kErrFailed;
    if (result == 0) {
        uint32_t saveStart = 0;
        if (fClock) {
            fTimes[1] = Now() - t0;
            saveStart = Now();
        }
        if (IsDebugKeySet("LowResIt"))
            HalveMosaic(width, height, corrected, corrected);
        if (fEstimateNoise) {
            double estimate = 50;
            EstimateBlackNoise(estimate, corrected, width, height);
            CRawImageFileData::SetBlackStandardDeviation(fRawFileRaw, estimate);
        }
        const uint32_t t = Now();
        // A buffer freed after the save goes to the target as it is; the copy would cost a pass
        // over the whole mosaic.
        fHandOverCorrected = ownCorrected && fOnePass;
        fCorrectedHandedOver = false;
        // The raw samples are spent (the lossless stream, if any, delivered them all): their
        // buffer may hold the seam decision's copy of the corrected pixels.
        if (ownRaw && raw != corrected && (!decodeTask || decodeFinished)) {
            fSeamScratch = raw;
            fSeamScratchCapacity = n;
        }
        if (SaveCorrectedPixels(corrected, fCompressor ? fCompressOutput : nullptr,
                                fSourceFile == fRawFile && fSourceFile ? nullptr : fSourceFileRaw, dataFormat)) {
            fRawFileRaw->RefreshTagList();
        } else {
            DebugLog("CCameraData::RunAndSave(...), SaveCorrectedPixels");
            // A capture whose tags cannot be taken over (a raw size the target cannot hold, a
            // crop that lies nowhere in it) is unusable input, not a lack of memory.
            result = tTagsRefused ? kErrFailed : kErrCaptureOutOfMemory;
        }
        if (fClock) {
            fTimes[7] += Now() - t;
            fTimes[5] = Now() - saveStart;
        }
    }

    // Step 16: release. The compressor reads the corrected buffer until it has answered every
    // request; a failed conversion stores no stream, and its compressor goes.
    if (fCompressor && fCompressorPending > 0)
        DrainCompressor();
    if (result != 0 && fCompressor)
        DeleteCompressor();
    if (calibratedWidth > 0)
        fConversion->SetRunWidth(calibratedWidth);
    fHandOverCorrected = false;
    fSeamScratch = nullptr;
    fSeamScratchCapacity = 0;
    if (fCorrectedHandedOver) {
        fCorrectedHandedOver = false;   // the target's raw strip frees it
    } else if (ownCorrected) {
        if (!fOnePass && !fCorrectedPixels && result == 0) {
            fCorrectedPixels = corrected;
            fCorrectedSize = CXPoint(width, int32_t(required / std::max(width, 1)));
        } else {
            delete[] corrected;
        }
    }
    EndDecodeTask(decodeTask, decodeFinished);
    delete reader;
    if (ownRaw)
        delete[] raw;
    fTopDarkCopy.clear();

    // Step 17: the timing line.
    if (fClock) {
        const size_t used = std::strlen(timing);
        std::snprintf(timing + used, sizeof timing - used, " JRC=%.3f(%.3f %.3f %.3f) SC=%.3f(%.3f %.3f) %.3fs",
                      Seconds(fTimes[1]), Seconds(fTimes[2]), Seconds(fTimes[3]), Seconds(fTimes[4]),
                      Seconds(fTimes[5]), Seconds(fTimes[6]), Seconds(fTimes[7]), Seconds(Now() - t0));
    }
    if (timing[0] && IsDebugKeySet("capturetiming"))
        DebugMessage("%s", timing);
    if (ownWorkers)
        fConversion->SetWorkerTasks(nullptr, nullptr, 0);

    // Step 18. A task of PreRun's this run did not take (it failed before) ends here.
    StopPreRun();
    fInputGate.reset();
    DropSaveAhead();
    fDecodedPos = -1;
    fCorrectedPos = -1;
    return uint32_t(result);
}

// ---- Streamed correction ----

// The steps a whole-frame capture runs with: those of the whole frame, less those the
// dark-profile correction takes over when there is no four-output correction. The same every
// time, so that the corrected buffer can be sized for them before the frame is corrected.
void CCameraData::SetWholeFrameBits()
{
    if (!fConversion || !fConversion->GetHeader())
        return;
    // The request names the steps not to run.
    const uint64_t request =
        (~kWholeFrameBits & kCorrectionBitsOfBlock) | (fBlackOffset == 512 ? kSignedSamplesBit : 0);
    fConversion->SetCorrectionBits(request);
    fConversion->SetSignedBlackLevel(fBlackOffset);
    if (!fConversion->GetFourOutputCorrection())
        fConversion->ClearCorrectionBits(kDarkProfileBits);
    else
        // The four-output correction has finished the whole frame, black level included: the
        // readout-row corrections would take the reference columns' level off it again, and
        // its defects are repaired already.
        fConversion->ClearCorrectionBits(kWholeFrameBits);
}

bool CCameraData::WholeFrameCorrection(uint16_t* raw, const CXPoint& rawSize, bool afterFirstPass)
{
    const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
    if (!header)
        return true;
    SetWholeFrameBits();
    if (fConversion->GetFourOutputCorrection()) {
        // The stored file says so too: its pixels are corrected as the back's own are.
        if (RunFpgaPass(raw, afterFirstPass ? 1 : -1) && fRawFileRaw)
            CRawImageFileData::SetRawCorrectionFlags(
                fRawFileRaw, CRawImageFileData::GetRawCorrectionFlags(fRawFileRaw) | kCorrectedByCameraBit);
        return true;
    }

    const CRawTiffHeader* exposureHeader = fSourceFile ? fSourceFileRaw : fRawFileRaw;
    int32_t timing[7] = {};
    double iso = 0, seconds = 0, gain = 1, offset = 0;
    if (CRawImageFileData::GetExposureTimingVariables(exposureHeader, timing) &&
        CRawImageFileData::GetISOSpeed(exposureHeader, iso)) {
        const double ratio = std::min(iso / 200.0, 16.0);
        seconds = timing[0] * 0.001;
        gain = ratio >= 1 ? ratio : 1;
        offset = CmosDarkCurrentScale(seconds, ratio);
    }
    // The load answers the calibration's transfer row length; the calibration keeps its own.
    uint16_t rowLength = header->Width();
    sCmosDark record;
    if (!LoadSharedCmosDarkCalibration(record, header->BackSerial(), rowLength, false, gain, offset, seconds)) {
        DebugLog("CCameraData::CorrectStream, no dark calibration for sensor %d", header->BackSerial());
        return false;
    }
    const int32_t width = rawSize.fX, height = rawSize.fY;
    if (!CMosDark(raw, width, height, record)) {
        DebugLog("CCameraData::CorrectStream, the dark calibration of sensor %d does not fit a frame of %d x %d",
                 header->BackSerial(), width, height);
        return false;
    }
    // Each row's dark correction reads that row alone, so the rows go in slices across the
    // processors. The blemish repair then walks the rows in order: a repair reads the two rows
    // above as repaired and the two below as dark-corrected only, as it would if each row were
    // repaired two rows behind its correction.
    RunInSlices(size_t(height), 64, [raw, width, &record](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            uint16_t* row = raw + int64_t(i) * width;
            CMosDarkRow(row, row, width, 256, record, int32_t(i));
        }
    });
    for (int32_t i = 2; i + 2 < height; ++i)
        CorrectBlemishRow(raw + int64_t(i) * width, width, record, i);
    return true;
}

bool CCameraData::CorrectStream(uint16_t* corrected, uint16_t* raw, const CXPoint& rawSize, bool startOfFrame,
                                CLosslessJpegReader* reader, CTaskJpegReader** decodeTask, bool* decodeFinished,
                                CTask* compressorTask, CLosslessJpegWriter* compressor, bool afterFirstPass)
{
    if (!corrected || !raw)
        return false;
    const int64_t n = int64_t(rawSize.fX) * rawSize.fY;
    const int64_t start = std::max(fCorrectedPos, 0);
    bool scratchFinished = true;
    bool& finished = decodeFinished ? *decodeFinished : scratchFinished;
    CTaskJpegReader* task = decodeTask ? *decodeTask : nullptr;
    sDecodeWait wait;
    wait.fReader = reader;
    wait.fTask = task;
    wait.fFinished = &finished;
    wait.fStarted = fDecodeStarted;
    const bool decoding = reader && task;
    if (!decoding)
        finished = true;

    // Samples of an uncompressed capture in the other byte order are turned exactly once.
    auto swapUpTo = [&](int64_t end) {
        if (!fSwapBytes || fLosslessSource)
            return;
        const int64_t from = std::max(fDecodedPos, 0);
        if (end > from)
            SwapBytes(reinterpret_cast<int16_t*>(raw + from), int32_t(end - from));
        fDecodedPos = int32_t(std::max<int64_t>(end, from));
    };

    // 1: the whole-frame correction needs every sample, in the machine's byte order.
    if (fWholeFrame) {
        if (decoding && !WaitForDecode(wait, n)) {
            fStreamFailure = kErrFailed;
            return false;
        }
        swapUpTo(n);
        if (!WholeFrameCorrection(raw, rawSize, afterFirstPass))
            return false;
    }
    // The row correction writes the calibration's frame: it must fit the corrected buffer (the
    // raw-correction path checks its own frame).
    const int32_t readoutStride = ReadoutStride();
    if (fConversion && !fUseRawCorrection && fConversion->GetRunFrameSamples(readoutStride) > fCorrectedCapacity) {
        DebugLog("CCameraData::CorrectStream, a frame of %lld samples for a buffer of %lld",
                 (long long)fConversion->GetRunFrameSamples(readoutStride), (long long)fCorrectedCapacity);
        fStreamFailure = kErrCaptureOutOfMemory;
        return false;
    }

    // 2: the chunk loop, each chunk no further than the decoder has released.
    int64_t c = start, e = start;
    int32_t lastSent = 0;
    const bool compressing = compressorTask && compressor;
    // Rows laid out at the raw stride only at the end are not final before it.
    const bool rowsFinal = readoutStride == 0;
    fChunkTotal = n;
    while (e < n) {
        int64_t chunk = std::min<int64_t>(kChunkSamples, n - c);
        if (decoding && !finished) {
            TakeDecodeMessages(task, finished, fDecodeTaskEnded, fDecodeResult, fDecodeFailed, fDecodeGoal);
            if (finished && fClock && fTimes[3] == 0)
                fTimes[3] = Now() - fDecodeStarted;
            if (fDecodeFailed) {
                fStreamFailure = kErrFailed;
                return false;
            }
            if (!finished)
                chunk = std::clamp<int64_t>(reader->GetAvailableBytes() - c, 0, chunk);
        }
        fChunkPosition = c;
        if (fProgressHook)
            fProgressHook(fProgressData);
        if (chunk > 0) {
            const uint32_t t = Now();
            swapUpTo(c + chunk);
            int32_t rows = 0;
            if (fConversion)
                rows = RowCorrection(raw + c, int32_t(chunk), startOfFrame, corrected, true);
            else
                std::copy(raw + c, raw + c + chunk, corrected + e);
            if (fClock)
                fTimes[2] += Now() - t;
            e += chunk;
            c += chunk;
            startOfFrame = false;
            // The compressor gets the rows now final, one request at a time.
            if ((finished || fStreamedSource) && compressing && rowsFinal && rows > lastSent) {
                bool complete = false;
                if (lastSent == 0 || TakeCompressorAnswer(complete)) {
                    PostToCompressor(compressorTask, compressor, rows);
                    lastSent = rows;
                }
            }
        } else if (!WaitForDecode(wait, c + 1)) {
            fStreamFailure = kErrFailed;
            return false;
        }
    }
    fChunkPosition = n;
    SpreadCalibratedRows(corrected, raw, rawSize);

    // 4: the dark zones beside the image.
    CorrectDarkZones(corrected);
    // 5: the last rows to the compressor.
    if (compressing && lastSent < rawSize.fY)
        PostToCompressor(compressorTask, compressor, rawSize.fY);
    return true;
}

void CCameraData::CorrectDarkZones(uint16_t* corrected)
{
    const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
    if (!header || !corrected)
        return;
    const int32_t ccd = header->CcdType();
    if (ccd != 12 && ccd != 14 && ccd != 15)
        return;
    const int32_t dx = int32_t(header->ImageLeft()) - header->FrameLeft();
    const int32_t dy = int32_t(header->ImageTop()) - header->FrameTop();
    CXRect a(header->U16(256) - dx, header->U16(258) - dy, header->U16(260) - dx, header->U16(262) - dy);
    CXRect b(header->U16(264) - dx, header->U16(266) - dy, header->U16(268) - dx, header->U16(270) - dy);
    int32_t rowLength = header->Width();
    // A four-output frame was corrected at its stored row length, reference columns included:
    // the zones lie in those rows.
    if (fConversion->GetFourOutputCorrection())
        rowLength = std::max(rowLength, fConversion->GetWidth());
    if (ccd == 15) {
        int32_t w = 0, h = 0;
        const CRawTiffHeader* sized = fSourceFile && fSourceFileRaw ? fSourceFileRaw : fRawFileRaw;
        rowLength = CRawImageFileData::GetRawSize(sized, w, h) ? w : 0;
        if (a.fLeft <= 1)
            a.fLeft = 2;
        a.fBottom = b.fBottom = a.fTop + (a.fBottom - a.fTop) / 2;
    }
    // The zones come from the calibration block: they must lie in the corrected buffer.
    // Rows and columns before the buffer are skipped by the measurement; rows past it are not.
    const int64_t lastRow = std::max(a.fBottom, b.fBottom);
    if (rowLength <= 0 || lastRow * rowLength > fCorrectedCapacity) {
        DebugLog("CCameraData::CorrectDarkZones, zones (%d %d %d %d) (%d %d %d %d) outside the frame of %lld samples",
                 a.fLeft, a.fTop, a.fRight, a.fBottom, b.fLeft, b.fTop, b.fRight, b.fBottom,
                 (long long)fCorrectedCapacity);
        return;
    }
    CRawCorrection& state = fUseRawCorrection ? fRawCorrection : fConversion->GetRawCorrection();
    state.MeasureDarkZoneNoise(corrected, rowLength, a, b, ccd == 15 ? 1 : 4);
}

void CCameraData::SetNoiseFromSource()
{
    double values[4] = {0, 0, 0, 0};
    uint32_t channels = 4;
    if (!CRawImageFileData::GetBlackChannelValues(fSourceFileRaw, values, channels) || channels == 0 || !fConversion)
        return;
    double squares = 0;
    for (uint32_t i = 0; i < channels && i < 4; ++i)
        squares += values[i] * values[i];
    const double v = std::sqrt(squares / std::min<uint32_t>(channels, 4));
    CRawCorrection& state = fUseRawCorrection ? fRawCorrection : fConversion->GetRawCorrection();
    state.fDarkWidth = 0;
    state.fDarkRows = 0;
    state.fNoiseLevel = uint16_t(std::min(v, 65535.0));
    for (double& level : state.fNoiseLevels)
        level = state.fNoiseLevel;
    if (state.fNoiseLevelCount == 0)
        state.fNoiseLevelCount = 1;
}

uint16_t* CCameraData::TopDarkSamples(uint32_t offset, uint32_t bytes, std::vector<uint16_t>& copy)
{
    const int32_t count = int32_t(bytes / 2);
    uint16_t* top = nullptr;
    if (offset % 2 == 0) {
        top = reinterpret_cast<uint16_t*>(fSourceBuffer + offset);
    } else {
        copy.resize(size_t(count));
        std::memcpy(copy.data(), fSourceBuffer + offset, size_t(count) * 2);
        top = copy.data();
    }
    if (fSwapBytes)
        SwapBytes(reinterpret_cast<int16_t*>(top), count);
    return top;
}

// ---- The streamed pre-run ----

void CCameraData::PreRun(uint32_t bytesArrived, bool lastCall)
{
    if (!fSourceBuffer || !fSourceFileRaw)
        return;
    // Only what has arrived is read, whatever the caller counts.
    const int64_t arrived = std::min<int64_t>(bytesArrived, std::max(fSourceLength, 0));

    // 1: the first call decides whether this capture streams at all.
    if (fDecodedPos == -1) {
        int32_t width = 0, height = 0;
        uint32_t rawOffset = 0, rawBytes = 0;
        if (fWholeFrame || !CRawImageFileData::GetRawSize(fSourceFileRaw, width, height) ||
            !CRawImageFileData::GetRawDataLocation(fSourceFileRaw, rawOffset, &rawBytes) || width <= 0 || height <= 0)
            return;
        const int64_t n = int64_t(width) * height;
        fRawSize = CXPoint(width, height);
        fRawOffset = rawOffset;
        fLosslessSource = !fStreamedSource && CRawImageFileData::IsLosslessJpeg(fSourceFileRaw);
        // Samples that do not start on a 16-bit boundary are corrected in a copy in RunAndSave;
        // a frame the decoder cannot take is refused there.
        if (n > INT32_MAX || (!fLosslessSource && rawOffset % 2 != 0) ||
            (fLosslessSource && (width > 65535 || height > 65535)))
            return;
        // What the save takes from the header alone is prepared while the bytes before the raw
        // samples arrive (with a calibration block, most of the capture). Left to the first call
        // over the samples, it held that call, and with it the release of the bytes to the
        // decoding task, back for as long as it took.
        PrepareSaveAhead(arrived);
        // The rule counts one byte a sample: once half of an uncompressed capture is in, what is
        // left is corrected in RunAndSave.
        if (arrived <= int64_t(rawOffset) + 3 * int64_t(width) + 32768 || arrived >= int64_t(rawOffset) + n)
            return;
        fDecodedPos = 0;
    }
    // 2.
    if (fDecodedPos < 0)
        return;
    PrepareSaveAhead(arrived);
    const int32_t width = fRawSize.fX, height = fRawSize.fY;
    const int64_t n = int64_t(width) * height;
    const int64_t input = arrived - int64_t(fRawOffset);

    // 3: the decoder of a lossless capture, over the bytes in.
    if (fLosslessSource && fDecodedPos == 0 && !fRawPixels) {
        fRawPixels = new (std::nothrow) uint16_t[size_t(n)];
        if (!fRawPixels) {
            DebugLog("CCameraData::PreRun, fRawPixels == NULL");
            fDecodedPos = -1;
            return;
        }
        fRawPixelsMapped = 0;
        fReader = new CLosslessJpegReader;
        fReader->SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
        // With processors to spare the stream decodes on a task of its own, as far as the bytes
        // in allow, while these calls correct the rows it releases: neither waits for the other
        // nor for the link. Its length is known only once all is in (the gate's end): until
        // then the reader's size is a bound it never reads to.
        if (fTaskManager && fTaskCount >= 2) {
            fInputGate = std::make_unique<CJpegInputGate>();
            fReader->SetInput(fSourceBuffer + fRawOffset, UINT32_MAX - fRawOffset);
            fReader->SetInputGate(fInputGate.get());
            fInputGate->Arrived(uint32_t(input));
            fDecodeTaskEnded = false;
            fDecodeFailed = false;
            fDecodeResult = 0;
            // The pages the task writes are mapped by these calls, ahead of it: on the task, the
            // conversion's longest thread, each would cost it a fault.
            MapRawPixels(2 * input + kRawAheadSamples);
            if (StartDecodeTask(fReader, fRawPixels))
                return;
            fInputGate.reset();
        }
        fReader->SetInput(fSourceBuffer + fRawOffset, uint32_t(input));
        if (fReader->ReadHeader() == 0) {
            fDecodedPos = 0;
        } else {
            // RunAndSave reads the header again over every byte.
            delete fReader;
            fReader = nullptr;
            fDecodedPos = 1;
        }
        return;
    }

    if (fDecodeTask) {
        // The last call has every byte: the task reads the stream to its end.
        if (lastCall)
            EndPreRunInput(uint32_t(arrived));
        else
            fInputGate->Arrived(uint32_t(input));
        MapRawPixels(2 * input + kRawAheadSamples);
        // Rows the task has released, less those it may still rewrite.
        fDecodedPos = std::max(fDecodedPos, fReader->GetAvailableBytes());
    }

    // 4: decoding in steps of at least 50 rows.
    if (fLosslessSource && fReader && fRawPixels && !fDecodeTask) {
        const int64_t rowsDone = fDecodedPos / width;
        int64_t rows = lastCall ? height : 2 * (input - int64_t(fReader->GetInputPosition())) / (5 * int64_t(width));
        rows = std::min(rows, height - rowsDone);
        if (rows >= (lastCall ? 1 : 50)) {
            fReader->ExtendInput(uint32_t(input));
            // Rows the bytes in surely hold; a stream of the system's own selection decodes every
            // whole row it holds in any case.
            const uint32_t worst = fReader->GetWorstRowBytes();
            if (!lastCall && worst > 0)
                rows = std::clamp<int64_t>((input - int64_t(fReader->GetInputPosition())) / worst, 1, rows);
            fReader->Decode(fRawPixels + fDecodedPos, 0, int32_t(rows));
            fDecodedPos = fReader->GetSamplesDone();
            return;
        }
    }

    // 5: correction in steps of at least 50 rows, when the row correction can take streamed rows.
    const int64_t c = fLosslessSource ? int64_t(fDecodedPos) : std::clamp<int64_t>(input / 2, 0, n);
    uint16_t* corrected = fCorrectedPixels ? fCorrectedPixels : fTempPixels;
    if (c - fCorrectedPos < 50 * int64_t(width) || !fConversion || !corrected)
        return;
    if (!fUseRawCorrection && (fConversion->GetActiveCorrectionBits() & 0x1800))
        return;
    if (fLosslessSource && !fRawPixels)
        return;
    const int64_t required = CorrectedFrameSamples(n);
    const int64_t capacity =
        fCorrectedPixels ? int64_t(std::max(fCorrectedSize.fX, 0)) * std::max(fCorrectedSize.fY, 0) : required;
    if (capacity < required)
        return;   // RunAndSave refuses the buffer

    // 6: the top dark rows start the frame; they must be in.
    uint32_t topOffset = 0, topBytes = 0;
    if (!CRawImageFileData::GetTopBlackData(fSourceFileRaw, topOffset, topBytes) || topBytes == 0 ||
        int64_t(topOffset) + topBytes > arrived || 2 * c < int64_t(topBytes))
        return;
    fCorrectedCapacity = capacity;

    // 7: the first correction: the top dark rows as the start of the frame, with what RunAndSave
    // would have set before it.
    if (fCorrectedPos < 0) {
        int32_t black = 0;
        if (!CRawImageFileData::GetBlackLevel(fSourceFileRaw, black))
            black = 0;
        fConversion->SetSourceBlackLevel(black);
        fConversion->SetSignedBlackLevel(fBlackOffset);
        SetNoiseFromSource();
        fRawCorrectionRefused = false;
        fCorrectedPos = 0;
        uint16_t* top = TopDarkSamples(topOffset, topBytes, fTopDarkCopy);
        PreRunRowCorrection(top, int32_t(topBytes / 2), true, corrected, false);
        return;
    }

    // 8: the image samples in, less a margin.
    const int64_t l = c - 2 * int64_t(topBytes);
    if (l <= fCorrectedPos)
        return;
    uint16_t* raw = fLosslessSource ? fRawPixels : reinterpret_cast<uint16_t*>(fSourceBuffer + fRawOffset);
    if (fSwapBytes && !fLosslessSource) {
        const int64_t from = std::max(fDecodedPos, 0);
        if (l > from)
            SwapBytes(reinterpret_cast<int16_t*>(raw + from), int32_t(l - from));
        fDecodedPos = int32_t(std::max(l, from));
    }
    PreRunRowCorrection(raw + fCorrectedPos, int32_t(l - fCorrectedPos), false, corrected, true);
    fCorrectedPos = int32_t(l);
}

void CCameraData::PreRunRowCorrection(const uint16_t* run, int32_t count, bool startOfFrame, uint16_t* corrected,
                                      bool allowInPlace)
{
    // RunAndSave corrects with the worker whenever it has two processors, the decoding task
    // counted or not: the rows of one frame run their stages on the same threads whichever call
    // corrects them, and the correction keeps pace with a decoding task. Each run has its rows
    // back from the worker before it returns, so that the worker is free between calls.
    const bool lend = fConversion && !fUseRawCorrection && fTaskManager && fTaskCount >= 2 && fWorkerCount > 0;
    if (lend)
        fConversion->SetWorkerTasks(fTaskManager, fWorkers, fWorkerCount);
    RowCorrection(run, count, startOfFrame, corrected, allowInPlace);
    if (lend)
        fConversion->SetWorkerTasks(nullptr, nullptr, 0);
}

void CCameraData::PrepareSaveAhead(int64_t arrived)
{
    // The tags wait for nothing: the header came first. Taken once; the save takes them again
    // only from another source or when this failed. A source that is the target itself (the
    // capture manager converts into the capture's own header) keeps its tags until the save:
    // the conversion still reads some of those the save removes.
    CRawTiffHeader* const source = fSourceFile == fRawFile && fSourceFile ? nullptr : fSourceFileRaw;
    if (!fSaveAheadStarted) {
        fSaveAheadStarted = true;
        if (fRawFileRaw && source && source != fRawFileRaw && (fShotKind == 0 || fShotKind == 1) &&
            CopySourceTags(source))
            fSourceTagsTaken = source;
        // A corrected buffer the caller lends is copied into a strip of the target's raw size at
        // the save; a buffer of the run's own goes to the target as it is.
        int32_t width = 0, height = 0;
        const bool lent = fCorrectedPixels || fTempPixels;
        if (fSourceTagsTaken && lent && fShotKind == 0 && !fCompressorTask &&
            CRawImageFileData::GetRawSize(fRawFileRaw, width, height) && width > 0 && height > 0 &&
            int64_t(width) * height * 2 <= int64_t(UINT32_MAX)) {
            fStripAheadSamples = int64_t(width) * height;
            fStripAhead = new (std::nothrow) uint16_t[size_t(fStripAheadSamples)];
            if (fStripAhead)
                AdviseHugePages(fStripAhead, size_t(fStripAheadSamples) * 2);
            else
                fStripAheadSamples = 0;
        }
    }
    // Its pages are mapped as the capture arrives, the share of the bytes in, so that the copy
    // at the save writes into memory that is there. The callers count the length as the bytes
    // in so far: the strip mapped never runs past two bytes for each byte in, so that the work
    // is spread over the calls and none of them holds the read back for long.
    if (!fStripAhead || fSourceLength <= 0)
        return;
    const int64_t due = std::min({fStripAheadSamples, fStripAheadSamples * arrived / fSourceLength, arrived});
    if (due > fStripAheadMapped) {
        PrepareForWriting(fStripAhead + fStripAheadMapped, size_t(due - fStripAheadMapped) * 2);
        fStripAheadMapped = due;
    }
}

uint16_t* CCameraData::TakeStripAhead(int64_t samples)
{
    if (!fStripAhead || fStripAheadSamples != samples)
        return nullptr;
    uint16_t* strip = fStripAhead;
    fStripAhead = nullptr;
    fStripAheadSamples = fStripAheadMapped = 0;
    return strip;
}

void CCameraData::DropSaveAhead()
{
    delete[] fStripAhead;
    fStripAhead = nullptr;
    fStripAheadSamples = fStripAheadMapped = 0;
    fSourceTagsTaken = nullptr;
    fSaveAheadStarted = false;
}

void CCameraData::EndPreRunInput(uint32_t sourceLength)
{
    if (!fInputGate)
        return;
    if (sourceLength > fRawOffset)
        fInputGate->Arrived(sourceLength - fRawOffset);
    fInputGate->Ended();
}

void CCameraData::MapRawPixels(int64_t samples)
{
    const int64_t due = std::min(samples, int64_t(fRawSize.fX) * fRawSize.fY);
    if (!fRawPixels || due <= fRawPixelsMapped)
        return;
    // Mapping leaves the samples as they are: the task may be writing them meanwhile.
    PrepareForWriting(fRawPixels + fRawPixelsMapped, size_t(due - fRawPixelsMapped) * 2);
    fRawPixelsMapped = due;
}

void CCameraData::StopPreRun()
{
    if (!fDecodeTask)
        return;
    // The gate's end lets the task read no further than the bytes in and end.
    if (fInputGate)
        fInputGate->Ended();
    EndDecodeTask(fDecodeTask, false);
    fInputGate.reset();
    // Part of a frame: a conversion of the capture decodes it again from its bytes.
    delete fReader;
    fReader = nullptr;
    delete[] fRawPixels;
    fRawPixels = nullptr;
    fDecodedPos = -1;
    fCorrectedPos = -1;
}

bool CCameraData::DecodeWholeFrame()
{
    // The whole frame is decoded here, from every byte.
    StopPreRun();
    int32_t black = 0;
    if (!CRawImageFileData::GetBlackLevel(fSourceFileRaw, black))
        black = 0;
    if (fConversion)
        fConversion->SetSourceBlackLevel(black);
    int32_t width = 0, height = 0;
    uint32_t rawOffset = 0, rawBytes = 0;
    if (!CRawImageFileData::GetRawSize(fSourceFileRaw, width, height) ||
        !CRawImageFileData::GetRawDataLocation(fSourceFileRaw, rawOffset, &rawBytes) || width <= 0 || height <= 0)
        return false;
    const int64_t n = int64_t(width) * height;
    const uint32_t sourceLength = uint32_t(std::max(fSourceLength, 0));
    const bool lossless = !fStreamedSource && CRawImageFileData::IsLosslessJpeg(fSourceFileRaw);
    if (n > INT32_MAX || width > 65535 || height > 65535 ||
        (lossless ? rawOffset >= sourceLength : uint64_t(rawOffset) + 2 * uint64_t(n) > sourceLength)) {
        DebugLog("CCameraData::DecodeWholeFrame, raw data at %u for %lld samples, capture of %u bytes", rawOffset,
                 (long long)n, sourceLength);
        return false;
    }
    // Step 4 first: nothing is decoded for a buffer that cannot take the frame.
    if (fCorrectedPixels && int64_t(fCorrectedSize.fX) * fCorrectedSize.fY < n)
        return false;

    int32_t workers = fTaskManager && fTaskCount >= 2 ? fTaskCount : 0;
    std::unique_ptr<uint16_t[]> owned;
    uint16_t* raw = nullptr;
    CTaskJpegReader* task = nullptr;
    std::unique_ptr<CLosslessJpegReader> reader;
    bool ok = true, finished = true;
    if (fRawPixels && fDecodedPos >= n) {
        owned.reset(fRawPixels);
        fRawPixels = nullptr;
        raw = owned.get();
    } else if (!lossless && !(fConversion && fConversion->GetFourOutputCorrection())) {
        // Read in place: nothing here changes the samples.
        raw = reinterpret_cast<uint16_t*>(fSourceBuffer + rawOffset);
    } else if (!lossless) {
        // The four-output correction works on the frame it keeps: a copy of its own, in the
        // machine's byte order (the samples in place are turned only later, by the stream).
        owned.reset(new (std::nothrow) uint16_t[size_t(n)]);
        raw = owned.get();
        if (!raw)
            return false;
        std::memcpy(raw, fSourceBuffer + rawOffset, size_t(n) * 2);
        if (fSwapBytes)
            SwapBytes(reinterpret_cast<int16_t*>(raw), int32_t(n));
    } else {
        owned.reset(new (std::nothrow) uint16_t[size_t(n)]);
        raw = owned.get();
        if (!raw)
            return false;
        reader = std::make_unique<CLosslessJpegReader>();
        reader->SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
        reader->SetInput(fSourceBuffer + rawOffset, sourceLength - rawOffset);
        fDecodeGoal = n;
        fDecodeTaskEnded = false;
        fDecodeFailed = false;
        if (workers >= 2 && StartDecodeTask(reader.get(), raw)) {
            task = fDecodeTask;
            fDecodeTask = nullptr;
            finished = false;
            --workers;
        } else {
            ok = reader->Decode(raw, 1, -1) >= n;
        }
    }
    if (fConversion && !fUseRawCorrection && workers > 0 && fWorkerCount > 0)
        fConversion->SetWorkerTasks(fTaskManager, fWorkers, fWorkerCount);
    if (task) {
        sDecodeWait wait;
        wait.fReader = reader.get();
        wait.fTask = task;
        wait.fFinished = &finished;
        ok = WaitForDecode(wait, n) && reader->GetSamplesDone() >= n;
    }
    if (ok && fConversion && fConversion->GetFourOutputCorrection())
        RunFpgaPass(raw, 0);
    EndDecodeTask(task, finished);
    if (fConversion && !fUseRawCorrection)
        fConversion->SetWorkerTasks(nullptr, nullptr, 0);
    if (!ok)
        DebugLog("CCameraData::DecodeWholeFrame, the first frame could not be decoded");
    return ok;
}

// ---- Storing the result ----

namespace {

// The preview step of the preference: 750, 1,000, 1,250 or 1,500 pixels.
int32_t PreviewStep()
{
    return gPreferences ? gPreferences->GetPreviewSize() : 1250;
}

// Directory 0's preview size as an 8-bit image, else as a 16-bit one.
bool ReadPreviewSize(const CRawTiffHeader* header, int32_t& width, int32_t& height)
{
    width = height = 0;
    return (CRawImageFileData::GetThumbnailSize(header, width, height, false) ||
            CRawImageFileData::GetThumbnailSize(header, width, height, true)) &&
           width > 0 && height > 0;
}

// Directory 0's preview size once its pixels are 16-bit RGB: the sizes SetPreviewDimensions
// wrote stand in directory 0 whatever its bits per sample said before.
bool ReadPlannedPreviewSize(const CRawTiffHeader* header, int32_t& width, int32_t& height)
{
    width = height = 0;
    return header && header->GetIntegerTag(kIfd0, kImageWidth, width) &&
           header->GetIntegerTag(kIfd0, kImageLength, height) && width > 0 && height > 0;
}

}   // namespace

CStitchInterface* CCameraData::SeamInterface()
{
    delete fStitch;
    fStitch = nullptr;
    if (fRawFile)
        return &fRawFile->GetStitchInterface();
    fStitch = new CStitchInterface;
    return fStitch;
}

bool CCameraData::SaveCorrectedPixels(uint16_t* corrected, uint8_t* compressed, CRawTiffHeader* sourceHeader,
                                      int32_t dataFormat)
{
    // Step 1: the tags.
    bool ok = true;
    if (fShotKind == 0 || fShotKind == 1) {
        if (fRawFileRaw && sourceHeader)
            ok = sourceHeader == fSourceTagsTaken || CopySourceTags(sourceHeader);
        else if (fRawFileRaw)
            RemoveSourceTags();
    } else if (fShotKind == 3) {
        RemoveSourceTags();
    }
    ok = ok && fRawFileRaw && KeepCalibrationBlock();
    if (ok && fShotKind == 1)
        ok = fRawFileRaw->SetIntegerTag(kRawIfd, kOrientation, kOrientationNone, eTiffShort);
    // Step 2.
    if (ok && fOnePass)
        ok = SetPreviewDimensions();
    tTagsRefused = !ok;
    if (!ok) {
        DebugLog("CCameraData::SaveCorrectedPixels, the tags of the target could not be set");
        return false;
    }

    // Steps 3 to 5: the black noise and the pixels.
    const uint32_t pixelStart = Now();
    if (fConversion) {
        const CRawCorrection& state = fUseRawCorrection ? fRawCorrection : fConversion->GetRawCorrection();
        if (state.fNoiseLevelCount >= 2) {
            ok = CRawImageFileData::SetBlackStandardDeviations(fRawFileRaw, state.fNoiseLevels,
                                                               std::min<uint32_t>(state.fNoiseLevelCount, 4));
        } else {
            const double v = state.fNoiseLevels[0] > 0 ? state.fNoiseLevels[0] : double(state.fNoiseLevel);
            ok = CRawImageFileData::SetBlackStandardDeviation(fRawFileRaw, v);
        }
    }
    if (ok)
        ok = fShotKind == 0 ? WriteCorrectedPixels(corrected, compressed, dataFormat)
                            : CRawImageFileData::SetDataFormat(fRawFileRaw, dataFormat, false);
    if (fClock)
        fTimes[7] += Now() - pixelStart;
    if (!ok) {
        DebugLog("CCameraData::SaveCorrectedPixels, the corrected pixels could not be stored");
        return false;
    }

    // Steps 6 to 8: seams and previews, on the copy when the strip took the buffer itself.
    const uint32_t previewStart = Now();
    uint16_t* seamed = fSeamSamples ? fSeamSamples : corrected;
    fSeamSamples = nullptr;
    ok = ApplySeamCorrection(seamed);
    if (ok && !fOnePass)
        ok = SetPreviewDimensions();
    // The file's 16-bit preview is stored packed and marked so (tag 50460, value 2): readers
    // unpack it into the levels a preview recalculated from the raw data has, and its
    // highlights above the white level stay for highlight recovery.
    if (ok)
        ok = WritePreview(seamed, false);
    if (fClock)
        fTimes[6] += Now() - previewStart;
    return ok;
}

bool CCameraData::CopySourceTags(CRawTiffHeader* sourceHeader)
{
    if (!fRawFileRaw || !sourceHeader)
        return false;
    // Directories 0 to 4; the capture's preview directory is not taken over.
    if (!fRawFileRaw->MergeDirectories(sourceHeader, false))
        DebugLog("CCameraData::CopySourceTags, some tags of the source were not taken over");
    RemoveSourceTags();
    int32_t white = 0;
    if (sourceHeader->GetIntegerTag(kRawIfd, kDNGWhiteLevel, white))
        fRawFileRaw->SetIntegerTag(kRawIfd, kDNGWhiteLevel, white, kTiffTypeChoose);
    int32_t width = 0, height = 0;
    if (!CRawImageFileData::GetRawSize(sourceHeader, width, height) ||
        !CRawImageFileData::SetRawSize(fRawFileRaw, width, height)) {
        DebugLog("CCameraData::CopySourceTags, the raw size %d x %d of the source cannot be taken over", width, height);
        return false;
    }
    return true;
}

bool CCameraData::KeepCalibrationBlock()
{
    if (!fCalibrationBlock || !fRawFileRaw)
        return true;
    uint32_t offset = 0, byteCount = 0;
    if ((CRawImageFileData::GetRawCorrectionFlags(fRawFileRaw) & kCalibrationAppliedBit) != 0 ||
        CRawImageFileData::GetCorrectionDataLocation(fRawFileRaw, offset, byteCount))
        return true;
    if (CRawImageFileData::SetCorrectionData(fRawFileRaw, fCalibrationBlock->data(),
                                             uint32_t(std::min<size_t>(fCalibrationBlock->size(), UINT32_MAX))))
        return true;
    DebugLog("CCameraData::SaveCorrectedPixels, the calibration block of %zu bytes cannot be kept",
             fCalibrationBlock->size());
    return false;
}

void CCameraData::RemoveSourceTags()
{
    if (!fRawFileRaw || (fShotKind != 0 && fShotKind != 3))
        return;
    fRawFileRaw->RemoveTag(kMakerNoteIfd, kTopBlackSizeMaker);
    fRawFileRaw->RemoveTag(kIfd0, kDNGColorMatrix1);
    RepairDefaultCrop(fRawFileRaw);
}

bool RepairDefaultCrop(CRawTiffHeader* header)
{
    if (!header)
        return false;
    int32_t width = 0, height = 0, origin[2] = {0, 0}, size[2] = {0, 0};
    uint32_t originCount = 2, sizeCount = 2;
    if (!header->GetIntegerTag(kRawIfd, kImageWidth, width) || !header->GetIntegerTag(kRawIfd, kImageLength, height)
        || !header->GetMultiIntegerTag(kRawIfd, kDNGDefaultCropOrigin, origin, originCount) || originCount != 2
        || !header->GetMultiIntegerTag(kRawIfd, kDNGDefaultCropSize, size, sizeCount) || sizeCount != 2)
        return false;
    const auto leaves = [](int64_t start, int64_t length, int64_t limit) {
        return start < 0 || length < 0 || start + length > limit;
    };
    if (!leaves(origin[0], size[0], width) && !leaves(origin[1], size[1], height))
        return false;
    const int32_t zero[2] = {0, 0}, whole[2] = {width, height};
    return header->SetMultiIntegerTag(kRawIfd, kDNGDefaultCropOrigin, zero, 2, kTiffTypeChoose) &&
           header->SetMultiIntegerTag(kRawIfd, kDNGDefaultCropSize, whole, 2, kTiffTypeChoose);
}

bool CCameraData::SetPreviewDimensions()
{
    if (!fRawFileRaw)
        return false;
    int32_t width = 0, height = 0;
    const bool read = CRawImageFileData::GetImageSize(fRawFileRaw, width, height);
    const int32_t m = std::max(width, height);
    const int32_t p = PreviewStep();
    int32_t k = std::max(m / p, 1);
    // The divisor that brings m / k nearest to the step; on a tie the larger one.
    if (m / k - p >= p - m / (k + 1))
        ++k;
    // A preview pixel is at least one whole Bayer quad: a smaller divisor would declare a
    // preview the builder can fill only a quarter of.
    k = ClampBlockSize(k);
    const int32_t previewWidth = width / k, previewHeight = height / k;
    if (previewWidth <= 0 || previewHeight <= 0) {
        DebugLog("CCameraData::SetPreviewDimensions, an image of %d x %d samples is too small for a preview of "
                 "%d x %d blocks",
                 width, height, k, k);
        return false;
    }
    if (read)
        return CRawImageFileData::SetImageSize(fRawFileRaw, previewWidth, previewHeight);
    return true;
}

bool CCameraData::WriteCorrectedPixels(const uint16_t* corrected, uint8_t* compressed, int32_t dataFormat)
{
    int32_t width = 0, height = 0;
    if (!fRawFileRaw || !CRawImageFileData::GetRawSize(fRawFileRaw, width, height) || width <= 0 || height <= 0)
        return false;
    const int64_t samples = int64_t(width) * height;
    if (samples * 2 > int64_t(UINT32_MAX))
        return false;
    fRawFileRaw->RemoveBuffer(kRawIfd, kStripOffsets);
    if (compressed) {
        // The compressor's stream, once complete, is borrowed: the file stores it as it is, at
        // its own length. This object keeps it until the target is written.
        if (compressed != fCompressOutput || !fCompressor || !WaitForCompressor()) {
            DebugLog("CCameraData::WriteCorrectedPixels, the background compressor's stream is not complete");
            return false;
        }
        // The rows leave the stream without its end marker: it is added here, behind the
        // stream in the output when there is room, else in a joined copy.
        uint8_t* stream = compressed;
        uint32_t length = fCompressor->GetLength();
        const uint8_t end[2] = {0xFF, 0xD9};
        if (fCompressor->IsOverflowing() || uint64_t(length) + 2 > uint64_t(fCompressCapacity)) {
            const bool over = fCompressor->IsOverflowing();
            const uint32_t saved = over ? uint32_t(fCompressor->GetSavedLength()) : length;
            const uint32_t rest = over ? uint32_t(fCompressor->GetOverflowLength()) : 0;
            fCompressJoined.assign(compressed, compressed + saved);
            if (over)
                fCompressJoined.insert(fCompressJoined.end(), fCompressor->GetOverflowBuffer(),
                                       fCompressor->GetOverflowBuffer() + rest);
            fCompressJoined.insert(fCompressJoined.end(), end, end + 2);
            stream = fCompressJoined.data();
            length = uint32_t(fCompressJoined.size());
        } else {
            std::memcpy(compressed + length, end, 2);
            length += 2;
        }
        if (length == 0 || !fRawFileRaw->GetBuffer(kRawIfd, kStripOffsets, length, false, 1, stream))
            return false;
        return CRawImageFileData::SetDataFormat(fRawFileRaw, dataFormat, false);
    }
    if (!corrected || samples > fCorrectedCapacity) {
        DebugLog("CCameraData::WriteCorrectedPixels, a raw size of %d x %d for a mosaic of %lld samples", width, height,
                 (long long)fCorrectedCapacity);
        return false;
    }
    // The seam decision changes the corrected pixels after this, and the file keeps them as they
    // are now: the decision and the preview take a copy. In the run's spent raw buffer it costs
    // one pass over memory already in use, where a new strip for the file would first have to
    // be mapped page by page (most of the seam step's time on a large capture).
    CStitchInterface* seams = fHandOverCorrected ? SeamInterface() : nullptr;
    if (seams)
        seams->fRawImageFile = fRawFile;
    fSeamSamples = nullptr;
    const bool seamDue = seams && !fCorrectedHandedOver && SeamDecisionDue(seams);
    if (seamDue && fSeamScratch && fSeamScratchCapacity >= samples && fSeamScratch != corrected) {
        std::memcpy(fSeamScratch, corrected, size_t(samples) * 2);
        fSeamSamples = fSeamScratch;
    }
    if (seams && !fCorrectedHandedOver && (!seamDue || fSeamSamples)) {
        CRawTiffBuffer* block = fRawFileRaw->GetBuffer(kRawIfd, kStripOffsets, uint32_t(samples * 2), true, 1,
                                                       const_cast<uint16_t*>(corrected));
        if (!block || block->GetData() != corrected)
            return false;
        block->AdoptData();
        fCorrectedHandedOver = true;
        return CRawImageFileData::SetDataFormat(fRawFileRaw, dataFormat, false);
    }
    // The strip made while the capture arrived, when there is one of this size.
    uint16_t* const ahead = TakeStripAhead(samples);
    CRawTiffBuffer* block = fRawFileRaw->GetBuffer(kRawIfd, kStripOffsets, uint32_t(samples * 2), true, 1, ahead);
    if (!block || !block->GetData() || (ahead && block->GetData() != ahead)) {
        delete[] ahead;
        return false;
    }
    if (ahead)
        block->AdoptData();
    std::memcpy(block->GetData(), corrected, size_t(samples) * 2);
    return CRawImageFileData::SetDataFormat(fRawFileRaw, dataFormat, false);
}

bool CCameraData::ApplySeamCorrection(uint16_t* corrected)
{
    // Step 1.
    CStitchInterface* seams = SeamInterface();
    if (!fRawFileRaw || !seams)
        return fRawFileRaw != nullptr;
    seams->fRawImageFile = fRawFile;

    // Steps 2 to 4.
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(fRawFileRaw);
    const int32_t ccd = CRawImageFileData::GetCCDType(fRawFileRaw);
    if (!SeamDecisionDue(seams))
        return true;

    // Step 5: the noise.
    double noise[4] = {0, 0, 0, 0};
    uint32_t noiseCount = 4;
    if (!CRawImageFileData::GetBlackStandardDeviations(fRawFileRaw, noise, noiseCount) || noiseCount == 0 ||
        noise[0] < 0.1) {
        noiseCount = CRawImageFileData::GetBlackStandardDeviation(fRawFileRaw, noise[0]) ? 1 : 0;
    }

    // Step 6: the exposure.
    double milliseconds = 0, temperature = -274;
    bool failed = false;
    if (fRawFile) {
        const double seconds = fRawFile->GetIntegrationSeconds();
        milliseconds = seconds * 1000 > 0 ? seconds * 1000 : 1000;
        temperature = fRawFile->GetSensorTemperature();
    } else {
        int32_t timing[7] = {};
        if (CRawImageFileData::GetExposureTimingVariables(fRawFileRaw, timing)) {
            milliseconds = timing[0];
            temperature = timing[6] / 256.0;
        } else {
            failed = true;
        }
    }
    // Step 7.
    if (milliseconds < 0.1)
        std::fprintf(stderr, "integration time=%g in %s\n", milliseconds,
                     fRawFile ? fRawFile->GetPath().c_str() : "unknown File (fRawFile is NULL)");

    // Step 8.
    int32_t width = 0, height = 0;
    bool applied = false;
    if (!failed && CRawImageFileData::GetRawSize(fRawFileRaw, width, height)) {
        if (!WaitForCompressor())
            return false;
        fStitchRecipe = sStitchRecipe();
        fStitchRecipe.stitchStrategy = FORCE_RE_DETECTION;
        seams->fStitchRecipe = &fStitchRecipe;
        delete fSplitRecipe;
        fSplitRecipe = nullptr;
        int32_t white = 0, black = 0;
        const double whiteScale =
            CRawImageFileData::GetWhiteLevel(fRawFileRaw, white) ? 65536.0 / (white + 1.0) : 1.0;
        if (!CRawImageFileData::GetBlackLevel(fRawFileRaw, black))
            black = 0;
        int32_t backModel = fRawFile ? fRawFile->GetBackModel() : CRawImageFileData::GetBackModel(fRawFileRaw);
        applied = seams->ConditionallyApply(corrected, width, height, 0, noise, temperature, whiteScale,
                                            int32_t(noiseCount), black, ccd, false, backModel, nullptr);
        if (applied && fRawFile) {
            fRawFile->SetStitchRecipe(fStitchRecipe);
            if (seams->fSplitRecipe) {
                fSplitRecipe = new sSplitRecipe(*seams->fSplitRecipe);
                fRawFile->SetSplitRecipe(*fSplitRecipe);
            }
        }
        // The recipe is this object's own: the interface must not free it.
        seams->fStitchRecipe = nullptr;
    } else {
        failed = true;
    }
    // Step 9.
    if (failed || !applied) {
        DebugLog("CCameraData::ApplySeamCorrection, the seam of CCD type %d was not corrected", ccd);
        return false;
    }
    return CRawImageFileData::SetRawCorrectionFlags(fRawFileRaw, flags | kSeamDecidedBit);
}

bool CCameraData::SeamDecisionDue(CStitchInterface* seams) const
{
    if (!fRawFileRaw || !seams)
        return false;
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(fRawFileRaw);
    const int32_t ccd = CRawImageFileData::GetCCDType(fRawFileRaw);
    return !(flags & kSeamDecidedBit) && !seams->IsCorrectionOff() && CSensorArea::IsStitchedSensor(ccd);
}

// ---- The background compressor ----

void CCameraData::StartCompressor(uint16_t* corrected, int32_t width, int32_t height)
{
    DeleteCompressor();
    const int64_t n = int64_t(width) * height;
    if (width > 65535 || height > 65535 || !corrected)
        return;
    fCompressor = new (std::nothrow) CLosslessJpegWriter(width, height, nullptr, 8, 1);
    double interval = 0;
    if (fCompressor && gDebugManager && gDebugManager->LookupKey("TileMulti", interval) && interval > 0)
        fCompressor->SetRestartInterval(int32_t(std::min(interval, 65535.0)));
    int64_t capacity = 0;
    if (fCompressBuffer) {
        fCompressOutput = fCompressBuffer;
        capacity = fCompressBufferSize;
    } else {
        fCompressOutput = new (std::nothrow) uint8_t[size_t(2 * n)];
        capacity = 2 * n;
    }
    fCompressCapacity = std::min<int64_t>(capacity, INT32_MAX);
    if (!fCompressor || !fCompressOutput ||
        fCompressor->BeginIncremental(fCompressOutput, corrected, int32_t(std::min<int64_t>(capacity, INT32_MAX)),
                                      fCompressFlag != 0) < 0) {
        DebugLog("CCameraData::RunAndSave(...), no background compressor for %d x %d samples", width, height);
        DeleteCompressor();
    }
}

void CCameraData::PostToCompressor(CTask* task, CLosslessJpegWriter* writer, int32_t rows)
{
    CThreadMessage request(kMessageRun);
    request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(writer)));
    request.SetPointer(uint64_t(uint32_t(rows)));
    task->PostToThread(request);
    ++fCompressorPending;
}

bool CCameraData::TakeCompressorAnswer(bool& complete)
{
    complete = false;
    CThreadMessage answer;
    if (!fCompressorTask || fCompressorEnded || !fCompressorTask->ReceiveFromThread(answer, false))
        return false;
    if (answer.GetType() == kMessageRun) {
        fCompressorPending = std::max(fCompressorPending - 1, 0);
        complete = uint64_t(answer.GetPayload()) == answer.GetPointer();
        fCompressorComplete |= complete;
    } else if (answer.GetType() == kMessageQuit) {
        fCompressorEnded = true;   // the loop's goodbye or the thread's end: no answer comes after it
    }
    return true;
}

void CCameraData::DrainCompressor()
{
    auto last = tClock::now();
    while (fCompressorTask && fCompressorPending > 0 && !fCompressorEnded) {
        bool complete = false;
        if (TakeCompressorAnswer(complete)) {
            last = tClock::now();
        } else if (tClock::now() - last > kCompressorAnswerLimit) {
            DebugLog("CCameraData, the background compressor left %d requests unanswered", fCompressorPending);
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Waits for the answer that every row is encoded. The compressor may have ended without it, or
// stopped answering: then the stream is not complete, and the wait ends all the same.
bool CCameraData::WaitForCompressor()
{
    if (fOnePass || !fCompressorTask || !fCompressor)
        return true;
    auto last = tClock::now();
    bool ok = fCompressorComplete;
    while (!ok) {
        bool complete = false;
        if (TakeCompressorAnswer(complete)) {
            last = tClock::now();
            ok = complete;
            continue;
        }
        if (fCompressorEnded || fCompressorPending == 0) {
            DebugLog("CCameraData, the background compressor ended without encoding every row");
            break;
        }
        if (tClock::now() - last > kCompressorAnswerLimit) {
            DebugLog("CCameraData, no answer of the background compressor for %lld s",
                     (long long)std::chrono::duration_cast<std::chrono::seconds>(kCompressorAnswerLimit).count());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ok)
        fCompressorTask = nullptr;
    return ok;
}

bool CCameraData::WritePreview(const uint16_t* corrected, bool expand)
{
    // Step 1.
    int32_t width = 0, height = 0;
    if (!corrected || !fRawFileRaw || !CRawImageFileData::GetRawSize(fRawFileRaw, width, height) || width <= 0 ||
        height <= 0)
        return false;
    int32_t previewWidth = 0, previewHeight = 0;
    if (!ReadPreviewSize(fRawFileRaw, previewWidth, previewHeight)) {
        if (!SetPreviewDimensions() || !ReadPlannedPreviewSize(fRawFileRaw, previewWidth, previewHeight))
            return false;
    }
    // Step 2.
    const uint64_t bytes = uint64_t(previewWidth) * uint64_t(previewHeight) * 6;
    if (bytes > UINT32_MAX)
        return false;
    fRawFileRaw->RemoveBuffer(kIfd0, kStripOffsets);
    CRawTiffBuffer* block = fRawFileRaw->GetBuffer(kIfd0, kStripOffsets, uint32_t(bytes), true, 3, nullptr);
    if (!block || !block->GetData())
        return false;
    uint16_t* pixels = block->GetData();
    std::memset(pixels, 0, size_t(bytes));

    // Steps 3 to 5.
    const int32_t rotation = CRawImageFileData::GetRotation(fRawFileRaw);
    const bool turned = rotation == 90 || rotation == 270;
    CXRect crop;
    if (!CRawImageFileData::GetRawCrop(fRawFileRaw, crop))
        crop = CXRect(0, 0, 0, 0);
    // The blocks span the image the preview shows, the default crop where there is one, as its
    // size was planned from it: a frame's overscan (a CMOS readout row holds 8,448 samples
    // whatever the image's width) would give blocks too large, and the preview would show the
    // frame's corner with the overscan beside it.
    const int32_t spanWidth = crop.GetWidth() > 0 ? crop.GetWidth() : width;
    const int32_t spanHeight = crop.GetHeight() > 0 ? crop.GetHeight() : height;
    int32_t reduction = (previewWidth / 2 + (turned ? spanHeight : spanWidth)) / previewWidth;
    // Blocks larger than the samples right of and below the crop's corner can give would leave
    // the preview's last rows or columns empty.
    const int32_t across = turned ? previewHeight : previewWidth, down = turned ? previewWidth : previewHeight;
    reduction = std::min(reduction, std::min((width - crop.fLeft) / across, (height - crop.fTop) / down));
    int32_t black = 0;
    if (!CRawImageFileData::GetBlackLevel(fRawFileRaw, black))
        black = 0;
    CRawPreviewBuilder builder;
    // The builder takes the preview's own (upright) size and turns the blocks as it places them.
    builder.Init(width, height, crop.fLeft, crop.fTop, previewWidth, previewHeight, reduction, pixels, rotation,
                 black, true);
    const int32_t reductionClass = int32_t(CRawImageFileData::GetWhiteScale(fRawFileRaw));
    builder.SetReduction(reductionClass);
    builder.SetChannelGains(1, 1, 1);
    const int64_t samples = int64_t(width) * height;
    if (black != 0)
        AccumulateRawPreviewDual(builder, corrected, samples);
    else
        AccumulateRawPreview(builder, corrected, samples);

    // Step 6.
    bool ok = CRawImageFileData::SetDataFormat(fRawFileRaw, kRawFormatRGB16, true) &&
              fRawFileRaw->SetIntegerTag(kIfd0, kImageWidth, previewWidth, kTiffTypeChoose) &&
              fRawFileRaw->SetIntegerTag(kIfd0, kImageLength, previewHeight, kTiffTypeChoose);
    // Step 7: expanded samples are in sensor units; packed ones are marked as such.
    if (ok && expand)
        ExpandPreviewSamples(pixels, builder.fReductionClass, size_t(bytes / 2));
    if (ok) {
        int32_t flags = 0;
        fRawFileRaw->GetIntegerTag(kIfd0, kTagUngainedPreview, flags);
        ok = fRawFileRaw->SetIntegerTag(kIfd0, kTagUngainedPreview, expand ? flags & ~2 : flags | 2, eTiffLong);
    }
    if (ok)
        ok = fRawFileRaw->SetImageData(kPreviewIfd, pixels, 16, 3, previewWidth, previewHeight, 1, false);
    // Step 8.
    return ok && MakeThumbnail();
}

bool CCameraData::MakeThumbnail()
{
    int32_t width = 0, height = 0;
    const CRawTiffBuffer* block = fRawFileRaw ? fRawFileRaw->FindBuffer(kIfd0, kStripOffsets) : nullptr;
    if (!block || !block->GetData() || !ReadPreviewSize(fRawFileRaw, width, height))
        return false;
    // A preview smaller than the thumbnail (a small capture's, whose preview is at most half its
    // size) is enlarged rather than failing the save.
    const int32_t m = std::max(width, height);
    if (uint64_t(width) * height * 6 > block->GetLength())
        return false;
    const int32_t thumbWidth = std::max(int32_t(int64_t(width) * kThumbnailV3MaxSide / m), 1);
    const int32_t thumbHeight = std::max(int32_t(int64_t(height) * kThumbnailV3MaxSide / m), 1);
    const uint32_t pixelBytes = uint32_t(thumbWidth) * uint32_t(thumbHeight) * 3;
    const uint32_t length = kThumbnailV3HeaderBytes + pixelBytes;
    fRawFileRaw->RemoveBuffer(kIfd0, kTagThumbnailV3);
    if (!fRawFileRaw->SetTag(kIfd0, kTagThumbnailV3, eTiffUndefined, length, 0, nullptr, false))
        return false;
    CRawTiffBuffer* thumbnail = fRawFileRaw->GetBuffer(kIfd0, kTagThumbnailV3, length, false, 3, nullptr);
    if (!thumbnail || !thumbnail->GetData() || !thumbnail->SetPartCount(2) || !thumbnail->SetPart(0, 2, 3) ||
        !thumbnail->SetPart(1, 1, pixelBytes))
        return false;
    // The three header values are 16-bit values in host order; the writer puts them in the
    // file's order.
    const uint16_t head[3] = {kThumbnailV3Version, uint16_t(thumbWidth), uint16_t(thumbHeight)};
    std::memcpy(thumbnail->GetData(), head, sizeof head);
    const uint16_t* preview = block->GetData();
    uint8_t* out = thumbnail->GetBytes() + kThumbnailV3HeaderBytes;
    for (int32_t r = 0; r < thumbHeight; ++r) {
        const uint16_t* row = preview + int64_t(r) * m / kThumbnailV3MaxSide * width * 3;
        for (int32_t c = 0; c < thumbWidth; ++c) {
            const uint16_t* pixel = row + int64_t(c) * m / kThumbnailV3MaxSide * 3;
            *out++ = uint8_t(pixel[0] >> 8);
            *out++ = uint8_t(pixel[1] >> 8);
            *out++ = uint8_t(pixel[2] >> 8);
        }
    }
    return true;
}

bool CCameraData::MakePreview(CRawImageFile* target)
{
    int32_t before[2] = {0, 0}, after[2] = {0, 0};
    const bool had = fRawFileRaw && fRawFileRaw->FindBuffer(kIfd0, kStripOffsets) &&
                     CRawImageFileData::GetThumbnailSize(fRawFileRaw, before[0], before[1], true);
    CRawImageFile* const previous = fRawFile;
    fRawFile = target;
    SetPreviewDimensions();
    const bool same =
        had && CRawImageFileData::GetThumbnailSize(fRawFileRaw, after[0], after[1], true) && after[0] == before[0] &&
        after[1] == before[1];
    const bool usable = same || fCorrectedPixels;
    if (!same || !fCorrectedPixels)
        DebugLog("CCameraData::MakePreview() %c %c %c\n", had ? 'T' : 'F', same ? 'T' : 'F', usable ? 'T' : 'F');
    bool ok = usable;
    if (usable && !same) {
        fCorrectedCapacity = int64_t(std::max(fCorrectedSize.fX, 0)) * std::max(fCorrectedSize.fY, 0);
        // Stored packed and marked so, as the conversion itself stores it: one form on every road.
        ok = WritePreview(fCorrectedPixels, false);
    }
    if (!previous && ok && fStitch && target) {
        CStitchInterface& own = target->GetStitchInterface();
        // The decision's recipe is this object's own; the interface only lent it.
        const sStitchRecipe* recipe = fStitch->fStitchRecipe ? fStitch->fStitchRecipe
                                      : (CRawImageFileData::GetRawCorrectionFlags(fRawFileRaw) & kSeamDecidedBit)
                                          ? &fStitchRecipe
                                          : nullptr;
        if (recipe) {
            if (recipe->stitchStrategy == FORCE_RE_DETECTION)
                DebugMessage("Warning! stitchStrategy %d in SetStitchRecipe()", int32_t(FORCE_RE_DETECTION));
            target->SetStitchRecipe(*recipe);
            if (!own.fStitchRecipe)
                own.fStitchRecipe = new sStitchRecipe;
            *own.fStitchRecipe = *recipe;
            if (recipe != &fStitchRecipe) {
                delete fStitch->fStitchRecipe;
                fStitch->fStitchRecipe = nullptr;
            }
        }
        if (fStitch->fSplitRecipe) {
            target->SetSplitRecipe(*fStitch->fSplitRecipe);
            delete own.fSplitRecipe;
            own.fSplitRecipe = fStitch->fSplitRecipe;
            fStitch->fSplitRecipe = nullptr;
        }
    }
    return ok;
}

bool CCameraData::GetPreviewCopy(uint16_t* destination, int32_t width, int32_t height)
{
    int32_t previewWidth = 0, previewHeight = 0;
    if (!CRawImageFileData::GetThumbnailSize(fRawFileRaw, previewWidth, previewHeight, true) || previewWidth <= 0 ||
        previewHeight <= 0) {
        DebugLog("CCameraData::GetPreviewCopy() %p no size", static_cast<void*>(fRawFileRaw));
        return false;
    }
    if (width == 0)
        width = previewWidth;
    if (height == 0)
        height = previewHeight;
    const CRawTiffBuffer* block = fRawFileRaw->FindBuffer(kIfd0, kStripOffsets);
    if (!block || !block->GetData() || uint64_t(previewWidth) * previewHeight * 6 > block->GetLength()) {
        DebugLog("CCameraData::GetPreviewCopy() %d %d no buffer", previewWidth, previewHeight);
        return false;
    }
    if (!destination || width < 0 || height < 0)
        return false;
    const int32_t rows = std::min(height, previewHeight), columns = std::min(width, previewWidth);
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(destination + int64_t(y) * width * 3, block->GetData() + int64_t(y) * previewWidth * 3,
                    size_t(columns) * 6);
    return true;
}

bool CCameraData::SaveAgain(int32_t dataFormat)
{
    if (!fCorrectedPixels)
        return false;
    fCorrectedCapacity = int64_t(std::max(fCorrectedSize.fX, 0)) * std::max(fCorrectedSize.fY, 0);
    return SaveCorrectedPixels(fCorrectedPixels, nullptr, fSourceFile == fRawFile ? nullptr : fSourceFileRaw,
                               fShotKind != 0 ? kRawFormatRGB16 : dataFormat);
}

// ---- Noise and the half-size mosaic ----

bool EstimateBlackNoise(double& estimate, const uint16_t* mosaic, int32_t width, int32_t height)
{
    estimate = 50;
    if (!mosaic || width <= 300 || height <= 300)
        return false;
    const int32_t regionWidth = (width - 185) / 8, regionHeight = (height - 185) / 8;
    // One window per used column: the last 8 samples of its colour, with running sums.
    struct sWindow {
        uint16_t fRing[8] = {};
        int32_t fCount = 0;
        int32_t fNext = 0;
        int64_t fSum = 0;
        int64_t fSquares = 0;
    };
    const int32_t first = 100, last = width - 100;   // columns [first, last)
    std::vector<sWindow> windows(size_t((last - first + 1) / 2));
    struct sRegion {
        bool fSet = false;
        double fSigma = 0;
        double fMean = 0;
    } regions[8][8];
    bool flat = false;
    for (int32_t y = 100; y < height - 100 && !flat; y += 2) {
        const uint16_t* row = mosaic + int64_t(y) * width;
        for (int32_t x = first; x < last; x += 2) {
            sWindow& w = windows[size_t((x - first) / 2)];
            const uint16_t v = row[x];
            if (v > 8190) {
                w = sWindow();
                continue;
            }
            if (w.fCount == 8) {
                const uint16_t old = w.fRing[w.fNext];
                w.fSum -= old;
                w.fSquares -= int64_t(old) * old;
            } else {
                ++w.fCount;
            }
            w.fRing[w.fNext] = v;
            w.fNext = (w.fNext + 1) % 8;
            w.fSum += v;
            w.fSquares += int64_t(v) * v;
            if (w.fCount < 8 || x - 14 < first)
                continue;
            int64_t sum = 0, squares = 0;
            bool full = true;
            for (int32_t k = 0; k < 8 && full; ++k) {
                const sWindow& o = windows[size_t((x - 14 - first) / 2 + k)];
                full = o.fCount == 8;
                sum += o.fSum;
                squares += o.fSquares;
            }
            if (!full)
                continue;
            const double variance = (double(squares) - double(sum) * double(sum) / 64.0) / 63.0;
            if (variance <= 0) {
                flat = true;   // the scan ends with this row
                continue;
            }
            const int32_t rx = std::min((x - 100) / regionWidth, 7), ry = std::min((y - 100) / regionHeight, 7);
            sRegion& region = regions[ry][rx];
            const double sigma = std::sqrt(variance);
            if (!region.fSet || sigma < region.fSigma) {
                region.fSet = true;
                region.fSigma = sigma;
                region.fMean = double(sum) / 64.0;
            }
        }
    }
    if (flat)
        return false;
    std::vector<double> values;
    for (const auto& regionRow : regions)
        for (const sRegion& region : regionRow)
            if (region.fSet)
                values.push_back(region.fSigma);
    if (values.size() < 5)
        return false;
    double mean = 0;
    for (double v : values)
        mean += v;
    mean /= double(values.size());
    size_t farthest = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (std::fabs(values[i] - mean) > std::fabs(values[farthest] - mean))
            farthest = i;
    double sum = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (i != farthest)
            sum += values[i];
    estimate = sum / double(values.size() - 1);
    return true;
}

void HalveMosaic(int32_t width, int32_t height, const uint16_t* source, uint16_t* destination)
{
    if (!source || !destination || width <= 0 || height <= 0)
        return;
    const int32_t halfWidth = width / 2, halfHeight = height / 2;
    // Input columns past the row (when width / 2 is odd) take the same colour two columns back.
    auto at = [&](int32_t y, int32_t x) -> uint32_t { return source[int64_t(y) * width + (x < width ? x : x - 2)]; };
    int32_t rowsDone = 0;
    for (int32_t k = 0; 2 * k < halfHeight - 1; ++k) {
        const int32_t y = 4 * k;
        uint16_t* even = destination + int64_t(2 * k) * width;
        uint16_t* odd = even + width;
        int32_t j = 0;
        for (; 2 * j < halfWidth; ++j) {
            const int32_t x = 4 * j;
            const uint16_t red = uint16_t((at(y, x) + at(y, x + 2) + at(y + 2, x) + at(y + 2, x + 2)) >> 2);
            const uint16_t green1 = uint16_t((at(y, x + 1) + at(y, x + 3) + at(y + 1, x + 2) + at(y + 2, x + 3)) >> 2);
            const uint16_t green2 = uint16_t((at(y + 2, x + 1) + at(y + 1, x) + at(y + 3, x) + at(y + 3, x + 2)) >> 2);
            const uint16_t blue =
                uint16_t((at(y + 1, x + 1) + at(y + 1, x + 3) + at(y + 3, x + 1) + at(y + 3, x + 3)) >> 2);
            even[2 * j] = red;
            even[2 * j + 1] = green1;
            odd[2 * j] = green2;
            odd[2 * j + 1] = blue;
        }
        std::fill(even + std::min(2 * j, width), even + width, 0);
        std::fill(odd + std::min(2 * j, width), odd + width, 0);
        rowsDone = 2 * k + 2;
    }
    const int32_t zeroFrom = rowsDone == 0 ? 0 : (halfHeight & ~1);
    if (zeroFrom < height)
        std::fill(destination + int64_t(zeroFrom) * width, destination + int64_t(height) * width, 0);
}
