// The float filters four lines or four columns at a time. Row passes run four rows side by
// side: a 4 x 4 block of samples is transposed so that each lane follows one row through the
// recursion. Every pass uses the plain filters' arithmetic in the plain order.
#include "UIIRFilter.h"

#include "UIIRFilterPasses.h"
#include "USystemHelpers.h"

#include <emmintrin.h>

namespace {
struct sVectorSection {
    __m128 fB0, fB1, fB2, fA1, fA2;
    explicit sVectorSection(const sFloatSection& s)
        : fB0(_mm_set1_ps(s.fB0)), fB1(_mm_set1_ps(s.fB1)), fB2(_mm_set1_ps(s.fB2)), fA1(_mm_set1_ps(s.fA1)),
          fA2(_mm_set1_ps(s.fA2))
    {
    }
    __m128 Step(__m128 x, __m128 x1, __m128 x2, __m128 y1, __m128 y2) const
    {
        __m128 y = _mm_mul_ps(fB0, x);
        y = _mm_add_ps(y, _mm_mul_ps(fB1, x1));
        y = _mm_add_ps(y, _mm_mul_ps(fB2, x2));
        y = _mm_sub_ps(y, _mm_mul_ps(fA1, y1));
        return _mm_sub_ps(y, _mm_mul_ps(fA2, y2));
    }
};

// One row pass over four rows at once, in 4 x 4 blocks; `in` and `out` are the first of four
// rows `stride` apart and may be the same. The input of every step is limited.
void RowPass4(const float* in, float* out, int32_t stride, int32_t length, const sVectorSection& s, __m128 lower,
              __m128 upper, bool backward)
{
    __m128 x1 = _mm_setzero_ps(), x2 = x1, y1 = x1, y2 = x1;
    const int32_t blocks = length / 4;
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t at = 4 * (backward ? blocks - 1 - b : b);
        __m128 v[4];
        for (int32_t r = 0; r < 4; ++r)
            v[r] = _mm_loadu_ps(in + int64_t(r) * stride + at);
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);   // v[j] now holds sample at + j of each row
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t j = backward ? 3 - k : k;
            const __m128 x = _mm_min_ps(_mm_max_ps(v[j], lower), upper);
            const __m128 y = s.Step(x, x1, x2, y1, y2);
            v[j] = y;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
        }
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (int32_t r = 0; r < 4; ++r)
            _mm_storeu_ps(out + int64_t(r) * stride + at, v[r]);
    }
}

void ColumnStep4(float* line, int32_t length, const sVectorSection& s, const sFloatColumnState& w)
{
    for (int32_t c = 0; c + 4 <= length; c += 4) {
        const __m128 x = _mm_loadu_ps(line + c);
        const __m128 x1 = _mm_loadu_ps(w.fX1 + c), y1 = _mm_loadu_ps(w.fY1 + c);
        const __m128 y = s.Step(x, x1, _mm_loadu_ps(w.fX2 + c), y1, _mm_loadu_ps(w.fY2 + c));
        _mm_storeu_ps(line + c, y);
        _mm_storeu_ps(w.fX2 + c, x1);
        _mm_storeu_ps(w.fX1 + c, x);
        _mm_storeu_ps(w.fY2 + c, y1);
        _mm_storeu_ps(w.fY1 + c, y);
    }
}

void FilterFloatSSE2(const float* input, float* output, int32_t length, int32_t lines, int32_t stride,
                     const float* coefficients, float* const* work, int32_t count, float upper, float lower)
{
    sFloatSection plain[2] = {sFloatSection(coefficients), sFloatSection(coefficients + 8 * (count - 1))};
    const sVectorSection sections[2] = {sVectorSection(plain[0]), sVectorSection(plain[1])};
    for (int32_t k = 0; k < count; ++k)
        std::fill(work[k], work[k] + 4 * size_t(stride), 0.0f);
    const __m128 vLower = _mm_set1_ps(lower), vUpper = _mm_set1_ps(upper);
    int32_t y = 0;
    for (; y + 4 <= lines; y += 4) {
        float* rows = output + int64_t(y) * stride;
        RowPass4(input + int64_t(y) * stride, rows, stride, length, sections[0], vLower, vUpper, false);
        for (int32_t k = 1; k < count; ++k)
            RowPass4(rows, rows, stride, length, sections[k], vLower, vUpper, false);
        for (int32_t k = count - 1; k >= 0; --k)
            RowPass4(rows, rows, stride, length, sections[k], vLower, vUpper, true);
    }
    // Rows left over after the groups of four take the same passes one at a time.
    const sFloatLimits limited{true, lower, upper};
    for (; y < lines; ++y) {
        float* row = output + int64_t(y) * stride;
        FloatRowPass(input + int64_t(y) * stride, row, length, plain[0], limited, false);
        for (int32_t k = 1; k < count; ++k)
            FloatRowPass(row, row, length, plain[k], limited, false);
        for (int32_t k = count - 1; k >= 0; --k)
            FloatRowPass(row, row, length, plain[k], limited, true);
    }
    for (int32_t r = 0; r < lines; ++r)
        for (int32_t k = 0; k < count; ++k)
            ColumnStep4(output + int64_t(r) * stride, length, sections[k], sFloatColumnState(work[k], stride));
    for (int32_t r = lines - 1; r >= 0; --r)
        for (int32_t k = count - 1; k >= 0; --k)
            ColumnStep4(output + int64_t(r) * stride, length, sections[k], sFloatColumnState(work[k], stride));
}
}   // namespace

// Lines whose length is no multiple of 4 do not fill whole blocks; the plain filter takes them
// whole rather than leaving part of the output unwritten.
C2DIIRFilter2Order_FloatSSE2::~C2DIIRFilter2Order_FloatSSE2() = default;

void C2DIIRFilter2Order_FloatSSE2::Filter(const float* input, float* output, int32_t length, int32_t lines,
                                          const float* coefficients, float upper, float lower)
{
    if (length % 4 != 0)
        return C2DIIRFilter2Order_Float::Filter(input, output, length, lines, coefficients, upper, lower);
    float* work[] = {fWork.data()};
    if (CheckSize(length, lines))
        FilterFloatSSE2(input, output, length, lines, fWidth, coefficients, work, 1, upper, lower);
}

C2DIIRFilter4Order_FloatSSE2::~C2DIIRFilter4Order_FloatSSE2() = default;

void C2DIIRFilter4Order_FloatSSE2::Filter(const float* input, float* output, int32_t length, int32_t lines,
                                          const float* coefficients, float upper, float lower)
{
    if (length % 4 != 0)
        return C2DIIRFilter4Order_Float::Filter(input, output, length, lines, coefficients, upper, lower);
    float* work[] = {fWork1.data(), fWork2.data()};
    if (CheckSize(length, lines))
        FilterFloatSSE2(input, output, length, lines, fWidth, coefficients, work, 2, upper, lower);
}

std::unique_ptr<C2DIIRFilter2Order_Float> NewChosenIIRFilter2OrderFloat(int32_t width, int32_t height)
{
    if (UseVectorKernels())
        return std::make_unique<C2DIIRFilter2Order_FloatSSE2>(width, height);
    return std::make_unique<C2DIIRFilter2Order_Float>(width, height);
}

std::unique_ptr<C2DIIRFilter4Order_Float> NewChosenIIRFilter4OrderFloat(int32_t width, int32_t height)
{
    if (UseVectorKernels())
        return std::make_unique<C2DIIRFilter4Order_FloatSSE2>(width, height);
    return std::make_unique<C2DIIRFilter4Order_Float>(width, height);
}
