#pragma once
// The DCB demosaic: two directional candidates per red and blue pixel, a decision between them,
// iterations that refine green along a direction map and a final full-colour interpolation, each
// with developer switches of its own. Also the FBDD noise reduction that works on the same record
// and the cubic fits kept beside the tiled interpolation (neither has a caller).
//
// The working image holds four values per pixel (R, G, B and the direction flag: 0 horizontal,
// 1 vertical), the candidates three floats per pixel. Red sits at even row and even column of the
// source, blue at odd row and odd column.
#include <cstdint>

class CXRect;

struct sDcbContext {
    int32_t fWidth = 0, fHeight = 0;
    int32_t fCropX = 0, fCropY = 0;
    int32_t fOutWidth = 0, fOutHeight = 0;
    int32_t fRotation = 0;
    int32_t fBlackSD = 0;
    const uint16_t* fSource = nullptr;
    uint16_t* fOutput = nullptr;
    uint8_t fDump = 0, fCountCorr = 0, fLog = 0;
    int32_t fDecide = 4;
    int32_t fIniInt = 0;
    int32_t fCol = 18;
    int32_t fMapCol = 62, fMapCol0 = 0, fMapCol3 = 56, fMapCol4 = 56, fMapCol5 = 56;
    int32_t fIterations = 2;
    int32_t fEnhance = 1;
    int32_t fNyquist = 0;
    uint8_t fChromaMinMax = 0, fForceBayRB = 1, fOldFixMap = 0, fMultColor = 0, fHVColorFilter = 0;
    int32_t fFixMap = 62;
    double fAlpha = 1e-6, fBeta = 1.0;
    int32_t fLevel = 0;
    int32_t fMoireLevel = 0;
    int32_t fPp = 0;
    double fGainRed = 1, fGainGreen = 1, fGainBlue = 1;
    double fEpsilon = 0;
    float* fHorImage = nullptr;
    float* fVerImage = nullptr;
    uint16_t* fImage = nullptr;
    int32_t fImageHeight = 0, fImageWidth = 0;
    int64_t fCorrectionCount = 0;
    int32_t fChannels = 4;
    int32_t fLogLevel = 0;
    // "horDiffmean", "verDiffmean", "horDiffcov", "verDiffcov".
    float* fStats[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Sizes above this per side are refused.
constexpr int32_t kDcbMaxSide = 65535;

// Fills the record from the driver's arguments and the debug keys and allocates the candidates and
// the working image. False (one log line, nothing left allocated) when a side is not 1..65535 or
// an allocation fails; DcbRun then refuses the record.
bool DcbInit(sDcbContext& context, int32_t width, int32_t height, const uint16_t* source, const CXRect& outputRect,
             int32_t cropX, double gain, double blackSD, int32_t cropY, int32_t rotation, const double gains[3],
             int32_t level, int32_t moireLevel, uint16_t* output);
// Demosaics and writes the rotated crop; false when the record holds no buffers (a failed set-up
// or a failed allocation during the run, each logged once).
bool DcbRun(sDcbContext& context);
void DcbRelease(sDcbContext& context);
bool DcbDemosaic(sDcbContext& context, int32_t iterations, int32_t enhance);
void DcbBorderInterpolate(sDcbContext& context, int32_t border);
// The colour index (0 red, 1 green, 1 green, 2 blue) of a position.
int32_t DcbColorAt(int32_t row, int32_t column);

// Directional candidates and colour completion.
void DcbHorGreen(sDcbContext& context, float* candidate);
void DcbVerGreen(sDcbContext& context, float* candidate);
void DcbHorGreenRatio(sDcbContext& context, float* candidate);
void DcbVerGreenRatio(sDcbContext& context, float* candidate);
void DcbHorColor(sDcbContext& context, float* candidate);
void DcbVerColor(sDcbContext& context, float* candidate);
void DcbHorColorRatio(sDcbContext& context, float* candidate);
void DcbVerColorRatio(sDcbContext& context, float* candidate);
void DcbCopyMosaic(sDcbContext& context, float* candidate);
void DcbColor(sDcbContext& context);

// Direction decisions.
void DcbTakeHorizontal(sDcbContext& context, const float* horizontal, const float* vertical);
void DcbTakeVertical(sDcbContext& context, const float* horizontal, const float* vertical);
void DcbDecideRange(sDcbContext& context, const float* horizontal, const float* vertical);
void DcbDecideCrossCovariance(sDcbContext& context, const float* horizontal, const float* vertical);
void DecideHVCorrGreen(sDcbContext& context, const float* horizontal, const float* vertical);
void DcbDecideRelativeDeviation(sDcbContext& context, const float* horizontal, const float* vertical);
// False when the statistics buffers were wanted and could not be allocated.
bool DcbDecideCovariance(sDcbContext& context, const float* horizontal, const float* vertical);
bool DcbDecideCovariance21(sDcbContext& context, const float* horizontal, const float* vertical);

// Direction map.
void DcbUpdateMap(sDcbContext& context, bool fix, int32_t selection);
void DcbUpdateMapStored(sDcbContext& context, bool fix, int32_t selection);
void DcbUpdateMapWhereStored(sDcbContext& context, bool fix, int32_t selection);
void DcbWindowStatistics(const sDcbContext& context, const uint16_t* image, int64_t pixel, double covariance[3],
                         double mean[3], double deviation[3], int32_t centreMode);

// Green corrections.
void DcbNyquistGreen(sDcbContext& context);
void DcbMapGreen(sDcbContext& context);
void DcbMapGreenGradient(sDcbContext& context);
void DcbRefineGreen(sDcbContext& context);

// Full colour; false when a plane cannot be allocated (the image is then left as it was).
bool DcbFullChroma(sDcbContext& context);

// Buffer transfers and post-processing.
void DcbSaveChroma(sDcbContext& context, float* horizontal);
void DcbSaveDecision(sDcbContext& context, float* horizontal, const float* vertical);
void DcbRestoreChroma(sDcbContext& context, const float* horizontal);
void DcbPostProcess(sDcbContext& context);
void DcbPostProcessKeep(sDcbContext& context);
void DcbFlagsToBuffer(const sDcbContext& context, const uint16_t* image, int32_t channel, float* buffer);

// FBDD noise reduction over the working image as DcbRun scales it in; false when a plane cannot
// be allocated.
bool FbddNoiseReduction(sDcbContext& context, int32_t level);
void FbddGreen(sDcbContext& context);
void FbddClampOwnColour(sDcbContext& context);
void FbddToOpponent(const sDcbContext& context, double* plane);
void FbddFromOpponent(sDcbContext& context, const double* plane);
void FbddChromaCorrection(const sDcbContext& context, double* plane);

// Cubic fits through four samples (matrices are 16 doubles in row order, cubics a, b, c, d).
double CubicMinor(const double* matrix, int32_t row, int32_t column);
double CubicDeterminant(const double* matrix);
void CubicExtractMinor(double* destination, const double* matrix, int32_t row, int32_t column);
void CubicTranspose(double* matrix);
bool CubicInvert(double* destination, const double* matrix);
bool FitCubic(double* cubic, int32_t x0, int32_t x1, int32_t x2, int32_t x3, uint16_t y0, uint16_t y1, uint16_t y2,
              uint16_t y3, double t);
bool FitCubicRGB(double* cubics[3], int32_t x0, int32_t x1, int32_t x2, int32_t x3, const uint16_t* rgb, double t);
void FitLineRGB(double* cubics[3], int32_t x1, int32_t x2, const uint16_t* rgb1, const uint16_t* rgb2);
uint16_t EvalCubic(const double* cubic, double x);
void EvalCubicRGB(double* const cubics[3], double x, uint16_t* destination);

// Test hook: the allocation that many DCB allocations from now fails (0: none fails).
void DcbFailAllocationAfter(int32_t count);
