// The list mechanics on folders of the test's own, through the whole-settings list (folder 0 the
// factory presets, folder 1 the user's).
#include "PresetsTestSupport.h"
#include "UKeyCoder.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
// A preset file's property list with the given keys as XML.
std::string PresetXml(const std::string& entries = "")
{
    // The entries go into the dictionary unescaped, so they must be complete key and value pairs.
    // Without any the dictionary is empty, and the list still accepts such a file although it
    // holds no setting.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           entries + "</dict></plist>\n";
}

std::string SortKey(const std::string& key)
{
    return "<key>SortKey</key><string>" + key + "</string>";
}
}   // namespace

// Every test gets new folders and a list that has already been loaded from them, so expected ids
// and positions can be written as plain numbers.
class SetupList : public CPresetsTest {
protected:
    // Factory: b.xml (sort key "2"), A.xml, a file that is no property list, c.XML and ".xml";
    // user: x.xml and A.xml.
    void SetUp() override
    {
        fFactory = UseOwnFactoryFolder();
        // The sort key puts b behind A, whose key is empty.
        WriteWholeFile(fFactory + "/b.xml", PresetXml(SortKey("2")));
        WriteWholeFile(fFactory + "/A.xml", PresetXml());
        // Has the right extension but cannot be parsed. It takes a number and yields no item.
        WriteWholeFile(fFactory + "/broken.xml", "this is no property list");
        // This file, ".xml" and notes.txt hold valid lists but are passed over for their names:
        // the extension must be lower case and have a name before it. They take no number either.
        WriteWholeFile(fFactory + "/c.XML", PresetXml());
        WriteWholeFile(fFactory + "/.xml", PresetXml());
        WriteWholeFile(fFactory + "/notes.txt", PresetXml());
        fUser = MakeUserFolder();
        WriteWholeFile(fUser + "/x.xml", PresetXml());
        WriteWholeFile(fUser + "/A.xml", PresetXml());
        // Comes last, because files written after the load are not seen until a reload.
        fList.LoadItems(false);
    }

    // Names in list order, with the user's marked, since "A" exists in both folders.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (int32_t i = 0; i < fList.GetItemCount(); ++i)
            names.push_back(fList.GetItemAt(i)->fName + (fList.GetItemAt(i)->fIsUser ? " (user)" : ""));
        return names;
    }

    std::string fFactory, fUser;
    // Built without a capture flow, so no settings of a current file appear in the menus.
    CSetupHandler fList{nullptr};
};

TEST_F(SetupList, LoadsInListOrderWithGapsForBrokenFiles)
{
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "b", "A (user)", "x (user)"}));
    // Factory files are numbered first, in name order; the broken one used up its number.
    const int32_t factoryA = fList.FindItemIdByName("A", false), factoryB = fList.FindItemIdByName("b", false);
    EXPECT_EQ(factoryA, 0);
    EXPECT_EQ(factoryB, 1);
    // Factory A, b and the broken file took 0, 1 and 2, so the user's files go on with 3.
    EXPECT_EQ(fList.FindItemIdByName("A", true), 3);
    EXPECT_EQ(fList.FindItemIdByName("x", true), 4);
    // GetItemAt takes a place in the sorted list, not an id. Here both happen to be 1 for b.
    EXPECT_EQ(fList.GetItemAt(1)->fSortKey, "2");
    EXPECT_EQ(fList.GetNextItemId(), 5);
    EXPECT_EQ(fList.GetItemFileSpec(factoryA).GetPath(), fFactory + "/A.xml");
    EXPECT_EQ(fList.GetItemFileExtension(factoryA), ".xml");
    EXPECT_EQ(fList.GetItemFileSpec(99).GetPath(), "");
    EXPECT_EQ(fList.GetItemFileSpec(factoryA).GetType(), int32_t(CSetupListHandler::kSetupFileType));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "NewKeyCoder - unable to parse"));

    // A later load without reload changes nothing; with it the list is read again.
    WriteWholeFile(fUser + "/y.xml", PresetXml());
    fList.LoadItems(false);
    EXPECT_EQ(fList.GetItemCount(), 4);
    fList.LoadItems(true);
    EXPECT_EQ(fList.GetItemCount(), 5);

    // A factory name wins a lookup that asks for factory presets first.
    EXPECT_NE(fList.FindItemIdByName("A", false), fList.FindItemIdByName("A", true));
    EXPECT_FALSE(fList.IsUserItem(fList.FindItemIdByName("A", false)));
    // Lookup respects case, unlike the sort order, which compares names upper-cased.
    EXPECT_EQ(fList.FindItemIdByName("a", false), -1);
}

TEST_F(SetupList, OrderOfItems)
{
    // New items agree in group and sort key, so at first only name and id can decide.
    CSetupItem a, b;
    a.fName = "same";
    b.fName = "SAME";
    a.fId = 7;
    b.fId = 3;
    EXPECT_TRUE(CSetupListHandler::CompareItems(b, a));   // names equal upper-cased: by id
    // Item a still has the higher id, 7 against 3, yet comes first now, so the sort key counts
    // before the id.
    b.fSortKey = "1";
    EXPECT_TRUE(CSetupListHandler::CompareItems(a, b));   // an empty sort key comes first
    EXPECT_FALSE(CSetupListHandler::CompareItems(b, a));
    b.fGroup = 1;
    b.fSortKey = "0";
    EXPECT_TRUE(CSetupListHandler::CompareItems(a, b));   // the group counts before all else
}

TEST_F(SetupList, Menus)
{
    const int32_t factoryA = fList.FindItemIdByName("A", false), factoryB = fList.FindItemIdByName("b", false);
    const int32_t userA = fList.FindItemIdByName("A", true), userX = fList.FindItemIdByName("x", true);
    const sSetupMenuEntry factoryHeader{kSetupMenuHeaderId, "Factory Presets"};
    const sSetupMenuEntry userHeader{kSetupMenuHeaderId, "User Presets"};
    const sSetupMenuEntry addedHeader{kSetupMenuHeaderId, "Settings of This Image"};
    EXPECT_EQ(
        fList.GetMenuItems(kSetupMenuAll, 0),
        (tSetupMenuList{
            factoryHeader, {factoryA, "A"}, {factoryB, "b"}, userHeader, {userA, "A"}, {userX, "x"}, addedHeader}));
    // A plain folder number works as a selector too: 0 gives the same section as
    // kSetupMenuFactory, while 2 and 3 name no folder and give an empty menu.
    EXPECT_EQ(fList.GetMenuItems(0, 0), (tSetupMenuList{factoryHeader, {factoryA, "A"}, {factoryB, "b"}}));
    EXPECT_EQ(fList.GetMenuItems(kSetupMenuFactory, 0), fList.GetMenuItems(0, 0));
    EXPECT_EQ(fList.GetMenuItems(kSetupMenuUser, 0), (tSetupMenuList{userHeader, {userA, "A"}, {userX, "x"}}));
    // Two headers and four presets. The header for the settings of the image belongs only to the
    // full list.
    EXPECT_EQ(fList.GetMenuItems(kSetupMenuFactoryAndUser, 0).size(), 6u);
    EXPECT_EQ(fList.GetMenuItems(2, 0), tSetupMenuList{});
    EXPECT_EQ(fList.GetMenuItems(3, 0), tSetupMenuList{});
    // The second argument chooses the commands placed in front, here the one for the current
    // adjustments.
    EXPECT_EQ(fList.GetMenuItems(0, 3).front(), (sSetupMenuEntry{-1, "Current Adjustments"}));

    // Positions count from 1 over the full menu; the count has the items and two headers.
    EXPECT_EQ(fList.GetMenuItemCount(), 6);
    int32_t id = 0;
    std::string text;
    bool isUser = true;
    // Position 0 is before the first entry. The call fails and still sets id to -1, so no old
    // value is left in it.
    EXPECT_FALSE(fList.GetMenuItem(0, id, text, isUser));
    EXPECT_EQ(id, -1);
    ASSERT_TRUE(fList.GetMenuItem(1, id, text, isUser));
    EXPECT_EQ(id, kSetupMenuHeaderId);
    EXPECT_EQ(text, "Factory Presets");
    EXPECT_FALSE(isUser);
    // The factory section fills positions 1 to 3, so 4 is the user header. Headers report the
    // section they belong to through isUser.
    ASSERT_TRUE(fList.GetMenuItem(4, id, text, isUser));
    EXPECT_EQ(id, kSetupMenuHeaderId);
    EXPECT_TRUE(isUser);
    ASSERT_TRUE(fList.GetMenuItem(6, id, text, isUser));
    EXPECT_EQ(id, userX);
    EXPECT_EQ(text, "x");
    EXPECT_TRUE(isUser);
    // Position and entry must be inverse to each other for each preset.
    for (const int32_t item : {factoryA, factoryB, userA, userX}) {
        ASSERT_TRUE(fList.GetMenuItem(fList.GetMenuPosition(item), id, text, isUser));
        EXPECT_EQ(id, item);
    }
    EXPECT_EQ(fList.GetMenuPosition(99), -1);
    EXPECT_EQ(fList.GetItemFolderName(userX), "User Presets");
    EXPECT_EQ(fList.GetItemFolderName(99), "");
}

TEST_F(SetupList, UniqueNames)
{
    // Separators become "-", and known extensions are removed one after another from the end:
    // "Look.set.xml.adjp" loses all three. "XML" in capitals and "jpg" are not known and stay.
    // Only then is the name held against the user presets, so "A.xml" becomes "A" and then "A#1".
    const struct {
        const char* fProposed;
        const char* fUnique;
    } cases[] = {
        {"a:b/c\\d.adjp.xml", "a-b-c-d"},
        {"Look.set.xml.adjp", "Look"},
        {"Look.XML", "Look.XML"},
        {"photo.jpg", "photo.jpg"},
        {".xml", ""},
        {"", ""},
        {"b", "b"},     // factory names never block
        {"x", "x#1"},   // a user preset's name does
        {"A.xml", "A#1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fList.MakeUniqueName(c.fProposed), c.fUnique) << c.fProposed;

    // Fills the numbers 1 to 49 in the list alone, without files. "n" itself stays free and is
    // returned as it is.
    for (int32_t n = 1; n <= 49; ++n)
        fList.AddItem(CFileSpec(), "n#" + std::to_string(n), CSetupHandler::kUserFolder, nullptr);
    EXPECT_EQ(fList.MakeUniqueName("n"), "n");
    fList.AddItem(CFileSpec(), "n", CSetupHandler::kUserFolder, nullptr);
    // With "n" taken the first free number is 50. It is also the last one tried: once it is used,
    // the answer is an empty string, which callers have to treat as no name.
    EXPECT_EQ(fList.MakeUniqueName("n"), "n#50");
    fList.AddItem(CFileSpec(), "n#50", CSetupHandler::kUserFolder, nullptr);
    EXPECT_EQ(fList.MakeUniqueName("n"), "");
}

TEST_F(SetupList, RenameAndDelete)
{
    const int32_t userX = fList.FindItemIdByName("x", true);
    // The item's own name counts as taken, so renaming x to "x" gives "x#1" and moves the file.
    fList.RenameItem(userX, "x");
    EXPECT_EQ(fList.GetItemName(userX), "x#1");
    EXPECT_TRUE(fs::exists(fUser + "/x#1.xml"));
    EXPECT_FALSE(fs::exists(fUser + "/x.xml"));
    // The new name is cleaned like a proposed one, and the file then gets its extension back.
    fList.RenameItem(userX, "Evening/Warm.xml");
    EXPECT_EQ(fList.GetItemName(userX), "Evening-Warm");
    EXPECT_EQ(fList.GetItemFileSpec(userX).GetPath(), fUser + "/Evening-Warm.xml");
    EXPECT_EQ(Names().back(), "Evening-Warm (user)");   // re-sorted within the user group
    // Factory presets are never renamed or deleted.
    const int32_t factoryB = fList.FindItemIdByName("b", false);
    // The rename gives no result to test here, so the unchanged name and file have to show the
    // refusal.
    fList.RenameItem(factoryB, "renamed");
    EXPECT_EQ(fList.GetItemName(factoryB), "b");
    EXPECT_TRUE(fs::exists(fFactory + "/b.xml"));
    EXPECT_EQ(fList.DeleteItem(factoryB), -1);
    EXPECT_TRUE(fs::exists(fFactory + "/b.xml"));
    EXPECT_EQ(fList.DeleteItem(99), -1);

    // The id has stayed the same through both renames, while the file to remove is the one with
    // the latest name.
    EXPECT_EQ(fList.DeleteItem(userX), 0);
    EXPECT_FALSE(fs::exists(fUser + "/Evening-Warm.xml"));
    EXPECT_EQ(fList.FindItem(userX), nullptr);
    EXPECT_EQ(fList.GetItemCount(), 3);
}
