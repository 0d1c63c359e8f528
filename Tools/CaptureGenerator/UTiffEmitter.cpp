/*
 * Lays a TIFF file out in two passes. The Add methods only collect entries and strips under
 * integer handles; Write sorts each directory, gives directories, values and strips their offsets,
 * and then Emit fills a buffer of the final size. Emit looks offsets up through the stored
 * handles, so one directory may point at another that lies before or after it. The position
 * queries read what the last Write left in the members, so they mean nothing before it.
 */
#include "UTiffEmitter.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace {
// Bytes per value of each field type (1..10).
constexpr uint8_t kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};

// Rounds up to a multiple of `to`, leaving exact multiples alone: Align(134, 256) is 256, and so
// is Align(256, 256).
uint32_t Align(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }
// Setting the low bit moves an even offset up by one and keeps an odd one: 8 becomes 9, 9 stays 9.
uint32_t Odd(uint32_t value) { return value | 1; }
}

uint32_t TiffTypeSize(uint16_t type)
{
    // Type 0 and types past 10 give 0, so a caller must not divide by the result unchecked.
    return type < std::size(kTypeBytes) ? kTypeBytes[type] : 0;
}

// Overwrites two bytes that must already exist in `out`; bits above the low 16 of `value` are
// dropped. 0x1234 is stored as 12 34 in a big-endian file and as 34 12 otherwise.
void CTiffEmitter::Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) const
{
    out[at + (fBigEndian ? 0 : 1)] = uint8_t(value >> 8);
    out[at + (fBigEndian ? 1 : 0)] = uint8_t(value);
}

void CTiffEmitter::Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) const
{
    // i = 0 is the most significant byte: it lands at `at` in a big-endian file and at `at` + 3 in
    // a little-endian one.
    for (int i = 0; i < 4; ++i)
        out[at + size_t(fBigEndian ? i : 3 - i)] = uint8_t(value >> (24 - 8 * i));
}

CTiffEmitter::sEntry CTiffEmitter::Entry(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> value)
{
    sEntry entry;
    entry.fTag = tag;
    entry.fType = type;
    entry.fCount = count;
    entry.fValue = std::move(value);
    return entry;
}

int32_t CTiffEmitter::AddDirectory()
{
    fDirs.emplace_back();
    return int32_t(fDirs.size() - 1);
}

int32_t CTiffEmitter::AddStrip(std::vector<uint8_t> bytes)
{
    fStrips.push_back(std::move(bytes));
    return int32_t(fStrips.size() - 1);
}

// A directory holds a tag once: a later entry replaces an earlier one of the same tag, whatever
// its type or kind. Find and EntryPosition stop at the first match and rely on this.
void CTiffEmitter::Add(int32_t dir, sEntry entry)
{
    std::vector<sEntry>& entries = fDirs[size_t(dir)].fEntries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const sEntry& e) { return e.fTag == entry.fTag; }),
                  entries.end());
    entries.push_back(std::move(entry));
}

void CTiffEmitter::AddBytes(int32_t dir, uint16_t tag, uint16_t type, std::vector<uint8_t> bytes)
{
    // Taken before the call below, because the order in which arguments are evaluated is not fixed
    // and `bytes` is moved from there.
    const uint32_t count = uint32_t(bytes.size());
    Add(dir, Entry(tag, type, count, std::move(bytes)));
}

void CTiffEmitter::AddAscii(int32_t dir, uint16_t tag, const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The NUL counts as part of the value: "abc" has count 4 and still fits the entry's value
    // field.
    bytes.push_back(0);
    AddBytes(dir, tag, kTypeAscii, bytes);
}

// Values wider than 16 bits lose their upper half here; AddIntegers is the method that checks the
// range first.
void CTiffEmitter::AddShorts(int32_t dir, uint16_t tag, const std::vector<uint32_t>& values, uint16_t type)
{
    std::vector<uint8_t> bytes(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i)
        Put16(bytes, 2 * i, values[i]);
    Add(dir, Entry(tag, type, uint32_t(values.size()), bytes));
}

void CTiffEmitter::AddLongs(int32_t dir, uint16_t tag, const std::vector<uint32_t>& values, uint16_t type)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
        Put32(bytes, 4 * i, values[i]);
    Add(dir, Entry(tag, type, uint32_t(values.size()), bytes));
}

void CTiffEmitter::AddIntegers(int32_t dir, uint16_t tag, const std::vector<uint32_t>& values)
{
    // One value above 0xFFFF turns the whole list into LONGs, since an entry has a single type. An
    // empty list counts as fitting and becomes a SHORT entry of count 0.
    const bool fits = std::all_of(values.begin(), values.end(), [](uint32_t v) { return v <= 0xFFFF; });
    if (fits)
        AddShorts(dir, tag, values);
    else
        AddLongs(dir, tag, values);
}

void CTiffEmitter::AddRationals(int32_t dir, uint16_t tag, const std::vector<std::pair<int64_t, int64_t>>& values,
                                uint16_t type)
{
    std::vector<uint8_t> bytes(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        // The casts keep the low 32 bits, which stores a negative numerator in two's complement
        // for a signed type: -1 becomes 0xFFFFFFFF.
        Put32(bytes, 8 * i, uint32_t(values[i].first));
        Put32(bytes, 8 * i + 4, uint32_t(values[i].second));
    }
    Add(dir, Entry(tag, type, uint32_t(values.size()), bytes));
}

void CTiffEmitter::AddDirectoryOffsets(int32_t dir, uint16_t tag, const std::vector<int32_t>& targets)
{
    // The offsets are unknown until Write has placed the directories, so the value stays empty and
    // Emit fills it in from the target indices.
    sEntry entry = Entry(tag, kTypeLong, uint32_t(targets.size()), {});
    entry.fKind = eKind::kDirectoryOffsets;
    entry.fTargets = targets;
    Add(dir, std::move(entry));
}

void CTiffEmitter::AddMakerNote(int32_t dir, uint16_t tag, int32_t target)
{
    // The count of 0 is a placeholder; Emit works out the real one from the place of the target
    // directory.
    sEntry entry = Entry(tag, kTypeUndefined, 0, {});
    entry.fKind = eKind::kMakerNote;
    entry.fTargets = {target};
    Add(dir, std::move(entry));
}

void CTiffEmitter::AddStripReference(int32_t dir, uint16_t tag, uint16_t type, uint32_t count, int32_t strip)
{
    sEntry entry = Entry(tag, type, count, {});
    entry.fKind = eKind::kStripReference;
    entry.fTargets = {strip};
    Add(dir, std::move(entry));
}

bool CTiffEmitter::IsOutOfLine(const sEntry& entry) const
{
    switch (entry.fKind) {
    // An entry's value field holds four bytes, so longer values go elsewhere and the field holds
    // their offset. A single directory offset fits, two do not.
    case eKind::kPlain: return entry.fValue.size() > 4;
    case eKind::kDirectoryOffsets: return entry.fCount > 1;
    default: return false;                      // the value field points elsewhere by itself
    }
}

void CTiffEmitter::PlaceValues(uint32_t& position, bool small, bool loose, int32_t dir, uint16_t tag, bool alone)
{
    for (size_t d = 0; d < fDirs.size(); ++d)
        for (sEntry& entry : fDirs[d].fEntries) {
            // Skips the singled-out value on a normal pass and everything but that value on an
            // `alone` pass. Directory indices start at 0, so the default of -1 matches none.
            if (!IsOutOfLine(entry) || (int32_t(d) == dir && entry.fTag == tag) != alone)
                continue;
            // Computed from count and type, since directory offsets have an empty fValue at this
            // stage.
            const uint32_t size = entry.fCount * TiffTypeSize(entry.fType);
            // Exactly 256 bytes still counts as small. Write's small pass singles out no value, so
            // a trailing value of that size or less is placed there and its `alone` pass skips it.
            if (!loose && (size <= 256) != small)
                continue;
            position = loose ? Odd(position) : Align(position, 4);
            entry.fValueOffset = position;
            position += loose ? size : Align(size, 4);
        }
}

std::vector<uint8_t> CTiffEmitter::Write(const sOptions& options)
{
    // Emit needs a first directory for the offset in the header.
    assert(!fDirs.empty());
    // TIFF wants entries in ascending tag order. The sort is done in place, so EntryPosition can
    // later derive file positions from the indices.
    for (sDir& dir : fDirs)
        std::stable_sort(dir.fEntries.begin(), dir.fEntries.end(),
                         [](const sEntry& a, const sEntry& b) { return a.fTag < b.fTag; });
    fStripOffsets.assign(fStrips.size(), 0);
    uint32_t position = 8;
    if (options.fLayout == eTiffLayout::kAsWritten) {
        for (size_t d = 0; d < fDirs.size(); ++d) {
            // Only the first directory follows the 8-byte header directly. With 10 entries it
            // takes 2 + 120 + 4 = 126 bytes and ends at 134, so the next one starts at 256.
            if (d > 0)
                position = Align(position, 256);
            fDirs[d].fOffset = position;
            position += fDirs[d].Size();
        }
        position = Align(position, 256);
        PlaceValues(position, true, false);
        PlaceValues(position, false, false, options.fTrailingDir, options.fTrailingTag);
        // Keeps the loop within the strips when more leading ones are asked for than exist.
        const size_t leading = std::min(options.fLeadingStrips, fStrips.size());
        for (size_t s = 0; s < leading; ++s) {
            position = Align(position, 4);
            fStripOffsets[s] = position;
            position += Align(uint32_t(fStrips[s].size()), 4);
        }
        if (options.fTrailingDir >= 0)
            PlaceValues(position, false, false, options.fTrailingDir, options.fTrailingTag, true);
        position += options.fReservedGap;
        for (size_t s = leading; s < fStrips.size(); ++s) {
            position = Align(position, 4);
            fStripOffsets[s] = position;
            // The file's last strip gets no padding in this loop, so that the file ends with its
            // last byte.
            position += s + 1 == fStrips.size() ? uint32_t(fStrips[s].size()) : Align(uint32_t(fStrips[s].size()), 4);
        }
    } else {
        // With `loose` set the size class is ignored, so one pass places both small and large
        // values.
        PlaceValues(position, true, true);
        position += options.fReservedGap;
        // IFD0 goes last, so that the header's offset is not the usual 8.
        for (size_t i = 1; i <= fDirs.size(); ++i) {
            // Three directories are placed in the order 1, 2, 0; a lone directory gives 1 % 1 = 0
            // and is still placed.
            sDir& dir = fDirs[i % fDirs.size()];
            position = Odd(position);
            dir.fOffset = position;
            position += dir.Size();
        }
        for (size_t s = 0; s < fStrips.size(); ++s) {
            position = Odd(position);
            fStripOffsets[s] = position;
            position += uint32_t(fStrips[s].size());
        }
    }
    // Zero filling settles the content of padding, the reserved gap and the unused bytes of short
    // inline values, none of which Emit writes.
    std::vector<uint8_t> out(position, 0);
    Emit(out);
    return out;
}

void CTiffEmitter::Emit(std::vector<uint8_t>& out) const
{
    out[0] = out[1] = fBigEndian ? 'M' : 'I';
    Put16(out, 2, 42);
    Put32(out, 4, fDirs[0].fOffset);
    for (const sDir& dir : fDirs) {
        size_t at = dir.fOffset;
        Put16(out, at, uint32_t(dir.fEntries.size()));
        at += 2;
        for (const sEntry& entry : dir.fEntries) {
            Put16(out, at, entry.fTag);
            Put16(out, at + 2, entry.fType);
            uint32_t count = entry.fCount;
            switch (entry.fKind) {
            case eKind::kPlain:
                if (IsOutOfLine(entry)) {
                    Put32(out, at + 8, entry.fValueOffset);
                    std::copy(entry.fValue.begin(), entry.fValue.end(), out.begin() + entry.fValueOffset);
                } else {
                    // A short value starts at the first byte of the field in both byte orders.
                    std::copy(entry.fValue.begin(), entry.fValue.end(), out.begin() + ptrdiff_t(at + 8));
                }
                break;
            case eKind::kDirectoryOffsets:
                if (IsOutOfLine(entry)) {
                    Put32(out, at + 8, entry.fValueOffset);
                    for (size_t i = 0; i < entry.fTargets.size(); ++i)
                        Put32(out, entry.fValueOffset + 4 * i, fDirs[size_t(entry.fTargets[i])].fOffset);
                } else {
                    Put32(out, at + 8, fDirs[size_t(entry.fTargets[0])].fOffset);
                }
                break;
            case eKind::kMakerNote: {
                const sDir& note = fDirs[size_t(entry.fTargets[0])];
                // The count covers the maker-note directory up to the next multiple of 256 after
                // its end. Where that would pass the end of the file (loose layouts put
                // directories anywhere) it covers the directory alone.
                const uint32_t end = note.fOffset + note.Size();
                // A note at 512 with 10 entries ends at 638, so the count is 768 - 512 = 256. An
                // end exactly on a multiple moves on to the next one: 768 gives 1024.
                count = (end / 256 + 1) * 256 - note.fOffset;
                if (uint64_t(note.fOffset) + count > out.size())
                    count = note.Size();
                Put32(out, at + 8, note.fOffset);
                break;
            }
            case eKind::kStripReference:
                Put32(out, at + 8, fStripOffsets[size_t(entry.fTargets[0])]);
                break;
            }
            // Written after the switch because the maker-note case replaces the count.
            Put32(out, at + 4, count);
            at += 12;
        }
        // Offset 0 ends the directory chain, as in TIFF.
        Put32(out, at, dir.fNext >= 0 ? fDirs[size_t(dir.fNext)].fOffset : 0);
    }
    for (size_t s = 0; s < fStrips.size(); ++s)
        std::copy(fStrips[s].begin(), fStrips[s].end(), out.begin() + fStripOffsets[s]);
}

// The pointer goes into the directory's entry vector, so a later Add to that directory can
// invalidate it.
const CTiffEmitter::sEntry* CTiffEmitter::Find(int32_t dir, uint16_t tag) const
{
    for (const sEntry& entry : fDirs[size_t(dir)].fEntries)
        if (entry.fTag == tag)
            return &entry;
    return nullptr;
}

uint32_t CTiffEmitter::EntryPosition(int32_t dir, uint16_t tag) const
{
    const std::vector<sEntry>& entries = fDirs[size_t(dir)].fEntries;
    // Skips the 2-byte entry count and then 12 bytes per entry: the third entry lies at fOffset +
    // 26. An Add after Write changes the indices and makes the result stale.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].fTag == tag)
            return fDirs[size_t(dir)].fOffset + 2 + 12 * uint32_t(i);
    return 0;
}

uint32_t CTiffEmitter::ValueOffset(int32_t dir, uint16_t tag) const
{
    const sEntry* entry = Find(dir, tag);
    // Strip references and maker notes also give 0, as their value fields already hold the offset
    // of something placed separately.
    return entry && IsOutOfLine(*entry) ? entry->fValueOffset : 0;
}
