#include "URawCrop.h"

#include "UCustomWhiteSelection.h"
#include "URawColorCorrection.h"

sRawCrop::sRawCrop()
{
    Reset();
}

sRawCrop::~sRawCrop() = default;

void sRawCrop::Reset()
{
    fBuffer = nullptr;
    fDefectMask = nullptr;
    fDefectMaskWords = 0;
    fBufferComponents = 0;
    fWidth = 0;
    fSplitColumn = 0;
    fCropRect.Set(0, 0, 0, 0);
    fOutputRect.Set(0, 0, 0, 0);
    fRawBufferRect.Set(0, 0, 0, 0);
    fSensorRect.Set(0, 0, 0, 0);
    fColorCorrection = nullptr;
    fGains[0] = fGains[1] = fGains[2] = 0;
    fIsoGain = 0;
    fClipScale = 1;
    fAnalogGain = 0;
    fSensitivityGain = 0;
    fOwnsBuffer = false;
    fOwnsColorCorrection = false;
    fOwnsDefectMask = false;
    fRawFlags = 0;
    fIso = 0;
    fOrientation = 0;
    fShotCount = 0;
    fCCDType = 0;
    fIRFilter = 0;
    fExposureTimeMs = 0;
    fIntegrationTimeMs = 0;
    fSensorTemperature = -274.0;
    fExposureGain = 0;
    fNoiseFilterBias = 0;
    fDemosaicMethod = 0;
    fMoireRemoval = 0;
    fBlackSD = 0;
    fInputBlackLevel = 0;
    fStatus = 0;
    fNoiseBlur = false;
    fHighlightRecovery = 0;
    fShadowFill = 0;
    fClarity = 0;
    fClarifyMap = nullptr;
    fRawCorrectionFlags = 0;
    fDustPoints.clear();
    fScalePercent = 0;
    fHsMulti = nullptr;
    fHsMultiCnt = 0;
    fMsMultiCol = nullptr;
    fMsMultiColCnt = 0;
    fBlemishList = nullptr;
    fBlemishDataSize = 0;
    fStoredWidth = 0;
    fStoredHeight = 0;
    fBoundingBox.Set(0, 0, 0, 0);
    fStripIndex = 0;
    fBlackImage = nullptr;
    fBlackImageSize = 0;
    fMultiShotPosList = nullptr;
    fMultiShotPosListSize = 0;
    fCwSmlData = nullptr;
    fPackedOutput = false;
}

void ReleaseOwnedPointers(sRawCrop& crop)
{
    if (crop.fOwnsColorCorrection && crop.fColorCorrection) {
        delete crop.fColorCorrection;
        crop.fColorCorrection = nullptr;
    }
    if (crop.fOwnsDefectMask && crop.fDefectMask) {
        delete[] crop.fDefectMask;
        crop.fDefectMask = nullptr;
    }
    if (crop.fOwnsBuffer && crop.fBuffer) {
        delete[] crop.fBuffer;
        crop.fBuffer = nullptr;
    }
    Clear(crop.fCwSmlData);
    crop.fCwSmlData = nullptr;
}

void ReleaseMultiShotTables(sRawCrop& crop)
{
    delete[] reinterpret_cast<int32_t*>(crop.fHsMulti);
    crop.fHsMulti = nullptr;
    crop.fHsMultiCnt = 0;
    delete[] static_cast<int32_t*>(crop.fMsMultiCol);
    crop.fMsMultiCol = nullptr;
    crop.fMsMultiColCnt = 0;
    delete[] static_cast<int16_t*>(crop.fBlemishList);
    crop.fBlemishList = nullptr;
    crop.fBlemishDataSize = 0;
    delete[] reinterpret_cast<int16_t*>(crop.fBlackImage);
    crop.fBlackImage = nullptr;
    crop.fBlackImageSize = 0;
    delete[] static_cast<int16_t*>(crop.fMultiShotPosList);
    crop.fMultiShotPosList = nullptr;
    crop.fMultiShotPosListSize = 0;
}
