/*
 * Builds a container in one buffer: the directory is filled in as plain values, scrambled with a
 * single key byte, and then the payloads are copied in. That order matters, because the scrambling
 * covers a fixed range that payloads may reach into. Claimed sizes and counts change only the
 * stored fields, never the layout.
 */
#include "UFirmwareImageGenerator.h"

#include "UPlaceholderConstants.h"

#include <algorithm>
#include <cstring>

namespace FirmwareImageGenerator {

namespace {

constexpr size_t kDirectoryBytes = 968;
constexpr size_t kEntriesOffset = 88;
constexpr size_t kEntryBytes = 44;

void PutUInt32LE(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

void PutText(std::vector<uint8_t>& bytes, size_t offset, const std::string& text)
{
    // Longer text is cut at 32 bytes, and then no NUL follows within the field; shorter text
    // leaves the rest zero.
    std::memcpy(&bytes[offset], text.data(), std::min<size_t>(text.size(), 32));
}

}   // namespace

std::vector<uint8_t> MakeContainer(const sContainer& container)
{
    const size_t slots = std::max<size_t>(container.fSlots, container.fEntries.size());
    size_t length = kEntriesOffset + kEntryBytes * slots;
    for (const sEntry& entry : container.fEntries)
        length += entry.fPayload.size();
    // Never shorter than the directory, since the scrambling loop runs over all its bytes: no
    // slots and no payload would give 88, raised to 968.
    std::vector<uint8_t> bytes(std::max(length, kDirectoryBytes), 0);

    std::copy(std::begin(container.fPlain), std::end(container.fPlain), bytes.begin());
    PutText(bytes, 8, container.fText);
    PutUInt32LE(bytes, 40, container.fVersion);
    PutUInt32LE(bytes, 44, container.fSlotsClaim.value_or(container.fSlots));
    PutUInt32LE(bytes, 48, container.fCountClaim.value_or(uint32_t(container.fEntries.size())));
    size_t payload = kEntriesOffset + kEntryBytes * slots;
    for (size_t n = 0; n < container.fEntries.size(); ++n) {
        const sEntry& entry = container.fEntries[n];
        const size_t at = kEntriesOffset + kEntryBytes * n;
        // Entry 19 ends exactly at 88 + 44 x 20 = 968, so entry 20 is the first left out. Its
        // payload is still written below.
        if (at + kEntryBytes > kDirectoryBytes)
            break;                              // more entries than the directory holds
        PutUInt32LE(bytes, at, entry.fId);
        PutUInt32LE(bytes, at + 4, entry.fSizeClaim.value_or(uint32_t(entry.fPayload.size())));
        PutUInt32LE(bytes, at + 8, entry.fValue);
        PutText(bytes, at + 12, entry.fName);
    }
    // Leaves the first eight bytes plain and must run before the payloads are copied.
    for (size_t i = 8; i < kDirectoryBytes; ++i)
        bytes[i] ^= kFirmwareContainerKey;
    for (const sEntry& entry : container.fEntries) {
        std::copy(entry.fPayload.begin(), entry.fPayload.end(), bytes.begin() + payload);
        payload += entry.fPayload.size();
    }
    return bytes;
}

}   // namespace FirmwareImageGenerator
