#pragma once
// The TF raw denoiser: removes noise from a 16-bit Bayer mosaic in place, before demosaicing.
// All of its state lives in one record that the caller owns and passes to every operation; the
// engine knows nothing of colours and treats the four positions of the 2 x 2 cell as four
// channels.
//
// A run rewrites each pair of mosaic rows 2i, 2i + 1 in place as one row of quads (row 2i
// column 2x, row 2i column 2x + 1, row 2i + 1 column 2x, row 2i + 1 column 2x + 1), so that a
// same-channel neighbour is the same sample of an adjacent quad; clamps isolated outliers in
// dark areas (the min-max stage); and restores the rows. The edge map and the adaptive filter
// of the full run are not built yet: a full run does the min-max stage only and says so once.
#include <cstdint>

// Progress: the fraction of the run done; a true answer asks the run to stop.
typedef bool (*tTfRawDeNoiserProgress)(double fraction);

struct sTfGaussBlur;

struct alignas(16) sTfRawDeNoiser {
    // Zero, 1.0, the absolute-value mask, edge factor, flat factor, blend width, mix factor,
    // edge retain fraction: four lanes each.
    float fVectorConstants[8][4];
    float fLowMean[4], fMean[4], fHighMean[4];
    float fJointLow[4], fJointMean[4], fJointHigh[4];
    double fPreBlurSigma;
    double fEdgeSigma;
    double fRetainCurve[7];
    double fThresholdCurve[7];
    double fMinMaxThreshold;
    tTfRawDeNoiserProgress fProgress;
    int32_t fHotCount;
    uint16_t* fData;
    int32_t fHalfWidth;
    int32_t fHalfHeight;
    float fStrength;
    float fJointMix;
    int32_t fFlatRadius;
    float fFlatThreshold;
    float fFlatFactor;
    int32_t fEdgeRadius;
    float fEdgeThreshold;
    float fEdgeFactor;
    float fEdgePercent;
    int32_t fDilationSteps;
    float fEdgeRetain;
    float fBlendWidth;
    uint16_t* fRowTemp;
    uint16_t* fMinMaxRows;
    uint8_t* fLabels;
    uint16_t* fEdgeRows;
    uint16_t* fHalfRows;
    sTfGaussBlur* fBlur;
    int32_t fRowsLoaded, fRowsDelivered;
    uint16_t* fQuarter;
    int32_t fBorder;
    int32_t fWindow;
    int32_t fQuarterWidth, fQuarterHeight;
    float* fRetainTable;
    float* fThresholdTable;
    float fMixFactor;
    int32_t fRadiusByLabel[34];
    float fThresholdByLabel[34];
    bool fRetainCurveOn, fThresholdCurveOn;
    bool fUseVector;
    bool fShowMask;
};

// Results.
constexpr int32_t kTfRawDeNoiserOK = 0;
constexpr int32_t kTfRawDeNoiserBadArguments = 2;
constexpr int32_t kTfRawDeNoiserStopped = 6;

// Prepares a new record: no buffers, no hot samples counted; tuning fields untouched.
void TfRawDeNoiserInit(sTfRawDeNoiser* context);
// Frees whatever work buffers the record holds; safe to call repeatedly.
void TfRawDeNoiserFree(sTfRawDeNoiser* context);
// The tuning of preset 0, 1 or 2; any other preset sets nothing.
void TfRawDeNoiserSetPreset(sTfRawDeNoiser* context, int32_t preset);
// The min-max threshold from the black standard deviation in 16-bit sample units.
void TfRawDeNoiserSetBlackSD(sTfRawDeNoiser* context, double blackSD);

// Denoises width x height samples in place. 2 without touching the data when there is none, a
// size is odd or below 6, or the strength lies outside 0 to 100; 6 when the progress callback
// asked to stop (the rows restored). rowStride: samples per row of the buffer, when wider than
// width (0: width).
int32_t TfRawDeNoiserRun(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                         tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD,
                         bool useVector, int32_t rowStride = 0);
// The min-max stage alone; odd sizes are accepted (the last column or row stays as it is) and
// only switch the vector form off. fHotCount then counts the replaced samples.
int32_t TfRawDeNoiserMinMaxOnly(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                                tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD,
                                bool useVector, int32_t rowStride = 0);
// The border in mosaic samples that a caller adds around a rectangle so that the denoised
// interior does not depend on where the data were cut (applies the preset to the record).
int32_t TfRawDeNoiserMarginSize(sTfRawDeNoiser* context, int32_t preset);
// The margin in quads of explicit radii and sigmas, without the dilation term.
int32_t TfRawDeNoiserMarginFromParams(sTfRawDeNoiser* context, int32_t flatRadius, int32_t edgeRadius,
                                      double preBlurSigma, double edgeSigma);

// Steps of a run, for callers that hold the quad layout themselves.
void TfRawDeNoiserDeinterleave(sTfRawDeNoiser* context);
void TfRawDeNoiserInterleave(sTfRawDeNoiser* context);
int32_t TfRawDeNoiserMinMax(sTfRawDeNoiser* context);
void TfRawDeNoiserReleaseBuffers(sTfRawDeNoiser* context);
