#pragma once
// A small TIFF byte emitter of the capture generator. It knows nothing of the raw-file model of
// the engine on purpose: the captures it writes are the test bed of that model, so they come
// from the byte layout alone. Directories, entries and strips are collected first; Write lays
// them out in one of two layouts and returns the file's bytes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class eTiffLayout {
    kAsWritten,     // header, IFD0 at 8, directories at multiples of 256, small then large values,
                    // the reserved gap, strips last; the file ends at the last strip
    kLoose          // values first, then the directories, then the strips, all at odd offsets
};

enum eTiffType : uint16_t {
    kTypeByte = 1, kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4, kTypeRational = 5, kTypeSByte = 6,
    kTypeUndefined = 7, kTypeSShort = 8, kTypeSLong = 9, kTypeSRational = 10
};

class CTiffEmitter {
public:
    explicit CTiffEmitter(bool bigEndian) : fBigEndian(bigEndian) {}

    bool IsBigEndian() const { return fBigEndian; }

    // A new directory; directories are laid out in the order they are added, IFD0 first.
    int32_t AddDirectory();
    // A strip of image bytes (or any block that belongs in the strip area). Strips are laid out
    // in the order they are added; the last one ends the file.
    int32_t AddStrip(std::vector<uint8_t> bytes);
    uint32_t StripSize(int32_t strip) const { return uint32_t(fStrips[size_t(strip)].size()); }

    // Entries. Values are given as numbers and stored in the file's byte order.
    void AddBytes(int32_t dir, uint16_t tag, uint16_t type, std::vector<uint8_t> bytes);
    void AddAscii(int32_t dir, uint16_t tag, const std::string& text);     // with its NUL
    void AddShorts(int32_t dir, uint16_t tag, const std::vector<uint32_t>& values, uint16_t type = kTypeShort);
    void AddLongs(int32_t dir, uint16_t tag, const std::vector<uint32_t>& values, uint16_t type = kTypeLong);
    // SHORT when every value fits 16 bits, else LONG.
    void AddIntegers(int32_t dir, uint16_t tag, const std::vector<uint32_t>& values);
    void AddRationals(int32_t dir, uint16_t tag, const std::vector<std::pair<int64_t, int64_t>>& values,
                      uint16_t type = kTypeRational);
    // LONG values that are the offsets of other directories.
    void AddDirectoryOffsets(int32_t dir, uint16_t tag, const std::vector<int32_t>& targets);
    // The EXIF MakerNote: UNDEFINED, the value field holds the maker-note directory's offset and
    // the count reaches from there to the next multiple of 256 after that directory's end.
    void AddMakerNote(int32_t dir, uint16_t tag, int32_t target);
    // An entry whose value field is the offset of a strip: StripOffsets (LONG, 1), or a block
    // kept in the strip area (the top dark rows, which a reader streams through into the raw
    // samples that follow them).
    void AddStripReference(int32_t dir, uint16_t tag, uint16_t type, uint32_t count, int32_t strip);
    // IFD0's next-directory offset (0 when not set).
    void SetNextDirectory(int32_t dir, int32_t target) { fDirs[size_t(dir)].fNext = target; }

    struct sOptions {
        eTiffLayout fLayout = eTiffLayout::kAsWritten;
        uint32_t fReservedGap = 0;      // bytes between the last value and the strips behind it
        // As written: the first strips placed behind the values, and one large value of one
        // directory behind those strips, before the gap and the other strips. A capture's header
        // as the back stores it ends with its preview, in front of the calibration block.
        size_t fLeadingStrips = 0;
        int32_t fTrailingDir = -1;
        uint16_t fTrailingTag = 0;
    };
    std::vector<uint8_t> Write(const sOptions& options);

    // Where the last Write put things; for damaging a capture after the fact.
    uint32_t DirectoryOffset(int32_t dir) const { return fDirs[size_t(dir)].fOffset; }
    uint32_t StripOffset(int32_t strip) const { return fStripOffsets[size_t(strip)]; }
    // The file position of an entry's 12 bytes, or 0 when the directory has no such tag.
    uint32_t EntryPosition(int32_t dir, uint16_t tag) const;
    // The offset an out-of-line value was written at (0 for an inline value).
    uint32_t ValueOffset(int32_t dir, uint16_t tag) const;

    void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) const;
    void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) const;

private:
    enum class eKind { kPlain, kDirectoryOffsets, kMakerNote, kStripReference };
    struct sEntry {
        uint16_t fTag = 0;
        uint16_t fType = 0;
        uint32_t fCount = 0;
        std::vector<uint8_t> fValue;    // in file order; empty for the kinds computed at layout
        eKind fKind = eKind::kPlain;
        std::vector<int32_t> fTargets;  // directories, or one strip
        uint32_t fValueOffset = 0;
    };
    struct sDir {
        std::vector<sEntry> fEntries;
        int32_t fNext = -1;
        uint32_t fOffset = 0;
        uint32_t Size() const { return uint32_t(2 + 12 * fEntries.size() + 4); }
    };

    static sEntry Entry(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> value);
    void Add(int32_t dir, sEntry entry);
    bool IsOutOfLine(const sEntry& entry) const;
    // Places the out-of-line values of one size class (all with `loose`); with `alone` only the
    // value of tag `tag` in directory `dir`, otherwise every value but that one (dir -1: none).
    void PlaceValues(uint32_t& position, bool small, bool loose, int32_t dir = -1, uint16_t tag = 0,
                     bool alone = false);
    void Emit(std::vector<uint8_t>& out) const;
    const sEntry* Find(int32_t dir, uint16_t tag) const;

    bool fBigEndian;
    std::vector<sDir> fDirs;
    std::vector<std::vector<uint8_t>> fStrips;
    std::vector<uint32_t> fStripOffsets;
};

uint32_t TiffTypeSize(uint16_t type);
