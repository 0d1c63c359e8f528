#pragma once
// The two passes over the working frame of the software readout correction of four-output
// backs: the dark level of each output as a straight line over the row distance from the
// frame's outer edge (with its overscan mean and noise), and the rebuild of the short black
// frame as a smooth surface through block medians of a corrected dark frame.
//
// The geometry comes from the correction object's header in working-frame coordinates:
// readout columns and rows, split column and row, and the reference marks. Every read stays
// inside the working frame and every write inside the black frame; a geometry that does not
// fit gives no rebuild.
#include <cstdint>
#include <vector>

#include "ULinearRegression.h"

class CDalsaCorrection;

class CFpgaDarkAnalysis {
public:
    static constexpr int32_t kBlockSize = 30;

    // The working frame (width x height signed samples, row stride width) stays the caller's.
    CFpgaDarkAnalysis(CDalsaCorrection& calibration, int32_t width, int32_t height, const int16_t* frame);
    CFpgaDarkAnalysis(const CFpgaDarkAnalysis&) = delete;
    CFpgaDarkAnalysis& operator=(const CFpgaDarkAnalysis&) = delete;
    ~CFpgaDarkAnalysis();

    // Per output (top-left, top-right, bottom-left, bottom-right): slope and intercept of the
    // dark level against the row distance, the overscan mean and the noise; an absent array is
    // not computed, and noise keeps the caller's value when no sample survives. Call once.
    void FitOutputLevels(double slope[4], double intercept[4], double* mean, double* noise);
    // Replaces the black frame (the calibration's width x height, row stride width) with the
    // smooth surface; nothing changes when the grid cannot be built.
    void RebuildShortBlack(int16_t* black);
    bool BuildBlockGrid(int32_t blockSize, std::vector<int16_t>& grid, int32_t& gridColumns, int32_t& gridRows) const;
    void InterpolateBlockGrid(int16_t* black, const std::vector<int16_t>& grid, int32_t gridColumns, int32_t gridRows,
                              int32_t blockSize) const;

    // The median of the five column medians of three rows around the sample; false (value 0)
    // when one of the fifteen samples is a marker.
    static bool MedianOfColumnMedians(const int16_t* sample, int32_t stride, int32_t& value);
    // The second smallest of five consecutive samples; false when one is a marker.
    static bool SecondSmallestOfFive(const int16_t* samples, int32_t& value);
    static bool IsMarker(int16_t sample) { return sample < -16384; }

protected:
    struct sGeometry {
        int32_t readoutColumns, readoutRows, splitColumn, splitRow;
        int32_t left, top, right, bottom;   // the reference area
        int32_t leftEnd, rightStart;        // the inner edges of the reference bands
        int32_t width, height;              // the black frame
    };

    sGeometry fGeometry;
    int32_t fWidth, fHeight;
    const int16_t* fFrame;
    CLinearRegression fFits[4];

    // The column-step facility, allocated but not run by any pass.
    std::vector<int16_t> fStepHistory;    // 5 x 4 x split column
    std::vector<int32_t> fStepOffsets;    // 4 x split column
    std::vector<int16_t> fStepList;       // at most 100 entries of three values
    int32_t fStepCount = 0;
    int32_t fStepThreshold = 6;
    double fPhaseSums[4] = {};
    int32_t fPhaseCounts[4] = {};
};
