// The sharpness stage of a merged capture: the full mode that filters line by line through a
// five-row window (in luminance and colour differences, or directly on the gained samples), with
// the phase kernels of the position analysis, and the in-place multi-shot and micro-shot passes.
#include "UCameraPreferences.h"
#include "UColorSpaces.h"
#include "UDebugManager.h"
#include "UImageShiftEstimator.h"
#include "UMatrix3x3.h"
#include "UMultiShot.h"
#include "UProcessParams.h"
#include "URawColorCorrection.h"
#include "USensorTables.h"
#include "USystemHelpers.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Sampling period in pixels along one axis. It must agree with Period() for kinds 2 and 7, the
// kinds for which ProcessSharpness builds phase kernels: BuildPositionKernels stores a kernel at
// row * 4 + column, and RowKernels reads it back by the same rule.
constexpr int32_t kPhases = 4;

// True when the caller asked to stop; reports `done` thousandths first.
bool ReportAndCheck(CTaskQueues* queues, int64_t done)
{
    // Without a queue there is nobody to report to or to stop the work, so the stage runs through
    // to its end.
    if (!queues)
        return false;
    queues->PostProgress(CTaskQueues::Pack(uint16_t(std::clamp<int64_t>(done, 0, 1000)), 1000));
    return queues->IsAborted();
}

// A debug value as a 32-bit integer: truncated and held to the range (NaN gives 0).
int32_t KeyInteger(const char* name, int32_t otherwise)
{
    if (!IsDebugKeySet(name))
        return otherwise;
    const double v = GetDebugKeyValue(name);
    // The clamp stands before the cast because converting a double outside the integer range is
    // undefined. NaN would pass through the clamp, so it is sorted out first by comparing the
    // value with itself.
    return v == v ? int32_t(std::clamp(v, -2147483648.0, 2147483647.0)) : 0;
}

// A value of the sharpened sample range: truncated, held to 0 ... 65535 (NaN gives 0).
uint16_t ClampSample(double v)
{
    // Written as a negated comparison so that NaN, for which every ordering test fails, takes this
    // branch together with zero and the negative values.
    if (!(v > 0))
        return 0;
    if (v >= 65535)
        return 65535;
    return uint16_t(v);
}

// The kernels of one filtered row: for each column and channel the five weights.
void RowKernels(float* out, const float (*phase)[5], int32_t width, int32_t row, int32_t left)
{
    // The row and column here are absolute image coordinates, the same ones ScanPositionRow takes
    // its phases from; relative ones would pick the wrong kernels whenever the active area does
    // not start at a multiple of 4.
    const int32_t d = kPhases, h = d / 2;
    for (int32_t x = 0; x < width; ++x) {
        const int32_t c = left + x;
        const float* red = phase[(row % d) * d + c % d];
        // The offsets were measured in blue and stored shifted by half a period on both axes, so
        // blue looks them up with the same shift. Blue at row 5, column 6 has phase (1, 2), was
        // stored at 3 * 4 + 0 = 12, and is found here at ((5 + 2) % 4) * 4 + (6 + 2) % 4 = 12. Red
        // uses its own phase unshifted.
        const float* blue = phase[((row + h) % d) * d + (c + h) % d];
        const float* g1 = phase[(row % d) * d + (c + h) % d];
        const float* g2 = phase[((row + h) % d) * d + c % d];
        float* k = out + size_t(x) * 15;
        for (int32_t i = 0; i < 5; ++i) {
            k[i] = red[i];
            // Green has two candidate phases, each half a period away on one axis, and takes the
            // mean of their kernels. Since each kernel's weights sum to 1, the mean does too and
            // the level is kept.
            k[5 + i] = (g1[i] + g2[i]) * 0.5f;
            k[10 + i] = blue[i];
        }
    }
}

// up w0 + left w1 + centre w2 + right w3 + down w4, in single precision.
inline float ApplyKernel(const float* k, float up, float left, float centre, float right, float down)
{
    // The weight order up, left, centre, right, down is the one BuildPositionKernels writes; the
    // two must change together.
    return k[0] * up + k[1] * left + k[2] * centre + k[3] * right + k[4] * down;
}

// The 5 x 5 Gaussian of channel `ch` around column x of the window (rows[2] the centre row),
// with `channels` values a pixel; the table is k(i, j), i the larger offset.
template <typename T>
double Gaussian(const T* const rows[5], int32_t x, int32_t ch, int32_t channels, const double* table)
{
    // Maps the two absolute offsets to the order in which MakeGaussKernel fills its table: (0,0),
    // (1,0), (1,1), (2,0), (2,1), (2,2). An offset of one row and two columns gives entry 4, as
    // does two rows and one column.
    constexpr int32_t kIndex[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
    double sum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            sum += table[kIndex[std::abs(dy)][std::abs(dx)]] * double(rows[dy + 2][(x + dx) * channels + ch]);
    return sum;
}

}   // namespace

// ---- Row operations of the full mode ----

void MakeGaussKernel(double* table, int32_t radius, double s)
{
    // The negated test turns away NaN as well as zero and negative widths; the table is then left
    // as it was.
    if (!table || radius < 0 || !(s > 0))
        return;
    double total = 0;
    int32_t n = 0;
    for (int32_t i = 0; i <= radius; ++i)
        for (int32_t j = 0; j <= i; ++j, ++n) {
            // One eighth of the symmetric window is stored, which makes 6 entries for radius 2.
            // The exponent has no factor 2 in its divisor: with s = 1 the raw weights start 1,
            // 0.368, 0.135, the window total is about 3.14 and the centre ends up near 0.318.
            table[n] = std::exp(-double(i * i + j * j) / (s * s));
            // How often the weight occurs in the symmetric window: once at the centre, four times on
            // the axes and diagonals, eight times elsewhere.
            const int32_t times = i == 0 ? 1 : (j == 0 || j == i) ? 4 : 8;
            total += times * table[n];
        }
    for (int32_t k = 0; k < n; ++k)
        table[k] /= total;
}

// Builds the pair of matrices for the luminance path. The forward one applies the channel gains
// and goes to luminance, red minus luminance and blue minus luminance in one step; the backward
// one undoes the colour transform but not the gains, so a round trip gives gained samples.
void CMultiShot::MakeYccMatrix(float forward[9], float backward[9]) const
{
    Matrix3x3 m;
    if (fColorCorrection)
        CRawColorCorrection::GetFixedMatrix(&m);
    const Matrix3x1 r0 = m.GetRow(0), r1 = m.GetRow(1), r2 = m.GetRow(2);
    // The three luminance weights sum to 1, and the other two rows are differences against this
    // one. A pixel whose corrected channels are all 1000 therefore becomes (1000, 0, 0).
    const Matrix3x1 y = r0 * 0.299 + r1 * 0.587 + r2 * 0.114;
    Matrix3x3 t;
    t.SetRow(0, y);
    t.SetRow(1, r0 - y);
    t.SetRow(2, r2 - y);
    bool ok = true;
    const Matrix3x3 inverse = t.InverseChecked(ok);
    if (!ok)
        DebugMessage("CMultiShot::MakeYccMatrix - the luminance transform cannot be inverted; the identity is used");
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t j = 0; j < 3; ++j) {
            // Scaling column j by gain j equals multiplying the source channel j by its gain
            // first. Without an inverse the pair falls back to plain gains forward and the
            // identity backward, so that the rows still come out correctly gained.
            forward[3 * i + j] = ok ? float(t(i, j) * fGain[j]) : float(i == j ? fGain[j] : 0);
            backward[3 * i + j] = ok ? float(inverse(i, j)) : float(i == j);
        }
}

void CMultiShot::GainRowToWork(uint16_t* work, const uint16_t* source, int32_t width) const
{
    // Gains are applied before the filter in direct mode, and the result is cut to 16 bits here. A
    // sample the gain lifts past 65535 thus enters the filter window as 65535.
    for (int32_t x = 0; x < width; ++x)
        for (int32_t c = 0; c < 3; ++c)
            work[3 * x + c] = ClampSample(double(source[3 * x + c]) * fGain[c]);
}

namespace {

// Direct mode, without phase kernels: (4 centre + up + down + left + right) / 8 per channel.
inline int32_t CrossFilter(const uint16_t* const rows[5], int32_t x, int32_t c)
{
    // The same weights as the default base kernel of BuildPositionKernels, 0.125 for the four
    // neighbours and 0.5 for the centre, but in integers. Neighbours of the same channel are 3
    // values apart.
    const int32_t i = 3 * x + c;
    return (4 * rows[2][i] + rows[1][i] + rows[3][i] + rows[2][i - 3] + rows[2][i + 3]) / 8;
}

// The direct-mode output row from the five ring rows (rows[2] the centre).
void FilterRowCross(uint16_t* out, const uint16_t* const rows[5], int32_t width, double amount, const double* gauss,
                    const float* kernels)
{
    // Copying the centre row first gives the two columns at each end their values; the 5 x 5
    // window cannot be placed there. A row narrower than 5 pixels is left as this copy.
    std::copy(rows[2], rows[2] + 3 * size_t(width), out);
    for (int32_t x = 2; x < width - 2; ++x)
        for (int32_t c = 0; c < 3; ++c) {
            int32_t p;
            if (kernels) {
                const int32_t i = 3 * x + c;
                const float* k = kernels + size_t(x) * 15 + 5 * c;
                p = int32_t(ApplyKernel(k, rows[1][i], rows[2][i - 3], rows[2][i], rows[2][i + 3], rows[3][i]));
            } else {
                p = CrossFilter(rows, x, c);
            }
            // Unsharp masking against a Gaussian of the unfiltered window: with p = 1000, a
            // Gaussian of 900 and an amount of 4 the result is 1000 + 4 * 100 = 1400. With an
            // amount of 0 the smoothed value p goes out alone and the Gaussian is not computed.
            out[3 * x + c] = amount > 0 ? ClampSample(p + amount * (p - Gaussian(rows, x, c, 3, gauss)))
                                        : ClampSample(p);
        }
}

// Direct mode with phase kernels: FilterRowCross does the work and, given kernels, uses them in
// place of its fixed cross.
void FilterRowPhaseKernels(uint16_t* out, const uint16_t* const rows[5], int32_t width, double amount,
                           const double* gauss, const float* kernels)
{
    FilterRowCross(out, rows, width, amount, gauss, kernels);
}

// A source row into luminance and colour differences.
void TransformRowToYcc(float* out, const uint16_t* source, int32_t width, const float m[9])
{
    // The gains are already part of m. The results stay in floating point without limits, so
    // differences can be negative and luminance can pass 65535 until TransformRowFromYcc brings
    // them back into range.
    for (int32_t x = 0; x < width; ++x) {
        const float r = source[3 * x], g = source[3 * x + 1], b = source[3 * x + 2];
        for (int32_t i = 0; i < 3; ++i)
            out[3 * x + i] = m[3 * i] * r + m[3 * i + 1] * g + m[3 * i + 2] * b;
    }
}

// As TransformRowToYcc, with pixels 1 to width - 2 first filtered per channel by their kernels
// over the rows above and below.
void TransformRowToYccKernels(float* out, const uint16_t* above, const uint16_t* source, const uint16_t* below,
                              int32_t width, const float m[9], const float* kernels)
{
    // The plain transform of the whole row comes first and fills columns 0 and width - 1, which
    // have no neighbour on one side; the loop below then replaces the inner pixels.
    TransformRowToYcc(out, source, width, m);
    for (int32_t x = 1; x < width - 1; ++x) {
        float v[3];
        for (int32_t c = 0; c < 3; ++c) {
            const int32_t i = 3 * x + c;
            // The kernels work on the raw source samples, before gains and colour transform,
            // because they belong to a channel's sensor position and that distinction is lost once
            // the channels are mixed.
            v[c] = ApplyKernel(kernels + size_t(x) * 15 + 5 * c, above[i], source[i - 3], source[i], source[i + 3],
                               below[i]);
        }
        for (int32_t i = 0; i < 3; ++i)
            out[3 * x + i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    }
}

// Back from luminance and differences to 16-bit samples. This is where the luminance path first
// limits its values, and it truncates rather than rounds.
void TransformRowFromYcc(uint16_t* out, const float* row, int32_t width, const float m[9])
{
    for (int32_t x = 0; x < width; ++x) {
        const float y = row[3 * x], u = row[3 * x + 1], v = row[3 * x + 2];
        for (int32_t i = 0; i < 3; ++i)
            out[3 * x + i] = ClampSample(m[3 * i] * y + m[3 * i + 1] * u + m[3 * i + 2] * v);
    }
}

#if defined(__x86_64__)
#define ZR_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

// FilterLumaRow's pixels from column 2 on, eight at a time, without radial weighting, read from
// the five rows' luminance planes: per lane the same float and double operations in the same
// order as the plain loop (the highlight steps taken one window sample after another, and only
// where a sample of the run passes 50000). Answers the first column left for the plain loop.
ZR_AVX512 int32_t FilterLumaRuns(float* out, const float* const planes[5], int32_t width, double amount,
                                 const double* gauss)
{
    constexpr int32_t kIndex[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
    const __m256 four = _mm256_set1_ps(4), eight = _mm256_set1_ps(8);
    const __m256 high = _mm256_set1_ps(60000), raised = _mm256_set1_ps(50000);
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5);
    __m512d weight[6];
    for (int32_t i = 0; i < 6; ++i)
        weight[i] = _mm512_set1_pd(gauss[i]);
    int32_t x = 2;
    // The last lane, column x + 7, still reads two columns to its right, so x + 9 must not pass
    // width - 1. With a width of 21 the runs start at 2 and 10, and the plain loop finishes column
    // 18.
    for (; x + 8 <= width - 2; x += 8) {
        __m256 p[5][5];
        __mmask8 bright = 0;
        for (int32_t dy = 0; dy < 5; ++dy)
            for (int32_t dx = 0; dx < 5; ++dx) {
                // Each entry holds one window position for eight neighbouring pixels: lane i is
                // the sample dx - 2 columns from pixel x + i. The loads are unaligned since the
                // start column is arbitrary.
                p[dy][dx] = _mm256_loadu_ps(planes[dy] + x + dx - 2);
                // Gathers across lanes whether the run has a bright sample at all. It is just a
                // shortcut: the amount of a single pixel is lowered by the separate masks below.
                bright |= _mm256_cmp_ps_mask(p[dy][dx], raised, _CMP_GT_OQ);
            }
        const __m256 a = _mm256_div_ps(
            _mm256_add_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(four, p[2][2]), p[1][2]), p[3][2]), p[2][1]),
                p[2][3]),
            eight);
        __m512d m = _mm512_set1_pd(amount);
        if (bright)
            for (int32_t dy = 0; dy < 5; ++dy)
                for (int32_t dx = 0; dx < 5; ++dx) {
                    const __mmask8 over = _mm256_cmp_ps_mask(p[dy][dx], high, _CMP_GT_OQ);
                    // Taking out the samples above 60000 makes the two masks exclusive, as the
                    // else-if of the plain loop does; otherwise such a sample would cost 1.5
                    // instead of 1.
                    const __mmask8 above = _mm256_cmp_ps_mask(p[dy][dx], raised, _CMP_GT_OQ) & ~over;
                    m = _mm512_mask_sub_pd(m, over, m, one);
                    m = _mm512_mask_sub_pd(m, above, m, half);
                }
        // The limit at 0 follows after all 25 steps, as in the plain loop. A negative amount would
        // turn the sharpening into blurring.
        m = _mm512_mask_mov_pd(m, _mm512_cmp_pd_mask(m, zero, _CMP_LT_OQ), zero);
        __m512d g = zero;
        for (int32_t dy = 0; dy < 5; ++dy)
            for (int32_t dx = 0; dx < 5; ++dx)
                g = _mm512_add_pd(g, _mm512_mul_pd(weight[kIndex[std::abs(dy - 2)][std::abs(dx - 2)]],
                                                   _mm512_cvtps_pd(p[dy][dx])));
        const __m512d ad = _mm512_cvtps_pd(a);
        alignas(32) float result[8];
        _mm256_store_ps(result, _mm512_cvtpd_ps(_mm512_add_pd(ad, _mm512_mul_pd(m, _mm512_sub_pd(ad, g)))));
        // Luminance is written back to its place in the interleaved row, one value in three. The
        // differences in between were put there by the caller's copy of the centre row.
        for (int32_t i = 0; i < 8; ++i)
            out[3 * (x + i)] = result[i];
    }
    return x;
}
#undef ZR_AVX512
#else
int32_t FilterLumaRuns(float*, const float* const[5], int32_t, double, const double*)
{
    // Column 2 is the first that has a full window, so the plain loop handles the whole row.
    return 2;
}
#endif

}   // namespace

// The luminance of the centre row: the cross filter A, then A + m (A - G) with G the 5 x 5
// Gaussian of the unfiltered luminance. The amount m grows with the distance from the centre
// under radial weighting and falls by a half for every window sample above 50000 and by one for
// every one above 60000, so that highlights are not sharpened into clipping.
void CMultiShot::FilterLumaRow(float* out, const float* const ring[5], const float* const planes[5], int32_t width,
                               const sLumaFilter& f) const
{
    // The copy supplies both colour differences for the row, which this filter does not alter, and
    // the luminance of the two columns at each end.
    std::copy(ring[2], ring[2] + 3 * size_t(width), out);
    if (fNoFilterYCC || 2 * 2 >= width)
        return;
    int32_t x = 2;
    // The vector runs know neither an amount that varies by column nor the case without
    // sharpening, so those stay with the loop below, which otherwise continues at the column they
    // return.
    if (planes && f.fAmount > 0 && !f.fRadial)
        x = FilterLumaRuns(out, planes, width, f.fAmount, f.fGauss);
    for (; x < width - 2; ++x) {
        const int32_t i = 3 * x;
        const float a = (4 * ring[2][i] + ring[1][i] + ring[3][i] + ring[2][i - 3] + ring[2][i + 3]) / 8;
        if (!(f.fAmount > 0)) {
            out[i] = a;
            continue;
        }
        double m = f.fAmount;
        if (f.fRadial) {
            // The squared distance from the centre is taken relative to the squared distance of
            // the centre from the origin, giving 0 in the middle and 1 at the origin corner. For a
            // centre of (4000, 3000), a pixel 2000 and 1500 away gives 0.25; with an offset of 0.5
            // and an amount of 4 that makes 3, which fRsLim may still cap.
            const double dx = f.fOutputLeft + x + 1 - f.fCentreX, dy = f.fRowY - f.fCentreY;
            m = std::min(fRsLim, ((dx * dx + dy * dy) / (f.fCentreX * f.fCentreX + f.fCentreY * f.fCentreY) + fRsOfs) *
                                     f.fAmount);
        }
        for (int32_t dy = 0; dy < 5; ++dy)
            for (int32_t dx = -2; dx <= 2; ++dx) {
                // The brightness test looks at the unfiltered luminance of all 25 window samples.
                // From an amount of 4, two samples above 60000 and three between 50000 and 60000
                // leave 4 - 2 - 1.5 = 0.5.
                const float s = ring[dy][i + 3 * dx];
                if (s > 60000)
                    m -= 1.0;
                else if (s > 50000)
                    m -= 0.5;
            }
        if (m < 0)
            m = 0;
        // An amount that has fallen to 0 leaves the cross-filtered value a, so highlights are
        // still smoothed, merely not sharpened.
        out[i] = float(a + m * (a - Gaussian(ring, x, 0, 3, f.fGauss)));
    }
}

// ---- The driver ----

bool CMultiShot::ProcessSharpness(uint16_t* output, CTaskQueues* queues, bool fullMode, int32_t sensorType,
                                  sMicroParams* params)
{
    // Two routes lead from the merged buffer to the output. The short one writes gained samples
    // and lets MicroShotSharpness or MultiShotSharpness rework them in place; the full one streams
    // rows through a five-row ring. Rows and columns count from the image origin on the source
    // side and from the active area on the output side.
    const int32_t left = fActiveRect.fLeft, top = fActiveRect.fTop, right = fActiveRect.fRight,
                  bottom = fActiveRect.fBottom;
    const int32_t width = right - left, height = bottom - top;
    if (!output || !fBuffer || width <= 0 || height <= 0)
        return false;
    // Source rows are addressed by plain pointer arithmetic below, so the active area has to lie
    // within the image before the first one is formed.
    if (left < 0 || top < 0 || right > fWidth || bottom > fHeight) {
        DebugMessage("CMultiShot::ProcessSharpness - active area (%d, %d, %d, %d) outside the %d x %d image", left, top,
                     right, bottom, fWidth, fHeight);
        return false;
    }
    auto source = [&](int32_t row) { return fBuffer + int64_t(row) * fStride + int64_t(left) * 3; };

    if (!fullMode) {
        for (int32_t y = 0; y < height; ++y) {
            const uint16_t* in = source(top + y);
            uint16_t* out = output + size_t(y) * width * 3;
            for (int32_t x = 0; x < width; ++x) {
                const uint16_t* p = in + 3 * x;
                // A pixel with one channel at 65535 goes out as 65535 in all three. Otherwise
                // (65535, 30000, 20000) would keep its unequal lower channels and show as a tinted
                // highlight.
                const bool missing = p[0] == 65535 || p[1] == 65535 || p[2] == 65535;
                for (int32_t c = 0; c < 3; ++c) {
                    const double v = double(p[c]) * fGain[c];
                    // Rounds to nearest, unlike ClampSample. Products of 65535 or more, and NaN,
                    // are caught by the negated test before the cast.
                    out[3 * x + c] = missing || !(v < 65535) ? 65535 : uint16_t(v + 0.5);
                }
            }
        }
        if (fKind == 2 || fKind == 7) {
            const int32_t mode = gCameraPreferences ? gCameraPreferences->fExtraSharpenMode : -1;
            // Mode 1 selects the micro-shot pass outright and mode 2 does so if fCaptureFlagA is
            // set; other modes, or no preferences, lead to the multi-shot pass.
            if (mode == 1 || (mode == 2 && fCaptureFlagA))
                return MicroShotSharpness(output, queues);
            return MultiShotSharpness(output, queues);
        }
        if (fKind == 1)
            return MultiShotSharpness(output, queues);
        return false;
    }

    // The caller's sharpening record.
    if (params) {
        // The record is filled in here, not read: a non-zero centre arises under this debug key
        // alone, so radial weighting needs the key, a record from the caller and a positive fRsOfs
        // or fRsLim.
        if (IsDebugKeySet("Zirizurived")) {
            const bool fine = fKind == 2 || fKind == 7;
            params->fCentreX = SensorWidthForType(sensorType) / (fine ? 1 : 2);
            params->fCentreY = SensorHeightForType(sensorType) / (fine ? 1 : 2);
            params->fCornerAmount = KeyInteger("usmCorner", 250);
            params->fAmountDelta = KeyInteger("usmCenter", 300);
            params->fColorFactor = IsDebugKeySet("blurRadius") ? GetDebugKeyValue("blurRadius") : 1.0;
        } else {
            params->fCentreX = params->fCentreY = 0;
            params->fCornerAmount = params->fAmountDelta = 0;
        }
    }

    sLumaFilter filter;
    double gauss[6];
    // Radius 2 fills exactly the 6 entries of gauss. Kinds 2 and 7 get the wider bell. The filter
    // record keeps a pointer to this local table, so it must not outlive the call.
    MakeGaussKernel(gauss, 2, fKind == 2 || fKind == 7 ? 1.5 : 1.0);
    filter.fGauss = gauss;
    // A centre at the origin has no radius to weigh by; radial weighting is then off.
    filter.fRadial = (fRsOfs > 0 || fRsLim > 0) && params && (params->fCentreX != 0 || params->fCentreY != 0);
    if (filter.fRadial) {
        filter.fCentreX = params->fCentreX;
        filter.fCentreY = params->fCentreY;
    }
    filter.fOutputLeft = fOutputRect.fLeft;
    if (gCameraPreferences && gCameraPreferences->fMultiShotSharpening && !IsDebugKeySet("NoMsUsm"))
        filter.fAmount = IsDebugKeySet("usmf") ? GetDebugKeyValue("usmf") : fKind == 7 ? 6 : 4;
    // An infinite or NaN amount from the debug value would spread into the samples, so it counts
    // as no sharpening.
    if (!std::isfinite(filter.fAmount))
        filter.fAmount = 0;

    // Position analysis of sixteen-shot and six-shot captures.
    float phase[16][5];
    bool useKernels = false;
    int32_t start = 0;
    if (gCameraPreferences && gCameraPreferences->fMicroShotSecondPass && (fKind == 2 || fKind == 7) &&
        !IsDebugKeySet("NoMicroShot2PassSharpness")) {
        sPhaseOffsets offsets[16];
        // The margin of 8 covers the reach of ScanPositionRow, which looks up to d + g = 4 + 3 = 7
        // rows above b, and equally far to the left within the row.
        for (int32_t b = top + 8; b < bottom - 8; ++b) {
            // The scan takes the first 300 of the 1000 progress steps. Row 1500 of 3000 reports
            // 150, and the filter loop later starts from 300.
            if ((b - top) % 25 == 0 && ReportAndCheck(queues, int64_t(b - top) * 300 / height))
                return false;
            ScanPositionRow(offsets, b);
        }
        // The 16 kernels are filled even if too few edges were found: the plain base kernel is
        // written first and then shifted where the measurements allow. That is why useKernels can
        // be set without asking for a result.
        BuildPositionKernels(phase, offsets);
        useKernels = true;
        start = 300;
    }

    float forward[9], backward[9];
    MakeYccMatrix(forward, backward);
    std::vector<float> rowKernels(useKernels ? size_t(width) * 15 : 0);
    const size_t rowValues = size_t(width) * 3;
    std::vector<float> lumaRing(fWorkInYCC ? 5 * rowValues : 0), filtered(fWorkInYCC ? rowValues : 0);
    // The luminance of the ring's rows alone, for the vector runs of the filter.
    const bool planes = fWorkInYCC && UseVectorKernels() && MultiShotWideKernels();
    std::vector<float> lumaPlanes(planes ? 5 * size_t(width) : 0);
    std::vector<uint16_t> directRing(fWorkInYCC ? 0 : 5 * rowValues);

    // Row n is loaded and row r = n - 2 is written in the same turn, when the ring holds r - 2 to
    // r + 2. The two turns past the bottom load nothing and write the last two rows.
    for (int32_t n = top; n - 2 < bottom; ++n) {
        if (n < bottom) {
            if (fWorkInYCC) {
                float* slot = lumaRing.data() + size_t(n % 5) * rowValues;
                // The kernels need a row above and a row below, so the first and last rows of the
                // area are transformed without them. Both neighbours come from the untouched
                // source, so no filtered row feeds into the next.
                if (useKernels && top < n && n < bottom - 1) {
                    RowKernels(rowKernels.data(), phase, width, n, left);
                    TransformRowToYccKernels(slot, source(n - 1), source(n), source(n + 1), width, forward,
                                             rowKernels.data());
                } else {
                    TransformRowToYcc(slot, source(n), width, forward);
                }
                if (planes) {
                    float* plane = lumaPlanes.data() + size_t(n % 5) * width;
                    for (int32_t x = 0; x < width; ++x)
                        plane[x] = slot[3 * size_t(x)];
                }
            } else {
                GainRowToWork(directRing.data() + size_t(n % 5) * rowValues, source(n), width);
            }
        }
        const int32_t r = n - 2;
        if (r >= top) {
            uint16_t* out = output + size_t(r - top) * rowValues;
            // Three rows at the top and two at the bottom skip the window filter. The first
            // window, at r = top + 3, therefore begins at top + 1, the first row that can have
            // passed through the phase kernels.
            const bool edge = r < top + 3 || r >= bottom - 2;
            if (fWorkInYCC) {
                const float* centre = lumaRing.data() + size_t(r % 5) * rowValues;
                if (edge) {
                    TransformRowFromYcc(out, centre, width, backward);
                } else {
                    const float* ring[5];
                    const float* lumas[5];
                    for (int32_t k = 0; k < 5; ++k) {
                        // The five pointers are put in image order, since the oldest row may sit
                        // in any slot. For r = 7 the rows 5 to 9 lie in slots 0 to 4; for r = 8
                        // the order is 1, 2, 3, 4, 0.
                        ring[k] = lumaRing.data() + size_t((r - 2 + k) % 5) * rowValues;
                        lumas[k] = planes ? lumaPlanes.data() + size_t((r - 2 + k) % 5) * width : nullptr;
                    }
                    filter.fRowY = r + fOutputRect.fTop;
                    FilterLumaRow(filtered.data(), ring, planes ? lumas : nullptr, width, filter);
                    TransformRowFromYcc(out, filtered.data(), width, backward);
                }
            } else {
                const uint16_t* centre = directRing.data() + size_t(r % 5) * rowValues;
                if (edge) {
                    std::copy(centre, centre + rowValues, out);
                } else {
                    const uint16_t* ring[5];
                    for (int32_t k = 0; k < 5; ++k)
                        ring[k] = directRing.data() + size_t((r - 2 + k) % 5) * rowValues;
                    if (useKernels) {
                        // Kernels are made for r, not n: direct mode applies them to the centre of
                        // the window as the row is written, while the luminance path has applied
                        // them on loading.
                        RowKernels(rowKernels.data(), phase, width, r, left);
                        FilterRowPhaseKernels(out, ring, width, filter.fAmount, gauss, rowKernels.data());
                    } else {
                        FilterRowCross(out, ring, width, filter.fAmount, gauss, nullptr);
                    }
                }
            }
        }
        const int32_t next = n + 1;
        // The progress left after the scan is spread over the height: with start = 300, half the
        // rows done reports 500 * 700 / 1000 + 300 = 650.
        if (next % 25 == 0 && next < bottom &&
            ReportAndCheck(queues, int64_t(next - top) * (1000 - start) / height + start))
            return false;
    }
    return true;
}

// ---- The multi-shot pass ----

namespace {

// c below both neighbours p and q with an outer one rising away, or the mirror.
inline bool TurningExtremum(int32_t c, int32_t p, int32_t q, int32_t p2, int32_t q2)
{
    // One outer sample turning back is enough. A valley 10 between two 20s counts if an outer
    // sample is 15, but not if both are 30, because that is a smooth minimum and not ripple.
    return (c < p && c < q && (q2 < q || p2 < p)) || (c > p && c > q && (q < q2 || p < p2));
}

// The stricter test: both outer samples have to turn back, so that five samples alternate, as in
// 10, 20, 10, 20, 10.
inline bool Oscillation(int32_t c, int32_t p, int32_t q, int32_t p2, int32_t q2)
{
    return (p2 < p && c < p && c < q && q2 < q) || (p < p2 && p < c && q < c && q < q2);
}

inline int32_t Signed(uint16_t v)
{
    // Colour differences are kept as two's complement in unsigned samples, so 65535 stands for -1.
    // Summing them without this step would turn small negative values into large positive ones.
    return int16_t(v);
}

// Truncating toward 0.
inline int32_t Quotient(int64_t a, int64_t b)
{
    return int32_t(a / b);
}

}   // namespace

// Works in place with staggered rows. In turn k, row k is converted, row m = k - 2 is smoothed
// into a side buffer, row m - 2 receives its sharpened luminance and row m - 3 returns to RGB. The
// delays make sure a row is overwritten after its last use as a neighbour.
bool CMultiShot::MultiShotSharpness(uint16_t* image, CTaskQueues* queues)
{
    const int32_t w = fActiveRect.fRight - fActiveRect.fLeft, h = fActiveRect.fBottom - fActiveRect.fTop;
    if (!image || w <= 0 || h <= 0)
        return false;
    const bool sharpen =
        gCameraPreferences && gCameraPreferences->fMultiShotSharpening && !IsDebugKeySet("NoProcessMultiShotSharpness");
    const CLabConverter* converter = fLabConverter.get();
    // With a converter the pass is still needed when sharpening is off, because the colour
    // differences are smoothed there.
    if (!sharpen && !converter)
        return true;
    const bool positions = fShotCount == 16 && gCameraPreferences && gCameraPreferences->fMicroShotSecondPass;
    const bool weighted = gCameraPreferences && gCameraPreferences->fMultiShotSharpenFlag;
    const size_t stride = size_t(w) * 3;
    auto row = [&](int32_t y) { return image + size_t(y) * stride; };
    auto y0 = [&](int32_t y, int32_t x) { return int32_t(image[size_t(y) * stride + size_t(x) * 3]); };

    // Smoothed differences of two rows. Row m waits here for one turn because the box around row m
    // + 1 still reads the unsmoothed row m from the image.
    std::vector<int32_t> chroma(size_t(4) * w);     // [parity][channel][x]
    std::vector<int32_t> luma(size_t(6) * w);
    auto lumaAt = [&](int32_t y, int32_t x) -> int32_t& { return luma[size_t(((y % 6) + 6) % 6) * w + x]; };
    int32_t above[kPhases] = {2, 2, 2, 2}, below[kPhases] = {2, 2, 2, 2};
    bool measuredWeights = false;
    double sums[kPhases] = {};
    int64_t counts[kPhases] = {};
    const int32_t passes = positions ? 2 : 1;

    // With position measurement the first pass converts, smooths the differences and collects edge
    // positions, and the second sharpens and converts back. Otherwise one pass does everything.
    for (int32_t pass = 0; pass < passes; ++pass) {
        const bool last = pass == passes - 1;
        for (int32_t k = 0; k - 4 < h; ++k) {
            const int32_t m = k - 2;
            if (pass == 0 && converter) {
                if (k < h)
                    RgbToChroma16(*converter, row(k), row(k), w);
                if (m >= 1 && k <= h) {
                    // 3 x 3 box of each colour difference, divided by 9, or weighed down in the dark.
                    for (int32_t x = 1; x < w - 1; ++x) {
                        const int32_t y = y0(m, x);
                        for (int32_t c = 1; c < 3; ++c) {
                            int64_t s = 0;
                            for (int32_t dy = -1; dy <= 1; ++dy)
                                for (int32_t dx = -1; dx <= 1; ++dx)
                                    s += Signed(image[size_t(m + dy) * stride + size_t(x + dx) * 3 + c]);
                            int32_t v = Quotient(s, 9);
                            // The factor rises from 0 at luminance 32 to 1 at 128, and 864 = 9 *
                            // 96 joins it to the plain mean without a jump. At 80 it is s * 48 /
                            // 864 = s / 18, half the mean.
                            if (weighted)
                                v = y <= 32 ? 0 : y < 128 ? Quotient(s * (y - 32), 864) : Quotient(s, 9);
                            chroma[size_t((m & 1) * 2 + (c - 1)) * w + x] = v;
                        }
                    }
                    if (m >= 2)
                        for (int32_t x = 1; x < w - 1; ++x)
                            for (int32_t c = 1; c < 3; ++c)
                                row(m - 1)[3 * x + c] = uint16_t(chroma[size_t(((m - 1) & 1) * 2 + (c - 1)) * w + x]);
                }
            }
            if (pass == 0 && positions && w > 6 && m >= 2 && k < h - 3) {
                for (int32_t x = 1; x <= w - 6; ++x) {
                    const int32_t a = y0(m - 1, x), c = y0(m, x), b = y0(m + 1, x);
                    bool edge = false;
                    // Looks for a horizontal edge: three rows running strictly one way with more
                    // than a factor of two between the outer ones, such as 1000, 600, 300. The
                    // next two columns must show the same course, so that noise and corners are
                    // not measured.
                    if (a > c && c > b && b < a / 2) {
                        edge = true;
                        for (int32_t s : {2, 1}) {
                            const int32_t up = y0(m - 1, x + s), mid = y0(m, x + s), down = y0(m + 1, x + s);
                            if (!(b <= mid && mid <= a && up >= mid && mid >= down && down <= up / 2))
                                edge = false;
                        }
                    } else if (a < c && c < b && a < b / 2) {
                        edge = true;
                        for (int32_t s : {2, 1}) {
                            const int32_t up = y0(m - 1, x + s), mid = y0(m, x + s), down = y0(m + 1, x + s);
                            if (!(a <= mid && mid <= b && up <= mid && mid <= down && up <= down / 2))
                                edge = false;
                        }
                    }
                    double position;
                    // The level of column x is placed among the three rows of column x + 1. The
                    // sum goes to the phase of x, giving the mean vertical offset between
                    // neighbouring column phases.
                    if (edge && LevelCrossing(position, c, y0(m - 1, x + 1), y0(m, x + 1), y0(m + 1, x + 1))) {
                        sums[x % kPhases] += position;
                        ++counts[x % kPhases];
                    }
                }
            }
            if (last && sharpen && m >= 3 && m < h - 3) {
                // The plain copy gives the margin columns a value, since the smoothing below
                // leaves out the ends of the row and the sharpening window reads into them.
                for (int32_t x = 0; x < w; ++x)
                    lumaAt(m, x) = y0(m, x);
                if (fShotCount == 16) {
                    auto smooth = [&](int32_t x) {
                        const int32_t c = y0(m, x), l = y0(m, x - 1), r = y0(m, x + 1), u = y0(m - 1, x),
                                      d = y0(m + 1, x);
                        const bool hTurn = TurningExtremum(c, l, r, y0(m, x - 2), y0(m, x + 2));
                        const bool vTurn = !hTurn && TurningExtremum(c, u, d, y0(m - 2, x), y0(m + 2, x));
                        if (!positions) {
                            if (hTurn)
                                return (l + 2 * c + r) >> 2;
                            if (vTurn)
                                return (u + 2 * c + d) >> 2;
                            return (l + r + u + d + 4 * c) >> 3;
                        }
                        const uint32_t a = uint32_t(below[x % kPhases]), b = uint32_t(above[x % kPhases]);
                        // Measured weights shift the vertical part towards the row above or below.
                        // Since above + below = 128, the total is 128 + 64 + 64 + 256 = 512. The
                        // fixed sets below rely on both weights still being 2, which makes their
                        // totals 18, 14 and 16.
                        if (measuredWeights)
                            return int32_t((a * d + 64u * r + 256u * c + 64u * l + b * u) / 512u);
                        if (hTurn)
                            return int32_t((a * d + 3u * r + 8u * c + 3u * l + b * u) / 18u);
                        if (vTurn)
                            return int32_t((a * d + uint32_t(r) + 8u * c + uint32_t(l) + b * u) / 14u);
                        return int32_t((a * d + 2u * r + 8u * c + 2u * l + b * u) / 16u);
                    };
                    const int32_t first = positions ? 4 : 2, end = positions ? w - 4 : w - 2;
                    for (int32_t x = first; x < end; ++x)
                        lumaAt(m, x) = smooth(x);
                    // Row m - 2 is sharpened from smoothed rows m - 3 to m - 1, and row 3 is the
                    // first one smoothed, hence 6. Writing it sooner would spoil the vertical test
                    // for row m, which reads the original row m - 2.
                    if (m >= 6)
                        for (int32_t x = 1; x < w - 1; ++x) {
                            const int32_t c = lumaAt(m - 2, x);
                            const int32_t cross = lumaAt(m - 3, x) + lumaAt(m - 1, x) + lumaAt(m - 2, x - 1) +
                                                  lumaAt(m - 2, x + 1);
                            const int32_t diag = lumaAt(m - 3, x - 1) + lumaAt(m - 3, x + 1) + lumaAt(m - 1, x - 1) +
                                                 lumaAt(m - 1, x + 1);
                            int32_t v;
                            if (fCaptureFlagB) {
                                // The neighbour weights cancel out, so flat areas keep their level
                                // after the division by 3. The upper limit 196605 is 3 * 65535.
                                const int32_t s = 3 * c + 2 * (cross - diag);
                                v = s < 3 ? 0 : s >= 196605 ? 65535 : s / 3;
                            } else {
                                // Equals c + 3 * (c - blur) with a 3 x 3 blur of weights 3, 2 and
                                // 1 over 15. For c = 1000 among neighbours of 900 the blur is 920
                                // and the result 4000 - 2760 = 1240.
                                v = 4 * c - 3 * ((3 * c + 2 * cross + diag) / 15);
                                v = v < 1 ? 0 : v > 65534 ? 65535 : v;
                            }
                            row(m - 2)[3 * x] = uint16_t(v);
                        }
                } else if (w > 4) {
                    for (int32_t x = 2; x <= w - 3; ++x) {
                        const int32_t c = y0(m, x), l = y0(m, x - 1), r = y0(m, x + 1), u = y0(m - 1, x),
                                      d = y0(m + 1, x);
                        int32_t v = c;
                        if (Oscillation(c, l, r, y0(m, x - 2), y0(m, x + 2)))
                            v = (l + 2 * c + r) / 4;
                        else if (Oscillation(c, u, d, y0(m - 2, x), y0(m + 2, x)))
                            v = (u + 2 * c + d) / 4;
                        lumaAt(m, x) = v;
                        if (m >= 6 && x >= 5) {
                            // The sharpened column trails by one: the oscillation test at x still
                            // reads the original luminance of row m - 2 at column x, so nothing at
                            // or beyond x may be overwritten yet.
                            const int32_t p = x - 1;
                            const int32_t cc = lumaAt(m - 2, p);
                            const int32_t cross = lumaAt(m - 3, p) + lumaAt(m - 1, p) + lumaAt(m - 2, p - 1) +
                                                  lumaAt(m - 2, p + 1);
                            const int32_t diag = lumaAt(m - 3, p - 1) + lumaAt(m - 3, p + 1) + lumaAt(m - 1, p - 1) +
                                                 lumaAt(m - 1, p + 1);
                            // The weights total 1024 - 4 * 32 + 4 = 900, so flat areas are
                            // unchanged. A centre of 1000 among neighbours of 900 becomes 912400 /
                            // 900 = 1013, far gentler than the sixteen-shot formula.
                            int32_t s = (1024 * cc - 32 * cross + diag) / 900;
                            s = s < 1 ? 0 : s > 65534 ? 65535 : s;
                            row(m - 2)[3 * p] = uint16_t(s);
                        }
                    }
                }
            }
            // Row k - 5 is the row m - 3, one beyond the oldest that the luminance steps still
            // read. Converting a row earlier would mix RGB values into the window.
            if (last && converter && k - 5 >= 0 && k - 5 < h)
                Chroma16ToRgb(*converter, row(k - 5), row(k - 5), w);
            if (m >= 0 && m <= h && m % 25 == 0) {
                const int64_t done = positions ? int64_t(m) * 500 / h + 500 * pass : int64_t(m) * 1000 / h;
                if (ReportAndCheck(queues, done))
                    return false;
            }
        }
        // The second pass needs these weights. If the measurement is turned down, the arrays still
        // hold their 2s and the fixed sets stay in use.
        if (pass == 0 && positions)
            measuredWeights = DerivePhaseWeights(sums, counts, above, below);
    }
    // The window stops short of the last row; it goes back to RGB like the others.
    if (converter && h >= 1)
        Chroma16ToRgb(*converter, row(h - 1), row(h - 1), w);
    return true;
}

// Turns the mean edge offset of the four column phases into weights for the row above and below.
// It answers false, without touching the weights, when a phase has 1000 measurements or fewer,
// when neighbouring phases do not alternate in sign, or when the largest mean is below 0.02.
bool CMultiShot::DerivePhaseWeights(const double sums[4], const int64_t counts[4], int32_t above[4],
                                    int32_t below[4])
{
    double mean[kPhases];
    double largest = 0;
    for (int32_t i = 0; i < kPhases; ++i) {
        if (counts[i] <= 1000)
            return false;
        mean[i] = sums[i] / double(counts[i]);
        largest = std::max(largest, std::fabs(mean[i]));
    }
    // The indices i + 1 and i + 3 are the two neighbours on the ring of four phases. A positive
    // product means equal signs; a mean of exactly 0 passes.
    for (int32_t i = 0; i < kPhases; ++i)
        if (mean[i] * mean[(i + 1) % kPhases] > 0 || mean[i] * mean[(i + 3) % kPhases] > 0)
            return false;
    if (largest < 0.02)
        return false;
    double v[kPhases], average = 0;
    for (int32_t i = 0; i < kPhases; ++i) {
        const double previous = mean[(i + 3) % kPhases];
        // Each phase takes the smaller in magnitude of its own mean and the negated previous one,
        // the cautious choice. Means of 0.10, -0.08, 0.12, -0.06 give 0.06, -0.08, 0.08, -0.06.
        v[i] = std::fabs(previous) <= std::fabs(mean[i]) ? -previous : mean[i];
    }
    average = (v[0] + v[1] + v[2] + v[3]) / kPhases;
    for (int32_t i = 0; i < kPhases; ++i) {
        // With the average removed, a value of 0 gives 64 on both sides. In the example above,
        // 0.06 gives 68 above and 60 below, and -0.08 gives 59 and 69; the pair sums to 128, as
        // the divisor 512 in the smoothing requires.
        const int16_t l = int16_t(std::floor((v[i] - average + 1) * 64 + 0.5));
        above[i] = l;
        below[i] = 128 - l;
    }
    return true;
}

// ---- The micro-shot pass ----

bool CMultiShot::MicroShotSharpness(uint16_t* image, CTaskQueues* queues)
{
    const int32_t w = fActiveRect.fRight - fActiveRect.fLeft, h = fActiveRect.fBottom - fActiveRect.fTop;
    if (!image || w <= 0 || h <= 0)
        return false;
    // Switching sharpening off here leaves the smoothing and the colour conversion in place,
    // unlike the early return of the multi-shot pass.
    const bool sharpen = gCameraPreferences && gCameraPreferences->fMultiShotSharpening &&
                         !IsDebugKeySet("NoProcessMicroShotSharpness");
    const CLabConverter* converter = fLabConverter.get();
    const size_t stride = size_t(w) * 3;
    auto row = [&](int32_t y) { return image + size_t(y) * stride; };
    std::vector<uint16_t> ring(5 * stride);
    // The extra addition of 5 keeps the slot number in range for row -1, which the first turn asks
    // for.
    auto slot = [&](int32_t y) { return ring.data() + size_t(((y % 5) + 5) % 5) * stride; };
    // Luminance, or any channel without a converter, takes (1, 2, 1) / 4; the colour differences
    // the signed mean of three.
    auto combine = [&](int32_t c, int32_t a, int32_t b, int32_t d) -> uint16_t {
        if (converter && c > 0)
            return uint16_t((Signed(uint16_t(a)) + Signed(uint16_t(b)) + Signed(uint16_t(d))) / 3);
        return uint16_t((a + 2 * b + d) / 4);
    };

    for (int32_t k = 0; k - 3 < h; ++k) {
        const int32_t l = k - 3;
        if (k < h && converter)
            RgbToChroma16(*converter, row(k), row(k), w);
        if (k <= h) {
            const int32_t o = std::min(k, h - 1);
            uint16_t* src = row(o);
            for (int32_t c = 0; c < 3 && w > 2; ++c) {
                int32_t previous = src[c];          // the left neighbour before it was smoothed
                for (int32_t x = 1; x < w - 1; ++x) {
                    const int32_t centre = src[3 * x + c];
                    src[3 * x + c] = combine(c, previous, centre, src[3 * (x + 1) + c]);
                    previous = centre;
                }
            }
            uint16_t* dst = slot(k - 1);
            std::copy(src, src + 3, dst);
            for (int32_t x = 1; x < w - 1; ++x)
                for (int32_t c = 0; c < 3; ++c) {
                    const int32_t i = 3 * x + c;
                    // From the third row on, this adds the vertical half of a separable 3 x 3
                    // smoothing, centred on row k - 1. The rows used are already smoothed sideways
                    // and not yet overwritten, since output in the same turn goes to row k - 3 and
                    // comes later.
                    dst[i] = k < 2 ? src[i] : combine(c, row(o - 2)[i], row(o - 1)[i], src[i]);
                }
            if (w >= 2)
                std::copy(src + 3 * (w - 1), src + stride, dst + 3 * (w - 1));
        }
        if (l < 0)
            continue;
        uint16_t* out = row(l);
        const uint16_t* centre = slot(l);
        // The sharpening window needs two rows on each side, so the first two and last two rows go
        // out merely smoothed, as do images narrower than 5 pixels.
        if (l < 2 || !sharpen || k > h || w < 5) {
            std::copy(centre, centre + stride, out);
        } else {
            const uint16_t* win[5] = {slot(l - 2), slot(l - 1), centre, slot(l + 1), slot(l + 2)};
            std::copy(centre, centre + 6, out);
            std::copy(centre + 3 * (w - 2), centre + stride, out + 3 * (w - 2));
            for (int32_t x = 2; x < w - 2; ++x) {
                auto at = [&](int32_t dy, int32_t dx, int32_t c) { return int32_t(win[dy + 2][3 * (x + dx) + c]); };
                for (int32_t c = 0; c < 3; ++c) {
                    const int32_t v0 = at(0, 0, c);
                    int32_t v;
                    if (converter) {
                        if (c > 0) {
                            // Colour differences are passed on smoothed but unsharpened, which
                            // keeps colour noise from being amplified.
                            out[3 * x + c] = uint16_t(v0);
                            continue;
                        }
                        // Weights of the 5 x 5 window, summing to 512:
                        //      0  1  3  1  0
                        //      1 22 60 22  1
                        //      3 60 164 60 3
                        //      1 22 60 22  1
                        //      0  1  3  1  0
                        const int64_t s = 164 * v0 + 60 * (at(-1, 0, c) + at(1, 0, c) + at(0, -1, c) + at(0, 1, c)) +
                                          22 * (at(-1, -1, c) + at(-1, 1, c) + at(1, -1, c) + at(1, 1, c)) +
                                          3 * (at(-2, 0, c) + at(2, 0, c) + at(0, -2, c) + at(0, 2, c)) +
                                          (at(-1, -2, c) + at(-1, 2, c) + at(1, -2, c) + at(1, 2, c) + at(-2, -1, c) +
                                           at(-2, 1, c) + at(2, -1, c) + at(2, 1, c));
                        // Adds twice the difference from the blur. A value of 1000 among 900s has
                        // a blur of 477200 / 512 = 932 and becomes 1000 + 2 * 68 = 1136.
                        v = v0 + 2 * (v0 - int32_t(s / 512));
                    } else {
                        // Without a converter all three channels are sharpened alike, against a 3
                        // x 3 blur whose weights 3, 2 and 1 total 15. The same 1000 among 900s has
                        // a blur of 920 and becomes 1160.
                        const int32_t b = (3 * v0 + 2 * (at(-1, 0, c) + at(1, 0, c) + at(0, -1, c) + at(0, 1, c)) +
                                           (at(-1, -1, c) + at(-1, 1, c) + at(1, -1, c) + at(1, 1, c))) /
                                          15;
                        v = v0 + 2 * (v0 - b);
                    }
                    out[3 * x + c] = v < 1 ? 0 : v > 65534 ? 65535 : uint16_t(v);
                }
            }
        }
        // Row l can return to RGB at once: later turns take their vertical neighbours from higher
        // rows and the sharpening window from the ring.
        if (converter)
            Chroma16ToRgb(*converter, out, out, w);
        if (l > 0 && l % 25 == 0 && ReportAndCheck(queues, int64_t(l) * 1000 / h))
            return false;
    }
    return true;
}
