// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
#include "UStreamedShotCorrection.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CameraStandIns, CaptureFetcherHasNothingToFetch)
{
    CCaptureFetcher fetcher;
    EXPECT_TRUE(fetcher.CanFetchMore());
    EXPECT_EQ(fetcher.NextFetch(), 0);
    EXPECT_TRUE(fetcher.ReadBlockFromHardware(5));
    int32_t pending = 9;
    EXPECT_FALSE(fetcher.MoreCapturesPending(&pending));
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(fetcher.GetReadErrorId(), -1);
    CCaptureManager().RunCapture(nullptr);
}

TEST(CameraStandIns, LiveVideoNeverRunsAndStreamedCorrectionHoldsNoCalibration)
{
    CVideoCameraInterface video;
    EXPECT_FALSE(video.IsRunning());
    video.ResetGeometry(0);
    EXPECT_FALSE(video.IsRunning());
    const CStreamedShotCorrection correction;
    EXPECT_EQ(correction.GetCalibration(), nullptr);
}
