// Reading and writing whole raw files through CRawTiffHeader: the layout of what is written,
// the captures of the generator read back, damaged files, the two-step write and its faults.
#include "ExternalTools.h"
#include "HexBytes.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawFileSupport.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegWriter.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
// Gives repeatable test samples with uneven steps, so misplaced values tend to show up in a
// comparison. With seed 7 the first three are 7, 45 and 85 (7 + 2 * 37 + 4). Large sums wrap to 16
// bits.
std::vector<uint16_t> Ramp(size_t count, uint16_t seed)
{
    std::vector<uint16_t> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = uint16_t(seed + i * 37 + (i * i) % 101);
    return values;
}

// The tests override single fields with designated initializers, which C++ requires in declaration
// order. Reordering these fields breaks calls such as the one that sets fLossless, fWidth and
// fHeight.
struct sVxfOptions {
    bool fLossless = true;
    bool fPreview = true;
    bool fGps = false;
    int32_t fWidth = 24, fHeight = 16;
    int32_t fIfd0Extra = 0;             // further inline entries in IFD0
    int32_t fMakerNoteEntries = 3;
};

// A VXF-like header: IFD0 with a 16-bit RGB preview, the raw image, EXIF with a maker note, and
// optionally the preview directory and GPS.
void MakeVxf(CRawTiffHeader& header, const sVxfOptions& o)
{
    // Four columns, three rows and three samples per pixel make 36 values, or 72 bytes.
    const std::vector<uint16_t> preview = Ramp(4 * 3 * 3, 1000);
    ASSERT_TRUE(header.SetImageData(kIfd0, preview.data(), 16, 3, 4, 3, kSubfilePreview, true));
    ASSERT_TRUE(header.SetStringTag(kIfd0, kDateTime, "2026:05:14 10:30:00"));
    // A single SHORT fits into the entry itself, so each extra entry lengthens IFD0 by 12 bytes
    // and adds no value elsewhere in the file.
    for (int32_t i = 0; i < o.fIfd0Extra; ++i)
        ASSERT_TRUE(header.SetIntegerTag(kIfd0, uint16_t(40000 + i), i, eTiffShort));
    const std::vector<uint16_t> raw = Ramp(size_t(o.fWidth) * o.fHeight, 7);
    ASSERT_TRUE(header.SetImageData(kRawIfd, raw.data(), 16, 1, o.fWidth, o.fHeight, kSubfileFullImage, false));
    // Just the tag changes here. The buffer still holds plain samples and the encoding happens
    // during the write, which is why tests can fill the buffer through FindBuffer after this
    // function has returned.
    if (o.fLossless) {
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kCompression, kCompressionLosslessJpeg, eTiffShort));
    }
    ASSERT_TRUE(header.SetExifVersion());
    ASSERT_TRUE(header.SetImageUniqueID(0x1122334455667788ull));
    // The tags count up from 1 and the values from 100, so tag 2 holds 101 until a test replaces
    // it.
    for (int32_t i = 0; i < o.fMakerNoteEntries; ++i)
        ASSERT_TRUE(header.SetIntegerTag(kMakerNoteIfd, uint16_t(1 + i), 100 + i, eTiffLong));
    if (o.fPreview) {
        const std::vector<uint16_t> pixels = Ramp(6 * 4 * 3, 3000);
        ASSERT_TRUE(header.SetImageData(kPreviewIfd, pixels.data(), 16, 3, 6, 4, kSubfilePreview, true));
    }
    if (o.fGps) {
        // Four BYTE values fill the entry's value field exactly, so GPS adds a directory but no
        // value outside it.
        const uint8_t version[4] = {2, 2, 0, 0};
        auto* data = static_cast<uint8_t*>(CRawTiffTag::NewData(4));
        std::copy(version, version + 4, data);
        ASSERT_TRUE(header.SetTagData(kGpsIfd, 0, data, 4, true, eTiffByte));
    }
}

// Writes directories, values and strips in one step, because no write record is passed. The header
// afterwards holds the offsets that were used, and callers look positions up in it. EXPECT is
// needed here since the ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> WriteWhole(CRawTiffHeader& header, bool big, uint32_t gap = 0)
{
    CMemoryFileStream stream(big);
    EXPECT_TRUE(header.WriteAllButTo(stream, nullptr, false, false, gap, false));
    return stream.Bytes();
}

// Every rule of the written layout: directories at multiples of 256 in slot order, values on
// 4-byte boundaries with the small ones before the large ones, the gap, strips last and the file
// ending at the raw samples.
void ExpectLayoutRules(const std::vector<uint8_t>& bytes, uint32_t gap)
{
    // The rules are checked on a header parsed from the bytes, not on the one that wrote them.
    sRead r = ReadBack(bytes);
    ASSERT_TRUE(r.fOk);
    const CRawTiffHeader& h = *r.fHeader;
    uint32_t previous = 0;
    // largeStart begins at the highest value, so a file without large values passes the order
    // check below.
    uint64_t smallEnd = 0, largeStart = UINT64_MAX, valuesEnd = 0;
    for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot) {
        const CRawTiffIFD* ifd = h.GetIFD(slot);
        if (!ifd)
            continue;
        // IFD0 follows the eight-byte TIFF header directly, which gives its remainder of 8; the
        // other directories start on a multiple of 256.
        EXPECT_EQ(ifd->fOffset % 256, slot == kIfd0 ? 8u : 0u) << "slot " << slot;
        EXPECT_GE(ifd->fOffset, previous);
        previous = ifd->fOffset + ifd->GetSize();
        for (uint16_t i = 0; i < ifd->GetEntryCount(); ++i) {
            const CRawTiffTag& e = ifd->GetEntry(i);
            // Values of up to four bytes sit inside the entry and have no offset to check. The
            // maker note is left out because its value is a directory, which this loop visits
            // under its own slot.
            if (e.GetSize() <= 4 || (slot == kExifIfd && e.fTag == kMakerNote))
                continue;
            EXPECT_EQ(e.fValue % 4, 0u) << "tag " << e.fTag;
            const uint64_t end = e.fValue + e.GetSize();
            // Rounds the end up to a multiple of 4: 1213 becomes 1216, while 1044 stays as it is.
            valuesEnd = std::max(valuesEnd, (end + 3) & ~uint64_t(3));
            // A value of exactly 256 bytes still counts as small; one of 257 is large.
            if (e.GetSize() <= 256)
                smallEnd = std::max(smallEnd, end);
            else
                largeStart = std::min<uint64_t>(largeStart, e.fValue);
        }
    }
    EXPECT_LE(smallEnd, largeStart);
    // The range has one element, so this compares valuesEnd itself. Directories that end at 1254
    // keep the values from ending before 1280.
    EXPECT_GE(*std::min_element(&valuesEnd, &valuesEnd + 1), (uint64_t(previous) + 255) & ~uint64_t(255));
    // Strips: IFD0's image first, then the preview directory's, the raw samples last.
    std::vector<uint32_t> strips;
    // This is the expected file order, not the slot order: the preview strip lies ahead of the raw
    // one although its slot number is higher.
    for (const int32_t slot : {kIfd0, kPreviewIfd, kRawIfd})
        if (h.GetIFD(slot))
            strips.push_back(Value(h, slot, kStripOffsets));
    // The gap lies between the last value and the first strip, so the first strip has to start
    // exactly there.
    EXPECT_EQ(strips.front(), valuesEnd + gap);
    EXPECT_TRUE(std::is_sorted(strips.begin(), strips.end()));
    EXPECT_EQ(Value(h, kRawIfd, kStripOffsets) + Value(h, kRawIfd, kStripByteCounts), bytes.size());
}
}   // namespace

// A directory takes 2 + 12 * entries + 4 bytes. From offset 8, twenty entries end at 8 + 246 =
// 254, so the raw directory fits at 256; twenty-one end at 266 and push it to 512.
TEST(RawFileLayout, DirectoriesMoveToTheNextMultipleOf256)
{
    // IFD0 here has 14 entries of its own: 6 more end it at 254, 7 more at 266.
    for (const auto& [extra, raw] : {std::pair{6, 256u}, std::pair{7, 512u}}) {
        CRawTiffHeader header;
        MakeVxf(header, {.fIfd0Extra = extra});
        const std::vector<uint8_t> bytes = WriteWhole(header, false, kRawReservedGap);
        // Counted after the write, so the 14 include the pointers to the raw, preview and EXIF
        // directories, which MakeVxf does not set by hand.
        EXPECT_EQ(header.GetIFD(kIfd0)->GetEntryCount(), 14 + extra);
        EXPECT_EQ(header.GetIFD(kRawIfd)->fOffset, raw);
        ExpectLayoutRules(bytes, kRawReservedGap);
    }
}

TEST(RawFileLayout, SmallValuesBeforeLargeOnesAndTheMakerNoteExtent)
{
    CRawTiffHeader header;
    MakeVxf(header, {.fPreview = false, .fMakerNoteEntries = 40});
    // One value on each side of the size limit: 256 bytes is the largest small value and 257 the
    // smallest large one. The large one is set first, so the order of the calls cannot produce the
    // expected placement.
    for (const auto& [tag, size] : {std::pair{50001, 257u}, std::pair{50000, 256u}}) {
        auto* data = CRawTiffTag::NewData(size);
        ASSERT_TRUE(header.SetTagData(kIfd0, uint16_t(tag), data, size, true, eTiffUndefined));
    }
    const std::vector<uint8_t> bytes = WriteWhole(header, true);
    ExpectLayoutRules(bytes, 0);
    // The maker note of 40 entries at 768 ends at 1254: its extent reaches 1280.
    EXPECT_EQ(header.GetIFD(kMakerNoteIfd)->fOffset, 768u);
    // The entry's count is the distance to the next multiple of 256, 1280 - 768 = 512, and not the
    // 486 bytes (2 + 40 * 12 + 4) that the directory itself takes.
    const CRawTiffTag* note = header.FindTag(kExifIfd, kMakerNote);
    EXPECT_EQ(note->fCount, 512u);
    EXPECT_EQ(note->fValue, 768u);
    const uint32_t small = header.FindTag(kIfd0, 50000)->fValue, large = header.FindTag(kIfd0, 50001)->fValue;
    EXPECT_LT(small, large);
    // Each other value stored outside IFD0 has to start ahead of the 257-byte one, including the
    // date string.
    for (uint16_t i = 0; i < header.GetIFD(kIfd0)->GetEntryCount(); ++i) {
        const CRawTiffTag& e = header.GetIFD(kIfd0)->GetEntry(i);
        if (e.GetSize() > 4 && e.fTag != 50001) {
            EXPECT_LT(e.fValue, large) << "tag " << e.fTag;
        }
    }
}

TEST(RawFileWrite, TinyFileMatchesTheHandLayout)
{
    // IFD0 (4 entries) at 8, raw (9) at 256, EXIF (1) at 512, maker note (1) at 768 with an
    // extent of 256, the date at 1024, the four samples at 1044; the file ends at 1052.
    struct sRow {
        // Position in the file, the same for both byte orders; the two hex strings of a row have
        // the same length.
        uint32_t fAt;
        const char* fLittle;
        const char* fBig;
    };
    // Within a directory the entries follow its two-byte count at steps of 12, so IFD0's are at
    // 10, 22, 34 and 46. The last row of each directory is four bytes longer, for the offset of
    // the next directory.
    const sRow rows[] = {
        {0, "49 49 2A 00 08 00 00 00", "4D 4D 00 2A 00 00 00 08"},
        {8, "04 00", "00 04"},
        {10, "FE 00 04 00 01 00 00 00 01 00 00 00", "00 FE 00 04 00 00 00 01 00 00 00 01"},
        {22, "32 01 02 00 14 00 00 00 00 04 00 00", "01 32 00 02 00 00 00 14 00 00 04 00"},
        {34, "4A 01 04 00 01 00 00 00 00 01 00 00", "01 4A 00 04 00 00 00 01 00 00 01 00"},
        {46, "69 87 04 00 01 00 00 00 00 02 00 00 00 00 00 00", "87 69 00 04 00 00 00 01 00 00 02 00 00 00 00 00"},
        {256, "09 00", "00 09"},
        {258, "FE 00 04 00 01 00 00 00 00 00 00 00", "00 FE 00 04 00 00 00 01 00 00 00 00"},
        {270, "00 01 04 00 01 00 00 00 02 00 00 00", "01 00 00 04 00 00 00 01 00 00 00 02"},
        {282, "01 01 04 00 01 00 00 00 02 00 00 00", "01 01 00 04 00 00 00 01 00 00 00 02"},
        {294, "02 01 03 00 01 00 00 00 10 00 00 00", "01 02 00 03 00 00 00 01 00 10 00 00"},
        {306, "03 01 03 00 01 00 00 00 01 00 00 00", "01 03 00 03 00 00 00 01 00 01 00 00"},
        {318, "06 01 03 00 01 00 00 00 23 80 00 00", "01 06 00 03 00 00 00 01 80 23 00 00"},
        {330, "11 01 04 00 01 00 00 00 14 04 00 00", "01 11 00 04 00 00 00 01 00 00 04 14"},
        {342, "16 01 04 00 01 00 00 00 02 00 00 00", "01 16 00 04 00 00 00 01 00 00 00 02"},
        {354, "17 01 04 00 01 00 00 00 08 00 00 00 00 00 00 00", "01 17 00 04 00 00 00 01 00 00 00 08 00 00 00 00"},
        {512, "01 00 7C 92 07 00 00 01 00 00 00 03 00 00 00 00 00 00",
         "00 01 92 7C 00 07 00 00 01 00 00 00 03 00 00 00 00 00"},
        {768, "01 00 12 00 03 00 01 00 00 00 14 00 00 00 00 00 00 00",
         "00 01 00 12 00 03 00 00 00 01 00 14 00 00 00 00 00 00"},
        {1024, "32 30 32 36 3A 30 35 3A 31 34 20 31 30 3A 33 30 3A 30 30 00",
         "32 30 32 36 3A 30 35 3A 31 34 20 31 30 3A 33 30 3A 30 30 00"},
        {1044, "01 00 02 00 03 00 CD AB", "00 01 00 02 00 03 AB CD"},
    };
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        // Bytes between the rows stay zero. They matter for the read-back further down, which
        // parses this vector and not the written bytes. The size is the raw strip's start plus
        // four 16-bit samples, 1044 + 8.
        std::vector<uint8_t> expected(1052, 0);
        for (const sRow& row : rows) {
            const std::vector<uint8_t> part = Hex(big ? row.fBig : row.fLittle);
            std::copy(part.begin(), part.end(), expected.begin() + row.fAt);
        }
        CRawTiffHeader header;
        ASSERT_TRUE(header.SetIntegerTag(kIfd0, kNewSubfile, 1, eTiffLong));
        ASSERT_TRUE(header.SetStringTag(kIfd0, kDateTime, "2026:05:14 10:30:00"));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kNewSubfile, 0, eTiffLong));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kImageWidth, 2, eTiffLong));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kImageLength, 2, eTiffLong));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kBitsPerSample, 16, eTiffShort));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kCompression, 1, eTiffShort));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kPhotometric, kPhotometricCFA, eTiffShort));
        // Six raw tags are set by hand; the other three of the nine entries come from this strip
        // buffer and the write.
        CRawTiffBuffer* block = header.GetBuffer(kRawIfd, kStripOffsets, 8, true, 1, nullptr);
        const uint16_t samples[4] = {1, 2, 3, 0xABCD};
        std::copy(samples, samples + 4, block->GetData());
        // The entry is set with a count of 1 and no data. The write replaces both with the extent
        // of the maker-note directory, 256, and its position, 768.
        ASSERT_TRUE(header.SetTag(kExifIfd, kMakerNote, eTiffUndefined, 1, 0, nullptr, false));
        ASSERT_TRUE(header.SetIntegerTag(kMakerNoteIfd, 18, 20, eTiffShort));
        const std::vector<uint8_t> bytes = WriteWhole(header, big);
        // Asserted first, because the row comparison below reads from both buffers at fixed
        // positions.
        ASSERT_EQ(bytes.size(), expected.size());
        for (const sRow& row : rows) {
            const size_t n = Hex(row.fLittle).size();
            EXPECT_EQ(ToHex(bytes.data() + row.fAt, n), ToHex(expected.data() + row.fAt, n)) << "at " << row.fAt;
        }
        // Read back: the same tags and samples.
        sRead r = ReadBack(expected);
        ASSERT_TRUE(r.fOk);
        for (int32_t slot = kIfd0; slot <= kMakerNoteIfd; ++slot) {
            const CRawTiffIFD* ours = header.GetIFD(slot);
            const CRawTiffIFD* read = r.fHeader->GetIFD(slot);
            ASSERT_EQ(read->GetEntryCount(), ours->GetEntryCount());
            for (uint16_t i = 0; i < ours->GetEntryCount(); ++i) {
                const CRawTiffTag &a = ours->GetEntry(i), &b = read->GetEntry(i);
                EXPECT_EQ(a.fTag, b.fTag);
                EXPECT_EQ(a.fType, b.fType);
                EXPECT_EQ(a.fCount, b.fCount);
                // fValue is either the inline value or a file offset, so this also shows that the
                // writing header keeps the offsets it put into the file.
                EXPECT_EQ(a.fValue, b.fValue) << "tag " << a.fTag;
            }
        }
        EXPECT_EQ(ImageOf(r, kRawIfd), std::vector<uint16_t>(samples, samples + 4));
    }
}

TEST(RawFileWrite, TwoStepsLeaveTheRawAndPreviewStripsToWriteLast)
{
    for (const bool big : {false, true})
        for (const bool lossless : {true, false}) {
            SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << (lossless ? " lossless" : " uncompressed"));
            CRawTiffHeader header;
            MakeVxf(header, {.fLossless = lossless});
            // The samples are copied before the write because the write may take the strip buffers
            // away from the header, as it does with the raw strip in the test of borrowed strips.
            const std::vector<uint16_t> raw(header.FindBuffer(kRawIfd, kStripOffsets)->GetData(),
                                            header.FindBuffer(kRawIfd, kStripOffsets)->GetData() + 24 * 16);
            const std::vector<uint16_t> preview(header.FindBuffer(kPreviewIfd, kStripOffsets)->GetData(),
                                                header.FindBuffer(kPreviewIfd, kStripOffsets)->GetData() + 6 * 4 * 3);
            CMemoryFileStream stream(big);
            sRawWriteInfo info;
            // With the record passed, the raw samples are left to WriteLast; the preview strip
            // waits as the one pending block.
            ASSERT_TRUE(header.WriteAllButTo(stream, &info, false, true, kRawReservedGap, false));
            // SubIFDs holds the raw and the preview directory; there is no GPS pointer.
            EXPECT_EQ(header.FindTag(kIfd0, kTESubIFD)->fCount, 2u);
            EXPECT_EQ(header.FindTag(kIfd0, kTagGPS), nullptr);
            // At this point the file ends with IFD0's strip, though the directories already name
            // the places of the two strips still to come.
            const uint32_t ifd0End = Value(header, kIfd0, kStripOffsets) + Value(header, kIfd0, kStripByteCounts);
            EXPECT_EQ(stream.GetSize(), ifd0End);
            EXPECT_LE(stream.GetSize(), Value(header, kPreviewIfd, kStripOffsets));
            EXPECT_EQ(info.fRawOffset, Value(header, kRawIfd, kStripOffsets));
            EXPECT_EQ(info.fPendingBlockCount, 1);
            EXPECT_EQ(info.fLossless, lossless);
            ASSERT_TRUE(CRawTiffHeader::WriteLast(stream, info, &header, 8, 1));
            // The record's copy of the samples is still allocated after WriteLast, and the caller
            // frees it.
            delete[] info.fRawData;
            // Read after WriteLast, because the length of a lossless strip is known only once it
            // has been encoded. Passing the header to WriteLast lets its byte count follow the
            // file.
            const uint32_t rawEnd = Value(header, kRawIfd, kStripOffsets) + Value(header, kRawIfd, kStripByteCounts);
            EXPECT_EQ(stream.GetSize(), rawEnd);
            EXPECT_EQ(stream.GetPosition(), rawEnd);
            sRead r = ReadBack(stream.Bytes());
            ASSERT_TRUE(r.fOk);
            EXPECT_EQ(ImageOf(r, kRawIfd), raw);
            EXPECT_EQ(ImageOf(r, kPreviewIfd), preview);
            EXPECT_EQ(r.fHeader->GetCaptureId(), 0x1122334455667788ull);
        }
}

// A compressed raw stream the header only borrows (the capture manager's compression buffer) goes
// to the write record: copied by default, lent as it stands when the caller asks, with the same
// file in the end. A write that fails after the record was prepared frees a copy but never the
// lender's memory.
TEST(RawFileWrite, ABorrowedCompressedStripIsLentToTheRecordWhenAskedFor)
{
    std::vector<uint8_t> first;
    uint32_t stripStart = 0;   // the end of the directories and their values
    // The order of the inner loop matters: the run with enough room comes first and sets
    // stripStart, which the run with the full disk then uses as its capacity.
    for (const bool lend : {false, true})
        for (const bool diskFull : {false, true}) {
            SCOPED_TRACE(testing::Message() << (lend ? "lent" : "copied") << (diskFull ? ", disk full" : ""));
            CRawTiffHeader header;
            MakeVxf(header, {.fLossless = true});
            // The bytes are a plain pattern and no real lossless stream, so they have to reach the
            // file unexamined. The odd length of 301 shows that the size is kept in bytes although
            // the record points to 16-bit samples.
            std::vector<uint8_t> encoded(301);
            for (size_t i = 0; i < encoded.size(); ++i)
                encoded[i] = uint8_t(i * 7 + 3);
            // The plain buffer from MakeVxf has to go first, so that the new one can refer to the
            // memory of encoded. That vector must stay alive until WriteLast is done.
            header.RemoveBuffer(kRawIfd, kStripOffsets);
            ASSERT_NE(header.GetBuffer(kRawIfd, kStripOffsets, uint32_t(encoded.size()), false, 1, encoded.data()),
                      nullptr);
            CMemoryFileStream stream(false);
            if (diskFull)
                stream.SetCapacity(stripStart);   // the directories fit, the strips do not
            sRawWriteInfo info;
            info.fLendBorrowedRaw = lend;
            testing::internal::CaptureStderr();
            const bool written = header.WriteAllButTo(stream, &info, false, false, kRawReservedGap, false);
            testing::internal::GetCapturedStderr();
            if (diskFull) {
                // After a failure the record names no data in either mode, so there is nothing for
                // the caller to free.
                EXPECT_FALSE(written);
                EXPECT_EQ(info.fRawData, nullptr);
                EXPECT_FALSE(info.fRawLent);
                continue;
            }
            ASSERT_TRUE(written);
            stripStart = Value(header, kIfd0, kStripOffsets);
            EXPECT_EQ(info.fRawLent, lend);
            EXPECT_EQ(info.fCompressedSize, int32_t(encoded.size()));
            EXPECT_EQ(info.fFreeAfterwards, !lend);
            // When lent, the record points into the vector itself; when copied, it points
            // elsewhere and fFreeAfterwards tells the caller to free it.
            EXPECT_EQ(info.fRawData == reinterpret_cast<uint16_t*>(encoded.data()), lend);
            // In both modes the header gives up its strip buffer once the record has taken over.
            EXPECT_EQ(header.FindBuffer(kRawIfd, kStripOffsets), nullptr);
            ASSERT_TRUE(CRawTiffHeader::WriteLast(stream, info, &header, 8, 1));
            // A lent pointer belongs to the vector, and deleting it would free that memory twice.
            if (!lend)
                delete[] info.fRawData;
            const std::vector<uint8_t>& bytes = stream.Bytes();
            // Guards the comparison below, which reads the whole encoded length starting at the
            // raw offset.
            ASSERT_GE(bytes.size(), info.fRawOffset + encoded.size());
            EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), bytes.begin() + info.fRawOffset));
            // The first successful file becomes the reference for the later one, so copying and
            // lending have to give identical bytes.
            if (first.empty())
                first = bytes;
            else
                EXPECT_EQ(bytes, first);
        }
}

// A large lossless strip is encoded in bands and written chunk by chunk while its later bands
// are still being encoded: the file must hold exactly the row-by-row stream and its length, and
// a disk that fills up in the middle still fails the write.
TEST(RawFileWrite, ALargeLosslessStripWrittenWhileItIsEncodedIsTheRowByRowStream)
{
    const int32_t width = 2048, height = 2400;      // 4.9 million samples, 10 MB of noise
    std::vector<uint16_t> samples(size_t(width) * height);
    std::mt19937 random(5);
    // The fixed seed makes the noise repeatable. Rows whose number leaves 4 when divided by 9 are
    // flat, so easily compressed rows alternate with incompressible ones.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i / size_t(width)) % 9 == 4 ? uint16_t(3000) : uint16_t(random());
    // The reference stream comes from a single encoder that gets all rows in one call, into a
    // buffer sized for the worst case.
    CLosslessJpegWriter rowByRow(width, height, nullptr, 8, 1);
    std::vector<uint8_t> expected(size_t(rowByRow.GetWorstCaseLength()));
    ASSERT_EQ(rowByRow.BeginIncremental(expected.data(), samples.data(), int32_t(expected.size()), false), 0);
    const int32_t length = rowByRow.EncodeAvailable(uint32_t(height));
    ASSERT_GT(length, 8388608);                     // more than one chunk of the block writer
    expected.resize(size_t(length));
    // The length from EncodeAvailable leaves out the JPEG end marker, so it is appended here to
    // match the finished strip in the file.
    expected.insert(expected.end(), {0xFF, 0xD9});

    for (const bool big : {false, true})
        for (const bool diskFull : {false, true}) {
            SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << (diskFull ? " disk full" : ""));
            // The 64 filler bytes stand for the start of a file and give the byte-count field at
            // position 16 a place to be patched.
            CMemoryFileStream stream(big, std::vector<uint8_t>(64, 0xAA));
            if (diskFull)
                stream.SetCapacity(4000000);
            sRawWriteInfo info;
            // The record is filled by hand because no WriteAllButTo ran before. WriteLast gets no
            // header either, so the strip's length can be checked only in the file.
            info.fRawOffset = 1000;
            info.fStripByteCountsPosition = 16;
            info.fRawData = new uint16_t[samples.size()];
            std::copy(samples.begin(), samples.end(), info.fRawData);
            info.fSampleCount = int32_t(samples.size());
            info.fWidth = width;
            info.fHeight = height;
            info.fLossless = true;
            info.fBigEndian = big;
            testing::internal::CaptureStderr();
            const bool written = CRawTiffHeader::WriteLast(stream, info, nullptr, 8, 1);
            testing::internal::GetCapturedStderr();
            // Freed before the result is looked at, so the full-disk rounds that continue below do
            // not leak the samples.
            delete[] info.fRawData;
            if (diskFull) {
                EXPECT_FALSE(written);
                continue;
            }
            ASSERT_TRUE(written);
            const std::vector<uint8_t>& bytes = stream.Bytes();
            ASSERT_EQ(bytes.size(), 1000 + expected.size());
            // Patching the byte count at 16 must not leave the stream there; the position has to
            // end up behind the strip.
            EXPECT_EQ(stream.GetPosition(), bytes.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 1000));
            EXPECT_EQ(TiffValues::DecodeUInt32(bytes.data() + 16, big), uint32_t(expected.size()));
        }
}

namespace {
// Bytes of a written file with one 32-bit or 16-bit field changed in place.
void Put16(std::vector<uint8_t>& bytes, uint32_t at, uint16_t value, bool big)
{
    TiffValues::EncodeUInt16(bytes.data() + at, value, big);
}
// Callers add the place of a field within an entry to its tag position: 2 for the type, 4 for the
// count and 8 for the value or offset. The byte order has to be that of the file.
void Put32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value, bool big)
{
    TiffValues::EncodeUInt32(bytes.data() + at, value, big);
}
}   // namespace

TEST(RawFileRead, DamagedDirectoriesFailOrLoseOnlyTheirEntry)
{
    for (const bool big : {false, true}) {
        CRawTiffHeader header;
        MakeVxf(header, {.fLossless = false});
        // A long maker-note value, to be pointed past the file.
        ASSERT_TRUE(header.SetTagData(kMakerNoteIfd, 30, CRawTiffTag::NewData(150), 150, true, eTiffUndefined));
        const std::vector<uint8_t> good = WriteWhole(header, big);
        // The positions are taken after the write, when the directories have their place in the
        // file. The lambdas below capture them by reference and so have to run within the same
        // round.
        const uint32_t makerNote = header.FindTag(kExifIfd, kMakerNote) ? header.GetIFD(kExifIfd)->GetTagPosition(kMakerNote) : 0;
        const uint32_t rawType = header.GetIFD(kRawIfd)->GetTagPosition(kCompression) + 2;
        const uint32_t previewSubfile = header.GetIFD(kPreviewIfd)->GetTagPosition(kNewSubfile) + 8;
        const uint32_t rawSubfile = header.GetIFD(kRawIfd)->GetTagPosition(kNewSubfile) + 8;
        const uint32_t longValue = header.GetIFD(kMakerNoteIfd)->GetTagPosition(30) + 8;
        const uint32_t subIFDs = header.GetIFD(kIfd0)->GetTagPosition(kTESubIFD);
        // fReads tells whether the header as a whole is still accepted. A value past the file
        // costs just that value, whereas a broken maker-note entry or a second raw directory makes
        // the read fail.
        const struct {
            const char* fWhat;
            std::function<void(std::vector<uint8_t>&)> fDamage;
            bool fReads;
        } cases[] = {
            {"intact", [](std::vector<uint8_t>&) {}, true},
            {"no maker note", [&](std::vector<uint8_t>& b) { Put16(b, makerNote, 37499, big); }, false},
            {"maker note of type BYTE", [&](std::vector<uint8_t>& b) { Put16(b, makerNote + 2, eTiffByte, big); }, false},
            {"maker note of count 5", [&](std::vector<uint8_t>& b) { Put32(b, makerNote + 4, 5, big); }, false},
            {"a DOUBLE entry", [&](std::vector<uint8_t>& b) { Put16(b, rawType, eTiffDouble, big); }, false},
            {"two raw SubIFDs", [&](std::vector<uint8_t>& b) { Put32(b, previewSubfile, 0, big); }, false},
            {"maker-note value past the file", [&](std::vector<uint8_t>& b) { Put32(b, longValue, 0x7FFFFF00, big); }, true},
            {"one SubIFD of type 1", [&](std::vector<uint8_t>& b) {
                 // With a count of 1 the value field holds the directory's offset itself and no
                 // longer the position of a list, so it is set to 256, where the raw directory
                 // lies. As the lone SubIFD it is taken for the raw image in spite of its type 1.
                 Put32(b, rawSubfile, 1, big);
                 Put32(b, subIFDs + 4, 1, big);
                 Put32(b, subIFDs + 8, 256, big);
             }, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.fWhat << (big ? " MM" : " II"));
            // Each case damages its own copy, so the changes do not add up.
            std::vector<uint8_t> bytes = good;
            c.fDamage(bytes);
            sRead r = ReadBack(bytes);
            EXPECT_EQ(r.fOk, c.fReads);
            if (!r.fOk)
                continue;
            EXPECT_EQ(r.fHeader->GetIFD(kRawIfd)->fOffset, 256u);
            // The 150-byte value of tag 30 is lost in the one case that points it past the file;
            // in the other readable cases it is loaded.
            EXPECT_EQ(r.fHeader->FindTag(kMakerNoteIfd, 30)->HasValue(), std::string(c.fWhat) != "maker-note value past the file");
        }
    }
}

TEST(RawFileRead, KeepSourceStartHoldsTheFirst4096Bytes)
{
    CRawTiffHeader written;
    MakeVxf(written, {.fLossless = false, .fWidth = 4, .fHeight = 4});
    const std::vector<uint8_t> bytes = WriteWhole(written, false);
    // The file has to be shorter than 4096 bytes for the check of the zero-filled tail to mean
    // anything.
    ASSERT_LT(bytes.size(), 4096u);
    CMemoryFileStream stream(true, bytes);
    CRawTiffHeader header;
    // The true argument makes the header keep the start of the source file as a tag of IFD0. The
    // tag has its full length even when the file is shorter.
    ASSERT_TRUE(header.Read(stream, true));
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(header.GetByteArray(kIfd0, kTagSourceFileInfo, data, count));
    ASSERT_EQ(count, 4096u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data));
    EXPECT_TRUE(std::all_of(data + bytes.size(), data + 4096, [](uint8_t b) { return b == 0; }));
}

TEST(RawFileWrite, LosslessPredictorFollowsTheImage)
{
    CInstalledDebugManager<> manager;
    CRawTiffHeader header;
    // One header serves all cases, and each round overwrites the same two tags. With the CFA
    // photometric, 4 and 6 samples give 11, while 1, 3 and 17 give 8; three samples with RGB give
    // 10.
    const struct {
        int32_t fSamples;
        int32_t fPhotometric;
        int32_t fPredictor;
    } cases[] = {{3, kPhotometricRGB, 10}, {1, kPhotometricCFA, 8}, {6, kPhotometricCFA, 11},
                 {3, kPhotometricCFA, 8},  {4, kPhotometricCFA, 11}, {17, kPhotometricCFA, 8}};
    for (const auto& c : cases) {
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kSamplesPerPixel, c.fSamples, eTiffShort));
        ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kPhotometric, c.fPhotometric, eTiffShort));
        EXPECT_EQ(header.LosslessPredictor(kRawIfd), c.fPredictor) << c.fSamples << " samples";
    }
    EXPECT_EQ(header.LosslessPredictor(kPreviewIfd), 8);        // no Photometric
    std::string key = "losslessPredictor";
    // The last case left 17 CFA samples in the raw directory, which give 8, so a result of 9 can
    // come only from this key.
    manager.fManager.SetKey(key, false, 9);
    EXPECT_EQ(header.LosslessPredictor(kRawIfd), 9);
}

namespace {
// A stream whose first write of the file's first block loses a byte, as a flaky disk might.
class CFlakyStream : public CMemoryFileStream {
public:
    using CMemoryFileStream::CMemoryFileStream;
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        // Taken before the base class writes, because the write moves the position.
        const uint32_t at = GetPosition();
        const int16_t result = CMemoryFileStream::WriteBytes(source, count);
        // Matches a write that covers byte 100, for instance one of 256 bytes from position 0 or
        // 64. The flag limits the damage to the first such write, so a repeated write gets
        // through.
        if (at <= 100 && at + uint32_t(count) > 100 && !fFlaked) {
            fFlaked = true;
            // The byte is changed after a write that reported its normal result, so the damage can
            // be noticed only by reading back.
            Bytes()[100] ^= 0xFF;
        }
        return result;
    }
    bool fFlaked = false;
};
}   // namespace

TEST(RawFileWrite, FirstBlockIsReadBackOnlyAtPositionZero)
{
    CInstalledDebugManager<> manager;
    for (const uint32_t start : {0u, 64u}) {
        SCOPED_TRACE(start);
        // Each call builds the same header anew, so the reference and the flaky stream should
        // receive identical bytes.
        const auto write = [&](CMemoryFileStream& stream) {
            CRawTiffHeader header;
            MakeVxf(header, {.fLossless = false});
            stream.SetSize(start);
            stream.SetPosition(start);
            // Empties the log, so the check below sees just the entries of this write.
            TakeLogEntries();
            EXPECT_TRUE(header.WriteAllButTo(stream, nullptr, false, false, 0, false));
        };
        CMemoryFileStream reference(false);
        write(reference);
        CFlakyStream stream(false);
        write(stream);
        // At 0 the damaged first block is written again; elsewhere it is not looked at.
        EXPECT_EQ(LogHas(TakeLogEntries(), "header write failed - first block re-written"), start == 0);
        // Byte 100 is damaged in both rounds. At start 0 it ends up repaired, and at 64 it still
        // differs from the reference.
        EXPECT_EQ(stream.Bytes()[100] == reference.Bytes()[100], start == 0);
        // The second write of the block replaces the first in place and does not lengthen the
        // file.
        EXPECT_EQ(stream.Bytes().size(), reference.Bytes().size());
    }
}

namespace {
// A lossless raw image of several strips: the strip arrays are set by the caller and kept.
std::vector<uint8_t> WriteMultiStrip(const std::vector<uint16_t>& raw, int32_t width, int32_t height, int32_t rows,
                                     bool big)
{
    CRawTiffHeader header;
    MakeVxf(header, {.fPreview = false, .fWidth = width, .fHeight = height});
    std::copy(raw.begin(), raw.end(), header.FindBuffer(kRawIfd, kStripOffsets)->GetData());
    // Rounds up, so a shorter last strip is counted: 20 rows at 6 per strip give (20 + 5) / 6 = 4
    // strips, the last one with 2 rows.
    const int32_t strips = (height + rows - 1) / rows;
    // The zeros are placeholders that give both arrays their final count before the directories
    // are laid out; the write fills in the real offsets and lengths.
    const std::vector<int32_t> zeros(size_t(strips), 0);
    EXPECT_TRUE(header.SetIntegerTag(kRawIfd, kRowsPerStrip, rows, eTiffLong));
    EXPECT_TRUE(header.SetMultiIntegerTag(kRawIfd, kStripOffsets, zeros.data(), uint32_t(strips), eTiffLong));
    EXPECT_TRUE(header.SetMultiIntegerTag(kRawIfd, kStripByteCounts, zeros.data(), uint32_t(strips), eTiffLong));
    CMemoryFileStream stream(big);
    EXPECT_TRUE(header.WriteAllButTo(stream, nullptr, false, false, 0, true));
    return stream.Bytes();
}
}   // namespace

TEST(RawFileStrips, RectanglesEqualTheCropOfTheWholeImage)
{
    constexpr int32_t kWidth = 24, kHeight = 20;
    const std::vector<uint16_t> raw = Ramp(size_t(kWidth) * kHeight, 11);
    // Cuts the expected samples from the source row by row. The right and bottom edges are
    // exclusive, so the rectangle from 3, 7 to 17, 15 gives 14 * 8 = 112 values.
    const auto crop = [&](const CXRect& r) {
        std::vector<uint16_t> out;
        for (int32_t y = r.fTop; y < r.fBottom; ++y)
            for (int32_t x = r.fLeft; x < r.fRight; ++x)
                out.push_back(raw[size_t(y) * kWidth + x]);
        return out;
    };
    for (const bool big : {false, true})
        for (const bool lossless : {true, false}) {
            SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << (lossless ? " several lossless strips" : " one strip"));
            std::vector<uint8_t> bytes;
            if (lossless) {
                bytes = WriteMultiStrip(raw, kWidth, kHeight, 6, big);
            } else {
                CRawTiffHeader header;
                MakeVxf(header, {.fLossless = false, .fPreview = false, .fWidth = kWidth, .fHeight = kHeight});
                std::copy(raw.begin(), raw.end(), header.FindBuffer(kRawIfd, kStripOffsets)->GetData());
                bytes = WriteWhole(header, big);
            }
            sRead r = ReadBack(bytes, false);
            ASSERT_TRUE(r.fOk);
            // Confirms that the two files really differ in their strips, so both ways of reading
            // are exercised.
            EXPECT_EQ(r.fHeader->FindTag(kRawIfd, kStripOffsets)->fCount, lossless ? 4u : 1u);
            const CXRect whole(0, 0, kWidth, kHeight);
            EXPECT_EQ(ImageOf(r, kRawIfd, &whole), raw);
            EXPECT_EQ(r.fHeader->FindBuffer(kRawIfd, kStripOffsets)->GetRect(), whole);
            // With strips of 6 rows, the first rectangle crosses from the second strip into the
            // third and the next reaches the short last strip. The third is a single sample at the
            // end of the first row.
            for (const CXRect& part : {CXRect(3, 7, 17, 15), CXRect(0, 13, 5, 20), CXRect(23, 0, 24, 1)})
                EXPECT_EQ(ImageOf(r, kRawIfd, &part), crop(part)) << part.fLeft << "," << part.fTop;
            // A rectangle one column too wide is refused and not clipped.
            const CXRect outside(0, 0, kWidth + 1, kHeight);
            EXPECT_FALSE(r.fHeader->ReadImageStrips(kRawIfd, *r.fStream, 0, &outside));
        }
}

TEST(RawFileStrips, AStreamLargerThanItsTagsIsRefused)
{
    CInstalledDebugManager<> manager;
    CRawTiffHeader header;
    MakeVxf(header, {.fPreview = false, .fWidth = 16, .fHeight = 16});
    std::vector<uint8_t> bytes = WriteWhole(header, false);
    // The tags now claim fewer rows than the stream holds.
    Put32(bytes, header.GetIFD(kRawIfd)->GetTagPosition(kImageLength) + 8, 8, false);
    // The directories still read well, since the changed height is a valid value on its own. The
    // conflict appears when the strip is decoded and its 16 rows meet a tag that allows 8.
    sRead r = ReadBack(bytes);
    ASSERT_TRUE(r.fOk);
    TakeLogEntries();
    EXPECT_FALSE(r.fHeader->ReadImageStrips(kRawIfd, *r.fStream, 0, nullptr));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "error 21"));
}

TEST(RawFileWrite, IncompressibleSamplesAreWrittenWhole)
{
    // Random 16-bit samples need more than 2.5 bytes each in the lossless stream.
    constexpr int32_t kWidth = 64, kHeight = 48;
    // A fixed seed keeps the noise the same from run to run.
    std::mt19937 random(5);
    std::vector<uint16_t> raw(size_t(kWidth) * kHeight);
    for (uint16_t& v : raw)
        v = uint16_t(random());
    for (const bool big : {false, true}) {
        CRawTiffHeader header;
        MakeVxf(header, {.fPreview = false, .fWidth = kWidth, .fHeight = kHeight});
        std::copy(raw.begin(), raw.end(), header.FindBuffer(kRawIfd, kStripOffsets)->GetData());
        CMemoryFileStream stream(big);
        sRawWriteInfo info;
        ASSERT_TRUE(header.WriteAllButTo(stream, &info, false, true, 0, false));
        ASSERT_TRUE(CRawTiffHeader::WriteLast(stream, info, nullptr, 8, 1));
        delete[] info.fRawData;
        // Checks that the input does what the test needs: 3072 samples take more than 7680 bytes,
        // although they are just 6144 bytes uncompressed. The size comes from the stream because
        // WriteLast was given no header to update.
        EXPECT_GT(stream.GetSize() - info.fRawOffset, uint32_t(kWidth * kHeight * 5 / 2));
        sRead r = ReadBack(stream.Bytes());
        ASSERT_TRUE(r.fOk);
        EXPECT_EQ(ImageOf(r, kRawIfd), raw);
    }
}

TEST(RawFileWrite, RewrittenPreviewKeepsTheExtraDirectoryReachable)
{
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        // A file with a directory chained after IFD0, written as a whole rewrite does.
        CRawTiffHeader header;
        MakeVxf(header, {.fLossless = false});
        ASSERT_TRUE(header.SetIntegerTag(kExtraIfd, kNewSubfile, 2, eTiffLong));
        ASSERT_TRUE(header.SetStringTag(kExtraIfd, kImageDescription, "chained"));
        CMemoryFileStream stream(big);
        ASSERT_TRUE(header.WriteAllButTo(stream, nullptr, false, false, 0, true));
        // A nonzero next offset in IFD0 is the link to the extra directory, so the file really has
        // the chain this test is about.
        ASSERT_NE(header.GetIFD(kIfd0)->fNextOffset, 0u);

        sRead r = ReadBack(stream.Bytes());
        ASSERT_TRUE(r.fOk);
        ASSERT_NE(r.fHeader->GetIFD(kExtraIfd), nullptr);
        // The new preview has 5 by 3 pixels where the old one had 6 by 4, so old samples cannot
        // pass for new ones.
        const std::vector<uint16_t> pixels = Ramp(5 * 3 * 3, 900);
        ASSERT_TRUE(r.fHeader->SetImageData(kPreviewIfd, pixels.data(), 16, 3, 5, 3, kSubfilePreview, true));
        const std::vector<uint8_t> before = r.fStream->Bytes();
        ASSERT_TRUE(r.fHeader->WritePreviewDirectory(*r.fStream));
        // The old raw strip is untouched; the new preview reads back, the extra directory too.
        const uint32_t rawAt = Value(*r.fHeader, kRawIfd, kStripOffsets);
        // The comparison runs from the raw strip to the old end of the file. Changes are accepted
        // ahead of the strip and behind the old end, but not in between.
        EXPECT_TRUE(std::equal(before.begin() + rawAt, before.end(), r.fStream->Bytes().begin() + rawAt));
        // Parsed again from the bytes, so the extra directory has to be reachable through the file
        // and not just present in memory.
        sRead again = ReadBack(r.fStream->Bytes());
        ASSERT_TRUE(again.fOk);
        EXPECT_EQ(ImageOf(again, kPreviewIfd), pixels);
        ASSERT_NE(again.fHeader->GetIFD(kExtraIfd), nullptr);
        char text[16] = {};
        EXPECT_TRUE(again.fHeader->GetStringTag(kExtraIfd, kImageDescription, text, sizeof text));
        EXPECT_STREQ(text, "chained");
        EXPECT_EQ(ImageOf(again, kRawIfd), ImageOf(r, kRawIfd));
    }
}

TEST(RawFileWrite, EightBitOptionWritesTheHighBytesOfThePreview)
{
    for (const bool big : {false, true}) {
        CRawTiffHeader header;
        MakeVxf(header, {.fLossless = false, .fPreview = false});
        const CRawTiffBuffer* preview = header.FindBuffer(kIfd0, kStripOffsets);
        // Collected before the write, which may replace the buffer. The first sample, 1000, gives
        // 1000 >> 8 = 3.
        std::vector<uint8_t> high;
        for (uint32_t i = 0; i < preview->GetLength() / 2; ++i)
            high.push_back(uint8_t(preview->GetData()[i] >> 8));
        CMemoryFileStream stream(big);
        ASSERT_TRUE(header.WriteAllButTo(stream, nullptr, true, false, 0, false));
        int32_t count = 0;
        // The header's own tags change along with the file: 8 bits for each of the three samples.
        EXPECT_EQ(header.GetBitsPerSample(kIfd0, count), 8);
        EXPECT_EQ(count, 3);
        const uint32_t at = Value(header, kIfd0, kStripOffsets);
        // One byte is left per sample, so the strip shrinks from 72 to 36 bytes.
        EXPECT_EQ(Value(header, kIfd0, kStripByteCounts), high.size());
        EXPECT_EQ(std::vector<uint8_t>(stream.Bytes().begin() + at, stream.Bytes().begin() + at + high.size()), high);
    }
}

TEST(RawFileWrite, FailedWritesAreReportedAndLeaveNoCompleteFile)
{
    CInstalledDebugManager<> manager;
    for (const bool lossless : {true, false})
        for (const bool twoSteps : {true, false}) {
            CRawTiffHeader model;
            MakeVxf(model, {.fLossless = lossless, .fWidth = 40, .fHeight = 30});
            const uint32_t gap = twoSteps ? kRawReservedGap : 0;
            // The complete size is measured on a model with the same options and gap, so that the
            // capacities below fall at known places in the file.
            const uint64_t size = WriteWhole(model, false, gap).size();
            // No room at all, room that ends within the raw directory at 256, half the file, and a
            // file that lacks just its last ten bytes, which belong to the raw strip.
            for (const uint64_t capacity : {uint64_t(0), uint64_t(300), size / 2, size - 10}) {
                SCOPED_TRACE(testing::Message() << (lossless ? "lossless" : "uncompressed")
                                                << (twoSteps ? " in two steps" : "") << ", room for " << capacity);
                // A new header for each capacity, because a write changes offsets and buffers.
                CRawTiffHeader header;
                MakeVxf(header, {.fLossless = lossless, .fWidth = 40, .fHeight = 30});
                CMemoryFileStream stream(false);
                stream.SetCapacity(capacity);
                sRawWriteInfo info;
                bool ok = header.WriteAllButTo(stream, twoSteps ? &info : nullptr, false, twoSteps, gap, false);
                // With enough room for the first step, the failure has to come from WriteLast,
                // which must also release the pending preview block.
                if (ok && twoSteps) {
                    ok = CRawTiffHeader::WriteLast(stream, info, nullptr, 8, 1);
                    EXPECT_EQ(info.fPendingBlocks[0].fData, nullptr);
                }
                // Covers all outcomes: where the record holds no data, deleting a null pointer
                // does nothing.
                delete[] info.fRawData;
                EXPECT_FALSE(ok);
                EXPECT_GT(stream.GetFailedWrites(), 0);
                EXPECT_FALSE(ReadBack(stream.Bytes()).fOk);
            }
        }
    // Drops the messages of the expected failures, so they do not turn up in the log checks of
    // later tests.
    TakeLogEntries();
}

TEST(RawFileWrite, TheDirectoryReaderSeesTheSameTagsAndStrips)
{
    for (const bool big : {false, true})
        for (const bool lossless : {true, false}) {
            SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << (lossless ? " lossless" : ""));
            CRawTiffHeader header;
            MakeVxf(header, {.fLossless = lossless, .fGps = true});
            const std::vector<uint8_t> bytes = WriteWhole(header, big, kRawReservedGap);
            CMemoryFileStream stream(big, bytes);
            // Leniently: the general reader's strict check wants a SamplesPerPixel entry, which a
            // one-sample raw directory leaves at its default.
            CImageFileDirectory tree(&stream, true, true);
            ASSERT_EQ(tree.GetSubIFDListSize(), 2u);
            // Looks a directory up by its file offset, so the test does not depend on the order of
            // the list. A missing one gives null, which is caught before use.
            const auto subIFDAt = [&](uint32_t offset) -> const CImageFileDirectory* {
                for (uint32_t i = 0; i < tree.GetSubIFDListSize(); ++i)
                    if (tree.GetSubIFD(i) && tree.GetSubIFD(i)->GetOffset() == offset)
                        return tree.GetSubIFD(i);
                return nullptr;
            };
            const struct {
                int32_t fSlot;
                const CImageFileDirectory* fDirectory;
            } directories[] = {{kIfd0, &tree},
                               {kRawIfd, subIFDAt(header.GetIFD(kRawIfd)->fOffset)},
                               {kPreviewIfd, subIFDAt(header.GetIFD(kPreviewIfd)->fOffset)},
                               {kExifIfd, tree.GetSubDirectory(kExifIFDOffset)}};
            for (const auto& d : directories) {
                ASSERT_NE(d.fDirectory, nullptr) << "slot " << d.fSlot;
                const CRawTiffIFD* ours = header.GetIFD(d.fSlot);
                EXPECT_EQ(d.fDirectory->GetOffset(), ours->fOffset);
                ASSERT_EQ(d.fDirectory->GetTagCount(), ours->GetEntryCount());
                for (uint16_t i = 0; i < ours->GetEntryCount(); ++i) {
                    const CRawTiffTag& e = ours->GetEntry(i);
                    EXPECT_EQ(d.fDirectory->GetTagType(e.fTag), e.fType) << "tag " << e.fTag;
                    EXPECT_EQ(d.fDirectory->GetTagValueCount(e.fTag), e.fCount) << "tag " << e.fTag;
                }
                if (d.fSlot == kIfd0 || d.fSlot == kRawIfd || d.fSlot == kPreviewIfd) {
                    uint32_t count = 0, value = 0;
                    uint16_t type = 0;
                    // These three slots carry image strips; the EXIF directory has none to
                    // compare.
                    d.fDirectory->GetSimpleTag(kStripOffsets, count, type, value);
                    EXPECT_EQ(value, Value(header, d.fSlot, kStripOffsets));
                }
            }
        }
}

TEST(RawFileExternal, IndependentReadersAcceptEveryLayout)
{
    if (!HasProgram("tiffdump") || !HasProgram("tiffinfo") || !HasProgram("exiftool"))
        GTEST_SKIP() << "tiffdump, tiffinfo or exiftool missing";
    CScratchFolder folder;
    for (const bool big : {false, true})
        for (const bool lossless : {true, false})
            for (const bool twoSteps : {false, true}) {
                SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << (lossless ? " lossless" : "")
                                                << (twoSteps ? " in two steps" : ""));
                CRawTiffHeader header;
                MakeVxf(header, {.fLossless = lossless, .fGps = big});
                CMemoryFileStream stream(big);
                sRawWriteInfo info;
                ASSERT_TRUE(header.WriteAllButTo(stream, twoSteps ? &info : nullptr, false, twoSteps,
                                                 kRawReservedGap, false));
                if (twoSteps) {
                    ASSERT_TRUE(CRawTiffHeader::WriteLast(stream, info, &header, 8, 1));
                    delete[] info.fRawData;
                }
                // The name encodes the three options, for example rawMML2.tif, so the variants do
                // not overwrite one another.
                const std::string path = folder.File(std::string("raw") + (big ? "MM" : "II") + (lossless ? "L" : "U")
                                                     + (twoSteps ? "2" : "1") + ".tif");
                WriteFile(path, stream.Bytes());
                const sCommandResult info1 = RunCommand("tiffinfo " + path + " 2>&1");
                EXPECT_EQ(info1.fStatus, 0) << info1.fOutput;
                // Leaving out the first letter matches both Error and error.
                EXPECT_EQ(info1.fOutput.find("rror"), std::string::npos) << info1.fOutput;
                const sCommandResult validate = RunCommand("exiftool -validate -warning -a " + path + " 2>&1");
                EXPECT_EQ(validate.fOutput.find("rror"), std::string::npos) << validate.fOutput;
                // tiffdump's offsets and values agree with ours, directory by directory.
                for (const int32_t slot : {kIfd0, kRawIfd, kExifIfd, kMakerNoteIfd, kPreviewIfd}) {
                    bool ok = false;
                    const CRawTiffIFD* ours = header.GetIFD(slot);
                    // Each directory is dumped from the offset our header gives for it, so a wrong
                    // offset shows up as a failed dump or as other entries.
                    const std::vector<sDumpedEntry> dumped = TiffDump(path, ours->fOffset, ok);
                    ASSERT_TRUE(ok);
                    ASSERT_EQ(dumped.size(), ours->GetEntryCount()) << "slot " << slot;
                    for (size_t i = 0; i < dumped.size(); ++i) {
                        const CRawTiffTag& e = ours->GetEntry(uint16_t(i));
                        EXPECT_EQ(dumped[i].fTag, e.fTag);
                        EXPECT_EQ(dumped[i].fCount, e.fCount);
                        // Values are compared just for strip positions and pointers to
                        // directories, where a mistake would lead a reader to the wrong place.
                        const bool offsetOrCount = e.fTag == kStripOffsets || e.fTag == kStripByteCounts
                            || e.fTag == kTESubIFD || e.fTag == kExifIFDOffset;
                        if (offsetOrCount) {
                            // A single number is held in the entry itself; for several, such as
                            // the two SubIFD offsets, the first is taken from the separate data.
                            const uint32_t first = e.fCount == 1 ? e.fValue : *static_cast<const uint32_t*>(e.fData);
                            EXPECT_NE(dumped[i].fValues.find(std::to_string(first)), std::string::npos)
                                << "tag " << e.fTag << " <" << dumped[i].fValues << ">";
                        }
                    }
                }
            }
}

TEST(RawFileWrite, EntriesRewrittenInPlaceAndWritesOnlyWhenModified)
{
    for (const bool big : {false, true}) {
        CRawTiffHeader header;
        MakeVxf(header, {.fLossless = false});
        CMemoryFileStream stream(big);
        // The first call writes and clears the modified state, so the next one returns false.
        ASSERT_TRUE(header.WriteWhenModified(stream));
        EXPECT_FALSE(header.WriteWhenModified(stream));         // nothing changed since
        const std::vector<uint8_t> written = stream.Bytes();

        // An inline value changed in place: only its entry's bytes differ.
        ASSERT_TRUE(header.SetIntegerTag(kMakerNoteIfd, 2, 777, eTiffLong));
        ASSERT_TRUE(header.GetIFD(kMakerNoteIfd)->RewriteEntries(stream));
        const uint32_t at = header.GetIFD(kMakerNoteIfd)->GetTagPosition(2);
        // The four bytes from 8 to 11 of the entry hold the value. All other bytes, including the
        // entry's tag, type and count, have to stay as they were.
        for (size_t i = 0; i < written.size(); ++i)
            if (i < at + 8 || i >= at + 12) {
                ASSERT_EQ(stream.Bytes()[i], written[i]) << "byte " << i;
            }
        CRawTiffHeader basic;
        CMemoryFileStream reread(true, stream.Bytes());
        // The basic read stops at the raw and EXIF directories; the maker note and the preview
        // stay unloaded although the file has both.
        ASSERT_TRUE(basic.ReadBasic(reread));
        EXPECT_NE(basic.GetIFD(kRawIfd), nullptr);
        EXPECT_NE(basic.GetIFD(kExifIfd), nullptr);
        EXPECT_EQ(basic.GetIFD(kMakerNoteIfd), nullptr);
        EXPECT_EQ(basic.GetIFD(kPreviewIfd), nullptr);
        sRead r = ReadBack(stream.Bytes());
        ASSERT_TRUE(r.fOk);
        EXPECT_EQ(Value(*r.fHeader, kMakerNoteIfd, 2), 777u);
        CRawTiffIFD fresh(kExifIfd);
        EXPECT_FALSE(fresh.RewriteEntries(stream));              // a directory never written has no place
    }
}
