// The directory of a camera back's card: from FAT blocks written by StorageRecordsModel.py and
// read through a protocol object that answers the storage operations, from a device list of
// stand-in files and from the camera proxy's transfer buffer; finding, removing and purging
// images on the device, and the bad-sector file.
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "StorageFixtures.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A protocol object of a back with a card: it serves the FAT, the blocks of file records and
// records the deletes and attributes it is asked for.
class CStorageHW : public CCameraHW {
public:
    // A new object starts in mode 1, in which a directory reads the FAT as soon as it is
    // constructed. Tests that work with image records must switch to mode 2 before they construct
    // the directory.
    explicit CStorageHW(CCamera* camera) : CCameraHW(camera) { fConnectionMode = 1; }
    void SetConnectionMode(int32_t mode) { fConnectionMode = mode; }

    int32_t GetStorageFileCount(bool) override { return fFileCount; }
    int32_t GetDirectoryEntrySize() override { return fEntrySize; }
    // The offset of the path in an entry also decides the generation, so one fixture value sets
    // both and the two cannot disagree. The default of 20 answers false.
    bool IsZumkoGeneration() override { return fPathAt == 28; }
    const sStorageRecord* GetStorageInfo() override { return &fStorage; }
    // Selector 80 gives the whole FAT whatever the address is, and selector 62 gives the block
    // stored under the address. Any other selector, or an address with no block, ends in -2 with
    // the buffer untouched.
    int32_t ReadDataBlock(int32_t selector, void* buffer, int32_t length, uint8_t, uint32_t address) override
    {
        // A failure set by a test comes before the choice of source, so it hits reads of both
        // kinds.
        if (fReadStatus != 0)
            return fReadStatus;
        const std::vector<uint8_t>* source = nullptr;
        if (selector == 80)
            source = &fFAT;
        else if (selector == 62 && fBlocks.count(address))
            source = &fBlocks[address];
        if (!source)
            return -2;
        // Clearing first pads a fixture shorter than the request with zeros. The copy below takes
        // the smaller of the two sizes, so a longer fixture is cut and the buffer is not overrun.
        std::memset(buffer, 0, size_t(length));
        std::memcpy(buffer, source->data(), std::min(source->size(), size_t(length)));
        return 0;
    }
    // The call is only written down and fFAT stays as it was, so a list that gets shorter after a
    // delete does so by the directory's own work.
    void DeleteImage(int32_t first, int32_t second) override
    {
        fCalls.push_back("DeleteImage " + std::to_string(first) + " " + std::to_string(second));
    }
    // The count is of pairs, not of values: pair i lies at 2 * i and 2 * i + 1, so a count of 2
    // reads four values.
    void DeleteImages(const uint32_t* pairs, int32_t count) override
    {
        std::string call = "DeleteImages " + std::to_string(count);
        for (int32_t i = 0; i < count; ++i)
            call += " " + std::to_string(pairs[2 * i]) + "," + std::to_string(pairs[2 * i + 1]);
        fCalls.push_back(call);
    }
    void SetImageAttribute(int32_t index, int32_t value) override
    {
        fCalls.push_back("SetImageAttribute " + std::to_string(index) + " " + std::to_string(value));
    }

    int32_t fFileCount = 0;
    int32_t fEntrySize = 0;
    int32_t fPathAt = 20;
    int32_t fReadStatus = 0;
    std::vector<uint8_t> fFAT;
    // Keyed by block address, not by byte offset: a data location of 2 * 4096 is served from key
    // 2.
    std::map<uint32_t, std::vector<uint8_t>> fBlocks;
    sStorageRecord fStorage;
    // One text per call in the order received, so a comparison checks the arguments and the
    // sequence together.
    std::vector<std::string> fCalls;
};

class CStorageCamera : public CCamera {
public:
    CStorageCamera() { fHW = std::make_unique<CStorageHW>(this); }
    // The cast holds because the constructor puts a CStorageHW into fHW. After DropHW() there is
    // no object left to refer to, so this must not be called any more.
    CStorageHW& HW() { return static_cast<CStorageHW&>(*fHW); }
    void DropHW() { fHW.reset(); }
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// An ASSERT cannot be used in a function that returns a value, so a failed generator run is only
// reported here with its output. Each caller repeats the check with ASSERT_TRUE to stop its test.
const CStorageFixtures& Fixtures()
{
    const CStorageFixtures& fixtures = CStorageFixtures::Get();
    EXPECT_TRUE(fixtures.IsMade()) << fixtures.Output();
    return fixtures;
}

// Call this before constructing a directory in mode 1, since the constructor already reads. Count,
// entry size and path offset come from the same fixture as the bytes and must change together with
// them.
void ServeFAT(CStorageHW& hw, const CStorageFixtures& fixtures, const std::string& name)
{
    const sJsonValue& fat = fixtures.Expected()["fats"][name];
    hw.fFAT = fixtures.Block(name);
    hw.fFileCount = int32_t(fat["count"].Int());
    hw.fEntrySize = int32_t(fat["size"].Int());
    hw.fPathAt = int32_t(fat["path_at"].Int());
}

std::string BaseName(const std::string& path)
{
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole text is
    // returned.
    return path.substr(path.find_last_of('/') + 1);
}

// Gives the last folder only: "/DCIM/100BACK/A0001.KVW" is first cut to "/DCIM/100BACK" and then
// to "100BACK".
std::string FolderName(const std::string& path)
{
    const std::string folder = path.substr(0, path.find_last_of('/'));
    return folder.substr(folder.find_last_of('/') + 1);
}

void ExpectSameEntries(CX12_ImageDirectory& a, CX12_ImageDirectory& b)
{
    // A failed ASSERT leaves only this helper, not the calling test. It is needed here because the
    // loop uses the count of a as the limit for both directories.
    ASSERT_EQ(a.GetCount(), b.GetCount());
    for (int32_t i = 0; i < a.GetCount(); ++i)
        for (const bool withFolder : {false, true}) {
            const sStorageEntryInfo x = a.GetEntryInfo(i, withFolder);
            const sStorageEntryInfo y = b.GetEntryInfo(i, withFolder);
            // The comparison takes in every byte, including those after the name's closing zero,
            // so both directories must fill the whole structure alike.
            EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << i << " " << x.fName << " " << y.fName;
        }
}

}   // namespace

TEST(StorageDirectory, ListsTheImageFilesOfTheFAT)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    for (const auto& [name, fat] : fixtures.Expected()["fats"].fMembers) {
        SCOPED_TRACE(name);
        CStorageCamera camera;
        ServeFAT(camera.HW(), fixtures, name);
        // Capturing starts before the construction because that is where the FAT is read and its
        // messages are printed.
        testing::internal::CaptureStderr();
        CX12_ImageDirectory directory(&camera, "CARD-01");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), fat["messages"].fText);

        const sJsonValue& listed = fat["listed"];
        ASSERT_EQ(directory.GetCount(), int32_t(listed.fItems.size()));
        std::map<std::string, std::vector<int32_t>> folders;
        std::vector<std::string> firstOfFolder;
        for (int32_t i = 0; i < directory.GetCount(); ++i) {
            const sJsonValue& entry = listed[size_t(i)];
            const std::string path = entry["path"].fText;
            const sStorageEntryInfo info = directory.GetEntryInfo(i, false);
            // The id of a file entry is its position on the card, which can differ from the list
            // index i when the card holds entries that are not listed.
            EXPECT_EQ(info.fId, entry["position"].Int());
            EXPECT_EQ(info.fSize, entry["size"].Int());
            EXPECT_EQ(std::string(info.fName), BaseName(path));
            // The volume was named "CARD-01", but the names with folder begin with "CARD".
            EXPECT_EQ(std::string(directory.GetEntryInfo(i, true).fName), "CARD" + path);
            EXPECT_FALSE(directory.IsSkipped(i));
            // Getting i back for each file requires that no two files listed from one FAT share a
            // base name.
            EXPECT_EQ(directory.FindByName(BaseName(path).c_str()), i);
            EXPECT_EQ(directory.FindByName(("CARD" + path).c_str()), i);
            // The map sorts its folders by name, so the order in which they first appear is kept
            // separately. GetFolders() is compared with that order and gives the path of each
            // folder's first file.
            if (folders[FolderName(path)].empty())
                firstOfFolder.push_back(path);
            folders[FolderName(path)].push_back(i);
        }
        EXPECT_FALSE(directory.IsSkipped(directory.GetCount()));   // file entries are never skipped
        for (const auto& [folder, indices] : folders)
            EXPECT_EQ(directory.GetImagesInFolder(folder), indices) << folder;
        // Only the folder directly above a file counts, so the parent "DCIM" has no images of its
        // own.
        EXPECT_TRUE(directory.GetImagesInFolder("DCIM").empty());
        EXPECT_EQ(directory.GetFolders(), firstOfFolder);
        EXPECT_EQ(directory.FindByName("/DCIM/A0001.KVW"), -1);
        EXPECT_EQ(directory.GetEntryInfo(directory.GetCount(), false).fId, -1);

        // Found by the ids once they are known, else by the name or its stem.
        directory.SetImageIds(1, 0x11, 0x22);
        EXPECT_EQ(directory.FindImage(0x11, 0x22, nullptr), 1);
        // Both halves of the id must match, and a null name leaves nothing to fall back on.
        EXPECT_EQ(directory.FindImage(0x11, 0, nullptr), -1);
        EXPECT_EQ(directory.FindImage(0, 0, "A0001.RAW"), 0);
        // The ids 7 and 8 belong to no entry, so the name decides. Its extension differs from the
        // listed file's, and the stem "B0002" is enough.
        EXPECT_EQ(directory.FindImage(7, 8, "B0002.TIF"), 1);
        EXPECT_EQ(directory.FindImage(7, 8, "NONE.RAW"), -1);

        // The transfer buffer of the same entries lists the same.
        if (name == "fat_57_28") {
            // The buffer holds 32 bytes of volume name, a four-byte count at offset 32 and then,
            // from offset 36, entries of 64 bytes each.
            const std::vector<uint8_t> buffer = fixtures.Block("transfer");
            int32_t count = 0;
            std::memcpy(&count, buffer.data() + 32, 4);
            ASSERT_EQ(buffer.size(), size_t(CX12_ImageDirectory::kTransferHeaderBytes + 64 * count));
            std::vector<sStorageFileEntry> entries(static_cast<size_t>(count));
            std::memcpy(entries.data(), buffer.data() + 36, entries.size() * sizeof(sStorageFileEntry));
            CX12_ImageDirectory fromProxy;
            // A name that fills all 32 bytes has no closing zero of its own. Copying it into a
            // string supplies one, and c_str() ends a shorter name at its first zero.
            fromProxy.SetVolumeName(std::string(buffer.begin(), buffer.begin() + 32).c_str());
            fromProxy.SetEntries(count, entries.data());
            testing::internal::CaptureStderr();
            // A second directory is read for the comparison because the first one has been given
            // image ids above, which the proxy's entries do not have.
            CX12_ImageDirectory fresh(&camera, "CARD-01");
            testing::internal::GetCapturedStderr();
            ExpectSameEntries(fromProxy, fresh);
        }
    }
}

TEST(StorageDirectory, UpdateReadsOnlyThroughAProtocolObjectInModeOne)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    char volume[CX12_ImageDirectory::kVolumeNameLength + 1];

    CX12_ImageDirectory withoutCamera(nullptr, nullptr);
    EXPECT_EQ(withoutCamera.GetCount(), 0);
    withoutCamera.GetVolumeName(volume);
    EXPECT_STREQ(volume, "");

    CStorageCamera camera;
    ServeFAT(camera.HW(), fixtures, "fat_49_20");
    testing::internal::CaptureStderr();
    // The mode has to change before the next construction, as it is looked at during the read made
    // there.
    camera.HW().SetConnectionMode(2);
    CX12_ImageDirectory modeTwo(&camera, nullptr);
    EXPECT_EQ(modeTwo.GetCount(), 0);
    modeTwo.GetVolumeName(volume);
    EXPECT_STREQ(volume, "");
    camera.HW().SetConnectionMode(1);
    CX12_ImageDirectory named(&camera, nullptr);
    EXPECT_GT(named.GetCount(), 0);
    named.GetVolumeName(volume);
    // With no name passed in, the volume name is found by the read; in mode two it stayed empty.
    // It keeps its case here, while the names with folder show it in capitals.
    EXPECT_STREQ(volume, "MorvaneCF");
    EXPECT_STREQ(named.GetEntryInfo(0, true).fName, "MORVANECF/DCIM/100BACK/A0001.KVW");

    // A name with folder longer than its field keeps 39 characters and its zero.
    named.SetVolumeName(std::string(32, 'v').c_str());
    const sStorageEntryInfo info = named.GetEntryInfo(0, true);
    // The full text would be 32 + 23 = 55 characters, so what remains is the 32 capitals followed
    // by "/DCIM/1".
    EXPECT_EQ(std::string(info.fName), (std::string(32, 'V') + "/DCIM/100BACK/A0001.KVW").substr(0, 39));

    // A directory made from another takes its camera and reads again.
    CX12_ImageDirectory again(&named);
    EXPECT_EQ(again.GetCount(), named.GetCount());

    // With the protocol object gone, Update() must empty the list and not leave the earlier
    // entries standing.
    camera.DropHW();
    named.Update(0, true);
    EXPECT_EQ(named.GetCount(), 0);
    testing::internal::GetCapturedStderr();
}

TEST(StorageDirectory, AFailedFATReadListsNothing)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    CStorageCamera camera;
    ServeFAT(camera.HW(), fixtures, "fat_48_20");
    testing::internal::CaptureStderr();
    CX12_ImageDirectory directory(&camera, "CARD");
    ASSERT_GT(directory.GetCount(), 0);
    // Drops whatever the successful read logged, so that the single entry counted below belongs to
    // the failed one.
    TakeLogEntries();
    camera.HW().fReadStatus = -2;
    directory.Update(0, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(directory.GetCount(), 0);
    EXPECT_EQ(directory.GetEntryInfo(0, true).fId, -1);
    EXPECT_EQ(directory.FindByName("A0001.KVW"), -1);
    const std::vector<std::string> entries = TakeLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("UpdateFromFAT"), std::string::npos) << entries[0];
}

TEST(StorageDirectory, DeviceListOfStandInFiles)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    CFixtureFolder folder;
    // Six big-endian values: id low, id high, data location, a further value, first, length.
    const auto standIn = [&](const std::string& name, std::vector<uint32_t> values) {
        std::ofstream out(folder / name, std::ios::binary);
        for (const uint32_t value : values) {
            const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
            out.write(bytes, 4);
        }
        return folder / name;
    };
    // The location 2 * 4096 leads to block 2, where the name is served. First 100 plus length 900
    // gives the end of 1000 that is expected below, also as the size.
    const std::string image = standIn("a.img", {0x101, 0x202, 2 * 4096, 5, 100, 900});
    const std::string empty = standIn("b.img", {0x303, 0x404, 0, 5, 0, 10});
    // The list mixes both kinds of line ending, a tab between two keys, a file that does not exist
    // and a key other than NAME. Of the three names only the first ends up as an entry.
    std::ofstream(folder / "list.txt") << "DEVICE=77\tNAME=" << image << "\nNAME=" << (folder / "missing.img")
                                       << "\r\nNAME=" << empty << "\nOTHER=1\n";

    CStorageCamera camera;
    camera.HW().SetConnectionMode(2);
    camera.HW().fBlocks[2] = fixtures.Block("name_p");
    CX12_ImageDirectory directory(&camera, nullptr);
    directory.SetFileSpec(CFileSpec((folder / "list.txt").c_str()));
    directory.Update(0, true);
    ASSERT_EQ(directory.GetCount(), 1);
    EXPECT_EQ(directory.GetDevice(), 77);
    EXPECT_FALSE(directory.IsSkipped(0));
    // Index 1 is past the end. For image records that counts as skipped, unlike for file entries.
    EXPECT_TRUE(directory.IsSkipped(1));
    sStorageImageRecord record;
    ASSERT_TRUE(directory.GetRecord(0, record));
    EXPECT_EQ(record.fKind, 1);
    EXPECT_EQ(record.fPath, image);
    EXPECT_EQ(record.fIdLow, 0x101u);
    EXPECT_EQ(record.fIdHigh, 0x202u);
    EXPECT_EQ(record.fEnd, 1000);
    EXPECT_EQ(directory.FindImage(0x101, 0x202, nullptr), 0);

    // The names come from the card: nothing is listed until they are loaded.
    EXPECT_FALSE(directory.IsComplete());
    // The order of these calls matters: the first lookup finds nothing but leaves the names
    // loaded, and the same lookup then finds index 0.
    EXPECT_TRUE(directory.GetImagesInFolder("ABC12").empty());
    EXPECT_TRUE(directory.IsComplete());
    EXPECT_EQ(directory.GetImagesInFolder("ABC12"), std::vector<int32_t>{0});
    // The part of the name before its 'P' becomes the folder, while the name itself stays whole.
    EXPECT_STREQ(directory.GetEntryInfo(0, true).fName, "ABC12/ABC12P0034");
    EXPECT_STREQ(directory.GetEntryInfo(0, false).fName, "ABC12P0034");
    EXPECT_EQ(directory.GetEntryInfo(0, false).fSize, 1000);
    EXPECT_EQ(directory.GetFolders(), std::vector<std::string>{"ABC12/ABC12P0034"});
    EXPECT_NE(directory.NewForRecord(0), nullptr);

    // A name without a 'P' before its number goes under "IB".
    camera.HW().fBlocks[2] = fixtures.Block("name_ib");
    directory.Update(0, true);
    EXPECT_STREQ(directory.GetEntryInfo(0, true).fName, "IB/IMG0042");

    // A list that cannot be opened changes nothing.
    directory.SetFileSpec(CFileSpec((folder / "none.txt").c_str()));
    directory.Update(0, false);
    // The entry listed before is gone: the count falls from 1 to 0.
    EXPECT_EQ(directory.GetCount(), 0);
    EXPECT_FALSE(std::ifstream(folder / "none.txt").good());   // and is not made
}

TEST(StorageDirectory, RemovesAndPurgesOnTheDevice)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    CStorageCamera camera;
    ServeFAT(camera.HW(), fixtures, "fat_49_20");
    testing::internal::CaptureStderr();
    CX12_ImageDirectory files(&camera, "CARD");
    testing::internal::GetCapturedStderr();
    const int32_t count = files.GetCount();
    const std::string second = files.GetEntryInfo(1, false).fName;
    // The higher index goes first so that index 0 still means the first file in the next call.
    files.RemoveImage(1, false);
    files.RemoveImage(0, true);            // marking is for image records; a file entry goes
    files.RemoveImage(count, false);       // past the end: nothing
    files.SetImageAttribute(0, 5);
    EXPECT_EQ(files.GetCount(), count - 2);
    EXPECT_EQ(files.FindByName(second.c_str()), -1);
    // The back is told each file's place on the card, not its place in the list: the first file
    // left in the list stands at place 8 of the card, two places lower once the two files before
    // it are deleted.
    EXPECT_EQ(camera.HW().fCalls,
              std::vector<std::string>({"DeleteImage 1 0", "DeleteImage 0 0", "SetImageAttribute 6 5"}));
    files.PurgeMarkedImages();             // no records: nothing
    EXPECT_EQ(camera.HW().fCalls.size(), 3u);

    // Image records: 45, the last sharing its id with the one before.
    camera.HW().fCalls.clear();
    camera.HW().SetConnectionMode(2);
    CX12_ImageDirectory records(&camera, nullptr);
    // Index i gets the ids i + 1 and 1000 + i, and the return value is the index of the new
    // record. The later expectations are worked out from this rule.
    for (uint32_t i = 0; i < 44; ++i)
        EXPECT_EQ(records.AddImage(i + 1, 1000 + i), int32_t(i));
    // Index 44 repeats the ids of index 43, which are 44 and 1043. Deleting by id through either
    // one would take away the image that the other still stands for.
    records.AddImage(44, 1043);
    records.RemoveImage(44, false);        // another record has the same id: nothing
    records.RemoveImage(43, true);         // nor marked
    EXPECT_EQ(records.GetCount(), 45);
    EXPECT_TRUE(camera.HW().fCalls.empty());
    // Index 42 has the unshared ids 43 and 1042, so it is deleted at once and the two records
    // sharing an id move down to 42 and 43.
    records.RemoveImage(42, false);
    EXPECT_EQ(camera.HW().fCalls, std::vector<std::string>({"DeleteImage 43 1042"}));
    ASSERT_EQ(records.GetCount(), 44);

    camera.HW().fCalls.clear();
    // Marking sends nothing and moves no record, so a rising index is correct here; an immediate
    // removal would shift the rest at each step.
    for (int32_t i = 0; i < 40; ++i)
        records.RemoveImage(i, true);
    records.PurgeMarkedImages();
    // A call carries at most 32 pairs, so the 40 marked images go out as 32 and then 8.
    ASSERT_EQ(camera.HW().fCalls.size(), 2u);
    std::string first = "DeleteImages 32";
    for (uint32_t i = 0; i < 32; ++i)
        first += " " + std::to_string(i + 1) + "," + std::to_string(1000 + i);
    std::string rest = "DeleteImages 8";
    for (uint32_t i = 32; i < 40; ++i)
        rest += " " + std::to_string(i + 1) + "," + std::to_string(1000 + i);
    EXPECT_EQ(camera.HW().fCalls[0], first);
    EXPECT_EQ(camera.HW().fCalls[1], rest);
    std::vector<uint32_t> kept;
    for (int32_t i = 0; i < records.GetCount(); ++i) {
        sStorageImageRecord record;
        ASSERT_TRUE(records.GetRecord(i, record));
        kept.push_back(record.fIdLow);
    }
    // Of the 44 records the 40 marked ones are gone. The pair with the shared id was never marked,
    // so both are still there.
    EXPECT_EQ(kept, std::vector<uint32_t>({41, 42, 44, 44}));
}

TEST(StorageDirectory, BadSectorFileBesideTheCalibration)
{
    CFixtureFolder folder;
    CStorageCamera camera;
    camera.HW().SetConnectionMode(2);
    // The specification is that of the folder itself, and BadSectors.txt is made inside it.
    camera.SetCalibrationFileSpec(CFileSpec(folder.Path().c_str()));
    CX12_ImageDirectory directory(&camera, nullptr);
    directory.AddBadSectors(100, 1);
    directory.AddBadSectors(200, 5);
    std::ifstream in(folder / "BadSectors.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, " 100\n 200-205\n");
    struct sCase {
        int32_t fFirst, fCount;
        bool fFound;
    };
    // The cases test the edges of the ranges: ten sectors from 190 end at 199 and miss, eleven
    // reach 200 and hit, and 206 lies just past the written range.
    for (const sCase& c : {sCase{203, 1, true}, sCase{206, 4, false}, sCase{100, 1, true}, sCase{99, 1, false},
                           sCase{190, 10, false}, sCase{190, 11, true}})
        EXPECT_EQ(directory.HasBadSectors(c.fFirst, c.fCount), c.fFound) << c.fFirst << " " << c.fCount;
    // A byte above 127 ends the reading.
    std::ofstream(folder / "BadSectors.txt", std::ios::app | std::ios::binary) << "\x80 300\n";
    EXPECT_FALSE(directory.HasBadSectors(300, 1));
    EXPECT_TRUE(directory.HasBadSectors(204, 1));

    // Without a calibration folder nothing is written and nothing is found.
    CStorageCamera bare;
    bare.HW().SetConnectionMode(2);
    CX12_ImageDirectory none(&bare, nullptr);
    none.AddBadSectors(5, 1);
    EXPECT_FALSE(none.HasBadSectors(5, 1));
    // A directory without a camera has no calibration folder to look in either, and it must answer
    // false as well.
    EXPECT_FALSE(CX12_ImageDirectory().HasBadSectors(5, 1));
}
