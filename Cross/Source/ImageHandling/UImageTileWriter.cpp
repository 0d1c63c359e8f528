/*
 * Loads a directory of small 16-bit RGB tiles from one TIFF tag, takes tiles offered for it and
 * writes the tag anew when the content changed. Construction reads only the entries and names;
 * pixels stay in the tag's stream until GetTile or LoadAll fetches them. AddTile marks the entries
 * to keep and copies the pixels of new ones, and Write, called last, drops unmarked entries and
 * lays out the rest. Offsets are relative to fBase, the stream position of the tag's first byte,
 * so fTagStream and fBase change together.
 */
#include "UImageTileWriter.h"

#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "URawFileFormat.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <new>

namespace {
constexpr uint32_t kHeaderBytes = 4;

// A tile's pixel bytes; sizes whose bytes do not fit 64 bits (a damaged store's) answer the
// largest value, which no tag holds.
uint64_t TileBytes(uint64_t width, uint64_t height)
{
    // Six bytes per pixel: a 100 x 50 tile takes 30,000 bytes.
    constexpr uint64_t kPixelBytes = uint64_t(CImageTileWriter::kChannels) * CImageTileWriter::kBytesPerSample;
    // Dividing instead of multiplying keeps the test itself from overflowing, and the zero test
    // guards the division.
    if (width != 0 && height > UINT64_MAX / kPixelBytes / width)
        return UINT64_MAX;
    return width * height * kPixelBytes;
}

uint64_t Align4(uint64_t value)
{
    // Rounds up to a multiple of 4: 63 becomes 64, while 64 stays 64.
    return (value + 3) & ~uint64_t(3);
}
}   // namespace

CImageTileWriter::CImageTileWriter(CImageFileDirectory* tree)
{
    ReadDirectory(tree);
}

CImageTileWriter::~CImageTileWriter() = default;

uint32_t CImageTileWriter::BlockSize(uint32_t total)
{
    // An exact multiple still moves up a whole step: 131,072 gives 262,144. The result therefore
    // exceeds the content by 1 byte up to one full step.
    return (total / kCachedTilesRounding) * kCachedTilesRounding + kCachedTilesRounding;
}

bool CImageTileWriter::CheckEntry(const sEntry& entry, uint64_t tagSize) const
{
    // The file says what the entry holds; only a 16-bit RGB tile within the budget, whose name
    // and block lie inside the tag, is ever read. Anything else would make the reader write more
    // samples than its caller made room for, or read outside the tag.
    if (entry.fChannels != kChannels || entry.fBytesPerSample != kBytesPerSample)
        return false;
    const uint64_t bytes = TileBytes(entry.fWidth, entry.fHeight);
    // The budget test must come first: it stops the saturated result of TileBytes from reaching
    // the last sum, where it would wrap. The offsets are widened to 64 bits for the same reason,
    // and the 4 is the magic before the samples.
    return bytes <= MaxTileBytes() && uint64_t(entry.fNameOffset) + entry.fNameLength <= tagSize &&
           uint64_t(entry.fBlockOffset) + 4 + bytes <= tagSize;
}

void CImageTileWriter::ReadDirectory(CImageFileDirectory* tree)
{
    fEntries.clear();
    fTagStream = nullptr;
    fBase = 0;
    uint64_t size = 0;
    CStream* stream = tree ? tree->GetTagStream(kTagCachedTiles, &size) : nullptr;
    if (!stream)
        return;
    fTagStream = stream;
    // Taken before the first read, because the entries' offsets count from here and not from the
    // end of the header.
    fBase = stream->GetPosition();
    if (size < kHeaderBytes)
        return;
    const uint16_t version = stream->ReadUInt16();
    const uint16_t count = stream->ReadUInt16();
    if (version != kVersion || count == 0)
        return;
    // Tested before the entries are allocated or read: two entries, for example, need 4 + 48 = 52
    // bytes.
    if (kHeaderBytes + uint64_t(count) * kEntryBytes > size) {
        DebugMessage("CImageTileWriter::ReadDirectory - Warning! %u tile entries do not fit a tag of %llu bytes", count,
                     (unsigned long long)size);
        return;
    }
    fEntries.resize(count);
    for (sEntry& entry : fEntries) {
        entry.fNameOffset = stream->ReadUInt32();
        entry.fNameLength = stream->ReadUInt32();
        entry.fBlockOffset = stream->ReadUInt32();
        entry.fWidth = stream->ReadUInt32();
        entry.fHeight = stream->ReadUInt32();
        entry.fChannels = stream->ReadUInt16();
        entry.fBytesPerSample = stream->ReadUInt16();
    }
    uint32_t refused = 0;
    // A second pass, because fetching a name moves the stream away from the entry table. A refused
    // entry keeps its place without a name, so the indexes of the others do not shift.
    for (sEntry& entry : fEntries) {
        entry.fReadable = CheckEntry(entry, size);
        if (!entry.fReadable) {
            ++refused;
            continue;
        }
        // CheckEntry has already held the length to the tag's size, so a damaged length cannot
        // size this string.
        std::string name(entry.fNameLength, '\0');
        stream->SetPosition(fBase + entry.fNameOffset);
        stream->ReadBytes(name.data(), int32_t(name.size()));
        entry.fName = name.substr(0, name.find('\0'));
    }
    if (refused)
        DebugMessage("CImageTileWriter::ReadDirectory - Warning! %u of %u stored tiles are not 16-bit RGB tiles inside "
                     "the tag of %llu bytes",
                     refused, count, (unsigned long long)size);
}

std::string CImageTileWriter::GetTileName(uint32_t index) const
{
    return index < fEntries.size() ? fEntries[index].fName : std::string();
}

std::string CImageTileWriter::GetTile(uint16_t index, uint16_t* destination, uint32_t& width, uint32_t& height)
{
    width = height = 0;
    if (!fTagStream || index >= fEntries.size())
        return std::string();
    const sEntry& entry = fEntries[index];
    const uint64_t bytes = TileBytes(entry.fWidth, entry.fHeight);
    if (!entry.fReadable || bytes == 0)
        return std::string();
    width = entry.fWidth;
    height = entry.fHeight;
    fTagStream->SetPosition(fBase + entry.fBlockOffset);
    // The size is already set here, so a wrong magic gives an empty name together with a nonzero
    // size. The magic is checked without a destination too, which lets a caller ask for the size
    // before making room for the samples.
    if (fTagStream->ReadUInt32() != kMagic)
        return std::string();
    if (destination)
        fTagStream->ReadUInt16Array(destination, uint32_t(bytes / 2));
    return entry.fName;
}

void CImageTileWriter::LoadAll()
{
    if (fPixelsLoaded)
        return;
    for (uint16_t i = 0; i < fEntries.size(); ++i) {
        sEntry& entry = fEntries[i];
        if (entry.fPixels || !entry.fReadable)
            continue;
        // A failed allocation leaves fPixels null, and Write then drops the entry.
        entry.fPixels.reset(new (std::nothrow) uint16_t[size_t(TileBytes(entry.fWidth, entry.fHeight) / 2)]);
        uint32_t width = 0, height = 0;
        if (entry.fPixels && GetTile(i, entry.fPixels.get(), width, height).empty())
            entry.fPixels.reset();   // no tile there: it cannot be written again
    }
    fPixelsLoaded = true;
}

bool CImageTileWriter::AddTile(uint16_t index, const std::string& name, const uint16_t* pixels, uint32_t width,
                               uint32_t height)
{
    if (name.empty() || uint64_t(width) * height == 0 || !pixels)
        return false;
    // The budget covers the sum of the tiles offered to this writer, including those whose name
    // matches and are not copied. Two 512 x 512 tiles take 1,572,864 bytes each, so the second is
    // refused.
    const uint64_t total = fBytesAdded + TileBytes(width, height);
    if (total > MaxTileBytes())
        return false;
    fBytesAdded = uint32_t(total);
    sEntry* entry = nullptr;
    if (index < fEntries.size()) {
        entry = &fEntries[index];
        // Set before the names are compared, so that a tile already stored under this name is kept
        // by Write.
        entry->fInUse = true;
        if (entry->fName == name)
            return false;
        // Must run before the entry's fields change, since it reads the stored tiles by their old
        // sizes. Write needs every kept tile's pixels in memory.
        LoadAll();
    } else {
        LoadAll();
        // The tile goes to the end whatever the index: index 7 with two entries becomes entry 2.
        entry = &fEntries.emplace_back();
        entry->fInUse = true;
    }
    const size_t samples = size_t(TileBytes(width, height) / 2);
    std::unique_ptr<uint16_t[]> copy(new (std::nothrow) uint16_t[samples]);
    if (!copy) {
        entry->fInUse = false;   // nothing to write at this position
        return false;
    }
    std::copy(pixels, pixels + samples, copy.get());
    entry->fName = name;
    entry->fNameLength = uint32_t(name.size());
    entry->fWidth = width;
    entry->fHeight = height;
    entry->fChannels = kChannels;
    entry->fBytesPerSample = kBytesPerSample;
    entry->fPixels = std::move(copy);
    return true;
}

void CImageTileWriter::Write(CImageFileDirectory* tree)
{
    if (!tree)
        return;
    std::erase_if(fEntries, [](const sEntry& entry) { return !entry.fInUse; });
    if (fEntries.empty()) {
        tree->RemoveTag(kTagCachedTiles);
        return;
    }
    if (!fPixelsLoaded)
        return;   // nothing changed
    // A stored tile kept at its position whose pixels could not be read has nothing to write.
    std::erase_if(fEntries, [](const sEntry& entry) { return !entry.fPixels; });
    if (fEntries.empty()) {
        tree->RemoveTag(kTagCachedTiles);
        return;
    }

    // Layout comes first, as the entry table precedes the data it points to. Two 10 x 10 tiles
    // with names of 5 and 6 bytes put the names at 52 and 57, the blocks at 64 and 668, and the
    // end at 1,272.
    uint64_t at = kHeaderBytes + uint64_t(fEntries.size()) * kEntryBytes;
    for (sEntry& entry : fEntries) {
        entry.fNameOffset = uint32_t(at);
        at += entry.fNameLength;
    }
    const uint64_t namesEnd = at;
    const uint64_t blocks = Align4(namesEnd);
    at = blocks;
    for (sEntry& entry : fEntries) {
        entry.fBlockOffset = uint32_t(at);
        at += 4 + TileBytes(entry.fWidth, entry.fHeight);
    }
    // Leaves room for the step BlockSize may add, so the size and the byte counts below fit a
    // signed 32-bit integer.
    if (at > INT32_MAX - kCachedTilesRounding) {
        DebugMessage("CImageTileWriter::Write - Warning! %llu bytes of tiles do not fit a tag", (unsigned long long)at);
        return;
    }
    const uint32_t size = BlockSize(uint32_t(at));
    CStream* stream = tree->CreateTagData(kTagCachedTiles, size, eTiffUndefined);
    if (!stream) {
        DebugMessage("CImageTileWriter::Write - Warning! No room for a tile store of %u bytes", size);
        return;
    }
    fTagStream = stream;
    fBase = stream->GetPosition();
    // From here on everything is written in sequence without seeking, so the order must match the
    // offsets computed above.
    stream->WriteUInt16(kVersion);
    stream->WriteUInt16(uint16_t(fEntries.size()));
    for (const sEntry& entry : fEntries) {
        stream->WriteUInt32(entry.fNameOffset);
        stream->WriteUInt32(entry.fNameLength);
        stream->WriteUInt32(entry.fBlockOffset);
        stream->WriteUInt32(entry.fWidth);
        stream->WriteUInt32(entry.fHeight);
        stream->WriteUInt16(entry.fChannels);
        stream->WriteUInt16(entry.fBytesPerSample);
    }
    for (const sEntry& entry : fEntries)
        stream->WriteBytes(entry.fName.data(), int32_t(entry.fNameLength));
    // The padding after the names and the unused end of the block are written as zeros, so the
    // tag never carries old bytes of the file.
    const std::vector<uint8_t> zeros(kCachedTilesRounding, 0);
    stream->WriteBytes(zeros.data(), int32_t(blocks - namesEnd));
    for (const sEntry& entry : fEntries) {
        stream->WriteUInt32(kMagic);
        stream->WriteUInt16Array(entry.fPixels.get(), uint32_t(TileBytes(entry.fWidth, entry.fHeight) / 2));
    }
    // At most one full step, which the zero buffer just covers; an end at 1,272 leaves 129,800
    // bytes.
    stream->WriteBytes(zeros.data(), int32_t(size - at));
    // The stream now holds every entry at its new offset, so GetTile can also read tiles that
    // AddTile appended.
    for (sEntry& entry : fEntries)
        entry.fReadable = true;
}
