// The capture flow's current file: making a file current with one of its settings, its preview
// through the preview cache, the pixel correction primed for its capture, and its dust tiles and
// dust gain maps.
#include "UCaptureFlow.h"

#include "UCameraPixelCorrection.h"
#include "UCameraProxy.h"
#include "UColorTempConversion.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UImageTileWriter.h"
#include "ULensCorrectionBase.h"
#include "UMetaCollection.h"
#include "UPreferences.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UScannerTIFF.h"
#include "USensorTables.h"
#include "USetupHandler.h"
#include "USystemHelpers.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The pixel count the document is asked for when it builds a 16-bit preview.
constexpr int32_t kPreviewSizeHint = 350000;

// Capture types whose image is twice the sensor's size: micro-shot and six-shot.
bool IsDoubleSizeCapture(int32_t captureType)
{
    return captureType == 2 || captureType == 7;
}

// A preview size read from a file, checked in 64 bits before anything is allocated for it.
bool IsSanePreviewSize(int32_t width, int32_t height)
{
    // The signs are checked first because a negative number would turn into a huge one when cast.
    // In 32 bits, 65536 x 65536 would wrap to 0 and pass as small.
    return width > 0 && height > 0 &&
           uint64_t(width) * uint64_t(height) <= uint64_t(CCaptureFlow::kMaxPreviewPixels);
}

// Accepts null and answers null when the document, its source info or its capture record is
// missing.
CRawCaptureInfo* CaptureRecordOf(CRawImageFile* document)
{
    CSourceInfo* source = document ? document->GetSourceInfo() : nullptr;
    return source ? source->GetCaptureInfo() : nullptr;
}

}   // namespace

// ---- Switching ----

bool CCaptureFlow::SwitchToFile(const CFileSpec& file, bool& isLargePreview, int16_t settingIndex, bool applySetting,
                                bool force, bool quiet)
{
    // Stays false unless LoadNewFile gets as far as setting it, so the caller has a defined value
    // on every way out.
    isLargePreview = false;
    bool result = false;
    bool rawReady = false;
    // An empty path closes the current file, and so does a file without raw data below; both count
    // as success.
    if (file.GetPath().empty()) {
        CloseCurrentFile();
        result = true;
    } else {
        CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
        // Owns a document that the thumbnail handler does not hold. It must last past the loading
        // block, because the dust steps after it still use the document.
        std::unique_ptr<CRawImageFile> created;
        if (!document) {
            created = std::make_unique<CRawImageFile>(file, false, 0);
            document = created.get();
        }
        if (!document->ContainsRawData()) {
            CloseCurrentFile();
            result = true;
        } else {
            bool storeTiles = false;
            {
                // This block ends the read access before the dust tiles are stored: StoreDustTiles
                // opens the same document again for writing.
                CRawImageFile::CTempOpen open(document, true);
                if (open.Failed()) {
                    DebugMessage("CCaptureFlow::SwitchToFile - %s cannot be opened", file.GetPath().c_str());
                    // Leaves before anything was changed, so the previous file stays current.
                    return false;
                }
                result = LoadCurrentDocument(*document, file, isLargePreview, settingIndex, applySetting, force,
                                             rawReady, storeTiles);
            }
            if (storeTiles && fDefaultSetting) {
                // The gain maps come first, because StoreDustTiles can write just the tiles that
                // the tile controller holds by then.
                GenerateDustGainMaps(document, fDefaultSetting->GetImageCorrection());
                StoreDustTiles(document);
            }
        }
    }
    // A refused or needless switch announces nothing and leaves the browser and the camera's
    // preview as they were.
    if (result) {
        if (!quiet)
            PreviewNewFileShown(false);
        const CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
        if (fCameraProxy && correction)
            fCameraProxy->SetPreviewWhiteBalance(correction->GetColorTemperature(),
                                                 TintToSliderValue(correction->GetTint()));
        RefreshBrowser(-1, false);
        if (rawReady && !quiet)
            PreviewRawAvailable(file, 0);
        if (!quiet)
            UpdateDustGainMaps(0);
    }
    return result;
}

// Decides whether the switch goes ahead, then loads the setting and, for another file, everything
// else. False also answers a request for the file and setting that are already current, where
// there is nothing to do.
bool CCaptureFlow::LoadCurrentDocument(CRawImageFile& document, const CFileSpec& file, bool& isLargePreview,
                                       int16_t settingIndex, bool applySetting, bool force, bool& rawReady,
                                       bool& storeTiles)
{
    StampCaptureClock();
    document.Reload();
    fIPTCTemplate = document.GetIPTCHandler();
    // A negative index means the document's own current setting. The given index is still passed
    // on, because -2 has a meaning of its own further down.
    const int32_t resolved = settingIndex < 0 ? document.GetCurrentSettingIndex() : settingIndex;
    const bool same = file == fCurrentFileSpec;
    // The question about unsaved changes is asked last: a forced switch, or another setting of the
    // same file, goes ahead without it.
    const bool proceed = force || same || AskToSaveChanges();
    // A refused switch leaves the previous file current: the image data still holds its
    // adjustments, and a later store must go into that file.
    if (proceed)
        fCurrentFileSpec = file;
    CancelStaleRawReads();
    if (!proceed || (same && resolved == fCurrentSettingIndex))
        return false;

    // The setting goes first because LoadNewFile reads the capture type, and LoadPreview the
    // highlight recovery, from the image data it fills.
    bool result = LoadSetting(document, same, settingIndex, resolved, applySetting);
    if (!same)
        result = LoadNewFile(document, file, isLargePreview, settingIndex, rawReady, storeTiles);

    CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    int32_t temperature = 0, tintSlider = 0;
    // A temperature of 0 means that the setting has no white balance, so the as-shot one is filled
    // in. Foreign images are left out: their neutral white was already taken from the document.
    if (correction && correction->GetColorTemperature() == 0 && !fPlatformWhiteBalance &&
        GetAsShotColorTemperature(temperature, tintSlider)) {
        correction->SetColorTemperature(temperature);
        correction->SetTint(TintFromSliderValue(tintSlider));
    }
    return result;
}

// The white balance of a new file and the setting to apply; true.
bool CCaptureFlow::LoadSetting(CRawImageFile& document, bool same, int16_t settingIndex, int32_t resolved,
                               bool applySetting)
{
    if (fPixelCorrection)
        fPixelCorrection->SetEnabled(false);
    const int32_t sourceType = document.GetSourceType();
    // The white balance belongs to the file and not to the setting, so another setting of the same
    // file keeps these values.
    if (!same) {
        fPlatformWhiteBalance = false;
        if (sourceType == 1) {
            double gains[3] = {1, 1, 1};
            document.GetCaptureWhiteGains(gains);
            fCurrentWhiteGains = Matrix3x1{gains[0], gains[1], gains[2]};
            if (fPixelCorrection)
                fPixelCorrection->SetCameraType(document.GetCCDType(), document.GetIRFilter());
        }
        if (document.IsForeignImage()) {
            double temperature = 0, tint = 0;
            document.GetNeutralWhite(temperature, tint);
            fCurrentColorTemperature = int32_t(std::lround(temperature));
            fCurrentTint = int32_t(std::lround(tint));
            // Keeps LoadCurrentDocument from replacing this white balance with an as-shot one.
            fPlatformWhiteBalance = true;
        } else {
            fCurrentColorTemperature = 0;
            fCurrentTint = 0;
        }
    }
    // An index of -2 loads the file without applying a setting. The image data and the current
    // setting index then stay as they are, as they do when the caller asks for no setting.
    if (settingIndex == -2 || !applySetting || !fImageData)
        return true;
    CImageSetting* setting = document.GetSetting(resolved);
    if (!setting)
        return true;
    const int32_t id = CSetupHandler::AddedSettingId(resolved);
    // The setup handler fetches the setting back from this flow; without it the setting goes in
    // directly.
    if (fImageData->ApplySetupById(id) != 0) {
        fImageData->ApplySetting(*setting);
        fImageData->ApplySetupToImageData(id, fImageData->GetImageCorrection(), fImageData->GetImageDescription());
    }
    const CImageDescription* description = fImageData->GetImageDescription();
    // Read back from the image data after the setting was applied, so it is the type now in
    // effect.
    fCaptureType = description ? description->GetCaptureType() : 0;
    fTypeThreeCapture = false;
    fCurrentSettingIndex = int16_t(resolved);
    const CImageCorrection* correction = fImageData->GetImageCorrection();
    fLensCorrection = std::make_unique<CLensCorrectionBase>(&document, correction ? correction->GetVLensType() : -1,
                                                            correction ? correction->GetLensAperture() : -1,
                                                            correction ? correction->GetVLensDistance() : -1.0);
    return true;
}

// Sizes, preview, pixel correction, records and dust tiles of a file that was not current.
bool CCaptureFlow::LoadNewFile(CRawImageFile& document, const CFileSpec& file, bool& isLargePreview,
                               int16_t settingIndex, bool& rawReady, bool& storeTiles)
{
    const int32_t sourceType = document.GetSourceType();
    const bool capture = sourceType == 1;
    CRawCaptureInfo* record = CaptureRecordOf(&document);
    if (capture) {
        if (record)
            fSensorType = record->GetCCDType();
        else
            DebugMessage("CCaptureFlow::SwitchToFile - NULL!=si failed for %s", file.GetPath().c_str());
    }
    int32_t w = 0, h = 0;
    document.GetImageSize(w, h);
    // Without the camera proxy a capture is just marked in the browser. The false returned here
    // makes SwitchToFile skip the announcements.
    if (capture && !fCameraProxy) {
        if (fThumbnailHandler)
            fThumbnailHandler->SetCurrentMark(file);
        return false;
    }
    if (settingIndex != -2)
        PreviewWillSwitchToFile(file);

    fCurrentFileKind = sourceType;
    // Cleared before loading, so that a preview that fails does not leave the size of the previous
    // file.
    fCurrentPreviewWidth = fCurrentPreviewHeight = 0;
    fPreviewWidth = w;
    fPreviewHeight = h;
    isLargePreview = true;
    const CImageDescription* description = fImageData ? fImageData->GetImageDescription() : nullptr;
    // Without image data the capture type comes from the document's own current setting.
    if (!description)
        if (CImageSetting* setting = document.CurrentSetting())
            description = setting->GetImageDescription();
    const int32_t captureType = description ? description->GetCaptureType() : 0;
    fImageWidth = w;
    fImageHeight = h;
    // The preview size is measured against the sensor: an image of 8000 x 6000 counts as 4000 x
    // 3000 here, while fImageWidth and fImageHeight keep the full size.
    if (capture && IsDoubleSizeCapture(captureType)) {
        fPreviewWidth = w / 2;
        fPreviewHeight = h / 2;
    }
    UpdatePreviewFactor();

    // Follows the sizes, because it works out the preview factor from fPreviewWidth.
    LoadPreview(document, file);

    CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    if (fPixelCorrection)
        fPixelCorrection->SetColorMode(correction && correction->GetApplyCM() ? correction->GetColorModel() : 0);
    RefreshDefaultSetting();
    if (fImageData && fImageData->GetScannerTIFF())
        fImageData->GetScannerTIFF()->SetPreviewReduction(fPreviewFactor * (IsDoubleSizeCapture(captureType) ? 2 : 1));
    fCaptureType = captureType;
    fTypeThreeCapture = false;
    fCurrentFileSpec = file;

    if (fThumbnailHandler)
        fThumbnailHandler->SetCurrentMark(file);
    if (fSecondBrowser)
        fSecondBrowser->SetCurrentMark(file);
    fPreviewColorTemperature = 0;
    fPreviewTint = 0;
    const CSourceInfo* source = document.GetSourceInfo();
    // A copy, because the document may be a temporary one that is gone when SwitchToFile returns.
    fCurrentSource = source ? std::make_unique<CSourceInfo>(*source) : nullptr;
    fCameraHorizon = document.GetCameraHorizon();
    double gains[3] = {1, 1, 1};
    document.GetCaptureWhiteGains(gains);
    fCurrentWhiteGains = Matrix3x1{gains[0], gains[1], gains[2]};
    fCapturePending = false;
    fCurrentFileFlag = isLargePreview;

    // Raw data already in the cache is just noted, so that SwitchToFile can announce it. A load is
    // requested here only when the debug key asks for it.
    if (document.GetShotCount() == 1 && !document.IsForeignImage()) {
        rawReady = fRawCache && fRawCache->Contains(file.GetFullPath());
        if (!rawReady && IsDebugKeySet("doloadraw"))
            RequestRawLoad(file);
    }
    // A negative answer means dust points without stored tiles. Writing them into the file also
    // needs the debug key.
    storeTiles = LoadDustTiles(&document) < 0 && IsDebugKeySet("ForceDustTiles2File");
    return true;
}

// The file's preview from the preview cache, else from the document into the cache; the image
// data's preview buffer receives it either way, so the preview shown and measured is this file's.
void CCaptureFlow::LoadPreview(CRawImageFile& document, const CFileSpec& file)
{
    const std::string path = file.GetFullPath();
    int32_t pw = 1000, ph = 1000;
    bool gained = false;
    int32_t status = document.GetStream() ? 0 : document.VerifyPreview(fCameraImage);
    uint16_t* destination = fImageData ? fImageData->GetPreviewBuffer() : nullptr;
    int32_t tag = 0;
    if (fPreviewCache && fPreviewCache->Contains(path)) {
        // On failure both sizes come back as 0. The status set here makes the method return before
        // it divides by the width.
        if (!CopyCachedPreview(file, pw, ph, destination, tag))
            status = -1;
    } else {
        std::unique_ptr<uint16_t[]> pixels;
        int32_t gw = 0, gh = 0;
        // A preview built by the document comes first. If there is none, or its size is refused,
        // the stored one is read below, and fImageData is told which of the two it got.
        pixels.reset(document.GetPreviewImage(gw, gh, kPreviewSizeHint, false, true));
        if (pixels && IsSanePreviewSize(gw, gh)) {
            gained = true;
            pw = gw;
            ph = gh;
        } else {
            pixels.reset();
            bool marked = false;
            // Called without a buffer to learn the size alone; the second call fills a buffer of
            // that size.
            const int16_t sized = document.ReadUngainedPreview(nullptr, pw, ph, marked, false, false);
            if (sized < 0) {
                status = sized;
            } else if (!IsSanePreviewSize(pw, ph)) {
                DebugMessage("CCaptureFlow::SwitchToFile - a preview of %d x %d pixels in %s is refused", pw, ph,
                             file.GetPath().c_str());
                status = -1;
            } else {
                const CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
                const bool recalculate =
                    (correction && correction->GetApplyEV() && correction->GetHighlightRecovery() > 0 &&
                     !document.GetPreviewGainFlag()) ||
                    IsDebugKeySet("ForcerecalcUngained");
                // Three 16-bit samples per pixel. The size was checked above, so a damaged file
                // cannot ask for an unbounded buffer.
                pixels = std::make_unique<uint16_t[]>(size_t(pw) * size_t(ph) * 3);
                // Separate variables, so that pw and ph keep the size the buffer was made for. A
                // second read that reports another size is refused, since the pixels would not
                // match it.
                int32_t rw = pw, rh = ph;
                status = document.ReadUngainedPreview(pixels.get(), rw, rh, marked, recalculate, false);
                if (status == 0 && (rw != pw || rh != ph)) {
                    DebugMessage("CCaptureFlow::SwitchToFile - the preview of %s changed its size while read",
                                 file.GetPath().c_str());
                    status = -1;
                }
                if (status != 0)
                    pixels.reset();
            }
        }
        if (pixels) {
            const size_t samples = size_t(pw) * size_t(ph) * 3;
            if (destination)
                std::copy(pixels.get(), pixels.get() + samples, destination);
            if (fPreviewCache) {
                // The cache gets the address of a pointer, so it is given a second one; the buffer
                // itself stays with its owner here and is freed at the end of the block.
                uint16_t* copy = pixels.get();
                fPreviewCache->AddItem(path, uint32_t(pw), uint32_t(ph), &copy, document.GetPreviewGainFlag() ? 1 : 0,
                                       3, false);
            }
        }
    }
    if (fImageData) {
        fImageData->SetPreviewGained(gained);
        fImageData->SetPreviewPending(false);
    }
    if (fPixelCorrection)
        fPixelCorrection->SetEnabled(true);
    fCurrentPreviewLoaded = status == 0;
    if (status != 0) {
        // A foreign image can still tell its preview's dimensions when the pixels could not be
        // had; for others the sizes stay 0.
        int32_t width = 0, height = 0;
        if (document.IsForeignImage() && document.GetPreviewDimensions(width, height)) {
            fCurrentPreviewWidth = width;
            fCurrentPreviewHeight = height;
        }
        return;
    }
    if (fImageData)
        fImageData->SetPreviewSampleCount(uint32_t(pw) * uint32_t(ph) * 3);
    fCurrentPreviewWidth = pw;
    fCurrentPreviewHeight = ph;
    // Rounds the ratio of the widths to the nearest whole number and keeps it at 1 or more: 8000
    // over 1400 is 5.7 and gives 17400 / 2800 = 6, and 8000 over 1500 gives 17500 / 3000 = 5.
    fPreviewFactor = std::max((2 * fPreviewWidth + pw) / (2 * pw), 1);
    double neutral[3] = {1, 1, 1};
    // Only captures with a record give a neutral; for other files the pixel correction keeps its
    // gains and camera type.
    if (fPixelCorrection && GetFileAsShotNeutral(&document, neutral)) {
        fPixelCorrection->SetGains(neutral[0], neutral[1], neutral[2]);
        fPixelCorrection->SetCameraType(document.GetCCDType(), document.GetIRFilter());
    }
}

void CCaptureFlow::CloseCurrentFile()
{
    fCurrentFileSpec = CFileSpec();
    // The place is empty by now, so this and the next call take the mark off in both browsers.
    if (fThumbnailHandler)
        fThumbnailHandler->SetCurrentMark(fCurrentFileSpec);
    if (fSecondBrowser)
        fSecondBrowser->SetCurrentMark(fCurrentFileSpec);
    fCurrentFileKind = 2;
    fCurrentPreviewWidth = fCurrentPreviewHeight = 0;
    fCurrentSource.reset();
    // The value for an unknown tilt.
    fCameraHorizon = 360.0;
    fPlatformWhiteBalance = false;
    RefreshBrowser(-1, false);
}

// The key coder's own log of the comparison stays off unless its value asks for it (bit 1).
bool CCaptureFlow::HasChangedSettings()
{
    // Without a current file, a default setting or image data there is nothing to compare, and the
    // answer is that nothing changed.
    if (!HasCurrentFile() || !fDefaultSetting || !fImageData)
        return false;
    // Built anew from the image data for this comparison and freed on return.
    const std::unique_ptr<CImageSetting> current(fImageData->MakeImageSetting(nullptr, nullptr, nullptr));
    std::string key = "debugKeyCoder";
    double value = 0;
    // A value of 1 has the bit clear, so the key is taken out during the comparison; a value of 3
    // has it set, and the key stays.
    const bool removed = gDebugManager && gDebugManager->LookupKey(key, value) && (int32_t(value) & 2) == 0;
    if (removed)
        gDebugManager->RemoveKey(key, false);
    const bool changed = fDefaultSetting->Compare(*current, "Default", "Current", false) != 0;
    // Puts the key back with its old value. A way out added between the removal and this line
    // would lose it.
    if (removed)
        gDebugManager->SetKey(key, false, value);
    return changed;
}

void CCaptureFlow::StampCaptureClock()
{
    if (!fKeepCaptureClock && fCameraProxy && fCameraProxy->HasCaptureAvailable())
        fLastCaptureClock = ClockMilliseconds();
}

// Answers the size of a cached preview and, given a destination, copies its pixels. Without a
// destination it is a pure size query. Both sizes are 0 whenever the answer is false.
bool CCaptureFlow::CopyCachedPreview(const CFileSpec& file, int32_t& width, int32_t& height, uint16_t* destination,
                                     int32_t& tag, size_t capacity)
{
    width = height = 0;
    if (!fPreviewCache)
        return false;
    uint32_t w = 0, h = 0;
    if (fPreviewCache->GetItem(file.GetFullPath(), &w, &h, nullptr, &tag) != 0)
        return false;
    if (destination) {
        // The capacity counts samples, three to a pixel: a preview of 1500 x 1000 needs 4,500,000.
        // Checking before the second GetItem keeps a larger one from running past the destination.
        if (uint64_t(w) * uint64_t(h) * 3 > capacity)
            return false;
        fPreviewCache->GetItem(file.GetFullPath(), &w, &h, destination, &tag);
    }
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// The values given in are left alone when the answer is false, so a caller can set defaults
// beforehand.
bool CCaptureFlow::GetFileAsShotNeutral(CRawImageFile* document, double neutral[3])
{
    if (!document || !document->ContainsRawData() || document->GetSourceType() != 1)
        return false;
    const CRawCaptureInfo* record = CaptureRecordOf(document);
    if (!record)
        return false;
    record->GetBufferInfo().GetNeutral(neutral);
    return true;
}

// ---- Dust tiles and gain maps ----

int16_t CCaptureFlow::LoadDustTiles(CRawImageFile* document)
{
    // Brings the dust tiles stored in a file into the tile controller. The answer is the number of
    // usable tiles, 0 when there is nothing to load, or minus the number of dust points when no
    // tile is stored: 12 points without tiles give -12.
    if (!document)
        return 0;
    CRawImageFile::CTempOpen open(document, true);
    if (open.Failed() || !document->ContainsRawData())
        return 0;
    const CImageSetting* setting = document->CurrentSetting();
    const CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
    CImageFileDirectory* tree = document->GetImageFileDirectory();
    if (!correction || correction->GetDustPoints().empty() || !tree)
        return 0;
    CImageTileWriter writer(tree);
    int32_t count = 0;
    // The counter is wider than the 16-bit tile index on purpose: a 16-bit counter would wrap to 0
    // after 65535 and might not end.
    for (uint32_t i = 0; i < writer.GetTileCount() && i <= UINT16_MAX; ++i) {
        uint32_t width = 0, height = 0;
        // Without a buffer this gives just the name and size, which decide whether the pixels have
        // to be read at all.
        const std::string name = writer.GetTile(uint16_t(i), nullptr, width, height);
        if (name.empty() || width == 0 || height == 0)
            continue;
        if (fTileController) {
            uint32_t heldWidth = 0, heldHeight = 0;
            const bool held = fTileController->GetTileByKey(name, &heldWidth, &heldHeight, nullptr, nullptr) == 0;
            // A tile held under the same name but with another size is read again and put in anew.
            if (!held || heldWidth != width || heldHeight != height) {
                uint16_t* pixels = new uint16_t[size_t(width) * height * 3];
                writer.GetTile(uint16_t(i), pixels, width, height);
                // The controller takes the buffer over by clearing the pointer. If it refuses, or
                // leaves the pointer set, the buffer is still this method's to free.
                if (fTileController->PutTileByKey(name, width, height, &pixels, 0, 3, true) != 0 || pixels)
                    delete[] pixels;
            }
        }
        ++count;
    }
    // Both answers are cut to what 16 bits can hold, so that a large count cannot change its sign.
    if (count == 0)
        return int16_t(-std::min<size_t>(correction->GetDustPoints().size(), INT16_MAX));
    return int16_t(std::min<int32_t>(count, INT16_MAX));
}

// Makes the missing gain maps of a correction's dust points and returns when the work is done, so
// callers can use the correction straight away. Nothing is started if removal is off, no map is
// missing, or the points belong to another back.
void CCaptureFlow::GenerateDustGainMaps(CRawImageFile* document, CImageCorrection* correction)
{
    if (!document || !correction || !correction->GetApplyDustRemoval() || correction->GetDustPoints().empty())
        return;
    CSourceInfo* source = document->GetSourceInfo();
    const CRawCaptureInfo* record = source ? source->GetCaptureInfo() : nullptr;
    if (!record || !HasDustPointWithoutGainMap(correction->GetDustPoints()))
        return;
    const std::string& serial = correction->GetDustSerialNumber();
    if (!serial.empty() && serial != GetBackSerialNumberString(record))
        return;
    const CFileSpec file = document->GetFileSpec();
    // This member and fTileDustPoints point into the caller's objects. They are set before the
    // load is requested and must be cleared before returning, after the waits below.
    fTileDocument = document;
    UpdateProcessParams(fTileParams, source, correction, file, nullptr);
    // Set after UpdateProcessParams has filled the parameters, so that the flag is added to the
    // flags it leaves.
    fTileParams.fFlags |= CProcessedTileController::kDustTileFlag;
    fTileDustPoints = &correction->GetDustPoints();
    if (RequestRawLoad(file)) {
        // A copy, so that a change to the member during the request does not reach it.
        const sProcessParams params(fTileParams);
        RequestDustGainMaps(file, *fTileDustPoints, params, record);
    } else {
        // The raw data is still being read. Poll is called every 20 ms, because this thread would
        // otherwise just block; the loop also ends when polling is turned off.
        while (IsRawReadPending(file) && fTaskManager && fTaskManager->IsPollingEnabled()) {
            DelayMilliseconds(20);
            Poll();
        }
    }
    // Both kinds of processing must have finished before the pointers are cleared and the maps are
    // checked.
    if (fTaskManager) {
        fTaskManager->WaitForKind(kServerKindProcessCrop);
        fTaskManager->WaitForKind(kServerKindProcessBuffer);
    }
    fTileDocument = nullptr;
    fTileDustPoints = nullptr;
    if (HasDustPointWithoutGainMap(correction->GetDustPoints()))
        std::fputs("Missing gain maps\n", stderr);
}

// Writes the tiles that the controller holds for the current setting's dust points into the file.
// It makes no tiles itself: a point whose tile is not held is passed over.
void CCaptureFlow::StoreDustTiles(CRawImageFile* document)
{
    if (!document)
        return;
    CRawImageFile::CTempOpen open(document, false);
    CImageFileDirectory* tree = document->GetImageFileDirectory();
    if (open.Failed() || !document->ContainsRawData() || !tree)
        return;
    const CImageSetting* setting = document->CurrentSetting();
    const CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
    const std::vector<CDustPoint> points = correction ? correction->GetDustPoints() : std::vector<CDustPoint>();
    CImageTileWriter writer(tree);
    if (points.empty()) {
        // Without dust points, writing a writer to which no tile was added takes out the stored
        // tiles. A file that has none is not written at all.
        if (writer.GetTileCount() > 0) {
            writer.Write(tree);
            if (!tree->Write())
                DebugMessage("CCaptureFlow::StoreDustTiles - the tiles of %s were not removed",
                             document->GetPath().c_str());
        }
        return;
    }
    const CRawCaptureInfo* record = CaptureRecordOf(document);
    if (!record || !fTileController)
        return;
    const int32_t angle = int32_t(record->GetRotation()) - SensorRotationForType(record->GetCCDType());
    const double width = record->GetImageWidth();
    const double height = record->GetImageHeight();
    sProcessParams params;
    std::vector<std::string> keys;
    uint64_t bytes = 0;
    size_t largest = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        // The key of a tile depends on the earlier points that overlap it. If the third point
        // overlaps the first and the fifth, only the first goes in, so changing the order of the
        // points changes the keys.
        params.fDustPoints.clear();
        for (size_t j = 0; j < i; ++j)
            if (points[i].Overlaps(points[j]))
                params.fDustPoints.push_back(points[j]);
        CTemplatePoint<double> position(points[i].X, points[i].Y);
        // Turned by the difference between the capture's rotation and the sensor's own, so that
        // the rectangle in the key lies in the turned frame.
        position.RotateInFrame(angle, width, height);
        if (position.fX < 0 || position.fX > width || position.fY < 0 || position.fY > height)
            continue;
        CDustPoint moved(points[i]);
        moved.SetPosition(position.fX, position.fY);
        const std::string key =
            fTileController->BuildKey(document->GetFileSpec(), moved.GetBoundingRect(), &params, false, nullptr);
        uint32_t w = 0, h = 0;
        if (fTileController->GetTileByKey(key, &w, &h, nullptr, nullptr) != 0 || w == 0 || h == 0)
            continue;
        const uint64_t tileBytes = uint64_t(w) * h * 6;
        // Six bytes per pixel, so a tile of 200 x 200 takes 240,000. The first tile that would
        // exceed the budget ends the search, and smaller ones after it are not tried.
        if (bytes + tileBytes > kDustTileBudget)
            break;
        keys.push_back(key);
        bytes += tileBytes;
        // In samples, not bytes: one buffer of this size serves every tile in the second loop.
        largest = std::max<size_t>(largest, size_t(w) * h * 3);
    }
    // If no tile is held, the file keeps the tiles it has.
    if (keys.empty())
        return;
    std::vector<uint16_t> pixels(largest);
    uint16_t added = 0;
    for (const std::string& key : keys) {
        uint32_t w = 0, h = 0;
        // The controller may have dropped or replaced a tile since the first loop, so its presence
        // and size are checked again before it is copied into the shared buffer.
        if (fTileController->GetTileByKey(key, &w, &h, nullptr, nullptr) != 0 || size_t(w) * h * 3 > largest)
            continue;
        fTileController->GetTileByKey(key, &w, &h, pixels.data(), nullptr);
        writer.AddTile(added, key, pixels.data(), w, h);
        // Counts just the tiles that were written, so the indexes have no gaps where one was
        // skipped.
        ++added;
    }
    if (added == 0)
        return;
    // Two steps: the writer puts the tiles into the directory, and the directory is then written
    // to the file.
    writer.Write(tree);
    if (!tree->Write())
        DebugMessage("CCaptureFlow::StoreDustTiles - the tiles of %s were not written", document->GetPath().c_str());
}

// Requests the gain maps for the previewed file when given 1, otherwise for the current one. The
// answer is 0 on every path and says nothing about success.
int32_t CCaptureFlow::UpdateDustGainMaps(int32_t which)
{
    const bool previewed = which == 1;
    sProcessParams& params = previewed ? fPreviewParams : fCurrentParams;
    const CSourceInfo* source = previewed ? fPreviewSource.get() : fCurrentSource.get();
    CImageCorrection* correction = previewed ? (fPreviewSetting ? fPreviewSetting->GetImageCorrection() : nullptr)
                                             : (fImageData ? fImageData->GetImageCorrection() : nullptr);
    const CRawCaptureInfo* record = source ? source->GetCaptureInfo() : nullptr;
    if (!record) {
        // Points of an earlier file must not stay in the parameters. The same is done below when
        // the points belong to another back.
        params.fDustPoints.clear();
        return 0;
    }
    if (!correction)
        return 0;
    const std::string& serial = correction->GetDustSerialNumber();
    if (!serial.empty() && serial != GetFileBackSerial(previewed)) {
        params.fDustPoints.clear();
        return 0;
    }
    // The request works on a copy, so the member can change meanwhile.
    const sProcessParams copy(params);
    RequestDustGainMaps(previewed ? fPreviewFileSpec : fCurrentFileSpec, correction->GetDustPoints(), copy, record);
    return 0;
}

// Empty without a capture record, so dust points that name a back do not match such a file.
std::string CCaptureFlow::GetFileBackSerial(bool previewed)
{
    const CSourceInfo* source = previewed ? fPreviewSource.get() : fCurrentSource.get();
    const CRawCaptureInfo* record = source ? source->GetCaptureInfo() : nullptr;
    return record ? GetBackSerialNumberString(record) : std::string();
}
