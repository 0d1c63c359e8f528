#include "UGradientInterpolate.h"

#include "UDebugManager.h"
#include "UGradientDirections.h"
#include "ULineKernels3x3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {
int32_t RoundUpTo8(int32_t n)
{
    return n % 8 == 0 ? n : (n / 8) * 8 + 8;
}

// Directions in bit order, each as its unit step (row, column) and its two side offsets. The
// sides of a diagonal are the two axial steps pointing away from it.
struct sDirection {
    int32_t fRow, fColumn;
    int32_t fSide[2][2];
};
constexpr sDirection kDirections[8] = {
    {-1, 0, {{0, -1}, {0, 1}}},   // N
    {0, 1, {{-1, 0}, {1, 0}}},    // E
    {1, 0, {{0, -1}, {0, 1}}},    // S
    {0, -1, {{-1, 0}, {1, 0}}},   // W
    {-1, 1, {{1, 0}, {0, -1}}},   // NE
    {1, 1, {{-1, 0}, {0, -1}}},   // SE
    {1, -1, {{-1, 0}, {0, 1}}},   // SW
    {-1, -1, {{1, 0}, {0, 1}}},   // NW
};

int32_t CountOf(int32_t code)
{
    return (code >> 8) & 0xF;
}

// Gradients are held in 16 bits. The sums of the sharpest patterns pass 32,767; a wrapped value
// would turn the roughest direction into the smoothest, so they stop at the top instead.
int16_t Saturate16(int32_t gradient)
{
    return int16_t(std::min(gradient, 32767));
}

// A float estimate as an integer; ratios are never negative, and the bound keeps the
// conversion defined whatever a ratio near a dark sample comes to.
int64_t Truncate(float value)
{
    return int64_t(std::clamp(value, 0.0f, 1.0e12f));
}

// Ratio other / green along one line through a green X0, from its two green neighbours X- and
// X+ two steps away and the other colour Y- and Y+ one step away:
//      X-  Y-  X0  Y+  X+
// Three estimates of the ratio (at X0 alone and on either side) are weighted by how little the
// other lines vary, so that an edge across one side does not pull the ratio.
float GreenRatio(int32_t x0, int32_t xMinus, int32_t xPlus, int32_t yMinus, int32_t yPlus, uint16_t noiseLevel)
{
    if (std::min({x0, xMinus, xPlus}) < noiseLevel)
        return 1.0f;
    const float m = float(std::abs(yPlus - yMinus)) / float(yMinus + yPlus + 1);
    const float r = float(std::abs(x0 - xMinus)) / float(xMinus + x0 + 1);
    const float u = float(std::abs(xPlus - x0)) / float(xPlus + x0 + 1);
    const float v = m + r + u;
    const float e1 = float(yMinus + yPlus) / float(2 * x0 + 1);
    const float e2 = float(2 * yMinus) / float(xMinus + x0 + 1);
    const float e3 = float(2 * yPlus) / float(xPlus + x0 + 1);
    const float c = v <= 0.05f ? e1 + e2 + e3 : 3.0f * ((v - m) * e1 + (v - r) * e2 + (v - u) * e3) / (2.0f * v);
    return c == 0.0f ? 0.0f : 3.0f / c;
}

float MiddleTwoMean(float a, float b, float c, float d)
{
    return (a + b + c + d - std::max({a, b, c, d}) - std::min({a, b, c, d})) / 2.0f;
}

float Clamp(float x, float lo, float hi)
{
    return std::min(std::max(x, lo), hi);
}
}   // namespace

int32_t GetGradientInterpolateMargin(int32_t level)
{
    if (level == 0)
        return 16;
    if (level < 0)
        return 30;
    const int32_t a = std::min(level + 4, 44);
    return a < 14 ? 30 : a + 16;
}

CGradientInterpolate::CGradientInterpolate(int32_t width, int32_t height, int32_t noise, double gain)
    : fWidth(width), fHeight(height), fTileWidth(width > 0 ? RoundUpTo8(width) : 0),
      fTileHeight(height > 0 ? RoundUpTo8(height) : 0)
{
    const double figure = gain != 0 ? std::round(noise / gain) : double(noise);
    fNoiseLevel = uint16_t(std::clamp(figure, 4.0, 100.0));
    CGradientInterpolate::SetFilterLevel(0);
    const size_t size = size_t(fTileWidth) * size_t(fTileHeight);
    if (size == 0)
        return;
    // The planes are not cleared here: every pass clears or writes what it later reads (see
    // UTilePlane.h).
    try {
        for (auto* plane : {&fMosaic, &fSmooth, &fRed, &fGreen, &fBlue, &fDirections, &fLumaRaw, &fLuma,
                            &fLumaSmooth})
            plane->resize(size);
        for (auto* plane : {&fDetail, &fRedChromaRaw, &fBlueChromaRaw, &fRedChroma, &fBlueChroma, &fRedMedian,
                            &fBlueMedian, &fEdgeWeight, &fLumaLowPass, &fYccRed, &fYccBlue})
            plane->resize(size);
        for (auto* plane : {&fRatioH, &fRatioV, &fRatioG})
            plane->resize(size);
    } catch (const std::bad_alloc&) {
        DebugMessage("CGradientInterpolate - no memory for the planes of a %d x %d tile", fTileWidth, fTileHeight);
        fMosaic.clear();
    }
}

CGradientInterpolate::~CGradientInterpolate() = default;

bool CGradientInterpolate::IsReady()
{
    return !fMosaic.empty() && !fRatioG.empty() && !fYccBlue.empty();
}

void CGradientInterpolate::SetFilterLevel(int32_t level)
{
    if (IsDebugKeySet("yccFilter")) {
        fYccLevel = level;
        fChromaLevel = 0;
    } else {
        fYccLevel = 0;
        fChromaLevel = level;
    }
}

int32_t CGradientInterpolate::GetMargin()
{
    return GetGradientInterpolateMargin(fChromaLevel);
}

const uint16_t* CGradientInterpolate::GetLuminance()
{
    return fUnfilteredOutput ? fLumaRaw.data() : fLuma.data();
}

const int16_t* CGradientInterpolate::GetRedChroma()
{
    return fUnfilteredOutput ? fRedChromaRaw.data() : fRedChroma.data();
}

const int16_t* CGradientInterpolate::GetBlueChroma()
{
    return fUnfilteredOutput ? fBlueChromaRaw.data() : fBlueChroma.data();
}

void CGradientInterpolate::Interpolate(const uint16_t* mosaic, int32_t width, int32_t height, int32_t centreX,
                                       int32_t centreY)
{
    if (!IsReady() || !mosaic || width < 2 || height < 2 || width > fWidth || height > fHeight) {
        DebugMessage("CGradientInterpolate::Interpolate - refused a %d x %d tile (made for %d x %d)", width, height,
                     fWidth, fHeight);
        return;
    }
    CopyMosaic(mosaic, width, height);
    const int32_t w = RoundUpTo8(width), h = RoundUpTo8(height);
    InterpolateRGB(fMosaic.data(), w, h);
    FinishOutput(w, h, centreX, centreY);
}

// The caller's rows are `fWidth` apart; the planes' are `fTileWidth`. Columns and rows up to the
// next multiple of 8 repeat the sample two before them, which keeps the colour pattern.
void CGradientInterpolate::CopyMosaic(const uint16_t* mosaic, int32_t width, int32_t height)
{
    const int32_t w = RoundUpTo8(width), h = RoundUpTo8(height);
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* row = fMosaic.data() + size_t(y) * fTileWidth;
        if (y < height)
            std::copy(mosaic + size_t(y) * fWidth, mosaic + size_t(y) * fWidth + width, row);
        else
            std::copy(row - 2 * fTileWidth, row - 2 * fTileWidth + width, row);
        for (int32_t x = width; x < w; ++x)
            row[x] = row[x - 2];
    }
}

void CGradientInterpolate::InterpolateRGB(const uint16_t* mosaic, int32_t width, int32_t height)
{
    // Every pass below writes only inside its own border; clearing what a tile before may have
    // left there makes each tile's planes depend on that tile alone.
    ClearTile(fRatioH, width, height);
    ClearTile(fRatioV, width, height);
    ClearTile(fRatioG, width, height);
    ClearTile(fDirections, width, height);
    ClearTile(fRed, width, height);
    ClearTile(fBlue, width, height);
    if (mosaic != fMosaic.data())
        std::copy(mosaic, mosaic + size_t(height) * fTileWidth, fMosaic.begin());
    std::copy(fMosaic.begin(), fMosaic.begin() + ptrdiff_t(height) * fTileWidth, fGreen.begin());
    PreFilter(width, height);
    GreenAtRedAndBlue(width, height);
    OtherAtRedAndBlue(width, height);
    RedAndBlueAtGreen(width, height);
}

void CGradientInterpolate::PreFilter(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth;
    const uint16_t* M = fMosaic.data();
    for (int32_t r = 1; r <= height - 2; ++r)
        SmoothLine3x3(M + size_t(r) * W, W, width, fSmooth.data() + size_t(r) * W);
    for (int32_t r = 2; r <= height - 3; ++r)
        DiagonalHighPassLineHalf(fSmooth.data() + size_t(r) * W, W, width, fDetail.data() + size_t(r) * W);

    // Ratios at the two greens of each cell (R at (r, c)), along the row and along the column.
    for (int32_t r = 2; r < height - 2; r += 2) {
        for (int32_t c = 2; c < width - 2; c += 2) {
            auto m = [&](int32_t y, int32_t x) { return int32_t(M[size_t(y) * W + x]); };
            const size_t g1 = size_t(r) * W + c + 1, g2 = size_t(r + 1) * W + c;
            fRatioH[g1] = GreenRatio(m(r, c + 1), m(r, c - 1), m(r, c + 3), m(r, c), m(r, c + 2), fNoiseLevel);
            fRatioV[g1] = GreenRatio(m(r, c + 1), m(r - 2, c + 1), m(r + 2, c + 1), m(r - 1, c + 1), m(r + 1, c + 1),
                                     fNoiseLevel);
            fRatioH[g2] = GreenRatio(m(r + 1, c), m(r + 1, c - 2), m(r + 1, c + 2), m(r + 1, c - 1), m(r + 1, c + 1),
                                     fNoiseLevel);
            fRatioV[g2] = GreenRatio(m(r + 1, c), m(r - 1, c), m(r + 3, c), m(r, c), m(r + 2, c), fNoiseLevel);
        }
    }
    // At a red or blue: the middle two of the four ratios at its greens.
    for (int32_t r = 2; r < height - 2; r += 2) {
        for (int32_t c = 2; c < width - 2; c += 2) {
            for (const size_t p : {size_t(r) * W + c, size_t(r + 1) * W + c + 1})
                fRatioG[p] = MiddleTwoMean(fRatioH[p - 1], fRatioH[p + 1], fRatioV[p - W], fRatioV[p + W]);
        }
    }
}

namespace {
// The detail and raw gradient of one direction at p. `diagonalRaw` is the raw rule of the
// diagonals, which differs between red or blue sites and green sites.
struct sGradientSets {
    int16_t fDetail[8];
    int16_t fRaw[8];
};

enum class eSite { kRedBlue, kGreen };

sGradientSets MeasureGradients(const int16_t* D, const uint16_t* M, int32_t stride, eSite site)
{
    sGradientSets sets;
    auto d = [&](int32_t offset) { return int32_t(D[offset]); };
    auto m = [&](int32_t offset) { return int32_t(M[offset]); };
    for (int32_t k = 0; k < 8; ++k) {
        const sDirection& dir = kDirections[k];
        const int32_t u = dir.fRow * stride + dir.fColumn;
        const bool axial = k < 4;
        const int32_t central = std::abs(d(-u) - d(0)) + std::abs(d(0) - d(u)) + std::abs(d(u) - d(2 * u));
        int32_t near = 0, far = 0, rawNear = 0, rawFar = 0;
        for (const auto& side : dir.fSide) {
            const int32_t s = side[0] * stride + side[1];
            far += std::abs(d(s + u) - d(s + 2 * u));
            if (axial) {
                near += std::abs(d(s - u) - d(s)) + std::abs(d(s) - d(s + u));
                rawNear += std::abs(m(s - u) - m(s + u));
                rawFar += std::abs(m(s) - m(s + 2 * u));
            } else {
                near += std::abs(d(s) - d(s + u));
                rawNear += site == eSite::kRedBlue ? std::abs(m(s) - m(s + u)) + std::abs(m(s + u) - m(s + 2 * u))
                                                   : std::abs(m(s) - m(s + 2 * u));
            }
        }
        const int32_t rawCentral = std::abs(m(-u) - m(u)) + std::abs(m(0) - m(2 * u));
        if (axial) {
            sets.fDetail[k] = Saturate16((central + near / 2 + far / 2) / 4);
            sets.fRaw[k] = Saturate16((rawCentral + rawNear / 2 + rawFar / 2) / 8);
        } else {
            sets.fDetail[k] = Saturate16((central + near + far / 2) / 4);
            sets.fRaw[k] = Saturate16((rawCentral + rawNear) / 8);
        }
    }
    return sets;
}

// True when (a + b) >> 1 lies strictly within (a + b) >> 3 of x or of y: the pair through the
// centre agrees with one sample of the crossing pair.
bool PairMeets(int32_t a, int32_t b, int32_t x, int32_t y)
{
    const int32_t mean = (a + b) >> 1, tolerance = (a + b) >> 3;
    return std::abs(mean - x) < tolerance || std::abs(mean - y) < tolerance;
}
}   // namespace

// Green at a red or blue site X from eight estimates, one per direction:
//      NW  N  NE          N, E, S, W: X times the green ratio measured at that green.
//       W  X  E           Diagonals: the mean of X times a centre ratio and the diagonal
//      SW  S  SE          sample times its own ratio, kept within its crossing pair's range.
// The smooth directions are averaged; where four axial lines agree in shape but part in level,
// the one closest to X stands alone.
void CGradientInterpolate::GreenAtRedAndBlue(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth;
    const uint16_t* M = fMosaic.data();
    const float* Q = fRatioG.data();
    for (int32_t r = 4; r < height - 4; r += 2) {
        for (int32_t c = 4; c < width - 4; c += 2) {
            for (const size_t p : {size_t(r) * W + c, size_t(r + 1) * W + c + 1}) {
                const bool red = p == size_t(r) * W + c;
                const sGradientSets sets = MeasureGradients(fDetail.data() + p, M + p, W, eSite::kRedBlue);
                const sGradientThresholds thresholds =
                    GetGradientThresholds(sets.fDetail, sets.fRaw, fDetailFloor, fRawFloor);
                // Here nothing falls back to the detail test alone.
                const int32_t chosen = ChooseGradientDirections(sets.fDetail, sets.fRaw, thresholds, false);
                const bool noneChosen = chosen == 0;
                const int32_t code = noneChosen ? kAllDirections : chosen;

                const float X = float(M[p]);
                const size_t nw = p - W - 1, ne = p - W + 1, sw = p + W - 1, se = p + W + 1;
                auto qCentre = [&](int32_t a, int32_t b, int32_t x, int32_t y, size_t far1, size_t far2) {
                    if (PairMeets(a, b, x, y))
                        return Q[p];
                    return Clamp(Q[p], std::min({Q[far1], Q[far2], 1.0f}), std::max({Q[far1], Q[far2], 1.0f}));
                };
                const float qB = qCentre(M[ne], M[sw], M[nw], M[se], p - 2 * W - 2, p + 2 * W + 2);
                const float qA = qCentre(M[nw], M[se], M[ne], M[sw], p - 2 * W + 2, p + 2 * W - 2);
                const float loA = std::min({Q[nw], Q[se], 1.0f}), hiA = std::max({Q[nw], Q[se], 1.0f});
                const float loB = std::min({Q[ne], Q[sw], 1.0f}), hiB = std::max({Q[ne], Q[sw], 1.0f});
                const int64_t estimate[8] = {
                    Truncate(X * fRatioV[p - W]),
                    Truncate(X * fRatioH[p + 1]),
                    Truncate(X * fRatioV[p + W]),
                    Truncate(X * fRatioH[p - 1]),
                    Truncate((Clamp(Q[ne], loA, hiA) * float(M[ne]) + X * qB) / 2.0f),
                    Truncate((Clamp(Q[se], loB, hiB) * float(M[se]) + X * qA) / 2.0f),
                    Truncate((Clamp(Q[sw], loA, hiA) * float(M[sw]) + X * qB) / 2.0f),
                    Truncate((Clamp(Q[nw], loB, hiB) * float(M[nw]) + X * qA) / 2.0f),
                };

                int32_t finalCode = code;
                int64_t green = 0;
                if (noneChosen) {
                    green = (int32_t(M[p - 1]) + M[p + 1] + M[p - W] + M[p + W]) >> 2;
                } else {
                    const int32_t mask = code & 0xFF, count = CountOf(code);
                    const int32_t smallest =
                        int32_t(std::min_element(sets.fDetail, sets.fDetail + 8) - sets.fDetail);
                    const int32_t dmin = sets.fDetail[smallest];
                    int64_t sum = 0, lo = INT64_MAX, hi = INT64_MIN;
                    bool belowTwice = true;
                    for (int32_t k = 0; k < 8; ++k) {
                        if (!(mask & 1 << k))
                            continue;
                        sum += estimate[k];
                        lo = std::min(lo, estimate[k]);
                        hi = std::max(hi, estimate[k]);
                        belowTwice = belowTwice && sets.fDetail[k] < 2 * dmin;
                    }
                    const int64_t n = estimate[0], e = estimate[1], s = estimate[2], w = estimate[3];
                    const int64_t m4 = (n + e + s + w) / 4;
                    const bool special = smallest < 4 && count >= 3 && count <= 5 && belowTwice &&
                                         (mask & 0xF) == 0xF && (m4 - n) * (m4 - s) >= 0 &&
                                         (m4 - e) * (m4 - w) >= 0 &&
                                         double(hi - lo) > 0.25650557620817854 * double(sum);
                    if (special) {
                        int32_t closest = 0;
                        for (int32_t k = 1; k < 4; ++k)
                            if (std::llabs(estimate[k] - int64_t(X)) < std::llabs(estimate[closest] - int64_t(X)))
                                closest = k;
                        green = estimate[closest];
                        if (green != int64_t(X))
                            finalCode = 1 << 8 | 1 << closest;
                    } else {
                        green = std::max<int64_t>(sum / count, 0);
                    }
                }
                fGreen[p] = uint16_t(std::min<int64_t>(green, 65534));
                fDirections[p] = uint16_t(finalCode);
                fRed[p] = red ? M[p] : 0;
                fBlue[p] = red ? 0 : M[p];
            }
            // The two greens of the cell keep their sample (already in fGreen).
            for (const size_t g : {size_t(r) * W + c + 1, size_t(r + 1) * W + c}) {
                fRed[g] = 0;
                fBlue[g] = 0;
            }
        }
    }
}

namespace {
// The other colour at p along a pair of neighbours {a, b} that hold it, through the green:
// G(p) times the pair's colour-to-green ratio, each side weighted by how close the other side's
// green is to G(p). Zero denominator: the pair does not count.
struct sPairEstimate {
    bool fValid;
    int64_t fValue;
};

sPairEstimate EstimateFromPair(const uint16_t* G, const uint16_t* C, size_t p, size_t a, size_t b)
{
    const int64_t g0 = G[p];
    const int64_t wa = (std::abs(int32_t(G[a]) - int32_t(g0)) >> 2) + 1;
    const int64_t wb = (std::abs(int32_t(G[b]) - int32_t(g0)) >> 2) + 1;
    const int64_t denominator = int64_t(G[a]) * wb + int64_t(G[b]) * wa;
    if (denominator == 0)
        return {false, 0};
    return {true, g0 * (int64_t(C[a]) * wb + int64_t(C[b]) * wa) / denominator};
}

// The mean over the coded directions of their pair estimates, or the plain mean of the four
// neighbours when no pair counts; at most 65534.
uint16_t MeanAlongCode(const uint16_t* G, const uint16_t* C, size_t p, int32_t code, const size_t (&pairs)[8][2],
                       const size_t (&four)[4])
{
    int64_t sum = 0, n = 0;
    for (int32_t k = 0; k < 8; ++k) {
        if (!(code & 1 << k))
            continue;
        const sPairEstimate e = EstimateFromPair(G, C, p, pairs[k][0], pairs[k][1]);
        if (e.fValid) {
            sum += e.fValue;
            ++n;
        }
    }
    const int64_t value = n > 0 ? sum / n : (int64_t(C[four[0]]) + C[four[1]] + C[four[2]] + C[four[3]]) >> 2;
    return uint16_t(std::clamp<int64_t>(value, 0, 65534));
}
}   // namespace

// Blue at a red site (red at a blue one) from the four diagonal neighbours, which hold it as
// their own sample:
//      a . b        N {a, b}, E {b, d}, S {c, d}, W {a, c},
//      . X .        NE and SW {b, c}, SE and NW {a, d}.
//      c . d
void CGradientInterpolate::OtherAtRedAndBlue(int32_t width, int32_t height)
{
    const size_t W = size_t(fTileWidth);
    for (int32_t r = 6; r < height - 6; r += 2) {
        for (int32_t c = 6; c < width - 6; c += 2) {
            for (const size_t p : {size_t(r) * W + c, size_t(r + 1) * W + c + 1}) {
                const bool red = p == size_t(r) * W + c;
                const size_t a = p - W - 1, b = p - W + 1, cc = p + W - 1, d = p + W + 1;
                const size_t pairs[8][2] = {{a, b}, {b, d}, {cc, d}, {a, cc}, {b, cc}, {a, d}, {b, cc}, {a, d}};
                const size_t four[4] = {a, b, cc, d};
                uint16_t* C = red ? fBlue.data() : fRed.data();
                C[p] = MeanAlongCode(fGreen.data(), C, p, fDirections[p], pairs, four);
            }
        }
    }
}

// Red and blue at a green site from its four axial neighbours, which by now hold all three
// colours, along the directions its own gradients choose:
//      . u .        N and S {u, d}, E and W {l, r},
//      l X r        NE {u, r}, SE {r, d}, SW {d, l}, NW {l, u}.
//      . d .
void CGradientInterpolate::RedAndBlueAtGreen(int32_t width, int32_t height)
{
    const size_t W = size_t(fTileWidth);
    for (int32_t r = 8; r < height - 8; r += 2) {
        for (int32_t c = 8; c < width - 8; c += 2) {
            for (const size_t p : {size_t(r) * W + c + 1, size_t(r + 1) * W + c}) {
                const sGradientSets sets =
                    MeasureGradients(fDetail.data() + p, fMosaic.data() + p, int32_t(W), eSite::kGreen);
                int16_t maximum;
                const int32_t code = SelectGradientDirections(*this, sets.fDetail, sets.fRaw, maximum);
                fDirections[p] = uint16_t(code);
                const size_t u = p - W, d = p + W, l = p - 1, rr = p + 1;
                const size_t pairs[8][2] = {{u, d}, {l, rr}, {u, d}, {l, rr}, {u, rr}, {rr, d}, {d, l}, {l, u}};
                const size_t four[4] = {u, d, l, rr};
                fRed[p] = MeanAlongCode(fGreen.data(), fRed.data(), p, code, pairs, four);
                fBlue[p] = MeanAlongCode(fGreen.data(), fBlue.data(), p, code, pairs, four);
            }
        }
    }
}
