#pragma once
// Simulated frames from TIFF files: the first directory of a plain, single-strip TIFF, read
// from the file's first 2,000 bytes.
#include <cstdint>
#include <cstdio>

// Reads width, height, bits per sample, photometric, compression (1 when absent), strip offset
// and strip byte count; true only when all seven were found. Photometric is reported as the
// image mode: 1 for grey (0, 1 and 32803, a mosaic), 3 for RGB (2), 4 for CMYK (5); other values
// leave it untouched. When the strip offset was met the file is left positioned there. Values
// that would have to be read past the 2,000 bytes, or of a type without a size, stay unread.
bool ReadTestFrameTiffHeader(std::FILE* file, uint32_t& width, uint32_t& height, uint32_t& bits,
                             uint32_t& photometric, uint32_t& compression, uint32_t& stripOffset,
                             uint32_t& stripByteCount);
