// Text reports of a directory tree for developers: the tree directory by directory, and every
// block of the file in address order, each checked against the bytes of the file.
#include "UImageFileDirectory.h"

#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace TiffValues;

namespace {
// ReportFile appends this to its title line when the tab layout is chosen. The eight stops match
// the eight tabs that lead up to the values column of the structure report.
constexpr const char* kTabLayoutNote = " - Use Monaco size 10 and tab-stops at: 6, 11, 13, 21, 23, 26, 29 & 34";

// The attribute makes the compiler check each call's arguments against its format string, as it
// does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // The text is formatted twice: a first pass with no buffer only measures it, and the second
    // writes it. The measuring pass uses up its argument list, so it runs on a copy.
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // One byte more than the measured length holds the terminating zero that vsnprintf writes; the
    // last resize drops it again. A formatting failure gives a negative length, which is clamped
    // to 0 and so yields an empty string.
    std::string text(size_t(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    text.resize(size_t(std::max(length, 0)));
    return text;
}

struct sFileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose never receives the null
    // handle of a failed open.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using tReportFile = std::unique_ptr<std::FILE, sFileCloser>;

tReportFile OpenReport(const std::string& path)
{
    // Append mode lets several reports build up in one file. ReportFile depends on it, since its
    // title and both reports open the same path in turn. An empty path gives a null handle, just
    // as a failed open does.
    return tReportFile(path.empty() ? nullptr : std::fopen(path.c_str(), "a"));
}

std::string SupportFilePath(const std::string& name)
{
    // Without a stream factory the bare name is used, which places the report in the current
    // working directory.
    return gStreamFactory ? gStreamFactory->GetSupportFilePath(name.c_str(), false) : name;
}

void PrintErrors(std::FILE* file, const char* heading, const std::vector<std::string>& errors)
{
    if (errors.empty())
        return;
    std::fputs(heading, file);
    for (const std::string& error : errors)
        std::fprintf(file, "*** %s\n", error.c_str());
}

uint64_t FileSize(const CImageFileDirectory* directory)
{
    // A directory without a stream counts as an empty file, so the range checks built on this size
    // reject any non-empty read.
    return directory->GetStream() ? directory->GetStream()->GetSize() : 0;
}

bool InFile(const CImageFileDirectory* directory, uint64_t position, uint64_t count)
{
    // The sum is formed in 64 bits, so a 32-bit file offset plus a small count cannot wrap. A
    // range may end exactly at the end of the file: 12 bytes at 100 fit a file of 112 bytes.
    return position + count <= FileSize(directory);
}

uint64_t ValuesInFile(const CImageFileDirectory* directory, uint32_t offset, uint64_t wanted, uint32_t unit)
{
    const uint64_t size = FileSize(directory);
    // The offset is tested first because size - offset is unsigned and would wrap for an offset
    // past the end. Only whole values count: offset 100 in a file of 110 bytes with 4-byte units
    // leaves 2 values, however many are wanted. The unit must not be 0.
    return offset < size ? std::min<uint64_t>(wanted, (size - offset) / unit) : 0;
}

double Quotient(double numerator, double denominator)
{
    if (denominator != 0)
        return numerator / denominator;
    // Zero denominators do occur in rational values, so the result is chosen explicitly: 0/0 gives
    // NaN, 5/0 gives infinity and -5/0 gives minus infinity.
    return numerator == 0 ? NAN : std::copysign(INFINITY, numerator);
}

// The tag numbers of a directory's entries as the file holds them, with every number that
// does not rise marked "* ", up to `maxDescents` such numbers.
struct sEntryScan {
    // The count word as stored in the file, which can be larger than the number of entries that
    // were scanned. It stays 0 if the word itself lies outside the file.
    uint16_t fCount = 0;
    std::string fText;
    // Entries whose number is not greater than the one before, so a repeated number counts too.
    int32_t fDescents = 0;
};

sEntryScan ScanEntries(const CImageFileDirectory* directory, int32_t maxDescents)
{
    // The result comes from the file alone, not from the parsed entries, so callers can hold it
    // against GetEntryCount. The directory must have a stream, and the stream's position is moved.
    sEntryScan scan;
    CStream& stream = *directory->GetStream();
    const uint32_t offset = directory->GetOffset();
    if (!InFile(directory, offset, 2))
        return scan;
    stream.SetPosition(offset);
    scan.fCount = stream.ReadUInt16();
    // The stored count may be damaged, so the loop is limited to the 12-byte entries that fit in
    // the file. With offset 50 and a size of 100, 48 bytes remain after the count word, which
    // allows 4 entries even if the count says 1000. The check above keeps the subtraction from
    // going below 0.
    const uint64_t present = std::min<uint64_t>(scan.fCount, (FileSize(directory) - offset - 2) / 12);
    uint32_t previous = 0;
    for (uint64_t i = 0; i < present; ++i) {
        stream.SetPosition(uint32_t(offset + 2 + 12 * i));
        const uint32_t number = stream.ReadUInt16();
        // The first number has no predecessor and is never marked. Numbers 256, 257, 257, 259 give
        // the text "256, 257, * 257, 259" and one descent.
        if (i == 0) {
            scan.fText += Format("%i", number);
        } else if (number > previous) {
            scan.fText += Format(", %i", number);
        } else {
            scan.fText += Format(", * %i", number);
            ++scan.fDescents;
        }
        previous = number;
        // The scan stops after the descent that exceeds the limit, so a limit of 10 lets an
        // eleventh marked number into the text before the loop ends.
        if (scan.fDescents > maxDescents)
            break;
    }
    return scan;
}

int32_t IndexOfTag(const CImageFileDirectory* directory, const CTag* tag)
{
    // Entries are matched by address, not by tag number, so two entries with the same number keep
    // their own places. A tag that is not one of the directory's own entries gives -1.
    for (uint32_t i = 0; i < directory->GetTagCount(); ++i)
        if (directory->GetTagAtIndex(i) == tag)
            return int32_t(i);
    return -1;
}

uint32_t NextDirectoryOffset(const CImageFileDirectory* directory)
{
    const CImageFileDirectory* next = directory->GetNextDirectory();
    // A TIFF file stores 0 as the link of the last directory, so returning 0 here allows a direct
    // comparison with the link read from the file.
    return next ? next->GetOffset() : 0;
}

// ---------------------------------------------------------------------------------------------
// The structure report

void ReportImageNote(std::FILE* file, const CImageFileDirectory* directory)
{
    const std::vector<uint32_t>& byteCounts = directory->GetImageByteCounts();
    if (byteCounts.empty()) {
        std::fputs("Nota bene: Image is missing - stripbytecounts == 0", file);
    } else {
        const uint64_t stored = byteCounts[0];
        // Each row of one sample is rounded up to whole bytes: 5 pixels of 12 bits are 60 bits,
        // and (60 + 7) / 8 gives 8 bytes. The 64-bit casts keep large dimensions from overflowing.
        const uint64_t expected = uint64_t(directory->GetSamplesPerPixel()) * directory->GetHeight() *
                                  ((uint64_t(directory->GetBitsPerSample()) * directory->GetWidth() + 7) / 8);
        // The guard only keeps the division defined. The percentage is printed solely where stored
        // is below expected, and there expected cannot be 0.
        const double percent = expected ? double(stored) * 100 / double(expected) : 0;
        if (stored > expected)
            std::fprintf(file, "Nota bene: Contained image larger than specified - image contain %llu bytes though specified to %llu bytes",
                         (unsigned long long)stored, (unsigned long long)expected);
        else if (stored == expected && directory->GetCompression() > 1)
            std::fputs("Nota bene: Image in full size though compression specified", file);
        else if (stored < expected && directory->GetCompression() >= 2)
            std::fprintf(file, "Nota bene: Image compressed to %.02f%% of original size", percent);
        else if (stored < expected)
            std::fprintf(file, "Nota bene: Image contain only %.02f%% of original size though compression not specified", percent);
    }
    // Ends the heading line that ReportOneStructure left open, also when the sizes agree for an
    // uncompressed image and there is no note to write.
    std::fputs("\n", file);
}

void ReportInlineValue(std::FILE* file, const CTag& tag)
{
    switch (tag.GetType()) {
    case eTiffSLong:
    case eTiffSRational:
    case eTiffFloat:
    case eTiffDouble:
        std::fprintf(file, "%i\n", int32_t(tag.GetValueField()));
        break;
    case eTiffByte:
    case eTiffSByte:
    case eTiffUndefined:
        // The value field of an entry is four bytes wide, so no more than four single-byte values
        // can sit in it.
        for (uint32_t i = 0; i < tag.GetCount() && i < 4; ++i)
            std::fprintf(file, "%02X ", tag.GetValueByte(int(i)));
        std::fputs("\n", file);
        break;
    case eTiffShort:
    case eTiffSShort:
        if (tag.GetCount() >= 2)
            std::fprintf(file, "%i  %i\n", tag.GetValueShort(0), tag.GetValueShort(1));
        else
            std::fprintf(file, "%i\n", tag.GetValueShort(0));
        break;
    case eTiffAscii: {
        // The fifth byte stays zero, which ends the string even when all four bytes of the field
        // hold characters.
        char text[5] = {};
        for (int i = 0; i < 4; ++i)
            text[i] = char(tag.GetValueByte(i));
        std::fprintf(file, "%4s\n", text);
        break;
    }
    default:
        std::fprintf(file, "%i\n", int32_t(tag.GetValueField()));
        break;
    }
}

void ReportOneStructure(std::FILE* file, CImageFileDirectory* directory, bool tabLayout)
{
    const std::string path = CImageFileDirectory::GetPathName(directory);
    const char* name = path.c_str();
    // Everything below reads through the stream, so a directory without one, or without an offset,
    // gets a single line and no table.
    if (!directory->GetStream() || directory->GetOffset() == 0) {
        std::fprintf(file, "\nIFD %s Directory not parsed - Filestream or offset to IFD is missing!\n", name);
        return;
    }
    const uint32_t offset = directory->GetOffset();
    // This is the count from the parsed directory. The count in the file comes from ScanEntries,
    // and a difference between the two is reported further down.
    const uint32_t entries = directory->GetEntryCount();
    const uint64_t size = FileSize(directory);
    std::fprintf(file, "\nIFD %s:%04i Adress: %07i Next IFD: %07i    ", name, int32_t(entries), int32_t(offset),
                 int32_t(NextDirectoryOffset(directory)));
    if (!directory->IsValid())
        std::fputs("Validation failed during parsing!    ", file);
    // The TIFF header takes up bytes 0 to 7, so a directory cannot start before 8.
    if (offset < 8) {
        std::fputs("\n*** Error: IFD offset too small\n", file);
        return;
    }
    // Six bytes are the least a directory needs: the 2-byte entry count and the 4-byte link to the
    // next directory.
    if (size < uint64_t(offset) + 6) {
        std::fprintf(file, "\n*** Error: Directory not in file - Offset: %07i eof: %07llu\n", int32_t(offset),
                     (unsigned long long)size);
        return;
    }
    // A truncated directory is still reported, because the later reads of its entries check their
    // own ranges. Ten entries at offset 8 need 8 + 120 + 6 = 134 bytes of file.
    if (size < uint64_t(offset) + entries * 12 + 6)
        std::fprintf(file, "\n*** Error: Part of directory is missing  - Offset: %07i Length: %07i eof: %07llu ",
                     int32_t(offset), int32_t(entries * 12 + 6), (unsigned long long)size);
    if (directory->GetKind() == 0)
        ReportImageNote(file, directory);

    // Errors are collected while the table is written and printed after it, so they do not break
    // up its rows.
    std::vector<std::string> errors;
    const sEntryScan scan = ScanEntries(directory, 10);
    // Every descent is an error, however many there are: a file whose entries are badly out of
    // order is the one a developer most needs to see flagged.
    if (scan.fDescents > 0)
        errors.push_back(Format("%s IFD\tOrder not ascending - Tags in file: %s", name, scan.fText.c_str()));
    const uint16_t count = scan.fCount;
    // The position just past the link to the next directory: 2 bytes of count, 12 per entry and 4
    // of link. For 3 entries at offset 8 this is 50, and the link starts at 46.
    const uint64_t listEnd = uint64_t(offset) + count * 12 + 6;
    if (count > CImageFileDirectory::kMaxEntries)
        errors.push_back(Format("%s IFD\tToo many tags - Number of tags: %i", name, count));
    // The link is looked up only when the count is plausible and the whole list lies in the file.
    // Otherwise its computed position means nothing, and the tag numbers found so far are listed
    // instead.
    if (count > CImageFileDirectory::kMaxEntries || listEnd > size) {
        if (listEnd > size)
            errors.push_back(Format("%s IFD\tFile reads: Tags %02i, List ends at %07i - File at %07llu", name, count,
                                    int32_t(listEnd), (unsigned long long)size));
        else
            errors.push_back(Format("%s IFD\tFile reads: Tags %02i", name, count));
        errors.push_back(Format("%s IFD\tToo many errors reading tags - first tags in file: %s", name, scan.fText.c_str()));
    } else {
        directory->GetStream()->SetPosition(uint32_t(listEnd - 4));
        const uint32_t next = directory->GetStream()->ReadUInt32();
        if (count != entries || next != NextDirectoryOffset(directory))
            errors.push_back(Format("%s IFD\tFile reads: Tags %02i, Next IFD %07i\n", name, count, int32_t(next)));
    }

    if (directory->GetTagCount() > 0) {
        if (tabLayout)
            std::fputs("\n\tIFD:tag\tTagNum\tName\tType\tCount\tLength\tValues\n", file);
        else
            std::fprintf(file, "\n%-20s    %s   %-40s   %s   %-7s    %-7s    %s\n", "IFD:tag", "TagNum", "Name", "Type",
                         "Count", "Length", "Values");
    }
    // FormatValues puts this before the fractions of rational values when they need a second line.
    // It is as wide as everything before the values in a row: 8 tabs, or 131 characters in the
    // plain layout.
    const std::string wrap = tabLayout ? std::string(8, '\t') : Format("%131s", ".. ");
    for (uint32_t i = 0; i < directory->GetTagCount(); ++i) {
        const CTag& tag = *directory->GetTagAtIndex(i);
        const char* tagName = CImageFileDirectory::GetTagName(tag.GetTagNumber(), directory->GetKind());
        const unsigned long long dataSize = tag.GetDataSize();
        if (tabLayout)
            std::fprintf(file, "\t%s:%04i\t%05i\t%s\t%02i\t%07u\t%07llu\t", name, int32_t(i), tag.GetTagNumber(), tagName,
                         tag.GetType(), tag.GetCount(), dataSize);
        else
            std::fprintf(file, "%-20s    %05i    %-40s    %02i    %07u    %07llu    ", Format("%s:%04i", name, int32_t(i)).c_str(),
                         tag.GetTagNumber(), tagName, tag.GetType(), tag.GetCount(), dataSize);
        // Values small enough for the entry are printed from its value field. For the others that
        // field is the file offset of the data.
        if (!tag.HasExternalData()) {
            ReportInlineValue(file, tag);
        } else {
            const unsigned long long start = tag.GetValueField();
            const unsigned long long end = start + dataSize;
            // Data that runs past the end of the file is not decoded; the row shows its range and
            // the file size instead. Data ending exactly at the file size is still shown.
            if (end > size)
                std::fprintf(file, tabLayout ? "%09llu -> %09llu\t Tag extends eof: %09llu\n" : "%09llu -> %09llu    Tag extends eof: %09llu\n",
                             start, end, (unsigned long long)size);
            else
                std::fprintf(file, tabLayout ? "%09llu -> %09llu\t%s\n" : "%09llu -> %09llu    %s\n", start, end,
                             CImageFileDirectory::FormatValues(directory, tag.GetValueField(), tag.GetType(), tag.GetCount(),
                                                               wrap.c_str()).c_str());
        }
        // The entry as the file holds it at this place.
        const uint64_t position = uint64_t(offset) + 2 + 12 * uint64_t(i);
        if (!InFile(directory, position, 12))
            continue;
        // The entry is parsed afresh into a temporary tag without an owner, so its four fields can
        // be compared with the tag in memory. The comparison goes by place, so the entry at index
        // i must be the one that was stored as number i.
        const CTag inFile(*directory->GetStream(), uint32_t(position), nullptr);
        if (inFile.GetTagNumber() == tag.GetTagNumber() && inFile.GetType() == tag.GetType() &&
            inFile.GetCount() == tag.GetCount() && inFile.GetValueField() == tag.GetValueField())
            continue;
        // A number that the directory does not hold at all is told apart from an entry whose type,
        // count, value or place differs.
        if (!directory->FindTag(inFile.GetTagNumber()))
            errors.push_back(Format("%s:%04i\tTag not found in ifd!!: TagNum %05i, Type %02i, Count %07u,  Value in file 0x%08X",
                                    name, int32_t(i), inFile.GetTagNumber(), inFile.GetType(), inFile.GetCount(),
                                    inFile.GetValueField()));
        else
            errors.push_back(Format("%s:%04i\tFile reads: TagNum %05i, Type %02i, Count %07u,  Value in file 0x%08X, Value in mem 0x%08X",
                                    name, int32_t(i), inFile.GetTagNumber(), inFile.GetType(), inFile.GetCount(),
                                    inFile.GetValueField(), tag.GetValueField()));
    }
    PrintErrors(file, "\n*** Errors:\n", errors);
}

// A directory, its SubIFDs, its sub-directories and then the directories chained after it.
void ReportStructure(std::FILE* file, CImageFileDirectory* directory, bool tabLayout)
{
    // Chained directories are handled by the loop and nested ones by recursion, where each child
    // also walks its own chain. The walk ends only when the links run out, so the tree must not
    // contain loops.
    for (CImageFileDirectory* d = directory; d; d = d->GetNextDirectory()) {
        ReportOneStructure(file, d, tabLayout);
        for (uint32_t i = 0; i < d->GetSubIFDListSize(); ++i)
            if (CImageFileDirectory* subIFD = d->GetSubIFD(i))
                ReportStructure(file, subIFD, tabLayout);
        for (const sSubDirectory& record : d->GetSubDirectories())
            if (record.fDirectory)
                ReportStructure(file, record.fDirectory.get(), tabLayout);
    }
}

// ---------------------------------------------------------------------------------------------
// The address report

struct sShownBlock {
    std::string fPath;
    // Place of the directory entry that points to the block. It is -1 for the file header and for
    // directory blocks, and a negative index also turns off the comparison with the file.
    int32_t fIndex = -1;
    uint32_t fNumber = 0;
};

void PrintGap(std::FILE* file, uint64_t from, uint64_t to, bool tabLayout)
{
    // The end is exclusive, so the length is the plain difference. Callers make sure that from is
    // below to, because the unsigned subtraction would wrap otherwise.
    const auto a = (unsigned long long)from, b = (unsigned long long)to, length = (unsigned long long)(to - from);
    if (tabLayout)
        std::fprintf(file, "--- %09llu -> %09llu\t\t\tfree bytes\t\t%llu\n", a, b, length);
    else
        std::fprintf(file, "--- %09llu -> %09llu%37s%-40s%10s%07llu\n", a, b, " ", "free bytes", "", length);
}

void ReportDirectoryBlock(std::FILE* file, const CImageFileDirectory* directory, uint64_t end, const std::string& path,
                          std::vector<std::string>& errors)
{
    // Unlike ReportOneStructure, this adds to the caller's error list, so the errors of all blocks
    // are printed together at the end of the report.
    const uint32_t offset = directory->GetOffset();
    const uint64_t size = FileSize(directory);
    const char* name = path.c_str();
    std::fprintf(file, "\nIFD %09u -> %09llu\t%s:%04i Next IFD: %07i\n", offset, (unsigned long long)end, name,
                 int32_t(directory->GetEntryCount()), int32_t(NextDirectoryOffset(directory)));
    if (end > size) {
        std::fprintf(file, "**** End of file reached in directory: IFD %s - EOF:%09llu\n", name, (unsigned long long)size);
        errors.push_back(Format("IFD %09u -> %09llu\t%s Directory extending file - EOF: %09llu", offset,
                                (unsigned long long)end, name, (unsigned long long)size));
    }
    const sEntryScan scan = ScanEntries(directory, 9);
    if (scan.fDescents > 0)
        errors.push_back(Format("%s IFD\tOrder not ascending - Tags in file: %s", name, scan.fText.c_str()));
    // The link follows the number of entries the file claims, not the number in memory. A wrong
    // count therefore also reads the link from a wrong place, and the message shows both values.
    const uint64_t nextPosition = uint64_t(offset) + 2 + 12 * uint64_t(scan.fCount);
    // Stays 0, the mark for the end of the chain, when the link lies outside the file.
    uint32_t next = 0;
    if (InFile(directory, nextPosition, 4)) {
        directory->GetStream()->SetPosition(uint32_t(nextPosition));
        next = directory->GetStream()->ReadUInt32();
    }
    // A link past the end of the file gets its own message, so it is tested before the comparison
    // with the directory in memory.
    if (next > size)
        errors.push_back(Format("%s IFD\tFile reads: Tags %02i, Next IFD %07i - Next IFD extends file, eof: %09llu", name,
                                scan.fCount, int32_t(next), (unsigned long long)size));
    else if (next != NextDirectoryOffset(directory) || scan.fCount != directory->GetEntryCount())
        errors.push_back(Format("%s IFD\tFile reads: Tags %02i, Next IFD %07i", name, scan.fCount, int32_t(next)));
}

void ReportAddresses(std::FILE* file, CImageFileDirectory* first, bool tabLayout)
{
    if (!first->GetStream() || first->GetOffset() == 0)
        return;
    CBlockList blocks;
    first->CollectBlocks(blocks);
    const uint64_t size = FileSize(first);
    const std::string wrap = tabLayout ? std::string(7, '\t') : Format("%135s", ".. ");
    std::vector<std::string> errors;
    // First byte not yet covered by any block, starting behind the 8-byte header. Blocks must
    // arrive by ascending offset for this to work. With the cursor at 50, a block 60 to 100 leaves
    // 10 free bytes; a following block 90 to 95 overlaps and leaves the cursor at 100.
    uint64_t cursor = 8;
    sShownBlock previous{"Header", -1, 0};
    // Set by each directory block, so the column heading appears once before the next data block
    // and not after a directory that is followed directly by another one.
    bool headingDue = false;

    for (const CTag* block : blocks.GetBlocks()) {
        const CImageFileDirectory* owner = block->GetOwner();
        const uint32_t offset = block->GetValueField();
        // The special block kinds share the tag number field with real entries, so the number
        // counts only together with IsTemporary.
        const bool isDirectory = block->IsTemporary() && block->GetTagNumber() == CBlockList::kBlockDirectory;
        const bool isStrip = block->IsTemporary() && block->GetTagNumber() == CBlockList::kBlockStrip;
        // Temporary blocks hold their size in bytes as their count. For a real entry the size
        // follows from type and count, so 10 shorts give 20 bytes.
        const uint64_t blockSize = block->IsTemporary() ? block->GetCount() : block->GetDataSize();
        const uint64_t end = uint64_t(offset) + blockSize;
        const std::string path = CImageFileDirectory::GetPathName(owner);
        const char* name = path.c_str();
        if (cursor < offset)
            PrintGap(file, cursor, offset, tabLayout);

        sShownBlock shown{path, -1, block->GetTagNumber()};
        if (isDirectory) {
            ReportDirectoryBlock(file, owner, end, path, errors);
            headingDue = true;
        } else {
            if (headingDue) {
                if (tabLayout)
                    std::fputs("\nAdress\tIFD:tag\tTagNum\tName\tType\tCount\tLength\n", file);
                else
                    std::fprintf(file, "\n%-26s    %-20s    %s   %-40s   %s   %-7s    %s\n", "Adress", "IFD:tag", "TagNum",
                                 "Name", "Type", "Count", "Length");
                headingDue = false;
            }
            uint32_t type = block->GetType();
            uint32_t count = block->GetCount();
            if (isStrip) {
                // A single strip is the data of its StripOffsets entry; several are named by number 2.
                shown.fNumber = owner->GetStripCount() == 1 ? kStripOffsets : CBlockList::kBlockStrip;
                shown.fIndex = owner->GetTagIndex(shown.fNumber);
                const CTag* offsets = owner->FindTag(kStripOffsets);
                // The row shows the type and count of the StripOffsets entry, while the length
                // column keeps the size of the strip itself. For a single strip the entry's value
                // field is the strip's offset, so the comparison with the file below works
                // unchanged.
                type = offsets ? offsets->GetType() : 0;
                count = offsets ? offsets->GetCount() : 0;
                const std::string column = Format("%s:%04u", name, uint32_t(shown.fIndex));
                std::fprintf(file, tabLayout ? "tag %09u -> %09llu\t%s\t%05i\t%s\t%02i\t%07u\t%07llu\n"
                                             : "tag %09u -> %09llu    %-20s    %05i    %-40s    %02i    %07u   %07llu\n",
                             offset, (unsigned long long)end, column.c_str(), shown.fNumber,
                             CImageFileDirectory::GetTagName(shown.fNumber, owner->GetKind()), type, count,
                             (unsigned long long)blockSize);
            } else {
                shown.fIndex = IndexOfTag(owner, block);
                const std::string column = Format(tabLayout ? "%s:%04u" : "%s:%04d", name, shown.fIndex);
                std::fprintf(file, tabLayout ? "tag %09u -> %09llu\t%s\t%05i\t%s\t%02i\t%07u\t%07llu\t%s\n"
                                             : "tag %09u -> %09llu    %-20s    %05i    %-40s    %02i    %07u    %07llu   %s\n",
                             offset, (unsigned long long)end, column.c_str(), shown.fNumber,
                             CImageFileDirectory::GetTagName(shown.fNumber, owner->GetKind()), type, count,
                             (unsigned long long)blockSize,
                             CImageFileDirectory::FormatValues(owner, offset, type, count, wrap.c_str()).c_str());
            }
            if (end > size) {
                std::fprintf(file, "*** End of file reached in tag %s:%04u - EOF:%09llu\n", name, uint32_t(shown.fIndex),
                             (unsigned long long)size);
                errors.push_back(Format("tag %09u -> %09llu\t%s:%04u\t Tag extending file - EOF: %llu", offset,
                                        (unsigned long long)end, name, uint32_t(shown.fIndex), (unsigned long long)size));
            }
            // Compare with the entry that points here. One of several strips has no entry of its
            // own (its offset sits in the StripOffsets array), so there is nothing to compare.
            const uint64_t position = uint64_t(owner->GetOffset()) + 2 + 12 * uint64_t(shown.fIndex);
            // The position is meaningful only for an index of 0 or more, as -1 would have wrapped
            // in the unsigned cast.
            if (shown.fIndex >= 0) {
                // The zeros remain if the entry is not wholly in the file, and they then show up
                // as a mismatch in the error list.
                uint32_t fileNumber = 0, fileType = 0, fileCount = 0, fileValue = 0;
                if (InFile(owner, position, 12)) {
                    const CTag inFile(*owner->GetStream(), uint32_t(position), nullptr);
                    fileNumber = inFile.GetTagNumber();
                    fileType = inFile.GetType();
                    fileCount = inFile.GetCount();
                    fileValue = inFile.GetValueField();
                }
                // For data outside the entry, the value field in the file must be the address at
                // which this block was placed.
                if (fileNumber != shown.fNumber || fileType != type || fileCount != count || fileValue != offset)
                    errors.push_back(Format("%s:%04u\tFile reads: TagNum %05i, Type %02i, Count %07u, Value %07u", name,
                                            uint32_t(shown.fIndex), fileNumber, fileType, fileCount, fileValue));
            }
        }

        // The block starts inside space that is already covered. A block below byte 8 is thus
        // reported as overlapping the header.
        if (offset < cursor) {
            // Blocks without an entry index appear as "IFD" here. On the other side of the
            // message, an index of -1 is printed as "-001".
            const std::string index = isDirectory || shown.fIndex < 0 ? std::string("IFD") : Format("%04u", uint32_t(shown.fIndex));
            errors.push_back(Format("Tag %s:%s %05i overlapping tag %s:%s %05i", previous.fPath.c_str(),
                                    Format("%04i", previous.fIndex).c_str(), previous.fNumber, name, index.c_str(),
                                    shown.fNumber));
        }
        // Only a block that reaches further moves the cursor. The name in an overlap message is
        // therefore the block that extends furthest so far, which need not be the one printed just
        // before.
        if (end > cursor) {
            cursor = end;
            previous = shown;
        }
    }
    // The space after the last block belongs to no directory and is reported as free too.
    if (cursor < size)
        PrintGap(file, cursor, size, tabLayout);
    PrintErrors(file, "\n\n*** Errors:\n", errors);
}
}   // namespace

std::string CImageFileDirectory::GetPathName(const CImageFileDirectory* directory)
{
    // The path is built from the end, by climbing the parents and putting each part in front.
    // Steps along a chain are only counted. For SubIFD 1 whose parent is one chain step after the
    // root, the climb gives "-Sub[1]", then counts one step, and the result is "1-Sub[1]".
    std::string text;
    int32_t chained = 0;
    for (const CImageFileDirectory* d = directory; d && d->GetParent(); d = d->GetParent()) {
        if (d->GetSubIFDIndex() < 0 && d->GetKind() == 0) {
            ++chained;
            continue;
        }
        // Steps counted below this directory belong behind its own name, so they are put in front
        // of the text before the name is. One step chained after the root's SubIFD 0 gives
        // "0-Sub[0]-1".
        if (chained >= 1)
            text = Format("-%i", chained) + text;
        if (d->GetSubIFDIndex() >= 0)
            text = Format("-Sub[%i]", d->GetSubIFDIndex()) + text;
        else if (d->GetKind() == kExifIFDOffset)
            text = "-Exif" + text;
        else if (d->GetKind() == kTagGPS)
            text = "-Gps" + text;
        else if (d->GetKind() == kMakerNote)
            text = "-Note" + text;
        else
            text = "-Unknown" + text;
        chained = 0;
    }
    // The remaining steps number the top-level directory the path starts from. The root itself,
    // and also a null directory, gives "0".
    return Format("%i", chained) + text;
}

std::string CImageFileDirectory::FormatValues(const CImageFileDirectory* directory, uint32_t offset, uint32_t type,
                                              uint32_t count, const char* wrapPrefix)
{
    if (count == 0)
        return "";
    // Types 1 to 12 are those of TIFF 6.0. Rejecting others here means that the unit size, by
    // which ValuesInFile divides, is only asked for known types.
    if (type < 1 || type > 12)
        return "Unknown tiff type";
    if (!directory || !directory->GetStream())
        return "";
    CStream& stream = *directory->GetStream();
    const bool bigEndian = stream.GetByteOrder();
    const uint32_t unit = uint32_t(CTag::GetDataSize(1, type));
    std::string text;
    // Returns how many values to show and their bytes, limited by the count, by the given maximum
    // and by the end of the file. For 1000 shorts at offset 100 in a file of 113 bytes, a limit of
    // 10 and the 13 bytes left give 6 values in 12 bytes.
    auto values = [&](uint64_t limit) {
        const uint64_t n = ValuesInFile(directory, offset, std::min<uint64_t>(count, limit), unit);
        return std::make_pair(n, ReadBlock(stream, offset, n * unit));
    };
    switch (type) {
    case eTiffAscii: {
        const auto [n, bytes] = values(50);
        text.assign(bytes.begin(), bytes.end());
        // Cuts the text at its first zero byte, so only the first of several strings stored in one
        // value is shown. Text without a zero byte keeps its full length.
        text.resize(std::strlen(text.c_str()));
        break;
    }
    case eTiffShort:
    case eTiffSShort: {
        const auto [n, bytes] = values(10);
        for (uint64_t i = 0; i < n; ++i)
            text += Format("%5i ", int32_t(Decode(&bytes[2 * i], 2, bigEndian)));
        break;
    }
    case eTiffLong:
    case eTiffSLong: {
        const auto [n, bytes] = values(10);
        for (uint64_t i = 0; i < n; ++i)
            text += Format("%10u ", Decode(&bytes[4 * i], 4, bigEndian));
        break;
    }
    case eTiffFloat: {
        const auto [n, bytes] = values(10);
        for (uint64_t i = 0; i < n; ++i) {
            text += Format("%12f ", double(DecodeFloat(&bytes[4 * i], bigEndian)));
        }
        break;
    }
    case eTiffDouble: {
        const auto [n, bytes] = values(10);
        for (uint64_t i = 0; i < n; ++i) {
            text += Format("%12f ", DecodeDouble(&bytes[8 * i], bigEndian));
        }
        break;
    }
    case eTiffRational:
    case eTiffSRational: {
        const auto [n, bytes] = values(10);
        std::string quotients, fractions;
        for (uint64_t i = 0; i < n; ++i) {
            // A rational is two 4-byte numbers, the numerator first. 1 and 200 give "0.005" among
            // the quotients and "1/200" among the fractions.
            const uint32_t e = Decode(&bytes[8 * i], 4, bigEndian);
            const uint32_t f = Decode(&bytes[8 * i + 4], 4, bigEndian);
            // The decoded bits are reinterpreted as signed for this type, so 0xFFFFFFFF counts as
            // -1 rather than 4294967295.
            if (type == eTiffSRational) {
                quotients += Format("%.3g, ", Quotient(int32_t(e), int32_t(f)));
                fractions += Format("%d/%d, ", int32_t(e), int32_t(f));
            } else {
                quotients += Format("%.3g, ", Quotient(e, f));
                fractions += Format("%u/%u, ", e, f);
            }
        }
        // Up to 10 values are listed in full, so the last ", " is removed. The size test covers a
        // list left empty because no value lies in the file. A longer list keeps the separator and
        // ends in "..".
        if (count < 11) {
            quotients.resize(quotients.size() >= 2 ? quotients.size() - 2 : 0);
            fractions.resize(fractions.size() >= 2 ? fractions.size() - 2 : 0);
        } else {
            quotients += "..";
            fractions += "..";
        }
        // Short lists share one line. Longer ones put the fractions on a second line, which the
        // caller's prefix indents; a null prefix means no indent.
        if (quotients.size() + fractions.size() < 136)
            text = Format("{%s}     (%s) ", quotients.c_str(), fractions.c_str());
        else
            text = Format("{%s}\n%s(%s) ", quotients.c_str(), wrapPrefix ? wrapPrefix : "", fractions.c_str());
        break;
    }
    default: {
        const auto [n, bytes] = values(25);
        // Bytes and undefined data are shown in hexadecimal, 25 at most.
        for (uint64_t i = 0; i < n; ++i)
            text += Format("%02X ", bytes[i]);
        break;
    }
    }
    return text;
}

bool CImageFileDirectory::Report(CImageFileDirectory* directory, bool byAddress, std::string* reportPath, bool tabLayout)
{
    // The path works in both directions: a given one is used as it is, while an empty one is
    // replaced by the default name and handed back, so the caller learns where the report went.
    std::string path = reportPath ? *reportPath : std::string();
    if (path.empty()) {
        path = SupportFilePath(byAddress ? "IFDReportByAdress.txt" : "IFDReport.txt");
        if (reportPath)
            *reportPath = path;
    }
    tReportFile file = OpenReport(path);
    if (!file || !directory)
        return false;
    // The report covers the whole tree, whichever of its directories was passed in.
    CImageFileDirectory* first = directory->GetFirstDirectory();
    CStream* stream = first->GetStream();
    // The size test makes sure the 8 header bytes read below exist.
    if (stream && stream->GetSize() > 20) {
        uint8_t header[4] = {};
        // The first four bytes are taken raw for the letters and the hex display. The number and
        // the offset are then read through the stream as integers. A little-endian file shows "II
        // 42 (Hex 4949 2A00)".
        stream->ReadAt(header, 4, 0);
        stream->SetPosition(2);
        const uint16_t magic = stream->ReadUInt16();
        const uint32_t offset = stream->ReadUInt32();
        std::fprintf(file.get(), "\nTIFF header: %c%c %i (Hex %02X%02X %02X%02X), Offset to IFD: %07d%s\n", header[0],
                     header[1], magic, header[0], header[1], header[2], header[3], int32_t(offset),
                     byAddress ? " - Content sorted by address" : " - Directory structure");
    }
    if (byAddress)
        ReportAddresses(file.get(), first, tabLayout);
    else
        ReportStructure(file.get(), first, tabLayout);
    // True means that the report was written, not that the directories are free of errors; those
    // appear only in the text.
    return true;
}

bool CImageFileDirectory::ReportFile(CImageFileDirectory* directory, const char* filePath, const char* name,
                                     bool tabLayout, std::string* reportPath)
{
    std::string path = reportPath ? *reportPath : std::string();
    if (path.empty())
        path = SupportFilePath(std::string("IFDReport_") + (name ? name : "") + ".txt");
    {
        // The inner block closes the file, and so flushes the title line, before Report opens the
        // same path again. With the handle still open, the title could land behind the reports.
        tReportFile file = OpenReport(path);
        if (!file)
            return false;
        // The caller's path is set only once the file could be opened, so a failure leaves it
        // unchanged.
        if (reportPath)
            *reportPath = path;
        std::fprintf(file.get(), "Reporting IFD structure for file: %s%s\n", filePath ? filePath : "",
                     tabLayout ? kTabLayoutNote : "");
    }
    // The path is not empty here, so both calls append to the file that already holds the title:
    // first the tree, then the blocks by address.
    Report(directory, false, &path, tabLayout);
    Report(directory, true, &path, tabLayout);
    return true;
}
