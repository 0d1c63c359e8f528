// The row correction of the raw-correction path: runs of raw samples cut into rows that pass a
// fixed pipeline of the raw-correction kernels. Several steps read rows above and below the one
// they change, so rows wait in rings and leave the pipeline finished 15 to 27 rows after they
// were fetched.
#include "UCameraData.h"

#include "UColumnInterpolation.h"
#include "UDebugManager.h"
#include "UMorvaneCFCalibration.h"
#include "URawDefectKernels.h"
#include "URawImageFileData.h"
#include "URawRowKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kClipOutliersBit = 0x800;
constexpr uint64_t kLowSignalBit = 0x1000;
constexpr uint64_t kDiffusionBit = 0x2000;
constexpr uint64_t kDiagonalColumnsBit = 0x4000;
constexpr uint64_t kDiffusionVariantBit = 0x8000;
constexpr uint64_t kDecodeFetchBit = 0x8000000;
constexpr uint64_t kMarkBit = 0x10000000;
constexpr uint64_t kOtherDefectsBit = 0x20000000;
constexpr uint64_t kDarkStatisticsBit = 0x40000000;

// Header words of the linearity coefficients: four shape words and eight channel words for each
// half of the sensor, and the power.
constexpr int32_t kRampWord = 83;
constexpr int32_t kChannelWord = 148;
constexpr int32_t kPowerWord = 91;

}   // namespace

int64_t CCameraData::RawCorrectionCapacity(const uint16_t* corrected) const
{
    int64_t capacity = fCorrectedCapacity;
    if (corrected && corrected == fCorrectedPixels)
        capacity = std::max<int64_t>(capacity, int64_t(std::max(fCorrectedSize.fX, 0)) * std::max(fCorrectedSize.fY, 0));
    return capacity;
}

int32_t CCameraData::RawCorrection(const uint16_t* samples, int32_t count, bool startOfFrame, uint16_t* corrected)
{
    const sCalibrationHeader* header = fConversion ? fConversion->GetHeader() : nullptr;
    if (!header || !corrected)
        return 0;
    const int32_t length = header->Width(), rows = header->Height();
    if (length <= 0 || rows <= 0)
        return 0;
    // The header's frame is written into the corrected buffer: a frame it cannot hold is not
    // corrected at all.
    if (int64_t(length) * rows > RawCorrectionCapacity(corrected)) {
        if (!fRawCorrectionRefused)
            DebugLog("CCameraData::RawCorrection, a frame of %d x %d samples for a buffer of %lld", length, rows,
                     (long long)RawCorrectionCapacity(corrected));
        fRawCorrectionRefused = true;
        return 0;
    }
    if (count < 0 || !samples)
        count = 0;

    const uint64_t bits = fRawCorrectionBits;
    const bool ringMode = fFullRawCorrection && (bits & (kClipOutliersBit | kLowSignalBit));
    CRawCorrection& rc = fRawCorrection;

    // 1: the start of the frame.
    if (startOfFrame) {
        const int64_t block = int64_t(rc.fDarkWidth) * rc.fDarkRows;
        const int32_t dropped =
            rc.StartFrame(samples, header->Words(), samples && block <= count, (bits & kDarkStatisticsBit) != 0);
        const int32_t skip = std::clamp(dropped, 0, count);
        if (samples)
            samples += skip;
        count -= skip;
        fSamplesIn = 0;
        fCarry = 0;
        fRowsDone = 0;
        rc.AllocMaskRing(length, ringMode ? 32 : 20);
        rc.AllocRowRing(length, ringMode ? 7 : 3);
    }
    if (!rc.fRowRing || !rc.fMaskRing || rc.fRowStride < length)
        return std::max(fRowsDone, 0);   // no frame was started

    // 2: a row begun by the last run is completed where it lies.
    const uint16_t* carried = nullptr;
    if (fCarry > 0 && fSamplesIn / length < rows) {
        uint16_t* row = corrected + int64_t(fSamplesIn / length) * length;
        const int32_t take = std::min(length - fCarry, count);
        if (take > 0) {
            std::copy(samples, samples + take, row + fCarry);
            samples += take;
        }
        count -= take;
        fCarry += take;
        if (fCarry < length)
            return std::max(fRowsDone, 0);
        carried = row;
        fCarry = 0;
    }

    // 3: linearisation, only where it was asked for.
    const uint16_t* words = header->Words();
    const int32_t ccd = header->CcdType();
    bool linearise = false;
    if ((ccd == 12 || ccd == 14) && IsDebugKeySet("unlinHCTE"))
        for (int32_t i = 0; i < 8; ++i)
            linearise |= words[kRampWord + i] != 0;
    const int32_t linearSplit = int32_t(header->SplitRow()) - header->ImageTop() + header->FrameTop();
    const int32_t split = header->Version() >= 30 && header->SplitRow() != 0 ? linearSplit : INT32_MAX;

    int32_t sourceBlack = 0;
    const bool gainedFetch = header->Version() >= 40 && ccd == 15;
    if (gainedFetch && !(fSourceFileRaw && CRawImageFileData::GetBlackLevel(fSourceFileRaw, sourceBlack)))
        sourceBlack = 0;
    const bool diffusion = (bits & kDiffusionBit) && header->DiffusionOffset() != 0 &&
                           fConversion->GetDiffusionPerRow() >= 1 && !fConversion->GetDiffusionTable().empty() &&
                           !fConversion->IsDiffusionFilterOff();
    const double gain = header->GainFactor() / std::ldexp(1.0, header->FixedPointShift());

    const auto frameRow = [&](int32_t y) { return corrected + int64_t(y) * length; };
    const auto listOf = [&](int32_t y, int32_t& entries) {
        const bool upper = y < split;
        entries = upper ? fConversion->GetDefectColumnCount() : fConversion->GetLowerDefectColumnCount();
        return upper ? fConversion->GetDefectColumns() : fConversion->GetLowerDefectColumns();
    };

    int32_t o = fSamplesIn / length;
    int32_t available = count + (carried ? length : 0);
    for (;;) {
        if ((o < rows && available < length) || (o >= rows && fRowsDone >= rows))
            break;

        // 1: the fetch.
        if (o < rows) {
            const uint16_t* source = carried ? carried : samples;
            uint16_t* destination = ringMode ? frameRow(o) : rc.GetRingRow(o);
            uint32_t* mask = rc.GetMaskRow(o);
            std::memset(mask, 0, size_t(rc.fMaskWords) * 4);
            const int32_t gains[2] = {words[41 + (o & 1)], words[42 + (o & 1)]};
            if (gainedFetch)
                GainRowAroundBlack(destination, source, mask, length, 0, sourceBlack, gains);
            else if (!(bits & kDecodeFetchBit))
                std::memmove(destination, source, size_t(length) * 2);
            else if (fBlackOffset == 0)
                CopyRowMarkSaturated(destination, source, mask, length, 0);
            else
                DecodeSignedRow(destination, source, fBlackOffset, mask, length, 0, gains);
            if (linearise) {
                const int32_t half = o < linearSplit ? 0 : 1;
                const int16_t shapes[4] = {int16_t(words[kRampWord + 4 * half]), int16_t(words[kRampWord + 4 * half + 1]),
                                           int16_t(words[kRampWord + 4 * half + 2]),
                                           int16_t(words[kRampWord + 4 * half + 3])};
                const int16_t amplitudes[2] = {int16_t(words[kChannelWord + 8 * half + 1]),
                                               int16_t(words[kChannelWord + 8 * half + 5])};
                CorrectRowLinearity(destination, shapes, amplitudes, int16_t(words[kPowerWord]), length);
            }
            if (carried)
                carried = nullptr;
            else
                samples += length;
            available -= length;
            fSamplesIn += length;
        }

        // 2 and 3: the two filters of ring mode work on the frame's rows in place.
        int32_t b = o;
        if (ringMode) {
            if (bits & kClipOutliersBit) {
                b = o - 4;
                if (o - 4 >= 0 && o < rows)
                    ClipRowOutliers(frameRow(o - 2), frameRow(o - 2), length, rc.GetMaskRow(o - 2), length);
            }
            if (bits & kLowSignalBit) {
                if (b - 8 >= 0 && b < rows)
                    FilterLowSignalRow(rc.GetRingRow(b - 4), frameRow(b - 4), length, length, rc.fNoiseLevel);
                else if (b - 4 >= 0 && b - 4 < rows)
                    std::copy(frameRow(b - 4), frameRow(b - 4) + length, rc.GetRingRow(b - 4));
                b -= 8;
            } else if (b >= 0 && b < rows) {
                std::copy(frameRow(b), frameRow(b) + length, rc.GetRingRow(b));
            }
        }

        // 4: the diffusion filter, else the ring row back into the frame.
        if (diffusion && b - 2 >= 0 && b < rows) {
            const uint16_t* const three[3] = {rc.GetRingRow(b - 2), rc.GetRingRow(b - 1), rc.GetRingRow(b)};
            fConversion->FilterDiffusionRow(corrected, three, rc, b - 1, (bits & kDiffusionVariantBit) != 0);
        } else if (b > 0 && b <= rows) {
            std::copy(rc.GetRingRow(b - 1), rc.GetRingRow(b - 1) + length, frameRow(b - 1));
        }

        // 5: the diagonal repair of defect columns of types 4 and 6.
        if ((bits & kDiagonalColumnsBit) && b - 5 >= 0 && b <= rows) {
            int32_t entries = 0;
            const sDefectColumnRecord* list = listOf(b - 3, entries);
            if (list && entries > 0)
                RepairDefectColumns(frameRow(b - 3), frameRow(b - 5), frameRow(b - 1),
                                    reinterpret_cast<const uint16_t*>(list), entries, rc.fDefectTolerance, length,
                                    b - 3, b - 3 < split);
        }

        // 6: the other defect columns, from the last entry to the first.
        const int32_t h = b - 15;
        if ((bits & kOtherDefectsBit) && b - 27 >= 0 && b - 3 < rows) {
            int32_t entries = 0;
            const sDefectColumnRecord* list = listOf(h, entries);
            const bool upper = h < split;
            for (int32_t i = entries - 1; list && i >= 0; --i) {
                const sDefectColumnRecord& entry = list[i];
                if (!(upper ? h >= entry.fRow : h <= entry.fRow))
                    continue;
                const int32_t column = entry.fColumn;
                if (entry.fKind == 9) {
                    if (column < length)
                        CorrectColumnStep(column, h, frameRow(h), length, reinterpret_cast<const uint16_t*>(&entry),
                                          upper);
                } else if (entry.fKind != 4 && entry.fKind != 6 && column >= 6 && column <= length - 6) {
                    CorrectColumn(0, h, frameRow(h), length, column, 0, 0);
                }
            }
        }

        // 8: the gain of the full correction.
        if (fFullRawCorrection && h >= 0 && h < rows && header->GainFactor() != 0)
            ScaleRow(frameRow(h), length, gain);
        // 9: the marks.
        if ((bits & kMarkBit) && h >= 0 && h < rows)
            MarkSaturatedPixels(frameRow(h), rc.GetMaskRow(h), length);

        // 10.
        fRowsDone = b - 14;
        ++o;
    }

    // The start of a row that the next run completes.
    if (available > 0 && o < rows) {
        std::copy(samples, samples + available, frameRow(o));
        fCarry = available;
    }
    return std::max(fRowsDone, 0);
}
