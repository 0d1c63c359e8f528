// Image records of the camera's storage turned into raw headers (read back by tiffdump and
// exiftool), records filled from capture headers, the preview and thumbnail writes of the
// transfer, its preview read of a DNG or KVW file of the storage, and damaged input to all of it.
#include "ExternalTools.h"
#include "X12RawHeaderCaptures.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraProxyDirect.h"
#include "UCameraUtility.h"
#include "UCaptureHeader.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "UDateTime.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"
#include "UX12Transfer.h"
#include "UX12_ImageData.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Stored image records ----

struct sRecordValues {
    // Kind 2 is what a preview becomes once it has been developed, so records with this default
    // hand out the stored preview bytes unchanged. The rotation test relies on that when it
    // compares against the raw block.
    uint8_t fKind = 2;
    // Negative angles are allowed: StoredRecord adds 360 before scaling, so -30 is stored as 330 *
    // 64 = 21120.
    int32_t fRotation = 0;          // degrees, stored x 64 (unsigned)
    uint8_t fBackModel = 9;
    uint16_t fFirmware0 = 20;
    uint32_t fBackSerial = 0x1234;  // thousands digit 1
    uint16_t fPreviewWidth = 6;
    uint16_t fPreviewHeight = 4;
    uint32_t fImageId = 0x00ABCDEF;
    uint16_t fHeight = 48, fBottom = 43;   // a series-3 back's area loses 510 rows at each edge
};

// The offset has to be even because StoredRecord swaps the bytes in pairs up to exactly this
// length.
constexpr uint32_t kPreviewAt = 312;   // behind two empty variable blocks of a version-1 record
constexpr uint16_t kRecordWidth = 64;
// The edges are unequal on purpose, so that a header that mixed up left and top, or kept an edge
// where a size belongs, fails. The expected crop is origin 2 3 and width 62 - 2 = 60.
constexpr uint16_t kLeft = 2, kTop = 3, kRight = 62;
constexpr int32_t kBodyType = 100;

// A record block as the back stores it: logical little-endian fields with the bytes swapped in
// pairs, then the preview bytes as they are.
std::vector<uint8_t> StoredRecord(const sRecordValues& wanted)
{
    // The block starts as all zeros, so a field that is not written below reads as 0 and text
    // fields end in a zero byte.
    std::vector<uint8_t> logical(kPreviewAt);
    auto put8 = [&](uint32_t at, uint32_t v) { logical[at] = uint8_t(v); };
    // put16 and put32 are built on put8 and lay down the low byte first. All offsets below are
    // therefore those of the unswapped record; the swap comes once, after the last field.
    auto put16 = [&](uint32_t at, uint32_t v) { put8(at, v & 0xFF), put8(at + 1, v >> 8 & 0xFF); };
    auto put32 = [&](uint32_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    put8(0, 1);                  // record version
    put8(1, 1);                  // single capture
    put32(6, wanted.fImageId);
    put32(10, 77);               // data location
    // The date parts differ from each other, so a swapped field shows up in the expected text
    // 2026:03:04 05:06:07.
    put16(15, 2026), put8(17, 3), put8(18, 4), put8(19, 5), put8(20, 6), put8(21, 7);
    // Copies the 12 characters without a terminator; the zero that follows comes from the cleared
    // block.
    std::memcpy(&logical[22], "IMG_0042.KVW", 12);
    put32(58, wanted.fBackSerial);
    const uint16_t firmware[4] = {wanted.fFirmware0, 3, 4, 5};
    for (int32_t i = 0; i < 4; ++i)
        put16(92 + 2 * i, firmware[i]);
    put8(100, kBodyType), put8(101, 6);
    // Fixed point with 8 fractional bits: 30.5 * 256 = 7808, the number expected at the end of
    // maker note tag 15.
    put16(102, uint32_t(30.5 * 256)), put16(104, 20 * 256);
    put8(106, 80), put8(107, 70), put16(108, 100), put16(110, 250);
    // Adding 360 before the remainder brings a negative angle into 0 to 359, which keeps the
    // product within the unsigned 16-bit field: at most 359 * 64 = 22976.
    put16(112, uint32_t((wanted.fRotation + 360) % 360 * 64));
    put32(116, 77);              // timing value 6
    // The order is width, height, left, top, right, bottom, each 2 bytes from offset 120.
    const uint16_t geometry[6] = {kRecordWidth, wanted.fHeight, kLeft, kTop, kRight, wanted.fBottom};
    for (int32_t i = 0; i < 6; ++i)
        put16(120 + 2 * i, geometry[i]);
    put8(196, wanted.fKind), put8(197, 8);
    put16(198, wanted.fPreviewWidth), put16(200, wanted.fPreviewHeight);
    put16(202, 200);                                            // ISO
    put16(204, 0xC000 | 5500);                                  // the gains below stay
    // Gains count in units of 1/4096. The header stores their reciprocals as the neutral, so these
    // three should read back as 0.5, 1 and about 0.6667.
    put16(206, 8192), put16(208, 4096), put16(210, 6144);       // 2.0, 1.0, 1.5
    // The identity matrix in the same 1/4096 units, so that 4096 stands for 1.0.
    const int16_t matrix[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    for (int32_t i = 0; i < 9; ++i)
        put16(212 + 2 * i, uint16_t(matrix[i]));
    // Four different values, so that their order in maker note tag 15 (11 22 33 44) is checked as
    // well as their presence.
    const uint32_t timing[4] = {11, 22, 33, 44};
    for (int32_t i = 0; i < 4; ++i)
        put32(230 + 4 * i, timing[i]);
    put8(246, wanted.fBackModel);
    std::vector<uint8_t> stored(logical.size());
    // Swapping is its own inverse: index k takes the byte at k ^ 1, so 0 and 1 change places, then
    // 2 and 3. The length of 312 is even, so k ^ 1 stays inside the block; an odd length would
    // read one byte past its end.
    for (size_t k = 0; k < logical.size(); ++k)
        stored[k] = logical[k ^ 1];
    // Preview bytes: a ramp that tells every pixel apart.
    const size_t bytes = size_t(wanted.fPreviewWidth) * wanted.fPreviewHeight * 3;
    // Because 7 is odd, the byte values repeat only after 256 steps. The 72 bytes of a 6 x 4
    // preview are thus all different, and a single misplaced byte is noticed.
    for (size_t k = 0; k < bytes; ++k)
        stored.push_back(uint8_t(k * 7 + 1));
    return stored;
}

// Unpacks a block made by StoredRecord into a new record that the caller owns. A refused block is
// reported as a test failure but the record is still returned, so later checks may fail as a
// consequence.
std::unique_ptr<CX12_ImageData> MakeRecord(const sRecordValues& wanted)
{
    auto record = std::make_unique<CX12_ImageData>();
    const std::vector<uint8_t> block = StoredRecord(wanted);
    EXPECT_TRUE(record->Unpack(block.data(), uint32_t(block.size()), false));
    return record;
}

// ---- Writing a header and reading it back ----

std::vector<uint8_t> WriteHeader(CRawTiffHeader& header)
{
    // Given no buffer of the caller's, the stream is asked for 65536 bytes of its own. The
    // position after writing is taken as the header's length, and the bytes are copied out before
    // the stream goes out of scope.
    CStreamDirectMemory stream(nullptr, 65536);
    EXPECT_TRUE(header.WriteAll(stream));
    const uint8_t* block = stream.GetBlock();
    return std::vector<uint8_t>(block, block + stream.GetPosition());
}

// Sixteen upper-case digits with leading zeros, the form of one half of the unique image id;
// serial 0x1234 with image 0x00ABCDEF gives 0000123400ABCDEF. The buffer's 17th byte holds the
// terminator.
std::string Hex16(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// The values of one tag of the directory at `offset` as tiffdump prints them; empty when absent.
std::string Dumped(const std::string& path, uint32_t offset, uint32_t tag)
{
    // The flag is not looked at: a dump that fails yields no entries and ends as an empty string,
    // which the comparisons with expected text then report. If a tag occurs twice, the first entry
    // wins.
    bool ok = false;
    for (const sDumpedEntry& entry : TiffDump(path, offset, ok))
        if (entry.fTag == tag)
            return entry.fValues;
    return "";
}

// Every test gets a new fixture object, and with it its own debug manager and its own folder, so
// files written by one test are not seen by another.
class StorageRawHeader : public testing::Test {
protected:
    CInstalledDebugManager<> fDebug;
    CFixtureFolder fFolder;
};

}  // namespace

// Records of every preview kind, rotation and back model make a header whose tags tiffdump and
// exiftool read as the record says, with the upright preview as the thumbnail.
TEST_F(StorageRawHeader, BuildsTheTagsOfEveryKindRotationAndBackModel)
{
    // One stored record and the TIFF orientation its header should carry. The other expectations
    // are worked out in the loop from these fields.
    struct sCase {
        uint8_t fKind;
        int32_t fRotation;
        uint8_t fBackModel;
        uint16_t fFirmware0;
        uint32_t fSerial;
        uint16_t fOrientation;
    };
    // Orientation 1 is upright, 6 a quarter turn, 3 a half turn and 8 three quarters. Angles in
    // between go to a neighbouring quarter: -30, stored as 330, gives 1, and 60 gives 6.
    const sCase cases[] = {
        {0, 0, 9, 20, 0x1234, 1},    {1, 90, 9, 10, 0x1234, 6},   {1, 180, 9, 20, 0x1234, 3},
        {2, 270, 9, 20, 0x1234, 8},  {2, -30, 9, 20, 0x1234, 1},  {3, 0, 13, 20, 0x1234, 1},
        {3, 90, 10, 20, 0x1234, 6},  {3, 180, 12, 0xE0, 0x1234, 3}, {2, 90, 8, 20, 3456, 6},
        {2, 60, 9, 20, 0x1234, 6},   // turned a quarter for the copy, turned back the same quarter
    };
    // Both programs are optional. Without them their checks are skipped, while building, writing
    // and reading back the header are tested either way.
    const bool tiffdump = HasProgram("tiffdump"), exiftool = HasProgram("exiftool");
    int32_t number = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.fKind) << " rotation " << c.fRotation << " model "
                                        << int(c.fBackModel));
        sRecordValues wanted;
        wanted.fKind = c.fKind;
        wanted.fRotation = c.fRotation;
        wanted.fBackModel = c.fBackModel;
        wanted.fFirmware0 = c.fFirmware0;
        wanted.fBackSerial = c.fSerial;
        // Serial 3456 marks the one row of the table that is a series-3 back. It changes the
        // expected back model and the expected crop, and needs a taller image and preview.
        const bool series3 = c.fSerial == 3456;
        wanted.fPreviewHeight = series3 ? 16 : 4;   // back model 14 keeps 2 x 2 extra rows
        // The image must be taller than the 2 * 510 = 1020 rows that are cut away. With 1100 rows
        // and an area from 3 to 1090, the crop left over runs from 513 to 580, which is 67 rows.
        wanted.fHeight = series3 ? 1100 : 48;
        wanted.fBottom = series3 ? 1090 : 43;
        const std::unique_ptr<CX12_ImageData> record = MakeRecord(wanted);
        // What the development makes of the same record, upright.
        const std::unique_ptr<CX12_ImageData> developed = MakeRecord(wanted);
        // A second record from the same values serves as the reference, so that the one passed to
        // CreateRawHeader below is still undeveloped, as it would be in a transfer.
        developed->DevelopPreview(nullptr);
        // Taken before the header is built, so the expected sizes come from the record as it was
        // stored.
        const int32_t pw = record->GetPreviewWidth(false), ph = record->GetPreviewHeight(false);

        // CreateRawHeader returns the header through a plain pointer that the caller must delete.
        // It is handed to the unique_ptr right after the success check.
        CRawTiffHeader* made = nullptr;
        ASSERT_TRUE(CX12Transfer::CreateRawHeader(&made, record.get()));
        std::unique_ptr<CRawTiffHeader> header(made);
        const std::vector<uint8_t> bytes = WriteHeader(*header);
        // A running number keeps the files of the cases apart in the shared folder.
        const std::string path = fFolder.Path() + "/header" + std::to_string(number++) + ".tif";
        WriteFile(path, bytes);

        CRawTiffHeader read;
        // The stream wants a writable pointer, though it is only read from here. It works on the
        // vector's own memory, so the vector must outlive it.
        CStreamDirectMemory stream(const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        ASSERT_TRUE(read.Read(stream, false));
        // The capture id has the back's serial in its upper 32 bits and the image id in the lower.
        // The cast must come before the shift, or the serial would be shifted out of a 32-bit
        // value.
        const uint64_t id = uint64_t(c.fSerial) << 32 | wanted.fImageId;
        EXPECT_EQ(read.GetCaptureId(), id);

        if (tiffdump) {
            // tiffdump is pointed at each directory by its offset, and the offsets are taken from
            // the header as read back, not from the one that was built.
            const uint32_t ifd0 = read.GetIFD(kIfd0)->fOffset, maker = read.GetIFD(kMakerNoteIfd)->fOffset;
            const uint32_t exif = read.GetIFD(kExifIfd)->fOffset, raw = read.GetIFD(kRawIfd)->fOffset;
            // Exif's unique image id has 32 hexadecimal digits. The capture id fills only the
            // lower 16, so the upper half is zeros; tiffdump shows the closing zero byte as \0.
            EXPECT_EQ(Dumped(path, exif, 42016), "0000000000000000" + Hex16(id) + "\\0");
            EXPECT_EQ(Dumped(path, ifd0, 306), "2026:03:04 05:06:07\\0");
            EXPECT_EQ(Dumped(path, ifd0, 305), std::to_string(c.fFirmware0) + ".3.4.5\\0");
            EXPECT_EQ(Dumped(path, ifd0, 272), CameraBodyName(kBodyType) + "\\0");
            EXPECT_EQ(Dumped(path, ifd0, 274), std::to_string(c.fOrientation));
            EXPECT_EQ(Dumped(path, ifd0, 256), std::to_string(pw));
            EXPECT_EQ(Dumped(path, ifd0, 257), std::to_string(ph));
            // The values come from several places of the record: 250 from offset 110, the four
            // timing values from offset 230, 77 from offset 116, and 7808 from the 30.5 * 256 at
            // offset 102.
            EXPECT_EQ(Dumped(path, maker, 15), "250 11 22 33 44 77 7808");
            EXPECT_EQ(Dumped(path, maker, 17), "6");
            // The series-3 row stores back model 8 but its header must say 14; for the other rows
            // the stored number is passed on.
            EXPECT_EQ(Dumped(path, maker, 18), std::to_string(series3 ? 14 : c.fBackModel));
            EXPECT_EQ(Dumped(path, maker, 22), "1");
            EXPECT_EQ(Dumped(path, exif, 34855), "200");
            EXPECT_EQ(Dumped(path, raw, 50717), "65535");
            EXPECT_EQ(Dumped(path, raw, 256), std::to_string(kRecordWidth));
            EXPECT_EQ(Dumped(path, raw, 257), std::to_string(wanted.fHeight));
            // Both edges move inwards: the top from 3 to 513 and the bottom from 1090 to 580. Left
            // and right stay as stored.
            const uint16_t top = series3 ? kTop + 510 : kTop;
            const uint16_t bottom = series3 ? uint16_t(wanted.fBottom - 510) : wanted.fBottom;
            EXPECT_EQ(Dumped(path, raw, 50719), std::to_string(kLeft) + " " + std::to_string(top));
            EXPECT_EQ(Dumped(path, raw, 50720),
                      std::to_string(kRight - kLeft) + " " + std::to_string(int32_t(bottom) - top));

            // The thumbnail's bytes where IFD0's strip says.
            uint32_t stripOffset = 0;
            ASSERT_TRUE(ParseNumber(Dumped(path, ifd0, 273), stripOffset));
            // The comparison below reads straight from the header's bytes, so the strip must be
            // known to lie within them first.
            ASSERT_LE(stripOffset + size_t(pw) * ph * 3, bytes.size());
            const uint8_t* upright = developed->GetPreviewPixels();
            // Kind 0 means that there is no preview. Although the block still carries the ramp
            // bytes, the thumbnail must be entirely black, 6 * 4 * 3 = 72 zero bytes.
            if (c.fKind == 0) {
                EXPECT_EQ(std::count(bytes.begin() + stripOffset, bytes.begin() + stripOffset + pw * ph * 3, 0),
                          pw * ph * 3);
            } else {
                ASSERT_NE(upright, nullptr);
                // The thumbnail is compared upright and in the unturned size even for rotated
                // records, since the rotation is told by the orientation tag alone.
                EXPECT_EQ(std::memcmp(bytes.data() + stripOffset, upright, size_t(pw) * ph * 3), 0);
            }
        }
        if (exiftool) {
            std::map<std::string, std::string> tags = ExiftoolTags(path);
            EXPECT_EQ(tags["ExifIFD:ImageUniqueID"], "0000000000000000" + Hex16(id));
            EXPECT_EQ(tags["IFD0:ModifyDate"], "2026:03:04 05:06:07");
            EXPECT_EQ(tags["IFD0:Software"], std::to_string(c.fFirmware0) + ".3.4.5");
            EXPECT_EQ(tags["IFD0:Orientation"], std::to_string(c.fOrientation));
            EXPECT_EQ(tags["ExifIFD:ISO"], "200");
            // The first six characters are the exact reciprocals of the gains 2.0 and 1.0. The
            // third, 1 / 1.5, has no finite binary fraction and is compared with a tolerance
            // below.
            EXPECT_EQ(tags["IFD0:AsShotNeutral"].substr(0, 6), "0.5 1 ");
            // Written over a power-of-two denominator from 16384.
            EXPECT_NEAR(std::stod(tags["IFD0:AsShotNeutral"].substr(6)), 1 / 1.5, 1.0 / 16384);
            // Only the left edge is compared, because the text after it depends on the case; the
            // top edge is covered by the tiffdump checks.
            EXPECT_EQ(tags["SubIFD:DefaultCropOrigin"].substr(0, 2), std::to_string(kLeft) + " ");
        }
    }
}

// The developed preview turned by the rotation: a quarter turn one way below 180 degrees, the
// other way above, half a turn about 180.
TEST_F(StorageRawHeader, TurnsTheDevelopedPreviewByItsRotation)
{
    // These must equal the default preview size of sRecordValues, which MakeRecord and
    // StoredRecord both use here.
    const int32_t w = 6, h = 4;
    for (const int32_t rotation : {0, 30, 90, 180, 270}) {
        SCOPED_TRACE(rotation);
        sRecordValues wanted;
        wanted.fRotation = rotation;
        const std::unique_ptr<CX12_ImageData> record = MakeRecord(wanted);
        const std::vector<uint8_t> stored = StoredRecord(wanted);
        // The preview bytes follow the fields without being pair-swapped, so they can be compared
        // with the turned copy directly.
        const uint8_t* source = stored.data() + kPreviewAt;
        // A quarter turn exchanges width and height but keeps the number of pixels, so one buffer
        // size fits every rotation.
        std::vector<uint8_t> turned(w * h * 3);
        record->GetRotatedPreview(turned.data());
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Index of the pixel in the turned copy; for 0 and 30 degrees it stays where it
                // was. The copy is h pixels wide after a quarter turn. The top left pixel goes to
                // index 3 at 90 degrees (top right of a 4-wide image), to 23 at 180 and to 20 at
                // 270 (bottom left).
                size_t to = size_t(y) * w + x;
                if (rotation == 90)
                    to = size_t(x) * h + (h - 1 - y);
                else if (rotation == 180)
                    to = size_t(h - 1 - y) * w + (w - 1 - x);
                else if (rotation == 270)
                    to = size_t(w - 1 - x) * h + y;
                EXPECT_EQ(std::memcmp(&turned[3 * to], source + 3 * (y * w + x), 3), 0) << x << "," << y;
            }
    }
}

// The first tag that cannot be written ends the build: a record whose gain is 0 has no neutral
// to write, so no header is made, and nothing after the neutral is tried.
TEST_F(StorageRawHeader, AHeaderThatCannotBeWrittenIsNotMade)
{
    // A capture header without bytes is not parsed. It only carries settings, which the test fills
    // in by hand.
    CCaptureHeader capture(nullptr, 0);
    // The neutral is the reciprocal of the gain, and a gain of 0 has none.
    capture.GetSettings().fNeutralGains[0] = 0;
    capture.GetSettings().fRawWidth = 40;
    capture.GetSettings().fRawHeight = 30;
    CX12_ImageData record;
    record.FillFromCaptureHeader(capture, "A.KVW", 5);
    // The pointer starts with a value that is neither null nor usable, to show that a failing
    // CreateRawHeader sets it to null. Callers may therefore test or delete it after a failure.
    CRawTiffHeader* made = reinterpret_cast<CRawTiffHeader*>(uintptr_t(1));
    EXPECT_FALSE(CX12Transfer::CreateRawHeader(&made, &record));
    EXPECT_EQ(made, nullptr);

    CRawTiffHeader header;
    // Building into a header of the test's own shows how far it got: the orientation is there, the
    // neutral is not, and the crop that would come later is missing too.
    EXPECT_FALSE(record.BuildRawHeader(&header));
    EXPECT_NE(header.FindTag(kIfd0, kOrientation), nullptr);
    EXPECT_EQ(header.FindTag(kIfd0, kDNGAsShotNeutral), nullptr);
    // The raw directory may not exist at all at this point, so it is looked up before a tag is
    // searched in it.
    EXPECT_EQ(header.GetIFD(kRawIfd) ? header.FindTag(kRawIfd, kDNGDefaultCropOrigin) : nullptr, nullptr);
}

// ---- Records from capture headers ----

// The values of a parsed capture header as the record takes them.
TEST(StorageCaptureHeader, FillsTheRecordFromTheHeaderValues)
{
    // Exposure values of a capture header, followed by what the record should make of them.
    struct sExposure {
        int16_t fNumerator, fDenominator, fIntegration;
        uint32_t fTime;
        uint16_t fMilliseconds, fIntegrationMilliseconds;
        bool fCode254;
    };
    // The time is a fraction packed as numerator << 16 | denominator. 1/125 gives 1000 / 125 = 8
    // ms and 3/2 gives 1500 ms. An integration time of 0 takes over the exposure's 8 ms, while 900
    // is kept. A denominator of 0 gives no fraction: the time becomes 1000, the milliseconds 0 and
    // the code 254.
    const sExposure exposures[] = {
        {1, 0, 0, 1000, 0, 0, true},
        {1, 125, 0, 1u << 16 | 125, 8, 8, false},
        {3, 2, 900, 3u << 16 | 2, 1500, 900, false},
    };
    for (const sExposure& e : exposures) {
        CCaptureHeader header(nullptr, 0);
        header.GetSettings().fExposureNumerator = e.fNumerator;
        header.GetSettings().fExposureDenominator = e.fDenominator;
        header.GetSettings().fExposureTiming[0] = e.fIntegration;
        CX12_ImageData record;
        record.FillFromCaptureHeader(header, nullptr, 1);
        EXPECT_EQ(record.GetExposureTime(), e.fTime) << e.fDenominator;
        EXPECT_EQ(record.GetExposureMilliseconds(), e.fMilliseconds);
        EXPECT_EQ(record.GetIntegrationMilliseconds(), e.fIntegrationMilliseconds);
        // Compares two truth values, so the other rows only require that the code is not 254,
        // whatever else it is.
        EXPECT_EQ(record.GetExposureCode() == 254, e.fCode254);
    }

    // An image id can come from the header, from the caller or partly from the file name; each row
    // gives all three and the id that should result.
    struct sId {
        uint32_t fHeaderId;
        int32_t fGiven;
        int32_t fBackModel;
        const char* fName;
        int32_t fExpected;
    };
    // The header's id wins, and the caller's is used only when that is 0. If the upper 16 bits are
    // all set they are dropped, so 0xFFFF0005 becomes 5, but 0xFFFEFFFF stays whole. For back
    // model 13 the number in the name is joined on: 7 * 10000 + 42 = 70042. Without a name it
    // stays 7, and model 8 ignores the name.
    const sId ids[] = {
        {77, 5, 8, "IMG_0042.KVW", 77},
        {0, 5, 8, "IMG_0042.KVW", 5},
        {0, int32_t(0xFFFF1234u), 8, nullptr, 0x1234},
        {0xFFFF0005u, 9, 8, nullptr, 5},
        {0xFFFEFFFFu, 9, 8, nullptr, int32_t(0xFFFEFFFFu)},
        {7, 0, 13, "IMG_0042.KVW", 70042},
        {7, 0, 13, nullptr, 7},
    };
    for (const sId& c : ids) {
        CCaptureHeader header(nullptr, 0);
        header.GetSettings().fImageIdLow = c.fHeaderId;
        // The upper half of the header's id is the back's serial number and does not take part in
        // choosing the image id.
        header.GetSettings().fImageIdHigh = 4321;
        header.GetSettings().fBackModel = c.fBackModel;
        CX12_ImageData record;
        record.FillFromCaptureHeader(header, c.fName, c.fGiven);
        EXPECT_EQ(record.GetImageID(), c.fExpected) << c.fHeaderId << " " << c.fGiven;
        EXPECT_EQ(record.GetBackSN(), 4321);
        EXPECT_EQ(record.GetBackModel(), c.fBackModel);
    }

    // A plain number is the temperature itself. The codes 0xA000 to 0xA005 each have a fixed
    // temperature. The other values with the top bit set give 5000, even 0x8000 | 5500, whose
    // lower bits look like a usable temperature.
    const std::pair<uint16_t, uint16_t> temperatures[] = {
        {5500, 5500},   {0xA000, 3200}, {0xA001, 4100}, {0xA002, 5200}, {0xA003, 5400},
        {0xA004, 6000}, {0xA005, 7000}, {0xA006, 5000}, {0x8000 | 5500, 5000}, {0xC123, 5000},
    };
    for (const auto& [code, expected] : temperatures) {
        CCaptureHeader header(nullptr, 0);
        header.GetSettings().fWhiteBalance = code;
        CX12_ImageData record;
        record.FillFromCaptureHeader(header, nullptr, 1);
        EXPECT_EQ(record.GetColorTemperatureCode(), expected) << std::hex << code;
    }

    // Everything else, from one header without a 16-bit preview.
    CCaptureHeader header(nullptr, 0);
    // The settings are changed through this reference before the record is filled; the record
    // takes them over in the single FillFromCaptureHeader call below.
    CCaptureSettings& s = header.GetSettings();
    // A gain of 4 leaves a quarter of the 16-bit range, hence the expected white level of 16383.
    s.fWhiteLevelGain = 4;
    // Tenths of a stop number: 56 is f/5.6 and comes back as the packed fraction 56 / 10.
    s.fFNumber10 = 56;
    // Angles above the half turn come back negative: 330 is expected as -30.
    s.fOrientation = 330;
    s.fRawWidth = 4000;
    s.fRawHeight = 3000;
    s.fPreviewWidth = 500;
    s.fPreviewHeight = 375;
    s.fPreviewType = 2;
    s.fISO = 400;
    s.fCCDType = 9;
    s.fIRFilter = 3;
    s.fCameraModel = kBodyType;
    s.fYear = 2025, s.fMonth = 12, s.fDay = 31, s.fHour = 23, s.fMinute = 59, s.fSecond = 58;
    // Already a packed fraction, 80 / 1, which the record must pass on unchanged. The shift binds
    // tighter than the bitwise or.
    s.fFocalLength = 80 << 16 | 1;
    s.fRawByteCount = 24000000;
    // Fills the timing values with 10 to 60. The first is the integration time in milliseconds,
    // and the later ones must appear under their own numbers in the record.
    for (int32_t i = 0; i < 6; ++i)
        s.fExposureTiming[i] = 10 * (i + 1);
    // The record takes the imprint over as body settings of kind 2; the single marked byte shows
    // that the contents were copied too.
    s.fImprintValid = 1;
    s.fImprint[0] = 0x5A;
    CX12_ImageData record;
    // The name has 19 characters and is expected to be cut to 15, with a terminator.
    record.FillFromCaptureHeader(header, "ABCDEFGHIJKLMNOPQRS", 1);
    char name[CX12_FileData::kNameBytes];
    record.GetImageName(name);
    EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(record.GetSequence(), 10);
    EXPECT_EQ(record.GetWhiteLevel(), 16383);
    EXPECT_EQ(record.GetFNumber(), 56u << 16 | 10);
    EXPECT_FLOAT_EQ(record.GetRotation(), -30);
    // With no 16-bit preview the area is the whole image, without the border that
    // GeometryFollowsThePreviewAndTheSensor expects for such previews.
    EXPECT_EQ(record.GetLeftBorder(), 0);
    EXPECT_EQ(record.GetTopBorder(), 0);
    EXPECT_EQ(record.GetRightBorder(), 4000);
    EXPECT_EQ(record.GetBottomBorder(), 3000);
    // The header's preview type 2 is expected as the record's preview kind 3; the two numberings
    // differ.
    EXPECT_EQ(record.GetPreviewKind(), 3);
    EXPECT_EQ(record.GetPreviewWidth(false), 500);
    EXPECT_EQ(record.GetISO(), 400);
    EXPECT_EQ(record.GetCCDType(), 9);
    EXPECT_EQ(record.GetIRFilter(), 3);
    EXPECT_EQ(record.GetCameraBodyType(), kBodyType);
    EXPECT_EQ(record.GetDate().fYear, 2025);
    EXPECT_EQ(record.GetDate().fSecond, 58);
    EXPECT_EQ(record.GetFocalLength(), 80u << 16 | 1);
    EXPECT_EQ(record.GetRawSize(), 24000000u);
    EXPECT_EQ(record.GetIntegrationMilliseconds(), 10);
    EXPECT_EQ(record.GetTimingValue2(), 20u);
    EXPECT_EQ(record.GetTimingValue5(), 50u);
    EXPECT_EQ(record.GetTimingValue6(), 60u);
    EXPECT_EQ(record.GetBodySettings().kind, 2);
    EXPECT_EQ(record.GetBodySettings().body[0], 0x5A);
    EXPECT_EQ(record.GetStorageFlags(), 0u);
}

// The derived matrix is B x A of the two fixed matrices with its columns scaled by the header's
// gains, as a model written with numpy from the two matrices says.
TEST(StorageCaptureHeader, DerivesTheMatrixFromTheFixedMatricesAndTheGains)
{
    CCaptureHeader header(nullptr, 0);
    // 2.1 and 1.7 have no exact binary form, so the precision in which they are stored affects the
    // last digits. The model below rounds them to 32-bit floats for that reason.
    const double gains[3] = {2.1, 1.0, 1.7};
    std::copy(gains, gains + 3, header.GetSettings().fNeutralGains);
    CX12_ImageData record;
    record.FillFromCaptureHeader(header, nullptr, 1);
    // In Python @ and * rank equally and are taken from the left, so this is (B @ A) * g, and the
    // row vector g scales the columns. The product is computed in double precision and rounded to
    // 32 bits once, at the end; rounding earlier could change the last digit.
    const sCommandResult model = RunPythonScript(R"(
import numpy as np
A = np.array([[0.5418701171875, 0.427734375, -0.0054931640625],
              [0.2001953125, 0.89013671875, -0.09033203125],
              [0.041259765625, -0.2320556640625, 1.0157470703125]])
B = np.array([[1.88818359375, -0.9444580078125, -0.150146484375],
              [-0.8377685546875, 1.7376708984375, 0.0849609375],
              [0.3155517578125, -0.5196533203125, 1.473388671875]])
g = np.array([2.1, 1.0, 1.7], dtype=np.float32).astype(np.float64)
print(' '.join(repr(float(v)) for v in (B @ A * g).astype(np.float32).flatten()))
)");
    // Stops here when Python or numpy is not available or the script fails, and shows its output,
    // rather than comparing with zeros.
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    std::istringstream values(model.fOutput);
    for (int32_t i = 0; i < 9; ++i) {
        double expected = 0;
        values >> expected;
        // Neighbouring 32-bit floats near 1 are about 1e-7 apart, so this tolerance in effect
        // demands the same float in both computations.
        EXPECT_NEAR(record.GetDerivedMatrix()[i], expected, 1e-12) << i;
    }
}

namespace {

// A capture header of our own writing: a 16-bit (or 8-bit) RGB preview in IFD0, a raw directory
// of the given size without pixels, the CCD type in the maker note and, when asked, a crop.
std::vector<uint8_t> CaptureHeaderBytes(int32_t ccdType, int32_t width, int32_t height, bool sixteenBit,
                                        const CXRect* crop)
{
    CRawTiffHeader header;
    const int32_t pw = 8, ph = 6;
    // The preview is one flat value, 0x4000 or its high byte 0x40. The caller looks for 0x4000 to
    // see that the 16-bit samples were read in the right byte order.
    std::vector<uint16_t> preview16(pw * ph * 3, 0x4000);
    std::vector<uint8_t> preview8(pw * ph * 3, 0x40);
    // The cast gives both branches of the choice a common pointer type; the bit depth passed next
    // has to follow the same condition.
    EXPECT_TRUE(header.SetImageData(kIfd0, sixteenBit ? static_cast<const void*>(preview16.data()) : preview8.data(),
                                    sixteenBit ? 16 : 8, 3, pw, ph, kSubfilePreview, false));
    // Without pixel data only the size and layout of the raw image are recorded, which is all the
    // geometry rules look at. It keeps the header small even for a 4100 x 5500 image.
    EXPECT_TRUE(header.SetImageData(kRawIfd, nullptr, 16, 1, width, height, kSubfileFullImage, false));
    EXPECT_TRUE(header.SetExifVersion());
    EXPECT_TRUE(header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, ccdType, kTiffTypeChoose));
    // The back model is the same in every case, so differences between the cases come from the CCD
    // type, the sizes, the preview and the window.
    EXPECT_TRUE(header.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 10, kTiffTypeChoose));
    if (crop)
        EXPECT_TRUE(CRawImageFileData::SetRawCrop(&header, *crop));
    return WriteHeader(header);
}

}  // namespace

// With a 16-bit preview the image area keeps a border; CCD types 4 and 6 without a sensor window
// take the sensor's own size, later types the header's window.
TEST(StorageCaptureHeader, GeometryFollowsThePreviewAndTheSensor)
{
    // Left, top, right and bottom of a crop that cannot be confused with a border of 4 or 8
    // pixels.
    const CXRect window(100, 50, 3900, 2950);
    struct sCase {
        int32_t fCCD, fWidth, fHeight;
        bool fSixteenBit;
        const CXRect* fCrop;
        int32_t fSequence, fRecordWidth, fRecordHeight, fLeft, fTop, fRight, fBottom;
    };
    // CCD types 4 and 6 without a window take a fixed size, 4096 x 5456 and 4096 x 4096, less a
    // border of 8: 4096 - 8 = 4088. With a window, type 6 keeps the header's size and still uses
    // the border, while type 9 uses the window itself. Type 2 has a border of 4. An 8-bit preview
    // means no border and the header's full size, even for type 4.
    const sCase cases[] = {
        {4, 4100, 5500, true, nullptr, 1, 4096, 5456, 8, 8, 4088, 5448},
        {6, 4100, 5000, true, nullptr, 1, 4096, 4096, 8, 8, 4088, 4088},
        {6, 4000, 3000, true, &window, 1, 4000, 3000, 8, 8, 3992, 2992},
        {9, 4000, 3000, true, &window, 1, 4000, 3000, 100, 50, 3900, 2950},
        {2, 4000, 3000, true, nullptr, 1, 4000, 3000, 4, 4, 3996, 2996},
        {4, 4100, 5500, false, nullptr, 9, 4100, 5500, 0, 0, 4100, 5500},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "CCD " << c.fCCD << " " << c.fWidth << "x" << c.fHeight);
        const std::vector<uint8_t> bytes = CaptureHeaderBytes(c.fCCD, c.fWidth, c.fHeight, c.fSixteenBit, c.fCrop);
        CCaptureHeader header(bytes.data(), uint32_t(bytes.size()));
        // The header must be parsed before the record is filled, since parsing is what puts the
        // values into its settings.
        ASSERT_TRUE(header.ReadTiffHeader(false));
        CX12_ImageData record;
        record.FillFromCaptureHeader(header, nullptr, 1);
        EXPECT_EQ(record.GetSequence(), c.fSequence);
        EXPECT_EQ(record.GetWidth(), c.fRecordWidth);
        EXPECT_EQ(record.GetHeight(), c.fRecordHeight);
        EXPECT_EQ(record.GetLeftBorder(), c.fLeft);
        EXPECT_EQ(record.GetTopBorder(), c.fTop);
        EXPECT_EQ(record.GetRightBorder(), c.fRight);
        EXPECT_EQ(record.GetBottomBorder(), c.fBottom);
        // Only a 16-bit preview is available through GetPreview16, so the 8-bit row is left out.
        if (c.fSixteenBit) {
            ASSERT_NE(header.GetPreview16(), nullptr);
            EXPECT_EQ(header.GetPreview16()[0], 0x4000);
        }
    }
}

// A KVW file's start read as a record with its 8-bit preview; short files and previews that
// would reach past the bytes are refused.
TEST(StorageCaptureHeader, ReadsARecordAndItsPreviewFromAFileStart)
{
    sStorageCaptureValues wanted;
    // The preview size and the exposure differ from the defaults, so the checks below cannot pass
    // on default values.
    wanted.fPreviewWidth = 48;
    wanted.fPreviewHeight = 36;
    wanted.fExposureDenominator = 60;
    sStorageCapture capture = MakeStorageCapture(wanted);
    ASSERT_GT(capture.fPreviewOffset, 0u);

    CStreamDirectMemory stream(capture.fBytes.data(), uint32_t(capture.fBytes.size()));
    CX12_ImageData record;
    ASSERT_TRUE(record.ReadFromCaptureHeader(&stream, "CARD/IMG_0001.KVW"));
    // Kind 99 marks a preview that came from a capture file's header, unlike the kinds 0 to 3 of
    // stored records.
    EXPECT_EQ(record.GetPreviewKind(), 99);
    // The name is kept whole with its folder, 17 characters, while FillFromCaptureHeader's copy of
    // the name is cut to 15.
    EXPECT_STREQ(record.GetImageNamePtr(), "CARD/IMG_0001.KVW");
    EXPECT_EQ(record.GetExposureTime(), 1u << 16 | 60);
    // 48 * 36 * 3 = 5184 bytes, checked first so that the comparison below covers the entire
    // preview.
    ASSERT_EQ(capture.fPreviewByteCount, uint32_t(48 * 36 * 3));
    ASSERT_NE(record.GetPreviewPixels(), nullptr);
    EXPECT_EQ(std::memcmp(record.GetPreviewPixels(), capture.fBytes.data() + capture.fPreviewOffset,
                          capture.fPreviewByteCount),
              0);

    // The same start cut inside the preview.
    const uint32_t cut = capture.fPreviewOffset + capture.fPreviewByteCount - 1;
    // The stream ends one byte before the preview does. The directories may still be readable, but
    // the preview must be refused as a whole, and no part of it may be left in the record.
    CStreamDirectMemory shortStream(capture.fBytes.data(), cut);
    CX12_ImageData shortRecord;
    EXPECT_FALSE(shortRecord.ReadFromCaptureHeader(&shortStream, "IMG_0001.KVW"));
    EXPECT_EQ(shortRecord.GetPreviewPixels(), nullptr);

    // A header whose directory lies past its bytes.
    std::vector<uint8_t> bytes(capture.fBytes.begin(), capture.fBytes.begin() + 512);
    // A TIFF file begins with II for little-endian and MM for big-endian, and the offset written
    // below has to follow the same order.
    const bool little = bytes[0] == 'I';
    // Bytes 4 to 7 of a TIFF file hold the offset of its first directory. 600000 is 0x000927C0,
    // stored as C0 27 09 00 in a little-endian file and far beyond the 512 bytes kept.
    const uint32_t past = 600000;
    for (int32_t i = 0; i < 4; ++i)
        bytes[4 + i] = uint8_t(past >> (little ? 8 * i : 24 - 8 * i));
    CStreamDirectMemory pastStream(bytes.data(), uint32_t(bytes.size()));
    EXPECT_FALSE(CX12_ImageData().ReadFromCaptureHeader(&pastStream, "IMG_0001.KVW"));
    EXPECT_FALSE(CX12_ImageData().ReadFromCaptureHeader(nullptr, "IMG_0001.KVW"));
}

// ---- The transfer's operations ----

TEST(StorageTransferPreview, SizesThePreviewUnder901PixelsWide)
{
    // The record's size and rotation, then the decimation and the preview size that
    // ComputePreviewSize should return.
    struct sCase {
        uint16_t fWidth, fHeight;
        int32_t fRotation;
        int32_t fDecimation, fPreviewWidth, fPreviewHeight;
    };
    // The decimation grows in steps of 2 until the shown width is below 901: 5456 / 6 is 909, so 8
    // is used and gives 682 x 512. Turned by a quarter the width is 4096, where 4 gives 1024 and 6
    // gives 682, with a height of 5456 / 6 = 909. The height has no limit. An empty image ends at
    // the smallest decimation, 2, with a size of 0.
    const sCase cases[] = {
        {5456, 4096, 0, 8, 682, 512},
        {5456, 4096, 90, 6, 682, 909},   // shown turned: the width is the short side
        {5456, 4096, -90, 6, 682, 909},
        {5456, 4096, 180, 8, 682, 512},
        {1200, 800, 0, 2, 600, 400},
        {0, 0, 0, 2, 0, 0},
    };
    for (const sCase& c : cases) {
        CX12_ImageData record;
        // The last two arguments are the bottom and right edges in that order, hence height before
        // width.
        record.SetGeometry(c.fWidth, c.fHeight, 0, 0, c.fHeight, c.fWidth);
        record.SetRotation(float(c.fRotation));
        int32_t decimation = 0, width = 0, height = 0;
        CX12Transfer::ComputePreviewSize(&record, decimation, width, height);
        EXPECT_EQ(decimation, c.fDecimation) << c.fWidth << " " << c.fRotation;
        EXPECT_EQ(width, c.fPreviewWidth);
        EXPECT_EQ(height, c.fPreviewHeight);
    }
}

namespace {

// A small capture file of the generator, upright, that a document can be opened on.
std::string CaptureFile(const CFixtureFolder& folder, const std::string& name)
{
    // The capture is the generator's default of 64 x 48 pixels. Its own size does not matter to
    // the callers, which write larger or smaller previews into it.
    const sStorageCapture capture = MakeStorageCapture(sStorageCaptureValues());
    const std::string path = folder / name;
    WriteFile(path, capture.fBytes);
    return path;
}

std::vector<uint16_t> Ramp(int32_t width, int32_t height)
{
    // The high byte differs between neighbouring pixels and between the colours, so a sample from
    // the wrong column, row or channel is noticed. The low byte 0x7F is just below one half, so
    // cutting off and rounding give the same 8-bit value: the red of pixel (1, 0) is 0x077F and
    // becomes 7.
    std::vector<uint16_t> pixels(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t k = 0; k < 3; ++k)
                pixels[3 * (size_t(y) * width + x) + k] = uint16_t((x * 7 + y * 13 + k * 100) % 256 << 8 | 0x7F);
    return pixels;
}

// A progress object that cancels from the n-th question on and records the values it was at.
class CCancellingProgress : public CProgress {
public:
    // The count starts at 1; a value of 0 means that the object never cancels.
    explicit CCancellingProgress(int32_t cancelAt) : fCancelAt(cancelAt) {}
    // The current value is recorded before the answer is decided, so the list also contains the
    // value at which the cancel happened.
    bool IsCancelled() override
    {
        fValues.push_back(int32_t(GetLastValue()));
        return fCancelAt > 0 && int32_t(fValues.size()) >= fCancelAt;
    }
    int32_t fCancelAt;
    std::vector<int32_t> fValues;
};

}  // namespace

TEST(StorageTransferPreview, MakesThumbnailsOf300PixelsOnTheLongerSide)
{
    CInstalledDebugManager<> manager;
    struct sCase {
        int32_t fWidth, fHeight, fThumbWidth, fThumbHeight;
    };
    // The longer side becomes 300 and the other follows in proportion: 3000 * 300 / 4000 = 225.
    // Small images are enlarged in the same way, so 5 x 5 becomes 300 x 300.
    const sCase cases[] = {{4000, 3000, 300, 225}, {3000, 4000, 225, 300}, {200, 100, 300, 150}, {5, 5, 300, 300}};
    CFixtureFolder folder;
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << "x" << c.fHeight);
        const std::vector<uint16_t> pixels = Ramp(c.fWidth, c.fHeight);
        const std::string path = CaptureFile(folder, "thumb.kvw");
        {
            // The document is closed at the end of this block, so the thumbnail is read below by a
            // new document from the file and not from memory.
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            CX12Transfer::MakeThumbnail(&document, pixels.data(), c.fWidth, c.fHeight);
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        int32_t tw = 0, th = 0;
        // Called without a buffer it only reports the size; the second call below, with a buffer
        // of that size, fetches the pixels.
        ASSERT_EQ(document.ReadThumbnail(tw, th, nullptr), 0);
        EXPECT_EQ(tw, c.fThumbWidth);
        EXPECT_EQ(th, c.fThumbHeight);
        std::vector<uint8_t> thumbnail(size_t(tw) * th * 3);
        ASSERT_EQ(document.ReadThumbnail(tw, th, thumbnail.data()), 0);
        // Two opposite corners and one inner point; the last pixel is where a wrong scale would
        // run past the source image.
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{tw - 1, th - 1}, std::pair{tw / 2, th / 3}}) {
            // Each thumbnail pixel takes the source pixel in the middle of its cell. For width
            // 4000 the last column is 299 * 4000 / 300 + 4000 / 600 = 3986 + 6 = 3992. When
            // enlarging, the half cell is 0, and for width 5 it is column 299 * 5 / 300 = 4.
            const int32_t column = x * c.fWidth / tw + c.fWidth / (2 * tw);
            const int32_t row = y * c.fHeight / th + c.fHeight / (2 * th);
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_EQ(thumbnail[3 * (size_t(y) * tw + x) + k], pixels[3 * (size_t(row) * c.fWidth + column) + k] >> 8)
                    << x << "," << y;
        }
    }
}

// Each fraction of the preview and thumbnail write is a point where a cancel stops it with -2.
TEST(StorageTransferPreview, WritingPreviewsStopsWhenCancelledAtEachFraction)
{
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const int32_t w = 40, h = 30;
    const std::vector<uint16_t> pixels = Ramp(w, h);
    struct sCase {
        int32_t fCancelAt;
        int32_t fResult;
        std::vector<int32_t> fValues;
        bool fThumbnail;
    };
    // Cancelling at the first question, at 750, leaves no new thumbnail. At the second, at 800,
    // the thumbnail is already in the file and stays there, so it is written between the two. A
    // later cancel still returns -2, though more has been written.
    const sCase cases[] = {
        {1, -2, {750}, false},
        {2, -2, {750, 800}, true},
        {3, -2, {750, 800, 900}, true},
        {4, -2, {750, 800, 900, 950}, true},
        {0, 0, {750, 800, 900, 950}, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fCancelAt);
        // Each case works on a file of its own; a thumbnail left by an earlier case would
        // otherwise count as written by this one.
        const std::string path = CaptureFile(folder, "p" + std::to_string(c.fCancelAt) + ".kvw");
        CCancellingProgress progress(c.fCancelAt);
        {
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            EXPECT_EQ(CX12Transfer::WritePreviewAndThumbnail(&document, pixels.data(), w, h, &progress), c.fResult);
        }
        EXPECT_EQ(progress.fValues, c.fValues);
        // After the cancel at 900 the value still moves on to 950, but nothing is asked there: the
        // recorded list ends at 900.
        if (c.fCancelAt == 3)
            EXPECT_EQ(progress.GetLastValue(), 950);
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        int32_t tw = 0, th = 0;
        // 300 x 225 is what a 40 x 30 source must give. Checking the size tells the new thumbnail
        // from anything the generated file held before.
        EXPECT_EQ(document.ReadThumbnail(tw, th, nullptr) == 0 && tw == 300 && th == 225, c.fThumbnail);
    }
    // Without pixels nothing happens; without a progress object everything is written.
    EXPECT_EQ(CX12Transfer::WritePreviewAndThumbnail(nullptr, nullptr, w, h, nullptr), 0);
    const std::string path = CaptureFile(folder, "none.kvw");
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    EXPECT_EQ(CX12Transfer::WritePreviewAndThumbnail(&document, pixels.data(), w, h, nullptr), 0);
    // A document that cannot be written is not reported as written.
    CRawImageFile missing(CFileSpec((folder / "missing/none.kvw").c_str()), true, 0);
    // The folder in the path does not exist, so the writing fails. The result must be the failure
    // code, distinct from the -2 of a cancel and the 0 of success.
    EXPECT_EQ(CX12Transfer::WritePreviewAndThumbnail(&missing, pixels.data(), w, h, nullptr), kTransferFailed);
}

TEST(StorageTransferPreview, MakesASourceRecordOfTheCaptureDate)
{
    const std::unique_ptr<CX12_ImageData> record = MakeRecord(sRecordValues());
    // The caller owns the source record that CreateSourceInfo returns.
    const std::unique_ptr<CSourceInfo> source(CX12Transfer::CreateSourceInfo(record.get()));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetSourceType(), 1);
    EXPECT_NE(source->GetCaptureInfo(), nullptr);
    const CDateTime date = source->GetDateTime();
    EXPECT_EQ(date.GetYear(), 2026);
    EXPECT_EQ(date.GetMonth(), 3);
    EXPECT_EQ(date.GetDay(), 4);
    EXPECT_EQ(date.GetHour(), 5);
    EXPECT_EQ(date.GetMinute(), 6);
    EXPECT_EQ(date.GetSecond(), 7);
}

namespace {

// A back with a storage of files: the storage record, the feature gate of a back that reads
// whole files, and the files' bytes by the directory entry's id.
class CFileStorageHW : public CCameraHW {
public:
    explicit CFileStorageHW(CCamera* camera) : CCameraHW(camera)
    {
        // The back has to count as identified, and its firmware revision has to be high enough for
        // reading whole files: 200 passes, while the 100 set later in the test does not.
        SetIdentified(true);
        fInfo.fValid = 1;
        fInfo.fFirmwareRevision = 200;
    }
    sDeviceInfo* GetDeviceInfo() override { return &fInfo; }
    const sStorageRecord* GetStorageInfo() override { return &fStorage; }
    // Answers a block read from the files in memory, with the address as the index into fFiles. It
    // returns 0 on success and -2 for a forced failure, another selector or an unknown file.
    int32_t ReadDataBlock(int32_t selector, void* buffer, int32_t length, uint8_t, uint32_t address) override
    {
        // Requests are recorded before they are judged, so refused reads appear in the list as
        // well.
        fReads.push_back({selector, length, address});
        if (fFail || selector != 7 || address >= fFiles.size())
            return -2;
        const std::vector<uint8_t>& file = fFiles[address];
        // The length asked for is rounded up and can exceed the file, so the rest of the buffer is
        // cleared and only the bytes that exist are copied.
        std::memset(buffer, 0, size_t(length));
        std::memcpy(buffer, file.data(), std::min(file.size(), size_t(length)));
        return 0;
    }
    struct sRead {
        int32_t fSelector, fLength;
        uint32_t fAddress;
    };
    sDeviceInfo fInfo;
    sStorageRecord fStorage;
    std::vector<std::vector<uint8_t>> fFiles;
    std::vector<sRead> fReads;
    bool fFail = false;
};

class CFileStorageCamera : public CCamera {
public:
    CFileStorageCamera() { fHW = std::make_unique<CFileStorageHW>(this); }
    // The cast holds because the constructor puts a CFileStorageHW into fHW; replacing that object
    // with another type would break it.
    CFileStorageHW& HW() { return static_cast<CFileStorageHW&>(*fHW); }
    // Every question moves the clock on by 7, so a duration taken between two consecutive calls is
    // exactly 7 ms. The expected text of the bad header line depends on it.
    uint32_t GetMilliseconds() override { return fClock += 7; }
    std::string GetHostVersion() override { return "test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    uint32_t fClock = 0;
};

// The position serves as the file's address: it reaches ReadDataBlock and selects the file there,
// whatever the entry's index in the directory. The size is what the directory claims and need not
// match the bytes.
sStorageFileEntry Entry(const char* path, uint32_t position, uint32_t size)
{
    sStorageFileEntry entry;
    // Fills the rest of the field with zeros; the paths used here are far shorter than the field
    // and so end in a terminator.
    std::strncpy(entry.fPath, path, sizeof entry.fPath);
    entry.fFATPosition = position;
    entry.fFileSize = size;
    return entry;
}

// Runs one transfer and returns what it printed on standard error, with its answer in result. An
// empty text means that nothing was reported, which alone does not say whether it succeeded.
std::string TransferLine(CX12Transfer& transfer, CX12_ImageDirectory* directory, CX12_ImageData& record,
                         int32_t index, bool& result)
{
    testing::internal::CaptureStderr();
    result = transfer.TransferPreviewFromDNG(directory, &record, index);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// A DNG or KVW file of the storage read as an image record through its capture header; every
// refusal says why on standard error.
TEST(StorageTransferPreview, ReadsARecordFromAFileOfTheStorage)
{
    CInstalledDebugManager<> manager;
    sStorageCaptureValues wanted;
    wanted.fSerial = 4711;
    const sStorageCapture capture = MakeStorageCapture(wanted);

    CFileStorageCamera camera;
    CFileStorageHW& hw = camera.HW();
    // Two good files, then one filled with 0xEE that has no TIFF header.
    hw.fFiles = {capture.fBytes, capture.fBytes, std::vector<uint8_t>(4096, 0xEE)};
    // The whole small file is its header: its directories may follow the preview.
    const uint32_t headerSize = uint32_t(capture.fBytes.size());
    // A header read stops at 384,000 bytes, so a larger capture could not be read completely and
    // the checks below would not hold.
    ASSERT_LT(headerSize, 384000u);
    hw.fStorage.fFileCount = 4;
    hw.fStorage.fHeaderSize = headerSize;
    CX12_ImageDirectory directory;
    // Entry 0 is the good case. Entry 1 has a fitting name but claims only 5 bytes, entry 2 points
    // at the file without a header, and entry 3 has no image file's extension.
    const sStorageFileEntry entries[4] = {Entry("/DCIM/IMG_0001.KVW", 0, 900000), Entry("/DCIM/IMG_0002.dng", 1, 5),
                                          Entry("/DCIM/IMG_0003.DNG", 2, 4096), Entry("/DCIM/README", 1, 5)};
    directory.SetEntries(4, entries);
    CX12Transfer transfer(&camera);

    CX12_ImageData record;
    bool result = false;
    EXPECT_EQ(TransferLine(transfer, &directory, record, 0, result), "");
    ASSERT_TRUE(result);
    EXPECT_EQ(record.GetPreviewKind(), 99);
    EXPECT_EQ(record.GetStorageEntryId(), 0);
    // The size is the 900000 of the directory entry, not the number of bytes that were read.
    EXPECT_EQ(record.GetStorageSize(), 900000);
    // The capture id is split again: the upper 32 bits are the back's serial and the lower 32 the
    // image id.
    EXPECT_EQ(record.GetBackSN(), int32_t(capture.fCaptureId >> 32));
    EXPECT_EQ(uint32_t(record.GetImageID()), uint32_t(capture.fCaptureId));
    ASSERT_NE(record.GetPreviewPixels(), nullptr);
    EXPECT_EQ(std::memcmp(record.GetPreviewPixels(), capture.fBytes.data() + capture.fPreviewOffset,
                          capture.fPreviewByteCount),
              0);
    ASSERT_EQ(hw.fReads.size(), 1u);
    EXPECT_EQ(hw.fReads[0].fSelector, 7);
    // The request is rounded up to whole blocks of 512 bytes.
    EXPECT_EQ(hw.fReads[0].fLength, int32_t((headerSize + 511) / 512 * 512));
    // The directory's entry now carries the record's id.
    EXPECT_EQ(directory.FindImage(uint32_t(record.GetImageID()), uint32_t(record.GetBackSN()), nullptr), 0);

    // The header read is whole units of 512 bytes, at most 384,000.
    for (const auto& [size, length] : {std::pair{1000u, 1024}, std::pair{383999u, 384000}, std::pair{900000u, 384000}}) {
        hw.fStorage.fHeaderSize = size;
        hw.fReads.clear();
        CX12_ImageData again;
        TransferLine(transfer, &directory, again, 0, result);
        ASSERT_EQ(hw.fReads.size(), 1u);
        EXPECT_EQ(hw.fReads[0].fLength, length) << size;
    }
    hw.fStorage.fHeaderSize = headerSize;

    struct sRefusal {
        int32_t fIndex;
        const char* fLine;
    };
    // An index outside the directory names the number of items. Entries 1 and 3 have no header
    // size to read, so no read is needed to refuse them. Entry 2 is read and then refused, which
    // is why its line has a duration.
    const sRefusal refusals[] = {
        {4, "TransferPreviewFromDNG(4) only 4 items\n"},
        {-1, "TransferPreviewFromDNG(-1) only 4 items\n"},
        {1, "TransferPreviewFromDNG(1) hdrSize 0\n"},
        {3, "TransferPreviewFromDNG(3) hdrSize 0\n"},
        {2, "TransferPreviewFromDNG(2) bad header 7 ms\n"},
    };
    for (const sRefusal& r : refusals) {
        CX12_ImageData other;
        EXPECT_EQ(TransferLine(transfer, &directory, other, r.fIndex, result), r.fLine);
        EXPECT_FALSE(result);
        // A refused record keeps -1 as its entry id and so is not taken for a stored image.
        EXPECT_EQ(other.GetStorageEntryId(), -1);
    }
    hw.fFail = true;
    CX12_ImageData failed;
    EXPECT_EQ(TransferLine(transfer, &directory, failed, 0, result), "TransferPreviewFromDNG(0) ReadFile failed\n");
    EXPECT_FALSE(result);
    hw.fFail = false;
    // When the storage reports no header size, even the good entry is refused, with the same text
    // as for an unsuitable file.
    hw.fStorage.fHeaderSize = 0;
    EXPECT_EQ(TransferLine(transfer, &directory, failed, 0, result), "TransferPreviewFromDNG(0) hdrSize 0\n");
    hw.fStorage.fHeaderSize = headerSize;
    // A back whose firmware cannot read whole files.
    hw.fInfo.fFirmwareRevision = 100;
    // The firmware's refusal uses the same text as a wrong index, although index 0 is in range;
    // the message alone does not tell the two apart.
    EXPECT_EQ(TransferLine(transfer, &directory, failed, 0, result), "TransferPreviewFromDNG(0) only 4 items\n");
    EXPECT_FALSE(result);
    // Over a proxy the file is read through the proxy, which hands the block read to its
    // camera's protocol object.
    auto* proxied = new CFileStorageCamera;     // the proxy owns it
    // This camera has its own device record with revision 200, so the 100 set above does not
    // affect it. Files and storage values are copied over.
    proxied->HW().fFiles = hw.fFiles;
    proxied->HW().fStorage = hw.fStorage;
    {
        // The proxy deletes the camera at the end of this block, so the camera's recorded reads
        // have to be checked before that.
        CCameraProxyDirect proxy(proxied, nullptr, nullptr, 0);
        CX12Transfer overProxy(&proxy);
        CX12_ImageData proxiedRecord;
        EXPECT_EQ(TransferLine(overProxy, &directory, proxiedRecord, 0, result), "");
        EXPECT_TRUE(result);
        EXPECT_EQ(uint32_t(proxiedRecord.GetImageID()), uint32_t(capture.fCaptureId));
        ASSERT_EQ(proxied->HW().fReads.size(), 1u);
        EXPECT_EQ(proxied->HW().fReads[0].fSelector, 7);
    }
    // No camera: nothing is read.
    CX12Transfer without(static_cast<CCamera*>(nullptr));
    EXPECT_EQ(TransferLine(without, &directory, failed, 0, result), "");
    EXPECT_FALSE(result);
}

// ---- Damaged input ----

// Seeded mutations of stored records and capture-file starts run through the record's readers
// and the header build: every answer is a clean true or false.
TEST(StorageRawHeaderMutation, DamagedRecordsAndHeadersAreReadSafely)
{
    CInstalledDebugManager<> manager;
    // The fixed seed makes each run repeat the same damage, so a failing round can be found again.
    // Adding or reordering calls to random changes all later rounds.
    std::mt19937 random(155);
    // Damages count bytes in one of three ways: a random value, one flipped bit, or all ones or
    // all zeros, which drive sizes and offsets to their extremes. An empty vector is left alone,
    // as the remainder by its size would be a division by zero.
    auto mutate = [&](std::vector<uint8_t>& bytes, int32_t count) {
        for (int32_t i = 0; i < count && !bytes.empty(); ++i) {
            const size_t at = random() % bytes.size();
            switch (random() % 3) {
            case 0: bytes[at] = uint8_t(random()); break;
            case 1: bytes[at] ^= uint8_t(1u << (random() % 8)); break;
            default: bytes[at] = random() % 2 ? 0xFF : 0x00; break;
            }
        }
    };
    int32_t built = 0;
    for (int32_t round = 0; round < 400; ++round) {
        sRecordValues wanted;
        wanted.fKind = uint8_t(random() % 4);
        wanted.fRotation = int32_t(random() % 4) * 90;
        // Back models 8 to 15, with either of two firmware numbers below, so that the undamaged
        // part of the record also varies.
        wanted.fBackModel = uint8_t(8 + random() % 8);
        wanted.fFirmware0 = random() % 2 ? 0xE5 : 12;
        std::vector<uint8_t> block = StoredRecord(wanted);
        mutate(block, 1 + int32_t(random() % 6));
        // Cuts 0 to 63 bytes. The block has 312 bytes of fields and 72 of preview, so the fields
        // stay complete and only the preview becomes too short.
        block.resize(block.size() - random() % 64);
        CX12_ImageData record;
        if (!record.Unpack(block.data(), uint32_t(block.size()), false))
            continue;
        CRawTiffHeader* header = nullptr;
        // The header is deleted only after success, because a failed call leaves the pointer null.
        if (CX12Transfer::CreateRawHeader(&header, &record)) {
            ++built;
            delete header;
        }
        int32_t decimation = 0, width = 0, height = 0;
        // The results are not compared; the call has to finish for whatever sizes and rotations
        // the damage produced.
        CX12Transfer::ComputePreviewSize(&record, decimation, width, height);
    }
    // Guards against a test that checks nothing: if every damaged record were refused, the header
    // build would not have run.
    EXPECT_GT(built, 0);

    const sStorageCapture capture = MakeStorageCapture(sStorageCaptureValues());
    int32_t read = 0;
    for (int32_t round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = capture.fBytes;
        mutate(bytes, 1 + int32_t(random() % 8));
        // Every fifth round also cuts the file at a random length, which may be 0.
        if (round % 5 == 0)
            bytes.resize(random() % bytes.size());
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        CX12_ImageData record;
        if (!record.ReadFromCaptureHeader(&stream, "IMG_0001.KVW"))
            continue;
        ++read;
        CRawTiffHeader* header = nullptr;
        if (CX12Transfer::CreateRawHeader(&header, &record))
            delete header;
        // The same bytes go through the other way of making a record, a parsed header followed by
        // FillFromCaptureHeader. It is tried only for files that the first way accepted.
        CX12_ImageData filled;
        CCaptureHeader again(bytes.data(), uint32_t(bytes.size()));
        if (again.ReadTiffHeader(false))
            filled.FillFromCaptureHeader(again, "IMG_0001.KVW", 3);
    }
    // As with the records above, at least one damaged file must get through, or the code after the
    // reader would not have been tested.
    EXPECT_GT(read, 0);
}
