/*
 * Serialises a package description into a little-endian file, optionally with one chosen damage.
 * MakePackage first lets Damaged change the description, then writes header, texts, tables and
 * records into a growing buffer, patching each offset once its target has a place. Damages that a
 * description cannot express are patched into the finished bytes, and the key stream goes over the
 * result last. SamplePackage supplies a description whose tests, files and sequence elements refer
 * to each other by index, so their order matters.
 */
#include "UQPKGenerator.h"

#include "UPlaceholderConstants.h"

#include <algorithm>

namespace QPKGenerator {
namespace {

// Covers the fixed fields up to the file list offset at 32, which takes four bytes.
constexpr size_t kHeaderSize = 36;

// Little-endian writing into a growing file, with patching of offsets once they are known.
class CWriter {
public:
    uint32_t Size() const { return uint32_t(fBytes.size()); }
    // Appends n zero bytes and returns the offset of the first. Callers keep offsets rather than
    // pointers, because later growth may move the buffer.
    uint32_t Reserve(size_t n)
    {
        const uint32_t at = Size();
        fBytes.resize(fBytes.size() + n, 0);
        return at;
    }
    // Stores the low byte only, which lets Put16 and Put32 pass their values on unmasked. An
    // offset beyond the reserved bytes throws instead of growing the file.
    void Put8(uint32_t at, uint32_t value) { fBytes.at(at) = uint8_t(value); }
    void Put16(uint32_t at, uint32_t value)
    {
        Put8(at, value);
        Put8(at + 1, value >> 8);
    }
    void Put32(uint32_t at, uint32_t value)
    {
        Put16(at, value);
        Put16(at + 2, value >> 16);
    }
    uint32_t Text(const std::string& text)
    {
        // The extra byte stays zero from Reserve and ends the text.
        const uint32_t at = Reserve(text.size() + 1);
        std::copy(text.begin(), text.end(), fBytes.begin() + at);
        return at;
    }
    uint32_t Bytes(const std::vector<uint8_t>& data)
    {
        const uint32_t at = Reserve(data.size());
        std::copy(data.begin(), data.end(), fBytes.begin() + at);
        return at;
    }
    std::vector<uint8_t>& Data() { return fBytes; }

private:
    std::vector<uint8_t> fBytes;
};

// The record of a test, its texts after it.
void WriteTest(CWriter& out, uint32_t entry, const sTest& test)
{
    // Bytes per record for types 0 to 8; each must match the last field written in its case below.
    // Type 0 ends with a 4-byte offset at 15, hence 19.
    static constexpr uint32_t kRecordSizes[9] = {19, 9, 7, 4, 12, 24, 4, 9, 5};
    const uint32_t size = test.fType < 9 ? kRecordSizes[test.fType] : 4;
    // The whole record is reserved before any text is added, so its fields stay together and the
    // texts follow it.
    const uint32_t r = out.Reserve(size);
    // A list entry is five bytes: the type, then the offset of the record.
    out.Put8(entry, test.fType);
    out.Put32(entry + 1, r);
    switch (test.fType) {
    case 0:
        out.Put8(r, test.fModule);
        out.Put8(r + 1, test.fCommand);
        for (int i = 0; i < 3; ++i)
            out.Put8(r + 2 + i, test.fParameters[i]);
        out.Put32(r + 5, test.fCompare);
        out.Put32(r + 9, test.fFilter);
        out.Put8(r + 13, test.fComparator);
        out.Put8(r + 14, test.fAction);
        out.Put32(r + 15, out.Text(test.fQuestion));
        break;
    case 1:
        out.Put32(r, out.Text(test.fText));
        out.Put8(r + 4, test.fAction);
        out.Put32(r + 5, out.Text(test.fQuestion));
        break;
    case 2:
        // Unlike in types 0, 5 and 7, compare value and filter take one byte each here, so only
        // their low eight bits are kept.
        out.Put8(r, test.fCompare);
        out.Put8(r + 1, test.fFilter);
        out.Put8(r + 2, test.fAction);
        out.Put32(r + 3, out.Text(test.fQuestion));
        break;
    case 4:
        out.Put32(r, out.Text(test.fText));
        out.Put32(r + 4, out.Text(test.fSecond));
        out.Put32(r + 8, out.Text(test.fThird));
        break;
    case 5:
        out.Put8(r, test.fModule);
        out.Put32(r + 1, test.fAddress);
        out.Put32(r + 5, test.fByteCount);
        out.Put32(r + 9, test.fCompare);
        out.Put32(r + 13, test.fFilter);
        out.Put8(r + 17, test.fComparator);
        out.Put32(r + 18, test.fMergeMask);
        out.Put8(r + 22, test.fFileIndex);
        out.Put8(r + 23, test.fBlockNumber);
        break;
    case 7:
        out.Put32(r, test.fCompare);
        out.Put32(r + 4, test.fFilter);
        out.Put8(r + 8, test.fComparator);
        break;
    case 8:
        out.Put8(r, test.fModule);
        out.Put32(r + 1, test.fAddress);
        break;
    default:   // 3 info message, 6 camera model, and any other type: one text
        out.Put32(r, out.Text(test.fText));
        break;
    }
}

// The package as the damage changes it before it is laid out.
sPackage Damaged(sPackage package)
{
    // One past the highest element index, so the smallest index that is out of range.
    const uint16_t next = uint16_t(package.fElements.size());   // H + 1
    // Points into the local copy of the package, so a change through it reaches the returned
    // package and not the caller's. Null when no element has the type, which leaves the package
    // undamaged.
    auto firstElement = [&](uint8_t type) -> sElement* {
        for (sElement& element : package.fElements)
            if (element.fType == type)
                return &element;
        return nullptr;
    };
    auto firstTest = [&](uint8_t type) -> sTest* {
        for (sTest& test : package.fTests)
            if (test.fType == type)
                return &test;
        return nullptr;
    };
    switch (package.fDamage) {
    case eDamage::kElementIndexPastHighest:
        if (!package.fElements.empty())
            package.fElements[0].fNext = next;
        break;
    case eDamage::kSequenceStartOutOfRange:
        package.fUpgradeStart = next;
        break;
    case eDamage::kUnknownElementType:
        if (!package.fElements.empty())
            package.fElements[0].fType = 9;
        break;
    // The number of tests is the first index past the list; the file case below works the same
    // way.
    case eDamage::kTestIndexPastList:
        if (sElement* element = firstElement(0))
            element->fParameter = uint8_t(package.fTests.size());
        break;
    case eDamage::kFileIndexPastList:
        if (sElement* element = firstElement(1))
            element->fParameter = uint8_t(package.fFiles.size());
        break;
    case eDamage::kTestCommandLength4:
        for (sFile& file : package.fFiles)
            if (file.fType == 2 && !file.fBlocks.empty()) {
                // One more byte makes the sample's 3-byte command 4 bytes long. Only the first
                // file of type 2 that has blocks is changed.
                file.fBlocks[0].fData.push_back(0);
                break;
            }
        break;
    case eDamage::kReadoutPastBlock:
    case eDamage::kReadoutBlockPastChain:
        // Needs a test of type 5 with a valid file index, so the samples below version 5 stay as
        // they are.
        if (sTest* test = firstTest(5); test && test->fFileIndex < package.fFiles.size()) {
            const sFile& file = package.fFiles[test->fFileIndex];
            // Block numbers count from 0, so the number of blocks is the first one past the chain.
            // The other damage asks for one byte more than the block holds: 9 for the sample's
            // 8-byte block.
            if (package.fDamage == eDamage::kReadoutBlockPastChain)
                test->fBlockNumber = uint8_t(file.fBlocks.size());
            else if (test->fBlockNumber < file.fBlocks.size())
                test->fByteCount = uint32_t(file.fBlocks[test->fBlockNumber].fData.size()) + 1;
        }
        break;
    case eDamage::kUnperformedTest:
        // The info message becomes a camera-model test, which the upgrade runner does not perform.
        if (sTest* test = firstTest(3))
            test->fType = 6;
        break;
    case eDamage::kUnknownFileType:
        if (!package.fFiles.empty())
            package.fFiles[0].fType = 3;
        break;
    // The other kinds depend on offsets or on the file's length, and MakePackage handles them
    // after the layout.
    default:
        break;
    }
    return package;
}

sTest Test(uint8_t type)
{
    sTest test;
    test.fType = type;
    return test;
}

// Gives repeatable data that differs by seed: seed 1 yields 1, 8, 15 and so on, wrapping at 256.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(seed + 7 * i);
    return data;
}

}   // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The command line uses the same list for its help and for the lookup, so a kind missing
// here cannot be chosen there.
const std::vector<sDamageName>& DamageNames()
{
    static const std::vector<sDamageName> names = {
        {eDamage::kNone, "none"},
        {eDamage::kWrongIdentifier, "wrong-identifier"},
        {eDamage::kTruncated, "truncated"},
        {eDamage::kOffsetPastEnd, "offset-past-end"},
        {eDamage::kUnterminatedText, "unterminated-text"},
        {eDamage::kElementIndexPastHighest, "element-index-past-highest"},
        {eDamage::kSequenceStartOutOfRange, "sequence-start-out-of-range"},
        {eDamage::kUnknownElementType, "unknown-element-type"},
        {eDamage::kTestIndexPastList, "test-index-past-list"},
        {eDamage::kFileIndexPastList, "file-index-past-list"},
        {eDamage::kRecordPastEnd, "record-past-end"},
        {eDamage::kTestCountPastEnd, "test-count-past-end"},
        {eDamage::kLoopingChain, "looping-chain"},
        {eDamage::kBlockBeyondBuffer, "block-beyond-buffer"},
        {eDamage::kTestCommandLength4, "test-command-length-4"},
        {eDamage::kReadoutPastBlock, "readout-past-block"},
        {eDamage::kReadoutBlockPastChain, "readout-block-past-chain"},
        {eDamage::kUnperformedTest, "unperformed-test"},
        {eDamage::kUnknownFileType, "unknown-file-type"},
    };
    return names;
}

// Versions below 5 get four tests and no elements; from 5 on the other test types and the
// sequences are added.
sPackage SamplePackage(uint16_t version)
{
    sPackage package;
    package.fVersion = version;
    package.fNumber = 4711;
    package.fPackageVersion = 203;
    package.fName = "Body firmware 2.03";
    package.fDescription = "Main module flash, EEPROM calibration and a self test";

    sTest modTest = Test(0);
    modTest.fCommand = 0x21;
    modTest.fParameters[0] = 1;
    modTest.fParameters[1] = 2;
    modTest.fParameters[2] = 3;
    modTest.fCompare = 0x000203;
    modTest.fFilter = 0x00FFFF;
    modTest.fComparator = 1;
    modTest.fAction = 2;
    modTest.fQuestion = "The main module did not pass its self test. Continue?";
    sTest serial = Test(1);
    serial.fText = "QB123456";
    serial.fAction = 1;
    serial.fQuestion = "The serial number differs. Continue?";
    sTest attached = Test(2);
    attached.fCompare = 0x10;
    attached.fFilter = 0xF0;
    attached.fAction = 3;
    attached.fQuestion = "Attach the grip and try again?";
    sTest info = Test(3);
    info.fText = "Keep the camera body switched on.";
    package.fTests = {modTest, serial, attached, info};
    // Appended in type order, so that in this sample a test's index equals its type. The elements
    // below refer to tests by that index.
    if (version >= 5) {
        sTest question = Test(4);
        question.fText = "Update|the body now?";
        question.fSecond = "Update";
        question.fThird = "Later";
        sTest readout = Test(5);
        readout.fModule = 0x84;
        readout.fAddress = 0x120;
        readout.fByteCount = 8;
        readout.fCompare = 0x55;
        readout.fFilter = 0xFF;
        readout.fComparator = 0;
        readout.fMergeMask = 0xFFFFFFFF;
        // File 1 is the EEPROM file and its block 1 starts at 0x120 with 8 bytes, which matches
        // the address and byte count above. Change them together.
        readout.fFileIndex = 1;
        readout.fBlockNumber = 1;
        sTest model = Test(6);
        model.fText = "Body-645";
        sTest firmware = Test(7);
        firmware.fCompare = 0x020300;
        firmware.fFilter = 0xFFFF00;
        firmware.fComparator = 3;
        sTest boot = Test(8);
        boot.fModule = 0x84;
        boot.fAddress = 0x7F000;
        for (const sTest& test : {question, readout, model, firmware, boot})
            package.fTests.push_back(test);
    }

    sFile flash;
    flash.fType = 0;
    flash.fDescription = "Main module flash";
    flash.fBlocks = {{0x10000, Pattern(40, 1)}, {0x20000, Pattern(24, 2)}, {0x30000, Pattern(9, 3)}};
    sFile eeprom;
    eeprom.fType = 1;
    eeprom.fDescription = "Main module EEPROM";
    eeprom.fBlocks = {{0x100, Pattern(16, 4)}, {0x120, Pattern(8, 5)}};
    sFile commands;
    commands.fModule = 0x28;
    commands.fType = 2;
    commands.fDescription = "Clear the error log";
    // The order fixes the file numbers 0, 1 and 2 used by the elements of type 1 and by the
    // readout test.
    commands.fBlocks = {{0x41, {1, 0, 0}}, {0x42, {2, 3, 4}}, {0x43, {0, 0, 9}}};
    package.fFiles = {flash, eeprom, commands};

    if (version >= 5) {
        // Upgrade sequence from 0, test sequence from 17.
        package.fElements = {
            {5, 0, 1, 0xFF01},        // 0 activate and get mode
            {6, 1, 2, 0xFF02},        // 1 normal mode?
            {0, 0, 3, 0xFF03},        // 2 ModTest
            {0, 1, 4, 0xFF03},        // 3 serial number
            {0, 2, 5, 0xFF03},        // 4 attached module
            {0, 3, 6, 6},             // 5 info message
            {0, 4, 7, 0xFF04},        // 6 question
            {0, 5, 8, 8},             // 7 EEPROM readout
            {0, 8, 9, 9},             // 8 boot type
            {1, 0, 10, 0xFF05},       // 9 flash
            {1, 1, 11, 0xFF05},       // 10 EEPROM
            {1, 2, 12, 0xFF05},       // 11 test commands
            {2, 3, 13, 13},           // 12 set flag 3
            {4, 3, 14, 0xFF06},       // 13 test flag 3
            {3, 3, 15, 15},           // 14 clear flag 3
            {8, 10, 16, 16},          // 15 delay 100 ms
            {7, 0, 0xFF00, 0xFF07},   // 16 reset
            {0, 6, 18, 0xFF00},       // 17 camera model
            {0, 7, 0xFFFF, 0xFF00},   // 18 firmware version
        };
        package.fUpgradeStart = 0;
        package.fTestStart = 17;
    }
    return package;
}

// Works in place and undoes itself when applied again, since it is an XOR with a stream drawn from
// bytes that stay unchanged.
void ApplyKeyStream(std::vector<uint8_t>& bytes)
{
    // The first 12 bytes stay plain, so a shorter file has nothing to scramble.
    if (bytes.size() <= 12)
        return;
    // MakePackage stores month, day, hour and minute in these four bytes, so another minute gives
    // another stream. The month becomes the top byte.
    uint64_t state = uint64_t(bytes[8]) << 24 | uint64_t(bytes[9]) << 16 | uint64_t(bytes[10]) << 8 | bytes[11];
    for (size_t i = 12; i < bytes.size(); ++i) {
        // The state advances before its first use, and the low byte of each new state covers one
        // file byte.
        state = state * kQPKRandomMultiplier % kQPKRandomModulus;
        bytes[i] ^= uint8_t(state);
    }
}

std::vector<uint8_t> MakePackage(const sPackage& original)
{
    // The caller's package stays untouched. Everything below reads the changed copy, including its
    // counts and indices.
    const sPackage package = Damaged(original);
    // From version 5 on the file has an element table and a descriptor; before that the header
    // points at the name and description itself.
    const bool sequences = package.fVersion >= 5;
    CWriter out;
    out.Reserve(kHeaderSize);
    out.Put32(0, 'V' | 'Q' << 8 | 'L' << 16 | uint32_t('M') << 24);
    out.Put16(4, package.fVersion);
    out.Put16(6, package.fYear);
    out.Put8(8, package.fMonth);
    out.Put8(9, package.fDay);
    out.Put8(10, package.fHour);
    out.Put8(11, package.fMinute);
    out.Put32(12, package.fNumber);
    out.Put32(16, package.fPackageVersion);
    uint32_t nameAt = out.Text(package.fName);
    const uint32_t descriptionAt = out.Text(package.fDescription);

    uint32_t tableAt = 0;
    if (sequences) {
        tableAt = out.Reserve(2 + 6 * package.fElements.size());
        // Stores the highest index and not the count: the sample's 19 elements give 18, in a table
        // of 2 + 6 x 19 = 116 bytes.
        out.Put16(tableAt, uint32_t(package.fElements.size()) - 1);
        for (size_t n = 0; n < package.fElements.size(); ++n) {
            const sElement& element = package.fElements[n];
            const uint32_t at = tableAt + 2 + 6 * uint32_t(n);
            out.Put8(at, element.fType);
            out.Put8(at + 1, element.fParameter);
            out.Put16(at + 2, element.fNext);
            out.Put16(at + 4, element.fNextFalse);
        }
    }

    // Reserved as a whole before the first record, so that the entries lie side by side: nine
    // tests take 1 + 5 x 9 = 46 bytes, and the records and texts come after them.
    uint32_t testListAt = out.Reserve(1 + 5 * package.fTests.size());
    out.Put8(testListAt, uint32_t(package.fTests.size()));
    uint32_t lastRecordEntry = 0;
    for (size_t n = 0; n < package.fTests.size(); ++n) {
        // Ends up at the last test's entry, for the damage that moves its record. 0 means no
        // tests, since the header occupies that offset.
        lastRecordEntry = testListAt + 1 + 5 * uint32_t(n);
        WriteTest(out, lastRecordEntry, package.fTests[n]);
    }

    // Each file entry has 14 bytes: module, type, total data size, description offset and the
    // offset of the first block record.
    const uint32_t fileListAt = out.Reserve(1 + 14 * package.fFiles.size());
    out.Put8(fileListAt, uint32_t(package.fFiles.size()));
    uint32_t firstBlockOfFirstFile = 0, lastBlockOfFirstFile = 0;
    for (size_t n = 0; n < package.fFiles.size(); ++n) {
        const sFile& file = package.fFiles[n];
        const uint32_t entry = fileListAt + 1 + 14 * uint32_t(n);
        uint32_t total = 0;
        for (const sBlock& block : file.fBlocks)
            total += uint32_t(block.fData.size());
        out.Put8(entry, file.fModule);
        out.Put8(entry + 1, file.fType);
        out.Put32(entry + 2, total);
        out.Put32(entry + 6, out.Text(file.fDescription));
        uint32_t link = entry + 10;   // where the offset of the next block record goes
        for (const sBlock& block : file.fBlocks) {
            // Start, size, data offset and link, four bytes each. The record is reserved before
            // its data, so the data follows it.
            const uint32_t record = out.Reserve(16);
            out.Put32(link, record);
            out.Put32(record, block.fStart);
            out.Put32(record + 4, uint32_t(block.fData.size()));
            out.Put32(record + 8, out.Bytes(block.fData));
            // The next block's offset goes into this record. After the last block nobody fills the
            // link, and its zero ends the chain; a file without blocks keeps a zero in its entry.
            link = record + 12;
            if (n == 0) {
                if (!firstBlockOfFirstFile)
                    firstBlockOfFirstFile = record;
                lastBlockOfFirstFile = record;
            }
        }
    }

    // The descriptor comes last, so that packages of versions 5 and 6 differ in it alone.
    uint32_t descriptorAt = 0;
    if (sequences) {
        // From version 6 on eight zero bytes stand in front of the descriptor's fields. Every
        // later access has to add them, the damage to the name offset included.
        const uint32_t skipped = package.fVersion >= 6 ? 8 : 0;
        descriptorAt = out.Reserve(16 + skipped);
        out.Put32(descriptorAt + skipped, nameAt);
        out.Put32(descriptorAt + skipped + 4, descriptionAt);
        out.Put32(descriptorAt + skipped + 8, tableAt);
        out.Put16(descriptorAt + skipped + 12, package.fUpgradeStart);
        out.Put16(descriptorAt + skipped + 14, package.fTestStart);
        out.Put32(20, descriptorAt);
    } else {
        out.Put32(20, nameAt);
        out.Put32(24, descriptionAt);
    }
    // These two header fields have the same place in all versions, unlike the ones at 20 and 24.
    out.Put32(28, testListAt);
    out.Put32(32, fileListAt);

    // Patches the finished layout. This must come before the key stream, so that a reader that
    // removes the stream finds exactly the intended damage.
    switch (package.fDamage) {
    case eDamage::kWrongIdentifier:
        out.Put8(3, 'N');
        break;
    case eDamage::kOffsetPastEnd:
        // The file's size is the first offset that no longer lies within it.
        out.Put32(32, out.Size());
        break;
    case eDamage::kUnterminatedText: {
        // Twelve letters with no NUL at the very end of the file, so a reader looking for the end
        // of the text runs out of data. Nothing may be appended after them.
        const uint32_t at = out.Reserve(12);
        for (uint32_t i = 0; i < 12; ++i)
            out.Put8(at + i, 'A' + i);
        if (sequences)
            out.Put32(descriptorAt + (package.fVersion >= 6 ? 8 : 0), at);
        else
            out.Put32(20, at);
        break;
    }
    case eDamage::kRecordPastEnd:
        if (lastRecordEntry)
            out.Put32(lastRecordEntry + 1, out.Size() - 2);
        break;
    case eDamage::kTestCountPastEnd: {
        // A second test list at the very end, counting every test but holding two bytes of one.
        const uint32_t at = out.Reserve(3);
        out.Put8(at, uint32_t(package.fTests.size()));
        // The type byte of the first entry; the third byte stays zero and is all there is of its
        // record offset.
        out.Put8(at + 1, 3);
        out.Put32(28, at);
        break;
    }
    case eDamage::kLoopingChain:
        if (lastBlockOfFirstFile)
            out.Put32(lastBlockOfFirstFile + 12, firstBlockOfFirstFile);
        break;
    case eDamage::kBlockBeyondBuffer:
        if (firstBlockOfFirstFile)
            out.Put32(firstBlockOfFirstFile + 8, out.Size() - 1);
        break;
    default:
        break;
    }
    std::vector<uint8_t> bytes = std::move(out.Data());
    // Cuts within the 36-byte header: the test list offset at 28 loses its upper half and the file
    // list offset is gone.
    if (package.fDamage == eDamage::kTruncated)
        bytes.resize(30);
    // Version 3 stays plain throughout.
    if (package.fVersion >= 4)
        ApplyKeyStream(bytes);
    return bytes;
}

}   // namespace QPKGenerator
