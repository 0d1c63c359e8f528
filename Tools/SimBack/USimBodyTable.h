#pragma once
// The camera-body table of the simulated back, served with read selector 82: the family records
// first, then the body records, each 88 bytes (a 16-bit value, the make text, the model text, zero
// bytes and a little-endian flag word at byte 84). A first-generation back of firmware revision
// 133 or lower serves 72-byte records instead (the flag word at byte 68). The whole is padded to
// a multiple of 512 bytes.
//
// The back streams the table: every read, whatever its address, goes on where the last one
// stopped, and the stream starts again from the beginning once it has been read to its end.
#include <cstdint>
#include <string>
#include <vector>

class CSimBack;

struct sSimBodyRecord {
    uint16_t fValue = 0;
    std::string fMake;                  // at most 32 bytes are kept
    std::string fModel;
    uint32_t fFlags = 0;                // bit 2: the body cannot be selected
};

class CSimBodyTable {
public:
    explicit CSimBodyTable(CSimBack& back);

    // Registers selector 82 on the back; the table must outlive the back's use of it.
    void Register();

    void AddFamily(const sSimBodyRecord& record);
    void AddBody(const sSimBodyRecord& record);
    // The back's camera body page (USimBody.h) reports the table's record counts and names the
    // family and body records given: the back sits on that body. Without this the page reports
    // counts of 0, which leaves the host an empty table and no body.
    void MountBody(uint32_t familyIndex, uint32_t bodyIndex);
    int32_t FamilyCount() const { return int32_t(fFamilies.size()); }
    int32_t BodyCount() const { return int32_t(fBodies.size()); }

    // The bytes the back serves, records and padding, for its current firmware revision.
    std::vector<uint8_t> Bytes() const;
    static bool ShortRecords(const CSimBack& back);

    // Selector-82 reads served, and the stream position.
    uint32_t Reads() const { return fReads; }
    uint32_t Position() const { return fPosition; }

private:
    CSimBack& fBack;
    std::vector<sSimBodyRecord> fFamilies;
    std::vector<sSimBodyRecord> fBodies;
    uint32_t fPosition = 0;
    uint32_t fReads = 0;
};
