#include "UDevelopmentDriver.h"

#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UDebugManager.h"
#include "UDevelopmentSequences.h"
#include "ULensInfo.h"
#include "UProgress.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "USaturatedAreas.h"
#include "UTaskQueues.h"
#include "UTimeline.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kRepairTestDebugValue = 8;

bool HasGradation(const sRawCrop& crop)
{
    return crop.fColorCorrection && crop.fColorCorrection->HasGradation();
}

void ReleaseSeamData(sRawCrop& crop)
{
    if (crop.fCwSmlData && !Clear(crop.fCwSmlData))
        delete crop.fCwSmlData;   // a record without its image array: Clear left it, it is ours
    crop.fCwSmlData = nullptr;
}

// The developer's test of the pixel repair: damages runs of one colour across and down the
// developed picture and repairs them, leaving the ends of the runs and a few black pixels as
// marks to compare by eye. The picture must hold the runs with the repair's windows around
// them, so smaller pictures are left alone.
void RunRepairTest(uint16_t* output, int32_t width, int32_t height, int32_t n)
{
    constexpr int32_t kMinimumSide = 81;
    if (width < kMinimumSide || height < kMinimumSide) {
        DebugMessage("ProcessFullCrop: the pixel-repair test needs %d x %d pixels, the picture has %d x %d",
                     kMinimumSide, kMinimumSide, width, height);
        return;
    }
    const size_t rowStep = size_t(width) * 3;
    const auto at = [&](int32_t x, int32_t y) { return output + size_t(y) * rowStep + size_t(x) * 3; };
    for (int32_t pass = 0; pass < 2; ++pass) {
        const int32_t x = width / 2 - 10 + 19 * pass;
        const bool red = x % 2 == 0;
        const int32_t channel = red ? 0 : 2;
        if (height / 2 + 10 >= 41)
            for (int32_t row = 40; row <= height / 2 + 9; ++row)
                for (int32_t i = 0; i < n; ++i)
                    at(x + i, row)[channel] = 0;
        const int32_t y = height / 2 - 10 + 19 * pass;
        if (width - 30 >= 41)
            for (int32_t column = 40; column <= width - 31; ++column)
                for (int32_t i = 0; i < n; ++i)
                    at(column, y + i)[channel] = 0;
        if (height - 40 >= 41)
            for (int32_t row = 40; row <= height - 41; ++row)
                RepairPixelsRGB(red, at(x, row), 3, int32_t(rowStep), n, false);
        if (width - 40 >= 41)
            for (int32_t column = 40; column <= width - 41; ++column)
                RepairPixelsRGB(red, at(column, y), int32_t(rowStep), 3, n, false);
        const int32_t mark = pass == 0 ? width / 2 - 20 : width / 2 + 19;
        for (int32_t i = 0; i < 3; ++i)
            std::fill_n(at(mark + i, height / 2), 3, uint16_t(0));
    }
}

// The pixels of fOutputRect converted in place: in one call without queues, else in at most 25
// chunks of rows with a cancel check before each. Only the output rectangle is converted: the
// stages leave the outer part of the margin unwritten, and the conversion must not read it.
bool ConvertColor(sDevelopment& development)
{
    sRawCrop& crop = *development.fCrop;
    const int32_t rows = crop.fOutputRect.GetHeight();
    const int32_t columns = crop.fOutputRect.GetWidth();
    if (rows <= 0 || columns <= 0)
        return true;
    // A packed output holds the output rectangle alone: its rows are the output's.
    const bool packed = crop.fPackedOutput;
    const int32_t cropWidth = crop.fCropRect.GetWidth();
    const int32_t width = packed ? columns : cropWidth;
    const int32_t first = packed ? 0 : crop.fOutputRect.fTop - crop.fCropRect.fTop;
    const int32_t left = packed ? 0 : crop.fOutputRect.fLeft - crop.fCropRect.fLeft;
    if (width <= 0 || first < 0 || int64_t(first) + rows > crop.fCropRect.GetHeight()) {
        DebugMessage("ProcessFullCrop: output rows %d to %d lie outside the %d rows of the crop", first, first + rows,
                     crop.fCropRect.GetHeight());
        return false;
    }
    if (left < 0 || int64_t(left) + columns > width) {
        DebugMessage("ProcessFullCrop: output columns %d to %d lie outside the %d columns of the crop", left,
                     left + columns, width);
        return false;
    }
    if (!crop.fColorCorrection) {
        DebugMessage("ProcessFullCrop: no colour correction for %d rows", rows);
        return false;
    }
    // Rows of the output rectangle from `row` on: one run when they span the crop's width. A
    // picture developed at half resolution comes with every row written twice: the conversion is
    // a function of the row's pixels and their count alone, so a row equal to the one above it
    // (compared before either is converted) takes that row's result. A packed output is
    // converted in the same runs as the crop it stands for.
    const size_t rowValues = size_t(columns) * 3, pitch = size_t(width) * 3;
    auto convert = [&](int32_t row, int32_t count) {
        uint16_t* start = development.fOutput + (size_t(first + row) * size_t(width) + size_t(left)) * 3;
        if (columns == cropWidth) {
            crop.fColorCorrection->Apply(start, start, count * width);
            return;
        }
        for (int32_t r = 0; r < count; ++r, start += pitch) {
            const bool twice = r + 1 < count && std::memcmp(start, start + pitch, rowValues * sizeof(uint16_t)) == 0;
            crop.fColorCorrection->Apply(start, start, columns);
            if (twice) {
                std::memcpy(start + pitch, start, rowValues * sizeof(uint16_t));
                ++r;
                start += pitch;
            }
        }
    };
    if (!development.fQueues) {
        convert(0, rows);
        return true;
    }
    const int32_t chunk = (rows + 24) / 25;
    for (int32_t done = 0; done < rows; done += chunk) {
        if (development.fQueues->IsAborted())
            return false;
        convert(done, std::min(chunk, rows - done));
    }
    return true;
}

}   // namespace

bool ProcessFullCrop(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                     CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                     CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                     sMicroParams* microParams)
{
    sDevelopment development;
    development.fOutput = output;
    development.fCrop = crop;
    development.fLensInfo = lensInfo;
    development.fColorNoiseRadius = colorNoiseRadius;
    development.fQueues = queues;
    development.fLensFlags = lensFlags;
    development.fImageWidth = imageWidth;
    development.fImageHeight = imageHeight;
    development.fDocument = document;
    development.fVignetteAmount = vignetteAmount;
    development.fCustomWhite = customWhite;
    development.fMicroParams = microParams;
    return RunDevelopment(development, {DevelopSingleShot, DevelopMultiShot});
}

bool CanDevelopPacked(const sRawCrop& crop, int32_t colorNoiseRadius, const CLensInfo* lensInfo, int32_t lensFlags)
{
    // The lens corrections of the RGB output need coefficients; that of the mosaic works before
    // the demosaic.
    const bool rgbLens = lensInfo && lensFlags != 0 && lensInfo->HasCoefficients() && IsLensCapable(crop.fCCDType);
    if (crop.fShotCount != 1 || crop.fBufferComponents != 1 || rgbLens || !crop.fDustPoints.empty() ||
        crop.fHighlightRecovery > 0 || ((crop.fShadowFill != 0 || crop.fClarity != 0) && crop.fClarifyMap) ||
        IsDebugKeySet("APFilter") || debugValue[kRepairTestDebugValue] == 4 ||
        debugValue[kRepairTestDebugValue] == 16)
        return false;
    const int32_t method = ChooseDemosaicMethod(crop, colorNoiseRadius);
    if (method != 1 && method != 255)
        return false;
    // The same margin on every side, and a sensor rectangle of the crop's size (turned).
    const CXRect& c = crop.fCropRect;
    const CXRect& o = crop.fOutputRect;
    const int32_t margin = o.fLeft - c.fLeft;
    if (margin < 0 || o.fTop - c.fTop != margin || c.fRight - o.fRight != margin || c.fBottom - o.fBottom != margin ||
        o.GetWidth() <= 0 || o.GetHeight() <= 0)
        return false;
    const bool turned = crop.fOrientation == 90 || crop.fOrientation == 270;
    const int32_t sensorWidth = crop.fSensorRect.GetWidth(), sensorHeight = crop.fSensorRect.GetHeight();
    return (turned ? sensorHeight : sensorWidth) == c.GetWidth() && (turned ? sensorWidth : sensorHeight) == c.GetHeight();
}

bool RunDevelopment(sDevelopment& development, const sDevelopmentSequences& sequences)
{
    if (!development.fOutput || !development.fCrop) {
        DebugLog("ProcessFullCrop: no output or no crop to develop");
        if (development.fCrop)
            ReleaseSeamData(*development.fCrop);
        return false;
    }
    sRawCrop& crop = *development.fCrop;

    // Common start.
    if (IsDebugKeySet("CCNC")) {
        crop.fGains[0] = crop.fGains[1];
        crop.fGains[2] = crop.fGains[1];
    }
    CTimeline timeline;
    timeline.Start();
    development.fTimeline = &timeline;
    development.fEffectiveGain = crop.fIsoGain * (HasGradation(crop) ? crop.fSensitivityGain : 1.0);
    // The custom white takes the capture's colour cast and light fall-off out of the raw samples.
    if (development.fCustomWhite && !development.fCustomWhite->CorrectCrop(crop))
        DebugMessage("ProcessFullCrop: the custom white %s was not applied", development.fCustomWhite->fName.c_str());
    // The stitched sensors' custom white then evens out the seams with the crop's seam data,
    // which it consumes; in every other case the data are released here.
    auto* stitched = dynamic_cast<CCustomWhiteTS60*>(development.fCustomWhite);
    const CXRect& rect = crop.fRawBufferRect;
    if (stitched && crop.fCwSmlData && !IsDebugKeySet("CWNoSeamless") && crop.fBuffer &&
        crop.fBufferComponents == 1 && crop.fWidth == rect.GetWidth()) {
        sCwSmlData* data = crop.fCwSmlData;
        crop.fCwSmlData = nullptr;
        stitched->CorrectSeams(rect, crop.fBuffer, data, crop.fCCDType);
    }
    ReleaseSeamData(crop);
    development.fRecoveryAmount = crop.fHighlightRecovery;
    development.fWhiteLevel = 65535;
    development.fSuccess = true;

    const tDevelopmentSequence sequence = crop.fShotCount == 1 ? sequences.fSingleShot : sequences.fMultiShot;
    const bool ran = sequence ? sequence(development) : false;
    development.fTimeline = nullptr;
    if (!ran)
        return false;

    // Common end.
    const int32_t repairTest = debugValue[kRepairTestDebugValue];
    if (repairTest == 4 || repairTest == 16)
        RunRepairTest(development.fOutput, crop.fCropRect.GetWidth(), crop.fCropRect.GetHeight(),
                      repairTest == 4 ? 2 : 4);

    bool result = development.fSuccess;
    if (result && development.fQueues && development.fQueues->IsAborted())
        result = false;
    if (result && !IsDebugKeySet("noCC")) {
        double iso = 1.0;
        if (development.fRecoveryAmount <= 0)
            iso = crop.fExposureGain * crop.fIsoGain * (HasGradation(crop) ? crop.fSensitivityGain : 1.0);
        if (crop.fColorCorrection)
            crop.fColorCorrection->SetIso(iso);
        result = ConvertColor(development);
    }

    if (gDebugManager && gDebugManager->IsKeySet("exportTimer")) {
        timeline.Stop();
        gDebugManager->Log("FullCrop timeline. %s", timeline.Report().c_str());
    }
    return result;
}

void BalanceGreenRows(sRawCrop& crop)
{
    const CXRect& rect = crop.fRawBufferRect;
    const int32_t width = rect.GetWidth(), height = rect.GetHeight();
    if (!crop.fBuffer || width <= 0 || height <= 0)
        return;
    for (int32_t row = 0; row < height; ++row) {
        uint16_t* samples = crop.fBuffer + size_t(row) * size_t(width);
        const uint32_t factor = row % 2 == 0 ? 33013 : 32284;
        // The first green site of the row: the column whose raw coordinates add up to an odd sum.
        const int32_t first = ((rect.fLeft + rect.fTop + row) & 1) == 0 ? 1 : 0;
        for (int32_t x = first; x < width; x += 2) {
            if (samples[x] == 0xFFFF)
                continue;
            const uint32_t product = uint32_t(samples[x]) * factor;
            samples[x] = product >= 0x7FFF8000u ? 0xFFFE : uint16_t(product >> 15);
        }
    }
}

bool DecimateCropPreview(uint16_t* output, int32_t factor, const sRawCrop& crop)
{
    const CXRect& sensor = crop.fSensorRect;
    const CXRect& buffer = crop.fRawBufferRect;
    const int32_t n = factor;
    const int32_t width = n > 0 ? sensor.GetWidth() / n : 0, height = n > 0 ? sensor.GetHeight() / n : 0;
    // Separate shots (one sample a shot at each position) are read as the mosaic of shot 0; six
    // and sixteen of them hold one position for two by two pixels of their rectangles.
    const bool separate = crop.fBufferComponents >= 4;
    const bool merged = crop.fShotCount != 1 && !separate;
    const int32_t scale = separate && crop.fBufferComponents >= 6 ? 2 : 1;
    const int32_t m = n / scale;                        // positions a preview pixel spans
    const int32_t originX = (sensor.fLeft - buffer.fLeft) / scale, originY = (sensor.fTop - buffer.fTop) / scale;
    if (!output || !crop.fBuffer || n < 2 || m < 2 || n % scale != 0 || originX < 0 || originY < 0 ||
        originX + width * m > crop.fWidth || originY + height * m > buffer.GetHeight() / scale) {
        DebugMessage("DecimateCropPreview: factor %d, sensor rectangle at (%d, %d) size %d x %d does not fit a "
                     "buffer of %d x %d",
                     n, originX, originY, sensor.GetWidth(), sensor.GetHeight(), crop.fWidth, buffer.GetHeight());
        return false;
    }
    const auto clip = [](double value) { return value >= 65535.0 ? uint16_t(0xFFFF) : uint16_t(value); };
    const size_t samples = merged ? 3 : separate ? size_t(crop.fBufferComponents) : 1;
    const size_t stride = size_t(crop.fWidth) * samples;
    const int32_t siteLeft = sensor.fLeft / scale, siteTop = sensor.fTop / scale;
    std::vector<double> sums(size_t(width) * 3);
    for (int32_t r = 0; r < height; ++r) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int32_t j = 0; j < m; ++j) {
            const int32_t y = originY + r * m + j;
            const uint16_t* row = crop.fBuffer + size_t(y) * stride;
            for (int32_t c = 0; c < width; ++c) {
                double* sum = &sums[size_t(c) * 3];
                for (int32_t i = 0; i < m; ++i) {
                    const int32_t x = originX + c * m + i;
                    if (merged) {
                        for (int32_t k = 0; k < 3; ++k)
                            sum[k] += row[size_t(x) * 3 + k];
                        continue;
                    }
                    // Colour sites by raw coordinates: red at even row and column, blue at odd.
                    const int32_t ax = siteLeft + c * m + i, ay = siteTop + r * m + j;
                    const int32_t channel = (ax & 1) != (ay & 1) ? 1 : (ay & 1) == 0 ? 0 : 2;
                    sum[channel] += row[size_t(x) * samples];
                }
            }
        }
        for (int32_t c = 0; c < width; ++c) {
            const double* sum = &sums[size_t(c) * 3];
            uint16_t pixel[3];
            if (merged) {
                for (int32_t k = 0; k < 3; ++k)
                    pixel[k] = clip(sum[k] * crop.fIsoGain / double(m * m));
                std::copy_n(pixel, 3, output + (size_t(r) * width + c) * 3);
                continue;
            }
            const double quarter = double((m * m) >> 2), half = double((m * m) >> 1);
            pixel[0] = clip(sum[0] * crop.fIsoGain / quarter);
            pixel[1] = clip(sum[1] * crop.fIsoGain / half);
            pixel[2] = clip(sum[2] * crop.fIsoGain / quarter);
            size_t at = 0;
            switch (crop.fOrientation) {
            case 90:
                at = size_t(c) * height + (height - 1 - r);
                break;
            case 180:
                at = size_t(height - 1 - r) * width + (width - 1 - c);
                break;
            case 270:
                at = size_t(width - 1 - c) * height + r;
                break;
            default:
                at = size_t(r) * width + c;
                break;
            }
            std::copy_n(pixel, 3, output + at * 3);
        }
    }
    return true;
}

CProgressRelay::CProgressRelay(CProgress* progress) : fProgress(progress)
{
}

void CProgressRelay::Start(int32_t range, const char* message)
{
    fStartRange = range;
    if (fProgress)
        fProgress->Start(range, message, false, false);
}

void CProgressRelay::SetValue(int32_t value)
{
    if (fProgress)
        fProgress->SetValue(value + fOffset);
}

void CProgressRelay::SetProgress(int32_t current, int32_t total)
{
    fCurrent = current;
    fTotal = total;
    if (fProgress)
        fProgress->SetValue(current + fOffset);
}

void CProgressRelay::GetProgress(int32_t& current, int32_t& total) const
{
    current = fCurrent;
    total = fTotal;
}

void CProgressRelay::Sync()
{
    if (fProgress && fStartRange > 0)
        fProgress->SetSubRange(double(fCurrent) / fStartRange, double(fTotal) / fStartRange);
}

void CProgressRelay::SetValueClearMessage(int32_t value)
{
    if (!fProgress)
        return;
    fOffset = value;
    fProgress->SetValue(value);
    fProgress->SetDetailText("");
}

void CProgressRelay::SetMessage(const char* text)
{
    if (!fProgress)
        return;
    const char* message = text ? text : "";
    std::strncpy(fMessage, message, kMessageSize - 1);
    fMessage[kMessageSize - 1] = 0;
    fProgress->SetDetailText(fMessage);
}

void CProgressRelay::CopyMessage(char* destination) const
{
    if (destination)
        std::memcpy(destination, fMessage, kMessageSize);
}

void CProgressRelay::SetText(const char* text)
{
    if (fProgress)
        fProgress->SetText(text);
}

bool CProgressRelay::IsCancelled()
{
    return fProgress && fProgress->IsCancelled();
}
