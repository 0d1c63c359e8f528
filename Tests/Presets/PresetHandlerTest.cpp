/*
 * Runs CPresetHandler against real folders and files: how it lists, finds, adds, replaces and
 * deletes presets, and what it does with files it can't read. The fixture lays out a factory and a
 * user folder for one category before each test, and the number stored as "Shots" tells which file
 * a content came from. A handler doesn't list a file that appears after it was built, so tests
 * that need to see such a file build another handler.
 */
#include "PlistTestSupport.h"
#include "PresetsTestSupport.h"
#include "UKeyCoder.h"
#include "UPresetHandler.h"
#include "UResultCodes.h"
#include "USetupListHandler.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
constexpr const char* kCategory = "Capture Sequences";

// A new coder with one integer, owned by the caller.
CKeyCoder* Content(int32_t shots)
{
    CKeyCoder* coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    coder->PutInt("Shots", shots);
    return coder;
}

void WritePreset(const std::string& path, int32_t shots)
{
    const std::unique_ptr<CKeyCoder> coder(Content(shots));
    // A failed ASSERT leaves this helper, not the test that called it. A file already at the path
    // is replaced.
    ASSERT_TRUE(WritePresetFile(*coder, CFileSpec(path.c_str())));
}

// The file as plistlib reads it.
std::string Parsed(const std::string& path)
{
    std::string output;
    EXPECT_TRUE(RunPlistScript("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", "'" + path + "'", output));
    return output;
}
}   // namespace

class PresetHandler : public CPresetsTest {
protected:
    // Two factory presets and one user preset; nothing else.
    void SetUp() override
    {
        // The helper answers ".../Settings/Standard", and the step up leads to
        // ".../Settings/Capture Sequences" beside it. Standard has to exist for this path to
        // resolve, and the helper makes it.
        fFactory = UseOwnFactoryFolder() + "/../" + kCategory;
        fs::create_directories(fFactory);
        fUser = fDebug.fFolder.Path() + "/Settings/" + kCategory;
        fs::create_directories(fUser);
        WritePreset(fFactory + "/Four.xml", 4);
        WritePreset(fFactory + "/Sixteen.xml", 16);
        WritePreset(fUser + "/Six.xml", 6);
    }
    std::string fFactory, fUser;
};

TEST_F(PresetHandler, ListsFactoryPresetsFirstAndNeverChangesThem)
{
    CPresetHandler handler(kCategory);
    ASSERT_EQ(handler.GetPresetCount(), 3);
    EXPECT_EQ(handler.GetFactoryCount(), 2);
    const std::vector<CPresetItem*> factory = handler.GetPresets(true), user = handler.GetPresets(false);
    ASSERT_EQ(factory.size(), 2u);
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(factory[0]->GetName(), "Four");
    EXPECT_EQ(factory[1]->GetName(), "Sixteen");
    EXPECT_EQ(user[0]->GetName(), "Six");
    EXPECT_FALSE(user[0]->IsFactory());
    EXPECT_EQ(handler.GetPresetContent(2)->GetInt("Shots"), 6);
    EXPECT_EQ(handler.GetPresetContent(-1), nullptr);
    EXPECT_EQ(handler.GetPresetContent(3), nullptr);

    const std::string shipped = ReadWholeFile(fFactory + "/Four.xml");
    for (const int32_t index : {0, 1, 3}) {
        SCOPED_TRACE(index);
        const std::unique_ptr<CKeyCoder> content(Content(99));
        EXPECT_EQ(handler.ReplacePreset(index, content.get()), kErrInvalidArgument);   // still ours
    }
    EXPECT_EQ(handler.ReplacePreset(2, nullptr), kErrInvalidArgument);
    EXPECT_EQ(ReadWholeFile(fFactory + "/Four.xml"), shipped);
    EXPECT_EQ(handler.GetPresetContent(0)->GetInt("Shots"), 4);

    // Neither a factory index nor an index past the end is reported: DeletePreset just returns,
    // with the list and the files unchanged.
    handler.DeletePreset(0);
    handler.DeletePreset(7);
    EXPECT_EQ(handler.GetPresetCount(), 3);
    EXPECT_TRUE(fs::exists(fFactory + "/Four.xml"));
    handler.DeletePreset(2);
    EXPECT_EQ(handler.GetPresetCount(), 2);
    EXPECT_FALSE(fs::exists(fUser + "/Six.xml"));

    // A user preset named like a factory one is never reached by name.
    WritePreset(fUser + "/Four.xml", 44);
    CPresetHandler again(kCategory);
    ASSERT_EQ(again.GetPresetCount(), 3);
    // Factory presets come first in the list, so the lookup finds that one, and DeletePresetByName
    // ends at a preset it will not delete.
    EXPECT_TRUE(again.FindPreset("Four")->IsFactory());
    again.DeletePresetByName("Four");
    EXPECT_EQ(again.GetPresetCount(), 3);
    EXPECT_TRUE(fs::exists(fUser + "/Four.xml"));
    EXPECT_EQ(again.FindPreset("None"), nullptr);
}

TEST_F(PresetHandler, AddsAndReplacesUserPresets)
{
    CPresetHandler handler(kCategory);
    // Held as a raw pointer because a successful AddPreset takes the content over. Index 3 follows
    // the fixture's three presets.
    CKeyCoder* added = Content(8);
    added->PutString("Name", "Eight shots");
    const int32_t index = handler.AddPreset("Eight", added);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(handler.GetPresetContent(index), added);
    EXPECT_EQ(Parsed(fUser + "/Eight.xml"), "{4e616d65:s45696768742073686f7473,53686f7473:i8,}");

    // Another preset of a listed name, or of a file that is there, gets the next free name;
    // no name leaves the folder.
    EXPECT_EQ(handler.AddPreset("Eight.xml", Content(9)), 4);
    // The ".xml" is cut from the given name first, which leaves the taken "Eight" and so leads to
    // "Eight#1".
    EXPECT_EQ(handler.GetPresets(false).back()->GetName(), "Eight#1");
    WriteWholeFile(fUser + "/Stray.xml", "not listed");
    EXPECT_EQ(handler.AddPreset("Stray", Content(1)), 5);
    EXPECT_EQ(ReadWholeFile(fUser + "/Stray.xml"), "not listed");
    EXPECT_TRUE(fs::exists(fUser + "/Stray#1.xml"));
    EXPECT_EQ(handler.AddPreset("../.Escape", Content(2)), 6);
    // The leading dot and the slash become dashes while the other dots stay, so "../.Escape" turns
    // into "-.-.Escape".
    EXPECT_TRUE(fs::exists(fUser + "/-.-.Escape.xml"));
    const std::unique_ptr<CKeyCoder> kept(Content(3));
    EXPECT_EQ(handler.AddPreset(".xml", kept.get()), -1);
    // Three presets from the fixture plus Eight, Eight#1, Stray#1 and -.-.Escape make 7. The
    // refused add changes neither this count nor the ownership of kept.
    EXPECT_EQ(handler.GetPresetCount(), 7);
    fs::create_directories(fUser + "/Blocked.xml");   // no file can take that name
    // Folders occupy Blocked and Blocked#1 to Blocked#50, so the search for a free name has to
    // give up instead of counting on.
    for (int i = 1; i <= 50; ++i)
        fs::create_directories(fUser + "/Blocked#" + std::to_string(i) + ".xml");
    EXPECT_EQ(handler.AddPreset("Blocked", kept.get()), -1);
    EXPECT_EQ(handler.GetPresetCount(), 7);

    // A shorter content leaves nothing of the longer one behind.
    CKeyCoder* shorter = gStreamFactory->NewKeyCoder(nullptr, 0);
    shorter->PutBool("On", true);
    ASSERT_EQ(handler.ReplacePreset(index, shorter), 0);
    EXPECT_EQ(Parsed(fUser + "/Eight.xml"), "{4f6e:true,}");
    // The very content it holds is kept and saved again.
    shorter->PutInt("Shots", 2);
    // Replacing a content by itself must not free it first, or the save would read an object that
    // is gone.
    ASSERT_EQ(handler.ReplacePreset(index, shorter), 0);
    EXPECT_EQ(handler.GetPresetContent(index), shorter);
    EXPECT_EQ(Parsed(fUser + "/Eight.xml"), "{4f6e:true,53686f7473:i2,}");

    // A preset that plistlib writes is read.
    std::string output;
    ASSERT_TRUE(RunPlistScript("plistlib.dump({'Shots': 12}, open(sys.argv[1], 'wb')); print('ok')",
                               "'" + fUser + "/Twelve.xml'", output));
    CPresetHandler reloaded(kCategory);
    EXPECT_EQ(reloaded.FindPreset("Twelve")->GetContent()->GetInt("Shots"), 12);
}

TEST_F(PresetHandler, UnreadablePresetsStayListedWithoutContent)
{
    WriteWholeFile(fUser + "/Broken.xml", "<plist><dict><key>Shots</key>");
    WriteWholeFile(fUser + "/Empty.xml", "");
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "<dict><key>k</key>";
    WriteWholeFile(fUser + "/Deep.xml", "<plist>" + deep + "</plist>");
    fs::permissions(fFactory + "/Four.xml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The handler has to list and read a folder it can't write to. Full rights are back before the
    // test ends, so the scratch folder can be removed.
    fs::permissions(fFactory, fs::perms::owner_read | fs::perms::owner_exec);
    CPresetHandler handler(kCategory);
    fs::permissions(fFactory, fs::perms::owner_all);
    ASSERT_EQ(handler.GetPresetCount(), 6);
    EXPECT_EQ(handler.GetPresetContent(0)->GetInt("Shots"), 4);   // read-only factory file
    for (const char* name : {"Broken", "Empty", "Deep"}) {
        SCOPED_TRACE(name);
        CPresetItem* item = handler.FindPreset(name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetContent(), nullptr);
    }
    // A failed read is tried again.
    WritePreset(fUser + "/Broken.xml", 5);
    // This is the same handler, so the null answered above was not kept: the content is read when
    // it is asked for.
    EXPECT_EQ(handler.FindPreset("Broken")->GetContent()->GetInt("Shots"), 5);
    EXPECT_EQ(handler.FindPreset("Empty")->Save(), kErrFailed);

    // A fresh installation gets its user folder.
    fs::remove_all(fDebug.fFolder.Path() + "/Settings");
    CPresetHandler fresh("Other");
    EXPECT_EQ(fresh.GetPresetCount(), 0);
    EXPECT_TRUE(fs::is_directory(fDebug.fFolder.Path() + "/Settings/Other"));
}
