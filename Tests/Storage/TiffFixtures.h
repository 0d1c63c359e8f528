#pragma once
// Small TIFF files assembled byte by byte in either byte order, for tests of the directory
// reader: well-formed images, and the damaged and hostile structures a reader must survive.
#include "UImageFileDirectory.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One directory entry. Values are given per type: integers for the integer types (pairs of
// numerator and denominator for rationals), `fText` for ASCII, `fReals` for FLOAT and DOUBLE.
// `fCount` and `fValueField` override what the values imply, to build lying entries.
struct sEntry {
    uint16_t fTag = 0;
    uint16_t fType = 0;
    std::vector<uint32_t> fValues;
    std::string fText;
    std::vector<double> fReals;
    std::optional<uint32_t> fCount;
    std::optional<uint32_t> fValueField;
};

inline sEntry Entry(uint16_t tag, uint16_t type, std::vector<uint32_t> values = {})
{
    sEntry e;
    e.fTag = tag;
    e.fType = type;
    e.fValues = std::move(values);
    return e;
}
inline sEntry Short(uint16_t tag, std::vector<uint32_t> values) { return Entry(tag, eTiffShort, std::move(values)); }
inline sEntry Long(uint16_t tag, std::vector<uint32_t> values) { return Entry(tag, eTiffLong, std::move(values)); }
inline sEntry Rational(uint16_t tag, std::vector<uint32_t> pairs) { return Entry(tag, eTiffRational, std::move(pairs)); }
inline sEntry Ascii(uint16_t tag, std::string text)
{
    sEntry e = Entry(tag, eTiffAscii);
    e.fText = std::move(text);
    return e;
}
inline sEntry Reals(uint16_t tag, uint16_t type, std::vector<double> reals)
{
    sEntry e = Entry(tag, type);
    e.fReals = std::move(reals);
    return e;
}
// In the extra entries of AddRgb: leaves the tag out.
inline sEntry Without(uint16_t tag) { return Entry(tag, 0); }
inline sEntry Lying(sEntry entry, uint32_t count, std::optional<uint32_t> valueField = std::nullopt)
{
    entry.fCount = count;
    entry.fValueField = valueField;
    return entry;
}

class CTiffBytes {
public:
    explicit CTiffBytes(bool bigEndian, uint16_t magic = 42) : fBigEndian(bigEndian)
    {
        fBytes = {uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')};
        Append(magic, 2);
        Append(0, 4);
    }

    bool IsBigEndian() const { return fBigEndian; }
    uint32_t Size() const { return uint32_t(fBytes.size()); }
    std::vector<uint8_t>& Bytes() { return fBytes; }

    void Put(uint32_t at, uint32_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            fBytes[at + i] = uint8_t(value >> (8 * (fBigEndian ? width - 1 - i : i)));
    }
    void Append(uint32_t value, int width)
    {
        fBytes.resize(fBytes.size() + size_t(width));
        Put(Size() - uint32_t(width), value, width);
    }
    uint32_t AppendData(const std::vector<uint8_t>& data)
    {
        Align();
        const uint32_t at = Size();
        fBytes.insert(fBytes.end(), data.begin(), data.end());
        return at;
    }
    void Align()
    {
        if (fBytes.size() % 2)
            fBytes.push_back(0);
    }
    void SetFirstIFD(uint32_t offset) { Put(4, offset, 4); }
    uint32_t FirstIFD() const { return Get(4, 4); }
    void SetNextIFD(uint32_t ifd, uint32_t next) { Put(ifd + 2 + 12 * EntryCountAt(ifd), next, 4); }
    // Rewrites the value field of the entry for `tag` in the IFD at `ifd`.
    void SetValueField(uint32_t ifd, uint16_t tag, uint32_t value)
    {
        for (uint32_t i = 0; i < EntryCountAt(ifd); ++i)
            if (Get(ifd + 2 + 12 * i, 2) == tag)
                Put(ifd + 2 + 12 * i + 8, value, 4);
    }

    // Appends an IFD with the entries in the order given and its external data behind it;
    // answers the IFD's offset. The first IFD added becomes the file's first IFD.
    uint32_t AddIFD(const std::vector<sEntry>& entries, uint32_t next = 0)
    {
        Align();
        const uint32_t at = Size();
        Append(uint32_t(entries.size()), 2);
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> external;
        for (const sEntry& e : entries) {
            const std::vector<uint8_t> data = Encode(e);
            const uint32_t count = e.fCount ? *e.fCount : NaturalCount(e);
            Append(e.fTag, 2);
            Append(e.fType, 2);
            Append(count, 4);
            if (e.fValueField) {
                Append(*e.fValueField, 4);
            } else if (data.size() <= 4) {
                std::vector<uint8_t> field = data;
                field.resize(4);
                fBytes.insert(fBytes.end(), field.begin(), field.end());
            } else {
                external.emplace_back(Size(), data);
                Append(0, 4);
            }
        }
        Append(next, 4);
        for (const auto& [field, data] : external)
            Put(field, AppendData(data), 4);
        if (Get(4, 4) == 0)
            SetFirstIFD(at);
        return at;
    }

    std::vector<uint8_t> Encode(const sEntry& e) const
    {
        std::vector<uint8_t> data;
        auto put = [&](uint64_t value, int width) {
            for (int i = 0; i < width; ++i)
                data.push_back(uint8_t(value >> (8 * (fBigEndian ? width - 1 - i : i))));
        };
        if (e.fType == eTiffAscii) {
            data.assign(e.fText.begin(), e.fText.end());
            data.push_back(0);
        } else if (e.fType == eTiffFloat || e.fType == eTiffDouble) {
            for (double r : e.fReals) {
                if (e.fType == eTiffFloat) {
                    const float f = float(r);
                    uint32_t bits;
                    std::memcpy(&bits, &f, 4);
                    put(bits, 4);
                } else {
                    uint64_t bits;
                    std::memcpy(&bits, &r, 8);
                    put(bits, 8);
                }
            }
        } else {
            const int width = int(CTag::GetTypeSize(e.fType));
            for (uint32_t v : e.fValues)
                put(v, width ? width : 4);
        }
        return data;
    }

private:
    uint32_t NaturalCount(const sEntry& e) const
    {
        if (e.fType == eTiffAscii)
            return uint32_t(e.fText.size() + 1);
        if (e.fType == eTiffFloat || e.fType == eTiffDouble)
            return uint32_t(e.fReals.size());
        if (e.fType == eTiffRational || e.fType == eTiffSRational)
            return uint32_t(e.fValues.size() / 2);
        return uint32_t(e.fValues.size());
    }
    uint32_t Get(uint32_t at, int width) const
    {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i)
            value = value << 8 | fBytes[at + (fBigEndian ? i : width - 1 - i)];
        return value;
    }
    uint32_t EntryCountAt(uint32_t ifd) const { return Get(ifd, 2); }

    bool fBigEndian;
    std::vector<uint8_t> fBytes;
};

// The sample at (x, y, channel) of the test images: varied, and using the high bits too.
inline uint32_t TestSample(uint32_t x, uint32_t y, uint32_t c, int bits)
{
    const uint32_t v = (x * 37 + y * 101 + c * 53) * 2654435761u;
    return bits == 8 ? (v >> 24) : (v >> 16);
}

// An uncompressed RGB image of TestSample values in strips of `rowsPerStrip` rows, written
// strips first, then its IFD with `extra` entries among its own (in ascending tag order).
// Answers the IFD's offset.
inline uint32_t AddRgb(CTiffBytes& file, uint32_t width, uint32_t height, int bits, uint32_t rowsPerStrip,
                       std::vector<sEntry> extra = {})
{
    const bool bigEndian = file.IsBigEndian();
    std::vector<uint32_t> offsets, counts;
    const uint32_t bytesPerSample = uint32_t(bits) / 8;
    for (uint32_t top = 0; top < height; top += rowsPerStrip) {
        std::vector<uint8_t> strip;
        for (uint32_t y = top; y < std::min(height, top + rowsPerStrip); ++y)
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t v = TestSample(x, y, c, bits);
                    for (uint32_t i = 0; i < bytesPerSample; ++i)
                        strip.push_back(uint8_t(v >> (8 * (bigEndian ? bytesPerSample - 1 - i : i))));
                }
        offsets.push_back(file.AppendData(strip));
        counts.push_back(uint32_t(strip.size()));
    }
    const uint32_t b = uint32_t(bits);
    std::vector<sEntry> entries = {
        Long(kNewSubfile, {0}),
        Long(kImageWidth, {width}),
        Short(kImageLength, {height}),
        Short(kBitsPerSample, {b, b, b}),
        Short(kCompression, {1}),
        Short(kPhotometric, {2}),
        Long(kStripOffsets, offsets),
        Short(kSamplesPerPixel, {3}),
        Long(kRowsPerStrip, {rowsPerStrip}),
        Long(kStripByteCounts, counts),
        Rational(kXResolution, {300, 1}),
        Rational(kYResolution, {300, 1}),
        Short(kResolutionUnit, {2}),
    };
    for (sEntry& e : extra) {
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const sEntry& o) { return o.fTag == e.fTag; });
        if (same != entries.end())
            entries.erase(same);
        if (e.fType != 0)
            entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const sEntry& a, const sEntry& b) { return a.fTag < b.fTag; });
    return file.AddIFD(entries);
}

inline CTiffBytes MakeRgb(bool bigEndian, uint32_t width, uint32_t height, int bits, uint32_t rowsPerStrip,
                          std::vector<sEntry> extra = {})
{
    CTiffBytes file(bigEndian);
    AddRgb(file, width, height, bits, rowsPerStrip, std::move(extra));
    return file;
}

// A stream over the bytes (which must outlive it); the reader sets its byte order.
inline std::unique_ptr<CStreamDirectMemory> StreamOver(std::vector<uint8_t>& bytes)
{
    return std::make_unique<CStreamDirectMemory>(bytes.data(), uint32_t(bytes.size()));
}

// Every directory of a tree, walked without recursion.
inline std::vector<CImageFileDirectory*> AllDirectories(CImageFileDirectory* first)
{
    std::vector<CImageFileDirectory*> all, pending{first};
    while (!pending.empty()) {
        CImageFileDirectory* d = pending.back();
        pending.pop_back();
        all.push_back(d);
        if (d->GetNextDirectory())
            pending.push_back(d->GetNextDirectory());
        for (uint32_t i = 0; i < d->GetSubIFDListSize(); ++i)
            if (d->GetSubIFD(i))
                pending.push_back(d->GetSubIFD(i));
        for (const sSubDirectory& record : d->GetSubDirectories())
            if (record.fDirectory)
                pending.push_back(record.fDirectory.get());
    }
    return all;
}
