#pragma once
// The streamed correction of a capture's conversion.
// Stand-in: corrects a whole frame of a CMOS back with its sensor's dark calibration only; replaced by the CCameraData family.
#include <cstdint>

struct sCalibrationHeader;

class CCameraData {
public:
    // Loads the dark calibration of the header's sensor, measures the frame and corrects every
    // row (black offset 256) and the listed pixels two rows behind. `iso` and `exposureMs` of 0
    // stand for a capture without exposure data. 0, or kErrMissingCalibration when the
    // calibration is missing, damaged or does not fit the frame (the frame is then unchanged).
    // The header's row length is the same afterwards, whatever happens.
    static int32_t CorrectDarkProfile(sCalibrationHeader& header, uint16_t* frame, int32_t width, int32_t height,
                                      uint32_t iso, uint32_t exposureMs);
};
