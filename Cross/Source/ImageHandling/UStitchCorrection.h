#pragma once
// Stitch correction: a stitched sensor is made of two halves that meet at a vertical seam, the
// first column of the right half; where the halves' offsets or gains differ, a faint line shows.
// One CStitchCorrection serves one buffer: it receives a stored recipe (the model members) or
// measures one (Detect), then corrects the buffer in place (Correct).
//
// Models: 0 none, 1 one offset per Bayer channel (fLeftOffset, fRightOffset), 2 an offset that
// depends on the level (fLinearPoly, a polynomial in the sample value), 3 an offset that depends
// on the sensor row (fYCorrPoly). Differences are left minus right; a model lowers the left half
// and raises the right half by half of it. Samples 65535 (defect) and 65534 (clip) are marks the
// models leave alone; a corrected sample is held to 0..65534.
//
// Detection measures every row three times, once per model with the model's own value and
// difference limits: trimmed means of 8 same-colour samples left of, across and right of the
// seam, in two column slots (slot 0 the columns of the seam column's parity, slot 1 the others).
// The rows are summarised along the seam by sliding windows, filtered, fitted, and each model is
// tried on the seam samples before one is chosen.
#include "USplitBase.h"

#include <cstdint>
#include <memory>

// One row of a model's sample table; each pair is indexed by column slot.
struct sStitchSample {
    double fLeft[2];     // trimmed mean of the left window
    double fMiddle[2];   // trimmed mean of the window across the seam
    double fDiff[2];     // left minus the trimmed mean of the right window
    double fLeftSd[2];
    double fMiddleSd[2];
    double fRightSd[2];
    uint8_t fAccepted[2];   // nonzero while the slot's sample is usable
};

// Per-channel statistics (R, G1, G2, B) of one model's samples.
struct sStitchChannelStat {
    double fMeanOfLeft[4];
    double fSdOfLeft[4];
    double fMeanOfLeftSd[4];
    double fMeanOfMiddleSd[4];
    double fMeanOfRightSd[4];
    double fMaxWindowLeft[4];   // second pass: largest window left mean of slot 0 and of slot 1
    double fMeanOfRight[4];
    double fSdOfRight[4];
    double fMeanOfLevel[4];
    double fSdOfLevel[4];
    double fMeanOfDiff[4];
    double fSdOfDiff[4];
    double fDiffScore;
    bool fLevelSpreadHigh;
};

// One row of a model's window table; each pair is indexed by column slot.
struct sStitchWindowStat {
    double fMeanLevel[2];     // 65536 without an accepted sample
    double fMeanLeft[2];      // 65536 without an accepted sample
    double fMeanRight[2];     // 65536 without an accepted sample
    double fMedianLevel[2];   // 0 without an accepted sample
    double fMedianLeft[2];
    double fMedianRight[2];
    double fWindowDiff[2];     // the row's seam difference within the correction limit
    int32_t fAcceptCount[2];   // accepted samples; negative when mean and median disagree; 0 rejected
};

// The per-channel tallies of a model trial over one segment of rows.
struct sStitchSegmentTally {
    int32_t fUsed[4] = {};
    double fRawSum[4] = {};
    double fCorrectedSum[4] = {};
    double fRawAbsSum[4] = {};
    double fCorrectedAbsSum[4] = {};
    int32_t fImproved[4] = {};
    int32_t fEqual[4] = {};
    int32_t fWorse[4] = {};
    int32_t fRejectedRows[2] = {};   // rows of each parity whose sample was not usable
};

class CStitchCorrection : public CSplitBase {
public:
    CStitchCorrection(sRawCrop* crop, const char* fileName, bool markStitch);
    CStitchCorrection(uint16_t* samples, int32_t width, int32_t height, int32_t bayerPhase,
                      const double* blackDeviations, double sensorTemperature, double gain, int32_t deviationCount,
                      int32_t blackLevel, int32_t ccdType, bool markStitch);
    ~CStitchCorrection() override;

    // The derived limits, empty models, reset statistics; clears any loaded model.
    void Init();
    // Limits of a camera back: the first value is not used. Always true.
    bool SetBackLimits(int32_t unused, int32_t channelLimit, int32_t linearLimit, int32_t yLimit);

    // Measures the seam and chooses a model (fSelectedModel); true when one was chosen.
    bool Detect() override;
    // Applies the selected model; in marking mode paints the measured windows instead. True
    // when a model was applied.
    bool Correct() override;

    bool CorrectChannelOffset();
    bool CorrectLinear(const sPolynomialRecord& poly);
    bool CorrectY(const sPolynomialRecord& poly);
    // Paints a model's samples and windows into the 32 columns around the seam.
    void MarkData(const sStitchSample* samples, const sStitchWindowStat* windowStats);

    // Detection steps.
    bool CollectData(sStitchSample* samples, int32_t model);
    bool CollectPixelData(sStitchSample* samples);
    bool EvaluateData(bool usable[4]);
    bool ComputeChannelStat(const sStitchSample* samples, sStitchChannelStat& stat,
                            const sStitchWindowStat* windowStats);
    void PrintData(const sStitchSample* samples, const sStitchWindowStat* windowStats);

    // Window statistics along the seam.
    bool ComputeWindowStat(const sStitchSample* samples, sStitchWindowStat* windowStats, int32_t model);
    double GetWindowTolerance(int32_t model) const;
    static void UpdateWindowSums(bool enterRejected, bool leaveRejected, double& sumLeft, double& sumRight,
                                 int32_t& count, double enterLeft, double enterRight, double leaveLeft,
                                 double leaveRight);

    // Window filters.
    int32_t FilterWindow(int32_t evenHeight, const sStitchSample* samples, sStitchWindowStat* windowStats);
    int32_t MedianFilterRuns(int32_t evenHeight, sStitchWindowStat* windowStats);
    int32_t RejectIsles(sStitchWindowStat* windowStats);
    int32_t RejectJumps(int32_t rows, sStitchWindowStat* windowStats);

    // Fits and the choice of a model.
    int32_t SelectModel(const bool usable[4]);
    // The choice among the models tried: whether each was accepted, its mean improvement, its
    // improved and worse samples and its residual seam per segment (index 0 unused).
    int32_t ChooseModel(bool accepted[4], const double out[4], const int32_t improved[4], const int32_t worse[4],
                        const double residual[4][3]) const;
    bool FitYCorrection(const sStitchWindowStat* windowStats);
    bool CheckYFit(int32_t order, std::vector<double>& coefficients, sPolynomialRecord& record, double residual,
                   double residualLimit);
    int32_t CheckYSanity(int32_t order, const double* coefficients) const;
    bool FitLinearCorrection(const sStitchWindowStat* windowStats);
    bool CheckLinearFit(int32_t order, std::vector<double>& coefficients, sPolynomialRecord& record, double residual,
                        double residualLimit);
    int32_t CheckOrderSanity(int32_t order, const double* coefficients) const;
    bool IsLinearCorrectionSignificant(int32_t order, const double* coefficients) const;
    static int32_t CheckOffsetConsistency(const sStitchChannelStat& stat);
    bool ChannelOffsetPretest(const sStitchSample* samples, const sStitchChannelStat& stat, double& probability);
    bool IsChannelOffsetPlausible(const sStitchChannelStat& stat) const;
    bool EvaluateModel(int32_t model, const sPolynomialRecord* record, double& meanImprovement, int32_t& improved,
                       int32_t& worse, double residualSeam[3]);
    bool EvaluateSegment(int32_t first, int32_t end, int32_t seamColumn, int32_t model, int32_t differenceLimit,
                         const sPolynomialRecord* record, const sStitchSample* samples,
                         sStitchSegmentTally& tally) const;
    static bool IsG1G2diffInsignificant(const sStitchChannelStat& stat);
    static void ResetChannelStat(sStitchChannelStat& stat);

    // The sensor row of the data's first row.
    int32_t FirstSensorRow() const;
    // Colours by buffer position and the Bayer phase, as the models number their channels
    // (phase bit 0 the column, bit 1 the row).
    bool IsRedRow(int32_t y) const { return ((y ^ (fBayerPhase >> 1)) & 1) == 0; }
    bool IsRedColumn(int32_t x) const { return ((x ^ fBayerPhase) & 1) == 0; }
    // Row y of the samples.
    uint16_t* SampleRow(int32_t y) const
    {
        return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(fImage->fBuffer) + int64_t(y) * fImage->fRowBytes);
    }

    int32_t fStitchLimChan = 256;
    int32_t fStitchLimLin = 2048;
    int32_t fStitchLimY = 512;
    double fChannelOffsetLimits[4] = {1.1, 1.9, 3.7, 1.2};
    double fIsleRelMeanThr = 0.01;
    double fRowJumpLimit = 64.0;
    int32_t fEvalLimits[4] = {16, 2, 128, -16};
    double fSdFloor = 100.0;
    double fSdRatioMax = 1.5;
    double fSdRatioMin = 0.6666666666666666;
    double fSignificanceLevel = 32.0;
    double fChannelofsRejectionProbThr = 0.002;
    double fDiffmeandiffTHR = 24.0;
    double fMaxValue = 65535.0;
    double fMiddleTolerance = 60.0;
    int32_t fEvenHeight = 0;
    int32_t fLastj = 0;
    int32_t fCorrectionLimit[4] = {};
    int32_t fValueLimit[4] = {};
    int32_t fLeftWindowStart = 0;
    int32_t fLeftWindowEnd = 0;
    int32_t fXRightStart = 0;
    int32_t fRightWindowEnd = 0;
    int32_t fRightPartStart = 0;
    int32_t fMaxLeft = -1;
    int32_t fRedColumnSlot = 0;
    int32_t fOtherColumnSlot = 1;
    int32_t fWindowRows = 0;
    int32_t fWindowPairs = 0;
    std::unique_ptr<sStitchSample[]> fSamples[4];
    std::unique_ptr<sStitchWindowStat[]> fWindowStats[4];
    int32_t fSelectedModel = 0;
    double fLeftOffset[4] = {};
    double fRightOffset[4] = {};
    // By model 1 to 3 (index 0 unused): the statistics of every collected sample, and of the
    // samples that survived the window statistics and filters.
    sStitchChannelStat fFirstPassStat[4] = {};
    sStitchChannelStat fSecondPassStat[4] = {};
    double fModelThreshold[4] = {-1.0, 0.94, 1.0, 1.0};
    sPolynomialRecord fYCorrPoly;
    sPolynomialRecord fLinearPoly;
    double fBlendLimit = 0;
    double fBlendLimitSq = 0;
    int32_t fYFitPoints = 0;
    int32_t fLinearFitPoints = 0;

private:
    void SetUp(bool overBuffer);
};

// Median of the n values (the element of rank (n - 1) / 2); the values are reordered.
double StitchMedian(double* values, int32_t n);
