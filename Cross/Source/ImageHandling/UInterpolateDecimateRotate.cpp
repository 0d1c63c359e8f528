#include "UInterpolateDecimateRotate.h"

#include "UBaseInterpolate.h"
#include "UDebugManager.h"
#include "UGradientInterpolate.h"
#include "UGradientInterpolateSSE2.h"
#include "ULinearDecimationInterpolate.h"
#include "UResultCodes.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace {
constexpr int32_t kSide = kInterpolationTileSide;

// trunc(value) as a fixed-point gain; a value beyond 32 bits (or NaN) saturates instead of
// being undefined.
uint32_t FixedGain(double value)
{
    if (!(value > 0))
        return 0;
    return value >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(value);
}

// One sample through its fixed-point gain; 0 and 1 both enter as 1. A 16-bit sample times a gain
// of at most 65537 fits 32 bits; larger gains take the 64-bit product, so that they saturate at
// 65535 rather than wrap into a dark sample.
template <class tProduct>
inline uint16_t ApplyGain(uint16_t sample, tProduct gain, int32_t shift)
{
    const tProduct v = (tProduct(sample) * gain) >> shift;
    return v <= 1 ? uint16_t(1) : v >= 65535 ? uint16_t(65535) : uint16_t(v);
}

// The geometry of one call in buffer coordinates (relative to the source's top-left).
struct sGeometry {
    int32_t fWidth, fHeight;                    // W and H of the source
    int32_t fColPhase, fRowPhase;               // 1 where the source starts on an odd column or row
    int32_t fCropLeft, fCropTop, fCropRight, fCropBottom;
    int32_t fMargin;
};

// Where pixel (cropLeft, cropTop) goes and how the walk advances, in samples.
struct sWalk {
    ptrdiff_t fStart, fPixelAdvance, fRowAdvance;
};

sWalk DestinationWalk(int16_t rotation, int64_t width, int64_t area, int64_t step)
{
    switch (rotation) {
    case 90:
        return {ptrdiff_t(step * (width - 1)), ptrdiff_t(width * step), ptrdiff_t(-step)};
    case 180:
        return {ptrdiff_t(step * (area - 1)), ptrdiff_t(-step), ptrdiff_t(-width * step)};
    case 270:
        return {ptrdiff_t(step * (area - width)), ptrdiff_t(-width * step), ptrdiff_t(step)};
    default:
        return {0, ptrdiff_t(step), ptrdiff_t(width * step)};
    }
}

// The crop, turned as the walk turns it, must fit rows of the destination's width within its
// area; otherwise a walk would leave the buffer.
bool CropFitsDestination(const sInterpolateDecimateRotateArgs& args, int64_t cropWidth, int64_t cropHeight)
{
    const bool turned = args.fRotation == 90 || args.fRotation == 270;
    const int64_t outWidth = turned ? cropHeight : cropWidth, outHeight = turned ? cropWidth : cropHeight;
    const int64_t width = int64_t(args.fDestinationRect.fRight) - args.fDestinationRect.fLeft;
    const int64_t height = int64_t(args.fDestinationRect.fBottom) - args.fDestinationRect.fTop;
    return width > 0 && height > 0 && outWidth <= width && outHeight * width <= width * height;
}

// Checks what would make the driver read or write outside its buffers. Only a call with pixels
// to write is checked.
int32_t CheckArguments(const sInterpolateDecimateRotateArgs& args, int64_t width, int64_t height)
{
    const int64_t cropWidth = int64_t(args.fCropRect.fRight) - args.fCropRect.fLeft;
    const int64_t cropHeight = int64_t(args.fCropRect.fBottom) - args.fCropRect.fTop;
    if (cropWidth <= 0 || cropHeight <= 0)
        return kNoErr;
    if (width > INT32_MAX || height > INT32_MAX || width * height > int64_t(PTRDIFF_MAX / 2)) {
        DebugMessage("InterpolateDecimateRotate: source of %lld x %lld samples refused", (long long)width,
                     (long long)height);
        return kErrInvalidArgument;
    }
    if (!args.fSource || !args.fDestination || args.fPixelStep < 3) {
        DebugMessage("InterpolateDecimateRotate: source %s, destination %s, %d samples per pixel refused",
                     args.fSource ? "set" : "missing", args.fDestination ? "set" : "missing", args.fPixelStep);
        return kErrInvalidArgument;
    }
    if (!CropFitsDestination(args, cropWidth, cropHeight)) {
        DebugMessage("InterpolateDecimateRotate: crop of %lld x %lld at %d degrees does not fit a destination "
                     "of %d x %d",
                     (long long)cropWidth, (long long)cropHeight, args.fRotation,
                     args.fDestinationRect.fRight - args.fDestinationRect.fLeft,
                     args.fDestinationRect.fBottom - args.fDestinationRect.fTop);
        return kErrInvalidArgument;
    }
    return kNoErr;
}

// Fills the tile with the red-first mosaic from buffer position (rowStart + rowPhase,
// colStart + colPhase), each sample through its colour's gain. Positions past the source's last
// row or column repeat that row or column: they reach only the tile's margin, which is never
// written, and the source may end exactly at its last sample.
template <class tProduct>
void FillTile(uint16_t* tile, const uint16_t* source, const sGeometry& g, const sGainSplit& gains, int32_t rowStart,
              int32_t colStart, int32_t rows, int32_t cols)
{
    const tProduct red = gains.fGain[0], green = gains.fGain[1], blue = gains.fGain[2];
    const int32_t shift = gains.fShift;
    const int64_t w = g.fWidth;
    const int32_t firstColumn = colStart + g.fColPhase;
    // Pairs j, j + 1 whose columns both lie inside the source.
    const int32_t inside = std::clamp((g.fWidth - firstColumn) / 2 * 2, 0, cols);
    for (int32_t i = 0; i < rows; i += 2) {
        const int32_t r = rowStart + i + g.fRowPhase;
        const uint16_t* s0 = source + std::min(r, g.fHeight - 1) * w + firstColumn;
        const uint16_t* s1 = source + std::min(r + 1, g.fHeight - 1) * w + firstColumn;
        uint16_t* t0 = tile + ptrdiff_t(i) * kSide;
        uint16_t* t1 = t0 + kSide;
        int32_t j = 0;
        for (; j < inside; j += 2) {
            t0[j] = ApplyGain(s0[j], red, shift);
            t0[j + 1] = ApplyGain(s0[j + 1], green, shift);
            t1[j] = ApplyGain(s1[j], green, shift);
            t1[j + 1] = ApplyGain(s1[j + 1], blue, shift);
        }
        const int32_t last = g.fWidth - 1 - firstColumn;    // relative to s0; may be negative
        for (; j < cols; j += 2) {
            const int32_t c0 = std::min(j, last), c1 = std::min(j + 1, last);
            t0[j] = ApplyGain(s0[c0], red, shift);
            t0[j + 1] = ApplyGain(s0[c1], green, shift);
            t1[j] = ApplyGain(s1[c0], green, shift);
            t1[j + 1] = ApplyGain(s1[c1], blue, shift);
        }
    }
}

// L' for every luminance: L x outGain truncated, never below 0 and at most 65534.
std::vector<uint16_t> LuminanceTable(double outGain)
{
    std::vector<uint16_t> table(65536);
    for (int32_t l = 0; l < 65536; ++l) {
        const double v = double(l) * outGain;
        table[size_t(l)] = !(v > 0) ? uint16_t(0) : v >= 65534 ? uint16_t(65534) : uint16_t(v);
    }
    return table;
}

inline uint16_t Clip(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

// One pixel's R, G, B from its luminance and chroma; L' from the table when there is one.
inline void RebuildPixel(uint16_t l, int16_t cr, int16_t cb, const uint16_t* lTable, uint16_t* out)
{
    const int32_t lum = lTable ? lTable[l] : std::min<int32_t>(l, 65534);
    const int64_t half = lum >> 1;
    const int64_t red = ((3 * int64_t(cr) - cb + 32768) * half) >> 14;
    const int64_t blue = ((3 * int64_t(cb) - cr + 32768) * half) >> 14;
    const int64_t green = (4 * int64_t(lum) - red - blue) / 2;
    out[0] = Clip(red);
    out[1] = Clip(green);
    out[2] = Clip(blue);
}

// Rebuilds RGB for buffer rows y0..y1 and columns x0..x1 (exclusive) of the tile at
// (rowStart, colStart) and writes it along the walk. The products are formed in 64 bits: chroma
// that a filter moved away from its luminance must clip, not wrap.
void WriteRegion(const sInterpolateDecimateRotateArgs& args, const sGeometry& g, const sWalk& walk,
                 CBaseInterpolate& interpolator, const std::vector<uint16_t>& luminance, int32_t rowStart,
                 int32_t colStart, int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    const uint16_t* lPlane = interpolator.GetLuminance();
    const int16_t* crPlane = interpolator.GetRedChroma();
    const int16_t* cbPlane = interpolator.GetBlueChroma();
    const uint16_t* lTable = luminance.empty() ? nullptr : luminance.data();
    for (int32_t y = y0; y < y1; ++y) {
        const ptrdiff_t t = ptrdiff_t(y - rowStart) * kSide + (x0 - colStart);
        const uint16_t* l = lPlane + t;
        const int16_t* cr = crPlane + t;
        const int16_t* cb = cbPlane + t;
        uint16_t* out = args.fDestination + walk.fStart + ptrdiff_t(x0 - g.fCropLeft) * walk.fPixelAdvance
                        + ptrdiff_t(y - g.fCropTop) * walk.fRowAdvance;
        for (int32_t k = 0, n = x1 - x0; k < n; ++k, out += walk.fPixelAdvance)
            RebuildPixel(l[k], cr[k], cb[k], lTable, out);
    }
}

// WriteRegion for the decimating interpolator, from its cells: each cell's colour is rebuilt
// once and written to the up to four pixels of the region it covers, the same values the
// expanded planes give.
void WriteCells(const sInterpolateDecimateRotateArgs& args, const sGeometry& g, const sWalk& walk,
                CLinearDecimationInterpolate& interpolator, const std::vector<uint16_t>& luminance, int32_t rowStart,
                int32_t colStart, int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    const uint16_t* lTable = luminance.empty() ? nullptr : luminance.data();
    const int32_t firstCell = (x0 - colStart) / 2, cells = (x1 - 1 - colStart) / 2 - firstCell + 1;
    uint16_t rgb[3 * (kSide / 2)];
    int32_t rebuiltRow = -1;
    for (int32_t y = y0; y < y1; ++y) {
        const int32_t cellRow = (y - rowStart) / 2;
        if (cellRow != rebuiltRow) {
            const uint16_t* l = interpolator.GetCellLuminance(cellRow) + firstCell;
            const int16_t* cr = interpolator.GetCellRedChroma(cellRow) + firstCell;
            const int16_t* cb = interpolator.GetCellBlueChroma(cellRow) + firstCell;
            for (int32_t k = 0; k < cells; ++k)
                RebuildPixel(l[k], cr[k], cb[k], lTable, rgb + 3 * k);
            rebuiltRow = cellRow;
        }
        uint16_t* out = args.fDestination + walk.fStart + ptrdiff_t(x0 - g.fCropLeft) * walk.fPixelAdvance
                        + ptrdiff_t(y - g.fCropTop) * walk.fRowAdvance;
        // Column x takes cell (x - colStart) / 2: the first pixel may be the right half of its
        // cell, the last the left half of its.
        int32_t x = x0;
        const uint16_t* cell = rgb;
        auto put = [&] {
            out[0] = cell[0];
            out[1] = cell[1];
            out[2] = cell[2];
            out += walk.fPixelAdvance;
        };
        if (((x - colStart) & 1) != 0 && x < x1) {
            put();
            cell += 3;
            ++x;
        }
        for (; x + 1 < x1; x += 2, cell += 3) {
            put();
            put();
        }
        if (x < x1)
            put();
    }
}
}   // namespace

sGainSplit SplitGains(double exposureGain, double exposureFactor, const double gains[3])
{
    sGainSplit split;
    const double x = exposureGain * std::max({gains[0], gains[1], gains[2]});
    split.fShift = x <= 15.9 ? 12 : x <= 31.9 ? 11 : x <= 63.9 ? 10 : x <= 127.9 ? 9 : 8;
    if (exposureGain * exposureFactor < 1) {
        split.fInGain = 1 / exposureFactor;
        split.fOutGain = exposureGain * exposureFactor;
    } else {
        split.fInGain = exposureGain;
        split.fOutGain = 1;
    }
    const double scale = std::ldexp(1.0, split.fShift);
    for (int32_t c = 0; c < 3; ++c)
        split.fGain[c] = FixedGain(gains[c] * split.fInGain * scale);
    return split;
}

CBaseInterpolate* NewTileInterpolator(double scalePercent, int32_t blackSD, double noiseDivisor)
{
    if (scalePercent != 0 && IsDebugKeySet("AllowLowQuality") && scalePercent < 51)
        return new CLinearDecimationInterpolate(kSide, kSide);
    return NewGradientInterpolator(kSide, kSide, blackSD, noiseDivisor);
}

int32_t InterpolateDecimateRotate(const sInterpolateDecimateRotateArgs& args)
{
    const std::unique_ptr<CBaseInterpolate> interpolator(
        NewTileInterpolator(args.fScalePercent, args.fBlackSD, args.fNoiseDivisor));
    return InterpolateDecimateRotate(args, *interpolator);
}

int32_t InterpolateDecimateRotate(const sInterpolateDecimateRotateArgs& args, CBaseInterpolate& interpolator)
{
    if (!interpolator.IsReady()) {
        DebugMessage("InterpolateDecimateRotate: the interpolator has no work buffers");
        return kErrCaptureOutOfMemory;
    }
    interpolator.fUnfilteredOutput = args.fLevel < 0;
    if (args.fLevel >= 2)
        interpolator.SetFilterLevel(args.fLevel);
    const int32_t margin = interpolator.GetMargin();
    const int64_t width = int64_t(args.fSourceRect.fRight) - args.fSourceRect.fLeft;
    const int64_t height = int64_t(args.fSourceRect.fBottom) - args.fSourceRect.fTop;
    if (height <= 0 || width <= 0)
        return kNoErr;
    if (margin < 0 || 2 * margin >= kSide) {
        DebugMessage("InterpolateDecimateRotate: interpolator margin %d leaves no tile", margin);
        return kErrFailed;
    }
    if (int32_t err = CheckArguments(args, width, height); err != kNoErr)
        return err;

    sGeometry g;
    g.fWidth = int32_t(width);
    g.fHeight = int32_t(height);
    g.fColPhase = args.fSourceRect.fLeft & 1;
    g.fRowPhase = args.fSourceRect.fTop & 1;
    g.fCropLeft = int32_t(std::clamp<int64_t>(int64_t(args.fCropRect.fLeft) - args.fSourceRect.fLeft, INT32_MIN, INT32_MAX));
    g.fCropTop = int32_t(std::clamp<int64_t>(int64_t(args.fCropRect.fTop) - args.fSourceRect.fTop, INT32_MIN, INT32_MAX));
    g.fCropRight = int32_t(std::clamp<int64_t>(int64_t(args.fCropRect.fRight) - args.fSourceRect.fLeft, INT32_MIN, INT32_MAX));
    g.fCropBottom = int32_t(std::clamp<int64_t>(int64_t(args.fCropRect.fBottom) - args.fSourceRect.fTop, INT32_MIN, INT32_MAX));
    g.fMargin = margin;

    const sGainSplit gains = SplitGains(args.fExposureGain, args.fExposureFactor, args.fGains);
    const bool narrow = std::max({gains.fGain[0], gains.fGain[1], gains.fGain[2]}) <= 65537u;
    // Without an out-gain L' is L capped at 65534; a table serves any other.
    const std::vector<uint16_t> luminance = gains.fOutGain == 1 ? std::vector<uint16_t>() : LuminanceTable(gains.fOutGain);
    const int64_t destinationWidth = int64_t(args.fDestinationRect.fRight) - args.fDestinationRect.fLeft;
    const sWalk walk = DestinationWalk(args.fRotation, destinationWidth, int64_t(destinationWidth)
                                       * (int64_t(args.fDestinationRect.fBottom) - args.fDestinationRect.fTop),
                                       args.fPixelStep);
    std::vector<uint16_t> tile(size_t(kSide) * kSide);
    // The decimating interpolator's output is constant over each 2 x 2 cell: it is written cell
    // by cell. Only an interpolator made for this driver's tiles is taken so.
    auto* decimating = dynamic_cast<CLinearDecimationInterpolate*>(&interpolator);
    if (decimating && decimating->GetStride() != kSide)
        decimating = nullptr;
    const int32_t step = kSide - 2 * margin;
    const int32_t range = args.fQueues ? args.fQueues->GetSpan() : 0;
    const int64_t progressScale = width * height / 100 + 1;

    for (int32_t rowStart = 0; rowStart < g.fHeight; rowStart += step) {
        const int32_t rows = (std::min(g.fHeight - rowStart, kSide) + 1) & ~1;
        if (rows <= 2 * margin)
            continue;
        const int32_t y0 = std::max(rowStart + margin, g.fCropTop);
        const int32_t y1 = std::min(rowStart + rows - margin, g.fCropBottom);
        for (int32_t colStart = 0; colStart < g.fWidth; colStart += step) {
            const int32_t cols = (std::min(g.fWidth - colStart, kSide) + 1) & ~1;
            if (cols <= 2 * margin)
                continue;
            if (args.fQueues) {
                const int64_t done = (int64_t(rowStart) * width + colStart) / 100 * range / progressScale;
                args.fQueues->ReportProgress(uint16_t(done));
                if (args.fQueues->IsAborted())
                    return kNoErr;
            }
            const int32_t x0 = std::max(colStart + margin, g.fCropLeft);
            const int32_t x1 = std::min(colStart + cols - margin, g.fCropRight);
            // A tile that writes nothing need not be interpolated.
            if (x0 >= x1 || y0 >= y1)
                continue;
            if (narrow)
                FillTile<uint32_t>(tile.data(), args.fSource, g, gains, rowStart, colStart, rows, cols);
            else
                FillTile<uint64_t>(tile.data(), args.fSource, g, gains, rowStart, colStart, rows, cols);
            if (decimating) {
                decimating->InterpolateCells(tile.data(), cols, rows);
                WriteCells(args, g, walk, *decimating, luminance, rowStart, colStart, x0, x1, y0, y1);
                continue;
            }
            interpolator.Interpolate(tile.data(), cols, rows, (g.fWidth / 2 & ~1) - colStart,
                                     (g.fHeight / 2 & ~1) - rowStart);
            WriteRegion(args, g, walk, interpolator, luminance, rowStart, colStart, x0, x1, y0, y1);
        }
    }
    return kNoErr;
}
