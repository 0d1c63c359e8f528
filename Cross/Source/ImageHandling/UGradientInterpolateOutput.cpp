// The output stage of the gradient interpolator: luminance and chroma from the colour planes,
// then the filters the level and the debug keys ask for.
#include "UGradientInterpolate.h"

#include "UDebugManager.h"
#include "UGradientDirections.h"
#include "UIIRFilter.h"
#include "ULineKernels3x3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
template <class T>
T Median3(T a, T b, T c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Median of the three row medians of the 3 x 3 neighbourhood, on the values as they are typed
// (luminance unsigned, chroma signed).
template <class T>
T PseudoMedian(const T* p, int32_t stride)
{
    const T* up = p - stride;
    const T* down = p + stride;
    return Median3(Median3(up[-1], up[0], up[1]), Median3(p[-1], p[0], p[1]), Median3(down[-1], down[0], down[1]));
}

// One-step offsets of the eight directions in bit order (N, E, S, W, NE, SE, SW, NW).
void DirectionOffsets(int32_t stride, int32_t (&offsets)[8])
{
    const int32_t steps[8][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
    for (int32_t k = 0; k < 8; ++k)
        offsets[k] = steps[k][0] * stride + steps[k][1];
}

int32_t CountOf(int32_t code)
{
    return (code >> 8) & 0xF;
}

tFixedSection LowPass2(int32_t index)
{
    tFixedSection coefficients;
    GetLowPass2OrderFixed(coefficients.data(), index, 12);
    return coefficients;
}

tFixedSections2 LowPass4(int32_t index)
{
    tFixedSections2 coefficients;
    GetLowPass4OrderFixed(coefficients.data(), index, 12);
    return coefficients;
}
}   // namespace

void CGradientInterpolate::FinishOutput(int32_t width, int32_t height, int32_t /*centreX*/, int32_t /*centreY*/)
{
    ConvertAndClamp(width, height);
    if (!fUnfilteredOutput) {
        RefineChroma(width, height);
        if (fYccLevel != 0)
            YccFilter(width, height);
        if (fChromaLevel != 0)
            ChromaNoiseFilter(width, height);
    }
    // The directional luminance treatment works on the refined luminance. Unfiltered output
    // asks for the luminance before any treatment, so it goes without.
    double isoPush = 0;
    if (!fUnfilteredOutput && gDebugManager && gDebugManager->LookupKey("isoPush", isoPush))
        IsoPush(width, height, 12, isoPush);
}

// Luminance and chroma in the interface's form, then each luminance sample limited to the range
// of its eight neighbours. The pass runs in place, so the neighbours above and to the left are
// already limited: a bright pixel cannot prop up the one after it.
void CGradientInterpolate::ConvertAndClamp(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth;
    // The ring outside the converted area is read by the clamp and the filters; it holds 0
    // rather than whatever the tile before left there.
    ClearTile(fLumaRaw, width, height);
    ClearTile(fRedChromaRaw, width, height);
    ClearTile(fBlueChromaRaw, width, height);
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t red = fRed[p], green = fGreen[p], blue = fBlue[p];
            const int32_t sum = red + 2 * green + blue;
            fLumaRaw[p] = uint16_t(sum >> 2);
            fRedChromaRaw[p] = int16_t(((red - green) << 15) / (sum + 1));
            fBlueChromaRaw[p] = int16_t(((blue - green) << 15) / (sum + 1));
        }
    }
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            uint16_t* p = fLumaRaw.data() + size_t(r) * W + c;
            const uint16_t around[8] = {p[-W - 1], p[-W], p[-W + 1], p[-1], p[1], p[W - 1], p[W], p[W + 1]};
            const auto [lo, hi] = std::minmax_element(around, around + 8);
            p[0] = std::clamp(p[0], *lo, *hi);
        }
    }
}

// Chroma across an edge is suspect. For each pair of neighbours across a chosen direction the
// chroma is blended towards the pair's (median) chroma, the more so the more the luminance
// there differs from the pair's; the side closer in luminance and chroma weighs more. A pixel
// unlike all four pairs loses chroma altogether. The median pair wins where it is the smaller.
void CGradientInterpolate::RefineChroma(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth;
    ClearTile(fLuma, width, height);
    ClearTile(fRedChroma, width, height);
    ClearTile(fBlueChroma, width, height);
    ClearTile(fEdgeWeight, width, height);
    for (int32_t r = 1; r <= height - 2; ++r) {
        const size_t row = size_t(r) * W;
        SmoothLine3x3(fLumaRaw.data() + row, W, width, fLumaSmooth.data() + row);
        MedianOf3Line(reinterpret_cast<const uint16_t*>(fRedChromaRaw.data() + row), W, width,
                      reinterpret_cast<uint16_t*>(fRedMedian.data() + row));
        MedianOf3Line(reinterpret_cast<const uint16_t*>(fBlueChromaRaw.data() + row), W, width,
                      reinterpret_cast<uint16_t*>(fBlueMedian.data() + row));
    }
    // Pairs: horizontal, vertical, anti-diagonal (up-right), diagonal (down-right); the pair
    // across each direction in bit order.
    const int32_t pairOffsets[4] = {1, W, W - 1, W + 1};
    constexpr int32_t kPairOfDirection[8] = {0, 1, 0, 1, 3, 2, 3, 2};
    for (int32_t r = 12; r <= height - 13; ++r) {
        for (int32_t c = 12; c <= width - 13; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t L = fLumaRaw[p], c1 = fRedChromaRaw[p], c2 = fBlueChromaRaw[p];
            const int32_t code = fDirections[p], count = CountOf(code);
            int32_t chroma1 = c1, chroma2 = c2;
            fLuma[p] = uint16_t(L);
            fEdgeWeight[p] = 0;
            if (code != 0 && count != 0 && L != 0) {
                int32_t t[4], blended1[4], blended2[4];
                for (int32_t pair = 0; pair < 4; ++pair) {
                    const int32_t o = pairOffsets[pair];
                    const int32_t lsMinus = fLumaSmooth[p - o], lsPlus = fLumaSmooth[p + o];
                    const int32_t m1Minus = fRedMedian[p - o], m1Plus = fRedMedian[p + o];
                    const int32_t m2Minus = fBlueMedian[p - o], m2Plus = fBlueMedian[p + o];
                    const int32_t distMinus =
                        (std::abs(lsMinus - L) + std::abs(m1Minus - c1) + std::abs(m2Minus - c2)) / 6;
                    const int32_t distPlus = (std::abs(lsPlus - L) + std::abs(m1Plus - c1) + std::abs(m2Plus - c2)) / 6;
                    const int32_t dist = distMinus + distPlus;
                    int32_t lum, ch1, ch2;
                    if (dist > 0) {
                        lum = int32_t((int64_t(lsMinus) * distPlus + int64_t(lsPlus) * distMinus) / dist);
                        ch1 = int32_t((int64_t(m1Minus) * distPlus + int64_t(m1Plus) * distMinus) / dist);
                        ch2 = int32_t((int64_t(m2Minus) * distPlus + int64_t(m2Plus) * distMinus) / dist);
                    } else {
                        lum = (lsMinus + lsPlus) >> 1;
                        ch1 = (m1Minus + m1Plus) / 2;
                        ch2 = (m2Minus + m2Plus) / 2;
                    }
                    t[pair] = int32_t(std::min<int64_t>(int64_t(std::abs(L - lum)) * 32768 / (L + lum), 16384));
                    blended1[pair] = ((16384 - t[pair]) * c1 + ch1 * t[pair]) >> 14;
                    blended2[pair] = ((16384 - t[pair]) * c2 + ch2 * t[pair]) >> 14;
                }
                int32_t sum1 = 0, sum2 = 0, sumT = 0;
                for (int32_t k = 0; k < 8; ++k) {
                    if (!(code & 1 << k))
                        continue;
                    const int32_t pair = kPairOfDirection[k];
                    sum1 += blended1[pair];
                    sum2 += blended2[pair];
                    sumT += t[pair];
                }
                chroma1 = sum1 / count;
                chroma2 = sum2 / count;
                fEdgeWeight[p] = int16_t(sumT / count);
                const int32_t tmin = *std::min_element(t, t + 4);
                const int32_t k = std::clamp(16384 - ((tmin * L) >> 14), 0, 16384);
                chroma1 = (chroma1 * k) >> 14;
                chroma2 = (chroma2 * k) >> 14;
            }
            const int32_t m1 = fRedMedian[p], m2 = fBlueMedian[p];
            if (std::abs(m1) + std::abs(m2) < std::abs(chroma1) + std::abs(chroma2)) {
                chroma1 = m1;
                chroma2 = m2;
            }
            fRedChroma[p] = int16_t(chroma1);
            fBlueChroma[p] = int16_t(chroma2);
        }
    }
}

// Averages each pixel's chroma with the pixels of a 16 x 16 window that are close to it in
// luminance and chroma; the tolerances grow with the level and with how much the pixel stands
// out of its neighbourhood. Too few close samples leave the reference chroma.
void CGradientInterpolate::YccFilter(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth;
    const int64_t a = fYccLevel;
    ClearTile(fYccRed, width, height);
    ClearTile(fYccBlue, width, height);
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t L = fLumaRaw[p];
            const int32_t median = std::max<int32_t>(PseudoMedian(fLumaRaw.data() + p, W), 1);
            const int64_t dev = std::clamp<int64_t>(int64_t(std::abs(L - median)) * 10240 / median, 10, 1024);
            const int64_t chromaTolerance = (((a + 10) * a * 100) >> 4) * dev / 1024;
            const int64_t lumaTolerance = dev * a * 100 / 1024;
            const int32_t c1 = fRedChroma[p], c2 = fBlueChroma[p];
            const int32_t p1 = PseudoMedian(fRedChroma.data() + p, W), p2 = PseudoMedian(fBlueChroma.data() + p, W);
            const bool useMedian = std::abs(c1 - p1) + std::abs(c2 - p2) <
                                   4 * ((std::abs(c1) + std::abs(c2)) - (std::abs(p1) + std::abs(p2)));
            const int32_t ref1 = useMedian ? p1 : c1, ref2 = useMedian ? p2 : c2;
            int64_t sum1 = 0, sum2 = 0, n = 0;
            for (int32_t y = r - 8; y <= r + 7; ++y) {
                for (int32_t x = c - 8; x <= c + 7; ++x) {
                    const size_t q = size_t(y) * W + x;
                    const int32_t q1 = fRedChroma[q], q2 = fBlueChroma[q];
                    if (std::abs(int32_t(fLumaRaw[q]) - L) < lumaTolerance &&
                        std::max(std::abs(q1 - ref1), std::abs(q2 - ref2)) < chromaTolerance) {
                        sum1 += q1;
                        sum2 += q2;
                        ++n;
                    }
                }
            }
            fYccRed[p] = int16_t(n > 10 ? sum1 / n : ref1);
            fYccBlue[p] = int16_t(n > 10 ? sum2 / n : ref2);
        }
    }
    const size_t tile = size_t(height) * W;
    std::copy(fYccRed.begin(), fYccRed.begin() + ptrdiff_t(tile), fRedChroma.begin());
    std::copy(fYccBlue.begin(), fYccBlue.begin() + ptrdiff_t(tile), fBlueChroma.begin());
}

// Low-passes the chroma where the image has an edge in it: an edge weight from the refinement,
// kept only where the luminance (and, along a diagonal line, the chroma) steps against the
// chosen directions more than a twentieth of the local level, smoothed and mapped to a blend
// amount. The blend is held back where the filtered chroma is much weaker than the pixel's.
void CGradientInterpolate::ChromaNoiseFilter(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth;
    for (int32_t r = 12; r <= height - 13; ++r)
        for (int32_t c = 12; c <= width - 13; ++c)
            fLumaRaw[size_t(r) * W + c] = uint16_t(fLuma[size_t(r) * W + c] >> 1);
    C2DIIRFilter2Order_Short lowPass(width, height, 12, W);
    lowPass.Filter(reinterpret_cast<const int16_t*>(fLumaRaw.data()), fLumaLowPass.data(), LowPass2(14));

    int32_t offsets[8];
    DirectionOffsets(W, offsets);
    for (int32_t r = 24; r <= height - 25; ++r) {
        for (int32_t c = 24; c <= width - 25; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t code = fDirections[p], count = CountOf(code);
            int32_t s1 = 0, s2 = 0, sL = 0;
            for (int32_t k = 0; k < 8; ++k) {
                if (!(code & 1 << k))
                    continue;
                s1 += fRedChroma[p] - fRedChroma[p + offsets[k]];
                s2 += fBlueChroma[p] - fBlueChroma[p + offsets[k]];
                sL += int32_t(fLumaRaw[p]) - fLumaRaw[p + offsets[k]];
            }
            int32_t v = code == 0x0250 || code == 0x02A0 ? std::abs(s1 + s2) : 0;
            if (count != 0)
                v = (v + std::abs(sL)) / count;
            v -= int32_t(fLumaLowPass[p] * 0.05);
            if (v <= 0)
                fEdgeWeight[p] = 0;
        }
    }
    lowPass.Filter(fEdgeWeight.data(), fEdgeWeight.data(), LowPass2(14));
    for (int32_t r = 12; r <= height - 13; ++r) {
        for (int32_t c = 12; c <= width - 13; ++c) {
            int16_t& weight = fEdgeWeight[size_t(r) * W + c];
            const int32_t e = std::max(weight - 100, 0);
            weight = int16_t(e < 200 ? int32_t(e * 20.48) : 4096);
        }
    }
    if (fChromaLevel <= 0)
        return;
    const int32_t n = std::min(fChromaLevel + 4, 44);
    C2DIIRFilter4Order_Short chromaLowPass(width, height, 12, W);
    chromaLowPass.Filter(fRedChroma.data(), fRedMedian.data(), LowPass4(n));
    chromaLowPass.Filter(fBlueChroma.data(), fBlueMedian.data(), LowPass4(n));
    for (int32_t r = 12; r <= height - 13; ++r) {
        for (int32_t c = 12; c <= width - 13; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t amount = fEdgeWeight[p];
            if (amount <= 0)
                continue;
            const int32_t c1 = fRedChroma[p], c2 = fBlueChroma[p], f1 = fRedMedian[p], f2 = fBlueMedian[p];
            const float K = std::max(
                float(std::abs(c1) + std::abs(c2)) / float(std::abs(f1) + std::abs(f2) + 1) - 0.5f, 0.0f);
            const int32_t B = K < 0.5f ? int32_t(K * 8192.0f) : 4096;
            auto blend = [&](int32_t chroma, int32_t filtered) {
                return (chroma * (4096 - B) + B * ((chroma * (4096 - amount) + amount * filtered) >> 12)) >> 12;
            };
            fRedChroma[p] = int16_t(blend(c1, f1));
            fBlueChroma[p] = int16_t(blend(c2, f2));
        }
    }
    if (n >= 35) {
        chromaLowPass.Filter(fRedChroma.data(), fRedChroma.data(), LowPass4(n - 30));
        chromaLowPass.Filter(fBlueChroma.data(), fBlueChroma.data(), LowPass4(n - 30));
    }
}

// Luminance along lines: each pixel takes the median of itself and the next two samples along
// each chosen direction, then a pseudo-median. Above 0.5 a second, coarser pass finds lines on
// a low-passed luminance with two-sample steps; where at most two directions are chosen (a
// line, not a flat area) the luminance is pulled along them.
void CGradientInterpolate::IsoPush(int32_t width, int32_t height, int32_t border, double value)
{
    const int32_t W = fTileWidth;
    int32_t offsets[8];
    DirectionOffsets(W, offsets);
    auto meanOverCode = [&](int32_t code, auto&& valueOf) {
        int64_t sum = 0;
        for (int32_t k = 0; k < 8; ++k)
            if (code & 1 << k)
                sum += valueOf(offsets[k]);
        return sum / CountOf(code);
    };
    for (int32_t r = border; r <= height - border - 1; ++r) {
        for (int32_t c = border; c <= width - border - 1; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t code = fDirections[p];
            if (code == 0 || CountOf(code) == 0)
                continue;
            const uint16_t* l = fLuma.data() + p;
            fLumaRaw[p] = uint16_t(meanOverCode(code, [&](int32_t o) { return Median3(l[0], l[o], l[2 * o]); }));
        }
    }
    for (int32_t r = border; r <= height - border - 1; ++r)
        for (int32_t c = border; c <= width - border - 1; ++c)
            fLuma[size_t(r) * W + c] = PseudoMedian(fLumaRaw.data() + size_t(r) * W + c, W);
    if (value <= 0.5)
        return;

    uint16_t* T = reinterpret_cast<uint16_t*>(fRedMedian.data());
    C2DIIRFilter2Order_UShort lowPass(width, height, 12, W);
    lowPass.Filter(fLuma.data(), T, LowPass2(3));
    // Two-sample steps of N, E, S, W; each axial direction's p is the next one in that order,
    // each diagonal's step h is the sum of two successive axial steps.
    const int32_t axial[4] = {-2 * W, 2, 2 * W, -2};
    const int16_t noCompanion[8] = {};   // only the gradients' own test counts
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            const size_t p = size_t(r) * W + c;
            const uint16_t* t = T + p;
            auto d = [&](int32_t a, int32_t b) { return std::abs(int32_t(t[a]) - int32_t(t[b])); };
            int16_t gradients[8];
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t s = axial[k], q = axial[(k + 1) % 4];
                int32_t sum = 0;
                for (int32_t i = 0; i <= 4; ++i) {
                    const int32_t x = i * s;
                    sum += d(x - s, x - 2 * s) + (d(x - s - q, x - 2 * s - q) + d(x - s + q, x - 2 * s + q)) / 2;
                }
                gradients[k] = int16_t(std::min(sum / 10, 32767));   // saturated, as the colour passes' gradients
            }
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t s = axial[k], q = axial[(k + 1) % 4], h = s + q;
                int32_t sum = 0;
                for (int32_t i = 0; i <= 3; ++i) {
                    const int32_t x = i * h;
                    sum += d(x - h, x - 2 * h) + (d(x - s, x - s - h) + d(x - q, x - q - h)) / 2;
                }
                sum += d(2 * h, 3 * h);
                gradients[4 + k] = int16_t(std::min(sum / 10, 32767));
            }
            int16_t maximum;
            const int32_t code = SelectGradientDirections(*this, gradients, noCompanion, maximum);
            fDirections[p] = uint16_t(code);
            if (CountOf(code) <= 2) {
                const uint16_t* l = fLuma.data() + p;
                T[p] = uint16_t(meanOverCode(code, [&](int32_t o) { return Median3(l[0], l[2 * o], l[4 * o]); }));
            }
        }
    }
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            const size_t p = size_t(r) * W + c;
            const int32_t code = fDirections[p];
            if (CountOf(code) > 2)
                continue;
            const uint16_t* t = T + p;
            fLuma[p] = uint16_t(meanOverCode(code, [&](int32_t o) {
                const int32_t a = t[0], b = t[o], e = t[2 * o], f = t[3 * o];
                return (a + b + e + f - std::max({a, b, e, f}) - std::min({a, b, e, f})) / 2;
            }));
        }
    }
    for (int32_t r = 8; r <= height - 9; ++r)
        for (int32_t c = 8; c <= width - 9; ++c)
            if (CountOf(fDirections[size_t(r) * W + c]) <= 2)
                fLuma[size_t(r) * W + c] = PseudoMedian(fLuma.data() + size_t(r) * W + c, W);
}
