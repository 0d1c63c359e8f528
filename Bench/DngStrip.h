#pragma once
// Our lossless reader's decode of the raw strip of a DNG our writer made, apart from the
// benchmarks that include the capture generator (whose TIFF emitter has its own tag types).
#include <cstdint>
#include <string>
#include <vector>

// Decodes the strip of the DNG's raw sub-directory, whose coded rows hold two sensor rows each,
// into `height` rows of `width` samples. False, with the reason, when the file has no such
// strip or it does not decode to that frame.
bool DecodeDngStrip(const std::string& path, int32_t width, int32_t height, std::vector<uint16_t>& samples,
                    std::string& why);
