/*
 * Tests how debug keys are set, counted, listed, filtered and kept in files. Each test works on a
 * manager of its own and judges it by return values and by its log entries, which Pending drains,
 * so the entries of one step have to be taken before the next step is compared. Lookups such as
 * IsKeySet and GetKeyInt raise a key's count, which then appears in listings, while HasKey and
 * GetKeyInfo leave it alone; the order of calls therefore decides the expected text. The file
 * tests let python's plistlib write and read the property lists, so the format is checked by a
 * second implementation.
 */
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UStringListArray.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
const std::string kPad = "     ";

// Every pending entry of a manager, taken into its log list.
std::vector<std::string> Pending(CDebugManager& manager)
{
    // The assignment inside the condition lets one call both fetch the index and end the loop,
    // which stops at the first negative index.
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

// A manager whose console help is scripted: it records what the listing asks of it, and holds
// help entries when a test gives it some.
class CHelpedManager : public CDebugManager {
public:
    using CDebugManager::CDebugManager;
    // Joins the four arguments with bars so that a test can compare a whole call as one string.
    // The 1 returned here comes back as the result of ListKeys.
    int16_t CommandHelp(const std::string& command, const std::string& qualifiers, const std::string& name,
                        const std::string& secondName) override
    {
        fHelpCalls.push_back(command + "|" + qualifiers + "|" + name + "|" + secondName);
        return 1;
    }
    void AddHelp(const std::string& name, const std::vector<std::string>& lines)
    {
        // The help list is created with the first entry. Until then it stays null, and
        // KeyEditorTables relies on that to test a manager without help.
        if (!fHelp)
            fHelp = std::make_unique<CStringListArray>();
        fHelp->SetList(name, lines);
    }
    std::vector<std::string> fHelpCalls;
};

// Runs a python script and answers what it printed.
std::string Python(const std::string& script)
{
    const sCommandResult run = RunPythonScript(script);
    // Only a run that gave status -1 and no output counts as not started. Other failures hand back
    // their output, and the caller's comparison with the expected text fails on it.
    return run.fStatus == -1 && run.fOutput.empty() ? "no script" : run.fOutput;
}

// A key file written by plistlib from a python dict literal.
void WritePlist(const std::string& path, const std::string& dict)
{
    // The dict is python source, so a test can pass an expression as well as plain values. The
    // path sits in a raw string between single quotes and must not contain one.
    EXPECT_EQ(Python("import plistlib\nwith open(r'" + path + "', 'wb') as f: plistlib.dump(" + dict + ", f)\nprint('ok')\n"),
              "ok\n");
}

// The key file as plistlib reads it: "name=value" per key, in file order.
std::string ReadPlist(const std::string& path)
{
    // The number type stays visible through %r, which tells a file rewritten by the manager (2.0)
    // from one left as plistlib wrote it (2).
    return Python("import plistlib\nd = plistlib.load(open(r'" + path +
                  "', 'rb'))\nprint(' '.join('%s=%r' % (k, v) for k, v in d.items()))\n");
}

// A manager of the test's own over a private support folder, with the platform's factory.
class DebugKeyFiles : public testing::Test {
protected:
    std::string Path(const char* name) const { return fInstalled.fFolder.Path() + "/" + name; }

    CInstalledDebugManager<> fInstalled;
    // A reference into fInstalled, so the order of these two members matters.
    CDebugManager& fManager = fInstalled.fManager;
};
}   // namespace

// Runs each value through the three integer lookups. A key set anew starts with a count of 0,
// which is why every round ends at exactly 3 although the same key is used throughout.
TEST(DebugKeys, IntegerValuesRoundHalfAwayFromZero)
{
    CInstalledDebugManager<> installed;
    CDebugManager& manager = installed.fManager;
    // Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3, while 1.49 gives 1. Values
    // beyond the 32-bit range stop at its ends, and a NaN gives 0.
    const struct { double fValue; int32_t fInt; } cases[] = {
        {2.5, 3}, {-2.5, -3}, {0.4, 0}, {-0.4, 0}, {0, 0}, {1.49, 1}, {-1.5, -2},
        {1e20, std::numeric_limits<int32_t>::max()},    // clamped, not undefined
        {-1e20, std::numeric_limits<int32_t>::min()},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fValue);
        // Stored under one spelling and looked up under two others, as case does not matter in key
        // names.
        Set(manager, "Tune", c.fValue);
        EXPECT_EQ(manager.GetKeyIntValue("TUNE"), c.fInt);
        // A start value that no case expects, so an output left unwritten would be noticed.
        int32_t value = 77;
        EXPECT_TRUE(manager.GetKeyInt("tune", value));
        EXPECT_EQ(value, c.fInt);
        EXPECT_TRUE(manager.GetKeyInteger("tune", value));
        double stored = 0;
        int32_t count = 0;
        manager.GetKeyInfo("tune", false, stored, count);
        EXPECT_EQ(count, 3);
    }
    // For a key that is not there GetKeyInt returns false and leaves the output alone, whereas
    // GetKeyIntValue has no way to tell and answers 0.
    int32_t untouched = 77;
    EXPECT_FALSE(manager.GetKeyInt("absent", untouched));
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(manager.GetKeyIntValue("absent"), 0);

    // HasKey neither counts nor confuses active and default keys.
    EXPECT_TRUE(manager.HasKey("TUNE", false));
    EXPECT_FALSE(manager.HasKey("tune", true));
    double stored = 0;
    int32_t count = 0;
    // Still 3: neither the two HasKey calls nor the earlier GetKeyInfo added to the count.
    manager.GetKeyInfo("tune", false, stored, count);
    EXPECT_EQ(count, 3);

    // The table is shared by the whole process, so this also fails when an earlier test in the
    // same run leaves a changed value behind.
    EXPECT_EQ(debugValue[36], 1);
    for (int32_t i = 0; i < kDebugValueCount; ++i)
        EXPECT_EQ(debugValue[i], i == 36 ? 1 : 0) << i;
}

// Checks what each mix of qualifiers and names lists, what it returns, and how a refused request
// is quoted back.
TEST(DebugKeys, ListingsAndTheirErrors)
{
    CInstalledDebugManager<CHelpedManager> installed;
    CHelpedManager& manager = installed.fManager;
    EXPECT_EQ(manager.ListKeys("list", "a", "", ""), 0);
    EXPECT_EQ(Pending(manager), std::vector<std::string>{kPad + "No active keys!"});

    Set(manager, "Alpha", 1);
    Set(manager, "Beta", 2.5);
    Set(manager, "Gamma", -3);
    // A switch: it is listed by its name alone, without the value 0.
    Set(manager, "AutoSave", 0);
    // Two lookups give beta the count of 2 that its listing line carries. The other keys stay at 0
    // and show no count.
    manager.IsKeySet("beta");
    manager.IsKeySet("beta");
    // The name is filled up to 30 characters and a value followed by a count to 20: alpha has 5
    // and 25, beta 4 and 26, then 2,5 has 3 and 17. Decimals are shown with a comma.
    const std::string alpha = kPad + "alpha" + std::string(25, ' ') + "1";
    const std::string beta = kPad + "beta" + std::string(26, ' ') + "2,5" + std::string(17, ' ') + "   Ref count: 2";
    const std::string gamma = kPad + "gamma" + std::string(25, ' ') + "-3";
    const std::string autoSave = kPad + "autosave";

    // Entries come in name order. Gamma with alpha gives just those two and not beta between them,
    // while alpha with beta is a range and passes over autosave. With l a name may match anywhere
    // and either name will do: zz fits nothing, ph finds alpha. With r only keys with a count are
    // listed, so alpha is not found. A switch appears only in the full list, not when asked for by
    // name. The qualifiers a, c and l cannot be combined at will, and a takes no name.
    const struct {
        const char* fQualifiers;
        const char* fName;
        const char* fSecondName;
        int16_t fResult;
        std::vector<std::string> fEntries;
    } cases[] = {
        {"a", "", "", 1, {alpha, autoSave, beta, gamma}},
        {"", "", "", 1, {alpha, autoSave, beta, gamma}},
        {"", "BETA", "", 1, {beta}},
        {"", "gamma", "alpha", 1, {alpha, gamma}},          // a name and its second name
        {"", "alpha", "beta", 1, {alpha, beta}},            // a range leaves out the switches
        {"l", "a", "", 1, {alpha, beta, gamma}},
        {"l", "zz", "ph", 1, {alpha}},
        {"r", "", "", 1, {beta}},
        {"ar", "", "", 1, {beta}},
        {"r", "alpha", "", 0, {kPad + "No keys found!"}},
        {"", "autosave", "", 0, {kPad + "No keys found!"}},
        {"x", "abc", "", 0, {kPad + "Invalid qualifier! : list -x abc"}},
        {"a", "abc", "", 0, {kPad + "Invalid qualifier! : list -a abc"}},
        {"cr", "", "", 0, {kPad + "Invalid qualifier! : list -cr"}},
        {"al", "", "", 0, {kPad + "Invalid qualifier! : list -al"}},
        {"l", "", "x", 0, {kPad + "Name missing! : list -l x"}},
    };
    // The rows share one set of keys. Listing does not raise a count, so beta shows 2 in every row
    // that lists it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fQualifiers) + " " + c.fName + " " + c.fSecondName);
        EXPECT_EQ(manager.ListKeys("list", c.fQualifiers, c.fName, c.fSecondName), c.fResult);
        EXPECT_EQ(Pending(manager), c.fEntries);
    }
    // Beta was the only key with a count, so without it the ar listing has nothing to show and
    // answers with a text of its own.
    std::string name = "beta";
    manager.RemoveKey(name, false);
    EXPECT_EQ(manager.ListKeys("list", "ar", "", ""), 0);
    EXPECT_EQ(Pending(manager), std::vector<std::string>{kPad + "No active keys referred!"});

    // "c" hands the request to the help on commands.
    EXPECT_EQ(manager.ListKeys("list", "c", "", ""), 1);
    EXPECT_EQ(manager.ListKeys("list", "ac", "", ""), 1);
    EXPECT_EQ(manager.ListKeys("list", "cl", "Se", "x"), 1);
    EXPECT_EQ(manager.ListKeys("list", "c", "set", ""), 1);
    EXPECT_EQ(manager.fHelpCalls, (std::vector<std::string>{"list|csa||", "list|csa||", "list|csl|se|x", "list|cs|set|"}));

    manager.ReportCommandError("", "", "", "", "");
    manager.ReportCommandError("Unknown command!", "frob", "", "a", "b");
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{kPad + "Invalid command! : cmd??",
                                                          kPad + "Unknown command! : frob a b"}));
}

// Starts without help entries and adds them halfway, since the tables differ in whether they are
// built from the active keys or from the help.
TEST(DebugKeys, KeyEditorTables)
{
    CInstalledDebugManager<CHelpedManager> installed;
    CHelpedManager& manager = installed.fManager;
    Set(manager, "Beta", 2);
    Set(manager, "AutoSave", 1);
    Set(manager, "Other", 5);
    // Gives beta a count of 1, so that the tables can be seen to carry counts along with values.
    manager.IsKeySet("beta");
    const sDebugKey marker{CDebugManager::kMarkerValue, 0};
    // Turns each key into a pair, which can be compared and printed by the test library. A failure
    // is reported at the line inside this lambda, so the differing table has to be told from its
    // contents.
    const auto equal = [](const std::map<std::string, sDebugKey>& table,
                          const std::map<std::string, std::pair<double, int32_t>>& expected) {
        std::map<std::string, std::pair<double, int32_t>> got;
        for (const auto& [name, key] : table)
            got[name] = {key.fValue, key.fCount};
        EXPECT_EQ(got, expected);
    };

    // The active keys, filtered by name; no help is needed for them.
    equal(manager.GetKeyTable("", false, false, true),
          {{"autosave", {marker.fValue, 0}}, {"beta", {2, 1}}, {"other", {5, 0}}});
    // The filter ET would fit beta, as the next call proves, but a search by topic finds nothing
    // while there is no help.
    equal(manager.GetKeyTable("ET", false, true, true), {});    // topics need the help
    equal(manager.GetKeyTable("ET", false, false, true), {{"beta", {2, 1}}});

    // A leading # marks the help of a command; the other names are keys or topics. Unset has the
    // word beta only in its text, which separates a search by name from one by topic.
    manager.AddHelp("Beta", {"tuning of the beta stage", "line"});
    manager.AddHelp("Unset", {"beta topic"});
    manager.AddHelp("autosave", {"switch"});
    manager.AddHelp("#set", {"command", "sets a key"});
    manager.AddHelp("#list", {"command", "lists keys"});
    // The command table drops the # from the names. Unset and autosave also contain an s but are
    // no commands, so they are left out.
    equal(manager.GetKeyTable("S", true, false, false), {{"list", {marker.fValue, 0}}, {"set", {marker.fValue, 0}}});
    // Built from the help, so names keep the spelling used there, and other is missing because it
    // has no entry. Beta still finds the active key beta and takes over its value 2 and count 1; a
    // name without an active key gets the marker.
    equal(manager.GetKeyTable("", false, false, false),
          {{"Beta", {2, 1}}, {"Unset", {marker.fValue, 0}}, {"autosave", {marker.fValue, 0}}});
    // The topic search also reaches Unset through its text, but the last argument limits the
    // result to active keys. The following call lifts that limit and Unset appears.
    equal(manager.GetKeyTable("beta", false, true, true), {{"Beta", {2, 1}}});
    equal(manager.GetKeyTable("beta", false, true, false), {{"Beta", {2, 1}}, {"Unset", {marker.fValue, 0}}});
    equal(manager.GetKeyTable("", false, true, false),
          {{"Beta", {2, 1}}, {"Unset", {marker.fValue, 0}}, {"autosave", {marker.fValue, 0}}});
}

// Key files on disk, through the platform's stream factory and property-list coder; python's
// plistlib writes the files we read and reads the files we write.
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
    // Differs from the 7 in the file, so the 1 read back after loading can only be the value set
    // here.
    Set(fManager, "ZevrinVersionAddedToLog", 1);
    // One lookup, so that the load can be seen to keep the count as well as the value.
    fManager.IsKeySet("zevrinversionaddedtolog");
    EXPECT_TRUE(fManager.LoadKeys(CFileSpec(path.c_str()), false));
    EXPECT_FALSE(fManager.IsKeySet("gamma"));
    double value = 0;
    int32_t count = 0;
    fManager.GetKeyInfo("zevrinversionaddedtolog", false, value, count);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(count, 1);
    // The cleared and reloaded keys are listed after the load, gamma no longer among them. The
    // doubled parentheses hold the braces together as one macro argument.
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
    // Two names that differ only in case are separate keys in the file but one key for the
    // manager.
    WritePlist(other, "{'Delta': 4, 'AutoSave': 0, 'ZevrinVersionAddedToLog': 9, 'zevrinversionaddedtolog': 5}");
    EXPECT_TRUE(fManager.LoadKeys(CFileSpec(other.c_str()), true));
    EXPECT_EQ(fManager.GetKeyValue("delta"), 4);
    EXPECT_TRUE(fManager.IsKeySet("alpha"));
    EXPECT_EQ(fManager.GetKeyValue("zevrinversionaddedtolog"), 9);   // only the lower-case spelling is kept out
    const std::vector<std::string> entries = Pending(fManager);
    EXPECT_EQ(entries.front(), "Adding keys from file: " + other);
    // The stored value is 0, yet saving is turned on, because only the presence of the key counts.
    EXPECT_EQ(entries.back(), "Automatic saving of messages turned on! Application messages will be saved in "
                              "Zevrin.log (AutoSave key added)");
}

TEST_F(DebugKeyFiles, FilesThatDoNotLoad)
{
    Set(fManager, "Kept", 1);
    const std::string missing = Path("absent.xml");
    EXPECT_FALSE(fManager.LoadKeys(CFileSpec(missing.c_str()), false));
    // No clearing and no listing: with the file missing, the load stops before it touches the
    // keys.
    EXPECT_EQ(Pending(fManager), std::vector<std::string>{"File not found: " + missing});

    // Damaged and empty files change no key, but the keys are still listed and reported.
    for (const char* bytes : {"<plist><dict><key>x</key>", ""}) {
        SCOPED_TRACE(bytes);
        const std::string path = Path("damaged.xml");
        // Each round overwrites the same file: first one cut off in the middle of the XML, then
        // one without any bytes.
        std::ofstream(path) << bytes;
        EXPECT_FALSE(fManager.LoadKeys(CFileSpec(path.c_str()), false));
        // HasKey does not count. A lookup that did would add a reference count to the line for
        // kept, and the exact comparison would fail in the second round.
        EXPECT_TRUE(fManager.HasKey("kept", false));
        const std::vector<std::string> entries = Pending(fManager);
        EXPECT_NE(std::find(entries.begin(), entries.end(), kPad + "kept" + std::string(26, ' ') + "1"), entries.end());
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "Debug setting cleared"), 0);
    }

    // The folder in this path was not created, so no file can be opened for writing there.
    const std::string unwritable = Path("no folder/keys.xml");
    EXPECT_FALSE(fManager.SaveKeys(CFileSpec(unwritable.c_str())));
    EXPECT_EQ(Pending(fManager).back(), "File not found: " + unwritable);
    for (std::string name : {"kept", "zevrinversionaddedtolog"})    // the latter from the parser's log line
        fManager.RemoveKey(name, false);
    EXPECT_FALSE(fManager.SaveKeys(CFileSpec(Path("empty.xml").c_str())));   // nothing to write
    // The empty line comes from a valid property list with no keys. SaveKeys answers false here
    // and still writes the file.
    EXPECT_EQ(ReadPlist(Path("empty.xml")), "\n");
}

// A key file that is there but does not open is not reported as missing, and one far larger
// than any key file is not parsed at all.
TEST_F(DebugKeyFiles, FilesThatAreThereButDoNotLoad)
{
    Set(fManager, "Kept", 1);
    const std::string folder = Path("folder.xml");
    // A folder under the name of a key file exists but cannot be opened as a stream, which sets
    // this case apart from a missing file.
    fs::create_directory(folder);
    EXPECT_FALSE(fManager.LoadKeys(CFileSpec(folder.c_str()), false));
    // The first entry names the cause and the second the file that did not load. Nothing is
    // cleared although append is false.
    EXPECT_EQ(Pending(fManager), (std::vector<std::string>{"File stream cannot open \"" + folder + "\": it is a folder",
                                                          "File cannot be opened: " + folder}));

    const std::string huge = Path("huge.xml");
    // Python repeats the x 1,048,576 times, so this one value already takes a mebibyte. Other is a
    // plain number that would have become a key if the file had been parsed.
    WritePlist(huge, "{'Huge': 'x' * (1 << 20), 'Other': 2}");
    EXPECT_FALSE(fManager.LoadKeys(CFileSpec(huge.c_str()), false));
    EXPECT_FALSE(fManager.HasKey("other", false));
    EXPECT_TRUE(fManager.HasKey("kept", false));
    const std::vector<std::string> entries = Pending(fManager);
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [](const std::string& e) { return e.find("is too large") != std::string::npos; }),
              entries.end());

    // Without permission to read it: run as a user without rights, when this test may change user.
    char shared[] = "/tmp/zr-keys-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    // mkdtemp gives access to the owner alone. Opening the folder to others makes sure that the
    // refusal comes from the file's own mode and not from the path.
    chmod(shared, 0755);
    const std::string locked = std::string(shared) + "/locked.xml";
    std::ofstream(locked) << "<plist><dict/></plist>";
    // Has to follow the writing, because the mode takes away the owner's access too.
    chmod(locked.c_str(), 0);
    // Root can read a file whatever its mode, so the refusal only shows after a change of user.
    if (geteuid() == 0) {
        // The block runs in a child process, so this process keeps its user. The group is changed
        // first, because after setuid the right to do so is gone. The exit code carries the
        // outcome: 0 for the two expected entries, 1 for another log, 2 when the user could not be
        // changed.
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(2);
                fManager.LoadKeys(CFileSpec(locked.c_str()), false);
                const std::vector<std::string> log = Pending(fManager);
                _exit(log.size() == 2 && log[0].find("Permission denied") != std::string::npos &&
                              log[1] == "File cannot be opened: " + locked
                          ? 0
                          : 1);
            },
            testing::ExitedWithCode(0), "");
    } else {
        EXPECT_FALSE(fManager.LoadKeys(CFileSpec(locked.c_str()), false));
        const std::vector<std::string> log = Pending(fManager);
        // Stops here on another size, since the next lines index both entries.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0].find("Permission denied"), std::string::npos);
        EXPECT_EQ(log[1], "File cannot be opened: " + locked);
    }
    fs::remove_all(shared);
}

TEST_F(DebugKeyFiles, StartUpReadsTheDefaultKeys)
{
    // The last three rows differ in the auto-load file. One with keys takes the place of
    // DebugKeys.xml, so Beta is gone and autoload=0.0 is added. One without keys is used up too
    // and sets the flag, though the result is false. A damaged one stays on disk, leaves
    // DebugKeys.xml alone and makes the call answer false.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        fs::remove(Path("DebugKeys.xml"));
        fs::remove(Path("DebugKeysAutoLoad.xml"));
        if (c.fKeys)
            WritePlist(Path("DebugKeys.xml"), c.fKeys);
        // The second character string of a row has three meanings: null for no file, empty for a
        // damaged file, otherwise a dict.
        if (c.fAutoLoad && *c.fAutoLoad)
            WritePlist(Path("DebugKeysAutoLoad.xml"), c.fAutoLoad);
        else if (c.fAutoLoad)
            std::ofstream(Path("DebugKeysAutoLoad.xml")) << "<plist>";
        // Set to the wrong answer beforehand, so that a call that leaves the flag alone fails the
        // test.
        bool autoload = !c.fAutoload;
        EXPECT_EQ(fManager.ReadDefaultKeys(autoload), c.fFound);
        EXPECT_EQ(autoload, c.fAutoload);
        // An empty expectation means that there must be no file, not one without keys.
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
    // The later steps need the default keys read here, so the test ends if this fails.
    ASSERT_TRUE(fManager.ReadDefaultKeys(autoload));
    Set(fManager, "Other", 1);
    // Throws away what was logged up to here, so the comparison below starts with the load.
    Pending(fManager);
    EXPECT_EQ(fManager.LoadDefaultKeys(false), 0);
    EXPECT_FALSE(fManager.IsKeySet("other"));
    // The marker remains a default key and is written back to the file, as seen below, but is not
    // made active.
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
    // The key was cleared by the first load; set again, it survives the second because that one
    // appends.
    Set(fManager, "Other", 1);
    fManager.LoadDefaultKeys(true);
    EXPECT_TRUE(fManager.IsKeySet("other"));
    EXPECT_EQ(Pending(fManager).front(), "Adding default keys ");

    // The key editor's changes rewrite the file; the switches show the marker value.
    EXPECT_TRUE(fManager.SetDefaultKey("Delta", 4));
    // The key is stored as gamma, so the first removal shows that case is ignored and the second
    // that the key is really gone.
    EXPECT_TRUE(fManager.RemoveDefaultKey("GAMMA"));
    EXPECT_FALSE(fManager.RemoveDefaultKey("gamma"));
    EXPECT_EQ(ReadPlist(Path("DebugKeys.xml")), "autoload=0.0 autosave=0.0 delta=4.0\n");
    EXPECT_TRUE(fManager.HasKey("DELTA", true));
    // The filter looks for the letter anywhere in the name, in either case, which autoload,
    // autosave and delta all satisfy.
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
    // Points to a local object and must be cleared before that object goes out of scope.
    gUserInterface = &ui;
    {
        CTestMessageFactory catalogue;
        catalogue.LoadTables();
        EXPECT_EQ(catalogue.fQuestions, std::vector<std::string>{"Load Debug Keys?"});
    }
    gUserInterface = nullptr;
    // Nothing here passes the manager to the catalogue, so the value shows that the load reached
    // the one the fixture holds.
    EXPECT_EQ(fManager.GetKeyValue("allowlowquality"), 1);
    EXPECT_FALSE(fs::exists(Path("DebugKeysAutoLoad.xml")));
}
