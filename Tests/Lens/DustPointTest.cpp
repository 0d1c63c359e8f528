#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "UDustPoint.h"

#include <gtest/gtest.h>

namespace {
CDustPoint Spot()
{
    CDustPoint point;
    point.X = 10.5;
    point.Y = 20.25;
    point.Radius = 3;
    point.Amount = 0.5;
    point.Type = 2;
    point.GainMap = {1.0f, 1.25f, 1.5f, 2.0f};
    return point;
}
}   // namespace

// Written settings carry no gain map unless the point asks for it; settings that carry one are
// read.
TEST(DustPoint, KeyedForm)
{
    CDustPoint point = Spot();
    CRecordingKeyCoder written;
    point.Encode(written);
    EXPECT_EQ(written.fLines, (std::vector<std::string>{"streamableVersion=1", "X=10.5", "Y=20.25", "Radius=3",
                                                        "Amount=0.5", "Type=2"}));

    point.fStoreGainMap = true;
    CMemoryKeyCoder coder;
    point.Encode(coder);
    CDustPoint read;
    read.GainMap = {9.0f};
    read.fGainMapPending = true;
    read.Decode(coder);
    EXPECT_EQ(read.X, 10.5);
    EXPECT_EQ(read.Type, 2);
    EXPECT_EQ(read.GainMap, point.GainMap);
    EXPECT_FALSE(read.fStoreGainMap);
    EXPECT_FALSE(read.fGainMapPending);

    // A block that is not whole factors drops the broken tail; no block leaves no map.
    const uint8_t bytes[6] = {0, 0, 0x80, 0x3F, 1, 2};
    coder.PutData("GainMap", bytes, sizeof bytes);
    read.Decode(coder);
    EXPECT_EQ(read.GainMap, std::vector<float>{1.0f});
    coder.RemoveKey("GainMap");
    read.Decode(coder);
    EXPECT_TRUE(read.GainMap.empty());
}

TEST(DustPoint, CopiesOwnTheirGainMapAndFreeingDropsIt)
{
    CDustPoint point = Spot();
    point.fGainMapPending = true;
    CDustPoint copy(point);
    point.FreeGainMap();
    EXPECT_TRUE(point.GainMap.empty());
    EXPECT_FALSE(point.fGainMapPending);
    EXPECT_EQ(copy.GainMap.size(), 4u);
    EXPECT_EQ(point.X, 10.5);
}
