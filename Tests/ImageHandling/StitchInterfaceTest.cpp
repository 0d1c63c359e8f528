// The stitch recipe as the capture record stores it: its bytes for each strategy in both byte
// orders, and how a reader copes with old records, bad orders and unknown strategies.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RecordBytes.h"
#include "UStitchInterface.h"

#include <gtest/gtest.h>

namespace {

// Bit patterns (high word) of the doubles the cases use; every low word is 0.
constexpr uint32_t kOne = 0x3FF00000, kTwo = 0x40000000, kHalf = 0x3FE00000, kMinusOne = 0xBFF00000,
                   kThree = 0x40080000;

sStitchRecipe Recipe(uint8_t strategy, uint8_t order, double c0, double c1, double c2)
{
    sStitchRecipe recipe;
    recipe.stitchStrategy = strategy;
    recipe.poly.order = order;
    recipe.poly.coefficients[0] = c0;
    recipe.poly.coefficients[1] = c1;
    recipe.poly.coefficients[2] = c2;
    return recipe;
}

struct sSaveCase {
    const char* name;
    int32_t ccdType;
    sStitchRecipe recipe;
    bool saved;
    // The expected bytes, listed in the given byte order.
    void (*expected)(CRecordBytes&);
    uint8_t readStrategy;
};

void Zeros4(CRecordBytes& b)
{
    for (int i = 0; i < 4; ++i)
        b.F64(0, 0);
}

} // namespace

TEST(StitchInterface, SavedBytesByStrategyInBothByteOrders)
{
    sStitchRecipe offsets;
    offsets.stitchStrategy = 1;
    offsets.offsets[0] = 1;
    offsets.offsets[1] = 2;
    offsets.offsets[2] = -1;
    offsets.offsets[3] = 0.5;

    const sSaveCase cases[] = {
        {"strategy 0", 9, Recipe(0, 0, 0, 0, 0), true, [](CRecordBytes& b) { b.U8(0); }, 0},
        {"offsets", 9, offsets, true,
         [](CRecordBytes& b) { b.U8(1).F64(kOne, 0).F64(kTwo, 0).F64(kMinusOne, 0).F64(kHalf, 0); }, 1},
        {"linear order 1", 11, Recipe(2, 1, 3, 0.5, 7), true,
         [](CRecordBytes& b) { b.U8(2).U8(1).F64(kThree, 0).F64(kHalf, 0).F64(0, 0); }, 2},
        {"row order 2", 13, Recipe(3, 2, 1, 2, 3), true,
         [](CRecordBytes& b) { b.U8(3).U8(2).F64(kOne, 0).F64(kTwo, 0).F64(kThree, 0); }, 3},
        {"order 3", 9, Recipe(3, 3, 1, 2, 3), false, [](CRecordBytes& b) { Zeros4(b.U8(25)); }, 25},
        {"re-detect", 8, Recipe(25, 255, 0, 0, 0), true, [](CRecordBytes& b) { Zeros4(b.U8(25)); }, 25},
        {"unknown strategy", 9, Recipe(7, 0, 0, 0, 0), false, [](CRecordBytes& b) { Zeros4(b.U8(25)); }, 25},
        {"stitch row 12", 12, offsets, true, [](CRecordBytes& b) { b.U8(0); }, 0},
        {"stitch row 14", 14, Recipe(2, 1, 3, 0.5, 0), true, [](CRecordBytes& b) { b.U8(0); }, 0},
        {"no seam", 6, offsets, true, [](CRecordBytes& b) { b.U8(0); }, 0},
    };
    CInstalledDebugManager<> manager;
    for (const sSaveCase& c : cases) {
        for (const bool big : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
            CRecordBytes expected(big);
            c.expected(expected);
            CMemoryFileStream stream(big);
            sStitchRecipe recipe = c.recipe;
            EXPECT_EQ(CStitchInterface::SaveCorrection(&stream, c.ccdType, recipe), c.saved);
            EXPECT_EQ(stream.Bytes(), expected.Get());

            stream.SetPosition(0);
            sStitchRecipe read = Recipe(9, 9, 9, 9, 9);
            bool placed = false;
            CStitchInterface::ReadCorrection(15, c.ccdType, &stream, read, false, &placed);
            EXPECT_TRUE(placed);
            EXPECT_EQ(stream.GetPosition(), expected.Get().size());
            EXPECT_EQ(read.stitchStrategy, c.readStrategy);
            if (c.readStrategy == 1) {
                for (int i = 0; i < 4; ++i)
                    EXPECT_EQ(read.offsets[i], offsets.offsets[i]);
            }
            if (c.readStrategy == 2 || c.readStrategy == 3) {
                EXPECT_EQ(read.poly.order, c.recipe.poly.order);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(read.poly.coefficients[i], i <= c.recipe.poly.order ? c.recipe.poly.coefficients[i] : 0.0);
            }
        }
    }
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Warning! stitchStrategy 7 in SaveCorrection()"));
    EXPECT_TRUE(LogHas(log, "Warning! model=3 stitchRecipe.poly.order=3 (MAXPOLYORDER=2) in CStitchInterface::SaveCorrection()"));
}

TEST(StitchInterface, ReadingOldDamagedAndUnknownRecipes)
{
    CInstalledDebugManager<> manager;
    struct sCase {
        const char* name;
        int32_t version;
        int32_t ccdType;
        std::vector<uint8_t> bytes;     // big-endian
        bool result;
        bool placed;
        uint8_t strategy;
        uint32_t consumed;
        const char* logged;
    };
    CRecordBytes badOrder(true);
    badOrder.U8(2).U8(3).F64(kOne, 0).F64(kOne, 0).F64(kOne, 0).U8(0xEE);
    CRecordBytes redetect(true);
    Zeros4(redetect.U8(25));
    const sCase cases[] = {
        {"version 13 holds no recipe", 13, 9, {0x01, 0x02}, true, true, 25, 0, nullptr},
        {"order 3 consumes its doubles", 15, 9, badOrder.Get(), false, true, 25, 26,
         "stitchRecipe.poly.order=3 (MAXPOLYORDER=2) in CStitchInterface::ReadCorrection() -> Forcing redetection"},
        {"version 14 warns of re-detection", 14, 9, redetect.Get(), false, true, 25, 33,
         "Warning! stitchStrategy=25 (FORCE_RE_DETECTION) in CStitchInterface::ReadCorrection()"},
        {"unknown strategy cannot be placed", 15, 9, {0x07, 0, 0}, false, false, 25, 1,
         "Warning! stitchStrategy=7 in CStitchInterface::ReadCorrection()"},
        {"stitch row reads strategy 0", 15, 12, {0x01, 0xAA}, true, true, 0, 1, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        TakeLogEntries();
        CMemoryFileStream stream(true, c.bytes);
        sStitchRecipe recipe = Recipe(1, 1, 5, 5, 5);
        bool placed = !c.placed;
        EXPECT_EQ(CStitchInterface::ReadCorrection(c.version, c.ccdType, &stream, recipe, c.version < 15, &placed),
                  c.result);
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(recipe.stitchStrategy, c.strategy);
        EXPECT_EQ(stream.GetPosition(), c.consumed);
        if (c.logged) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.logged));
        }
    }
    sStitchRecipe recipe;
    EXPECT_FALSE(CStitchInterface::ReadCorrection(15, 9, nullptr, recipe, false));
    EXPECT_FALSE(CStitchInterface::SaveCorrection(nullptr, 9, recipe));
}

TEST(StitchInterface, FreshRecipesAskForDetection)
{
    const sStitchRecipe stitch;
    EXPECT_EQ(stitch.stitchStrategy, 25);
    EXPECT_EQ(stitch.poly.order, 255);
    EXPECT_EQ(sizeof(sStitchRecipe), 40u);
    const sSplitRecipe split;
    EXPECT_EQ(sizeof(sSplitRecipe), 392u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(split.splitStrategy[i], 25);
        EXPECT_EQ(split.poly[i][3].order, 255);
    }
    CStitchInterface holder;
    holder.fStitchRecipe = new sStitchRecipe;   // the destructor frees it
    EXPECT_EQ(holder.fSplitRecipe, nullptr);
}
