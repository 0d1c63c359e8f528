// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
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
    uint8_t bytes[4] = {7, 7, 7, 7};
    bool end = true, decodeError = true;
    EXPECT_EQ(fetcher.ReadCaptureData(5, bytes, 4, &end, &decodeError), 0);
    EXPECT_FALSE(end);
    EXPECT_FALSE(decodeError);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(fetcher.CaptureDataForID(5), nullptr);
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
