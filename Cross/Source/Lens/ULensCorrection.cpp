/*
 * Corrects lens colour shift, fall-off and distortion in 16-bit sensor images, using shifts and
 * gains blended from a coarse grid of map nodes. The constructor builds the map and fixes the node
 * step; without a map the correcting methods leave the pixels alone. The Bayer and full-size RGB
 * passes read source rows through a rolling window while writing results back into the buffer, so
 * the window must advance exactly once per row. The window pointers and scratch vectors are
 * members shared by the row methods, so one object handles one pass at a time. Vector rows chosen
 * at run time repeat the plain arithmetic, and a change to either must be made in both. ApplyToRGB
 * is a separate, coarser path that takes the nearest node for each pixel.
 */
#include "ULensCorrection.h"

#include "UDebugManager.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UMutex.h"
#include "URollBuffer.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include "ULensCubicLanes.h"
#define ZR_LENS_AVX2 1
#endif

namespace {

// Set by an atomic exchange in the constructor, so the message about an unusable image size is
// logged once per process even when several threads build corrections.
std::atomic<bool> gSaidNoStep{false};

// Integer division in C++ rounds toward zero, which would put positions just left of the origin
// into the same node as those just right of it. Rounding down keeps the nodes evenly spaced:
// FloorDiv(-1, 32) is -1, where -1 / 32 is 0. b must not be 0.
int32_t FloorDiv(int32_t a, int32_t b)
{
    const int32_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainder that belongs to FloorDiv, from 0 to b - 1 for a positive b: PositiveMod(-1, 32) is
// -1 + 32 = 31. Divided by the step it gives a blend weight that is never negative.
int32_t PositiveMod(int32_t a, int32_t b)
{
    return a - FloorDiv(a, b) * b;
}

// Clamps before converting, because converting a double outside the range of the integer type is
// undefined. The fraction is dropped, not rounded: 99.9 gives 99.
uint16_t Truncate(double v)
{
    return uint16_t(std::clamp(v, 0.0, 65535.0));
}

// Pairs 0 and 2 are the red and blue shifts and pair 1 the distortion, each of two floats. Pair 3
// points at the single fall-off value, so nobody may read element [1] of it; the tests for pair 3
// in the blending code exist for that.
const float* PairOf(const sLensMapCell& cell, int32_t pair)
{
    switch (pair) {
    case 0:
        return cell.fRed;
    case 1:
        return cell.fDistortion;
    case 2:
        return cell.fBlue;
    default:
        return &cell.fIllum;
    }
}

// One pair's displacement along one pixel row: the row's two map rows are blended once per
// node column, so that a pixel only blends across, with the same operands in the same order as
// CLensCorrection::NodeBlend (the same values, bit for bit). Positions are sensor pixels.
class CRowDisplacement {
public:
    // Keeps a reference to the map, so the map must outlive this object and must not be turned or
    // rebuilt meanwhile. The sizes are raised to at least 1 so that the vectors are never empty.
    CRowDisplacement(const CLensMap& map, int32_t columns, int32_t rows, int32_t pair, bool lastPair)
        : fMap(map), fColumns(columns), fRows(rows), fPair(pair), fLastPair(lastPair), fStep(map.fStep),
          fX(size_t(std::max(columns, 1))), fY(size_t(std::max(columns, 1))), fWeights(size_t(std::max(fStep, 1))),
          fComplements(size_t(std::max(fStep, 1)))
    {
        // The weights depend only on the offset inside a node interval, so one table serves every
        // column: at step 32, offset 8 has weight 0.25 and complement 0.75.
        for (int32_t m = 0; m < fStep; ++m) {
            fWeights[size_t(m)] = double(m) / fStep;
            fComplements[size_t(m)] = 1 - fWeights[size_t(m)];
        }
    }

    // Must run before Next or NextRun, which read the blended columns it leaves in fX and fY.
    // StartAt is independent of it and sets only the horizontal position.
    void StartRow(int32_t y)
    {
        // The map has fBorder nodes before the sensor's origin, so the node index is shifted by
        // that much. At step 32, y = -1 lies in row fBorder - 1 with weight 31 / 32.
        int32_t r0 = FloorDiv(y, fStep) + fMap.fBorder, r1 = 0;
        double wy = double(PositiveMod(y, fStep)) / fStep;
        if (fLastPair) {
            // In this mode the two rows stay distinct: the base row stops at the last but one, and
            // below it the weight is held at (step - 1) / step, 31 / 32 for a step of 32, instead
            // of starting again from 0 at each further node.
            if (r0 > fRows - 2)
                wy = double(fStep - 1) / fStep;
            r0 = std::clamp(r0, 0, std::max(fRows - 2, 0));
            r1 = std::min(r0 + 1, fRows - 1);
        } else {
            // r1 is taken from r0 before r0 itself is clamped. Outside the grid both then land on
            // the same edge row and the value stays constant: with 10 rows, r0 = 12 gives 9 and 9,
            // and r0 = -3 gives 0 and 0. In the other order, -3 would blend rows 0 and 1.
            r1 = std::clamp(r0 + 1, 0, fRows - 1);
            r0 = std::clamp(r0, 0, fRows - 1);
        }
        const sLensMapCell* top = fMap.fCells.get() + size_t(r0) * size_t(fColumns);
        const sLensMapCell* bottom = fMap.fCells.get() + size_t(r1) * size_t(fColumns);
        for (int32_t k = 0; k < fColumns; ++k) {
            const float* a = PairOf(top[k], fPair);
            const float* c = PairOf(bottom[k], fPair);
            fX[size_t(k)] = CLensCorrection::Lerp(a[0], c[0], wy);
            // The fall-off has no second component, so c[1] and a[1] are not read for pair 3.
            fY[size_t(k)] = fPair == 3 ? 0 : CLensCorrection::Lerp(a[1], c[1], wy);
        }
    }

    // Takes a sensor column and splits it into node and offset. Callers that count from the buffer
    // must add fOriginX first.
    void StartAt(int32_t x)
    {
        fNode = FloorDiv(x, fStep) + fMap.fBorder;
        fPhase = PositiveMod(x, fStep);
    }

    // The displacement at the current position; then one pixel to the right.
    void Next(double& dx, double& dy)
    {
        int32_t c0 = 0, c1 = 0;
        Nodes(c0, c1);
        const double wx = fWeights[size_t(fPhase)];
        dx = CLensCorrection::Lerp(fX[size_t(c0)], fX[size_t(c1)], wx);
        dy = fPair == 3 ? 0 : CLensCorrection::Lerp(fY[size_t(c0)], fY[size_t(c1)], wx);
        // Stepping the offset and moving to the next node when it reaches fStep replaces a
        // division per pixel. The position therefore only moves rightwards, until StartAt sets it
        // again.
        if (++fPhase == fStep) {
            fPhase = 0;
            ++fNode;
        }
    }

#if ZR_LENS_AVX2
    // Next `count` times into dx[0 ..] and dy[0 ..], eight pixels of one node column at a time:
    // the same products and sums, so the same values.
    ZR_AVX512 void NextRun(double* dx, double* dy, int32_t count)
    {
        const __m512d zero = _mm512_setzero_pd();
        for (int32_t i = 0; i < count;) {
            int32_t c0 = 0, c1 = 0;
            Nodes(c0, c1);
            // A run ends at the next node boundary, since the two node columns are constant up to
            // there. At step 32, with offset 20 and 100 pixels to do, the first run is 12 pixels
            // and the next one 32.
            const int32_t n = std::min(fStep - fPhase, count - i);
            const __m512d ax = _mm512_set1_pd(fX[size_t(c0)]), bx = _mm512_set1_pd(fX[size_t(c1)]);
            const __m512d ay = _mm512_set1_pd(fY[size_t(c0)]), by = _mm512_set1_pd(fY[size_t(c1)]);
            for (int32_t k = 0; k < n; k += 8) {
                // The last part of a run may hold fewer than eight pixels. For a run of 12 the
                // second round has n - k = 4 and mask 0x0F, so the masked loads stay inside the
                // weight tables and the masked stores leave the following elements alone.
                const __mmask8 m = n - k >= 8 ? __mmask8(0xFF) : __mmask8((1u << (n - k)) - 1);
                const __m512d w = _mm512_maskz_loadu_pd(m, fWeights.data() + fPhase + k);
                const __m512d o = _mm512_maskz_loadu_pd(m, fComplements.data() + fPhase + k);
                // Product and sum are written as separate operations on purpose: a fused
                // multiply-add rounds once instead of twice and could differ from Lerp in the last
                // bit.
                _mm512_mask_storeu_pd(dx + i + k, m, _mm512_add_pd(_mm512_mul_pd(o, ax), _mm512_mul_pd(w, bx)));
                _mm512_mask_storeu_pd(dy + i + k, m,
                                      fPair == 3 ? zero : _mm512_add_pd(_mm512_mul_pd(o, ay), _mm512_mul_pd(w, by)));
            }
            i += n;
            // Leaves the same position that as many calls of Next would, so both can be used in
            // turn on one row.
            fPhase += n;
            if (fPhase == fStep) {
                fPhase = 0;
                ++fNode;
            }
        }
    }
#endif

private:
    const CLensMap& fMap;
    int32_t fColumns, fRows, fPair;
    bool fLastPair;
    // Must stay declared ahead of the vectors: members are initialised in order of declaration,
    // and the sizes of fWeights and fComplements are taken from it.
    int32_t fStep;
    // fComplements[m] is 1 - fWeights[m], as Lerp works it out.
    std::vector<double> fX, fY, fWeights, fComplements;
    // fNode is the unclamped node column, border included, and may lie outside the grid; Nodes
    // clamps it at each use. fPhase runs from 0 to fStep - 1.
    int32_t fNode = 0, fPhase = 0;

    // The node columns the current position blends.
    void Nodes(int32_t& c0, int32_t& c1) const
    {
        // Same clamping as in NodeBlend: either two neighbouring columns up to the last pair, or
        // both indices resting on the edge column once the position is off the grid.
        if (fLastPair) {
            c0 = std::clamp(fNode, 0, std::max(fColumns - 2, 0));
            c1 = std::min(c0 + 1, fColumns - 1);
        } else {
            c1 = std::clamp(fNode + 1, 0, fColumns - 1);
            c0 = std::clamp(fNode, 0, fColumns - 1);
        }
    }
};

}   // namespace

// Leaves fLensMap empty when the image size gives no usable ratio or when there is no lens info,
// and the other methods test for that. The cache mutex is held from before the cached map is
// fetched until the constructor returns.
CLensCorrection::CLensCorrection(int32_t sensorType, CLensInfo* lensInfo, uint32_t flags, int32_t imageWidth,
                                 int32_t imageHeight, int32_t orientation, int32_t shotCount, const CXRect& capture)
    : fFlags(flags)
{
    int32_t w = CSensorArea::GetImageWidth(sensorType), h = CSensorArea::GetImageHeight(sensorType);
    double pitch = CSensorArea::GetPixelPitch(sensorType);
    // From five shots on, the image has twice the pixels along each side. Halving the pitch along
    // with doubling the counts keeps the physical size of the sensor unchanged.
    if (shotCount >= 5) {
        w *= 2;
        h *= 2;
        pitch /= 2;
    }
    // The remainder of a negative number is negative in C++, hence the second + 360. An
    // orientation of 0 with a sensor mounted at 90 gives -90 and then 270, within 0 to 359.
    const int32_t rotation = ((orientation - SensorRotationForType(sensorType)) % 360 + 360) % 360;
    CMutexProtector protector(GetLensMapCacheMutex());
    // Longer sides are compared with longer sides, so the ratio does not depend on whether the
    // image is upright or lying.
    const int32_t imageSide = std::max(imageWidth, imageHeight);
    const int32_t sensorSide = std::max(w, h);
    // An image of size 0 or larger than the sensor has no whole ratio to it, hence no step.
    if (imageSide <= 0 || sensorSide / imageSide < 1) {
        if (lensInfo && !gSaidNoStep.exchange(true))
            DebugLog("CLensCorrection - image %d x %d does not fit the sensor %d x %d; no lens map, the image is "
                     "left uncorrected",
                     imageWidth, imageHeight, w, h);
        return;
    }
    // A placed capture sets the scale of the image to it, so that a capture and its preview read
    // the map at the same step whatever part of the sensor they cover.
    const int32_t fullSide = capture.IsEmpty() ? sensorSide : std::max(capture.GetWidth(), capture.GetHeight());
    // Whole sensor pixels per image pixel: a side of 6000 over an image side of 1500 gives 4. The
    // lower limit matters for a capture smaller than the image, where the division gives 0 and the
    // doubling loop below would never end.
    const uint16_t q = uint16_t(std::clamp(fullSide / imageSide, 1, 65535));
    // Brings the node distance into 16 to 32 sensor pixels by doubling or halving the ratio. 4
    // becomes 16, 5 becomes 20, 100 becomes 25, and 33 becomes 16 as the halving rounds down.
    uint32_t step = q;
    while (step < 16)
        step *= 2;
    while (step > 32)
        step /= 2;
    // Nodes per image pixel, for ApplyToRGB: a ratio of 4 at step 16 gives 0.25, so four image
    // pixels share a node.
    fGridRatio = double(q) / double(step);
    if (!lensInfo)
        return;
    CLensMap* cached = GetCachedLensMap();
    fLensMap.reset(new CLensMap(lensInfo, w, h, uint16_t(step), pitch));
    // The cached map is updated from the fresh one before Rotate, so it sees the map in the
    // sensor's own orientation and not turned for this image.
    cached->UpdateFrom(*fLensMap);
    fLensMap->Rotate(rotation);
    // Counted after Rotate, so that they describe the turned grid which NodeBlend and
    // CRowDisplacement index with them.
    fMapColumns = fLensMap->GetColumns();
    fMapRows = fLensMap->GetRows();
    if (!capture.IsEmpty())
        PlaceCapture(capture);
}

CLensCorrection::~CLensCorrection() = default;

// Places the capture in the middle of the turned map. The offsets stored here are used by every
// later lookup, so this must come after Rotate, which decides what fWidth and fHeight are.
void CLensCorrection::PlaceCapture(const CXRect& capture)
{
    if (!fLensMap || capture.IsEmpty())
        return;
    const CLensMap& map = *fLensMap;
    const int32_t left = (map.fWidth - capture.GetWidth()) / 2, top = (map.fHeight - capture.GetHeight()) / 2;
    // Added to a buffer coordinate, this gives the sensor coordinate. For a map 6000 wide and a
    // capture 5000 wide, left is 500, and the column capture.fLeft lands on sensor column 500.
    fOriginX = left - capture.fLeft;
    fOriginY = top - capture.fTop;
    // The same margin counted in nodes, with its fraction, for ApplyToRGB, whose pixel 0 is the
    // capture's own edge: 500 at step 16 is 31.25.
    fNodeOffsetX = double(left) / map.fStep;
    fNodeOffsetY = double(top) / map.fStep;
    // Lets ApplyToRGB convert shifts by the capture's size instead of the whole map's.
    fCaptureSide = std::max(capture.GetWidth(), capture.GetHeight());
}

// The map's bounds are asked for in sensor coordinates while callers work in buffer coordinates.
// This is the same shift that NodeBlend applies to single pixels.
CXRect CLensCorrection::OnSensor(const CXRect& rect) const
{
    CXRect moved(rect);
    moved.Offset(fOriginX, fOriginY);
    return moved;
}

// The cubic through four samples at positions -1, 0, 1 and 2, read at t between 0 and 1; t = 0
// gives b and t = 1 gives c. It can overshoot: 0, 100, 100, 0 at t = 0.5 gives 100 + 25 - 12.5 =
// 112.5, which is why callers clamp to the nearest samples. The vector rows must give identical
// samples, so the order of operations here matters.
double CLensCorrection::InterpolateCubic(double a, double b, double c, double d, double t)
{
    return b + t * (c - a / 3 - b / 2 - d / 6) + t * t * ((a + c) / 2 - b) + t * t * t * ((d - a) / 6 + (b - c) / 2);
}

// Blends the four nodes around one pixel, first down the columns and then across, as
// CRowDisplacement does for a whole row. It takes buffer coordinates and adds the origin itself,
// whereas callers of CRowDisplacement add it beforehand. lastPair picks how positions off the grid
// are treated.
void CLensCorrection::NodeBlend(int32_t x, int32_t y, int32_t pair, bool lastPair, double& dx, double& dy) const
{
    const CLensMap& map = *fLensMap;
    const int32_t step = map.fStep, columns = fMapColumns, rows = fMapRows;
    x += fOriginX;
    y += fOriginY;
    int32_t c0 = FloorDiv(x, step) + map.fBorder, r0 = FloorDiv(y, step) + map.fBorder;
    double wx = double(PositiveMod(x, step)) / step, wy = double(PositiveMod(y, step)) / step;
    int32_t c1 = 0, r1 = 0;
    if (lastPair) {
        c0 = std::clamp(c0, 0, std::max(columns - 2, 0));
        // Tested before r0 is clamped, since afterwards the overrun could no longer be seen.
        if (r0 > rows - 2)
            wy = double(step - 1) / step;
        r0 = std::clamp(r0, 0, std::max(rows - 2, 0));
        c1 = std::min(c0 + 1, columns - 1);
        r1 = std::min(r0 + 1, rows - 1);
    } else {
        // The second index comes from the unclamped first one, so that off the grid both fall on
        // the edge node and the shift stays constant there.
        c1 = std::clamp(c0 + 1, 0, columns - 1);
        r1 = std::clamp(r0 + 1, 0, rows - 1);
        c0 = std::clamp(c0, 0, columns - 1);
        r0 = std::clamp(r0, 0, rows - 1);
    }
    // The cells by the columns counted above: the grid rectangle is not worked out again per cell.
    const sLensMapCell* cells = map.fCells.get();
    const float* a = PairOf(cells[size_t(r0) * size_t(columns) + size_t(c0)], pair);
    const float* b = PairOf(cells[size_t(r0) * size_t(columns) + size_t(c1)], pair);
    const float* c = PairOf(cells[size_t(r1) * size_t(columns) + size_t(c0)], pair);
    const float* d = PairOf(cells[size_t(r1) * size_t(columns) + size_t(c1)], pair);
    dx = Lerp(Lerp(a[0], c[0], wy), Lerp(b[0], d[0], wy), wx);
    dy = pair == 3 ? 0 : Lerp(Lerp(a[1], c[1], wy), Lerp(b[1], d[1], wy), wx);
}

// Corrects the one colour that shifts in this mosaic row: pair 0 at even columns of even rows,
// pair 2 at odd columns of odd rows. The remaining pixels are green and stay untouched.
// fMosaicWindow must be set, and window must be centred on row y.
void CLensCorrection::CorrectBayerRow(uint16_t* row, uint16_t** window, const CXRect& bufferRect, const CXRect& area,
                                      int32_t y)
{
    const int32_t parity = y & 1;
    const int32_t pair = parity == 0 ? 0 : 2;
    const int32_t half = fMosaicWindow->fHalf;
    const int32_t pad = fMosaicWindow->fPadSamples, width = fMosaicWindow->fWidth;
    // The first column of the row's colour at or after the left edge: with fLeft = 5 and an even
    // row it is 6. The loop then goes in steps of two to stay on that colour.
    const int32_t firstX = (area.fLeft & 1) == parity ? area.fLeft : area.fLeft + 1;
    for (int32_t x = firstX; x < area.fRight; x += 2) {
        double dx = 0, dy = 0;
        NodeBlend(x, y, pair, false, dx, dy);
        // Samples of one colour are two pixels apart, so the shift is split into whole pairs and a
        // fraction of a pair. For dx = -3, hx is -2 and fx is 0.5: halfway between the samples at
        // -4 and -2.
        const double hx = std::floor(dx / 2), hy = std::floor(dy / 2);
        const double fx = (dx - 2 * hx) / 2, fy = (dy - 2 * hy) / 2;
        // Offsets of the base sample from the pixel, kept inside the window.
        const int32_t ox = x - bufferRect.fLeft + 2 * int32_t(hx);
        // The four rows read lie at oy - 2 to oy + 4. With half = 20, hy is held within -9 to 8,
        // so oy is within -18 to 16 and the rows read stay within -20 to 20.
        const int32_t oy = 2 * int32_t(std::clamp(hy, double(-half / 2 + 1), double((half + 1) / 2 - 2)));
        // Kept inside the window's margins, on the same colour.
        int32_t bx = ox;
        // Moves by an even number of columns so the colour is kept. With pad = 20 the lowest base
        // is -18, whose tap at -2 reads column -20; a base of -21 moves by 4 to -17.
        if (bx < -pad + 2)
            bx += 2 * ((-pad + 3 - bx) / 2);
        // The mirror case on the right, where the farthest tap is at +4. With width 100 and pad 20
        // the limit is 115; a base of 118 moves by 4 to 114.
        if (bx > width + pad - 5)
            bx -= 2 * ((bx - (width + pad - 5) + 1) / 2);
        double rows[4];
        double lo = 65535, hi = 0;
        for (int32_t j = -1; j <= 2; ++j) {
            const uint16_t* line = window[oy + 2 * j] + bx;
            rows[j + 1] = InterpolateCubic(line[-2], line[0], line[2], line[4], fx);
            // Only the four samples of the same colour that enclose the position set the limits.
            // The outer taps shape the curve but must not widen the range.
            if (j == 0 || j == 1)
                for (int32_t i : {0, 2}) {
                    lo = std::min(lo, double(line[i]));
                    hi = std::max(hi, double(line[i]));
                }
        }
        const double value = InterpolateCubic(rows[0], rows[1], rows[2], rows[3], fy);
        // Clamping to the enclosing samples removes the cubic's overshoot, which would otherwise
        // show as bright or dark rims along sharp edges.
        row[x - bufferRect.fLeft] = Truncate(std::clamp(value, lo, hi));
    }
}

// Shifts red and blue of a raw mosaic in place, inside area only. Does nothing without a map,
// without the kLateral flag, or when the window has no rows.
void CLensCorrection::CorrectBayer(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area)
{
    if (!fLensMap || !fLensMap->fCells || !buffer || !(fFlags & kLateral))
        return;
    CXRect work(area);
    if (!bufferRect.Contains(area))
        work = CXRect(area, bufferRect);
    if (work.IsEmpty())
        return;
    // The window must reach as far as the largest colour shift in the map, plus the taps of the
    // cubic. The lines reach both up and down, hence the factor 2: horizontal bounds of -4 to 4
    // give a pad of 20, vertical bounds of -3 to 3 give 22 lines.
    const CXRect& b = fLensMap->fColorBounds;
    const int32_t pad = std::max(std::abs(b.fLeft), std::abs(b.fRight)) + 16;
    const int32_t lines = 2 * std::max(std::abs(b.fTop), std::abs(b.fBottom)) + 16;
    const int32_t width = bufferRect.GetWidth();
    CRollBufferBeyer window(buffer, width, bufferRect.GetHeight(), pad, lines);
    if (!window.fRows)
        return;
    // Points at a local object, so it is valid only during this call and is cleared at the end.
    fMosaicWindow = &window;
    uint16_t** rows = window.fRows;
    // The window starts at the buffer's first row, so it has to be rolled down to the first row of
    // the work area; otherwise rows would be read from the wrong height.
    for (int32_t i = bufferRect.fTop; i < work.fTop; ++i)
        rows = window.AdvanceLine();
    // The last row handled is fBottom - 5, so the bottom four rows of the area keep their values.
    for (int32_t y = work.fTop; y <= work.fBottom - 5; ++y) {
        CorrectBayerRow(buffer + int64_t(y - bufferRect.fTop) * width, rows, bufferRect, work, y);
        // Advanced only after the row is done, because CorrectBayerRow addresses source rows
        // relative to the row it is writing.
        rows = window.AdvanceLine();
    }
    fMosaicWindow = nullptr;
}

// Applies the gain to the whole buffer. The strength comes in as a percentage and is passed on as
// a factor, so 80 becomes 0.8. The kIllumination flag is not tested here but in CorrectRGB.
void CLensCorrection::CorrectIlluminationRGB(uint16_t* buffer, const CXRect& bufferRect, double strength)
{
    if (!fLensMap || !fLensMap->fCells || !buffer)
        return;
    for (int32_t y = bufferRect.fTop; y < bufferRect.fBottom; ++y)
        CorrectIlluminationRowRGB(buffer + int64_t(y - bufferRect.fTop) * bufferRect.GetWidth() * 3, bufferRect, y,
                                  strength / 100);
}

namespace {

// The channels `first` .. `last` of the pixel at (x + dx, y + dy), each through the 4 x 4 cubic
// and clamped to its 2 x 2 range; `window` rows are relative to row y, columns to the buffer's left
// edge. The channels share where they read.
void SamplePixel(uint16_t* out, uint16_t** window, const CRollBufferRGB& roll, const CXRect& bufferRect, int32_t x,
                 double dx, double dy, int32_t first, int32_t last)
{
    // Columns are absolute but rows are relative, because window[0] is the row being corrected;
    // the vertical position is therefore just dy.
    const double sx = x + dx, sy = dy;
    // Rounding down, not toward zero, keeps the fraction within 0 to 1 for negative positions too:
    // -0.25 gives base -1 and fraction 0.75.
    const double fxBase = std::floor(sx), fyBase = std::floor(sy);
    const double fx = sx - fxBase, fy = sy - fyBase;
    const int32_t half = roll.fHalf, pad = roll.fPadPixels, width = roll.fWidth;
    const int32_t by = int32_t(std::clamp(fyBase, double(-half + 1), double(half - 1)));
    // Leaves room for one tap to the left and two to the right. With width 100 and pad 20 the base
    // stays within -19 to 117, so columns -20 to 119 are read. The fraction was taken before this
    // clamp and is not changed by it.
    const int32_t bx = int32_t(std::clamp(fxBase - bufferRect.fLeft, double(-pad + 1), double(width + pad - 3)));
    for (int32_t channel = first; channel <= last; ++channel) {
        double rows[4];
        double lo = 65535, hi = 0;
        for (int32_t j = -1; j <= 2; ++j) {
            const uint16_t* line = window[by + j] + int64_t(bx) * 3 + channel;
            // Samples are interleaved, so the same channel of the neighbouring pixel is three
            // samples away.
            rows[j + 1] = CLensCorrection::InterpolateCubic(line[-3], line[0], line[3], line[6], fx);
            if (j == 0 || j == 1)
                for (int32_t i : {0, 3}) {
                    lo = std::min(lo, double(line[i]));
                    hi = std::max(hi, double(line[i]));
                }
        }
        const double value = CLensCorrection::InterpolateCubic(rows[0], rows[1], rows[2], rows[3], fy);
        out[channel] = Truncate(std::clamp(value, lo, hi));
    }
}

}   // namespace

#if ZR_LENS_AVX2
namespace {

using LensCubicLanes::Cubic;
using LensCubicLanes::WholeSixth;
using LensCubicLanes::WholeThird;

// Four 16-bit samples as doubles.
ZR_AVX2 inline __m256d Widen(__m128i v)
{
    // Widened as unsigned values, so samples above 32767 stay positive before the conversion to
    // double.
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(v));
}

// The geometry row with a pixel's three channels in the lanes of one vector (the fourth lane is
// spare): the same reads, operations and clamps as SamplePixel, so the same samples.
ZR_AVX2 void CorrectGeometryRowAvx2(uint16_t* row, uint16_t** window, const CRollBufferRGB& roll,
                                    const CXRect& bufferRect, const CXRect& area, int32_t y,
                                    CRowDisplacement& displacement)
{
    (void)y;
    const int32_t half = roll.fHalf, pad = roll.fPadPixels, width = roll.fWidth;
    const __m256d three = _mm256_set1_pd(3), six = _mm256_set1_pd(6);
    for (int32_t x = area.fLeft; x < area.fRight; ++x) {
        double dx = 0, dy = 0;
        displacement.Next(dx, dy);
        const double sx = x + dx, sy = dy;
        const double fxBase = std::floor(sx), fyBase = std::floor(sy);
        const double fx = sx - fxBase, fy = sy - fyBase;
        const int32_t by = int32_t(std::clamp(fyBase, double(-half + 1), double(half - 1)));
        const int32_t bx = int32_t(std::clamp(fxBase - bufferRect.fLeft, double(-pad + 1), double(width + pad - 3)));
        const __m256d t = _mm256_set1_pd(fx), t2 = _mm256_mul_pd(t, t), t3 = _mm256_mul_pd(t2, t);
        __m256d across[4], lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        // j counts from 0 here, so j = 1 and j = 2 are the two middle rows that SamplePixel calls
        // 0 and 1; they alone set the limits.
        for (int32_t j = 0; j < 4; ++j) {
            const uint16_t* line = window[by + j - 1] + int64_t(bx) * 3;
            const __m256d a = Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line - 3)));
            const __m256d b = Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line)));
            const __m256d c = Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 3)));
            // Samples 6 .. 8 without reading past the line's last one.
            const __m256d d = Widen(_mm_srli_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 5)), 16));
            // WholeThird and WholeSixth are used in this horizontal pass only, where the inputs
            // are whole 16-bit samples or their differences. The vertical pass below works on
            // fractional results and divides.
            across[j] = Cubic(a, b, c, d, WholeThird(a), WholeSixth(d), WholeSixth(_mm256_sub_pd(d, a)), t, t2, t3);
            if (j == 1) {
                lo = _mm256_min_pd(b, c);
                hi = _mm256_max_pd(b, c);
            } else if (j == 2) {
                lo = _mm256_min_pd(lo, _mm256_min_pd(b, c));
                hi = _mm256_max_pd(hi, _mm256_max_pd(b, c));
            }
        }
        const __m256d u = _mm256_set1_pd(fy), u2 = _mm256_mul_pd(u, u), u3 = _mm256_mul_pd(u2, u);
        const __m256d a = across[0], b = across[1], c = across[2], d = across[3];
        __m256d v = Cubic(a, b, c, d, _mm256_div_pd(a, three), _mm256_div_pd(d, six),
                          _mm256_div_pd(_mm256_sub_pd(d, a), six), u, u2, u3);
        // The limits are samples themselves, so after this clamp the value lies in 0 to 65535 and
        // the truncating conversion needs no further check.
        v = _mm256_max_pd(lo, _mm256_min_pd(v, hi));
        const __m128i q = _mm256_cvttpd_epi32(v);
        uint16_t* out = row + int64_t(x - bufferRect.fLeft) * 3;
        out[0] = uint16_t(_mm_cvtsi128_si32(q));
        out[1] = uint16_t(_mm_extract_epi32(q, 1));
        out[2] = uint16_t(_mm_extract_epi32(q, 2));
    }
}

// Where one output pixel reads: its source row and column in the window and its fractions.
struct sSourcePlace {
    // Each pointer is already at the red sample of the base column; the readers add -3, +3 and +5
    // to reach the other taps.
    const uint16_t* fLine[4];   // rows -1 .. 2 around the base row, at the base column
    double fFx;
    double fFy;
};

// Repeats the position arithmetic and clamps of SamplePixel so that two pixels can be placed first
// and then computed together. The limits in both must stay equal.
inline void PlaceSource(sSourcePlace& place, uint16_t** window, const CRollBufferRGB& roll, const CXRect& bufferRect,
                        int32_t x, double dx, double dy)
{
    const int32_t half = roll.fHalf, pad = roll.fPadPixels, width = roll.fWidth;
    const double sx = x + dx, sy = dy;
    const double fxBase = std::floor(sx), fyBase = std::floor(sy);
    place.fFx = sx - fxBase;
    place.fFy = sy - fyBase;
    const int32_t by = int32_t(std::clamp(fyBase, double(-half + 1), double(half - 1)));
    const int32_t bx = int32_t(std::clamp(fxBase - bufferRect.fLeft, double(-pad + 1), double(width + pad - 3)));
    for (int32_t j = 0; j < 4; ++j)
        place.fLine[j] = window[by + j - 1] + int64_t(bx) * 3;
}

// Enables these instructions for single functions while the rest of the file is built for the
// common processor. Such a function may run only after VectorRowWidth has found the matching
// support.
#define ZR_AVX512_ROWS __attribute__((target("avx2,avx512f")))

using LensCubicLanes::Cubic8;
using LensCubicLanes::WholeSixth8;
using LensCubicLanes::WholeThird8;
// x / b rounded as the division rounds it, without a divider: with y the nearest double to 1 / b,
// q = x y is within an ulp of the quotient, the fused x - q b is exact, and q + (x - q b) y
// rounded once is the correctly rounded quotient (Markstein's refinement). For b = 3 and 6.
ZR_AVX512_ROWS inline __m512d Divide8(__m512d x, double b)
{
    const __m512d divisor = _mm512_set1_pd(b), reciprocal = _mm512_set1_pd(1 / b);
    const __m512d q = _mm512_mul_pd(x, reciprocal);
    return _mm512_fmadd_pd(_mm512_fnmadd_pd(q, divisor, x), reciprocal, q);
}
// Four samples from each of two places (lanes 0 .. 3 and 4 .. 7) as doubles.
ZR_AVX512_ROWS inline __m512d Widen8(const uint16_t* first, const uint16_t* second)
{
    const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second)));
    return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(both));
}
// The first value fills lanes 0 to 3 and the second lanes 4 to 7, so each pixel's channels get
// that pixel's own fraction.
ZR_AVX512_ROWS inline __m512d Halves(double first, double second)
{
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_set1_pd(first)), _mm256_set1_pd(second), 1);
}

// Two pixels at once, each pixel's channels in one half of the vector: the same operations as
// the one-pixel row, lane for lane, so the same samples.
ZR_AVX512_ROWS void CorrectPixelPairAvx512(uint16_t* outFirst, uint16_t* outSecond, const sSourcePlace& p,
                                      const sSourcePlace& q)
{
    const __m512d t = Halves(p.fFx, q.fFx), t2 = _mm512_mul_pd(t, t), t3 = _mm512_mul_pd(t2, t);
    __m512d across[4], lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
    for (int32_t j = 0; j < 4; ++j) {
        const uint16_t* a0 = p.fLine[j];
        const uint16_t* a1 = q.fLine[j];
        const __m512d a = Widen8(a0 - 3, a1 - 3);
        const __m512d b = Widen8(a0, a1);
        const __m512d c = Widen8(a0 + 3, a1 + 3);
        // Samples 6 .. 8 without reading past the line's last one.
        const __m128i dd = _mm_srli_epi64(
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a0 + 5)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a1 + 5))),
            16);
        // The shift works on each 64-bit half separately, so each place drops its own sample 5 and
        // gets a zero in its spare lane.
        const __m512d d = _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(dd));
        across[j] = Cubic8(a, b, c, d, WholeThird8(a), WholeSixth8(d), WholeSixth8(_mm512_sub_pd(d, a)), t, t2, t3);
        if (j == 1) {
            lo = _mm512_min_pd(b, c);
            hi = _mm512_max_pd(b, c);
        } else if (j == 2) {
            lo = _mm512_min_pd(lo, _mm512_min_pd(b, c));
            hi = _mm512_max_pd(hi, _mm512_max_pd(b, c));
        }
    }
    const __m512d u = Halves(p.fFy, q.fFy), u2 = _mm512_mul_pd(u, u), u3 = _mm512_mul_pd(u2, u);
    const __m512d a = across[0], b = across[1], c = across[2], d = across[3];
    // The row results are no longer whole numbers, so the thirds and sixths need the correctly
    // rounded division to match the plain row.
    __m512d v = Cubic8(a, b, c, d, Divide8(a, 3), Divide8(d, 6), Divide8(_mm512_sub_pd(d, a), 6), u, u2, u3);
    v = _mm512_max_pd(lo, _mm512_min_pd(v, hi));
    alignas(32) int32_t k[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm512_cvttpd_epi32(v));
    // Lanes 3 and 7 are the spare ones and are not written, so the next pixel in the row stays
    // intact.
    for (int32_t c3 = 0; c3 < 3; ++c3) {
        outFirst[c3] = uint16_t(k[c3]);
        outSecond[c3] = uint16_t(k[4 + c3]);
    }
}

// Pixels x .. x + count - 1 of the geometry row two at a time, an odd last one through the plain
// pixel; dx and dy hold their displacements.
ZR_AVX512_ROWS void CorrectGeometryPairsAvx512(uint16_t* row, uint16_t** window, const CRollBufferRGB& roll,
                                               const CXRect& bufferRect, int32_t x, int32_t count, const double* dx,
                                               const double* dy)
{
    int32_t i = 0;
    // Stops when fewer than two pixels remain: a count of 7 gives three pairs and leaves pixel 6
    // to SamplePixel. A count of 0 does nothing.
    for (; i + 1 < count; i += 2) {
        sSourcePlace p, q;
        PlaceSource(p, window, roll, bufferRect, x + i, dx[i], dy[i]);
        PlaceSource(q, window, roll, bufferRect, x + i + 1, dx[i + 1], dy[i + 1]);
        CorrectPixelPairAvx512(row + int64_t(x + i - bufferRect.fLeft) * 3,
                               row + int64_t(x + i + 1 - bufferRect.fLeft) * 3, p, q);
    }
    if (i < count)
        SamplePixel(row + int64_t(x + i - bufferRect.fLeft) * 3, window, roll, bufferRect, x + i, dx[i], dy[i], 0, 2);
}

// The group version permutes and mask-loads 16-bit lanes, which needs AVX-512BW in addition to the
// base set.
#define ZR_AVX512BW_ROWS __attribute__((target("avx2,avx512f,avx512bw")))

// Eight pixels at once, their 24 samples in the lanes of three vectors, every lane used: when
// the eight read the same window rows and lie within 18 columns of one another (as a smooth
// displacement places neighbours), each window row's stretch is loaded once and the samples are
// picked out of it by a permutation. The same operations as the one-pixel row lane for lane, so
// the same samples. Returns false, writing nothing, for a group that does not fit.
ZR_AVX512BW_ROWS bool CorrectPixelGroupAvx512(uint16_t* out, uint16_t** window, const CRollBufferRGB& roll,
                                              const CXRect& bufferRect, int32_t x, const double* dx,
                                              const double* dy)
{
    const int32_t half = roll.fHalf, pad = roll.fPadPixels, width = roll.fWidth;
    // _mm512_set_pd lists the highest lane first, so lane 0 gets x + 0 and lane 7 gets x + 7,
    // matching the order of dx.
    const __m512d sx = _mm512_add_pd(_mm512_add_pd(_mm512_set1_pd(double(x)), _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0)),
                                     _mm512_loadu_pd(dx));
    const __m512d sy = _mm512_loadu_pd(dy);
    const __m512d fxBase = _mm512_roundscale_pd(sx, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fyBase = _mm512_roundscale_pd(sy, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fx = _mm512_sub_pd(sx, fxBase), fy = _mm512_sub_pd(sy, fyBase);
    // The same limits as in SamplePixel; max first and then min has the effect of std::clamp.
    const __m256i by = _mm512_cvttpd_epi32(
        _mm512_min_pd(_mm512_max_pd(fyBase, _mm512_set1_pd(double(-half + 1))), _mm512_set1_pd(double(half - 1))));
    const __m256i bx = _mm512_cvttpd_epi32(
        _mm512_min_pd(_mm512_max_pd(_mm512_sub_pd(fxBase, _mm512_set1_pd(double(bufferRect.fLeft))),
                                    _mm512_set1_pd(double(-pad + 1))),
                      _mm512_set1_pd(double(width + pad - 3))));
    // One window row for all eight, and a stretch of 21 pixels (64 samples) that holds them all.
    alignas(32) int32_t rowsOf[8], columnsOf[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rowsOf), by);
    _mm256_store_si256(reinterpret_cast<__m256i*>(columnsOf), bx);
    int32_t first = columnsOf[0], last = columnsOf[0];
    for (int32_t k = 0; k < 8; ++k) {
        if (rowsOf[k] != rowsOf[0])
            return false;
        first = std::min(first, columnsOf[k]);
        last = std::max(last, columnsOf[k]);
    }
    // The taps need columns first - 1 to last + 2. With a spread of 17 that is 21 pixels or 63
    // samples, which still fits the 64 samples of two loads; a spread of 18 would need 66.
    if (last - first > 17)
        return false;
    // Lane k of the 24 is channel k % 3 of pixel k / 3; its sample of tap i (columns -1 .. 2 around
    // the base) lies (column - first + i) x 3 + k % 3 samples into the stretch, which starts one
    // pixel left of the first base column.
    const __m512i spread = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2,
                                            2, 1, 1, 1, 0, 0, 0);
    const __m512i channel = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2,
                                             1, 0, 2, 1, 0, 2, 1, 0);
    const __m256i relative = _mm256_mullo_epi32(_mm256_sub_epi32(bx, _mm256_set1_epi32(first)), _mm256_set1_epi32(3));
    // For pixel 2 at column first + 2, relative is 6, and its green lane has base 7. Tap 1, the
    // base column, then reads sample 10, which is channel 1 of the stretch's pixel 3. Indices
    // never exceed 51 + 2 + 9 = 62.
    const __m512i base = _mm512_add_epi16(
        _mm512_permutexvar_epi16(spread, _mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_castsi256_si512(relative)))),
        channel);
    // The stretch may not reach past the line's end (the window's right margin).
    const int64_t available = int64_t(width + pad) * 3 - int64_t(first - 1) * 3;
    // The full-mask cases are handled apart because shifting 1 by the whole count would produce a
    // value wider than the mask. For 12 samples the low mask is 0xFFF and the high mask 0, so
    // nothing is read from the second half.
    const __mmask32 lowMask = available >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1ull << available) - 1);
    const __mmask32 highMask = available >= 64   ? __mmask32(0xFFFFFFFFu)
                               : available <= 32 ? __mmask32(0)
                                                 : __mmask32((1ull << (available - 32)) - 1);
    // The fractions of each lane's pixel.
    const __m512i pick[3] = {_mm512_set_epi64(2, 2, 1, 1, 1, 0, 0, 0), _mm512_set_epi64(5, 4, 4, 4, 3, 3, 3, 2),
                             _mm512_set_epi64(7, 7, 7, 6, 6, 6, 5, 5)};
    __m512d t[3], t2[3], t3[3], across[3][4], lo[3], hi[3];
    for (int32_t v = 0; v < 3; ++v) {
        t[v] = _mm512_permutexvar_pd(pick[v], fx);
        t2[v] = _mm512_mul_pd(t[v], t[v]);
        t3[v] = _mm512_mul_pd(t2[v], t[v]);
    }
    for (int32_t j = 0; j < 4; ++j) {
        const uint16_t* stretch = window[rowsOf[0] + j - 1] + int64_t(first - 1) * 3;
        const __m512i low = _mm512_maskz_loadu_epi16(lowMask, stretch);
        const __m512i high = _mm512_maskz_loadu_epi16(highMask, stretch + 32);
        __m512d taps[4][3];
        for (int32_t i = 0; i < 4; ++i) {
            // The index counts through both loads as one table of 64: 0 to 31 pick from low, 32 to
            // 63 from high. Adding 3 moves every lane one pixel to the right.
            const __m512i words =
                _mm512_permutex2var_epi16(low, _mm512_add_epi16(base, _mm512_set1_epi16(short(3 * i))), high);
            const __m512i firstSixteen = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(words));
            taps[i][0] = _mm512_cvtepi32_pd(_mm512_castsi512_si256(firstSixteen));
            taps[i][1] = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(firstSixteen, 1));
            taps[i][2] = _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm512_extracti32x4_epi32(words, 2)));
        }
        for (int32_t v = 0; v < 3; ++v) {
            const __m512d a = taps[0][v], b = taps[1][v], c = taps[2][v], d = taps[3][v];
            across[v][j] = Cubic8(a, b, c, d, WholeThird8(a), WholeSixth8(d), WholeSixth8(_mm512_sub_pd(d, a)), t[v],
                                  t2[v], t3[v]);
            if (j == 1) {
                lo[v] = _mm512_min_pd(b, c);
                hi[v] = _mm512_max_pd(b, c);
            } else if (j == 2) {
                lo[v] = _mm512_min_pd(lo[v], _mm512_min_pd(b, c));
                hi[v] = _mm512_max_pd(hi[v], _mm512_max_pd(b, c));
            }
        }
    }
    __m256i samples[3];
    for (int32_t v = 0; v < 3; ++v) {
        const __m512d u = _mm512_permutexvar_pd(pick[v], fy), u2 = _mm512_mul_pd(u, u), u3 = _mm512_mul_pd(u2, u);
        const __m512d a = across[v][0], b = across[v][1], c = across[v][2], d = across[v][3];
        __m512d value =
            Cubic8(a, b, c, d, Divide8(a, 3), Divide8(d, 6), Divide8(_mm512_sub_pd(d, a), 6), u, u2, u3);
        value = _mm512_max_pd(lo[v], _mm512_min_pd(value, hi[v]));
        samples[v] = _mm512_cvttpd_epi32(value);
    }
    // Within 0 .. 65535 after the clamp: the low halves are the samples.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(samples[0]), samples[1], 1)));
    // Sixteen samples above and eight here make exactly 24, so nothing beyond the eighth pixel is
    // overwritten.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm256_castsi256_si128(_mm512_cvtepi32_epi16(_mm512_castsi256_si512(samples[2]))));
    return true;
}

// The geometry row eight pixels at a time where they fit, two at a time where not.
ZR_AVX512BW_ROWS void CorrectGeometryGroupsAvx512(uint16_t* row, uint16_t** window, const CRollBufferRGB& roll,
                                                  const CXRect& bufferRect, const CXRect& area, const double* dx,
                                                  const double* dy)
{
    const int32_t count = area.GetWidth();
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const int32_t x = area.fLeft + i;
        // A refused group has written nothing, so the same eight pixels can simply be done in
        // pairs. This happens where the shift crosses into another source row within the group.
        if (!CorrectPixelGroupAvx512(row + int64_t(x - bufferRect.fLeft) * 3, window, roll, bufferRect, x, dx + i,
                                     dy + i))
            CorrectGeometryPairsAvx512(row, window, roll, bufferRect, x, 8, dx + i, dy + i);
    }
    // Up to seven remaining pixels; the pair version deals with an odd count itself.
    if (i < count)
        CorrectGeometryPairsAvx512(row, window, roll, bufferRect, area.fLeft + i, count - i, dx + i, dy + i);
}

// Samples times their pixel's gain (three gains a pixel, laid out beside the samples), clamped to
// 0 .. 65535 and truncated: as the plain fall-off row, whose products of 65535.1 or more also
// give 65535. Returns how many samples it did.
ZR_AVX2 int32_t ScaleSamplesAvx2(uint16_t* samples, const double* gains, int32_t count)
{
    const __m256d top = _mm256_set1_pd(65535), zero = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d v = _mm256_mul_pd(Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + i))),
                                        _mm256_loadu_pd(gains + i));
        // Limiting to zero first and then to 65535 keeps the conversion in range even for a
        // negative gain or a very bright sample.
        const __m128i k = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(v, zero), top));
        // Packs the four values twice and stores only the lower half, so exactly four samples are
        // written.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + i), _mm_packus_epi32(k, k));
    }
    return i;
}

// Eight pixels' 24 samples at a time times their pixel's gain 1 + g x strength, clamped to
// 0 .. 65535 and truncated, as the plain fall-off row; returns how many pixels it did.
ZR_AVX512_ROWS int32_t ScalePixelsAvx512(uint16_t* samples, const double* g, int32_t pixels, double strength)
{
    const __m512d top = _mm512_set1_pd(65535), zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1);
    const __m512d s = _mm512_set1_pd(strength);
    const __m512i pick[3] = {_mm512_set_epi64(2, 2, 1, 1, 1, 0, 0, 0), _mm512_set_epi64(5, 4, 4, 4, 3, 3, 3, 2),
                             _mm512_set_epi64(7, 7, 7, 6, 6, 6, 5, 5)};
    int32_t i = 0;
    // Whole groups of eight only; the caller finishes the up to seven pixels left over, starting
    // at the returned index.
    for (; i + 8 <= pixels; i += 8) {
        uint16_t* p = samples + int64_t(i) * 3;
        // Formed as 1 + g x strength in two separate roundings, as the plain row does, and only
        // then spread over the three channels.
        const __m512d gain = _mm512_add_pd(one, _mm512_mul_pd(_mm512_loadu_pd(g + i), s));
        const __m512i first = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        const __m512d v[3] = {_mm512_cvtepi32_pd(_mm512_castsi512_si256(first)),
                              _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(first, 1)),
                              _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))))};
        __m256i k[3];
        for (int32_t c = 0; c < 3; ++c)
            k[c] = _mm512_cvttpd_epi32(_mm512_min_pd(
                _mm512_max_pd(_mm512_mul_pd(v[c], _mm512_permutexvar_pd(pick[c], gain)), zero), top));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                            _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(k[0]), k[1], 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16),
                         _mm256_castsi256_si128(_mm512_cvtepi32_epi16(_mm512_castsi256_si512(k[2]))));
    }
    return i;
}

// The widest rows this processor has: 3 (AVX-512 with its 16-bit operations, eight pixels at a
// time), 2 (AVX-512, two pixels at a time), 1 (AVX2) or 0 (the plain rows); "nosimd", "noavx512"
// and "noavx2" step down, so that each can be compared.
int32_t VectorRowWidth()
{
    // Each level requires the one below it, because the wider rows fall back on the narrower
    // functions and their instructions. The tests must therefore stay in this order.
    if (!UseVectorKernels() || IsDebugKeySet("noavx2") || !__builtin_cpu_supports("avx2"))
        return 0;
    if (IsDebugKeySet("noavx512") || !__builtin_cpu_supports("avx512f"))
        return 1;
    return __builtin_cpu_supports("avx512bw") ? 3 : 2;
}

}   // namespace
#endif

// Multiplies one row by 1 + g x strength, where strength is already a factor and not a percentage.
// The plain loop at the end defines the result; the two vector branches return early with the same
// values.
void CLensCorrection::CorrectIlluminationRowRGB(uint16_t* row, const CXRect& bufferRect, int32_t y, double strength)
{
    if (!fLensMap || !fLensMap->fCells)
        return;
    CRowDisplacement falloff(*fLensMap, fMapColumns, fMapRows, 3, false);
    // CRowDisplacement works in sensor pixels, so the capture's origin is added here for both
    // directions.
    falloff.StartRow(y + fOriginY);
    falloff.StartAt(bufferRect.fLeft + fOriginX);
    const int32_t width = bufferRect.GetWidth();
#if ZR_LENS_AVX2
    const int32_t vector = width > 0 ? VectorRowWidth() : 0;
    if (vector >= 2) {
        // The row's fall-off terms first, then the pixels eight at a time.
        if (fShifts.size() < size_t(width) * 2)
            fShifts.resize(size_t(width) * 2);
        // The first width entries take the fall-off; the second half only receives the zeros that
        // NextRun writes as dy for pair 3, which is why twice the width is reserved.
        double* g = fShifts.data();
        falloff.NextRun(g, g + width, width);
        // Continues where the vector loop stopped: for a width of 100 it has done 96 pixels and
        // these are the last four.
        for (int32_t i = ScalePixelsAvx512(row, g, width, strength); i < width; ++i) {
            const double gain = 1 + g[i] * strength;
            uint16_t* p = row + int64_t(i) * 3;
            for (int32_t c = 0; c < 3; ++c) {
                const double v = p[c] * gain;
                p[c] = v >= 65535.1 ? 65535 : Truncate(v);
            }
        }
        return;
    }
    if (vector == 1) {
        // The gains first, one for each sample, then the samples four at a time.
        // Kept between rows: filling a fresh buffer for every row would cost more than the row.
        std::vector<double>& gains = fGains;
        // Only ever grows, so a narrower row reuses the front part of a larger buffer.
        if (gains.size() < size_t(width) * 3)
            gains.resize(size_t(width) * 3);
        for (int32_t i = 0; i < width; ++i) {
            double g = 0, unused = 0;
            falloff.Next(g, unused);
            const double gain = 1 + g * strength;
            // One gain per sample lets the vector loop take four samples at a time without regard
            // to where one pixel ends and the next begins.
            gains[size_t(i) * 3] = gains[size_t(i) * 3 + 1] = gains[size_t(i) * 3 + 2] = gain;
        }
        const int32_t count = width * 3;
        for (int32_t i = ScaleSamplesAvx2(row, gains.data(), count); i < count; ++i) {
            const double v = row[i] * gains[size_t(i)];
            row[i] = v >= 65535.1 ? 65535 : Truncate(v);
        }
        return;
    }
#endif
    for (int32_t x = bufferRect.fLeft; x < bufferRect.fRight; ++x) {
        double g = 0, unused = 0;
        falloff.Next(g, unused);
        // With g = 0.5 and strength 0.5 the gain is 1.25, and a sample of 1000 becomes 1250.
        // Results beyond the range stop at 65535 instead of wrapping round.
        const double gain = 1 + g * strength;
        uint16_t* p = row + int64_t(x - bufferRect.fLeft) * 3;
        for (int32_t c = 0; c < 3; ++c) {
            const double v = p[c] * gain;
            p[c] = v >= 65535.1 ? 65535 : Truncate(v);
        }
    }
}

// Moves all three channels of a row by the distortion pair. The map and fRGBWindow must be set;
// CorrectGeometry sees to the window. The displacement walks from area.fLeft, so every branch has
// to start at that pixel and go on without gaps.
void CLensCorrection::CorrectGeometryRowRGB(uint16_t* row, uint16_t** window, const CXRect& bufferRect,
                                            const CXRect& area, int32_t y)
{
    CRowDisplacement displacement(*fLensMap, fMapColumns, fMapRows, 1, true);
    displacement.StartRow(y + fOriginY);
    displacement.StartAt(area.fLeft + fOriginX);
#if ZR_LENS_AVX2
    const int32_t vector = VectorRowWidth();
    if (vector >= 2) {
        // The row's displacements first, then the pixels eight or two at a time.
        const int32_t count = area.GetWidth();
        if (count <= 0)
            return;
        // One buffer kept between rows holds both components: dx in the first count entries and dy
        // directly behind it.
        if (fShifts.size() < size_t(count) * 2)
            fShifts.resize(size_t(count) * 2);
        double* dx = fShifts.data();
        double* dy = dx + count;
        displacement.NextRun(dx, dy, count);
        if (vector == 3)
            CorrectGeometryGroupsAvx512(row, window, *fRGBWindow, bufferRect, area, dx, dy);
        else
            CorrectGeometryPairsAvx512(row, window, *fRGBWindow, bufferRect, area.fLeft, count, dx, dy);
        return;
    }
    if (vector == 1) {
        // This branch draws the displacement pixel by pixel inside the row function, so it needs
        // the walker itself and no scratch buffer.
        CorrectGeometryRowAvx2(row, window, *fRGBWindow, bufferRect, area, y, displacement);
        return;
    }
#endif
    for (int32_t x = area.fLeft; x < area.fRight; ++x) {
        double dx = 0, dy = 0;
        displacement.Next(dx, dy);
        SamplePixel(row + int64_t(x - bufferRect.fLeft) * 3, window, *fRGBWindow, bufferRect, x, dx, dy, 0, 2);
    }
}

// Rewrites a single channel, 0 by the red shift and any other by the blue one. CorrectRGBArea
// calls it for 0 and 2, so green stays fixed as the reference.
void CLensCorrection::CorrectChannelRowRGB(uint16_t* row, uint16_t** window, const CXRect& bufferRect, int32_t y,
                                           int32_t channel)
{
    const int32_t pair = channel == 0 ? 0 : 2;
    for (int32_t x = bufferRect.fLeft; x < bufferRect.fRight; ++x) {
        double dx = 0, dy = 0;
        NodeBlend(x, y, pair, true, dx, dy);
        SamplePixel(row + int64_t(x - bufferRect.fLeft) * 3, window, *fRGBWindow, bufferRect, x, dx, dy, channel,
                    channel);
    }
}

// Undoes the distortion inside area, reading through a window sized for the shifts that occur in
// this area only. Relies on the caller having checked that a map exists.
void CLensCorrection::CorrectGeometry(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area)
{
    const CXRect work(area, bufferRect);
    if (work.IsEmpty())
        return;
    CXRect b;
    fLensMap->GetAreaBounds(b, OnSensor(work));
    // Inverted bounds mean that there is no shift to size a window by, so the buffer is left as it
    // is.
    if (b.fLeft > b.fRight || b.fTop > b.fBottom)
        return;
    // The extra columns and lines give room for the cubic's taps beyond the largest shift.
    // Vertical bounds of -10 to 10 give 2 x 10 + 28 = 48 lines.
    const int32_t pad = std::max(std::abs(b.fLeft), std::abs(b.fRight)) + 18;
    const int32_t lines = 2 * std::max(std::abs(b.fTop), std::abs(b.fBottom)) + 28;
    const int32_t width = bufferRect.GetWidth();
    CRollBufferRGB window(buffer, width, bufferRect.GetHeight(), pad, lines);
    if (!window.fRows)
        return;
    fRGBWindow = &window;
    uint16_t** rows = window.fRows;
    // The window begins at the buffer's top and is rolled down to the first row of the work area
    // before anything is written.
    for (int32_t i = bufferRect.fTop; i < work.fTop; ++i)
        rows = window.AdvanceLine();
    for (int32_t y = work.fTop; y < work.fBottom; ++y) {
        CorrectGeometryRowRGB(buffer + int64_t(y - bufferRect.fTop) * width * 3, rows, bufferRect, work, y);
        rows = window.AdvanceLine();
    }
    fRGBWindow = nullptr;
}

void CLensCorrection::CorrectRGB(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, double strength)
{
    if (!fLensMap || !fLensMap->fCells || !buffer || bufferRect.IsEmpty())
        return;
    // The gain comes first and covers the whole buffer, not just area: the geometry pass fetches
    // pixels from outside area, and these must already be brightened like the rest.
    if (fFlags & kIllumination)
        CorrectIlluminationRGB(buffer, bufferRect, strength);
    if (fFlags & kGeometry)
        CorrectGeometry(buffer, bufferRect, area);
}

// The full chain for an RGB buffer: red and blue are first brought onto green over the whole
// buffer, then CorrectRGB applies gain and geometry. In this order the geometry pass moves
// channels that already coincide.
void CLensCorrection::CorrectRGBArea(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, double strength)
{
    if (!fLensMap || !fLensMap->fCells || !buffer || bufferRect.IsEmpty())
        return;
    if (fFlags & kLateral) {
        const CXRect& b = fLensMap->fColorBounds;
        const int32_t pad = std::max(std::abs(b.fLeft), std::abs(b.fRight)) + 8;
        const int32_t lines = 2 * std::max(std::abs(b.fTop), std::abs(b.fBottom)) + 8;
        const int32_t width = bufferRect.GetWidth();
        CRollBufferRGB window(buffer, width, bufferRect.GetHeight(), pad, lines);
        // Without window rows the colour shift is left out, and the gain and geometry below still
        // run.
        if (window.fRows) {
            fRGBWindow = &window;
            uint16_t** rows = window.fRows;
            for (int32_t y = bufferRect.fTop; y < bufferRect.fBottom; ++y) {
                uint16_t* row = buffer + int64_t(y - bufferRect.fTop) * width * 3;
                // Both channels of a row are taken from the same window position, so the window
                // advances only after the second call.
                CorrectChannelRowRGB(row, rows, bufferRect, y, 0);
                CorrectChannelRowRGB(row, rows, bufferRect, y, 2);
                rows = window.AdvanceLine();
            }
            fRGBWindow = nullptr;
        }
    }
    CorrectRGB(buffer, bufferRect, area, strength);
}

// Corrects a complete, usually reduced image in one go, with one node per pixel and a bilinear
// sample instead of the cubic. Only the fall-off and the geometry flags are looked at. The cache
// mutex is held for the whole run.
void CLensCorrection::ApplyToRGB(uint16_t* image, int32_t width, int32_t height, double strength)
{
    CMutexProtector protector(GetLensMapCacheMutex());
    if (!fLensMap || !fLensMap->fCells || !image || width < 1 || height < 1)
        return;
    const CLensMap& map = *fLensMap;
    const int64_t cells = int64_t(map.GetColumns()) * map.GetRows();
    const int32_t columns = map.GetColumns();
    // The node is counted from the map's first (border) node, as stored images expect.
    auto node = [&](int32_t x, int32_t y) -> const sLensMapCell& {
        // With a ratio of 0.25 and an offset of 31.25 nodes, x = 10 gives 33.75 and so column 33:
        // the node is cut off, not blended. The clamp below keeps the combined index inside the
        // cell array.
        const int64_t index = int64_t(columns) * int32_t(y * fGridRatio + fNodeOffsetY) +
                              int32_t(x * fGridRatio + fNodeOffsetX);
        return map.fCells[size_t(std::clamp<int64_t>(index, 0, cells - 1))];
    };
    const size_t samples = size_t(width) * size_t(height) * 3;
    if (fFlags & kIllumination) {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                // Here the strength is still a percentage: a fall-off of 0.5 at strength 50 gives
                // a gain of 1.25.
                const double gain = node(x, y).fIllum * strength / 100 + 1;
                uint16_t* p = image + (int64_t(y) * width + x) * 3;
                for (int32_t c = 0; c < 3; ++c) {
                    const double v = p[c] * gain;
                    p[c] = v >= 65535.9 ? 65535 : Truncate(v);
                }
            }
    }
    if (fFlags & kGeometry) {
        // Pixels are fetched from neighbours that this loop may already have rewritten, so it
        // reads from a copy. The copy is made after the gain and therefore includes it.
        const std::vector<uint16_t> copy(image, image + samples);
        // Sensor pixels per image pixel, at least 1 so that the division below is defined. With
        // 6000 over 1500 it is 4, and a shift of 8 sensor pixels becomes 2 image pixels.
        const int32_t e = std::max((fCaptureSide > 0 ? fCaptureSide : std::max(map.fWidth, map.fHeight)) /
                                       std::max(width, height),
                                   1);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const sLensMapCell& cell = node(x, y);
                // Stops just short of the last column so that a right-hand neighbour exists: for a
                // width of 100 the limit is 98.999, giving ix = 98 and ix1 = 99.
                const double sx = std::clamp(x + double(cell.fDistortion[0]) / e, 0.0, width - 1.001);
                const double sy = std::clamp(y + double(cell.fDistortion[1]) / e, 0.0, height - 1.001);
                const int32_t ix = std::max(int32_t(sx), 0), iy = std::max(int32_t(sy), 0);
                const double fx = sx - ix, fy = sy - iy;
                const int32_t ix1 = std::min(ix + 1, width - 1), iy1 = std::min(iy + 1, height - 1);
                uint16_t* p = image + (int64_t(y) * width + x) * 3;
                for (int32_t c = 0; c < 3; ++c) {
                    const double a = copy[(size_t(iy) * width + ix) * 3 + c], b = copy[(size_t(iy) * width + ix1) * 3 + c];
                    const double d = copy[(size_t(iy1) * width + ix) * 3 + c],
                                 f = copy[(size_t(iy1) * width + ix1) * 3 + c];
                    p[c] = Truncate(Lerp(Lerp(a, b, fx), Lerp(d, f, fx), fy));
                }
            }
    }
}

// Tells which source pixels are needed to produce destination. The question is put in sensor
// coordinates; without a map the answer is an empty rectangle.
void CLensCorrection::GetSourceRect(CXRect& source, const CXRect& destination) const
{
    if (!fLensMap || !fLensMap->fCells) {
        source = CXRect(0, 0, 0, 0);
        return;
    }
    fLensMap->GetSourceBounds(source, OnSensor(destination));
}

// The largest colour shift in any direction plus 6 pixels for the interpolation: bounds between -3
// and 4 give 10. Without a map only the 6 remain.
int32_t CLensCorrection::GetMarginSize() const
{
    if (!fLensMap)
        return 6;
    const CXRect& b = fLensMap->fColorBounds;
    return std::max({std::abs(b.fLeft), std::abs(b.fTop), std::abs(b.fRight), std::abs(b.fBottom)}) + 6;
}

// Writes bounds only when there is a map, so the caller has to give it a sensible value
// beforehand.
void CLensCorrection::GetAreaBounds(CXRect& bounds, const CXRect& rect) const
{
    if (fLensMap)
        fLensMap->GetAreaBounds(bounds, OnSensor(rect));
}

// As with GetAreaBounds, bounds keeps its old content when there is no map.
void CLensCorrection::GetColorBounds(CXRect& bounds) const
{
    if (fLensMap)
        bounds = fLensMap->fColorBounds;
}

// Corrects a whole image in one call with a temporary correction object. The constructor releases
// the cache mutex before ApplyToRGB takes it again. Returns true in every case, also when no map
// could be built and the image stays as it was.
bool ApplyLensCorrectionRGB(uint16_t* image, int32_t width, int32_t height, int32_t sensorType, CLensInfo* lensInfo,
                            uint32_t flags, float orientation, double strength, int32_t shotCount,
                            int32_t captureWidth, int32_t captureHeight)
{
    const int32_t angle = int32_t(orientation + 0.5f);
    // Stays empty when no capture size is given; the image is then taken to cover the whole
    // sensor.
    CXRect capture;
    if (captureWidth > 0 && captureHeight > 0) {
        // The map is turned to the image's orientation, so for quarter turns the capture's sides
        // are exchanged to match: 270 % 180 is 90. The inner correction makes negative angles work
        // as well.
        if (((angle % 180) + 180) % 180 == 90)
            std::swap(captureWidth, captureHeight);
        capture = CXRect(0, 0, captureWidth, captureHeight);
    }
    CLensCorrection correction(sensorType, lensInfo, flags, width, height, angle, shotCount, capture);
    correction.ApplyToRGB(image, width, height, strength);
    return true;
}
