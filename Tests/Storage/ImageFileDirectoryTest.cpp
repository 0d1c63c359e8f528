/*
 * Builds small TIFF files byte by byte, parses them with CImageFileDirectory and compares the
 * resulting tree, tag values, decoded rows and log text with what was put in. Most tests go from
 * MakeRgb or CTiffBytes to a byte vector, through Parse, and then query the root directory or walk
 * from it to its EXIF, maker note, SubIFD and next directories. Many tests run a table of cases,
 * with SCOPED_TRACE naming the case in a failure. The log is shared between cases, so tests that
 * search it empty it before parsing. Damaged and looping files are checked for what is left in the
 * tree as well as for being refused.
 */
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {
// A parsed file with everything it needs kept alive, destroyed tree first.
struct sParsed {
    // The member order matters: members are destroyed in reverse, so the tree goes before the
    // stream it was given, and the stream before the bytes it was made over.
    std::vector<uint8_t> fBytes;
    std::unique_ptr<CStreamDirectMemory> fStream;
    std::unique_ptr<CImageFileDirectory> fTree;
};

// Returning the struct by value keeps the tree usable: moving a vector hands over its heap block
// and moving a unique_ptr keeps the object's address, so pointers between the three parts still
// hold.
sParsed Parse(const std::vector<uint8_t>& bytes, bool lenient = false)
{
    sParsed parsed;
    // The copy comes first because callers often pass a temporary; the stream is made over the
    // copy, which lives as long as the tree.
    parsed.fBytes = bytes;
    parsed.fStream = StreamOver(parsed.fBytes);
    parsed.fTree = std::make_unique<CImageFileDirectory>(parsed.fStream.get(), true, lenient);
    return parsed;
}

// Gives the two TIFF byte-order marks, used here as labels in failure messages.
const char* Order(bool bigEndian)
{
    return bigEndian ? "MM" : "II";
}
}   // namespace

// Rows decode alike from a memory block (read where it lies) and from a file-like stream (read
// through a buffer), in both byte orders; a first column and a column count bound what is
// written.
TEST(ImageFileDirectoryRead, SameRowsInBothByteOrders)
{
    // Four rows at three rows per strip give two strips, the second holding one row, so the
    // reading of rows crosses a strip boundary and meets a short last strip.
    constexpr uint32_t kWidth = 5, kHeight = 4;
    constexpr uint16_t kUntouched = 0xBEEF;
    for (int bits : {8, 16}) {
        for (bool bigEndian : {false, true}) {
            for (bool fileStream : {false, true}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << Order(bigEndian)
                                                << (fileStream ? ", file stream" : ", memory"));
                const std::vector<uint8_t> bytes = MakeRgb(bigEndian, kWidth, kHeight, bits, 3).Bytes();
                sParsed p = Parse(bytes);
                CMemoryFileStream file(bigEndian, bytes);
                CImageFileDirectory fromFile(&file, true, false);
                // Both trees are built on each pass and the flag picks the one under test, so the
                // same expectations run against either kind of stream.
                CImageFileDirectory& image = fileStream ? fromFile : *p.fTree;
                ASSERT_TRUE(image.IsValid());
                EXPECT_EQ(image.IsBigEndian(), bigEndian);
                EXPECT_EQ(image.GetImageKind(), bits == 8 ? eKindRGB8 : eKindRGB16);
                EXPECT_EQ(image.GetWidth(), kWidth);
                EXPECT_EQ(image.GetHeight(), kHeight);
                EXPECT_EQ(image.GetStripCount(), 2u);
                EXPECT_EQ(image.GetResolution(), 300);
                EXPECT_EQ(image.GetResolutionUnit(), 2u);
                for (uint32_t y = 0; y < kHeight; ++y) {
                    std::vector<uint16_t> row(kWidth * 3);
                    ASSERT_TRUE(image.ReadRow(y, row.data()));
                    for (uint32_t x = 0; x < kWidth; ++x)
                        for (uint32_t c = 0; c < 3; ++c) {
                            const uint32_t v = TestSample(x, y, c, bits);
                            // Both depths are delivered on one 14-bit scale: an 8-bit 255 becomes
                            // 255 << 6 = 16320, and a 16-bit 65535 becomes 65535 >> 2 = 16383.
                            EXPECT_EQ(row[x * 3 + c], bits == 8 ? v << 6 : v >> 2) << "x " << x << " y " << y;
                        }
                    // Starting at column 2 leaves 5 - 2 = 3 columns, or 9 samples, which must
                    // equal the full row from sample 2 * 3 = 6 on. The buffer is sized for just
                    // those samples.
                    std::vector<uint16_t> tail((kWidth - 2) * 3);
                    ASSERT_TRUE(image.ReadRow(y, tail.data(), 2));
                    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), row.begin() + 6));
                    // Two columns from column 1: six samples, and nothing after them.
                    std::vector<uint16_t> part(kWidth * 3, kUntouched);
                    ASSERT_TRUE(image.ReadRow(y, part.data(), 1, 2));
                    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 6, row.begin() + 3));
                    EXPECT_TRUE(std::all_of(part.begin() + 6, part.end(), [](uint16_t v) { return v == kUntouched; }));
                    // A count past the row's end stops at the row's end.
                    std::fill(part.begin(), part.end(), kUntouched);
                    ASSERT_TRUE(image.ReadRow(y, part.data(), 3, 100));
                    // From column 3 of 5 two columns remain, so six samples are written although
                    // 100 columns were asked for; they match the full row from sample 3 * 3 = 9.
                    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 6, row.begin() + 9));
                    EXPECT_EQ(part[6], kUntouched);
                }
                // Row indexes run from 0 to 3, so kHeight is the first one out of range. The
                // temporary buffer lives until the call has returned.
                EXPECT_FALSE(image.ReadRow(kHeight, std::vector<uint16_t>(kWidth * 3).data()));
            }
        }
    }
}

// The file claims 7 bytes for its one strip. With a single uncompressed strip the size follows
// from the image itself, 5 columns * 4 rows * 3 samples * 2 bytes = 120, and that is the count to
// be reported.
TEST(ImageFileDirectoryRead, SingleUncompressedStripReportsItsTrueSize)
{
    sParsed p = Parse(MakeRgb(false, 5, 4, 16, 4, {Long(kStripByteCounts, {7})}).Bytes());
    ASSERT_TRUE(p.fTree->IsValid());
    EXPECT_EQ(p.fTree->GetStripByteCount(0), 5u * 4 * 3 * 2);
}

TEST(ImageFileDirectoryRead, RefusesDamagedFiles)
{
    const struct {
        const char* fWhat;
        // A function rather than ready bytes, so that a case is built inside the loop, under its
        // own trace, and may patch or cut the file in several steps.
        std::function<std::vector<uint8_t>()> fMake;
    } cases[] = {
        {"shorter than 21 bytes", [] { auto b = MakeRgb(false, 1, 1, 8, 1).Bytes(); b.resize(20); return b; }},
        {"byte-order mark", [] { auto b = MakeRgb(false, 2, 2, 8, 2).Bytes(); b[1] = 'M'; return b; }},
        {"magic", [] { CTiffBytes f(true, 43); AddRgb(f, 2, 2, 8, 2); return f.Bytes(); }},
        {"first IFD outside the file", [] { auto f = MakeRgb(false, 2, 2, 8, 2); f.SetFirstIFD(0xFFFFFF00); return f.Bytes(); }},
        {"entry count 0", [] { CTiffBytes f(false); f.AppendData(std::vector<uint8_t>(20)); f.SetFirstIFD(f.AddIFD({})); return f.Bytes(); }},
        {"entry count 3001", [] { auto f = MakeRgb(false, 2, 2, 8, 2); f.Put(f.FirstIFD(), 3001, 2); return f.Bytes(); }},
        {"entry table cut by the end of the file", [] { auto f = MakeRgb(false, 2, 2, 8, 2);
                                                        // Keeps the two-byte entry count and five whole
                                                        // 12-byte entries. The count still announces more
                                                        // than five, so the table runs past the end of the
                                                        // file.
                                                        f.Bytes().resize(f.FirstIFD() + 2 + 12 * 5); return f.Bytes(); }},
        {"no SamplesPerPixel", [] { return MakeRgb(false, 2, 2, 8, 2, {Without(kSamplesPerPixel)}).Bytes(); }},
        {"BitsPerSample 8, 8, 16", [] { return MakeRgb(true, 2, 2, 8, 2, {Short(kBitsPerSample, {8, 8, 16})}).Bytes(); }},
        {"no strip offsets", [] { return MakeRgb(false, 2, 2, 8, 2, {Without(kStripOffsets)}).Bytes(); }},
        {"two strips, no RowsPerStrip, no tiles", [] { return MakeRgb(false, 2, 4, 8, 2, {Without(kRowsPerStrip)}).Bytes(); }},
        {"byte counts for fewer strips", [] { return MakeRgb(false, 2, 4, 8, 2, {Long(kStripByteCounts, {12})}).Bytes(); }},
        // 0x40000001 LONG values are 4 bytes when counted in 32 bits: they must not pass as inline.
        {"strip counts that wrap", [] { return MakeRgb(false, 2, 2, 8, 2, {Lying(Long(kStripOffsets, {8}), 0x40000001, 8),
                                                                            Lying(Long(kStripByteCounts, {12}), 0x40000001, 12)}).Bytes(); }},
        {"next-IFD offset cut off", [] { CTiffBytes f(false); const uint32_t pixel = f.AppendData({0x80, 0x80});
                                         // Each value here takes at most four bytes and so sits in
                                         // its entry, with no value data stored apart from the
                                         // table.
                                         f.AddIFD({Short(kImageWidth, {1}), Short(kImageLength, {1}), Short(kBitsPerSample, {8}),
                                                   Short(kPhotometric, {1}), Long(kStripOffsets, {pixel}), Short(kSamplesPerPixel, {1}),
                                                   Long(kStripByteCounts, {1})});
                                         // Drops the last four bytes, which hold the next-IFD
                                         // offset; the entries themselves stay complete.
                                         f.Bytes().resize(f.Size() - 4); return f.Bytes(); }},
        {"StripOffsets beyond the file", [] { return MakeRgb(false, 2, 4, 8, 2, {Lying(Long(kStripOffsets, {8, 14}), 2, 0xFFFF0000)}).Bytes(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sParsed p = Parse(c.fMake());
        // A strict read that refuses the image also empties the directory: no tags, offset 0 and
        // no next directory, so nothing half read can be reached through it.
        EXPECT_FALSE(p.fTree->IsValid());
        EXPECT_EQ(p.fTree->GetTagCount(), 0);
        EXPECT_EQ(p.fTree->GetOffset(), 0u);
        EXPECT_EQ(p.fTree->GetNextDirectory(), nullptr);
    }
}

// An image that will not open says in the log which check refused it and what it found there.
TEST(ImageFileDirectoryRead, TheLogSaysWhyAnImageIsRefused)
{
    const struct {
        const char* fWhat;
        // These entries replace, remove or add to those of a sound 2 x 4 image with two rows per
        // strip, which is why the messages about strips speak of 2 blocks.
        std::vector<sEntry> fExtra;
        const char* fLogged;
    } cases[] = {
        {"width 0", {Short(kImageWidth, {0})}, "refused at ImageWidth: width of type 3, count 1, value 0"},
        {"no length", {Without(kImageLength)}, "refused at ImageLength: no length"},
        {"mixed bits", {Short(kBitsPerSample, {8, 8, 16})}, "refused at BitsPerSample: samples of 8 and 16 bits"},
        {"bits as LONG", {Long(kBitsPerSample, {8, 8, 8})}, "refused at BitsPerSample: type 4, count 3"},
        {"no photometric", {Without(kPhotometric)}, "refused at PhotometricInterpretation: count 0"},
        {"five samples", {Short(kSamplesPerPixel, {5})}, "refused at SamplesPerPixel: count 1, value 5"},
        {"no strips", {Without(kStripOffsets)},
         "refused at StripOffsets or TileOffsets: tile offsets of type 0, count 0"},
        {"no rows per strip", {Without(kRowsPerStrip)},
         "refused at RowsPerStrip or tile size: 2 blocks without rows per strip"},
        {"one byte count", {Long(kStripByteCounts, {12})},
         "refused at StripByteCounts or TileByteCounts: type 4, count 1 for 2 blocks"},
        {"unit 7", {Short(kResolutionUnit, {7})}, "refused at ResolutionUnit: type 3, count 1, value 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The result is dropped on purpose: the call clears out what earlier parsing logged, so
        // that a message from a previous case cannot satisfy this one.
        TakeLogEntries();
        sParsed p = Parse(MakeRgb(false, 2, 4, 8, 2, c.fExtra).Bytes());
        EXPECT_FALSE(p.fTree->IsValid());
        const std::vector<std::string> log = TakeLogEntries();
        // On failure the last entry is shown. The empty check is needed because back() on an empty
        // vector is undefined.
        EXPECT_TRUE(LogHas(log, c.fLogged)) << (log.empty() ? "" : log.back());
    }
}

// Compares the two modes on one file whose first image lacks SamplesPerPixel. A strict read
// empties the directory, while a lenient one marks it invalid but keeps its tags, its EXIF
// directory and the link to the next image.
TEST(ImageFileDirectoryRead, LenientReadKeepsWhatFollowsAnInvalidImage)
{
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(Order(bigEndian));
        CTiffBytes f(bigEndian);
        // Directories are written from the leaves up, since an entry or link needs the offset of
        // its target. The first IFD therefore comes last in the file and SetFirstIFD has to name
        // it.
        const uint32_t exif = f.AddIFD({Rational(kExposureTime, {1, 125})});
        const uint32_t next = AddRgb(f, 2, 2, 8, 2);
        const uint32_t first = AddRgb(f, 3, 3, 8, 3, {Without(kSamplesPerPixel), Long(kExifIFDOffset, {exif})});
        f.SetFirstIFD(first);
        f.SetNextIFD(first, next);

        // The temporary returned by Parse lives to the end of this statement, so its tree can
        // still be queried here.
        EXPECT_EQ(Parse(f.Bytes(), false).fTree->GetTagCount(), 0);
        sParsed p = Parse(f.Bytes(), true);
        CImageFileDirectory& image = *p.fTree;
        EXPECT_FALSE(image.IsValid());
        EXPECT_EQ(image.GetOffset(), first);
        CImageFileDirectory* exifDirectory = image.GetSubDirectory(kExifIFDOffset);
        ASSERT_NE(exifDirectory, nullptr);
        EXPECT_TRUE(exifDirectory->IsValid());
        EXPECT_EQ(exifDirectory->GetKind(), kExifIFDOffset);
        EXPECT_EQ(exifDirectory->GetTagValueCount(kExposureTime), 1u);
        ASSERT_NE(image.GetNextDirectory(), nullptr);
        EXPECT_TRUE(image.GetNextDirectory()->IsValid());
        EXPECT_EQ(image.GetNextDirectory()->GetWidth(), 2u);
        // Top-level directories are named by their place in the chain, counted from 0, so the
        // second one is "1" although the first is invalid.
        EXPECT_EQ(CImageFileDirectory::GetPathName(image.GetNextDirectory()), "1");
    }
}

// The tree is three levels deep: image, EXIF, maker note. The serial number takes 13 bytes with
// its terminator, too many for the four-byte value field, so reading it back shows that offsets
// inside the note count from the start of the file and not from the start of the note.
TEST(ImageFileDirectoryRead, MakerNoteInsideExifIsAPlainDirectoryWithAbsoluteOffsets)
{
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(Order(bigEndian));
        CTiffBytes f(bigEndian);
        f.AppendData(std::vector<uint8_t>(40));   // the note does not start near the header
        const uint32_t note = f.AddIFD({Short(kCompressionMaker, {1}), Ascii(kSerialNumberMaker, "QM-123456789")});
        // The distance from the note's IFD to the end of what has been written so far. It must be
        // taken before the EXIF directory is added, or it would cover that too.
        const uint32_t noteBytes = f.Size() - note;
        // Lying replaces an entry's count and value field, here to make the note an UNDEFINED
        // block that refers to the IFD already written.
        const uint32_t exif = f.AddIFD({Rational(kExposureTime, {1, 125}),
                                        Lying(Entry(kMakerNote, eTiffUndefined), noteBytes, note)});
        f.SetFirstIFD(AddRgb(f, 2, 2, 8, 2, {Long(kExifIFDOffset, {exif})}));

        sParsed p = Parse(f.Bytes());
        ASSERT_TRUE(p.fTree->IsValid());
        CImageFileDirectory* exifDirectory = p.fTree->GetSubDirectory(kExifIFDOffset);
        ASSERT_NE(exifDirectory, nullptr);
        // The same call goes one step down from either level: from the image to its EXIF
        // directory, and from the EXIF directory to the maker note.
        EXPECT_EQ(p.fTree->GetExifOrMakerNote(), exifDirectory);
        EXPECT_FALSE(exifDirectory->IsImageDirectory());
        EXPECT_FALSE(exifDirectory->IsTopLevel());
        CImageFileDirectory* noteDirectory = exifDirectory->GetSubDirectory(kMakerNote);
        ASSERT_NE(noteDirectory, nullptr);
        EXPECT_EQ(exifDirectory->GetExifOrMakerNote(), noteDirectory);
        EXPECT_TRUE(noteDirectory->IsValid());
        EXPECT_EQ(noteDirectory->GetKind(), kMakerNote);
        EXPECT_EQ(noteDirectory->GetOffset(), note);
        EXPECT_EQ(noteDirectory->GetStringTag(kSerialNumberMaker), "QM-123456789");
        // Depth counts from 0 at the top: the image is 0, EXIF is 1 and the note is 2.
        EXPECT_EQ(noteDirectory->GetDepth(), 2);
        EXPECT_EQ(CImageFileDirectory::GetPathName(noteDirectory), "0-Exif-Note");
        EXPECT_STREQ(CImageFileDirectory::GetTagName(kCompressionMaker, noteDirectory->GetKind()), "kCompressionMaker");
    }
}

TEST(ImageFileDirectoryRead, SubIFDsComeFromTag330InOrder)
{
    // One offset fits in the entry's four-byte value field, while three take 12 bytes and are
    // stored elsewhere, so both ways of reading the list are covered.
    for (uint32_t count : {1u, 3u}) {
        SCOPED_TRACE(count);
        CTiffBytes f(true);
        std::vector<uint32_t> subIFDs;
        for (uint32_t i = 0; i < count; ++i)
            subIFDs.push_back(AddRgb(f, 2 + i, 2, 16, 2));
        // The first SubIFD gets a next link of its own. The width of 9 differs from the SubIFD
        // widths of 2, 3 and 4, so a mix-up of directories would show.
        f.SetNextIFD(subIFDs[0], AddRgb(f, 9, 1, 8, 1));
        f.SetFirstIFD(AddRgb(f, 4, 4, 8, 4, {Long(kTESubIFD, subIFDs)}));

        sParsed p = Parse(f.Bytes());
        ASSERT_TRUE(p.fTree->IsValid());
        ASSERT_EQ(p.fTree->GetSubIFDCount(), count);
        for (uint32_t i = 0; i < count; ++i) {
            CImageFileDirectory* subIFD = p.fTree->GetSubIFD(i);
            ASSERT_NE(subIFD, nullptr);
            EXPECT_TRUE(subIFD->IsValid());
            EXPECT_EQ(subIFD->GetWidth(), 2 + i);
            EXPECT_EQ(subIFD->GetSubIFDIndex(), int32_t(i));
            EXPECT_FALSE(subIFD->IsTopLevel());
            EXPECT_TRUE(subIFD->IsImageDirectory());
            EXPECT_EQ(CImageFileDirectory::GetPathName(subIFD), "0-Sub[" + std::to_string(i) + "]");
        }
        EXPECT_EQ(p.fTree->GetSubIFD(count), nullptr);
        CImageFileDirectory* chained = p.fTree->GetSubIFD(0)->GetNextDirectory();
        ASSERT_NE(chained, nullptr);
        // A directory reached by a next link counts as top level even when the chain starts at a
        // SubIFD; its path is the SubIFD's path with its place in that chain added.
        EXPECT_TRUE(chained->IsTopLevel());
        EXPECT_EQ(chained->GetWidth(), 9u);
        EXPECT_EQ(CImageFileDirectory::GetPathName(chained), "0-Sub[0]-1");
    }
}

// Values of four bytes or less lie in the entry itself. They are read through the tag, through
// GetSimpleTag and through GetTagValues, which must agree in both byte orders.
TEST(ImageFileDirectoryValues, InlineValuesOfEveryType)
{
    const struct {
        sEntry fEntry;
        // The first value for the unsigned types, SBYTE, ASCII and UNDEFINED; 0 for SSHORT, SLONG
        // and FLOAT. SBYTE 0xFE comes back as 254, without sign extension.
        uint32_t fValue;                    // GetValue
        // Signed and real values are compared as bit patterns: -5 as SLONG is 0xFFFFFFFB, and 1.5
        // as a float is 0x3FC00000.
        std::vector<uint32_t> fHeld;        // the value field as delivered, by the type's width
    } cases[] = {
        {Entry(60001, eTiffByte, {1, 2, 3}), 1, {1, 2, 3}},
        {Ascii(60002, "ab"), 'a', {'a', 'b', 0}},
        {Entry(60003, eTiffShort, {7, 9}), 7, {7, 9}},
        {Entry(60004, eTiffLong, {70000}), 70000, {70000}},
        {Entry(60006, eTiffSByte, {0xFE}), 0xFE, {0xFE}},
        {Entry(60007, eTiffUndefined, {1, 2, 3, 4}), 1, {1, 2, 3, 4}},
        {Entry(60008, eTiffSShort, {0xFFFF, 5}), 0, {0xFFFF, 5}},
        {Entry(60009, eTiffSLong, {0xFFFFFFFB}), 0, {0xFFFFFFFB}},
        {Reals(60011, eTiffFloat, {1.5}), 0, {0x3FC00000}},
    };
    for (bool bigEndian : {false, true}) {
        std::vector<sEntry> entries;
        for (const auto& c : cases)
            entries.push_back(c.fEntry);
        sParsed p = Parse(MakeRgb(bigEndian, 2, 2, 8, 2, entries).Bytes());
        ASSERT_TRUE(p.fTree->IsValid());
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "tag " << c.fEntry.fTag << ", " << Order(bigEndian));
            const CTag* tag = p.fTree->FindTag(c.fEntry.fTag);
            ASSERT_NE(tag, nullptr);
            EXPECT_FALSE(tag->HasExternalData());
            EXPECT_EQ(tag->GetValue(), c.fValue);
            uint32_t count = 0, field = 0;
            uint16_t type = 0;
            EXPECT_EQ(p.fTree->GetSimpleTag(c.fEntry.fTag, count, type, field), 0);
            EXPECT_EQ(type, c.fEntry.fType);
            // Four bytes are enough, as a value field can hold no more.
            uint8_t buffer[4];
            EXPECT_EQ(p.fTree->GetTagValues(c.fEntry.fTag, count, type, sizeof buffer, buffer, false), int32_t(count));
            // The elements are packed at the width of their type, so value i starts at i * width;
            // the second SHORT, for example, is at byte 2.
            const uint32_t width = CTag::GetTypeSize(type);
            for (size_t i = 0; i < c.fHeld.size(); ++i) {
                uint32_t held = 0;
                std::memcpy(&held, buffer + i * width, width);   // host order, as the caller reads it
                EXPECT_EQ(held, c.fHeld[i]) << "value " << i;
            }
        }
        // The stored count of 3 includes the terminating zero, while the string returned has just
        // the two letters.
        EXPECT_EQ(p.fTree->GetStringTag(60002), "ab");
    }
}

// Checks that the number of values delivered is the least of what the tag claims, what the buffer
// holds and what the file contains, while the count reported stays the one the tag claims.
TEST(ImageFileDirectoryValues, ExternalValuesAreBoundedByBufferAndFile)
{
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(Order(bigEndian));
        sParsed p = Parse(MakeRgb(bigEndian, 2, 2, 8, 2, {
            Short(60001, {1, 2, 3, 4, 5, 6}),
            Rational(60002, {1, 4, 5, 2}),
            Entry(60003, eTiffSRational, {0xFFFFFFFD, 4}),
            Reals(60004, eTiffDouble, {1.25, -3.5}),
            // Claims 100 values; the file ends after 3 of them.
            Lying(Long(65000, {1, 2, 3}), 100),
        }).Bytes());
        CImageFileDirectory& d = *p.fTree;
        ASSERT_TRUE(d.IsValid());
        uint32_t count = 0;
        uint16_t type = 0;

        uint16_t shorts[6] = {};
        // Eight bytes hold four of the six SHORT values. The fifth element keeps its initial 0,
        // which shows that nothing was written past the given size.
        EXPECT_EQ(d.GetTagValues(60001, count, type, 8, shorts, false), 4);
        EXPECT_EQ(count, 6u);
        EXPECT_EQ(shorts[3], 4);
        EXPECT_EQ(shorts[4], 0);

        uint32_t raw[4] = {};
        // With the last argument true a rational arrives as its numerator and denominator, so two
        // values fill four integers. With false, as below, each is divided out into one double:
        // 1/4 = 0.25 and 5/2 = 2.5.
        EXPECT_EQ(d.GetTagValues(60002, count, type, sizeof raw, raw, true), 2);
        EXPECT_EQ(std::vector<uint32_t>(raw, raw + 4), (std::vector<uint32_t>{1, 4, 5, 2}));
        double reals[2] = {};
        EXPECT_EQ(d.GetTagValues(60002, count, type, sizeof reals, reals, false), 2);
        EXPECT_EQ(reals[0], 0.25);
        EXPECT_EQ(reals[1], 2.5);
        // 0xFFFFFFFD is -3 as a signed numerator, so the result is -3/4; read as unsigned it would
        // be a huge positive number.
        EXPECT_EQ(d.GetTagValues(60003, count, type, sizeof reals, reals, false), 1);
        EXPECT_EQ(reals[0], -0.75);
        EXPECT_EQ(d.GetTagValues(60004, count, type, sizeof reals, reals, false), 2);
        EXPECT_EQ(reals[0], 1.25);
        EXPECT_EQ(reals[1], -3.5);

        uint32_t longs[100] = {};
        EXPECT_EQ(d.GetTagValues(65000, count, type, sizeof longs, longs, false), 3);
        EXPECT_EQ(count, 100u);
        EXPECT_EQ(longs[2], 3u);
        uint64_t size = 0;
        // A stream is given only if the claimed data lies wholly in the file. The size is still
        // filled in, 100 * 4 = 400 bytes, so callers must test the pointer and not the size.
        EXPECT_EQ(d.GetTagStream(65000, &size), nullptr);
        EXPECT_EQ(size, 400u);
        ASSERT_NE(d.GetTagStream(60001, &size), nullptr);
        EXPECT_EQ(size, 12u);

        uint32_t field = 0;
        // GetSimpleTag returns -1 for data held outside the entry; six SHORT values take 12 bytes.
        EXPECT_EQ(d.GetSimpleTag(60001, count, type, field), -1);
        EXPECT_EQ(d.GetTagValues(60099, count, type, sizeof longs, longs, false), -1);
        // A buffer of size 0 yields no values, but the type is still set, so a caller can ask
        // about a tag without reading it. An absent tag gives -1 instead, as above.
        EXPECT_EQ(d.GetTagValues(60001, count, type, 0, nullptr, false), 0);
        EXPECT_EQ(type, eTiffShort);
    }
}

TEST(ImageFileDirectoryNames, NamesByDirectoryKind)
{
    const struct {
        uint32_t fTag;
        // The directory the tag is looked up in, 0 for an ordinary image directory. The same
        // number means different things by kind: tag 1 is kCompressionMaker in a maker note,
        // kGPSLatitudeRef in GPS and has no name in an image.
        uint32_t fKind;
        const char* fName;
    } cases[] = {
        {36867, kExifIFDOffset, "kDateTimeOriginal"}, {37384, kExifIFDOffset, "kLightSource"},
        {9, kMakerNote, ""},                          {31, kTagGPS, ""},
        {333, 0, ""},                                 {1, kMakerNote, "kCompressionMaker"},
        {1, kTagGPS, "kGPSLatitudeRef"},              {1, 0, ""},
        {63, kMakerNote, "kMultiShotPosMaker"},       {30, kTagGPS, "kGPSDifferential"},
        {254, 0, "kNewSubfile"},                      {330, 0, "kTESubIFD"},
        {50461, 0, "kTagCachedTiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fTag);
        // An unknown tag gives an empty string and not a null pointer; EXPECT_STREQ tells the two
        // apart.
        EXPECT_STREQ(CImageFileDirectory::GetTagName(c.fTag, c.fKind), c.fName);
    }
}

// A link to a directory already being read must end the walk without spoiling the directories read
// before it, whether it comes through the next link, EXIF or a SubIFD.
TEST(ImageFileDirectoryHostile, LinksBackIntoTheTreeEndThere)
{
    const struct {
        const char* fWhat;
        std::function<CTiffBytes()> fMake;
    } cases[] = {
        {"next IFD is itself", [] { auto f = MakeRgb(false, 2, 2, 8, 2); f.SetNextIFD(f.FirstIFD(), f.FirstIFD()); return f; }},
        {"second IFD links to the first", [] { CTiffBytes f(true); const uint32_t a = AddRgb(f, 2, 2, 8, 2);
                                               const uint32_t b = AddRgb(f, 3, 2, 8, 2); f.SetNextIFD(a, b);
                                               f.SetNextIFD(b, a); return f; }},
        {"EXIF points at its parent", [] { CTiffBytes f(false); const uint32_t a = AddRgb(f, 2, 2, 8, 2, {Long(kExifIFDOffset, {0})});
                                           // The entry is first written with offset 0 and patched
                                           // here, because the directory's own offset is known
                                           // only once it has been added.
                                           f.SetValueField(a, kExifIFDOffset, a); return f; }},
        {"EXIF points at itself", [] { CTiffBytes f(false); const uint32_t e = f.AddIFD({Long(kExifIFDOffset, {0})});
                                       f.SetValueField(e, kExifIFDOffset, e);
                                       f.SetFirstIFD(AddRgb(f, 2, 2, 8, 2, {Long(kExifIFDOffset, {e})})); return f; }},
        {"SubIFD points at its parent", [] { CTiffBytes f(true); const uint32_t a = AddRgb(f, 2, 2, 8, 2, {Long(kTESubIFD, {0})});
                                             f.SetValueField(a, kTESubIFD, a); return f; }},
    };
    for (const auto& c : cases) {
        for (bool lenient : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.fWhat << (lenient ? ", lenient" : ", strict"));
            sParsed p = Parse(c.fMake().Bytes(), lenient);
            EXPECT_TRUE(p.fTree->IsValid());
            const std::vector<CImageFileDirectory*> all = AllDirectories(p.fTree.get());
            // For two images of which the second links to the first, the tree holds the two and
            // one empty directory where the loop closes, three in all.
            EXPECT_LE(all.size(), 4u);
            // The directory where the loop closes is left empty and invalid.
            const auto looped = std::count_if(all.begin(), all.end(), [](CImageFileDirectory* d) {
                return !d->IsValid() && d->GetTagCount() == 0;
            });
            // Exactly one: none would mean the loop was missed or left no trace, and more would
            // mean that it was followed further or that a good directory was lost.
            EXPECT_EQ(looped, 1);
        }
    }
}

TEST(ImageFileDirectoryHostile, NestingAndDirectoryCountAreBounded)
{
    // EXIF directories nested 40 deep, each pointing to the next.
    CTiffBytes nested(false);
    // Built from the innermost directory outwards, as each new one has to hold the offset of the
    // one before.
    uint32_t inner = nested.AddIFD({Short(kExposureProgram, {1})});
    for (int i = 0; i < 40; ++i)
        inner = nested.AddIFD({Long(kExifIFDOffset, {inner})});
    nested.SetFirstIFD(AddRgb(nested, 2, 2, 8, 2, {Long(kExifIFDOffset, {inner})}));
    sParsed deep = Parse(nested.Bytes());
    ASSERT_TRUE(deep.fTree->IsValid());
    int32_t maxDepth = 0;
    for (CImageFileDirectory* d : AllDirectories(deep.fTree.get()))
        maxDepth = std::max(maxDepth, d->GetDepth());
    // Unlimited reading would reach depth 41: the innermost directory and the 40 around it. The
    // check shows a bound only while kMaxNesting is below 40; if it is raised, the file must be
    // nested deeper.
    EXPECT_EQ(maxDepth, CImageFileDirectory::kMaxNesting + 1);

    // A chain of 5,000 IFDs; read leniently, as each of them fails validation.
    CTiffBytes chain(true);
    // The chain is built from its end. Offset 0 marks the last IFD, and each IFD added links to
    // the one added before it, so the last one added is the first to be read.
    uint32_t next = 0;
    for (int i = 0; i < 5000; ++i)
        next = chain.AddIFD({Short(kOrientation, {1})}, next);
    chain.SetFirstIFD(next);
    sParsed longChain = Parse(chain.Bytes(), true);
    uint32_t length = 0;
    // Directories without tags are not counted, so an empty one left where reading stops does not
    // add to the length. The 5,000 IFDs must stay more than kMaxDirectories for the limit to be
    // reached.
    for (CImageFileDirectory* d = longChain.fTree.get(); d; d = d->GetNextDirectory())
        length += d->GetTagCount() ? 1 : 0;
    EXPECT_EQ(length, CImageFileDirectory::kMaxDirectories);
}

// Directories that overlap, or that share one large array, each get their own copy when read:
// a small file could make the tree hold gigabytes. What the tree takes is bounded by the file.
TEST(ImageFileDirectoryHostile, OverlappingDirectoriesAndSharedArraysAreBoundedByTheFile)
{
    // Gives the value count times as four bytes each, lowest byte first, so it suits just the
    // little-endian files built below.
    const auto longs = [](uint32_t value, uint32_t count) {
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < count; ++i)
            bytes.insert(bytes.end(), {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
        return bytes;
    };
    const struct {
        const char* fWhat;
        std::function<CTiffBytes()> fMake;
        const char* fLogged;
    } cases[] = {
        {"40 SubIFDs of 4,000 strips share one pair of arrays", [&] {
             CTiffBytes f(false);
             const uint32_t strips = 4000, pixel = f.AppendData({0x80, 0x80});
             // Two arrays of 16,000 bytes serve all 40 SubIFDs. Copied for each one, they would
             // make 40 * 2 * 4000 = 320,000 values, while the file of some 36,500 bytes allows
             // about 102,000 under the check below.
             const uint32_t offsets = f.AppendData(longs(pixel, strips)), counts = f.AppendData(longs(1, strips));
             std::vector<uint8_t> subIFDs;
             for (int i = 0; i < 40; ++i) {
                 // One byte per row and one row per strip, with every strip at the same pixel, so
                 // each SubIFD is a proper image by itself and is not refused for other reasons.
                 const std::vector<uint8_t> at = longs(f.AddIFD({Short(kImageWidth, {1}), Long(kImageLength, {strips}),
                     Short(kBitsPerSample, {8}), Short(kPhotometric, {1}), Lying(Long(kStripOffsets, {}), strips, offsets),
                     Short(kSamplesPerPixel, {1}), Short(kRowsPerStrip, {1}), Lying(Long(kStripByteCounts, {}), strips, counts)}), 1);
                 subIFDs.insert(subIFDs.end(), at.begin(), at.end());
             }
             f.SetFirstIFD(AddRgb(f, 2, 2, 8, 2, {Lying(Long(kTESubIFD, {}), 40, f.AppendData(subIFDs))}));
             return f;
         }, "no more images are read"},
        {"2,000 SubIFDs start 12 bytes apart inside one table of 2,000 entries", [&] {
             // Each entry's last two bytes read as an entry count of 2000 where the next SubIFD starts.
             CTiffBytes f(false);
             // The bytes D0 07 read as 2000 in little-endian order. Entry k - 1 ends with them at
             // table + 2 + 12 * (k - 1) + 10 = table + 12 * k, which is where SubIFD k starts, and
             // the following entries line up with its own. Unbounded, 2,000 such tables would come
             // to about 4 million entries from a file of some 32 KB.
             const uint32_t table = f.AddIFD(std::vector<sEntry>(2000, Entry(2000, eTiffUndefined, {0, 0, 0xD0, 0x07})));
             std::vector<uint8_t> subIFDs;
             for (uint32_t k = 1; k <= 2000; ++k) {
                 const std::vector<uint8_t> at = longs(table + 12 * k, 1);
                 subIFDs.insert(subIFDs.end(), at.begin(), at.end());
             }
             f.SetFirstIFD(AddRgb(f, 2, 2, 8, 2, {Lying(Long(kTESubIFD, {}), 2000, f.AppendData(subIFDs))}));
             return f;
         }, "more than the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        TakeLogEntries();
        sParsed p = Parse(c.fMake().Bytes(), true);
        ASSERT_TRUE(p.fTree->IsValid());
        const uint64_t size = p.fBytes.size();
        uint64_t entries = 0, values = 0;
        for (CImageFileDirectory* d : AllDirectories(p.fTree.get())) {
            entries += d->GetTagCount();
            // An image has two numbers for each strip, its offset and its byte count.
            values += 2 * uint64_t(d->GetStripCount());
        }
        // An entry takes 12 bytes, so the file has room for size / 12 of them without overlap; the
        // limit allows kMaxEntries beyond that.
        EXPECT_LE(entries, size / 12 + CImageFileDirectory::kMaxEntries);
        EXPECT_LE(values, size + 65536);
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLogged));
    }
}

// These files parse as valid images, so it is ReadRow that has to refuse them, and it must do so
// without touching the caller's buffer.
TEST(ImageFileDirectoryRows, RowsThatCannotBeReadAreRefused)
{
    const struct {
        const char* fWhat;
        std::function<CTiffBytes()> fMake;
        // For the second case this is row 2: the fixture stores two strips, and RowsPerStrip 1
        // makes them cover rows 0 and 1, so row 2 lies within the height of 4 but in a strip that
        // does not exist.
        uint32_t fRow;
    } cases[] = {
        {"RowsPerStrip 0", [] { return MakeRgb(false, 2, 4, 8, 4, {Long(kRowsPerStrip, {0})}); }, 0},
        {"row past the last strip", [] { return MakeRgb(true, 2, 4, 16, 2, {Long(kRowsPerStrip, {1})}); }, 2},
        {"compressed", [] { return MakeRgb(false, 2, 4, 8, 4, {Short(kCompression, {5})}); }, 0},
        {"strip beyond the file", [] { auto f = MakeRgb(false, 2, 4, 8, 4);
                                       // Leaves four bytes between the strip's start and the end
                                       // of the file, while a row takes 2 * 3 = 6.
                                       f.SetValueField(f.FirstIFD(), kStripOffsets, f.Size() - 4); return f; }, 0},
        {"tiled", [] { CTiffBytes f(false); const uint32_t tile = f.AppendData(std::vector<uint8_t>(16 * 16 * 3, 7));
                       f.AddIFD({Long(kImageWidth, {16}), Long(kImageLength, {16}), Short(kBitsPerSample, {8, 8, 8}),
                                 Short(kPhotometric, {2}), Short(kSamplesPerPixel, {3}), Short(kTileWidth, {16}),
                                 Short(kTileLength, {16}), Long(kTileOffsets, {tile}), Long(kTileByteCounts, {16 * 16 * 3})});
                       return f; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sParsed p = Parse(c.fMake().Bytes());
        ASSERT_TRUE(p.fTree->IsValid());
        // The fill value shows whether a refused read wrote to the first sample.
        std::vector<uint16_t> row(p.fTree->GetWidth() * 3, 0xABCD);
        EXPECT_FALSE(p.fTree->ReadRow(c.fRow, row.data()));
        EXPECT_EQ(row[0], 0xABCD);
    }
}

TEST(ImageFileDirectoryRows, TilesAndStripsAreFoundInsideTheFileOnly)
{
    CTiffBytes f(true);
    const uint32_t tile = f.AppendData(std::vector<uint8_t>(16 * 16 * 3, 7));
    // A width of 20 needs two tiles of 16 across. The first lies in the file, while the second has
    // an offset far beyond its end, and the image still counts as valid.
    f.AddIFD({Long(kImageWidth, {20}), Long(kImageLength, {16}), Short(kBitsPerSample, {8, 8, 8}), Short(kPhotometric, {2}),
              Short(kSamplesPerPixel, {3}), Short(kTileWidth, {16}), Short(kTileLength, {16}),
              Long(kTileOffsets, {tile, 0xFFFFFF00}), Long(kTileByteCounts, {16 * 16 * 3, 16 * 16 * 3})});
    sParsed p = Parse(f.Bytes());
    ASSERT_TRUE(p.fTree->IsValid());
    EXPECT_TRUE(p.fTree->IsTiled());
    EXPECT_EQ(p.fTree->GetTileCount(), 2u);
    uint32_t bytes = 0;
    // Tiles are fetched by the same call as strips. The byte count is 16 * 16 * 3 = 768, and the
    // stream comes back positioned at the first byte of the tile.
    ASSERT_NE(p.fTree->GetStripStream(0, &bytes), nullptr);
    EXPECT_EQ(bytes, 16u * 16 * 3);
    EXPECT_EQ(p.fTree->GetStripStream(0)->GetPosition(), tile);
    // Null for a tile that lies outside the file and, next, for an index equal to the tile count,
    // so callers have to check the pointer in either case.
    EXPECT_EQ(p.fTree->GetStripStream(1), nullptr);
    EXPECT_EQ(p.fTree->GetStripStream(2), nullptr);
}
