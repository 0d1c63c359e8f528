// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UGPSHelper.h"
#include "UIPTCHandler.h"
#include "UImageFileDirectory.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

TEST(MetadataStandIns, IptcHandlerKeepsWhatIsAddedAndReadsNothing)
{
    CIPTCHandler handler;
    handler.AddTag(CTagIPTC(25, "a"));
    handler.AddTag(CTagIPTC(25, "a"));   // keywords: once per value
    handler.AddTag(CTagIPTC(25, "b"));
    handler.AddTag(CTagIPTC(120, "first"));
    handler.AddTag(CTagIPTC(120, "second"));   // others: replaced
    // Five adds leave three entries: a and b under 25, and second under 120, where it took the
    // place of first.
    EXPECT_EQ(handler.GetTagCount(), 3);
    EXPECT_EQ(handler.GetTag(25, 1).GetValue(), "b");
    EXPECT_EQ(handler.GetTag(120, 0).GetValue(), "second");
    // Asking for a number that was not added does not fail: it answers a tag with an empty value
    // and record 2.
    EXPECT_EQ(handler.GetTag(80, 0).GetValue(), "");
    EXPECT_EQ(handler.GetTag(80, 0).GetRecord(), 2);
    EXPECT_TRUE(handler.RemoveTags(25));
    // One RemoveTags call took out only the first entry under 25, so b moves up to index 0 and two
    // entries remain.
    EXPECT_EQ(handler.GetTag(25, 0).GetValue(), "b");
    EXPECT_EQ(handler.ReadFromIFD(nullptr), -1);
    EXPECT_EQ(handler.GetTagCount(), 2);
    // A null directory leaves the two entries alone, while a real directory without the data
    // clears them, though both calls return -1.
    CImageFileDirectory empty(nullptr, false, false);
    EXPECT_EQ(handler.ReadFromIFD(&empty), -1);
    EXPECT_EQ(handler.GetTagCount(), 0);
}

TEST(MetadataStandIns, XmpDataHoldsPropertiesSetInMemory)
{
    CXMPData xmp;
    EXPECT_FALSE(xmp.HasAnyProperty());
    // Setting an empty text still counts as setting the property, which is why two are counted
    // below.
    xmp.SetProperty(kXMPDescription, "");
    EXPECT_TRUE(xmp.IsPropertySet(kXMPDescription));
    xmp.SetPropertyArray(kXMPSubject, {"sea", "rock"});
    EXPECT_EQ(xmp.GetProperty(kXMPSubject), "sea, rock");
    EXPECT_EQ(xmp.CountProperties(), 2);
    xmp.ReadFromIFD(nullptr);
    EXPECT_FALSE(xmp.HasAnyProperty());
    EXPECT_EQ(xmp.GetProperty(kXMPSubject), "");
}

TEST(MetadataStandIns, GpsHelperHoldsAnEmptyFix)
{
    CGPSHelper helper(nullptr);
    EXPECT_EQ(helper.fLatitude, 0);
    EXPECT_EQ(helper.fLongitude, 0);
    EXPECT_EQ(helper.fAltitude, 0);
    EXPECT_EQ(helper.fLatitudeRef, ' ');
    EXPECT_FALSE(helper.fTimeValid);
}
