/*
 * Checks CImageTileWriter on a small TIFF held in memory: named RGB tiles are added, written into
 * the kTagCachedTiles tag, and read back by another CImageTileWriter built on the reopened
 * directory. Store runs that sequence for most of the tests, sFile keeps the stream and its
 * directory together, and Tile computes pixels that a check can compute again instead of keeping a
 * copy. Some tests change bytes of the stored tag directly, by a table or at random, before a
 * reader is built on it. The last test takes tiles from one CProcessedTileController through the
 * file into another.
 */
#include "ExternalTools.h"
#include "HexBytes.h"
#include "MemoryFileStream.h"
#include "MutationBudget.h"
#include "UCaptureFlow.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UImageFileDirectory.h"
#include "UImageTileWriter.h"
#include "UProcessParams.h"
#include "UProcessedTileController.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <random>

namespace {
// A small RGB TIFF in memory, as a VXF's first directory stands for the store.
struct sFile {
    explicit sFile(bool bigEndian) : fStream(bigEndian)
    {
        // The stream's byte order decides how the tag is laid out, so tests pass true or false to
        // cover both. The 300 bytes written below are the 10 x 10 pixels of 3 bytes each.
        fTree = std::make_unique<CImageFileDirectory>(&fStream, 10, 10, eKindRGB8, 72, 2, 0, 0, 0);
        const std::vector<uint8_t> pixels(300, 0x55);
        fStream.WriteBytes(pixels.data(), int32_t(pixels.size()));
    }
    // Opens the bytes again, as a later session does.
    void Reopen()
    {
        // The directory was given a pointer to the stream, so it goes before the bytes are
        // replaced. The new one starts from the bytes alone: whatever WriteAll did not put into
        // the stream is lost here.
        fTree.reset();
        std::vector<uint8_t> bytes = fStream.Bytes();
        fStream.Bytes() = bytes;
        fTree = std::make_unique<CImageFileDirectory>(&fStream, true, false);
    }
    // Points straight into the stream's bytes, taking the tag's value field as an offset from
    // their start. Fetch it again after anything that writes to the stream or replaces its bytes,
    // as the vector may move. Null when the tag is missing.
    const uint8_t* TagData()
    {
        const CTag* tag = fTree->FindTag(kTagCachedTiles);
        return tag ? fStream.Bytes().data() + tag->GetValueField() : nullptr;
    }
    uint32_t TagCount()
    {
        const CTag* tag = fTree->FindTag(kTagCachedTiles);
        return tag ? tag->GetCount() : 0;
    }

    // Declared before the directory, which holds its address: members are destroyed in reverse
    // order, so the directory goes first.
    CMemoryFileStream fStream;
    std::unique_ptr<CImageFileDirectory> fTree;
};

// Sample i is seed x 1000 + i, cut to 16 bits, so equal arguments give equal pixels. Tile(4, 4, 0)
// runs from 0 to 47, and seed 1 starts at 1000.
std::vector<uint16_t> Tile(uint32_t width, uint32_t height, uint16_t seed)
{
    std::vector<uint16_t> pixels(size_t(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(seed * 1000 + i);
    return pixels;
}

// Stores the tiles at positions 0, 1, ... and writes the file.
void Store(sFile& file, const std::vector<std::pair<std::string, uint32_t>>& tiles)
{
    // Built on the existing directory, so tiles stored earlier take part in what Write produces.
    CImageTileWriter writer(file.fTree.get());
    uint16_t index = 0;
    for (const auto& [name, side] : tiles) {
        // The position is also the seed: a test that expects position 1 with side 5 compares with
        // Tile(5, 5, 1).
        const std::vector<uint16_t> pixels = Tile(side, side, index);
        // The result is not checked, because false is also the answer for a tile that is already
        // stored under this name at this position.
        writer.AddTile(index++, name, pixels.data(), side, side);
    }
    // Write changes the directory, WriteAll brings it into the stream, and Reopen then parses it
    // afresh. The order matters, since Reopen drops the old directory.
    writer.Write(file.fTree.get());
    ASSERT_TRUE(file.fTree->WriteAll());
    file.Reopen();
}
}   // namespace

// One tile of 4 x 4 pixels named with 10 bytes: entries end at 28, the name lies at 28-37,
// D = 40, the block holds 4 + 96 bytes, the content 140 and the tag 131,072.
TEST(ImageTileWriter, OneTileLayoutIsExact)
{
    const struct {
        bool fBigEndian;
        const char* fHex;   // bytes 0 to 47 of the tag's data
    } cases[] = {
        {false, "01 00 01 00  1C 00 00 00 0A 00 00 00 28 00 00 00 04 00 00 00 04 00 00 00 03 00 02 00 "
                "2F 41 2E 76 78 66 5F 44 5F 31  00 00  11 47 FE CA  00 00 01 00"},
        {true, "00 01 00 01  00 00 00 1C 00 00 00 0A 00 00 00 28 00 00 00 04 00 00 00 04 00 03 00 02 "
               "2F 41 2E 76 78 66 5F 44 5F 31  00 00  CA FE 47 11  00 00 00 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBigEndian ? "MM" : "II");
        sFile file(c.fBigEndian);
        Store(file, {{"/A.vxf_D_1", 4}});
        // This must hold before the checks below, which read as far as byte 131,072 of the data.
        ASSERT_EQ(file.TagCount(), 131072u);
        EXPECT_EQ(file.fTree->GetTagType(kTagCachedTiles), eTiffUndefined);
        const uint8_t* data = file.TagData();
        const std::vector<uint8_t> golden = Hex(c.fHex);
        EXPECT_EQ(ToHex(data, golden.size()), ToHex(golden.data(), golden.size()));
        // The last sample (47) ends at 140; zeros follow to the end of the block.
        EXPECT_EQ(data[c.fBigEndian ? 139 : 138], 47);
        EXPECT_TRUE(std::all_of(data + 140, data + 131072, [](uint8_t b) { return b == 0; }));

        CImageTileWriter reader(file.fTree.get());
        ASSERT_EQ(reader.GetTileCount(), 1u);
        std::vector<uint16_t> pixels(48);
        uint32_t width = 0, height = 0;
        EXPECT_EQ(reader.GetTile(0, pixels.data(), width, height), "/A.vxf_D_1");
        EXPECT_EQ(width, 4u);
        // The same expectation serves both byte orders, so GetTile has to return samples in the
        // host's order.
        EXPECT_EQ(pixels, Tile(4, 4, 0));
    }
}

TEST(ImageTileWriter, TiffdumpShowsTheTagCount)
{
    sFile file(false);
    Store(file, {{"/A.vxf_D_1", 4}, {"/A.vxf_D_2", 8}});
    CScratchFolder folder;
    const std::string path = folder.File("tiles.tif");
    WriteFile(path, file.fStream.Bytes());
    bool ok = false;
    // The file is parsed here by TiffDump and not by the directory class that wrote it, so an
    // error shared by writing and reading would show.
    const std::vector<sDumpedEntry> entries = TiffDump(path, file.fTree->GetOffset(), ok);
    ASSERT_TRUE(ok);
    const auto tag = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.fTag == 50461; });
    ASSERT_NE(tag, entries.end());
    EXPECT_EQ(tag->fType, 7);
    EXPECT_EQ(tag->fCount, 131072u);
}

TEST(ImageTileWriter, BlockSizeGrowsInWholeSteps)
{
    // The size is always more than the content: 131,071 bytes still fit one step of 131,072, while
    // exactly 131,072 take a second one.
    EXPECT_EQ(CImageTileWriter::BlockSize(140), 131072u);
    EXPECT_EQ(CImageTileWriter::BlockSize(131071), 131072u);
    EXPECT_EQ(CImageTileWriter::BlockSize(131072), 262144u);
    EXPECT_EQ(CImageTileWriter::MaxTileBytes(), 2097152u);
}

TEST(ImageTileWriter, BudgetOfOneWriter)
{
    // Without a directory there are no stored tiles, so the answers depend on the budget and the
    // arguments alone.
    CImageTileWriter writer(nullptr);
    const std::vector<uint16_t> big = Tile(591, 591, 1), small = Tile(16, 16, 2), smaller = Tile(10, 10, 3);
    // 591 x 591 x 6 = 2,095,686 bytes leave 1,466 of the 2,097,152. The 16-pixel tile needs 1,536
    // and is refused, the 10-pixel one needs 600 and fits. A refused tile uses no budget, and its
    // position can be offered again.
    EXPECT_TRUE(writer.AddTile(0, "big", big.data(), 591, 591));
    EXPECT_FALSE(writer.AddTile(1, "small", small.data(), 16, 16));
    EXPECT_TRUE(writer.AddTile(1, "smaller", smaller.data(), 10, 10));
    EXPECT_EQ(writer.GetBytesAdded(), 591u * 591 * 6 + 600);
    // 866 bytes are left, enough for another 600, so it is the empty name and the zero width that
    // are refused here.
    EXPECT_FALSE(writer.AddTile(2, "", smaller.data(), 10, 10));
    EXPECT_FALSE(writer.AddTile(2, "empty", smaller.data(), 0, 10));
}

// The same name at the same position changes nothing on disk but uses the budget.
TEST(ImageTileWriter, OfferingTheStoredTileChangesNothing)
{
    sFile file(true);
    Store(file, {{"/A.vxf_D_1", 4}});
    const std::vector<uint8_t> before = file.fStream.Bytes();
    CImageTileWriter writer(file.fTree.get());
    // Seed 9 gives other pixels than the stored seed 0: name and position decide that a tile is
    // already there, not its samples.
    const std::vector<uint16_t> pixels = Tile(4, 4, 9);
    EXPECT_FALSE(writer.AddTile(0, "/A.vxf_D_1", pixels.data(), 4, 4));
    EXPECT_EQ(writer.GetBytesAdded(), 96u);
    writer.Write(file.fTree.get());
    ASSERT_TRUE(file.fTree->WriteAll());
    EXPECT_TRUE(file.fStream.Bytes() == before);
}

TEST(ImageTileWriter, NewTilesAtTheFirstPositionsReplaceTheStore)
{
    sFile file(false);
    Store(file, {{"one", 4}, {"two", 5}, {"three", 6}});
    {
        // The inner scope ends this reader before Store replaces the directory it was built on.
        CImageTileWriter check(file.fTree.get());
        ASSERT_EQ(check.GetTileCount(), 3u);
        EXPECT_EQ(check.GetTileName(2), "three");
        EXPECT_EQ(check.GetTileName(3), "");
    }
    // Two positions are offered now, so the old third tile, beyond the last of them, is gone
    // afterwards.
    Store(file, {{"uno", 7}, {"two", 5}});
    CImageTileWriter reader(file.fTree.get());
    ASSERT_EQ(reader.GetTileCount(), 2u);
    std::vector<uint16_t> pixels(7 * 7 * 3);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(reader.GetTile(0, pixels.data(), width, height), "uno");
    EXPECT_EQ(pixels, Tile(7, 7, 0));
    pixels.resize(5 * 5 * 3);
    EXPECT_EQ(reader.GetTile(1, pixels.data(), width, height), "two");
    EXPECT_EQ(pixels, Tile(5, 5, 1));   // kept from the first store

    // Nothing offered: the tag goes.
    CImageTileWriter none(file.fTree.get());
    none.Write(file.fTree.get());
    // Looked up in the directory in memory: the tag is gone as soon as Write returns, before any
    // WriteAll.
    EXPECT_EQ(file.fTree->FindTag(kTagCachedTiles), nullptr);
}

TEST(ImageTileWriter, NamesUpToNulAndBlocksWithoutMagic)
{
    sFile file(false);
    // The explicit length keeps the NUL and the two letters after it in the name; a plain literal
    // would end at the NUL.
    Store(file, {{std::string("ab\0cd", 5), 4}, {"second", 4}});
    {
        CImageTileWriter reader(file.fTree.get());
        EXPECT_EQ(reader.GetTileName(0), "ab");
    }
    // Break the second block's magic.
    uint8_t* data = const_cast<uint8_t*>(file.TagData());
    uint32_t blockOffset = 0;
    // Skips the 4 bytes before the entries and the first entry of 24, then reads the block offset
    // 8 bytes into the second, at byte 36. The file is little-endian, so a plain copy gives the
    // number on a little-endian host. The offset counts from the start of the tag's data.
    std::memcpy(&blockOffset, data + 4 + 24 + 8, 4);
    data[blockOffset] ^= 0xFF;
    CImageTileWriter reader(file.fTree.get());
    EXPECT_EQ(reader.GetTileName(1), "second");
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> pixels(48, 7);
    // The entry itself is intact, so the name is still readable, but the tile is refused and the
    // caller's buffer keeps its 7s.
    EXPECT_EQ(reader.GetTile(1, pixels.data(), width, height), "");
    EXPECT_EQ(pixels[0], 7);
}

// Entries that claim another layout or reach outside the tag are never read.
TEST(ImageTileWriter, RefusesDamagedEntries)
{
    // The intact entry has a name of 10 bytes and a block of 100. With the tag's 131,072 bytes, a
    // name at 131,070 would end at 131,080 and a block at 131,000 at 131,100. Height 0x40000000
    // with width 4 makes 2^32 pixels, which is 0 in 32 bits.
    const struct {
        const char* fWhat;
        uint32_t fOffset;   // inside the first entry
        uint32_t fValue;
        int fBytes;
    } cases[] = {
        {"four channels", 20, 4, 2},
        {"one byte per sample", 22, 1, 2},
        {"name past the tag", 0, 131070, 4},
        {"block past the tag", 8, 131000, 4},
        {"more pixels than the budget", 12, 600000, 4},
        {"a size that wraps", 16, 0x40000000, 4},
        // Width 0x68822597 and height 0x6883c5eb: their pixel bytes are 2^64 + 15,278, which
        // 64 bits would take for a tile of 15,278 bytes that the tag holds.
        {"pixel bytes that wrap 64 bits", 12, 0x68822597, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sFile file(false);
        Store(file, {{"/A.vxf_D_1", 4}});
        uint8_t* entry = const_cast<uint8_t*>(file.TagData()) + 4;
        // Copies the low bytes of the value on a little-endian host, so one table serves fields of
        // 2 and of 4 bytes.
        std::memcpy(entry + c.fOffset, &c.fValue, size_t(c.fBytes));
        // Both rows that replace the width get this height too; the 64-bit wrap needs the pair.
        if (c.fOffset == 12) {
            const uint32_t height = 0x6883c5eb;
            std::memcpy(entry + 16, &height, sizeof height);
        }
        CImageTileWriter reader(file.fTree.get());
        // A damaged entry still counts as a position; it just reads as an empty name.
        ASSERT_EQ(reader.GetTileCount(), 1u);
        EXPECT_EQ(reader.GetTileName(0), "");
        // Starts at 9 so that the 0 below proves that GetTile resets the size when it refuses.
        uint32_t width = 9, height = 9;
        EXPECT_EQ(reader.GetTile(0, nullptr, width, height), "");
        EXPECT_EQ(width, 0u);
        // Another tile at the next position still writes a sound store without the damaged one.
        const std::vector<uint16_t> pixels = Tile(2, 2, 1);
        EXPECT_TRUE(reader.AddTile(1, "fresh", pixels.data(), 2, 2));
        reader.Write(file.fTree.get());
        ASSERT_TRUE(file.fTree->WriteAll());
        file.Reopen();
        CImageTileWriter again(file.fTree.get());
        // The new tile was offered at position 1 but is found at 0: the damaged entry leaves no
        // gap in the written store.
        ASSERT_EQ(again.GetTileCount(), 1u);
        EXPECT_EQ(again.GetTileName(0), "fresh");
    }
}

// A stored tag with random bytes changed: reading every tile the way the workflow does (the
// size first, then exactly width x height x 3 samples), loading, offering and writing never
// touch memory outside what was made for them.
TEST(ImageTileWriter, MutatedStoresAreReadSafely)
{
    const sMutationBudget budget = MutationBudget(51, 600, 1.0);
    sFile original(false);
    Store(original, {{"/A.vxf_D_1", 4}, {"/A.vxf_D_2", 3}, {"/A.vxf_D_3", 5}});
    const std::vector<uint8_t> bytes = original.fStream.Bytes();
    // Every round starts from a copy of the same bytes, so this offset holds for all of them.
    const uint32_t tagOffset = original.fTree->FindTag(kTagCachedTiles)->GetValueField();
    std::mt19937 random(budget.fSeed);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; budget.Allows(round, start); ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << budget.fSeed << " round " << round);
        sFile file(false);
        file.fStream.Bytes() = bytes;
        // Changes one to six bytes among the first 300 of the tag, which include the three
        // entries, ending at byte 4 + 3 x 24 = 76. No tile content is expected afterwards, as a
        // changed byte may or may not spoil a tile.
        for (int n = 1 + int(random() % 6); n > 0; --n)
            file.fStream.Bytes()[tagOffset + random() % 300] = uint8_t(random());
        file.Reopen();
        CImageTileWriter reader(file.fTree.get());
        for (uint16_t i = 0; i < reader.GetTileCount(); ++i) {
            uint32_t width = 0, height = 0;
            reader.GetTile(i, nullptr, width, height);
            // The size comes from a possibly damaged entry, so this allocation relies on GetTile
            // reporting no size that it would refuse to read. A refused tile gives 0 x 0 and an
            // empty buffer.
            std::vector<uint16_t> pixels(size_t(width) * height * 3);
            reader.GetTile(i, pixels.data(), width, height);
        }
        const std::vector<uint16_t> pixels = Tile(3, 3, 1);
        reader.AddTile(1, "/A.vxf_D_9", pixels.data(), 3, 3);
        reader.Write(file.fTree.get());
    }
}

// The workflow's two passes over a file's dust tiles: storing the tiles the controller holds,
// in the order of the dust points, and loading them into a fresh controller after the file was
// closed, where the same key finds them. Loading again adds nothing.
TEST(ImageTileWriter, DustTilesSurviveClosingTheFile)
{
    CTaskManagerMac manager;
    CCaptureFlow flow(&manager);
    const CFileSpec file("/Captures/A.vxf");
    sProcessParams dust;
    // The parameters go into the key, so storing and looking up must use the same ones.
    dust.fFlags = CProcessedTileController::kDustTileFlag;
    // Only the first two are put into the controller. The third stands for a dust point without a
    // tile: storing skips it, and it is still not found at the end.
    const CXRect rects[] = {CXRect(1200, 800, 1290, 890), CXRect(10, 20, 40, 50), CXRect(0, 0, 16, 16)};
    sFile stored(true);
    {
        CProcessedTileController controller(&flow);
        for (size_t i = 0; i < 2; ++i) {
            const std::vector<uint16_t> pixels =
                Tile(uint32_t(rects[i].GetWidth()), uint32_t(rects[i].GetHeight()), uint16_t(i + 1));
            ASSERT_EQ(controller.PutTile(file, rects[i], pixels.data(), 0, dust, nullptr), 0);
        }
        // Storing: the held tiles in dust-point order, as long as the budget lasts.
        CImageTileWriter writer(stored.fTree.get());
        // Advances only for tiles that the controller holds, so a point without one leaves no gap
        // in the positions.
        uint16_t position = 0;
        uint32_t total = 0;
        bool changed = false;
        for (const CXRect& rect : rects) {
            const std::string key = controller.BuildKey(file, rect, &dust, false, nullptr);
            uint32_t width = 0, height = 0;
            // GetTileByKey answers 0 when it finds the tile. Without a pixel buffer it gives just
            // the size, which the second call below needs for its buffer.
            if (controller.GetTileByKey(key, &width, &height, nullptr, nullptr) != 0)
                continue;
            total += width * width * 6;
            // The two tiles take 90 x 90 x 6 + 30 x 30 x 6 = 54,000 bytes, so the budget does not
            // end the loop here.
            if (total > CImageTileWriter::MaxTileBytes())
                break;
            std::vector<uint16_t> pixels(size_t(width) * height * 3);
            controller.GetTileByKey(key, &width, &height, pixels.data(), nullptr);
            // The |= calls AddTile for every tile; a short-circuiting || would stop offering them
            // after the first change.
            changed |= writer.AddTile(position++, key, pixels.data(), width, height);
        }
        ASSERT_TRUE(changed);
        writer.Write(stored.fTree.get());
        ASSERT_TRUE(stored.fTree->WriteAll());
    }
    stored.Reopen();

    // The first controller ended with the scope above, so what this one finds can only come from
    // the file.
    CProcessedTileController controller(&flow);
    const auto load = [&] {
        int32_t added = 0;
        CImageTileWriter reader(stored.fTree.get());
        for (uint16_t i = 0; i < reader.GetTileCount(); ++i) {
            uint32_t width = 0, height = 0;
            const std::string name = reader.GetTile(i, nullptr, width, height);
            uint32_t heldWidth = 0, heldHeight = 0;
            // Passes over unreadable tiles and those already held in the same size, which is why a
            // second load adds nothing.
            if (name.empty() || (controller.GetTileByKey(name, &heldWidth, &heldHeight, nullptr, nullptr) == 0 &&
                                 heldWidth == width && heldHeight == height))
                continue;
            auto* pixels = new uint16_t[size_t(width) * height * 3];
            // The buffer is freed here only if the second read fails; once handed to PutTileByKey
            // it is not touched again.
            if (reader.GetTile(i, pixels, width, height) != name) {
                delete[] pixels;
                continue;
            }
            EXPECT_EQ(controller.PutTileByKey(name, width, height, &pixels, 0, 3, true), 0);
            ++added;
        }
        return added;
    };
    EXPECT_EQ(load(), 2);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint16_t> expected =
            Tile(uint32_t(rects[i].GetWidth()), uint32_t(rects[i].GetHeight()), uint16_t(i + 1));
        std::vector<uint16_t> pixels(expected.size());
        uint32_t width = 0, height = 0;
        // GetTile answers true for a tile it finds, unlike GetTileByKey with its 0. It builds the
        // lookup from file, rectangle and parameters, so a hit shows that the stored name equals
        // the key made afresh.
        ASSERT_TRUE(controller.GetTile(file, rects[i], &width, &height, pixels.data(), &dust, nullptr));
        EXPECT_EQ(width, uint32_t(rects[i].GetWidth()));
        EXPECT_EQ(pixels, expected);
    }
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(controller.GetTile(file, rects[2], &width, &height, nullptr, &dust, nullptr));
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(controller.GetCache().GetItemCount(), 2u);
}
