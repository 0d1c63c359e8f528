/*
 * Reads the samples of a raw file into the buffer of an sRawCrop record and fills the record with
 * the geometry and capture values that later stages need. LoadRawFromImageFile chooses between the
 * current way and an older one that works from the capture record. In both, the crop is first
 * turned into a sensor rectangle, then widened to an aligned buffer rectangle, and only then is
 * the buffer allocated and read; samples outside the image are mirrored from inside it. The image
 * also keeps a raw buffer, a mutex and a correction worker, whose ownership depends on whether a
 * camera stands behind it. Memory estimates and small previews build on the same parts.
 */
#include "UCameraImage.h"

#include "UCamera.h"
#include "UCaptureFlow.h"
#include "UCustomWhiteSelection.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UGenImage.h"
#include "UImageFileDirectory.h"
#include "UMutex.h"
#include "UNoiseInterface.h"
#include "UParallelSlices.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "USensorArea.h"
#include "UStitchInterface.h"
#include "UStream.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"
#include "UXMLLut.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {

uint16_t* PlainAllocator(size_t samples)
{
    // new[] reports failure by throwing, not with null; SafeBuffer catches that. The samples are
    // not initialised here.
    return new uint16_t[samples];
}

// One allocator for the whole process: SafeBuffer uses it for every image and compares it with
// PlainAllocator to choose how the memory is zeroed.
CCameraImage::tAllocator gAllocator = PlainAllocator;

bool IsSideways(int32_t angle)
{
    // The two ranges are the quarter turns of SetupCropRects, so width and height are swapped for
    // the same angles that turn the rectangle there.
    return (angle >= 45 && angle <= 134) || (angle >= 225 && angle <= 314);
}

// Floor to a multiple of `step` (also for negative values).
int32_t FloorTo(int32_t value, int32_t step)
{
    // Division cuts towards zero, so a negative value with a remainder needs one step more: -5
    // with step 4 gives -1, then -2, hence -8. An exact -8 stays -8.
    const int32_t q = value / step;
    return (value % step != 0 && value < 0 ? q - 1 : q) * step;
}

bool IsBorderedSensor(int32_t type)
{
    switch (type) {
    case 4:
    case 6:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return true;
    default:
        return false;
    }
}

// Ends a request-loop worker: its thread stops on the quit request, which it confirms.
void StopWorker(CTaskRawCorrection* task)
{
    CThreadMessage quit(kMessageQuit);
    task->PostToThread(quit);
    CThreadMessage message;
    // Answers to earlier requests may still lie in the queue before the confirmation; they are
    // dropped until the quit message itself comes back. The caller may delete the task only after
    // that.
    do
        task->ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
}

// 0x04 single shots whose shot flags carry 0x2000, 0x08 back models up to 7, 0x10 back models 15
// to 53 corrected with 0x2000 whose correction entry 0x2000 is present and not above 0.
uint8_t RawFlagsOf(CRawImageFile& document, const sRawCrop& crop)
{
    uint8_t flags = 0;
    const CSourceInfo* source = document.GetSourceInfo();
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    if (crop.fShotCount == 1 && capture && (capture->GetShotFlags() & 0x2000) != 0)
        flags |= 0x04;
    const int32_t backModel = document.GetBackModel();
    if (backModel <= 7)
        flags |= 0x08;
    // The entry is compared only after the lookup has succeeded, so this starting 0 cannot set the
    // flag by itself.
    int32_t entry = 0;
    if (backModel >= 15 && backModel <= 53 && (crop.fRawCorrectionFlags & 0x2000) != 0 &&
        document.GetCorrectionInfo(0x2000, entry) && entry <= 0)
        flags |= 0x10;
    return flags;
}

std::unique_ptr<CRawColorCorrection> NewColorCorrection(int32_t ccdType, int32_t irFilter)
{
    const int32_t temperature = GetColorTemperature(ccdType, irFilter, 0, false);
    return CRawColorCorrection::Create(ccdType, irFilter, 2, CRawColorCorrection::kModeStandard, 0, 0, temperature,
                                       1.0);
}

void SetColorCorrection(sRawCrop& crop)
{
    // The record holds a plain pointer, so release() hands the object over and the flag tells the
    // record's clean-up that it has to delete it.
    crop.fOwnsColorCorrection = true;
    crop.fColorCorrection = NewColorCorrection(crop.fCCDType, crop.fIRFilter).release();
}

// The per-shot deviations of black, or the single maker-note value when the first is missing or
// implausibly small; `count` 0 when neither exists.
void ReadBlackDeviations(CRawImageFile& document, double values[4], uint32_t& count)
{
    std::fill_n(values, 4, 0.0);
    // The count goes in as the room in the array and comes back as the number of values found.
    count = 4;
    if (document.GetBlackStandardDeviations(values, count) && count > 0 && values[0] >= 0.1)
        return;
    // Cleared a second time, as a rejected result has already written to the array: with a first
    // value of 0.05 none of the four may reach the noise check.
    std::fill_n(values, 4, 0.0);
    count = 0;
    double value = 0;
    if (document.GetBlackStandardDeviation(value)) {
        values[0] = value;
        count = 1;
        return;
    }
    DebugMessage("GetBlackStandardDeviation() failed");
}

double ExposureTimeMs(CRawImageFile& document)
{
    const CSourceInfo* source = document.GetSourceInfo();
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    // Without a capture record the answer is 0, which LoadCurrent logs as implausible without
    // giving up the load.
    return capture ? capture->GetExposureTimeSeconds() * 1000.0 : 0.0;
}

}   // namespace

CCameraImage::CCameraImage() = default;

CCameraImage::CCameraImage(CCamera* camera) : fCamera(camera)
{
    if (camera)
        fRawBuffer = camera->GetRawBuffer();
}

CCameraImage::~CCameraImage()
{
    // Only a worker started by this image is held in this field; one that belongs to the camera is
    // not. The thread must have stopped before the task is deleted, since it still works on that
    // object.
    if (fRawCorrectionTask) {
        StopWorker(fRawCorrectionTask);
        delete fRawCorrectionTask;
    }
    // With a camera the buffer is borrowed from it and stays alive.
    if (!fCamera)
        delete fRawBuffer;
    delete[] fCameraData;
    delete fMutex;
}

CRawImageBuffer* CCameraImage::GetRawBuffer() const
{
    // The camera is asked on every call, so a buffer it has exchanged since the constructor ran is
    // the one returned.
    return fCamera ? fCamera->GetRawBuffer() : fRawBuffer;
}

bool CCameraImage::AllocateRawBuffer(int32_t width, int32_t height, int32_t sensorType, int32_t borderOption)
{
    // A buffer of the right size is kept with its contents and borders; the sensor type and border
    // option are not looked at then.
    if (const CRawImageBuffer* current = GetRawBuffer();
        current && current->GetWidth() == width && current->GetHeight() == height)
        return true;
    if (fCamera) {
        DebugMessage("CCameraImage::AllocateRawBuffer: the camera's buffer is not replaced by %d x %d", width, height);
        return false;
    }
    // The pointer is cleared before the new allocation, so that an exception there leaves null and
    // not a deleted buffer for the destructor to delete again.
    delete fRawBuffer;
    fRawBuffer = nullptr;
    // Computed in 64 bits and capped, as the product can pass the 32-bit range. For 7000 x 5000 it
    // is 7000 * 5100 + 50000 = 35750000.
    fRawBufferMemory = int32_t(std::min<int64_t>(int64_t(width) * (height + 100) + 50000, INT32_MAX));
    fRawBuffer = new CRawImageBuffer(width, height);
    // False here says that the sensor type has no borders to set; the new buffer is kept all the
    // same.
    if (!IsBorderedSensor(sensorType))
        return false;
    fRawBuffer->SetSensorBorders(sensorType, borderOption, true);
    return true;
}

CTaskRawCorrection* CCameraImage::GetRawCorrectionTask()
{
    // The image's own worker comes first, then the camera's, and a new one is started only when
    // neither exists. Null means that there is no task manager or that the thread did not start.
    if (fRawCorrectionTask)
        return fRawCorrectionTask;
    if (fCamera && fCamera->GetRawCorrectionTask())
        return fCamera->GetRawCorrectionTask();
    if (!fTaskManager)
        return nullptr;
    // The unique_ptr deletes the task again when the thread does not start. Only a running worker
    // may reach fRawCorrectionTask, because the destructor waits for its quit confirmation.
    auto task = std::make_unique<CTaskRawCorrection>();
    task->SetToThreadQueue(fTaskManager->NewMessageQueue());
    task->SetFromThreadQueue(fTaskManager->NewMessageQueue());
    if (int32_t err = fTaskManager->StartThread(task.get()); err != 0) {
        DebugLog("CCameraImage::GetRawCorrectionTask: the worker did not start (%d)", err);
        return nullptr;
    }
    fRawCorrectionTask = task.release();
    return fRawCorrectionTask;
}

void CCameraImage::SetCameraData(bool valid, uint8_t* block)
{
    // The image takes over the block, which must come from new[] or be null and must not be the
    // block it already holds, as that one is freed first.
    delete[] fCameraData;
    fCameraData = block;
    fCameraDataValid = valid;
}

void CCameraImage::SetTaskManager(CTaskManager* taskManager)
{
    fTaskManager = taskManager;
    // The mutex is made with the first task manager and kept when the manager changes. Until there
    // is one, LoadRawFromImageFile takes the older way.
    if (!fMutex && taskManager)
        fMutex = taskManager->NewMutex();
}

// ---- Loading ----

bool CCameraImage::LoadRawFromImageFile(CRawImageFile* document, sRawCrop* crop, bool legacy, CCaptureFlow* flow,
                                        CProgress* progress, int32_t margin, bool* readOption)
{
    // A default rectangle asks for the whole image and is filled in later; another one must have a
    // positive width and height.
    const bool cropUsable =
        crop && (crop->fCropRect == CXRect() || (crop->fCropRect.GetWidth() > 0 && crop->fCropRect.GetHeight() > 0));
    // Null documents and null records also go this way; the older loader answers them with false.
    if (!document || !cropUsable || !document->IsHeaderComplete() || !fMutex)
        return LoadRawFromImageFileOld(document, crop, legacy, progress);
    CMutexProtector lock(fMutex);
    try {
        // A failure or an exception can leave the record partly filled, with tables and a buffer
        // attached. The caller releases it after false as well, as MakeRawPreview does.
        return LoadCurrent(*document, *crop, flow, progress, margin, readOption);
    } catch (const std::exception& error) {
        DebugMessage("CCameraImage::LoadRawFromImageFile - catch %s in %s", error.what(), document->GetPath().c_str());
    } catch (...) {
        DebugMessage("CCameraImage::LoadRawFromImageFile - catch in %s", document->GetPath().c_str());
    }
    return false;
}

// The five multi-shot tables of the document's maker note into the record (which releases them
// with ReleaseMultiShotTables), each missing one logged.
static void ReadMultiShotTables(CRawImageFile& document, sRawCrop& crop)
{
    // The tables of an earlier load go first, since the pointers to them are overwritten below.
    // Each count is stored as 0 when its table is null, so the count alone tells whether there is
    // something to read.
    ReleaseMultiShotTables(crop);
    uint32_t count = 0;
    int32_t* table = document.GetMultiHsTable(count);
    crop.fHsMulti = reinterpret_cast<uint32_t*>(table);
    crop.fHsMultiCnt = table ? count : 0;
    if (!table || count != 192)
        DebugMessage("HsMulti=NULL or HsMultiCnt=%d", int32_t(crop.fHsMultiCnt));
    int32_t* columns = document.GetMultiColumns(count);
    crop.fMsMultiCol = columns;
    crop.fMsMultiColCnt = columns ? count : 0;
    if (!columns || count == 0)
        DebugMessage("fMsMultiCol=NULL or fMsMultiColCnt=%d", int32_t(crop.fMsMultiColCnt));
    int16_t* blemishes = document.GetBlemishList(count);
    crop.fBlemishList = blemishes;
    crop.fBlemishDataSize = blemishes ? count : 0;
    if (!blemishes || count == 0)
        DebugMessage("fBlemishList=NULL or fBlemishDataSize=%d", int32_t(crop.fBlemishDataSize));
    int16_t* black = document.GetBlackHotPixelList(count);
    crop.fBlackImage = reinterpret_cast<uint16_t*>(black);
    crop.fBlackImageSize = black ? count : 0;
    if (!black || count == 0)
        DebugMessage("fBlackImage=NULL or fBlackImageSize=%d", int32_t(crop.fBlackImageSize));
    int16_t* positions = document.GetShotPositions(count);
    crop.fMultiShotPosList = positions;
    crop.fMultiShotPosListSize = positions ? count : 0;
    if (!positions || count == 0)
        DebugMessage("fMultiShotPosList=NULL or fMultiShotPosListSize=%d", int32_t(crop.fMultiShotPosListSize));
}

bool CCameraImage::LoadCurrent(CRawImageFile& document, sRawCrop& crop, CCaptureFlow* flow, CProgress*, int32_t margin,
                               bool* readOption)
{
    // Geometry.
    crop.fCCDType = document.GetCCDType();
    crop.fIRFilter = document.GetIRFilter();
    crop.fShotCount = int16_t(document.GetShotCount());
    crop.fOrientation = int16_t(document.GetOrientation());
    crop.fStatus = 0;
    CXPoint rawSize;
    const bool haveRawSize = document.GetRawSize(rawSize);
    CXRect box;
    const bool haveBox = document.GetBoundingBox(box);
    // Without a bounding box the raw size serves. With neither, the rectangle to read ends up
    // empty and the load gives up after the allocation.
    if (!haveBox)
        box.Set(0, 0, haveRawSize ? rawSize.fX : 0, haveRawSize ? rawSize.fY : 0);
    const int32_t components = document.GetComponentCount();
    // The order matters: SetupCropRects needs the sensor type, shot count and orientation set
    // above, and SetupRawBufferRect needs the sensor rectangle it produces and the component
    // count, which selects the alignment.
    SetupCropRects(crop, box, components);
    crop.fBufferComponents = components;
    CXRect read;
    SetupRawBufferRect(crop, haveBox ? &box : nullptr, rawSize.fX, rawSize.fY, margin, read);
    crop.fDefectMaskWords = 0;
    crop.fDefectMask = nullptr;
    crop.fOwnsDefectMask = false;
    crop.fWidth = crop.fRawBufferRect.GetWidth();
    // With six or more components each plane has half the width and height, so the rectangles are
    // halved for reading. SetupRawBufferRect has made the buffer's edges even, so nothing is lost:
    // a left edge of 10 was floored to 8, becomes 4 here and 8 again at the end.
    const bool halved = components >= 6;
    if (halved) {
        crop.fWidth /= 2;
        crop.fRawBufferRect = crop.fRawBufferRect / 2;
        read = read / 2;
    }
    if (components >= 4) {
        ReadMultiShotTables(document, crop);
        crop.fStoredWidth = document.GetStoredWidth();
        crop.fStoredHeight = document.GetStoredHeight();
        // The stored size is swapped to match the turned image that the crop rectangle describes.
        if (IsSideways(crop.fOrientation))
            std::swap(crop.fStoredWidth, crop.fStoredHeight);
        crop.fBoundingBox = box;
    }

    // Capture values.
    crop.fIso = int16_t(document.GetISO());
    double deviations[4];
    uint32_t deviationCount = 0;
    ReadBlackDeviations(document, deviations, deviationCount);
    crop.fRawCorrectionFlags = document.GetRawCorrectionFlags();
    crop.fInputBlackLevel = document.GetInputBlackLevel();
    crop.fSensitivityGain = document.GetSensitivityGain();
    crop.fIsoGain = document.GetIsoGain();
    crop.fClipScale = 1;
    // Stretches the span from black to white to 16 bits: white 13363 and black 256 leave 13107, a
    // scale of 5. The condition keeps the divisor above zero, and a negative black level counts as
    // 0.
    if (uint16_t white = 0; document.GetWhiteLevel(white) && white < 65535 && white > crop.fInputBlackLevel)
        crop.fClipScale = 65535.0 / (double(white) - std::max(0, crop.fInputBlackLevel));
    crop.fAnalogGain = document.GetAnalogGain();
    crop.fIntegrationTimeMs = document.GetIntegrationSeconds() * 1000.0;
    crop.fSensorTemperature = document.GetSensorTemperature();
    if (crop.fIntegrationTimeMs <= 0 || crop.fIntegrationTimeMs > 1000000)
        DebugMessage("IntegrationSeconds=%g in %s\n", crop.fIntegrationTimeMs, document.GetPath().c_str());
    crop.fExposureTimeMs = ExposureTimeMs(document);
    if (crop.fExposureTimeMs <= 0 || crop.fExposureTimeMs > 1000000)
        DebugMessage("ExposureTimeMs=%g in %s\n", crop.fExposureTimeMs, document.GetPath().c_str());
    // Needs the exposure time, integration time and analog gain set above, so it has to stay
    // behind them. The result loses its fraction.
    crop.fBlackSD = int32_t(CNoiseInterface::CheckBlackStandardDeviation(
        deviations, int32_t(deviationCount), crop.fCCDType, crop.fShotCount, false, crop.fExposureTimeMs,
        crop.fIntegrationTimeMs, crop.fAnalogGain));
    SetColorCorrection(crop);
    // A file without a neutral gets gains of 1, which change nothing.
    if (!document.GetAsShotNeutral(crop.fGains))
        std::fill_n(crop.fGains, 3, 1.0);
    crop.fRawFlags = RawFlagsOf(document, crop);

    // The buffer, with room above the read rectangle for the mirrored rows.
    const CXRect& buffer = crop.fRawBufferRect;
    // With margin 5 and a box top of 20 the buffer starts at 15, floored to 14. Reading starts at
    // 20, so 20 + 2 - 14 = 8 rows are added to the height.
    const int64_t rows = std::max(0, read.fTop + 2 - buffer.fTop) + int64_t(buffer.GetHeight());
    const int64_t rowLength = components == 6 ? std::max(crop.fWidth, buffer.GetWidth()) : crop.fWidth;
    crop.fBuffer = SafeBuffer(rows * rowLength * components);
    // Set before the early return, so that the record's clean-up also frees the buffer when there
    // is nothing to read.
    crop.fOwnsBuffer = crop.fBuffer != nullptr;
    if (!crop.fBuffer || read.IsEmpty())
        return false;
    // Points at the place of the first sample read, leaving the upper and left margins free: 6
    // rows down and 6 columns in, at a width of 100 and one component, is sample 606.
    uint16_t* destination =
        crop.fBuffer +
        (int64_t(read.fTop - buffer.fTop) * crop.fWidth + (read.fLeft - buffer.fLeft)) * int64_t(components);

    // The samples: from the flow's raw cache when it holds the file (read with its seam
    // corrected), else from the file, with the stitch seam where the reader can correct it. The
    // cache holds one-shot mosaics only (multi-shot files are never read into it), so a file of
    // more components than one is always read.
    const bool cached = flow && components == 1 && !IsDebugKeySet("ignoreRawBufferCache") &&
                        flow->CopyRawRows(document.GetFileSpec(), read, destination);
    bool result = cached;
    if (cached) {
        // Bit 1 of the status records that the stitch seam is already corrected.
        crop.fStatus |= 1;
        if (gCwSmlHolder) {
            Clear(crop.fCwSmlData);
            crop.fCwSmlData = nullptr;
            CopyCwSmlData(gCwSmlHolder, &crop.fCwSmlData, document.GetPath());
        }
        // The rows came packed; they go to the buffer's row stride, the last row first so that
        // none is overwritten before it has moved.
        const int64_t packed = int64_t(read.GetWidth()) * components;
        const int64_t stride = int64_t(crop.fWidth) * components;
        // Row 0 already lies in place, and nothing moves when the rows have no gap. A row can
        // overlap its own target, hence memmove: with 100 samples packed and a stride of 110, row
        // 1 moves from 100 to 110.
        for (int64_t row = read.GetHeight() - 1; row > 0 && packed < stride; --row)
            std::memmove(destination + row * stride, destination + row * packed, size_t(packed) * sizeof(uint16_t));
    } else {
        // The flag works both ways: it asks the reader for the seam correction and comes back
        // telling whether it was done. Null is passed when it is not wanted.
        bool seam = (crop.fStatus & 1) == 0 && components == 1;
        const bool seamAsked = seam;
        result = document.ReadCrop(destination, crop.fWidth * components, read, fCameraData, readOption,
                                   seamAsked ? &seam : nullptr);
        if (seamAsked && seam && CSensorArea::IsStitchedSensor(crop.fCCDType))
            crop.fStatus |= 1;
        if (gCwSmlHolder && IsCWTS60Selected()) {
            Clear(crop.fCwSmlData);
            crop.fCwSmlData = nullptr;
            CopyCwSmlData(gCwSmlHolder, &crop.fCwSmlData, document.GetPath());
        }
    }
    if (result)
        MirrorMargins(crop, read);
    if (IsDebugKeySet("DumpLoadRaw"))
        CGenImage::DumpRawBuffer(crop.fWidth, buffer.GetHeight(), crop.fBuffer, "whitincpy", components, -1);
    // The rectangle returns to full sensor coordinates, while fWidth stays halved because it is
    // the row length of the buffer. The mirroring and the dump above need the halved rectangle and
    // must come before this.
    if (halved)
        crop.fRawBufferRect = crop.fRawBufferRect * 2;
    return result;
}

void CCameraImage::SetupCropRects(sRawCrop& crop, const CXRect& box, int32_t captureMode)
{
    const int32_t angle = crop.fOrientation;
    // Three components from several shots are merged pixels that lie turned already, so neither
    // the default crop nor the sensor rectangle is turned for them.
    const bool merged = captureMode == 3 && crop.fShotCount > 1;
    if (crop.fCropRect.IsEmpty()) {
        crop.fCropRect.Set(0, 0, box.GetWidth(), box.GetHeight());
        if (IsSideways(angle) && !merged)
            crop.fCropRect.Set(0, 0, box.GetHeight(), box.GetWidth());
    }
    crop.fSplitColumn = CSensorArea::GetReadoutMiddle(crop.fCCDType);
    // The readout middle counts from the image edge, so it is moved by the box. A value of 0 or
    // less is passed on unchanged.
    if (crop.fSplitColumn > 0)
        crop.fSplitColumn += box.fLeft;
    const CXRect& c = crop.fCropRect;
    CXRect& s = crop.fSensorRect;
    if ((angle >= -45 && angle <= 44) || merged) {
        s = c;
        s.Offset(box.fLeft, box.fTop);
    } else if (angle >= 45 && angle <= 134) {
        // The crop is given in the turned image and is turned back onto the sensor. For a box of
        // 100 x 80 at the origin, the crop 10, 20, 30, 60 (left, top, right, bottom) becomes 20,
        // -30, 60, -10, and with the box bottom added 20, 50, 60, 70.
        s.Set(c.fTop, -c.fRight, c.fBottom, -c.fLeft);
        s.Offset(box.fLeft, box.fBottom);
    } else if (angle >= 135 && angle <= 224) {
        s.Set(-c.fRight, -c.fBottom, -c.fLeft, -c.fTop);
        s.Offset(box.fRight, box.fBottom);
    } else if (angle >= 225 && angle <= 314) {
        // The same box and crop at 270 degrees give -60, 10, -20, 30, and with the box's right
        // edge added 40, 10, 80, 30.
        s.Set(-c.fBottom, c.fLeft, -c.fTop, c.fRight);
        s.Offset(box.fRight, box.fTop);
    }
}

bool CCameraImage::SetupRawBufferRect(sRawCrop& crop, const CXRect* box, int32_t rawWidth, int32_t rawHeight,
                                      int32_t margin, CXRect& read)
{
    const CXRect available = box ? *box : CXRect(0, 0, rawWidth, rawHeight);
    const CXRect& sensor = crop.fSensorRect;
    // A crop that comes within 10 samples of every edge of the box counts as the whole image. It
    // then gets the box grown by the margin, while a smaller crop keeps its own rectangle without
    // a margin.
    bool whole = box && sensor.fLeft <= box->fLeft + 10 && sensor.fTop <= box->fTop + 10 &&
                 sensor.fRight >= box->fRight - 10 && sensor.fBottom >= box->fBottom - 10;
    CXRect& rect = crop.fRawBufferRect;
    if (whole) {
        rect = *box;
        rect.Inset(-margin, -margin);
    } else {
        rect = sensor;
    }
    // An even start keeps the colour order of the mosaic: the first buffer sample has the same
    // place in the 2 x 2 pattern as the sensor's. The bit test also works below zero: -5 becomes
    // -6.
    if (crop.fBufferComponents < 6) {
        if ((rect.fLeft & 1) != 0)
            --rect.fLeft;
        if ((rect.fTop & 1) != 0)
            --rect.fTop;
    } else {
        // Multiples of 4 are still even after the caller halves them, and the even sizes make the
        // halving exact.
        rect.fLeft = FloorTo(rect.fLeft, 4);
        rect.fTop = FloorTo(rect.fTop, 4);
        if ((rect.GetWidth() & 1) != 0)
            ++rect.fRight;
        if ((rect.GetHeight() & 1) != 0)
            ++rect.fBottom;
    }
    // Only the answer changes here, not the rectangle: a crop that covers everything available is
    // whole even when no box was given.
    if (!whole && rect.Contains(available))
        whole = true;
    // The part of the rectangle for which the file has samples; MirrorMargins fills what lies
    // around it.
    read = CXRect(rect, available);
    return whole;
}

void CCameraImage::MirrorMargins(sRawCrop& crop, const CXRect& read)
{
    const CXRect& rect = crop.fRawBufferRect;
    const int32_t components = std::max(1, crop.fBufferComponents);
    const int64_t stride = int64_t(crop.fWidth) * components;
    const int32_t width = std::min(rect.GetWidth(), crop.fWidth), height = rect.GetHeight();
    // Rectangle coordinates of the read samples; mirroring needs two of them in each direction.
    const int32_t top = read.fTop - rect.fTop, bottom = read.fBottom - rect.fTop;
    const int32_t left = read.fLeft - rect.fLeft, right = std::min(read.fRight - rect.fLeft, width);
    // When there is too little to mirror, the margins keep the zeros that SafeBuffer gave them.
    if (!crop.fBuffer || bottom - top < 2 || right - left < 2 || top < 0 || left < 0 || bottom > height)
        return;
    const auto row = [&](int32_t y) { return crop.fBuffer + y * stride; };
    // Copying from two rows away keeps the mosaic colours in step. The loop runs outwards, so wide
    // margins reuse rows already filled: with top 3, row 2 takes row 4, row 1 takes row 3 and row
    // 0 takes row 2.
    for (int32_t y = top - 1; y >= 0; --y)
        std::copy_n(row(y + 2), stride, row(y));
    for (int32_t y = bottom; y < height; ++y)
        std::copy_n(row(y - 2), stride, row(y));
    // The columns come after the rows and run over the full height, so the corners are filled from
    // rows that are already mirrored.
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* samples = row(y);
        for (int32_t x = left - 1; x >= 0; --x)
            std::copy_n(samples + (x + 2) * components, components, samples + x * components);
        for (int32_t x = right; x < width; ++x)
            std::copy_n(samples + (x - 2) * components, components, samples + x * components);
    }
}

bool CCameraImage::LoadRawFromImageFileOld(CRawImageFile* document, sRawCrop* crop, bool, CProgress* progress)
{
    if (!document)
        return false;
    CSourceInfo* source = document->GetSourceInfo();
    CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    if (!capture) {
        DebugMessage("CCameraImage::LoadRawFromImageFileOld: no capture record in %s", document->GetPath().c_str());
        return false;
    }
    // The raw data must have the size the capture record promises, give or take six rows and
    // columns.
    const CRawImageBufferInfo& info = capture->GetBufferInfo();
    int32_t count = 0;
    // A null buffer asks only for the number of samples.
    document->ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    int32_t width = 0, height = 0;
    bool multiShot = false;
    uint64_t bytes = 0;
    if (info.GetInfoVersion() < 3 || !info.GetBufferSize(width, height, multiShot, bytes)) {
        DebugMessage("CCameraImage::LoadRawFromImageFileOld: no buffer record in %s", document->GetPath().c_str());
        return false;
    }
    // The record counts bytes, two to a sample; for 16 shots its count is divided by 8. 64000000
    // bytes thus mean 32000000 samples, or 8000000 with 16 shots.
    const int64_t expected = int64_t(bytes / (info.GetShotCount() == 16 ? 8 : 2));
    const int64_t factor = multiShot ? 3 : 1;
    // The tolerance is worked out in 64 bits. A single shot of 4000 x 3000 passes with 3994 * 2994
    // = 11958036 to 4006 * 3006 = 12042036 samples, a multi-shot file with three times that.
    const bool plausible = count == expected || (count >= factor * (width - 6) * int64_t(height - 6) &&
                                                 count <= factor * (width + 6) * int64_t(height + 6));
    if (count <= 0 || !plausible) {
        DebugMessage("CCameraImage::LoadRawFromImageFileOld: %d raw samples in %s, the record expects %lld for %d x %d",
                     count, document->GetPath().c_str(), static_cast<long long>(expected), width, height);
        return false;
    }
    // Without a record there is nowhere to put samples: only the image number is noted, and false
    // says that nothing was loaded.
    if (!crop) {
        if (CRawImageBuffer* buffer = GetRawBuffer())
            buffer->SetHeaderValue(capture->fImageNumber);
        return false;
    }

    // Geometry from the capture record.
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    if (!info.GetBoundingBox(top, left, bottom, right)) {
        top = left = 0;
        bottom = height;
        right = width;
    }
    const CXRect box(left, top, right, bottom);
    crop->fStatus = 0;
    crop->fShotCount = info.GetShotCount();
    crop->fCCDType = capture->GetCCDType();
    crop->fIRFilter = capture->GetIRFilter();
    crop->fSplitColumn = CSensorArea::IsStitchedSensor(crop->fCCDType) ? width / 2 : -1;
    const int32_t angle = int32_t(capture->GetRotation());
    if (crop->fCropRect.IsEmpty()) {
        int32_t w = box.GetWidth(), h = box.GetHeight();
        if (IsSideways(angle))
            std::swap(w, h);
        // Five or more shots give an image of twice the width and height, so the default crop
        // grows with it.
        if (crop->fShotCount >= 5) {
            w *= 2;
            h *= 2;
        }
        crop->fCropRect.Set(0, 0, w, h);
    }
    crop->fOrientation = int16_t(crop->fShotCount > 1 ? 0 : angle);
    crop->fSensorRect = capture->GetImageRect(crop->fCropRect, CXRect());
    CXRect& rect = crop->fRawBufferRect;
    rect = crop->fSensorRect;
    rect.fLeft = FloorTo(rect.fLeft, 8);
    rect.fTop = FloorTo(rect.fTop, 8);
    // The width is taken after the left edge has moved, so the columns gained there are counted.
    // Left 13 and right 113 become left 8 and a width of 105, rounded up to 112, so the right edge
    // is 120.
    rect.fRight = rect.fLeft + (rect.GetWidth() + 7) / 8 * 8;
    if ((rect.GetHeight() & 1) != 0)
        ++rect.fBottom;
    crop->fBufferComponents = crop->fShotCount == 1 ? 1 : 3;
    // One bit per column, with room for rounding both ends to 32 columns: 100 columns need (100 +
    // 63) / 32 = 5 words, because a start at column 31 reaches back to 0 and ends at 131.
    crop->fDefectMaskWords = uint32_t((crop->fCropRect.GetWidth() + 63) / 32);
    crop->fWidth = rect.GetWidth();
    crop->fOwnsBuffer = true;
    crop->fBuffer = SafeBuffer(int64_t(crop->fWidth) * crop->fBufferComponents * rect.GetHeight());
    // A failed allocation is only logged here; the capture values below are still filled in before
    // the method answers false.
    if (!crop->fBuffer)
        DebugMessage("CCameraImage::LoadRawFromImageFileOld, rawDescr->fBuffer == NULL");
    if (crop->fShotCount == 1 && crop->fBuffer) {
        // The burn-out bits are read over the sensor's rows, which are the crop's columns on a
        // sensor lying sideways.
        const int64_t maskRows = std::max(crop->fCropRect.GetHeight(), crop->fSensorRect.GetHeight());
        // The mask starts out zeroed, so it reads as having no marks when the bits are not read
        // later.
        crop->fDefectMask = new uint32_t[size_t(crop->fDefectMaskWords) * size_t(maskRows)]();
        crop->fOwnsDefectMask = true;
    }

    // Capture values.
    crop->fRawCorrectionFlags = document->GetRawCorrectionFlags();
    crop->fIso = int16_t(capture->GetIsoValue());
    crop->fSensitivityGain = capture->GetSensitivityGain();
    crop->fIntegrationTimeMs = document->GetIntegrationSeconds() * 1000.0;
    crop->fSensorTemperature = document->GetSensorTemperature();
    if (crop->fIntegrationTimeMs < 0 || crop->fIntegrationTimeMs > 100000)
        std::fprintf(stderr, "IntegrationTimeMs=%g in %s\n", crop->fIntegrationTimeMs, document->GetPath().c_str());
    crop->fExposureTimeMs = capture->GetExposureTimeSeconds() * 1000.0;
    if (crop->fExposureTimeMs <= 0)
        std::fprintf(stderr, "ExposureTimeMs=%g in %s\n", crop->fExposureTimeMs, document->GetPath().c_str());
    crop->fInputBlackLevel = 0;
    crop->fAnalogGain = document->GetAnalogGain();
    double deviations[4];
    uint32_t deviationCount = 4;
    // The same rule as in ReadBlackDeviations, but the fallback is the single value of the capture
    // record.
    if (!document->GetBlackStandardDeviations(deviations, deviationCount) || deviationCount == 0 ||
        deviations[0] < 0.1) {
        deviations[0] = info.GetBlackStdDev();
        deviationCount = 1;
    }
    crop->fBlackSD = int32_t(CNoiseInterface::CheckBlackStandardDeviation(
        deviations, int32_t(deviationCount), crop->fCCDType, crop->fShotCount, false, crop->fExposureTimeMs,
        crop->fIntegrationTimeMs, crop->fAnalogGain));
    crop->fIsoGain = capture->GetIsoGain();
    crop->fRawFlags = 0;
    if (crop->fShotCount > 1) {
        if ((capture->GetShotFlags() & 0x1000) != 0)
            crop->fRawFlags |= 0x01;
        if (crop->fCropRect.GetHeight() > 5000)
            crop->fRawFlags |= 0x02;
    } else if ((capture->GetShotFlags() & 0x2000) != 0) {
        crop->fRawFlags |= 0x04;
    }
    info.GetNeutral(crop->fGains);
    SetColorCorrection(*crop);
    if (!crop->fBuffer)
        return false;
    CXPoint rawSize(width, height);
    document->GetRawSize(rawSize);
    return ReadOldSamples(*document, *crop, rawSize.fX, rawSize.fY, progress);
}

// The rows of fRawBufferRect: through the kept raw image when it lies inside, else from the
// whole raw data with the rows and columns outside the image mirrored by two.
bool CCameraImage::ReadOldSamples(CRawImageFile& document, sRawCrop& crop, int32_t rawWidth, int32_t rawHeight,
                                  CProgress* progress)
{
    // Holds the file open across the several reads below.
    CRawImageFile::CTempOpen open(&document, true);
    const CXRect& rect = crop.fRawBufferRect;
    const int32_t components = crop.fBufferComponents;
    const int64_t stride = int64_t(crop.fWidth) * components;
    bool read = document.ReadCrop(crop.fBuffer, int32_t(stride), rect, fCameraData, nullptr, nullptr);
    if (!read) {
        int32_t count = 0;
        document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
        // The index computed below assumes rows packed without gaps, so the count must match the
        // raw size exactly.
        if (count <= 0 || int64_t(rawWidth) * rawHeight * components != count)
            return false;
        std::vector<uint16_t> raw(static_cast<size_t>(count));
        if (document.ReadRawData(raw.data(), count, 0, true, progress, fCameraData, nullptr, nullptr) <= 0)
            return false;
        const auto mirror = [](int32_t v, int32_t size) {
            // Steps of two keep the colour of the mosaic: -3 goes to -1 and then to 1. A size of 1
            // would bounce between -1 and 1 for ever, which is why sizes below 2 are turned away
            // before the first call.
            while (v < 0 || v >= size)
                v = v < 0 ? v + 2 : v - 2;
            return v;
        };
        if (rawWidth < 2 || rawHeight < 2)
            return false;
        for (int32_t y = 0; y < rect.GetHeight(); ++y) {
            // Cancelling is looked for every 50 rows; the buffer is then only partly filled, and
            // the false answer covers that.
            if (progress && y % 50 == 0 && progress->IsCancelled())
                return false;
            const int32_t sourceRow = mirror(rect.fTop + y, rawHeight);
            for (int32_t x = 0; x < crop.fWidth; ++x) {
                const int32_t sourceColumn = mirror(rect.fLeft + x, rawWidth);
                std::copy_n(&raw[(size_t(sourceRow) * rawWidth + sourceColumn) * components], components,
                            crop.fBuffer + y * stride + int64_t(x) * components);
            }
        }
        read = true;
    }
    if (crop.fShotCount == 1 && crop.fDefectMask) {
        CXRect aligned = crop.fSensorRect;
        aligned.fLeft = FloorTo(aligned.fLeft, 32);
        aligned.fRight = aligned.fLeft + (aligned.GetWidth() + 31) / 32 * 32;
        const int32_t words = aligned.GetWidth() / 32;
        // The aligned words must fit the rows allocated by the caller. The stored row length then
        // becomes the one really used, so that readers of the mask step by the same number of
        // words.
        if (uint32_t(words) <= crop.fDefectMaskWords) {
            crop.fDefectMaskWords = uint32_t(words);
            document.ReadBurnoutBits(reinterpret_cast<int32_t*>(crop.fDefectMask), words, aligned);
        }
    }
    return read;
}

// ---- Allocation, estimates and previews ----

uint16_t* CCameraImage::SafeBuffer(int64_t n)
{
    try {
        // Throwing here sends an impossible size down the same path as a failed allocation: it is
        // logged and the caller gets null.
        if (n < 0 || n > int64_t(INT32_MAX))
            throw std::bad_alloc();
        // The loader fills the first half, the n samples of its rows: zeroed on several threads,
        // as the fresh pages' faults cost more than the zeros. The second half is room that a
        // single shot never uses: it reads as zero, but its pages are not touched until used.
        uint16_t* buffer = gAllocator(size_t(n) * 2);
        if (buffer) {
            // The size is in bytes here but in samples for the allocator. For n = 1000 there are
            // 2000 samples, or 4000 bytes; this call clears the first 2000 bytes and the branch
            // below the rest, from sample 1000 on.
            ZeroFillInSlices(buffer, size_t(n) * 2);
            if (gAllocator == PlainAllocator)
                ZeroWithoutTouching(buffer + n, size_t(n) * 2);
            else
                std::memset(buffer + n, 0, size_t(n) * 2);
        }
        return buffer;
    } catch (...) {
        DebugMessage("CCameraImage::SafeBuffer( %d ), cannot allocate memory",
                     int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)));
        return nullptr;
    }
}

void CCameraImage::SetAllocator(tAllocator allocator)
{
    // Null brings the plain allocator back, so gAllocator can be called without a test.
    gAllocator = allocator ? allocator : PlainAllocator;
}

bool CCameraImage::GetPreviewBoundingBox(CImageFileDirectory* directory, int32_t& top, int32_t& left,
                                         int32_t& bottom, int32_t& right)
{
    top = left = bottom = right = 0;
    if (!directory)
        return false;
    uint64_t size = 0;
    CStream* stream = directory->GetTagStream(kRawDataHeader, &size);
    // Tag data of more than 480 bytes is refused before memory is set aside for it.
    if (!stream || size == 0 || size > 480)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (stream->ReadBytes(bytes.data(), int32_t(size)) != int32_t(size))
        return false;
    CStreamDirectMemory copy(bytes.data(), uint32_t(size));
    // The copy holds the bare bytes, so the byte order of the file has to be passed on for the
    // numbers to read right.
    copy.SetByteOrder(stream->GetByteOrder());
    CRawCaptureInfo capture;
    if (!capture.ReadCompatible(&copy, true))
        return false;
    return capture.GetBufferInfo().GetBoundingBox(top, left, bottom, right);
}

bool CCameraImage::IsPreviewBoundingBoxSet(CImageFileDirectory* directory)
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    // A box that can be read but is empty counts as not set.
    return GetPreviewBoundingBox(directory, top, left, bottom, right) && !CXRect(left, top, right, bottom).IsEmpty();
}

int64_t CCameraImage::EstimateMemory(int32_t mode) const
{
    const CRawImageBuffer* buffer = GetRawBuffer();
    // The mode stands for a number of shots, which decides the active size asked of the buffer;
    // other modes count as one shot.
    const int32_t shots = mode == 7 ? 6 : mode == 2 ? 16 : mode == 1 ? 4 : 1;
    const int64_t w = buffer ? buffer->GetActiveWidth(shots) : 16000;
    const int64_t h = buffer ? buffer->GetActiveHeight(shots) : 16000;
    // Six bytes a pixel, in 64 bits: without a buffer the plane is 1536000000 bytes, and the
    // doubled plane of modes 1, 2 and 7 no longer fits 32 bits.
    const int64_t plane = w * h * 6;
    switch (mode) {
    case 1:
    case 2:
    case 7:
        return 2 * plane + (w / 8) * h + 272286;
    case 0:
    case 3:
        if (buffer)
            return plane + (w / 8) * h + 2 * int64_t(buffer->GetWidth()) * buffer->GetHeight() + 272286;
        return plane + (w / 8 + 2 * w) * h + 272286;
    default:
        return plane + 272058;
    }
}

int32_t CCameraImage::GetPreviewFactor(int32_t largestSide, int32_t orientation, int32_t shotCount)
{
    // A largest side of 7000 gives 10 upright and 8 at 90 degrees; with 16 shots these become 20
    // and 16.
    int32_t factor = 10;
    if (largestSide < 5440)
        factor = 6;
    else if (largestSide < 6400 || orientation == 90 || orientation == 270)
        factor = 8;
    if (shotCount == 6 || shotCount == 16)
        factor *= 2;
    return factor;
}

uint16_t* CCameraImage::MakeRawPreview(CRawImageFile* document, bool stitch, int32_t& width, int32_t& height)
{
    width = height = 0;
    sRawCrop crop;
    if (!LoadRawFromImageFile(document, &crop, false, nullptr, nullptr, 5, nullptr)) {
        // A load that failed may still have attached tables and buffers, so they are released on
        // this path too.
        ReleaseMultiShotTables(crop);
        ReleaseOwnedPointers(crop);
        return nullptr;
    }
    if (stitch)
        document->GetStitchInterface().ConditionallyApply(&crop, document->GetBackModel(), document, false);
    // Reset after the stitching and before the decimation, so the file's own neutral does not
    // enter the preview.
    std::fill_n(crop.fGains, 3, 1.0);
    const int32_t side = std::max(crop.fCropRect.GetWidth(), crop.fCropRect.GetHeight());
    const int32_t factor = GetPreviewFactor(side, crop.fOrientation, crop.fShotCount);
    const int32_t w = crop.fSensorRect.GetWidth() / factor, h = crop.fSensorRect.GetHeight() / factor;
    // The caller owns the array and frees it with delete[]; it holds three samples a pixel. A
    // sensor rectangle of 5000 x 4000 with factor 6 gives 833 x 666. One smaller than the factor
    // gives a side of 0 and so no preview.
    uint16_t* preview = w > 0 && h > 0 ? new (std::nothrow) uint16_t[size_t(w) * h * 3]() : nullptr;
    if (preview && !DecimateCropPreview(preview, factor, crop)) {
        delete[] preview;
        preview = nullptr;
    }
    if (preview) {
        // A mosaic (one shot, or shot 0 of separate shots) is turned by the decimation; merged RGB
        // lies turned already.
        const bool mosaic = crop.fShotCount == 1 || crop.fBufferComponents >= 4;
        const bool turned = mosaic && (crop.fOrientation == 90 || crop.fOrientation == 270);
        // The size reported is that of the turned picture: 833 x 666 at 90 degrees is returned as
        // 666 wide and 833 high. Without a preview both stay 0.
        width = turned ? h : w;
        height = turned ? w : h;
    }
    ReleaseMultiShotTables(crop);
    ReleaseOwnedPointers(crop);
    return preview;
}
