// The firmware image container over generated blocks: the directory's validity, the entry table,
// the payload positions, and the descrambled directory against an independent python reader.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UFirmwareImageContainer.h"
#include "UFirmwareImageGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using FirmwareImageGenerator::MakeContainer;
using FirmwareImageGenerator::sContainer;
using FirmwareImageGenerator::sEntry;

// The payload is the id's low byte repeated, so id 85 with size 200 gives 200 bytes of 0x55. The
// size claim is left alone here; a test that wants a false one sets it on the entry afterwards.
sEntry Entry(uint32_t id, uint32_t size, uint32_t value = 0, const std::string& name = "")
{
    sEntry entry;
    entry.fId = id;
    entry.fValue = value;
    entry.fName = name;
    entry.fPayload.assign(size, uint8_t(id));
    return entry;
}

// Takes its own copy, so one generated block can serve several cases. A longer length pads with
// zeros, a shorter one cuts the tail.
std::vector<uint8_t> Resized(std::vector<uint8_t> bytes, size_t length)
{
    bytes.resize(length, 0);
    return bytes;
}

// A payload starts at 88 + 44 * slots plus the sizes of the entries before it. With 20 slots that
// is 88 + 880 = 968, so id 7 lies at 968 and id 85 at 968 + 100 = 1068. An id that is absent
// yields the position after all payloads, 1268. A block of 968 bytes or fewer, or a count of 20,
// is refused and reads as no entries.
TEST(FirmwareImageContainer, DirectoryRulesAndPayloadPositions)
{
    CInstalledDebugManager<> debug;
    sContainer two;
    two.fSlots = 20;
    two.fEntries = {Entry(7, 100, 0x1234, "first"), Entry(85, 200, 5, "boot")};
    sContainer nineteen;
    for (uint32_t n = 0; n < 19; ++n)
        nineteen.fEntries.push_back(Entry(n + 1, 1));
    sContainer twenty = nineteen;
    // Only the claimed count changes, the 19 entries stay, so the claim by itself brings the
    // refusal.
    twenty.fCountClaim = 20;
    sContainer empty;
    empty.fSlots = 0;
    sContainer huge = two;                      // slots and sizes far past any block
    // The position must be summed in 64 bits: 44 * 0xFFFFFFFF alone does not fit in 32.
    huge.fSlotsClaim = 0xFFFFFFFF;
    huge.fEntries[0].fSizeClaim = 0xFFFFFFFF;

    struct sCase {
        const char* fName;
        std::vector<uint8_t> fBlock;
        uint32_t fCount;                        // 0: refused
        uint32_t fFindId;
        bool fFound;
        uint64_t fPosition;
        // Needed beside fCount, because an accepted container without entries also counts 0: the
        // 969-byte case logs nothing, the 968-byte one logs its refusal.
        bool fRefused = false;                  // the refusal's log line
    };
    // Cut to 968 bytes, the block is refused but its slot count still goes into the position
    // (968); cut to 40 bytes it counts as no slots (88). Cut to 969 bytes, id 85 is still found at
    // 1068, past the end of the block: finding an entry does not mean that its payload is there,
    // and a caller has to compare position and size with the block.
    const sCase cases[] = {
        {"two entries", MakeContainer(two), 2, 85, true, 1068},
        {"first entry", MakeContainer(two), 2, 7, true, 968},
        {"absent id", MakeContainer(two), 2, 9, false, 1268},
        {"19 entries", MakeContainer(nineteen), 19, 19, true, 968 + 18},
        {"20 entries", MakeContainer(twenty), 0, 1, false, 968, true},
        {"exactly 968 bytes", Resized(MakeContainer(empty), 968), 0, 1, false, 88, true},
        {"969 bytes", Resized(MakeContainer(empty), 969), 0, 1, false, 88},
        {"cut to 969 bytes", Resized(MakeContainer(two), 969), 2, 85, true, 1068},
        {"cut to 968 bytes", Resized(MakeContainer(two), 968), 0, 85, false, 968, true},
        {"cut to 40 bytes", Resized(MakeContainer(two), 40), 0, 85, false, 88, true},
        {"no bytes", {}, 0, 85, false, 88, true},
        {"claims past the block", MakeContainer(huge), 2, 85, true,
         88 + 44 * uint64_t(0xFFFFFFFF) + 0xFFFFFFFF},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CFirmwareImageContainer container(c.fBlock.data(), c.fBlock.size());
        sFirmwareImageEntry entry;
        // Start values that no case expects back from a hit: the entry must stay untouched when
        // the id is absent, while the position is written either way.
        entry.fId = 0xDEAD;
        uint64_t position = 1;
        EXPECT_EQ(container.FindEntry(c.fFindId, &entry, &position), c.fFound);
        EXPECT_EQ(position, c.fPosition);
        if (c.fFound)
            EXPECT_EQ(entry.fId, c.fFindId);
        else
            EXPECT_EQ(entry.fId, 0xDEADu);      // left as it was
        EXPECT_EQ(container.GetEntryCount(), c.fCount);
        EXPECT_EQ(container.GetEntry(c.fCount).fId, 0u);       // one past the last
        // Both outputs are optional, and the answer must not depend on them.
        EXPECT_EQ(container.FindEntry(c.fFindId, nullptr, nullptr), c.fFound);
        EXPECT_EQ(TakeLogEntries().size(), c.fRefused ? 1u : 0u);    // once, however often asked
    }}

TEST(FirmwareImageContainer, EntriesReadAsStored)
{
    sContainer sample;
    // The three entries cover the edges of the fields: a value with all bits set, an id with the
    // top bit set and no payload, a name that fills its 32 bytes, and an empty name.
    sample.fEntries = {Entry(85, 3, 0xFFFFFFFF, "boot image"),
                       Entry(0x80000001, 0, 0x01020350, std::string(32, 'N')),
                       Entry(52, 1, 7, "")};
    const std::vector<uint8_t> block = MakeContainer(sample);
    CFirmwareImageContainer container(block.data(), block.size());
    ASSERT_EQ(container.GetEntryCount(), 3u);
    const sFirmwareImageEntry second = container.GetEntry(1);
    EXPECT_EQ(second.fId, 0x80000001u);
    EXPECT_EQ(second.fSize, 0u);
    EXPECT_EQ(second.fValue, 0x01020350u);
    // A name of 32 characters has no terminating zero in its field, so it is read with its length;
    // the shorter "boot image" can be compared as a C string.
    EXPECT_EQ(std::string(second.fName, 32), std::string(32, 'N'));
    EXPECT_STREQ(container.GetEntry(0).fName, "boot image");
    EXPECT_EQ(container.GetSlotCount(), 20u);
    EXPECT_EQ(container.GetVersion(), 1u);
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
    EXPECT_EQ(CFirmwareImageContainer::ReadUInt32LE(bytes), 0x12345678u);
    // Starts at an odd offset and has 0xFF as its top byte, so neither alignment nor a sign may
    // matter.
    EXPECT_EQ(CFirmwareImageContainer::ReadUInt32LE(bytes + 1), 0xFF123456u);
}

std::string Hex(const void* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        // Reading through uint8_t keeps a byte such as 0xFF at two digits; a signed char would be
        // widened to ffffffff and cut by the buffer.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<const uint8_t*>(bytes)[i]);
        text += pair;
    }
    return text;
}

// What the python reader prints, from the engine's container.
std::string Describe(const std::vector<uint8_t>& block, const std::string& text)
{
    CFirmwareImageContainer container(block.data(), block.size());
    std::ostringstream out;
    const uint32_t count = container.GetEntryCount();
    out << "container " << container.GetVersion() << ' ' << container.GetSlotCount() << ' ' << count
        << ' ' << text << '\n';
    for (uint32_t n = 0; n < count; ++n) {
        const sFirmwareImageEntry entry = container.GetEntry(n);
        uint64_t position = 0;
        // The position is looked up by id, so the ids within a sample have to differ for each line
        // to show its own entry's position.
        container.FindEntry(entry.fId, nullptr, &position);
        out << "entry " << n << ' ' << entry.fId << ' ' << entry.fSize << ' ' << entry.fValue << ' '
            << position << ' ' << Hex(entry.fName, sizeof(entry.fName)) << '\n';
    }
    return out.str();
}

TEST(FirmwareImageContainer, AgreesWithAnIndependentReader)
{
    CFixtureFolder folder;
    std::vector<sContainer> samples(3);
    samples[0].fEntries = {Entry(85, 300, 0x01020350, "boot"), Entry(19, 20, 4, "check 19")};
    samples[1].fText = std::string(32, 'T');
    samples[1].fVersion = 0x00020001;
    // 88 + 44 * 19 = 924, which is 44 bytes before the end of the 968-byte directory.
    samples[1].fSlots = 19;                     // the first payload starts inside the directory
    // The first entry is empty, so the second has the same position. The names grow from 14 to 32
    // characters, and the last one fills its field.
    for (uint32_t n = 0; n < 19; ++n)
        samples[1].fEntries.push_back(Entry(100 + n, n * 7, n * 0x01010101u, std::string(n + 14, char('a' + n))));
    samples[2].fSlots = 25;
    samples[2].fEntries = {Entry(1, 5), Entry(85, 131072, 9, "image")};
    // One run of the reader over every sample.
    std::string paths;
    std::string expected;
    for (size_t n = 0; n < samples.size(); ++n) {
        const std::vector<uint8_t> block = MakeContainer(samples[n]);
        const std::string path = folder / ("c" + std::to_string(n) + ".bin");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the reader opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
        paths += " '" + path + "'";
        // The text field as written, which the reader must descramble back.
        std::string text(32, '\0');
        // Copies at most the 32 bytes of the field and leaves the rest zero, as the expected hex
        // covers the whole field.
        std::memcpy(text.data(), samples[n].fText.data(), std::min<size_t>(samples[n].fText.size(), 32));
        expected += Describe(block, Hex(text.data(), 32));
    }
    const sCommandResult python = RunCommand(std::string(kSystemPython) + " '" ZR_CONTAINER_READER
                                             "' '" ZR_PLACEHOLDER_CONSTANTS "'" + paths);
    // Checked before the text, so that a reader that failed to run shows its own output and not a
    // long difference.
    ASSERT_EQ(python.fStatus, 0) << python.fOutput;
    EXPECT_EQ(python.fOutput, expected);
}

}  // namespace
