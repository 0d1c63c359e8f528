// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCamera.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UX12_ImageDirectory.h"
#include "UCaptureManager.h"
#include "UStream.h"
#include "UVideoCamera.h"
#include "UX12_ImageData.h"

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

TEST(CameraStandIns, LiveVideoNeverRuns)
{
    CVideoCameraInterface video;
    EXPECT_FALSE(video.IsRunning());
    video.ResetGeometry(0);
    EXPECT_FALSE(video.IsRunning());
}

TEST(CameraStandIns, StorageImageRecordHoldsWhatItIsGiven)
{
    CX12_ImageData record;
    EXPECT_EQ(record.GetDate().fYear, 2002);
    EXPECT_EQ(record.GetCCDType(), 2);
    EXPECT_EQ(record.GetBackModel(), 8);
    EXPECT_EQ(record.GetApproval(), -1);            // back models below 15 keep none
    EXPECT_EQ(record.GetPreviewKind(), 0);
    EXPECT_EQ(record.GetPreviewData(), nullptr);
    record.SetName(std::string(40, 'n'));
    EXPECT_EQ(record.GetName().size(), 32u);
    record.SetBackModel(15);
    record.SetApproval(2);
    EXPECT_EQ(record.GetApproval(), 2);
    record.SetGeometry(10, 8, 1, 2, 9, 7);
    int32_t left, top, right, bottom;
    record.GetImageRect(left, top, right, bottom);
    EXPECT_EQ(std::vector<int32_t>({left, top, right, bottom}), std::vector<int32_t>({1, 2, 9, 7}));
    EXPECT_EQ(record.GetWidth(), 10);
    record.SetPreview(1, {1, 2, 3});
    ASSERT_NE(record.GetPreviewData(), nullptr);
    EXPECT_EQ(record.GetPreviewData()[2], 3);
}


TEST(CameraStandIns, ImageDirectoryKeepsTheListItIsGiven)
{
    CX12_ImageDirectory directory;
    directory.SetEntries({{"a.kvw", "DCIM/100", 1, 2, 10}, {"b.kvw", "DCIM/101", 1, 3, 20}});
    EXPECT_EQ(directory.Update(), 0);
    EXPECT_EQ(directory.GetCount(), 2);
    EXPECT_FALSE(directory.IsSkipped(1));
    EXPECT_TRUE(directory.IsSkipped(2));
    EXPECT_EQ(directory.FindImage(1, 3), 1);
    EXPECT_EQ(directory.FindByName("a.kvw"), 0);
    EXPECT_EQ(directory.GetImagesInFolder("DCIM/101"), std::vector<int32_t>{1});
    EXPECT_EQ(directory.TransferImages({0, 1}, CFileSpec("/tmp")), 0);
    EXPECT_TRUE(directory.RemoveImage(0));
    EXPECT_EQ(directory.FindByName("b.kvw"), 0);
    directory.SetFileSpec(CFileSpec("/card"));
    EXPECT_EQ(directory.GetCount(), 0);
    EXPECT_EQ(directory.GetFileSpec().GetPath(), "/card");
}
