/*
 * Checks the help of the debug console: the commands that show it, and the loading, editing and
 * saving of its file. The fixture installs a debug manager over a folder of its own, writes the
 * path file that leads to the help folder and has Python's plistlib write the help file there.
 * Commands and edits leave text in the manager's log, which the tests drain as pending entries,
 * and report codes to the host callback, here 4 after a load, 2 when no help could be read and 3
 * when a save failed. Saved files are read back with plistlib, independently of the manager's own
 * reader.
 */
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "UDebugConsole.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UStreamFactoryMac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
// Leads the console's own messages; kKeyPad leads the text lines of an entry.
const std::string kPad = "     ";
const std::string kKeyPad = "       ";

// What the host heard of the help: every callback code but 0.
std::vector<int32_t> gHeard;
// The callback is a plain function without a capture, so it records into a global that SetUp has
// to clear.
void Hear(intptr_t, int32_t code, const char*)
{
    if (code != 0)
        gHeard.push_back(code);
}

std::string ReadBytes(const std::string& path)
{
    // Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an
    // empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string Python(const std::string& script, const std::string& path)
{
    // The quotes keep a path with spaces in one piece; the script finds it in sys.argv[1]. The
    // result is what the script printed.
    return RunPythonScript("import plistlib, sys\n" + script, "'" + path + "'").fOutput;
}

// A help file with a help entry, two keys, a key still to be written and two commands, written
// by plistlib in the keyed form of a string-list set.
constexpr const char* kHelpFile = R"(
help = {
    "help": ["Help", "Type help and a key or a command.", "help -c lists the commands."],
    "Gain": ["Exposure", "Gain applied to the raw data."],
    "NoAutoRefresh": ["Log window", "Stops refreshing the log."],
    "halftone": ["Printing :todo", "Still to be written."],
    "#list": ["command", "Lists debug keys."],
    "#save": ["command", "Saves the log or the keys.", "save -l saves the log", "save -k saves the keys"],
}
help["Keylist"] = sorted(help)
with open(sys.argv[1], "wb") as f:
    plistlib.dump(help, f)
print("ok")
)";

// A replacing stream that takes half of each write and then fails, as a full disk would.
class CCutReplacingStream : public CReplacingStream {
public:
    // Takes ownership of inner.
    explicit CCutReplacingStream(CReplacingStream* inner) : fInner(inner) {}
    int32_t ReadBytes(void* destination, int32_t count) override { return fInner->ReadBytes(destination, count); }
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        // Half the data does reach the inner stream, 50 bytes of 100, so an incomplete replacement
        // exists when the error is returned.
        fInner->WriteBytes(source, count / 2);
        return -1;
    }
    void SetPosition(uint32_t position) override { fInner->SetPosition(position); }
    uint32_t GetPosition() override { return fInner->GetPosition(); }
    void Flush() override { fInner->Flush(); }
    uint32_t GetSize() override { return fInner->GetSize(); }
    void SetSize(uint32_t size) override { fInner->SetSize(size); }
    // Passed on even after a failed write, so it is up to the saving code not to commit the
    // incomplete data.
    int32_t Commit() override { return fInner->Commit(); }
    void Discard() override { fInner->Discard(); }

private:
    std::unique_ptr<CReplacingStream> fInner;
};

// A factory over a folder that takes no new file, or over a disk that fills while writing.
class CFailingFactory : public CStreamFactoryMac {
public:
    // fSaved is initialized before the body replaces the global, so it holds the earlier factory,
    // which the destructor puts back. Objects of this class must therefore be destroyed in the
    // reverse order of their creation.
    explicit CFailingFactory(bool cut) : fCut(cut), fSaved(gStreamFactory) { gStreamFactory = this; }
    ~CFailingFactory() override { gStreamFactory = fSaved; }
    CReplacingStream* NewReplacingStream(const CFileSpec& target) override
    {
        // The qualified call reaches the base class; an unqualified one would call this override
        // again without end. The null pointer stands for a file that cannot be created.
        return fCut ? new CCutReplacingStream(CStreamFactoryMac::NewReplacingStream(target)) : nullptr;
    }

private:
    bool fCut;
    // Not owned, only kept to be put back.
    CStreamFactory* fSaved;
};

// Gives each test a manager that has not read its help yet, together with a help folder holding
// only debugHelp.xml. Run executes one line and returns the entries it logged; Taken returns those
// logged since the last call, and so also serves to discard them.
class ConsoleHelp : public testing::Test {
protected:
    void SetUp() override
    {
        gHeard.clear();
        fManager.SetCallback(&Hear, 0);
        // The folder must exist before the script can write into it.
        fs::create_directories(fFolder);
        ASSERT_TRUE(WriteHelpFolderPath(fFolder));
        // The script prints "ok" as its last step, so this also catches one that stopped early.
        ASSERT_EQ(Python(kHelpFile, fFolder + "/debugHelp.xml"), "ok\n");
    }
    void TearDown() override { fManager.SetCallback(nullptr, 0); }

    std::vector<std::string> Run(const std::string& line)
    {
        fManager.ExecuteCommand(line);
        return Taken();
    }
    std::vector<std::string> Taken()
    {
        std::vector<std::string> entries;
        // Taking an entry removes it from the pending ones; a negative index means that none is
        // left.
        for (int32_t index; (index = fManager.TakePendingEntry()) >= 0;)
            entries.push_back(fManager.GetLogEntry(index));
        return entries;
    }

    // Must stay ahead of the two members below, which are initialized from it.
    CInstalledDebugManager<> fInstalled;
    CDebugManager& fManager = fInstalled.fManager;
    const std::string fFolder = fInstalled.fFolder.Path() + "/Help";
};
}   // namespace

TEST_F(ConsoleHelp, RequestsShowTheirEntries)
{
    // A bare "help" shows the text of the entry named "help" without a heading line.
    const std::vector<std::string> help = {kKeyPad + "Type help and a key or a command.",
                                           kKeyPad + "help -c lists the commands."};
    // The first string of a key's entry is its topic, shown in the heading; the others follow as
    // text lines.
    const std::vector<std::string> gain = {"  Gain - topic: Exposure", kKeyPad + "Gain applied to the raw data."};
    const std::vector<std::string> refresh = {"  NoAutoRefresh - topic: Log window", kKeyPad + "Stops refreshing the log."};
    const std::vector<std::string> todo = {"  halftone - topic: Printing :todo"};
    // For a command the string after "command" is the summary, which takes the place of a heading.
    const std::vector<std::string> summaries = {"  Lists debug keys.", "  Saves the log or the keys."};
    const std::vector<std::string> save = {"  Saves the log or the keys.", kKeyPad + "save -l saves the log",
                                           kKeyPad + "save -k saves the keys"};
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The order counts: the first "help" loads the file and logs so, while the second finds it
    // loaded. A result of 1 means that help was shown; a failed request and a reload give 0. Names
    // match without regard to case, and -l finds a part anywhere in the name, as "auto" in
    // NoAutoRefresh and "av" in save.
    const struct {
        const char* fLine;
        int16_t fResult;
        std::vector<std::string> fEntries;
    } cases[] = {
        {"help", 1, join({kPad + "Loading helpfile..."}, help)},
        {"help", 1, help},
        {"todo", 1, todo},
        {"help -todo", 1, todo},
        {"todo HALF", 1, todo},
        {"todo gain", 0, {kPad + "No help available for keys like gain!"}},
        {"help -a", 1, join(gain, refresh)},
        {"help -s", 1, {gain[0], refresh[0]}},
        {"help gain", 1, gain},
        {"help a h", 1, gain},                                  // a range
        {"help -l auto", 1, refresh},
        {"help -t window", 1, refresh},                         // by topic line
        {"help halftone", 0, {kPad + "No help available for key halftone!"}},   // to-do entries only on request
        {"help nothing", 0, {kPad + "No help available for key nothing!"}},
        {"help nothing gain", 1, gain},
        {"help nothing other", 0, {kPad + "No help available for keys between nothing and other!"}},
        {"help -c save", 1, save},
        {"help -c", 1, join({summaries[0]}, save)},
        {"help -c -s", 1, summaries},
        {"list -c", 1, summaries},
        {"list -c -l av", 1, {summaries[1]}},
        {"help -c frob", 0, {kPad + "No help available for command frob!"}},
        {"help -c -l se", 0, {kPad + "No help available for commands like se!"}},
        {"help -c -t zz", 0, {kPad + "No help available for commands or for topics like zz!"}},
        {"help -x", 0, {kPad + "Invalid qualifier! : help -x"}},
        {"help -reload", 0, {kPad + "Loading helpfile...", kPad + "Helpfile loaded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLine);
        EXPECT_EQ(fManager.ExecuteCommand(c.fLine), c.fResult);
        EXPECT_EQ(Taken(), c.fEntries);
    }
    // One 4 comes from the first "help", the other from "help -reload".
    EXPECT_EQ(gHeard, (std::vector<int32_t>{4, 4}));    // loaded twice, quietly
}

TEST_F(ConsoleHelp, MissingOrDamagedHelpGivesNone)
{
    // Without the path file the manager cannot find the help folder, although the help file still
    // lies in it.
    fs::remove(fInstalled.fFolder.Path() + "/debugHelpPath");
    EXPECT_EQ(Run("help"), std::vector<std::string>{kPad + "Loading helpfile..."});
    EXPECT_EQ(gHeard, std::vector<int32_t>{2});
    // A typed "help" logs only the loading line and tells the host code 2; LoadHelp(false) puts
    // the reason into the log.
    fManager.LoadHelp(false);
    EXPECT_EQ(Taken(), std::vector<std::string>{"Help file not found - no help available!"});

    // A file that is no property list, and an empty one.
    ASSERT_TRUE(WriteHelpFolderPath(fFolder));
    for (const char* bytes : {"no plist <<<", ""}) {
        SCOPED_TRACE(bytes);
        // The edited file comes before debugHelp.xml, so damage to it leaves no help even though
        // the intact original lies beside it.
        std::ofstream(fFolder + "/debugHelpEdited.xml", std::ios::binary) << bytes;
        gHeard.clear();
        fManager.ExecuteCommand("help");
        EXPECT_EQ(Taken().front(), kPad + "Loading helpfile...");
        EXPECT_EQ(gHeard, std::vector<int32_t>{2});
        fManager.LoadHelp(false);
        const std::vector<std::string> entries = Taken();
        // Only the last entry is compared, so other entries may come before the message.
        EXPECT_EQ(entries.back(), "Help file not found - no help available!");
    }

    // The path file holds at most 499 bytes of a path; a line end typed after it is no part of it.
    const std::string longPath = "/" + std::string(599, 'p');
    ASSERT_TRUE(WriteHelpFolderPath(longPath));
    // Writing does not shorten the path: all 600 bytes are stored, and the limit acts on reading.
    EXPECT_EQ(fs::file_size(fInstalled.fFolder.Path() + "/debugHelpPath"), 600u);
    EXPECT_EQ(ReadHelpFolderPath(), longPath.substr(0, kMaxHelpPathBytes));
    std::ofstream(fInstalled.fFolder.Path() + "/debugHelpPath", std::ios::binary) << fFolder << "\n";
    EXPECT_EQ(ReadHelpFolderPath(), fFolder);
}

// Edits are saved into "debugHelpEdited.xml", read by plistlib, and read back by the next load
// instead of the original file, which stays as it was.
TEST_F(ConsoleHelp, EditsAreSavedWholeAndReadBack)
{
    const std::string original = ReadBytes(fFolder + "/debugHelp.xml");
    // The blanks around the name are dropped, and the line end after "Line two" adds no empty
    // line.
    fManager.SetHelpEntry(" Sharpen ", "Detail", "Line one\nLine two\n", false);
    // As a command the entry is stored under "#crop", in lower case, with "command" in place of
    // the given topic.
    fManager.SetHelpEntry("Crop", "ignored", "Crops the image.\nwith a rectangle", true);
    // A key with the topic "command" would look like a command's entry, so the topic is stored as
    // "commandkey".
    fManager.SetHelpEntry("Frame", "command", "", false);
    // A name of blanks alone makes no entry, as the key list below shows.
    fManager.SetHelpEntry("   ", "topic", "nothing", false);
    EXPECT_EQ(gHeard, std::vector<int32_t>{4});         // read once before the first edit, saved each time
    EXPECT_EQ(ReadBytes(fFolder + "/debugHelp.xml"), original);
    const std::string edited = fFolder + "/debugHelpEdited.xml";
    // Keylist is in byte order, "#" before capitals and capitals before small letters, and does
    // not name itself.
    EXPECT_EQ(Python("d = plistlib.load(open(sys.argv[1], 'rb'))\nprint(d['Keylist'])\nprint(d['Sharpen'], d['#crop'], "
                     "d['Frame'], d['Gain'])\n",
                     edited),
              "['#crop', '#list', '#save', 'Frame', 'Gain', 'NoAutoRefresh', 'Sharpen', 'halftone', 'help']\n"
              "['Detail', 'Line one', 'Line two'] ['command', 'Crops the image.', 'with a rectangle'] ['commandkey'] "
              "['Exposure', 'Gain applied to the raw data.']\n");

    // Reloading makes the next request answer from the saved file and not from the edits in
    // memory.
    EXPECT_EQ(Run("help -reload"), (std::vector<std::string>{kPad + "Loading helpfile...", kPad + "Helpfile loaded"}));
    EXPECT_EQ(Run("help sharpen"), (std::vector<std::string>{"  Sharpen - topic: Detail", kKeyPad + "Line one",
                                                             kKeyPad + "Line two"}));

    // The entries as a key editor reads them.
    std::string key = "gain";
    fManager.SetKey(key, false, 2);
    // This one query is the count of 1 in the first case.
    fManager.IsKeySet("gain");
    // Kind 0 asks for a key with its value and count, kind 1 for a key's help alone and kind 2 for
    // a command. fSecond is the topic of a key or the summary of a command. Where there is no
    // value, kMarkerValue and a count of 0 come back.
    const struct {
        const char* fName;
        int32_t fKind;
        std::string fText, fSecond;
        double fValue;
        int32_t fCount;
    } cases[] = {
        {"GAIN ", 0, "Gain applied to the raw data.\n", "Exposure", 2, 1},
        {"gain", 1, "Gain applied to the raw data.\n", "Exposure", CDebugManager::kMarkerValue, 0},
        {" crop", 2, "with a rectangle\n", "Crops the image.", CDebugManager::kMarkerValue, 0},
        {"list", 2, "", "Lists debug keys.", CDebugManager::kMarkerValue, 0},
        {"#save", 0, "", "command", CDebugManager::kMarkerValue, 0},    // a command asked as a key
        {"gain", 2, "", "", CDebugManager::kMarkerValue, 0},
        {"absent", 0, "", "", CDebugManager::kMarkerValue, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fName) + " " + std::to_string(c.fKind));
        // The outputs start with values that no case expects, so one left untouched is noticed,
        // also for an absent entry.
        std::string second = "old";
        double value = -1;
        int32_t count = -1;
        EXPECT_EQ(fManager.GetHelpEntry(c.fName, c.fKind, second, value, count), c.fText);
        EXPECT_EQ(second, c.fSecond);
        EXPECT_EQ(value, c.fValue);
        EXPECT_EQ(count, c.fCount);
    }
    EXPECT_TRUE(fManager.HasHelpEntry("gain", false));
    EXPECT_FALSE(fManager.HasHelpEntry("gain", true));
    EXPECT_TRUE(fManager.HasHelpEntry(" CROP ", true));
    EXPECT_FALSE(fManager.HasHelpEntry("crop", false));

    // Removal ignores case as well, and is saved at once without a call to SaveHelp.
    fManager.RemoveHelpEntry("GAIN", false);
    fManager.RemoveHelpEntry("crop", true);
    EXPECT_EQ(Python("d = plistlib.load(open(sys.argv[1], 'rb'))\nprint(sorted(d))\n", edited),
              "['#list', '#save', 'Frame', 'Keylist', 'NoAutoRefresh', 'Sharpen', 'halftone', 'help']\n");
}

// An edit on a manager that has not read the help yet keeps every entry of the help file.
TEST_F(ConsoleHelp, EditBeforeAnyLoadKeepsTheFilesEntries)
{
    // The edit must read debugHelp.xml first. Otherwise the new file would hold Sharpen alone and,
    // being preferred on the next load, hide the other entries.
    fManager.SetHelpEntry("Sharpen", "Detail", "text", false);
    EXPECT_EQ(Python("print(sorted(plistlib.load(open(sys.argv[1], 'rb'))))\n", fFolder + "/debugHelpEdited.xml"),
              "['#list', '#save', 'Gain', 'Keylist', 'NoAutoRefresh', 'Sharpen', 'halftone', 'help']\n");
}

// A help folder that takes no new file, and a disk that fills while the help is written: the
// failure is told, and the earlier file stays whole with no remains beside it.
TEST_F(ConsoleHelp, FailedSaveLeavesTheEarlierFile)
{
    // Saved through the normal factory, this creates the earlier file that the failures below must
    // leave alone.
    fManager.SetHelpEntry("Sharpen", "Detail", "text", false);
    const std::string edited = fFolder + "/debugHelpEdited.xml";
    const std::string before = ReadBytes(edited);
    ASSERT_FALSE(before.empty());
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "no file");
        // Lives for one round, so the normal factory is back before the next round and after the
        // loop.
        CFailingFactory factory(cut);
        gHeard.clear();
        fManager.SetHelpEntry("Other", "topic", "text", false);
        EXPECT_EQ(gHeard, std::vector<int32_t>{3});
        // Drops what the edit logged, so that the last entry below comes from SaveHelp.
        Taken();
        EXPECT_FALSE(fManager.SaveHelp(false));
        EXPECT_EQ(Taken().back(), "Couldn't save Help file!");
        EXPECT_EQ(ReadBytes(edited), before);
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(fFolder)) {
            (void)entry;
            ++files;
        }
        // Just debugHelp.xml and debugHelpEdited.xml; a leftover temporary file would make three.
        EXPECT_EQ(files, 2u);
    }
    // The normal factory is back, so this save fails only because no help folder is known.
    fs::remove(fInstalled.fFolder.Path() + "/debugHelpPath");
    EXPECT_FALSE(fManager.SaveHelp(false));
    EXPECT_EQ(Taken(), std::vector<std::string>{"Couldn't save Help file!"});
}
