// Firmware packages: reading, deciphering and the check of every reference, over packages the
// generator makes, with an independent python reader as the second opinion on the layout.
#include "ExternalProgram.h"
#include "UFileReference.h"
#include "UQPKGenerator.h"
#include "UQPKPackage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using QPKGenerator::eDamage;
using eResult = CQPKPackage::eResult;

// The log callback receives only the text of a line and no context pointer, so the lines it
// collects have to live at namespace level. The list must be cleared before a read whose log is
// examined, or a line left by an earlier read would satisfy Logged.
std::vector<std::string> gLines;

void Collect(const char* line)
{
    // This stores a copy of the text, so the caller's buffer need only last for the call.
    gLines.emplace_back(line);
}

// The text is looked for inside one line at a time, so a fragment that runs over a line end is not
// found. The tests use this both for lines that must appear and for lines that must not.
bool Logged(const std::string& text)
{
    for (const std::string& line : gLines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::string LogText()
{
    // Each line gets its newline, the last one too, so an exact comparison with this text has to
    // end in a newline.
    std::string text;
    for (const std::string& line : gLines)
        text += line + "\n";
    return text;
}

eResult ReadPackage(CQPKPackage& package, const std::vector<uint8_t>& bytes)
{
    // Clearing first ties the log to this read alone. Several tests call this more than once, some
    // with the same package object.
    gLines.clear();
    return package.ReadBytes(bytes, &Collect);
}

std::vector<uint8_t> Sample(uint16_t version, eDamage damage = eDamage::kNone)
{
    // The damage is only noted in the description here; MakePackage is what builds it into the
    // bytes. Tests call this repeatedly for one version and count on getting the same bytes each
    // time.
    QPKGenerator::sPackage package = QPKGenerator::SamplePackage(version);
    package.fDamage = damage;
    return QPKGenerator::MakePackage(package);
}

// What the package holds, in the independent reader's form.
std::string Describe(const CQPKPackage& package)
{
    std::string out;
    // One buffer serves every formatted line. snprintf cuts anything beyond 599 characters, and a
    // cut line would no longer match the reader's output.
    char line[600];
    auto add = [&](const std::string& text) { out += text + "\n"; };
    std::snprintf(line, sizeof line, "package %u %u-%u-%u %u:%u %u %u", package.Version(), package.Year(),
                  package.Month(), package.Day(), package.Hour(), package.Minute(), package.Number(),
                  package.PackageVersion());
    add(line);
    // The name and description are appended as strings and so go round the fixed buffer and its
    // limit.
    add(std::string("name ") + package.Name());
    add(std::string("description ") + package.Description());
    // Packages of versions 3 and 4 have no sequences, so their description goes straight from the
    // texts to the tests.
    if (package.HasSequences()) {
        std::snprintf(line, sizeof line, "sequences %u %u %u", package.HighestIndex(), package.UpgradeStart(),
                      package.TestStart());
        add(line);
        for (size_t n = 0; n < package.Elements().size(); ++n) {
            const sQPKElement& e = package.Elements()[n];
            std::snprintf(line, sizeof line, "element %zu %u %u %u %u", n, e.fType, e.fParameter, e.fNext,
                          e.fNextFalse);
            add(line);
        }
    }
    for (size_t n = 0; n < package.Tests().size(); ++n) {
        const sQPKTest& t = package.Tests()[n];
        std::snprintf(line, sizeof line, "test %zu %u %u ", n, t.fType, t.fRecord);
        // The common start of the line is copied out here because the switch below writes the rest
        // into the same buffer.
        std::string text = line;
        // The type decides which fields of a test carry meaning, and only those are printed, in
        // the order the reader prints them. Changing a format here means changing the reader's as
        // well, since the two outputs are compared as whole texts.
        switch (t.fType) {
        case 0:
            std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u %u %s", t.fModule, t.fCommand, t.fParameters[0],
                          t.fParameters[1], t.fParameters[2], t.fCompare, t.fFilter, t.fComparator, t.fAction,
                          package.Text(t.fQuestion));
            break;
        case 1:
            std::snprintf(line, sizeof line, "%s %u %s", package.Text(t.fText), t.fAction, package.Text(t.fQuestion));
            break;
        case 2:
            std::snprintf(line, sizeof line, "%u %u %u %s", t.fCompare, t.fFilter, t.fAction,
                          package.Text(t.fQuestion));
            break;
        case 3:
        case 6:
            std::snprintf(line, sizeof line, "%s", package.Text(t.fText));
            break;
        case 4:
            // The bars keep the three texts apart, as the texts themselves may contain spaces.
            std::snprintf(line, sizeof line, "%s|%s|%s", package.Text(t.fText), package.Text(t.fSecond),
                          package.Text(t.fThird));
            break;
        case 5:
            std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u %u", t.fModule, t.fAddress, t.fByteCount,
                          t.fCompare, t.fFilter, t.fComparator, t.fMergeMask, t.fFileIndex, t.fBlockNumber);
            break;
        case 7:
            std::snprintf(line, sizeof line, "%u %u %u", t.fCompare, t.fFilter, t.fComparator);
            break;
        case 8:
            std::snprintf(line, sizeof line, "%u %u", t.fModule, t.fAddress);
            break;
        default:
            // A type without a form of its own still gets a line, so the numbering of the tests
            // stays visible in the output.
            std::snprintf(line, sizeof line, "-");
            break;
        }
        add(text + line);
    }
    for (uint32_t n = 0; n < package.Files().size(); ++n) {
        const sQPKFile& f = package.Files()[n];
        std::snprintf(line, sizeof line, "file %u %u %u %u %s", n, f.fModule, f.fType, f.fTotalSize,
                      package.Text(f.fDescription));
        add(line);
        for (const sQPKBlock* b : package.Chain(n)) {
            // The first data byte shows that fData leads to the right place in the deciphered
            // buffer, not merely that the number matches. A block of length 0 has no byte to look
            // up, and its offset may lie at the very end of the buffer, so it prints a dash.
            const std::string first = b->fLength ? std::to_string(package.Bytes()[b->fData]) : "-";
            std::snprintf(line, sizeof line, "block %u %u %u %u %s", n, b->fStart, b->fLength, b->fData, first.c_str());
            add(line);
        }
    }
    return out;
}

// A temporary folder that lives as long as the object: the constructor makes it and the destructor
// removes it with whatever was written into it, also when an assertion leaves the test early.
class CPackageFolder {
public:
    CPackageFolder()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal. If the folder cannot be made the path stays empty, which
        // a test can see through Path().
        char pattern[] = "/tmp/zr-qpk-XXXXXX";
        fPath = mkdtemp(pattern) ? pattern : "";
    }
    ~CPackageFolder()
    {
        // With an error code passed in, a failed removal is reported there and ignored instead of
        // being thrown out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(fPath, error);
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = fPath + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the path is returned. Writing the same name again replaces the earlier
        // content.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

}   // namespace

// Reading a package of each version through a file, and the refusals before the check.
TEST(QPKPackageRead, VersionsIdentifierAndEmptyFiles)
{
    const CPackageFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    std::vector<uint8_t> wrongIdentifier = Sample(7, eDamage::kWrongIdentifier);
    struct sCase {
        const char* fName;
        std::vector<uint8_t> fBytes;
        eResult fResult;
        // Whether the log must report deciphering. Version 3 is stored plain, versions 4 to 7 are
        // enciphered, and version 8 is refused before it gets that far.
        bool fDeciphered;
        // Whether the package must have an element table, which begins with version 5.
        bool fSequences;
    } cases[] = {
        {"version 3", Sample(3), eResult::kRead, false, false},
        {"version 4", Sample(4), eResult::kRead, true, false},
        {"version 5", Sample(5), eResult::kRead, true, true},
        {"version 6", Sample(6), eResult::kRead, true, true},
        {"version 7", Sample(7), eResult::kRead, true, true},
        {"version 8", Sample(8), eResult::kWrongVersion, false, false},
        {"wrong identifier", wrongIdentifier, eResult::kWrongIdentifier, false, false},
        {"empty", {}, eResult::kReadFailed, false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        // Each case overwrites the same file; the empty case leaves it with no bytes at all, which
        // opens but cannot be read.
        const CFileSpec file(folder.Write("package.qpk", c.fBytes).c_str());
        CQPKPackage package;
        gLines.clear();
        EXPECT_EQ(package.Read(file, &Collect), c.fResult);
        EXPECT_EQ(package.IsRead(), c.fResult == eResult::kRead);
        EXPECT_EQ(Logged("File decrypted!"), c.fDeciphered) << LogText();
        EXPECT_EQ(Logged("Incorrect file identifier!"), c.fResult == eResult::kWrongIdentifier);
        // The identifier is judged before the version, so a version 8 package is logged as having
        // a correct identifier and is refused all the same. The empty file gets neither identifier
        // line.
        EXPECT_EQ(Logged("Correct file identifier!"),
                  c.fResult == eResult::kRead || c.fResult == eResult::kWrongVersion);
        if (c.fResult == eResult::kRead) {
            EXPECT_EQ(package.HasSequences(), c.fSequences);
            EXPECT_EQ(package.Elements().empty(), !c.fSequences);
            EXPECT_TRUE(Logged("The QPK was created: 2026-03-14 at 09:27"));
            EXPECT_TRUE(Logged("Number: 4711, Version: 203"));
            EXPECT_STREQ(package.Name(), "Body firmware 2.03");
            EXPECT_EQ(package.Files().size(), 3u);
            // The lines of the read are dropped so that the exact comparison below sees only what
            // LogNameAndDescription writes.
            gLines.clear();
            package.LogNameAndDescription(&Collect);
            EXPECT_EQ(LogText(), "Name: Body firmware 2.03\nDescription: Main module flash, EEPROM calibration "
                                 "and a self test\n");
        }
    }
    EXPECT_STREQ(CQPKPackage::FailureText(eResult::kWrongVersion),
                 "Incorrect file version!. Please use the lastest version of Keldorune.");
    EXPECT_STREQ(CQPKPackage::FailureKey(eResult::kReadFailed), "Ostra1FirmwareInfo#43");

    CQPKPackage package;
    // A file that cannot be opened must leave the log empty, which shows only if the lines of the
    // last case are gone.
    gLines.clear();
    EXPECT_EQ(package.Read(CFileSpec((folder.Path() + "/missing.qpk").c_str()), &Collect), eResult::kOpenFailed);
    EXPECT_STREQ(CQPKPackage::FailureText(eResult::kOpenFailed), "Failed to open the file!");
    EXPECT_TRUE(gLines.empty());
    // A version 3 package is stored as it is made: the buffer is the file.
    ASSERT_EQ(ReadPackage(package, Sample(3)), eResult::kRead);
    // The version 3 bytes must come through unchanged, which also requires the generator to make
    // the same bytes on both calls.
    EXPECT_EQ(package.Bytes(), Sample(3));
}

// The key stream: nothing to do for 12 bytes or less; a minute's difference changes every
// enciphered byte; versions 5 and 6 differ in the descriptor alone.
TEST(QPKPackageRead, Deciphering)
{
    const std::vector<uint8_t> whole = Sample(7);
    // These twelve bytes come from an enciphered package, yet they hold the identifier and version
    // in the clear: the read below gets past both and fails only on the length of the header.
    std::vector<uint8_t> twelve(whole.begin(), whole.begin() + 12);
    const std::vector<uint8_t> plain = twelve;
    CQPKPackage::Decipher(twelve.data(), twelve.size());
    EXPECT_EQ(twelve, plain);
    CQPKPackage package;
    EXPECT_EQ(ReadPackage(package, twelve), eResult::kDamaged);
    EXPECT_TRUE(Logged("the header at offset 0 needs 36 bytes, the file has 12")) << LogText();

    QPKGenerator::sPackage early = QPKGenerator::SamplePackage(7);
    QPKGenerator::sPackage late = early;
    // The two packages differ in nothing but the minute, so any difference in the bytes after the
    // header's plain start comes from the key stream.
    late.fMinute = uint8_t(early.fMinute + 1);
    const std::vector<uint8_t> a = QPKGenerator::MakePackage(early), b = QPKGenerator::MakePackage(late);
    ASSERT_EQ(a.size(), b.size());
    // Bytes 0 to 10 must agree and those from 12 on must all differ. Byte 11 is left out of both
    // comparisons.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 11, b.begin()));
    size_t same = 0;
    // Each comparison adds 1 where the bytes are equal, so a single position with the same value
    // in both packages fails the test.
    for (size_t i = 12; i < a.size(); ++i)
        same += a[i] == b[i];
    EXPECT_EQ(same, 0u);

    CQPKPackage five, six;
    ASSERT_EQ(ReadPackage(five, Sample(5)), eResult::kRead);
    ASSERT_EQ(ReadPackage(six, Sample(6)), eResult::kRead);
    const std::vector<uint8_t>& p5 = five.Bytes();
    const std::vector<uint8_t>& p6 = six.Bytes();
    ASSERT_EQ(five.DescriptorOffset(), six.DescriptorOffset());
    // The descriptor is the last thing in the file, so the distance from here to the end is its
    // size: 16 bytes in version 5 and 24 in version 6.
    const uint32_t d = five.DescriptorOffset();
    EXPECT_EQ(p5.size() - d, 16u);
    EXPECT_EQ(p6.size() - d, 24u);
    // The comparison starts at byte 6 to leave out the version, which has to differ.
    EXPECT_TRUE(std::equal(p5.begin() + 6, p5.begin() + d, p6.begin() + 6));
    // The 8 additional bytes of version 6 stand at the front of its descriptor; the 16 after them
    // equal the whole descriptor of version 5.
    EXPECT_TRUE(std::equal(p5.begin() + d, p5.end(), p6.begin() + d + 8));
    // The first line of the description contains the version number, so both texts are compared
    // from their first newline on.
    EXPECT_EQ(Describe(five).substr(Describe(five).find('\n')), Describe(six).substr(Describe(six).find('\n')));
}

// The independent reader parses every generated package to the same element table, tests, files
// and chains.
TEST(QPKPackageRead, AgreesWithTheIndependentReader)
{
    const CPackageFolder folder;
    std::vector<std::vector<uint8_t>> packages;
    for (uint16_t version = 3; version <= 7; ++version)
        packages.push_back(Sample(version));
    QPKGenerator::sPackage other = QPKGenerator::SamplePackage(7);
    // The last minute of a year and the largest 32-bit number test the limits of the header
    // fields; a reader that took the number as signed would print -1.
    other.fYear = 2031;
    other.fMonth = 12;
    other.fDay = 31;
    other.fHour = 23;
    other.fMinute = 59;
    other.fNumber = 0xFFFFFFFF;
    other.fFiles[0].fBlocks.push_back({0xFFFFFFFF, {}});   // a block without data ends the chain
    packages.push_back(QPKGenerator::MakePackage(other));

    for (size_t n = 0; n < packages.size(); ++n) {
        SCOPED_TRACE(n);
        CQPKPackage package;
        ASSERT_EQ(ReadPackage(package, packages[n]), eResult::kRead) << LogText();
        const std::string path = folder.Write("p" + std::to_string(n) + ".qpk", packages[n]);
        // The path stands in single quotes in the command, which works because neither the folder
        // pattern nor the file names contain one.
        const sCommandResult python = RunCommand(std::string(kSystemPython) +
                                                 " '" ZR_QPK_READER "' '" ZR_PLACEHOLDER_CONSTANTS "' '" + path + "'");
        ASSERT_EQ(python.fStatus, 0) << python.fOutput;
        EXPECT_EQ(python.fOutput, Describe(package));
    }
}

// Every damage the generator makes is refused with one line naming the reference and its offset,
// and the refusal is shown as the read failure; the package keeps nothing of the file.
TEST(QPKPackageCheck, RefusesEveryDamage)
{
    struct sCase {
        eDamage fDamage;
        uint16_t fVersion;
        // A fragment of the expected refusal. Where an offset depends on the version or the
        // sample's layout, the fragment stops before it or starts after it.
        const char* fLine;
    } cases[] = {
        {eDamage::kTruncated, 7, "the header at offset 0 needs 36 bytes, the file has 30"},
        {eDamage::kOffsetPastEnd, 7, "the file list at offset"},
        {eDamage::kOffsetPastEnd, 3, "the file list at offset"},
        {eDamage::kUnterminatedText, 7, "the package name text at offset"},
        {eDamage::kUnterminatedText, 4, "the package name text at offset"},
        {eDamage::kElementIndexPastHighest, 7, "element 0 at offset"},
        {eDamage::kSequenceStartOutOfRange, 5, "the upgrade sequence starts at index 19"},
        {eDamage::kUnknownElementType, 6, "has the unknown type 9"},
        {eDamage::kTestIndexPastList, 7, "names test 9 of a list of 9"},
        {eDamage::kFileIndexPastList, 7, "names file 3 of a list of 3"},
        {eDamage::kRecordPastEnd, 7, "the record of test 8 (type 8"},
        {eDamage::kRecordPastEnd, 3, "the record of test 3 (type 3"},
        {eDamage::kTestCountPastEnd, 7, "the test list at offset"},
        {eDamage::kLoopingChain, 7, "the chain of file 0 loops back to the block record at offset"},
        {eDamage::kLoopingChain, 4, "the chain of file 0 loops back"},
        {eDamage::kBlockBeyondBuffer, 7, "the data of the block at offset"},
        {eDamage::kTestCommandLength4, 7, "of file 2 is 4 bytes long, not 3"},
        {eDamage::kReadoutPastBlock, 7, "reads 9 bytes into the block at offset"},
        {eDamage::kReadoutBlockPastChain, 7, "names block 2 of file 1, past the end of its chain"},
        {eDamage::kUnperformedTest, 7, "names test 3 of type 6, which the upgrade does not perform"},
        {eDamage::kUnperformedTest, 4, "test 3 (entry at offset"},
        {eDamage::kUnknownFileType, 7, "names file 0 of the unknown type 3"},
        {eDamage::kUnknownFileType, 3, "file 0 (entry at offset"},
    };
    for (const sCase& c : cases) {
        const char* name = "?";
        // The lookup only supplies a readable name for the trace; a damage the generator does not
        // list shows as a question mark.
        for (const QPKGenerator::sDamageName& damage : QPKGenerator::DamageNames())
            if (damage.fDamage == c.fDamage)
                name = damage.fName;
        SCOPED_TRACE(std::string(name) + " version " + std::to_string(c.fVersion));
        CQPKPackage package;
        EXPECT_EQ(ReadPackage(package, Sample(c.fVersion, c.fDamage)), eResult::kDamaged);
        int refusals = 0;
        // Searching backwards from position 0 can match only at the start of the line, so this
        // counts the lines that begin with the prefix. Exactly one is expected, so the check has
        // to stop at the first bad reference it finds.
        for (const std::string& line : gLines)
            refusals += line.rfind("Damaged package: ", 0) == 0;
        EXPECT_EQ(refusals, 1) << LogText();
        EXPECT_TRUE(Logged(c.fLine)) << LogText();
        // The creation line belongs to a successful read, so the check must refuse the package
        // before that line is logged.
        EXPECT_FALSE(Logged("The QPK was created"));
        EXPECT_FALSE(package.IsRead());
        EXPECT_TRUE(package.Bytes().empty() && package.Tests().empty() && package.Files().empty());
        EXPECT_STREQ(CQPKPackage::FailureKey(eResult::kDamaged), "Ostra1FirmwareInfo#43");
    }
}

// What only one path would meet: the test sequence keeps its run-time refusals, the upgrade path
// may not meet what its runner does not perform; blocks shared between chains are no loop.
TEST(QPKPackageCheck, PathsAndSharedBlocks)
{
    // A ModTest on the test sequence is refused when that sequence runs, not when it is read.
    QPKGenerator::sPackage package = QPKGenerator::SamplePackage(7);
    package.fElements[17].fParameter = 0;
    // The same object takes every read of this test, so a successful read must fully replace what
    // the previous one left, and a refused one must not spoil the next.
    CQPKPackage read;
    EXPECT_EQ(ReadPackage(read, QPKGenerator::MakePackage(package)), eResult::kRead) << LogText();
    // A camera-model test on no path at all is no refusal either.
    package = QPKGenerator::SamplePackage(7);
    package.fElements[5].fParameter = 6;   // the info message element now names the model test
    package.fElements[4].fNext = 6;        // ... and nothing leads to it any more
    EXPECT_EQ(ReadPackage(read, QPKGenerator::MakePackage(package)), eResult::kRead) << LogText();
    // The same element reached through a false branch is refused.
    package.fElements[4].fNextFalse = 5;
    // The changes made above still hold: element 5 names the model test and the true branch of
    // element 4 passes it by. The false branch is therefore the only new way in, and it alone
    // turns the accepted package into a refused one.
    EXPECT_EQ(ReadPackage(read, QPKGenerator::MakePackage(package)), eResult::kDamaged);
    EXPECT_TRUE(Logged("element 5 at offset")) << LogText();

    // Two files whose chains meet share the blocks from there; the chains stay whole.
    std::vector<uint8_t> bytes = Sample(3);
    // Version 3 is stored plain, so offsets in the read package are also offsets in these bytes,
    // and they can be patched without the key stream.
    ASSERT_EQ(ReadPackage(read, bytes), eResult::kRead);
    const std::vector<const sQPKBlock*> flash = read.Chain(0);
    ASSERT_EQ(flash.size(), 3u);
    // The list starts with one byte, followed by entries of 14 bytes, so this skips the byte and
    // the entry of file 0.
    const uint32_t entry = read.FileListOffset() + 1 + 14;   // file 1
    // The four bytes at offset 10 of an entry locate the first block record of its chain, low byte
    // first. File 1 now starts at the second of file 0's three blocks, which leaves it a chain of
    // two.
    for (int i = 0; i < 4; ++i)
        bytes[entry + 10 + i] = uint8_t(flash[1]->fRecord >> (8 * i));
    ASSERT_EQ(ReadPackage(read, bytes), eResult::kRead) << LogText();
    ASSERT_EQ(read.Chain(1).size(), 2u);
    // Pointers are compared, not contents: both chains must lead to the same record. Block 1 of
    // file 1 is then block 2 of file 0, and asking for block 2 of file 1 runs past the end and
    // gives null.
    EXPECT_EQ(read.Chain(1)[0], read.Chain(0)[1]);
    EXPECT_EQ(read.BlockOf(1, 1), read.Chain(0)[2]);
    EXPECT_EQ(read.BlockOf(1, 2), nullptr);
}

// References of the header and the descriptor patched into a sound package (deciphered, patched,
// enciphered again): the descriptor, the element table and its size, and a test-sequence start.
TEST(QPKPackageCheck, DescriptorReferences)
{
    // This package supplies the deciphered bytes that every case starts from, and the offsets at
    // which they are patched.
    CQPKPackage sound;
    ASSERT_EQ(ReadPackage(sound, Sample(7)), eResult::kRead);
    const uint32_t size = uint32_t(sound.Bytes().size());
    // The first 8 bytes of the descriptor are skipped. After them come three 4-byte offsets, for
    // the name at 0, the description at 4 and the element table at 8, then two 2-byte starts, with
    // the test sequence's at 14.
    const uint32_t fields = sound.DescriptorOffset() + 8;   // name, description, table, starts
    // Writes the low byte first: 0xFEFF with a width of 2 is stored as FF FE.
    auto put = [](std::vector<uint8_t>& bytes, uint32_t at, uint32_t value, int width) {
        for (int i = 0; i < width; ++i)
            bytes[at + i] = uint8_t(value >> (8 * i));
    };
    struct sCase {
        uint32_t fAt;
        // The values sit just past a limit. The file has 930 bytes, so a 24-byte descriptor at 930
        // - 23 = 907 lacks one byte, a table at 929 has no room for its 2-byte highest index, and
        // a text at 930 starts right after the last byte. A highest index of 0xFFFF means 65536
        // elements, since counting starts at 0.
        uint32_t fValue;
        int fWidth;
        // The messages contain offsets worked out from the sample's size, so a change to the
        // sample package's contents means adjusting them.
        const char* fLine;
    } cases[] = {
        {20, size - 23, 4, "the sequence descriptor at offset 907 (24 bytes) lies outside"},
        {fields + 8, size - 1, 4, "the element table at offset 929 lies outside"},
        {sound.ElementTableOffset(), 0xFFFF, 2, "with 65536 elements runs past the end"},
        {fields + 14, 0xFEFF, 2, "the test sequence starts at index 65279"},
        {fields + 4, size, 4, "the description text at offset 930"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fLine);
        // Each case patches its own copy, so the damages do not add up.
        std::vector<uint8_t> bytes = sound.Bytes();
        put(bytes, c.fAt, c.fValue, c.fWidth);
        // Reading a version 7 package deciphers it, so the patched bytes have to be enciphered
        // first or the read would scramble them. All patches lie beyond the first 12 bytes, which
        // the key stream leaves alone.
        QPKGenerator::ApplyKeyStream(bytes);
        CQPKPackage package;
        EXPECT_EQ(ReadPackage(package, bytes), eResult::kDamaged);
        EXPECT_TRUE(Logged(c.fLine)) << LogText();
    }
}
