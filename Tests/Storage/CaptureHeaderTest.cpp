/*
 * Checks how CCaptureHeader turns the bytes of a TIFF-based raw capture into settings, offsets,
 * previews and GPS data. The bytes come either from MakeCapture, which builds a whole synthetic
 * capture and reports what it wrote, or from sFixture, which lays out a minimal file tag by tag so
 * that a test can add or patch one detail. In most tests sParsed then puts the bytes in a memory
 * stream and parses them at once, and the test compares the header's getters with the known input.
 * Tags have to be added to a fixture before its Bytes() call, and offsets can be asked for after
 * it. The sensor size check is a static switch shared by all headers, so a test that turns it off
 * has to turn it on again.
 */
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UColorTempConversion.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
// Holds one parsed capture. The header works on the stream by pointer, so both live here together
// and a test can look at the stream position after a seek.
struct sParsed {
    explicit sParsed(const std::vector<uint8_t>& bytes, bool validate = false)
        : fStream(true, bytes), fHeader(&fStream), fOk(fHeader.ReadTiffHeader(validate)) {}
    // The order of these three members matters: members are initialized in declaration order, so
    // the stream exists before the header takes its address, and the header exists before fOk is
    // set from its parse.
    CMemoryFileStream fStream;
    CCaptureHeader fHeader;
    bool fOk;
};

// A 32 by 24 capture keeps the looping tests quick. What is not set here keeps the default of
// sCaptureParameters, and the tests compare against those fields instead of literal numbers.
sCaptureParameters Small()
{
    sCaptureParameters p;
    p.fWidth = 32;
    p.fHeight = 24;
    p.fCalibration = "plain";
    return p;
}
}   // namespace

TEST(CaptureHeader, NeverParsedBlockHoldsTheDefaults)
{
    // With a null stream nothing can be read, so these values can come only from construction: 1/8
    // s, f/5.6 kept as 56, and a middle gain and matrix centre of 1.
    CCaptureHeader header(nullptr);
    const CCaptureSettings& s = header.GetSettings();
    EXPECT_EQ(s.fExposureNumerator, 1);
    EXPECT_EQ(s.fExposureDenominator, 8);
    EXPECT_EQ(s.fFNumber10, 56);
    EXPECT_EQ(s.fWhiteBalance, 0xA003);
    EXPECT_EQ(s.fCameraModel, 132);
    EXPECT_EQ(s.fNeutralGains[1], 1.0);
    EXPECT_EQ(s.fColorMatrix[4], 1.0);
    // Without a stream both reading and seeking report failure by returning false.
    EXPECT_FALSE(header.ReadTiffHeader(false));
    EXPECT_FALSE(header.SeekToRawData());
}

// Runs all eight combinations of byte order, layout and format, and expects the parsed settings to
// equal what the generator was asked for or says it wrote.
TEST(CaptureHeader, GeneratedCapturesReadBackAsTheManifestSays)
{
    for (const bool big : {false, true})
        for (const eTiffLayout layout : {eTiffLayout::kAsWritten, eTiffLayout::kLoose})
            for (const int32_t encoding : {1, 3}) {
                SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << " layout " << int(layout) << " format "
                                                << encoding);
                sCaptureParameters p = Small();
                p.fBigEndian = big;
                p.fLayout = layout;
                p.fEncoding = encoding;
                p.fGps = true;
                // The preview goes into a SubIFD in the format 3 runs only, so both places for a
                // preview are covered without another loop.
                p.fPreviewSubIfd = encoding == 3;
                sCaptureResult capture;
                std::string why;
                ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
                sParsed parsed(capture.fBytes);
                ASSERT_TRUE(parsed.fOk);
                const CCaptureSettings& s = parsed.fHeader.GetSettings();
                EXPECT_EQ(s.fRawWidth, capture.fRawWidth);
                EXPECT_EQ(s.fRawHeight, capture.fRawHeight);
                EXPECT_EQ(s.fRawIsJpeg, encoding == 3 ? 1 : 0);
                // The high half is widened before the shift, because a 32-bit value cannot be
                // shifted by 32. Halves 0x12AB34CD and 0x56EF7890 would join to
                // 0x12AB34CD56EF7890.
                EXPECT_EQ(uint64_t(s.fImageIdHigh) << 32 | s.fImageIdLow, capture.fCaptureId);
                EXPECT_EQ(s.fRawCorrectionFlags, capture.fRawCorrectionFlags);
                EXPECT_EQ(s.fBackModel, p.fBackModel);
                EXPECT_EQ(s.fCCDType, p.fSensorType);
                // The parameters are narrowed to 16 bits before comparing, here and for the
                // exposure and f-number below.
                EXPECT_EQ(s.fISO, int16_t(p.fIso));
                EXPECT_EQ(s.fExposureNumerator, int16_t(p.fExposureNumerator));
                EXPECT_EQ(s.fExposureDenominator, int16_t(p.fExposureDenominator));
                // The f-number is kept in tenths, and the multiplication has to come before the
                // integer division: 56/10 gives 56 * 10 / 10 = 56, while dividing first would give
                // 50.
                EXPECT_EQ(s.fFNumber10, int16_t(p.fFNumberNumerator * 10 / p.fFNumberDenominator));
                // The focal length packs a rational into one integer, numerator in the upper 16
                // bits and denominator in the lower: 80/1 becomes 80 << 16 | 1 = 5242881.
                EXPECT_EQ(s.fFocalLength, int32_t(p.fFocalNumerator << 16 | p.fFocalDenominator));
                EXPECT_EQ(s.fYear, p.fYear);
                EXPECT_EQ(s.fMonth, p.fMonth);
                EXPECT_EQ(s.fDay, p.fDay);
                EXPECT_EQ(s.fHour, p.fHour);
                EXPECT_EQ(s.fMinute, p.fMinute);
                // The two sides of the top dark area multiply to the size of the dark data that
                // was written, so a capture without dark rows needs a product of 0.
                EXPECT_EQ(s.fTopBlackSizeMax * s.fTopBlackSizeMin,
                          int32_t(capture.fTopDark.size()));
                EXPECT_NE(parsed.fHeader.GetGPSDirectory(), nullptr);
                EXPECT_EQ(parsed.fHeader.GetState(), 1);
                EXPECT_EQ(parsed.fHeader.GetHeaderSize(), 4096);
                // The raw strip, or the top dark rows before it, is where the samples start.
                if (encoding == 1) {
                    ASSERT_TRUE(parsed.fHeader.SeekToRawData());
                    // An offset of 0 means there are no top dark rows, and the seek then goes to
                    // the raw strip itself. GetRawStripOffset() reports the strip in both cases.
                    const uint32_t expected = parsed.fHeader.GetTopBlackDataOffset() > 0
                                                  ? parsed.fHeader.GetTopBlackDataOffset()
                                                  : capture.fRawOffset;
                    EXPECT_EQ(parsed.fStream.GetPosition(), expected);
                    EXPECT_EQ(parsed.fHeader.GetRawStripOffset(), capture.fRawOffset);
                }
            }
}

// The same bytes are read once through a stream and once from a memory block, and both ways have
// to give the same settings. The memory read also runs with validation on, the stream read without
// it.
TEST(CaptureHeader, ReadsACaptureHeldInMemory)
{
    sCaptureParameters p = Small();
    p.fBigEndian = true;
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    sParsed fromStream(capture.fBytes);
    ASSERT_TRUE(fromStream.fOk);
    CCaptureHeader fromMemory(capture.fBytes.data(), uint32_t(capture.fBytes.size()));
    ASSERT_TRUE(fromMemory.ReadTiffHeader(true));
    const CCaptureSettings& a = fromStream.fHeader.GetSettings();
    const CCaptureSettings& b = fromMemory.GetSettings();
    EXPECT_EQ(b.fRawWidth, a.fRawWidth);
    EXPECT_EQ(b.fRawHeight, a.fRawHeight);
    EXPECT_EQ(b.fImageIdLow, a.fImageIdLow);
    EXPECT_EQ(b.fFocalLength, a.fFocalLength);
    EXPECT_TRUE(fromMemory.SeekToRawData());
    EXPECT_EQ(fromMemory.GetRawStripOffset(), capture.fRawOffset);

    // The header's bytes without the rest: directories read, the raw strip is not there.
    CCaptureHeader cut(capture.fBytes.data(), capture.fRawOffset);
    // The block ends exactly where the raw strip starts, so not one sample byte is present. Either
    // the parse or the seek may be the step that refuses; the test fails only if both succeed.
    EXPECT_FALSE(cut.ReadTiffHeader(true) && cut.SeekToRawData());
    // A null block is refused even though its stated size is 100.
    CCaptureHeader none(nullptr, 100);
    EXPECT_FALSE(none.ReadTiffHeader(false));
}

// Damaged input may still parse, so no case demands a failure. What has to hold is that nothing
// crashes, that a successful seek lands inside the data, and that a failed parse leaves the raw
// width 0.
TEST(CaptureHeader, DamagedCapturesGiveFalseOrDefaults)
{
    // The cuts fall at different depths. Seven bytes, for example, is less than the 8-byte TIFF
    // header, so not even the offset of the first directory is complete.
    const struct {
        eCaptureDamage fDamage;
        uint32_t fValue;
    } cases[] = {
        {eCaptureDamage::kCutAtByte, 7},
        {eCaptureDamage::kCutAtByte, 300},
        {eCaptureDamage::kCutAtByte, 700},
        {eCaptureDamage::kCutAtByte, 3000},
        {eCaptureDamage::kLosslessCutAfterRows, 3},
        {eCaptureDamage::kRawOffsetPastEnd, 0},
        {eCaptureDamage::kCalibrationPastEnd, 0},
        {eCaptureDamage::kLoopingNextIfd, 0},
        {eCaptureDamage::kBadBlockMagic, 0},
    };
    for (const auto& c : cases)
        for (const bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(c.fDamage) << " at " << c.fValue << (big ? " MM" : " II"));
            sCaptureParameters p = Small();
            p.fBigEndian = big;
            p.fDamage = c.fDamage;
            p.fDamageValue = c.fValue;
            sCaptureResult capture;
            // The generator reports success for a damaged capture too, since the damage was
            // requested.
            ASSERT_EQ(MakeCapture(p, capture), 0);
            sParsed parsed(capture.fBytes, true);
            // Called whether or not the parse succeeded, so loading previews has to cope with a
            // header that was refused.
            parsed.fHeader.LoadPreviewData();
            // A raw strip past the end of a cut file is not sought.
            if (parsed.fHeader.SeekToRawData()) {
                // Strictly less, because a position equal to the size would have no byte left to
                // read.
                EXPECT_LT(parsed.fStream.GetPosition(), parsed.fStream.GetSize());
            }
            if (!parsed.fOk) {
                // A refused header must not leave a half-filled size behind: the raw width reads
                // 0, which a caller can tell from a real capture.
                EXPECT_EQ(parsed.fHeader.GetSettings().fRawWidth, 0);
            }
        }
}

namespace {
// A small capture header of our own making: IFD0 with an 8-bit preview, the raw directory as
// its first SubIFD, and EXIF with a maker note when asked. Tests add what they need.
struct sFixture {
    // Directories are created here and filled in Bytes(). Without EXIF, fExif and fMaker keep -1,
    // so a test that adds maker or EXIF tags needs the default argument.
    explicit sFixture(bool withExif = true) : fTiff(false)
    {
        fIfd0 = fTiff.AddDirectory();
        fRaw = fTiff.AddDirectory();
        if (withExif) {
            fExif = fTiff.AddDirectory();
            fMaker = fTiff.AddDirectory();
        }
    }

    // Adds the basic tags and strips, links the directories and writes the file. Each call appends
    // all of this again, so call it once per fixture and keep the result if it is needed twice.
    std::vector<uint8_t> Bytes()
    {
        fTiff.AddLongs(fIfd0, kNewSubfile, {1});
        fTiff.AddShorts(fIfd0, kImageWidth, {fPreviewWidth});
        fTiff.AddShorts(fIfd0, kImageLength, {fPreviewHeight});
        fTiff.AddShorts(fIfd0, kBitsPerSample, {8, 8, 8});
        fTiff.AddShorts(fIfd0, kPhotometric, {2});
        fTiff.AddShorts(fIfd0, kSamplesPerPixel, {3});
        // Six bytes per pixel make 4 * 3 * 6 = 72 bytes for the default preview. The size_t cast
        // makes the product run in size_t.
        const int32_t preview = fTiff.AddStrip(std::vector<uint8_t>(size_t(fPreviewWidth) * fPreviewHeight * 6, 7));
        // The entry names the strip by its index, as the strip's place in the file is settled when
        // the file is written.
        fTiff.AddStripReference(fIfd0, kStripOffsets, kTypeLong, 1, preview);
        fTiff.AddLongs(fIfd0, kStripByteCounts, {fTiff.StripSize(preview)});
        fTiff.AddDirectoryOffsets(fIfd0, kTESubIFD, {fRaw});
        // An index of -1 marks a fixture made without EXIF. The maker note hangs below EXIF, so
        // the two are linked or left out together.
        if (fExif >= 0) {
            fTiff.AddDirectoryOffsets(fIfd0, kExifIFDOffset, {fExif});
            fTiff.AddMakerNote(fExif, kMakerNote, fMaker);
        }
        fTiff.AddLongs(fRaw, kNewSubfile, {0});
        fTiff.AddShorts(fRaw, kImageWidth, {fRawWidth});
        fTiff.AddShorts(fRaw, kImageLength, {fRawHeight});
        fTiff.AddShorts(fRaw, kBitsPerSample, {16});
        fTiff.AddShorts(fRaw, kCompression, {1});
        fTiff.AddShorts(fRaw, kPhotometric, {kPhotometricCFA});
        fTiff.AddShorts(fRaw, kSamplesPerPixel, {1});
        // 64 bytes match the default raw size: 8 * 4 samples of 2 bytes. The strip stays this
        // small when a test sets a larger width or height, as those tests look only at the header.
        const int32_t raw = fTiff.AddStrip(std::vector<uint8_t>(64, 1));
        fTiff.AddStripReference(fRaw, kStripOffsets, kTypeLong, 1, raw);
        fTiff.AddLongs(fRaw, kStripByteCounts, {64});
        return fTiff.Write({});
    }

    CTiffEmitter fTiff;
    // Directory indexes in fTiff, with -1 for a directory that was not created.
    int32_t fIfd0 = -1, fRaw = -1, fExif = -1, fMaker = -1;
    // Bytes() reads these sizes when it writes the tags, so a change has to be made before that
    // call.
    uint32_t fPreviewWidth = 4, fPreviewHeight = 3, fRawWidth = 8, fRawHeight = 4;
};

// Builds the 32-character text of an image id: 16 zeros, then the id as 16 hex digits in the
// chosen case.
std::string UniqueId(uint64_t id, bool lower)
{
    // 32 digits and the terminating null take 33 bytes, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, lower ? "0000000000000000%016llx" : "0000000000000000%016llX",
                  static_cast<unsigned long long>(id));
    return text;
}
}   // namespace

// A parse that finds no EXIF ends differently from a header that was never parsed: the exposure is
// 0/0 and not 1/8, and the f-number 0 and not 56.
TEST(CaptureHeader, HeaderWithoutExifEndsWithUnknownExposure)
{
    sFixture fixture(false);
    sParsed parsed(fixture.Bytes());
    ASSERT_TRUE(parsed.fOk);
    const CCaptureSettings& s = parsed.fHeader.GetSettings();
    EXPECT_EQ(s.fSharpness, 2);
    EXPECT_EQ(s.fISO, 100);
    // The same packing as for a focal length that was read: 200/1, or 13107201.
    EXPECT_EQ(s.fFocalLength, 200 << 16 | 1);
    EXPECT_EQ(s.fCCDType, 7);
    EXPECT_EQ(s.fBackModel, 13);
    // All 64 bits set, which differs from 0, a result that a parsed maker note can also lead to.
    EXPECT_EQ(s.fRawCorrectionFlags, ~uint64_t(0));
    EXPECT_EQ(s.fApprovalLevel, 0xFF);
    EXPECT_EQ(s.fExposureNumerator, 0);
    EXPECT_EQ(s.fExposureDenominator, 0);
    EXPECT_EQ(s.fFNumber10, 0);
    EXPECT_EQ(s.fFNumberPacked, 0);
    EXPECT_EQ(s.fRawWidth, 8);
    // No crop tag is written, so the crop reaches to the full raw size of 8 by 4.
    EXPECT_EQ(s.fCropRight, 8);
    EXPECT_EQ(s.fCropBottom, 4);
    EXPECT_TRUE(parsed.fHeader.IsRawMosaic());
}

TEST(CaptureHeader, StructureRulesRefuseWrongDirectories)
{
    // A preview that is not RGB, and a raw directory marked as a reduced image.
    for (const int32_t variant : {0, 1}) {
        sFixture fixture;
        // The file has to be written first, because EntryPosition() is used to find the entries
        // inside these bytes.
        std::vector<uint8_t> bytes = fixture.Bytes();
        // Patch the value in place: the raw directory's NewSubfileType, or IFD0's Photometric.
        CTiffEmitter& tiff = fixture.fTiff;
        // A TIFF directory entry is a 2-byte tag, a 2-byte type, a 4-byte count and then the
        // value, hence the + 8. Both values are small enough to sit in the entry itself.
        // NewSubfileType is a LONG and Photometric a SHORT, so the patches differ in width.
        if (variant == 0)
            tiff.Put32(bytes, tiff.EntryPosition(fixture.fRaw, kNewSubfile) + 8, 1);
        else
            tiff.Put16(bytes, tiff.EntryPosition(fixture.fIfd0, kPhotometric) + 8, 1);
        sParsed parsed(bytes);
        EXPECT_FALSE(parsed.fOk) << variant;
    }
}

TEST(CaptureHeader, ImageIdDateAndNeutralCases)
{
    const uint64_t id = 0x12AB34CD56EF7890ull;
    // Hex digits are accepted in both cases and have to give the same two halves.
    for (const bool lower : {false, true}) {
        sFixture fixture;
        fixture.fTiff.AddAscii(fixture.fExif, kImageUniqueID, UniqueId(id, lower));
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        EXPECT_EQ(parsed.fHeader.GetSettings().fImageIdHigh, 0x12AB34CDu);
        EXPECT_EQ(parsed.fHeader.GetSettings().fImageIdLow, 0x56EF7890u);
    }
    {
        // A "Z" among the digits leaves the ids 0, though the typed accessor reads it.
        sFixture fixture;
        std::string text = UniqueId(id, false);
        // Index 20 lies in the upper half of the id, whose digits start at index 16. The lower
        // half is still well formed, yet both halves stay 0: the id is taken whole or not at all.
        text[20] = 'Z';
        fixture.fTiff.AddAscii(fixture.fExif, kImageUniqueID, text);
        // The slash after the year makes the whole date unreadable, so even the well-formed year
        // stays 0.
        fixture.fTiff.AddAscii(fixture.fIfd0, kDateTime, "2026/05:14 10:30:00");
        fixture.fTiff.AddRationals(fixture.fIfd0, kDNGAsShotNeutral, {{1, 2}, {1, 1}, {1, 4}});
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        const CCaptureSettings& s = parsed.fHeader.GetSettings();
        EXPECT_EQ(s.fImageIdHigh, 0u);
        EXPECT_EQ(s.fImageIdLow, 0u);
        EXPECT_EQ(s.fYear, 0);
        EXPECT_EQ(s.fMonth, 0);
        // The gains are the reciprocals of the neutral: 1/2 gives 2, 1/1 gives 1 and 1/4 gives 4.
        EXPECT_EQ(s.fNeutralGains[0], 2.0);
        EXPECT_EQ(s.fNeutralGains[1], 1.0);
        EXPECT_EQ(s.fNeutralGains[2], 4.0);
    }
    {
        sFixture fixture;
        // A space in place of the first colon is accepted, unlike the slash above.
        fixture.fTiff.AddAscii(fixture.fIfd0, kDateTime, "2026 05:14 10:31:59");
        sParsed parsed(fixture.Bytes());
        const CCaptureSettings& s = parsed.fHeader.GetSettings();
        EXPECT_EQ(s.fYear, 2026);
        EXPECT_EQ(s.fMonth, 5);
        EXPECT_EQ(s.fDay, 14);
        EXPECT_EQ(s.fMinute, 31);
        EXPECT_EQ(s.fSecond, 59);
    }
}

TEST(CaptureHeader, WhiteLevelFlagsAndOrientation)
{
    struct sCase {
        std::vector<uint32_t> flags;    // kRawCorrectionMaker as LONGs; empty: absent
        uint32_t whiteLevel;
        double gain;
    };
    // With white level 16383, a single flag word 0 gives a gain of 4 and the words 0 and 1 give 2,
    // so the second word counts too. Without a white level tag the gain is 1.
    const sCase cases[] = {{{0}, 16383, 4.0}, {{0, 1}, 16383, 2.0}, {{5}, 0, 1.0}};
    for (const sCase& c : cases) {
        sFixture fixture;
        fixture.fTiff.AddLongs(fixture.fMaker, kRawCorrectionMaker, c.flags);
        // A white level of 0 in the table means that the tag is left out.
        if (c.whiteLevel != 0)
            fixture.fTiff.AddShorts(fixture.fRaw, kDNGWhiteLevel, {c.whiteLevel});
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        EXPECT_EQ(parsed.fHeader.GetSettings().fWhiteLevelGain, c.gain) << c.flags.size();
    }

    struct sFlagsCase {
        int32_t backModel, ccdType;
        uint32_t rawWidth;
        uint64_t expected;
    };
    // The maker note holds flags of 0 each time, so the expected bits follow from the back, the
    // sensor and the raw width. For back 15 with sensor 6, width 4096 sets bit 0 and width 4090
    // does not; the last case sets bits 1 to 8.
    const sFlagsCase flagCases[] = {{15, 6, 4096, 1}, {15, 6, 4090, 0}, {20, 9, 100, 0x1FE}};
    for (const sFlagsCase& c : flagCases) {
        sFixture fixture;
        fixture.fRawWidth = c.rawWidth;
        fixture.fTiff.AddLongs(fixture.fMaker, kRawCorrectionMaker, {0});
        fixture.fTiff.AddShorts(fixture.fMaker, kBackModelMaker, {uint32_t(c.backModel)});
        fixture.fTiff.AddShorts(fixture.fMaker, kCCDTypeMaker, {uint32_t(c.ccdType)});
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        EXPECT_EQ(parsed.fHeader.GetSettings().fRawCorrectionFlags, c.expected) << c.backModel;
    }

    struct sTurnCase {
        int32_t backModel;
        uint32_t orientation;
        int16_t degrees;
    };
    // The TIFF orientations 6, 3, 8 and 1 become 90, 180, 270 and 0 degrees for backs 15 and 20.
    // Backs 14 and 13 stay at 0 even with 6 and 8, so the back model decides whether the tag
    // counts.
    const sTurnCase turns[] = {{15, 6, 90}, {15, 3, 180}, {20, 8, 270}, {20, 1, 0}, {14, 6, 0}, {13, 8, 0}};
    for (const sTurnCase& c : turns) {
        sFixture fixture;
        fixture.fTiff.AddShorts(fixture.fMaker, kBackModelMaker, {uint32_t(c.backModel)});
        fixture.fTiff.AddShorts(fixture.fIfd0, kOrientation, {c.orientation});
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        EXPECT_EQ(parsed.fHeader.GetSettings().fOrientation, c.degrees) << c.backModel << "/" << c.orientation;
        EXPECT_EQ(parsed.fHeader.GetOrientation(), c.degrees);
    }
}

// A neutral of three ones carries no colour information, so the gains are worked out from the
// white balance code and the sensor type instead.
TEST(CaptureHeader, NeutralOfOnesTakesTheWhiteBalance)
{
    // Indexed by the last digit of codes 0xA000 to 0xA005; the entries are the numbers that
    // GetWhiteBalancePreset() takes.
    const uint16_t presets[] = {3, 4, 0, 5, 1, 2};
    for (uint16_t p = 0; p <= 7; ++p) {
        SCOPED_TRACE(p);
        sFixture fixture;
        fixture.fTiff.AddRationals(fixture.fIfd0, kDNGAsShotNeutral, {{1, 1}, {1, 1}, {1, 1}});
        fixture.fTiff.AddShorts(fixture.fMaker, kCCDTypeMaker, {11});
        // Codes 6 and 7 stand for a code from 0 to 5 that is turned into a preset code, and for
        // a plain temperature.
        const uint32_t code = p < 6 ? 0xA000u + p : p == 6 ? 2u : 4500u;
        fixture.fTiff.AddShorts(fixture.fMaker, kWhiteBalanceMaker, {code});
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        // These starting values serve the last round, p = 7, where the code 4500 is itself the
        // temperature and no preset is looked up. In the other rounds the preset overwrites them.
        int32_t temperature = 4500, slider = 0;
        if (p < 7) {
            ASSERT_TRUE(GetWhiteBalancePreset(presets[p < 6 ? p : 2], temperature, slider));
        }
        // The expected gains come from the shared conversion functions, so this test is about
        // choosing the right temperature and tint, not about the colour arithmetic.
        const Matrix3x1 expected = TemperatureToGainsForCamera(11, 3, temperature, TintFromSliderValue(slider));
        const CCaptureSettings& s = parsed.fHeader.GetSettings();
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(s.fNeutralGains[i], expected[i]);
        // Round 6 writes the bare code 2. The settings have to report it as 0xA002, and its gains
        // are those of round 2.
        if (p == 6) {
            EXPECT_EQ(s.fWhiteBalance, 0xA002);
        }
    }
}

TEST(CaptureHeader, ValidationPreviewsAndGps)
{
    CInstalledDebugManager<> manager;
    {
        sFixture fixture;
        fixture.fRawWidth = 7000;
        fixture.fRawHeight = 5400;
        fixture.fTiff.AddShorts(fixture.fMaker, kCCDTypeMaker, {9});
        const std::vector<uint8_t> bytes = fixture.Bytes();
        // The size does not fit sensor 9, but without validation the parse accepts it.
        EXPECT_TRUE(sParsed(bytes, false).fOk);
        // Takes out what has been logged so far, so that the message looked for below belongs to
        // the validated parse.
        TakeLogEntries();
        EXPECT_FALSE(sParsed(bytes, true).fOk);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadTiffHeader() failed ccd=9 width=7000 height=5400"));
        // A session of simulated backs with test sizes turns the size check off for its time.
        CCaptureHeader::SetSensorSizeCheck(false);
        EXPECT_TRUE(sParsed(bytes, true).fOk);
        // The switch is static and would stay off for later tests in the same process. The
        // expectation before it does not end the test when it fails, so this line is still
        // reached.
        CCaptureHeader::SetSensorSizeCheck(true);
        EXPECT_TRUE(CCaptureHeader::SensorSizeCheck());
        EXPECT_FALSE(sParsed(bytes, true).fOk);
    }
    // The two widths sit on either side of the limit: 1299 is loaded and 1300 is not. The header
    // itself parses in both cases, but neither the preview nor the header bytes are available at
    // 1300.
    for (const uint32_t width : {1299u, 1300u}) {
        sFixture fixture;
        fixture.fPreviewWidth = width;
        fixture.fPreviewHeight = 1;
        sParsed parsed(fixture.Bytes(), true);
        ASSERT_TRUE(parsed.fOk);
        parsed.fHeader.LoadPreviewData();
        EXPECT_EQ(parsed.fHeader.GetPreviewData() != nullptr, width == 1299);
        EXPECT_EQ(parsed.fHeader.GetHeaderBytes() != nullptr, width == 1299);
    }
    {
        // Tags 0 to 29 are copied, in order, with values that live outside the entry.
        sFixture fixture;
        const int32_t gps = fixture.fTiff.AddDirectory();
        fixture.fTiff.AddDirectoryOffsets(fixture.fIfd0, kTagGPS, {gps});
        fixture.fTiff.AddBytes(gps, kGPSVersionID, kTypeByte, {2, 3, 0, 0});
        fixture.fTiff.AddRationals(gps, kGPSLatitude, {{47, 1}, {30, 1}, {1234, 100}});
        fixture.fTiff.AddAscii(gps, kGPSDateStamp, "2026:05:14");
        // GPSDifferential is tag 30, just past the copied range, so of the four tags written here
        // three arrive in the copy.
        fixture.fTiff.AddShorts(gps, kGPSDifferential, {1});
        sParsed parsed(fixture.Bytes());
        ASSERT_TRUE(parsed.fOk);
        const CRawTiffIFD* copy = parsed.fHeader.GetGPSDirectory();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetEntryCount(), 3);
        EXPECT_EQ(copy->FindTag(kGPSDifferential), nullptr);
        double latitude[3] = {};
        // Goes in as 3, the number of values the array can take.
        uint32_t count = 3;
        ASSERT_TRUE(copy->GetMultiDoubleTag(kGPSLatitude, latitude, count));
        // The third rational is 1234/100, so the values stored outside the entry were copied along
        // with it.
        EXPECT_DOUBLE_EQ(latitude[2], 12.34);
        char date[16] = {};
        ASSERT_TRUE(copy->GetStringTag(kGPSDateStamp, date, sizeof date));
        EXPECT_STREQ(date, "2026:05:14");
    }
    {
        // The top dark rows, when there are some, are where the samples start.
        sFixture fixture;
        const int32_t dark = fixture.fTiff.AddStrip(std::vector<uint8_t>(32, 2));
        // 32 bytes do not fit in the entry's 4-byte value field, so the entry holds the offset of
        // the strip.
        fixture.fTiff.AddStripReference(fixture.fMaker, kTopBlackDataMaker, kTypeUndefined, 32, dark);
        const std::vector<uint8_t> bytes = fixture.Bytes();
        sParsed parsed(bytes);
        ASSERT_TRUE(parsed.fOk);
        ASSERT_TRUE(parsed.fHeader.SeekToRawData());
        // StripOffset() is asked after Bytes(), once the strips have their places in the file.
        EXPECT_EQ(parsed.fStream.GetPosition(), fixture.fTiff.StripOffset(dark));
        EXPECT_NE(parsed.fHeader.GetRawStripOffset(), fixture.fTiff.StripOffset(dark));
    }
}

TEST(CaptureHeader, TextsAndTagStrings)
{
    sFixture fixture;
    fixture.fTiff.AddAscii(fixture.fIfd0, kSoftware, "Capture firmware 1.2");
    fixture.fTiff.AddAscii(fixture.fIfd0, kMake, "QM");
    fixture.fTiff.AddAscii(fixture.fIfd0, kModel, "Quellmarin Ostra4D");
    const std::vector<uint8_t> bytes = fixture.Bytes();
    sParsed parsed(bytes);
    ASSERT_TRUE(parsed.fOk);
    EXPECT_STREQ(parsed.fHeader.GetSoftware(), "Capture firmware 1.2");
    EXPECT_STREQ(parsed.fHeader.GetMake(), "QM");
    EXPECT_STREQ(parsed.fHeader.GetModel(), "Quellmarin Ostra4D");
    EXPECT_EQ(parsed.fHeader.GetSettings().fCameraModel, 145);
    // A text tag that is absent gives null and not an empty string, so callers have to test for
    // it.
    EXPECT_EQ(parsed.fHeader.GetImageDescription(), nullptr);
    // A tag string leaves the stream where it was, and one past the end is refused.
    parsed.fStream.SetPosition(5);
    // The caller owns the returned array, which is why it goes into a unique_ptr for arrays. The
    // first two bytes of the file are the byte order mark, and the text comes back
    // null-terminated.
    std::unique_ptr<char[]> text(parsed.fHeader.ReadTagString(0, 2));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "II");
    EXPECT_EQ(parsed.fStream.GetPosition(), 5u);
    // The last byte exists but the second one asked for does not, so the result is null instead of
    // a shortened text.
    EXPECT_EQ(parsed.fHeader.ReadTagString(uint32_t(bytes.size()) - 1, 2), nullptr);
}
