#include "USelectiveColor.h"

#include "UDebugManager.h"
#include "URgbHsl.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int32_t kSteps = sSelectiveColorTable::kHueSteps;
constexpr int32_t kBoostSize = 16384;

// Limits to lo..hi; a value that is not a number becomes lo.
float Clamp(float v, float lo, float hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

// Nearest integer, halves away from zero.
int64_t RoundHalfAway(double v)
{
    return int64_t(std::round(v));
}

// The same for v >= 0, without a library call in the per-pixel loop.
int64_t RoundHalfUp(double v)
{
    const int64_t whole = int64_t(v);
    return whole + (v - double(whole) >= 0.5 ? 1 : 0);
}

// The vibrance boost by saturation (in 1/16383): a smooth bump rising from 0.1 to its top at
// 0.3 and falling back to 0 at 0.6.
struct sBoostTable {
    float fBoost[kBoostSize] = {};
    sBoostTable()
    {
        for (int32_t i = 1638; i <= 4915; ++i) {
            const float t = (float(i) - 1638.4f) / 3276.8f;
            fBoost[i] = (3.0f - 2.0f * t) * t * t;
        }
        for (int32_t i = 4915; i <= 9830; ++i) {
            const float u = 1.0f - (float(i) - 4915.2f) / 4915.2f;
            fBoost[i] = (3.0f - 2.0f * u) * u * u;
        }
    }
};

const sBoostTable& Boost()
{
    static const sBoostTable table;   // the same for every line, so it is made once
    return table;
}

// Adds value c at `hue` degrees to the table, falling off smoothly to nothing `angle` degrees
// to either side; the centre takes exactly c. Wraps around the circle.
void Spread(std::vector<float>& table, float hue, float angle, float c)
{
    // An angle past a whole turn would only add the spread onto itself again.
    const double width = std::min(double(angle), 360.0);
    const int64_t h = RoundHalfAway(double(kSteps) * width / 360.0);
    if (h <= 0)
        return;
    const int64_t centre = RoundHalfAway(std::fmod(double(hue), 360.0) * kSteps / 360.0);
    const auto wrap = [](int64_t i) { return size_t(((i % kSteps) + kSteps) % kSteps); };
    const float t0 = table[wrap(centre)];
    for (int64_t k = -h; k < h; ++k) {
        const float m = float(k < 0 ? -k : k) / float(h);
        const float weight = 1.0f - (3.0f - 2.0f * m) * m * m;
        table[wrap(centre + k)] += weight * (c - t0);
    }
}

bool IsFinite(const sSelectiveColorEntry& e)
{
    for (float v : {e.SrcH, e.SrcL, e.SrcS, e.DstH, e.DstL, e.DstS, e.Angle})
        if (!std::isfinite(v))
            return false;
    return true;
}
}   // namespace

sSelectiveColorTable::sSelectiveColorTable()
{
    Reset();
}

sSelectiveColorTable::~sSelectiveColorTable() = default;

void sSelectiveColorTable::Reset()
{
    fFactor.assign(kSteps, 1.0f);
    fHue.assign(kSteps, 0.0f);
    fLightness.assign(kSteps, 0.0f);
    fVibrance = 0.0f;
    fSaturation = 1.0f;
    fEntries.clear();
}

void sSelectiveColorTable::Build()
{
    fFactor.assign(kSteps, 1.0f);
    fHue.assign(kSteps, 0.0f);
    fLightness.assign(kSteps, 0.0f);
    for (size_t i = 0; i < fEntries.size(); ++i) {
        const sSelectiveColorEntry& e = fEntries[i];
        if (!IsFinite(e)) {
            DebugMessage("Selective colour entry %u holds a value that is not a number; skipped", unsigned(i));
            continue;
        }
        float d = e.DstH - e.SrcH;
        if (d > 180.0f)
            d -= 360.0f;
        else if (d < -180.0f)
            d += 360.0f;
        Spread(fHue, e.SrcH, e.Angle, d);
        const float factor = e.DstL / e.SrcL;
        if (std::isfinite(factor))
            Spread(fFactor, e.SrcH, e.Angle, factor);
        else
            DebugMessage("Selective colour entry %u has source lightness %g; its saturation factor is left out",
                         unsigned(i), double(e.SrcL));
        Spread(fLightness, e.SrcH, e.Angle, e.DstS);
    }
}

void sSelectiveColorTable::Apply(uint16_t* destination, const uint16_t* source, int32_t width) const
{
    const float* boost = Boost().fBoost;
    for (int32_t x = 0; x < width; ++x, source += 3, destination += 3) {
        float h = 0.0f, s, l;
        RgbToHsl(&h, &s, &l, float(source[0]) / 16384.0f, float(source[1]) / 16384.0f, float(source[2]) / 16384.0f);
        const size_t e = size_t(std::min<int64_t>(RoundHalfUp(double(h) * kSteps / 360.0), kSteps - 1));
        float hue = h + fHue[e];
        if (hue >= 360.0f)
            hue -= 360.0f;
        else if (hue < 0.0f)
            hue += 360.0f;
        if (!(hue >= 0.0f && hue < 360.0f))   // only tables built from extreme entries get here
            hue = std::isfinite(hue) ? hue - 360.0f * std::floor(hue / 360.0f) : h;
        const float s1 = Clamp(fFactor[e] * s * fSaturation, 0.0f, 1.0f);
        const float s2 = Clamp(boost[int32_t(s1 * 16383.0f)] * fVibrance * 0.25f + s1, 0.0f, 1.0f);
        const float l2 = Clamp((fLightness[e] / 100.0f * s + 1.0f) * l, 0.0f, 1.0f);
        float rgb[3];
        HslToRgb(&rgb[0], &rgb[1], &rgb[2], hue, s2, l2);
        for (int32_t c = 0; c < 3; ++c)
            destination[c] = uint16_t(Clamp(rgb[c] * 16383.0f, 0.0f, 16383.0f));
    }
}

std::unique_ptr<sSelectiveColorTable> NewSelectiveColorTable(const CImageCorrection& correction)
{
    if (!correction.GetApplyCC())
        return nullptr;
    const std::vector<sSelectiveColorEntry>& entries = correction.GetSelectiveColors();
    if (entries.empty() && correction.GetSaturation() == 0 && correction.GetVibrancy() == 0)
        return nullptr;
    auto table = std::make_unique<sSelectiveColorTable>();
    table->fSaturation = float(correction.GetSaturation() + 100) / 100.0f;
    table->fVibrance = float(correction.GetVibrancy()) / 100.0f;
    table->fEntries = entries;
    table->Build();
    return table;
}
