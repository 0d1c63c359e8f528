/*
 * Exercises the whole-settings preset list against real files: loading, choosing a default, menus,
 * saving, updating, partial applying, export and import. The helpers encode adjustment records
 * into key coders and write them as preset files, which a list then loads from a factory and a
 * user folder. Results are checked through the list's own answers, by reading the files again, or
 * by comparing keyed forms. A list is built with a capture flow or with null, and only the former
 * can offer the settings of a current file. Most tests switch to a factory folder of their own
 * before the first load, so that the shipped preset does not appear in their lists.
 */
#include "PlistTestSupport.h"
#include "PresetsTestSupport.h"
#include "UApplicationStart.h"
#include "UCaptureFlow.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// A capture flow whose current file holds the given settings.
class CFakeCaptureFlow : public CCaptureFlow {
public:
    // Hands out a new copy on each call, so a caller that changes the entry does not alter
    // fSettings. Null stands for an index out of range.
    std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index) override
    {
        // -1 asks for the current setting. If fCurrent is -1 as well, the range check below turns
        // the request into null.
        if (index == -1)
            index = fCurrent;
        if (index < 0 || index >= int32_t(fSettings.size()))
            return nullptr;
        return std::make_unique<CHistoryEntry>(fSettings[size_t(index)]);
    }
    int32_t GetCurrentFileSettingCount() override { return int32_t(fSettings.size()); }
    int32_t GetCurrentFileSettingIndex() override { return fCurrent; }
    // Later settings move down by one, but fCurrent is left as it is. With two settings and
    // fCurrent 1, deleting index 0 leaves fCurrent past the end, which SettingsOfTheCurrentFile
    // relies on.
    int32_t DeleteCurrentFileSetting(int32_t index) override
    {
        if (index < 0 || index >= int32_t(fSettings.size()))
            return kErrFailedCode;
        fSettings.erase(fSettings.begin() + index);
        return 0;
    }

    // Negative as an int32_t and different from -1, so a test that expects -1 from the list would
    // notice this code coming through unchanged.
    static constexpr int32_t kErrFailedCode = int32_t(0x80C80001);
    // The position here decides the id a setting has in the list: index 0 is 500, index 1 is 501.
    std::vector<CHistoryEntry> fSettings;
    // -1 means that no setting of the file is the current one.
    int32_t fCurrent = -1;
};

// The contrast serves as a marker: tests give each setting another value and later read it back to
// tell which one they got. The name matters only for settings held by the flow, where it becomes
// the menu text; presets written to disk are listed under their file name, so those callers pass
// an empty one.
CHistoryEntry Setting(const std::string& name, int8_t contrast)
{
    auto* correction = new CImageCorrection;
    correction->SetContrast(contrast);
    CHistoryEntry entry(0, "", name, correction, new CImageDescription);
    return entry;
}

// Encodes a record into a new, empty coder, so that two records can be compared key by key without
// an equality operator of their own.
std::unique_ptr<CKeyCoder> Keyed(const CStreamable& record)
{
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    record.Encode(*coder);
    return coder;
}

// 0 when the keyed forms agree apart from the excluded keys; the differences are listed.
int16_t CompareKeyed(const CStreamable& a, const CStreamable& b, std::vector<std::string> excluded = {})
{
    std::vector<std::string> differences;
    // Both coders are temporaries that live until the end of this statement, which is long enough
    // for the comparison. The differences are plain strings and outlast them.
    const int16_t result = Keyed(a)->CompareDump(*Keyed(b), &excluded, "a", "b", &differences, "");
    for (const std::string& difference : differences)
        ADD_FAILURE() << difference;
    return result;
}

// Reads a file back without going through a list, so a test sees what is on disk and not what a
// list holds in memory. Null means that the file could not be opened, and callers assert on that
// before using the coder.
std::unique_ptr<CKeyCoder> ReadCoder(const std::string& path)
{
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(path.c_str(), true)));
    if (!stream)
        return nullptr;
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(stream.get(), stream->GetSize()));
}

// The factory default preset: the default setting, marked as the list's default.
std::unique_ptr<CKeyCoder> DefaultPresetCoder()
{
    // Both records are default constructed, so the expected preset follows the defaults in the
    // code and needs no second copy of their values here.
    const CImageSetting setting(new CImageCorrection, new CImageDescription);
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    coder->PutInt("Default", 1);
    coder->PutObject(CSetupHandler::kSettingKey, setting);
    return coder;
}

// Writes a preset without the list's help, so tests can set keys such as "Default" and "SortKey"
// directly. A failed ASSERT leaves only this function; the calling test is marked as failed but
// goes on.
void WritePreset(const std::string& path, const CImageSetting& setting, int32_t isDefault = 0,
                 const std::string& sortKey = "")
{
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    // Optional keys are left out instead of being written as 0 or an empty string, so a plain
    // preset holds the setting key alone.
    if (isDefault)
        coder->PutInt("Default", isDefault);
    if (!sortKey.empty())
        coder->PutString("SortKey", sortKey);
    coder->PutObject(CSetupHandler::kSettingKey, setting);
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(CFileSpec(path.c_str())));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(coder->WriteToStream(*stream, false), 0);
    // The stream has to be committed after the write, and both results are checked, since a
    // failure in either step would leave the test without its input file.
    ASSERT_EQ(stream->Commit(), 0);
}
}   // namespace

using SetupHandler = CPresetsTest;

// The shipped default preset is the default setting as this build encodes it. After a change of
// the adjustment record's defaults, rewrite it with
// ZR_WRITE_FACTORY_PRESETS=Resources/Settings/Standard PresetsTests --gtest_filter='*FactoryDefault*'.
TEST_F(SetupHandler, FactoryDefaultPresetIsTheDefaultSetting)
{
    // Without the variable the file is only checked. With it, the rewrite has to come before
    // LoadItems, so that a list reading from that folder sees the new contents.
    if (const char* folder = std::getenv("ZR_WRITE_FACTORY_PRESETS")) {
        const std::string path = std::string(folder) + "/Default.xml";
        std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(CFileSpec(path.c_str())));
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(DefaultPresetCoder()->WriteToStream(*stream, false), 0);
        ASSERT_EQ(stream->Commit(), 0);
    }
    // No own factory folder is set up in this test, because the shipped file itself is under test.
    CSetupHandler handler(nullptr);
    handler.LoadItems(false);
    const int32_t id = handler.GetDefaultItemId();
    ASSERT_NE(id, -1);
    EXPECT_EQ(handler.GetItemName(id), "Default");
    EXPECT_FALSE(handler.IsUserItem(id));
    EXPECT_EQ(handler.FindItemIdByName("Default", false), id);
    const CSetupItem* item = handler.FindItem(id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->fDefault, 1);
    std::vector<std::string> differences;
    // Compares everything in the file, the "Default" key included, with a fresh encoding. A
    // changed default in either record therefore fails here until the file is rewritten.
    EXPECT_EQ(item->GetKeyCoder()->CompareDump(*DefaultPresetCoder(), nullptr, "file", "encoded", &differences, ""), 0);
    for (const std::string& difference : differences)
        ADD_FAILURE() << difference;

    // Contrast 40 and zoom 25 are set first so that ApplySetting has something to overwrite.
    // Starting from plain defaults, the comparisons below would pass even if nothing had been
    // applied.
    CImageCorrection correction;
    correction.SetContrast(40);
    CImageDescription description;
    description.SetZoom(25);
    ASSERT_EQ(handler.ApplySetting(id, &correction, &description), 0);
    EXPECT_EQ(CompareKeyed(correction, CImageCorrection()), 0);
    EXPECT_EQ(CompareKeyed(description, CImageDescription()), 0);
}

// The tools' start: one global list, loaded, with the default preset at hand.
TEST_F(SetupHandler, StartPresetsMakesTheGlobalList)
{
    // Needs a process in which no earlier test has left a global list behind.
    ASSERT_EQ(gSetupHandler, nullptr);
    StartPresets();
    ASSERT_NE(gSetupHandler, nullptr);
    // Kept to show that a second StartPresets leaves the existing list in place. A replacement
    // would make pointers held elsewhere invalid.
    CSetupHandler* const first = gSetupHandler;
    StartPresets();
    EXPECT_EQ(gSetupHandler, first);
    EXPECT_TRUE(gSetupHandler->IsLoaded());
    EXPECT_EQ(gSetupHandler->GetItemName(gSetupHandler->GetDefaultItemId()), "Default");
    CImageSetting setting;
    EXPECT_EQ(gSetupHandler->GetSetting(gSetupHandler->GetDefaultItemId(), setting), 0);
    // The global is a raw pointer, so the test deletes it and sets it back to null. Without the
    // reset a later test would find a dangling pointer, and the first assertion here would fail on
    // a repeated run.
    delete gSetupHandler;
    gSetupHandler = nullptr;
}

// Three cases for the default: an empty list has none and answers -1, an unmarked list takes its
// first item, and a marked preset wins wherever it stands.
TEST_F(SetupHandler, DefaultPreset)
{
    const std::string factory = UseOwnFactoryFolder();
    const std::string user = MakeUserFolder();
    CSetupHandler empty(nullptr);
    empty.LoadItems(false);
    EXPECT_EQ(empty.GetDefaultItemId(), -1);
    // With no flow the current setting falls back to the default, so it is -1 here too.
    EXPECT_EQ(empty.GetCurrentSettingId(), -1);

    WritePreset(user + "/Mine.xml", Setting("", 1));
    WritePreset(factory + "/Zeta.xml", Setting("", 2));
    // The sort key "z" moves Alpha behind Zeta, whose empty key sorts first. By name alone Alpha
    // would lead, so the result shows that list order decides and not the alphabet.
    WritePreset(factory + "/Alpha.xml", Setting("", 3), 0, "z");
    CSetupHandler list(nullptr);
    list.LoadItems(false);
    // Without a "Default" of 1, the first in list order: a factory preset (group 0 comes first).
    EXPECT_EQ(list.GetItemName(list.GetDefaultItemId()), "Zeta");
    // Marked lies in the user folder, behind both factory presets, so only its "Default" of 1 can
    // make it the default. The list is already loaded, hence the reload with true.
    WritePreset(user + "/Marked.xml", Setting("", 4), 1);
    list.LoadItems(true);
    EXPECT_EQ(list.GetItemName(list.GetDefaultItemId()), "Marked");
    EXPECT_EQ(list.GetCurrentSettingId(), list.GetDefaultItemId());
}

// Settings stored in the current file appear beside the presets under ids from 500 up, the id
// being 500 plus the index: index 2 gives 502, and 499 is below the range and gives -1.
TEST_F(SetupHandler, SettingsOfTheCurrentFile)
{
    UseOwnFactoryFolder();
    WritePreset(MakeUserFolder() + "/Mine.xml", Setting("", 5));
    EXPECT_EQ(CSetupHandler::AddedSettingIndex(500), 0);
    EXPECT_EQ(CSetupHandler::AddedSettingIndex(499), -1);
    EXPECT_EQ(CSetupHandler::AddedSettingId(2), 502);

    // Without a flow there are none.
    CSetupHandler alone(nullptr);
    alone.LoadItems(false);
    CImageSetting setting;
    EXPECT_EQ(alone.GetSetting(500, setting), -1);
    EXPECT_EQ(alone.DeleteItem(500), -1);
    EXPECT_EQ(alone.GetItemName(500), "");
    // The "User Presets" header and "Mine". The empty factory folder adds no header.
    EXPECT_EQ(alone.GetMenuItemCount(), 2);
    EXPECT_EQ(alone.GetAddedSettingsMenuCount(), 0);

    // Declared before the list, which is given its address, so that it is destroyed after the
    // list.
    CFakeCaptureFlow flow;
    CSetupHandler list(&flow);
    list.LoadItems(false);
    const int32_t mine = list.FindItemIdByName("Mine", true);
    const sSetupMenuEntry userHeader{kSetupMenuHeaderId, "User Presets"};
    const sSetupMenuEntry addedHeader{kSetupMenuHeaderId, "Settings of This Image"};
    // A current file without settings: the full list still ends with the section's header,
    // which the count leaves out and the command menus do not show.
    EXPECT_EQ(list.GetMenuItems(kSetupMenuAll, 0), (tSetupMenuList{userHeader, {mine, "Mine"}, addedHeader}));
    EXPECT_EQ(list.GetMenuItemCount(), 2);
    // Commands stand in front of the presets and have negative ids, so a chosen entry cannot be
    // mistaken for a preset, whose ids start at 0, or for a setting from 500 up.
    const tSetupMenuList commands = list.GetCommandMenuItems(2);
    EXPECT_EQ(
        commands,
        (tSetupMenuList{
            {-4, "Save as New Preset..."}, {-3, "Update Preset"}, {-8, "Delete Preset"}, userHeader, {mine, "Mine"}}));
    // The argument selects the leading commands: 1 starts with import, 2 with saving, 4 with
    // export, while 9 adds none and begins straight with the header.
    EXPECT_EQ(list.GetCommandMenuItems(1).front(), (sSetupMenuEntry{-6, "Import Preset..."}));
    EXPECT_EQ(list.GetCommandMenuItems(4).front(), (sSetupMenuEntry{-7, "Export Preset..."}));
    EXPECT_EQ(list.GetCommandMenuItems(9).front(), userHeader);

    // Filled after the list was loaded, and no reload follows. The menus must therefore ask the
    // flow anew each time.
    flow.fSettings = {Setting("Morning", 11), Setting("Evening", 22)};
    EXPECT_EQ(list.GetMenuItems(CSetupHandler::kSetupMenuAddedSettings, 0),
              (tSetupMenuList{addedHeader, {500, "Morning"}, {501, "Evening"}}));
    // Two entries for the user section, then the added header, which counts now that settings
    // follow it, and the two settings.
    EXPECT_EQ(list.GetMenuItemCount(), 5);
    EXPECT_EQ(
        list.GetCommandMenuItems(3),
        (tSetupMenuList{
            {-1, "Current Adjustments"}, userHeader, {mine, "Mine"}, addedHeader, {500, "Morning"}, {501, "Evening"}}));
    int32_t id = 0;
    std::string text;
    bool isUser = true;
    // Positions count from 1: user header, Mine, added header, Morning, Evening. Position 3 is
    // thus a header, 5 is id 501, and 6 is past the end.
    ASSERT_TRUE(list.GetMenuItem(3, id, text, isUser));
    EXPECT_EQ(id, kSetupMenuHeaderId);
    EXPECT_EQ(text, "Settings of This Image");
    ASSERT_TRUE(list.GetMenuEntry(5, id, text, isUser));
    EXPECT_EQ(id, 501);
    EXPECT_EQ(text, "Evening");
    EXPECT_FALSE(isUser);
    EXPECT_FALSE(list.GetMenuItem(6, id, text, isUser));
    EXPECT_EQ(list.GetMenuPosition(501), 5);
    // 502 would be index 2, which two settings do not have.
    EXPECT_EQ(list.GetMenuPosition(502), -1);
    EXPECT_TRUE(list.GetItemInfo(500, text, isUser));
    EXPECT_EQ(text, "Morning");
    EXPECT_FALSE(list.IsUserItem(500));
    EXPECT_EQ(list.GetItemFolderName(501), "Settings of This Image");

    ASSERT_EQ(list.GetSetting(501, setting), 0);
    EXPECT_EQ(setting.GetImageCorrection()->GetContrast(), 22);
    // fCurrent is still -1, so the default preset is taken. Setting it to 1 switches the answer to
    // 501.
    EXPECT_EQ(list.GetCurrentSettingId(), list.GetDefaultItemId());
    flow.fCurrent = 1;
    EXPECT_EQ(list.GetCurrentSettingId(), 501);
    // The flow does the removal. Evening moves to index 0 and would now be reached as 500, while
    // fCurrent still says 1.
    EXPECT_EQ(list.DeleteItem(500), 0);
    EXPECT_EQ(flow.fSettings.size(), 1u);
    // Index 5 does not exist, and the list answers with its plain -1, not with the flow's own
    // error code.
    EXPECT_EQ(list.DeleteItem(505), -1);
    EXPECT_EQ(list.GetCurrentSettingId(), list.GetDefaultItemId());   // setting 1 is gone
}

// On a fresh installation (no "Settings" folder) the first save makes both levels; nothing is
// written when the setting cannot be made.
TEST_F(SetupHandler, SaveNewSetup)
{
    UseOwnFactoryFolder();
    ASSERT_FALSE(fs::exists(fDebug.fFolder.Path() + "/Settings"));
    CSetupHandler list(nullptr);
    std::string name = "My:Look";
    // Starts at 7 so that the -1 after the failed save is shown to come from the call.
    int32_t id = 7;
    CImageCorrection correction;
    correction.SetContrast(-12);
    CImageDescription description;
    description.SetRotation(3.5);
    // A setting needs both records. The missing description must be noticed before any folder is
    // made, which the check on "Settings" confirms.
    EXPECT_EQ(list.SaveNewSetup(name, id, &correction, nullptr), -1);
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(fs::exists(fDebug.fFolder.Path() + "/Settings"));

    ASSERT_EQ(list.SaveNewSetup(name, id, &correction, &description), 0);
    // The name is passed by reference and comes back as the one actually used, with ":" turned
    // into "-". Callers have to show this name and not the one they passed in.
    EXPECT_EQ(name, "My-Look");
    EXPECT_EQ(id, 1);
    const std::string path = UserFolder() + "/My-Look.xml";
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(list.IsUserItem(id));
    EXPECT_EQ(list.GetItemFileSpec(id).GetPath(), path);

    // The extension is taken off first, which leaves "My-Look". That name is in use, so "#1" is
    // appended.
    std::string second = "My-Look.adjp";
    int32_t secondId = -1;
    ASSERT_EQ(list.SaveNewSetup(second, secondId, &correction, &description), 0);
    EXPECT_EQ(second, "My-Look#1");
    EXPECT_EQ(secondId, 2);

    // plistlib reads the file: one key, the setting with both of its parts.
    std::string output;
    ASSERT_TRUE(RunPlistScript(R"(
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
s = d['ImageSetting']
print(sorted(d), 'ImageCorrection' in s, 'ImageDescription' in s, s['ImageCorrection']['Contrast'])
)",
                               "'" + path + "'", output));
    // The sorted key list has one entry, so a newly saved preset carries neither "Default" nor
    // "SortKey".
    EXPECT_EQ(output, "['ImageSetting'] True True -12");

    // Saved, loaded again and applied: the same adjustments.
    CSetupHandler reloaded(nullptr);
    // A second list has to read the preset from disk, so this checks the file and not the memory
    // of the list that saved it.
    reloaded.LoadItems(false);
    const int32_t found = reloaded.FindItemIdByName("My-Look", true);
    ASSERT_NE(found, -1);
    CImageCorrection applied;
    CImageDescription appliedDescription;
    ASSERT_EQ(reloaded.ApplySetting(found, &applied, &appliedDescription), 0);
    EXPECT_EQ(CompareKeyed(applied, correction), 0);
    EXPECT_EQ(CompareKeyed(appliedDescription, description), 0);
    EXPECT_EQ(reloaded.ApplySetting(found, &applied, nullptr), -1);
    EXPECT_EQ(reloaded.ApplySetting(99, &applied, &appliedDescription), -1);

    // A file of the name that the list does not hold is kept, not written over.
    WriteWholeFile(UserFolder() + "/Kept.xml", "not a preset");
    std::string kept = "Kept";
    EXPECT_EQ(reloaded.SaveNewSetup(kept, id, &correction, &description), -1);
    EXPECT_EQ(ReadWholeFile(UserFolder() + "/Kept.xml"), "not a preset");
}

// An update exchanges the setting inside an existing user preset and keeps its other keys. Factory
// presets, unknown ids and incomplete settings are refused with -1.
TEST_F(SetupHandler, UpdateSetup)
{
    const std::string factory = UseOwnFactoryFolder();
    const std::string user = MakeUserFolder();
    WritePreset(factory + "/Shipped.xml", Setting("", 1));
    // Carries both optional keys, so the update has something it could lose.
    WritePreset(user + "/Mine.xml", Setting("", 2), 1, "k");
    // The file's contents before the refused update, to prove that it was not touched.
    const std::string shipped = ReadWholeFile(factory + "/Shipped.xml");
    CSetupHandler list(nullptr);
    list.LoadItems(false);
    CImageCorrection correction;
    correction.SetContrast(33);
    const CImageDescription description;
    EXPECT_EQ(list.UpdateSetup(list.FindItemIdByName("Shipped", false), &correction, &description), -1);
    EXPECT_EQ(ReadWholeFile(factory + "/Shipped.xml"), shipped);
    EXPECT_EQ(list.UpdateSetup(99, &correction, &description), -1);

    const int32_t mine = list.FindItemIdByName("Mine", true);
    EXPECT_EQ(list.UpdateSetup(mine, &correction, nullptr), -1);
    ASSERT_EQ(list.UpdateSetup(mine, &correction, &description), 0);
    const std::unique_ptr<CKeyCoder> coder = ReadCoder(user + "/Mine.xml");
    ASSERT_NE(coder, nullptr);
    EXPECT_EQ(coder->GetString("SortKey"), "k");
    EXPECT_EQ(coder->GetInt("Default"), 1);
    CImageSetting read;
    // Starts without records and is filled from the file, so the null check has to come before the
    // contrast is read.
    coder->GetObject(CSetupHandler::kSettingKey, read);
    ASSERT_NE(read.GetImageCorrection(), nullptr);
    EXPECT_EQ(read.GetImageCorrection()->GetContrast(), 33);
    // The list applies what the file now holds.
    CImageCorrection applied;
    // Group 0 holds the contrast. No reload happens between the update and this call, so the list
    // must have taken over the new setting itself.
    EXPECT_EQ(list.ApplySettingGroup(mine, 0, &applied), 0);
    EXPECT_EQ(applied.GetContrast(), 33);
    EXPECT_EQ(list.ApplySettingGroup(mine, 17, &applied), -1);
}

// The noise filter part covers groups 5 and 6. The source also differs in groups 0 and 3 and the
// target in group 4, so a copy that reaches too far or resets too much shows up.
TEST_F(SetupHandler, ApplySettingPartChangesOnlyItsGroups)
{
    UseOwnFactoryFolder();
    CImageCorrection source;
    source.SetContrast(20);          // group 0
    source.SetColorNoiseRadius(9);   // group 5
    // One switch on and the other off, the mixed case that the end of the test depends on.
    source.SetApplyCNFilter(true);
    source.SetApplyNoiseFilterBias(false);
    source.SetNoiseFilterBias(7);   // group 6
    source.SetMoireRemoval(3);
    source.SetSaturation(15);   // group 3
    const CImageDescription description;
    CSetupHandler list(nullptr);
    std::string name = "Noise";
    int32_t id = -1;
    ASSERT_EQ(list.SaveNewSetup(name, id, &source, &description), 0);

    CImageCorrection target;
    target.SetUSMAmount(44);   // group 4, stays
    target.SetApplyCNFilter(false);
    target.SetApplyNoiseFilterBias(false);
    ASSERT_EQ(list.ApplySettingPart(id, CImageCorrection::ePartNoiseFilter, &target), 0);
    // Repeats the target's state from before the call and serves as the expected value for the
    // groups that must not change.
    CImageCorrection untouched;
    untouched.SetUSMAmount(44);
    untouched.SetApplyCNFilter(false);
    untouched.SetApplyNoiseFilterBias(false);
    // Each group is encoded and compared by itself, and the trace names the group that failed.
    // Groups 5 and 6 are held against the source, the others against the untouched copy.
    for (int32_t group = 0; group < CImageCorrection::kGroupCount; ++group) {
        SCOPED_TRACE(group);
        std::unique_ptr<CKeyCoder> got(gStreamFactory->NewKeyCoder(nullptr, 0));
        std::unique_ptr<CKeyCoder> expected(gStreamFactory->NewKeyCoder(nullptr, 0));
        target.EncodeGroup(group, *got);
        (group == 5 || group == 6 ? source : untouched).EncodeGroup(group, *expected);
        EXPECT_EQ(got->CompareDump(*expected, nullptr, "got", "expected", nullptr, ""), 0);
    }
    // Either noise switch on turns both on.
    EXPECT_TRUE(target.GetApplyCNFilter());
    // The source had this switch off and the target had both off, so it can only be on because the
    // other one was.
    EXPECT_TRUE(target.GetApplyNoiseFilterBias());
    EXPECT_EQ(list.ApplySettingPart(id, 13, &target), -1);
    EXPECT_EQ(list.ApplySettingPart(99, 5, &target), -1);
}

// Export writes a preset to a folder of the user's choice, and import reads a setting from a file
// without adding it to the list.
TEST_F(SetupHandler, ExchangeFiles)
{
    UseOwnFactoryFolder();
    CSetupHandler list(nullptr);
    CImageCorrection correction;
    correction.SetContrast(17);
    const CImageDescription description;
    std::string name = "Look";
    int32_t id = -1;
    ASSERT_EQ(list.SaveNewSetup(name, id, &correction, &description), 0);

    // All three spellings end as "x.adjp": the trailing dot is not doubled, a present extension is
    // not repeated, and a missing one is added.
    for (const char* given : {"x.", "x.adjp", "x"}) {
        SCOPED_TRACE(given);
        // A new folder for each pass, so a file exported by an earlier one cannot satisfy the
        // checks.
        const std::string folder = NewScratchFolder();
        // Goes in naming the folder and comes back naming the exported file, which is why the
        // import below can use it directly.
        CFileSpec spec(folder.c_str());
        std::string fileName = given;
        ASSERT_EQ(list.ExportSetup(id, spec, fileName), 0);
        EXPECT_EQ(fileName, "x.adjp");
        EXPECT_EQ(spec.GetPath(), folder + "/x.adjp");
        EXPECT_EQ(spec.GetType(), int32_t(CSetupListHandler::kSetupFileType));
        EXPECT_FALSE(fs::exists(folder + "/x.adjp.adjp"));
        const std::unique_ptr<CKeyCoder> coder = ReadCoder(folder + "/x.adjp");
        ASSERT_NE(coder, nullptr);
        EXPECT_EQ(coder->GetKeys(), std::vector<std::string>{CSetupHandler::kSettingKey});
        CImageSetting imported;
        ASSERT_EQ(list.LoadImportedSetup(spec, imported), 0);
        EXPECT_EQ(imported.GetImageCorrection()->GetContrast(), 17);
    }
    CFileSpec folder(NewScratchFolder().c_str());
    std::string fileName = "x";
    // -1 and -3 are ids of menu commands and 99 is no item of the list. None of them names a
    // preset to export.
    EXPECT_EQ(list.ExportSetup(-1, folder, fileName), -1);
    EXPECT_EQ(list.ExportSetup(-3, folder, fileName), -1);
    EXPECT_EQ(list.ExportSetup(99, folder, fileName), -1);
    fileName = "";
    EXPECT_EQ(list.ExportSetup(id, folder, fileName), -1);
    // One look at the end covers all four refused exports, since they share this folder.
    EXPECT_TRUE(fs::is_empty(folder.GetPath()));

    // A preset file is taken too; a file without the setting, of another kind or damaged is not.
    CImageSetting imported;
    EXPECT_EQ(list.LoadImportedSetup(list.GetItemFileSpec(id), imported), 0);
    EXPECT_EQ(imported.GetImageCorrection()->GetContrast(), 17);
    const std::string scratch = NewScratchFolder();
    WriteWholeFile(scratch + "/empty.adjp", "");
    // A well-formed preset whose first "ImageSetting", 12 characters long, is exchanged for
    // another key of the same length, so only the lookup of the setting can fail.
    WriteWholeFile(
        scratch + "/nokey.adjp",
        ReadWholeFile(list.GetItemFileSpec(id).GetPath())
            .replace(ReadWholeFile(list.GetItemFileSpec(id).GetPath()).find("ImageSetting"), 12, "OtherSetting"));
    // These two copies have valid contents. The wrong extension, or a name with nothing before the
    // dot, is enough for a refusal.
    fs::copy_file(list.GetItemFileSpec(id).GetPath(), scratch + "/other.txt");
    fs::copy_file(list.GetItemFileSpec(id).GetPath(), scratch + "/.adjp");
    WriteWholeFile(scratch + "/damaged.adjp", "<plist><dict><key>ImageSetting</key>");
    // Drops what was logged so far, so the check after the loop sees only entries made by these
    // imports.
    TakeLogEntries();
    for (const char* file : {"empty.adjp", "nokey.adjp", "other.txt", ".adjp", "missing.adjp", "damaged.adjp"}) {
        // New for each file, so the null check below shows that this refused import left nothing
        // behind.
        CImageSetting unread;
        EXPECT_EQ(list.LoadImportedSetup(CFileSpec((scratch + "/" + file).c_str()), unread), -1) << file;
        EXPECT_EQ(unread.GetImageCorrection(), nullptr) << file;
    }
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CSetupHandler::LoadImportedSetup - catch " + scratch + "/damaged.adjp"));
}

// A preset saved by one process is listed, with its id and name, by the next: on a fresh
// installation, beside the factory default preset.
TEST_F(SetupHandler, PresetsPersistAcrossProcesses)
{
    // The child works on its own copy of the memory, so its preset can reach the parent's list
    // only through the file.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        CSetupHandler list(nullptr);
        list.LoadItems(false);
        std::string name = "Evening";
        int32_t id = -1;
        CImageCorrection correction;
        correction.SetContrast(9);
        const CImageDescription description;
        const int32_t result = list.SaveNewSetup(name, id, &correction, &description);
        // The exit status is the only way back, as a failed expectation in the child would not
        // count in the parent. It carries 8 bits: values below 100 are the id, 100 means failure.
        // _exit also keeps the child from running the rest of the test program and its cleanup.
        _exit(result == 0 && name == "Evening" ? id : 100);
    }
    int status = 0;
    // The parent waits before it loads its list, otherwise it could read the folder before the
    // preset is written.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int32_t saved = WEXITSTATUS(status);
    ASSERT_LT(saved, 100);
    EXPECT_EQ(saved, 1);
    CSetupHandler list(nullptr);
    list.LoadItems(false);
    const int32_t found = list.FindItemIdByName("Evening", true);
    EXPECT_EQ(found, saved);
    EXPECT_EQ(list.GetItemName(saved), "Evening");
    CImageSetting setting;
    ASSERT_EQ(list.GetSetting(found, setting), 0);
    EXPECT_EQ(setting.GetImageCorrection()->GetContrast(), 9);
}
