#pragma once
// The per-row kernels that bring each stored sensor row into the corrected 16-bit form and keep
// track of saturated and defective samples. They have no state; the caller picks which run, in
// which order and with which arguments.
//
// After correction 0xFFFF marks a defective or saturated sample and 0xFFFE a valid sample at the
// top of the range; a sample above 0xFFFD when a row is fetched counts as saturated.
//
// Rows are indexed from their start: a kernel with a first position and a count works on the
// samples first ... first + count - 1. Mask rows hold one bit a sample, bit 31 - (i mod 32) of
// word i / 32 for sample i. Gain pairs hold the gain of even and of odd sample positions.
#include <cstdint>

struct sDiffusionParams;

// Copies the range and marks its samples above 0xFFFD.
void CopyRowMarkSaturated(uint16_t* dst, const uint16_t* src, uint32_t* mask, int32_t count, int32_t first);
// Marks the samples of the range above 0xFFFD without copying.
void MarkSaturatedInRow(const uint16_t* row, uint32_t* mask, int32_t count, int32_t first);
// ((s - black) * gain) >> 14 + black, limited to 0 ... 65535; samples of 0xFFFE and up are marked
// and gained all the same. The samples at positions 0 and 1 pass unchanged and unmarked.
void GainRowAroundBlack(uint16_t* dst, const uint16_t* src, uint32_t* mask, int32_t count, int32_t first,
                        int32_t black, const int32_t gains[2]);
// Rows stored as signed offsets from black: black + ((v * gain) >> 13), limited to 0 ... 65535.
// Values from -32768 to -16385 are flags: 0 when bit 13 is set, else 0xFFFF and marked.
void DecodeSignedRow(uint16_t* dst, const uint16_t* src, int32_t black, uint32_t* mask, int32_t count,
                     int32_t first, const int32_t gains[2]);
// The readout non-linearity of a row read from both ends, corrected from each end toward the
// middle. `shapes` holds (c, e) of the left half then of the right half, `amplitudes` d of each
// half; a half with c <= 0 or e <= 0 is left alone.
void CorrectRowLinearity(uint16_t* row, const int16_t shapes[4], const int16_t amplitudes[2], int16_t power,
                         int32_t length);
// Each sample times the gain, truncated and limited to 0 ... 65534.
void ScaleRow(uint16_t* row, int32_t count, double gain);
// Lowers samples 1 and 3 of the quad by the quadratic through (0, y0), (a/2, y1), (a, y2) at
// position x, with the triples of `profile` chosen by the parity of x.
void SubtractQuadraticProfile(uint16_t* quad, int32_t divisor, int32_t x, const int16_t profile[9]);
// Writes the markers: 0xFFFF where the mask bit is set, 0xFFFE for any other 0xFFFF.
void MarkSaturatedPixels(uint16_t* row, const uint32_t* mask, int32_t count);

// Lowers the next-row weights of row `row` of a frame of `height` rows by the lens term: the
// quadratic through the top, middle and bottom values of the nine lens-diffusion words. The
// coefficient shift is not needed.
void ApplyLensDiffusion(sDiffusionParams& params, uint32_t shift, int32_t height, int32_t row, const int16_t lens[9]);
