#pragma once
// The plain record that tells the development how to develop a rectangle of a raw image. It
// owns the parts it points to: copies are deep, and the destructor frees them.
// Stand-in: sProcessParams holds the rectangle, gains, exposure, custom white, lens, noise, tone, dust and flag fields the tile key reads, sMicroParams the radial sharpening values and the colour factor; replaced by the ProcessParams family.
#include "UGeometry.h"
#include "UMatrix3x3.h"

#include <cstdint>
#include <vector>

class CClarifyMap;
class CCustomWhite;
class CDustPoint;

// Values of the multi-shot sharpness pass, embedded in the processing parameters.
struct sMicroParams {
    sMicroParams();
    sMicroParams(const sMicroParams&) = default;
    sMicroParams& operator=(const sMicroParams&) = default;
    virtual ~sMicroParams();

    // Radial sharpening of the line path. The centre in image pixels (0: none); the squared
    // distance of the centre from the origin is the radius squared at which the corner amount is
    // reached.
    int32_t fCentreX = 0;
    int32_t fCentreY = 0;
    // The developed rectangle's left and top edge relative to the centre.
    int32_t fOffsetX = 0;
    int32_t fOffsetY = 0;
    int32_t fCornerAmount = 250;
    int32_t fAmountDelta = 0;   // added to the setting's sharpening amount
    // Replaces the sharpener's colour factor (the filter's chrominance radius): a positive value
    // sharpens the three channels, otherwise the luminance.
    double fColorFactor = 0;
};

struct sProcessParams {
    sProcessParams();
    // Copies the record with its own copies of the custom white, the clarity map and the dust points.
    sProcessParams(const sProcessParams& other);
    sProcessParams& operator=(const sProcessParams&) = delete;
    virtual ~sProcessParams();

    // The pixel rectangle to develop, right and bottom exclusive.
    CXRect fRect;
    // Red, green and blue white-balance gains and the linear exposure factor.
    Matrix3x1 fWhiteGains{0, 0, 0};
    double fExposure = 0;
    // A pair the capture flow's previews use and clear before each use; it counts only with its
    // flag set.
    bool fWorkflowPairSet = false;
    double fWorkflowPair[2] = {0, 0};
    // The flat-field reference of this development, owned; null when none applies.
    CCustomWhite* fCustomWhite = nullptr;
    int32_t fColorModel = 0;       // the raw colour correction's mode
    int32_t fLensCorrection = 0;   // bits: 1 lateral chromatic aberration, 2 geometry, 4 fall-off
    int32_t fVignetteAmount = 0;
    int32_t fLensType = -1;   // the manual lens, -1 none
    int32_t fLensAperture = 0;
    double fLensDistance = 0;
    int32_t fMoireRemoval = 0;
    int32_t fColorNoiseRadius = 0;
    int32_t fNoiseFilterBias = 0;
    int32_t fHighlightRecovery = 0;
    int32_t fShadowFill = 0;
    int32_t fClarity = 0;
    // The local-contrast gain map of the image, owned; null when the development applies none.
    CClarifyMap* fClarifyMap = nullptr;
    // The dust spots to remove in this development.
    std::vector<CDustPoint> fDustPoints;
    // Bit 0 (1): a dust gain-map tile; bit 1 (2): the adjustments are simple enough that a cached
    // tile of other adjustments may stand in.
    int32_t fFlags = 0;
    sMicroParams fMicro;
};
