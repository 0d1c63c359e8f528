#include "UCamera.h"

#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCameraPreferences.h"
#include "UCameraTestSize.h"
#include "UCameraUtility.h"
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
#include "UCaptureTimingLog.h"
#include "UClock.h"
#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "UDeviceIdentification.h"
#include "UGPSHelper.h"
#include "UGenImage.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UMessageFactory.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawTiffHeader.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStreamedShotCorrection.h"
#include "USystemHelpers.h"
#include "UTaskManager.h"
#include "UTfRawDeNoiser.h"
#include "UThreadMessage.h"
#include "UVideoCamera.h"
#include "UWorkerTasks.h"
#include "UXMLLut.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

namespace {

// Samples the memory pool gives each buffer beyond the sensor: 100 rows and a fixed reserve.
constexpr int64_t kBufferExtraRows = 100;
constexpr int64_t kBufferReserve = 50000;
// The raw denoiser's preset for captures, and the height from which a run is split in two.
constexpr int32_t kDenoisePreset = 2;
constexpr int32_t kDenoiseSplitRows = 300;

}  // namespace

CCamera::CCamera(CImageData* imageData) : fImageData(imageData)
{
    fHW = std::make_unique<CCameraHW>(this);
    // No remote (camera-storage) capture until a device asks for it.
    fRemoteMode = 0;
    fRemoteCallback = nullptr;
    fRemoteCallbackData = nullptr;
    fCameraMemory = std::make_unique<CCameraMemory>();
    CRawColorParams::Instance();
    if (gStreamFactory && !gSupportFolderSpec.GetPath().empty()) {
        CFileSpec logs = gSupportFolderSpec;
        logs.Append("Logs");
        gStreamFactory->EnsureFolder(logs, true);
    }
}

// The workers go first, since they may still use what the later steps free: the capture
// manager and the fetcher with them, whose threads read the raw buffer and the memory pool and
// take the fetcher mutex. Then the protocol object before the raw buffer and its memory, and
// the process-wide caches once nothing of the camera reads them any more.
CCamera::~CCamera()
{
    EndRemoteSwitch();
    EndRawDataWriter();
    DeleteRawCorrectionTask();
    fCaptureManager.reset();
    fCaptureFetcher.reset();
    fLiveVideo.reset();
    for (std::vector<uint8_t>& component : fFirmwareComponents)
        std::vector<uint8_t>().swap(component);
    fHW.reset();
    fRawBuffer.reset();
    fCameraMemory.reset();
    FreeStreamedCorrection();
    fCFShotIFD.reset();
    fFetcherMutex.reset();
    CRawColorParams::DestroyInstance();
    // The lens caches live until the camera goes at the end of the process.
    FreeLensCorrectionCache();
    FreeLensMapCache();
    FreeIllumCache();
    fCaptureStream.reset();
    fGPSStack.reset();
    fShotImage.reset();
    fMsMultiCol.reset();
    fMsMultiColCount = 0;
    fBlemishList.clear();
    fMultiShotPosList.clear();
}

void CCamera::ForceFirmwareUpdate(const uint8_t*, size_t)
{
}

bool CCamera::SetBusy(bool busy)
{
    if (busy && fLiveVideo && fLiveVideo->IsRunning())
        return false;
    fBusy = busy;
    return true;
}

namespace {
// The test size and its picture's as one word each (width in the high half), 0 while off: read
// by the capture threads.
std::atomic<uint64_t> gTestSensorSize{0};
std::atomic<uint64_t> gTestPictureSize{0};
}   // namespace

void SetCameraTestSensorSize(int32_t width, int32_t height, int32_t pictureWidth, int32_t pictureHeight)
{
    const bool on = width > 0 && height > 0;
    if (pictureWidth <= 0 || pictureWidth > width)
        pictureWidth = width;
    if (pictureHeight <= 0 || pictureHeight > height)
        pictureHeight = height;
    gTestPictureSize.store(on ? uint64_t(uint32_t(pictureWidth)) << 32 | uint32_t(pictureHeight) : 0);
    gTestSensorSize.store(on ? uint64_t(uint32_t(width)) << 32 | uint32_t(height) : 0);
}

bool CameraTestPictureSize(int32_t& width, int32_t& height)
{
    const uint64_t size = gTestPictureSize.load();
    width = int32_t(size >> 32);
    height = int32_t(size & 0xFFFFFFFFu);
    return size != 0;
}

bool CameraTestSensorSize(int32_t& width, int32_t& height)
{
    const uint64_t size = gTestSensorSize.load();
    width = int32_t(size >> 32);
    height = int32_t(size & 0xFFFFFFFFu);
    return size != 0;
}

bool CCamera::SetupSensorGeometry(int32_t sensorType, int32_t borderOption)
{
    // A simulated back's test size: the buffer of the pictures' size, active over the picture.
    if (int32_t testWidth = 0, testHeight = 0; CameraTestSensorSize(testWidth, testHeight)) {
        bool changed = false;
        const bool ok = AllocateRawBuffer(testWidth, testHeight, changed);
        int32_t pictureWidth = testWidth, pictureHeight = testHeight;
        CameraTestPictureSize(pictureWidth, pictureHeight);
        if (ok && fRawBuffer)
            fRawBuffer->SetPictureArea(std::clamp(pictureWidth, 1, testWidth),
                                       std::clamp(pictureHeight, 1, testHeight));
        fSensorType = sensorType;
        if (fHW && fHW->GetLiveVideoSupport() > 0 && fLiveVideo)
            fLiveVideo->ResetGeometry(0);
        return ok;
    }
    const bool normal = fHW && fHW->GetConnectionMode(false) == 1;
    const int32_t width = SensorWidthForType(sensorType, normal);
    const int32_t height = SensorHeightForType(sensorType, normal);
    bool changed = false;
    bool ok = AllocateRawBuffer(width, height, changed);
    if (ok && (changed || sensorType != fSensorType)) {
        switch (sensorType) {
        case 4: case 6: case 8: case 9: case 11: case 12: case 13: case 14: case 15:
            fRawBuffer->SetSensorBorders(sensorType, borderOption, normal);
            break;
        case 3:
            fRawBuffer->SetDefaultBorders();
            break;
        case 7:
            fRawBuffer->SetUniformBorders();
            break;
        default:
            // 0, 1, 2, 5, 10 and every type above 15 have no border layout.
            ok = false;
            break;
        }
    }
    fSensorType = sensorType;
    if (fHW && fHW->GetLiveVideoSupport() > 0 && fLiveVideo)
        fLiveVideo->ResetGeometry(0);
    return ok;
}

bool CCamera::SetupSensorGeometryForSize(int32_t width, int32_t height)
{
    if (width == 3120 && height == 2060)
        return SetupSensorGeometry(2, 0);
    if (width == 4090 && height == 4090)
        return SetupSensorGeometry(3, 0);
    return false;
}

bool CCamera::AllocateRawBuffer(int32_t width, int32_t height, bool& changed)
{
    changed = false;
    // A buffer whose planes were given back with the capture objects is made anew.
    // The planes' starting values are written when first asked for: a buffer that goes unused
    // is let go without touching its pages.
    if (fRawBuffer && fRawBuffer->GetWidth() == width && fRawBuffer->GetHeight() == height &&
        fRawBuffer->GetRawBlock())
        return true;
    const uint16_t* plane = nullptr;
    if (fRawBuffer) {
        plane = fRawBuffer->GetRawBlock();
        fRawBuffer.reset();
    }
    ResetCameraMemory(plane);
    changed = true;

    // The pool counts its buffers in 32 bits: a size it cannot hold is refused here rather than
    // wrapped into a small buffer that the raw buffer would then overrun.
    const int64_t request = int64_t(width) * (int64_t(height) + kBufferExtraRows) + kBufferReserve;
    if (width <= 0 || height <= 0 || request > std::numeric_limits<int32_t>::max()) {
        DebugMessage("CCamera::AllocateRawBuffer( %d, %d ) cannot be allocated", width, height);
        return false;
    }
    const bool normal = fHW && fHW->GetConnectionMode(false) == 1;
    if (!fCameraMemory)
        fCameraMemory = std::make_unique<CCameraMemory>();
    fCameraMemory->SetBufferSize(int32_t(request));
    fCameraMemory->SetMode(normal ? CCameraMemory::kSingle : CCameraMemory::kIdle, 0);
    if (fCaptureManager)
        fCaptureManager->FreeSpareBuffers(width, height);

    void* blocks[3] = {fCameraMemory->GetBuffer(0), nullptr, nullptr};
    if (!normal) {
        blocks[1] = fCameraMemory->GetBuffer(1);
        blocks[2] = fCameraMemory->GetBuffer(2);
    }
    if (!blocks[0] || (!normal && (!blocks[1] || !blocks[2]))) {
        DebugMessage("CCamera::AllocateRawBuffer( %d, %d ) found no memory", width, height);
        return false;
    }
    fRawBuffer = std::make_unique<CRawImageBuffer>(width, height, blocks);
    return true;
}

void CCamera::ResetCameraMemory(const uint16_t* plane)
{
    if (!fCameraMemory)
        return;
    const int32_t size = fCameraMemory->GetBufferSize();
    const void* held = fRawBuffer ? fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane) : plane;
    const bool heldPlane = held && fCameraMemory->Contains(held);
    fCaptureManager.reset();
    fCameraMemory = std::make_unique<CCameraMemory>();
    if (heldPlane) {
        fCameraMemory->SetBufferSize(size);
        uint16_t* block = fCameraMemory->GetBuffer(0);
        if (fRawBuffer)
            fRawBuffer->SetRawPlane(block);
    }
}

// Only a streamed correction with a valid calibration header carries gains: the overall gain
// factor in its fixed-point unit (1 when the word is 0), a channel's gain in the channel unit.
double CCamera::GetCalibrationGain(int16_t channel) const
{
    const CMorvaneCFCalibration* calibration = fStreamedCorrection ? fStreamedCorrection->GetCalibration() : nullptr;
    const sCalibrationHeader* header = calibration ? calibration->GetHeader() : nullptr;
    if (!header)
        return 1.0;
    const double unit = double(uint64_t(1) << (header->FixedPointShift() & 31));
    const double overall = header->GainFactor() != 0 ? header->GainFactor() / unit : 1.0;
    if (channel < 0)
        return overall;
    if (channel > 2)
        return 1.0;
    const double channelUnit = double(uint64_t(1) << (header->ChannelGainShift() & 31));
    return overall * (header->ChannelGain(channel) / channelUnit);
}

CStreamedShotCorrection* CCamera::GetStreamedCorrection(int32_t backSerial)
{
    const uint32_t digit = (uint32_t(fCorrectionSerial) / 10000000u) % 10u;
    if (backSerial == fCorrectionSerial || (backSerial == 0 && digit > 5))
        return fStreamedCorrection.get();
    char folder[32];
    std::snprintf(folder, sizeof folder, "C MV%08d", backSerial);
    fCalibrationFolderSpec = MakeDevicesFolderSpec();
    fCalibrationFolderSpec.Append(folder);
    bool fallback = false;
    CStream* stream = OpenCalibrationFile(kCalibrationBackFile, fallback, 0, backSerial);
    if (!stream)
        return nullptr;
    stream->SetLittleEndian();
    auto correction = std::make_unique<CStreamedShotCorrection>();
    correction->LoadCalibration(*stream, false);
    ReleaseStream(stream);
    const CMorvaneCFCalibration* calibration = correction->GetCalibration();
    const sCalibrationHeader* header = calibration ? calibration->GetHeader() : nullptr;
    return header && header->HasMagic() ? correction.release() : nullptr;
}

void CCamera::FreeStreamedCorrection()
{
    fStreamedCorrection.reset();
    fCalibrationData.reset();
    fCaptureStatus = uint16_t(fCaptureStatus & ~kBackInitialised);
}

// Read by the raw-file code after the start-up geometry set-up; without a raw buffer (an
// allocation that failed) the gains count as 1.
double CCamera::GetISO() const
{
    double gains[3] = {1.0, 1.0, 1.0};
    if (fRawBuffer)
        fRawBuffer->GetChannelGains(gains);
    if (gains[0] == gains[1] && gains[1] == gains[2])
        return gains[0] * (fHW ? fHW->GetBaseIso() : 50);
    static const CCameraPreferences defaults;
    const CCameraPreferences& preferences = gCameraPreferences ? *gCameraPreferences : defaults;
    const double green = preferences.fBaseIsoGains[1];
    return green > 0 ? gains[1] * 50.0 / green : gains[1] * 50.0;
}

void CCamera::SetISOValue(double iso, const char* name)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        gDebugManager->Log("SetISOValue(%.0f %s)", iso, name ? name : "");
    if (!fRawBuffer)
        return;
    double gains[3];
    if (fHW && fHW->GetConnectionMode(false) == 1) {
        const double base = fHW->GetBaseIso();
        for (double& gain : gains)
            gain = iso / base;
    } else if (gCameraPreferences) {
        // Single-precision preference gains, multiplied in double precision.
        for (int i = 0; i < 3; ++i)
            gains[i] = double(gCameraPreferences->fBaseIsoGains[i]) * iso / 50.0;
    } else {
        return;
    }
    fRawBuffer->SetChannelGains(gains);
}

namespace {

// A packed rational: numerator << 16 | denominator.
int32_t Numerator(uint32_t rational) { return int32_t(rational >> 16); }
int32_t Denominator(uint32_t rational) { return int32_t(rational & 0xFFFF); }

}  // namespace

void CCamera::SetCameraShutterValue(uint32_t rational, const char* name)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        gDebugManager->Log("SetCameraShutterValue(%d/%d %s)", Numerator(rational), Denominator(rational),
                           name ? name : "");
    // 1/0 and 3/0 are the body's two special exposure values.
    if (Denominator(rational) != 0 || rational == 0x10000 || rational == 0x30000)
        fShutter = rational;
}

void CCamera::SetCameraApertureValue(uint32_t rational, const char* name)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        gDebugManager->Log("SetCameraApertureValue(%d/%d %s)", Numerator(rational), Denominator(rational),
                           name ? name : "");
    if (Denominator(rational) != 0)
        fAperture = rational;
}

uint32_t CCamera::GetCameraAperture() const
{
    if (fLiveVideo && fLiveVideo->IsRunning())
        return fLiveVideo->GetAperture();
    return Denominator(fAperture) != 0 ? fAperture : 0;
}

void CCamera::SetFocalLengthValue(uint32_t rational, const char* name)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        gDebugManager->Log("SetFocalLengthValue(%d/%d %s)", Numerator(rational), Denominator(rational),
                           name ? name : "");
    if (Denominator(rational) != 0)
        fFocalLength = rational;
}

void CCamera::SetCaptureHeaderSettings(uint32_t shutter, uint32_t aperture, uint32_t focalLength,
                                       const std::vector<uint8_t>& makerNoteData, uint64_t addedBits)
{
    fShutter = shutter;
    fAperture = aperture;
    fFocalLength = focalLength;
    fCaptureMakerNoteData.assign(makerNoteData.begin(),
                                 makerNoteData.begin() + std::min<size_t>(makerNoteData.size(), 64));
    fAddedCorrectionBits = addedBits;
}

void CCamera::SetCameraTypeValue(int32_t type, const char* name)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        gDebugManager->Log("SetCameraTypeValue(%d %s)", type, name ? name : "");
    fBodyType = type;
}

void CCamera::SetCameraDelayValue(int32_t delay, const char* name)
{
    if (gDebugManager && gDebugManager->IsKeySet("SynchCamera"))
        gDebugManager->Log("SetCameraDelayValue(%d %s)", delay, name ? name : "");
    fDelay = uint16_t(delay);
    fDelayBodyType = fBodyType;
}

double CCamera::GetPixelPitch() const
{
    return CSensorArea::GetPixelPitch(fSensorType);
}

void CCamera::SetTaskManager(CTaskManager* taskManager)
{
    DeleteRawCorrectionTask();
    fTaskManager = taskManager;
    if (!taskManager)
        return;
    auto task = std::make_unique<CTaskRawCorrection>();
    task->SetToThreadQueue(taskManager->NewMessageQueue());
    task->SetFromThreadQueue(taskManager->NewMessageQueue());
    if (int32_t err = taskManager->StartThread(task.get()); err != 0) {
        DebugLog("CCamera::SetTaskManager: the raw-correction worker did not start (%d)", err);
        return;
    }
    fRawCorrectionTask = std::move(task);
}

// A worker exists only with a running thread; its thread ends on the quit request, which its
// end message confirms. Answers of earlier requests still queued are passed over.
void CCamera::DeleteRawCorrectionTask()
{
    if (!fRawCorrectionTask)
        return;
    CThreadMessage quit(kMessageQuit);
    fRawCorrectionTask->PostToThread(quit);
    CThreadMessage message;
    do
        fRawCorrectionTask->ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
    fRawCorrectionTask.reset();
    fRawCorrectionJob = -1;
}

void CCamera::SetMultiColumnData(int32_t* data, int32_t count)
{
    fMsMultiCol.reset(data);
    fMsMultiColCount = data ? count : 0;
}

const int32_t* CCamera::GetMultiColumnData(int32_t& count) const
{
    count = fMsMultiColCount;
    return fMsMultiCol.get();
}

bool CCamera::SetBlemishList(const uint16_t* entries, int32_t count)
{
    std::vector<uint16_t>().swap(fBlemishList);
    if (count <= 0 || !entries) {
        DebugLog("SetBlemishList() -> blemishDataSize=%d ", 0);
        return false;
    }
    fBlemishList.assign(entries, entries + count);
    return true;
}

const uint16_t* CCamera::GetBlemishList(int32_t& count) const
{
    count = int32_t(fBlemishList.size());
    return fBlemishList.empty() ? nullptr : fBlemishList.data();
}

bool CCamera::SetMultiShotPosList(const uint8_t* x, const uint8_t* y, int32_t count)
{
    std::vector<uint16_t>().swap(fMultiShotPosList);
    if (count <= 0 || !x || !y) {
        DebugLog("SetMultiShotPosList() -> numpos=%d ", 0);
        return false;
    }
    fMultiShotPosList.reserve(2 * size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        fMultiShotPosList.push_back(x[i]);
        fMultiShotPosList.push_back(y[i]);
    }
    return true;
}

const uint16_t* CCamera::GetMultiShotPosList(int32_t& count) const
{
    count = int32_t(fMultiShotPosList.size() / 2);
    return fMultiShotPosList.empty() ? nullptr : fMultiShotPosList.data();
}

void CCamera::SetShotImage(CGenImage* image, bool valid)
{
    fShotImage.reset(image);
    fShotImageValid = valid;
}

uint16_t* CCamera::GetCaptureBlock() const
{
    if (!fCameraMemory)
        return nullptr;
    const CCameraMemoryEntry* entry = fCameraMemory->GetBufferEntry(0);
    return entry ? static_cast<uint16_t*>(entry->GetData()) : nullptr;
}

// The capture flow's progress object takes precedence once the image data has a capture flow.
void CCamera::ReportCaptureProgress(bool active, int32_t shots, uint32_t remainingMilliseconds)
{
    CProgress* progress = GetProgress();
    if (!progress)
        return;
    // Rounded up to whole seconds; counted in 64 bits so that the last second before the
    // 32-bit limit does not wrap to none.
    const int32_t seconds = shots < 1 ? 0 : int32_t((uint64_t(remainingMilliseconds) + 999) / 1000);
    progress->SetCaptureProgress(active ? 1 : 0, shots, seconds);
}

bool CCamera::IsCaptureCancelled() const
{
    CProgress* progress = GetProgress();
    return progress && progress->IsCancelled();
}

CGPSStack* CCamera::GetGPSStack()
{
    if (!fGPSStack)
        fGPSStack = std::make_unique<CGPSStack>();
    return fGPSStack.get();
}

bool CCamera::IsBodyOptionA() const
{
    return fHW && fHW->IsBodyOptionA();
}

bool CCamera::IsBodyOptionB() const
{
    return fHW && fHW->IsBodyOptionB();
}

bool CCamera::IsBodyTypeInGroupA() const
{
    return fHW && fHW->IsBodyTypeInGroupA(fBodyType);
}

bool CCamera::IsNotNormalMode() const
{
    return !fHW || fHW->GetConnectionMode(false) != 1;
}

int64_t CCamera::EstimateBufferMemory(int32_t captureType) const
{
    int64_t width = 16000, height = 16000;
    if (fRawBuffer) {
        const int32_t shots = captureType == 7 ? 6 : captureType == 2 ? 16 : captureType == 1 ? 4 : 1;
        width = fRawBuffer->GetActiveWidth(shots);
        height = fRawBuffer->GetActiveHeight(shots);
    }
    return width * height * 6;
}

int64_t CCamera::EstimateCaptureMemory(int32_t captureType) const
{
    int64_t width = 16000, height = 16000;
    if (fRawBuffer) {
        const int32_t shots = captureType == 7 ? 6 : captureType == 2 ? 16 : captureType == 1 ? 4 : 1;
        width = fRawBuffer->GetActiveWidth(shots);
        height = fRawBuffer->GetActiveHeight(shots);
    }
    const int64_t buffer = width * height * 6;
    switch (captureType) {
    case 1: case 2: case 7:
        return buffer + buffer + (width / 8) * height + 272286;
    case 0: case 3:
        if (fRawBuffer)
            return buffer + (width / 8) * height + 2 * fRawBuffer->GetPixelCount() + 272286;
        return buffer + (width / 8 + 2 * width) * height + 272286;
    default:
        return buffer + 272058;
    }
}

// The split run: the mosaic is cut near its middle row into two parts that overlap by m rows
// on each side of the cut, m being the denoiser's margin, so that neither part's result near
// the cut depends on where it was cut. The cut lies on a multiple of four rows, so that both
// parts have even heights and keep the quad and quarter-pixel grid of the whole mosaic. The
// lower part is moved 2m rows down to give both parts their overlap, denoised there, and its
// rows from the cut on are moved back:
//
//   before       rows 0 .. cut-m-1 | cut-m .. cut+m-1 | cut+m .. height-1 | spare 2m rows
//   worker       [ rows 0 .. cut+m-1                 ]
//   this thread                                       [ rows cut-m .. height-1 moved down ]
//
// An odd last row or column is left as it is (the denoiser works on 2 x 2 cells); a part that
// is refused or fails is logged.
void CCamera::DenoiseRawMosaic(uint16_t* mosaic, int32_t width, int32_t height, double strength, double blackSD)
{
    if (!mosaic || width <= 0 || height <= 0)
        return;
    const int32_t evenWidth = width & ~1;
    auto report = [](const char* part, int32_t result) {
        if (result != kTfRawDeNoiserOK)
            DebugLog("CCamera::DenoiseRawMosaic: the %s was not denoised (result %d)", part, result);
    };
    if (!fTaskManager || fTaskManager->GetProcessorCount() < 2 || height <= kDenoiseSplitRows) {
        sTfRawDeNoiser context;
        TfRawDeNoiserInit(&context);
        report("mosaic", TfRawDeNoiserRun(&context, mosaic, evenWidth, height & ~1, nullptr, kDenoisePreset, strength,
                                          blackSD, true, width));
        TfRawDeNoiserFree(&context);
        return;
    }
    sTfRawDeNoiser context;
    TfRawDeNoiserInit(&context);
    const int32_t margin = TfRawDeNoiserMarginSize(&context, kDenoisePreset);
    const int32_t cut = (height / 2) & ~3;
    const size_t row = size_t(width);
    const size_t movedFrom = size_t(cut - margin) * row;
    const size_t movedTo = movedFrom + 2 * size_t(margin) * row;
    const size_t movedSamples = size_t(height) * row - movedFrom;
    std::memmove(mosaic + movedTo, mosaic + movedFrom, movedSamples * sizeof(uint16_t));

    // The worker takes the rows as a contiguous block of even width only when there is no odd
    // column; otherwise this thread runs both parts.
    const bool contiguous = evenWidth == width;
    CTaskNoiseReduction worker(mosaic, width, cut + margin, kDenoisePreset, blackSD, strength);
    bool started = false;
    if (contiguous) {
        worker.SetFromThreadQueue(fTaskManager->NewMessageQueue());
        started = fTaskManager->StartThread(&worker) == 0;
        if (!started)
            DebugLog("CCamera::DenoiseRawMosaic: the worker did not start; both parts run here");
    }
    report("lower part", TfRawDeNoiserRun(&context, mosaic + movedTo, evenWidth, (height - cut + margin) & ~1, nullptr,
                                          kDenoisePreset, strength, blackSD, true, width));
    if (started) {
        CThreadMessage message;
        do
            worker.ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
    } else if (contiguous) {
        worker.Run();
    } else {
        sTfRawDeNoiser upper;
        TfRawDeNoiserInit(&upper);
        report("upper part", TfRawDeNoiserRun(&upper, mosaic, evenWidth, cut + margin, nullptr, kDenoisePreset,
                                              strength, blackSD, true, width));
        TfRawDeNoiserFree(&upper);
    }
    const size_t kept = size_t(margin) * row;
    std::memmove(mosaic + movedFrom + kept, mosaic + movedTo + kept, (movedSamples - kept) * sizeof(uint16_t));
    TfRawDeNoiserFree(&context);
}

// The capture manager and the fetcher go before the memory their threads write into. The raw
// buffer stays with its geometry and gains but lets go of the planes, which were blocks of
// that memory.
void CCamera::ReleaseCaptureObjects()
{
    fCaptureManager.reset();
    fCaptureFetcher.reset();
    if (fRawBuffer)
        fRawBuffer->DetachPlanes();
    fCameraMemory.reset();
    if (fHW)
        fHW->Tether(0, false);
}

void CCamera::SetCaptureReadyBit(bool ready)
{
    fCaptureStatus = uint16_t(ready ? fCaptureStatus | kCaptureReady : fCaptureStatus & ~kCaptureReady);
}

uint8_t* CCamera::AllocateHugeBlock(int64_t size)
{
    uint8_t* block = size >= 0 ? new (std::nothrow) uint8_t[size_t(size)] : nullptr;
    if (!block) {
        const double megabytes = GetAvailableMemory() / 1048576.0;
        DebugLog("CCamera::AllocateHugeBlock( %d ), Available memory: %d MB",
                 int32_t(std::clamp<int64_t>(size, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max())),
                 int32_t(std::min(megabytes, double(std::numeric_limits<int32_t>::max()))));
    }
    return block;
}

void CCamera::FreeHugeBlock(uint8_t* block)
{
    delete[] block;
}

int32_t CCamera::GetHostDateTime(int16_t& year, int16_t& month, int16_t& day, int16_t& hour, int16_t& minute,
                                 int16_t& second) const
{
    const std::time_t now = std::time_t(CurrentClock().CalendarSeconds());
    std::tm local{};
    localtime_r(&now, &local);
    year = int16_t(local.tm_year + 1900);
    month = int16_t(local.tm_mon + 1);
    day = int16_t(local.tm_mday);
    hour = int16_t(local.tm_hour);
    minute = int16_t(local.tm_min);
    second = int16_t(local.tm_sec);
    return 0;
}

void CCamera::MarkCaptureFlow(int32_t start)
{
    if (fHW && fHW->GetTimingLog())
        fHW->GetTimingLog()->MarkFlow(start);
}

int32_t CCamera::CountFetcherCaptures(bool all) const
{
    return fCaptureFetcher ? fCaptureFetcher->CountCaptures(all) : 0;
}

// ---- Device attachment ----

namespace {

// The connection trace of the controller stays below this many characters.
constexpr size_t kInitDebugLimit = 250;
// The validation trace is cut at this many characters.
constexpr size_t kValidateTraceLimit = 100;

void CopyCut(char* target, int32_t size, const std::string& text)
{
    if (!target || size <= 0)
        return;
    const size_t length = std::min(text.size(), size_t(size - 1));
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// The characters of an identification field up to the first control character or DEL.
std::string FieldText(const uint8_t* field, size_t width)
{
    std::string text;
    for (size_t i = 0; i < width && field[i] >= 0x20 && field[i] < 0x7F; ++i)
        text += char(field[i]);
    return text;
}

std::string CatalogueText(const char* group, int32_t index)
{
    return gMessageFactory ? gMessageFactory->GetString(group, index) : std::string();
}

}  // namespace

void CCamera::AppendInitDebug(const std::string& text)
{
    if (fInitDebug.size() + text.size() >= kInitDebugLimit) {
        DebugLog("CCamera fInitDebug %s", fInitDebug.c_str());
        fInitDebug.clear();
    }
    fInitDebug += text;
}

void CCamera::Connect()
{
    if (fBusy || !fHW)
        return;
    const double seconds = (GetMilliseconds() - fStartTime) / 1000.0;
    char text[96];
    int n = std::snprintf(text, sizeof text, " Connect(%.3f", seconds);
    if (const int32_t speed = fHW->GetLinkSpeed(); speed > 0)
        n += std::snprintf(text + n, sizeof text - size_t(n), " FW%d", speed);
    switch (const int32_t code = fHW->GetInquiryCode(false)) {
    case -1: break;
    case 4: n += std::snprintf(text + n, sizeof text - size_t(n), " revC"); break;
    case 6: n += std::snprintf(text + n, sizeof text - size_t(n), " revD"); break;
    case 7: n += std::snprintf(text + n, sizeof text - size_t(n), " revE"); break;
    default: n += std::snprintf(text + n, sizeof text - size_t(n), " rev%d", code); break;
    }
    std::snprintf(text + n, sizeof text - size_t(n), ")");
    AppendInitDebug(text);
    fTransferSpeed = -1.0;
    fCaptureManagerAllowed = true;
    fBusy = true;
    fHW->SetTetherMode(fRemoteMode == 1 ? 2 : 1, true);
    fHW->GetImageDirectory();
    fBusy = false;
}

void CCamera::Disconnect()
{
    char text[48];
    std::snprintf(text, sizeof text, " Disconnect(%.3f)", (GetMilliseconds() - fStartTime) / 1000.0);
    AppendInitDebug(text);
    if (fCaptureFetcher)
        fSavedBackSerial = fBackSerial;
    fCaptureStatus = 0;
    if (fHW)
        fHW->SetTetherMode(0, true);
    fCaptureManagerAllowed = true;
}

void CCamera::ReTether()
{
    sPollRecord* record = fHW ? fHW->GetPollRecord() : nullptr;
    char text[80];
    if (!record) {
        std::snprintf(text, sizeof text, " ReTether(%.3f) %p %p", (GetMilliseconds() - fStartTime) / 1000.0,
                      static_cast<void*>(fHW.get()), static_cast<void*>(record));
        AppendInitDebug(text);
        return;
    }
    const uint32_t flags = record->fTetherMode;
    std::snprintf(text, sizeof text, " 0x%x", flags);
    AppendInitDebug(text);
    if ((flags & 0x08) != 0) {
        const int32_t target = int32_t(flags & 0x07);
        fHW->Tether(target, true);
        fHW->ReadDisplaySetup();
        fHW->Tether(target, false);
    }
}

bool CCamera::Validate(CHWInterface* hwInterface, const uint8_t* inquiry, char* serial, int32_t serialSize,
                       char* name, int32_t nameSize)
{
    CopyCut(serial, serialSize, std::string());
    CopyCut(name, nameSize, std::string());
    if (!inquiry)
        return false;
    const char* vendorField = reinterpret_cast<const char*>(inquiry + 8);
    const char* productField = reinterpret_cast<const char*>(inquiry + 16);
    const uint8_t vendor = LookupVendor(vendorField);
    const uint8_t product = LookupProduct(productField);
    if ((vendor != 0 && vendor != kQuellmarVendor) || (product != 1 && product != 3 && product != 4))
        return false;
    if (!fHW)
        return false;

    CHWInterface* previous = fHW->GetInterface();
    const bool replaced = hwInterface != previous;
    if (replaced)
        SetDevice(hwInterface, false);
    GetBackIdentity(serial, serialSize, name, nameSize, false);
    const bool valid = fHW->IsConnectionMode2() || fHW->GetControllerSerial() != 0;
    if (replaced)
        SetDevice(previous, false);

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", (GetMilliseconds() - fStartTime) / 1000.0);
    std::string trace = std::string(" Validate(") + seconds + " \"" + FieldText(inquiry + 8, kVendorFieldWidth) +
                        "\" \"" + FieldText(inquiry + 16, kProductFieldWidth) + "\")";
    if (trace.size() > kValidateTraceLimit)
        trace.resize(kValidateTraceLimit);
    AppendInitDebug(trace);
    return valid;
}

void CCamera::GetBackSerialName(char* text, int32_t size)
{
    if (!text || size <= 0)
        return;
    text[0] = '\0';
    if (!fHW)
        return;
    MakeBackSerialName(text, size_t(size), uint32_t(fHW->GetControllerSerial()), uint32_t(fHW->GetBackSerial()),
                       fHW->GetBackType(), fHW->GetSensorType());
}

void CCamera::GetBackIdentity(char* serial, int32_t serialSize, char* name, int32_t nameSize, bool)
{
    CopyCut(serial, serialSize, std::string());
    CopyCut(name, nameSize, std::string());
    if (!fHW)
        return;
    if (fHW->IsConnectionMode2()) {
        CopyCut(name, nameSize, CatalogueText("Camera", 7));
        return;
    }
    const int32_t backSerial = fHW->GetBackSerial();
    const int32_t sensorType = fHW->GetSensorType();
    if (fHW->GetConnectionMode(false) == 1) {
        GetBackSerialName(serial, serialSize);
        CopyCut(name, nameSize, BackTypeName(fHW->GetBackType(), sensorType));
    } else if (backSerial != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%d_%d", backSerial, fHW->GetBackCalibrationIndex());
        CopyCut(serial, serialSize, text);
        CopyCut(name, nameSize, BackTypeName(sensorType == 3 ? 6 : 4, sensorType));
    } else if (fHW->GetControllerSerial() != 0) {
        CopyCut(name, nameSize, CatalogueText("Camera", 6));
    }
}
