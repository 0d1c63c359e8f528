// Key files on disk, through the platform's stream factory and property-list coder; python's
// plistlib writes the files we read and reads the files we write.
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UDebugManager.h"
#include "UFileSpec.h"
#include "UStreamFactoryMac.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
const std::string kPad = "     ";

// Taking an entry moves it into the log list and yields its index; a negative index means that
// none is left. A call therefore empties the queue, and the next call sees only what was logged in
// between.
std::vector<std::string> Pending(CDebugManager& manager)
{
    std::vector<std::string> entries;
    for (int32_t index; (index = manager.TakePendingEntry()) >= 0;)
        entries.push_back(manager.GetLogEntry(index));
    return entries;
}

void Set(CDebugManager& manager, const char* key, double value)
{
    std::string name = key;
    manager.SetKey(name, false, value);
}

// Runs a python script and answers what it printed.
std::string Python(const std::string& script)
{
    // mkstemp writes the final name over the six X's, so this has to be a writable array.
    char path[] = "/tmp/zr-keys-XXXXXX";
    const int file = mkstemp(path);
    // The text matches no expected output, so the caller's comparison fails.
    if (file < 0)
        return "no script";
    // The temporary stream is destroyed at the end of the statement, which flushes the script to
    // disk before python opens it.
    std::ofstream(path) << script;
    close(file);
    std::string output;
    // Error output joins the normal output, so a python traceback shows up in the comparison that
    // fails.
    if (FILE* pipe = popen(("/usr/bin/python3 " + std::string(path) + " 2>&1").c_str(), "r")) {
        char buffer[256];
        // fread returns 0 at the end of the output. The buffer has no terminator, so n gives the
        // length to append.
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        pclose(pipe);
    }
    std::remove(path);
    return output;
}

// A key file written by plistlib from a python dict literal.
void WritePlist(const std::string& path, const std::string& dict)
{
    // The dict is pasted in as python source, so integers and reals keep the type they are written
    // with. The ok is printed only after the file is closed, so a script that fails gives another
    // text.
    EXPECT_EQ(Python("import plistlib\nwith open(r'" + path + "', 'wb') as f: plistlib.dump(" + dict + ", f)\nprint('ok')\n"),
              "ok\n");
}

// The key file as plistlib reads it: "name=value" per key, in file order.
std::string ReadPlist(const std::string& path)
{
    // %r keeps the number type visible: an integer 2 prints as 2, a real one as 2.0. An empty dict
    // prints an empty line.
    return Python("import plistlib\nd = plistlib.load(open(r'" + path +
                  "', 'rb'))\nprint(' '.join('%s=%r' % (k, v) for k, v in d.items()))\n");
}

// A manager of the test's own over a private support folder, with the platform's factory.
class DebugKeyFiles : public testing::Test {
protected:
    DebugKeyFiles() : fSavedFactory(gStreamFactory) { gStreamFactory = &fFactory; }
    // Runs before fFactory is destroyed, so the global pointer does not outlive the factory it
    // points to.
    ~DebugKeyFiles() override { gStreamFactory = fSavedFactory; }
    std::string Path(const char* name) const { return fInstalled.fFolder.Path() + "/" + name; }

    CStreamFactoryMac fFactory;
    CStreamFactory* fSavedFactory;
    CInstalledDebugManager<> fInstalled;
    // Bound to a member of fInstalled, so it must stay declared after it.
    CDebugManager& fManager = fInstalled.fManager;
};
}   // namespace

TEST_F(DebugKeyFiles, SavedKeysLoadBack)
{
    Set(fManager, "Beta", 2.5);
    Set(fManager, "Alpha", -1);
    Set(fManager, "ZevrinVersionAddedToLog", 7);
    const std::string path = Path("mine.xml");
    EXPECT_TRUE(fManager.SaveKeys(CFileSpec(path.c_str())));
    EXPECT_EQ(Pending(fManager), std::vector<std::string>{"Keys saved in: mine.xml"});
    EXPECT_EQ(ReadPlist(path), "alpha=-1.0 beta=2.5 zevrinversionaddedtolog=7.0\n");   // in name order, as reals
    EXPECT_FALSE(fs::exists(path + ".partial"));

    // Loading without append clears the other keys but keeps the log-header key as it was.
    Set(fManager, "Gamma", 3);
    // The file holds 7 for this key and the active value is now 1, so reading 1 after the load
    // shows that the file's value was passed over.
    Set(fManager, "ZevrinVersionAddedToLog", 1);
    // Raises the count to 1, which both GetKeyInfo and the listing line must still show after the
    // load.
    fManager.IsKeySet("zevrinversionaddedtolog");
    EXPECT_TRUE(fManager.LoadKeys(CFileSpec(path.c_str()), false));
    EXPECT_FALSE(fManager.IsKeySet("gamma"));
    double value = 0;
    int32_t count = 0;
    fManager.GetKeyInfo("zevrinversionaddedtolog", false, value, count);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(count, 1);
    // Values start 30 characters after the pad: alpha takes 5 and 25 blanks,
    // zevrinversionaddedtolog 23 and 7. The value field is 20 wide, and the count follows it for a
    // key that has been referred to. The outer parentheses keep the macro from splitting the list
    // at its commas.
    EXPECT_EQ(Pending(fManager), (std::vector<std::string>{
                                     "Loading keys from file: " + path,
                                     "Debug setting cleared",
                                     kPad + "alpha" + std::string(25, ' ') + "-1",
                                     kPad + "beta" + std::string(26, ' ') + "2,5",
                                     kPad + "zevrinversionaddedtolog" + std::string(7, ' ') + "1" +
                                         std::string(19, ' ') + "   Ref count: 1",
                                     "Automatic refresh of log is on! (NoAutoRefresh key not present)",
                                     "Automatic saving of messages is off! (AutoSave key not present)",
                                 }));

    // A file from another writer: names in any case, integers, switches; appended.
    const std::string other = Path("other.xml");
    WritePlist(other, "{'Delta': 4, 'AutoSave': 0, 'ZevrinVersionAddedToLog': 9, 'zevrinversionaddedtolog': 5}");
    EXPECT_TRUE(fManager.LoadKeys(CFileSpec(other.c_str()), true));
    EXPECT_EQ(fManager.GetKeyValue("delta"), 4);
    EXPECT_TRUE(fManager.IsKeySet("alpha"));
    EXPECT_EQ(fManager.GetKeyValue("zevrinversionaddedtolog"), 9);   // only the lower-case spelling is kept out
    const std::vector<std::string> entries = Pending(fManager);
    EXPECT_EQ(entries.front(), "Adding keys from file: " + other);
    // AutoSave was stored as 0 and still turns saving on: the key's presence decides, not its
    // value.
    EXPECT_EQ(entries.back(), "Automatic saving of messages turned on! Application messages will be saved in "
                              "Zevrin.log (AutoSave key added)");
}

TEST_F(DebugKeyFiles, FilesThatDoNotLoad)
{
    Set(fManager, "Kept", 1);
    const std::string missing = Path("absent.xml");
    EXPECT_FALSE(fManager.LoadKeys(CFileSpec(missing.c_str()), false));
    // A missing file is noticed before anything is cleared or listed, so this is the sole entry
    // even though append is false.
    EXPECT_EQ(Pending(fManager), std::vector<std::string>{"File not found: " + missing});

    // Damaged and empty files change no key, but the keys are still listed and reported.
    for (const char* bytes : {"<plist><dict><key>x</key>", ""}) {
        SCOPED_TRACE(bytes);
        const std::string path = Path("damaged.xml");
        // Opening truncates the file, so the second round leaves one of no bytes.
        std::ofstream(path) << bytes;
        EXPECT_FALSE(fManager.LoadKeys(CFileSpec(path.c_str()), false));
        EXPECT_TRUE(fManager.IsKeySet("kept"));
        const std::vector<std::string> entries = Pending(fManager);
        EXPECT_NE(std::find(entries.begin(), entries.end(), kPad + "kept" + std::string(26, ' ') + "1"), entries.end());
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "Debug setting cleared"), 0);
    }

    const std::string unwritable = Path("no folder/keys.xml");
    EXPECT_FALSE(fManager.SaveKeys(CFileSpec(unwritable.c_str())));
    EXPECT_EQ(Pending(fManager).back(), "File not found: " + unwritable);
    std::string name = "kept";
    fManager.RemoveKey(name, false);
    EXPECT_FALSE(fManager.SaveKeys(CFileSpec(Path("empty.xml").c_str())));   // nothing to write
    EXPECT_EQ(ReadPlist(Path("empty.xml")), "\n");
}

TEST_F(DebugKeyFiles, StartUpReadsTheDefaultKeys)
{
    // An auto-load file that parses replaces DebugKeys.xml: with Beta in the one and Gamma in the
    // other, gamma=1.5 and an added autoload key remain, in lower case and as reals. Without an
    // auto-load file DebugKeys.xml stays as written, so Beta=2 keeps its capital and its integer.
    // An auto-load file with no keys gives false but still sets the flag.
    const struct {
        const char* fWhat;
        const char* fKeys;          // DebugKeys.xml as a python dict, null: none
        const char* fAutoLoad;      // DebugKeysAutoLoad.xml, null: none
        bool fFound;
        bool fAutoload;
        const char* fKeysAfter;     // DebugKeys.xml as plistlib reads it afterwards
        bool fAutoLoadAfter;        // DebugKeysAutoLoad.xml is still there
    } cases[] = {
        {"no key file", nullptr, nullptr, false, false, "", false},
        {"defaults only", "{'Beta': 2}", nullptr, true, false, "Beta=2\n", false},
        {"defaults that load", "{'Beta': 2, 'AutoLoad': 0}", nullptr, true, true, "AutoLoad=0 Beta=2\n", false},
        {"auto-load file is consumed", "{'Beta': 2}", "{'Gamma': 1.5}", true, true, "autoload=0.0 gamma=1.5\n", false},
        {"empty auto-load file", nullptr, "{}", false, true, "autoload=0.0\n", false},
        {"damaged auto-load file is kept", "{'Beta': 2}", "", false, false, "Beta=2\n", true},
    };
    // One manager and one folder serve all cases, so both files are removed first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        fs::remove(Path("DebugKeys.xml"));
        fs::remove(Path("DebugKeysAutoLoad.xml"));
        if (c.fKeys)
            WritePlist(Path("DebugKeys.xml"), c.fKeys);
        // Null means no file, an empty string a damaged one, and other text is a dict for
        // plistlib.
        if (c.fAutoLoad && *c.fAutoLoad)
            WritePlist(Path("DebugKeysAutoLoad.xml"), c.fAutoLoad);
        else if (c.fAutoLoad)
            std::ofstream(Path("DebugKeysAutoLoad.xml")) << "<plist>";
        // Starts as the opposite of the expected flag, so the check passes only if the call writes
        // it.
        bool autoload = !c.fAutoload;
        EXPECT_EQ(fManager.ReadDefaultKeys(autoload), c.fFound);
        EXPECT_EQ(autoload, c.fAutoload);
        if (*c.fKeysAfter == 0)
            EXPECT_FALSE(fs::exists(Path("DebugKeys.xml")));
        else
            EXPECT_EQ(ReadPlist(Path("DebugKeys.xml")), c.fKeysAfter);
        EXPECT_EQ(fs::exists(Path("DebugKeysAutoLoad.xml")), c.fAutoLoadAfter);
    }
}

TEST_F(DebugKeyFiles, DefaultKeysBecomeTheActiveKeys)
{
    WritePlist(Path("DebugKeysAutoLoad.xml"), "{'Gamma': 1.5, 'AutoSave': 0}");
    bool autoload = false;
    ASSERT_TRUE(fManager.ReadDefaultKeys(autoload));
    Set(fManager, "Other", 1);
    // Discards the entries so far, so that the list below holds those of the load alone.
    Pending(fManager);
    EXPECT_EQ(fManager.LoadDefaultKeys(false), 0);
    EXPECT_FALSE(fManager.IsKeySet("other"));
    // The autoload marker stays among the default keys, as the rewritten file shows further down,
    // but does not become active.
    EXPECT_FALSE(fManager.IsKeySet("autoload"));
    EXPECT_EQ(Pending(fManager), (std::vector<std::string>{
                                     "Loading default keys",
                                     "Debug setting cleared",
                                     kPad + "autosave",
                                     kPad + "gamma" + std::string(25, ' ') + "1,5",
                                     "Automatic refresh of log is on! (NoAutoRefresh key not present)",
                                     "Automatic saving of messages turned on! Application messages will be saved "
                                     "in Zevrin.log (AutoSave key added)",
                                 }));
    Set(fManager, "Other", 1);
    fManager.LoadDefaultKeys(true);
    EXPECT_TRUE(fManager.IsKeySet("other"));
    EXPECT_EQ(Pending(fManager).front(), "Adding default keys ");

    // The key editor's changes rewrite the file; the switches show the marker value.
    EXPECT_TRUE(fManager.SetDefaultKey("Delta", 4));
    // Names are matched without regard to case, and a second removal finds nothing.
    EXPECT_TRUE(fManager.RemoveDefaultKey("GAMMA"));
    EXPECT_FALSE(fManager.RemoveDefaultKey("gamma"));
    EXPECT_EQ(ReadPlist(Path("DebugKeys.xml")), "autoload=0.0 autosave=0.0 delta=4.0\n");
    EXPECT_TRUE(fManager.HasKey("DELTA", true));
    // The filter matches anywhere in a name and ignores case: autoload, autosave and delta all
    // hold an a, while del fits delta alone.
    const std::map<std::string, sDebugKey> table = fManager.GetDefaultKeyTable("A");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at("autosave").fValue, CDebugManager::kMarkerValue);
    EXPECT_EQ(table.at("delta").fValue, 4);
    EXPECT_EQ(fManager.GetDefaultKeyTable("del").size(), 1u);
}

// At start-up the catalogue offers the keys of an auto-load file before anything is logged.
TEST_F(DebugKeyFiles, CatalogueLoadsTheKeysAtStartUp)
{
    WritePlist(Path("DebugKeysAutoLoad.xml"), "{'AllowLowQuality': 1}");
    CUserInterfaceHeadless ui(true);
    // The global pointer refers to a local object, so it is reset before the test returns.
    gUserInterface = &ui;
    {
        // The inner scope ends the catalogue while the user interface is still set.
        CTestMessageFactory catalogue;
        catalogue.LoadTables();
        EXPECT_EQ(catalogue.fQuestions, std::vector<std::string>{"Load Debug Keys?"});
    }
    gUserInterface = nullptr;
    // The catalogue was not handed a manager, yet its keys arrive in the fixture's one.
    EXPECT_EQ(fManager.GetKeyValue("allowlowquality"), 1);
    EXPECT_FALSE(fs::exists(Path("DebugKeysAutoLoad.xml")));
}
