// The capture flow's previewed file (the browser's selection, prepared so that its preview shows
// at once and its raw data is read in the background) and the flow's further operations on files
// and captures: the disk check before a capture, the white balance measured on the preview, the
// approval of badly exposed captures, opening with the status callback, and the estimates and
// comparisons a batch modification asks for.
#include "UCaptureFlow.h"

#include "UAutoWhiteBalance.h"
#include "UCameraImage.h"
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
#include "ULensCorrectionBase.h"
#include "UMetaCollection.h"
#include "UPreferences.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UResize.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UThumbnailHandler.h"
#include "UTiffTags.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The previewed file's preview: the document's own of at most this many pixels, else the
// ungained one asked for at this size.
constexpr int32_t kPreviewedPixels = 3000000;
constexpr int32_t kUngainedRequest = 2000;
// The white-balance measurement works on at most this many pixels, and leaves out pixels with a
// sample above the clip level.
constexpr int32_t kMeasurePixels = 90000;
constexpr uint16_t kMeasureClip = 64000;
// Tools that foreign image files do not have: lens, sharpening and the raw corrections.
constexpr uint32_t kRawOnlyTools = (1u << 4) | (1u << 5) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12);
// Tool numbers run from 0 to 12, and each is also the tool's bit position in the masks.
constexpr int32_t kToolCount = 13;
constexpr int32_t kLensTool = 4;
constexpr int32_t kManualLensTool = 8;
// A mask bit that asks IsLongModification to take the caller's count instead of dust points.
constexpr uint32_t kExtraCountBit = 0x8000;

// A preview size read from a file, checked in 64 bits against the largest the flow holds.
bool IsSanePreviewSize(int32_t width, int32_t height)
{
    // The signs are tested before the casts, since a negative side would turn into a huge unsigned
    // number. A claimed 70000 x 70000 is 4,900,000,000, which would wrap around in 32 bits.
    return width > 0 && height > 0 && uint64_t(width) * uint64_t(height) <= uint64_t(CCaptureFlow::kMaxPreviewPixels);
}

// The debug key "debugKeyCoder" stays off while settings are compared unless its value has `bit`.
class CQuietKeyCoder {
public:
    // With bit 1, a stored value of 2 has the bit clear and the key is removed, while a value of 3
    // leaves it in place. fRemoved records which case applied, and fValue keeps the number to be
    // put back.
    explicit CQuietKeyCoder(int32_t bit)
    {
        fRemoved = gDebugManager && gDebugManager->LookupKey(fKey, fValue) && (int32_t(fValue) & bit) == 0;
        if (fRemoved)
            gDebugManager->RemoveKey(fKey, false);
    }
    // A key that was absent or left alone is not touched, so the guard does not create one.
    ~CQuietKeyCoder()
    {
        if (fRemoved && gDebugManager)
            gDebugManager->SetKey(fKey, false, fValue);
    }
    // A copy would put the key back a second time, possibly over a value set in between.
    CQuietKeyCoder(const CQuietKeyCoder&) = delete;
    CQuietKeyCoder& operator=(const CQuietKeyCoder&) = delete;

private:
    std::string fKey = "debugKeyCoder";
    double fValue = 0;
    bool fRemoved = false;
};

// A packed rational (numerator << 16 | denominator); 0 when either part is 0.
double RationalValue(uint32_t packed)
{
    // 0x0001007D holds 1 and 125 and gives 0.008. The zero result lets callers test for an absent
    // value with "> 0".
    const uint32_t numerator = packed >> 16, denominator = packed & 0xFFFF;
    return numerator == 0 || denominator == 0 ? 0.0 : double(numerator) / double(denominator);
}

}   // namespace

// ---- The previewed file ----

int32_t CCaptureFlow::PreviewFile(const CFileSpec& file, bool quiet)
{
    // The file already previewed returns before any state, notification or mark is touched. An
    // empty path gives the same answer further down, but only after the old state was reset, and
    // it still goes through the notifications and marks.
    if (file == fPreviewFileSpec)
        return kPreviewUnchanged;
    fPreviewFileSpec = file;
    CancelStaleRawReads();
    // The former file's data goes first. A file the browser cannot find, or one without raw data,
    // is therefore left with the dummy setting, no source record and a size of 0 x 0.
    fPreviewSetting = std::make_unique<CImageSetting>(*fDummySetting);
    fPreviewSource.reset();
    fPreviewFileWidth = fPreviewFileHeight = 0;

    int32_t result = 0;
    bool rawReady = false;
    if (file.GetPath().empty()) {
        result = kPreviewUnchanged;
    } else if (CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
               document && document->ContainsRawData()) {
        if (CImageSetting* setting = document->CurrentSetting())
            fPreviewSetting = std::make_unique<CImageSetting>(*setting);
        // Gains of 1 stand if the call below writes nothing, as its outcome is not checked.
        double gains[3] = {1, 1, 1};
        document->GetCaptureWhiteGains(gains);
        fPreviewWhiteGains = Matrix3x1{gains[0], gains[1], gains[2]};
        document->GetImageSize(fPreviewFileWidth, fPreviewFileHeight);
        const CSourceInfo* source = document->GetSourceInfo();
        fPreviewSource = source ? std::make_unique<CSourceInfo>(*source) : nullptr;
        // The cache is keyed by full path, so a file prepared earlier is not read again.
        if (fPreviewCache && !fPreviewCache->Contains(file.GetFullPath()))
            CachePreviewedImage(*document, file);
        // Only a single-shot document that is not foreign asks for its raw data. The answer is
        // kept for later, because the new file has to be announced before its raw data is.
        if (document->GetShotCount() == 1 && !document->IsForeignImage())
            rawReady = RequestRawLoad(file);
        const CImageCorrection* correction = fPreviewSetting->GetImageCorrection();
        if (correction && !correction->GetDustPoints().empty())
            LoadDustTiles(document);
    }
    // A quiet call leaves out the notifications and the dust gain maps, but the browsers below
    // still get their preview mark.
    if (!quiet) {
        PreviewNewFileShown(true);
        if (rawReady)
            PreviewRawAvailable(file, 0);
        UpdateDustGainMaps(1);
    }
    if (fThumbnailHandler)
        fThumbnailHandler->SetPreviewMark(file);
    if (fSecondBrowser)
        fSecondBrowser->SetPreviewMark(file);
    return result;
}

// The document's 16-bit preview into the preview cache: its own, else the ungained one. Sizes
// the file gives are checked before anything is allocated for them, and the read is refused
// when the file then claims another size. Nothing is cached when neither can be read.
void CCaptureFlow::CachePreviewedImage(CRawImageFile& document, const CFileSpec& file)
{
    int32_t width = 0, height = 0;
    // The smart pointer takes over the returned array, so a refused preview is freed by the reset
    // below and the ungained one is tried instead.
    std::unique_ptr<uint16_t[]> pixels(document.GetPreviewImage(width, height, kPreviewedPixels, false, true));
    if (pixels && !IsSanePreviewSize(width, height)) {
        DebugMessage("CCaptureFlow::PreviewFile - a preview of %d x %d pixels in %s is refused", width, height,
                     file.GetPath().c_str());
        pixels.reset();
    }
    if (!pixels) {
        // Both sides carry the request in and the real size out. The first call passes no buffer
        // and serves to learn the size to allocate.
        width = height = kUngainedRequest;
        bool marked = false;
        if (document.ReadUngainedPreview(nullptr, width, height, marked, false, false) != 0)
            return;
        if (!IsSanePreviewSize(width, height)) {
            DebugMessage("CCaptureFlow::PreviewFile - a preview of %d x %d pixels in %s is refused", width, height,
                         file.GetPath().c_str());
            return;
        }
        pixels = std::make_unique<uint16_t[]>(size_t(width) * size_t(height) * 3);
        // The second read gets copies of the size, so that what it reports can be compared with
        // the size the buffer was allocated for.
        int32_t readWidth = width, readHeight = height;
        if (document.ReadUngainedPreview(pixels.get(), readWidth, readHeight, marked, false, false) != 0)
            return;
        if (readWidth != width || readHeight != height) {
            DebugMessage("CCaptureFlow::PreviewFile - the preview of %s changed its size while read",
                         file.GetPath().c_str());
            return;
        }
    }
    // AddItem takes the address of a pointer, so it gets a local one. `pixels` keeps ownership and
    // frees the array when this method returns.
    uint16_t* handed = pixels.get();
    fPreviewCache->AddItem(file.GetFullPath(), uint32_t(width), uint32_t(height), &handed,
                           document.GetPreviewGainFlag() ? 1 : 0, 3, false);
}

// Emptying the file spec also lets PreviewFile accept the same file again, since it compares
// against this field. Cached previews and browser marks stay, and nobody is notified.
void CCaptureFlow::ClearPreviewFile()
{
    fPreviewFileSpec = CFileSpec();
    if (fPreviewSetting)
        fPreviewSetting = std::make_unique<CImageSetting>(*fDummySetting);
    fPreviewSource.reset();
    fPreviewFileWidth = fPreviewFileHeight = 0;
}

// ---- Captures ----

int32_t CCaptureFlow::CheckDiskSpace()
{
    // Without a browser 20,000,000 thousand bytes are assumed free, so that a capture is not held
    // up for want of a figure. Without a camera image the estimate is 0 and just the fixed reserve
    // is asked for.
    const int64_t freeThousands = fThumbnailHandler ? fThumbnailHandler->GetFolderFreeSpace() : 20000000;
    const int64_t estimate = fCameraImage ? fCameraImage->EstimateMemory(fCaptureType) : 0;
    const int64_t need = DiskSpaceNeeded(estimate);
    if (need <= freeThousands)
        return 0;
    DebugLog("CCaptureFlow::CheckDiskSpace - %lld thousand bytes free, %lld needed", (long long)freeThousands,
             (long long)need);
    // On a shortage the camera's pending captures are discarded first, then their placeholders in
    // the browser, before the caller gets kDiskTooFull.
    if (fCameraProxy)
        fCameraProxy->DiscardPendingCaptures(0, 0);
    // Removed by image id; a placeholder that its id does not find stops the walk.
    if (fThumbnailHandler)
        for (CRawImageFile* pending = fThumbnailHandler->GetFirstPendingCapture(); pending;) {
            fThumbnailHandler->RemovePendingCapture(pending->GetImageUniqueID());
            // The first placeholder is asked for anew after each removal, so the walk does not
            // follow a link out of a removed one.
            CRawImageFile* next = fThumbnailHandler->GetFirstPendingCapture();
            if (next == pending)
                break;
            pending = next;
        }
    return kDiskTooFull;
}

// Turns an estimate in bytes into the unit of the browser's free space and adds a reserve of 100.
// An estimate of 52,428,800 gives 51,200 + 100 = 51,300; an estimate of 0 still needs 100.
int64_t CCaptureFlow::DiskSpaceNeeded(int64_t estimate)
{
    return estimate / 1024 + 100;
}

// Measures on first use, with a stored temperature of 0 meaning that there is no measurement yet.
// A failed measurement leaves the fields as they were, so the next call tries again. The tint is
// handed out twice, as output and as return value.
int32_t CCaptureFlow::GetPreviewColorTemperature(int32_t& temperature, int32_t& tint)
{
    if (fPreviewColorTemperature == 0)
        MeasurePreviewColorTemperature();
    temperature = fPreviewColorTemperature;
    tint = fPreviewTint;
    return tint;
}

// Finds the smallest whole divisor, from 2 up, that brings the image down to kMeasurePixels. For
// 1920 x 1280 = 2,457,600 pixels, 5 still leaves 98,304 and 6 leaves 68,266, so the answer is 6.
// Small images are halved as well.
int32_t CCaptureFlow::MeasureReduction(int32_t width, int32_t height)
{
    const int64_t pixels = int64_t(width) * height;
    int64_t c = 2;
    while (pixels / (c * c) > kMeasurePixels)
        ++c;
    return int32_t(c);
}

// One bit per pixel, lowest bit first and without padding between rows; a set bit means the pixel
// takes part. Pixel 10 is bit 2 of byte 1. A sample of exactly kMeasureClip still counts as
// usable.
std::vector<uint8_t> CCaptureFlow::BuildMeasureMask(const uint16_t* rgb, int32_t width, int32_t height)
{
    const size_t count = size_t(width) * size_t(height);
    std::vector<uint8_t> mask((count + 7) / 8, 0);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* pixel = rgb + i * 3;
        if (pixel[0] <= kMeasureClip && pixel[1] <= kMeasureClip && pixel[2] <= kMeasureClip)
            mask[i / 8] |= uint8_t(1u << (i % 8));
    }
    return mask;
}

std::vector<uint16_t> CCaptureFlow::ReduceForMeasure(const uint16_t* rgb, int32_t width, int32_t height,
                                                     int32_t& reducedWidth, int32_t& reducedHeight)
{
    const int32_t c = MeasureReduction(width, height);
    // Whole division drops the remainder: 1920 x 1280 with a divisor of 6 becomes 320 x 213. An
    // image narrower or lower than the divisor gives an empty result, which the caller takes as
    // nothing to measure.
    reducedWidth = width / c;
    reducedHeight = height / c;
    std::vector<uint16_t> reduced(size_t(reducedWidth) * size_t(reducedHeight) * 3);
    if (reduced.empty())
        return reduced;
    CResize resize(uint32_t(width), uint32_t(height), uint32_t(reducedWidth), uint32_t(reducedHeight), true);
    int32_t source = 0, produced = 0;
    // Each pass consumes a source line or produces an output line; the bound only guards the loop.
    for (int64_t guard = int64_t(height) + reducedHeight + 4; produced < reducedHeight && guard > 0; --guard) {
        bool consumed = false, made = false;
        // The output pointer stays on the same line until the resizer reports it made, since one
        // output line is gathered from several source lines.
        resize.ResizeLine(rgb + size_t(source) * size_t(width) * 3,
                          reduced.data() + size_t(produced) * size_t(reducedWidth) * 3, consumed, made);
        if (made)
            ++produced;
        // The source stays on its last line once it gets there, so the remaining output can be
        // produced without reading past the buffer.
        if (consumed && source < height - 1)
            ++source;
    }
    return reduced;
}

// Reduces the shown preview, masks its clipped pixels, estimates the white balance and stores it
// as temperature and tint. The two fields change only on success. Without a current file of kind
// 1, a preview buffer or a usable size the answer is 0 and nothing is stored.
int32_t CCaptureFlow::MeasurePreviewColorTemperature()
{
    if (!HasCurrentFile() || fCurrentFileKind != 1 || !fImageData || !fImageData->GetPreviewBuffer())
        return 0;
    const int32_t width = GetPreviewWidth(), height = GetPreviewHeight();
    if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxPreviewPixels)
        return 0;
    int32_t w = 0, h = 0;
    const std::vector<uint16_t> reduced = ReduceForMeasure(fImageData->GetPreviewBuffer(), width, height, w, h);
    if (reduced.empty())
        return 0;
    // Built from the reduced samples, not the full preview, because the estimator reads mask and
    // pixels with the same width and height.
    const std::vector<uint8_t> mask = BuildMeasureMask(reduced.data(), w, h);

    int32_t exposure = 0;
    const CRawCaptureInfo* record = fCurrentSource ? fCurrentSource->GetCaptureInfo() : nullptr;
    // For these two camera types the estimator also gets the exposure, as the base 2 logarithm of
    // aperture squared over time in steps of 1/4096. Aperture 4 at 1/64 s gives 16 * 64 = 1024, so
    // 10, passed as 40960. It stays 0 when either value is absent, which also keeps zero out of
    // the division and the logarithm.
    if (record && (record->GetCameraType() == 128 || record->GetCameraType() == 135)) {
        const double time = RationalValue(record->GetExposureTime(false));
        const double aperture = RationalValue(record->GetAperture(false));
        if (time > 0 && aperture > 0)
            exposure = int32_t(std::lround(std::log2(aperture * aperture / time) * 4096.0));
    }
    int32_t red = 0, blue = 0;
    const int32_t result =
        EstimateWhiteBalance(reduced.data(), mask.data(), w, h, true, exposure, fSensorType != 7 ? 1 : 0, &red, &blue);
    if (result != kAWBSuccess)
        return result;
    // The estimate gives G/R and G/B; the conversion takes the channel gains.
    int32_t temperature = 0;
    double tint = 0;
    // Used when no pixel correction, or none with a conversion of its own, is at hand. It has to
    // stay in scope for the call below, which may go through a pointer to it.
    const CColorTempConversion fallback;
    const CColorTempConversion* conversion =
        fPixelCorrection && fPixelCorrection->GetTempConversion() ? fPixelCorrection->GetTempConversion() : &fallback;
    // 4096 stands for 1.0, so a red value of 8192 is a gain of 2.0. Green is the reference and
    // stays at 1.0.
    conversion->GainsToTemperature(temperature, tint, true, red / 4096.0, 1.0, blue / 4096.0);
    fPreviewColorTemperature = temperature;
    fPreviewTint = TintToSliderValue(tint);
    return result;
}

// A measured level is returned only when its formula gives more than 0.9, which CheckCaptureGain
// treats as out of range. Otherwise the highlight level decides, on a scale of 0 to 255. Without
// image data the result is 0.
double CCaptureFlow::GetExposureLevel()
{
    const float measured = fImageData ? fImageData->GetMeasuredLevel() : 0.0f;
    const int32_t highest = fImageData ? fImageData->GetHighlightLevel() : 0;
    if (measured > 0) {
        const double level = std::pow(double(measured), 1.0 / 7.0) * 20.0 + 0.8;
        if (level > 0.9)
            return level;
    }
    // In whole per cent of the top level, times 0.9: one division, so that the top level gives
    // exactly 0.9 and does not count as over-exposed.
    return double((highest * 100 / 255) * 9) / 1000.0;
}

bool CCaptureFlow::CheckCaptureGain()
{
    if (!fGainCheckPending)
        return false;
    // Cleared before the test, so one request leads to one check, even when the level is fine or
    // the document is not found.
    fGainCheckPending = false;
    const double level = GetExposureLevel();
    // Both limits are inclusive. Going by the highlight level, 214 is 83 per cent and gives 0.747,
    // which is out of range; 215 is 84 per cent and gives 0.756, which passes.
    if (level >= 0.75 && level <= 0.9)
        return false;
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(fCurrentFileSpec, true) : nullptr;
    if (!document)
        return false;
    // Reached only for a level out of range on a document the browser knows. The thumbnail is
    // refreshed afterwards so that it can show the new approval.
    document->SetApproval(1);
    fThumbnailHandler->UpdateThumbnail(fCurrentFileSpec, false, false);
    return true;
}

// ---- Opening with the status callback ----

int32_t CCaptureFlow::OpenFileWithStatus(const CFileSpec& file, int16_t settingIndex, bool applySetting, bool force)
{
    // Compared before the switch, because the switch is what makes `file` the current one. The
    // callback gets 3 for a file that was current already and 2 for another one.
    const bool wasCurrent = file == fCurrentFileSpec;
    bool isLargePreview = false;
    if (!SwitchToFile(file, isLargePreview, settingIndex, applySetting, force, false))
        return -1;
    if (fStatusCallback)
        fStatusCallback(wasCurrent ? 3 : 2, 0, fStatusCallbackData);
    return 0;
}

void CCaptureFlow::ReopenCurrentFile(bool reload, bool notify)
{
    if (reload) {
        // The copy is needed because the field is emptied next. With no current file set, the
        // switch below does not meet this file as the one already open.
        const CFileSpec file = fCurrentFileSpec;
        fCurrentFileSpec = CFileSpec();
        bool isLargePreview = false;
        SwitchToFile(file, isLargePreview, -2, true, false, false);
        if (fStatusCallback)
            fStatusCallback(1, 0, fStatusCallbackData);
    }
    // A reload with `notify` set sends status 1 and then 5. A reload alone sends 1, and `notify`
    // alone sends 5 without touching the file.
    if (fStatusCallback && notify)
        fStatusCallback(5, 0, fStatusCallbackData);
}

bool CCaptureFlow::GetCurrentAsShotNeutral(double neutral[3])
{
    if (!HasCurrentFile() || fCurrentFileKind != 1)
        return false;
    // A temporary document is opened on the file for this query, independent of the one the
    // browser holds.
    CRawImageFile document(fCurrentFileSpec, false, 0);
    return GetFileAsShotNeutral(&document, neutral);
}

// Hands the file's sensor type and filter to the pixel correction, using the browser's document or
// else one opened for the purpose. The answer is true even where nothing is changed: for an empty
// path, a file that does not open, or no pixel correction.
bool CCaptureFlow::SetCameraTypeFromFile(const CFileSpec& file)
{
    if (file.GetPath().empty())
        return true;
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
    // Owns a document opened here and must live as long as `document` points to it.
    std::unique_ptr<CRawImageFile> opened;
    if (!document) {
        opened = std::make_unique<CRawImageFile>(file, false, 0);
        // A file that does not open has no sensor to take.
        if (opened->IsOpenFailed())
            return true;
        document = opened.get();
    }
    if (fPixelCorrection)
        fPixelCorrection->SetCameraType(document->GetCCDType(), document->GetIRFilter());
    return true;
}

// ---- Comparing and estimating ----

uint32_t CCaptureFlow::GetChangedTools(uint32_t mask)
{
    // Held until the method returns, so the debug key stays out of all comparisons below and comes
    // back on each return path.
    CQuietKeyCoder quiet(1);
    // Clears bits 4, 5 and 9 to 12 from the request itself, so the early end of the walk is
    // measured against the reduced mask too.
    if (fPlatformWhiteBalance)
        mask &= ~kRawOnlyTools;
    const CImageCorrection* current = fImageData ? fImageData->GetImageCorrection() : nullptr;
    if (!current || !fThumbnailHandler)
        return 0;
    uint32_t result = 0;
    int32_t currentLens = -1;
    const bool currentManual = GetManualLensIndex(&currentLens, fCurrentSource.get());
    for (CRawImageFile* document : fThumbnailHandler->ListSelection(CThumbnailHandler::kSelectSelected, -1)) {
        // Each requested tool has already been found changed, so the other documents cannot add
        // anything.
        if (result == mask)
            break;
        // Narrowed per document: a foreign file gives up the raw-only tools without taking them
        // from the others. Documents that are neither foreign nor of kind 0 are skipped.
        uint32_t tools = mask;
        if (document->GetKind() == kRawDocumentForeign)
            tools &= ~kRawOnlyTools;
        else if (document->GetKind() != 0)
            continue;
        const CImageSetting* setting = document->CurrentSetting();
        const CImageCorrection* theirs = setting ? setting->GetImageCorrection() : nullptr;
        if (!theirs)
            continue;
        int32_t documentLens = -1;
        // True when the shown file and this document both have a manual lens and the caller asked
        // about the manual lens tool. The lens indexes themselves are not compared here.
        const bool bothManual = currentManual && GetManualLensIndex(&documentLens, document->GetSourceInfo()) &&
                                (mask & (1u << kManualLensTool));
        for (int32_t tool = 0; tool < kToolCount; ++tool) {
            const uint32_t bit = 1u << tool;
            if (!(tools & bit) || (result & bit))
                continue;
            // Two fresh settings receive just the part belonging to this tool, so a difference in
            // another tool cannot leak into the comparison.
            CImageSetting ours(new CImageCorrection, new CImageDescription);
            CImageSetting other(new CImageCorrection, new CImageDescription);
            ours.CopyPart(*current, tool);
            other.CopyPart(*theirs, tool);
            // Unless both lenses are manual, lens type, aperture and distance are set to the same
            // values on both sides. Files taken with different lenses then do not count as changed
            // for that reason alone.
            if (tool == kLensTool && !bothManual)
                for (CImageSetting* copy : {&ours, &other}) {
                    copy->GetImageCorrection()->SetVLensType(-1);
                    copy->GetImageCorrection()->SetLensAperture(0);
                    copy->GetImageCorrection()->SetVLensDistance(0);
                }
            if (other.ComparePart(ours, tool, "SelectedFile", "CurrentTool", false) != 0)
                result |= bit;
        }
    }
    return result;
}

bool CCaptureFlow::IsLongModification(const std::vector<CRawImageFile*>& documents, uint32_t mask, bool count,
                                      int32_t extra)
{
    const double n = double(documents.size());
    double e = count ? n / 50.0 : 0.0;
    // An empty mask leaves just the document count: 50 documents with `count` set answer true, 49
    // false. An empty list answers false.
    if (documents.empty() || e >= 1.0 || mask == 0)
        return e >= 1.0;
    e += n / 7.0;
    if (e >= 1.0)
        return true;
    // The caller's count replaces the search for dust points. Any `extra` of 1 or more makes the
    // modification long.
    if (mask & kExtraCountBit)
        return e + extra >= 1.0;
    for (CRawImageFile* given : documents) {
        if (e >= 1.0)
            break;
        CRawImageFile* document = given;
        // The document open in the browser is preferred to the one passed in, so that its current
        // setting is the one examined. A null entry in the list is tolerated and adds nothing
        // here.
        if (fThumbnailHandler && given)
            if (CRawImageFile* open = fThumbnailHandler->FindFile(given->GetFileSpec(), true))
                document = open;
        const CImageSetting* setting = document ? document->CurrentSetting() : nullptr;
        const CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
        if (correction && !correction->GetDustPoints().empty())
            e += 1.0;
    }
    return e >= 1.0;
}

// Estimates bytes from the pixels left after cropping and rotating. Without a description the
// pixel count stays 0, and so does the result.
int64_t CCaptureFlow::ProcessingMemory(int32_t width, int32_t height, const CImageDescription* description,
                                       const CImageCorrection* correction, bool flag)
{
    int64_t pixels = 0;
    bool rotated = false;
    if (description) {
        // An unknown size is taken as 100 x 100, which gives the crop arithmetic positive sides to
        // work with.
        if (width <= 0 || height <= 0)
            width = height = 100;
        const double angle = description->GetRotation();
        CTemplateRect<int32_t> crop = PixelCropRect(width, height, description->GetRelativeCrop(), false, angle);
        // Angles up to 0.01 either way count as unrotated. Beyond that the bounding box of the
        // turned crop is what has to be held, and it is larger than the crop itself.
        if (std::fabs(angle) > 0.01) {
            CTemplateRect<double> rect(crop.fLeft, crop.fTop, crop.fRight, crop.fBottom);
            const CTemplateRect<double> bounds = RotatedBoundingRect(rect, angle);
            crop = CTemplateRect<int32_t>(int32_t(std::lround(bounds.fLeft)), int32_t(std::lround(bounds.fTop)),
                                          int32_t(std::lround(bounds.fRight)), int32_t(std::lround(bounds.fBottom)));
            rotated = true;
        }
        // The sides are widened to 64 bits before subtracting and multiplying. A crop that comes
        // out empty is replaced by the whole image.
        const int64_t cropWidth = int64_t(crop.fRight) - crop.fLeft, cropHeight = int64_t(crop.fBottom) - crop.fTop;
        pixels = cropWidth > 0 && cropHeight > 0 ? cropWidth * cropHeight : int64_t(width) * height;
    }
    // Eight bytes per pixel, or fourteen when rotated or flagged. 6000 x 4000 pixels take
    // 192,000,000 bytes unrotated and 336,000,000 rotated; lens correction or moire removal adds
    // another 144,000,000.
    int64_t bytes = pixels * 2 + pixels * (rotated || flag ? 12 : 6);
    if (correction && (correction->GetApplyLensCorrection() || correction->GetMoireRemoval() > 0))
        bytes += pixels * 6;
    return bytes;
}

int64_t CCaptureFlow::EstimateProcessingMemory(const CFileSpec& file, const CImageDescription* description,
                                               const CImageCorrection* correction, bool flag)
{
    int32_t width = 0, height = 0;
    // The file is opened only for its size, which ProcessingMemory ignores without a description.
    if (description) {
        CRawImageFile document(file, false, 0);
        document.GetImageSize(width, height);
    }
    return ProcessingMemory(width, height, description, correction, flag);
}

// ---- IPTC ----

bool CCaptureFlow::CopyIPTCFromCurrentFile()
{
    // False means that there is no current file. A file without raw data answers true and leaves
    // the template as it was.
    if (!HasCurrentFile())
        return false;
    CRawImageFile document(fCurrentFileSpec, false, 0);
    if (document.ContainsRawData()) {
        document.Reload();
        fIPTCTemplate = document.GetIPTCHandler();
    }
    return true;
}

int32_t CCaptureFlow::WriteIPTCTemplate(CImageFileDirectory* tree)
{
    // An empty template leaves the directory untouched, and the caller gets 0.
    if (fIPTCTemplate.GetTagCount() == 0)
        return 0;
    return fIPTCTemplate.WriteToIFD(tree);
}

void CCaptureFlow::WriteIPTCTemplateToFile(const CFileSpec& file)
{
    // A read-write stream would create a missing file; only a file that is there is written.
    if (!FileExists(file))
        return;
    // The access mode is changed on a copy, as the caller's spec is constant.
    CFileSpec spec(file);
    spec.SetAccessMode(CFileSpec::kAccessReadWrite);
    std::unique_ptr<CStream> stream(gStreamFactory ? gStreamFactory->OpenStream(spec) : nullptr);
    if (!stream)
        return;
    // Declared after the stream it works on, so it is destroyed first and does not outlive it.
    CImageFileDirectory tree(stream.get(), true, false);
    WriteIPTCTemplate(&tree);
    if (!tree.Write())
        DebugMessage("CCaptureFlow::WriteIPTCTemplateToFile - the datasets were not written into %s",
                     file.GetPath().c_str());
}

void CCaptureFlow::AddCaptureIPTC(CRawImageFile* document)
{
    if (!document)
        return;
    // A null preference becomes an empty string. Longer texts are cut after 256 bytes, and the
    // bounded length also copes with a text that has no terminator within that range.
    const auto preference = [](const char* text) {
        return std::string(text ? text : "", text ? strnlen(text, 256) : 0);
    };
    // The length is given explicitly because the value begins with a zero byte, at which a plain
    // literal would end.
    document->AddIPTCTag(CTagIPTC(0, std::string("\x00\x02", 2)));
    document->AddIPTCTag(CTagIPTC(116, preference(gPreferences ? gPreferences->GetCopyright() : nullptr)));
    document->AddIPTCTag(CTagIPTC(80, preference(gPreferences ? gPreferences->GetByline() : nullptr)));
    document->AddIPTCTag(CTagIPTC(120, document->GetFileSpec().ActualName(false)));
    const CDateTime now = GetCurrentDateTime();
    char text[32];
    // Eight digits without separators: 5 March 2024 becomes 20240305.
    std::snprintf(text, sizeof text, "%04i%02i%02i", int(now.GetYear()), int(now.GetMonth()), int(now.GetDay()));
    document->AddIPTCTag(CTagIPTC(55, text));
    // The time is stored together with its zone offset, so with an unknown offset no time dataset
    // is added at all.
    if (now.GetGMTOffset() != CDateTime::kUnknownGMTOffset) {
        const int32_t offset = now.GetGMTOffset();
        // The sign is printed apart from the digits, since -1800 seconds divided by 3600 is 0 and
        // would lose it. An offset of 19800 becomes +0530, one of -1800 becomes -0030.
        const int32_t magnitude = offset < 0 ? -offset : offset;
        std::snprintf(text, sizeof text, "%02i%02i%02i%s%02d%02d", int(now.GetHour()), int(now.GetMinute()),
                      int(now.GetSecond()), offset < 0 ? "-" : "+", magnitude / 3600, magnitude % 3600 / 60);
        document->AddIPTCTag(CTagIPTC(60, text));
    }
}

// ---- Storing the shown adjustments ----

void CCaptureFlow::StoreCurrentSetting()
{
    // Stores what the image data shows as the document's current history entry. Nothing happens if
    // the browser does not know the file or there is no image data.
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(fCurrentFileSpec, true) : nullptr;
    if (!document || !fImageData)
        return;
    const CImageSetting* current = document->CurrentSetting();
    auto entry = std::make_unique<CHistoryEntry>();
    fImageData->MakeImageSetting(entry.get(), nullptr, nullptr);
    entry->SetCreated(GetCurrentDateTime());
    entry->SetAction(3);
    // The user's name for the setting and its info are carried over, and taken before the stored
    // entry is replaced below. Otherwise saving would drop them.
    if (current) {
        const std::string name = current->GetUserName();
        if (!name.empty())
            entry->SetUserName(name);
        entry->SetInfo(current->GetInfo());
    }
    {
        // Keeps the document open for the length of this block, so it is released before the
        // thumbnail is refreshed. If opening fails, the new entry is still owned here and is freed
        // on return.
        CRawImageFile::CTempOpen open(document, false);
        if (open.Failed()) {
            DebugMessage("CCaptureFlow::StoreCurrentSetting - %s cannot be opened for writing",
                         fCurrentFileSpec.GetPath().c_str());
            return;
        }
        // A valid index has its entry replaced in place. Any other index, such as -1 or one past
        // the end, appends the entry and makes the new one current.
        const int32_t index = document->GetCurrentSettingIndex();
        if (index >= 0 && index < document->GetSettingCount())
            document->ReplaceSetting(index, entry.release());
        else
            document->SetCurrentSettingIndex(document->AddSetting(entry.release(), -1));
        if (document->Write() != 0)
            DebugMessage("CCaptureFlow::StoreCurrentSetting - the setting of %s was not written",
                         fCurrentFileSpec.GetPath().c_str());
    }
    // Also reached when the write failed, which is only logged; a failed opening has returned by
    // then.
    fThumbnailHandler->UpdateThumbnail(fCurrentFileSpec, false, false);
    fThumbnailHandler->ThumbnailUpdated(fCurrentFileSpec);
}

// ---- Camera previews ----

void CCaptureFlow::SetupPixelCorrection()
{
    if (fImageData)
        fImageData->SetMarked(true);
    // Without a camera the sensor type and variant keep their earlier values, and the exposure
    // gain below is 1.0.
    if (fCameraProxy) {
        fSensorType = fCameraProxy->GetIdentity().fSensorType;
        fSensorVariant = fCameraProxy->GetIdentity().fSensorVariant;
    }
    if (fPixelCorrection) {
        fPixelCorrection->SetCameraType(fSensorType, fSensorVariant);
        fPixelCorrection->SetEnabled(true);
        fPixelCorrection->SetExposureGain(fCameraProxy ? fCameraProxy->GetCaptureGain(-1) : 1.0);
    }
    const CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    if (!correction || !fPixelCorrection)
        return;
    // A temperature below 1 means that the adjustments hold none of their own, so the gains stored
    // in the preferences are used.
    if (correction->GetColorTemperature() < 1) {
        double gains[3] = {0, 0, 0};
        if (gPreferences)
            gPreferences->GetCameraGains(gains[0], gains[1], gains[2]);
        // The first gain alone decides whether gains are stored. The zeros set above lead here too
        // when there are no preferences.
        if (gains[0] < 0.1) {
            // No camera gains stored yet: a daylight white, stored and handed to the camera.
            fPixelCorrection->SetColorTemperature(5000, false, 0);
            // Refers to gains held by the pixel correction, so they are copied out before SetGains
            // is called on the same object.
            const Matrix3x1& target = fPixelCorrection->GetGains();
            gains[0] = target[0];
            gains[1] = target[1];
            gains[2] = target[2];
            if (gPreferences)
                gPreferences->SetCameraGains(gains[0], gains[1], gains[2]);
            if (fCameraProxy)
                fCameraProxy->SetColorBalance(gains[0], gains[1], gains[2]);
        }
        fPixelCorrection->SetGains(gains[0], gains[1], gains[2]);
        return;
    }
    // The temperature has to be set first, because the gains sent to the camera are the ones the
    // correction derives from it.
    fPixelCorrection->SetColorTemperature(correction->GetColorTemperature(), false, correction->GetTint());
    if (fCameraProxy) {
        const Matrix3x1& target = fPixelCorrection->GetGains();
        fCameraProxy->SetColorBalance(target[0], target[1], target[2]);
    }
}

// ---- Names of written capture buffers ----

std::string CCaptureFlow::CaptureBufferName(const CFileSpec& folder, const std::string& sourceName)
{
    // Returns a name without extension for which no ".vxf" file exists in the folder. It is empty
    // when none is found below the length limit, and the caller then writes nothing.
    std::string name = "c" + sourceName;
    // Bounds the search: after each "z" the name grows by one character, so it reaches the limit
    // at some point.
    while (name.size() < kCaptureBufferNameLimit) {
        CFileSpec candidate(folder);
        candidate.Append((name + ".vxf").c_str());
        if (!FileExists(candidate))
            return name;
        // cS, cSa ... cSz, cSza ... cSzz, cSzza: a last character below "a", or "z", gets an
        // "a" appended; any other letter steps on.
        const char last = name.back();
        if (last < 'a' || last == 'z')
            name += 'a';
        else
            name.back() = char(last + 1);
    }
    return std::string();
}

// ---- Writing a capture buffer as a new file ----

namespace {

// The largest settings block copied from the source into a written capture buffer.
constexpr uint64_t kMaxCopiedSettingsBytes = 64u << 20;

// The source's stored settings (tag 46277 of its first directory), as bytes in the source's byte
// order; empty when it has none or they cannot be read.
std::vector<uint8_t> ReadStoredSettings(CImageFileDirectory* tree, uint32_t& count, uint16_t& type)
{
    // Stays empty on each failure, in which case `count` and `type` are left untouched. The caller
    // therefore tests the bytes before using either.
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    CStream* stream = tree ? tree->GetTagStream(kTagSettings, &size) : nullptr;
    if (!stream || size == 0 || size > kMaxCopiedSettingsBytes)
        return bytes;
    bytes.resize(size_t(size));
    // The size limit above keeps both casts within 32 bits. A short read discards everything, so
    // that no partial block is copied.
    if (stream->ReadBytes(bytes.data(), int32_t(size)) != int32_t(size)) {
        bytes.clear();
        return bytes;
    }
    count = tree->GetTagValueCount(kTagSettings);
    type = tree->GetTagType(kTagSettings);
    return bytes;
}

}   // namespace

void CCaptureFlow::SaveBufferAsFile(CRawImageFile* source, int32_t thumbnailWidth, int32_t thumbnailHeight,
                                    const uint8_t* thumbnail, const uint16_t* samples, const uint16_t* preview)
{
    if (!source || !samples || !preview || !thumbnail) {
        DebugLog("CCaptureFlow::SaveBufferAsFile - nothing written: a buffer or the source is missing");
        return;
    }
    const int32_t width = GetPreviewWidth(), height = GetPreviewHeight();
    // Three 16-bit samples make 6 bytes per pixel: 6000 x 4000 gives 144,000,000. A total beyond
    // 32 bits is refused, since the strip's size and offsets are passed as 32-bit numbers.
    const uint64_t bytes = width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) * 6 : 0;
    if (bytes == 0 || bytes > UINT32_MAX || thumbnailWidth < 1 || thumbnailHeight < 1 ||
        thumbnailWidth > sThumbnail::kMaxSide || thumbnailHeight > sThumbnail::kMaxSide) {
        DebugLog("CCaptureFlow::SaveBufferAsFile - nothing written: an image of %d x %d with a thumbnail of %d x %d",
                 width, height, thumbnailWidth, thumbnailHeight);
        return;
    }
    const std::string name = CaptureBufferName(fOutputFolderSpec, source->GetFileSpec().ActualName(false));
    if (name.empty()) {
        DebugLog("CCaptureFlow::SaveBufferAsFile - nothing written: no free name for %s in %s",
                 source->GetFileSpec().ActualName(true).c_str(), fOutputFolderSpec.GetPath().c_str());
        return;
    }
    CFileSpec target(fOutputFolderSpec);
    target.Append((name + ".vxf").c_str());

    // The source's record, byte order and stored settings, read before anything is written.
    bool bigEndian = true;
    // The defaults serve a source that cannot be opened: the new file is then big-endian and
    // carries no settings. That does not stop the writing.
    uint32_t settingsCount = 0;
    uint16_t settingsType = 0;
    std::vector<uint8_t> settings;
    const CSourceInfo* sourceRecord = source->GetSourceInfo();
    const std::unique_ptr<CSourceInfo> record(sourceRecord ? new CSourceInfo(*sourceRecord) : nullptr);
    {
        CRawImageFile::CTempOpen open(source, true);
        if (!open.Failed() && source->GetStream()) {
            bigEndian = source->GetStream()->GetByteOrder();
            settings = ReadStoredSettings(source->GetImageFileDirectory(), settingsCount, settingsType);
        }
    }

    // The file is written under a hidden name and takes its own only when complete, and only
    // where no other file stands.
    CReplacingStream* stream = gStreamFactory ? gStreamFactory->NewReplacingStream(target) : nullptr;
    if (!stream) {
        DebugLog("CCaptureFlow::SaveBufferAsFile - %s cannot be created", target.GetPath().c_str());
        return;
    }
    // Takes the source's byte order, because the stored settings are copied as raw bytes and would
    // be misread in a file of the other order. It has to be set before the directory is laid out.
    stream->SetByteOrder(bigEndian);
    CRawImageFile document(stream);   // owns the stream; its destruction removes an unpublished file
    document.SetFileSpec(target);
    // Each step that fails returns the words that end the log sentence "could not be ...", and
    // null means success. Running the steps in a lambda gives them one common exit, so the
    // document is closed on success and failure alike.
    const char* failed = [&]() -> const char* {
        if (document.Open(false) != 0 || !document.GetImageFileDirectory())
            return "opened";
        if (record)
            document.SetSourceInfo(record.get());
        // The size must be known before the first write lays out the directory, and the strip is
        // created after that.
        document.SetRawSize(width, height);
        if (document.Write() != 0)
            return "laid out";
        if (!document.CreateImageStrip(uint32_t(bytes)))
            return "given its image strip";
        CImageFileDirectory* tree = document.GetImageFileDirectory();
        // The 14-bit samples take the full 16-bit range.
        const size_t rowSamples = size_t(width) * 3;
        std::vector<uint16_t> row(rowSamples);
        // Strip data is written as plain bytes, so samples are swapped here when the file's byte
        // order differs from the machine's.
        const bool swap = tree->IsBigEndian() != (std::endian::native == std::endian::big);
        for (int32_t y = 0; y < height; ++y) {
            const uint16_t* from = samples + size_t(y) * rowSamples;
            for (size_t i = 0; i < rowSamples; ++i) {
                // Shifted in 32 bits so that the overflow can be seen: 16383 becomes 65532, while
                // 16384 would become 65536 and is held at 65535.
                const uint16_t value = uint16_t(std::min<uint32_t>(uint32_t(from[i]) << 2, 0xFFFF));
                row[i] = swap ? uint16_t(value << 8 | value >> 8) : value;
            }
            // Offset and length are in bytes. Each row ends within `bytes`, which was checked to
            // fit 32 bits.
            if (!tree->WriteStripData(0, uint32_t(size_t(y) * rowSamples * 2), row.data(), uint32_t(rowSamples * 2)))
                return "given its samples";
        }
        // The second directory shares the image, the third holds the 16-bit preview.
        if (!tree->GetNextDirectory()) {
            CImageFileDirectory* copy = tree->AppendDirectory();
            copy->SetNewSubfileType(1);
            if (!copy->CopyImage(tree, true))
                return "given its image directory";
        }
        if (document.WritePreview(true, preview, width, height, true) != 0)
            return "given its preview";
        if (document.WriteThumbnail(thumbnailWidth, thumbnailHeight, thumbnail) != 0)
            return "given its thumbnail";
        if (!settings.empty()) {
            // Count and type are those read from the source, so the tag describes the copied bytes
            // as it did there.
            CStream* out = tree->CreateTagData(kTagSettings, settingsCount, settingsType);
            if (!out || out->WriteBytes(settings.data(), int32_t(settings.size())) != 0)
                return "given the source's settings";
        }
        // Added before the final write below so that the datasets are part of it.
        AddCaptureIPTC(&document);
        if (document.Write() != 0 || !tree->WriteTree())
            return "written";
        return nullptr;
    }();
    // Closed before publishing, so the file is finished when it gets its name. `document` still
    // owns the stream, which keeps the pointer usable below.
    document.Close();
    if (!failed) {
        const int32_t error = stream->Publish(target);
        if (error == EEXIST)
            failed = "named (another file took the name meanwhile)";
        else if (error != 0)
            failed = "named";
    }
    if (failed)
        DebugLog("CCaptureFlow::SaveBufferAsFile - %s could not be %s; nothing written", target.GetPath().c_str(),
                 failed);
}
