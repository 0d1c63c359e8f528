#include "URgbHsl.h"

#include <algorithm>

namespace {
// Lightness this close to black or white carries no saturation worth measuring.
constexpr double kDarkest = 1.0 / 65535.0;
constexpr double kBrightest = 1.0 - 1.0 / 65535.0;

double Channel(double t, double p, double q)
{
    if (t < 0.0)
        t += 1.0;
    if (t > 1.0)
        t -= 1.0;
    const double d = (q - p) * 6.0;
    if (t < 1.0 / 6.0)
        return t * d + p;
    if (t < 0.5)
        return q;
    if (t < 2.0 / 3.0)
        return (2.0 / 3.0 - t) * d + p;
    return p;
}
}   // namespace

void RgbToHsl(float* hue, float* saturation, float* lightness, float red, float green, float blue)
{
    const double mn = std::min(std::min(red, green), blue);
    const double mx = std::max(std::max(red, green), blue);
    *lightness = float((mn + mx) * 0.5);
    const double l = *lightness;   // the stored single-precision value is what the rest uses
    const double delta = mx - mn;
    if (l < 0.5)
        *saturation = l > kDarkest ? float(delta * 0.5 / l) : 0.0f;
    else
        *saturation = l < kBrightest ? float(delta / (2.0 - 2.0 * l)) : 0.0f;

    if (mx == mn) {
        *hue = 0.0f;
    } else if (mx == red) {
        double h = double((green - blue) * 60.0f) / delta;
        if (green < blue)
            h += 360.0;
        *hue = float(h);
    } else if (mx == green) {
        *hue = float(double((blue - red) * 60.0f) / delta + 120.0);
    } else if (mx == blue) {
        *hue = float(double((red - green) * 60.0f) / delta + 240.0);
    }
}

void HslToRgb(float* red, float* green, float* blue, float hue, float saturation, float lightness)
{
    const double q = lightness < 0.5f ? (saturation + 1.0f) * lightness
                                      : (saturation + lightness) - saturation * lightness;
    const double p = double(lightness + lightness) - q;
    const double hd = hue / 360.0f;
    *red = float(Channel(hd + 1.0 / 3.0, p, q));
    *green = float(Channel(hd, p, q));
    *blue = float(Channel(hd - 1.0 / 3.0, p, q));
}
