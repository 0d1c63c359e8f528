// The software readout correction of four-output backs: a frame read out through the four
// outputs of the sensor, interleaved, becomes the corrected image; around it the tethered-shot
// hook, the dark-frame learning, the hot-pixel list and the statistics of the debug text file.
#include "UDalsaCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UFpgaDarkAnalysis.h"
#include "UGeometry.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"

using namespace FourOutputForm;

namespace {

int16_t Limit(int64_t value)
{
    return int16_t(std::clamp<int64_t>(value, kMinValue, kMaxValue));
}

// A 32-bit two's complement result of a sum or product computed wider.
int32_t Wrap(int64_t value)
{
    return int32_t(uint32_t(uint64_t(value)));
}

int32_t RoundHalfAway(double value)
{
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(std::round(value), -1e9, 1e9));
}

int32_t TruncateHalfUp(double value)
{
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(value + 0.5, -1e9, 1e9));
}

bool DumpsWanted()
{
    if (!IsDebugKeySet("DumpFpga"))
        return false;
    std::error_code ignored;
    std::filesystem::create_directories(GetDumpFolder(), ignored);
    return true;
}

// Writes the samples as they are (16-bit host order) under a temporary name, then renames.
void WriteWordsFile(const std::string& name, const void* words, size_t count)
{
    CDumpFile dump(name);
    if (std::FILE* file = dump.Get())
        if (std::fwrite(words, 2, count, file) == count)
            dump.Commit();
}

struct sRegion {
    int32_t column, row, width, height, repeats, columnStep, rowStep;
};

constexpr sRegion kRegions[] = {
    {4421, 32, 100, 7, 1, 0, 0},     {4523, 32, 100, 7, 1, 0, 0},     {4501, 44, 20, 100, 33, 0, 100},
    {4523, 44, 20, 100, 33, 0, 100}, {4421, 6757, 100, 7, 1, 0, 0},   {4523, 6757, 100, 7, 1, 0, 0},
    {4501, 6655, 20, 100, 33, 0, -100}, {4523, 6655, 20, 100, 33, 0, -100}};

} // namespace

bool CDalsaCorrection::FitsReadout(int32_t width, int32_t height) const
{
    return fReadoutWidth > 0 && fReadoutHeight > 0 && fWidth > 0 && fHeight > 0 && fSplitColumn > 0
        && width >= fReadoutWidth && height >= fReadoutHeight && height >= fHeight && width >= 2 * fSplitColumn
        && 2 * fSplitColumn <= fWidth && int64_t(width) * height <= int64_t(1) << 31;
}

void CDalsaCorrection::CorrectChannels(int16_t* const rows[4], const int32_t strides[4], const uint16_t* input,
                                       int32_t start, int32_t count) const
{
    int64_t a[4], b[4], c[4], d[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = int64_t(fChannelCoef[4 * k]) * 4096;
        b[k] = fChannelCoef[4 * k + 1];
        c[k] = int64_t(fChannelCoef[4 * k + 2]) * 4096;
        d[k] = fChannelCoef[4 * k + 3];
    }
    const bool lookup = fLinearisation.size() == kLinearisationValues;
    const int32_t shift = std::clamp<int32_t>(fChannelShift, 0, 31);
    const int32_t segmentShift = std::clamp<int32_t>(fLinearisationShift, 0, 31);
    int32_t previous[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t raw = input[i], k = i & 3, position = start + i;
        int32_t v = raw;
        if (lookup) {
            const int32_t e = ((raw >> 8) & 0xFC) | (raw & 3);
            const int32_t s = fLinearisation[size_t(2 * e)], o = fLinearisation[size_t(2 * e + 1)];
            v = ((((raw >> 1) & 0x1FE) * s) >> segmentShift) + o;
        }
        const int64_t p = 2 * int64_t(previous[k]);
        previous[k] = v;
        const int32_t level = Wrap(b[k] * p + a[k]) >> 12;
        const int32_t ramp = Wrap(d[k] * p + c[k]) >> 12;
        const int32_t correction = Wrap(int64_t(level) + (Wrap(int64_t(ramp) * (position >> 2)) >> 12)) >> shift;
        int16_t result;
        if (raw >= 0xFFFC) {
            result = int16_t(0x8001);
            previous[k] = 32767;
        } else
            result = Limit(int64_t(v) - correction);
        rows[k][ptrdiff_t(i / 4) * strides[k]] = result;
    }
}

void CDalsaCorrection::CorrectPixels(int16_t* output, const int16_t* temporary, int32_t count, const int32_t offsets[8],
                                     int32_t factor, int32_t column, int32_t row) const
{
    const size_t frame = size_t(fWidth) * fHeight, first = size_t(row) * fWidth + size_t(column);
    const bool dark = fDarkFrame.size() == frame, gain = fGainTable.size() == frame,
               coefficient = fCoefficientTable.size() == frame;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t t = temporary[i];
        if (IsCode(t)) {
            output[i] = t;
            continue;
        }
        const size_t at = first + size_t(i);
        const int64_t black = dark ? fDarkFrame[at] : 0, g = gain ? fGainTable[at] : 32768,
                      k = coefficient ? fCoefficientTable[at] : 0;
        const int64_t value = (((int64_t(t) - offsets[i & 7] - black) * g) >> 15) - ((k * factor) >> 4);
        output[i] = Limit(value);
    }
}

void CDalsaCorrection::CorrectDarkPixels(int16_t* samples, int32_t count, const int32_t offsets[8], int32_t column,
                                         int32_t darkRow) const
{
    const size_t frame = size_t(fWidth) * fHeight;
    const int16_t* dark = darkRow >= 0 && darkRow < fHeight && fDarkFrame.size() == frame
                              ? fDarkFrame.data() + size_t(darkRow) * fWidth + column
                              : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t v = samples[i];
        if (IsCode(v))
            samples[i] = int16_t(DecodeFlaggedSample(v));
        else
            samples[i] = Limit(int64_t(v) - offsets[i & 7] - (dark ? dark[i] : 0));
    }
}

void CDalsaCorrection::CoefficientTerm(int16_t* output, int32_t count, int32_t factor, int32_t column, int32_t row) const
{
    const size_t first = size_t(row) * fWidth + size_t(column);
    const bool coefficient = fCoefficientTable.size() == size_t(fWidth) * fHeight;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t k = coefficient ? fCoefficientTable[first + size_t(i)] : 0;
        output[i] = Limit((-(k * factor)) >> 4);
    }
}

int32_t CDalsaCorrection::DecodeFlaggedSample(int16_t sample)
{
    if (!IsCode(sample))
        return sample;
    const uint16_t bits = uint16_t(sample);
    if (bits & kNoSignalBit)
        return 0;
    if (bits & (kDefectBit | kClippedBits))
        return 32767;
    return sample;
}

void CDalsaCorrection::RowOffsets(double offset, int32_t offsets[8])
{
    double total = 0;
    for (int32_t k = 0; k < 8; ++k) {
        total += offset;
        offsets[k] = RoundHalfAway(total);
        total -= offsets[k];
    }
}

bool CDalsaCorrection::FpgaCorrect(int16_t* output, int32_t w, int32_t h, const uint16_t* input, double* mean,
                                   double intercept[4], double exposure, double slope[4], double* rms)
{
    if (!input || !intercept || !slope || !FitsReadout(w, h)) {
        DebugLog("CDalsaCorrection::FpgaCorrect: the readout frame %d x %d does not cover the image %d x %d", w, h,
                 fWidth, fHeight);
        return false;
    }
    fLastWidth = w;
    fLastHeight = h;
    // Even sizes put a sample on every place of the working frame, which then needs no clearing.
    const bool covered = fReadoutHeight % 2 == 0 && h % 2 == 0 && fReadoutWidth % 2 == 0 && (w - fReadoutWidth) % 2 == 0;
    const size_t samples = size_t(w) * size_t(h);
    std::unique_ptr<int16_t[]> working(covered ? new int16_t[samples] : new int16_t[samples]());
    int16_t* const temporary = working.get();
    DumpStatistics(reinterpret_cast<const int16_t*>(input), w, "FpgaCorrect - Input", true, false);

    const int32_t readoutRows = fReadoutHeight, readoutColumns = fReadoutWidth;
    const int32_t strides[4] = {1, -1, 1, -1};
    for (int32_t i = 0; i < h / 2; ++i) {
        const int32_t top = i < readoutRows / 2 ? i : readoutRows / 2 + i;
        const int32_t bottom = i < readoutRows / 2 ? readoutRows - 1 - i : readoutRows / 2 + h - 1 - i;
        int16_t* t = temporary + size_t(top) * w;
        int16_t* b = temporary + size_t(bottom) * w;
        const uint16_t* pair = input + size_t(i) * 2 * size_t(w);
        int16_t* const first[4] = {t, t + readoutColumns - 1, b, b + readoutColumns - 1};
        CorrectChannels(first, strides, pair, 0, 2 * readoutColumns);
        if (w > readoutColumns) {
            int16_t* const second[4] = {t + readoutColumns, t + w - 1, b + readoutColumns, b + w - 1};
            CorrectChannels(second, strides, pair + 2 * size_t(readoutColumns), 2 * readoutColumns,
                            2 * (w - readoutColumns));
        }
    }

    const bool dumps = DumpsWanted();
    DumpStatisticsPlus512(temporary, w, "FpgaCorrect - Temp", false);
    if (dumps)
        WriteSignedRaw(temporary, w, h, GetDumpFolder() + "Temps.raw");

    CFpgaDarkAnalysis fit(*this, w, h, temporary);
    double localMean[4] = {0, 0, 0, 0};
    double* means = mean ? mean : localMean;
    fit.FitOutputLevels(slope, intercept, means, rms);

    for (int32_t r = 0; r < fHeight; ++r) {
        const bool top = r < fSplitRow;
        const int32_t distance = top ? r : readoutRows - 1 - r;
        const int32_t darkRow = exposure > 0.25 ? r : -1;
        for (int32_t half = 0; half < 2; ++half) {
            const int32_t q = (top ? 0 : 2) + half, column = half * fSplitColumn;
            int32_t offsets[8];
            RowOffsets(intercept[q] + slope[q] * distance, offsets);
            int16_t* line = temporary + size_t(r) * w + column;
            if (output)
                CorrectPixels(output + size_t(r) * fWidth + column, line, fSplitColumn, offsets,
                              TruncateHalfUp(means[q] * exposure), column, r);
            else
                CorrectDarkPixels(line, fSplitColumn, offsets, column, darkRow);
        }
    }
    if (output) {
        if (dumps)
            WriteSignedRaw(output, fWidth, fHeight, GetDumpFolder() + "Fpga.raw");
        DumpStatisticsPlus512(output, fWidth, "FpgaCorrect - Output", false);
    } else if (exposure <= 0.25) {
        if (fDarkFrame.size() != size_t(fWidth) * fHeight)
            fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
        fit.RebuildShortBlack(fDarkFrame.data());
    }
    return true;
}

bool CDalsaCorrection::CorrectFrame(int16_t* output, const uint16_t* input, int32_t w, int32_t h, double* mean,
                                    double exposure, double* intercept, double* slope, double* rms)
{
    fLastWidth = w;
    if (!FitsReadout(w, h))
        return false;
    if (!output && fDarkFrame.size() != size_t(fWidth) * fHeight)
        fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
    double localMean[4] = {0, 0, 0, 0}, localIntercept[4] = {0, 0, 0, 0}, localSlope[4] = {0, 0, 0, 0};
    double* means = mean ? mean : localMean;
    if (!FpgaCorrect(output, w, h, input, means, intercept ? intercept : localIntercept, exposure,
                     slope ? slope : localSlope, rms))
        return false;
    if (output) {
        const double blacks[4] = {2 * means[0], 2 * means[1], 2 * means[2], 2 * means[3]};
        fFrameWidth = fWidth;
        fFrameHeight = fHeight;
        ApplyDefectLists(output, blacks, exposure);
    }
    return true;
}

bool CDalsaCorrection::CorrectAndConvert(uint16_t* output, const uint16_t* input, int32_t w, int32_t h, double exposure)
{
    if (!CorrectFrame(reinterpret_cast<int16_t*>(output), input, w, h, nullptr, exposure))
        return false;
    fFrameWidth = fWidth;
    fFrameHeight = fHeight;
    ToOutput(output, reinterpret_cast<const int16_t*>(output));
    return true;
}

bool CDalsaCorrection::IsReadoutOrder(const uint16_t* frame, int32_t w, int32_t h) const
{
    if (!frame || w < 104 || h <= 100)
        return false;   // no row 100, column 103 to look at
    const uint16_t* at = frame + size_t(w) * 100 + 100;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if ((at[i] & 3) == (at[j] & 3))
                return false;
    return true;
}

void CDalsaCorrection::ToReadoutOrder(uint16_t* output, uint16_t* frame, int32_t w, int32_t h) const
{
    if (!frame || !FitsReadout(w, h) || 2 * fSplitColumn > fReadoutWidth || fSplitRow > fReadoutHeight)
        return;
    std::vector<uint16_t> copy;
    const uint16_t* source = frame;
    if (!output) {
        copy.assign(frame, frame + size_t(w) * h);
        source = copy.data();
        output = frame;
    }
    const int32_t readoutRows = fReadoutHeight, readoutColumns = fReadoutWidth;
    size_t at = 0;
    for (int32_t i = 0; i < h / 2; ++i) {
        const int32_t t = i < fSplitRow ? i : readoutRows + i - fSplitRow;
        const int32_t b = i < fSplitRow ? readoutRows - 1 - i : h + fSplitRow - 1 - i;
        if (t < 0 || t >= h || b < 0 || b >= h) {
            at += 2 * size_t(w);
            continue;
        }
        const uint16_t* top = source + size_t(t) * w;
        const uint16_t* bottom = source + size_t(b) * w;
        for (int32_t j = 0; j < fSplitColumn; ++j) {
            output[at++] = top[j];
            output[at++] = top[readoutColumns - 1 - j];
            output[at++] = bottom[j];
            output[at++] = bottom[readoutColumns - 1 - j];
        }
        for (int32_t k = 0; k < (w - readoutColumns) / 2; ++k) {
            output[at++] = top[readoutColumns + k];
            output[at++] = top[w - 1 - k];
            output[at++] = bottom[readoutColumns + k];
            output[at++] = bottom[w - 1 - k];
        }
    }
}

void CDalsaCorrection::OpenDebugText()
{
    if (fDebugText) {
        std::fclose(fDebugText);
        fDebugText = nullptr;
    }
    if (DumpsWanted())
        fDebugText = std::fopen((GetDumpFolder() + "CDalsaCorrection.txt").c_str(), "w");
}

int32_t CDalsaCorrection::ProcessShot(uint16_t* output, uint16_t* shot, CRawImageFile* document, int32_t mode)
{
    OpenDebugText();
    CRawTiffHeader* raw = document ? document->GetRawHeader() : nullptr;
    if (!raw || !output || !shot)
        return 0;
    int32_t w = 0, h = 0;
    if (!CRawImageFileData::GetRawSize(raw, w, h) || w <= 0 || h <= 0)
        return 0;
    if (!FitsReadout(w, h)) {
        DebugLog("CDalsaCorrection::ProcessShot: the raw size %d x %d does not cover the image %d x %d", w, h, fWidth,
                 fHeight);
        return 0;
    }
    const size_t frame = size_t(w) * size_t(h);
    const bool readout = IsReadoutOrder(shot, w, h);
    if (mode == 0) {
        fSavedFrame.assign(frame, 0);
        if (readout)
            std::memcpy(fSavedFrame.data(), shot, 2 * frame);
        else
            ToReadoutOrder(fSavedFrame.data(), shot, w, h);
        return int32_t(fWidth) * fHeight * 2;
    }
    if (!readout)
        ToReadoutOrder(nullptr, shot, w, h);
    const double exposure = document->GetIntegrationSeconds();
    if (mode == 1 && fSavedFrame.size() == frame) {
        std::vector<int16_t> black(size_t(fWidth) * fHeight);
        double rms[4] = {0, 0, 0, 0};
        auto* image = reinterpret_cast<int16_t*>(output);
        const bool corrected = CorrectFrame(black.data(), shot, w, h, nullptr, exposure)
                            && CorrectFrame(image, fSavedFrame.data(), w, h, nullptr, exposure, nullptr, nullptr, rms);
        std::vector<uint16_t>().swap(fSavedFrame);
        if (!corrected)
            return 0;
        fFrameWidth = fWidth;
        fFrameHeight = fHeight;
        SubtractBlackFrame(output, image, black.data(), rms);
        if (DumpsWanted())
            WriteWordsFile(GetDumpFolder() + "BlackSub.raw", output, size_t(fWidth) * fHeight);
    } else if (!CorrectAndConvert(output, shot, w, h, exposure))
        return 0;
    const bool written = CRawImageFileData::SetRawCorrectionFlags(raw, CRawImageFileData::GetRawCorrectionFlags(raw) | fCorrectionFlags)
                      && CRawImageFileData::SetRawCrop(raw, CXRect(fCropLeft, fCropTop, fCropRight, fCropBottom))
                      && CRawImageFileData::SetRawSize(raw, fWidth, fHeight)
                      && CRawImageFileData::SetBlackLevel(raw, kOutputBlack);
    return written ? int32_t(fWidth) * fHeight * 2 : 0;
}

bool CDalsaCorrection::WantsDarkFrame(double) const
{
    return false;
}

void CDalsaCorrection::LearnFromDarkFrame(uint16_t* frame, double time, double exposure, int32_t w, int32_t h)
{
    if (!frame || !FitsReadout(w, h))
        return;
    if (!IsReadoutOrder(frame, w, h))
        ToReadoutOrder(nullptr, frame, w, h);
    if (exposure < 500) {
        fDarkFrameTime = time;
        CorrectFrame(nullptr, frame, w, h, nullptr, exposure);
        return;
    }
    fLongExposureTime = time;
    std::vector<int16_t> corrected(size_t(fWidth) * fHeight);
    double rms[4] = {0, 0, 0, 0};
    if (CorrectFrame(corrected.data(), frame, w, h, nullptr, exposure, nullptr, nullptr, rms))
        MergeHotPixels(corrected.data(), rms);
}

void CDalsaCorrection::LearnFromRawFile(uint16_t* frame, CRawImageFile* document)
{
    int32_t w = 0, h = 0;
    CRawTiffHeader* raw = document ? document->GetRawHeader() : nullptr;
    if (!frame || !raw || !CRawImageFileData::GetRawSize(raw, w, h) || !FitsReadout(w, h))
        return;
    if (!IsReadoutOrder(frame, w, h))
        ToReadoutOrder(nullptr, frame, w, h);
    CorrectFrame(nullptr, frame, w, h, nullptr, document->GetIntegrationSeconds());
}

void CDalsaCorrection::MergeHotPixels(const int16_t* frame, const double thresholds[4])
{
    if (!frame || fWidth <= 0 || fHeight <= 0)
        return;
    std::vector<int16_t> merged;
    merged.reserve(2 * size_t(fHeight));
    const std::vector<int16_t>& previous = fHotPixelList;
    size_t at = 0, rowAt = 0;   // the previous list's and the row correction list's entries
    std::vector<uint8_t> listed(fWidth);
    for (int32_t r = 0; r < fHeight; ++r) {
        // The columns the row correction list treats in this row are not hot pixels.
        std::fill(listed.begin(), listed.end(), 0);
        if (rowAt + 2 <= fRowList.size() && fRowList[rowAt] >= 2 && rowAt + size_t(fRowList[rowAt]) <= fRowList.size()) {
            const size_t end = rowAt + size_t(fRowList[rowAt]);
            size_t i = rowAt + 2;
            for (int32_t n = 0; n < fRowList[rowAt + 1] && i + 2 <= end; ++n) {
                const int32_t column = fRowList[i], type = fRowList[i + 1];
                const size_t words = type == 2 || type == 4 ? 2 : type == 3 ? 4 : type == 5 ? 0 : SIZE_MAX;
                if (words == SIZE_MAX || i + 2 + words > end)
                    break;
                if (column >= 0 && column < fWidth)
                    listed[size_t(column)] = 1;
                i += 2 + words;
            }
            rowAt = end;
        } else
            rowAt = fRowList.size();

        const size_t entry = merged.size();
        merged.push_back(2);
        merged.push_back(0);
        if (previous.empty())
            continue;   // the first list holds empty entries
        if (at + 2 <= previous.size()) {
            const size_t pairs = size_t(uint16_t(previous[at + 1]));
            for (size_t k = 0; k < pairs && at + 4 + 2 * k <= previous.size(); ++k) {
                merged.push_back(previous[at + 2 + 2 * k]);
                merged.push_back(previous[at + 3 + 2 * k]);
            }
            at += 2 + 2 * pairs;
        }
        const bool top = r < SplitRow();
        for (int32_t c = 0; c < fWidth; ++c) {
            const int16_t v = frame[size_t(r) * fWidth + c];
            const int32_t threshold = int32_t(c < SplitColumn() ? thresholds[top ? 0 : 2] : thresholds[top ? 1 : 3]);
            if (IsCode(v) || (v >= -threshold && v <= threshold) || listed[size_t(c)])
                continue;
            bool found = false;
            for (size_t k = entry + 2; k + 1 < merged.size(); k += 2)
                if (merged[k] == c) {
                    merged[k + 1] = int16_t(std::min<int32_t>(merged[k + 1] + 1, 32767));
                    found = true;
                    break;
                }
            if (!found && merged.size() - entry + 2 <= 32767) {
                merged.push_back(int16_t(c));
                merged.push_back(1);
            }
        }
        merged[entry] = int16_t(merged.size() - entry);
        merged[entry + 1] = int16_t((merged.size() - entry - 2) / 2);
    }
    fHotPixelList = std::move(merged);
}

int32_t CDalsaCorrection::FetchSample(int32_t x, int32_t y, const int16_t* samples, int32_t width, bool readoutOrder,
                                      bool add512) const
{
    int64_t index;
    int64_t rows = width == fLastWidth ? fLastHeight : fHeight;
    if (!readoutOrder)
        index = int64_t(y) * width + x;
    else {
        const bool left = x < 4522;
        const int64_t w = width;
        if (y <= 3397)
            index = left ? 4 * int64_t(x) + 2 * y * w : 4 * int64_t(9043 - x) + 2 * y * w + 1;
        else if (y <= 6795)
            index = left ? 2 * (6795 - y) * w + 4 * x + 2 : 2 * (6795 - y) * w + 4 * int64_t(9043 - x) + 3;
        else if (y <= 6982)
            index = (2 * int64_t(y) - 6796) * w + (left ? 4 * int64_t(x) : 4 * int64_t(9043 - x) + 1);
        else
            index = 2 * (10567 - int64_t(y)) * w + (left ? 4 * int64_t(x) + 2 : 4 * int64_t(9043 - x) + 3);
    }
    if (!samples || x < 0 || y < 0 || index < 0 || index >= int64_t(width) * rows)
        return 0;
    const int16_t s = samples[index];
    if (!add512)
        return uint16_t(s);
    return IsCode(s) ? int32_t(uint16_t(s)) : s + 512;
}

void CDalsaCorrection::DumpStatistics(const int16_t* samples, int32_t width, const char* label, bool readoutOrder,
                                      bool add512)
{
    if (!fDebugText)
        return;
    std::fprintf(fDebugText, "%s\n", label);
    // The regions belong to the fixed readout geometry.
    if (fLastWidth != kReferenceWidth || fLastHeight != kReferenceHeight || !samples)
        return;
    for (const sRegion& region : kRegions) {
        int32_t column = region.column, row = region.row;
        for (int32_t n = 0; n < region.repeats; ++n) {
            std::fprintf(fDebugText, "%d\t%d", column, row);
            double sums[4] = {0, 0, 0, 0};
            int64_t counts[4] = {0, 0, 0, 0};
            for (int32_t r = row; r < row + region.height; ++r)
                for (int32_t c = column + 2; c <= column + region.width - 3; ++c) {
                    const int32_t a = FetchSample(c - 2, r, samples, width, readoutOrder, add512);
                    const int32_t b = FetchSample(c, r, samples, width, readoutOrder, add512);
                    const int32_t d = FetchSample(c + 2, r, samples, width, readoutOrder, add512);
                    const int32_t bucket = (c % 2) + 2 * (r % 2);
                    sums[bucket] += a + b + d - std::min({a, b, d}) - std::max({a, b, d});
                    ++counts[bucket];
                }
            for (int k = 0; k < 4; ++k) {
                if (counts[k] > 0)
                    std::fprintf(fDebugText, "\t%.1f", sums[k] / double(counts[k]));
                else
                    std::fprintf(fDebugText, "\t");
            }
            std::fprintf(fDebugText, "\n");
            column += region.columnStep;
            row += region.rowStep;
        }
    }
}

void CDalsaCorrection::DumpStatisticsPlus512(const int16_t* samples, int32_t width, const char* label, bool readoutOrder)
{
    DumpStatistics(samples, width, label, readoutOrder, true);
}

bool CDalsaCorrection::RunReferenceTest(const std::string& prefix)
{
    constexpr int32_t kWidth = kReferenceWidth, kHeight = kReferenceHeight, kRows = 6732, kFirst = 32;
    std::FILE* file = std::fopen((prefix + "ref.raw").c_str(), "rb");
    if (!file)
        return true;   // nothing to test
    const size_t frame = size_t(kWidth) * kHeight;
    std::vector<uint16_t> input(frame);
    const bool read = std::fread(input.data(), 2, frame, file) == frame;
    std::fclose(file);
    if (!read) {
        DebugLog("CDalsaCorrection::RunReferenceTest: %sref.raw is shorter than a readout frame", prefix.c_str());
        return false;
    }
    std::vector<uint16_t> line(kWidth);
    if ((file = std::fopen((prefix + "DARK.RAW").c_str(), "rb"))) {
        if (fDarkFrame.size() != size_t(fWidth) * fHeight)
            fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
        const int32_t columns = std::min<int32_t>(fWidth, kWidth);
        for (int32_t r = 0; r < kRows && kFirst + r < fHeight; ++r) {
            if (std::fread(line.data(), 2, line.size(), file) != line.size())
                break;
            std::memcpy(&fDarkFrame[size_t(kFirst + r) * fWidth], line.data(), 2 * size_t(columns));
        }
        std::fclose(file);
    }
    std::vector<int16_t> output(size_t(fWidth) * fHeight);
    double mean[4] = {0, 0, 0, 0}, intercept[4] = {0, 0, 0, 0}, slope[4] = {0, 0, 0, 0};
    if (!FpgaCorrect(output.data(), kWidth, kHeight, input.data(), mean, intercept, 0.008, slope, nullptr))
        return false;
    std::vector<uint16_t>().swap(input);
    file = std::fopen((prefix + "LB4.RAW").c_str(), "rb");
    if (!file)
        return true;
    constexpr int32_t kColumns = 9044;
    bool equal = fWidth >= kColumns && fHeight >= kFirst + kRows;
    for (int32_t r = 0; r < kRows && equal; ++r) {
        equal = std::fread(line.data(), 2, line.size(), file) == line.size();
        const int16_t* row = &output[size_t(kFirst + r) * fWidth];
        for (int32_t c = 0; c < kColumns && equal; ++c)
            equal = uint16_t(row[c]) == line[size_t(c)];
    }
    std::fclose(file);
    return equal;
}
