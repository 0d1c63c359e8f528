/*
 * Builds the card's image records and answers reads of them from memory. A record passes through
 * Encode, which lays out its fields in logical order, swaps the byte pairs and appends the
 * preview, and the result is kept in a map keyed by allocation unit. Nothing is served until
 * Register has installed the read handler on the back. The handler and the methods that touch the
 * map, the failing units or the read log take the back's own mutex, so contents can be changed
 * while another thread reads.
 */
#include "USimStorageRecords.h"

#include "USimBack.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kSimSenseMediumError = 3;
constexpr uint8_t kSimAscUnrecoveredRead = 0x11;
// The second variable block's length word follows the first's (empty) block.
constexpr uint32_t kVariableBlocksAt = 306;
constexpr uint32_t kVariableBlocksAtVersion0 = 230;

// The logical bytes of a record, little-endian.
class CLogicalBytes {
public:
    // Starts zero-filled, so offsets Encode never writes read as 0. The writers do no bounds
    // check: each offset plus its width must stay within this size.
    explicit CLogicalBytes(uint32_t size) : fBytes(size, 0) {}
    void Byte(uint32_t at, uint8_t value) { fBytes[at] = value; }
    void Word(uint32_t at, uint16_t value)
    {
        fBytes[at] = uint8_t(value);
        fBytes[at + 1] = uint8_t(value >> 8);
    }
    void Long(uint32_t at, uint32_t value)
    {
        Word(at, uint16_t(value));
        Word(at + 2, uint16_t(value >> 16));
    }
    // Stored form: each pair of bytes swapped.
    std::vector<uint8_t> Stored() const
    {
        std::vector<uint8_t> stored(fBytes.size());
        // The size must be even, or the last k ^ 1 would index past the end. The long 0x11223344
        // at offset 0 is 44 33 22 11 in logical order and 33 44 11 22 as stored.
        for (size_t k = 0; k < fBytes.size(); ++k)
            stored[k] = fBytes[k ^ 1];
        return stored;
    }

private:
    std::vector<uint8_t> fBytes;
};

}   // namespace

CSimStorageRecords::CSimStorageRecords(CSimBack& back) : fBack(back) {}

std::vector<uint8_t> CSimStorageRecords::Encode(const sSimImageRecord& record)
{
    const uint32_t variableAt = record.fVersion != 0 ? kVariableBlocksAt : kVariableBlocksAtVersion0;
    // Two empty variable blocks (a length word each), then the preview at the next multiple of 4.
    const uint32_t previewAt = (variableAt + 4 + 3) / 4 * 4;
    CLogicalBytes bytes(previewAt);
    bytes.Byte(0, record.fVersion);
    bytes.Byte(1, record.fSequence);
    bytes.Long(2, record.fDirId);
    bytes.Long(6, record.fImageId);
    bytes.Long(10, record.fDataLocation);
    bytes.Byte(14, record.fShotIndex);
    // The date: 2026-05-17 10:20:30.
    bytes.Word(15, 2026);
    const uint8_t date[5] = {5, 17, 10, 20, 30};
    for (uint32_t i = 0; i < 5; ++i)
        bytes.Byte(17 + i, date[i]);
    // A longer name is cut at 32 bytes, because offset 54 begins the next field; a name of exactly
    // 32 has no terminating zero.
    for (uint32_t i = 0; i < 32 && i < record.fName.size(); ++i)
        bytes.Byte(22 + i, uint8_t(record.fName[i]));
    bytes.Long(54, record.fControllerSerial);
    bytes.Long(58, record.fBackSerial);
    bytes.Long(62, record.fSensorSerial);
    for (uint32_t i = 0; i < 4; ++i)
        bytes.Word(92 + 2 * i, record.fFirmware[i]);
    bytes.Byte(100, record.fBodyType);
    bytes.Byte(101, record.fSensorType);
    bytes.Word(102, 30 * 256);   // sensor temperatures
    bytes.Word(104, 31 * 256);
    bytes.Byte(106, 80);          // aperture and exposure codes
    bytes.Byte(107, 70);
    bytes.Word(108, 125);
    bytes.Word(110, 225);
    bytes.Word(112, 0);           // rotation
    bytes.Word(114, 0x40);        // storage flags
    const uint16_t geometry[6] = {record.fWidth, record.fHeight, record.fLeft,
                                  record.fTop,   record.fRight,  record.fBottom};
    for (uint32_t i = 0; i < 6; ++i)
        bytes.Word(120 + 2 * i, geometry[i]);
    bytes.Byte(196, record.fPreviewKind);
    bytes.Byte(197, record.fPreviewDecimation);
    bytes.Word(198, record.fPreviewWidth);
    bytes.Word(200, record.fPreviewHeight);
    bytes.Word(202, record.fISO);
    bytes.Word(204, record.fTemperatureCode);
    for (uint32_t i = 0; i < 3; ++i)
        bytes.Word(206 + 2 * i, record.fGains[i]);
    // Negative coefficients are stored in two's complement: -6510 becomes 59026. The ninth word
    // ends at offset 229, just before the version 0 variable blocks.
    for (uint32_t i = 0; i < 9; ++i)
        bytes.Word(212 + 2 * i, uint16_t(record.fMatrix[i]));
    // In version 0 the variable blocks' length words start at 230, and the buffer is only 236
    // bytes long. Writing these fields there would overwrite the lengths and run past the end.
    if (record.fVersion != 0) {
        const uint32_t timing[4] = {137, 30182, 2297, 2297};
        for (uint32_t i = 0; i < 4; ++i)
            bytes.Long(230 + 4 * i, timing[i]);
        bytes.Byte(246, record.fBackModel);
    }
    // Both variable blocks empty: their length words stay 0.
    std::vector<uint8_t> block = bytes.Stored();
    // Kind 0 leaves the block without pixels even if fPreview is filled.
    if (record.fPreviewKind != 0) {
        std::vector<uint8_t> preview = record.fPreview;
        if (preview.empty()) {
            // The default 64 x 48 geometry gives 9216 bytes, so a version 1 block is 312 + 9216 =
            // 9528 bytes long. The cast keeps the product out of int, which large dimensions would
            // overflow.
            preview.resize(size_t(record.fPreviewWidth) * record.fPreviewHeight * 3);
            for (size_t i = 0; i < preview.size(); ++i)
                preview[i] = uint8_t(i * 7 + record.fImageId * 13 + i / 3);
        }
        block.insert(block.end(), preview.begin(), preview.end());
    }
    return block;
}

std::vector<sSimImageRecord> CSimStorageRecords::MakeGroup(uint32_t shots, uint32_t firstId, uint32_t backSerial,
                                                           uint32_t firstUnit, uint32_t unitsApart)
{
    std::vector<sSimImageRecord> group(shots);
    for (uint32_t i = 0; i < shots; ++i) {
        sSimImageRecord& shot = group[i];
        // Any count other than 16 gets the four-shot sequence.
        shot.fSequence = shots == 16 ? 4 : 3;
        shot.fImageId = firstId + i;
        shot.fShotIndex = uint8_t(i);
        shot.fBackSerial = backSerial;
        // With firstUnit 10 and unitsApart 3, shot 2 lies at unit 16, byte 65536. The product is
        // 32 bits wide, so units must stay below 1048576. With unitsApart 0 the shots share one
        // unit, and the last one placed replaces the others.
        shot.fDataLocation = (firstUnit + i * unitsApart) * kAllocationUnit;
        shot.fName = "MS" + std::to_string(firstId) + "P" + std::to_string(1000 + i);
        // The encoded previews alternate between the two kinds.
        shot.fPreviewKind = i % 2 == 0 ? 1 : 3;
    }
    return group;
}

void CSimStorageRecords::Place(const sSimImageRecord& record)
{
    // The division drops any remainder: location 5000 lands at unit 1, while the encoded record
    // still says 5000.
    PlaceBlock(record.fDataLocation / kAllocationUnit, Encode(record));
}

void CSimStorageRecords::PlaceBlock(uint32_t unit, const std::vector<uint8_t>& block)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // The whole block is filed under its first unit, however many units long it is; a read
    // addressed to a later unit does not find it.
    fBlocks[unit] = block;
}

void CSimStorageRecords::FailReadsAt(uint32_t unit)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // The mark outlasts a later PlaceBlock at the same unit; only Clear removes it.
    fFailing.insert(unit);
}

void CSimStorageRecords::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fBlocks.clear();
    fFailing.clear();
    fReads.clear();
}

std::vector<uint32_t> CSimStorageRecords::ReadUnits() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // The copy is made before the lock is released, so the caller's list does not change with
    // later reads.
    return fReads;
}

void CSimStorageRecords::Register()
{
    // The handler holds a pointer to this object, which must therefore outlive any read the back
    // may still serve with this selector.
    fBack.RegisterReadSelector(kRecordSelector, [this](CSimBack&, uint32_t unit, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        // Logged before the failure check, so ReadUnits lists failed reads too.
        fReads.push_back(unit);
        if (fFailing.count(unit))
            return sSimReply::Check(kSimSenseMediumError, kSimAscUnrecoveredRead);
        std::memset(bytes, 0, length);
        const auto found = fBlocks.find(unit);
        if (found != fBlocks.end())
            std::memcpy(bytes, found->second.data(), std::min<size_t>(found->second.size(), length));
        return sSimReply::Good(length);
    });
}
