#pragma once
// The plain record that tells the development how to develop a rectangle of a raw image: the
// rectangle, white balance, exposure and gradation, colour, noise, moiré and lens values, dust
// points, highlight recovery, shadow fill and clarity with its map, the capture's levels and a
// custom-white processor. The export fills one per rendering, the capture flow keeps one per
// preview and copies it into every crop job.
//
// The record owns its custom white, its clarity map and the compact custom-white data of its
// sharpening record: a copy gets copies of all three (and of the dust points with their gain
// maps), so a copy handed to another thread shares nothing with its source.
#include "UFileReference.h"
#include "UGeometry.h"
#include "UMatrix3x3.h"

#include <cstdint>
#include <vector>

class CClarifyMap;
class CCustomWhite;
class CDustPoint;
struct sCwSmlData;

// The radial sharpening of the line path and the compact custom-white data, embedded in the
// processing parameters. All zero after construction.
struct sMicroParams {
    sMicroParams();
    // Copies the values and makes its own copy of the compact custom-white data.
    sMicroParams(const sMicroParams& other);
    sMicroParams& operator=(const sMicroParams&) = delete;
    virtual ~sMicroParams();

    // The centre of radial sharpening in image pixels (0: none); the squared distance of the
    // centre from the origin is the radius squared at which the corner amount is reached.
    int32_t fCentreX = 0;
    int32_t fCentreY = 0;
    // The developed rectangle's left and top edge relative to the centre.
    int32_t fOffsetX = 0;
    int32_t fOffsetY = 0;
    // Extra sharpening reached at the radius, added in proportion to the squared distance.
    int32_t fCornerAmount = 0;
    int32_t fAmountDelta = 0;   // added to the setting's sharpening amount
    // Replaces the sharpener's colour factor (the filter's chrominance radius): a positive value
    // sharpens the three channels, otherwise the luminance.
    double fColorFactor = 0;
    // The crop server's fine rotation in degrees and its horizontal mirror.
    double fFineRotation = 0;
    bool fMirror = false;
    int32_t fSpare = 0;   // copied with the record; nothing sets it
    // The four seam crops of a segmented sensor, owned; null when none.
    sCwSmlData* fCustomWhiteData = nullptr;
};

struct sProcessParams {
    // What a record is developed for (fPurpose).
    static constexpr int32_t kPurposeOther = 0;         // an export, or a record of no preview
    static constexpr int32_t kPurposePreviewTile = 1;   // a preview tile of the current or previewed file
    static constexpr int32_t kPurposeGainMapTile = 2;   // a tile of a dust point's gain map

    // Every number 0 except the film curve (2) and the lens type (-1); nothing owned, no dust.
    sProcessParams();
    // Copies every field; the custom white, the clarity map, the dust points and the compact
    // custom-white data are copied into objects of the copy's own.
    sProcessParams(const sProcessParams& other);
    sProcessParams& operator=(const sProcessParams&) = delete;
    virtual ~sProcessParams();

    // The raw file the record belongs to; the export leaves it empty.
    CFileSpec fFileSpec;
    // The pixel rectangle to develop, right and bottom exclusive.
    CXRect fRect;
    // Red, green and blue white-balance gains and the linear exposure factor.
    Matrix3x1 fWhiteGains{0, 0, 0};
    double fExposure = 0;
    // A pair the capture flow's previews use and clear before each use; it counts only with its
    // flag set.
    bool fWorkflowPairSet = false;
    double fWorkflowPair[2] = {0, 0};
    bool fSpareFlag = false;   // copied with the record; nothing sets it
    // The flat-field processor of this development, owned; null when none applies.
    CCustomWhite* fCustomWhite = nullptr;
    int32_t fColorModel = 0;   // the raw colour correction's mode
    int32_t fFilmCurve = 2;    // the gradation curve
    int32_t fWorkingSpace = 0;
    int32_t fLensCorrection = 0;   // bits: 1 lateral chromatic aberration, 2 geometry, 4 fall-off
    int32_t fVignetteAmount = 0;
    int32_t fLensType = -1;   // the manual lens, -1 none
    int32_t fLensAperture = 0;
    double fLensDistance = 0;
    int32_t fMoireRemoval = 0;
    int32_t fColorNoiseRadius = 0;
    int32_t fNoiseFilterBias = 0;
    double fBlackNoise = 0;   // standard deviation of the capture's black level
    int32_t fSpare32[2] = {0, 0};
    double fIntegrationMs = 0;
    double fIsoGain = 0;
    double fAnalogGain = 0;
    // Copied with the record; nothing sets them.
    int64_t fSpare64[2] = {0, 0};
    bool fSpareFlags[2] = {false, false};
    // kPurposePreviewTile, kPurposeGainMapTile or kPurposeOther; the capture flow sets it, the
    // export leaves it. It tells nothing about the pixels, so the tile cache's key leaves it out.
    int32_t fPurpose = kPurposeOther;
    int32_t fSpareValues[2] = {0, 0};
    int32_t fHighlightRecovery = 0;
    int32_t fShadowFill = 0;
    int32_t fClarity = 0;
    // The local-contrast gain map of the image, owned; null when the development applies none.
    CClarifyMap* fClarifyMap = nullptr;
    bool fClarifyFlag = false;   // copied with the record; nothing sets it
    // The dust spots to remove in this development.
    std::vector<CDustPoint> fDustPoints;
    // The zoom of the rendering in percent; the export sets it before the development reads it.
    double fZoom = 0;
    // Bit 0 (1): a dust gain-map tile; bit 1 (2): the adjustments are simple enough that a cached
    // tile of other adjustments may stand in.
    int32_t fFlags = 0;
    sMicroParams fMicro;
};
