/*
 * Checks CFileSpec, a path with an access mode, a creator and a type, as a value that touches no
 * disk in these tests. Tables of cases pin down how paths are split, joined, compared and
 * recognised as temporary placeholders. The later tests follow a file spec through Encode and
 * Decode with a CMemoryKeyCoder, including which of several path keys wins, and through the much
 * shorter stream form. Most expectations are on exact bytes, because paths are kept as UTF-8 or as
 * whatever bytes they came in.
 */
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "UFileReference.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {
// The codes pack four characters into 32 bits with the first in the highest byte, so 0x54 is the T
// of "TIFF".
constexpr int32_t kCreator = 0x5A527A72;     // four characters "ZRzr"
constexpr int32_t kTypeTiff = 0x54494646;    // "TIFF"
constexpr int32_t kTypeKvw = 0x4B565720;     // "KVW "
}   // namespace

TEST(FileSpec, Constructors)
{
    const CFileSpec empty;
    EXPECT_EQ(empty.GetPath(), "");
    EXPECT_EQ(empty.GetAccessMode(), CFileSpec::kAccessReadWrite);
    EXPECT_EQ(empty.GetCreator(), 0);
    EXPECT_EQ(empty.GetType(), 0);
    EXPECT_FALSE(empty.IsUnresolved());

    const CFileSpec readOnly("/a/b.tif", true, kCreator, kTypeTiff);
    EXPECT_EQ(readOnly.GetAccessMode(), CFileSpec::kAccessReadOnly);
    EXPECT_EQ(readOnly.GetCreator(), kCreator);
    EXPECT_EQ(readOnly.GetType(), kTypeTiff);
    EXPECT_EQ(CFileSpec("/a/b.tif", false).GetAccessMode(), CFileSpec::kAccessReadWrite);
    // The second argument may be a bool or an access mode. true stands for kAccessReadOnly and
    // false for kAccessReadWrite, and the other modes must be named.
    EXPECT_EQ(CFileSpec("/a", CFileSpec::kAccessWriteDescriptor).GetAccessMode(), CFileSpec::kAccessWriteDescriptor);
    // UTF-16 input is held as UTF-8, so U+00DF becomes the bytes C3 9F. The expected literal is
    // split because the e that follows would otherwise be read as another digit of the \x escape.
    EXPECT_EQ(CFileSpec(u"/Bilder/Stra\u00dfe.tif", true).GetPath(), "/Bilder/Stra\xC3\x9F" "e.tif");
    // The cast selects the byte-string constructor. A null path is held as an empty one.
    EXPECT_EQ(CFileSpec(static_cast<const char*>(nullptr), true).GetPath(), "");
}

TEST(FileSpec, PathHelpers)
{
    // ActualName(false) drops an extension only if exactly three characters follow the last dot
    // and something stands before it: photo.tif loses it, photo.tiff and abc.d keep theirs.
    // Characters are counted, not bytes, and a name that is not valid UTF-8 must still lose its
    // .KVW. The folder path comes without its closing slash, and is empty when the path has no
    // slash.
    const struct {
        const char* fPath;
        const char* fWithExtension;
        const char* fWithoutExtension;
        const char* fFolder;
    } cases[] = {
        {"/x/y/photo.tif", "photo.tif", "photo", "/x/y"},
        {"/x/y/photo.tiff", "photo.tiff", "photo.tiff", "/x/y"},
        {"photo.tif", "photo.tif", "photo", ""},
        {"abc.d", "abc.d", "abc.d", ""},
        {".tif", ".tif", ".tif", ""},                                  // nothing before the dot
        {"/x/Stra\xC3\x9F" "e.tif", "Stra\xC3\x9F" "e.tif", "Stra\xC3\x9F" "e", "/x"},
        {"/x/photo.t\xC3\xA9x", "photo.t\xC3\xA9x", "photo", "/x"},   // three characters, four bytes
        {"/x/photo.\xC3\xA9x", "photo.\xC3\xA9x", "photo.\xC3\xA9x", "/x"},   // two characters
        {"/x.a/b", "b", "b", "/x.a"},                                  // the dot is the folder's
        {"/card/DCIM/IMG_\xE9t\xE9.KVW", "IMG_\xE9t\xE9.KVW", "IMG_\xE9t\xE9", "/card/DCIM"},   // not UTF-8
        {"/x/y/", "", "", "/x/y"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPath);
        const CFileSpec fileSpec(c.fPath);
        EXPECT_EQ(fileSpec.ActualName(true), c.fWithExtension);
        EXPECT_EQ(fileSpec.ActualName(false), c.fWithoutExtension);
        EXPECT_EQ(fileSpec.GetFolderPath(), c.fFolder);
        EXPECT_EQ(fileSpec.GetFullPath(), c.fPath);
    }

    TakeLogEntries();
    // The path is 1 + 5000 + 4 = 5005 bytes long, and that is the size named in the log. The name
    // is still returned whole, but with its extension, although it was asked for without.
    const CFileSpec longPath(("/" + std::string(5000, 'a') + ".tif").c_str());
    EXPECT_EQ(longPath.ActualName(false), std::string(5000, 'a') + ".tif");
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Invalid size 5005 of res in ActualName()"));
}

TEST(FileSpec, AppendAddsOneSeparator)
{
    // A slash is added only if the path is not empty and does not already end in one. A null
    // component changes nothing, and the access mode outlasts the call in each row.
    const struct {
        const char* fPath;
        const char* fComponent;
        const char* fResult;
    } cases[] = {
        {"/a", "b.txt", "/a/b.txt"},
        {"/a/", "b.txt", "/a/b.txt"},
        {"", "b.txt", "b.txt"},
        {"/a", nullptr, "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPath);
        CFileSpec fileSpec(c.fPath, true, 1, 2);
        fileSpec.Append(c.fComponent);
        EXPECT_EQ(fileSpec.GetPath(), c.fResult);
        EXPECT_EQ(fileSpec.GetAccessMode(), CFileSpec::kAccessReadOnly);
    }
}

TEST(FileSpec, TemporaryPlaceholders)
{
    // The whole path has to equal the placeholder, with case respected, so the same text as the
    // last part of a real path does not count.
    const struct {
        const char* fPath;
        bool fTemporary;
    } cases[] = {{"*temp*", true}, {"*tempinc*", true}, {"/tmp/*temp*", false}, {"*TEMP*", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPath);
        EXPECT_EQ(CFileSpec(c.fPath).IsTemporary(), c.fTemporary);
    }
}

TEST(FileSpec, ComparisonsAndReset)
{
    CFileSpec a("/A/b", true, 5, 6), b("/A/b", false);
    EXPECT_TRUE(a == b);                        // only the paths count
    EXPECT_FALSE(a == CFileSpec("/a/b"));
    a.ResetAttributes();
    EXPECT_EQ(a.GetPath(), "/A/b");
    EXPECT_EQ(a.GetAccessMode(), CFileSpec::kAccessReadWrite);
    EXPECT_EQ(a.GetCreator(), 0);
    EXPECT_EQ(a.GetType(), 0);

    // Without case these compare as /a/b and /a/c, so the last letter decides. By bytes the
    // capital A would decide.
    EXPECT_TRUE(FileSpecLessNoCase(CFileSpec("/A/b"), CFileSpec("/a/C")));
    EXPECT_FALSE(FileSpecLessNoCase(CFileSpec("/a/C"), CFileSpec("/A/b")));
    // Neither of two paths that differ only in case is less than the other, which std::sort needs
    // from its comparison.
    EXPECT_FALSE(FileSpecLessNoCase(CFileSpec("/a/B"), CFileSpec("/A/b")));   // equal without case
    EXPECT_TRUE(FileSpecLessNoCase(CFileSpec("/a"), CFileSpec("/a/b")));
    EXPECT_FALSE(CFileSpec("/a/C") < CFileSpec("/A/b"));                       // bytes: 'A' < 'a'
    EXPECT_TRUE(CFileSpec("/A/b") < CFileSpec("/a/C"));
    // Z is 0x5A and the other path goes on with 0xC3. Compared as signed char, 0xC3 would be
    // negative and the order would turn round.
    EXPECT_TRUE(CFileSpec("/Z") < CFileSpec("/\xC3\xA9"));                     // bytes unsigned

    // Plain byte order would give IMG_2, Img_3, img_1, so the expected result can only come from a
    // comparison that ignores case.
    std::vector<CFileSpec> files = {CFileSpec("/c/IMG_2.KVW"), CFileSpec("/c/img_1.kvw"), CFileSpec("/c/Img_3.kvw")};
    std::sort(files.begin(), files.end(), FileSpecLessNoCase);
    EXPECT_EQ(files[0].GetPath(), "/c/img_1.kvw");
    EXPECT_EQ(files[1].GetPath(), "/c/IMG_2.KVW");
    EXPECT_EQ(files[2].GetPath(), "/c/Img_3.kvw");
}

TEST(FileSpec, KeyedForm)
{
    // The keyed form has just a ReadOnly flag for the access mode. A mode such as
    // kAccessReadOnlyCheck is therefore stored as true, and which read-only mode it was is lost.
    const CFileSpec fileSpec("/Volumes/Card/DCIM/IMG_0001.KVW", CFileSpec::kAccessReadOnlyCheck, kCreator, kTypeKvw);
    CMemoryKeyCoder coder;
    EXPECT_EQ(fileSpec.Encode(coder), 0);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 1);
    EXPECT_EQ(coder.GetString("Name"), "IMG_0001.KVW");
    EXPECT_EQ(coder.GetString("FullPath"), "/Volumes/Card/DCIM/IMG_0001.KVW");
    EXPECT_TRUE(coder.GetBool("ReadOnly"));
    EXPECT_EQ(coder.GetInt("Type"), kTypeKvw);
    EXPECT_EQ(coder.GetInt("Creator"), kCreator);

    CFileSpec decoded;
    EXPECT_EQ(decoded.Decode(coder), 0);
    EXPECT_EQ(decoded.GetPath(), fileSpec.GetPath());
    EXPECT_EQ(decoded.GetAccessMode(), CFileSpec::kAccessReadOnly);   // read-only comes back as 1
    EXPECT_EQ(decoded.GetType(), kTypeKvw);
    EXPECT_EQ(decoded.GetCreator(), kCreator);
    EXPECT_EQ(decoded.GetStreamedVersion(), 1);

    CMemoryKeyCoder writable;
    CFileSpec("/a", false).Encode(writable);
    EXPECT_FALSE(writable.GetBool("ReadOnly"));

    // The stream form is the version byte alone.
    uint8_t bytes[4] = {};
    // The buffer is larger than the one byte expected, so a form that wrote more would show in the
    // position.
    CStreamDirectMemory stream(bytes, sizeof bytes);
    fileSpec.WriteTo(stream);
    EXPECT_EQ(stream.GetPosition(), 1u);
    EXPECT_EQ(bytes[0], 1);
}

TEST(FileSpec, DecodePrefersFullPathThenNameThenPath)
{
    // Keys are listed as pairs because a key that is present but empty must be told apart from one
    // that is absent.
    struct sKey {
        const char* fKey;
        const char* fValue;
    };
    // FullPath wins by being present, even when empty. Name wins over Path only when it has text,
    // so an empty Name falls through to Path.
    const struct {
        const char* fWhat;
        std::vector<sKey> fKeys;
        const char* fPath;
    } cases[] = {
        {"only Name", {{"Name", "/a/b"}}, "/a/b"},
        {"FullPath over Name", {{"FullPath", "/c"}, {"Name", "/a/b"}}, "/c"},
        {"an empty FullPath still wins", {{"FullPath", ""}, {"Name", "/a/b"}}, ""},
        {"Path when Name is empty", {{"Name", ""}, {"Path", "/p"}}, "/p"},
        {"Path alone", {{"Path", "/p"}}, "/p"},
        {"Name over Path", {{"Name", "/n"}, {"Path", "/p"}}, "/n"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryKeyCoder coder;
        for (const sKey& key : c.fKeys)
            coder.PutString(key.fKey, key.fValue);
        // The object starts with a path, a mode and codes of its own, so the checks below show
        // that Decode resets what the keys do not supply.
        CFileSpec fileSpec("/old", true, 7, 8);
        EXPECT_EQ(fileSpec.Decode(coder), 0);
        EXPECT_EQ(fileSpec.GetPath(), c.fPath);
        EXPECT_EQ(fileSpec.GetAccessMode(), CFileSpec::kAccessReadWrite);
        EXPECT_EQ(fileSpec.GetCreator(), 0);
        EXPECT_EQ(fileSpec.GetType(), 0);
    }
}

TEST(FileSpec, FolderSpecsAndStreams)
{
    // gSupportFolderSpec is a global shared with other tests, so it is put back afterwards. The
    // check in between is an EXPECT, which does not leave the function before that happens.
    const CFileSpec saved = gSupportFolderSpec;
    gSupportFolderSpec = CFileSpec("/home/u/.local/share/Zevrin Razar");
    EXPECT_EQ(MakeDevicesFolderSpec().GetPath(), "/home/u/.local/share/Zevrin Razar/Devices");
    gSupportFolderSpec = saved;

    CStreamNull counter;
    EXPECT_EQ(counter.GetFileSpec().GetPath(), "");
    CFileSpec fileSpec("/a");
    // For a plain CFileSpec, Resolve has nothing to look up: it answers 0 and leaves the path
    // alone.
    EXPECT_EQ(fileSpec.Resolve(), 0);
    EXPECT_EQ(fileSpec.GetPath(), "/a");
}
