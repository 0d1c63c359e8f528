#pragma once
// The layered document writer: one Photoshop document (version 1, big-endian, uncompressed
// channels) from one or more TIFF images the export has just rendered. One image is written
// alone; with several, each becomes a layer of the same size and the first is also the
// composite. The image resources carry the output resolution, the capture's XMP and EXIF and,
// when the setting embeds it, the output profile. The TIFF images are read back by a small
// reader of uncompressed, contiguous-strip files, the kind the export's TIFF rendering writes.
#include "UFileReference.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageData;
class CProgress;
class CStream;

// One entry of a TIFF directory, its value field read as a 32-bit value in the file's order.
struct sTiffEntry {
    uint16_t fTag = 0;
    uint16_t fType = 0;
    uint32_t fCount = 0;
    uint32_t fValue = 0;
};

class CSimpleTiffReader;

// One accepted TIFF image.
struct sTiffImageInfo {
    sTiffImageInfo();
    ~sTiffImageInfo();
    std::unique_ptr<CSimpleTiffReader> fReader;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint16_t fBitsPerSample = 0;
    uint16_t fSamplesPerPixel = 0;
    uint16_t fColorMode = 0;        // the document's colour mode: 1 grey, 3 RGB, 4 CMYK
    uint32_t fFirstStrip = 0;       // stream position of the first strip
};

class CSimpleTiffReader {
public:
    CSimpleTiffReader();
    CSimpleTiffReader(const CSimpleTiffReader&) = delete;
    CSimpleTiffReader& operator=(const CSimpleTiffReader&) = delete;
    ~CSimpleTiffReader();

    // Reads the 8-byte header at the stream's position and the first directory. False when the
    // mark is neither "MM" nor "II" with 42, or the directory does not lie in the stream.
    bool ReadHeader(CStream* stream);
    // The entry with the tag; false when the directory has none.
    bool FindEntry(uint16_t tag, sTiffEntry& entry) const;
    // BYTE, SHORT or LONG values: up to `count` of them (at most the entry's count) read from
    // the value offset when they fill more than 4 bytes, else the one value the entry holds.
    // `count` receives the number given; false for another type or values outside the stream.
    bool GetValues(const sTiffEntry& entry, uint32_t* values, uint32_t& count);
    // True when the entry holds BYTE, SHORT or LONG values that lie whole in its value field or
    // in the stream: the bound on any table its count sizes.
    bool ValuesInStream(const sTiffEntry& entry) const;
    // BYTE values of more than 4 bytes, and ASCII: up to `count` bytes read at `offset` within
    // the values; the stream's position is kept. The bytes read.
    int32_t ReadRawValues(const sTiffEntry& entry, uint32_t offset, void* buffer, uint32_t count);
    // The value field as the entry's type holds it (SHORT, BYTE or LONG).
    uint32_t InlineValue(const sTiffEntry& entry) const;
    void SetStrips(uint32_t count, std::unique_ptr<uint32_t[]> offsets, std::unique_ptr<uint32_t[]> byteCounts);
    // Stream positions are relative to where the header started.
    void Seek(uint32_t position);
    uint32_t ReadLong();
    int32_t ReadBytes(void* buffer, int32_t count);
    // 16-bit values in the file's order.
    void ReadShorts(uint16_t* values, uint32_t count);
    bool IsBigEndian() const { return fFileBigEndian; }
    uint32_t GetStripCount() const { return fStripCount; }

    // Opens the TIFF at the stream's position: 0 with the image, or -1 (with a log line naming
    // the reason) for a file the reader does not take.
    static int16_t OpenTiff(CStream* stream, std::unique_ptr<sTiffImageInfo>& image);

private:
    uint16_t Short(const uint8_t* bytes) const;
    uint32_t Long(const uint8_t* bytes) const;

    bool fFileBigEndian = true;
    bool fHostBigEndian = false;
    std::vector<sTiffEntry> fEntries;
    CStream* fStream = nullptr;
    uint32_t fBase = 0;              // where the header started
    uint32_t fFirstDirectory = 0;
    uint32_t fNextDirectory = 0;
    uint32_t fStripCount = 0;
    std::unique_ptr<uint32_t[]> fStripOffsets;
    std::unique_ptr<uint32_t[]> fStripByteCounts;
};

class CPSDWriter {
public:
    // Results of AddImage.
    static constexpr int16_t kResultRefused = -1;          // the TIFF is not one the reader takes
    static constexpr int16_t kResultDifferentImage = -2;   // its size, depth or channels differ from the first's
    static constexpr int16_t kResultNoStream = -3;
    static constexpr int16_t kResultNoLayers = -4;
    static constexpr int16_t kResultTooManyImages = -5;    // the 26th image or a later one
    static constexpr int16_t kResultCancelled = -6;
    static constexpr int16_t kResultWriteFailed = -7;      // the output took not every byte
    static constexpr int16_t kResultTooLarge = -8;         // the document would pass 4 GiB

    static constexpr int32_t kMaxImages = 25;
    static constexpr uint32_t kBufferBytes = 0x80000;
    static constexpr uint32_t kNameBytes = 32;             // an entry of the name table

    // A document of one layer per source, named after the sources (at most kMaxImages).
    CPSDWriter(CStream* stream, CImageData* imageData, const std::vector<CFileSpec>& sources);
    // A document of `layerCount` layers whose names SetLayerName gives (empty until then).
    CPSDWriter(CStream* stream, CImageData* imageData, int32_t layerCount);
    CPSDWriter(const CPSDWriter&) = delete;
    CPSDWriter& operator=(const CPSDWriter&) = delete;
    ~CPSDWriter();

    // Names layer `index` in the name table (cut to 31 bytes); nothing without a table or for
    // an index outside it.
    void SetLayerName(const char* name, int32_t index);
    // The XMP packet (without terminator); fewer than 5 bytes leave none.
    void SetXMPBlock(const std::string& text);
    // The EXIF block, a TIFF file of its own; a length of 0 or less leaves none.
    void SetEXIFBlock(const void* bytes, int32_t length);

    // Reads the TIFF from the stream's current position and adds it as the next image; the
    // progress object's current sub-range is this call's share, and it is asked for a cancel.
    // The stream of the first image must stay open until the writer is destroyed: the
    // composite is read from it. 0, or one of the results above.
    int16_t AddImage(CStream* tiff, CProgress* progress);

    uint32_t GetWidth() const;
    uint32_t GetHeight() const;
    uint16_t GetBitsPerSample() const;
    uint16_t GetSamplesPerPixel() const;
    uint16_t GetColorMode() const;
    int32_t GetLayerCount() const { return fLayerCount; }

    // The bytes of a whole document of `layers` images of this size and depth with resources of
    // `resourceBytes` bytes (their section's length field excluded): what must fit into the
    // 32-bit lengths and positions of the format.
    static uint64_t DocumentBytes(uint32_t width, uint32_t height, uint32_t bytesPerSample, uint32_t samples,
                                  int32_t layers, uint64_t resourceBytes, uint64_t nameBytes);

private:
    // Shows the progress at `at`, a position within the sub-range of the call under way.
    void Report(CProgress* progress, double at) const;
    int16_t BeginFile(CProgress* progress, double start, double share);
    int16_t WriteResources();
    uint32_t ResourceBytes();
    int16_t WriteLayerRecord(int32_t index);
    int16_t WriteLayerChannels(const sTiffImageInfo& image, bool first, CProgress* progress, double start, double share);
    int16_t WriteChannel(const sTiffImageInfo& image, uint16_t channel, bool compression, CProgress* progress,
                         double start, double share);
    int16_t WriteComposite(CProgress* progress, double start, double share);
    int16_t FillLength(uint32_t placeholder, uint32_t value);
    // Layer `index`'s name: the name table's entry, else the source's name with its extension.
    std::string LayerName(int32_t index) const;
    // kResultWriteFailed once a write has failed, else 0.
    int16_t Failed() const;
    // Writes bytes and remembers the first failure; the result is Failed().
    int16_t Put(const void* bytes, uint32_t count);
    int16_t Put16(uint16_t value);
    int16_t Put32(uint32_t value);

    CStream* fStream;
    std::unique_ptr<sTiffImageInfo> fFirstImage;
    CImageData* fImageData;
    int32_t fLayerCount;
    int32_t fAddedCount = 0;
    uint32_t fLayerSectionStart = 0;
    std::unique_ptr<char[]> fLayerNames;
    std::vector<CFileSpec> fSources;
    std::unique_ptr<uint8_t[]> fBuffer;
    uint32_t fBufferSize = 0;
    std::vector<uint8_t> fXMPBlock;
    std::vector<uint8_t> fEXIFBlock;
    // The output profile of a begun file, and the resolution.
    std::vector<uint8_t> fProfile;
    int32_t fResolution = 300;
    uint32_t fLayerInfoStart = 0;    // the layer-info length field
    int16_t fWriteError = 0;
    double fProgressStart = 0, fProgressEnd = 0;   // the sub-range of the call under way
};

// An image resource built in memory: "8BIM", its id and a data block of a given length,
// filled by appenders; blocks chain to the next.
class CPSDResourceBlock {
public:
    CPSDResourceBlock(uint16_t id, uint32_t length);
    // Big-endian values; a 32-bit value starts at a multiple of 4 of the data, a 16-bit one at
    // a multiple of 2 (zeros fill the gap). False, nothing appended, when it does not fit.
    bool Append32(uint32_t value);
    bool Append16(uint16_t value);
    bool Append8(uint8_t value);
    uint16_t GetID() const { return fID; }
    const std::vector<uint8_t>& GetData() const { return fData; }
    uint32_t GetFilled() const { return fFilled; }
    void SetNext(std::unique_ptr<CPSDResourceBlock> next) { fNext = std::move(next); }
    CPSDResourceBlock* GetNext() const { return fNext.get(); }

private:
    bool Align(uint32_t alignment, uint32_t size);

    uint16_t fID;
    std::vector<uint8_t> fData;
    uint32_t fFilled = 0;
    std::unique_ptr<CPSDResourceBlock> fNext;
};

// Stream helpers of the document's big-endian fields; each answers the stream's write result.
uint8_t PSDReadByte(CStream& stream);
int16_t PSDWriteByte(CStream& stream, uint8_t value);
int16_t PSDWrite16(CStream& stream, uint16_t value);
int16_t PSDWrite32(CStream& stream, uint32_t value);
int16_t PSDWriteZero32(CStream& stream);
