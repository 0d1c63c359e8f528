// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UDevelopmentDriver.h"
#include "UProgress.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StorageStandIns, ProcessFullCropDevelopsNothing)
{
    std::vector<uint16_t> output(12, 7);
    sRawCrop* crop = reinterpret_cast<sRawCrop*>(output.data());   // never read
    EXPECT_TRUE(ProcessFullCrop(output.data(), crop, nullptr, 0, nullptr, 0, 2, 2, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(output, std::vector<uint16_t>(12, 7));
    EXPECT_FALSE(ProcessFullCrop(nullptr, crop, nullptr, 0, nullptr, 0, 2, 2, nullptr, 0, nullptr, nullptr));
    struct CCancelled : CProgress {
        bool IsCancelled() override { return true; }
    } cancelled;
    CTaskQueues queues(&cancelled);
    EXPECT_FALSE(ProcessFullCrop(output.data(), crop, nullptr, 0, &queues, 0, 2, 2, nullptr, 0, nullptr, nullptr));
}
