// What the stand-ins of this area and the least raw buffer and four-output correction do
// today, so that a replacement shows in the diff.
#include "UDalsaCorrection.h"
#include "UGeometry.h"
#include "UImageCorrection.h"
#include "URawCrop.h"
#include "URawImageBuffer.h"
#include "UStitchInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

TEST(StandIns, RawBufferAndFourOutputCorrection)
{
    const CRawImageBuffer buffer(10, 8);
    EXPECT_EQ(buffer.GetWidth(), 10);
    EXPECT_EQ(buffer.GetHeight(), 8);
    EXPECT_EQ(buffer.GetActiveRect(), CXRect(0, 0, 10, 8));
    EXPECT_EQ(buffer.GetShotCount(), 1);
    EXPECT_EQ(buffer.GetPlane(CRawImageBuffer::kRawPlane), nullptr);
    EXPECT_EQ(buffer.GetMarkMap(), nullptr);

    const CDalsaCorrection correction;
    double noise[4] = {1, 1, 1, 1};
    EXPECT_FALSE(correction.GetNoise(noise));
    for (double n : noise)
        EXPECT_EQ(n, 0);
}

TEST(ImageHandlingStandIns, ConditionallyApplyBufferCorrectsNoSeam)
{
    std::vector<uint16_t> samples(16, 500);
    const double deviations[1] = {4};
    CStitchInterface seams;
    for (const int32_t type : {0, 6, 9, 12}) {
        SCOPED_TRACE(type);
        seams.fRawImageFile = reinterpret_cast<CRawImageFile*>(&seams);   // never used
        bool detected = true;
        EXPECT_EQ(seams.ConditionallyApplyBuffer(samples.data(), 4, 4, 0, deviations, 30, 1, 1, 0, type, 20,
                                                 &detected),
                  type == 0 || type == 6);
        EXPECT_FALSE(detected);
        EXPECT_EQ(seams.fRawImageFile, nullptr);
        EXPECT_EQ(seams.fBackModel, 20);
        EXPECT_EQ(seams.fStitchRecipe, nullptr);
    }
    EXPECT_EQ(samples, std::vector<uint16_t>(16, 500));
    // The form with the use-stored flag answers the same, and the correction is reported off.
    EXPECT_TRUE(seams.ConditionallyApply(samples.data(), 4, 4, 0, deviations, 30, 1, 1, 0, 6, false, 21, nullptr));
    EXPECT_FALSE(seams.ConditionallyApply(samples.data(), 4, 4, 0, deviations, 30, 1, 1, 0, 12, true, 21, nullptr));
    EXPECT_EQ(seams.fBackModel, 21);
    EXPECT_TRUE(seams.IsCorrectionOff());
}

TEST(ImageHandlingStandIns, ConditionallyApplyOverACropCorrectsNoSeam)
{
    std::vector<uint16_t> samples(16, 500);
    CStitchInterface seams;
    sRawCrop crop;
    crop.fBuffer = samples.data();
    crop.fWidth = 4;
    crop.fRawBufferRect = CXRect(0, 0, 4, 4);
    for (const int32_t type : {0, 6, 9, 12}) {
        SCOPED_TRACE(type);
        crop.fCCDType = type;
        EXPECT_EQ(seams.ConditionallyApply(&crop, 20, nullptr, true), type == 0 || type == 6);
        EXPECT_EQ(seams.fBackModel, 20);
        EXPECT_EQ(seams.fStitchRecipe, nullptr);
    }
    EXPECT_FALSE(seams.ConditionallyApply(nullptr, 20, nullptr, true));
    crop.fBuffer = nullptr;
    EXPECT_EQ(samples, std::vector<uint16_t>(16, 500));
}
