#pragma once
// Split correction: sensors whose parts are read out separately show a level step across the
// vertical split line (the seam column) and, on sensors with a stitch row, across the horizontal
// split line (the split row). One CSplitCorrection serves one buffer: it receives a stored split
// recipe (SetSplitStrategy) or measures one (Detect), then corrects the buffer in place
// (Correct).
//
// Split parts, numbered by the split index:
//   0  the rows above the split row, across the seam column        range (0, Ymiddle)
//   1  the rows from the split row on, across the seam column      range (Ymiddle, Ymiddle)
//   2  the split row, across the whole width                       range (0, 2 x Xmiddle)
// Strategies (the model of a part): 0 none, 1 channel differences, 2 one value polynomial,
// 3 one y-difference polynomial, 4 four y-channel polynomials, 5 four channel polynomials.
// Channels are the four positions of a 2 x 2 cell by sensor parity: 0 even row and column,
// 1 even row odd column, 2 odd row even column, 3 odd row and column.
//
// Differences are always first side minus second side (left minus right, above minus below);
// a model lowers the first side and raises the second by half of it. Samples 65535 (defect) and
// 65534 (clip) are marks that every model leaves alone; a corrected sample is held to 0..65534.
#include "USplitBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct sStatResult;

// Split statuses of the fits (FitYPolynomial, FitValuePolynomial) that choose the model.
enum : int32_t {
    kSplitAccepted = 0,
    kSplitTooFewData = 1,
    kSplitResidualTooLarge = 2,
    kSplitFitFailed = 3,
    kSplitBeyondLimit = 4,
    kSplitNegligible = 5,
    kSplitNoImprovement = 6,
    kSplitNotAnalysed = 7
};

class CSplitCorrection : public CSplitBase {
public:
    CSplitCorrection(uint16_t* samples, int32_t width, int32_t height, int32_t bayerPhase,
                     const double* blackDeviations, double sensorTemperature, double gain, int32_t deviationCount,
                     int32_t blackLevel, int32_t ccdType, bool markStitch);
    CSplitCorrection(sRawCrop* crop, const char* fileName, bool markStitch);
    ~CSplitCorrection() override;

    // Limits, empty fits, strategies 0; the "testChanOfs" pattern.
    void Init();

    // Measures every split part and chooses its strategy; runs once per object. False when the
    // object has no image, or (without a horizontal split) the last vertical strip was rejected.
    bool Detect() override;
    // Corrects every split part of the split image with its strategy; stops at the first
    // vertical part that fails. Always false in marking mode.
    bool Correct() override;
    // The two vertical strips and their channel strips; `stats`, when given, receives the
    // statistics of the channel strips (8 records: strip 0's four, then strip 1's).
    bool ExtractVerticalRawStrips(sStatResult* stats) override;

    // One split part of a split image (the buffer's or a strip of it) with a given strategy.
    bool Correct(CSplitImage* image, int32_t splitIndex, int32_t strategy, int32_t logLevel);

    // Stores a strategy of a stored recipe. The model data are, by strategy: 1 four doubles
    // (channel differences, each below 512 in magnitude); 2 and 3 one sPolynomialRecord; 4 and 5
    // four of them (copied). False for an index above 2 (nothing stored) or model data that
    // cannot be used (what was given is stored).
    bool SetSplitStrategy(int32_t splitIndex, int32_t strategy, const void* modelData);
    // -1 with a warning for an index outside 0..2.
    int32_t GetSplitStrategy(int32_t splitIndex) const;
    // The model data of the part's strategy, in the forms SetSplitStrategy takes; null for
    // strategy 0 or an unknown one.
    const void* GetModelData(int32_t splitIndex) const;

    // The five models. (start, length) is the range of the split part in sensor coordinates
    // along its line; `horizontal` says the line is the split row. True when corrected or when
    // the range misses the image; false, nothing changed, when the data cannot be used.
    bool CorrectChannel(CSplitImage* image, int32_t start, int32_t length, const double diffs[4], bool horizontal,
                        int32_t logLevel);
    bool CorrectValPoly(CSplitImage* image, int32_t start, int32_t length, bool horizontal, int32_t logLevel,
                        const sPolynomialRecord& poly);
    bool CorrectYDiff(CSplitImage* image, int32_t start, int32_t length, bool horizontal, int32_t logLevel,
                      const sPolynomialRecord& poly);
    bool CorrectYChannel(CSplitImage* image, int32_t start, int32_t length, const sPolynomialRecord polys[4],
                         bool horizontal, int32_t logLevel);
    bool CorrectChanPoly(CSplitImage* image, int32_t start, int32_t length, const sPolynomialRecord polys[4],
                         bool horizontal, int32_t logLevel);
    // Marking mode: paints the measured values kept from detection next to the split line.
    bool MarkSplit(CGenImage* const strips[4], bool vertical);

    // Fits. The y fit takes a double image whose row index is the position; the value fit
    // pairs the differences with the first-side means (column 0) of n channels (1 or 4).
    int32_t FitYPolynomial(const CGenImage* image, sPolynomialRecord& record);
    int32_t FitValuePolynomial(const CGenImage* const* differences, const CGenImage* const* sideMeans,
                               sPolynomialRecord& record, int32_t n, const char* name);
    // Judge one fit; without a fault the record takes it (the coefficients are moved).
    int32_t CheckYFit(int32_t order, int32_t rows, std::vector<double>& coefficients, sPolynomialRecord& record,
                      double residual);
    int32_t CheckYSanity(int32_t order, const double* coefficients, int32_t rows) const;
    int32_t CheckValueFit(int32_t order, std::vector<double>& coefficients, sPolynomialRecord& record,
                          double residual);
    int32_t CheckOrderSanity(int32_t order, const double* coefficients) const;
    bool IsValueCorrectionSignificant(int32_t order, const double* coefficients) const;
    // From block units to raw rows (columns), and for split part 1 to sensor rows.
    void ScaleYPolynomials(int32_t splitIndex);
    // Per-point residuals as a CSV image of one row per position and `columns` columns.
    bool DumpResiduals(const double* points, int32_t count, int32_t rows, int32_t columns, const double* residuals,
                       const char* prefix) const;

    // Model trial on a copy of a strip: counts per channel of the pairs across the line whose
    // step got smaller or larger, and the summed reduction of the step.
    bool EvaluateModel(int32_t model, const CSplitImage* strip, int32_t splitIndex, const int32_t* valueLimits,
                       int32_t improved[4], int32_t worsened[4], int32_t reduction[4]);
    int32_t ModelAcceptable(const int32_t yStatus[4], int32_t yCombined, const int32_t valueStatus[4],
                            int32_t valueCombined, const int32_t improved[6][4], const int32_t worsened[6][4],
                            const int32_t reduction[6][4], int32_t splitIndex, int32_t blockCount);
    static bool IsSplitStatusAcceptable(int32_t status, bool acceptNegligible);
    bool IsModelAllowed(int32_t model) const;

    // Detection steps.
    bool ExtractHorizontalStrip();
    bool FillHorizontalTestPattern();
    CGenImage* ComputeRamp(CGenImage* const strips[4], int32_t width, int32_t split) const;
    // ComputeRamp of the transposed planes (split at row `split` of the planes), read down the
    // planes' columns as the split row's planes come.
    CGenImage* ComputeColumnRamp(CGenImage* const planes[4], int32_t split) const;
    CGenImage* ComputeRampSums(const CGenImage* ramp) const;
    static CGenImage* SmoothRows3(const CGenImage* image);
    bool ValueSdDiffFilter(CGenImage* const filtered[4], int32_t splitIndex, int32_t first, int32_t width,
                           int32_t split, double sdLimit, double rangeLimit, double maxSdDiff, int32_t limitIndex,
                           const int32_t valueLimits[4], const CGenImage* rampSums, int32_t accepted[4]);
    // Rows in runs of fully accepted rows shorter than minRun get status 9; the count set.
    int32_t PruneShortRuns(int32_t minRun, CGenImage* status) const;

    double fBlackSd = 0;
    double fRangeLimit = 0;
    double fValueProbe = 32.0;
    double fYResidualLimit = 0;
    double fMinResidualGain = 0.9;
    double fValueResidualLimit = 0;
    double fResidualRatioLimit = -1;
    double fMaxSdDiff = 0.5;
    double fNegligibleSdSum = 6.0;
    int32_t fVerticalStripCount = 2;
    int32_t fHasHorizontalSplit = 0;
    int32_t fMedianSize = 5;
    int32_t fCorrectionLimit[6] = {};
    int32_t fValLim[6] = {};
    int32_t fMinYFitPoints = 16;
    int32_t fMinHalfPoints = 16;
    int32_t fMinThirdPoints = 16;
    int32_t fMinChannelRows = 8;
    int32_t fMinAcceptedRows = 32;
    int32_t fSplitMinConsecutive = 8;
    bool fAllowYSplit = false;
    bool fSplitAllowAll = false;
    std::unique_ptr<CSplitImage> fRawHorizontalStrip;
    std::unique_ptr<CGenImage> fMarkImages[3][4];
    std::unique_ptr<CGenImage> fHorizontalChannels[4];
    double fChannelDiff[3][4] = {};
    sPolynomialRecord fYPoly[3][5];
    sPolynomialRecord fValuePoly[3][5];
    int32_t fBlockRows = 16;
    std::unique_ptr<CSplitImage> fVerticalStrips[2];
    std::unique_ptr<CGenImage> fVerticalChannels[2][4];
    int32_t fSplitStrategy[3] = {};
    bool fDetected = false;

private:
    // A model's work on the rows [from, to) of its image. While Correct() corrects the buffer
    // the work of its split parts is gathered and run band by band, each band of rows for every
    // part in turn, so that the buffer is gone over once; otherwise it runs at once.
    using tRowWork = std::function<void(int32_t from, int32_t to)>;
    // A model's row described as up to two runs of columns, each with what it does to a sample:
    // look its new value up in the table of the even or the odd columns (as (parity + x) & 1
    // picks them), add the whole offset of the even or odd columns, or add the offset of its
    // column (the parts that add and take away, each plus one, indexed by column). Two parts on
    // one row then go over it once: composed tables, or both offsets in one step.
    enum : int32_t { kRunLookUp = 0, kRunOffsets = 1, kRunColumnOffsets = 2 };
    struct sRowRun {
        int32_t from = 0, to = 0;
        int32_t kind = kRunLookUp;
        const uint16_t* even = nullptr;
        const uint16_t* odd = nullptr;
        int32_t parity = 0;
        int32_t offsets[2] = {0, 0};
        const uint16_t* add = nullptr;
        const uint16_t* take = nullptr;
    };
    using tRowRuns = std::function<int32_t(int32_t y, sRowRun runs[2])>;
    struct sGatheredWork {
        tRowWork work;
        tRowRuns runs;
    };
    static tRowRuns ChannelOffsetRuns(CSplitImage* image, int32_t first, int32_t end, bool horizontal,
                                      const int32_t offsets[4][2]);
    void RunRows(const CSplitImage& image, tRowWork work);
    void RunRowRuns(const CSplitImage& image, tRowRuns runs);
    // The gathered work over the buffer: row by row in one step per sample when every part
    // describes its rows in runs, band by band otherwise.
    void RunGathered(const std::vector<sGatheredWork>& gathered);
    std::vector<sGatheredWork>* fGatheredRows = nullptr;

    void SetLimits(bool overCrop);
    // Range of split part i: start and length along its line.
    void GetSplitRange(int32_t splitIndex, int32_t& start, int32_t& length) const;
    // The fits, statistics, model trials and choice of one measured strip.
    void MeasureStrip(int32_t splitIndex, CSplitImage* strip, CGenImage* const filtered[4], const int32_t accepted[4],
                      const char* stripName, bool horizontal);
    void DetectVertical(int32_t splitIndex, double noiseFactor, bool& lastRejected);
    void DetectHorizontal();
};

// Per row of a 16-bit strip: the mean of columns a..a + nL - 1 and of a + nL..a + nL + nR - 1,
// skipping the marker; a row whose side has no sample, or too wide a spread after dropping its
// extremes, holds 65535 twice. A new rows x 2 double image.
CGenImage* RowSideMeans(const CGenImage* image, int32_t a, int32_t nR, int32_t nL, int32_t firstRow, int32_t count,
                        double rangeLimit, double sdLimit, uint16_t marker);
// a - b, or 65535 when either is a mark.
double SplitDifference(double a, double b);
using tPairFunction = double (*)(double, double);
// Element by element function of two double images' columns, as a new image.
CGenImage* PairwiseImage(const CGenImage* a, const CGenImage* b, tPairFunction function, int32_t columnA,
                         int32_t columnB, int32_t columns, int32_t rowA, int32_t rowB, int32_t rows);
// Means of blocks of `blockRows` rows of a double image (the last block the last rows); null
// with fewer rows than a block.
CGenImage* BlockMeans(const CGenImage* image, int32_t blockRows, int32_t firstRow, int32_t count, double sdLimit,
                      double rangeLimit, double marker);
// Per channel of the rectangle (n < 1: the whole width, m < 1: the whole height), the statistics
// of the elements other than the marker into records[channel]; the fractile into
// fractiles[channel] when fractiles are asked for. False for a rectangle outside the image.
bool ImageStatistics(const CGenImage* image, sStatResult* records, int32_t x, int32_t n, int32_t y, int32_t m,
                     double fractile, double* fractiles, uint16_t marker);
bool ImageStatistics(const CGenImage* image, sStatResult* records, int32_t x, int32_t n, int32_t y, int32_t m,
                     double fractile, double* fractiles, double marker);
