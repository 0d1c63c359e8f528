/*
 * Checks that a CFileSpecPersistentMac finds its file again after the file or a folder above it
 * was renamed. The usual path is: construct it while the file exists, which takes the alias,
 * encode it under the key "Alias", decode it into a fresh object, and call Resolve to get the
 * current path. The fixture gives each of its tests a new folder on disk, so renames and deletions
 * are real ones. The last two tests cover EnsureFolder and the sFSRef conversions, and the logging
 * of platform result codes.
 */
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "UFileReferencePersistentMac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
// A private folder with one file, /<folder>/Captures/IMG_0001.KVW.
class FileSpecPersistent : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zr-filespec-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        fRoot = pattern;
        fs::create_directory(fRoot + "/Captures");
        fFile = fRoot + "/Captures/IMG_0001.KVW";
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before a test takes an alias of the file.
        std::ofstream(fFile) << "capture";
    }
    void TearDown() override { fs::remove_all(fRoot); }

    // The persistent CFileSpec as the preferences would store and read it back.
    static CFileSpecPersistentMac StoredAndRead(const CFileSpecPersistentMac& fileSpec)
    {
        // The object comes back unresolved: its path stays empty until the caller runs Resolve.
        // The checks are EXPECT because ASSERT macros can only return from a void function.
        CMemoryKeyCoder coder;
        EXPECT_EQ(fileSpec.Encode(coder), 0);
        CFileSpecPersistentMac read;
        EXPECT_EQ(read.Decode(coder), 0);
        return read;
    }

    std::string fRoot;
    std::string fFile;
};
}   // namespace

TEST_F(FileSpecPersistent, KeyedFormIsTheAliasAlone)
{
    const CFileSpecPersistentMac fileSpec(CFileSpec(fFile.c_str(), true, 3, 4));
    EXPECT_EQ(fileSpec.GetPath(), fFile);
    EXPECT_EQ(fileSpec.GetAccessMode(), CFileSpec::kAccessReadOnly);
    EXPECT_EQ(fileSpec.GetCreator(), 3);
    EXPECT_EQ(fileSpec.GetType(), 4);
    ASSERT_TRUE(fileSpec.HasAlias());

    CMemoryKeyCoder coder;
    EXPECT_EQ(fileSpec.Encode(coder), 0);
    // The whole key list is compared, so the read-only mode, creator 3 and type 4 set above are
    // shown not to be stored.
    EXPECT_EQ(coder.GetKeys(), std::vector<std::string>{"Alias"});

    CFileSpecPersistentMac read;
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.GetPath(), "");                   // until resolved
    EXPECT_EQ(read.Resolve(), 0);
    EXPECT_EQ(read.GetPath(), fFile);
    EXPECT_FALSE(read.IsUnresolved());

    const CFileSpecPersistentMac copy = read;         // the alias goes with a copy
    EXPECT_TRUE(copy.HasAlias());
}

TEST_F(FileSpecPersistent, WithoutAliasNothingIsStoredOrResolved)
{
    // None of these paths names an existing file, so no alias can be taken. Encode then answers -1
    // and leaves the coder without keys. Resolve also answers -1 but keeps the path and does not
    // mark the object unresolved, unlike the case of an alias whose file has gone.
    const struct {
        const char* fWhat;
        std::string fPath;
    } cases[] = {{"empty path", ""}, {"missing file", fRoot + "/none.KVW"}, {"placeholder", "*temp*"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CFileSpecPersistentMac fileSpec{CFileSpec(c.fPath.c_str())};
        EXPECT_FALSE(fileSpec.HasAlias());
        CMemoryKeyCoder coder;
        EXPECT_EQ(fileSpec.Encode(coder), -1);
        EXPECT_TRUE(coder.GetKeys().empty());
        EXPECT_EQ(fileSpec.Resolve(), -1);
        EXPECT_EQ(fileSpec.GetPath(), c.fPath);
        EXPECT_FALSE(fileSpec.IsUnresolved());
    }
}

TEST_F(FileSpecPersistent, ResolveFindsARenamedFileOrFolder)
{
    // Both aliases are taken before the renames below, so they hold the old names, and Resolve
    // cannot succeed by trying the stored path again.
    const CFileSpecPersistentMac file(CFileSpec(fFile.c_str()));
    const CFileSpecPersistentMac folder(CFileSpec((fRoot + "/Captures").c_str()));
    fs::rename(fFile, fRoot + "/Captures/Portrait.KVW");
    // A new entry changes the folder's own modification time. The folder must still be found
    // afterwards, so for folders a changed time may not count against a match.
    std::ofstream(fRoot + "/Captures/IMG_0002.KVW") << "capture";    // the folder changes
    CFileSpecPersistentMac read = StoredAndRead(file);
    EXPECT_EQ(read.Resolve(), 0);
    EXPECT_EQ(read.GetPath(), fRoot + "/Captures/Portrait.KVW");

    // This alias is taken between the two renames. The file keeps its name from here on and only
    // its parent moves, which tests a path whose middle part is out of date.
    const CFileSpecPersistentMac inFolder(CFileSpec((fRoot + "/Captures/Portrait.KVW").c_str()));
    fs::rename(fRoot + "/Captures", fRoot + "/2024-05");
    read = StoredAndRead(folder);
    EXPECT_EQ(read.Resolve(), 0);
    EXPECT_EQ(read.GetPath(), fRoot + "/2024-05");
    read = StoredAndRead(inFolder);
    EXPECT_EQ(read.Resolve(), 0);
    EXPECT_EQ(read.GetPath(), fRoot + "/2024-05/Portrait.KVW");

    // A moved file must also keep its modification time: a new file may get a deleted file's
    // inode number.
    const CFileSpecPersistentMac edited(CFileSpec((fRoot + "/2024-05/IMG_0002.KVW").c_str()));
    // The rename alone leaves the modification time as it was, and the file would be found.
    // Setting the time an hour ahead makes it differ from the stored one whatever the file
    // system's time resolution, and that is what makes Resolve fail.
    fs::rename(fRoot + "/2024-05/IMG_0002.KVW", fRoot + "/2024-05/Other.KVW");
    fs::last_write_time(fRoot + "/2024-05/Other.KVW", fs::file_time_type::clock::now() + std::chrono::hours(1));
    read = StoredAndRead(edited);
    EXPECT_NE(read.Resolve(), 0);
    EXPECT_TRUE(read.IsUnresolved());
}

TEST_F(FileSpecPersistent, ResolveOfADeletedFileMarksItUnresolved)
{
    const CFileSpecPersistentMac fileSpec(CFileSpec(fFile.c_str()));
    // Removal has to follow the construction above, since a missing file gives no alias and Encode
    // would then fail.
    fs::remove(fFile);
    CFileSpecPersistentMac read = StoredAndRead(fileSpec);
    EXPECT_NE(read.Resolve(), 0);
    EXPECT_TRUE(read.IsUnresolved());
    EXPECT_EQ(read.GetPath(), "");
}

TEST_F(FileSpecPersistent, DamagedAliasIsRefused)
{
    const CFileSpecPersistentMac good(CFileSpec(fFile.c_str()));
    CMemoryKeyCoder stored;
    good.Encode(stored);
    // With a null buffer and a size of 0 the first GetData only reports the length, and the second
    // call copies that many bytes.
    uint64_t size = 0;
    stored.GetData("Alias", nullptr, size);
    std::vector<uint8_t> bytes(size);
    stored.GetData("Alias", bytes.data(), size);

    // Each variant breaks one thing. The path starts at byte 37, so cutting to 20 bytes ends the
    // data before it, while the changed byte 37 leaves the length right and only makes the path
    // relative.
    std::vector<uint8_t> longer = bytes, shorter = bytes, relative = bytes;
    longer.push_back('x');                          // path length no longer matches
    shorter.resize(20);
    relative[37] = 'x';                             // the path's leading "/"
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fBytes;
    } cases[] = {{"trailing byte", longer}, {"cut short", shorter}, {"relative path", relative},
                 {"not an alias", {1, 2, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryKeyCoder coder;
        coder.PutData("Alias", c.fBytes.data(), c.fBytes.size());
        CFileSpecPersistentMac fileSpec;
        fileSpec.Decode(coder);
        // Entries logged up to here are dropped, so the "is damaged" line must come from Resolve
        // itself.
        TakeLogEntries();
        EXPECT_NE(fileSpec.Resolve(), 0);
        EXPECT_TRUE(fileSpec.IsUnresolved());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "is damaged"));
    }
}

TEST_F(FileSpecPersistent, EnsureFolderAndReferences)
{
    // The order of the rows matters: the Export folder must still be missing in the third row,
    // because the fourth creates it and it stays. The missing parent row shows that one level is
    // created at most, so /a/b fails while /a does not exist.
    const struct {
        const char* fWhat;
        std::string fPath;
        bool fCreate;
        bool fResult;
        bool fFolderAfter;
    } cases[] = {
        {"existing folder", fRoot + "/Captures", false, true, true},
        {"existing file", fFile, true, false, false},
        {"missing, not created", fRoot + "/Export", false, false, false},
        {"missing, created", fRoot + "/Export", true, true, true},
        {"missing parent", fRoot + "/a/b", true, false, false},
        {"placeholder", "*temp*", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(EnsureFolder(CFileSpec(c.fPath.c_str()), c.fCreate), c.fResult);
        EXPECT_EQ(fs::is_directory(c.fPath), c.fFolderAfter);
    }

    sFSRef ref;
    EXPECT_TRUE(MakeFSRef(CFileSpec(fFile.c_str()), ref, false));
    EXPECT_EQ(FileSpecFromFSRef(ref).GetPath(), fFile);
    EXPECT_EQ(FileSpecFromFSRef(ref).GetAccessMode(), CFileSpec::kAccessReadWrite);
    // The last argument decides whether a missing folder is created: with false the call fails,
    // with true the same path succeeds and the folder is there afterwards.
    EXPECT_FALSE(MakeFSRef(CFileSpec((fRoot + "/Raw").c_str()), ref, false));
    EXPECT_TRUE(MakeFSRef(CFileSpec((fRoot + "/Raw").c_str()), ref, true));
    EXPECT_TRUE(fs::is_directory(fRoot + "/Raw"));
    EXPECT_EQ(ref.fPath, fRoot + "/Raw");
    EXPECT_EQ(FileSpecFromFSRef(sFSRef{}).GetPath(), "");
}

TEST(FileSpecPlatformLog, ResultsAreLoggedOnlyWhenNotZero)
{
    TakeLogEntries();
    LogOSErr("Open", 0);
    LogIOReturn("Mode sense", 0);
    EXPECT_TRUE(TakeLogEntries().empty());
    LogOSErr("Open", -43);
    // The constant is larger than the greatest int32_t, so the cast yields a negative number with
    // the same bits. The log shows those bits in hexadecimal, here e00002c0.
    LogIOReturn("Mode sense", int32_t(0xE00002C0));
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "Open OSErr value: ffffffd5d"));
    EXPECT_TRUE(LogHas(entries, "Mode sense IOReturn value: e00002c0"));
}
