// The raw buffer's insertion of a back's own preview of a capture: an 8-bit RGB preview drawn
// through its tone table, a 16-bit RGB preview, or the fast preview of raw-like sensor data with
// its dark references, each made into the buffer's kind of preview (16-bit interleaved RGB at the
// capture's rotation) and handed to the preview callback.
#include "URawHardwarePreview.h"

#include "UCameraPreferences.h"
#include "UCaptureHeader.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UHwPreviewCorrection.h"
#include "UMatrix3x3.h"
#include "URGB16Canvas.h"
#include "URawImageBuffer.h"
#include "USensorArea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t kEightBitPreview = 16;
constexpr uint8_t kSixteenBitPreview = 17;
constexpr int32_t kReasonInvalidated = 4;
constexpr size_t kToneTableValues = 256 * 3;
constexpr int64_t kMaxBlack = 4000;
constexpr const char* kDumpName = "HWPreview.raw";

// Where the header block carries the fields a preview's receiver may read.
constexpr size_t kFormatOffset = 56, kWidthOffset = 58, kHeightOffset = 60, kRotationOffset = 62,
                 kMatrixOffset = 112, kGainValueOffset = 184, kSensorOffset = 200, kCompanionWidthOffset = 268,
                 kCompanionHeightOffset = 270;

template <class T>
void Put(sCaptureSettingsBlock& block, size_t offset, T value)
{
    std::memcpy(block.fBytes + offset, &value, sizeof value);
}

sCaptureSettingsBlock MakeBlock(const CCaptureSettings& header, int32_t width, int32_t height)
{
    sCaptureSettingsBlock block;
    Put(block, kFormatOffset, header.fPreviewType);
    Put(block, kWidthOffset, uint16_t(width));
    Put(block, kHeightOffset, uint16_t(height));
    Put(block, kRotationOffset, header.fOrientation);
    block.SetInt32(sCaptureSettingsBlock::kCameraValueOffset, int32_t(header.fImageIdHigh));
    block.SetInt32(sCaptureSettingsBlock::kImageIdOffset, int32_t(header.fImageIdLow));
    for (size_t i = 0; i < 9; ++i)
        Put(block, kMatrixOffset + 8 * i, header.fColorMatrix[i]);
    Put(block, kGainValueOffset, header.fWhiteLevelGain);
    Put(block, kSensorOffset, header.fCCDType);
    Put(block, kCompanionWidthOffset, header.fExtraDarkWidth);
    Put(block, kCompanionHeightOffset, header.fExtraDarkHeight);
    return block;
}

// The header's rotation as a quarter turn: 0, 90, 180 or 270.
int32_t QuarterTurn(int16_t degrees)
{
    const int32_t angle = ((int32_t(degrees) % 360) + 360 + 45) % 360;
    return angle / 90 * 90;
}

int32_t CallbackKind(int32_t value, bool flag)
{
    return (value & 0xFF) != 0 ? (flag ? 2 : 1) : 3;
}

uint16_t Clip16(int64_t value)
{
    return uint16_t(std::clamp<int64_t>(value, 0, 0xFFFF));
}

// A double into 0..65535, truncated; what is no number becomes 0.
uint16_t Clip16(double value)
{
    if (!(value > 0.0))
        return 0;
    return value >= 65535.0 ? uint16_t(0xFFFF) : uint16_t(value);
}

int64_t Median3(int64_t a, int64_t b, int64_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Writes a source pixel of a width x height image at its place in the turned output.
class CRotatedOutput {
public:
    CRotatedOutput(int32_t width, int32_t height, int32_t angle) : fWidth(width), fHeight(height), fAngle(angle)
    {
        fOutWidth = angle == 90 || angle == 270 ? height : width;
        fOutHeight = angle == 90 || angle == 270 ? width : height;
        fPixels.assign(size_t(width) * size_t(height) * 3, 0);
    }
    uint16_t* At(int32_t row, int32_t column)
    {
        int32_t r = row, c = column;
        switch (fAngle) {
        case 90:
            r = column;
            c = fHeight - 1 - row;
            break;
        case 180:
            r = fHeight - 1 - row;
            c = fWidth - 1 - column;
            break;
        case 270:
            r = fWidth - 1 - column;
            c = row;
            break;
        default:
            break;
        }
        return fPixels.data() + (size_t(r) * size_t(fOutWidth) + size_t(c)) * 3;
    }
    int32_t fWidth, fHeight, fAngle;
    int32_t fOutWidth = 0, fOutHeight = 0;
    std::vector<uint16_t> fPixels;
};

// 16-bit values the caller handed in as bytes: read in place when aligned, else from a copy.
const uint16_t* AlignedValues(const uint8_t* bytes, size_t count, std::vector<uint16_t>& copy)
{
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(uint16_t) == 0)
        return reinterpret_cast<const uint16_t*>(bytes);
    copy.resize(count);
    std::memcpy(copy.data(), bytes, count * sizeof(uint16_t));
    return copy.data();
}

bool DumpWanted()
{
    return gCameraPreferences && gCameraPreferences->fDumpHardwarePreview;
}

void Write(CDumpFile* file, const void* data, size_t bytes)
{
    if (file && file->Get() && data && bytes > 0)
        std::fwrite(data, 1, bytes, file->Get());
}

// The clean-up of a fast preview: single values above both neighbours of a line are pulled down
// (to the larger neighbour above a gain value of 3, else half-way), rows first, then columns; above
// 6 the inner values are also smoothed with their four neighbours.
void CleanUp(std::vector<uint16_t>& pixels, int32_t width, int32_t height, double gainValue)
{
    const bool toNeighbour = gainValue > 3.0;
    std::vector<uint16_t> work(pixels);
    auto line = [&](const std::vector<uint16_t>& from, std::vector<uint16_t>& to, size_t start, size_t step,
                    int32_t count) {
        for (int32_t i = 1; i + 1 < count; ++i)
            for (size_t k = 0; k < 3; ++k) {
                const size_t at = start + size_t(i) * step + k;
                const uint16_t value = from[at], before = from[at - step], after = from[at + step];
                if (value > before && value > after) {
                    const uint16_t larger = std::max(before, after);
                    to[at] = toNeighbour ? larger : uint16_t((uint32_t(value) + larger) >> 1);
                } else {
                    to[at] = value;
                }
            }
    };
    const size_t pixelStep = 3, rowStep = size_t(width) * 3;
    for (int32_t r = 0; r < height; ++r)
        line(pixels, work, size_t(r) * rowStep, pixelStep, width);
    pixels = work;
    for (int32_t c = 0; c < width; ++c)
        line(work, pixels, size_t(c) * pixelStep, rowStep, height);
    if (!(gainValue > 6.0))
        return;
    work = pixels;
    for (int32_t r = 1; r + 1 < height; ++r)
        for (int32_t c = 1; c + 1 < width; ++c)
            for (size_t k = 0; k < 3; ++k) {
                const size_t at = size_t(r) * rowStep + size_t(c) * pixelStep + k;
                const uint32_t sum = uint32_t(work[at - rowStep]) + work[at - pixelStep] + 4u * work[at] +
                                     work[at + pixelStep] + work[at + rowStep];
                pixels[at] = uint16_t(sum >> 3);
            }
}

// Which half of a stitched sensor a value of a row of 3 x `third` values belongs to: in the first
// two thirds even positions are the left half's, in the last third odd ones.
bool IsLeftHalf(size_t position, size_t third)
{
    if (position < 2 * third)
        return position % 2 == 0;
    return (position - 2 * third) % 2 == 1;
}

// Per-half blacks of a stitched sensor's dark row (3W values): the average of the medians of
// three same-half values two apart, each at most 4000. A half without a group keeps 0.
void StitchedDarkBlacks(const uint16_t* row, size_t width, int64_t blacks[2])
{
    int64_t sums[2] = {0, 0}, counts[2] = {0, 0};
    auto group = [&](size_t last) {
        const int32_t half = IsLeftHalf(last, width) ? 0 : 1;
        sums[half] += Median3(row[last - 4], row[last - 2], row[last]);
        ++counts[half];
    };
    for (size_t p = 4; p < 2 * width; ++p)
        group(p);
    for (size_t start = 2 * width; start + 5 <= 3 * width; ++start)
        group(start + 4);
    for (int32_t h = 0; h < 2; ++h)
        blacks[h] = counts[h] > 0 ? std::min(sums[h] / counts[h], kMaxBlack) : 0;
}

// The plain average of each half's values of a companion row of 3 x `width` values.
void CompanionRowBlacks(const uint16_t* row, size_t width, int64_t blacks[2])
{
    int64_t sums[2] = {0, 0}, counts[2] = {0, 0};
    for (size_t p = 0; p < 3 * width; ++p) {
        const int32_t half = IsLeftHalf(p, width) ? 0 : 1;
        sums[half] += row[p];
        ++counts[half];
    }
    for (int32_t h = 0; h < 2; ++h)
        blacks[h] = counts[h] > 0 ? sums[h] / counts[h] : 0;
}

// A value times its gain-map entry (16384 meaning 1.0), 0xFFFF from 65535 on, 0 below 0.
uint16_t ApplyMapGain(int64_t value, int16_t gain)
{
    const int64_t product = value * int64_t(gain);
    if (product >= int64_t(65535) * 16384)
        return 0xFFFF;
    return Clip16(product >> 14);
}

}   // namespace

void CRawImageBuffer::InsertHardwarePreview(const sHardwarePreview& record, bool flag)
{
    const CCaptureSettings* header = record.fHeader;
    if (!header)
        return;
    const uint64_t width = header->fPreviewWidth, height = header->fPreviewHeight;
    const uint8_t format = header->fPreviewType;
    const uint64_t companionWidth = header->fExtraDarkWidth, companionHeight = header->fExtraDarkHeight;
    const bool stitched = CSensorArea::IsStitchedSensor(header->fCCDType);

    // What the header asks of the record: the pixels, and the tone table or the companion block
    // that the kind of preview reads.
    const uint64_t pixelBytes = width * height * (format == kEightBitPreview ? 3 : 6);
    uint64_t companionBytes = 0;
    if (format == kEightBitPreview)
        companionBytes = kToneTableValues * sizeof(uint16_t);
    else if (format != kSixteenBitPreview && record.fCompanion)
        companionBytes = companionWidth * companionHeight * 6;
    const char* problem = nullptr;
    if (width == 0 || height == 0 || (format != kEightBitPreview && format != kSixteenBitPreview && height < 2))
        problem = "no pixels";
    else if (record.fPixels && pixelBytes > record.fPixelBytes)
        problem = "more pixels than sent";
    else if (format == kEightBitPreview && record.fPixels && !record.fCompanion)
        problem = "no tone table";
    else if (record.fCompanion && companionBytes > record.fCompanionBytes)
        problem = "a larger companion block than sent";
    else if (format != kEightBitPreview && format != kSixteenBitPreview && record.fCompanion && stitched &&
             companionBytes == 0)
        problem = "an empty companion block";
    if (problem) {
        DebugMessage("InsertHardwarePreview(%u) refused: %s (kind %d, %d x %d, companion %d x %d, %zu + %zu bytes)",
                     header->fImageIdLow, problem, int32_t(format), int32_t(width), int32_t(height),
                     int32_t(companionWidth), int32_t(companionHeight), record.fPixelBytes, record.fCompanionBytes);
        ReportImageUnavailable(int32_t(header->fImageIdHigh), int32_t(header->fImageIdLow), kReasonInvalidated);
        return;
    }

    std::vector<uint16_t> aligned;
    switch (format) {
    case kSixteenBitPreview:
        InsertRGBPreview(nullptr, *header, record.fValue,
                         record.fPixels ? AlignedValues(record.fPixels, size_t(width * height * 3), aligned) : nullptr,
                         record, flag);
        break;
    case kEightBitPreview:
        InsertRGBPreview(record.fPixels, *header, record.fValue, record.fCompanion, record, flag);
        break;
    default:
        InsertFastPreview(record.fPixels ? AlignedValues(record.fPixels, size_t(width * height * 3), aligned) : nullptr,
                          *header, record.fValue, record, record.fCompanion, record.fCalibrationValues,
                          record.fHalfGains, record.fGainMap, flag);
        break;
    }
}

void CRawImageBuffer::InsertRGBPreview(const uint8_t* bytes, const CCaptureSettings& header, int32_t value,
                                       const uint16_t* pixels, const sHardwarePreview& record, bool flag)
{
    int32_t width = header.fPreviewWidth, height = header.fPreviewHeight;
    if (DumpWanted() && (bytes || pixels)) {
        CDumpFile dump(GetDumpFolder() + kDumpName);
        Write(&dump, bytes, size_t(width) * size_t(height) * 3);
        dump.Commit();
    }
    if (!fPreview.fCallback || width < 1 || height < 1 || (!bytes && !pixels) || (bytes && !pixels))
        return;

    // The inverse of the colour matrix, and whether it is the identity. A matrix without an
    // inverse (singular, or holding no number) is taken as the identity.
    Matrix3x3 inverse = Matrix3x3(header.fColorMatrix).Inverse();
    bool identity = true, finite = true;
    for (int32_t i = 0; i < 9; ++i) {
        const double element = inverse.GetElement(i);
        finite = finite && std::isfinite(element);
        identity = identity && std::fabs(element - (i % 4 == 0 ? 1.0 : 0.0)) <= 0.0001;
    }
    if (!finite) {
        DebugMessage("InsertRGBPreview(%u): colour matrix without an inverse, taken as identity", header.fImageIdLow);
        identity = true;
    }

    // An 8-bit preview of a multi-shot capture turned a quarter comes with its sides swapped.
    const int32_t angle = QuarterTurn(header.fOrientation);
    if (fShotCount > 1 && bytes && (angle == 90 || angle == 270))
        std::swap(width, height);

    // Gains, relative to the smallest when red is at most 1, and the scale of the gain value.
    double gains[3] = {record.fGains[0], record.fGains[1], record.fGains[2]};
    if (!std::all_of(gains, gains + 3, [](double g) { return std::isfinite(g) && g > 0.0; })) {
        DebugMessage("InsertRGBPreview(%u): unusable gains %g %g %g, taken as 1", header.fImageIdLow, gains[0],
                     gains[1], gains[2]);
        gains[0] = gains[1] = gains[2] = 1.0;
    }
    if (gains[0] <= 1.0) {
        const double smallest = std::min({gains[0], gains[1], gains[2]});
        for (double& g : gains)
            g /= smallest;
    }
    const double scale = header.fWhiteLevelGain > 1.0 ? 1.0 / header.fWhiteLevelGain : 1.0;
    const int32_t clipChannel = gains[0] > gains[2] ? 2 : 0;

    // Each pixel by its rule, written at its turned place.
    CRotatedOutput output(width, height, angle);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
            uint16_t* out = output.At(y, x);
            if (!bytes) {
                const uint16_t* in = pixels + at;
                if (in[0] > 65530 || in[1] > 65530 || in[2] > 65530)
                    std::fill_n(out, 3, uint16_t(0xFFFF));
                else
                    std::copy_n(in, 3, out);
                continue;
            }
            const uint8_t* in = bytes + at;
            const double table[3] = {double(pixels[3 * size_t(in[0])]), double(pixels[3 * size_t(in[1]) + 1]),
                                     double(pixels[3 * size_t(in[2]) + 2])};
            if (identity && in[0] <= 240 && in[1] <= 240 && in[2] <= 240) {
                for (int32_t k = 0; k < 3; ++k)
                    out[k] = Clip16(table[k] * scale);
            } else if (identity) {
                // Near clipping the clipped channels are lifted towards the brightest scaled one.
                const double mean = (double(in[0]) + double(in[1]) + double(in[2])) / 765.0;
                const double scaled[3] = {in[0] * gains[0], in[1] * gains[1], in[2] * gains[2]};
                const double high = std::max(scaled[0], scaled[2]);
                double factors[3] = {1.0, 1.0, 1.0};
                if (in[1] == 255)
                    factors[1] = mean * std::max(high, scaled[1]) / 255.0 + (1.0 - mean);
                if (in[clipChannel] == 255)
                    factors[clipChannel] = (1.0 - mean) + mean * high / scaled[clipChannel];
                for (int32_t k = 0; k < 3; ++k)
                    out[k] = Clip16(table[k] * scale * factors[k]);
            } else if (in[0] == 255 || in[1] == 255 || in[2] == 255) {
                std::fill_n(out, 3, uint16_t(0xFFFF));
            } else {
                for (int32_t k = 0; k < 3; ++k)
                    out[k] = Clip16((inverse(k, 0) * table[0] + inverse(k, 1) * table[1] + inverse(k, 2) * table[2]) *
                                    scale);
            }
        }
    const int32_t outWidth = output.fOutWidth, outHeight = output.fOutHeight;
    uint16_t* out = output.fPixels.data();

    // The readout seams and colour spikes of four-quadrant sensors.
    if (header.fCCDType == 12 || header.fCCDType == 14) {
        if (IsDebugKeySet("DoHwSplitCorrecion"))
            CorrectPreviewSeams(out, outWidth, outHeight);
        if (!IsDebugKeySet("NoHwNoiseCorrecion"))
            SuppressColourSpikes(out, outWidth, outHeight);
    }
    // The buffer takes the rotation; on request the image id is stamped into the preview.
    SetRotation(double(angle));
    if (IsDebugKeySet("ShowHwPreviewId")) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", int32_t(header.fImageIdLow));
        CRGB16Canvas canvas(out, outWidth, outHeight, CRGB16Canvas::kLayoutRGB16);
        canvas.StampText(text);
    }
    // To the callback, with the raw area the preview covers, turned with it.
    int32_t coveredWidth = fPreview.fRight - fPreview.fLeft, coveredHeight = fPreview.fBottom - fPreview.fTop;
    if (angle == 90 || angle == 270)
        std::swap(coveredWidth, coveredHeight);
    const sCaptureSettingsBlock block = MakeBlock(header, width, height);
    fPreview.fCallback(outWidth, outHeight, coveredWidth, coveredHeight, out, fPreview.fUserData, double(angle), &block,
                       CallbackKind(value, flag));
    fPreview.SetRowsDone(outHeight);
}

void CRawImageBuffer::InsertFastPreview(const uint16_t* pixels, const CCaptureSettings& header, int32_t value,
                                        const sHardwarePreview& record, const uint16_t* companion,
                                        const int16_t* calibration, const uint16_t halfGains[2],
                                        const int16_t* gainMap, bool flag)
{
    const size_t width = header.fPreviewWidth, height = header.fPreviewHeight;
    const size_t companionWidth = header.fExtraDarkWidth, companionHeight = header.fExtraDarkHeight;
    std::unique_ptr<CDumpFile> dump;
    if (DumpWanted() && pixels) {
        dump = std::make_unique<CDumpFile>(GetDumpFolder() + kDumpName);
        Write(dump.get(), pixels, width * height * 6);
        if (companion)
            Write(dump.get(), companion, companionWidth * companionHeight * 6);
    }
    if (!fPreview.fCallback || !pixels || width < 1 || height < 2) {
        if (dump)
            dump->Commit();
        return;
    }
    const bool logged = IsDebugKeySet("dumprawheader");
    if (logged)
        DebugLog("Fast preview %ld, %ld", long(width), long(height));

    const size_t rowValues = 3 * width, pictureRows = height - 1;
    // The picture rows as other sensors lay them out (W red values, then W (green, blue) pairs);
    // `black` is what the gain step below still subtracts (0 once the halves are converted).
    std::vector<uint16_t> plane(pixels + rowValues, pixels + rowValues * height);
    int64_t black = 0;
    if (CSensorArea::IsStitchedSensor(header.fCCDType)) {
        int64_t blacks[2] = {0, 0};
        StitchedDarkBlacks(pixels, width, blacks);
        int64_t ring[3][2] = {};
        const bool withCompanion = companion && companionWidth > 0 && companionHeight > 0;
        if (withCompanion) {
            int64_t first[2];
            CompanionRowBlacks(companion, companionWidth, first);
            for (auto& slot : ring)
                std::copy_n(first, 2, slot);
        }
        const int64_t crossRed = calibration ? calibration[4] : 0, crossGreen = calibration ? calibration[5] : 0;
        const int64_t halfGain[2] = {int64_t(halfGains[0] >> 1), int64_t(halfGains[1] >> 1)};
        for (size_t r = 1; r < height; ++r) {
            if (withCompanion) {
                if (r < companionHeight)
                    CompanionRowBlacks(companion + r * 3 * companionWidth, companionWidth, ring[r % 3]);
                for (int32_t h = 0; h < 2; ++h)
                    blacks[h] = std::min(Median3(ring[0][h], ring[1][h], ring[2][h]), kMaxBlack);
            }
            const uint16_t* in = pixels + r * rowValues;
            uint16_t* out = plane.data() + (r - 1) * rowValues;
            const int16_t* map = gainMap ? gainMap + (r - 1) * rowValues : nullptr;
            for (size_t j = 0; j < width / 2; ++j)
                for (int32_t h = 0; h < 2; ++h) {
                    const bool left = h == 0;
                    const int64_t b = blacks[h];
                    const int64_t red = int64_t(in[left ? 4 * j : 4 * j + 3]) - b;
                    const int64_t green = int64_t(in[left ? 4 * j + 2 : 4 * j + 1]) - b;
                    const int64_t blue = int64_t(in[left ? 2 * width + 2 * j + 1 : 2 * width + 2 * j]) - b;
                    const int64_t u = halfGain[h];
                    // Arithmetic shifts: a negative result floors and is then limited to 0.
                    const uint16_t converted[3] = {Clip16((u * red - 2 * crossRed * green) >> 14),
                                                   Clip16((u * green - 2 * crossGreen * blue) >> 14),
                                                   Clip16((u * blue - 2 * crossRed * green) >> 14)};
                    const size_t column = left ? j : width - 1 - j;
                    const size_t places[3] = {column, width + 2 * column, width + 2 * column + 1};
                    for (size_t k = 0; k < 3; ++k)
                        out[places[k]] = map ? ApplyMapGain(converted[k], map[3 * column + k]) : converted[k];
                }
            if (width % 2 == 1) {
                // The frame carries no middle column of an odd width: it repeats its left neighbour.
                const size_t middle = width / 2;
                if (middle > 0) {
                    out[middle] = out[middle - 1];
                    out[width + 2 * middle] = out[width + 2 * middle - 2];
                    out[width + 2 * middle + 1] = out[width + 2 * middle - 1];
                } else {
                    std::fill_n(out, 3, uint16_t(0));
                }
            }
        }
    } else {
        int64_t sum = 0;
        for (size_t p = 2; p < rowValues; ++p)
            sum += Median3(pixels[p - 2], pixels[p - 1], pixels[p]);
        black = sum / int64_t(rowValues - 2);
        if (gainMap)
            for (size_t r = 0; r < pictureRows; ++r) {
                uint16_t* row = plane.data() + r * rowValues;
                const int16_t* map = gainMap + r * rowValues;
                for (size_t c = 0; c < width; ++c) {
                    row[c] = ApplyMapGain(row[c], map[3 * c]);
                    row[width + 2 * c] = ApplyMapGain(row[width + 2 * c], map[3 * c + 1]);
                    row[width + 2 * c + 1] = ApplyMapGain(row[width + 2 * c + 1], map[3 * c + 2]);
                }
            }
    }

    // Black and gains (in 1/1024), written at the turned place.
    int64_t gains[3];
    for (int32_t k = 0; k < 3; ++k) {
        const double gain = std::isfinite(record.fGains[k]) ? std::clamp(record.fGains[k], 0.0, 1.0e6) : 1.0;
        gains[k] = int64_t(std::floor(1024.0 * gain + 0.5));
    }
    const int32_t angle = QuarterTurn(header.fOrientation);
    CRotatedOutput output(int32_t(width), int32_t(pictureRows), angle);
    for (size_t r = 0; r < pictureRows; ++r) {
        const uint16_t* row = plane.data() + r * rowValues;
        for (size_t c = 0; c < width; ++c) {
            const int64_t values[3] = {row[c], row[width + 2 * c], row[width + 2 * c + 1]};
            uint16_t* out = output.At(int32_t(r), int32_t(c));
            for (int32_t k = 0; k < 3; ++k)
                out[k] = Clip16(((values[k] - black) * gains[k]) >> 10);
        }
    }
    // The clean-up by the preview gain value.
    CleanUp(output.fPixels, output.fOutWidth, output.fOutHeight, header.fWhiteLevelGain);

    // To the dump, then to the callback.
    const int32_t outWidth = output.fOutWidth, outHeight = output.fOutHeight;
    if (dump) {
        Write(dump.get(), output.fPixels.data(), output.fPixels.size() * sizeof(uint16_t));
        dump->Commit();
    }
    SetRotation(double(angle));
    int32_t coveredWidth = fPreview.fRight - fPreview.fLeft, coveredHeight = fPreview.fBottom - fPreview.fTop;
    if (angle == 90 || angle == 270)
        std::swap(coveredWidth, coveredHeight);
    const sCaptureSettingsBlock block = MakeBlock(header, int32_t(width), int32_t(height));
    const int32_t kind = CallbackKind(value, flag);
    fPreview.fCallback(outWidth, outHeight, coveredWidth, coveredHeight, output.fPixels.data(), fPreview.fUserData,
                       double(angle), &block, kind);
    // The copy for the owner.
    if (fPreviewCopy) {
        const size_t values = output.fPixels.size();
        if (fPreviewCopy->fCapacity < values) {
            fPreviewCopy->fPixels = std::make_unique<uint16_t[]>(values);
            fPreviewCopy->fCapacity = values;
        }
        std::copy(output.fPixels.begin(), output.fPixels.end(), fPreviewCopy->fPixels.get());
        fPreviewCopy->fWidth = outWidth;
        fPreviewCopy->fHeight = outHeight;
        fPreviewCopy->fCoveredWidth = coveredWidth;
        fPreviewCopy->fCoveredHeight = coveredHeight;
        fPreviewCopy->fReserved = 0;
        fPreviewCopy->fHeader = block;
        fPreviewCopy->fKind = kind;
    }
    fPreview.SetRowsDone(outHeight);
    if (logged)
        DebugLog("Fast preview end");
}
