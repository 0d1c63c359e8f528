/*
 * Plain C++ kernels that filter two rows of 16 Bayer samples at a time, and the functions that
 * choose between them and their vector counterparts. Input rows are in groups of 16 with the even
 * columns first and the odd ones after, the layout DeinterleaveGroups makes and At undoes.
 * BayerNrKernelPlain derives rounded averages for the centre and each window sample, compares them
 * as signed 16-bit lanes and averages the raw values that pass. GetBayerNrKernel turns run-time
 * flags into one template instance. Without SSE2 the vector names are defined here as calls to the
 * plain kernel.
 */
#include "UBayerNrKernels.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace {
// The sample at row r (0 the upper row of the pair) and column j, both counted from the centre
// group's first column, read through the group layout.
inline uint32_t At(const uint16_t* centre, ptrdiff_t stride, int32_t r, int32_t j)
{
    // Division has to round down for columns left of the centre group, where C++ rounds towards
    // zero: j = -1 gives group -1 and place 15, an odd column stored at offset -16 + 8 + 7 = -1.
    // Column 5 is stored at 8 + 2 = 10.
    const int32_t g = j >= 0 ? j / 16 : -((15 - j) / 16);
    const int32_t p = j - 16 * g;
    return centre[r * stride + 16 * g + ((p & 1) ? 8 + (p >> 1) : (p >> 1))];
}

// Rounds halves up as the SSE2 average instruction does, so 3 and 4 give 4. Nested calls round
// more than once: 0, 0, 0 and 1 average to 1 here, where a sum shifted by 2 gives 0.
inline uint32_t Avg(uint32_t a, uint32_t b)
{
    return (a + b + 1) >> 1;
}

// The compared quantities of one sample as the 16-bit lanes hold them. fA and fB are the two
// pattern quantities (Vd and Vx at A and D, Vh and Vv at B and C); fD is Vd at B and C.
struct sQuantities {
    // The comparisons use the signed fields, while fRaw keeps the full unshifted sample for the
    // sum.
    int16_t fL, fV, fA, fB, fD;
    uint16_t fRaw;
};

// leftEdge: the sample's left neighbour and left vertical average count as 32767.
template <bool kSignShift>
sQuantities Quantities(const uint16_t* centre, ptrdiff_t stride, int32_t r, int32_t j, bool cross, bool leftEdge)
{
    const uint32_t v = At(centre, stride, r, j);
    const uint32_t left = leftEdge ? 32767 : At(centre, stride, r, j - 1);
    const uint32_t vv = Avg(At(centre, stride, r - 1, j), At(centre, stride, r + 1, j));
    const uint32_t vh = Avg(left, At(centre, stride, r, j + 1));
    const uint32_t rightPair = Avg(At(centre, stride, r - 1, j + 1), At(centre, stride, r + 1, j + 1));
    const uint32_t leftPair =
        leftEdge ? 32767 : Avg(At(centre, stride, r - 1, j - 1), At(centre, stride, r + 1, j - 1));
    // The vertical pairs are averaged first and the results next; another nesting would round
    // differently and change which samples pass.
    const uint32_t vd = Avg(rightPair, leftPair);
    uint32_t l, a, b;
    if (cross) {
        // The luma quantity is a weighted mean, not a sum: here the sample and the diagonals count
        // a quarter each and the four direct neighbours together a half. In the other branch the
        // sample counts half.
        const uint32_t vx = Avg(vv, vh);
        l = Avg(Avg(v, vd), vx);
        a = vd;
        b = vx;
    } else {
        l = Avg(v, Avg(vv, vh));
        a = vh;
        b = vv;
    }
    // Halving comes after the averaging and brings 65535 down to 32767, so the signed lanes stay
    // non-negative; 40001 becomes 20000 and loses its lowest bit.
    const int32_t shift = kSignShift ? 1 : 0;
    return {int16_t(uint16_t(l >> shift)), int16_t(uint16_t(v >> shift)),  int16_t(uint16_t(a >> shift)),
            int16_t(uint16_t(b >> shift)), int16_t(uint16_t(vd >> shift)), uint16_t(v)};
}

// |a - b| < t in signed 16-bit lanes: the larger of the two wrapped differences.
inline bool Within(int16_t a, int16_t b, int16_t t)
{
    // For lanes in 0 .. 32767 neither difference wraps, and the larger one is the absolute
    // difference. The strict comparison means a threshold of 0 accepts nothing.
    return std::max(int16_t(a - b), int16_t(b - a)) < t;
}
}   // namespace

// Gives the same averages as the kernels in 32-bit fields, so they can be examined without lane
// wrapping. The site kind affects only fL here; the vertical, horizontal, diagonal and combined
// averages are filled in either way.
sBayerNrFeatures BayerNrFeatures(const uint16_t* centre, ptrdiff_t stride, int32_t r, int32_t j, bool cross,
                                 bool leftEdge, bool signShift)
{
    const uint32_t left = leftEdge ? 32767 : At(centre, stride, r, j - 1);
    const uint32_t leftPair =
        leftEdge ? 32767 : Avg(At(centre, stride, r - 1, j - 1), At(centre, stride, r + 1, j - 1));
    sBayerNrFeatures f;
    f.fV = int32_t(At(centre, stride, r, j));
    f.fVv = int32_t(Avg(At(centre, stride, r - 1, j), At(centre, stride, r + 1, j)));
    f.fVh = int32_t(Avg(left, At(centre, stride, r, j + 1)));
    f.fVd = int32_t(Avg(Avg(At(centre, stride, r - 1, j + 1), At(centre, stride, r + 1, j + 1)), leftPair));
    f.fVx = int32_t(Avg(uint32_t(f.fVv), uint32_t(f.fVh)));
    f.fL = int32_t(cross ? Avg(Avg(uint32_t(f.fV), uint32_t(f.fVd)), uint32_t(f.fVx))
                         : Avg(uint32_t(f.fV), Avg(uint32_t(f.fVv), uint32_t(f.fVh))));
    // Shifting earlier would change the rounding of the averages, so the halving waits until every
    // quantity is formed.
    if (signShift)
        for (int32_t* q : {&f.fL, &f.fV, &f.fVv, &f.fVh, &f.fVd, &f.fVx})
            *q >>= 1;
    return f;
}

// Input is read in the group layout but the output is written in ordinary column order, 16 samples
// in each of two rows outStride apart. The centre must have enough rows and groups around it for
// the window plus one neighbour on each side.
template <eBayerNrKernelForm kForm, bool kSignShift, bool kIGP>
void BayerNrKernelPlain(const sBayerNrWindow& window, const uint16_t* centre, uint16_t* out, ptrdiff_t stride,
                        ptrdiff_t outStride, const sBayerNrVectorThresholds& t)
{
    const int32_t kx = window.fKX;
    // One-dimensional forms compare along the sample's own row only, so the row loop below runs
    // once with dy = 0.
    constexpr bool kOneDim = kForm == eBayerNrKernelForm::eOneDim || kForm == eBayerNrKernelForm::eSimpleOneDim;
    constexpr bool kPairForm = kForm == eBayerNrKernelForm::eOneDim || kForm == eBayerNrKernelForm::eTwoDim;
    const int32_t dyFirst = kOneDim ? 0 : -window.fKY;
    const int32_t dyEnd = kOneDim ? 1 : window.fKY;
    for (int32_t r = 0; r < 2; ++r) {
        for (int32_t k = 0; k < 16; ++k) {
            // Row and column parity agree at A (0, even) and D (1, odd) and differ at B and C.
            const bool cross = ((r ^ k) & 1) == 0;   // A or D
            const sQuantities c = Quantities<kSignShift>(centre, stride, r, k, cross, false);
            const int16_t patternThr = cross ? t.fPattern : t.fPattern2;
            int32_t sum = 0, count = 0;
            for (int32_t dy = dyFirst; dy < dyEnd; dy += 2) {
                // The columns include both ends but the rows stop before +KY, so a 16 x 16 window
                // compares 17 x 16 = 272 samples.
                for (int32_t dx = -kx; dx <= kx; dx += 2) {
                    const bool leftEdge = kPairForm && k == 0 && dx == -kx;
                    const sQuantities q = Quantities<kSignShift>(centre, stride, r + dy, k + dx, cross, leftEdge);
                    bool ok = Within(q.fL, c.fL, t.fLuma) && Within(q.fV, c.fV, t.fChannel) &&
                              Within(q.fA, c.fA, patternThr) && Within(q.fB, c.fB, patternThr);
                    // At B and C the diagonal average is not among the pattern quantities, so IGP
                    // adds it as a further test, held to the luma threshold.
                    if (!cross && kIGP)
                        ok = ok && Within(q.fD, c.fD, t.fLuma);
                    if (ok) {
                        sum += q.fRaw;
                        ++count;
                    }
                }
            }
            // The centre matches itself whenever the thresholds are at least 1, so a count of 0
            // needs a threshold of 0 or less. The quotient is rounded to nearest, by default with
            // ties to even: 5 / 2 gives 2 and 7 / 2 gives 4. Single precision rounds sums above
            // 2^24, so a wider type could change results.
            out[r * outStride + k] = count == 0 ? c.fRaw : uint16_t(std::nearbyintf(float(sum) / float(count)));
        }
    }
}

// The template body lives in this source file, so other sources can link only to the instances
// named here: one for each sign-shift and IGP combination of a form.
#define ZR_PLAIN_KERNELS(form)                                                                                         \
    template void BayerNrKernelPlain<form, false, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, \
                                                         ptrdiff_t, const sBayerNrVectorThresholds&);                  \
    template void BayerNrKernelPlain<form, false, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,  \
                                                        ptrdiff_t, const sBayerNrVectorThresholds&);                   \
    template void BayerNrKernelPlain<form, true, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,  \
                                                        ptrdiff_t, const sBayerNrVectorThresholds&);                   \
    template void BayerNrKernelPlain<form, true, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,   \
                                                       ptrdiff_t, const sBayerNrVectorThresholds&);
ZR_PLAIN_KERNELS(eBayerNrKernelForm::eOneDim)
ZR_PLAIN_KERNELS(eBayerNrKernelForm::eTwoDim)
ZR_PLAIN_KERNELS(eBayerNrKernelForm::eSimpleTwoDim)
ZR_PLAIN_KERNELS(eBayerNrKernelForm::eSimpleOneDim)
#undef ZR_PLAIN_KERNELS

namespace {
// The two flags are compile-time constants by now, leaving the form and the vector choice to
// select the function at run time.
template <bool kSignShift, bool kIGP>
tBayerNrKernel Pick(eBayerNrKernelForm form, bool vector)
{
    switch (form) {
    case eBayerNrKernelForm::eOneDim:
        return vector ? &BayerNrKernel1D<kSignShift, kIGP>
                      : &BayerNrKernelPlain<eBayerNrKernelForm::eOneDim, kSignShift, kIGP>;
    case eBayerNrKernelForm::eTwoDim:
        return vector ? &BayerNrKernel2D<kSignShift, kIGP>
                      : &BayerNrKernelPlain<eBayerNrKernelForm::eTwoDim, kSignShift, kIGP>;
    case eBayerNrKernelForm::eSimpleTwoDim:
        return vector ? &BayerNrSimpleKernel2D<kSignShift, kIGP>
                      : &BayerNrKernelPlain<eBayerNrKernelForm::eSimpleTwoDim, kSignShift, kIGP>;
    case eBayerNrKernelForm::eSimpleOneDim:
        return vector ? &BayerNrSimpleKernel1D<kSignShift, kIGP>
                      : &BayerNrKernelPlain<eBayerNrKernelForm::eSimpleOneDim, kSignShift, kIGP>;
    }
    // Reached only for a value outside the four forms.
    return nullptr;
}
}   // namespace

tBayerNrKernel GetBayerNrKernel(eBayerNrKernelForm form, bool signShift, bool igp, eBayerNrKernelSet set)
{
    // The AVX2 lookup can answer null, and this overload passes that on instead of falling back to
    // another set.
    if (set == eBayerNrKernelSet::eAVX2)
        return GetBayerNrKernelAvx2(form, signShift, igp);
    const bool vector = set == eBayerNrKernelSet::eSSE2;
    if (signShift)
        return igp ? Pick<true, true>(form, vector) : Pick<true, false>(form, vector);
    return igp ? Pick<false, true>(form, vector) : Pick<false, false>(form, vector);
}

tBayerNrKernel GetBayerNrKernel(eBayerNrKernelForm form, bool signShift, bool igp, bool vector)
{
    if (!vector)
        return GetBayerNrKernel(form, signShift, igp, eBayerNrKernelSet::ePlain);
    // The widest available kernel wins; a null answer means there is none and the SSE2 set is
    // used, which in a build without SSE2 leads to the plain kernels.
    if (const tBayerNrKernel wide = GetBayerNrKernelAvx2(form, signShift, igp))
        return wide;
    return GetBayerNrKernel(form, signShift, igp, eBayerNrKernelSet::eSSE2);
}

#if !defined(__SSE2__)
// Null is the answer that makes the overload above fall through to the next set.
tBayerNrKernel GetBayerNrKernelAvx2(eBayerNrKernelForm, bool, bool)
{
    return nullptr;
}

// Callers have to ask this before using the region filter, because in this build the filter below
// has an empty body and would leave the output unwritten.
bool BayerNrSimpleRegionAvailable(const sBayerNrWindow&)
{
    return false;
}

bool BayerNrSimpleRegionWide()
{
    return false;
}

void BayerNrSimpleRegion2D(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, int32_t, int32_t, int32_t,
                           int32_t, const sBayerNrVectorThresholds&, bool, bool, bool, std::vector<int16_t>&)
{
}

// Without SSE2 the kernels are their plain twins.
template <bool kSignShift, bool kIGP>
void BayerNrKernel1D(const sBayerNrWindow& w, const uint16_t* c, uint16_t* o, ptrdiff_t s, ptrdiff_t os,
                     const sBayerNrVectorThresholds& t)
{
    BayerNrKernelPlain<eBayerNrKernelForm::eOneDim, kSignShift, kIGP>(w, c, o, s, os, t);
}
template <bool kSignShift, bool kIGP>
void BayerNrKernel2D(const sBayerNrWindow& w, const uint16_t* c, uint16_t* o, ptrdiff_t s, ptrdiff_t os,
                     const sBayerNrVectorThresholds& t)
{
    BayerNrKernelPlain<eBayerNrKernelForm::eTwoDim, kSignShift, kIGP>(w, c, o, s, os, t);
}
template <bool kSignShift, bool kIGP>
void BayerNrSimpleKernel2D(const sBayerNrWindow& w, const uint16_t* c, uint16_t* o, ptrdiff_t s, ptrdiff_t os,
                           const sBayerNrVectorThresholds& t)
{
    BayerNrKernelPlain<eBayerNrKernelForm::eSimpleTwoDim, kSignShift, kIGP>(w, c, o, s, os, t);
}
template <bool kSignShift, bool kIGP>
void BayerNrSimpleKernel1D(const sBayerNrWindow& w, const uint16_t* c, uint16_t* o, ptrdiff_t s, ptrdiff_t os,
                           const sBayerNrVectorThresholds& t)
{
    BayerNrKernelPlain<eBayerNrKernelForm::eSimpleOneDim, kSignShift, kIGP>(w, c, o, s, os, t);
}
// These definitions also sit in a source file, so each flag combination of the four kernels must
// be instantiated here for Pick's addresses and other callers to link.
template void BayerNrKernel1D<false, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                            const sBayerNrVectorThresholds&);
template void BayerNrKernel1D<false, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                           const sBayerNrVectorThresholds&);
template void BayerNrKernel1D<true, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                           const sBayerNrVectorThresholds&);
template void BayerNrKernel1D<true, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                          const sBayerNrVectorThresholds&);
template void BayerNrKernel2D<false, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                            const sBayerNrVectorThresholds&);
template void BayerNrKernel2D<false, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                           const sBayerNrVectorThresholds&);
template void BayerNrKernel2D<true, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                           const sBayerNrVectorThresholds&);
template void BayerNrKernel2D<true, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                          const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel2D<false, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,
                                                  ptrdiff_t, const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel2D<false, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,
                                                 ptrdiff_t, const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel2D<true, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,
                                                 ptrdiff_t, const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel2D<true, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                                const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel1D<false, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,
                                                  ptrdiff_t, const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel1D<false, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,
                                                 ptrdiff_t, const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel1D<true, false>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t,
                                                 ptrdiff_t, const sBayerNrVectorThresholds&);
template void BayerNrSimpleKernel1D<true, true>(const sBayerNrWindow&, const uint16_t*, uint16_t*, ptrdiff_t, ptrdiff_t,
                                                const sBayerNrVectorThresholds&);

// Columns 0 .. 15 become 0, 2, .. 14, 1, 3, .. 15, the order At expects. Samples beyond the last
// whole group stay untouched: a count of 40 rearranges 32 and leaves 8.
void DeinterleaveGroups(uint16_t* samples, int64_t count)
{
    for (int64_t i = 0; i + 16 <= count; i += 16) {
        // The rearrangement is in place, so a temporary group keeps samples from being overwritten
        // before they are read.
        uint16_t group[16];
        for (int32_t k = 0; k < 8; ++k) {
            group[k] = samples[i + 2 * k];
            group[8 + k] = samples[i + 2 * k + 1];
        }
        std::copy(group, group + 16, samples + i);
    }
}

// Works on exactly 8 samples: the four even columns go first, the four odd ones after them with
// their low 15 bits set, so an odd 1000 is stored as 32767 and an odd 40000 as 65535.
void DeinterleaveHalfGroup(uint16_t* samples)
{
    uint16_t half[8];
    for (int32_t k = 0; k < 4; ++k) {
        half[k] = samples[2 * k];
        half[4 + k] = uint16_t(samples[2 * k + 1] | 0x7FFF);
    }
    std::copy(half, half + 8, samples);
}
#endif
