#pragma once
// The vector kernels of the one-pass Bayer noise reduction, with their plain twins. One call
// filters 16 consecutive columns of a pair of rows (upper row y, lower row y + 1) of a mosaic
// stored in the group layout: every run of 16 columns c .. c + 15 (c a multiple of 16 from the
// buffer's start) holds its 8 even-column samples, then its 8 odd-column samples, so one 8-lane
// vector holds one Bayer position. Output goes out in natural column order.
//
// Each output sample is the mean of the samples of its own position in a window of rows
// dy = -KY, -KY + 2, .., KY - 2 (only dy = 0 in the one-dimensional form) and columns
// dx = -KX, -KX + 2, .., +KX whose features lie within the thresholds of the centre's. Features
// of the sample V at (y, x), every average rounded up, (a + b + 1) >> 1:
//      Vv = avg(up, down)    Vh = avg(left, right)
//      Vd = avg(avg(upper right, lower right), avg(upper left, lower left))
//   A, D (even row even column, odd row odd column): Vx = avg(Vv, Vh), L = avg(avg(V, Vd), Vx)
//   B, C (the two greens):                           L = avg(V, avg(Vv, Vh))
// Tests, all strict: |L' - L| < Tl and |V' - V| < Tc everywhere; at A and D |Vd' - Vd| < Tp and
// |Vx' - Vx| < Tp; at B and C |Vh' - Vh| < Tp2 and |Vv' - Vv| < Tp2, with IGP also
// |Vd' - Vd| < Tl. With SignShift every compared quantity is halved first (the samples use all
// 16 bits); without it the samples are at most 32767. Differences are signed 16-bit. The
// unhalved accepted samples are summed in 32 bits and the mean is the single-precision quotient
// rounded to nearest, ties to even. A lane that accepts nothing (a threshold below 1) keeps its
// centre sample.
//
// The pair forms (BayerNrKernel1D, BayerNrKernel2D) read no sample before the window's first
// group: for the first sample of each output group (A and C at column c) the candidate at
// dx = -KX sees 32767 as its left neighbour and as its left vertical average, so their results
// depend on where the groups start. The simple forms (BayerNrSimpleKernel1D,
// BayerNrSimpleKernel2D) read the real samples there, from the group before the window: their
// results depend on the samples around each output only.
#include <cstddef>
#include <cstdint>
#include <vector>

// The window's half-sizes (16 or 32 on the vector paths; KX a multiple of 16).
struct sBayerNrWindow {
    int32_t fKX = 16;
    int32_t fKY = 16;
};

// The four thresholds, each repeated into every lane.
struct sBayerNrVectorThresholds {
    int16_t fLuma = 1;
    int16_t fChannel = 1;
    int16_t fPattern = 1;
    int16_t fPattern2 = 1;
};

// centre: the group of the 16 output columns in the upper row; out: the upper row's results,
// the lower row's one outStride later. Strides in samples.
typedef void (*tBayerNrKernel)(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                               ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds);

enum class eBayerNrKernelForm { eOneDim, eTwoDim, eSimpleTwoDim, eSimpleOneDim };

// The SSE2 kernels (the plain ones where SSE2 is not available).
template <bool kSignShift, bool kIGP>
void BayerNrKernel1D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                     ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds);
template <bool kSignShift, bool kIGP>
void BayerNrKernel2D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                     ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds);
template <bool kSignShift, bool kIGP>
void BayerNrSimpleKernel1D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                           ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds);
template <bool kSignShift, bool kIGP>
void BayerNrSimpleKernel2D(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                           ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds);

// The plain per-sample definitions the vector kernels equal bit for bit.
template <eBayerNrKernelForm kForm, bool kSignShift, bool kIGP>
void BayerNrKernelPlain(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                        ptrdiff_t outStride, const sBayerNrVectorThresholds& thresholds);

// The compared quantities of the sample at row r (0 the upper row of the pair) and column j,
// both counted from the centre group's first column: cross selects the A and D features
// (Vx; L through Vd and Vx), leftEdge the pair forms' 32767 on the left.
struct sBayerNrFeatures {
    int32_t fL, fV, fVv, fVh, fVd, fVx;
};
sBayerNrFeatures BayerNrFeatures(const uint16_t* centre, ptrdiff_t stride, int32_t r, int32_t j, bool cross,
                                 bool leftEdge, bool signShift);

// The kernel sets: the plain twins, the SSE2 forms, and the AVX2 forms (two position types at
// once on 16 lanes, the same results; only where the processor has AVX2).
enum class eBayerNrKernelSet { ePlain, eSSE2, eAVX2 };

// The member of a set for a form and the object's settings; null for AVX2 where the processor
// or the build lacks it.
tBayerNrKernel GetBayerNrKernel(eBayerNrKernelForm form, bool signShift, bool igp, eBayerNrKernelSet set);
// vector false gives the plain twin, true the AVX2 form where there is one, else the SSE2 form.
tBayerNrKernel GetBayerNrKernel(eBayerNrKernelForm form, bool signShift, bool igp, bool vector);
tBayerNrKernel GetBayerNrKernelAvx2(eBayerNrKernelForm form, bool signShift, bool igp);

// The simple two-dimensional filter over a region of a mosaic in its natural layout (samples in
// column order, not rearranged into groups): the row pairs y0, y0 + 2, .. below y1 at the
// columns x0 .. x1 - 1 (x1 - x0 a multiple of 16), written at the same places of out, whose
// rows lie `stride` apart as the source's do. Every result equals the simple two-dimensional
// kernel's for the groups there; each sample's features are computed once for a band of rows
// and a block of columns rather than once for every window that holds them. It reads the rows
// y0 - KY - 1 .. y1 + KY - 2 and, in each, the columns x0 - KX - 1 .. x1 + KX (column -1 is the
// previous row's last sample, as the kernels see it). workspace grows to a few hundred KB and
// is best kept by the caller between calls. Runs only where BayerNrSimpleRegionAvailable says
// so: with AVX2, KX 16 or 32 and an even KY of at most 32. wide (only where
// BayerNrSimpleRegionWide says the processor has AVX-512) takes 32 columns a step; the results
// are the same.
bool BayerNrSimpleRegionAvailable(const sBayerNrWindow& window);
bool BayerNrSimpleRegionWide();
void BayerNrSimpleRegion2D(const sBayerNrWindow& window, const uint16_t* src, uint16_t* out, ptrdiff_t stride,
                           int32_t y0, int32_t y1, int32_t x0, int32_t x1, const sBayerNrVectorThresholds& thresholds,
                           bool signShift, bool igp, bool wide, std::vector<int16_t>& workspace);

// Rearranges whole 16-sample groups in place into the group layout (count a multiple of 16).
void DeinterleaveGroups(uint16_t* samples, int64_t count);
// A trailing half group of 8 samples: its 4 even samples, then its 4 odd samples ORed with
// 0x7FFF, so that they fail every test of a normal neighbourhood.
void DeinterleaveHalfGroup(uint16_t* samples);
