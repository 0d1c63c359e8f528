#pragma once
// Makes a back's firmware image containers for the tests: the plain first bytes, the directory
// with its text, version, slots and entries scrambled with the project's key byte, and the
// payloads in entry order after the slots. The claims a damaged container gets wrong (the entry
// count, an entry's size) can be set apart from what is written; a short block is the caller's
// cut.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace FirmwareImageGenerator {

struct sEntry {
    uint32_t fId = 0;
    uint32_t fValue = 0;
    std::string fName;                          // at most 32 bytes are stored
    std::vector<uint8_t> fPayload;
    std::optional<uint32_t> fSizeClaim;         // the stored size; the payload's size when unset
};

struct sContainer {
    uint8_t fPlain[8] = {'Q', 'F', 'I', 'C', 0, 1, 0, 0};
    std::string fText = "FirmwareContainer";   // at most 32 bytes are stored
    uint32_t fVersion = 1;
    uint32_t fSlots = 20;                       // 20: the payloads start right after the directory
    std::vector<sEntry> fEntries;
    std::optional<uint32_t> fSlotsClaim;        // the stored S; fSlots when unset
    std::optional<uint32_t> fCountClaim;        // the stored N; the number of entries when unset
};

// The block: the 968-byte directory, then the payloads from 88 + 44 x slots (slots below the
// entry count are taken as the entry count, so that payloads never overwrite entries; with fewer
// than 20 slots the first payload starts inside the directory's last bytes, stored plain).
std::vector<uint8_t> MakeContainer(const sContainer& container);

}   // namespace FirmwareImageGenerator
