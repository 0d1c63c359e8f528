#pragma once
// The default tile interpolator: the optimised gradient interpolation with its inner kernels in
// SSE2, four floats or eight 16-bit values per instruction, or twice as many in AVX2 where the
// processor has it and the debug key "noavx2" is not set (the same samples either way). The
// columns within eight samples of the tile edges run the scalar twin's lanes, which compute the
// same values, so no vector load leaves a row; only the green at red and blue, whose lanes are
// the costliest, runs an SSE2 block there and puts back the columns it must not touch. Only the outputs taken through the approximate reciprocal (the ratios at the
// greens, the chroma of the conversion and the chroma refinement) differ from the twin, by the
// reciprocal's relative error of about 2^-11 (more where a difference follows the quotient).
#include "UGradientInterpolateOptimized.h"

struct sGradientKernelPlanes;

class CGradientInterpolateSSE2 : public CGradientInterpolateScalar {
public:
    CGradientInterpolateSSE2(int32_t width, int32_t height, int32_t noise, double gain);
    ~CGradientInterpolateSSE2() override;

    // True when the kernels run their AVX2 blocks (chosen once, when made).
    bool UsesAvx2() const { return fAvx2; }

    void EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb) override;
    void RatioAtRed(int32_t row, int32_t width) override;
    void RatioAtBlue(int32_t row, int32_t width) override;
    void RefineChromaRow(int32_t row, int32_t width) override;
    void InterpolateRedRow(int32_t row, int32_t width) override;
    void InterpolateBlueRow(int32_t row, int32_t width) override;
    void InterpolateBlueAtRed(int32_t row, int32_t width) override;
    void InterpolateRedAtBlue(int32_t row, int32_t width) override;
    void InterpolateGreensRedRow(int32_t row, int32_t width) override;
    void InterpolateGreensBlueRow(int32_t row, int32_t width) override;

private:
    void RatioAtOwnColourSSE2(int32_t row, int32_t first, int32_t last, int32_t width);
    void OtherAtOwnColourSSE2(int32_t row, int32_t first, int32_t last, int32_t width);
    void GreensRowSSE2(int32_t row, int32_t width);
    void GreenRowSSE2(int32_t row, int32_t width);
    sGradientKernelPlanes KernelPlanes();

    bool fAvx2;
};

// The gradient interpolator the engine runs: the SSE2 form while vector kernels are allowed
// (UseVectorKernels), else the plain CGradientInterpolate.
class CGradientInterpolate* NewGradientInterpolator(int32_t width, int32_t height, int32_t noise, double gain);
