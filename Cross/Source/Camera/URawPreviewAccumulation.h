#pragma once
// Feeds runs of a raw frame's 16-bit Bayer samples, in row-major order, into a raw preview
// builder. A run may have any length and end anywhere (inside a row, inside the top skip, past
// the end of the frame: the excess is ignored); each call continues where the previous one
// stopped, so a frame may arrive row by row or in transfer-sized chunks. A block row is written
// once the run reaches the end of the sensor row that completes it. Nothing is allocated.
#include <cstdint>

class CRawPreviewBuilder;

void AccumulateRawPreview(CRawPreviewBuilder& builder, const uint16_t* samples, int64_t count);
// The same for a builder set up with a black offset: each block's sum gets the builder's black
// term before the gain, a negative result counting as 0.
void AccumulateRawPreviewDual(CRawPreviewBuilder& builder, const uint16_t* samples, int64_t count);
// The general per-sample loop only (the reference the unrolled path must match).
void AccumulateRawPreviewGeneral(CRawPreviewBuilder& builder, const uint16_t* samples, int64_t count, bool dual);
