/*
 * Turns dark samples of a capture into noise figures and a defect tolerance, and hands out rows of
 * two ring buffers by image row number. StartFrame is the per-frame entry: it passes the dark
 * block to StartKVRawCorrection, which subtracts each row's overscan means and stores the
 * deviation as 16.16 noise. The other setters fill the same noise fields from a given value, from
 * dark zones beside the image, from channel levels or from a dual-readout analysis.
 * fNoiseLevelCount links them: it tells GetNoiseLevels how many levels are valid and StartFrame
 * whether an earlier level may stay. The rings must be allocated before their rows are asked for,
 * otherwise the row getters return null.
 */
#include "URawCorrection.h"

#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "UReadoutCalibration.h"
#include "UGeometry.h"
#include "USensorArea.h"
#include "UStatistics.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace {

// One bin for each 16-bit sample value, so a sample can index the histogram without a range check.
constexpr int32_t kHistogramBins = 65536;

template <class T>
T Median3(T a, T b, T c)
{
    // For 5, 9, 7 this is max(5, min(9, 7)) = 7. A single outlier among the three never becomes
    // the result.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Half away from zero, for the non-negative values used here.
double RoundHalfUp(double value)
{
    return std::floor(value + 0.5);
}

int16_t ToleranceFromSigma(double sigma)
{
    // A sigma of 5 gives 75; a sigma of 9 would give 243 and is held at 200, which also keeps the
    // cast within int16_t.
    return int16_t(std::min(200.0, RoundHalfUp(3 * sigma * sigma)));
}

// The overscan mean of one column parity of a row: the samples at o + k, o + k + 2, ... below
// the width, through a running median of three. A parity with fewer than three samples has no
// median to average and counts as no overscan (mean 0).
uint32_t OverscanMean(const uint16_t* row, int32_t firstOverscan, int32_t width, int32_t parity)
{
    if (firstOverscan <= 0)
        return 0;
    // With firstOverscan 100, width 110 and parity 0 the span is 9. That makes 5 samples (columns
    // 100 to 108) and 3 medians.
    const int64_t span = int64_t(width) - 1 - firstOverscan - parity;
    if (span < 0)
        return 0;
    const int64_t samples = span / 2 + 1, medians = samples - 2;
    if (medians < 1)
        return 0;
    uint32_t sum = 0;
    // j names the last sample of each triple, so the first one starts exactly at firstOverscan +
    // parity and the last one ends below the width.
    for (int64_t j = 2; j < samples; ++j) {
        const int64_t column = firstOverscan + parity + 2 * j;
        sum += Median3(row[column - 4], row[column - 2], row[column]);
    }
    return sum / uint32_t(medians);
}

// The noise of one dark zone: the sample deviation over the window of histogram bins around the
// median that holds 80 % of the zone's samples. False when the window holds fewer than two.
bool ZoneNoise(std::vector<uint32_t>& histogram, const uint16_t* pixels, int32_t rowLength, int32_t top,
               int32_t bottom, int32_t left, int32_t right, bool balanced, double& noise)
{
    // The caller reuses one histogram for all zones, so counts of the previous zone must go first.
    std::fill(histogram.begin(), histogram.end(), 0);
    // Top, left and right are limited here, but bottom is not: the pixel buffer must hold that
    // many rows. A reversed or empty zone counts no samples and ends in the false return below.
    top = std::max(top, 0);
    left = std::max(left, 0);
    right = std::min(right, rowLength);
    const int64_t rows = std::max(bottom - top, 0), columns = std::max(right - left, 0);
    for (int64_t y = top; y < top + rows; ++y)
        for (int64_t x = left; x < left + columns; ++x)
            ++histogram[pixels[y * rowLength + x]];
    const int64_t target = rows * columns * 80 / 100;

    // The median bin: the two cursors close in, each taking the side that holds fewer samples.
    int32_t low = 0, high = kHistogramBins - 1;
    // The balance is the samples taken from the high side less those from the low side. With three
    // samples in bin 10 and one in bin 12, low stops at 10 with a balance of -3, then high comes
    // down to 10 and the median is 10.
    int64_t balance = int64_t(histogram[high]) - histogram[low];
    while (high > low) {
        if (balance < 0)
            balance += histogram[--high];
        else
            balance -= histogram[++low];
    }
    const int32_t median = high;

    // Grow the window around it; `lower` and `upper` are the next bins to take on each side.
    int64_t inWindow = histogram[median], below = 0, above = 0;
    int32_t lower = median - 1, upper = median + 1;
    while (inWindow < target && (lower >= 0 || upper < kHistogramBins)) {
        const bool lowerLeft = lower >= 0, upperLeft = upper < kHistogramBins;
        // Unbalanced growth takes one bin on both sides in each pass. Balanced growth takes the
        // side that has gathered fewer samples, and turns to the other side alone once one end of
        // the histogram is reached.
        if (lowerLeft && (!balanced || below <= above || !upperLeft)) {
            below += histogram[lower];
            inWindow += histogram[lower--];
        }
        if (upperLeft && (!balanced || below >= above || lower < 0)) {
            above += histogram[upper];
            inWindow += histogram[upper++];
        }
    }

    double n = 0, s1 = 0, s2 = 0;
    // The cursors may have run to -1 or 65536, hence the limits on both ends.
    for (int32_t bin = std::max(lower, 0); bin <= std::min(upper, kHistogramBins - 1); ++bin) {
        const double count = histogram[bin];
        n += count;
        s1 += bin * count;
        s2 += double(bin) * bin * count;
    }
    if (n <= 1)
        return false;
    // Rounding can take the variance of nearly equal samples just below 0, where the root would
    // give NaN.
    noise = std::sqrt(std::max(0.0, (s2 - s1 * s1 / n) / (n - 1)));
    return true;
}

} // namespace

CRawCorrection::CRawCorrection() = default;

// The mask ring goes first, then the row ring.
CRawCorrection::~CRawCorrection()
{
    fMaskRing.reset();
    fRowRing.reset();
}

void CRawCorrection::AllocMaskRing(int32_t width, int32_t rows)
{
    fMaskRing.reset();
    // One bit per sample, rounded up to whole words: a width of 33 needs 2 words.
    fMaskWords = width > 0 ? int32_t((int64_t(width) + 31) / 32) : 0;
    fMaskRingRows = rows > 0 && fMaskWords > 0 ? rows : 0;
    // Pointer, row count and word count go to empty together, so GetMaskRow sees one consistent
    // state.
    if (fMaskRingRows == 0) {
        DebugMessage("CRawCorrection::AllocMaskRing() width=%d rows=%d: no ring", width, rows);
        fMaskWords = 0;
        return;
    }
    fMaskRing.reset(new uint32_t[size_t(int64_t(fMaskWords) * fMaskRingRows)]);
}

void CRawCorrection::AllocRowRing(int32_t width, int32_t rows)
{
    fRowRing.reset();
    // A width of 13 gives a stride of 16. The sum is done in 64 bits because a width near
    // INT32_MAX rounds up past the 32-bit range; such a width leaves no ring.
    const int64_t stride = width > 0 ? (int64_t(width) + 7) / 8 * 8 : 0;
    fRowStride = stride <= INT32_MAX ? int32_t(stride) : 0;
    fRowRingRows = rows > 0 && fRowStride > 0 ? rows : 0;
    if (fRowRingRows == 0) {
        DebugMessage("CRawCorrection::AllocRowRing() width=%d rows=%d: no ring", width, rows);
        fRowStride = 0;
        return;
    }
    fRowRing.reset(new uint16_t[size_t(int64_t(fRowStride) * fRowRingRows)]);
}

uint16_t* CRawCorrection::GetRingRow(int32_t row) const
{
    if (!fRowRing || fRowRingRows <= 0)
        return nullptr;
    // The second modulo brings negative rows into the ring: with 8 ring rows, row -1 becomes ring
    // row 7. Rows above the image's top can therefore be addressed too.
    const int32_t ringRow = (row % fRowRingRows + fRowRingRows) % fRowRingRows;
    return fRowRing.get() + int64_t(ringRow) * fRowStride;
}

uint32_t* CRawCorrection::GetMaskRow(int32_t row) const
{
    if (!fMaskRing || fMaskRingRows <= 0)
        return nullptr;
    const int32_t ringRow = (row % fMaskRingRows + fMaskRingRows) % fMaskRingRows;
    return fMaskRing.get() + int64_t(ringRow) * fMaskWords;
}

int32_t CRawCorrection::StartFrame(const uint16_t* pixels, const uint16_t* hdr, bool measure, bool overscanBlack)
{
    // The old count is kept because the count is cleared at once, while two later decisions depend
    // on it.
    const uint16_t countBefore = fNoiseLevelCount;
    fNoiseLevelCount = 0;
    if (measure && hdr) {
        const int32_t type = hdr[33];
        if (type == 12 || type == 14) {
            // The noise is known from the readout correction; only the tolerance follows from it,
            // twice as wide on these sensors.
            uint32_t noise16 = uint32_t(fNoiseLevel) << 16;
            int16_t tolerance = 0;
            // In tolerance-only mode the pixels and the block size are not used. A noise level of
            // 5 gives 75 and is stored as 150; the cap of 200 makes 400 the largest tolerance
            // here.
            StartKVRawCorrection(pixels, noise16, tolerance, hdr, 0, 0, 0, true);
            fDefectTolerance = int16_t(2 * tolerance);
            return 0;
        }
        if (fDarkWidth > 0 && fDarkRows > 0) {
            // A first overscan column of 0 makes both overscan means 0, so the samples are then
            // measured without subtracting a black level.
            const int32_t firstOverscan = overscanBlack ? CSensorArea::GetLineLength(type) : 0;
            uint32_t noise16 = uint32_t(fNoiseLevel) << 16;
            if (StartKVRawCorrection(pixels, noise16, fDefectTolerance, hdr, firstOverscan, fDarkWidth, fDarkRows,
                                     false)) {
                // The integer level loses the fraction that fNoiseLevels keeps: a noise of 5.7 is
                // stored as 5 here and as about 5.7 there.
                fNoiseLevel = uint16_t(noise16 >> 16);
                std::fill(std::begin(fNoiseLevels), std::end(fNoiseLevels), noise16 / 65536.0);
                fNoiseLevelCount = 1;
            } else {
                fNoiseLevelCount = countBefore;   // nothing measured: the statistics stay as they were
            }
            // The block's size is returned even when the measurement failed, since its pixels
            // still lead the frame.
            return int32_t(std::min<int64_t>(int64_t(fDarkWidth) * fDarkRows, INT32_MAX));
        }
    }
    // A single earlier level keeps its noise level and tolerance; with four levels or none, both
    // are cleared.
    if (countBefore != 1) {
        fNoiseLevel = 0;
        fDefectTolerance = 0;
    }
    return 0;
}

void CRawCorrection::SetNoiseLevel(double sigma)
{
    // The limits are tested before the cast, as converting an out-of-range double to uint16_t is
    // undefined. NaN fails both tests and gives 0.
    if (sigma >= 65535)
        fNoiseLevel = 65535;
    else if (sigma > 0)
        fNoiseLevel = uint16_t(RoundHalfUp(sigma));
    else
        fNoiseLevel = 0;
    // With these at 0, StartFrame skips its dark block measurement and cannot overwrite the level
    // set here.
    fDarkWidth = fDarkRows = 0;
    if (fNoiseLevelCount == 0)
        fNoiseLevelCount = 1;
    std::fill(std::begin(fNoiseLevels), std::end(fNoiseLevels), sigma);
}

void CRawCorrection::MeasureDarkZoneNoise(const uint16_t* pixels, int32_t rowLength, const CXRect& zone,
                                          const CXRect& imageArea, int32_t count)
{
    if (!pixels || rowLength <= 0)
        return;
    // Counts of 2 and 3 are accepted and handled like 1, except that the count itself is stored.
    count = std::clamp(count, 1, 4);
    std::vector<uint32_t> histogram(kHistogramBins);
    const int32_t middle = (zone.fTop + zone.fBottom) / 2;
    double sum = 0;
    for (int32_t i = 0; i < 4; ++i) {
        const int32_t top = i < 2 ? zone.fTop : middle, bottom = i < 2 ? middle : zone.fBottom;
        // The column next to the image area on each side is left out.
        const int32_t left = i % 2 == 0 ? zone.fLeft : imageArea.fRight + 1;
        const int32_t right = i % 2 == 0 ? imageArea.fLeft - 1 : zone.fRight;
        double noise = 0;
        // A zone with too few samples leaves its old level in place and adds nothing to the sum.
        if (ZoneNoise(histogram, pixels, rowLength, top, bottom, left, right, count != 4, noise)) {
            fNoiseLevels[i] = noise;
            sum += noise;
        }
    }
    if (count == 4) {
        fNoiseLevelCount = 4;
        return;
    }
    // Without any measured noise the level becomes 0.025: fNoiseLevels stays above 0 while the
    // integer level rounds to 0.
    SetNoiseLevel(sum > 0 ? sum / 4 : 0.1 / 4);
    // This has to follow SetNoiseLevel, which sets the count only when it was 0.
    fNoiseLevelCount = uint16_t(count);
}

void CRawCorrection::SetNoiseFromChannelLevels(const CDalsaCorrection* correction)
{
    fNoiseLevel = 0;
    if (!correction)
        return;
    double levels[4];
    const bool positive = correction->GetNoise(levels);
    // The four levels are copied even when one is not positive; only the combined level then stays
    // 0.
    std::copy(std::begin(levels), std::end(levels), std::begin(fNoiseLevels));
    if (!positive)
        return;
    double squares = 0;
    for (double level : levels)
        squares += level * level;
    // Levels of 2, 4, 4 and 8 give the root of 100, so 10. Fractions are cut off, not rounded.
    fNoiseLevel = uint16_t(std::min(65535.0, std::floor(std::sqrt(squares))));
}

int32_t CRawCorrection::GetNoiseLevels(double levels[4]) const
{
    const int32_t count = std::min<int32_t>(fNoiseLevelCount, 4);
    if (count == 0) {
        DebugMessage("Warning! CRawCorrection::GetNoiseLevels(): fNoiseLevelCount=%d", 0);
        return 0;
    }
    std::copy(fNoiseLevels, fNoiseLevels + count, levels);
    return count;
}

void CRawCorrection::MeasureDualReadoutDark(const uint16_t* frame, int32_t& patternCoefficient, uint16_t blacks[4],
                                            int16_t* columnOffsets, const uint16_t* reference,
                                            const uint16_t* table0, const uint16_t* table1, const uint16_t* hdr,
                                            int32_t firstOverscan, int32_t rowSamples, int32_t bandFirst,
                                            int32_t bandCount)
{
    // 30.0 in 16.16 fixed point.
    uint32_t noise16 = 30 << 16;
    AnalyseDualReadoutDark(frame, patternCoefficient, blacks, noise16, fDefectTolerance, columnOffsets, reference,
                           table0, table1, hdr, firstOverscan, rowSamples, bandFirst, bandCount);
    fNoiseLevel = uint16_t(std::min<uint32_t>(noise16 >> 16, 65535));
}

void RowOverscanMeans(uint32_t means[2], const uint16_t* row, int32_t firstOverscan, int32_t rowSamples)
{
    // Parity counts from firstOverscan: means[0] belongs to the even columns only when
    // firstOverscan is even.
    means[0] = OverscanMean(row, firstOverscan, rowSamples, 0);
    means[1] = OverscanMean(row, firstOverscan, rowSamples, 1);
}

bool StartKVRawCorrection(const uint16_t* pixels, uint32_t& noise16, int16_t& tolerance, const uint16_t* hdr,
                          int32_t firstOverscan, int32_t width, int32_t rows, bool toleranceOnly)
{
    if (toleranceOnly) {
        if (noise16 == 0)
            DebugMessage("Warning! StartKVRawCorrection() noiseLevel=%d\n", 0);
        tolerance = ToleranceFromSigma(noise16 / 65536.0);
        return true;
    }
    if (!pixels || !hdr || width <= 0 || rows <= 0)
        return false;

    CStatMinMax<int> statistics("KVRawCorrection_BlkStat");
    // Rows 4 to rows - 3 are measured; the last row marks columns to leave out.
    const uint16_t* maskRow = pixels + int64_t(rows - 1) * width;
    // With hdr[29] = 20 and hdr[24] = 16 the offset is 8 and measuring starts at column 48. With
    // hdr[22] = 1000 it ends before column 1008, or at the width if that is smaller. If 2 *
    // hdr[29] reaches hdr[22], the range is empty.
    const int32_t offset = 2 * (int32_t(hdr[29]) - int32_t(hdr[24]));
    const int32_t firstColumn = std::max(2 * int32_t(hdr[29]) + offset, 0);
    const int32_t endColumn = 2 * int32_t(hdr[29]) >= hdr[22] ? firstColumn : std::min(hdr[22] + offset, width);
    // Seven rows are the least that measure anything, and then only row 4.
    if (rows - 2 > 4) {
        for (int32_t y = 4; y <= rows - 3; ++y) {
            const uint16_t* row = pixels + int64_t(y) * width;
            const uint32_t means[2] = {OverscanMean(row, firstOverscan, width, 0),
                                       OverscanMean(row, firstOverscan, width, 1)};
            // The first measured row takes every column; later rows leave out masked ones.
            const uint16_t threshold = y == 4 ? 0xFFFF : 0xFFF0;
            // From row 5 on, a mask sample of 65520 still keeps its column and 65521 drops it. The
            // difference is signed, as dark samples may lie below the overscan mean.
            for (int32_t c = firstColumn; c < endColumn; ++c)
                if (maskRow[c] <= threshold)
                    statistics.Add(int32_t(row[c]) - int32_t(means[c & 1]));
        }
    }

    sStatResult result;
    if (!statistics.ComputeStat(result, false)) {
        // A block too short or too narrow to measure says nothing about the noise: a deviation
        // of -1 would become a negative noise, so the previous statistics stay.
        DebugMessage("StartKVRawCorrection() no dark samples in %d rows of %d, noise kept", rows, width);
        return false;
    }
    const double sigma = result.fSigma;
    if (sigma < 1.0)
        DebugMessage(" StartKVRawCorrection() stdDev=%g\n", sigma);
    // A sigma of 5.5 is stored as 360448, with a tolerance of 91. The cap matters from a sigma of
    // 65536, which 16.16 cannot hold.
    noise16 = uint32_t(std::min(RoundHalfUp(65536 * sigma), double(UINT32_MAX)));
    tolerance = ToleranceFromSigma(sigma);
    return true;
}

int16_t MedianOfThree(const int16_t* p)
{
    // The caller must make sure that a sample exists on both sides of p.
    return Median3(p[-1], p[0], p[1]);
}

uint16_t MeanOfRunningMedians(const uint16_t* p, int32_t step, int32_t shift)
{
    // At a shift of 16 the sum is at most 65536 * 65535, which still fits in 32 bits.
    shift = std::clamp(shift, 0, 16);
    uint32_t sum = 0;
    // Reads run from p[-step] to p[step << shift]: with step 2 and shift 2, from p[-2] to p[8].
    // All of these must lie inside the buffer.
    for (int64_t j = 0; j < (int64_t(1) << shift); ++j)
        sum += Median3(p[(j - 1) * step], p[j * step], p[(j + 1) * step]);
    return uint16_t(sum >> shift);
}
