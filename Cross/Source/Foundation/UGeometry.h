#pragma once
// Integer geometry of the whole system: pixel positions, crop and tile rectangles. A rectangle
// includes its left and top edges and excludes its right and bottom edges.
#include "UStreamable.h"

#include <cstdint>

class CXRect : public CStreamable {
public:
    CXRect() = default;
    CXRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : fLeft(left), fTop(top), fRight(right), fBottom(bottom)
    {
    }
    ~CXRect() override;

    void Set(int32_t left, int32_t top, int32_t right, int32_t bottom)
    {
        fLeft = left;
        fTop = top;
        fRight = right;
        fBottom = bottom;
    }

    int32_t fLeft = 0;
    int32_t fTop = 0;
    int32_t fRight = 0;
    int32_t fBottom = 0;
};
