// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UDustPoint.h"

#include <gtest/gtest.h>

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
