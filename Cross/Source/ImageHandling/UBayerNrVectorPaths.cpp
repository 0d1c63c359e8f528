// The vector paths of the Bayer noise reduction. Both filter the quads the reference filter
// would (rows KY + 2 .. (height - KY - 1) & ~1, columns KX .. (width - KX - 1) & ~1) with the
// vector kernels, 16 columns of a row pair per call, and keep a border band for the reference
// filter at a window of 16 around them:
//   simple path: the whole work copy is rearranged once into the group layout in place, and the
//                kernels run along whole rows straight into the caller's image; the columns at
//                either end of a row whose window would meet a row's end in that layout (a
//                trailing half group, the row before) go through tiles first;
//   tiled path:  tiles of tileW = max(64, 4 KX) columns, and the sample before them, are copied
//                into a small rearranged buffer, filtered into a strip of `step` columns and
//                copied out, never past the last column of the filtered quads. With the
//                one-dimensional mode a second, vertical pass runs the same horizontal kernels
//                over the transposed image.
// With AVX2 the two-dimensional mode of both runs the region filter instead, over the work copy
// as it is, in bands of rows that end where the progress channel is asked; a part group at a
// row's end still goes through tiles.
// Both run the kernels that judge every candidate with its real neighbours (in one dimension
// too), and neither writes a kernel result whose window leaves the row. So a sample's result depends on
// the samples around it only, not on the width, the path or where a group or tile starts: crops
// of one image (the strips of a development) filter their shared samples alike.
#include "UBayerNoiseReduction.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {
constexpr int32_t kBandWindow = 16;
constexpr int32_t kBandFirstRow = 18;
constexpr int32_t kBandFirstColumn = 16;
// Samples of a tile row before the tile's first column: one group, whose last place holds the left
// neighbour of the window's first column.
constexpr int32_t kTileLead = 16;
// The progress channel is asked after every quad row at a multiple of this.
constexpr int32_t kPollRows = 32;

struct sFreeAligned {
    void operator()(uint16_t* p) const { CNoiseReduction::FreeWorkBuffer(p); }
};
typedef std::unique_ptr<uint16_t, sFreeAligned> tAlignedSamples;

// A zeroed 16-byte aligned array of `count` samples.
tAlignedSamples AllocateSamples(int64_t count)
{
    const size_t bytes = (size_t(count) * 2 + 15) & ~size_t(15);
    uint16_t* p = static_cast<uint16_t*>(std::aligned_alloc(16, bytes));
    if (p)
        std::memset(p, 0, bytes);
    return tAlignedSamples(p);
}

int16_t Lane(int32_t value)
{
    // Lanes are signed 16-bit; a threshold beyond them would wrap to a negative one.
    return int16_t(std::min(value, 32767));
}

struct sTileGeometry {
    int32_t fTileW;
    int32_t fStep;
    int32_t fXMaxTile;
};

sTileGeometry TileGeometry(int32_t kx, int32_t width)
{
    const int32_t tileW = std::max(64, 4 * kx);
    const int32_t step = (tileW - 2 * kx) & ~15;
    return {tileW, step, width - step};
}
}   // namespace

sBayerNrVectorThresholds CBayerNoiseReduction::VectorThresholds(double factor) const
{
    int32_t luma = TruncToInt(fLumaThr * 1.2 * factor / 3);
    int32_t channel = TruncToInt(fChannelThr * factor);
    int32_t pattern = TruncToInt(fPatternThr * factor);
    int32_t pattern2 = TruncToInt(fPatternThr2 * factor);
    if (fSignShift && (IsDebugKeySet("NrNoLowThrTest") || (luma > 3 && channel > 3 && pattern > 3 && pattern2 > 3))) {
        luma /= 2;
        channel /= 2;
        pattern /= 2;
        pattern2 /= 2;
    }
    if (IsDebugKeySet("NrForceLowThrTest"))
        luma = channel = pattern = pattern2 = 1;
    sBayerNrVectorThresholds t;
    t.fLuma = Lane(luma);
    t.fChannel = Lane(channel);
    t.fPattern = Lane(pattern);
    t.fPattern2 = Lane(pattern2);
    return t;
}

tBayerNrKernel CBayerNoiseReduction::Kernel(eBayerNrKernelForm form) const
{
    // "noavx2" steps down to the SSE2 kernels (the same samples).
    if (fVectorKernels && IsDebugKeySet("noavx2"))
        return GetBayerNrKernel(form, fSignShift, fIGP, eBayerNrKernelSet::eSSE2);
    return GetBayerNrKernel(form, fSignShift, fIGP, fVectorKernels);
}

void CBayerNoiseReduction::SimdDeinterleave(int32_t firstRow, int32_t endRow, int32_t firstColumn, int32_t endColumn)
{
    if (fWidth % 16 == 0) {
        DeinterleaveGroups(fSrcData, int64_t(fWidth) * fHeight);
    } else {
        for (int32_t y = firstRow; y < endRow; ++y) {
            uint16_t* row = fSrcData + int64_t(y) * fWidth;
            const int32_t count = endColumn - firstColumn;
            DeinterleaveGroups(row + firstColumn, count & ~15);
            if ((count & 15) >= 8)
                DeinterleaveHalfGroup(row + firstColumn + (count & ~15));
        }
    }
    if (GetDebugKeyValue("DumpNr") > 1)
        CGenImage::DumpRawBuffer(fWidth, fHeight, fSrcData, "SimdDeinterleave", 1, -1);
}

bool CBayerNoiseReduction::UseRegionFilter() const
{
    // "noavx2" keeps the SSE2 kernels (the same samples).
    return fVectorKernels && !fOneDim && !fLoopy && !IsDebugKeySet("noavx2") &&
           BayerNrSimpleRegionAvailable(sBayerNrWindow{fKX, fKY});
}

CBayerNoiseReduction::eTileResult CBayerNoiseReduction::RegionLoop(tBayerNrKernel kernel,
                                                                   const sBayerNrVectorThresholds& t, int32_t first,
                                                                   int32_t end, int32_t x0, int32_t x1)
{
    const sBayerNrWindow window{fKX, fKY};
    const int32_t whole = x0 + ((x1 - x0) & ~15);
    const bool wide = BayerNrSimpleRegionWide();
    std::vector<int16_t> workspace;
    try {
        // Bands that end after each quad row the progress channel is asked at, so an abort
        // stops where it stops row by row.
        for (int32_t y = first, bandEnd; y < end; y = bandEnd) {
            bandEnd = std::min(end, ((y + kPollRows - 1) & ~(kPollRows - 1)) + 2);
            BayerNrSimpleRegion2D(window, fSrcData, fImage, fWidth, y, bandEnd, x0, whole, t, fSignShift, fIGP, wide,
                                  workspace);
            const sTileRows rows{y, bandEnd, 2, fKY + 2, 2 * fKY + 3};
            if (TileColumns(kernel, t, rows, whole, x1, x1, false) == eTileResult::eNoMemory)
                return eTileResult::eNoMemory;
            for (int32_t r = y; r < bandEnd; r += 2)
                if (!ContinueAfterRow(r))
                    return eTileResult::eStopped;
        }
    } catch (const std::bad_alloc&) {
        // Whatever was written, the kernels write the same samples again.
        DebugMessage("RegionLoop(): no memory for the region filter's planes");
        return eTileResult::eNoMemory;
    }
    return eTileResult::eDone;
}

void CBayerNoiseReduction::SimpleSIMDRow(tBayerNrKernel kernel, int32_t end, int32_t y, int32_t start,
                                         const sBayerNrVectorThresholds& t)
{
    const sBayerNrWindow window{fKX, fKY};
    const int64_t row = int64_t(y) * fWidth;
    for (int32_t x = start; x < end; x += 16)
        kernel(window, fSrcData + row + x, fImage + row + x, fWidth, fWidth, t);
}

bool CBayerNoiseReduction::SimpleSIMDLoop()
{
    const sBayerNrVectorThresholds t = VectorThresholds(1.0);
    const int32_t wb = (fWidth - 17) & ~1, hb = (fHeight - 17) & ~1;
    const int32_t ye = KernelRowEnd(), xe = KernelColumnEnd();
    bool go = true;
    for (int32_t y = kBandFirstRow; go && fKY + 2 >= 19 && y < fKY + 2; y += 2) {
        FilterReferenceRow(y, kBandFirstColumn, wb, kBandWindow, kBandWindow);
        go = ContinueAfterRow(y);
    }
    for (int32_t y = fKY + 2; go && y < ye; y += 2) {
        if (fKX > 16)
            FilterReferenceRow(y, kBandFirstColumn, fKX, kBandWindow, kBandWindow);
        FilterReferenceRow(y, xe, wb, kBandWindow, kBandWindow);
        go = ContinueAfterRow(y);
    }
    for (int32_t y = std::max(ye, kBandFirstRow); go && y < hb; y += 2) {
        FilterReferenceRow(y, kBandFirstColumn, wb, kBandWindow, kBandWindow);
        go = ContinueAfterRow(y);
    }
    if (!go)
        return true;

    // The groups whose windows lie in whole groups of the rearranged rows. A row that ends in a
    // half group leaves the first group of the next row (its left neighbours) and the groups that
    // reach the half group (its odd samples are lost in that layout, and the rest of the group
    // is the next row); those columns, and the part of the last group past the filtered quads,
    // are filtered through tiles of the work copy before it is rearranged.
    const int32_t whole = fWidth & ~15;
    const int32_t first = fWidth % 16 == 0 ? fKX : fKX + 16;
    int32_t last = first;
    while (last + 16 <= xe && (fWidth % 16 == 0 || last + fKX + 16 < whole))
        last += 16;
    const tBayerNrKernel kernel = Kernel(eBayerNrKernelForm::eSimpleTwoDim);
    const sTileRows rows{fKY + 2, ye, 2, fKY + 2, 2 * fKY + 3};
    const eTileResult edges = last > first ? TileColumns(kernel, t, rows, fKX, first, xe, false)
                                           : TileColumns(kernel, t, rows, fKX, xe, xe, false);
    if (edges == eTileResult::eNoMemory)
        return false;
    if (last > first && last < xe && TileColumns(kernel, t, rows, last, xe, xe, false) == eTileResult::eNoMemory)
        return false;
    if (last <= first)
        return true;

    if (UseRegionFilter()) {
        const eTileResult region = RegionLoop(kernel, t, fKY + 2, ye, first, last);
        if (region != eTileResult::eNoMemory)
            return true;
    }
    SimdDeinterleave(0, fHeight, 0, fWidth);
    for (int32_t y = fKY + 2; y < ye; y += 2) {
        SimpleSIMDRow(kernel, last, y, first, t);
        if (!ContinueAfterRow(y))
            break;
    }
    return true;
}

int32_t CBayerNoiseReduction::KernelRowEnd() const
{
    return (fHeight - 1 - fKY) & ~1;
}

int32_t CBayerNoiseReduction::KernelColumnEnd() const
{
    return (fWidth - 1 - fKX) & ~1;
}

uint16_t* CBayerNoiseReduction::CopyTile(int32_t x, int32_t c, int32_t tileW, int32_t n, uint16_t* tile,
                                         int32_t y) const
{
    const int64_t total = int64_t(fWidth) * fHeight;
    const int32_t stride = tileW + 16 + kTileLead;
    for (int32_t i = 0; i < n; ++i) {
        uint16_t* lead = tile + int64_t(i) * stride;
        uint16_t* out = lead + kTileLead;
        const int64_t from = int64_t(y - c + i) * fWidth + x - fKX;
        // Columns outside the width come from the neighbouring rows; outside the work copy (the
        // first and last rows of a narrow image) there is nothing, and 0x7FFF fails every test.
        // Of the group before the tile the kernels read only its last sample, the left neighbour
        // of the window's first column, which the group layout keeps in its last place.
        if (from >= 1 && from + tileW < total) {
            std::memcpy(out, fSrcData + from, size_t(tileW + 1) * 2);
            lead[kTileLead - 1] = fSrcData[from - 1];
        } else {
            for (int32_t k = -1; k <= tileW; ++k)
                out[k] = from + k >= 0 && from + k < total ? fSrcData[from + k] : 0x7FFF;
        }
        DeinterleaveGroups(out, tileW);
    }
    return tile + int64_t(c) * stride + kTileLead;
}

void CBayerNoiseReduction::TileRow(tBayerNrKernel kernel, int32_t tileW, int32_t step, const uint16_t* tileRow,
                                   const sBayerNrVectorThresholds& t, uint16_t* strip) const
{
    const sBayerNrWindow window{fKX, fKY};
    for (int32_t g = 0; g < step; g += 16)
        kernel(window, tileRow + fKX + g, strip + g, tileW + 16 + kTileLead, step, t);
}

void CBayerNoiseReduction::PutStrip(const uint16_t* strip, int32_t step, int32_t y, int32_t x, int32_t count)
{
    uint16_t* row = fImage + int64_t(y) * fWidth + x;
    std::memcpy(row, strip, size_t(count) * 2);
    std::memcpy(row + fWidth, strip + step, size_t(count) * 2);
}

void CBayerNoiseReduction::TileRows(tBayerNrKernel kernel, int32_t tileW, int32_t step, const uint16_t* tileRow,
                                    const sBayerNrVectorThresholds& t, uint16_t* strip, int32_t r, int32_t y, int32_t x,
                                    int32_t count)
{
    const int32_t stride = tileW + 16 + kTileLead;
    for (int32_t k = 0; k < r; k += 2) {
        TileRow(kernel, tileW, step, tileRow + int64_t(k) * stride, t, strip);
        PutStrip(strip, step, y + k, x, count);
    }
}

CBayerNoiseReduction::eTileResult CBayerNoiseReduction::TileColumns(tBayerNrKernel kernel,
                                                                    const sBayerNrVectorThresholds& t,
                                                                    const sTileRows& rows, int32_t x0, int32_t x1,
                                                                    int32_t clip, bool poll)
{
    if (x0 >= x1 || rows.fFirst >= rows.fEnd)
        return eTileResult::eDone;
    const sTileGeometry geometry = TileGeometry(fKX, fWidth);
    const int32_t tileW = geometry.fTileW, step = geometry.fStep;
    tAlignedSamples tile = AllocateSamples(int64_t(rows.fTileRows) * (tileW + 16 + kTileLead));
    tAlignedSamples strip = AllocateSamples(2 * int64_t(step));
    if (!tile || !strip) {
        DebugMessage("SIMDTileLoop(): no memory for a tile of %d x %d", tileW, rows.fTileRows);
        return eTileResult::eNoMemory;
    }
    for (int32_t y = rows.fFirst; y < rows.fEnd; y += rows.fStep) {
        for (int32_t x = x0; x < x1; x += step) {
            const int32_t count = std::min(step, clip - x);
            const uint16_t* tileRow = CopyTile(x, rows.fAbove, tileW, rows.fTileRows, tile.get(), y);
            if (rows.fStep > 2) {
                TileRows(kernel, tileW, step, tileRow, t, strip.get(), rows.fStep, y, x, count);
            } else {
                TileRow(kernel, tileW, step, tileRow, t, strip.get());
                PutStrip(strip.get(), step, y, x, count);
            }
        }
        if (poll && !ContinueAfterRow(y))
            return eTileResult::eStopped;
    }
    return eTileResult::eDone;
}

bool CBayerNoiseReduction::SIMDTileLoop()
{
    const sTileGeometry geometry = TileGeometry(fKX, fWidth);
    const int32_t xMaxTile = geometry.fXMaxTile;
    if (xMaxTile <= 0) {
        DebugMessage("SIMDTileLoop(): xMaxTile=%d", xMaxTile);
        return false;
    }
    const sBayerNrVectorThresholds t = VectorThresholds(1.0);
    const int32_t c = fOneDim ? 4 : fKY + 2;
    const int32_t n = fLoopy ? 2 * fKY + 7 : fOneDim ? 7 : 2 * fKY + 3;
    // The tiles end where the reference filter's quads do: a kernel result further right would
    // read past the row's end.
    const int32_t xEnd = KernelColumnEnd();

    // Bands: only the rows beside the tiles poll the channel.
    const int32_t wb = (fWidth - 17) & ~1, hb = (fHeight - 17) & ~1;
    const int32_t ht = KernelRowEnd();
    bool go = true;
    if (!fOneDim && fKY + 2 >= 19)
        for (int32_t y = kBandFirstRow; y < fKY + 2; y += 2)
            FilterReferenceRow(y, kBandFirstColumn, wb, kBandWindow, kBandWindow);
    if (ht >= 19)
        for (int32_t y = kBandFirstRow; go && y < ht; y += 2) {
            if (fKX >= 17)
                FilterReferenceRow(y, kBandFirstColumn, fKX, kBandWindow, kBandWindow);
            FilterReferenceRow(y, xEnd, wb, kBandWindow, kBandWindow);
            go = ContinueAfterRow(y);
        }
    if (!go)
        return true;
    for (int32_t y = std::max(ht, kBandFirstRow); y < hb; y += 2)
        FilterReferenceRow(y, kBandFirstColumn, wb, kBandWindow, kBandWindow);

    const tBayerNrKernel kernel =
        Kernel(fOneDim ? eBayerNrKernelForm::eSimpleOneDim : eBayerNrKernelForm::eSimpleTwoDim);
    const int32_t rowStep = !fLoopy ? 2 : fOneDim ? 2 * fKY + 2 : 6;
    // The one-dimensional kernel reads one row above and two below its pair, so its first pass
    // runs as far down as the vertical pass does; stopping where the two-dimensional window must
    // would leave unfiltered rows that the vertical pass reads a window's height away.
    const int32_t end = fLoopy ? (fHeight - n + 4) & ~1 : fOneDim ? fHeight - 2 : ht;
    const sTileRows rows{fOneDim ? 4 : fKY + 2, end, rowStep, c, n};
    eTileResult tiles = eTileResult::eNoMemory;
    if (UseRegionFilter())
        tiles = RegionLoop(kernel, t, rows.fFirst, end, fKX, xEnd);
    if (tiles == eTileResult::eNoMemory)
        tiles = TileColumns(kernel, t, rows, fKX, xEnd, xEnd, true);
    if (tiles == eTileResult::eNoMemory)
        return false;
    if (tiles == eTileResult::eStopped || !fOneDim)
        return true;

    // The vertical pass: the same horizontal kernels over the transposed image.
    std::unique_ptr<CGenImage> transposed(fMosaic->Transpose(CGenImage::eAllocateUninitialised, nullptr));
    if (!transposed || !transposed->fBuffer) {
        DebugMessage("SIMDTileLoop(): no memory for the transposed image of %d x %d", fWidth, fHeight);
        return false;
    }
    bool result;
    {
        CBayerNoiseReduction vertical(*this, static_cast<uint16_t*>(transposed->fBuffer), fHeight, fWidth);
        vertical.fVectorKernels = fVectorKernels;
        result = vertical.SIMDTileLoop_1D();
    }
    std::unique_ptr<CGenImage> back(transposed->Transpose(CGenImage::eWrapBuffer, fImage));
    return result;
}

bool CBayerNoiseReduction::SIMDTileLoop_1D()
{
    if (!fSrcData || !fImage)
        return false;
    CopyToWork();
    if (!fSignShift) {
        const int64_t samples = fSrcBytes / 2;
        for (int64_t i = 0; i < samples; ++i)
            fSrcData[i] = uint16_t(std::min<int32_t>(fSrcData[i], fTruncLevel));
    }
    const sBayerNrVectorThresholds t = VectorThresholds(0.6);
    const sTileGeometry geometry = TileGeometry(fKX, fWidth);
    const int32_t xMaxTile = geometry.fXMaxTile;
    if (xMaxTile <= 0) {
        DebugMessage("SIMDTileLoop_1D(): xMaxTile=%d", xMaxTile);
        return false;
    }
    const tBayerNrKernel kernel = Kernel(eBayerNrKernelForm::eSimpleOneDim);
    const int32_t xEnd = KernelColumnEnd();
    const int32_t pv = (fHeight - 2 * fKY + 1) & ~1;
    int32_t y = 4;
    if (pv > 4) {
        // An abort stops this loop only: the rows left to the single-row loop still run.
        const sTileRows rows{4, pv, 2 * fKY - 2, 4, 2 * fKY + 3};
        if (TileColumns(kernel, t, rows, fKX, xEnd, xEnd, true) == eTileResult::eNoMemory)
            return false;
        y = pv;
    }
    const sTileRows rest{y, fHeight - 2, 2, 4, 7};
    return TileColumns(kernel, t, rest, fKX, xEnd, xEnd, false) != eTileResult::eNoMemory;
}
