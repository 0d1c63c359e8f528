#pragma once
// The raw file's own TIFF model: seven directory slots (URawFileFormat.h) of sorted entries,
// plus a list of data blocks that carry image strips and large tag values. It does not use the
// general directory model. Typed getters and setters convert between the TIFF types and plain
// integers, doubles, packed rationals and strings.
//
// An entry holds a value of at most 4 bytes in its value field (bytes of a 1-byte type in file
// order, 16-bit values or one 32-bit value in host order, laid out as in memory); a larger value
// stands at the offset in the value field and, once loaded or set, in the entry's data in host
// order (rationals as numerator, denominator pairs of 32-bit words). Owned data comes from
// CRawTiffTag::NewData and is freed by the entry.
//
// A raw file is written in two steps: everything but the raw samples first, then the raw
// samples last, possibly on another thread. sRawWriteInfo carries the unfinished file from the
// first step to the second.
#include "UFileReference.h"
#include "UGeometry.h"
#include "URawFileFormat.h"

#include <cstdint>
#include <vector>

class CStream;
class CXMutex;
class CDateTime;

// A block of the file still to be written, at its offset.
struct sRawWriteBlock {
    uint32_t fOffset = 0;               // 0: nothing to write
    uint32_t fCount = 0;                // elements
    uint16_t* fData = nullptr;          // new[]; elements of 16 bits, or bytes
    bool f16Bit = true;
    bool fOwned = false;                // freed once written
};

struct sRawWriteInfo {
    CFileSpec fFile;                    // the target file
    uint32_t fRawOffset = 0;            // where the raw strip begins
    int32_t fStripCount = 1;
    uint32_t fStripOffsetsPosition = 0;
    uint32_t fStripByteCountsPosition = 0;
    // The samples to write (new uint16_t[]), or a stream compressed already in one piece of
    // fCompressedSize bytes, optionally followed by a second piece (new uint8_t[]).
    uint16_t* fRawData = nullptr;
    uint8_t* fSecondPiece = nullptr;
    int32_t fSampleCount = 0;           // samples of uncompressed raw data
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fRowsPerStrip = 0;
    uint64_t fOwner = 0;
    int32_t fCompressedSize = 0;        // 0: the samples are still to be compressed
    int32_t fSecondPieceSize = 0;
    sRawWriteBlock fPendingBlocks[2];
    int32_t fPendingBlockCount = 0;
    bool fBigEndian = true;
    bool fLossless = false;             // the raw strip is lossless JPEG
    bool fFreeAfterwards = false;       // the writer frees the raw data even when it came compressed
    // Set by the caller: a raw strip the header only borrows is lent to the record as it stands
    // (fRawLent), not copied; its memory stays the lender's.
    bool fLendBorrowedRaw = false;
    bool fRawLent = false;
    uint32_t fFinalSize = 0;            // the file's size once its raw data is written
    uint64_t fImageId = 0;              // the capture's image id; 0 for a record that holds none
};

// One directory entry. A copy owns a copy of owned data; borrowed data stays behind, so the
// copy's out-of-line value is then not loaded.
class CRawTiffTag {
public:
    CRawTiffTag() = default;
    CRawTiffTag(const CRawTiffTag& other);
    CRawTiffTag& operator=(const CRawTiffTag& other);
    CRawTiffTag(CRawTiffTag&& other) noexcept;
    CRawTiffTag& operator=(CRawTiffTag&& other) noexcept;
    ~CRawTiffTag();

    // Zero-filled memory for owned data; null when it cannot be had. A large block (a sensor's
    // calibration tables run to hundreds of megabytes) comes from the kernel's huge pages where
    // it gives them, and its zeros cost no pass of their own.
    static void* NewData(uint64_t bytes);
    // Owned data holding a copy of `bytes` bytes of `source`, written once (no zero fill first).
    static void* CopyData(const void* source, uint64_t bytes);
    static void DeleteData(void* data);

    // Count times the type's size, in 64 bits: a count from a file may claim anything.
    uint64_t GetSize() const;
    // The value stands in the value field.
    bool IsInline() const { return GetSize() <= 4; }
    // The value is at hand: inline, or loaded into data.
    bool HasValue() const { return IsInline() || fData != nullptr; }
    // The bytes of the value when at hand: data, or the value field.
    const uint8_t* GetValueBytes() const;
    // The value field of an entry whose value stands in it; false for an out-of-line value.
    bool GetInlineValue(uint32_t& value) const;
    // Frees owned data and forgets the pointer.
    void ReleaseData();
    // Reads the 12-byte entry at `position`, in the stream's byte order. An out-of-line value is
    // loaded when it is within `limit` bytes (0: no limit), else its offset is kept. False for
    // a type outside the model, an offset of 2^31 or more, or a value to load that passes the end
    // of the stream; the fields read so far stay.
    bool ReadFrom(CStream& stream, uint32_t position, uint32_t limit);

    uint16_t fTag = 0;
    int32_t fType = 0;
    uint32_t fCount = 0;
    uint32_t fValue = 0;
    void* fData = nullptr;
    bool fOwned = false;
};

// One directory: entries sorted by ascending tag number.
class CRawTiffIFD {
public:
    explicit CRawTiffIFD(int32_t slot = kIfd0);
    CRawTiffIFD(const CRawTiffIFD& other);     // deep: owned data is copied
    CRawTiffIFD& operator=(const CRawTiffIFD&) = delete;
    ~CRawTiffIFD();

    CRawTiffTag* FindTag(uint16_t tag);
    const CRawTiffTag* FindTag(uint16_t tag) const;
    // The entry of the tag, inserted zeroed at its sorted place when absent. Pointers to entries
    // stay valid until the next insertion or removal.
    CRawTiffTag* InsertTag(uint16_t tag);
    // The primitive under every setter. Raising the count of an entry whose data stays gives an
    // owned entry a zero-extended copy; data the entry only borrows cannot grow, so the set then
    // fails and the count stays. New data replaces the old (owned old data is freed).
    bool SetTag(uint16_t tag, int32_t type, uint32_t count, uint32_t value, void* data, bool owned);
    bool RemoveTag(uint16_t tag);
    // Where the entry stands in the file: offset + 2 + 12 x index; 0 without an offset or entry.
    uint32_t GetTagPosition(uint16_t tag) const;
    // Takes the other directory's entries. Without overwrite, entries present here and values
    // that are out of line but not loaded are skipped; loaded data is copied into owned data.
    bool Merge(const CRawTiffIFD& other, bool overwrite);
    // Bytes of the table on file: 12 x entries + 6.
    uint32_t GetSize() const;
    // Where the directory ends in the file: the table's end or the end of a loaded out-of-line
    // value with an offset, whichever is later; 0 for a directory without an offset.
    uint64_t GetEnd() const;
    // A plausible directory: slot 0 to 5, at most 99 entries and, in the maker note, no tag above
    // 50. A refused directory is logged with the reason.
    bool IsConsistent() const;

    uint16_t GetEntryCount() const { return uint16_t(fEntries.size()); }
    CRawTiffTag& GetEntry(uint16_t index) { return fEntries[index]; }
    const CRawTiffTag& GetEntry(uint16_t index) const { return fEntries[index]; }

    // Typed getters of this directory alone; see CRawTiffHeader.
    bool GetTagInfo(uint16_t tag, int32_t& type, uint32_t& count, uint32_t& value, const void*& data) const;
    bool GetIntegerTag(uint16_t tag, int32_t& value) const;
    bool GetMultiIntegerTag(uint16_t tag, int32_t* values, uint32_t& count) const;
    bool GetMultiShortTag(uint16_t tag, int16_t* values, uint32_t& count) const;
    bool GetMultiDoubleTag(uint16_t tag, double* values, uint32_t& count) const;
    bool GetRationalPair(uint16_t tag, uint32_t& numerator, uint32_t& denominator) const;
    bool GetDoubleTag(uint16_t tag, double& value) const;
    bool GetStringTag(uint16_t tag, char* buffer, uint32_t capacity) const;

    // Reads the directory at `offset`: 1 to 499 entries inside the stream, in ascending tag
    // order, values loaded up to the reading limit. A damaged maker-note entry of a count above
    // 100 is kept unloaded. A failed directory keeps the entries read so far.
    bool Read(CStream& stream, uint32_t offset, bool makerNote);
    // Writes the 12-byte entries over their old place (offset + 2), nothing else.
    bool RewriteEntries(CStream& stream) const;

    uint32_t fOffset = 0;                   // where the directory was read or last written; 0 when new
    uint32_t fNextOffset = 0;               // the next-directory offset read after the entries
    int32_t fSlot = kIfd0;
    bool fModified = false;                 // an entry changed since it was read or written

private:
    std::vector<CRawTiffTag> fEntries;
};

// A data block of a directory's tag: an image strip (tag 273) or a large value. The part table
// tells the writer how the bytes divide into elements of 1, 2 or 4 bytes for the file's order.
class CRawTiffBuffer {
public:
    struct sPart {
        uint32_t fElementSize;
        uint32_t fCount;
    };

    // A block of `length` bytes over the caller's data (borrowed), or allocated when data is
    // null. A failed allocation is logged and leaves IsAllocated() false. A new block has one
    // part: 2-byte elements for 16-bit data, else bytes.
    CRawTiffBuffer(int32_t slot, uint16_t tag, uint32_t length, bool sixteenBit, int32_t samples, void* data);
    CRawTiffBuffer(const CRawTiffBuffer&) = delete;
    CRawTiffBuffer& operator=(const CRawTiffBuffer&) = delete;
    ~CRawTiffBuffer();

    bool IsAllocated() const { return fData != nullptr; }
    uint16_t* GetData() const { return fData; }
    uint8_t* GetBytes() const { return reinterpret_cast<uint8_t*>(fData); }
    uint32_t GetLength() const { return fLength; }
    int32_t GetSlot() const { return fSlot; }
    uint16_t GetTag() const { return fTag; }
    int32_t GetSamples() const { return fSamples; }
    void SetSamples(int32_t samples) { fSamples = samples; }
    bool IsBorrowed() const { return fBorrowed; }
    const CXRect& GetRect() const { return fRect; }
    void SetRect(const CXRect& rect) { fRect = rect; }
    // Gives the data up: the block then holds nothing. Owned data came from new uint16_t[].
    uint16_t* TakeData();
    // The block takes over the data it was made over (which must come from new uint16_t[]): it
    // frees it, and TakeData hands it on without a copy.
    void AdoptData() { fBorrowed = false; }

    bool SetPartCount(int32_t count);
    bool SetPart(int32_t index, uint32_t elementSize, uint32_t count);
    int32_t GetPartCount() const { return int32_t(fParts.size()); }
    sPart GetPart(int32_t index) const;

    // Tests make the next `count` allocations of blocks fail with this.
    static void FailAllocationsForTesting(int32_t count);

    CRawTiffBuffer* fNext = nullptr;

private:
    int32_t fSlot;
    uint16_t fTag;
    uint16_t* fData = nullptr;
    uint32_t fLength;
    int32_t fSamples;
    CXRect fRect;
    std::vector<sPart> fParts;
    bool fBorrowed;
};

// Free space of a file being laid out, as blocks with starts on 4-byte boundaries.
class CRawFreeList {
public:
    CRawFreeList() = default;
    // One block from `start` rounded up to 4 to kRawFreeListEnd.
    explicit CRawFreeList(uint32_t start);
    // A further free block [start, start + size), trimmed to 4-byte boundaries.
    void AddBlock(uint32_t start, uint32_t size);
    // The lowest start with room for `length` rounded up to 4; that room is then taken. 0 when
    // no block has room.
    uint32_t Allocate(uint32_t length);
    // The lowest free start; 0 when nothing is free.
    uint32_t GetStart() const;

private:
    struct sBlock {
        uint32_t fStart;
        uint32_t fSize;
    };
    std::vector<sBlock> fBlocks;            // by ascending start
};

// The capture file being written: its capture id and the size it will have, so that readers
// of the unfinished file accept its length. The capture pipeline makes the shared record on
// first use, with a mutex of the task manager, sets it when it hands a file to the writer
// thread and clears it with Set(0, 0) once the file is written. The value is kept as a size:
// the offset of the file's raw samples, which an older pipeline recorded, lies below it and
// passes the same bound. Shared by threads: every call holds the mutex.
class CCaptureIdCache {
public:
    explicit CCaptureIdCache(CXMutex* mutex);  // owns the mutex
    CCaptureIdCache(const CCaptureIdCache&) = delete;
    CCaptureIdCache& operator=(const CCaptureIdCache&) = delete;
    ~CCaptureIdCache();

    // Set(0, 0) clears the record.
    void Set(uint64_t captureId, uint32_t value);
    // The value recorded for a non-zero id equal to the recorded one; else 0.
    uint32_t Get(uint64_t captureId) const;

    // The process-wide record: null until the capture pipeline makes it on first use. Later
    // calls of MakeShared answer the first record and delete the mutex they were given.
    static CCaptureIdCache* GetShared();
    static CCaptureIdCache* MakeShared(CXMutex* mutex);

private:
    CXMutex* fMutex;
    uint64_t fCaptureId = 0;
    uint32_t fValue = 0;
};

class CRawTiffHeader {
public:
    CRawTiffHeader();
    CRawTiffHeader(const CRawTiffHeader&) = delete;
    CRawTiffHeader& operator=(const CRawTiffHeader&) = delete;
    ~CRawTiffHeader();

    // Directories. Slots are 0 to 6; every setter makes a missing directory of its slot.
    CRawTiffIFD* GetIFD(int32_t slot) const;
    // Installs a directory (owned from now on), deleting the one in the slot.
    void SetIFD(int32_t slot, CRawTiffIFD* ifd);
    // Takes the slot's directory out without deleting it; the caller owns it.
    CRawTiffIFD* DetachIFD(int32_t slot);
    // A new empty directory in the slot, replacing the one there; null for a bad slot.
    CRawTiffIFD* CreateIFD(int32_t slot);
    CRawTiffTag* FindTag(int32_t slot, uint16_t tag) const;
    bool RemoveTag(int32_t slot, uint16_t tag);

    // Data blocks.
    CRawTiffBuffer* FindBuffer(int32_t slot, uint16_t tag) const;
    // A block of the slot and tag of at least `length` bytes: an existing one as it is, else a
    // new one (over `data` when given, else allocated; a shorter one is removed). Null when the
    // memory cannot be had.
    CRawTiffBuffer* GetBuffer(int32_t slot, uint16_t tag, uint32_t length, bool sixteenBit, int32_t samples,
                              void* data);
    bool RemoveBuffer(int32_t slot, uint16_t tag);
    void DeleteBuffer(CRawTiffBuffer* buffer);
    CRawTiffBuffer* GetFirstBuffer() const { return fBuffers; }

    // The tag numbers of IFD0 as they are now, and whether a tag was among them (its index).
    void RefreshTagList();
    bool IsInTagList(uint16_t tag, int32_t* position = nullptr) const;

    // Typed access; false when the directory or the entry is absent.
    bool GetTagInfo(int32_t slot, uint16_t tag, int32_t& type, uint32_t& count, uint32_t& value,
                    const void*& data) const;
    // One integer: the first value of a BYTE (count 1 to 4), SHORT (1 or 2), LONG, SLONG or IFD
    // (1), signed types sign-extended, or a loaded rational whose denominator divides it.
    bool GetIntegerTag(int32_t slot, uint16_t tag, int32_t& value) const;
    // BYTE or SBYTE keep the low 8 bits, SHORT or SSHORT 16; 7 stands for LONG, or SLONG for a
    // negative value.
    bool SetIntegerTag(int32_t slot, uint16_t tag, int32_t value, int32_t type);
    // `count` is the capacity on entry and the number of values on return.
    bool GetMultiIntegerTag(int32_t slot, uint16_t tag, int32_t* values, uint32_t& count) const;
    // Where the raw directory's strips end (the largest offset plus count): the size of the whole
    // file once they are written; 0 when the strip tags are missing or disagree.
    uint64_t GetRawDataEnd() const;
    // Types 1, 3, 4, 6, 8, 9, or 7 to choose SHORT, LONG or SLONG from the values.
    bool SetMultiIntegerTag(int32_t slot, uint16_t tag, const int32_t* values, uint32_t count, int32_t type);
    bool GetMultiShortTag(int32_t slot, uint16_t tag, int16_t* values, uint32_t& count) const;
    // 7 chooses SHORT, or SSHORT when a value is negative.
    bool SetMultiShortTag(int32_t slot, uint16_t tag, const int16_t* values, uint32_t count, int32_t type);
    // Rationals divided out (a zero denominator gives 0), integers converted; `count` is the
    // capacity on entry and the entry's count on return.
    bool GetMultiDoubleTag(int32_t slot, uint16_t tag, double* values, uint32_t& count) const;
    // RATIONAL (5, no negative values), SRATIONAL (10), or 7 for SRATIONAL when a value is negative.
    bool SetMultiDoubleTag(int32_t slot, uint16_t tag, const double* values, uint32_t count, int32_t type);
    // The first value of a rational, or an integer over 1.
    bool GetRationalPair(int32_t slot, uint16_t tag, uint32_t& numerator, uint32_t& denominator) const;
    // Packed rationals: numerator in the high 16 bits, denominator in the low 16 bits.
    bool GetRationalTag(int32_t slot, uint16_t tag, uint32_t& packed) const;
    // SRATIONAL when the packed value's top bit is set, else RATIONAL.
    bool SetRationalTag(int32_t slot, uint16_t tag, uint32_t packed);
    // One real: a rational divided (false for a zero denominator), or an integer.
    bool GetDoubleTag(int32_t slot, uint16_t tag, double& value) const;
    // One SRATIONAL close to the value: small denominators first, then powers of two.
    bool SetDoubleTag(int32_t slot, uint16_t tag, double value);
    bool SetSRationalTag(int32_t slot, uint16_t tag, int32_t numerator, int32_t denominator);
    // An ASCII value of at most 255 bytes, cut to the capacity on a character boundary and
    // always terminated.
    bool GetStringTag(int32_t slot, uint16_t tag, char* buffer, uint32_t capacity) const;
    // ASCII; the count includes the terminator.
    bool SetStringTag(int32_t slot, uint16_t tag, const char* text);
    // A BYTE or UNDEFINED entry's data (null when inline or not loaded) and count.
    bool GetByteArray(int32_t slot, uint16_t tag, const uint8_t*& data, uint32_t& count) const;
    // Copies a BYTE or UNDEFINED value into the buffer when it fits; its length, or -1.
    int32_t CopyTagData(int32_t slot, uint16_t tag, void* buffer, uint32_t capacity) const;
    // Attaches a value array: count = length / type size. Owned data (from CRawTiffTag::NewData)
    // is the header's from the call on, also when the call fails.
    bool SetTagData(int32_t slot, uint16_t tag, void* data, uint32_t length, bool owned, int32_t type);
    bool SetTag(int32_t slot, uint16_t tag, int32_t type, uint32_t count, uint32_t value, void* data, bool owned);
    // BitsPerSample: its single value, or the common value of three equal values; -1 otherwise.
    int32_t GetBitsPerSample(int32_t slot, int32_t& count) const;

    // ExifVersion "0210" and a MakerNote placeholder that the writer sizes.
    bool SetExifVersion();
    // ImageUniqueID: sixteen zeros and the id's sixteen upper-case hexadecimal digits.
    bool SetImageUniqueID(uint64_t captureId);
    // DateTime of IFD0 as "YYYY:MM:DD hh:mm:ss".
    bool SetDateTime(const CDateTime& dateTime);
    // The ImageUniqueID read as hexadecimal, other characters skipped; 0 when it is shorter than
    // 32 characters or absent.
    uint64_t GetCaptureId() const;
    // Both ImageUniqueID texts exist and are equal.
    bool IsSameCapture(const CRawTiffHeader& other) const;

    // Defines an image directory: 8 or 16 bits, 1, 3 or 4 samples. With pixels, the slot's
    // strip block is replaced by a copy of them. The raw and preview slots get their SubIFDs
    // place in IFD0.
    bool SetImageData(int32_t slot, const void* pixels, int32_t bits, int32_t samples, int32_t width, int32_t height,
                      uint32_t subfileType, bool setOrientation);
    // IFD0 as a 16-bit RGB preview (NewSubfileType 1) and the raw directory as a 16-bit image
    // (NewSubfileType 0) of one sample, or three for two shots or more, with their strip
    // offsets; no pixels are attached.
    bool DefinePreviewAndRawImages(int32_t previewWidth, int32_t previewHeight, uint32_t previewOffset,
                                   int32_t rawWidth, int32_t rawHeight, uint32_t rawOffset, int32_t shots);
    // Copies the other header's slots 0 to 4 (and 5 with overwrite) into this one.
    bool MergeDirectories(const CRawTiffHeader* other, bool overwrite);

    // The recorded size; cuts the raw strip's byte count that would pass it.
    void SetFileSize(uint32_t size);
    // The recorded size, or the end of the strips of the raw, IFD0 and preview images (then
    // recorded); 0 when neither is known.
    uint32_t GetFileSize();
    // Every directory of slots 0 to 5 and its loaded values end within the file: the recorded
    // size (raised to what the capture-id cache holds for this capture) with `useSize`, else
    // GetFileSize. False without IFD0, raw, EXIF and maker-note directories.
    bool IsWithinFile(bool useSize);

    // Integer values of an entry's fields; `capacity` is the room on entry and the count on
    // return. A short capacity fails but for LONG and IFD, which copy what fits.
    static bool GetMultiIntegerValue(int32_t type, uint32_t count, uint32_t value, const void* data,
                                     int32_t* values, uint32_t& capacity);
    static bool GetMultiShortValue(int32_t type, uint32_t count, uint32_t value, const void* data,
                                   int16_t* values, uint32_t& capacity);

    // Reading. Read takes the header, IFD0, the SubIFDs, GPS, EXIF and the maker note (all but
    // GPS required); with `keepSourceStart` the file's first 4096 bytes become IFD0's tag 50459
    // (zero-filled past a shorter file). ReadBasic stops after EXIF and takes only the first
    // SubIFD. ReadDirectory reads one directory into a slot.
    bool Read(CStream& stream, bool keepSourceStart);
    bool ReadBasic(CStream& stream);
    bool ReadDirectory(int32_t slot, CStream& stream, uint32_t offset);
    // Loads every out-of-line value and every strip of slots 0 to 5 and of the directory chained
    // after IFD0 (read into the extra slot).
    bool LoadAllTagData(CStream& stream);
    // The pixels of a rectangle of the slot's image into its strip block (16-bit samples, or
    // bytes for 8-bit data). Position 0 of the stream is file offset `base`. No rectangle, or an
    // empty one, is the whole image.
    bool ReadImageStrips(int32_t slot, CStream& stream, uint32_t base, const CXRect* rect);

    // Writing. WriteAllButTo lays the whole file out and writes it from the stream's position:
    // with `info` the raw strip (and with `keepPreview` the preview strip) is left to WriteLast;
    // `eightBit` lays IFD0's 16-bit preview out as 8 bits per sample; `extraBytes` are reserved
    // between the values and the strips; `includeExtra` also writes the extra directory and
    // keeps the strip tags as they are (the rewrite of a whole file).
    bool WriteAllButTo(CStream& stream, sRawWriteInfo* info, bool eightBit, bool keepPreview, uint32_t extraBytes,
                       bool includeExtra);
    bool WriteAll(CStream& stream);
    // WriteAll when a directory of slots 0 to 5 changed; false otherwise.
    bool WriteWhenModified(CStream& stream);
    // Writes a modified preview directory and its strip into free space of the open file, and
    // IFD0 again at its place.
    bool WritePreviewDirectory(CStream& stream);
    // The memory listing of the directories is not available: says so on standard output for
    // each directory of slots 1 to 6.
    void ListMem() const;

    // The predictor selector of a lossless stream of the slot's image.
    int32_t LosslessPredictor(int32_t slot) const;

    // Writes the pending blocks in file order, then the raw data at the raw offset (compressed
    // first when lossless), cuts the stream behind it and patches the raw strip's offsets and
    // byte counts; `header`, when given, receives the same strip values. The stream is left at
    // the end of the raw data. Every write is checked: on failure the file loses its link to
    // IFD0, so that it never reads as a complete file.
    static bool WriteLast(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                          int32_t samples);

private:
    CRawTiffIFD* MakeIFD(int32_t slot);
    bool ReadSubIFDs(CStream& stream, bool firstOnly);
    bool LoadDirectoryData(CStream& stream, CRawTiffIFD& ifd);
    bool IsWritten(int32_t slot, bool includeExtra) const;
    bool LayoutAndWrite(CStream& stream, sRawWriteInfo* info, bool eightBit, bool keepPreview, uint32_t extraBytes,
                        bool includeExtra, uint32_t base, bool& touched, bool& prepared);
    void PrepareWriteInfo(sRawWriteInfo& info, bool keepPreview, uint32_t base, bool bigEndian);
    bool WriteStrips(CStream& stream, bool eightBit, bool includeExtra, uint32_t base);
    // WriteLast of a file that starts at `fileStart` of the stream.
    static bool WriteLastAt(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                            int32_t samples, uint32_t fileStart);
    bool SetArray(int32_t slot, uint16_t tag, int32_t type, const int32_t* values, uint32_t count);

    CRawTiffBuffer* fBuffers = nullptr;
    CRawTiffIFD* fIFDs[kRawIfdSlotCount] = {};
    uint32_t fFileSize = 0;
    std::vector<uint16_t> fTagList;
};
