// The crosstalk (diffusion) filter of the back calibration: the row driver and the portable
// fixed-point kernels. All arithmetic is 32-bit signed integer: weights carry the calibration's
// fixed-point shift s as fraction bits, the ramps along a row are 16.16 accumulators advanced
// once per column pair, and every right shift of a signed value takes the floor.
#include "UMorvaneCFCalibration.h"

#include "UDebugManager.h"
#include "URawCorrection.h"
#include "URawRowKernels.h"

#include <algorithm>

namespace {
// 32-bit signed products and sums wrap as the kernels' integer registers do; computing them in
// 64 bits and wrapping keeps the results without undefined overflow.
inline int32_t Wrap(int64_t value)
{
    return int32_t(uint32_t(uint64_t(value)));
}

// A gain-table entry: column position in the low 16 bits, centre weight (unsigned) in the high.
inline int32_t EntryX(int32_t entry)
{
    return int32_t(uint32_t(entry) & 0xFFFF);
}
inline int32_t EntryY(int32_t entry)
{
    return int32_t(uint32_t(entry) >> 16);
}

// The breakpoint pair i with x_i <= column < x_{i+1}, read from the even entries; the table's
// last pair sits at 0x7FFF. A table has at most kEntries entries.
constexpr int32_t kTableEntries = 452;
// The search may resume from the segment found for an earlier (smaller) column: every pair it
// passed then is passed again for a larger column.
int32_t FindSegment(const int32_t* table, int32_t column, int32_t from = 0)
{
    int32_t i = from;
    while (2 * (i + 2) < kTableEntries && EntryX(table[2 * (i + 1)]) <= column && EntryX(table[2 * (i + 1)]) < 0x7FFF)
        ++i;
    return i;
}

// The 16.16 slope of segment i for one parity; 0 when its ends hold the same weight.
int32_t SegmentSlope(const int32_t* table, int32_t i, int32_t parity)
{
    const int32_t a = table[2 * i + parity], b = table[2 * (i + 1) + parity];
    const int32_t dy = EntryY(b) - EntryY(a), dx = EntryX(b) - EntryX(a);
    if (dy == 0 || dx == 0)
        return 0;
    return Wrap(int64_t(Wrap(int64_t(dy) * 65536)) / dx);
}

int32_t SegmentWeight(const int32_t* table, int32_t i, int32_t parity, int32_t column, int32_t slope)
{
    const int32_t a = table[2 * i + parity];
    return EntryY(a) + (Wrap(int64_t(slope) * (column - EntryX(a))) >> 16);
}

// The centre weights of a row from its gain table: column 0 from the first segment, then the
// columns in pairs (2m - 1, 2m) with the segment of the odd column, so that an even column at a
// segment's right end extrapolates it, and the last column on its own by a plain division.
// Columns only grow, so the segment search walks on from the last segment and each segment's
// slopes are worked out once.
void CentreWeights(const int32_t* table, int32_t width, std::vector<int32_t>& weights)
{
    weights.resize(size_t(width));
    const int32_t first = FindSegment(table, 0);
    weights[0] = SegmentWeight(table, first, 0, 0, SegmentSlope(table, first, 0));
    int32_t i = first, slopeSegment = -1, slope[2] = {0, 0};
    for (int32_t m = 1; 2 * m - 1 < width - 1; ++m) {
        i = FindSegment(table, 2 * m - 1, i);
        if (i != slopeSegment) {
            slope[0] = SegmentSlope(table, i, 0);
            slope[1] = SegmentSlope(table, i, 1);
            slopeSegment = i;
        }
        weights[size_t(2 * m - 1)] = SegmentWeight(table, i, 1, 2 * m - 1, slope[1]);
        if (2 * m < width)
            weights[size_t(2 * m)] = SegmentWeight(table, i, 0, 2 * m, slope[0]);
    }
    if (width > 1) {
        const int32_t last = width - 1, parity = last & 1;
        i = FindSegment(table, last, i);
        const int32_t a = table[2 * i + parity], b = table[2 * (i + 1) + parity];
        const int32_t dx = EntryX(b) - EntryX(a);
        weights[size_t(last)] =
            EntryY(a) + (dx != 0 ? Wrap(int64_t(last - EntryX(a)) * (EntryY(b) - EntryY(a))) / dx : 0);
    }
}

template <bool kBlack, bool kDisplaced>
void FilterRow(uint16_t* out, const uint16_t* P, const uint16_t* C, const uint16_t* N, int32_t width,
               const sDiffusionParams& q, uint32_t shift, const int32_t* table, int32_t black)
{
    if (width <= 0)
        return;
    const int32_t b = kBlack ? black : 0;
    const int32_t one = int32_t(1) << (shift & 31);
    const int32_t up[2] = {q.fUpEven, q.fUpOdd}, down[2] = {q.fDownEven, q.fDownOdd};
    const int32_t vertStep[2] = {q.fVertStepEven, q.fVertStepOdd};
    const int32_t horz[2] = {q.fHorzEven, q.fHorzOdd}, horzStep[2] = {q.fHorzStepEven, q.fHorzStepOdd};
    const int32_t displacement[2] = {q.fDisplacementEven, q.fDisplacementOdd};
    int32_t upAcc[2], downAcc[2], horzAcc[2];
    for (int32_t p = 0; p < 2; ++p) {
        upAcc[p] = Wrap(int64_t(up[p]) * 65536);
        downAcc[p] = Wrap(int64_t(down[p]) * 65536);
        horzAcc[p] = Wrap(int64_t(horz[p]) * 65536);
    }
    std::vector<int32_t> centreWeights;
    if (table)
        CentreWeights(table, width, centreWeights);
    const int32_t centreConstant[2] = {q.fCentreEven, q.fCentreOdd};
    if (!kDisplaced && width >= 3) {
        // Without displacement the inner columns, which have both side neighbours, go without
        // branches. The sum keeps only its low 32 bits, so it is formed in unsigned 32-bit
        // arithmetic, which gives those bits exactly.
        const int32_t* w = table ? centreWeights.data() : nullptr;
        const auto sample = [&](int32_t x, int32_t sides) {
            const int32_t p = x & 1;
            const int32_t wCentre = w ? w[x] : centreConstant[p];
            const uint32_t sum = uint32_t(upAcc[p] >> 16) * uint32_t(int32_t(P[x]) - b) +
                                 uint32_t(downAcc[p] >> 16) * uint32_t(int32_t(N[x]) - b) +
                                 uint32_t(horzAcc[p] >> 16) * uint32_t(sides) +
                                 uint32_t(wCentre) * uint32_t(int32_t(C[x]) - b);
            out[x] = uint16_t(std::clamp(b + (int32_t(sum) >> shift), 0, 65535));
        };
        const auto advance = [&] {
            // Both columns of a pair share the pair's weights; the ramps move once per pair.
            for (int32_t k = 0; k < 2; ++k) {
                upAcc[k] = Wrap(int64_t(upAcc[k]) + vertStep[k]);
                downAcc[k] = Wrap(int64_t(downAcc[k]) + vertStep[k]);
                horzAcc[k] = Wrap(int64_t(horzAcc[k]) + horzStep[k]);
            }
        };
        sample(0, int32_t(C[1]) - b);
        int32_t x = 1;
        for (; x + 2 < width; x += 2) {
            sample(x, int32_t(C[x - 1]) - b + int32_t(C[x + 1]) - b);
            advance();
            sample(x + 1, int32_t(C[x]) - b + int32_t(C[x + 2]) - b);
        }
        for (; x + 1 < width; ++x) {
            sample(x, int32_t(C[x - 1]) - b + int32_t(C[x + 1]) - b);
            if (x & 1)
                advance();
        }
        sample(width - 1, int32_t(C[width - 2]) - b);
        return;
    }
    for (int32_t x = 0; x < width; ++x) {
        const int32_t p = x & 1;
        int32_t wUp = upAcc[p] >> 16, wDown = downAcc[p] >> 16;
        const int32_t wHorz = horzAcc[p] >> 16;
        const int32_t wCentre = table ? centreWeights[size_t(x)] : centreConstant[p];
        if (kDisplaced) {
            const int32_t d = displacement[p];
            const int32_t upRise = std::max(0, int32_t(P[x]) - int32_t(C[x]));
            const int32_t downRise = std::max(0, int32_t(N[x]) - int32_t(C[x]));
            wUp = Wrap(int64_t(wUp) * (one + (Wrap(int64_t(upRise) * d) >> 16))) >> shift;
            wDown = Wrap(int64_t(wDown) * (one + (Wrap(int64_t(downRise) * d) >> 16))) >> shift;
        }
        int32_t sides = 0;
        if (x > 0)
            sides += int32_t(C[x - 1]) - b;
        if (x + 1 < width)
            sides += int32_t(C[x + 1]) - b;
        const int64_t sum = int64_t(wUp) * (int32_t(P[x]) - b) + int64_t(wDown) * (int32_t(N[x]) - b) +
                            int64_t(wHorz) * sides + int64_t(wCentre) * (int32_t(C[x]) - b);
        const int32_t value = b + (Wrap(sum) >> shift);
        out[x] = uint16_t(std::clamp(value, 0, 65535));
        if (p == 1) {
            // Both columns of a pair share the pair's weights; the ramps move once per pair.
            for (int32_t k = 0; k < 2; ++k) {
                upAcc[k] = Wrap(int64_t(upAcc[k]) + vertStep[k]);
                downAcc[k] = Wrap(int64_t(downAcc[k]) + vertStep[k]);
                horzAcc[k] = Wrap(int64_t(horzAcc[k]) + horzStep[k]);
            }
        }
    }
}
}   // namespace

int32_t DiffusionTableSegment(const int32_t* table, int32_t column, int32_t from)
{
    return FindSegment(table, column, from);
}

int32_t DiffusionCentreWeight(const int32_t* table, int32_t width, int32_t column)
{
    // The same walk as CentreWeights for one column: column 0 on the first segment, the last
    // column by a plain division, and the others with the segment of their pair's odd column.
    if (column <= 0) {
        const int32_t first = FindSegment(table, 0);
        return SegmentWeight(table, first, 0, 0, SegmentSlope(table, first, 0));
    }
    const int32_t parity = column & 1;
    if (column == width - 1) {
        const int32_t i = FindSegment(table, column);
        const int32_t a = table[2 * i + parity], b = table[2 * (i + 1) + parity];
        const int32_t dx = EntryX(b) - EntryX(a);
        return EntryY(a) + (dx != 0 ? Wrap(int64_t(column - EntryX(a)) * (EntryY(b) - EntryY(a))) / dx : 0);
    }
    const int32_t i = FindSegment(table, parity ? column : column - 1);
    return SegmentWeight(table, i, parity, column, SegmentSlope(table, i, parity));
}

void DiffusionRowKernel(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                        int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table)
{
    FilterRow<false, false>(out, previous, centre, next, width, params, shift, table, 0);
}

void DiffusionRowKernel(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                        int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table,
                        int32_t black)
{
    FilterRow<true, false>(out, previous, centre, next, width, params, shift, table, black);
}

void DiffusionRowKernelDisplaced(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                 const uint16_t* next, int32_t width, const sDiffusionParams& params, uint32_t shift,
                                 const int32_t* table)
{
    FilterRow<false, true>(out, previous, centre, next, width, params, shift, table, 0);
}

void DiffusionRowKernelDisplaced(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                 const uint16_t* next, int32_t width, const sDiffusionParams& params, uint32_t shift,
                                 const int32_t* table, int32_t black)
{
    FilterRow<true, true>(out, previous, centre, next, width, params, shift, table, black);
}

void CMorvaneCFCalibration::FilterDiffusionRow(uint16_t* image, const uint16_t* const rows[3],
                                               const CRawCorrection& state, int32_t row, bool useGainTable)
{
    if (!image || row < 0 || row >= fHeight || fWidth <= 0)
        return;
    const uint32_t shift = fHeader.FixedPointShift();
    sDiffusionParams params;
    GetRowDiffusionParams(row, params);
    ApplyLensDiffusion(params, shift, fHeight, row, state.fLensDiffusion);

    const int32_t* table = nullptr;
    int32_t own[kTableEntries];
    if (useGainTable && !fNoGainArray) {
        if (fGainArray)
            table = fGainArray[row];
        else if (BuildRowGains(own, row, 1.0))
            table = own;
    }

    const bool horizontalZero =
        params.fHorzEven == 0 && params.fHorzOdd == 0 && params.fHorzStepEven == 0 && params.fHorzStepOdd == 0;
    const bool verticalConstant = params.fVertStepEven == 0 && params.fVertStepOdd == 0;
    if (!fDiffusionWarned) {
        if (!horizontalZero) {
            if (gDebugManager)
                gDebugManager->Message("Warning: HorizontalDiffusion non Zero - using non-simd implementation");
            fUseSimd = false;
            fDiffusionWarned = true;
        }
        if (!verticalConstant) {
            if (gDebugManager)
                gDebugManager->Message("Warning: VerticalDiffusion not Constant - using non-simd implementation");
            fUseSimd = false;
            fDiffusionWarned = true;
        }
    }
    uint16_t* out = image + size_t(row) * size_t(fWidth);
    if (fUseSimd && horizontalZero && verticalConstant) {
        FilterDiffusionRowSSE2(out, rows, params, table);
        return;
    }
    const int32_t black = fBlackOffset;
    if (params.fDisplacementOdd == 0) {
        if (black == 0)
            DiffusionRowKernel(out, rows[0], rows[1], rows[2], fWidth, params, shift, table);
        else
            DiffusionRowKernel(out, rows[0], rows[1], rows[2], fWidth, params, shift, table, black);
    } else {
        if (black == 0)
            DiffusionRowKernelDisplaced(out, rows[0], rows[1], rows[2], fWidth, params, shift, table);
        else
            DiffusionRowKernelDisplaced(out, rows[0], rows[1], rows[2], fWidth, params, shift, table, black);
    }
}
