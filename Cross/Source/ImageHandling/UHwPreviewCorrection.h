#pragma once
// Clean-up of the 16-bit RGB previews that four-quadrant backs send with a capture (three
// interleaved samples per pixel, rows of 3 x width samples).
//
// Such a back reads its sensor in four quadrants, and the preview shows level steps across the
// middle row and the middle column. CorrectPreviewSeams measures each channel on both sides of
// both seams in windows that stay inside one quadrant, weights the differences by level and
// noise, smooths them along the seam and shifts the pixels of each half towards each other,
// diffusing the rounding error along the row. SuppressColourSpikes clips single channels that
// stand out from their 3 x 3 neighbourhood much more than the other channels do.
//
// The seam correction is tuned by the debug keys "HwSplitWin" (window side, 16),
// "HwSplitLevelMin" (500), "HwSplitLevelMax" (1000), "HwSplitDevMin" (0.1), "HwSplitDevMax"
// (0.2) and "HwSplitRad" (smoothing radius, 50).
#include <cstdint>

// Mean and standard deviation of one channel in a measuring window.
struct sSeamChannelStats {
    double fMean = 0;
    double fDeviation = 0;
};

// Measures the three channels over the side x side window whose first row is y - side / 2 and
// whose first column is x - side / 2, counting only the pixels in the same vertical half as row
// y and the same horizontal half as column x (which also keeps the window inside the image).
// With at least side² / 4 pixels counted the record holds mean and deviation, otherwise the
// mean (0 without pixels) and a deviation of 0. Answers the minimum count side² / 4.
int32_t SeamWindowStats(sSeamChannelStats stats[3], const uint16_t* image, int32_t width, int32_t height, int32_t x,
                        int32_t y, int32_t side);

// Levels the quadrant seams of the image in place. An image not larger than the window side in
// both directions (or a window side below 1) passes unchanged.
void CorrectPreviewSeams(uint16_t* image, int32_t width, int32_t height);

// Clips colour spikes in place; the border pixels keep their samples. Images below 3 x 3 pass
// unchanged.
void SuppressColourSpikes(uint16_t* image, int32_t width, int32_t height);
