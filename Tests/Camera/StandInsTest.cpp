// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureData.h"
#include "UCaptureManager.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CameraStandIns, CaptureManagerRunsNothing)
{
    CCaptureManager().RunCapture(nullptr);
}

TEST(CameraStandIns, CaptureDataKeepsItsBytesInMemory)
{
    CCaptureData data(5);
    EXPECT_EQ(data.RemainingDataNeeded(), 5);
    const uint8_t block[] = {1, 2, 3};
    EXPECT_EQ(data.WriteImageBlock(block, 3, false), 0);
    EXPECT_EQ(data.RemainingDataNeeded(), 2);
    uint8_t out[8] = {};
    EXPECT_EQ(data.ReadImageBlock(out, 2), 2);
    EXPECT_EQ(data.ReadImageBlock(out + 2, 8), 1);
    EXPECT_EQ(data.ReadImageBlock(out + 3, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(block, block + 3));
    EXPECT_EQ(data.WriteImageBlock(block, 3, true), 0);
    EXPECT_EQ(data.RemainingDataNeeded(), 0);    // never below 0
    EXPECT_EQ(data.WriteImageBlock(nullptr, 1, false), -1);
}

TEST(CameraStandIns, LiveVideoNeverRuns)
{
    CVideoCameraInterface video;
    EXPECT_FALSE(video.IsRunning());
    video.ResetGeometry(0);
    EXPECT_FALSE(video.IsRunning());
    video.SetAperture(0x00080001);
    EXPECT_EQ(video.GetAperture(), 0u);
}
