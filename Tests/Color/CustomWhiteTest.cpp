#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "UClosedLoopColor.h"
#include "UColorManager.h"
#include "UCustomWhite.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "URawCrop.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

TEST(CustomWhite, DefaultEncodesWithoutLevels)
{
    const CCustomWhite white;
    CRecordingKeyCoder coder;
    EXPECT_EQ(white.Encode(coder), -1);
    EXPECT_EQ(coder.fLines, (std::vector<std::string>{"Version=2", "Width=0", "Height=0", "Orientation=0", "HSize=0",
                                                      "VSize=0", "UseCenterAsRef=false", "CenterX=-1", "CenterY=-1",
                                                      "BigEndian=true", "Name=''"}));
    EXPECT_FALSE(white.IsUsable());
}

TEST(CustomWhite, DecodesLevelsInEitherByteOrder)
{
    CCustomWhite source;
    source.SetGrid(2, 1, {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0xF00F});
    source.fOrientation = 90;
    source.fAdjustLight = true;
    source.fName = "Studio";
    CMemoryKeyCoder coder;
    EXPECT_EQ(source.Encode(coder), 0);

    CCustomWhite read;
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.fRGGBData, source.fRGGBData);
    EXPECT_EQ(read.fOrientation, 0);
    EXPECT_FALSE(read.fAdjustLight);                // not stored: back to its default
    EXPECT_EQ(read.fName, "Studio");

    coder.PutBool("BigEndian", false);
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.fRGGBData[0], 0x0201);
    EXPECT_EQ(read.fRGGBData[7], 0x0FF0);
}

// The grid size comes from the record; levels that do not fill it are refused before anything
// of that size is made.
TEST(CustomWhite, RefusesLevelsOfTheWrongSize)
{
    const struct {
        const char* fWhat;
        int32_t fWidth;
        int32_t fHeight;
    } cases[] = {{"huge grid", 0x7FFFFFFF, 0x7FFFFFFF}, {"one tile short", 2, 2}, {"negative", -2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryKeyCoder coder;
        coder.PutInt("Version", 2);
        coder.PutInt("Width", c.fWidth);
        coder.PutInt("Height", c.fHeight);
        const std::vector<uint8_t> levels(3 * 8, 1);
        coder.PutData("RggbData", levels.data(), levels.size());
        CCustomWhite white;
        EXPECT_EQ(white.Decode(coder), -1);
        EXPECT_FALSE(white.HasLevels());
        EXPECT_FALSE(white.IsUsable());
    }
}

TEST(CustomWhite, UsableReferences)
{
    const struct {
        int32_t fVersion;
        int32_t fWidth;
        int32_t fHeight;
        bool fUsable;
    } cases[] = {{1, 2, 2, true}, {2, 3, 2, true}, {200, 2, 2, true}, {3, 2, 2, false}, {2, 1, 2, false}, {2, 2, 1, false}};
    for (const auto& c : cases) {
        CCustomWhite white;
        white.SetGrid(c.fWidth, c.fHeight, std::vector<uint16_t>(size_t(c.fWidth * c.fHeight * 4), 100));
        white.fVersion = c.fVersion;
        EXPECT_EQ(white.IsUsable(), c.fUsable) << c.fVersion << " " << c.fWidth << "x" << c.fHeight;
    }
}

TEST(ClosedLoopColor, KeepsNameVersionAndActiveFlag)
{
    CClosedLoopColor source;
    EXPECT_EQ(source.fVersion, 1);
    source.fName = "Chart 3";
    source.fVersion = 4;
    source.fActive = true;
    CRecordingKeyCoder coder;
    EXPECT_EQ(source.Encode(coder), 0);
    EXPECT_EQ(coder.Keys(), (std::vector<std::string>{"Name", "Version", "Active"}));
    CClosedLoopColor read;
    read.Decode(coder);
    EXPECT_EQ(read.fName, "Chart 3");
    EXPECT_EQ(read.fVersion, 4);
    EXPECT_TRUE(read.fActive);
}

// The checksum counts the three switches (1, 2, 4) and every level, wrapping in 32 bits.
TEST(CustomWhite, Checksum)
{
    CCustomWhite white;
    EXPECT_EQ(white.GetChecksum(), 2);
    white.fUseCenterAsRef = true;
    white.fAdjustLight = true;
    white.SetGrid(2, 2, std::vector<uint16_t>(16, 1000));
    EXPECT_EQ(white.GetChecksum(), 7 + 16000);
    white.SetGrid(256, 256, std::vector<uint16_t>(256 * 256 * 4, 65535));
    EXPECT_EQ(white.GetChecksum(), int32_t(uint32_t(7) + uint32_t(65535) * 256 * 256 * 4));
}

namespace {

CCustomWhite Grid3x2()
{
    CCustomWhite white;
    std::vector<uint16_t> levels;
    for (uint16_t tile = 0; tile < 6; ++tile)
        for (uint16_t c = 0; c < 4; ++c)
            levels.push_back(uint16_t(1000 * (tile + 1) + c));
    white.SetGrid(3, 2, levels);
    white.fHSize = 2 * 100 * 6e-6;
    white.fVSize = 1 * 100 * 6e-6;
    white.fCenterX = 700;
    white.fCenterY = 500;
    return white;
}

}   // namespace

// The copy turned by quarter turns, to the nearest one.
TEST(CustomWhite, TurnedCopies)
{
    const CCustomWhite source = Grid3x2();
    const struct {
        int32_t fDegrees;
        int32_t fWidth;
        int32_t fRowOfFirst, fColumnOfFirst;
    } cases[] = {{0, 3, 0, 0}, {44, 3, 0, 0}, {45, 2, 0, 1}, {90, 2, 0, 1}, {180, 3, 1, 2}, {270, 2, 2, 0}, {-90, 2, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDegrees);
        CCustomWhite named = source;
        named.fName = "Studio";
        const CCustomWhite turned(named, c.fDegrees);
        EXPECT_EQ(turned.fWidth, c.fWidth);
        EXPECT_EQ(turned.fHeight, 6 / c.fWidth);
        EXPECT_EQ(turned.fName, "");
        const bool sideways = c.fWidth == 2;
        EXPECT_EQ(turned.fCenterX, sideways ? 500 : 700);
        EXPECT_EQ(turned.fHSize, sideways ? source.fVSize : source.fHSize);
        const size_t at = (size_t(c.fRowOfFirst) * turned.fWidth + c.fColumnOfFirst) * 4;
        EXPECT_EQ(std::vector<uint16_t>(turned.fRGGBData.begin() + at, turned.fRGGBData.begin() + at + 4),
                  (std::vector<uint16_t>{1000, 1001, 1002, 1003}));
    }
}

// What the two switches leave of a gain, the version's floor of 1, and the corner held far out.
TEST(CustomWhite, GainModel)
{
    CCustomWhite white = Grid3x2();
    white.fAdjustColors = false;
    white.fAdjustLight = false;
    std::unique_ptr<float[]> map = white.CalculateGain(5, 4, 12, 0, true, false);
    ASSERT_TRUE(map);
    for (int32_t i = 0; i < 5 * 4 * 4; ++i)
        ASSERT_EQ(map[i], 1.0f);

    white.fAdjustLight = true;
    map = white.CalculateGain(5, 4, 12, 0, true, false);
    for (int32_t p = 0; p < 20; ++p)
        for (int32_t c = 1; c < 4; ++c)
            ASSERT_EQ(map[p * 4 + c], map[p * 4]);

    // Tiles brighter than the mean reference: version 2 lifts the map to a smallest gain of 1.
    white.fAdjustColors = true;
    map = white.CalculateGain(5, 4, 12, 0, false, true);
    EXPECT_EQ(*std::min_element(map.get(), map.get() + 80), 1.0f);
    white.fVersion = 1;
    map = white.CalculateGain(5, 4, 12, 0, false, true);
    EXPECT_LT(*std::min_element(map.get(), map.get() + 80), 1.0f);

    double far[4], corner[4];
    white.GetLevelsAt(far, false, 1.0, -1.0);   // a metre out, right and up
    const CCustomWhite single = [&] {
        CCustomWhite tile = white;
        tile.SetGrid(1, 1, {white.fRGGBData.begin() + 8, white.fRGGBData.begin() + 12});
        return tile;
    }();
    single.GetReferenceLevels(corner, false);
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_DOUBLE_EQ(far[c], corner[c]);
}

// A grid that cannot make a map gives none and says so; nothing divides by zero or turns a
// number that is not one into an integer.
TEST(CustomWhite, NoMapFromABadGrid)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* fWhat;
        double fHSize, fVSize;
        size_t fLevels;
    } cases[] = {{"no width", 0.0, 1e-3, 24}, {"negative height", 1e-3, -1e-3, 24}, {"not a number", nan, 1e-3, 24},
                 {"infinite", 1e-3, HUGE_VAL, 24}, {"levels short", 1e-3, 1e-3, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CCustomWhite white = Grid3x2();
        white.fHSize = c.fHSize;
        white.fVSize = c.fVSize;
        white.fRGGBData.resize(c.fLevels);
        EXPECT_FALSE(white.CalculateGain(8, 6, 12, 0, false, false));
        int32_t columns = 0, rows = 0;
        EXPECT_FALSE(white.CalculateGainWithAlpha(columns, rows, 12, 0));
        std::vector<uint16_t> samples(64 * 64, 5000);
        sRawCrop crop;
        crop.fBuffer = samples.data();
        crop.fRawBufferRect = CXRect(0, 0, 64, 64);
        crop.fWidth = 64;
        crop.fBufferComponents = 1;
        crop.fShotCount = 1;
        crop.fCCDType = 12;
        EXPECT_FALSE(white.CorrectCrop(crop));
        EXPECT_EQ(samples, std::vector<uint16_t>(64 * 64, 5000));
        crop.fBuffer = nullptr;
    }
}

// The dumps read back: levels little-endian, gains x 2048 (65535 from 32 on).
TEST(CustomWhite, DumpsReadBack)
{
    const CCustomWhite white = Grid3x2();
    const std::string levels = testing::TempDir() + "cw-levels.raw", gains = testing::TempDir() + "cw-gains.raw";
    white.DumpRGGBData(levels);
    std::ifstream in(levels, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 1000);
    EXPECT_EQ(bytes[46] | bytes[47] << 8, 6003);

    const float map[8] = {1.5f, 0.25f, 0.75f, 40.0f, 31.999f, 2.0f, 1.0f, 1.0f};
    for (const bool rgb : {true, false}) {
        CCustomWhite::DumpGainMap(gains, map, 2, 1, rgb);
        std::ifstream dump(gains, std::ios::binary);
        std::vector<uint8_t> written((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
        ASSERT_EQ(written.size(), 12u);
        std::vector<int32_t> values;
        for (size_t i = 0; i < written.size(); i += 2)
            values.push_back(written[i] | written[i + 1] << 8);
        if (rgb)
            EXPECT_EQ(values, (std::vector<int32_t>{3072, 512, 1536, 65533, 4096, 2048}));
        else
            EXPECT_EQ(values, (std::vector<int32_t>{3072, 1024, 65535, 65533, 3072, 2048}));
    }
    std::remove(levels.c_str());
    std::remove(gains.c_str());
}
