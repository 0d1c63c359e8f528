// What the stand-ins of this area and the least raw buffer do today, so that a replacement
// shows in the diff.
#include "UGeometry.h"
#include "UImageCorrection.h"
#include "URawCrop.h"
#include "URawImageBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

TEST(StandIns, RawBuffer)
{
    const CRawImageBuffer buffer(10, 8);
    EXPECT_EQ(buffer.GetWidth(), 10);
    EXPECT_EQ(buffer.GetHeight(), 8);
    EXPECT_EQ(buffer.GetActiveRect(), CXRect(0, 0, 10, 8));
    EXPECT_EQ(buffer.GetShotCount(), 1);
    EXPECT_EQ(buffer.GetPlane(CRawImageBuffer::kRawPlane), nullptr);
    EXPECT_EQ(buffer.GetMarkMap(), nullptr);
}

