// The hub's applied setups, automatic levels and rotation of a stored image.
#include "UImageData.h"

#include "UCurrentFileServices.h"
#include "UColorTempConversion.h"
#include "UCurve.h"
#include "UDebugManager.h"
#include "UHistogram.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UProgress.h"
#include "UScannerTIFF.h"
#include "USetupHandler.h"
#include "UStream.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
constexpr const char* kKeyCoderDebugKey = "debugKeyCoder";
constexpr int32_t kDefaultTemperature = 5000;
constexpr int32_t kMaxLevel = 16383;
}   // namespace

// ---------------------------------------------------------------------------------------------
// Applied setups

void CImageData::TakeAsShotWhite(CImageCorrection& target, int32_t previousTemperature, double previousTint) const
{
    // The capture flow's own as-shot values win, with its tint slider position turned into a tint.
    // Failing that, the caller's earlier white is kept, where a temperature of 0 means none was
    // set and gives 5000 instead.
    int32_t temperature = 0, tintSlider = 0;
    if (fCaptureFlow && fCaptureFlow->GetAsShotColorTemperature(temperature, tintSlider)) {
        target.SetColorTemperature(temperature);
        target.SetTint(TintFromSliderValue(tintSlider));
        return;
    }
    target.SetColorTemperature(previousTemperature != 0 ? previousTemperature : kDefaultTemperature);
    target.SetTint(previousTint);
}

// Returns -1 when a needed object is absent, the setup handler's nonzero result when it refuses,
// and 0 once the setup is recorded as the loaded one.
int16_t CImageData::ApplySetupById(int32_t id)
{
    if (!gSetupHandler || !fCorrection || !fDescription)
        return -1;
    // Read before ApplySetting, which is handed this same correction; afterwards the earlier white
    // could no longer serve as the fallback.
    const int32_t previousTemperature = fCorrection->GetColorTemperature();
    const double previousTint = fCorrection->GetTint();
    if (const int32_t result = gSetupHandler->ApplySetting(id, fCorrection, fDescription); result != 0)
        return int16_t(result);
    // A foreign image file gets the non-raw defaults. For other files a temperature of 0 after the
    // setup means it brought no white of its own, so the as-shot white fills the gap. A
    // temperature the setup did bring is left as it is.
    if (fCaptureFlow) {
        int32_t temperature = 0, tintSlider = 0;
        if (fCaptureFlow->IsForeignImageFile(temperature, tintSlider))
            fCorrection->SetNonRawDefaults();
        else if (fCorrection->GetColorTemperature() == 0)
            TakeAsShotWhite(*fCorrection, previousTemperature, previousTint);
    }
    ApplySetupToImageData(id, fCorrection, fDescription);
    return 0;
}

// Records the setup as the loaded state: its id, its name and a setting snapshot that IsModified
// later compares with the current state. ApplySetupById passes the hub's own objects; a caller
// without them passes null and the setup is read into temporaries.
void CImageData::ApplySetupToImageData(int32_t id, CImageCorrection* correction, CImageDescription* description)
{
    std::unique_ptr<CImageCorrection> ownCorrection;
    std::unique_ptr<CImageDescription> ownDescription;
    // If either object is absent both are replaced, so correction and description come from the
    // same setup. A failed read returns before a member is touched, which leaves the previous
    // loaded state in place.
    if (!correction || !description) {
        ownCorrection = std::make_unique<CImageCorrection>();
        ownDescription = std::make_unique<CImageDescription>();
        if (!gSetupHandler || gSetupHandler->ApplySetting(id, ownCorrection.get(), ownDescription.get()) != 0)
            return;
        correction = ownCorrection.get();
        description = ownDescription.get();
        // The temporary correction starts out fresh, so the fallback white comes from the hub's
        // current correction if there is one.
        if (correction->GetColorTemperature() == 0)
            TakeAsShotWhite(*correction, fCorrection ? fCorrection->GetColorTemperature() : 0,
                            fCorrection ? fCorrection->GetTint() : 0.0);
    }
    fSetupId = id;
    fSetupName = gSetupHandler ? gSetupHandler->GetItemName(id) : std::string();
    // An existing setting object is refilled rather than replaced.
    if (!fLoadedSetting)
        fLoadedSetting = std::make_unique<CImageSetting>();
    MakeImageSetting(fLoadedSetting.get(), correction, description);
    CImageCorrection* loaded = fLoadedSetting->GetImageCorrection();
    int32_t temperature = 0, tintSlider = 0;
    if (fCaptureFlow && fCaptureFlow->IsForeignImageFile(temperature, tintSlider)) {
        loaded->SetNonRawDefaults();
        // The temperature and slider used here were filled in by IsForeignImageFile; they apply
        // only if the non-raw defaults left the temperature at 0.
        if (loaded->GetColorTemperature() == 0) {
            loaded->SetColorTemperature(temperature);
            loaded->SetTint(TintFromSliderValue(tintSlider));
        }
    }
    // For the default setup the sharpening amount is cleared on the loaded setting, after the
    // snapshot has been filled; done earlier, MakeImageSetting would write over it.
    if (gSetupHandler && id == gSetupHandler->GetDefaultItemId())
        loaded->SetUSMAmount(0);
    // An index other than -1 refers to a setting stored with the current file, and its history
    // entry supplies the name shown. Without such an entry the setup's own name stays.
    const int32_t index = CSetupHandler::AddedSettingIndex(id);
    fDisplayName = fSetupName;
    if (index != -1 && fCaptureFlow)
        if (const std::unique_ptr<CHistoryEntry> entry = fCaptureFlow->CopyCurrentFileSetting(index))
            fDisplayName = entry->GetName();
}

// Builds a temporary setting from the current state and compares it with the loaded one. Without a
// loaded setting the answer is false.
bool CImageData::IsModified()
{
    // The comparison logs every difference while the key coder's debug key asks for dumps;
    // only the value with bit 4 keeps them here.
    std::string key = kKeyCoderDebugKey;
    double saved = 0;
    bool restore = false;
    if (gDebugManager && gDebugManager->HasKey(key, false)) {
        const int32_t value = gDebugManager->GetKeyIntValue(key);
        // A value of 3 lacks bit 4, so the key is taken out for the comparison and put back later;
        // 4 or 5 leaves it in place.
        if (value > 0 && (value & 4) == 0) {
            // Saved as a double, apart from the integer used for the bit test, so the restore puts
            // back the value as it was read.
            saved = gDebugManager->GetKeyValue(key);
            gDebugManager->RemoveKey(key, false);
            restore = true;
        }
    }
    bool modified = false;
    if (fLoadedSetting) {
        // The new setting is owned here and freed when the block ends.
        const std::unique_ptr<CImageSetting> current(MakeImageSetting(nullptr, nullptr, nullptr));
        modified = fLoadedSetting->Compare(*current, "Loaded", "Current", false) > 0;
    }
    if (restore) {
        key = kKeyCoderDebugKey;
        gDebugManager->SetKey(key, false, saved);
    }
    return modified;
}

std::string CImageData::GetDisplayName(bool markModified)
{
    std::string name = fDisplayName;
    // The tests run from cheap to costly, since IsModified builds a whole setting. A name that
    // already holds a plus sign anywhere is returned unchanged, without a comparison.
    if (markModified && !name.empty() && name.find('+') == std::string::npos && IsModified())
        name += "+";
    return name;
}

// ---------------------------------------------------------------------------------------------
// Levels

uint16_t CImageData::GetHighlightLevel() const
{
    // The brightest channel decides: the result is the largest high level among the histograms of
    // the first set, and 0 if none lies above that.
    int32_t level = 0;
    for (const auto& histogram : fHistograms[0])
        level = std::max(level, histogram->FindHighLevel(0));
    return uint16_t(level);
}

float CImageData::GetCropWidthCm() const
{
    // A width of 0 means no crop, so the scanner's full width stands in, as it does when there is
    // no description.
    const float width = fDescription ? fDescription->GetCropWidth() : 0.0f;
    return width != 0.0f ? width : fScanner->GetWidthCm();
}

float CImageData::GetCropHeightCm() const
{
    const float height = fDescription ? fDescription->GetCropHeight() : 0.0f;
    return height != 0.0f ? height : fScanner->GetHeightCm();
}

// Finds the darkest and brightest smoothed value of each channel inside the rectangle, on the
// 14-bit scale. The rectangle must lie within the preview and span at least 3 pixels each way,
// which AutoLevels ensures. Without preview pixels the outputs stay untouched.
bool CImageData::MeasurePreview(int32_t left, int32_t top, int32_t right, int32_t bottom, uint16_t black[3],
                                uint16_t white[3]) const
{
    if (!fPreviewPixels)
        return false;
    const int32_t width = right - left, height = bottom - top;
    // Counted in 16-bit samples, not bytes: three interleaved channels per pixel.
    const size_t stride = size_t(GetPreviewSize()) * 3;
    for (int32_t c = 0; c < 3; ++c) {
        // Curves are numbered from 1 for the channels, so channel 0 uses curve 1.
        const CGammaNegCurve* curve = fCorrection->GetGammaNegCurve(c + 1);
        const uint16_t* table = curve ? curve->Get14BitTable() : nullptr;
        // The plane of the channel, through its curve.
        std::vector<int32_t> plane(size_t(width) * height);
        for (int32_t y = 0; y < height; ++y) {
            const uint16_t* row = fPreviewPixels + size_t(top + y) * stride + size_t(left) * 3 + c;
            for (int32_t x = 0; x < width; ++x) {
                // Dropping two bits turns 65535 into 16383, the last index of a 14-bit table.
                const int32_t v = std::min<int32_t>(row[size_t(x) * 3] >> 2, kMaxLevel);
                plane[size_t(y) * width + x] = table ? table[v] : v;
            }
        }
        // 3-sample average along the rows, then 3-row average; extremes of the smoothed plane.
        std::vector<int32_t> across(size_t(width - 2) * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x + 2 < width; ++x) {
                const int32_t* p = &plane[size_t(y) * width + x];
                // Smoothing keeps a lone speck from setting the extremes: a single 16383 among
                // zeros becomes 5461 here and 1820 after the three-row average.
                across[size_t(y) * (width - 2) + x] = (p[0] + p[1] + p[2]) / 3;
            }
        // Each extreme starts at the opposite end of the scale, so the first smoothed value
        // replaces both.
        int32_t low = kMaxLevel, high = 0;
        for (int32_t y = 0; y + 2 < height; ++y)
            for (int32_t x = 0; x + 2 < width; ++x) {
                const size_t at = size_t(y) * (width - 2) + x;
                const int32_t v = (across[at] + across[at + (width - 2)] + across[at + 2 * size_t(width - 2)]) / 3;
                low = std::min(low, v);
                high = std::max(high, v);
            }
        black[c] = uint16_t(low);
        white[c] = uint16_t(high);
    }
    return true;
}

// Sets shadow and highlight of the three channels from the histograms or from the preview inside
// the crop. An early return leaves the existing levels as they were.
void CImageData::AutoLevels(bool fromHistograms)
{
    if (fAutoLevelsEnabled == 0 || !fCorrection || !fDescription)
        return;
    const int32_t previewWidth = GetPreviewSize();
    const int32_t previewHeight = int32_t(std::min<uint32_t>(GetSpecHeight(), INT32_MAX));
    int32_t left = 0, top = 0, right = previewWidth, bottom = previewHeight;
    const float widthCm = fScanner->GetWidthCm(), heightCm = fScanner->GetHeightCm();
    if (fDescription->HasCropEdges() && widthCm > 0 && heightCm > 0) {
        // Crop edges are in centimetres, so they are scaled by preview pixels per centimetre: 500
        // pixels over 2.5 cm give 200, and an edge at 0.5 cm lands on pixel 100.
        const double across = double(previewWidth) / widthCm, down = double(previewHeight) / heightCm;
        // Bounded before the cast, because converting a double outside the int32 range is
        // undefined.
        const auto at = [](double v) { return int32_t(std::clamp(std::round(v), -1e9, 1e9)); };
        left = at(fDescription->GetCropLeft() * across);
        right = at(fDescription->GetCropRight() * across);
        top = at(fDescription->GetCropTop() * down);
        bottom = at(fDescription->GetCropBottom() * down);
    }
    left = std::clamp(left, 0, previewWidth);
    right = std::clamp(right, 0, previewWidth);
    top = std::clamp(top, 0, previewHeight);
    bottom = std::clamp(bottom, 0, previewHeight);
    // The three-sample averages of MeasurePreview need this minimum; the histogram path is held to
    // it too.
    if (right - left < 3 || bottom - top < 3)
        return;

    uint16_t black[3] = {}, white[3] = {};
    if (fromHistograms) {
        for (int32_t c = 0; c < 3; ++c) {
            // The shift brings histogram levels up to the 14-bit scale, so 255 becomes 16320.
            black[c] = uint16_t(fHistograms[0][c]->FindLowLevel(fCorrection->GetAutoShadow()) << 6);
            white[c] = uint16_t(fHistograms[0][c]->FindHighLevel(fCorrection->GetAutoHighlight()) << 6);
        }
    } else if (!MeasurePreview(left, top, right, bottom, black, white)) {
        return;
    }
    // With cast removal off, the channels share one value so that their balance is kept: blacks of
    // 100, 200 and 300 all become 100, and whites all take the highest.
    if (!fCorrection->GetRemoveCastShadow())
        std::fill(black, black + 3, *std::min_element(black, black + 3));
    if (!fCorrection->GetRemoveCastHighlight())
        std::fill(white, white + 3, *std::max_element(white, white + 3));
    const int32_t shadow = fCorrection->GetAutoShadow(), highlight = fCorrection->GetAutoHighlight();
    for (int32_t c = 0; c < 3; ++c) {
        const int32_t range = int32_t(white[c]) - int32_t(black[c]);
        int32_t low = black[c], high = white[c];
        // The settings act as percentages of the range. With black 1000, white 11000 and both at
        // 5, the levels become 1500 and 10500; a negative setting moves them outwards. In the
        // histogram path the level search has already used the setting, so only values below -1
        // are applied here.
        if (!fromHistograms || shadow < -1)
            low = std::max(0, low + range * shadow / 100);
        if (!fromHistograms || highlight < -1)
            high = std::min(kMaxLevel, high - range * highlight / 100);
        fCorrection->SetShadow(c + 1, uint16_t(std::clamp(low, 0, kMaxLevel)));
        fCorrection->SetHighlight(c + 1, uint16_t(std::clamp(high, 0, kMaxLevel)));
    }
}

// ---------------------------------------------------------------------------------------------
// Rotation

int16_t CImageData::WriteRotated(CStream& source, CStream& sink, uint32_t bandBytes)
{
    // The result is 0 when done, 1 when cancelled and -1 on a failed read or write. It is also 0,
    // with nothing written, when there is no quarter or half turn to make.
    if (!fCorrection || !fDescription)
        return 0;
    const uint32_t bits = GetBitsPerPixel();
    if (bits < 8)
        return 0;   // line art is not rotated here
    const size_t pixelBytes = bits / 8;
    const uint32_t width = uint32_t(std::max(fDescription->GetOutputWidth(), 1));
    const uint32_t height = uint32_t(std::max(fDescription->GetOutputHeight(), 1));
    const size_t rowBytes = size_t(width) * pixelBytes;
    const int32_t rotation = int32_t(fDescription->GetRotation());
    if (rotation != 90 && rotation != 180 && rotation != 270)
        return 0;
    // Multiplied in 64 bits so that a large image cannot wrap past the test. It runs before the
    // first write, so a short source leaves the sink untouched.
    if (uint64_t(rowBytes) * height > source.GetSize()) {
        DebugMessage("CImageData::WriteRotated - %u rows of %zu bytes need more than the %u the source holds", height,
                     rowBytes, source.GetSize());
        return -1;
    }
    CProgress* progress = GetProgress();
    // Asked at row 0 and then every 50 rows, which keeps the polling cheap; a null progress object
    // means no cancelling.
    const auto cancelled = [&](uint32_t row) { return row % 50 == 0 && progress && progress->IsCancelled(); };
    std::vector<uint8_t> row(rowBytes);
    const auto readRow = [&](uint32_t r) {
        return source.ReadAt(row.data(), int32_t(rowBytes), uint32_t(r * rowBytes)) == int32_t(rowBytes);
    };

    // A half turn reads the rows from the last to the first and reverses the pixels in each. Whole
    // pixels are moved, so the channel order inside a pixel is kept.
    if (rotation == 180) {
        std::vector<uint8_t> reversed(rowBytes);
        for (uint32_t n = 0; n < height; ++n) {
            if (cancelled(n))
                return 1;
            if (!readRow(height - 1 - n))
                return -1;
            for (uint32_t x = 0; x < width; ++x)
                std::copy_n(&row[size_t(width - 1 - x) * pixelBytes], pixelBytes, &reversed[size_t(x) * pixelBytes]);
            if (sink.WriteBytes(reversed.data(), int32_t(rowBytes)) != 0)
                return -1;
        }
        return 0;
    }
    // 90 turns clockwise (output rows are the source columns from the left, read upwards), 270
    // the other way (columns from the right, read downwards).
    const size_t outputRowBytes = size_t(height) * pixelBytes;
    // At least one output row per band, even if bandBytes is smaller than a row, and no more than
    // there are. For 1000 by 800 pixels of 3 bytes an output row takes 2400 bytes, so 240000 bytes
    // hold 100 rows and the source is read 10 times.
    const uint32_t bandRows = uint32_t(std::clamp<size_t>(bandBytes / outputRowBytes, 1, width));
    std::vector<uint8_t> band(size_t(bandRows) * outputRowBytes);
    for (uint32_t first = 0; first < width; first += bandRows) {
        const uint32_t rows = std::min(bandRows, width - first);
        for (uint32_t r = 0; r < height; ++r) {
            if (cancelled(r))
                return 1;
            if (!readRow(r))
                return -1;
            // A source row becomes an output column. In an image 2 rows high, row 0 goes to column
            // 1 at 90 degrees and to column 0 at 270.
            const size_t place = size_t(rotation == 90 ? height - 1 - r : r) * pixelBytes;
            for (uint32_t k = 0; k < rows; ++k) {
                const uint32_t column = rotation == 90 ? first + k : width - 1 - (first + k);
                std::copy_n(&row[size_t(column) * pixelBytes], pixelBytes, &band[size_t(k) * outputRowBytes + place]);
            }
        }
        // The last band may be shorter, so only its filled rows are written.
        if (sink.WriteBytes(band.data(), int32_t(size_t(rows) * outputRowBytes)) != 0)
            return -1;
    }
    return 0;
}

void CImageData::WriteBigEndianHeader(CStream& stream, uint16_t a, uint16_t b, uint32_t c, uint32_t d)
{
    // Shifting out each byte, highest first, gives the same 12 bytes on any host: 0x01020304 is
    // written as 01 02 03 04.
    const uint8_t bytes[12] = {uint8_t(a >> 8),  uint8_t(a),       uint8_t(b >> 8), uint8_t(b),
                               uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c),
                               uint8_t(d >> 24), uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d)};
    stream.WriteBytes(bytes, 12);
}
