// Shot statistics and level matching: the first exposure of a capture is measured as the
// reference, and each later one gets per-channel level entries that line up its dark tail and
// its mean with it. Also the quarter-rotation rule and the extraction of one shot from a merge.
#include "UMultiShot.h"

#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UGenImage.h"
#include "URawImageBuffer.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Applies per channel: with 1,000,000 samples in a channel, the tail is its 50,000 darkest.
constexpr uint32_t kTailDivisor = 20;       // the dark tail is 5 % of a channel's samples
constexpr int32_t kMaxTailLevel = 1000;     // a tail above this is not matched
constexpr int32_t kMaxLevelFactor = 32000;

}   // namespace

// ---- Counter walks ----

int32_t CountToLevel(const uint32_t* counts, uint32_t n)
{
    if (n == 0)
        return 0;
    uint32_t left = n;
    // Takes the bins from dark to bright until n samples are used up and returns one past the bin
    // that held the last of them. With counts 3, 4, 5 and n = 5, the second bin completes the five
    // and the result is 2. Fewer than n samples in all give kValues.
    for (int32_t value = 0; value < CShotHistogram::kValues; ++value) {
        left -= std::min(left, counts[value]);
        if (left == 0)
            return value + 1;
    }
    return CShotHistogram::kValues;
}

uint64_t SumCounts(const uint32_t* counts, int32_t length)
{
    uint64_t sum = 0;
    for (int32_t i = 0; i < length; ++i)
        sum += counts[i];
    return sum;
}

uint64_t WeightedBinSum(const uint32_t* counts, int32_t length)
{
    uint64_t sum = 0;
    for (int32_t i = 1; i < length; ++i)
        sum += uint64_t(i) * counts[i];
    return sum;
}

// Sums base + value over the n darkest samples, taking just part of the bin where n runs out:
// counts 3 and 4 with n = 5 and base = 10 give 3 x 10 + 2 x 11 = 52.
int64_t PartialLevelSum(const uint32_t* counts, uint32_t n, int32_t base)
{
    int64_t sum = 0;
    uint32_t left = n;
    for (int32_t value = 0; value < CShotHistogram::kValues && left > 0; ++value) {
        const uint32_t used = std::min(left, counts[value]);
        sum += (int64_t(base) + value) * used;
        left -= used;
    }
    return sum;
}

// ---- CShotHistogram ----

CShotHistogram::CShotHistogram(const CRawImageBuffer& raw)
    : fCounts(new (std::nothrow) uint32_t[4 * size_t(kValues)])
{
    // Without counters GetLevels returns false, and CollectShotLevels then drops the object.
    if (!fCounts) {
        DebugMessage("CShotHistogram: no counters");
        return;
    }
    // The sample count of one channel, which is the same for all four because Fill walks whole 2 x
    // 2 cells.
    const uint32_t n = Fill(raw);
    for (int32_t c = 0; c < 4; ++c) {
        const uint32_t* counts = GetCounts(c);
        fTailCount[c] = n / kTailDivisor;
        fTailLevel[c] = n >= kTailDivisor ? CountToLevel(counts, fTailCount[c]) : 0;
        // A zero count makes GetLevels leave the offset at 0, so the channel is matched by its
        // mean alone.
        if (fTailLevel[c] > kMaxTailLevel)
            fTailCount[c] = 0;
        // The mean leaves out values from kMeanLimit up. fTotal keeps how many samples it covers,
        // so that GetLevels can average equally many of a later exposure.
        const uint64_t total = SumCounts(counts, kMeanLimit);
        fTotal[c] = uint32_t(total);
        fMean[c] = total ? double(WeightedBinSum(counts, kMeanLimit)) / double(total) : 0.0;
    }
}

CShotHistogram::~CShotHistogram() = default;

const uint32_t* CShotHistogram::GetCounts(int32_t channel) const
{
    return fCounts ? fCounts.get() + size_t(channel) * kValues : nullptr;
}

uint32_t CShotHistogram::Fill(const CRawImageBuffer& raw)
{
    if (!fCounts)
        return 0;
    std::fill(fCounts.get(), fCounts.get() + 4 * size_t(kValues), 0u);
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(top, left, bottom, right);
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, raw.GetHeight());
    right = std::min(right, raw.GetWidth());
    // An odd last row or column is dropped: the inner loop reads pairs, and the four channels must
    // end with equal counts.
    const int32_t height = std::max(bottom - top, 0) & ~1;
    const int32_t width = std::max(right - left, 0) & ~1;
    if (height == 0 || width == 0 || !raw.GetPlane(CRawImageBuffer::kRawPlane))
        return 0;
    uint32_t* counts = fCounts.get();
    for (int32_t r = top; r < top + height; ++r) {
        const uint16_t* row = raw.GetPlaneRow(CRawImageBuffer::kRawPlane, r);
        for (int32_t x = left; x < left + width; x += 2) {
            // The channel follows the parity of the sensor position, not of the position inside
            // the active area: row 5, column 8 is channel 2, and its right neighbour is channel 3.
            const uint32_t c = uint32_t(x % 2 + 2 * (r % 2));
            ++counts[c * kValues + row[x]];
            ++counts[(c ^ 1u) * kValues + row[x + 1]];
        }
    }
    return uint32_t(height / 2) * uint32_t(width / 2);
}

bool CShotHistogram::GetLevels(const CRawImageBuffer& raw, int32_t offsets[4], int32_t multipliers[4],
                               int32_t divisors[4])
{
    if (!fCounts)
        return false;
    // This overwrites the counters of the reference, which lives on in fTailCount, fTailLevel,
    // fTotal and fMean.
    Fill(raw);
    for (int32_t c = 0; c < 4; ++c) {
        const uint32_t* counts = GetCounts(c);
        int32_t offset = 0;
        if (fTailCount[c] != 0)
            offset = fTailLevel[c] - CountToLevel(counts, fTailCount[c]);
        // A sample r becomes (r + offset) x multiplier / divisor. With tail levels of 120 in the
        // reference and 100 here the offset is 20; with a reference mean of 500 and a shifted mean
        // of 480, a sample of 300 becomes 320 x 500 / 480 = 333.
        int32_t multiplier = int32_t(fMean[c]);
        // A reference without samples below the clip level, or an exposure whose levelled sum is
        // not positive, would give a zero divisor: such a channel stays as it is.
        const int64_t divisor = fTotal[c] ? PartialLevelSum(counts, fTotal[c], offset) / int64_t(fTotal[c]) : 0;
        if (divisor <= 0 || multiplier <= 0) {
            offsets[c] = 0;
            multipliers[c] = 1;
            divisors[c] = 1;
            continue;
        }
        int32_t d = int32_t(std::min<int64_t>(divisor, INT32_MAX));
        // Halving both sides keeps their quotient apart from rounding: 40000 / 36000 becomes 20000
        // / 18000.
        if (multiplier > kMaxLevelFactor || d > kMaxLevelFactor) {
            multiplier /= 2;
            d /= 2;
        }
        offsets[c] = offset;
        multipliers[c] = multiplier;
        // A divisor of 1 halves to 0 when the multiplier was the large one, so it is held at 1.
        divisors[c] = std::max(d, 1);
    }
    return true;
}

// ---- The per-exposure step ----

void CMultiShot::CollectShotLevels(CRawImageBuffer& raw, int32_t captureMode, int32_t offsets[4],
                                   int32_t multipliers[4], int32_t divisors[4])
{
    if (!IsSupported())
        return;
    // Developer hooks on the exposure's sample plane.
    int32_t pitch = 0;
    if (uint16_t* plane = raw.GetPlane(CRawImageBuffer::kRawPlane, &pitch)) {
        char name[32];
        std::snprintf(name, sizeof name, "Dump%d", int32_t(fShotIndex));
        CGenImage image(raw.GetWidth(), raw.GetHeight(), 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, plane,
                        pitch * 2);
        // The image wraps the exposure's own plane, so a read has to come before the histogram is
        // filled from that plane.
        if (IsDebugKeySet("ReadMultiBuffer"))
            image.ReadRaw(name, 0, 0, 0, 0);
        else if (fDumpMulti)
            image.DumpRaw(name);
    }

    const bool stretch = gCameraPreferences && (gCameraPreferences->fMultiShotPassMask & 0x10) != 0;
    if (fShotIndex == 0 && stretch && captureMode != 0) {
        if (fHistogram)
            DebugMessage("HistogramStretch already allocated");
        else
            fHistogram = std::make_unique<CShotHistogram>(raw);
        // The reference is matched to itself, hence the neutral entries.
        for (int32_t c = 0; c < 4; ++c) {
            offsets[c] = 0;
            multipliers[c] = 1;
            divisors[c] = 1;
        }
        return;
    }
    if (!fHistogram)
        return;
    if (!fHistogram->GetLevels(raw, offsets, multipliers, divisors)) {
        DebugMessage("CMultiShot::CollectShotLevels - shot %d: no histogram counters; no level matching from here",
                     int32_t(fShotIndex));
        // With the histogram gone, later exposures leave at the test above, and MergeShot does not
        // read the tables, whose entries for this shot were not written.
        fHistogram.reset();
        return;
    }
    if (fShotIndex < 0 || fShotIndex >= 16)
        return;
    // The four channels are folded into three colours by averaging both greens: divisors 480, 500,
    // 504, 450 give 480, 502, 450. The record of shot 0 is filled from the multipliers when shot 1
    // arrives.
    fShotLevels[fShotIndex] = {divisors[0], (divisors[1] + divisors[2]) / 2, divisors[3]};
    if (fShotIndex == 1)
        fShotLevels[0] = {multipliers[0], (multipliers[1] + multipliers[2]) / 2, multipliers[3]};
}

// ---- Rotation and extraction ----

int32_t GetQuarterRotation(const CRawImageBuffer& raw)
{
    // Brings negative angles into 0 to 359 before rounding: -90 gives 270, 44 gives 0, 45 gives
    // 90, and 350 rounds to 360, which is returned as 0.
    const int32_t degrees = ((int32_t(raw.GetRotation()) % 360) + 360) % 360;
    const int32_t quarter = (degrees + 45) / 90 * 90;
    return quarter == 360 ? 0 : quarter;
}

// Walks the sensor positions of one shot and reads back the output pixel on which MergeShot places
// each sample. It returns values as merged, so levelled or averaged samples do not revert to the
// raw ones.
void CMultiShot::ExtractShotPlane(CRawImageBuffer& raw, int32_t shot) const
{
    if (!IsSupported() || !fBuffer || shot < 0 || shot >= fShotCount)
        return;
    const int32_t q = GetQuarterRotation(raw);
    const int32_t x = fShots[shot].fX, y = fShots[shot].fY, t = fStep;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(top, left, bottom, right);
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, raw.GetHeight());
    right = std::min(right, raw.GetWidth());
    for (int32_t r = top; r < bottom; ++r) {
        uint16_t* row = raw.GetPlaneRow(CRawImageBuffer::kRawPlane, r);
        if (!row)
            return;
        const int64_t u = x, v = y + int64_t(r - top) * t;
        for (int32_t column = left; column < right; ++column) {
            const int64_t along = u + int64_t(column - left) * t;
            int64_t px = 0, py = 0;        // output column and row
            // The same turn as TurnOutputPixel. At 90 degrees with fWidth = 100, along = 10 and v
            // = 6 lead to column 93, row 10.
            switch (q) {
            case 0: px = along; py = v; break;
            case 90: px = fWidth - 1 - v; py = along; break;
            case 180: px = fWidth - 1 - along; py = fHeight - 1 - v; break;
            default: px = v; py = fHeight - 1 - along; break;
            }
            const int32_t channel = (column + r) % 2 ? 1 : (r % 2 ? 2 : 0);
            if (px < 0 || py < 0 || px >= fWidth || py >= fHeight)
                row[column] = 0;
            else
                row[column] = fBuffer[py * fStride + px * 3 + channel];
        }
    }
}
