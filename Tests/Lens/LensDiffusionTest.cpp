/*
 * Checks the table of exit pupils, the search for the record nearest to a lens, and the three
 * diffusion coefficients derived from the pupil. Data runs from focal lengths, accessory key and
 * focus position to a table record, from there to an exit pupil, and from that to the
 * coefficients. The tests take this path step by step, and the last one enters it with raw
 * settings bytes and with an imprint. Expected values and indexes are literals, so a change to a
 * record or to the record order shows up here.
 */
#include "ULensDiffusion.h"

#include "ULensCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {
// Asks for an exact match only. A miss is reported as a test failure, yet a reference still has to
// be returned, so the index -1 is raised to 0 and the caller reads the first record instead of
// memory before the table.
const sLensDiffusionRecord& RecordOf(int32_t shortest, int32_t longest, int32_t current, int32_t key)
{
    const int32_t index = FindLensDiffusionRecord(shortest, longest, current, key, true);
    EXPECT_GE(index, 0);
    return kLensDiffusionTable[std::max(index, 0)];
}

// A settings block of a lens whose three codes decode to 80 mm once the offset is taken off.
std::vector<uint8_t> Block80(uint8_t converterOffset, uint8_t tube, uint8_t focus)
{
    std::vector<uint8_t> block(32);
    // Code 75 is the one for 80 mm. With an offset of 18 the three bytes hold 93, and the lookup
    // has to subtract byte 19 to get back to 75.
    block[13] = block[17] = block[18] = uint8_t(75 + converterOffset);
    block[19] = converterOffset;
    block[20] = tube;
    block[21] = focus;
    return block;
}
}   // namespace

// Rebuilds the whole record order: 2 single records, 7 focal lengths with 9 keys each and 13 zoom
// positions, so 2 + 63 + 13 = 78. The indexes expected by the search test count in this order.
TEST(LensDiffusion, TableLayoutAndReferenceRows)
{
    std::vector<std::vector<int16_t>> expected = {{28, 28, 28, -1}, {35, 35, 35, -1}};
    for (int16_t focal : {50, 80, 100, 120, 150, 210, 300})
        for (int16_t key : {-1, 0, 13, 26, 39, 52, 65, 78, 91})
            expected.push_back({focal, focal, focal, key});
    for (int16_t current = 50; current <= 110; current += 5)
        expected.push_back({50, 110, current, -1});
    // Fatal on purpose of the loop below, which indexes the table by the size of the expected
    // list.
    ASSERT_EQ(expected.size(), size_t(kLensDiffusionRecordCount));
    for (size_t i = 0; i < expected.size(); ++i) {
        const sLensDiffusionRecord& r = kLensDiffusionTable[i];
        EXPECT_EQ((std::vector<int16_t>{r.fShortest, r.fLongest, r.fCurrent, r.fAccessoryKey}), expected[i]) << i;
    }

    EXPECT_FLOAT_EQ(RecordOf(28, 28, 28, -1).fExitPupil[0], 118.66f);
    EXPECT_FLOAT_EQ(RecordOf(28, 28, 28, -1).fExitPupil[14], 110.61f);
    EXPECT_FLOAT_EQ(RecordOf(80, 80, 80, -1).fExitPupil[0], 94.66f);
    EXPECT_FLOAT_EQ(RecordOf(80, 80, 80, -1).fExitPupil[3], 97.35f);
    EXPECT_FLOAT_EQ(RecordOf(80, 80, 80, -1).fExitPupil[14], 107.22f);
    // These two lenses have the same pupil at each of the 15 focus positions, unlike the 80 mm
    // lens, whose value grows from 94.66 to 107.22.
    for (int32_t position = 0; position < 15; ++position) {
        EXPECT_FLOAT_EQ(RecordOf(150, 150, 150, -1).fExitPupil[position], 127.73f);
        EXPECT_FLOAT_EQ(RecordOf(50, 110, 50, -1).fExitPupil[position], 88.64f);
    }
}

TEST(LensDiffusion, ValueOfALens)
{
    // Tubes behind a bare lens move its pupil by their length.
    EXPECT_NEAR(GetLensDiffusionValue(80, 80, 80, 26, false, 3), 97.35 + 26, 1e-4);
    // Behind a converter the record for the tubes holds them already.
    const double withConverter = GetLensDiffusionValue(80, 80, 80, 26, true, 3);
    // Exact equality holds because the float of the record is only widened to double; no tube
    // length is added on this path.
    EXPECT_EQ(withConverter, RecordOf(80, 80, 80, 26).fExitPupil[3]);
    // Focus positions beyond the table are read at its ends.
    EXPECT_NEAR(GetLensDiffusionValue(80, 80, 80, 0, false, 20), 107.22, 1e-4);
    EXPECT_NEAR(GetLensDiffusionValue(80, 80, 80, 0, false, -1), 94.66, 1e-4);
}

TEST(LensDiffusion, NearestRecord)
{
    // Take the distance as the sum of the absolute differences of the three focal lengths, plus
    // that of the key behind a converter. In the last row 300 mm gives 29700 + 30300 + 29700 =
    // 89700 against 89950 for the zoom at 110 mm, and 91 is the key closest to 30000, hence index
    // 64.
    const struct {
        const char* fWhat;
        int32_t fShortest, fLongest, fCurrent, fKey;
        bool fExactOnly;
        int32_t fIndex;
    } cases[] = {
        {"first record", 28, 28, 28, -1, false, 0},
        {"bare 80 mm", 80, 80, 80, -1, true, 11},
        {"80 mm, converter and 26 mm", 80, 80, 80, 26, true, 14},
        {"zoom at 110 mm", 50, 110, 110, -1, true, 77},
        {"zoom at 72 mm: 70 mm is nearer than 75", 50, 110, 72, -1, false, 69},
        {"converter key 30: 26 is nearest", 80, 80, 80, 30, false, 14},
        {"converter key 33: 39 is nearest", 80, 80, 80, 33, false, 15},
        // The key does not count for a bare lens: the nine 50 mm records lie at 15, the 35 mm
        // record at 30, and the scan from the end meets the one with 91 mm of tubes first.
        {"bare 45 mm", 45, 45, 45, -1, false, 10},
        {"bare 45 mm, exact only", 45, 45, 45, -1, true, -1},
        {"far beyond the table", 30000, -30000, 30000, 30000, false, 64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindLensDiffusionRecord(c.fShortest, c.fLongest, c.fCurrent, c.fKey, c.fExactOnly), c.fIndex)
            << c.fWhat;
    EXPECT_EQ(kLensDiffusionTable[10].fAccessoryKey, 91);
}

TEST(LensDiffusion, Coefficients)
{
    // The middle coefficient is -0.00119 + 0.00012 * pupil: 107.22 gives 0.0128664 - 0.00119 =
    // 0.0116764. The outer two are constants until the middle one passes them, which keeps c0 <=
    // c1 <= c2. A pupil of 0 still counts as valid, a negative one does not.
    const struct {
        double fExitPupil;
        bool fResult;
        double fC0, fC1, fC2;
    } cases[] = {
        {107.22, true, -0.01769, 0.0116764, 0.03743},
        {0, true, -0.01769, -0.00119, 0.03743},
        {400, true, -0.01769, 0.04681, 0.04681},     // c2 raised to c1
        {-1, false, -0.01769, -0.00131, 0.03743},
        {-200, false, -0.02519, -0.02519, 0.03743},  // c0 lowered to c1
    };
    for (const auto& c : cases) {
        double coefficients[3] = {};
        EXPECT_EQ(DiffusionCoefficientsFromExitPupil(coefficients, c.fExitPupil), c.fResult) << c.fExitPupil;
        EXPECT_NEAR(coefficients[0], c.fC0, 1e-9) << c.fExitPupil;
        EXPECT_NEAR(coefficients[1], c.fC1, 1e-9) << c.fExitPupil;
        EXPECT_NEAR(coefficients[2], c.fC2, 1e-9) << c.fExitPupil;
    }

    double coefficients[3] = {};
    // The default gives the same three numbers as a pupil of 107.22, the bare 80 mm lens at focus
    // position 14.
    ASSERT_TRUE(LookupDefaultLensDiffusion(coefficients));
    EXPECT_NEAR(coefficients[0], -0.01769, 1e-9);
    EXPECT_NEAR(coefficients[1], 0.0116764, 1e-7);
    EXPECT_NEAR(coefficients[2], 0.03743, 1e-9);
    // A pupil pushed below zero by the arguments still gives coefficients, and says so.
    EXPECT_FALSE(ComputeDiffusionCoefficients(coefficients, 150, 150, 150, -200, false, 0));
    EXPECT_NEAR(coefficients[1], -0.00119 + 0.00012 * (127.73 - 200), 1e-6);
}

TEST(LensDiffusion, LookupFromSettingsBlockAndImprint)
{
    const struct {
        const char* fWhat;
        uint8_t fOffset, fTube, fFocus;
        double fExitPupil;
    } cases[] = {
        {"bare 80 mm with 26 mm of tubes", 0, 26, 3, 97.35 + 26},
        {"80 mm behind a converter with 26 mm of tubes", 18, 26, 3, RecordOf(80, 80, 80, 26).fExitPupil[3]},
        {"bare 80 mm at its closest", 0, 0, 14, 107.22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const auto block = Block80(c.fOffset, c.fTube, c.fFocus);
        double coefficients[3] = {};
        ASSERT_TRUE(LookupLensDiffusion(coefficients, block.data()));
        // Only the middle coefficient depends on the pupil within this range, so it alone shows
        // which record and tube length the lookup used.
        EXPECT_NEAR(coefficients[1], -0.00119 + 0.00012 * c.fExitPupil, 1e-6);

        // The capture's imprint carries the same block as two flagged descriptors.
        std::vector<uint8_t> imprint(64);
        // The flags sit at bytes 0 and 17, each followed by 16 bytes of the block, so the halves
        // land at 1 to 16 and 18 to 33.
        imprint[0] = imprint[17] = 1;
        std::copy_n(block.begin(), 16, imprint.begin() + 1);
        std::copy_n(block.begin() + 16, 16, imprint.begin() + 18);
        CCameraSettingsBlock fromImprint;
        ASSERT_TRUE(fromImprint.SetFromImprint(imprint.data(), imprint.size()));
        double again[3] = {};
        ASSERT_TRUE(LookupLensDiffusion(again, fromImprint.GetBytes()));
        EXPECT_EQ(std::vector<double>(again, again + 3), std::vector<double>(coefficients, coefficients + 3));
    }
}
