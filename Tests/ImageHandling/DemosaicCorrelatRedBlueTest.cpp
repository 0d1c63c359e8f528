// The correlation demosaic at red and blue sites: the correlation fallback against the numpy
// model, the green of a site and its moire guidance, the third colour, and both passes over whole
// mosaics at the four rotations.
#include "DemosaicCorrelatTestSupport.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UDemosaicCorrelat.h"
#include "UGenImage.h"
#include "UGridMap.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_COUNT_ALLOCATIONS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#ifndef ZR_CORRELAT_MODEL
#define ZR_CORRELAT_MODEL ""
#endif

namespace {
std::string ModelScript(const std::string& body)
{
    return std::string("exec(open('") + ZR_CORRELAT_MODEL + "').read())\n" + body;
}

// An 11 x 11 mosaic with an 11 x 11 RGB image over it at 0 degrees; the site is (5, 5), red.
struct sSite {
    sCorrelatSetup fSetup;
    std::unique_ptr<CDemosaicCorrelat> fDemosaic;
    explicit sSite(const std::function<double(int32_t, int32_t)>& mosaic,
                   const std::function<double(int32_t, int32_t)>& rgbGreen = nullptr)
    {
        sCorrelatSetup& s = fSetup;
        s.fBayerWidth = s.fBayerHeight = s.fWidth = s.fHeight = 11;
        s.fXOffset = s.fYOffset = 0;
        s.fMosaic.assign(121, 0);
        for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 11; ++x)
                s.At(y, x) = uint16_t(std::clamp(mosaic(y - 5, x - 5), 0.0, 65535.0));
        fDemosaic = s.Make(0, 0);
        for (int32_t y = 0; rgbGreen && y < 11; ++y)
            for (int32_t x = 0; x < 11; ++x)
                s.fRgb[(size_t(y) * 11 + x) * 3 + 1] = uint16_t(std::clamp(rgbGreen(y - 5, x - 5), 0.0, 65535.0));
    }
    const uint16_t* Sample() const { return &fSetup.fMosaic[60]; }
    uint16_t* Pixel() { return &fSetup.fRgb[60 * 3]; }
};

// A result as the demosaic stores it.
int32_t Stored(double v)
{
    return !(v > 0) ? 0 : v > 65535 ? 65535 : int32_t(v);
}

bool IsGreen(int32_t y, int32_t x)
{
    return ((y + x) & 1) != 0;
}

// Reds and blues of 2000, greens of `green`, and one red of the ring two steps up and right at
// `line`: a thin bright line crossing the ring's corner.
std::function<double(int32_t, int32_t)> ThinLineOver(double green, double line)
{
    return [=](int32_t y, int32_t x) { return IsGreen(y, x) ? green : y == -2 && x == 2 ? line : 2000.0; };
}

class CStopQueues : public CTaskQueues {
public:
    explicit CStopQueues(int32_t stopAt) : CTaskQueues(nullptr), fStopAt(stopAt) { SetTotal(1000); }
    bool IsAborted() override
    {
        ++fAsked;
        return fAsked >= fStopAt;
    }
    void PostProgress(uint32_t packed) override
    {
        ++fPosted;
        CTaskQueues::PostProgress(packed);
    }
    int32_t fStopAt;
    int32_t fAsked = 0, fPosted = 0;
};

// A blue site of a red cup's side beside its white rim (three of its ring on the white, on the
// right), as a photograph shows it.
constexpr double kBesideRim[5][5] = {{126, 462, 150, 344, 1393},
                                     {434, 4349, 492, 3417, 2128},
                                     {130, 447, 171, 266, 1798},
                                     {476, 4304, 544, 3331, 2572},
                                     {130, 457, 175, 336, 2159}};

}   // namespace

// The fallback's figures and decision against the model on seeded 5 x 5 neighbourhoods.
TEST(DemosaicCorrelatFallback, MatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(31);
    const int32_t seeded = 500;
    // Then thin bright lines through the site (a white line over a red, steep or flat, and over a
    // grey where the rule stays out), each with and without matched levels.
    // And the cup's side beside its rim, turned four ways.
    const int32_t count = seeded + 12;
    std::vector<double> data, ours;
    int32_t ratioAnswers = 0;
    for (int32_t i = 0; i < count; ++i) {
        // flat, edge, spot, ridge, zeros; a thin bright line; beside a rim
        const int32_t kind = i < seeded ? i % 5 : i < seeded + 8 ? 5 : 6;
        const double level[3] = {200.0 + random() % 4000, 200.0 + random() % 4000, 200.0 + random() % 4000};
        const int32_t noise = kind == 0 ? 4 : 150;
        const int32_t orientation = int32_t(random() % 4);
        sSite site([&](int32_t y, int32_t x) {
            const int32_t colour = (y & 1) + (x & 1);
            double v = level[colour] + double(random() % noise);
            const int32_t along = orientation == 0 ? x : orientation == 1 ? y : orientation == 2 ? x + y : x - y;
            if (kind == 1 && along > 0)
                v *= 2.5;
            if (kind == 2 && y == 0 && x == 0)
                v = orientation < 2 ? v * 0.1 : v * 6;
            if (kind == 3 && along == 0)
                v += orientation < 2 ? 3000 : -0.7 * v;
            if (kind == 4 && random() % 3 == 0)
                v = 0;
            if (kind == 5) {
                // A white line one column across per two rows (or turned), over a red ground (a
                // blue site: blue 60, green 500, red 4000) or a grey, bright at its middle and
                // dimmer at its borders.
                const int32_t j = i - seeded;
                const int32_t across = j & 1 ? y : x, along = j & 1 ? x : y;
                const double ground[3] = {j & 4 ? 500.0 : 60.0, 500.0, j & 4 ? 500.0 : 4000.0};
                const double off = std::fabs(across - 0.5 * along);
                v = ground[colour] + (off < 0.6 ? 4000.0 : off < 1.1 ? 1500.0 : 0.0);
            }
            if (kind == 6) {
                const int32_t turns = i - seeded - 8, a = std::clamp(y, -2, 2), b = std::clamp(x, -2, 2);
                const int32_t ty = turns == 0 ? a : turns == 1 ? b : turns == 2 ? -a : -b;
                const int32_t tx = turns == 0 ? b : turns == 1 ? -a : turns == 2 ? -b : a;
                v = kBesideRim[ty + 2][tx + 2];
            }
            return v;
        });
        const uint16_t* s = site.Sample();
        const double m4 = (double(s[-11]) + s[11] + s[-1] + s[1]) / 4;
        const bool matched = kind == 5 ? (i - seeded) % 4 < 2 : kind == 6 || random() % 4 != 0;
        const double moire = kind >= 5 ? 0.0 : random() % 3 == 0 ? 0.5 + 0.001 * (random() % 1000) : 0;
        uint8_t codes[2] = {0, 0};
        sFallbackFigures f;
        const double green = site.fDemosaic->GreenCorrelationFallback(s, m4, matched, moire, codes, codes + 1, &f);
        ratioAnswers += f.fRatio;
        EXPECT_EQ(codes[0], codes[1]);
        for (int32_t y = -2; y <= 2; ++y)
            for (int32_t x = -2; x <= 2; ++x)
                data.push_back(s[y * 11 + x]);
        data.insert(data.end(), {double(matched), moire});
        ours.insert(ours.end(), {f.fRho, f.fLow, f.fHigh, f.fTrimmedMeanY, f.fTrimmedDevY, f.fTrimmedMeanX,
                                 f.fTrimmedDevX, double(f.fZeros), double(f.fRatio), green, double(codes[0])});
    }
    EXPECT_GT(ratioAnswers, seeded / 5);
    EXPECT_LT(ratioAnswers, seeded * 4 / 5);
    const sSite plain([](int32_t, int32_t) { return 1.0; });
    const CDemosaicCorrelat& d = *plain.fDemosaic;
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("for i in range(" + std::to_string(count) +
                                     "):\n"
                                     "    b = data[27 * i:27 * (i + 1)]\n"
                                     "    out(fallback(b[:25].reshape(5, 5), b[25] > 0, b[26], " +
                                     std::to_string(d.fPassParams[42]) + ", " + std::to_string(d.fPassParams[43]) +
                                     ", " + std::to_string(d.fPassParams[45]) + "))\n"),
                         data, model));
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        const size_t entry = i % 11;
        SCOPED_TRACE(testing::Message() << "neighbourhood " << i / 11 << " entry " << entry);
        EXPECT_NEAR(ours[i], model[i], 1e-9 * std::max(1.0, std::fabs(model[i])));
        if (entry == 9)
            EXPECT_EQ(Stored(ours[i]), Stored(model[i]));
    }
}

TEST(DemosaicCorrelatFallback, Cases)
{
    CInstalledDebugManager<> debug;
    const auto uniform = [](int32_t, int32_t) { return 1000.0; };
    const struct {
        const char* fWhat;
        std::function<double(int32_t, int32_t)> fMosaic;
        double fMoire;
        double fGreen;
        int32_t fCode;
    } cases[] = {
        {"uniform", uniform, 0, 1000, 33},
        {"uniform with a moire ratio", uniform, 0.9, 900, 33},
        {"dark spot", [](int32_t y, int32_t x) { return y == 0 && x == 0 ? 100.0 : 1000.0; }, 0, 1000, 32},
        {"dark rings",
         [](int32_t y, int32_t x) { return (y & 1) + (x & 1) == 0 ? (y == 0 && x == 0 ? 9.0 : 3.0) : 40.0; }, 0, 9, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSite site(c.fMosaic);
        uint8_t codes[2] = {0, 0};
        sFallbackFigures f;
        const double green =
            site.fDemosaic->GreenCorrelationFallback(site.Sample(), 1000, true, c.fMoire, codes, codes + 1, &f);
        if (c.fCode == 32)
            EXPECT_LT(site.Sample()[0], f.fLow);
        EXPECT_DOUBLE_EQ(green, c.fGreen);
        EXPECT_EQ(codes[0], c.fCode);
        EXPECT_EQ(codes[1], c.fCode);
    }
    // The uniform neighbourhood's figures: rho 1, L 480, H 101000; and no ratio answer unless
    // every level matching succeeded.
    sSite site(uniform);
    uint8_t codes[2];
    sFallbackFigures f;
    site.fDemosaic->GreenCorrelationFallback(site.Sample(), 1000, true, 0, codes, codes + 1, &f);
    EXPECT_EQ(f.fRho, 1.0);
    EXPECT_DOUBLE_EQ(f.fLow, 480);
    EXPECT_DOUBLE_EQ(f.fHigh, 101000);
    EXPECT_EQ(site.fDemosaic->GreenCorrelationFallback(site.Sample(), 995, false, 0, codes, codes + 1), 995);
    EXPECT_EQ(codes[0], 32);
    // A red site of a saturated red (red 6000, green 300, blue 60) beside an edge to white (12000)
    // one column to its left: the green there is white, and the plain mean of the four greens
    // (3225) or the rings' ratio took it in (4473, a green fifteen times the red side's, and the
    // reds at the green sites around came out dark: a black stair-step along the edge). The
    // greens on the site's side of the edge stand for the mean.
    sSite edge([](int32_t y, int32_t x) {
        if (x <= -1)
            return 12000.0;
        return (y & 1) == 0 && (x & 1) == 0 ? 6000.0 : (y & 1) == 1 && (x & 1) == 1 ? 60.0 : 300.0;
    });
    EXPECT_NEAR(edge.fDemosaic->GreenCorrelationFallback(edge.Sample(), 3225, true, 0, codes, codes + 1), 332.24, 0.01);
    EXPECT_EQ(codes[0], 33);
    // A saturated red site (4771) on the dark side of a cup's white rim, as a photograph shows it:
    // two of its ring (10025, 12120) and one green beyond (2828, 9790) lie on the white. The ring's
    // ratio multiplied into the red gave a green of 2249, three times its four greens (346 to 738),
    // and the red printed as a pink pixel beside the rim. The ratio answer keeps to the second
    // brightest of the four greens, one of which may lie across the edge.
    const double rim[5][5] = {{5140, 1100, 4794, 648, 4324},
                              {814, 180, 658, 132, 2742},
                              {5281, 582, 4771, 738, 10025},
                              {512, 156, 346, 2828, 9790},
                              {4547, 418, 4987, 8128, 12120}};
    sSite beside([&](int32_t y, int32_t x) { return rim[std::clamp(y, -2, 2) + 2][std::clamp(x, -2, 2) + 2]; });
    EXPECT_DOUBLE_EQ(beside.fDemosaic->GreenCorrelationFallback(beside.Sample(), 581, true, 0, codes, codes + 1), 658);
    EXPECT_EQ(codes[0], 33);
    // A thin dark stem along the diagonal through the site (a fifth of the ground on it, the greens
    // beside it at 0.8) meets none of the four greens. Over an orange ground (red 6000, green 3000,
    // blue 600) the line's green is the ring's ratio (2700 / 4800) times the own sample, 675 where
    // the scene has 600; the greens' level (2400) printed the stem as a stair-step with the colours
    // worked out from it. Over a deep red ground (red 12000, green 4000, blue 400) the greens beside
    // the stem lie nearer the own sample than the ring's ratio does, and the rule "whichever ratio
    // lies nearer 1" took them (3200); the line's green is the ring's ratio there too (900, scene
    // 800). Over a grey ground the ring's ratio is no line's colour (a dark gap between crossing
    // white fibres), and the greens' level stands. Over a red that clips beside the stem (red
    // 112000 at full scale, green 42560: on the stem red 22400, green 8512) the clipped ring looked
    // nearly grey and the greens' level (34048) stood; the clipped ring counts as coloured, and its
    // ratio, a bound of the red's, gives 15671.
    // A blue site on a saucer's thin white rim over its red, as a photograph shows it: the line runs
    // steeply through the site (2432, its ring at most 795) and the greens above and below (2424,
    // 2722), and misses the greens beside it (314, 1918). The ring's ratio is the red's, and the
    // four greens' mean (1844, where the scene has 3788) left the line half as bright in green: an
    // orange and pink zipper along it. The line's ratio, the axis greens against the blue between
    // the site and the ring's samples on the line, gives 4142.
    const double whiteLine[5][5] = {{81, 2746, 795, 166, 28},
                                    {104, 4532, 2424, 3574, 126},
                                    {34, 314, 2432, 1918, 69},
                                    {186, 2028, 2722, 7533, 772},
                                    {43, 132, 384, 5356, 645}};
    const auto lineAt = [&](int32_t y, int32_t x) { return whiteLine[std::clamp(y, -2, 2) + 2][std::clamp(x, -2, 2) + 2]; };
    sSite onLine(lineAt);
    EXPECT_NEAR(onLine.fDemosaic->GreenCorrelationFallback(onLine.Sample(), 1844.5, true, 0, codes, codes + 1),
                2432 * 2 * (2424 + 2722) / (795 + 384 + 2 * 2432.0), 1e-9);
    EXPECT_EQ(codes[0], 33);
    // A blue site of the red cup's side (blue 171, greens about 450, red about 4000) beside its white
    // rim, as a photograph shows it: three of the ring (1393 to 2159) lie on the white, on the
    // right. Their greens pulled the ring's ratio near grey (1.2), and the green came out at the
    // darkest of its four (266, where the scene has 538): a dark dot beside the rim. The ring's
    // figures are those of the site's side (ratio 3.2).
    sSite cupSide([](int32_t y, int32_t x) { return kBesideRim[std::clamp(y, -2, 2) + 2][std::clamp(x, -2, 2) + 2]; });
    const double cupGreen = cupSide.fDemosaic->GreenCorrelationFallback(cupSide.Sample(), 437.25, true, 0, codes, codes + 1);
    EXPECT_NEAR(cupGreen, 493, 1);
    EXPECT_EQ(codes[0], 33);
    // Turned a quarter the line lies along the row, and the rule follows it.
    sSite alongRow([&](int32_t y, int32_t x) { return lineAt(x, y); });
    EXPECT_NEAR(alongRow.fDemosaic->GreenCorrelationFallback(alongRow.Sample(), 1844.5, true, 0, codes, codes + 1),
                2432 * 2 * (2424 + 2722) / (795 + 384 + 2 * 2432.0), 1e-9);
    const auto stem = [](double red, double green, double blue) {
        return [=](int32_t y, int32_t x) {
            const int32_t off = std::abs(x - y);
            const double v = (y & 1) == 0 && (x & 1) == 0 ? red : (y & 1) == 1 && (x & 1) == 1 ? blue : green;
            return v * (off == 0 ? 0.2 : off == 1 ? 0.8 : 1.0);
        };
    };
    const struct {
        const char* fWhat;
        double fRed, fGreen, fBlue, fExpected;
    } stems[] = {{"stem over orange", 6000, 3000, 600, 675},
                 {"stem over deep red", 12000, 4000, 400, 900},
                 {"stem over grey", 3000, 3000, 3000, 2400},
                 {"stem over a clipped red", 112000, 42560, 4480, 15671.050432638523}};
    for (const auto& c : stems) {
        SCOPED_TRACE(c.fWhat);
        sSite line(stem(c.fRed, c.fGreen, c.fBlue));
        const double besideLine = 0.8 * c.fGreen;   // the four greens' mean
        EXPECT_DOUBLE_EQ(
            line.fDemosaic->GreenCorrelationFallback(line.Sample(), besideLine, true, 0, codes, codes + 1),
            c.fExpected);
    }
}

TEST(DemosaicCorrelatGreenAtRed, Sites)
{
    CInstalledDebugManager<> debug;
    const auto uniform = [](int32_t, int32_t) { return 1000.0; };
    // A vertical line of green / red 0.8 through the site, 1.5 times darker than its sides.
    const auto line = [](int32_t y, int32_t x) {
        if (x == 0)
            return (y & 1) ? 800.0 : 1000.0;
        return (y + x) & 1 ? 1200.0 : 1500.0;
    };
    const struct {
        const char* fWhat;
        std::function<double(int32_t, int32_t)> fMosaic;
        int32_t fClip;
        double fRatio, fWeight;
        uint16_t fGreen;
        uint8_t fCodes[2];
        bool fSticks;   // the stick stages ran
    } cases[] = {
        {"greens at the clip level",
         [](int32_t y, int32_t x) { return IsGreen(y, x) ? 4000.0 : 100.0; },
         4000,
         0,
         0,
         3900,
         {32, 32},
         false},
        {"strong moire", [](int32_t y, int32_t x) { return IsGreen(y, x) ? 500.0 : 1000.0; }, -1, 0.5, 1.0, 500,
         {34, 34}, false},
        // A moire green below all four greens where the own sample shows no dip is held at them.
        {"strong moire on a flat grey", uniform, -1, 0.5, 1.0, 1000, {34, 34}, false},
        {"own sample 0",
         [](int32_t y, int32_t x) { return y == 0 && x == 0 ? 0.0 : 1000.0; },
         -1,
         0,
         0,
         1000,
         {32, 32},
         false},
        {"uniform: the ratio fallback", uniform, -1, 0, 0, 1000, {33, 33}, true},
        {"vertical ratio line", line, -1, 0, 0, 800, {0, 0}, false},
        {"weak moire keeps the interpolated green", line, -1, 0.9, 0.05, 800, {0, 0}, false},
        {"moire weight 0.5 takes the moire green", line, -1, 0.9, 0.5, 900, {0, 0}, false},
        {"the fallback's ratio answer takes the moire ratio", uniform, -1, 0.9, 0.05, 900, {33, 33}, true},
        // A thin bright line crossing a corner of the red ring over an orange (greens 8 times the
        // reds) pulled the cell's ratio near grey: the moire green (2400) was a dark dot among
        // greens of 16000; it is held at them. Where the greens beside the site lie on lines as
        // bright (a gap between two lines), or the ring spreads as fine detail of a grey does, the
        // moire green stands.
        {"a thin bright line across the ring over orange", ThinLineOver(16000, 60000), -1, 1.2, 1.0, 16000, {34, 34},
         false},
        {"a gap between bright lines", ThinLineOver(40000, 60000), -1, 1.2, 1.0, 2400, {34, 34}, false},
        {"a spread ring of a grey's fine detail",
         [](int32_t y, int32_t x) {
             return IsGreen(y, x) ? 16000.0 : y == 0 && x == 0 ? 2000.0 : 2000.0 + 700.0 * (x + 2 * y + 6);
         },
         -1, 1.2, 1.0, 2400, {34, 34}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSite site(c.fMosaic);
        CDemosaicCorrelat& d = *site.fDemosaic;
        if (c.fClip > 0) {
            d.fChannelClip[1] = c.fClip;
            d.fChannelClip2[1] = 3900;
        }
        uint16_t other = 77;
        uint8_t codes[2] = {99, 99};
        EXPECT_EQ(d.GreenAtRed(site.Sample(), &other, codes, codes + 1, c.fRatio, c.fWeight), c.fGreen);
        EXPECT_EQ(codes[0], c.fCodes[0]);
        EXPECT_EQ(codes[1], c.fCodes[1]);
        EXPECT_EQ(d.fStickStageRuns, c.fSticks ? 1 : 0);
        EXPECT_EQ(other, c.fCodes[0] == 32 && c.fClip > 0 ? 77 : c.fCodes[0] == 34 ? 77 : 0);
    }
    // The line's ratio itself.
    sSite site(line);
    double ratio = 0;
    int32_t direction = 9;
    EXPECT_TRUE(site.fDemosaic->ChromaRatioMatch(site.Sample(), ratio, direction));
    EXPECT_DOUBLE_EQ(ratio, 0.8);
    EXPECT_EQ(direction, 0);
    // Sides only 10 % apart are no line of their own.
    sSite close([](int32_t y, int32_t x) {
        return x == 0 ? ((y & 1) ? 800.0 : 1000.0) : (y + x) & 1 ? 880.0 : 1100.0;
    });
    EXPECT_FALSE(close.fDemosaic->ChromaRatioMatch(close.Sample(), ratio, direction));
}

// The whole green of a site against the model: clipped greens, moire, the ratio line, the stick
// stages and the fallback, on seeded neighbourhoods of several kinds.
TEST(DemosaicCorrelatGreenAtRed, MatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(41);
    const int32_t seeded = 400;
    // After the seeded ones, thin bright lines across the ring under a near-grey moire ratio.
    const std::function<double(int32_t, int32_t)> lines[] = {ThinLineOver(16000, 60000), ThinLineOver(40000, 60000),
                                                             ThinLineOver(16000, 6000)};
    const int32_t count = seeded + int32_t(std::size(lines));
    const double weights[] = {0, 0, 0, 0.05, 0.125, 0.5, 1.0};
    std::vector<double> data, ours;
    int32_t codeKinds[4] = {};   // ratio line, sticks, fallback, clip or moire
    for (int32_t i = 0; i < count; ++i) {
        const double level[3] = {400.0 + random() % 3000, 400.0 + random() % 3000, 400.0 + random() % 3000};
        const int32_t kind = i % 8;
        const double noise = kind == 2 ? 3 : kind == 3 ? 900 : 40;
        const int32_t sign = (i / 8) % 2 ? 1 : -1;
        sSite site(i >= seeded ? lines[i - seeded] : [&](int32_t y, int32_t x) {
            const int32_t colour = (y & 1) + (x & 1);
            double v = level[colour] + double(random() % uint32_t(noise));
            if (kind == 0)
                v += 150.0 * (sign > 0 ? x : y);
            if (kind == 1 && std::abs(y - sign * x) <= 1)
                v += 2500;
            if (kind == 4 && x + sign * y > 0)
                v *= 1.8;
            if (kind == 5 && (sign > 0 ? x : y) == 0)   // a line of steady ratio
                v = colour == 0 ? 1000 : 700;
            if (kind == 6 && random() % 4 == 0)
                v = 0;
            if (kind == 7 && colour == 1)
                v = 60000;
            return v;
        });
        const double ratio = i >= seeded ? 1.2 : random() % 2 ? 0.5 + 0.001 * (random() % 1000) : 0;
        const double weight = i >= seeded ? 1.0 : weights[random() % std::size(weights)];
        CDemosaicCorrelat& d = *site.fDemosaic;
        d.fChannelClip[1] = 60000;
        d.fChannelClip2[1] = 61234;
        uint16_t other = 7777;
        uint8_t codes[2] = {99, 99};
        const uint16_t green = d.GreenAtRed(site.Sample(), &other, codes, codes + 1, ratio, weight);
        codeKinds[codes[0] >= 34 || green == 61234       ? 3
                  : codes[0] >= 32                       ? 2
                  : codes[0] < 6 && codes[0] == codes[1] ? 0
                                                         : 1]++;
        data.insert(data.end(), {ratio, weight});
        data.insert(data.end(), site.fSetup.fMosaic.begin(), site.fSetup.fMosaic.end());
        ours.insert(ours.end(), {double(green), double(codes[0]), double(codes[1]), other == 7777 ? -1.0 : other});
    }
    for (int32_t k = 0; k < 4; ++k)
        EXPECT_GT(codeKinds[k], 0) << k;
    const sSite plain([](int32_t, int32_t) { return 1.0; });
    const CDemosaicCorrelat& d = *plain.fDemosaic;
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("for i in range(" + std::to_string(count) +
                                     "):\n"
                                     "    b = data[123 * i:123 * (i + 1)]\n"
                                     "    out(green_at_red(b[2:].reshape(11, 11), b[0], b[1], 60000, 61234, " +
                                     std::to_string(d.fPassParams[42]) + ", " + std::to_string(d.fPassParams[43]) +
                                     ", " + std::to_string(d.fPassParams[45]) + "))\n"),
                         data, model));
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], model[i]) << "neighbourhood " << i / 4 << " entry " << i % 4;
}

TEST(DemosaicCorrelatGreenAtRed, Blend2)
{
    CInstalledDebugManager<> debug;
    sSite site([](int32_t, int32_t) { return 1.0; });
    CDemosaicCorrelat& d = *site.fDemosaic;
    const struct {
        bool fSwitch;
        double fG, fRg, fAlpha, fResult;
    } cases[] = {
        {true, 800, 900, 0.5, 900}, {true, 800, 900, 0.05, 800}, {true, 800, -1, 0.5, 800},
        {true, -1, 900, 0.05, 900}, {false, 800, 900, 0.5, 850}, {false, 800, 900, 0.05, 800},
        {false, 800, -1, 0.5, 800}, {false, 800, 900, 0.1, 810},
    };
    for (const auto& c : cases) {
        d.fNoMaskErosion = c.fSwitch;
        EXPECT_DOUBLE_EQ(d.Blend2(c.fG, c.fRg, c.fAlpha), c.fResult) << c.fSwitch << " " << c.fAlpha;
    }
}

// The weight and ratio of the moire guidance from the cells around a site, and the clamp of a
// ratio the moire stage should not have produced.
TEST(DemosaicCorrelatGreenAtRed, MoireGuidance)
{
    CInstalledDebugManager<> debug;
    const struct {
        const char* fWhat;
        int32_t fLevels[4];   // the site's cell, right, below, below right
        double fRatio, fWeight;
    } cases[] = {
        {"level 20, four cells", {20, 20, 20, 20}, 0.8, 0.125},
        {"level 20, two cells", {20, 20, 0, 0}, 0.8, 0.125},
        {"level 25, one cell", {25, 0, 0, 0}, 0.8, 0.25},
        {"level 30", {30, 30, 30, 30}, 0.8, 1.0},
        {"level 0", {0, 30, 30, 30}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 32;
        s.fWidth = s.fHeight = 16, s.fXOffset = s.fYOffset = 8;
        auto d = s.Make();
        FakeMoire(
            *d, 32, 8,
            [&](int32_t r, int32_t q) {
                return r >= 1 && r <= 2 && q >= 1 && q <= 2 ? c.fLevels[(r - 1) * 2 + q - 1] : 0;
            },
            [](int32_t, int32_t) {
                return std::array<float, 2>{0.8f, 0.6f};
            });
        // Site (13, 13): cell (1, 1), between the cell centres, so all four cells can weigh in.
        ASSERT_TRUE(d->fMoireGrid->Setup_Y(13));
        double ratio = -1, weight = -1;
        d->MoireGuidance(13, 13, 0, ratio, weight);
        EXPECT_NEAR(ratio, c.fRatio, 1e-6);
        EXPECT_DOUBLE_EQ(weight, c.fWeight);
    }
    // Ratios of 0.0005 and 20 in three cells are clamped to 0.001 and 16, said once; the passes
    // go on.
    sCorrelatLog log;
    sCorrelatSetup s;
    s.fBayerWidth = s.fBayerHeight = 32;
    s.fWidth = s.fHeight = 16, s.fXOffset = s.fYOffset = 8;
    auto d = s.Make(1000, 0);
    FakeMoire(
        *d, 32, 8, [](int32_t r, int32_t q) { return r == 2 && q == 2 ? 0 : 30; },
        [](int32_t, int32_t) {
            return std::array<float, 2>{0.0005f, 20.0f};
        });
    d->fGradAB = CDemosaicCorrelat::sNewGradAB(32, 32);
    ASSERT_TRUE(d->GreenAtRed_Pass());
    ASSERT_TRUE(d->BlueAtRedGreen_Pass());
    EXPECT_EQ(log.Count("outside (0.001, 16), clamped"), 1);
    EXPECT_EQ(s.Pixel(6, 6)[1], 1000);   // 1000 x 0.001 at red site (14, 14), held at its greens
    ASSERT_TRUE(d->fMoireGrid->Setup_Y(13));
    double ratio = 0, weight = 0;
    d->MoireGuidance(13, 13, 0, ratio, weight);
    EXPECT_DOUBLE_EQ(ratio, 0.001);
    d->MoireGuidance(13, 13, 1, ratio, weight);
    EXPECT_DOUBLE_EQ(ratio, 16);
    EXPECT_EQ(log.Count("outside (0.001, 16), clamped"), 1);
}

TEST(DemosaicCorrelatOtherChroma, Sites)
{
    CInstalledDebugManager<> debug;
    // Greens 1000 everywhere; the other colour 500 in the column left of the site, 700 right.
    const auto sides = [](int32_t y, int32_t x) {
        if (IsGreen(y, x))
            return 1000.0;
        return (y & 1) && (x & 1) ? (x < 0 ? 500.0 : 700.0) : 1000.0;
    };
    const auto flat = [](int32_t, int32_t) { return 1000.0; };
    const double rB = 5 * 1000.0 / (2 * 5000 + 0.5), rC = 5 * 1400.0 / (2 * 5000 + 0.5);
    const struct {
        const char* fWhat;
        uint8_t fCode;
        std::function<double(int32_t, int32_t)> fMosaic, fGreen;
        double fRatio, fWeight;
        int32_t fResult;
    } cases[] = {
        {"both sides match the line: alpha 0.5", 0, sides, flat, 0, 0, Stored(1000 * (rB + rC) / 2)},
        {"only the left side matches: alpha 0", 0,
         [&](int32_t y, int32_t x) { return x == 1 && (y & 1) == 0 ? (y == 0 ? 500.0 : 1500.0) : sides(y, x); }, flat,
         0, 0, 500},   // 1000 x rB, a hair below the darkest diagonal (500), which is its floor
        {"code 32: the diagonal mean", 32, sides, flat, 0, 0, 600},
        {"code 33: diagonal ratio", 33, sides,
         [](int32_t y, int32_t x) { return (y & 1) && (x & 1) ? 2000.0 : 1000.0; }, 0, 0, 300},
        // A blue site of a saturated red (green 600) below an edge to white: the diagonals above
        // are white (12000 over green 6000), those below red (5400 over 600). The ratio of the
        // four means is the white's (600 x 8700 / 3300 = 1581, a dark dot); the site's green lies
        // no lower than the darkest diagonal green, so the red keeps its side's level.
        {"code 33 below an edge to white: the red side's level", 33,
         [](int32_t y, int32_t x) { return IsGreen(y, x) ? 1000.0 : (y & 1) && (x & 1) ? (y < 0 ? 12000.0 : 5400.0) : 100.0; },
         [](int32_t y, int32_t x) { return y < 0 ? 6000.0 : 600.0; }, 0, 0, 5400},
        {"code 33 with dark diagonals: grey", 33,
         [](int32_t y, int32_t x) { return (y & 1) && (x & 1) ? 3.0 : 1000.0; }, flat, 0, 0, 1000},
        {"code 34: the moire value, within the diagonals", 34, sides, [](int32_t y, int32_t x) { return y == 0 && x == 0 ? 400.0 : 1000.0; },
         0.5, 1.0, 700},   // 400 / 0.5, held at the brightest diagonal
        {"code 34 with weak moire: the diagonal mean", 34, sides, flat, 0.5, 0.05, 600},
        {"code 14 left empty: the diagonal mean", 14, sides, flat, 0, 0, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSite site(c.fMosaic, c.fGreen);
        const uint8_t codes[2] = {c.fCode, c.fCode};
        EXPECT_EQ(site.fDemosaic->BlueAtRedGreen(site.Sample(), site.Pixel(), codes, c.fRatio, c.fWeight), c.fResult);
    }
    // The pull toward grey: one side neutral, the other 1.3 times as saturated, moves 45 %.
    sSite site(flat);
    const CDemosaicCorrelat& d = *site.fDemosaic;
    EXPECT_NEAR(d.DeSatHighCromagrad(600, 1000, 1.0, 1.3), 0.55 * 600 + 0.45 * 1000, 1e-4);
    EXPECT_NEAR(d.DeSatHighCromagrad(600, 1000, 1.3, 1.0), 0.55 * 600 + 0.45 * 1000, 1e-4);
    EXPECT_EQ(d.DeSatHighCromagrad(600, 1000, 1.2, 1.3), 600);
    EXPECT_EQ(d.DeSatHighCromagrad(600, 1000, 0.5, 2.0), 1000);   // fully grey
}

// The third colour against the model, for every code, on seeded neighbourhoods.
TEST(DemosaicCorrelatOtherChroma, MatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(43);
    const int32_t count = 360;
    const double weights[] = {0, 0, 0.05, 0.5, 1.0};
    std::vector<double> data, ours;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t code = uint8_t(i % 36 < 34 ? i % 36 : 14);   // 0..33, 14
        const double level[3] = {300.0 + random() % 3000, 300.0 + random() % 3000, 300.0 + random() % 3000};
        const int32_t slope = int32_t(random() % 300) - 150;
        const auto value = [&](int32_t y, int32_t x) {
            const int32_t colour = (y & 1) + (x & 1);
            const double v = level[colour] + slope * ((i / 36) % 2 ? x : y) + double(random() % 200);
            return (i / 36) % 5 == 4 && colour == 2 && random() % 2 ? 2.0 : v;   // some dark diagonals
        };
        sSite site(value, value);
        const double ratio = 0.4 + 0.002 * (random() % 600);
        const double weight = weights[random() % std::size(weights)];
        const uint8_t codes[2] = {code, code};
        ours.push_back(site.fDemosaic->BlueAtRedGreen(site.Sample(), site.Pixel(), codes, ratio, weight));
        data.insert(data.end(), {double(code), ratio, weight});
        data.insert(data.end(), site.fSetup.fMosaic.begin(), site.fSetup.fMosaic.end());
        for (size_t k = 0; k < 121; ++k)
            data.push_back(site.fSetup.fRgb[3 * k + 1]);
    }
    const sSite plain([](int32_t, int32_t) { return 1.0; });
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("for i in range(" + std::to_string(count) +
                                     "):\n"
                                     "    b = data[245 * i:245 * (i + 1)]\n"
                                     "    out([other_chroma(b[3:124].reshape(11, 11), b[124:].reshape(11, 11), "
                                     "int(b[0]), b[1], b[2], " +
                                     std::to_string(plain.fDemosaic->fPassParams[43]) + ")])\n"),
                         data, model));
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], model[i]) << "neighbourhood " << i << " code " << data[245 * i];
}

// Sites the no-gradient pass filled keep their values and codes 0; a third colour the diagonal
// route wrote stays.
TEST(DemosaicCorrelatOtherChroma, PassesKeepFilledSites)
{
    CInstalledDebugManager<> debug;
    sCorrelatSetup s;
    s.fMosaic.assign(48 * 40, 1000);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 24; x < 48; ++x)
            s.At(y, x) = uint16_t(1000 + 300 * ((x * 7 + y * 13) % 5) + ((y & 1) ? 400 : 0));
    auto d = s.Make(1000, 7);
    ASSERT_TRUE(d->NoGradientPass());
    d->fGradAB = CDemosaicCorrelat::sNewGradAB(48, 40);
    // Red site (20, 30), RGB (16, 26): pretend the diagonal route decided and wrote blue.
    uint16_t* diagonal = &s.fRgb[(16 * 40 + 26) * 3];
    ASSERT_EQ(diagonal[1], 0);
    ASSERT_TRUE(d->GreenAtRed_Pass());
    uint8_t* codes = RowOf(d->fGradAB, 20) + 2 * 30;
    codes[0] = codes[1] = 14;
    diagonal[2] = 4321;
    ASSERT_TRUE(d->BlueAtRedGreen_Pass());
    EXPECT_EQ(diagonal[2], 4321);
    EXPECT_NE(diagonal[1], 0);
    // Red site (20, 12), RGB (16, 8), in the flat part.
    EXPECT_EQ((std::array<uint16_t, 3>{s.Pixel(16, 8)[0], s.Pixel(16, 8)[1], s.Pixel(16, 8)[2]}),
              (std::array<uint16_t, 3>{1000, 1000, 1000}));
    EXPECT_EQ(RowOf(d->fGradAB, 20)[2 * 12], 0);
    EXPECT_EQ(RowOf(d->fGradAB, 20)[2 * 12 + 1], 0);
}

namespace {
struct sRgbSample {
    int32_t fRed, fGreen, fBlue;
};

// Scenes of 80 x 80 samples, none of them 0: edges in eight directions, thin lines, a zone plate.
sRgbSample SceneAt(int32_t kind, int32_t r, int32_t c)
{
    const double y = r - 40.5, x = c - 39.5;
    if (kind == 0) {
        static const sRgbSample colours[8] = {{9000, 12000, 4000},  {30000, 20000, 6000},  {5000, 25000, 28000},
                                              {40000, 9000, 12000}, {15000, 15000, 15000}, {3000, 6000, 20000},
                                              {26000, 30000, 9000}, {12000, 4000, 30000}};
        const int32_t sector = int32_t(std::floor((std::atan2(y, x) + M_PI) / (M_PI / 4))) & 7;
        return colours[sector];
    }
    if (kind == 1) {
        if (std::abs(r - c - 5) <= 1 || std::abs(r + c - 100) <= 1)
            return sRgbSample{18000, 18000, 18000};   // grey diagonals, 3 samples wide
        const bool line = r == 20 || c == 31 || (r == 60 && c < 40);
        return line ? sRgbSample{30000, 36000, 8000} : sRgbSample{6000, 6000, 6000};
    }
    const double v = std::cos((x * x + y * y) * M_PI / 300);
    return {int32_t(20000 + 14000 * v), int32_t(24000 + 18000 * v), int32_t(16000 + 10000 * v)};
}

std::vector<uint16_t> SceneMosaic(int32_t kind)
{
    std::vector<uint16_t> mosaic(80 * 80);
    for (int32_t r = 0; r < 80; ++r)
        for (int32_t c = 0; c < 80; ++c) {
            const sRgbSample s = SceneAt(kind, r, c);
            const int32_t colour = (r & 1) + (c & 1);
            mosaic[size_t(r) * 80 + c] = uint16_t(colour == 0 ? s.fRed : colour == 1 ? s.fGreen : s.fBlue);
        }
    return mosaic;
}

// The first three passes over an 80 x 80 mosaic into a 64 x 64 area at offset 8.
std::unique_ptr<CDemosaicCorrelat> RunRedBluePasses(sCorrelatSetup& s, const std::vector<uint16_t>& mosaic,
                                                    int32_t rotation, std::vector<uint16_t>* afterFirst = nullptr)
{
    s.fBayerWidth = s.fBayerHeight = 80;
    s.fWidth = s.fHeight = 64, s.fXOffset = s.fYOffset = 8, s.fRotation = rotation;
    s.fMosaic = mosaic;
    auto d = s.Make(0, 0);
    EXPECT_TRUE(d->NoGradientPass());
    if (afterFirst)
        *afterFirst = s.fRgb;
    d->fGradAB = CDemosaicCorrelat::sNewGradAB(80, 80);
    EXPECT_TRUE(d->GreenAtRed_Pass());
    EXPECT_TRUE(d->BlueAtRedGreen_Pass());
    return d;
}
}   // namespace

// Every red and blue site of the walk gets a green and a third colour with the codes the passes
// define, and the turned runs are the turned picture of the plain one.
TEST(DemosaicCorrelatRedBluePasses, WholeMosaicsAtEveryRotation)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    int32_t kinds[5] = {};   // ratio line, straight, diagonal, short, fallback
    std::vector<double> pictures;
    for (int32_t kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        const std::vector<uint16_t> mosaic = SceneMosaic(kind);
        sCorrelatSetup plain;
        std::vector<uint16_t> first;
        auto d = RunRedBluePasses(plain, mosaic, 0, &first);
        std::vector<uint8_t> codes0(80 * 80 * 2);
        std::copy_n(RowOf(d->fGradAB, 0), codes0.size(), codes0.begin());
        // The walk: 6 inside the area, and on blue rows one column less.
        for (int32_t r = 14; r < 66; ++r)
            for (int32_t c = 14; c < ((r & 1) ? 65 : 66); ++c) {
                if (IsGreen(r, c))
                    continue;
                const uint16_t* p = plain.Pixel(r - 8, c - 8);
                EXPECT_NE(p[1], 0) << r << " " << c;
                EXPECT_NE(p[(r & 1) ? 0 : 2], 0) << r << " " << c;
                const int32_t a = codes0[(r * 80 + c) * 2], b = codes0[(r * 80 + c) * 2 + 1];
                const bool pair = (a < 14 && b < 14) || (a >= 14 && a < 16 && b >= 14 && b < 16) ||
                                  (a >= 16 && a < 32 && b >= 16 && b < 32) || (a >= 32 && a <= 33 && b == a);
                EXPECT_TRUE(pair) << r << " " << c << ": " << a << ", " << b;
                if (first[((r - 8) * 64 + c - 8) * 3 + 1] == 0)   // the green pass decided
                    kinds[a < 6 && a == b ? 0 : a < 14 ? 1 : a < 16 ? 2 : a < 32 ? 3 : 4]++;
            }
        for (int32_t rotation : {90, 180, 270}) {
            SCOPED_TRACE(rotation);
            sCorrelatSetup turned;
            auto t = RunRedBluePasses(turned, mosaic, rotation);
            // The codes lie in mosaic order; the walks' edges differ with the turn.
            for (int32_t r = 24; r < 56; ++r)
                EXPECT_EQ(std::memcmp(RowOf(t->fGradAB, r) + 2 * 24, &codes0[(r * 80 + 24) * 2], 2 * 32), 0) << r;
            pictures.push_back(rotation);
            pictures.insert(pictures.end(), plain.fRgb.begin(), plain.fRgb.end());
            pictures.insert(pictures.end(), turned.fRgb.begin(), turned.fRgb.end());
        }
    }
    // Samples of each turned run that differ from numpy's turn of the plain run.
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy("n = 64 * 64 * 3\n"
                         "for i in range(9):\n"
                         "    b = data[i * (2 * n + 1):(i + 1) * (2 * n + 1)]\n"
                         "    k = {90: -1, 180: 2, 270: 1}[int(b[0])]\n"
                         "    r = np.rot90(b[1:1 + n].reshape(64, 64, 3), k)\n"
                         "    t = b[1 + n:].reshape(64, 64, 3)\n"
                         "    out([np.sum(r[16:48, 16:48] != t[16:48, 16:48])])\n",
                         pictures, model));
    EXPECT_EQ(model, std::vector<double>(9, 0.0));
    // The short sticks decide only in rough texture, which these scenes do not hold.
    for (int32_t k : {0, 1, 2, 4})
        EXPECT_GT(kinds[k], 0) << "route " << k;
}

// A stop ends the green pass after the first even row that is a multiple of 64 at which it is
// asked for, the other-chroma pass after one that is a multiple of 256; nothing is reported after.
TEST(DemosaicCorrelatRedBluePasses, StopAtTheProgressRows)
{
    CInstalledDebugManager<> debug;
    sCorrelatSetup s;
    s.fBayerWidth = 32, s.fBayerHeight = 280, s.fWidth = 20, s.fHeight = 270, s.fXOffset = 6, s.fYOffset = 4;
    s.fMosaic.assign(32 * 280, 0);
    for (int32_t y = 0; y < 280; ++y)
        for (int32_t x = 0; x < 32; ++x)
            s.At(y, x) = uint16_t(1000 + 500 * ((x * 3 + y * 5) % 7));
    auto d = s.Make(0, 0);
    d->fGradAB = CDemosaicCorrelat::sNewGradAB(32, 280);
    // Red site (128, 16) and blue site (129, 17) at RGB row 124 and 125, columns 10 and 11.
    CStopQueues second(2);
    d->fTaskQueues = &second;
    EXPECT_FALSE(d->GreenAtRed_Pass());
    EXPECT_EQ(second.fAsked, 2);
    EXPECT_EQ(d->fProgressCount, 4);
    EXPECT_EQ(second.fPosted, 1);
    EXPECT_NE(s.Pixel(124, 10)[1], 0);
    EXPECT_EQ(s.Pixel(125, 11)[1], 0);

    d->fTaskQueues = nullptr;
    ASSERT_TRUE(d->GreenAtRed_Pass());
    CStopQueues first(1);
    d->fTaskQueues = &first;
    EXPECT_FALSE(d->BlueAtRedGreen_Pass());
    EXPECT_EQ(first.fAsked, 1);
    EXPECT_EQ(first.fPosted, 0);
    EXPECT_EQ(d->fProgressCount, 4);
    EXPECT_NE(s.Pixel(252, 10)[2], 0);   // red site (256, 16)
    EXPECT_EQ(s.Pixel(253, 11)[0], 0);   // blue site (257, 17)
}

#ifdef ZR_COUNT_ALLOCATIONS
namespace {
int32_t gAllocations = 0;
bool gCounting = false;
void CountAllocation(const volatile void*, size_t)
{
    if (gCounting)
        ++gAllocations;
}
void IgnoreFree(const volatile void*)
{
}
}   // namespace
#endif

// The per-site work of both passes lives on the stack, moire guidance included.
TEST(DemosaicCorrelatRedBluePasses, AllocateNothing)
{
#ifndef ZR_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the allocation hooks come with the address sanitizer";
#else
    CInstalledDebugManager<> debug;
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreFree);
    ASSERT_NE(installed, 0);
    sCorrelatSetup s;
    s.fBayerWidth = s.fBayerHeight = 80;
    s.fWidth = s.fHeight = 64, s.fXOffset = s.fYOffset = 8;
    s.fMosaic = SceneMosaic(2);
    auto d = s.Make(0, 0);
    FakeMoire(
        *d, 80, 8, [](int32_t r, int32_t q) { return (r + q) % 3 == 0 ? 0 : 18 + (r * 3 + q) % 12; },
        [](int32_t r, int32_t q) {
            return std::array<float, 2>{0.8f + 0.01f * r, 1.1f - 0.01f * q};
        });
    d->fGradAB = CDemosaicCorrelat::sNewGradAB(80, 80);
    gAllocations = 0;
    gCounting = true;
    const bool green = d->GreenAtRed_Pass(), other = d->BlueAtRedGreen_Pass();
    gCounting = false;
    EXPECT_TRUE(green);
    EXPECT_TRUE(other);
    EXPECT_EQ(gAllocations, 0);
    EXPECT_GT(d->fStickStageRuns, 0);
    gCounting = true;
    auto counted = std::make_unique<int32_t>(1);   // the counter sees allocations
    gCounting = false;
    EXPECT_EQ(gAllocations, 1);
#endif
}

// The turned walks reach the edge of the area, where the lines beside a site would leave the RGB
// image: the third colour takes the diagonal mean there instead of reading past the image.
TEST(DemosaicCorrelatRedBluePasses, TurnedWalksStayInsideTheImage)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> mosaic = SceneMosaic(2);
    for (int32_t rotation : {0, 90, 180, 270})
        for (uint8_t code : {2, 3, 4, 5, 33}) {
            SCOPED_TRACE(testing::Message() << rotation << " " << int32_t(code));
            sCorrelatSetup s;
            s.fBayerWidth = s.fBayerHeight = 80;
            s.fWidth = s.fHeight = 64, s.fXOffset = s.fYOffset = 8, s.fRotation = rotation;
            s.fMosaic = mosaic;
            auto d = s.Make(0, 0);
            d->fGradAB = CDemosaicCorrelat::sNewGradAB(80, 80);
            ASSERT_TRUE(d->GreenAtRed_Pass());
            std::fill_n(RowOf(d->fGradAB, 0), 80 * 80 * 2, code);
            ASSERT_TRUE(d->BlueAtRedGreen_Pass());
            if (rotation == 90) {
                // Red site (20, 70), two samples from the area's edge: RGB row 62, column 51.
                const auto at = [&](int32_t r, int32_t c) { return int32_t(mosaic[r * 80 + c]); };
                EXPECT_EQ(s.Pixel(62, 51)[2], (at(19, 69) + at(19, 71) + at(21, 69) + at(21, 71)) / 4);
            }
        }
}

// The moire stage keeps its ratios inside the range the guidance checks: on zone plates its
// guidance steers sites, and the clamp never fires.
TEST(DemosaicCorrelatRedBluePasses, MoireStageRatiosNeedNoClamp)
{
    CInstalledDebugManager<> debug;
    for (int32_t level : {3, 5}) {
        SCOPED_TRACE(level);
        sCorrelatLog log;
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 128;
        s.fWidth = s.fHeight = 96, s.fXOffset = s.fYOffset = 16, s.fMoireLevel = level;
        s.fMosaic = ZonePlate(128);
        auto d = s.Make(0, 0);
        ASSERT_TRUE(d->Neutralize());
        d->RunMoireStage();
        ASSERT_NE(d->fMoireMask, nullptr);
        ASSERT_TRUE(d->NoGradientPass());
        d->fGradAB = CDemosaicCorrelat::sNewGradAB(128, 128);
        ASSERT_TRUE(d->GreenAtRed_Pass());
        ASSERT_TRUE(d->BlueAtRedGreen_Pass());
        const uint8_t* codes = RowOf(d->fGradAB, 0);
        EXPECT_GT(std::count(codes, codes + 128 * 128 * 2, 34), 0);
        EXPECT_EQ(log.Count("clamped"), 0);
    }
}
