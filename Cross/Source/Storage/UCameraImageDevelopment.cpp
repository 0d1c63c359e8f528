// The development of a document by the camera image source: the margins a development rectangle
// grows by, the plan of parallel strips, the strip workers and the ordered output of their rows.
#include "UBayerNoiseReduction.h"
#include "UCameraImage.h"
#include "UColorTempConversion.h"
#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "UParallelSlices.h"
#include "UDemosaicCorrelat.h"
#include "UDevelopmentDriver.h"
#include "UDustPoint.h"
#include "ULensCorrection.h"
#include "ULensCorrectionBase.h"
#include "ULensInfo.h"
#include "UMutex.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UTaskManager.h"
#include "UTaskQueues.h"
#include "UTfRawDeNoiser.h"
#include "UThreadMessage.h"
#include "UTimeline.h"
#include "UWorkerTasks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int32_t kDemosaicDebugValue = 36;
// GetFullCrop's strip index of a multi-shot rectangle developed whole.
constexpr int32_t kWholeMultiShotStrip = 65;
constexpr uint32_t kNoNoiseBlurCaptureFlag = 0x1000;

CCameraImage::tDriver gDriver = ProcessFullCrop;

int32_t RoundUpTo(int32_t value, int32_t step)
{
    return (value + step - 1) / step * step;
}

// A gain the development can use: positive and finite, else none (1).
double UsableGain(double gain)
{
    return std::isfinite(gain) && gain > 0 ? gain : 1.0;
}

// The job's exposure factor; a job that sets none (0, or not a positive number) changes nothing.
double ExposureFactor(const sProcessParams& job)
{
    return std::isfinite(job.fExposure) && job.fExposure > 0 ? job.fExposure : 1.0;
}

void JobGains(const sProcessParams& job, double gains[3])
{
    const double exposure = ExposureFactor(job);
    for (int32_t c = 0; c < 3; ++c)
        gains[c] = job.fWhiteGains[c] * exposure;
}

int32_t TemperatureOf(CRawImageFile& document, const double gains[3])
{
    int32_t temperature = 0;
    double tint = 0;
    GainsToTemperatureForCamera(document.GetCCDType(), document.GetIRFilter(), Matrix3x1(gains[0], gains[1], gains[2]),
                                temperature, tint, false);
    return temperature > 0 ? temperature : 5000;
}

// The noise blur runs unless the capture asks for none, which the "IgnoreDngNoiseBlurBit" key
// overrides.
bool NoiseBlurOf(CRawImageFile& document)
{
    if ((uint32_t(document.GetCaptureFlags()) & kNoNoiseBlurCaptureFlag) == 0)
        return true;
    return IsDebugKeySet("IgnoreDngNoiseBlurBit");
}

// The lens mapping of the job's dust points: with distortion correction and lens data, the
// document's lens with the job's manual-lens values; none otherwise.
std::unique_ptr<CLensCorrectionBase> DustLensMapper(const sProcessParams& job, CRawImageFile& document)
{
    if (job.fDustPoints.empty() || (job.fLensCorrection & 2) == 0)
        return nullptr;
    auto lens = std::make_unique<CLensCorrectionBase>(&document, job.fLensType, job.fLensAperture, job.fLensDistance);
    return lens->HasLensData() ? std::move(lens) : nullptr;
}

// The job's dust points that touch the record's output rectangle, carried into its frame, go into
// the record; the margin grows so that the development covers 1.2 radii around each of them and
// the whole square the dust removal corrects around each (its truncated centre, 10 pixels beyond
// its truncated radius), which reaches further for every spot smaller than 50 pixels. The dust
// removal computes a point's gain from that square's surroundings, so a square cut by the edge of
// a strip would be corrected differently in two strips and show a seam.
void AddDustPoints(sRawCrop& crop, const sProcessParams& job, CRawImageFile& document,
                   const CLensCorrectionBase* lens, int32_t& margin)
{
    crop.fDustPoints.clear();
    if (job.fDustPoints.empty())
        return;
    int32_t width = 0, height = 0;
    document.GetImageSize(width, height);
    const CXRect& out = crop.fOutputRect;
    TransformDustPoints(crop.fDustPoints, lens, job.fDustPoints, out, document.GetOrientation(),
                        document.GetCCDType(), document.GetShotCount(), width, height);
    if (crop.fDustPoints.empty())
        return;
    CXRect sides;
    GetDustMargins(sides, crop.fDustPoints, out);
    margin += std::max({sides.fLeft, sides.fTop, sides.fRight, sides.fBottom, 0});
    // A radius or position beyond any image cannot ask for more than the image around the
    // rectangle.
    const int64_t limit = int64_t(std::max({width, height, out.GetWidth(), out.GetHeight()})) + 64;
    int64_t reach = 0;
    for (const CDustPoint& point : crop.fDustPoints) {
        if (!std::isfinite(point.X) || !std::isfinite(point.Y) || !std::isfinite(point.Radius))
            continue;
        const auto truncated = [limit](double v) {
            return int64_t(std::clamp(v, -4.0 * double(limit), 4.0 * double(limit)));
        };
        const int64_t r = std::max<int64_t>(truncated(point.Radius), 0) + 10;
        const int64_t cx = truncated(point.X), cy = truncated(point.Y);
        reach = std::max({reach, int64_t(out.fLeft) - (cx - r), (cx + r) - int64_t(out.fRight),
                          int64_t(out.fTop) - (cy - r), (cy + r) - int64_t(out.fBottom)});
    }
    margin = int32_t(std::max<int64_t>(margin, std::min(reach, limit)));
}

void ConfigureColor(sRawCrop& crop, const sProcessParams& job, int32_t temperature, double colorIso)
{
    CRawColorCorrection* color = crop.fColorCorrection;
    if (!color)
        return;
    color->SetColorTemperature(temperature);
    color->SetMode(job.fColorModel);
    color->GetGradationLut(job.fFilmCurve);
    color->SetIso(colorIso);
}

// The strips of one ProcessImage: records, developed buffers and workers, released in order
// whatever way the run ends (also when the output stream throws while the rows go out). Workers
// are always waited for before anything they use goes.
struct sStrip {
    ~sStrip();
    sRawCrop fCrop;
    int32_t fMargin = 0;
    uint16_t* fDeveloped = nullptr;
    bool fOwnsDeveloped = false;
    std::unique_ptr<CTaskQueues> fQueues;
    std::unique_ptr<CTaskProcessCrop> fTask;
    bool fStarted = false;
};

// The strip's developed buffer, when it is its own and not the record's raw buffer.
void ReleaseDeveloped(sStrip& strip)
{
    if (!strip.fOwnsDeveloped || strip.fCrop.fBuffer == strip.fDeveloped)
        return;
    delete[] strip.fDeveloped;
    strip.fDeveloped = nullptr;
    strip.fOwnsDeveloped = false;
}

void ReleaseStrip(sStrip& strip)
{
    // A driver that made the developed buffer the record's own must not have it released twice.
    if (strip.fOwnsDeveloped && strip.fCrop.fBuffer == strip.fDeveloped)
        strip.fCrop.fOwnsBuffer = false;
    ReleaseMultiShotTables(strip.fCrop);
    ReleaseOwnedPointers(strip.fCrop);
    if (strip.fOwnsDeveloped)
        delete[] strip.fDeveloped;
    strip.fDeveloped = nullptr;
    strip.fOwnsDeveloped = false;
}

sStrip::~sStrip()
{
    ReleaseStrip(*this);
}

// Waits for a started worker's end; its result is what the worker left.
bool JoinTask(CTask& task)
{
    CThreadMessage message;
    do
        task.ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
    return task.GetResult() == 0;
}

bool JoinWorker(sStrip& strip)
{
    if (!strip.fStarted)
        return false;
    strip.fStarted = false;
    return JoinTask(*strip.fTask);
}

// The development of one strip through the installed driver, after which the strip's raw samples
// are let go at once: its rows are developed, and keeping every strip's mosaic until the slowest
// strip ends would only raise the peak. A buffer developed in place stays.
bool DevelopStrip(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius, CTaskQueues* queues,
                  int32_t lensFlags, int32_t imageWidth, int32_t imageHeight, CRawImageFile* document,
                  int32_t vignetteAmount, CCustomWhite* customWhite, sMicroParams* microParams)
{
    const bool developed = gDriver(output, crop, lensInfo, colorNoiseRadius, queues, lensFlags, imageWidth, imageHeight,
                                   document, vignetteAmount, customWhite, microParams);
    if (crop && crop->fOwnsBuffer && crop->fBuffer && crop->fBuffer != output) {
        delete[] crop->fBuffer;
        crop->fBuffer = nullptr;
        crop->fOwnsBuffer = false;
    }
    return developed;
}

// The kept rows of one row strip, packed, at `destination`; the strip's developed buffer goes
// once they are copied.
void CopyStripRows(sStrip& strip, uint8_t* destination)
{
    const sRawCrop& crop = strip.fCrop;
    const int64_t W = crop.fCropRect.GetWidth();
    const size_t rowBytes = size_t(crop.fOutputRect.GetWidth()) * 3 * sizeof(uint16_t);
    for (int32_t row = 0; row < crop.fOutputRect.GetHeight(); ++row, destination += rowBytes)
        std::memcpy(destination, strip.fDeveloped + ((strip.fMargin + int64_t(row)) * W + strip.fMargin) * 3, rowBytes);
    ReleaseDeveloped(strip);
}

// Copies the kept rows of one row strip on a worker thread.
class CTaskCopyStrip : public CTask {
public:
    CTaskCopyStrip(sStrip& strip, uint8_t* destination) : fStrip(strip), fDestination(destination)
    {
        SetName("Copying strip");
    }
    int32_t Run() override
    {
        CopyStripRows(fStrip, fDestination);
        return 1;
    }

private:
    sStrip& fStrip;
    uint8_t* fDestination;
};

// Where the row strips' kept rows go in a memory stream that takes them all at its position, in
// the machine's byte order: the first strip's place, with each strip's offset from it and the
// bytes of all; null when the stream is not such a one.
struct sStripsInMemory {
    CStreamDirectMemory* fMemory = nullptr;
    uint8_t* fBlock = nullptr;
    std::vector<uint64_t> fOffsets;
    uint64_t fTotal = 0;

    sStripsInMemory(CStream& output, const std::vector<std::unique_ptr<sStrip>>& strips)
    {
        auto* memory = dynamic_cast<CStreamDirectMemory*>(
            output.GetByteOrder() == (std::endian::native == std::endian::big) ? &output : nullptr);
        if (!memory || !memory->GetBlock())
            return;
        for (const auto& strip : strips) {
            fOffsets.push_back(fTotal);
            fTotal += uint64_t(strip->fCrop.fOutputRect.GetWidth()) * strip->fCrop.fOutputRect.GetHeight() * 6;
        }
        const uint64_t start = memory->GetPosition();
        if (start + fTotal > memory->GetSize() || ((uintptr_t(memory->GetBlock()) + start) & 1) != 0)
            return;
        fMemory = memory;
        fBlock = memory->GetBlock() + start;
    }
    uint16_t* Place(size_t strip) const { return reinterpret_cast<uint16_t*>(fBlock + fOffsets[strip]); }
    // The stream stands after the strips, as if they had been written row by row.
    void Written() const { fMemory->SetPosition(uint32_t(fMemory->GetPosition() + fTotal)); }
};

// Row strips written into a memory stream that holds them all (sStripsInMemory): the strips'
// rows are copied straight to their places, each strip on its own thread (the first on the
// calling one). False, nothing done, when the stream is not such a one.
bool CopyStripsToMemory(CStream& output, const std::vector<std::unique_ptr<sStrip>>& strips, CTaskManager* manager)
{
    const sStripsInMemory places(output, strips);
    if (!places.fBlock)
        return false;
    std::vector<std::unique_ptr<CTaskCopyStrip>> tasks(strips.size());
    for (size_t i = 1; i < strips.size() && manager; ++i) {
        auto task = std::make_unique<CTaskCopyStrip>(*strips[i], reinterpret_cast<uint8_t*>(places.Place(i)));
        task->SetFromThreadQueue(manager->NewMessageQueue());
        if (manager->StartThread(task.get()) == 0)
            tasks[i] = std::move(task);
    }
    // What no worker took is copied here.
    for (size_t i = 0; i < strips.size(); ++i)
        if (!tasks[i])
            CopyStripRows(*strips[i], reinterpret_cast<uint8_t*>(places.Place(i)));
    for (auto& task : tasks)
        if (task)
            JoinTask(*task);
    places.Written();
    return true;
}

// The kept rows of the developed strips, top to bottom: a row strip's rows one after another, or
// each row of column strips put together from their segments in order. Row strips let go of
// their developed buffers as soon as their rows are out.
void WriteStrips(CStream& output, const std::vector<std::unique_ptr<sStrip>>& strips, bool columns,
                 CTaskManager* manager)
{
    const auto segment = [&output](const sStrip& strip, int32_t row) {
        const sRawCrop& crop = strip.fCrop;
        const int64_t W = crop.fCropRect.GetWidth();
        const int64_t start = ((strip.fMargin + int64_t(row)) * W + strip.fMargin) * 3;
        output.WriteUInt16Array(strip.fDeveloped + start, uint32_t(crop.fOutputRect.GetWidth()) * 3);
    };
    if (columns) {
        const int32_t rows = strips.front()->fCrop.fOutputRect.GetHeight();
        for (int32_t row = 0; row < rows; ++row)
            for (const auto& strip : strips)
                segment(*strip, row);
        return;
    }
    if (CopyStripsToMemory(output, strips, manager))
        return;
    for (const auto& strip : strips) {
        for (int32_t row = 0; row < strip->fCrop.fOutputRect.GetHeight(); ++row)
            segment(*strip, row);
        ReleaseDeveloped(*strip);
    }
}

}   // namespace

void CCameraImage::SetDriver(tDriver driver)
{
    gDriver = driver ? driver : ProcessFullCrop;
}

CCameraImage::tDriver CCameraImage::GetDriver()
{
    return gDriver;
}

// ---- Margins ----

int32_t CCameraImage::GetColorNoiseMargin(int32_t radius)
{
    if (radius == 0)
        return 16;
    if (radius < 0)
        return 30;
    const int32_t r = std::min(radius + 4, 44);
    return r < 14 ? 30 : r + 16;
}

double CCameraImage::GetNoiseKernelGain(const sProcessParams& job, CRawImageFile* document)
{
    // The filter's kernel is made from the record the loader fills: the document's gains, the
    // sensitivity gain when a film curve is chosen, and the job's exposure factor.
    double iso = job.fIsoGain, analog = job.fAnalogGain, sensitivity = 1.0;
    if (document) {
        iso = document->GetIsoGain();
        analog = document->GetAnalogGain();
        sensitivity = document->GetSensitivityGain();
    }
    double gain = UsableGain(iso);
    if (CRawColorCorrection::IsToneCurveActive(job.fFilmCurve))
        gain *= UsableGain(sensitivity);
    if (job.fExposure > 0.01)
        gain *= job.fExposure;
    return gain * UsableGain(analog);
}

int32_t CCameraImage::GetBaseMargin(const sProcessParams& job, CRawImageFile* document)
{
    double integrationMs = job.fIntegrationMs, blackSD = job.fBlackNoise;
    if (document && integrationMs <= 0)
        integrationMs = document->GetIntegrationSeconds() * 1000.0;
    if (document && blackSD <= 0 && !document->GetBlackStandardDeviation(blackSD))
        blackSD = 0;
    // The stages run one after the other: the demosaic reads the noise filter's output, which is
    // sound only inside the filter's own border, so a kept pixel needs both borders added.
    int32_t demosaic = CDemosaicCorrelat::GetExtraMargin(job.fMoireRemoval);
    if (debugValue[kDemosaicDebugValue] != 0)
        demosaic = std::max(demosaic, GetColorNoiseMargin(job.fColorNoiseRadius));
    return demosaic + CBayerNoiseReduction::GetMarginSize(job.fNoiseFilterBias, GetNoiseKernelGain(job, document),
                                                         integrationMs, blackSD);
}

void CCameraImage::GetLensMargin(const sRawCrop& crop, CRawImageFile* document, int32_t& margin,
                                 const sProcessParams& job, CLensInfo& lensInfo, const double gains[3])
{
    if (!document)
        return;
    const int32_t flags = job.fLensCorrection;
    lensInfo.InitFromRawFile(document, TemperatureOf(*document, gains), job.fLensType, job.fLensAperture,
                             job.fLensDistance);
    if (lensInfo.HasTiltShift()) {
        int32_t previewWidth = 0, previewHeight = 0;
        if (!document->GetPreviewSize(false, previewWidth, previewHeight))
            previewWidth = previewHeight = 0;
        // A single shot's image area lies centred on the sensor; the crop is in output coordinates.
        CXRect capture, box;
        if (document->GetShotCount() <= 1 && document->GetBoundingBox(box) && !box.IsEmpty()) {
            int32_t width = box.GetWidth(), height = box.GetHeight();
            if (((document->GetOrientation() % 180) + 180) % 180 == 90)
                std::swap(width, height);
            capture = CXRect(0, 0, width, height);
        }
        CLensCorrection correction(document->GetCCDType(), &lensInfo, uint32_t(flags), previewWidth, previewHeight,
                                   document->GetOrientation(), document->GetShotCount(), capture);
        CXRect source;
        correction.GetSourceRect(source, crop.fCropRect);
        // How far the source of the corrected rectangle reaches past it on each side: the
        // source rectangle holds the extreme displacements, not positions.
        int32_t sides[4] = {0, 0, 0, 0};
        if ((flags & 2) != 0) {
            sides[0] = std::max(-source.fLeft, 0);
            sides[1] = std::max(-source.fTop, 0);
            sides[2] = std::max(source.fRight, 0);
            sides[3] = std::max(source.fBottom, 0);
        }
        int32_t largest = 0;
        for (int32_t& side : sides) {
            if ((flags & 1) != 0)
                side += correction.GetMarginSize();
            side += 6;
            largest = std::max(largest, side);
        }
        margin = std::max(margin, largest);
    } else if (flags != 4 && lensInfo.HasCoefficients()) {
        double pitch = CSensorArea::GetPixelPitch(document->GetCCDType());   // metres
        const int32_t shots = document->GetShotCount();
        if (shots == 6 || shots == 16)
            pitch /= 2;
        int32_t width = 0, height = 0;
        document->GetImageSize(width, height);
        double coefficients[15];
        lensInfo.GetCoefficients(coefficients);
        if ((flags & 2) != 0) {
            double scale = 1;
            const double zoom = lensInfo.GetDistortionZoom(width, height, scale, pitch);
            coefficients[10] = zoom;
            coefficients[11] *= scale * scale;
            coefficients[12] *= std::pow(scale, 3);
            coefficients[13] *= std::pow(scale, 4);
            coefficients[14] *= std::pow(scale, 5);
            for (int32_t i = 0; i < 5; ++i) {
                coefficients[i] += coefficients[10 + i];
                coefficients[5 + i] += coefficients[10 + i];
            }
        }
        CXRect grown = crop.fCropRect;
        grown.Inset(-margin, -margin);
        CXRect margins;
        ComputeLensCorrectionMargins(coefficients, (flags & 2) != 0, width / 2.0, height / 2.0, grown, margins,
                                     pitch * 1000.0);
        margin += std::max({margins.fLeft, margins.fTop, margins.fRight, margins.fBottom}) + 6;
    }
    if ((margin & 1) != 0)
        ++margin;
}

// ---- Strip plan ----

CCameraImage::sStripPlan CCameraImage::PlanStrips(const CXRect& rect, int32_t processors, bool columnSplit,
                                                  int32_t components)
{
    sStripPlan plan;
    const int32_t width = std::max(0, rect.GetWidth()), height = std::max(0, rect.GetHeight());
    const int32_t c = std::clamp(processors, 1, kMaxStrips);
    if (columnSplit && width > 4 * height) {
        plan.fColumns = true;
        plan.fCount = std::min(c, width / 500 + 1);
        plan.fSize = width / plan.fCount;
        return plan;
    }
    plan.fCount = std::min(c, height / 250 + 1);
    plan.fSize = height / plan.fCount;
    if (components > 3)
        plan.fSize = RoundUpTo(plan.fSize, 4);
    return plan;
}

int32_t CCameraImage::GetProcessorCount() const
{
    return fTaskManager ? AllowedThreads(std::max<int32_t>(1, fTaskManager->GetProcessorCount())) : 1;
}

// ---- One rectangle ----

bool CCameraImage::GetFullCrop(CCaptureFlow* flow, uint16_t* destination, CRawImageFile* document,
                               sProcessParams& job)
{
    if (!document || !destination) {
        DebugMessage("CCameraImage::GetFullCrop: no %s", document ? "destination" : "document");
        return false;
    }
    sRawCrop crop;
    crop.fCropRect = job.fRect;
    crop.fMoireRemoval = job.fMoireRemoval;
    crop.fDemosaicMethod = job.fMoireRemoval != 0 ? 2 : 1;
    crop.fClarifyMap = job.fClarifyMap;
    crop.fShadowFill = job.fShadowFill;
    crop.fClarity = job.fClarity;
    crop.fScalePercent = job.fZoom;

    sTfRawDeNoiser denoiser;
    TfRawDeNoiserInit(&denoiser);
    const int32_t tfMargin = TfRawDeNoiserMarginSize(&denoiser, 2);
    TfRawDeNoiserFree(&denoiser);
    int32_t margin = GetBaseMargin(job, document);
    crop.fOutputRect = crop.fCropRect;
    double gains[3];
    JobGains(job, gains);
    auto lensInfo = std::make_unique<CLensInfo>();
    if (job.fLensCorrection != 0)
        GetLensMargin(crop, document, margin, job, *lensInfo, gains);
    AddDustPoints(crop, job, *document, DustLensMapper(job, *document).get(), margin);

    const int32_t components = document->GetComponentCount();
    if (components >= 4) {
        margin = std::max(margin, (job.fLensCorrection & 2) != 0 ? 56 : 36);
        if (components == 6)
            margin = RoundUpTo(margin, 4);
        crop.fStripIndex = kWholeMultiShotStrip;
    }
    crop.fCropRect.Inset(-margin, -margin);
    if (!LoadRawFromImageFile(document, &crop, false, flow, nullptr, tfMargin + margin, nullptr)) {
        DebugLog("CCameraImage::GetFullCrop - LoadRawFromImageFile failed");
        ReleaseMultiShotTables(crop);
        ReleaseOwnedPointers(crop);
        return false;
    }

    std::copy_n(gains, 3, crop.fGains);
    const double exposure = ExposureFactor(job);
    ConfigureColor(crop, job, TemperatureOf(*document, gains),
                   exposure * (CRawColorCorrection::IsToneCurveActive(job.fFilmCurve) ? document->GetSensitivityGain()
                                                                                      : 1.0) *
                       document->GetIsoGain());
    crop.fExposureGain = exposure;
    crop.fNoiseFilterBias = job.fNoiseFilterBias;
    crop.fHighlightRecovery = job.fHighlightRecovery;
    crop.fNoiseBlur = NoiseBlurOf(*document);

    const int64_t samples = crop.fSensorRect.Area() * 3;
    std::unique_ptr<uint16_t[]> developed(samples > 0 ? new (std::nothrow) uint16_t[size_t(samples)] : nullptr);
    if (samples > 0 && !developed)
        DebugMessage("CCameraImage::GetFullCrop: no memory for %lld developed samples", (long long)samples);
    int32_t imageWidth = 0, imageHeight = 0;
    document->GetImageSize(imageWidth, imageHeight);
    const bool result = developed && gDriver(developed.get(), &crop, lensInfo.get(), job.fColorNoiseRadius, nullptr,
                                             job.fLensCorrection, imageWidth, imageHeight, document,
                                             job.fVignetteAmount, job.fCustomWhite, &job.fMicro);
    lensInfo.reset();

    const CXRect& out = crop.fOutputRect;
    const int32_t W = crop.fCropRect.GetWidth();
    if (result && out.GetWidth() > 0 && out.GetHeight() > 0 && W > 0 && crop.fCropRect.GetHeight() > 0) {
        const uint16_t* from = developed.get() + int64_t(margin) * (W + 1) * 3;
        for (int32_t y = 0; y < out.GetHeight(); ++y, from += int64_t(W) * 3)
            std::copy_n(from, size_t(out.GetWidth()) * 3, destination + int64_t(y) * out.GetWidth() * 3);
    }
    if (crop.fBuffer == developed.get())
        crop.fOwnsBuffer = false;
    ReleaseMultiShotTables(crop);
    ReleaseOwnedPointers(crop);
    return result;
}

// ---- A whole image in strips ----

bool CCameraImage::ProcessImage(CStream* output, CRawImageFile* document, CProgress* progress, sProcessParams& job,
                                bool* readOption, bool columnSplit)
{
    CTimeline timeline;
    const double lo = progress ? progress->GetSubRangeStart() : 0.0;
    const double hi = progress ? progress->GetSubRangeEnd() : 1.0;
    const auto subRange = [&](double from, double to) {
        if (progress)
            progress->SetSubRange(lo + from * (hi - lo), lo + to * (hi - lo));
    };
    if (!document) {
        DebugMessage("CCameraImage::ProcessImage: no document");
        return false;
    }
    subRange(0, 0.1);

    CXRect rect = job.fRect;
    if (rect.fRight == rect.fLeft) {
        // The image as the loader sees it (the document's bounding box, turned); the capture
        // record's size only when the document has none, as the two can disagree by the record's
        // borders.
        int32_t width = 0, height = 0;
        document->GetImageSize(width, height);
        const CSourceInfo* source = document->GetSourceInfo();
        const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
        if ((width <= 0 || height <= 0) && capture) {
            width = capture->GetImageWidth();
            height = capture->GetImageHeight();
        }
        rect.fRight = width;
        rect.fBottom = height;
    }
    if (rect.GetWidth() <= 0 || rect.GetHeight() <= 0) {
        DebugMessage("CCameraImage::ProcessImage: nothing to develop in (%d, %d, %d, %d) of %s", rect.fLeft, rect.fTop,
                     rect.fRight, rect.fBottom, document->GetPath().c_str());
        subRange(0, 1);
        return false;
    }

    const int32_t baseMargin = GetBaseMargin(job, document);
    double gains[3];
    JobGains(job, gains);
    const int32_t components = document->GetComponentCount();
    const sStripPlan plan = PlanStrips(rect, GetProcessorCount(), columnSplit, components);
    const int32_t n = plan.fCount;
    const int32_t temperature = TemperatureOf(*document, gains);
    const double exposure = ExposureFactor(job);
    const double colorIso = document->GetIsoGain() * document->GetSensitivityGain() * exposure;
    const std::unique_ptr<CLensCorrectionBase> dustLens = DustLensMapper(job, *document);

    std::vector<std::unique_ptr<sStrip>> strips;
    auto lensInfo = std::make_unique<CLensInfo>();
    // The whole raw image the document decodes for the first strip serves the others, separate
    // shots too (each strip would decode every shot of the file again); once they are loaded it
    // goes again, unless the document held it before. Holding it while the strips load does not
    // raise the peak: the strips hold their copies of it by the last load anyway.
    bool rawHeld = false;
    {
        CMutexProtector lock(fMutex);
        rawHeld = document->HoldsDecodedRaw();
        document->SetKeepDecodedRaw(true);
    }
    bool loaded = true;
    for (int32_t i = 0; i < n && loaded; ++i) {
        strips.push_back(std::make_unique<sStrip>());
        sStrip& strip = *strips.back();
        sRawCrop& crop = strip.fCrop;
        crop.fClarifyMap = job.fClarifyMap;
        crop.fShadowFill = job.fShadowFill;
        crop.fClarity = job.fClarity;
        crop.fCropRect = rect;
        const bool last = i == n - 1;
        if (plan.fColumns) {
            crop.fCropRect.fLeft = rect.fLeft + i * plan.fSize;
            if (!last)
                crop.fCropRect.fRight = crop.fCropRect.fLeft + plan.fSize;
        } else {
            crop.fCropRect.fTop = rect.fTop + i * plan.fSize;
            if (!last)
                crop.fCropRect.fBottom = crop.fCropRect.fTop + plan.fSize;
        }
        crop.fOutputRect = crop.fCropRect;
        int32_t margin = baseMargin;
        if (job.fLensCorrection != 0)
            GetLensMargin(crop, document, margin, job, *lensInfo, gains);
        AddDustPoints(crop, job, *document, dustLens.get(), margin);
        if (components > 3)
            margin = std::max(RoundUpTo(margin, 4), 48);
        strip.fMargin = margin;
        crop.fCropRect.Inset(-margin, -margin);
        crop.fExposureGain = exposure;
        crop.fNoiseFilterBias = job.fNoiseFilterBias;
        crop.fHighlightRecovery = job.fHighlightRecovery;
        crop.fMoireRemoval = job.fMoireRemoval;
        crop.fDemosaicMethod = job.fMoireRemoval != 0 ? 2 : 1;
        crop.fRawCorrectionFlags = document->GetRawCorrectionFlags();
        crop.fStatus = 0;
        crop.fScalePercent = job.fZoom;
        loaded = LoadRawFromImageFile(document, &crop, true, nullptr, nullptr, margin, readOption);
        if (loaded) {
            std::copy_n(gains, 3, crop.fGains);
            ConfigureColor(crop, job, temperature, colorIso);
            if (crop.fColorCorrection)
                crop.fColorCorrection->SetOutputSpace(job.fWorkingSpace);
        } else {
            DebugMessage("CCameraImage::ProcessImage: strip %d of %d did not load from %s", i + 1, n,
                         document->GetPath().c_str());
        }
        crop.fStripIndex = n == 1 ? 0 : i + 1;
        if (loaded && progress && progress->IsCancelled()) {
            DebugMessage("CCameraImage::ProcessImage: cancelled while loading %s", document->GetPath().c_str());
            loaded = false;
        }
    }
    {
        CMutexProtector lock(fMutex);
        document->SetKeepDecodedRaw(false);
        if (!rawHeld)
            document->ReleaseDecodedRaw();
    }

    bool result = false;
    bool cancelled = false;
    std::unique_ptr<sStripsInMemory> places;
    std::unique_ptr<CTaskQueues> queues;
    auto* background = dynamic_cast<CProgressBackground*>(progress);
    if (loaded) {
        timeline.Mark("FullCropStart");
        try {
            int32_t imageWidth = 0, imageHeight = 0;
            document->GetImageSize(imageWidth, imageHeight);
            // Row strips that need no margins after their demosaic are developed straight into
            // their places in an output in memory: no buffer of their own, no copy afterwards.
            // The stream moves past them only when all are developed (a failed run may have
            // written some of their places).
            if (output && !plan.fColumns && gDriver == ProcessFullCrop) {
                places = std::make_unique<sStripsInMemory>(*output, strips);
                for (const auto& strip : strips)
                    if (places->fBlock &&
                        !CanDevelopPacked(strip->fCrop, job.fColorNoiseRadius, lensInfo.get(), job.fLensCorrection))
                        places->fBlock = nullptr;
                if (!places->fBlock)
                    places.reset();
            }
            bool ready = true;
            for (size_t i = 0; i < strips.size(); ++i) {
                sStrip* strip = strips[i].get();
                sRawCrop& crop = strip->fCrop;
                if (places) {
                    crop.fPackedOutput = true;
                    strip->fDeveloped = places->Place(i);
                    continue;
                }
                if (crop.fShotCount >= 2 && crop.fBufferComponents <= 2) {
                    strip->fDeveloped = crop.fBuffer;
                    continue;
                }
                const int64_t samples = crop.fSensorRect.Area() * 3;
                strip->fDeveloped = samples > 0 ? new (std::nothrow) uint16_t[size_t(samples)] : nullptr;
                strip->fOwnsDeveloped = strip->fDeveloped != nullptr;
                if (!strip->fDeveloped) {
                    DebugMessage("CCameraImage::ProcessImage: no memory for %lld developed samples",
                                 (long long)samples);
                    ready = false;
                }
            }
            subRange(0.1, 0.9);
            queues = std::make_unique<CTaskQueues>(progress);
            queues->SetTotal(1000);

            sRawCrop& first = strips[0]->fCrop;
            first.fNoiseBlur = NoiseBlurOf(*document);
            for (size_t i = 1; i < strips.size(); ++i) {
                sRawCrop& crop = strips[i]->fCrop;
                crop.fBlackSD = first.fBlackSD;
                crop.fInputBlackLevel = first.fInputBlackLevel;
                crop.fNoiseBlur = first.fNoiseBlur;
            }

            bool workersStarted = ready;
            for (size_t i = 1; i < strips.size() && workersStarted; ++i) {
                sStrip& strip = *strips[i];
                strip.fQueues = std::make_unique<CTaskQueues>(background ? background->NewChild() : nullptr);
                strip.fTask = std::make_unique<CTaskProcessCrop>(
                    strip.fDeveloped, &strip.fCrop, lensInfo.get(), job.fColorNoiseRadius, strip.fQueues.get(),
                    job.fLensCorrection, imageWidth, imageHeight, document, job.fVignetteAmount, job.fCustomWhite,
                    &job.fMicro, DevelopStrip);
                strip.fTask->SetFromThreadQueue(fTaskManager->NewMessageQueue());
                if (const int32_t err = fTaskManager->StartThread(strip.fTask.get()); err != 0) {
                    DebugMessage("CCameraImage::ProcessImage: strip %zu did not start (%d)", i + 1, err);
                    workersStarted = false;
                    break;
                }
                strip.fStarted = true;
            }

            // When a worker could not start, the others are asked to stop and are waited for.
            bool firstDone = false;
            if (workersStarted) {
                firstDone = DevelopStrip(strips[0]->fDeveloped, &first, lensInfo.get(), job.fColorNoiseRadius,
                                         queues.get(), job.fLensCorrection, imageWidth, imageHeight, document,
                                         job.fVignetteAmount, job.fCustomWhite, &job.fMicro);
            } else {
                for (size_t i = 1; i < strips.size(); ++i)
                    if (strips[i]->fStarted)
                        strips[i]->fQueues->Abort();
            }
            bool workersDone = true;
            for (size_t i = 1; i < strips.size(); ++i) {
                if (strips[i]->fTask && !JoinWorker(*strips[i]))
                    workersDone = false;
                strips[i]->fTask.reset();
                strips[i]->fQueues.reset();
            }
            if (strips.size() > 1 && background)
                background->DeleteChildren();
            result = ready && workersStarted && firstDone && workersDone;
        } catch (const std::exception& error) {
            DebugMessage("CCameraImage::ProcessImage - catch %s",
                         (document->GetPath() + " (" + error.what() + ")").c_str());
            result = false;
        } catch (...) {
            DebugMessage("CCameraImage::ProcessImage - catch %s", document->GetPath().c_str());
            result = false;
        }
        // Whatever happened above, no worker may outlive its strip.
        for (auto& strip : strips)
            if (strip->fStarted)
                JoinWorker(*strip);
        cancelled = progress && progress->IsCancelled();
    }
    queues.reset();
    timeline.Mark("FullCropEnd");
    lensInfo.reset();
    result = result && !cancelled;

    if (result) {
        subRange(0.9, 1);
        if (places)
            places->Written();
        else if (output)
            WriteStrips(*output, strips, plan.fColumns, fTaskManager);
    }
    if (progress)
        progress->SetSubRange(lo, hi);
    if (IsDebugKeySet("exportTimer")) {
        timeline.Stop();
        DebugLog("ProcessImage timeline. %s", timeline.Report().c_str());
    }
    return result;
}
