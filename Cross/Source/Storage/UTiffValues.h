#pragma once
// Decoding and encoding of TIFF values as the bytes of a file, in the file's byte order,
// whatever the host's order. Shared by the directory reader, its writer and its reports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "UImageFileDirectory.h"
#include "UStream.h"

namespace TiffValues {
// An unsigned value of `width` bytes (1, 2 or 4).
inline uint32_t Decode(const uint8_t* bytes, uint32_t width, bool bigEndian)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i)
        value = value << 8 | bytes[bigEndian ? i : width - 1 - i];
    return value;
}

inline uint16_t DecodeUInt16(const uint8_t* bytes, bool bigEndian)
{
    return uint16_t(Decode(bytes, 2, bigEndian));
}

inline uint32_t DecodeUInt32(const uint8_t* bytes, bool bigEndian)
{
    return Decode(bytes, 4, bigEndian);
}

inline float DecodeFloat(const uint8_t* bytes, bool bigEndian)
{
    const uint32_t bits = DecodeUInt32(bytes, bigEndian);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A TIFF DOUBLE is the IEEE value's eight bytes in the file's byte order. (The stream's own
// ReadDouble keeps the system's record layout, whose words run the other way.)
inline double DecodeDouble(const uint8_t* bytes, bool bigEndian)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | bytes[bigEndian ? i : 7 - i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// `value` as `width` bytes (1, 2 or 4).
inline void Encode(uint8_t* bytes, uint32_t value, uint32_t width, bool bigEndian)
{
    for (uint32_t i = 0; i < width; ++i)
        bytes[bigEndian ? width - 1 - i : i] = uint8_t(value >> (8 * i));
}

inline void EncodeUInt16(uint8_t* bytes, uint16_t value, bool bigEndian)
{
    Encode(bytes, value, 2, bigEndian);
}

inline void EncodeUInt32(uint8_t* bytes, uint32_t value, bool bigEndian)
{
    Encode(bytes, value, 4, bigEndian);
}

// The IEEE value's eight bytes in the file's byte order (see DecodeDouble).
inline void EncodeDouble(uint8_t* bytes, double value, bool bigEndian)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        bytes[bigEndian ? 7 - i : i] = uint8_t(bits >> (8 * i));
}

// Reads `count` bytes at `position`; the caller has checked that they lie inside the stream.
inline std::vector<uint8_t> ReadBlock(CStream& stream, uint64_t position, uint64_t count)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    if (count > 0)
        stream.ReadAt(bytes.data(), int32_t(count), uint32_t(position));
    return bytes;
}

// The image kinds and their TIFF form: photometric interpretation, samples per pixel and bits
// per sample. The writer writes a kind so; the reader knows a kind by them. The six-sample kind
// is known by its samples and bits whatever its photometric value, and is written as RGB with
// the caller's channel count.
struct sImageKindFormat {
    int32_t fKind;
    uint16_t fPhotometric;
    uint16_t fSamples;
    uint16_t fBits;
    bool fAnyPhotometric = false;
};
inline constexpr sImageKindFormat kImageKindFormats[] = {
    {eKindRGB8, 2, 3, 8},   {eKindRGB16, 2, 3, 16},   {eKindGray8, 1, 1, 8},   {eKindBilevel, 1, 1, 1},
    {eKindCMYK8, 5, 4, 8},  {eKindGray16, 1, 1, 16},  {eKindCMYK16, 5, 4, 16}, {eKindSixSamples16, 2, 6, 16, true},
};

// The row of the kind; null for kinds the table does not have.
inline const sImageKindFormat* FindImageKindFormat(int32_t kind)
{
    for (const sImageKindFormat& format : kImageKindFormats)
        if (format.fKind == kind)
            return &format;
    return nullptr;
}
}   // namespace TiffValues
