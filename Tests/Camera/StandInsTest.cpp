// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureManager.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CameraStandIns, CaptureManagerRunsNothing)
{
    CCaptureManager().RunCapture(nullptr);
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
