#pragma once
// A small generated camera capture (KVW bytes) for tests whose own headers clash with the
// capture generator's.
#include <cstdint>
#include <string>
#include <vector>

// A 400 x 300 capture of a CCD back, with its calibration or without; empty (and why) when the
// generator refuses.
std::vector<uint8_t> GeneratedCapture(bool calibrated, std::string& why);
