// The raw data of a raw document: whole-image reads of VXF files, captures and the old layout,
// rectangle reads through the kept raw image, the seam recipes, the column recheck of one old
// host, the six-shot tables and the burn-out bitmap; and the crop record's release.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "RecordBytes.h"
#include "UBitMap32Buffer.h"
#include "UCaptureGenerator.h"
#include "UCustomWhiteSelection.h"
#include "UMosaicImage.h"
#include "URawCaptureInfo.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The high half, 0x00001234, and the low half, 7, repeat the back serial and image number that
// SourceRecord writes, so the raw header and the source record name the same capture. Change them
// together.
constexpr uint64_t kUniqueId = 0x0000123400000007ull;   // back serial 0x1234

// A smooth scene with texture, so that decoders and repairs have something to do.
std::vector<uint16_t> Scene(int32_t width, int32_t height, int32_t samples, uint16_t seed = 0)
{
    // The cast comes first so that the product is worked out in size_t rather than in 32-bit int.
    std::vector<uint16_t> values(size_t(width) * height * samples);
    // Samples of a pixel lie side by side, pixels run along the row, rows follow without padding.
    // With seed 0, x = 1, y = 0, c = 0 gives 2000 + 13 + 31 % 23 = 2021. The largest single-plane
    // scene here, 1536 x 1408, peaks at 31826, so the cast to 16 bits cuts nothing off.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < samples; ++c)
                values[(size_t(y) * width + x) * samples + c] =
                    uint16_t(2000 + seed + 13 * x + 7 * y + 300 * c + ((x * 31 + y * 17) % 23));
    return values;
}

std::vector<uint8_t> StreamBytes(bool big, const CStreamable& record, bool framed)
{
    // The stream's byte order decides how the record's numbers are laid out, so `big` has to match
    // the file the bytes are put into. With `framed` the record is preceded by its length, without
    // it the bare record is returned.
    CMemoryFileStream stream(big);
    if (framed)
        record.WriteToWithLength(stream);
    else
        record.WriteTo(stream);
    return stream.Bytes();
}

// The source record of a capture of `ccdType`, framed as the raw file keeps it.
std::vector<uint8_t> SourceRecord(bool big, int32_t ccdType, int32_t width, int32_t height, const std::string& host)
{
    // The host string and the sensor type are what the tests vary: the seam recipes and the column
    // checks read them back through the document's source info. The result is framed and can go
    // straight into kTagSourceInfo.
    CSourceInfo record;
    record.SetSourceType(1);
    CRawCaptureInfo& capture = *record.GetCaptureInfo();
    capture.fCCDType = ccdType;
    // Serial and image number are the two halves of kUniqueId.
    capture.fBackSerial = 0x1234;
    capture.fImageNumber = 7;
    capture.GetBufferInfo().fInfoVersion = 5;
    capture.GetBufferInfo().fWidth = width;
    capture.GetBufferInfo().fHeight = height;
    capture.GetBufferInfo().fShotCount = 1;
    record.SetDateTime(CDateTime(2026, 5, 14, 10, 30, 0, 0));
    record.fHostVersion = host;
    return StreamBytes(big, record, true);
}

enum class eStrips { kPlain, kLossless, kLosslessStrips };

// What WriteVxf is to build. The defaults describe a small lossless single-plane file whose
// samples need no correction, so a test sets just the fields it is about. fHost goes into the
// maker note and fSourceHost into the source record; the two may differ.
struct sVxf {
    int32_t fWidth = 48, fHeight = 40, fSamples = 1;
    bool fBig = false;
    eStrips fStrips = eStrips::kLossless;
    int32_t fCCDType = 6;
    uint64_t fFlags = 0x2000;   // corrected already: the stored samples are the image
    std::string fHost = "3.0.0";
    int32_t fCaptureSource = 1;
    bool fSourceRecord = false;
    std::string fSourceHost = "3.0.0";
};

// A VXF file written through the raw header, raw samples included.
std::vector<uint8_t> WriteVxf(const sVxf& o, const std::vector<uint16_t>& raw)
{
    // Fills the header directory by directory (preview in IFD0, samples in the raw IFD, then the
    // maker note) and lets WriteAllButTo lay out the file. `raw` has to hold fWidth x fHeight x
    // fSamples values, since the header gets a bare pointer. Failures are reported with EXPECT, so
    // a broken step still returns bytes.
    CRawTiffHeader h;
    const std::vector<uint16_t> preview(4 * 3 * 3, 1000);
    EXPECT_TRUE(h.SetImageData(kIfd0, preview.data(), 16, 3, 4, 3, kSubfilePreview, true));
    EXPECT_TRUE(h.SetStringTag(kIfd0, kMake, "Quellmarin"));
    EXPECT_TRUE(h.SetStringTag(kIfd0, kDateTime, "2026:05:14 10:30:00"));
    EXPECT_TRUE(h.SetImageData(kRawIfd, raw.data(), 16, o.fSamples, o.fWidth, o.fHeight, kSubfileFullImage, false));
    // The samples are handed over uncompressed in every case; the compression tag is what makes
    // the writer encode them. It follows SetImageData, which sets up the raw directory.
    if (o.fStrips != eStrips::kPlain) {
        EXPECT_TRUE(h.SetIntegerTag(kRawIfd, kCompression, kCompressionLosslessJpeg, kTypeShort));
    }
    // A margin of two pixels on each side: for the default 48 x 40 image the crop is (2, 2, 46,
    // 38).
    EXPECT_TRUE(CRawImageFileData::SetRawCrop(&h, CXRect(2, 2, o.fWidth - 2, o.fHeight - 2)));
    EXPECT_TRUE(h.SetExifVersion());
    EXPECT_TRUE(h.SetImageUniqueID(kUniqueId));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, o.fCCDType, kTiffTypeChoose));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 20, kTiffTypeChoose));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, o.fCaptureSource, kTiffTypeChoose));
    EXPECT_TRUE(h.SetStringTag(kMakerNoteIfd, kHostRevisionMaker, o.fHost.c_str()));
    EXPECT_TRUE(CRawImageFileData::SetRawCorrectionFlags(&h, o.fFlags));
    if (o.fSourceRecord) {
        const std::vector<uint8_t> record = SourceRecord(o.fBig, o.fCCDType, o.fWidth, o.fHeight, o.fSourceHost);
        // The record's bytes move into a block from CRawTiffTag::NewData because the local vector
        // ends with this scope, while the header is written further down.
        void* data = CRawTiffTag::NewData(record.size());
        std::memcpy(data, record.data(), record.size());
        EXPECT_TRUE(h.SetTagData(kIfd0, kTagSourceInfo, data, uint32_t(record.size()), true, kTypeByte));
    }
    // Stays false unless strip tables were set up below; the writer then keeps that division
    // instead of choosing its own.
    bool keepStrips = false;
    if (o.fStrips == eStrips::kLosslessStrips) {
        constexpr int32_t kRows = 8;
        // Rounded up, so that a last strip with fewer rows is counted: 40 rows give (40 + 7) / 8 =
        // 5 strips, 41 would give 6.
        const int32_t strips = (o.fHeight + kRows - 1) / kRows;
        // Offsets and byte counts are placeholders, as the encoded lengths are unknown until the
        // strips are written. Both tables need one entry per strip.
        const std::vector<int32_t> zeros(size_t(strips), 0);
        EXPECT_TRUE(h.SetIntegerTag(kRawIfd, kRowsPerStrip, kRows, kTypeLong));
        EXPECT_TRUE(h.SetMultiIntegerTag(kRawIfd, kStripOffsets, zeros.data(), uint32_t(strips), kTypeLong));
        EXPECT_TRUE(h.SetMultiIntegerTag(kRawIfd, kStripByteCounts, zeros.data(), uint32_t(strips), kTypeLong));
        keepStrips = true;
    }
    CMemoryFileStream stream(o.fBig);
    EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, keepStrips));
    return stream.Bytes();
}

// A file stream that counts its reads.
class CCountingStream : public CMemoryFileStream {
public:
    using CMemoryFileStream::CMemoryFileStream;
    // Counts calls, not bytes. A test compares the number before and after a crop to learn whether
    // the samples came from memory or from the file.
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        ++fReads;
        return CMemoryFileStream::ReadBytes(destination, count);
    }
    int fReads = 0;
};

// The expected result of ReadCrop, worked out sample by sample from the known scene. Right and
// bottom are exclusive, rows are packed without padding, and the rectangle is not checked against
// the image.
std::vector<uint16_t> Crop(const std::vector<uint16_t>& raw, int32_t width, int32_t samples, const CXRect& r)
{
    std::vector<uint16_t> out;
    for (int32_t y = r.fTop; y < r.fBottom; ++y)
        for (int32_t x = r.fLeft; x < r.fRight; ++x)
            for (int32_t c = 0; c < samples; ++c)
                out.push_back(raw[(size_t(y) * width + x) * samples + c]);
    return out;
}

// A file of the older layout: IFD0 with a small grey image, the maker's Make and whatever the
// caller adds (in ascending tag order).
template <class Extra>
std::vector<uint8_t> OldLayoutFile(bool big, Extra extra)
{
    // There is no raw directory here, so a document opened on these bytes has no raw header and
    // takes the older reading path. The image is 4 x 3 pixels of 8 bits, hence the 12 strip bytes
    // and the byte count of 12; change them together.
    CTiffEmitter e(big);
    const int32_t d = e.AddDirectory();
    const int32_t strip = e.AddStrip(std::vector<uint8_t>(12, 128));
    e.AddShorts(d, kImageWidth, {4});
    e.AddShorts(d, kImageLength, {3});
    e.AddShorts(d, kBitsPerSample, {8});
    e.AddShorts(d, kCompression, {1});
    e.AddShorts(d, kPhotometric, {1});
    e.AddAscii(d, kMake, "Quellmarin");
    e.AddStripReference(d, kStripOffsets, kTypeLong, 1, strip);
    e.AddShorts(d, kSamplesPerPixel, {1});
    e.AddShorts(d, kRowsPerStrip, {3});
    e.AddLongs(d, kStripByteCounts, {12});
    // The caller's tags are added after kStripByteCounts, so their numbers have to be higher than
    // that one for the directory to stay sorted.
    extra(e, d);
    return e.Write({});
}

// A framed source record as hosts of the oldest layout wrote it (capture record of version 3):
// no sensor field, the buffer record framed after the image number.
std::vector<uint8_t> OldHostSourceRecord(bool big, int32_t width, int32_t height)
{
    // Built from the inside out, because each frame needs the finished length of what it holds:
    // buffer into capture, date and capture into source, source into the outer frame. The fields
    // carry no names in the file, so the width and order of these calls are the format; one field
    // more or less shifts all that follow.
    CRecordBytes buffer(big);
    buffer.U8(1).U32(5).U32(uint32_t(width)).U32(uint32_t(height)).U32(0).U32(0).U32(0).U32(0);
    buffer.U16(1).U16(0).U32(0).U32(0).U32(0).Zeros(8).Zeros(14).U16(0);
    buffer.Zeros(24).U16(0).Zeros(2).Zeros(12);
    CRecordBytes capture(big);
    // The 3 after the first byte is the version that GetInfoVersion reports, and with it the
    // document treats the stored samples as swapped.
    capture.U8(1).U32(3).U8(131).U8(30).U8(9).U8(30).U16(0).U16(25).U16(1);
    capture.U32(77).U16(2).U16(1).U32(0x1234).U16(6).U32(7).Framed(buffer);
    CRecordBytes date(big);
    date.Bytes(StreamBytes(big, CDateTime(2001, 2, 3, 4, 5, 6, 0), false));
    CRecordBytes source(big);
    source.U8(4).U8(0).U16(1).U16(0).U32(0).Framed(date).Framed(capture);
    source.U16(0).U16(0).U8(0).Text("1.0").Text("").U16(2);
    CRecordBytes framed(big);
    return framed.Framed(source).Get();
}

uint16_t Swapped(uint16_t v)
{
    // The operands are widened to int, so the cast has to drop the upper bits: 0x1234 becomes
    // 0x123400 | 0x12 = 0x123412, cut to 0x3412.
    return uint16_t(v << 8 | v >> 8);
}

}   // namespace

// ---- The crop record ----

TEST(RawCropRelease, OwnedPointersGoAndBorrowedOnesStay)
{
    CInstalledDebugManager<> manager;
    // Static because a local class cannot use an automatic variable of the function around it. It
    // therefore keeps its value between blocks, and each block sets it back to 0.
    static int deleted = 0;
    struct CCountedCorrection : CRawColorCorrection {
        using CRawColorCorrection::CRawColorCorrection;
        // Deleting through the base pointer kept in the crop ends up here, so the counter shows
        // how often the correction was destroyed.
        ~CCountedCorrection() override { ++deleted; }
    };
    // Makes a seam record with its full array of kCropCount images, all from plain new. Nothing
    // here frees them; that is left to ReleaseOwnedPointers.
    const auto seamCrops = [] {
        auto* data = new sCwSmlData;
        data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
        for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
            data->fImages[i] =
                new CMosaicImage(8, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 0, 0);
        return data;
    };

    {
        SCOPED_TRACE("everything owned");
        deleted = 0;
        sRawCrop crop;
        // Each pointer is paired with its own flag. After the release the correction has been
        // destroyed exactly once and the pointers are null, so the crop cannot hand out freed
        // memory.
        crop.fColorCorrection = new CCountedCorrection(6, 1, 0, 5000, 1);
        crop.fOwnsColorCorrection = true;
        crop.fDefectMask = new uint32_t[16]();
        crop.fOwnsDefectMask = true;
        crop.fBuffer = new uint16_t[64]();
        crop.fOwnsBuffer = true;
        crop.fCwSmlData = seamCrops();
        ReleaseOwnedPointers(crop);
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(crop.fColorCorrection, nullptr);
        EXPECT_EQ(crop.fDefectMask, nullptr);
        EXPECT_EQ(crop.fBuffer, nullptr);
        EXPECT_EQ(crop.fCwSmlData, nullptr);
    }
    {
        SCOPED_TRACE("borrowed: the strips of a multi-shot run write into the caller's buffer");
        deleted = 0;
        // These three belong to the test's stack, so freeing any of them would be an error. The
        // owns flags are left as sRawCrop sets them, and the release must keep both the objects
        // and the crop's pointers to them.
        std::vector<uint16_t> buffer(64, 9);
        std::vector<uint32_t> mask(16, 1);
        CCountedCorrection correction(6, 1, 0, 5000, 1);
        sRawCrop crop;
        crop.fBuffer = buffer.data();
        crop.fDefectMask = mask.data();
        crop.fColorCorrection = &correction;
        // There is no owns flag for the seam record: it is released here too, although everything
        // else in this crop is borrowed.
        crop.fCwSmlData = seamCrops();   // always the record's own
        ReleaseOwnedPointers(crop);
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(crop.fBuffer, buffer.data());
        EXPECT_EQ(crop.fDefectMask, mask.data());
        EXPECT_EQ(crop.fColorCorrection, &correction);
        EXPECT_EQ(crop.fCwSmlData, nullptr);
        EXPECT_EQ(buffer[63], 9);
    }

    // A null record is answered with false.
    EXPECT_FALSE(Clear(static_cast<sCwSmlData*>(nullptr)));
    auto* bare = new sCwSmlData;
    // Takes out what was logged before, so that the message found afterwards can come from Clear
    // alone.
    TakeLogEntries();
    EXPECT_FALSE(Clear(bare));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Clear(pCwSmlData) fail 2"));
    delete bare;   // Clear leaves a record without its array
}

// ---- Whole-image reads ----

TEST(RawImageFileRawData, EveryVxfLayoutReadsItsSamplesBack)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    // Four planes are tried uncompressed, since a lossless strip is tested with one plane here.
    const struct {
        const char* fWhat;
        eStrips fStrips;
        int32_t fSamples;
    } layouts[] = {
        {"lossless", eStrips::kLossless, 1},
        {"lossless in strips", eStrips::kLosslessStrips, 1},
        {"uncompressed", eStrips::kPlain, 1},
        {"uncompressed, four planes", eStrips::kPlain, 4},
    };
    for (const auto& layout : layouts)
        for (const bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << layout.fWhat << (big ? " MM" : " II"));
            sVxf o;
            o.fBig = big;
            o.fStrips = layout.fStrips;
            o.fSamples = layout.fSamples;
            const std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, o.fSamples);
            const std::string path = folder.Write("a.vxf", WriteVxf(o, raw));
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            ASSERT_NE(document.GetRawHeader(), nullptr);

            // A null destination asks for the size: the answer is 0 samples read, and count is set
            // to width x planes x height, 48 x 1 x 40 = 1920 or 7680 with four planes.
            int32_t count = 0;
            EXPECT_EQ(document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(count, o.fWidth * o.fSamples * o.fHeight);

            // The fill value 0xDEAD (57005) lies far above this scene's values, which stay below
            // 4000, so a sample that was not written shows up in the comparison.
            std::vector<uint16_t> samples(raw.size(), 0xDEAD);
            // The count goes in as the room in samples, not bytes, and is passed by reference: a
            // refused read sets it to 0. It is therefore set again before each call.
            int32_t room = int32_t(samples.size());
            EXPECT_EQ(document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr),
                      int32_t(raw.size()));
            EXPECT_EQ(samples, raw);
            // A finished read leaves the file closed.
            EXPECT_FALSE(document.IsOpen());

            // From a sample offset only the whole rows the count holds.
            const int32_t row = o.fWidth * o.fSamples;
            // Room for four rows and three samples more: 4 x 48 + 3 = 195 with one plane. Starting
            // at sample 240, row 5, the read returns 192 and does not begin a fifth row for the
            // three that are left.
            std::vector<uint16_t> rows(size_t(row) * 4 + 3, 0xDEAD);
            room = int32_t(rows.size());
            EXPECT_EQ(document.ReadRawData(rows.data(), room, 5 * row, true, nullptr, nullptr, nullptr, nullptr),
                      4 * row);
            EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + 4 * row, raw.begin() + 5 * row));

            // Without the decode flag nothing is read; a destination too small for the whole
            // image is refused rather than overrun.
            room = int32_t(samples.size());
            EXPECT_EQ(document.ReadRawData(samples.data(), room, 0, false, nullptr, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(room, 0);
            std::vector<uint16_t> small(raw.size() - 1);
            room = int32_t(small.size());
            EXPECT_EQ(document.ReadRawData(small.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr), 0);
        }
}

TEST(RawImageFileRawData, GeneratedCapturesReadTheirSamples)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    // Encoding 1 stores the samples uncompressed and 3 lossless; each is read in both byte orders,
    // with and without a correction left to the host.
    for (const int32_t encoding : {1, 3})
        for (const bool big : {false, true})
            for (const bool corrected : {true, false}) {
                SCOPED_TRACE(testing::Message() << "encoding " << encoding << (big ? " MM" : " II")
                                                << (corrected ? " corrected by the back" : " with calibration"));
                sCaptureParameters p;
                p.fSensorType = 6;
                p.fWidth = 40;
                p.fHeight = 32;
                p.fEncoding = encoding;
                p.fBigEndian = big;
                // A capture marked as corrected by flag 0x2000 must come back exactly as stored.
                // The other one carries a full calibration block and no such flag, so the document
                // has to apply it while reading.
                p.fCalibration = corrected ? "plain" : "full";
                if (corrected)
                    p.fRawCorrectionFlags = 0x2000;
                sCaptureResult capture;
                std::string why;
                ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
                const std::string path = folder.Write("CF0001.KVW", capture.fBytes);
                CRawImageFile document(CFileSpec(path.c_str()), false, 0);
                int32_t count = 0;
                document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
                ASSERT_EQ(count, capture.fRawWidth * capture.fRawHeight);
                // After the size query count holds the whole image, so the next call can use it as
                // the room.
                std::vector<uint16_t> samples(static_cast<size_t>(count));
                EXPECT_EQ(document.ReadRawData(samples.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr),
                          int32_t(samples.size()));
                if (corrected) {
                    EXPECT_EQ(samples, capture.fSamples);
                } else {
                    // The capture's own calibration, as the raw header's accessor applies it.
                    CMemoryFileStream stream(big, capture.fBytes);
                    CRawTiffHeader header;
                    ASSERT_TRUE(header.Read(stream, false));
                    CXPoint size;
                    std::unique_ptr<uint16_t[]> expected(CRawImageFileData(&header, &stream).ReadCorrectedRaw(size));
                    ASSERT_NE(expected, nullptr);
                    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), expected.get()));
                    // Guards the comparison above: had both ways skipped the correction they would
                    // agree with each other, but then also with the stored samples.
                    EXPECT_NE(samples, capture.fSamples);
                }
            }
}

// A capture whose samples need the host's correction (bit 13 of its flags clear) but whose
// calibration block is missing or unusable cannot be corrected: neither the whole read nor a
// crop delivers anything (never the uncorrected samples as if corrected), the read answers 0,
// and the log names the reason and the file.
TEST(RawImageFileRawData, ACaptureWhoseCorrectionFailsDeliversNothing)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    // One capture has no calibration block, the other has one that cannot be used; both must fail
    // in the same way.
    for (const char* calibration : {"none", "invalid"}) {
        SCOPED_TRACE(calibration);
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = 40;
        p.fHeight = 32;
        p.fEncoding = 1;
        p.fCalibration = calibration;
        sCaptureResult capture;
        std::string why;
        ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
        const std::string path = folder.Write("CF0002.KVW", capture.fBytes);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // The case depends on this: with bit 13 set the samples would count as corrected and the
        // missing block would not matter.
        ASSERT_EQ(document.GetRawCorrectionFlags() & 0x2000, 0u);
        int32_t count = 0;
        document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(count, capture.fRawWidth * capture.fRawHeight);
        TakeLogEntries();
        std::vector<uint16_t> samples(size_t(count), 0xDEAD);
        // A copy, because the failed read sets its count to 0 while the original is still needed
        // for the comparison.
        int32_t room = count;
        EXPECT_EQ(document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(room, 0);
        // Each sample must still hold the fill value. Returning 0 is not enough: a caller that
        // overlooks the answer must not find uncorrected samples in its buffer.
        EXPECT_EQ(samples, std::vector<uint16_t>(size_t(count), 0xDEAD));
        // The crop takes another way into the document and has to refuse as well, leaving its 16
        // samples alone.
        std::vector<uint16_t> crop(16, 0xDEAD);
        EXPECT_FALSE(document.ReadCrop(crop.data(), 4, CXRect(0, 0, 4, 4), nullptr, nullptr, nullptr));
        EXPECT_EQ(crop, std::vector<uint16_t>(16, 0xDEAD));
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "holds no usable calibration block"));
        EXPECT_TRUE(LogHas(log, "CRawImageFile::ReadRawData - the samples of " + path + " could not be read or corrected"));
    }
}

// The generator's other raw formats: merged 16-bit RGB and four, six or sixteen planes, plain
// and lossless, read as the raw header's accessor decodes them, w x c x h samples. Merged 8-bit
// RGB (format 4) holds fewer bytes than 16-bit samples need: the accessor refuses it, and the
// document delivers nothing rather than a half-read image.
TEST(RawImageFileRawData, EveryGeneratedFormatReadsAsTheRawHeaderDecodesIt)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    for (const int32_t encoding : {4, 5, 7, 8, 9, 10, 11, 12})
        for (const bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << encoding << (big ? " MM" : " II"));
            sCaptureParameters p;
            p.fSensorType = 6;
            p.fWidth = 16;
            p.fHeight = 12;
            p.fEncoding = encoding;
            p.fBigEndian = big;
            p.fCalibration = "plain";
            p.fRawCorrectionFlags = 0x2000;
            sCaptureResult capture;
            std::string why;
            ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
            const std::string path = folder.Write("CF0003.KVW", capture.fBytes);
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            int32_t count = 0;
            document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
            // The size query works from the dimensions and so succeeds for format 4 as well, whose
            // samples cannot be read. A count above 0 is no promise that the read will deliver.
            ASSERT_EQ(count, capture.fRawWidth * capture.fSamplesPerPixel * capture.fRawHeight);

            CMemoryFileStream stream(big, capture.fBytes);
            CRawTiffHeader header;
            ASSERT_TRUE(header.Read(stream, false));
            CXPoint size;
            std::unique_ptr<uint16_t[]> expected(CRawImageFileData(&header, &stream).ReadCorrectedRaw(size));
            std::vector<uint16_t> samples(size_t(count), 0xDEAD);
            int32_t room = count;
            const int32_t read =
                document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr);
            if (encoding == 4) {
                EXPECT_EQ(expected, nullptr);
                EXPECT_EQ(read, 0);
                EXPECT_EQ(samples, std::vector<uint16_t>(size_t(count), 0xDEAD));
                // There is no reference array in this case, and the comparison below would read
                // through a null pointer.
                continue;
            }
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(read, count);
            EXPECT_TRUE(std::equal(samples.begin(), samples.end(), expected.get()));
            // Comparing with the generator's samples too shows a mistake that the accessor and the
            // document might share.
            EXPECT_EQ(samples, capture.fSamples);
        }
}

TEST(RawImageFileRawData, DamagedCapturesGiveNoSamples)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sCaptureParameters good;
    good.fSensorType = 6;
    good.fWidth = 40;
    good.fHeight = 32;
    good.fCalibration = "plain";
    good.fRawCorrectionFlags = 0x2000;
    sCaptureResult whole;
    // This undamaged capture serves the flipped-bit cases at the end; the cut cases make their own
    // undamaged one for each encoding.
    ASSERT_EQ(MakeCapture(good, whole), 0);
    // The cut captures read nothing, lossless or uncompressed; a looping IFD0 stops the directory
    // read, not the samples.
    enum class eRead { kNothing, kWhole };
    // Where a cut falls, given by name because the offset is known only once the undamaged capture
    // has been generated.
    enum class eAt { kNone, kMiddleOfSamples, kStartOfSamples };
    const struct {
        const char* fWhat;
        eCaptureDamage fDamage;
        eAt fAt;
        eRead fRead;
    } cases[] = {
        {"cut inside the raw samples", eCaptureDamage::kCutAtByte, eAt::kMiddleOfSamples, eRead::kNothing},
        {"cut after the directories", eCaptureDamage::kCutAtByte, eAt::kStartOfSamples, eRead::kNothing},
        {"lossless stream stops", eCaptureDamage::kLosslessCutAfterRows, eAt::kNone, eRead::kNothing},
        {"raw offset past the end", eCaptureDamage::kRawOffsetPastEnd, eAt::kNone, eRead::kNothing},
        {"looping IFD0", eCaptureDamage::kLoopingNextIfd, eAt::kNone, eRead::kWhole},
    };
    for (const int32_t encoding : {3, 1}) {
        sCaptureParameters undamaged = good;
        undamaged.fEncoding = encoding;
        sCaptureResult intact;
        // The offset and byte count of the undamaged capture tell where to damage the next one, so
        // it has to be generated first with the same parameters.
        ASSERT_EQ(MakeCapture(undamaged, intact), 0);
        for (const auto& c : cases) {
            // An uncompressed capture has no lossless stream that could stop after some rows.
            if (encoding == 1 && c.fDamage == eCaptureDamage::kLosslessCutAfterRows)
                continue;
            SCOPED_TRACE(testing::Message() << c.fWhat << (encoding == 1 ? ", uncompressed" : ", lossless"));
            sCaptureParameters p = undamaged;
            p.fDamage = c.fDamage;
            // The unit of the value depends on the damage: 5 is a number of rows, the others are
            // file offsets. With samples at 1000 and 600 bytes of them, the middle cut is at 1300
            // and the start cut at 1000. Cases marked kNone get the start offset too.
            p.fDamageValue = c.fDamage == eCaptureDamage::kLosslessCutAfterRows ? 5
                             : c.fAt == eAt::kMiddleOfSamples ? intact.fRawOffset + intact.fRawByteCount / 2
                                                               : intact.fRawOffset;
            sCaptureResult capture;
            ASSERT_EQ(MakeCapture(p, capture), 0);
            const std::string path = folder.Write("CF0002.KVW", capture.fBytes);
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            int32_t count = 0;
            document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
            // At least one sample, because an empty vector may give a null data pointer, and a
            // null destination would turn the read into a size query.
            std::vector<uint16_t> samples(size_t(std::max(count, 1)));
            int32_t room = int32_t(samples.size());
            const int32_t read =
                document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr);
            if (c.fRead == eRead::kNothing) {
                EXPECT_EQ(read, 0);
            } else {
                EXPECT_EQ(read, intact.fRawWidth * intact.fRawHeight);
                EXPECT_EQ(samples, intact.fSamples);
            }
            // A rectangle gets the samples of the whole read, or nothing: its destination stays
            // as it was and no decoded image is kept.
            std::vector<uint16_t> rect(16, 7);
            // Crop and whole read must agree on success. A partly decoded image must not be kept
            // either, or a later crop would be served from it.
            EXPECT_EQ(document.ReadCrop(rect.data(), 4, CXRect(0, 0, 4, 4), nullptr, nullptr, nullptr), read > 0);
            EXPECT_EQ(document.HoldsDecodedRaw(), read > 0);
            if (read > 0)
                EXPECT_EQ(rect, Crop(samples, intact.fRawWidth, 1, CXRect(0, 0, 4, 4)));
            else
                EXPECT_EQ(rect, std::vector<uint16_t>(16, 7));
        }
    }

    // Flipped bits in the middle of the lossless stream: the rectangle agrees with the whole
    // read, whether the decoder gets through the rest or not.
    for (const uint32_t at : {whole.fRawOffset + 64, whole.fRawOffset + whole.fRawByteCount / 2,
                              whole.fRawOffset + whole.fRawByteCount - 3}) {
        SCOPED_TRACE(testing::Message() << "flipped at " << at);
        std::vector<uint8_t> bytes = whole.fBytes;
        ASSERT_LT(at, bytes.size());
        // XOR with a value other than 0 is certain to change the byte, here four of its bits.
        bytes[at] ^= 0x5A;
        const std::string path = folder.Write("CF0004.KVW", bytes);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        std::vector<uint16_t> samples(whole.fSamples.size(), 0);
        int32_t room = int32_t(samples.size());
        const int32_t read = document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr);
        const CXRect area(0, 0, whole.fRawWidth, whole.fRawHeight);
        // The rectangle covers the whole image, so on success it must equal the whole read sample
        // for sample, and on failure keep its fill of 7.
        std::vector<uint16_t> rect(size_t(area.Area()), 7);
        EXPECT_EQ(document.ReadCrop(rect.data(), area.GetWidth(), area, nullptr, nullptr, nullptr), read > 0);
        EXPECT_EQ(rect, read > 0 ? samples : std::vector<uint16_t>(rect.size(), 7));
    }
    // Takes out what the damaged files logged, so that it does not stay behind for a later test.
    TakeLogEntries();
}

TEST(RawImageFileRawData, OldLayoutSamplesComeInMachineOrderUnlessTheRecordSaysSwapped)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    constexpr int32_t kWidth = 6, kHeight = 4;
    // The seed 0x1100 lifts the values so that both bytes differ: the first sample is 2000 + 4352
    // = 6352 = 0x18D0, which reads 0xD018 when swapped. With equal bytes the two cases could not
    // be told apart.
    const std::vector<uint16_t> stored = Scene(kWidth, kHeight, 1, 0x1100);
    const std::vector<uint32_t> values(stored.begin(), stored.end());
    for (const bool big : {false, true})
        for (const bool version3 : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (big ? "MM" : "II") << (version3 ? ", capture record of version 3" : ""));
            const std::vector<uint8_t> record =
                version3 ? OldHostSourceRecord(big, kWidth, kHeight) : SourceRecord(big, 4, kWidth, kHeight, "1.0");
            const std::string path = folder.Write("old.vxf", OldLayoutFile(big, [&](CTiffEmitter& e, int32_t d) {
                                                      // The samples come before the source record to keep
                                                      // the tags in ascending order.
                                                      e.AddShorts(d, kRawData, values);
                                                      e.AddBytes(d, kTagSourceInfo, kTypeByte, record);
                                                  }));
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            // Without a raw header the document has to read the samples from the kRawData tag, the
            // way this test is about.
            ASSERT_EQ(document.GetRawHeader(), nullptr);
            ASSERT_NE(document.GetSourceInfo(), nullptr);
            ASSERT_NE(document.GetSourceInfo()->GetCaptureInfo(), nullptr);
            EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetInfoVersion(), version3 ? 3 : 15);
            // The record's version decides, not the file's byte order: version 3 means swapped in
            // II and MM files alike.
            EXPECT_EQ(document.IsRawDataSwapped(), version3);
            int32_t count = 0;
            document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
            ASSERT_EQ(count, kWidth * kHeight);
            // Two samples more than the image holds. The read must report the 24 samples it
            // delivered, not the 26 it had room for.
            std::vector<uint16_t> samples(size_t(count) + 2, 0);
            count = int32_t(samples.size());
            EXPECT_EQ(document.ReadRawData(samples.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr),
                      kWidth * kHeight);
            for (size_t i = 0; i < stored.size(); ++i)
                ASSERT_EQ(samples[i], version3 ? Swapped(stored[i]) : stored[i]) << "sample " << i;
        }
}

TEST(RawImageFileRawData, OldLayoutSamplesWrittenReadBackAndTheCallersBufferStaysAsGiven)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    constexpr int32_t kWidth = 6, kHeight = 4;
    const std::vector<uint16_t> scene = Scene(kWidth, kHeight, 1, 0x1100);
    for (const bool big : {false, true})
        for (const bool version3 : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (big ? "MM" : "II") << (version3 ? ", capture record of version 3" : ""));
            const std::vector<uint8_t> record =
                version3 ? OldHostSourceRecord(big, kWidth, kHeight) : SourceRecord(big, 4, kWidth, kHeight, "1.0");
            const std::string path = folder.Write("old.vxf", OldLayoutFile(big, [&](CTiffEmitter& e, int32_t d) {
                                                      e.AddBytes(d, kTagSourceInfo, kTypeByte, record);
                                                  }));
            // A separate copy is handed to the writer, so that a swap done in place in the
            // caller's buffer would show against the scene.
            std::vector<uint16_t> given = scene;
            {
                CRawImageFile document(CFileSpec(path.c_str()), true, 0);
                // Here 0 means success, unlike ReadRawData, where it means that nothing was read.
                // The file had no sample tag yet, so the call has to create it.
                EXPECT_EQ(document.WriteOldRawData(given.data(), uint32_t(given.size())), 0);
                EXPECT_EQ(given, scene);
            }
            // The first document is gone by now, so the samples come from the file and not from
            // anything it kept.
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            ASSERT_EQ(document.IsRawDataSwapped(), version3);
            std::vector<uint16_t> read(scene.size());
            int32_t count = int32_t(read.size());
            EXPECT_EQ(document.ReadRawData(read.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr),
                      kWidth * kHeight);
            EXPECT_EQ(read, scene);
            // Unless the record says swapped, the stored samples stand in the file's own order.
            std::vector<uint8_t> asBig, asLittle;
            for (const uint16_t v : scene) {
                asBig.insert(asBig.end(), {uint8_t(v >> 8), uint8_t(v)});
                asLittle.insert(asLittle.end(), {uint8_t(v), uint8_t(v >> 8)});
            }
            const std::vector<uint8_t> file = ReadBytes(path);
            const auto holds = [&](const std::vector<uint8_t>& run) {
                return std::search(file.begin(), file.end(), run.begin(), run.end()) != file.end();
            };
            // The condition is an exclusive or: MM unswapped and II swapped hold the high byte
            // first, MM swapped and II unswapped the low byte first. Sample 0x18D0 is stored as 18
            // D0 in the first two cases and as D0 18 in the others. This catches a writer and a
            // reader that make the same mistake.
            EXPECT_TRUE(holds(big != version3 ? asBig : asLittle));
        }

    // The tag's stream stays usable after the call: the document is left open for it.
    const std::string path =
        folder.Write("tag.vxf", OldLayoutFile(false, [&](CTiffEmitter& e, int32_t d) {
                         e.AddBytes(d, kTagSourceInfo, kTypeByte, SourceRecord(false, 4, kWidth, kHeight, "1.0"));
                     }));
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        // The tag is sized in samples, while the stream below counts bytes: 24 samples are 48
        // bytes. The bytes go out as they lie in memory, so the caller has to provide the order
        // the file expects.
        CStream* stream = document.CreateOldRawDataTag(uint32_t(scene.size()));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->WriteBytes(scene.data(), int32_t(scene.size() * 2)), 0);
        // Closing is the caller's part here, and it has to come after the last write to the
        // stream.
        document.Close();
    }
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    std::vector<uint16_t> read(scene.size());
    int32_t count = int32_t(read.size());
    EXPECT_EQ(document.ReadRawData(read.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), kWidth * kHeight);
    EXPECT_EQ(read, scene);
}

// ---- Rectangles ----

TEST(RawImageFileRawData, CropsComeFromTheKeptImageAndCopyNoMoreThanTheRectangle)
{
    CInstalledDebugManager<> manager;
    sVxf o;
    const std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, 1);
    // The document takes the stream over; the pointer is kept just to look at the read counter and
    // is valid as long as the document lives.
    auto* stream = new CCountingStream(false, WriteVxf(o, raw));
    CRawImageFile document(stream);   // takes the stream
    ASSERT_NE(document.GetRawHeader(), nullptr);

    // The first rectangle loads the whole image; those inside it never touch the stream.
    const CXRect first(3, 5, 11, 9);
    std::vector<uint16_t> out(size_t(first.Area()));
    ASSERT_TRUE(document.ReadCrop(out.data(), first.GetWidth(), first, nullptr, nullptr, nullptr));
    EXPECT_EQ(out, Crop(raw, o.fWidth, 1, first));
    const int reads = stream->fReads;
    EXPECT_GT(reads, 0);
    // This rectangle ends at the image's right and bottom edges, 48 and 40, so it also tries the
    // last row and column of the kept image.
    const CXRect inside(20, 30, 48, 40);
    out.assign(size_t(inside.Area()), 0);
    ASSERT_TRUE(document.ReadCrop(out.data(), inside.GetWidth(), inside, nullptr, nullptr, nullptr));
    EXPECT_EQ(out, Crop(raw, o.fWidth, 1, inside));
    EXPECT_EQ(stream->fReads, reads);

    // A kept block that does not cover the rectangle is replaced by the whole image.
    CRawTiffBuffer* block = document.GetRawHeader()->FindBuffer(kRawIfd, kStripOffsets);
    ASSERT_NE(block, nullptr);
    // Telling the kept block that it covers just 8 x 8 pixels imitates a partial load. The
    // rectangle from (20, 30) lies outside it, so the document has to go back to the stream, and
    // the counter must rise.
    block->SetRect(CXRect(0, 0, 8, 8));
    ASSERT_TRUE(document.ReadCrop(out.data(), inside.GetWidth(), inside, nullptr, nullptr, nullptr));
    EXPECT_EQ(out, Crop(raw, o.fWidth, 1, inside));
    EXPECT_GT(stream->fReads, reads);

    // A destination row longer than the rectangle gets the rectangle's samples and no more, on
    // the last row of the image too.
    const CXRect corner(44, 36, 48, 40);
    // The second argument of ReadCrop is the destination's row length in samples, here 10 for a
    // rectangle 4 wide. Six samples at the end of each row must keep the value 7, including those
    // after the last row.
    constexpr int32_t kRow = 10;
    std::vector<uint16_t> wide(size_t(kRow) * corner.GetHeight(), 7);
    ASSERT_TRUE(document.ReadCrop(wide.data(), kRow, corner, nullptr, nullptr, nullptr));
    for (int32_t y = 0; y < corner.GetHeight(); ++y)
        for (int32_t x = 0; x < kRow; ++x)
            ASSERT_EQ(wide[size_t(y) * kRow + x],
                      x < corner.GetWidth() ? raw[size_t(corner.fTop + y) * o.fWidth + corner.fLeft + x] : 7)
                << x << "," << y;
    // A shorter destination row takes its length.
    std::vector<uint16_t> narrow(size_t(2) * corner.GetHeight());
    ASSERT_TRUE(document.ReadCrop(narrow.data(), 2, corner, nullptr, nullptr, nullptr));
    // With rows of two samples, index 2 is the start of the second row. It must hold the image's
    // sample at row 37, column 44, index 37 x 48 + 44 = 1820, which shows that the source still
    // advances by whole image rows.
    EXPECT_EQ(narrow[2], raw[size_t(corner.fTop + 1) * o.fWidth + corner.fLeft]);

    // A rectangle reaching outside the raw image is refused.
    EXPECT_FALSE(document.ReadCrop(out.data(), 8, CXRect(44, 36, 49, 40), nullptr, nullptr, nullptr));
}

// Rectangles large enough to be copied on several threads, whole and partial, into rows as long
// as theirs or longer: each row holds the stored samples, and what lies beyond the rectangle in
// a longer row stays as it was.
TEST(RawImageFileRawData, LargeCropsHoldTheStoredSamplesInEveryRow)
{
    CInstalledDebugManager<> manager;
    sVxf o;
    o.fWidth = 1536;
    o.fHeight = 1408;
    const std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, 1);
    for (const eStrips strips : {eStrips::kLossless, eStrips::kPlain}) {
        o.fStrips = strips;
        // One document serves all the rectangles of a layout, so the later ones are copied from
        // the image that the first one loaded.
        CRawImageFile document(new CCountingStream(false, WriteVxf(o, raw)));
        const struct {
            CXRect fRect;
            // Samples by which a destination row is longer than the rectangle; 0 means that the
            // rows touch.
            int32_t fPad;
        } cases[] = {
            {CXRect(0, 0, 1536, 1408), 0}, {CXRect(0, 0, 1536, 1408), 6}, {CXRect(37, 101, 1500, 1400), 0},
            {CXRect(37, 101, 1500, 1400), 9}, {CXRect(2, 700, 1536, 1408), 3},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (strips == eStrips::kPlain ? "plain " : "lossless ") << c.fRect.fLeft
                                            << "," << c.fRect.fTop << " pad " << c.fPad);
            const int32_t row = c.fRect.GetWidth() + c.fPad;
            std::vector<uint16_t> out(size_t(row) * c.fRect.GetHeight(), 0x5A5A);
            ASSERT_TRUE(document.ReadCrop(out.data(), row, c.fRect, nullptr, nullptr, nullptr));
            const std::vector<uint16_t> expected = Crop(raw, o.fWidth, 1, c.fRect);
            for (int32_t y = 0; y < c.fRect.GetHeight(); ++y) {
                // The offset is widened before the multiplication, and the row step includes the
                // pad, while the expected samples further down are packed at the rectangle's own
                // width.
                const auto got = out.begin() + std::ptrdiff_t(y) * row;
                ASSERT_TRUE(std::equal(got, got + c.fRect.GetWidth(),
                                       expected.begin() + std::ptrdiff_t(y) * c.fRect.GetWidth()))
                    << "row " << y;
                ASSERT_TRUE(std::all_of(got + c.fRect.GetWidth(), got + row, [](uint16_t v) { return v == 0x5A5A; }))
                    << "row " << y;
            }
        }
        EXPECT_TRUE(document.HoldsDecodedRaw());
    }
}

TEST(RawImageFileRawData, SeveralPlanesAreDroppedAfterEachCropAndTheSeamFlagFollowsTheSensor)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    {
        SCOPED_TRACE("four planes");
        sVxf o;
        o.fSamples = 4;
        o.fStrips = eStrips::kPlain;
        const std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, 4);
        const std::string path = folder.Write("four.vxf", WriteVxf(o, raw));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        const CXRect rect(1, 2, 5, 6);
        std::vector<uint16_t> out(size_t(rect.Area()) * 4);
        // The row length is given in samples, so four planes make it 4 x 4 = 16 for a rectangle 4
        // pixels wide, and the destination holds 64 samples.
        ASSERT_TRUE(document.ReadCrop(out.data(), rect.GetWidth() * 4, rect, nullptr, nullptr, nullptr));
        EXPECT_EQ(out, Crop(raw, o.fWidth, 4, rect));
        // Unlike a single-plane image, this one is not kept, so each further crop has to load it
        // again.
        EXPECT_EQ(document.GetRawHeader()->FindBuffer(kRawIfd, kStripOffsets), nullptr);
    }
    // Sensor 6 is not stitched, sensor 9 is. The same file is written for both, so a difference in
    // the log comes from the sensor type alone.
    for (const int32_t ccd : {6, 9}) {
        SCOPED_TRACE(testing::Message() << "seam flag on sensor " << ccd);
        sVxf o;
        o.fCCDType = ccd;
        o.fSourceRecord = true;
        const std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, 1);
        const std::string path = folder.Write("seam.vxf", WriteVxf(o, raw));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        const CXRect rect(0, 0, 6, 6);
        std::vector<uint16_t> out(size_t(rect.Area()));
        // The flag goes in as a request to correct the seam and comes back as the outcome, so it
        // must start as true for this test to mean anything.
        bool seam = true;
        TakeLogEntries();
        ASSERT_TRUE(document.ReadCrop(out.data(), 6, rect, nullptr, nullptr, &seam));
        EXPECT_EQ(out, Crop(raw, o.fWidth, 1, rect));
        // Not stitched: nothing to correct. Stitched: an image this narrow has no room for the
        // seam's window, so it is measured, found outside and left as it is.
        EXPECT_TRUE(seam);
        const auto log = TakeLogEntries();
        EXPECT_FALSE(LogHas(log, "Warning! ConditionallyApply failed correcting stitch in ReadCrop()"));
        EXPECT_EQ(LogHas(log, "Stitch Outside image"), ccd != 6);
        // The stitch interface must not hold on to the document once the crop is done.
        EXPECT_EQ(document.GetStitchInterface().fRawImageFile, nullptr);
        EXPECT_FALSE(document.SeamLessCollectData());   // no stitch row on either sensor
    }
}

// ---- Seam recipes ----

TEST(RawImageFileRawData, StitchAndSplitRecipesOfStitchedSensors)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sVxf o;
    o.fCCDType = 9;
    o.fSourceRecord = true;
    const std::string path = folder.Write("stitched.vxf", WriteVxf(o, Scene(o.fWidth, o.fHeight, 1)));
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CRawTiffHeader& header = *document.GetRawHeader();

    sStitchRecipe recipe;
    recipe.stitchStrategy = 2;
    // Order 1 uses the first two coefficients. The 9 stands above the order and has to come back
    // as 0, which shows that unused coefficients are dropped.
    recipe.poly = {1, {0.5, -0.25, 9}};
    ASSERT_TRUE(document.SetStitchRecipe(recipe));
    EXPECT_EQ(header.FindTag(kMakerNoteIfd, kStitchStrategyMaker)->fCount, 4u);
    sStitchRecipe read;
    EXPECT_TRUE(document.GetStitchRecipe(read));
    EXPECT_EQ(read.stitchStrategy, 2);
    EXPECT_EQ(read.poly.order, 1);
    EXPECT_DOUBLE_EQ(read.poly.coefficients[0], 0.5);
    EXPECT_DOUBLE_EQ(read.poly.coefficients[1], -0.25);
    EXPECT_EQ(read.poly.coefficients[2], 0.0);
    recipe.stitchStrategy = 1;
    // The values live in a temporary list that lasts to the end of this statement; they have to be
    // copied here and no pointer to them may be kept.
    std::copy_n(std::initializer_list<double>{1.5, -2, 3.25, 0}.begin(), 4, recipe.offsets);
    ASSERT_TRUE(document.SetStitchRecipe(recipe));
    EXPECT_TRUE(document.GetStitchRecipe(read));
    EXPECT_EQ(read.stitchStrategy, 1);
    EXPECT_DOUBLE_EQ(read.offsets[2], 3.25);

    sSplitRecipe split;
    split.splitStrategy[0] = 2;
    split.splitStrategy[1] = 0;
    split.splitStrategy[2] = FORCE_RE_DETECTION;
    // The orders run 0, 1, 2, 0, so one section tries each order, while the same three
    // coefficients are offered every time.
    for (int32_t k = 0; k < 4; ++k)
        split.poly[0][k] = {uint8_t(k % 3), {1.0 + k, 0.5, 0.125}};
    ASSERT_TRUE(document.SetSplitRecipe(split));
    // Three sections of 17 values: a strategy followed by four polynomials, each with its order
    // and three coefficients, 3 x (1 + 4 x 4) = 51.
    EXPECT_EQ(header.FindTag(kMakerNoteIfd, kSplitStrategyMaker)->fCount, 51u);
    sSplitRecipe back;
    // The answer is false as soon as a section asks for detection, yet the recipe is filled in and
    // the other sections can be read.
    EXPECT_FALSE(document.GetSplitRecipe(&back));   // the third section is to be detected again
    EXPECT_EQ(back.splitStrategy[0], 2);
    EXPECT_EQ(back.splitStrategy[1], 0);
    EXPECT_EQ(back.splitStrategy[2], FORCE_RE_DETECTION);
    EXPECT_EQ(back.poly[0][1].order, 1);
    EXPECT_DOUBLE_EQ(back.poly[0][1].coefficients[1], 0.5);
    EXPECT_EQ(back.poly[0][1].coefficients[2], 0.0);   // above the order
    EXPECT_EQ(back.poly[0][2].order, 2);
    EXPECT_DOUBLE_EQ(back.poly[0][2].coefficients[2], 0.125);
    // A section of strategy 0 has no polynomials; they come back with order 255 instead of a
    // usable one.
    EXPECT_EQ(back.poly[1][0].order, 255);
    EXPECT_FALSE(document.GetSplitRecipe(nullptr));

    const struct {
        const char* fWhat;
        std::vector<double> fValues;
        bool fAnswer;
        bool fWarned;
    } tags[] = {
        {"25, 25, 25", {25, 25, 25}, false, false},
        {"40 values", std::vector<double>(40, 0.0), true, true},
    };
    for (const auto& t : tags) {
        SCOPED_TRACE(t.fWhat);
        ASSERT_TRUE(header.SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, t.fValues.data(),
                                             uint32_t(t.fValues.size()), kTiffTypeChoose));
        TakeLogEntries();
        EXPECT_EQ(document.GetSplitRecipe(&back), t.fAnswer);
        EXPECT_EQ(back.splitStrategy[0], t.fWarned ? 0 : FORCE_RE_DETECTION);
        EXPECT_EQ(LogHas(TakeLogEntries(), "Warning! GetSplitRecipe(): splitLen=51 srLen=40"), t.fWarned);
    }

    // A sensor without a seam answers strategy 0 whatever the tags hold.
    CRawCaptureInfo other(*document.GetSourceInfo()->GetCaptureInfo());
    other.fCCDType = 6;
    const double garbage[2] = {2, 7};
    ASSERT_TRUE(header.SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, garbage, 2, kTiffTypeChoose));
    EXPECT_TRUE(document.GetStitchRecipe(read, &other));
    EXPECT_EQ(read.stitchStrategy, 0);
    EXPECT_TRUE(document.GetSplitRecipe(&back, &other));
    EXPECT_EQ(back.splitStrategy[1], 0);
    // Without a raw header nothing can be read: detect again.
    CRawImageFile empty(CFileSpec(folder.Path("none.vxf").c_str()), true, 0);
    // The recipe still holds strategy 0 from the call above, so the check after this one shows
    // that a failed read overwrites it.
    EXPECT_FALSE(empty.GetStitchRecipe(read));
    EXPECT_EQ(read.stitchStrategy, FORCE_RE_DETECTION);
    EXPECT_FALSE(empty.SetStitchRecipe(recipe));
}

TEST(RawImageFileRawData, SplitRecipesOfHostsBefore270WithSmallFractionsAreDetectedAgain)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    for (const char* host : {"2.6.5", "2.7.0", "2.6.5.9"}) {
        SCOPED_TRACE(host);
        sVxf o;
        o.fCCDType = 9;
        o.fSourceRecord = true;
        // The version under test stands in the source record; the maker note keeps 3.0.0, so the
        // guard cannot be taking it from there.
        o.fSourceHost = host;
        const std::string path = folder.Write("old-host.vxf", WriteVxf(o, Scene(o.fWidth, o.fHeight, 1)));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // Section 0 of strategy 1 with reals stored over 10000; one coefficient stored as 3/2.
        std::vector<uint32_t> pairs;
        // Entry i sits at positions 2i (numerator) and 2i + 1 (denominator). Index 0, 17 and 34
        // are the strategies, 1, 0 and 0. Within section 0 the indexes 1, 5, 9 and 13 are the
        // orders, set to 1, and the rest are coefficients, set to 2.
        for (uint32_t i = 0; i < 51; ++i) {
            const uint32_t value = i == 0 ? 1 : (i % 17 == 0 ? 0 : (i < 17 ? (i % 4 == 1 ? 1 : 2) : 0));
            pairs.push_back(value * 10000);
            pairs.push_back(10000);
        }
        // Entry 3 is coefficient 1 of the first polynomial. Stored as 3 over 2 it reads 1.5, the
        // value checked below for the hosts whose recipe is accepted.
        pairs[2 * 3] = 3;
        pairs[2 * 3 + 1] = 2;
        void* data = CRawTiffTag::NewData(pairs.size() * 4);
        std::memcpy(data, pairs.data(), pairs.size() * 4);
        // The length is in bytes: 102 numbers of 4 bytes are 408, which makes 51 rationals of 8
        // bytes.
        ASSERT_TRUE(document.GetRawHeader()->SetTagData(kMakerNoteIfd, kSplitStrategyMaker, data,
                                                        uint32_t(pairs.size() * 4), true, kTypeRational));
        sSplitRecipe recipe;
        TakeLogEntries();
        const bool answer = document.GetSplitRecipe(&recipe);
        EXPECT_FALSE(LogHas(TakeLogEntries(), "Warning! GetSplitRecipe()"));
        // Only texts with one or two dots name a version the guard knows.
        if (std::string(host) == "2.6.5") {
            EXPECT_FALSE(answer);
            for (const uint8_t strategy : recipe.splitStrategy)
                EXPECT_EQ(strategy, FORCE_RE_DETECTION);
        } else {
            EXPECT_TRUE(answer);
            EXPECT_EQ(recipe.splitStrategy[0], 1);
            EXPECT_EQ(recipe.poly[0][0].order, 1);
            EXPECT_DOUBLE_EQ(recipe.poly[0][0].coefficients[1], 1.5);
            EXPECT_EQ(recipe.splitStrategy[1], 0);
        }
    }
}

// ---- The column recheck of host 1.2x ----

namespace {
// A back calibration block with a defective-column list of `count` entries (column 30 of
// kind 0 first).
std::vector<uint8_t> CalibrationBlock(int32_t backSerial, uint16_t count)
{
    constexpr uint32_t kListAt = 440;
    // The list starts with a 16-bit count, followed by 8 bytes per entry: 440 + 2 + 8 = 450 bytes
    // for one column, 2042 for 200. Fields not set below stay 0.
    std::vector<uint8_t> block(kListAt + 2 + size_t(count) * 8, 0);
    // Both helpers write the low byte first, whatever the machine's order; put32 is two put16
    // calls, low half first.
    const auto put16 = [&](uint32_t at, uint32_t v) { block[at] = uint8_t(v), block[at + 1] = uint8_t(v >> 8); };
    const auto put32 = [&](uint32_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    std::memcpy(block.data(), "GAIN", 4);
    put32(4, uint32_t(block.size()));
    put32(12, uint32_t(backSerial));
    put16(32, 30);
    put16(34, 2012);
    // The list is found through this offset, so moving kListAt changes both the pointer and the
    // place written to.
    put32(108, kListAt);
    put16(kListAt, count);
    for (uint32_t i = 0; i < count; ++i) {
        // The columns repeat as 30, 32, 34, 36. A long list therefore names just four different
        // columns, and its length is what sets that case apart.
        put16(kListAt + 2 + 8 * i, 30 + 2 * (i % 4));
        put16(kListAt + 4 + 8 * i, 0);
    }
    return block;
}
}   // namespace

TEST(RawImageFileRawData, Host12xFilesGetTheirListedColumnsRepairedOnce)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sVxf o;
    o.fWidth = 64;
    o.fHeight = 48;
    o.fStrips = eStrips::kPlain;
    o.fHost = "1.2x";
    // Bits 27 and 13: the samples are corrected already, and together with host 1.2x and capture
    // source 2 the file qualifies for the recheck. The table at the end of this test changes these
    // conditions.
    o.fFlags = 0x08002000;
    o.fCaptureSource = 2;
    std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, 1);
    // Raising column 30 by 4000 in each row gives the repair a clear defect to remove, at the
    // column that the calibration block lists first.
    for (int32_t y = 0; y < o.fHeight; ++y)
        raw[size_t(y) * o.fWidth + 30] += 4000;   // a bright column
    const struct {
        const char* fWhat;
        int32_t fSerial;
        uint16_t fCount;
        bool fRepaired;
    } cases[] = {
        {"listed", 0x1234, 1, true},
        {"a list of 200", 0x1234, 200, false},
        {"another back's block", 0x4321, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string path = folder.Write("old12.vxf", WriteVxf(o, raw));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // True for all three cases: the question is decided from the file, before any calibration
        // block has been seen.
        EXPECT_TRUE(document.NeedsColumnRecheck());
        const std::vector<uint8_t> block = CalibrationBlock(c.fSerial, c.fCount);
        std::vector<uint16_t> samples(raw.size());
        int32_t count = int32_t(samples.size());
        bool changed = false;
        // The calibration block goes in beside the destination, and `changed` reports whether
        // samples were altered. The number of samples returned is the same with or without a
        // repair.
        ASSERT_EQ(document.ReadRawData(samples.data(), count, 0, true, nullptr, block.data(), &changed, nullptr),
                  int32_t(raw.size()));
        EXPECT_EQ(changed, c.fRepaired);
        const CRawTiffTag* stored = document.GetRawHeader()->FindTag(kMakerNoteIfd, kCorrectionDataMaker);
        // The block is stored in the maker note only when it led to a repair; a refused one must
        // leave no trace in the header.
        EXPECT_EQ(stored != nullptr, c.fRepaired);
        const uint16_t middle = samples[size_t(24) * o.fWidth + 30];
        if (c.fRepaired) {
            // At row 24 the scene has 2000 + 390 + 168 + 4 = 2562, raised to 6562. The repaired
            // sample must be below 4562, so it has to come from its neighbours without being tied
            // to an exact value.
            EXPECT_LT(middle, raw[size_t(24) * o.fWidth + 30] - 2000);
            EXPECT_EQ(stored->fCount, block.size());
            // The edge rows are left, and so is every other column.
            EXPECT_EQ(samples[size_t(5) * o.fWidth + 30], raw[size_t(5) * o.fWidth + 30]);
            EXPECT_EQ(samples[size_t(24) * o.fWidth + 40], raw[size_t(24) * o.fWidth + 40]);
            // The stored block is used from now on; nothing changes twice.
            changed = false;
            count = int32_t(samples.size());
            // No block is passed this time, so the one stored by the first read is all the
            // document has. The repaired sample must come out the same again.
            document.ReadRawData(samples.data(), count, 0, true, nullptr, nullptr, &changed, nullptr);
            EXPECT_FALSE(changed);
            EXPECT_EQ(samples[size_t(24) * o.fWidth + 30], middle);
        } else {
            EXPECT_EQ(samples, raw);
        }
    }
    // Files that must not be rechecked: another spelling of the host, bit 29 set as well, capture
    // source 1, and host 1.3 with bit 28. The first three each depart from the accepted file in
    // one respect.
    for (const auto& [host, flags, source] : {std::tuple{"1.2.1", 0x08000000, 2}, std::tuple{"1.2x", 0x28000000, 2},
                                              std::tuple{"1.2x", 0x08000000, 1}, std::tuple{"1.3", 0x10000000, 2}}) {
        SCOPED_TRACE(testing::Message() << host << " " << flags << " " << source);
        o.fHost = host;
        o.fFlags = uint64_t(flags) | 0x2000;
        o.fCaptureSource = source;
        const std::string path = folder.Write("other.vxf", WriteVxf(o, raw));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        EXPECT_FALSE(document.NeedsColumnRecheck());
    }
}

// ---- Six-shot tables ----

TEST(RawImageFileRawData, SixShotTablesAreWrittenWhenTheyHoldSomething)
{
    CInstalledDebugManager<> manager;
    const int32_t hs[3] = {1, -2, 3};
    const int32_t columns[2] = {10, 20};
    const int16_t blemishes[4] = {1, 2, -3, 4};
    const int16_t blacks[2] = {5, 6};
    const int16_t positions[2] = {-1, 1};
    std::vector<uint16_t> samples(size_t(8) * 6 * 6, 3);
    {
        auto* header = new CRawTiffHeader;
        // The header starts out with 16 x 12 and a crop of its own; SetSixShotBuffer has to
        // replace the size with that of the buffer and convert the crop.
        ASSERT_TRUE(CRawImageFileData::SetRawSize(header, 16, 12));
        ASSERT_TRUE(header->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 6, kTiffTypeChoose));
        ASSERT_TRUE(CRawImageFileData::SetRawCrop(header, CXRect(1, 2, 7, 5)));
        CRawImageFile document(header, "/nowhere/six.vxf", 0);
        TakeLogEntries();
        // The hs table is given with count 0: that is logged and its tag left out, while the other
        // tables are still written and the call succeeds.
        ASSERT_TRUE(document.SetSixShotBuffer(samples.data(), 8, 6, 6, hs, 0, columns, 2, blemishes, 4, blacks, 2,
                                              positions, 2));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::SetSixShotBuffer() hsMultiCnt=0"));
        EXPECT_EQ(header->FindTag(kMakerNoteIfd, kMultiHsMaker), nullptr);
        uint32_t count = 0;
        std::unique_ptr<int32_t[]> readColumns(CRawImageFileData::GetMultiShotColumns(header, count));
        // Count is reused for each table and checked first, because the lines after it index into
        // the returned array.
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(readColumns[1], 20);
        std::unique_ptr<int16_t[]> readBlemishes(CRawImageFileData::GetBlemishList(header, count));
        ASSERT_EQ(count, 4u);
        EXPECT_EQ(readBlemishes[2], -3);
        std::unique_ptr<int16_t[]> readPositions(CRawImageFileData::GetMultiShotPositions(header, count));
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(readPositions[0], -1);
        CXPoint size;
        ASSERT_TRUE(document.GetRawSize(size));
        EXPECT_EQ(size, CXPoint(8, 6));
        CXRect crop;
        ASSERT_TRUE(CRawImageFileData::GetRawCrop(header, crop));
        // Each edge of the crop is doubled: (1, 2, 7, 5) becomes (2, 4, 14, 10).
        EXPECT_EQ(crop, CXRect(2, 4, 14, 10));
        const CRawTiffBuffer* block = header->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(block, nullptr);
        // The header points at the caller's samples and makes no copy, so the vector has to
        // outlive the document; that is why it is declared outside this block.
        EXPECT_EQ(block->GetData(), samples.data());   // borrowed
        EXPECT_EQ(block->GetSamples(), 6);
    }
    {
        auto* header = new CRawTiffHeader;
        // This header gets a size but no crop. The call needs one to convert, so it fails and logs
        // the reason.
        ASSERT_TRUE(CRawImageFileData::SetRawSize(header, 16, 12));
        CRawImageFile document(header, "/nowhere/six.vxf", 0);
        TakeLogEntries();
        EXPECT_FALSE(document.SetSixShotBuffer(samples.data(), 8, 6, 6, hs, 3, columns, 2, blemishes, 4, blacks, 2,
                                               positions, 2));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFileData::GetRawCrop() failed"));
    }
}

// ---- The burn-out bitmap ----

TEST(RawImageFileRawData, BurnoutBitmapsRoundTripAndOldTagsAreBounded)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    CBitMap32Buffer bitmap(70, 9);
    // The pixels are picked for their places in the 32-bit words: the first bit, the last pixel of
    // a row that ends inside a word, one just past a word's edge and two neighbours.
    for (const auto& [x, y] : {std::pair{0, 0}, {33, 2}, {69, 8}, {40, 5}, {41, 5}})
        bitmap.SetPixel(x, y);
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        sVxf o;
        o.fBig = big;
        const std::string path = folder.Write("burn.vxf", WriteVxf(o, Scene(o.fWidth, o.fHeight, 1)));
        {
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            // A rectangle 40 wide needs two words per row, so three rows take six. The fill of -1
            // has every bit set, which shows that a failed read clears the words instead of
            // leaving them.
            std::vector<int32_t> words(6, -1);
            EXPECT_FALSE(document.ReadBurnoutBits(words.data(), 2, CXRect(0, 0, 40, 3)));
            EXPECT_EQ(words, std::vector<int32_t>(6, 0));
            EXPECT_EQ(document.WriteBurnoutBuffer(nullptr), -1);
            EXPECT_EQ(document.WriteBurnoutBuffer(&bitmap), 0);
        }
        // A second document, so that the bitmap has to come from the file.
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // Given no target, the call creates the bitmap and the caller has to delete it. The older
        // tag further down does not allow this.
        std::unique_ptr<CBitMap32Buffer> read(document.ReadBurnoutBuffer(nullptr));
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->Width(), 70);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 70; ++x)
                ASSERT_EQ(read->GetPixel(x, y), bitmap.GetPixel(x, y)) << x << "," << y;
        // The rectangle's bits, its left column first.
        const CXRect rect(33, 2, 70, 9);
        std::vector<int32_t> words(size_t(2) * rect.GetHeight(), -1);
        ASSERT_TRUE(document.ReadBurnoutBits(words.data(), 2, rect));
        for (int32_t y = 0; y < rect.GetHeight(); ++y)
            for (int32_t x = 0; x < 64; ++x) {
                // The leftmost pixel is the highest bit of the first word. Pixel (40, 5) is column
                // 7, row 3 of the rectangle: word 3 x 2 + 0, shifted right by 31 - 7 = 24.
                const bool set = (uint32_t(words[size_t(y) * 2 + x / 32]) >> (31 - x % 32)) & 1;
                // The edge is tested first, so GetPixel is not asked for a column beyond the
                // bitmap.
                ASSERT_EQ(set, rect.fLeft + x < rect.fRight && bitmap.GetPixel(rect.fLeft + x, rect.fTop + y))
                    << x << "," << y;
            }
    }

    // The older tag: bare words in the file's order, as many as both hold.
    const struct {
        const char* fWhat;
        uint32_t fTagWords;
    } old[] = {{"tag longer than the bitmap", 40}, {"tag shorter than the bitmap", 5}};
    for (const auto& c : old) {
        SCOPED_TRACE(c.fWhat);
        // Each word has a single bit that moves right by one from word to word, so a word in the
        // wrong place or with its bytes in the wrong order does not match.
        std::vector<uint32_t> words(c.fTagWords);
        for (uint32_t i = 0; i < words.size(); ++i)
            words[i] = 0x80000000u >> (i % 32);
        const std::string path =
            folder.Write("oldburn.vxf",
                         OldLayoutFile(true, [&](CTiffEmitter& e, int32_t d) { e.AddLongs(d, kBurnOutData, words); }));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CBitMap32Buffer target(64, 8);   // 16 words
        // The answer is the caller's own bitmap, so it must not be deleted through the returned
        // pointer.
        EXPECT_EQ(document.ReadBurnoutBuffer(&target), &target);
        int32_t count = 0;
        const int32_t* data = target.GetData(&count);
        ASSERT_EQ(count, 16);
        // With 40 words in the tag the first 16 are taken and the rest ignored; with 5 the
        // remaining 11 words must be 0.
        for (int32_t i = 0; i < count; ++i)
            EXPECT_EQ(uint32_t(data[i]), uint32_t(i) < c.fTagWords ? 0x80000000u >> (i % 32) : 0u) << i;
        TakeLogEntries();
        // The older tag holds bare words without a width or height, so there is nothing to size a
        // new bitmap by.
        EXPECT_EQ(document.ReadBurnoutBuffer(nullptr), nullptr);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Reading old format burnout buffer requires preallocated object!"));
    }
}

namespace {

// A file stream whose reads wait a little, so that a decoder behind them catches up and waits
// too, and whose reads from `failFrom` on come up short.
class CSlowStream : public CMemoryFileStream {
public:
    CSlowStream(bool big, std::vector<uint8_t> bytes, uint32_t failFrom)
        : CMemoryFileStream(big, std::move(bytes)), fFailFrom(failFrom)
    {
    }
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        // The delay is per call, so reading in small pieces gives the decoder many chances to run
        // out of bytes and wait.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint32_t position = GetPosition();
        // The sum is made in 64 bits so that it cannot wrap around, and a negative count adds
        // nothing. A limit of UINT32_MAX therefore leaves reads of these files whole.
        if (uint64_t(position) + uint32_t(std::max(count, 0)) > fFailFrom) {
            // A read that crosses the limit delivers what lies before it: from position 90 with a
            // limit of 100, a request for 20 bytes returns 10. From the limit on it returns 0.
            const int32_t part = position < fFailFrom ? int32_t(fFailFrom - position) : 0;
            CMemoryFileStream::ReadBytes(destination, part);
            return part;
        }
        return CMemoryFileStream::ReadBytes(destination, count);
    }

private:
    // File offset of the first byte that can no longer be read.
    uint32_t fFailFrom;
};

// Reads the raw samples of a VXF's bytes with lossless strips read in pieces of `piece` bytes
// (0: the usual size); empty when the read fails, which must also free the buffer.
std::vector<uint16_t> ReadRawInPieces(const std::vector<uint8_t>& bytes, bool big, uint32_t piece, uint32_t failFrom)
{
    // The header is read through an ordinary stream, so a limit on the other one can affect just
    // the reading of the samples.
    CMemoryFileStream stream(big, bytes);
    CRawTiffHeader header;
    EXPECT_TRUE(header.Read(stream, false));
    CSlowStream failing(big, bytes, failFrom);
    // The piece size is shared by all documents. It is set back to 0 right after the read, before
    // any check, so that later reads use the usual size again.
    CRawImageFileData::SetLosslessReadPieceForTesting(piece);
    uint16_t* buffer = nullptr;
    CXPoint size;
    // Starts at -1, which is neither of the expected answers, so a call that does not set it is
    // noticed too. A failed read must report 1, a successful one 0.
    int32_t freed = -1;
    const bool read = CRawImageFileData::ReadRaw(&header, &failing, &buffer, size, 0, nullptr, nullptr, &freed);
    CRawImageFileData::SetLosslessReadPieceForTesting(0);
    // Takes the buffer over before the checks, so it is freed on each way out; on failure the
    // pointer is null and nothing happens.
    const std::unique_ptr<uint16_t[]> owned(buffer);
    EXPECT_EQ(freed, read ? 0 : 1);
    if (!read) {
        EXPECT_EQ(buffer, nullptr);
        return {};
    }
    // Width times height is the full sample count for one plane, which is what the files read
    // through here have.
    return std::vector<uint16_t>(buffer, buffer + size_t(size.fX) * size.fY);
}

}   // namespace

// A lossless strip read in pieces while it decodes gives the samples of the strip read whole;
// a read that comes up short on the way fails the load as a whole read does, without waiting
// for bytes that never come.
TEST(RawImageFileRawData, LosslessStripDecodedWhileItIsRead)
{
    CInstalledDebugManager<> manager;
    sVxf o;
    o.fWidth = 1600;
    o.fHeight = 1000;
    std::vector<uint16_t> raw = Scene(o.fWidth, o.fHeight, 1);
    // A fixed starting value makes the noise the same in each run, so the strip's length and the
    // failure offsets repeat.
    uint32_t noise = 12345;
    for (uint16_t& value : raw) {
        noise = noise * 1103515245u + 12345u;
        value = uint16_t(value + (noise >> 20));         // 12 bits of noise: a strip of megabytes
    }
    const std::vector<uint8_t> bytes = WriteVxf(o, raw);
    CMemoryFileStream stream(false, bytes);
    CRawTiffHeader header;
    ASSERT_TRUE(header.Read(stream, false));
    uint32_t offset = 0, byteCount = 0;
    // Gives the strip's place in the file. The failure offsets are counted from it, and the piece
    // of byteCount - 1 depends on its length.
    ASSERT_TRUE(CRawImageFileData::GetRawDataLocation(&header, offset, &byteCount));
    ASSERT_GT(byteCount, 2u << 20);                       // twice the decoder's margin and more
    ASSERT_LT(byteCount, 4u << 20);                       // read whole at the usual piece size

    EXPECT_EQ(ReadRawInPieces(bytes, false, 0, UINT32_MAX), raw);
    // The last size leaves a second piece of a single byte; 1000 does not line up with any power
    // of two.
    for (const uint32_t piece : {64u << 10, 1000u, byteCount - 1}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        EXPECT_EQ(ReadRawInPieces(bytes, false, piece, UINT32_MAX), raw);
    }
    // The read breaks off almost at once, halfway, or one byte before the end. Even with that
    // single byte missing the load must fail and return no samples, both with the usual piece size
    // and with small pieces.
    for (const uint32_t failAt : {offset + 10, offset + byteCount / 2, offset + byteCount - 1}) {
        SCOPED_TRACE(testing::Message() << "read failing " << failAt - offset << " bytes in");
        EXPECT_TRUE(ReadRawInPieces(bytes, false, 0, failAt).empty());
        EXPECT_TRUE(ReadRawInPieces(bytes, false, 64u << 10, failAt).empty());
    }
}
