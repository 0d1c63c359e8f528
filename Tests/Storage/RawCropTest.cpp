// The full-crop record starts cleared and Reset clears it again without releasing what it points to.
#include "URawCrop.h"

#include <gtest/gtest.h>

namespace {

// Used on a fresh record and again after Reset, so both are held to the same cleared values.
void ExpectCleared(const sRawCrop& crop)
{
    EXPECT_EQ(crop.fBuffer, nullptr);
    EXPECT_EQ(crop.fDefectMask, nullptr);
    EXPECT_EQ(crop.fColorCorrection, nullptr);
    EXPECT_EQ(crop.fClarifyMap, nullptr);
    EXPECT_EQ(crop.fHsMulti, nullptr);
    EXPECT_EQ(crop.fBlackImage, nullptr);
    EXPECT_EQ(crop.fCwSmlData, nullptr);
    EXPECT_EQ(crop.fBufferComponents, 0);
    EXPECT_EQ(crop.fWidth, 0);
    EXPECT_EQ(crop.fCCDType, 0);
    EXPECT_EQ(crop.fGains[0] + crop.fGains[1] + crop.fGains[2], 0.0);
    EXPECT_EQ(crop.fExposureGain, 0.0);
    // The cleared temperature is -274.0 and not 0, so a Reset that simply zeroed the record would
    // fail here.
    EXPECT_EQ(crop.fSensorTemperature, -274.0);
    EXPECT_FALSE(crop.fOwnsBuffer || crop.fOwnsColorCorrection || crop.fOwnsDefectMask || crop.fNoiseBlur);
    for (const CXRect* r : {&crop.fCropRect, &crop.fOutputRect, &crop.fRawBufferRect, &crop.fSensorRect,
                            &crop.fBoundingBox})
        EXPECT_EQ(*r, CXRect(0, 0, 0, 0));
    EXPECT_TRUE(crop.fDustPoints.empty());
}

}  // namespace

TEST(RawCrop, StartsClearedAndResetClearsWithoutReleasing)
{
    sRawCrop crop;
    ExpectCleared(crop);

    uint16_t samples[4] = {1, 2, 3, 4};
    crop.fBuffer = samples;
    // The samples live on the stack, so the record must not be told that it owns them.
    crop.fOwnsBuffer = false;
    crop.fBufferComponents = 1;
    crop.fWidth = 2;
    crop.fRawBufferRect.Set(10, 20, 12, 22);
    crop.fSensorTemperature = 31.5;
    crop.fGains[1] = 1.25;
    crop.fDustPoints.resize(3);
    // The dust point gets content of its own, which Reset has to drop together with the list.
    crop.fDustPoints[0].GainMap.assign(16, 0.5f);

    // The fields set above now differ from their cleared values, so the second check cannot pass
    // on leftovers.
    crop.Reset();
    ExpectCleared(crop);
    // The holder's buffer is untouched: the record never owned it.
    EXPECT_EQ(samples[3], 4);
}
