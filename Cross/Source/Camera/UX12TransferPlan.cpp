// Read planning over the image records of the camera's storage, the bad-sector report and the
// test for a complete multi-shot group.
#include "UX12Transfer.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UDebugManager.h"
#include "UX12_ImageData.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <vector>

namespace {

// A block of the storage holding an image record, by its number.
constexpr int32_t kRecordSelector = 62;
constexpr uint32_t kRecordGranularity = 2048;
constexpr uint32_t kSectorBytes = 512;
constexpr int32_t kMaxRunUnits = 32;
constexpr int32_t kFourShotSequence = 3;
constexpr int32_t kSixteenShotSequence = 4;

// What the planning reads of the storage record.
struct sPlanStorage {
    uint32_t fUnit = 0;          // allocation unit in bytes, never 0
    uint32_t fBase = 0;          // data locations count from here
    uint32_t fClusters = 0;      // allocation units of one image record with its preview
    CX12_ImageDirectory* fDirectory = nullptr;
};

bool GetPlanStorage(CCamera* camera, sPlanStorage& storage)
{
    CCameraHW* hw = camera ? camera->GetHW() : nullptr;
    const sStorageRecord* record = hw ? hw->GetStorageInfo() : nullptr;
    if (!record)
        return false;
    if (record->fAllocationUnit == 0) {
        DebugLog("CX12Transfer: the storage record has no allocation unit");
        return false;
    }
    storage.fUnit = record->fAllocationUnit;
    storage.fBase = 0;
    // The header read brings an image record with its preview; at least one unit.
    storage.fClusters =
        std::max<uint32_t>(uint32_t((uint64_t(record->fHeaderSize) + storage.fUnit - 1) / storage.fUnit), 1);
    storage.fDirectory = record->fDirectory;
    return true;
}

// The directory's image records; none for a directory of file entries.
std::vector<sStorageImageRecord> ImageRecords(const CX12_ImageDirectory* directory)
{
    std::vector<sStorageImageRecord> records;
    if (!directory)
        return records;
    const int32_t count = std::max(directory->GetCount(), 0);
    records.reserve(size_t(count));
    sStorageImageRecord record;
    for (int32_t i = 0; i < count && directory->GetRecord(i, record); ++i)
        records.push_back(record);
    return records;
}

}   // namespace

void CX12Transfer::SetMaxRunLength(int32_t units)
{
    fMaxRunLength = std::clamp(units, 0, kMaxRunUnits);
}

bool CX12Transfer::CollectBlockRun(uint32_t& runLength, uint32_t& mask, int32_t* firstValue,
                                   const sStorageImageRecord* records, int32_t count)
{
    mask = 0;
    sPlanStorage storage;
    if (!GetPlanStorage(fCamera, storage))
        return false;
    if (!records)
        count = 0;
    const uint32_t unit = storage.fUnit;
    const uint64_t window = uint64_t(std::clamp(fMaxRunLength, 0, kMaxRunUnits)) * unit;
    uint32_t last = fLastPosition;
    uint32_t start = 0;
    // Each turn takes a record strictly beyond the last position and moves it there, so the walk
    // ends after at most `count` turns.
    while (count > 0) {
        const sStorageImageRecord* next = nullptr;
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t location = uint32_t(records[i].fDataLocation);
            if (location > last && (!next || location < uint32_t(next->fDataLocation)))
                next = &records[i];
        }
        if (!next)
            break;
        const uint32_t position = uint32_t(next->fDataLocation);
        if (mask == 0) {
            fLastPosition = last = position;
            mask = 0x80000000u;
            fRunStartUnit = int32_t((position - storage.fBase) / unit);
            start = position;
            if (firstValue)
                *firstValue = next->fValue;
            continue;
        }
        if (fRunStartUnit < 0 || fRunStartUnit >= count || uint64_t(position - start) >= window)
            break;
        fLastPosition = last = position;
        mask |= 0x80000000u >> (((position - start) / unit) % 32);
    }
    if (mask == 0)
        return false;
    // Up to the run's furthest block: its offset in units is the place of the lowest set bit.
    const uint32_t furthest = 31u - uint32_t(std::countr_zero(mask));
    runLength = unit * (furthest + 1);
    return true;
}

bool CX12Transfer::PlanNextRun(uint32_t& runLength)
{
    const int32_t slot = fReadSlot & 1;
    sPlanStorage storage;
    const std::vector<sStorageImageRecord> records =
        GetPlanStorage(fCamera, storage) ? ImageRecords(storage.fDirectory) : std::vector<sStorageImageRecord>();
    return CollectBlockRun(runLength, fBlockMasks[slot], &fFirstValues[slot], records.data(),
                           int32_t(records.size()));
}

bool CX12Transfer::PlanRunForImages(uint32_t& runLength, const std::vector<uint32_t>& indices)
{
    const int32_t slot = fReadSlot & 1;
    sPlanStorage storage;
    const std::vector<sStorageImageRecord> all =
        GetPlanStorage(fCamera, storage) ? ImageRecords(storage.fDirectory) : std::vector<sStorageImageRecord>();
    std::vector<sStorageImageRecord> chosen(indices.size());
    size_t taken = 0;
    for (const uint32_t index : indices)
        if (index < all.size())
            chosen[taken++] = all[index];
    return CollectBlockRun(runLength, fBlockMasks[slot], &fFirstValues[slot], chosen.data(), int32_t(taken));
}

void CX12Transfer::ReportBadBlocks(uint32_t blockNumber, uint32_t length)
{
    sPlanStorage storage;
    if (!GetPlanStorage(fCamera, storage) || !storage.fDirectory)
        return;
    const uint32_t first = blockNumber * storage.fUnit + storage.fBase;   // as the storage counts, modulo 2^32
    storage.fDirectory->AddBadSectors(int32_t(first), int32_t(length / kSectorBytes));
}

bool CX12Transfer::IsCompleteMultiShot(const CX12_FileData& first)
{
    const int32_t sequence = first.GetSequence();
    const uint32_t shots = sequence == kFourShotSequence ? 4 : sequence == kSixteenShotSequence ? 16 : 1;
    if (shots == 1)
        return false;
    sPlanStorage storage;
    if (!GetPlanStorage(fCamera, storage) || !storage.fDirectory)
        return false;
    const uint32_t firstId = uint32_t(first.GetImageID());
    const uint32_t serial = uint32_t(first.GetBackSN());
    const uint32_t lastId = firstId + shots - 1;
    // Whole 2,048-byte blocks, below 2^31.
    const uint32_t readLength = uint32_t(uint64_t(storage.fClusters) * storage.fUnit + kRecordGranularity - 1) &
                                ~(kRecordGranularity - 1) & 0x7FFFFFFFu;

    uint32_t present = 1;   // the first shot
    bool closed = false;
    const int32_t count = storage.fDirectory->GetCount();
    sStorageImageRecord record;
    for (int32_t i = 0; i < count; ++i) {
        if (!storage.fDirectory->GetRecord(i, record))
            break;
        const uint32_t id = record.fIdLow;
        if (record.fDataLocation <= 0 || record.fIdHigh != serial || id <= firstId || id > lastId)
            continue;
        present |= 1u << (id - firstId);
        if (id != lastId)
            continue;
        // The last shot's record decides whether the group is closed; each record with its id is
        // read, and the last one that decodes has the word.
        std::unique_ptr<uint8_t[]> bytes(readLength > 0 ? new (std::nothrow) uint8_t[readLength] : nullptr);
        if (!bytes) {
            DebugLog("CX12Transfer::IsCompleteMultiShot, no room for a record of %u bytes", readLength);
            closed = false;
            continue;
        }
        const uint32_t block = (uint32_t(record.fDataLocation) - storage.fBase) / storage.fUnit;
        const int32_t status = ReadDataBlock(kRecordSelector, bytes.get(), readLength, 0, block);
        if (status != 0) {
            DebugLog("CX12Transfer::IsCompleteMultiShot, block %u of image %u not read (%d)", block, id, status);
            closed = false;
            continue;
        }
        CX12_ImageData image;
        if (image.Unpack(bytes.get(), readLength, false))
            closed = image.GetShotIndex() == shots - 1;
    }
    const uint32_t all = shots == 16 ? 0xFFFFu : 0xFu;
    return closed && present == all;
}
