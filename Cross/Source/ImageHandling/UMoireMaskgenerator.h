#pragma once
// Moiré suppression inside the correlation demosaic: the settings of one run, chosen by the
// moiré level L (1 mildest .. 5 strongest; 0 or below switches suppression off; the developer
// key "MoireSupp" can ask for more than 5).
#include <cstdint>

class CMosaicImage;
class CTaskQueues;

// The settings of one moiré run; filled by InitMoireParams, owns nothing.
struct sMoireParams {
    double fTotalGain = 1;   // 16-bit samples x gain / 255 give 8-bit luminance
    double fBlackSD = 0;
    double fMaskScale = 0;            // a mean gradient into an 8-bit mask value
    double fMinLargeShare = 0;        // share of large samples in a window with outliers
    double fMinLargeShareClean = 0;   // ... and in one without
    double fRejectFactor = 0;         // outliers lie at or above this multiple of the mean
    double fOutlierRatio = 0;
    double fLowRatio = 0;
    double fNoiseLimit = 0;   // handed to the gradient detector
    double fContrastOffset = 0;
    double fContrastGain = 0;
    double fTextureGain = 0;
    double fLumContrastLimit = 0;
    float fLargeGradient = 0;
    int32_t fMaskThreshold = 0;
    int32_t fChromaThreshold = 0;
    int32_t fLabelThreshold = 0;
    int32_t fLevel = 0;
    int32_t fSearchExtent = 0;   // samples
    int32_t fWindowSize = 0;
    int32_t fGridSize = 0;   // samples per mask cell
    int32_t fBlockSize = 0;
    int32_t fTextureLimit = 0;
    int32_t fValidLeft = 0;
    int32_t fValidTop = 0;
    int32_t fValidRight = 0;
    int32_t fValidBottom = 0;
    CTaskQueues* fQueues = nullptr;
    int32_t fProgressCount = 0;
    int32_t fSaturationLevel = 0;   // largest sample that does not saturate after the gain
    int32_t fDarkDivisor = 0;
    bool fAnalyseTexture = false;
    bool fFilterChroma = false;
    bool fUseSimd = false;
    bool fLabMode = false;             // build the mask through labelled objects
    CMosaicImage* fMosaic = nullptr;   // the white-balanced mosaic, not owned
};

// validOrigin is (left, top), validEnd (right, bottom) of the part the output covers.
void InitMoireParams(sMoireParams* params, CMosaicImage* mosaic, int32_t level, const int32_t validOrigin[2],
                     const int32_t validEnd[2], bool useSimd, double totalGain, double blackSD, CTaskQueues* queues);
// The side of one mask cell: 0 for L <= 0, 2 for 1..4, 4 from 5 on.
int32_t MoireLevelToKernel(int32_t level);
// The per-level settings on their own.
double MoireMinLargeShare(int32_t level);
double MoireMinLargeShareClean(int32_t level);
int32_t MoireLabelThreshold(int32_t level);
int32_t MoireSearchExtent(int32_t level);

class CBayerMoireFilter;
class CBayerStats;
class CGenImage;
class CGridMap;
class CLabelImage;
template <class T>
class CStatistics;

// The moiré mask of the run: one 8-bit cell per fGridSize x fGridSize block of the mosaic, 255
// on regions judged to be moiré and 0 elsewhere (graded 0..255 in the developer mode
// "noMoireLab"). The caller owns it. Null when an image cannot be made or no object was judged
// to be moiré: the image is then demosaiced without moiré handling.
CGenImage* CreateMoireMask(sMoireParams* params);

// The steps of the mask; the images they answer are new and the caller's.
// Block luminance of the mosaic, one 8-bit value per fBlockSize block (which must be even).
CGenImage* CreateLuminanceImage(sMoireParams* params);
// Per block: luminance, green minus red and green minus blue around 128.
CGenImage* CreateLabBlockImage(sMoireParams* params);
// The contrast between two halves of a neighbourhood.
double HalfContrast(const sMoireParams* params, CStatistics<double>& a, CStatistics<double>& b);
// Per block of the colour-difference image: red-difference contrast, luminance texture score,
// blue-difference contrast; with `cross` also the disagreement of the two colour-difference
// structures (a new image into *cross).
CGenImage* AnalyseTexture(sMoireParams* params, const CGenImage* labImage, CGenImage** cross);
// Strengthens the gradient samples of blocks whose colour differences disagree strongly.
void BoostGradient(const sMoireParams* params, CGenImage* gradient, const CGenImage* cross);
// A copy of the gradient without the weak samples of blocks with luminance texture.
CGenImage* SuppressTexturedGradient(const sMoireParams* params, const CGenImage* gradient, const CGenImage* texture);
// The summed mask: per cell the clean mean gradient of the 9 x 9 window around it, x fMaskScale;
// windows whose gradient is a few outliers or too few large samples are cleared.
CGenImage* SumMaskLab(const sMoireParams* params, const CGenImage* gradient);
CGenImage* SumMask(const sMoireParams* params, const CGenImage* gradient);
// Lowers the cells over dark luminance blocks, in place.
void AttenuateDarkMask(const sMoireParams* params, const CGenImage* luminance, CGenImage* mask);
// The summed mask dilated and eroded along the gradient (the "noMoireLab" mode's refinement).
CGenImage* RefineMaskMorphology(const sMoireParams* params, const CGenImage* mask, const CGenImage* gradient);
// Grows the selected objects of labels and answers 255 where a label is set, 0 elsewhere.
CGenImage* DilateObjectsToMask(const sMoireParams* params, const CGenImage* mask, CLabelImage* labels,
                               int32_t labelThreshold, CMosaicImage* mosaic, CBayerStats* stats, int32_t spiralSize,
                               int32_t grid);
// 255 where the label image holds a label, 0 elsewhere, into `result` (a new image when null).
CGenImage* LabelsToMask(const sMoireParams* params, const CLabelImage* labels, CGenImage* result);
// The default mode's object stage on the summed mask: its objects labelled, selected by their
// colour statistics, grown and selected again. The mask of the result, or null (no object kept,
// an image not made, or more objects than the labeller can number, which is logged).
CGenImage* MoireObjectStage(sMoireParams* params, CGenImage* mask);

// The Bayer moiré filter of the run's settings over the mask (the caller deletes it).
CBayerMoireFilter* NewMoireFilter(const sMoireParams* params, CGenImage* mask);
// Runs the Bayer moiré filter over the mask and answers the moiré chroma (the caller's; it
// wraps the grid's cells) or null. Mask cells above 19 whose chroma the filter could not
// measure are cleared, so the demosaic finds a usable chroma under every marked cell.
CGenImage* RunMoireFilter(sMoireParams* params, CGenImage* mask, CGridMap* chromaGrid);
