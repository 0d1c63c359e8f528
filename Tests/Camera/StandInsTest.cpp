// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureData.h"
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
    uint8_t bytes[4] = {7, 7, 7, 7};
    bool end = true, decodeError = true;
    EXPECT_EQ(fetcher.ReadCaptureData(5, bytes, 4, &end, &decodeError), 0);
    EXPECT_FALSE(end);
    EXPECT_FALSE(decodeError);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(fetcher.CaptureDataForID(5), nullptr);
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
