#pragma once
// Two-dimensional median filters over single-channel 16-bit images. Each returns a new image of
// the input's size (unsigned 16-bit) that the caller owns, or null.
#include <cstdint>

class CGenImage;

// The sample of rank (count - 1) / 2 for an odd count and count / 2 - 1 for an even one, in
// ascending unsigned order: the median, or the lower of the two middle values. Reorders the
// samples in place.
uint16_t MedianOfSamples(uint16_t* samples, int32_t count);

// Median over an m-column by n-row window. Samples whose window would leave the image are
// copied from the input.
CGenImage* MedianFilter(const CGenImage* image, int32_t m, int32_t n);

// The same results, eight 5 x 5 windows at a time; other window sizes go to MedianFilter.
CGenImage* MedianFilterSSE2(const CGenImage* image, int32_t m, int32_t n);
// MedianFilterSSE2 while vector kernels are allowed (UseVectorKernels), else MedianFilter.
CGenImage* ChosenMedianFilter(const CGenImage* image, int32_t m, int32_t n);

// Median over 5-column by n-row windows on a plane that a vertical sensor seam crosses between
// columns seam - 1 and seam. No window mixes the two sides as they are: the four columns next
// to the seam see the other side shifted by half the level step measured across it.
CGenImage* FunkyMedian(const CGenImage* plane, int32_t n, int32_t seam);

// The same for a horizontal seam between rows seam - 1 and seam, with n-column by 5-row windows
// and one level step per column.
CGenImage* FunkyMedianHori(const CGenImage* plane, int32_t n, int32_t seam);

// The same results as FunkyMedian and FunkyMedianHori, eight windows at a time for n = 5 (other
// heights go to the plain forms), and their choice by UseVectorKernels.
CGenImage* FunkyMedianSSE2(const CGenImage* plane, int32_t n, int32_t seam);
CGenImage* FunkyMedianHoriSSE2(const CGenImage* plane, int32_t n, int32_t seam);
CGenImage* ChosenFunkyMedian(const CGenImage* plane, int32_t n, int32_t seam);
CGenImage* ChosenFunkyMedianHori(const CGenImage* plane, int32_t n, int32_t seam);
