#pragma once
// Saturated areas of a Bayer mosaic and the rebuilding of one channel of interleaved RGB pixels.
//
// On a mosaic, "marked" means a sample of exactly 0xFFFF. MarkSaturatedBlocks marks the areas
// whose samples reach a threshold of their own site; RepairBloomTrails repairs the narrow
// vertical streaks of marked samples and the bright trails that run down from marked areas.
// A mosaic has rows of `width` samples; an odd row phase drops its first row, an odd column
// phase its first column (the stride stays `width`). After that shift the site class of (y, x)
// is 2 (y mod 2) + (x mod 2).
//
// On RGB data, ReconstructChannel rebuilds channel C of a run or block of pixels from the colour
// fractions of the window around it, after putting the window's mean into channel A where the
// window is flat. The front ends choose fixed windows and channel roles.
//
// None of these checks bounds: the caller keeps the whole mosaic, or the whole window, inside
// its buffer.
#include <cstdint>

// Marks every 2 x 2 block whose four samples reach their site's threshold, then grows the
// marking six times into neighbouring samples that reach theirs. Answers the number of
// markings (4 per block, also for samples that were marked already, 1 per grown sample).
int32_t MarkSaturatedBlocks(uint16_t* mosaic, int32_t width, int32_t rows, int32_t columnPhase, int32_t rowPhase,
                            uint16_t t0, uint16_t t1, uint16_t t2, uint16_t t3);

// Repairs streaks and trails of marked samples in place. `gains` (three: class 0, classes 1
// and 2, class 3) or null; without gains only the streaks are filled. True when the last list
// built holds an entry.
bool RepairBloomTrails(uint16_t* mosaic, int32_t width, int32_t rows, int32_t columnPhase, int32_t rowPhase,
                       const double* gains);

// a, b, c point at channels A, B and C of the anchor pixel (the first to repair). The window is
// m pixels (along pixelStep) by n rows (along rowStep), starting dc pixels and dr rows before the
// anchor; useMask holds n x m entries, row by row, non-zero for a pixel whose colour counts. The
// repair area is rc pixels by rr rows from the anchor. With `marker` the written values are
// replaced by the markers 65000 (for a dark value) and 10 (for a bright one).
void ReconstructChannel(uint16_t* a, uint16_t* b, uint16_t* c, int32_t pixelStep, int32_t rowStep, int32_t m, int32_t n,
                        int32_t dc, int32_t dr, const int32_t* useMask, int32_t rc, int32_t rr, bool marker);

// Rebuilds red (or blue) of `count` pixels along a line from `pixel` (its red sample): a 16 x 7
// window for a count of 4, else 10 x 5, the line itself left out of the colours.
void RepairPixelsRGB(bool rebuildRed, uint16_t* pixel, int32_t pixelStep, int32_t rowStep, int32_t count, bool marker);
// Rebuilds a block of count x count pixels: green for order 1, red for order 0, blue otherwise;
// a 12 x 12 window for a count of 4, else 6 x 6, the centre block left out of the colours.
void RepairPixelsRGBOrdered(int32_t order, uint16_t* pixel, int32_t pixelStep, int32_t rowStep, int32_t count,
                            bool marker);
