#include "GeneratedCapture.h"

#include "UCaptureGenerator.h"

std::vector<uint8_t> GeneratedCapture(bool calibrated, std::string& why)
{
    return GeneratedCapture(calibrated, 0, why);
}

std::vector<uint8_t> GeneratedCapture(bool calibrated, uint32_t seed, std::string& why)
{
    sCaptureParameters p;
    if (seed != 0) {
        p.fSeed = seed;
        p.fCaptureId = 5000 + seed;
    }
    p.fSensorType = 6;
    p.fSerial = 70006;
    p.fWidth = 400;
    p.fHeight = 300;
    p.fCalibration = calibrated ? "full" : "none";
    sCaptureResult capture;
    if (MakeCapture(p, capture, &why) != 0)
        return {};
    return capture.fBytes;
}
