/*
 * Checks how a log list builds entries: values are set on a current entry, and committing appends
 * it and returns its index. The texts carry over into the next entry, while the file and the image
 * belong to the committed one alone. Image blocks are also checked against the size stated for
 * them.
 */
#include "ULogList.h"

#include <gtest/gtest.h>

namespace {
class CFixedDateLogList : public CLogList {
protected:
    // A fixed time makes the date text of an entry predictable.
    CDateTime CurrentDateTime() const override { return CDateTime(2024, 5, 6, 7, 8, 9, 0); }
};
}   // namespace

TEST(LogList, EntriesOwnTheirFileAndImage)
{
    CFixedDateLogList list;
    const CFileSpec fileSpec("/captures/IMG_0001.KVW");
    const uint8_t rgb[2 * 1 * 3] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(list.AddEntry(7, "imported", &fileSpec, 2, 1, rgb), 0);

    // The committed entry took the file and the image; the next one has neither.
    list.SetCurrentText("details", true);
    EXPECT_EQ(list.CommitCurrent(), 1);
    EXPECT_EQ(list.GetCount(), 2);

    const sLogEntry first = list.GetEntry(0);
    EXPECT_EQ(first.fKind, 7);
    EXPECT_EQ(first.fText, "imported");
    EXPECT_EQ(first.fDateTime.GetLogString(), "2024-05-06 07:08:09:000");
    ASSERT_TRUE(first.fFileSpec.has_value());
    EXPECT_EQ(first.fFileSpec->GetPath(), "/captures/IMG_0001.KVW");
    EXPECT_EQ(first.fImage, std::vector<uint8_t>(rgb, rgb + 6));

    const sLogEntry second = list.GetEntry(1);
    EXPECT_EQ(second.fText, "imported");
    EXPECT_EQ(second.fSecondText, "details");
    EXPECT_FALSE(second.fFileSpec.has_value());
    EXPECT_TRUE(second.fImage.empty());

    // An index outside the list, here 2 with two entries, gives an empty entry and no failure.
    EXPECT_EQ(list.GetEntry(2).fKind, 0);
    EXPECT_EQ(list.GetEntry(-1).fText, "");
}

TEST(LogList, ImageWithoutBlockStaysOnlyAtItsSize)
{
    CFixedDateLogList list;
    // Two by two pixels of three bytes make the 12 bytes expected below.
    const uint8_t rgb[2 * 2 * 3] = {};
    list.SetCurrent(1, "image", nullptr, 2, 2, rgb);
    list.SetCurrentImage(2, 2, nullptr);            // same size: kept
    list.CommitCurrent();
    EXPECT_EQ(list.GetEntry(0).fImage.size(), 12u);

    list.SetCurrent(1, "image", nullptr, 2, 2, rgb);
    // The new size would need 40 * 40 * 3 = 4800 bytes, but the block held has 12.
    list.SetCurrentImage(40, 40, nullptr);          // would be read past its end: dropped
    list.CommitCurrent();
    const sLogEntry entry = list.GetEntry(1);
    EXPECT_EQ(entry.fWidth, 40);
    EXPECT_TRUE(entry.fImage.empty());
}
