// IPTC datasets: the list rules, the three tags written (always big-endian, as every other
// reader expects), reading that prefers tag 33723, stops at padding and never reads past its
// tag, and exiftool reading what we write.
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "HexBytes.h"
#include "LogCapture.h"
#include "MetadataTiff.h"
#include "UIPTCHandler.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

namespace {
// Reads a tag's raw bytes. GetTagStream reports the length through size, and a missing tag gives
// an empty vector, so a comparison with expected bytes fails instead of the test crashing.
std::vector<uint8_t> TagBytes(CImageFileDirectory& directory, uint16_t tagNumber)
{
    uint64_t size = 0;
    CStream* stream = directory.GetTagStream(tagNumber, &size);
    // The size counts bytes, not values: a LONG tag with 4 values gives 16 bytes, padding
    // included.
    std::vector<uint8_t> bytes(stream ? size_t(size) : 0);
    if (stream)
        stream->ReadBytes(bytes.data(), int32_t(bytes.size()));
    return bytes;
}

// Lists one dataset's values in order. The index given to GetTag counts only tags of that dataset,
// so other datasets in between do not matter. Past the last match GetTag returns an empty value,
// which ends the loop; a stored empty value would end it as well.
std::vector<std::string> Values(const CIPTCHandler& handler, uint8_t dataset)
{
    std::vector<std::string> values;
    for (uint32_t i = 0; i < handler.GetTagCount(); ++i) {
        const CTagIPTC tag = handler.GetTag(dataset, i);
        if (tag.GetValue().empty())
            break;
        values.push_back(tag.GetValue());
    }
    return values;
}

// A directory whose IPTC tags hold the given bytes (LONG, padded to whole values).
std::vector<uint8_t> IptcTiff(bool bigEndian, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& tags)
{
    return WriteMetadataTiff(bigEndian, [&](CImageFileDirectory& root) {
        for (const auto& [number, data] : tags) {
            std::vector<uint8_t> padded = data;
            // Rounds up to a multiple of four, as the tag is created with a count of LONGs: 15
            // bytes become 16, 8 stay 8.
            padded.resize((padded.size() + 3) / 4 * 4, 0);
            CStream* stream = root.CreateTagData(number, uint32_t(padded.size() / 4), eTiffLong);
            // ASSERT_NE returns from the function it stands in, which must return void. Here it
            // leaves only the lambda, not IptcTiff.
            ASSERT_NE(stream, nullptr);
            // Written as a run of bytes rather than as LONG values, so the bytes of a case keep
            // their order whatever bigEndian says.
            stream->WriteBytes(padded.data(), int32_t(padded.size()));
        }
    });
}
}   // namespace

TEST(IPTCHandler, KeywordsRepeatOtherDatasetsAreReplaced)
{
    CIPTCHandler handler;
    handler.AddTag(CTagIPTC(25, "sea"));
    handler.AddTag(CTagIPTC(25, "sea"));
    // The same keyword twice is stored once; only a different value adds a second keyword.
    EXPECT_EQ(handler.GetTagCount(), 1);
    handler.AddTag(CTagIPTC(120, "first"));
    handler.AddTag(CTagIPTC(25, "rock"));
    EXPECT_EQ(Values(handler, 25), (std::vector<std::string>{"sea", "rock"}));
    handler.AddTag(CTagIPTC(120, "second"));
    // Two keywords and one caption: the second caption took the place of the first.
    EXPECT_EQ(handler.GetTagCount(), 3);
    EXPECT_EQ(handler.GetTag(120, 0).GetValue(), "second");

    // Index 2 is past the two keywords. The answer is a tag with record 2, the dataset asked for
    // and an empty value, which Values relies on to stop.
    const CTagIPTC missing = handler.GetTag(25, 2);
    EXPECT_EQ(missing.GetRecord(), 2);
    EXPECT_EQ(missing.GetDataSet(), 25);
    EXPECT_EQ(missing.GetValue(), "");
    EXPECT_TRUE(CTagIPTC(25, "").IsRepeatable());
    EXPECT_FALSE(CTagIPTC(120, "").IsRepeatable());
}

TEST(IPTCHandler, ALongValueIsRefusedNotWrapped)
{
    TakeLogEntries();
    CIPTCHandler handler;
    // A dataset stores its length in two bytes, so 65535 is the longest value; 65536 would wrap to
    // 0.
    handler.AddTag(CTagIPTC(120, std::string(65536, 'x')));
    EXPECT_EQ(handler.GetTagCount(), 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "too long"));
    handler.AddTag(CTagIPTC(120, std::string(65535, 'x')));
    EXPECT_EQ(handler.GetTagCount(), 1);
    // This tag never went through AddTag, so Write has to check the length itself. 70000 would
    // wrap to 4464. Position 0 shows that not even the header was written before the refusal.
    CStreamNull counter;
    EXPECT_FALSE(CTagIPTC(120, std::string(70000, 'y')).Write(counter));
    EXPECT_EQ(counter.GetPosition(), 0u);
}

// The envelope's coded character set (ESC % G: UTF-8) comes first, then the record version.
TEST(IPTCHandler, AnEmptyHandlerWritesTheCharacterSetAndRecordVersionByteForByte)
{
    for (const bool bigEndian : {true, false}) {
        CIPTCHandler handler;
        sMetadataTiff tiff(WriteMetadataTiff(bigEndian, [&](CImageFileDirectory& root) {
                               EXPECT_EQ(handler.WriteToIFD(&root), 0);
                           }),
                           bigEndian);
        // Writing adds the character set and the record version to the handler itself, so its
        // count grows from 0 to 2.
        EXPECT_EQ(handler.GetTagCount(), 2);
        CImageFileDirectory& root = tiff.fRoot;
        for (const uint16_t number : {kTagIPTC, kTagIPTCKodak}) {
            EXPECT_EQ(root.GetTagType(number), eTiffLong);
            // The datasets take 8 and 7 bytes; one zero byte pads the 15 to 16, which is 4 LONGs.
            EXPECT_EQ(root.GetTagValueCount(number), 4u);
            EXPECT_EQ(TagBytes(root, number), Hex("1C 01 5A 00 03 1B 25 47 1C 02 00 00 02 00 04 00")) << bigEndian;
        }
        EXPECT_EQ(root.GetTagType(kTagAdobeStuff), eTiffByte);
        // The same 16 bytes follow a 12-byte header. Its last four bytes, 00 00 00 10, give the
        // length 16, so the padding byte is counted.
        EXPECT_EQ(TagBytes(root, kTagAdobeStuff),
                  Hex("38 42 49 4D 04 04 00 00 00 00 00 10 1C 01 5A 00 03 1B 25 47 1C 02 00 00 02 00 04 00"))
            << bigEndian;
    }
}

TEST(IPTCHandler, ReadingPrefersTheIptcTagAndStopsAtPadding)
{
    const std::vector<uint8_t> keyword = Hex("1C 02 19 00 03 73 65 61");        // 2:25 "sea"
    // After "hi" a zero stands where the 1C marker is expected. Reading ends there, so the keyword
    // "x" behind the zeros must not appear.
    const std::vector<uint8_t> caption = Hex("1C 02 78 00 02 68 69 00 00 1C 02 19 00 01 78");
    sMetadataTiff both(IptcTiff(true, {{kTagIPTC, caption}, {kTagIPTCKodak, keyword}}), true);
    CIPTCHandler handler;
    handler.AddTag(CTagIPTC(80, "kept?"));
    EXPECT_EQ(handler.ReadFromIFD(&both.fRoot), -1);
    ASSERT_EQ(handler.GetTagCount(), 1);
    EXPECT_EQ(handler.GetTag(120, 0).GetValue(), "hi");

    sMetadataTiff kodak(IptcTiff(false, {{kTagIPTCKodak, keyword}}), false);
    // The handler is used again: with no tag 33723 the other tag is read, and the caption "hi"
    // from the first read is gone.
    handler.ReadFromIFD(&kodak.fRoot);
    EXPECT_EQ(Values(handler, 25), (std::vector<std::string>{"sea"}));

    // A directory without either tag leaves the list alone.
    sMetadataTiff none(IptcTiff(true, {}), true);
    handler.ReadFromIFD(&none.fRoot);
    EXPECT_EQ(handler.GetTagCount(), 1);
    handler.ReadFromIFD(nullptr);
    EXPECT_EQ(handler.GetTagCount(), 1);
}

TEST(IPTCHandler, ReadingNeverGoesPastTheTagAndTakesEitherByteOrder)
{
    // Lengths 00 02 and 02 00 must both be read as 2, though both files are little-endian. In the
    // wrong order either would be 512, more than the tag holds. The cut header case is exactly 8
    // bytes, so no padding follows its last two.
    const struct {
        const char* fName;
        const char* fData;
        bool fFileBigEndian;
        std::vector<std::string> fKeywords;
    } cases[] = {
        // A second dataset claims 255 bytes; the tag holds 3: reading ends with the first.
        {"overlong", "1C 02 19 00 01 61 1C 02 19 00 FF 62 63 64", true, {"a"}},
        {"cut header", "1C 02 19 00 01 61 1C 02", false, {"a"}},
        {"big-endian in a little-endian file", "1C 02 19 00 02 61 62 1C 02 19 00 01 63", false, {"ab", "c"}},
        {"little-endian lengths", "1C 02 19 02 00 61 62 1C 02 19 01 00 63", false, {"ab", "c"}},
        {"no marker", "1D 02 19 00 01 61", true, {}},
    };
    for (const auto& c : cases) {
        // The 300 bytes in the second tag are more than the 255 claimed, so running on would find
        // enough data for a second keyword.
        const std::vector<uint8_t> data = Hex(c.fData);
        // The tag is followed by bytes that would complete the overlong dataset.
        sMetadataTiff tiff(IptcTiff(c.fFileBigEndian, {{kTagIPTC, data}, {kTagIPTCKodak, std::vector<uint8_t>(300, 0x41)}}),
                           c.fFileBigEndian);
        CIPTCHandler handler;
        handler.ReadFromIFD(&tiff.fRoot);
        EXPECT_EQ(Values(handler, 25), c.fKeywords) << c.fName;
        // Values looks at dataset 25 alone; the count also catches a stray tag of another dataset.
        EXPECT_EQ(handler.GetTagCount(), c.fKeywords.size()) << c.fName;
    }
}

TEST(IPTCHandler, RemoveTagsTakesOneAtATime)
{
    // Two captions, as a file may hold them.
    sMetadataTiff tiff(IptcTiff(true, {{kTagIPTC, Hex("1C 02 78 00 01 61 1C 02 78 00 01 62")}}), true);
    // AddTag would keep just one caption, so the pair has to come from a read.
    CIPTCHandler handler;
    handler.ReadFromIFD(&tiff.fRoot);
    ASSERT_EQ(handler.GetTagCount(), 2);
    EXPECT_EQ(handler.GetTag(120, 1).GetValue(), "b");
    // The first match goes and "b" moves up to index 0. The result is false once no caption is
    // left.
    EXPECT_TRUE(handler.RemoveTags(120));
    EXPECT_EQ(handler.GetTag(120, 0).GetValue(), "b");
    EXPECT_TRUE(handler.RemoveTags(120));
    EXPECT_FALSE(handler.RemoveTags(120));
}

TEST(IPTCHandler, WrittenDatasetsReadBackInBothByteOrders)
{
    for (const bool bigEndian : {true, false}) {
        CIPTCHandler written;
        written.AddTag(CTagIPTC(25, "sea"));
        written.AddTag(CTagIPTC(25, "rock"));
        written.AddTag(CTagIPTC(120, "A caption, with \"quotes\""));
        // 300 needs both length bytes (01 2C), so swapped or dropped bytes would show.
        written.AddTag(CTagIPTC(80, std::string(300, 'n')));
        sMetadataTiff tiff(WriteMetadataTiff(bigEndian, [&](CImageFileDirectory& root) { written.WriteToIFD(&root); }),
                           bigEndian);
        CIPTCHandler read;
        read.ReadFromIFD(&tiff.fRoot);
        // Both sides include the two datasets that WriteToIFD added, 6 in all. The counts must
        // agree first, because GetTag past the end gives equal empty tags on both sides.
        ASSERT_EQ(read.GetTagCount(), written.GetTagCount()) << bigEndian;
        for (uint8_t dataset : {25, 120, 80, 0})
            for (uint32_t i = 0; i < 2; ++i)
                EXPECT_EQ(read.GetTag(dataset, i), written.GetTag(dataset, i)) << int(dataset);
    }
}

TEST(IPTCHandler, ExiftoolReadsKeywordsAndCaptionInBothByteOrders)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    CScratchFolder folder;
    for (const bool bigEndian : {true, false}) {
        CIPTCHandler handler;
        handler.AddTag(CTagIPTC(25, "sea"));
        handler.AddTag(CTagIPTC(25, "rock"));
        handler.AddTag(CTagIPTC(120, "Low tide"));
        const std::string path = folder.File(bigEndian ? "iptc-be.tif" : "iptc-le.tif");
        WriteFile(path, WriteMetadataTiff(bigEndian, [&](CImageFileDirectory& root) { handler.WriteToIFD(&root); }));
        const sCommandResult result = RunCommand("exiftool -a -G1 -IPTC:Keywords -IPTC:Caption-Abstract " + path);
        // The keywords are expected as one list, in the order they were added.
        EXPECT_NE(result.fOutput.find("sea, rock"), std::string::npos) << result.fOutput;
        EXPECT_NE(result.fOutput.find("Low tide"), std::string::npos) << result.fOutput;
        EXPECT_EQ(result.fOutput.find("Warning"), std::string::npos) << result.fOutput;
    }
}
