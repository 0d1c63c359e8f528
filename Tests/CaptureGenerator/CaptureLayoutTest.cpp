// The bytes of generated captures: the layout against offsets worked out by hand from the file
// format, the emitter's value classes, damaged captures and repeatability.
#include "CaptureTestSupport.h"
#include "HexBytes.h"
#include "UCaptureGenerator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
// The smallest capture: 8 x 6 raw samples of a CCD (a whole-frame CMOS sensor reads out masked
// rows and rows of its full stride), a 4 x 3 preview and an invalid (header and column offsets,
// 444 bytes) calibration block, no reserved gap.
sCaptureParameters TinyCapture(bool bigEndian)
{
    sCaptureParameters p;
    p.fSensorType = 7;
    p.fWidth = 8;
    p.fHeight = 6;
    p.fPreviewWidth = 4;
    p.fPreviewHeight = 3;
    p.fCalibration = "invalid";
    p.fEncoding = 1;
    p.fBigEndian = bigEndian;
    p.fReservedGap = 0;
    return p;
}

std::string HexAt(const std::vector<uint8_t>& bytes, size_t at, size_t count)
{
    return at + count <= bytes.size() ? ToHex(bytes.data() + at, count) : "past the end";
}
}

// IFD0 has 20 entries (ends at 254, raw directory at 256); raw 16 entries (ends at 454, EXIF at
// 512); EXIF 6 (ends at 590, maker note at 768); maker note 14 (ends at 942, so MakerNote counts
// 1024 - 768 = 256). Small values from 1024: BitsPerSample 6 (1024), Make 11 (1032), Model 16
// (1044), Software 16 (1060), DateTime 20 (1076), ColorMatrix1 72 (1096), AnalogBalance 24
// (1168), AsShotNeutral 24 (1192), ExposureTime, FNumber, FocalLength 8 each (1216, 1224, 1232),
// ImageUniqueID 33 (1240), maker-note 15: 28 (1276), 23 and 24: 17 each (1304, 1324), 38: 8
// (1344), 54: 96 (1352); then the preview's tone table as the one large value before the preview
// (1536 bytes, 1448 to 2984); the preview strip (36 bytes at 2984), the 444-byte calibration
// block behind it (3020 to 3464) and the raw strip (96 bytes at 3464), ending the file at 3560.
TEST(CaptureLayout, TinyCaptureMatchesTheHandLayout)
{
    struct sRow {
        size_t fAt;
        const char* fLittle;
        const char* fBig;
    };
    const sRow rows[] = {
        {0, "49 49 2A 00 08 00 00 00", "4D 4D 00 2A 00 00 00 08"},
        {8, "14 00", "00 14"},                                                      // IFD0 entries
        {46, "02 01 03 00 03 00 00 00 00 04 00 00", "01 02 00 03 00 00 00 03 00 00 04 00"},
        {106, "11 01 04 00 01 00 00 00 A8 0B 00 00", "01 11 00 04 00 00 00 01 00 00 0B A8"},
        {190, "4A 01 04 00 01 00 00 00 00 01 00 00", "01 4A 00 04 00 00 00 01 00 00 01 00"},
        {202, "69 87 04 00 01 00 00 00 00 02 00 00", "87 69 00 04 00 00 00 01 00 00 02 00"},
        {250, "00 00 00 00", "00 00 00 00"},                                        // no next IFD
        {256, "10 00", "00 10"},
        {330, "11 01 04 00 01 00 00 00 88 0D 00 00", "01 11 00 04 00 00 00 01 00 00 0D 88"},
        {512, "06 00", "00 06"},
        {562, "7C 92 07 00 00 01 00 00 00 03 00 00", "92 7C 00 07 00 00 01 00 00 00 03 00"},
        {574, "20 A4 02 00 21 00 00 00 D8 04 00 00", "A4 20 00 02 00 00 00 21 00 00 04 D8"},
        {768, "0E 00", "00 0E"},
        {866, "19 00 07 00 BC 01 00 00 CC 0B 00 00", "00 19 00 07 00 00 01 BC 00 00 0B CC"},
        {1024, "08 00 08 00 08 00", "00 08 00 08 00 08"},
        {1032, "51 75 65 6C 6C 6D 61 72 69 6E 00", "51 75 65 6C 6C 6D 61 72 69 6E 00"},
        {1240, "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30", "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30"},
        {1448, "00 00 00 00 00 00 01 01", "00 00 00 00 00 00 01 01"},             // the tone table
        {3020, "47 41 49 4E BC 01 00 00", "47 41 49 4E BC 01 00 00"},             // little-endian in both
    };
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(TinyCapture(big), capture), 0);
        for (const sRow& row : rows) {
            const std::string expected = big ? row.fBig : row.fLittle;
            EXPECT_EQ(HexAt(capture.fBytes, row.fAt, Hex(expected).size()), expected) << "at " << row.fAt;
        }
        ASSERT_EQ(capture.fBytes.size(), 3560u);
        ASSERT_EQ(capture.fSamples.size(), 48u);
        const uint16_t last = capture.fSamples.back();
        const uint8_t high = uint8_t(last >> 8), low = uint8_t(last);
        EXPECT_EQ(capture.fBytes[3558], big ? high : low);
        EXPECT_EQ(capture.fBytes[3559], big ? low : high);
    }
}

TEST(CaptureLayout, DirectoriesMoveToTheNextMultipleOf256)
{
    // With GPS, IFD0 has 21 entries and ends at 266: the raw directory moves to 512.
    for (const auto& [gps, raw] : {std::pair{false, 256u}, std::pair{true, 512u}}) {
        sCaptureParameters p = TinyCapture(false);
        p.fGps = gps;
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        const CTiffPeek peek(capture.fBytes);
        EXPECT_EQ(peek.RawDirectory(), raw);
        EXPECT_EQ(peek.ExifDirectory() % 256, 0u);
        EXPECT_EQ(peek.MakerNoteDirectory() % 256, 0u);
    }
}

TEST(CaptureLayout, ValuesUpTo256BytesAreSmall)
{
    CTiffEmitter tiff(false);
    const int32_t dir = tiff.AddDirectory();
    tiff.AddBytes(dir, 1, kTypeUndefined, std::vector<uint8_t>(257, 1));
    tiff.AddBytes(dir, 2, kTypeUndefined, std::vector<uint8_t>(256, 2));
    tiff.AddBytes(dir, 3, kTypeUndefined, std::vector<uint8_t>(7, 3));
    const std::vector<uint8_t> bytes = tiff.Write({});
    EXPECT_EQ(tiff.ValueOffset(dir, 2), 256u);              // small values from 256, in tag order
    EXPECT_EQ(tiff.ValueOffset(dir, 3), 512u);
    EXPECT_EQ(tiff.ValueOffset(dir, 1), 520u);              // 7 bytes take 8; then the large one
    EXPECT_EQ(bytes.size(), 520u + 260u);                   // the 257 bytes padded to 4
}

TEST(CaptureLayout, LooseLayoutPutsEverythingAtOddOffsets)
{
    for (const bool big : {false, true}) {
        sCaptureParameters p = TinyCapture(big);
        p.fLayout = eTiffLayout::kLoose;
        p.fPreviewSubIfd = true;
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        const CTiffPeek peek(capture.fBytes);
        EXPECT_EQ(peek.FirstDirectory() % 2, 1u);
        EXPECT_GT(peek.FirstDirectory(), peek.MakerNoteDirectory());   // values and other directories first
        EXPECT_EQ(peek.RawDirectory() % 2, 1u);
        EXPECT_EQ(peek.Entry(peek.RawDirectory(), 273).fValue % 2, 1u);
        EXPECT_LT(peek.Entry(peek.FirstDirectory(), 306).fValue, peek.ExifDirectory());
        // The maker note never claims bytes beyond the end of the file.
        const sPeekEntry note = peek.Entry(peek.ExifDirectory(), 37500);
        EXPECT_LE(uint64_t(note.fValue) + note.fCount, capture.fBytes.size());
        EXPECT_GT(note.fCount, 5u);
    }
}

TEST(CaptureLayout, DamagedCaptures)
{
    const sCaptureParameters base = TinyCapture(false);
    sCaptureResult intact;
    ASSERT_EQ(MakeCapture(base, intact), 0);
    const struct {
        eCaptureDamage fDamage;
        uint32_t fValue;
    } cases[] = {
        {eCaptureDamage::kCutAtByte, 1500},
        {eCaptureDamage::kRawOffsetPastEnd, 0},
        {eCaptureDamage::kCalibrationPastEnd, 0},
        {eCaptureDamage::kLoopingNextIfd, 0},
        {eCaptureDamage::kBadBlockMagic, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fDamage));
        sCaptureParameters p = base;
        p.fDamage = c.fDamage;
        p.fDamageValue = c.fValue;
        sCaptureResult damaged;
        ASSERT_EQ(MakeCapture(p, damaged), 0);
        const CTiffPeek peek(damaged.fBytes);
        const uint32_t size = uint32_t(damaged.fBytes.size());
        switch (c.fDamage) {
        case eCaptureDamage::kCutAtByte:
            EXPECT_EQ(size, 1500u);
            EXPECT_TRUE(std::equal(damaged.fBytes.begin(), damaged.fBytes.end(), intact.fBytes.begin()));
            break;
        case eCaptureDamage::kRawOffsetPastEnd:
            EXPECT_GT(peek.Entry(peek.RawDirectory(), 273).fValue, size);
            break;
        case eCaptureDamage::kCalibrationPastEnd:
            EXPECT_GT(peek.Entry(peek.MakerNoteDirectory(), 25).fValue, size);
            break;
        case eCaptureDamage::kLoopingNextIfd:
            EXPECT_EQ(peek.NextDirectory(peek.FirstDirectory()), peek.FirstDirectory());
            break;
        default:
            EXPECT_EQ(HexAt(damaged.fBytes, peek.Entry(peek.MakerNoteDirectory(), 25).fValue, 4), "47 41 49 58");
            break;
        }
    }
}

TEST(CaptureLayout, SameSeedSameBytes)
{
    sCaptureParameters p;
    p.fWidth = 64;
    p.fHeight = 48;
    p.fCalibration = "full";
    sCaptureResult a, b, c;
    ASSERT_EQ(MakeCapture(p, a), 0);
    ASSERT_EQ(MakeCapture(p, b), 0);
    p.fSeed = 2;
    ASSERT_EQ(MakeCapture(p, c), 0);
    EXPECT_EQ(a.fBytes, b.fBytes);
    EXPECT_NE(a.fBytes, c.fBytes);
    EXPECT_NE(a.fCalibrationBlock, c.fCalibrationBlock);

    // One sensor seed: the scenes differ, the sensor's marks and calibration block do not.
    sCaptureResult d, e;
    p.fSensorSeed = 77;
    ASSERT_EQ(MakeCapture(p, d), 0);
    p.fSeed = 3;
    ASSERT_EQ(MakeCapture(p, e), 0);
    EXPECT_NE(d.fSamples, e.fSamples);
    EXPECT_EQ(d.fCalibrationBlock, e.fCalibrationBlock);
    EXPECT_NE(d.fCalibrationBlock, c.fCalibrationBlock);
}

TEST(CaptureLayout, RefusesWhatItCannotWrite)
{
    const struct {
        const char* fWhat;
        void (*fChange)(sCaptureParameters&);
    } cases[] = {
        {"odd width", [](sCaptureParameters& p) { p.fWidth = 9; }},
        {"unknown encoding", [](sCaptureParameters& p) { p.fEncoding = 6; }},
        {"unknown profile", [](sCaptureParameters& p) { p.fCalibration = "some"; }},
        {"damaged block without a block", [](sCaptureParameters& p) {
             p.fCalibration = "none";
             p.fDamage = eCaptureDamage::kBadBlockMagic;
         }},
        {"lossless cut of an uncompressed capture", [](sCaptureParameters& p) {
             p.fDamage = eCaptureDamage::kLosslessCutAfterRows;
             p.fDamageValue = 2;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCaptureParameters p = TinyCapture(false);
        c.fChange(p);
        sCaptureResult result;
        std::string why;
        EXPECT_EQ(MakeCapture(p, result, &why), int32_t(0x80C80005));
        EXPECT_FALSE(why.empty());
    }
}

TEST(CaptureLayout, ThumbnailHeaderAndGapFollowTheFile)
{
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        sCaptureParameters p = TinyCapture(big);
        p.fThumbnail = true;
        sCaptureResult plain, gapped;
        ASSERT_EQ(MakeCapture(p, plain), 0);
        p.fReservedGap = 10240;
        ASSERT_EQ(MakeCapture(p, gapped), 0);
        const CTiffPeek peek(plain.fBytes);
        const sPeekEntry thumbnail = peek.Entry(peek.FirstDirectory(), 50458);
        ASSERT_EQ(thumbnail.fType, 7);
        ASSERT_EQ(thumbnail.fCount, 6u + 4 * 3 * 3);
        EXPECT_EQ(HexAt(plain.fBytes, thumbnail.fValue, 6), big ? "00 03 00 04 00 03" : "03 00 04 00 03 00");
        // The reserved gap sits between the calibration block and the raw strip; the preview in
        // front of the block stays where it was.
        const CTiffPeek later(gapped.fBytes);
        EXPECT_EQ(gapped.fBytes.size(), plain.fBytes.size() + 10240);
        EXPECT_EQ(later.Entry(later.RawDirectory(), 273).fValue, peek.Entry(peek.RawDirectory(), 273).fValue + 10240);
        EXPECT_EQ(later.Entry(later.FirstDirectory(), 273).fValue, peek.Entry(peek.FirstDirectory(), 273).fValue);
    }
}

// The chart scene: a patch's signal is the camera's response to its reference colour at the
// scene's white level, the chart turns counter-clockwise as shown, and the description turns it
// back and cuts the turned preview to it.
TEST(CaptureLayout, ChartSceneAndItsDescription)
{
    sGeneratorChartScene scene;
    scene.fEnabled = true;
    const double aspect = 1.4;
    // Patch (1, 1) of the upright chart, which spans 0.1 .. 0.9 of the frame both ways: the
    // camera's matrix turns its signal over the white level back into the patch's XYZ.
    const double fx = 0.1 + 0.8 * 1.5 / 14, fy = 0.1 + 0.8 * 1.5 / 10;
    double rgb[3];
    GeneratorChartSignal(scene, fx, fy, aspect, rgb);
    const double* m = scene.fCameraToXYZ;
    const double xyz[3] = {0.1337, 0.0717, 0.0856};
    for (int32_t r = 0; r < 3; ++r)
        EXPECT_NEAR((m[3 * r] * rgb[0] + m[3 * r + 1] * rgb[1] + m[3 * r + 2] * rgb[2]) / scene.fWhite, xyz[r], 1e-12);
    // Outside the chart: the grey ground.
    double ground[3];
    GeneratorChartSignal(scene, 0.02, 0.5, aspect, ground);
    EXPECT_NEAR(m[3] * ground[0] + m[4] * ground[1] + m[5] * ground[2], 0.18 * scene.fWhite, 1e-9);
    // Turned by 90 degrees counter-clockwise as shown, the chart's top-left patch comes to the
    // bottom left: the point below the centre by 0.3 of the height (x to the right, y down) sees
    // the patch the upright chart has 0.3 left of its centre.
    scene.fAngle = 90;
    double turned[3], upright[3];
    GeneratorChartSignal(scene, 0.5, 0.8, 1.0, turned);
    scene.fAngle = 0;
    GeneratorChartSignal(scene, 0.2, 0.5, 1.0, upright);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(turned[c], upright[c], 1e-9);

    scene.fAngle = 2;
    double rotation = 0, crop[4];
    GeneratorChartDescription(scene, 1400, 1000, rotation, crop);
    EXPECT_EQ(rotation, -2);
    const double a = 2 * M_PI / 180;
    const double turnedWidth = std::round(1400 * std::cos(a) + 1000 * std::sin(a));
    EXPECT_NEAR(crop[0] * turnedWidth, (turnedWidth - 1120) / 2, 1e-9);
    EXPECT_NEAR(crop[2], 1 - crop[0], 1e-15);
    EXPECT_NEAR(crop[3], 1 - crop[1], 1e-15);
}

// The segment gains of types 12 and 14: the signal either side of each of the four seams is
// multiplied by its own segment's gain, the ratio changing along the seam; other stitched types
// and an empty table plant nothing.
TEST(CaptureLayout, SegmentGainsOfStitchedSensors)
{
    sPlantedSeam seam;
    for (int32_t s = 0; s < 8; ++s)
        for (int32_t c = 0; c < 4; ++c)
            seam.fSegmentGain[s][c] = 0.005 * (s + 1) + 0.001 * c;
    seam.fSegmentWave = 0.5;
    EXPECT_TRUE(seam.Any());
    const double signal = 10000;
    const auto gain = [&](int32_t type, int32_t x, int32_t y, int32_t c) {
        return 1 + seam.Step(type, x, y, c, signal, 6732) / signal;
    };
    const auto expected = [&](int32_t segment, int32_t x, int32_t y, int32_t c) {
        return 1 + seam.fSegmentGain[segment][c] * (1 + 0.5 * std::sin(x / 900.0 + y / 700.0 + c));
    };
    const struct {
        int32_t fX, fY, fSegment;
    } places[] = {{2265, 100, 0}, {2266, 100, 1}, {4521, 5000, 5}, {4522, 5000, 6}, {6777, 3365, 2},
                  {6778, 3365, 3}, {6778, 3366, 7}, {0, 6731, 4}};
    for (const int32_t type : {12, 14})
        for (const auto& p : places)
            for (int32_t c = 0; c < 4; ++c)
                EXPECT_DOUBLE_EQ(gain(type, p.fX, p.fY, c), expected(p.fSegment, p.fX, p.fY, c))
                    << type << ": " << p.fX << ", " << p.fY << ", " << c;
    // Along the seam the step changes.
    EXPECT_NE(gain(12, 2266, 100, 0) / gain(12, 2265, 100, 0), gain(12, 2266, 3000, 0) / gain(12, 2265, 3000, 0));
    for (const int32_t type : {8, 11, 13, 6})
        EXPECT_EQ(seam.Step(type, 2266, 100, 0, signal, 6732), 0.0) << type;
    EXPECT_FALSE(sPlantedSeam().Any());
}
