#pragma once
// What a photographer sees in a picture, measured against what the scene holds: whether grey
// stays grey, whether a thin line runs through the frame, and how far a colour lies from the
// colour it should have (CIE 1976 L*a*b* and the CIE DE2000 difference, written out here from
// the published formulas).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace PictureChecks {

// An 8-bit RGB picture.
struct sRgbPicture {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<uint8_t> fRgb;
    const uint8_t* At(int32_t x, int32_t y) const { return &fRgb[(size_t(y) * fWidth + x) * 3]; }
};

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + long(middle), values.end());
    return values[middle];
}

// Median's value for `count` bytes given as a histogram: the one at index count / 2 once sorted.
// The lines' profiles take a median of every position of every band, which sorting makes slow.
inline double ByteMedian(const uint32_t (&counts)[256], uint32_t count)
{
    if (count == 0)
        return 0;
    uint32_t below = 0;
    for (int32_t v = 0; v < 256; ++v) {
        below += counts[v];
        if (below > count / 2)
            return v;
    }
    return 255;
}

// The medians of R - G and B - G over the pixels `grey` marks whose channels all lie within
// 3 .. 252 (neither black nor clipped); the count of those pixels.
struct sNeutrality {
    double fRedMinusGreen = 0, fBlueMinusGreen = 0;
    size_t fCount = 0;
};

template <typename tIsGrey>
sNeutrality Neutrality(const sRgbPicture& picture, tIsGrey isGrey)
{
    // The differences of two bytes, -255 to 255, counted at 255 + difference: their medians are
    // Median's, without sorting a picture's worth of them.
    std::vector<uint32_t> red(511, 0), blue(511, 0);
    size_t count = 0;
    for (int32_t y = 0; y < picture.fHeight; ++y)
        for (int32_t x = 0; x < picture.fWidth; ++x) {
            const uint8_t* p = picture.At(x, y);
            if (!isGrey(x, y) || *std::min_element(p, p + 3) < 3 || *std::max_element(p, p + 3) > 252)
                continue;
            ++red[size_t(255 + p[0] - p[1])];
            ++blue[size_t(255 + p[2] - p[1])];
            ++count;
        }
    const auto median = [count](const std::vector<uint32_t>& counts) {
        size_t below = 0;
        for (size_t v = 0; v < counts.size(); ++v) {
            below += counts[v];
            if (below > count / 2)
                return double(v) - 255;
        }
        return 0.0;
    };
    return {median(red), median(blue), count};
}

// Thin lines along the whole frame. In each eighth of the frame (rows for a column line,
// columns for a row line) the median of each channel along the line's direction gives a
// profile (so that an edge crossing part of the eighth does not hide a line);
// a run of 1 to 3 positions whose profile differs by more than 2 levels, the same way, from both
// positions 3 beyond its ends, while those two agree (within 2 levels, or within half the run's
// difference where the scene itself slopes), is a line there. A line
// present in every eighth but at most one (where an edge of the scene may run right beside it)
// is reported: the positions where a run starts, columns or rows.
inline std::vector<int32_t> Lines(const sRgbPicture& picture, bool columns)
{
    const int32_t along = columns ? picture.fWidth : picture.fHeight;     // positions of the profile
    const int32_t across = columns ? picture.fHeight : picture.fWidth;
    std::vector<int32_t> hits(size_t(std::max(0, along)), 0);
    constexpr int32_t kBands = 8, kGap = 3;
    constexpr double kLevels = 2;
    for (int32_t band = 0; band < kBands; ++band) {
        const int32_t from = across * band / kBands, to = across * (band + 1) / kBands;
        if (to <= from)
            return {};
        std::vector<double> profile(size_t(along) * 3, 0);
        for (int32_t a = 0; a < along; ++a)
            for (int32_t c = 0; c < 3; ++c) {
                uint32_t counts[256] = {};
                for (int32_t b = from; b < to; ++b)
                    ++counts[(columns ? picture.At(a, b) : picture.At(b, a))[c]];
                profile[size_t(a) * 3 + c] = ByteMedian(counts, uint32_t(to - from));
            }
        std::vector<bool> lineHere(size_t(along), false);
        for (int32_t start = kGap; start < along; ++start)
            for (int32_t run = 1; run <= 3 && !lineHere[size_t(start)]; ++run) {
                const int32_t before = start - kGap, after = start + run - 1 + kGap;
                if (after >= along)
                    break;
                for (int32_t c = 0; c < 3; ++c) {
                    const double l = profile[size_t(before) * 3 + c], r = profile[size_t(after) * 3 + c];
                    int32_t sign = 0;
                    bool all = true;
                    double least = 1e9;
                    for (int32_t k = start; all && k < start + run; ++k) {
                        const double v = profile[size_t(k) * 3 + c];
                        const int32_t s = v > std::max(l, r) + kLevels ? 1 : v < std::min(l, r) - kLevels ? -1 : 0;
                        all = s != 0 && (sign == 0 || s == sign);
                        sign = s;
                        least = std::min(least, s > 0 ? v - std::max(l, r) : std::min(l, r) - v);
                    }
                    if (all && std::abs(l - r) <= std::max(kLevels, least / 2)) {
                        lineHere[size_t(start)] = true;
                        break;
                    }
                }
            }
        for (int32_t a = 0; a < along; ++a)
            hits[size_t(a)] += lineHere[size_t(a)] ? 1 : 0;
    }
    std::vector<int32_t> lines;
    for (int32_t a = 0; a < along; ++a)
        if (hits[size_t(a)] >= kBands - 1)
            lines.push_back(a);
    return lines;
}

// sRGB: the transfer function and its inverse on 0..1.
// Stripes over a flat area [left, right) x [top, bottom) of the picture: the columns (or rows)
// whose mean over the area departs from the median of the means 2 to 8 positions to either side
// by more than the noise allows, in any channel. The noise is the median spread of single pixels
// within a column (row) of the area, over the square root of the pixels a mean takes; at least
// one level, as an 8-bit picture's rounding gives. Lines() looks for narrow runs set off from
// agreeing neighbours and misses a line that rings (bright, dark, bright over eight columns), as
// sharpening makes of a faint one; this sees any departure, where the scene is flat.
struct sStripe {
    int32_t fAt = 0;        // column or row
    double fDeparture = 0;  // levels, signed, in the channel that departs most
};

inline std::vector<sStripe> Stripes(const sRgbPicture& picture, int32_t left, int32_t top, int32_t right,
                                    int32_t bottom, bool columns)
{
    const int32_t from = columns ? left : top, to = columns ? right : bottom;
    const int32_t acrossFrom = columns ? top : left, acrossTo = columns ? bottom : right;
    const int32_t n = acrossTo - acrossFrom;
    if (to - from < 17 || n < 2)
        return {};
    std::vector<double> means(size_t(to - from) * 3, 0), spreads;
    for (int32_t a = from; a < to; ++a)
        for (int32_t c = 0; c < 3; ++c) {
            double sum = 0, squares = 0;
            for (int32_t b = acrossFrom; b < acrossTo; ++b) {
                const double v = (columns ? picture.At(a, b) : picture.At(b, a))[c];
                sum += v;
                squares += v * v;
            }
            const double mean = sum / n;
            means[size_t(a - from) * 3 + c] = mean;
            spreads.push_back(std::sqrt(std::max(0.0, (squares - sum * mean) / (n - 1))));
        }
    const double bound = std::max(1.0, 4 * Median(spreads) / std::sqrt(double(n)));
    std::vector<sStripe> stripes;
    for (int32_t a = 8; a < to - from - 8; ++a) {
        sStripe worst{from + a, 0};
        for (int32_t c = 0; c < 3; ++c) {
            std::vector<double> around;
            for (int32_t k = 2; k <= 8; ++k) {
                around.push_back(means[size_t(a - k) * 3 + c]);
                around.push_back(means[size_t(a + k) * 3 + c]);
            }
            const double departure = means[size_t(a) * 3 + c] - Median(around);
            if (std::abs(departure) > std::abs(worst.fDeparture))
                worst.fDeparture = departure;
        }
        if (std::abs(worst.fDeparture) > bound)
            stripes.push_back(worst);
    }
    return stripes;
}

inline double SrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
inline double LinearToSrgb(double v)
{
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

struct sLab {
    double fL = 0, fA = 0, fB = 0;
};

// 8-bit sRGB (as doubles, 0..255) to CIE L*a*b* with the D65 white of sRGB.
inline sLab SrgbToLab(const double rgb[3])
{
    double linear[3];
    for (int32_t c = 0; c < 3; ++c)
        linear[c] = SrgbToLinear(rgb[c] / 255);
    const double x = 0.4124564 * linear[0] + 0.3575761 * linear[1] + 0.1804375 * linear[2];
    const double y = 0.2126729 * linear[0] + 0.7151522 * linear[1] + 0.0721750 * linear[2];
    const double z = 0.0193339 * linear[0] + 0.1191920 * linear[1] + 0.9503041 * linear[2];
    const auto f = [](double t) {
        constexpr double kDelta = 6.0 / 29;
        return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29;
    };
    const double fx = f(x / 0.95047), fy = f(y / 1.0), fz = f(z / 1.08883);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The colour's chroma C*ab and hue angle h_ab (CIE LCh, degrees 0 .. 360), and the hue angle
// of `two` less that of `one`, folded into -180 .. 180.
inline double Chroma(const sLab& lab) { return std::hypot(lab.fA, lab.fB); }
inline double HueAngle(const sLab& lab)
{
    const double h = std::atan2(lab.fB, lab.fA) * 180 / 3.14159265358979323846;
    return h < 0 ? h + 360 : h;
}
inline double HueTurn(const sLab& one, const sLab& two)
{
    const double d = HueAngle(two) - HueAngle(one);
    return d > 180 ? d - 360 : d < -180 ? d + 360 : d;
}

// CIE DE2000 (kL = kC = kH = 1).
inline double DeltaE2000(const sLab& one, const sLab& two)
{
    constexpr double kPi = 3.14159265358979323846;
    const auto radians = [&](double d) { return d * kPi / 180; };
    const auto degrees = [&](double r) { return r * 180 / kPi; };
    const double c1 = std::hypot(one.fA, one.fB), c2 = std::hypot(two.fA, two.fB);
    const double cMean = (c1 + c2) / 2;
    const double c7 = std::pow(cMean, 7);
    const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
    const double a1 = (1 + g) * one.fA, a2 = (1 + g) * two.fA;
    const double cp1 = std::hypot(a1, one.fB), cp2 = std::hypot(a2, two.fB);
    const auto hue = [&](double b, double a) {
        if (a == 0 && b == 0)
            return 0.0;
        const double h = degrees(std::atan2(b, a));
        return h < 0 ? h + 360 : h;
    };
    const double hp1 = hue(one.fB, a1), hp2 = hue(two.fB, a2);
    const double dL = two.fL - one.fL, dC = cp2 - cp1;
    double dh = 0;
    if (cp1 * cp2 != 0) {
        dh = hp2 - hp1;
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
    }
    const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(radians(dh / 2));
    const double lMean = (one.fL + two.fL) / 2, cpMean = (cp1 + cp2) / 2;
    double hMean = hp1 + hp2;
    if (cp1 * cp2 != 0) {
        if (std::abs(hp1 - hp2) <= 180)
            hMean = (hp1 + hp2) / 2;
        else
            hMean = hp1 + hp2 < 360 ? (hp1 + hp2 + 360) / 2 : (hp1 + hp2 - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos(radians(hMean - 30)) + 0.24 * std::cos(radians(2 * hMean)) +
                     0.32 * std::cos(radians(3 * hMean + 6)) - 0.20 * std::cos(radians(4 * hMean - 63));
    const double dTheta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
    const double cp7 = std::pow(cpMean, 7);
    const double rc = 2 * std::sqrt(cp7 / (cp7 + std::pow(25.0, 7)));
    const double l50 = (lMean - 50) * (lMean - 50);
    const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
    const double sc = 1 + 0.045 * cpMean;
    const double sh = 1 + 0.015 * cpMean * t;
    const double rt = -std::sin(radians(2 * dTheta)) * rc;
    return std::sqrt((dL / sl) * (dL / sl) + (dC / sc) * (dC / sc) + (dH / sh) * (dH / sh) +
                     rt * (dC / sc) * (dH / sh));
}

// A picture's own tone scale: the 8-bit level it gives each scene light, from its grey steps
// (scene light and green level, in rising light), interpolated in linear light with black at
// no light.
class CToneScale {
public:
    CToneScale(const std::vector<double>& lights, const std::vector<double>& levels)
    {
        fLights.push_back(0);
        fLinear.push_back(0);
        for (size_t i = 0; i < lights.size() && i < levels.size(); ++i) {
            fLights.push_back(lights[i]);
            fLinear.push_back(SrgbToLinear(levels[i] / 255));
        }
    }
    double Level(double light) const
    {
        size_t i = 1;
        while (i + 1 < fLights.size() && fLights[i] < light)
            ++i;
        const double t = (light - fLights[i - 1]) / (fLights[i] - fLights[i - 1]);
        return 255 * LinearToSrgb(fLinear[i - 1] + t * (fLinear[i] - fLinear[i - 1]));
    }

private:
    std::vector<double> fLights, fLinear;
};

}   // namespace PictureChecks
