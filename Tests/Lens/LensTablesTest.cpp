// Lens names, focal texts, apertures and focus positions from the compiled-in lens tables.
#include "TestMessageFactory.h"
#include "ULensCodes.h"
#include "ULensTables.h"

#include <gtest/gtest.h>

// Checks the lens table functions against literal results: names, focal texts, f-number labels,
// apertures, focus positions, lens kinds and parsed values. Several tests run a local list of
// cases through one function, with a scoped trace to identify the case that fails. Where a result
// depends on a message text, the test registers that text in a CTestMessageFactory before the
// calls. Many expectations name a row of the lens tables by its index, so moving rows breaks them
// even if the functions are right.
TEST(LensTables, NamesAndFocalTexts)
{
    CTestMessageFactory messages;
    messages.AddText("Label#7", "Unknown lens");
    const struct {
        bool fManual, fDigital;
        int32_t fShortest, fLongest, fCurrent, fKind;
        const char* fName;
    } cases[] = {
        {false, true, 40, 80, 60, 1, "RQD 40-80@60"},   // no table row: built from the line
        {false, false, 65, 65, 65, 2, "RQ 65 II"},
        {false, false, 45, 90, 200, 2, "RQ 45-90 II"},   // current outside the range
        {false, false, 50, 110, 70, 1, "AF 50-110 f/3.5-4.5@70"},
        {false, false, 80, 80, 80, 2, "AF 80 f/2.8 II"},   // the kind picks the second version
        {false, false, 80, 80, -1, -1, "AF 80 f/2.8"},
        {true, false, 60, 120, 100, 101, "M 60-120 f/4.8@100"},
        {true, false, 33, 33, 33, 80, "Unknown lens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        EXPECT_EQ(FormatLensName(c.fManual, c.fDigital, c.fShortest, c.fLongest, c.fCurrent, c.fKind), c.fName);
    }
    // Unlike the full lens name, the bare range becomes empty when the current value lies outside
    // it: 130 with 60 to 120 gives no text, while -1 just drops the @ part.
    EXPECT_EQ(FormatFocalRange(60, 120, 80), "60-120@80");
    EXPECT_EQ(FormatFocalRange(60, 120, 130), "");
    EXPECT_EQ(FormatFocalRange(40, 40, -1), "40");
    EXPECT_EQ(FormatFocalRange(60, 120, -1), "60-120");
    EXPECT_EQ(FormatFocalRange(0, 40, -1), "");
    EXPECT_EQ(GetManualLensFocalText(22), "60-120@80");
    EXPECT_EQ(GetManualLensFocalLabel(32), "1700");
    EXPECT_EQ(GetManualLensFocalLabel(33), "");
    EXPECT_EQ(GetManualLensName(-1), "");
    EXPECT_EQ(GetAutofocusLensFocal(15), 0);
}

TEST(LensTables, FNumberLabelsAndApertures)
{
    // Twelve code steps make one stop: 36 / 12 is Av 3, labelled 2.8, and 60 / 12 is Av 5,
    // labelled 5.6. Code 37 has no label, so its value is -1 and its rational 0.
    EXPECT_EQ(GetFNumberLabel(36), "2.8");
    EXPECT_EQ(GetFNumberLabel(37), "");
    EXPECT_EQ(GetFNumberLabel(-1), "");
    EXPECT_DOUBLE_EQ(FNumberLabelToValue(60), 5.6);
    // The numerator sits in the upper 16 bits and the denominator in the lower: 5.6 is 56 over 10.
    EXPECT_EQ(FNumberLabelToRational(60), (56u << 16) | 10u);
    EXPECT_EQ(FNumberLabelToRational(156), (90u << 16) | 1u);
    EXPECT_EQ(FNumberLabelToRational(0), (10u << 16) | 10u);
    EXPECT_EQ(FNumberLabelToValue(37), -1);
    EXPECT_EQ(FNumberLabelToRational(37), 0u);
    // Largest-aperture code 48 is Av 4.
    const int32_t lens = FindManualLens(40, 40, 40, 80);
    ASSERT_EQ(lens, 0);
    EXPECT_DOUBLE_EQ(GetManualLensMaxAperture(lens), 4.0);
    EXPECT_EQ(GetManualLensMaxAperture(33), -1);
    EXPECT_DOUBLE_EQ(GetLensMaxAperture(false, 80, 80, 80, 1), 3.0);
    EXPECT_TRUE(IsApertureInManualLensRange(0, 48, 0));
    EXPECT_TRUE(IsApertureInManualLensRange(0, 108, 3));
    EXPECT_FALSE(IsApertureInManualLensRange(0, 47, 3));
    EXPECT_FALSE(IsApertureInManualLensRange(0, 60, -1));
    EXPECT_FALSE(IsApertureInManualLensRange(-1, 60, 3));
}

TEST(LensTables, ManualCodesDecodeToTheirFocalLengths)
{
    for (int32_t i = 0; i < kManualLensCount; ++i) {
        SCOPED_TRACE(i);
        // The two tables run in parallel, so row i of one must describe the lens in row i of the
        // other.
        EXPECT_EQ(LensCodeToFocalLength(kManualLensCodes[i].fShortestCode), kManualLenses[i].fShortest);
        EXPECT_EQ(LensCodeToFocalLength(kManualLensCodes[i].fCurrentCode), kManualLenses[i].fNominal);
    }
}

TEST(LensTables, FocusPositionsAndDistances)
{
    const uint32_t* d = kManualLensCodes[3].fFocusDistances;   // 14 distances, far to near
    // The last distance must be filled in, because a case below steps 10 mm nearer than it.
    ASSERT_GT(d[13], 0u);
    const struct {
        double fMetres;
        int32_t fIndex;
    } cases[] = {
        {(d[0] + 1000) / 1000.0, 0},   // beyond the farthest
        {(d[13] - 10) / 1000.0, 14},   // nearer than the nearest
        {d[5] / 1000.0, 5},
        {(d[5] + d[6]) / 2 / 1000.0 + 0.0004, 5},   // a tie (or nearly) goes to the farther
        {(d[5] + 3 * d[6]) / 4 / 1000.0, 6},
        {0, 0},
        {-2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fMetres);
        // The table holds millimetres and the call takes metres. With 2000 and 1600 as neighbours,
        // 1800 stays with the farther one and 1700 goes to the nearer.
        EXPECT_EQ(FocusIndexFromDistance(3, c.fMetres), c.fIndex);
    }
    EXPECT_EQ(FocusIndexFromDistance(33, 1.0), 0);
    // An exact tie: distances 10 apart with d in the middle.
    const uint32_t mid = (d[7] + d[8]) / 2;
    // Only an even sum has its middle on a whole millimetre. The added 1e-7 m keeps rounding from
    // tipping the tie to the nearer side.
    if ((d[7] + d[8]) % 2 == 0) {
        EXPECT_EQ(FocusIndexFromDistance(3, mid / 1000.0 + 1e-7), 7);
    }

    EXPECT_EQ(GetAutofocusLensFocusDistance(0, 4), 0);
    EXPECT_EQ(GetAutofocusLensFocusDistance(16, 4), -1);
    EXPECT_EQ(GetLensFocusDistance(false, 3, 80, 80, 80, 1), kAutofocusLenses[4].fFocusDistances[3]);
    EXPECT_EQ(GetLensFocusDistance(true, 3, 81, 81, -1, -1), -1);
}

TEST(LensTables, LensKindOfAManualLens)
{
    uint8_t block16[16] = {};
    block16[6] = 2;
    EXPECT_EQ(GetLensKind(block16), 2);   // a lens that reports itself
    block16[7] = 0x03;                    // manual, flag bit set
    block16[1] = block16[2] = 51;
    block16[8] = 4;
    // The block is built up in steps, so the order matters: once byte 7 is set, the kind no longer
    // comes from byte 6.
    EXPECT_EQ(GetLensKind(block16), 81);
    block16[8] = 9;
    EXPECT_EQ(GetLensKind(block16), 127);
}

TEST(LensTables, ParseLensValueText)
{
    CTestMessageFactory messages;
    messages.AddText("SpecialCharacters#0", "inf");
    const struct {
        const char* fText;
        bool fOk;
        double fValue;
    } cases[] = {
        {"3.5", true, 3.5}, {"2,25", true, 2.25},      {"--1.5", true, 1.5}, {"-0.5", true, -0.5},
        {"12 m", true, 12}, {"x7y", true, 7},          {"abc", false, -1},   {"", false, -1},
        {"inf", true, 0},   {"1.1234567891", true, 0},   // more than nine decimals
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        // Start values that no case expects: a failed parse must replace 99 by -1, and the unit
        // must stay 5.
        double value = 99;
        int32_t unit = 5;
        EXPECT_EQ(ParseLensValueText(c.fText, value, unit), c.fOk);
        EXPECT_DOUBLE_EQ(value, c.fValue);
        EXPECT_EQ(unit, 5);   // no unit text in these
    }
}
