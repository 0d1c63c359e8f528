#pragma once
// Separable, zero-phase recursive low-pass filters for whole planes: every line is filtered
// forwards and then backwards with a second-order section (or a cascade of two), then every
// column likewise. A section's coefficients are b0, b1, b2, 0, a0 = 1, a1, a2, 0; each pass runs
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 over the two previous inputs and outputs.
//
// Row passes start from zero state. The downward column pass starts from zero state; the upward
// one goes on from the state the downward pass left at the bottom.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

using tFixedSection = std::array<int32_t, 8>;
using tFixedSections2 = std::array<int32_t, 16>;

constexpr int32_t kLowPassIndexCount = 45;

// Row `index` (0-44) of the Butterworth low-pass tables: 0 is the identity; 1-44 are the
// sections for a period fs / fc of 2.1, 2.3, 2.5, 2.75, 3, 3.5, 4, 4.5, 5, then 6 to 40.
// The fourth-order row is its two sections, the first (Q 1.3066) first.
void GetLowPass2OrderFloat(float* out, int32_t index);
void GetLowPass4OrderFloat(float* out, int32_t index);
// The same scaled by 2^shift (formed as a 32-bit integer, multiplied in single precision) and
// truncated toward zero.
void GetLowPass2OrderFixed(int32_t* out, int32_t index, int32_t shift);
void GetLowPass4OrderFixed(int32_t* out, int32_t index, int32_t shift);

// Fixed-point filters: sums in 32 bits (wrapping), shifted right arithmetically by the shift.
// The input is read at the row stride (the width when given as 0); the output plane has the
// same stride and every pass after the first works in place on it.
class C2DIIRFilter2Order_Short {
public:
    C2DIIRFilter2Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride);
    virtual ~C2DIIRFilter2Order_Short();
    // Results and state are 16-bit.
    void Filter(const int16_t* input, int16_t* output, tFixedSection coefficients);

private:
    int32_t fShift, fWidth, fHeight, fStride;
    std::vector<int16_t> fWork;
};

class C2DIIRFilter2Order_UShort {
public:
    C2DIIRFilter2Order_UShort(int32_t width, int32_t height, int32_t shift, int32_t stride);
    virtual ~C2DIIRFilter2Order_UShort();
    // Results are stored limited to 0-65,535; the state keeps the unlimited 32-bit values, so
    // an undershoot still acts on the samples after it.
    void Filter(const uint16_t* input, uint16_t* output, tFixedSection coefficients);

private:
    int32_t fShift, fWidth, fHeight, fStride;
    std::vector<int32_t> fWork;
};

class C2DIIRFilter4Order_Short {
public:
    C2DIIRFilter4Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride);
    virtual ~C2DIIRFilter4Order_Short();
    void Filter(const int16_t* input, int16_t* output, tFixedSections2 coefficients);

private:
    int32_t fShift, fWidth, fHeight, fStride;
    std::vector<int16_t> fWork1, fWork2;
};

// Float filters; the row stride is the width given at construction. The input of the first
// forward row pass (of both forward row passes for two sections) is limited to
// [lower, upper]; no other pass is.
class C2DIIRFilter2Order_Float {
public:
    C2DIIRFilter2Order_Float(int32_t width, int32_t height);
    virtual ~C2DIIRFilter2Order_Float();
    virtual void Filter(const float* input, float* output, int32_t length, int32_t lines, const float* coefficients,
                        float upper, float lower);

protected:
    bool CheckSize(int32_t length, int32_t lines) const;
    int32_t fWidth, fHeight;
    std::vector<float> fWork;
};

class C2DIIRFilter4Order_Float {
public:
    C2DIIRFilter4Order_Float(int32_t width, int32_t height);
    virtual ~C2DIIRFilter4Order_Float();
    virtual void Filter(const float* input, float* output, int32_t length, int32_t lines, const float* coefficients,
                        float upper, float lower);

protected:
    bool CheckSize(int32_t length, int32_t lines) const;
    int32_t fWidth, fHeight;
    std::vector<float> fWork1, fWork2;
};

// The same passes four samples or four columns at a time, with the plain arithmetic. Every row
// pass limits its input. A line length that is no multiple of 4 goes to the plain filter.
class C2DIIRFilter2Order_FloatSSE2 : public C2DIIRFilter2Order_Float {
public:
    using C2DIIRFilter2Order_Float::C2DIIRFilter2Order_Float;
    ~C2DIIRFilter2Order_FloatSSE2() override;
    void Filter(const float* input, float* output, int32_t length, int32_t lines, const float* coefficients,
                float upper, float lower) override;
};

class C2DIIRFilter4Order_FloatSSE2 : public C2DIIRFilter4Order_Float {
public:
    using C2DIIRFilter4Order_Float::C2DIIRFilter4Order_Float;
    ~C2DIIRFilter4Order_FloatSSE2() override;
    void Filter(const float* input, float* output, int32_t length, int32_t lines, const float* coefficients,
                float upper, float lower) override;
};

// The float filters as the engine makes them: the SSE2 classes while vector kernels are allowed
// (UseVectorKernels), else the plain ones.
std::unique_ptr<C2DIIRFilter2Order_Float> NewChosenIIRFilter2OrderFloat(int32_t width, int32_t height);
std::unique_ptr<C2DIIRFilter4Order_Float> NewChosenIIRFilter4OrderFloat(int32_t width, int32_t height);
