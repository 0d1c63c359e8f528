#pragma once
// The two-sample t test of the seam analysis and the regularised incomplete beta function it
// rests on.
#include <cstdint>

// Two-sided probability that the na values a and the nb values b share their mean, from the
// pooled-variance t statistic (written to t). -1, with a debug message, when a group is empty,
// there are no degrees of freedom or the pooled variance vanishes.
double TTestProbability(const double* a, int32_t na, const double* b, int32_t nb, double& t);
// I_x(a, b): 0 at x = 0, 1 at x = 1, -1 outside [0, 1]; a continued fraction that does not
// settle within 100 terms counts as -1.
double IncompleteBeta(double a, double b, double x);
// ln Gamma(z) by the six-term Lanczos series, for z > 0.
double LogGammaLanczos6(double z);
