// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UClarify.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"
#include "UProcessParams.h"

#include <gtest/gtest.h>

TEST(ExportStandIns, ProcessParamsHoldTheTileKeyFieldsAndCopyDeeply)
{
    sProcessParams params;
    EXPECT_EQ(params.fClarifyMap, nullptr);
    EXPECT_EQ(params.fCustomWhite, nullptr);
    EXPECT_EQ(params.fLensType, -1);
    // The gains are checked as one sum, so a failure shows that the total is off but not which
    // gain moved it.
    EXPECT_EQ(params.fWhiteGains[0] + params.fWhiteGains[1] + params.fWhiteGains[2], 0);
    EXPECT_EQ(params.fExposure + params.fLensDistance + params.fMicro.fColorFactor, 0);
    // OR keeps every set bit, so one nonzero field fails the check and, unlike in a sum, 1 and -1
    // cannot cancel out.
    EXPECT_EQ(params.fColorModel | params.fLensCorrection | params.fVignetteAmount | params.fLensAperture |
                  params.fMoireRemoval | params.fColorNoiseRadius | params.fNoiseFilterBias |
                  params.fHighlightRecovery | params.fShadowFill | params.fClarity | params.fFlags,
              0);
    EXPECT_FALSE(params.fWorkflowPairSet);
    EXPECT_TRUE(params.fRect.IsEmpty());
    // Copying while the pointers are null covers the path where there is nothing to clone.
    EXPECT_EQ(sProcessParams(params).fClarifyMap, nullptr);

    params.fClarifyMap = new CClarifyMap(10, 10, 2, 2, 4);
    params.fClarifyMap->fGains[3] = 0.5f;
    params.fCustomWhite = new CCustomWhite;
    params.fCustomWhite->fAdjustLight = true;
    params.fDustPoints.resize(2);
    params.fDustPoints[1].X = 7;
    params.fRect = CXRect(1, 2, 3, 4);
    params.fWorkflowPair[1] = 2.5;
    params.fFlags = 3;
    // Holding the copy on the heap lets the test destroy it before params goes out of scope.
    auto copy = std::make_unique<sProcessParams>(params);
    ASSERT_NE(copy->fClarifyMap, nullptr);
    // Different addresses with equal gains, including the 0.5 at index 3, tell a deep copy from a
    // shared pointer.
    EXPECT_NE(copy->fClarifyMap, params.fClarifyMap);
    EXPECT_EQ(copy->fClarifyMap->fGains, params.fClarifyMap->fGains);
    ASSERT_NE(copy->fCustomWhite, nullptr);
    EXPECT_NE(copy->fCustomWhite, params.fCustomWhite);
    EXPECT_TRUE(copy->fCustomWhite->fAdjustLight);
    EXPECT_EQ(copy->fDustPoints[1].X, 7);
    EXPECT_EQ(copy->fRect, params.fRect);
    EXPECT_EQ(copy->fWorkflowPair[1], 2.5);
    EXPECT_EQ(copy->fFlags, 3);
    copy.reset();
    // Had the copy shared this object and deleted it, this read would touch freed memory.
    EXPECT_TRUE(params.fCustomWhite->fAdjustLight);   // the source keeps its own
}
