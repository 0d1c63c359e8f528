// The capture, raw buffer and source records: the newest layout byte for byte in both byte
// orders, one hand-built record for each older version branch, and the records' getters.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RecordBytes.h"
#include "UBodySettings.h"
#include "UCaptureHeader.h"
#include "URawCaptureInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The tests describe a record twice, as hand-laid bytes and as field values, and hold the reader
// and writer to agree on both. CRecordBytes builders produce the expected bytes, while MakeSource
// fills the same values through the record classes. For older layouts, OldRecordBytes turns an
// sOldRecord into bytes and ReadOld feeds them to ReadCompatible, reporting how far the stream
// moved. A change to a field's place, width or default must therefore be made in the builder and
// in the matching expectations. Tests that check log text install a debug manager first and drain
// its entries with TakeLogEntries.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Float bit patterns.
constexpr uint32_t kF1 = 0x3F800000, kF1_25 = 0x3FA00000, kF1_5 = 0x3FC00000, kF2 = 0x40000000, kF90 = 0x42B40000,
                   kF1_1 = 0x3F8CCCCD, kF200 = 0x43480000, kF0_005 = 0x3BA3D70A;
// Double high words (low words 0).
constexpr uint32_t kD1 = 0x3FF00000, kD2 = 0x40000000, kDMinus1 = 0xBFF00000, kDHalf = 0x3FE00000;

// ---- the version-15 record

void BufferRecordBytes(CRecordBytes& b)
{
    // A leading 1 stands before the version, then come the version, width, height and four
    // borders. The borders are equal here, so this fixture cannot show two of them swapped; the
    // geometry test uses unequal ones.
    b.U8(1).U32(5).U32(7262).U32(5456).U32(8).U32(8).U32(8).U32(8);
    b.U16(1).U16(0).U32(100).U32(200).U32(300);
    // The eight shot offset bytes are non-zero at indices 0, 1 and 7, so both ends of the array
    // are pinned. The 12 after the fourteen zeros is the black deviation.
    b.Bytes({0x1B, 0xE4, 0, 0, 0, 0, 0, 0x30}).Zeros(14).U16(12);
    // Three channel gains come first, then three white gains. The values are exact in binary, so
    // gains held as doubles survive the trip through 32-bit floats and can be compared for
    // equality.
    b.F32(kF1_5).F32(kF1).F32(kF2).F32(kF2).F32(kF1).F32(kF1_25);
    b.U16(0).Zeros(2).F32(0).F32(0).F32(0);
}

// Fills the block so that a shifted, swapped or dropped byte shows. The values run from 1 to 3 *
// 45 + 1 = 136, so none wraps past 255 and no two are equal.
std::vector<uint8_t> SettingsBlock()
{
    std::vector<uint8_t> block(46);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(3 * i + 1);
    return block;
}

// Lays out the version-15 record in the order the writer must keep, with the values MakeSource
// sets. The order is the format: a field added here without the same step in the writer and reader
// shifts everything behind it.
CRecordBytes CaptureRecordBytes(bool big)
{
    CRecordBytes b(big);
    // The first shutter index and the second one stand on either side of the aperture index 12,
    // which is why 24 appears twice.
    b.U8(1).U32(15).U8(130).U8(24).U8(12).U8(24).U16(0x100).U16(25).U16(3);
    b.U32(0x01020304).U16(0x0506).U16(7).U32(123456).U16(11).U32(2);
    b.U32(4242).U8(9);
    CRecordBytes buffer(big);
    BufferRecordBytes(buffer);
    // Framed puts a four-byte length before the nested record, which lets a reader step to the
    // record's end whatever it made of the contents.
    b.Framed(buffer);
    b.F32(kF90).U8(11).U16(5).U16(100).U32(5200);
    // The settings are stored as length, kind and then the bytes, so the 46 comes before the 2.
    b.U8(46).U8(2).Bytes(SettingsBlock());
    b.U32(Packed(1, 4)).U32(Packed(56, 10)).U32(Packed(80, 1));
    b.U32(0x0003FFFF).U16(2);
    // The correction map is a 16-bit count followed by 32-bit key and value pairs: one entry, key
    // 4, value 77. The extra map below has the same shape, and its 0xFFFFFFFB is -5 in two's
    // complement.
    b.U16(1).U32(4).U32(77);
    b.F32(kF1_25).U8(3);
    b.U16(1).U32(9).U32(0xFFFFFFFB);
    // Strategy 1 is followed by four doubles, the offsets 1, 2, -1 and 0.5. Strategy 0 in the
    // older records is a single byte with no offsets behind it.
    b.U8(1).F64(kD1, 0).F64(kD2, 0).F64(kDMinus1, 0).F64(kDHalf, 0);
    b.U8(2);
    return b;
}

// Builds the nine-byte date: a leading 1, the 16-bit year, then month, day, hour, minute, second
// and a last byte that is 0 for an unknown GMT offset.
CRecordBytes DateBytes(bool big)
{
    CRecordBytes b(big);
    b.U8(1).U16(2026).U8(12).U8(12).U8(10).U8(30).U8(15).U8(0);
    return b;
}

// Wraps the date and the capture record, both framed, in a version-4 source record. The capture
// frame is present because the type field is 1; the closing 3 is the approval, which versions 2
// and 3 do not store.
CRecordBytes SourceRecordBytes(bool big)
{
    CRecordBytes b(big);
    b.U8(4).U8(0).U16(1).U16(0).F32(0);
    b.Framed(DateBytes(big)).Framed(CaptureRecordBytes(big));
    b.U16(0).U16(0).U8(0).Text("Zevrin Razar 1.0").Text("").U16(3);
    return b;
}

// The record the fixture holds, built through the record's fields.
CSourceInfo MakeSource()
{
    // Values must stay in step with CaptureRecordBytes and DateBytes, since the fixture test
    // compares the two byte for byte. Most fields get a distinct value so that two exchanged
    // fields fail the comparison.
    CSourceInfo source;
    source.SetDateTime(CDateTime(2026, 12, 12, 10, 30, 15, CDateTime::kUnknownGMTOffset));
    source.fHostVersion = "Zevrin Razar 1.0";
    source.fApproval = 3;
    auto* info = new CRawCaptureInfo();
    info->fInfoVersion = 15;
    info->fCameraType = 130;
    info->fShutterIndex = info->fShutterIndex2 = 24;
    info->fApertureIndex = 12;
    info->fShotFlags = 0x100;
    info->fBodyValueCode = 25;
    info->fFirmwareRevision = 3;
    info->fControllerSerial = 0x01020304;
    info->fControllerProductCode = 0x0506;
    info->fBackFirmware = 7;
    info->fBackSerial = 123456;
    info->fBackProductCode = 11;
    info->fControllerHardwareLevel = 2;
    info->fImageNumber = 4242;
    info->fCCDType = 9;
    CRawImageBufferInfo& buffer = info->fBufferInfo;
    buffer.fInfoVersion = 5;
    buffer.SetGeometry(7262, 5456, 8, 8, 8, 8);
    buffer.fShotCount = 1;
    buffer.fChannelLevels[0] = 100;
    buffer.fChannelLevels[1] = 200;
    buffer.fChannelLevels[2] = 300;
    buffer.fShotOffsets[0] = 0x1B;
    buffer.fShotOffsets[1] = 0xE4;
    buffer.fShotOffsets[7] = 0x30;
    buffer.fBlackStdDev = 12;
    buffer.fChannelGains[0] = 1.5;
    buffer.fChannelGains[1] = 1.0;
    buffer.fChannelGains[2] = 2.0;
    buffer.SetWhiteGains(2.0, 1.0, 1.25);
    info->fRotation = 90;
    info->fBackType = 11;
    info->fBackValue = 5;
    info->fISOValue = 100;
    info->fColorTemperature = 5200;
    info->fSettingsKind = 2;
    info->fSettingsLength = 46;
    const std::vector<uint8_t> block = SettingsBlock();
    std::copy(block.begin(), block.end(), info->fSettingsBlock);
    info->SetExposureTime(Packed(1, 4));
    info->SetAperture(Packed(56, 10));
    info->SetFocalLength(Packed(80, 1));
    info->fRawCorrectionFlags = 0x10003FFFFull;      // only 32 bits are stored
    info->fFilmCurve = 2;
    info->fCorrectionInfo[4] = 77;
    info->fSensitivityGain = 1.25f;
    info->fCaptureSource = 3;
    info->fExtraInfo[9] = -5;
    info->fStitchRecipe.stitchStrategy = 1;
    const double offsets[4] = {1, 2, -1, 0.5};
    std::copy(offsets, offsets + 4, info->fStitchRecipe.offsets);
    info->fIRFilter = 2;
    source.SetCaptureInfo(info);
    return source;
}

// Serialises into a fresh stream of the given byte order and returns the raw bytes, so two records
// can be compared by what they write instead of field by field.
std::vector<uint8_t> Written(const CStreamable& record, bool big)
{
    CMemoryFileStream stream(big);
    record.WriteTo(stream);
    return stream.Bytes();
}

// ---- older records, one per version branch

struct sOldRecord {
    int32_t version = 15;
    bool compatible = false;
    // Goes into the bytes from version 5 on. Below that the reader has to derive the sensor from
    // the buffer width, so setting this for a version-4 record changes nothing.
    int32_t ccdType = 6;
    int32_t bufferWidth = 4096;
    // The second of the three channel gains. In records before version 8, which carry no ISO
    // value, the expected ISO is worked out from it.
    uint32_t greenGain = kF1_1;
    // Written from version 8 on; for earlier records the expected back type follows from the
    // sensor type instead.
    uint32_t backType = 11;
    // Left empty, it is written as a zero length and a zero kind, since those two bytes must be
    // there from version 9 on.
    std::vector<uint8_t> settings;          // length byte, kind byte and bytes
    uint32_t sensitivityGain = kF1;
    // The default is strategy 0, which has no offsets. It is written from version 14 on, whatever
    // is set here for an earlier version.
    std::vector<uint8_t> recipe = {0};
    uint8_t irFilter = 1;
};

// Builds a record as a given version stored it, adding each group of fields at the version that
// introduced it. The bytes are big-endian and start at the version, without the leading 1 of the
// current record, because ReadCompatible begins there.
CRecordBytes OldRecordBytes(const sOldRecord& r)
{
    CRecordBytes b(true);
    const int32_t v = r.version;
    b.U32(uint32_t(v)).U8(131).U8(30).U8(9).U8(30).U16(0x100).U16(25).U16(1);
    // The compatibility layout carries extra 16-bit words at three places. Non-zero fillers make a
    // reader that fails to skip one pick up 0xAAAA, 0xBBBB or 0xCCCC in a neighbouring field.
    if (r.compatible)
        b.U16(0xAAAA);
    b.U32(77).U16(2).U16(1).U32(5555).U16(6);
    if (r.compatible)
        b.U16(0xBBBB);
    b.U32(0);
    if (v >= 5)
        b.U32(31).U8(uint32_t(r.ccdType));
    // Version 6 alone has the rotation in front of the buffer record; from version 7 on it follows
    // the buffer. The test is for equality, as a greater-or-equal here would write it twice.
    if (v == 6)
        b.F32(kF90);
    CRecordBytes buffer(true);
    if (!r.compatible)
        buffer.U8(1);
    buffer.U32(5).U32(uint32_t(r.bufferWidth)).U32(3000).U32(8).U32(8).U32(8).U32(8);
    buffer.U16(1).U16(0).U32(0).U32(0).U32(0).Zeros(8).Zeros(14).U16(0);
    buffer.F32(kF1).F32(r.greenGain).F32(kF1).F32(kF2).F32(kF1).F32(kF1_5).U16(0);
    // The compatibility layout holds the buffer record bare, with no length and no leading 1, so a
    // reader must know its size to get past it. The framed form also has a fourteen-byte tail.
    if (r.compatible)
        b.Bytes(buffer.U16(0xCCCC).Get());
    else
        b.Framed(buffer.Zeros(2).F32(0).F32(0).F32(0));
    if (v >= 7)
        b.F32(kF90);
    if (v >= 8)
        b.U8(r.backType).U16(5).U16(200).U32(6500);
    if (v >= 9)
        b.Bytes(r.settings.empty() ? std::vector<uint8_t>{0, 0} : r.settings).U32(Packed(1, 60)).U32(Packed(8, 1)).U32(Packed(120, 1));
    if (v >= 10)
        b.U32(0x1FFF).U16(1);
    // A zero count for the correction map. In a version-11 record these are the last two bytes,
    // which the damaged-record test relies on when it patches the count.
    if (v >= 11)
        b.U16(0);
    if (v >= 12)
        b.F32(r.sensitivityGain);
    if (v >= 13)
        b.U8(0).U16(0);
    if (v >= 14)
        b.Bytes(r.recipe);
    if (v >= 15)
        b.U8(r.irFilter);
    return b;
}

// Parses the built record and returns the reader's verdict. The position is reported on failure
// too, so a test can check that a refused record was still stepped over in full.
bool ReadOld(const sOldRecord& r, CRawCaptureInfo& info, uint32_t* consumed = nullptr)
{
    const std::vector<uint8_t> bytes = OldRecordBytes(r).Get();
    CMemoryFileStream stream(true, bytes);
    const bool ok = info.ReadCompatible(&stream, r.compatible);
    if (consumed)
        *consumed = stream.GetPosition();
    return ok;
}

} // namespace

// Checks writing and reading separately against the same fixture, then writes the record that was
// read. The last step covers fields with no expectation of their own: one that was lost in reading
// would change the bytes.
TEST(CaptureRecords, CurrentRecordMatchesItsFixtureInBothByteOrders)
{
    const CSourceInfo source = MakeSource();
    for (const bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const std::vector<uint8_t> fixture = SourceRecordBytes(big).Get();
        EXPECT_EQ(Written(source, big), fixture);

        CMemoryFileStream stream(big, fixture);
        CSourceInfo read;
        ASSERT_TRUE(read.ReadFrom(stream));
        EXPECT_EQ(stream.GetPosition(), fixture.size());
        EXPECT_EQ(read.fHostVersion, "Zevrin Razar 1.0");
        EXPECT_EQ(read.fApproval, 3);
        EXPECT_EQ(read.GetDateTime().GetYear(), 2026);
        const CRawCaptureInfo* info = read.GetCaptureInfo();
        ASSERT_NE(info, nullptr);
        // MakeSource set 0x10003FFFF; bit 32 is cut off by the 32-bit field, so 0x3FFFF comes
        // back.
        EXPECT_EQ(info->fRawCorrectionFlags, 0x3FFFFu);
        EXPECT_EQ(info->GetCorrectionInfo(4), 77);
        EXPECT_EQ(info->GetExtraInfo().at(9), -5);
        EXPECT_EQ(info->GetStitchRecipe().offsets[2], -1.0);
        EXPECT_EQ(info->GetBufferInfo().fChannelGains[0], 1.5);
        EXPECT_EQ(info->GetIRFilter(), 2);
        EXPECT_EQ(info->GetRotation(), 90.0f);
        // Every field read back writes the same bytes again.
        EXPECT_EQ(Written(read, big), fixture);
    }
}

TEST(CaptureRecords, FramedSourceRecordAndCopies)
{
    const CSourceInfo source = MakeSource();
    CMemoryFileStream stream(true);
    source.WriteToWithLength(stream);
    // A marker right behind the frame. Reading it back after ReadFramed shows that the reader
    // stopped exactly at the frame's end, neither short nor beyond.
    stream.WriteUInt8(0xEE);
    stream.SetPosition(0);
    CSourceInfo read;
    ASSERT_TRUE(read.ReadFramed(stream));
    EXPECT_EQ(stream.ReadUInt8(), 0xEE);

    const CSourceInfo copy(read);
    // The copy must own a capture record of its own; the equal bytes below then show that the
    // separate record has the same content.
    ASSERT_NE(copy.GetCaptureInfo(), read.GetCaptureInfo());
    EXPECT_EQ(Written(copy, true), Written(read, true));
    EXPECT_EQ(copy.GetOriginatorCode(), 0x0506);

    // A kind-1 record's settings object is copied, not shared.
    CRawCaptureInfo kindOne;
    kindOne.fSettingsKind = 1;
    sOldRecord r;
    r.version = 9;
    // Length 18, kind 1, then eighteen settings bytes. The last two, 0x12 and 0x34, are the word
    // 0x1234 that the copy is asked for below.
    r.settings = {18, 1, 1, 1, 0x92, 12, 34, 56, 143, 7, 99, 48, 0xAB, 0x00, 0x30, 0x11, 0x22, 0x33, 0x12, 0x34};
    ASSERT_TRUE(ReadOld(r, kindOne));
    const CRawCaptureInfo kindOneCopy(kindOne);
    ASSERT_NE(kindOneCopy.GetBodySettings(), nullptr);
    EXPECT_NE(kindOneCopy.GetBodySettings(), kindOne.GetBodySettings());
    EXPECT_EQ(kindOneCopy.GetBodySettings()->GetWordD(), 0x1234);
}

// Each block sets one version and what matters to it, then checks the fields that version lacks
// against the values the reader derives or defaults. The builder's defaults for fields not yet
// stored, such as back type 11, must not turn up.
TEST(CaptureRecords, OlderVersionBranches)
{
    CInstalledDebugManager<> manager;
    {
        SCOPED_TRACE("version 4, 5000 pixels wide");
        sOldRecord r;
        r.version = 4;
        // With no sensor type in the record, the width decides: 5000 gives sensor 3 and from it
        // back type 6, while 4000 in the next block gives sensor 2 and back type 4.
        r.bufferWidth = 5000;
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        EXPECT_EQ(info.GetCCDType(), 3);
        EXPECT_EQ(info.GetBackType(), 6);
        EXPECT_EQ(info.GetColorTemperature(), 5700);
        // Before version 10 no correction flags are stored, and the reader sets every bit instead
        // of clearing them.
        EXPECT_EQ(info.fRawCorrectionFlags, ~uint64_t(0));
        EXPECT_EQ(info.GetIRFilter(), 1);
        EXPECT_EQ(info.GetIsoValue(), 50);     // green gain 1.1 at the legacy factor 1.1
        EXPECT_EQ(info.fImageNumber, 0);
        EXPECT_EQ(info.GetFilmCurve(), 0);
        EXPECT_EQ(info.GetBackTypeCompat(), 6);    // the back product code of so old a record
        // 25 is the strategy a record has when no recipe was read. It differs from the stored
        // strategy 0, which the version-15 block below expects.
        EXPECT_EQ(info.GetStitchRecipe().stitchStrategy, 25);
    }
    {
        SCOPED_TRACE("version 4, narrow");
        sOldRecord r;
        r.version = 4;
        r.bufferWidth = 4000;
        r.greenGain = kF2;
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        EXPECT_EQ(info.GetCCDType(), 2);
        EXPECT_EQ(info.GetBackType(), 4);
        EXPECT_EQ(info.GetIsoValue(), 91);     // trunc(2 x 50 / 1.1 + 0.4)
    }
    {
        SCOPED_TRACE("version 6 keeps its rotation before the buffer record");
        sOldRecord r;
        r.version = 6;
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        EXPECT_EQ(info.GetRotation(), 90.0f);
        EXPECT_EQ(info.fImageNumber, 31);
        // The width shows that the reader took the four rotation bytes first; had it not, the
        // buffer record would have been read from the wrong offset.
        EXPECT_EQ(info.GetBufferInfo().fWidth, 4096);
    }
    {
        SCOPED_TRACE("version 7 with CCD 4");
        sOldRecord r;
        r.version = 7;
        r.ccdType = 4;
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        // Sensor 4 is stored in version 7 but the back type is not, so 8 is derived from the
        // sensor, and the back value stays 0.
        EXPECT_EQ(info.GetBackType(), 8);
        EXPECT_EQ(info.GetIsoValue(), 50);
        EXPECT_EQ(info.GetRotation(), 90.0f);
        EXPECT_EQ(info.GetBackValue(), 0);
    }
    // One gain of 200 and one of 0.005, too large and too small. Both are replaced by 1 without
    // failing the read, and the neighbouring fields keep their stored values.
    for (const uint32_t gain : {kF200, kF0_005}) {
        SCOPED_TRACE("version 12, gain out of range");
        sOldRecord r;
        r.version = 12;
        r.sensitivityGain = gain;
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        EXPECT_EQ(info.fSensitivityGain, 1.0f);
        EXPECT_EQ(info.GetSensitivityGain(), 1.0f);
        EXPECT_EQ(info.GetIsoValue(), 200);
        EXPECT_EQ(info.GetColorTemperature(), 6500);
        EXPECT_EQ(info.GetRawCorrectionFlags(), 0x1FFFu);
    }
    {
        SCOPED_TRACE("version 13 has no recipe");
        sOldRecord r;
        r.version = 13;
        r.backType = 13;
        r.recipe = {};
        CRawCaptureInfo info;
        uint32_t consumed = 0;
        ASSERT_TRUE(ReadOld(r, info, &consumed));
        // Equal to the full size, so the reader did not look for a strategy byte or an IR filter
        // that version 13 does not have.
        EXPECT_EQ(consumed, OldRecordBytes(r).Get().size());
        EXPECT_EQ(info.GetStitchRecipe().stitchStrategy, 25);
        // With no stored filter the back type decides: 13 gives 3 here, while the version-4 record
        // above gets 1.
        EXPECT_EQ(info.GetIRFilter(), 3);      // back type 13
    }
    {
        SCOPED_TRACE("settings longer than 46 bytes");
        sOldRecord r;
        r.version = 9;
        // Fifty bytes are announced and the record keeps 46. The other four have to be skipped, or
        // the exposure time would be read from them.
        r.settings = {50, 2};
        for (int i = 0; i < 50; ++i)
            r.settings.push_back(uint8_t(i));
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        uint8_t bytes[46] = {};
        int32_t length = 0;
        EXPECT_EQ(info.GetSettingsBytes(bytes, length), 2);
        EXPECT_EQ(length, 46);
        EXPECT_EQ(bytes[45], 45);
        EXPECT_EQ(info.GetExposureTime(false), Packed(1, 60));     // read after the skipped bytes
        EXPECT_EQ(info.GetFocalLength(), Packed(120, 1));
    }
    {
        SCOPED_TRACE("compatibility layout of tag 46274");
        sOldRecord r;
        r.version = 3;
        r.compatible = true;
        r.bufferWidth = 4500;
        CRawCaptureInfo info;
        uint32_t consumed = 0;
        ASSERT_TRUE(ReadOld(r, info, &consumed));
        EXPECT_EQ(consumed, OldRecordBytes(r).Get().size());
        // These serials and codes lie on both sides of the first filler word, so a filler that was
        // not skipped shows up here as a wrong value.
        EXPECT_EQ(info.fControllerSerial, 77);
        EXPECT_EQ(info.fBackSerial, 5555);
        EXPECT_EQ(info.fBackProductCode, 6);
        EXPECT_EQ(info.GetBufferInfo().fWidth, 4500);
        EXPECT_EQ(info.GetBufferInfo().fWhiteGains[2], 1.5);
        EXPECT_EQ(info.GetCCDType(), 3);
    }
    {
        SCOPED_TRACE("version 15 with an unknown IR filter on a stitch-row sensor");
        sOldRecord r;
        r.ccdType = 12;
        // A stored 0 counts as unknown and is replaced by a value for the sensor, 4 for sensor 12;
        // a known value such as the 2 in the fixture is kept.
        r.irFilter = 0;
        CRawCaptureInfo info;
        ASSERT_TRUE(ReadOld(r, info));
        EXPECT_EQ(info.GetIRFilter(), 4);
        EXPECT_EQ(info.GetStitchRecipe().stitchStrategy, 0);
    }
}

// Kind-1 settings are parsed into an object, so writing them means encoding that object again. The
// stored bytes are compared after a version-9 read, a write and a second read, which exposes a bit
// the object fails to carry.
TEST(CaptureRecords, KindOneSettingsWriteBackUnchanged)
{
    const std::vector<uint8_t> stored = {1, 1, 0x92, 12, 34, 56, 143, 7, 99, 48, 0xAB, 0x00, 0x30, 0x11, 0x22, 0x33, 0x12, 0x34};
    sOldRecord r;
    r.version = 9;
    r.settings = {18, 1};
    r.settings.insert(r.settings.end(), stored.begin(), stored.end());
    CRawCaptureInfo info;
    ASSERT_TRUE(ReadOld(r, info));
    int32_t program = 0;
    ASSERT_TRUE(info.GetExposureProgram(program));
    EXPECT_EQ(program, 0);                     // object code 5 has no program of its own
    bool fired = false;
    ASSERT_TRUE(info.GetFlashFired(fired));
    EXPECT_TRUE(fired);

    CMemoryFileStream stream(true);
    info.WriteTo(stream);
    stream.SetPosition(0);
    CRawCaptureInfo again;
    ASSERT_TRUE(again.ReadFrom(stream));
    uint8_t bytes[46] = {};
    int32_t length = 0;
    EXPECT_EQ(again.GetSettingsBytes(bytes, length), 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), stored);
}

// A buffer width of 20001 makes the reader refuse the buffer record and take the sensor's default
// geometry. Whether the whole read succeeds then depends on a default existing: sensors 6 and 9
// have one, sensor 5 has none.
TEST(CaptureRecords, BufferRecordFallsBackToTheSensorDefault)
{
    CInstalledDebugManager<> manager;
    struct sCase {
        int32_t ccdType;
        uint32_t backType;
        bool ok;
        int32_t width;
    };
    for (const bool compatible : {false, true}) {
        for (const sCase c : {sCase{6, 11, true, 4090}, {9, 0, true, 7262}, {5, 0, false, 0}}) {
            SCOPED_TRACE(std::to_string(c.ccdType) + (compatible ? " unframed" : " framed"));
            sOldRecord r;
            r.version = 8;
            r.compatible = compatible;        // an unframed refused record is stepped over whole
            r.ccdType = c.ccdType;
            r.backType = c.backType;
            r.bufferWidth = 20001;
            CRawCaptureInfo info;
            uint32_t consumed = 0;
            EXPECT_EQ(ReadOld(r, info, &consumed), c.ok);
            // This holds for the failing sensor 5 as well: the reader goes on to the end of the
            // record before it reports failure.
            EXPECT_EQ(consumed, OldRecordBytes(r).Get().size());
            EXPECT_EQ(info.GetBufferInfo().fWidth, c.width);
            EXPECT_EQ(info.GetBackType(), int32_t(c.backType));    // read after the refused buffer record
        }
    }
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageBufferInfo::ReadCompatible() fWidth=20001!"));
}

// A recipe whose strategy the writer never writes leaves every later field without a place:
// such a record fails instead of reading its IR filter from a wrong offset, and no damaged or
// short record reads past its frame.
TEST(CaptureRecords, DamagedRecordsFailWithinTheirFrames)
{
    CInstalledDebugManager<> manager;
    {
        sOldRecord r;
        r.ccdType = 9;
        r.recipe = {7};
        r.irFilter = 2;
        CRawCaptureInfo info;
        EXPECT_FALSE(ReadOld(r, info));
        // The refused 7 is not kept; the strategy shows the value for no recipe, so later code
        // cannot act on it.
        EXPECT_EQ(info.GetStitchRecipe().stitchStrategy, 25);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! stitchStrategy=7 in CStitchInterface::ReadCorrection()"));
    }
    const std::vector<uint8_t> whole = CaptureRecordBytes(true).Get();
    // The cuts fall in different kinds of field. Of the 289 bytes, 3 ends inside the version, 40
    // inside the buffer record's length, 170 four bytes into the settings block, and 288 drops
    // just the IR filter at the end.
    for (const size_t kept : {size_t(3), size_t(40), size_t(170), whole.size() - 1}) {
        SCOPED_TRACE(kept);
        CRecordBytes frame(true);
        frame.U32(uint32_t(kept)).Bytes(std::vector<uint8_t>(whole.begin(), whole.begin() + long(kept)));
        // Bytes that do not belong to the record. A reader running over the frame would take 0xEE
        // as the IR filter, and the position check would fail as well.
        frame.U8(0xEE).U8(0xEE).U8(0xEE).U8(0xEE);
        CMemoryFileStream stream(true, frame.Get());
        CRawCaptureInfo info;
        EXPECT_FALSE(ReadFramedRecord(stream, info));
        // The four length bytes plus the frame: even after a failed read the stream stands at the
        // frame's end, so a caller can go on with what follows.
        EXPECT_EQ(stream.GetPosition(), 4 + kept);
        EXPECT_NE(info.GetIRFilter(), 0xEE);
    }
    {
        // A frame longer than its stream is refused before anything is read.
        CRecordBytes frame(true);
        frame.U32(5000).Bytes(whole);
        CMemoryFileStream stream(true, frame.Get());
        CRawCaptureInfo info;
        EXPECT_FALSE(ReadFramedRecord(stream, info));
        // Still the initial 0, which shows that the oversized length was rejected before the
        // version was read.
        EXPECT_EQ(info.GetInfoVersion(), 0);
    }
    {
        // A map count beyond the record is refused rather than read from what follows.
        sOldRecord r;
        r.version = 11;
        std::vector<uint8_t> bytes = OldRecordBytes(r).Get();
        // The high byte of the big-endian count, so the record now announces 0x7F00 = 32512
        // entries with no bytes left to hold them.
        bytes[bytes.size() - 2] = 0x7F;                  // the count of the correction map
        CMemoryFileStream stream(true, bytes);
        CRawCaptureInfo info;
        EXPECT_FALSE(info.ReadCompatible(&stream, false));
    }
}

// Seconds come from the stored exposure time when there is one and otherwise from the second
// shutter index. The steps build on one record, so their order matters: the index cases need the
// exposure time to be 0.
TEST(CaptureRecords, ExposureAndIndexRules)
{
    CRawCaptureInfo info;
    info.SetExposureTime(1 << 16 | 250);
    EXPECT_DOUBLE_EQ(info.GetExposureTimeSeconds(), 0.004);
    info.SetExposureTime(0);
    // With neither a stored time nor usable indices the getter falls back to 2 seconds.
    EXPECT_DOUBLE_EQ(info.GetExposureTimeSeconds(), 2.0);
    info.fShutterIndex = info.fShutterIndex2 = 36;
    info.fApertureIndex = 12;
    info.fFocalLength = int32_t(Packed(80, 1));
    info.fBackType = 30;
    EXPECT_DOUBLE_EQ(info.GetExposureTimeSeconds(), 4.0);      // 2^((36 - 30) / 3)
    // (37 - 30) / 3 is cut to 2 in whole numbers, so index 37 still gives 2^2 = 4 seconds.
    info.fShutterIndex2 = 37;
    EXPECT_DOUBLE_EQ(info.GetExposureTimeSeconds(), 4.0);      // whole stops only
    // An old back whose record has no aperture index: some bodies stand in 2 s, others keep s.
    info.fBackType = 8;
    info.fCCDType = 4;
    info.fApertureIndex = 0;
    struct sBody {
        uint8_t body;
        double seconds;
    };
    for (const sBody c : {sBody{131, 2.0}, {135, 4.0}, {133, 2.0}, {150, 4.0}}) {
        info.fCameraType = c.body;
        EXPECT_DOUBLE_EQ(info.GetExposureTimeSeconds(), c.seconds) << int(c.body);
    }
    info.fApertureIndex = 12;
    // The index is 54, and (54 - 30) / 3 = 8 would mean 256 seconds. The getter answers with the
    // 2-second fallback instead.
    info.fShutterIndex2 = 3 * 7 + 30 + 3;     // 2^8 s, beyond any body
    EXPECT_DOUBLE_EQ(info.GetExposureTimeSeconds(), 2.0);

    // One past 45, the highest index ShutterIndexFor returns in the table below. It gives 0
    // whether or not the index may stand in for a stored time.
    info.fShutterIndex = 46;
    EXPECT_EQ(info.GetExposureTime(true), 0u);
    EXPECT_EQ(info.GetExposureTime(false), 0u);
    info.fShutterIndex = 24;
    EXPECT_EQ(info.GetExposureTime(true), Packed(1, 4));       // code 110
    // A stored exposure time wins over the index, which is still 24 and would give 1/4.
    info.SetExposureTime(Packed(1, 125));
    EXPECT_EQ(info.GetExposureTime(true), Packed(1, 125));
    // One past 33, the highest aperture index in the table below, so there is no f-number to
    // derive and the result is 0.
    info.fApertureIndex = 34;
    EXPECT_EQ(info.GetAperture(true), 0u);
    info.fApertureIndex = 12;
    EXPECT_EQ(info.GetAperture(true), BodyCodes::ApertureCodeToFNumber(60));

    struct sShutter {
        uint32_t packed;
        uint8_t index;
    };
    // Entries sit at the steps of the scale, where indices grow by 3. A time between two entries
    // takes the higher one: 1/8 s lies between 1/10 (18) and 1/5 (21) and gets 21 in the capture
    // header test. A zero denominator counts as the longest time.
    for (const sShutter c : {sShutter{Packed(3, 2000), 0}, {Packed(1, 500), 3}, {Packed(1, 200), 6}, {Packed(1, 100), 9},
                             {Packed(1, 50), 12}, {Packed(1, 25), 15}, {Packed(1, 10), 18}, {Packed(1, 5), 21},
                             {Packed(2, 5), 24}, {Packed(4, 5), 27}, {Packed(3, 2), 30}, {Packed(3, 1), 33},
                             {Packed(6, 1), 36}, {Packed(12, 1), 39}, {Packed(25, 1), 42}, {Packed(26, 1), 45},
                             {Packed(1, 0), 45}})
        EXPECT_EQ(CRawCaptureInfo::ShutterIndexFor(c.packed), c.index) << std::hex << c.packed;
    // The pairs 2.3 and 2.4 and 79 and 80 straddle the first and last steps. A zero denominator
    // gives index 0 here, the opposite end from the shutter table.
    for (const sShutter c : {sShutter{Packed(23, 10), 0}, {Packed(24, 10), 3}, {Packed(30, 10), 6}, {Packed(56, 10), 9},
                             {Packed(7, 1), 12}, {Packed(11, 1), 15}, {Packed(16, 1), 18}, {Packed(22, 1), 21},
                             {Packed(32, 1), 24}, {Packed(45, 1), 27}, {Packed(79, 1), 30}, {Packed(80, 1), 33},
                             {Packed(8, 0), 0}})
        EXPECT_EQ(CRawCaptureInfo::ApertureIndexFor(c.packed), c.index) << std::hex << c.packed;
}

// Builds the record from capture settings instead of bytes, and checks where each setting lands
// and which substitute is used when one is 0. The settings object is changed step by step, so
// later cases inherit the earlier values.
TEST(CaptureRecords, FromACaptureHeader)
{
    CCaptureSettings settings;
    settings.fRawWidth = 7262;
    settings.fRawHeight = 5456;
    settings.fCCDType = 9;
    settings.fBackModel = 13;
    // A packed f-number of 0 means none, so the aperture is made from the tenths: 56 becomes
    // 56/10, index 9.
    settings.fFNumberPacked = 0;
    settings.fFNumber10 = 56;
    settings.fImageIdHigh = 0xAB;
    settings.fImageIdLow = 0xCD;
    settings.fImprintValid = 1;
    for (int i = 0; i < 40; ++i)
        settings.fImprint[i] = uint8_t(i + 100);
    // These two values follow the 40 imprint bytes in the settings block, high byte first: 1, 2,
    // 3, 4 and then 5, 6. That is 40 + 4 + 2 = 46 bytes, the whole block.
    settings.fRawByteCount = 0x01020304;
    settings.fTopBlackSizeMax = 0x0506;
    CRawCaptureInfo info(settings, 1.5);
    EXPECT_EQ(info.GetInfoVersion(), 15);
    EXPECT_EQ(info.GetAperture(false), Packed(56, 10));
    EXPECT_EQ(info.GetApertureIndex(), 9);
    EXPECT_EQ(info.GetExposureTime(false), Packed(1, 8));
    EXPECT_EQ(info.GetShutterIndex(), 21);
    EXPECT_EQ(info.GetShutterIndex2(), 21);
    EXPECT_EQ(info.GetBackValue(), 3);
    EXPECT_EQ(info.GetBackType(), 13);
    EXPECT_EQ(info.GetBackSerial(), 0xAB);
    EXPECT_EQ(info.fImageNumber, 0xCD);
    EXPECT_EQ(info.GetShotFlags(), 0x100);
    EXPECT_EQ(info.GetSensitivityGain(), 1.5f);
    EXPECT_EQ(info.GetBufferInfo().fBorderLeft, 4);
    uint8_t bytes[46] = {};
    int32_t length = 0;
    EXPECT_EQ(info.GetSettingsBytes(bytes, length), 2);
    EXPECT_EQ(length, 46);
    EXPECT_EQ(bytes[39], 139);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 40, bytes + 46), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // A header without an exposure time: its first timing value less the readout.
    struct sTiming {
        int32_t milliseconds;
        uint32_t packed;
    };
    // The derived time is a nominal one: 200 ms gives 1/8, 300 gives 1/4, 500 gives 1/2, and 3200
    // gives 3 whole seconds. The hex values are 1 in the high half and the denominator in the low
    // half.
    for (const sTiming c : {sTiming{200, 0x10008}, {300, 0x10004}, {500, 0x10002}, {3200, Packed(3, 1)},
                            {700, Packed(1, 1)}}) {
        // A zero denominator is what marks the exposure time as absent and sends the constructor
        // to the timing value.
        settings.fExposureDenominator = 0;
        settings.fExposureTiming[0] = c.milliseconds;
        EXPECT_EQ(CRawCaptureInfo(settings, 1.0).GetExposureTime(false), c.packed) << c.milliseconds;
    }
    settings.fExposureTiming[0] = 0;
    // With no timing value either, the denominator stays 0. The mask leaves the numerator out of
    // the check.
    EXPECT_EQ(CRawCaptureInfo(settings, 1.0).GetExposureTime(false) & 0xFFFF, 0u);
    // The tenths are still 56, so getting 71/10 shows that the packed f-number takes precedence.
    settings.fFNumberPacked = int32_t(Packed(71, 10));
    EXPECT_EQ(CRawCaptureInfo(settings, 1.0).GetAperture(false), Packed(71, 10));
    settings.fFNumberPacked = 0;
    settings.fFNumber10 = 0;
    EXPECT_EQ(CRawCaptureInfo(settings, 1.0).GetAperture(false), 0u);
    settings.fCCDType = 6;
    settings.fRawCorrectionFlags = 0;
    EXPECT_EQ(CRawCaptureInfo(settings, 1.0).GetBufferInfo().fBorderRight, 68);
}

// The getters return false when the record has no settings and decode single bytes of the block
// when it has them. The out parameters are reused between calls, so the return value must be
// checked before the result.
TEST(CaptureRecords, SettingsBlockGetters)
{
    CRawCaptureInfo info;
    int32_t value = -1;
    bool flag = false;
    float ev = 0;
    uint8_t block[32] = {};
    EXPECT_FALSE(info.GetExposureProgram(value));
    EXPECT_FALSE(info.GetFocusMode(value));
    EXPECT_FALSE(info.GetCameraSettingsBlock(block));

    info.fSettingsKind = 2;
    info.fSettingsLength = 46;
    for (int i = 0; i < 46; ++i)
        info.fSettingsBlock[i] = uint8_t(i);
    // The lens code's 32-byte block leaves out the two flag bytes 0 and 17.
    ASSERT_TRUE(info.GetCameraSettingsBlock(block));
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(block[k], k < 16 ? k + 1 : k + 2) << k;

    info.fSettingsBlock[1] = 0xD0;
    info.fSettingsBlock[9] = 0x9A;
    // As a signed byte 0xFA is -6, and in twelfths that is the -0.5 expected for compensation 0;
    // the 24 below gives 2.0 on the same scale. The 127 in the next byte stands for no value, so
    // compensation 1 returns false.
    info.fSettingsBlock[12] = 0xFA;
    info.fSettingsBlock[13] = 127;
    info.fSettingsBlock[15] = 24;
    info.fSettingsBlock[16] = 0;
    ASSERT_TRUE(info.GetFocusMode(value));
    EXPECT_EQ(value, 3);
    ASSERT_TRUE(info.GetSecondBodySetting(value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(info.GetExposureProgram(value));
    EXPECT_EQ(value, 2);                           // code 3
    ASSERT_TRUE(info.GetMeteringMode(value));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(info.GetFlashFired(flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(info.GetFlagBit6(flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(info.GetExposureValue(ev));
    EXPECT_FLOAT_EQ(ev, 2.0f);
    ASSERT_TRUE(info.GetCompensation(0, ev));
    EXPECT_FLOAT_EQ(ev, -0.5f);
    EXPECT_FALSE(info.GetCompensation(1, ev));
    // Changing this one byte turns the metering mode from 2 into 254, the answer for a code
    // without a mode of its own, while the getter still succeeds.
    info.fSettingsBlock[9] = 0x06;
    ASSERT_TRUE(info.GetMeteringMode(value));
    EXPECT_EQ(value, 254);
    // This byte pair means that no exposure value was recorded, so the getter refuses it instead
    // of scaling it.
    info.fSettingsBlock[15] = 0xFF;
    info.fSettingsBlock[16] = 0x01;
    EXPECT_FALSE(info.GetExposureValue(ev));
}

// Covers the buffer record by itself: the range checks made in reading, then the box, size and
// rectangle derived from geometry and shot count. One record is changed throughout, and fields
// spoiled for a refusal case are restored right after it.
TEST(CaptureRecords, BufferRecordReadingAndGeometry)
{
    CInstalledDebugManager<> manager;
    struct sCase {
        int32_t field;          // 0 version, 1 width ... 6 bottom border
        int32_t value;
        bool ok;
        const char* logged;
    };
    for (const sCase c : {sCase{1, 20001, false, "CRawImageBufferInfo::ReadCompatible() fWidth=20001!"},
                          {1, -20000, true, nullptr},
                          {0, 116, false, "CRawImageBufferInfo::ReadCompatible() fInfoVersion=116!"},
                          {6, -30000, false, "CRawImageBufferInfo::ReadCompatible() fBorderBottom=-30000!"}}) {
        SCOPED_TRACE(c.value);
        CRecordBytes b(true);
        b.U8(1);
        for (int32_t i = 0; i < 7; ++i)
            b.U32(uint32_t(i == c.field ? c.value : (i == 0 ? 5 : 100)));
        // The rest is zeros, up to the 16-bit word behind the gains. The fourteen-byte tail of the
        // other fixtures is left out, and the second case still reads successfully.
        b.Zeros(2 + 2 + 12 + 8 + 14 + 2 + 24 + 2);
        CMemoryFileStream stream(true, b.Get());
        CRawImageBufferInfo info;
        // Empties the log so that the check below sees the entries of this read alone.
        TakeLogEntries();
        EXPECT_EQ(info.ReadFrom(stream), c.ok);
        if (c.logged) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.logged));
        }
    }

    CRawImageBufferInfo info;
    info.fInfoVersion = 5;
    // The borders are passed as top, left, bottom, right. Being unequal, they show up in the box
    // as 3000 - 30 and 4000 - 40.
    info.SetGeometry(4000, 3000, 10, 20, 30, 40);
    info.fShotCount = 4;
    info.fCaptureMode = 3;
    int32_t top, left, bottom, right;
    ASSERT_TRUE(info.GetBoundingBox(top, left, bottom, right));
    EXPECT_EQ(bottom, 3000 - 30);
    EXPECT_EQ(right, 4000 - 40);
    // A sixteen-shot merge has twice the samples along each side. The size is doubled before the
    // border is taken off, giving 6000 - 30 and 8000 - 40, so the borders themselves do not scale.
    info.fShotCount = 16;
    info.fCaptureMode = 6;
    ASSERT_TRUE(info.GetBoundingBox(top, left, bottom, right));
    EXPECT_EQ(bottom, 6000 - 30);
    EXPECT_EQ(right, 8000 - 40);
    info.fBorderLeft = 20001;
    EXPECT_FALSE(info.GetBoundingBox(top, left, bottom, right));
    info.fBorderLeft = 20;

    struct sSize {
        int16_t shots;
        uint64_t bytes;
    };
    const uint64_t active = uint64_t(4000 - 60) * (3000 - 40);
    // One and three shots take the full plane, borders included, at two bytes a sample. Four shots
    // keep the active 3940 x 2960 with three samples a pixel, 6 bytes, and sixteen shots have four
    // times as many pixels, hence 24.
    for (const sSize c : {sSize{1, 4000ull * 3000 * 2}, {3, 4000ull * 3000 * 6}, {4, active * 6}, {16, active * 24}}) {
        info.fShotCount = c.shots;
        int32_t width = 0, height = 0;
        bool multi = false;
        uint64_t bytes = 0;
        ASSERT_TRUE(info.GetBufferSize(width, height, multi, bytes));
        EXPECT_EQ(bytes, c.bytes) << c.shots;
        EXPECT_EQ(multi, c.shots > 1);
        EXPECT_EQ(width, 4000);
    }
    info.fInfoVersion = 2;
    int32_t width = 0, height = 0;
    bool multi = false;
    uint64_t bytes = 0;
    EXPECT_FALSE(info.GetBufferSize(width, height, multi, bytes));
    info.fInfoVersion = 5;

    info.fShotCount = 1;
    // A single shot keeps its borders, so the rectangle starts at (20, 10) and stays in buffer
    // coordinates even at 90 degrees. Merged shots have no borders: their rectangle starts at 0
    // and swaps its sides for a quarter turn.
    EXPECT_EQ(info.GetActiveRect(90), CXRect(20, 10, 3960, 2970));
    info.fShotCount = 4;
    EXPECT_EQ(info.GetActiveRect(0), CXRect(0, 0, 3940, 2960));
    EXPECT_EQ(info.GetActiveRect(90), CXRect(0, 0, 2960, 3940));
    EXPECT_EQ(info.GetActiveRect(180), CXRect(0, 0, 3940, 2960));
    info.fShotCount = 16;
    EXPECT_EQ(info.GetActiveRect(270), CXRect(0, 0, 5920, 7880));

    float params[121];
    // The 9 marks entries the call leaves alone. Index 114 keeps it, while 115 and 120 are cleared
    // and the first channel gain lands at index 3.
    std::fill(params, params + 121, 9.0f);
    info.fChannelGains[0] = 1.5;
    ASSERT_TRUE(info.FillGainParams(params));
    EXPECT_EQ(params[3], 1.5f);
    EXPECT_EQ(params[115], 0.0f);
    EXPECT_EQ(params[120], 0.0f);
    EXPECT_EQ(params[114], 9.0f);

    struct sDefault {
        int32_t ccd, back;
        bool ok;
        int32_t width, height, rightBorder;
    };
    // Sensor 6 has its own width and right border when paired with back type 11. Sensor 5 is
    // unknown: the call fails and leaves the size as it was, yet the borders and version have been
    // set, so a caller must look at the result.
    for (const sDefault c : {sDefault{6, 11, true, 4090, 5456, 14}, {6, 0, true, 4096, 5456, 8},
                             {8, 0, true, 6542, 4916, 8}, {9, 0, true, 7262, 5456, 8}, {5, 0, false, 4000, 3000, 8}}) {
        CRawImageBufferInfo defaults;
        defaults.SetGeometry(4000, 3000, 1, 1, 1, 1);
        EXPECT_EQ(defaults.GetDefaultFor(c.ccd, c.back), c.ok) << c.ccd;
        EXPECT_EQ(defaults.fWidth, c.width);
        EXPECT_EQ(defaults.fHeight, c.height);
        EXPECT_EQ(defaults.fBorderRight, c.rightBorder);
        EXPECT_EQ(defaults.fInfoVersion, 5);
        EXPECT_EQ(defaults.fLevelCode, c.ok ? 20 : 0);
    }
}

// Checks values the capture record derives from its buffer record together with rotation, sensor,
// back type and ISO. The image size is the plane less its borders, 4000 - 20 - 40 = 3940 by 3000 -
// 10 - 30 = 2960, and the sides swap at 90 degrees.
TEST(CaptureRecords, ImageSizeRectangleAndGains)
{
    CRawCaptureInfo info;
    info.fInfoVersion = 15;
    CRawImageBufferInfo& buffer = info.GetBufferInfo();
    buffer.fInfoVersion = 5;
    buffer.SetGeometry(4000, 3000, 10, 20, 30, 40);
    buffer.fShotCount = 1;
    EXPECT_EQ(info.GetImageWidth(), 3940);
    EXPECT_EQ(info.GetImageHeight(), 2960);
    info.fRotation = 90;
    EXPECT_EQ(info.GetImageWidth(), 2960);
    EXPECT_EQ(info.GetImageHeight(), 3940);
    const CXRect crop(100, 200, 300, 400);
    const CXRect margin(1, 2, 3, 4);
    // Turned a quarter: the crop's columns run up the buffer's rows from its bottom.
    EXPECT_EQ(info.GetImageRect(crop, margin), CXRect(20 + 200 - 2, 2970 - 300 - 3, 20 + 400 + 4, 2970 + 1 - 100));
    info.fRotation = 0;
    EXPECT_EQ(info.GetImageRect(crop, margin), CXRect(20 + 100 - 1, 10 + 200 - 2, 20 + 300 + 3, 10 + 400 + 4));
    // An angle the mapping does not handle gives an empty rectangle, not an unturned one.
    info.fRotation = 400;
    EXPECT_TRUE(info.GetImageRect(crop, margin).IsEmpty());
    info.fRotation = 0;
    buffer.fShotCount = 16;
    buffer.fCaptureMode = 3;
    EXPECT_EQ(info.GetImageWidth(), 2 * 3940);

    // The fraction is dropped, and for sensor 6 a stored rotation of 90 counts as no rotation.
    info.fRotation = 90.4f;
    info.fCCDType = 6;
    EXPECT_EQ(info.GetRelativeRotation(), 0);

    // With back type 14 an ISO of 800 still means a gain of 1. For type 20 below, the gain is the
    // ISO over the base ISO.
    info.fBackType = 14;
    info.fISOValue = 800;
    EXPECT_EQ(info.GetIsoValueBasedIsoGain(), 1.0);
    EXPECT_EQ(info.GetBaseIso(), 50.0);
    info.fBackType = 20;
    EXPECT_DOUBLE_EQ(info.GetIsoValueBasedIsoGain(), 800 / info.GetBaseIso());
    // An ISO this low would give a gain below 1; the result is held at 1.
    info.fISOValue = 10;
    EXPECT_EQ(info.GetIsoValueBasedIsoGain(), 1.0);
    buffer.fChannelGains[0] = 2.5;
    EXPECT_EQ(info.GetIsoGain(), 2.5);
    // A channel gain of 0 means it was not recorded, so 1 is returned and a multiplication by it
    // leaves the samples unchanged.
    buffer.fChannelGains[0] = 0;
    EXPECT_EQ(info.GetIsoGain(), 1.0);

    // All bits are set so that the mask shows: up to bit 16 for version 13, and one bit more for
    // version 14.
    info.fRawCorrectionFlags = ~uint64_t(0);
    info.fInfoVersion = 13;
    EXPECT_EQ(info.GetRawCorrectionFlags(), 0x1FFFFu);
    info.fInfoVersion = 14;
    EXPECT_EQ(info.GetRawCorrectionFlags(), 0x3FFFFu);

    float params[121] = {};
    buffer.fChannelGains[1] = 1.25;
    EXPECT_TRUE(info.FillGainParams(params));
    EXPECT_EQ(params[4], 1.25f);
    info.fInfoVersion = 2;
    EXPECT_FALSE(info.FillGainParams(params));
}

// The version decides which trailing fields exist, and the type decides whether a capture record
// follows the date. Each block checks one such combination.
TEST(CaptureRecords, SourceRecordVersionsAndTypes)
{
    {
        // Version 3: texts but no approval, which a marked record takes as 0.
        CRecordBytes b(true);
        b.U8(3).U8(1).U16(2).U16(0).F32(kF1_5).Framed(DateBytes(true)).U16(7).U16(0).U8(0).Text("host").Text("second");
        CMemoryFileStream stream(true, b.Get());
        CSourceInfo source;
        ASSERT_TRUE(source.ReadFrom(stream));
        EXPECT_EQ(stream.GetPosition(), b.Get().size());
        EXPECT_TRUE(source.IsMarked());
        EXPECT_EQ(source.fApproval, 0);
        EXPECT_EQ(source.GetSourceCounter(), 7);
        EXPECT_EQ(source.GetSourceValue(), 1.5f);
        EXPECT_EQ(source.fHostVersion, "host");
        EXPECT_EQ(source.fSecondText, "second");
        EXPECT_EQ(source.GetCaptureInfo(), nullptr);
        // With no capture record to take a controller product code from, the originator code is 5.
        EXPECT_EQ(source.GetOriginatorCode(), 5);
    }
    {
        CRecordBytes b(true);
        // Version 2 ends after the two 16-bit words, with no texts and no approval. An unmarked
        // record then gets approval 1, where the marked one above gets 0.
        b.U8(2).U8(0).U16(2).U16(0).F32(0).Framed(DateBytes(true)).U16(7).U16(0);
        CMemoryFileStream stream(true, b.Get());
        CSourceInfo source;
        ASSERT_TRUE(source.ReadFrom(stream));
        EXPECT_EQ(source.fApproval, 1);
    }
    {
        // Type 2 is written and read without a capture record.
        CSourceInfo source;
        source.SetSourceType(2);
        EXPECT_EQ(source.GetCaptureInfo(), nullptr);
        CRecordBytes expected(true);
        expected.U8(4).U8(0).U16(2).U16(0).F32(0);
        // A date that was not set still takes its full nine-byte frame. The record goes straight
        // on from it, as type 2 has no capture frame.
        expected.U32(9).U8(1).U16(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0);
        expected.U16(0).U16(0).U8(0).Text("").Text("").U16(1);
        EXPECT_EQ(Written(source, true), expected.Get());
        CMemoryFileStream stream(true, expected.Get());
        CSourceInfo read;
        // Gives the target a capture record beforehand, so the null check below shows that reading
        // a type-2 record removes one that was already there.
        read.SetSourceType(1);
        ASSERT_TRUE(read.ReadFrom(stream));
        EXPECT_EQ(read.GetSourceType(), 2);
        EXPECT_EQ(read.GetCaptureInfo(), nullptr);
    }
    {
        // Type 1 without a record writes an empty one, and setting type 1 makes one.
        CSourceInfo source;
        // The getter does not create a record, and the version 15 found after the round trip comes
        // from the empty one made for writing.
        EXPECT_EQ(source.GetCaptureInfo(), nullptr);
        CMemoryFileStream stream(true);
        source.WriteTo(stream);
        stream.SetPosition(0);
        CSourceInfo read;
        ASSERT_TRUE(read.ReadFrom(stream));
        ASSERT_NE(read.GetCaptureInfo(), nullptr);
        EXPECT_EQ(read.GetCaptureInfo()->GetInfoVersion(), 15);
        source.SetSourceType(1);
        EXPECT_NE(source.GetCaptureInfo(), nullptr);
        source.SetCaptureInfo(nullptr);
        EXPECT_EQ(source.GetCaptureInfo(), nullptr);
    }
}
