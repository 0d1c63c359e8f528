/*
 * Checks the size, crop and rotation arithmetic of an image description and its two stored forms,
 * keyed through coders and binary through big-endian records. StoredRecord builds the bytes for a
 * version from 1 to 11; the binary test compares written output with them and reads them back, so
 * a layout change has to be made there and in the expectations together. Resolution, output ppi,
 * zoom and crop feed the same size calculations, so a setter called early in a test still affects
 * later expectations on that object.
 */
#include "MemoryFileStream.h"
#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "UImageDescription.h"
#include "UOutputPreset.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
// Allows 1e-12 per edge, since fractions such as 5/6 come out of arithmetic and need not match bit
// for bit.
void ExpectCrop(const tRelativeCrop& crop, double left, double top, double right, double bottom)
{
    EXPECT_NEAR(crop.fLeft, left, 1e-12);
    EXPECT_NEAR(crop.fTop, top, 1e-12);
    EXPECT_NEAR(crop.fRight, right, 1e-12);
    EXPECT_NEAR(crop.fBottom, bottom, 1e-12);
}

// Big-endian bytes of a binary record, built field by field.
struct sBytes {
    std::vector<uint8_t> fBytes;
    sBytes& U8(uint8_t v)
    {
        fBytes.push_back(v);
        return *this;
    }
    // High byte first. A negative number passed as uint16_t(-90) is stored as FF A6.
    sBytes& U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
    sBytes& F32(float v)
    {
        uint32_t bits;
        // Copies the bit pattern instead of converting the value: 50 becomes 42 48 00 00.
        std::memcpy(&bits, &v, 4);
        return U16(uint16_t(bits >> 16)).U16(uint16_t(bits));
    }
};

// A stored record of the given version, every field away from its default.
std::vector<uint8_t> StoredRecord(int32_t version)
{
    // Later versions append their fields at the end, except that the two bytes after the header
    // exist only up to version 3. Version 4 adds nothing and is therefore two bytes shorter than
    // version 3. Version 11 comes to 45 bytes.
    sBytes b;
    b.U8(uint8_t(version)).U8(0xEE);
    if (version <= 3)
        b.U8(7).U8(1);                                       // frame, an unused switch
    b.U8(1).U16(0xC000).U8(0xFD).U8(0).U8(1).U8(5);         // mirror .. adaptive light
    if (version >= 2)
        b.F32(50).F32(1).F32(2).F32(3).F32(4);               // zoom and crop edges
    if (version >= 3)
        b.U8(0);
    if (version >= 5)
        b.U16(uint16_t(-90));
    if (version >= 6)
        b.U8(200);
    if (version >= 7)
        b.U16(uint16_t(-4)).U16(22);
    if (version >= 8)
        b.U8(250);
    // Equals the zoom above. The writing test sets 50 only as the zoom and still expects it here.
    if (version >= 9)
        b.F32(50);
    if (version >= 10)
        b.U8(0);
    if (version >= 11)
        b.U16(uint16_t(-2));
    return b.fBytes;
}

// The limits are pixels, centimetres or inches for restrictions 1, 2 and 3, as the output size
// cases show.
COutputPreset Preset(int32_t format, int32_t restriction, double maxWidth, double maxHeight, int32_t ppi = 240,
                     double percentage = 100)
{
    return COutputPreset("p", format, 10, ppi, restriction, maxWidth, maxHeight, percentage, "Source");
}
}   // namespace

TEST(ImageDescription, DefaultsAndResolution)
{
    CImageDescription d;
    EXPECT_EQ(d.GetEffectiveResolution(), 300);
    EXPECT_TRUE(d.HasNoRelativeCrop());
    // Without crop edges the extent is zero, yet the size is held at one pixel.
    EXPECT_EQ(d.GetOutputWidth(), 1);
    EXPECT_EQ(d.GetOutputHeight(), 1);
    EXPECT_EQ(d.GetZoom(), 100);
    EXPECT_EQ(d.GetExposure(), 12);
    EXPECT_EQ(d.GetAperture(), 9);
    EXPECT_EQ(d.GetFeederPosition(), 1);
    EXPECT_EQ(d.GetUnitsFactor(), 1.0);
    d.SetUnitsFlag(false);
    EXPECT_EQ(d.GetUnitsFactor(), 2.54);

    // A positive resolution wins (150 over 240), zero or less defers to the output ppi, and if
    // that is not positive either the result is 300.
    const struct {
        int32_t fResolution, fOutputPPI, fEffective;
    } cases[] = {{0, 0, 300}, {0, 240, 240}, {-5, 240, 240}, {150, 240, 150}, {-1, -1, 300}};
    for (const auto& c : cases) {
        d.SetResolution(c.fResolution);
        d.SetOutputPPI(c.fOutputPPI);
        EXPECT_EQ(d.GetEffectiveResolution(), c.fEffective) << c.fResolution << " " << c.fOutputPPI;
    }
}

TEST(ImageDescription, OutputSizeOfTheEdgeCrop)
{
    CImageDescription d;
    // Edges are in centimetres. 2.54 cm is one inch, which gives 1 x 300 pixels across and 2 x 300
    // down at zoom 100.
    d.SetCropEdges(1, 0, 1 + 2.54f, 2.54f * 2);
    EXPECT_EQ(d.GetOutputWidth(), 300);
    EXPECT_EQ(d.GetOutputHeight(), 600);
    d.SetZoom(50);
    EXPECT_EQ(d.GetOutputWidth(), 150);
    EXPECT_FLOAT_EQ(d.GetOutputScale(), 150);

    // Large outputs keep their size instead of wrapping at 65,536 pixels.
    d.SetZoom(100);
    d.SetCropEdges(0, 0, 2.54f * 300, 2.54f * 256);
    EXPECT_EQ(d.GetOutputWidth(), 90000);
    EXPECT_EQ(d.GetOutputHeight(), 76800);
    EXPECT_TRUE(d.HasOutputSize());

    // Format 1 takes six bytes a pixel, 100 x 10 x 6. Format 3 yields 1 for nine pixels, as one
    // bit per pixel does with the remainder dropped. Format 9 gives 0.
    EXPECT_EQ(CImageDescription::GetByteCount(1, 100, 10), 6000);
    EXPECT_EQ(CImageDescription::GetByteCount(3, 9, 1), 1);
    EXPECT_EQ(CImageDescription::GetByteCount(9, 100, 10), 0);
    d.SetRelativeCrop(tRelativeCrop(0, 0, 0.5, 0.5));
    d.SetZoom(50);
    // The relative crop halves 400 x 200 and zoom 50 halves it again, leaving 100 x 50 pixels of
    // three bytes in format 0.
    EXPECT_EQ(d.GetOutputByteCount(0, 400, 200), 100.0 * 50 * 3);
}

TEST(ImageDescription, DecodeKeepsTheRelativeCropInsideTheImage)
{
    // Edges outside 0..1 are clamped, so -0.1 reads as 0 and 1.3 as 1. A rectangle with its right
    // edge before its left, or with no height, becomes the whole image, and so does a missing key.
    const struct {
        tRelativeCrop fStored;
        bool fPresent;
        tRelativeCrop fRead;
    } cases[] = {
        {{-0.1, 0.2, 1.3, 0.9}, true, {0, 0.2, 1, 0.9}},
        {{0.5, 0.2, 0.4, 0.9}, true, {0, 0, 1, 1}},
        {{0.1, 0.2, 0.4, 0.2}, true, {0, 0, 1, 1}},
        {{0.1, 0.2, 0.4, 0.9}, true, {0.1, 0.2, 0.4, 0.9}},
        {{0.1, 0.2, 0.4, 0.9}, false, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        CImageDescription written;
        written.SetRelativeCrop(c.fStored);
        CMemoryKeyCoder coder;
        written.Encode(coder);
        if (!c.fPresent)
            coder.RemoveKey("RelativeCrop");
        CImageDescription read;
        // An earlier crop must not survive decoding, so the target starts with one that matches no
        // expected result.
        read.SetRelativeCrop(tRelativeCrop(0.3, 0.3, 0.6, 0.6));
        read.Decode(coder);
        ExpectCrop(read.GetRelativeCrop(), c.fRead.fLeft, c.fRead.fTop, c.fRead.fRight, c.fRead.fBottom);
    }
}

TEST(ImageDescription, KeyedFormRoundTripsInOrder)
{
    CImageDescription d;
    d.SetMirror(true);
    d.SetResolution(-1);
    d.SetDescreen(-3);
    d.SetAdaptiveLight(200);
    d.SetZoom(33.5f);
    d.SetCropEdges(0.5f, 1.5f, 2.5f, 3.5f);
    d.SetRotation(-12.5);
    d.SetCaptureType(4);
    d.SetExposure(-1);
    d.SetAperture(56);
    d.SetResizeLevel(255);
    d.SetAutoFocus(false);
    d.SetFeederPosition(-7);
    d.SetOutputPPI(72);
    d.SetRelativeCrop(tRelativeCrop(0.125, 0.25, 0.5, 0.875));

    CRecordingKeyCoder coder;
    d.Encode(coder);
    // The recording coder keeps the sequence of calls, so this pins the writing order as well as
    // the names. The units flag, the frame and the binary-only flag have no key.
    const std::vector<std::string> order = {"streamableVersion", "Mirror", "Resolution", "Descreen", "AdaptiveLight",
                                            "Zoom", "CropLeft", "CropTop", "CropRight", "CropBottom", "Rotation",
                                            "CaptureType", "Exposure", "Aperture", "ResizeLevel", "AutoFocus",
                                            "FeederPosition", "OutputPPI", "RelativeCrop"};
    EXPECT_EQ(coder.Keys(), order);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 11);
    EXPECT_EQ(coder.GetInt("ResizeLevel"), 255);

    CImageDescription read;
    read.Decode(coder);
    CRecordingKeyCoder again;
    read.Encode(again);
    EXPECT_EQ(again.fLines, coder.fLines);
    ExpectCrop(read.GetRelativeCrop(), 0.125, 0.25, 0.5, 0.875);
    // The resolution was stored as -1, so the output ppi of 72 decides.
    EXPECT_EQ(read.GetEffectiveResolution(), 72);

    // Missing keys read as the coder's empty values.
    CMemoryKeyCoder empty;
    // Decoding overwrites the fields even when their keys are absent: the zoom becomes 0, not the
    // 100 of a new description.
    read.Decode(empty);
    EXPECT_EQ(read.GetZoom(), 0);
    EXPECT_EQ(read.GetExposure(), 0);
    EXPECT_FALSE(read.GetAutoFocus());
}

TEST(ImageDescription, BinaryFormWritesVersion11AndReadsEveryVersion)
{
    CImageDescription d;
    d.SetMirror(true);
    // Bit 15 is set, so the two stored bytes have to be read as the unsigned 49152 and not as
    // -16384.
    d.SetResolution(0xC000);
    d.SetDescreen(-3);
    d.SetUnitsFlag(false);
    d.SetAdaptiveLight(5);
    d.SetZoom(50);
    d.SetCropEdges(1, 2, 3, 4);
    // Stored as a whole number with the fraction cut towards zero, hence -90 in the expected
    // record.
    d.SetRotation(-90.7);
    d.SetCaptureType(200);
    d.SetExposure(-4);
    d.SetAperture(22);
    d.SetResizeLevel(250);
    d.SetAutoFocus(false);
    d.SetFeederPosition(-2);
    CMemoryFileStream written(true);
    d.WriteTo(written);
    std::vector<uint8_t> expected = StoredRecord(11);
    expected[1] = 0;                        // unused values are written as 0
    expected[7] = 0;
    // Offset 29 follows two header bytes, seven bytes up to the adaptive light and five floats: 2
    // + 7 + 20.
    expected[29] = 1;                       // d keeps the binary-only flag set
    EXPECT_EQ(written.Bytes(), expected);

    for (int32_t version = 1; version <= 11; ++version) {
        SCOPED_TRACE(version);
        CMemoryFileStream stream(true, StoredRecord(version));
        CImageDescription r;
        // The binary form holds neither of these, so reading has to reset them to 0 and to the
        // full image.
        r.SetOutputPPI(99);
        r.SetRelativeCrop(tRelativeCrop(0.1, 0.1, 0.2, 0.2));
        ASSERT_TRUE(r.ReadFrom(stream));
        EXPECT_EQ(stream.GetPosition(), StoredRecord(version).size());
        EXPECT_EQ(r.GetStreamedVersion(), version);
        EXPECT_EQ(r.GetFrame(), version <= 3 ? 7 : 0);
        EXPECT_TRUE(r.GetMirror());
        EXPECT_EQ(r.GetEffectiveResolution(), 0xC000);
        EXPECT_EQ(r.GetDescreen(), -3);
        EXPECT_FALSE(r.GetUnitsFlag());
        EXPECT_EQ(r.GetAdaptiveLight(), 5);
        // The thresholds here repeat those in StoredRecord: a version without the field must leave
        // the default of a new description, one with it the stored value.
        EXPECT_EQ(r.GetZoom(), version >= 2 ? 50 : 100);
        EXPECT_EQ(r.GetCropRight(), version >= 2 ? 3 : 0);
        EXPECT_EQ(r.GetCropBottom(), version >= 2 ? 4 : 0);
        // Versions 1 and 2 lack the byte and keep the default of true; from 3 on the stored 0
        // turns the flag off.
        EXPECT_EQ(r.GetBinaryFlag(), version < 3);
        EXPECT_EQ(r.GetRotation(), version >= 5 ? -90 : 0);
        EXPECT_EQ(r.GetCaptureType(), version >= 6 ? 200 : 0);
        EXPECT_EQ(r.GetExposure(), version >= 7 ? -4 : 12);
        EXPECT_EQ(r.GetAperture(), version >= 7 ? 22 : 9);
        EXPECT_EQ(r.GetResizeLevel(), version >= 8 ? 250 : 1);
        EXPECT_EQ(r.GetAutoFocus(), version < 10);
        EXPECT_EQ(r.GetFeederPosition(), version >= 11 ? -2 : 1);
        EXPECT_EQ(r.GetOutputPPI(), 0);
        EXPECT_TRUE(r.HasNoRelativeCrop());
    }
}

TEST(ImageDescription, TransformsPointsBothWays)
{
    const int32_t width = 40, height = 30;
    for (double rotation : {0.0, 90.0, 180.0, 270.0})
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(::testing::Message() << rotation << (mirror ? " mirrored" : ""));
            CImageDescription d;
            d.SetRotation(rotation);
            d.SetMirror(mirror);
            // A quarter turn swaps the sides, so the way back has to be given the turned size, 30
            // x 40.
            const bool turned = rotation == 90 || rotation == 270;
            int32_t x = 7, y = 3;
            d.TransformPoint(x, y, width, height, false);
            d.TransformPoint(x, y, turned ? height : width, turned ? width : height, true);
            EXPECT_EQ(x, 7);
            EXPECT_EQ(y, 3);
            double fx = 7.5, fy = 3.25;
            d.TransformPoint(fx, fy, width, height, false);
            EXPECT_TRUE(fx >= 0 && fy >= 0 && fx <= (turned ? height : width) && fy <= (turned ? width : height));
            d.TransformPoint(fx, fy, turned ? height : width, turned ? width : height, true);
            EXPECT_DOUBLE_EQ(fx, 7.5);
            EXPECT_DOUBLE_EQ(fy, 3.25);

            // Turning or mirroring can exchange which corner is smaller, so the edges must come
            // back in order. The 8 x 4 rectangle keeps its area of 32.
            int32_t left = 2, top = 4, right = 10, bottom = 8;
            d.TransformRect(left, top, right, bottom, width, height, false);
            EXPECT_LE(left, right);
            EXPECT_LE(top, bottom);
            EXPECT_EQ((right - left) * (bottom - top), 32);
        }
    CImageDescription d;
    d.SetRotation(90);
    int32_t x = 7, y = 3;
    d.TransformPoint(x, y, width, height, false);
    // (7, 3) becomes (30 - 3, 7). The height is used without subtracting one, so coordinates count
    // edges and not pixel indexes.
    EXPECT_EQ(x, height - 3);
    EXPECT_EQ(y, 7);
    int32_t a = 1, b = 2;
    d.SwapForRotation(a, b);
    EXPECT_EQ(a, 2);
    // An angle that is not a quarter turn leaves the point and the pair as they were.
    d.SetRotation(45);
    d.TransformPoint(x, y, width, height, false);
    EXPECT_EQ(x, height - 3);
    d.SwapForRotation(a, b);
    EXPECT_EQ(a, 2);
}

TEST(ImageDescription, FitsTheCropToARequestedSize)
{
    // Uncropped and the request fits: a centred crop of the extent that gives it at 100 %.
    CImageDescription d;
    EXPECT_FALSE(d.FitCropToWidth(0.1f, 20));
    EXPECT_FLOAT_EQ(d.GetCropLeft(), 10 - 0.05f);
    EXPECT_FLOAT_EQ(d.GetCropRight(), 10 + 0.05f);
    EXPECT_EQ(d.GetZoom(), 100);

    // Uncropped and the request is larger than the image: a 90 % crop and a zoom to match.
    CImageDescription large;
    EXPECT_TRUE(large.FitCropToHeight(30, 20));
    EXPECT_FLOAT_EQ(large.GetCropTop(), 1);
    EXPECT_FLOAT_EQ(large.GetCropBottom(), 19);
    // The crop is 90 % of 20, which is 18, and 30 / 18 is about 166.7 %.
    EXPECT_FLOAT_EQ(large.GetZoom(), 3000.0f / 18);

    // Cropped: the zoom follows.
    CImageDescription cropped;
    cropped.SetCropEdges(2, 0, 6, 0);
    EXPECT_TRUE(cropped.FitCropToWidth(2, 20));
    EXPECT_FLOAT_EQ(cropped.GetZoom(), 50);
}

TEST(ImageDescription, AutomaticAndConvertedCrops)
{
    // Kind 1 is the largest centred square: of 300 x 200 it cuts 50 from either side, 1/6 of the
    // width. Kind 2 trims 4 % from every edge, and 7 keeps the whole image.
    ExpectCrop(CImageDescription::AutoCropRect(1, 300, 200), 1.0 / 6, 0, 5.0 / 6, 1);
    ExpectCrop(CImageDescription::AutoCropRect(1, 200, 300), 0, 1.0 / 6, 1, 5.0 / 6);
    ExpectCrop(CImageDescription::AutoCropRect(2, 300, 200), 0.04, 0.04, 0.96, 0.96);
    ExpectCrop(CImageDescription::AutoCropRect(7, 300, 200), 0, 0, 1, 1);

    // Edges within half a pixel of the border snap to it.
    CImageDescription d;
    // At 1000 ppi 2.54 cm spans all 1000 pixels, so the left edge lies at pixel 0.4 and the bottom
    // at 999.6.
    d.SetCropEdges(2.54f * 0.0004f, 2.54f * 0.25f, 2.54f * 0.5f, 2.54f * 0.9996f);
    d.SetResolution(1000);
    EXPECT_TRUE(d.ConvertCropToRelative(1000, 1000));
    const tRelativeCrop converted = d.GetRelativeCrop();
    EXPECT_EQ(converted.fLeft, 0);
    EXPECT_NEAR(converted.fTop, 0.25, 1e-6);
    EXPECT_NEAR(converted.fRight, 0.5, 1e-6);
    EXPECT_EQ(converted.fBottom, 1);
    // Edges further in stay where they are.
    CImageDescription inside;
    inside.SetCropEdges(2.54f * 0.001f, 2.54f * 0.25f, 2.54f * 0.5f, 2.54f * 0.998f);
    inside.SetResolution(1000);
    EXPECT_TRUE(inside.ConvertCropToRelative(1000, 1000));
    EXPECT_NEAR(inside.GetRelativeCrop().fLeft, 0.001, 1e-6);
    EXPECT_NEAR(inside.GetRelativeCrop().fBottom, 0.998, 1e-6);
    // Once there is a relative crop, nothing changes.
    EXPECT_FALSE(d.ConvertCropToRelative(1000, 1000));
    EXPECT_FALSE(CImageDescription().ConvertCropToRelative(1000, 1000));
}

TEST(ImageDescription, AppliesTheOutputSizeOfAPreset)
{
    // The zoom is the smaller ratio of target to image, at most 100, and a limit of 0 does not
    // count. 4000 x 3000 into 1000 x 1000 gives min(25, 33.3) = 25, while 500 x 400 would give 200
    // and stays at 100. Two inches at 300 ppi are 600 of 3000 pixels, so 20; 2.54 cm are 300 of
    // 600, so 50. Restriction 4 takes the percentage and 0 sets 100.
    const struct {
        COutputPreset fPreset;
        double fWidth, fHeight;
        float fZoom;
        int32_t fOutputPPI;
    } cases[] = {
        {Preset(0, 1, 1000, 1000), 4000, 3000, 25, 240},
        {Preset(0, 1, 1000, 1000), 500, 400, 100, 240},
        {Preset(2, 1, 1000, 0), 4000, 3000, 25, 240},
        {Preset(0, 3, 2, 0, 300), 3000, 1000, 20, 300},
        {Preset(0, 2, 2.54, 2.54, 300), 600, 600, 50, 300},
        {Preset(0, 4, 0, 0, 300, 42), 600, 600, 42, 300},
        {Preset(0, 0, 1000, 1000), 4000, 3000, 100, 240},
        {Preset(4, 1, 1000, 1000), 4000, 3000, 77, 0},
        {Preset(8, 1, 1000, 1000), 4000, 3000, 77, 0},
    };
    for (const auto& c : cases) {
        CImageDescription d;
        // 77 is no computed result, so it shows that formats 4 and 8 leave the zoom alone.
        d.SetZoom(77);
        d.ApplyOutputSize(c.fPreset, c.fWidth, c.fHeight);
        EXPECT_FLOAT_EQ(d.GetZoom(), c.fZoom) << c.fPreset.fOutputFormat << " " << c.fPreset.fSizeRestriction;
        EXPECT_EQ(d.GetOutputPPI(), c.fOutputPPI);
    }
    // A relative crop lowers the image size the target is measured against.
    CImageDescription cropped;
    cropped.SetRelativeCrop(tRelativeCrop(0, 0, 0.5, 0.5));
    cropped.ApplyOutputSize(Preset(0, 1, 1000, 1000), 4000, 3000);
    // The crop leaves 2000 x 1500, and the smaller of 1000 / 2000 and 1000 / 1500 is 50 %.
    EXPECT_FLOAT_EQ(cropped.GetZoom(), 50);
}
