/*
 * Each test builds or edits a TIFF directory tree over an in-memory stream, writes it, and then
 * parses the resulting bytes into a second, independent tree that is compared with the first. Data
 * take two paths: values too long for an entry, and strip pixels, go to the stream as they are
 * set, while the entries wait in memory until the directory is written. That is why the tests look
 * at the stream both before and after WriteAll. The later tests start from hand-made bytes
 * instead, to check compaction, full disks, damaged files and directories that are not read whole.
 * Tables of cases drive the tests, and a scoped trace names the failing row.
 */
#include "HexBytes.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "WriterFixtures.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {
// A new little-endian file with one 10 x 10 RGB image and its pixels.
std::unique_ptr<CImageFileDirectory> SmallImage(CMemoryFileStream& stream)
{
    // The constructor takes the height before the width. It writes the directory itself and leaves
    // the stream at the start of the strip, so the pixels must be written next, before anything
    // else moves the position.
    auto image = std::make_unique<CImageFileDirectory>(&stream, 10, 10, eKindRGB8, 72, 2, 0, 0, 0);
    EXPECT_TRUE(image->IsWritten());
    // The 300 bytes (10 x 10 x 3) go to the current position. The two EXPECTs do not stop the
    // calling test; a failure here shows up beside the caller's own checks.
    EXPECT_TRUE(WriteBytes(&stream, TestPixels(10, 10, 3, 8, stream.GetByteOrder())));
    return image;
}
}   // namespace

// The image-format constructor lays a 100 x 100 RGB image out exactly: header, the fourteen
// entries in tag order, the sample sizes and resolutions right after the directory, the strip
// at 4104, where the stream then stands.
TEST(ImageFileDirectoryWrite, ImageFormatLayoutIsExact)
{
    // The offsets follow from the sizes: 8 bytes of header, 2 of entry count, 14 x 12 of entries
    // and 4 of next offset end at 182. Rounded up to a multiple of 4, that puts the three sample
    // sizes at 184 (B8). Their 6 bytes end at 190, so the resolutions stand at 192 (C0) and 200
    // (C8), and the last one ends at 208. Each resolution is 1179648 / 16384 = 72. In the
    // big-endian file a SHORT fills the first two bytes of its value field, hence 00 64 00 00 for
    // 100.
    const struct {
        bool fBigEndian;
        const char* fHex;   // bytes 0 to 207
    } cases[] = {
        {false, "49 49 2A 00 08 00 00 00  0E 00 "
                "FE 00 04 00 01 00 00 00 00 00 00 00  00 01 03 00 01 00 00 00 64 00 00 00 "
                "01 01 03 00 01 00 00 00 64 00 00 00  02 01 03 00 03 00 00 00 B8 00 00 00 "
                "03 01 03 00 01 00 00 00 01 00 00 00  06 01 03 00 01 00 00 00 02 00 00 00 "
                "11 01 04 00 01 00 00 00 08 10 00 00  15 01 03 00 01 00 00 00 03 00 00 00 "
                "16 01 04 00 01 00 00 00 64 00 00 00  17 01 04 00 01 00 00 00 30 75 00 00 "
                "1A 01 05 00 01 00 00 00 C0 00 00 00  1B 01 05 00 01 00 00 00 C8 00 00 00 "
                "28 01 03 00 01 00 00 00 02 00 00 00  1C C5 04 00 01 00 00 00 00 00 00 00 "
                "00 00 00 00  00 00  08 00 08 00 08 00 00 00 "
                "00 00 12 00 00 40 00 00  00 00 12 00 00 40 00 00"},
        {true, "4D 4D 00 2A 00 00 00 08  00 0E "
               "00 FE 00 04 00 00 00 01 00 00 00 00  01 00 00 03 00 00 00 01 00 64 00 00 "
               "01 01 00 03 00 00 00 01 00 64 00 00  01 02 00 03 00 00 00 03 00 00 00 B8 "
               "01 03 00 03 00 00 00 01 00 01 00 00  01 06 00 03 00 00 00 01 00 02 00 00 "
               "01 11 00 04 00 00 00 01 00 00 10 08  01 15 00 03 00 00 00 01 00 03 00 00 "
               "01 16 00 04 00 00 00 01 00 00 00 64  01 17 00 04 00 00 00 01 00 00 75 30 "
               "01 1A 00 05 00 00 00 01 00 00 00 C0  01 1B 00 05 00 00 00 01 00 00 00 C8 "
               "01 28 00 03 00 00 00 01 00 02 00 00  C5 1C 00 04 00 00 00 01 00 00 00 00 "
               "00 00 00 00  00 00  00 08 00 08 00 08 00 00 "
               "00 12 00 00 00 00 40 00  00 12 00 00 00 00 40 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBigEndian ? "MM" : "II");
        // The flag picks the byte order of the file, and the directory takes it from the stream.
        CMemoryFileStream stream(c.fBigEndian);
        CImageFileDirectory image(&stream, 100, 100, eKindRGB8, 72, 2, 0, 0, 0);
        ASSERT_TRUE(image.IsWritten());
        // The constructor has already written the directory, so no change may be pending.
        EXPECT_FALSE(image.IsChanged());
        EXPECT_EQ(image.GetOffset(), 8u);
        EXPECT_EQ(image.GetEntryCount(), 14u);
        EXPECT_EQ(image.GetStripOffset(0), 4104u);
        EXPECT_EQ(image.GetStripByteCount(0), 30000u);
        EXPECT_EQ(stream.GetPosition(), 4104u);
        // The end of data counts the strip that the directory names, 4104 + 30000, although no
        // pixel has been written yet.
        EXPECT_EQ(image.GetEndOfData(), 34104u);

        const std::vector<uint8_t> golden = Hex(c.fHex);
        // The comparison below reads golden.size() bytes through a raw pointer, so a shorter
        // stream has to end the test here.
        ASSERT_GE(stream.Bytes().size(), golden.size());
        EXPECT_EQ(ToHex(stream.Bytes().data(), golden.size()), ToHex(golden.data(), golden.size()));

        ASSERT_TRUE(WriteBytes(&stream, TestPixels(100, 100, 3, 8, c.fBigEndian)));
        // The file ends with the last pixel: nothing is laid out behind the strip.
        EXPECT_EQ(stream.Bytes().size(), 34104u);
        sReread again = Reread(stream.Bytes());
        EXPECT_EQ(again.fTree->GetResolution(), 72);
        ExpectTestImage(*again.fTree, 3, 8);
    }
}

// Sizes up to 16383 are written as SHORT, larger ones as LONG.
TEST(ImageFileDirectoryWrite, DimensionTypes)
{
    // The limit is tested on both sides and for each dimension by itself, so an image can have one
    // SHORT and one LONG. The table gives the width first.
    const struct {
        uint32_t fWidth, fHeight;
        uint16_t fWidthType, fHeightType;
    } cases[] = {
        {16383, 1, eTiffShort, eTiffShort},
        {16384, 1, eTiffLong, eTiffShort},
        {1, 16383, eTiffShort, eTiffShort},
        {1, 16384, eTiffShort, eTiffLong},
        {1, 1, eTiffShort, eTiffShort},   // a strip of one byte still gets its place
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fHeight);
        CMemoryFileStream stream(false);
        // Height comes first in this call, the reverse of the table. Swapped arguments would give
        // the types of the wrong dimension.
        CImageFileDirectory image(&stream, c.fHeight, c.fWidth, eKindGray8, 0, 0, 0, 0, 0);
        ASSERT_TRUE(image.IsWritten());
        EXPECT_EQ(image.GetTagType(kImageWidth), c.fWidthType);
        EXPECT_EQ(image.GetTagType(kImageLength), c.fHeightType);
        EXPECT_EQ(image.FindTag(kXResolution), nullptr);   // no resolution, no resolution tags
        // Eight-bit grey takes one byte for each pixel, so width x height bytes fill the strip
        // exactly.
        ASSERT_TRUE(WriteBytes(&stream, std::vector<uint8_t>(size_t(c.fWidth) * c.fHeight, 7)));
        sReread again = Reread(stream.Bytes());
        ASSERT_TRUE(again.fTree->IsValid());
        EXPECT_EQ(again.fTree->GetWidth(), c.fWidth);
        EXPECT_EQ(again.fTree->GetHeight(), c.fHeight);
    }
}

// Each image kind is written with its sample layout and photometric interpretation, and read
// back as the same kind; layouts outside the kinds read as kind -1.
TEST(ImageFileDirectoryWrite, EveryImageKindReadsBackAsItself)
{
    // fChannels is what the constructor is given, and fSamples is what must be read back. Only the
    // six-sample kind is given its channel count; the others pass 0 and get the count that belongs
    // to the kind.
    const struct {
        int32_t fKind;
        uint32_t fChannels, fBits, fSamples, fPhotometric;
    } cases[] = {
        {eKindRGB8, 0, 8, 3, 2},     {eKindRGB16, 0, 16, 3, 2},  {eKindGray8, 0, 8, 1, 1},
        {eKindBilevel, 0, 1, 1, 1},  {eKindCMYK8, 0, 8, 4, 5},   {eKindGray16, 0, 16, 1, 1},
        {eKindCMYK16, 0, 16, 4, 5},  {eKindSixSamples16, 6, 16, 6, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind);
        CMemoryFileStream stream(true);
        CImageFileDirectory image(&stream, 3, 5, c.fKind, 0, 0, c.fChannels, 0, 0);
        ASSERT_TRUE(image.IsWritten());
        // The strip is filled to its stated size before the file is read again, so the reader
        // finds no strip cut short.
        ASSERT_TRUE(WriteBytes(&stream, std::vector<uint8_t>(image.GetStripByteCount(0), 0x5A)));
        sReread again = Reread(stream.Bytes());
        ASSERT_TRUE(again.fTree->IsValid());
        EXPECT_EQ(again.fTree->GetImageKind(), c.fKind);
        EXPECT_EQ(again.fTree->GetBitsPerSample(), c.fBits);
        EXPECT_EQ(again.fTree->GetSamplesPerPixel(), c.fSamples);
        EXPECT_EQ(again.fTree->GetPhotometric(), c.fPhotometric);
        // The image has 3 rows of 5 pixels, and a row is rounded up to whole bytes. Bilevel gives
        // 1 x 3 x ((5 + 7) / 8) = 3 bytes, with three unused bits in each row; 16-bit RGB gives 3
        // x 3 x (87 / 8) = 90.
        EXPECT_EQ(again.fTree->GetStripByteCount(0), c.fSamples * 3 * ((c.fBits * 5 + 7) / 8));
    }
    // The entries listed here take the place of those MakeRgb would write, which makes layouts
    // that the writing side has no kind for.
    const struct {
        const char* fWhat;
        std::vector<sEntry> fEntries;
    } others[] = {
        {"RGB of 4 samples", {Short(kBitsPerSample, {8, 8, 8, 8}), Short(kSamplesPerPixel, {4})}},
        {"grey of 16 bits as photometric 0", {Short(kBitsPerSample, {16}), Short(kSamplesPerPixel, {1}), Short(kPhotometric, {0})}},
        {"CMYK of 4 bits", {Short(kBitsPerSample, {4, 4, 4, 4}), Short(kSamplesPerPixel, {4}), Short(kPhotometric, {5})}},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.fWhat);
        sReread again = Reread(MakeRgb(false, 2, 2, 8, 2, o.fEntries).Bytes());
        // An unknown layout is no error: the directory stays valid and only its kind is unknown.
        ASSERT_TRUE(again.fTree->IsValid());
        EXPECT_EQ(again.fTree->GetImageKind(), eKindUnknown);
    }
}

// Texts of up to 3 characters live in the entry with their terminator; longer ones in a block.
TEST(ImageFileDirectoryWrite, TextsInlineAndInBlocks)
{
    // The count includes the terminator. An entry has 4 bytes for its value, so "abc" with its
    // zero just fits and "abcd" with 5 bytes does not. The empty text still counts 1.
    const struct {
        const char* fText;
        uint32_t fCount;
        bool fExternal;
    } cases[] = {
        {"", 1, false},
        {"abc", 4, false},
        {"abcd", 5, true},
        {"Quellmarin medium format", 25, true},
    };
    for (bool bigEndian : {false, true}) {
        CMemoryFileStream stream(bigEndian);
        // One image serves all four texts, so each case replaces the text before it. The tag thus
        // also goes from an inline value to a block, and from that block to a longer one.
        std::unique_ptr<CImageFileDirectory> image = SmallImage(stream);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "\"" << c.fText << "\" " << (bigEndian ? "MM" : "II"));
            ASSERT_EQ(image->SetStringTag(kImageDescription, c.fText), 0);
            // Looked up after each change, because the entry's count and value field have just
            // been set anew.
            const CTag* tag = image->FindTag(kImageDescription);
            ASSERT_NE(tag, nullptr);
            EXPECT_EQ(tag->GetType(), eTiffAscii);
            EXPECT_EQ(tag->GetCount(), c.fCount);
            EXPECT_EQ(tag->HasExternalData(), c.fExternal);
            if (c.fExternal) {
                // For external data the value field is an offset in the file. The block is read
                // before WriteAll, so the text must reach the stream within SetStringTag.
                const uint8_t* block = stream.Bytes().data() + tag->GetValueField();
                // Both strings are built with an explicit length, which brings the terminating
                // zero into the comparison.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), c.fCount), std::string(c.fText, c.fCount));
                EXPECT_EQ(tag->GetValueField() % 4, 0u);
            }
            ASSERT_TRUE(image->WriteAll());
            sReread again = Reread(stream.Bytes());
            EXPECT_EQ(again.fTree->GetStringTag(kImageDescription), c.fText);
            EXPECT_EQ(again.fTree->GetTagValueCount(kImageDescription), c.fCount);
        }
    }
}

// Doubles become rationals whose denominator is a power of two up to 2^29. A negative value
// cannot be an unsigned RATIONAL, and values beyond a numerator's range cannot be stored: those
// are refused and leave the tag as it was.
TEST(ImageFileDirectoryWrite, RationalsFromDoubles)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The value is multiplied by the denominator and must fit the numerator of its type. 0.1 x
    // 2^29 is 53687091.2 and is stored as 53687091; 1000 x 2^29 would be far too large, so the
    // denominator drops to 2^20 and the numerator is 1048576000. 2147483648 is one more than a
    // signed numerator holds and 4294967296 one more than an unsigned one. NaN has no numerator at
    // all.
    const struct {
        double fValue;
        uint16_t fType;
        bool fStored;
        uint32_t fNumerator, fDenominator;
    } cases[] = {
        {0.1, eTiffRational, true, 53687091, 536870912},
        {-0.5, eTiffSRational, true, uint32_t(-268435456), 536870912},
        {1.0, eTiffRational, true, 536870912, 536870912},
        {1000.0, eTiffSRational, true, 1048576000, 1048576},
        {3e9, eTiffRational, true, 3000000000u, 1},
        {0.0, eTiffSRational, true, 0, 536870912},
        {-0.5, eTiffRational, false, 0, 0},
        {2147483648.0, eTiffSRational, false, 0, 0},
        {4294967296.0, eTiffRational, false, 0, 0},
        {nan, eTiffRational, false, 0, 0},
    };
    CMemoryFileStream stream(true);
    std::unique_ptr<CImageFileDirectory> image = SmallImage(stream);
    constexpr uint16_t kTag = 50730;   // any rational tag
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fValue << (c.fType == eTiffSRational ? " SRATIONAL" : " RATIONAL"));
        // Without this the tag of the case before would still be there, and a refused value would
        // seem to have been stored.
        image->RemoveTag(kTag);
        // The second value can be stored in every case. It shows that one bad value refuses the
        // whole tag, and that each value gets its own denominator: 3e9 is stored over 1 while 0.25
        // beside it stays over 2^29.
        const double values[2] = {c.fValue, 0.25};
        EXPECT_EQ(image->SetTag(kTag, 2, c.fType, values, false), c.fStored ? 0 : -1);
        const CTag* tag = image->FindTag(kTag);
        ASSERT_EQ(tag != nullptr, c.fStored);
        // A refused tag is absent, so there is nothing to read back.
        if (!c.fStored)
            continue;
        uint32_t pairs[4] = {};
        uint32_t count = 0;
        uint16_t type = 0;
        // The last argument asks for the numerators and denominators as stored rather than for
        // converted numbers. The result counts values, so two rationals give 2 although four
        // integers are filled in.
        ASSERT_EQ(image->GetTagValues(kTag, count, type, sizeof pairs, pairs, true), 2);
        EXPECT_EQ(pairs[0], c.fNumerator);
        EXPECT_EQ(pairs[1], c.fDenominator);
        EXPECT_EQ(pairs[2], 134217728u);   // 0.25
        EXPECT_EQ(pairs[3], 536870912u);
    }
}

// Values of every type travel in the file's byte order and read back as they were given;
// DOUBLE values are the IEEE bytes in that order.
TEST(ImageFileDirectoryWrite, ValuesOfEveryTypeReadBack)
{
    // Values such as 0x1234 and 0xDEADBEEF read differently when their bytes are swapped, so a
    // missing or doubled swap cannot pass unseen.
    const uint16_t shorts[] = {1, 0xFFFF, 0x1234};
    const uint32_t longs[] = {0xDEADBEEF, 7};
    const float floats[] = {0.5f, -8.25f};
    const double doubles[] = {1.5, -1e-300};
    // These are two SRATIONALs as raw pairs, handed over with the raw flag so that no conversion
    // touches them. 0x80000000 is the lowest signed numerator.
    const uint32_t pairs[] = {1, 3, 0x80000000, 7};
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    // fBytes is the size of the values in memory, count times the size of the type, and limits the
    // comparison to what was given: 3 SSHORTs are 6 bytes.
    const struct {
        uint16_t fTag, fType;
        uint32_t fCount;
        const void* fValues;
        bool fRaw;
        size_t fBytes;
    } cases[] = {
        {60001, eTiffShort, 1, shorts, false, 2},   // inline
        {60002, eTiffShort, 2, shorts, false, 4},   // inline, both halves
        {60003, eTiffSShort, 3, shorts, false, 6},
        {60004, eTiffLong, 1, longs, false, 4},
        {60005, eTiffSLong, 2, longs, false, 8},
        {60006, eTiffFloat, 2, floats, false, 8},
        {60007, eTiffDouble, 2, doubles, false, 16},
        {60008, eTiffSRational, 2, pairs, true, 16},
        {60009, eTiffByte, 3, bytes, false, 3},
        {60010, eTiffUndefined, 6, bytes, false, 6},
    };
    for (bool bigEndian : {false, true}) {
        CMemoryFileStream stream(bigEndian);
        std::unique_ptr<CImageFileDirectory> image = SmallImage(stream);
        for (const auto& c : cases)
            ASSERT_EQ(image->SetTag(c.fTag, c.fCount, c.fType, c.fValues, c.fRaw), 0) << c.fTag;
        // Values of up to 4 bytes exist only in their entries so far. They reach the file with the
        // directory, so the file cannot be read again before this call.
        ASSERT_TRUE(image->WriteAll());
        sReread again = Reread(stream.Bytes());
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "tag " << c.fTag << (bigEndian ? " MM" : " II"));
            // Sixteen bytes hold the largest case, two DOUBLEs or two SRATIONALs.
            std::vector<uint8_t> out(16, 0);
            uint32_t count = 0;
            uint16_t type = 0;
            ASSERT_EQ(again.fTree->GetTagValues(c.fTag, count, type, uint32_t(out.size()), out.data(), true), int32_t(c.fCount));
            EXPECT_EQ(type, c.fType);
            // The buffer holds values in the machine's own order, whichever order the file has, so
            // one comparison serves both files.
            EXPECT_EQ(0, std::memcmp(out.data(), c.fValues, c.fBytes));
        }
        const CTag* tag = again.fTree->FindTag(60007);
        // 1.5 is 3FF8000000000000 as an IEEE double. Comparing the file's own bytes catches an
        // error that writing and reading would share, which the round trip above cannot.
        const std::vector<uint8_t> ieee = bigEndian ? Hex("3F F8 00 00 00 00 00 00") : Hex("00 00 00 00 00 00 F8 3F");
        EXPECT_EQ(ToHex(stream.Bytes().data() + tag->GetValueField(), 8), ToHex(ieee.data(), 8));
    }
}

// Tags copied into a file of the other byte order read as they did in the source; pointer tags,
// whose offsets mean nothing elsewhere, stay behind. Data reserved with CreateTagData hold what
// the caller writes there.
TEST(ImageFileDirectoryWrite, CopiedTagsAndReservedTagData)
{
    // Big-endian here and little-endian at the destination, so each value of more than one byte
    // has to be swapped on its way.
    CMemoryFileStream sourceStream(true);
    {
        std::unique_ptr<CImageFileDirectory> source = SmallImage(sourceStream);
        CImageFileDirectory* gps = source->AddSubDirectory(kTagGPS);
        const uint8_t version[4] = {2, 2, 0, 0};
        const double latitude[3] = {48, 8, 15.5}, altitude = 519.5;
        gps->SetTag(kGPSVersionID, 4, eTiffByte, version, false);
        gps->SetStringTag(kGPSLatitudeRef, "N");
        gps->SetTag(kGPSLatitude, 3, eTiffRational, latitude, false);
        gps->SetTag(kGPSAltitude, 1, eTiffRational, &altitude, false);
        ASSERT_TRUE(source->WriteAll());
    }
    // The copy is made from a tree read from bytes, not from the one that wrote them, so the
    // values have to come out of the file.
    sReread source = Reread(sourceStream.Bytes());
    CImageFileDirectory* sourceGps = source.fTree->GetSubDirectory(kTagGPS);
    ASSERT_NE(sourceGps, nullptr);

    CMemoryFileStream stream(false);
    std::unique_ptr<CImageFileDirectory> image = SmallImage(stream);
    // The four tags are the version, the latitude reference, the latitude and the altitude set
    // above. The destination directory must exist first, since CopyTags fills it and does not
    // create it.
    EXPECT_EQ(CImageFileDirectory::CopyTags(sourceGps, image->AddSubDirectory(kTagGPS)), 4u);
    CMemoryFileStream scratchStream(false);
    // With false as its second argument the constructor starts an empty directory instead of
    // reading one from the stream.
    CImageFileDirectory scratch(&scratchStream, false, false);
    // The GPS pointer is the one tag left out, hence the count less 1.
    EXPECT_EQ(CImageFileDirectory::CopyTags(source.fTree.get(), &scratch), source.fTree->GetTagCount() - 1u);
    EXPECT_EQ(scratch.FindTag(kTagGPS), nullptr);

    // Four bytes fit in the entry itself, so there is no block to write into and no stream is
    // returned.
    EXPECT_EQ(image->CreateTagData(kTagXMP, 4, eTiffByte), nullptr);
    // The returned stream stands at the start of the reserved block, so the caller writes straight
    // away and needs no offset.
    CStream* xmp = image->CreateTagData(kTagXMP, 1000, eTiffByte);
    ASSERT_NE(xmp, nullptr);
    std::vector<uint8_t> packet(1000);
    // The pattern changes from byte to byte, so a block that is shifted or partly overwritten does
    // not compare equal.
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = uint8_t(i * 7);
    ASSERT_TRUE(WriteBytes(xmp, packet));
    ASSERT_TRUE(image->WriteAll());

    sReread again = Reread(stream.Bytes());
    CImageFileDirectory* gps = again.fTree->GetSubDirectory(kTagGPS);
    ASSERT_NE(gps, nullptr);
    // Equal counts have to be certain before the loop, which takes its tag numbers from the source
    // by an index that runs over the copy.
    ASSERT_EQ(gps->GetTagCount(), sourceGps->GetTagCount());
    for (uint32_t i = 0; i < gps->GetTagCount(); ++i) {
        const CTag& tag = *sourceGps->GetTagAtIndex(i);
        SCOPED_TRACE(testing::Message() << "tag " << tag.GetTagNumber());
        // Both buffers start as zeros, so all 32 bytes can be compared even where a value fills
        // fewer.
        uint8_t theirs[32] = {}, ours[32] = {};
        uint32_t count = 0, copiedCount = 0;
        uint16_t type = 0, copiedType = 0;
        const int32_t n = sourceGps->GetTagValues(tag.GetTagNumber(), count, type, sizeof theirs, theirs, false);
        EXPECT_EQ(gps->GetTagValues(tag.GetTagNumber(), copiedCount, copiedType, sizeof ours, ours, false), n);
        EXPECT_EQ(copiedCount, count);
        EXPECT_EQ(copiedType, type);
        EXPECT_EQ(0, std::memcmp(theirs, ours, sizeof ours));
    }
    uint64_t size = 0;
    // The tree supplies the size and a stream that stands at the data, so the packet can be read
    // without a seek.
    CStream* data = again.fTree->GetTagStream(kTagXMP, &size);
    ASSERT_NE(data, nullptr);
    std::vector<uint8_t> read(size);
    data->ReadBytes(read.data(), int32_t(size));
    EXPECT_EQ(read, packet);

    // Data reserved at the end of the file lie within it even before the caller fills them, so
    // a caller that writes less, or stops, leaves a file that still takes edits.
    CStream* reserved = again.fTree->CreateTagData(kTagSourceFileInfo, 5000, eTiffByte);
    ASSERT_NE(reserved, nullptr);
    // The position has to be taken before the write below moves it; it is the only record here of
    // where the block starts.
    const uint32_t start = reserved->GetPosition();
    EXPECT_GE(again.fStream->GetSize(), start + 5000);
    // Only 10 of the 5000 bytes are filled, as by a caller that stops early. The remaining 4990
    // still belong to the tag.
    ASSERT_TRUE(WriteBytes(reserved, std::vector<uint8_t>(10, 0xAB)));
    ASSERT_TRUE(again.fTree->WriteAll());
    sReread third = Reread(again.fStream->Bytes());
    // A tree that names blocks beyond the end of its file refuses a text like this one, so success
    // shows that the whole reservation lies inside the file.
    EXPECT_EQ(third.fTree->SetStringTag(kSoftware, "Zevrin Razar 1.0"), 0);
    EXPECT_TRUE(third.fTree->WriteAll());
}

// A value held in an entry is no place in the file: when the tag grows, its data never land on
// the block whose offset the value happens to equal.
TEST(ImageFileDirectoryWrite, AnInlineValueIsNoPlace)
{
    CMemoryFileStream stream(false);
    std::unique_ptr<CImageFileDirectory> image = SmallImage(stream);
    const uint32_t directory = image->GetOffset();
    // The stored number equals the offset of the directory. Code that took it for the place of an
    // old block would write the grown data over the directory's own entries.
    ASSERT_EQ(image->SetSimpleTag(60000, 1, eTiffLong, directory), 0);
    const std::vector<uint8_t> before = stream.Bytes();
    const uint32_t values[3] = {1, 2, 3};
    ASSERT_EQ(image->SetTag(60000, 3, eTiffLong, values, false), 0);
    // Three LONGs need 12 bytes, so from here on the value field really is an offset.
    const uint32_t place = image->FindTag(60000)->GetValueField();
    EXPECT_NE(place, directory);
    // This runs before WriteAll. SetTag may have written the 12 new bytes and nothing else; the
    // entry that leads to them still waits in memory.
    ExpectChangesWithin(before, stream.Bytes(), {{place, place + 12}});
    ASSERT_TRUE(image->WriteAll());
    sReread again = Reread(stream.Bytes());
    uint32_t read[3] = {}, count = 0;
    uint16_t type = 0;
    EXPECT_EQ(again.fTree->GetTagValues(60000, count, type, sizeof read, read, false), 3);
    EXPECT_EQ(0, std::memcmp(read, values, sizeof read));
}

// A strip reserved for an upper bound and created again with its real size keeps its place.
TEST(ImageFileDirectoryWrite, ShrinkingStripKeepsItsPlace)
{
    CMemoryFileStream stream(false);
    CImageFileDirectory image(&stream, false, false);
    image.SetWidth(1000);
    image.SetHeight(500);
    image.SetImageType(eKindGray16, 0, 1);
    // A compressed strip has no size that follows from width, height and sample size, so
    // CreateStrip has to be told it.
    image.SetSimpleTag(kCompression, 1, eTiffShort, 7);
    // The bound is the uncompressed size, 1000 x 500 pixels of 2 bytes. The strip gets its place
    // before any directory is written, far enough in to leave room for one in front of it.
    ASSERT_NE(image.CreateStrip(1000000, 0), nullptr);
    const uint32_t place = image.GetStripOffset(0);
    EXPECT_EQ(place, 4104u);
    // The same strip number with a smaller size lowers the byte count and keeps the offset. The
    // stream returns to the start of the strip, ready for the real data.
    ASSERT_NE(image.CreateStrip(400000, 0), nullptr);
    EXPECT_EQ(image.GetStripOffset(0), place);
    EXPECT_EQ(image.GetStripByteCount(0), 400000u);
    EXPECT_EQ(stream.GetPosition(), place);
    ASSERT_TRUE(WriteBytes(&stream, std::vector<uint8_t>(400000, 0x5A)));
    // The directory goes out after the pixels and must find room ahead of them without moving the
    // strip.
    ASSERT_TRUE(image.Write());
    sReread again = Reread(stream.Bytes());
    ASSERT_TRUE(again.fTree->IsValid());
    EXPECT_EQ(again.fTree->GetCompression(), 7u);
    EXPECT_EQ(again.fTree->GetStripOffset(0), place);
    EXPECT_EQ(again.fTree->GetStripByteCount(0), 400000u);
    // An empty strip is refused, and so is strip number 1, as this image has only strip 0.
    EXPECT_EQ(image.CreateStrip(0, 0), nullptr);
    EXPECT_EQ(image.CreateStrip(10, 1), nullptr);
}

// A directory that cannot be laid out is not written: nothing in the file changes and it stays
// changed, to be written once it is complete.
TEST(ImageFileDirectoryWrite, IncompleteDirectoriesAreNotWritten)
{
    // fPrepare sets up a directory that lacks one thing. fPlain is handed to Write and asks for a
    // directory that need not describe an image; such a directory must still have at least one
    // entry, and setting a width alone does not give it one.
    const struct {
        const char* fWhat;
        void (*fPrepare)(CImageFileDirectory&);
        bool fPlain;
    } cases[] = {
        {"height 0", [](CImageFileDirectory& d) { d.SetWidth(4); d.SetImageType(eKindRGB8, 0, 3); }, false},
        {"unknown kind", [](CImageFileDirectory& d) { d.SetWidth(4); d.SetHeight(4); }, false},
        {"compressed strip never created",
         [](CImageFileDirectory& d) {
             // All the image's properties are set, but its strip has no size or place: for
             // compressed data the size cannot be worked out and CreateStrip was never called.
             d.SetWidth(4);
             d.SetHeight(4);
             d.SetImageType(eKindRGB8, 0, 3);
             d.SetSimpleTag(kCompression, 1, eTiffShort, 7);
         },
         false},
        {"several strips without rows", [](CImageFileDirectory& d) { d.SetWidth(4); d.SetHeight(4); d.SetImageType(eKindGray8, 0, 1); d.SetStrips(2, 0); }, false},
        {"plain without entries", [](CImageFileDirectory& d) { d.SetWidth(4); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryFileStream stream(false);
        CImageFileDirectory directory(&stream, false, false);
        c.fPrepare(directory);
        // Taken after the preparation, so the comparison below covers Write alone.
        const std::vector<uint8_t> before = stream.Bytes();
        // Empties the log, so the message found below can only come from this Write.
        TakeLogEntries();
        EXPECT_FALSE(directory.Write(c.fPlain));
        EXPECT_FALSE(directory.IsWritten());
        // The change flag has to survive the refusal, or a later write would pass over the
        // directory once it is complete.
        EXPECT_TRUE(directory.IsChanged());
        EXPECT_EQ(stream.Bytes(), before);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "is not written"));
    }
}

// Setting what is already there changes nothing; a change rewrites only its block and the entry
// that leads to it. The file is read again first, as by a later session.
TEST(ImageFileDirectoryWrite, RewritesOnlyWhatChanged)
{
    CMemoryFileStream first(false);
    {
        std::unique_ptr<CImageFileDirectory> image = SmallImage(first);
        // The text has 20 characters, 21 bytes with its terminator, and so lies in a block. The
        // orientation is a single SHORT and lies in its entry. The edits below rely on this
        // difference.
        image->SetStringTag(kImageDescription, "Twenty characters...");
        image->SetSimpleTag(kOrientation, 1, eTiffShort, 1);
        CImageFileDirectory* exif = image->AddSubDirectory(kExifIFDOffset);
        const double exposure = 1.0 / 125;
        exif->SetTag(kExposureTime, 1, eTiffRational, &exposure, false);
        ASSERT_TRUE(image->WriteAll());
    }
    // The tree that wrote the file is gone by now. What the edits compare against has to come from
    // the file.
    sReread file = Reread(first.Bytes());
    CImageFileDirectory& image = *file.fTree;
    ASSERT_TRUE(image.IsValid());
    CImageFileDirectory* exif = image.GetSubDirectory(kExifIFDOffset);
    ASSERT_NE(exif, nullptr);

    // fChangesDirectories tells whether an edit leaves entries to be rewritten. fAllowed lists the
    // byte ranges that may differ and is asked after the edit, when a moved block is already at
    // its new place. Both trees come in as parameters because a lambda that captures cannot become
    // a plain function pointer.
    const struct {
        const char* fWhat;
        void (*fEdit)(CImageFileDirectory& image, CImageFileDirectory& exif);
        bool fChangesDirectories;
        tRanges (*fAllowed)(CImageFileDirectory& image, CImageFileDirectory& exif);
    } edits[] = {
        {"the same values",
         [](CImageFileDirectory& i, CImageFileDirectory& e) {
             // Each setter repeats a value the file already holds, so no byte may change and no
             // directory may be marked as changed.
             i.SetStringTag(kImageDescription, "Twenty characters...");
             i.SetSimpleTag(kOrientation, 1, eTiffShort, 1);
             i.SetResolution(72);
             i.SetWidth(10);
             i.SetImageType(eKindRGB8, 2, 3);
             const double exposure = 1.0 / 125;
             e.SetTag(kExposureTime, 1, eTiffRational, &exposure, false);
         },
         false, [](CImageFileDirectory&, CImageFileDirectory&) { return tRanges{}; }},
        {"a text of the same length",
         [](CImageFileDirectory& i, CImageFileDirectory&) { i.SetStringTag(kImageDescription, "Other characters...."); }, false,
         [](CImageFileDirectory& i, CImageFileDirectory&) { return EntryAndData(*i.FindTag(kImageDescription)); }},
        {"a value in the entry",
         [](CImageFileDirectory& i, CImageFileDirectory&) { i.SetSimpleTag(kOrientation, 1, eTiffShort, 6); }, true,
         [](CImageFileDirectory& i, CImageFileDirectory&) { return EntryAndData(*i.FindTag(kOrientation)); }},
        {"a value of the sub-directory",
         [](CImageFileDirectory&, CImageFileDirectory& e) {
             // The new exposure is again one rational of 8 bytes. It is written over the old
             // block, and neither the entry nor the directory changes.
             const double exposure = 1.0 / 60;
             e.SetTag(kExposureTime, 1, eTiffRational, &exposure, false);
         },
         false, [](CImageFileDirectory&, CImageFileDirectory& e) { return EntryAndData(*e.FindTag(kExposureTime)); }},
        {"a longer text",
         [](CImageFileDirectory& i, CImageFileDirectory&) { i.SetStringTag(kImageDescription, "A text that no longer fits in its old place"); },
         true, [](CImageFileDirectory& i, CImageFileDirectory&) { return EntryAndData(*i.FindTag(kImageDescription)); }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.fWhat);
        // Taken anew for each edit. The edits build on one another in the same file, so their
        // order counts: the longer text at the end replaces the text of equal length set earlier.
        const std::vector<uint8_t> before = file.fStream->Bytes();
        edit.fEdit(image, *exif);
        // This has to be checked before WriteAll, which clears the flags. Data written into an
        // existing block of the same size do not count as a change of the directory.
        EXPECT_EQ(image.IsChanged() || exif->IsChanged(), edit.fChangesDirectories);
        ASSERT_TRUE(image.WriteAll());
        EXPECT_FALSE(image.IsChanged() || exif->IsChanged());
        // For the longer text two ranges may differ, the entry and the new block. The old block
        // keeps its bytes.
        ExpectChangesWithin(before, file.fStream->Bytes(), edit.fAllowed(image, *exif));
        sReread again = Reread(file.fStream->Bytes());
        // Checked after every edit, since a block laid out in the wrong place would show first in
        // the pixels.
        ExpectTestImage(*again.fTree, 3, 8);
        EXPECT_EQ(again.fTree->GetStringTag(kImageDescription), image.GetStringTag(kImageDescription));
    }
}

// SubIFDs and chained directories: one SubIFD's offset lives in the entry, several in a block;
// a SubIFD added to a written file is linked in.
TEST(ImageFileDirectoryWrite, SubIFDsAndChainedDirectories)
{
    // One offset takes 4 bytes and fits in the entry; three take 12 and need a block.
    for (uint32_t subIFDs : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << subIFDs << " SubIFDs");
        CMemoryFileStream stream(true);
        CImageFileDirectory first(&stream, false, false);
        // Each directory gets a size of its own: the first 8, the SubIFDs 2 and up, the chained
        // one 5 and the late one 9. The width alone then tells which directory was read.
        auto makeImage = [&](CImageFileDirectory& d, uint32_t size) {
            d.SetWidth(size);
            d.SetHeight(size);
            d.SetImageType(eKindGray16, 0, 1);
        };
        makeImage(first, 8);
        for (uint32_t i = 0; i < subIFDs; ++i)
            makeImage(*first.AddSubIFD(), 2 + i);
        // An appended directory stays unchanged until something is set in it.
        CImageFileDirectory* second = first.AppendDirectory();
        EXPECT_FALSE(second->IsChanged());
        makeImage(*second, 5);
        // One call on the first directory writes the whole tree, the SubIFDs and the chained
        // directory included, and gives each strip its place. The offsets are therefore known only
        // afterwards.
        ASSERT_TRUE(first.WriteAll());
        for (CImageFileDirectory* d : AllDirectories(&first)) {   // the pixels: a file without them is cut short
            const std::vector<uint8_t> pixels(d->GetStripByteCount(0));
            ASSERT_TRUE(d->WriteStripData(0, 0, pixels.data(), uint32_t(pixels.size())));
        }

        sReread again = Reread(stream.Bytes());
        CImageFileDirectory& tree = *again.fTree;
        ASSERT_TRUE(tree.IsValid());
        ASSERT_EQ(tree.GetSubIFDCount(), subIFDs);
        for (uint32_t i = 0; i < subIFDs; ++i) {
            ASSERT_NE(tree.GetSubIFD(i), nullptr);
            EXPECT_TRUE(tree.GetSubIFD(i)->IsValid());
            EXPECT_EQ(tree.GetSubIFD(i)->GetWidth(), 2 + i);
            // The offsets must agree with those in the tree that wrote the file, not just lead to
            // some valid directory.
            EXPECT_EQ(tree.GetSubIFD(i)->GetOffset(), first.GetSubIFD(i)->GetOffset());
        }
        EXPECT_EQ(tree.FindTag(kTESubIFD)->HasExternalData(), subIFDs > 1);
        if (subIFDs == 1) {
            // With a single SubIFD the value field is the directory's offset itself, with no block
            // in between.
            EXPECT_EQ(tree.FindTag(kTESubIFD)->GetValueField(), first.GetSubIFD(0)->GetOffset());
        }
        ASSERT_NE(tree.GetNextDirectory(), nullptr);
        EXPECT_EQ(tree.GetNextDirectory()->GetWidth(), 5u);

        // Later: one more SubIFD in the file as it is.
        makeImage(*tree.AddSubIFD(), 9);
        // Going from one SubIFD to two moves the list out of the entry into a block; going from
        // three to four needs a longer block. Both ways have to leave the chained directory
        // linked.
        ASSERT_TRUE(tree.WriteAll());
        sReread later = Reread(again.fStream->Bytes());
        ASSERT_EQ(later.fTree->GetSubIFDCount(), subIFDs + 1);
        // A new SubIFD goes to the end of the list, so its index is the former count.
        EXPECT_EQ(later.fTree->GetSubIFD(subIFDs)->GetWidth(), 9u);
        EXPECT_EQ(later.fTree->GetNextDirectory()->GetWidth(), 5u);
    }
}

// A copy of an image holds the same pixels: a big-endian 16-bit image of three strips becomes one
// little-endian strip, its samples in the new order; a shared copy names the same strips.
TEST(ImageFileDirectoryWrite, CopiedImagesKeepTheirPixels)
{
    // Seven rows with three to a strip give strips of 3, 3 and 1 rows.
    std::vector<uint8_t> sourceBytes = MakeRgb(true, 5, 7, 16, 3).Bytes();
    auto sourceStream = StreamOver(sourceBytes);
    CImageFileDirectory source(sourceStream.get(), true, false);
    ASSERT_TRUE(source.IsValid());
    ASSERT_EQ(source.GetStripCount(), 3u);

    CMemoryFileStream stream(false);
    // This constructor copies the image and its pixels and writes the directory as well, so no
    // WriteAll follows.
    CImageFileDirectory copy(&stream, &source);
    ASSERT_TRUE(copy.IsWritten());
    EXPECT_EQ(copy.GetStripCount(), 1u);
    EXPECT_EQ(copy.GetResolution(), 300);
    sReread again = Reread(stream.Bytes());
    EXPECT_FALSE(again.fTree->IsBigEndian());
    // The check compares sample values. Bytes copied without a swap would fail it, as the source
    // is big-endian with 16-bit samples.
    ExpectTestImage(*again.fTree, 3, 16);

    CImageFileDirectory* shared = again.fTree->AppendDirectory();
    // With true the new directory takes over the strip offsets and no pixel is copied. That works
    // only inside one file, because an offset means nothing in another.
    ASSERT_TRUE(shared->CopyImage(again.fTree.get(), true));
    EXPECT_EQ(shared->GetStripOffset(0), again.fTree->GetStripOffset(0));
    // No WriteAll comes before this, so CopyImage itself must have written the directory and
    // linked it to the first.
    sReread both = Reread(again.fStream->Bytes());
    ASSERT_NE(both.fTree->GetNextDirectory(), nullptr);
    ExpectTestImage(*both.fTree->GetNextDirectory(), 3, 16);
}

// Compaction leaves a gap of 255 bytes and closes one of 256, moving every later block down and
// pointing every reference at its new place; the file ends after its last block.
TEST(ImageFileDirectoryWrite, CompactionClosesLargeGaps)
{
    const std::string text = "A description of twenty-nine";
    for (uint32_t gap : {252u, 255u, 256u, 300u}) {
        SCOPED_TRACE(testing::Message() << "gap of " << gap);
        // Header, directory, gap, description, strip, and garbage after the strip.
        CTiffBytes file(false);
        // The description and the strip offset are entries whose value fields are given directly.
        // The 0 in each holds the place until the layout below is known.
        const uint32_t ifd = file.AddIFD({Long(kImageWidth, {4}), Long(kImageLength, {2}), Short(kBitsPerSample, {8}),
                                          Short(kPhotometric, {1}), Lying(Ascii(kImageDescription, text), uint32_t(text.size() + 1), 0),
                                          Lying(Long(kStripOffsets, {0}), 1, 0), Short(kSamplesPerPixel, {1}), Long(kRowsPerStrip, {2}),
                                          Long(kStripByteCounts, {8})});
        const uint32_t directoryEnd = ifd + 2 + 9 * 12 + 4;
        // The gap starts at the next multiple of 4 after the directory, so padding is not part of
        // it. With the directory at 8 its end is 8 + 2 + 108 + 4 = 122, and a gap of 256 puts the
        // text at 124 + 256 = 380.
        const uint32_t textAt = ((directoryEnd + 3) & ~3u) + gap;
        const uint32_t stripAt = (textAt + uint32_t(text.size()) + 1 + 3) & ~3u;
        std::vector<uint8_t>& bytes = file.Bytes();
        // Resizing fills the gap, the strip and 100 bytes behind it with EE. The text and the
        // pixels are then laid over that; what stays EE belongs to no block.
        bytes.resize(stripAt + 8 + 100, 0xEE);
        std::copy(text.begin(), text.end(), bytes.begin() + textAt);
        bytes[textAt + text.size()] = 0;
        for (uint32_t i = 0; i < 8; ++i)
            bytes[stripAt + i] = uint8_t(i * 31);
        file.SetValueField(ifd, kImageDescription, textAt);
        file.SetValueField(ifd, kStripOffsets, stripAt);

        CMemoryFileStream stream(false, bytes);
        CImageFileDirectory tree(&stream, true, false);
        ASSERT_TRUE(tree.IsValid());
        const uint32_t result = tree.Compact();
        const bool closes = gap >= 256;
        // With the gap closed, each block follows the last at a multiple of 4. For a directory end
        // of 122 that is 124, plus 32 for the 29 bytes of text, plus 8 of pixels: 164.
        const uint32_t end = closes ? ((directoryEnd + 3) & ~3u) + ((uint32_t(text.size()) + 1 + 3) & ~3u) + 8 : stripAt + 8;
        // Compact returns the new end of the file when it has moved something and 0 when it has
        // not. The garbage at the end is cut off either way, as the size below shows even for the
        // small gaps.
        EXPECT_EQ(result, closes ? end : 0u);
        EXPECT_EQ(stream.Bytes().size(), end);
        EXPECT_EQ(tree.GetEndOfData(), end);

        sReread again = Reread(stream.Bytes());
        ASSERT_TRUE(again.fTree->IsValid());
        EXPECT_EQ(again.fTree->GetStringTag(kImageDescription), text);
        EXPECT_EQ(again.fTree->GetStripOffset(0), closes ? end - 8 : stripAt);
        std::vector<uint16_t> row(4);
        ASSERT_TRUE(again.fTree->ReadRow(1, row.data()));
        // Row 1 ends with pixel 7, whose byte is 7 x 31 = 217. ReadRow delivers 8-bit samples
        // shifted up by 6 bits, here 13888.
        EXPECT_EQ(row[3], uint16_t(7 * 31) << 6);
    }
}

// Two directories that name one strip keep naming the same pixels when it moves a shorter way
// than it is long.
TEST(ImageFileDirectoryWrite, CompactionMovesASharedStripOnce)
{
    CTiffBytes file(true);
    const std::vector<sEntry> entries = {Long(kImageWidth, {30}), Long(kImageLength, {20}), Short(kBitsPerSample, {8}),
                                         Short(kPhotometric, {1}), Lying(Long(kStripOffsets, {0}), 1, 0),
                                         Short(kSamplesPerPixel, {1}), Long(kRowsPerStrip, {20}), Long(kStripByteCounts, {600})};
    const uint32_t first = file.AddIFD(entries);
    const uint32_t second = file.AddIFD(entries);
    // The two directories are alike and hold the same strip offset. Only this link lets the reader
    // find the second.
    file.SetNextIFD(first, second);
    // The 300 bytes in front of the strip are more than the 255 that compaction leaves alone, so
    // the strip has to move.
    const uint32_t stripAt = ((file.Size() + 3) & ~3u) + 300;
    file.Bytes().resize(stripAt, 0);
    const std::vector<uint8_t> pixels = TestPixels(30, 20, 1, 8, true);
    file.Bytes().insert(file.Bytes().end(), pixels.begin(), pixels.end());
    file.SetValueField(first, kStripOffsets, stripAt);
    file.SetValueField(second, kStripOffsets, stripAt);

    CMemoryFileStream stream(true, file.Bytes());
    CImageFileDirectory tree(&stream, true, false);
    ASSERT_TRUE(tree.IsValid());
    // The strip moves down 300 bytes and is 600 long, so its old and new places overlap. After one
    // move the first half of the old place holds later pixels, and a second move from there would
    // copy those over the right ones. It has to move once, with both directories then pointed at
    // the new place.
    EXPECT_EQ(tree.Compact(), stripAt - 300 + 600);
    sReread again = Reread(stream.Bytes());
    ASSERT_NE(again.fTree->GetNextDirectory(), nullptr);
    EXPECT_EQ(again.fTree->GetStripOffset(0), stripAt - 300);
    EXPECT_EQ(again.fTree->GetNextDirectory()->GetStripOffset(0), stripAt - 300);
    ExpectTestImage(*again.fTree, 1, 8);
    ExpectTestImage(*again.fTree->GetNextDirectory(), 1, 8);
}

// A write that fails (a full disk, a fixed memory block) is reported, nothing more is written
// through the tree, and a file built from nothing never claims to be complete.
TEST(ImageFileDirectoryWrite, FailedWritesAreReportedAndLeaveNoCompleteFile)
{
    // As a careful caller writes a file: stops at the first failure.
    auto build = [](CStream& stream) {
        CImageFileDirectory image(&stream, false, false);
        image.SetWidth(100);
        image.SetHeight(100);
        image.SetImageType(eKindRGB8, 0, 3);
        image.SetResolution(300);
        const double exposure = 0.008;
        // The order of the calls matters: both blocks first, then a WriteAll that lays out the
        // directories and the strip, then the pixels. The || chain ends at the first failure.
        if (image.SetStringTag(kImageDescription, "A description that takes a block") != 0 ||
            image.AddSubDirectory(kExifIFDOffset)->SetTag(kExposureTime, 1, eTiffRational, &exposure, false) != 0 ||
            !image.WriteAll())
            return false;
        const std::vector<uint8_t> pixels = TestPixels(100, 100, 3, 8, stream.GetByteOrder());
        // The second WriteAll comes after the pixels and is part of a complete file; it is not
        // reached when the pixels fail.
        return image.WriteStripData(0, 0, pixels.data(), uint32_t(pixels.size())) && image.WriteAll();
    };
    // A run without a limit proves that the steps themselves succeed and gives the full size, from
    // which the last capacity is taken.
    CMemoryFileStream whole(false);
    ASSERT_TRUE(build(whole));
    ASSERT_TRUE(Reread(whole.Bytes()).fTree->IsValid());
    const uint64_t size = whole.Bytes().size();

    // The capacities stop the writing at different stages. 0 and 5 cannot hold even the 8 bytes of
    // the header, 20000 is less than the 30000 bytes of pixels, and size - 1 lacks only the last
    // byte.
    for (uint64_t capacity : {uint64_t(0), uint64_t(5), uint64_t(60), uint64_t(300), uint64_t(4000), uint64_t(20000), size - 1}) {
        SCOPED_TRACE(testing::Message() << "disk of " << capacity << " bytes");
        CMemoryFileStream stream(false);
        stream.SetCapacity(capacity);
        TakeLogEntries();
        EXPECT_FALSE(build(stream));
        EXPECT_GT(stream.GetFailedWrites(), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "failed"));
        EXPECT_LE(stream.Bytes().size(), capacity);
        // This must hold even when a single byte is missing: what is left on the disk may not read
        // as a finished image.
        EXPECT_FALSE(Reread(stream.Bytes()).fTree->IsValid());
    }

    SCOPED_TRACE("fixed memory block");
    // The block cannot grow, and its 6000 bytes are far fewer than the pixels need. This is the
    // same failure through another kind of stream.
    std::vector<uint8_t> block(6000, 0);
    CStreamDirectMemory memory(block.data(), uint32_t(block.size()));
    EXPECT_FALSE(build(memory));
    EXPECT_FALSE(Reread(block).fTree->IsValid());
}

// A file that was read keeps what it held when an edit finds the disk full.
TEST(ImageFileDirectoryWrite, FullDiskLeavesAReadFileAsItWas)
{
    CMemoryFileStream stream(false);
    {
        std::unique_ptr<CImageFileDirectory> image = SmallImage(stream);
        ASSERT_EQ(image->SetStringTag(kImageDescription, "Before"), 0);
        ASSERT_TRUE(image->WriteAll());
    }
    const std::vector<uint8_t> before = stream.Bytes();
    // The limit equals the present size, so bytes can still be replaced in place but the file
    // cannot grow.
    stream.SetCapacity(before.size());
    CImageFileDirectory tree(&stream, true, false);
    ASSERT_TRUE(tree.IsValid());
    // The text needs a new block of 5001 bytes, which does not fit. The refusal must leave the old
    // tag and its block alone.
    EXPECT_EQ(tree.SetStringTag(kImageDescription, std::string(5000, 'x').c_str()), -1);
    // This value would fit in its entry. It is there to give WriteAll something to write after the
    // failure.
    tree.SetSimpleTag(kOrientation, 1, eTiffShort, 3);
    EXPECT_FALSE(tree.WriteAll());   // nothing more goes through a tree whose write failed
    EXPECT_EQ(stream.Bytes(), before);
    sReread again = Reread(stream.Bytes());
    EXPECT_EQ(again.fTree->GetStringTag(kImageDescription), "Before");
    ExpectTestImage(*again.fTree, 3, 8);
}

// A damaged file names blocks it does not hold. New blocks are laid out after every block, so
// an edit would fill the file with zeros up to where the claim ends: such a file is not written
// into, and compaction neither moves nor grows it.
TEST(ImageFileDirectoryWrite, DamagedFilesAreNotWrittenInto)
{
    // Both files can still be read as images; only what they say about the places of their blocks
    // goes beyond their end.
    const struct {
        const char* fWhat;
        std::function<CTiffBytes()> fMake;
    } cases[] = {
        {"strip cut off by the end of the file", [] { auto f = MakeRgb(false, 2, 4, 8, 4);
                                                      // The strip has 2 x 4 x 3 = 24 bytes but now starts
                                                      // 4 bytes before the end, so 20 of them lie outside
                                                      // the file.
                                                      f.SetValueField(f.FirstIFD(), kStripOffsets, f.Size() - 4); return f; }},
        {"tag data at 2 GiB", [] { return MakeRgb(true, 2, 4, 8, 2, {Lying(Long(60000, {1, 2, 3}), 3, 0x7FFFFF00)}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::vector<uint8_t> before = c.fMake().Bytes();
        sReread file = Reread(before);
        CImageFileDirectory& tree = *file.fTree;
        // Damage of this sort does not make the directory unreadable. The refusal comes only when
        // something is to be written.
        ASSERT_TRUE(tree.IsValid());
        TakeLogEntries();
        // The text needs a block of its own, so it is refused at once.
        EXPECT_EQ(tree.SetStringTag(kSoftware, "Zevrin Razar 1.0"), -1);
        // The orientation fits in its entry and is accepted in memory. It takes WriteAll to refuse
        // it.
        EXPECT_EQ(tree.SetSimpleTag(kOrientation, 1, eTiffShort, 6), 0);
        EXPECT_FALSE(tree.WriteAll());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "names blocks beyond its end"));
        EXPECT_EQ(file.fStream->Bytes(), before);

        // A new tree, because the one above holds an edit that was refused; compaction is to be
        // judged by the file alone.
        sReread unchanged = Reread(before);
        EXPECT_EQ(unchanged.fTree->Compact(), 0u);
        EXPECT_EQ(unchanged.fStream->Bytes(), before);
    }
}

// A raw file whose first SubIFD the strict reader refuses (its one-sample raw image leaves the
// sample count to the TIFF default) must not cost the SubIFDs after it. A rewrite of the first
// directory keeps every SubIFD where it is and puts nothing over their strips: the raw reader
// still finds the raw samples and the preview with the bytes they had.
TEST(ImageFileDirectoryWrite, DirectoriesNotReadWholeKeepTheirPlacesAndBytes)
{
    sMiniVxf vxf;
    vxf.fUngainedWidth = 5;
    vxf.fUngainedHeight = 4;
    // Three samples for each of the 5 x 4 pixels, 60 in all. The width of 5 is looked for again in
    // the preview directory below.
    vxf.fUngained.assign(5 * 4 * 3, 0x1234);
    const std::vector<uint8_t> before = vxf.Build();
    // fTag is the tag that fChange adds, so the end of the test can look for it. One change needs
    // a few bytes and the other 5000, so both a small and a large new block have to find a place
    // clear of the strips.
    const struct {
        const char* fWhat;
        uint16_t fTag;
        std::function<bool(CImageFileDirectory&)> fChange;
    } cases[] = {
        {"a text", kSoftware, [](CImageFileDirectory& tree) { return tree.SetStringTag(kSoftware, "Zevrin Razar 1.0 rewrite") == 0; }},
        {"a large block", kTagSettingsXML, [](CImageFileDirectory& tree) { return tree.CreateTagData(kTagSettingsXML, 5000, eTiffByte) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sReread file = Reread(before);
        CImageFileDirectory& tree = *file.fTree;
        ASSERT_TRUE(tree.IsValid());
        // The list holds both SubIFDs although the first is not valid. Its place has to be
        // remembered so that a rewrite can keep the entry.
        ASSERT_EQ(tree.GetSubIFDListSize(), 2u);
        ASSERT_FALSE(tree.GetSubIFD(0)->IsValid());
        ASSERT_TRUE(c.fChange(tree));
        EXPECT_TRUE(tree.WriteAll());
        // Nothing may move here, and a result of 0 says that nothing did.
        EXPECT_EQ(tree.Compact(), 0u);
        const std::vector<uint8_t>& after = file.fStream->Bytes();
        ASSERT_GE(after.size(), before.size());

        // The raw reader finds both images where they were, with the bytes they had.
        CMemoryFileStream stream(false, after);
        // The raw reader gets a stream of its own over the new bytes and finds the images without
        // help from the tree that wrote them.
        CRawTiffHeader header;
        ASSERT_TRUE(header.Read(stream, false));
        ASSERT_TRUE(header.LoadAllTagData(stream));
        int32_t width = 0;
        EXPECT_TRUE(header.GetIntegerTag(kPreviewIfd, kImageWidth, width));
        EXPECT_EQ(width, 5);
        for (const int32_t slot : {kRawIfd, kPreviewIfd}) {
            SCOPED_TRACE(slot);
            int32_t offset = 0, count = 0;
            ASSERT_TRUE(header.GetIntegerTag(slot, kStripOffsets, offset));
            ASSERT_TRUE(header.GetIntegerTag(slot, kStripByteCounts, count));
            ASSERT_GT(count, 0);
            // The strip has to end inside the old file before iterators are formed from its
            // offset. The new file is at least as long, so the same range is valid there.
            ASSERT_LE(size_t(offset) + size_t(count), before.size());
            // The same offset is used on both sides: the strip must have kept its place as well as
            // its bytes.
            EXPECT_TRUE(std::equal(before.begin() + offset, before.begin() + offset + count, after.begin() + offset));
        }
        sReread reread = Reread(after);
        // Shows that the edit really reached the file. Without this the test would also pass if
        // nothing had been written.
        EXPECT_NE(reread.fTree->FindTag(c.fTag), nullptr);
    }
}
