// Writing a raw document through its directory tree: the thumbnail in both layouts and a camera
// capture's turned one, the source record, the source-file block, failures reported, and the
// stored settings kept when they failed to read.
#include "ExternalProgram.h"
#include "ForwardingStream.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "URawCaptureInfo.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "URotateByOrientation.h"
#include "UStream.h"
#include "UStreamFactoryMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Gives a 4 x 3 RGB image of 8 bits in one strip of three rows, so 4 * 3 * 3 = 36 pixel bytes.
// `extra` is taken by value because the make tag is appended to it before it is moved into the
// builder.
std::vector<uint8_t> VxfBytes(bool bigEndian, std::vector<sEntry> extra = {})
{
    extra.push_back(Ascii(kMake, "Quellmarin"));
    return MakeRgb(bigEndian, 4, 3, 8, 3, std::move(extra)).Bytes();
}

// Widens each byte to 32 bits, the form the values are handed to `Entry` in; the tag still counts
// one value per byte.
sEntry ByteEntry(uint16_t tag, const std::vector<uint8_t>& bytes)
{
    return Entry(tag, eTiffByte, std::vector<uint32_t>(bytes.begin(), bytes.end()));
}

// The cast to `uint8_t` keeps the low eight bits, so 0x0102 goes out as 01 02 when `big` is set
// and as 02 01 otherwise.
void Put16(std::vector<uint8_t>& bytes, uint16_t value, bool big)
{
    bytes.push_back(uint8_t(big ? value >> 8 : value));
    bytes.push_back(uint8_t(big ? value : value >> 8));
}

// A thumbnail tag: head, `extra` bytes of filler, then w x h pixels of value `first`, first + 1, ...
std::vector<uint8_t> Thumbnail(bool big, uint16_t version, uint16_t w, uint16_t h, uint8_t first, uint32_t extra)
{
    std::vector<uint8_t> bytes;
    Put16(bytes, version, big);
    Put16(bytes, w, big);
    Put16(bytes, h, big);
    bytes.insert(bytes.end(), extra, 0xEE);
    // The loop counts samples, three to a pixel, so a 2 x 2 image from 10 holds 10 to 21. Values
    // past 255 wrap to 0.
    for (uint32_t i = 0; i < uint32_t(w) * h * 3; ++i)
        bytes.push_back(uint8_t(first + i));
    return bytes;
}

// Undoes the layout of `Thumbnail`: 6 bytes of head (version, width, height) and `skip` bytes of
// filler come off the front. The input must hold at least 6 + `skip` bytes, or the first iterator
// would pass the last.
std::vector<uint8_t> Pixels(const std::vector<uint8_t>& thumbnail, uint32_t skip)
{
    return std::vector<uint8_t>(thumbnail.begin() + 6 + skip, thumbnail.end());
}
}   // namespace

// Declared outside the unnamed namespace because its definition is not in this file; inside, the
// name would be local to this file and would not link.
std::vector<uint8_t> GeneratedCaptureForWriting(bool bigEndian);

TEST(RawImageFileWrite, AThumbnailWrittenReadsBackInBothByteOrders)
{
    CInstalledDebugManager<> manager;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        CFolder folder;
        const std::string path = folder.Write("t.vxf", VxfBytes(big));
        std::vector<uint8_t> pixels(5 * 4 * 3);
        // A step of 7 shares no factor with 256, so all 60 bytes differ and a swapped or shifted
        // sample shows up in the comparison.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 7 + 3);
        {
            // The writing document lives in its own scope, so it is gone before another opens the
            // same path. What is read below therefore comes from the file and not from memory.
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            EXPECT_EQ(document.WriteThumbnail(5, 4, pixels.data()), 0);
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(true), 0);
        // The tag counts the 60 pixel bytes plus the 6-byte head.
        EXPECT_EQ(document.GetImageFileDirectory()->GetTagValueCount(kTagThumbnailV3), 5u * 4 * 3 + 6);
        int32_t w = 0, h = 0;
        // A null destination asks for the size alone, which lets a caller allocate w * h * 3 bytes
        // before the second call fetches the pixels.
        ASSERT_EQ(document.ReadThumbnail(w, h, nullptr), 0);
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 4);
        std::vector<uint8_t> read(pixels.size());
        ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
        EXPECT_EQ(read, pixels);
        EXPECT_EQ(document.GetThumbnailVersion(), 3);
    }
}

TEST(RawImageFileWrite, TheNewerThumbnailWinsAndAnOldOneSkipsItsExtraBytes)
{
    CInstalledDebugManager<> manager;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        const std::vector<uint8_t> newer = Thumbnail(big, 3, 2, 2, 10, 0);
        // This version 2 tag has 20 filler bytes between head and pixels: 6 + 20 + 9 = 35 bytes.
        // The filler is 0xEE, while the pixels run from 100 to 108, so a reader that skipped too
        // little would return visibly wrong values.
        const std::vector<uint8_t> older = Thumbnail(big, 2, 3, 1, 100, 20);
        // The first case carries both tags and must give the newer one; the second carries the old
        // tag alone and must fall back to it. The two differ in size as well as in pixels, so a
        // mix of one's head with the other's data fails too.
        const struct {
            std::vector<sEntry> fTags;
            std::vector<uint8_t> fPixels;
            uint16_t fVersion;
        } cases[] = {
            {{ByteEntry(kThumbNail, older), ByteEntry(kTagThumbnailV3, newer)}, Pixels(newer, 0), 3},
            {{ByteEntry(kThumbNail, older)}, Pixels(older, 20), 2},
        };
        for (const auto& c : cases) {
            CFolder folder;
            const std::string path = folder.Write("t.vxf", VxfBytes(big, c.fTags));
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            int32_t w = 0, h = 0;
            std::vector<uint8_t> read(c.fPixels.size());
            ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
            EXPECT_EQ(read, c.fPixels);
            EXPECT_EQ(uint32_t(w * h * 3), c.fPixels.size());
            EXPECT_EQ(document.GetThumbnailVersion(), c.fVersion);
        }
        // A head that claims more pixels than the tag holds is no thumbnail.
        std::vector<uint8_t> cut = newer;
        // Leaves 15 of 18 bytes: the head still says 2 x 2, which needs 12 pixel bytes, but only 9
        // follow it.
        cut.resize(cut.size() - 3);
        CFolder folder;
        const std::string path = folder.Write("t.vxf", VxfBytes(big, {ByteEntry(kTagThumbnailV3, cut)}));
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> read(12);
        EXPECT_EQ(document.ReadThumbnail(w, h, read.data()), -1);
    }
}

TEST(RawImageFileWrite, EachOrientationTurnsAHandTurnedImage)
{
    // a b c
    // d e f, one byte a pixel here (the pixels are 3 bytes of the letter).
    const std::string expected[9] = {"",       "abcdef", "cbafed", "fedcba", "defabc",
                                     "adbecf", "daebfc", "fcebda", "cfbead"};
    std::vector<uint8_t> source;
    for (const char c : std::string("abcdef"))
        source.insert(source.end(), 3, uint8_t(c));
    // Orientation codes run from 1 to 8, so entry 0 of `expected` is an unused placeholder that
    // lets the code serve as the index.
    for (int32_t code = 1; code <= 8; ++code) {
        std::vector<uint8_t> turned(source.size());
        // The size passed is that of the source. For codes 5 to 8 the result is 2 wide and 3 high,
        // so "daebfc" for code 6 reads as the rows da, eb, fc: a quarter turn clockwise.
        OrientRGB8Image(3, 2, source.data(), turned.data(), code);
        std::string letters;
        for (size_t i = 0; i < turned.size(); i += 3)
            letters += char(turned[i]);
        EXPECT_EQ(letters, expected[code]) << "orientation " << code;
    }
}

// Runs the same small image through all eight orientation codes, then takes a file whose first
// strip does not cover the image.
TEST(RawImageFileWrite, ACaptureFilesThumbnailIsItsFirstStripTurned)
{
    CInstalledDebugManager<> manager;
    for (int32_t code = 1; code <= 8; ++code) {
        SCOPED_TRACE(code);
        CFolder folder;
        const std::vector<sEntry> tags = {Ascii(kMake, "Quellmarin"), Short(kOrientation, {uint32_t(code)}),
                                          Reals(kDNGColorMatrix1, eTiffSRational, {1, 0, 0, 0, 1, 0, 0, 0, 1})};
        const std::string path = folder.Write("C1.KVW", MakeRgb(true, 3, 2, 8, 2, tags).Bytes());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // Kind 0 was passed in, so the document had to work out for itself that this is a capture.
        // Stopping here on a mismatch keeps the thumbnail checks from testing another kind's path.
        ASSERT_EQ(document.GetKind(), kRawDocumentCapture);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> read(18);
        ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
        // Codes 5 to 8 swap the axes, so the 3 x 2 image reports itself as 2 x 3.
        EXPECT_EQ(w, code > 4 ? 2 : 3);
        EXPECT_EQ(h, code > 4 ? 3 : 2);
        // Rebuilds the file's samples row by row in the order the strip stores them: 2 rows of 3
        // pixels of 3 samples, 18 bytes.
        std::vector<uint8_t> stored;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    stored.push_back(uint8_t(TestSample(x, y, c, 8)));
        std::vector<uint8_t> turned(18);
        // The expectation comes from the same turning function that
        // EachOrientationTurnsAHandTurnedImage checks against hand-written results, so this test
        // only has to show that the right code and size reach it.
        OrientRGB8Image(3, 2, stored.data(), turned.data(), code);
        EXPECT_EQ(read, turned);
    }
    // A first strip shorter than the image (one row of two) gives what it holds and nothing past it.
    CFolder folder;
    const std::vector<sEntry> tags = {Ascii(kMake, "Quellmarin"),
                                      Reals(kDNGColorMatrix1, eTiffSRational, {1, 0, 0, 0, 1, 0, 0, 0, 1})};
    // One row to a strip makes the first strip 9 bytes, half of the 18 the image needs.
    const std::string path = folder.Write("C2.KVW", MakeRgb(false, 3, 2, 8, 1, tags).Bytes());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    // Filled with 0x55 so that bytes the reader leaves untouched can be told from bytes it clears;
    // the second row has to come back as 0.
    std::vector<uint8_t> read(18, 0x55);
    ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
    // With no orientation tag the row stays unturned, so byte i belongs to pixel i / 3 and channel
    // i % 3; byte 5 is the last channel of pixel 1.
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], i < 9 ? TestSample(uint32_t(i / 3), 0, uint32_t(i % 3), 8) : 0u) << i;
}

// A capture held as a raw header gives directory 0's pixels, turned by the image's rotation; a
// 16-bit preview gives the high byte of each sample.
TEST(RawImageFileWrite, ACaptureHeldAsAHeaderGivesItsFirstDirectorysPixels)
{
    // a b c
    // d e f, each pixel three samples of its letter (in the high byte for 16 bits).
    const std::string letters = "abcdef";
    for (const int32_t bits : {8, 16})
        for (const uint16_t orientation : {uint16_t(1), kOrientation90}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, orientation " << orientation);
            std::vector<uint8_t> bytes;
            std::vector<uint16_t> words;
            for (const char c : letters)
                for (int k = 0; k < 3; ++k) {
                    bytes.push_back(uint8_t(c));
                    // The low byte is set to 0xC0 so that only truncation passes: 'a' becomes
                    // 0x61C0, whose high byte is 0x61, whereas rounding to eight bits would give
                    // 0x62 and taking the low byte 0xC0.
                    words.push_back(uint16_t(uint8_t(c) << 8 | 0xC0));
                }
            // The path names no file, so any pixels returned can only have come from the header
            // set below.
            CRawImageFile document(CFileSpec("/nonexistent/c.kvw"), true, kRawDocumentCameraStorage);
            int32_t w = 0, h = 0;
            EXPECT_EQ(document.ReadThumbnail(w, h, nullptr), -1);   // no header yet
            // Passing null yields a header to fill in, and the document reads its thumbnail from
            // that same object afterwards.
            CRawTiffHeader* header = document.SetRawTiffHeader(nullptr);
            const void* pixels = bits == 8 ? static_cast<const void*>(bytes.data()) : words.data();
            // The image is 3 samples a pixel, 3 wide and 2 high, the same picture for both depths;
            // only the storage of a sample differs.
            ASSERT_TRUE(header->SetImageData(kIfd0, pixels, bits, 3, 3, 2, 0, false));
            ASSERT_TRUE(header->SetIntegerTag(kIfd0, kOrientation, orientation, eTiffShort));
            ASSERT_EQ(document.ReadThumbnail(w, h, nullptr), 0);
            // The quarter turn swaps the axes already in the size-only call, so a caller can lay
            // out its buffer before any pixel is read.
            EXPECT_EQ(w, orientation == 1 ? 3 : 2);
            EXPECT_EQ(h, orientation == 1 ? 2 : 3);
            std::vector<uint8_t> read(18, 0);
            ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
            std::string got;
            for (size_t i = 0; i < read.size(); i += 3) {
                // The three samples of a pixel are equal by construction; a difference means that
                // channels of neighbouring pixels were mixed, which reading only the first sample
                // would miss.
                EXPECT_TRUE(read[i] == read[i + 1] && read[i] == read[i + 2]) << i;
                got += char(read[i]);
            }
            // "daebfc" is the order the hand-turned table gives for orientation 6.
            EXPECT_EQ(got, orientation == 1 ? "abcdef" : "daebfc");
        }
}

// A file stream whose reads from `fFrom` on throw, as a damaged medium's may.
class CThrowingStream : public CForwardingStream {
public:
    CThrowingStream(CStream* inner, uint32_t from) : CForwardingStream(inner), fFrom(from) {}
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        // The test is on the end of the read, not its start: with `fFrom` at 112, 12 bytes from
        // 100 still succeed and 13 throw. A long read that begins in the good part therefore fails
        // as a whole, before the destination is touched.
        if (fInner->GetPosition() + uint32_t(count) > fFrom)
            throw std::runtime_error("unreadable sector");
        return fInner->ReadBytes(destination, count);
    }

private:
    // A byte offset from the start of the file, in the same units as the stream's position.
    uint32_t fFrom;
};

class CThrowingFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    // Wraps each stream opened through this overload, taking `fFrom` as it stands at that moment;
    // changing the field later does not affect streams already open.
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        CStream* inner = CStreamFactoryMac::OpenStream(fileSpec);
        // A failed open stays null. Wrapping it would turn a missing file into a stream that
        // crashes on first use.
        return inner ? new CThrowingStream(inner, fFrom) : nullptr;
    }
    // Must be set before the factory is used: at 0, a read of even one byte throws.
    uint32_t fFrom = 0;
};

// A thumbnail whose reading throws is no thumbnail: never a partly filled destination
// reported as one.
TEST(RawImageFileWrite, AThumbnailReadThatThrowsIsAFailure)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path =
        folder.Write("t.vxf", VxfBytes(false, {ByteEntry(kTagThumbnailV3, Thumbnail(false, 3, 4, 4, 1, 0))}));
    CThrowingFactory throwing;
    {
        // The probe runs before the throwing factory is installed, so it can open the file
        // normally and learn where the thumbnail's data lies.
        CRawImageFile probe(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(probe.Open(true), 0);
        const CTag* tag = probe.GetImageFileDirectory()->FindTag(kTagThumbnailV3);
        ASSERT_NE(tag, nullptr);
        // The offset falls 6 bytes past the 6-byte head. Reading the head ends at 6 and succeeds,
        // while reading the 48 pixel bytes runs on to 54 and throws.
        throwing.fFrom = tag->GetValueField() + 12;   // within the pixels
    }
    CInstalledFactory installed(&throwing);
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    // Empties the log, so the entry looked for at the end must come from the reads below.
    TakeLogEntries();
    int32_t w = 0, h = 0;
    ASSERT_EQ(document.ReadThumbnail(w, h, nullptr), 0);   // the head reads
    std::vector<uint8_t> read(size_t(w) * size_t(h) * 3);
    EXPECT_EQ(document.ReadThumbnail(w, h, read.data()), -1);
    // The exception has to be caught inside `ReadThumbnail` and turned into -1; the log entry
    // shows that this path was taken and not some earlier refusal.
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::ReadThumbnail - catch"));
}

TEST(RawImageFileWrite, FailuresAreReportedAndOtherKindsKeepTheirFiles)
{
    CInstalledDebugManager<> manager;
    // No file: Write says so.
    CRawImageFile missing(CFileSpec("/nonexistent/folder/a.vxf"), true, 0);
    // Drops entries left by the construction above, so the message found next belongs to `Write`.
    TakeLogEntries();
    EXPECT_EQ(missing.Write(), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::Write open failed"));

    // A capture file's record is never written into it.
    CFolder folder;
    const std::vector<sEntry> tags = {Ascii(kMake, "Quellmarin"),
                                      Reals(kDNGColorMatrix1, eTiffSRational, {1, 0, 0, 0, 1, 0, 0, 0, 1})};
    const std::vector<uint8_t> bytes = MakeRgb(true, 3, 2, 8, 2, tags).Bytes();
    const std::string path = folder.Write("C1.KVW", bytes);
    CSourceInfo record;
    // Both kinds are named explicitly here, where the thumbnail test lets the document find the
    // kind itself. The refusal must hold for each.
    for (const int32_t kind : {kRawDocumentCapture, kRawDocumentCameraStorage}) {
        CRawImageFile capture(CFileSpec(path.c_str()), true, kind);
        EXPECT_EQ(capture.WriteSourceInfo(&record), -1) << kind;
        // A refused record must not be adopted in memory either, or the document would describe
        // itself by something its file does not hold.
        EXPECT_NE(capture.GetSourceInfo(), &record);
        // Closed before the bytes are compared, so that anything a close might still write would
        // be caught.
        capture.Close();
        EXPECT_EQ(ReadBytes(path), bytes) << kind;
    }

    // A file that names data beyond its end takes no settings, and says so.
    const std::vector<uint8_t> damaged = VxfBytes(false, {Lying(Long(60000, {1, 2, 3}), 3, 0x7FFFFF00)});
    const std::string hurt = folder.Write("damaged.vxf", damaged);
    {
        CRawImageFile document(CFileSpec(hurt.c_str()), true, 0);
        auto* setting = new CImageSetting;
        setting->SetImageCorrection(new CImageCorrection);
        setting->SetImageDescription(new CImageDescription);
        // The setting was allocated with `new` and is not deleted here: the document takes it
        // over, as the setting takes over its correction and description.
        document.AddSetting(setting, -1);
        EXPECT_EQ(document.WriteSettings(), -1);
        EXPECT_EQ(document.Write(), -1);
    }
    // Compared after the document has been destroyed, so neither the two failed writes nor the
    // destructor may have altered a byte.
    EXPECT_EQ(ReadBytes(hurt), damaged);

    // A file's record is stored and read back.
    const std::string vxf = folder.Write("a.vxf", VxfBytes(false));
    record.SetSourceType(1);
    record.GetCaptureInfo()->fBackSerial = 77;
    record.GetCaptureInfo()->fImageNumber = 5;
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), true, 0);
        EXPECT_EQ(document.WriteSourceInfo(&record), 0);
        // The identifier packs the back's serial into the upper 32 bits and the image number into
        // the lower: 77 and 5 give 330712481797. The `ull` suffix is needed because a 32-bit value
        // cannot be shifted by 32.
        EXPECT_EQ(document.GetImageUniqueID(), 77ull << 32 | 5);
    }
    CRawImageFile reread(CFileSpec(vxf.c_str()), false, 0);
    ASSERT_NE(reread.GetSourceInfo(), nullptr);
    EXPECT_EQ(reread.GetSourceInfo()->GetCaptureInfo()->GetBackSerial(), 77);
}

TEST(RawImageFileWrite, TheSourceFileBlockLeavesOutTheCalibrationsPixelTables)
{
    CInstalledDebugManager<> manager;
    // `n` is where the calibration block starts within the run, and `tables` is where its pixel
    // tables start, counted from the block's own beginning.
    const uint32_t n = 100, tables = 600;
    // Of the versions tried, only 30 is cut, to 100 + 600 = 700 bytes; 10 and 50, on either side
    // of it, keep all 2000.
    const struct {
        uint16_t fVersion;
        uint32_t fStored;
    } cases[] = {{30, n + tables}, {10, 2000}, {50, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fVersion);
        std::vector<uint8_t> run(2000);
        for (size_t i = 0; i < run.size(); ++i)
            run[i] = uint8_t(i);
        // Lays the block's fields over the counting bytes: its mark at 0, a 16-bit version at 32
        // and the 32-bit table offset at 92, low byte first. 600 is 0x0258, so bytes 92 and 93
        // become 58 and 02.
        std::memcpy(run.data() + n, "GAIN", 4);
        run[n + 32] = uint8_t(c.fVersion);
        run[n + 33] = 0;
        for (int i = 0; i < 4; ++i)
            run[n + 92 + i] = uint8_t(tables >> (8 * i));
        CFolder folder;
        // The file is big-endian while the block's numbers are little-endian, so the block has to
        // be read in its own byte order and not in the file's.
        const std::string path = folder.Write("s.vxf", VxfBytes(true));
        {
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            EXPECT_EQ(document.WriteSourceFileInfo(run.data(), uint32_t(run.size()), n), 0);
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(true), 0);
        uint64_t size = 0;
        CStream* stream = document.GetImageFileDirectory()->GetTagStream(kTagSourceFileInfo, &size);
        ASSERT_NE(stream, nullptr);
        // An assertion that stops the case, because the indexing below relies on the size being at
        // least n + 8.
        ASSERT_EQ(size, c.fStored);
        std::vector<uint8_t> stored(static_cast<size_t>(size), 0);
        stream->ReadBytes(stored.data(), int32_t(size));
        const uint32_t length = uint32_t(stored[n + 4]) | uint32_t(stored[n + 5]) << 8 | uint32_t(stored[n + 6]) << 16 |
                                uint32_t(stored[n + 7]) << 24;
        // The block's length field at offset 4 is rewritten to 600 when the tables are left out,
        // so that it matches what is stored. Otherwise it keeps the run's counting bytes 104 to
        // 107.
        EXPECT_EQ(length, c.fVersion == 30 ? tables
                                           : uint32_t(run[n + 4]) | uint32_t(run[n + 5]) << 8 |
                                                 uint32_t(run[n + 6]) << 16 | uint32_t(run[n + 7]) << 24);
        // Starts after the length field, which may have changed. For version 30 this covers the
        // 592 bytes up to the cut, and for the others the whole remainder.
        EXPECT_TRUE(std::equal(stored.begin() + n + 8, stored.end(), run.begin() + n + 8));
    }
}

TEST(RawImageFileWrite, SettingsThatFailedToReadKeepTheirStoredBytesThroughWrite)
{
    CInstalledDebugManager<> manager;
    // A length of 6 followed by exactly six characters of an XML opening: the framing is
    // consistent, but the text breaks off and cannot be parsed.
    const std::vector<uint8_t> junk = {0, 0, 0, 6, '<', 'p', 'l', 'i', 's', 't'};
    CFolder folder;
    const std::string path = folder.Write("f.vxf", VxfBytes(true, {ByteEntry(kTagSettingsXML, junk)}));
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // A document whose settings failed to read still offers one setting, so the count does not
        // reveal the failure; `AreSettingsRead` does.
        EXPECT_EQ(document.GetSettingCount(), 1);
        EXPECT_FALSE(document.AreSettingsRead());
        EXPECT_EQ(document.Write(), 0);
    }
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    ASSERT_EQ(document.Open(true), 0);
    uint64_t size = 0;
    CStream* stream = document.GetImageFileDirectory()->GetTagStream(kTagSettingsXML, &size);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(size, junk.size());
    std::vector<uint8_t> stored(junk.size());
    stream->ReadBytes(stored.data(), int32_t(stored.size()));
    EXPECT_EQ(stored, junk);
}

TEST(RawImageFileWrite, TagsAddedToTheFileReachTheHeaderUnlessTheHeaderHadThem)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("d.vxf", GeneratedCaptureForWriting(true));
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CRawTiffHeader* header = document.GetRawHeader();
    ASSERT_NE(header, nullptr);
    // The header's tag list is brought up to date before the file is changed, so the tags added
    // below count as new to it.
    header->RefreshTagList();
    ASSERT_EQ(document.Open(false), 0);
    CImageFileDirectory* tree = document.GetImageFileDirectory();
    const uint8_t added[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Written into the file's directory only; the header does not see it until
    // `CopyDirectoryIntoHeader` runs.
    ASSERT_EQ(tree->SetTag(65000, 8, eTiffByte, added, false), 0);
    // A value whose data would lie past the end of the file.
    ASSERT_TRUE(tree->AddTag(tree, 65001, eTiffByte, 16, tree->GetStream()->GetSize() + 100));
    // A tag the header carried already keeps the header's value.
    ASSERT_EQ(tree->SetStringTag(kSoftware, "changed in the file"), 0);
    ASSERT_TRUE(document.CopyDirectoryIntoHeader());

    const uint8_t* data = nullptr;
    uint32_t count = 0;
    // The header hands out a pointer to its bytes and a count. The test copies them at once and
    // frees nothing.
    ASSERT_TRUE(header->GetByteArray(kIfd0, 65000, data, count));
    EXPECT_EQ(std::vector<uint8_t>(data, data + count), std::vector<uint8_t>(added, added + 8));
    ASSERT_TRUE(header->GetByteArray(kIfd0, 65001, data, count));
    // The tag is still copied with its full count of 16, but since its data cannot be read from
    // the file, the header receives zeros.
    EXPECT_EQ(std::vector<uint8_t>(data, data + count), std::vector<uint8_t>(16, 0));
    char software[64] = {};
    ASSERT_TRUE(header->GetStringTag(kIfd0, kSoftware, software, sizeof software));
    // This text comes from the generated capture, so the file's changed string was passed over.
    EXPECT_STREQ(software, "QB firmware 3.2");
    document.Close();
}

// The file holds a 4 x 3 RGB image of 8 bits (36 bytes). A strip made larger than that, and
// filled, stays where its pixels were written when the document next lays its image out.
TEST(RawImageFileWrite, ACreatedImageStripKeepsItsPlaceAndPixels)
{
    CInstalledDebugManager<> manager;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        CFolder folder;
        const std::string path = folder.Write("strip.vxf", VxfBytes(big));
        std::vector<uint8_t> pixels(400);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 13 + 1);
        uint32_t place = 0;
        {
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            CStream* strip = document.CreateImageStrip(400);
            ASSERT_NE(strip, nullptr);
            // Taken before the write, because writing moves the stream on; at this point the
            // position is the strip's first byte.
            place = strip->GetPosition();
            ASSERT_EQ(strip->WriteBytes(pixels.data(), 400), 0);
            // Both writes follow the strip so that laying out the directory and adding a thumbnail
            // each get the chance to move or overwrite it.
            EXPECT_EQ(document.Write(), 0);
            EXPECT_EQ(document.WriteThumbnail(2, 2, pixels.data()), 0);
            document.Close();
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(true), 0);
        CImageFileDirectory* tree = document.GetImageFileDirectory();
        EXPECT_EQ(tree->GetStripOffset(0), place);
        uint32_t bytes = 0;
        CStream* strip = tree->GetStripStream(0, &bytes);
        ASSERT_NE(strip, nullptr);
        // The strip's byte count follows the image format, 4 * 3 * 3, and not the 400 bytes asked
        // for, so only the first 36 are compared.
        ASSERT_EQ(bytes, 36u);
        std::vector<uint8_t> read(bytes);
        ASSERT_EQ(strip->ReadBytes(read.data(), int32_t(bytes)), int32_t(bytes));
        EXPECT_TRUE(std::equal(read.begin(), read.end(), pixels.begin()));
    }
    // A file that cannot be opened gives no stream, so callers must check for null before writing.
    CRawImageFile nowhere(CFileSpec("/nonexistent/folder/s.vxf"), true, 0);
    EXPECT_EQ(nowhere.CreateImageStrip(400), nullptr);
}

// Where the stored previews stand: directory 0 holds the 16-bit preview when it has 16 bits a
// sample and the 8-bit one when it has 8; the 16-bit preview is otherwise the preview
// directory, whose size reads turned by its own orientation.
TEST(RawImageFileWrite, StoredPreviewSizesAndStripsFollowTheHeadersDirectories)
{
    // Byte counts are width * height * 3 samples, doubled at 16 bits: 20 * 10 gives 1200 or 600,
    // and 8 * 6 gives 288. Orientation 6 turns the preview's 8 x 6 into 6 x 8, while orientation 1
    // leaves it. The second case finds nothing because no directory holds 8-bit samples.
    const struct {
        int32_t fBits0;
        uint16_t fPreviewOrientation;
        bool fWant16;
        bool fFound;
        int32_t fWidth, fHeight;
        uint32_t fOffset, fBytes;
    } cases[] = {
        // clang-format off
        {16, 6, true, true, 20, 10, 1000, 1200},
        {16, 6, false, false, 0, 0, 0, 0},
        {8, 6, false, true, 20, 10, 1000, 600},
        {8, 6, true, true, 6, 8, 3000, 288},
        {8, 1, true, true, 8, 6, 3000, 288},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fBits0 << " bits, orientation " << c.fPreviewOrientation
                                        << (c.fWant16 ? ", 16-bit" : ", 8-bit"));
        CRawImageFile document(CFileSpec("/nonexistent/p.vxf"), true, 0);
        CRawTiffHeader* header = document.SetRawTiffHeader(nullptr);
        ASSERT_TRUE(header->SetImageData(kIfd0, nullptr, c.fBits0, 3, 20, 10, 0, false));
        ASSERT_TRUE(header->SetImageData(kPreviewIfd, nullptr, 16, 3, 8, 6, 1, false));
        ASSERT_TRUE(header->SetIntegerTag(kPreviewIfd, kOrientation, c.fPreviewOrientation, eTiffShort));
        // Distinct offsets, 1000 and 3000, tell which directory an answer was taken from.
        ASSERT_TRUE(header->SetIntegerTag(kIfd0, kStripOffsets, 1000, eTiffLong));
        ASSERT_TRUE(header->SetIntegerTag(kPreviewIfd, kStripOffsets, 3000, eTiffLong));
        int32_t w = -1, h = -1;
        uint32_t offset = 0, bytes = 0;
        EXPECT_EQ(document.GetPreviewSize(c.fWant16, w, h), c.fFound);
        // Size and strip must agree on whether the preview exists, so one expected flag serves
        // both calls.
        EXPECT_EQ(document.GetPreviewStrip(c.fWant16, offset, bytes), c.fFound);
        if (c.fFound) {
            EXPECT_EQ(w, c.fWidth);
            EXPECT_EQ(h, c.fHeight);
            EXPECT_EQ(offset, c.fOffset);
            EXPECT_EQ(bytes, c.fBytes);
        }
    }
    // A document written through its tree keeps its 16-bit preview in the third directory.
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("t.vxf", VxfBytes(false));
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(false), 0);
        CImageFileDirectory* tree = document.GetImageFileDirectory();
        int32_t w = -1, h = -1;
        // The file has just its 8-bit main image so far, so there is no 16-bit preview to find.
        EXPECT_FALSE(document.GetPreviewSize(true, w, h));
        // The order of appending matters: the first directory added becomes the second in the file
        // and the next one the third, where the 16-bit preview is looked for.
        CImageFileDirectory* eightBit = tree->AppendDirectory();
        ASSERT_TRUE(eightBit->SetImageFormat(4, 5, eKindRGB8, 72, 1, 0, 0, 0));
        ASSERT_NE(eightBit->CreateStrip(60, 0), nullptr);
        CImageFileDirectory* sixteenBit = tree->AppendDirectory();
        // Height comes before width here: 6 and 7 read back below as a width of 7 and a height of
        // 6. The strip needs 6 bytes a pixel, 252 in all.
        ASSERT_TRUE(sixteenBit->SetImageFormat(6, 7, eKindRGB16, 72, 1, 0, 0, 0));
        ASSERT_NE(sixteenBit->CreateStrip(7 * 6 * 6, 0), nullptr);
        ASSERT_TRUE(tree->WriteAll());
        document.Close();
    }
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    // Establishes that the size below is found through the directory tree, as there is no raw
    // header to ask.
    ASSERT_EQ(document.GetRawHeader(), nullptr);
    int32_t w = -1, h = -1;
    ASSERT_TRUE(document.GetPreviewSize(true, w, h));
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 6);
    uint32_t offset = 0, bytes = 0;
    // The size is available without a raw header, but the strip's place is not, so a caller must
    // not take one success as a promise of the other.
    EXPECT_FALSE(document.GetPreviewStrip(true, offset, bytes));
}

TEST(RawImageFileWrite, StreamBytesTravelBothWays)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::vector<uint8_t> original = VxfBytes(true);
    const std::string path = folder.Write("b.vxf", original);
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(document.TransferStreamBytes(bytes, 0, 6, false));   // not open: no stream
    ASSERT_EQ(document.Open(false), 0);
    // Ten bytes before the end leaves room for the six written, inside the existing file, so its
    // length does not change.
    const uint32_t at = uint32_t(original.size()) - 10;
    ASSERT_TRUE(document.TransferStreamBytes(bytes, at, 6, true));
    uint8_t back[6] = {};
    ASSERT_TRUE(document.TransferStreamBytes(back, at, 6, false));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(bytes, bytes + 6));
    // Starts 2 bytes before the end and asks for 6, so 4 would lie outside; the transfer is
    // refused instead of coming back short.
    EXPECT_FALSE(document.TransferStreamBytes(back, at + 8, 6, false));   // past the end
    document.Close();
    // Six changed bytes are the whole difference allowed: opening and closing the document must
    // not rewrite anything else.
    std::vector<uint8_t> expected = original;
    std::copy(bytes, bytes + 6, expected.begin() + at);
    EXPECT_EQ(ReadBytes(path), expected);
}

// The capture flow's new file from a developed image: record, size, image format, the RGB strip
// and its thumbnail, written through the directory tree of a file that did not exist.
TEST(RawImageFileWrite, ANewFileOfADevelopedImage)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Path("developed.vxf");
    const int32_t w = 5, h = 4;
    std::vector<uint16_t> samples(size_t(w) * h * 3);
    // The largest value is 59 * 997 = 58823, so nothing wraps and all samples differ. Many lie
    // above 32767, which exercises the signed 16-bit calls used to store them.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 997);
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(false), 0);
        CSourceInfo record;
        record.SetSourceType(1);
        EXPECT_EQ(document.WriteSourceInfo(&record), 0);
        // The size is set before the first `Write`, and the strip is created after it, so the
        // directory already describes a 5 x 4 image when the pixels get their place.
        document.SetRawSize(w, h);
        EXPECT_EQ(document.Write(), 0);
        // Room for 60 samples of two bytes, 120 in all.
        CStream* strip = document.CreateImageStrip(uint32_t(samples.size() * 2));
        ASSERT_NE(strip, nullptr);
        for (const uint16_t sample : samples)
            strip->WriteInt16(int16_t(sample));
        std::vector<uint8_t> thumbnail(size_t(w) * h * 3, 0x80);
        EXPECT_EQ(document.WriteThumbnail(w, h, thumbnail.data()), 0);
        // A second `Write` after strip and thumbnail, so that the finished file has been laid out
        // once with everything in it.
        EXPECT_EQ(document.Write(), 0);
        document.Close();
    }
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    ASSERT_EQ(document.Open(true), 0);
    CImageFileDirectory* tree = document.GetImageFileDirectory();
    EXPECT_EQ(tree->GetWidth(), uint32_t(w));
    EXPECT_EQ(tree->GetHeight(), uint32_t(h));
    uint32_t bytes = 0;
    CStream* strip = tree->GetStripStream(0, &bytes);
    ASSERT_NE(strip, nullptr);
    // An assertion, because the loop below reads 60 samples and would run past a shorter strip.
    ASSERT_EQ(bytes, samples.size() * 2);
    for (const uint16_t sample : samples)
        EXPECT_EQ(uint16_t(strip->ReadInt16()), sample);
    document.Close();
    // Outside readers give a second opinion on the file. A machine without them skips these
    // checks, and the test still passes on the ones above.
    if (HasProgram("tiffinfo")) {
        const sCommandResult info = RunCommand("tiffinfo '" + path + "'");
        EXPECT_EQ(info.fStatus, 0) << info.fOutput;
        EXPECT_NE(info.fOutput.find("Image Width: 5 Image Length: 4"), std::string::npos) << info.fOutput;
    }
    if (HasProgram("exiftool")) {
        const sCommandResult check = RunCommand("exiftool -validate -warning -a '" + path + "'");
        // Only the word "Error" fails the test; the tool's warnings are tolerated, and its exit
        // status is not looked at.
        EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
    }
}
