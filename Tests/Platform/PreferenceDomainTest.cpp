#include "LogCapture.h"
#include "PlistTestSupport.h"
#include "TestHome.h"
#include "UKeyCoderMac.h"
#include "UPreferenceDomain.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UXdgFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
class PreferenceDomain : public testing::Test {
protected:
    void SetUp() override
    {
        UseTestHome();
        TakeLogEntries();
    }
};

// Files beside the domain's own that a write left behind, hidden ones included.
std::vector<std::string> Leftovers(const std::string& path)
{
    std::vector<std::string> names;
    const std::string name = fs::path(path).filename().string();
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        if (const std::string found = entry.path().filename().string();
            found.starts_with(name + ".") || found.starts_with("." + name + "."))
            names.push_back(found);
    return names;
}

// Limits the files this process writes to `bytes`; beyond, the kernel stops the process with
// SIGXFSZ unless the signal is ignored, when the write fails with EFBIG.
void LimitFileSize(rlim_t bytes, bool crash)
{
    const rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, crash ? SIG_DFL : SIG_IGN);
}

// What the processes of the tests below do before they end.
void PutValuesAndExit()
{
    CKeyCoderMac coder(CPreferenceDomain::Named("next process"));
    coder.PutInt("Count", 42);
    coder.PutUnicodeString("Byline", u"\u00A9 J\u00F6rg");
    const double gains[] = {1.5, 1.0, 2.25};
    coder.PutDoubleArray("Gains", gains, 3);
    CStreamNull unused;
    _exit(coder.WriteToStream(unused, true) == 0 ? 0 : 1);
}

void SynchronizeBeyondTheLimitAndExit(CPreferenceDomain& domain, rlim_t limit, bool crash)
{
    LimitFileSize(limit, crash);
    const int32_t result = domain.Synchronize();
    const bool clean = Leftovers(domain.GetFilePath()).size() == 1;   // only the dead process's temporary
    _exit(result == PlatformErrorCode(EFBIG) && clean ? 0 : 1);
}
}   // namespace

TEST_F(PreferenceDomain, ValuesPutInOneProcessAreSeenByTheNext)
{
    // The child process writes; this process has never read the domain before.
    EXPECT_EXIT(PutValuesAndExit(), testing::ExitedWithCode(0), "");

    CKeyCoderMac coder(CPreferenceDomain::Named("next process"));
    EXPECT_EQ(coder.GetInt("Count"), 42);
    EXPECT_EQ(coder.GetUnicodeString("Byline"), u"\u00A9 J\u00F6rg");
    double gains[3] = {};
    uint64_t count = 3;
    coder.GetDoubleArray("Gains", gains, count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(gains[2], 2.25);

    const std::string path = CPreferenceDomain::Named("next process").GetFilePath();
    EXPECT_EQ(path, XdgFolders::Preferences() + "/next process.plist");
    EXPECT_TRUE(Leftovers(path).empty());
    std::string output;
    ASSERT_TRUE(RunPlistScript("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", "'" + path + "'", output))
        << output;
    EXPECT_EQ(output, Canonical(CPlistValue::Dictionary(std::make_shared<tPlistDictionary>(tPlistDictionary{
                          {"Byline", CPlistValue::String(u"\u00A9 J\u00F6rg")},
                          {"Count", CPlistValue::Integer(42)},
                          {"Gains", CPlistValue::Array(std::make_shared<tPlistArray>(tPlistArray{
                                        CPlistValue::Real(1.5), CPlistValue::Real(1.0), CPlistValue::Real(2.25)}))},
                      }))));
}

TEST_F(PreferenceDomain, AWriteThatDiesHalfwayLeavesTheOldFileWhole)
{
    CPreferenceDomain& domain = CPreferenceDomain::Named("crash");
    domain.SetValue("Old", CPlistValue::Integer(1));
    ASSERT_EQ(domain.Synchronize(), 0);
    const std::string path = domain.GetFilePath();
    const std::string before = ReadWholeFile(path);
    domain.SetValue("New", CPlistValue::String(std::string(200000, 'n')));

    // Killed in the middle of writing the new file.
    EXPECT_EXIT(SynchronizeBeyondTheLimitAndExit(domain, before.size() + 1000, true), testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(ReadWholeFile(path), before);

    // Refused by the disk: the failure is reported and nothing more is left behind.
    EXPECT_EXIT(SynchronizeBeyondTheLimitAndExit(domain, before.size() + 1000, false), testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadWholeFile(path), before);

    // This process still holds the new value and writes it whole.
    ASSERT_EQ(domain.Synchronize(), 0);
    EXPECT_NE(ReadWholeFile(path).find("<string>" + std::string(200000, 'n') + "</string>"), std::string::npos);
}

TEST_F(PreferenceDomain, ADamagedFileIsSetAsideNotOverwritten)
{
    const std::string path = XdgFolders::Preferences() + "/damaged.plist";
    fs::create_directories(XdgFolders::Preferences());
    WriteWholeFile(path, "<plist><dict><key>half");
    CPreferenceDomain& domain = CPreferenceDomain::Named("damaged");
    EXPECT_FALSE(domain.HasKey("half"));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! Preference file \"" + path + "\" is damaged"));
    EXPECT_EQ(ReadWholeFile(path + ".damaged"), "<plist><dict><key>half");

    domain.SetValue("Fresh", CPlistValue::Boolean(true));
    domain.SetValue("Fresh", CPlistValue());    // no value removes the key
    EXPECT_FALSE(domain.HasKey("Fresh"));
    domain.SetValue("Kept", CPlistValue::Boolean(true));
    EXPECT_EQ(domain.Synchronize(), 0);
    EXPECT_EQ(ReadWholeFile(path + ".damaged"), "<plist><dict><key>half");
    EXPECT_NE(ReadWholeFile(path).find("<key>Kept</key>"), std::string::npos);
}

// What may stand in the file's place instead of a preference file: each is set aside without
// being read into memory (a pipe without holding up the start), and the domain starts empty.
TEST_F(PreferenceDomain, WhatIsNoPreferenceFileIsSetAside)
{
    fs::create_directories(XdgFolders::Preferences());
    const struct {
        const char* fName;
        void (*fMake)(const std::string& path);
    } cases[] = {
        {"pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"folder", [](const std::string& path) { fs::create_directory(path); }},
        {"huge", [](const std::string& path) {
             WriteWholeFile(path, "");
             fs::resize_file(path, uintmax_t(65) << 20);    // sparse: no disk taken
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string path = XdgFolders::Preferences() + "/" + c.fName + ".plist";
        c.fMake(path);
        CPreferenceDomain& domain = CPreferenceDomain::Named(c.fName);
        EXPECT_FALSE(domain.HasKey("anything"));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! Preference file \"" + path + "\" is damaged"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".damaged")));
        domain.SetValue("Fresh", CPlistValue::Boolean(true));
        EXPECT_EQ(domain.Synchronize(), 0);
        EXPECT_NE(ReadWholeFile(path).find("<key>Fresh</key>"), std::string::npos);
    }
}

// A file that is there but cannot be read now is never replaced by what this run holds.
TEST_F(PreferenceDomain, AnUnreadableFileIsNotWrittenOver)
{
    fs::create_directories(XdgFolders::Preferences());
    const std::string path = XdgFolders::Preferences() + "/unreadable.plist";
    fs::create_symlink("unreadable.plist", path);     // opening it fails with a loop
    CPreferenceDomain& domain = CPreferenceDomain::Named("unreadable");
    domain.SetValue("Lost", CPlistValue::Integer(1));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! Preference file \"" + path + "\" cannot be read"));
    EXPECT_EQ(domain.Synchronize(), kErrFailed);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "could not be read, so it is not written over"));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(Leftovers(path).empty());
}

// A preference file kept elsewhere and linked into the preferences folder stays linked: the
// save replaces the file the link names.
TEST_F(PreferenceDomain, ALinkedFileIsWrittenWhereTheLinkPoints)
{
    fs::create_directories(XdgFolders::Preferences());
    const std::string elsewhere = NewScratchFolder() + "/kept.plist";
    const std::string path = XdgFolders::Preferences() + "/linked.plist";
    CPreferenceDomain& first = CPreferenceDomain::Named("linked first");
    first.SetValue("Old", CPlistValue::Integer(1));
    ASSERT_EQ(first.Synchronize(), 0);
    fs::rename(first.GetFilePath(), elsewhere);
    fs::create_symlink(elsewhere, path);

    CPreferenceDomain& domain = CPreferenceDomain::Named("linked");
    EXPECT_TRUE(domain.HasKey("Old"));
    domain.SetValue("New", CPlistValue::Integer(2));
    EXPECT_EQ(domain.Synchronize(), 0);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_NE(ReadWholeFile(elsewhere).find("<key>New</key>"), std::string::npos);
    EXPECT_TRUE(Leftovers(path).empty());
    EXPECT_TRUE(Leftovers(elsewhere).empty());
}

// Integers up to 2^64 - 1 as plistlib writes them are read and written back unchanged; a value
// that still cannot be read is left out alone, with a warning, and the rest of the file is kept.
TEST_F(PreferenceDomain, AValueThatCannotBeReadIsLeftOutAlone)
{
    fs::create_directories(XdgFolders::Preferences());
    const std::string path = XdgFolders::Preferences() + "/their values.plist";
    std::string output;
    ASSERT_TRUE(RunPlistScript("plistlib.dump({'Largest': 2**64 - 1, 'Bad': 0, 'Kept': True}, open(sys.argv[1], 'wb'))\n"
                               "print('written')",
                               "'" + path + "'", output)) << output;
    std::string xml = ReadWholeFile(path);
    const size_t bad = xml.find("<integer>0</integer>");
    ASSERT_NE(bad, std::string::npos) << xml;
    xml.replace(bad, 20, "<integer>zero</integer>");
    WriteWholeFile(path, xml);

    CPreferenceDomain& domain = CPreferenceDomain::Named("their values");
    EXPECT_TRUE(domain.HasKey("Kept"));
    EXPECT_FALSE(domain.HasKey("Bad"));
    EXPECT_EQ(domain.CopyValue("Largest").UnsignedValue(), UINT64_MAX);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "a value is left out, line"));
    EXPECT_FALSE(fs::exists(path + ".damaged"));

    domain.SetValue("New", CPlistValue::Integer(1));
    ASSERT_EQ(domain.Synchronize(), 0);
    ASSERT_TRUE(RunPlistScript("p = plistlib.load(open(sys.argv[1], 'rb'))\nprint(p['Largest'], sorted(p))",
                               "'" + path + "'", output)) << output;
    EXPECT_EQ(output, "18446744073709551615 ['Kept', 'Largest', 'New']");
}

// Each damaged file is kept under a name of its own: a later one never replaces one kept before,
// nor whatever else stands at a name. Each load runs in a process of its own, as each start does.
TEST_F(PreferenceDomain, EachDamagedFileIsKeptUnderANameOfItsOwn)
{
    fs::create_directories(XdgFolders::Preferences());
    const std::string path = XdgFolders::Preferences() + "/damaged again.plist";
    fs::create_directory(path + ".damaged.2");
    const char* const damaged[] = {"<plist><dict><key>first", "<plist><dict><key>second"};
    for (const char* bytes : damaged) {
        WriteWholeFile(path, bytes);
        EXPECT_EXIT(
            {
                CPreferenceDomain& domain = CPreferenceDomain::Named("damaged again");
                _exit(domain.HasKey("first") || fs::exists(path) ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(ReadWholeFile(path + ".damaged"), damaged[0]);
    EXPECT_TRUE(fs::is_directory(path + ".damaged.2"));
    EXPECT_EQ(ReadWholeFile(path + ".damaged.3"), damaged[1]);
}

// A damaged file that cannot be moved aside (here its kept name would be too long) stays where it
// is, the log says so as a failure, and the domain never writes over it.
TEST_F(PreferenceDomain, ADamagedFileThatCannotBeSetAsideIsNotWrittenOver)
{
    fs::create_directories(XdgFolders::Preferences());
    const std::string name(245, 'n');       // "<name>.plist" fits a file name, "<name>.plist.damaged" does not
    const std::string path = XdgFolders::Preferences() + "/" + name + ".plist";
    WriteWholeFile(path, "<plist><dict><key>half");
    CPreferenceDomain& domain = CPreferenceDomain::Named(name);
    EXPECT_FALSE(domain.HasKey("half"));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "cannot be set aside"));
    EXPECT_FALSE(LogHas(log, "it is kept as"));
    domain.SetValue("Fresh", CPlistValue::Boolean(true));
    EXPECT_EQ(domain.Synchronize(), kErrFailed);
    EXPECT_EQ(ReadWholeFile(path), "<plist><dict><key>half");
}

// Temporaries that killed saves of earlier versions left beside the file ("<file>." and six
// letters or digits) are removed when the domain is read; names that only look alike stay.
TEST_F(PreferenceDomain, TemporariesOfKilledSavesAreRemovedOnLoad)
{
    fs::create_directories(XdgFolders::Preferences());
    const std::string path = XdgFolders::Preferences() + "/killed.plist";
    for (const char* suffix : {".a1B2c3", ".ZZZZZZ", ".abcde", ".abcdefg", ".ab-def", ".damaged"})
        WriteWholeFile(path + suffix, "partial");
    fs::create_directory(path + ".folder");
    CPreferenceDomain& domain = CPreferenceDomain::Named("killed");
    EXPECT_FALSE(domain.HasKey("anything"));
    std::vector<std::string> left = Leftovers(path);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"killed.plist.ab-def", "killed.plist.abcde", "killed.plist.abcdefg",
                                              "killed.plist.damaged", "killed.plist.folder"}));
}
