// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UDustPoint.h"
#include "URawCrop.h"
#include "UGeometry.h"

#include <gtest/gtest.h>

#include <vector>

TEST(LensStandIns, DustPointCopiesItsValuesAndStoresNone)
{
    CDustPoint point;
    EXPECT_EQ(point.Radius, 0);
    EXPECT_TRUE(point.GainMap.empty());
    point.X = 12.5;
    point.Type = 2;
    point.GainMap = {1.0f, 0.5f};
    CDustPoint copy(point);
    copy.GainMap[0] = 2.0f;
    EXPECT_EQ(copy.X, 12.5);
    EXPECT_EQ(copy.Type, 2);
    EXPECT_EQ(point.GainMap[0], 1.0f);
    EXPECT_EQ(point.GetStreamSize(false), CStreamable().GetStreamSize(false));
}

TEST(LensStandIns, TransformDustPointsHandsThePointsBack)
{
    std::vector<CDustPoint> points(2), out(5);
    points[1].X = 40;
    points[1].Radius = 3;
    EXPECT_EQ(&TransformDustPoints(out, nullptr, points, CXRect(0, 0, 10, 10), 90, 4, 1, 100, 80), &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].X, 40);
    EXPECT_EQ(out[1].Radius, 3);
}
