// The processing record: its fresh values and copies that share nothing with their source.
#include "UClarify.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UDustPoint.h"
#include "UMosaicImage.h"
#include "UProcessParams.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Four 4 x 2 seam crops whose samples count up from `base`.
sCwSmlData* NewSeamCrops(uint16_t base)
{
    // The caller takes over the result: the struct, its array of kCropCount pointers and each
    // image come from plain new, and FullRecord hangs them on a record that has to free them.
    auto* data = new sCwSmlData;
    data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
        data->fImages[i] = new CMosaicImage(4, 2, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 8, 1);
        // The pixel buffer is untyped, so the cast has to match the eTypeUInt16 given to the
        // constructor. The 8 samples are the 4 x 2 pixels of one channel.
        auto* samples = static_cast<uint16_t*>(data->fImages[i]->fBuffer);
        // The step of 10 between crops exceeds their 8 samples, so no two crops share a value:
        // with base 100 the first holds 100 to 107 and the second 110 to 117.
        for (int32_t s = 0; s < 8; ++s)
            samples[s] = uint16_t(base + i * 10 + s);
    }
    return data;
}

// A record with every owned part, a dust point with a gain map and a value in each kind of field.
std::unique_ptr<sProcessParams> FullRecord()
{
    // fCustomWhite is left unset here; a test of its own below covers it.
    auto params = std::make_unique<sProcessParams>();
    params->fFileSpec = CFileSpec("/captures/a.vxf");
    params->fRect = CXRect(1, 2, 30, 40);
    // The record owns this raw pointer from here on. The fractions stored in this function, such
    // as 0.5 and 1.25, are exact in binary, so the tests can compare them with plain equality.
    params->fClarifyMap = new CClarifyMap(10, 10, 2, 2, 4);
    params->fClarifyMap->fGains[3] = 0.5f;
    params->fMicro.fCustomWhiteData = NewSeamCrops(100);
    params->fMicro.fFineRotation = 1.5;
    params->fMicro.fMirror = true;
    // Only the second point is filled, so the checks on index 1 also need a copy that goes past
    // the first element.
    params->fDustPoints.resize(2);
    params->fDustPoints[1].X = 7;
    params->fDustPoints[1].GainMap.assign(9, 1.25f);
    params->fFilmCurve = 5;
    params->fIntegrationMs = 125;
    params->fZoom = 50;
    params->fWorkflowPair[1] = 2.5;
    params->fFlags = 3;
    params->fPurpose = sProcessParams::kPurposeGainMapTile;
    return params;
}

}   // namespace

TEST(ProcessParams, AFreshRecordHoldsOnlyItsDefaults)
{
    const sProcessParams params;
    // Film curve and lens type are the two plain values here whose default is not zero. FullRecord
    // sets the curve to 5, so a copy that fell back to the default 2 would show.
    EXPECT_EQ(params.fFilmCurve, 2);
    EXPECT_EQ(params.fLensType, -1);
    EXPECT_EQ(params.fWhiteGains[0] + params.fWhiteGains[1] + params.fWhiteGains[2], 0);
    EXPECT_EQ(params.fExposure + params.fLensDistance + params.fBlackNoise + params.fIntegrationMs + params.fIsoGain
                  + params.fAnalogGain + params.fZoom + params.fWorkflowPair[0] + params.fWorkflowPair[1],
              0);
    // An OR of integers is zero only when each operand is zero, so one check covers the whole
    // group, negative values included.
    EXPECT_EQ(params.fColorModel | params.fWorkingSpace | params.fLensCorrection | params.fVignetteAmount
                  | params.fLensAperture | params.fMoireRemoval | params.fColorNoiseRadius | params.fNoiseFilterBias
                  | params.fHighlightRecovery | params.fShadowFill | params.fClarity | params.fFlags | params.fPurpose,
              0);
    EXPECT_FALSE(params.fWorkflowPairSet || params.fSpareFlag || params.fClarifyFlag);
    EXPECT_TRUE(params.fRect.IsEmpty());
    EXPECT_TRUE(params.fFileSpec.GetFullPath().empty());
    EXPECT_EQ(params.fCustomWhite, nullptr);
    EXPECT_EQ(params.fClarifyMap, nullptr);
    EXPECT_TRUE(params.fDustPoints.empty());
    const sMicroParams& micro = params.fMicro;
    EXPECT_EQ(micro.fCentreX | micro.fCentreY | micro.fOffsetX | micro.fOffsetY | micro.fCornerAmount
                  | micro.fAmountDelta | micro.fSpare,
              0);
    EXPECT_EQ(micro.fColorFactor + micro.fFineRotation, 0);
    EXPECT_FALSE(micro.fMirror);
    EXPECT_EQ(micro.fCustomWhiteData, nullptr);
}

// Either record may go first: the survivor keeps its own map, crops and gain maps (the sanitizers
// see a shared or leaked part).
TEST(ProcessParams, ACopySharesNothingWithItsSource)
{
    for (const bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst ? "source destroyed first" : "copy destroyed first");
        std::unique_ptr<sProcessParams> source = FullRecord();
        auto copy = std::make_unique<sProcessParams>(*source);

        // Null would also differ from the source's pointer, so the inequality alone would pass for
        // a copy that dropped the map; the reads further down need it non-null as well.
        ASSERT_NE(copy->fClarifyMap, nullptr);
        EXPECT_NE(copy->fClarifyMap, source->fClarifyMap);
        ASSERT_NE(copy->fMicro.fCustomWhiteData, nullptr);
        EXPECT_NE(copy->fMicro.fCustomWhiteData, source->fMicro.fCustomWhiteData);
        // A new struct could still hold the source's image pointers, so one of the crops is
        // compared too.
        EXPECT_NE(copy->fMicro.fCustomWhiteData->fImages[2], source->fMicro.fCustomWhiteData->fImages[2]);
        EXPECT_NE(copy->fDustPoints[1].GainMap.data(), source->fDustPoints[1].GainMap.data());
        EXPECT_EQ(copy->fFileSpec.GetFullPath(), "/captures/a.vxf");
        EXPECT_EQ(copy->fRect, source->fRect);
        EXPECT_EQ(copy->fFilmCurve, 5);
        EXPECT_EQ(copy->fIntegrationMs, 125);
        EXPECT_EQ(copy->fZoom, 50);
        EXPECT_EQ(copy->fWorkflowPair[1], 2.5);
        EXPECT_EQ(copy->fFlags, 3);
        EXPECT_EQ(copy->fPurpose, sProcessParams::kPurposeGainMapTile);
        EXPECT_EQ(copy->fMicro.fFineRotation, 1.5);
        EXPECT_TRUE(copy->fMicro.fMirror);

        // The reference is bound to the record that stays while the other is destroyed with its
        // parts. Anything still shared would then be freed memory in the reads below.
        std::unique_ptr<sProcessParams>& survivor = sourceFirst ? copy : source;
        (sourceFirst ? source : copy).reset();
        EXPECT_EQ(survivor->fClarifyMap->fGains[3], 0.5f);
        // Last sample of the last crop: 100 + 3 * 10 + 7 = 137.
        EXPECT_EQ(static_cast<const uint16_t*>(survivor->fMicro.fCustomWhiteData->fImages[3]->fBuffer)[7], 137);
        EXPECT_EQ(survivor->fDustPoints[1].GainMap[8], 1.25f);
        EXPECT_EQ(survivor->fDustPoints[1].X, 7);
    }
}

// The custom-white processor goes through the custom white's own copy operation; the source
// keeps its own.
TEST(ProcessParams, TheCustomWhiteIsCopiedByItsOwnCopyOperation)
{
    for (const bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst ? "source destroyed first" : "copy destroyed first");
        // The clarify map and seam crops stay null in this record, so the copy also has to cope
        // with absent parts.
        auto source = std::make_unique<sProcessParams>();
        source->fCustomWhite = new CCustomWhite;
        source->fCustomWhite->fAdjustLight = true;
        // A 2 x 2 grid with four values per cell takes 16 entries, which makes index 15, read at
        // the end, the last one.
        source->fCustomWhite->SetGrid(2, 2, std::vector<uint16_t>(16, 1234));
        auto copy = std::make_unique<sProcessParams>(*source);
        ASSERT_NE(copy->fCustomWhite, nullptr);
        EXPECT_NE(copy->fCustomWhite, source->fCustomWhite);
        // Compared while both records are alive, as one of them is destroyed next.
        EXPECT_EQ(copy->fCustomWhite->GetChecksum(), source->fCustomWhite->GetChecksum());
        std::unique_ptr<sProcessParams>& survivor = sourceFirst ? copy : source;
        (sourceFirst ? source : copy).reset();
        EXPECT_TRUE(survivor->fCustomWhite->fAdjustLight);
        EXPECT_EQ(survivor->fCustomWhite->fRGGBData[15], 1234);
    }
}
