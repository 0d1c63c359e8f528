// A small capture as a back writes it, for tests whose other headers clash with the
// generator's TIFF types.
#include "UCaptureGenerator.h"

#include <cstdint>
#include <vector>

std::vector<uint8_t> SmallBackCapture()
{
    sCaptureParameters parameters;
    parameters.fSensorType = 6;
    parameters.fWidth = 400;
    parameters.fHeight = 300;
    parameters.fCalibration = "rows";
    sCaptureResult capture;
    return MakeCapture(parameters, capture) == 0 ? capture.fBytes : std::vector<uint8_t>();
}
