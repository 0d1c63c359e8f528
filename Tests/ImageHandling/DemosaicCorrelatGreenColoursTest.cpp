// The correlation demosaic's red and blue at green sites and the desaturation of high chroma
// gradients: small neighbourhoods built for each rule, the walks, and whole runs.
#include "DemosaicCorrelatTestSupport.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UDemosaicCorrelat.h"
#include "UGenImage.h"
#include "URgbImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#ifndef ZR_CORRELAT_MODEL
#define ZR_CORRELAT_MODEL ""
#endif

namespace {
// A mosaic of `value` everywhere whose red and blue sites already carry all three colours, as the
// earlier passes leave them; green sites keep red and blue at 0.
struct sFlatRun {
    sCorrelatSetup fSetup;
    std::unique_ptr<CDemosaicCorrelat> fDemosaic;
    explicit sFlatRun(uint16_t value, CTaskQueues* queues = nullptr, int32_t height = 40)
    {
        sCorrelatSetup& s = fSetup;
        s.fBayerHeight = height, s.fHeight = height - 8;
        s.fQueues = queues;
        fDemosaic = s.Make(value, value);
        for (int32_t y = 0; y < s.fHeight; ++y)
            for (int32_t x = 0; x < s.fWidth; ++x)
                if (((x + s.fXOffset + y + s.fYOffset) & 1) != 0) {   // green sites
                    s.fRgb[(size_t(y) * s.fWidth + x) * 3] = 0;
                    s.fRgb[(size_t(y) * s.fWidth + x) * 3 + 2] = 0;
                }
        fDemosaic->fGradAB = CDemosaicCorrelat::sNewGradAB(s.fBayerWidth, s.fBayerHeight);
    }
    const uint8_t* Codes(int32_t y, int32_t x) const
    {
        const CGenImage& g = *fDemosaic->fGradAB;
        return static_cast<const uint8_t*>(g.fBuffer) + int64_t(y) * g.fRowBytes + 2 * x;
    }
};

uint8_t* CodesAt(CGenImage& g, int32_t y, int32_t x)
{
    return static_cast<uint8_t*>(g.fBuffer) + int64_t(y) * g.fRowBytes + 2 * x;
}

double Thousand(int32_t, int32_t)
{
    return 1000.0;
}
}   // namespace

TEST(DemosaicCorrelatGreenColours, FlatMosaicTakesTheFallbacks)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        uint16_t fValue;
        uint8_t fCode;
    };
    for (const sCase c : {sCase{1000, 33}, sCase{21, 33}, sCase{15, 32}}) {
        SCOPED_TRACE(c.fValue);
        sFlatRun run(c.fValue);
        ASSERT_TRUE(run.fDemosaic->RedBlueatGreenPass());
        // Green site (row 16, column 17) of the mosaic: pixel (12, 13).
        EXPECT_EQ(run.Codes(16, 17)[0], c.fCode);
        const uint16_t* p = run.fSetup.Pixel(12, 13);
        EXPECT_EQ((std::array<uint16_t, 3>{p[0], p[1], p[2]}), (std::array<uint16_t, 3>{c.fValue, c.fValue, c.fValue}));
        // Every green site the walk reaches is filled.
        for (int32_t y = 6; y < 26; ++y)
            for (int32_t x = 7; x < 30; ++x)
                EXPECT_NE(run.fSetup.Pixel(y, x)[0], 0) << y << ", " << x;
    }
}

TEST(DemosaicCorrelatGreenColours, SitesAlreadySetAndStops)
{
    CInstalledDebugManager<> debug;
    {
        sFlatRun run(1000);
        uint16_t* p = run.fSetup.fRgb.data() + (size_t(12) * run.fSetup.fWidth + 13) * 3;
        p[0] = 5, p[2] = 6;
        ASSERT_TRUE(run.fDemosaic->RedBlueatGreenPass());
        EXPECT_EQ(p[0], 5);
        EXPECT_EQ(p[2], 6);
        EXPECT_EQ(run.Codes(16, 17)[0], 0);
        EXPECT_EQ(run.Codes(16, 17)[1], 0);
    }
    // A stop is seen after row 64: the rows after it stay open.
    for (int32_t stopAt : {1, 100}) {
        SCOPED_TRACE(stopAt);
        CStopAtQuery queues(stopAt);
        sFlatRun run(1000, &queues, 140);
        EXPECT_EQ(run.fDemosaic->RedBlueatGreenPass(), stopAt != 1);
        EXPECT_EQ(run.fSetup.Pixel(60, 13)[0], 1000);   // row 64
        EXPECT_EQ(run.fSetup.Pixel(61, 12)[0], stopAt == 1 ? 0 : 1000);
        EXPECT_EQ(run.fDemosaic->fProgressCount, stopAt == 1 ? 0 : 8);
    }
}

TEST(DemosaicCorrelatGreenColours, MoireAndFallbacks)
{
    CInstalledDebugManager<> debug;
    const uint8_t noCodes[4] = {255, 255, 255, 255};
    // Strong moire: the green divided by the moire ratios, both codes 34, within the colour samples
    // beside the site (1000) as far as the green does not stand out of its ring: a green of 40000
    // among greens of 1000 lets red and blue go as far as it does.
    for (const double g0 : {1000.0, 40000.0}) {
        sGreenNeighbourhood n([&](int32_t dx, int32_t dy) { return dx == 0 && dy == 0 ? g0 : 1000.0; }, Thousand,
                              Thousand);
        uint8_t a = 0, b = 0;
        double q = 1.0, record[5] = {};
        EXPECT_EQ(n.fDemosaic->RedatGreen(n.fSite, noCodes, &a, &b, q, record, 0.5, 1.0, true),
                  g0 == 1000 ? 1000 : 40000);
        EXPECT_EQ(a, 34);
        EXPECT_EQ(b, 34);
        EXPECT_EQ(n.fDemosaic->BlueatGreen(n.fSite, a, b, record, q, 2.0, 1.0, false), g0 == 1000 ? 1000 : 20000);
    }
    // Code 33: a green of 100 between colour samples 10 and 20 (not above 20) stays 100; code 32
    // takes their mean; above 20 the green is scaled by their ratio to the greens there.
    struct sCase {
        int32_t fCode;
        double fLeft, fRight;
        uint16_t fResult;
    };
    for (const sCase c : {sCase{33, 10, 20, 100}, sCase{32, 10, 20, 15}, sCase{33, 400, 600, 50}}) {
        sGreenNeighbourhood n(
            [&](int32_t dx, int32_t dy) {
                if (dx == 0 && dy == 0)
                    return 100.0;
                return dy == 0 && std::abs(dx) == 1 ? (dx < 0 ? c.fLeft : c.fRight) : 1000.0;
            },
            Thousand, Thousand);
        EXPECT_EQ(n.fDemosaic->GreenSiteFallback(n.fSite, c.fCode, true, -1, 0), c.fResult) << c.fCode;
        // Weak moire (alpha 0.5, moire value 800) decides over the fallback.
        EXPECT_EQ(n.fDemosaic->GreenSiteFallback(n.fSite, 32, true, 800, 0.5), 800);
    }
    // Code 33 in a one-pixel red gap beside a white line (a cup's rim over a red saucer): the red
    // neighbour on the left (5724, its green 1124 near the site's 1280), the white one on the right
    // (12022 over 12857). The ratio of the two means is neither side's and made the site's red a
    // dark dot (1624, below both neighbours); the site's green lies between the neighbours' greens,
    // a hundredth of the way from the red's, and its red takes the same place between theirs (5807).
    // Where the red neighbour is near grey (1500 over 1124, as fine detail of a grey beyond the
    // sampling limit shows) the ratio of the means stands. On the rim's edge itself (the site's
    // green 2128 a fifth of the way from the red's 300 to the white's 8921) the weighted ratios
    // took the red side's ratio into the site's green and printed a pink pixel (8719, the scene has
    // 5397); the place between the neighbours gives 4980.
    struct sEdge {
        double fLeft, fLeftGreen, fRight, fRightGreen;
        uint16_t fResult;
    };
    struct sEdgeSite {
        double fGreen;
        sEdge fEdge;
    };
    for (const sEdgeSite es : {sEdgeSite{1280, {5724, 1124, 12022, 12857, 5807}}, sEdgeSite{1280, {1500, 1124, 12022, 12857, 1237}},
                               sEdgeSite{2128, {3417, 300, 10790, 8921, 4980}}}) {
        const sEdge& e = es.fEdge;
        sGreenNeighbourhood n(
            [&](int32_t dx, int32_t dy) {
                if (dx == 0 && dy == 0)
                    return es.fGreen;
                return dy == 0 && std::abs(dx) == 1 ? (dx < 0 ? e.fLeft : e.fRight) : 1000.0;
            },
            [&](int32_t dx, int32_t dy) { return dy == 0 && std::abs(dx) == 1 ? (dx < 0 ? e.fLeftGreen : e.fRightGreen) : 1000.0; },
            Thousand);
        EXPECT_EQ(n.fDemosaic->GreenSiteFallback(n.fSite, 33, true, -1, 0), e.fResult) << e.fLeft;
    }
}

// The moire guidance of a green site: one weight from the mask, both ratios from one set of cell
// flags. Site (13, 13) lies between the cell centres, so all four cells can weigh in.
TEST(DemosaicCorrelatGreenColours, MoireGuidance)
{
    CInstalledDebugManager<> debug;
    using sRatios = std::array<float, 2>;
    const struct {
        const char* fWhat;
        int32_t fLevels[4];      // the site's cell, right, below, below right
        sRatios fLeft, fRight;   // grid ratios of the cells left and right of the site
        bool fChroma;            // a chroma image for the fallback pair
        double fRed, fBlue, fAlpha;
        bool fClamped;
    } cases[] = {
        {"level 30, four cells", {30, 30, 30, 30}, {0.5f, 2}, {0.5f, 2}, true, 0.5, 2, 1.0, false},
        {"level 23, four cells", {23, 23, 23, 23}, {0.5f, 2}, {0.5f, 2}, true, 0.5, 2, 0.5, false},
        {"level 23, one cell", {23, 0, 0, 0}, {0.5f, 2}, {0.5f, 2}, true, 0.5, 2, 0.25, false},
        {"level 19", {19, 30, 30, 30}, {0.5f, 2}, {0.5f, 2}, true, 0.5, 2, 0.0, false},
        {"level 0", {0, 30, 30, 30}, {0.5f, 2}, {0.5f, 2}, true, 0, 0, 0, false},
        {"no cells, no chroma", {30, 30, 30, 30}, {0, 0}, {0, 0}, false, 1.0, 1.0, 1.0, false},
        // The right cells carry no red ratio: blue leaves them out as well, so two cells count.
        {"cells the red ratio lacks", {30, 30, 30, 30}, {0.5f, 2}, {0, 4}, true, 0.5, 2, 0.5, false},
        // A ratio below 0.001 or above 16 takes the cell's own pair; out of range, it is clamped
        // strictly inside (0.001, 16).
        {"ratios out of range", {30, 30, 30, 30}, {0.0005f, 20}, {0.0005f, 20}, true, 0.001, 16, 1.0, true},
        {"strong moire, no cells, chroma 0", {30, 30, 30, 30}, {0, 0}, {0, 0}, true, 0.001, 0.001, 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCorrelatLog log;
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 32;
        s.fWidth = s.fHeight = 16, s.fXOffset = s.fYOffset = 8;
        auto d = s.Make();
        FakeMoire(
            *d, 32, 8,
            [&](int32_t r, int32_t q) {
                return r >= 1 && r <= 2 && q >= 1 && q <= 2 ? c.fLevels[(r - 1) * 2 + q - 1] : 0;
            },
            [&](int32_t, int32_t q) { return q <= 2 ? c.fLeft : c.fRight; });
        if (!c.fChroma) {
            delete d->fMoireChroma;
            d->fMoireChroma = nullptr;
        }
        ASSERT_TRUE(d->fMoireGrid->Setup_Y(13));
        double red = -1, blue = -1, alpha = -1;
        d->GreenSiteMoireGuidance(13, 13, red, blue, alpha);
        EXPECT_NEAR(red, c.fRed, 1e-6);
        EXPECT_NEAR(blue, c.fBlue, 1e-6);
        EXPECT_DOUBLE_EQ(alpha, c.fAlpha);
        if (c.fClamped) {
            EXPECT_GT(red, 0.001);
            EXPECT_LT(blue, 16.0);
        }
        d->GreenSiteMoireGuidance(13, 13, red, blue, alpha);
        EXPECT_EQ(log.Count("outside (0.001, 16), clamped"), c.fClamped ? 1 : 0);
    }
}

// The pass under moire guidance on a flat mosaic: a mask of 30 everywhere with ratios 0.5 and 2
// decides with codes 34, and red g0 / 0.5 and blue g0 / 2 are held at the flat colour samples
// beside the site; a weak mask leaves the flat fallback.
TEST(DemosaicCorrelatGreenColours, MoireDecidesThePass)
{
    CInstalledDebugManager<> debug;
    const struct {
        uint16_t fGreen;
        int32_t fLevel;
        std::array<uint16_t, 3> fPixel;
        uint8_t fCode;
    } cases[] = {
        {1000, 30, {1000, 1000, 1000}, 34},
        {40000, 30, {40000, 40000, 40000}, 34},
        {1000, 19, {1000, 1000, 1000}, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fGreen) + " at level " + std::to_string(c.fLevel));
        sFlatRun run(c.fGreen, nullptr, 48);
        FakeMoire(
            *run.fDemosaic, 48, 8, [&](int32_t, int32_t) { return c.fLevel; },
            [](int32_t, int32_t) {
                return std::array<float, 2>{0.5f, 2.0f};
            });
        ASSERT_TRUE(run.fDemosaic->RedBlueatGreenPass());
        // Green site (row 16, column 17) of the mosaic: pixel (12, 13).
        const uint16_t* p = run.fSetup.Pixel(12, 13);
        EXPECT_EQ((std::array<uint16_t, 3>{p[0], p[1], p[2]}), c.fPixel);
        EXPECT_EQ(run.Codes(16, 17)[0], c.fCode);
        if (c.fCode == 34)
            EXPECT_EQ(run.Codes(16, 17)[1], 34);
    }
}

// The moire blend of a green site's red: a flat neighbourhood of 1000 interpolates 1000 (code 33)
// and the moire value is 1000 / 1.2 = 833 (a ratio near grey, which the colour samples beside the
// site do not bound). With the erosion switch set the moire value decides
// above alpha 0.1; cleared, the two mix by alpha.
TEST(DemosaicCorrelatGreenColours, MoireBlend)
{
    CInstalledDebugManager<> debug;
    const uint8_t noCodes[4] = {255, 255, 255, 255};
    const struct {
        double fAlpha;
        bool fSwitch;
        uint16_t fRed;
    } cases[] = {{0.5, true, 833}, {0.05, true, 1000}, {0.1, true, 1000}, {0.5, false, 916}, {0.05, false, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fAlpha) + (c.fSwitch ? " switch set" : " switch clear"));
        sGreenNeighbourhood n(Thousand, Thousand, Thousand);
        n.fDemosaic->fNoMaskErosion = c.fSwitch;
        uint8_t a = 0, b = 0;
        double q = 1.0, record[5] = {};
        EXPECT_EQ(n.fDemosaic->RedatGreen(n.fSite, noCodes, &a, &b, q, record, 1.2, c.fAlpha, true), c.fRed);
        EXPECT_EQ(a, 33);
        EXPECT_EQ(n.fDemosaic->BlueatGreen(n.fSite, a, b, record, q, 1.2, c.fAlpha, false), c.fRed);
    }
}

// The whole pass against the numpy model on a seeded 40 x 40 mosaic: textures, flat patches,
// edges and lines; some green sites already set; the neighbours' codes at random; a moire mask
// of mixed levels over a grid whose ratios differ from the cells' own pair and are missing in
// places. The pictures and both code images must agree exactly.
TEST(DemosaicCorrelatGreenColours, PassMatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    for (uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (random() % 100000) / 100000.0; };
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 40;
        s.fWidth = s.fHeight = 32;
        s.fXOffset = s.fYOffset = 4;
        s.fMosaic.assign(40 * 40, 0);
        // The scene: green and two colour ratios per quadrant kind.
        const auto green = [&](int32_t x, int32_t y) {
            const int32_t kind = (x / 20) + 2 * (y / 20);
            switch (kind) {
            case 0:
                return 3000.0 + random() % 4;   // flat
            case 1:
                return (x + y) % 6 < 3 ? 9000.0 : 2500.0 + random() % 50;   // diagonal stripes
            case 2:
                return 1500.0 + 120.0 * x + random() % 200;   // ramp
            default:
                return y == 30 ? 600.0 : 5000.0 + random() % 2500;   // texture and a line
            }
        };
        const auto colour = [&](double g, int32_t c) { return g * (c == 0 ? uniform(0.6, 0.7) : uniform(1.2, 1.4)); };
        auto d = s.Make(0, 0);
        std::vector<double> G(40 * 40);
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                G[y * 40 + x] = green(x, y);
                const int32_t c = (y & 1) + (x & 1);
                s.At(y, x) = uint16_t(c == 1 ? G[y * 40 + x] : colour(G[y * 40 + x], c / 2));
            }
        for (int32_t j = 0; j < 32; ++j)
            for (int32_t i = 0; i < 32; ++i) {
                const int32_t y = j + 4, x = i + 4, c = (y & 1) + (x & 1);
                uint16_t* p = &s.fRgb[(size_t(j) * 32 + i) * 3];
                p[1] = uint16_t(c == 1 ? s.At(y, x) : G[y * 40 + x] + random() % 300);
                if (c != 1) {
                    p[c] = s.At(y, x);
                    p[2 - c] = uint16_t(colour(G[y * 40 + x], 1 - c / 2));
                } else if (random() % 15 == 0) {
                    p[0] = uint16_t(700 + random() % 100), p[2] = uint16_t(800 + random() % 100);   // set already
                }
            }
        d->fGradAB = CDemosaicCorrelat::sNewGradAB(40, 40);
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                uint8_t* codes = RowOf(d->fGradAB, y) + 2 * x;
                const uint32_t pick = random() % 4;
                codes[0] = uint8_t(pick < 2 ? pick : random() % 34);
                codes[1] = uint8_t(random() % 34);
            }
        const int32_t levels[] = {0, 0, 19, 23, 26, 30, 30, 30};
        FakeMoire(
            *d, 40, 8, [&](int32_t, int32_t) { return levels[random() % 8]; },
            [&](int32_t, int32_t) {
                return std::array<float, 2>{random() % 6 == 0 ? 0.0f : float(uniform(0.3, 2.0)),
                                            random() % 6 == 0 ? 0.0f : float(uniform(0.5, 3.0))};
            });
        const int32_t across = d->fMoireGrid->fNbOfGridPoints_X, down = d->fMoireGrid->fNbOfGridPoints_Y;
        for (int32_t r = 0; r < down; ++r)
            for (int32_t q = 0; q < across; ++q)
                for (int32_t c = 0; c < 2; ++c)
                    reinterpret_cast<float*>(RowOf(d->fMoireChroma, r))[2 * q + c] = float(uniform(0.4, 2.5));

        std::vector<double> data = {40, 40, 32, 32, 4, 4, 8, double(down), double(across)};
        data.insert(data.end(), s.fMosaic.begin(), s.fMosaic.end());
        data.insert(data.end(), s.fRgb.begin(), s.fRgb.end());
        const auto* codeImage = RowOf(d->fGradAB, 0);
        data.insert(data.end(), codeImage, codeImage + 40 * 40 * 2);
        for (int32_t r = 0; r < down; ++r)
            data.insert(data.end(), RowOf(d->fMoireMask, r), RowOf(d->fMoireMask, r) + across);
        const float* grid = d->fMoireGrid->GetValues();
        data.insert(data.end(), grid, grid + down * across * 2);
        for (int32_t r = 0; r < down; ++r) {
            const auto* row = reinterpret_cast<const float*>(RowOf(d->fMoireChroma, r));
            data.insert(data.end(), row, row + across * 2);
        }

        ASSERT_TRUE(d->RedBlueatGreenPass());
        std::vector<double> ours(s.fRgb.begin(), s.fRgb.end());
        ours.insert(ours.end(), codeImage, codeImage + 40 * 40 * 2);
        std::map<int32_t, int32_t> kinds;   // how the green sites of the walk were decided
        for (int32_t y = 10; y < 30; ++y)
            for (int32_t x = 10; x < 30; ++x)
                if (((x + y) & 1) != 0)
                    ++kinds[codeImage[(y * 40 + x) * 2] >= 32 ? codeImage[(y * 40 + x) * 2] : 0];
        EXPECT_GT(kinds[34], 0);
        EXPECT_GT(kinds[33], 0);
        EXPECT_GT(kinds[0], 0);

        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(std::string("exec(open('") + ZR_CORRELAT_MODEL + "').read())\n" +
                                 "H, W, h, w, xoff, yoff, cell, gh, gw = [int(v) for v in data[:9]]\n"
                                 "o = 9\n"
                                 "mos = data[o:o + H * W].reshape(H, W); o += H * W\n"
                                 "rgb = data[o:o + h * w * 3].reshape(h, w, 3).copy(); o += h * w * 3\n"
                                 "codes = data[o:o + H * W * 2].reshape(H, W, 2).copy(); o += H * W * 2\n"
                                 "mask = data[o:o + gh * gw].reshape(gh, gw); o += gh * gw\n"
                                 "grid = data[o:o + gh * gw * 2].reshape(gh, gw, 2); o += gh * gw * 2\n"
                                 "chroma = data[o:o + gh * gw * 2].reshape(gh, gw, 2)\n"
                                 "green_site_pass(mos, rgb, codes, mask, grid, chroma, cell, xoff, yoff)\n"
                                 "out(rgb.reshape(-1), codes.reshape(-1))\n",
                             data, model));
        ASSERT_EQ(model.size(), ours.size());
        int32_t shown = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            if (ours[i] != model[i] && shown++ < 10) {
                const bool code = i >= s.fRgb.size();
                const size_t k = code ? i - s.fRgb.size() : i;
                ADD_FAILURE() << (code ? "code " : "sample ") << k << ": " << ours[i] << " against " << model[i];
            }
        EXPECT_EQ(shown, 0);
    }
}

// Stick 0 (vertical) with red 900 in the column left and `right` in the column right, greens
// 1000: both sides match the stick equally, so est = g0 (rC + rD) / 2, pulled toward the green
// where one side is near neutral.
TEST(DemosaicCorrelatGreenColours, StickEstimate)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        double fLeft, fRight, fExpected;
    };
    for (const sCase c : {sCase{900, 1200, 1025}, sCase{1100, 1300, 1200}, sCase{1000, 1000, 1000}}) {
        sGreenNeighbourhood n(
            [&](int32_t dx, int32_t dy) {
                const bool red = (dx & 1) != 0 && (dy & 1) == 0;
                return red ? (dx < 0 ? c.fLeft : c.fRight) : 1000.0;
            },
            Thousand, Thousand);
        double stick[5];
        n.fDemosaic->GreenStickValues(n.fSite, 0, stick);
        EXPECT_NEAR(n.fDemosaic->StickEstimate(n.fSite, 0, stick, true), c.fExpected, 0.5) << c.fLeft;
        // Along the vertical axis stick 1 reads the rows above and below the same way.
        sGreenNeighbourhood t(
            [&](int32_t dx, int32_t dy) {
                const bool blue = (dy & 1) != 0 && (dx & 1) == 0;
                return blue ? (dy < 0 ? c.fLeft : c.fRight) : 1000.0;
            },
            Thousand, Thousand);
        t.fDemosaic->GreenStickValues(t.fSite, 1, stick);
        EXPECT_NEAR(t.fDemosaic->StickEstimate(t.fSite, 1, stick, false), c.fExpected, 0.5) << c.fLeft;
    }
}

// Lists of five greens: the same list is 0 apart, and two lists of zeros, which have no level to
// compare, are as far apart as lists can be, so a dark neighbourhood weighs both sides alike.
TEST(DemosaicCorrelatGreenColours, LineDistanceOfDarkLists)
{
    CInstalledDebugManager<> debug;
    sGreenNeighbourhood n(Thousand, Thousand, Thousand);
    const double zeros[5] = {0, 0, 0, 0, 0}, ramp[5] = {100, 200, 300, 400, 500};
    EXPECT_EQ(n.fDemosaic->LineDistance(zeros, zeros), 1.0);
    EXPECT_EQ(n.fDemosaic->LineDistance(ramp, ramp), 0.0);
    double a = -1, b = -1;
    n.fDemosaic->LineDistancePair(zeros, zeros, ramp, a, b);
    EXPECT_EQ(a, 1.0);
    EXPECT_EQ(b, n.fDemosaic->LineDistance(zeros, ramp));
    // A green site of 0 among greens of 0 and reds of 4000: the estimate stays 0.
    sGreenNeighbourhood dark([](int32_t dx, int32_t dy) { return ((dx + dy) & 1) == 0 ? 0.0 : 4000.0; },
                             [](int32_t, int32_t) { return 0.0; }, [](int32_t, int32_t) { return 4000.0; });
    double stick[5];
    dark.fDemosaic->GreenStickValues(dark.fSite, 0, stick);
    EXPECT_EQ(dark.fDemosaic->StickEstimate(dark.fSite, 0, stick, true), 0.0);
}

TEST(DemosaicCorrelatGreenColours, MatchConfigGroups)
{
    struct sCase {
        int32_t fCode, fNeighbour;
        bool fMatch;
    };
    const sCase cases[] = {{0, 13, true},  {0, 16, false}, {16, 23, true}, {1, 12, true},  {1, 0, false},
                           {17, 22, true}, {6, 6, true},   {6, 9, false},  {7, 8, false},  {14, 14, false},
                           {24, 24, false}, {33, 33, false}, {2, 5, true}, {18, 21, true}, {3, 17, false}};
    for (const sCase& c : cases)
        EXPECT_EQ(CDemosaicCorrelat::MatchConfig(c.fCode, c.fNeighbour), c.fMatch) << c.fCode << " " << c.fNeighbour;
}

// A site and its right neighbour, both coded along the row: (3000, 2000, 1000) and
// (1000, 2000, 3000) have red and blue on opposite sides of neutral, so both reds move toward
// their blues; the other rows each break one rule. The pair is found along the mosaic's rows
// whatever the turn of the picture.
TEST(DemosaicCorrelatGreenColours, DesaturationPass)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        uint8_t fSite, fLeft, fRight;
        std::array<uint16_t, 3> fSitePixel, fRightPixel;
        std::array<uint16_t, 6> fExpected;   // site, then right neighbour
    };
    const sCase cases[] = {
        {"right matches", 0, 1, 2, {3000, 2000, 1000}, {1000, 2000, 3000}, {1000, 2000, 1000, 2997, 2000, 3000}},
        {"short sticks match", 16, 1, 23, {3000, 2000, 1000}, {1000, 2000, 3000}, {1000, 2000, 1000, 2997, 2000, 3000}},
        {"site code 14", 14, 0, 0, {3000, 2000, 1000}, {1000, 2000, 3000}, {3000, 2000, 1000, 1000, 2000, 3000}},
        {"site code 33", 33, 0, 0, {3000, 2000, 1000}, {1000, 2000, 3000}, {3000, 2000, 1000, 1000, 2000, 3000}},
        {"neighbours vertical", 0, 1, 1, {3000, 2000, 1000}, {1000, 2000, 3000}, {3000, 2000, 1000, 1000, 2000, 3000}},
        {"long and short", 0, 1, 16, {3000, 2000, 1000}, {1000, 2000, 3000}, {3000, 2000, 1000, 1000, 2000, 3000}},
        {"neighbour too dark", 0, 1, 2, {3000, 2000, 1000}, {150, 300, 450}, {3000, 2000, 1000, 150, 300, 450}},
        {"same side of neutral", 0, 1, 2, {3000, 2000, 1000}, {3000, 2000, 1000}, {3000, 2000, 1000, 3000, 2000, 1000}},
        // The site's step would raise the neighbour's red to 2997, further from its green of
        // 1000, and is discarded; the neighbour's own step, measuring from that green, lowers its
        // blue and the site's red instead.
        {"neighbour's own step", 0, 1, 2, {3000, 2000, 1000}, {1000, 1000, 2000}, {1499, 2000, 1000, 1000, 1000, 999}},
        // The site's red would fall from 6000 to 1000: its brightness ratio 2.5 is above 2.
        {"too bright", 0, 1, 2, {6000, 1000, 1000}, {1000, 2000, 6000}, {6000, 1000, 1000, 1000, 2000, 6000}},
    };
    for (int32_t rotation : {0, 90, 180, 270}) {
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(c.fName) + " at " + std::to_string(rotation));
            sCorrelatSetup s;
            s.fRotation = rotation;
            if (rotation == 90 || rotation == 270)
                std::swap(s.fWidth, s.fHeight);
            auto d = s.Make(2000, 2000);
            d->fGradAB = CDemosaicCorrelat::sNewGradAB(s.fBayerWidth, s.fBayerHeight);
            for (int32_t y = 0; y < s.fBayerHeight; ++y)
                for (int32_t x = 0; x < s.fBayerWidth; ++x)
                    CodesAt(*d->fGradAB, y, x)[0] = 24;
            const int32_t y = 16, x = 17;
            CodesAt(*d->fGradAB, y, x)[0] = c.fSite;
            CodesAt(*d->fGradAB, y, x - 1)[0] = c.fLeft;
            CodesAt(*d->fGradAB, y, x + 1)[0] = c.fRight;
            // The mosaic site (y, x) and (y, x + 1) in the RGB image, turned.
            const int32_t i = x - s.fXOffset, j = y - s.fYOffset, W = s.fWidth, H = s.fHeight;
            const auto pixel = [&](int32_t di) -> uint16_t* {
                const int32_t u = i + di;
                const int32_t row = rotation == 0 ? j : rotation == 90 ? u : rotation == 180 ? H - 1 - j : H - 1 - u;
                const int32_t col = rotation == 0 ? u : rotation == 90 ? W - 1 - j : rotation == 180 ? W - 1 - u : j;
                return &s.fRgb[(size_t(row) * W + col) * 3];
            };
            uint16_t* site = pixel(0);
            uint16_t* right = pixel(1);
            std::copy(c.fSitePixel.begin(), c.fSitePixel.end(), site);
            std::copy(c.fRightPixel.begin(), c.fRightPixel.end(), right);
            ASSERT_TRUE(d->DeSatHighCromagradConfigPass());
            EXPECT_EQ((std::array<uint16_t, 6>{site[0], site[1], site[2], right[0], right[1], right[2]}), c.fExpected);
        }
    }
}

// The desaturation pass against the numpy model on seeded warm and cool pixels whose codes come
// from every group, so that pairs chain along rows, columns and diagonals: each decision reads the
// picture as it was before the pass, and the pictures must agree exactly.
TEST(DemosaicCorrelatGreenColours, DesaturationMatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    const uint8_t pool[] = {0, 2, 13, 16, 23, 1, 4, 12, 17, 22, 6, 9, 7, 8, 14, 15, 24, 33, 34};
    for (uint32_t seed : {5u, 6u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (random() % 100000) / 100000.0; };
        sCorrelatSetup s;
        s.fHighlightLevel = 1;
        auto d = s.Make(2000, 0);
        for (size_t k = 0; k < s.fRgb.size(); k += 3) {
            const double g = uniform(1500, 2500) * (random() % 10 == 0 ? 0.1 : 1.0);
            const bool warm = random() % 2 == 0;
            const double hot = g * uniform(1.1, 2.2), cold = g * uniform(0.45, 0.95);
            s.fRgb[k] = uint16_t(warm ? hot : cold);
            s.fRgb[k + 1] = uint16_t(g);
            s.fRgb[k + 2] = uint16_t(warm ? cold : hot);
        }
        d->fGradAB = CDemosaicCorrelat::sNewGradAB(s.fBayerWidth, s.fBayerHeight);
        for (int32_t y = 0; y < s.fBayerHeight; ++y)
            for (int32_t x = 0; x < s.fBayerWidth; ++x)
                RowOf(d->fGradAB, y)[2 * x] = random() % 3 == 0 ? pool[random() % sizeof pool] : uint8_t(random() % 2);
        std::vector<double> data = {double(s.fBayerWidth), double(s.fBayerHeight), double(s.fWidth),
                                    double(s.fHeight),     double(s.fXOffset),     double(s.fYOffset)};
        data.insert(data.end(), s.fRgb.begin(), s.fRgb.end());
        const uint8_t* codes = RowOf(d->fGradAB, 0);
        data.insert(data.end(), codes, codes + 2 * s.fBayerWidth * s.fBayerHeight);
        const std::vector<uint16_t> before = s.fRgb;
        ASSERT_TRUE(d->DeSatHighCromagradConfigPass());
        int32_t changed = 0;
        for (size_t k = 0; k < before.size(); ++k)
            changed += before[k] != s.fRgb[k];
        EXPECT_GT(changed, 0);
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(std::string("exec(open('") + ZR_CORRELAT_MODEL + "').read())\n" +
                                 "BW, BH, w, h, xoff, yoff = [int(v) for v in data[:6]]\n"
                                 "rgb = data[6:6 + w * h * 3].reshape(h, w, 3).copy()\n"
                                 "codes = data[6 + w * h * 3:].reshape(BH, BW, 2)\n"
                                 "desat_pass(rgb, codes, xoff, yoff)\n"
                                 "out(rgb.reshape(-1))\n",
                             data, model));
        ASSERT_EQ(model.size(), s.fRgb.size());
        int32_t wrong = 0;
        for (size_t k = 0; k < model.size(); ++k)
            if (model[k] != s.fRgb[k] && wrong++ < 10)
                ADD_FAILURE() << "sample " << k << ": " << s.fRgb[k] << " against " << model[k];
        EXPECT_EQ(wrong, 0) << changed << " samples changed";
    }
}

TEST(DemosaicCorrelatGreenColours, DesaturationWithoutCopy)
{
    CInstalledDebugManager<> debug;
    std::string key = "DumpCDM";
    debug.fManager.SetKey(key, false, 1);
    sCorrelatLog log;
    auto* saved = CDemosaicCorrelat::sCopyRGB;
    CDemosaicCorrelat::sCopyRGB = [](const CGenImage&) -> CGenImage* { return nullptr; };
    sCorrelatSetup s;
    s.fHighlightLevel = 1;
    auto d = s.Make(1000, 0);
    ASSERT_TRUE(d->fRunDeSat);
    const std::string dump = d->fRGBImage->fDumpFolder + "DemosaicCorrelatW40H32.raw";
    std::filesystem::remove(dump);
    d->fHighlightMode = 1, d->ftotGain = 2.0;   // the plain output gain, to see it ran
    EXPECT_FALSE(d->Run());
    CDemosaicCorrelat::sCopyRGB = saved;
    EXPECT_EQ(log.Count("no copy of the RGB image"), 1);
    // The output gain still ran: the flat mosaic comes out at twice its level.
    EXPECT_EQ(s.Pixel(12, 13)[0], 2000);
    EXPECT_EQ(s.Pixel(12, 13)[1], 2000);
    // And the picture was dumped.
    EXPECT_TRUE(std::filesystem::exists(dump));
}

// A whole run over a smooth colour scene with a sharp colour edge, at every rotation: every pixel
// is written (the edges not every pass walks take plain means), and the rest stays
// near the scene.
TEST(DemosaicCorrelatGreenColours, RunFillsEveryPixel)
{
    CInstalledDebugManager<> debug;
    const int32_t n = 72;
    const auto scene = [](int32_t x, int32_t y, int32_t c) {
        const double base[3] = {9000 + 60.0 * x, 12000 + 40.0 * y, 7000 + 30.0 * (x + y)};
        return base[c] * (x + y > 70 ? 0.5 : 1.0) * (c == 0 && x > 40 ? 1.6 : 1.0);
    };
    std::vector<uint16_t> mosaic(size_t(n) * n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            mosaic[size_t(y) * n + x] = uint16_t(scene(x, y, (y & 1) + (x & 1)));
    for (int32_t rotation : {0, 90, 180, 270}) {
        SCOPED_TRACE(rotation);
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = n;
        s.fWidth = s.fHeight = 56;
        s.fXOffset = s.fYOffset = 8;
        s.fRotation = rotation;
        s.fMosaic = mosaic;
        auto d = s.Make(0, 0);
        ASSERT_TRUE(d->Run());
        double worst = 0;
        for (int32_t j = 0; j < 56; ++j)
            for (int32_t i = 0; i < 56; ++i) {
                // The RGB pixel of mosaic (8 + j, 8 + i).
                int32_t col = i, row = j;
                if (rotation == 90)
                    col = 55 - j, row = i;
                else if (rotation == 180)
                    col = 55 - i, row = 55 - j;
                else if (rotation == 270)
                    col = j, row = 55 - i;
                const uint16_t* p = s.Pixel(row, col);
                for (int32_t c = 0; c < 3; ++c) {
                    ASSERT_NE(p[c], 0) << i << ", " << j;
                    if (j < 6 || j >= 45 || i < 6 || i >= 48)
                        continue;   // the plain edges
                    worst = std::max(worst, std::fabs(p[c] - scene(8 + i, 8 + j, c)) / scene(8 + i, 8 + j, c));
                }
            }
        EXPECT_LT(worst, 0.5);
    }
}

// A grey zone plate and grey stripes near the mosaic's limit: the false colour stays bounded, on
// the stripes the moire stage at least halves it, and at every level each channel's mean stays
// within 5 % of the scene's grey (the moire stage's fine-grid ratios once turned the plate cyan,
// red 17 % below green).
TEST(DemosaicCorrelatGreenColours, GreyScenesStayGrey)
{
    CInstalledDebugManager<> debug;
    const int32_t n = 128;
    std::vector<uint16_t> stripes(size_t(n) * n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            stripes[size_t(y) * n + x] = uint16_t(30000 + 20000 * std::cos(2 * M_PI * 0.42 * (x + 0.3 * y)));
    const std::vector<uint16_t> scenes[2] = {ZonePlate(n), stripes};
    for (int32_t k = 0; k < 2; ++k) {
        double chroma[3] = {0, 0, 0};
        for (int32_t level : {0, 3, 5}) {
            SCOPED_TRACE(level);
            // Developed with the level's margin (as far as the mosaic reaches), the inside kept.
            const int32_t m = n - 32, grow = std::min(CDemosaicCorrelat::GetExtraMargin(level), 16);
            sCorrelatSetup s;
            s.fBayerWidth = s.fBayerHeight = n;
            s.fWidth = s.fHeight = m + 2 * grow;
            s.fXOffset = s.fYOffset = 16 - grow;
            s.fMoireLevel = level;
            s.fMosaic = scenes[k];
            auto d = s.Make(0, 0);
            ASSERT_TRUE(d->Run());
            double sum = 0, grey = 0, truth = 0, channels[3] = {0, 0, 0};
            int32_t count = 0;
            for (int32_t y = 8; y < m - 8; ++y)
                for (int32_t x = 8; x < m - 8; ++x) {
                    const uint16_t* p = s.Pixel(y + grow, x + grow);
                    sum += std::fabs(double(p[0]) - p[1]) + std::fabs(double(p[2]) - p[1]);
                    grey += p[1];
                    truth += scenes[k][size_t(y + 16) * n + x + 16];
                    for (int32_t c = 0; c < 3; ++c)
                        channels[c] += p[c];
                    ++count;
                }
            chroma[level / 2] = sum / count / (grey / count);
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_NEAR(channels[c] / truth, 1.0, 0.05) << "channel " << c;
            // Red and blue stay balanced: the moire ratios of both colours come from windows of
            // the same shape (blue was 2.5 % below red at levels 3 and 5 on the zone plate).
            EXPECT_NEAR(channels[2] / channels[0], 1.0, 0.012);
        }
        printf("%s: mean |R - G| + |B - G| over G: level 0 %.4f, level 3 %.4f, level 5 %.4f\n",
               k ? "stripes" : "zone plate", chroma[0], chroma[1], chroma[2]);
        EXPECT_LT(chroma[0], 0.5);
        EXPECT_LT(chroma[1], chroma[0]);
        if (k == 1)
            EXPECT_LT(chroma[1], chroma[0] / 2);
    }
}

namespace {

// Mean CIE chroma sqrt(a*^2 + b*^2) of 16-bit linear RGB pictures (sRGB primaries, D65 white),
// over the pixels a weight of 1 selects; one figure per picture.
const char* const kBandChromaModel = R"PY(
count, pixels = int(data[0]), int(data[1])
M = np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]])
white = M @ np.ones(3)
def f(t):
    d = 6 / 29
    return np.where(t > d ** 3, np.cbrt(t), t / (3 * d * d) + 4 / 29)
res = []
for k in range(count):
    base = 2 + k * pixels * 4
    rgb = data[base:base + 3 * pixels].reshape(-1, 3) / 65535.0
    w = data[base + 3 * pixels:base + 4 * pixels] > 0
    xyz = rgb @ M.T / white
    fx, fy, fz = f(xyz[:, 0]), f(xyz[:, 1]), f(xyz[:, 2])
    a, b = 500 * (fx - fy), 200 * (fy - fz)
    res.append(np.sqrt(a * a + b * b)[w].mean())
out(np.array(res))
)PY";

}   // namespace

// Moire suppression on grey scenes: the chroma where the zone plate runs at 0.3 to 0.5 cycles per
// pixel, and on stripes at 0.42, at moire levels 0, 3 and 5, each developed with its margin: level
// 3 leaves at most a third of the false colour of level 0 on both. Most of the zone plate's band
// lies near the picture's edges, where the first pass's one-sided means without moire guidance
// were kept when the area was not grown (0.83 of level 0).
TEST(DemosaicCorrelatGreenColours, MoireLevelsCalmTheBandChroma)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    const int32_t n = 128, m = n - 32;
    std::vector<uint16_t> stripes(size_t(n) * n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            stripes[size_t(y) * n + x] = uint16_t(30000 + 20000 * std::cos(2 * M_PI * 0.42 * (x + 0.3 * y)));
    const std::vector<uint16_t> scenes[2] = {ZonePlate(n), stripes};
    const int32_t levels[3] = {0, 3, 5};
    std::vector<double> data = {6, double(m) * m};
    for (int32_t k = 0; k < 2; ++k)
        for (int32_t level : levels) {
            // As a development develops it: the area grown by the level's margin (as far as the
            // mosaic reaches), the inside kept.
            const int32_t grow = std::min(CDemosaicCorrelat::GetExtraMargin(level), 16);
            sCorrelatSetup s;
            s.fBayerWidth = s.fBayerHeight = n;
            s.fWidth = s.fHeight = m + 2 * grow;
            s.fXOffset = s.fYOffset = 16 - grow;
            s.fMoireLevel = level;
            s.fMosaic = scenes[k];
            auto d = s.Make(0, 0);
            ASSERT_TRUE(d->Run());
            for (int32_t r = grow; r < grow + m; ++r)
                data.insert(data.end(), s.fRgb.begin() + (size_t(r) * s.fWidth + grow) * 3,
                            s.fRgb.begin() + (size_t(r) * s.fWidth + grow + m) * 3);
            // The zone plate's local frequency is its radius over n cycles per pixel.
            for (int32_t y = 0; y < m; ++y)
                for (int32_t x = 0; x < m; ++x) {
                    const double r = std::hypot(y + 16 - n / 2.0, x + 16 - n / 2.0) / n;
                    const bool inside = y >= 8 && x >= 8 && y < m - 8 && x < m - 8;
                    data.push_back(inside && (k == 1 || (r >= 0.3 && r <= 0.5)));
                }
        }
    std::vector<double> chroma;
    ASSERT_TRUE(RunNumpy(kBandChromaModel, data, chroma));
    ASSERT_EQ(chroma.size(), 6u);
    for (int32_t k = 0; k < 2; ++k) {
        const double* c = &chroma[size_t(k) * 3];
        printf("%s: band chroma at moire level 0 %.2f, level 3 %.2f (%.2f of level 0), level 5 %.2f\n",
               k ? "stripes at 0.42" : "grey zone plate", c[0], c[1], c[1] / c[0], c[2]);
        EXPECT_LE(c[1], c[0] / 3);
    }
}
