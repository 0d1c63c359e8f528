// The capture flow's capture: the pixel correction and the preview target are readied, the camera
// proxy captures into a new raw file, and the flow completes that file (capture setting, metadata
// template, GPS fix, film curve, corrected preview, dust points, crop) and makes it the current
// file when it is to be shown. Every outcome reaches the photographer as at most one alert of the
// message catalogue.
#include "UCaptureFlow.h"

#include "UCameraImage.h"
#include "UCameraPixelCorrection.h"
#include "UCameraPreviewCorrection.h"
#include "UCameraProxy.h"
#include "UCaptureSequencer.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UGPSHelper.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "ULensCorrectionBase.h"
#include "UMessageFactory.h"
#include "UMetaCollection.h"
#include "UPreferences.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawImageBuffer.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "USensorTables.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UThumbnailHandler.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The stored numbers of the image status alerts for statuses 8 to 14 (the key index plus 1).
constexpr int32_t kImageStatusNumbers[] = {2, 1, 0, 0, 0, 3, 4};
// Status 8 is entry 0 and status 14 is entry 6. A stored 0 means that the status has no alert.
// Status 13, for instance, finds 3, and the alert call subtracts one to show index 2 of the
// "ImageStatus" group.
constexpr int32_t kFirstImageStatus = 8;
// The stored numbers of the capture error alerts for results -24 to 2.
constexpr int32_t kCaptureErrorNumbers[] = {15, 14, 0, 0, 0, 0, 0, 9, 8, 0, 12, 0, 0, 0,
                                            0,  7,  6, 0, 5, 4, 3, 2, 11, 1, 0, 0, 10};
// The table has 27 entries, one for each result from -24 to 2, so adding or removing one shifts
// the meaning of those after it. Result -4 is entry 20 and finds 3; result -1 is entry 23 and
// finds 1.
constexpr int32_t kFirstCaptureResult = -24;

// The silent failure: no alert, and the capture's placeholder stays.
constexpr int32_t kSilentFailure = -16;
// The camera is busy: its own message while the flow knows it, else the silent one's.
constexpr int32_t kCameraBusyResult = -4;
// What a written KV file answers.
constexpr int32_t kKVFileWritten = 0x00C80004;
// What the sequencer hears of a failed capture.
constexpr int32_t kSequenceCaptureFailed = int32_t(0x80C80001);
// The service key's marker for a value that is absent.
constexpr double kNoServiceValue = -4711;

// The dark-preview test: the margin left out on every side, the sizes it applies to and the
// levels a dark pixel stays within.
constexpr int32_t kDarkMargin = 10;
// Twice the margin plus one: at 21 pixels a side, leaving out 10 at each edge still leaves one
// pixel to test.
constexpr int32_t kDarkSmallest = 21;
constexpr int32_t kDarkLargest = 4999;
// The first level that is no longer dark: a sample of 499 still counts as dark, a sample of 500
// does not.
constexpr uint16_t kDarkLevel = 500;

// True for the two capture types whose full image is twice the preview target's width and height.
// CompleteCapture uses it to set the image size of the current file.
bool IsDoubleSizeCapture(int32_t captureType)
{
    return captureType == 2 || captureType == 7;
}

// The largest sides asked of the document for its stored preview's size: the size itself is
// checked against the capture preview buffer afterwards.
constexpr int32_t kPreviewSideLimit = 0x7FFF;

bool FitsCapturePreview(int32_t width, int32_t height)
{
    // The signs are tested before the casts, since two negative sides would otherwise multiply to
    // a small positive area (-1 by -1 gives 1). The product is taken in 64 bits so that large
    // sides cannot overflow it.
    return width > 0 && height > 0 && uint64_t(width) * uint64_t(height) <= uint64_t(CImageData::kPreviewPixels);
}

// One value of a service key line; kNoServiceValue when the line or its number is missing.
double ServiceValue(const char* keyword)
{
    double value = kNoServiceValue;
    // The marker is returned again when nothing was read, whatever the reader may have left in the
    // value. As -4711 lies outside the ranges accepted for TEMP and TINT, callers need no separate
    // test for a missing line.
    return ReadServiceNumbers(keyword, &value, 1) > 0 ? value : kNoServiceValue;
}

}   // namespace

// ---- Message tables ----

int32_t CCaptureFlow::GetImageStatusNumber(int32_t status)
{
    const int32_t index = status - kFirstImageStatus;
    // A status outside the table counts as one without an alert, so an unknown number from the
    // camera cannot read past the array.
    if (index < 0 || index >= int32_t(std::size(kImageStatusNumbers)))
        return 0;
    return kImageStatusNumbers[index];
}

// Gives the one-based alert number for a capture result, or 0 when there is nothing to tell.
// Result 0, a success, falls on a 0 entry, and results below -24 or above 2 are answered with 0
// before the table is read.
int32_t CCaptureFlow::GetCaptureErrorNumber(int32_t result)
{
    const int32_t index = result - kFirstCaptureResult;
    if (index < 0 || index >= int32_t(std::size(kCaptureErrorNumbers)))
        return 0;
    return kCaptureErrorNumbers[index];
}

// ---- Geometry and the preview target ----

void CCaptureFlow::ApplyCaptureGeometry(int32_t mode)
{
    // The sensor geometry follows the capture type held by the image description, not the flow's
    // own fCaptureType. It is updated before UpdatePreviewTarget asks the proxy for its preview
    // size.
    if (fCameraProxy && fImageData && fImageData->GetImageDescription())
        fCameraProxy->UpdateSensorGeometry(fImageData->GetImageDescription()->GetCaptureType());
    UpdatePreviewTarget(mode);
}

// Reads the preview size from the proxy, derives the reduction factor and hands both the factor
// and the callback back to the proxy. The stored width and height are needed later too:
// CompleteCapture computes the current file's image size from them.
void CCaptureFlow::UpdatePreviewTarget(int32_t mode)
{
    if (!fCameraProxy)
        return;
    fCameraProxy->GetPreviewSize(fPreviewWidth, fPreviewHeight);
    const int32_t sizeIndex = gPreferences ? gPreferences->GetNewPreviewSize25() : 0;
    // The longer side decides the factor, so a portrait and a landscape preview of the same
    // dimensions are reduced alike.
    fPreviewFactor = PreviewFactorFor(std::max(fPreviewWidth, fPreviewHeight), sizeIndex);
    fCameraProxy->SetPreviewTarget(fPreviewCallback, fPreviewCallbackData, fPreviewFactor, mode);
}

// ---- Service keys and the capture setting ----

bool CCaptureFlow::ApplyServiceKeyOverrides(CImageCorrection* correction)
{
    if (!correction)
        return false;
    bool applied = false;
    if (ReadServiceKeyword("REPRODUCTION")) {
        correction->SetColorModel(1);
        correction->SetApplyCM(true);
        applied = true;
    }
    // The bounds are inclusive and the value is cut to a whole number afterwards, so 5500.9 is set
    // as 5500. A value outside them leaves the correction's temperature as it was and does not
    // count as applied.
    const double temperature = ServiceValue("TEMP");
    if (temperature >= 2000 && temperature <= 50000) {
        correction->SetColorTemperature(int32_t(temperature));
        applied = true;
    }
    const double tint = ServiceValue("TINT");
    if (tint >= -100 && tint <= 100) {
        // The key holds a slider position, which has to be converted before the correction can
        // take it as a tint. Zero is a valid position and is applied like the others.
        correction->SetTint(TintFromSliderValue(int32_t(tint)));
        applied = true;
    }
    return applied;
}

// Stores the adjustments in force at the capture as a setting of the document and makes setting 0
// current. CompleteCapture later edits setting 0 to give it the crop and the validated dust
// points, so this has to run first.
void CCaptureFlow::RecordCaptureSetting(CRawImageFile* document, bool setApproval)
{
    if (!document)
        return;
    auto entry = std::make_unique<CHistoryEntry>();
    entry->SetAction(1);
    if (fImageData) {
        std::string name = fImageData->GetSetupName();
        // A trailing plus tells that the adjustments were changed after the named setup was
        // chosen. Unsaved adjustments without a setup name leave the name empty rather than a lone
        // plus.
        if (!name.empty() && fImageData->IsModified())
            name += "+";
        entry->SetName(name);
        fImageData->MakeImageSetting(entry.get(), nullptr, nullptr);
        entry->SetInfo(fImageData->GetDisplayName(true));
    }
    // The time is taken once so that the setting and the document carry exactly the same moment.
    const CDateTime now = GetCurrentDateTime();
    entry->SetCreated(now);
    document->SetCaptureDateTime(now);
    // The release gives up ownership to the document; the entry must not be used here after this
    // call.
    document->AddSetting(entry.release(), -1);
    document->SetCurrentSettingIndex(0);
    if (setApproval && fCameraProxy && fCameraProxy->GetBackType() <= 14) {
        const int32_t level = gPreferences ? gPreferences->GetDefaultApprovalLevel() : 0;
        // A preferred level of 3 is stored as 0; other levels are stored unchanged. Without
        // preferences the level is 0.
        document->SetApproval(level == 3 ? 0 : level);
    }
}

// ---- The capture ----

int32_t CCaptureFlow::Capture(int32_t captureType, bool* shown)
{
    // The caller may pass null for the shown flag; the local then takes its place, so the steps
    // below can write through a reference without testing it.
    bool shownStore = false;
    bool& shownFlag = shown ? *shown : shownStore;
    // The clock is read before any question to the photographer or disk check, so the time given
    // to EndCaptureTiming spans the whole call. It is reported for failed captures as well.
    const uint32_t start = fCameraProxy ? CCameraProxy::ClockMilliseconds() : 0;
    const int32_t result = CaptureAndComplete(captureType, shownFlag);
    if (fCameraProxy)
        fCameraProxy->EndCaptureTiming(start);
    return result;
}

// Decides whether and where the capture goes, runs it and turns its outcome into alerts and
// browser updates. The file itself is handled by ReceiveCapture, which is skipped when the disk
// check fails; that check's result then goes through the same error table.
int32_t CCaptureFlow::CaptureAndComplete(int32_t captureType, bool& shown)
{
    // The debug key can redirect a type 1 capture: 6 makes it type 7 and 16 makes it type 2, while
    // other values leave it at 1. This comes first so that the geometry, the crop reset and the
    // proxy see the same type.
    if (captureType == 1 && IsDebugKeySet("ForceMicro")) {
        const int32_t force = gDebugManager ? gDebugManager->GetKeyIntValue("ForceMicro") : 0;
        if (force == 6)
            captureType = 7;
        else if (force == 16)
            captureType = 2;
    }
    shown = true;
    std::string errorText;
    bool dontShow = false;
    int32_t imageStatus = 0;

    // Whether the capture may take the current file's place.
    bool asked = false, refused = false;
    // Two flags keep three cases apart: the photographer agreed, the photographer refused, or no
    // question could be asked. The last leaves both false and is settled below by comparing file
    // specs.
    if (CanShowCaptureAlert()) {
        asked = AskToSaveChanges();
        refused = !asked;
    }
    // The folder subscription is suspended while the capture is written under its hidden name and
    // renamed. The answer is kept so that a folder which was not being watched is not subscribed
    // afterwards.
    const bool watching = fThumbnailHandler && fThumbnailHandler->UnsubscribeFolder() != 0;

    // Has to be noted here, because ReceiveCapture passes type 3 to the camera as type 0 and the
    // difference is then gone.
    fTypeThreeCapture = captureType == 3;
    // Clears the crop edges when the capture enters or leaves type 2 or type 7: going from 0 to 2
    // or from 2 to 7 does so, going from 0 to 1 does not. The test needs the previous type, so
    // fCaptureType may be updated only after it.
    if ((captureType == 2) != (fCaptureType == 2) || (captureType == 7) != (fCaptureType == 7))
        if (CImageDescription* description = fImageData ? fImageData->GetImageDescription() : nullptr)
            description->SetCropEdges(0, 0, 0, 0);

    if (CRawImageFile* pending = fThumbnailHandler ? fThumbnailHandler->GetFirstPendingCapture() : nullptr) {
        // A capture already waiting in the browser provides the file name; a new name is made only
        // when there is none. Text from making that name is held back and shown after a successful
        // capture.
        fCaptureSpec = pending->GetFileSpec();
    } else if (fThumbnailHandler) {
        fThumbnailHandler->MakeCaptureFileSpec(fCaptureSpec, 1);
        errorText = fThumbnailHandler->AlertText();
    }

    // Consent is enough to show the capture. If no question was asked, it is shown only when its
    // file is the flow's capture source; a refusal rules it out even then.
    const bool toShow = asked || (!refused && fCaptureSpec == fCaptureSourceSpec);
    fCaptureType = captureType;
    ApplyCaptureGeometry(toShow ? 2 : 0);

    int32_t result = CheckDiskSpace();
    if (result == 0)
        result = ReceiveCapture(captureType, toShow, shown, dontShow, imageStatus);

    // Resumed before the returns below, so that a failed or silent capture does not leave the
    // folder unwatched.
    if (watching)
        fThumbnailHandler->SubscribeFolder();
    // A capture that failed became nothing, so it is not reported as shown.
    if (result != 0)
        shown = false;

    if (result == kSilentFailure)
        return kSilentFailure;
    int32_t number = GetCaptureErrorNumber(result);
    // A busy result the flow does not know of is returned as -16, yet it still raises an alert:
    // entry -16 holds 8, so index 7 is shown. With fCameraBusy set, -4 finds 3 and index 2 is
    // shown. The change comes after the early return on purpose, since a result that was -16 from
    // the start shows nothing.
    if (result == kCameraBusyResult && !fCameraBusy) {
        number = GetCaptureErrorNumber(kSilentFailure);
        result = kSilentFailure;
    }
    if (result == 0) {
        if (const int32_t status = GetImageStatusNumber(imageStatus); status > 0 && gMessageFactory)
            gMessageFactory->ShowAlert("ImageStatus", status - 1);
        if (fThumbnailHandler) {
            fThumbnailHandler->UpdateThumbnail(fCaptureSpec, false, false);
            // When the capture is shown, CompleteCapture has already made fCurrentFileSpec the
            // capture's spec, so the mark lands on the new file.
            if (shown)
                fThumbnailHandler->SetCurrentMark(fCurrentFileSpec);
        }
        fCurrentSettingIndex = 0;
        if (!errorText.empty() && gMessageFactory)
            gMessageFactory->ShowAlertText(errorText);
        if (fImageData && gSetupHandler)
            fImageData->ApplySetupToImageData(gSetupHandler->GetCurrentSettingId(), nullptr, nullptr);
        RefreshBrowser(-1, false);
        return 0;
    }
    // Table numbers start at 1 because 0 stands for no alert, while the message group counts from
    // 0.
    if (number > 0 && gMessageFactory)
        gMessageFactory->ShowAlert("CaptureError", number - 1);
    return result;
}

// Chooses the white balance for the capture and gives the resulting gains to the camera. It reads
// the correction's temperature and tint, so the service key overrides must be applied before it.
void CCaptureFlow::PrepareCaptureColor()
{
    if (fImageData)
        fImageData->SetPreviewGained(true);
    if (!fPixelCorrection || !fCameraProxy)
        return;
    fPixelCorrection->SetCameraType(fCameraProxy->GetIdentity().fSensorType, fCameraProxy->GetIdentity().fSensorVariant);
    fPixelCorrection->SetEnabled(true);
    fPixelCorrection->SetExposureGain(fCameraProxy->GetCaptureGain(-1));

    const CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    // A temperature below 1 means that the correction sets none. The gains kept in the preferences
    // are used instead, and 5000 with no tint if those are missing too.
    if (correction && correction->GetColorTemperature() >= 1) {
        const bool highlight = correction->GetApplyEV() && correction->GetHighlightRecovery() > 0;
        fPixelCorrection->SetColorTemperature(correction->GetColorTemperature(), highlight, correction->GetTint());
    } else {
        double gains[3] = {0, 0, 0};
        if (gPreferences)
            gPreferences->GetCameraGains(gains[0], gains[1], gains[2]);
        // The first gain alone tells whether gains were stored: without preferences it stays 0 and
        // fails the test, which also keeps a near-zero gain out of the correction.
        if (gains[0] >= 0.1)
            fPixelCorrection->SetGains(gains[0], gains[1], gains[2]);
        else
            fPixelCorrection->SetColorTemperature(5000, false, 0);
    }
    // The gains are read back from the pixel correction, so the camera gets the same triple
    // whichever branch set it. Storing them in the preferences lets a later capture without a
    // temperature reuse the balance of this one.
    const Matrix3x1& gains = fPixelCorrection->GetGains();
    fCameraProxy->SetColorBalance(gains[0], gains[1], gains[2]);
    if (gPreferences)
        gPreferences->SetCameraGains(gains[0], gains[1], gains[2]);
}

// Runs the camera and opens the hidden file it wrote, then either completes that file or removes
// it. The shown flag leaves here as the wish to show, even after a failure; CaptureAndComplete
// clears it when the result is not 0.
int32_t CCaptureFlow::ReceiveCapture(int32_t captureType, bool toShow, bool& shown, bool& dontShow,
                                     int32_t& imageStatus)
{
    CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    ApplyServiceKeyOverrides(correction);

    // The camera gets type 3 as type 0; fTypeThreeCapture keeps the difference for the flow.
    const int32_t effectiveType = captureType == 3 ? 0 : captureType;
    const bool flowProgress = effectiveType == 0 || effectiveType == 1 || effectiveType == 2 || effectiveType == 7;
    CProgress* progress = flowProgress ? fProgress : (fImageData ? fImageData->GetProgress() : nullptr);

    PrepareCaptureColor();

    // Stays in force when there is no camera proxy, so that such a capture ends with the alert for
    // -1 instead of passing as a success.
    int32_t result = -1;
    if (fCameraProxy) {
        const bool multiShot = effectiveType == 1;
        // Cancel clicks are passed on only while a type 1 capture runs; the setting is taken back
        // right after the call, whatever its result.
        if (multiShot && progress)
            progress->SetPassCancelClicks(true);
        const int32_t flashDelay = gPreferences ? gPreferences->GetFlashDelay() : 0;
        result = fCameraProxy->Capture(effectiveType, PartialCaptureSpec(fCaptureSpec), &dontShow, progress,
                                       flashDelay, &imageStatus);
        if (multiShot && progress)
            progress->SetPassCancelClicks(false);
        // When the camera measured a balance itself, it is converted back to a temperature and
        // tint and stored in the correction. This must precede RecordCaptureSetting, so that the
        // setting saved with the file describes the measured balance and not the one chosen
        // beforehand.
        if (fCameraProxy->HasMeasuredColorBalance() && correction && fPixelCorrection &&
            fPixelCorrection->GetTempConversion()) {
            double balance[3] = {1, 1, 1};
            fCameraProxy->GetColorBalance(balance);
            int32_t temperature = 0;
            double tint = 0;
            fPixelCorrection->GetTempConversion()->GainsToTemperature(temperature, tint, false, balance[0], balance[1],
                                                                      balance[2]);
            correction->SetColorTemperature(temperature);
            correction->SetTint(tint);
        }
    }

    // The camera writes the capture under a hidden name beside its own; it takes its own name
    // only once its previews are in it.
    const CFileSpec partial = PartialCaptureSpec(fCaptureSpec);
    // The document is created after a failure as well, because its unique ID is needed to remove
    // the waiting placeholder.
    auto document = std::make_unique<CRawImageFile>(partial, false, 0);
    RecordCaptureSetting(document.get(), true);

    // Kept before the flow's own decision is merged in. CompleteCapture can then tell a capture
    // hidden by the proxy, which it does not open, from one merely not made current, which it
    // does.
    const bool proxyHides = dontShow;
    if (!toShow)
        dontShow = true;
    shown = !dontShow;
    if (fCaptureSequencer)
        fCaptureSequencer->CaptureFinished(result == 0 ? 0 : kSequenceCaptureFailed);

    if (result == 0) {
        CompleteCapture(*document, shown, proxyHides);
    } else {
        // A failed capture that was to be shown leaves no current source behind: its record is
        // dropped and the preview size becomes 0 by 0.
        if (toShow) {
            fCurrentSource.reset();
            fCurrentPreviewWidth = fCurrentPreviewHeight = 0;
            fCameraHorizon = 360.0;
        }
        // Here an unknown busy state is still -4, so its placeholder is removed; only a result
        // that is -16 at this point keeps it.
        if (result != kSilentFailure && fThumbnailHandler) {
            fThumbnailHandler->RemovePendingCapture(document->GetImageUniqueID());
            fThumbnailHandler->UpdateThumbnail(fCaptureSpec, false, true);
        }
        // The document is destroyed before the deletion, so that it no longer holds the file that
        // is about to go.
        document.reset();
        if (gStreamFactory)
            gStreamFactory->DeleteFile(partial);
    }
    document.reset();
    if (shown && fProgress)
        fProgress->Stop();
    return result;
}

// Finishes the hidden file in a fixed order: adjustments and metadata, preview, write, rename, and
// only then the flow's own state. The later steps open the file under its final name, so they must
// stay after the rename.
void CCaptureFlow::CompleteCapture(CRawImageFile& document, bool shown, bool proxyHides)
{
    CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    CImageDescription* description = fImageData ? fImageData->GetImageDescription() : nullptr;
    CSourceInfo* source = document.GetSourceInfo();
    CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    const int32_t sensorType = fCameraProxy ? fCameraProxy->GetIdentity().fSensorType : 0;

    // The stitched backs' border, which their frames do not fill evenly.
    if (description && description->HasNoRelativeCrop() && gPreferences && gPreferences->GetAutoCropRQD() &&
        (sensorType == 12 || sensorType == 14) && HasSettingsBlockBit6(source)) {
        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        // The crop goes into the live description and into setting 0 as well, because that setting
        // was recorded before the crop was known and would otherwise lack it.
        const tRelativeCrop crop = CImageDescription::AutoCropRect(2, width, height);
        description->SetRelativeCrop(crop);
        if (CImageSetting* first = document.GetSetting(0))
            if (CImageDescription* own = first->GetImageDescription())
                own->SetRelativeCrop(crop);
    }

    if (correction && !correction->GetDustPoints().empty()) {
        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        const int32_t rotation = document.GetRelativeOrientation();
        const std::string serial = GetBackSerialNumberString(capture);
        // The file's own dust points are checked against this capture's size, rotation and back
        // serial number in every case. The live correction is checked only if the capture is
        // shown, as it otherwise still belongs to another image.
        if (CImageSetting* first = document.GetSetting(0))
            if (CImageCorrection* own = first->GetImageCorrection())
                own->ValidateDustPoints(width, height, rotation, serial, false);
        if (shown)
            correction->ValidateDustPoints(width, height, rotation, serial, false);
    }

    UpdatePreviewTarget(2);
    ApplyMetadataTemplate(&document, true);

    // Without a correction the curve is 2, and a 4 is stored as 2 also. The settled value goes to
    // the capture record and to StoreFilmCurve, before the source information is written below.
    int32_t filmCurve = correction ? correction->GetFilmCurve() : 2;
    if (filmCurve == 6)
        DebugMessage("CCaptureFlow::Capture() filmCurve in imageCorr %d", filmCurve);
    if (filmCurve == 4)
        filmCurve = 2;
    if (capture)
        capture->fFilmCurve = filmCurve;
    StoreFilmCurve(document, filmCurve);

    document.KeepOpenForWrite();
    WriteCaptureGPS(document);

    document.SetPreviewGainFlag(true);
    document.WriteSourceInfo(nullptr);

    // The first read passes no buffer and asks just for the size, with the limits as input. A
    // failure is turned into 0 by 0, which skips the preview steps that follow.
    int32_t w = kPreviewSideLimit, h = kPreviewSideLimit;
    bool marked = false;
    if (document.ReadUngainedPreview(nullptr, w, h, marked, false, false) != 0)
        w = h = 0;
    // The size is the file's word: a preview the capture preview buffer cannot hold is not read.
    bool previewRead = false;
    if ((w > 0 || h > 0) && !FitsCapturePreview(w, h)) {
        DebugMessage("CCaptureFlow::Capture - a preview of %d x %d pixels in %s is refused", w, h,
                     fCaptureSpec.GetPath().c_str());
        w = h = 0;
    }
    uint16_t* target = fImageData ? fImageData->GetPreviewBuffer() : nullptr;
    // The stored preview is read only when the proxy has no camera. With one, the preview buffer
    // is used as it stands.
    if (w > 0 && h > 0 && target && fCameraProxy && !fCameraProxy->GetCamera()) {
        int32_t rw = w, rh = h;
        // The second read must succeed and give the size found by the first, since everything
        // after it counts samples by that size.
        previewRead = document.ReadUngainedPreview(target, rw, rh, marked, false, false) == 0 && rw == w && rh == h;
        if (!previewRead)
            DebugMessage("CCaptureFlow::Capture - the preview of %s could not be read", fCaptureSpec.GetPath().c_str());
        CRawImageBuffer* buffer = fCameraImage ? fCameraImage->GetRawBuffer() : nullptr;
        if (buffer)
            buffer->SetRotation(document.GetOrientation());
        uint16_t* store = nullptr;
        int32_t bw = 0, bh = 0;
        if (buffer)
            buffer->GetPreview(store, bw, bh);
        // The raw buffer keeps its own dimensions, so the copy is made only when they match
        // exactly. Each pixel has three samples: 1000 by 750 pixels are 2,250,000 values.
        if (previewRead && store && bw == w && bh == h)
            std::copy(target, target + size_t(w) * size_t(h) * 3, store);
        else
            DebugMessage("preview size does not match");
    }

    // Comes before the preview correction is built, which takes the same correction object.
    ApplyManualLens(&document, correction);
    CCameraPreviewCorrection previewCorrection(fImageData, correction, fImageData ? fImageData->GetColorManager() : nullptr,
                                               source, 0, document.GetIsoGain());

    if (w < 1 || h < 1) {
        DebugMessage("loadedWidth=%d loadedHeight=%d", w, h);
    } else if (target) {
        const size_t samples = size_t(w) * size_t(h) * 3;
        // The corrected pixels get a buffer of their own. The delivered ones must stay unchanged
        // in the target for the dark test and as the fallback for the preview cache.
        auto corrected = std::make_unique<uint16_t[]>(samples);
        // If the correction cannot be done, the delivered pixels are written instead, so the file
        // still gets a preview.
        if (!previewCorrection.Correct(target, corrected.get(), w, h))
            std::copy(target, target + samples, corrected.get());
        fLastCaptureId = document.GetImageUniqueID();
        const int32_t recordCurve = capture ? capture->fFilmCurve : 0;
        const int32_t documentCurve = document.GetFilmCurve();
        // Dark as the camera delivered it: the adjustments may lift a dark capture's preview.
        if (IsDarkPreview(target, w, h)) {
            DebugMessage("CCaptureFlow::Capture(%d_%d) dark preview (%d x %d)", int32_t(fLastCaptureId >> 32),
                         int32_t(uint32_t(fLastCaptureId)), w, h);
            DebugMessage("  isoGain=%d dontShowPreview=%c filmCurve=%d(%d, %d)", int32_t(document.GetIsoGain()),
                         shown ? 'F' : 'T', filmCurve, recordCurve, documentCurve);
        } else if (filmCurve != recordCurve || filmCurve != documentCurve) {
            DebugMessage("CCaptureFlow::Capture() filmCurve changed %d %d", recordCurve, documentCurve);
        }
        document.WritePreview(true, corrected.get(), w, h, false);
    }
    // A capture written from its raw header (a tethered conversion) holds the conversion's 16-bit
    // preview and takes no other: its 8-bit preview and thumbnail are rendered with the capture's
    // adjustments, as an import renders them, for the exports and the browser that read them.
    if (int32_t pw = 0, ph = 0; document.GetRawHeader() && !document.GetPreviewSize(false, pw, ph) &&
                                document.UpdateThumbnails(correction, description, fImageData) != 0)
        DebugMessage("CCaptureFlow::Capture - no 8-bit preview was rendered for %s", fCaptureSpec.GetPath().c_str());

    document.CollectMetadata(nullptr, 0, 0);
    // A failed write is logged and does not stop the capture: the file is still renamed and, when
    // shown, made current.
    if (document.Write() != 0)
        DebugMessage("CCaptureFlow::Capture - %s was not written", fCaptureSpec.GetPath().c_str());
    GiveCaptureItsName(document);

    if (fCameraProxy) {
        const CFileSpec kvFile(fCaptureSpec);
        if (fCameraProxy->WriteKV(kvFile) == kKVFileWritten)
            OpenFile(kvFile);
    }

    if (shown) {
        // The write may have built the document's record anew.
        source = document.GetSourceInfo();
        // A copy is kept because the document, which owns the record, is destroyed when
        // ReceiveCapture ends.
        fCurrentSource = source ? std::make_unique<CSourceInfo>(*source) : nullptr;
        fCaptureSource.reset();
        fCurrentFileKind = 1;
        fCurrentPreviewWidth = w;
        fCurrentPreviewHeight = h;
        fCameraHorizon = document.GetCameraHorizon();
        if (fCameraProxy) {
            fSensorType = fCameraProxy->GetIdentity().fSensorType;
            fSensorVariant = fCameraProxy->GetIdentity().fSensorVariant;
        }
        // With a preview target of 1000 by 750, a type 7 capture is recorded as 2000 by 1500 and a
        // type 0 capture as 1000 by 750.
        const int32_t scale = IsDoubleSizeCapture(fCaptureType) ? 2 : 1;
        fImageWidth = fPreviewWidth * scale;
        fImageHeight = fPreviewHeight * scale;
        fCapturePending = true;
        // Must be set before the preview is cached and the file opened below, as both take their
        // path from it.
        fCurrentFileSpec = fCaptureSpec;
        fPreviewColorTemperature = 0;
        fPreviewTint = 0;
        if (fImageData)
            fDefaultSetting.reset(fImageData->MakeImageSetting(nullptr, nullptr, nullptr));
        fLensCorrection = correction ? std::make_unique<CLensCorrectionBase>(&document, correction->GetVLensType(),
                                                                              correction->GetLensAperture(),
                                                                              correction->GetVLensDistance())
                                     : std::make_unique<CLensCorrectionBase>(&document, -1, -1, -1.0);
        ReloadCurrentFile();
        if (fPixelCorrection)
            fCurrentWhiteGains = fPixelCorrection->GetGains();
        // The capture's own pixels are offered as a fallback only if they were read from this
        // file; otherwise null is passed and the raw buffer has to provide them.
        CachePreviewOfCapture(w, h, previewRead ? target : nullptr);
        OpenFile(fCurrentFileSpec);
    } else if (!proxyHides) {
        OpenFile(fCaptureSpec);
    }
}

// The hidden name in the capture's folder that a capture is written under until it is complete.
CFileSpec CCaptureFlow::PartialCaptureSpec(const CFileSpec& capture)
{
    // A capture whose actual name is A001.raw becomes .A001.raw in the same folder. The result
    // depends on the capture's spec alone, so the separate calls for the camera and the document
    // name the same file.
    CFileSpec folder(capture.GetFolderPath().c_str());
    folder.Append(("." + capture.ActualName(true)).c_str());
    CFileSpec partial(capture);
    partial.SetPath(folder.GetPath());
    return partial;
}

// The complete capture from its hidden name to its own; the rename never replaces a file there.
void CCaptureFlow::GiveCaptureItsName(CRawImageFile& document)
{
    const CFileSpec partial = document.GetFileSpec();
    CFileSpec renamed;
    const int32_t code =
        gStreamFactory ? gStreamFactory->RenameFile(partial, fCaptureSpec.ActualName(true), &renamed) : -1;
    // An empty new path counts as a failure even with code 0, and a missing stream factory gives
    // -1. The document then keeps its hidden name, matching where the file still is.
    if (code != 0 || renamed.GetPath().empty()) {
        DebugMessage("CCaptureFlow::Capture - %s could not be named %s (%d)", partial.GetPath().c_str(),
                     fCaptureSpec.GetPath().c_str(), code);
        return;
    }
    document.SetFileSpec(fCaptureSpec);
}

// The raw buffer's preview (the capture's own when the raw buffer holds none of its size) into
// the preview cache under the current file's path.
void CCaptureFlow::CachePreviewOfCapture(int32_t width, int32_t height, const uint16_t* fallback)
{
    if (!fPreviewCache || width < 1 || height < 1)
        return;
    uint16_t* store = nullptr;
    int32_t bw = 0, bh = 0;
    CRawImageBuffer* buffer = fCameraImage ? fCameraImage->GetRawBuffer() : nullptr;
    if (buffer)
        buffer->GetPreview(store, bw, bh);
    // The raw buffer's preview wins whenever it has a size, and its dimensions then replace those
    // passed in. With neither source both pointers are null, and the check below ends the call.
    const uint16_t* pixels = store && bw > 0 && bh > 0 ? store : fallback;
    if (pixels == store) {
        width = bw;
        height = bh;
    }
    // Checked again because the size may now be the raw buffer's and not the one tested when the
    // capture's preview was read.
    if (!pixels || !FitsCapturePreview(width, height))
        return;
    uint16_t* copy = const_cast<uint16_t*>(pixels);
    fPreviewCache->AddItem(fCurrentFileSpec.GetFullPath(), uint32_t(width), uint32_t(height), &copy, 1, 3, false);
}

// The document's raw header takes the curve; the maker-note entry the transfer wrote is
// rewritten in place, as the tree's write leaves the raw header's entries alone.
void CCaptureFlow::StoreFilmCurve(CRawImageFile& document, int32_t filmCurve)
{
    CRawTiffHeader* header = document.GetRawHeader();
    int32_t stored = 0;
    // The old value is read before SetFilmCurve, which could change what the header reports.
    const bool existed = header && header->GetIntegerTag(kMakerNoteIfd, kFilmCurveMaker, stored);
    // The entry is rewritten only if the curve was accepted, the entry was there already and its
    // value differs. A stored 2 with a new curve of 2 leaves the file untouched here. Passing this
    // test also proves that the header is not null.
    if (!document.SetFilmCurve(filmCurve) || !existed || stored == filmCurve)
        return;
    CRawImageFile::CTempOpen open(&document, false);
    CRawTiffIFD* makerNote = header->GetIFD(kMakerNoteIfd);
    if (open.Failed() || !document.GetStream() || !makerNote || !makerNote->RewriteEntries(*document.GetStream()))
        DebugMessage("CCaptureFlow::Capture - the film curve of %s was not written", fCaptureSpec.GetPath().c_str());
}

// Writes the camera's fix when it has GPS data, else the flow's own valid fix. If the camera
// reports data but its stack yields no fix, nothing is written and the flow's fix is not used in
// its place.
void CCaptureFlow::WriteCaptureGPS(CRawImageFile& document)
{
    if (!fCameraProxy)
        return;
    if (!fCameraProxy->HasGPSData()) {
        if (!fCaptureGPS.fValid)
            return;
        CImageFileDirectory* tree = document.GetImageFileDirectory();
        CImageFileDirectory* first = tree ? tree->GetFirstDirectory() : nullptr;
        // A position already in the first directory is kept; the flow's fix only fills a gap.
        if (first && first->FindTag(kTagGPS))
            return;
        document.WriteGPS(fCaptureGPS.fLatitude, fCaptureGPS.fLongitude, fCaptureGPS.fAltitude);
        return;
    }
    tGPSHelperData fix;
    CGPSStack* stack = fCameraProxy->GetGPSStack();
    if (stack && stack->Pop(fix))
        document.WriteGPS(fix.fLatitude, fix.fLongitude, fix.fAltitude);
}

// Dark means that each sample inside the margin is below the level. One bright pixel ends the
// search, so ordinary captures are usually answered quickly. A missing buffer or a side outside 21
// to 4999 is answered as not dark.
bool CCaptureFlow::IsDarkPreview(const uint16_t* rgb, int32_t width, int32_t height)
{
    if (!rgb || width < kDarkSmallest || width > kDarkLargest || height < kDarkSmallest || height > kDarkLargest)
        return false;
    // Both loops run from 10 to the side less 11. A side of 100 tests 10 to 89, and a side of 21
    // tests position 10 alone.
    for (int32_t y = kDarkMargin; y <= height - kDarkMargin - 1; ++y)
        for (int32_t x = kDarkMargin; x <= width - kDarkMargin - 1; ++x) {
            const uint16_t* pixel = rgb + (size_t(y) * size_t(width) + size_t(x)) * 3;
            // One channel is enough to clear the preview: 499, 499, 499 is dark, while 0, 0, 500
            // is not.
            if (pixel[0] >= kDarkLevel || pixel[1] >= kDarkLevel || pixel[2] >= kDarkLevel)
                return false;
        }
    return true;
}
