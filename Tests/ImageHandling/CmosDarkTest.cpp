/*
 * Builds small dark-calibration files in memory and checks what the loader makes of them.
 * MakeDarkFile turns a set of parameters into bytes; Load feeds them through a memory stream into
 * an sCmosDark record, and other tests write the same kind of file to the installed manager's
 * folder and load it by serial number. Expected values are either worked out by hand from the
 * codes put in, or taken from a fresh stream load of the same bytes, which serves as the reference
 * for loads from the folder. Refused loads are checked too: they must leave the caller's row
 * length as it was.
 */
#include "InstalledDebugManager.h"
#include "MemoryFileStream.h"
#include "NumpyReference.h"
#include "UCmosDark.h"
#include "UDarkFileWriter.h"
#include "URawDefectKernels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Outcome of one Load call. The row length starts at 1234, a marker value, so a test can tell that
// a refused load did not write to it.
struct sLoaded {
    bool fOk = false;
    uint16_t fRowLength = 1234;
};

// The parameter order differs from the loader's: here seconds come first and iso100 last, while
// the loader takes iso100, gain, scale, seconds. Gain, scale and seconds are plain doubles, so a
// swapped pair would compile unnoticed. The defaults describe a one-second ISO 200 capture at gain
// 1.
sLoaded Load(sCmosDark& record, const std::vector<uint8_t>& bytes, double seconds = 1.0, double gain = 1.0,
             double scale = 0.1, bool iso100 = false)
{
    CMemoryFileStream stream(false, bytes);
    sLoaded loaded;
    loaded.fOk = LoadCmosDarkCalibration(record, stream, loaded.fRowLength, iso100, gain, scale, seconds);
    return loaded;
}

// The (column, flags) entries of one row of a loaded list.
std::vector<uint16_t> RowEntries(const sCmosDark& record, int32_t row)
{
    // The list has no index, so the walk starts at row 0. A row record is two words, the second
    // being its entry count, followed by two words an entry. For row 5 of the small map file, rows
    // 0 to 4 are empty, so the walk stops at word 10, finds a count of 1 in word 11 and returns
    // words 12 and 13. Nothing checks the bounds: the record must be loaded and the row must exist
    // in it.
    size_t at = 0;
    for (int32_t r = 0; r < row; ++r)
        at += 2 + 2 * size_t(record.fBlemishList[at + 1]);
    const size_t count = record.fBlemishList[at + 1];
    return {record.fBlemishList.begin() + long(at + 2), record.fBlemishList.begin() + long(at + 2 + 2 * count)};
}

// Baseline that the tests copy and then alter. The non-zero codes sit at different pixels, 5 and 6
// for gain, 7 for offset and 8 for dark current, so a plane read from another plane's place shows
// up as a wrong value.
sDarkFileParameters SmallMapFile()
{
    sDarkFileParameters p;
    p.fWidth = 64;
    p.fRows = 100;
    const size_t pixels = 64 * 100;
    p.fGainCodes.assign(pixels, 0);
    p.fOffsetCodes.assign(pixels, 0);
    p.fDarkCurrentCodes.assign(pixels, 0);
    p.fGainCodes[5] = 3;
    p.fGainCodes[6] = -2;
    p.fOffsetCodes[7] = -9;
    p.fDarkCurrentCodes[8] = 11;
    // The two block tables hold different constants, so a single element tells which of them was
    // loaded.
    p.fBlockTable200.assign(2094 * 1576, 1);
    p.fBlockTable100.assign(2094 * 1576, 2);
    // The outer level is one list per exposure entry, the inner one its {row, column, flags}
    // triples. The first list touches only row 5 and the second only row 7, which lets a test see
    // from the rows which list was taken.
    p.fBlemishes = {{{5, 10, 0x42}}, {{7, 20, 0x18}, {7, 30, 0x400}}};
    return p;
}

}  // namespace

TEST(CmosDarkFile, MapModeLoadsPlanesListsAndExposureEntry)
{
    const sDarkFileParameters p = SmallMapFile();
    const std::vector<uint8_t> bytes = MakeDarkFile(p);
    sCmosDark record;
    const sLoaded loaded = Load(record, bytes, 0.5);
    ASSERT_TRUE(loaded.fOk);
    EXPECT_EQ(loaded.fRowLength, 8448);
    EXPECT_FALSE(record.fProfileMode);
    EXPECT_EQ(record.fWidth, 64);
    EXPECT_EQ(record.fRows, 100);
    EXPECT_EQ(record.fReferenceLevel, 400);
    EXPECT_EQ(record.fBlockTableWidth, 2094);
    EXPECT_EQ(record.fBlockSize, 4);
    // A gain code of 0 maps to 0x8000 and each step adds 64, so 3 becomes 0x80C0 and -2 becomes
    // 0x7F80. Offset and dark-current codes are kept as they are.
    EXPECT_EQ(record.fGainMap[5], 0x8000 + 3 * 64);
    EXPECT_EQ(record.fGainMap[6], 0x8000 - 2 * 64);
    EXPECT_EQ(record.fGainMap[0], 0x8000);
    EXPECT_EQ(record.fOffsetMap[7], -9);
    EXPECT_EQ(record.fDarkCurrentMap[8], 11);
    EXPECT_EQ(record.fBlockTable[0], 1);                        // the base ISO 200 table
    // Exactly the N row records: 2 words a row plus the entries.
    EXPECT_EQ(record.fBlemishList.size(), size_t(2 * 100 + 2));
    EXPECT_EQ(RowEntries(record, 5), (std::vector<uint16_t>{10, 0x42}));

    sCmosDark iso100;
    ASSERT_TRUE(Load(iso100, bytes, 0.5, 1.0, 0.1, true).fOk);
    EXPECT_EQ(iso100.fBlockTable[0], 2);

    // Entries of 1000 and 5000 ms: the entry with the largest time below the exposure, or entry 0.
    const struct {
        double fSeconds;
        int32_t fEntry;
    } cases[] = {{0.1, 0}, {0.5, 0}, {1.0, 0}, {3.0, 0}, {5.0, 0}, {8.0, 1}, {100.0, 1}};
    // A new record for each exposure keeps a list from an earlier pass out of the check.
    for (const auto& c : cases) {
        sCmosDark r;
        ASSERT_TRUE(Load(r, bytes, c.fSeconds).fOk);
        // Only the second list has entries in row 7, so an empty row means entry 0. At 5.0 s the
        // second entry's 5000 ms is equal to the exposure, not below it, so entry 0 still applies;
        // at 8.0 s entry 1 does.
        const std::vector<uint16_t> row7 = RowEntries(r, 7);
        EXPECT_EQ(row7.empty() ? 0 : 1, c.fEntry) << c.fSeconds;
        if (c.fEntry == 1) {
            EXPECT_EQ(row7, (std::vector<uint16_t>{20, 0x18, 30, 0x400}));
        }
    }
}

TEST(CmosDarkFile, RelativeOffsetsAreTakenFromTheDescriptor)
{
    sDarkFileParameters p = SmallMapFile();
    p.fRelativeOffsets = true;
    p.fDescriptorOffset = 2048;
    sDarkFileLayout layout;
    const std::vector<uint8_t> bytes = MakeDarkFile(p, &layout);
    // The plane starts 64 bytes after the descriptor at 2048. The assertion on the absolute
    // position comes first because the stored byte checked next means something only if the plane
    // really lies there.
    ASSERT_EQ(layout.fGainPlane, 2112u);
    EXPECT_EQ(bytes[2048 + 8], 64);                             // stored relative to the descriptor
    sCmosDark record;
    ASSERT_TRUE(Load(record, bytes).fOk);
    EXPECT_EQ(record.fGainMap[5], 0x8000 + 3 * 64);
    EXPECT_EQ(record.fOffsetMap[7], -9);
    EXPECT_EQ(record.fDarkCurrentMap[8], 11);
}

TEST(CmosDarkFile, SelectorAndKindChooseTheMode)
{
    // Kind 1 gives map mode for selectors 100 to 255, both ends included; 99 and 256 lie just
    // outside and give profile mode. Kind 2 gives profile mode even with selector 100.
    const struct {
        uint32_t fKind, fSelector;
        bool fProfile;
    } cases[] = {{1, 100, false}, {1, 255, false}, {1, 99, true}, {1, 256, true}, {2, 100, true}};
    for (const auto& c : cases) {
        sDarkFileParameters p;
        p.fWidth = 64;
        p.fRows = 100;
        // The file is laid out for the mode the loader is expected to choose from kind and
        // selector.
        p.fMapMode = !c.fProfile;
        p.fTableKind = c.fKind;
        p.fSelector = c.fSelector;
        p.fGainCodes.assign(64 * 100, 0);
        p.fGainCodes[1] = 5;
        p.fGainCodes[2] = -1;
        p.fBlemishes = {{{40, 12, 0x40}}};
        sCmosDark record;
        ASSERT_TRUE(Load(record, MakeDarkFile(p)).fOk) << c.fKind << " " << c.fSelector;
        EXPECT_EQ(record.fProfileMode, c.fProfile) << c.fSelector;
        // Profile mode takes bytes 2 and 3 of each group of four.
        EXPECT_EQ(record.fGainMap[1], 0x8000 + 5 * 64);
        EXPECT_EQ(record.fGainMap[2], 0x8000 - 64);
        EXPECT_EQ(RowEntries(record, 40), (std::vector<uint16_t>{12, 0x40}));
        // The offset map is filled in map mode and stays empty in profile mode.
        EXPECT_TRUE(record.fOffsetMap.empty() == c.fProfile);
    }
}

TEST(CmosDarkFile, DarkCurrentScaleAndGainTerms)
{
    const std::vector<uint8_t> bytes = MakeDarkFile(SmallMapFile());
    // The last three scales equal seconds times ratio times 6553.6 with the fraction dropped: 2 s
    // at 1.00003 gives 13107.59 and so 13107. The gain terms are the gain times 16384 and times
    // 65536, and these are rounded instead.
    const struct {
        double fSeconds, fRatio, fGain;
        int32_t fScale, fGain14, fGain16;
    } cases[] = {
        {127, 10, 10, 0xFFFFFF, 163840, 655360},
        {1, 1, 1, 6553, 16384, 65536},
        {2, 1.00003, 1.00003, 13107, 16384, 65538},             // 16384.49 and 65537.97 round
        {1, 1.5, 1.5, 9830, 24576, 98304},
    };
    for (const auto& c : cases) {
        sCmosDark record;
        ASSERT_TRUE(Load(record, bytes, c.fSeconds, c.fGain, CmosDarkCurrentScale(c.fSeconds, c.fRatio)).fOk);
        EXPECT_EQ(record.fDarkCurrentScale, c.fScale) << c.fSeconds;
        EXPECT_EQ(record.fGain14, c.fGain14);
        EXPECT_EQ(record.fGain16, c.fGain16);
    }
}

TEST(CmosDarkFile, DamagedFilesAreRefusedLikeMissingOnes)
{
    const eDarkFileDamage damages[] = {eDarkFileDamage::kCutShort, eDarkFileDamage::kOffsetPastEnd,
                                       eDarkFileDamage::kTooManyExposures, eDarkFileDamage::kBlemishPastEnd,
                                       eDarkFileDamage::kZeroReference};
    for (const bool mapMode : {true, false})
        for (const eDarkFileDamage damage : damages) {
            // Two of the damages are tried in map mode only, which leaves eight combinations.
            if (!mapMode && (damage == eDarkFileDamage::kTooManyExposures || damage == eDarkFileDamage::kZeroReference))
                continue;
            sDarkFileParameters p = SmallMapFile();
            p.fMapMode = mapMode;
            p.fTableKind = 2;
            p.fBlemishes = {{{50, 10, 0x42}}};
            p.fDamage = damage;
            sCmosDark record;
            const sLoaded loaded = Load(record, MakeDarkFile(p));
            EXPECT_FALSE(loaded.fOk) << mapMode << " " << int(damage);
            // The marker value from sLoaded must survive, and the record must hold no partly
            // loaded planes or lists.
            EXPECT_EQ(loaded.fRowLength, 1234);
            EXPECT_TRUE(record.fGainMap.empty());
            EXPECT_TRUE(record.fBlemishList.empty());
            EXPECT_TRUE(record.fOffsetMap.empty() && record.fBlockTable.empty());
        }
    // A header alone, cut inside the header, and a length field beyond the file.
    std::vector<uint8_t> bytes = MakeDarkFile(SmallMapFile());
    for (const size_t size : {size_t(0), size_t(100), size_t(512)}) {
        sCmosDark record;
        EXPECT_FALSE(Load(record, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size))).fOk) << size;
    }
    // Byte 4 belongs to the length field. The file is otherwise intact, so a length that is wrong
    // by this little must be enough for a refusal.
    bytes[4] = uint8_t(bytes[4] + 1);
    sCmosDark record;
    EXPECT_FALSE(Load(record, bytes).fOk);
}

TEST(CmosDarkFile, ADamagedPartACaptureDoesNotTakeLeavesItsLoadAlone)
{
    // The second exposure entry's list, or the base ISO 100 block table, starts past the end: a
    // capture that takes neither loads, one that takes it is refused, from a stream as from the
    // support folder (where such a file is not kept).
    CInstalledDebugManager<> manager;
    sDarkFileParameters p = SmallMapFile();
    p.fSerial = 424245;
    sDarkFileLayout layout;
    const std::vector<uint8_t> good = MakeDarkFile(p, &layout);
    // Returns a copy of the good file with one 32-bit offset overwritten. Four equal bytes read as
    // 0xF0F0F0F0 in either byte order, far past the end of the file. The good bytes stay
    // untouched, so each case carries a single damage.
    const auto damaged = [&good](uint32_t at) {
        std::vector<uint8_t> bytes = good;
        for (uint32_t i = 0; i < 4; ++i)
            bytes[at + i] = 0xF0;
        return bytes;
    };
    // Each damaged offset appears twice, once with a capture that does not need it and once with
    // one that does. At 1 s the first exposure entry applies, at 8 s the second.
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fBytes;
        double fSeconds;
        bool fIso100, fLoads;
    } cases[] = {
        {"second list, first entry", damaged(layout.fTableOffset + 4 * 5), 1.0, false, true},
        {"second list, second entry", damaged(layout.fTableOffset + 4 * 5), 8.0, false, false},
        {"ISO 100 table, ISO 200", damaged(layout.fDescriptorOffset + 4 * 6), 1.0, false, true},
        {"ISO 100 table, ISO 100", damaged(layout.fDescriptorOffset + 4 * 6), 1.0, true, false},
    };
    // The file name is the sensor serial with the extension .CCD; the load by serial gets no path
    // and has to find the file under that name.
    const std::string path = manager.fFolder.Path() + "/424245.CCD";
    for (const auto& c : cases) {
        sCmosDark fromStream, fromFolder, fresh;
        EXPECT_EQ(Load(fromStream, c.fBytes, c.fSeconds, 1.0, 0.1, c.fIso100).fOk, c.fLoads) << c.fWhat;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(c.fBytes.data(), 1, c.fBytes.size(), file), c.fBytes.size());
        std::fclose(file);
        // The cases write files of equal length to the same path, so neither name nor size tells
        // one from the next.
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
        uint16_t rowLength = 7;
        EXPECT_EQ(LoadCmosDarkCalibration(fromFolder, 424245, rowLength, c.fIso100, 1.0, 0.1, c.fSeconds), c.fLoads)
            << c.fWhat;
        // As with the stream, a refused load leaves the caller's value, here 7, in place.
        EXPECT_EQ(rowLength, c.fLoads ? 8448 : 7);
        if (c.fLoads) {
            // The undamaged file loaded with the same settings is the reference. The list and the
            // block table are compared because they are the parts whose offsets were damaged.
            ASSERT_TRUE(Load(fresh, good, c.fSeconds, 1.0, 0.1, c.fIso100).fOk);
            EXPECT_EQ(fromStream.fBlemishList, fresh.fBlemishList) << c.fWhat;
            EXPECT_EQ(fromStream.fBlockTable, fresh.fBlockTable) << c.fWhat;
            EXPECT_EQ(fromFolder.fBlemishList, fresh.fBlemishList) << c.fWhat;
            EXPECT_EQ(fromFolder.fBlockTable, fresh.fBlockTable) << c.fWhat;
        }
    }
}

namespace {

// Every field a load sets, for comparing two loads.
void ExpectSameLoad(const sCmosDark& kept, const sCmosDark& fresh, const char* what)
{
    // Adds the name of the case to each failure reported below, since several comparisons share
    // this function.
    SCOPED_TRACE(what);
    EXPECT_EQ(kept.fWidth, fresh.fWidth);
    EXPECT_EQ(kept.fRows, fresh.fRows);
    EXPECT_EQ(kept.fProfileMode, fresh.fProfileMode);
    EXPECT_EQ(kept.fOffsetMap, fresh.fOffsetMap);
    EXPECT_EQ(kept.fDarkCurrentMap, fresh.fDarkCurrentMap);
    EXPECT_EQ(kept.fBlockTable, fresh.fBlockTable);
    EXPECT_EQ(kept.fDarkCurrentScale, fresh.fDarkCurrentScale);
    EXPECT_EQ(kept.fBlockTableWidth, fresh.fBlockTableWidth);
    EXPECT_EQ(kept.fBlockSize, fresh.fBlockSize);
    EXPECT_EQ(kept.fReferenceLevel, fresh.fReferenceLevel);
    EXPECT_EQ(kept.fGain14, fresh.fGain14);
    EXPECT_EQ(kept.fGain16, fresh.fGain16);
    EXPECT_EQ(kept.fGainMap, fresh.fGainMap);
    EXPECT_EQ(kept.fBlemishList, fresh.fBlemishList);
    EXPECT_EQ(kept.fBlemishRow, fresh.fBlemishRow);
    EXPECT_EQ(kept.fBlemishCursor, fresh.fBlemishCursor);
}

}  // namespace

TEST(CmosDarkFile, AKeptFileLoadsAsTheFileItselfAndAReplacedOneIsReadAgain)
{
    CInstalledDebugManager<> manager;
    sDarkFileParameters p = SmallMapFile();
    p.fSerial = 424244;
    ASSERT_EQ(WriteDarkFile(manager.fFolder.Path(), p), 0);
    const std::string path = manager.fFolder.Path() + "/424244.CCD";

    // Captures of another gain, exposure (so another blemish list), dark-current scale and ISO.
    const struct {
        double fGain, fScale, fSeconds;
        bool fIso100;
    } captures[] = {{1.0, 0.1, 0.5, false}, {2.5, 1.6, 8.0, true}, {1.0, 0.1, 0.5, false}};
    for (const auto& c : captures) {
        sCmosDark kept, fresh;
        uint16_t rowLength = 7;
        ASSERT_TRUE(LoadCmosDarkCalibration(kept, 424244, rowLength, c.fIso100, c.fGain, c.fScale, c.fSeconds));
        EXPECT_EQ(rowLength, 8448);
        // The reference goes through a stream built from the same parameters, so it does not
        // depend on what is kept from the folder.
        ASSERT_TRUE(Load(fresh, MakeDarkFile(p), c.fSeconds, c.fGain, c.fScale, c.fIso100).fOk);
        ExpectSameLoad(kept, fresh, "first file");

        // Shared instead of copied: the record's own planes stay empty, the shared ones are the same.
        sCmosDark shared;
        ASSERT_TRUE(LoadSharedCmosDarkCalibration(shared, 424244, rowLength, c.fIso100, c.fGain, c.fScale, c.fSeconds));
        ASSERT_TRUE(shared.fGainMap.empty() && shared.fOffsetMap.empty() && shared.fBlockTable.empty());
        // These must be non-null before the vectors below are built from them.
        ASSERT_TRUE(shared.fSharedGains && shared.fSharedOffsets && shared.fSharedCurrents && shared.fSharedBlockTable);
        // The shared pointers carry no length, so the sizes come from the reference load.
        const size_t pixels = fresh.fGainMap.size();
        EXPECT_EQ(std::vector<uint16_t>(shared.fSharedGains, shared.fSharedGains + pixels), fresh.fGainMap);
        EXPECT_EQ(std::vector<int8_t>(shared.fSharedOffsets, shared.fSharedOffsets + pixels), fresh.fOffsetMap);
        EXPECT_EQ(std::vector<int8_t>(shared.fSharedCurrents, shared.fSharedCurrents + pixels), fresh.fDarkCurrentMap);
        EXPECT_EQ(std::vector<int8_t>(shared.fSharedBlockTable, shared.fSharedBlockTable + fresh.fBlockTable.size()),
                  fresh.fBlockTable);
        EXPECT_EQ(shared.fBlemishList, fresh.fBlemishList);
        EXPECT_EQ(shared.fGain16, fresh.fGain16);
        EXPECT_EQ(shared.fDarkCurrentScale, fresh.fDarkCurrentScale);
    }

    // The same file rewritten in place (its size and inode kept) with other planes and lists, then
    // replaced by a profile-mode file of another length.
    p.fOffsetCodes[7] = 21;
    p.fBlemishes = {{{6, 12, 0x24}}, {{9, 40, 0x81}}};
    {
        const std::vector<uint8_t> bytes = MakeDarkFile(p);
        // The mode "r+b" writes over the existing bytes without truncating or recreating the file,
        // which is what keeps its size and inode. With "wb" the file would be emptied first.
        std::FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
        // The kernel's file times move in ticks: a later time says that the file changed.
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
    }
    for (const auto& c : captures) {
        sCmosDark kept, fresh;
        uint16_t rowLength = 7;
        ASSERT_TRUE(LoadCmosDarkCalibration(kept, 424244, rowLength, c.fIso100, c.fGain, c.fScale, c.fSeconds));
        ASSERT_TRUE(Load(fresh, MakeDarkFile(p), c.fSeconds, c.fGain, c.fScale, c.fIso100).fOk);
        ExpectSameLoad(kept, fresh, "rewritten file");
        // The old file had -9 here, so this checks directly that the planes came from the
        // rewritten file.
        EXPECT_EQ(kept.fOffsetMap[7], 21);
    }
    sDarkFileParameters profile;
    profile.fSerial = 424244;
    profile.fMapMode = false;
    profile.fWidth = 64;
    profile.fRows = 100;
    profile.fGainCodes.assign(64 * 100, 1);
    profile.fBlemishes = {{{40, 12, 0x40}}};
    ASSERT_EQ(WriteDarkFile(manager.fFolder.Path(), profile), 0);
    sCmosDark kept, fresh;
    uint16_t rowLength = 7;
    // The settings match the defaults of Load, so the reference load on the next line needs no
    // arguments for them.
    ASSERT_TRUE(LoadCmosDarkCalibration(kept, 424244, rowLength, false, 1, 0.1, 1));
    ASSERT_TRUE(Load(fresh, MakeDarkFile(profile)).fOk);
    ExpectSameLoad(kept, fresh, "replaced by a profile-mode file");
    EXPECT_TRUE(kept.fProfileMode);

    // A damaged replacement is refused as a fresh load refuses it, not served from memory.
    p.fDamage = eDarkFileDamage::kBlemishPastEnd;
    // This puts a map-mode file back under the same serial, now with a blemish list that runs past
    // the end. The earlier good loads for this serial must not hide the damage.
    ASSERT_EQ(WriteDarkFile(manager.fFolder.Path(), p), 0);
    EXPECT_FALSE(LoadCmosDarkCalibration(kept, 424244, rowLength, false, 1, 0.1, 1));
}

TEST(CmosDarkFile, LoadsFromTheSupportFolderByTheSensorSerial)
{
    CInstalledDebugManager<> manager;
    sDarkFileParameters p = SmallMapFile();
    p.fSerial = 424242;
    sCmosDark record;
    uint16_t rowLength = 7;
    // No file exists for this serial yet, so the load is refused and the row length stays 7. The
    // same call succeeds once the file is written, so an earlier miss must not be remembered.
    EXPECT_FALSE(LoadCmosDarkCalibration(record, 424242, rowLength, false, 1, 0.1, 1));
    EXPECT_EQ(rowLength, 7);
    ASSERT_EQ(WriteDarkFile(manager.fFolder.Path(), p), 0);
    ASSERT_TRUE(std::filesystem::exists(manager.fFolder.Path() + "/424242.CCD"));
    EXPECT_TRUE(LoadCmosDarkCalibration(record, 424242, rowLength, false, 1, 0.1, 1));
    EXPECT_EQ(rowLength, 8448);
    // The next serial has no file. It must be refused even though the record still holds the data
    // loaded for 424242.
    EXPECT_FALSE(LoadCmosDarkCalibration(record, 424243, rowLength, false, 1, 0.1, 1));
}
