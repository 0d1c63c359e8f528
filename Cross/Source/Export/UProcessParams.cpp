#include "UProcessParams.h"

#include "UClarify.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"

sMicroParams::sMicroParams() = default;

sMicroParams::~sMicroParams() = default;

sProcessParams::sProcessParams() = default;

sProcessParams::sProcessParams(const sProcessParams& other)
    : fRect(other.fRect), fWhiteGains(other.fWhiteGains), fExposure(other.fExposure),
      fWorkflowPairSet(other.fWorkflowPairSet), fWorkflowPair{other.fWorkflowPair[0], other.fWorkflowPair[1]},
      fCustomWhite(other.fCustomWhite ? new CCustomWhite(*other.fCustomWhite) : nullptr),
      fColorModel(other.fColorModel), fLensCorrection(other.fLensCorrection), fVignetteAmount(other.fVignetteAmount),
      fLensType(other.fLensType), fLensAperture(other.fLensAperture), fLensDistance(other.fLensDistance),
      fMoireRemoval(other.fMoireRemoval), fColorNoiseRadius(other.fColorNoiseRadius),
      fNoiseFilterBias(other.fNoiseFilterBias), fHighlightRecovery(other.fHighlightRecovery),
      fShadowFill(other.fShadowFill), fClarity(other.fClarity),
      fClarifyMap(other.fClarifyMap ? new CClarifyMap(*other.fClarifyMap) : nullptr), fDustPoints(other.fDustPoints),
      fFlags(other.fFlags), fMicro(other.fMicro)
{
}

sProcessParams::~sProcessParams()
{
    delete fCustomWhite;
    delete fClarifyMap;
}
