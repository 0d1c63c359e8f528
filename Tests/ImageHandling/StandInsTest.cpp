// What the stand-ins of this area and the least raw buffer do today, so that a replacement
// shows in the diff.
#include "UDemosaicCorrelat.h"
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

// The correlation demosaic's green-site and desaturation passes are least: they answer true and
// write nothing, so a run leaves the green sites the no-gradient pass left open at 0 in red and
// blue. The margin of a moire level stands.
TEST(ImageHandlingStandIns, CorrelationDemosaicPassesWriteNothing)
{
    const int32_t margins[][2] = {{0, 0}, {1, 16}, {2, 16}, {3, 16}, {4, 24}, {5, 32}, {6, 32}, {-1, 32}};
    for (const auto& m : margins)
        EXPECT_EQ(CDemosaicCorrelat::GetExtraMargin(m[0]), m[1]) << "level " << m[0];
    std::vector<uint16_t> mosaic(16 * 16, 1000), rgb(8 * 8 * 3, 7);
    const double gains[3] = {1, 1, 1};
    CDemosaicCorrelat demosaic(16, 16, mosaic.data(), CXRect(0, 0, 8, 8), 4, 1.0, 10, 4, 0, 0, gains, rgb.data(), 1, -1,
                               nullptr, false, nullptr);
    EXPECT_TRUE(demosaic.RedBlueatGreenPass());
    EXPECT_TRUE(demosaic.DeSatHighCromagradConfigPass());
    EXPECT_EQ(rgb, std::vector<uint16_t>(rgb.size(), 7));
    EXPECT_EQ(mosaic, std::vector<uint16_t>(mosaic.size(), 1000));
}
