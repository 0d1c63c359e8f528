#pragma once
// The calibration of a camera back, built from the calibration block stored in each capture,
// and the row pipeline that corrects a capture's raw rows as they arrive.
// Stand-in: an empty calibration; RunRowStages changes nothing; replaced by the MorvaneCFCalibration family.
#include <cstdint>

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
