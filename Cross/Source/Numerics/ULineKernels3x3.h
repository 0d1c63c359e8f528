#pragma once
// Small neighbourhood kernels that compute one output line from a line of a plane and its
// neighbours. `centre` points at the first sample of the centre line, `stride` is the plane's
// row stride in samples (the lines above and below are read at -stride and +stride), `width`
// the line length and `out` the output line of `width` samples.
//
// The plain kernels compute samples 1 to width - 2 (2 to width - 3 for the 5x5 and copy
// kernels) and set or copy the edges as each says. Sums of the 16-bit kernels are formed in 32
// bits and their low 16 bits stored, so a negative high-pass value is kept in two's complement.
//
// The SSE2 kernels take 8 (16-bit) or 4 (float) samples per step and write every sample. Their
// rounding (avg(a, b) = (a + b + 1) >> 1 on unsigned 16-bit values) and their edge neighbours
// are their own: beyond either end of a 16-bit line a neighbour is 0; left of a float line's
// first sample stands the fourth sample's column value, right of its last sample the first lane
// of the block before (the line's own first lane for a line of one block), or 0 for the min/max
// and row-range kernels. A line that ends inside a block reads as if zeros followed it, so there
// the neighbours beyond its end are 0 for every kernel; nothing past its end is read or written.
#include <cstdint>

void SmoothLine3x3(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
void SmoothLine3x3Half(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
void SmoothLine3x3Signed(const int16_t* centre, int32_t stride, int32_t width, int16_t* out);
void SmoothLine3x3Float(const float* centre, int32_t stride, int32_t width, float* out);
// (4 centre - the four diagonals) >> 2.
void DiagonalHighPassLine(const int16_t* centre, int32_t stride, int32_t width, int16_t* out);
// (4 centre - the four diagonals) >> 3, from unsigned samples.
void DiagonalHighPassLineHalf(const uint16_t* centre, int32_t stride, int32_t width, int16_t* out);
// Median of the three row medians of the 3x3 neighbourhood. The samples compare as signed
// 16-bit values, so planes for it hold values up to 32,767.
void MedianOf3Line(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
void MedianOf3LineFloat(const float* centre, int32_t stride, int32_t width, float* out);
// Median of the medians of the columns at -h, 0 and +h (each over -v, 0, +v), unsigned.
uint16_t MedianOfColumns3x3(const uint16_t* sample, int32_t verticalStep, int32_t horizontalStep);
// Sample i of the line lies at centre[i * horizontalStep]; out[i] is MedianOfColumns3x3 there.
void MedianOfColumnsLine(const uint16_t* centre, int32_t verticalStep, int32_t horizontalStep, int32_t width,
                         uint16_t* out);
// The centre limited to the range of its eight (or four direct) neighbours.
void ClampToNeighbours8Line(const float* centre, int32_t stride, int32_t width, float* out);
void ClampToNeighbours4Line(const float* centre, int32_t stride, int32_t width, float* out);
// Maximum and minimum of left, centre and right; the ends use the two samples they have.
void MinMax3Line(const float* line, int32_t width, float* outMax, float* outMin);
// The centre limited to [min(left, right, minAbove, minBelow), max(left, right, maxAbove,
// maxBelow)], the four further lines being MinMax3Line results of the rows around.
void ClampToRowRangesLine(const float* line, const float* maxAbove, const float* minAbove, const float* maxBelow,
                          const float* minBelow, int32_t width, float* out);
// A 5x5 sharpening kernel of weight 64, the sum shifted right by 6.
void Sharpen5x5Line(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
void CopyLineInterior(const uint16_t* source, int32_t width, uint16_t* out);
// In place, at every second position (odd from 3, or even from 2) before width - 3: the
// weighted mean of the four direct neighbours x, each weighing 1 - |g - x| / (x + g) with g
// the guide at that position. Samples 0, 1, width - 3 and width - 2 become 0. Width is even.
void GuidedAverageLine(uint16_t* centre, int32_t stride, int32_t width, const uint16_t* guide, bool evenPositions);

void SmoothLine3x3SSE2(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
void SmoothLine3x3HalfSSE2(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
void SmoothLine3x3FloatSSE2(const float* centre, int32_t stride, int32_t width, float* out);
// centre - avg(e left, e right) with e = avg(up, down), saturated to signed 16 bits.
void DiagonalHighPassLineSSE2(const int16_t* centre, int32_t stride, int32_t width, int16_t* out);
// (centre >> 1) - (avg(e left, e right) >> 1), saturated to signed 16 bits.
void DiagonalHighPassLineHalfSSE2(const uint16_t* centre, int32_t stride, int32_t width, int16_t* out);
// Column medians first, then the median across columns (in general not the plain kernel's
// order); a median of three is a + b + c - max - min.
void MedianOfColumnsLineFloatSSE2(const float* centre, int32_t stride, int32_t width, float* out);
void MinMax3LineSSE2(const float* line, int32_t width, float* outMax, float* outMin);
void ClampToRowRangesLineSSE2(const float* line, const float* maxAbove, const float* minAbove, const float* maxBelow,
                              const float* minBelow, int32_t width, float* out);

// The line kernels that have an SSE2 twin, as the engine runs them: the twins while vector
// kernels are allowed (UseVectorKernels), else the plain kernels. Taken once per plane.
struct sLineKernels3x3 {
    void (*fSmooth)(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
    void (*fSmoothHalf)(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out);
    void (*fSmoothFloat)(const float* centre, int32_t stride, int32_t width, float* out);
    void (*fDiagonalHighPass)(const int16_t* centre, int32_t stride, int32_t width, int16_t* out);
    void (*fDiagonalHighPassHalf)(const uint16_t* centre, int32_t stride, int32_t width, int16_t* out);
    void (*fMedianOf3Float)(const float* centre, int32_t stride, int32_t width, float* out);
    void (*fMinMax3)(const float* line, int32_t width, float* outMax, float* outMin);
    void (*fClampToRowRanges)(const float* line, const float* maxAbove, const float* minAbove,
                              const float* maxBelow, const float* minBelow, int32_t width, float* out);
};
const sLineKernels3x3& ChosenLineKernels3x3();
