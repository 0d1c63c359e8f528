#pragma once
// Straightening of interleaved RGB images by any angle, and the small buffer operations that go
// with it: the horizontal shear, the relative crop in place and the integer box reduction.
//
// The rotation turns the image a quarter or half turn by the angle's octant, so that at most
// 45 degrees remain, and rotates by the rest with three Lanczos-4 shears (across the rows, the
// columns and the rows again) over a mirrored border, then crops the result to the rotated image's
// bounding box. Buffers are rows of R, G, B samples, top to bottom, without padding; operations
// that make a new buffer hand it to the caller and leave their source alone.
#include "UCropGeometry.h"

#include <cstdint>
#include <memory>

// The image turned by `degrees` (counter-clockwise as shown), with its new size; null when the
// size is not positive or memory runs out. The debug key "debugRotation" (1 to 5) stops after
// that many steps (quarter turn, border, first, second and third shear) as a developer aid.
std::unique_ptr<uint8_t[]> RotateRGB8Image(const uint8_t* image, int32_t width, int32_t height, double degrees,
                                           int32_t& outWidth, int32_t& outHeight);
// The same rotation for both sample depths; RotateRGB8Image and the 16-bit RotateRect run it.
template <class T>
std::unique_ptr<T[]> RotateRGBImage(const T* image, int32_t width, int32_t height, double degrees,
                                    int32_t& outWidth, int32_t& outHeight);

// `rows` rows of `width` pixels shifted right by a growing amount: row i by i x |factor| when the
// factor is negative, else by (rows - 1 - i) x |factor|, resampled with eight Lanczos-4 taps.
// The new buffer is width + int((rows - 1) x |factor|) wide and zero outside the shifted rows;
// null for a size that is not positive or when memory runs out.
std::unique_ptr<uint8_t[]> ShearRGB8Image(const uint8_t* source, int32_t width, int32_t rows, double factor,
                                          int32_t& newWidth);
std::unique_ptr<uint16_t[]> ShearRGB16Image(const uint16_t* source, int32_t width, int32_t rows, double factor,
                                            int32_t& newWidth);

// Cuts the relative rectangle (left, top, right, bottom as fractions of the size) out of the
// image in place: its pixels become a compact image at the start of the buffer. A rectangle at
// least as wide and as high as the image changes nothing. Parts outside the image are left out.
void CropRGB8ToRect(uint8_t* image, int32_t width, int32_t height, const CTemplateRect<double>& rect,
                    int32_t& outWidth, int32_t& outHeight);
template <class T>
void CropRGBImageToRect(T* image, int32_t width, int32_t height, const CTemplateRect<double>& rect,
                        int32_t& outWidth, int32_t& outHeight);

// Shrinks `source` by the whole factor into `destination` (width / factor x height / factor
// pixels of `samples` samples): each sample is the truncated mean of its factor x factor block.
// Rows and columns beyond the last whole block are left out.
void ReduceRGB8Image(const uint8_t* source, uint8_t* destination, int32_t samples, int32_t width, int32_t height,
                     int32_t factor);
