/*
 * Grows and shrinks 8-bit moiré masks, steered by a gradient image, by value thresholds or by the
 * colour statistics of labelled objects, and fits planes to point sets. The gradient-steered pair
 * first maps mask cells to gradient samples through ThresholdMapping, then reads the input mask
 * while writing a new image, so one call moves an edge by at most one cell. DilateMaskLabThr walks
 * the strong cells of even-numbered objects and lets ChromaSignTest decide cell by cell whether
 * the object may spread. That path shares the label image, which it edits in place by writing
 * label + 1 into grown cells, so its outcome depends on scan order.
 */
#include "UMorphology.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "ULabelImage.h"
#include "UMatrix3x3.h"
#include "UMosaicImage.h"
#include "UObjectStats.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

namespace {
// Casts constness away, so a row of a const image comes back writable if T is; callers must ask
// for writable rows of their own result only. The offset is computed in 64 bits, so large images
// do not overflow it.
template <class T>
T* RowOf(const CGenImage* image, int32_t y)
{
    return reinterpret_cast<T*>(static_cast<uint8_t*>(image->fBuffer) + int64_t(y) * image->fRowBytes);
}

// Accepts null and answers false for it, which lets callers test pointer and format in one step.
bool IsPlane(const CGenImage* image, uint32_t type)
{
    return image && image->fBuffer && image->fChannels == 1 && image->fType == type && image->fWidth > 0 &&
           image->fHeight > 0;
}

// The mean of the 3 x 3 gradient samples around (x, y).
double GradientMean(const CGenImage* gradient, int32_t x, int32_t y)
{
    // Reads one sample beyond (x, y) on each side without a check. ThresholdMapping secures the
    // row below, the callers' column break secures the right, and starting at cell 1 secures the
    // top and left.
    double sum = 0;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        const float* row = RowOf<float>(gradient, y + dy);
        sum += double(row[x - 1]) + double(row[x]) + double(row[x + 1]);
    }
    return sum / 9;
}

// The mapping of a threshold operation, or false (logged) when mask and gradient do not fit.
bool ThresholdMapping(const char* caller, const CGenImage* mask, const CGenImage* gradient, sCellMapping& mapping)
{
    if (!IsPlane(mask, CGenImage::eTypeUInt8) || !IsPlane(gradient, CGenImage::eTypeFloat)) {
        DebugMessage("%s: the mask must be one 8-bit plane and the gradient one float plane", caller);
        return false;
    }
    // The scales come from integer division, so a gradient too small for the mask gives scale 0
    // and is refused here.
    if (!MapCellsToSamples(mask->fWidth, mask->fHeight, gradient->fWidth, gradient->fHeight, mapping)) {
        DebugMessage("%s: xScale>0 && yScale>0 (mask %dx%d, gradient %dx%d)", caller, mask->fWidth, mask->fHeight,
                     gradient->fWidth, gradient->fHeight);
        return false;
    }
    // The last interior mask row must read a gradient row with one row below it.
    const int32_t lastRow = mask->fHeight - 2;
    // Rows are checked once up front, whereas columns are checked inside the loops. Example: 250
    // mask rows over 996 gradient rows give scale 4 and offset 2, so the last interior row 248
    // reads 994, and 994 + 1 is still inside.
    if (lastRow >= 1 && mapping.fYScale * lastRow + mapping.fRowOffset >= gradient->fHeight - 1) {
        DebugMessage("%s: yMaskMax>maskY (mask %dx%d, gradient %dx%d)", caller, mask->fWidth, mask->fHeight,
                     gradient->fWidth, gradient->fHeight);
        return false;
    }
    return true;
}

// Answers null both when the object and when only its pixel buffer could not be allocated, so
// callers need a single test. The image belongs to the caller.
CGenImage* NewPlaneLike(const CGenImage* mask, int32_t action)
{
    auto* image = new (std::nothrow) CGenImage(*mask, action);
    if (image && !image->fBuffer) {
        delete image;
        return nullptr;
    }
    return image;
}
}   // namespace

// Resets the whole struct to its defaults, so values set by a caller before this call are lost;
// tuning has to come afterwards.
void InitMorphologyParams(sMorphParams* params, int32_t mode)
{
    (void)mode;
    if (!params)
        return;
    *params = sMorphParams();
    params->fDumpMorph = IsDebugKeySet("DumpMorph") ? 1 : 0;
}

// Picks an odd column near the middle of a cell, then moves it two samples left when there is
// room. Scales 2, 4 and 8 all give 1, and 16 gives 8, then 7, then 5. With an even scale the
// sampled column therefore stays odd for each cell.
int32_t CellColumnOffset(int32_t scale)
{
    int32_t c = scale / 2;
    if (!(c & 1))
        c += scale < 4 ? 1 : -1;
    return c < 2 ? c : c - 2;
}

bool MapCellsToSamples(int32_t maskWidth, int32_t maskHeight, int32_t gradWidth, int32_t gradHeight,
                       sCellMapping& mapping)
{
    mapping = sCellMapping();
    if (maskWidth <= 0 || maskHeight <= 0)
        return false;
    // The 4 added samples make up for a gradient slightly smaller than the area the mask covers:
    // 996 samples over 250 cells give 1000 / 250 = 4, where plain division would round down to 3.
    mapping.fXScale = (gradWidth + 4) / maskWidth;
    mapping.fYScale = (gradHeight + 4) / maskHeight;
    if (mapping.fXScale <= 0 || mapping.fYScale <= 0)
        return false;
    mapping.fColumnOffset = CellColumnOffset(mapping.fXScale);
    // Clearing the lowest bit keeps the row offset even: scale 2 gives 0, scale 4 gives 2 and
    // scale 8 gives 4.
    mapping.fRowOffset = (mapping.fYScale / 2) & ~1;
    return true;
}

// Copies interior cells and spreads a cell into its empty neighbours when the gradient there is
// strong or the cell itself reaches limit. The result starts at zero, so mask values on the
// outermost ring are not carried over; that ring is filled only by spreading.
CGenImage* DilateMaskThr(const sMorphParams* params, const CGenImage* mask, int32_t limit, const CGenImage* gradient,
                         float threshold)
{
    (void)params;
    sCellMapping map;
    if (!ThresholdMapping("DilateMaskThr", mask, gradient, map))
        return nullptr;
    CGenImage* result = NewPlaneLike(mask, CGenImage::eAllocateZeroed);
    if (!result)
        return nullptr;
    for (int32_t i = 1; i <= mask->fHeight - 2; ++i) {
        const uint8_t* in = RowOf<uint8_t>(mask, i);
        const int32_t sy = map.fYScale * i + map.fRowOffset;
        for (int32_t j = 1; j <= mask->fWidth - 2; ++j) {
            const uint8_t m = in[j];
            if (!m)
                continue;
            const int32_t sx = map.fXScale * j + map.fColumnOffset;
            // Sample columns rise with j, so once one is too far right the rest of the row is too.
            if (sx >= gradient->fWidth - 1)
                break;
            const double mean = GradientMean(gradient, sx, sy);
            // Assigned without a test, so an original value replaces whatever an earlier neighbour
            // spread here. Spreading below fills only zeros, which makes the first spreader win
            // among empty cells.
            RowOf<uint8_t>(result, i)[j] = m;
            if (mean > double(threshold) || m >= limit) {
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    uint8_t* out = RowOf<uint8_t>(result, i + dy);
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        if (!out[j + dx])
                            out[j + dx] = m;
                }
            }
        }
    }
    return result;
}

// The counterpart of DilateMaskThr: an empty cell with a weak gradient clears its neighbours below
// limit. Cells at or above limit survive, and a strong gradient at the empty cell protects the
// edge next to it.
CGenImage* ErodeMaskThr(const sMorphParams* params, const CGenImage* mask, int32_t limit, const CGenImage* gradient,
                        float threshold)
{
    (void)params;
    sCellMapping map;
    if (!ThresholdMapping("ErodeMaskThr", mask, gradient, map))
        return nullptr;
    CGenImage* result = NewPlaneLike(mask, CGenImage::eAllocateCopy);
    if (!result)
        return nullptr;
    for (int32_t i = 1; i <= mask->fHeight - 2; ++i) {
        const uint8_t* in = RowOf<uint8_t>(mask, i);
        const int32_t sy = map.fYScale * i + map.fRowOffset;
        for (int32_t j = 1; j <= mask->fWidth - 2; ++j) {
            // Tested on the input and not on the result; otherwise freshly cleared cells would go
            // on eroding within the same pass.
            if (in[j])
                continue;
            const int32_t sx = map.fXScale * j + map.fColumnOffset;
            if (sx >= gradient->fWidth - 1)
                break;
            if (GradientMean(gradient, sx, sy) > double(threshold))
                continue;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                uint8_t* out = RowOf<uint8_t>(result, i + dy);
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (out[j + dx] >= 1 && out[j + dx] < limit)
                        out[j + dx] = 0;
            }
        }
    }
    return result;
}

// Cells at or below threshold pull neighbours in the range threshold + 1 to maxValue down to
// threshold. With threshold 10 and maxValue 200, a cell of 5 turns a neighbour of 150 into 10 but
// leaves 220 and 7 alone.
CGenImage* ErodeThrOnce(const CGenImage* mask, int32_t maxValue, int32_t threshold)
{
    if (!IsPlane(mask, CGenImage::eTypeUInt8))
        return nullptr;
    CGenImage* result = NewPlaneLike(mask, CGenImage::eAllocateCopy);
    if (!result)
        return nullptr;
    for (int32_t i = 1; i <= mask->fHeight - 2; ++i) {
        const uint8_t* in = RowOf<uint8_t>(mask, i);
        for (int32_t j = 1; j <= mask->fWidth - 2; ++j) {
            if (in[j] > threshold)
                continue;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                uint8_t* out = RowOf<uint8_t>(result, i + dy);
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (out[j + dx] > threshold && out[j + dx] <= maxValue)
                        out[j + dx] = uint8_t(threshold);
            }
        }
    }
    return result;
}

// Repeats ErodeThrOnce with a rising threshold, which turns a hard edge into a ramp. Three rounds
// from 0 in steps of 10 turn the row 0, 100, 100, 100, 100 into 0, 0, 10, 20, 100, provided
// maxValue is at least 100.
CGenImage* ErodeMoreThr(const CGenImage* mask, int32_t nTimes, int32_t maxValue, int32_t step, int32_t startThreshold)
{
    if (nTimes < 1 || !IsPlane(mask, CGenImage::eTypeUInt8)) {
        DebugMessage("ErodeMoreThr: %d rounds over %s", nTimes, mask ? "a mask that is no 8-bit plane" : "no mask");
        return nullptr;
    }
    // Starting from a copy lets each round delete its input without touching the caller's mask.
    CGenImage* current = NewPlaneLike(mask, CGenImage::eAllocateCopy);
    // The threshold is held in 8 bits, so startThreshold plus the steps of all rounds has to stay
    // within 0..255 for it to keep rising.
    uint8_t threshold = uint8_t(startThreshold);
    for (int32_t round = 0; current && round < nTimes; ++round) {
        // A failed round answers null; its input is still deleted, and the loop then ends on the
        // null.
        CGenImage* next = ErodeThrOnce(current, maxValue, threshold);
        delete current;
        current = next;
        threshold = uint8_t(threshold + step);
    }
    if (!current)
        DebugMessage("ErodeMoreThr: no memory for a %d x %d mask", mask->fWidth, mask->fHeight);
    return current;
}

// Lets each strong labelled cell try to extend its object over the surrounding spiral. The answer
// is a new mask, while labelImage is changed directly and keeps the grown labels.
CGenImage* DilateMaskLabThr(const sMorphParams* params, const CGenImage* mask, int32_t labelThreshold,
                            CLabelImage* labelImage, const CMosaicImage* mosaic, CBayerStats* stats, int32_t spiralSize,
                            int32_t grid)
{
    if (!params || !IsPlane(mask, CGenImage::eTypeUInt8) || !labelImage || !labelImage->fBuffer || !stats || !mosaic ||
        !mosaic->fBuffer || mosaic->fType != CGenImage::eTypeUInt16 || mosaic->fChannels != 1) {
        DebugMessage("DilateMaskLabThr: missing or unusable mask, label image, mosaic or statistics");
        return nullptr;
    }
    if (labelImage->fWidth != mask->fWidth || labelImage->fHeight != mask->fHeight) {
        DebugMessage("DilateMaskLabThr: label image %dx%d and mask %dx%d differ", labelImage->fWidth,
                     labelImage->fHeight, mask->fWidth, mask->fHeight);
        return nullptr;
    }
    if (grid <= 0) {
        DebugMessage("DilateMaskLabThr: xScale>0 (grid %d)", grid);
        return nullptr;
    }
    const int32_t s = std::max(spiralSize, 0);
    int32_t count = 0;
    // The offsets are stored as column and row pairs, count of them, and are built once here for
    // use by each seed cell.
    std::unique_ptr<int32_t[]> spiral(CGenImage::GetSpiralOffsets(s + 1, count));
    if (!spiral)
        return nullptr;
    CGenImage* result = NewPlaneLike(mask, CGenImage::eAllocateCopy);
    if (!result)
        return nullptr;
    const int32_t columnOffset = CellColumnOffset(grid), rowOffset = (grid / 2) & ~1;
    // The level at which a mask value counts as neutral in the score. A labelThreshold of 68 gives
    // 20; a mask value of 35 then contributes (35 - 20) / 10 = 1.5, and 40 or more is capped at 2.
    const uint8_t floor = uint8_t(labelThreshold - 48);
    // Two mosaic rows counted in samples, not bytes; ChromaSignTest halves it to get back to one
    // row.
    const int32_t rowStride = 2 * int32_t(mosaic->fRowBytes / sizeof(uint16_t));
    for (int32_t i = s + 2; i < mask->fHeight - (s + 2); ++i) {
        const uint8_t* m = RowOf<uint8_t>(mask, i);
        for (int32_t j = s + 2; j < mask->fWidth - (s + 2); ++j) {
            const int32_t label = labelImage->LabelRow(i)[j];
            // Even labels are objects and odd ones are cells grown from them. Skipping the odd
            // ones keeps cells added earlier in this same scan from becoming seeds, which would
            // let an object run on without limit.
            if (label < 2 || (label & 1) || !m[j] || m[j] < labelThreshold)
                continue;
            stats->ChromaSignTest(params, j, grid, columnOffset, i, grid, rowOffset, rowStride, floor, label, mask,
                                  spiral.get(), count, stats, mosaic, labelImage, result);
        }
    }
    if (!labelImage->fCC_stats)
        DebugMessage("CLabelImage::SetDirty() fCC_stats NULL");
    // The labels have changed, so the image is flagged even when no statistics are attached.
    labelImage->fDirty = true;
    return result;
}

namespace {
// Answers 1 or 0 as a number so that several band tests can be added up; both ends are excluded.
double Within(double value, double low, double high)
{
    return value > low && value < high;
}

// Mean and population deviation of a few samples.
void MeanSd(const double* values, int32_t count, double& mean, double& sd)
{
    double sum = 0, squares = 0;
    for (int32_t i = 0; i < count; ++i) {
        sum += values[i];
        squares += values[i] * values[i];
    }
    mean = sum / count;
    // Rounding can push the variance of equal samples slightly below zero, and the clamp keeps the
    // square root from giving NaN.
    sd = std::sqrt(std::max(0.0, squares / count - mean * mean));
}

// Two objects of different labels can touch without a conflict when their colours agree in both
// directions and their luminances overlap.
bool AreCompatible(const double* pb, const double* qb, const double* pc, const double* qc)
{
    // Each object's four colour means must lie inside the range the other one holds for them, so a
    // wide object does not absorb a narrow one merely because the narrow one fits.
    for (int32_t k = 0; k < 4; ++k) {
        const double mc = pc[7 + k], mb = pb[7 + k];
        if (mc < qb[93 + k] || mc > qb[98 + k] || mb < qc[93 + k] || mb > qc[98 + k])
            return false;
    }
    const double m6b = pb[6], s11b = pb[11], m6c = pc[6], s11c = pc[11];
    if ((qb[97] < m6c + 2 * s11c && m6b + 2 * s11b > qc[97]) || (qb[92] > m6c - 2 * s11c && qc[92] > m6b - 2 * s11b))
        return false;
    return true;
}
}   // namespace

// Tries to grow the object `label` around cell (x, y). It first limits the reach by nearby foreign
// objects, then passes each cell in reach through cheap rejections, colour tests and a final
// score. Accepted cells are marked in out, and empty ones also receive label + 1. Without fBounds
// the range tests are skipped, and the cells have to pass on neighbour count and score.
void CBayerStats::ChromaSignTest(const sMorphParams* params, int32_t x, int32_t xScale, int32_t columnOffset, int32_t y,
                                 int32_t yScale, int32_t rowOffset, int32_t rowStride, uint8_t maskFloor, int32_t label,
                                 const CGenImage* mask, const int32_t* spiral, int32_t spiralCount, CBayerStats* stats,
                                 const CMosaicImage* mosaic, CLabelImage* labelImage, CGenImage* out)
{
    if (!params || !mask || !spiral || !stats || !mosaic || !labelImage || !out)
        return;
    const sObjStats* table = stats->ObjStats();
    const int32_t labels = stats->LabelCount();
    if (!table || label < 2 || label >= labels)
        return;
    // Grown cells store label + 1 in 16 bits, so 65534 is the largest label that can grow.
    if (label + 1 > 65535) {
        DebugMessage("CBayerStats::ChromaSignTest() newlabel<=65535 (label %d)", label);
        return;
    }
    const sMorphParams& mp = *params;
    const double* p = table[label].fValue;
    const double* q = stats->fBounds ? stats->fBounds[label].fValue : nullptr;
    bool loggedNoBands = false;
    // Reached from several places for each cell, so the flag limits the message to one per call.
    auto noBands = [&]() {
        if (!loggedNoBands)
            DebugMessage("CBayerStats::ChromaSignTest() bo NULL");
        loggedNoBands = true;
    };
    const int32_t width = labelImage->fWidth, height = labelImage->fHeight;
    // Positions outside the image read as unlabelled, so callers need no border test of their own.
    auto labelAt = [&](int32_t c, int32_t r) -> int32_t {
        if (c < 0 || r < 0 || c >= width || r >= height)
            return 0;
        return labelImage->LabelRow(r)[c];
    };
    auto maskAt = [&](int32_t c, int32_t r) -> int32_t {
        if (c < 0 || r < 0 || c >= mask->fWidth || r >= mask->fHeight)
            return 0;
        return RowOf<uint8_t>(mask, r)[c];
    };

    // 1. How far the object may look before it meets an object of another character.
    int32_t d = spiralCount - 1;
    for (int32_t k = 0; k < spiralCount; ++k) {
        const int32_t g = labelAt(x + spiral[2 * k], y + spiral[2 * k + 1]);
        if (g <= 1)
            continue;
        // Folds a grown cell back to its object: 7 becomes 6, so the object's own grown cells
        // raise no conflict.
        const int32_t other = g & ~1;
        if (other == label)
            continue;
        // The index test comes before the table lookups. Without bounds nothing can be shown to be
        // compatible, so any foreign object stops the reach.
        const bool compatible =
            q && other < labels && AreCompatible(p, q, table[other].fValue, stats->fBounds[other].fValue);
        if (!compatible) {
            d = std::max(k - 1, 0);
            break;
        }
    }
    // 2. Grow only up to two rings short of that.
    const int32_t extent = std::min(CGenImage::GetSpiralRingStart(std::max(d, 0)), spiralCount);
    if (extent <= 0)
        return;

    const auto* samples = static_cast<const uint16_t*>(mosaic->fBuffer);
    const int32_t mosaicPitch = rowStride / 2;
    auto at = [&](int32_t r, int32_t c) -> double { return samples[int64_t(r) * mosaicPitch + c]; };
    for (int32_t k = 0; k < extent; ++k) {
        const int32_t c = x + spiral[2 * k], r = y + spiral[2 * k + 1];
        // Leaves a one-cell border so that the 3 x 3 neighbourhood lies inside the label image.
        if (c < 1 || r < 1 || c >= width - 1 || r >= height - 1)
            continue;
        const int32_t D = labelAt(c, r);
        if (D > 1) {
            // A labelled cell with an empty mask is marked in the output at once, whichever object
            // it belongs to; one with a mask value needs nothing more.
            if (maskAt(c, r))
                continue;
            uint8_t& o = RowOf<uint8_t>(out, r)[c];
            o = 255;
        }
        // Only empty cells and the object's own original cells are judged further, so cells of
        // other objects are never relabelled.
        if (D != 0 && D != label)
            continue;
        int32_t zeros = 0, others = 0, grown = 0;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t v = labelAt(c + dx, r + dy);
                if (v == 0)
                    ++zeros;
                else if (v == label + 1)
                    ++grown;
                else if (v > 1)
                    ++others;
            }
        // All nine cells are empty: the cell touches nothing, and accepting it would create an
        // island.
        if (zeros > 8)
            continue;
        // Selects the entry in the limit tables of q, which start nine apart. The centre is
        // counted as well, so an empty cell gives n from 0 to 8.
        const int32_t n = others + grown;

        // The cell's quad, with room for the neighbourhood two samples around it.
        const int32_t qr = (rowOffset + r * yScale) & ~1, qc = (c * xScale + columnOffset) & ~1;
        // The reads below span from two samples before the quad's corner to three after it, and
        // `at` checks nothing, so this test is what keeps them inside the mosaic.
        if (qr < 2 || qc < 2 || qr + 3 >= mosaic->fHeight || qc + 3 >= mosaic->fWidth)
            continue;
        // The corner was rounded to even coordinates, so red is at the top left and blue at the
        // bottom right.
        const double R = at(qr, qc), G1 = at(qr, qc + 1), G2 = at(qr + 1, qc), B = at(qr + 1, qc + 1);
        const double J = (R + G1 + G2 + B) / 4;
        if (J <= 0)
            continue;   // a black quad has no colour to judge
        const double delta = p[6] - J;

        // Pre-test.
        const double g = (G1 + G2) / 2, e = g - R, f = g - B;
        // The sign of each colour difference must be one the object's bounds allow: a positive e
        // needs q[89] above 0, any other e needs q[88] below 0.
        bool agree = false;
        if (q)
            agree = (e > 0 ? q[89] > 0 : q[88] < 0) && (f > 0 ? q[91] > 0 : q[90] < 0);
        else
            noBands();
        // With four or fewer labelled neighbours the colour signs have to agree; better surrounded
        // cells may go on without that.
        if (n <= 4 && !agree)
            continue;
        int32_t h = 0;
        if (q) {
            // The deviations are multiplied, so a cell fails only when they are large together.
            // Deviations of 4, 0.5 and 10 give 20, while one exact match gives 0.
            if (std::fabs((p[7] - e) * (p[8] - f) * delta) > q[16 + n] ||
                std::fabs((p[9] - e / J) * (p[10] - f / J)) > q[34 + n])
                continue;
            const double yy = e + f;
            if (yy < q[52 + n] || yy > q[61 + n] || yy / J < q[70 + n] || yy / J > q[79 + n])
                continue;
            h = Within(J, q[6], q[11]) + Within(e, q[7], q[12]) + Within(f, q[8], q[13]) + Within(e / J, q[9], q[14]) +
                Within(f / J, q[10], q[15]);
        }
        // h counts how many of five bands hold the cell. Without bounds it stays 0, which leaves
        // the neighbour count as the only way through.
        if (!(h == 5 || (h == 4 && agree && n > 4) || (h < 4 && n >= mp.fMinNeighbours)))
            continue;

        // Same-colour neighbourhood two samples apart.
        const double reds[5] = {R, at(qr - 2, qc), at(qr, qc - 2), at(qr, qc + 2), at(qr + 2, qc)};
        const double blues[5] = {B, at(qr - 1, qc + 1), at(qr + 1, qc - 1), at(qr + 1, qc + 3), at(qr + 3, qc + 1)};
        // These are the four greens directly touching the red sample.
        const double greens[4] = {at(qr - 1, qc), at(qr, qc - 1), G1, G2};
        double tR, sR, tB, sB, O, sG;
        MeanSd(reds, 5, tR, sR);
        MeanSd(blues, 5, tB, sB);
        MeanSd(greens, 4, O, sG);
        // The means are divisors below.
        if (tR <= 0 || tB <= 0 || O <= 0)
            continue;
        const double aR = O - tR, aB = O - tB;
        if (q && std::fabs(delta * (p[8] - aB) * (p[7] - aR)) > q[25 + n])
            continue;
        // Deviation relative to the mean, which makes dark and bright areas comparable.
        const double vR = sR / tR, vG = sG / O, vB = sB / tB;

        // The four Bayer windows one sample diagonally off the quad.
        double lambdaR = 0, lambdaB = 0;
        // Any 2 x 2 window of the mosaic holds one red, one blue and two greens, so shifting by
        // one sample still gives complete colours; the parity of row and column tells which sample
        // is which.
        for (int32_t w = 0; w < 4; ++w) {
            const int32_t r0 = qr + (w < 2 ? -1 : 1), c0 = qc + ((w & 1) ? 1 : -1);
            double red = 0, blue = 0, green = 0, sum = 0;
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) {
                    const int32_t rr = r0 + dy, cc = c0 + dx;
                    const double v = at(rr, cc);
                    sum += v;
                    if (!(rr & 1) && !(cc & 1))
                        red = v;
                    else if ((rr & 1) && (cc & 1))
                        blue = v;
                    else
                        green += v;
                }
            const double mean = sum / 4;
            // A black window is left out to avoid dividing by zero, yet the sum is still divided
            // by 4, so it counts as a colour difference of 0.
            if (mean > 0) {
                lambdaR += (green / 2 - red) / mean;
                lambdaB += (green / 2 - blue) / mean;
            }
        }
        lambdaR /= 4;
        lambdaB /= 4;
        const double eR = p[9] - lambdaR, eB = p[10] - lambdaB;
        if (q && std::fabs(eR * eB) > q[43 + n])
            continue;
        const double V = vR + vG + vB;
        // Turns down flat surroundings: each channel varies little and the sum stays below the
        // limit for this neighbour count.
        if (std::max({vR, vG, vB}) < mp.fFlatVariation && V < mp.fFlatLimits[n])
            continue;
        int32_t agreement = 0;
        if (q)
            agreement = Within(lambdaR, q[95], q[100]) + Within(lambdaB, q[96], q[101]) +
                        Within(O / tR, q[102], q[105]) + Within(O / tB, q[103], q[106]);

        // The score.
        const double kMask = std::clamp((maskAt(c, r) - int32_t(maskFloor)) / 10.0, -2.0, 2.0);
        const double g2 = (G1 + G2) / 2, s2 = std::fabs(G1 - G2) / 2;
        const bool texture = s2 / (g2 + 1) > mp.fGreenPairLimit;
        // In busy surroundings the distance to the object's mean colour uses the average of the
        // four windows, elsewhere the smoothed same-colour means.
        const double distance = (V > mp.fTextureVariation || texture)
                                    ? std::fabs(eR) + std::fabs(eB)
                                    : std::fabs(p[10] - aB / J) + std::fabs(p[9] - aR / J);
        const double a = mp.fBaseScore - distance * mp.fDistanceWeight;
        const double w = V * mp.fVariationScale - mp.fVariationOffset;
        // Runs from -3 without neighbours through 0 at three to 5 at eight.
        const double bonus = n == 0 ? -3.0 : double(n - 3);
        double u = 0;
        // A close colour match cancels a weak mask: kMask = -1.5 puts 1.5 into u, so both vanish
        // from the score. A negative w is given back in the same way.
        if (a > 0) {
            u = kMask < 0 ? -kMask : 0;
            if (w < 0)
                u -= w;
            if (agreement < 2)
                u -= 0.5;
            if (agreement == 4 && kMask > 0)
                u += mp.fAgreementGain * a;
        }
        if (q) {
            if (!(aR > 0 ? q[89] > 0 : q[88] < 0) || !(aB > 0 ? q[91] > 0 : q[90] < 0))
                u -= 0.5;
        } else {
            noBands();
            u -= 0.5;
        }
        // Example: n = 5 gives bonus 2; with a = 1, kMask = -1.5, w = 0.5, agreement 3 and
        // matching signs, u is 1.5 and the score 2 + 1 - 1 + 1.5 = 3.5.
        const double score = bonus + a + (kMask + std::clamp(w, -2.0, 2.0)) + u;
        if (score <= mp.fAcceptScore)
            continue;
        uint8_t& o = RowOf<uint8_t>(out, r)[c];
        // An existing mask value is kept; only empty cells become 255.
        if (!o)
            o = 255;
        // Written immediately, so cells later in the spiral count this one as a grown neighbour
        // and the object can advance several cells in one call.
        if (D == 0)
            labelImage->LabelRow(r)[c] = uint16_t(label + 1);
    }
}

// Fits z = c0 + cx * x + cy * y and stores (c0, cx, cy). The points (0,0,1), (1,0,3) and (0,1,4)
// give (1, 2, 3). Answers 0 on success and -1 for fewer than three points, a null point or a
// degenerate set; plane then keeps its default value.
int32_t FitPlaneLeastSquares(std::vector<const Matrix3x1*> points, Matrix3x1& plane)
{
    plane = Matrix3x1();
    if (points.size() < 3)
        return -1;
    double sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
    for (const Matrix3x1* point : points) {
        if (!point)
            return -1;
        const double x = (*point)[0], y = (*point)[1], z = (*point)[2];
        sx += x;
        sy += y;
        sz += z;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        sxz += x * z;
        syz += y * z;
    }
    const double n = double(points.size());
    const double mx = sx / n, my = sy / n, mz = sz / n;
    // Taking the means out first reduces the problem to two unknowns; c0 follows from the means
    // afterwards.
    const double cxx = sxx - n * mx * mx;
    const double cyy = syy - n * my * my;
    const double cxy = sxy - n * mx * my;
    const double cxz = sxz - mx * sz;
    const double cyz = syz - my * sz;
    // The limit below scales with cxx * cyy, so the units of x and y do not matter, and its
    // negated comparison also rejects NaN.
    const double det = cxx * cyy - cxy * cxy;
    // Collinear or repeated (x, y) leave no plane to fit: the determinant vanishes up to
    // rounding, and dividing by it would hand the colour grid infinities.
    if (!(std::fabs(det) > 1e-12 * cxx * cyy) || !std::isfinite(det))
        return -1;
    const double cx = (cxz * cyy - cyz * cxy) / det;
    const double cy = (cxx * cyz - cxz * cxy) / det;
    const double c0 = mz - mx * cx - my * cy;
    // The determinant covers x and y only; a non-finite z shows up here.
    if (!std::isfinite(c0) || !std::isfinite(cx) || !std::isfinite(cy))
        return -1;
    plane = Matrix3x1(c0, cx, cy);
    return 0;
}

// Drops the status, so a failed fit reaches the caller as a default plane; use the other overload
// where the difference matters.
Matrix3x1 FitPlaneLeastSquares(std::vector<const Matrix3x1*> points)
{
    Matrix3x1 plane;
    FitPlaneLeastSquares(std::move(points), plane);
    return plane;
}
