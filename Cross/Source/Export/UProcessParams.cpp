/*
 * Constructs, copies and frees the processing records. Plain values are carried over member by
 * member, while owned pointers are replaced by duplicates, so source and copy can be destroyed in
 * either order. The nested sharpening record copies and frees its own data, which the outer record
 * relies on.
 */
#include "UProcessParams.h"

#include "UClarify.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UDustPoint.h"

sMicroParams::sMicroParams() = default;

// The null test keeps CpyCwSmlData from being called without data.
sMicroParams::sMicroParams(const sMicroParams& other)
    : fCentreX(other.fCentreX), fCentreY(other.fCentreY), fOffsetX(other.fOffsetX), fOffsetY(other.fOffsetY),
      fCornerAmount(other.fCornerAmount), fAmountDelta(other.fAmountDelta), fColorFactor(other.fColorFactor),
      fFineRotation(other.fFineRotation), fMirror(other.fMirror), fSpare(other.fSpare),
      fCustomWhiteData(other.fCustomWhiteData ? CpyCwSmlData(other.fCustomWhiteData) : nullptr)
{
}

sMicroParams::~sMicroParams()
{
    // A record without its image array is left alone by Clear; then it is ours alone to free.
    if (fCustomWhiteData && !Clear(fCustomWhiteData))
        delete fCustomWhiteData;
}

// Defined here because destroying the dust-point vector needs the complete CDustPoint, which the
// header only forward-declares.
sProcessParams::sProcessParams() = default;

// A new field must be added to this list too: one left out compiles, but takes its in-class
// default. Without its entry, a source's fFilmCurve of 5 would arrive as 2.
sProcessParams::sProcessParams(const sProcessParams& other)
    : fFileSpec(other.fFileSpec), fRect(other.fRect), fWhiteGains(other.fWhiteGains), fExposure(other.fExposure),
      fWorkflowPairSet(other.fWorkflowPairSet), fWorkflowPair{other.fWorkflowPair[0], other.fWorkflowPair[1]},
      fSpareFlag(other.fSpareFlag), fCustomWhite(CopyCustomWhite(other.fCustomWhite)), fColorModel(other.fColorModel),
      fFilmCurve(other.fFilmCurve), fWorkingSpace(other.fWorkingSpace), fLensCorrection(other.fLensCorrection),
      fVignetteAmount(other.fVignetteAmount), fLensType(other.fLensType), fLensAperture(other.fLensAperture),
      fLensDistance(other.fLensDistance), fMoireRemoval(other.fMoireRemoval),
      fColorNoiseRadius(other.fColorNoiseRadius), fNoiseFilterBias(other.fNoiseFilterBias),
      fBlackNoise(other.fBlackNoise), fSpare32{other.fSpare32[0], other.fSpare32[1]},
      fIntegrationMs(other.fIntegrationMs), fIsoGain(other.fIsoGain), fAnalogGain(other.fAnalogGain),
      fSpare64{other.fSpare64[0], other.fSpare64[1]}, fSpareFlags{other.fSpareFlags[0], other.fSpareFlags[1]},
      fPurpose(other.fPurpose), fSpareValues{other.fSpareValues[0], other.fSpareValues[1]},
      fHighlightRecovery(other.fHighlightRecovery), fShadowFill(other.fShadowFill), fClarity(other.fClarity),
      fClarifyMap(other.fClarifyMap ? new CClarifyMap(*other.fClarifyMap) : nullptr),
      fClarifyFlag(other.fClarifyFlag), fDustPoints(other.fDustPoints), fZoom(other.fZoom), fFlags(other.fFlags),
      fMicro(other.fMicro)
{
}

sProcessParams::~sProcessParams()
{
    // Either pointer may be null, which delete ignores. The dust points and fMicro follow through
    // their own destructors after this body.
    delete fCustomWhite;
    delete fClarifyMap;
}
