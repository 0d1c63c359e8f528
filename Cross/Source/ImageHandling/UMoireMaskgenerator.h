#pragma once
// Moiré suppression inside the correlation demosaic: the settings of one run, chosen by the
// moiré level L (1 mildest .. 5 strongest; 0 or below switches suppression off; the developer
// key "MoireSupp" can ask for more than 5).
#include <cstdint>

class CMosaicImage;
class CTaskQueues;

// The settings of one moiré run; filled by InitMoireParams, owns nothing.
struct sMoireParams {
    double fTotalGain = 1;               // 16-bit samples x gain / 255 give 8-bit luminance
    double fBlackSD = 0;
    double fMaskScale = 0;               // a mean gradient into an 8-bit mask value
    double fMinLargeShare = 0;           // share of large samples in a window with outliers
    double fMinLargeShareClean = 0;      // ... and in one without
    double fRejectFactor = 0;            // outliers lie at or above this multiple of the mean
    double fOutlierRatio = 0;
    double fLowRatio = 0;
    double fNoiseLimit = 0;              // handed to the gradient detector
    double fContrastOffset = 0;
    double fContrastGain = 0;
    double fTextureGain = 0;
    double fLumContrastLimit = 0;
    float fLargeGradient = 0;
    int32_t fMaskThreshold = 0;
    int32_t fChromaThreshold = 0;
    int32_t fLabelThreshold = 0;
    int32_t fLevel = 0;
    int32_t fSearchExtent = 0;           // samples
    int32_t fWindowSize = 0;
    int32_t fGridSize = 0;               // samples per mask cell
    int32_t fBlockSize = 0;
    int32_t fTextureLimit = 0;
    int32_t fValidLeft = 0;
    int32_t fValidTop = 0;
    int32_t fValidRight = 0;
    int32_t fValidBottom = 0;
    CTaskQueues* fQueues = nullptr;
    int32_t fProgressCount = 0;
    int32_t fSaturationLevel = 0;        // largest sample that does not saturate after the gain
    int32_t fDarkDivisor = 0;
    bool fAnalyseTexture = false;
    bool fFilterChroma = false;
    bool fUseSimd = false;
    bool fLabMode = false;               // build the mask through labelled objects
    CMosaicImage* fMosaic = nullptr;     // the white-balanced mosaic, not owned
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
