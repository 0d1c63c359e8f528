// The transfer's read planning over the image records of a camera back's storage (runs of
// neighbouring allocation units, walked forward), the bad-sector report, and the test for a
// complete multi-shot group against the record blocks of the simulated back's card.
#include "../Device/DriverTestSupport.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "USimStorageRecords.h"
#include "UX12Transfer.h"
#include "UX12_ImageData.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kUnit = 4096;

// A protocol object whose storage record the test fills; it reads nothing.
class CPlanHW : public CCameraHW {
public:
    explicit CPlanHW(CCamera* camera) : CCameraHW(camera) { fConnectionMode = 2; }
    const sStorageRecord* GetStorageInfo() override { return &fStorage; }
    sStorageRecord fStorage;
};

class CPlanCamera : public CCamera {
public:
    CPlanCamera() { fHW = std::make_unique<CPlanHW>(this); }
    CPlanHW& HW() { return static_cast<CPlanHW&>(*fHW); }
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

struct sListedImage {
    uint32_t fIdLow = 0, fIdHigh = 0, fLocation = 0;
    int32_t fValue = 0;
};

// A device list of stand-in files, one per image: six big-endian values each (id low, id high,
// data location, further value, first, length).
std::string WriteDeviceList(const CFixtureFolder& folder, const std::vector<sListedImage>& images)
{
    std::ofstream list(folder / "list.txt");
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string name = folder / ("image" + std::to_string(i) + ".img");
        std::ofstream out(name, std::ios::binary);
        const sListedImage& image = images[i];
        for (const uint32_t value : {image.fIdLow, image.fIdHigh, image.fLocation, uint32_t(image.fValue), 0u, 100u}) {
            const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
            out.write(bytes, 4);
        }
        list << "NAME=" << name << "\n";
    }
    return folder / "list.txt";
}

// Images at these allocation units, their further values 100 + the unit.
std::vector<sListedImage> ImagesAtUnits(const std::vector<uint32_t>& units)
{
    std::vector<sListedImage> images;
    for (const uint32_t unit : units)
        images.push_back({unit, 7, unit * kUnit, int32_t(100 + unit)});
    return images;
}

// The camera's storage directory in its record form, read from a device list.
struct sPlanStorage {
    explicit sPlanStorage(const std::vector<sListedImage>& images)
    {
        fCamera.HW().fStorage.fAllocationUnit = kUnit;
        fCamera.SetCalibrationFileSpec(CFileSpec(fFolder.Path().c_str()));
        fDirectory = std::make_unique<CX12_ImageDirectory>(&fCamera, nullptr);
        fDirectory->SetFileSpec(CFileSpec(WriteDeviceList(fFolder, images).c_str()));
        fDirectory->Update(0, true);
        fCamera.HW().fStorage.fDirectory = fDirectory.get();
    }
    ~sPlanStorage() { fCamera.HW().fStorage.fDirectory = nullptr; }
    std::string BadSectors() const
    {
        std::ifstream in(fFolder / "BadSectors.txt", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    CInstalledDebugManager<> fManager;
    CInstalledStreamFactory fFactory;
    CFixtureFolder fFolder;
    CPlanCamera fCamera;
    std::unique_ptr<CX12_ImageDirectory> fDirectory;
};

std::vector<sStorageImageRecord> RecordsAtUnits(const std::vector<uint32_t>& units)
{
    std::vector<sStorageImageRecord> records(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        records[i].fDataLocation = int32_t(units[i] * kUnit);
        records[i].fValue = int32_t(100 + i);
    }
    return records;
}

}   // namespace

TEST(X12ReadPlan, ARunGathersTheBlocksWithinTheMaximumLength)
{
    CInstalledDebugManager<> manager;
    CPlanCamera camera;
    camera.HW().fStorage.fAllocationUnit = kUnit;
    struct sCase {
        const char* fWhat;
        std::vector<uint32_t> fUnits;   // of the records, in array order
        int32_t fMaxRun;
        uint32_t fMask;
        uint32_t fLengthUnits;
        uint32_t fLastUnit;             // the last position afterwards
        int32_t fFirstValue;
    };
    const sCase cases[] = {
        {"start and start + 3", {1, 4}, 32, 0x90000000u, 4, 4, 100},
        {"a unit no record starts in stays clear", {4, 1, 2}, 4, 0xD0000000u, 4, 4, 101},
        {"the block at the maximum length ends it", {1, 5, 4}, 4, 0x90000000u, 4, 4, 100},
        {"a maximum of 1 takes one block", {1, 2, 3}, 1, 0x80000000u, 1, 1, 100},
        {"a maximum of 0 takes one block", {1, 2}, 0, 0x80000000u, 1, 1, 100},
        {"equal locations: the first in the array starts", {3, 1, 1}, 32, 0xA0000000u, 3, 3, 101},
        // A run whose first unit is not below the count takes its first block alone.
        {"a start unit at the count", {2, 3}, 32, 0x80000000u, 1, 2, 100},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CX12Transfer transfer(&camera);
        transfer.SetMaxRunLength(c.fMaxRun);
        const std::vector<sStorageImageRecord> records = RecordsAtUnits(c.fUnits);
        uint32_t length = 0, mask = 0;
        int32_t first = 0;
        ASSERT_TRUE(transfer.CollectBlockRun(length, mask, &first, records.data(), int32_t(records.size())));
        EXPECT_EQ(mask, c.fMask);
        EXPECT_EQ(length, c.fLengthUnits * kUnit);
        EXPECT_EQ(transfer.GetLastPosition(), c.fLastUnit * kUnit);
        EXPECT_EQ(first, c.fFirstValue);
    }

    // Nothing beyond the last position: false, mask 0, the length and the position kept.
    CX12Transfer transfer(&camera);
    const std::vector<sStorageImageRecord> records = RecordsAtUnits({1, 2});
    uint32_t length = 0, mask = 0;
    ASSERT_TRUE(transfer.CollectBlockRun(length, mask, nullptr, records.data(), 2));
    length = 777;
    mask = 5;
    EXPECT_FALSE(transfer.CollectBlockRun(length, mask, nullptr, records.data(), 2));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(length, 777u);
    EXPECT_EQ(transfer.GetLastPosition(), 2 * kUnit);
    EXPECT_FALSE(transfer.CollectBlockRun(length, mask, nullptr, nullptr, 2));

    // Without a camera, or with a storage record without an allocation unit, no run.
    CX12Transfer bare(static_cast<CCamera*>(nullptr));
    mask = 5;
    EXPECT_FALSE(bare.CollectBlockRun(length, mask, nullptr, records.data(), 2));
    EXPECT_EQ(mask, 0u);
    camera.HW().fStorage.fAllocationUnit = 0;
    CX12Transfer noUnit(&camera);
    EXPECT_FALSE(noUnit.CollectBlockRun(length, mask, nullptr, records.data(), 2));
    EXPECT_EQ(length, 777u);
}

TEST(X12ReadPlan, RepeatedPlanningWalksTheWholeStorageForward)
{
    // Listed out of order; the runs come in the order of the units.
    sPlanStorage storage(ImagesAtUnits({9, 2, 40, 1, 5, 12, 4, 6}));
    ASSERT_EQ(storage.fDirectory->GetCount(), 8);
    CX12Transfer transfer(&storage.fCamera);
    transfer.SetMaxRunLength(4);
    struct sRun {
        uint32_t fStartUnit, fMask, fLengthUnits;
    };
    // Units 1, 2 and 4 (5 is four units on); 5 and 6; then runs that start at or beyond the
    // count (8) take their first block alone.
    const sRun expected[] = {{1, 0xD0000000u, 4}, {5, 0xC0000000u, 2}, {9, 0x80000000u, 1},
                             {12, 0x80000000u, 1}, {40, 0x80000000u, 1}};
    for (const sRun& run : expected) {
        SCOPED_TRACE(run.fStartUnit);
        uint32_t length = 0;
        ASSERT_TRUE(transfer.PlanNextRun(length));
        EXPECT_EQ(transfer.GetRunStartUnit(), int32_t(run.fStartUnit));
        EXPECT_EQ(transfer.GetBlockMask(transfer.GetReadSlot()), run.fMask);
        EXPECT_EQ(transfer.GetFirstValue(transfer.GetReadSlot()), int32_t(100 + run.fStartUnit));
        EXPECT_EQ(length, run.fLengthUnits * kUnit);
    }
    for (int32_t again = 0; again < 2; ++again) {
        uint32_t length = 3;
        EXPECT_FALSE(transfer.PlanNextRun(length));
        EXPECT_EQ(length, 3u);
        EXPECT_EQ(transfer.GetBlockMask(transfer.GetReadSlot()), 0u);
        EXPECT_EQ(transfer.GetLastPosition(), 40 * kUnit);
    }
}

TEST(X12ReadPlan, PlanningForChosenImagesLooksAtThoseRecordsOnly)
{
    sPlanStorage storage(ImagesAtUnits({1, 2, 3, 4}));
    struct sCase {
        const char* fWhat;
        std::vector<uint32_t> fIndices;
        bool fPlanned;
        uint32_t fMask;
        int32_t fFirstValue;
    };
    const sCase cases[] = {
        {"no images", {}, false, 0, 0},
        {"only indices at or past the count", {4, 99, 0xFFFFFFFFu}, false, 0, 0},
        // Units 1 and 4: the records between them are not looked at.
        {"images 3 and 0", {3, 0, 4}, true, 0x90000000u, 101},
        {"image 2 alone", {2}, true, 0x80000000u, 103},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CX12Transfer transfer(&storage.fCamera);
        uint32_t length = 0;
        EXPECT_EQ(transfer.PlanRunForImages(length, c.fIndices), c.fPlanned);
        EXPECT_EQ(transfer.GetBlockMask(0), c.fMask);
        if (c.fPlanned)
            EXPECT_EQ(transfer.GetFirstValue(0), c.fFirstValue);
    }
}

TEST(X12ReadPlan, BadBlocksGoToTheBadSectorFile)
{
    sPlanStorage storage(ImagesAtUnits({1}));
    CX12Transfer transfer(&storage.fCamera);
    transfer.ReportBadBlocks(10, 100);     // under a sector: a run of count 0, one sector
    transfer.ReportBadBlocks(3, 4096);     // eight sectors
    transfer.ReportBadBlocks(2, 1023);     // one sector
    EXPECT_EQ(storage.BadSectors(), " 40960\n 12288-12296\n 8192\n");
    EXPECT_TRUE(storage.fDirectory->HasBadSectors(12290, 1));

    // Without a directory, or without a camera, nothing is written.
    storage.fCamera.HW().fStorage.fDirectory = nullptr;
    transfer.ReportBadBlocks(20, 4096);
    CX12Transfer(static_cast<CCamera*>(nullptr)).ReportBadBlocks(20, 4096);
    EXPECT_EQ(storage.BadSectors(), " 40960\n 12288-12296\n 8192\n");
}

namespace {

constexpr uint32_t kSerial = 5150;   // not a series-3 back

// The first-generation driver attached to the simulated back, with the back's storage record and
// a directory of the card's image records read from a device list.
struct sSimCard {
    sSimCard() : fSim(Config())
    {
        fDriver = InstallDriver<CAttachableQuellmarinHW>(fCamera, fHw);
        fDriver->Attach(1, 200);
        fDriver->ReadLogicalDisk(nullptr, false);
        fSim.Clock().Advance(1000);
    }
    static sSimBackConfig Config()
    {
        sSimBackConfig config;
        config.fSystemStatusPage = false;
        return config;
    }
    CSimStorageRecords& Records() { return fSim.Back().StorageRecords(); }
    // Places the records' blocks on the card and lists them (plus `more`) in the directory.
    CX12_ImageDirectory* List(const std::vector<sSimImageRecord>& records, const std::vector<sListedImage>& more = {})
    {
        std::vector<sListedImage> images;
        for (const sSimImageRecord& record : records) {
            Records().Place(record);
            images.push_back({record.fImageId, record.fBackSerial, record.fDataLocation, 0});
        }
        images.insert(images.end(), more.begin(), more.end());
        CX12_ImageDirectory* directory = fDriver->GetImageDirectory();
        if (!directory)
            return nullptr;
        directory->SetFileSpec(CFileSpec(WriteDeviceList(fFolder, images).c_str()));
        directory->Update(0, true);
        Records().Clear();
        for (const sSimImageRecord& record : records)
            Records().Place(record);
        return directory;
    }
    // The first shot's record as the storage directory's reader decodes it.
    static CX12_ImageData FirstShot(const sSimImageRecord& record)
    {
        const std::vector<uint8_t> block = CSimStorageRecords::Encode(record);
        CX12_ImageData image;
        EXPECT_TRUE(image.Unpack(block.data(), uint32_t(block.size()), false));
        return image;
    }

    CInstalledDebugManager<> fManager;
    CInstalledStreamFactory fFactory;
    sDefaultPreferences fPreferences;
    CFixtureFolder fFolder;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CAttachableQuellmarinHW* fDriver = nullptr;
};

}   // namespace

TEST(X12MultiShot, CompleteGroupsOnTheSimulatedCard)
{
    for (const uint32_t shots : {4u, 16u}) {
        SCOPED_TRACE(shots);
        sSimCard card;
        const std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(shots, 300, kSerial, 5, 16);
        ASSERT_NE(card.List(group), nullptr);
        CX12Transfer transfer(&card.fCamera);
        EXPECT_TRUE(transfer.IsCompleteMultiShot(card.FirstShot(group[0])));
        // Only the last shot's record is read, at its allocation unit.
        EXPECT_EQ(card.Records().ReadUnits(), std::vector<uint32_t>{5 + (shots - 1) * 16});
    }
}

TEST(X12MultiShot, GroupsThatAreNotComplete)
{
    // Single captures and six-shot groups are no group here: nothing is read.
    for (const uint8_t sequence : {uint8_t(1), uint8_t(8), uint8_t(0)}) {
        sSimCard card;
        std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
        ASSERT_NE(card.List(group), nullptr);
        CX12_ImageData first = card.FirstShot(group[0]);
        first.SetSequence(sequence);
        CX12Transfer transfer(&card.fCamera);
        EXPECT_FALSE(transfer.IsCompleteMultiShot(first)) << int(sequence);
        EXPECT_TRUE(card.Records().ReadUnits().empty());
    }

    struct sCase {
        const char* fWhat;
        std::function<void(std::vector<sSimImageRecord>&)> fChange;
    };
    const sCase cases[] = {
        {"a shot missing", [](std::vector<sSimImageRecord>& g) { g.erase(g.begin() + 2); }},
        {"the last shot's index is not shots - 1", [](std::vector<sSimImageRecord>& g) { g[3].fShotIndex = 2; }},
        {"the last shot's record is of another kind", [](std::vector<sSimImageRecord>& g) { g[3].fPreviewKind = 7; }},
        {"the last shot's preview does not fit the read",
         [](std::vector<sSimImageRecord>& g) {
             g[3].fPreviewWidth = 4000;
             g[3].fPreviewHeight = 3000;
             g[3].fPreview.assign(70000, 1);
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSimCard card;
        std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
        const CX12_ImageData first = card.FirstShot(group[0]);
        c.fChange(group);
        ASSERT_NE(card.List(group), nullptr);
        CX12Transfer transfer(&card.fCamera);
        EXPECT_FALSE(transfer.IsCompleteMultiShot(first));
    }

    // The last shot's block cannot be read: the group is not taken as closed.
    sSimCard card;
    const std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
    ASSERT_NE(card.List(group), nullptr);
    card.Records().FailReadsAt(5 + 3 * 4);
    CX12Transfer transfer(&card.fCamera);
    EXPECT_FALSE(transfer.IsCompleteMultiShot(card.FirstShot(group[0])));
    // Without a camera nothing is asked.
    CX12Transfer bare(static_cast<CCamera*>(nullptr));
    EXPECT_FALSE(bare.IsCompleteMultiShot(card.FirstShot(group[0])));
}

TEST(X12MultiShot, RecordsOutsideTheGroupAreIgnored)
{
    sSimCard card;
    std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
    const CX12_ImageData first = card.FirstShot(group[0]);
    const sSimImageRecord last = group[3];
    group.pop_back();
    // What would close the group if it counted: the last id on another back, and ids at or below
    // the first with a block that decodes as a closing shot.
    sSimImageRecord otherBack = last;
    otherBack.fBackSerial = kSerial + 1;
    otherBack.fDataLocation = 40 * kUnit;
    sSimImageRecord atFirst = last;
    atFirst.fImageId = 300;
    atFirst.fDataLocation = 44 * kUnit;
    sSimImageRecord below = last;
    below.fImageId = 299;
    below.fDataLocation = 48 * kUnit;
    group.insert(group.end(), {otherBack, atFirst, below});
    CX12_ImageDirectory* directory = card.List(group);
    ASSERT_NE(directory, nullptr);
    // The last id with data location 0.
    ASSERT_GE(directory->AddImage(303, kSerial), 0);
    CX12Transfer transfer(&card.fCamera);
    EXPECT_FALSE(transfer.IsCompleteMultiShot(first));
    EXPECT_TRUE(card.Records().ReadUnits().empty());
}

TEST(X12MultiShot, EveryRecordOfTheLastIdIsReadAndTheLastThatDecodesDecides)
{
    struct sCase {
        const char* fWhat;
        std::vector<int32_t> fLastShots;   // per record of the last id: its shot index, -1 no record, -2 unreadable
        bool fComplete;
    };
    const sCase cases[] = {
        {"closed, then a block that does not decode", {3, -1}, true},
        {"not closed, then closed", {1, 3}, true},
        {"closed, then not closed", {3, 1}, false},
        {"closed, then unreadable", {3, -2}, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSimCard card;
        std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
        const CX12_ImageData first = card.FirstShot(group[0]);
        const sSimImageRecord last = group[3];
        group.pop_back();
        std::vector<uint32_t> units;
        std::vector<sListedImage> garbage;
        std::vector<uint32_t> failing;
        for (size_t i = 0; i < c.fLastShots.size(); ++i) {
            sSimImageRecord shot = last;
            shot.fDataLocation = uint32_t(60 + 8 * i) * kUnit;
            units.push_back(60 + 8 * uint32_t(i));
            if (c.fLastShots[i] >= 0) {
                shot.fShotIndex = uint8_t(c.fLastShots[i]);
                group.push_back(shot);
            } else {
                garbage.push_back({shot.fImageId, kSerial, shot.fDataLocation, 0});
                if (c.fLastShots[i] == -2)
                    failing.push_back(units.back());
            }
        }
        ASSERT_NE(card.List(group, garbage), nullptr);
        for (const sListedImage& image : garbage)
            card.Records().PlaceBlock(image.fLocation / kUnit, std::vector<uint8_t>(600, 0xA5));
        for (const uint32_t unit : failing)
            card.Records().FailReadsAt(unit);
        CX12Transfer transfer(&card.fCamera);
        EXPECT_EQ(transfer.IsCompleteMultiShot(first), c.fComplete);
        std::vector<uint32_t> read = card.Records().ReadUnits();
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, units);
    }
}

TEST(X12MultiShot, HostileRecordsAndLocations)
{
    sSimCard card;
    std::vector<sSimImageRecord> group = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
    const CX12_ImageData first = card.FirstShot(group[0]);
    // Records that point far past the card, and one at the largest location.
    const std::vector<sListedImage> far = {{301, kSerial, 0x7FFFF000u, 0}, {302, kSerial, 0xFFFFF000u, 0},
                                           {303, kSerial, 0x7FFFFFFFu, 0}};
    group.resize(1);
    ASSERT_NE(card.List(group, far), nullptr);
    CX12Transfer transfer(&card.fCamera);
    EXPECT_FALSE(transfer.IsCompleteMultiShot(first));
    uint32_t length = 0;
    int32_t runs = 0;
    while (transfer.PlanNextRun(length) && runs < 100)
        ++runs;
    EXPECT_EQ(runs, 3);   // 0xFFFFF000 reads as negative: the directory leaves it out

    // The last shot's block mutated at random: the group counts as closed only when the block
    // still decodes with the last shot's index.
    sSimCard mutated;
    std::vector<sSimImageRecord> shots = CSimStorageRecords::MakeGroup(4, 300, kSerial, 5, 4);
    ASSERT_NE(mutated.List(shots), nullptr);
    const std::vector<uint8_t> original = CSimStorageRecords::Encode(shots[3]);
    std::mt19937 random(155);
    for (int32_t round = 0; round < 150; ++round) {
        std::vector<uint8_t> block = original;
        const int32_t flips = 1 + int32_t(random() % 8);
        for (int32_t i = 0; i < flips; ++i)
            block[random() % 320] = uint8_t(random());
        mutated.Records().PlaceBlock(shots[3].fDataLocation / kUnit, block);
        CX12Transfer check(&mutated.fCamera);
        const bool complete = check.IsCompleteMultiShot(first);
        block.resize(65536, 0);
        CX12_ImageData image;
        const bool decodes = image.Unpack(block.data(), uint32_t(block.size()), false);
        EXPECT_EQ(complete, decodes && image.GetShotIndex() == 3) << round;
    }
}
