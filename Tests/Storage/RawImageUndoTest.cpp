// The undo records of a batch: what a record copies from its document, the list's lookups, and
// that destroying a list destroys every record with what it holds.
#include "InstalledDebugManager.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "URawImageUndo.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// The destructor of the counted setting raises this; a test that reads it sets it back to 0 first.
int gSettingsDeleted = 0;

class CCountedSetting : public CImageSetting {
public:
    // Overriding the base destructor means that a delete through a CImageSetting pointer, such as
    // a record's held setting, is counted too.
    ~CCountedSetting() override { ++gSettingsDeleted; }
};

// Builds the bytes of a small RGB file. Entry 46275 is the sole difference between the two
// variants, so a different record can come only from that entry.
std::vector<uint8_t> RawVxf(bool withRawData)
{
    std::vector<sEntry> extra = {Ascii(kMake, "Quellmarin"), Entry(50458, eTiffUndefined, {3, 0, 1, 0, 1, 0, 9, 9, 9})};
    if (withRawData)
        extra.push_back(Entry(46275, eTiffUndefined, {1, 2, 3, 4, 5, 6, 7, 8}));
    return MakeRgb(false, 4, 3, 8, 3, std::move(extra)).Bytes();
}
}   // namespace

TEST(RawImageUndo, ARecordCopiesSpecAndIndexOnlyFromADocumentWithRawData)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const CRawImageUndoState blank;
    EXPECT_TRUE(blank.fFileSpec.GetPath().empty());
    EXPECT_EQ(blank.fSettingIndex, -1);
    EXPECT_EQ(blank.fAddedSettingIndex, -1);
    EXPECT_EQ(blank.fHeldSettingIndex, -1);
    EXPECT_EQ(blank.fHeldSetting, nullptr);
    EXPECT_EQ(blank.fXMPData, nullptr);
    EXPECT_TRUE(blank.fName.empty());
    EXPECT_EQ(blank.fApproval, -1);
    // A null document is accepted and gives the same empty path as the blank record.
    EXPECT_TRUE(CRawImageUndoState(nullptr).fFileSpec.GetPath().empty());

    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw);
        const std::string path = folder.Write(raw ? "raw.vxf" : "plain.vxf", RawVxf(raw));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_FALSE(document.IsOpenFailed());
        // Three settings make index 2 valid, and 2 can't be mistaken for the default of -1.
        for (int i = 0; i < 3; ++i)
            document.AddSetting(new CImageSetting, -1);
        document.SetCurrentSettingIndex(2);
        const CRawImageUndoState state(&document);
        // The plain file has a path as well, yet its record keeps the blank values.
        EXPECT_EQ(state.fFileSpec.GetPath(), raw ? path : std::string());
        EXPECT_EQ(state.fSettingIndex, raw ? 2 : -1);
        EXPECT_EQ(state.fApproval, -1);
        EXPECT_EQ(state.fHeldSetting, nullptr);
    }
}

TEST(RawImageUndo, TheListFindsByIndexAndSpecAndDeletesWhatItHolds)
{
    gSettingsDeleted = 0;
    {
        CRawImageUndoList list;
        EXPECT_EQ(list.GetAt(0), nullptr);
        // The first and third paths are equal, so the lookup of a.vxf below shows that the
        // earliest match wins.
        const char* paths[] = {"/pics/a.vxf", "/pics/b.vxf", "/pics/a.vxf"};
        for (const char* path : paths) {
            auto* state = new CRawImageUndoState;
            state->fFileSpec = CFileSpec(path);
            state->fHeldSetting = new CCountedSetting;
            state->fXMPData = new CXMPData;
            state->fName = "old name.vxf";
            // The test deletes neither the record nor what it holds; from here on that is left to
            // the list.
            list.Add(state);
        }
        EXPECT_EQ(list.GetCount(), 3);
        EXPECT_EQ(list.GetAt(3), nullptr);
        EXPECT_EQ(list.GetAt(-1), nullptr);
        EXPECT_EQ(list.FindByFileSpec(CFileSpec("/pics/a.vxf")), list.GetAt(0));
        EXPECT_EQ(list.FindByFileSpec(CFileSpec("/pics/b.vxf")), list.GetAt(1));
        EXPECT_EQ(list.FindByFileSpec(CFileSpec("/pics/c.vxf")), nullptr);
        // A path without a file name finds nothing, even a record of the same path.
        list.Add(new CRawImageUndoState);
        EXPECT_EQ(list.FindByFileSpec(CFileSpec()), nullptr);
        EXPECT_EQ(list.FindByFileSpec(CFileSpec("/pics/")), nullptr);
        // Still 0 while the list lives, so the deletions counted after this block come from its
        // destruction. They number 3, not 4, because the blank record added last holds no setting.
        EXPECT_EQ(gSettingsDeleted, 0);
    }
    // The XMP data and the records themselves are checked by the leak sanitizer.
    EXPECT_EQ(gSettingsDeleted, 3);
}
