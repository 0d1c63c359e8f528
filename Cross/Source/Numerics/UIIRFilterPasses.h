#pragma once
// The single-precision passes shared by the plain and the SSE2 float filters. Both evaluate
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 in this order in single precision, so they agree to
// the bit.
#include <algorithm>
#include <cstdint>

struct sFloatSection {
    float fB0, fB1, fB2, fA1, fA2;
    explicit sFloatSection(const float* c) : fB0(c[0]), fB1(c[1]), fB2(c[2]), fA1(c[5]), fA2(c[6]) {}
};

struct sFloatLimits {
    bool fOn;
    float fLower, fUpper;
    float Apply(float x) const { return fOn ? std::min(std::max(x, fLower), fUpper) : x; }
};

// One row pass from zero state, forwards or backwards; in and out may be the same line.
inline void FloatRowPass(const float* in, float* out, int32_t n, const sFloatSection& s, sFloatLimits limits,
                         bool backward)
{
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = backward ? n - 1 - k : k;
        const float x = limits.Apply(in[i]);
        const float y = s.fB0 * x + s.fB1 * x1 + s.fB2 * x2 - s.fA1 * y1 - s.fA2 * y2;
        out[i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
}

// The column state of one section: four planes of one value per column (x1, x2, y1, y2).
struct sFloatColumnState {
    float* fX1;
    float* fX2;
    float* fY1;
    float* fY2;
    sFloatColumnState(float* work, int32_t width)
        : fX1(work), fX2(work + width), fY1(work + 2 * width), fY2(work + 3 * width)
    {
    }
};

// One step of every column recursion over one line, in place, for columns [from, to).
inline void FloatColumnStep(float* line, int32_t from, int32_t to, const sFloatSection& s, const sFloatColumnState& w)
{
    for (int32_t c = from; c < to; ++c) {
        const float x = line[c];
        const float y = s.fB0 * x + s.fB1 * w.fX1[c] + s.fB2 * w.fX2[c] - s.fA1 * w.fY1[c] - s.fA2 * w.fY2[c];
        line[c] = y;
        w.fX2[c] = w.fX1[c];
        w.fX1[c] = x;
        w.fY2[c] = w.fY1[c];
        w.fY1[c] = y;
    }
}
