/*
 * Builds capture bytes in memory: the shorter overloads fill in seed 0 and 400 x 300 and pass on
 * to the longest, which, like the IPTC variant, ends in one helper that runs the generator.
 */
#include "GeneratedCapture.h"

#include "UCaptureGenerator.h"

std::vector<uint8_t> GeneratedCapture(bool calibrated, std::string& why)
{
    return GeneratedCapture(calibrated, 0, why);
}

std::vector<uint8_t> GeneratedCapture(bool calibrated, uint32_t seed, std::string& why)
{
    return GeneratedCapture(calibrated, seed, 400, 300, why);
}

namespace {

std::vector<uint8_t> Generated(bool calibrated, uint32_t seed, int32_t width, int32_t height,
                               const std::vector<std::pair<uint8_t, std::string>>& iptc, std::string& why)
{
    sCaptureParameters p;
    // Seed 0 keeps the parameters' default seed and capture id; any other sets both, so seed 3
    // gives id 5003 and different seeds give different ids.
    if (seed != 0) {
        p.fSeed = seed;
        p.fCaptureId = 5000 + seed;
    }
    p.fSensorType = 6;
    p.fSerial = 70006;
    p.fWidth = width;
    p.fHeight = height;
    p.fCalibration = calibrated ? "full" : "none";
    p.fIptc = iptc;
    sCaptureResult capture;
    // A non-zero result drops whatever the capture holds, so partial bytes are not returned.
    if (MakeCapture(p, capture, &why) != 0)
        return {};
    return capture.fBytes;
}

}   // namespace

std::vector<uint8_t> GeneratedCapture(bool calibrated, uint32_t seed, int32_t width, int32_t height, std::string& why)
{
    return Generated(calibrated, seed, width, height, {}, why);
}

std::vector<uint8_t> GeneratedCaptureWithIptc(uint32_t seed, const std::vector<std::pair<uint8_t, std::string>>& iptc,
                                              std::string& why)
{
    return Generated(true, seed, 400, 300, iptc, why);
}
