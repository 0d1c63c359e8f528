/*
 * Calibrates raw sensor rows to 16-bit image rows and measures from dark rows some of the values
 * this needs. The dual and single readout kernels share one gain setup and one fixed sequence of
 * steps, in which each sample also depends on the one its readout delivered before it. The dark
 * analysis undoes the same two-ended interleaving and condenses running medians into row means,
 * then blacks. Three separate routines even out a step at a column boundary, follow the balance
 * between the two halves of a row, and combine two planes with a reference plane. State that lasts
 * from row to row is held by the caller.
 */
#include "UReadoutCalibration.h"

#include "UBrightColumns.h"
#include "UDebugManager.h"
#include "UGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint16_t kSaturatedStream = 0xFFFB;   // stream samples above this are defects
// The largest product that still shifts down to 0xFFFE: 0x7FFF7FFF >> 15 is 0xFFFE, while
// 0x7FFF8000 >> 15 would be 0xFFFF, the value written for defects.
constexpr uint64_t kGainLimit = 0x7FFF7FFF;     // above it the gained value is 0xFFFE

int64_t Clip16(int64_t v)
{
    return std::clamp<int64_t>(v, 0, 65535);
}

// Bits are counted from the top of each word, so column 33 is 0x40000000 in word 1. Bits are only
// set here; the two readout kernels do not clear the row first, so marks already in it stay.
void SetMaskBit(uint32_t* maskRow, int32_t column)
{
    if (maskRow)
        maskRow[column >> 5] |= 0x80000000u >> (column & 31);
}

// Half away from zero.
int64_t RoundHalfAway(double v)
{
    // 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0) = -3; a plain cast would truncate both
    // toward zero.
    return int64_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

// The per-row constants of both row kernels.
struct sGainSetup {
    bool fWide = false;          // 16-bit pattern and gain tables (hdr[81] == 0)
    uint32_t fBase = 0;          // A
    uint32_t fShift = 0;         // s
    uint64_t fGains[2] = {0, 0}; // g[column parity]
};

// Derives the two gains of a row. With 8-bit tables they already include the multiplier of word
// 82: with a shift of 12, a channel gain of 4096 leaves the multiplier as it is and 8192 doubles
// it.
sGainSetup SetupGains(int32_t row, uint32_t bits, const uint16_t* hdr)
{
    sGainSetup setup;
    // The fraction bits of the channel gains: the low byte of the word at byte 80. Word 80 (byte
    // 160) is the number of readout directions, which must not scale the gains.
    setup.fShift = hdr[40] & 0x1F;
    setup.fBase = hdr[81];
    setup.fWide = setup.fBase == 0;
    const uint64_t multiplier = hdr[82];
    // Even rows take words 41 and 42, odd rows 42 and 43, so the middle word serves both row
    // parities.
    const int32_t first = 41 + (row & 1);
    for (int32_t k = 0; k < 2; ++k) {
        // Without the channel gain step the wide gain is 1 << shift, which GainFactor shifts out
        // again, so the table value passes unchanged.
        if (setup.fWide)
            setup.fGains[k] = bits & kCalChannelGain ? uint64_t(hdr[first + k]) : uint64_t(1) << setup.fShift;
        else
            setup.fGains[k] =
                bits & kCalChannelGain ? (uint64_t(hdr[first + k]) * multiplier) >> setup.fShift : multiplier;
    }
    return setup;
}

// The 8-bit table holds signed roots: a byte of -12 stands for -144. Squaring with the sign kept
// gives small terms fine steps and still reaches beyond the range of a byte.
int64_t PatternValue(const void* table, bool wide, int64_t index)
{
    if (wide)
        return static_cast<const int16_t*>(table)[index];
    const int64_t x = static_cast<const int8_t*>(table)[index];
    return x * std::abs(x);
}

// An 8-bit gain code is a signed byte: the base plus the code times the multiplier, never below 0.
uint64_t CodedGainFactor(uint32_t base, int8_t code, uint64_t g)
{
    return uint64_t(std::max<int64_t>(int64_t(base) + int64_t(code) * int64_t(g), 0));
}

// The table is read at the stream position `index`, but the channel gain follows the parity of the
// output `column`; for the right readout the two parities can differ. A factor of 32768 is a gain
// of 1, as ApplyGain shifts by 15.
uint64_t GainFactor(const sGainSetup& setup, const void* table, int64_t index, int32_t column)
{
    const uint64_t g = setup.fGains[column & 1];
    if (setup.fWide)
        return (uint64_t(static_cast<const uint16_t*>(table)[index]) * g) >> setup.fShift;
    return CodedGainFactor(setup.fBase, static_cast<const int8_t*>(table)[index], g);
}

// The gain step of both kernels: the product in 64 bits, so that a bright sample under a large
// factor clips instead of wrapping, and never above 0xFFFE.
uint16_t ApplyGain(int64_t v, uint64_t factor)
{
    // Negative values become 0 before the unsigned product; otherwise they would wrap to huge
    // numbers and come out as 0xFFFE.
    const uint64_t product = uint64_t(std::max<int64_t>(v, 0)) * factor;
    return product > kGainLimit ? 0xFFFE : uint16_t(product >> 15);
}

// The state of one readout along its row.
struct sReadout {
    int64_t fBlack = 0;
    // Null leaves the linearisation out.
    const uint16_t* fTable = nullptr;
    int64_t fSecondBlack = 0;
    // The integer part is the smear weight in 1/65536 of the previous sample. The increment is
    // added once per sample, so an increment of 1 changes the weight by one unit only after 65536
    // samples.
    int64_t fRamp = 0;           // 16.16
    int64_t fIncrement = 0;      // 16.16
    // The last value of this readout, linearised but before its smear term; 0 at the start of a
    // row and 0xFFFF after a defect.
    int64_t fPrevious = 0;
};

// The steps one by one for a stream sample (not a defect), each limited as it goes.
int64_t CalibrateStepwise(uint16_t sample, sReadout& readout, uint32_t bits, int64_t columnOffset,
                          int64_t patternTerm)
{
    int64_t v = sample;
    if (bits & kCalBlack)
        v = v > readout.fBlack ? v - readout.fBlack : 0;
    // The black is subtracted first, so the table is indexed by the level above black and needs an
    // entry for each value up to 0xFFFB.
    if ((bits & kCalLinearise) && readout.fTable)
        v = readout.fTable[v];
    const int64_t beforeSmear = v;
    // A previous value of 32768 under a weight of 200 adds (32768 * 200) >> 16 = 100.
    if (bits & kCalSmear)
        v = Clip16(v + ((readout.fPrevious * (readout.fRamp >> 16)) >> 16));
    // Keeping the value from before the smear term stops one sample's correction from feeding into
    // the next. The ramp moves on even with the step switched off, as it follows the position in
    // the row.
    readout.fPrevious = beforeSmear;
    readout.fRamp += readout.fIncrement;
    if (bits & kCalSecondBlack)
        v = std::max<int64_t>(v - readout.fSecondBlack, 0);
    if (bits & kCalColumnOffset)
        v = Clip16(v - columnOffset);
    if (bits & kCalDarkPattern)
        v = Clip16(v - patternTerm);
    return v;
}

} // namespace

// When false, each row takes the stepwise loop. The two paths can differ where a step is limited
// midway: a linear value of 10, a second black of 20 and a column offset of -15 give 0 + 15 = 15
// stepwise, but 5 in the combined sum.
bool gDualReadoutCombinedPath = true;

// The stream interleaves two readouts: even samples fill the row from the left end, odd ones from
// the right. With a width of 6, samples 0 to 5 go to columns 0, 5, 1, 4, 2, 3. Pattern and gain
// tables are in stream order, the column offsets in output order. `out` must not overlap `stream`,
// since column 5 is written before sample 5 is read.
void CalibrateDualReadoutRow(int32_t row, uint16_t* out, const uint16_t* stream, int32_t width,
                             const uint16_t blacks[2], uint32_t bits, int32_t patternCoefficient,
                             const int32_t secondBlacks[2], const int16_t* columnOffsets, uint32_t* maskRow,
                             const void* patternTable, const void* gainTable, const uint16_t* table0,
                             const uint16_t* table1, const uint16_t* hdr)
{
    if (!out || !stream || !hdr || width <= 0)
        return;
    const sGainSetup gains = SetupGains(row, bits, hdr);
    // One missing table switches linearisation off for both readouts, so that the two halves of
    // the row stay on the same scale; clearing the bit below also rules out the combined path.
    const bool tables = table0 && table1;
    sReadout readouts[2];
    for (int32_t k = 0; k < 2; ++k) {
        readouts[k].fBlack = blacks[k];
        readouts[k].fTable = tables ? (k == 0 ? table0 : table1) : nullptr;
        readouts[k].fSecondBlack = secondBlacks[k];
        readouts[k].fRamp = int64_t(hdr[83 + k]) << 16;
        // The ramp starts at an unsigned whole weight, but its increment is a signed count of
        // 1/65536 steps, so the weight can fall along the row.
        readouts[k].fIncrement = int16_t(hdr[85 + k]);
    }
    if (!tables)
        bits &= ~uint32_t(kCalLinearise);
    const int64_t k = patternCoefficient;

    // The common case: every step active with the 8-bit tables. One limit at the end, no tests
    // between the steps.
    if (gDualReadoutCombinedPath && (bits & kCalAllSteps) == kCalAllSteps && !gains.fWide && tables && width != 1) {
        const int8_t* pattern = static_cast<const int8_t*>(patternTable);
        const int8_t* gain = static_cast<const int8_t*>(gainTable);
        // The two readouts are independent: each runs on its own, its state in locals.
        for (int32_t parity = 0; parity < 2; ++parity) {
            const sReadout& readout = readouts[parity];
            const uint16_t* table = readout.fTable;
            const int64_t black = readout.fBlack, secondBlack = readout.fSecondBlack, increment = readout.fIncrement;
            int64_t ramp = readout.fRamp, previous = 0;
            for (int32_t i = parity; i < width; i += 2) {
                const int32_t column = parity ? width - 1 - (i >> 1) : i >> 1;
                const uint16_t sample = stream[i];
                if (sample > kSaturatedStream) {
                    out[column] = 0xFFFF;
                    SetMaskBit(maskRow, column);
                    // The next sample of this readout gets the smear of a full-scale predecessor,
                    // and the ramp still advances so that it stays in step with the position.
                    previous = 0xFFFF;
                    ramp += increment;
                    continue;
                }
                // Samples at or below black all read entry 0 of the table.
                const int64_t linear = table[sample > black ? sample - black : 0];
                const int64_t x = pattern[i];
                // The sum may go below 0 or above 65535 here; ApplyGain limits it at the end. The
                // smear uses `previous` before it is replaced below.
                const int64_t v = linear + ((previous * (ramp >> 16)) >> 16) - secondBlack - columnOffsets[column] -
                                  ((k * x * (x < 0 ? -x : x)) >> 16);
                previous = linear;
                ramp += increment;
                const uint64_t factor = CodedGainFactor(gains.fBase, gain[i], gains.fGains[column & 1]);
                out[column] = ApplyGain(v, factor);
            }
        }
        return;
    }

    // The general form for any set of steps and both table widths. It alternates between the two
    // readout states, which gives each readout the same sequence of its own samples as running
    // them one after the other.
    for (int32_t i = 0; i < width; ++i) {
        sReadout& readout = readouts[i & 1];
        const int32_t column = i & 1 ? width - 1 - (i >> 1) : i >> 1;
        const uint16_t sample = stream[i];
        if (sample > kSaturatedStream) {
            out[column] = 0xFFFF;
            SetMaskBit(maskRow, column);
            readout.fPrevious = 0xFFFF;
            readout.fRamp += readout.fIncrement;
            continue;
        }
        const int64_t offset = bits & kCalColumnOffset ? columnOffsets[column] : 0;
        const int64_t patternTerm = bits & kCalDarkPattern ? (k * PatternValue(patternTable, gains.fWide, i)) >> 16 : 0;
        int64_t v = CalibrateStepwise(sample, readout, bits, offset, patternTerm);
        // Without the gain step the value is stored as CalibrateStepwise left it.
        if (bits & kCalGain)
            v = ApplyGain(v, GainFactor(gains, gainTable, i, column));
        out[column] = uint16_t(v);
    }
}

// Here sample i is column i, so tables, offsets and gain parity share one index, and only the
// first readout's ramp words, 83 and 85, are used. A null `table` skips linearisation inside
// CalibrateStepwise.
void CalibrateSingleReadoutRow(int32_t row, uint16_t* out, const uint16_t* in, int32_t count, uint16_t black,
                               uint32_t bits, int32_t patternCoefficient, int32_t secondBlack,
                               const int16_t* columnOffsets, uint32_t* maskRow, const void* patternTable,
                               const void* gainTable, const uint16_t* table, const uint16_t* hdr)
{
    if (!out || !in || !hdr || count <= 0)
        return;
    const sGainSetup gains = SetupGains(row, bits, hdr);
    sReadout readout;
    readout.fBlack = black;
    readout.fTable = table;
    readout.fSecondBlack = secondBlack;
    readout.fRamp = int64_t(hdr[83]) << 16;
    readout.fIncrement = int16_t(hdr[85]);
    const int64_t k = patternCoefficient;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t sample = in[i];
        if (sample > kSaturatedStream) {
            out[i] = 0xFFFF;
            SetMaskBit(maskRow, i);
            readout.fPrevious = 0xFFFF;
            readout.fRamp += readout.fIncrement;
            continue;
        }
        const int64_t offset = bits & kCalColumnOffset ? columnOffsets[i] : 0;
        const int64_t patternTerm = bits & kCalDarkPattern ? (k * PatternValue(patternTable, gains.fWide, i)) >> 16 : 0;
        int64_t v = CalibrateStepwise(sample, readout, bits, offset, patternTerm);
        if (bits & kCalGain)
            v = ApplyGain(v, GainFactor(gains, gainTable, i, i));
        out[i] = uint16_t(v);
    }
}

// Sample standard deviation from sums split into 32-bit halves. The high half of the plain sum is
// signed, so a sum of -1 arrives as -1 and 0xFFFFFFFF and is put together as -4294967296 +
// 4294967295.
float StdDevFromSums(uint32_t squareCarry, uint32_t squareLow, int32_t sumCarry, uint32_t sumLow, uint32_t count)
{
    if (count < 2)
        return 0;
    const double s2 = double(squareCarry) * 4294967296.0 + squareLow;
    const double s1 = double(sumCarry) * 4294967296.0 + sumLow;
    const float variance = float((s2 - s1 * s1 / count) / (count - 1));
    // Rounding can leave the variance of nearly equal samples slightly below 0; that gives 0
    // instead of an undefined root.
    return variance > 0 ? std::sqrt(variance) : 0.0f;
}

namespace {

// 64-bit sums of x and x^2.
struct sSums {
    int64_t fSum = 0;
    uint64_t fSquares = 0;
    uint32_t fCount = 0;
    void Add(int64_t x)
    {
        fSum += x;
        fSquares += uint64_t(x * x);
        ++fCount;
    }
    float StdDev() const
    {
        return StdDevFromSums(uint32_t(fSquares >> 32), uint32_t(fSquares), int32_t(fSum >> 32), uint32_t(fSum),
                              fCount);
    }
};

// A running median of three over the values a readout delivers along a row; the rounded mean of
// the medians, from the third value on.
struct sRunningMedian {
    // The two latest values, the older in fA.
    int64_t fA = 0, fB = 0;
    int32_t fSeen = 0;
    int64_t fSum = 0;
    int32_t fMedians = 0;
    void Add(int64_t c)
    {
        if (fSeen >= 2) {
            // The middle one of three: for 5, 9, 7 it is max(5, min(9, 7)) = 7. A lone outlier is
            // thus never added to the sum.
            fSum += std::max(std::min(fA, fB), std::min(std::max(fA, fB), c));
            ++fMedians;
        }
        fA = fB;
        fB = c;
        ++fSeen;
    }
};

// The linearised, offset-corrected value of a dark-row sample at image position i.
int64_t DarkValue(uint16_t x, int32_t i, int32_t width, const uint32_t means[2], const uint16_t* table0,
                  const uint16_t* table1, const int16_t* columnOffsets)
{
    const bool odd = i & 1;
    // The row's own overscan mean is the black here, taken per readout, so a drift from row to row
    // cancels out.
    const int64_t d = int64_t(x) - means[odd];
    const uint16_t* table = odd ? table1 : table0;
    const int64_t linear = d < 1 ? 0 : (table ? table[d] : d);
    // The offsets are in image columns, so the stream position is unfolded from both ends as in
    // the dual kernel.
    return linear - columnOffsets[odd ? width - 1 - i / 2 : i / 2];
}

// Per readout the sum of the rounded row means of the running medians, and the rows counted.
struct sRowMeans {
    int64_t fSum[2] = {0, 0};
    int32_t fRows[2] = {0, 0};
    void AddRow(const sRunningMedian medians[2])
    {
        // A row that gave a readout fewer than three values has no median and is not counted,
        // which also avoids a division by zero.
        for (int32_t k = 0; k < 2; ++k)
            if (medians[k].fMedians > 0) {
                fSum[k] += RoundHalfAway(double(medians[k].fSum) / medians[k].fMedians);
                ++fRows[k];
            }
    }
    uint16_t Black(int32_t k, uint16_t otherwise) const
    {
        // With no row counted the caller's fallback stands.
        if (fRows[k] == 0)
            return otherwise;
        return uint16_t(std::clamp<int64_t>(RoundHalfAway(double(fSum[k]) / fRows[k]), 0, 65535));
    }
};

} // namespace

// Works in two stages. The dark rows give the pattern coefficient, the noise and the upper blacks,
// and may raise the column offsets; the band then gives the lower blacks with the offsets as
// raised. `blacks`, `tolerance` and `columnOffsets` are input as well as output: what cannot be
// measured keeps its old value.
void AnalyseDualReadoutDark(const uint16_t* frame, int32_t& patternCoefficient, uint16_t blacks[4],
                            uint32_t& noise16, int16_t& tolerance, int16_t* columnOffsets, const uint16_t* reference,
                            const uint16_t* table0, const uint16_t* table1, const uint16_t* hdr,
                            int32_t firstOverscan, int32_t rowSamples, int32_t bandFirst, int32_t bandCount)
{
    if (!frame || !hdr || !columnOffsets)
        return;
    const int32_t width = hdr[22];
    const int32_t darkRows = hdr[28];
    const int32_t left = int32_t(hdr[29]) - int32_t(hdr[24]);
    // Each readout delivers `left` samples ahead of the image, so the interleaved row holds twice
    // as many.
    const int32_t firstColumn = 2 * left;
    const int32_t o = firstOverscan;
    const int32_t maskRowIndex = int32_t(hdr[30]) - int32_t(hdr[25]);
    // Checked before any output is touched; on failure the caller's values all stay.
    if (left < 0 || o < 0 || o > rowSamples || int64_t(firstColumn) + width > rowSamples || maskRowIndex < 0) {
        DebugMessage("AnalyseDualReadoutDark() columns %d + %d, overscan %d, mask row %d do not fit rows of %d",
                     firstColumn, width, o, maskRowIndex, rowSamples);
        return;
    }
    const int64_t n = rowSamples;
    // With an overscan the noise and the level estimate step by 2 and so stay within one readout,
    // whose black differs from the other's.
    const int32_t step = o > 0 ? 2 : 1;

    if (darkRows >= 5) {
        const uint16_t* maskRow = frame + maskRowIndex * n + firstColumn;
        sSums darkNoise, referenceNoise, overscanNoise;
        sRowMeans rowMeans;
        int64_t overscanSums[2] = {0, 0};
        int64_t limit = 0;
        // The first four dark rows are left out of the statistics, which is why at least five are
        // required.
        for (int32_t y = 4; y < darkRows; ++y) {
            const uint16_t* line = frame + y * n;
            uint32_t means[2];
            RowOverscanMeans(means, line, o, rowSamples);
            overscanSums[0] += means[0];
            overscanSums[1] += means[1];
            for (int64_t c = o; c < n; c += step)
                overscanNoise.Add(line[c]);
            if (y == 4) {
                // Twice the mean of the running medians of three over the first 130 samples.
                int64_t sum = 0, medians = 0;
                for (int64_t j = 0; j < 128 && firstColumn + (j + 2) * step < n; ++j, ++medians) {
                    const int64_t a = line[firstColumn + j * step], b = line[firstColumn + (j + 1) * step],
                                  c = line[firstColumn + (j + 2) * step];
                    sum += std::max(std::min(a, b), std::min(std::max(a, b), c));
                }
                // sum / 64 is twice the mean of 128 medians, so a dark level of 500 gives a limit
                // of 1000. It is set once, in row 4, and holds for the later rows. With no
                // medians, 0x10000 lets each 16-bit sample through.
                limit = medians == 128 ? sum / 64 : medians > 0 ? 2 * sum / medians : 0x10000;
            }
            // Row 4 accepts all columns; later rows drop those whose mask row sample is above
            // 0xFFF0.
            const uint16_t threshold = y == 4 ? 0xFFFF : 0xFFF0;
            sRunningMedian medians[2];
            for (int32_t i = 0; i < width; ++i) {
                const uint16_t x = line[firstColumn + i];
                if (maskRow[i] <= threshold) {
                    const int64_t value = DarkValue(x, i, width, means, table0, table1, columnOffsets);
                    medians[i & 1].Add(value);
                    if (x < limit)
                        darkNoise.Add(value);
                }
                // The reference holds rows of `width` samples counted from frame row 0. Removing
                // 2048 keeps the sums small and does not affect the deviation.
                if (x < limit && reference)
                    referenceNoise.Add(int64_t(reference[int64_t(width) * y + i]) - 2048);
            }
            rowMeans.AddRow(medians);
        }

        const double sigmaDark = darkNoise.StdDev(), sigmaReference = referenceNoise.StdDev();
        const double sigmaOverscan = overscanNoise.StdDev();
        // Independent noises add as squares, so the overscan part is removed the same way: a dark
        // deviation of 5 and an overscan of 1.5 + 2.5 = 4 leave 3. With a reference deviation of 2
        // the coefficient is 4096 * 3 / 2 = 6144, and noise16 is 3 * 65536 = 196608.
        const double excess = sigmaDark > sigmaOverscan + 2.5
                                  ? std::sqrt(sigmaDark * sigmaDark - (sigmaOverscan + 2.5) * (sigmaOverscan + 2.5))
                                  : 0.0;
        patternCoefficient = sigmaReference > 0 ? int32_t(RoundHalfAway(4096 * excess / sigmaReference)) : 0;
        noise16 = uint32_t(std::min<int64_t>(RoundHalfAway(65536 * excess), UINT32_MAX));
        blacks[0] = rowMeans.Black(0, blacks[0]);
        blacks[1] = rowMeans.Black(1, blacks[1]);

        // The dark map: the left readout from the left end, the right one from the right end,
        // each above the mean overscan of its parity, lifted by 1000.
        const int32_t measured = darkRows - 4;
        const int64_t overscan[2] = {RoundHalfAway(double(overscanSums[0]) / measured),
                                     RoundHalfAway(double(overscanSums[1]) / measured)};
        if (o > 0) {
            std::vector<uint16_t> map(size_t(o) * darkRows);
            for (int32_t y = 0; y < darkRows; ++y) {
                const uint16_t* line = frame + y * n;
                uint16_t* mapRow = map.data() + int64_t(y) * o;
                for (int32_t c = 0; c < o; ++c) {
                    const int32_t column = c & 1 ? o - 1 - c / 2 : c / 2;
                    // The lift keeps samples below the overscan mean from being cut off at 0: 510
                    // against a mean of 512 is stored as 998.
                    mapRow[column] = uint16_t(Clip16(int64_t(line[c]) - overscan[c & 1] + 1000));
                }
            }
            // `left` columns are cut off at both ends, so index i of `filtered` is image column i
            // and can be added to columnOffsets[i].
            const CXRect area(left, 1, o - left, darkRows);
            const int32_t areaWidth = o - 2 * left;
            if (areaWidth > 0) {
                std::vector<uint16_t> filtered(size_t(areaWidth), 0);
                uint16_t variance = 0, threshold = 0, count = 0;
                DetectBrightColumns(map.data(), o, area, nullptr, filtered.data(), &variance, &threshold, &count);
                // A detection that did not reach its threshold says nothing about the columns.
                if (threshold != 0) {
                    // Two columns at each end of the area are left alone, and width - 1 keeps the
                    // index within the image.
                    for (int32_t i = 2; i <= std::min(areaWidth - 3, width - 1); ++i)
                        if (filtered[size_t(i)] != 0)
                            columnOffsets[i] = int16_t(std::clamp<int32_t>(columnOffsets[i] + filtered[size_t(i)],
                                                                           INT16_MIN, INT16_MAX));
                    tolerance = int16_t(std::min<int32_t>(threshold, 200));
                }
            }
        }
    }

    // The lower blacks.
    if (bandFirst < 0 || bandCount <= 0) {
        // Also reached with fewer than five dark rows; the lower blacks are then copies of the
        // values the caller passed in.
        blacks[2] = blacks[0];
        blacks[3] = blacks[1];
        return;
    }
    sRowMeans rowMeans;
    // The first two rows of the band are skipped. A band of one or two rows therefore counts
    // nothing, and Black falls back to the upper values.
    for (int32_t y = bandFirst + 2; y < bandFirst + bandCount; ++y) {
        const uint16_t* line = frame + int64_t(y) * n;
        uint32_t means[2];
        RowOverscanMeans(means, line, o, rowSamples);
        sRunningMedian medians[2];
        for (int32_t i = 0; i < width; ++i)
            medians[i & 1].Add(DarkValue(line[firstColumn + i], i, width, means, table0, table1, columnOffsets));
        rowMeans.AddRow(medians);
    }
    blacks[2] = rowMeans.Black(0, blacks[0]);
    blacks[3] = rowMeans.Black(1, blacks[1]);
}

// Measures, by signal level, the step between the columns left of firstColumn and those from it
// on, then adds the smoothed step to the columns from firstColumn up to endColumn. Measuring has
// to finish before correcting, because the measured samples include columns that the correction
// changes.
void LinearityFromSecondDifferences(uint16_t* frame, int32_t stride, int32_t endColumn, int32_t rowCount,
                                    int32_t firstColumn, int32_t firstRow, int32_t lastRow)
{
    const int32_t f = firstColumn;
    // The two centres f - 2 and f - 1 read columns f - 4 to f + 3 of rows r - 2 to r + 2.
    if (!frame || stride <= 0 || f < 4 || f + 3 >= stride || rowCount <= 0)
        return;
    constexpr int32_t kBins = 65536;
    std::vector<int64_t> sums(kBins, 0);
    std::vector<uint32_t> counts(kBins, 0);
    int64_t lowSamples = 0;
    // Files a difference under its sample value. Differences beyond 300 are taken for image detail
    // and dropped; those below level 4000 are counted apart, as they decide whether the frame is
    // corrected at all.
    auto count = [&](int64_t bin, int64_t d) {
        if (d < -300 || d > 300)
            return;
        sums[size_t(bin)] += d;
        ++counts[size_t(bin)];
        if (bin < 4000)
            ++lowSamples;
    };
    // These bounds keep rows r - 2 and r + 2 inside the frame.
    const int32_t top = std::max(firstRow, 2), bottom = std::min(lastRow - 3, rowCount - 3);
    for (int32_t r = top; r <= bottom; ++r) {
        const uint16_t* v = frame + int64_t(r) * stride;
        bool used = true;
        for (int32_t i = f - 2; i <= f - 1 && used; ++i) {
            if (v[i] == 0xFFFF) {
                used = false;
                break;
            }
            // Only flat areas are used: around 10000 the neighbours must lie within 9500 and
            // 10500. One sample outside rejects the row for both centres.
            const int64_t low = 97 * int64_t(v[i]) / 100 - 200, high = 103 * int64_t(v[i]) / 100 + 200;
            for (int32_t dr = -2; dr <= 2 && used; dr += 2)
                for (int32_t dc = -2; dc <= 4; dc += 2) {
                    const int64_t s = v[int64_t(dr) * stride + i + dc];
                    if (s < low || s > high) {
                        used = false;
                        break;
                    }
                }
        }
        if (!used)
            continue;
        for (int32_t i = f - 2; i <= f - 1; ++i) {
            // The signs are opposite because the two centres lie on either side of the boundary.
            // With 1000 on the left and 990 on the right, the first gives 2000 - 1000 - 990 = 10
            // and the second 1000 + 990 - 1980 = 10, the amount the right side lacks. An even
            // slope gives 0 in both.
            count(v[i], 2 * int64_t(v[i]) - v[i - 2] - v[i + 2]);
            count(v[i + 2], int64_t(v[i]) + v[i + 4] - 2 * int64_t(v[i + 2]));
        }
    }

    std::vector<int64_t> means(kBins, 0), table(kBins, 0);
    for (int32_t b = 0; b < kBins; ++b)
        if (counts[size_t(b)])
            means[size_t(b)] = RoundHalfAway(double(sums[size_t(b)]) / counts[size_t(b)]);
    for (int32_t b = 0; b < kBins; ++b) {
        if (counts[size_t(b)]) {
            table[size_t(b)] = means[size_t(b)];
            continue;
        }
        // An empty bin borrows from the nearest filled one, the lower one first at equal distance,
        // and fades with distance: a mean of 8 found 25 bins away gives 8 * 75 / 100 = 6. Beyond
        // 99 bins the entry stays 0. Testing `counts` keeps borrowed values from being borrowed
        // again.
        for (int32_t j = 1; j <= 99; ++j) {
            const int32_t k = b - j >= 0 && counts[size_t(b - j)]               ? b - j
                              : b + j < kBins && counts[size_t(b + j)] ? b + j
                                                                       : -1;
            if (k >= 0) {
                table[size_t(b)] = means[size_t(k)] * (100 - j) / 100;
                break;
            }
        }
    }
    // A window of 41 bins; below bin 20, where it does not fit, the mean of the bins from 0 to
    // 20 above.
    std::vector<int64_t> smoothed(kBins, 0);
    int64_t window = 0;
    for (int32_t b = 0; b <= 20; ++b)
        window += table[size_t(b)];
    // On entry to each pass the window holds the bins up to b + 20. Near the top no new bins come
    // in while the divisor stays 41, so the correction fades out there.
    for (int32_t b = 0; b < kBins; ++b) {
        if (b >= 20) {
            smoothed[size_t(b)] = window / 41;
            window -= table[size_t(b - 20)];
        } else {
            smoothed[size_t(b)] = window / (b + 21);
        }
        if (b + 21 < kBins)
            window += table[size_t(b + 21)];
    }
    // With 50 or fewer low-level differences the measurement is not used, and the frame stays as
    // it is.
    if (lowSamples <= 50)
        return;
    for (int32_t r = 0; r < rowCount; ++r) {
        uint16_t* line = frame + int64_t(r) * stride;
        // The upper limit keeps the correction from producing 0xFFFF.
        for (int32_t c = f; c < std::min(endColumn, stride); ++c)
            line[c] = uint16_t(std::clamp<int64_t>(line[c] + smoothed[line[c]], 0, 0xFFFE));
    }
}

// Feeds the middle samples of a row into the ring and returns the current difference of the two
// levels. As both start at 100, the result is counter / 100: a counter of 250 gives 99 and 101, so
// 2.
int32_t TrackHalfBalanceRow(const uint16_t* row, int32_t rowLength, sHalfBalanceState& state)
{
    if (!row || rowLength < kHalfBalanceRingWidth)
        return 0;
    const int32_t middle = rowLength / 2 - kHalfBalanceRingWidth / 2;
    auto take = [&](const uint16_t* line) {
        std::copy(line + middle, line + middle + kHalfBalanceRingWidth, state.fRing[state.fNext]);
        state.fNext = (state.fNext + 1) % kHalfBalanceRingRows;
    };
    if (!state.fFilled) {
        // The first call fills the ring from the rows before `row`, oldest first, so those rows
        // must exist in memory. Afterwards fNext points at the oldest entry, which is the one each
        // later call replaces.
        for (int32_t k = kHalfBalanceRingRows - 1; k >= 0; --k)
            take(row - int64_t(k) * rowLength);
        state.fFilled = true;
    } else {
        take(row);
    }
    uint16_t level1 = 100, level2 = 100;
    TrackHalfBalance(level1, level2, &state.fRing[0][0], kHalfBalanceRingWidth, state.fCounter);
    return int32_t(level2) - int32_t(level1);
}

void TrackHalfBalance(uint16_t& level1, uint16_t& level2, const uint16_t* ring, int32_t ringWidth, int32_t& counter)
{
    // Eight groups of 25: row parity, column parity, left or right half.
    int64_t sums[8] = {}, squares[8] = {};
    bool usable = true;
    for (int32_t y = 0; y < kHalfBalanceRingRows; ++y)
        for (int32_t x = 0; x < kHalfBalanceRingWidth; ++x) {
            const int64_t v = ring[int64_t(y) * ringWidth + x];
            if (v > 9268)
                usable = false;
            // Bit 0 is the half, so each even group has its right-hand partner of the same row and
            // column parity at the next index.
            const int32_t group = (y & 1) * 4 + (x & 1) * 2 + (x >= kHalfBalanceRingWidth / 2);
            sums[group] += v;
            squares[group] += v * v;
        }
    // A group is refused when its mean is above 1000 or its squared deviations reach 9601; 9600
    // over 24 is a variance of 400, a deviation of 20. Only dark, even areas can thus move the
    // balance.
    for (int32_t g = 0; g < 8 && usable; ++g)
        if (sums[g] > 25000 || squares[g] - sums[g] * sums[g] / 25 >= 9601)
            usable = false;
    int32_t target = 0;
    if (usable) {
        int64_t difference = 0;
        for (int32_t g = 0; g < 8; ++g)
            difference += g & 1 ? sums[g] : -sums[g];
        // Right minus left over 100 samples each: 130 gives 100 * (130 / 25) = 500. Values up to
        // 274 reach at most 1000, so the outer limits continue the scale without a jump.
        target = difference < -274 ? -1000 : difference > 274 ? 1000 : 100 * int32_t(difference / 25);
    } else if (counter == 0) {
        return;
    }
    // One step per call, so a single odd ring hardly matters and a level moves only once the
    // counter has reached 100. An unusable ring has target 0 and lets the counter drift back.
    counter += counter < target ? 1 : counter > target ? -1 : 0;
    if (counter < -99 || counter > 99) {
        const int32_t first = level1 - counter / 200;
        // The total of counter / 100 is split over both levels: 300 lowers the first by 1 and
        // raises the second by 2.
        const int32_t second = level2 + counter / 100 - counter / 200;
        level1 = uint16_t(std::clamp(first, 0, 65535));
        level2 = uint16_t(std::clamp(second, 0, 65535));
    }
}

// Each output is a weighted sum of both planes and the reference, with separate weights for even
// and odd samples, in fixed point with `shift` fraction bits: at a shift of 12 a weight of 4096 is
// 1.
void CalibrateTwoPlaneRow(uint16_t* out, uint32_t* maskRow, const uint16_t* plane1, const uint16_t* reference,
                          const uint16_t* plane2, int32_t count, const int16_t parameters[14], int32_t shift,
                          const uint32_t* breakpoints)
{
    if (!out || !plane1 || !reference || !plane2 || !parameters || !breakpoints || count <= 0)
        return;
    const int64_t s = shift & 31, one = int64_t(1) << s;
    const int64_t gE1 = parameters[0], gE2 = parameters[1], gO1 = parameters[2], gO2 = parameters[3];
    // The entries iE, iO, jE and jO are changes per sample pair in 1/65536, so weights can drift
    // slowly along the row.
    const int64_t iE = parameters[4], iO = parameters[5], nE = parameters[6], nO = parameters[7];
    const int64_t jE = parameters[8], jO = parameters[9], kO = parameters[12], kE = parameters[13];
    const bool full = kO != 0 || nE != 0 || jE != 0;

    // Each breakpoint word holds an unsigned position in its low half and a signed weight in its
    // high half; even and odd samples have alternate entries.
    auto position = [&](int32_t entry) { return int64_t(breakpoints[entry] & 0xFFFF); };
    auto value = [&](int32_t entry) { return int64_t(int16_t(breakpoints[entry] >> 16)); };
    int32_t pair = 0;
    // The reference weight of sample x on the line from the current pair's entry of its parity to
    // the next pair's.
    auto weight = [&](int32_t x) {
        const int32_t entry = 2 * pair + (x & 1), next = entry + 2;
        const int64_t span = position(next) - position(entry);
        // From weight 100 at position 0 to 300 at position 1000 the slope is 13107, and x = 250
        // gives 100 + 49 = 149, as both steps truncate. Two entries at one position count as flat
        // instead of dividing by zero.
        const int64_t slope = value(next) == value(entry) || span == 0
                                  ? 0
                                  : ((value(next) - value(entry)) * 65536) / span;
        return value(entry) + (((x - position(entry)) * slope) >> 16);
    };
    auto r = [&](int64_t x) { return x >= 0 && x < count ? int64_t(reference[x]) : 0; };
    auto compute = [&](int32_t x, bool fullForm) {
        const int64_t m = x >> 1;
        const bool odd = x & 1;
        // With a gain of 1000 and a change of 64, pair 1024 has reached 1001.
        const int64_t g1 = ((odd ? gO1 : gE1) * 65536 + m * (odd ? iO : iE)) >> 16;
        const int64_t g2 = ((odd ? gO2 : gE2) * 65536 + m * (odd ? iO : iE)) >> 16;
        const int64_t p = plane1[x], q = plane2[x], ref = reference[x];
        int64_t v;
        if (fullForm) {
            const int64_t neighbour = ((odd ? nO : nE) * 65536 + m * (odd ? jO : jE)) >> 16;
            const int64_t k = odd ? kO : kE;
            // The gain grows with the signal above the reference; a sample below the reference
            // adds nothing, so the gain never turns on a negative excess.
            const int64_t t1 = (g1 * (one + ((std::max<int64_t>(p - ref, 0) * k) >> 16))) >> s;
            const int64_t t2 = (g2 * (one + ((std::max<int64_t>(q - ref, 0) * k) >> 16))) >> s;
            // A neighbour outside the row counts as 0.
            v = p * (t1 + t2) + ref * weight(x) + neighbour * (r(x - 1) + r(x + 1));
        } else {
            v = p * g1 + q * g2 + ref * weight(x);
        }
        // The limit is tested before the shift, on the full-precision sum.
        out[x] = v < 0 ? 0 : v >= 0xFFFF * one ? 0xFFFF : uint16_t(v >> s);
    };
    compute(0, true);
    // Sample x + 1 uses the pair chosen for x. With the next even position at 100, samples 99 and
    // 100 still lie on the old line, which ends there, and 101 starts the new one. The breakpoints
    // must go on past the last odd sample, since the walk ends only at a position beyond x.
    for (int32_t x = 1; x < count; x += 2) {
        // Both parities move on together when the odd index reaches the next even position.
        while (position(2 * pair + 2) < count && x >= position(2 * pair + 2))
            ++pair;
        compute(x, full);
        if (x + 1 < count)
            compute(x + 1, full);
    }
    if (maskRow) {
        // The mask row is rebuilt from nothing, whole words at a time, and takes its marks from
        // plane2 alone.
        std::fill(maskRow, maskRow + (int64_t(count) + 31) / 32, 0u);
        for (int32_t x = 0; x < count; ++x)
            if (plane2[x] == 0xFFFF)
                SetMaskBit(maskRow, x);
    }
}
