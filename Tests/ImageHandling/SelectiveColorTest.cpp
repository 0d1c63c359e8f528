/*
 * Checks the selective colour table, which shifts hue, saturation and lightness by hue. A table is
 * filled with entries, a global saturation and a vibrance, then built into per-hue slots for a hue
 * offset, a saturation factor and a lightness change. Pixels of three 14-bit channels then run
 * through Apply. The tests look either at the slots directly or at the pixels, converted back to
 * HSL. The last test compares whole pixels with a separate Python calculation.
 */
#include "NumpyReference.h"
#include "UImageCorrection.h"
#include "URgbHsl.h"
#include "USelectiveColor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

namespace {
using tPixel = std::array<uint16_t, 3>;
constexpr int32_t kSteps = sSelectiveColorTable::kHueSteps;

tPixel ApplyOne(const sSelectiveColorTable& table, tPixel in)
{
    tPixel out{};
    table.Apply(out.data(), in.data(), 1);
    return out;
}

// Hue is in degrees, saturation and lightness run from 0 to 1. The cast truncates, 0.5 becoming
// 8191 rather than 8191.5, so a pixel only comes near the requested colour and tests on it need a
// tolerance.
tPixel FromHsl(float h, float s, float l)
{
    float r, g, b;
    HslToRgb(&r, &g, &b, h, s, l);
    return {uint16_t(r * 16383.0f), uint16_t(g * 16383.0f), uint16_t(b * 16383.0f)};
}

struct sHsl {
    float h, s, l;
};

// Divides by 16384 where FromHsl multiplies by 16383, so full white reads back slightly below 1.
// Expected values are therefore best taken from ToHsl of the input pixel, not from the numbers
// given to FromHsl.
sHsl ToHsl(tPixel p)
{
    sHsl v{};
    RgbToHsl(&v.h, &v.s, &v.l, p[0] / 16384.0f, p[1] / 16384.0f, p[2] / 16384.0f);
    return v;
}

// Rounds to the nearest slot; the modulo folds a hue that rounds up to a full turn back to slot 0.
// Callers pass hues from 0 to 350.
size_t IndexOf(double hue)
{
    return size_t(std::lround(hue * kSteps / 360.0)) % kSteps;
}

// Entry values are, in order: source hue, lightness and saturation, destination hue, lightness and
// saturation, then the width in degrees to each side. Build comes last because it spreads the
// entries already stored in the table.
std::unique_ptr<sSelectiveColorTable> TableWith(std::vector<sSelectiveColorEntry> entries, float saturation = 1.0f,
                                                float vibrance = 0.0f)
{
    auto table = std::make_unique<sSelectiveColorTable>();
    table->fEntries = std::move(entries);
    table->fSaturation = saturation;
    table->fVibrance = vibrance;
    table->Build();
    return table;
}
}   // namespace

TEST(SelectiveColor, ALineCorrectionGetsATableOnlyWhenThereIsWork)
{
    struct sCase {
        bool fApplyCC;
        int32_t fEntries, fSaturation, fVibrancy;
        bool fTable;
    };
    // Each kind of work is tried alone and must be enough to get a table. The last case has all
    // three kinds but the correction is switched off, which wins.
    const sCase kCases[] = {
        {true, 0, 0, 0, false}, {true, 1, 0, 0, true},  {true, 0, -30, 0, true},
        {true, 0, 0, 25, true}, {false, 2, 40, 25, false},
    };
    for (const sCase& c : kCases) {
        CImageCorrection correction;
        correction.SetApplyCC(c.fApplyCC);
        correction.SetSaturation(int16_t(c.fSaturation));
        correction.SetVibrancy(c.fVibrancy);
        for (int32_t i = 0; i < c.fEntries; ++i)
            correction.GetSelectiveColors().push_back({30.0 * i, 50.0, 40, 60, 60, 20, 30});
        const std::unique_ptr<sSelectiveColorTable> table = NewSelectiveColorTable(correction);
        ASSERT_EQ(table != nullptr, c.fTable) << c.fApplyCC << " " << c.fEntries << " " << c.fSaturation;
        if (!table)
            continue;
        // Settings are percentages: saturation is an offset from 100, so -30 gives 0.7, while
        // vibrancy 25 gives 0.25.
        EXPECT_FLOAT_EQ(table->fSaturation, (c.fSaturation + 100) / 100.0f);
        EXPECT_FLOAT_EQ(table->fVibrance, c.fVibrancy / 100.0f);
        EXPECT_EQ(table->fEntries.size(), size_t(c.fEntries));
        // The first entry sits at hue 0 with a destination saturation of 20, so this slot stays 0
        // unless the entries were spread.
        if (c.fEntries) {
            EXPECT_NE(table->fLightness[IndexOf(0)], 0.0f);   // built
        }
    }
    // A fresh or reset table is neutral.
    sSelectiveColorTable table;
    table.fEntries.push_back({});
    table.fSaturation = 2.0f;
    table.Reset();
    EXPECT_TRUE(table.fEntries.empty());
    EXPECT_EQ(table.fSaturation, 1.0f);
    EXPECT_EQ(table.fFactor.size(), size_t(kSteps));
    EXPECT_EQ(table.fFactor[123], 1.0f);
}

TEST(SelectiveColor, GlobalSaturationScalesEveryColour)
{
    const tPixel pixels[] = {FromHsl(200, 0.3f, 0.5f), FromHsl(20, 0.7f, 0.4f), FromHsl(300, 0.1f, 0.8f)};
    const auto grey = TableWith({}, 0.0f);   // Saturation -100
    for (const tPixel& p : pixels) {
        const tPixel out = ApplyOne(*grey, p);
        EXPECT_EQ(out[0], out[1]);
        EXPECT_EQ(out[1], out[2]);
        EXPECT_NEAR(ToHsl(out).l, ToHsl(p).l, 1e-3);
    }
    const auto doubled = TableWith({}, 2.0f);   // Saturation +100
    for (const tPixel& p : pixels) {
        const sHsl in = ToHsl(p), out = ToHsl(ApplyOne(*doubled, p));
        // Saturation is capped at 1: the pixel with 0.3 doubles to about 0.6, but the one with 0.7
        // would reach 1.4 and stops at 1.
        EXPECT_NEAR(out.s, std::min(2.0f * in.s, 1.0f), 2e-3) << in.s;
        EXPECT_NEAR(out.h, in.h, 0.1);
    }
}

TEST(SelectiveColor, EntriesSpreadAroundTheHueCircle)
{
    // No width, no change.
    const auto none = TableWith({{120.0, 50.0, 50, 150, 80, 40, 0}});
    for (int32_t i = 0; i < kSteps; i += 97) {
        ASSERT_EQ(none->fHue[size_t(i)], 0.0f);
        ASSERT_EQ(none->fFactor[size_t(i)], 1.0f);
        ASSERT_EQ(none->fLightness[size_t(i)], 0.0f);
    }
    // Around 350 degrees by 20: reaches past 0 and back to 330, not to 30.
    const auto wrapped = TableWith({{350.0, 50.0, 50, 10, 50, 0, 20}});
    // The plain difference 10 - 350 is -340; a full turn is added to give the short way, +20.
    EXPECT_EQ(wrapped->fHue[IndexOf(350)], 20.0f);
    EXPECT_GT(wrapped->fHue[IndexOf(5)], 0.0f);
    EXPECT_GT(wrapped->fHue[IndexOf(335)], 0.0f);
    EXPECT_EQ(wrapped->fHue[IndexOf(30)], 0.0f);
    EXPECT_EQ(wrapped->fHue[IndexOf(325)], 0.0f);
    const tPixel justAbove0 = FromHsl(4, 0.6f, 0.5f);
    // Hue 4 lies 14 of 20 degrees from the centre, so m = 0.7 and the weight 1 - (3 - 2m)m² is
    // about 0.22. The shift is then about 4.3 degrees, which lands near 8.3.
    EXPECT_GT(ToHsl(ApplyOne(*wrapped, justAbove0)).h, 4.5f);

    // The shorter way round: 270 degrees ahead is 90 back, and the other way.
    EXPECT_EQ(TableWith({{10.0, 50.0, 50, 280, 50, 0, 30}})->fHue[IndexOf(10)], -90.0f);
    EXPECT_EQ(TableWith({{280.0, 50.0, 50, 10, 50, 0, 30}})->fHue[IndexOf(280)], 90.0f);
    const tPixel red = FromHsl(10, 0.8f, 0.5f);
    // The shift of -90 takes hue 10 to -80, which has to be wrapped to 280 when the pixel is
    // converted.
    EXPECT_NEAR(ToHsl(ApplyOne(*TableWith({{10.0, 50.0, 50, 280, 50, 0, 30}}), red)).h, 280.0f, 0.2);

    // Each centre takes exactly its value; a later entry spreads over what the earlier left.
    // The centres lie half a width apart, where the fall-off weight is one half.
    const auto two = TableWith({{100.0, 50.0, 50, 100, 50, 50, 40}, {120.0, 50.0, 50, 120, 50, 20, 40}});
    // The first entry leaves 25 here, half of its 50. The second adds its full difference of -5 at
    // its own centre, giving 20, and half of that at 100 degrees, giving 47.5.
    EXPECT_EQ(two->fLightness[IndexOf(120)], 20.0f);
    EXPECT_NEAR(two->fLightness[IndexOf(100)], 50.0f + 0.5f * (20.0f - 25.0f), 1e-3);
    // The saturation factor is destination over source lightness.
    EXPECT_FLOAT_EQ(TableWith({{200.0, 40.0, 50, 200, 60, 0, 20}})->fFactor[IndexOf(200)], 1.5f);
}

// The lightness change is weighted by the pixel's own saturation, which is 0 for a grey, so even a
// strong entry has no effect on it.
TEST(SelectiveColor, GreysKeepTheirLightness)
{
    const auto neutral = TableWith({});
    const auto lighter = TableWith({{0.0, 50.0, 50, 0, 50, 80, 40}}, 1.5f, 0.5f);
    for (uint16_t v : {0, 1, 8000, 16382, 16383}) {
        const tPixel grey = {v, v, v};
        // Compared with the neutral table, not with the input, because the trip through HSL can
        // itself lower a value by one.
        EXPECT_EQ(ApplyOne(*lighter, grey), ApplyOne(*neutral, grey)) << v;
    }
    const tPixel red = FromHsl(0, 0.5f, 0.4f);
    // The entry's 80 is weighted by saturation 0.5, so lightness is multiplied by 1.4 and goes
    // from 0.4 to about 0.56.
    EXPECT_GT(ToHsl(ApplyOne(*lighter, red)).l, ToHsl(ApplyOne(*neutral, red)).l + 0.1f);
}

TEST(SelectiveColor, VibranceLiftsMiddleSaturationsMost)
{
    const auto neutral = TableWith({});
    const auto vibrant = TableWith({}, 1.0f, 1.0f);
    struct sCase {
        float fSaturation, fLift;
    };
    // Lift = a quarter of the smooth bump: 0 up to 0.1, a quarter at 0.3, 0 again from 0.6.
    const sCase kCases[] = {{0.05f, 0.0f}, {0.2f, 0.125f}, {0.3f, 0.25f}, {0.45f, 0.125f}, {0.7f, 0.0f}};
    for (const sCase& c : kCases) {
        const tPixel p = FromHsl(200, c.fSaturation, 0.5f);
        // Taking the difference to a neutral table cancels the truncation in FromHsl and the
        // conversion losses, leaving just the lift.
        const float lift = ToHsl(ApplyOne(*vibrant, p)).s - ToHsl(ApplyOne(*neutral, p)).s;
        EXPECT_NEAR(lift, c.fLift, 0.01) << c.fSaturation;
    }
}

TEST(SelectiveColor, DamagedEntriesNeverSpoilPixels)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Source lightness 0: no factor, but hue and lightness still spread.
    const auto dark = TableWith({{60.0, 0.0, 50, 90, 50, 30, 20}});
    for (int32_t i = 0; i < kSteps; i += 31)
        ASSERT_EQ(dark->fFactor[size_t(i)], 1.0f) << i;
    EXPECT_EQ(dark->fHue[IndexOf(60)], 30.0f);
    EXPECT_EQ(dark->fLightness[IndexOf(60)], 30.0f);
    // A value that is not a number: the entry is skipped whole.
    for (float bad : {nan, inf}) {
        // Only the destination hue is bad; the 30 meant for lightness is valid, so a zero there
        // shows that the whole entry was dropped.
        const auto skipped = TableWith({{60.0, 50.0, 50, bad, 50, 30, 20}, {200.0, 50.0, 50, 210, 50, 0, 20}});
        EXPECT_EQ(skipped->fLightness[IndexOf(60)], 0.0f);
        EXPECT_EQ(skipped->fHue[IndexOf(60)], 0.0f);
        EXPECT_EQ(skipped->fHue[IndexOf(200)], 10.0f);   // the good entry still counts
    }
    // Extreme but finite values, hues outside the circle and widths past a whole turn.
    const auto extreme = TableWith({{-400.0, 1e-30, 50, 3e38f, 3e38f, 3e38f, 1e9f},
                                    {720.0, -50.0, 50, -3e38f, 50, -3e38f, 400},
                                    {100.0, 50.0, 50, 1e6f, 1e-30f, 1e30f, 60}},
                                   3e4f, 1e30f);
    // A fixed seed keeps the pixels the same on each run.
    std::mt19937 random(47);
    std::vector<uint16_t> line(3 * 4096);
    for (uint16_t& v : line)
        v = uint16_t(random() % 16384);
    // Black and white are placed by hand, as random values would rarely hit both ends of the
    // range.
    line[0] = line[1] = line[2] = 0;
    line[3] = line[4] = line[5] = 16383;
    // Input and output are the same buffer, so this also covers Apply working in place.
    extreme->Apply(line.data(), line.data(), 4096);
    for (size_t i = 0; i < line.size(); ++i)
        ASSERT_LE(line[i], 16383) << i;
}

TEST(SelectiveColor, MatchesAnIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const float saturation = 1.15f, vibrance = 0.4f;
    // The first and third entries overlap between 350 and 10 degrees, so their order matters, and
    // the third crosses 0, turning -320 into +40.
    const std::vector<sSelectiveColorEntry> entries = {
        {30.0, 50.0, 40, 50, 60, 20, 40}, {200.0, 40.0, 30, 170, 30, -30, 60}, {340.0, 50.0, 50, 20, 50, 10, 30}};
    const auto table = TableWith(entries, saturation, vibrance);

    constexpr int32_t kPixels = 3000;
    std::mt19937 random(4712);
    std::vector<uint16_t> pixels(3 * kPixels);
    for (uint16_t& v : pixels)
        v = uint16_t(random() % 16384);
    // A separate output buffer keeps the input pixels intact, as they are handed to the model
    // afterwards.
    std::vector<uint16_t> ours(pixels.size());
    table->Apply(ours.data(), pixels.data(), kPixels);

    // One flat list: three leading values, seven per entry, then the pixels. The script finds the
    // pixels at 3 + 7 * count, here 24, so both sides must change together.
    std::vector<double> data = {saturation, vibrance, double(entries.size())};
    for (const sSelectiveColorEntry& e : entries)
        data.insert(data.end(), {e.SrcH, e.SrcL, e.SrcS, e.DstH, e.DstL, e.DstS, e.Angle});
    data.insert(data.end(), pixels.begin(), pixels.end());
    // The model works in double precision. A pixel whose hue falls within 0.05 of the midpoint
    // between two slots is returned as -1, because rounding differences could pick either
    // neighbour there. Note that colorsys orders its values hue, lightness, saturation.
    const char* script = R"(
import colorsys, math
n = 65536
def rnd(v): return math.copysign(math.floor(abs(v) + 0.5), v)
def clamp(v): return min(max(v, 0.0), 1.0)
sat, vib, count = data[0], data[1], int(data[2])
entries = [data[3 + 7 * i: 10 + 7 * i] for i in range(count)]
pix = data[3 + 7 * count:].astype(int)
fac, hue, lig = [1.0] * n, [0.0] * n, [0.0] * n
def spread(t, src, angle, c):
    h = int(rnd(n * angle / 360))
    if h <= 0: return
    centre = int(rnd(src * n / 360))
    t0 = t[centre % n]
    for k in range(-h, h):
        m = abs(k) / h
        t[(n + k + centre) % n] += (1 - (3 - 2 * m) * m * m) * (c - t0)
for sh, sl, ss, dh, dl, ds, angle in entries:
    d = dh - sh
    if d > 180: d -= 360
    elif d < -180: d += 360
    spread(hue, sh, angle, d)
    spread(fac, sh, angle, dl / sl)
    spread(lig, sh, angle, ds)
boost = [0.0] * 16384
for i in range(1638, 4916):
    t = (i - 1638.4) / 3276.8
    boost[i] = (3 - 2 * t) * t * t
for i in range(4915, 9831):
    u = 1 - (i - 4915.2) / 4915.2
    boost[i] = (3 - 2 * u) * u * u
res = []
for p in range(len(pix) // 3):
    r, g, b = pix[3 * p: 3 * p + 3] / 16384.0
    h, l, s = colorsys.rgb_to_hls(r, g, b)
    H = h * 360
    x = H * n / 360
    if abs(x - math.floor(x) - 0.5) < 0.05:
        res += [-1, -1, -1]
        continue
    e = min(int(rnd(x)), n - 1)
    H2 = H + hue[e]
    if H2 >= 360: H2 -= 360
    elif H2 < 0: H2 += 360
    s1 = clamp(fac[e] * s * sat)
    s2 = clamp(boost[int(s1 * 16383)] * vib * 0.25 + s1)
    l2 = clamp((lig[e] / 100 * s + 1) * l)
    res += [math.trunc(v * 16383) for v in colorsys.hls_to_rgb(H2 / 360, l2, s2)]
out(np.array(res, dtype=float))
)";
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(script, data, model));
    // Equal sizes make the shared index in the loop below valid.
    ASSERT_EQ(model.size(), ours.size());
    int32_t compared = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (model[i] < 0)
            continue;
        ++compared;
        // Both sides truncate to integers, so a tiny difference near a whole number can show up as
        // one step.
        ASSERT_NEAR(ours[i], model[i], 1.0) << "pixel " << i / 3 << " channel " << i % 3;
    }
    // About a tenth of the pixels should be left out by the midpoint rule. Requiring more than
    // 7200 of the 9000 values stops the test from passing with hardly anything compared.
    EXPECT_GT(compared, int32_t(ours.size()) * 8 / 10);
}
