/*
 * Loads a package file, checks its identifier and version, deciphers it where the version asks for
 * it, and turns its offset-linked tables into vectors linked by index. Read fetches the bytes and
 * hands them to ReadBytes, which stores them in the object before CCheck runs over them. CCheck
 * both proves the references and fills the elements, tests, files and blocks, so each of its steps
 * relies on what the earlier ones stored. A refusal clears the object again; only a package that
 * passed keeps its tables. Text, Chain and BlockOf then follow the stored offsets and indexes with
 * few checks of their own.
 */
#include "UQPKPackage.h"

#include "UFileReference.h"
#include "UStreamFactory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Does nothing without a log procedure, so callers need not test for one. A line longer than 511
// characters is cut off, not refused.
[[gnu::format(printf, 2, 3)]] void LogLine(tQPKLogProc log, const char* format, ...)
{
    if (!log)
        return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    log(line);
}

// A unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
// fclose.
struct sFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The size of a test's data record by its type; 0 for a type without a known record.
uint32_t RecordSize(uint8_t type)
{
    // Each size must reach the last byte that Record reads for the type: the first record ends
    // with a text offset at byte 15, so it needs 15 + 4 = 19 bytes. A new type needs both an entry
    // here and a case there.
    static constexpr uint32_t kSizes[9] = {19, 9, 7, 4, 12, 24, 4, 9, 5};
    return type < 9 ? kSizes[type] : 0;
}

}   // namespace

// The check of every reference of a deciphered package. Each step reads only what the steps
// before it proved to lie inside the buffer; the first refusal logs its line and ends the check.
class CQPKPackage::CCheck {
public:
    CCheck(CQPKPackage& package, tQPKLogProc log)
        : fPackage(package), fBytes(package.fBytes), fSize(package.fBytes.size()), fLog(log)
    {
    }

    // The order matters: the element table must be filled before the two lists compare element
    // parameters with their counts, Readouts needs both lists, and Performed indexes them without
    // further checks.
    bool Run() { return Header() && Sequences() && TestList() && FileList() && Readouts() && Performed(); }

private:
    // Subtracting from the size instead of adding to the offset leaves no sum that could wrap. In
    // a file of 100 bytes, offset 96 with length 4 fits, 97 with 4 does not, and offset 100 fits
    // only with length 0.
    bool Fits(uint64_t offset, uint64_t length) const { return offset <= fSize && length <= fSize - offset; }
    // These readers check no bounds; a Fits call must have covered the bytes first. Numbers are
    // stored low byte first, so the bytes 0x34 0x12 read as 0x1234.
    uint8_t U8(uint64_t at) const { return fBytes[at]; }
    uint16_t U16(uint64_t at) const { return uint16_t(fBytes[at] | fBytes[at + 1] << 8); }
    uint32_t U32(uint64_t at) const { return uint32_t(U16(at)) | uint32_t(U16(at + 2)) << 16; }

    // Always returns false, so a step can refuse and leave in one statement. The format attribute
    // counts the hidden object argument as the first, which makes the format string the second.
    [[gnu::format(printf, 2, 3)]] bool Fail(const char* format, ...)
    {
        if (fLog) {
            // At most 399 characters plus the 17 of the prefix stay below the 512 of LogLine's
            // buffer, so the second formatting cuts nothing more.
            char what[400];
            va_list arguments;
            va_start(arguments, format);
            std::vsnprintf(what, sizeof what, format, arguments);
            va_end(arguments);
            LogLine(fLog, "Damaged package: %s", what);
        }
        return false;
    }

    // A text whose offset is stored at `at`: it must end with a zero byte inside the file.
    bool TextAt(uint32_t at, const char* what, uint32_t& offset)
    {
        // The caller must have proved the four bytes at `at`. One comparison with the last zero
        // byte replaces a search: if that byte is at 900, a text at 900 is empty, one at 850 ends
        // at 900 or earlier, and one at 901 has no end.
        offset = U32(at);
        if (!fPackage.fHasZero || offset > fPackage.fLastZero)
            return Fail("the %s text at offset %u (stored at %u) does not end inside the file of %zu bytes", what,
                        offset, at, fSize);
        return true;
    }

    // An index that follows an element or starts a sequence: an element or an exit value.
    bool Index(uint16_t index) const { return index <= fPackage.fHighestIndex || index >= kFirstExit; }

    bool Header()
    {
        // The later steps read header fields up to byte 35 (the file list's offset at 32) without
        // checking again, so kHeaderSize must not be less than 36.
        if (fSize < kHeaderSize)
            return Fail("the header at offset 0 needs %u bytes, the file has %zu", kHeaderSize, fSize);
        return true;
    }

    bool Sequences()
    {
        CQPKPackage& p = fPackage;
        // Without sequences, bytes 20 and 24 hold the text offsets themselves. The element table
        // then stays empty, and the element loops of the later steps have nothing to do.
        if (!p.HasSequences())
            return TextAt(20, "package name", p.fName) && TextAt(24, "description", p.fDescription);
        p.fDescriptor = U32(20);
        // From version 6 on, eight more bytes stand before the fields used here. The fields take
        // 16 bytes: three offsets of four bytes and two start indexes of two.
        const uint32_t skipped = p.fVersion >= 6 ? 8 : 0;
        if (!Fits(p.fDescriptor, 16 + skipped))
            return Fail("the sequence descriptor at offset %u (%u bytes) lies outside the file of %zu bytes",
                        p.fDescriptor, 16 + skipped, fSize);
        const uint32_t d = p.fDescriptor + skipped;
        if (!TextAt(d, "package name", p.fName) || !TextAt(d + 4, "description", p.fDescription))
            return false;
        p.fElementTable = U32(d + 8);
        p.fUpgradeStart = U16(d + 12);
        p.fTestStart = U16(d + 14);
        const uint32_t table = p.fElementTable;
        if (!Fits(table, 2))
            return Fail("the element table at offset %u lies outside the file of %zu bytes", table, fSize);
        // The file stores the highest index, not the count: a stored 4 means five elements, which
        // take 30 bytes after this field. The table therefore has at least one element.
        p.fHighestIndex = U16(table);
        const uint64_t count = uint64_t(p.fHighestIndex) + 1;
        if (!Fits(uint64_t(table) + 2, 6 * count))
            return Fail("the element table at offset %u with %llu elements runs past the end of the file of %zu bytes",
                        table, static_cast<unsigned long long>(count), fSize);
        // A start may itself be an exit value; the sequence is then empty and Performed visits
        // nothing.
        if (!Index(p.fUpgradeStart))
            return Fail("the upgrade sequence starts at index %u (stored at offset %u), past the highest index %u",
                        p.fUpgradeStart, d + 12, p.fHighestIndex);
        if (!Index(p.fTestStart))
            return Fail("the test sequence starts at index %u (stored at offset %u), past the highest index %u",
                        p.fTestStart, d + 14, p.fHighestIndex);
        p.fElements.resize(count);
        for (uint32_t n = 0; n < count; ++n) {
            // An element takes six bytes behind the two-byte highest index: with the table at
            // 1000, element 3 lies at 1020.
            const uint32_t at = table + 2 + 6 * n;
            sQPKElement& element = p.fElements[n];
            element.fType = U8(at);
            element.fParameter = U8(at + 1);
            element.fNext = U16(at + 2);
            element.fNextFalse = U16(at + 4);
            if (element.fType > kElementDelay)
                return Fail("element %u at offset %u has the unknown type %u", n, at, element.fType);
            // Both ways on are checked whatever the element's type, because Performed follows both
            // and uses them as vector indexes.
            if (!Index(element.fNext) || !Index(element.fNextFalse))
                return Fail("element %u at offset %u goes on to index %u or %u, past the highest index %u", n, at,
                            element.fNext, element.fNextFalse, p.fHighestIndex);
        }
        return true;
    }

    bool TestList()
    {
        CQPKPackage& p = fPackage;
        p.fTestList = U32(28);
        if (!Fits(p.fTestList, 1))
            return Fail("the test list at offset %u lies outside the file of %zu bytes", p.fTestList, fSize);
        // The count is a single byte, followed by entries of five bytes: the type and the
        // four-byte offset of the record.
        const uint32_t count = U8(p.fTestList);
        if (!Fits(uint64_t(p.fTestList) + 1, 5 * uint64_t(count)))
            return Fail("the test list at offset %u with %u entries runs past the end of the file of %zu bytes",
                        p.fTestList, count, fSize);
        p.fTests.resize(count);
        for (uint32_t n = 0; n < count; ++n) {
            const uint32_t entry = p.fTestList + 1 + 5 * n;
            sQPKTest& test = p.fTests[n];
            test.fType = U8(entry);
            test.fRecord = U32(entry + 1);
            const uint32_t size = RecordSize(test.fType);
            if (size == 0)
                continue;   // no runner performs it; refused below where one would meet it
            // The whole record is proved here, because Record reads its fields without looking at
            // the file's size.
            if (!Fits(test.fRecord, size))
                return Fail("the record of test %u (type %u, entry at offset %u) at offset %u (%u bytes) lies outside "
                            "the file of %zu bytes",
                            n, test.fType, entry, test.fRecord, size, fSize);
            if (!Record(test))
                return false;
            // Set only once the record's fields are read and its texts proved; a test skipped
            // above keeps the default value.
            test.fLocated = true;
        }
        // The element table is read before this count is known, so the elements' test numbers can
        // be checked only now.
        for (const sQPKElement& element : p.fElements)
            if (element.fType == kElementTest && element.fParameter >= count)
                return Fail("element %u at offset %u names test %u of a list of %u", ElementIndex(element),
                            ElementOffset(element), element.fParameter, count);
        return true;
    }

    bool Record(sQPKTest& test)
    {
        // The caller has proved the record's bytes, so only the texts that it points to can still
        // refuse it. Types share the fields of sQPKTest: fCompare takes four bytes from one record
        // and a single byte from another.
        const uint32_t r = test.fRecord;
        switch (test.fType) {
        case kTestModTest:
            test.fModule = U8(r);
            test.fCommand = U8(r + 1);
            for (uint32_t i = 0; i < 3; ++i)
                test.fParameters[i] = U8(r + 2 + i);
            test.fCompare = U32(r + 5);
            test.fFilter = U32(r + 9);
            test.fComparator = U8(r + 13);
            test.fAction = U8(r + 14);
            return TextAt(r + 15, "ModTest question", test.fQuestion);
        // The action byte sits between the two text offsets, at 0 and 5, which makes the second
        // one unaligned; the byte-wise readers do not mind.
        case kTestSerialNumber:
            test.fAction = U8(r + 4);
            return TextAt(r, "serial number", test.fText) && TextAt(r + 5, "serial number question", test.fQuestion);
        case kTestAttachedModule:
            test.fCompare = U8(r);
            test.fFilter = U8(r + 1);
            test.fAction = U8(r + 2);
            return TextAt(r + 3, "attached module question", test.fQuestion);
        case kTestInfoMessage:
            return TextAt(r, "info message", test.fText);
        case kTestQuestion:
            return TextAt(r, "question", test.fText) && TextAt(r + 4, "question's second", test.fSecond) &&
                   TextAt(r + 8, "question's third", test.fThird);
        // Nothing is refused here: the file list is not read yet, so Readouts checks the target
        // file and block later.
        case kTestEepromReadout:
            test.fModule = U8(r);
            test.fAddress = U32(r + 1);
            test.fByteCount = U32(r + 5);
            test.fCompare = U32(r + 9);
            test.fFilter = U32(r + 13);
            test.fComparator = U8(r + 17);
            test.fMergeMask = U32(r + 18);
            test.fFileIndex = U8(r + 22);
            test.fBlockNumber = U8(r + 23);
            return true;
        case kTestCameraModel:
            return TextAt(r, "camera model", test.fText);
        case kTestFirmwareVersion:
            test.fCompare = U32(r);
            test.fFilter = U32(r + 4);
            test.fComparator = U8(r + 8);
            return true;
        case kTestBootType:
            test.fModule = U8(r);
            test.fAddress = U32(r + 1);
            return true;
        default:
            return true;
        }
    }

    bool FileList()
    {
        CQPKPackage& p = fPackage;
        p.fFileList = U32(32);
        if (!Fits(p.fFileList, 1))
            return Fail("the file list at offset %u lies outside the file of %zu bytes", p.fFileList, fSize);
        const uint32_t count = U8(p.fFileList);
        if (!Fits(uint64_t(p.fFileList) + 1, 14 * uint64_t(count)))
            return Fail("the file list at offset %u with %u entries runs past the end of the file of %zu bytes",
                        p.fFileList, count, fSize);
        p.fFiles.resize(count);
        for (uint32_t n = 0; n < count; ++n) {
            // An entry is 14 bytes: module, type, then four-byte values at 2 (size), 6
            // (description) and 10 (first block record). With the list at 500, entry 2 starts at
            // 529.
            const uint32_t entry = p.fFileList + 1 + 14 * n;
            sQPKFile& file = p.fFiles[n];
            file.fModule = U8(entry);
            file.fType = U8(entry + 1);
            file.fTotalSize = U32(entry + 2);
            file.fFirstRecord = U32(entry + 10);
            if (!TextAt(entry + 6, "file description", file.fDescription) || !Chain(n, entry, file))
                return false;
            // Chain has just proved that this walk ends. It also covers blocks joined from an
            // earlier file's chain, so a shared block must meet the length rule too.
            if (file.fType == kFileTestCommands)
                for (uint32_t b = file.fFirstBlock; b != kNoBlock; b = p.fBlocks[b].fNext)
                    if (p.fBlocks[b].fLength != 3)
                        return Fail("the test command block at offset %u of file %u is %u bytes long, not 3",
                                    p.fBlocks[b].fRecord, n, p.fBlocks[b].fLength);
        }
        for (const sQPKElement& element : p.fElements)
            if (element.fType == kElementFile && element.fParameter >= count)
                return Fail("element %u at offset %u names file %u of a list of %u", ElementIndex(element),
                            ElementOffset(element), element.fParameter, count);
        return true;
    }

    // Follows the file's chain. Blocks are shared between files by their record offset: a walk
    // that meets a block of an earlier walk joins its (finished) chain, one that meets a block of
    // its own has found a loop. A sound package's records do not overlap, so it holds no more
    // blocks than its size over 16; more means overlapping records and is refused, which bounds
    // the time and memory of the walks by the file's size.
    bool Chain(uint32_t fileIndex, uint32_t entry, sQPKFile& file)
    {
        CQPKPackage& p = fPackage;
        // Each file walks under its own number, which its new blocks keep; this tells a block of
        // this walk from one of an earlier file.
        const uint32_t walk = fileIndex + 1;
        // A record takes 16 bytes, so a file of 160 bytes can hold at most ten that do not
        // overlap.
        const size_t limit = fSize / 16;
        uint32_t previous = kNoBlock;   // the block whose next link is being followed
        // Stores the index where the chain came from: in the file entry for its first block,
        // otherwise in the block before. It works with indexes because push_back may move the
        // blocks in memory.
        auto link = [&](uint32_t index) {
            (previous == kNoBlock ? file.fFirstBlock : p.fBlocks[previous].fNext) = index;
        };
        uint32_t offset = file.fFirstRecord;
        // Used only for the refusal lines: the place in the file that holds the offset being
        // followed.
        uint32_t linkAt = entry + 10;
        for (;;) {
            // Joining is sound because a failed walk ends the whole check, so any earlier chain is
            // complete. If file 0 has records 100 and 200 and file 1 goes from 300 to 200, file 1
            // adds one block, links it to the existing one and stops.
            if (const auto known = p.fBlockAt.find(offset); known != p.fBlockAt.end()) {
                if (p.fBlocks[known->second].fWalk == walk)
                    return Fail("the chain of file %u loops back to the block record at offset %u (linked at %u)",
                                fileIndex, offset, linkAt);
                link(known->second);
                return true;
            }
            if (!Fits(offset, 16))
                return Fail(
                    "the block record of file %u at offset %u (linked at %u) lies outside the file of %zu bytes",
                    fileIndex, offset, linkAt, fSize);
            if (p.fBlocks.size() >= limit)
                return Fail("the block record of file %u at offset %u (linked at %u) is one more than a file of %zu "
                            "bytes holds",
                            fileIndex, offset, linkAt, fSize);
            sQPKBlock block;
            block.fRecord = offset;
            block.fStart = U32(offset);
            block.fLength = U32(offset + 4);
            block.fData = U32(offset + 8);
            block.fNextRecord = U32(offset + 12);
            block.fNext = kNoBlock;
            block.fWalk = walk;
            if (!Fits(block.fData, block.fLength))
                return Fail("the data of the block at offset %u of file %u (%u bytes at %u) lies outside the file of "
                            "%zu bytes",
                            offset, fileIndex, block.fLength, block.fData, fSize);
            // Taken before push_back, while the size still equals the index that the new block
            // will get.
            const uint32_t index = uint32_t(p.fBlocks.size());
            p.fBlocks.push_back(block);
            p.fBlockAt.emplace(offset, index);
            link(index);
            // Zero ends a chain only as a next link. A first record offset of 0 is followed like
            // any other, so each accepted file has at least one block.
            if (block.fNextRecord == 0)
                return true;
            previous = index;
            linkAt = offset + 12;
            offset = block.fNextRecord;
        }
    }

    // An EEPROM readout writes what it reads into its target block: the block must be there and
    // hold the bytes.
    bool Readouts()
    {
        CQPKPackage& p = fPackage;
        // Goes through the whole test list, including tests that no element names.
        for (uint32_t n = 0; n < p.fTests.size(); ++n) {
            const sQPKTest& test = p.fTests[n];
            if (test.fType != kTestEepromReadout)
                continue;
            if (test.fFileIndex >= p.fFiles.size())
                return Fail("the EEPROM readout of test %u (record at offset %u) names file %u of a list of %zu", n,
                            test.fRecord, test.fFileIndex, p.fFiles.size());
            // Block numbers count from 0 along the file's chain, not through the shared block
            // vector.
            const sQPKBlock* block = p.BlockOf(test.fFileIndex, test.fBlockNumber);
            if (!block)
                return Fail("the EEPROM readout of test %u (record at offset %u) names block %u of file %u, past the "
                            "end of its chain",
                            n, test.fRecord, test.fBlockNumber, test.fFileIndex);
            // A readout may fill its block exactly: 64 bytes into a block of 64 pass, 65 are
            // refused.
            if (test.fByteCount > block->fLength)
                return Fail("the EEPROM readout of test %u (record at offset %u) reads %u bytes into the block at "
                            "offset %u of %u bytes",
                            n, test.fRecord, test.fByteCount, block->fRecord, block->fLength);
        }
        return true;
    }

    // The upgrade runner stops at a test or file it does not perform, perhaps after it has written
    // firmware: such an element on the upgrade sequence's path (from version 5), or such an entry of
    // the lists the fixed procedure works through (below 5), refuses the package.
    bool Performed()
    {
        CQPKPackage& p = fPackage;
        // With no path to follow, each entry of both lists counts, and tests above
        // kTestInfoMessage are refused even if their record is known.
        if (!p.HasSequences()) {
            for (uint32_t n = 0; n < p.fTests.size(); ++n)
                if (p.fTests[n].fType > kTestInfoMessage)
                    return Fail("test %u (entry at offset %u) has the type %u, which the upgrade does not perform", n,
                                p.fTestList + 1 + 5 * n, p.fTests[n].fType);
            for (uint32_t n = 0; n < p.fFiles.size(); ++n)
                if (p.fFiles[n].fType > kFileTestCommands)
                    return Fail("file %u (entry at offset %u) has the unknown type %u", n, p.fFileList + 1 + 14 * n,
                                p.fFiles[n].fType);
            return true;
        }
        // Sequences may loop back, so each element is queued at most once, which guarantees an
        // end. If 0 leads to 2 and 5, and 5 leads back to 0, then 0 is not queued again. The
        // explicit stack avoids recursion as deep as the element table is long.
        std::vector<bool> seen(p.fElements.size(), false);
        std::vector<uint16_t> pending;
        // An index below kFirstExit is at most the highest index, since Index accepted it earlier,
        // so it can address both vectors directly.
        auto visit = [&](uint16_t index) {
            if (index < kFirstExit && !seen[index]) {
                seen[index] = true;
                pending.push_back(index);
            }
        };
        // Only the upgrade sequence is walked. A test that is refused below may still stand in
        // elements reached from the test sequence alone.
        visit(p.fUpgradeStart);
        while (!pending.empty()) {
            const uint16_t n = pending.back();
            pending.pop_back();
            const sQPKElement& element = p.fElements[n];
            const uint32_t at = p.fElementTable + 2 + 6 * uint32_t(n);
            if (element.fType == kElementTest) {
                const uint8_t type = p.fTests[element.fParameter].fType;
                // The camera model and firmware version tests have known records and pass
                // TestList, yet are refused on this path. TestList has already proved the
                // parameter to be a valid test number.
                if (type == kTestCameraModel || type == kTestFirmwareVersion || RecordSize(type) == 0)
                    return Fail("element %u at offset %u of the upgrade sequence names test %u of type %u, which the "
                                "upgrade does not perform",
                                n, at, element.fParameter, type);
            } else if (element.fType == kElementFile) {
                const uint8_t type = p.fFiles[element.fParameter].fType;
                if (type > kFileTestCommands)
                    return Fail("element %u at offset %u of the upgrade sequence names file %u of the unknown type %u",
                                n, at, element.fParameter, type);
            }
            // No condition is evaluated: both outcomes count as reachable, so an unsupported
            // element behind the false branch alone still refuses the package.
            visit(element.fNext);
            visit(element.fNextFalse);
        }
        return true;
    }

    // Works by the element's address, so it needs a reference into fElements; a copy would give a
    // meaningless index.
    uint32_t ElementIndex(const sQPKElement& element) const { return uint32_t(&element - fPackage.fElements.data()); }
    uint32_t ElementOffset(const sQPKElement& element) const
    {
        return fPackage.fElementTable + 2 + 6 * ElementIndex(element);
    }

    // Filled in place while the check runs, so a refusal leaves half-built tables behind;
    // ReadBytes clears them.
    CQPKPackage& fPackage;
    // Refers to the package's own bytes while fSize is a copy, so the bytes must be in place
    // before the check is constructed and must not change during it.
    const std::vector<uint8_t>& fBytes;
    const size_t fSize;
    const tQPKLogProc fLog;
};

// Assigning a fresh object resets all fields at once, including the flags; pointers handed out by
// Text, Chain and BlockOf are no longer valid afterwards.
void CQPKPackage::Clear()
{
    *this = CQPKPackage();
}

CQPKPackage::eResult CQPKPackage::Read(const CFileSpec& file, tQPKLogProc log)
{
    Clear();
    // Without a stream factory, or when it gives no native path, the file's own path is used.
    const char* native = gStreamFactory ? gStreamFactory->GetNativePath(file, false) : nullptr;
    const std::string path = native ? std::string(native) : file.GetPath();
    // An empty path never reaches fopen and counts as an open failure. The file is closed on each
    // way out.
    const std::unique_ptr<std::FILE, sFileCloser> stream(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));
    if (!stream)
        return eResult::kOpenFailed;
    if (std::fseek(stream.get(), 0, SEEK_END) != 0)
        return eResult::kReadFailed;
    const long size = std::ftell(stream.get());
    // ftell gives -1 on failure, so this refuses a failed call and an empty file alike, before the
    // size is used for the buffer.
    if (size <= 0 || std::fseek(stream.get(), 0, SEEK_SET) != 0)
        return eResult::kReadFailed;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (std::fread(bytes.data(), 1, bytes.size(), stream.get()) != bytes.size())
        return eResult::kReadFailed;
    return ReadBytes(std::move(bytes), log);
}

CQPKPackage::eResult CQPKPackage::ReadBytes(std::vector<uint8_t> bytes, tQPKLogProc log)
{
    Clear();
    if (bytes.empty())
        return eResult::kReadFailed;
    // Read low byte first. Fewer than four bytes count as identifier 0, so the shift never reads
    // past the end.
    const uint32_t identifier = bytes.size() < 4 ? 0
                                                 : uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                                                       uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    if (identifier != kIdentifier) {
        LogLine(log, "Incorrect file identifier!");
        return eResult::kWrongIdentifier;
    }
    LogLine(log, "Correct file identifier!");
    // Only the version's bytes 4 and 5 are needed at this point; the check's first step proves the
    // full header later.
    if (bytes.size() < 6) {
        LogLine(log, "Damaged package: the header at offset 0 needs %u bytes, the file has %zu", kHeaderSize,
                bytes.size());
        return eResult::kDamaged;
    }
    const uint16_t version = uint16_t(bytes[4] | bytes[5] << 8);
    if (version > kHighestVersion)
        return eResult::kWrongVersion;
    // Identifier and version must be tested first, because the version decides whether the bytes
    // are enciphered at all. A file too short for Decipher comes back unchanged.
    if (version >= kFirstEncipheredVersion) {
        Decipher(bytes.data(), bytes.size());
        LogLine(log, "File decrypted!");
    }

    // The check reads both members, so they must be set before it runs.
    fBytes = std::move(bytes);
    fVersion = version;
    // Must follow deciphering, which changes where zero bytes lie. The decrement inside the
    // condition lets the unsigned index reach byte 0 and stop without wrapping.
    for (size_t i = fBytes.size(); i-- > 0;)
        if (fBytes[i] == 0) {
            fLastZero = i;
            fHasZero = true;
            break;
        }
    if (!CCheck(*this, log).Run()) {
        Clear();
        return eResult::kDamaged;
    }
    auto u32 = [this](size_t at) {
        return uint32_t(fBytes[at]) | uint32_t(fBytes[at + 1]) << 8 | uint32_t(fBytes[at + 2]) << 16 |
               uint32_t(fBytes[at + 3]) << 24;
    };
    // These header fields are read without bounds checks, which is sound only because the check
    // has passed.
    fYear = uint16_t(fBytes[6] | fBytes[7] << 8);
    fMonth = fBytes[8];
    fDay = fBytes[9];
    fHour = fBytes[10];
    fMinute = fBytes[11];
    fNumber = u32(12);
    fPackageVersion = u32(16);
    // Set after the last step that can fail, so a refused package never counts as read.
    fRead = true;
    LogLine(log, "The QPK was created: %d-%02d-%02d at %02d:%02d", fYear, fMonth, fDay, fHour, fMinute);
    // Both numbers are stored unsigned but logged as signed: 0xFFFFFFFF appears as -1.
    LogLine(log, "Number: %d, Version: %d", int32_t(fNumber), int32_t(fPackageVersion));
    return eResult::kRead;
}

// A damaged package is reported like a read failure. A wrong identifier gives null, as success
// does, so callers must test the result itself to tell them apart.
const char* CQPKPackage::FailureKey(eResult result)
{
    switch (result) {
    case eResult::kOpenFailed:
        return kOpenFailedKey;
    case eResult::kReadFailed:
    case eResult::kDamaged:
        return kReadFailedKey;
    case eResult::kWrongVersion:
        return kVersionKey;
    default:
        return nullptr;
    }
}

// Groups the results exactly as FailureKey does; a new result needs its case in both, or key and
// text no longer match.
const char* CQPKPackage::FailureText(eResult result)
{
    switch (result) {
    case eResult::kOpenFailed:
        return kOpenFailedText;
    case eResult::kReadFailed:
    case eResult::kDamaged:
        return kReadFailedText;
    case eResult::kWrongVersion:
        return kVersionText;
    default:
        return nullptr;
    }
}

void CQPKPackage::LogNameAndDescription(tQPKLogProc log) const
{
    LogLine(log, "Name: %s", Name());
    LogLine(log, "Description: %s", Description());
}

void CQPKPackage::Decipher(uint8_t* bytes, size_t size)
{
    // The seed below reads up to byte 11, and this test is its only guard, so kEncipheredFrom must
    // be at least 11.
    if (size <= kEncipheredFrom)
        return;
    // The seed comes from the bytes that ReadBytes later takes as month, day, hour and minute,
    // here with the first byte highest: 3, 14, 9 and 30 give 0x030E091E.
    uint32_t state = uint32_t(bytes[8]) << 24 | uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 | bytes[11];
    // Uses one generated value per byte, of which only the low eight bits count, so the bytes must
    // be taken in order from kEncipheredFrom. XOR undoes itself: a second run would scramble the
    // text again.
    for (size_t i = kEncipheredFrom; i < size; ++i)
        bytes[i] ^= uint8_t(CQPKLib::NextRandom(state));
}

// Applies the same rule as the check's TextAt, so an offset without an end, or a cleared package,
// gives an empty text and never null. The pointer refers into fBytes and lasts only until the
// package is cleared or read again.
const char* CQPKPackage::Text(uint32_t offset) const
{
    if (!fHasZero || offset > fLastZero)
        return "";
    return reinterpret_cast<const char*>(fBytes.data()) + offset;
}

// The check has ruled out loops, so the walk ends. An unknown file gives an empty list; the
// pointers belong to the package and must not outlive its blocks.
std::vector<const sQPKBlock*> CQPKPackage::Chain(uint32_t fileIndex) const
{
    std::vector<const sQPKBlock*> chain;
    if (fileIndex < fFiles.size())
        for (uint32_t b = fFiles[fileIndex].fFirstBlock; b != kNoBlock; b = fBlocks[b].fNext)
            chain.push_back(&fBlocks[b]);
    return chain;
}

const sQPKBlock* CQPKPackage::BlockOf(uint32_t fileIndex, uint32_t n) const
{
    if (fileIndex >= fFiles.size())
        return nullptr;
    uint32_t b = fFiles[fileIndex].fFirstBlock;
    // Stops early when the chain runs out: with three blocks, n = 2 gives the last one and n = 3
    // gives null, which Readouts uses to refuse a block number past the end.
    for (uint32_t i = 0; i < n && b != kNoBlock; ++i)
        b = fBlocks[b].fNext;
    return b == kNoBlock ? nullptr : &fBlocks[b];
}
