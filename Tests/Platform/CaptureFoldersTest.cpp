#include "ExternalProgram.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "UCaptureFolders.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
constexpr const char* kCaptures = "Zevrin Captures.localized";

// Each test has a home of its own without a Pictures folder, no stored capture folder, and a
// run that has written no strings files yet.
class CaptureFolders : public testing::Test {
protected:
    void SetUp() override
    {
        fHome = NewScratchFolder();
        fEnvironment.Set("HOME", fHome.c_str());
        fEnvironment.Set("XDG_CONFIG_HOME", (fHome + "/config").c_str());
        fEnvironment.Set("XDG_DATA_HOME", (fHome + "/data").c_str());
        fEnvironment.Set("TZ", "UTC");
        CreateStreamFactory();
        SetDestination(CPlistValue());
        CLocalizedFolders::Shared().Clear();
    }
    void TearDown() override
    {
        SetDestination(CPlistValue());
        CLocalizedFolders::Shared().Clear();
    }

    static void SetDestination(const CPlistValue& value)
    {
        CPreferenceDomain::CurrentApplication().SetValue("destination", value);
        CPreferenceDomain::CurrentApplication().Synchronize();
    }

    // The capture folder made in the Pictures folder, stored as the destination.
    std::string MakeCaptureFolder() const
    {
        const std::string captures = CaptureFolderPath(true);
        EXPECT_EQ(captures, fHome + "/Pictures/" + kCaptures);
        return captures;
    }

    std::string fHome;
    CScopedEnvironment fEnvironment;
};

// The strings file bytes python3 writes for the two names.
std::string PythonStringsFile(const std::string& english, const std::string& name)
{
    return RunPythonScript("import sys\n"
                           "line = '\"%s\" = \"%s\";\\n' % (sys.argv[1], sys.argv[2])\n"
                           "sys.stdout.buffer.write(b'\\xfe\\xff' + line.encode('utf-16-be'))\n",
                           "'" + english + "' '" + name + "'", eErrorOutput::kShow)
        .fOutput;
}

timespec ModificationTime(const std::string& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mtim;
}

void SetOldModificationTime(const std::string& path)
{
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}
}   // namespace

TEST_F(CaptureFolders, FirstStartMakesTheCaptureFolderInPicturesAndStoresIt)
{
    EXPECT_EQ(CaptureFolderPath(false), "");
    EXPECT_FALSE(fs::exists(fHome + "/Pictures"));
    // Without a Pictures folder the home folder gets one (never the file-system root).
    const std::string captures = MakeCaptureFolder();
    for (const std::string& language : kFolderNameLanguages)
        EXPECT_EQ(ReadWholeFile(captures + "/.localized/" + language + ".strings"),
                  PythonStringsFile("Zevrin Captures", "Zevrin Captures"))
            << language;
    EXPECT_EQ(std::distance(fs::directory_iterator(captures + "/.localized"), {}), 9);

    // The saved domain, read by python's own property-list reader.
    const std::string read = RunPythonScript("import plistlib, sys\n"
                                             "print(plistlib.load(open(sys.argv[1], 'rb'))['destination'])\n",
                                             "'" + CPreferenceDomain::CurrentApplication().GetFilePath() + "'",
                                             eErrorOutput::kShow)
                                 .fOutput;
    EXPECT_EQ(read, captures + "\n");
    EXPECT_EQ(CaptureFolderPath(false), captures);
    EXPECT_EQ(CaptureFolderPath(true), captures);

    // A stored path is answered as it stands without create; with create a file in its place
    // gives way to the default folder.
    const std::string file = fHome + "/a file";
    WriteWholeFile(file, "x");
    SetDestination(CPlistValue::String(file));
    EXPECT_EQ(CaptureFolderPath(false), file);
    EXPECT_EQ(CaptureFolderPath(true), captures);
    EXPECT_EQ(CaptureFolderPath(false), captures);
}

// A home at the root, or a Pictures folder named as the root: nothing is made there and nothing
// is stored.
TEST_F(CaptureFolders, NothingIsMadeAtTheFileSystemRoot)
{
    const bool hadPictures = fs::exists("/Pictures"), hadCaptures = fs::exists(std::string("/") + kCaptures);
    {
        CScopedEnvironment rootHome;
        rootHome.Set("HOME", "/");
        EXPECT_EQ(CaptureFolderPath(true), "");
    }
    fs::create_directories(fHome + "/config");
    WriteWholeFile(fHome + "/config/user-dirs.dirs", "XDG_PICTURES_DIR=\"/\"\n");
    EXPECT_EQ(CaptureFolderPath(true), "");
    EXPECT_EQ(CaptureFolderPath(false), "");
    EXPECT_EQ(fs::exists("/Pictures"), hadPictures);
    EXPECT_EQ(fs::exists(std::string("/") + kCaptures), hadCaptures);
    EXPECT_EQ(MonthFolderPath("2011-03-15 10:20:30 +0000", true), "");
}

TEST_F(CaptureFolders, MonthFoldersFromDateTexts)
{
    bool success = true;
    EXPECT_EQ(MonthFolderPath("2011-03-15 10:20:30 +0000", true, &success), "");    // no capture folder yet
    EXPECT_FALSE(success);

    const std::string captures = MakeCaptureFolder();
    const std::string march = MonthFolderPath("2011-03-15 10:20:30 +0000", true, &success);
    EXPECT_EQ(march, captures + "/2011-03.localized");
    EXPECT_TRUE(success);
    EXPECT_EQ(ReadWholeFile(march + "/.localized/English.strings"), PythonStringsFile("2011-03", "March 2011"));
    // Written this run: the second ask writes nothing and says so.
    MonthFolderPath("2011-03-02 00:00:00 +0000", true, &success);
    EXPECT_FALSE(success);

    // The month is the one of the current time zone.
    const struct {
        const char* fZone;
        const char* fDate;
        const char* fFolder;
    } zones[] = {
        {"Europe/Berlin", "2011-03-31 23:30:00 +0000", "2011-04.localized"},
        {"UTC", "2011-03-31 23:30:00 +0000", "2011-03.localized"},
        {"UTC", "2011-04-01 00:30:00 +0200", "2011-03.localized"},
        {"America/New_York", "2012-01-01 03:00:00 +0000", "2011-12.localized"},
    };
    for (const auto& z : zones) {
        CScopedEnvironment zone;
        zone.Set("TZ", z.fZone);
        EXPECT_EQ(MonthFolderPath(z.fDate, false), captures + "/" + z.fFolder) << z.fZone << " " << z.fDate;
    }

    // A text that does not parse gives no path.
    for (const char* bad : {"", "2011-03-15", "2011-13-01 00:00:00 +0000", "2011-03-15T10:20:30Z",
                            "2011-03-15 10:20:30 +0000 and more", "March 2011"}) {
        success = true;
        EXPECT_EQ(MonthFolderPath(bad, true, &success), "") << bad;
        EXPECT_FALSE(success) << bad;
    }
    EXPECT_EQ(CanonicDateFolderName(2011, 3, true), "2011-03.localized");
    EXPECT_EQ(CanonicDateFolderName(2011, 3, false), "2011-03");
}

// Each language's month name and year as python3-babel's CLDR data give them: the wide format
// month name, first letter capitalised, in the order of the language's "yM" pattern.
TEST_F(CaptureFolders, MonthNamesMatchBabelsLocaleData)
{
    const std::string script =
        "from babel import Locale\n"
        "for language in ['English', 'de', 'es', 'fr', 'it', 'ru', 'ja', 'ko', 'zh_CN']:\n"
        "    locale = Locale.parse('en' if language == 'English' else language)\n"
        "    for month in range(1, 13):\n"
        "        name = locale.months['format']['wide'][month]\n"
        "        name = name[:1].upper() + name[1:]\n"
        "        pattern = str(locale.datetime_skeletons['yM'])\n"
        "        y, m = pattern.find('y'), pattern.find('M')\n"
        "        year_first = y >= 0 and (m < 0 or y < m)\n"
        "        print('%s %d|%s' % (language, month, ('2011 ' + name) if year_first else (name + ' 2011')))\n";
    const sCommandResult babel = RunPythonScript(script, "", eErrorOutput::kShow);
    ASSERT_EQ(babel.fStatus, 0) << "python3-babel is needed: " << babel.fOutput;
    // Where the two releases of the locale data differ: (language and month) -> {babel, ours}.
    const std::map<std::string, std::pair<std::string, std::string>> differences = {};
    int compared = 0;
    std::istringstream lines(babel.fOutput);
    for (std::string line; std::getline(lines, line); ++compared) {
        const size_t bar = line.find('|'), blank = line.find(' ');
        const std::string language = line.substr(0, blank);
        const int month = std::stoi(line.substr(blank + 1, bar - blank - 1));
        const std::string expected = line.substr(bar + 1);
        const std::string ours = MonthYearNameForLanguage(2011, month, language);
        const auto known = differences.find(line.substr(0, bar));
        if (known != differences.end()) {
            EXPECT_EQ(known->second, std::make_pair(expected, ours)) << line;
            continue;
        }
        EXPECT_EQ(ours, expected) << language << " " << month;
    }
    EXPECT_EQ(compared, 9 * 12);

    // The written file of a year-first language.
    const std::string hidden = NewScratchFolder();
    ASSERT_TRUE(WriteMonthFolderNameStrings(hidden, 2011, 3, {"ja"}));
    EXPECT_EQ(ReadWholeFile(hidden + "/ja.strings"), PythonStringsFile("2011-03", "2011 3\xE6\x9C\x88"));
    EXPECT_EQ(MonthYearNameForLanguage(2011, 0, "de"), "");
    EXPECT_EQ(MonthYearNameForLanguage(2011, 13, "de"), "");
}

// The current locale's name, not capitalised; checked in a child with the French locale, as
// the locale data's default is fixed once a process has used it.
TEST_F(CaptureFolders, MonthYearDisplayNameFollowsTheCurrentLocale)
{
    EXPECT_EQ(MonthYearDisplayName(2011, 0), "");
    EXPECT_EQ(MonthYearDisplayName(2011, 13), "");
    const sCommandResult child = RunCommand(
        "LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8 '" + fs::read_symlink("/proc/self/exe").string() +
            "' --gtest_also_run_disabled_tests --gtest_filter=CaptureFolders.DISABLED_PrintMonthYearDisplayName",
        eErrorOutput::kDrop);
    EXPECT_NE(child.fOutput.find("<mars 2011|2011-03.localized>"), std::string::npos) << child.fOutput;
}

TEST_F(CaptureFolders, DISABLED_PrintMonthYearDisplayName)
{
    std::printf("<%s|%s>\n", MonthYearDisplayName(2011, 3).c_str(), CanonicDateFolderName(2011, 3, true).c_str());
}

TEST_F(CaptureFolders, StringsFilesAreWrittenOncePerRun)
{
    const std::string month = fHome + "/2011-03.localized";
    fs::create_directories(month);
    bool success = false;
    const std::string raw = LocalizedSubfolderPath(month, "Locations#10", "Raw", true, &success);
    ASSERT_EQ(raw, month + "/Raw.localized");
    ASSERT_TRUE(success);
    const std::string hidden = raw + "/.localized";
    EXPECT_EQ(CLocalizedFolders::Shared().Paths(), std::vector<std::string>{hidden});
    for (const std::string& language : kFolderNameLanguages)
        SetOldModificationTime(hidden + "/" + language + ".strings");

    // Asked again: ready, nothing written.
    success = false;
    EXPECT_EQ(LocalizedSubfolderPath(month, "Locations#10", "Raw", true, &success), raw);
    EXPECT_TRUE(success);
    for (const std::string& language : kFolderNameLanguages)
        EXPECT_EQ(ModificationTime(hidden + "/" + language + ".strings").tv_sec, 1000000000) << language;

    // A later run (an empty list) finds the files saying what it would write: they stay as they
    // are; one that says something else is written anew.
    CLocalizedFolders::Shared().Clear();
    const std::string german = ReadWholeFile(hidden + "/de.strings");
    std::ofstream(hidden + "/de.strings", std::ios::binary | std::ios::trunc) << "\"Raw\" = \"Rohbild\";\n";
    SetOldModificationTime(hidden + "/de.strings");
    EXPECT_EQ(LocalizedSubfolderPath(month, "Locations#10", "Raw", true, &success), raw);
    EXPECT_TRUE(success);
    EXPECT_EQ(ModificationTime(hidden + "/fr.strings").tv_sec, 1000000000);
    EXPECT_NE(ModificationTime(hidden + "/de.strings").tv_sec, 1000000000);
    EXPECT_EQ(ReadWholeFile(hidden + "/de.strings"), german);

    // The hidden folder went away: written again.
    fs::remove_all(hidden);
    EXPECT_EQ(LocalizedSubfolderPath(month, "Locations#10", "Raw", true, &success), raw);
    EXPECT_TRUE(success);
    EXPECT_EQ(ReadWholeFile(hidden + "/zh_CN.strings"), PythonStringsFile("Raw", "Raw"));

    // A strings file that cannot be opened: the languages before it are written, the folder
    // stays off the list, and the next ask writes again.
    fs::remove_all(hidden);
    CLocalizedFolders::Shared().Clear();
    fs::create_directories(hidden + "/fr.strings");
    EXPECT_EQ(LocalizedSubfolderPath(month, "Locations#10", "Raw", true, &success), raw);
    EXPECT_FALSE(success);
    EXPECT_TRUE(fs::is_regular_file(hidden + "/es.strings"));
    EXPECT_FALSE(fs::exists(hidden + "/it.strings"));
    EXPECT_TRUE(CLocalizedFolders::Shared().Paths().empty());
    fs::remove(hidden + "/fr.strings");
    EXPECT_EQ(LocalizedSubfolderPath(month, "Locations#10", "Raw", true, &success), raw);
    EXPECT_TRUE(success);
    EXPECT_TRUE(fs::is_regular_file(hidden + "/it.strings"));

    // Without create only the path; an empty parent gives none.
    EXPECT_EQ(LocalizedSubfolderPath(fHome + "/none", "FactoryPresetName#5", "DNG", false, &success),
              fHome + "/none/DNG.localized");
    EXPECT_FALSE(success);
    EXPECT_FALSE(fs::exists(fHome + "/none"));
    EXPECT_EQ(LocalizedSubfolderPath("", "Locations#10", "Raw", true, &success), "");
    EXPECT_FALSE(success);
}

// The defaults: one per language when there are as many as languages, else the English text;
// a line far longer than a name usually is comes back whole.
TEST_F(CaptureFolders, StringsFileDefaultsAndLongNames)
{
    const std::string hidden = NewScratchFolder();
    ASSERT_TRUE(WriteFolderNameStrings(hidden, "No such key#1", {"English", "de"}, {"Mine", "Meins"}));
    EXPECT_EQ(ReadWholeFile(hidden + "/de.strings"), PythonStringsFile("Mine", "Meins"));
    ASSERT_TRUE(WriteFolderNameStrings(hidden, "No such key#1", {"English", "de", "fr"}, {"Mine", "Meins"}));
    EXPECT_EQ(ReadWholeFile(hidden + "/de.strings"), PythonStringsFile("Mine", "Mine"));
    EXPECT_TRUE(WriteFolderNameStrings(hidden, "No such key#1", {}, {"Mine"}));

    std::string name;
    for (int i = 0; i < 2000; ++i)
        name += i % 2 ? "\xC3\xA9" : "a";           // 2,000 characters, 3,000 bytes
    ASSERT_TRUE(WriteEnglishFolderNameString(hidden, name));
    EXPECT_EQ(ReadWholeFile(hidden + "/English.strings"), PythonStringsFile(name, name));
}
