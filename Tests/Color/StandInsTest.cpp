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

TEST(ColorStandIns, Matrix3xMultipliesOnlyRowLists)
{
    const double values[] = {1, 2, 3, 4, 5, 6};
    const double twice[] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const CMatrix3x rows(values, 2, true);
    const std::unique_ptr<CMatrix3x> product = rows.MultiplyRight(twice);
    ASSERT_TRUE(product && product->fMatrix);
    EXPECT_EQ(product->fMatrix->at(1, 2), 12);
    EXPECT_TRUE(product->fVectorsAsRows);
    const CMatrix3x columns(values, 2, false);
    const std::unique_ptr<CMatrix3x> none = columns.MultiplyRight(twice);
    EXPECT_TRUE(!none || !none->fMatrix);
}

TEST(ColorStandIns, EveryCameraHasTheIdentityMatrix)
{
    int32_t first = 0, second = 0;
    double firstTint = 0, secondTint = 0;
    GainsToTemperatureForCamera(4, 1, Matrix3x1(1.4, 1.0, 1.6), first, firstTint, false);
    GainsToTemperatureForCamera(9, 7, Matrix3x1(1.4, 1.0, 1.6), second, secondTint, false);
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstTint, secondTint);
}
