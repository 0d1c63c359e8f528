// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UHWInterface.h"

#include <gtest/gtest.h>

TEST(DeviceStandIns, DeviceIdIsKindAndIndex)
{
    CDeviceID id(3, 7);
    EXPECT_EQ(id.Print(), "3-7");
    EXPECT_EQ(id, CDeviceID(3, 7));
    EXPECT_FALSE(id == CDeviceID(3, 8));
    id.SetKind(-1);
    EXPECT_EQ(id.Print(), "-1-7");
    EXPECT_EQ(CDeviceID().Print(), "0-0");
}
