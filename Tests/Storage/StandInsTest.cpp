// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureHeader.h"
#include "UDevelopmentDriver.h"
#include "UProgress.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StorageStandIns, CaptureHeaderKeepsItsDefaults)
{
    CStreamNull stream;
    const CCaptureHeader header(&stream);
    const CCaptureSettings& settings = header.GetSettings();
    EXPECT_EQ(settings.fRawWidth, 0);
    EXPECT_EQ(settings.fRawHeight, 0);
    EXPECT_EQ(settings.fTopBlackSizeMax, 0);
    EXPECT_EQ(settings.fRawIsJpeg, 0);
    EXPECT_EQ(stream.GetPosition(), 0u);
}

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

TEST(StorageStandIns, RawTiffHeaderWritesTheRawStripLast)
{
    std::vector<uint8_t> block(16, 0xEE);
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    std::vector<uint16_t> samples = {0x0102, 0x0304};
    sRawWriteInfo info;
    info.fRawOffset = 8;
    info.fRawData = samples.data();
    info.fSampleCount = 2;
    ASSERT_TRUE(CRawTiffHeader::WriteLast(stream, info, nullptr, 1, 1));
    EXPECT_EQ(stream.GetPosition(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 7, block.begin() + 13),
              (std::vector<uint8_t>{0xEE, 0x01, 0x02, 0x03, 0x04, 0xEE}));
    info.fRawData = nullptr;
    EXPECT_FALSE(CRawTiffHeader::WriteLast(stream, info, nullptr, 1, 1));
}
