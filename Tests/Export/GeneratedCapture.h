#pragma once
// A small generated camera capture (KVW bytes) for tests whose own headers clash with the
// capture generator's.
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

// A 400 x 300 capture of a CCD back, with its calibration or without; empty (and why) when the
// generator refuses.
std::vector<uint8_t> GeneratedCapture(bool calibrated, std::string& why);
// The same with its own scene and image unique id for each seed.
std::vector<uint8_t> GeneratedCapture(bool calibrated, uint32_t seed, std::string& why);
// A capture of the given calibrated size, its own scene and image unique id for each seed.
std::vector<uint8_t> GeneratedCapture(bool calibrated, uint32_t seed, int32_t width, int32_t height, std::string& why);
// The 400 x 300 calibrated capture of the seed with IPTC record 2 datasets in its IFD0.
std::vector<uint8_t> GeneratedCaptureWithIptc(uint32_t seed, const std::vector<std::pair<uint8_t, std::string>>& iptc,
                                              std::string& why);
