// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UDust2.h"
#include "URawCrop.h"
#include "UGeometry.h"

#include <gtest/gtest.h>

#include <vector>

TEST(LensStandIns, DustRemovalLeavesThePixelsAndSaysSo)
{
    CInstalledDebugManager<> manager;
    std::vector<uint16_t> pixels(4 * 3 * 3, 500);
    sRawCrop crop;
    EXPECT_EQ(RemoveDustRaw(&crop, pixels.data(), CXRect(0, 0, 4, 3)), 0);
    EXPECT_TRUE(TakeLogEntries().empty());
    crop.fDustPoints.resize(2);
    EXPECT_EQ(RemoveDustRaw(&crop, pixels.data(), CXRect(0, 0, 4, 3)), 0);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(LogHas(log, "2 dust points"));
    EXPECT_EQ(pixels, std::vector<uint16_t>(4 * 3 * 3, 500));
}
