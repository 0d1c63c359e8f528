// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"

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
