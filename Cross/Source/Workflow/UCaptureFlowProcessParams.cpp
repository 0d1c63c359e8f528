// The processing-parameter records of the flow: filling one from a file's source record, its
// open document and a correction; white gains from colour temperature and tint by sensor and IR
// filter and back; the clarity maps of the current and previewed file; and the small queries
// about the current capture that go with the records.
#include "UCaptureFlow.h"

#include "UCameraPixelCorrection.h"
#include "UCameraProxy.h"
#include "UClarify.h"
#include "UColorTempConversion.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UDebugManager.h"
#include "UHighlightRecoverer.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageSetting.h"
#include "ULensCorrectionBase.h"
#include "UMetaCollection.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "USensorTables.h"
#include "UThumbnailHandler.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

constexpr int32_t kColorModeRaw = 3;
// This choice means the capture's own curve, so it has to be looked up before a renderer can use
// it.
constexpr int32_t kAsShotFilmCurve = 4;
constexpr int32_t kDefaultFilmCurve = 2;
// Bit tested in the capture's shot flags; a capture that has it set is not free of noise blur.
constexpr uint32_t kNoiseBlurMark = 0x1000;
constexpr int32_t kClarifyBlock = 20;
// The first sensor type whose backs carry their IR filter's code.
constexpr int32_t kFirstFilterCodedSensor = 8;

// Passes a null source through as a null capture, so callers test one pointer for both cases.
const CRawCaptureInfo* CaptureOf(const CSourceInfo* source)
{
    return source ? source->GetCaptureInfo() : nullptr;
}

}   // namespace

// ---- Sensor identification and white gains ----

void CCaptureFlow::GetSensorIdentity(const CSourceInfo* source, const char* caller, int32_t& sensorType,
                                     int32_t& irFilter) const
{
    // A capture record wins over the attached camera even when its filter is 0: the warning is
    // only logged and the 0 is handed on.
    if (const CRawCaptureInfo* capture = CaptureOf(source)) {
        sensorType = capture->GetCCDType();
        irFilter = capture->GetIRFilter();
        // A type 8 capture with filter 0 is logged, while type 7 with filter 0 passes silently
        // because such backs carry no code.
        if (irFilter == 0 && sensorType >= kFirstFilterCodedSensor)
            DebugMessage("Warning! IRFilter is Unknown in CCaptureFlow::%s() ccd=%d", caller, sensorType);
        return;
    }
    // Without a capture record the attached camera's sensor decides; its variant is the filter.
    const bool known = fCameraProxy && fCameraProxy->IsIdentityValid();
    // Both outputs are written on every path; with no camera, or one whose identity is not valid,
    // they become 0.
    sensorType = known ? fCameraProxy->GetIdentity().fSensorType : 0;
    irFilter = known ? fCameraProxy->GetIdentity().fSensorVariant : 0;
}

// The source may be null, in which case the attached camera supplies the sensor and filter. The
// gains depend on the correction's temperature and tint alone, not on the white gains stored for a
// slot.
Matrix3x1 CCaptureFlow::CalculatedGain(const CSourceInfo* source, const CImageCorrection& correction) const
{
    int32_t sensorType = 0, irFilter = 0;
    GetSensorIdentity(source, "CalculatedGain", sensorType, irFilter);
    const CColorTempConversion conversion(sensorType, irFilter);
    return conversion.TemperatureToGains(correction.GetColorTemperature(), correction.GetTint());
}

// Works out temperature and tint from the slot's white gains, but only while the temperature is 0,
// which stands for not set. True means the correction was changed; a temperature already present
// is never overwritten.
bool CCaptureFlow::VerifyColorTemperature(bool previewed)
{
    CImageCorrection* correction = SlotCorrection(previewed);
    if (!correction || correction->GetColorTemperature() != 0)
        return false;
    const CSourceInfo* source = previewed ? fPreviewSource.get() : fCurrentSource.get();
    if (!source)
        return false;
    int32_t sensorType = 0, irFilter = 0;
    GetSensorIdentity(source, "VerifyColorTemperature", sensorType, irFilter);
    const CColorTempConversion conversion(sensorType, irFilter);
    // These are the gains kept for the slot, so they must belong to its present source before this
    // is called.
    const Matrix3x1& gains = previewed ? fPreviewWhiteGains : fCurrentWhiteGains;
    int32_t temperature = 0;
    double tint = 0;
    // The reverse of CalculatedGain, using the same sensor type and filter lookup so that both
    // directions refer to the same sensor.
    conversion.GainsToTemperature(temperature, tint, false, gains[0], gains[1], gains[2]);
    correction->SetColorTemperature(temperature);
    correction->SetTint(tint);
    return true;
}

// Touches only the default setting, and only while its temperature is 0, so a value already there
// stays.
void CCaptureFlow::ApplyForeignColorTemperature()
{
    if (!fPlatformWhiteBalance || !fDefaultSetting)
        return;
    CImageCorrection* correction = fDefaultSetting->GetImageCorrection();
    if (!correction || correction->GetColorTemperature() != 0)
        return;
    // The temperature is taken over as it stands, while the tint is held as a slider value and has
    // to be converted first.
    correction->SetColorTemperature(fCurrentColorTemperature);
    correction->SetTint(TintFromSliderValue(fCurrentTint));
}

CColorTempConversion* CCaptureFlow::GetColorTempConversion() const
{
    return fPixelCorrection ? fPixelCorrection->GetTempConversion() : nullptr;
}

// ---- Records ----

CImageCorrection* CCaptureFlow::SlotCorrection(bool previewed) const
{
    // The two slots keep their adjustments in different places: the previewed file in its setting,
    // the current one in the image data. Either may be missing, so callers must expect null.
    if (previewed)
        return fPreviewSetting ? fPreviewSetting->GetImageCorrection() : nullptr;
    return fImageData ? fImageData->GetImageCorrection() : nullptr;
}

// Fills the record from scratch, reusing the one passed in. Its clarity map and custom white must
// be null or heap objects it owns, since both are deleted here. The purpose is not touched and is
// left to the caller.
void CCaptureFlow::UpdateProcessParams(sProcessParams& record, const CSourceInfo* source,
                                       const CImageCorrection* givenCorrection, const CFileSpec& file,
                                       const CClarifyMap* clarityMap)
{
    // A record is complete in every case: without adjustments it takes those of a new setting.
    std::unique_ptr<CImageCorrection> defaults;
    // Held for the whole function because the reference below may point into it.
    if (!givenCorrection)
        defaults = std::make_unique<CImageCorrection>();
    const CImageCorrection& correction = givenCorrection ? *givenCorrection : *defaults;
    const CRawCaptureInfo* capture = CaptureOf(source);
    // This switch governs exposure, highlight recovery, shadow fill and clarity together; the
    // noise switch below does the same for noise bias, moire removal and colour noise radius.
    // Switched off, each takes its neutral value, 1.0 for exposure and 0 for the others.
    const bool applyEV = correction.GetApplyEV();
    const bool noiseFilter = correction.GetApplyNoiseFilter();

    record.fFileSpec = file;
    record.fWhiteGains = CalculatedGain(source, correction);
    // The copy first: the map given may be the record's own.
    CClarifyMap* map = clarityMap ? new CClarifyMap(*clarityMap) : nullptr;
    delete record.fClarifyMap;
    // A null map leaves the record without one. The record has its own copy, so replacing the
    // slot's map later does not disturb it.
    record.fClarifyMap = map;
    record.fExposure = applyEV ? correction.GetEV() : 1.0;
    record.fColorModel = kColorModeRaw;

    record.fFilmCurve = correction.GetFilmCurve();
    // Without a capture there is nothing to look up, and the as-shot value itself stays in the
    // record.
    if (record.fFilmCurve == kAsShotFilmCurve && capture)
        record.fFilmCurve = capture->GetFilmCurve();
    record.fWorkingSpace = correction.GetColorWorkingSpace();
    record.fNoiseFilterBias = noiseFilter ? correction.GetNoiseFilterBias() : 0;

    // The document is looked up by file spec, not by source, so a source may be present while no
    // document is found.
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
    if (document) {
        record.fIsoGain = document->GetIsoGain();
        record.fAnalogGain = document->GetAnalogGain();
        // Seconds become milliseconds: 0.5 s is stored as 500.
        record.fIntegrationMs = document->GetIntegrationSeconds() * 1000.0;
        double deviation = 0;
        // A document that cannot give a deviation yields 0, unlike a missing document, which
        // yields the fixed 25 below.
        record.fBlackNoise = document->GetBlackStandardDeviation(deviation) ? deviation : 0.0;
    } else {
        DebugLog("raw NULL in CCaptureFlow::UpdateProcessParams()");
        record.fIsoGain = capture ? capture->GetIsoGain() : 1.0;
        record.fAnalogGain = 1.0;
        record.fIntegrationMs = 1000.0;
        record.fBlackNoise = 25.0;
    }

    record.fLensCorrection = correction.GetApplyLensCorrection() ? correction.GetLensCorrection() : 0;

    // Cleared before the conditions are tested, so a record refilled with calibration switched off
    // neither keeps the old white nor points at freed memory.
    delete record.fCustomWhite;
    record.fCustomWhite = nullptr;
    const bool cast = correction.GetApplySceneCastCorrection();
    const bool light = correction.GetApplySceneEqualization();
    if (correction.GetApplySceneCalibration() && (cast || light)) {
        // The copy belongs to the record and is freed by the next fill. It may come back null, and
        // the record then simply has no custom white.
        record.fCustomWhite = CopyCustomWhiteForExport(&correction, capture ? capture->GetCCDType() : 0);
        if (record.fCustomWhite) {
            record.fCustomWhite->fAdjustColors = cast;
            record.fCustomWhite->fAdjustLight = light;
            CopyCwSmlData(gCwSmlHolder, &record.fMicro.fCustomWhiteData);
        }
    }

    record.fVignetteAmount = correction.GetVignetteAmount();
    record.fLensType = correction.GetVLensType();
    record.fLensAperture = correction.GetLensAperture();
    record.fLensDistance = correction.GetVLensDistance();
    record.fMoireRemoval = noiseFilter ? correction.GetMoireRemoval() : 0;
    record.fHighlightRecovery = applyEV ? correction.GetHighlightRecovery() : 0;
    record.fShadowFill = applyEV ? correction.GetShadowFill() : 0;
    record.fClarity = applyEV ? correction.GetClarity() : 0;
    record.fColorNoiseRadius = noiseFilter ? correction.GetColorNoiseRadius() : 0;

    // Emptied first so that refilling does not pile up points, and so the list stays empty when
    // any condition below fails.
    record.fDustPoints.clear();
    const std::vector<CDustPoint>& points = correction.GetDustPoints();
    if (correction.GetApplyDustRemoval() && !points.empty() && capture) {
        const std::string& serial = correction.GetDustSerialNumber();
        // Dust sits on one particular sensor, so points recorded for another back must not be
        // applied. Points without a serial number are accepted for any back.
        if (serial.empty() || serial == GetBackSerialNumberString(capture)) {
            // The points lie on the frame as the capture was turned against the sensor's mounting.
            const float turned = capture->GetRotation() - float(SensorRotationForType(capture->GetCCDType()));
            // Adding 360 keeps the remainder from going negative: a capture at 0 on a sensor
            // mounted at 90 gives -90, then 270, which counts as across.
            const int32_t r = (int32_t(turned) + 360) % 360;
            const bool across = r == 90 || r == 270;
            // A quarter turn swaps the sides: 4000 by 3000 is checked as 3000 wide and 4000 high.
            // Points on the far edge are kept, those beyond it dropped.
            const double width = across ? capture->GetImageHeight() : capture->GetImageWidth();
            const double height = across ? capture->GetImageWidth() : capture->GetImageHeight();
            for (const CDustPoint& point : points)
                if (point.X >= 0 && point.X <= width && point.Y >= 0 && point.Y <= height)
                    record.fDustPoints.push_back(point);
        }
    }

    // Has to come last, because the test reads the gains, exposure, noise bias, custom white,
    // shadow fill and clarity set above.
    record.fFlags = TileFlagsFor(record, correction);
}

// The highlight recovery amount takes no part in the test.
int32_t CCaptureFlow::TileFlagsFor(const sProcessParams& record, const CImageCorrection& correction)
{
    // Gains of 2.0, 1.0 and 1.5 average 1.5 and pass; 3.0, 1.0 and 2.0 average exactly 2.0 and do
    // not.
    const double meanGain = (record.fWhiteGains[0] + record.fWhiteGains[1] + record.fWhiteGains[2]) / 3.0;
    // Every condition must hold for the fallback flag; a single one failing, such as an exposure
    // of 1.1, gives 0.
    const bool simple = record.fExposure <= 1.0 && record.fNoiseFilterBias <= 0 && !record.fCustomWhite &&
                        record.fShadowFill == 0 && record.fClarity == 0 && meanGain < 2.0 &&
                        correction.IsToneNearLinear();
    return simple ? CProcessedTileController::kFallbackFlag : 0;
}

// Without a source the record keeps its earlier contents.
void CCaptureFlow::RefreshProcessParams(bool previewed)
{
    const CSourceInfo* source = previewed ? fPreviewSource.get() : fCurrentSource.get();
    if (!source)
        return;
    sProcessParams& record = previewed ? fPreviewParams : fCurrentParams;
    const CFileSpec file = previewed ? fPreviewFileSpec : fCurrentFileSpec;
    const CClarifyMap* map = previewed ? fPreviewClarifyMap.get() : fCurrentClarifyMap.get();
    UpdateProcessParams(record, source, SlotCorrection(previewed), file, map);
    // Set after the fill, which leaves the purpose alone.
    record.fPurpose = sProcessParams::kPurposePreviewTile;
}

// ---- Clarity maps ----

CClarifyMap* CCaptureFlow::BuildClarifyMap(const CSourceInfo* source, const CImageCorrection* correction,
                                           bool previewed, const Matrix3x1& gains, float& scaleX, float& scaleY,
                                           double toneAmount, double contrastAmount, int32_t& blockWidth,
                                           int32_t& blockHeight, Matrix3x1& outGains)
{
    // The result is owned by this slot and only lent to the caller. Every early return hands back
    // the map already held, possibly null, and leaves all the output parameters unwritten, so
    // callers should initialise them.
    std::unique_ptr<CClarifyMap>& slotMap = previewed ? fPreviewClarifyMap : fCurrentClarifyMap;
    const CFileSpec& file = previewed ? fPreviewFileSpec : fCurrentFileSpec;
    const CRawCaptureInfo* capture = CaptureOf(source);
    if (!capture)
        return slotMap.get();
    const double calibration = capture->GetSensitivityGain();
    const double iso = capture->GetIsoGain();
    const bool applyEV = correction && correction->GetApplyEV();
    const double exposure = applyEV ? correction->GetEV() : 1.0;

    int32_t width = 0, height = 0, tag = 0;
    // The first call passes no buffer and only learns the size; the second one fetches the
    // samples.
    if (!CopyCachedPreview(file, width, height, nullptr, tag) || width <= 0 || height <= 0)
        return slotMap.get();
    // Widened before multiplying: 30000 by 30000 by 3 is 2.7 billion, more than a signed 32-bit
    // product can hold.
    const size_t samples = size_t(width) * size_t(height) * 3;
    // Allocation without exceptions lets a shortage of memory end in the old map instead of a
    // throw.
    std::unique_ptr<uint16_t[]> pixels(new (std::nothrow) uint16_t[samples]);
    if (!pixels || !CopyCachedPreview(file, width, height, pixels.get(), tag, samples))
        return slotMap.get();

    const double sensor = calibration * iso;
    Matrix3x1 mapGains;
    // The recoverer is given the white gains, sensor gain and exposure itself, so the map is built
    // with gains of one; otherwise they would count twice.
    if (applyEV && correction->GetHighlightRecovery() > 0) {
        double white[3];
        gains.Get(white);
        CHighlightRecoverer recoverer(white, double(correction->GetHighlightRecovery()), 0xFFFF, true, nullptr, sensor,
                                      exposure, 0, 0);
        recoverer.Recover(width, height, pixels.get(), false, false);
        mapGains = Matrix3x1(1, 1, 1);
        outGains = mapGains;
    } else {
        Matrix3x1 normalised = gains;
        normalised.NormalizeByMin();
        const double t = exposure * sensor;
        // With exposure 2, calibration 1.5 and ISO gain 4, the factor is 12, so gains of 2, 1 and
        // 1.5 become 24, 12 and 18.
        mapGains = normalised * t;
        // Bit 0 of the cached preview's tag: its samples carry the ISO gain already.
        outGains = (tag & 1) != 0 ? mapGains : normalised * (t / iso);
    }

    // Frees the slot's previous map, so pointers returned by earlier calls are no longer valid.
    // The samples are released when the function ends.
    slotMap.reset(BuildClarifyMapWithScale(pixels.get(), width, height, mapGains, toneAmount, contrastAmount, &scaleX,
                                           &scaleY, nullptr, nullptr));
    blockWidth = kClarifyBlock;
    blockHeight = kClarifyBlock;
    return slotMap.get();
}

// The flow owns its maps: a new map replaces (and frees) the one it held, never itself.
void CCaptureFlow::SetCurrentClarifyMap(CClarifyMap* map)
{
    // Ownership passes to the flow, so the map must come from new and must not be freed by the
    // caller. Null empties the slot.
    if (map != fCurrentClarifyMap.get())
        fCurrentClarifyMap.reset(map);
}

void CCaptureFlow::SetPreviewClarifyMap(CClarifyMap* map)
{
    // The same map must not be given to both slots, as each would free it.
    if (map != fPreviewClarifyMap.get())
        fPreviewClarifyMap.reset(map);
}

// ---- The current capture ----

void CCaptureFlow::UpdateLensCorrection(int32_t lensType, int32_t aperture, double distance)
{
    // Without a lens correction object the values are dropped, not kept for later.
    if (fLensCorrection)
        fLensCorrection->Update(lensType, aperture, distance);
}

int32_t CCaptureFlow::GetCaptureFilmCurve()
{
    // Only files of kind 1 have their capture consulted; any other kind, or a missing capture,
    // gets the default curve.
    const CRawCaptureInfo* capture = fCurrentFileKind == 1 ? CaptureOf(fCurrentSource.get()) : nullptr;
    return capture ? capture->GetFilmCurve() : kDefaultFilmCurve;
}

bool CCaptureFlow::IsNoiseBlurFree() const
{
    // Other kinds count as free without looking at flags, whereas a kind 1 file with no capture
    // counts as not free.
    if (fCurrentFileKind != 1)
        return true;
    const CRawCaptureInfo* capture = CaptureOf(fCurrentSource.get());
    return capture && (capture->GetShotFlags() & kNoiseBlurMark) == 0;
}

bool CCaptureFlow::GetCurrentRawSize(int32_t& width, int32_t& height, int32_t& bytes) const
{
    // The outputs are written only on success, so after false they still hold the caller's values.
    const CRawCaptureInfo* capture = CaptureOf(fCurrentSource.get());
    if (!HasCurrentFile() || fCurrentFileKind != 1 || !capture)
        return false;
    const CRawImageBufferInfo& buffer = capture->GetBufferInfo();
    int64_t w = 0, h = 0, planes = 1;
    // Two or more shots are sized as three full planes of the image; a single shot is one plane
    // covering just the bounding box.
    if (buffer.GetShotCount() >= 2) {
        w = capture->GetImageWidth();
        h = capture->GetImageHeight();
        planes = 3;
    } else {
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        if (!buffer.GetBoundingBox(top, left, bottom, right))
            return false;
        // Right and bottom are exclusive, so left 10 and right 110 give 100. Widening before the
        // subtraction keeps extreme edges from overflowing.
        w = int64_t(right) - left;
        h = int64_t(bottom) - top;
    }
    // A size whose byte count a 32-bit answer cannot hold is no size.
    const int64_t total = planes * w * h * 2;
    // At two bytes a sample, 20000 by 20000 takes 800,000,000 bytes in one plane and fits, but
    // 2,400,000,000 in three and is refused. A zero size passes with 0 bytes.
    if (w < 0 || h < 0 || total > std::numeric_limits<int32_t>::max())
        return false;
    width = int32_t(w);
    height = int32_t(h);
    bytes = int32_t(total);
    return true;
}
