/*
 * Builds Butterworth low-pass coefficients for a range of cutoff indices and runs them over 2-D
 * images as recursive filters, in fixed point for 16-bit samples and in float. The coefficient
 * getters copy from tables computed once on first use, and the fixed-point ones scale the same
 * values by a power of two. Each Filter method wraps the caller's coefficients into sections of
 * eight and hands them, with the object's work buffers, to a shared routine that filters rows both
 * ways and then columns both ways. The work buffers are cleared at the start of a run and carry
 * the column state through it, so one filter object can serve only one call at a time.
 */
#include "UIIRFilter.h"

#include "UDebugManager.h"
#include "UIIRFilterPasses.h"

#include <cmath>
#include <numbers>

namespace {
// The period fs / fc of each cutoff index above 0.
constexpr double kShortPeriods[] = {2.1, 2.3, 2.5, 2.75, 3.0, 3.5, 4.0, 4.5, 5.0};

// The index must be at least 1, since index 0 stands for the identity and has no period. Indices 1
// to 9 read the table, and from 10 on the period grows by one per index: 9 gives 5.0, 10 gives
// 6.0, 11 gives 7.0.
double PeriodOf(int32_t index)
{
    return index <= 9 ? kShortPeriods[index - 1] : double(index - 4);
}

// The bilinear-transform Butterworth low-pass section with prewarped K = tan(pi / P) and
// quality q, rounded to single precision.
void MakeSection(float* out, double period, double q)
{
    // The period has to stay above 2, so that the angle is below pi / 2 and the tangent is finite
    // and positive; the shortest one in the table is 2.1.
    const double k = std::tan(std::numbers::pi / period);
    // Dividing everything by this makes the leading feedback coefficient 1. For period 4 and q =
    // 0.7071, K is 1, the factor is 1 / 3.4142 = 0.2929, b0 is 0.2929, b1 is 0.5858 and a2 is
    // 0.1716. The b terms sum to 1.1716, as do 1 + a1 + a2, so a constant signal passes with gain
    // 1.
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double b0 = k * k * norm;
    double a1 = 2.0 * (k * k - 1.0) * norm;
    // The exact comparison works because 4.0 comes straight from the table, at index 7, and not
    // from a calculation.
    if (period == 4.0)
        a1 = 0.0;   // K = 1 makes it zero; tan leaves a trace of rounding
    // Layout of a section: b0, b1, b2, a zero, then 1, a1, a2, a zero. The feedback terms a1 and
    // a2 keep the sign that makes the fixed-point step subtract them.
    const float section[8] = {float(b0), float(2.0 * b0), float(b0), 0.0f, 1.0f, float(a1),
                              float((1.0 - k / q + k * k) * norm), 0.0f};
    std::copy(section, section + 8, out);
}

// Coefficients for each cutoff index: one section of eight values for second order, two in a row
// for fourth order.
struct sLowPassTables {
    float fSecond[kLowPassIndexCount][8];
    float fFourth[kLowPassIndexCount][16];

    sLowPassTables()
    {
        // Only b0 is 1 besides the leading feedback 1, so each output equals its input. This fills
        // index 0, which is also where a rejected index ends up.
        constexpr float kIdentity[8] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
        std::copy(kIdentity, kIdentity + 8, fSecond[0]);
        std::copy(kIdentity, kIdentity + 8, fFourth[0]);
        std::copy(kIdentity, kIdentity + 8, fFourth[0] + 8);
        // The two pole pairs of a fourth-order Butterworth filter.
        const double q1 = 1.0 / (2.0 * std::cos(3.0 * std::numbers::pi / 8.0));
        const double q2 = 1.0 / (2.0 * std::cos(std::numbers::pi / 8.0));
        // Starts at 1 because row 0 already holds the identity and PeriodOf does not accept 0.
        for (int32_t n = 1; n < kLowPassIndexCount; ++n) {
            MakeSection(fSecond[n], PeriodOf(n), std::numbers::sqrt2 / 2.0);
            MakeSection(fFourth[n], PeriodOf(n), q1);
            MakeSection(fFourth[n] + 8, PeriodOf(n), q2);
        }
    }
};

// The tables are built on the first call; the language guarantees that a local static is
// initialised once even when several threads arrive together.
const sLowPassTables& Tables()
{
    static const sLowPassTables tables;
    return tables;
}

// Shifts of 31 or more leave no room in the 32-bit sums.
int32_t CheckedShift(int32_t shift)
{
    if (shift >= 0 && shift <= 30)
        return shift;
    DebugMessage("Fixed-point shift %d outside 0..30", shift);
    return std::clamp(shift, 0, 30);
}

// Turns an index outside the tables into 0, so the caller gets coefficients that leave the image
// unchanged and a debug message instead of a read past the arrays.
int32_t CheckedIndex(int32_t index)
{
    if (index >= 0 && index < kLowPassIndexCount)
        return index;
    DebugMessage("Low-pass index %d outside 0..%d; the identity is used", index, kLowPassIndexCount - 1);
    return 0;
}

// The conversion cuts towards zero and does not round: 0.292893 at shift 14 is 4798.76 and becomes
// 4798. At shift 30 the table values still fit, as their magnitudes stay below 2.
void ToFixed(const float* values, int32_t count, int32_t shift, int32_t* out)
{
    const float factor = float(int32_t(1) << CheckedShift(shift));
    for (int32_t i = 0; i < count; ++i)
        out[i] = int32_t(values[i] * factor);
}

// ---------------------------------------------------------------------------------------------
// Fixed point. Sums wrap in 32 bits, as the arithmetic of these filters always has; products
// are formed unsigned so that the wrap is defined.

struct sFixedSection {
    // One section in fixed point. It picks elements 0, 1, 2, 5 and 6 of the eight and takes the
    // leading feedback coefficient to be 1 << fShift, so the coefficients must have been scaled
    // with that same shift.
    uint32_t fB0, fB1, fB2, fA1, fA2;
    int32_t fShift;
    sFixedSection(const int32_t* c, int32_t shift)
        : fB0(uint32_t(c[0])), fB1(uint32_t(c[1])), fB2(uint32_t(c[2])), fA1(uint32_t(c[5])), fA2(uint32_t(c[6])),
          fShift(shift)
    {
    }
    int32_t Step(int32_t x, int32_t x1, int32_t x2, int32_t y1, int32_t y2) const
    {
        // Partial sums may wrap without harm as long as the final sum fits a signed 32-bit value,
        // that is, the output times 2^fShift stays below 2^31. For an output of 65535, shift 15
        // still fits (2147450880) and shift 16 does not.
        const uint32_t sum = fB0 * uint32_t(x) + fB1 * uint32_t(x1) + fB2 * uint32_t(x2) - fA1 * uint32_t(y1) -
                             fA2 * uint32_t(y2);
        // Back to signed before shifting, so that negative sums keep their sign. The shift rounds
        // down: with b0 = 4798 at shift 14 and zero state, an input of 1000 gives 4798000 >> 14 =
        // 292.
        return int32_t(sum) >> fShift;
    }
};

// Signed 16-bit planes keep the 16-bit result as state; unsigned planes store the result limited
// to 0..65535 and keep the 32-bit value as state.
template <class Sample>
struct sFixedTraits;

template <>
struct sFixedTraits<int16_t> {
    using tState = int16_t;
    // Keeps the low 16 bits, so a result beyond the range wraps: 40000 becomes -25536, both in the
    // state and in the image.
    static tState State(int32_t y) { return int16_t(y); }
    static int16_t Store(tState y) { return y; }
};

template <>
struct sFixedTraits<uint16_t> {
    using tState = int32_t;
    static tState State(int32_t y) { return y; }
    // Only the stored sample is limited. A result of -5 is written as 0, while -5 goes on feeding
    // the recursion.
    static uint16_t Store(tState y) { return uint16_t(std::clamp(y, 0, 65535)); }
};

// Runs one section along a line from zero state, forwards or from the far end back. The backward
// run offsets the delay of the forward one, so features stay in place.
template <class Sample>
void FixedRowPass(const Sample* in, Sample* out, int32_t n, const sFixedSection& s, bool backward)
{
    using T = sFixedTraits<Sample>;
    typename T::tState x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = backward ? n - 1 - k : k;
        // The sample is read before its place is written, which lets in and out be the same line.
        const typename T::tState x = in[i];
        const typename T::tState y = T::State(s.Step(x, x1, x2, y1, y2));
        out[i] = T::Store(y);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
}

// Advances all columns by one line, so the image is walked in memory order. The state lives in
// work between calls, as four runs of width values: the last two inputs, then the last two
// outputs. Lines must therefore arrive in filtering order.
template <class Sample, class State>
void FixedColumnStep(Sample* line, int32_t width, const sFixedSection& s, State* work)
{
    using T = sFixedTraits<Sample>;
    State* x1 = work;
    State* x2 = work + width;
    State* y1 = work + 2 * width;
    State* y2 = work + 3 * width;
    for (int32_t c = 0; c < width; ++c) {
        const State x = line[c];
        const State y = T::State(s.Step(x, x1[c], x2[c], y1[c], y2[c]));
        line[c] = T::Store(y);
        // The older value is moved on before the newer one is overwritten; the other order would
        // lose a sample of history.
        x2[c] = x1[c];
        x1[c] = x;
        y2[c] = y1[c];
        y1[c] = y;
    }
}

// Rows forwards then backwards (sections in order, then in reverse), then columns down (each
// line through every section in order) and up (in reverse), the upward pass going on from the
// state the downward one left.
template <class Sample, class State>
void FilterFixed(const Sample* input, Sample* output, int32_t width, int32_t height, int32_t stride,
                 const sFixedSection* sections, State* const* work, int32_t count)
{
    // Clears what the previous run left in the buffers, so that results do not depend on earlier
    // images.
    for (int32_t k = 0; k < count; ++k)
        std::fill(work[k], work[k] + 4 * size_t(width), State(0));
    for (int32_t y = 0; y < height; ++y) {
        Sample* row = output + int64_t(y) * stride;
        // The first pass also carries the line from input to output; the later passes work in
        // place on output.
        FixedRowPass(input + int64_t(y) * stride, row, width, sections[0], false);
        for (int32_t k = 1; k < count; ++k)
            FixedRowPass(row, row, width, sections[k], false);
        for (int32_t k = count - 1; k >= 0; --k)
            FixedRowPass(row, row, width, sections[k], true);
    }
    for (int32_t y = 0; y < height; ++y)
        for (int32_t k = 0; k < count; ++k)
            FixedColumnStep(output + int64_t(y) * stride, width, sections[k], work[k]);
    // The state is not cleared here, unlike in the row passes, which begin each direction from
    // zero.
    for (int32_t y = height - 1; y >= 0; --y)
        for (int32_t k = count - 1; k >= 0; --k)
            FixedColumnStep(output + int64_t(y) * stride, width, sections[k], work[k]);
}

// The float passes in the same order; the first `limitedPasses` row passes of each line limit
// their input.
void FilterFloat(const float* input, float* output, int32_t length, int32_t lines, int32_t stride,
                 const sFloatSection* sections, float* const* work, int32_t count, int32_t limitedPasses,
                 float upper, float lower)
{
    // Clears by stride, not by length, because the buffers are divided for full-width lines even
    // when shorter ones are filtered.
    for (int32_t k = 0; k < count; ++k)
        std::fill(work[k], work[k] + 4 * size_t(stride), 0.0f);
    const sFloatLimits limited{true, lower, upper};
    const sFloatLimits open{false, lower, upper};
    for (int32_t y = 0; y < lines; ++y) {
        float* row = output + int64_t(y) * stride;
        // Counts the row passes of this line, of which there are 2 * count. With two sections and
        // a limit of 2, both forward passes limit their input and both backward ones do not.
        int32_t pass = 0;
        FloatRowPass(input + int64_t(y) * stride, row, length, sections[0], pass++ < limitedPasses ? limited : open, false);
        for (int32_t k = 1; k < count; ++k)
            FloatRowPass(row, row, length, sections[k], pass++ < limitedPasses ? limited : open, false);
        for (int32_t k = count - 1; k >= 0; --k)
            FloatRowPass(row, row, length, sections[k], pass++ < limitedPasses ? limited : open, true);
    }
    for (int32_t y = 0; y < lines; ++y)
        for (int32_t k = 0; k < count; ++k)
            FloatColumnStep(output + int64_t(y) * stride, 0, length, sections[k], sFloatColumnState(work[k], stride));
    for (int32_t y = lines - 1; y >= 0; --y)
        for (int32_t k = count - 1; k >= 0; --k)
            FloatColumnStep(output + int64_t(y) * stride, 0, length, sections[k], sFloatColumnState(work[k], stride));
}
}   // namespace

// The out array needs room for eight values.
void GetLowPass2OrderFloat(float* out, int32_t index)
{
    const float* row = Tables().fSecond[CheckedIndex(index)];
    std::copy(row, row + 8, out);
}

// The out array needs room for sixteen values, the second section starting at element 8.
void GetLowPass4OrderFloat(float* out, int32_t index)
{
    const float* row = Tables().fFourth[CheckedIndex(index)];
    std::copy(row, row + 16, out);
}

void GetLowPass2OrderFixed(int32_t* out, int32_t index, int32_t shift)
{
    ToFixed(Tables().fSecond[CheckedIndex(index)], 8, shift, out);
}

void GetLowPass4OrderFixed(int32_t* out, int32_t index, int32_t shift)
{
    ToFixed(Tables().fFourth[CheckedIndex(index)], 16, shift, out);
}

// ---------------------------------------------------------------------------------------------

C2DIIRFilter2Order_Short::C2DIIRFilter2Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride)
    : fShift(CheckedShift(shift)), fWidth(width), fHeight(height), fStride(stride ? stride : width), fWork(4 * size_t(std::max(width, 0)))
{
}

C2DIIRFilter2Order_Short::~C2DIIRFilter2Order_Short() = default;

// The coefficients must be made with the shift this filter was constructed with; another shift
// would scale both the input and the feedback terms wrongly.
void C2DIIRFilter2Order_Short::Filter(const int16_t* input, int16_t* output, tFixedSection coefficients)
{
    const sFixedSection section(coefficients.data(), fShift);
    int16_t* work[] = {fWork.data()};
    FilterFixed(input, output, fWidth, fHeight, fStride, &section, work, 1);
}

C2DIIRFilter2Order_UShort::C2DIIRFilter2Order_UShort(int32_t width, int32_t height, int32_t shift, int32_t stride)
    : fShift(CheckedShift(shift)), fWidth(width), fHeight(height), fStride(stride ? stride : width), fWork(4 * size_t(std::max(width, 0)))
{
}

C2DIIRFilter2Order_UShort::~C2DIIRFilter2Order_UShort() = default;

void C2DIIRFilter2Order_UShort::Filter(const uint16_t* input, uint16_t* output, tFixedSection coefficients)
{
    const sFixedSection section(coefficients.data(), fShift);
    // The state is 32 bits wide although the samples have 16, since it holds results before they
    // are limited.
    int32_t* work[] = {fWork.data()};
    FilterFixed(input, output, fWidth, fHeight, fStride, &section, work, 1);
}

C2DIIRFilter4Order_Short::C2DIIRFilter4Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride)
    : fShift(CheckedShift(shift)), fWidth(width), fHeight(height), fStride(stride ? stride : width),
      fWork1(4 * size_t(std::max(width, 0))), fWork2(4 * size_t(std::max(width, 0)))
{
}

C2DIIRFilter4Order_Short::~C2DIIRFilter4Order_Short() = default;

void C2DIIRFilter4Order_Short::Filter(const int16_t* input, int16_t* output, tFixedSections2 coefficients)
{
    // The two sections run in cascade, each with its own work buffer, because their histories
    // differ.
    const sFixedSection sections[] = {{coefficients.data(), fShift}, {coefficients.data() + 8, fShift}};
    int16_t* work[] = {fWork1.data(), fWork2.data()};
    FilterFixed(input, output, fWidth, fHeight, fStride, sections, work, 2);
}

// ---------------------------------------------------------------------------------------------

C2DIIRFilter2Order_Float::C2DIIRFilter2Order_Float(int32_t width, int32_t height)
    : fWidth(width), fHeight(height), fWork(4 * size_t(std::max(width, 0)))
{
}

C2DIIRFilter2Order_Float::~C2DIIRFilter2Order_Float() = default;

// Lines may be shorter than the filter's width but not longer, as the work buffer holds four
// values per column of that width. Zero lines are accepted and do nothing.
bool C2DIIRFilter2Order_Float::CheckSize(int32_t length, int32_t lines) const
{
    if (length > 0 && length <= fWidth && lines >= 0)
        return true;
    DebugMessage("C2DIIRFilter2Order_Float::Filter line of %d samples on a filter %d wide", length, fWidth);
    return false;
}

void C2DIIRFilter2Order_Float::Filter(const float* input, float* output, int32_t length, int32_t lines,
                                      const float* coefficients, float upper, float lower)
{
    // On a refused size the output is left as it was.
    if (!CheckSize(length, lines))
        return;
    const sFloatSection section(coefficients);
    float* work[] = {fWork.data()};
    // Lines lie fWidth samples apart in both images, even when length is smaller. Only the forward
    // row pass limits its input.
    FilterFloat(input, output, length, lines, fWidth, &section, work, 1, 1, upper, lower);
}

C2DIIRFilter4Order_Float::C2DIIRFilter4Order_Float(int32_t width, int32_t height)
    : fWidth(width), fHeight(height), fWork1(4 * size_t(std::max(width, 0))), fWork2(4 * size_t(std::max(width, 0)))
{
}

C2DIIRFilter4Order_Float::~C2DIIRFilter4Order_Float() = default;

bool C2DIIRFilter4Order_Float::CheckSize(int32_t length, int32_t lines) const
{
    if (length > 0 && length <= fWidth && lines >= 0)
        return true;
    DebugMessage("C2DIIRFilter4Order_Float::Filter line of %d samples on a filter %d wide", length, fWidth);
    return false;
}

void C2DIIRFilter4Order_Float::Filter(const float* input, float* output, int32_t length, int32_t lines,
                                      const float* coefficients, float upper, float lower)
{
    if (!CheckSize(length, lines))
        return;
    const sFloatSection sections[] = {sFloatSection(coefficients), sFloatSection(coefficients + 8)};
    float* work[] = {fWork1.data(), fWork2.data()};
    // Two limited passes here: both sections of the forward row run.
    FilterFloat(input, output, length, lines, fWidth, sections, work, 2, 2, upper, lower);
}
