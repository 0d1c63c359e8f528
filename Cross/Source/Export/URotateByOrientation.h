#pragma once
// Interleaved RGB pixels turned as a TIFF or EXIF orientation code says the stored image is to be
// shown, in 8 and 16 bits.
#include <cstdint>

// Copies width x height RGB pixels (3 samples each, rows from the top, no padding) into
// `destination`, turned by the orientation code: 1 as stored, 2 mirrored left to right, 3 turned
// half way, 4 mirrored top to bottom, 5 transposed (row n becomes column n), 6 turned a quarter
// clockwise, 7 transversed, 8 turned a quarter anticlockwise. Codes 5 to 8 give height x width
// pixels; any other code copies.
void OrientRGB8Image(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                     int32_t orientation);
void OrientRGB16Image(int32_t width, int32_t height, const uint16_t* source, uint16_t* destination,
                      int32_t orientation);
