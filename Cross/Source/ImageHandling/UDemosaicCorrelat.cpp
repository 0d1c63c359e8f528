/*
 * Turns a Bayer mosaic into an RGB image at any quarter turn: the white balance is applied to the
 * mosaic in place, an optional moire stage prepares a mask and chroma grid, interpolation passes
 * fill the colours, and the output gain comes last. The constructor works out the address steps
 * from mosaic sites to RGB samples and records a reason for refusing unusable input, which the
 * entry points check. Those steps, the output image and the direction codes are shared state that
 * the passes read. Edge bands are developed again by pointing that state at a small temporary
 * image for a while and then restoring it.
 */
#include "UDemosaicCorrelat.h"

#include "UDebugManager.h"
#include "UDemosaicCorrelatInternal.h"
#include "UGenImage.h"
#include "UGridMap.h"
#include "UHighlightRecoverer.h"
#include "UMoireMaskgenerator.h"
#include "UMorphology.h"
#include "UMosaicImage.h"
#include "URgbImage.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {
// Two zeroed bytes for each mosaic site. Nothing is thrown here for the object itself; Run checks
// for null and for an invalid image.
CGenImage* NewGradAB(int32_t width, int32_t height)
{
    return new (std::nothrow)
        CGenImage(width, height, 2, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
}

CGridMap* NewMoireGrid(int32_t width, int32_t height, int32_t cell)
{
    // A failed grid is turned into null, which makes RunMoireStage drop the mask and lets the run
    // go on without moire handling.
    try {
        return new CGridMap(width, height, cell, cell, 0, 0, 2, CGenImage::eTypeFloat);
    } catch (...) {
        DebugMessage("CDemosaicCorrelat: no moire grid of %d x %d in cells of %d", width, height, cell);
        return nullptr;
    }
}

// The tuning values that do not depend on the inputs; index 0, 41 to 43 and 45 are set apart.
constexpr double kPassParams[46] = {0.08, 0.17, 0.11,  0.1,   0.049, 0.1,  0.17, 0.25, 0.68, 0.25, 0.2,  2.5,
                                    0.9,  1.1,  0.031, 0.034, 0.25,  0.5,  1.0,  10.0, 2.0,  0.38, 0.19, 0.8,
                                    1.1,  1.8,  0.3,   0.8,   1.5,   0.96, 1.04, 0.2,  0.5,  2.0,  1.0,  1.0,
                                    0.5,  2.0,  0.004, 2.5,   0.15,  0.0,  20.0, 5.0,  0.2,  2.0};
}   // namespace

// Run and RunMoireStage allocate through these two pointers, so another allocator can be put in
// their place without changing either.
CGenImage* (*CDemosaicCorrelat::sNewGradAB)(int32_t width, int32_t height) = &NewGradAB;
CGridMap* (*CDemosaicCorrelat::sNewMoireGrid)(int32_t width, int32_t height, int32_t cell) = &NewMoireGrid;

// Fills the arrays whole, so that an entry no later step sets has a known value; the factors start
// at 1 and so leave a product unchanged.
sGreenCandidates::sGreenCandidates()
{
    std::fill(std::begin(fStraightVariation), std::end(fStraightVariation), -1.0);
    std::fill(std::begin(fStickValue), std::end(fStickValue), -1.0);
    std::fill(std::begin(fStraightCost), std::end(fStraightCost), 10.0);
    std::fill(std::begin(fStickFactors), std::end(fStickFactors), 1.0);
    std::fill(std::begin(fCompanionFactors), std::end(fCompanionFactors), 1.0);
}

CDemosaicCorrelat::CDemosaicCorrelat(int32_t bayerWidth, int32_t bayerHeight, uint16_t* bayer, const CXRect& rgbRect,
                                     int32_t xOffset, double totalGain, double blackSD, int32_t yOffset,
                                     int32_t rotation, int32_t moireLevel, const double* gains, uint16_t* rgb,
                                     int32_t highlightLevel, int32_t clipLevel, CHighlightRecoverer* recoverer,
                                     bool moireSimd, CTaskQueues* queues)
{
    if (moireLevel < 0 || moireLevel > 5) {
        DebugMessage("CDemosaicCorrelat: moire level %d outside 0..5, taken as %d", moireLevel,
                     std::clamp(moireLevel, 0, 5));
        moireLevel = std::clamp(moireLevel, 0, 5);
    }
    std::copy(std::begin(kPassParams), std::end(kPassParams), fPassParams);
    // Levels 0 and 1 give 0.08 and level 2 gives 0.04; from level 3 on the floor of 0.03 holds, as
    // 0.08 / 3 is already below it.
    fPassParams[0] = moireLevel <= 0 ? 0.08 : std::max(0.03, 0.08 / moireLevel);
    fPassParams[41] = blackSD;
    // A noise of 10 gives 5, 40 gives 10, and from 64 upwards the value stays at 16.
    fPassParams[42] = std::min(20.0, std::max(100.0, blackSD));
    fPassParams[43] = std::min(16.0, blackSD < 20 ? 5.0 : blackSD / 4);
    fPassParams[45] = IsDebugKeySet("MaxRidgeContrib") ? GetDebugKeyValue("MaxRidgeContrib") : 2.0;
    fBlackSD = blackSD;

    fBayerWidth = bayerWidth;
    fBayerHeight = bayerHeight;
    fRgbRect = rgbRect;
    fRotation = rotation;
    fRgbWidth = rgbRect.fRight - rgbRect.fLeft;
    fRgbHeight = rgbRect.fBottom - rgbRect.fTop;
    fBayerXStart = xOffset;
    fBayerYStart = yOffset;
    // A refusal does not leave the constructor: the first reason is kept, the object stays
    // destructible, and later checks are skipped so that they do not overwrite it.
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        fRefused = "a rotation other than 0, 90, 180 or 270 degrees";
    else if (fRgbWidth <= 0 || fRgbHeight <= 0)
        fRefused = "an empty RGB rectangle";
    else
        SetGeometry(rotation, fRgbWidth, fRgbHeight);
    // Entries 0 to 4 are one to five rows up and entries 5 to 8 two to five rows down. With a
    // width of 100, entry 1 is -200 and entry 5 is 200. One row down is the width itself and has
    // no entry.
    for (int32_t i = 1; i <= 5; ++i)
        fBayerLineOffsets[i - 1] = -i * bayerWidth;
    for (int32_t i = 2; i <= 5; ++i)
        fBayerLineOffsets[3 + i] = i * bayerWidth;
    // A refused rotation or rectangle passes -1, which stops SetArea from working out a geometry
    // for it.
    SetArea(fRefused ? -1 : rotation, xOffset, yOffset, fRgbWidth, fRgbHeight);

    fMoireFullLevel = 26;
    fMoireLevel = moireLevel;
    fMoireGridSize = MoireLevelToKernel(moireLevel);
    // The pointer is kept and Neutralize reads through it in highlight mode 0, so the caller's
    // array must outlive the run.
    fGains = gains;
    const bool gainsUsable = gains && std::isfinite(gains[0]) && std::isfinite(gains[1]) && std::isfinite(gains[2]) &&
                             std::max({gains[0], gains[1], gains[2]}) > 0;
    fMaxGain = gains ? std::max({gains[0], gains[1], gains[2]}) : 0;
    ftotGain = totalGain;
    // Of the modes ApplyOutputGain knows, the constructor sets 0, 3 or 5.
    fHighlightMode = highlightLevel < 1 ? 0 : (IsDebugKeySet("InterpolHighlight") ? 5 : 3);
    // With highlight handling on, the mosaic is scaled by gains divided by the largest one, so the
    // white balance cannot push a sample over the range. Gains of 2, 1 and 1.5 become 1, 0.5 and
    // 0.75, and the factor of 2 left out goes into the highlight gain.
    fUseNormGains = fHighlightMode != 0;
    fHighlightGain = fHighlightMode != 0 ? ftotGain * fMaxGain : ftotGain;
    fClipLevel = clipLevel < 0 ? 65535 : clipLevel;
    fHighlightParams = recoverer;
    fTaskQueues = queues;
    fMoireOn = moireLevel > 0;
    fRunDeSat = fHighlightMode != 0;
    fMoireSimd = moireSimd;
    fNoMaskErosion = true;
    fDumpCDM = IsDebugKeySet("DumpCDM");

    // The negated comparison also refuses a NaN gain.
    if (!fRefused && !(totalGain > 0.1))
        fRefused = "a total gain of 0.1 or less";
    if (!fRefused && !gainsUsable)
        fRefused = "no usable white-balance gains";
    // The limits compared here were set by SetGeometry, so this test has to follow it. At 90 and
    // 270 degrees they already have width and height exchanged.
    if (!fRefused && (bayerWidth <= 0 || bayerHeight <= 0 || xOffset < 0 || yOffset < 0 || fMaxXBayerRgb > bayerWidth ||
                      fMaxYBayerRgb > bayerHeight))
        fRefused = "an output area outside the mosaic";
    if (!fRefused) {
        // The images are built over the caller's buffers once the input has been accepted. A
        // failed allocation leaves null, which IsRefused reports.
        fBayerImage = new (std::nothrow)
            CMosaicImage(bayerWidth, bayerHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, bayer, -1, 0);
        fRGBImage = new (std::nothrow)
            CRGBImage(fRgbWidth, fRgbHeight, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, rgb, -1);
    }

    for (int32_t c = 0; c < 3; ++c) {
        fChannelClip[c] = recoverer ? recoverer->fClipLimit[c] : fClipLevel;
        fChannelClip2[c] = recoverer ? recoverer->fBoAbs[c] : fClipLevel;
        // Unusable gains give zeros, which avoids dividing by a largest gain of zero.
        fNormGains[c] = gainsUsable ? gains[c] / fMaxGain : 0;
    }
}

// Frees the images, mask, chroma and grid. The recoverer, the task queues and the gains array
// belong to the caller and are not deleted.
CDemosaicCorrelat::~CDemosaicCorrelat()
{
    delete fMoireMask;
    fMoireMask = nullptr;
    delete fMoireChroma;
    fMoireChroma = nullptr;
    delete fBayerImage;
    delete fRGBImage;
    delete fGradAB;
    delete fMoireGrid;
    fMoireGrid = nullptr;
}

// The number of extra pixels a development at this moire level needs around the part that is kept.
// Run compares it with the edge band to decide whether the bands are worth developing. An unknown
// level gets the largest margin.
int32_t CDemosaicCorrelat::GetExtraMargin(int32_t moireLevel)
{
    switch (moireLevel) {
    case 0:
        return 0;
    case 1:
    case 2:
    case 3:
        return 16;
    case 4:
        return 24;
    case 5:
        return 32;
    default:
        DebugMessage("CDemosaicCorrelat::GetExtraMargin: moire level %d outside 0..5", moireLevel);
        return 32;
    }
}

// The address steps of each rotation. A mosaic column step moves the RGB index by the x
// increment; a mosaic row step moves the RGB row by the y increment and the index within the
// row by the xy increment. At 90 degrees the walk runs down the RGB columns from the right: the
// end index lies one whole column step past the last mosaic column, so the row walk reaches it.
void CDemosaicCorrelat::SetGeometry(int32_t rotation, int32_t W, int32_t H)
{
    const int32_t xo = fBayerXStart, yo = fBayerYStart;
    // The step in RGB samples from a pixel to the one that belongs to the next mosaic row. A
    // sample is one channel value, so a pixel is 3 and an output row 3 * W.
    int32_t down = 0;
    switch (rotation) {
    case 0:
        fRgbXIncrement = 3, fRgbXYIncrement = 0, fRgbYIncrement = 1;
        fMaxXBayerRgb = xo + W, fMaxYBayerRgb = yo + H;
        fRgbXStart = 0, fRgbYStart = 0, fRgbXEnd = 3 * W, fRgbYEnd = H;
        down = 3 * W;
        break;
    case 90:
        fRgbXIncrement = 3 * W, fRgbXYIncrement = -3, fRgbYIncrement = 0;
        // After a quarter turn a mosaic row becomes an output column, so the mosaic area is H
        // columns wide and W rows high.
        fMaxXBayerRgb = xo + H, fMaxYBayerRgb = yo + W;
        fRgbXStart = 3 * (W - 1), fRgbYStart = 1, fRgbXEnd = 3 * (W - 1) + 3 * W * H, fRgbYEnd = 0;
        down = -3;
        break;
    case 180:
        fRgbXIncrement = -3, fRgbXYIncrement = 0, fRgbYIncrement = -1;
        fMaxXBayerRgb = xo + W, fMaxYBayerRgb = yo + H;
        fRgbXStart = 3 * (W - 1), fRgbYStart = H - 1, fRgbXEnd = -1, fRgbYEnd = -1;
        down = -3 * W;
        break;
    default:   // 270
        // At 270 degrees mosaic column i goes to output row H - 1 - i and mosaic row j to output
        // column j, so the walk starts at the bottom left.
        fRgbXIncrement = -3 * W, fRgbXYIncrement = 3, fRgbYIncrement = 0;
        fMaxXBayerRgb = xo + H, fMaxYBayerRgb = yo + W;
        fRgbXStart = 0, fRgbYStart = H - 1, fRgbXEnd = -3 * W * H, fRgbYEnd = 0;
        down = 3;
        break;
    }
    fRgbLines1Down[0] = down;
}

// Moves the address state to another output area. DevelopArea relies on a second call with the old
// values restoring it fully. A negative rotation keeps the stored one and its geometry, and
// updates the sizes, starts and line steps.
void CDemosaicCorrelat::SetArea(int32_t rotation, int32_t x, int32_t y, int32_t width, int32_t height)
{
    fRotation = rotation < 0 ? fRotation : rotation;
    fRgbWidth = width;
    fRgbHeight = height;
    fBayerXStart = x;
    fBayerYStart = y;
    if (rotation >= 0)
        SetGeometry(rotation, width, height);
    // Entry 0 is one mosaic row down, entries 1 to 5 are one to five rows up, and entries 6 to 9
    // two to five rows down. They derive from entry 0, so SetGeometry must have run first.
    const int32_t g = fRgbLines1Down[0];
    for (int32_t i = 1; i <= 5; ++i)
        fRgbLines1Down[i] = -i * g;
    for (int32_t i = 2; i <= 5; ++i)
        fRgbLines1Down[4 + i] = i * g;
    fRgb1Left = -fRgbXIncrement;
    fRgb1Right = fRgbXIncrement;
}

// At 90 degrees the RGB row stays 1 while the xy offset walks left by one pixel per mosaic row;
// the extra pixel step puts mosaic row j into RGB column W - 1 - j, a true quarter turn.
int32_t CDemosaicCorrelat::XYOffsetAt(int32_t margin) const
{
    if (fRgbXYIncrement == 0)
        return 0;
    // With W = 4 at 90 degrees, row 0 gives -3 * 3 - 3 = -12, which cancels the start at RGB row 1
    // (12 samples); the start index 9 then names column 3, the rightmost. Each further mosaic row
    // takes off 3.
    return fRgbXYIncrement * (fRgbXStart / 3 + margin) + (fRotation == 90 ? -3 : 0);
}

// Gives the mosaic rows a pass may walk and the matching RGB start, end and offset. The first
// mosaic row is the return value.
int32_t CDemosaicCorrelat::GetBayerRowRange(int32_t margin, int32_t rgbMargin, int32_t& endRow, int32_t& firstRgbRow,
                                            int32_t& rgbRowEnd, int32_t& xyOffset) const
{
    int32_t e = margin;
    // The margin is dropped when the mosaic has enough rows before the area and the RGB start
    // leaves room as well. At rotation 0 the RGB start is 0, so a positive rgbMargin keeps the
    // margin.
    if (fBayerYStart >= margin && (fRotation == 180 ? fRgbYStart <= fRgbHeight - rgbMargin : fRgbYStart >= rgbMargin))
        e = 0;
    endRow = fMaxYBayerRgb - e - (fRotation == 270 ? 5 : 0);
    firstRgbRow = fRgbYStart + fRgbYIncrement * e;
    // The margin is taken from both ends in the direction of the walk. At rotation 0 with a height
    // of 100 and a margin of 6, RGB rows 6 to 93 remain.
    rgbRowEnd = fRgbYEnd - fRgbYIncrement * e;
    xyOffset = XYOffsetAt(e);
    return fBayerYStart + e;
}

// Gives the column limits of a pass split by parity, since a Bayer row alternates two colours.
// With an even margin the return value is the first even column and firstOtherColumn the first odd
// one.
int32_t CDemosaicCorrelat::GetBayerColumnRange(int32_t margin, int32_t& firstOtherColumn, int32_t& endColumn,
                                               int32_t& lastColumn, int32_t& firstRgbIndex, int32_t& rgbEndIndex,
                                               int32_t& rgbEndIndexPlusOne) const
{
    const int32_t xo = fBayerXStart;
    const int32_t m = (xo >= margin && fRgbXStart >= 3 * margin) ? 0 : margin;
    // A start of 4 with a margin of 6 gives 11 here and returns 10; a start of 5 gives 11 and
    // returns 12. firstRgbIndex belongs to the start plus the margin, so for an odd start it goes
    // with this column.
    firstOtherColumn = xo + m + 1 - (xo & 1);
    endColumn = fMaxXBayerRgb - m;
    lastColumn = endColumn - 1;
    firstRgbIndex = fRgbXStart + fRgbXIncrement * m;
    rgbEndIndex = fRgbXEnd - fRgbXIncrement * m;
    rgbEndIndexPlusOne = rgbEndIndex + fRgbXIncrement;
    return xo + m + (xo & 1);
}

// The part of the mosaic the moire stage works on, as a new rectangle the caller must delete, or
// null if there is no memory. It starts as the whole mosaic and loses what lies outside a negative
// left or top.
CXRect* CDemosaicCorrelat::GetMoireWindow(const CXRect& rgbRect, int32_t bayerWidth, int32_t bayerHeight,
                                          int32_t rotation)
{
    auto* window = new (std::nothrow) CXRect(0, 0, bayerWidth, bayerHeight);
    if (!window)
        return nullptr;
    // Positive values become 0 and change nothing. At rotation 0 a left of -16 moves the window's
    // left to 16; the other rotations trim the side to which that edge is turned.
    const int32_t L = std::min(rgbRect.fLeft, 0), T = std::min(rgbRect.fTop, 0);
    switch (rotation) {
    case 0:
        window->fLeft = -L, window->fTop = -T;
        break;
    case 90:
        window->fBottom = bayerHeight + L, window->fRight = bayerWidth + T;
        break;
    case 180:
        window->fRight = bayerWidth + L, window->fBottom = bayerHeight + T;
        break;
    case 270:
        window->fTop = -L, window->fLeft = -T;
        break;
    default:
        break;
    }
    return window;
}

// Logs why the object cannot run and returns true. The recorded reason is tested first, because a
// refused object has no images and would otherwise be reported as short of memory.
bool CDemosaicCorrelat::IsRefused(const char* caller) const
{
    if (fRefused) {
        DebugMessage("CDemosaicCorrelat::%s() refused: %s", caller, fRefused);
        return true;
    }
    if (!fBayerImage || !fBayerImage->fBuffer || fBayerImage->fWidth <= 0 || fBayerImage->fHeight <= 0) {
        DebugMessage("CDemosaicCorrelat::%s() BayerImage invalid - not enough memory ?", caller);
        return true;
    }
    if (!fRGBImage || !fRGBImage->fBuffer || fRGBImage->fWidth <= 0 || fRGBImage->fHeight <= 0) {
        DebugMessage("CDemosaicCorrelat::%s() RGBImage invalid - not enough memory ?", caller);
        return true;
    }
    return false;
}

bool CDemosaicCorrelat::Run()
{
    if (IsRefused("Run"))
        return false;
    if (!Neutralize())
        return false;
    if (fMoireOn)
        RunMoireStage();
    // This pass runs before the direction codes are allocated, so it cannot count on them here.
    if (!NoGradientPass())
        return false;

    assert(fGradAB == nullptr);
    fGradAB = sNewGradAB(fBayerWidth, fBayerHeight);
    if (!fGradAB || !fGradAB->IsValid()) {
        DebugMessage("CDemosaicCorrelat::Run() no memory for the direction codes (%d x %d)", fBayerWidth, fBayerHeight);
        delete fGradAB;
        fGradAB = nullptr;
        return false;
    }
    // The passes build on one another and run in this order; the first that fails skips the rest.
    // The codes are freed on each way out, as the assertion above expects none at the next run.
    if (!GreenAtRed_Pass() || !BlueAtRedGreen_Pass() || !RedBlueatGreenPass()) {
        delete fGradAB;
        fGradAB = nullptr;
        return false;
    }
    // A failed desaturation makes the return value false but does not stop the run: edges and gain
    // are still applied.
    bool result = true;
    if (fRunDeSat)
        result = DeSatHighCromagradConfigPass();
    // The simple means go in before the bands are developed, so a band that cannot be developed
    // still holds usable colour.
    FillUnwalkedEdges();
    // A development grows its area by GetExtraMargin and keeps the inside; where that margin
    // covers the band (moire levels 1 to 5) the band is never kept and is left as it is.
    if (GetExtraMargin(fMoireLevel) < kEdgeBand && !DevelopEdgeBands(fRunDeSat && result)) {
        delete fGradAB;
        fGradAB = nullptr;
        return false;
    }
    // The gain has to wait for the bands, which are developed from the mosaic before output gain.
    // Applied earlier, it would be missing from them.
    ApplyOutputGain();
    delete fGradAB;
    fGradAB = nullptr;
    if (fDumpCDM)
        fRGBImage->DumpRaw("DemosaicCorrelat");
    return result;
}

// The moire mask and chroma grid that the passes read. A stage that produces no mask, or no
// chroma for its mask, leaves the run without moire handling.
void CDemosaicCorrelat::RunMoireStage()
{
    CXRect* window = GetMoireWindow(fRgbRect, fBayerWidth, fBayerHeight, fRotation);
    if (!window)
        return;
    // The corners are copied out before the rectangle is deleted, and the parameters take these
    // arrays.
    const int32_t origin[2] = {window->fLeft, window->fTop}, end[2] = {window->fRight, window->fBottom};
    delete window;
    sMoireParams params;
    InitMoireParams(&params, fBayerImage, fMoireLevel, origin, end, fMoireSimd, ftotGain, fBlackSD, fTaskQueues);

    delete fMoireMask;
    fMoireMask = CreateMoireMask(&params);
    if (fMoireMask) {
        delete fMoireGrid;
        fMoireGrid = sNewMoireGrid(fBayerWidth, fBayerHeight, fMoireGridSize);
        delete fMoireChroma;
        // Without a grid there is no chroma, and the mask is then dropped at the end of the stage.
        fMoireChroma = fMoireGrid ? RunMoireFilter(&params, fMoireMask, fMoireGrid) : nullptr;
        if (!fNoMaskErosion && !IsDebugKeySet("noMoireLab")) {
            sMorphParams morphology;
            InitMorphologyParams(&morphology, 0);
            const bool four = fMoireLevel == 4;
            if (CGenImage* eroded = ErodeMoreThr(fMoireMask, four ? 2 : 1, 255, 4, four ? 19 : 23)) {
                delete fMoireMask;
                fMoireMask = eroded;
            }
        }
    }
    if (!fMoireChroma && fMoireMask) {
        delete fMoireMask;
        fMoireMask = nullptr;
    }
}

// Multiplies each mosaic sample by its colour's gain, in place, so a second call would apply the
// gains twice. An abort returns false with the rows above the stopping point already scaled.
bool CDemosaicCorrelat::Neutralize()
{
    const double* gains = fUseNormGains ? fNormGains : fGains;
    const int32_t W = fBayerWidth;
    auto* samples = static_cast<uint16_t*>(fBayerImage->fBuffer);
    for (int32_t y = 0; y < fBayerHeight; y += 2) {
        for (int32_t row = y; row < std::min(y + 2, fBayerHeight); ++row) {
            uint16_t* line = samples + int64_t(row) * W;
            // Even rows alternate red and green, odd rows green and blue, counted from the first
            // site of the whole mosaic and not of the output area.
            const double even = (row & 1) ? gains[1] : gains[0], odd = (row & 1) ? gains[2] : gains[1];
            for (int32_t x = 0; x + 1 < W; x += 2) {
                line[x] = correlat::Clamp16(line[x] * even);
                line[x + 1] = correlat::Clamp16(line[x + 1] * odd);
            }
            // The last column of an odd width has an even index and no partner in the loop above,
            // so it takes the even gain.
            if (W & 1)
                line[W - 1] = correlat::Clamp16(line[W - 1] * even);
        }
        // The outer loop goes by two rows, so y is even and meets each multiple of 2048. Abort and
        // progress are handled that often, starting with the first pair.
        if (y % 2048 == 0 && fTaskQueues) {
            if (fTaskQueues->IsAborted())
                return false;
            fTaskQueues->ReportProgress(++fProgressCount);
        }
    }
    if (fDumpCDM)
        fBayerImage->DumpRaw("Neutralized");
    return true;
}

bool CDemosaicCorrelat::ApplyOutputGain()
{
    int32_t boxes[4][3];
    ComputeColourBoxes(boxes);
    switch (fHighlightMode) {
    case 0:
    case 1: {
        // Mode 0 had its full white-balance gains in Neutralize, so the total gain alone is left
        // to apply.
        auto* samples = static_cast<uint16_t*>(fRGBImage->fBuffer);
        const int64_t count = int64_t(fRgbWidth) * fRgbHeight * 3;
        for (int64_t i = 0; i < count; ++i)
            samples[i] = correlat::Clamp16(samples[i] * ftotGain);
        break;
    }
    case 2:
    case 3:
        // The highlight modes hand over an image balanced with gains of at most 1 and leave the
        // final scaling to the recovery.
        RecoverHighlight(65535.0);
        break;
    case 4:
    case 5:
        RecoverHighlight(boxes, 65535.0);
        break;
    default:
        break;
    }
    return true;
}

// Walks the mosaic from row and column 0 into the RGB image with the rotation's steps. The walk
// stays inside the output area's size, so offsets other than 0 cannot take it past the image.
bool CDemosaicCorrelat::ShowMosaic(bool grey)
{
    if (IsRefused("ShowMosaic"))
        return false;
    // This scales the mosaic in place just as Run does, so one object should serve for one of the
    // two calls.
    if (!Neutralize())
        return false;
    const auto* mosaic = static_cast<const uint16_t*>(fBayerImage->fBuffer);
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    const int32_t rowSamples = 3 * fRgbWidth;
    const int32_t rows = fMaxYBayerRgb - fBayerYStart, columns = fMaxXBayerRgb - fBayerXStart;
    int32_t rgbRow = fRgbYStart, xy = XYOffsetAt(0);
    // Both loops stop at the mosaic limit or at the RGB end mark, whichever comes first.
    for (int32_t y = 0; y < rows && rgbRow != fRgbYEnd; ++y) {
        const uint16_t* line = mosaic + int64_t(y) * fBayerWidth;
        uint16_t* out = rgb + int64_t(rgbRow) * rowSamples + xy;
        int32_t index = fRgbXStart;
        for (int32_t x = 0; x < columns && index != fRgbXEnd; ++x, index += fRgbXIncrement) {
            // The parities add up to the channel: 0 for red at even row and column, 1 for both
            // kinds of green, 2 for blue at odd row and column.
            const int32_t channel = (y & 1) + (x & 1);
            const uint16_t v = line[x];
            uint16_t* pixel = out + index;
            pixel[0] = pixel[1] = pixel[2] = grey ? v : 0;
            pixel[channel] = v;
        }
        rgbRow += fRgbYIncrement;
        xy += fRgbXYIncrement;
    }
    ApplyOutputGain();
    return true;
}

// Gives the pixels near the output edges the plain mean of each colour in the 3 by 3 sites around
// them. The inside, six sites from the left and top and somewhat less regular at the far ends, is
// skipped.
void CDemosaicCorrelat::FillUnwalkedEdges()
{
    int32_t endRow = 0, R = 0, REnd = 0, D = 0;
    const int32_t top = GetBayerRowRange(6, 6, endRow, R, REnd, D);
    const int32_t bottom = std::min(endRow, fMaxYBayerRgb) - 1;
    const int32_t left = fBayerXStart + 6, right = fMaxXBayerRgb - 8;
    if (top > bottom || left > right)
        return;
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    const int64_t rowSamples = 3 * int64_t(fRgbWidth), samples = rowSamples * fRgbHeight;
    // The first sample of the pixel of mosaic site (y, x), or -1 outside the image.
    const auto at = [&](int32_t y, int32_t x) -> int64_t {
        const int32_t j = y - fBayerYStart;
        // This is the index the row and column walks reach step by step, written in closed form so
        // that edge sites can be addressed singly at any rotation.
        const int64_t i = (int64_t(fRgbYStart) + int64_t(j) * fRgbYIncrement) * rowSamples + XYOffsetAt(j) +
                          fRgbXStart + int64_t(x - fBayerXStart) * fRgbXIncrement;
        return i >= 0 && i + 3 <= samples ? i : -1;
    };
    const auto* mosaic = static_cast<const uint16_t*>(fBayerImage->fBuffer);
    for (int32_t y = fBayerYStart; y < fMaxYBayerRgb; ++y) {
        const bool rowInside = y >= top && y <= bottom;
        for (int32_t x = fBayerXStart; x < fMaxXBayerRgb; ++x) {
            if (rowInside && x >= left && x <= right)
                continue;
            const int64_t to = at(y, x);
            if (to < 0)
                continue;
            double sum[3] = {0, 0, 0};
            int32_t count[3] = {0, 0, 0};
            // The neighbourhood is cut at the mosaic, not at the output area, so real samples
            // beyond the area take part. A red site keeps its own red and averages four greens and
            // four blues; a green site averages itself with its four diagonal greens.
            for (int32_t v = std::max(y - 1, 0); v <= std::min(y + 1, fBayerHeight - 1); ++v)
                for (int32_t u = std::max(x - 1, 0); u <= std::min(x + 1, fBayerWidth - 1); ++u) {
                    const int32_t c = (v & 1) + (u & 1);
                    sum[c] += mosaic[int64_t(v) * fBayerWidth + u];
                    ++count[c];
                }
            for (int32_t c = 0; c < 3; ++c)
                rgb[to + c] = correlat::Clamp16(count[c] ? sum[c] / count[c] : 0);
        }
    }
}

// Develops a band along each side again, this time with the mosaic beyond that side in view. It
// returns false when a pass fails; a band skipped for size or memory is no failure.
bool CDemosaicCorrelat::DevelopEdgeBands(bool desaturate)
{
    const int32_t x0 = fBayerXStart, y0 = fBayerYStart, x1 = fMaxXBayerRgb, y1 = fMaxYBayerRgb, b = kEdgeBand;
    // Top and bottom bands whole, left and right between them; a side with no mosaic beyond it
    // would only give its band again.
    struct sBand {
        bool fBeyond;
        int32_t fX0, fY0, fX1, fY1;
    };
    // The corners belong to the top and bottom bands. The minimum and maximum keep a band inside
    // an output area thinner than the band.
    const sBand bands[4] = {{y0 > 0, x0, y0, x1, std::min(y1, y0 + b)},
                            {y1 < fBayerHeight, x0, std::max(y0, y1 - b), x1, y1},
                            {x0 > 0, x0, y0 + b, std::min(x1, x0 + b), y1 - b},
                            {x1 < fBayerWidth, std::max(x0, x1 - b), y0 + b, x1, y1 - b}};
    // The area of a band reaches the band's depth again on every side, where the mosaic has it.
    const int32_t reach = b;
    for (const sBand& band : bands) {
        if (!band.fBeyond || band.fX0 >= band.fX1 || band.fY0 >= band.fY1)
            continue;
        // For the top band the area runs from one band depth above the output to two depths into
        // it, cut at the mosaic. The last four coordinates name the part to be copied.
        if (!DevelopArea(std::max(0, band.fX0 - reach), std::max(0, band.fY0 - reach),
                         std::min(fBayerWidth, band.fX1 + reach), std::min(fBayerHeight, band.fY1 + reach), band.fX0,
                         band.fY0, band.fX1, band.fY1, desaturate))
            return false;
    }
    return true;
}

// Runs the passes on mosaic area x0, y0 to x1, y1 into a temporary upright image and copies the
// band bx0, by0 to bx1, by1 to its place in the output. If the area is too small or memory is
// short it returns true and the band keeps its earlier values.
bool CDemosaicCorrelat::DevelopArea(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t bx0, int32_t by0,
                                    int32_t bx1, int32_t by1, bool desaturate)
{
    const int32_t width = x1 - x0, height = y1 - y0;
    if (width < 2 * kEdgeBand || height < 2 * kEdgeBand)   // too small to have an inside of its own
        return true;
    std::unique_ptr<uint16_t[]> samples(new (std::nothrow) uint16_t[size_t(width) * height * 3]());
    auto* area = samples
                     ? new (std::nothrow)
                           CRGBImage(width, height, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.get(), -1)
                     : nullptr;
    if (!area || !area->fBuffer) {
        DebugMessage("CDemosaicCorrelat: no memory for an edge area of %d x %d pixels; its band keeps one-sided means",
                     width, height);
        delete area;
        return true;
    }
    // The direction codes start as a fresh run's around the area.
    if (fGradAB) {
        // The earlier passes left codes at these sites. They are cleared with a border of eight
        // sites, cut at the mosaic, so that the area's passes start from zeros.
        const int32_t from = std::max(0, y0 - 8), to = std::min(fBayerHeight, y1 + 8);
        const int32_t left = std::max(0, x0 - 8), right = std::min(fBayerWidth, x1 + 8);
        const int32_t bytes = fGradAB->fChannels * int32_t(fGradAB->fElemsize);
        for (int32_t y = from; y < to; ++y)
            std::memset(static_cast<uint8_t*>(fGradAB->fBuffer) + int64_t(y) * fGradAB->fRowBytes +
                            int64_t(left) * bytes,
                        0, size_t(right - left) * bytes);
    }
    // The members are saved because the passes take their target and addresses from them and not
    // from arguments.
    const int32_t rotation = fRotation, X = fBayerXStart, Y = fBayerYStart, W = fRgbWidth, H = fRgbHeight;
    CRGBImage* output = fRGBImage;
    fRGBImage = area;
    // Rotation 0 makes the temporary image follow the mosaic's orientation, so the copy below can
    // address it by y - y0 and x - x0.
    SetArea(0, x0, y0, width, height);
    bool ok = NoGradientPass() && GreenAtRed_Pass() && BlueAtRedGreen_Pass() && RedBlueatGreenPass();
    if (ok) {
        // The result is not checked here, so a failed desaturation does not reject the band.
        if (desaturate)
            DeSatHighCromagradConfigPass();
        FillUnwalkedEdges();
    }
    // State and output pointer are restored before the failure test, so both ways out leave the
    // object on its real image and not on the one about to be deleted.
    SetArea(rotation, X, Y, W, H);
    fRGBImage = output;
    delete area;
    if (!ok)
        return false;
    const int64_t rowSamples = 3 * int64_t(fRgbWidth);
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    for (int32_t y = by0; y < by1; ++y) {
        // From here on the members describe the full output again, and the index is formed as in
        // FillUnwalkedEdges, which turns the upright band to the output's rotation.
        const int32_t j = y - fBayerYStart;
        const int64_t row =
            (int64_t(fRgbYStart) + int64_t(j) * fRgbYIncrement) * rowSamples + XYOffsetAt(j) + fRgbXStart;
        for (int32_t x = bx0; x < bx1; ++x) {
            const int64_t to = row + int64_t(x - fBayerXStart) * fRgbXIncrement;
            assert(to >= 0 && to + 3 <= rowSamples * fRgbHeight);
            std::copy_n(&samples[(size_t(y - y0) * width + (x - x0)) * 3], 3, rgb + to);
        }
    }
    return true;
}
