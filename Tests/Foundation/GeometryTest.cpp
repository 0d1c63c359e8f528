/*
 * Checks the integer rectangle and point types: containment, intersection, moving, scaling,
 * growing to a minimum size, and the stored forms. Rectangles are given as left, top, right,
 * bottom, with right and bottom just outside the area. No operation here reorders the edges, so a
 * result may have its left beyond its right, which counts as empty. Most tests run a table of
 * cases and compare through Text, so that a failure shows the coordinates.
 */
#include "HexBytes.h"
#include "MemoryKeyCoder.h"
#include "UGeometry.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
std::string Text(const CXRect& r)
{
    return "(" + std::to_string(r.fLeft) + ", " + std::to_string(r.fTop) + ", " + std::to_string(r.fRight) + ", " +
           std::to_string(r.fBottom) + ")";
}
}   // namespace

TEST(Geometry, ContainmentTreatsRightAndBottomAsOutside)
{
    const CXRect square(0, 0, 10, 10);
    const struct { CXPoint fPoint; bool fInside; } points[] = {
        {{0, 0}, true}, {{9, 9}, true}, {{10, 5}, false}, {{5, 10}, false}, {{-1, 5}, false},
    };
    for (const auto& c : points) {
        SCOPED_TRACE(std::to_string(c.fPoint.fX) + "," + std::to_string(c.fPoint.fY));
        EXPECT_EQ(square.ContainsPoint(c.fPoint), c.fInside);
    }
    // The test compares edges only: left and top must not be smaller, right and bottom not larger.
    // The inverted rectangle 20, 20, 5, 5 passes that against 0, 0, 10, 10 and so counts as
    // contained.
    const struct { CXRect fOther; bool fInside; } rects[] = {
        {square, true},
        {{2, 2, 8, 8}, true},
        {{2, 2, 11, 8}, false},
        {{-1, 0, 5, 5}, false},
        {{20, 20, 5, 5}, true},                 // empty rectangles get no special case
    };
    for (const auto& c : rects) {
        SCOPED_TRACE(Text(c.fOther));
        EXPECT_EQ(square.Contains(c.fOther), c.fInside);
    }
}

TEST(Geometry, IntersectionMayBeEmpty)
{
    // The result takes the larger left and top and the smaller right and bottom. For rectangles
    // that lie apart this gives 20, 20, 10, 10, which stays inverted and is not replaced by a zero
    // rectangle.
    const struct { CXRect fA, fB, fResult; bool fEmpty; } cases[] = {
        {{0, 0, 10, 10}, {5, -5, 15, 5}, {5, 0, 10, 5}, false},
        {{0, 0, 10, 10}, {20, 20, 30, 30}, {20, 20, 10, 10}, true},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {10, 0, 10, 10}, true},   // touching edges share nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.fA) + " & " + Text(c.fB));
        const CXRect built(c.fA, c.fB);
        // The two-rectangle constructor and &= must give the same result, so each case runs
        // through both.
        CXRect assigned = c.fA;
        assigned &= c.fB;
        EXPECT_EQ(Text(built), Text(c.fResult));
        EXPECT_EQ(assigned, c.fResult);
        EXPECT_EQ(built.IsEmpty(), c.fEmpty);
    }
    EXPECT_EQ(CXRect(2, 3, 7, 11).Area(), 40);
}

TEST(Geometry, OffsetAndInsetMoveOppositeEdges)
{
    CXRect r(10, 20, 30, 40);
    r.Offset(-5, 3);
    EXPECT_EQ(Text(r), "(5, 23, 25, 43)");
    // Inset moves each edge inwards by the full amount: 5 + 2 and 25 - 2 across, 23 + 4 and 43 - 4
    // down. The width therefore shrinks by 4 and the height by 8.
    r.Inset(2, 4);
    EXPECT_EQ(Text(r), "(7, 27, 23, 39)");
    r.Inset(-2, -4);                            // negative values enlarge
    EXPECT_EQ(Text(r), "(5, 23, 25, 43)");
}

TEST(Geometry, ScalingRoundsEachEdgeHalfAwayFromZero)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    // Edges are scaled one by one and the size follows from them: 2 and 5 times 0.5 give 1 and
    // 2.5, which rounds to 3. Halves go away from zero, so -1.5 becomes -2. Division by 0 turns -1
    // into the lowest value and 1 into the highest, while 0 / 0 is not a number and gives 0.
    const struct { CXRect fRect; double fFactor; bool fDivide; CXRect fResult; } cases[] = {
        {{2, 2, 5, 5}, 0.5, false, {1, 1, 3, 3}},
        {{-3, -3, 3, 3}, 0.5, false, {-2, -2, 2, 2}},
        {{-3, -3, 3, 3}, 2.0, true, {-2, -2, 2, 2}},
        {{1, 2, 3, 4}, 1.25, false, {1, 3, 4, 5}},      // 1.25, 2.5, 3.75, 5: width 2 becomes 3
        {{-5, 0, 7, 9}, 3.0, true, {-2, 0, 2, 3}},
        // A factor that cannot give a coordinate saturates instead of being undefined.
        {{-1, 0, 1, 2}, 0.0, true, {kMin, 0, kMax, kMax}},
        {{-1, 0, 1, 2}, std::nan(""), false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.fRect) + (c.fDivide ? " / " : " * ") + std::to_string(c.fFactor));
        const CXRect scaled = c.fDivide ? c.fRect / c.fFactor : c.fRect * c.fFactor;
        EXPECT_EQ(Text(scaled), Text(c.fResult));
        // The assigning operators must match the ones that return a new rectangle, for both
        // directions.
        CXRect inPlace = c.fRect;
        c.fDivide ? inPlace /= c.fFactor : inPlace *= c.fFactor;
        EXPECT_EQ(inPlace, scaled);
    }
}

TEST(Geometry, ExpandToMinimumGrowsAboutTheCentreAndClips)
{
    const CXRect wide(0, 0, 100, 100);
    // Half of the shortfall, rounded up, goes to each side. From width 10 to 15 the shortfall is
    // 5, so 3 are added on both sides and the width ends at 16. Clipping to the bounds comes last
    // and is not made up for elsewhere: the last case grows to -2..8 across and ends 8 wide, below
    // the 10 asked for.
    const struct { CXRect fRect; int32_t fWidth, fHeight; CXRect fBounds, fResult; } cases[] = {
        {{10, 10, 20, 20}, 15, 10, wide, {7, 10, 23, 20}},          // odd shortfall ends one wider
        {{10, 10, 20, 20}, 15, 10, {12, 0, 100, 100}, {12, 10, 23, 20}},
        {{10, 10, 20, 20}, 14, 16, wide, {8, 7, 22, 23}},
        {{10, 10, 20, 20}, 4, 4, wide, {10, 10, 20, 20}},           // already large enough
        {{2, 95, 4, 98}, 10, 10, wide, {0, 91, 8, 100}},            // clipped on two sides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.fRect) + " to " + std::to_string(c.fWidth) + "x" + std::to_string(c.fHeight));
        CXRect r = c.fRect;
        r.ExpandToMinimum(c.fWidth, c.fHeight, c.fBounds);
        EXPECT_EQ(Text(r), Text(c.fResult));
    }
}

TEST(Geometry, KeyedFormNamesEveryCoordinateAndStreamFormIsTheVersionAlone)
{
    CMemoryKeyCoder coder;
    CXRect(1, 2, 3, 4).Encode(coder);
    EXPECT_EQ(coder.GetKeys(), (std::vector<std::string>{"Bottom", "Left", "Right", "Top", "streamableVersion"}));
    CXRect rect;
    rect.Decode(coder);
    EXPECT_EQ(rect, CXRect(1, 2, 3, 4));

    CMemoryKeyCoder point;
    CXPoint(-7, 9).Encode(point);
    EXPECT_EQ(point.GetInt("PointX"), -7);
    EXPECT_EQ(point.GetInt("PointY"), 9);

    // Missing keys decode as 0, whatever the record held before.
    CMemoryKeyCoder onlyLeft;
    onlyLeft.PutInt("Left", 5);
    rect.Decode(onlyLeft);
    EXPECT_EQ(Text(rect), "(5, 0, 0, 0)");
    // The record holds only a rectangle's Left key, which is no key of a point, so both of the
    // point's old values must give way to 0.
    CXPoint p(3, 4);
    p.Decode(onlyLeft);
    EXPECT_EQ(p, CXPoint(0, 0));

    // One byte of value 1 per object is expected. The spare room in the buffer would show any
    // coordinates written after it.
    uint8_t bytes[8] = {};
    CStreamDirectMemory stream(bytes, sizeof bytes);
    CXRect(1, 2, 3, 4).WriteTo(stream);
    CXPoint(5, 6).WriteTo(stream);
    EXPECT_EQ(ToHex(bytes, stream.GetPosition()), "01 01");
}
