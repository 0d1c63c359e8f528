#include "HexBytes.h"
#include "LogCapture.h"
#include "RecordingKeyCoder.h"
#include "ExternalProgram.h"
#include "TestHome.h"
#include "UCaptureFolders.h"
#include "UFileReferencePersistentMac.h"
#include "UPreferencesMacNG.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
constexpr const char* kCaptures = "Zevrin Captures.localized";

// Each test has a home of its own, so that its pictures folder starts empty.
class PreferencesMacNG : public testing::Test {
protected:
    void SetUp() override
    {
        fHome = NewScratchFolder();
        setenv("HOME", fHome.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (fHome + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (fHome + "/data").c_str(), 1);
        CreateStreamFactory();
        TakeLogEntries();
    }
    void TearDown() override { UseTestHome(); }

    std::string Pictures() const { return fHome + "/Pictures"; }
    std::string PathOf(const CPreferences& p, int32_t list, int32_t index) const
    {
        CFileSpec* entry = p.GetRecent(CPreferences::kRecent, index, list);
        return entry ? entry->GetPath() : "<none>";
    }

    std::string fHome;
};

// What the independent decoder of the C library's iconv makes of a UTF-16 file with its mark.
std::string DecodeUtf16File(const std::string& path)
{
    return RunCommand("iconv -f UTF-16 -t UTF-8 '" + path + "'", eErrorOutput::kShow).fOutput;
}
}   // namespace

TEST_F(PreferencesMacNG, FirstStartMakesTheCapturesFolderAndASecondAddsNothing)
{
    CPreferencesMacNG first;
    CRecordingKeyCoder empty;
    first.Decode(empty);

    const std::string captures = Pictures() + "/" + kCaptures;
    EXPECT_EQ(PathOf(first, CPreferences::kBrowseList, 0), captures);
    EXPECT_EQ(PathOf(first, CPreferences::kCaptureList, 0), captures);
    EXPECT_EQ(first.CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), 1);
    EXPECT_EQ(first.GetLastRecent(), -1);
    EXPECT_EQ(first.GetLastRecentCapture(), -1);

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(captures + "/.localized"))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"English.strings", "de.strings", "es.strings", "fr.strings",
                                               "it.strings", "ja.strings", "ko.strings", "ru.strings",
                                               "zh_CN.strings"}));
    const std::string bytes = ReadWholeFile(captures + "/.localized/English.strings");
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(ToHex(raw, 6), "FE FF 00 22 00 5A");          // mark, '"', 'Z'
    EXPECT_EQ(ToHex(raw + bytes.size() - 4, 4), "00 3B 00 0A");
    EXPECT_EQ(bytes.size(), 2 + 2 * std::string("\"Zevrin Captures\" = \"Zevrin Captures\";\n").size());
    EXPECT_EQ(DecodeUtf16File(captures + "/.localized/ja.strings"), "\"Zevrin Captures\" = \"Zevrin Captures\";\n");

    // The second start (a new run) finds the folder in the list: the files are written again,
    // nothing added.
    CRecordingKeyCoder stored;
    first.Encode(stored);
    fs::remove(captures + "/.localized/de.strings");
    CLocalizedFolders::Shared().Clear();
    CPreferencesMacNG second;
    second.Decode(stored);
    EXPECT_EQ(second.CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), 1);
    EXPECT_EQ(second.CountRecent(CPreferences::kRecent, CPreferences::kCaptureList), 1);
    EXPECT_TRUE(fs::exists(captures + "/.localized/de.strings"));
    CRecordingKeyCoder again;
    second.Encode(again);
    EXPECT_EQ(again.fLines, stored.fLines);
}

TEST_F(PreferencesMacNG, StoresSixFolderListsAfterTheRecordsKeys)
{
    CPreferencesMacNG p;
    p.AddRecent(CPreferences::kFavorite, new CFileSpec(fHome.c_str()), CPreferences::kImportList);
    p.AddRecent(CPreferences::kFavorite, new CFileSpec((fHome + "/gone").c_str()), CPreferences::kImportList);
    CRecordingKeyCoder coder;
    p.Encode(coder);
    const std::vector<std::string> keys = coder.Keys();
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
              (std::vector<std::string>{"ThumbnailsRecent", "ThumbnailsFavorite", "ThumbnailsCapture",
                                        "ThumbnailsRecentImport", "ThumbnailsFavoriteImport", "RazarSelection"}));
    // An entry is its alias alone; one whose file is not there has none and stays in its place.
    const std::string favorites = coder.fLines[coder.fLines.size() - 2];
    EXPECT_TRUE(favorites.starts_with("ThumbnailsFavoriteImport=[{Alias=<")) << favorites;
    EXPECT_TRUE(favorites.ends_with(" bytes>;}{}]")) << favorites;

    CPreferencesMacNG read;
    read.Decode(coder);
    read.Decode(coder);                             // reading again does not pile up entries
    ASSERT_EQ(read.CountRecent(CPreferences::kFavorite, CPreferences::kImportList), 2);
    CFileSpec* found = read.GetRecent(CPreferences::kFavorite, 0, CPreferences::kImportList);
    EXPECT_EQ(found->Resolve(), 0);
    EXPECT_EQ(found->GetPath(), fHome);
    EXPECT_NE(read.GetRecent(CPreferences::kFavorite, 1, CPreferences::kImportList)->Resolve(), 0);
}

TEST_F(PreferencesMacNG, CapturesFolderCases)
{
    // The pictures folder the user named, in the language the resources have texts for.
    fs::create_directories(fHome + "/config");
    WriteWholeFile(fHome + "/config/user-dirs.dirs", "# written by hand\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    const std::string resources = NewScratchFolder();
    // Run by hand the test has no ZR_RESOURCES of ctest's: the tree's own resources stand in.
    const char* given = std::getenv("ZR_RESOURCES");
    const std::string saved = given ? given : ZR_RESOURCES_DIR;
    fs::copy(saved, resources, fs::copy_options::recursive);
    fs::create_directories(resources + "/de.lproj");
    WriteWholeFile(resources + "/de.lproj/Localizable.strings",
                   StringsFileBytes(u"\"Locations#9\" = \"Zevrin Aufnahmen\";\n\"zzLanguage\" = \"de\";\n"));
    setenv("ZR_RESOURCES", resources.c_str(), 1);
    CPreferencesMacNG p;
    CRecordingKeyCoder empty;
    p.Decode(empty);
    setenv("ZR_RESOURCES", saved.c_str(), 1);
    const std::string captures = fHome + "/Bilder/" + kCaptures;
    EXPECT_EQ(PathOf(p, CPreferences::kBrowseList, 0), captures);
    EXPECT_EQ(DecodeUtf16File(captures + "/.localized/de.strings"), "\"Zevrin Captures\" = \"Zevrin Aufnahmen\";\n");
    EXPECT_EQ(DecodeUtf16File(captures + "/.localized/fr.strings"), "\"Zevrin Captures\" = \"Zevrin Captures\";\n");

    // A listed folder that resolves keeps the pictures folder out of it; the capture list keeps
    // its resolving entries and is refilled with the last resolving folder when none is left. A
    // folder that was never there stands for one that is gone: a removed folder's number may be
    // handed to a new one, and a search for the moved folder would find that.
    const std::string shoot = NewScratchFolder();
    const struct {
        const char* fWhat;
        std::vector<std::string> fCaptureList;
        std::vector<std::string> fExpected;
    } cases[] = {
        {"all gone", {shoot + "/gone"}, {fHome}},
        {"one resolves", {shoot + "/gone", shoot}, {shoot}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CPreferencesMacNG written;
        written.AddRecent(CPreferences::kRecent, new CFileSpec((shoot + "/gone").c_str()), CPreferences::kBrowseList);
        written.AddRecent(CPreferences::kRecent, new CFileSpec(fHome.c_str()), CPreferences::kBrowseList);
        written.AddRecent(CPreferences::kRecent, new CFileSpec(fHome.c_str()), CPreferences::kBrowseList);
        for (const std::string& path : c.fCaptureList)
            written.AddRecent(CPreferences::kRecent, new CFileSpec(path.c_str()), CPreferences::kCaptureList);
        written.SetLastRecent(7);
        written.SetLastRecentCapture(7);
        CRecordingKeyCoder stored;
        written.Encode(stored);
        CPreferencesMacNG read;
        read.Decode(stored);
        std::vector<std::string> captureList;
        for (int32_t i = 0; i < read.CountRecent(CPreferences::kRecent, CPreferences::kCaptureList); ++i)
            captureList.push_back(PathOf(read, CPreferences::kCaptureList, i));
        EXPECT_EQ(captureList, c.fExpected);
        EXPECT_EQ(read.CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), 3);
        EXPECT_EQ(read.GetLastRecent(), 2);
        EXPECT_EQ(read.GetLastRecentCapture(), 0);
    }
    EXPECT_FALSE(fs::exists(fHome + "/Pictures"));
}

TEST_F(PreferencesMacNG, PurgeRecentImports)
{
    const std::string kept = NewScratchFolder(), gone = kept + "/never there";
    CPreferencesMacNG written;
    for (const std::string& path : {gone, kept, gone, kept})
        written.AddRecent(CPreferences::kRecent, new CFileSpec(path.c_str()), CPreferences::kImportList);
    written.SetLastRecentImport(3);
    CRecordingKeyCoder stored;
    written.Encode(stored);
    CPreferencesMacNG read;
    read.Decode(stored);
    read.PurgeRecentImports();
    ASSERT_EQ(read.CountRecent(CPreferences::kRecent, CPreferences::kImportList), 2);
    EXPECT_EQ(PathOf(read, CPreferences::kImportList, 0), kept);
    EXPECT_EQ(read.GetLastRecentImport(), 1);
}

// The searches for moved folders draw on the budget of their thread while one lives: spent, a
// renamed folder is no longer looked for; the entries a search does not use go back.
TEST_F(PreferencesMacNG, SearchesForMovedFoldersShareTheirBudget)
{
    const std::string parent = fHome + "/moved";
    fs::create_directories(parent + "/before");
    CFileSpecPersistentMac reference{CFileSpec((parent + "/before").c_str())};
    fs::rename(parent + "/before", parent + "/after");
    {
        const CAliasSearchBudget spent(0);
        EXPECT_NE(reference.Resolve(), 0);
    }
    {
        const CAliasSearchBudget budget(100);
        EXPECT_EQ(reference.Resolve(), 0);      // found again: the folder's one entry is counted
        EXPECT_EQ(reference.GetPath(), parent + "/after");
        EXPECT_EQ(budget.GetRemaining(), 99u);
    }
}

// A strings file is read once while it stays as it was, however often its texts are asked for;
// a file changed since is read again.
TEST_F(PreferencesMacNG, StringsFilesAreReadOncePerChange)
{
    const std::string resources = NewScratchFolder();
    const std::string path = resources + "/English.lproj/Localizable.strings";
    fs::create_directories(resources + "/English.lproj");
    auto write = [&](const char16_t* name) {
        WriteWholeFile(path, StringsFileBytes(u"\"Locations#9\" = \"" + std::u16string(name) +
                                              u"\";\n\"zzLanguage\" = \"English\";\n"));
    };
    write(u"Captures A");
    const char* given = std::getenv("ZR_RESOURCES");
    const std::string saved = given ? given : ZR_RESOURCES_DIR;
    setenv("ZR_RESOURCES", resources.c_str(), 1);
    EXPECT_EQ(LocalizedStringForKey("Locations#9", "English", "fallback"), "Captures A");

    // The same bytes' length and times, other text: what was read once is what is answered.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    write(u"Captures B");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(LocalizedStringForKey("Locations#9", "English", "fallback"), "Captures A");

    // Changed, it is read again; a language without a file gives the fall-back.
    const timespec later[2] = {{before.st_mtim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_EQ(LocalizedStringForKey("Locations#9", "English", "fallback"), "Captures B");
    EXPECT_EQ(LocalizedStringForKey("Locations#9", "ko", "fallback"), "fallback");
    setenv("ZR_RESOURCES", saved.c_str(), 1);
}

TEST_F(PreferencesMacNG, FolderNameOfAKeyAndTheEnglishFileAlone)
{
    EXPECT_EQ(CanonicFolderName("No such key#1", "Mine", true), "Mine.localized");
    EXPECT_EQ(CanonicFolderName("No such key#1", "Mine", false), "Mine");
    const std::string english = LocalizedStringForKey("Locations#9", "English", "Zevrin Captures");
    EXPECT_EQ(CanonicFolderName("Locations#9", "Zevrin Captures", true), english + ".localized");

    const std::string folder = NewScratchFolder() + "/Mine.localized/.localized";
    fs::create_directories(folder);
    ASSERT_TRUE(WriteEnglishFolderNameString(folder, "Mine \xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}).size(), 1u);
    EXPECT_EQ(DecodeUtf16File(folder + "/English.strings"), "\"Mine \xC3\xA9t\xC3\xA9\" = \"Mine \xC3\xA9t\xC3\xA9\";\n");
    EXPECT_FALSE(WriteEnglishFolderNameString(folder + "/missing", "Mine"));
}
