/*
 * Turns uncompressed TIFF images into one Photoshop document, a layer for each image.
 * CSimpleTiffReader::OpenTiff checks a TIFF and returns its description with a reader placed at
 * the pixels; CPSDWriter::AddImage takes such images one after another. The first fixes size,
 * depth and colour mode and triggers header, resources and the records of all layers, so names and
 * metadata blocks must be set before it. Pixel data follows call by call, and the last expected
 * image brings the composite, read again from the first image, whose stream must therefore stay
 * open. A write error stays in fWriteError and stops further output.
 */
#include "UPSDWriter.h"

#include "UColorManager.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UProgress.h"
#include "UStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

// TIFF field types the reader takes values of, and their sizes.
constexpr uint16_t kTypeByte = 1, kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4, kTypeUndefined = 7;

// Gives 0 for a type it does not know. GetValues and ValuesInStream check the type themselves, so
// a 0 never enters their size sums.
uint32_t TypeBytes(uint16_t type)
{
    switch (type) {
    case kTypeByte:
    case kTypeAscii:
    case kTypeUndefined:
        return 1;
    case kTypeShort:
        return 2;
    case kTypeLong:
        return 4;
    case 5:   // RATIONAL
        return 8;
    default:
        return 0;
    }
}

// PhotometricInterpretation and the document colour mode it becomes.
constexpr struct {
    // The table pairs grey with grey, RGB with RGB and CMYK with CMYK. A photometric value missing
    // here leaves the colour mode 0 in OpenTiff, which refuses the image.
    uint32_t fPhotometric;
    uint16_t fColorMode;
} kColorModes[] = {{1, 1}, {2, 3}, {5, 4}};

// Photoshop stores CMYK with 255 for no ink, TIFF with 0, so WriteChannel inverts the samples of
// this mode.
constexpr uint16_t kColorModeCMYK = 4;
// A layer record's blending ranges: the grey pair and four channel pairs, each range 0..65535.
constexpr uint32_t kBlendingRangeBytes = 40;
// Channel ids of a layer past the first start with its transparency.
constexpr uint16_t kTransparencyChannel = 0xFFFF;

// A Pascal string of at most 255 bytes, padded with zeros to a multiple of `multiple` bytes
// (the length byte included).
std::vector<uint8_t> PascalString(const std::string& text, uint32_t multiple)
{
    // Longer text is cut, because the length has to fit the single leading byte. "XMP" with
    // multiple 2 takes 1 + 3 = 4 bytes and no padding; an empty text with multiple 4 takes 4 zero
    // bytes.
    const size_t length = std::min<size_t>(text.size(), 255);
    std::vector<uint8_t> bytes(1 + length);
    bytes[0] = uint8_t(length);
    std::memcpy(bytes.data() + 1, text.data(), length);
    while (bytes.size() % multiple != 0)
        bytes.push_back(0);
    return bytes;
}

// The bytes one layer record takes without its name: bounds, channels, blend mode, opacity and
// flags, and the extra data's length, mask length, ranges' length and ranges.
uint64_t LayerRecordBytes(uint32_t channels)
{
    // The terms follow WriteLayerRecord field by field and must change with it, or the size check
    // in BeginFile no longer matches what is written. Three channels give 16 + 2 + 18 + 8 + 4 + 4
    // + 4 + 4 + 40 = 100 bytes.
    return 16 + 2 + 6 * uint64_t(channels) + 8 + 4 + 4 + 4 + 4 + kBlendingRangeBytes;
}

}   // namespace

// ---- CSimpleTiffReader ----

sTiffImageInfo::sTiffImageInfo() = default;
sTiffImageInfo::~sTiffImageInfo() = default;

// The host's byte order matters to ReadShorts alone, which reads straight into 16-bit values;
// Short and Long put their values together byte by byte and work the same on either host.
CSimpleTiffReader::CSimpleTiffReader() : fHostBigEndian(std::endian::native == std::endian::big) {}
CSimpleTiffReader::~CSimpleTiffReader() = default;

uint16_t CSimpleTiffReader::Short(const uint8_t* bytes) const
{
    return fFileBigEndian ? uint16_t(bytes[0] << 8 | bytes[1]) : uint16_t(bytes[1] << 8 | bytes[0]);
}

uint32_t CSimpleTiffReader::Long(const uint8_t* bytes) const
{
    return fFileBigEndian ? uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]
                          : uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
}

// Reads the byte order mark, the position of the first directory and all of its entries into
// fEntries. Returns false when any of that is missing or does not lie whole in the stream. The
// entries of an earlier call are dropped first, so a failed call does not leave old ones behind.
bool CSimpleTiffReader::ReadHeader(CStream* stream)
{
    fEntries.clear();
    fStream = stream;
    if (!stream)
        return false;
    // A TIFF may begin in the middle of a stream: every offset found in it counts from this
    // position, not from the start of the stream.
    fBase = stream->GetPosition();
    const uint64_t size = stream->GetSize();
    uint8_t header[8] = {};
    if (uint64_t(fBase) + 8 > size || stream->ReadBytes(header, 8) != 8)
        return false;
    if (header[0] == 'M' && header[1] == 'M')
        fFileBigEndian = true;
    else if (header[0] == 'I' && header[1] == 'I')
        fFileBigEndian = false;
    else
        return false;
    // Short and Long depend on fFileBigEndian, so the byte order has to be settled before this
    // first number is read.
    if (Short(header + 2) != 42)
        return false;
    fFirstDirectory = Long(header + 4);
    const uint64_t directory = uint64_t(fBase) + fFirstDirectory;
    uint8_t countBytes[2] = {};
    if (directory + 2 > size)
        return false;
    stream->SetPosition(uint32_t(directory));
    if (stream->ReadBytes(countBytes, 2) != 2)
        return false;
    const uint32_t count = Short(countBytes);
    // A directory is a 2-byte count and 12 bytes for each entry. Checking the whole table against
    // the stream size comes before the allocation, which the 16-bit count keeps to at most 65535 *
    // 12 = 786420 bytes.
    if (count == 0 || directory + 2 + uint64_t(count) * 12 > size)
        return false;
    std::vector<uint8_t> bytes(size_t(count) * 12);
    if (stream->ReadBytes(bytes.data(), int32_t(bytes.size())) != int32_t(bytes.size()))
        return false;
    fEntries.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes.data() + size_t(i) * 12;
        // The value field is read as one 32-bit number whatever the entry's type. When it really
        // holds bytes or shorts, InlineValue and GetValues undo this according to the file's byte
        // order.
        fEntries[i] = {Short(e), Short(e + 2), Long(e + 4), Long(e + 8)};
    }
    // A file that ends right after the entries is accepted; the next directory is then 0, which in
    // TIFF means there is none.
    fNextDirectory = 0;
    uint8_t next[4] = {};
    if (directory + 2 + uint64_t(count) * 12 + 4 <= size && stream->ReadBytes(next, 4) == 4)
        fNextDirectory = Long(next);
    return true;
}

// The first entry with the tag wins when a tag occurs twice. Without a match `entry` keeps what it
// held.
bool CSimpleTiffReader::FindEntry(uint16_t tag, sTiffEntry& entry) const
{
    for (const sTiffEntry& e : fEntries)
        if (e.fTag == tag) {
            entry = e;
            return true;
        }
    return false;
}

// Takes the first value out of the 32-bit field. A SHORT of 8 in a big-endian file is stored as 00
// 08 00 00 and was read as 0x00080000, so it sits in the upper half; in a little-endian file it
// sits in the lower half. Other types get the field unchanged, which may be an offset.
uint32_t CSimpleTiffReader::InlineValue(const sTiffEntry& entry) const
{
    switch (entry.fType) {
    case kTypeShort:
        return fFileBigEndian ? entry.fValue >> 16 : entry.fValue & 0xFFFF;
    case kTypeByte:
        return fFileBigEndian ? entry.fValue >> 24 : entry.fValue & 0xFF;
    default:
        return entry.fValue;
    }
}

// Widens BYTE, SHORT or LONG values to 32 bits. On entry `count` is the room in `values`, on
// return the number filled in; it is 0 with every false result. An entry with more values than
// there is room for is no failure, the rest is left out.
bool CSimpleTiffReader::GetValues(const sTiffEntry& entry, uint32_t* values, uint32_t& count)
{
    const uint32_t each = TypeBytes(entry.fType);
    if (!fStream || (entry.fType != kTypeByte && entry.fType != kTypeShort && entry.fType != kTypeLong) ||
        entry.fCount == 0) {
        count = 0;
        return false;
    }
    const uint32_t wanted = std::min(count, entry.fCount);
    uint8_t inlineBytes[4];
    const uint8_t* source = inlineBytes;
    std::vector<uint8_t> read;
    // The entry's full count decides where the values lie, not the number wanted: three SHORTs
    // take 6 bytes and lie at the offset even when the caller asks for one of them.
    if (uint64_t(each) * entry.fCount <= 4) {
        // The value field holds the values in the file's order, from its first byte.
        const uint32_t v = entry.fValue;
        if (fFileBigEndian)
            inlineBytes[0] = uint8_t(v >> 24), inlineBytes[1] = uint8_t(v >> 16), inlineBytes[2] = uint8_t(v >> 8),
            inlineBytes[3] = uint8_t(v);
        else
            inlineBytes[0] = uint8_t(v), inlineBytes[1] = uint8_t(v >> 8), inlineBytes[2] = uint8_t(v >> 16),
            inlineBytes[3] = uint8_t(v >> 24);
    } else {
        // The sum is formed in 64 bits, since a 32-bit offset plus a length could wrap round and
        // pass the check against the stream size.
        const uint64_t start = uint64_t(fBase) + entry.fValue, bytes = uint64_t(wanted) * each;
        if (start + bytes > fStream->GetSize()) {
            count = 0;
            return false;
        }
        read.resize(size_t(bytes));
        // The position is put back even after a short read, so looking up a tag does not disturb a
        // caller that is reading along in the stream.
        const uint32_t position = fStream->GetPosition();
        fStream->SetPosition(uint32_t(start));
        const bool complete = fStream->ReadBytes(read.data(), int32_t(bytes)) == int32_t(bytes);
        fStream->SetPosition(position);
        if (!complete) {
            count = 0;
            return false;
        }
        source = read.data();
    }
    for (uint32_t i = 0; i < wanted; ++i)
        values[i] = each == 1 ? source[i] : each == 2 ? Short(source + 2 * i) : Long(source + 4 * i);
    count = wanted;
    return true;
}

// Tests the entry's full list against the stream size without reading it. OpenTiff relies on this
// before it allocates tables whose length comes from the file.
bool CSimpleTiffReader::ValuesInStream(const sTiffEntry& entry) const
{
    if (!fStream || (entry.fType != kTypeByte && entry.fType != kTypeShort && entry.fType != kTypeLong))
        return false;
    const uint64_t bytes = uint64_t(TypeBytes(entry.fType)) * entry.fCount;
    return bytes <= 4 || uint64_t(fBase) + entry.fValue + bytes <= fStream->GetSize();
}

// Copies up to `count` bytes of a value from `offset` on, so a long one can be fetched in pieces.
// Returns the number of bytes read, and 0 when the request is refused or starts past the end of
// the value. The stream position is restored.
int32_t CSimpleTiffReader::ReadRawValues(const sTiffEntry& entry, uint32_t offset, void* buffer, uint32_t count)
{
    const bool bytes = entry.fType == kTypeByte || entry.fType == kTypeUndefined;
    if (!fStream || !buffer || (entry.fType != kTypeAscii && !(bytes && entry.fCount > 4)) || offset >= entry.fCount)
        return 0;
    // `offset` is below the entry's count here, so the subtraction cannot wrap round.
    const uint32_t wanted = std::min(count, entry.fCount - offset);
    const uint64_t start = uint64_t(fBase) + entry.fValue + offset;
    if (start + wanted > fStream->GetSize())
        return 0;
    const uint32_t position = fStream->GetPosition();
    fStream->SetPosition(uint32_t(start));
    const int32_t got = fStream->ReadBytes(buffer, int32_t(wanted));
    fStream->SetPosition(position);
    return got;
}

// Takes over both tables. They must have `count` elements each, in file order, as OpenTiff has
// checked.
void CSimpleTiffReader::SetStrips(uint32_t count, std::unique_ptr<uint32_t[]> offsets,
                                  std::unique_ptr<uint32_t[]> byteCounts)
{
    fStripCount = count;
    fStripOffsets = std::move(offsets);
    fStripByteCounts = std::move(byteCounts);
}

void CSimpleTiffReader::Seek(uint32_t position)
{
    // Counts from the start of the TIFF like the offsets in the file. A sum beyond 32 bits stops
    // at the largest position instead of wrapping round to an early one.
    if (fStream)
        fStream->SetPosition(uint32_t(std::min<uint64_t>(uint64_t(fBase) + position, UINT32_MAX)));
}

uint32_t CSimpleTiffReader::ReadLong()
{
    // The bytes start as zeros, so without a stream the result is 0.
    uint8_t bytes[4] = {};
    if (fStream)
        fStream->ReadBytes(bytes, 4);
    return Long(bytes);
}

int32_t CSimpleTiffReader::ReadBytes(void* buffer, int32_t count)
{
    return fStream ? fStream->ReadBytes(buffer, count) : 0;
}

void CSimpleTiffReader::ReadShorts(uint16_t* values, uint32_t count)
{
    if (!fStream || count == 0)
        return;
    fStream->ReadBytes(values, int32_t(std::min<uint64_t>(uint64_t(count) * 2, INT32_MAX)));
    // Swaps only where file and host disagree: the bytes 12 34 of a big-endian file load as 0x3412
    // on a little-endian host and become 0x1234.
    if (fFileBigEndian != fHostBigEndian)
        for (uint32_t i = 0; i < count; ++i)
            values[i] = uint16_t(values[i] << 8 | values[i] >> 8);
}

// Accepts just the layouts CPSDWriter can copy: 8 or 16 bits, interleaved samples, no compression,
// strips in one run. All checks come before `image` is filled, so it is null whenever the result
// is -1, and the reason goes to the debug log. On success the image owns the reader, while the
// stream stays the caller's and must outlive the image.
int16_t CSimpleTiffReader::OpenTiff(CStream* stream, std::unique_ptr<sTiffImageInfo>& image)
{
    image.reset();
    const auto refuse = [](const char* why, uint32_t value) {
        DebugMessage("CSimpleTiffReader::OpenTiff - refused: %s (%u)", why, value);
        return int16_t(-1);
    };
    auto reader = std::make_unique<CSimpleTiffReader>();
    if (!reader->ReadHeader(stream))
        return refuse("no TIFF header with a whole first directory", 0);

    // One value of a required entry that must hold exactly one.
    const auto single = [&](uint16_t tag, uint32_t& value) {
        // Asking for an entry count of exactly 1 keeps out a malformed tag with a list of values,
        // of which GetValues would quietly deliver the first.
        sTiffEntry entry;
        uint32_t count = 1;
        return reader->FindEntry(tag, entry) && entry.fCount == 1 && reader->GetValues(entry, &value, count) &&
               count == 1;
    };
    uint32_t width = 0, height = 0, compression = 0, photometric = 0;
    if (!single(256, width) || width == 0)
        return refuse("ImageWidth", width);
    if (!single(257, height) || height == 0)
        return refuse("ImageLength", height);
    sTiffEntry entry;
    uint32_t bits[3] = {}, count = 3;
    if (!reader->FindEntry(258, entry) || !reader->GetValues(entry, bits, count) || count == 0)
        return refuse("BitsPerSample", 0);
    // The document copies whole bytes per sample.
    if (bits[0] != 8 && bits[0] != 16)
        return refuse("BitsPerSample other than 8 or 16", bits[0]);
    uint32_t samples = 0;
    count = 1;
    if (!reader->FindEntry(277, entry) || !reader->GetValues(entry, &samples, count) || count == 0 || samples == 0 ||
        samples > 56)
        return refuse("SamplesPerPixel", samples);
    if (!single(259, compression) || compression != 1)
        return refuse("Compression other than none", compression);
    uint16_t colorMode = 0;
    if (single(262, photometric))
        for (const auto& mode : kColorModes)
            if (mode.fPhotometric == photometric)
                colorMode = mode.fColorMode;
    if (colorMode == 0)
        return refuse("PhotometricInterpretation", photometric);
    // Samples are read interleaved; planes one after another are another layout.
    uint32_t planar = 1;
    // The tag may be absent, as TIFF takes 1 (interleaved) for its default; when it is there, it
    // must be a single 1.
    if (reader->FindEntry(284, entry) && (!single(284, planar) || planar != 1))
        return refuse("PlanarConfiguration", planar);

    sTiffEntry offsetsEntry, countsEntry;
    if (!reader->FindEntry(273, offsetsEntry) || offsetsEntry.fCount == 0)
        return refuse("StripOffsets", 0);
    if (!reader->FindEntry(279, countsEntry) || countsEntry.fCount != offsetsEntry.fCount)
        return refuse("StripByteCounts", countsEntry.fCount);
    const uint32_t strips = offsetsEntry.fCount;
    // The count decides the two tables below, so both lists must lie whole in the file first.
    if (!reader->ValuesInStream(offsetsEntry) || !reader->ValuesInStream(countsEntry))
        return refuse("more strips than the file holds", strips);
    // The tables may be large, so a failed allocation is turned into an ordinary refusal rather
    // than an exception.
    std::unique_ptr<uint32_t[]> offsets(new (std::nothrow) uint32_t[strips]);
    std::unique_ptr<uint32_t[]> byteCounts(new (std::nothrow) uint32_t[strips]);
    if (!offsets || !byteCounts)
        return refuse("no memory for the strips", strips);
    uint32_t got = strips, gotCounts = strips;
    if (!reader->GetValues(offsetsEntry, offsets.get(), got) || got != strips ||
        !reader->GetValues(countsEntry, byteCounts.get(), gotCounts) || gotCounts != strips)
        return refuse("strip values outside the file", strips);
    // WriteChannel seeks once to the first strip and reads on from there, so the strips have to
    // form one run. Offsets 8, 108, 208 with counts 100, 100, 50 pass: 8 + 250 = 208 + 50. A file
    // with a gap of 10 bytes before the last strip fails: 258 against 268.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < strips; ++i) {
        if (i > 0 && offsets[i] <= offsets[i - 1])
            return refuse("strip offsets that do not increase", i);
        sum += byteCounts[i];
    }
    if (uint64_t(offsets[0]) + sum != uint64_t(offsets[strips - 1]) + byteCounts[strips - 1])
        return refuse("strips that do not follow one another", strips);
    // The strips may hold more than the picture needs, but not less. 4000 x 3000 pixels with 3
    // samples of 16 bits need 72,000,000 bytes, which must also lie before the end of the stream.
    const uint64_t needed = uint64_t(width) * height * samples * (bits[0] / 8);
    const uint64_t base = reader->fBase;
    if (sum < needed || base + offsets[0] + needed > stream->GetSize()) {
        DebugMessage("CSimpleTiffReader::OpenTiff - refused: %llu bytes of pixels, %llu in the strips, file of %u bytes",
                     (unsigned long long)needed, (unsigned long long)sum, stream->GetSize());
        return -1;
    }

    image = std::make_unique<sTiffImageInfo>();
    image->fWidth = width;
    image->fHeight = height;
    image->fBitsPerSample = uint16_t(bits[0]);
    image->fSamplesPerPixel = uint16_t(samples);
    image->fColorMode = colorMode;
    image->fFirstStrip = offsets[0];
    // The offsets are moved away here, which is why fFirstStrip was copied from them beforehand.
    reader->SetStrips(strips, std::move(offsets), std::move(byteCounts));
    reader->Seek(image->fFirstStrip);
    image->fReader = std::move(reader);
    return 0;
}

// ---- CPSDWriter ----

CPSDWriter::CPSDWriter(CStream* stream, CImageData* imageData, const std::vector<CFileSpec>& sources)
    : fStream(stream), fImageData(imageData), fLayerCount(int32_t(std::min<size_t>(sources.size(), kMaxImages))),
      fSources(sources)
{
}

// Used when the names come from SetLayerName instead of source files. The table starts as zeros,
// so a layer that is never named gets an empty name.
CPSDWriter::CPSDWriter(CStream* stream, CImageData* imageData, int32_t layerCount)
    : fStream(stream), fImageData(imageData), fLayerCount(std::min(layerCount, kMaxImages))
{
    if (fLayerCount > 0)
        fLayerNames = std::make_unique<char[]>(size_t(fLayerCount) * kNameBytes);
}

CPSDWriter::~CPSDWriter() = default;

// Must be called before the first AddImage, since that call writes the records of all layers. A
// name too long for its slot is cut, and the last byte stays 0. Calls with an index out of range,
// or on a writer built from sources, change nothing.
void CPSDWriter::SetLayerName(const char* name, int32_t index)
{
    if (!fLayerNames || !name || index < 0 || index >= fLayerCount)
        return;
    char* entry = fLayerNames.get() + size_t(index) * kNameBytes;
    std::memset(entry, 0, kNameBytes);
    std::strncpy(entry, name, kNameBytes - 1);
}

void CPSDWriter::SetXMPBlock(const std::string& text)
{
    // Replaces the earlier block even when the new text is too short to keep; an empty block means
    // no XMP resource is written.
    fXMPBlock.clear();
    if (text.size() >= 5)
        fXMPBlock.assign(text.begin(), text.end());
}

void CPSDWriter::SetEXIFBlock(const void* bytes, int32_t length)
{
    // Null or an empty length removes an earlier block, and with it the EXIF resource.
    fEXIFBlock.clear();
    if (bytes && length > 0)
        fEXIFBlock.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
}

// These values are 0 until a first image is accepted, and become 0 again when handling that image
// fails.
uint32_t CPSDWriter::GetWidth() const { return fFirstImage ? fFirstImage->fWidth : 0; }
uint32_t CPSDWriter::GetHeight() const { return fFirstImage ? fFirstImage->fHeight : 0; }
uint16_t CPSDWriter::GetBitsPerSample() const { return fFirstImage ? fFirstImage->fBitsPerSample : 0; }
uint16_t CPSDWriter::GetSamplesPerPixel() const { return fFirstImage ? fFirstImage->fSamplesPerPixel : 0; }
uint16_t CPSDWriter::GetColorMode() const { return fFirstImage ? fFirstImage->fColorMode : 0; }

// The name table is preferred when there is one; otherwise the name comes from the source file of
// the same index. BeginFile measures these names and WriteLayerRecord writes them, so both must
// get the same answer.
std::string CPSDWriter::LayerName(int32_t index) const
{
    if (fLayerNames)
        return std::string(fLayerNames.get() + size_t(index) * kNameBytes,
                           strnlen(fLayerNames.get() + size_t(index) * kNameBytes, kNameBytes));
    return size_t(index) < fSources.size() ? fSources[size_t(index)].ActualName(true) : std::string();
}

// Predicts the exact size of the document, so that BeginFile can refuse it before the first byte
// goes out. One layer of 100 x 50 pixels in 8-bit RGB takes 26 + 4 + 4 + 4 + 2 + 15000 = 15040
// bytes plus the resources. Any change to what is written has to be repeated here.
uint64_t CPSDWriter::DocumentBytes(uint32_t width, uint32_t height, uint32_t bytesPerSample, uint32_t samples,
                                   int32_t layers, uint64_t resourceBytes, uint64_t nameBytes)
{
    const uint64_t plane = uint64_t(width) * height * bytesPerSample;
    uint64_t bytes = 26 + 4 + 4 + resourceBytes + (resourceBytes & 1);
    if (layers <= 1) {
        bytes += 4;
    } else {
        // The count, the records and every layer's channels, kept even by a pad byte.
        uint64_t info = 2 + nameBytes;
        for (int32_t i = 0; i < layers; ++i) {
            // Layers after the first carry one more channel, their transparency. The 2 added to
            // each plane is the channel's compression code.
            const uint32_t channels = samples + (i > 0 ? 1 : 0);
            info += LayerRecordBytes(channels) + channels * (plane + 2);
        }
        info += info & 1;
        // The section and layer-info lengths, and the global mask's length.
        bytes += 4 + 4 + info + 4;
    }
    return bytes + 2 + samples * plane;
}

void CPSDWriter::Report(CProgress* progress, double at) const
{
    // An empty range, as without a progress object, reports nothing, which also avoids a division
    // by zero.
    if (progress && fProgressEnd > fProgressStart)
        progress->SetFraction((at - fProgressStart) / (fProgressEnd - fProgressStart));
}

int16_t CPSDWriter::Failed() const
{
    return fWriteError != 0 ? kResultWriteFailed : 0;
}

// After a first error this writes nothing more and keeps returning the failure. That is why the
// callers can line up many Put calls without testing each, and look at the result once at the end.
int16_t CPSDWriter::Put(const void* bytes, uint32_t count)
{
    if (fWriteError != 0 || count == 0)
        return Failed();
    const int16_t error = fStream->WriteBytes(bytes, int32_t(count));
    if (error != 0)
        fWriteError = error;   // the stream has said why
    return Failed();
}

int16_t CPSDWriter::Put16(uint16_t value)
{
    // The format is big-endian; taking the bytes out by shifts gives that order on every host.
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    return Put(bytes, 2);
}

int16_t CPSDWriter::Put32(uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    return Put(bytes, 4);
}

// Goes back to a length that was written as 0 earlier, puts in the real value and returns to the
// end of the output. The stream therefore has to allow moving its position backwards.
int16_t CPSDWriter::FillLength(uint32_t placeholder, uint32_t value)
{
    const uint32_t end = fStream->GetPosition();
    fStream->SetPosition(placeholder);
    Put32(value);
    fStream->SetPosition(end);
    return Failed();
}

namespace {

// The resources in the order they are written: id, name and data.
struct sResource {
    // The name and data are borrowed, so both must outlive the entry.
    uint16_t fID;
    const char* fName;
    const std::vector<uint8_t>* fData;
};

// Counts signature, id, padded name, data length and padded data, the way WriteResources writes
// them. ResolutionInfo has a 15-byte name string padded to 16 and 16 bytes of data: 4 + 2 + 16 + 4
// + 16 = 42.
uint64_t ResourceSize(const sResource& resource)
{
    const uint64_t name = PascalString(resource.fName, 2).size();
    const uint64_t data = resource.fData->size();
    return 4 + 2 + name + 4 + data + (data & 1);
}

}   // namespace

// Writes everything that comes before the first pixel: header, resources and, with several layers,
// a record for each. fFirstImage must already be set, as all sizes come from it. The order inside
// matters: the profile and resolution are gathered first because the size check needs the
// resources' length, and nothing is written until that check has passed.
int16_t CPSDWriter::BeginFile(CProgress* progress, double start, double share)
{
    if (!fStream)
        return kResultNoStream;
    if (fLayerCount < 1)
        return kResultNoLayers;
    // The buffer stays with the writer, so the later images use it again.
    if (!fBuffer) {
        fBuffer.reset(new (std::nothrow) uint8_t[kBufferBytes]);
        if (!fBuffer) {
            DebugMessage("CPSDWriter::AddImage - no memory for the %u-byte work buffer", kBufferBytes);
            return kResultWriteFailed;
        }
        fBufferSize = kBufferBytes;
    }
    const sTiffImageInfo& image = *fFirstImage;

    // The resource values: the output profile when the setting embeds it, and the resolution.
    fProfile.clear();
    CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    CColorManager* colors = fImageData ? fImageData->GetColorManager() : nullptr;
    if (correction && colors && correction->GetEmbedProfile()) {
        if (const uint32_t size = colors->GetEmbeddedProfileSize(correction->GetMode())) {
            std::vector<uint8_t> profile(size);
            CStreamDirectMemory memory(profile.data(), size);
            // The profile is taken over only when as many bytes were written as announced;
            // otherwise the document goes out without one.
            if (colors->WriteEmbeddedProfile(memory, correction->GetMode()) == size)
                fProfile = std::move(profile);
        }
    }
    // 300 holds when there is no image description. With one, an output resolution above 0 wins,
    // and the effective resolution is used when none is set.
    fResolution = 300;
    if (const CImageDescription* description = fImageData ? fImageData->GetImageDescription() : nullptr) {
        if (description->GetOutputPPI() > 0)
            fResolution = description->GetOutputPPI();
        else
            fResolution = description->GetEffectiveResolution();
    }

    // Every length and position of the format is 32-bit: a document that would not fit is
    // refused before anything is written.
    uint64_t nameBytes = 0;
    // The names are padded to 4 bytes here just as in WriteLayerRecord. A single layer has no
    // record, so its name takes no room.
    if (fLayerCount > 1)
        for (int32_t i = 0; i < fLayerCount; ++i)
            nameBytes += PascalString(LayerName(i), 4).size();
    const uint64_t total = DocumentBytes(image.fWidth, image.fHeight, image.fBitsPerSample / 8u,
                                         image.fSamplesPerPixel, fLayerCount, ResourceBytes(), nameBytes);
    // The bytes already in the stream count as well, because FillLength and the remembered section
    // starts use 32-bit stream positions.
    if (uint64_t(fStream->GetPosition()) + total > UINT32_MAX) {
        DebugMessage("CPSDWriter::AddImage - a document of %d layers of %u x %u pixels would take %llu bytes; its "
                     "lengths hold at most 4 GiB",
                     fLayerCount, image.fWidth, image.fHeight, (unsigned long long)total);
        return kResultTooLarge;
    }

    // Header and colour mode data.
    Put("8BPS", 4);
    Put16(1);
    const uint8_t reserved[6] = {};
    Put(reserved, 6);
    Put16(image.fSamplesPerPixel);
    Put32(image.fHeight);
    Put32(image.fWidth);
    Put16(image.fBitsPerSample);
    Put16(image.fColorMode);
    Put32(0);
    WriteResources();

    fLayerSectionStart = fStream->GetPosition();
    // One layer needs no layer section: its length is 0 and the composite alone holds the picture.
    if (fLayerCount == 1) {
        Put32(0);
        Report(progress, start + share);
        return Failed();
    }
    Put32(0);   // the section's length, filled in with the composite
    // Both starts are kept as members because their lengths are known only after the last image,
    // several AddImage calls later; WriteComposite fills them in.
    fLayerInfoStart = fStream->GetPosition();
    Put32(0);
    Put16(uint16_t(fLayerCount));
    // One step is for the part before the records and one for each record. With three layers and a
    // share of 0.4 the reports come at 0.1, 0.2, 0.3 and 0.4 past the start.
    const double step = share / (fLayerCount + 1);
    Report(progress, start + step);
    for (int32_t i = 0; i < fLayerCount && fWriteError == 0; ++i) {
        // Leaving the loop does not set a result; AddImage asks for the cancellation again right
        // after this call and returns it.
        if (progress && progress->IsCancelled())
            break;
        WriteLayerRecord(i);
        Report(progress, start + step * (i + 2));
    }
    return Failed();
}

// Must list the same resources under the same conditions as WriteResources, since its result is
// written as the length of that section. BeginFile has to have settled fProfile before.
uint32_t CPSDWriter::ResourceBytes()
{
    // ResolutionInfo always; the others when they have data.
    static const std::vector<uint8_t> kResolutionSize(16);
    uint64_t bytes = ResourceSize({1005, "ResolutionInfo", &kResolutionSize});
    if (!fXMPBlock.empty())
        bytes += ResourceSize({1060, "XMP", &fXMPBlock});
    if (!fEXIFBlock.empty())
        bytes += ResourceSize({1058, "EXIF", &fEXIFBlock});
    if (!fProfile.empty())
        bytes += ResourceSize({1039, "ICC Profile", &fProfile});
    // A larger sum stops at the 32-bit limit, which is still enough to make BeginFile refuse the
    // document.
    return uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
}

int16_t CPSDWriter::WriteResources()
{
    // The resolution is stored as a 16.16 fixed-point number: 300 becomes 300 * 65536 = 19660800.
    // Adding 0.5 rounds a fraction to the nearest step.
    const uint32_t fixed = uint32_t(double(fResolution) * 65536.0 + 0.5);
    std::vector<uint8_t> resolution;
    // The same field goes in twice, for the horizontal and then the vertical resolution.
    for (int32_t i = 0; i < 2; ++i) {
        const uint8_t field[8] = {uint8_t(fixed >> 24), uint8_t(fixed >> 16), uint8_t(fixed >> 8), uint8_t(fixed),
                                  0, 1,   // pixels per inch
                                  0, 2};  // widths shown in centimetres
        resolution.insert(resolution.end(), field, field + 8);
    }
    std::vector<sResource> resources = {{1005, "ResolutionInfo", &resolution}};
    if (!fXMPBlock.empty())
        resources.push_back({1060, "XMP", &fXMPBlock});
    if (!fEXIFBlock.empty())
        resources.push_back({1058, "EXIF", &fEXIFBlock});
    if (!fProfile.empty())
        resources.push_back({1039, "ICC Profile", &fProfile});

    const uint32_t length = ResourceBytes();
    Put32(length + (length & 1));
    for (const sResource& resource : resources) {
        Put("8BIM", 4);
        Put16(resource.fID);
        const std::vector<uint8_t> name = PascalString(resource.fName, 2);
        Put(name.data(), uint32_t(name.size()));
        // The size counts the pad byte of odd data: readers of these documents take it so.
        const uint32_t size = uint32_t(resource.fData->size());
        Put32(size + (size & 1));
        Put(resource.fData->data(), size);
        if (size & 1)
            Put("", 1);
    }
    if (length & 1)
        Put("", 1);
    return Failed();
}

// Describes one layer without its pixels. The records of all layers come before any channel data,
// so the lengths here are promises that WriteLayerChannels has to keep later, with the same
// channels in the same order.
int16_t CPSDWriter::WriteLayerRecord(int32_t index)
{
    const sTiffImageInfo& image = *fFirstImage;
    // The bounds are top, left, bottom and right; every layer covers the whole document.
    Put32(0);
    Put32(0);
    Put32(image.fHeight);
    Put32(image.fWidth);
    const bool transparency = index > 0;
    Put16(uint16_t(image.fSamplesPerPixel + (transparency ? 1 : 0)));
    // DocumentBytes has made sure that every length fits.
    const uint32_t length = uint32_t(uint64_t(image.fWidth) * image.fHeight * (image.fBitsPerSample / 8u) + 2);
    if (transparency) {
        Put16(kTransparencyChannel);
        Put32(length);
    }
    for (uint16_t c = 0; c < image.fSamplesPerPixel; ++c) {
        Put16(c);
        Put32(length);
    }
    Put("8BIMnorm", 8);
    const uint8_t opacity[4] = {255, 0, 0, 0};   // opacity, clipping, flags, filler
    Put(opacity, 4);
    // The extra data's length is filled in at the end and does not count its own 4 bytes. With an
    // empty name it is 4 + 4 + 40 + 4 = 52.
    const uint32_t extraLength = fStream->GetPosition();
    Put32(0);
    Put32(0);   // no layer mask
    Put32(kBlendingRangeBytes);
    for (uint32_t i = 0; i < kBlendingRangeBytes / 4; ++i)
        Put32(65535);
    const std::vector<uint8_t> name = PascalString(LayerName(index), 4);
    Put(name.data(), uint32_t(name.size()));
    return FillLength(extraLength, fStream->GetPosition() - extraLength - 4);
}

// Writes one channel as a plane by reading the whole interleaved picture and keeping that
// channel's samples. An RGB image is thus read three times for its layer, and the first image
// another three times for the composite, while memory use stays at one buffer.
int16_t CPSDWriter::WriteChannel(const sTiffImageInfo& image, uint16_t channel, bool compression, CProgress* progress,
                                 double start, double share)
{
    // Code 0 means raw samples. In a layer each channel has its own code; the composite has a
    // single one, which WriteComposite writes, and so passes false.
    if (compression)
        Put16(0);
    const uint32_t sampleBytes = image.fBitsPerSample / 8u, samples = image.fSamplesPerPixel;
    const uint32_t pixelBytes = sampleBytes * samples;
    // The chunk is rounded down to whole pixels, so that no pixel is split between two reads. With
    // 6-byte pixels a buffer of 1000 bytes would be filled to 996.
    const uint32_t chunk = fBufferSize / pixelBytes * pixelBytes;
    const uint64_t total = uint64_t(image.fWidth) * image.fHeight * pixelBytes;
    // 16-bit samples go out big-endian; a little-endian file's are turned on the way.
    const bool swap = sampleBytes == 2 && !image.fReader->IsBigEndian();
    const uint8_t invert = image.fColorMode == kColorModeCMYK ? 0xFF : 0;
    uint8_t* buffer = fBuffer.get();
    // Each channel starts again from the first pixel, as the previous one left the reader at the
    // end of the picture.
    image.fReader->Seek(image.fFirstStrip);
    for (uint64_t done = 0; done < total && fWriteError == 0;) {
        const uint32_t count = uint32_t(std::min<uint64_t>(chunk, total - done));
        if (image.fReader->ReadBytes(buffer, int32_t(count)) != int32_t(count)) {
            DebugMessage("CPSDWriter::AddImage - the TIFF ended %llu bytes into its %llu bytes of pixels",
                         (unsigned long long)done, (unsigned long long)total);
            return kResultRefused;
        }
        // The channel's samples move to the front of the buffer; each lands at or before where
        // it was read, so the copy runs forward in place.
        const uint32_t pixels = count / pixelBytes;
        if (sampleBytes == 1) {
            for (uint32_t i = 0; i < pixels; ++i)
                buffer[i] = buffer[i * samples + channel] ^ invert;
        } else {
            for (uint32_t i = 0; i < pixels; ++i) {
                const uint8_t* in = buffer + (size_t(i) * samples + channel) * 2;
                // Both bytes are fetched before either is stored: for channel 0 of the first
                // pixel, source and target are the same two bytes, and a swap would otherwise read
                // a byte already overwritten. Inverting both halves turns a 16-bit v into 65535 -
                // v.
                const uint8_t high = in[swap ? 1 : 0] ^ invert, low = in[swap ? 0 : 1] ^ invert;
                buffer[2 * i] = high;
                buffer[2 * i + 1] = low;
            }
        }
        Put(buffer, pixels * sampleBytes);
        done += count;
        Report(progress, start + share * double(done) / double(total));
    }
    return Failed();
}

// Writes the channel data of one layer in the order its record announced: transparency first for
// every layer but the first, then the colour channels. The calls must come in layer order, since
// the data carries no mark of the layer it belongs to.
int16_t CPSDWriter::WriteLayerChannels(const sTiffImageInfo& image, bool first, CProgress* progress, double start,
                                       double share)
{
    const double step = share / (image.fSamplesPerPixel + (first ? 0 : 1));
    if (!first) {
        // The transparency channel: every pixel opaque.
        Put16(0);
        const uint64_t total = uint64_t(image.fWidth) * image.fHeight * (image.fBitsPerSample / 8u);
        // Bytes of 0xFF mean opaque at 8 and at 16 bits, so depth and byte order need no care
        // here. The buffer's contents may be lost, as WriteChannel fills it anew.
        std::memset(fBuffer.get(), 0xFF, fBufferSize);
        for (uint64_t done = 0; done < total && fWriteError == 0;) {
            const uint32_t count = uint32_t(std::min<uint64_t>(fBufferSize, total - done));
            Put(fBuffer.get(), count);
            done += count;
        }
        start += step;
        Report(progress, start);
    }
    for (uint16_t c = 0; c < image.fSamplesPerPixel && fWriteError == 0; ++c) {
        // Cancelling takes effect between two channels; a channel once begun is written to its
        // end.
        if (progress && progress->IsCancelled())
            return kResultCancelled;
        if (const int16_t result = WriteChannel(image, c, true, progress, start, step); result != 0)
            return result;
        start += step;
    }
    return Failed();
}

// Closes the layer section and writes the merged picture, which is the first image whatever was
// added last. Nothing here asks for a cancellation, so once begun it runs to the end or to an
// error.
int16_t CPSDWriter::WriteComposite(CProgress* progress, double start, double share)
{
    const sTiffImageInfo& image = *fFirstImage;
    if (fLayerCount > 1) {
        // The layer info stays even; the pad byte counts in its length.
        if ((fStream->GetPosition() - fLayerInfoStart - 4) & 1)
            Put("", 1);
        FillLength(fLayerInfoStart, fStream->GetPosition() - fLayerInfoStart - 4);
        Put32(0);   // no global layer mask
        // Comes after the global mask's length, because that field belongs to the section and has
        // to be counted in it.
        FillLength(fLayerSectionStart, fStream->GetPosition() - fLayerSectionStart - 4);
    }
    Put16(0);
    const double step = share / image.fSamplesPerPixel;
    for (uint16_t c = 0; c < image.fSamplesPerPixel && fWriteError == 0; ++c)
        if (const int16_t result = WriteChannel(image, c, false, progress, start + step * c, step); result != 0)
            return result;
    return Failed();
}

// Takes one TIFF and writes its part of the document. The first call also starts the file, and the
// one that reaches fLayerCount also ends it, so the document is whole only after that many
// successful calls. Each call spreads its progress over the sub-range found on entry.
int16_t CPSDWriter::AddImage(CStream* tiff, CProgress* progress)
{
    fProgressStart = progress ? progress->GetSubRangeStart() : 0;
    fProgressEnd = progress ? progress->GetSubRangeEnd() : 0;
    const double span = fProgressEnd - fProgressStart;
    const bool first = !fFirstImage;
    // Tells whether this call will write the composite. fAddedCount counts the images after the
    // first and has not yet been raised for this one, hence the 2: with three layers the third
    // call finds 1 + 2 >= 3.
    const bool completes = fLayerCount <= 1 || (first ? 1 : fAddedCount + 2) >= fLayerCount;
    double composite = span > 0 && completes ? span / 2 : 0;
    double layer = span > 0 ? (completes ? span / 2 : span) : 0;
    double header = 0;
    // The first call gives a quarter of its range to BeginFile. If more layers follow, the other
    // three quarters go to its channels; with a single layer, the composite gets 0.375 of the
    // range.
    if (first) {
        composite *= 0.75;
        layer *= 0.75;
        header = span > 0 ? span - composite - layer : 0;
    }
    double at = fProgressStart;

    if (fWriteError != 0)
        return kResultWriteFailed;
    std::unique_ptr<sTiffImageInfo> image;
    if (CSimpleTiffReader::OpenTiff(tiff, image) != 0)
        return kResultRefused;

    if (!first) {
        const sTiffImageInfo& f = *fFirstImage;
        // Channels and colour mode count too: another number of channels would not match the
        // records written for the first image.
        if (image->fWidth != f.fWidth || image->fHeight != f.fHeight || image->fBitsPerSample != f.fBitsPerSample ||
            image->fSamplesPerPixel != f.fSamplesPerPixel || image->fColorMode != f.fColorMode) {
            DebugMessage("CPSDWriter::AddImage - an image of %u x %u x %u at %u bits (mode %u) does not match the "
                         "first, %u x %u x %u at %u bits (mode %u)",
                         image->fWidth, image->fHeight, image->fSamplesPerPixel, image->fBitsPerSample,
                         image->fColorMode, f.fWidth, f.fHeight, f.fSamplesPerPixel, f.fBitsPerSample, f.fColorMode);
            return kResultDifferentImage;
        }
        ++fAddedCount;
        // The count was raised just above, so with three layers the images numbered 1 and 2 pass
        // and a fourth image, number 3, is refused.
        if (fAddedCount >= kMaxImages || (fLayerCount > 1 && fAddedCount >= fLayerCount)) {
            DebugMessage("CPSDWriter::AddImage - image %d refused: a document holds at most %d layers (this one %d)",
                         fAddedCount + 1, kMaxImages, fLayerCount);
            return kResultTooManyImages;
        }
    } else {
        // The image is stored before BeginFile runs, as that and the methods it calls read it from
        // the member.
        fFirstImage = std::move(image);
        int16_t result = BeginFile(progress, at, header);
        at += header;
        if (result == 0 && progress && progress->IsCancelled())
            result = kResultCancelled;
        if (result == 0 && fWriteError != 0)
            result = kResultWriteFailed;
        if (result != 0) {
            fFirstImage.reset();
            return result;
        }
    }

    int16_t result = 0;
    // A document of one layer is finished by its first image; a later one is checked against it
    // but adds nothing to the output.
    if (fLayerCount <= 1) {
        if (first)
            result = WriteComposite(progress, at, composite);
    } else {
        // After the move above `image` is null on the first call, so the picture has to be taken
        // from the member.
        result = WriteLayerChannels(first ? *fFirstImage : *image, first, progress, at, layer);
        if (result == 0 && progress && progress->IsCancelled())
            result = kResultCancelled;
        at += layer;
        // Reached with the last layer alone: for three layers fAddedCount is 2 by then.
        if (result == 0 && fAddedCount + 1 == fLayerCount)
            result = WriteComposite(progress, at, composite);
    }
    if (result == 0 && fWriteError != 0)
        result = kResultWriteFailed;
    // Forgetting the image makes the size getters return 0 and the next call count as the first
    // again.
    if (result != 0 && first)
        fFirstImage.reset();
    return result;
}

// ---- CPSDResourceBlock and the stream helpers ----

CPSDResourceBlock::CPSDResourceBlock(uint16_t id, uint32_t length) : fID(id), fData(length) {}

// Moves the fill position up to a multiple of `alignment` and makes sure `size` bytes fit behind
// it. From 5 with alignment 4 it goes to (5 + 3) / 4 * 4 = 8. When they do not fit, the position
// stays as it was, and the block never grows beyond the length given at construction.
bool CPSDResourceBlock::Align(uint32_t alignment, uint32_t size)
{
    const uint64_t at = (uint64_t(fFilled) + alignment - 1) / alignment * alignment;
    if (at + size > fData.size())
        return false;
    fFilled = uint32_t(at);   // the gap stays zero
    return true;
}

bool CPSDResourceBlock::Append32(uint32_t value)
{
    if (!Align(4, 4))
        return false;
    // Runs from the highest byte to the lowest, which gives the big-endian order of the format.
    for (int32_t shift = 24; shift >= 0; shift -= 8)
        fData[fFilled++] = uint8_t(value >> shift);
    return true;
}

bool CPSDResourceBlock::Append16(uint16_t value)
{
    if (!Align(2, 2))
        return false;
    fData[fFilled++] = uint8_t(value >> 8);
    fData[fFilled++] = uint8_t(value);
    return true;
}

bool CPSDResourceBlock::Append8(uint8_t value)
{
    // Alignment 1 leaves no gap; the call serves as the test for room.
    if (!Align(1, 1))
        return false;
    fData[fFilled++] = value;
    return true;
}

// The value starts as 0 for the case that nothing is read, so the caller cannot tell the end of
// the stream from a zero byte.
uint8_t PSDReadByte(CStream& stream)
{
    uint8_t value = 0;
    stream.ReadBytes(&value, 1);
    return value;
}

int16_t PSDWriteByte(CStream& stream, uint8_t value)
{
    return stream.WriteBytes(&value, 1);
}

// Unlike CPSDWriter::Put16 this keeps no error for later: each call tries to write and returns the
// stream's own result, which the caller has to look at.
int16_t PSDWrite16(CStream& stream, uint16_t value)
{
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    return stream.WriteBytes(bytes, 2);
}

int16_t PSDWrite32(CStream& stream, uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    return stream.WriteBytes(bytes, 4);
}

int16_t PSDWriteZero32(CStream& stream)
{
    return PSDWrite32(stream, 0);
}
