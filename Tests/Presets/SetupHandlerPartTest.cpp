/*
 * Covers CSetupHandlerPart, the preset list of a single tool, and the way CSetupHandler hands such
 * lists out by tool index. Many tests follow values from a CImageCorrection into a preset file and
 * back: EncodePart or the list's save methods write a tool's keys, and the apply and load methods
 * put them into another correction, which is then compared. UseOwnFactoryFolder has to come before
 * the lists are created, because they look for factory presets in the resources folder. The
 * remaining tests cover damaged files, menus and dust serials.
 */
#include "PlistTestSupport.h"
#include "PresetsTestSupport.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UKeyCoder.h"
#include "USetupHandler.h"
#include "USetupHandlerPart.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
std::unique_ptr<CKeyCoder> NewCoder()
{
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(nullptr, 0));
}

void WriteCoder(const CKeyCoder& coder, const std::string& path)
{
    ASSERT_TRUE(WritePresetFile(coder, CFileSpec(path.c_str())));
}

// A preset file of one tool, written as the list writes it.
void WriteToolPreset(const std::string& path, int32_t tool, const CImageCorrection& correction)
{
    const std::unique_ptr<CKeyCoder> coder = NewCoder();
    // A failed ASSERT leaves this helper, not the test that called it, so the test goes on without
    // the file.
    ASSERT_EQ(correction.EncodePart(tool, *coder), 0);
    WriteCoder(*coder, path);
}

// The keys of the key groups, as the correction writes them.
std::vector<std::string> GroupKeys(std::initializer_list<int32_t> groups)
{
    const CImageCorrection defaults;
    // The groups go into one coder, so the result is the union of their keys. Asking the
    // correction itself saves the tests from keeping key lists of their own.
    const std::unique_ptr<CKeyCoder> coder = NewCoder();
    for (const int32_t group : groups)
        defaults.EncodeGroup(group, *coder);
    return coder->GetKeys();
}

// The differences of the keyed forms apart from the excluded keys.
std::vector<std::string> Differences(const CImageCorrection& a, const CImageCorrection& b,
                                     const std::vector<std::string>& excluded)
{
    const std::unique_ptr<CKeyCoder> first = NewCoder(), second = NewCoder();
    a.Encode(*first);
    b.Encode(*second);
    std::vector<std::string> differences;
    // CompareDump adds an entry per difference and skips the excluded keys, so an empty result
    // means the two are equal apart from these.
    first->CompareDump(*second, &excluded, "a", "b", &differences, "");
    return differences;
}

std::vector<std::string> Tree(const std::string& folder)
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(entry.path().string());
    // Directory iteration has no fixed order; without sorting, two equal trees could compare as
    // different.
    std::sort(paths.begin(), paths.end());
    return paths;
}
}   // namespace

using SetupHandlerPart = CPresetsTest;

TEST_F(SetupHandlerPart, ListsFactoryThenUserPresetsAndMakesOnlyTheUserFolder)
{
    const std::string factory = UseOwnFactoryFolder() + "/Lens Corrections";
    fs::create_directories(factory);
    CImageCorrection lens;
    lens.SetVignetteAmount(30);
    WriteToolPreset(factory + "/Wide.xml", 4, lens);
    // Written after Wide yet expected before it in the menu below, so the menu doesn't follow the
    // order of writing.
    WriteToolPreset(factory + "/Tele.xml", 4, lens);
    fs::create_directories(factory + "/Nested");   // subfolders are not scanned
    WriteToolPreset(factory + "/Nested/Hidden.xml", 4, lens);
    // A snapshot of the resources tree, compared twice below: neither building the list nor asking
    // for a factory file's spec may create anything there.
    const std::vector<std::string> resources = Tree(gResourcesFolderSpec.GetPath());
    // With no Settings folder beforehand, the user folder found below must be the handler's own
    // work.
    ASSERT_FALSE(fs::exists(fDebug.fFolder.Path() + "/Settings"));

    CSetupHandler whole(nullptr);
    CSetupHandlerPart* list = whole.GetPartHandler(4);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(fs::is_directory(UserFolder() + "/Lens Corrections"));
    EXPECT_EQ(Tree(gResourcesFolderSpec.GetPath()), resources);
    // Asking again answers the same list, so an item saved through one pointer is seen through the
    // other.
    EXPECT_EQ(whole.GetPartHandler(4), list);

    int32_t id = -1;
    ASSERT_EQ(list->SavePartAsNewItem("Mine", id, &lens), 0);
    EXPECT_EQ(list->GetItemFileSpec(id).GetPath(), UserFolder() + "/Lens Corrections/Mine.xml");
    CFileSpec spec;
    ASSERT_TRUE(list->GetFolderSpec(CSetupHandlerPart::kFactoryFolder, spec, "Wide.xml", true));
    EXPECT_EQ(spec.GetPath(), factory + "/Wide.xml");
    EXPECT_EQ(spec.GetCreator(), int32_t(CSetupListHandler::kApplicationCreator));
    EXPECT_EQ(spec.GetType(), int32_t(CSetupListHandler::kSetupFileType));
    EXPECT_EQ(Tree(gResourcesFolderSpec.GetPath()), resources);
    const int32_t tele = list->FindItemIdByName("Tele", false), wide = list->FindItemIdByName("Wide", false);
    const tSetupMenuList expected = {{kSetupMenuHeaderId, "Factory Presets"}, {tele, "Tele"}, {wide, "Wide"},
                                     {kSetupMenuHeaderId, "User Presets"},    {id, "Mine"}};
    EXPECT_EQ(list->GetMenuItems(kSetupMenuAll, 0), expected);
    // The user part of the menu is the tail of the full one from the fourth entry on: its header
    // and "Mine".
    EXPECT_EQ(list->GetMenuItems(CSetupHandlerPart::kUserFolder, 0), tSetupMenuList(expected.begin() + 3, expected.end()));
    for (const uint16_t kind : {uint16_t(5), CSetupHandler::kSetupMenuAddedSettings})
        EXPECT_TRUE(list->GetMenuItems(kind, 0).empty()) << kind;
    EXPECT_FALSE(list->IsUserItem(tele));
    EXPECT_TRUE(list->IsUserItem(id));

    // Every tool has its list in its own folder; there is none for an index outside the table.
    for (int32_t tool = 0; tool < kToolPartCount; ++tool) {
        CSetupHandlerPart* part = whole.GetPartHandler(tool);
        ASSERT_NE(part, nullptr);
        EXPECT_TRUE(part->IsLoaded());
        EXPECT_EQ(part->GetTool(), tool);
        EXPECT_TRUE(fs::is_directory(UserFolder() + "/" + kTools[tool].fFolderName)) << tool;
    }
    EXPECT_EQ(whole.GetPartHandler(13), nullptr);
    EXPECT_EQ(whole.GetPartHandler(-1), nullptr);
}

TEST_F(SetupHandlerPart, AppliesOnlyTheToolsKeys)
{
    const std::string factory = UseOwnFactoryFolder() + "/Exposure";
    fs::create_directories(factory);
    CImageCorrection exposure;
    exposure.SetEV(2.0);
    exposure.SetApplyEV(true);
    exposure.SetContrast(25);
    exposure.SetClarity(12);
    exposure.SetColorTemperature(3200);   // not part of an exposure preset
    // EncodePart leaves the colour temperature out, so 3200 isn't in the file and the 6500 of the
    // target below must survive.
    WriteToolPreset(factory + "/Bright.xml", 1, exposure);

    CSetupHandler whole(nullptr);
    CSetupHandlerPart* list = whole.GetPartHandler(1);
    ASSERT_NE(list, nullptr);
    const int32_t id = list->FindItemIdByName("Bright", false);
    ASSERT_NE(id, -1);

    CImageCorrection target;
    target.SetColorTemperature(6500);
    target.SetUSMAmount(140);
    target.SetSaturation(-20);
    const CImageCorrection before(target);
    ASSERT_EQ(list->ApplyPart(id, 1, &target), 0);
    // The two checks complete each other: outside groups 0 and 7 the target equals its old self,
    // and inside them it equals the saved exposure.
    EXPECT_TRUE(Differences(before, target, GroupKeys({0, 7})).empty());
    EXPECT_TRUE(Differences(exposure, target, GroupKeys({1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16})).empty());
    EXPECT_EQ(target.GetColorTemperature(), 6500);
    EXPECT_EQ(target.GetEV(), 2.0);

    CImageCorrection group;
    // Group 7 carries EV but not contrast, so 2.0 arrives while the file's contrast of 25 stays
    // behind.
    ASSERT_EQ(list->ApplyGroup(id, 7, &group), 0);
    EXPECT_EQ(group.GetEV(), 2.0);
    EXPECT_EQ(group.GetContrast(), CImageCorrection().GetContrast());
    EXPECT_EQ(list->ApplyPart(99, 1, &group), -1);
    EXPECT_EQ(list->ApplyGroup(99, 7, &group), -1);

    // A factory preset is never written.
    const std::string shipped = ReadWholeFile(factory + "/Bright.xml");
    EXPECT_EQ(list->SavePartToItem(id, &target), -1);
    EXPECT_EQ(list->SaveGroupToItem(id, 7, &target), -1);
    EXPECT_EQ(ReadWholeFile(factory + "/Bright.xml"), shipped);
}

// The noise filter's two switches travel together, and what the list writes is a property list
// of the tool's keys alone that plistlib reads with their types.
TEST_F(SetupHandlerPart, SavesTheToolsKeysAndAnswersWhatItSaved)
{
    UseOwnFactoryFolder();
    CSetupHandler whole(nullptr);
    CSetupHandlerPart* noise = whole.GetPartHandler(5);
    ASSERT_NE(noise, nullptr);
    CImageCorrection correction;
    // One switch is off and the other on, but the script below finds both True in the file: saving
    // turns the first on along with the second.
    correction.SetApplyCNFilter(false);
    correction.SetApplyNoiseFilterBias(true);
    correction.SetNoiseFilterBias(7);
    int32_t id = -1;
    ASSERT_EQ(noise->SavePartAsNewItem("Quiet", id, &correction), 0);
    const std::string path = UserFolder() + "/Noise Filter/Quiet.xml";
    std::string output;
    ASSERT_TRUE(RunPlistScript(R"(
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(' '.join('%s:%s' % (k, type(d[k]).__name__) for k in sorted(d)), d['ApplyCNFilter'], d['ApplyNoiseFilterBias'])
)",
                               "'" + path + "'", output));
    EXPECT_EQ(output, "ApplyCNFilter:bool ApplyNoiseFilterBias:bool ColorNoiseRadius:int MoireRemoval:int "
                      "NoiseFilterBias:int True True");
    // Both switches start off here, so the true values read after applying can only come from the
    // preset.
    CImageCorrection off;
    off.SetApplyCNFilter(false);
    off.SetApplyNoiseFilterBias(false);
    ASSERT_EQ(noise->ApplyPart(id, 5, &off), 0);
    EXPECT_TRUE(off.GetApplyCNFilter());
    EXPECT_TRUE(off.GetApplyNoiseFilterBias());
    EXPECT_EQ(off.GetNoiseFilterBias(), 7);

    // A rewrite answers its new content at once.
    correction.SetNoiseFilterBias(3);
    ASSERT_EQ(noise->SavePartToItem(id, &correction), 0);
    CImageCorrection applied;
    // The list must not answer a content from before the rewrite: the bias was first saved as 7,
    // and 3 is expected now.
    ASSERT_EQ(noise->ApplyPart(id, 5, &applied), 0);
    EXPECT_EQ(applied.GetNoiseFilterBias(), 3);
    ASSERT_EQ(noise->SaveGroupToItem(id, 5, &correction), 0);
    ASSERT_TRUE(RunPlistScript("print(sorted(plistlib.load(open(sys.argv[1], 'rb'))))", "'" + path + "'", output));
    // Saving a group replaces the whole file: of the five keys above, the two of group 5 are left
    // and the bias is gone.
    EXPECT_EQ(output, "['ApplyCNFilter', 'ColorNoiseRadius']");

    // A new preset never takes an existing one's file, and its name stays inside the folder.
    int32_t second = -1, slashed = -1;
    ASSERT_EQ(noise->SavePartAsNewItem("Quiet.xml", second, &correction), 0);
    // The extension is dropped before the name is compared, so "Quiet.xml" clashes with the listed
    // "Quiet" and gets a number.
    EXPECT_EQ(noise->GetItemName(second), "Quiet#1");
    EXPECT_TRUE(fs::exists(UserFolder() + "/Noise Filter/Quiet#1.xml"));
    ASSERT_EQ(noise->SavePartAsNewItem("../../Escape", slashed, &correction), 0);
    // Slashes become dashes and the dots stay, so "../../Escape" ends as the plain file name
    // "..-..-Escape.xml".
    EXPECT_EQ(noise->GetItemFileSpec(slashed).GetPath(), UserFolder() + "/Noise Filter/..-..-Escape.xml");
    WriteWholeFile(UserFolder() + "/Noise Filter/Stray.xml", "not listed");
    // A file the list doesn't know is not numbered around here; the save is refused. The variable
    // held the id of Quiet#1 and is set back to -1, so a caller can't go on with a stale id.
    EXPECT_EQ(noise->SavePartAsNewItem("Stray", second, &correction), -1);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(ReadWholeFile(UserFolder() + "/Noise Filter/Stray.xml"), "not listed");
    EXPECT_EQ(noise->SavePartAsNewItem("", second, &correction), -1);
    const int32_t count = noise->GetItemCount();
    fs::remove_all(UserFolder() + "/Noise Filter");
    fs::create_directories(UserFolder() + "/Noise Filter/Gone.xml");   // a folder in the file's place
    // The file can't be created where a folder has its name, and the failed save must not leave an
    // entry in the list.
    EXPECT_EQ(noise->SavePartAsNewItem("Gone", second, &correction), -1);
    EXPECT_EQ(noise->GetItemCount(), count);

    // A preset written by plistlib applies.
    const std::string foreign = NewScratchFolder() + "/Foreign.xml";
    ASSERT_TRUE(RunPlistScript(R"(
plistlib.dump({'EV': 4.0, 'ApplyEV': True, 'Contrast': -30, 'SortKey': 'a'}, open(sys.argv[1], 'wb'))
print('ok')
)",
                               "'" + foreign + "'", output));
    CImageCorrection read;
    // The list belongs to tool 5 yet loads a preset of tool 1: for the file methods the argument
    // decides. The extra SortKey does no harm.
    ASSERT_EQ(noise->LoadPartFromFileSpec(CFileSpec(foreign.c_str()), 1, &read), 0);
    EXPECT_EQ(read.GetEV(), 4.0);
    EXPECT_EQ(read.GetContrast(), -30);
    CImageCorrection readGroup;
    ASSERT_EQ(noise->LoadGroupFromFileSpec(CFileSpec(foreign.c_str()), 7, &readGroup), 0);
    EXPECT_EQ(readGroup.GetEV(), 4.0);
    EXPECT_EQ(readGroup.GetContrast(), CImageCorrection().GetContrast());
}

TEST_F(SetupHandlerPart, RefusesFilesThatAreNoPresets)
{
    const std::string folder = NewScratchFolder();
    std::string deep;
    // Opened 2000 levels deep and not closed, which the parser has to refuse without running out
    // of stack.
    for (int i = 0; i < 2000; ++i)
        deep += "<array>";
    // Two of the cases hold a proper property list and fail by their name alone: one has the wrong
    // extension, the other has nothing before it.
    const struct {
        const char* fWhat;
        const char* fName;
        std::string fBytes;
    } cases[] = {
        {"empty", "Empty.xml", ""},
        {"another extension", "Exposure.txt", "<plist><dict/></plist>"},
        {"no property list", "Text.xml", "just text"},
        {"nothing before the extension", ".xml", "<plist><dict/></plist>"},
        {"nested without end", "Deep.xml", "<plist>" + deep + "</plist>"},
    };
    UseOwnFactoryFolder();
    CSetupHandlerPart list(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string path = folder + "/" + c.fName;
        WriteWholeFile(path, c.fBytes);
        CImageCorrection correction;
        correction.SetContrast(9);
        EXPECT_EQ(list.LoadPartFromFileSpec(CFileSpec(path.c_str()), 1, &correction), -1);
        EXPECT_EQ(list.LoadGroupFromFileSpec(CFileSpec(path.c_str()), 0, &correction), -1);
        EXPECT_EQ(correction.GetContrast(), 9);
    }
    CImageCorrection correction;
    EXPECT_EQ(list.LoadPartFromFileSpec(CFileSpec((folder + "/Missing.xml").c_str()), 1, &correction), -1);

    // Values of the wrong kind read as missing ones.
    const std::string wrong = folder + "/Wrong.xml";
    WriteWholeFile(wrong, "<plist><dict><key>Contrast</key><string>high</string><key>EV</key><array/></dict></plist>");
    correction.SetContrast(9);
    // The file itself is a readable preset, so unlike the cases above it loads with 0 in spite of
    // its two unfit values.
    EXPECT_EQ(list.LoadPartFromFileSpec(CFileSpec(wrong.c_str()), 1, &correction), 0);
}

// Counts and sizes in a preset are claims: the adjustment record takes no more than is stored.
TEST_F(SetupHandlerPart, DamagedValuesAreBounded)
{
    const std::string folder = NewScratchFolder();
    UseOwnFactoryFolder();
    CSetupHandlerPart list(10);
    const std::string white = folder + "/White.xml";
    // Width times height claims 10000000000 pixels, more than 32 bits can count, against twelve
    // base64 characters, which hold eight bytes.
    WriteWholeFile(white, "<plist><dict><key>ApplySceneCalibration</key><true/><key>CustomWhite</key><dict>"
                          "<key>Version</key><integer>2</integer><key>Width</key><integer>100000</integer>"
                          "<key>Height</key><integer>100000</integer><key>RggbData</key><data>AAAAAAAAAAA=</data>"
                          "</dict></dict></plist>");
    CImageCorrection correction;
    ASSERT_EQ(list.LoadPartFromFileSpec(CFileSpec(white.c_str()), 10, &correction), 0);
    ASSERT_NE(correction.GetCustomWhite(), nullptr);
    EXPECT_FALSE(correction.GetCustomWhite()->HasLevels());
    EXPECT_FALSE(correction.GetCustomWhite()->IsUsable());

    const std::string dust = folder + "/Dust.xml";
    // 2000000000 still fits a signed 32-bit integer, so the count can't be caught as an overflow;
    // the single stored entry has to limit it to 1.
    WriteWholeFile(dust, "<plist><dict><key>ApplyDustRemoval</key><true/><key>DustPointCount</key>"
                         "<integer>2000000000</integer><key>DustPoints</key><array><dict><key>X</key><real>5</real>"
                         "</dict></array><key>DustSerialNumber</key><string>CF1</string></dict></plist>");
    ASSERT_EQ(list.LoadPartFromFileSpec(CFileSpec(dust.c_str()), 11, &correction), 0);
    ASSERT_EQ(correction.GetDustPoints().size(), 1u);
    EXPECT_EQ(correction.GetDustPoints()[0].X, 5.0);
}

TEST_F(SetupHandlerPart, CommandMenusAndTitles)
{
    const std::string factory = UseOwnFactoryFolder();
    fs::create_directories(factory + "/White Balance");
    fs::create_directories(factory + "/Sharpness");
    WriteToolPreset(factory + "/White Balance/Tungsten.xml", 7, CImageCorrection());
    WriteToolPreset(factory + "/Sharpness/Crisp.xml", 6, CImageCorrection());
    CSetupHandler whole(nullptr);
    const tSetupMenuList sharpness = whole.GetPartHandler(6)->GetCommandMenuItems();
    const tSetupMenuList white = whole.GetPartHandler(7)->GetCommandMenuItems();
    // Commands have negative ids and the preset here has id 0, so the two can't be confused. With
    // no user presets there is no "User Presets" header either.
    const tSetupMenuList expected = {{-4, "Save Tool Preset..."}, {-3, "Update Preset"}, {-2, ""},
                                     {-9, "Sharpness Presets"},   {-2, ""},               {-1, ""},
                                     {kSetupMenuHeaderId, "Factory Presets"},             {0, "Crisp"}};
    EXPECT_EQ(sharpness, expected);
    // The white balance menu fills the same eight places and adds two at the end, -2 and -6. The
    // entry at index 5, blank for sharpness, reads "As Shot" here.
    ASSERT_EQ(white.size(), sharpness.size() + 2);
    EXPECT_EQ(white[3].fText, "White Balance Presets");
    EXPECT_EQ(white[5], (sSetupMenuEntry{-1, "As Shot"}));
    EXPECT_EQ(white[7], (sSetupMenuEntry{0, "Tungsten"}));
    EXPECT_EQ(white[8], (sSetupMenuEntry{-2, ""}));
    EXPECT_EQ(white[9], (sSetupMenuEntry{-6, "Pick Neutral Grey..."}));

    CSetupHandlerPart unknown(20);
    // Clears what building the list may have logged, so that the single line counted below comes
    // from ModifyMenuText.
    TakeLogEntries();
    EXPECT_EQ(unknown.ModifyMenuText(), "");
    const std::vector<std::string> log = TakeLogEntries();
    ASSERT_EQ(log.size(), 1u) << testing::PrintToString(log);
    EXPECT_NE(log[0].find("CSetupHandlerPart::ModifyMenuText - tool index 20 missing in case statement"),
              std::string::npos);
    CFileSpec spec;
    EXPECT_FALSE(unknown.GetFolderSpec(2, spec, "", false));
    EXPECT_EQ(CSetupHandlerPart::GetFolderName(1), "User defined");
    EXPECT_EQ(CSetupHandlerPart::GetFolderName(2), "");
}

TEST_F(SetupHandlerPart, DustSerialMatches)
{
    UseOwnFactoryFolder();
    CSetupHandler whole(nullptr);
    CSetupHandlerPart* dust = whole.GetPartHandler(11);
    CImageCorrection correction;
    int32_t unmarked = -1, marked = -1;
    // Saved before the serial is set, so this preset carries none.
    ASSERT_EQ(dust->SavePartAsNewItem("Unmarked", unmarked, &correction), 0);
    correction.GetDustPoints().resize(1);   // a serial is kept only with points
    correction.SetDustSerialNumber("CF012345");
    ASSERT_EQ(dust->SavePartAsNewItem("Marked", marked, &correction), 0);
    // A mismatch needs two serials that are both there and differ, as "CF012345" and "CF999999"
    // do. An empty serial asked for, a preset without one and the unlisted id 77 count as matches.
    const struct {
        int32_t fId;
        const char* fSerial;
        bool fMatches;
    } cases[] = {
        {marked, "", true},         {marked, "CF012345", true}, {marked, "CF999999", false},
        {unmarked, "CF999999", true}, {77, "CF999999", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fId) + " " + c.fSerial);
        EXPECT_EQ(dust->DustSerialMatches(c.fId, c.fSerial), c.fMatches);
    }
}
