// Grid maps: the choice of grid rows and columns with the cell centre at origin + cell / 2, the
// dropping of empty neighbours, the clamping of the last half cell, the grid sizes, and the text
// file with its round trip and its refusal of damaged files.
#include "ImageTestSupport.h"
#include "InstalledStreamFactory.h"
#include "UGridMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// One flag per colour channel, in the order Red, Green1, Green2, Blue that the text file uses. A
// set flag gives the grid a channel of its own.
const uint8_t kAll[4] = {1, 1, 1, 1};
const uint8_t kRedOnly[4] = {1, 0, 0, 0};

// Reads the whole file into one string, newlines included. A file that cannot be opened gives an
// empty string, so the comparison in the caller fails instead of throwing.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GridMap, RowChoiceAndWeights)
{
    CGridMap map(256, 256, 64, 64, 0, 0, kRedOnly, 5);
    EXPECT_EQ(map.fNbOfGridPoints_X, 4);
    EXPECT_EQ(map.fCentreY, 32);
    // The top weight holds -1 until Setup_Y has chosen a pair of rows.
    EXPECT_EQ(map.fYTopWeight, -1);
    float* v = map.GetValues();
    // Distinct values: row r, column c holds 4 * r + c + 1, so a wrong neighbour shows up in the
    // result.
    for (int32_t i = 0; i < 16; ++i)
        v[i] = float(i + 1);
    // The expected rows follow from (y + 32) / 64: the whole part is the top row, and the fraction
    // is the weight of the bottom row. For y = 16 that is 48 / 64 = 0.75, so row 0 weighs 0.25.
    // For y = 223 it is 255 / 64, row 3 with fraction 63 / 64, and the bottom row is clamped to
    // row 3 as well. For y = -40 the sum is negative and is clamped to row 0 with full weight.
    struct sCase {
        int32_t y;
        int32_t top, bottom;
        double topWeight;
    } cases[] = {{0, 0, 1, 0.5}, {32, 1, 2, 1.0}, {16, 0, 1, 0.25}, {223, 3, 3, 1.0 - 63.0 / 64}, {-40, 0, 1, 1.0}};
    for (const sCase& c : cases) {
        ASSERT_TRUE(map.Setup_Y(c.y)) << c.y;
        // The row pointers point into the value array itself; one row is 4 columns of one channel,
        // hence the factor 4.
        EXPECT_EQ(map.fTopRow, v + c.top * 4) << c.y;
        EXPECT_EQ(map.fBottomRow, v + c.bottom * 4) << c.y;
        EXPECT_DOUBLE_EQ(map.fYTopWeight, c.topWeight) << c.y;
        EXPECT_DOUBLE_EQ(map.fYBotWeight, 1 - c.topWeight) << c.y;
    }

    uint8_t mask[4] = {1, 1, 1, 1};
    int32_t used = 0;
    // The loop left the map set up for y = -40. GetValueAt works on the rows of the last Setup_Y
    // call, so the row has to be chosen again.
    map.Setup_Y(0);
    // Half way between columns 0, 1 and rows 0, 1: the mean of 1, 2, 5 and 6.
    EXPECT_FLOAT_EQ(map.GetValueAt(0, 0, mask, used), 3.5f);
    EXPECT_EQ(used, 4);
    // Past the last column centre both columns are the last.
    std::fill(mask, mask + 4, 1);
    // (250 + 32) / 64 gives column 4, clamped to 3. Row 0 holds 4 there and row 1 holds 8, each
    // with weight 0.5. The mask was refilled first because GetValueAt can clear entries in it.
    EXPECT_FLOAT_EQ(map.GetValueAt(250, 0, mask, used), 0.5f * 4 + 0.5f * 8);
}

TEST(GridMap, EmptyNeighboursAreDropped)
{
    // The seventh argument selects the constructor: a plain number is a channel count, an array is
    // a channel mask.
    CGridMap map(128, 128, 64, 64, 0, 0, 1, 5);     // 3 x 3 cells by count
    float* v = map.GetValues();
    v[0] = 2;                                        // (0, 0); (1, 0) stays 0
    v[3] = 4;                                        // (0, 1)
    v[4] = 6;                                        // (1, 1)
    map.Setup_Y(0);
    uint8_t mask[4] = {1, 1, 1, 1};
    int32_t used = 0;
    // A stored 0 means an empty cell. Each neighbour weighs 0.25 here, and the sum is divided by
    // the remaining weight: (0.5 + 1 + 1.5) / 0.75 = 4.
    EXPECT_FLOAT_EQ(map.GetValueAt(0, 0, mask, used), 4.0f);   // (2 + 4 + 6) / 3
    EXPECT_EQ(used, 3);
    // The mask reports back which neighbours were used. Its order is (0, 0), (1, 0), (0, 1), (1,
    // 1), so entry 1 is the empty cell.
    EXPECT_EQ(mask[1], 0);
    // A neighbour masked out by the caller is not used either.
    uint8_t partial[4] = {1, 1, 0, 0};
    // Of the two neighbours allowed, (1, 0) is empty, which leaves the 2 in (0, 0) alone.
    EXPECT_FLOAT_EQ(map.GetValueAt(0, 0, partial, used), 2.0f);
    EXPECT_EQ(used, 1);

    std::fill(v, v + 9, 0.0f);
    std::fill(mask, mask + 4, 1);
    // With all neighbours empty no weight remains to divide by; the result is 0 with no neighbour
    // used.
    EXPECT_EQ(map.GetValueAt(0, 0, mask, used), 0.0f);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(map.GetValueAt(0, 1, mask, used), 0.0f);          // no such channel
}

TEST(GridMap, GeometryOfBothConstructorsAndTheLastHalfCell)
{
    const CGridMap byMask(128, 100, 64, 64, 0, 0, kAll, 1);
    const CGridMap byCount(128, 100, 64, 64, 0, 0, 4, 1);
    EXPECT_EQ(byMask.fNbOfGridPoints_X, 2);
    EXPECT_EQ(byMask.fNbOfGridPoints_Y, 2);
    // At an exact multiple of the cell size the count-built grid has one column more than the
    // mask-built one: 128 / 64 gives 3 against 2. For the height of 100 both round up to 2.
    EXPECT_EQ(byCount.fNbOfGridPoints_X, 3);
    EXPECT_EQ(byCount.fNbOfGridPoints_Y, 2);
    EXPECT_EQ(byMask.fNbChannels, 4);
    EXPECT_EQ(byMask.fRowSamples, 8);
    // A row is 2 columns of 4 channels, 8 samples; element type 1 takes two bytes a sample.
    EXPECT_EQ(byMask.fRowBytes, 16);

    // The bottom and right half cells of a mask-built map lie past the last cell centre: they
    // read the last cell, and never past the grid (the sanitizer watches).
    CGridMap map(128, 128, 64, 64, 0, 0, kRedOnly, 5);
    float* v = map.GetValues();
    for (int32_t i = 0; i < 4; ++i)
        v[i] = float(10 * (i + 1));
    // At y = 96, (96 + 32) / 64 is already 2, one past the last row index, so both pointers must
    // stay on row 1, which starts at v + 2.
    for (int32_t y : {96, 127, 5000}) {
        ASSERT_TRUE(map.Setup_Y(y));
        EXPECT_EQ(map.fTopRow, v + 2) << y;
        EXPECT_EQ(map.fBottomRow, v + 2) << y;
        uint8_t mask[4] = {1, 1, 1, 1};
        int32_t used = 0;
        EXPECT_FLOAT_EQ(map.GetValueAt(127, 0, mask, used), 40.0f) << y;
        std::fill(mask, mask + 4, 1);
        EXPECT_FLOAT_EQ(map.GetValueAt(100000, 0, mask, used), 40.0f) << y;
    }
    // Count-built, with the size past half a cell beyond a multiple: 100 = 64 + 36.
    CGridMap count(100, 100, 64, 64, 0, 0, 1, 5);
    // (99 + 32) / 64 gives row 2, while a height of 100 yields only rows 0 and 1, so this call
    // needs the clamp too.
    EXPECT_TRUE(count.Setup_Y(99));

    // A default-built map has no grid: Setup_Y reports false and a lookup yields 0.
    CGridMap empty;
    EXPECT_FALSE(empty.Setup_Y(0));
    uint8_t mask[4] = {1, 1, 1, 1};
    int32_t used = 7;
    EXPECT_EQ(empty.GetValueAt(0, 0, mask, used), 0.0f);

    for (int32_t type : {0, 2, 4, 7}) {
        EXPECT_THROW(CGridMap(64, 64, 16, 16, 0, 0, kAll, type), int) << type;
        EXPECT_THROW(CGridMap(64, 64, 16, 16, 0, 0, 2, type), int) << type;
    }
    EXPECT_THROW(CGridMap(64, 64, 0, 16, 0, 0, kAll, 5), int);
    // About 4e18 cells of four bytes exceed the signed 64-bit range, so the size has to be refused
    // before any allocation.
    EXPECT_THROW(CGridMap(2000000000, 2000000000, 1, 1, 0, 0, 1, 5), int);
}

TEST(GridMap, GridSize)
{
    // The quotient is rounded to nearest: 100 / 30 = 3.33 and 59 / 20 = 2.95 both give 3. A large
    // size below the small one ends the process with an assertion message.
    EXPECT_EQ(GridSize(100, 30), 3);
    EXPECT_EQ(GridSize(59, 20), 3);
    EXPECT_EQ(GridSize(20, 20), 1);
    EXPECT_DEATH(GridSize(19, 20), "large>=smal");
}

TEST(GridMap, TextFileExactAndTwoChannelRoundTrip)
{
    CInstalledStreamFactory factory;
    CTemporaryDumpFolder folder;
    CGridMap one(128, 64, 64, 64, 8, 4, kRedOnly, 5);   // 2 x 1 cells
    // These values, like the multiples of 0.125 below, are exact in binary and in ten decimals, so
    // the text and the values read back can be compared for equality.
    one.GetValues()[0] = 0.5f;
    one.GetValues()[1] = 1.25f;
    one.fMinimum[0] = 0.5f;
    one.fMaximum[0] = 1.25f;
    one.fMean[0] = 0.875f;
    one.fStdDev[0] = 0.375f;
    // The path is given without an extension; the map adds ".txt" itself when writing and when
    // reading.
    ASSERT_EQ(one.WriteToFile((folder / "one").c_str()), 0);
    EXPECT_EQ(ReadAll(folder / "one.txt"),
              "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\n"
              "fResX=64,fResY=64\n"
              "fabsOfsX=8,fabsOfsY=4\n"
              "Red=1,Green1=0,Green2=0,Blue=0\n"
              "ElementType=5\n"
              "Minimum=0.5000000000, Maximum=1.2500000000, Mean=0.8750000000, StdDev=0.3750000000\n"
              "0.5000000000 1.2500000000 \n");

    const uint8_t greens[4] = {0, 1, 1, 0};
    CGridMap two(200, 130, 64, 64, 0, 0, greens, 5);   // 4 x 3 cells, 2 channels
    for (int32_t i = 0; i < 24; ++i)
        two.GetValues()[i] = 0.125f * float(i + 1);
    for (int32_t c = 0; c < 2; ++c) {
        two.fMinimum[c] = float(c + 1);
        two.fMaximum[c] = float(c + 10);
        two.fMean[c] = float(c + 5);
        two.fStdDev[c] = 0.5f * float(c + 1);
    }
    ASSERT_EQ(two.WriteToFile((folder / "two").c_str()), 0);
    CGridMap back;
    ASSERT_EQ(back.ReadFromFile((folder / "two").c_str()), 0);
    EXPECT_EQ(back.fNbOfGridPoints_X, 4);
    EXPECT_EQ(back.fNbOfGridPoints_Y, 3);
    EXPECT_EQ(back.fNbChannels, 2);
    // The file carries no cell centre, so reading has to derive it from fResX: 64 / 2 = 32.
    EXPECT_EQ(back.fCentreX, 32);
    EXPECT_EQ(back.fElementType, 5);
    EXPECT_EQ(std::vector<uint8_t>(back.fChannelMask, back.fChannelMask + 4), std::vector<uint8_t>({0, 1, 1, 0}));
    for (int32_t i = 0; i < 24; ++i)
        EXPECT_EQ(back.GetValues()[i], two.GetValues()[i]) << i;
    for (int32_t c = 0; c < 2; ++c) {
        EXPECT_EQ(back.fMinimum[c], two.fMinimum[c]);
        EXPECT_EQ(back.fMaximum[c], two.fMaximum[c]);
        EXPECT_EQ(back.fMean[c], two.fMean[c]);
        EXPECT_EQ(back.fStdDev[c], two.fStdDev[c]);
    }
    // The map read back interpolates like the one written.
    two.Setup_Y(70);
    // The chosen rows belong to each map and are not in the file, so both maps need Setup_Y. Here
    // (70 + 32) / 64 selects rows 1 and 2, and x = 90 selects columns 1 and 2. Channel 1 is the
    // second stored channel, Green2.
    back.Setup_Y(70);
    uint8_t m1[4] = {1, 1, 1, 1}, m2[4] = {1, 1, 1, 1};
    int32_t u1, u2;
    EXPECT_EQ(two.GetValueAt(90, 1, m1, u1), back.GetValueAt(90, 1, m2, u2));
}

TEST(GridMap, DamagedFilesAreRefused)
{
    CTemporaryDumpFolder folder;
    const std::string head = "fResX=64,fResY=64\nfabsOfsX=0,fabsOfsY=0\nRed=1,Green1=0,Green2=0,Blue=0\n";
    const std::string stats = "Minimum=0.0, Maximum=1.0, Mean=0.5, StdDev=0.1\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"wrong first line", "fNbOfGridPoints=2,fNbOfGridPoints_Y=1\n" + head + "ElementType=5\n" + stats + "1 2 \n"},
        {"negative count", "fNbOfGridPoints_X=-2,fNbOfGridPoints_Y=1\n" + head + "ElementType=5\n" + stats + "1 2 \n"},
        {"huge count", "fNbOfGridPoints_X=2000000000,fNbOfGridPoints_Y=2000000000\n" + head + "ElementType=5\n" + stats},
        {"missing value", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=2\n" + head + "ElementType=5\n" + stats + "1 2 \n3 \n"},
        {"missing row", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=2\n" + head + "ElementType=5\n" + stats + "1 2 \n"},
        {"bad element type", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\n" + head + "ElementType=2\n" + stats + "1 2 \n"},
        {"no channel", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\nfResX=64,fResY=64\nfabsOfsX=0,fabsOfsY=0\n"
                       "Red=0,Green1=0,Green2=0,Blue=0\nElementType=5\n1 2 \n"},
        {"zero cell", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\nfResX=0,fResY=64\nfabsOfsX=0,fabsOfsY=0\n"
                      "Red=1,Green1=0,Green2=0,Blue=0\nElementType=5\n" + stats + "1 2 \n"},
        {"garbage value", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\n" + head + "ElementType=5\n" + stats + "1 x \n"},
        {"truncated header", "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\n" + head},
    };
    for (const auto& c : cases) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read. Opening it again truncates the previous case.
        std::ofstream(folder / "bad.txt") << c.text;
        CGridMap map(64, 64, 32, 32, 0, 0, kRedOnly, 5);
        // A marker value. Some cases fail only at the last grid values, after a valid header, so
        // the old contents must survive until the whole file has been accepted.
        map.GetValues()[0] = 9;
        EXPECT_EQ(map.ReadFromFile((folder / "bad").c_str()), -1) << c.what;
        EXPECT_EQ(map.fNbOfGridPoints_X, 2) << c.what;         // the map as it was
        EXPECT_EQ(map.GetValues()[0], 9) << c.what;
    }
    CGridMap map;
    EXPECT_EQ(map.ReadFromFile((folder / "missing").c_str()), -1);
    // The same file, whole, is read; nothing after the last row's newline matters.
    std::ofstream(folder / "good.txt") << "fNbOfGridPoints_X=2,fNbOfGridPoints_Y=1\n" + head + "ElementType=5\n" + stats +
                                             "1.5 2.5 \n";
    // The same map that just failed to read a missing file is used again: a failed read leaves it
    // able to load a good one.
    EXPECT_EQ(map.ReadFromFile((folder / "good").c_str()), 0);
    EXPECT_EQ(map.GetValues()[1], 2.5f);
}

} // namespace
