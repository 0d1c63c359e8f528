#pragma once
// Turning and cropping of interleaved 16-bit RGB images: the straightening of a developed image
// by its rotation angle and the cut of its relative crop, for the export rendering, the crop
// server, the six-shot finalisation and the colour-chart preview.
#include "UCropGeometry.h"

#include <cstdint>
#include <memory>

// The image turned by `degrees` (positive angles counter-clockwise as shown, rows top to bottom)
// with its new size: a quarter or half turn by the angle's octant, then three Lanczos-4 shears
// of what remains and a crop to the bounding box of the turned image, each side rounded half
// away from zero. The image itself is left alone. Null for a size that is not positive or when
// memory runs out. The debug key "debugRotation" stops after that many steps.
std::unique_ptr<uint16_t[]> RotateRect(const uint16_t* image, int32_t width, int32_t height, int32_t& outWidth,
                                       int32_t& outHeight, double degrees);
// Moves the relative rectangle's pixels to the start of the image as a compact image when the
// rectangle is narrower or lower than the image; otherwise leaves it and answers its size.
void CropToRelativeRect(uint16_t* image, int32_t width, int32_t height, const CTemplateRect<double>& rect,
                        int32_t& outWidth, int32_t& outHeight);
