#pragma once
// 8-bit RGB pixels turned as an EXIF orientation code says the stored image is to be shown.
#include <cstdint>

// Copies width x height RGB pixels (3 bytes each, rows from the top) into `destination`, turned
// by the orientation code: 1 as stored, 2 mirrored left to right, 3 turned half way, 4
// mirrored top to bottom, 5 transposed, 6 turned a quarter clockwise, 7 transversed, 8 turned a
// quarter anticlockwise. Codes 5 to 8 give height x width pixels; any other code copies.
void RotateRGB8ByOrientation(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                             int32_t orientation);
