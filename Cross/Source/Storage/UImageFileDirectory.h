#pragma once
// The general model of a TIFF-structured file: a tree of image file directories over a byte
// stream, each holding its entries as CTag objects. KVW and VXF captures, TIFF and DNG files
// all open through it. Tag data larger than 4 bytes stay in the file and are read through the
// directory's stream; only the values that describe the image's structure are copied.
//
// Everything here reads files that come from cards, downloads and damaged media: every count,
// offset and size taken from a file is checked against the stream before it is used.
//
// The same tree writes files, in place: callers create directories, set tags and write; the
// tree lays out every block itself (header, directories, tag data, strips), reuses free space
// and rewrites only what changed. Tag data of more than 4 bytes are written when the tag is
// set; a directory's entries and the values held in its fields are written by Write.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CImageFileDirectory;

// TIFF field types. Rationals count as two 32-bit units in every size computation.
enum eTiffType : uint16_t {
    eTiffByte = 1,
    eTiffAscii = 2,
    eTiffShort = 3,
    eTiffLong = 4,
    eTiffRational = 5,
    eTiffSByte = 6,
    eTiffUndefined = 7,
    eTiffSShort = 8,
    eTiffSLong = 9,
    eTiffSRational = 10,
    eTiffFloat = 11,
    eTiffDouble = 12,
};

// Image kinds of image directories: the system's image modes, extended by 6 and 7.
enum eImageKind : int32_t {
    eKindUnknown = -1,
    eKindRGB8 = 0,
    eKindRGB16 = 1,
    eKindGray8 = 2,
    eKindBilevel = 3,
    eKindCMYK8 = 4,
    eKindGray16 = 5,
    eKindCMYK16 = 6,
    eKindSixSamples16 = 7,
};

// One directory entry. The value field holds, in the host's terms, what the entry's last four
// bytes say: the data offset when the values do not fit in it; otherwise up to four bytes
// (types BYTE, ASCII, SBYTE, UNDEFINED), up to two 16-bit values (SHORT, SSHORT) or one 32-bit
// value (every other type). Byte i lives in bits 8i.., 16-bit value i in bits 16i...
class CTag {
public:
    CTag(CImageFileDirectory* owner, uint16_t tagNumber, uint16_t type, uint32_t count, uint32_t value);
    // Reads the 12-byte entry at `position` in the stream's byte order.
    CTag(CStream& stream, uint32_t position, CImageFileDirectory* owner);
    virtual ~CTag();

    uint16_t GetTagNumber() const { return fTagNumber; }
    uint16_t GetType() const { return fType; }
    uint32_t GetCount() const { return fCount; }
    CImageFileDirectory* GetOwner() const { return fOwner; }
    bool IsTemporary() const { return fTemporary; }
    void SetTemporary(bool temporary) { fTemporary = temporary; }

    // The whole value field: the data offset, or the inline bytes or values packed as above.
    uint32_t GetValueField() const { return fValue; }
    // Byte 0..3 and 16-bit value 0..1 of the field; 0 for any other index.
    uint8_t GetValueByte(int index) const { return index >= 0 && index < 4 ? uint8_t(fValue >> (8 * index)) : 0; }
    uint16_t GetValueShort(int index) const { return index >= 0 && index < 2 ? uint16_t(fValue >> (16 * index)) : 0; }

    // One integer: the data offset for external data; else the first byte (BYTE, ASCII, SBYTE,
    // UNDEFINED), the first value (SHORT), the value (LONG), and 0 for every other type.
    uint32_t GetValue() const;
    // Unit size of a type in bytes (rationals 4, counted twice), 0 outside 1 to 12.
    static uint32_t GetTypeSize(uint32_t type);
    uint32_t GetTypeSize() const { return GetTypeSize(fType); }
    // Byte size of `count` values, in 64 bits so that no count can wrap it.
    static uint64_t GetDataSize(uint32_t count, uint32_t type);
    uint64_t GetDataSize() const { return GetDataSize(fCount, fType); }
    // True when the values do not fit in the value field and lie at its offset instead.
    bool HasExternalData() const { return GetDataSize() > 4; }

    // The 12 bytes of the entry in the given byte order.
    void Encode(uint8_t* entry, bool bigEndian) const;
    // Writes the entry at the stream's position; 0, or the stream's error.
    int16_t Write(CStream& stream) const;

    // Where the entry was last read or written in the file; 0 while unknown.
    uint32_t GetEntryPosition() const { return fEntryPosition; }
    void SetEntryPosition(uint32_t position) { fEntryPosition = position; }
    // For the writer: data that moved, a count that grew with its directory.
    void SetValueField(uint32_t value) { fValue = value; }
    void SetCount(uint32_t count) { fCount = count; }

private:
    uint16_t fTagNumber = 0;
    uint16_t fType = 0;
    uint32_t fCount = 0;
    uint32_t fValue = 0;
    CImageFileDirectory* fOwner = nullptr;
    bool fTemporary = false;
    uint32_t fEntryPosition = 0;
};

// A pointer tag of a directory (EXIF, GPS, maker note, ...) and the directory it leads to.
struct sSubDirectory {
    uint32_t fTag = 0;
    uint32_t fEntryPosition = 0;                    // file position of the pointer entry, 0 unknown
    std::unique_ptr<CImageFileDirectory> fDirectory;
};

// Every block of a file's tree in address order: the directories, the external tag data and
// the strips. Directories and strips are represented by placeholder entries (tag number
// kBlockDirectory or kBlockStrip, type BYTE, count = the block's size, value = its offset),
// which the list owns and deletes with itself.
class CBlockList {
public:
    static constexpr uint16_t kBlockDirectory = 1;
    static constexpr uint16_t kBlockStrip = 2;

    const std::vector<CTag*>& GetBlocks() const { return fBlocks; }
    void Add(CTag* tag) { fBlocks.push_back(tag); }
    CTag* AddPlaceholder(CImageFileDirectory* owner, uint16_t kind, uint32_t size, uint32_t offset);
    // Orders by offset; blocks at the same offset by the depth of their directory.
    void Sort();

private:
    std::vector<std::unique_ptr<CTag>> fPlaceholders;
    std::vector<CTag*> fBlocks;
};

class CImageFileDirectory {
public:
    // With `parse` and a stream, reads the file; a failed strict read leaves an empty directory
    // on the same stream. Without, the directory starts empty. Check IsValid afterwards.
    CImageFileDirectory(CStream* stream, bool parse, bool lenient);
    // A new image directory on the stream, laid out and written at once (SetImageFormat): the
    // common way to write a TIFF image. On success (IsWritten) the stream stands at the first
    // strip, ready for the pixels in the stream's byte order.
    CImageFileDirectory(CStream* stream, uint32_t height, uint32_t width, int32_t imageKind, int32_t resolution,
                        uint32_t resolutionUnit, uint32_t channels, uint32_t tileWidth, uint32_t tileLength);
    // A new image directory on the stream holding a copy of the source's image (CopyImage with
    // the pixels copied), written at once. Check IsWritten.
    CImageFileDirectory(CStream* stream, CImageFileDirectory* source);
    CImageFileDirectory(const CImageFileDirectory&) = delete;
    CImageFileDirectory& operator=(const CImageFileDirectory&) = delete;
    virtual ~CImageFileDirectory();

    // Reads the header and the tree behind it; the first directory's offset, 0 on failure.
    uint32_t Read(bool lenient);

    // Entries ----------------------------------------------------------------------------------
    bool IsValid() const { return fValid; }
    CTag* FindTag(uint32_t tagNumber) const;
    uint16_t GetTagCount() const { return uint16_t(fTags.size()); }
    bool GetTagAt(uint32_t index, uint16_t& tagNumber) const;
    CTag* GetTagAtIndex(uint32_t index) const { return index < fTags.size() ? fTags[index].get() : nullptr; }
    int32_t GetTagIndex(uint32_t tagNumber) const;
    uint16_t GetTagType(uint32_t tagNumber) const;
    uint32_t GetTagValueCount(uint32_t tagNumber) const;
    uint64_t GetTagDataSize(uint32_t tagNumber) const;
    // The stream positioned at the tag's data; null when the tag is absent, inline, at offset 0
    // or when its data do not lie inside the stream. The size is reported whenever the tag exists.
    CStream* GetTagStream(uint32_t tagNumber, uint64_t* size = nullptr) const;
    // 0 with count, type and value field for a present inline tag; -1 otherwise.
    int32_t GetSimpleTag(uint32_t tagNumber, uint32_t& count, uint16_t& type, uint32_t& value) const;
    // Copies values into `buffer` (capacity in bytes) and answers how many it delivered: for an
    // inline tag the value field (the count when 4 bytes fit); else up to the count, as many as
    // fit and as many as the stream holds. SHORT and SSHORT arrive as 16-bit values; LONG,
    // SLONG and FLOAT as 32-bit; rationals as two 32-bit integers each (raw) or as one double
    // each; DOUBLE as doubles; all other types as bytes. -1 when the tag is absent.
    int32_t GetTagValues(uint32_t tagNumber, uint32_t& count, uint16_t& type, uint32_t capacity, void* buffer,
                         bool rawRationals) const;
    // The tag's bytes as text, up to the first NUL; empty when absent.
    std::string GetStringTag(uint32_t tagNumber) const;

    // Links --------------------------------------------------------------------------------------
    CImageFileDirectory* GetSubDirectory(uint32_t pointerTag) const;
    CImageFileDirectory* GetExifOrMakerNote() const;
    bool HasSubDirectory(uint32_t pointerTag) const { return FindSubDirectory(pointerTag) != nullptr; }
    const sSubDirectory* FindSubDirectory(uint32_t pointerTag) const;
    const std::vector<sSubDirectory>& GetSubDirectories() const { return fSubDirectories; }
    CImageFileDirectory* GetSubIFD(uint32_t index) const;
    uint32_t GetSubIFDListSize() const { return uint32_t(fSubIFDs.size()); }
    CImageFileDirectory* GetNextDirectory() const { return fNext.get(); }
    CImageFileDirectory* GetParent() const { return fParent; }
    CImageFileDirectory* GetFirstDirectory();
    int32_t GetDepth() const;

    // Image structure ----------------------------------------------------------------------------
    CStream* GetStream() const { return fStream; }
    uint32_t GetOffset() const { return fOffset; }
    uint32_t GetNextOffset() const { return fNextOffset; }
    uint16_t GetEntryCount() const { return fEntryCount; }
    uint32_t GetKind() const { return fKind; }
    int32_t GetSubIFDIndex() const { return fSubIFDIndex; }
    bool IsTopLevel() const { return fTopLevel; }
    bool IsImageDirectory() const { return fImageDirectory; }
    bool IsChanged() const { return fChanged; }

    uint32_t GetNewSubfileType() const { return fNewSubfileType; }
    uint32_t GetWidth() const { return fWidth; }
    uint32_t GetHeight() const { return fHeight; }
    uint16_t GetBitsPerSample() const { return fBitsPerSample; }
    const std::vector<uint16_t>& GetBitsPerSampleArray() const { return fBitsPerSampleArray; }
    uint32_t GetCompression() const { return fCompression; }
    uint32_t GetPhotometric() const { return fPhotometric; }
    uint32_t GetSamplesPerPixel() const { return fSamplesPerPixel; }
    uint32_t GetRowsPerStrip() const { return fRowsPerStrip; }
    uint32_t GetResolutionUnit() const { return fResolutionUnit; }
    uint32_t GetSubIFDCount() const { return fSubIFDCount; }
    int32_t GetImageKind() const { return fImageKind; }
    const std::string& GetImageDescription() const { return fDescription; }
    const std::string& GetMake() const { return fMake; }
    const std::string& GetModel() const { return fModel; }
    uint32_t GetTileWidth() const { return fTileWidth; }
    uint32_t GetTileLength() const { return fTileLength; }
    bool IsTiled() const { return fTileWidth != 0 && fTileLength != 0; }
    uint32_t GetStripCount() const { return uint32_t(fStripOffsets.size()); }
    uint32_t GetTileCount() const { return uint32_t(fTileOffsets.size()); }
    uint64_t GetBytesPerRow() const { return fBytesPerRow; }
    // The image's strip (or, tiled, tile) byte counts as read.
    const std::vector<uint32_t>& GetImageByteCounts() const { return BlockByteCounts(); }

    double GetXResolution() const;
    double GetYResolution() const;
    int32_t GetResolution() const;
    bool IsUngainedPreview() const { return (fPreviewFlags & 2) != 0; }

    // Strips, or tiles when the directory has tiles: the stream positioned at the data of `index`,
    // with its byte count; null past the count, without a stream, or when the data do not lie
    // inside the stream.
    CStream* GetStripStream(uint32_t index, uint32_t* byteCount = nullptr) const;
    uint32_t GetStripOffset(uint32_t index) const;
    uint32_t GetStripByteCount(uint32_t index) const;

    // One row of an uncompressed, stripped image of 8 or 16 bits per sample, from `firstColumn`
    // on and at most `columns` pixels of it, as samples of 14 significant bits. False (and
    // nothing written) when the row cannot be read: past the height, tiled, compressed, no rows
    // per strip, outside the strips or the file.
    bool ReadRow(uint32_t row, uint16_t* destination, uint32_t firstColumn = 0, uint32_t columns = UINT32_MAX);

    bool IsBigEndian() const;
    static void SwapBytes16(void* buffer, uint32_t length);

    // Names and reports --------------------------------------------------------------------------
    // The constant name of a tag in a directory of the given kind; empty when it has none.
    static const char* GetTagName(uint32_t tagNumber, uint32_t kind);
    // Where a directory sits in its tree: "0", "2", "0-Exif-Note", "1-Sub[1]-1", ...
    static std::string GetPathName(const CImageFileDirectory* directory);
    // The first values of a tag's data as text, for the reports.
    static std::string FormatValues(const CImageFileDirectory* directory, uint32_t offset, uint32_t type,
                                    uint32_t count, const char* wrapPrefix);
    // Writes the heading, the structure report and the address report of the tree into one file:
    // `reportPath` when given, else "IFDReport_<name>.txt" in the application-support folder.
    // The path used is stored back. False when the report file cannot be opened.
    static bool ReportFile(CImageFileDirectory* directory, const char* filePath, const char* name, bool tabLayout,
                           std::string* reportPath);
    // One part of the report: by address, or the directory structure.
    static bool Report(CImageFileDirectory* directory, bool byAddress, std::string* reportPath, bool tabLayout);

    // Every block of the whole file's tree (from the first directory), sorted. The writer also
    // counts the tiles, so that nothing is ever placed over them.
    void CollectBlocks(CBlockList& blocks, bool withTiles = false);

    // Building a tree ----------------------------------------------------------------------------
    // A new, unchanged directory chained after the last directory of this one's chain.
    CImageFileDirectory* AppendDirectory();
    // A new image directory as the next SubIFD of this one.
    CImageFileDirectory* AddSubIFD();
    // A new sub-directory reached through `pointerTag` (EXIF, GPS, maker note, ...), replacing
    // any earlier one with its pointer tag.
    CImageFileDirectory* AddSubDirectory(uint32_t pointerTag);
    void SetParent(CImageFileDirectory* parent, uint32_t pointerTag);
    void SetSubIFDIndex(int32_t index) { fSubIFDIndex = index; }

    // Setting tags (every change marks the directory changed) --------------------------------------
    // Takes the tag; an equal tag already present (count, type and value field) leaves the
    // directory unchanged. True when the directory changed.
    bool InsertTag(std::unique_ptr<CTag> tag);
    bool AddTag(CImageFileDirectory* owner, uint16_t tagNumber, uint16_t type, uint32_t count, uint32_t value);
    void RemoveTag(uint32_t tagNumber);
    // Values of at most 4 bytes, packed from `value` (low byte or low half first); tag 262 sets
    // the photometric interpretation. -1 when they do not fit or the type is unknown.
    int32_t SetSimpleTag(uint16_t tagNumber, uint32_t count, uint16_t type, uint32_t value);
    // An ASCII tag of the text and its terminator. 0, or -1 when its data cannot be written.
    int32_t SetStringTag(uint16_t tagNumber, const char* text);
    // `count` values of `type` in host form, as GetTagValues delivers them: 16-bit values for
    // SHORT and SSHORT, 32-bit for LONG, SLONG and FLOAT, doubles for DOUBLE and (unless
    // `rawRationals`) for the rationals, numerator-denominator pairs of 32-bit integers for raw
    // rationals, bytes for every other type. Data of more than 4 bytes are written at once.
    // 0, or -1 when the values cannot be stored (a negative value as RATIONAL, a value beyond
    // the rational range, an unknown type) or not written.
    int32_t SetTag(uint16_t tagNumber, uint32_t count, uint16_t type, const void* values, bool rawRationals);
    // Makes a tag whose data need more than 4 bytes and answers the stream positioned at its new
    // place, for the caller to write the values; null for 4 bytes or less, or without room.
    CStream* CreateTagData(uint16_t tagNumber, uint32_t count, uint16_t type);
    // Copies every tag with values from `source` into `destination` (pointer tags of
    // sub-directories and SubIFDs excepted: their offsets mean nothing in another place);
    // answers the number copied.
    static uint32_t CopyTags(const CImageFileDirectory* source, CImageFileDirectory* destination);

    // Image format ---------------------------------------------------------------------------------
    bool SetImageFormat(uint32_t height, uint32_t width, int32_t imageKind, int32_t resolution, uint32_t resolutionUnit,
                        uint32_t channels, uint32_t tileWidth, uint32_t tileLength);
    // Bits, samples and photometric of the kind; a photometric above 5 replaces the kind's.
    void SetImageType(int32_t imageKind, uint32_t photometric, uint32_t channels);
    void SetHeight(uint32_t height);
    void SetWidth(uint32_t width);
    void SetNewSubfileType(uint32_t type);
    void SetResolutionUnit(uint32_t unit);
    void SetTileWidth(uint32_t width);
    void SetTileLength(uint32_t length);
    // Dots per unit for both directions; 0 or less writes no resolution.
    void SetResolution(int32_t dotsPerUnit);
    void SetUngainedPreview(bool ungained);
    void SetStrips(uint32_t stripCount, uint32_t rowsPerStrip);
    // Reserves strip (or tile) `index` for `byteCount` bytes, keeping its place when it is large
    // enough, and answers the stream positioned there; null for a byte count of 0, an index out
    // of range, or without room.
    CStream* CreateStrip(uint32_t byteCount, uint32_t index);
    void RemoveStrips();
    // Writes pixel bytes into strip (or tile) `index` from `offsetInStrip` on. A failure counts
    // as a failed write of the tree, so that the file never looks complete.
    bool WriteStripData(uint32_t index, uint32_t offsetInStrip, const void* bytes, uint32_t count);
    // Takes the source's format and its pixels: shared (the same strips of the same file) or
    // copied into a new strip of this directory's stream; then writes the directory.
    bool CopyImage(CImageFileDirectory* source, bool shareStrips);

    // Writing ----------------------------------------------------------------------------------------
    // Lays out and writes this directory when it changed: an image directory with its image tags,
    // a sub-directory (or any directory with `plain`) with the tags it holds. True when written
    // or unchanged; false when it cannot be laid out or the stream failed.
    bool Write(bool plain = false);
    // This directory, its SubIFDs, its sub-directories and the rest of its chain.
    bool WriteTree();
    // The whole file, from its first directory.
    bool WriteAll();
    bool IsWritten() const { return fWritten; }
    // The 4-byte aligned end of the file's data; 0 without blocks.
    uint32_t GetEndOfData();
    // Closes the first gap of 256 bytes or more by moving every later block down, and truncates
    // the stream; the new end when blocks moved, else 0.
    uint32_t Compact();
    // Where a block of `size` bytes goes: an IFD (tag number 1 with `placeholder`), strip data
    // (tag number 2 with `placeholder`, strip or tile `stripIndex`), or a tag's data. 0 for a
    // size below 5 or when the file has no room left within 32-bit offsets.
    uint32_t FindFreeSpace(uint32_t tagNumber, uint32_t size, bool placeholder, uint32_t stripIndex);

    // Writer limits: strips or tiles of one directory, entries of one directory.
    static constexpr uint32_t kMaxStrips = 1u << 24;
    static constexpr uint32_t kMaxWriteEntries = 65535;

    // Reading limits. Files name their directories by offsets, so a damaged or hostile file can
    // point back into its own tree or nest directories without end.
    static constexpr uint16_t kMaxEntries = 3000;
    static constexpr int32_t kMaxNesting = 32;
    static constexpr uint32_t kMaxDirectories = 4096;

private:
    struct sReadContext;

    void Reset();
    void ReleaseChain();
    void SetLinks(CImageFileDirectory* parent, uint32_t pointerTag);
    void ReadChain(uint32_t offset, CImageFileDirectory* parent, uint32_t pointerTag, bool lenient,
                   sReadContext& context, int32_t nesting);
    void ReadOne(uint32_t offset, CImageFileDirectory* parent, uint32_t pointerTag, bool lenient,
                 sReadContext& context, int32_t nesting);
    bool ReadEntries(uint32_t offset, sReadContext& context);
    void ReadSubDirectories(bool lenient, sReadContext& context, int32_t nesting);
    void ReadSubIFDs(bool lenient, sReadContext& context, int32_t nesting);
    bool Validate();
    bool ReadValues(const CTag& tag, std::vector<uint32_t>& values) const;
    std::string ReadText(const CTag& tag) const;
    bool DataInStream(uint32_t offset, uint64_t size) const;
    void NoteClaimsBeyondFile();
    void NoteUnknownBlocks();
    uint64_t StreamSize() const;
    // The image's blocks: its tiles when it has tile offsets, else its strips.
    const std::vector<uint32_t>& BlockOffsets() const { return fTileOffsets.empty() ? fStripOffsets : fTileOffsets; }
    const std::vector<uint32_t>& BlockByteCounts() const { return fTileOffsets.empty() ? fStripByteCounts : fTileByteCounts; }
    void CollectOwnBlocks(CBlockList& blocks, bool withTiles);

    // Writing (UImageFileDirectoryWriter.cpp).
    enum class eWriteResult { kDone, kNotLaidOut, kStreamFailed };
    eWriteResult WriteDirectory(bool plain);
    eWriteResult WriteTreeResult();
    eWriteResult LayoutImage();
    eWriteResult LayoutPlain();
    eWriteResult PlaceMakerNoteBlock(CTag& pointer, uint32_t entriesSize);
    eWriteResult NotLaidOut(const char* why);
    CTag* PutLayoutTag(uint16_t tagNumber, uint16_t type, uint32_t count, uint32_t value);
    bool PlaceTagData(uint16_t tagNumber, uint64_t size);
    bool PlaceTiles();
    bool WriteFieldData();
    bool WriteValues(uint16_t tagNumber, const std::vector<uint32_t>& values);
    bool WriteElement(const CTag& tag, uint32_t index, uint32_t value);
    bool WriteEntries();
    bool WriteEntryAt(const CTag& tag);
    bool WriteLink();
    bool WriteSubIFDLink();
    bool PositionAt(uint32_t offset);
    bool WriteAt(uint32_t offset, const void* bytes, uint64_t count);
    bool WriteWordAt(uint32_t offset, uint32_t value);
    bool CopyWithin(uint32_t fromOffset, uint32_t toOffset, uint64_t count);
    bool CopyPixelsFrom(CImageFileDirectory& source);
    void NoteWriteFailure();
    bool WriteFailed();
    bool OverlapsBlock(uint32_t offset, uint64_t size, const CTag* except);
    bool MoveBlock(CTag& block, uint32_t from, uint32_t to);
    bool MoveDirectoryLinks(uint32_t from, uint32_t to);
    bool MoveStrip(uint32_t from, uint32_t to, uint64_t size);
    bool MarkChanged(bool changed) { fChanged = fChanged || changed; return changed; }
    void SetField(uint32_t& field, uint32_t value);
    // Every directory of the file's tree, from its first directory.
    std::vector<CImageFileDirectory*> GetFileDirectories();

    CStream* fStream = nullptr;
    uint32_t fOffset = 0;
    uint32_t fNextOffset = 0;
    std::unique_ptr<CImageFileDirectory> fNext;
    CImageFileDirectory* fParent = nullptr;
    std::vector<sSubDirectory> fSubDirectories;
    uint32_t fKind = 0;
    std::vector<std::unique_ptr<CTag>> fTags;
    uint16_t fEntryCount = 0;
    std::vector<std::unique_ptr<CImageFileDirectory>> fSubIFDs;
    int32_t fSubIFDIndex = -1;
    uint32_t fSubIFDEntryPosition = 0;
    bool fTopLevel = true;
    bool fImageDirectory = true;
    bool fChanged = false;
    bool fValid = false;
    bool fWritten = false;
    bool fTruncated = false;                        // the entry table runs past the end of the file
    bool fWriting = false;                          // being laid out: the IFD counts its tag list
    bool fWriteFailed = false;                      // on the first directory: a write of the tree failed
    bool fReadFromStream = false;                   // on the first directory: the tree came from the file
    bool fClaimsBeyondFile = false;                 // on the first directory: read blocks end beyond the file
    bool fHoldsUnknownBlocks = false;               // on the first directory: a directory did not read whole

    uint32_t fNewSubfileType = 0;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint16_t fBitsPerSample = 0;
    std::vector<uint16_t> fBitsPerSampleArray;
    uint32_t fCompression = 1;
    uint32_t fPhotometric = 0;
    std::string fDescription;
    std::string fMake;
    std::string fModel;
    uint32_t fSamplesPerPixel = 0;
    uint32_t fRowsPerStrip = 0;
    std::vector<uint32_t> fStripOffsets;
    std::vector<uint32_t> fStripByteCounts;
    uint32_t fTileWidth = 0;
    uint32_t fTileLength = 0;
    std::vector<uint32_t> fTileOffsets;
    std::vector<uint32_t> fTileByteCounts;
    uint32_t fXResolution[2] = {0, 0};
    uint32_t fYResolution[2] = {0, 0};
    bool fHasXResolution = false;
    bool fHasYResolution = false;
    uint32_t fResolutionUnit = 0;
    uint32_t fSubIFDCount = 0;
    uint32_t fPreviewFlags = 0;
    int32_t fImageKind = eKindUnknown;
    uint64_t fBytesPerRow = 0;
    std::vector<uint8_t> fRowBuffer;
};
