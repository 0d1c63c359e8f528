#include "UGradientDetector.h"

#include "UDebugManager.h"
#include "UGenImage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
// The small constant of the normalising denominators is the single-precision 0.1.
constexpr double kTenth = double(0.1f);

// Mean and population deviation of a short list.
struct sMoments {
    double fMean = 0;
    double fDeviation = 0;
};

template <int32_t kCount>
sMoments Moments(const double (&values)[kCount])
{
    double sum = 0, squares = 0;
    for (double v : values) {
        sum += v;
        squares += v * v;
    }
    sMoments m;
    m.fMean = sum / kCount;
    m.fDeviation = std::sqrt(std::max(squares / kCount - m.fMean * m.fMean, 0.0));
    return m;
}

float* FloatRow(CGenImage* image, int32_t y)
{
    return reinterpret_cast<float*>(static_cast<uint8_t*>(image->fBuffer) + int64_t(y) * image->fRowBytes);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ZR_GRADIENT_WIDE 1
// Where the processor has AVX2, chosen once.
bool Wide()
{
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return wide;
}

struct sGreenLimits {
    double fLower, fUpper, fMinDiff, fDark;
};

// ClampedDifference in four lanes, each with the scalar form's operations in its order.
__attribute__((target("avx2"))) inline __m256d ClampedDifferences(__m256d centre, __m256d neighbour,
                                                                  const sGreenLimits& l)
{
    const __m256d low = _mm256_mul_pd(_mm256_set1_pd(l.fLower), centre);
    const __m256d high = _mm256_mul_pd(_mm256_set1_pd(l.fUpper), centre);
    __m256d d = _mm256_sub_pd(centre, neighbour);
    // Below the low limit it takes that limit, which never lies above the high one (centre >= 0).
    d = _mm256_blendv_pd(d, low, _mm256_cmp_pd(d, low, _CMP_LT_OQ));
    d = _mm256_blendv_pd(d, high, _mm256_cmp_pd(d, high, _CMP_GT_OQ));
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), d);
    return _mm256_andnot_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(l.fMinDiff), _CMP_LT_OQ), d);
}

// Samples x, x + 2, x + 4, x + 6 of a row as doubles (x .. x + 7 are read).
__attribute__((target("avx2"))) inline __m256d EvenSamples(const uint16_t* row, int32_t x)
{
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
    const __m256i even = _mm256_permutevar8x32_epi32(wide, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    return _mm256_cvtepi32_pd(_mm256_castsi256_si128(even));
}

// GradAtGreen's sites x, x + 2, x + 4, x + 6 of a row (samples x - 1 .. x + 8 of the rows above
// and below are read); a site below the dark limit gets 0, as the zeroed plane holds there.
__attribute__((target("avx2"))) void GreenSitesWide(const uint16_t* above, const uint16_t* row, const uint16_t* below,
                                                    int32_t x, const sGreenLimits& l, float* out)
{
    const __m256d u = EvenSamples(row, x);
    const __m256d ul = EvenSamples(above, x - 1), ur = EvenSamples(above, x + 1);
    const __m256d dl = EvenSamples(below, x - 1), dr = EvenSamples(below, x + 1);
    const __m256d first = _mm256_add_pd(ClampedDifferences(u, ul, l), ClampedDifferences(u, dr, l));
    const __m256d second = _mm256_add_pd(ClampedDifferences(u, ur, l), ClampedDifferences(u, dl, l));
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(u, ul), ur), dl), dr),
                                      _mm256_set1_pd(kTenth));
    const __m256d value =
        _mm256_div_pd(_mm256_add_pd(_mm256_andnot_pd(sign, first), _mm256_andnot_pd(sign, second)), sum);
    const __m256d kept =
        _mm256_andnot_pd(_mm256_cmp_pd(u, _mm256_set1_pd(l.fDark), _CMP_LT_OQ), _mm256_andnot_pd(sign, value));
    float values[4];
    _mm_storeu_ps(values, _mm256_cvtpd_ps(kept));
    for (int32_t k = 0; k < 4; ++k)
        out[x + 2 * k] = values[k];
}
#endif

// The four neighbours of a red or blue site are greens; the four diagonals the other of red and
// blue:
//      ul  up  ur
//     left  X  right
//      dl down dr
struct sNeighbours {
    double fUp, fDown, fLeft, fRight, fUpLeft, fUpRight, fDownLeft, fDownRight;
};
}   // namespace

CGradientDetector::CGradientDetector(CGenImage* mosaic, const int32_t origin[2], const int32_t end[2],
                                     bool colourVariance, bool firstOption, double noiseLimit, double noise,
                                     bool secondOption, int32_t level)
    : fDarkThr(noiseLimit - 10.0 * level), fMinDiff(level == 1   ? noiseLimit - 10
                                                    : level == 2 ? noiseLimit - 20
                                                    : level == 3 ? noiseLimit / 8
                                                                 : noiseLimit / 9),
      fNoise(std::clamp(noise, 20.0, 80.0)), fMeanOffset(std::min(102.4 * fNoise, 4096.0)),
      fLevel(level), fRegion{origin ? origin[0] : 0, origin ? origin[1] : 0, end ? end[0] : 0, end ? end[1] : 0},
      fMosaic(mosaic), fFirstOption(firstOption), fColourVariance(colourVariance), fSecondOption(secondOption)
{
}

bool CGradientDetector::CanRead() const
{
    if (!fMosaic || !fMosaic->IsValid() || fMosaic->fType != CGenImage::eTypeUInt16 || fMosaic->fChannels != 1) {
        DebugMessage("CGradientDetector: the mosaic is not one valid channel of 16-bit samples");
        return false;
    }
    return true;
}

// The caller's float plane, or a new zeroed one of the mosaic's size; null (the given plane
// deleted) when either cannot be used.
CGenImage* CGradientDetector::RedSiteOutput(CGenImage* image) const
{
    if (!image && fMosaic)
        image = new (std::nothrow) CGenImage(fMosaic->fWidth, fMosaic->fHeight, 1, CGenImage::eTypeFloat,
                                             CGenImage::eAllocateZeroed, nullptr, -1);
    if (!image || !image->IsValid() || !CanRead()) {
        delete image;
        return nullptr;
    }
    return image;
}

// The red-site walk's bounds: even first row and column at least 4, three samples from the end.
CGradientDetector::sRedSites CGradientDetector::RedSites() const
{
    sRedSites sites;
    sites.fLast = std::min(fMosaic->fWidth - 3, fRegion.fRight);
    sites.fEnd = std::min(fMosaic->fHeight - 3, fRegion.fBottom);
    sites.fRow0 = (fRegion.fTop & ~1) <= 3 ? 4 : fRegion.fTop & ~1;
    sites.fColumn0 = (fRegion.fLeft & ~1) <= 3 ? 4 : fRegion.fLeft & ~1;
    return sites;
}

const uint16_t* CGradientDetector::Row(int32_t y) const
{
    return reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(fMosaic->fBuffer) +
                                             int64_t(y) * fMosaic->fRowBytes);
}

double CGradientDetector::ClampedDifference(double centre, double neighbour) const
{
    double d = centre - neighbour;
    if (d < fLowerFactor * centre)
        d = fLowerFactor * centre;
    else if (d > fUpperFactor * centre)
        d = fUpperFactor * centre;
    if (std::fabs(d) < fMinDiff)
        d = 0;
    return d;
}

CGenImage* CGradientDetector::Run()
{
    CGenImage* image = GradAtGreen();
    if (!image || !image->IsValid()) {
        delete image;
        return nullptr;
    }
    return fColourVariance ? CombinedGradLab_AtRed(image) : CombinedGrad_AtRed(image);
}

CGenImage* CGradientDetector::GradAtGreen()
{
    if (!fMosaic)
        return nullptr;
    auto* image = new (std::nothrow)
        CGenImage(fMosaic->fWidth, fMosaic->fHeight, 1, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!image || !image->IsValid() || !CanRead())
        return image;
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight;
    const int32_t last = std::min(width - 1, fRegion.fRight), end = std::min(height - 1, fRegion.fBottom);
    const int32_t c0 = std::max(fRegion.fLeft & ~1, 2);
    const int32_t dark = int32_t(fDarkThr);
    // A green site u and its diagonal neighbours, the greens of the other kind:
    //     ul . ur
    //     .  u  .
    //     dl . dr
    auto site = [&](int32_t y, int32_t x) {
        const uint16_t* above = Row(y - 1);
        const uint16_t* row = Row(y);
        const uint16_t* below = Row(y + 1);
        const double u = row[x];
        if (u < dark)
            return;
        const double ul = above[x - 1], ur = above[x + 1], dl = below[x - 1], dr = below[x + 1];
        const double first = ClampedDifference(u, ul) + ClampedDifference(u, dr);
        const double second = ClampedDifference(u, ur) + ClampedDifference(u, dl);
        const double value = (std::fabs(first) + std::fabs(second)) / (u + ul + ur + dl + dr + kTenth);
        FloatRow(image, y)[x] = float(std::fabs(value));
    };
    // The sites of one row from x on, four at a time where the processor has AVX2 (as long as
    // the eight samples a lane's loads take lie in the row), the rest one by one.
    auto rowSites = [&](int32_t y, int32_t x) {
#if defined(ZR_GRADIENT_WIDE)
        if (Wide()) {
            const sGreenLimits limits{fLowerFactor, fUpperFactor, fMinDiff, double(dark)};
            for (; x + 6 < last && x + 8 < width; x += 8)
                GreenSitesWide(Row(y - 1), Row(y), Row(y + 1), x, limits, FloatRow(image, y));
        }
#endif
        for (; x < last; x += 2)
            site(y, x);
    };
    for (int32_t i = std::max(fRegion.fTop | 1, 1); i < end; i += 2) {
        rowSites(i, c0);
        if (i + 1 < end)
            rowSites(i + 1, c0 - 1);
    }
    return image;
}

CGenImage* CGradientDetector::CombinedGradLab_AtRed(CGenImage* image)
{
    image = RedSiteOutput(image);
    if (!image)
        return nullptr;
    const sRedSites sites = RedSites();
    const int32_t last = sites.fLast, end = sites.fEnd, r0 = sites.fRow0, c0 = sites.fColumn0;
    const int32_t dark = int32_t(fDarkThr);
    const double K = fMeanOffset, floor = std::min(128.0, 2 * fNoise), Hs = 4 * fNoise;
    const double gain = std::min(10.0 * (fLevel - 1) + 12, 31.0);
    if (last <= c0 - 1 || end <= r0)
        return image;
    // The column sums of a site row, from three columns before its first site to three after its
    // last (a blue row starts a column before the red one): the rows 0 and +-2 from the centre
    // (near), +-1 (inner) and +-3 (outer), each with its sum of squares. The samples are whole
    // numbers, so these sums, and the sums of the lists taken from them, are exact in any order
    // and equal the ones taken sample by sample.
    const int32_t from = c0 - 4, count = last + 2 - from + 1;
    std::unique_ptr<double[]> columns(new (std::nothrow) double[size_t(count) * 6]);
    if (!columns) {
        DebugMessage("CGradientDetector: no memory for the column sums of %d columns", count);
        delete image;
        return nullptr;
    }
    double* const near = columns.get();
    double* const nearSquares = near + count;
    double* const inner = near + 2 * count;
    double* const innerSquares = near + 3 * count;
    double* const outer = near + 4 * count;
    double* const outerSquares = near + 5 * count;
    auto columnSums = [&](int32_t y) {
        const uint16_t *m3 = Row(y - 3), *m2 = Row(y - 2), *m1 = Row(y - 1), *c = Row(y), *p1 = Row(y + 1),
                       *p2 = Row(y + 2), *p3 = Row(y + 3);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t x = from + i;
            const double a = m2[x], b = c[x], d = p2[x], e = m1[x], f = p1[x], g = m3[x], h = p3[x];
            near[i] = a + b + d;
            nearSquares[i] = a * a + b * b + d * d;
            inner[i] = e + f;
            innerSquares[i] = e * e + f * f;
            outer[i] = g + h;
            outerSquares[i] = g * g + h * h;
        }
    };
    auto moments = [](double sum, double squares, double n) {
        sMoments m;
        m.fMean = sum / n;
        m.fDeviation = std::sqrt(std::max(squares / n - m.fMean * m.fMean, 0.0));
        return m;
    };

    // Same colour at even offsets within 2 (9), greens within the 5 x 5 (12), the other colour
    // at (1, 1), (1, 3) and (3, 1) in every direction (12).
    auto site = [&](int32_t y, int32_t x, bool red) {
        const double x0 = Row(y)[x];
        if (x0 < dark)
            return;
        const int32_t i = x - from;   // the site's column in the sums
        const sMoments ms =
            moments(near[i - 2] + near[i] + near[i + 2], nearSquares[i - 2] + nearSquares[i] + nearSquares[i + 2], 9);
        const sMoments mg = moments(
            near[i - 1] + near[i + 1] + inner[i - 2] + inner[i] + inner[i + 2],
            nearSquares[i - 1] + nearSquares[i + 1] + innerSquares[i - 2] + innerSquares[i] + innerSquares[i + 2], 12);
        const sMoments mo =
            moments(inner[i - 3] + inner[i - 1] + inner[i + 1] + inner[i + 3] + outer[i - 1] + outer[i + 1],
                    innerSquares[i - 3] + innerSquares[i - 1] + innerSquares[i + 1] + innerSquares[i + 3] +
                        outerSquares[i - 1] + outerSquares[i + 1],
                    12);
        if (fDarkThr > ms.fMean || fDarkThr > mg.fMean || fDarkThr > mo.fMean)
            return;
        const double ss = std::max(ms.fDeviation - floor, 0.0), sg = std::max(mg.fDeviation - floor, 0.0),
                     so = std::max(mo.fDeviation - floor, 0.0);
        if (ss < 1 && sg < 1 && so < 1)
            return;
        const sMoments& mRed = red ? ms : mo;
        const sMoments& mBlue = red ? mo : ms;
        const double vRed = (red ? ss : so) / (mRed.fMean + K), vBlue = (red ? so : ss) / (mBlue.fMean + K);
        const double vGreen = sg / (mg.fMean + K);
        double colour = 0;
        if (vGreen > vBlue && vGreen > vRed) {
            const double v = (vGreen - vRed) + (vGreen - vBlue) -
                             2 * std::fabs(mRed.fDeviation / (mRed.fMean + K) - mBlue.fDeviation / (mBlue.fMean + K));
            if (v >= 0)
                colour = std::min(v * gain, 0.25);
        }
        const double I = x0 * (mg.fMean + Hs) / (ms.fMean + Hs), q = (mg.fMean + Hs) / (mo.fMean + Hs);
        const uint16_t* above = Row(y - 1);
        const uint16_t* row = Row(y);
        const uint16_t* below = Row(y + 1);
        const sNeighbours n{double(above[x]), double(below[x]), double(row[x - 1]), double(row[x + 1]),
                            above[x - 1] * q, above[x + 1] * q, below[x - 1] * q,   below[x + 1] * q};
        const double S = std::fabs(ClampedDifference(I, n.fUpLeft) + ClampedDifference(I, n.fDownRight)) +
                         std::fabs(ClampedDifference(I, n.fUp) + ClampedDifference(I, n.fDown)) +
                         std::fabs(ClampedDifference(I, n.fUpRight) + ClampedDifference(I, n.fDownLeft)) +
                         std::fabs(ClampedDifference(I, n.fLeft) + ClampedDifference(I, n.fRight));
        const double sum = n.fUp + n.fDown + n.fLeft + n.fRight + n.fUpLeft + n.fUpRight + n.fDownLeft + n.fDownRight;
        const double curvature = 4 * (std::fabs(S / (I + sum + 2 * K)) - 2 * std::fabs(vRed - vBlue));
        FloatRow(image, y)[x] = float(std::max(colour, curvature));
    };
    for (int32_t r = r0; r < end; r += 2) {
        columnSums(r);
        for (int32_t c = c0; c < last; c += 2)
            site(r, c, true);
        if (r + 1 < end) {
            columnSums(r + 1);
            for (int32_t c = c0 - 1; c < last; c += 2)
                site(r + 1, c, false);
        }
    }
    return image;
}

CGenImage* CGradientDetector::CombinedGrad_AtRed(CGenImage* image)
{
    image = RedSiteOutput(image);
    if (!image)
        return nullptr;
    const sRedSites sites = RedSites();
    const int32_t last = sites.fLast, end = sites.fEnd, r0 = sites.fRow0, c0 = sites.fColumn0;
    const int32_t dark = int32_t(fDarkThr);
    const double scale = std::min(15, 4 * fLevel);

    auto site = [&](int32_t y, int32_t x, bool red) {
        const double x0 = Row(y)[x];
        if (x0 < dark)
            return;
        // The whole 7 x 7 window: 9 of the same colour at even offsets within 2, 24 greens and
        // 16 of the other colour at odd offsets.
        double same[9], greens[24], other[16];
        int32_t ns = 0, ng = 0, no = 0;
        for (int32_t dy = -3; dy <= 3; ++dy) {
            const uint16_t* row = Row(y + dy);
            for (int32_t dx = -3; dx <= 3; ++dx) {
                const double s = row[x + dx];
                const bool oddY = dy & 1, oddX = dx & 1;
                if (!oddY && !oddX) {
                    if (std::abs(dy) <= 2 && std::abs(dx) <= 2)
                        same[ns++] = s;
                } else if (oddY != oddX) {
                    greens[ng++] = s;
                } else {
                    other[no++] = s;
                }
            }
        }
        const sMoments ms = Moments(same), mg = Moments(greens), mo = Moments(other);
        const sMoments& mRed = red ? ms : mo;
        const sMoments& mBlue = red ? mo : ms;
        // An all-zero list of the other colour has no relative deviation: the value is 0, as
        // the undefined ratio would make it.
        if (mRed.fMean <= 0 || mBlue.fMean <= 0)
            return;
        const double I = x0 * mg.fMean / (ms.fMean + 0.1), q = mg.fMean / (mo.fMean + 0.1);
        const uint16_t* above = Row(y - 1);
        const uint16_t* row = Row(y);
        const uint16_t* below = Row(y + 1);
        const sNeighbours n{double(above[x]), double(below[x]), double(row[x - 1]), double(row[x + 1]),
                            above[x - 1] * q, above[x + 1] * q, below[x - 1] * q,   below[x + 1] * q};
        const double S = std::fabs(ClampedDifference(I, n.fUpLeft) + ClampedDifference(I, n.fDownRight)) +
                         std::fabs(ClampedDifference(I, n.fUp) + ClampedDifference(I, n.fDown)) +
                         std::fabs(ClampedDifference(I, n.fUpRight) + ClampedDifference(I, n.fDownLeft)) +
                         std::fabs(ClampedDifference(I, n.fLeft) + ClampedDifference(I, n.fRight));
        const double sum = n.fUp + n.fDown + n.fLeft + n.fRight + n.fUpLeft + n.fUpRight + n.fDownLeft + n.fDownRight;
        const double D = mRed.fDeviation / mRed.fMean - mBlue.fDeviation / mBlue.fMean;
        const double value = scale * (std::fabs(S / (I + sum + kTenth)) - 1.3 * std::fabs(D));
        if (value > 0)
            FloatRow(image, y)[x] = float(value);
    };
    for (int32_t r = r0; r < end; r += 2) {
        for (int32_t c = c0; c < last; c += 2)
            site(r, c, true);
        if (r + 1 < end)
            for (int32_t c = c0 - 1; c < last; c += 2)
                site(r + 1, c, false);
    }
    return image;
}
