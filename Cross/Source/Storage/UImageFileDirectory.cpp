/*
 * Turns a TIFF stream into a tree of directories, answers queries about their tags, decodes rows
 * of uncompressed strips and lists the blocks the tree occupies in the file. Read checks the
 * header and walks the tree through ReadChain and ReadOne: ReadEntries builds the sorted tags,
 * Validate derives the image fields from them, and linked directories are then read the same way.
 * One context travels through the whole read and bounds depth, loops, entries and copied values.
 * All directories of a tree share one stream, so its byte order must be set before any entry is
 * read, and each query that returns the stream moves its position. CollectBlocks later flattens
 * the tree into a list sorted by file offset.
 */
#include "UImageFileDirectory.h"

#include "UDebugManager.h"
#include "UStream.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>

using namespace TiffValues;

namespace {
// Unit size of each TIFF field type (1..12); rationals are two units of 4.
constexpr uint8_t kTypeBytes[] = {0, 1, 1, 2, 4, 4, 1, 1, 2, 4, 4, 4, 8};

// A rational counts as one value but takes two 4-byte units, so size calculations have to ask for
// it separately.
bool IsRational(uint32_t type)
{
    return type == eTiffRational || type == eTiffSRational;
}

bool IsShortOrLong(const CTag& tag)
{
    return tag.GetType() == eTiffShort || tag.GetType() == eTiffLong;
}

// Both halves are decoded as unsigned, and the sign is applied only for the signed type: the bytes
// of -1 and 2 give -0.5 as SRATIONAL, but 4294967295 / 2 as RATIONAL.
double RationalValue(const uint8_t* bytes, uint32_t type, bool bigEndian)
{
    const uint32_t numerator = DecodeUInt32(bytes, bigEndian);
    const uint32_t denominator = DecodeUInt32(bytes + 4, bigEndian);
    if (denominator == 0)
        return 0.0;   // unknown; an infinity would only travel on into integer conversions
    if (type == eTiffSRational)
        return double(int32_t(numerator)) / double(int32_t(denominator));
    return double(numerator) / double(denominator);
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// CTag

CTag::CTag(CImageFileDirectory* owner, uint16_t tagNumber, uint16_t type, uint32_t count, uint32_t value)
    : fTagNumber(tagNumber), fType(type), fCount(count), fValue(value), fOwner(owner)
{
}

// Reads one 12-byte entry: tag number, type, count and the 4-byte value field. Type and count must
// be in place before HasExternalData() is asked, because that answer decides whether the field is
// read as a file offset or unpacked as inline values.
CTag::CTag(CStream& stream, uint32_t position, CImageFileDirectory* owner) : fOwner(owner), fEntryPosition(position)
{
    stream.SetPosition(position);
    fTagNumber = stream.ReadUInt16();
    fType = stream.ReadUInt16();
    fCount = stream.ReadUInt32();
    if (HasExternalData()) {
        fValue = stream.ReadUInt32();
        return;
    }
    // Inline values narrower than four bytes are packed so that the first value always lies in the
    // lowest bits, whatever the byte order of the file.
    switch (fType) {
    case eTiffByte:
    case eTiffAscii:
    case eTiffSByte:
    case eTiffUndefined: {
        uint8_t bytes[4];
        stream.ReadBytes(bytes, 4);
        // Bytes 1, 2, 3, 4 become 0x04030201 in either byte order. Reading the field as one 32-bit
        // number would reverse them in a big-endian file.
        fValue = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
        break;
    }
    case eTiffShort:
    case eTiffSShort: {
        // Two separate reads keep the first SHORT in the low half: a big-endian field 00 08 00 00
        // gives 8, while a single 32-bit read would give 0x00080000.
        const uint32_t first = stream.ReadUInt16();
        fValue = first | uint32_t(stream.ReadUInt16()) << 16;
        break;
    }
    default:
        fValue = stream.ReadUInt32();
        break;
    }
}

CTag::~CTag() = default;

// Gives the first value of an inline tag, or the file offset when the data lie outside the entry.
// Inline types not named here, such as signed shorts, floats and rationals, give 0. A caller that
// needs a real number therefore has to check type and count as well.
uint32_t CTag::GetValue() const
{
    if (HasExternalData())
        return fValue;
    switch (fType) {
    case eTiffByte:
    case eTiffAscii:
    case eTiffSByte:
    case eTiffUndefined:
        return GetValueByte(0);
    case eTiffShort:
        return GetValueShort(0);
    case eTiffLong:
        return fValue;
    default:
        return 0;
    }
}

// Type 0 and types above 12 have size 0, which callers use as the sign of an unknown type.
uint32_t CTag::GetTypeSize(uint32_t type)
{
    return type < std::size(kTypeBytes) ? kTypeBytes[type] : 0;
}

// The product is formed in 64 bits because a count can be any 32-bit number: 4294967295 doubles
// are over 34 billion bytes. Three rationals give 3 * 4 * 2 = 24 bytes, and an unknown type gives
// 0.
uint64_t CTag::GetDataSize(uint32_t count, uint32_t type)
{
    return uint64_t(count) * GetTypeSize(type) * (IsRational(type) ? 2 : 1);
}

// ---------------------------------------------------------------------------------------------
// CBlockList

CTag* CBlockList::AddPlaceholder(CImageFileDirectory* owner, uint16_t kind, uint32_t size, uint32_t offset)
{
    // The block is dressed up as a BYTE tag, so its count is its size in bytes and its value field
    // is its file offset. That lets real tags and bare blocks be sorted and measured alike. The
    // list owns the placeholder through fPlaceholders, while fBlocks holds plain pointers to
    // placeholders and real tags.
    fPlaceholders.push_back(std::make_unique<CTag>(owner, kind, uint16_t(eTiffByte), size, offset));
    CTag* placeholder = fPlaceholders.back().get();
    placeholder->SetTemporary(true);
    fBlocks.push_back(placeholder);
    return placeholder;
}

void CBlockList::Sort()
{
    // Depth is worked out once per block and kept in the key, since GetDepth() walks up the
    // parents and would otherwise run again in each comparison.
    struct sKey {
        uint32_t fOffset;
        int32_t fDepth;
        CTag* fTag;
    };
    std::vector<sKey> keys;
    keys.reserve(fBlocks.size());
    for (CTag* tag : fBlocks)
        keys.push_back({tag->GetValueField(), tag->GetOwner() ? tag->GetOwner()->GetDepth() : 0, tag});
    // Blocks are ordered by offset; at equal offsets the one whose owner is nearer the root comes
    // first, and remaining ties keep the order in which they were added.
    std::stable_sort(keys.begin(), keys.end(), [](const sKey& a, const sKey& b) {
        return a.fOffset != b.fOffset ? a.fOffset < b.fOffset : a.fDepth < b.fDepth;
    });
    for (size_t i = 0; i < keys.size(); ++i)
        fBlocks[i] = keys[i].fTag;
}

// ---------------------------------------------------------------------------------------------
// CImageFileDirectory: construction and reading

// Shared by every directory of one read: the offsets already read, so that a link back into
// the tree ends there instead of reading the same directories again and again.
struct CImageFileDirectory::sReadContext {
    // Offsets are entered as soon as a directory is about to be read, so a directory that links to
    // itself is caught too.
    std::unordered_set<uint32_t> fVisited;
    // Number of directories whose reading was started, held below kMaxDirectories over the whole
    // tree.
    uint32_t fDirectories = 0;
    // Entries, and values and texts copied out of the file, of the whole tree. A sound file
    // holds each of them in bytes of its own, so its size bounds them; directories that
    // overlap, or that share one large array, could otherwise make a small file take gigabytes.
    uint64_t fEntries = 0;
    uint64_t fEntryBudget = 0;
    uint64_t fValues = 0;
    uint64_t fValueBudget = 0;
};

// In strict mode a failed read leaves an empty directory that still has its stream. In lenient
// mode whatever could be read stays, even though the directory is not valid.
CImageFileDirectory::CImageFileDirectory(CStream* stream, bool parse, bool lenient) : fStream(stream)
{
    if (parse && stream && Read(lenient) == 0 && !lenient)
        Reset();
}

CImageFileDirectory::~CImageFileDirectory()
{
    ReleaseChain();
}

// A chain may hold thousands of directories; releasing it link by link keeps the destructors
// from nesting once per directory.
void CImageFileDirectory::ReleaseChain()
{
    std::unique_ptr<CImageFileDirectory> next = std::move(fNext);
    while (next) {
        // The successor is taken out before the directory is destroyed, so the destructor finds no
        // chain of its own to release.
        std::unique_ptr<CImageFileDirectory> after = std::move(next->fNext);
        next.reset();
        next = std::move(after);
    }
}

void CImageFileDirectory::Reset()
{
    ReleaseChain();
    CStream* stream = fStream;
    fSubDirectories.clear();
    fSubIFDs.clear();
    fTags.clear();
    // Every field back to its constructed value; only the stream stays.
    fOffset = 0;
    fNextOffset = 0;
    fParent = nullptr;
    fKind = 0;
    fEntryCount = 0;
    // -1 marks a directory that is not listed in a SubIFDs entry; ReadSubIFDs sets the real index
    // after reading.
    fSubIFDIndex = -1;
    fSubIFDEntryPosition = 0;
    fTopLevel = true;
    fImageDirectory = true;
    fChanged = false;
    fValid = false;
    fWritten = false;
    fTruncated = false;
    fWriting = false;
    fWriteFailed = false;
    fReadFromStream = false;
    fClaimsBeyondFile = false;
    fHoldsUnknownBlocks = false;
    fNewSubfileType = 0;
    fWidth = 0;
    fHeight = 0;
    fBitsPerSample = 0;
    fBitsPerSampleArray.clear();
    // 1 means uncompressed, the TIFF default. Validate leaves it in place when the directory has
    // no Compression tag, and ReadRow then accepts the image.
    fCompression = 1;
    fPhotometric = 0;
    fDescription.clear();
    fMake.clear();
    fModel.clear();
    fSamplesPerPixel = 0;
    fRowsPerStrip = 0;
    fStripOffsets.clear();
    fStripByteCounts.clear();
    fTileWidth = 0;
    fTileLength = 0;
    fTileOffsets.clear();
    fTileByteCounts.clear();
    fXResolution[0] = fXResolution[1] = 0;
    fYResolution[0] = fYResolution[1] = 0;
    fHasXResolution = false;
    fHasYResolution = false;
    fResolutionUnit = 0;
    fSubIFDCount = 0;
    fPreviewFlags = 0;
    fImageKind = eKindUnknown;
    fBytesPerRow = 0;
    fRowBuffer.clear();
    fStream = stream;
}

// Returns the offset of the first directory when that directory is valid, else 0. Failures further
// down the tree don't change the result. The two notes at the end walk the finished tree, so they
// have to follow ReadChain.
uint32_t CImageFileDirectory::Read(bool lenient)
{
    Reset();
    if (!fStream)
        return 0;
    if (StreamSize() < 21)
        return 0;
    char order[2] = {0, 0};
    // The byte order has to be known before the next two reads, which carry on from the position
    // right behind these two bytes.
    fStream->ReadAt(order, 2, 0);
    if (order[0] == 'I' && order[1] == 'I')
        fStream->SetByteOrder(false);
    else if (order[0] == 'M' && order[1] == 'M')
        fStream->SetByteOrder(true);
    else
        return 0;
    const uint16_t magic = fStream->ReadUInt16();
    const uint32_t firstOffset = fStream->ReadUInt32();
    if (magic != 42)
        return 0;
    sReadContext context;
    // An entry takes 12 bytes, so a file of 1,200,000 bytes has room for 100,000 of them;
    // kMaxEntries is added as slack for small files.
    context.fEntryBudget = StreamSize() / 12 + kMaxEntries;
    // A copied value or character takes at least one byte in the file, so the file size plus a
    // fixed slack is enough for files whose data do not overlap.
    context.fValueBudget = StreamSize() + 65536;
    ReadChain(firstOffset, nullptr, 0, lenient, context, 0);
    fReadFromStream = true;
    NoteClaimsBeyondFile();
    NoteUnknownBlocks();
    return fValid ? firstOffset : 0;
}

// A damaged file names blocks it does not hold. The writer lays out new blocks after every block
// of the tree, so such a claim would make it fill the file with zeros up to wherever the claim
// ends, up to 4 GiB: a tree that makes one is not written into.
void CImageFileDirectory::NoteClaimsBeyondFile()
{
    // Walks the blocks of the whole tree, tiles included, and sets the flag on the directory that
    // was asked to read. A truncated directory is caught as well, because its block is sized by
    // the entry count it states: 10 entries at offset 100 claim 126 bytes, which a file of 200
    // bytes does not hold.
    CBlockList blocks;
    CollectBlocks(blocks, true);
    const uint64_t fileSize = StreamSize();
    for (const CTag* block : blocks.GetBlocks()) {
        // The sum below is formed in 64 bits, so an offset near 4 GiB cannot wrap round. A block
        // that ends exactly at the end of the file is accepted.
        const uint64_t size = block->IsTemporary() ? block->GetCount() : block->GetDataSize();
        if (block->GetValueField() + size > fileSize) {
            fClaimsBeyondFile = true;
            return;
        }
    }
}

// A directory that did not read whole keeps its entries, strips and tiles where the file has
// them; compaction, which moves blocks, leaves such a file alone.
void CImageFileDirectory::NoteUnknownBlocks()
{
    // ReadOne stores the offset before its first check, so directories refused for their depth,
    // the directory limit or a loop are found here too, not only those whose content failed.
    for (const CImageFileDirectory* directory : GetFileDirectories())
        if (directory->fOffset != 0 && !directory->fValid) {
            fHoldsUnknownBlocks = true;
            return;
        }
}

// A pointer tag of 0 stands for the main chain. SubIFDs are image directories but not top level;
// any other pointer tag gives a directory without an image, which keeps that tag as its kind and
// is not validated.
void CImageFileDirectory::SetLinks(CImageFileDirectory* parent, uint32_t pointerTag)
{
    fParent = parent;
    fKind = 0;
    fTopLevel = pointerTag == 0;
    fImageDirectory = pointerTag == 0 || pointerTag == kTESubIFD;
    if (!fImageDirectory)
        fKind = pointerTag;
}

// Reads this directory and the IFDs chained after it, one after another.
void CImageFileDirectory::ReadChain(uint32_t offset, CImageFileDirectory* parent, uint32_t pointerTag, bool lenient,
                                    sReadContext& context, int32_t nesting)
{
    CImageFileDirectory* directory = this;
    for (;;) {
        // Each link's parent is the link before it, so depth grows along the chain while nesting
        // stays the same: only sub-directories and SubIFDs count towards kMaxNesting.
        directory->ReadOne(offset, parent, pointerTag, lenient, context, nesting);
        // Strict reading ends at the first invalid directory, lenient reading goes on. A truncated
        // directory, or one refused before its link was read, has a next offset of 0 and ends the
        // chain in both modes.
        if (!(directory->fValid || lenient) || directory->fNextOffset == 0)
            return;
        // The new directory is hung into the chain before it is read, so it has an owner and stays
        // visible to tree walks even when its reading fails.
        directory->fNext = std::make_unique<CImageFileDirectory>(fStream, false, false);
        parent = directory;
        // Directories chained behind a SubIFD or another sub-directory are read with tag 0 and so
        // become top-level image directories.
        pointerTag = 0;
        offset = directory->fNextOffset;
        directory = directory->fNext.get();
    }
}

// Reads a single directory with its sub-directories and SubIFDs, but not its successor. The
// outcome is left in fValid, and every early return leaves it false with the offset and the links
// already set.
void CImageFileDirectory::ReadOne(uint32_t offset, CImageFileDirectory* parent, uint32_t pointerTag, bool lenient,
                                  sReadContext& context, int32_t nesting)
{
    // Reset comes first because it clears the offset and links that the next lines set.
    Reset();
    fOffset = offset;
    SetLinks(parent, pointerTag);
    const uint32_t from = parent ? parent->fOffset : 0;
    // Depth and directory count are tested before the offset is marked as visited, so a directory
    // refused here for its depth can still be read through a shorter path.
    if (nesting > kMaxNesting) {
        DebugMessage("CImageFileDirectory::Read - Warning! The IFD at %u lies %d directories deep; it is not read",
                     offset, nesting);
        return;
    }
    if (context.fDirectories >= kMaxDirectories) {
        DebugMessage("CImageFileDirectory::Read - Warning! The file holds more than %u directories; the IFD at %u is not read",
                     kMaxDirectories, offset);
        return;
    }
    if (!context.fVisited.insert(offset).second) {
        DebugMessage("CImageFileDirectory::Read - Warning! The link from the IFD at %u to the IFD at %u loops back into the tree",
                     from, offset);
        return;
    }
    ++context.fDirectories;
    if (!ReadEntries(offset, context))
        return;
    // Once the values copied have outgrown the file, no further image structure is read.
    const bool withinBudget = context.fValues <= context.fValueBudget;
    // A directory without an image is valid once its entries are read. For an image directory
    // Validate also fills the fields, and it is skipped when the budget was already used up.
    fValid = !fImageDirectory || (withinBudget && Validate());
    // Tested after Validate, so a truncated directory keeps the fields found in the entries it has
    // but does not pass as valid.
    if (fTruncated)
        fValid = false;
    // Counted even when Validate refused, because values stored before the refusing step stay in
    // memory.
    context.fValues += fStripOffsets.size() + fStripByteCounts.size() + fTileOffsets.size() + fTileByteCounts.size() +
                       fDescription.size() + fMake.size() + fModel.size();
    // Only the directory that crosses the limit gets here; for later ones withinBudget is already
    // false, so the message is logged once.
    if (withinBudget && context.fValues > context.fValueBudget) {
        DebugMessage("CImageFileDirectory::Read - Warning! With the IFD at %u the directories copy %llu values out of a file of %llu bytes; no more images are read",
                     offset, (unsigned long long)context.fValues, (unsigned long long)StreamSize());
        // Swapping with an empty vector gives the memory back, whereas clear() would keep the
        // capacity.
        for (std::vector<uint32_t>* array : {&fStripOffsets, &fStripByteCounts, &fTileOffsets, &fTileByteCounts})
            std::vector<uint32_t>().swap(*array);
        fDescription.clear();
        fMake.clear();
        fModel.clear();
        fValid = false;
    }
    if (!fValid && !lenient)
        return;
    ReadSubDirectories(lenient, context, nesting);
    // The count is set in one of the last steps of Validate. A directory refused at an earlier
    // step therefore has 0 here, and its SubIFDs are not read even in lenient mode.
    if ((fValid || lenient) && fSubIFDCount != 0)
        ReadSubIFDs(lenient, context, nesting);
}

// Fills fTags, the pointer records and the offset of the next directory. It returns false before
// making any tag; a table cut off by the end of the file still returns true, with the entries that
// are present and fTruncated set.
bool CImageFileDirectory::ReadEntries(uint32_t offset, sReadContext& context)
{
    const uint64_t size = StreamSize();
    // The cast matters: in 32 bits an offset of 4294967295 plus 2 would wrap to 1 and pass.
    if (uint64_t(offset) + 2 > size) {
        DebugMessage("CImageFileDirectory::Read - Warning! The IFD at %u lies outside the file of %llu bytes",
                     offset, (unsigned long long)size);
        return false;
    }
    fStream->SetPosition(offset);
    const uint16_t count = fStream->ReadUInt16();
    if (count == 0 || count > kMaxEntries)
        return false;
    fEntryCount = count;

    const uint64_t tableEnd = uint64_t(offset) + 2 + 12 * uint64_t(count);
    // Whole entries the file really holds. With the directory at 100, a count of 10 and a file of
    // 150 bytes, (150 - 102) / 12 gives 4. The check above keeps the subtraction from going below
    // zero.
    const uint32_t present = uint32_t(std::min<uint64_t>(count, (size - offset - 2) / 12));
    // The 4-byte link counts as part of the table, so a file that ends right after the last entry
    // is truncated although all its entries are present.
    fTruncated = tableEnd + 4 > size;
    if (fTruncated)
        DebugMessage("CImageFileDirectory::Read - Warning! The IFD at %u has %u entries, but the file of %llu bytes ends after %u of them",
                     offset, count, (unsigned long long)size, present);
    if (context.fEntries + present > context.fEntryBudget) {
        DebugMessage("CImageFileDirectory::Read - Warning! The IFD at %u brings the entries read to %llu, more than the file of %llu bytes holds; it is not read",
                     offset, (unsigned long long)(context.fEntries + present), (unsigned long long)size);
        // With no entries counted, CollectOwnBlocks reserves no room for this directory.
        fEntryCount = 0;
        return false;
    }
    context.fEntries += present;

    for (uint32_t i = 0; i < present; ++i) {
        const uint32_t position = offset + 2 + 12 * i;
        auto tag = std::make_unique<CTag>(*fStream, position, this);
        const uint16_t number = tag->GetTagNumber();
        if (number == kTESubIFD)
            fSubIFDEntryPosition = position;
        // Records are made in file order, before the tags are sorted, and the directories
        // themselves are read later, because ReadSubDirectories looks up their offsets with
        // FindTag.
        if (number == kExifIFDOffset || number == kTagGPS || number == kMakerNote) {
            sSubDirectory record;
            record.fTag = number;
            record.fEntryPosition = position;
            fSubDirectories.push_back(std::move(record));
        }
        fTags.push_back(std::move(tag));
    }
    // FindTag searches by halving and needs this order. The sort is stable, so of two entries with
    // the same number the one that comes first in the file is found.
    std::stable_sort(fTags.begin(), fTags.end(), [](const std::unique_ptr<CTag>& a, const std::unique_ptr<CTag>& b) {
        return a->GetTagNumber() < b->GetTagNumber();
    });
    // In a truncated table the link is not wholly in the file; the next offset then stays 0 and
    // the chain ends here.
    if (!fTruncated) {
        fStream->SetPosition(uint32_t(tableEnd));
        fNextOffset = fStream->ReadUInt32();
    }
    return true;
}

// EXIF, GPS and maker-note directories. A maker note is read as a plain IFD that starts at the
// first byte of the tag's data, with absolute offsets in the file's byte order.
void CImageFileDirectory::ReadSubDirectories(bool lenient, sReadContext& context, int32_t nesting)
{
    // A pointer of 0 names no directory, so its record stays without one. A directory that fails
    // to read stays attached, where NoteUnknownBlocks can find it.
    for (sSubDirectory& record : fSubDirectories) {
        const CTag* tag = FindTag(record.fTag);
        if (!tag || tag->GetValueField() == 0)
            continue;
        record.fDirectory = std::make_unique<CImageFileDirectory>(fStream, false, false);
        record.fDirectory->ReadChain(tag->GetValueField(), this, record.fTag, lenient, context, nesting + 1);
    }
}

void CImageFileDirectory::ReadSubIFDs(bool lenient, sReadContext& context, int32_t nesting)
{
    const CTag* tag = FindTag(kTESubIFD);
    std::vector<uint32_t> offsets;
    // ReadValues covers both forms of the entry: a single offset held in the value field and an
    // array stored elsewhere in the file.
    if (!tag || !ReadValues(*tag, offsets))
        return;
    for (uint32_t index = 0; index < offsets.size(); ++index) {
        if (context.fDirectories >= kMaxDirectories) {
            DebugMessage("CImageFileDirectory::Read - Warning! The IFD at %u names %zu SubIFDs; only %u are read",
                         fOffset, offsets.size(), index);
            break;
        }
        // Every SubIFD is read, also after one that fails: a rewrite of this directory writes
        // their places back into its SubIFDs entry and must know their blocks, or it would lose
        // a preview behind a raw directory the strict reader refuses, or place data over it.
        auto subIFD = std::make_unique<CImageFileDirectory>(fStream, false, false);
        subIFD->ReadChain(offsets[index], this, kTESubIFD, lenient, context, nesting + 1);
        // Set after ReadChain, since the Reset inside it would put the index back to -1.
        subIFD->fSubIFDIndex = int32_t(index);
        fSubIFDs.push_back(std::move(subIFD));
    }
}

// The image structure of an image directory, step by step; each step runs only while every
// earlier one held, and the first that refuses says why in the log, with the numbers it saw.
// Values stored along the way stay even when a later step fails.
bool CImageFileDirectory::Validate()
{
    // The last refusal is kept here until the loop at the end logs it with the name of the step.
    std::string reason;
    // Always returns false, so a step can refuse and say why in a single return statement. Text
    // longer than the buffer is cut off by snprintf.
    const auto refuse = [&reason](const char* format, auto... values) {
        char text[160];
        std::snprintf(text, sizeof text, format, values...);
        reason = text;
        return false;
    };
    // A tag's type and count for the log: 0 and 0 when it is missing.
    const auto typeOf = [](const CTag* t) { return t ? uint32_t(t->GetType()) : 0u; };
    const auto countOf = [](const CTag* t) { return t ? t->GetCount() : 0u; };
    // A tag of another type, or with no characters, leaves the field empty and does not refuse the
    // directory.
    const auto text = [this](uint16_t number, std::string& field) {
        const CTag* t = FindTag(number);
        if (t && t->GetType() == eTiffAscii && t->GetCount() != 0)
            field = ReadText(*t);
    };
    // The value is stored before it is checked, so a refused directory can still report it.
    const auto dimension = [&](uint16_t number, const char* name, uint32_t& field) {
        const CTag* t = FindTag(number);
        if (!t)
            return refuse("no %s", name);
        field = t->GetValue();
        if (!IsShortOrLong(*t) || t->GetCount() != 1 || field == 0)
            return refuse("%s of type %u, count %u, value %u (one SHORT or LONG above 0)", name, typeOf(t),
                          countOf(t), field);
        return true;
    };
    // Set by the offsets step and used by the layout and byte count steps after it: whether the
    // blocks are tiles, and how many there are.
    bool tiled = false;
    uint32_t blockCount = 0;

    // The order is part of the logic. Rows per strip may fall back on the height, the byte counts
    // need samples and bits, and the image kind needs photometric, samples and bits, so those
    // steps must stay behind the ones that fill the fields.
    const struct {
        const char* fName;
        std::function<bool()> fCheck;
    } steps[] = {
        {"NewSubfileType", [&] {
             const CTag* t = FindTag(kNewSubfile);
             if (!t)
                 return true;
             fNewSubfileType = t->GetValue();
             if (t->GetType() != eTiffLong || t->GetCount() != 1)
                 return refuse("type %u, count %u (one LONG)", typeOf(t), countOf(t));
             return true;
         }},
        {"ImageWidth", [&] { return dimension(kImageWidth, "width", fWidth); }},
        {"ImageLength", [&] { return dimension(kImageLength, "length", fHeight); }},
        {"BitsPerSample", [&] {
             const CTag* t = FindTag(kBitsPerSample);
             // The count is limited before the values are read, so at most 16 are copied here.
             const uint32_t count = countOf(t);
             // Sixteen values: a sixteen-shot capture's sample of every shot at a sensor position.
             if (!t || t->GetType() != eTiffShort ||
                 !(count == 1 || count == 3 || count == 4 || count == 6 || count == 16))
                 return refuse("type %u, count %u (SHORT, 1, 3, 4, 6 or 16 values)", typeOf(t), count);
             std::vector<uint32_t> bits;
             if (!ReadValues(*t, bits))
                 return refuse("%u values that the file does not hold", count);
             fBitsPerSampleArray.assign(bits.begin(), bits.end());
             fBitsPerSample = fBitsPerSampleArray[0];
             for (const uint32_t b : bits)
                 if (b != bits[0])
                     return refuse("samples of %u and %u bits (all alike)", bits[0], b);
             return true;
         }},
        {"Compression", [&] {
             // Any compression is accepted; it is ReadRow that turns down everything but 1.
             if (const CTag* t = FindTag(kCompression))
                 fCompression = t->GetValue();
             return true;
         }},
        {"PhotometricInterpretation", [&] {
             const CTag* t = FindTag(kPhotometric);
             if (t)
                 fPhotometric = t->GetValue();
             if (!t || t->GetCount() != 1)
                 return refuse("count %u (one value)", countOf(t));
             return true;
         }},
        {"ImageDescription", [&] {
             text(kImageDescription, fDescription);
             return true;
         }},
        {"UngainedPreview", [&] {
             const CTag* t = FindTag(kTagUngainedPreview);
             if (!t)
                 return true;
             fPreviewFlags = t->GetValue();
             if (t->GetType() != eTiffLong || t->GetCount() != 1)
                 return refuse("type %u, count %u (one LONG)", typeOf(t), countOf(t));
             return true;
         }},
        {"Make and Model", [&] {
             text(kMake, fMake);
             text(kModel, fModel);
             return true;
         }},
        // Strips, or tiles when the directory has no strip offsets.
        {"StripOffsets or TileOffsets", [&] {
             const CTag* t = FindTag(kStripOffsets);
             // Strip offsets win when a directory has both kinds; tile offsets are looked up only
             // when there are none.
             if (!t) {
                 t = FindTag(kTileOffsets);
                 tiled = true;
             }
             blockCount = countOf(t);
             if (!t || blockCount == 0 || !IsShortOrLong(*t))
                 return refuse("%s of type %u, count %u (SHORT or LONG, one or more)",
                               tiled ? "tile offsets" : "strip offsets", typeOf(t), blockCount);
             if (!ReadValues(*t, tiled ? fTileOffsets : fStripOffsets))
                 return refuse("%u offsets that the file does not hold", blockCount);
             return true;
         }},
        {"SamplesPerPixel", [&] {
             const CTag* t = FindTag(kSamplesPerPixel);
             if (t)
                 fSamplesPerPixel = t->GetValue();
             const uint32_t samples = fSamplesPerPixel;
             if (!t || t->GetCount() != 1 || !(samples == 1 || samples == 3 || samples == 4 || samples == 6))
                 return refuse("count %u, value %u (one value: 1, 3, 4 or 6)", countOf(t), t ? samples : 0);
             return true;
         }},
        {"RowsPerStrip or tile size", [&] {
             const CTag* tileWidth = FindTag(kTileWidth);
             const CTag* tileLength = FindTag(kTileLength);
             const CTag* rows = FindTag(kRowsPerStrip);
             // Without RowsPerStrip a single block spans the full height, so ReadRow's division
             // yields strip 0 for each row. Several blocks without it must at least be described
             // by a tile width and length.
             if (rows) {
                 fRowsPerStrip = rows->GetValue();
                 if (rows->GetCount() != 1 || !IsShortOrLong(*rows))
                     return refuse("rows per strip of type %u, count %u (one SHORT or LONG)", typeOf(rows),
                                   countOf(rows));
             } else if (blockCount == 1) {
                 fRowsPerStrip = fHeight;
             } else if (!tileWidth || !tileLength) {
                 return refuse("%u blocks without rows per strip or a tile width and length", blockCount);
             }
             // Tile sizes are kept when the image is laid out in tiles, even when it also names
             // rows per strip or has a single tile.
             if (tileWidth && tileLength && (tiled || (!rows && blockCount != 1))) {
                 fTileWidth = tileWidth->GetValue();
                 fTileLength = tileLength->GetValue();
             }
             return true;
         }},
        {"StripByteCounts or TileByteCounts", [&] {
             const CTag* t = FindTag(kStripByteCounts);
             if (!t)
                 t = FindTag(kTileByteCounts);
             // The array is chosen by where the offsets came from, not by which tag supplied the
             // counts, so offsets and counts end up in the matching pair.
             std::vector<uint32_t>& byteCounts = tiled ? fTileByteCounts : fStripByteCounts;
             // One count per block is required, which lets later code use the same index for both
             // arrays.
             if (!t || t->GetCount() != blockCount || !IsShortOrLong(*t))
                 return refuse("type %u, count %u for %u blocks (SHORT or LONG, one per block)", typeOf(t),
                               countOf(t), blockCount);
             if (!ReadValues(*t, byteCounts))
                 return refuse("%u byte counts that the file does not hold", blockCount);
             if (blockCount == 1 && fCompression == 1) {
                 // One uncompressed strip holds exactly the image; its stated count is not trusted.
                 const uint64_t bytes =
                     uint64_t(fSamplesPerPixel) * fHeight * ((uint64_t(fBitsPerSample) * fWidth + 7) / 8);
                 // Rows are rounded up to whole bytes for each sample: 1 sample of 1 bit, 10 wide
                 // and 4 high gives 4 * ((10 + 7) / 8) = 8 bytes. Larger results are capped to fit
                 // the 32-bit field.
                 byteCounts[0] = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
             }
             return true;
         }},
        {"XResolution and YResolution", [&] {
             // A resolution that is absent, of another type or not readable leaves the field at 0
             // and its flag unset; it is no reason to refuse the image.
             const auto resolution = [this](uint16_t number, uint32_t* field, bool& present) {
                 const CTag* t = FindTag(number);
                 std::vector<uint32_t> pair;
                 if (t && t->GetType() == eTiffRational && t->GetCount() == 1 && ReadValues(*t, pair)) {
                     field[0] = pair[0];
                     field[1] = pair[1];
                     present = true;
                 }
             };
             resolution(kXResolution, fXResolution, fHasXResolution);
             resolution(kYResolution, fYResolution, fHasYResolution);
             // 2 means inches, the TIFF default. This step must run before the ResolutionUnit
             // step, which replaces the default when the tag is there.
             if (fXResolution[0] != 0 || fYResolution[0] != 0)
                 fResolutionUnit = 2;
             return true;
         }},
        {"ResolutionUnit", [&] {
             const CTag* t = FindTag(kResolutionUnit);
             if (!t)
                 return true;
             fResolutionUnit = t->GetValue();
             if (t->GetType() != eTiffShort || t->GetCount() != 1 || fResolutionUnit < 1 || fResolutionUnit > 3)
                 return refuse("type %u, count %u, value %u (one SHORT: 1, 2 or 3)", typeOf(t), countOf(t),
                               fResolutionUnit);
             return true;
         }},
        {"SubIFDs", [&] {
             const CTag* t = FindTag(kTESubIFD);
             if (!t)
                 return true;
             // Taken from the entry, so it can be larger than the number of SubIFDs that are read
             // in the end; GetSubIFD checks both.
             fSubIFDCount = t->GetCount();
             if (t->GetType() != eTiffLong)
                 return refuse("type %u (LONG)", typeOf(t));
             return true;
         }},
        {"image kind", [&] {
             // The first matching row of the table wins, so its order matters. An image that
             // matches none keeps eKindUnknown and is not refused.
             for (const TiffValues::sImageKindFormat& format : TiffValues::kImageKindFormats) {
                 if ((format.fAnyPhotometric || format.fPhotometric == fPhotometric) &&
                     format.fSamples == fSamplesPerPixel && format.fBits == fBitsPerSample) {
                     fImageKind = format.fKind;
                     break;
                 }
             }
             // Samples are interleaved: 4000 pixels of 3 samples at 16 bits give 24000 bytes. The
             // division rounds down, but it is exact for the 8 and 16 bits that ReadRow accepts.
             fBytesPerRow = uint64_t(fBitsPerSample) * fWidth * fSamplesPerPixel / 8;
             return true;
         }},
    };
    for (const auto& step : steps) {
        if (!step.fCheck()) {
            DebugMessage("CImageFileDirectory::Validate - the IFD at %u is refused at %s: %s", fOffset, step.fName,
                         reason.c_str());
            return false;
        }
    }
    return true;
}

uint64_t CImageFileDirectory::StreamSize() const
{
    return fStream ? fStream->GetSize() : 0;
}

bool CImageFileDirectory::DataInStream(uint32_t offset, uint64_t size) const
{
    // Adding in 64 bits keeps a large offset from wrapping. Data that end exactly at the end of
    // the stream are inside it.
    return uint64_t(offset) + size <= StreamSize();
}

// The values of a tag as unsigned 32-bit integers (rationals as numerator and denominator),
// by the unit size of its type. False, with nothing read, when the type has no size or the
// data do not lie inside the stream.
bool CImageFileDirectory::ReadValues(const CTag& tag, std::vector<uint32_t>& values) const
{
    values.clear();
    const uint32_t unit = tag.GetTypeSize();
    const uint64_t size = tag.GetDataSize();
    if (unit == 0 || size == 0)
        return false;
    // Counts units, not tag values: one rational has 8 bytes in units of 4 and so delivers two
    // numbers.
    const uint64_t count = size / unit;
    if (!tag.HasExternalData()) {
        for (uint64_t i = 0; i < count; ++i)
            values.push_back(unit == 1 ? tag.GetValueByte(int(i)) : unit == 2 ? tag.GetValueShort(int(i)) : tag.GetValueField());
        return true;
    }
    const uint32_t offset = tag.GetValueField();
    // Checked before the block is read, so a damaged count cannot ask for more memory than the
    // file has bytes.
    if (!DataInStream(offset, size) || size > INT32_MAX) {
        DebugMessage("CImageFileDirectory::ReadValues - Warning! Tag %u of the IFD at %u claims %llu bytes at %u; the file has %llu",
                     tag.GetTagNumber(), fOffset, (unsigned long long)size, offset, (unsigned long long)StreamSize());
        return false;
    }
    const std::vector<uint8_t> bytes = ReadBlock(*fStream, offset, size);
    const bool bigEndian = fStream->GetByteOrder();
    values.resize(size_t(count));
    for (size_t i = 0; i < values.size(); ++i) {
        const uint8_t* at = bytes.data() + i * unit;
        values[i] = unit == 1 ? *at : unit == 2 ? DecodeUInt16(at, bigEndian) : DecodeUInt32(at, bigEndian);
    }
    return true;
}

std::string CImageFileDirectory::ReadText(const CTag& tag) const
{
    std::string text;
    if (!tag.HasExternalData()) {
        // At most the four bytes of the value field, whatever the count of an unknown type says.
        for (uint32_t i = 0; i < tag.GetCount() && i < 4; ++i)
            text.push_back(char(tag.GetValueByte(int(i))));
    } else {
        // Text is capped at what the file holds; a damaged count cannot make it larger.
        const uint64_t size = StreamSize();
        const uint32_t offset = tag.GetValueField();
        const uint64_t available = offset < size ? std::min<uint64_t>(size - offset, INT32_MAX) : 0;
        // An offset behind the end of the file leaves 0 bytes available and so gives an empty
        // text.
        const std::vector<uint8_t> bytes = ReadBlock(*fStream, offset, std::min<uint64_t>(tag.GetCount(), available));
        text.assign(bytes.begin(), bytes.end());
    }
    // Cuts the text at its first zero byte: "ABC" followed by two zeros becomes three characters.
    // Text without one stays whole, because c_str() supplies a terminator of its own.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// ---------------------------------------------------------------------------------------------
// CImageFileDirectory: queries

CTag* CImageFileDirectory::FindTag(uint32_t tagNumber) const
{
    // Relies on fTags being sorted by number. It returns the first tag with that number, or null;
    // the directory keeps ownership.
    const auto at = std::lower_bound(fTags.begin(), fTags.end(), tagNumber,
                                     [](const std::unique_ptr<CTag>& tag, uint32_t n) { return tag->GetTagNumber() < n; });
    return at != fTags.end() && (*at)->GetTagNumber() == tagNumber ? at->get() : nullptr;
}

bool CImageFileDirectory::GetTagAt(uint32_t index, uint16_t& tagNumber) const
{
    // The index follows the sorted order of the tags, not their order in the file; GetTagIndex
    // returns indexes of the same kind.
    if (index >= fTags.size())
        return false;
    tagNumber = fTags[index]->GetTagNumber();
    return true;
}

int32_t CImageFileDirectory::GetTagIndex(uint32_t tagNumber) const
{
    const CTag* tag = FindTag(tagNumber);
    if (!tag)
        return -1;
    for (size_t i = 0; i < fTags.size(); ++i)
        if (fTags[i].get() == tag)
            return int32_t(i);
    return -1;
}

uint16_t CImageFileDirectory::GetTagType(uint32_t tagNumber) const
{
    const CTag* tag = FindTag(tagNumber);
    return tag ? tag->GetType() : 0;
}

uint32_t CImageFileDirectory::GetTagValueCount(uint32_t tagNumber) const
{
    const CTag* tag = FindTag(tagNumber);
    return tag ? tag->GetCount() : 0;
}

uint64_t CImageFileDirectory::GetTagDataSize(uint32_t tagNumber) const
{
    const CTag* tag = FindTag(tagNumber);
    return tag ? tag->GetDataSize() : 0;
}

// Hands out the directory's own stream, placed at the first byte of the tag's data, so any later
// read through the tree moves it. Null is returned for a missing tag, for inline data, for offset
// 0 and for data outside the file.
CStream* CImageFileDirectory::GetTagStream(uint32_t tagNumber, uint64_t* size) const
{
    const CTag* tag = FindTag(tagNumber);
    if (!tag)
        return nullptr;
    // The size is delivered for inline data too, although the result is then null.
    if (size)
        *size = tag->GetDataSize();
    if (!tag->HasExternalData() || tag->GetValueField() == 0 || !fStream)
        return nullptr;
    if (!DataInStream(tag->GetValueField(), tag->GetDataSize())) {
        DebugMessage("CImageFileDirectory::GetTagStream - Warning! Tag %u of the IFD at %u claims %llu bytes at %u; the file has %llu",
                     tagNumber, fOffset, (unsigned long long)tag->GetDataSize(), tag->GetValueField(),
                     (unsigned long long)StreamSize());
        return nullptr;
    }
    fStream->SetPosition(tag->GetValueField());
    return fStream;
}

// Gives the value field as it is packed: two inline SHORTs 1 and 2 come back as 0x00020001. With a
// result of -1 the three outputs are left untouched.
int32_t CImageFileDirectory::GetSimpleTag(uint32_t tagNumber, uint32_t& count, uint16_t& type, uint32_t& value) const
{
    const CTag* tag = FindTag(tagNumber);
    if (!tag || tag->HasExternalData())
        return -1;
    count = tag->GetCount();
    type = tag->GetType();
    value = tag->GetValueField();
    return 0;
}

// Returns -1 when the tag is missing, else the number of values delivered, which are written in
// the byte order of the machine. Count and type are filled in even when the result is 0.
int32_t CImageFileDirectory::GetTagValues(uint32_t tagNumber, uint32_t& count, uint16_t& type, uint32_t capacity,
                                          void* buffer, bool rawRationals) const
{
    const CTag* tag = FindTag(tagNumber);
    if (!tag)
        return -1;
    count = tag->GetCount();
    type = tag->GetType();
    // A call without a buffer only asks for count and type, for example to size the buffer for a
    // second call.
    if (!buffer || capacity == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    if (!tag->HasExternalData()) {
        // The whole 4-byte field is copied even for a single BYTE, so a smaller buffer gets
        // nothing.
        if (capacity < 4)
            return 0;
        if (type == eTiffShort || type == eTiffSShort) {
            const uint16_t values[2] = {tag->GetValueShort(0), tag->GetValueShort(1)};
            std::memcpy(out, values, 4);
        } else if (type == eTiffByte || type == eTiffAscii || type == eTiffSByte || type == eTiffUndefined) {
            for (int i = 0; i < 4; ++i)
                out[i] = tag->GetValueByte(i);
        } else {
            const uint32_t value = tag->GetValueField();
            std::memcpy(out, &value, 4);
        }
        // A type of unknown size has no values to deliver, whatever its count says.
        return tag->GetTypeSize() == 0 ? 0 : int32_t(count);
    }
    if (!fStream)
        return 0;

    // As many values as were asked for, as fit, and as the file holds.
    const uint32_t unit = uint32_t(CTag::GetDataSize(1, type));
    const uint32_t offset = tag->GetValueField();
    const uint64_t size = StreamSize();
    const uint64_t inFile = offset < size ? (size - offset) / unit : 0;
    // The smallest limit wins: 10 rationals asked for with a buffer of 50 bytes allow 50 / 8 = 6,
    // and if the file holds only 4 of them, 4 are delivered.
    const uint64_t n = std::min<uint64_t>({count, capacity / unit, inFile, uint64_t(INT32_MAX) / unit});
    const std::vector<uint8_t> bytes = ReadBlock(*fStream, offset, n * unit);
    const bool bigEndian = fStream->GetByteOrder();
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* at = bytes.data() + i * unit;
        uint8_t* to = out + i * unit;
        switch (type) {
        case eTiffShort:
        case eTiffSShort: {
            const uint16_t value = DecodeUInt16(at, bigEndian);
            // Copied with memcpy because the caller's buffer may have any alignment.
            std::memcpy(to, &value, 2);
            break;
        }
        case eTiffLong:
        case eTiffSLong:
        case eTiffFloat: {
            const uint32_t value = DecodeUInt32(at, bigEndian);
            std::memcpy(to, &value, 4);
            break;
        }
        case eTiffRational:
        case eTiffSRational:
            // Both forms take 8 bytes, either two 32-bit numbers or one double, so the same stride
            // and the same buffer size serve for each.
            if (rawRationals) {
                const uint32_t pair[2] = {DecodeUInt32(at, bigEndian), DecodeUInt32(at + 4, bigEndian)};
                std::memcpy(to, pair, 8);
            } else {
                const double value = RationalValue(at, type, bigEndian);
                std::memcpy(to, &value, 8);
            }
            break;
        case eTiffDouble: {
            const double value = DecodeDouble(at, bigEndian);
            std::memcpy(to, &value, 8);
            break;
        }
        default:
            *to = *at;
            break;
        }
    }
    return int32_t(n);
}

std::string CImageFileDirectory::GetStringTag(uint32_t tagNumber) const
{
    const CTag* tag = FindTag(tagNumber);
    return tag && fStream ? ReadText(*tag) : std::string();
}

CImageFileDirectory* CImageFileDirectory::GetSubDirectory(uint32_t pointerTag) const
{
    // Null can mean that there is no such pointer entry, or that the entry held 0 and its record
    // has no directory.
    const sSubDirectory* record = FindSubDirectory(pointerTag);
    return record ? record->fDirectory.get() : nullptr;
}

const sSubDirectory* CImageFileDirectory::FindSubDirectory(uint32_t pointerTag) const
{
    for (const sSubDirectory& record : fSubDirectories)
        if (record.fTag == pointerTag)
            return &record;
    return nullptr;
}

CImageFileDirectory* CImageFileDirectory::GetExifOrMakerNote() const
{
    // Records are in file order, so when both directories exist the one whose entry comes first in
    // the file is returned.
    for (const sSubDirectory& record : fSubDirectories)
        if ((record.fTag == kExifIFDOffset || record.fTag == kMakerNote) && record.fDirectory)
            return record.fDirectory.get();
    return nullptr;
}

CImageFileDirectory* CImageFileDirectory::GetSubIFD(uint32_t index) const
{
    // A position in the list equals the position in the SubIFDs entry, because directories that
    // fail to read are kept in it. The list can still be shorter than the count when the directory
    // limit was reached.
    return index < fSubIFDCount && index < fSubIFDs.size() ? fSubIFDs[index].get() : nullptr;
}

CImageFileDirectory* CImageFileDirectory::GetFirstDirectory()
{
    // Reaches the root from a chained directory as well, since its parent is the link before it.
    CImageFileDirectory* directory = this;
    while (directory->fParent)
        directory = directory->fParent;
    return directory;
}

int32_t CImageFileDirectory::GetDepth() const
{
    // Links of a chain count like levels: the second directory of the main chain has depth 1, the
    // third 2, and a SubIFD of the first has 1.
    int32_t depth = 0;
    for (const CImageFileDirectory* d = fParent; d; d = d->fParent)
        ++depth;
    return depth;
}

double CImageFileDirectory::GetXResolution() const
{
    return fHasXResolution && fXResolution[1] != 0 ? double(fXResolution[0]) / fXResolution[1] : 0.0;
}

double CImageFileDirectory::GetYResolution() const
{
    return fHasYResolution && fYResolution[1] != 0 ? double(fYResolution[0]) / fYResolution[1] : 0.0;
}

int32_t CImageFileDirectory::GetResolution() const
{
    // Rounds the horizontal resolution to the nearest whole number, so 299.7 gives 300. The limit
    // is applied before the cast, because converting a double that is out of range to an integer
    // is undefined. The unit plays no part.
    return int32_t(std::min(GetXResolution() + 0.5, double(INT32_MAX)));
}

CStream* CImageFileDirectory::GetStripStream(uint32_t index, uint32_t* byteCount) const
{
    const std::vector<uint32_t>& offsets = BlockOffsets();
    const std::vector<uint32_t>& counts = BlockByteCounts();
    if (index >= offsets.size() || !fStream)
        return nullptr;
    // A block without a byte count is treated as empty: the stream is still returned, with a count
    // of 0.
    const uint32_t bytes = index < counts.size() ? counts[index] : 0;
    if (!DataInStream(offsets[index], bytes)) {
        DebugMessage("CImageFileDirectory::GetStripStream - Warning! Strip %u of the IFD at %u claims %u bytes at %u; the file has %llu",
                     index, fOffset, bytes, offsets[index], (unsigned long long)StreamSize());
        return nullptr;
    }
    if (byteCount)
        *byteCount = bytes;
    // The position belongs to the shared stream, so the caller has to read the block before
    // anything else uses the tree.
    fStream->SetPosition(offsets[index]);
    return fStream;
}

uint32_t CImageFileDirectory::GetStripOffset(uint32_t index) const
{
    return index < BlockOffsets().size() ? BlockOffsets()[index] : 0;
}

uint32_t CImageFileDirectory::GetStripByteCount(uint32_t index) const
{
    return index < BlockByteCounts().size() ? BlockByteCounts()[index] : 0;
}

namespace {

// Rows travel as samples of 14 significant bits: 16-bit samples lose their two lowest bits, 8-bit
// samples move up by six. Each loop is a plain pass the compiler can widen.
void DecodeRowSamples(const uint8_t* bytes, uint16_t* destination, size_t samples, uint32_t bitsPerSample,
                      bool bigEndian)
{
    // Both widths end on nearly the same scale: 255 << 6 is 16320, and 65535 >> 2 is 16383.
    if (bitsPerSample == 8) {
        for (size_t i = 0; i < samples; ++i)
            destination[i] = uint16_t(bytes[i] << 6);
    } else if (bigEndian != (std::endian::native == std::endian::big)) {
        for (size_t i = 0; i < samples; ++i)
            destination[i] = uint16_t((uint32_t(bytes[2 * i]) << 8 | bytes[2 * i + 1]) >> 2);
    } else {
        for (size_t i = 0; i < samples; ++i) {
            uint16_t value;
            // The bytes may start at an odd address, where reading through a uint16_t pointer
            // would be undefined.
            std::memcpy(&value, bytes + 2 * i, sizeof value);
            destination[i] = uint16_t(value >> 2);
        }
    }
}

}   // namespace

bool CImageFileDirectory::ReadRow(uint32_t row, uint16_t* destination, uint32_t firstColumn, uint32_t columns)
{
    if (row >= fHeight || !destination || !fStream || !fValid)
        return false;
    // The order of the tests matters: RowsPerStrip must be known to be above 0 before the row is
    // divided by it.
    const char* refusal = nullptr;
    if (IsTiled() || !fTileOffsets.empty())
        refusal = "the image is tiled";
    else if (fCompression != 1)
        refusal = "the image is compressed";
    else if (fBitsPerSample != 8 && fBitsPerSample != 16)
        refusal = "the samples are neither 8 nor 16 bits";
    else if (fRowsPerStrip == 0)
        refusal = "RowsPerStrip is 0";
    else if (row / fRowsPerStrip >= fStripOffsets.size())
        refusal = "the row lies beyond the last strip";
    else if (fBytesPerRow > StreamSize())
        refusal = "one row is larger than the file";   // also keeps the offsets below in 64 bits
    if (refusal) {
        DebugMessage("CImageFileDirectory::ReadRow - Row %u of the IFD at %u cannot be read: %s", row, fOffset, refusal);
        return false;
    }
    const uint64_t bytesPerPixel = uint64_t(fBitsPerSample) * fSamplesPerPixel / 8;
    // Columns are clipped to the row. With 100 RGB pixels of 8 bits a row has 300 bytes; from
    // column 90, 20 columns give a skip of 270 and a length of 30, so only 10 pixels are written.
    // A first column beyond the row writes nothing and still returns true.
    const uint64_t skip = std::min<uint64_t>(fBytesPerRow, uint64_t(firstColumn) * bytesPerPixel);
    // Row 100 with 16 rows per strip is row 4 of strip 6.
    const uint64_t start = uint64_t(fStripOffsets[row / fRowsPerStrip]) + fBytesPerRow * (row % fRowsPerStrip) + skip;
    const uint64_t length = std::min<uint64_t>(fBytesPerRow - skip, uint64_t(columns) * bytesPerPixel);
    if (start + length > StreamSize() || length > INT32_MAX) {
        DebugMessage("CImageFileDirectory::ReadRow - Row %u of the IFD at %u needs %llu bytes at %llu; the file has %llu",
                     row, fOffset, (unsigned long long)length, (unsigned long long)start, (unsigned long long)StreamSize());
        return false;
    }
    // Number of samples, not pixels, so the destination needs room for the columns asked for times
    // the samples per pixel.
    const size_t samples = size_t(fBitsPerSample == 16 ? length / 2 : length);
    const bool bigEndian = fStream->GetByteOrder();
    // A stream over memory is decoded where it lies: an export's rendered image is read once. A
    // stream still receiving its bytes answers only once the row's bytes are in.
    if (const uint8_t* inPlace = fStream->BytesInPlace(uint32_t(start), length)) {
        DecodeRowSamples(inPlace, destination, samples, fBitsPerSample, bigEndian);
        return true;
    }
    // The buffer only grows and is reused from row to row. Two calls on the same directory must
    // therefore not run at the same time.
    if (fRowBuffer.size() < length)
        fRowBuffer.resize(size_t(length));
    fStream->ReadAt(fRowBuffer.data(), int32_t(length), uint32_t(start));
    DecodeRowSamples(fRowBuffer.data(), destination, samples, fBitsPerSample, bigEndian);
    return true;
}

bool CImageFileDirectory::IsBigEndian() const
{
    return fStream && fStream->GetByteOrder();
}

void CImageFileDirectory::SwapBytes16(void* buffer, uint32_t length)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The length is in bytes, and an odd last byte is left alone: with 5 bytes two pairs are
    // swapped.
    for (uint32_t i = 0; i + 1 < length; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

// ---------------------------------------------------------------------------------------------
// CImageFileDirectory: the block list

void CImageFileDirectory::CollectBlocks(CBlockList& blocks, bool withTiles)
{
    // Covers the whole tree, whichever directory is asked. The list holds plain pointers to the
    // tags of these directories, so it must not be used after they are gone.
    for (CImageFileDirectory* directory : GetFileDirectories())
        directory->CollectOwnBlocks(blocks, withTiles);
    blocks.Sort();
}

// Depth-first over the whole tree without recursion: chains can be long.
std::vector<CImageFileDirectory*> CImageFileDirectory::GetFileDirectories()
{
    // Starts at the root. What is pushed last is visited first, so a directory's sub-directories
    // come before its SubIFDs, and the rest of the chain comes last.
    std::vector<CImageFileDirectory*> all, pending{GetFirstDirectory()};
    while (!pending.empty()) {
        CImageFileDirectory* directory = pending.back();
        pending.pop_back();
        all.push_back(directory);
        if (directory->fNext)
            pending.push_back(directory->fNext.get());
        for (const auto& subIFD : directory->fSubIFDs)
            pending.push_back(subIFD.get());
        for (const sSubDirectory& record : directory->fSubDirectories)
            if (record.fDirectory)
                pending.push_back(record.fDirectory.get());
    }
    return all;
}

void CImageFileDirectory::CollectOwnBlocks(CBlockList& blocks, bool withTiles)
{
    // A directory being laid out takes the room of the entries it is about to write; any other
    // the room of the entries it has in the file.
    const uint32_t entries = fWriting ? uint32_t(fTags.size()) : fEntryCount;
    // The block is 2 bytes for the count, 12 per entry and 4 for the link: 10 entries take 126
    // bytes. A directory without an offset has no place in the file yet.
    if (fOffset != 0 && entries > 0)
        blocks.AddPlaceholder(this, CBlockList::kBlockDirectory, entries * 12 + 6, fOffset);
    for (const auto& tag : fTags) {
        // A pointer tag's data are the sub-directory's own blocks.
        if (!tag->HasExternalData() || tag->GetValueField() == 0 || FindSubDirectory(tag->GetTagNumber()))
            continue;
        blocks.Add(tag.get());
    }
    // An offset without a count, or the other way round, describes no block, so the shorter array
    // sets the limit; blocks with offset 0 or no bytes are left out.
    for (size_t i = 0; i < fStripOffsets.size() && i < fStripByteCounts.size(); ++i)
        if (fStripOffsets[i] != 0 && fStripByteCounts[i] != 0)
            blocks.AddPlaceholder(this, CBlockList::kBlockStrip, fStripByteCounts[i], fStripOffsets[i]);
    // A directory the reader refused before it took its strips or tiles still has them in the
    // file: they are taken from its entries, so that nothing is placed over them.
    if (!fValid && fOffset != 0 && fStream) {
        // Validate fills the byte counts after the offsets. Empty byte counts therefore mean that
        // the loop over the stored arrays added nothing, and the entries have to be read again;
        // where counts were stored, reading them here could list the same blocks twice.
        const struct {
            uint16_t fOffsets, fCounts;
            const std::vector<uint32_t>& fTaken;
        } images[] = {{kStripOffsets, kStripByteCounts, fStripByteCounts}, {kTileOffsets, kTileByteCounts, fTileByteCounts}};
        for (const auto& image : images) {
            const CTag* offsetsTag = FindTag(image.fOffsets);
            const CTag* countsTag = FindTag(image.fCounts);
            std::vector<uint32_t> offsets, counts;
            if (!image.fTaken.empty() || !offsetsTag || !countsTag || !ReadValues(*offsetsTag, offsets) ||
                !ReadValues(*countsTag, counts))
                continue;
            for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
                if (offsets[i] != 0 && counts[i] != 0)
                    blocks.AddPlaceholder(this, CBlockList::kBlockStrip, counts[i], offsets[i]);
        }
    }
    // Only the stored tile arrays depend on the flag; tiles taken from the entries of a refused
    // directory have been added by now in either case.
    if (!withTiles)
        return;
    for (size_t i = 0; i < fTileOffsets.size() && i < fTileByteCounts.size(); ++i)
        if (fTileOffsets[i] != 0 && fTileByteCounts[i] != 0)
            blocks.AddPlaceholder(this, CBlockList::kBlockStrip, fTileByteCounts[i], fTileOffsets[i]);
}
