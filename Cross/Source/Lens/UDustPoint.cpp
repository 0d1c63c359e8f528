#include "UDustPoint.h"

#include "UCropGeometry.h"
#include "UGeometry.h"
#include "UKeyCoder.h"
#include "ULensCorrectionBase.h"
#include "USensorTables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// Positions and radii come from stored settings, so every conversion to pixels saturates well
// inside the integer range (sums of two of them still fit); a value that is not a number counts
// as far outside.
constexpr double kPixelLimit = 1 << 29;

int32_t PixelOf(double value)
{
    if (std::isnan(value))
        return -int32_t(kPixelLimit);
    if (value >= kPixelLimit)
        return int32_t(kPixelLimit);
    if (value <= -kPixelLimit)
        return -int32_t(kPixelLimit);
    return int32_t(value);
}

// The side of a square of `count` factors, 0 when they make no square.
uint32_t SquareSide(uint64_t count)
{
    uint64_t side = uint64_t(std::sqrt(double(count)));
    while (side * side > count)
        --side;
    while ((side + 1) * (side + 1) <= count)
        ++side;
    return side * side == count ? uint32_t(side) : 0;
}
}   // namespace

CDustPoint::CDustPoint() = default;

CDustPoint::CDustPoint(int32_t type, double x, double y, double radius, double amount)
    : X(x), Y(y), Radius(radius), Amount(amount), Type(type)
{
}

CDustPoint::CDustPoint(const CDustPoint& other) = default;

CDustPoint& CDustPoint::operator=(const CDustPoint& other) = default;

CDustPoint::~CDustPoint() = default;

int16_t CDustPoint::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutDouble("X", X);
    coder.PutDouble("Y", Y);
    coder.PutDouble("Radius", Radius);
    coder.PutDouble("Amount", Amount);
    coder.PutInt("Type", Type);
    if (fStoreGainMap && !GainMap.empty())
        coder.PutData("GainMap", GainMap.data(), uint64_t(GainMap.size()) * sizeof(float));
    return 0;
}

int16_t CDustPoint::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    FreeGainMap();
    X = coder.GetDouble("X");
    Y = coder.GetDouble("Y");
    Radius = coder.GetDouble("Radius");
    Amount = coder.GetDouble("Amount");
    Type = coder.GetInt("Type");
    // A stored map is a square of whole factors; anything else (a torn block, a count that makes
    // no square, a side beyond the cap) is not read at all, so the point has no map.
    uint64_t bytes = 0;
    coder.GetData("GainMap", nullptr, bytes);
    const uint64_t maxBytes = uint64_t(kMaxGainMapSide) * kMaxGainMapSide * sizeof(float);
    if (bytes == 0 || bytes % sizeof(float) != 0 || bytes > maxBytes || SquareSide(bytes / sizeof(float)) == 0)
        return 0;
    std::vector<float> factors(bytes / sizeof(float));
    uint64_t read = bytes;
    coder.GetData("GainMap", factors.data(), read);
    if (read == bytes)
        GainMap = std::move(factors);
    return 0;
}

const float* CDustPoint::GetGainMap(uint32_t& count) const
{
    count = uint32_t(GainMap.size());
    return GainMap.empty() ? nullptr : GainMap.data();
}

void CDustPoint::SetGainMap(const float* factors, uint32_t count)
{
    FreeGainMap();
    if (factors != nullptr && count != 0)
        GainMap.assign(factors, factors + count);
}

void CDustPoint::FreeGainMap()
{
    GainMap.clear();
    GainMap.shrink_to_fit();
    fGainMapPending = false;
}

void CDustPoint::SetPosition(double x, double y)
{
    if (x == X && y == Y)
        return;
    X = x;
    Y = y;
    FreeGainMap();
}

void CDustPoint::SetRadius(double radius)
{
    if (radius == Radius)
        return;
    Radius = radius;
    FreeGainMap();
}

void CDustPoint::SetAmount(double amount)
{
    if (amount == Amount)
        return;
    Amount = amount;
    FreeGainMap();
}

int32_t CDustPoint::GetGainMapRegionSize() const
{
    return 2 * PixelOf(std::ceil(Radius)) + 20;
}

CXRect CDustPoint::GetBoundingRect() const
{
    const int32_t h = GetGainMapRegionSize() / 2;
    const int32_t x = PixelOf(X), y = PixelOf(Y);
    return CXRect(x - h, y - h, x + h, y + h);
}

bool CDustPoint::Overlaps(const CDustPoint& other) const
{
    const CXRect spot(PixelOf(other.X - other.Radius), PixelOf(other.Y - other.Radius),
                      PixelOf(other.X + other.Radius), PixelOf(other.Y + other.Radius));
    return !CXRect(GetBoundingRect(), spot).IsEmpty();
}

std::vector<CDustPoint>& TransformDustPoints(std::vector<CDustPoint>& out, const CLensCorrectionBase* lens,
                                             const std::vector<CDustPoint>& points, const CXRect& rect,
                                             int32_t orientation, int32_t ccdType, int32_t, int32_t width,
                                             int32_t height)
{
    out.clear();
    const int32_t rotation = orientation - SensorRotationForType(ccdType);
    const bool mapped = lens != nullptr && lens->HasLensData();
    for (const CDustPoint& point : points) {
        CTemplatePoint<double> p(point.X, point.Y);
        p.RotateInFrame(rotation, width, height);
        // The lens correction only decides whether the spot reaches the rectangle; the kept point
        // stays in the turned capture frame.
        CTemplatePoint<double> q = p;
        if (mapped)
            lens->UnmapPoint(p, q);
        const int32_t grow = PixelOf(point.Radius + 1);
        const int32_t x = PixelOf(q.fX), y = PixelOf(q.fY);
        if (x >= rect.fLeft - grow && x < rect.fRight + grow && y >= rect.fTop - grow && y < rect.fBottom + grow)
            out.emplace_back(point.Type, p.fX, p.fY, point.Radius, point.Amount);
    }
    return out;
}

CXRect& GetDustMargins(CXRect& out, const std::vector<CDustPoint>& points, const CXRect& rect)
{
    out.Set(0, 0, 0, 0);
    for (const CDustPoint& point : points) {
        const double reach = point.Radius * double(1.2f);
        const int32_t left = PixelOf(reach - (point.X - rect.fLeft));
        const int32_t right = PixelOf(reach - (rect.fRight - point.X));
        const int32_t top = PixelOf(reach - (point.Y - rect.fTop));
        const int32_t bottom = PixelOf(reach - (rect.fBottom - point.Y));
        if (left > out.fLeft)
            out.fLeft = left;
        if (right > out.fRight)
            out.fRight = right;
        if (top > out.fTop)
            out.fTop = top;
        if (bottom > out.fBottom)
            out.fBottom = bottom;
    }
    return out;
}

int32_t ApplyDustGainMaps(const std::vector<CDustPoint>& points, uint16_t* preview, int32_t previewWidth,
                          int32_t previewHeight, int32_t fullWidth, int32_t fullHeight, int32_t orientation,
                          int32_t ccdType)
{
    const int32_t count = int32_t(points.size());
    for (int32_t i = 0; i < count; ++i) {
        if (!points[size_t(i)].GainMap.empty())
            ApplyDustGainMap(points[size_t(i)], preview, previewWidth, previewHeight, fullWidth, fullHeight,
                             orientation, ccdType);
        else
            std::fprintf(stderr, "Dustpoint without gain map: %d of %d\n", i, count);
    }
    return 0;
}

void ApplyDustGainMap(const CDustPoint& point, uint16_t* preview, int32_t previewWidth, int32_t previewHeight,
                      int32_t fullWidth, int32_t fullHeight, int32_t orientation, int32_t ccdType)
{
    if (preview == nullptr || previewWidth <= 0 || previewHeight <= 0 || fullWidth <= 0 || fullHeight <= 0)
        return;
    // The map is the square of side 2 ceil(Radius) that the gain computation stored for this
    // point, centred on it; one of another count belongs to no radius of this point.
    const uint32_t side = SquareSide(point.GainMap.size());
    if (side == 0 || std::isnan(point.Radius) || double(side) != 2 * std::ceil(point.Radius))
        return;
    const int32_t n = int32_t(side);
    const float* map = point.GainMap.data();

    const int32_t rotation = orientation - SensorRotationForType(ccdType);
    CTemplatePoint<double> p(point.X, point.Y);
    p.RotateInFrame(rotation, fullWidth, fullHeight);
    // The preview covers f x f capture pixels each; the capture's remainder beyond the last
    // whole preview pixel lies at the right or bottom of the sensor, which a turn brings to the
    // left or top of the image.
    const int32_t f = int32_t(double(fullWidth) / previewWidth + 0.5);
    if (f <= 0)
        return;
    const int32_t rx = fullWidth - f * previewWidth;
    const int32_t ry = fullHeight - f * previewHeight;
    switch ((360 - int64_t(rotation)) % 360) {
    case 270:
        p.fX -= rx;
        break;
    case 180:
        p.fX -= rx;
        p.fY -= ry;
        break;
    case 90:
        p.fY -= ry;
        break;
    default:
        break;
    }

    const double centre = n / 2;
    const int32_t left = PixelOf(p.fX - centre);
    const int32_t top = PixelOf(p.fY - centre);
    const int32_t reach = n / f + 1;
    const int32_t x0 = std::max(left / f, 0);
    const int32_t y0 = std::max(top / f, 0);
    const int32_t x1 = std::min(left / f + reach, previewWidth);
    const int32_t y1 = std::min(top / f + reach, previewHeight);
    const double last = std::max(n - 1.001, 0.0);
    for (int32_t i = y0; i < y1; ++i) {
        const double gy = std::clamp((i + 0.5) * f + centre - p.fY, 0.0, last);
        const int32_t my = int32_t(gy);
        const int32_t my1 = std::min(my + 1, n - 1);
        const double fy = gy - my;
        uint16_t* row = preview + (size_t(i) * size_t(previewWidth) + size_t(x0)) * 3;
        for (int32_t j = x0; j < x1; ++j, row += 3) {
            const double gx = std::clamp((j + 0.5) * f + centre - p.fX, 0.0, last);
            const int32_t mx = int32_t(gx);
            const int32_t mx1 = std::min(mx + 1, n - 1);
            const double fx = gx - mx;
            const float gain =
                float((1 - fy) * ((1 - fx) * map[my * n + mx] + fx * map[my * n + mx1]) +
                      fy * ((1 - fx) * map[my1 * n + mx] + fx * map[my1 * n + mx1]));
            for (int32_t c = 0; c < 3; ++c) {
                const float v = float(row[c]) * gain;
                // A stored factor below zero or not a number gives black or white, never a
                // conversion out of range.
                row[c] = v < 65535.0f ? (v > 0.0f ? uint16_t(v) : uint16_t(0)) : uint16_t(65535);
            }
        }
    }
}
