// The test-frame header reader over well-formed, damaged and mutated TIFF heads.
#include "ImageTestSupport.h"
#include "LogCapture.h"
#include "UTestFrame.h"

#include "MutationBudget.h"
#include "../Storage/TiffFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace {
// The defaults stand for a file that was not read: when no temporary file can be opened, ReadFrame
// returns them unchanged, with fRead false and fPosition -1.
struct sFrame {
    uint32_t fWidth = 0, fHeight = 0, fBits = 0, fPhotometric = 99, fCompression = 0, fOffset = 0, fBytes = 0;
    long fPosition = -1;    // where the reader left the file
    bool fRead = false;
};

// The bytes go through a real temporary file because the reader takes a FILE pointer. The rewind
// puts the reader at the first byte, and the position has to be taken before fclose ends the
// stream.
sFrame ReadFrame(const std::vector<uint8_t>& bytes)
{
    sFrame frame;
    std::FILE* file = std::tmpfile();
    if (!file)
        return frame;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    frame.fRead = ReadTestFrameTiffHeader(file, frame.fWidth, frame.fHeight, frame.fBits, frame.fPhotometric,
                                          frame.fCompression, frame.fOffset, frame.fBytes);
    frame.fPosition = std::ftell(file);
    std::fclose(file);
    return frame;
}

// A 40 x 30 frame with its strip behind the directory; the file is padded past 2,000 bytes.
std::vector<uint8_t> Frame(bool big, std::vector<sEntry> entries)
{
    CTiffBytes file(big);
    file.AddIFD(entries);
    std::vector<uint8_t> bytes = file.Bytes();
    bytes.resize(2400, 0x5A);
    return bytes;
}

// Tests patch entries by index, 0 for the width and 2 for the bits, so this order must hold. One
// 16-bit value fits the four-byte value field of an entry; three need six bytes and are stored
// elsewhere, reached by an offset. The strip would run from 2048 to 4448, past the 2,400-byte
// file, and the header must still be accepted.
std::vector<sEntry> Entries(uint32_t photometric, std::vector<uint32_t> bits = {16})
{
    return {Long(kImageWidth, {40}), Short(kImageLength, {30}), Short(kBitsPerSample, bits),
            Short(kPhotometric, {photometric}), Long(kStripOffsets, {2048}), Long(kStripByteCounts, {2400})};
}
}   // namespace

TEST(TestFrameHeader, ReadsTheFirstDirectory)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // Three bits-per-sample values lie outside the entry: the first of them is read.
        const sFrame frame = ReadFrame(Frame(big, Entries(2, {12, 8, 8})));
        ASSERT_TRUE(frame.fRead);
        EXPECT_EQ(frame.fWidth, 40u);
        EXPECT_EQ(frame.fHeight, 30u);
        EXPECT_EQ(frame.fBits, 12u);
        EXPECT_EQ(frame.fPhotometric, 3u);
        EXPECT_EQ(frame.fCompression, 1u);   // absent: uncompressed
        EXPECT_EQ(frame.fOffset, 2048u);
        EXPECT_EQ(frame.fBytes, 2400u);
        EXPECT_EQ(frame.fPosition, 2048);    // left at the strip
    }
    // The reported value is a translation, not the tag itself: 2 comes back as 3 and 5 as 4. The
    // 99 expected for 6 is also the initial value in sFrame.
    const struct { uint32_t fPhotometric, fReported; } modes[] = {{0, 1}, {1, 1}, {32803, 1}, {2, 3}, {5, 4}, {6, 99}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.fPhotometric);
        const sFrame frame = ReadFrame(Frame(false, Entries(m.fPhotometric)));
        EXPECT_TRUE(frame.fRead);   // an unknown photometric still counts as found
        EXPECT_EQ(frame.fPhotometric, m.fReported);
    }
    std::vector<sEntry> compressed = Entries(1);
    compressed.push_back(Short(kCompression, {7}));
    EXPECT_EQ(ReadFrame(Frame(true, compressed)).fCompression, 7u);
}

TEST(TestFrameHeader, RefusesWhatItCannotReadInsideTheHead)
{
    // Drops one tag from an otherwise good directory, so a refusal can only come from its absence.
    const auto without = [](uint16_t tag) {
        std::vector<sEntry> entries = Entries(2);
        std::erase_if(entries, [tag](const sEntry& e) { return e.fTag == tag; });
        return Frame(false, entries);
    };
    // Each case spoils one thing in a readable frame. The directory offset becomes 0x07CE, or
    // 1998, so its two-byte count ends exactly at 2,000 and leaves no room for entries. A count of
    // 255 entries needs 3,060 bytes. A two-byte value at 1999 has its second byte outside the
    // head, and 0xFFFFFFFF plus 2 wraps to 1 in 32 bits, which would slip past a check on the sum.
    const struct { const char* fWhat; std::vector<uint8_t> fBytes; } cases[] = {
        {"shorter than 2,000 bytes", [] { auto b = Frame(false, Entries(2)); b.resize(1999); return b; }()},
        {"no byte-order mark", [] { auto b = Frame(false, Entries(2)); b[0] = 'X'; return b; }()},
        {"not 42", [] { auto b = Frame(false, Entries(2)); b[2] = 43; return b; }()},
        {"directory at the end of the head", [] { auto b = Frame(false, Entries(2)); b[4] = 0xCE; b[5] = 0x07; return b; }()},
        {"entries past the head", [] { auto b = Frame(false, Entries(2)); b[8] = 0xFF; return b; }()},
        {"bits outside the head", Frame(true, [] { auto e = Entries(2); e[2] = Lying(Short(kBitsPerSample, {8, 8, 8}), 3, 1999); return e; }())},
        {"bits offset that wraps", Frame(false, [] { auto e = Entries(2); e[2] = Lying(Short(kBitsPerSample, {8, 8, 8}), 3, 0xFFFFFFFF); return e; }())},
        {"width of an unknown type", Frame(false, [] { auto e = Entries(2); e[0].fType = 13; return e; }())},
        {"width without values", Frame(false, [] { auto e = Entries(2); e[0] = Lying(e[0], 0); return e; }())},
        {"no height", without(kImageLength)},
        {"no strip offset", without(kStripOffsets)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_FALSE(ReadFrame(c.fBytes).fRead);
    }
}

TEST(TestFrameHeader, MutatedHeadsStayInsideTheBuffer)
{
    const sMutationBudget budget = MutationBudget(20261212, 3000, 1.0);
    std::mt19937 random(budget.fSeed);
    const std::vector<uint8_t> seeds[] = {Frame(false, Entries(2, {16, 16, 16})), Frame(true, Entries(1))};
    const auto start = std::chrono::steady_clock::now();
    TakeLogEntries();
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(file);
    int round = 0;
    // The seed frames alternate, so both byte orders get mutated. All rounds draw from one random
    // stream, so replaying a given round means running the earlier ones too.
    for (; budget.Allows(round, start); ++round) {
        std::vector<uint8_t> bytes = seeds[round % 2];
        // Mutations aimed at the header and the directory, where they matter.
        for (int i = 1 + int(random() % 6); i > 0; --i) {
            const size_t at = random() % 160;
            // Two times in three the byte is replaced by a random one, otherwise a single bit is
            // flipped, which keeps the value close to a valid one.
            bytes[at] = random() % 3 ? uint8_t(random()) : uint8_t(bytes[at] ^ (1u << (random() % 8)));
        }
        // The file is reused without truncation, which works because every frame is 2,400 bytes
        // and overwrites the last one whole. A stream open for update needs a reposition between
        // reading and writing, hence the rewind on either side of the write.
        std::rewind(file);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fflush(file);
        std::rewind(file);
        uint32_t v[7] = {};
        // The result is ignored, since a mutated head may still be readable.
        ReadTestFrameTiffHeader(file, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        if (HasFailure()) {
            ADD_FAILURE() << "seed " << budget.fSeed << " round " << round;
            break;
        }
    }
    std::fclose(file);
    TakeLogEntries();
    // Without this, a budget that allows no rounds would pass having tested nothing.
    EXPECT_GT(round, 0);
}
