/*
 * Runs the stream factory against real files and compares its answers with what the file system
 * then holds. Each test starts from a fresh test home, an empty scratch folder and a drained log,
 * and many go through a table of cases, with a new folder per row where one row's files could
 * disturb the next. Result codes are checked together with their effects: which file is there,
 * what it contains, whether the source survived and what was logged. The factory is reached
 * through the global gStreamFactory, and the folder tests also call CreateStreamFactory() again
 * after changing the environment. Such changes last for the whole process, so they have to be
 * undone before other tests run.
 */
#include "LogCapture.h"
#include "TestHome.h"
#include "UDateTime.h"
#include "UFileReference.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "UStreamMac.h"
#include "UXdgFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
class StreamFactory : public testing::Test {
protected:
    void SetUp() override
    {
        // The test home comes first, as the factory and the user folders used by everything after
        // it depend on it. Taking the log entries last throws away what the setup or an earlier
        // test logged, so a later LogHas() sees only messages of its own test.
        UseTestHome();
        fFolder = NewScratchFolder();
        TakeLogEntries();
    }
    // Some tests unset or redirect HOME and the XDG variables; setting up the test home again
    // keeps that from reaching the next test, even when an assertion ended this one early.
    void TearDown() override { UseTestHome(); }

    // Reads the global at each call instead of keeping a reference, as tests call
    // CreateStreamFactory() midway.
    static CStreamFactory& Factory() { return *gStreamFactory; }
    std::string Path(const std::string& name) const { return fFolder + "/" + name; }
    CFileSpec FileAt(const std::string& name) const { return CFileSpec(Path(name).c_str()); }

    std::string fFolder;
};

// Identifies a file beyond its name: a file replaced by another under the same name shows a
// different inode, even when the bytes are equal. The answer is 0 when there is nothing at the
// path.
uint64_t Inode(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Directory order is unspecified, so the names are sorted before comparing. The sort goes by byte
// value, capitals first: "Sub" comes before "notes" and "photo.TIF" before "photo.jpg". Expected
// lists must be written in that order.
std::vector<std::string> Names(const std::vector<CFileSpec>& fileSpecs)
{
    std::vector<std::string> names;
    for (const CFileSpec& fileSpec : fileSpecs)
        names.push_back(fileSpec.ActualName(true));
    std::sort(names.begin(), names.end());
    return names;
}
}   // namespace

TEST_F(StreamFactory, OpenStreamChoosesTheStreamKindByAccess)
{
    WriteWholeFile(Path("photo.tif"), "II*");
    enum eExpected { kNone, kFile, kMapped, kDescriptor };
    // Only access 1 together with creator 117 gives a mapped stream; access 1 with another
    // creator, or creator 117 with access 3 or 4, gives a file-based one. Access 1 and 2 need an
    // existing file, while access 3 makes a missing one, which is checked after the loop.
    const struct {
        int32_t fAccess;
        int32_t fCreator;
        const char* fName;
        eExpected fKind;
    } cases[] = {
        {1, 117, "photo.tif", kMapped},
        {1, 0, "photo.tif", kFile},
        {1, 4711, "photo.tif", kFile},
        {2, 0, "photo.tif", kDescriptor},
        {3, 0, "photo.tif", kFile},
        {3, 117, "photo.tif", kFile},
        {4, 117, "photo.tif", kFile},
        {1, 117, "missing.tif", kNone},
        {1, 0, "missing.tif", kNone},
        {2, 0, "missing.tif", kNone},
        {3, 0, "new.tif", kFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fName) + " access " + std::to_string(c.fAccess) + " creator " + std::to_string(c.fCreator));
        CFileSpec fileSpec(Path(c.fName).c_str(), c.fAccess, c.fCreator);
        const std::unique_ptr<CStream> stream(Factory().OpenStream(fileSpec));
        // The first cast that fits decides, so a stream class derived from another one in this
        // chain has to be tried before its base.
        const eExpected kind = !stream                                            ? kNone
                               : dynamic_cast<CStreamMacMemoryMapped*>(stream.get()) ? kMapped
                               : dynamic_cast<CStreamUnixFileBased*>(stream.get())   ? kDescriptor
                               : dynamic_cast<CStreamMacFileBased*>(stream.get())    ? kFile
                                                                                     : kNone;
        EXPECT_EQ(kind, c.fKind);
        const bool mappedRequest = c.fAccess == 1 && c.fCreator == 117;
        // Opening changes the caller's spec: creator 117 is reset to 0 for access 1, even when the
        // file is missing and no stream comes back. With access 3 or 4 the 117 stays.
        EXPECT_EQ(fileSpec.GetCreator(), mappedRequest ? 0 : c.fCreator);
        if (!stream) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), "cannot open \"" + Path(c.fName) + "\": No such file or directory"));
        }
    }
    EXPECT_TRUE(fs::exists(Path("new.tif")));
    const std::unique_ptr<CStream> temporary(Factory().OpenStream(CFileSpec("*tempinc*")));
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->GetDeleteOnClose());
}

TEST_F(StreamFactory, MemoryStreamsHaveAMillionBytesUnlessToldOtherwise)
{
    // A size of 0 asks for the default. Writing exactly 1000000 bytes fills the buffer without
    // growing it; the one byte after that is what makes it grow.
    const std::unique_ptr<CStreamDirectMemory> standard(Factory().NewMemoryStream(0));
    EXPECT_EQ(standard->GetSize(), 1000000u);
    const std::vector<uint8_t> bytes(1000000, 7);
    EXPECT_EQ(standard->WriteBytes(bytes.data(), int32_t(bytes.size())), 0);
    EXPECT_EQ(standard->GetSize(), 1000000u);
    EXPECT_EQ(standard->WriteBytes(bytes.data(), 1), 0);
    EXPECT_EQ(standard->GetSize(), 2000000u);                 // grown by one step of its size
    EXPECT_EQ(std::unique_ptr<CStreamDirectMemory>(Factory().NewMemoryStream(64))->GetSize(), 64u);
}

TEST_F(StreamFactory, FoldersFollowTheUserFolders)
{
    const std::string home = TestRoot() + "/home";
    // The application name is a string literal joined to its neighbours by the preprocessor's
    // rules for adjacent literals. The support folder carries that name below the data folder,
    // while the preferences folder is the configuration folder itself.
    EXPECT_EQ(gSupportFolderSpec.GetPath(), home + "/data/" ZR_APPLICATION_NAME);
    EXPECT_TRUE(fs::is_directory(gSupportFolderSpec.GetPath()));
    EXPECT_EQ(gPreferencesFolderSpec.GetPath(), home + "/config");
    EXPECT_EQ(std::string(Factory().GetSupportFilePath("DebugKeys.xml", false)),
              home + "/data/" ZR_APPLICATION_NAME "/DebugKeys.xml");
    EXPECT_EQ(std::string(Factory().GetNativePath(CFileSpec("/a/b c"), false)), "/a/b c");

    const std::string temporary = Factory().GetTemporaryFolder().GetPath();
    EXPECT_EQ(temporary, TestRoot() + "/tmp/" ZR_APPLICATION_NAME "-" + std::to_string(getuid()));
    // The mask keeps only the nine read, write and execute bits, so the comparison demands exactly
    // 0700. The user id in the folder's name keeps users of one shared temporary folder apart.
    EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all, fs::perms::owner_all);

    unsetenv("XDG_DATA_HOME");                      // the desktop's default below the home folder
    // The folder globals are worked out when the factory is created, so the changed environment
    // shows only after creating it again. The new support folder must also exist afterwards, not
    // just be named.
    CreateStreamFactory();
    EXPECT_EQ(gSupportFolderSpec.GetPath(), home + "/.local/share/" ZR_APPLICATION_NAME);
    EXPECT_TRUE(fs::is_directory(gSupportFolderSpec.GetPath()));
}

TEST_F(StreamFactory, UnusableUserFoldersStopTheStart)
{
    const std::string plainFile = Path("plain file");
    WriteWholeFile(plainFile, "x");
    // Each row puts a plain file where a folder is needed, so no folder can be made there. The
    // first row must also unset XDG_DATA_HOME, because a data folder given there would be used
    // instead of the one below HOME.
    const struct {
        const char* fWhat;
        std::function<void()> fSpoil;
        const char* fMessage;
    } cases[] = {
        {"home folder is a file", [&] { setenv("HOME", plainFile.c_str(), 1); unsetenv("XDG_DATA_HOME"); },
         "Unable to find Application Support folder"},
        {"data folder is a file", [&] { setenv("XDG_DATA_HOME", plainFile.c_str(), 1); },
         "Unable to find Application Support folder"},
        {"preferences folder is a file", [&] { setenv("XDG_CONFIG_HOME", plainFile.c_str(), 1); },
         "Unable to find Preference folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Undoes the row before. Otherwise the data folder spoilt by the second row would still be
        // unusable in the third, which expects the message about preferences.
        UseTestHome();
        c.fSpoil();
        try {
            CreateStreamFactory();
            // Reached only when creation succeeded. It records the failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.fMessage);
        }
    }
}

// A shared temporary folder lets anyone plant a link or a folder where ours should be.
TEST_F(StreamFactory, TemporaryFolderMustBeOursAndPrivate)
{
    const std::string temporary = XdgFolders::Temporary();
    ASSERT_EQ(Factory().GetTemporaryFolder().GetPath(), temporary);
    // A folder that is ours but open to others is not refused: asking for it again sets it back to
    // 0700.
    chmod(temporary.c_str(), 0755);
    EXPECT_EQ(Factory().GetTemporaryFolder().GetPath(), temporary);
    EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all, fs::perms::owner_all);

    // The real folder is moved aside so that a link can take its name. The link leads to a folder
    // of the same user, so looking only at the owner of the target would accept it; the link
    // itself must be noticed.
    fs::rename(temporary, temporary + ".mine");
    fs::create_directory(Path("elsewhere"));
    fs::create_directory_symlink(Path("elsewhere"), temporary);
    // Refusal shows as an empty path, and a temporary stream then fails to open rather than being
    // created somewhere else. The empty target folder shows that nothing was written through the
    // link.
    EXPECT_EQ(Factory().GetTemporaryFolder().GetPath(), "");
    EXPECT_EQ(Factory().OpenStream(CFileSpec("*tempinc*")), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "is not a folder of this user"));
    EXPECT_TRUE(fs::is_empty(Path("elsewhere")));
    // Removes the link, not the folder it leads to, and then puts the real folder back for later
    // tests. The checks above are EXPECT and not ASSERT so that a failure still gets here.
    fs::remove(temporary);
    fs::rename(temporary + ".mine", temporary);
}

TEST_F(StreamFactory, DirectoryContentsFiltersAndMarks)
{
    for (const char* name : {"photo.TIF", "photo.jpg", "scan.tiff", "notes", ".hidden.tif"})
        WriteWholeFile(Path(name), "x");
    fs::create_directory(Path("Sub"));
    ASSERT_EQ(mkfifo(Path("pipe.tif").c_str(), 0600), 0);      // neither file nor folder
    struct tm local = {};
    // Years count from 1900 and months from 0, so 5 is June. A tm_isdst of -1 lets mktime() find
    // out whether summer time applies, which keeps the test independent of the machine's time
    // zone.
    local.tm_year = 2021 - 1900, local.tm_mon = 5, local.tm_mday = 15;
    local.tm_hour = 13, local.tm_min = 45, local.tm_sec = 30, local.tm_isdst = -1;
    const struct timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("photo.TIF").c_str(), times, 0), 0);

    // Extensions match whole and without regard to case: "tif" finds photo.TIF but not scan.tiff.
    // An empty set lets every extension through, yet the hidden file and the pipe stay out even
    // then.
    const struct {
        std::set<std::string> fExtensions;
        bool fFolders;
        std::vector<std::string> fNames;
    } cases[] = {
        {{"tif"}, false, {"photo.TIF"}},
        {{"TIF", "tiff"}, false, {"photo.TIF", "scan.tiff"}},
        {{}, false, {"notes", "photo.TIF", "photo.jpg", "scan.tiff"}},
        {{}, true, {"Sub", "notes", "photo.TIF", "photo.jpg", "scan.tiff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fExtensions) + (c.fFolders ? " with folders" : ""));
        std::vector<CDateTime> dates;
        const std::vector<CFileSpec> contents = Factory().DirectoryContents(CFileSpec(fFolder.c_str()), c.fExtensions,
                                                                           c.fFolders, &dates);
        EXPECT_EQ(Names(contents), c.fNames);
        // The dates run parallel to the specs, entry by entry. This has to be an ASSERT, since the
        // loop below uses one index for both.
        ASSERT_EQ(dates.size(), contents.size());
        for (size_t i = 0; i < contents.size(); ++i) {
            const bool folder = contents[i].ActualName(true) == "Sub";
            // The value 4711 as creator and type marks a folder; ordinary files carry 0 in both.
            EXPECT_EQ(contents[i].GetCreator(), folder ? 4711 : 0);
            EXPECT_EQ(contents[i].GetType(), folder ? 4711 : 0);
            EXPECT_EQ(contents[i].GetFolderPath(), fFolder);
            EXPECT_EQ(dates[i].GetGMTOffset(), CDateTime::kUnknownGMTOffset);
            if (contents[i].ActualName(true) == "photo.TIF") {
                // The date holds the local wall-clock time that was set above. Its offset is
                // unknown, and the text shows that as +0000, so this is not a time converted to
                // GMT.
                EXPECT_EQ(dates[i].GetDateTimeString(true, false), "2021-06-15 13:45:30 +0000");
            }
        }
    }

    // Starts with one entry to prove that the list is emptied even when the folder cannot be read.
    // The call after it shows that the dates may be left out with a null pointer.
    std::vector<CDateTime> dates(1);
    EXPECT_TRUE(Factory().DirectoryContents(FileAt("missing"), {}, true, &dates).empty());
    EXPECT_TRUE(dates.empty());
    EXPECT_TRUE(Factory().DirectoryContents(FileAt("notes"), {}, true, nullptr).empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "DirectoryContents failed: Not a directory"));
}

TEST_F(StreamFactory, MakeUniqueFolderTakesTheNextFreeNumber)
{
    // The number is one above the highest in use, not the first gap: 001 and 007 give 008. In the
    // last row the file "Export-0042" counts, so files, other separators and four digits all take
    // part, and 42 + 1 gives 043. The hidden ".Export 500" does not count, or the answer would be
    // 501.
    const struct {
        std::vector<std::string> fEntries;     // a trailing "/" makes a folder
        const char* fMade;
    } cases[] = {
        {{}, "Export 001"},
        {{"Export 001/", "Export 007/"}, "Export 008"},
        {{"Export 001/"}, "Export 002"},        // the folder made the last time is taken
        {{"Export 12"}, "Export 001"},           // two digits are no number
        {{"Export 003.txt", "export 009/", "Export-0042", ".Export 500"}, "Export 043"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fEntries));
        const std::string folder = NewScratchFolder();
        for (const std::string& entry : c.fEntries) {
            if (entry.ends_with("/"))
                fs::create_directory(folder + "/" + entry);
            else
                WriteWholeFile(folder + "/" + entry, "x");
        }
        const CFileSpec made = Factory().MakeUniqueFolder(CFileSpec(folder.c_str()), "Export");
        EXPECT_EQ(made.GetPath(), folder + "/" + c.fMade);
        EXPECT_TRUE(fs::is_directory(made.GetPath()));
    }
}

TEST_F(StreamFactory, CopyItemKeepsOrReplacesTheDestination)
{
    // An absent fExisting means that nothing lies at the destination beforehand, and an absent
    // fAfter that nothing may lie there afterwards. Without fOverwrite an existing file makes the
    // copy fail even when its contents are identical; with it, identical contents count as success
    // without a copy.
    const struct {
        const char* fWhat;
        const char* fSource;
        std::optional<std::string> fExisting;
        const char* fNewName;
        bool fOverwrite;
        int32_t fResult;
        std::optional<std::string> fAfter;
    } cases[] = {
        {"new", "a.tif", std::nullopt, "", false, 0, "source"},
        {"new name", "a.tif", std::nullopt, "b.tif", false, 0, "source"},
        {"identical, kept", "a.tif", "source", "", false, kErrFailed, "source"},
        {"identical, not copied", "a.tif", "source", "", true, 0, "source"},
        {"different, kept", "a.tif", "older", "", false, kErrFailed, "older"},
        {"different, replaced", "a.tif", "older", "", true, 0, "source"},
        {"missing source", "none.tif", std::nullopt, "", true, kErrFailed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string from = NewScratchFolder(), to = NewScratchFolder();
        WriteWholeFile(from + "/a.tif", "source");
        // Tests the first character of the new name: an empty name keeps the name of the source.
        const std::string destination = to + "/" + (*c.fNewName ? c.fNewName : c.fSource);
        if (c.fExisting)
            WriteWholeFile(destination, *c.fExisting);
        // Must be read before the copy, as it is compared afterwards to tell an untouched file
        // from one replaced by equal bytes.
        const uint64_t inode = Inode(destination);
        CFileSpec result;
        EXPECT_EQ(Factory().CopyItem(CFileSpec((from + "/" + c.fSource).c_str()), CFileSpec(to.c_str()), c.fNewName,
                                     &result, c.fOverwrite),
                  c.fResult);
        EXPECT_EQ(result.GetPath(), c.fResult == 0 ? destination : "");
        EXPECT_EQ(fs::exists(destination), c.fAfter.has_value());
        if (c.fAfter) {
            EXPECT_EQ(ReadWholeFile(destination), *c.fAfter);
        }
        if (c.fExisting && c.fAfter == c.fExisting) {
            EXPECT_EQ(Inode(destination), inode);       // left alone, not rewritten
        }
        // The iterator also returns hidden entries, so a temporary left behind by the copy would
        // raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), c.fAfter ? 1 : 0);   // no leftovers
    }
}

// A copy cut off by a crash leaves its hidden temporary, which a later writer in that folder
// removes once the copying process has ended; the final name never appears half written.
TEST_F(StreamFactory, ACopyKilledMidwayLeavesNothingTheNextWriterKeeps)
{
    const std::string from = NewScratchFolder(), to = NewScratchFolder();
    const std::string source = from + "/big.KVW";
    {
        // Data, not a hole, so that the copy takes a while.
        std::ofstream out(source, std::ios::binary);
        // One block is 1 MiB, and 256 of them make a source of 256 MiB.
        const std::string block(size_t(1) << 20, 'k');
        for (int i = 0; i < 256; ++i)
            out << block;
    }
    // The statement runs in a child process, so the kill ends only the child and this process can
    // inspect the folder afterwards. In the child one thread copies while the other polls for a
    // hidden file that already has bytes in it, and kills the whole process at that moment. If the
    // copy finishes first, _exit(0) ends the child normally and the expectation fails instead of
    // the loop running on forever.
    EXPECT_EXIT(
        {
            std::thread([&] {
                Factory().CopyFile(CFileSpec(source.c_str()), CFileSpec(to.c_str()), "", nullptr);
                _exit(0);       // the copy ended before its temporary was seen
            }).detach();
            for (;;) {
                for (const auto& entry : fs::directory_iterator(to))
                    if (entry.path().filename().string().starts_with(".") && fs::file_size(entry.path()) > 0)
                        raise(SIGKILL);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        },
        testing::KilledBySignal(SIGKILL), "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(to))
        left.push_back(entry.path().filename().string());
    // Exactly one entry, the hidden one, so the final name was never created. The cleanup below
    // reports how many files it removed.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".big.KVW"));
    EXPECT_EQ(Factory().RemoveStaleTemporaries(CFileSpec(to.c_str())), 1);
    EXPECT_TRUE(fs::is_empty(to));
}

TEST_F(StreamFactory, CopyAndMoveAnswerPlatformErrorsInTheirArea)
{
    enum eOperation { kCopy, kMove };
    // An occupied destination is answered with a platform error code, a missing source or
    // destination folder with kErrFailed. A null fMadeName marks the rows that must fail.
    // MoveFile() takes no new name, so the move rows leave that column empty.
    const struct {
        const char* fWhat;
        eOperation fOperation;
        const char* fSource;
        const char* fFolder;
        const char* fNewName;
        int32_t fResult;
        const char* fMadeName;
    } cases[] = {
        {"copy", kCopy, "a.tif", "to", "", 0, "a.tif"},
        {"copy under a new name", kCopy, "a.tif", "to", "b.tif", 0, "b.tif"},
        {"copy onto a file", kCopy, "a.tif", "full", "", PlatformErrorCode(EEXIST), nullptr},
        {"copy of nothing", kCopy, "none.tif", "to", "", kErrFailed, nullptr},
        {"copy into nothing", kCopy, "a.tif", "none", "", kErrFailed, nullptr},
        {"move", kMove, "a.tif", "to", "", 0, "a.tif"},
        {"move onto a file", kMove, "a.tif", "full", "", kResultCode(0x80DC0011), nullptr},
        {"move into a file", kMove, "a.tif", "full/a.tif", "", kResultCode(0x80DC0014), nullptr},
        {"move of nothing", kMove, "none.tif", "to", "", kErrFailed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string root = NewScratchFolder();
        fs::create_directory(root + "/to");
        fs::create_directory(root + "/full");
        WriteWholeFile(root + "/a.tif", "source");
        WriteWholeFile(root + "/full/a.tif", "older");
        const CFileSpec source((root + "/" + c.fSource).c_str());
        const CFileSpec folder((root + "/" + c.fFolder).c_str());
        CFileSpec result;
        EXPECT_EQ(c.fOperation == kCopy ? Factory().CopyFile(source, folder, c.fNewName, &result)
                                        : Factory().MoveFile(source, folder, &result),
                  c.fResult);
        // Holds for all rows, since neither operation may replace a file that is already there.
        EXPECT_EQ(ReadWholeFile(root + "/full/a.tif"), "older");
        if (c.fMadeName) {
            EXPECT_EQ(result.GetPath(), root + "/to/" + c.fMadeName);
            EXPECT_EQ(ReadWholeFile(result.GetPath()), "source");
            // After success the source remains only if it was copied. After a failure, checked
            // below, it remains in either case and the empty target folder shows that no partial
            // file was left.
            EXPECT_EQ(fs::exists(root + "/a.tif"), c.fOperation == kCopy);
        } else {
            EXPECT_EQ(result.GetPath(), "");
            EXPECT_TRUE(fs::is_empty(root + "/to"));
            EXPECT_EQ(fs::exists(root + "/a.tif"), true);
        }
    }
}

TEST_F(StreamFactory, RenameFileNeverReplacesAnotherFile)
{
    // A missing source returns 0 but leaves the result spec empty, so the code alone does not tell
    // that a rename took place. The byte 0xFF never occurs in valid UTF-8. A name containing a
    // folder is refused, so renaming cannot move a file elsewhere.
    const struct {
        const char* fWhat;
        const char* fSource;
        std::string fNewName;
        int32_t fResult;
        bool fRenamed;
    } cases[] = {
        {"rename", "a.tif", "b.tif", 0, true},
        {"nothing there", "none.tif", "b.tif", 0, false},
        {"not UTF-8", "a.tif", "\xFF.tif", 1, false},
        {"name taken", "a.tif", "taken.tif", EEXIST, false},
        {"name with a folder", "a.tif", "../b.tif", EINVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string root = NewScratchFolder();
        WriteWholeFile(root + "/a.tif", "source");
        WriteWholeFile(root + "/taken.tif", "taken");
        CFileSpec result;
        EXPECT_EQ(Factory().RenameFile(CFileSpec((root + "/" + c.fSource).c_str()), c.fNewName, &result), c.fResult);
        EXPECT_EQ(result.GetPath(), c.fRenamed ? root + "/b.tif" : "");
        EXPECT_EQ(fs::exists(root + "/a.tif"), !c.fRenamed);
        EXPECT_EQ(ReadWholeFile(root + "/taken.tif"), "taken");
        if (c.fRenamed) {
            EXPECT_EQ(ReadWholeFile(root + "/b.tif"), "source");
        }
    }
}

TEST_F(StreamFactory, DeleteExistsAndFreeSpace)
{
    WriteWholeFile(Path("a.tif"), "x");
    fs::create_directory(Path("empty"));
    fs::create_directories(Path("full/inside"));
    // Deleting something that is not there counts as success, and an empty folder can be deleted
    // like a file. A folder with contents is refused and stays.
    const struct {
        const char* fName;
        int32_t fResult;
        bool fExistsAfter;
    } cases[] = {{"a.tif", 0, false}, {"empty", 0, false}, {"missing", 0, false}, {"full", ENOTEMPTY, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        EXPECT_EQ(Factory().Exists(FileAt(c.fName)), std::string(c.fName) != "missing");
        EXPECT_EQ(Factory().DeleteFile(FileAt(c.fName)), c.fResult);
        EXPECT_EQ(Factory().Exists(FileAt(c.fName)), c.fExistsAfter);
    }
    // The special names stand for temporary files and not for a file on disk. They count only as
    // the entire path: the same characters as a file name inside a folder are an ordinary file.
    EXPECT_FALSE(Factory().Exists(CFileSpec("*temp*")));
    EXPECT_TRUE(Factory().IsTemporary(CFileSpec("*tempinc*")));
    EXPECT_FALSE(Factory().IsTemporary(FileAt("*temp*")));
    // Free space must also be answered for a path whose folders do not exist yet and for the
    // special temporary name, not only for an existing folder.
    for (const CFileSpec& where : {FileAt(""), FileAt("not yet/made"), CFileSpec("*temp*")})
        EXPECT_GT(Factory().GetFreeSpace(where), 0.0) << where.GetPath();
}
