// Shift measurement between shots: the complex type and transform, the block estimator with its
// three methods, the level-crossing fit and its per-cell use, and the bright-spot tracker.
#include "UImageShiftEstimator.h"

#include "ULinearRegression.h"
#include "URawImageBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// ---- Complex values and the transform ----

sComplex sComplex::operator/(const sComplex& b) const
{
    const double magnitude = b.fRe * b.fRe + b.fIm * b.fIm;
    const double k = magnitude < 1e-24 ? 1e24 : 1 / magnitude;
    return {(fRe * b.fRe + fIm * b.fIm) * k, (fIm * b.fRe - fRe * b.fIm) * k};
}

double sComplex::Modulus() const
{
    return std::sqrt(fRe * fRe + fIm * fIm);
}

double sComplex::Argument() const
{
    return std::atan2(fIm, fRe);
}

// Decimation in frequency. A radix-2 stage turns the pair (u, v) at distance h into (u + v, (u - v) w^j)
// with w = e^(-i pi / h); two such stages (h = 2q, then q) are done at once as a radix-4 stage, which
// for a, b, c, d at distance q and W = e^(-2 pi i / 4q) gives
//   a + b + c + d,   (a - b + c - d) W^2j,   (a - c - i (b - d)) W^j,   (a - c + i (b - d)) W^3j,
// exactly what the two radix-2 stages leave in those places. An odd power of two ends with one
// radix-2 stage of distance 1. The outputs then stand in bit-reversed order and are swapped into place.
// Each length's twiddles (per radix-4 stage, for each pair of j: W^j, W^2j, W^3j of both) and its
// swaps are made once, on first use, from the sine and cosine of each angle.
namespace {

struct sTransformTables {
    std::vector<sComplex> fTwiddles;
    std::vector<int32_t> fSwaps;     // pairs of indices
};

const sTransformTables& TablesFor(int32_t n)
{
    static std::once_flag made[31];
    static std::unique_ptr<sTransformTables> tables[31];
    const int32_t bits = std::countr_zero(uint32_t(n));
    std::call_once(made[bits], [n, bits] {
        auto t = std::make_unique<sTransformTables>();
        for (int32_t q = n / 4; q >= 2; q /= 4)
            for (int32_t pair = 0; pair < q; pair += 2)
                for (int32_t power = 1; power <= 3; ++power)
                    for (int32_t j = pair; j < pair + 2; ++j) {
                        const double angle = -2 * M_PI * double(int64_t(power) * j) / double(4 * q);
                        t->fTwiddles.push_back({std::cos(angle), std::sin(angle)});
                    }
        for (int32_t i = 0; i < n; ++i) {
            int32_t reversed = 0;
            for (int32_t bit = 0; bit < bits; ++bit)
                if (i & (1 << bit))
                    reversed |= 1 << (bits - 1 - bit);
            if (i < reversed) {
                t->fSwaps.push_back(i);
                t->fSwaps.push_back(reversed);
            }
        }
        tables[bits] = std::move(t);
    });
    return *tables[bits];
}

sComplex TimesMinusI(const sComplex& a)
{
    return {a.fIm, -a.fRe};
}

// The radix-4 stages with twiddles (q >= 2), then the last stage, radix-4 (q = 1) or radix-2.
void Stages(sComplex* x, const sComplex* twiddles, int32_t n)
{
    int32_t q = n / 4;
    for (; q >= 2; twiddles += 3 * q, q /= 4)
        for (int32_t base = 0; base < n; base += 4 * q) {
            sComplex* p = x + base;
            const sComplex* w = twiddles;
            for (int32_t j = 0; j < q; j += 2, p += 2, w += 6)
                for (int32_t k = 0; k < 2; ++k) {
                    const sComplex a = p[k], b = p[k + q], c = p[k + 2 * q], d = p[k + 3 * q];
                    const sComplex s0 = a + c, d0 = a - c, s1 = b + d, d1 = TimesMinusI(b - d);
                    p[k] = s0 + s1;
                    p[k + q] = (s0 - s1) * w[2 + k];
                    p[k + 2 * q] = (d0 + d1) * w[k];
                    p[k + 3 * q] = (d0 - d1) * w[4 + k];
                }
        }
    if (q == 1)
        for (sComplex* p = x; p < x + n; p += 4) {
            const sComplex s0 = p[0] + p[2], d0 = p[0] - p[2], s1 = p[1] + p[3], d1 = TimesMinusI(p[1] - p[3]);
            p[0] = s0 + s1;
            p[1] = s0 - s1;
            p[2] = d0 + d1;
            p[3] = d0 - d1;
        }
    else
        for (sComplex* p = x; p < x + n; p += 2) {
            const sComplex u = p[0], v = p[1];
            p[0] = u + v;
            p[1] = u - v;
        }
}

#if defined(__x86_64__)
#define ZR_TRANSFORM_AVX 1
#define ZR_AVX __attribute__((target("avx")))

// (re, im) pairs of two values times two twiddles; the same products and sums as sComplex's, so
// the results agree bit for bit.
ZR_AVX inline __m256d Times(__m256d v, __m256d w)
{
    return _mm256_addsub_pd(_mm256_mul_pd(v, _mm256_movedup_pd(w)),
                            _mm256_mul_pd(_mm256_permute_pd(v, 5), _mm256_permute_pd(w, 15)));
}

// Stages with two values in a register: two neighbouring j in the radix-4 stages, the pairs
// (a, b) and (c, d) of a group in the last radix-4 stage, one pair in a last radix-2 stage.
ZR_AVX void StagesAvx(sComplex* values, const sComplex* twiddles, int32_t n)
{
    double* x = &values[0].fRe;
    const double* tw = &twiddles[0].fRe;
    const __m256d imaginarySign = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    int32_t q = n / 4;
    for (; q >= 2; tw += 6 * q, q /= 4)
        for (int32_t base = 0; base < n; base += 4 * q) {
            double* p = x + 2 * base;
            const double* w = tw;
            for (int32_t j = 0; j < q; j += 2, p += 4, w += 12) {
                const __m256d a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 2 * q);
                const __m256d c = _mm256_loadu_pd(p + 4 * q), d = _mm256_loadu_pd(p + 6 * q);
                const __m256d s0 = _mm256_add_pd(a, c), d0 = _mm256_sub_pd(a, c), s1 = _mm256_add_pd(b, d);
                const __m256d bd = _mm256_sub_pd(b, d);
                const __m256d d1 = _mm256_xor_pd(_mm256_permute_pd(bd, 5), imaginarySign);
                _mm256_storeu_pd(p, _mm256_add_pd(s0, s1));
                _mm256_storeu_pd(p + 2 * q, Times(_mm256_sub_pd(s0, s1), _mm256_loadu_pd(w + 4)));
                _mm256_storeu_pd(p + 4 * q, Times(_mm256_add_pd(d0, d1), _mm256_loadu_pd(w)));
                _mm256_storeu_pd(p + 6 * q, Times(_mm256_sub_pd(d0, d1), _mm256_loadu_pd(w + 8)));
            }
        }
    if (q == 1) {
        // Only the upper value of (s1, b - d) is turned by -i.
        const __m256d upperSign = _mm256_set_pd(-0.0, 0.0, 0.0, 0.0);
        for (double* p = x; p < x + 2 * n; p += 8) {
            const __m256d ab = _mm256_loadu_pd(p), cd = _mm256_loadu_pd(p + 4);
            const __m256d sums = _mm256_add_pd(ab, cd), differences = _mm256_sub_pd(ab, cd);
            const __m256d first = _mm256_permute2f128_pd(sums, differences, 0x20);     // (s0, d0)
            __m256d second = _mm256_permute2f128_pd(sums, differences, 0x31);          // (s1, b - d)
            second = _mm256_xor_pd(_mm256_permute_pd(second, 0b0110), upperSign);     // (s1, d1)
            const __m256d plus = _mm256_add_pd(first, second), minus = _mm256_sub_pd(first, second);
            _mm256_storeu_pd(p, _mm256_permute2f128_pd(plus, minus, 0x20));
            _mm256_storeu_pd(p + 4, _mm256_permute2f128_pd(plus, minus, 0x31));
        }
    } else {
        for (double* p = x; p < x + 2 * n; p += 4) {
            const __m256d uv = _mm256_loadu_pd(p), vu = _mm256_permute2f128_pd(uv, uv, 1);
            _mm256_storeu_pd(p, _mm256_blend_pd(_mm256_add_pd(uv, vu), _mm256_sub_pd(vu, uv), 0b1100));
        }
    }
}
#undef ZR_AVX

bool HaveAvx()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return have;
}
#endif

}   // namespace

void FFT(sComplex* values, int32_t n, bool wideVectors)
{
    if (!values || n < 2 || (n & (n - 1)) != 0)
        return;
    const sTransformTables& tables = TablesFor(n);
#if defined(ZR_TRANSFORM_AVX)
    if (wideVectors && n >= 8 && HaveAvx())
        StagesAvx(values, tables.fTwiddles.data(), n);
    else
#endif
        Stages(values, tables.fTwiddles.data(), n);
    const int32_t* swaps = tables.fSwaps.data();
    for (size_t k = 0; k < tables.fSwaps.size(); k += 2)
        std::swap(values[swaps[k]], values[swaps[k + 1]]);
}

// ---- Level crossing ----

bool LevelCrossing(double& position, double level, double pMinus, double p0, double pPlus)
{
    const double b = (pPlus - pMinus) / 2;
    const double a = pPlus - b - p0;
    if (a != 0) {
        const double d = b * b - 4 * a * (p0 - level);
        if (d < 0 || !std::isfinite(d))
            return false;
        const double root = std::sqrt(d);
        const double first = (-b - root) / (2 * a), second = (-b + root) / (2 * a);
        position = std::fabs(first) < std::fabs(second) ? first : second;
        return true;
    }
    if (b != 0) {
        position = (level - p0) / b;
        return true;
    }
    return false;
}

// ---- Local shifts ----

namespace {

// Whether the edge at `at` (falling from -m to +m, or rising) goes on for n steps along t.
bool EdgeContinues(const uint16_t* at, int32_t m, int32_t t, int32_t n, bool falling)
{
    const int32_t pm = at[-m], pp = at[m];
    for (int32_t k = 1; k <= n; ++k) {
        const uint16_t* s = at + k * t;
        const int32_t h = s[0], before = s[-m], after = s[m];
        if (falling) {
            if (h < pp || h > pm || before < h || after > h || after > before / 2)
                return false;
        } else {
            if (h < pm || h > pp || after < h || before > h || before > after / 2)
                return false;
        }
    }
    return true;
}

}   // namespace

void EstimateLocalShifts(double* horizontal, double* vertical, const uint16_t* samples, int32_t sampleStep,
                         int32_t rowStep, int32_t cellsX, int32_t cellsY, int32_t width, int32_t height)
{
    if (!horizontal || !vertical || cellsX <= 0 || cellsY <= 0 || cellsX * cellsY > 16)
        return;
    const int32_t cells = cellsX * cellsY;
    std::fill(horizontal, horizontal + cells, 0.0);
    std::fill(vertical, vertical + cells, 0.0);
    if (!samples)
        return;
    double sums[2][16] = {};
    int32_t counts[2][16] = {};
    for (int32_t pass = 0; pass < 2; ++pass) {
        const int32_t m = pass == 0 ? rowStep : sampleStep;
        const int32_t t = pass == 0 ? sampleStep : rowStep;
        const int32_t n = pass == 0 ? cellsX : cellsY;
        for (int32_t j = cellsY; j < cellsY * (height - 1); ++j)
            for (int32_t i = cellsX; i < cellsX * (width - 1); ++i) {
                const uint16_t* at = samples + int64_t(j) * rowStep + int64_t(i) * sampleStep;
                const int32_t pm = at[-m], p0 = at[0], pp = at[m];
                const bool falling = pm > p0 && p0 > pp && pm / 2 > pp;
                const bool rising = pp > p0 && p0 > pm && pp / 2 > pm;
                if ((!falling && !rising) || !EdgeContinues(at, m, t, n, falling))
                    continue;
                double x;
                if (!LevelCrossing(x, at[t], pm, p0, pp))
                    continue;
                const int32_t cell = (j % cellsY) * cellsX + i % cellsX;
                sums[pass][cell] += x;
                ++counts[pass][cell];
            }
    }
    for (int32_t k = 0; k < cells; ++k) {
        if (counts[1][k] > 0)
            horizontal[k] = sums[1][k] / counts[1][k];
        if (counts[0][k] > 0)
            vertical[k] = sums[0][k] / counts[0][k];
    }
}

void BlockCentroid(double& x, double& y, const uint16_t* samples, int32_t sampleStep, int32_t rowStride,
                   int32_t columns, int32_t rows)
{
    double sum = 0, sumX = 0, sumY = 0;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const double v = samples[int64_t(r) * rowStride + int64_t(c) * sampleStep];
            sum += v;
            sumX += v * c;
            sumY += v * r;
        }
    x = sum > 0 ? sumX / sum : 0;
    y = sum > 0 ? sumY / sum : 0;
}

// ---- The estimator ----

CImageShiftEstimator::CImageShiftEstimator() : fSpots(new sSpot[kSpotCount]) {}

CImageShiftEstimator::CImageShiftEstimator(int32_t width, int32_t height)
    : fWidth(width), fHeight(height), fSpots(new sSpot[kSpotCount])
{
    const int64_t limit = int64_t(std::min(width, height)) + 40;
    while (int64_t(fFFTSize) * 2 <= limit && fFFTSize < (1 << 29))
        fFFTSize *= 2;
    fLine0.reset(new sComplex[size_t(fFFTSize)]);
    fLine1.reset(new sComplex[size_t(fFFTSize)]);
}

CImageShiftEstimator::~CImageShiftEstimator() = default;

void CImageShiftEstimator::SetBlock(int32_t block, int32_t sampleStep, int32_t rowStride)
{
    if (block != 0 && block != 1)
        return;
    fStep[block] = sampleStep;
    fStride[block] = rowStride;
}

void CImageShiftEstimator::Estimate(double& x, double& y, const uint16_t* block0, const uint16_t* block1)
{
    x = y = 0;
    if (!block0 || !block1 || fWidth < 4 || fHeight < 4)
        return;
    switch (fMethod) {
    case kPhaseCorrelation:
        PhaseCorrelation(x, y, block0, block1);
        break;
    case kCentroid: {
        double x0, y0, x1, y1;
        BlockCentroid(x0, y0, block0, fStep[0], fStride[0], fWidth, fHeight);
        BlockCentroid(x1, y1, block1, fStep[1], fStride[1], fWidth, fHeight);
        x = x1 - x0;
        y = y1 - y0;
        break;
    }
    case kGradient: {
        if (block0 != fCachedBlock0 || fStep[0] != fCachedStep || fStride[0] != fCachedStride) {
            // Block 0 against itself moved one sample right, and one row down.
            fNormH = Gradient(block0, fStep[0], fStride[0], block0 - fStep[0], fStep[0], fStride[0], true);
            fNormV = Gradient(block0, fStep[0], fStride[0], block0 - fStride[0], fStep[0], fStride[0], false);
            fCachedBlock0 = block0;
            fCachedStep = fStep[0];
            fCachedStride = fStride[0];
        }
        // A block without any gradient has nothing to measure against.
        if (fNormH > 0)
            x = Gradient(block0, fStep[0], fStride[0], block1, fStep[1], fStride[1], true) / fNormH;
        if (fNormV > 0)
            y = Gradient(block0, fStep[0], fStride[0], block1, fStep[1], fStride[1], false) / fNormV;
        break;
    }
    default:
        break;
    }
}

void CImageShiftEstimator::LoadLine(sComplex* line, const uint16_t* start, int32_t step, int32_t valid) const
{
    const int32_t n = std::min(fFFTSize, valid);
    double last = 0;
    for (int32_t k = 0; k < n; ++k) {
        last = start[int64_t(k) * step];
        line[k] = {last, 0};
    }
    for (int32_t k = std::max(n, 0); k < fFFTSize; ++k)
        line[k] = {last, 0};
}

// Phase differences of the lowest seventh of the spectrum, fitted by a line through the bin
// numbers: the slope is the displacement as a phase per bin. They are not unwrapped, so the
// estimate holds for displacements below about 3.5 pixels.
void CImageShiftEstimator::PhaseCorrelation(double& x, double& y, const uint16_t* block0, const uint16_t* block1)
{
    const int32_t n = fFFTSize, lines = n / 10, bins = n / 7;
    if (lines <= 0)
        return;
    for (int32_t axis = 0; axis < 2; ++axis) {
        // Along x the lines are rows; along y columns.
        const int32_t across = axis == 0 ? fHeight : fWidth;
        const int32_t along = axis == 0 ? fWidth : fHeight;
        const int32_t spacing = std::min(across / lines, 10);
        const int32_t first = across / 2 - spacing * lines / 2;
        const int32_t start = along / 2 - n / 2;
        const int32_t valid = along - 2 - start;
        double slopes = 0;
        for (int32_t l = 0; l < lines; ++l) {
            const int32_t position = first + l * spacing;
            for (int32_t b = 0; b < 2; ++b) {
                const uint16_t* block = b == 0 ? block0 : block1;
                const int64_t offset = axis == 0 ? int64_t(position) * fStride[b] + int64_t(start) * fStep[b]
                                                 : int64_t(start) * fStride[b] + int64_t(position) * fStep[b];
                LoadLine(b == 0 ? fLine0.get() : fLine1.get(), block + offset, axis == 0 ? fStep[b] : fStride[b],
                         valid);
            }
            FFT(fLine0.get(), n);
            FFT(fLine1.get(), n);
            CLinearRegression fit;
            for (int32_t k = 0; k < bins; ++k) {
                const sComplex a = fLine0[k], c = fLine1[k];
                fit.Add(k, std::atan2(a.fRe * c.fIm - a.fIm * c.fRe, a.fRe * c.fRe + a.fIm * c.fIm));
            }
            slopes += fit.Slope();
        }
        (axis == 0 ? x : y) = slopes / lines * n * 180 / M_PI;
    }
}

// The mean change of |u - v| between neighbours along rows (horizontal) or columns, over the
// block's interior.
double CImageShiftEstimator::Gradient(const uint16_t* u, int32_t uStep, int32_t uStride, const uint16_t* v,
                                      int32_t vStep, int32_t vStride, bool horizontal) const
{
    const int32_t w = fWidth, h = fHeight;
    auto at = [](const uint16_t* p, int32_t step, int32_t stride, int32_t r, int32_t c) {
        return int32_t(p[int64_t(r) * stride + int64_t(c) * step]);
    };
    double sum = 0;
    if (horizontal) {
        for (int32_t r = 1; r <= h - 2; ++r)
            for (int32_t c = 2; c <= w - 2; ++c) {
                const int32_t d1 = std::abs(at(u, uStep, uStride, r, c) - at(v, vStep, vStride, r, c));
                const int32_t d0 = std::abs(at(u, uStep, uStride, r, c - 1) - at(v, vStep, vStride, r, c - 1));
                sum += std::abs(d1 - d0);
            }
        return sum / (double(w - 3) * (h - 2));
    }
    for (int32_t c = 1; c <= w - 2; ++c)
        for (int32_t r = 2; r <= h - 2; ++r) {
            const int32_t d1 = std::abs(at(u, uStep, uStride, r, c) - at(v, vStep, vStride, r, c));
            const int32_t d0 = std::abs(at(u, uStep, uStride, r - 1, c) - at(v, vStep, vStride, r - 1, c));
            sum += std::abs(d1 - d0);
        }
    return sum / (double(w - 2) * (h - 3));
}

// ---- Spot tracker ----

bool CImageShiftEstimator::TrackSpots(int32_t top, int32_t left, int32_t bottom, int32_t right,
                                      const CRawImageBuffer& raw)
{
    fSpotCount = 0;
    fHaveReference = false;
    const int32_t width = right - left, height = bottom - top;
    if (width < 300 || width > 1800 || height < 300 || height > 1800)
        return false;
    int32_t pitch = 0;
    const uint16_t* plane = raw.GetPlane(CRawImageBuffer::kRawPlane, &pitch);
    if (!plane || top < 0 || left < 0 || bottom > raw.GetHeight() || right > pitch)
        return false;
    // The box half-size c counts raw samples; over the same-colour samples the box is c wide, and
    // half-resolution distances are half the raw ones.
    const int32_t c = ((width + height) / 22 + 1) / 2 * 2;
    const int32_t hw = width / 2, hh = height / 2, box = c, halfBox = c / 2;
    if (box >= hw || box >= hh)
        return false;
    // Box sums of the same-colour samples from an integral image of the half-resolution plane.
    std::vector<int64_t> integral(size_t(hw + 1) * (hh + 1), 0);
    for (int32_t r = 0; r < hh; ++r) {
        int64_t rowSum = 0;
        for (int32_t col = 0; col < hw; ++col) {
            rowSum += plane[int64_t(top + 2 * r) * pitch + left + 2 * col];
            integral[size_t(r + 1) * (hw + 1) + col + 1] = integral[size_t(r) * (hw + 1) + col + 1] + rowSum;
        }
    }
    auto boxSum = [&](int32_t r, int32_t col) {
        const size_t s = size_t(hw + 1);
        return integral[(r + box) * s + col + box] - integral[r * s + col + box] - integral[(r + box) * s + col] +
               integral[r * s + col];
    };
    int64_t best = 0;
    for (int32_t r = 0; r + box <= hh; ++r)
        for (int32_t col = 0; col + box <= hw; ++col)
            best = std::max(best, boxSum(r, col));
    const int64_t threshold = best / 10 * 6;
    struct sCandidate {
        int32_t fRow, fColumn;
        int64_t fSum;
    };
    std::vector<sCandidate> found;
    for (int32_t r = 0; r + box <= hh; ++r)
        for (int32_t col = 0; col + box <= hw; ++col) {
            const int64_t sum = boxSum(r, col);
            if (sum < threshold || sum == 0)
                continue;
            const int32_t cr = r + halfBox, cc = col + halfBox;
            auto near = std::find_if(found.begin(), found.end(), [&](const sCandidate& f) {
                return int64_t(f.fRow - cr) * (f.fRow - cr) + int64_t(f.fColumn - cc) * (f.fColumn - cc) <=
                       int64_t(halfBox) * halfBox;
            });
            if (near != found.end()) {
                if (sum > near->fSum)
                    *near = {cr, cc, sum};
                continue;
            }
            if (int32_t(found.size()) < kSpotCount) {
                found.push_back({cr, cc, sum});
                continue;
            }
            auto weakest = std::min_element(found.begin(), found.end(),
                                            [](const sCandidate& a, const sCandidate& b) { return a.fSum < b.fSum; });
            if (sum > weakest->fSum)
                *weakest = {cr, cc, sum};
        }
    if (int32_t(found.size()) != kSpotCount)
        return false;
    int32_t closest = 1 << 30;
    for (size_t i = 0; i < found.size(); ++i)
        for (size_t j = i + 1; j < found.size(); ++j) {
            const double dr = found[i].fRow - found[j].fRow, dc = found[i].fColumn - found[j].fColumn;
            closest = std::min(closest, int32_t(std::sqrt(dr * dr + dc * dc)));
        }
    if (closest < c)                                // 2c raw samples
        return false;
    const int32_t half = closest / 2;
    for (int32_t i = 0; i < kSpotCount; ++i) {
        sSpot& spot = fSpots[i];
        spot = sSpot{};
        spot.fTop = std::max(found[i].fRow - half, 0);
        spot.fLeft = std::max(found[i].fColumn - half, 0);
        spot.fBottom = std::min(found[i].fRow + half, hh);
        spot.fRight = std::min(found[i].fColumn + half, hw);
        spot.fValid = 1;
    }
    fSpotCount = kSpotCount;
    return true;
}

void CImageShiftEstimator::SpotShift(double& x, double& y, const uint16_t* plane, int32_t sampleStep,
                                     int32_t rowStride)
{
    x = y = 0;
    if (!plane || fSpotCount <= 0)
        return;
    for (int32_t i = 0; i < fSpotCount; ++i) {
        sSpot& spot = fSpots[i];
        double cx, cy;
        BlockCentroid(cx, cy, plane + int64_t(spot.fTop) * rowStride + int64_t(spot.fLeft) * sampleStep, sampleStep,
                      rowStride, spot.fRight - spot.fLeft, spot.fBottom - spot.fTop);
        cx += spot.fLeft;
        cy += spot.fTop;
        spot.fValid = 1;
        if (!fHaveReference) {
            spot.fRefX = cx;
            spot.fRefY = cy;
            spot.fX = spot.fY = 0;
            x += cx;
            y += cy;
        } else {
            spot.fX = cx - spot.fRefX;
            spot.fY = cy - spot.fRefY;
        }
    }
    if (!fHaveReference) {
        fHaveReference = true;
        fRefX = x / fSpotCount;
        fRefY = y / fSpotCount;
        x = fRefX;
        y = fRefY;
        return;
    }
    // Drop the outliers: smallest x, largest x, smallest y, largest y, twice over.
    for (int32_t round = 0; round < 8; ++round) {
        const bool alongX = (round % 4) < 2, largest = round % 2 == 1;
        int32_t pick = -1;
        for (int32_t i = 0; i < fSpotCount; ++i) {
            if (!fSpots[i].fValid)
                continue;
            const double v = alongX ? fSpots[i].fX : fSpots[i].fY;
            const double p = pick < 0 ? 0 : (alongX ? fSpots[pick].fX : fSpots[pick].fY);
            if (pick < 0 || (largest ? v > p : v < p))
                pick = i;
        }
        if (pick >= 0)
            fSpots[pick].fValid = 0;
    }
    int32_t left = 0;
    for (int32_t i = 0; i < fSpotCount; ++i)
        if (fSpots[i].fValid) {
            x += fSpots[i].fX;
            y += fSpots[i].fY;
            ++left;
        }
    if (left > 0) {
        x /= left;
        y /= left;
    }
}

int32_t CImageShiftEstimator::GetSpotRange(double& minX, double& maxX, double& minY, double& maxY) const
{
    minX = minY = 100000;
    maxX = maxY = -100000;
    for (int32_t i = 0; i < fSpotCount; ++i) {
        minX = std::min(minX, fSpots[i].fX);
        maxX = std::max(maxX, fSpots[i].fX);
        minY = std::min(minY, fSpots[i].fY);
        maxY = std::max(maxY, fSpots[i].fY);
    }
    return fSpotCount;
}
