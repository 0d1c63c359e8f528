#pragma once
// A 3-D colour lookup: trilinear interpolation of 16-bit colours through n x n x n nodes.
// The caller allocates, fills and frees the nodes and keeps them alive while the lookup lives;
// any number of threads may look up at once while nobody changes the nodes.
#include "UMatrix3x3.h"

#include <cstdint>

class CLookup {
public:
    // `nodes`: n^3 nodes of four floats (the fourth is not read); node (i, j, k) at
    // i + j n + k n^2, x fastest. n must be at least 2.
    CLookup(const float* nodes, int32_t n);
    virtual ~CLookup();

    // Components outside 0 ... 65535 (and NaN, as 0) are clamped first, so every lookup stays
    // inside the node array. The result is neither rounded nor clamped.
    Matrix3x1 Lookup(const Matrix3x1& colour) const;
    Matrix3x1 Interpolate(int32_t i, int32_t j, int32_t k, double tx, double ty, double tz) const;

private:
    double fInputRange = 65536.0;
    int32_t fN;
    int32_t fN2;
    int32_t fN3;
    double fNodeScale;   // input units per node step
    const float* fNodes;
};

// (b - a) t + a: the one interpolation step of the lookup.
double Lerp(double a, double b, double t);
// (a, b) is the pair at ty = 1, (c, d) the pair at ty = 0.
double Bilerp(double a, double b, double c, double d, double tx, double ty);
// Corners at (0,0,0), (1,0,0), (0,1,0), (1,1,0), (0,0,1), (1,0,1), (0,1,1), (1,1,1).
double Trilerp(const double* corners, double tx, double ty, double tz);
