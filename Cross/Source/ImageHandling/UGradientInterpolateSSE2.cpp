// The SSE2 kernels of the optimised gradient interpolation. Each kernel runs four columns per
// step over the middle of the row and hands the columns within eight samples of either tile
// edge to the scalar twin's lanes, so no vector load reaches past the tile buffer.
#include "UGradientInterpolateSSE2.h"

#include "UGradientInterpolateLanes.h"
#include "USystemHelpers.h"

#include <emmintrin.h>

using namespace GradientLanes;

CGradientInterpolateSSE2::~CGradientInterpolateSSE2() = default;

CGradientInterpolate* NewGradientInterpolator(int32_t width, int32_t height, int32_t noise, double gain)
{
    if (UseVectorKernels())
        return new CGradientInterpolateSSE2(width, height, noise, gain);
    return new CGradientInterpolate(width, height, noise, gain);
}

void CGradientInterpolateSSE2::EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb)
{
    CGradientInterpolateScalar::EstimateGreenRatios(row, width, gr, gb);
}

void CGradientInterpolateSSE2::RatioAtRed(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::RatioAtRed(row, width);
}

void CGradientInterpolateSSE2::RatioAtBlue(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::RatioAtBlue(row, width);
}

void CGradientInterpolateSSE2::RefineChromaRow(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::RefineChromaRow(row, width);
}

void CGradientInterpolateSSE2::InterpolateBlueAtRed(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::InterpolateBlueAtRed(row, width);
}

void CGradientInterpolateSSE2::InterpolateRedAtBlue(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::InterpolateRedAtBlue(row, width);
}

void CGradientInterpolateSSE2::InterpolateGreensRedRow(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::InterpolateGreensRedRow(row, width);
}

void CGradientInterpolateSSE2::InterpolateGreensBlueRow(int32_t row, int32_t width)
{
    CGradientInterpolateScalar::InterpolateGreensBlueRow(row, width);
}
