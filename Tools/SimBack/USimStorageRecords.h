#pragma once
// The image records on the simulated back's card, as the back keeps them: one record block per
// image (or per shot of a multi-shot group) at an allocation unit of the card's data area, which
// starts at unit 0. Read selector 62 serves the block at the unit the address names, as many
// bytes as asked (zeros past the block, and a unit that holds none reads as zeros).
//
// A record block is the card's packed little-endian record with its bytes stored swapped in
// pairs (the stored byte k holds the logical byte k ^ 1): the file record (version, sequence,
// folder and image ids, data location, shot index, date, name, serial numbers), the image record
// (firmware, body and sensor codes, exposure, geometry, preview geometry and kind, ISO,
// colour-temperature code, gains and matrix x 4096, timing values, back model), two empty
// variable blocks, and at the next multiple of 4 the preview pixels as stored (not swapped).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CSimBack;

struct sSimImageRecord {
    uint8_t fVersion = 1;
    uint8_t fSequence = 1;          // 1 single capture, 3 four shots, 4 sixteen shots
    uint32_t fDirId = 1;
    uint32_t fImageId = 0;
    uint32_t fDataLocation = 0;     // bytes from the data area's start
    uint8_t fShotIndex = 0;
    std::string fName;              // at most 32 characters
    uint32_t fControllerSerial = 0;
    uint32_t fBackSerial = 0;
    uint32_t fSensorSerial = 0;
    uint16_t fFirmware[4] = {3, 1, 4, 1};
    uint8_t fBodyType = 99;
    uint8_t fSensorType = 2;
    uint16_t fWidth = 512, fHeight = 384, fLeft = 0, fTop = 0, fRight = 512, fBottom = 384;
    uint8_t fPreviewKind = 1;       // 0 none, 1 and 3 encoded
    uint8_t fPreviewDecimation = 8;
    uint16_t fPreviewWidth = 64, fPreviewHeight = 48;
    uint16_t fISO = 100;
    uint16_t fTemperatureCode = 5000;
    uint16_t fGains[3] = {9473, 4718, 5923};          // x 4096
    int16_t fMatrix[9] = {7700, -6510, 2908, -925, 2827, 2194, 141, -2428, 6383};
    uint8_t fBackModel = 8;
    // The preview pixels as stored, taken as they are (a preview that does not fit its geometry,
    // for one); width x height x 3 bytes of a pattern from the image id when empty.
    std::vector<uint8_t> fPreview;
};

class CSimStorageRecords {
public:
    static constexpr uint32_t kAllocationUnit = 4096;
    static constexpr uint8_t kRecordSelector = 62;

    explicit CSimStorageRecords(CSimBack& back);
    CSimStorageRecords(const CSimStorageRecords&) = delete;
    CSimStorageRecords& operator=(const CSimStorageRecords&) = delete;

    // Registers read selector 62.
    void Register();

    // The stored block of a record.
    static std::vector<uint8_t> Encode(const sSimImageRecord& record);
    // The shots of a group of `shots` (4 or 16) from image id `firstId`, each at its own
    // allocation unit from `firstUnit` on, `unitsApart` units apart; shot i has image id
    // firstId + i and shot index i, and the group's sequence.
    static std::vector<sSimImageRecord> MakeGroup(uint32_t shots, uint32_t firstId, uint32_t backSerial,
                                                  uint32_t firstUnit, uint32_t unitsApart);

    // Places the record's block at the unit of its data location.
    void Place(const sSimImageRecord& record);
    // Places any bytes at a unit (a block that does not decode, for one).
    void PlaceBlock(uint32_t unit, const std::vector<uint8_t>& block);
    // Reads of the block at that unit fail (a medium error).
    void FailReadsAt(uint32_t unit);
    void Clear();
    // The units read with selector 62, in order.
    std::vector<uint32_t> ReadUnits() const;

private:
    CSimBack& fBack;
    std::map<uint32_t, std::vector<uint8_t>> fBlocks;   // by unit
    std::set<uint32_t> fFailing;
    std::vector<uint32_t> fReads;
};
