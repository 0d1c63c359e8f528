#pragma once
// The calibration of a camera back, built from the calibration block stored in each capture,
// and the row pipeline that corrects a capture's raw rows as they arrive.
#include <cstdint>

// The diffusion coefficients of one row: 16 signed 16-bit words, weights with the calibration's
// fixed-point shift as fraction bits. "Even" and "odd" are the column parity; the steps are in
// 2^-16 weight units per column pair. Words 14 and 15 are always 0 and never read.
struct sDiffusionParams {
    int16_t fUpEven = 0;            // previous row's sample, even columns, value at column 0
    int16_t fDownEven = 0;          // next row's sample, even columns
    int16_t fUpOdd = 0;             // previous row's sample, odd columns, value at column 1
    int16_t fDownOdd = 0;           // next row's sample, odd columns
    int16_t fVertStepEven = 0;      // change of both vertical weights, even columns
    int16_t fVertStepOdd = 0;
    int16_t fHorzEven = 0;          // left and right neighbours, even columns
    int16_t fHorzOdd = 0;
    int16_t fHorzStepEven = 0;      // change of the horizontal weight, even columns
    int16_t fHorzStepOdd = 0;
    int16_t fCentreEven = 0;        // the pixel itself when no row gain table applies
    int16_t fCentreOdd = 0;
    int16_t fDisplacementOdd = 0;   // 0: the row has no displacement at all
    int16_t fDisplacementEven = 0;
    int16_t fUnused14 = 0;
    int16_t fUnused15 = 0;
};
static_assert(sizeof(sDiffusionParams) == 32, "sDiffusionParams is 16 words");

class CMorvaneCFCalibration {
public:
    CMorvaneCFCalibration();
    CMorvaneCFCalibration(const CMorvaneCFCalibration&) = delete;
    CMorvaneCFCalibration& operator=(const CMorvaneCFCalibration&) = delete;
    virtual ~CMorvaneCFCalibration();
};

// One request of row stages for the raw-correction worker: the calibration, the frame buffer,
// the stages to run, the signed black level and the newest row; the worker answers with the
// last row the stages completed.
struct sRowStagesJob {
    CMorvaneCFCalibration* fCalibration = nullptr;
    uint16_t* fFrame = nullptr;
    uint64_t fBits = 0;
    int32_t fSignedBlackLevel = 0;
    int32_t fRow = 0;
    bool fBusy = false;
};

// The row pipeline: `row` enters as the newest row and leaves as the last row that every
// requested stage has completed.
void RunRowStages(CMorvaneCFCalibration* calibration, uint16_t* frame, uint64_t bits, int32_t signedBlackLevel,
                  int32_t& row);
