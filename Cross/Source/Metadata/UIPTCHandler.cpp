/*
 * Parses IPTC datasets from a TIFF directory into an ordered list, edits that list and writes it
 * back in three places. Reading first settles the byte order of the lengths, then collects
 * datasets until one fails to parse, and finally brings the texts to UTF-8. Writing completes the
 * list with a version and a character set declaration, measures it with a dry run and then fills
 * the tags with the same routine. The order of the list matters throughout, because it is the
 * order in the written stream.
 */
#include "UIPTCHandler.h"

#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "UStream.h"
#include "UTiffTags.h"
#include "UUnicodeString.h"

#include <algorithm>
#include <memory>

namespace {
constexpr uint8_t kMarker = 0x1C;
constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeLong = 4;
// Dataset 1:90, the coded character set, and its value for UTF-8 (ESC % G).
constexpr uint8_t kEnvelopeRecord = 1;
constexpr uint8_t kApplicationRecord = 2;
constexpr uint8_t kCodedCharacterSet = 90;
const std::string kUtf8Designation("\x1B%G");

// Texts of record 2; dataset 0 is the binary record version and datasets from 200 on hold
// preview data.
bool IsTextDataset(const CTagIPTC& tag)
{
    return tag.GetRecord() == kApplicationRecord && tag.GetDataset() != 0 && tag.GetDataset() < 200;
}

// How far datasets with lengths in the given order frame the data: the number of bytes they
// cover, and whether they end exactly at the end or at zero padding.
bool Frames(const uint8_t* data, uint32_t size, bool bigEndian)
{
    // The position has 64 bits so that adding a length cannot wrap it past the size check.
    uint64_t at = 0;
    while (at < size) {
        if (data[at] == 0)
            return true;                        // padding
        // Five bytes come before each value: marker, record, dataset and two length bytes.
        if (data[at] != kMarker || at + 5 > size)
            return false;
        // The wrong order usually overshoots: length bytes 00 03 mean 3 in big-endian but 768 in
        // the other order, which runs past the end of a short block.
        const uint32_t length = bigEndian ? (uint32_t(data[at + 3]) << 8 | data[at + 4])
                                          : (uint32_t(data[at + 4]) << 8 | data[at + 3]);
        at += 5 + uint64_t(length);
        if (at > size)
            return false;
    }
    return true;
}

void WriteBigEndian16(CStream& stream, uint16_t value)
{
    // The bytes are put in order by hand, so the result does not depend on the byte order of the
    // machine.
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    stream.WriteBytes(bytes, 2);
}

void WriteBigEndian32(CStream& stream, uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    stream.WriteBytes(bytes, 4);
}

void WriteZeros(CStream& stream, uint32_t count)
{
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    // Goes out in pieces of up to four bytes: a count of 6 writes 4, then 2.
    for (; count > 0; count -= std::min<uint32_t>(count, 4))
        stream.WriteBytes(zeros, int32_t(std::min<uint32_t>(count, 4)));
}
}   // namespace

// ---- CTagIPTC ----

bool CTagIPTC::Write(CStream& stream) const
{
    // Tested before the first byte goes out, so a refused dataset leaves no half-written head in
    // the stream.
    if (fValue.size() > kMaximumValueLength) {
        DebugMessage("CTagIPTC::Write - value of dataset %u:%u too long (%zu bytes)", unsigned(fRecord),
                     unsigned(fDataset), fValue.size());
        return false;
    }
    const uint8_t head[3] = {kMarker, fRecord, fDataset};
    stream.WriteBytes(head, 3);
    WriteBigEndian16(stream, uint16_t(fValue.size()));
    if (!fValue.empty())
        stream.WriteBytes(fValue.data(), int32_t(fValue.size()));
    return true;
}

bool CTagIPTC::Read(CStream& stream)
{
    uint8_t head[5];
    // The marker is read by itself, so a single padding byte at the end is enough to stop the
    // caller's loop.
    if (stream.ReadBytes(head, 1) != 1 || head[0] != kMarker)
        return false;
    if (stream.ReadBytes(head + 1, 4) != 4)
        return false;
    const uint32_t length = stream.GetByteOrder() ? (uint32_t(head[3]) << 8 | head[4])
                                                  : (uint32_t(head[4]) << 8 | head[3]);
    // The value is collected in a local and the members are set last; a read that fails leaves the
    // tag unchanged.
    std::string value(length, '\0');
    if (length != 0 && stream.ReadBytes(value.data(), int32_t(length)) != int32_t(length))
        return false;
    fRecord = head[1];
    fDataset = head[2];
    fValue = std::move(value);
    return true;
}

// ---- CIPTCHandler ----

void CIPTCHandler::AddTag(const CTagIPTC& tag)
{
    if (tag.GetValue().size() > CTagIPTC::kMaximumValueLength) {
        DebugMessage("CIPTCHandler::AddTag - value of dataset %u too long (%zu bytes), not added",
                     unsigned(tag.GetDataset()), tag.GetValue().size());
        return;
    }
    if (tag.IsRepeatable()) {
        // A keyword already held keeps its place in the list; the new copy is dropped.
        for (const CTagIPTC& held : fTags)
            if (held == tag)
                return;
    } else {
        const auto same = [&](const CTagIPTC& held) {
            return held.GetRecord() == tag.GetRecord() && held.GetDataset() == tag.GetDataset();
        };
        // Every earlier dataset of this record and number goes, including duplicates that
        // ReadStream took over from a file.
        fTags.erase(std::remove_if(fTags.begin(), fTags.end(), same), fTags.end());
    }
    fTags.push_back(tag);
}

bool CIPTCHandler::RemoveTags(uint8_t dataset)
{
    for (auto it = fTags.begin(); it != fTags.end(); ++it)
        if (it->GetRecord() == kApplicationRecord && it->GetDataset() == dataset) {
            // Erasing invalidates the iterator, so the loop has to end here. To remove all
            // datasets of a number, call until the answer is false.
            fTags.erase(it);
            return true;
        }
    return false;
}

CTagIPTC CIPTCHandler::GetTag(uint8_t dataset, uint32_t index) const
{
    // The index is counted down last in the condition, so it moves on matching datasets alone:
    // index 1 skips the first match and returns the second.
    for (const CTagIPTC& held : fTags)
        if (held.GetRecord() == kApplicationRecord && held.GetDataset() == dataset && index-- == 0)
            return held;
    return CTagIPTC(dataset, std::string());
}

void CIPTCHandler::ConvertTextsToUtf8()
{
    bool declaredUtf8 = false;
    // With several declarations in the list, the last one decides.
    for (const CTagIPTC& held : fTags)
        if (held.GetRecord() == kEnvelopeRecord && held.GetDataset() == kCodedCharacterSet)
            declaredUtf8 = held.GetValue() == kUtf8Designation;
    if (declaredUtf8)
        return;
    // Plain ASCII is valid UTF-8 and stays as it is. The check is made per text, so one legacy
    // text does not cause the well-formed ones to be converted twice.
    for (CTagIPTC& held : fTags)
        if (IsTextDataset(held) && !IsValidUtf8(held.GetValue()))
            held.SetValue(ConvertTextEncoding(held.GetValue(), kEncodingLegacyText, kEncodingUTF8));
}

void CIPTCHandler::ReadStream(const uint8_t* data, uint32_t size, bool fileBigEndian)
{
    fTags.clear();
    // The other order is chosen in one case: the file is not big-endian, big-endian lengths do not
    // frame the data and little-endian ones do. If neither order fits, big-endian is used and the
    // datasets before the break are kept.
    const bool bigEndian = fileBigEndian || Frames(data, size, true) || !Frames(data, size, false);
    // The cast is there because the stream takes a non-const pointer; the data is just read here.
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    stream.SetByteOrder(bigEndian);
    while (stream.GetPosition() < size) {
        CTagIPTC tag;
        // A zero byte fails the marker test, so padding ends the loop like damaged data does,
        // keeping what was read before.
        if (!tag.Read(stream))
            break;
        fTags.push_back(std::move(tag));
    }
    ConvertTextsToUtf8();
}

int32_t CIPTCHandler::ReadFromIFD(CImageFileDirectory* directory)
{
    if (!directory)
        return -1;
    uint64_t size = 0;
    CStream* stream = directory->GetTagStream(kTagIPTC, &size);
    if (!stream)
        stream = directory->GetTagStream(kTagIPTCKodak, &size);
    if (!stream)
        return -1;
    // Cleared only once a tag was found. From here on an empty tag or a short read leaves the list
    // empty, whereas a directory without the tags leaves it as it was.
    fTags.clear();
    if (size == 0 || size > UINT32_MAX)
        return -1;
    std::string data(size_t(size), '\0');
    if (stream->ReadBytes(data.data(), int32_t(size)) != int32_t(size)) {
        DebugMessage("CIPTCHandler::ReadFromIFD - short read of %llu bytes", static_cast<unsigned long long>(size));
        return -1;
    }
    // Files whose byte order is little-endian may still hold big-endian datasets (the standard's
    // own order); the file's order is tried only when big-endian lengths do not frame the data.
    ReadStream(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(size), false);
    return -1;
}

void CIPTCHandler::WriteTags(CStream& stream, uint32_t zeroBytes) const
{
    for (const CTagIPTC& tag : fTags)
        tag.Write(stream);
    WriteZeros(stream, zeroBytes);
}

int32_t CIPTCHandler::WriteToIFD(CImageFileDirectory* directory)
{
    if (!directory)
        return 0;
    // The length of 2 has to be given, since the text begins with a zero byte and would otherwise
    // end up empty.
    if (GetTag(0, 0).GetValue().empty())
        AddTag(CTagIPTC(0, std::string("\x00\x04", 2)));
    // The texts are UTF-8, which the envelope declares; its record comes before record 2.
    const auto isCharacterSet = [](const CTagIPTC& held) {
        return held.GetRecord() == kEnvelopeRecord && held.GetDataset() == kCodedCharacterSet;
    };
    // Older declarations are dropped first, so repeated writes do not pile them up and none
    // contradicts the UTF-8 texts.
    fTags.erase(std::remove_if(fTags.begin(), fTags.end(), isCharacterSet), fTags.end());
    const auto firstApplication = std::find_if(fTags.begin(), fTags.end(), [](const CTagIPTC& held) {
        return held.GetRecord() >= kApplicationRecord;
    });
    fTags.insert(firstApplication, CTagIPTC(kCodedCharacterSet, kUtf8Designation, kEnvelopeRecord));
    // The dry run uses the same WriteTags as the real one, so a dataset that Write refuses is
    // missing from both and the measured size still fits.
    CStreamNull counter;
    WriteTags(counter, 0);
    const uint32_t size = counter.GetPosition();
    // Rounded up to whole 32-bit values: 10 bytes need 3 of them, and the 2 bytes left over are
    // filled with zeros.
    const uint32_t longs = (size + 3) / 4;
    // The same stream goes into both tags; if one cannot be created, it is logged and the other is
    // still written.
    for (const uint16_t tagNumber : {kTagIPTC, kTagIPTCKodak})
        if (CStream* stream = directory->CreateTagData(tagNumber, longs, kTypeLong))
            WriteTags(*stream, longs * 4 - size);
        else
            DebugMessage("CIPTCHandler::WriteToIFD - no room for tag %u", unsigned(tagNumber));
    // The resource data is padded to an even length: 11 bytes become 12. The extra 12 bytes
    // requested below are the head, 4 for the signature, 2 for the identifier, 2 for the name and
    // 4 for the length, and that length includes the padding.
    const uint32_t even = size + (size & 1);
    if (CStream* stream = directory->CreateTagData(kTagAdobeStuff, even + 12, kTypeByte)) {
        WriteBigEndian32(*stream, 0x3842494D);      // "8BIM"
        WriteBigEndian16(*stream, 0x0404);          // IPTC-NAA
        WriteBigEndian16(*stream, 0);               // empty resource name
        WriteBigEndian32(*stream, even);
        WriteTags(*stream, even - size);
    } else {
        DebugMessage("CIPTCHandler::WriteToIFD - no room for tag %u", unsigned(kTagAdobeStuff));
    }
    return 0;
}
