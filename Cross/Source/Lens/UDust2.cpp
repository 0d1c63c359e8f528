/*
 * Removes dust shadows from 16-bit RGB in place, or turns the same kind of gain into maps for the
 * points without changing a pixel. For removal, a square around each point is copied with its
 * missing parts reflected in, the gain is computed on that copy, and ApplyDustGain multiplies it
 * into the region, so a later point sees what earlier ones left. For maps, each region is already
 * the square, with its point at the centre, and the inner part of the gain goes to the point.
 * CDust2 works on a view of the caller's pixels, which must outlive it.
 */
#include "UDust2.h"
#include "UDust2Pixels.h"

#include "UGenImage.h"
#include "URawCrop.h"
#include "UResultCodes.h"
#include "UXMLLut.h"

#include <cmath>
#include <memory>

namespace {

using Dust2Pixels::kDustResult;
constexpr int32_t kColorTemperature = 5000;

// A point whose numbers cannot place a square (not finite, a negative radius, or beyond any
// image) is skipped.
bool IsPlaceable(const CDustPoint& point)
{
    // The bounds also keep the int32_t conversions in CopySquare and ComputeDustGainMaps in range:
    // 1e9 plus radius and margin stays below 2^31.
    return std::isfinite(point.X) && std::isfinite(point.Y) && point.Radius >= 0 && point.Radius <= 100000 &&
           std::fabs(point.X) <= 1e9 && std::fabs(point.Y) <= 1e9;
}

// Reflects an index into 0..size - 1 by mirroring at the edges (the edge pixel is not repeated).
int32_t Mirror(int64_t index, int32_t size)
{
    // A single pixel has a period of 0, and the remainder below would divide by it.
    if (size <= 1)
        return 0;
    // With size 5 the period is 8: index 5 gives 3, and index -2 leaves the remainder -2, becomes
    // 6 and ends at 8 - 6 = 2. An index already inside comes back unchanged.
    const int64_t period = 2 * int64_t(size - 1);
    int64_t k = index % period;
    if (k < 0)
        k += period;
    return int32_t(k < size ? k : period - k);
}

}   // namespace

CDust2::CDust2(const CXRect& rect, uint16_t* pixels, const Matrix3x3& colorMatrix)
    : fOrigin(rect.fLeft, rect.fTop), fColorMatrix(colorMatrix)
{
    fRegionImage = new CGenImage(rect.fRight - rect.fLeft, rect.fBottom - rect.fTop, 3, CGenImage::eTypeInt16,
                                 CGenImage::eWrapBuffer, pixels, -1);
}

CDust2::~CDust2()
{
    delete fRegionImage;
}

int32_t CDust2::RemovePoints(const std::vector<CDustPoint>& points)
{
    for (const CDustPoint& point : points) {
        // The largest gain of the previous point must not carry over: RemovePointPass decides
        // whether to stop from the ratio of this value to the new maximum.
        fLastMaxGain = 100.0f;
        const CDustPoint copy(point);
        RemovePoint(copy);
    }
    return kDustResult;
}

std::unique_ptr<CGenImage> CDust2::CopySquare(const CDustPoint& point, CXRect& square) const
{
    const CGenImage& region = *fRegionImage;
    if (!region.fBuffer || region.fWidth <= 0 || region.fHeight <= 0 || !IsPlaceable(point))
        return nullptr;
    // With the origin at 0, X 100.8, Radius 7.6 and the margin of 10 give columns 83 to 116. The
    // side is 34, and side / 2 = 17 leads back to column 100.
    const int32_t r = int32_t(point.Radius), cx = int32_t(point.X), cy = int32_t(point.Y);
    square = CXRect(cx - fMargin - r - fOrigin.fX, cy - fMargin - r - fOrigin.fY, cx + fMargin + r - fOrigin.fX,
                    cy + fMargin + r - fOrigin.fY);
    const int32_t side = square.fRight - square.fLeft;
    if (square.fRight <= 0 || square.fBottom <= 0 || square.fLeft >= region.fWidth || square.fTop >= region.fHeight)
        return nullptr;
    auto copy = std::make_unique<CGenImage>(side, side, 3, CGenImage::eTypeInt16, CGenImage::eAllocateUninitialised,
                                            nullptr, -1);
    if (!copy->fBuffer)
        return nullptr;
    // A pixel of the square outside the region is taken from its reflection through the
    // point's centre, which lies at the same distance from the dust, so the ring the gain is
    // fitted on stays clean; when that is outside too, from the reflection at the region's edge.
    const int64_t cx2 = 2 * (int64_t(square.fLeft) + side / 2), cy2 = 2 * (int64_t(square.fTop) + side / 2);
    auto inside = [&](int64_t row, int64_t column) {
        return row >= 0 && column >= 0 && row < region.fHeight && column < region.fWidth;
    };
    for (int32_t i = 0; i < side; ++i) {
        uint16_t* out =
            reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(copy->fBuffer) + int64_t(i) * copy->fRowBytes);
        for (int32_t j = 0; j < side; ++j) {
            int64_t row = int64_t(square.fTop) + i, column = int64_t(square.fLeft) + j;
            if (!inside(row, column)) {
                // With fLeft -5 and side 34 the centre is column 12, so column -5 is read from
                // column 29, 17 away on the other side.
                if (inside(cy2 - row, cx2 - column)) {
                    row = cy2 - row;
                    column = cx2 - column;
                } else {
                    // Mirror leaves a coordinate that is already inside as it is, so just the one
                    // that sticks out moves.
                    row = Mirror(row, region.fHeight);
                    column = Mirror(column, region.fWidth);
                }
            }
            const uint16_t* in = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(region.fBuffer) +
                                                                   row * region.fRowBytes) +
                                 3 * column;
            for (int32_t c = 0; c < 3; ++c)
                out[3 * j + c] = in[c];
        }
    }
    return copy;
}

int32_t CDust2::RemovePoint(const CDustPoint& point)
{
    CXRect square;
    const std::unique_ptr<CGenImage> copy = CopySquare(point, square);
    if (!copy)
        return 0;
    const int32_t side = copy->fWidth;
    CGenImage gain(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    ComputeGainImage(point, *copy, gain);
    ApplyDustGain(square, gain, *fRegionImage, 1.0f, 1.0f);
    return 0;
}

int32_t CDust2::BuildGainMap(CDustPoint& point, int32_t side)
{
    CGenImage& region = *fRegionImage;
    const int32_t n = side - 2 * fMargin;
    // A radius of 0 gives side 20 and n = 0, so there is no inner square to store.
    if (!region.fBuffer || n <= 0 || side > region.fWidth || side > region.fHeight) {
        point.SetGainMap(nullptr, 0);
        return 0;
    }
    CGenImage copy(0, side, 0, side, region);
    CGenImage gain(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    ComputeGainImage(point, copy, gain);
    // Filling only indices 1 to n - 2 leaves the outer ring neutral; map cell (1, 1) takes the
    // gain of pixel (11, 11).
    std::vector<float> map(size_t(n) * size_t(n), 1.0f);
    for (int32_t i = 1; i < n - 1; ++i)
        for (int32_t j = 1; j < n - 1; ++j)
            map[size_t(i) * size_t(n) + size_t(j)] =
                reinterpret_cast<const float*>(static_cast<const uint8_t*>(gain.fBuffer) +
                                               int64_t(i + fMargin) * gain.fRowBytes)[3 * (j + fMargin) + 1];
    point.SetGainMap(map.data(), uint32_t(map.size()));
    return 0;
}

void ApplyDustGain(const CXRect& square, const CGenImage& gain, CGenImage& image, float blend, float strength)
{
    if (!gain.fBuffer || !image.fBuffer || gain.fType != CGenImage::eTypeFloat || gain.fChannels < 2 ||
        gain.fWidth != square.fRight - square.fLeft || gain.fHeight != square.fBottom - square.fTop)
        return;
    for (int32_t row = square.fTop; row < square.fBottom; ++row) {
        const float* h = reinterpret_cast<const float*>(static_cast<const uint8_t*>(gain.fBuffer) +
                                                        int64_t(row - square.fTop) * gain.fRowBytes);
        if (row < 0 || row >= image.fHeight)
            continue;
        uint16_t* out =
            reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(image.fBuffer) + int64_t(row) * image.fRowBytes);
        for (int32_t column = square.fLeft; column < square.fRight; ++column) {
            float factor = h[int64_t(column - square.fLeft) * gain.fChannels + 1];
            if (column < 0 || column >= image.fWidth)
                continue;
            if (strength > 1.1f) {
                // Rescales the gain around 1.0 so that a gain equal to strength becomes blend *
                // strength: with blend 0.9 and strength 2, e is 0.8, a gain of 2 becomes 1.8 and
                // 1.0 stays 1.0. The test against 1.1 keeps the divisor away from 0.
                const float e = (blend * strength - 1.0f) / (strength - 1.0f);
                factor = 1.0f - e + e * factor;
            }
            // A gain that is not a number (a black surround divides by zero) leaves the pixel.
            if (!(factor >= 0.0f) || !std::isfinite(factor))
                continue;
            for (int32_t c = 0; c < 3; ++c) {
                uint16_t& s = out[3 * column + c];
                const float v = float(s) * factor;
                s = v < 65535.0f ? uint16_t(v) : uint16_t(65535);
            }
        }
    }
}

int32_t RemoveDustRaw(sRawCrop* crop, uint16_t* pixels, const CXRect& rect)
{
    // Without points nothing changes; the colour table is not even looked up.
    if (!crop || !pixels || rect.IsEmpty() || crop->fDustPoints.empty())
        return kDustResult;
    Matrix3x3 matrix;
    GetCameraColorMatrix(matrix, kColorTemperature, crop->fCCDType, crop->fIRFilter, false);
    CDust2 dust(rect, pixels, matrix);
    dust.RemovePoints(crop->fDustPoints);
    return kDustResult;
}

int32_t ComputeDustGainMaps(const std::vector<uint16_t*>& regions, std::vector<CDustPoint>& points)
{
    Matrix3x3 matrix;
    GetCameraColorMatrix(matrix, kColorTemperature, 11, 4, false);
    if (regions.empty() || points.size() < regions.size())
        return kDustResult;
    // The regions are all checked before the first point is touched, so a missing one leaves the
    // points as they were.
    for (uint16_t* region : regions)
        if (!region)
            return kDustResult;
    for (size_t k = 0; k < regions.size(); ++k) {
        CDustPoint& point = points[k];
        if (!IsPlaceable(point)) {
            point.SetGainMap(nullptr, 0);
            continue;
        }
        // The 20 is twice fMargin, so BuildGainMap gets n = 2 ceil(R) back: a radius of 7.2 gives
        // side 36 and a 16 x 16 map. The region must hold side * side * 3 samples.
        const int32_t side = 2 * int32_t(std::ceil(point.Radius)) + 20;
        CDust2 dust(CXRect(0, 0, side, side), regions[k], matrix);
        dust.BuildGainMap(point, side);
    }
    return 0;
}
