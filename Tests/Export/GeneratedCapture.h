#pragma once
// A small generated camera capture (KVW bytes) for tests whose own headers clash with the
// capture generator's.
#include <cstdint>
#include <string>
#include <vector>

// A 400 x 300 capture of a CCD back, with its calibration or without; empty (and why) when the
// generator refuses.
std::vector<uint8_t> GeneratedCapture(bool calibrated, std::string& why);
// The same with its own scene and image unique id for each seed.
std::vector<uint8_t> GeneratedCapture(bool calibrated, uint32_t seed, std::string& why);
