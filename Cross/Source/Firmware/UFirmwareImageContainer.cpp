/*
 * Decodes the directory of a firmware image held in the caller's memory and answers lookups by
 * index or by id. The queries read the directory on first use and keep the entry table once a
 * directory has passed the checks; after a refusal the next query reads the block again. The
 * caller's bytes are never changed, as descrambling goes to a work copy, and they must stay valid
 * while a query may still read them.
 */
#include "UFirmwareImageContainer.h"

#include "UDebugManager.h"
#include "UPlaceholderConstants.h"

#include <algorithm>
#include <cstring>

CFirmwareImageContainer::CFirmwareImageContainer(const uint8_t* data, size_t length)
    : fData(data), fLength(data ? length : 0)
{
}

CFirmwareImageContainer::~CFirmwareImageContainer() = default;

uint32_t CFirmwareImageContainer::ReadUInt32LE(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

void CFirmwareImageContainer::ReadDirectory()
{
    // A block shorter than the directory leaves the rest of the work copy zero.
    std::vector<uint8_t> work(kDirectoryBytes, 0);
    const size_t stored = std::min(fLength, kDirectoryBytes);
    std::copy_n(fData, std::min(stored, kPlainBytes), work.begin());
    for (size_t i = kPlainBytes; i < stored; ++i)
        work[i] = fData[i] ^ kFirmwareContainerKey;

    std::memcpy(fText, &work[kTextOffset], kTextBytes);
    fVersion = ReadUInt32LE(&work[kVersionOffset]);
    fSlots = ReadUInt32LE(&work[kSlotsOffset]);
    fCount = ReadUInt32LE(&work[kCountOffset]);

    // The count limit also guards the loop below: 19 entries end at 88 + 44 x 19 = 924, inside the
    // 968-byte work copy. The header fields are already set at this point, so GetVersion and
    // GetSlotCount show a refused directory's values too.
    const bool valid = fCount <= kMaxEntries && fLength > kDirectoryBytes &&
                       fLength >= kEntriesOffset + uint64_t(kEntryBytes) * fCount;
    if (!valid) {
        if (!fRefusalLogged && gDebugManager)
            gDebugManager->Log("Firmware image container refused: %u entries in %zu bytes", fCount,
                               fLength);
        fRefusalLogged = true;
        return;
    }
    std::vector<sFirmwareImageEntry> entries(fCount);
    for (uint32_t n = 0; n < fCount; ++n) {
        const uint8_t* stored = &work[kEntriesOffset + kEntryBytes * n];
        entries[n].fId = ReadUInt32LE(stored);
        entries[n].fSize = ReadUInt32LE(stored + 4);
        entries[n].fValue = ReadUInt32LE(stored + 8);
        std::memcpy(entries[n].fName, stored + 12, sizeof(entries[n].fName));
    }
    fEntries = std::move(entries);
}

uint32_t CFirmwareImageContainer::GetEntryCount()
{
    if (!fEntries)
        ReadDirectory();
    return fEntries ? uint32_t(fEntries->size()) : 0;
}

sFirmwareImageEntry CFirmwareImageContainer::GetEntry(uint32_t index)
{
    if (!fEntries)
        ReadDirectory();
    if (!fEntries || index >= fEntries->size())
        return sFirmwareImageEntry();
    return (*fEntries)[index];
}

// The walk starts behind all S slots, used or not: with S = 10 the first payload is at 88 + 440 =
// 528, and two entries of 100 and 50 bytes ahead of the match put its payload at 678.
bool CFirmwareImageContainer::FindEntry(uint32_t id, sFirmwareImageEntry* entry,
                                        uint64_t* payloadOffset)
{
    if (!fEntries)
        ReadDirectory();
    // 64 bits: the slot count and the sizes are the block's claims.
    uint64_t position = kEntriesOffset + uint64_t(kEntryBytes) * fSlots;
    bool found = false;
    if (fEntries)
        for (const sFirmwareImageEntry& candidate : *fEntries) {
            if (candidate.fId == id) {
                if (entry)
                    *entry = candidate;
                found = true;
                break;
            }
            position += candidate.fSize;
        }
    if (payloadOffset)
        *payloadOffset = position;
    return found;
}
