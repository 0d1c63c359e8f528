// A small card capture of the generator, in a unit of its own: the generator's TIFF emitter and
// the engine's directory headers do not go into one unit.
#include "UCaptureGenerator.h"

#include <cstdint>
#include <vector>

std::vector<uint8_t> SmallCardCapture()
{
    sCaptureParameters p;
    p.fWidth = 32;
    p.fHeight = 24;
    p.fCalibration = "plain";
    sCaptureResult capture;
    return MakeCapture(p, capture) == 0 ? capture.fBytes : std::vector<uint8_t>();
}
