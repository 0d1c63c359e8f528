#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "MutationBudget.h"
#include "UDebugConsole.h"
#include "UDebugManager.h"
#include "UFileReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {
const std::string kPad = "     ";
const std::string kSupportMark = "<support>";

// Every log entry made since the last call, as a host window shows them: the pending entries
// taken into the log list, and those a saving of the log took there first.
class CConsoleOutput {
public:
    explicit CConsoleOutput(CDebugManager& manager) : fManager(manager) {}
    std::vector<std::string> Take()
    {
        int32_t last = -1;
        for (int32_t index; (index = fManager.TakePendingEntry()) >= 0;)
            last = index;
        std::vector<std::string> entries;
        for (; fNext <= last; ++fNext)
            entries.push_back(fManager.GetLogEntry(fNext));
        return entries;
    }

private:
    CDebugManager& fManager;
    int32_t fNext = 0;
};

// The key's listing line.
std::string Key(const std::string& name, double value)
{
    return kPad + CDebugManager::FormatKeyLine(name, {value, 0});
}

std::string AutoLoadText(const char* start)
{
    return std::string(start) +
           " use: autoload -d|r|ra|s [d = delete, r = reload keys, ra = reload keys (append to active keys)  or  s = "
           "save keys]";
}

struct sConsoleLine {
    std::string fLine;
    std::vector<std::string> fEntries;      // kSupportMark stands for the support folder's path
};

// A session that reaches every command and every refusal of the console. It starts from the
// state of an application just started: the log-header key and "allowlowquality" set, both log
// switches off, the developer values as at start and no help folder. Its first line sets the
// header key afresh, so that its count starts at 0 wherever the session runs.
std::vector<sConsoleLine> Session()
{
    const std::string header = Key("zevrinversionaddedtolog", 0);
    return {
        {"set ZevrinVersionAddedToLog 0", {}},
        {"unset AllowLowQuality", {kPad + "removed: allowlowquality"}},
        {"> set NoAutoRefresh 1", {"Automatic refresh of log is turned off! (NoAutoRefresh key added)"}},
        {"set gain 1,25", {Key("gain", 1.25)}},
        {"list -x", {kPad + "Invalid qualifier! : list -x"}},
        {"", {kPad + "Unknown command! : cmd??"}},
        {"frobnicate -q a b c", {kPad + "Invalid command! : frobnicate -q a b"}},
        {"set", {kPad + "Key name missing! : set"}},
        {"list -l", {kPad + "Name missing! : list -l"}},
        {"save", {kPad + "Invalid command! : save"}},
        {"save -kal", {kPad + "Invalid command! : save -kal"}},
        {"save -x", {kPad + "Invalid command! : save -x"}},
        {"save -ka", {"Keys saved in: DebugKeysAutoLoad.xml"}},
        {"gdebugvalue 3=5,7=9", {}},
        {"gdebugvalue", {kPad + "debugValue[3]=5", kPad + "debugValue[7]=9", kPad + "debugValue[36]=1"}},
        {"gdebugvalue -l 7=0. x=4", {kPad + "debugValue[3]=5", kPad + "debugValue[36]=1"}},
        {"gdebugvalue -r", {kPad + "All debugValues are zero"}},
        {"gdebugvalue -r 4=8", {kPad + "All debugValues set to zero"}},
        {"gdebugvalue 60=1", {kPad + "Invalid command! : gdebugvalue 60=1"}},
        {"gdebugvalue 3=256,-1=2", {kPad + "Invalid command! : gdebugvalue 3=256,-1=2"}},
        {"gdebugvalue -l", {kPad + "debugValue[4]=8"}},
        {"set AutoSave 1",
         {"Automatic saving of messages turned on! Application messages will be saved in Zevrin.log (AutoSave key "
          "added)"}},
        {"list", {kPad + "autosave", Key("gain", 1.25), kPad + "noautorefresh", header}},
        {"unset -a",
         {kPad + "All keys removed!", "Automatic refresh of log is on! (NoAutoRefresh key removed)",
          "Automatic saving of messages turned off! (AutoSave key removed)"}},
        {"list", {header}},
        {"unset -a gain", {kPad + "Invalid qualifier! : unset -a gain"}},
        {"unset -l", {kPad + "Invalid qualifier! : unset -l"}},
        {"autoload", {AutoLoadText("Missing qualifier!")}},
        {"autoload -rsa", {AutoLoadText("To many qualifiers!")}},
        {"autoload -ds", {AutoLoadText("Conflicting qualifiers!")}},
        {"autoload -a", {AutoLoadText("Conflicting qualifiers!")}},
        {"autoload -x", {AutoLoadText("Invalid qualifiers!")}},
        {"loadkeys -ab", {kPad + "To many qualifiers! : loadkeys -ab"}},
        {"savekeys -x", {kPad + "Invalid qualifier! : savekeys -x"}},
        {"savelog -x", {kPad + "Invalid qualifier! : savelog -x"}},
        {"autoload -ra",
         {"Adding keys from file: " + kSupportMark + "/DebugKeysAutoLoad.xml", Key("gain", 1.25), kPad + "noautorefresh",
          header, "Automatic refresh of log is turned off! (NoAutoRefresh key added)",
          "Automatic saving of messages is off! (AutoSave key not present)"}},
        {"unset -l NOAUTO", {"Automatic refresh of log is on! (NoAutoRefresh key removed)"}},
        {"set alpha 1", {Key("alpha", 1)}},
        {"set beta -2", {Key("beta", -2)}},
        {"set delta 1.0000000001", {Key("delta", 1)}},
        {"unset b", {}},
        {"unset alpha c", {kPad + "removed: alpha", kPad + "removed: beta"}},
        {"unset -l ta ai", {kPad + "removed: delta"}},   // like mode looks for the first name only
        {"savekeys", {"Keys saved in: DebugKeys.xml"}},
        {"load -a", {"Adding keys from file: " + kSupportMark + "/DebugKeys.xml", Key("gain", 1.25), header,
                     "Automatic refresh of log is on! (NoAutoRefresh key not present)",
                     "Automatic saving of messages is off! (AutoSave key not present)"}},
        {"autoload -d", {"Deleted file: " + kSupportMark + "/DebugKeysAutoLoad.xml"}},
        {"help", {kPad + "Loading helpfile..."}},
        {"todo", {kPad + "Loading helpfile..."}},
        {"list -c", {kPad + "Loading helpfile..."}},
        {"save -la", {"Log saved in: DebugLog.txt"}},
    };
}

std::vector<std::string> WithSupport(const std::vector<std::string>& entries, const std::string& support)
{
    std::vector<std::string> out;
    for (std::string entry : entries) {
        if (const size_t at = entry.find(kSupportMark); at != std::string::npos)
            entry.replace(at, kSupportMark.size(), support);
        out.push_back(entry);
    }
    return out;
}

// The developer values are one table for the process: each test leaves them as it found them.
class DebugConsole : public testing::Test {
protected:
    void SetUp() override
    {
        std::copy(std::begin(debugValue), std::end(debugValue), fSaved.begin());
        std::fill(std::begin(debugValue), std::end(debugValue), 0);
        debugValue[36] = 1;
    }
    void TearDown() override { std::copy(fSaved.begin(), fSaved.end(), std::begin(debugValue)); }
    void Set(const char* key, double value)
    {
        std::string name = key;
        fManager.SetKey(name, false, value);
    }

    std::array<uint16_t, kDebugValueCount> fSaved{};
    CInstalledDebugManager<> fInstalled;
    CDebugManager& fManager = fInstalled.fManager;
    CConsoleOutput fOutput{fManager};
};
}   // namespace

TEST(ConsoleNumbers, ParseNumberReadsDigitsMarksAndSigns)
{
    const struct {
        const char* fText;
        double fValue;
    } cases[] = {
        {"1,5", 1.5}, {"1.5", 1.5}, {"--2", 2}, {"-2", -2}, {"abc7xyz", 7}, {"", 0}, {"-", 0}, {"x.y", 0},
        {"12-3", 123},                      // a sign after the first digit is passed over
        {"-1,2,5", -1.25},                  // a second mark changes nothing
        {"0,000000001", 1e-9},
        {"1.0000000001", 1.0},              // decimals past the ninth are dropped, not the number
        {"2.12345678999", 2.123456789},
        {"255", 255}, {" 4 2 ", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        EXPECT_DOUBLE_EQ(ParseNumber(c.fText), c.fValue);
    }
    EXPECT_TRUE(std::isinf(ParseNumber(std::string(400, '9'))));   // very long numbers do not wrap
}

TEST(ConsoleHistory, KeepsTheLastFiftyLinesAndStepsRound)
{
    CCommandoStack empty(50);
    empty.StepOlder();
    empty.StepNewer();
    EXPECT_EQ(empty.Current(), u"");

    CCommandoStack stack(3);
    for (const char16_t* line : {u"a", u"b", u"c", u"d"})
        stack.Push(line);
    EXPECT_EQ(stack.GetCount(), 3u);
    EXPECT_EQ(stack.Current(), u"");                     // past the newest line
    std::u16string older;
    for (int i = 0; i < 4; ++i) {
        stack.StepOlder();
        older += stack.Current();
    }
    EXPECT_EQ(older, u"dcbd");                           // from the oldest round to the newest
    std::u16string newer;
    for (int i = 0; i < 4; ++i) {
        stack.StepNewer();
        newer += stack.Current();
    }
    EXPECT_EQ(newer, u"bcdb");
    stack.Push(u"e");
    stack.StepNewer();
    EXPECT_EQ(stack.Current(), u"c");                    // after a push: the oldest line
    stack.Clear();
    stack.StepOlder();
    EXPECT_EQ(stack.Current(), u"");
}

TEST_F(DebugConsole, HistoryKeepsTypedLinesAsTheyWere)
{
    for (int i = 1; i <= 51; ++i)
        fManager.ExecuteCommand("set Key" + std::to_string(i) + " " + std::to_string(i));
    fManager.ExecuteCommand("Set Gr\xC3\xBC\xC3\x9F" "e 1");
    EXPECT_EQ(fManager.StepHistory(false), "Set Gr\xC3\xBC\xC3\x9F" "e 1");
    EXPECT_EQ(fManager.StepHistory(false), "set Key51 51");
    fManager.ExecuteCommand("list");
    EXPECT_EQ(fManager.StepHistory(true), "set Key4 4");   // the first three lines are gone
    EXPECT_EQ(fManager.StepHistory(false), "list");
}

// The session's lines run one by one; each line's answers are its log entries.
TEST_F(DebugConsole, SessionAnswersEveryCommand)
{
    Set("AllowLowQuality", 1);
    for (const sConsoleLine& line : Session()) {
        SCOPED_TRACE(line.fLine);
        fManager.ExecuteCommand(line.fLine);
        EXPECT_EQ(fOutput.Take(), WithSupport(line.fEntries, fInstalled.fFolder.Path()));
    }
    EXPECT_FALSE(fs::exists(fInstalled.fFolder.Path() + "/DebugKeysAutoLoad.xml"));
    EXPECT_TRUE(fs::exists(fInstalled.fFolder.Path() + "/DebugLog.txt"));
}

TEST_F(DebugConsole, ResultsOfCommands)
{
    const struct {
        const char* fLine;
        int16_t fResult;
    } cases[] = {
        {"", -1}, {"nonsense", -1}, {"set k 1", 1}, {"set j 2", 1}, {"set", 0}, {"save -k", 1}, {"loadkeys", 1}, {"unset k", 1},
        {"unset k", 0}, {"unset -a", 1}, {"unset x", 1}, {"unset -q", 0}, {"list -x", 0}, {"save", -1}, {"savekeys -ab", 0}, {"gdebugvalue 1=1", 0},
        {"gdebugvalue 99=1", -1}, {"gdebugvalue x=1", 0}, {"gdebugvalue -r", 0}, {"autoload -d", 0},
        {"autoload -r", 0}, {"help", 0}, {"savelog", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLine);
        EXPECT_EQ(fManager.ExecuteCommand(c.fLine), c.fResult);
    }
}

// "save -ka" writes the keys where the next start consumes them: a property list of reals.
TEST_F(DebugConsole, SavedKeysAreAPropertyList)
{
    fManager.ExecuteCommand("set Gain 1,25");
    fManager.ExecuteCommand("set minus -3");
    fManager.ExecuteCommand("save -ka");
    const sCommandResult run = RunPythonScript("import plistlib, sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                               "print(sorted(d.items()))\n",
                                               "'" + fInstalled.fFolder.Path() + "/DebugKeysAutoLoad.xml'");
    EXPECT_EQ(run.fOutput, "[('gain', 1.25), ('minus', -3.0)]\n");
}

TEST_F(DebugConsole, BadLinesMeetAClearAnswer)
{
    const std::string longName(10000, 'x');
    const struct {
        std::string fLine;
        std::vector<std::string> fEntries;
    } cases[] = {
        {longName, {kPad + "Invalid command! : " + longName}},
        {"set k " + std::string(9990, '9'), {kPad + CDebugManager::FormatKeyLine("k", {HUGE_VAL, 0})}},
        {"- - - -", {kPad + "Invalid command! : -"}},
        {"-x -y -z", {kPad + "Invalid command! : -x -yz"}},
        {">>> > ", {kPad + "Unknown command! : cmd??"}},
        {"list \xFF\xFE", {kPad + "No keys found!"}},
        {"set \xC3 \xFF", {Key("\xC3", 0)}},
        {"gdebugvalue ====,=,,..", {kPad + "Invalid command! : gdebugvalue ====,=,,.."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLine.substr(0, 40));
        fManager.ExecuteCommand(c.fLine);
        EXPECT_EQ(fOutput.Take(), c.fEntries);
    }
    EXPECT_EQ(fManager.StepHistory(false), "gdebugvalue ====,=,,..");
    EXPECT_EQ(fManager.StepHistory(false), "");         // a line that is no UTF-8 is kept as nothing
}

// Random lines built from the console's own words and from stray bytes: every one is answered
// and leaves the manager usable. ZR_MUTATION_SEED and its siblings run it longer.
TEST_F(DebugConsole, RandomLinesNeverBreakTheConsole)
{
    const char* const words[] = {"set", "unset", "list", "help", "todo", "loadkeys", "load", "savekeys", "autoload",
                                 "savelog", "save", "gdebugvalue", "-a", "-l", "-c", "-r", "-s", "-t", "-d", "-ka",
                                 "-todo", "-reload", "-", ">", "autosave", "noautorefresh", "zevrinversionaddedtolog",
                                 "1,5", "3=5", "36=0", "50=255", "=", ",", ".", "-1", "key", "\xFF", "\xC3\xA9", ""};
    const sMutationBudget budget = MutationBudget(20261213, 3000, 1.0);
    std::mt19937 random(budget.fSeed);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; budget.Allows(round, start); ++round) {
        std::string line;
        const int count = int(random() % 6);
        for (int i = 0; i < count; ++i) {
            if (random() % 8 == 0)
                line += char(random() % 256);
            else
                line += words[random() % std::size(words)];
            line += random() % 5 == 0 ? "" : " ";
        }
        const int16_t result = fManager.ExecuteCommand(line);
        ASSERT_TRUE(result >= -1 && result <= 1) << "seed " << budget.fSeed << " round " << round << ": " << line;
        fOutput.Take();
    }
    for (const uint16_t value : debugValue)
        EXPECT_LT(value, 256);
    fManager.ExecuteCommand("set still 1");
    EXPECT_EQ(fOutput.Take(), std::vector<std::string>{Key("still", 1)});
}

// The host tool runs the same session from a script in a fresh home and prints what the
// console answered, line by line; "\older" and "\newer" print the lines they step to.
TEST(ConsoleTool, ScriptPrintsTheSessionsAnswers)
{
    char pattern[] = "/tmp/zr-console-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const std::string support = home + "/data/Zevrin Razar";
    std::string script, expected;
    const std::vector<sConsoleLine> session = Session();
    for (const sConsoleLine& line : session) {
        script += line.fLine + "\n";
        for (const std::string& entry : WithSupport(line.fEntries, support))
            expected += entry + "\n";
    }
    // The history holds the last kHistoryLines lines.
    script += "\\older\n\\newer\n";
    expected += session.back().fLine + "\n" +
                session[session.size() - std::min<size_t>(session.size(), CDebugManager::kHistoryLines)].fLine + "\n";
    std::ofstream(home + "/session.txt") << script;

    const sCommandResult run = RunCommand("env HOME='" + home + "' XDG_DATA_HOME='" + home + "/data' XDG_CONFIG_HOME='" +
                                              home + "/config' TMPDIR='" + home + "' timeout 60 " ZR_CONSOLE_TOOL
                                              " --script '" + home + "/session.txt'",
                                          eErrorOutput::kDrop);
    EXPECT_EQ(run.fStatus, 0);
    EXPECT_EQ(run.fOutput, expected);

    // Lines from standard input, and the answers to wrong arguments.
    const sCommandResult piped = RunCommand("printf 'set x 2\\n' | env HOME='" + home + "' XDG_DATA_HOME='" + home +
                                                "/data' XDG_CONFIG_HOME='" + home + "/config' TMPDIR='" + home +
                                                "' timeout 60 " ZR_CONSOLE_TOOL,
                                            eErrorOutput::kDrop);
    EXPECT_EQ(piped.fOutput, Key("x", 2) + "\n");
    const sCommandResult missing = RunCommand(ZR_CONSOLE_TOOL " --script '" + home + "/none.txt'");
    EXPECT_EQ(WEXITSTATUS(missing.fStatus), 2);
    EXPECT_NE(missing.fOutput.find("cannot read"), std::string::npos);
    fs::remove_all(home);
}
