// The DCB direction map, the green corrections, the full colour interpolation with its line colour
// filter, the buffer transfers and the post-processing.
#include "UDcbDemosaic.h"
#include "UDcbDemosaicInternal.h"
#include "UGenImage.h"

#include <algorithm>
#include <cmath>
#include <memory>

using dcb::FC;
using dcb::GuardedCovariance;
using dcb::Store16;
using dcb::SumStats;
using dcb::sWindowSums;

// ---- Direction map ----

namespace {

// The sums of the window's twelve samples around its centre. Addressed by index: near the left
// and right edges the window wraps into the next row.
sWindowSums OuterSums(int64_t W, const uint16_t* image, int64_t pixel)
{
    // The twelve offsets form a diamond two pixels deep: one sample in the outer rows, three in
    // the next, four beside the centre. The caller must keep two rows above and below the pixel,
    // or 2 * W leaves the image.
    const int64_t offsets[12] = {-2 * W, -W - 1, -W, -W + 1, -2, -1, 1, 2, W - 1, W, W + 1, 2 * W};
    sWindowSums t;
    for (int64_t offset : offsets) {
        // A pixel takes four 16-bit values: red, green, blue and the direction flag, which stays
        // out of the sums.
        const uint16_t* v = image + (pixel + offset) * 4;
        t.Add(v[0], v[1], v[2]);
    }
    return t;
}

// Which of a window's statistics a score reads: the covariances (g, r), (r, b), (g, b) and the
// differences g - r, r - b, g - b. What is not wanted is left at zero.
struct sWanted {
    bool fCovariance[3] = {true, true, true};
    bool fDifference[3] = {true, true, true};
};

// The window's statistics with its centre sample (r, g, b) added to its outer sums.
void CentredStatistics(sWindowSums t, double r, double g, double b, double covariance[3], double mean[3],
                       double deviation[3], const sWanted& wanted = sWanted())
{
    // The sums come in by value, so the caller can reuse one set of outer sums for several
    // centres. With the centre added the window holds 13 samples, the count used in each mean
    // below.
    t.Add(r, g, b);
    auto cov = [&](double sx, double sxx, double sy, double syy, double sxy) {
        double mx, vx, my, vy;
        SumStats(sx, sxx, 13, mx, vx);
        SumStats(sy, syy, 13, my, vy);
        return GuardedCovariance(vx, vy, sxy / 13, mx, my);
    };
    covariance[0] = wanted.fCovariance[0] ? cov(t.fG, t.fGG, t.fR, t.fRR, t.fRG) : 0;
    covariance[1] = wanted.fCovariance[1] ? cov(t.fR, t.fRR, t.fB, t.fBB, t.fRB) : 0;
    covariance[2] = wanted.fCovariance[2] ? cov(t.fG, t.fGG, t.fB, t.fBB, t.fGB) : 0;
    for (int32_t k = 0; k < 3; ++k) {
        // Zero is written before the test, so that a difference that is not wanted adds nothing to
        // a later term.
        mean[k] = deviation[k] = 0;
        if (!wanted.fDifference[k])
            continue;
        double var;
        SumStats(t.DifferenceSum(k), t.DifferenceSquares(k), 13, mean[k], var);
        // Rounding can push the variance of a flat window slightly below zero, and the square root
        // would then be NaN.
        deviation[k] = var < 0 ? 0 : std::sqrt(var);
    }
}

// The centre of a window: the sample itself (centre mode other than 0 and 1), or the mean of its
// neighbours left and right (0) or above and below (1).
void CentreOf(const uint16_t* image, int64_t pixel, int64_t W, int32_t centreMode, double centre[3])
{
    if (centreMode == 0 || centreMode == 1) {
        // The step is one pixel for the horizontal pair and one row for the vertical pair. With
        // left and right reds of 100 and 103 the centre red is 101.5; the half is kept, as the
        // sums are in double.
        const int64_t step = centreMode == 0 ? 1 : W;
        const uint16_t* a = image + (pixel - step) * 4;
        const uint16_t* z = image + (pixel + step) * 4;
        for (int32_t ch = 0; ch < 3; ++ch)
            centre[ch] = (a[ch] + z[ch]) / 2.0;
        return;
    }
    for (int32_t ch = 0; ch < 3; ++ch)
        centre[ch] = image[pixel * 4 + ch];
}

}   // namespace

// Gives all three covariances and all three difference statistics of one window, for callers that
// do not narrow them through sWanted. The pixel needs two rows of image above and below it.
void DcbWindowStatistics(const sDcbContext& context, const uint16_t* image, int64_t pixel, double covariance[3],
                         double mean[3], double deviation[3], int32_t centreMode)
{
    const int64_t W = context.fImageWidth;
    double centre[3];
    CentreOf(image, pixel, W, centreMode, centre);
    CentredStatistics(OuterSums(W, image, pixel), centre[0], centre[1], centre[2], covariance, mean, deviation);
}

namespace {

// The covariance part of a score (step before the normalisation).
double CovarianceScore(const double covariance[3], int32_t selection, int32_t c)
{
    // Bit 0 of the selection takes the red-blue covariance, bit 1 index c and bit 2 index 2 - c.
    // At a red pixel (c = 0) those are green-red and green-blue, at a blue one the reverse, and at
    // a green one (c = 1) all three bits name red-blue. With no bit set the score stays 1e-6.
    double S = 1e-6;
    int32_t k = 0;
    if (selection & 1) {
        S = covariance[1] + 1e-6;
        k = 1;
    }
    if (selection & 2) {
        S += covariance[c];
        ++k;
    }
    if (selection & 4) {
        S += covariance[2 - c];
        ++k;
    }
    // The score is the mean of the chosen covariances, so its scale does not grow with the number
    // of bits. Selection 3 at a red pixel gives (covariance[1] + 1e-6 + covariance[0]) / 2.
    if (k > 1)
        S /= k;
    return S;
}

// Divides a score by a measure of how strong and uneven the colour differences are. Bits 3 to 5 of
// the selection choose the terms through the same index order as bits 0 to 2 choose covariances.
// Selection 24 at a red pixel averages the magnitudes of terms[1] and terms[0].
double Normalise(const sDcbContext& context, double S, const double terms[3], int32_t selection, int32_t c)
{
    // Written as a negation so that a NaN alpha also returns the plain score.
    if (!(context.fAlpha > 0))
        return S;
    double N = 0;
    int32_t k = 0;
    const int32_t index[3] = {1, c, 2 - c};
    for (int32_t bit = 0; bit < 3; ++bit)
        if (selection & (8 << bit)) {
            N += std::fabs(terms[index[bit]]);
            ++k;
        }
    if (k > 1)
        N /= k;
    return S / (context.fBeta + context.fAlpha * N);
}

// Proposes the direction whose two green neighbours lie nearer the centre's green: 1 for vertical,
// 0 for horizontal and for ties. The neighbour furthest from the centre's side counts twice. With
// a centre of 100, left and right 50, and up and down 90, the centre is above the mean and 150 <
// 270, so the result is 1.
int32_t Proposal(const uint16_t* image, int64_t p, int64_t W)
{
    const int32_t l = image[(p - 1) * 4 + 1], r = image[(p + 1) * 4 + 1];
    const int32_t u = image[(p - W) * 4 + 1], d = image[(p + W) * 4 + 1];
    const int32_t g = image[p * 4 + 1];
    if (4 * g > l + r + u + d)
        return std::min(l, r) + l + r < std::min(u, d) + u + d ? 1 : 0;
    return std::max(u, d) + u + d < std::max(l, r) + l + r ? 1 : 0;
}

// The default fix: may the flag take `proposal`?
bool DefaultFix(const sDcbContext& context, int64_t p, int32_t c, int32_t selection, int32_t proposal)
{
    double cov[2][3], mean[2][3], dev[2][3], terms[2][3], S[2];
    // Only what the score reads: the covariances its selection names (all of them for the
    // counting correction) and the differences its normalisation names.
    sWanted wanted;
    // sWanted starts with everything on, so it is cleared before the needed entries are switched
    // on.
    for (int32_t d = 0; d < 3; ++d)
        wanted.fCovariance[d] = wanted.fDifference[d] = false;
    // This is the index order that CovarianceScore and Normalise use. The three must stay alike,
    // or a score would read an entry that was left at zero.
    const int32_t index[3] = {1, c, 2 - c};
    for (int32_t bit = 0; bit < 3; ++bit) {
        if (context.fCountCorr || (selection & (1 << bit)))
            wanted.fCovariance[index[bit]] = true;
        if (context.fAlpha > 0 && (selection & (8 << bit)))
            wanted.fDifference[index[bit]] = true;
    }
    if (context.fCountCorr)
        wanted.fCovariance[0] = wanted.fCovariance[1] = wanted.fCovariance[2] = true;
    // Both windows share their twelve outer samples.
    const int64_t W = context.fImageWidth;
    // Index 0 of the arrays below is the window with a horizontally interpolated centre, index 1
    // the one with a vertically interpolated centre. The loop variable doubles as the centre mode.
    const sWindowSums outer = OuterSums(W, context.fImage, p);
    for (int32_t k = 0; k < 2; ++k) {
        double centre[3];
        CentreOf(context.fImage, p, W, k, centre);
        CentredStatistics(outer, centre[0], centre[1], centre[2], cov[k], mean[k], dev[k], wanted);
        // The term for Normalise is mean times deviation of a colour difference, so it is small
        // where the difference is either near zero or constant.
        for (int32_t d = 0; d < 3; ++d)
            terms[k][d] = mean[k][d] * dev[k][d];
        S[k] = CovarianceScore(cov[k], selection, c);
    }
    if (context.fCountCorr) {
        // q counts the covariances that are larger in the vertical window, and R sums the three
        // ratios of horizontal to vertical. Equal windows would give R = 3.
        const int32_t q = (cov[1][0] > cov[0][0]) + (cov[1][1] > cov[0][1]) + (cov[1][2] > cov[0][2]);
        const double R = cov[0][0] / cov[1][0] + cov[0][1] / cov[1][1] + cov[0][2] / cov[1][2];
        // The horizontal score alone is adjusted, and it is left as it is where the score and the
        // majority of the covariances agree. If S[0] leads but q is 3 with ratios of 0.8, R is 2.4
        // and S[0] is multiplied by 0.6. If S[1] leads but q is 0 with ratios of 1.2, R is 3.6 and
        // S[0] is multiplied by 1.8.
        if (S[0] > S[1]) {
            if (q >= 2)
                S[0] *= 0.25 * R;
        } else if (S[0] == S[1]) {
            S[0] *= q >= 2 ? 0.25 * R : 0.5 * R;
        } else if (q <= 1) {
            S[0] *= 0.5 * R;
        }
    }
    S[0] = Normalise(context, S[0], terms[0], selection, c);
    S[1] = Normalise(context, S[1], terms[1], selection, c);
    // A tie accepts the proposal, so the flag is held back just where the proposed direction
    // scores worse.
    return proposal == 1 ? S[1] >= S[0] : S[0] >= S[1];
}

// Compares the score of the image as it stands with a stored score of the direction the flag would
// leave. UpdateMap calls this when proposal and flag differ, so a proposal of 1 is weighed against
// the stored horizontal score and a proposal of 0 against the vertical one.
bool StoredFix(const sDcbContext& context, int64_t p, int32_t c, int32_t selection, int32_t proposal)
{
    // The buffers hold signed square-root values; squaring while keeping the sign undoes that. A
    // stored 8 gives 4 and a stored -8 gives -4.
    auto decode = [](float x) { return double(x * std::fabs(x) / 16.0f); };
    double cov[2][3], terms[2][3];
    for (int32_t k = 0; k < 2; ++k)
        for (int32_t ch = 0; ch < 3; ++ch) {
            // Buffers 0 and 1 hold the normalisation terms of the two directions and buffers 2 and
            // 3 their covariances, three floats a pixel.
            terms[k][ch] = decode(context.fStats[k][p * 3 + ch]);
            cov[k][ch] = decode(context.fStats[2 + k][p * 3 + ch]);
        }
    double fc[3], fm[3], fd[3], ft[3];
    // Mode -1 puts the pixel's own present sample at the centre, not a mean of its neighbours.
    DcbWindowStatistics(context, context.fImage, p, fc, fm, fd, -1);
    for (int32_t d = 0; d < 3; ++d)
        ft[d] = fm[d] * fd[d];
    const double SH = Normalise(context, CovarianceScore(cov[0], selection, c), terms[0], selection, c);
    const double SV = Normalise(context, CovarianceScore(cov[1], selection, c), terms[1], selection, c);
    const double SF = Normalise(context, CovarianceScore(fc, selection, c), ft, selection, c);
    return proposal == 1 ? SF >= SH : SF >= SV;
}

// Which test guards a flag change. kStored compares with the stored statistics; kWhereStored runs
// the default test, but like kStored it needs the stored covariance buffers to be present. Without
// them both write the proposal unchecked.
enum class eFix { kDefault, kStored, kWhereStored };

// Goes over all pixels but the outermost ring, whose flags stay as they were. Proposals and tests
// read the colours while only the flag is written, so the result does not depend on the order of
// the walk.
void UpdateMap(sDcbContext& context, bool fix, int32_t selection, eFix kind)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* image = context.fImage;
    const bool stored = context.fStats[2] && context.fStats[3];
    for (int32_t row = 1; row < H - 1; ++row)
        for (int32_t column = 1; column < W - 1; ++column) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t proposal = Proposal(image, p, W);
            // Most of the cost lies in the window statistics, so a pixel whose flag already
            // matches leaves before them.
            if (proposal == image[p * 4 + 3])
                continue;
            // The window reaches two rows up and down, so rows 1 and H - 2 take the proposal
            // without a test.
            bool active = fix && row >= 2 && row <= H - 3;
            if (kind != eFix::kDefault)
                active = active && stored;
            if (!active) {
                image[p * 4 + 3] = uint16_t(proposal);
                continue;
            }
            const int32_t c = FC(row, column);
            const bool take = kind == eFix::kStored ? StoredFix(context, p, c, selection, proposal)
                                                    : DefaultFix(context, p, c, selection, proposal);
            if (take)
                image[p * 4 + 3] = uint16_t(proposal);
        }
}

}   // namespace

// Updates the flags with the default test, or with the bare proposals if fix is false.
void DcbUpdateMap(sDcbContext& context, bool fix, int32_t selection)
{
    UpdateMap(context, fix, selection, eFix::kDefault);
}

// Updates the flags against the statistics stored for both directions.
void DcbUpdateMapStored(sDcbContext& context, bool fix, int32_t selection)
{
    UpdateMap(context, fix, selection, eFix::kStored);
}

// Applies the default test on condition that the stored covariances exist.
void DcbUpdateMapWhereStored(sDcbContext& context, bool fix, int32_t selection)
{
    UpdateMap(context, fix, selection, eFix::kWhereStored);
}

// ---- Green corrections ----

namespace {

// Calls f for each red and blue pixel at least `first` pixels from every edge, passing row,
// column, pixel index and colour. `first` must be no smaller than the reach of f, since f does no
// bounds checks of its own.
template <typename F>
void ForRedBlueInside(const sDcbContext& context, int32_t first, F f)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    for (int32_t row = first; row < H - first; ++row)
        for (int32_t column = first + (FC(row, first) == 1 ? 1 : 0); column < W - first; column += 2)
            f(row, column, int64_t(row) * W + column, FC(row, column));
}

// The vertical share of a green blend, from 0 to 16: the pixel's flag counts 4, the four direct
// neighbours 2 each and the four pixels two steps away 1 each. If the pixel and its neighbours
// above and below are vertical and the rest are not, the weight is 8 and both directions count
// half.
int32_t MapWeight(const uint16_t* I, int64_t p, int64_t W)
{
    auto m = [&](int64_t q) { return int32_t(I[q * 4 + 3]); };
    return 4 * m(p) + 2 * (m(p - 1) + m(p + 1) + m(p - W) + m(p + W)) + m(p - 2) + m(p + 2) + m(p - 2 * W) +
           m(p + 2 * W);
}

}   // namespace

// Rebuilds green as the pixel's own colour plus the mean gap between green and that colour at the
// four same-coloured pixels two steps away. With an own value of 100, greens averaging 80 and own
// colours averaging 90, green becomes 90.
void DcbNyquistGreen(sDcbContext& context)
{
    uint16_t* I = context.fImage;
    const int64_t W = context.fImageWidth;
    ForRedBlueInside(context, 2, [&](int32_t, int32_t, int64_t p, int32_t c) {
        auto v = [&](int64_t q, int32_t ch) { return int32_t(I[q * 4 + ch]); };
        // These greens belong to pixels this same loop rewrites: those above and to the left are
        // already new, those below and to the right still old. Splitting or reordering the walk
        // would change the result.
        const int32_t greens = v(p - 2 * W, 1) + v(p + 2 * W, 1) + v(p - 2, 1) + v(p + 2, 1);
        const int32_t own = v(p - 2 * W, c) + v(p + 2 * W, c) + v(p - 2, c) + v(p + 2, c);
        I[p * 4 + 1] = Store16(v(p, c) + greens / 4.0 - own / 4.0);
    });
}

// Blends the mean of the vertical green pair and that of the horizontal pair by the map weight.
// With w = 12, a vertical mean of 100 and a horizontal mean of 60, green is (1200 + 240) / 16 =
// 90. The four greens lie on green pixels, which this loop does not write, so the order of the
// walk is free.
void DcbMapGreen(sDcbContext& context)
{
    uint16_t* I = context.fImage;
    const int64_t W = context.fImageWidth;
    ForRedBlueInside(context, 2, [&](int32_t, int32_t, int64_t p, int32_t) {
        const int32_t w = MapWeight(I, p, W);
        // Two 16-bit samples times at most 16 stay near 2.1 million, well within 32 bits.
        const int32_t vertical = (I[(p - W) * 4 + 1] + I[(p + W) * 4 + 1]) * w;
        const int32_t horizontal = (I[(p - 1) * 4 + 1] + I[(p + 1) * 4 + 1]) * (16 - w);
        I[p * 4 + 1] = Store16((vertical / 2.0 + horizontal / 2.0) / 16);
    });
}

// As DcbMapGreen, but each direction's mean is first corrected by half the second difference of
// the pixel's own colour.
void DcbMapGreenGradient(sDcbContext& context)
{
    uint16_t* I = context.fImage;
    const int64_t W = context.fImageWidth;
    ForRedBlueInside(context, 4, [&](int32_t, int32_t, int64_t p, int32_t c) {
        auto v = [&](int64_t q, int32_t ch) { return double(I[q * 4 + ch]); };
        const int32_t w = MapWeight(I, p, W);
        // Where the own colour peaks, green is raised by the same amount: greens of 100, an own
        // value of 60 and own neighbours of 50 give 100 + 60 - 50 = 110.
        const double V = (v(p - W, 1) + v(p + W, 1)) / 2 + v(p, c) - (v(p - 2 * W, c) + v(p + 2 * W, c)) / 2;
        const double Hz = (v(p - 1, 1) + v(p + 1, 1)) / 2 + v(p, c) - (v(p - 2, c) + v(p + 2, c)) / 2;
        I[p * 4 + 1] = Store16((V * w + Hz * (16 - w)) / 16);
    });
}

// Estimates green as the pixel's own colour times a smoothed ratio of green to that colour,
// blended over both directions by the map, then limits it to the range of the neighbouring greens.
// The margin of 4 covers the reach of three pixels in the ratios.
void DcbRefineGreen(sDcbContext& context)
{
    uint16_t* I = context.fImage;
    const int64_t W = context.fImageWidth;
    ForRedBlueInside(context, 4, [&](int32_t, int32_t, int64_t p, int32_t c) {
        auto v = [&](int64_t q, int32_t ch) { return double(I[q * 4 + ch]); };
        const double c0 = v(p, c);
        double green;
        // A value of 0 or 1 is too small to divide by, so green starts from the value itself and
        // is left to the limits below.
        if (c0 < 2) {
            green = c0;
        } else {
            // One direction's ratio, with s the step along it. f0 is taken at the pixel, f1 and f3
            // half way to the next same-coloured pixels, and f2 and f4 at those pixels.
            auto ratios = [&](int64_t s) {
                const double f0 = (v(p - s, 1) + v(p + s, 1)) / (2 * c0);
                // A side whose own-colour sample is zero keeps f0 for its two ratios, so there is
                // no division by zero and the weights still add up to 13.
                double f1 = f0, f2 = f0, f3 = f0, f4 = f0;
                if (v(p - 2 * s, c) != 0) {
                    f1 = 2 * v(p - s, 1) / (v(p - 2 * s, c) + c0);
                    f2 = (v(p - 3 * s, 1) + v(p - s, 1)) / (2 * v(p - 2 * s, c));
                }
                if (v(p + 2 * s, c) != 0) {
                    f3 = 2 * v(p + s, 1) / (c0 + v(p + 2 * s, c));
                    f4 = (v(p + 3 * s, 1) + v(p + s, 1)) / (2 * v(p + 2 * s, c));
                }
                return (5 * f0 + 3 * f1 + f2 + 3 * f3 + f4) / 13;
            };
            const double gV = ratios(W), gH = ratios(1);
            const int32_t w = MapWeight(I, p, W);
            green = Store16(((16 - w) * gH + w * gV) * c0 / 16);
        }
        // The diagonal greens above come from this same pass, those below from before it, so the
        // limits depend on the rows being walked downwards.
        const int64_t around[8] = {p - 1, p + 1, p - W, p + W, p - W - 1, p - W + 1, p + W - 1, p + W + 1};
        double lo = 65535, hi = 0;
        for (int64_t q : around) {
            lo = std::min(lo, v(q, 1));
            hi = std::max(hi, v(q, 1));
        }
        I[p * 4 + 1] = Store16(std::clamp(green, lo, hi));
    });
}

// ---- Full colour ----

namespace {

// Finds narrow vertical and horizontal lines and replaces colour differences on them that fall
// outside those of their flanks. `diff` takes two floats a pixel and `sum` one integer.
void LineColourFilter(sDcbContext& context, float* diff, int32_t* sum)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* I = context.fImage;
    const int64_t n = int64_t(W) * H;
    // Differences and brightness sums are copied out for the whole image first. The corrections
    // written later therefore do not feed the tests or means of other pixels.
    for (int64_t p = 0; p < n; ++p) {
        diff[p * 2] = float(I[p * 4]) - float(I[p * 4 + 1]);
        diff[p * 2 + 1] = float(I[p * 4 + 2]) - float(I[p * 4 + 1]);
        sum[p] = I[p * 4] + I[p * 4 + 1] + I[p * 4 + 2];
    }
    std::unique_ptr<uint8_t[]> lineMapBuffer;
    if (context.fDump)
        lineMapBuffer.reset(dcb::Allocate<uint8_t>(size_t(n)));
    uint8_t* lineMap = lineMapBuffer.get();
    // The flanks of a horizontal line reach three rows up or down, which sets the row margin.
    for (int32_t row = 3; row < H - 3; ++row)
        for (int32_t column = 2; column < W - 2; ++column) {
            const int64_t p = int64_t(row) * W + column;
            auto m = [&](int32_t dy, int32_t dx) { return int32_t(I[(p + dy * int64_t(W) + dx) * 4 + 3]); };
            auto S = [&](int32_t dy, int32_t dx) { return sum[p + dy * int64_t(W) + dx]; };
            auto d = [&](int32_t k, int32_t dy, int32_t dx) { return double(diff[(p + dy * int64_t(W) + dx) * 2 + k]); };
            auto rows5 = [&](auto test) {
                for (int32_t r = -2; r <= 2; ++r)
                    if (!test(r))
                        return false;
                return true;
            };
            auto mark = [&]() {
                if (lineMap)
                    lineMap[p] = 255;
            };
            const double G = I[p * 4 + 1];
            auto inside = [](double x, double a, double b) { return x >= std::min(a, b) && x <= std::max(a, b); };
            bool found = false;
            const int32_t a3 = m(-1, 0) + m(0, 0) + m(1, 0), a5 = a3 + m(-2, 0) + m(2, 0);
            const int32_t e6 = m(-1, -1) + m(0, -1) + m(1, -1) + m(-1, 1) + m(0, 1) + m(1, 1);
            // A vertical line needs strong support in the map: the three middle flags all set or
            // at least four of the column's five, and also at least five of the six side flags or
            // nine of all eleven. Five in the column with four at the sides passes; four with four
            // does not.
            if (!((a3 != 3 && a5 < 4) || (e6 < 5 && a5 + e6 < 9))) {
                int32_t left = 0;   // first flank column on the left; the right flank starts at left + 4
                // The line may be two columns wide, and the pixel may lie in either. Here it is
                // the left one: columns 0 and 1 are both brighter, or both darker, than the
                // columns outside them in all five rows.
                if (rows5([&](int32_t r) { return S(r, -1) < S(r, 0) && S(r, 2) < S(r, 1); }) ||
                    rows5([&](int32_t r) { return S(r, -1) > S(r, 0) && S(r, 2) > S(r, 1); })) {
                    left = -2;
                    found = true;
                } else if (rows5([&](int32_t r) { return S(r, -1) < S(r, -2) && S(r, 0) < S(r, 1); }) ||
                           rows5([&](int32_t r) { return S(r, -1) > S(r, -2) && S(r, 0) > S(r, 1); })) {
                    // The pixel is the right column of the pair -1 and 0, so the flanks are
                    // columns -3 and -2 on the left and 1 and 2 on the right.
                    left = -3;
                    found = true;
                }
                if (found) {
                    mark();
                    double L[2] = {0, 0}, R[2] = {0, 0};
                    for (int32_t k = 0; k < 2; ++k)
                        for (int32_t r = -2; r <= 2; ++r)
                            for (int32_t x = 0; x < 2; ++x) {
                                // Each flank is five rows by two columns, so a tenth of each
                                // sample gives the mean.
                                L[k] += d(k, r, left + x) / 10;
                                R[k] += d(k, r, left + 4 + x) / 10;
                            }
                    // Red and blue are kept or replaced together. With flank means of 10 and 20 in
                    // red and a difference of 40 at the pixel, red becomes green plus 15, and blue
                    // also takes its flank mean even if it was within range.
                    if (!(inside(d(0, 0, 0), L[0], R[0]) && inside(d(1, 0, 0), L[1], R[1]))) {
                        I[p * 4] = Store16(G + (L[0] + R[0]) / 2);
                        I[p * 4 + 2] = Store16(G + (L[1] + R[1]) / 2);
                    }
                }
            }
            // A pixel found on a vertical line is not tested for a horizontal one, whether or not
            // its colour was changed.
            if (found)
                continue;
            const int32_t h3 = m(0, -1) + m(0, 0) + m(0, 1), h5 = h3 + m(0, -2) + m(0, 2);
            const int32_t t6 = m(-1, -1) + m(-1, 0) + m(-1, 1) + m(1, -1) + m(1, 0) + m(1, 1);
            // The mirror of the vertical condition: the pixel goes on where the flags around it
            // are nearly all horizontal. No flag set passes; three set in the middle row do not.
            if ((h3 != 0 && h5 > 2) || (h5 + t6 > 2 && t6 > 1))
                continue;
            auto cols5 = rows5;   // the same walk over -2..2, here over columns
            int32_t above = 0;    // upper flank rows above, above - 1; lower flank rows below, below + 1
            int32_t below = 0;
            // Three shapes are tried in turn: a line of row 0 alone, of rows 0 and 1, and of rows
            // -1 and 0. The flanks begin at the first row outside the line.
            if (cols5([&](int32_t x) { return S(0, x) > S(-1, x) && S(0, x) > S(1, x); }) ||
                cols5([&](int32_t x) { return S(0, x) < S(-1, x) && S(0, x) < S(1, x); })) {
                above = -1;
                below = 1;
            } else if (cols5([&](int32_t x) { return S(-1, x) < S(0, x) && S(2, x) < S(1, x); }) ||
                       cols5([&](int32_t x) { return S(-1, x) > S(0, x) && S(2, x) > S(1, x); })) {
                above = -1;
                below = 2;
            } else if (cols5([&](int32_t x) { return S(-2, x) < S(-1, x) && S(1, x) < S(0, x); }) ||
                       cols5([&](int32_t x) { return S(-2, x) > S(-1, x) && S(1, x) > S(0, x); })) {
                above = -2;
                below = 1;
            } else {
                continue;
            }
            mark();
            double U[2][2] = {}, D[2][2] = {};
            for (int32_t k = 0; k < 2; ++k)
                for (int32_t x = -2; x <= 2; ++x) {
                    // Index 0 is the flank row next to the line and index 1 the one beyond it,
                    // each a mean of five samples.
                    U[k][0] += d(k, above, x) / 5;
                    U[k][1] += d(k, above - 1, x) / 5;
                    D[k][0] += d(k, below, x) / 5;
                    D[k][1] += d(k, below + 1, x) / 5;
                }
            bool keep = true;
            for (int32_t k = 0; k < 2; ++k)
                keep = keep && inside(d(k, 0, 0), (U[k][0] + U[k][1]) / 2, (D[k][0] + D[k][1]) / 2);
            if (!keep) {
                // Unlike the vertical case, the pixel's own difference keeps a fifth of the
                // weight. Row means of 10, 10, 20 and 20 with an own difference of 60 give 24.
                I[p * 4] = Store16(G + (U[0][0] + U[0][1] + D[0][0] + D[0][1] + d(0, 0, 0)) / 5);
                I[p * 4 + 2] = Store16(G + (U[1][0] + U[1][1] + D[1][0] + D[1][1] + d(1, 0, 0)) / 5);
            }
        }
    if (lineMap) {
        const CGenImage map(W, H, 1, CGenImage::eTypeUInt8, 0, lineMap, -1);
        map.DumpRaw("VertMap");
    }
}

}   // namespace

namespace {

// The full colour of output rows [first, last): the colour differences it reads from six rows
// beyond them, in `diff` (two floats a pixel, zeroed, its first row at image row `base`), and the
// red and blue written back. Over all rows it is the whole image's pass; over a band its samples
// are the same, as every difference the band reads is built from the working image's own colours
// and green, which the write-back leaves as they are.
void FullChromaRows(sDcbContext& context, float* diff, int32_t base, int32_t first, int32_t last)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    const int64_t origin = int64_t(base) * W;
    uint16_t* I = context.fImage;
    // Pixel indices count from the top of the image, while `diff` begins at row `base`, so the
    // origin is taken off in each access.
    auto d = [&](int64_t p, int32_t k) -> float& { return diff[(p - origin) * 2 + k]; };
    auto x = [&](int64_t p, int32_t k) { return double(d(p, k)); };
    // Own differences.
    for (int32_t row = std::max(1, first - 6); row < std::min(H - 1, last + 6); ++row)
        for (int32_t column = 1 + (FC(row, 1) & 1); column < W - 1; column += 2) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t c = FC(row, column);
            // Red minus green goes to slot 0 and blue minus green to slot 1. The slot of the other
            // colour stays zero until the diagonal step fills it.
            d(p, c / 2) = float(double(I[p * 4 + c]) - I[p * 4 + 1]);
        }
    // The other difference at red and blue pixels, from the four diagonals.
    for (int32_t row = std::max(3, first - 3); row < std::min(H - 3, last + 3); ++row)
        for (int32_t column = 3 + ((FC(row, 3) == 1) ? 1 : 0); column < W - 3; column += 2) {
            const int64_t p = int64_t(row) * W + column;
            // At a red pixel the missing difference is blue's, and its diagonal neighbours are
            // blue pixels that hold it from the first step; at a blue pixel the roles swap. The
            // values read are not those this loop writes.
            const int32_t k = 1 - FC(row, column) / 2;
            double sw = 0, swe = 0;
            for (int32_t a = -1; a <= 1; a += 2)
                for (int32_t b = -1; b <= 1; b += 2) {
                    auto at = [&](int32_t dy, int32_t dx) { return x(p + int64_t(dy) * W + dx, k); };
                    const double q = a < 0 ? at(3 * a, 3 * b) : at(3 * a, -3 * b);
                    const double w =
                        1 / (1 + std::fabs(at(a, b) - at(-a, -b)) + std::fabs(at(a, b) - q) +
                             std::fabs(at(-a, -b) - at(3 * a, 3 * b)));
                    // The four factors add up to 1, so a constant difference passes through
                    // unchanged: 20 everywhere gives 26.5 - 3.5 - 1.5 - 1.5 = 20.
                    const double e = 1.325 * at(a, b) - 0.175 * at(3 * a, 3 * b) - 0.075 * at(3 * a, b) -
                                     0.075 * at(a, 3 * b);
                    sw += w;
                    swe += w * e;
                }
            // Each weight is above zero because its denominator is finite and at least 1, so the
            // sum can be divided by.
            d(p, k) = float(swe / sw);
        }
    const int32_t from = std::max(3, first), to = std::min(H - 3, last);
    // Both differences at green pixels.
    for (int32_t row = from; row < to; ++row)
        for (int32_t column = 3 + ((FC(row, 3) == 1) ? 0 : 1); column < W - 3; column += 2) {
            const int64_t p = int64_t(row) * W + column;
            double result[2];
            for (int32_t k = 0; k < 2; ++k) {
                double sw = 0, swe = 0;
                // One and three steps from a green pixel along its row or column lie red and blue
                // pixels. Both of their differences must be filled by now, which is why the
                // diagonal step comes first and runs three rows past the output rows.
                const int64_t steps[4] = {-int64_t(W), W, -1, 1};
                for (int64_t v : steps) {
                    const double w = 1 / (1 + std::fabs(x(p + v, k) - x(p - v, k)) +
                                          std::fabs(x(p + v, k) - x(p + 3 * v, k)) +
                                          std::fabs(x(p - v, k) - x(p + 3 * v, k)));
                    sw += w;
                    swe += w * (0.875 * x(p + v, k) + 0.125 * x(p + 3 * v, k));
                }
                result[k] = swe / sw;
            }
            d(p, 0) = float(result[0]);
            d(p, 1) = float(result[1]);
        }
    // Write-back.
    for (int32_t row = from; row < to; ++row)
        for (int32_t column = 3; column < W - 3; ++column) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t own = FC(row, column);
            const double G = I[p * 4 + 1];
            for (int32_t ch = 0; ch <= 2; ch += 2) {
                // The colour the sensor measured at this pixel is left untouched when the context
                // asks for it.
                if (context.fForceBayRB && ch == own)
                    continue;
                double value = Store16(G + x(p, ch / 2));
                if (context.fChromaMinMax) {
                    double lo = 65535, hi = 0;
                    for (int32_t dy = -1; dy <= 1; ++dy)
                        for (int32_t dx = -1; dx <= 1; ++dx)
                            if (dy != 0 || dx != 0) {
                                // Neighbours above and to the left already hold this pass's
                                // values, the others the earlier ones. The limits thus depend on
                                // walking the rows in order, and bands have to be run from the top
                                // down.
                                const double v = I[(p + int64_t(dy) * W + dx) * 4 + ch];
                                lo = std::min(lo, v);
                                hi = std::max(hi, v);
                            }
                    value = std::clamp(value, lo, hi);
                }
                I[p * 4 + ch] = uint16_t(value);
            }
        }
}

// Output rows a band of the full colour writes; the differences it builds reach six rows further.
constexpr int32_t kChromaBandRows = 32;
// The green step reads three rows away, and the diagonal step that fills those rows reads three
// further, which makes six.
constexpr int32_t kChromaReach = 6;

}   // namespace

// Interpolates red and blue over the image, as one pass if the line colour filter follows and in
// bands otherwise. False means a buffer could not be allocated; if it was the filter's sum buffer,
// red and blue have already been interpolated.
bool DcbFullChroma(sDcbContext& context)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    const int64_t n = int64_t(W) * H;
    if (context.fHVColorFilter) {
        // The line colour filter reads the differences of the whole image.
        const dcb::tZeroed<float> plane(dcb::AllocateZeroed<float>(size_t(n) * 2));
        if (!plane)
            return false;
        FullChromaRows(context, plane.get(), 0, 0, H);
        std::unique_ptr<int32_t[]> sum(dcb::Allocate<int32_t>(size_t(n)));
        if (!sum)
            return false;
        LineColourFilter(context, plane.get(), sum.get());
        return true;
    }
    // A band at a time, its differences in a plane cleared for each band.
    const int32_t rows = std::min(H, kChromaBandRows + 2 * kChromaReach);
    // The plane holds at most 44 rows however tall the image is: 32 output rows and six on each
    // side.
    const std::unique_ptr<float[]> plane(dcb::AllocateUninitialised<float>(size_t(rows) * size_t(W) * 2));
    if (!plane)
        return false;
    for (int32_t first = 0; first < H; first += kChromaBandRows) {
        const int32_t last = std::min(H, first + kChromaBandRows);
        // With a height of 100, the band from row 32 to 64 reads rows 26 to 70.
        const int32_t base = std::max(0, first - kChromaReach), end = std::min(H, last + kChromaReach);
        // Places near the image edges are read without having been filled, so they must be zero
        // here and not hold the last band's differences.
        std::fill_n(plane.get(), size_t(end - base) * size_t(W) * 2, 0.0f);
        FullChromaRows(context, plane.get(), base, first, last);
    }
    return true;
}

// ---- Buffer transfers and post-processing ----

void DcbSaveChroma(sDcbContext& context, float* horizontal)
{
    // The buffer has three floats a pixel against the image's four values. Its green slot is left
    // as it is.
    const int64_t n = int64_t(context.fImageWidth) * context.fImageHeight;
    for (int64_t p = 0; p < n; ++p) {
        horizontal[p * 3] = context.fImage[p * 4];
        horizontal[p * 3 + 2] = context.fImage[p * 4 + 2];
    }
}

// Turns the horizontal result into the chosen one: where the flag is 0 the buffer already holds
// the right values, and where it is set the interpolated colours are replaced.
void DcbSaveDecision(sDcbContext& context, float* horizontal, const float* vertical)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    for (int32_t row = 0; row < H; ++row)
        for (int32_t column = 0; column < W; ++column) {
            const int64_t p = int64_t(row) * W + column;
            if (context.fImage[p * 4 + 3] == 0)
                continue;
            const int32_t c = FC(row, column);
            if (c == 1) {
                horizontal[p * 3] = vertical[p * 3];
                horizontal[p * 3 + 2] = vertical[p * 3 + 2];
            } else {
                // At a red or blue pixel green comes from the working image and the opposite
                // colour from the vertical result: slot 2 at red, slot 0 at blue. The pixel's own
                // colour is the same in either direction and is not copied.
                horizontal[p * 3 + 1] = context.fImage[p * 4 + 1];
                horizontal[p * 3 + 2 - c] = vertical[p * 3 + 2 - c];
            }
        }
}

// The counterpart of DcbSaveChroma: puts the buffer's red and blue back and leaves green and the
// flag of the working image alone.
void DcbRestoreChroma(sDcbContext& context, const float* horizontal)
{
    const int64_t n = int64_t(context.fImageWidth) * context.fImageHeight;
    for (int64_t p = 0; p < n; ++p) {
        context.fImage[p * 4] = Store16(horizontal[p * 3]);
        context.fImage[p * 4 + 2] = Store16(horizontal[p * 3 + 2]);
    }
}

namespace {

// Smooths red and blue by giving each pixel the mean of its eight neighbours plus the pixel's own
// green detail. With `keep` the colour measured at the pixel stays. The outer two pixels on each
// side are not touched.
void PostProcess(sDcbContext& context, bool keep)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* I = context.fImage;
    for (int32_t row = 2; row < H - 2; ++row)
        for (int32_t column = 2; column < W - 2; ++column) {
            const int64_t p = int64_t(row) * W + column;
            double mean[3] = {0, 0, 0};
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (dy != 0 || dx != 0)
                        for (int32_t ch = 0; ch < 3; ++ch)
                            mean[ch] += I[(p + int64_t(dy) * W + dx) * 4 + ch];
            for (double& m : mean)
                m /= 8;
            // Green is not written here, so this offset comes from unmodified values. A green of
            // 120 over a mean of 100 lifts a mean red of 60 to 80.
            const double o = I[p * 4 + 1] - mean[1];
            const int32_t c = FC(row, column);
            if (!keep || c != 0)
                I[p * 4] = Store16(mean[0] + o);
            if (!keep || c != 2)
                I[p * 4 + 2] = Store16(mean[2] + o);
        }
}

}   // namespace

void DcbPostProcess(sDcbContext& context)
{
    PostProcess(context, false);
}

void DcbPostProcessKeep(sDcbContext& context)
{
    PostProcess(context, true);
}

// Writes the flags into one channel of a buffer of three floats a pixel, 0 as 0 and 1 as 32767.
// The other two channels keep their values.
void DcbFlagsToBuffer(const sDcbContext& context, const uint16_t* image, int32_t channel, float* buffer)
{
    const int64_t n = int64_t(context.fImageWidth) * context.fImageHeight;
    for (int64_t p = 0; p < n; ++p)
        buffer[p * 3 + channel] = float(image[p * 4 + 3] * 32767);
}
