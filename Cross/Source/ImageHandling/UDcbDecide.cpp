// The direction decisions of the DCB demosaic: which candidate supplies green and the other chroma
// at every red and blue pixel.
#include "UDcbDemosaic.h"
#include "UDcbDemosaicInternal.h"
#include "UDebugManager.h"
#include "UGenImage.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

using dcb::FC;
using dcb::GuardedCovariance;
using dcb::Store16;
using dcb::SumStats;
using dcb::sWindowSums;

namespace {

// Writes the two missing colours of pixel p from the candidate X, which has three floats per pixel
// where the image has four 16-bit values. The measured colour is left alone, and the fourth value
// records the direction: 0 horizontal, 1 vertical.
void Take(sDcbContext& context, const float* X, int64_t p, int32_t e, uint16_t flag)
{
    uint16_t* I = context.fImage;
    I[p * 4 + 1] = Store16(X[p * 3 + 1]);
    I[p * 4 + e] = Store16(X[p * 3 + e]);
    I[p * 4 + 3] = flag;
}

// Every red and blue pixel at least 2 pixels inside the edges.
template <typename F>
void ForDecided(const sDcbContext& context, F f)
{
    // The margin of 2 lets the callbacks read two rows and columns away without checking bounds. A
    // row whose first pixel is green starts at column 3 instead of 2, and steps of 2 then stay on
    // its red or blue pixels.
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    if (H < 5)
        return;
    for (int32_t row = 2; row < H - 2; ++row)
        for (int32_t column = 2 + (FC(row, 0) & 1); column < W - 2; column += 2) {
            const int32_t c = FC(row, column);
            f(int64_t(row) * W + column, c, 2 - c);
        }
}

// Neighbour positions by what the sensor measured there: P5 the pixel and those of its own colour,
// P4 the adjacent greens, D4 the diagonals with the other chroma. Image reads at these places use
// only the measured channel, which Take never writes, so pixels already decided do not influence
// later ones. The order within the sets matters where two of them are paired by index.
struct sSets {
    explicit sSets(int64_t p, int64_t W)
        : P5{p + 2 * W, p - 2 * W, p, p - 2, p + 2}, P4{p + W, p - W, p + 1, p - 1},
          D4{p + W + 1, p - W + 1, p + W - 1, p - W - 1}
    {
    }
    int64_t P5[5], P4[4], D4[4];
};

// Guarded covariance of n pairs.
double PairCovariance(const double* x, const double* y, int32_t n)
{
    double mx = 0, my = 0, mxx = 0, myy = 0, mxy = 0;
    for (int32_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
        mxx += x[i] * x[i];
        myy += y[i] * y[i];
        mxy += x[i] * y[i];
    }
    mx /= n;
    my /= n;
    mxx /= n;
    myy /= n;
    mxy /= n;
    // The variances are already reduced by the squared means, but the mean product is passed raw
    // together with both means.
    return GuardedCovariance(mxx - mx * mx, myy - my * my, mxy, mx, my);
}

// Rates how well a candidate follows the sensor: at each position a measured value is paired with
// a colour the candidate interpolated there. Four covariances are added: own colour with e, e with
// own colour, and green with each of the two. A higher sum means better agreement.
double CrossScore(const uint16_t* I, const float* X, const sSets& s, int32_t c, int32_t e)
{
    double x[5], y[5], score = 0;
    for (int32_t i = 0; i < 5; ++i) {
        x[i] = I[s.P5[i] * 4 + c];
        y[i] = X[s.P5[i] * 3 + e];
    }
    score += PairCovariance(x, y, 5);
    for (int32_t i = 0; i < 4; ++i) {
        x[i] = I[s.D4[i] * 4 + e];
        y[i] = X[s.D4[i] * 3 + c];
    }
    score += PairCovariance(x, y, 4);
    for (int32_t i = 0; i < 4; ++i) {
        x[i] = I[s.P4[i] * 4 + 1];
        y[i] = X[s.P4[i] * 3 + c];
    }
    score += PairCovariance(x, y, 4);
    // x still holds the measured greens of the previous loop; only the candidate's side changes.
    for (int32_t i = 0; i < 4; ++i)
        y[i] = X[s.P4[i] * 3 + e];
    score += PairCovariance(x, y, 4);
    return score;
}

double Deviation(const double* x, int32_t n)
{
    double m = 0, mm = 0;
    for (int32_t i = 0; i < n; ++i) {
        m += x[i];
        mm += x[i] * x[i];
    }
    m /= n;
    mm /= n;
    // Rounding can push the difference slightly below zero for nearly equal values, and the root
    // would then be NaN. For 1 and 3 the mean is 2, the mean square 5 and the result 1.
    return std::sqrt(std::max(0.0, mm - m * m));
}

double CoefficientOfVariation(std::initializer_list<double> values)
{
    double m = 0, mm = 0;
    for (double v : values) {
        m += v;
        mm += v * v;
    }
    // The divisor is fixed, so the list must hold exactly five values. The 1 added to the mean
    // below keeps black areas from dividing by zero: 0, 0, 0, 0, 10 give a mean of 2, a deviation
    // of 4 and a result of 4 / 3.
    m /= 5;
    mm /= 5;
    return std::sqrt(std::max(0.0, mm - m * m)) / (m + 1);
}

}   // namespace

void DcbTakeHorizontal(sDcbContext& context, const float* horizontal, const float*)
{
    ForDecided(context, [&](int64_t p, int32_t, int32_t e) { Take(context, horizontal, p, e, 0); });
}

void DcbTakeVertical(sDcbContext& context, const float*, const float* vertical)
{
    ForDecided(context, [&](int64_t p, int32_t, int32_t e) { Take(context, vertical, p, e, 1); });
}

// Compares ranges, not individual values. The measured spread of the own colour two pixels away
// and of the other chroma on the diagonals is set against the spread of the opposite chroma that
// each candidate interpolated at the same places.
void DcbDecideRange(sDcbContext& context, const float* horizontal, const float* vertical)
{
    const int64_t W = context.fImageWidth;
    const uint16_t* I = context.fImage;
    ForDecided(context, [&](int64_t p, int32_t c, int32_t e) {
        const sSets s(p, W);
        const int64_t four[4] = {p + 2 * W, p - 2 * W, p - 2, p + 2};
        // Starting at the opposite ends of the 16-bit range makes the first sample replace both
        // limits.
        int32_t lo1 = 65535, hi1 = 0, lo2 = 65535, hi2 = 0;
        for (int64_t q : four) {
            lo1 = std::min<int32_t>(lo1, I[q * 4 + c]);
            hi1 = std::max<int32_t>(hi1, I[q * 4 + c]);
        }
        for (int64_t q : s.D4) {
            lo2 = std::min<int32_t>(lo2, I[q * 4 + e]);
            hi2 = std::max<int32_t>(hi2, I[q * 4 + e]);
        }
        const int32_t m = hi1 - lo1 + hi2 - lo2;
        auto spread = [&](const float* X) {
            float a = 1e30f, b = -1e30f, d = 1e30f, f = -1e30f;
            for (int64_t q : four) {
                a = std::min(a, X[q * 3 + e]);
                b = std::max(b, X[q * 3 + e]);
            }
            for (int64_t q : s.D4) {
                d = std::min(d, X[q * 3 + c]);
                f = std::max(f, X[q * 3 + c]);
            }
            return double(b - a) + double(f - d);
        };
        const double sH = spread(horizontal), sV = spread(vertical);
        // The candidate whose spread is closer to the measured one wins, and a tie goes to the
        // vertical one. With m = 100, sH = 120 and sV = 160 the distances are 20 and 60, so
        // horizontal is taken.
        if (std::fabs(m - sV) > std::fabs(m - sH))
            Take(context, horizontal, p, e, 0);
        else
            Take(context, vertical, p, e, 1);
    });
}

void DcbDecideCrossCovariance(sDcbContext& context, const float* horizontal, const float* vertical)
{
    const int64_t W = context.fImageWidth;
    ForDecided(context, [&](int64_t p, int32_t c, int32_t e) {
        const sSets s(p, W);
        const double sH = CrossScore(context.fImage, horizontal, s, c, e);
        const double sV = CrossScore(context.fImage, vertical, s, c, e);
        // Equal scores, as well as a NaN on either side, fall to the vertical candidate.
        if (sH > sV)
            Take(context, horizontal, p, e, 0);
        else
            Take(context, vertical, p, e, 1);
    });
}

// Decides by the smoothness of green along each direction. The cross scores are computed as well,
// but only to count how often they would have chosen otherwise; they do not change the outcome.
void DecideHVCorrGreen(sDcbContext& context, const float* horizontal, const float* vertical)
{
    const int64_t W = context.fImageWidth;
    const float* Ch = horizontal;
    const float* Cv = vertical;
    int64_t disagree = 0;
    ForDecided(context, [&](int64_t p, int32_t c, int32_t e) {
        const uint16_t* I = context.fImage;
        auto g = [&](int64_t q) { return double(I[q * 4 + 1]); };
        auto h = [&](int64_t q) { return double(Ch[q * 3 + 1]); };
        auto v = [&](int64_t q) { return double(Cv[q * 3 + 1]); };
        // Three neighbouring rows of five greens each, in which measured and horizontally
        // interpolated values alternate. A candidate that interpolated across an edge makes such a
        // row jagged and raises the sum.
        const double cvH = CoefficientOfVariation({g(p - W - 2), h(p - W - 1), g(p - W), h(p - W + 1), g(p - W + 2)}) +
                           CoefficientOfVariation({h(p - 2), g(p - 1), h(p), g(p + 1), h(p + 2)}) +
                           CoefficientOfVariation({g(p + W - 2), h(p + W - 1), g(p + W), h(p + W + 1), g(p + W + 2)});
        // The same test turned: three neighbouring columns with the vertically interpolated greens
        // in the gaps.
        const double cvV =
            CoefficientOfVariation({g(p - 2 * W - 1), v(p - W - 1), g(p - 1), v(p + W - 1), g(p + 2 * W - 1)}) +
            CoefficientOfVariation({v(p - 2 * W), g(p - W), v(p), g(p + W), v(p + 2 * W)}) +
            CoefficientOfVariation({g(p - 2 * W + 1), v(p - W + 1), g(p + 1), v(p + W + 1), g(p + 2 * W + 1)});
        const sSets s(p, W);
        const double sH = CrossScore(I, horizontal, s, c, e);
        const double sV = CrossScore(I, vertical, s, c, e);
        if (cvV > cvH) {
            if (sV > sH)
                ++disagree;
            Take(context, horizontal, p, e, 0);
        } else {
            if (sH > sV)
                ++disagree;
            Take(context, vertical, p, e, 1);
        }
    });
    // The share is taken of all pixels of the image although only red and blue ones are decided,
    // so it stays below 50 percent.
    if (context.fLogLevel >= 2)
        DebugMessage("DecideHVCorrGreen disagree=%d (%g pct)", int32_t(disagree),
                     disagree * 100.0 / (double(context.fImageHeight) * context.fImageWidth));
}

// Rates a candidate by how evenly its colour differences, taken relative to green, run over the
// neighbourhood; the smaller total deviation wins. fCol sets how many terms take part.
void DcbDecideRelativeDeviation(sDcbContext& context, const float* horizontal, const float* vertical)
{
    const int64_t W = context.fImageWidth;
    const int32_t k = context.fCol;
    ForDecided(context, [&](int64_t p, int32_t c, int32_t e) {
        const uint16_t* I = context.fImage;
        const sSets s(p, W);
        auto i = [&](int64_t q, int32_t ch) { return double(I[q * 4 + ch]); };
        // Each entry is own colour minus other chroma, divided by green plus 1 so that a green of
        // 0 does no harm. At the red and blue positions one of the two chroma values is measured
        // and the other interpolated. There are 5 + 4 entries, and 4 more at the green positions
        // from k = 3 on, which fills the 13 places.
        auto listA = [&](const float* X) {
            double a[13];
            int32_t n = 0;
            for (int64_t q : s.P5)
                a[n++] = (i(q, c) - X[q * 3 + e]) / (X[q * 3 + 1] + 1.0);
            for (int64_t q : s.D4)
                a[n++] = (X[q * 3 + c] - i(q, e)) / (X[q * 3 + 1] + 1.0);
            if (k >= 3)
                for (int64_t q : s.P4)
                    a[n++] = (X[q * 3 + c] - X[q * 3 + e]) / (i(q, 1) + 1);
            return Deviation(a, n);
        };
        double b[13];
        int32_t n = 0;
        for (int64_t q : s.P4)
            b[n++] = (i(q, 1) - horizontal[q * 3 + c]) / (i(q, 1) + 1);
        for (int64_t q : s.P5)
            b[n++] = (horizontal[q * 3 + 1] - i(q, c)) / (horizontal[q * 3 + 1] + 1.0);
        if (k >= 3)
            for (int64_t q : s.D4)
                b[n++] = (horizontal[q * 3 + 1] - horizontal[q * 3 + c]) / (horizontal[q * 3 + 1] + 1.0);
        const double secondH = Deviation(b, n);
        // The array is refilled from its start for the vertical candidate, so the horizontal
        // deviation has to be taken before this point.
        n = 0;
        for (int64_t q : s.P4)
            b[n++] = (i(q, 1) - vertical[q * 3 + e]) / (i(q, 1) + 1);
        for (int64_t q : s.D4)
            b[n++] = (vertical[q * 3 + 1] - i(q, e)) / (vertical[q * 3 + 1] + 1.0);
        if (k >= 3)   // the four diagonal greens against the first four same-colour positions
            for (int32_t j = 0; j < 4; ++j)
                b[n++] = (vertical[s.D4[j] * 3 + 1] - vertical[s.P5[j] * 3 + e]) / (vertical[s.P5[j] * 3 + 1] + 1.0);
        const double secondV = Deviation(b, n);
        const double scoreH = listA(horizontal) + (k != 0 ? secondH : 0);
        const double scoreV = listA(vertical) + (k >= 2 ? secondV : 0);
        // Here low is good, unlike with the covariance scores: the horizontal candidate is taken
        // when the vertical one deviates more.
        if (scoreV > scoreH)
            Take(context, horizontal, p, e, 0);
        else
            Take(context, vertical, p, e, 1);
    });
}

// ---- Decision by local covariance ----

namespace {

// What one candidate reaches in one window; fDev holds the standard deviation of the same
// difference whose mean stands at that index in fMean.
struct sWindowScore {
    double fCrb = 0, fCgc = 0, fCgo = 0;
    double fMean[3] = {0, 0, 0}, fDev[3] = {0, 0, 0};   // g - r, r - b, g - b
};

// Which parts of a window score the decision reads: the covariances (r, b), (g, own colour),
// (g, other colour) and the differences g - r, r - b, g - b. What is not wanted stays zero.
struct sWantedScore {
    bool fCrb = true, fCgc = true, fCgo = true;
    bool fDifference[3] = {true, true, true};
};

// Row and column offsets of the diamond whose distances add up to at most 2: 1 + 4 + 8 = 13
// positions. Neither window reaches further than 2, which is the margin the decision loop leaves.
constexpr int32_t kWindow13[13][2] = {{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0},
                                      {0, 1},  {0, 2},   {1, -1},  {1, 0}, {1, 1},  {2, 0}};
// The 5 x 5 square without its four corners, 25 - 4 = 21 positions.
constexpr int32_t kWindow21[21][2] = {{-2, -1}, {-2, 0}, {-2, 1}, {-1, -2}, {-1, -1}, {-1, 0}, {-1, 1},
                                      {-1, 2},  {0, -2}, {0, -1}, {0, 0},   {0, 1},   {0, 2},  {1, -2},
                                      {1, -1},  {1, 0},  {1, 1},  {1, 2},   {2, -1},  {2, 0},  {2, 1}};

// Gathers all sums in one pass over the window and then derives only the wanted statistics from
// them. It does not change the image.
template <size_t N>
sWindowScore CandidateWindow(const sDcbContext& context, const float* X, int32_t row, int32_t column,
                             const int32_t (&window)[N][2], int32_t c, const sWantedScore& wanted)
{
    const int64_t W = context.fImageWidth;
    sWindowSums t;
    for (size_t i = 0; i < N; ++i) {
        const int32_t y = row + window[i][0], x = column + window[i][1];
        const int64_t q = y * W + x;
        const int32_t f = FC(y, x);
        // A full colour triple for each position: the measured value in the channel the sensor has
        // there, the candidate's in the other two. The horizontal and vertical results therefore
        // differ only through the interpolated values.
        double v[3];
        for (int32_t ch = 0; ch < 3; ++ch)
            v[ch] = ch == f ? double(context.fImage[q * 4 + ch]) : double(X[q * 3 + ch]);
        t.Add(v[0], v[1], v[2]);
    }
    const double n = double(N);
    auto clamped = [&](double sum, double squares, double& mean, double& var) {
        SumStats(sum, squares, n, mean, var);
        // Rounding may leave a small negative variance, which would turn the standard deviation
        // further down into NaN.
        var = std::max(0.0, var);
    };
    auto covariance = [&](double sx, double sxx, double sy, double syy, double sxy) {
        double mx, vx, my, vy;
        clamped(sx, sxx, mx, vx);
        clamped(sy, syy, my, vy);
        return GuardedCovariance(vx, vy, sxy / n, mx, my);
    };
    sWindowScore s;
    auto withRed = [&]() { return covariance(t.fG, t.fGG, t.fR, t.fRR, t.fRG); };
    auto withBlue = [&]() { return covariance(t.fG, t.fGG, t.fB, t.fBB, t.fGB); };
    if (wanted.fCrb)
        s.fCrb = covariance(t.fR, t.fRR, t.fB, t.fBB, t.fRB);
    // The own colour is red for c = 0 and blue otherwise; the other colour below takes the
    // opposite choice.
    if (wanted.fCgc)
        s.fCgc = c == 0 ? withRed() : withBlue();
    if (wanted.fCgo)
        s.fCgo = c == 0 ? withBlue() : withRed();
    for (int32_t k = 0; k < 3; ++k) {
        if (!wanted.fDifference[k])
            continue;
        double var;
        clamped(t.DifferenceSum(k), t.DifferenceSquares(k), s.fMean[k], var);
        s.fDev[k] = std::sqrt(var);
    }
    return s;
}

// A root that keeps the sign, since a covariance may be negative: -9 gives -3.
double SignedRoot(double x)
{
    return x >= 0 ? std::sqrt(x) : -std::sqrt(-x);
}

// Scores both candidates in a window around every red and blue pixel and takes the better one. It
// returns false only when the statistics are to be kept and their memory cannot be had, and that
// happens before any pixel is changed.
template <size_t N>
bool DecideCovariance(sDcbContext& context, const float* horizontal, const float* vertical,
                      const int32_t (&window)[N][2], bool thirteen)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    const size_t n = size_t(W) * size_t(H) * 3;
    const bool keep = context.fDump || (context.fFixMap != 0 && context.fOldFixMap);
    if (keep) {
        // Buffers already present in the context are used again. All four are checked before the
        // loop, because each decided pixel writes to every one of them.
        for (float*& buffer : context.fStats)
            if (!buffer)
                buffer = dcb::Allocate<float>(n);
        for (float* buffer : context.fStats)
            if (!buffer)
                return false;
    }
    const int32_t col = context.fCol;
    // The low three bits of fCol name the covariances, and the score is the mean of those named: 5
    // gives the mean of fCrb and fCgo. With none named both candidates get the same constant.
    auto score = [&](const sWindowScore& s) {
        double S = thirteen ? 1e-9 : 0;
        int32_t k = 0;
        if (col & 1) {
            S = s.fCrb + (thirteen ? 1e-9 : 0);
            k = 1;
        }
        if (col & 2) {
            S += s.fCgc;
            ++k;
        }
        if (col & 4) {
            S += s.fCgo;
            ++k;
        }
        if (k > 1)
            S /= k;
        return S;
    };
    // Bits 3 to 5 name the differences r - b, g - r and g - b, in that order, hence the mapping to
    // the indices 1, 0, 2. Each adds the magnitude of its mean times its deviation, and several
    // are averaged.
    auto normaliser = [&](const sWindowScore& s) {
        double norm = 0;
        int32_t k = 0;
        for (int32_t bit = 3; bit <= 5; ++bit)
            if (col & (1 << bit)) {
                const int32_t d = bit == 3 ? 1 : bit == 4 ? 0 : 2;
                norm += std::fabs(s.fMean[d]) * s.fDev[d];
                ++k;
            }
        return k > 1 ? norm / k : norm;
    };
    // Only what the scores read: the covariances the terms name (all three for the counting
    // correction and the kept statistics) and the differences the normalisation names.
    sWantedScore wanted;
    if (!keep) {
        const bool all = thirteen && context.fCountCorr;
        wanted.fCrb = all || (col & 1);
        wanted.fCgc = all || (col & 2);
        wanted.fCgo = all || (col & 4);
        const bool normalised = context.fAlpha > 0;
        wanted.fDifference[1] = normalised && (col & 8);
        wanted.fDifference[0] = normalised && (col & 16);
        wanted.fDifference[2] = normalised && (col & 32);
    }
    // An image too low to have a decided pixel is not a failure; there is just nothing to do.
    if (H < 5)
        return true;
    for (int32_t row = 2; row < H - 2; ++row)
        for (int32_t column = 2 + (FC(row, 0) & 1); column < W - 2; column += 2) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t c = FC(row, column), o = 2 - c;
            const sWindowScore h = CandidateWindow(context, horizontal, row, column, window, c, wanted);
            const sWindowScore v = CandidateWindow(context, vertical, row, column, window, c, wanted);
            double SH = score(h), SV = score(v);
            // Corrects a mean that one large covariance dominates, by counting how many of the
            // three favour vertical. With h = (4, 1, 1.5) and v = (2, 2, 2), all three named in
            // fCol, SH = 2.17 beats SV = 2 although q = 2. R is 2 + 0.5 + 0.75 = 3.25, so SH
            // shrinks by 0.8125 to 1.76 and vertical leads.
            if (thirteen && context.fCountCorr) {
                const int32_t q = (v.fCrb > h.fCrb) + (v.fCgc > h.fCgc) + (v.fCgo > h.fCgo);
                const double R = h.fCrb / v.fCrb + h.fCgc / v.fCgc + h.fCgo / v.fCgo;
                if (SH > SV && q >= 2)
                    SH *= 0.25 * R;
                else if (SH <= SV && q <= 1)
                    SH *= 0.5 * R;
            }
            // Lowers the score where the colour differences are large and uneven, so that strong
            // colour does not pass for good agreement. With fAlpha at 0 the scores are compared as
            // they are.
            if (context.fAlpha > 0) {
                SH = SH / (context.fBeta + context.fAlpha * normaliser(h));
                SV = SV / (context.fBeta + context.fAlpha * normaliser(v));
            }
            uint16_t* I = context.fImage;
            // The comparison is repeated for the flag below and has to stay the same, so that the
            // recorded direction matches the values stored. A tie goes to vertical.
            const float* X = SH > SV ? horizontal : vertical;
            I[p * 4 + 1] = Store16(X[p * 3 + 1]);
            I[p * 4 + o] = Store16(X[p * 3 + o]);
            I[p * 4 + 3] = SH > SV ? 0 : 1;
            if (keep) {
                const sWindowScore* sources[2] = {&h, &v};
                for (int32_t k = 0; k < 2; ++k) {
                    const sWindowScore& s = *sources[k];
                    // The first two buffers hold the difference statistics of the horizontal and
                    // the vertical candidate, the last two their covariances, with three floats
                    // per pixel. Only decided pixels are written, not the greens or the margin.
                    float* mean = context.fStats[k] + p * 3;
                    float* cov = context.fStats[2 + k] + p * 3;
                    // The factor 16 under the root makes the stored value four times the root: a
                    // covariance of 25 is kept as 20.
                    cov[c] = float(SignedRoot(16 * s.fCgc));
                    cov[1] = float(SignedRoot(16 * s.fCrb));
                    cov[o] = float(SignedRoot(16 * s.fCgo));
                    mean[c] = float(SignedRoot(16 * s.fMean[0] * s.fDev[0]));
                    mean[1] = float(SignedRoot(16 * s.fMean[1] * s.fDev[1]));
                    mean[o] = float(SignedRoot(16 * s.fMean[2] * s.fDev[2]));
                }
            }
        }
    // A dump also sets `keep`, so the buffers exist here. The names follow the order in which the
    // loop fills the buffers.
    if (context.fDump) {
        static const char* const kNames[4] = {"horDiffmean", "verDiffmean", "horDiffcov", "verDiffcov"};
        for (int32_t k = 0; k < 4; ++k)
            CGenImage::DumpFloatBuffer(W, H, context.fStats[k], kNames[k], 3, -1, 1.0f);
    }
    return true;
}

}   // namespace

// The small window also brings the tiny constant in the score and, when fCountCorr is set, the
// counting correction.
bool DcbDecideCovariance(sDcbContext& context, const float* horizontal, const float* vertical)
{
    return DecideCovariance(context, horizontal, vertical, kWindow13, true);
}

// The larger window uses the plain mean of the covariances; fCountCorr has no effect on it.
bool DcbDecideCovariance21(sDcbContext& context, const float* horizontal, const float* vertical)
{
    return DecideCovariance(context, horizontal, vertical, kWindow21, false);
}
