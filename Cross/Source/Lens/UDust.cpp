/*
 * Evens out round spots in a 16-bit RGB buffer: each spot's square is copied and turned into
 * luminance, the level expected inside its circle is estimated from the pixels around it, and the
 * square is multiplied by expected over observed. CDust holds the wrapped buffer and a weight map
 * that its steps share, so ComputeRingLevels has to store the levels before ComputeRadialGain or
 * FillSmoothSurface reads them. The steps before ApplyGain work on copies, so a point dropped
 * midway leaves the buffer as it was. The free functions supply the resampling, filtering, line
 * and circle geometry, rotations and text dumps.
 */
#include "UDust.h"

#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UDustPoint.h"
#include "UGenImage.h"
#include "URawCrop.h"
#include "UResize.h"
#include "UResultCodes.h"
#include "USensorArea.h"
#include "UWeightMap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {
constexpr int32_t kMaxReducedSide = 1024;
constexpr double kSinglePrecision12 = double(1.2f);   // the region's factor as stored in single precision

// Pixel, SetAll and the loops below assume exactly this layout, so public operations test it
// before they touch a sample.
bool IsRgb16(const CGenImage& image)
{
    return image.fBuffer && image.fChannels == 3 && image.fElemsize == 2 && image.fWidth > 0 && image.fHeight > 0;
}

bool CheckRgb16(const CGenImage& image, const char* caller)
{
    if (IsRgb16(image))
        return true;
    DebugMessage("%s: not a 16-bit RGB image (%d x %d, %d channels)", caller, image.fWidth, image.fHeight,
                 image.fChannels);
    return false;
}

bool CheckSameSize(const CGenImage& first, const CGenImage& second, const char* caller)
{
    // The kind is tested before the size, and the first failure ends the test, so one bad call
    // logs one line. Equal sizes are all it promises; a square shape is not checked.
    if (!CheckRgb16(first, caller) || !CheckRgb16(second, caller))
        return false;
    if (first.fWidth == second.fWidth && first.fHeight == second.fHeight)
        return true;
    DebugMessage("%s: sizes differ (%d x %d, %d x %d)", caller, first.fWidth, first.fHeight, second.fWidth,
                 second.fHeight);
    return false;
}

// No bounds check here: callers guarantee x and y. Rows are stepped in bytes because they may be
// padded, and in 64 bits so that a large image does not overflow. With 198-byte rows, pixel (3, 2)
// starts at byte 2 x 198 + 3 x 3 x 2 = 414.
uint16_t* Pixel(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes) +
           int64_t(x) * image.fChannels;
}

// A level truncated into a sample; a level that is not a number gives 0.
uint16_t ToSample(double level)
{
    // Written as a negation so that not-a-number lands here too; converting it, or a value out of
    // range, to an integer would be undefined. Otherwise the fraction is dropped: 312.9 gives 312.
    if (!(level > 0))
        return 0;
    return level >= 65535.0 ? 65535 : uint16_t(level);
}

void SetAll(uint16_t* pixel, uint16_t value)
{
    pixel[0] = pixel[1] = pixel[2] = value;
}

// Goes row by row because the two images may have different row lengths in bytes. The caller must
// have checked both with CheckSameSize.
void CopyPixels(const CGenImage& source, CGenImage& destination)
{
    for (int32_t y = 0; y < source.fHeight; ++y)
        std::copy_n(Pixel(source, 0, y), size_t(source.fWidth) * 3, Pixel(destination, 0, y));
}

// Takes 64-bit coordinates so that callers can add an offset to a position before the test without
// overflow.
bool IsInside(const CGenImage& image, int64_t x, int64_t y)
{
    return x >= 0 && y >= 0 && x < image.fWidth && y < image.fHeight;
}

// A straight line of level against position through two crossings.
struct sLineFit {
    // Stays false for lines that never met the circle, which is how InterpolateLines tells an
    // unused entry from a fitted one.
    bool fValid = false;
    double fPosition = 0;
    double fLevel = 0;
    double fSlope = 0;

    double At(double position) const { return fLevel + (position - fPosition) * fSlope; }
};

// crossings holds x1, y1, x2, y2, while p1 and p2 are the same two points measured along the line
// in whatever unit the caller later passes to At. Means of 1000 at position 10 and 1400 at
// position 30 give a slope of 20, so At(15) is 1100.
sLineFit FitCrossings(const CGenImage& source, const double crossings[4], double p1, double p2)
{
    sLineFit fit;
    const double level1 = Mean3x3(source, int32_t(crossings[0]), int32_t(crossings[1]));
    const double level2 = Mean3x3(source, int32_t(crossings[2]), int32_t(crossings[3]));
    fit.fValid = true;
    fit.fPosition = p1;
    // Coinciding crossings would divide by zero below. The slope stays 0, so the line has one
    // constant level.
    if (std::fabs(p2 - p1) < 1e-9) {   // a tangent line: one crossing
        fit.fLevel = (level1 + level2) / 2;
        return fit;
    }
    fit.fLevel = level1;
    fit.fSlope = (level2 - level1) / (p2 - p1);
    return fit;
}

// Crossings of a row, column or diagonal given as a point and a slope that meet the circle; false
// when it misses. The crossing coordinates must be finite for the truncation to integers.
bool Cross(double x0, double y0, double slope, bool vertical, double centre, double radius, double crossings[4])
{
    // The one centre value serves both axes, so the circle sits on the diagonal of the image, as
    // it does in a square one.
    if (IntersectLineCircle(x0, y0, slope, vertical, centre, centre, radius, crossings) == 0)
        return false;
    for (int32_t k = 0; k < 4; ++k)
        if (!std::isfinite(crossings[k]))
            return false;
    return true;
}

// No separator is put between folder and leaf, so GetDumpFolder has to supply it.
bool WriteDump(const std::string& leaf, const std::string& text)
{
    CDumpFile file(GetDumpFolder() + leaf);
    if (!file.Get())
        return false;
    std::fputs(text.c_str(), file.Get());
    return file.Commit();
}

// The format may hold one or two %d and nothing else; with one, b is passed but ignored. Text
// beyond 95 characters would be cut off.
std::string Formatted(const char* format, int32_t a, int32_t b = 0)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// The integer mean of channel c over three samples.
int32_t Mean3(const uint16_t* a, const uint16_t* b, const uint16_t* c, int32_t channel)
{
    // Widened first, since three samples can add up to 196605. The division truncates: 10, 11 and
    // 11 give 10.
    return (int32_t(a[channel]) + b[channel] + c[channel]) / 3;
}

bool CanDump(const CGenImage& image, int32_t channel, const char* caller)
{
    return CheckRgb16(image, caller) && channel >= 0 && channel < image.fChannels;
}

// The two turn tables: the box turn and the sensor turn differ at 90 and 270 degrees.
int32_t RotateInBox(CXPoint& point, int32_t width, int32_t height, int32_t angle, bool sensorTable)
{
    // Both old coordinates are saved first because each new one is computed from the other axis.
    const int32_t x = point.fX;
    const int32_t y = point.fY;
    // The remainder keeps the sign of the angle: 450 is handled as 90, but -90 matches no case and
    // fails.
    switch (angle % 360) {
    case 0:
        return 0;
    // Coordinates count from edge to edge, so 0 turns into the full width, not width - 1. In a box
    // of 100 x 60 the point (10, 20) goes to (20, 90) by the box table and to (80, 10) by the
    // sensor table.
    case 90:
        point.fX = sensorTable ? width - y : y;
        point.fY = sensorTable ? x : width - x;
        return 0;
    case 180:
        point.fX = width - x;
        point.fY = height - y;
        return 0;
    case 270:
        point.fX = sensorTable ? y : height - y;
        point.fY = sensorTable ? height - x : x;
        return 0;
    default:
        return kErrFailed;
    }
}
}   // namespace

// ---- The remover ----

CDust::CDust(const CXRect& rect, uint16_t* buffer)
    : fWeightMap(std::make_unique<CWeightMap>(kPointCount, kGridSize)), fOrigin(rect.fLeft, rect.fTop)
{
    // Taken in 64 bits because the difference of two 32-bit edges can overflow. An unusable
    // rectangle or a missing buffer gives an empty image around no buffer, the case GetRegion
    // tests first, so both variants then skip every point.
    const int64_t width = int64_t(rect.fRight) - rect.fLeft;
    const int64_t height = int64_t(rect.fBottom) - rect.fTop;
    const bool usable = buffer && width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX;
    fImage = std::make_unique<CGenImage>(usable ? int32_t(width) : 0, usable ? int32_t(height) : 0, 3,
                                         CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, usable ? buffer : nullptr, -1);
}

// Defined here, where CWeightMap and CGenImage are complete; the header only declares them, and
// unique_ptr needs the full types to delete them.
CDust::~CDust() = default;

bool CDust::GetRegion(const CDustPoint& point, CXRect& region) const
{
    if (!fImage->fBuffer || !std::isfinite(point.X) || !std::isfinite(point.Y) || !std::isfinite(point.Radius))
        return false;
    // Every value is checked in double precision before it becomes an integer.
    const double reach = point.Radius * kSinglePrecision12;
    // Bounds the value on both sides before the conversion to an integer, so a huge or strongly
    // negative radius never reaches the cast.
    if (reach >= fImage->fWidth || reach >= fImage->fHeight || reach <= -1)
        return false;
    const int64_t h = int64_t(reach) + 1;
    // Points share the coordinate system of the rectangle given to the constructor; subtracting
    // its corner makes them buffer positions. Radius 50 at x = 100.7 with the corner at 0 gives h
    // = 61 and columns 39 to 160, a side of 122.
    const double x = std::trunc(point.X) - fOrigin.fX;
    const double y = std::trunc(point.Y) - fOrigin.fY;
    if (h < 1 || x - h < 0 || y - h < 0 || x + h > fImage->fWidth || y + h > fImage->fHeight)
        return false;
    region = CXRect(int32_t(x - h), int32_t(y - h), int32_t(x + h), int32_t(y + h));
    return true;
}

int32_t CDust::GetReducedSide(int32_t side, double amount)
{
    // Amount 0 has a size of its own; the formula would give only a sixtieth of the side.
    if (amount == 0)
        return 17;
    // A side of 122 with amount 10 gives 122 x 0.25 = 30.5, so 30. An amount that is not a number
    // fails the next test and gives 3.
    const double u = side * (amount * 0.02333333333333333 + 0.01666666666666667);
    if (!(u >= 4))
        return 3;
    return u >= kMaxReducedSide ? kMaxReducedSide : int32_t(u);
}

// Callers overwrite the result with luminance and gains while fImage must keep its colours for
// ApplyGain, so the image has to own its pixels. They also hand its raw buffer to ResampleRGB16,
// which expects rows without gaps.
std::unique_ptr<CGenImage> CDust::CopyRegion(const CXRect& region) const
{
    auto copy = std::make_unique<CGenImage>(region.fLeft, region.GetWidth(), region.fTop, region.GetHeight(), *fImage);
    if (!copy->fBuffer)
        return nullptr;
    return copy;
}

// Only channel 1 of gain counts, at positions relative to the region, and unit is the stored value
// that means no change. One factor for all three channels keeps their proportions until one clips:
// a gain of 1250 in units of 1000 takes 40000 to 50000, but 60000 to the limit of 65535.
void CDust::ApplyGain(const CXRect& region, const CGenImage& gain, double unit)
{
    for (int32_t y = region.fTop; y < region.fBottom; ++y)
        for (int32_t x = region.fLeft; x < region.fRight; ++x) {
            const double factor = Pixel(gain, x - region.fLeft, y - region.fTop)[1] / unit;
            uint16_t* pixel = Pixel(*fImage, x, y);
            for (int32_t c = 0; c < 3; ++c) {
                const double value = pixel[c] * factor;
                pixel[c] = value >= 65535.0 ? 65535 : uint16_t(value);
            }
        }
}

int32_t CDust::RemoveDustRadial(const std::vector<CDustPoint>& points)
{
    // Each point copies its square only when its turn comes, so where squares overlap, a later
    // point starts from pixels already corrected by the earlier ones.
    for (const CDustPoint& point : points) {
        CXRect region;
        if (!GetRegion(point, region))
            continue;
        std::unique_ptr<CGenImage> copy = CopyRegion(region);
        if (!copy)
            continue;
        const int32_t side = region.GetWidth();
        const int32_t reduced = GetReducedSide(side, point.Amount);
        CGenImage small(reduced, reduced, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
        CGenImage grid(kGridSize, kGridSize, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
        if (!small.fBuffer || !grid.fBuffer)
            continue;
        auto* copyPixels = static_cast<uint16_t*>(copy->fBuffer);
        // Going through the reduced size first discards fine structure, and the point's Amount
        // sets how much: the smaller the reduced side, the smoother the grid and the gain made
        // from it.
        ResampleRGB16(copyPixels, static_cast<uint16_t*>(small.fBuffer), side, side, reduced, reduced);
        ResampleRGB16(static_cast<const uint16_t*>(small.fBuffer), static_cast<uint16_t*>(grid.fBuffer), reduced,
                      reduced, kGridSize, kGridSize);
        // The order matters: the ring levels are read from channel 1 of the luminance, and
        // ComputeRadialGain then overwrites that channel with the gain while dividing by channel
        // 0.
        MakeLuminance(grid);
        ComputeRingLevels(grid);
        ComputeRadialGain(grid);
        // The copy is reused as the gain map at full size. Its channels 0 and 2 carry enlarged
        // luminance, which ApplyGain does not look at.
        ResampleRGB16(static_cast<const uint16_t*>(grid.fBuffer), copyPixels, kGridSize, kGridSize, side, side);
        ApplyGain(region, *copy, 1000.0);
    }
    return 0;
}

int32_t CDust::RemoveDustPoints(const std::vector<CDustPoint>& points)
{
    for (const CDustPoint& point : points)
        RemoveDustPoint(point);
    return 0;
}

void CDust::RemoveDustPoint(const CDustPoint& point)
{
    CXRect region;
    if (!GetRegion(point, region))
        return;
    std::unique_ptr<CGenImage> q = CopyRegion(region);
    if (!q)
        return;
    const int32_t side = region.GetWidth();
    // The side is always 2h, so halving it is exact and gives the centre row and column.
    const int32_t h = side / 2;
    // These three run before MakeLuminance and so show the middle colour channel of the untouched
    // square.
    DumpVerticalLine(*q, h, 1);
    DumpHorizontalLine(*q, h, 1);
    DumpHorizontalLines(*q, 1);

    MakeLuminance(*q);
    q->DumpRaw("aCrop");

    // u becomes the observed side of the ratio: luminance with fine detail taken out by a median.
    // It is copied now because q is overwritten further down.
    CGenImage u(*q, CGenImage::eAllocateCopy);
    RemoveDetail(u);
    u.DumpRaw("anUndetailedCrop");

    CGenImage s(*q, CGenImage::eAllocateCopy);
    // Must read q while it still holds luminance. s starts as a copy of q, so the pixels
    // InterpolateRadial never visits hold luminance as well.
    InterpolateRadial(*q, s);

    CGenImage grid(kGridSize, kGridSize, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!u.fBuffer || !s.fBuffer || !grid.fBuffer)
        return;
    auto* qPixels = static_cast<uint16_t*>(q->fBuffer);
    // From here q changes its role: its luminance is reduced to the grid, the circle is filled
    // from the ring levels, and the enlarged result replaces q as the weight-map surface.
    ResampleRGB16(qPixels, static_cast<uint16_t*>(grid.fBuffer), side, side, kGridSize, kGridSize);
    ComputeRingLevels(grid);
    FillSmoothSurface(grid);
    ResampleRGB16(static_cast<const uint16_t*>(grid.fBuffer), qPixels, kGridSize, kGridSize, side, side);
    s.DumpRaw("SmoothSurfaceCrop");
    q->DumpRaw("WeightedSmoothSurfaceCrop");

    // s ends up as the expected surface: the weight-map surface near the centre, passing into the
    // radial interpolation towards the rim.
    BlendRadial(*q, s);
    s.DumpRaw("RadialBlended");

    // Outside both the square that RemoveDetail filters and the circle that InterpolateRadial
    // fills, u and s hold the same luminance. The ratio is then exactly 8000, and ApplyGain leaves
    // those pixels unchanged.
    ComputeGainRatio(u, s);
    // The second call filters the gain map, not the picture, so single outlying ratios do not
    // reach the buffer.
    RemoveDetail(u);
    u.DumpRaw("GAINMAP");

    ApplyGain(region, u, 8000.0);
}

bool CDust::IsGrid(const CGenImage& grid, const char* caller) const
{
    if (!CheckRgb16(grid, caller))
        return false;
    if (grid.fWidth == fWeightMap->GetGridWidth() && grid.fHeight == fWeightMap->GetGridHeight())
        return true;
    DebugMessage("%s: a %d x %d image is not the %d x %d grid", caller, grid.fWidth, grid.fHeight,
                 fWeightMap->GetGridWidth(), fWeightMap->GetGridHeight());
    return false;
}

void CDust::ComputeRingLevels(const CGenImage& grid)
{
    if (!IsGrid(grid, "CDust::ComputeRingLevels"))
        return;
    // The record form reads packed rows; an image with wider rows goes through a packed copy.
    if (grid.fRowBytes == grid.fWidth * 6) {
        ComputeRingLevels(static_cast<const uint16_t*>(grid.fBuffer), grid.fWidth, grid.fHeight);
        return;
    }
    std::vector<uint16_t> packed(size_t(grid.fWidth) * size_t(grid.fHeight) * 3);
    for (int32_t y = 0; y < grid.fHeight; ++y)
        std::copy_n(Pixel(grid, 0, y), size_t(grid.fWidth) * 3, packed.data() + size_t(y) * grid.fWidth * 3);
    ComputeRingLevels(packed.data(), grid.fWidth, grid.fHeight);
}

void CDust::ComputeRingLevels(const uint16_t* pixels, int32_t width, int32_t height)
{
    const int32_t count = fWeightMap->GetPointCount();
    if (!pixels || count == 0 || width != fWeightMap->GetGridWidth() || height != fWeightMap->GetGridHeight()) {
        DebugMessage("CDust::ComputeRingLevels: a %d x %d record is not the %d x %d grid", width, height,
                     fWeightMap->GetGridWidth(), fWeightMap->GetGridHeight());
        return;
    }
    // For the 33-wide grid a is 16.5 and the squared distance must lie strictly between 189.06 and
    // 272.25. In row 16, column 2 (210.5) is in the ring, while column 0 (272.5) is outside it and
    // column 3 (182.5) is inside the inner circle.
    const double a = width / 2.0;
    const double inner = (a / 1.2) * (a / 1.2);
    std::vector<double> sums(size_t(count), 0.0);
    std::vector<int32_t> counts(size_t(count), 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double d2 = (x - a) * (x - a) + (y - a) * (y - a);
            if (!(inner < d2 && d2 < a * a))
                continue;
            const float* weights = fWeightMap->GetWeights(x, y);
            int32_t best = 0;
            for (int32_t k = 1; k < count; ++k)
                if (weights[k] > weights[best])
                    best = k;
            sums[size_t(best)] += pixels[(int64_t(y) * width + x) * 3 + 1];
            ++counts[size_t(best)];
        }
    // Every point is set on each call, also those without pixels, so no level from an earlier spot
    // can leak into this one.
    for (int32_t k = 0; k < count; ++k)
        fWeightMap->SetLevel(k, counts[size_t(k)] ? float(sums[size_t(k)]) / float(counts[size_t(k)])
                                                  : std::numeric_limits<float>::quiet_NaN());
}

// Needs a grid that went through MakeLuminance, and levels from ComputeRingLevels for the same
// spot. A weighted level of 30000 over a luminance of 24000 gives the ratio 1.25, stored as 1250.
void CDust::ComputeRadialGain(CGenImage& grid) const
{
    if (!IsGrid(grid, "CDust::ComputeRadialGain"))
        return;
    const double a = grid.fWidth / 2.0;
    const double inner = (a / 1.2) * (a / 1.2);
    for (int32_t y = 0; y < grid.fHeight; ++y)
        for (int32_t x = 0; x < grid.fWidth; ++x) {
            uint16_t* pixel = Pixel(grid, x, y);
            if (!((x - a) * (x - a) + (y - a) * (y - a) < inner)) {
                pixel[1] = 1000;
                continue;
            }
            // A zero luminance gives an infinite ratio or not a number; both take the cap.
            const float ratio = fWeightMap->WeightedLevel(x, y) / float(pixel[0]);
            pixel[1] = ratio < 4.0f ? uint16_t(ratio * 1000.0f) : 4000;
        }
}

// Pixels outside the circle keep the resampled luminance, so after enlarging, the surface runs
// into observed values at the rim. A weighted level that is not a number is stored as 0 by
// ToSample.
void CDust::FillSmoothSurface(CGenImage& grid, bool wider) const
{
    if (!IsGrid(grid, "CDust::FillSmoothSurface"))
        return;
    const double a = grid.fWidth / 2.0;
    const double radius = wider ? 1.1 * a / 1.2 : a / 1.2;
    for (int32_t y = 0; y < grid.fHeight; ++y)
        for (int32_t x = 0; x < grid.fWidth; ++x)
            if ((x - a) * (x - a) + (y - a) * (y - a) < radius * radius)
                SetAll(Pixel(grid, x, y), ToSample(fWeightMap->WeightedLevel(x, y)));
}

int32_t RemoveDustWithSurfaceModel(sRawCrop* crop, uint16_t* buffer)
{
    if (!crop || !buffer)
        return kErrFailed;
    // Wraps the buffer rather than copying it, so corrections appear directly in the caller's
    // pixels. The buffer must therefore cover the whole crop rectangle with packed rows of three
    // samples.
    CDust dust(crop->fCropRect, buffer);
    dust.RemoveDustPoints(crop->fDustPoints);
    return 0;
}

// ---- Image operations ----

void ResampleRGB16(const uint16_t* source, uint16_t* destination, int32_t sourceWidth, int32_t sourceHeight,
                   int32_t destinationWidth, int32_t destinationHeight)
{
    if (!source || !destination || sourceWidth < 1 || sourceHeight < 1 || destinationWidth < 1 || destinationHeight < 1)
        return;
    CResize resize(uint32_t(sourceWidth), uint32_t(sourceHeight), uint32_t(destinationWidth),
                   uint32_t(destinationHeight), true);
    const size_t sourceRow = size_t(sourceWidth) * 3;
    const size_t destinationRow = size_t(destinationWidth) * 3;
    int32_t line = 0, produced = 0;
    // Each push consumes a source line or produces an output line; the bound only guards the loop.
    for (int64_t guard = int64_t(sourceHeight) + destinationHeight + 4; produced < destinationHeight && guard > 0;
         --guard) {
        // Both flags are cleared on every turn because a single call may take a source line,
        // finish an output line, or both.
        bool consumed = false, made = false;
        resize.ResizeLine(source + size_t(line) * sourceRow, destination + size_t(produced) * destinationRow, consumed,
                          made);
        if (made)
            ++produced;
        // At the end of the source the last line is offered again and again, so the remaining
        // output can be completed without reading past the buffer.
        if (consumed && line < sourceHeight - 1)
            ++line;
    }
}

void MakeLuminance(CGenImage& image)
{
    if (!CheckRgb16(image, "MakeLuminance"))
        return;
    for (int32_t y = 0; y < image.fHeight; ++y)
        for (int32_t x = 0; x < image.fWidth; ++x) {
            uint16_t* pixel = Pixel(image, x, y);
            // The weights add up to 1.029, so bright neutral pixels reach the limit in ToSample:
            // three samples of 64000 give 65856, stored as 65535. All three channels are read
            // before SetAll overwrites them.
            SetAll(pixel, ToSample(0.298 * pixel[0] + 0.587 * pixel[1] + 0.144 * pixel[2]));
        }
}

// first is both divisor and result, so its observed level is gone afterwards. An observed 20000
// against a wanted 25000 gives 1.25 x 8000 = 10000. A zero divisor under a non-zero level gives
// infinity, which fails the comparison and takes the cap of 65500, a gain of about 8.19.
void ComputeGainRatio(CGenImage& first, const CGenImage& second)
{
    if (!CheckSameSize(first, second, "ComputeGainRatio"))
        return;
    for (int32_t y = 0; y < first.fHeight; ++y)
        for (int32_t x = 0; x < first.fWidth; ++x) {
            uint16_t* pixel = Pixel(first, x, y);
            const float ratio = float(Pixel(second, x, y)[1]) / float(pixel[1]) * 8000.0f;
            pixel[1] = std::isnan(ratio) ? 8000 : ratio < 65500.0f ? uint16_t(ratio) : 65500;
        }
}

void RemoveDetail(CGenImage& image)
{
    if (!CheckRgb16(image, "RemoveDetail"))
        return;
    const int32_t w = image.fWidth;
    const int32_t h = image.fHeight;
    // Works out to w / 12: for a width of 122 it is about 10.17, so columns 11 to 111 are
    // filtered.
    const double e = w / 2.0 - w / 2.0 / 1.2;
    std::array<uint16_t, 25> values;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint16_t* pixel = Pixel(image, x, y);
            const bool inner = e < x && x < w - e && e < y && y < h - e;
            // Channel 0 collects the results while channel 1 stays unfiltered for the neighbours
            // still to come. The explicit limits matter for small images: at w = 12, column 10
            // passes the inner test, yet its neighbourhood would reach column 12, outside the
            // image.
            if (!inner || x < 2 || y < 2 || x > w - 3 || y > h - 3) {
                pixel[0] = pixel[1];
                continue;
            }
            size_t n = 0;
            for (int32_t dy = -2; dy <= 2; ++dy)
                for (int32_t dx = -2; dx <= 2; ++dx)
                    values[n++] = Pixel(image, x + dx, y + dy)[1];
            // Places the 13th smallest of the 25 values at index 12, which is the median, without
            // sorting the rest.
            std::nth_element(values.begin(), values.begin() + 12, values.end());
            pixel[0] = values[12];
        }
    // A separate pass, because writing medians into channel 1 earlier would feed filtered values
    // into later neighbourhoods. Channel 2 is left alone.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint16_t* pixel = Pixel(image, x, y);
            pixel[1] = pixel[0];
        }
}

float RingMean(const CGenImage& image)
{
    if (!CheckRgb16(image, "RingMean"))
        return std::numeric_limits<float>::quiet_NaN();
    const double a = image.fWidth / 2.0;
    // Differs from a only for odd widths; squares from GetRegion have even sides.
    const int32_t b = int32_t(std::ceil(a));
    const double inner = (a / 1.2) * (a / 1.2);
    double sum = 0;
    int64_t count = 0;
    for (int32_t y = 0; y < image.fHeight; ++y)
        for (int32_t x = 0; x < image.fWidth; ++x) {
            const double d2 = double(x - b) * (x - b) + double(y - b) * (y - b);
            if (inner < d2 && d2 < a * a) {
                sum += Pixel(image, x, y)[1];
                ++count;
            }
        }
    // Very small squares have no ring. With a side of 4 the bounds are 2.78 and 4, and no squared
    // distance of whole pixels falls strictly between them, so InterpolateRadial gets not-a-number
    // and copies instead.
    return count ? float(sum / double(count)) : std::numeric_limits<float>::quiet_NaN();
}

float Mean3x3(const CGenImage& image, int32_t x, int32_t y)
{
    if (!CheckRgb16(image, "Mean3x3"))
        return std::numeric_limits<float>::quiet_NaN();
    // Moving the centre inside guarantees at least one counted pixel, so the division below never
    // meets zero. In a corner of a larger image four pixels count.
    x = std::clamp(x, 0, image.fWidth - 1);
    y = std::clamp(y, 0, image.fHeight - 1);
    int32_t sum = 0, count = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx)
            if (IsInside(image, int64_t(x) + dx, int64_t(y) + dy)) {
                sum += Pixel(image, x + dx, y + dy)[1];
                ++count;
            }
    return float(sum) / float(count);
}

void InterpolateRadial(const CGenImage& source, CGenImage& destination)
{
    if (!CheckSameSize(source, destination, "InterpolateRadial"))
        return;
    const int32_t w = source.fWidth;
    const double half = w / 2.0;
    const double r = half / 1.2 + 1;
    const int32_t centre = int32_t(half);
    const float m = RingMean(source);
    // i and j are row and column offsets from the centre, and the range just covers the circle.
    // Pixels outside this square are not visited and keep what destination already held.
    const int32_t first = int32_t(-1 - r);
    const int32_t last = int32_t(r + 1);
    for (int32_t i = first; i < last; ++i)
        for (int32_t j = first; j < last; ++j) {
            const int64_t px = int64_t(centre) + j;
            const int64_t py = int64_t(centre) + i;
            // The extra pixel in r can push the circle past the border of a small image: for a
            // width of 10, r is about 5.17 against a half of 5.
            if (!IsInside(source, px, py))
                continue;
            const double g = std::sqrt(double(i) * i + double(j) * j);
            const uint16_t* from = Pixel(source, int32_t(px), int32_t(py));
            uint16_t* to = Pixel(destination, int32_t(px), int32_t(py));
            if (g > r || std::isnan(m)) {
                std::copy_n(from, 3, to);
                continue;
            }
            double dx = 0, dy = 0;
            if (j != 0) {
                // Follows the ray through this pixel out to the circle; copysign keeps it on the
                // pixel's side. With i = 3, j = -4 and r = 50 the ratio is -0.75, which gives dx =
                // -40 and dy = 30.
                const double ratio = double(i) / j;
                dx = std::copysign(r / std::sqrt(1 + ratio * ratio), double(j));
                dy = dx * ratio;
            } else {
                // A ray straight up or down has no finite ratio. The centre itself also comes
                // here, but its rim value gets weight 0 below.
                dy = i < 0 ? -r : r;
            }
            const double c = Mean3x3(source, int32_t(half + dx), int32_t(half + dy));
            // With r = 50, g = 10, a ring mean of 1000 and a rim mean of 1500 this gives 0.8 x
            // 1000 + 0.2 x 1500 = 1100.
            SetAll(to, ToSample((r - g) / r * m + g / r * c));
        }
}

void BlendRadial(const CGenImage& first, CGenImage& second)
{
    if (!CheckSameSize(first, second, "BlendRadial"))
        return;
    const double half = second.fWidth / 2.0;
    const double b = half / 1.2;
    for (int32_t y = 0; y < second.fHeight; ++y)
        for (int32_t x = 0; x < second.fWidth; ++x) {
            const double d = std::sqrt((x - half) * (x - half) + (y - half) * (y - half));
            if (!(d < b))
                continue;
            uint16_t* pixel = Pixel(second, x, y);
            const double inner = Pixel(first, x, y)[1];
            if (d > 0.1 * b) {
                // Runs from 0 at a tenth of the radius to 1 at the rim, so there is no step at
                // either end. For b = 50 a pixel at distance 27.5 takes half of each image.
                const double t = (d - 0.1 * b) / (0.9 * b);
                SetAll(pixel, ToSample((1 - t) * inner + t * pixel[1]));
            } else {
                SetAll(pixel, ToSample(inner));
            }
        }
}

void InterpolateLines(const CGenImage& source, CGenImage& destination, bool vertical)
{
    if (!CheckSameSize(source, destination, "InterpolateLines"))
        return;
    const int32_t w = source.fWidth;
    const double a = w / 2.0;
    const double r = a / 1.2 + 1;
    // Narrows the search to lines that can meet the circle. For a width of 122, start is 9, and
    // the first row with crossings is 10. In small images it can go negative, which the loop
    // bounds absorb.
    const int32_t start = (w - int32_t(2 * r)) / 2;
    CopyPixels(source, destination);
    // Lines are rows (or columns) 0 .. w - 1; the first with crossings and their number span the
    // square that is filled.
    std::vector<sLineFit> fits(size_t(std::max(w, 0)));
    int32_t firstLine = -1, lines = 0;
    for (int32_t i = std::max(start, 0); i < w - start && i < w; ++i) {
        double crossings[4];
        if (!Cross(vertical ? i : 0, vertical ? 0 : i, 0, vertical, a, r, crossings))
            continue;
        // Picks the coordinate that varies along the line: x for a row, y for a column.
        const int32_t along = vertical ? 1 : 0;
        fits[size_t(i)] = FitCrossings(source, crossings, crossings[along], crossings[2 + along]);
        if (firstLine < 0)
            firstLine = i;
        ++lines;
    }
    if (firstLine < 0)
        return;
    // The lines that meet a circle are consecutive, so the first one and the count describe them
    // all. The same range then serves both axes.
    const int32_t end = std::min(firstLine + lines, std::min(w, source.fHeight));
    for (int32_t y = firstLine; y < end; ++y)
        for (int32_t x = firstLine; x < std::min(firstLine + lines, w); ++x) {
            const sLineFit& fit = fits[size_t(vertical ? x : y)];
            if (fit.fValid && (x - a) * (x - a) + (y - a) * (y - a) < r * r)
                SetAll(Pixel(destination, x, y), ToSample(fit.At(vertical ? y : x)));
        }
}

void InterpolateDiagonalLines(const CGenImage& source, CGenImage& destination, bool slopeTwo)
{
    if (!CheckSameSize(source, destination, "InterpolateDiagonalLines"))
        return;
    constexpr double kAlong = 1.41421;   // positions along the line, in pixels of its length
    const double a = source.fWidth / 2.0;
    const double r = a / 1.2 + 1;
    const double slope = slopeTwo ? 2.0 : -1.0;
    CopyPixels(source, destination);
    for (int32_t y = 0; y < source.fHeight; ++y)
        for (int32_t x = 0; x < source.fWidth; ++x) {
            if (!((x - a) * (x - a) + (y - a) * (y - a) < r * r))
                continue;
            // The line of the family through this pixel, given by where it crosses x = 0.
            const double intercept = y - slope * x;
            double crossings[4];
            if (!Cross(0, intercept, slope, false, a, r, crossings))
                continue;
            // The crossings and the pixel are scaled by the same factor, so it cancels out of the
            // level, for slope 2 as well.
            const sLineFit fit = FitCrossings(source, crossings, crossings[0] * kAlong, crossings[2] * kAlong);
            SetAll(Pixel(destination, x, y), ToSample(fit.At(x * kAlong)));
        }
}

int32_t SolveLineCircle(double x0, double y0, double slope, double cx, double cy, double r, double results[4])
{
    // (x - cx)^2 + ((x - x0) s + y0 - cy)^2 = r^2 as g x^2 + p x + q = 0.
    const double s = slope;
    const double g = 1 + s * s;
    const double p = 2 * (y0 * s - s * cy - s * s * x0 - cx);
    const double q = 2 * (s * cy * x0 - y0 * cy - s * x0 * y0) + cx * cx + cy * cy + y0 * y0 + s * s * x0 * x0 - r * r;
    double d = p * p - 4 * g * q;
    // The small tolerance keeps tangent lines that rounding pushed just below zero, and the
    // negated test also rejects not-a-number.
    if (!(d >= -0.00001)) {
        std::fill_n(results, 4, 0.0);
        return 0;
    }
    int32_t count = 2;
    if (std::fabs(g) < 0.00001) {
        d = 1.1920929e-7;
        count = 1;
    }
    // A discriminant between the tolerance and 0 is taken as 0, so both crossings coincide and the
    // answer is still 2; FitCrossings handles that case.
    const double root = std::sqrt(std::max(d, 0.0));
    // The larger x comes first because g is positive. For the line y = 0 and a circle of radius 5
    // around the origin, g = 1, p = 0 and q = -25, giving x = 5 and then -5.
    results[0] = (root - p) / (2 * g);
    results[2] = (-p - root) / (2 * g);
    results[1] = (results[0] - x0) * s + y0;
    results[3] = (results[2] - x0) * s + y0;
    return count;
}

int32_t IntersectLineCircle(double x0, double y0, double slope, bool vertical, double cx, double cy, double r,
                            double results[4])
{
    if (!vertical && std::fabs(slope) <= 1)
        return SolveLineCircle(x0, y0, slope, cx, cy, r, results);
    // A quarter turn (x, y) -> (y, -x) makes the line flat: direction (1, s) becomes (s, -1).
    const double turnedSlope = vertical ? 0.0 : -1.0 / slope;
    double turned[4];
    // The point and the centre are turned alike, so the slope handed over stays within 1 and a
    // vertical line needs no infinite slope. For x = 3 and radius 5 around the origin the turned
    // line is v = -3 with u = 4 and -4, which turns back to (3, 4) and (3, -4).
    const int32_t count = SolveLineCircle(y0, -x0, turnedSlope, cy, -cx, r, turned);
    if (count == 0) {
        std::fill_n(results, 4, 0.0);
        return 0;
    }
    for (int32_t k = 0; k < 4; k += 2) {   // back: (u, v) -> (-v, u)
        results[k] = -turned[k + 1];
        results[k + 1] = turned[k];
    }
    return count;
}

// ---- Rotations ----

int32_t RotatePointInBox(CXPoint& point, int32_t width, int32_t height, int32_t angle)
{
    return RotateInBox(point, width, height, angle, false);
}

int32_t RotateSensorPoint(CXPoint& point, int32_t ccdType, int32_t angle)
{
    return RotateInBox(point, CSensorArea::GetImageWidth(ccdType), CSensorArea::GetImageHeight(ccdType), angle, true);
}

int32_t RotateSensorPointDouble(CTemplatePoint<double>& point, int32_t ccdType, int32_t angle)
{
    // Coordinates beyond the integers cannot be truncated; such a point is left as it is.
    if (!(std::fabs(point.fX) < 2147483648.0) || !(std::fabs(point.fY) < 2147483648.0))
        return kErrFailed;
    // A successful turn loses the fraction, even at angle 0: 10.7 becomes 10. With an angle that
    // cannot be handled the point keeps it.
    CXPoint whole(int32_t(point.fX), int32_t(point.fY));
    const int32_t result = RotateSensorPoint(whole, ccdType, angle);
    if (result == 0) {
        point.fX = whole.fX;
        point.fY = whole.fY;
    }
    return result;
}

// ---- Text dumps ----

bool DumpHorizontalLines(const CGenImage& image, int32_t channel)
{
    if (!CanDump(image, channel, "DumpHorizontalLines"))
        return false;
    // About a tenth of the height is left out at each end. A height of 122 gives a margin of 12
    // and the rows 12, 15 and so on up to 108.
    const int32_t margin = int32_t(image.fHeight * 0.20000005 * 0.5);
    std::string text;
    // The first and last rows have no row on one side and are left out.
    for (int32_t y = std::max(margin, 1); y < image.fHeight - margin && y < image.fHeight - 1; y += 3) {
        for (int32_t x = 0; x < image.fWidth; ++x)
            text +=
                Formatted("%d\t", Mean3(Pixel(image, x, y - 1), Pixel(image, x, y), Pixel(image, x, y + 1), channel));
        text += '\n';
    }
    // The name carries only the channel, so every spot of a run dumps under the same name.
    return WriteDump(Formatted("HorizontalLinesch%d.txt", channel), text);
}

bool DumpHorizontalLine(const CGenImage& image, int32_t y, int32_t channel)
{
    // The row needs a neighbour on both sides for the mean of three, so the first and last rows
    // are refused.
    if (!CanDump(image, channel, "DumpHorizontalLine") || !(0 < y && y < image.fHeight - 1))
        return false;
    std::string text;
    for (int32_t x = 0; x < image.fWidth; ++x)
        text += Formatted("%d\n", Mean3(Pixel(image, x, y - 1), Pixel(image, x, y), Pixel(image, x, y + 1), channel));
    return WriteDump(Formatted("HorizontalLine%dch%d.txt", y, channel), text);
}

bool DumpVerticalLine(const CGenImage& image, int32_t x, int32_t channel)
{
    if (!CanDump(image, channel, "DumpVerticalLine") || !(0 < x && x < image.fWidth - 1))
        return false;
    std::string text;
    for (int32_t y = 0; y < image.fHeight; ++y)
        text += Formatted("%d\n", Mean3(Pixel(image, x - 1, y), Pixel(image, x, y), Pixel(image, x + 1, y), channel));
    return WriteDump(Formatted("VerticalLine%dch%d.txt", x, channel), text);
}
