// The run side of the back calibration: hot pixels from black frames, the tracked dark level,
// and the correction of a capture's raw samples run by run, row by row, as soon as the rows each
// correction needs have arrived, part of the row stages on one worker thread.
#include "UMorvaneCFCalibration.h"

#include "UColumnInterpolation.h"
#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGenImage.h"
#include "URawCorrection.h"
#include "URawDefectKernels.h"
#include "URawRowKernels.h"
#include "USensorStatistics.h"
#include "UReadoutCalibration.h"
#include "UTask.h"
#include "UThreadMessage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace {
double DebugKeyValue(const char* key, double fallback)
{
    double value = fallback;
    if (gDebugManager)
        gDebugManager->LookupKey(key, value);
    return value;
}

inline int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The sum of the running medians of three of `count` samples `step` apart; 0 with fewer than
// three samples. Only the dual-readout rows use it: their black level divides the sum by
// (samples - 1 - d) / 2 - 1, one less than the number of medians, which is not the robust line
// mean the single-readout rows take.
int64_t SumOfMedians3(const uint16_t* p, int32_t count, int32_t step)
{
    int64_t sum = 0;
    for (int32_t j = 1; j + 1 < count; ++j)
        sum += Median3(p[(j - 1) * step], p[j * step], p[(j + 1) * step]);
    return sum;
}

// Rows handed to the worker come back this many rows behind: the worker runs only the outlier
// clip, the low-signal filter and the diffusion stage.
int32_t WorkerLag(uint64_t bits)
{
    return (bits & kCorrectRowOutliers ? 4 : 0) + (bits & kCorrectLowSignal ? 8 : 0) + (bits & kCorrectDiffusion ? 1 : 0);
}

// The rows the late stages hold back: the diagonal column repair and the column list.
int32_t LateLag(uint64_t bits, bool columns)
{
    return (bits & kCorrectDiagonalColumns ? 2 : 0) + (bits & kCorrectDefectColumns && columns ? 12 : 0);
}

constexpr uint64_t kRowStageBits = kCorrectThroughKernels | kCorrectMarkSaturated | kCorrectDefectColumns;
constexpr uint64_t kPerSampleBits = 0xBE;
constexpr uint64_t kNotInPlaceBits = 0x1EBE;
}   // namespace

// ---- Black frames ----

void CMorvaneCFCalibration::ClearBlackImage()
{
    fBlackImage.clear();
    fBlackImage.shrink_to_fit();
    fBlackImageRows.clear();
}

void CMorvaneCFCalibration::CheckMultiBlackFrame(const uint16_t* frame, uint32_t exposure)
{
    ClearBlackImage();
    const int32_t width = fWidth, height = fHeight;
    if (!frame || width <= 0 || height <= 0)
        return;
    std::FILE* log = nullptr;
    if (IsDebugKeySet("DumpMultiBlack")) {
        CGenImage::DumpRawBuffer(width, height, frame, "MultiBlack", 1, -1);
        const std::string folder = GetDumpFolder();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        log = std::fopen((folder + "MultiBlackLog.txt").c_str(), "a+");
    }

    double noise = std::max<double>(fRawCorrection->fNoiseLevel, 3);
    noise = std::min(noise, DebugKeyValue("maxMultiNoiseLevel", 450));
    int64_t z = 10115;
    if (exposure > 31999)
        z = 3468;
    else if (exposure > 4000)
        z = (2240 / int64_t(std::sqrt(double(exposure)))) * 289;
    const double sdFactor = DebugKeyValue("MultiNoisesdFact", 4.0);
    const double meanFactor = DebugKeyValue("MultiNoiseMeanFact", 4.0);
    double divider = DebugKeyValue("MultiNoiseLeveldivider", 10);
    if (divider == 0)
        divider = 10;
    const int64_t g = int64_t(std::trunc(noise * double(z) / divider));

    // The list: a 0 for each of rows 0 to 7, one record for each row from 8 to height - 9 and
    // a 0 for each of the last 8 rows, which stay room at the end whatever the list grows to.
    uint64_t capacity = uint64_t(int64_t(width) * height / 500) * (exposure > 4000 ? 3 : 2) + uint64_t(height);
    std::vector<int16_t> list(size_t(capacity) + 8, 0);
    uint64_t used = std::min<uint64_t>(8, uint64_t(height));
    bool gaveUp = false;
    int32_t hotCount = 0;
    const size_t columns = size_t(width);
    std::vector<uint64_t> columnSum(columns, 0), columnSquares(columns, 0);
    const auto addRow = [&](int32_t y, int32_t sign) {
        const uint16_t* row = frame + size_t(y) * columns;
        for (size_t x = 0; x < columns; ++x) {
            columnSum[x] += sign > 0 ? row[x] : -uint64_t(row[x]);
            columnSquares[x] += sign > 0 ? uint64_t(row[x]) * row[x] : -(uint64_t(row[x]) * row[x]);
        }
    };
    if (height >= 17 && width >= 17) {
        for (int32_t y = 0; y < 16; ++y)
            addRow(y, 1);
        for (int32_t y = 8; y <= height - 9 && !gaveUp; ++y) {
            addRow(y + 8, 1);
            const uint16_t* row = frame + size_t(y) * columns;
            for (;;) {
                const uint64_t recordStart = used;
                uint64_t at = recordStart + 1;
                int32_t count = 0;
                bool full = false;
                int64_t m = 0;
                uint64_t q = 0;
                for (int32_t x = 0; x < 17; ++x) {
                    m += int64_t(columnSum[size_t(x)]);
                    q += columnSquares[size_t(x)];
                }
                for (int32_t x = 8; x <= width - 9; ++x) {
                    if (x > 8) {
                        m += int64_t(columnSum[size_t(x + 8)]) - int64_t(columnSum[size_t(x - 9)]);
                        q += columnSquares[size_t(x + 8)] - columnSquares[size_t(x - 9)];
                    }
                    const int64_t n = row[x];
                    if (!(289 * n < m - g || 289 * n > m + g))
                        continue;
                    const double mean = double(m) / 289;
                    const double variance = double(q) / 289 - mean * mean;
                    const double sd = variance > 0 ? std::sqrt(variance) : 0;
                    if (double(n) - mean > sdFactor * sd || double(n) > meanFactor * mean) {
                        if (at + 2 > capacity) {
                            full = true;
                            break;
                        }
                        list[size_t(at)] = int16_t(x);
                        list[size_t(at) + 1] = int16_t(std::clamp<int64_t>(n - (m + 144) / 289, -32768, 32767));
                        at += 2;
                        ++count;
                        if (log)
                            std::fprintf(log, "OK %5d %5d\t%8g %8g\t %5d\n", x, y, mean, sd, int32_t(n));
                    } else if (log) {
                        std::fprintf(log, "BAD%5d %5d\t%8g %8g\t %5d\n", x, y, mean, sd, int32_t(n));
                    }
                }
                if (!full) {
                    list[size_t(recordStart)] = int16_t(count);
                    used = at;
                    hotCount += count;
                    break;
                }
                // The row did not fit: grow while the list stays below a tenth of a row per
                // row, and do the row again.
                const uint64_t perRow = (used + uint64_t(y)) / uint64_t(y);
                if (perRow >= uint64_t(width / 10 | 1)) {
                    gaveUp = true;
                    break;
                }
                capacity = std::max((perRow + 2) * uint64_t(height), capacity + 2);
                list.resize(size_t(capacity) + 8, 0);
                std::fill(list.begin() + int64_t(recordStart), list.end(), int16_t(0));
            }
            addRow(y - 8, -1);
        }
    }

    // Check the records: a column outside the frame's inner part ends its record's use.
    if (!gaveUp) {
        uint64_t at = std::min<uint64_t>(8, uint64_t(height));
        for (int32_t y = 8; y <= height - 9 && at < used; ++y) {
            const int32_t count = list[size_t(at)];
            for (int32_t i = 0; i < count; ++i) {
                const int32_t x = list[size_t(at) + 1 + 2 * size_t(i)];
                if (x < 0 || x >= width - 8) {
                    DebugMessage("fBlackImage wrong at y=%d: numvals=%d x=%d, val=%d", y, count, x,
                                 int32_t(list[size_t(at) + 2 + 2 * size_t(i)]));
                    break;
                }
            }
            at += 1 + 2 * uint64_t(std::max(count, 0));
        }
    }
    if (log) {
        std::fprintf(log, "totNumVals=%5d\n", hotCount);
        std::fclose(log);
    }
    if (gaveUp || used <= uint64_t(height))
        return;

    list.resize(size_t(used) + 8);
    std::fill(list.begin() + int64_t(used), list.end(), int16_t(0));
    fBlackImage = std::move(list);
    fBlackImageRows.assign(size_t(height), -1);
    uint64_t at = 0;
    for (int32_t y = 0; y < height && at < fBlackImage.size(); ++y) {
        fBlackImageRows[size_t(y)] = int32_t(at);
        if (y < 8 || y > height - 9) {
            ++at;
            continue;
        }
        const int32_t count = fBlackImage[size_t(at)];
        if (count < 0)
            DebugMessage("numvals=%d at y=%d", count, y);
        for (int32_t i = 0; i < count && at + 2 + 2 * uint64_t(i) < fBlackImage.size(); ++i)
            if (fBlackImage[size_t(at) + 1 + 2 * size_t(i)] < 0)
                DebugMessage("x=%d,val=%d at y=%d", int32_t(fBlackImage[size_t(at) + 1 + 2 * size_t(i)]),
                             int32_t(fBlackImage[size_t(at) + 2 + 2 * size_t(i)]), y);
        at += 1 + 2 * uint64_t(std::max(count, 0));
    }
}

// Samples of frame row `y` less their black-frame excess. Before the fetch a listed sample is
// marked 0xFFFE (so the fetch does not take it for saturated), after it 0xFFFF; a sample already
// at 0xFFFF stays as it is.
void CMorvaneCFCalibration::ApplyBlackValues(uint16_t* row, int32_t y, bool fetched, uint32_t* mask) const
{
    if (y < 0 || size_t(y) >= fBlackImageRows.size() || y < 8 || y > fHeight - 9)
        return;
    const int32_t start = fBlackImageRows[size_t(y)];
    if (start < 0 || size_t(start) >= fBlackImage.size())
        return;
    const int32_t count = fBlackImage[size_t(start)];
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = size_t(start) + 1 + 2 * size_t(i);
        if (at + 1 >= fBlackImage.size())
            break;
        const int32_t x = fBlackImage[at], value = fBlackImage[at + 1];
        if (x < 0 || x >= fWidth || row[x] == 0xFFFF)
            continue;
        if (fMarkBlackValues && fetched) {
            // The mask bit keeps the mark through the saturation marks, which take an unmasked
            // 0xFFFF for a sample at the top of the range.
            row[x] = 0xFFFF;
            if (mask)
                mask[x >> 5] |= 0x80000000u >> (x & 31);
        } else if (fMarkBlackValues) {
            row[x] = 0xFFFE;
        } else {
            row[x] = uint16_t(std::clamp(int32_t(row[x]) - value, 0, fetched ? 0xFFFF : 0xFFFE));
        }
    }
}

// ---- Dark level ----

uint16_t CMorvaneCFCalibration::DarkLevel(int32_t row, const uint16_t* frame, int32_t stride, std::FILE* log,
                                          double* level)
{
    // Without a frame the dark reference rows of the calibration stand in, with rows of the
    // calibrated width; they hold no image rows to track through.
    std::vector<uint16_t> reference;
    int32_t firstDark = fHeaderValid ? fHeader.DarkRowsStart() : 0;
    int32_t darkCount = fHeaderValid ? fHeader.DarkRows() : 0;
    const bool fromReference = frame == nullptr;
    if (fromReference) {
        const int16_t* rows = GetDarkRows();
        darkCount = GetDarkRowCount();
        firstDark = 0;
        stride = fWidth;
        reference.assign(size_t(darkCount) * size_t(std::max(fWidth, 0)), 0);
        for (size_t i = 0; i < reference.size() && rows; ++i)
            reference[i] = uint16_t(rows[i]);
        frame = reference.data();
    }
    // Columns are clamped to the row: frames narrower than the 4192-sample rows these columns
    // were chosen for give a level from what the row holds instead of reading past it.
    const auto meanOfMedians = [&](int32_t y, int32_t from, int32_t to) {
        from = std::clamp(from, 0, std::max(stride, 0));
        to = std::clamp(to, from, std::max(stride, 0));
        const int32_t count = to - from;
        if (count < 3 || !frame || y < 0)
            return 0.0;
        return RobustLineMean(frame + size_t(y) * size_t(stride), from, to, 1, true);
    };
    // Each row's overscan enters the tracking once: the rows after the dark rows on a restart,
    // the row asked last when the rows come in sequence.
    int32_t next = fDarkLevelRow;
    if (fDarkLevelRow < 0 || row != fDarkLevelRow + 1) {
        double d = 0, z = 0;
        for (int32_t y = firstDark; y < firstDark + darkCount; ++y) {
            const double overscan = meanOfMedians(y, 4144, 4192);
            d += meanOfMedians(y, 500, stride - 500) - overscan;
            z += overscan;
        }
        fDarkLevelD = darkCount > 0 ? d / darkCount : 0;
        fDarkLevelZ = darkCount > 0 ? z / darkCount : 0;
        fDarkLevelStep = 1.5;
        next = firstDark + darkCount;
        if (log)
            std::fprintf(log, "DarkLevel(%d) d=%g z=%g\n", next, fDarkLevelD, fDarkLevelZ);
    }
    if (!fromReference)
        for (int32_t y = next; y < row; ++y) {
            const double zc = meanOfMedians(y, 4144, 4192);
            if (fDarkLevelZ < zc)
                fDarkLevelZ += fDarkLevelStep;
            else if (fDarkLevelZ > zc)
                fDarkLevelZ -= fDarkLevelStep;
            if (fDarkLevelStep > 0.2)
                fDarkLevelStep -= 0.02;
            if (log)
                std::fprintf(log, "DarkLevel(%d++) d=%g z=%g,%g\n", y, fDarkLevelD, zc, fDarkLevelZ);
        }
    fDarkLevelRow = row;
    const double result = std::clamp(std::trunc(fDarkLevelZ + fDarkLevelD), 0.0, 65535.0);
    if (level)
        *level = result;
    return uint16_t(result);
}

// ---- Workers and the frame copy ----

void CMorvaneCFCalibration::SetWorkerTasks(CTaskManager* owner, CTask* const* tasks, int32_t count)
{
    fWorkerOwner = owner;
    fWorkerCount = count;
    std::fill(std::begin(fWorkers), std::end(fWorkers), nullptr);
    if (count > 0 && tasks)
        fWorkers[0] = tasks[0];
}

uint64_t CMorvaneCFCalibration::GetWorkerBits() const
{
    if (!fWorkerOwner || fWorkerCount <= 0 || !fFrameCopy.empty())
        return 0;
    return (GetActiveCorrectionBits() & 0xB800) | kCorrectThroughKernels;
}

void CMorvaneCFCalibration::SetFrameCopy(bool on)
{
    fFrameCopy.clear();
    fFrameCopy.shrink_to_fit();
    fFrameCopyCount = 0;
    if (on && fWidth > 0 && fHeight > 0)
        fFrameCopy.assign(size_t(fWidth) * size_t(fHeight), 0);
}

const uint16_t* CMorvaneCFCalibration::GetFrameCopy(int32_t& count) const
{
    count = fFrameCopyCount;
    if (fFrameCopy.empty() || size_t(fFrameCopyCount) < fFrameCopy.size())
        return nullptr;
    return fFrameCopy.data();
}

void CMorvaneCFCalibration::ComputeCentreMeans(const uint16_t* frame, uint16_t means[4]) const
{
    std::fill(means, means + 4, uint16_t(0));
    if (!frame || fWidth <= 99 || fHeight <= 99)
        return;
    uint64_t sums[4] = {0, 0, 0, 0}, counts[4] = {0, 0, 0, 0};
    for (int32_t y = fHeight / 2 - 50; y < fHeight / 2 + 50; ++y) {
        const uint16_t* row = frame + size_t(y) * size_t(fWidth);
        for (int32_t x = fWidth / 2 - 50; x < fWidth / 2 + 50; ++x) {
            const int32_t position = (y & 1) << 1 | (x & 1);
            // A frame of exactly 100 columns has no left neighbours for its first two.
            const int32_t left = x >= 2 ? x - 2 : x, right = x + 2 < fWidth ? x + 2 : x;
            sums[position] += uint64_t(Median3(row[left], row[x], row[right]));
            ++counts[position];
        }
    }
    for (int32_t i = 0; i < 4; ++i)
        means[i] = uint16_t(counts[i] ? sums[i] / counts[i] : 0);
}

void CMorvaneCFCalibration::GetExtent(int32_t stage, int32_t& first, int32_t& last) const
{
    const int32_t s = std::clamp(stage, 0, 2);
    first = fExtents[s][0];
    last = fExtents[s][1];
}

void CMorvaneCFCalibration::Extend(int32_t stage, int32_t row)
{
    int32_t* extent = fExtents[stage];
    if (extent[1] < extent[0]) {
        extent[0] = extent[1] = row;
        return;
    }
    extent[0] = std::min(extent[0], row);
    extent[1] = std::max(extent[1], row);
}

// Takes the worker's answers: with `wait` until its record is free, else only what is there.
// An answer of another type leaves the record busy.
void CMorvaneCFCalibration::CollectWorker(bool wait)
{
    CTask* worker = fWorkers[0];
    sRowStagesJob& job = fJobs[0];
    while (job.fBusy && worker) {
        CThreadMessage answer;
        if (!worker->ReceiveFromThread(answer, wait) && !wait)
            return;
        if (answer.GetType() == kMessageRun)
            job.fBusy = false;
        else if (!wait)
            return;
    }
}

// Hands the worker's stages of `row` to the worker and answers the row they will have completed.
// A busy record is waited for: running the same stages here at the same time would have both
// threads on the same rows.
int32_t CMorvaneCFCalibration::HandOverToWorker(uint16_t* frame, uint64_t bits, int32_t row)
{
    CTask* worker = fWorkers[0];
    sRowStagesJob& job = fJobs[0];
    if (!worker) {
        RunRowStages(frame, bits, fSignedBlackLevel, row);
        return row;
    }
    if (job.fBusy)
        CollectWorker(false);
    if (job.fBusy)
        CollectWorker(true);
    job.fCalibration = this;
    job.fFrame = frame;
    job.fBits = bits;
    job.fSignedBlackLevel = fSignedBlackLevel;
    job.fRow = row;
    job.fBusy = true;
    CThreadMessage message(kMessageRun);
    message.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&job)));
    worker->PostToThread(message);
    return row - WorkerLag(bits);
}

// ---- Calibrating runs ----

void CMorvaneCFCalibration::StartImageRows(const uint16_t* frame, int32_t stride, int32_t darkStart, uint64_t active)
{
    CRawCorrection& rc = *fRawCorrection;
    if (!rc.fRowRing || rc.fRowRingRows != fRowRingRows || rc.fRowStride < fWidth) {
        rc.AllocRowRing(fWidth, fRowRingRows);
        fRingRowFetched.assign(size_t(std::max(rc.fRowRingRows, 0)), -1);
    }
    if (!rc.fMaskRing || rc.fMaskWords != (fWidth + 31) / 32)
        rc.AllocMaskRing(fWidth, fMaskRingRows);
    if (!(active & kPerSampleBits))
        return;
    const uint16_t ccd = fHeader.CcdType();
    if (ccd == 12 || ccd == 14) {
        rc.SetNoiseFromChannelLevels(fFpgaCalibration.get());
        return;
    }
    fColumnOffsetRow = fColumnOffsets;
    fColumnOffsetRow.resize(size_t(fWidth), 0);
    const int16_t* darkRows = GetDarkRows();
    rc.MeasureDualReadoutDark(frame, fDarkCurrentScale, fDarkRamp, fColumnOffsetRow.data(),
                              reinterpret_cast<const uint16_t*>(darkRows), GetLinearisation(0), GetLinearisation(1),
                              fHeader.Words(), darkStart, stride);
}


// The per-sample calibration of readout row `readout` into image row y: the row's dark level
// from the running medians of its overscan samples, then the single- or dual-readout kernel.
void CMorvaneCFCalibration::CalibrateReadoutRow(uint16_t* frame, int32_t y, const uint16_t* readout, int32_t stride,
                                                int32_t darkStart, int32_t imageStart, uint64_t active)
{
    CRawCorrection& rc = *fRawCorrection;
    uint32_t* mask = rc.GetMaskRow(y);
    if (mask)
        std::fill(mask, mask + rc.fMaskWords, 0u);
    const int32_t firstDark = std::clamp(darkStart, 0, stride);
    const int32_t darkSamples = stride - firstDark;
    const void* dark = fEightBitImages ? static_cast<const void*>(GetDarkCodeRow(y)) : GetDarkImageRow(y);
    const void* gain = fEightBitImages ? static_cast<const void*>(GetGainCodeRow(y)) : GetGainImageRow(y);
    const int16_t* offsets = fColumnOffsetRow.size() >= size_t(fWidth) ? fColumnOffsetRow.data() : nullptr;
    std::vector<int16_t> zeros;
    if (!offsets) {
        zeros.assign(size_t(fWidth), 0);
        offsets = zeros.data();
    }
    // The kernels read the whole readout row before the image row is written over it.
    fCalibrateScratch.resize(size_t(fWidth));
    uint16_t* out = fCalibrateScratch.data();
    if (fHeader.Readouts() == 2) {
        uint16_t blacks[2];
        int32_t ramps[2];
        for (int32_t d = 0; d < 2; ++d) {
            const int32_t count = darkSamples > d ? (darkSamples - d + 1) / 2 : 0;
            const int32_t divisor = (darkSamples - 1 - d) / 2 - 1;
            const int64_t sum = count > 0 ? SumOfMedians3(readout + firstDark + d, count, 2) : 0;
            blacks[d] = uint16_t(divisor > 0 ? std::clamp<int64_t>(sum / divisor, 0, 65535) : 0);
            const int32_t a = fDarkRamp[d], b = fDarkRamp[2 + d];
            ramps[d] = a < b ? a + ((b + 1 - a) * y) / fHeight : a > b ? a + ((b - 1 - a) * y) / fHeight : a;
        }
        CalibrateDualReadoutRow(y, out, readout + imageStart, fWidth, blacks, uint32_t(active), 2 * fDarkCurrentScale,
                                ramps, offsets, mask, dark, gain, GetLinearisation(0), GetLinearisation(1),
                                fHeader.Words());
    } else {
        // The mean is exact to well below one unit, so cutting it gives the integer quotient.
        const double mean = RobustLineMean(readout, firstDark, firstDark + darkSamples, 1, true);
        const uint16_t black = uint16_t(darkSamples > 2 ? std::clamp<int64_t>(int64_t(mean), 0, 65535) : 0);
        CalibrateSingleReadoutRow(y, out, readout + imageStart, fWidth, black, uint32_t(active),
                                  2 * fDarkCurrentScale, fDarkRamp[0], offsets, mask, dark, gain, GetLinearisation(0),
                                  fHeader.Words());
    }
    std::copy(out, out + fWidth, frame + size_t(y) * size_t(fWidth));
}

// The fetch writes into the frame row when a later stage of the run reads fetched frame rows
// (the outlier clip and the low-signal filter) or when no diffusion stage takes its rows out of
// the ring; otherwise into the ring.
bool CMorvaneCFCalibration::FetchIntoFrame(uint64_t bits) const
{
    const uint64_t run = fRunBits | bits;
    return (run & (kCorrectRowOutliers | kCorrectLowSignal)) || !(run & kCorrectDiffusion);
}

void CMorvaneCFCalibration::FetchRow(uint16_t* frame, int32_t row, int32_t signedBlackLevel, bool blackPending,
                                     bool intoFrame)
{
    CRawCorrection& rc = *fRawCorrection;
    const size_t width = size_t(fWidth);
    uint16_t* frameRow = frame + size_t(row) * width;
    const uint16_t* source = frameRow;
    if (fInPlace) {
        // The row's samples from the current run; those before it were kept in the frame.
        fFetchScratch.resize(width);
        const int64_t start = int64_t(row) * int64_t(width);
        for (size_t x = 0; x < width; ++x) {
            const int64_t at = start + int64_t(x);
            fFetchScratch[x] = at >= fCurrentRunStart ? fCurrentRun[at - fCurrentRunStart] : frame[at];
        }
        source = fFetchScratch.data();
    }
    uint16_t* destination = intoFrame ? frameRow : rc.GetRingRow(row);
    uint32_t* mask = rc.GetMaskRow(row);
    const int32_t gains[2] = {fHeader.ChannelGain(row & 1), fHeader.ChannelGain((row & 1) + 1)};
    if (signedBlackLevel != 0)
        DecodeSignedRow(destination, source, signedBlackLevel, mask, fWidth, 0, gains);
    else if (fHeader.Version() >= 40 && fBlackOffset != 0 && fHeader.CcdType() == 15)
        GainRowAroundBlack(destination, source, mask, fWidth, 0, fBlackOffset, gains);
    else
        CopyRowMarkSaturated(destination, source, mask, fWidth, 0);
    if (blackPending)
        ApplyBlackValues(destination, row, true, mask);
    if (!intoFrame && !fRingRowFetched.empty())
        fRingRowFetched[size_t(row % int32_t(fRingRowFetched.size()))] = row;
    Extend(0, row);
}

void CMorvaneCFCalibration::RunRowStages(uint16_t* frame, uint64_t bits, int32_t signedBlackLevel, int32_t& row)
{
    const int32_t width = fWidth, height = fHeight;
    if (!frame || width <= 0 || height <= 0)
        return;
    CRawCorrection& rc = *fRawCorrection;
    const auto frameRow = [&](int32_t y) { return frame + size_t(y) * size_t(width); };
    const bool ring = rc.fRowRing != nullptr && !fRingRowFetched.empty();
    const auto ringRow = [&](int32_t y) { return rc.GetRingRow(y); };
    const auto fetchedInto = [&](int32_t y) -> int32_t& {
        return fRingRowFetched[size_t(y % int32_t(fRingRowFetched.size()))];
    };
    const int32_t r = row;
    int32_t p = r;
    const bool fetch = (bits & kCorrectThroughKernels) && ring;

    // Hot pixels of the black frame, before the fetch when there is none.
    bool blackPending = false;
    if ((bits & kCorrectDarkImage) && !fBlackImage.empty() && r >= 0 && r < height && fUseBlackValues) {
        if (fetch)
            blackPending = true;
        else
            ApplyBlackValues(frameRow(r), r, false, nullptr);
    }
    if (fetch && r >= 0 && r < height)
        FetchRow(frame, r, signedBlackLevel, blackPending, FetchIntoFrame(bits));

    if (bits & kCorrectRowOutliers) {
        p = r - 4;
        if (p >= 0 && r < height)
            ClipRowOutliers(frameRow(r - 2), frameRow(r - 2), width, rc.GetMaskRow(r - 2), width);
    }
    if (bits & kCorrectLowSignal) {
        const int32_t s = p;
        if (ring && s - 8 >= 0 && s < height) {
            FilterLowSignalRow(ringRow(s - 4), frameRow(s - 4), width, width, rc.fNoiseLevel);
            fetchedInto(s - 4) = -1;
        } else if (ring && s - 4 >= 0 && s - 4 < height) {
            std::copy(frameRow(s - 4), frameRow(s - 4) + width, ringRow(s - 4));
            fetchedInto(s - 4) = -1;
        }
        p = s - 8;
    } else if ((bits & kCorrectDiffusion) && ring && p >= 0 && p < height && fetchedInto(p) != p) {
        // The frame row goes into the ring for the diffusion stage, unless the fetch already
        // put its own result there: copying over it would lose the fetch's decoding, gains and
        // hot-pixel values.
        std::copy(frameRow(p), frameRow(p) + width, ringRow(p));
    }

    if (bits & kCorrectDiffusion) {
        if (p >= 1 && p <= height && ring) {
            const int32_t v = p - 1;
            if (fDiffusionPerRow >= 1 && !fDiffusionTable.empty() && p - 2 >= 0 && p < height && !fNoDiffusionFilter) {
                const uint16_t* const rows[3] = {ringRow(p - 2), ringRow(p - 1), ringRow(p)};
                FilterDiffusionRow(frame, rows, rc, v, (bits & kCorrectTileGains) && fTileGains);
            } else {
                std::copy(ringRow(v), ringRow(v) + width, frameRow(v));
            }
            Extend(1, v);
        }
        p -= 1;
    }

    const int32_t split = fHeader.Version() >= 30 && fHeader.SplitRow() != 0
                              ? int32_t(fHeader.SplitRow()) + fHeader.FrameTop() - fHeader.ImageTop()
                              : INT32_MAX;
    if (bits & kCorrectDiagonalColumns) {
        const int32_t v = p - 2;
        if (p - 4 >= 0 && p < height) {
            const bool upper = v < split;
            const sDefectColumnRecord* list = upper ? GetDefectColumns() : GetLowerDefectColumns();
            const int32_t count = upper ? fDefectColumnCount : fLowerDefectColumnCount;
            if (count > 0)
                RepairDefectColumns(frameRow(v), frameRow(p - 4), frameRow(p), reinterpret_cast<const uint16_t*>(list),
                                    count, rc.fDefectTolerance, width, v, upper);
        }
        p = v;
    }
    if ((bits & kCorrectDefectColumns) && fDefectColumnCount + fLowerDefectColumnCount > 0) {
        const int32_t v = p - 12;
        if (v > 11 && p < height) {
            const bool upper = v < split;
            const sDefectColumnRecord* list = upper ? GetDefectColumns() : GetLowerDefectColumns();
            const int32_t count = upper ? fDefectColumnCount : fLowerDefectColumnCount;
            for (int32_t i = count - 1; i >= 0; --i) {
                const sDefectColumnRecord& record = list[i];
                const int32_t column = record.fColumn;
                if (record.fKind == 9) {
                    if (column < width)
                        CorrectColumnStep(column, v, frameRow(v), width, reinterpret_cast<const uint16_t*>(&record),
                                          upper);
                } else if (record.fKind != 4 && record.fKind != 6 && column > 5 && column < width - 5) {
                    CorrectColumn(0, v, frameRow(v), width, column, 0, 0);
                }
                if (fScaleRows && column > 11 && column < width - 12)
                    LevelColumnPixel(frameRow(v) + column, width, 10);
            }
        }
        p = v;
    }
    if (fScaleRows && p >= 0 && p < height && fHeader.GainFactor() != 0)
        ScaleRow(frameRow(p), width, fHeader.GainFactor() / std::ldexp(1.0, fHeader.FixedPointShift()));
    if ((bits & kCorrectMarkSaturated) && p >= 0 && p < height && rc.fMaskRing) {
        MarkSaturatedPixels(frameRow(p), rc.GetMaskRow(p), width);
        Extend(2, p);
    }
    row = p;
}

void CMorvaneCFCalibration::StartRun(const uint16_t*& run, int32_t& count, uint64_t active, bool statistics)
{
    for (int32_t i = 0; i < 4; ++i)
        fDisplacement[i] = fHeader.Displacement(i);
    double value = 0;
    const uint8_t shift = std::min<uint8_t>(fHeader.FixedPointShift(), 30);
    if (gDebugManager && gDebugManager->LookupKey("displacement", value))
        fDisplacement[0] = int16_t(std::clamp(std::trunc(std::ldexp(value, shift)), -32768.0, 32767.0));
    else if (fDisplacement[0] == 0 && (fHeader.CcdType() == 8 || fHeader.CcdType() == 13))
        fDisplacement[0] = int16_t(std::trunc(std::ldexp(0.15, shift)));
    fPixelsReceived = 0;
    fRow = 0;
    fLateRow = -100;
    fLateReached = -100;
    fReachedRow = -1;
    fPreviousRun = nullptr;
    fPreviousRunStart = 0;
    fCurrentRun = run;
    fCurrentRunStart = 0;
    fWaitMark = -1;
    std::fill(fRingRowFetched.begin(), fRingRowFetched.end(), -1);
    // The dark block at the start of the frame, when the state measures one, is not frame data.
    CRawCorrection& rc = *fRawCorrection;
    const int64_t block = int64_t(rc.fDarkWidth) * rc.fDarkRows;
    const bool measure = statistics && block <= count;
    const int32_t dropped = rc.StartFrame(run, fHeader.Words(), measure, (active & kCorrectDarkStatistics) != 0);
    const int32_t skip = std::clamp(dropped, 0, count);
    run += skip;
    count -= skip;
    fFrameCopyCount = 0;
    fCentreMeans[0] = 0;
}

int32_t CMorvaneCFCalibration::RunStride(uint64_t active, int32_t stride) const
{
    const int32_t width = fWidth;
    if (!(active & kPerSampleBits))
        return width;
    if (stride <= 0)
        // The raw-file reader and the conversion pass 0: rows of the calibrated width, except the
        // gain-corrected CMOS rows of 8448 samples.
        stride = fHeader.CcdType() == 15 && (active & kCorrectGainImage) ? 8448 : width;
    return std::max(stride, width);
}

int32_t CMorvaneCFCalibration::SetRunWidth(int32_t width)
{
    const int32_t previous = fWidth;
    if (width > 0 && fHeaderValid)
        fWidth = width;
    return previous;
}

int32_t CMorvaneCFCalibration::RunTopRows(uint64_t active) const
{
    if (!(active & kPerSampleBits))
        return 0;
    return std::max<int32_t>(int32_t(fHeader.ImageTop()) - fHeader.FrameTop(), 0);
}

int64_t CMorvaneCFCalibration::GetRunFrameSamples(int32_t stride) const
{
    if (!fHeaderValid || fWidth <= 0 || fHeight <= 0)
        return 0;
    const uint64_t active = GetActiveCorrectionBits();
    return int64_t(RunTopRows(active) + fHeight) * RunStride(active, stride);
}

int32_t CMorvaneCFCalibration::CorrectRun(const uint16_t* run, int32_t count, int32_t stride, int32_t darkStart,
                                          bool firstRun, uint16_t* frame, bool allowInPlace)
{
    if (!fHeaderValid || fWidth <= 0 || fHeight <= 0 || !frame)
        return 0;
    if (count < 0 || !run)
        count = 0;
    const int32_t width = fWidth, height = fHeight;
    const uint64_t active = GetActiveCorrectionBits();
    const uint64_t perSample = active & kPerSampleBits;
    if (perSample && stride > 0 && stride < width)
        DebugMessage("CorrectRun: readout rows of %d samples cannot hold image rows of %d", stride, width);
    stride = RunStride(active, stride);

    const uint64_t workerBits = GetWorkerBits();
    const uint64_t own = workerBits == 0 ? (active | kRowStageBits) : kCorrectThroughKernels;
    const uint64_t callerBits = own | (fBlackImage.empty() ? uint64_t(0) : uint64_t(kCorrectDarkImage));
    const uint64_t handedBits = workerBits & ~callerBits;
    // What neither the caller's stages nor the worker's take runs late, on the caller, once the
    // worker has finished the rows; the hot-pixel values are the fetch's alone.
    const uint64_t lateBits = (active | kRowStageBits) & ~(own | workerBits | callerBits);
    fMarkBlackValues = IsDebugKeySet("markBlackValues");
    fUseBlackValues = !IsDebugKeySet("noBlackValues");
    for (int32_t* extent : fExtents) {
        extent[0] = 0;
        extent[1] = -1;
    }

    const int32_t topRows = RunTopRows(active);
    int32_t imageStart = perSample ? std::max<int32_t>(2 * (int32_t(fHeader.ImageLeft()) - fHeader.FrameLeft()), 0) : 0;
    imageStart = std::min(imageStart, stride - width);

    if (firstRun) {
        StartRun(run, count, active, perSample == 0);
    } else if (fPixelsReceived < 0) {
        return -fPixelsReceived;
    }
    fRunBits = active;

    if (!fFrameCopy.empty() && count > 0) {
        const int64_t room = int64_t(fFrameCopy.size()) - fFrameCopyCount;
        const int64_t taken = std::clamp<int64_t>(count, 0, room);
        std::copy(run, run + taken, fFrameCopy.begin() + fFrameCopyCount);
        fFrameCopyCount += int32_t(taken);
    }

    fInPlace = count > 0 && allowInPlace && !(active & kNotInPlaceBits) &&
               (active & (kCorrectThroughKernels | kCorrectDiffusion));
    fFetchThroughKernels = true;
    fPreviousRun = fCurrentRun;
    fPreviousRunStart = fCurrentRunStart;
    fCurrentRun = run;
    fCurrentRunStart = fPixelsReceived;
    // Samples past the readout rows the frame needs are not placed: the frame buffer is sized
    // for those rows.
    const int64_t frameSamples = int64_t(topRows + height) * stride;
    const int64_t start = fPixelsReceived;
    const int64_t end = start + count;
    const int64_t placedEnd = std::min(end, frameSamples);
    const int64_t available = end / stride;
    if (placedEnd > start) {
        // A run left in place keeps only its last, unfinished row in the frame, so that a row
        // is whole whatever number of runs it came in.
        const int64_t from = fInPlace ? std::max(start, std::min(available * stride, placedEnd)) : start;
        if (frame + from != run + (from - start))
            std::copy(run + (from - start), run + (placedEnd - start), frame + from);
    }
    fPixelsReceived = int32_t(std::min<int64_t>(end, INT32_MAX));

    const bool lastRows = available - topRows >= height;
    int32_t c = fReachedRow;
    const int32_t maxReadoutRow = topRows + height + 32;
    while ((fRow < available || (lastRows && c < height)) && fRow <= maxReadoutRow) {
        if (fRow == topRows) {
            // The rings and the noise statistics change here; the worker must not be reading them.
            CollectWorker(true);
            StartImageRows(frame, stride, darkStart, active);
        }
        if (perSample && fRow >= topRows && fRow < topRows + height && fHeader.CcdType() != 15) {
            CalibrateReadoutRow(frame, fRow - topRows, frame + size_t(fRow) * size_t(stride), stride, darkStart,
                                imageStart, active);
        } else if (perSample && fRow >= topRows && fRow < topRows + height &&
                   (topRows > 0 || imageStart > 0 || stride != width)) {
            // CMOS rows were corrected as a whole frame before the run: the image row only moves
            // to its place, past the dark rows that came first, so that no image row is lost.
            const uint16_t* readout = frame + size_t(fRow) * size_t(stride) + imageStart;
            std::memmove(frame + size_t(fRow - topRows) * size_t(width), readout, size_t(width) * 2);
        }
        c = fRow - topRows;
        if (fWaitMark >= 0 && c > fWaitMark) {
            CollectWorker(true);
            fWaitMark = -1;
        }
        if (callerBits)
            RunRowStages(frame, callerBits, fSignedBlackLevel, c);
        if (handedBits) {
            const int32_t handed = c;
            c = HandOverToWorker(frame, handedBits, c);
            if (fWorkers[0])
                fWaitMark = handed - 3 + fRowRingRows;
        }
        if (lateBits && fLateRow < 0 && c >= 0)
            fLateRow = c;
        if (!fFrameCopy.empty() && c > 4 * height / 5 && fCentreMeans[0] == 0) {
            ComputeCentreMeans(frame, fCentreMeans);
            if (!fScaleRows) {
                const double gain = fHeader.GainFactor() / std::ldexp(1.0, fHeader.FixedPointShift());
                for (uint16_t& mean : fCentreMeans)
                    mean = uint16_t(std::clamp(gain * mean, 0.0, 65535.0));
            }
        }
        ++fRow;
    }
    CollectWorker(true);
    fWaitMark = -1;

    // The late stages catch up with the rows the worker has finished, up to the last frame row.
    if (lateBits && fLateRow >= 0) {
        const int32_t reached = c;
        const auto late = [&] {
            int32_t r = fLateRow++;
            RunRowStages(frame, lateBits, fSignedBlackLevel, r);
            fLateReached = r;
        };
        if (reached >= height)
            while (fLateReached < height && fLateRow <= height + 32)
                late();
        else
            while (fLateRow <= reached)
                late();
        c = fLateReached;
    } else if (lateBits) {
        // The late stages have not started: their rows are further behind still.
        c -= LateLag(lateBits, fDefectColumnCount + fLowerDefectColumnCount > 0);
    }
    fReachedRow = c;
    if (lastRows) {
        c = std::min(c, height);
        fPixelsReceived = -c;
    }
    return c;
}

void RunRowStages(CMorvaneCFCalibration* calibration, uint16_t* frame, uint64_t bits, int32_t signedBlackLevel,
                  int32_t& row)
{
    if (calibration)
        calibration->RunRowStages(frame, bits, signedBlackLevel, row);
}
