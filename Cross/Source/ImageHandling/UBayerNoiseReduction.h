#pragma once
// Noise reduction of one 16-bit Bayer mosaic in place, before demosaicing. Each sample becomes
// the mean of the samples of its own Bayer position in a square window whose value, whose local
// neighbourhood features and whose signature (the sum of both) lie close enough to the
// centre's; "close enough" follows from the capture's noise level. A second pass, for very
// noisy captures, filters the result again with thresholds that grow with the local signal.
//
// Sites of a 2 x 2 quad whose top-left sample lies on an even row and column: A top left, B top
// right, C bottom left, D bottom right. The neighbourhood features of a sample P:
//   A, D:  F1 = (up + down + left + right) >> 2   F2 = (the four diagonals) >> 2
//   B:     F1 = (left + right) >> 1               F2 = (up + down) >> 1
//   C:     F1 = (up + down) >> 1                  F2 = (left + right) >> 1
// and its signature S = P + F1 + F2. Neighbours are read from the row-major buffer, so the left
// neighbour of column 0 is the last sample of the row above.
#include "UBayerNrKernels.h"
#include "UMosaicImage.h"
#include "UNoiseReduction.h"

#include <memory>

// The constructor's arguments: the crop's values and the driver's tuning.
struct sBayerNrParams {
    uint16_t* fData = nullptr;            // the mosaic, filtered in place
    int32_t fWidth = 0;                   // samples per row, rows without gaps
    int32_t fHeight = 0;                  // rows of the active rectangle
    int32_t fBlackLevel = 0;              // the black offset SubtractOffset takes away
    double fIntegrationTimeMs = 0;
    int32_t fNoiseFilterBias = 0;
    bool fHighlightRecovery = false;      // the job recovers highlights: keep the full range
    const char* fFileName = nullptr;      // for the statistics log
    int32_t* fWhiteLevel = nullptr;       // may be lowered to 32767
    bool fLargeKernelFix = false;
    int32_t fIGPMode = 1;                 // 1 on, 2 off
    double fCorrectedBlackSD = 0;
    double fGradationIsoGain = 1;
    double fDigitalGain = 1;
    double fAnalogGain = 1;
    bool fOneDim = false;
    int32_t fNrFixMode = 0;
    CTaskQueues* fQueues = nullptr;
    bool fUseSimd = false;
};

class CBayerNoiseReduction : public CNoiseReduction {
public:
    explicit CBayerNoiseReduction(const sBayerNrParams& params);
    // A reduction of another image with the source's settings and thresholds recomputed from
    // them (the IGP factor then applies once more to the averages' scaling).
    CBayerNoiseReduction(const CBayerNoiseReduction& source, uint16_t* image, int32_t width, int32_t height);
    // Writes the after-statistics and closes the statistics log.
    ~CBayerNoiseReduction() override;

    // Filters the caller's image in place; false only without a work buffer. With SIMD allowed
    // and a kernel of at least 8 one of the vector paths runs, else the reference filter.
    bool Run() override;

    // The ways Run filters.
    enum class ePath { eReference, eSimple, eTiled };
    ePath ChoosePath(bool forceTileLoop) const;

    // The vector paths. Both fill a border band with the reference filter at a window of 16 and
    // the interior with the vector kernels; the tiled path with the one-dimensional mode then
    // runs the vertical pass on the transposed image. False when the tiled path refuses an
    // image no wider than its tile step (nothing filtered). An abort still answers true.
    bool SimpleSIMDLoop();
    bool SIMDTileLoop();
    // The vertical pass, run on the sub-image object over the transposed image.
    bool SIMDTileLoop_1D();
    // The kernels' thresholds at the factor f (0.6 in the vertical pass): luma x 1.2 x f / 3,
    // the others x f, halved under the sign shift when all exceed 3 ("NrNoLowThrTest": always);
    // "NrForceLowThrTest" makes them 1.
    sBayerNrVectorThresholds VectorThresholds(double factor) const;
    // Rearranges the work copy in place into the kernels' group layout: the whole buffer when
    // the width is a multiple of 16, else row by row with a trailing half group.
    void SimdDeinterleave(int32_t firstRow, int32_t endRow, int32_t firstColumn, int32_t endColumn);

    // Relative thresholds of the second pass from the noise level, the noise filter bias and the
    // ISO bias; limits the kernel to 16 unless "NRNolimKern2p". Always true.
    bool SetRelThresholds(int32_t isoBias);
    // The second pass over the image as the first one left it; false only without a work buffer.
    bool Run2P();

    // The border in samples that the filter needs around a rectangle. `gain` is the gain the
    // filter's kernel is made from: the digital gain (exposure factor and sensitivity gain
    // included) times the analog gain.
    static int32_t GetMarginSize(int32_t bias, double gain, double integrationTimeMs, double blackStandardDeviation);
    // One threshold under the large-kernel correction at a sensor gain.
    static int32_t LargeKernelFix(int32_t threshold, double factor, double sensorGain);

    bool fIGP = true;
    bool fLargeKernelFix = false;
    int32_t fKernVectors = 0;
    bool fOneDim = false;
    bool fLoopy = false;
    int32_t fPatternThr = 0;
    int32_t fPatternThr2 = 0;
    sChannelStats fStatsBefore[4] = {};
    sChannelStats fStatsAfter[4] = {};
    std::unique_ptr<CMosaicImage> fMosaic;

    double fLumaRelThr = 0;
    double fChannelRelThr = 0;
    double fGrGrAtRedRelThr = 0;
    double fBlBlAtRedRelThr = 0;
    double fGrGrAtBlueRelThr = 0;
    double fRdRdAtBlueRelThr = 0;
    double fRdRdAtGreenRelThr = 0;
    double fBlBlAtGreenRelThr = 0;

private:
    void Initialise();
    void SetThresholds();
    void OpenLogAndTakeStatistics();
    void WriteAfterStatistics();
    // Copies the caller's image into the start of the work buffer.
    void CopyToWork();
    void FilterReference();
    void FilterTwoPass();
    // Makes the progress counted so far the base of later reports.
    void CommitProgress();
    // Polls after a quad row: false to stop.
    bool ContinueAfterRow(int32_t y);

    // Filters the quads x0 <= x < x1 of quad row y with the reference filter at a kx x ky window.
    void FilterReferenceRow(int32_t y, int32_t x0, int32_t x1, int32_t kx, int32_t ky);
    // The end (exclusive) of the quad rows and columns the reference filter and, in two
    // dimensions, the kernels of the vector paths filter.
    int32_t KernelRowEnd() const;
    int32_t KernelColumnEnd() const;
    // Copies rows y - c .. y - c + n - 1, columns x - KX - 1 .. x - KX + tileW of the work copy
    // into the tile in the group layout (row stride tileW + 32, column x - KX - 1 in the last
    // place of the group before the tile); returns the tile row of y at column x - KX.
    uint16_t* CopyTile(int32_t x, int32_t c, int32_t tileW, int32_t n, uint16_t* tile, int32_t y) const;
    // The kernel over one tile row into the strip (two rows of `step` samples).
    void TileRow(tBayerNrKernel kernel, int32_t tileW, int32_t step, const uint16_t* tileRow,
                 const sBayerNrVectorThresholds& t, uint16_t* strip) const;
    // The first `count` columns of the strip's two rows into the caller's image at (y, x).
    void PutStrip(const uint16_t* strip, int32_t step, int32_t y, int32_t x, int32_t count);
    // TileRow for quad rows y, y + 2, .. below y + r, each copied into the caller's image at x.
    void TileRows(tBayerNrKernel kernel, int32_t tileW, int32_t step, const uint16_t* tileRow,
                  const sBayerNrVectorThresholds& t, uint16_t* strip, int32_t r, int32_t y, int32_t x, int32_t count);
    // The quad rows of a run of tiles: the first, the end, the rows one tile serves, the tile rows
    // above the quad row and the tile's height.
    struct sTileRows {
        int32_t fFirst, fEnd, fStep, fAbove, fTileRows;
    };
    enum class eTileResult { eDone, eStopped, eNoMemory };
    // Tiles at x0, x0 + step, .. below x1 over the rows, writing no column at or past clip;
    // with poll the progress channel is asked after each quad row (eStopped on an abort).
    eTileResult TileColumns(tBayerNrKernel kernel, const sBayerNrVectorThresholds& t, const sTileRows& rows, int32_t x0,
                            int32_t x1, int32_t clip, bool poll);
    void SimpleSIMDRow(tBayerNrKernel kernel, int32_t end, int32_t y, int32_t start, const sBayerNrVectorThresholds& t);
    // The region filter runs the two-dimensional mode where the processor has AVX2.
    bool UseRegionFilter() const;
    // The kernel's results on the quad rows first .. end - 1 at the columns x0 .. x1 - 1: the
    // region filter on whole groups, tiles on a part group at the end, the progress channel
    // asked as the kernels' rows ask it. eNoMemory: the caller runs the kernels instead.
    eTileResult RegionLoop(tBayerNrKernel kernel, const sBayerNrVectorThresholds& t, int32_t first, int32_t end,
                           int32_t x0, int32_t x1);
    // The kernel of a form for this object's settings.
    tBayerNrKernel Kernel(eBayerNrKernelForm form) const;

    bool fOwnsLogFile = false;

public:
    // Off: the vector paths call the plain twins of the kernels (comparisons and models).
    bool fVectorKernels = true;
};
