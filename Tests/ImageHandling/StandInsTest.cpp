// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UClarify.h"
#include "UColumnInterpolation.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UStream.h"
#include "UTfRawDeNoiser.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ImageHandlingStandIns, ImageRecordsStoreOnlyTheirVersion)
{
    EXPECT_EQ(CImageSetting().GetStreamSize(false), CStreamable().GetStreamSize(false));
    EXPECT_EQ(CHistoryEntry().GetStreamSize(false), CStreamable().GetStreamSize(false));
    const CImageDescription description;
    EXPECT_EQ(description.GetVersion(), 11);
    EXPECT_EQ(description.GetStreamSize(false), CStreamable().GetStreamSize(false));
}

TEST(ImageHandlingStandIns, ImageCorrectionHoldsTheToneDefaults)
{
    CImageCorrection correction;
    EXPECT_EQ(correction.GetBrightness(), 0);
    EXPECT_EQ(correction.GetContrast(), 0);
    EXPECT_EQ(correction.GetGamma(), 2.0f);
    EXPECT_EQ(correction.GetShadow(0), 0);
    EXPECT_EQ(correction.GetHighlight(3), 16383);
    EXPECT_EQ(correction.GetDotColor(0, 1), 0);
    EXPECT_EQ(correction.GetDotColor(1, 3), 255);
    EXPECT_EQ(correction.GetEndPoint(1), 1);
    EXPECT_EQ(correction.GetThreshold(), 128);
    EXPECT_EQ(correction.GetMode(), 0);
    EXPECT_TRUE(correction.GetApplyHistogram());
    correction.SetGamma(1.0f);
    correction.SetHighlight(1, 100);
    correction.ResetHistogram();
    EXPECT_EQ(correction.GetGamma(), 2.0f);
    EXPECT_EQ(correction.GetHighlight(1), 16383);
}

TEST(ImageHandlingStandIns, ClarifyMapHoldsZeroGains)
{
    const CClarifyMap map(640, 480, 4, 3, 16);
    ASSERT_TRUE(map.HasCurves());
    EXPECT_EQ(map.fGains, std::vector<float>(4 * 3 * 16, 0.0f));
    const CClarifyMap copy(map);
    EXPECT_EQ(copy.fGains.size(), map.fGains.size());
    EXPECT_EQ(copy.fNodesX, 4);
    EXPECT_FALSE(CClarifyMap(640, 480).HasCurves());
    EXPECT_FALSE(CClarifyMap(640, 480, 0, 3, 16).HasCurves());
}

TEST(ImageHandlingStandIns, TfRawDeNoiserLeavesTheMosaic)
{
    std::vector<uint16_t> mosaic = {1, 900, 3, 4000, 5, 6, 7, 65535};
    const std::vector<uint16_t> before = mosaic;
    sTfRawDeNoiser context;
    TfRawDeNoiserInit(&context);
    EXPECT_EQ(TfRawDeNoiserRun(&context, mosaic.data(), 4, 2, nullptr, 0, 50, 1.0, false), 0);
    EXPECT_EQ(mosaic, before);
    EXPECT_EQ(context.fHalfWidth, 2);
    EXPECT_EQ(TfRawDeNoiserRun(&context, mosaic.data(), 3, 2, nullptr, 0, 50, 1.0, false),
              kTfRawDeNoiserBadArguments);
    EXPECT_EQ(TfRawDeNoiserRun(&context, mosaic.data(), 4, 2, nullptr, 0, 101, 1.0, false),
              kTfRawDeNoiserBadArguments);
    TfRawDeNoiserFree(&context);
    EXPECT_EQ(context.fData, nullptr);
}

TEST(ImageHandlingStandIns, ApplyKernel5x5IsTheShiftedWeightedSum)
{
    std::vector<uint16_t> plane(25);
    for (int32_t i = 0; i < 25; ++i)
        plane[size_t(i)] = uint16_t(i);
    std::vector<int32_t> weights(25, 0);
    weights[0] = 4;     // top-left: sample 0
    weights[12] = 2;    // centre: sample 12
    weights[24] = 1;    // bottom-right: sample 24
    EXPECT_EQ(ApplyKernel5x5(&plane[12], 1, 5, weights.data(), 1), uint32_t((0 * 4 + 12 * 2 + 24) >> 1));
    // Columns and rows exchanged by the steps: the corners stay where they are.
    EXPECT_EQ(ApplyKernel5x5(&plane[12], 5, 1, weights.data(), 0), uint32_t(12 * 2 + 24));
}
