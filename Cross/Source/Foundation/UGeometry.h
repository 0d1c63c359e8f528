#pragma once
// The integer point and rectangle of the whole system: pixel positions, crop and tile
// rectangles, regions handed to jobs and progress messages. A rectangle includes its left and
// top edges and excludes its right and bottom edges. Both persist in keyed form only: their
// stream form is the version byte alone.
#include "UStreamable.h"

#include <cstdint>

class CXPoint : public CStreamable {
public:
    CXPoint() = default;
    CXPoint(int32_t x, int32_t y) : fX(x), fY(y) {}
    ~CXPoint() override;

    void Set(int32_t x, int32_t y)
    {
        fX = x;
        fY = y;
    }
    bool operator==(const CXPoint& other) const { return fX == other.fX && fY == other.fY; }

    // "PointX" and "PointY" after the version; missing keys decode as 0.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    int32_t fX = 0;
    int32_t fY = 0;
};

class CXRect : public CStreamable {
public:
    CXRect() = default;
    CXRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : fLeft(left), fTop(top), fRight(right), fBottom(bottom) {}
    // The intersection of a and b, which may be empty.
    CXRect(const CXRect& a, const CXRect& b);
    CXRect(const CXRect&) = default;
    CXRect& operator=(const CXRect&) = default;
    ~CXRect() override;

    void Set(int32_t left, int32_t top, int32_t right, int32_t bottom);
    int32_t GetWidth() const;
    int32_t GetHeight() const;
    bool IsEmpty() const { return fLeft >= fRight || fTop >= fBottom; }
    bool operator==(const CXRect& other) const;
    int32_t Area() const;

    // Edges inclusive; an empty rectangle gets no special treatment.
    bool Contains(const CXRect& other) const;
    bool ContainsPoint(const CXPoint& point) const;

    void Intersect(const CXRect& other);
    CXRect& operator&=(const CXRect& other)
    {
        Intersect(other);
        return *this;
    }
    void Offset(int32_t dx, int32_t dy);
    // Positive values shrink the rectangle on both sides, negative values enlarge it.
    void Inset(int32_t dx, int32_t dy);
    // Grows a side that is shorter than its minimum symmetrically about its centre, then clips
    // the result to `bounds` (which may leave it below the minimum again).
    void ExpandToMinimum(int32_t minimumWidth, int32_t minimumHeight, const CXRect& bounds);

    // Every edge is scaled and rounded half away from zero by itself, so the scaled width may
    // differ by one from the scaled width of the original.
    CXRect& operator*=(double factor);
    CXRect& operator/=(double factor);
    CXRect operator*(double factor) const;
    CXRect operator/(double factor) const;

    // "Left", "Right", "Top", "Bottom" after the version; missing keys decode as 0.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    int32_t fLeft = 0;
    int32_t fTop = 0;
    int32_t fRight = 0;
    int32_t fBottom = 0;
};
