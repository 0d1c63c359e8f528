#pragma once
// The TF raw denoiser: removes noise from a 16-bit Bayer mosaic in place, before demosaicing.
// All of its state lives in one record that the caller owns and passes to every operation; the
// engine knows nothing of colours and treats the four positions of the 2 x 2 cell as four
// channels.
//
// A run rewrites each pair of mosaic rows 2i, 2i + 1 in place as one row of quads (row 2i
// column 2x, row 2i column 2x + 1, row 2i + 1 column 2x, row 2i + 1 column 2x + 1), so that a
// same-channel neighbour is the same sample of an adjacent quad; clamps isolated outliers in
// dark areas (the min-max stage); marks edges and labels every sample near one with its distance
// from it (the edge map); builds a padded quarter-resolution statistics image; replaces every
// sample by an estimate from a window that is large in flat areas and small at edges (the
// adaptive filter); and restores the rows.
#include <cstddef>
#include <cstdint>

// Progress: the fraction of the run done; a true answer asks the run to stop.
typedef bool (*tTfRawDeNoiserProgress)(double fraction);

// The separable integer Gaussian blur of the quad image, handing out blurred quad rows in order.
struct sTfGaussBlur {
    uint32_t fQuads;
    uint32_t fRows;
    bool fUseVector;
    tTfRawDeNoiserProgress fProgress;
    double fProgressStart, fProgressEnd;
    bool fBlurOn;
    uint32_t fLoaded, fDelivered;
    uint16_t* fImage;
    uint16_t* fColumnIn;
    uint16_t* fColumnOut;
    uint16_t* fVectorLine;
    uint16_t* fKernel;
    uint16_t* fKernelSums;
    uint32_t fKernelLength;
    int32_t fKernelNorm;
    int16_t* fPairsEven;
    int16_t* fPairsOdd;
    uint32_t fPairCount;
};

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
// size is odd or below 18 (the quarter image's mirrored border needs that much), the strength
// lies outside 0 to 100 or a work buffer cannot be had (the rows restored); 6 when the progress
// callback asked to stop (the rows restored). rowStride: samples per row of the buffer, when wider than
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

// A run over data already in the quad layout, with every tuning value explicit; no checks, no
// change of layout. Radii at most 12, dilation steps at most 32.
int32_t TfRawDeNoiserRunWithParams(sTfRawDeNoiser* context, uint16_t* data, int32_t halfWidth, int32_t halfHeight,
                                   tTfRawDeNoiserProgress progress, double strength, double preBlurSigma,
                                   double jointMix, int32_t flatRadius, double flatThreshold, double flatFactor,
                                   int32_t edgeRadius, double edgeThreshold, double edgeFactor, double edgeSigma,
                                   double edgePercent, int32_t dilationSteps, bool retainCurveOn,
                                   const double retainCurve[7], double edgeRetain, bool thresholdCurveOn,
                                   const double thresholdCurve[7], double blendWidth, double minMaxThreshold,
                                   bool useVector, bool showMask);
// The stages after the quad layout: min-max, edge map, (mask or) quarter image and filter.
int32_t TfRawDeNoiserRunStages(sTfRawDeNoiser* context);

// The blur. Open makes the record's blur object over its quad image; NextRow hands out the next
// blurred row (releasing the object after the last one). Results 0, or 6 on a stop.
int32_t TfGaussBlurOpen(sTfRawDeNoiser* context, double sigma, double progressStart, double progressEnd);
int32_t TfGaussBlurNextRow(sTfRawDeNoiser* context, uint16_t* destination);
int32_t TfGaussBlurInit(sTfGaussBlur* blur, uint32_t quads, uint32_t rows, bool useVector,
                        tTfRawDeNoiserProgress progress, double sigma, double progressStart, double progressEnd);
int32_t TfGaussBlurLoadRow(sTfGaussBlur* blur, const uint16_t* source);
int32_t TfGaussBlurDeliverRow(sTfGaussBlur* blur, uint16_t* destination);
void TfGaussBlurRelease(sTfGaussBlur* blur);
void TfGaussBlurClear(sTfGaussBlur* blur);
bool TfGaussBlurRowReady(const sTfGaussBlur* blur);
// The taps of sigma (summing to 4096) and their prefix sums, into the object; the vector form's
// tap pairs.
void TfGaussKernel(sTfGaussBlur* blur, double sigma);
void TfGaussPairTables(sTfGaussBlur* blur);
// Filters a line of `length` quads (a row, or a column gathered into one) into `out`; the object's
// vector flag chooses the form.
void TfGaussFilterLine(sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, uint32_t length);
void TfGaussFilterLineScalar(const sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, uint32_t length);
void TfGaussFilterLineVector(sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, uint32_t length);

// The edge map: labels 0 (far from edges), 1 (edge) and 2 .. steps + 1 (distance + 1).
int32_t TfRawDeNoiserEdgeMap(sTfRawDeNoiser* context, int32_t dilationSteps, double sigma, double edgePercent);
// Edge test of quads from .. to - 1 of the blurred rows a, b, c into labels; both forms.
void TfEdgeTestScalar(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint8_t* labels, int32_t from,
                      int32_t to, float edgePercent);
int32_t TfEdgeTestVector(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint8_t* labels, int32_t from,
                         int32_t to, float edgePercent);
// One row of label growth: label 0 samples of quads from .. to - 1 next to label j become j + 1.
void TfGrowLabelsScalar(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to, uint8_t j);
int32_t TfGrowLabelsVector(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to, uint8_t j);
// One row of isolated-edge removal.
void TfRemoveIsolatedScalar(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to);
int32_t TfRemoveIsolatedVector(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to);

// The padded quarter-resolution statistics image, and the adaptive filter over it.
int32_t TfRawDeNoiserQuarterImage(sTfRawDeNoiser* context, double preBlurSigma);
int32_t TfRawDeNoiserFilter(sTfRawDeNoiser* context);
// The filter's preparation: thresholds by strength, the mix factor, the tables and constants.
// false when a table cannot be allocated.
bool TfRawDeNoiserPrepareFilter(sTfRawDeNoiser* context);
void TfRetainCurveTable(sTfRawDeNoiser* context, const double curve[7]);
void TfThresholdCurveTable(sTfRawDeNoiser* context, const double curve[7]);
double TfSplineSegment(double l, double m, double o, double r, double u);
// The decision for one quad (samples and labels in quad order), and for the four quads of a
// quarter pixel (upper pair, lower pair); levels per channel.
void TfFilterQuad(sTfRawDeNoiser* context, uint16_t* quad, const uint8_t* labels, const int32_t levels[4],
                  int32_t keyChannel, int32_t smallestRadiusChannel);
void TfFilterBlock(sTfRawDeNoiser* context, uint16_t* upper, uint16_t* lower, const uint8_t* upperLabels,
                   const uint8_t* lowerLabels, const int32_t levels[4], int32_t keyChannel,
                   int32_t smallestRadiusChannel);
void TfFilterQuadVector(sTfRawDeNoiser* context, uint16_t* quad, const uint8_t* labels, const int32_t levels[4],
                        int32_t keyChannel, int32_t smallestRadiusChannel);

// Allocation of the work buffers, replaceable in tests (null: plain malloc); buffers are given
// back with free. An allocator answering null makes the run fail with 2, the rows restored.
typedef void* (*tTfRawDeNoiserAllocator)(size_t bytes);
void TfRawDeNoiserSetAllocator(tTfRawDeNoiserAllocator allocator);
