#pragma once
// The typed two-dimensional pixel buffer that image stages pass around: width x height pixels
// of interleaved channels of one element type, row after row, in a buffer the image owns or
// wraps. Besides building, cropping, joining, splitting, transposing and tiling images it carries
// the developers' diagnostic dumps (raw binary and CSV text files in the dump folder) and the
// reader of raw dumps.
//
// Sample c of pixel x in row y lies at byte y x fRowBytes + (x x fChannels + c) x fElemsize.
// Every operation reads and writes rows at fRowBytes, so an image with a row pitch wider than
// its packed rows is handled throughout; for packed images (the usual case) this is the buffer
// in memory order.
#include <cstdint>
#include <string>

class CGenImage {
public:
    // Initial actions of the constructors.
    enum : int32_t {
        eWrapBuffer = 0,              // use the given buffer; never free it
        eAllocateZeroed = 1,
        eAllocateUninitialised = 2,
        eAllocateCopy = 3,            // copy the given buffer (sizes) or the source's pixels
        eAllocateFilled = 4,          // every byte the low byte of the fill argument
        eAllocateAsType = 5           // uninitialised, packed, in the type argument's element type
    };
    // Element type codes (fType).
    enum : uint32_t {
        eTypeUInt8 = 0,
        eTypeUInt16 = 1,
        eTypeInt16 = 2,
        eTypeInt32 = 3,
        eTypeInt32Alt = 4,            // a second 4-byte integer kind, treated exactly like 3
        eTypeFloat = 5,
        eTypeDouble = 6,
        eTypeBlock16 = 7              // 16-byte elements, held but never converted or printed
    };

    // rowBytes -1 asks for packed rows. Actions 0-3. The buffer stays null when a size is not
    // positive, the allocation fails (logged) or the action is unknown (logged); the object is
    // constructed all the same.
    CGenImage(int32_t width, int32_t height, int32_t channels, uint32_t type, int32_t initialAction,
              void* buffer, int32_t rowBytes);
    // The geometry of another image. Actions 0-5: 0 wraps `buffer`, 3 copies the source's
    // pixels, 4 fills with the low byte of `fill`, 5 allocates packed rows of element `type`.
    CGenImage(const CGenImage& source, int32_t initialAction, void* buffer = nullptr, int32_t fill = 0,
              uint32_t type = eTypeUInt8);
    // A copy of the width x height rectangle at (x, y) of the source, packed. Without a buffer
    // when the rectangle does not lie wholly inside the source.
    CGenImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source);
    // The two images side by side (same height) or one above the other (same width); both must
    // have the first's channels and type, else the result has no buffer.
    CGenImage(const CGenImage& first, const CGenImage& second, bool sideBySide);
    // count single-channel double images of one size as the channels of one image.
    CGenImage(const CGenImage* const* images, int32_t count);
    CGenImage(const CGenImage&) = delete;
    CGenImage& operator=(const CGenImage&) = delete;
    virtual ~CGenImage();

    // A new image of exchanged width and height holding the transposed pixels, made with the
    // given action (0 writes into and wraps `buffer`); null when it cannot be made.
    virtual CGenImage* Transpose(int32_t initialAction, void* buffer) const;
    // Zeroes every pixel; false without a buffer.
    virtual bool Clear();
    // Two new images holding the part before and the part from `position` (a column or a row,
    // strictly inside the image); the caller owns both. False, both null, when it cannot.
    virtual bool Split(CGenImage*& first, CGenImage*& second, bool atColumn, int32_t position) const;

    // Writes the transposed pixels into the destination, which this call takes over: the
    // destination, or null after deleting it when it is not valid, not of the transposed
    // geometry, or this image has no pixels.
    CGenImage* TransposeDo(CGenImage* destination) const;

    // Width and height in 1..65535, a buffer, a convertible element type.
    bool IsValid() const;
    uint32_t GetElementType() const;
    uint32_t GetElemSize() const;
    // Bytes per element of a type code 0-7; any other code throws the integer 1.
    static uint32_t ElemSizeOf(uint32_t type);
    int32_t GetDefaultRowBytes() const;
    int32_t GetRowBytesFor(int32_t channels, uint32_t type) const;
    // width x height x element size x channels.
    uint64_t GetBufferSize() const;

    // Copies count bytes to the byte offset of the buffer; false when they do not fit.
    bool SetBytes(uint64_t offset, uint64_t count, const void* source);
    void ResetDumpFolder();
    // Swaps the bytes of every 16-bit sample in place; false without a buffer or for other sizes.
    bool SwapBytes();

    // Writes the pixels, no header, host byte order, to fDumpFolder + name + "W%dH%d.raw".
    bool DumpRaw(const char* name) const;
    // Columns firstColumn.. firstColumn + columns - 1 of every row as CSV text; doubles only when
    // below `limit`.
    bool DumpCsvColumns(const char* name, int32_t firstColumn, int32_t columns, double limit) const;
    // One CSV text file per channel.
    bool DumpAsTxt(const char* name) const;
    // Reads a raw dump of fileWidth x fileHeight pixels (0: the image's) back into the image:
    // the whole file from byte `offset` when it is the image's size, else a window whose first
    // column is `offset` and first row `firstRow`.
    bool ReadRaw(const char* name, int64_t offset, int32_t firstRow, int32_t fileWidth, int32_t fileHeight);

    // Dumps a 16-bit buffer of `channels` samples per pixel; with droppedChannel 0 or more
    // without that channel.
    static bool DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name,
                              int32_t channels, int32_t droppedChannel);
    // Dumps sample x scale of a float buffer as 16-bit (clamped to 0..65535, truncated).
    static bool DumpFloatBuffer(int32_t width, int32_t height, const float* buffer, const char* name,
                                int32_t channels, int32_t droppedChannel, float scale);

    // New images of the same type without one channel, or holding only one; null when the
    // channel does not exist or nothing would remain.
    CGenImage* RemoveChannel(int32_t channel) const;
    CGenImage* ExtractChannel(int32_t channel) const;
    // Copies the width x height window at (x, y) of a 16-bit plane of `sourcePitch` samples per
    // row and `sourceHeight` rows into one channel of this 16-bit image.
    bool MergeChannel(int32_t channel, const uint16_t* source, int32_t sourcePitch, int32_t sourceHeight,
                      int32_t x, int32_t y);
    // Writes value into the column of the first `rows` rows of a 16-bit buffer; tag names the
    // caller in the log.
    static void MarkColumn(uint16_t value, int32_t column, int32_t tag, uint16_t* buffer, int32_t pitch,
                           int32_t rows);

    // The 16-bit image cut into tiles whose sides are multiples of 16, stored one tile after
    // another in row-major tile order; samples of edge tiles beyond the image are zero. Null on
    // a bad side, a type other than 16-bit or no pixels.
    CGenImage* Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const;
    // The inverse for a tiled image: a width x height image (wrapping `buffer` when given).
    CGenImage* Untile(int32_t tileWidth, int32_t tileLength, int32_t width, int32_t height, void* buffer) const;

    // The (x, y) offsets of the square rings 1..radius around a centre, as a new array of
    // 2 x count values that the caller frees with delete[]; null and count 0 for radius 0 or less.
    static int32_t* GetSpiralOffsets(int32_t radius, int32_t& count);
    // For a count of spiral offsets, the number in the rings before the last complete one.
    static int32_t GetSpiralRingStart(int32_t count);

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    uint32_t fType = 0;
    int32_t fChannels = 0;
    uint32_t fElemsize = 0;
    int32_t fRowBytes = 0;
    bool fOwnsBuffer = false;
    std::string fDumpFolder;      // prefix of every dump and read file name
    void* fBuffer = nullptr;

protected:
    // Bytes of one row's pixels (width x channels x element size), without any pitch.
    int64_t PackedRowBytes() const;
    uint8_t* Row(int32_t y) const { return static_cast<uint8_t*>(fBuffer) + int64_t(y) * fRowBytes; }
    // Allocates (or wraps) the buffer for the geometry set in the fields.
    void Allocate(int32_t initialAction, void* buffer, int32_t fill, const char* caller);
    // A new uninitialised image of this kind for the part of a split that starts at (x, y).
    virtual CGenImage* NewSplitPart(int32_t width, int32_t height, int32_t x, int32_t y) const;
    // Copies the source's pixels into the two parts of a split.
    void CopySplitParts(CGenImage& first, CGenImage& second, bool atColumn, int32_t position) const;
    bool CanSplit(bool atColumn, int32_t position) const;
    // Checks that this image can be tiled with these sides (naming the caller's class in the
    // log) and gives the number of tiles across and down.
    bool GetTileLayout(const char* owner, int32_t tileWidth, int32_t tileLength, int32_t& across,
                       int32_t& down) const;
    // Fills a zeroed tiled image of GetTileLayout's size with the pixels of this one.
    void CopyIntoTiles(CGenImage& tiled, int32_t tileWidth, int32_t tileLength) const;
};
