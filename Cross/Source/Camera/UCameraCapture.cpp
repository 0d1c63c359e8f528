#include "UCameraCapture.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCameraPreferences.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureFetcherKvw.h"
#include "UCaptureFlow.h"
#include "UCaptureManager.h"
#include "UCaptureTimingLog.h"
#include "UClock.h"
#include "UColorTempConversion.h"
#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UGenImage.h"
#include "UHWInterface.h"
#include "UImageData.h"
#include "UImageFileDirectory.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "UMatrix3x3.h"
#include "UMessageFactory.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShot.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawCrop.h"
#include "URawFileFormat.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UStreamFactory.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Room left in the header block of a capture file for what is added to it later.
constexpr uint32_t kCaptureFileSpareRoom = 10240;
// A remote-mode switch that waited this long for the back tells the user so.
constexpr uint32_t kSlowBackSeconds = 10;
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

// ---- Capture control and the camera-storage mode ----

namespace {
// What this run has seen of four-shot answers: an accepted one, and whether the first refusal
// after it was written to the log once more.
std::atomic<bool> sFourShotAccepted{false};
std::atomic<bool> sFourShotRefusalLogged{false};

// The capture types' names in the decision's trace.
std::string CaptureCheckTypeName(int32_t type)
{
    switch (type) {
    case 0: return "Single";
    case 1: return "Multi";
    case 2: return "Micro";
    case 7: return "6shot";
    default: return std::to_string(type);
    }
}

// The parts of the back calibration record the capture checks read. The back lays each of the
// record's four full shift positions out in six bytes (x, y, the third value and a pad byte), so
// that the first two positions' words lie at 60, 62 and 66, 68 and the piezo mode word (the
// third closing value of the shift table) at 88; bytes 4, 5 and 7, 8 are the low bytes of the
// first two positions in the short table.
struct sCaptureCheckWords {
    uint16_t fWord60 = 0, fWord62 = 0, fWord66 = 0, fWord68 = 0;
    uint8_t fByte4 = 0, fByte5 = 0, fByte7 = 0, fByte8 = 0;
    uint16_t fPiezoMode = 0;
};

bool ReadCaptureCheckWords(CCameraHW& hw, sCaptureCheckWords& words)
{
    sBackCalibrationRecord record;
    if (!hw.GetBackCalibrationRecord(&record, false))
        return false;
    words.fWord60 = uint16_t(record.FirstTriple(0, 0));
    words.fWord62 = uint16_t(record.FirstTriple(0, 1));
    words.fWord66 = uint16_t(record.FirstTriple(1, 0));
    words.fWord68 = uint16_t(record.FirstTriple(1, 1));
    words.fByte4 = record.fShift[0][0];
    words.fByte5 = record.fShift[0][1];
    words.fByte7 = record.fShift[1][0];
    words.fByte8 = record.fShift[1][1];
    words.fPiezoMode = uint16_t(record.fFurther3);
    return true;
}

// Appends printf-style to a text of `size` bytes, never past its end.
void AppendCheckTrace(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendCheckTrace(char* text, size_t size, const char* format, ...)
{
    const size_t used = std::strlen(text);
    if (used + 1 >= size)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, size - used, format, arguments);
    va_end(arguments);
}
}   // namespace

void CCamera::ForgetCaptureTypeHistory()
{
    sFourShotAccepted = false;
    sFourShotRefusalLogged = false;
}

bool CCamera::CanDoThisCaptureType(int32_t type, bool quiet, bool withLog)
{
    const auto letter = [](bool value) { return value ? 'T' : 'F'; };
    char trace[320];
    std::snprintf(trace, sizeof trace, "CCamera::CanDoThisCaptureType(%s,%c) Camera=%d Stat=%d ",
                  CaptureCheckTypeName(type).c_str(), letter(quiet), fBodyType, fCameraState);

    // Bodies that only release the back by themselves: a single shot while a capture waits.
    if (fBodyType == 99 || fBodyType == 124 || fBodyType == 125) {
        const bool able = type == 0 && fCameraState == 1;
        AppendCheckTrace(trace, sizeof trace, "%c", letter(able));
        if (!able && !quiet)
            DebugLog("%s", trace);
        return able;
    }

    const bool multiShot = type == 1 || type == 2 || type == 7;
    const int32_t connectionMode = fHW ? fHW->GetConnectionMode(false) : 0;
    const bool workWithoutDevice = gCameraPreferences && gCameraPreferences->fWorkWithoutDevice;
    bool able = false;
    if ((fCameraState == 1 || fCameraState == 6) && type == 0 && fCaptureFetcher && connectionMode == 1) {
        able = true;
    } else if (!fHW || fCameraState == kStateNoCamera) {
        able = workWithoutDevice;
    } else if (fCameraState == 1 || fCameraState == 18) {
        const size_t used = std::strlen(trace);
        able = fHW->AbleToShoot(type, quiet, trace + used, int32_t(sizeof trace - used),
                                withLog && !multiShot ? 1 : 0);
        if (able) {
            if (type > 7) {
                able = false;
            } else if (multiShot) {
                sCaptureCheckWords words;
                if (connectionMode != 1) {
                    able = ReadCaptureCheckWords(*fHW, words) && words.fWord60 != 0;
                } else if (!fHW->HasShiftTable() || fHW->CountRemoteImages(false, nullptr, nullptr) > 0 ||
                           !ReadCaptureCheckWords(*fHW, words)) {
                    able = false;
                } else if (type == 1) {
                    // Four shots need the first two positions to differ.
                    able = words.fWord60 != words.fWord66 || words.fWord62 != words.fWord68;
                } else {
                    // Micro-steps and six shots need them to differ in the short table too.
                    able = words.fByte4 != words.fByte7 || words.fByte5 != words.fByte8;
                }
            } else {
                able = type == 0 || type == 3;
            }
            // A back that streams its calibration can take a capture only once the calibration
            // is read. This only ever withholds a capture the checks above allow.
            if (connectionMode == 1 && fHW->SupportsPreviewMode(0)) {
                const bool initialised = (fCaptureStatus & kCaptureReady) != 0;
                able = able && initialised;
                AppendCheckTrace(trace, sizeof trace, "I=%c ", letter(initialised));
            }
        }
    }

    AppendCheckTrace(trace, sizeof trace, "%c", letter(able));
    if (!able && !quiet)
        DebugLog("%s", trace);
    if (type == 1) {
        if (able)
            sFourShotAccepted = true;
        else if (sFourShotAccepted && !sFourShotRefusalLogged.exchange(true))
            DebugLog("%s", trace);
    }
    return able;
}

bool CCamera::CheckCapturePolicy(int32_t type)
{
    if (IsDebugKeySet("NoCapturePolicy") || type == 0 || type == 1)
        return true;
    if (type == 2)
        return false;
    if (type != 7) {
        DebugLog("No CapturePolicy for capture type %d", type);
        return true;
    }
    sCaptureCheckWords words;
    if (!fHW || !ReadCaptureCheckWords(*fHW, words)) {
        DebugLog("Unable to read Piezo params");
        return false;
    }
    const uint32_t bits = words.fPiezoMode;
    if ((bits & 0x08) != 0) {
        DebugLog("Piezo ModeBits=%x (calibrated for 4 shots Only)", bits);
        return false;
    }
    if ((bits & 0x02) != 0) {
        DebugLog("Piezo ModeBits=%x (calibrated for 16 shots with temperature Correction)", bits);
    } else if ((bits & 0x01) != 0) {
        DebugLog("Piezo ModeBits=%x (calibrated for 16 shots WITHOUT temperature Correction)", bits);
    } else {
        DebugLog("Piezo ModeBits=%x (No Pizeo calibration - Inconsistent ?)", bits);
        return false;
    }
    // Six shots are for the six-shot backs only.
    if (!fHW->GetBackInfo())
        return false;
    const int32_t productCode = fHW->GetBackProductCode();
    return productCode == 32 || productCode == 52;
}

bool CCamera::SetRemoteKVWMode(int32_t mode, void (*callback)(void*, bool), void* data)
{
    if (IsCaptureAvailable() || (fCaptureFetcher && fCaptureFetcher->CountCaptures(true) > 0))
        return false;
    CHWInterface* hwInterface = fHW ? fHW->GetInterface() : nullptr;
    const bool connected = hwInterface && hwInterface->IsConnected();
    const auto stampEvent = [this] {
        fEvents[fEventCount & 7] = sEvent{GetMilliseconds(), 17};
        ++fEventCount;
    };

    // The back leaves its tether while the mode changes.
    if (mode != fRemoteMode && connected && fHW->GetTetherMode() != 0) {
        const int32_t target = fHW->GetTetherMode();
        const int32_t result = fHW->Tether(target, true);
        if (result == 0) {
            stampEvent();
            fHW->AwaitReady(100, false);
        } else if (result != -5) {
            // A leave that timed out most likely went through; any other failure keeps the mode.
            DebugLog("CCamera::SetRemoteKVWMode( %d ), DisableCapture failed %d", mode, result);
            fHW->Tether(target, false);
            stampEvent();
            return false;
        }
    }

    SetRemoteModeState(mode);
    fRemoteCallback = callback;
    fRemoteCallbackData = data;

    if (connected) {
        if (fHW->GetDeviceType() <= 2) {
            Disconnect();
            Connect();
        } else if (fHW->GetTetherMode() != 0) {
            fHW->Tether(fRemoteMode == 1 ? 2 : 1, false);
        }
    }
    return true;
}

bool CCamera::StartRemoteKVWMode(int32_t mode, void (*callback)(void*, bool), void* data)
{
    if (fRemoteSwitchState == eRemoteSwitch::kWaiting)
        return false;
    if (fRemoteSwitch.joinable())
        fRemoteSwitch.join();
    if (IsCaptureAvailable() || (fCaptureFetcher && fCaptureFetcher->CountCaptures(true) > 0))
        return false;
    fRemoteSwitchCancelled = false;
    if (fHW)
        fHW->CancelWaits(false);
    fRemoteSwitchMode = mode;
    fRemoteSwitchWaited = 0;
    // The switch's time is what its waits for the back took: the clock is read no more often
    // than the switch itself reads it.
    if (fHW)
        fHW->TakeWaitedMs();
    fRemoteSwitchState = eRemoteSwitch::kWaiting;
    fRemoteSwitch = std::thread([this, mode, callback, data] {
        const bool switched = SetRemoteKVWMode(mode, callback, data);
        fRemoteSwitchWaited = fHW ? fHW->TakeWaitedMs() : 0;
        fRemoteSwitchState = fRemoteSwitchCancelled ? eRemoteSwitch::kCancelled
                             : switched             ? eRemoteSwitch::kDone
                                                    : eRemoteSwitch::kRefused;
    });
    return true;
}

CCamera::eRemoteSwitch CCamera::RemoteSwitchState(std::string* message)
{
    const eRemoteSwitch state = fRemoteSwitchState;
    if (state == eRemoteSwitch::kNone || state == eRemoteSwitch::kWaiting)
        return state;
    if (fRemoteSwitch.joinable())
        fRemoteSwitch.join();
    if (fHW)
        fHW->CancelWaits(false);
    if (message) {
        const uint32_t seconds = fRemoteSwitchWaited / 1000;
        const char* target = fRemoteSwitchMode == 1 ? "the camera-storage (KVW) mode" : "the converting (VXF) mode";
        char text[320];
        text[0] = 0;
        if (state == eRemoteSwitch::kCancelled)
            std::snprintf(text, sizeof text,
                          "Waiting for the back was cancelled after %u s; the remote mode is now %s. The back did not "
                          "become ready: check it (and its cable) before the next capture.",
                          seconds, fRemoteMode == 1 ? "the camera-storage (KVW) mode" : "the converting (VXF) mode");
        else if (state == eRemoteSwitch::kRefused)
            std::snprintf(text, sizeof text,
                          "The remote mode could not be changed to %s: captures are still to be saved, or the back "
                          "refused to leave its tether.",
                          target);
        else if (seconds >= kSlowBackSeconds)
            std::snprintf(text, sizeof text,
                          "The back was busy for %u s while the remote mode changed to %s: check that it is ready "
                          "before the next capture.",
                          seconds, target);
        *message = text;
    }
    return state;
}

void CCamera::CancelRemoteSwitch()
{
    if (fRemoteSwitchState != eRemoteSwitch::kWaiting)
        return;
    DebugLog("CCamera::CancelRemoteSwitch( %d )", fRemoteSwitchMode);
    fRemoteSwitchCancelled = true;
    if (fHW)
        fHW->CancelWaits(true);
}

void CCamera::EndRemoteSwitch()
{
    CancelRemoteSwitch();
    if (fRemoteSwitch.joinable())
        fRemoteSwitch.join();
    if (fHW)
        fHW->CancelWaits(false);
}

void CCamera::SetRemoteModeState(int32_t mode)
{
    if (mode == fRemoteMode)
        return;
    if (fCaptureManager)
        fCaptureManager->SetFetcher(nullptr);
    fCaptureFetcher.reset();
    fRemoteMode = mode;
}

void CCamera::NotifyRemoteFetch(bool fetching)
{
    auto* fetcher = dynamic_cast<CCaptureFetcherKvw*>(fCaptureFetcher.get());
    if (!fetcher || !fRemoteCallback)
        return;
    CMutexProtector lock(fetcher->GetMutex());
    fRemoteCallback(fRemoteCallbackData, !fetching);
}

int32_t CCamera::SaveRemoteCapture(CFileSpec& file, bool waitForLock)
{
    if (fRemoteMode != 1 || !fCaptureFetcher || !fHW || fHW->GetConnectionMode(false) != 1)
        return kRemoteSaveRefused;
    CXMutex* mutex = fCaptureFetcher->GetMutex();
    if (fCameraState != 1 || !mutex || !mutex->Lock(waitForLock))
        return kRemoteSaveNothing;
    int32_t answer = kRemoteSaveNothing;
    const int32_t id = fCaptureFetcher->NextAvailableCapture(-1);
    CCaptureData* capture = id > 0 ? fCaptureFetcher->CaptureDataForID(id) : nullptr;
    if (capture && capture->GetRawStream()) {
        file = capture->GetRawStream()->GetFileSpec();
        fCaptureFetcher->DeleteCapture(id);
        // The flow learns how far the fetcher's file names have counted.
        if (auto* kvw = dynamic_cast<CCaptureFetcherKvw*>(fCaptureFetcher.get()); kvw && fImageData)
            if (auto* flow = dynamic_cast<CCaptureFlow*>(fImageData->fCaptureFlow))
                flow->SetRemoteSaveCount(kvw->GetSequenceNumber());
        answer = kRemoteSaveDone;
    }
    mutex->Unlock();
    return answer;
}

bool CCamera::ClearAllAvailableCapture(bool waitForLock)
{
    if (!fCaptureFetcher || !fHW || fHW->GetConnectionMode(false) != 1 || fCameraState != 1)
        return false;
    bool found = false;
    for (int32_t id = fCaptureFetcher->NextAvailableCapture(-1); id > 0 && fCaptureFetcher;
         id = fCaptureFetcher ? fCaptureFetcher->NextAvailableCapture(id) : -1) {
        found = true;
        try {
            CFileSpec file;
            SaveRemoteCapture(file, waitForLock);
        } catch (const std::exception& error) {
            DebugLog("CCamera::ClearAllAvailableCapture, id: %d failed: %s", id, error.what());
        } catch (...) {
            DebugLog("CCamera::ClearAllAvailableCapture, id: %d failed", id);
        }
        DebugLog("CCamera::ClearAllAvailableCapture, id: %d", id);
    }
    return found;
}

namespace {
// The index of the document's image in the device's storage directory; -1 when there is none.
int32_t StorageImageIndex(CCameraHW* hw, CRawImageFile* document, CX12_ImageDirectory*& directory)
{
    directory = hw && document ? hw->GetImageDirectory() : nullptr;
    return directory ? directory->FindDocumentImage(document) : -1;
}
}   // namespace

void CCamera::RemoveStorageImage(CRawImageFile* document, int32_t, bool markOnly)
{
    CX12_ImageDirectory* directory = nullptr;
    if (const int32_t index = StorageImageIndex(fHW.get(), document, directory); index >= 0)
        directory->RemoveImage(index, markOnly);
}

void CCamera::MarkStorageImage(CRawImageFile* document, int32_t value, bool)
{
    CX12_ImageDirectory* directory = nullptr;
    if (const int32_t index = StorageImageIndex(fHW.get(), document, directory); index >= 0)
        directory->SetImageAttribute(index, uint8_t(value));
}

std::unique_ptr<CMutexProtector> CCamera::LockFetcher()
{
    if (!fCaptureFetcher)
        return nullptr;
    return std::make_unique<CMutexProtector>(fCaptureFetcher->GetMutex());
}

void CCamera::ReleaseLock(std::unique_ptr<CMutexProtector>& lock)
{
    lock.reset();
}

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

void CCamera::StartRawDataWriter()
{
    if (fRawDataWriter || !fTaskManager || fTaskManager->GetProcessorCount() < 2)
        return;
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

namespace {
// The raw-correction bit that says the samples need no correction from the file's calibration.
constexpr uint64_t kMergedCalibrationAppliedBit = 0x2000;

// The merge lays its picture over the raw buffer's active area, turned as the buffer is, three
// samples a position (on the doubled grid for six and sixteen shots); the document names the
// image's crop of the sensor. A back whose frame holds columns or rows beyond the image has an
// active area larger than the crop: the crop's window is then moved to the block's start at the
// crop's row length, as the document reads it. A crop the merged area does not cover, turned
// otherwise than the document, or a block too small for the area is refused. Without a raw
// buffer the block is taken as the crop's own area when it is large enough.
bool FitShotBlockToCrop(const CRawImageBuffer* raw, const CRawTiffHeader* header, int32_t orientation, int32_t shots,
                        uint16_t* block, int64_t blockSamples)
{
    CXRect crop;
    if (!CRawImageFileData::GetRawCrop(header, crop))
        return true;
    int32_t top = crop.fTop, left = crop.fLeft, bottom = crop.fBottom, right = crop.fRight;
    if (raw)
        raw->GetActiveArea(top, left, bottom, right);
    const int32_t q = raw ? GetQuarterRotation(*raw) : (orientation / 90) % 2 != 0 ? 90 : 0;
    const bool across = q == 90 || q == 270;
    const int64_t grid = shots == 6 || shots == 16 ? 2 : 1;
    const int64_t positions = across ? bottom - top : right - left, lines = across ? right - left : bottom - top;
    int64_t firstLine = crop.fTop - top, firstPosition = crop.fLeft - left;
    switch (q) {
    case 90: firstLine = crop.fLeft - left; firstPosition = bottom - crop.fBottom; break;
    case 180: firstLine = bottom - crop.fBottom; firstPosition = right - crop.fRight; break;
    case 270: firstLine = right - crop.fRight; firstPosition = crop.fTop - top; break;
    default: break;
    }
    const int64_t cropLines = across ? crop.GetWidth() : crop.GetHeight();
    const int64_t cropPositions = across ? crop.GetHeight() : crop.GetWidth();
    const bool documentAcross = (orientation / 90) % 2 != 0;
    if (cropLines <= 0 || cropPositions <= 0 || firstLine < 0 || firstPosition < 0 || firstLine + cropLines > lines ||
        firstPosition + cropPositions > positions || across != documentAcross ||
        3 * positions * lines * grid * grid > blockSamples) {
        DebugLog("CCamera::WriteKV() the merged picture (%lld x %lld, turned %d) does not hold the image (%d, %d, %d x "
                 "%d, turned %d); it is not written",
                 (long long)positions, (long long)lines, q, crop.fLeft, crop.fTop, crop.GetWidth(), crop.GetHeight(),
                 orientation);
        return false;
    }
    if (firstLine == 0 && firstPosition == 0 && cropPositions == positions)
        return true;
    const size_t stride = size_t(3 * positions * grid), row = size_t(3 * cropPositions * grid);
    for (int64_t line = 0; line < cropLines * grid; ++line)
        std::memmove(block + size_t(line) * row,
                     block + size_t(firstLine * grid + line) * stride + size_t(3 * firstPosition * grid),
                     row * sizeof(uint16_t));
    return true;
}
}   // namespace

void CCamera::WriteKV(CRawImageFile* document)
{
    if (!document)
        return;
    // Step 1: the background writer, made on first need.
    const bool background = FetchesThroughPipeline();
    if (background)
        StartRawDataWriter();
    // Steps 2 to 4.
    fWriterWaitTime = 0;
    fDirectWriteTime = 0;
    if (fWriterBusy) {
        AwaitRawDataWriter(true);
        // A writer whose thread ended is made anew.
        if (background)
            StartRawDataWriter();
    }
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
        if (job->fJob.fRawData) {
            job->fJob.fFile = job->fTemporary;
            job->fJob.fFile.SetAccessMode(CFileSpec::kAccessWriteDescriptor);
            fPendingJobId = document->GetImageUniqueID();
            fRawDataJob = std::move(job);
            return;
        }
        // Raw data the header writer keeps (8-bit samples, a strip read as bytes) is in the file
        // already: nothing is left for the writer.
        CompleteWholeFile(*job, document->GetRawHeader(), true);
        return;
    }

    // Step 6: the whole file at once.
    const uint32_t start = GetMilliseconds();
    CRawTiffHeader* header = document->GetRawHeader();
    const int32_t shots = document->GetShotCount();
    uint16_t* shotBlock = nullptr;
    if (shots > 1 && fCameraMemory)
        shotBlock = fCameraMemory->GetShotBlock(0);
    bool fitted = true;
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
        const CCameraMemoryEntry* entry = fCameraMemory->GetShotBlockEntry();
        fitted = entry && FitShotBlockToCrop(fRawBuffer.get(), header, document->GetOrientation(), shots, shotBlock,
                                    int64_t(entry->GetCount()) * entry->GetElementSize() / int64_t(sizeof(uint16_t)));
        if (fitted)
            fitted = document->WriteRGBRawData(shotBlock, shots == 6 || shots == 16);
        // The strip holds three samples a position; a format of one sample would misread it.
        if (fitted && document->GetComponentCount() != 3)
            document->SetDataFormat(kRawFormatRGB16, 0);
        // The merge is the picture: a back's calibration corrects the sensor's own samples and
        // cannot be applied to merged ones. The shots of a back read without the host's
        // correction keep the header's flags, which would have the file's reader correct it
        // with a block it does not carry and read nothing: it is read as it stands.
        if (const uint64_t flags = document->GetRawCorrectionFlags();
            fitted && (flags & kMergedCalibrationAppliedBit) == 0) {
            DebugLog("CCamera::WriteKV() the merged samples of %s (raw correction %llx) are stored as they are",
                     final.GetPath().c_str(), (unsigned long long)flags);
            fitted = document->SetRawCorrectionFlags(flags | kMergedCalibrationAppliedBit);
        }
    }
    document->SetFileSpec(job->fTemporary);
    bool written = fitted && document->WriteAllBut(nullptr, false, true, nullptr, kCaptureFileSpareRoom);
    // A directory the writer had to leave out (a document without its preview) leaves a file
    // that does not read back: it does not take the capture's name.
    if (written) {
        CRawImageFile::CTempOpen guard(document, true);
        const CImageFileDirectory* tree = document->GetImageFileDirectory();
        written = !guard.Failed() && tree && tree->IsValid();
        if (!written)
            DebugLog("CCamera::WriteKV() %s does not read back as a capture file", final.GetPath().c_str());
    }
    document->SetFileSpec(documentSpec);
    // The raw strip borrows the shot image or the shot block, which the document must not keep.
    if (header && (fShotImage || shotBlock))
        header->RemoveBuffer(kRawIfd, kStripOffsets);
    fShotImage.reset();
    CompleteWholeFile(*job, header, written);
    fDirectWriteTime = GetMilliseconds() - start;
}

bool CCamera::CompleteWholeFile(sRawDataJob& job, const CRawTiffHeader* header, bool written)
{
    const uint64_t expected = header ? header->GetRawDataEnd() : 0;
    const uint64_t size = written ? CaptureFileSize(job.fTemporary) : 0;
    bool whole = written && size > 0 && size == expected;
    if (!whole) {
        DebugLog("CCamera::WriteKV() %s was not written (%llu of %llu bytes); the unfinished file is removed",
                 job.fFinal.GetPath().c_str(), (unsigned long long)size, (unsigned long long)expected);
    } else if (const int32_t error = job.fClaim->Commit(); error != 0) {
        DebugLog("CCamera::WriteKV() %s did not take its name (%d); the file is removed", job.fFinal.GetPath().c_str(),
                 error);
        whole = false;
    }
    if (!whole)
        job.fClaim->Discard();
    job.fClaim.reset();
    return whole;
}

void CCamera::AwaitRawDataWriter(bool nameToFlow, bool block)
{
    if (!fRawDataWriter || !fWriterBusy)
        return;
    const uint32_t start = GetMilliseconds();
    bool answered = false, ended = false;
    uint32_t written = 0;
    CThreadMessage message;
    while (!answered && !ended) {
        if (!fRawDataWriter->ReceiveFromThread(message, block)) {
            if (!block)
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
        // A file that did not come out whole goes with the job.
        if (whole)
            job->fClaim.reset();
    }
    if (whole && nameToFlow && fImageData)
        if (auto* flow = dynamic_cast<CCaptureFlow*>(fImageData->fCaptureFlow))
            flow->OpenFile(job->fFinal);
    if (CaptureTimingLogged())
        DebugLog("CCamera::WriteKV() %.3f wait=%.3f", GetMilliseconds() / 1000.0, wait / 1000.0);
    fWriterWaitTime = wait;
}

void CCamera::PostRawDataJob()
{
    // A job not posted yet is pending whatever its document's id (a document without one has 0).
    if (fRawDataWriter && !fWriterBusy && fRawDataJob) {
        CThreadMessage request(kMessageRun);
        request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&fRawDataJob->fJob)));
        fRawDataWriter->PostToThread(request);
        fWriterBusy = true;
        if (CaptureTimingLogged())
            DebugLog("CCamera::WriteKV() start %.3f", GetMilliseconds() / 1000.0);
    }
    fPendingJobId = 0;
}

int32_t CCamera::WriteKV(const CFileSpec& target, int32_t options)
{
    if (fCaptureManager) {
        // The previous capture's raw data may still be with the manager's writer: the captures
        // the back sends meanwhile show their previews instead of waiting behind it.
        uint32_t answer = 0;
        while (!fCaptureManager->WaitForWrite(&answer, nullptr, nullptr, false))
            if (fCaptureManager->InstantPreviewAvailable(PreviewModeForPoll(), fLastPreviewId))
                InsertPendingPreview();
        return fCaptureManager->WriteCapture(target, nullptr, nullptr) ? kManagerWritten : kManagerWriteFailed;
    }
    PostRawDataJob();
    return kNoManagerWrite;
}

int32_t CCamera::FinishWriterWrite(const CFileSpec& destination)
{
    if (!fRawDataJob && !fWriterBusy)
        return 0;
    // The file stands under its temporary name until its raw data are written. The caller
    // completes it under its name next: without the wait it would find nothing there and make a
    // second file, which the writer's file would later replace, the completion lost.
    PostRawDataJob();
    AwaitRawDataWriter(false, true);
    // A job no writer took (its thread gone) goes with its file.
    fRawDataJob.reset();
    if (gStreamFactory && gStreamFactory->Exists(destination))
        return 0;
    DebugLog("CCamera::Capture() %s was not written", destination.GetPath().c_str());
    return -23;
}

int32_t CCamera::FinishManagerWrite(const CFileSpec& destination)
{
    if (!fCaptureManager)
        return 0;
    // Completing a file whose raw data were still with the writer would make a second file under
    // its name, without raw data, and leave the capture's own under a numbered name.
    uint32_t answer = 0;
    CFileSpec written = destination;
    const bool handed = fCaptureManager->WriteCapture(destination, nullptr, nullptr);
    const bool confirmed = fCaptureManager->WaitForWrite(&answer, &written, nullptr, true);
    if (handed && confirmed && gStreamFactory && gStreamFactory->Exists(destination)) {
        if (answer == uint32_t(kManagerWritten) && written.GetPath() != destination.GetPath())
            DebugLog("CCamera::Capture() the capture went to %s, its own name being taken",
                     written.GetPath().c_str());
        return 0;
    }
    DebugLog("CCamera::Capture() %s was not written", destination.GetPath().c_str());
    return -1;
}

void CCamera::EndRawDataWriter()
{
    // At the camera's end the flow may be gone already: the file is finished but not named.
    AwaitRawDataWriter(false);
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

// ---- The capture toolbox ----

namespace {
// Changes the capture record of the document's source record, stores the record and writes the
// document. The document's write makes the record anew from a raw header it holds, which would
// lose what the file stored (earlier changes included): the stored record is put back after that
// write, changed, and stored last. False without a capture record or when a write failed.
bool StoreCaptureRecordChange(CRawImageFile* document, const std::function<void(CRawCaptureInfo&)>& change)
{
    CSourceInfo* source = document->GetSourceInfo();
    if (!source || !source->GetCaptureInfo())
        return false;
    // The record as the file stores it, which the write would replace by one made from the header.
    const CRawCaptureInfo stored(*source->GetCaptureInfo());
    if (document->Write() != 0)
        return false;
    source = document->GetSourceInfo();
    if (!source)
        return false;
    auto* capture = new CRawCaptureInfo(stored);
    source->SetCaptureInfo(capture);
    change(*capture);
    return document->WriteSourceInfo(nullptr) == 0;
}
}   // namespace

bool CCamera::ApplyCaptureRecord(const CRawCaptureInfo& record, uint16_t** shotBlock, bool withGains)
{
    if (shotBlock)
        *shotBlock = nullptr;
    // The pool is made anew as when the raw buffer is rebuilt; the buffer takes the record's size.
    const CRawImageBufferInfo& info = record.GetBufferInfo();
    bool changed = false;
    if (!AllocateRawBuffer(info.fWidth, info.fHeight, changed) || !fRawBuffer) {
        DebugLog("CCamera::ApplyCaptureRecord() no raw buffer of %dx%d", info.fWidth, info.fHeight);
        return false;
    }
    if (!changed)
        ResetCameraMemory(nullptr);
    int32_t cameraType = 0;
    uint8_t indices[3] = {};
    uint16_t shotFlags = 0;
    const bool applied = record.CopyToRawBuffer(*fRawBuffer, cameraType, indices, shotFlags);
    if (applied)
        fRawBuffer->SetCameraValue(int16_t(cameraType));
    if (applied && withGains) {
        // Channel gains first, then the three white gains.
        double gains[6];
        info.CopyGainsTo(gains);
        fRawBuffer->SetPreviewGains(gains);
        fRawBuffer->SetPreviewGainsAfter(gains + 3);
    }
    if (shotBlock && fCameraMemory)
        *shotBlock = fCameraMemory->GetShotBlock(0);
    return applied;
}

bool CCamera::StorePreviewGains(CRawImageFile* document)
{
    if (!document || !fRawBuffer)
        return false;
    double gains[3];
    fRawBuffer->GetPreviewGains(gains);
    CRawImageFile::CTempOpen guard(document, true);
    return StoreCaptureRecordChange(document, [&gains](CRawCaptureInfo& capture) {
        capture.SetShotFlags(uint16_t(capture.GetShotFlags() & ~0x400));
        std::copy(gains, gains + 3, capture.GetBufferInfo().fChannelGains);
    });
}

int32_t SwapBytes16(uint16_t value)
{
    return int16_t(uint16_t((value >> 8) | (value << 8)));
}

void SwapBytes16Array(uint16_t* values, int32_t count)
{
    for (int32_t i = 0; values && i < count; ++i)
        values[i] = uint16_t((values[i] >> 8) | (values[i] << 8));
}

int32_t MakeRGBThumbnail(uint8_t* record, const void* pixels, int32_t width, int32_t height, int32_t bits,
                         int32_t samplesPerPixel)
{
    if (!record || !pixels || width <= 0 || height <= 0 || samplesPerPixel < 3)
        return 0;
    int32_t outWidth = width, outHeight = height;
    if (width > kThumbnailRecordSide || height > kThumbnailRecordSide) {
        if (height > width) {
            outHeight = kThumbnailRecordSide;
            outWidth = std::max(int32_t(int64_t(width) * kThumbnailRecordSide / height), 1);
        } else {
            outWidth = kThumbnailRecordSide;
            outHeight = std::max(int32_t(int64_t(height) * kThumbnailRecordSide / width), 1);
        }
    }
    uint8_t* out = record + kThumbnailRecordHeader;
    const int64_t rowSamples = int64_t(width) * samplesPerPixel;
    for (int32_t y = 0; y < outHeight; ++y) {
        const int64_t sy = std::min<int64_t>(int64_t(y) * height / outHeight + height / (2 * outHeight), height - 1);
        for (int32_t x = 0; x < outWidth; ++x) {
            const int64_t sx = std::min<int64_t>(int64_t(x) * width / outWidth + width / (2 * outWidth), width - 1);
            const int64_t at = sy * rowSamples + sx * samplesPerPixel;
            for (int32_t c = 0; c < 3; ++c)
                *out++ = bits == 16 ? uint8_t(static_cast<const uint16_t*>(pixels)[at + c] / 257)
                                    : static_cast<const uint8_t*>(pixels)[at + c];
        }
    }
    const int16_t head[3] = {1, int16_t(outWidth), int16_t(outHeight)};
    std::memcpy(record, head, sizeof head);
    return kThumbnailRecordHeader + outWidth * outHeight * 3;
}

namespace {
// Exchanges the bytes of each pair; the data need not lie on a 16-bit boundary.
void SwapBytePairs(uint8_t* bytes, uint32_t count)
{
    for (uint32_t i = 0; i + 1 < count; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}
}   // namespace

bool AppendSwappedPreviewData(CRawImageFile* document, uint8_t* data, uint32_t total, uint32_t& position,
                              uint32_t chunk)
{
    const uint32_t left = position >= total ? 0 : total - position;
    const uint32_t count = std::min(chunk, left);
    if (count > 0 && document && data) {
        uint8_t* bytes = data + position;
        SwapBytePairs(bytes, count);
        document->AppendPreviewData(bytes, count, position == 0);
        SwapBytePairs(bytes, count);
        position += count;
    }
    return chunk >= left;
}

namespace {
bool IsMultiShotDocument(CRawImageFile* document)
{
    return document->GetComponentCount() == 3 && document->GetShotCount() >= 2;
}

bool QuarterTurned(int32_t orientation)
{
    return (orientation >= 45 && orientation <= 134) || (orientation >= 225 && orientation <= 314);
}
}   // namespace

void SetCropGeometryFromFile(sRawCrop& crop, CRawImageFile* document)
{
    if (!document)
        return;
    // Step 1.
    const int32_t orientation = document->GetOrientation();
    const bool multiShot = IsMultiShotDocument(document);
    CXRect box;
    if (!document->GetBoundingBox(box))
        box = CXRect();
    // Step 2.
    if (crop.fCropRect.IsEmpty()) {
        int32_t width = box.GetWidth(), height = box.GetHeight();
        if (QuarterTurned(orientation) && !multiShot)
            std::swap(width, height);
        crop.fCropRect = CXRect(0, 0, width, height);
    }
    // Step 3.
    crop.fSplitColumn = CSensorArea::GetReadoutMiddle(crop.fCCDType) + std::max(box.fLeft, 0);
    // Step 4.
    const CXRect& r = crop.fCropRect;
    if ((orientation >= -45 && orientation <= 44) || multiShot)
        crop.fSensorRect = CXRect(r.fLeft + box.fLeft, r.fTop + box.fTop, r.fRight + box.fLeft, r.fBottom + box.fTop);
    else if (orientation >= 45 && orientation <= 134)
        crop.fSensorRect = CXRect(r.fTop + box.fLeft, -r.fRight + box.fBottom, r.fBottom + box.fLeft,
                                  -r.fLeft + box.fBottom);
    else if (orientation >= 135 && orientation <= 224)
        crop.fSensorRect = CXRect(-r.fRight + box.fRight, -r.fBottom + box.fBottom, -r.fLeft + box.fRight,
                                  -r.fTop + box.fBottom);
    else if (orientation >= 225 && orientation <= 314)
        crop.fSensorRect = CXRect(-r.fBottom + box.fRight, r.fLeft + box.fTop, -r.fTop + box.fRight,
                                  r.fRight + box.fTop);
}

bool FitCropToImage(sRawCrop& crop, CXRect& out, CRawImageFile* document, int32_t margin)
{
    if (!document)
        return false;
    CXRect box;
    const bool hasBox = document->GetBoundingBox(box) && !box.IsEmpty();
    const CXRect& sensor = crop.fSensorRect;
    // Step 1.
    bool whole = hasBox && sensor.fLeft <= box.fLeft + 10 && sensor.fTop <= box.fTop + 10 &&
                 sensor.fRight >= box.fRight - 10 && sensor.fBottom >= box.fBottom - 10;
    // Step 2.
    CXRect image = box;
    if (!hasBox) {
        CXPoint size;
        image = document->GetRawSize(size) ? CXRect(0, 0, size.fX, size.fY) : CXRect();
    }
    // Step 3.
    CXRect work = whole ? image : sensor;
    work = CXRect(work.fLeft - margin, work.fTop - margin, work.fRight + margin, work.fBottom + margin);
    work.fLeft -= std::abs(work.fLeft % 4);
    work.fTop -= std::abs(work.fTop % 4);
    if ((work.fRight - work.fLeft) % 2 != 0)
        work.fRight += 1;
    if ((work.fBottom - work.fTop) % 2 != 0)
        work.fBottom += 1;
    crop.fRawBufferRect = work;
    // Step 4.
    if (!whole)
        whole = work.fLeft <= image.fLeft && work.fTop <= image.fTop && work.fRight >= image.fRight &&
                work.fBottom >= image.fBottom;
    // Step 5.
    out = CXRect(std::max(work.fLeft, image.fLeft), std::max(work.fTop, image.fTop), std::min(work.fRight, image.fRight),
                 std::min(work.fBottom, image.fBottom));
    return whole;
}

void GetLensCorrectionMargin(sRawCrop& crop, CRawImageFile* document, int32_t& margin,
                             const sLensMarginRequest& request, CLensInfo& lensInfo, const double whiteGains[3])
{
    if (!document)
        return;
    // Step 1.
    const int32_t sensorType = crop.fCCDType;
    int32_t kelvin = 5000;
    double tint = 0.0;
    if (whiteGains)
        GainsToTemperatureForCamera(sensorType, document->GetIRFilter(), Matrix3x1(whiteGains), kelvin, tint, false);
    lensInfo.InitFromRawFile(document, kelvin, request.fLensType, request.fAperture, request.fDistance);
    const int32_t shots = document->GetShotCount();
    int32_t width = 0, height = 0;
    document->GetImageSize(width, height);

    // Step 2: through the lens map of a tilt/shift adapter.
    if (lensInfo.HasTiltShift()) {
        CLensCorrection map(sensorType, &lensInfo, request.fFlags, width, height, document->GetOrientation(), shots);
        int32_t sides[4] = {0, 0, 0, 0};
        if (request.fFlags & 2) {
            CXRect source;
            map.GetSourceRect(source, crop.fCropRect);
            sides[0] = -source.fLeft;
            sides[1] = -source.fTop;
            sides[2] = source.fRight;
            sides[3] = source.fBottom;
        }
        const int32_t colour = (request.fFlags & 1) ? map.GetMarginSize() : 0;
        margin = 0;
        for (int32_t& side : sides)
            margin = std::max(margin, side + colour + 6);
        return;
    }

    // Step 3: the radial corrections.
    if (request.fFlags == 4 || !lensInfo.HasCoefficients())
        return;
    double pitch = CSensorArea::GetPixelPitch(sensorType);
    if (shots == 6 || shots == 16)
        pitch /= 2;
    const CXRect rect(crop.fCropRect.fLeft - margin, crop.fCropRect.fTop - margin, crop.fCropRect.fRight + margin,
                      crop.fCropRect.fBottom + margin);
    double coefficients[15];
    lensInfo.GetCoefficients(coefficients);
    if (request.fFlags & 2) {
        double zoom = 1.0;
        const double value = lensInfo.GetDistortionZoom(width, height, zoom, pitch);
        double* distortion = coefficients + 10;
        distortion[0] = value;
        distortion[1] *= zoom * zoom;
        distortion[2] *= zoom * zoom * zoom;
        distortion[3] *= zoom * zoom * zoom * zoom;
        distortion[4] *= zoom * zoom * zoom * zoom * zoom;
        for (int32_t i = 0; i < 5; ++i) {
            coefficients[i] += distortion[i];
            coefficients[5 + i] += distortion[i];
        }
    }
    const double centreX = width / 2.0 + int32_t(GetDebugKeyValue("OptAxisX"));
    const double centreY = height / 2.0 + int32_t(GetDebugKeyValue("OptAxisY"));
    CXRect margins;
    ComputeLensCorrectionMargins(coefficients, (request.fFlags & 2) != 0, centreX, centreY, rect, margins,
                                 pitch * 1000.0);
    margin += std::max({margins.fLeft, margins.fTop, margins.fRight, margins.fBottom}) + 6;
}

uint16_t GetStoredShotFlags(CImageFileDirectory* tree)
{
    uint64_t size = 0;
    CStream* stream = tree ? tree->GetTagStream(kRawDataHeader, &size) : nullptr;
    if (!stream || size == 0 || size > 480)
        return 0;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (stream->ReadBytes(bytes.data(), int32_t(size)) != int32_t(size))
        return 0;
    CStreamDirectMemory copy(bytes.data(), uint32_t(size));
    copy.SetByteOrder(stream->GetByteOrder());
    CRawCaptureInfo capture;
    capture.ReadCompatible(&copy, true);
    const uint16_t flags = capture.GetShotFlags();
    if (((flags >> 8) & 3) == 1)
        return flags;
    return capture.GetBufferInfo().fHeight > 1000 ? 0x500 : 0x100;
}

bool SetStoredShotFlags(CRawImageFile* document, uint16_t flags)
{
    if (!document)
        return false;
    CRawImageFile::CTempOpen guard(document, false);
    return StoreCaptureRecordChange(document, [flags](CRawCaptureInfo& capture) { capture.SetShotFlags(flags); });
}

// ---- The capture ----

namespace {
// Developer debug values the capture reads: the calibration's frame copy, and the test modes that
// turn a capture into a four-shot one (102) or a sixteen-shot one that is not saved (103).
constexpr int32_t kFrameBufferValue = 38;
constexpr int32_t kCaptureTestValue = 48;
constexpr int32_t kTestFourShot = 102;
constexpr int32_t kTestSixteenShot = 103;
// The body whose release delay is sent again before each capture.
constexpr int32_t kDelayResendBody = 255;
// Progress units a capture keeps for its saving, and the units of its exposures by type.
constexpr int32_t kSaveUnits = 500;

// The capture's name: the decision trace's type name, and "Preview" for a preview.
std::string CaptureRunName(int32_t type)
{
    return type == 3 ? std::string("Preview") : CaptureCheckTypeName(type);
}

int32_t CaptureRunShots(int32_t type)
{
    return type == 7 ? 6 : type == 2 ? 16 : type == 1 ? 4 : 1;
}

void AppendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string& text, const char* format, ...)
{
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    text += line;
}

// The message key of a capture's result; null for results that show none.
const char* CaptureResultKey(int32_t result, int32_t& index)
{
    static const struct {
        int32_t fResult;
        const char* fGroup;
        int32_t fIndex;
    } kKeys[] = {{0, "CameraProgress", 20},  {-1, "CaptureError", 0},    {-2, "CameraProgress", 21},
                 {-3, "CameraProgress", 32}, {-4, "CameraProgress", 22}, {-5, "CameraProgress", 33},
                 {-6, "CameraProgress", 34}, {-7, "CameraProgress", 35}, {-8, "CameraProgress", 36},
                 {-23, "CaptureError", 13},  {-24, "CaptureError", 14}};
    for (const auto& key : kKeys)
        if (key.fResult == result) {
            index = key.fIndex;
            return key.fGroup;
        }
    return nullptr;
}

std::string LocalText(const char* group, int32_t index)
{
    return gMessageFactory ? gMessageFactory->GetString(group, index) : std::string();
}

// The exposure value in whole milliseconds the back takes; 0 for values below a second and for
// values that are no number.
uint32_t ExposureMilliseconds(double seconds)
{
    if (!(seconds >= 1.0))
        return 0;
    const double milliseconds = seconds * 1000.0;
    return milliseconds >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                         : uint32_t(milliseconds);
}
}   // namespace

int32_t CCamera::Capture(int32_t type, const CFileSpec& destination, bool& dontDraw, CProgress* progress, double value,
                         int32_t option)
{
    // 1.
    const uint32_t start = GetMilliseconds();
    fAddedCorrectionBits = 0;
    fCalibrationLevel = 0;
    CProgressRelay relay(progress);
    dontDraw = false;
    ++fCaptureCount;

    // 2. The memory pool's arrangement for the capture. The developer test modes turn a capture
    // into a multi-shot one, whose memory is arranged for what is taken.
    const int32_t testMode = debugValue[kCaptureTestValue];
    const int32_t effective = testMode == kTestFourShot ? 1 : testMode == kTestSixteenShot ? 2 : type;
    const bool remote = fCameraState == 1;
    if (fCameraMemory) {
        if (fCaptureManager && remote)
            fCameraMemory->SetMode(CCameraMemory::kRemote, uint32_t(std::max(fCaptureManager->GetSlotCount(), 0)));
        else
            fCameraMemory->SetMode(effective == 0 ? CCameraMemory::kSingle : CCameraMemory::kMultiShot, 0);
    }

    // 3.
    std::string name = CaptureRunName(type);
    if (remote)
        name += " Remote";
    const bool timingLogged = IsDebugKeySet("capturetiming");
    if (timingLogged)
        DebugMessage("Capture(%s) Time=%.3f", name.c_str(), start / 1000.0);
    std::string trace;
    AppendFormat(trace, "%d %s", fCaptureCount, name.c_str());
    SetCalibrationFrameBuffer(debugValue[kFrameBufferValue] != 0);

    // 4.
    const bool wasBusy = fBusy;
    fBusy = true;

    // 5. The gate.
    int32_t result = 0;
    if (!fRawBuffer)
        result = -10;
    else if (wasBusy)
        result = -1;
    else if (!CanDoThisCaptureType(effective, !remote, true))
        result = -4;
    else if (IsLiveVideoRunning())
        result = -4;
    else {
        fCaptureInfo.SetRawBuffer(nullptr);
        if (!(fCaptureStatus & kCaptureReady))
            InitCapture();
        if (!fBackInitialised)
            result = -14;
    }

    // 6. The set-up.
    // Pictures taken on the camera wait in the capture manager's slots, already read out of the
    // fetcher: deleting the manager would lose them.
    auto slotsHoldCaptures = [this] { return fCaptureManager && fCaptureManager->HasOtherWork(-1); };
    const int32_t shots = CaptureRunShots(effective);
    bool previewOnly = false, slotsKept = false;
    std::unique_ptr<CRawImageFile> document;
    if (result == 0) {
        fLensDiffusionKind = 0;
        fRawBuffer->SetPreviewGains(fCameraRGBGain);
        fSingleShot = shots == 1;
        fRawBuffer->BeginCapture(shots, &fPreviewTarget, fHW ? fHW->GetOrientationAngle() : 0.0);
        previewOnly = effective == 3 && fHW && fHW->GetSensorType() > 3;
        if (shots == 1) {
            // The reset deletes the capture manager: while its slots hold pictures taken on the
            // camera it is kept (as after a failure, below), and the capture goes the way it goes
            // without a manager.
            if (effective != 0 && slotsHoldCaptures()) {
                slotsKept = true;
                DebugLog("CCamera::Capture(%s) keeps the camera memory for the captures in its slots", name.c_str());
            } else if (effective != 0) {
                ResetCameraMemory(nullptr);
            }
        } else if (!PrepareCaptureMemory(true)) {
            result = -3;
        }
    }
    if (result == 0) {
        if (fHW)
            fHW->SetBackExposure(ExposureMilliseconds(value));
        document = std::make_unique<CRawImageFile>(CFileSpec(destination), true, 0);
        fCaptureInfo.Begin(document.get());
        fCaptureInfo.SetRawBuffer(fRawBuffer.get());
        fFocalLength = 0;
        fRawBuffer->SetHeaderValue(0);
    }
    const bool setUp = result == 0;
    if (!setUp) {
        fSingleShot = false;
        AppendFormat(trace, " A(%d)", result);
    }

    // 7. and 8. The device part.
    bool deviceRan = false, throughManager = false;
    int32_t range = 0;
    sCaptureTimes times;
    if (setUp && fHW && fCameraState != kStateNoCamera) {
        deviceRan = true;
        InitCapture();
        WaitForRawCorrection();
        const int32_t part =
            previewOnly ? 0 : effective == 1 ? 4000 : (effective == 2 || effective == 7) ? 16000 : 1000;
        range = kSaveUnits + part;
        relay.Start(range, LocalText("CameraProgress", 14).c_str());
        if (fBodyType == kDelayResendBody)
            SetCameraDelay(fDelay);
        relay.SetProgress(0, previewOnly ? range : part);
        fCaptureStartTime = GetMilliseconds();
        if (remote) {
            if (fCaptureManager && !slotsKept) {
                throughManager = true;
                times.fStart = start;
                const int32_t first = fCaptureManager->First();
                uint16_t* plane = fCaptureManager->HasOtherWork(first)
                                      ? nullptr
                                      : fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane);
                result = fCaptureManager->Capture(document.get(), this, GetProgress(), plane, &times, option != 0);
                if (result == 0)
                    result = FinishManagerWrite(destination);
            } else {
                result = fHW->GetConnectionMode(false) == 1 ? MakeMorvaneCFShot(effective, false, relay) : -4;
            }
            if (result != 0)
                AppendFormat(trace, " B(%d)", result);
        } else {
            void* shot = nullptr;
            result = MakeCFShotIfNormal(effective, true, &shot, relay);
        }
        fCaptureDoneTime = GetMilliseconds();
    }

    // 9. Saving.
    if (deviceRan && !throughManager && !relay.IsCancelled() && !previewOnly && result == 0) {
        relay.SetProgress(range - kSaveUnits, range);
        if (debugValue[kCaptureTestValue] != kTestSixteenShot) {
            const bool newer = fLastPreviewId >= fHW->GetNextRemoteImageId();
            result = FinishCaptureFile(fCaptureInfo, &relay, 0, 0, newer);
            if (result == 0)
                result = FinishWriterWrite(destination);
            if (result != 0)
                AppendFormat(trace, " C(%d)", result);
        }
    }

    // 10. The capture's document lives only for the call: the record keeps no pointer to it.
    if (deviceRan)
        relay.SetProgress(range, range);
    const int32_t imageId = document ? int32_t(document->GetImageUniqueID()) : -1;
    if (document) {
        const int32_t status = fCaptureInfo.GetStatus();
        fCaptureInfo.Begin(nullptr);
        fCaptureInfo.SetStatus(status);
        fCaptureInfo.SetRawBuffer(fRawBuffer.get());
        document.reset();
    }

    // 11. The outcome.
    if (setUp) {
        if (relay.IsCancelled() && (result == 0 || result == -2)) {
            if (fHW)
                fHW->DiscardPendingImages();
            result = -2;
        } else if (!deviceRan) {
            result = -1;
        } else if (result == 0) {
            int32_t status = CCaptureInfo::kStatusDone;
            if (fHW->GetConnectionMode(false) == 1) {
                const int32_t last = effective == 1 ? 3 : effective == 2 ? 15 : effective == 7 ? 5 : 0;
                for (int32_t s = 1; s <= last; ++s)
                    if (!fRawBuffer->CheckShotLevels(s)) {
                        status = CCaptureInfo::kStatusShotMissing;
                        result = -5;
                        break;
                    }
                if (result == 0 && last > 0 && !fRawBuffer->IsMultiShotAccepted()) {
                    status = CCaptureInfo::kStatusNoValidData;
                    result = -6;
                }
            }
            fCaptureInfo.SetStatus(status);
        }
    }

    // 12. The message, the memory and the answer.
    if (progress && !(result == 0 && remote)) {
        int32_t index = 0;
        if (CaptureResultKey(result, index))
            progress->SetText(CaptureResultMessage(result).c_str());
    }
    // A capture refused as busy leaves the memory to the capture under way. So does one refused
    // or failed while the capture manager's slots still hold pictures taken on the camera: the
    // reset deletes the manager, and a slot's capture, already read out of the fetcher, could
    // then never be saved. The memory is reset by the next failure that finds the slots idle.
    if (((result <= -1 && result >= -4) || result < -6 || result > 0) && !wasBusy) {
        if (slotsHoldCaptures())
            DebugLog("CCamera::Capture() %d keeps the camera memory for the captures in its slots", result);
        else
            ResetCameraMemory(nullptr);
    }
    if (result == -5 || result == -6)
        result = 0;

    // 13. A capture refused as busy leaves the flag to the capture under way.
    fCaptureStream.reset();
    fBusy = wasBusy;
    if (fHW) {
        fHW->DumpTrace(nullptr);
        const double rate = fHW->GetTransferRate();
        if (rate > fTransferSpeed * 1.1 || rate < fTransferSpeed * 0.9) {
            char text[96];
            std::snprintf(text, sizeof text, " TransferSpeed(%.3f %.1fMB/s)",
                          double(GetMilliseconds() - fStartTime) / 1000.0, rate / 1048576.0);
            AppendInitDebug(text);
            DebugLog("Capture() %.1fMB/s", rate / 1048576.0);
            fTransferSpeed = rate;
        }
        if (rate > 0)
            DebugMessage("Capture() transfer rate %.1fMB/s", rate / 1048576.0);
    }

    // 14.
    if (result != 0)
        LogInitState("Capture", result, trace.c_str());
    if (result == -2 && (debugValue[kCaptureTestValue] == kTestFourShot ||
                         debugValue[kCaptureTestValue] == kTestSixteenShot))
        debugValue[kCaptureTestValue] = 0;

    // 15. Whether the caller leaves the preview undrawn.
    if (ReadsFromFetcher()) {
        if (fCaptureManager) {
            int32_t milliseconds = 0;
            dontDraw = fCaptureManager->PendingCount(fHW.get(), false, &milliseconds) > 0;
        } else {
            dontDraw = fCaptureFetcher->CountCaptures(false) > 0;
        }
    }
    if (!dontDraw && fHW)
        fHW->CheckBodyLink(false);
    if (fPreviewTarget.fMode == 3 && dontDraw && (fLastPreviewId == -1 || fLastPreviewId < imageId))
        dontDraw = false;
    int32_t runFirst = imageId;
    if (dontDraw) {
        if (fUndrawnRunFirstId < 0)
            fUndrawnRunFirstId = imageId;
    } else if (fUndrawnRunFirstId >= 0) {
        runFirst = fUndrawnRunFirstId;
        fUndrawnRunFirstId = -1;
    }

    // 16.
    const uint32_t now = GetMilliseconds();
    if (timingLogged)
        DebugMessage("Capture(dontDrawPreview=%c) %d done status=%d %.3fs Time=%.3f", dontDraw ? 'T' : 'F', result,
                     fCaptureInfo.GetStatus(), double(now - start) / 1000.0, now / 1000.0);
    if (!fCaptureDebug.empty())
        AppendFormat(fCaptureDebug, " Capture startTime=%.3f doneTime=%.3f", fCaptureStartTime / 1000.0,
                     fCaptureDoneTime / 1000.0);

    // 17. The timing log.
    // A capture without an image id has no entry of its own in the timing log.
    CCaptureTimingLog* log = fHW ? fHW->GetTimingLog() : nullptr;
    if (log && imageId > 0)
        LogCaptureTimes(*log, imageId, runFirst, start, now, dontDraw, throughManager ? &times : nullptr);
    fPreviousCaptureEnd = now;

    // 18.
    fBurstStarted = false;
    return debugValue[kCaptureTestValue] == kTestSixteenShot ? 0 : result;
}

void CCamera::LogCaptureTimes(CCaptureTimingLog& log, int32_t imageId, int32_t runFirst, uint32_t start, uint32_t now,
                              bool undrawn, const sCaptureTimes* times)
{
    log.MarkCapture(imageId, int32_t(start));
    log.SetText(imageId, fEventLetters);
    fEventLetters[0] = 0;
    const sCaptureTimes none;
    const sCaptureTimes& record = times ? *times : none;
    int32_t values[13];
    int32_t count = 0;
    values[count++] = int32_t(fCaptureStartTime - start);
    values[count++] = int32_t(fCaptureDoneTime - fCaptureStartTime);
    values[count++] = int32_t(now - fCaptureDoneTime);
    values[count++] = fPreviousCaptureEnd == 0 ? 0 : int32_t(start - fPreviousCaptureEnd);
    auto since = [&record](uint32_t t) { return t == 0 ? 0 : int32_t(t - record.fStart); };
    if (times) {
        values[count++] = since(record.fRunEnd);
        values[count++] = since(record.fHeaderDone);
        values[count++] = since(record.fPreviewDone);
        values[count++] = since(record.fCaptureEnd);
        values[count++] = int32_t(record.fReadTime);
        values[count++] = int32_t(fCaptureManager ? fCaptureManager->GetWriteWait() : 0);
        values[count++] = int32_t(record.fThreadWait);
    } else {
        values[count++] = int32_t(record.fReadTime);
        values[count++] = int32_t(record.fThreadWait);
        if (undrawn) {
            log.AppendValues(imageId, values, count, false);
            fBurstStarted = false;
            return;
        }
        values[count++] = int32_t(now - start);
    }
    log.AppendValues(imageId, values, count, false);
    if (!IsDebugKeySet("capturetimer"))
        return;
    DebugMessage("CaptureTimer:");
    if (fCaptureManager) {
        char statistics[2048];
        if (fCaptureManager->GetStatistics(statistics, int32_t(sizeof statistics))) {
            std::string text(statistics);
            for (size_t begin = 0; begin < text.size();) {
                const size_t end = text.find('\n', begin);
                const std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
                if (!line.empty())
                    DebugMessage("%s", line.c_str());
                begin = end == std::string::npos ? text.size() : end + 1;
            }
        }
    }
    char header[CCaptureTimingLog::kHeaderSize] = {};
    log.GetHeaderLine(header);
    std::string columns = std::string(header) + "\tCapt to MakeShot\tMakeShot\tMakeShot to CaptDone\tCaptDone to Capt";
    columns += times ? "\tCaptMgrStart\tCaptMgrDone\tCaptMgrWWStart\tCaptMgrWStart\tCaptMgrWDone\tCaptMgrRWait\tWaitThread"
                     : "\tSingleShotRead\tSingleShotWait";
    DebugMessage("%s", columns.c_str());
    // The ring holds the last entries only.
    const int32_t first = std::max(std::min(runFirst, imageId), imageId - (CCaptureTimingLog::kEntries - 1));
    for (int32_t id = first; id <= imageId; ++id) {
        char line[400];
        if (log.FormatEntry(line, int32_t(sizeof line), id))
            DebugMessage("%s", line);
    }
    if (fCaptureManager)
        fCaptureManager->ResetStatistics();
}

std::string CCamera::CaptureResultMessage(int32_t result)
{
    int32_t index = 0;
    const char* group = CaptureResultKey(result, index);
    return group ? LocalText(group, index) : std::string();
}

int32_t CCamera::MakeCFShotIfNormal(int32_t type, bool hostTriggered, void** shot, CProgressRelay& relay)
{
    if (shot)
        *shot = nullptr;
    if (!fHW || fHW->GetConnectionMode(false) != 1)
        return -4;
    return MakeMorvaneCFShot(type, hostTriggered, relay);
}

bool CCamera::PrepareCaptureMemory(bool multi)
{
    if (!fCameraMemory)
        return false;
    uint16_t* single = fCameraMemory->GetBuffer(0);
    if (!single)
        return false;
    if (!multi)
        return true;
    // The pictures taken on the camera that wait in the capture manager's slots lie in this
    // memory, and only the manager can still save them: a merge laid over it, or the manager's
    // deletion below, would lose them. The series waits until the slots are saved.
    if (fCaptureManager && fCaptureManager->HasOtherWork(-1)) {
        DebugLog("CCamera::PrepareCaptureMemory() keeps the camera memory for the captures in its slots");
        return false;
    }
    // A sixteen-shot merge works at twice the resolution: its block holds twelve buffers where the
    // other series take three.
    const bool doubled = fRawBuffer && fRawBuffer->GetShotCount() == 16;
    if (!fCameraMemory->GetShotBlock(doubled ? 1 : 0))
        return false;
    // The raw plane moves onto the pool's first buffer: a plane lent to a remote slot of the
    // capture manager would otherwise be written by both.
    if (fRawBuffer && fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane) != single) {
        fCaptureManager.reset();
        fRawBuffer->SetRawPlane(single);
    }
    return true;
}

void CCamera::SetCalibrationFrameBuffer(bool on)
{
    if (!fHW || fHW->GetConnectionMode(false) != 1 || !fStreamedCorrection || !fHW->SupportsPreviewMode(0))
        return;
    if (CMorvaneCFCalibration* calibration = fStreamedCorrection->GetCalibration())
        calibration->SetFrameCopy(on);
}

void CCamera::LogCaptureDebug()
{
    if (fCaptureDebug.empty())
        return;
    AppendFormat(fCaptureDebug, " CaptureDbg Time=%.3f", GetMilliseconds() / 1000.0);
    DebugMessage("%s", fCaptureDebug.c_str());
    fCaptureDebug.clear();
}
