#pragma once
// A back's firmware image container: one block of bytes holding several firmware parts behind a
// scrambled directory of up to 19 entries, each with an id, a payload size, a value and a name.
// The directory takes the first 968 bytes; the payloads follow the directory's slots in entry
// order. The container reads the caller's block and does not own it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct sFirmwareImageEntry {
    uint32_t fId = 0;
    uint32_t fSize = 0;                         // payload bytes
    uint32_t fValue = 0;                        // for the image check: what the back must report
    char fName[32] = {};                        // as stored, not terminated when it fills the field
};

class CFirmwareImageContainer {
public:
    static constexpr size_t kDirectoryBytes = 968;
    static constexpr size_t kPlainBytes = 8;    // stored as they are; the rest is scrambled
    static constexpr size_t kTextOffset = 8;
    static constexpr size_t kTextBytes = 32;
    static constexpr size_t kVersionOffset = 40;
    static constexpr size_t kSlotsOffset = 44;
    static constexpr size_t kCountOffset = 48;
    static constexpr size_t kEntriesOffset = 88;
    static constexpr size_t kEntryBytes = 44;
    static constexpr uint32_t kMaxEntries = 19;

    // Nothing is read yet.
    CFirmwareImageContainer(const uint8_t* data, size_t length);
    ~CFirmwareImageContainer();

    CFirmwareImageContainer(const CFirmwareImageContainer&) = delete;
    CFirmwareImageContainer& operator=(const CFirmwareImageContainer&) = delete;

    // Each query reads the directory first while no valid one has been read.
    // N, or 0 when the directory is not valid.
    uint32_t GetEntryCount();
    // A copy of entry `index`; all zero when the directory is not valid or the index is not
    // below N.
    sFirmwareImageEntry GetEntry(uint32_t index);
    // The first entry with the id: true with the entry copied out. `payloadOffset` gets the
    // position the walk reached in every case: the entry's payload when found, else past the
    // last entry's payload (the payloads start at 88 + 44 x S). Either output may be null.
    bool FindEntry(uint32_t id, sFirmwareImageEntry* entry, uint64_t* payloadOffset);

    // The directory's header fields as last read (zero before).
    uint32_t GetSlotCount() const { return fSlots; }
    uint32_t GetVersion() const { return fVersion; }

    // The little-endian 32-bit value at `bytes`.
    static uint32_t ReadUInt32LE(const uint8_t* bytes);

private:
    // Descrambles the directory into a work copy and builds the entry table when it is valid:
    // at most 19 entries, a block longer than 968 bytes and holding the header and the entries.
    void ReadDirectory();

    const uint8_t* fData;
    size_t fLength;
    char fText[kTextBytes] = {};
    uint32_t fVersion = 0;
    uint32_t fSlots = 0;
    uint32_t fCount = 0;
    std::optional<std::vector<sFirmwareImageEntry>> fEntries;     // none until a valid directory
    bool fRefusalLogged = false;                // an invalid directory is logged once
};
