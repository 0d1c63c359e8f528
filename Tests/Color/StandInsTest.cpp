// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UColorCorrection.h"
#include "UColorTempConversion.h"
#include "UMatrix3x.h"

#include <gtest/gtest.h>

TEST(ColorStandIns, ColorCorrectionKeepsItsInitialValues)
{
    const CColorCorrection correction;
    for (int32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(correction.fToYCbCr.GetElement(i), Matrix3x3().GetElement(i)) << i;
        EXPECT_EQ(correction.fFromYCbCr.GetElement(i), Matrix3x3().GetElement(i)) << i;
    }
    EXPECT_TRUE(correction.fChromaGrid.empty());
    ASSERT_EQ(correction.fToneTable.size(), size_t(CColorCorrection::kToneEntries));
    EXPECT_EQ(correction.fToneTable[12345], 12345);
    EXPECT_EQ(correction.fSecondToneTable[65535], 65535);
    EXPECT_EQ(correction.fGreyHigh, 0.07);
    EXPECT_EQ(correction.fGreyLow, 0.005);
    EXPECT_EQ(correction.fDivFactor, 1);
    EXPECT_FALSE(correction.fAllowVector);
}
