// The first-generation driver's camera storage against a simulated back with a card: the storage
// record, the directory entries in every entry size, the image directory and when it is read, a
// card whose count is ahead of its entries and a card taken out while it is listed, deleting and
// marking images, the card information, the tether switch with its readiness wait, and the two
// text lines of the back's display.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UQuellmarinHW.h"
#include "USimPagesAux.h"
#include "USimStorage.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class CStorageDriver : public CAttachableQuellmarinHW {
public:
    using CQuellmarinHW::AppendPendingMessage;
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fCardInfo;
    using CQuellmarinHW::fDeviceInfo;
    using CQuellmarinHW::fEEPROMWritePending;
    using CQuellmarinHW::fIdentified;
    using CQuellmarinHW::fPollRecord;
    using CQuellmarinHW::fStorage;

    const sStorageRecord* GetStorageRecord() override
    {
        return fNoRecord ? nullptr : CQuellmarinHW::GetStorageRecord();
    }
    bool fNoRecord = false;

    void Attach(int32_t deviceType, uint32_t revision)
    {
        CAttachableQuellmarinHW::Attach(deviceType, revision);
        fDeviceInfo.fControllerSerial = 4711;
    }
};

sSimBackConfig ConfigFor(int32_t deviceType)
{
    sSimBackConfig config;
    if (deviceType == 4)
        config.fGeneration = eSimGeneration::kX1006;
    return config;
}

struct sStorageScene {
    explicit sStorageScene(int32_t deviceType = 1, uint32_t revision = 200, uint32_t files = 30)
        : fSim(ConfigFor(deviceType))
    {
        fDriver = InstallDriver<CStorageDriver>(fCamera, fHw);
        fDriver->Attach(deviceType, revision);
        Back().SetFirmwareRevision(uint16_t(revision));
        Storage().SetFiles(CSimStorage::MakeFiles(files));
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    CSimStorage& Storage() { return fSim.Back().Storage(); }
    sSimAuxState& Aux() { return SimAux(fSim.Back()); }
    uint64_t Now() { return fSim.Clock().Peek(); }
    // The command blocks the back received that start with `prefix`, in hex.
    std::vector<std::string> Cdbs(const char* prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : fSim.Log().Lines()) {
            char kind = 0;
            char cdb[64] = {};
            unsigned long long ms = 0;
            if (sscanf(line.c_str(), "%llu %c %63s", &ms, &kind, cdb) == 3 && strncmp(cdb, prefix, strlen(prefix)) == 0)
                found.emplace_back(cdb);
        }
        return found;
    }
    // The log lines of commands that start with `prefix`.
    std::vector<std::string> Lines(const char* prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : fSim.Log().Lines()) {
            char kind = 0;
            char cdb[64] = {};
            unsigned long long ms = 0;
            if (sscanf(line.c_str(), "%llu %c %63s", &ms, &kind, cdb) == 3 && strncmp(cdb, prefix, strlen(prefix)) == 0)
                found.push_back(line);
        }
        return found;
    }
    size_t PageReads(uint8_t code)
    {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "5A00%02X", code);
        return Cdbs(prefix).size();
    }
    size_t PageWrites() { return Cdbs("55").size(); }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CStorageDriver* fDriver = nullptr;
};

// The back refuses one read of the page: both selectors the driver asks with.
sSimFault PageRefused(uint8_t page)
{
    sSimFault fault{0x5A, page, -1, 0, eSimFaultKind::kCheckCondition, kSimSenseIllegalRequest, kSimAscInvalidField};
    fault.fCount = 2;
    return fault;
}

std::vector<std::string> Names(const std::vector<sSimStorageFile>& files)
{
    std::vector<std::string> names;
    for (const sSimStorageFile& file : files)
        names.push_back(file.fName);
    return names;
}

// Entry i of a 64-byte array against the card's entry as the back sends it.
void ExpectWidened(const uint8_t* widened, const std::vector<uint8_t>& raw, uint32_t index)
{
    ASSERT_GE(raw.size(), 48u);
    EXPECT_EQ(std::memcmp(widened, raw.data(), 48), 0) << "entry " << index;
    EXPECT_EQ(widened[48], raw.size() > 48 ? raw[48] : 0) << "entry " << index;
    const uint8_t zero[3] = {};
    EXPECT_EQ(std::memcmp(widened + 49, zero, 3), 0) << "entry " << index;
    const uint32_t storedIndex =
        uint32_t(widened[52]) | uint32_t(widened[53]) << 8 | uint32_t(widened[54]) << 16 | uint32_t(widened[55]) << 24;
    EXPECT_EQ(storedIndex, index);
    const uint8_t zeros[8] = {};
    EXPECT_EQ(std::memcmp(widened + 56, zeros, 8), 0) << "entry " << index;
}

}   // namespace

TEST(QuellmarinHWStorage, StorageRecordFromTheLogicalDiskPage)
{
    sStorageScene scene;
    sSimLogicalDisk& disk = scene.Aux().fDisk;
    const struct {
        uint32_t fLargest;
        uint32_t fBuffer;
    } cases[] = {{512000, 512000}, {100000, 384000}, {384001, 384001}};
    for (const auto& c : cases) {
        disk.fStorageBytes = 1024 * 1024 * 1024;
        disk.fHeaderSize = 0x12000;
        disk.fLargestBlock = c.fLargest;
        scene.fDriver->ReadLogicalDisk(nullptr, false);
        const sStorageRecord* record = scene.fDriver->GetStorageInfo();
        EXPECT_EQ(record->fFileCount, 30);
        EXPECT_EQ(record->fCapacity, 2u * 1024 * 1024);
        EXPECT_EQ(record->fHeaderSize, 0x12000u);
        EXPECT_EQ(record->fLargestBlock, c.fLargest);
        EXPECT_EQ(record->fBufferSize, c.fBuffer);
        EXPECT_EQ(record->fAllocationUnit, 4096u);
    }

    // A record of the caller's; the dirty mark needs a directory.
    sStorageRecord own;
    scene.fDriver->ReadLogicalDisk(&own, true);
    EXPECT_EQ(own.fFileCount, 30);
    EXPECT_EQ(own.fDirty, 0);
    ASSERT_NE(scene.fDriver->GetImageDirectory(), nullptr);
    scene.fDriver->ReadLogicalDisk(nullptr, true);
    EXPECT_EQ(scene.fDriver->GetStorageInfo()->fDirty, 1);

    // The count follows the card when asked, and stays when the page cannot be read.
    scene.Storage().SetFiles(CSimStorage::MakeFiles(12));
    EXPECT_EQ(scene.fDriver->GetStorageFileCount(false), 30);
    EXPECT_EQ(scene.fDriver->GetStorageFileCount(true), 12);
    scene.Storage().SetFiles(CSimStorage::MakeFiles(3));
    scene.Back().Faults().Add(PageRefused(0x2B));
    EXPECT_EQ(scene.fDriver->GetStorageFileCount(true), 12);
    scene.fDriver->ReadLogicalDisk(nullptr, false);
    EXPECT_EQ(scene.fDriver->GetStorageFileCount(false), 3);
}

TEST(QuellmarinHWStorage, EntriesInTheirSixtyFourByteForm)
{
    const struct {
        int32_t fDeviceType;
        uint32_t fRevision;
        int32_t fEntrySize;
    } cases[] = {{1, 133, 48}, {1, 134, 49}, {1, 200, 49}, {4, 133, 57}, {4, 300, 57}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.fDeviceType << " revision " << c.fRevision);
        sStorageScene scene(c.fDeviceType, c.fRevision, 37);
        EXPECT_EQ(scene.fDriver->GetDirectoryEntrySize(), c.fEntrySize);
        EXPECT_EQ(scene.fDriver->IsZumkoGeneration(), c.fDeviceType == 4);
        ASSERT_EQ(scene.Storage().EntrySize(), uint32_t(c.fEntrySize));
        scene.fDriver->ReadLogicalDisk(nullptr, false);
        std::unique_ptr<uint8_t[]> entries;
        int32_t count = -1;
        ASSERT_TRUE(scene.fDriver->ReadStorageEntries(entries, count));
        ASSERT_EQ(count, 37);
        for (uint32_t i = 0; i < 37; ++i)
            ExpectWidened(entries.get() + 64 * i, scene.Storage().Entry(i), i);
        // Every read went to selector 80 within the directory.
        EXPECT_FALSE(scene.Cdbs("2800500000").empty());
    }

    // An empty card lists nothing and succeeds.
    sStorageScene empty(1, 200, 0);
    empty.fDriver->ReadLogicalDisk(nullptr, false);
    std::unique_ptr<uint8_t[]> entries;
    int32_t count = -1;
    EXPECT_TRUE(empty.fDriver->ReadStorageEntries(entries, count));
    EXPECT_EQ(count, 0);
}

TEST(QuellmarinHWStorage, ACountAheadOfTheCardReadsOnlyWhatArrives)
{
    // 30 entries of 49 bytes, and a page that claims 40: the second 1024-byte piece reaches past
    // what the card holds and is refused, the 20 whole entries of the first stay.
    sStorageScene scene(1, 200, 30);
    scene.Storage().OverstateFileCount(40);
    scene.fDriver->ReadLogicalDisk(nullptr, false);
    ASSERT_EQ(scene.fDriver->GetStorageFileCount(false), 40);
    std::unique_ptr<uint8_t[]> entries;
    int32_t count = -1;
    ASSERT_TRUE(scene.fDriver->ReadStorageEntries(entries, count));
    EXPECT_EQ(count, 1024 / 49);
    for (int32_t i = 0; i < count; ++i)
        ExpectWidened(entries.get() + 64 * i, scene.Storage().Entry(uint32_t(i)), uint32_t(i));
    // The image directory reads the claimed count in one go: refused, it lists nothing.
    CX12_ImageDirectory* directory = scene.fDriver->GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->GetCount(), 0);

    // Nothing at all arrives: no entries, a failure.
    scene.Storage().SetFiles({});
    scene.Storage().OverstateFileCount(10);
    scene.fDriver->ReadLogicalDisk(nullptr, false);
    EXPECT_FALSE(scene.fDriver->ReadStorageEntries(entries, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(entries, nullptr);
}

TEST(QuellmarinHWStorage, ACardTakenOutWhileListed)
{
    sStorageScene scene(1, 200, 30);
    scene.fDriver->ReadLogicalDisk(nullptr, false);
    scene.Storage().RemoveCardWhileListing(1024);
    std::unique_ptr<uint8_t[]> entries;
    int32_t count = -1;
    ASSERT_TRUE(scene.fDriver->ReadStorageEntries(entries, count));
    EXPECT_EQ(count, 1024 / 49);
    EXPECT_FALSE(scene.Storage().CardPresent());

    // The card information says so once read again.
    uint32_t words[18] = {};
    ASSERT_TRUE(scene.fDriver->ReadCardInfo(words, true));
    EXPECT_EQ(words[1] & 0xFF, 0u);
    EXPECT_EQ(scene.fDriver->fCardInfo.fPresent, 0);

    // Taken out while the image directory reads it: the directory lists nothing.
    sStorageScene listing(1, 200, 30);
    listing.Storage().RemoveCardWhileListing(0);
    CX12_ImageDirectory* directory = listing.fDriver->GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->GetCount(), 0);
}

TEST(QuellmarinHWStorage, ImageDirectoryOnlyWhenTheDeviceCanServeIt)
{
    sStorageScene scene(1, 200, 25);
    auto& d = *scene.fDriver;
    const struct {
        const char* fName;
        void (*fSet)(CStorageDriver&, bool);
    } conditions[] = {
        {"not identified", [](CStorageDriver& driver, bool on) { driver.fIdentified = !on; }},
        {"device record invalid", [](CStorageDriver& driver, bool on) { driver.fDeviceInfo.fValid = on ? 0 : 1; }},
        {"calibration mode",
         [](CStorageDriver& driver, bool on) { driver.fDeviceInfo.fControllerSerial = on ? 99000001 : 4711; }},
        {"EEPROM write pending", [](CStorageDriver& driver, bool on) { driver.fEEPROMWritePending = on ? 1 : 0; }},
        {"no storage record", [](CStorageDriver& driver, bool on) { driver.fNoRecord = on; }},
    };
    for (const auto& c : conditions) {
        c.fSet(d, true);
        EXPECT_EQ(d.GetImageDirectory(), nullptr) << c.fName;
        c.fSet(d, false);
    }
    EXPECT_EQ(scene.PageReads(0x2B), 0u);

    CX12_ImageDirectory* directory = d.GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->GetCount(), 25);
    char label[CX12_ImageDirectory::kVolumeNameLength + 1];
    directory->GetVolumeName(label);
    EXPECT_STREQ(label, "SIMVOLUME01");
    EXPECT_EQ(d.fStorage.fDirty, 0);

    // Clean: served as it is. Dirty: read again.
    const size_t reads = scene.PageReads(0x2B);
    EXPECT_EQ(d.GetImageDirectory(), directory);
    EXPECT_EQ(scene.PageReads(0x2B), reads);
    scene.Storage().SetFiles(CSimStorage::MakeFiles(21));
    d.ReadLogicalDisk(nullptr, true);
    EXPECT_EQ(d.GetImageDirectory(), directory);
    EXPECT_EQ(directory->GetCount(), 21);
    EXPECT_EQ(d.fStorage.fDirty, 0);

    // Tether off drops the directory and the card information; the next call reads both afresh.
    uint32_t words[18];
    ASSERT_TRUE(d.ReadCardInfo(words, false));
    d.fPollRecord.fTetherMode = 0x12;
    EXPECT_EQ(d.SetTetherMode(0, true), 0);
    EXPECT_EQ(d.fStorage.fDirectory, nullptr);
    EXPECT_EQ(d.fPollRecord.fTetherMode, 0u);
    EXPECT_EQ(d.fCardInfo.fReadTime, 0u);
    EXPECT_EQ(d.fCardInfo.fPresent, 0);
    scene.Storage().SetFiles(CSimStorage::MakeFiles(4));
    const size_t before = scene.PageReads(0x2B);
    directory = d.GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->GetCount(), 4);
    EXPECT_GT(scene.PageReads(0x2B), before);

    // A logical-disk page that cannot be read drops the directory.
    scene.Back().Faults().Add(PageRefused(0x2B));
    d.ReadImageDirectory(&scene.fCamera);
    EXPECT_EQ(d.fStorage.fDirectory, nullptr);
    EXPECT_EQ(d.fStorage.fFileCount, 0);
}

TEST(QuellmarinHWStorage, DeleteRemovesTheEntryAtTheIndexAndWaitsForTheBack)
{
    sStorageScene scene(1, 200, 6);
    auto names = Names(scene.Storage().Files());
    scene.Back().SetBusyAfter(0xE2, 3000);
    uint64_t start = scene.Now();
    scene.fDriver->DeleteImage(2, 77);
    names.erase(names.begin() + 2);
    EXPECT_EQ(Names(scene.Storage().Files()), names);
    EXPECT_EQ(scene.Cdbs("E2"), std::vector<std::string>{"E2000000000200000000"});
    EXPECT_GE(scene.Now() - start, 3000u);
    EXPECT_EQ(scene.Aux().fDisk.fFileCount, 5);

    // The pairs' first values, in order.
    const uint32_t pairs[] = {3, 0, 0, 9};
    scene.fDriver->DeleteImages(pairs, 2);
    names.erase(names.begin() + 3);
    names.erase(names.begin());
    EXPECT_EQ(Names(scene.Storage().Files()), names);

    // A delete the back refuses is not waited for.
    scene.fSim.Log().Clear();
    scene.Back().Faults().Add(sSimFault{0xE2, -1, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, 1});
    scene.Back().SetBusyFor(3000);
    start = scene.Now();
    scene.fDriver->DeleteImage(0, 0);
    EXPECT_LT(scene.Now() - start, 1000u);
    EXPECT_TRUE(scene.Cdbs("DF").empty());
    EXPECT_EQ(Names(scene.Storage().Files()), names);
}

// A whole-file read of a device-type-4 back longer than one block (2,048,000 bytes), as the head
// read of a card capture with its preview strip is: the first block names the file, the later
// ones carry 0x10000000 plus the offset into the file alone. Files past the first on the card
// used to be read shifted by their index from the second block on.
TEST(QuellmarinHWStorage, WholeFileReadsPastTheFirstBlockHoldTheFilesOwnBytes)
{
    sStorageScene scene(4, 200, 0);
    constexpr uint32_t kFileBytes = 3000000;
    constexpr uint32_t kHeadRead = 4194304;
    std::vector<std::vector<uint8_t>> files;
    for (uint32_t i = 0; i < 3; ++i) {
        // No byte repeats its neighbour's pattern, so that a shift of one shows.
        std::vector<uint8_t> bytes(kFileBytes);
        for (uint32_t k = 0; k < kFileBytes; ++k)
            bytes[k] = uint8_t(((k + 1) * 2654435761u) >> 24 ^ (i * 0x55));
        files.push_back(bytes);
        scene.Storage().AddImage("CF00000" + std::to_string(i + 1) + ".KVW", bytes, 0x500 + i);
    }
    for (const uint32_t index : {0u, 1u, 2u}) {
        SCOPED_TRACE(index);
        std::vector<uint8_t> read(kHeadRead, 0xEE);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(7, read.data(), int32_t(read.size()), 0, index), 0);
        EXPECT_TRUE(std::equal(files[index].begin(), files[index].end(), read.begin()));
        // Around the end of the first block, where a strip crossing it is read.
        for (uint32_t at : {2047999u, 2048000u, 2048001u, kFileBytes - 1})
            EXPECT_EQ(read[at], files[index][at]) << "byte " << at;
        EXPECT_TRUE(std::all_of(read.begin() + kFileBytes, read.end(), [](uint8_t b) { return b == 0; }));
    }
}

// The card's pictures belong to their files: after a delete the files behind it move down with
// their own bytes and unique ids, so that a read at an index serves the file listed there, never
// the deleted one's bytes.
TEST(QuellmarinHWStorage, AfterADeleteEachIndexServesItsOwnFile)
{
    sStorageScene scene(1, 200, 0);
    std::vector<std::vector<uint8_t>> bytes;
    for (uint32_t i = 0; i < 3; ++i) {
        bytes.emplace_back(4096, uint8_t(0x31 + i));
        scene.Storage().AddImage("CF00000" + std::to_string(i + 1) + ".KVW", bytes.back(), 0x700 + i);
    }
    scene.fDriver->DeleteImage(0, 0);
    ASSERT_EQ(scene.Storage().Files().size(), 2u);
    for (const uint32_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(scene.Storage().ImageData(index), bytes[index + 1]);
        EXPECT_EQ(scene.Storage().ImageUniqueId(index), 0x700u + index + 1);
        std::vector<uint8_t> read(4096);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(7, read.data(), int32_t(read.size()), 0, index), 0);
        EXPECT_EQ(read, bytes[index + 1]);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(8, read.data(), int32_t(read.size()), 0, index), 0);
        EXPECT_EQ(read, bytes[index + 1]);
    }
}

TEST(QuellmarinHWStorage, AttributeGoesOutWithoutADataPhase)
{
    sStorageScene scene(1, 200, 4);
    scene.fDriver->SetImageAttribute(3, 0x21);
    const std::vector<std::string> lines = scene.Lines("E5");
    ASSERT_EQ(lines.size(), 1u);
    // The block, no data direction and no buffer.
    EXPECT_NE(lines[0].find(" E5000021000300000000 N 0 "), std::string::npos) << lines[0];
    EXPECT_EQ(scene.Storage().Files()[3].fAttribute, 0x21);

    // A high index goes into both bytes.
    sStorageScene many(1, 200, 300);
    many.fDriver->SetImageAttribute(258, 5);
    EXPECT_EQ(many.Cdbs("E5"), std::vector<std::string>{"E5000005010200000000"});
    EXPECT_EQ(many.Storage().Files()[258].fAttribute, 5);

    // Without the feature (firmware before 134, or device type 4) nothing is sent.
    for (const auto& [type, revision] : {std::pair{1, 133u}, std::pair{4, 300u}}) {
        sStorageScene old(type, revision, 4);
        old.fDriver->SetImageAttribute(1, 5);
        EXPECT_TRUE(old.Cdbs("E5").empty());
        EXPECT_EQ(old.Storage().Files()[1].fAttribute, 0);
    }
}

TEST(QuellmarinHWStorage, CardInformationReadOnceAndOnRequest)
{
    sStorageScene scene(1, 200, 8);
    uint32_t words[18] = {};
    ASSERT_TRUE(scene.fDriver->ReadCardInfo(words, false));
    EXPECT_EQ(scene.PageReads(0x27), 1u);
    EXPECT_EQ(words[0], scene.fDriver->fCardInfo.fReadTime);
    EXPECT_NE(words[0], 0u);
    // The page's bytes from 4 on: the flags, then the values; the storage values at 19 + 4k.
    EXPECT_EQ(words[1] & 0xFF, 1u);
    uint8_t bytes[68];
    std::memcpy(bytes, words + 1, sizeof bytes);
    auto storageValue = [&](int k) {
        const uint8_t* p = bytes + 15 + 4 * k;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    EXPECT_EQ(storageValue(0), 8u);

    scene.Storage().SetFiles(CSimStorage::MakeFiles(5));
    ASSERT_TRUE(scene.fDriver->ReadCardInfo(words, false));
    EXPECT_EQ(scene.PageReads(0x27), 1u);
    std::memcpy(bytes, words + 1, sizeof bytes);
    EXPECT_EQ(storageValue(0), 8u);
    ASSERT_TRUE(scene.fDriver->ReadCardInfo(words, true));
    EXPECT_EQ(scene.PageReads(0x27), 2u);
    std::memcpy(bytes, words + 1, sizeof bytes);
    EXPECT_EQ(storageValue(0), 5u);

    // Never read and the page refused: no card information.
    sStorageScene refused(1, 200, 8);
    refused.Back().Faults().Add(PageRefused(0x27));
    EXPECT_FALSE(refused.fDriver->ReadCardInfo(words, false));
}

TEST(QuellmarinHWStorage, TetherToTheHostDiskWaitsForTheBackAndSaysSo)
{
    sStorageScene scene(1, 200, 10);
    scene.Storage().SetTetherReadiness(100000);
    scene.fDriver->ReadLogicalDisk(nullptr, false);
    scene.Storage().SetFiles(CSimStorage::MakeFiles(3));
    scene.fDriver->fPollRecord.fTetherMode = 0x10;
    scene.fSim.Log().Clear();

    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t start = scene.Now();
    EXPECT_EQ(scene.fDriver->Tether(2, false), 0);
    // The wait of 100 s passes on the virtual clock: the real time stays below it. A heavily loaded
    // machine stretches the real time of the wait's many polls (69 s seen at four threads a core,
    // 0.7 s alone), so the bound is one that only a real wait of 100 s reaches.
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_LT(wall, std::chrono::seconds(95));
    EXPECT_GE(scene.Now() - start, 100000u);
    EXPECT_LT(scene.Now() - start, 120000u);

    // Confirmed first, then the same mode without confirmation once the back is ready.
    EXPECT_EQ(scene.Cdbs("D1"), (std::vector<std::string>{"D10000020100", "D10000020000"}));
    EXPECT_EQ(scene.Storage().TetherCount(), 2u);
    EXPECT_EQ(scene.fDriver->fPollRecord.fTetherMode, 0x10u | 0x8u | 2u);
    EXPECT_EQ(scene.fDriver->GetStorageFileCount(false), 3);

    const sSimDisplay& display = scene.Aux().fDisplay;
    EXPECT_EQ(display.fLines[0], "Shooting to");
    EXPECT_EQ(display.fLines[1], "host disk");
    EXPECT_EQ(display.fTextFlag, 1);
    EXPECT_EQ(display.fDisplayMode, 0);

    // A confirmed tether sends one command and leaves bit 3 clear.
    sStorageScene confirmed(1, 200, 10);
    EXPECT_EQ(confirmed.fDriver->SetTetherMode(1, true), 0);
    EXPECT_EQ(confirmed.Cdbs("D1"), std::vector<std::string>{"D10000010100"});
    EXPECT_EQ(confirmed.fDriver->fPollRecord.fTetherMode, 1u);

    // A tether the back refuses does not claim the display.
    sStorageScene refused(1, 200, 10);
    refused.Back().Faults().Add(sSimFault{0xD1, -1, -1, 0, eSimFaultKind::kPlatformFailure, 0, 0, 0x2BC, -1});
    EXPECT_NE(refused.fDriver->Tether(2, false), 0);
    EXPECT_EQ(refused.PageWrites(), 0u);
}

TEST(QuellmarinHWStorage, HostNameLines)
{
    const std::string longest(29, 'x');
    const struct {
        const char* fText;
        int32_t fResult;
        const char* fFirst;
        const char* fSecond;
        uint16_t fFlag;
    } cases[] = {
        {"Shooting to\nhost disk", 0, "Shooting to", "host disk", 1},
        {"one line", 0, "one line", "", 1},
        {"a\nb\nthird line is not copied", 0, "a", "b", 1},
        {"", 0, "", "", 1},
        {nullptr, 0, "", "", 0},
        {longest.c_str(), 0, longest.c_str(), "", 1},
    };
    for (const auto& c : cases) {
        sStorageScene scene(1, 200, 0);
        scene.Aux().fDisplay.fDisplayMode = 7;
        scene.Aux().fDisplay.fLines[0] = "old";
        EXPECT_EQ(scene.fDriver->SetHostName(c.fText), c.fResult) << (c.fText ? c.fText : "(none)");
        const sSimDisplay& display = scene.Aux().fDisplay;
        EXPECT_EQ(display.fLines[0], c.fFirst);
        EXPECT_EQ(display.fLines[1], c.fSecond);
        EXPECT_EQ(display.fTextFlag, c.fFlag);
        EXPECT_EQ(display.fDisplayMode, 0);
    }

    // A line of 30 characters, on either line, fails before anything goes to the back.
    for (const std::string& text : {std::string(30, 'y'), "first\n" + std::string(30, 'z')}) {
        sStorageScene scene(1, 200, 0);
        scene.fSim.Log().Clear();
        EXPECT_EQ(scene.fDriver->SetHostName(text.c_str()), -4);
        EXPECT_TRUE(scene.fSim.Log().Lines().empty());
    }
}

TEST(QuellmarinHWStorage, CardSetupWritesOnlyWhatChanges)
{
    sStorageScene scene(1, 200, 0);
    sSimDisplay& display = scene.Aux().fDisplay;
    display.fDisplayMode = 6;
    display.fFlagsWord = 0x1234;
    display.fSetupValue1 = 11;
    display.fSetupValue2 = 22;
    display.fLines[0] = "kept";

    // Nothing to change: nothing written.
    EXPECT_EQ(scene.fDriver->WriteCardSetup(3, 0x8000, -1, -1, nullptr), 0);
    EXPECT_EQ(scene.PageWrites(), 0u);
    EXPECT_EQ(display.fDisplayMode, 6);

    EXPECT_EQ(scene.fDriver->WriteCardSetup(0x103, 0x0042, 7, 9, nullptr), 0);
    EXPECT_EQ(scene.PageWrites(), 1u);
    EXPECT_EQ(display.fDisplayMode, 3);
    EXPECT_EQ(display.fFlagsWord, 0x42);
    EXPECT_EQ(display.fSetupValue1, 7);
    EXPECT_EQ(display.fSetupValue2, 9u);
    EXPECT_EQ(display.fLines[0], "kept");

    // Value 1 counts as 16 bits: 0x18000 is negative there, so nothing changes.
    EXPECT_EQ(scene.fDriver->WriteCardSetup(1, 0x8000, 0x18000, -1, nullptr), 0);
    EXPECT_EQ(scene.PageWrites(), 1u);
    EXPECT_EQ(display.fSetupValue1, 7);
    EXPECT_EQ(display.fDisplayMode, 3);
}

TEST(QuellmarinHWStorage, CardSetupTextSplitting)
{
    const std::string hundred = std::string(60, 'a') + "\n" + std::string(39, 'b') + "\n" + "late";
    const struct {
        std::string fText;
        const char* fFirst;
        const char* fSecond;
        uint16_t fFlag;
    } cases[] = {
        {"one\r\ntwo", "one", "two", 1},
        {"\r\n\nfirst\n\n\rsecond\nthird", "first", "second", 1},
        {std::string(40, 'L'), "LLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "", 1},
        {hundred, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1},
        {std::string(100, 'c') + "\nnever looked at", "ccccccccccccccccccccccccccccc", "", 1},
        {"", "", "", 0},
    };
    for (const auto& c : cases) {
        sStorageScene scene(1, 200, 0);
        scene.Aux().fDisplay.fLines[1] = "old";
        EXPECT_EQ(scene.fDriver->WriteCardSetup(2, 0x8000, -1, -1, c.fText.c_str()), 0) << c.fText;
        const sSimDisplay& display = scene.Aux().fDisplay;
        EXPECT_EQ(display.fLines[0], c.fFirst) << c.fText;
        EXPECT_EQ(display.fLines[1], c.fSecond) << c.fText;
        EXPECT_EQ(display.fTextFlag, c.fFlag) << c.fText;
        EXPECT_EQ(display.fDisplayMode, 2);
    }

    // Device type 4 before firmware 168 has no card set-up.
    sStorageScene old(4, 167, 0);
    EXPECT_EQ(old.fDriver->WriteCardSetup(2, 0, 0, 0, "text"), -3);
    EXPECT_EQ(old.PageReads(0x2C), 0u);
}

TEST(QuellmarinHWStorage, PendingMessageIsTakenOnce)
{
    CCameraHW base;
    CStorageDriver driver(base);
    char text[8] = "unused";
    EXPECT_FALSE(driver.GetPendingMessage(text, sizeof text));
    EXPECT_STREQ(text, "unused");
    driver.AppendPendingMessage("read 1234567890");
    EXPECT_TRUE(driver.GetPendingMessage(text, sizeof text));
    EXPECT_STREQ(text, "read 12");
    EXPECT_FALSE(driver.GetPendingMessage(text, sizeof text));
}
