#pragma once
// An edge-directed 5 x 5 smoothing filter on interleaved 16-bit RGB. For every pixel it measures
// the luminance variation along eight directions through its neighbourhood, smooths luminance
// and colour differences with the kernels of the direction of least variation, and blends the
// result into the pixel with a strength that grows with the local contrast, at most 30 %. A
// border of two pixels stays as it is.
//
// The filter reads its neighbourhoods from a copy of the image, so that the image is written in
// place: APFilterInit allocates the copy, APFilterRun fills it and filters, APFilterFree frees it.
#include <cstdint>

struct sAPFilter {
    int32_t fKernelWidth = 0;
    int32_t fKernelHeight = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    uint16_t* fImage = nullptr;   // the caller's pixels
    uint16_t* fCopy = nullptr;    // owned: width x height x 3 samples
    int64_t fSize = 0;            // bytes of the copy
};

// Per direction, a luminance and a colour-difference kernel of 5 x 5 weights, rows top to bottom.
struct sAPFilterKernelPair {
    double fLuminance[25];
    double fColour[25];
};
extern const sAPFilterKernelPair kAPFilterKernels[8];

// Sets up the record for the image and allocates the copy; false (no copy) when the size is not
// positive or memory is short.
bool APFilterInit(sAPFilter& filter, uint16_t* image, int32_t width, int32_t height);
// Copies the image and filters it; nothing without a copy.
void APFilterRun(sAPFilter& filter);
// Filters the image from the copy as it stands.
void APFilterApply(sAPFilter& filter);
void APFilterFree(sAPFilter& filter);
