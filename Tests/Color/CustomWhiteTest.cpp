#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "UClosedLoopColor.h"
#include "UColorManager.h"
#include "UCustomWhite.h"
#include "UFileReference.h"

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
