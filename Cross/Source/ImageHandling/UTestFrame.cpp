#include "UTestFrame.h"

#include "UDebugManager.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <iterator>

namespace {
constexpr uint32_t kHeadBytes = 2000;

// Bytes per value of the field types 1 to 10; 0 for a type we do not know.
constexpr uint8_t kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};

// The image mode of a photometric value; 0 leaves the caller's value as it is.
uint32_t ModeOfPhotometric(uint32_t photometric)
{
    switch (photometric) {
    case 0:
    case 1:
    case 32803: return 1;
    case 2: return 3;
    case 5: return 4;
    default: return 0;
    }
}
}   // namespace

bool ReadTestFrameTiffHeader(std::FILE* file, uint32_t& width, uint32_t& height, uint32_t& bits,
                             uint32_t& photometric, uint32_t& compression, uint32_t& stripOffset,
                             uint32_t& stripByteCount)
{
    uint8_t head[kHeadBytes];
    if (!file || std::fseek(file, 0, SEEK_SET) != 0 || std::fread(head, 1, kHeadBytes, file) != kHeadBytes) {
        DebugMessage("ReadTestFrameTiffHeader: the file holds fewer than %u bytes", kHeadBytes);
        return false;
    }
    bool big;
    if (head[0] == 'I' && head[1] == 'I')
        big = false;
    else if (head[0] == 'M' && head[1] == 'M')
        big = true;
    else
        return false;
    if (TiffValues::DecodeUInt16(head + 2, big) != 42)
        return false;
    const uint64_t directory = TiffValues::DecodeUInt32(head + 4, big);
    const uint32_t count = directory + 4 < kHeadBytes ? TiffValues::DecodeUInt16(head + directory, big) : 0;
    if (directory + 12 * uint64_t(count) + 6 > kHeadBytes) {
        DebugMessage("ReadTestFrameTiffHeader: %u entries at %llu do not fit the first %u bytes", count,
                     (unsigned long long)directory, kHeadBytes);
        return false;
    }

    compression = 1;
    bool found[7] = {false, false, false, false, true, false, false};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = head + directory + 2 + 12 * i;
        const uint16_t tag = TiffValues::DecodeUInt16(entry, big);
        const uint16_t type = TiffValues::DecodeUInt16(entry + 2, big);
        const uint32_t values = TiffValues::DecodeUInt32(entry + 4, big);
        const uint32_t size = type < std::size(kTypeBytes) ? kTypeBytes[type] : 0;
        if (size == 0 || values == 0)
            continue;   // nothing we could read as a first value
        const uint8_t* at = entry + 8;
        if (uint64_t(values) * size > 4) {
            const uint32_t offset = TiffValues::DecodeUInt32(entry + 8, big);
            if (uint64_t(offset) + size > kHeadBytes)
                continue;   // outside what was read
            at = head + offset;
        }
        // The first value; of a rational, its numerator.
        const uint32_t value = TiffValues::Decode(at, size > 4 ? 4 : size, big);
        switch (tag) {
        case kImageWidth: width = value; found[0] = true; break;
        case kImageLength: height = value; found[1] = true; break;
        case kBitsPerSample: bits = value; found[2] = true; break;
        case kPhotometric:
            if (const uint32_t mode = ModeOfPhotometric(value))
                photometric = mode;
            found[3] = true;
            break;
        case kCompression: compression = value; found[4] = true; break;
        case kStripOffsets:
            stripOffset = value;
            found[5] = true;
            std::fseek(file, long(value), SEEK_SET);
            break;
        case kStripByteCounts: stripByteCount = value; found[6] = true; break;
        default: break;
        }
    }
    for (bool f : found)
        if (!f)
            return false;
    return true;
}
