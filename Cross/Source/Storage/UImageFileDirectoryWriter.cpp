// The writing half of CImageFileDirectory: building directories, setting tags, the file-space
// layout, writing in place and compaction.
#include "UImageFileDirectory.h"

#include "UDebugManager.h"
#include "UStream.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

using namespace TiffValues;

namespace {
// Every block starts after the header. Blocks of 256 bytes and more are never placed below
// 4104, which keeps the first 4 KiB after the header for directories and small tag data.
constexpr uint32_t kFirstBlock = 8;
constexpr uint32_t kSmallBlock = 256;
constexpr uint32_t kLargeBlocksFrom = 4104;
// A gap below this size is tolerated until Compact meets one of at least 256 bytes; from that
// block on, each later group moves down, whatever the size of the gap before it.
constexpr uint32_t kCompactGap = 256;
// Pixel copies go through a buffer of at most this size, so memory use does not grow with the
// strip. The value is even, so a chunk border does not split a 16-bit sample that must be
// byte-swapped.
constexpr uint32_t kCopyChunk = 1048576;

// Rationals from doubles: the value and the denominator double while the numerator stays at
// most 2^29 - 2, so the denominator ends as a power of two of at most 2^29.
constexpr uint32_t kRationalNumeratorLimit = 536870910;
// The loop in RationalFromDouble tests the denominator before doubling it, so with this limit the
// last doubling goes from 2^28 to 2^29 and then stops.
constexpr uint32_t kRationalDenominatorLimit = 536870911;

// Bits per sample, samples per pixel and photometric interpretation of each image kind; kind 7
// takes its samples from the caller.
uint64_t Align4(uint64_t value)
{
    // Rounds up to a multiple of 4: 13 becomes 16 and 16 stays. The arithmetic is 64-bit, so an
    // end offset close to 4 GiB does not wrap to a small number.
    return (value + 3) & ~uint64_t(3);
}

// Temporary blocks, which stand for directories and strips, carry their size in bytes in the
// count; an ordinary tag counts values, so its size comes from the count and the type together.
uint64_t BlockSize(const CTag& block)
{
    return block.IsTemporary() ? block.GetCount() : block.GetDataSize();
}

// The temporary flag is tested as well as the number, because an ordinary tag's number means
// something else than a block kind.
bool IsStripBlock(const CTag& block)
{
    return block.IsTemporary() && block.GetTagNumber() == CBlockList::kBlockStrip;
}

// Sizes up to 16383 travel as SHORT; readers that take a SHORT as signed still see them right.
uint16_t DimensionType(uint32_t value)
{
    return value <= 16383 ? eTiffShort : eTiffLong;
}

uint32_t LowBits(uint32_t value, uint32_t bits)
{
    // Shifting a 32-bit value by 32 or more is undefined, hence the separate case. With 16 bits
    // the mask is 0xFFFF; with 0 bits the mask and the result are 0.
    return bits >= 32 ? value : value & ((1u << bits) - 1);
}

// False for a value the rational type cannot hold: not finite, negative as RATIONAL, or beyond
// the range of its numerator.
bool RationalFromDouble(double value, bool isSigned, uint32_t& numerator, uint32_t& denominator)
{
    // NaN and the infinities stop here. Negative zero passes even for an unsigned rational, since
    // it does not compare below 0, and ends as numerator 0.
    if (!std::isfinite(value) || (value < 0 && !isSigned))
        return false;
    double magnitude = std::fabs(value);
    // The range is checked before the conversion below, because converting a double that does not
    // fit into uint32_t is undefined.
    if (magnitude >= (isSigned ? 2147483648.0 : 4294967296.0))
        return false;
    uint32_t n = uint32_t(magnitude);
    uint32_t d = 1;
    // 72.0 doubles 23 times and ends as 603979776 / 8388608; 0.5 stops at the denominator limit,
    // as 268435456 / 536870912. The numerator is at most 2^29 - 2 before a doubling, so it stays
    // below 2^30 after it. A value whose integer part is already above the limit is not doubled at
    // all and loses its fraction.
    while (n <= kRationalNumeratorLimit && d < kRationalDenominatorLimit) {
        magnitude *= 2;
        d *= 2;
        n = uint32_t(magnitude);
    }
    // The sign goes into the numerator as two's complement and the denominator stays positive:
    // -1.5 becomes 0xD0000000 over 2^29.
    numerator = value < 0 ? uint32_t(-int64_t(n)) : n;
    denominator = d;
    return true;
}

// Reads element number index of a caller's array in the machine's own byte order. It copies the
// bytes instead of casting the pointer because the buffer need not be aligned for T.
template <class T> T HostValue(const uint8_t* values, uint32_t index)
{
    T value;
    std::memcpy(&value, values + size_t(index) * sizeof(T), sizeof(T));
    return value;
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// CTag: the entry as written

void CTag::Encode(uint8_t* entry, bool bigEndian) const
{
    // An entry is 12 bytes: number at 0, type at 2, count at 4 and the value field at 8.
    // WriteSubIFDLink relies on that 8 when it patches the field alone.
    EncodeUInt16(entry, fTagNumber, bigEndian);
    EncodeUInt16(entry + 2, fType, bigEndian);
    EncodeUInt32(entry + 4, fCount, bigEndian);
    uint8_t* field = entry + 8;
    // With external data the field is a file offset, a single 32-bit number whatever the type of
    // the values it leads to.
    if (HasExternalData()) {
        EncodeUInt32(field, fValue, bigEndian);
        return;
    }
    // Inline values are packed in memory with the first one in the lowest bits, but the file wants
    // them in order from the first byte. Two SHORTs 1 and 2 are held as 0x00020001 and must go to
    // a big-endian file as 00 01 00 02; encoding the field as one 32-bit word would swap them.
    switch (fType) {
    case eTiffByte:
    case eTiffAscii:
    case eTiffSByte:
    case eTiffUndefined:
        for (int i = 0; i < 4; ++i)
            field[i] = GetValueByte(i);
        break;
    case eTiffShort:
    case eTiffSShort:
        EncodeUInt16(field, GetValueShort(0), bigEndian);
        EncodeUInt16(field + 2, GetValueShort(1), bigEndian);
        break;
    default:
        EncodeUInt32(field, fValue, bigEndian);
        break;
    }
}

// Writes the entry at the stream's current position, so the caller has to set the position first.
// The stream's error code is passed on and is 0 on success.
int16_t CTag::Write(CStream& stream) const
{
    uint8_t entry[12];
    Encode(entry, stream.GetByteOrder());
    return stream.WriteBytes(entry, 12);
}

// ---------------------------------------------------------------------------------------------
// Creating directories

CImageFileDirectory::CImageFileDirectory(CStream* stream, uint32_t height, uint32_t width, int32_t imageKind,
                                         int32_t resolution, uint32_t resolutionUnit, uint32_t channels,
                                         uint32_t tileWidth, uint32_t tileLength)
    : fStream(stream)
{
    // A constructor cannot return the result of the write, so SetImageFormat's result is dropped
    // here; WriteDirectory records it in fWritten. Without a stream the directory stays
    // unformatted.
    if (stream)
        SetImageFormat(height, width, imageKind, resolution, resolutionUnit, channels, tileWidth, tileLength);
}

CImageFileDirectory::CImageFileDirectory(CStream* stream, CImageFileDirectory* source) : fStream(stream)
{
    // The false asks for the new directory's own copy of the pixels rather than a reference to the
    // source's strips. When the pixels cannot be copied, CopyImage leaves fWritten false.
    if (stream && source)
        CopyImage(source, false);
}

// Adds the new directory at the end of the chain, wherever in the chain the call is made. The
// directory before it is not marked as changed: once the new one is written, WriteLink patches its
// offset into the place the previous directory keeps for it.
CImageFileDirectory* CImageFileDirectory::AppendDirectory()
{
    CImageFileDirectory* last = this;
    while (last->fNext)
        last = last->fNext.get();
    last->fNext = std::make_unique<CImageFileDirectory>(fStream, false, false);
    // In the chain the parent of a directory is the one before it, and pointer tag 0 says that no
    // tag leads here.
    last->fNext->SetLinks(last, 0);
    return last->fNext.get();
}

CImageFileDirectory* CImageFileDirectory::AddSubIFD()
{
    auto subIFD = std::make_unique<CImageFileDirectory>(fStream, false, false);
    subIFD->SetLinks(this, kTESubIFD);
    // Taken before the push, so the first SubIFD gets index 0.
    subIFD->fSubIFDIndex = int32_t(fSubIFDs.size());
    fSubIFDs.push_back(std::move(subIFD));
    fSubIFDCount = uint32_t(fSubIFDs.size());
    // The SubIFDs entry must grow by one value, so this directory has to be laid out again.
    fChanged = true;
    return fSubIFDs.back().get();
}

CImageFileDirectory* CImageFileDirectory::AddSubDirectory(uint32_t pointerTag)
{
    // At most one sub-directory exists per pointer tag. The old record goes with the directory it
    // owns, so a pointer returned by an earlier call for the same tag must not be used after this.
    std::erase_if(fSubDirectories, [&](const sSubDirectory& record) { return record.fTag == pointerTag; });
    RemoveTag(pointerTag);
    sSubDirectory record;
    record.fTag = pointerTag;
    record.fDirectory = std::make_unique<CImageFileDirectory>(fStream, false, false);
    record.fDirectory->SetLinks(this, pointerTag);
    // The plain pointer is taken before the record moves into the vector, because the local record
    // no longer owns the directory afterwards.
    CImageFileDirectory* directory = record.fDirectory.get();
    fSubDirectories.push_back(std::move(record));
    const bool isLong = pointerTag == kExifIFDOffset || pointerTag == kTagGPS;
    // Exif and GPS pointers are one LONG. Other pointers, such as the maker note's, are UNDEFINED
    // with a count in bytes, which is 0 until LayoutPlain knows the size. The value stays 0 until
    // WriteLink fills in the offset.
    AddTag(this, uint16_t(pointerTag), isLong ? eTiffLong : eTiffUndefined, isLong ? 1 : 0, 0);
    fChanged = true;
    return directory;
}

void CImageFileDirectory::SetParent(CImageFileDirectory* parent, uint32_t pointerTag)
{
    // With pointer tag 0 just the parent changes and the tag recorded by an earlier SetLinks is
    // left alone.
    if (pointerTag != 0)
        SetLinks(parent, pointerTag);
    else
        fParent = parent;
}

// ---------------------------------------------------------------------------------------------
// Setting tags

bool CImageFileDirectory::InsertTag(std::unique_ptr<CTag> tag)
{
    // Puts a tag into its sorted place and replaces one of the same number. True means that the
    // directory changed; false means that there was no tag or that an equal one was already there.
    if (!tag)
        return false;
    const uint16_t number = tag->GetTagNumber();
    const auto byNumber = [](const std::unique_ptr<CTag>& t, uint32_t n) { return t->GetTagNumber() < n; };
    // The binary search needs fTags in ascending order of tag number, the order TIFF asks for in a
    // directory; the insertion below keeps it.
    const auto old = std::lower_bound(fTags.begin(), fTags.end(), uint32_t(number), byNumber);
    if (old != fTags.end() && (*old)->GetTagNumber() == number) {
        // An equal tag leaves the old object in place and the directory unchanged. For external
        // data this compares the offset and not the bytes: when SetTag rewrites data of the same
        // size in place, the entry in the file is still right and need not be written again.
        if ((*old)->GetCount() == tag->GetCount() && (*old)->GetType() == tag->GetType() &&
            (*old)->GetValueField() == tag->GetValueField())
            return false;
        fTags.erase(old);
    }
    // Erasing invalidates the iterator found above, so the place is searched for again.
    const auto at = std::upper_bound(fTags.begin(), fTags.end(), number,
                                     [](uint16_t n, const std::unique_ptr<CTag>& t) { return n < t->GetTagNumber(); });
    fTags.insert(at, std::move(tag));
    fChanged = true;
    return true;
}

bool CImageFileDirectory::AddTag(CImageFileDirectory* owner, uint16_t tagNumber, uint16_t type, uint32_t count,
                                 uint32_t value)
{
    // The owner is what MoveBlock later asks to rewrite the entry, so it has to be the directory
    // that holds the tag. Null stands for this directory.
    return InsertTag(std::make_unique<CTag>(owner ? owner : this, tagNumber, type, count, value));
}

void CImageFileDirectory::RemoveTag(uint32_t tagNumber)
{
    const auto at = std::find_if(fTags.begin(), fTags.end(),
                                 [&](const std::unique_ptr<CTag>& tag) { return tag->GetTagNumber() == tagNumber; });
    if (at == fTags.end())
        return;
    // Destroys the tag, so a CTag pointer found earlier for this number must not be used
    // afterwards. Removing a tag that is not there leaves the directory unchanged.
    fTags.erase(at);
    fChanged = true;
}

int32_t CImageFileDirectory::SetSimpleTag(uint16_t tagNumber, uint32_t count, uint16_t type, uint32_t value)
{
    // Only values that fit in the entry's four bytes are taken, so no file space is needed and a
    // directory without a stream can use this. One RATIONAL needs 8 bytes and is refused.
    if (CTag::GetTypeSize(type) == 0 || CTag::GetDataSize(count, type) > 4)
        return -1;
    uint32_t field = value;
    switch (type) {
    case eTiffByte:
    case eTiffSByte:
    case eTiffUndefined:
        // Clears the bits beyond the count, so that the unused bytes of the entry are 0: two BYTEs
        // from 0x12345678 keep 0x5678.
        field = LowBits(value, count * 8);
        break;
    case eTiffAscii:   // the bytes before the terminator
        // The count includes the terminator, so a count of 3 keeps two characters and leaves the
        // third byte 0. The test for 0 keeps count - 1 from wrapping.
        field = count > 0 ? LowBits(value, (count - 1) * 8) : 0;
        break;
    case eTiffShort:
    case eTiffSShort:
        field = LowBits(value, count * 16);
        break;
    default:
        break;
    }
    if (tagNumber == kPhotometric) {
        // The image layout writes the photometric interpretation from the directory's field.
        MarkChanged(fPhotometric != field);
        // The comparison above has to come before this assignment, or the change would go
        // unnoticed.
        fPhotometric = field;
        return 0;
    }
    AddTag(this, tagNumber, type, count, field);
    return 0;
}

// Stores the text with its terminator; null is stored as an empty string with count 1. "abc" has
// count 4 and lives in the entry, "abcd" has count 5 and goes to a place in the file.
int32_t CImageFileDirectory::SetStringTag(uint16_t tagNumber, const char* text)
{
    if (!text)
        text = "";
    const size_t length = std::strlen(text);
    if (length >= INT32_MAX)
        return -1;
    const uint32_t count = uint32_t(length) + 1;
    uint32_t field = 0;
    if (count <= 4) {
        // The first character goes into the lowest byte, the order Encode expects: "abc" gives
        // 0x00636261.
        for (size_t i = 0; i < length; ++i)
            field |= uint32_t(uint8_t(text[i])) << (8 * i);
    } else {
        if (!fStream)
            return -1;
        // The old tag is still in the directory here, so FindFreeSpace can reuse its place. The
        // new tag is added after the data are written, so a failure leaves the old entry as it
        // was.
        field = FindFreeSpace(tagNumber, count, false, 0);
        if (field == 0 || !WriteAt(field, text, count))
            return -1;
    }
    AddTag(this, tagNumber, eTiffAscii, count, field);
    return 0;
}

// Stores an array given in the machine's byte order. Up to 4 bytes go into the entry; larger data
// are encoded in the file's order, written to a free place, and then named by the tag. Returns 0
// on success and -1 when nothing was set.
int32_t CImageFileDirectory::SetTag(uint16_t tagNumber, uint32_t count, uint16_t type, const void* values,
                                    bool rawRationals)
{
    const uint64_t size = CTag::GetDataSize(count, type);
    // The size was computed in 64 bits, so a huge count is refused here instead of wrapping to a
    // small buffer.
    if (CTag::GetTypeSize(type) == 0 || (count != 0 && !values) || size > INT32_MAX) {
        DebugMessage("CImageFileDirectory::SetTag - Tag %u: %u values of type %u cannot be stored", tagNumber, count, type);
        return -1;
    }
    const auto* in = static_cast<const uint8_t*>(values);
    // Text ends at the first zero byte and the count is worked out again: the six bytes "ab", 0,
    // "cd", 0 are stored as "ab" with count 3. Text without a terminator gets one.
    if (type == eTiffAscii)
        return SetStringTag(tagNumber, std::string(reinterpret_cast<const char*>(in), count).c_str());

    if (size <= 4) {
        uint32_t field = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // SHORTs are packed 16 bits apart and bytes 8 bits apart, first value lowest. A 4-byte
            // type can have just one value here, which is why its index is 0.
            if (type == eTiffShort || type == eTiffSShort)
                field |= uint32_t(HostValue<uint16_t>(in, i)) << (16 * i);
            else if (type == eTiffLong || type == eTiffSLong || type == eTiffFloat)
                field = HostValue<uint32_t>(in, 0);
            else
                field |= uint32_t(in[i]) << (8 * i);
        }
        AddTag(this, tagNumber, type, count, field);
        return 0;
    }

    if (!fStream)
        return -1;
    const bool bigEndian = fStream->GetByteOrder();
    // All values are encoded in memory before any file space is sought, so a rational that cannot
    // be stored, even the last of many, leaves the file untouched.
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (uint32_t i = 0; i < count; ++i) {
        switch (type) {
        case eTiffShort:
        case eTiffSShort:
            EncodeUInt16(&bytes[2 * size_t(i)], HostValue<uint16_t>(in, i), bigEndian);
            break;
        case eTiffLong:
        case eTiffSLong:
        case eTiffFloat:
            EncodeUInt32(&bytes[4 * size_t(i)], HostValue<uint32_t>(in, i), bigEndian);
            break;
        case eTiffRational:
        case eTiffSRational: {
            // Raw rationals come as pairs of 32-bit numbers and the others as doubles. Both take 8
            // bytes per value, so reading the pair first stays inside the array even when the
            // input is doubles and the pair is then replaced.
            uint32_t numerator = HostValue<uint32_t>(in, 2 * i);
            uint32_t denominator = HostValue<uint32_t>(in, 2 * i + 1);
            if (!rawRationals) {
                const double value = HostValue<double>(in, i);
                if (!RationalFromDouble(value, type == eTiffSRational, numerator, denominator)) {
                    DebugMessage("CImageFileDirectory::SetTag - Tag %u: the value %g cannot be stored as %s", tagNumber,
                                 value, type == eTiffSRational ? "SRATIONAL" : "RATIONAL");
                    return -1;
                }
            }
            EncodeUInt32(&bytes[8 * size_t(i)], numerator, bigEndian);
            EncodeUInt32(&bytes[8 * size_t(i) + 4], denominator, bigEndian);
            break;
        }
        case eTiffDouble:
            // The IEEE bytes in the file's order; the stream's own double layout is for records.
            EncodeDouble(&bytes[8 * size_t(i)], HostValue<double>(in, i), bigEndian);
            break;
        default:
            bytes[i] = in[i];
            break;
        }
    }
    // The data are in the file before the tag names them. If either step fails, the directory
    // keeps the tag it had.
    const uint32_t offset = FindFreeSpace(tagNumber, uint32_t(size), false, 0);
    if (offset == 0 || !WriteAt(offset, bytes.data(), size))
        return -1;
    AddTag(this, tagNumber, type, count, offset);
    return 0;
}

// Reserves room for a tag whose data the caller writes itself, and returns the stream standing at
// the start of it. The caller must write no more than the tag's size, in the file's byte order.
// Data of 4 bytes or less belong in the entry, so they give null.
CStream* CImageFileDirectory::CreateTagData(uint16_t tagNumber, uint32_t count, uint16_t type)
{
    const uint64_t size = CTag::GetDataSize(count, type);
    if (!fStream || size <= 4 || size > INT32_MAX)
        return nullptr;
    const uint32_t offset = FindFreeSpace(tagNumber, uint32_t(size), false, 0);
    // The reserved data lie within the file from the start (zeros until the caller fills them),
    // whatever the caller writes there afterwards: a file that names data beyond its end is
    // never written into again. Zeros are written rather than the size set, so that a full disk
    // refuses the tag here and leaves the file as it was.
    if (offset == 0 || !PositionAt(uint32_t(offset + size)))
        return nullptr;
    AddTag(this, tagNumber, type, count, offset);
    // Reaching the end of the data left the stream there, so it goes back to their start for the
    // caller.
    return PositionAt(offset) ? fStream : nullptr;
}

uint32_t CImageFileDirectory::CopyTags(const CImageFileDirectory* source, CImageFileDirectory* destination)
{
    if (!source || !destination || source->fTags.empty())
        return 0;
    uint32_t copied = 0;
    for (const auto& tag : source->fTags) {
        const uint16_t number = tag->GetTagNumber();
        const uint64_t size = tag->GetDataSize();
        // SubIFD and sub-directory pointers are offsets into the source's file and would lead
        // nowhere meaningful in another one, so they are left out; the directories behind them are
        // not copied either.
        if (size == 0 || number == kTESubIFD || source->FindSubDirectory(number))
            continue;
        // A copy holds what the source holds: values a damaged entry claims beyond the end of
        // its file are never copied (nor the file's size in zeros made of them).
        const uint64_t end = tag->HasExternalData() && !tag->IsTemporary() ? tag->GetValueField() + size : 0;
        if (size > INT32_MAX || (end > 0 && (!source->fStream || end > source->StreamSize()))) {
            DebugMessage("CImageFileDirectory::CopyTags - Warning! Tag %u claims %llu bytes at %u, beyond the %llu bytes "
                         "of its file; it is not copied",
                         unsigned(number), (unsigned long long)size, tag->GetValueField(),
                         (unsigned long long)(source->fStream ? source->StreamSize() : 0));
            continue;
        }
        std::vector<uint8_t> buffer(size_t(Align4(size)), 0);
        uint32_t count = 0;
        uint16_t type = 0;
        source->GetTagValues(number, count, type, uint32_t(buffer.size()), buffer.data(), true);
        // The last argument hands rationals over as numerator and denominator, so 1/3 stays 1/3;
        // going through a double would turn it into a fraction over a power of two. SetTag encodes
        // the values again in the destination's byte order.
        if (destination->SetTag(number, count, type, buffer.data(), true) == 0)
            ++copied;
    }
    return copied;
}

// ---------------------------------------------------------------------------------------------
// Image format

bool CImageFileDirectory::SetImageFormat(uint32_t height, uint32_t width, int32_t imageKind, int32_t resolution,
                                         uint32_t resolutionUnit, uint32_t channels, uint32_t tileWidth,
                                         uint32_t tileLength)
{
    SetHeight(height);
    SetWidth(width);
    // The current photometric value is passed along, but SetImageType lets the image kind decide
    // unless that value is above 5.
    SetImageType(imageKind, fPhotometric, channels);
    SetResolutionUnit(resolutionUnit);
    SetResolution(resolution);
    SetTileLength(tileLength);
    SetTileWidth(tileWidth);
    // The setters above change fields and mark the directory; the entries are made and written in
    // this one step.
    return Write(false);
}

void CImageFileDirectory::SetImageType(int32_t imageKind, uint32_t photometric, uint32_t channels)
{
    if (imageKind == fImageKind && photometric == fPhotometric)
        return;
    fImageKind = imageKind;
    // For a kind without a known format the sample fields keep their values, and just the kind and
    // possibly the photometric value change.
    if (const TiffValues::sImageKindFormat* format = TiffValues::FindImageKindFormat(imageKind)) {
        fBitsPerSample = format->fBits;
        // The channel count from the caller matters for this one kind; each other kind has a fixed
        // number of samples.
        fSamplesPerPixel = imageKind == eKindSixSamples16 ? channels : format->fSamples;
        fPhotometric = format->fPhotometric;
        // The list is capped at 65535 so that a huge channel count does not allocate a huge array;
        // LayoutImage refuses such a directory later.
        fBitsPerSampleArray.assign(std::min<uint32_t>(fSamplesPerPixel, 0xFFFF), fBitsPerSample);
    }
    // Values from 0 to 5 give way to the image kind's own photometric interpretation; a larger one
    // overrides it.
    if (photometric > 5)
        fPhotometric = photometric;
    fChanged = true;
}

void CImageFileDirectory::SetField(uint32_t& field, uint32_t value)
{
    // Marks the directory when the value differs, so setting the same value again does not cause
    // another write.
    MarkChanged(field != value);
    field = value;
}

void CImageFileDirectory::SetHeight(uint32_t height)
{
    SetField(fHeight, height);
}

void CImageFileDirectory::SetWidth(uint32_t width)
{
    SetField(fWidth, width);
}

void CImageFileDirectory::SetNewSubfileType(uint32_t type)
{
    SetField(fNewSubfileType, type);
}

void CImageFileDirectory::SetResolutionUnit(uint32_t unit)
{
    SetField(fResolutionUnit, unit);
}

void CImageFileDirectory::SetTileWidth(uint32_t width)
{
    SetField(fTileWidth, width);
}

void CImageFileDirectory::SetTileLength(uint32_t length)
{
    SetField(fTileLength, length);
}

void CImageFileDirectory::SetResolution(int32_t dotsPerUnit)
{
    const bool present = dotsPerUnit > 0;
    uint32_t numerator = 0, denominator = 0;
    if (present) {
        // Dots per unit in sixteen-thousandths, as long as the numerator holds them.
        const uint64_t scaled = uint64_t(dotsPerUnit) * 16384;
        // 300 becomes 4915200 / 16384. The largest value that still scales is 262143; 262144 *
        // 16384 is 2^32, so it is stored as 262144 / 1.
        numerator = scaled <= UINT32_MAX ? uint32_t(scaled) : uint32_t(dotsPerUnit);
        denominator = scaled <= UINT32_MAX ? 16384 : 1;
    }
    // When there is no resolution on either side, the numbers left in the fields do not matter.
    const auto same = [&](const uint32_t* field, bool has) {
        return has == present && (!present || (field[0] == numerator && field[1] == denominator));
    };
    if (same(fXResolution, fHasXResolution) && same(fYResolution, fHasYResolution))
        return;
    fXResolution[0] = fYResolution[0] = numerator;
    fXResolution[1] = fYResolution[1] = denominator;
    fHasXResolution = fHasYResolution = present;
    if (!present) {
        // LayoutImage adds resolution tags but does not take them away, so dropping the resolution
        // has to remove them here.
        RemoveTag(kXResolution);
        RemoveTag(kYResolution);
    }
    fChanged = true;
}

void CImageFileDirectory::SetUngainedPreview(bool ungained)
{
    // Bit value 2 holds the ungained state; the other flag bits are kept.
    const uint32_t flags = ungained ? fPreviewFlags | 2 : fPreviewFlags & ~2u;
    MarkChanged(flags != fPreviewFlags);
    fPreviewFlags = flags;
}

// Starts a new strip table. A count of 0 changes RowsPerStrip and keeps the strips; a count above
// the limit also keeps them, with a message.
void CImageFileDirectory::SetStrips(uint32_t stripCount, uint32_t rowsPerStrip)
{
    fRowsPerStrip = rowsPerStrip;
    fChanged = true;
    if (stripCount == 0)
        return;
    if (stripCount > kMaxStrips) {
        DebugMessage("CImageFileDirectory::SetStrips - Warning! %u strips are more than the %u a directory may hold",
                     stripCount, kMaxStrips);
        return;
    }
    // Offset 0 means that a strip has no place yet; CreateStrip gives it one. Places held before
    // are forgotten.
    fStripOffsets.assign(stripCount, 0);
    fStripByteCounts.assign(stripCount, 0);
}

// Gives a strip or tile its place and returns the stream standing there, ready for byteCount bytes
// of pixels. The offsets change in memory here and reach the file with the next Write. Null means
// no stream, an unknown index, an empty strip, no room or a failing stream.
CStream* CImageFileDirectory::CreateStrip(uint32_t byteCount, uint32_t index)
{
    if (!fStream)
        return nullptr;
    const bool tiled = IsTiled();
    // A directory without strips gets a single one. RowsPerStrip can stay 0 because LayoutImage
    // sets it to the height when there is one strip.
    if (!tiled && fStripOffsets.empty())
        SetStrips(1, 0);
    std::vector<uint32_t>& offsets = tiled ? fTileOffsets : fStripOffsets;
    std::vector<uint32_t>& counts = tiled ? fTileByteCounts : fStripByteCounts;
    // Keeps the byte counts as long as the offsets, since both are indexed below.
    counts.resize(offsets.size(), 0);
    if (index >= offsets.size() || byteCount == 0)
        return nullptr;

    if (!tiled) {
        // A strip already placed with the same size is simply written over, and the directory
        // stays unchanged.
        if (counts[index] != byteCount || offsets[index] == 0) {
            // A strip that shrinks keeps its place, so that a caller may reserve an upper bound,
            // write compressed data and then state the real size.
            if (offsets[index] == 0 || counts[index] < byteCount) {
                const uint32_t place = FindFreeSpace(CBlockList::kBlockStrip, byteCount, true, index);
                if (place == 0)
                    return nullptr;
                offsets[index] = place;
            }
            // With a strip reserved at 10000 bytes, a second call with 7000 keeps the offset and
            // changes just this count.
            counts[index] = byteCount;
            fChanged = true;
        }
    } else {
        // Tiles follow one another; a tile whose place is taken by another block finds a new one.
        if (offsets[index] == 0 || OverlapsBlock(offsets[index], byteCount, nullptr)) {
            // The entry is cleared first because FindFreeSpace hands back the old place when the
            // size is the same, and that is the place found to be taken.
            offsets[index] = 0;
            counts[index] = 0;
            const uint32_t place = FindFreeSpace(CBlockList::kBlockStrip, byteCount, true, index);
            if (place == 0)
                return nullptr;
            offsets[index] = place;
        }
        counts[index] = byteCount;
        // Proposes the next tile's place directly behind this one: a tile of 1200 bytes at 5000
        // puts the next at 6200. The proposal is tested for overlap when that tile is created, so
        // tiles are best created in ascending order. Beyond 32 bits no proposal is made.
        if (index + 1 < offsets.size() && uint64_t(offsets[index]) + byteCount <= UINT32_MAX)
            offsets[index + 1] = offsets[index] + byteCount;
        fChanged = true;
    }
    return PositionAt(offsets[index]) ? fStream : nullptr;
}

// Drops both strip and tile tables with their tags. The pixels themselves are not erased from the
// file.
void CImageFileDirectory::RemoveStrips()
{
    fStripOffsets.clear();
    fStripByteCounts.clear();
    fTileOffsets.clear();
    fTileByteCounts.clear();
    RemoveTag(kStripByteCounts);
    RemoveTag(kStripOffsets);
    RemoveTag(kTileByteCounts);
    RemoveTag(kTileOffsets);
    fChanged = true;
}

bool CImageFileDirectory::WriteStripData(uint32_t index, uint32_t offsetInStrip, const void* bytes, uint32_t count)
{
    const bool tiled = IsTiled();
    const std::vector<uint32_t>& offsets = tiled ? fTileOffsets : fStripOffsets;
    const std::vector<uint32_t>& counts = tiled ? fTileByteCounts : fStripByteCounts;
    // The strip must have its place already, from CreateStrip, a layout or a read. The sum is made
    // in 64 bits so that a large offset plus the count cannot wrap past the check.
    if (!fStream || index >= offsets.size() || index >= counts.size() || offsets[index] == 0 ||
        uint64_t(offsetInStrip) + count > counts[index]) {
        DebugMessage("CImageFileDirectory::WriteStripData - %u bytes at %u do not lie inside strip %u of %s", count,
                     offsetInStrip, index, GetPathName(this).c_str());
        return false;
    }
    // The bytes go out as given: 16-bit samples must already be in the file's byte order.
    return WriteAt(offsets[index] + offsetInStrip, bytes, count);
}

// Takes over the source's format and then its strips, and writes the directory. A copy that fails
// part way keeps the format fields already set, with fWritten false to show it.
bool CImageFileDirectory::CopyImage(CImageFileDirectory* source, bool shareStrips)
{
    if (!source || source == this || !fStream)
        return false;
    SetWidth(source->fWidth);
    SetHeight(source->fHeight);
    SetImageType(source->fImageKind, fPhotometric, source->fSamplesPerPixel);
    SetResolutionUnit(source->fResolutionUnit);
    SetResolution(source->GetResolution());
    SetUngainedPreview(source->IsUngainedPreview());
    // Compressed pixels stay compressed: the copy says how.
    SetSimpleTag(kCompression, 1, eTiffShort, source->fCompression);
    if (source->IsTiled() || !source->fTileOffsets.empty() || source->fStripOffsets.empty()) {
        DebugMessage("CImageFileDirectory::CopyImage - Warning! The image of %s has no strips to copy",
                     GetPathName(source).c_str());
        fWritten = false;
        return false;
    }
    // Sharing copies offsets, not pixels, so it makes sense when both directories live in the same
    // file. Both then name the same bytes, a case that Compact handles by copying such bytes once.
    if (shareStrips) {
        fStripOffsets = source->fStripOffsets;
        fStripByteCounts = source->fStripByteCounts;
        fRowsPerStrip = source->fRowsPerStrip;
        fChanged = true;
    } else if (!CopyPixelsFrom(*source)) {
        fWritten = false;
        return false;
    }
    return Write(false);
}

// The source's pixels into one new strip of this directory: its single strip as it is, or the
// rows of its uncompressed strips one after another. 16-bit samples change their byte order
// with the file's.
bool CImageFileDirectory::CopyPixelsFrom(CImageFileDirectory& source)
{
    struct sPiece {
        uint32_t fOffset;
        uint64_t fBytes;
    };
    std::vector<sPiece> pieces;
    const size_t strips = source.fStripOffsets.size();
    // A damaged source may have fewer byte counts than offsets; the missing ones become 0 so that
    // indexing stays in range.
    source.fStripByteCounts.resize(strips, 0);
    // A single strip is taken by its byte count without looking inside it, so compressed data pass
    // through unchanged.
    if (strips == 1) {
        pieces.push_back({source.fStripOffsets[0], source.fStripByteCounts[0]});
    } else if (source.fCompression == 1 && source.fRowsPerStrip != 0) {
        // Each sample's row is rounded up to whole bytes, the same rule LayoutImage uses for the
        // strip size: 3 pixels of 12 bits are 36 bits and take 5 bytes.
        const uint64_t rowBytes = uint64_t(source.fSamplesPerPixel) * ((uint64_t(source.fBitsPerSample) * source.fWidth + 7) / 8);
        for (size_t i = 0; i < strips; ++i) {
            const uint64_t top = uint64_t(i) * source.fRowsPerStrip;
            // The last strip holds just the remaining rows: a height of 100 with 32 rows per strip
            // gives 32, 32, 32 and 4. Strips past the bottom of the image add nothing.
            const uint64_t rows = top < source.fHeight ? std::min<uint64_t>(source.fRowsPerStrip, source.fHeight - top) : 0;
            pieces.push_back({source.fStripOffsets[i], rows * rowBytes});
        }
    } else {
        DebugMessage("CImageFileDirectory::CopyImage - Warning! The %zu compressed strips of %s cannot be joined into one",
                     strips, GetPathName(&source).c_str());
        return false;
    }
    uint64_t total = 0;
    for (const sPiece& piece : pieces) {
        // All pieces are checked against the source file before CreateStrip reserves anything, so
        // a bad strip is found before this file changes.
        if (!source.fStream || !source.DataInStream(piece.fOffset, piece.fBytes)) {
            DebugMessage("CImageFileDirectory::CopyImage - Warning! A strip of %s claims %llu bytes at %u; the file has %llu",
                         GetPathName(&source).c_str(), (unsigned long long)piece.fBytes, piece.fOffset,
                         (unsigned long long)source.StreamSize());
            return false;
        }
        total += piece.fBytes;
    }
    // The pieces are joined into strip 0, which must fit a 32-bit size.
    if (total == 0 || total > UINT32_MAX || !CreateStrip(uint32_t(total), 0))
        return false;
    // Only plain 16-bit samples are swapped; compressed data are a byte stream that must not be
    // altered.
    const bool swap = source.fBitsPerSample == 16 && source.fCompression == 1 &&
                      source.fStream->GetByteOrder() != fStream->GetByteOrder();
    uint32_t at = fStripOffsets[0];
    for (const sPiece& piece : pieces) {
        std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(piece.fBytes, kCopyChunk)));
        for (uint64_t done = 0; done < piece.fBytes;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(piece.fBytes - done, kCopyChunk));
            // Reading and writing both name their offset each time, so the copy also works when
            // source and destination are the same stream.
            if (source.fStream->ReadAt(buffer.data(), int32_t(n), uint32_t(piece.fOffset + done)) != int32_t(n)) {
                DebugLog("CImageFileDirectory::CopyImage - reading %u bytes at %llu failed", n,
                         (unsigned long long)(piece.fOffset + done));
                return false;
            }
            if (swap)
                SwapBytes16(buffer.data(), n);
            if (!WriteAt(uint32_t(at + done), buffer.data(), n))
                return false;
            done += n;
        }
        // The next piece follows directly, without padding, since the result is one continuous
        // strip.
        at += uint32_t(piece.fBytes);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Finding space

uint32_t CImageFileDirectory::FindFreeSpace(uint32_t tagNumber, uint32_t size, bool placeholder, uint32_t stripIndex)
{
    // First-fit search over the blocks the file's directories claim. It returns the lowest
    // suitable gap, or the place behind the last block, and 0 when there is none; 0 is the
    // header's place and so cannot be a real answer. Nothing is reserved: the caller must record
    // the offset in a tag or table before the next search, or the same place is found again.
    const bool isDirectory = placeholder && tagNumber == CBlockList::kBlockDirectory;
    const bool isStrip = placeholder && tagNumber == CBlockList::kBlockStrip;
    // Tag data of 4 bytes or less live in the entry. Strips of a few bytes (a one-pixel image)
    // still need their place.
    if (size == 0 || (!placeholder && size < 5))
        return 0;
    if (GetFirstDirectory()->fClaimsBeyondFile) {
        DebugMessage("CImageFileDirectory::FindFreeSpace - Warning! The file of %s names blocks beyond its end; nothing is placed in it",
                     GetPathName(this).c_str());
        return 0;
    }

    // The item's old place: kept when the size is the same, else counted as free.
    uint32_t oldPlace = 0;
    const CTag* oldTag = nullptr;
    if (isStrip) {
        const std::vector<uint32_t>& offsets = IsTiled() ? fTileOffsets : fStripOffsets;
        const std::vector<uint32_t>& counts = IsTiled() ? fTileByteCounts : fStripByteCounts;
        if (stripIndex < offsets.size()) {
            oldPlace = offsets[stripIndex];
            // Same size means same place, so laying out an unchanged strip again does not move its
            // pixels.
            if (oldPlace != 0 && stripIndex < counts.size() && counts[stripIndex] == size)
                return oldPlace;
        }
    } else if (!placeholder) {
        const CTag* tag = FindTag(tagNumber);
        if (tag && tag->HasExternalData() && tag->GetValueField() != 0) {
            oldPlace = tag->GetValueField();
            // The tag itself is remembered, and not just its offset, because another tag may share
            // that offset and must keep its claim.
            oldTag = tag;
            if (tag->GetDataSize() == size)
                return oldPlace;
        }
    }

    // Directories count as small whatever their size, so they may fill gaps below 4104.
    const bool small = isDirectory || size < kSmallBlock;
    CBlockList blocks;
    CollectBlocks(blocks, true);
    uint64_t cursor = kFirstBlock;
    for (const CTag* block : blocks.GetBlocks()) {
        // Suppose the first block ends at 26, so the cursor is 28, and the next block starts at
        // 300. A request for 200 bytes is placed at 28; one for 260 would fit the gap of 272 but
        // is not small, so it has to lie at 4104 or later. This walk relies on the blocks coming
        // in ascending order of offset.
        const uint32_t offset = block->GetValueField();
        if (offset >= cursor && offset - cursor >= size && (small || cursor >= kLargeBlocksFrom))
            return uint32_t(cursor);
        // For a strip the owner is compared too: another directory that shares these pixels still
        // needs them, so its block is not counted as free.
        const bool isOldPlace = oldPlace != 0 && offset == oldPlace &&
                                (block == oldTag || (isStrip && IsStripBlock(*block) && block->GetOwner() == this));
        // At the item's old place the cursor stops at the start of the block instead of passing
        // it, which makes that room part of the next gap. The maximum keeps the cursor from going
        // back when blocks overlap or lie inside one another.
        cursor = std::max(cursor, isOldPlace ? Align4(offset) : Align4(offset + BlockSize(*block)));
    }
    if (!small)
        cursor = std::max<uint64_t>(cursor, kLargeBlocksFrom);
    // Classic TIFF offsets have 32 bits, so the end of the block must be expressible as well as
    // its start.
    if (cursor + size > UINT32_MAX) {
        DebugMessage("CImageFileDirectory::FindFreeSpace - Warning! No room for %u bytes within 32-bit offsets", size);
        return 0;
    }
    return uint32_t(cursor);
}

// Tells whether a range collides with a block in the file. CreateStrip uses it to test the place
// proposed for a tile.
bool CImageFileDirectory::OverlapsBlock(uint32_t offset, uint64_t size, const CTag* except)
{
    CBlockList blocks;
    CollectBlocks(blocks, true);
    for (const CTag* block : blocks.GetBlocks()) {
        // This directory's own strip block at the same offset is the item being placed, so it is
        // not a collision.
        if (block == except || (IsStripBlock(*block) && block->GetOwner() == this && block->GetValueField() == offset))
            continue;
        const uint64_t start = block->GetValueField();
        // Ranges are half-open, so blocks that merely touch do not overlap: a tile from 5000 to
        // 6200 leaves 6200 free for the next.
        if (start < uint64_t(offset) + size && uint64_t(offset) < start + BlockSize(*block))
            return true;
    }
    return false;
}

uint32_t CImageFileDirectory::GetEndOfData()
{
    CBlockList blocks;
    CollectBlocks(blocks, true);
    uint64_t end = 0;
    for (const CTag* block : blocks.GetBlocks())
        end = std::max(end, Align4(block->GetValueField() + BlockSize(*block)));
    // The end is worked out in 64 bits and capped, so claims near 4 GiB do not wrap to a small
    // end.
    return uint32_t(std::min<uint64_t>(end, UINT32_MAX));
}

// ---------------------------------------------------------------------------------------------
// Writing

bool CImageFileDirectory::Write(bool plain)
{
    return WriteDirectory(plain) == eWriteResult::kDone;
}

bool CImageFileDirectory::WriteTree()
{
    return WriteTreeResult() == eWriteResult::kDone;
}

bool CImageFileDirectory::WriteAll()
{
    return GetFirstDirectory()->WriteTree();
}

// Writes one directory in three steps: lay out the tags and find places, write data, entries and
// link, then leave the stream at the first strip. kNotLaidOut concerns this directory alone and
// leaves it marked as changed; kStreamFailed means that no further writing through this file will
// work.
CImageFileDirectory::eWriteResult CImageFileDirectory::WriteDirectory(bool plain)
{
    if (fStream && WriteFailed()) {
        fWritten = false;
        return eWriteResult::kStreamFailed;
    }
    // An unchanged directory already matches the file. This counts as success, but the stream is
    // not moved to the pixels.
    if (!fChanged) {
        fWritten = true;
        return eWriteResult::kDone;
    }
    if (!fStream)
        return NotLaidOut("it has no stream");
    const uint32_t oldOffset = fOffset;
    fWriting = true;
    // A plain write, or a directory that is not an image, stores the tags as they are; the image
    // layout first makes its tags from the fields.
    eWriteResult result = plain || !fImageDirectory ? LayoutPlain() : LayoutImage();
    // The data first, then the entries, then the link to them: until the link is written, the
    // file leads to what it held before.
    if (result == eWriteResult::kDone && !(WriteFieldData() && WriteEntries() && WriteLink()))
        result = eWriteResult::kStreamFailed;
    fWriting = false;
    if (result == eWriteResult::kNotLaidOut)
        fOffset = oldOffset;   // the directory in the file keeps its room
    fWritten = result == eWriteResult::kDone;
    if (!fWritten)
        return result;
    // Cleared after all three writes have succeeded. WriteLink of the directories below reads this
    // flag to decide whether they must patch this one in the file.
    fChanged = false;
    fValid = true;
    // The caller writes the pixels next.
    const uint32_t first = !fStripOffsets.empty() ? fStripOffsets[0] : !fTileOffsets.empty() ? fTileOffsets[0] : 0;
    if (first != 0 && !PositionAt(first)) {
        fWritten = false;
        return eWriteResult::kStreamFailed;
    }
    return result;
}

// The chain is walked in a loop, SubIFDs and sub-directories by recursion: chains may be long,
// nesting is shallow.
CImageFileDirectory::eWriteResult CImageFileDirectory::WriteTreeResult()
{
    bool complete = true;
    for (CImageFileDirectory* directory = this; directory; directory = directory->fNext.get()) {
        // A directory is written before those below it. It is then unchanged, so each child
        // patches its own offset into it as it is written; a first pass over a new tree therefore
        // needs no second one for the links.
        eWriteResult result = directory->WriteDirectory(false);
        if (result == eWriteResult::kStreamFailed)
            return result;
        complete = complete && result == eWriteResult::kDone;
        for (const auto& subIFD : directory->fSubIFDs) {
            result = subIFD->WriteTreeResult();
            if (result == eWriteResult::kStreamFailed)
                return result;
            // The remaining SubIFDs of this directory are passed over, but its sub-directories and
            // the rest of the chain are still written.
            if (result != eWriteResult::kDone) {
                complete = false;
                break;
            }
        }
        // A sub-directory that cannot be laid out (one without entries) does not stop the file;
        // a stream that fails does.
        for (const sSubDirectory& record : directory->fSubDirectories)
            if (record.fDirectory && record.fDirectory->WriteTreeResult() == eWriteResult::kStreamFailed)
                return eWriteResult::kStreamFailed;
    }
    return complete ? eWriteResult::kDone : eWriteResult::kNotLaidOut;
}

CImageFileDirectory::eWriteResult CImageFileDirectory::NotLaidOut(const char* why)
{
    DebugMessage("CImageFileDirectory::Write - Warning! The directory %s is not written: %s", GetPathName(this).c_str(), why);
    // Returning the result from here lets a layout step log its reason and stop in one statement.
    return eWriteResult::kNotLaidOut;
}

// Makes a tag of the image layout. Data that keep their size keep their place.
CTag* CImageFileDirectory::PutLayoutTag(uint16_t tagNumber, uint16_t type, uint32_t count, uint32_t value)
{
    if (CTag::GetDataSize(count, type) > 4) {
        const CTag* old = FindTag(tagNumber);
        // For data outside the entry the given value is ignored: the old offset is kept when type
        // and count match, else 0 marks data that still need a place from PlaceTagData.
        value = old && old->GetType() == type && old->GetCount() == count ? old->GetValueField() : 0;
    }
    InsertTag(std::make_unique<CTag>(this, tagNumber, type, count, value));
    // Looked up again because InsertTag drops the new tag when an equal one is already there.
    return FindTag(tagNumber);
}

bool CImageFileDirectory::PlaceTagData(uint16_t tagNumber, uint64_t size)
{
    CTag* tag = FindTag(tagNumber);
    // A missing tag or a value inside the entry needs no place, which counts as success.
    if (!tag || size <= 4)
        return true;
    // FindFreeSpace returns the present offset when the size has not changed, so calling this for
    // data already placed does no harm.
    const uint32_t offset = size <= UINT32_MAX ? FindFreeSpace(tagNumber, uint32_t(size), false, 0) : 0;
    tag->SetValueField(offset);
    return offset != 0;
}

// Uncompressed tiles take one area, tile after tile; compressed ones find their places when
// they are created.
bool CImageFileDirectory::PlaceTiles()
{
    // Only the first offset is tested: LayoutImage sets the offsets to 0 together when the tile
    // count or tile size changes.
    if (fCompression != 1 || fTileOffsets.empty() || fTileOffsets[0] != 0)
        return true;
    const uint64_t tileBytes = fTileByteCounts[0];
    // LayoutImage has made the byte counts equal by now, so the first one stands for the others.
    const uint64_t area = tileBytes * fTileOffsets.size();
    const uint32_t place = area <= UINT32_MAX ? FindFreeSpace(CBlockList::kBlockStrip, uint32_t(area), true, 0) : 0;
    if (place == 0)
        return false;
    // Four tiles of 1000 bytes placed at 4104 get 4104, 5104, 6104 and 7104.
    for (size_t i = 0; i < fTileOffsets.size(); ++i)
        fTileOffsets[i] = uint32_t(place + i * tileBytes);
    return true;
}

// Turns the fields into tags, then finds a place for everything. The tags all have to exist before
// the places are sought, because the directory's size depends on their number. A return with
// NotLaidOut leaves the tags made so far in memory, while the file is not written.
CImageFileDirectory::eWriteResult CImageFileDirectory::LayoutImage()
{
    PutLayoutTag(kNewSubfile, eTiffLong, 1, fNewSubfileType);
    if (fWidth > 0)
        PutLayoutTag(kImageWidth, DimensionType(fWidth), 1, fWidth);
    if (fHeight < 1)
        return NotLaidOut("its height is 0");
    PutLayoutTag(kImageLength, DimensionType(fHeight), 1, fHeight);
    if (fImageKind == eKindUnknown)
        return NotLaidOut("its image kind is unknown");
    const uint32_t samples = fSamplesPerPixel;
    if (samples == 0 || samples > 0xFFFF)
        return NotLaidOut("its number of samples per pixel cannot be stored");
    // One or two sample sizes fit in the entry; more are written with the directory.
    const uint32_t bitsField = samples == 1 ? fBitsPerSample : samples == 2 ? fBitsPerSample * 0x10001u : 0;
    PutLayoutTag(kBitsPerSample, eTiffShort, samples, bitsField);
    // An existing Compression tag decides, and the field follows it; without one the image is
    // uncompressed, value 1.
    if (const CTag* compression = FindTag(kCompression)) {
        fCompression = compression->GetValue();
    } else {
        fCompression = 1;
        PutLayoutTag(kCompression, eTiffShort, 1, 1);
    }
    PutLayoutTag(kPhotometric, eTiffShort, 1, fPhotometric);
    PutLayoutTag(kTagUngainedPreview, eTiffLong, 1, fPreviewFlags);

    const bool tiled = IsTiled();
    // Bits are rounded up to whole bytes per row of one sample; the samples are multiplied in
    // later.
    const uint64_t rowBytes = (uint64_t(fBitsPerSample) * fWidth + 7) / 8;
    uint32_t blocks = 0;
    if (tiled) {
        // Both divisions round up, so partly filled tiles at the edges count: 1000 x 600 pixels in
        // 256 x 256 tiles make 4 * 3 = 12.
        const uint64_t tiles = ((uint64_t(fWidth) + fTileWidth - 1) / fTileWidth) * ((uint64_t(fHeight) + fTileLength - 1) / fTileLength);
        if (tiles == 0 || tiles > kMaxStrips)
            return NotLaidOut("its tiles cannot be counted");
        // Another number of tiles makes the old places meaningless, so the table starts again from
        // 0.
        if (fTileOffsets.size() != tiles) {
            fTileOffsets.assign(size_t(tiles), 0);
            fTileByteCounts.assign(size_t(tiles), 0);
        }
        blocks = uint32_t(tiles);
    } else {
        if (fStripOffsets.empty())
            fStripOffsets.assign(1, 0);
        fStripByteCounts.resize(fStripOffsets.size(), 0);
        blocks = uint32_t(fStripOffsets.size());
    }
    // The value is a placeholder; offsets are filled in once the places below are known.
    PutLayoutTag(tiled ? kTileOffsets : kStripOffsets, eTiffLong, blocks, 0);
    PutLayoutTag(kSamplesPerPixel, eTiffShort, 1, samples);
    if (tiled) {
        PutLayoutTag(kTileLength, eTiffLong, 1, fTileLength);
        PutLayoutTag(kTileWidth, eTiffLong, 1, fTileWidth);
    } else {
        // One strip covers the whole image. With several, the caller's value from SetStrips is
        // kept and must not be 0.
        if (blocks == 1)
            fRowsPerStrip = fHeight;
        PutLayoutTag(kRowsPerStrip, eTiffLong, 1, fRowsPerStrip);
        if (fRowsPerStrip == 0)
            return NotLaidOut("RowsPerStrip is 0");
    }

    if (tiled) {
        PutLayoutTag(kTileByteCounts, eTiffLong, blocks, 0);
        if (fCompression == 1) {
            // Edge tiles are stored at full size, as TIFF requires, so uncompressed tiles all have
            // the same byte count.
            const uint64_t tileBytes = uint64_t(samples) * fTileLength * ((uint64_t(fBitsPerSample) * fTileWidth + 7) / 8);
            if (tileBytes == 0 || tileBytes * blocks > UINT32_MAX)
                return NotLaidOut("its tiles need more than 4 GiB");
            // A single differing count clears all the offsets, so that PlaceTiles gives the tiles
            // one new area together.
            if (std::any_of(fTileByteCounts.begin(), fTileByteCounts.end(), [&](uint32_t n) { return n != tileBytes; })) {
                fTileByteCounts.assign(blocks, uint32_t(tileBytes));
                fTileOffsets.assign(blocks, 0);
            }
        }
    } else if (blocks > 1) {
        PutLayoutTag(kStripByteCounts, eTiffLong, blocks, 0);
    } else {
        if (fCompression == 1) {
            const uint64_t bytes = uint64_t(samples) * fHeight * rowBytes;
            if (bytes > UINT32_MAX)
                return NotLaidOut("its image needs more than 4 GiB");
            if (bytes != fStripByteCounts[0]) {
                // A strip made for the image (CreateStrip) that holds at least what the format
                // needs keeps its place and the pixels written there, shrinking as CreateStrip
                // shrinks; only a strip too small for the format moves.
                if (fStripByteCounts[0] < bytes)
                    fStripOffsets[0] = 0;
                fStripByteCounts[0] = uint32_t(bytes);
            }
        }
        // A single count fits in the entry, so it is stored there directly; several are written by
        // WriteFieldData.
        PutLayoutTag(kStripByteCounts, eTiffLong, 1, fStripByteCounts[0]);
    }
    // A first strip without bytes means that a compressed or multi-strip image has not been
    // created yet, so there is nothing to point at.
    if (!tiled && fStripByteCounts[0] == 0)
        return NotLaidOut("its first strip is empty");

    // A numerator of 0 is treated as no resolution.
    const bool xResolution = fHasXResolution && fXResolution[0] != 0;
    const bool yResolution = fHasYResolution && fYResolution[0] != 0;
    if (xResolution)
        PutLayoutTag(kXResolution, eTiffRational, 1, 0);
    if (yResolution)
        PutLayoutTag(kYResolution, eTiffRational, 1, 0);
    if (xResolution || yResolution) {
        // In TIFF, unit 2 is the inch, which is also its default.
        if (fResolutionUnit == 0)
            fResolutionUnit = 2;
        PutLayoutTag(kResolutionUnit, eTiffShort, 1, fResolutionUnit);
    }
    const uint32_t subIFDs = uint32_t(fSubIFDs.size());
    // A single SubIFD's offset lives in the entry. It is 0 while that SubIFD has not been written;
    // WriteSubIFDLink fills it in afterwards.
    if (subIFDs > 0)
        PutLayoutTag(kTESubIFD, eTiffLong, subIFDs, subIFDs == 1 ? fSubIFDs[0]->fOffset : 0);
    if (fTags.size() > kMaxWriteEntries)
        return NotLaidOut("it has more entries than a directory holds");

    // Places: the directory first, then the data it holds, then its pixels.
    fOffset = 0;
    // The size is 2 bytes for the count, 12 per entry and 4 for the link to the next directory: 20
    // entries take 246 bytes. No tag may be added or removed after this, or the entries would
    // outgrow their room.
    fOffset = FindFreeSpace(CBlockList::kBlockDirectory, uint32_t(fTags.size()) * 12 + 6, true, 0);
    // The places are sought one at a time and recorded at once, so each search sees the ones
    // before it. The first failure skips the rest.
    bool placed = fOffset != 0 && PlaceTagData(kBitsPerSample, uint64_t(samples) * 2) &&
                  (!xResolution || PlaceTagData(kXResolution, 8)) && (!yResolution || PlaceTagData(kYResolution, 8)) &&
                  (subIFDs < 2 || PlaceTagData(kTESubIFD, uint64_t(subIFDs) * 4));
    // Private tags made with a count and no place yet get their room here.
    for (uint32_t number = kImageSettings; placed && number <= kTagBurnout; ++number) {
        const CTag* tag = FindTag(number);
        if (tag && tag->GetCount() != 0 && tag->GetValueField() == 0)
            placed = PlaceTagData(uint16_t(number), tag->GetDataSize());
    }
    if (placed && tiled) {
        placed = PlaceTagData(kTileByteCounts, uint64_t(blocks) * 4) && PlaceTagData(kTileOffsets, uint64_t(blocks) * 4) &&
                 PlaceTiles();
        // With one tile the offset and count are the entry's own values, so they are stored in the
        // tags here instead of by WriteFieldData.
        if (blocks == 1) {
            FindTag(kTileOffsets)->SetValueField(fTileOffsets[0]);
            FindTag(kTileByteCounts)->SetValueField(fTileByteCounts[0]);
        }
    } else if (placed && blocks > 1) {
        placed = PlaceTagData(kStripByteCounts, uint64_t(blocks) * 4) && PlaceTagData(kStripOffsets, uint64_t(blocks) * 4);
    } else if (placed) {
        uint32_t place = fStripOffsets[0];
        // An uncompressed strip asks each time; it gets its present place back when the size is
        // unchanged. A compressed strip already placed by CreateStrip is left alone, since its
        // size is known to the caller and not to the layout.
        if (place == 0 || fCompression == 1) {
            place = FindFreeSpace(CBlockList::kBlockStrip, fStripByteCounts[0], true, 0);
            if (fCompression == 1)
                fStripOffsets[0] = place;
        }
        FindTag(kStripOffsets)->SetValueField(place);
        placed = place != 0;
    }
    if (!placed)
        return NotLaidOut("the file has no room left for it");
    if (!tiled && fStripOffsets[0] == 0)
        return NotLaidOut("its compressed strip was never created");
    fBytesPerRow = uint64_t(fBitsPerSample) * fWidth * samples / 8;
    return eWriteResult::kDone;
}

// Lays out a directory from the tags it has, without making any. Tag data already have their
// places from when the tags were set, so only the entries need room.
CImageFileDirectory::eWriteResult CImageFileDirectory::LayoutPlain()
{
    if (fTags.empty())
        return NotLaidOut("it has no entries");
    if (fTags.size() > kMaxWriteEntries)
        return NotLaidOut("it has more entries than a directory holds");
    const uint32_t entriesSize = uint32_t(fTags.size()) * 12 + 6;
    fOffset = 0;
    if (fKind == kMakerNote && fParent) {
        if (CTag* pointer = fParent->FindTag(kMakerNote)) {
            // The maker note pointer counts bytes, so it follows the size of the entries. It is
            // updated in memory here, and WriteLink writes the whole pointer entry later.
            pointer->SetCount(entriesSize);
            // The declaration is looked for two levels up, in the directory above the one that
            // holds the maker note pointer. When it is missing or 0, the data stay where they are.
            const CImageFileDirectory* above = fParent->fParent;
            const CTag* safety = above ? above->FindTag(kDNGMakerNoteSafety) : nullptr;
            if (safety && safety->GetValue() != 0)
                return PlaceMakerNoteBlock(*pointer, entriesSize);
        }
    }
    fOffset = FindFreeSpace(CBlockList::kBlockDirectory, entriesSize, true, 0);
    return fOffset != 0 ? eWriteResult::kDone : NotLaidOut("the file has no room left for it");
}

// In a file that declares its maker note safe to move, the maker note is one block: its entries,
// then its tags' data one after another in tag order, so that the pointer entry's count covers
// all of it and the block can be copied whole.
CImageFileDirectory::eWriteResult CImageFileDirectory::PlaceMakerNoteBlock(CTag& pointer, uint32_t entriesSize)
{
    // The largest single piece is noted too, so that one buffer serves for all the moves.
    uint64_t dataSize = 0, largest = 0;
    for (const auto& tag : fTags)
        if (tag->HasExternalData() && tag->GetValueField() != 0) {
            dataSize += tag->GetDataSize();
            largest = std::max(largest, tag->GetDataSize());
        }
    // The limit is that of a signed 32-bit size, which the stream's read and write calls take.
    if (entriesSize + dataSize > INT32_MAX)
        return NotLaidOut("its maker note is larger than 2 GiB");
    const uint32_t blockSize = uint32_t(entriesSize + dataSize);
    pointer.SetCount(blockSize);
    // Entries and data are sought as one directory block, so no other block can come to lie
    // between them.
    fOffset = FindFreeSpace(CBlockList::kBlockDirectory, blockSize, true, 0);
    if (fOffset == 0)
        return NotLaidOut("the file has no room left for it");
    std::vector<uint8_t> buffer(static_cast<size_t>(largest));
    // With 10 entries the directory takes 126 bytes. Placed at 1000, its data begin at 1126, and
    // after a first piece of 8 bytes the second begins at 1134; there is no alignment between
    // them.
    uint32_t to = fOffset + entriesSize;
    for (const auto& tag : fTags) {
        if (!tag->HasExternalData() || tag->GetValueField() == 0)
            continue;
        const uint32_t size = uint32_t(tag->GetDataSize());
        // Data already at their place are not copied, so writing an unmoved block again is cheap.
        if (tag->GetValueField() != to) {
            fStream->ReadAt(buffer.data(), int32_t(size), tag->GetValueField());
            if (!WriteAt(to, buffer.data(), size))
                return eWriteResult::kStreamFailed;
            tag->SetValueField(to);
        }
        to += size;
    }
    return eWriteResult::kDone;
}

// The values the directory holds in its fields, at their tags' data.
bool CImageFileDirectory::WriteFieldData()
{
    // A single SubIFD's offset sits in the entry itself. SubIFDs not yet written contribute 0
    // here, and WriteSubIFDLink rewrites the list after each of them.
    if (fSubIFDs.size() >= 2) {
        std::vector<uint32_t> offsets;
        for (const auto& subIFD : fSubIFDs)
            offsets.push_back(subIFD->fOffset);
        if (!WriteValues(kTESubIFD, offsets))
            return false;
    }
    if (fSamplesPerPixel >= 2) {
        std::vector<uint32_t> bits(fSamplesPerPixel, fBitsPerSample);
        // The list of sizes per sample is used when it has one value for each sample; otherwise
        // the common size is repeated.
        if (fBitsPerSampleArray.size() == fSamplesPerPixel)
            bits.assign(fBitsPerSampleArray.begin(), fBitsPerSampleArray.end());
        if (!WriteValues(kBitsPerSample, bits))
            return false;
    }
    if (fHasXResolution && !WriteValues(kXResolution, {fXResolution[0], fXResolution[1]}))
        return false;
    if (fHasYResolution && !WriteValues(kYResolution, {fYResolution[0], fYResolution[1]}))
        return false;
    // Tables of one element are in the entries already, so just longer ones are written as data.
    if (fStripOffsets.size() >= 2)
        return WriteValues(kStripOffsets, fStripOffsets) && WriteValues(kStripByteCounts, fStripByteCounts);
    if (fTileOffsets.size() >= 2)
        return WriteValues(kTileOffsets, fTileOffsets) && WriteValues(kTileByteCounts, fTileByteCounts);
    return true;
}

// Values at a tag's data, in the tag's unit size; never more than the tag's data hold.
bool CImageFileDirectory::WriteValues(uint16_t tagNumber, const std::vector<uint32_t>& values)
{
    const CTag* tag = FindTag(tagNumber);
    // A value inside the entry, or a tag without a place, has nothing to write here; that is
    // success and not an error.
    if (!tag || !tag->HasExternalData() || tag->GetValueField() == 0)
        return true;
    const uint32_t unit = tag->GetTypeSize();
    if (unit != 2 && unit != 4)
        return true;
    // The smaller of the two counts is taken, so a tag with fewer values than the field cannot
    // make the write run into the block behind it.
    const size_t count = size_t(std::min<uint64_t>(values.size(), tag->GetDataSize() / unit));
    std::vector<uint8_t> bytes(count * unit);
    for (size_t i = 0; i < count; ++i)
        Encode(&bytes[i * unit], values[i], unit, fStream->GetByteOrder());
    return WriteAt(tag->GetValueField(), bytes.data(), bytes.size());
}

// Builds the whole directory in memory and writes it in one call at fOffset, which the layout must
// have set. Along the way it notes where each entry lies in the file, which the later patches of
// single entries depend on.
bool CImageFileDirectory::WriteEntries()
{
    const bool bigEndian = fStream->GetByteOrder();
    const uint32_t count = uint32_t(fTags.size());
    std::vector<uint8_t> bytes(2 + 12 * size_t(count) + 4);
    EncodeUInt16(bytes.data(), uint16_t(count), bigEndian);
    // Old positions are cleared first, so that an entry that no longer exists is not patched at a
    // place now used for something else.
    fSubIFDEntryPosition = 0;
    for (sSubDirectory& record : fSubDirectories)
        record.fEntryPosition = 0;
    for (uint32_t i = 0; i < count; ++i) {
        CTag& tag = *fTags[i];
        // The entries start after the 2-byte count: in a directory at 8, entry 3 lies at 8 + 2 +
        // 36 = 46.
        const uint32_t position = fOffset + 2 + 12 * i;
        tag.Encode(&bytes[2 + 12 * size_t(i)], bigEndian);
        tag.SetEntryPosition(position);
        if (tag.GetTagNumber() == kTESubIFD)
            fSubIFDEntryPosition = position;
        for (sSubDirectory& record : fSubDirectories)
            if (record.fTag == tag.GetTagNumber())
                record.fEntryPosition = position;
    }
    // The offset is 0 while the next directory has none, which ends the chain in the file; writing
    // that directory patches this field later.
    EncodeUInt32(&bytes[2 + 12 * size_t(count)], fNext ? fNext->fOffset : 0, bigEndian);
    if (!WriteAt(fOffset, bytes.data(), bytes.size()))
        return false;
    // This is the count in the file, which may differ from fTags once tags are added. WriteLink
    // and MoveDirectoryLinks use it to find the link behind the entries.
    fEntryCount = uint16_t(count);
    return true;
}

// The link to this directory: the header for the first directory of the file, else the place
// in the directory above it that names this one. A directory above that is about to be written
// writes the link itself.
bool CImageFileDirectory::WriteLink()
{
    const bool bigEndian = fStream->GetByteOrder();
    if (!fParent) {
        // The header is "II" or "MM" for the byte order, the number 42 that marks a TIFF file, and
        // the offset of the first directory at byte 4.
        uint8_t header[8] = {uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')};
        EncodeUInt16(header + 2, 42, bigEndian);
        EncodeUInt32(header + 4, fOffset, bigEndian);
        return WriteAt(0, header, sizeof header);
    }
    CImageFileDirectory& parent = *fParent;
    if (parent.fNext.get() == this) {
        if (parent.fChanged)
            return true;
        if (parent.fOffset == 0) {
            DebugMessage("CImageFileDirectory::Write - Warning! The directory before %s was never written; nothing leads to it",
                         GetPathName(this).c_str());
            return true;
        }
        // The link lies behind the entries as they are in the file: for a directory at 8 with 10
        // entries, at 8 + 2 + 120 = 130.
        return WriteWordAt(parent.fOffset + 2 + 12 * uint32_t(parent.fEntryCount), fOffset);
    }
    for (const auto& subIFD : parent.fSubIFDs)
        if (subIFD.get() == this)
            return WriteSubIFDLink();
    for (sSubDirectory& record : parent.fSubDirectories) {
        if (record.fDirectory.get() != this)
            continue;
        CTag* pointer = parent.FindTag(record.fTag);
        if (!pointer)
            return true;
        // The value is set in memory before the test below, so a parent still to be written takes
        // the right offset with its own entries.
        pointer->SetValueField(fOffset);
        if (parent.fChanged)
            return true;
        if (record.fEntryPosition == 0) {
            DebugMessage("CImageFileDirectory::Write - Warning! The entry that leads to %s has no known place",
                         GetPathName(this).c_str());
            return true;
        }
        // The whole entry: for a maker note its count grew or shrank with it.
        uint8_t entry[12];
        pointer->Encode(entry, bigEndian);
        return WriteAt(record.fEntryPosition, entry, sizeof entry);
    }
    return true;
}

bool CImageFileDirectory::WriteSubIFDLink()
{
    // The parent's changed state is tested first: if it is still to be written, its own layout and
    // WriteFieldData will store the offsets.
    CImageFileDirectory& parent = *fParent;
    if (parent.fChanged)
        return true;
    CTag* tag = parent.FindTag(kTESubIFD);
    const uint32_t position = parent.fSubIFDEntryPosition;
    if (!tag || position == 0) {
        DebugMessage("CImageFileDirectory::Write - Warning! The SubIFDs entry that leads to %s has no known place",
                     GetPathName(this).c_str());
        return true;
    }
    const uint32_t count = uint32_t(parent.fSubIFDs.size());
    if (count < 2) {
        tag->SetValueField(fOffset);
        // The value field starts 8 bytes into the entry, and a single offset is stored right
        // there.
        return WriteWordAt(position + 8, fOffset);
    }
    if (tag->GetCount() != count) {
        // More SubIFDs than the entry names: their offsets need a larger place.
        tag->SetCount(count);
        // The value must be 0 before the search. The count has just been raised, so with the old
        // offset still set FindFreeSpace would see data of the right size and return the old,
        // smaller place.
        tag->SetValueField(0);
        const uint32_t place = parent.FindFreeSpace(kTESubIFD, count * 4, false, 0);
        tag->SetValueField(place);
        uint8_t entry[12];
        tag->Encode(entry, fStream->GetByteOrder());
        if (place == 0 || !WriteAt(position, entry, sizeof entry))
            return false;
    }
    std::vector<uint32_t> offsets;
    // The whole list is written each time, with 0 for SubIFDs that have no place yet; the last one
    // written completes it.
    for (const auto& subIFD : parent.fSubIFDs)
        offsets.push_back(subIFD->fOffset);
    return parent.WriteValues(kTESubIFD, offsets);
}

// ---------------------------------------------------------------------------------------------
// The stream

// Streams over memory cannot stand beyond their end, so a place past it is reached by writing
// zeros up to it; in a file that only fills what would otherwise be a hole.
bool CImageFileDirectory::PositionAt(uint32_t offset)
{
    static const uint8_t kZeros[65536] = {};
    int32_t error = 0;
    try {
        // To reach 70000 in a file of 1000 bytes, 69000 zeros are missing; they go out as 65536
        // and then 3464. A position inside the file writes nothing.
        const uint32_t size = fStream->GetSize();
        if (offset > size) {
            fStream->SetPosition(size);
            for (uint32_t at = size; at < offset && error == 0;) {
                const uint32_t n = std::min<uint32_t>(offset - at, sizeof kZeros);
                error = fStream->WriteBytes(kZeros, int32_t(n));
                at += n;
            }
        }
        if (error == 0) {
            fStream->SetPosition(offset);
            // Some failures show up neither as an error code nor as an exception, so the position
            // is read back.
            if (fStream->GetPosition() != offset)
                error = -1;
        }
    } catch (const std::exception& exception) {
        DebugLog("CImageFileDirectory::Write - catch %s", exception.what());
        error = -1;
    }
    if (error == 0)
        return true;
    DebugLog("CImageFileDirectory::Write - Reaching offset %u failed: error %d", offset, int(error));
    // Failing to reach a position counts as a failed write and stops further writing through the
    // whole tree.
    NoteWriteFailure();
    return false;
}

// Writes bytes at an absolute offset, growing the file with zeros when it ends before it. A
// failure is remembered for the whole tree, so a caller may just return false. Writing 0 bytes
// succeeds even after a failure.
bool CImageFileDirectory::WriteAt(uint32_t offset, const void* bytes, uint64_t count)
{
    if (count == 0)
        return true;
    if (!fStream || WriteFailed())
        return false;
    // The end must fit a 32-bit offset and the length the signed 32-bit count of WriteBytes. Data
    // that do not fit are treated like a failing stream.
    if (uint64_t(offset) + count > UINT32_MAX || count > INT32_MAX) {
        DebugLog("CImageFileDirectory::Write - %llu bytes at %u do not fit in the file", (unsigned long long)count, offset);
        NoteWriteFailure();
        return false;
    }
    if (!PositionAt(offset))
        return false;
    int32_t error = 0;
    try {
        error = fStream->WriteBytes(bytes, int32_t(count));
    } catch (const std::exception& exception) {
        DebugLog("CImageFileDirectory::Write - catch %s", exception.what());
        error = -1;
    }
    if (error == 0)
        return true;
    DebugLog("CImageFileDirectory::Write - Writing %llu bytes at %u failed: error %d", (unsigned long long)count, offset,
             int(error));
    NoteWriteFailure();
    return false;
}

// Used to patch one offset already in the file, in the file's byte order.
bool CImageFileDirectory::WriteWordAt(uint32_t offset, uint32_t value)
{
    uint8_t bytes[4];
    EncodeUInt32(bytes, value, fStream->GetByteOrder());
    return WriteAt(offset, bytes, sizeof bytes);
}

// The destination must lie below the source; Compact calls this for blocks that move down. A range
// longer than one chunk may overlap itself.
bool CImageFileDirectory::CopyWithin(uint32_t fromOffset, uint32_t toOffset, uint64_t count)
{
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(count, kCopyChunk)));
    // Blocks only move down, so copying from the front never overwrites what is still to be read.
    for (uint64_t done = 0; done < count;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(count - done, kCopyChunk));
        fStream->ReadAt(buffer.data(), int32_t(n), uint32_t(fromOffset + done));
        if (!WriteAt(uint32_t(toOffset + done), buffer.data(), n))
            return false;
        done += n;
    }
    return true;
}

// After a failed write the file no longer matches the tree, and nothing more is written through
// it. A file the tree built from nothing must not look complete either, so its header loses the
// link to the first directory. A file that was read keeps its header: it still leads to what
// the file held before.
void CImageFileDirectory::NoteWriteFailure()
{
    // The flag lives in the first directory, so a failure seen by any directory of the tree stops
    // them all.
    CImageFileDirectory* first = GetFirstDirectory();
    if (first->fWriteFailed)
        return;
    // Set before the header is touched, so this runs once even if that write fails too.
    first->fWriteFailed = true;
    if (first->fReadFromStream || !fStream)
        return;
    try {
        if (fStream->GetSize() >= 8) {
            const uint8_t zeros[4] = {};
            // Bytes 4 to 7 of the header hold the offset of the first directory. They are written
            // straight to the stream because WriteAt refuses once the flag is set.
            fStream->SetPosition(4);
            fStream->WriteBytes(zeros, 4);
        }
    } catch (const std::exception&) {
        // Nothing more can be done for a stream that fails even here.
    }
}

bool CImageFileDirectory::WriteFailed()
{
    return GetFirstDirectory()->fWriteFailed;
}

// ---------------------------------------------------------------------------------------------
// Compaction

uint32_t CImageFileDirectory::Compact()
{
    // Closes gaps by moving blocks towards the start of the file, points their references at the
    // new places and cuts the file behind the last block. Returns the new size when something
    // moved and 0 otherwise, also when it stops at a failure.
    CImageFileDirectory* first = GetFirstDirectory();
    if (!fStream || WriteFailed())
        return 0;
    // Only a tree that matches its file can move the file's blocks.
    for (const CImageFileDirectory* directory : GetFileDirectories())
        if (directory->fChanged) {
            DebugMessage("CImageFileDirectory::Compact - Warning! The directory %s has changes that are not written; nothing is moved",
                         GetPathName(directory).c_str());
            return 0;
        }

    // A directory that did not read whole may hold blocks the moves would not carry along.
    if (first->fHoldsUnknownBlocks) {
        DebugMessage("CImageFileDirectory::Compact - Warning! A directory of the file was not read whole; nothing is moved");
        return 0;
    }
    CBlockList blocks;
    // The blocks are needed in ascending order of offset: each block moves into room that earlier
    // ones have left.
    first->CollectBlocks(blocks, true);
    // A block the file does not hold (a damaged file's claim, or a strip whose pixels were never
    // written) would be moved as bytes that are not there, and the file would grow to hold it.
    const uint64_t size = fStream->GetSize();
    for (const CTag* block : blocks.GetBlocks())
        if (block->GetValueField() + BlockSize(*block) > size) {
            DebugMessage("CImageFileDirectory::Compact - Warning! A block of %s claims %llu bytes at %u; the file has %llu; nothing is moved",
                         GetPathName(block->GetOwner()).c_str(), (unsigned long long)BlockSize(*block),
                         block->GetValueField(), (unsigned long long)size);
            return 0;
        }
    // The cursor is the first free byte behind the blocks handled so far. With blocks at 8 (100
    // bytes), 600 (50) and 700 (20), the first stays and the cursor is 108. The gap of 492 starts
    // the moving: 600 goes to 108, the cursor becomes 160, 700 goes to 160, and the file is cut at
    // 180.
    uint64_t cursor = kFirstBlock;
    bool moving = false, moved = false;
    // A block that starts inside the one before it (the same offset, or maker-note data packed
    // behind their entries) moves with it and keeps its distance, so that such a block stays whole.
    // Bytes a group shares (strips of two directories at one place) are copied once.
    bool inGroup = false;
    uint32_t groupFrom = 0;
    uint64_t groupTo = 0, groupEnd = 0, groupCopied = 0;
    for (CTag* block : blocks.GetBlocks()) {
        const uint32_t offset = block->GetValueField();
        const uint64_t size = BlockSize(*block);
        // A block starting before the aligned end of the group belongs to it; one that starts at
        // that end or later opens a new group.
        if (!inGroup || offset >= Align4(groupEnd)) {
            if (!moving && offset >= cursor && offset - cursor >= kCompactGap)
                moving = true;
            groupFrom = offset;
            groupTo = moving ? cursor : offset;
            groupEnd = groupCopied = offset;
            inGroup = true;
        }
        groupEnd = std::max(groupEnd, offset + size);
        // A block 24 bytes into its group is still 24 bytes into it after the move.
        const uint64_t to = groupTo + (offset - groupFrom);
        if (to != offset) {
            // Copying starts where the group's earlier copies stopped. A block whose bytes have
            // all been copied already, like a second directory's shared strip, just gets its
            // reference changed.
            const uint64_t copyFrom = std::max<uint64_t>(offset, groupCopied);
            if (copyFrom < offset + size &&
                !CopyWithin(uint32_t(copyFrom), uint32_t(to + (copyFrom - offset)), offset + size - copyFrom))
                return 0;
            // The reference changes after the bytes have arrived at the new place.
            if (!MoveBlock(*block, offset, uint32_t(to)))
                return 0;
            moved = true;
        }
        groupCopied = std::max(groupCopied, offset + size);
        cursor = std::max(cursor, Align4(to + size));
    }
    // The cut happens even when no block moved, so loose bytes at the end go away while the result
    // is still 0.
    fStream->SetSize(uint32_t(cursor));
    return moved ? uint32_t(cursor) : 0;
}

// Points every reference to a block that moved from `from` to `to` at its new place, in memory
// and in the file.
bool CImageFileDirectory::MoveBlock(CTag& block, uint32_t from, uint32_t to)
{
    // Three kinds of block have different references: a directory is named by its parent or the
    // header, a strip by the offset tables, and tag data by the value field of their own entry.
    CImageFileDirectory* owner = block.GetOwner();
    if (block.IsTemporary() && block.GetTagNumber() == CBlockList::kBlockDirectory)
        return owner->MoveDirectoryLinks(from, to);
    if (block.IsTemporary())
        return owner->MoveStrip(from, to, BlockSize(block));
    block.SetValueField(to);
    return owner->WriteEntryAt(block);
}

bool CImageFileDirectory::WriteEntryAt(const CTag& tag)
{
    // Position 0 means that the entry's place in the file is not known; then just the tag in
    // memory has changed.
    if (tag.GetEntryPosition() == 0)
        return true;
    uint8_t entry[12];
    tag.Encode(entry, fStream->GetByteOrder());
    return WriteAt(tag.GetEntryPosition(), entry, sizeof entry);
}

bool CImageFileDirectory::MoveDirectoryLinks(uint32_t from, uint32_t to)
{
    // The directory's own bytes have been copied already. What remains is to shift the remembered
    // entry positions and to rewrite the one reference that leads here.
    fOffset = to;
    // An entry at 610 in a directory moved from 600 to 108 is now at 118. The unsigned subtraction
    // and addition give the right result although the directory moves down. Position 0 means
    // unknown and stays 0.
    const auto moved = [&](uint32_t position) { return position == 0 ? 0 : position - from + to; };
    for (const auto& tag : fTags)
        tag->SetEntryPosition(moved(tag->GetEntryPosition()));
    fSubIFDEntryPosition = moved(fSubIFDEntryPosition);
    for (sSubDirectory& record : fSubDirectories)
        record.fEntryPosition = moved(record.fEntryPosition);

    if (!fParent)
        return WriteWordAt(4, to);
    CImageFileDirectory& parent = *fParent;
    // The parent's current offset is used, whether or not it has moved yet: the link is written
    // where the parent's bytes are now, and a later move carries it along.
    if (parent.fNext.get() == this)
        return WriteWordAt(parent.fOffset + 2 + 12 * uint32_t(parent.fEntryCount), to);
    for (size_t i = 0; i < parent.fSubIFDs.size(); ++i) {
        if (parent.fSubIFDs[i].get() != this)
            continue;
        CTag* tag = parent.FindTag(kTESubIFD);
        if (!tag)
            return true;
        // With a single SubIFD the offset is in the entry, otherwise in the list that the entry
        // leads to, at this SubIFD's index.
        if (parent.fSubIFDs.size() < 2) {
            tag->SetValueField(to);
            return parent.WriteEntryAt(*tag);
        }
        return parent.WriteElement(*tag, uint32_t(i), to);
    }
    for (const sSubDirectory& record : parent.fSubDirectories) {
        if (record.fDirectory.get() != this)
            continue;
        CTag* pointer = parent.FindTag(record.fTag);
        if (!pointer)
            return true;
        pointer->SetValueField(to);
        return parent.WriteEntryAt(*pointer);
    }
    return true;
}

bool CImageFileDirectory::MoveStrip(uint32_t from, uint32_t to, uint64_t size)
{
    // Looks through the strips and then the tiles for one with the same offset and size, and
    // changes the first match. When two strips share a place, each has its own block, so the next
    // call finds the other one.
    for (const bool tiles : {false, true}) {
        std::vector<uint32_t>& offsets = tiles ? fTileOffsets : fStripOffsets;
        const std::vector<uint32_t>& counts = tiles ? fTileByteCounts : fStripByteCounts;
        for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
            if (offsets[i] != from || counts[i] != size)
                continue;
            offsets[i] = to;
            CTag* tag = FindTag(tiles ? kTileOffsets : kStripOffsets);
            if (!tag)
                return true;
            // An offset table outside the entry is patched at one element; a single offset is the
            // entry's own value field.
            if (tag->HasExternalData())
                return WriteElement(*tag, uint32_t(i), to);
            tag->SetValueField(to);
            return WriteEntryAt(*tag);
        }
    }
    return true;
}

// One value of a tag's data, in the tag's unit size.
bool CImageFileDirectory::WriteElement(const CTag& tag, uint32_t index, uint32_t value)
{
    const uint32_t unit = tag.GetTypeSize();
    // Types of another unit size and an index beyond the tag's data are passed over without an
    // error, so the write stays inside the tag's data.
    if ((unit != 2 && unit != 4) || uint64_t(index + 1) * unit > tag.GetDataSize())
        return true;
    uint8_t bytes[4];
    Encode(bytes, value, unit, fStream->GetByteOrder());
    return WriteAt(tag.GetValueField() + index * unit, bytes, unit);
}
