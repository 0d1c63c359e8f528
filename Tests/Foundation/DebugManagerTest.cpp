/*
 * Drives CDebugManager through its public calls and compares what reaches its outputs: the log
 * file, the pending entries and log list, the echo hook, the host callback and standard output.
 * DebugManagerLog gives a test its own support folder, while Pending and ReadFile turn the results
 * into plain strings that can be compared whole. The folder spec, stream factory, echo hook and
 * global manager are shared by the process, so tests that change them depend on resets between
 * steps. The last two tests repeat the same calls from several threads and check that no line is
 * lost, doubled or cut.
 */
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "TemporarySupportFolder.h"
#include "UDebugManager.h"
#include "UDebugPrint.h"
#include "UFileReference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Carries no zone, since log lines continue in two ways: with kZone on the header line and on
// Message lines, or with ":000" on later Log lines.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
const std::string kZone = R"( [+-]\d{4})";
// The dots are escaped because the version is pasted into larger patterns, where a bare dot would
// match any character.
const std::string kVersion = std::regex_replace("FoundationTests version " ZR_APPLICATION_VERSION, std::regex(R"(\.)"),
                                                R"(\.)");
const std::string kHeaderKey = "ZevrinVersionAddedToLog";

// Atomic because the threaded tests reach the hook from many threads at once.
std::atomic<int> gEchoes{0};
void CountEcho(const char*)
{
    ++gEchoes;
}

struct sHostCall {
    intptr_t fUserData;
    int32_t fCode;
    std::string fText;
};
// A plain vector without a lock, so a test that starts threads must not register RecordHostCall.
// It outlives a test and has to be cleared before calls are counted.
std::vector<sHostCall> gHostCalls;
void RecordHostCall(intptr_t userData, int32_t code, const char* text)
{
    gHostCalls.push_back({userData, code, text});
}

// Every pending entry of a manager, taken into its log list.
std::vector<std::string> Pending(CDebugManager& manager)
{
    std::vector<std::string> entries;
    // Taking is destructive: each call moves the oldest pending entry into the log list and
    // returns its index there, or -1 when nothing is left. A second Pending therefore returns only
    // what was added since.
    for (int32_t index; (index = manager.TakePendingEntry()) >= 0;)
        entries.push_back(manager.GetLogEntry(index));
    return entries;
}

std::string ReadFile(const std::string& path)
{
    std::stringstream content;
    // Binary mode keeps the NUL and CR bytes of saved logs. A file that can't be opened yields an
    // empty string, just as an empty file does, so absence has to be tested with fs::exists.
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

// A private application-support folder reached through the platform's stream factory, echoes
// counted instead of printed.
class DebugManagerLog : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, which would otherwise build its paths from the
        // file system root.
        ASSERT_FALSE(fRoot.empty());
        gEchoes = 0;
        SetDebugPrintHook(&CountEcho);
    }
    // The hook is global to the process and would keep counting after this test if left in place.
    void TearDown() override { SetDebugPrintHook(nullptr); }
    std::string LogFile(const char* name = "Zevrin.log") const { return ReadFile(fRoot + "/Logs/" + name); }
    static void TurnOn(CDebugManager& manager, const char* key)
    {
        // SetKey lower-cases its argument in place, so it needs a writable copy. The key itself is
        // set without an echo, but the report that follows adds one entry and one echo, which
        // later expectations must allow for.
        std::string name = key;
        manager.SetKey(name, false, 0);
        manager.ReportSwitches(name);
    }

    // Members are built in declaration order: fRoot reads fFolder and has to stay below it.
    CInstalledStreamFactory fFactory;
    CTemporarySupportFolder fFolder;
    const std::string fRoot = fFolder.Path();
};
}   // namespace

TEST_F(DebugManagerLog, FirstLogEntryCarriesTheHeader)
{
    CDebugManager manager("Zevrin.log");
    manager.Log("first %d", 1);
    manager.Log("second");

    const std::string file = LogFile();
    // The first write starts with two line breaks and puts stamp, zone, version and text on a
    // single line. The second entry has neither version nor zone, only ":000" after the stamp.
    EXPECT_TRUE(std::regex_match(file, std::regex("\n\n" + kStamp + kZone + "\t" + kVersion + "\tfirst 1\n" + kStamp +
                                                  ":000\tsecond\n")))
        << file;
    EXPECT_TRUE(manager.IsKeySet("zevrinversionaddedtolog"));
    // The header leaves its key behind with value 0, so whether a key is set depends on its
    // presence and not on its value.
    EXPECT_EQ(manager.GetKeyValue(kHeaderKey), 0.0);
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{"first 1", "second"}));
    EXPECT_EQ(gEchoes, 2);
}

TEST_F(DebugManagerLog, LogFileNameIsFixedByTheFirstWrite)
{
    CDebugManager manager("Zevrin.log");
    manager.SetLogFileName("Zevrin Razar.log");
    // A null name is ignored and the previous one stays.
    manager.SetLogFileName(nullptr);
    EXPECT_EQ(manager.GetLogFileName(), "Zevrin Razar.log");
    manager.Log("Launching");
    // The file has been written by now, so this name comes too late and "still here" must land in
    // the first file.
    manager.SetLogFileName("Other.log");
    manager.Log("still here");
    EXPECT_NE(LogFile("Zevrin Razar.log").find("\tstill here\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(fRoot + "/Logs/Other.log"));
    EXPECT_FALSE(fs::exists(fRoot + "/Logs/Zevrin.log"));
}

TEST_F(DebugManagerLog, MessageWritesTheFileOnlyUnderAutoSave)
{
    CDebugManager manager("Zevrin.log");
    // Without the AutoSave key a message is still echoed and listed, but no file is created.
    manager.Message("quiet");
    EXPECT_FALSE(fs::exists(fRoot + "/Logs/Zevrin.log"));
    EXPECT_EQ(gEchoes, 1);

    TurnOn(manager, "AutoSave");
    manager.Message("loud %d%%", 100);
    manager.Log("then log");
    const std::string file = LogFile();
    // When a Message causes the header, the version gets a line of its own and the text follows on
    // the next one. Log instead appends its first text to the header line.
    EXPECT_TRUE(std::regex_match(file, std::regex("\n\n" + kStamp + kZone + "\t" + kVersion + "\n" + kStamp + kZone +
                                                  "\tloud 100%\n" + kStamp + ":000\tthen log\n")))
        << file;
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{
                                    "quiet",
                                    "Automatic saving of messages turned on! Application messages will be saved in "
                                    "Zevrin.log (AutoSave key added)",
                                    "loud 100%", "then log"}));
}

TEST_F(DebugManagerLog, LogFallsBackToStandardOutput)
{
    CDebugManager manager("Zevrin.log");
    TurnOn(manager, "autosave");
    gSupportFolderSpec = CFileSpec();               // not known yet: no path, nothing opens
    testing::internal::CaptureStdout();
    manager.Log("nowhere");
    // Only Log falls back to standard output. A Message that can't be saved goes to the pending
    // entries alone, which is why the captured text holds just "nowhere".
    manager.Message("dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nowhere\n");

    gSupportFolderSpec = CFileSpec(fRoot.c_str());  // known, but no factory yet to reach it
    CStreamFactory* const factory = gStreamFactory;
    gStreamFactory = nullptr;
    testing::internal::CaptureStdout();
    manager.Log("early");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "early\n");
    EXPECT_FALSE(fs::exists(fRoot + "/Logs"));
    gStreamFactory = factory;

    gSupportFolderSpec = CFileSpec(fRoot.c_str());  // the next write finds the folder
    manager.Log("somewhere");
    const std::string file = LogFile();
    // The header still appears, so the failed attempts must not have marked it as written. The
    // texts logged earlier are not added to the file afterwards.
    EXPECT_TRUE(std::regex_match(file, std::regex("\n\n" + kStamp + kZone + "\t" + kVersion + "\tsomewhere\n"))) << file;
    const std::vector<std::string> pending = Pending(manager);
    // Counting from the end skips the report that TurnOn queued first.
    EXPECT_EQ(std::vector<std::string>(pending.end() - 4, pending.end()),
              (std::vector<std::string>{"nowhere", "dropped", "early", "somewhere"}));
}

TEST_F(DebugManagerLog, PresetHeaderKeyMeansNoHeader)
{
    CDebugManager manager("Zevrin.log");
    std::string name = "ZEVRINVersionAddedToLog";
    manager.SetKey(name, true, 1);                  // never echoed
    manager.Log("x");
    // With the key already present, even the first line is an ordinary one: no blank lines, no
    // version, and ":000" after the stamp.
    EXPECT_TRUE(std::regex_match(LogFile(), std::regex(kStamp + ":000\tx\n")));
    EXPECT_EQ(Pending(manager), std::vector<std::string>{"x"});
}

TEST_F(DebugManagerLog, TextsAreCutAndPercentSignsSurvive)
{
    CDebugManager manager("Zevrin.log");
    manager.Log("%s", std::string(1500, 'x').c_str());
    // The text is 998 + 2 = 1000 bytes, and the limit of 999 would fall between the two bytes of
    // the last character. The whole character is dropped, leaving 998, while the plain text above
    // is cut to the full 999.
    manager.ListMessage("%s", (std::string(998, 'y') + "\xC3\xA9").c_str());   // no half character
    const std::vector<std::string> pending = Pending(manager);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], std::string(999, 'x'));
    EXPECT_EQ(pending[1], std::string(998, 'y'));
    EXPECT_NE(LogFile().find("\t" + std::string(999, 'x') + "\n"), std::string::npos);

    // Through the global manager: the finished text is not formatted a second time.
    gSupportFolderSpec = CFileSpec();
    // The global manager is shared between tests, so entries left by earlier ones are discarded
    // before the comparison below.
    TakeLogEntries();
    // The argument holds live format codes: a second formatting pass would read arguments that
    // don't exist, and %n would even write through one.
    DebugMessage("%s", "50% done %d %s %n");
    DebugMessage("100%% sure");
    testing::internal::CaptureStdout();
    DebugLog("%s", "%x%%");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "%x%%\n");
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{"50% done %d %s %n", "100% sure", "%x%%"}));
}

TEST_F(DebugManagerLog, PendingEntriesKeepTheLast500)
{
    CDebugManager manager("Zevrin.log");
    // Runs from 0 to 500, which is 501 messages for 500 places. The oldest, "0", is pushed out
    // before it is taken, yet it was echoed, hence 501 echoes.
    for (int i = 0; i <= 500; ++i)
        manager.ListMessage("%d", i);
    const std::vector<std::string> pending = Pending(manager);
    ASSERT_EQ(pending.size(), 500u);
    EXPECT_EQ(pending.front(), "1");
    EXPECT_EQ(pending.back(), "500");
    EXPECT_EQ(gEchoes, 501);
    EXPECT_EQ(manager.TakePendingEntry(), -1);
    // The dropped entry never got an index, so "1" sits at 0 and "500" at 499. Indexes outside the
    // list give an empty string.
    EXPECT_EQ(manager.GetLogEntry(499), "500");
    EXPECT_EQ(manager.GetLogEntry(500), "");
    EXPECT_EQ(manager.GetLogEntry(-1), "");
}

TEST_F(DebugManagerLog, HostHearsOfNewEntriesUnlessNoAutoRefresh)
{
    CDebugManager manager("Zevrin.log");
    gHostCalls.clear();
    manager.SetCallback(&RecordHostCall, 42);       // told at once
    manager.ListMessage("a");
    manager.NotifyHost("for the window");
    // The three calls come from registering, from the new entry (code 0) and from NotifyHost (code
    // 1 with its text).
    ASSERT_EQ(gHostCalls.size(), 3u);
    EXPECT_EQ(gHostCalls[0].fUserData, 42);
    EXPECT_EQ(gHostCalls[1].fCode, 0);
    EXPECT_EQ(gHostCalls[2].fCode, 1);
    EXPECT_EQ(gHostCalls[2].fText, "for the window");

    gHostCalls.clear();
    TurnOn(manager, "NoAutoRefresh");               // its own report is still heard
    manager.ListMessage("b");
    manager.SetCallback(&RecordHostCall, 42);
    // Only the switch's own report got through: neither entry "b" nor registering again reaches
    // the host while the key is set.
    EXPECT_EQ(gHostCalls.size(), 1u);

    std::string name = "noautorefresh";
    manager.RemoveKey(name, true);                  // switch keys are not echoed
    manager.ReportSwitches(name);                   // cleared before the report: heard
    EXPECT_EQ(gHostCalls.size(), 2u);
    manager.SetCallback(nullptr, 0);
    manager.ListMessage("c");
    EXPECT_EQ(gHostCalls.size(), 2u);
    // The switch silences the host, not the log: "b" and "c" were queued although no call
    // announced them.
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{
                                    "a", "Automatic refresh of log is turned off! (NoAutoRefresh key added)", "b",
                                    "Automatic refresh of log is turned on! (NoAutoRefresh key removed)", "c"}));
}

TEST_F(DebugManagerLog, SaveLogWritesTheLogList)
{
    CDebugManager manager("Zevrin.log");
    const std::string path = fRoot + "/Saved.txt";
    const CFileSpec fileSpec(path.c_str());
    // An empty list answers 0 and adds no "Log saved in" entry, a completed save answers 1, and a
    // failed one -1.
    EXPECT_EQ(manager.SaveLog(fileSpec, false), 0);
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_TRUE(Pending(manager).empty());

    manager.ListMessage("x");
    EXPECT_EQ(manager.SaveLog(fileSpec, false), 1);
    // Each saved entry ends in NUL, CR, LF. The explicit length is needed because the literal
    // would otherwise stop at the embedded NUL.
    const std::string x = std::string("x\0\r\n", 4);
    EXPECT_EQ(ReadFile(path), x);
    // Index 1 shows that the save itself had already taken the pending "x" into the list at index
    // 0. The confirmation is queued after writing, so it appears only in the next save.
    EXPECT_EQ(manager.TakePendingEntry(), 1);
    EXPECT_EQ(manager.GetLogEntry(1), "Log saved in: Saved.txt");

    EXPECT_EQ(manager.SaveLog(fileSpec, true), 1);
    // With true the save appends: the old "x" entry stays, then the whole list follows, now "x"
    // and the first confirmation (23 characters plus 3 ending bytes, 26).
    EXPECT_EQ(ReadFile(path), x + x + std::string("Log saved in: Saved.txt\0\r\n", 26));

    const std::string missing = fRoot + "/absent/Saved.txt";
    EXPECT_EQ(manager.SaveLog(CFileSpec(missing.c_str()), false), -1);
    // A failure names the full path, while a successful save reports only the file name.
    EXPECT_EQ(Pending(manager).back(), "File not found: " + missing);
    for (const auto& entry : fs::directory_iterator(fRoot))
        EXPECT_EQ(entry.path().extension(), ".txt");   // no temporary file left behind
}

// A save that the disk refuses answers -1 and leaves the file it was to replace as it was.
TEST_F(DebugManagerLog, ARefusedSaveKeepsTheOldFile)
{
    CDebugManager manager("Zevrin.log");
    const std::string path = fRoot + "/Saved.txt";
    std::ofstream(path) << "old";
    // Ten entries of 500 characters plus 3 ending bytes make 5030 bytes, well over the limit of
    // 1000 set below.
    for (int i = 0; i < 10; ++i)
        manager.ListMessage("%s", std::string(500, 'x').c_str());
    // Runs in the child process of EXPECT_EXIT, so the size limit and the ignored signal never
    // affect the other tests. Only the exit status gets back to the parent, so the three checks
    // are folded into 0 or 1.
    const auto saveBeyondTheLimit = [&] {
        const rlimit limit = {1000, 1000};          // the log list needs more
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);              // the write fails instead of ending the process
        const int16_t result = manager.SaveLog(CFileSpec(path.c_str()), false);
        _exit(result == -1 && ReadFile(path) == "old" && !fs::exists(path + ".partial") ? 0 : 1);
    };
    EXPECT_EXIT(saveBeyondTheLimit(), testing::ExitedWithCode(0), "");
}

TEST_F(DebugManagerLog, SaveLogAsNamesTheFileAndClears)
{
    CDebugManager manager("Zevrin.log");
    manager.ListMessage("a");
    // The extension is added to the name and the file goes into the support folder itself, not
    // into Logs. The last argument clears the list after saving.
    EXPECT_EQ(manager.SaveLogAs("notes", false, true), 1);
    EXPECT_EQ(ReadFile(fRoot + "/notes.txt"), std::string("a\0\r\n", 4));
    EXPECT_EQ(manager.GetLogEntry(0), "");          // the list was cleared
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{"Log saved in: notes.txt", "Log cleared!"}));

    // An empty name falls back to DebugLog.txt. Without clearing, the list keeps its entries, so
    // index 0 can still be read.
    EXPECT_EQ(manager.SaveLogAs("", false, false), 1);
    EXPECT_TRUE(fs::exists(fRoot + "/DebugLog.txt"));
    EXPECT_EQ(manager.GetLogEntry(0), "Log saved in: notes.txt");

    manager.ListMessage("still pending");
    manager.ClearLog();
    // ClearLog empties the list of taken entries only. What was still pending survives and comes
    // out ahead of "Log cleared!".
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{"Log saved in: DebugLog.txt", "still pending", "Log cleared!"}));
}

TEST_F(DebugManagerLog, KeysAreCaseInsensitiveAndCounted)
{
    CDebugManager manager("Zevrin.log");
    std::string name = "TestKey1";
    manager.SetKey(name, true, 1.25);
    EXPECT_EQ(name, "testkey1");                    // lower-cased in place
    EXPECT_TRUE(manager.IsKeySet("TESTKEY1"));
    EXPECT_TRUE(manager.IsKeySet("testkey1"));
    EXPECT_EQ(manager.GetKeyValue("TestKey1"), 1.25);

    double value = 0;
    int32_t count = 0;
    manager.GetKeyInfo("TESTKEY1", false, value, count);
    EXPECT_EQ(value, 1.25);
    // Two IsKeySet calls and one GetKeyValue make 3, whatever letter case they used. GetKeyInfo
    // does not include its own call in the number it reports.
    EXPECT_EQ(count, 3);
    // The name is padded to 30 characters (8 + 22) and the value to 20 (4 + 16). The decimal
    // separator is a comma.
    const std::string valueColumn = "testkey1" + std::string(22, ' ') + "1,25";
    EXPECT_EQ(CDebugManager::FormatKeyLine(name, {1.25, 3}), valueColumn + std::string(16, ' ') + "   Ref count: 3");
    manager.SetKey(name, false, 1.25);              // setting again restarts the count
    manager.GetKeyInfo(name, false, value, count);
    EXPECT_EQ(count, 0);

    std::string zero = "Zero";
    manager.SetKey(zero, false, 0);
    EXPECT_TRUE(manager.IsKeySet("zero"));
    EXPECT_FALSE(manager.IsKeySet("absent"));
    // None of these four is set at this point, and each answers with the marker value instead of a
    // number of its own.
    for (const char* marked : {"absent", "AutoSave", "noautorefresh", "autoload"}) {
        manager.GetKeyInfo(marked, false, value, count);
        EXPECT_EQ(value, CDebugManager::kMarkerValue) << marked;
    }
    // The key is set, but with true the lookup goes to the default keys only, where it is absent.
    manager.GetKeyInfo("testkey1", true, value, count);   // not a default key
    EXPECT_EQ(value, CDebugManager::kMarkerValue);

    std::string autoSave = "AutoSave", autoLoad = "AutoLoad";
    manager.SetKey(autoSave, true, 1);              // switches are not echoed, except autoload
    manager.SetKey(autoLoad, true, 0);
    manager.RemoveKey(name, true);
    manager.RemoveKey(name, true);                  // nothing left to remove
    EXPECT_FALSE(manager.IsKeySet("testkey1"));
    // An echoed key appears as five spaces plus its line. The AutoSave setting and the second
    // removal leave no entry although both asked for an echo.
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{"     " + valueColumn, "     autoload" + std::string(22, ' ') + "0",
                                                          "     removed: testkey1"}));

    EXPECT_FALSE(IsDebugKeySet("issue6probe"));
    std::string probe = "Issue6Probe";
    gDebugManager->SetKey(probe, false, 1);
    EXPECT_TRUE(IsDebugKeySet("ISSUE6PROBE"));
    // Removed again because the global manager outlives this test. IsDebugKeySet also accepts null
    // and answers false.
    gDebugManager->RemoveKey(probe, false);
    EXPECT_FALSE(IsDebugKeySet(nullptr));
}

TEST(DebugManagerKeys, FormatKeyValue)
{
    // The cases pin the format: a decimal comma, at most nine decimals, no trailing zeros and no
    // thousands separator. So 123.5 gives "123,5", and 1e-11 has nothing left within nine decimals
    // and gives "0".
    const struct { double fValue; const char* fText; } cases[] = {
        {5, "5"},
        {123.5, "123,5"},
        {0.25, "0,25"},
        {-1.5, "-1,5"},
        {0, "0"},
        {1e-11, "0"},
        {0.1234567890123, "0,123456789"},
        {1234.5, "1234,5"},
        {100, "100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDebugManager::FormatKeyValue(c.fValue), c.fText) << c.fValue;
}

TEST_F(DebugManagerLog, SwitchReports)
{
    CDebugManager manager("Zevrin.log");
    // An empty name reports both switches, a switch's name reports that switch alone, and any
    // other text, as in the last call, adds nothing.
    manager.ReportSwitches("");
    TurnOn(manager, "autosave");
    manager.ReportSwitches("AUTOSAVE");
    std::string name = "autosave";
    manager.RemoveKey(name, false);
    manager.ReportSwitches(name);
    manager.ReportSwitches("something else");
    EXPECT_EQ(Pending(manager),
              (std::vector<std::string>{
                  "Automatic refresh of log is on! (NoAutoRefresh key not present)",
                  "Automatic saving of messages is off! (AutoSave key not present)",
                  "Automatic saving of messages turned on! Application messages will be saved in Zevrin.log (AutoSave key added)",
                  "Automatic saving of messages is on! (AutoSave key active)",
                  "Automatic saving of messages turned off! (AutoSave key removed)",
              }));
}

// Eight threads log, write messages, set and query keys and take entries at once: every file
// line comes out whole, each text exactly once, and nothing deadlocks.
TEST_F(DebugManagerLog, ThreadsWriteWholeLines)
{
    constexpr int kThreads = 8, kLines = 150;
    CDebugManager manager("Zevrin.log");
    TurnOn(manager, "autosave");
    // The report from TurnOn was echoed too and would spoil the exact count at the end.
    gEchoes = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&manager, t] {
            std::string key = "Thread" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) {
                manager.Log("thread %d log %d", t, i);
                manager.Message("thread %d message %d", t, i);
                // Echoes on even rounds only, which is 75 of the 150 in each thread.
                manager.SetKey(key, i % 2 == 0, i);
                manager.IsKeySet("thread0");
                manager.TakePendingEntry();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::istringstream file(LogFile());
    // Group 5 matches an ordinary line's text. On a header line it stays unmatched, and group 4
    // holds the text after the version, if there is any. The version has to be the first
    // alternative, or the catch-all would swallow header lines.
    const std::regex lineForm(kStamp + "(:000| [+-]\\d{4})\t(" + kVersion + "(\t(.*))?|(.*))");
    std::map<std::string, int> seen;
    int headers = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.empty())
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, lineForm)) << line;
        headers += match[5].matched ? 0 : 1;
        const std::string text = match[3].matched ? match[4].str() : match[5].str();
        // A header written by Message carries no text of its own and must not count as an entry.
        if (!text.empty())
            ++seen[text];
    }
    EXPECT_EQ(headers, 1);
    // 8 threads × 150 rounds × 2 texts make 2400 distinct lines. Key echoes and the switch report
    // go to the entries but not to the file.
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines * 2));
    for (const auto& [text, times] : seen)
        EXPECT_EQ(times, 1) << text;
    // 8 × (300 + 75) = 3000 echoes. Entries pushed out of the pending queue still count, since the
    // echo doesn't depend on them being taken.
    EXPECT_EQ(gEchoes, kThreads * (kLines * 2 + kLines / 2));   // log, message, every other key
    EXPECT_LE(Pending(manager).size(), CDebugManager::kMaxPendingEntries);
}

// Key files, key listings and saved logs on one thread while others log and set keys: each path
// takes the log's locks in the one order, so nothing deadlocks (the thread checker sees every
// order taken) and every key file and saved log comes out whole.
TEST_F(DebugManagerLog, KeyFilesAndSavedLogsBesideLogging)
{
    constexpr int kLoggers = 3, kLines = 100, kRounds = 10;
    CDebugManager manager("Zevrin.log");
    TurnOn(manager, "autosave");
    const CFileSpec keys((fRoot + "/keys.xml").c_str());
    const CFileSpec saved((fRoot + "/saved.txt").c_str());
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The parity of the round alternates the flags, so replacing and appending saves both run
        // against the loggers.
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_TRUE(manager.SaveKeys(keys));
            EXPECT_TRUE(manager.LoadKeys(keys, round % 2 == 0));
            manager.ListKeys("list", "l", "thread", "");
            // Both 0 (nothing to write yet) and 1 are fine here. Only -1 means the save failed.
            EXPECT_GE(manager.SaveLog(saved, round % 2 == 0), 0);
        }
    });
    for (int t = 0; t < kLoggers; ++t) {
        threads.emplace_back([&manager, t] {
            std::string key = "Thread" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) {
                manager.Log("thread %d log %d", t, i);
                manager.Message("thread %d message %d", t, i);
                manager.SetKey(key, false, i);
                manager.IsKeySet("autosave");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The switch must still be set after ten rounds of saving and loading the key file.
    EXPECT_TRUE(manager.IsKeySet("autosave"));
    EXPECT_EQ(manager.SaveLog(saved, false), 1);
    const std::string file = ReadFile(fRoot + "/saved.txt");
    // Each entry ends in these three bytes, so a file cut off in the middle of an entry would
    // fail. The message prints the size rather than the long content with its NULs.
    EXPECT_TRUE(file.ends_with(std::string("\0\r\n", 3))) << file.size();
}
