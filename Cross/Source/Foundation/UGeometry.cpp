#include "UGeometry.h"

#include "UKeyCoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Edges are plain 32-bit integers. Sums that leave that range wrap as the stored values would,
// instead of being undefined; sane pixel coordinates never get near it.
int32_t Wrapped(int64_t value)
{
    return static_cast<int32_t>(value);
}

// Half away from zero: w + 0.5 truncated for w >= 0, w - 0.5 truncated below. A result outside
// the 32-bit range (a huge factor, a division by 0) saturates, and NaN gives 0, so that a bad
// factor cannot make the conversion undefined.
int32_t RoundEdge(double w)
{
    if (std::isnan(w))
        return 0;
    const double rounded = w >= 0 ? std::trunc(w + 0.5) : std::trunc(w - 0.5);
    constexpr double kHighest = std::numeric_limits<int32_t>::max();
    constexpr double kLowest = std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(std::clamp(rounded, kLowest, kHighest));
}
}   // namespace

CXPoint::~CXPoint() = default;

int16_t CXPoint::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutInt("PointX", fX);
    coder.PutInt("PointY", fY);
    return 0;
}

int16_t CXPoint::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    fX = coder.GetInt("PointX");
    fY = coder.GetInt("PointY");
    return 0;
}

// ---------------------------------------------------------------------------------------------

CXRect::CXRect(const CXRect& a, const CXRect& b) : CXRect(a)
{
    Intersect(b);
}

CXRect::~CXRect() = default;

void CXRect::Set(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    fLeft = left;
    fTop = top;
    fRight = right;
    fBottom = bottom;
}

int32_t CXRect::GetWidth() const
{
    return Wrapped(int64_t(fRight) - fLeft);
}

int32_t CXRect::GetHeight() const
{
    return Wrapped(int64_t(fBottom) - fTop);
}

bool CXRect::operator==(const CXRect& other) const
{
    return fLeft == other.fLeft && fTop == other.fTop && fRight == other.fRight && fBottom == other.fBottom;
}

int32_t CXRect::Area() const
{
    return Wrapped(int64_t(GetWidth()) * GetHeight());
}

bool CXRect::Contains(const CXRect& other) const
{
    return other.fLeft >= fLeft && other.fTop >= fTop && other.fRight <= fRight && other.fBottom <= fBottom;
}

bool CXRect::ContainsPoint(const CXPoint& point) const
{
    return fLeft <= point.fX && point.fX < fRight && fTop <= point.fY && point.fY < fBottom;
}

void CXRect::Intersect(const CXRect& other)
{
    fLeft = std::max(fLeft, other.fLeft);
    fTop = std::max(fTop, other.fTop);
    fRight = std::min(fRight, other.fRight);
    fBottom = std::min(fBottom, other.fBottom);
}

void CXRect::Offset(int32_t dx, int32_t dy)
{
    fLeft = Wrapped(int64_t(fLeft) + dx);
    fRight = Wrapped(int64_t(fRight) + dx);
    fTop = Wrapped(int64_t(fTop) + dy);
    fBottom = Wrapped(int64_t(fBottom) + dy);
}

void CXRect::Inset(int32_t dx, int32_t dy)
{
    fLeft = Wrapped(int64_t(fLeft) + dx);
    fRight = Wrapped(int64_t(fRight) - dx);
    fTop = Wrapped(int64_t(fTop) + dy);
    fBottom = Wrapped(int64_t(fBottom) - dy);
}

void CXRect::ExpandToMinimum(int32_t minimumWidth, int32_t minimumHeight, const CXRect& bounds)
{
    // Each side moves by half the shortfall rounded up, so an odd shortfall ends one wider.
    const int64_t width = GetWidth();
    if (width < minimumWidth) {
        const int64_t half = (minimumWidth - width + 1) / 2;
        fLeft = Wrapped(fLeft - half);
        fRight = Wrapped(fRight + half);
    }
    const int64_t height = GetHeight();
    if (height < minimumHeight) {
        const int64_t half = (minimumHeight - height + 1) / 2;
        fTop = Wrapped(fTop - half);
        fBottom = Wrapped(fBottom + half);
    }
    fLeft = std::max(fLeft, bounds.fLeft);
    fTop = std::max(fTop, bounds.fTop);
    fRight = std::min(fRight, bounds.fRight);
    fBottom = std::min(fBottom, bounds.fBottom);
}

CXRect& CXRect::operator*=(double factor)
{
    Set(RoundEdge(fLeft * factor), RoundEdge(fTop * factor), RoundEdge(fRight * factor), RoundEdge(fBottom * factor));
    return *this;
}

CXRect& CXRect::operator/=(double factor)
{
    Set(RoundEdge(fLeft / factor), RoundEdge(fTop / factor), RoundEdge(fRight / factor), RoundEdge(fBottom / factor));
    return *this;
}

CXRect CXRect::operator*(double factor) const
{
    CXRect scaled(*this);
    return scaled *= factor;
}

CXRect CXRect::operator/(double factor) const
{
    CXRect scaled(*this);
    return scaled /= factor;
}

int16_t CXRect::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutInt("Left", fLeft);
    coder.PutInt("Right", fRight);
    coder.PutInt("Top", fTop);
    coder.PutInt("Bottom", fBottom);
    return 0;
}

int16_t CXRect::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    fLeft = coder.GetInt("Left");
    fRight = coder.GetInt("Right");
    fTop = coder.GetInt("Top");
    fBottom = coder.GetInt("Bottom");
    return 0;
}
