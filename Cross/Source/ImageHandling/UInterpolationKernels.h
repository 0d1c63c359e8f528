#pragma once
// Interpolation weights for resampling at fractional positions: the kernel functions, and
// fixed-point weight tables of 512 phases that filters index instead of evaluating sines per
// sample. Table weights are in units of 1/16384; phase p stands for the fraction (p + 0.5) / 512.
// In the four-tap tables entry k of a phase weighs the sample at offset k - 1 from the sample
// just below the position (offsets -1..2); in the six-tap table the offsets are -2..3.
#include <cstdint>

// Cubic convolution with a = -1: 1 at 0, 0 at every other integer and beyond 2.
float CubicKernel(float x);
// a sin(pi x) sin(pi x / a) / (pi x)^2 inside the window a, 1 near 0, 0 outside.
float LanczosKernel(float x, int32_t a);
// The Lanczos kernel with window 4, in doubles.
double Lanczos4(double x);
// weights[i] = Lanczos4(i + x - 4), i = 0..7, normalised to sum 1. False, the weights left
// unnormalised, when their sum is not positive.
bool Lanczos4Weights(double weights[8], double x);

// 512 x 4 weights of the cubic kernel (false) or of the Lanczos-2 kernel (true). Built once,
// on the first request from any thread, and shared for the life of the process.
const int32_t* GetInterpolationTable4(bool lanczos);
// 512 x 6 weights of the Lanczos-3 kernel, built and shared the same way.
const int32_t* GetLanczos3Table();

constexpr int32_t kInterpolationPhases = 512;
constexpr int32_t kInterpolationOne = 16384;
