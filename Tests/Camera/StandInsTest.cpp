// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCameraPreferences.h"
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
#include "UMorvaneCFCalibration.h"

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

TEST(CameraStandIns, RowStagesChangeNothing)
{
    CMorvaneCFCalibration calibration;
    std::vector<uint16_t> frame = {10, 20, 30, 40};
    int32_t row = 3;
    RunRowStages(&calibration, frame.data(), ~uint64_t(0), -64, row);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(frame, (std::vector<uint16_t>{10, 20, 30, 40}));
}

TEST(CameraStandIns, CameraPreferencesHoldTheBrightColumnFactor)
{
    const CCameraPreferences preferences;
    EXPECT_EQ(preferences.fBrightColumnFactor, 768);
    EXPECT_EQ(preferences.GetSubVersion(), 9);
}
