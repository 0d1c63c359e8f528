// The correlation demosaic's choice at a green site: the line of constant green / red ratio and
// the choice among the sticks of greens, on small neighbourhoods built for each rule.
#include "DemosaicCorrelatTestSupport.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UDemosaicCorrelat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#ifndef ZR_CORRELAT_MODEL
#define ZR_CORRELAT_MODEL ""
#endif

namespace {
double Constant(int32_t, int32_t)
{
    return 1000.0;
}
}   // namespace

TEST(DemosaicCorrelatGreenSite, RatioLine)
{
    CInstalledDebugManager<> debug;
    // The same value everywhere: every set is steady and set 0 wins, but the line does not stand
    // apart from its sides.
    {
        sGreenNeighbourhood n(Constant, Constant, Constant);
        int32_t line = -1, set = -1;
        double ratio = 0;
        EXPECT_FALSE(n.fDemosaic->ChromaRatioMatchGr(n.fSite, line, ratio, &set));
        EXPECT_EQ(set, 0);
    }
    // The site's row: greens 800 beside reds 1000, the greens above and below it 1200. Sets 2,
    // 6 and 8 are all steady; the lowest, line 1, wins.
    const auto row = [](int32_t dx, int32_t dy) {
        if (((dx + dy) & 1) != 0)
            return 1000.0;   // red and blue sites
        return dy == 0 ? 800.0 : std::abs(dy) == 1 ? 1200.0 : 1000.0;
    };
    {
        sGreenNeighbourhood n(row, Constant, Constant);
        int32_t line = -1, set = -1;
        double ratio = 0;
        EXPECT_TRUE(n.fDemosaic->ChromaRatioMatchGr(n.fSite, line, ratio, &set));
        EXPECT_EQ(set, 2);
        EXPECT_EQ(line, 1);
        EXPECT_DOUBLE_EQ(ratio, 0.8);
    }
    // Sides only 10 % brighter are not apart enough.
    {
        sGreenNeighbourhood n(
            [](int32_t dx, int32_t dy) {
                if (((dx + dy) & 1) != 0)
                    return 1000.0;
                return dy == 0 ? 800.0 : std::abs(dy) == 1 ? 880.0 : 1000.0;
            },
            Constant, Constant);
        int32_t line = -1;
        double ratio = 0;
        EXPECT_FALSE(n.fDemosaic->ChromaRatioMatchGr(n.fSite, line, ratio));
    }
}

TEST(DemosaicCorrelatGreenSite, StickChoice)
{
    CInstalledDebugManager<> debug;
    const uint8_t none[4] = {9, 9, 9, 9};
    // The same value everywhere: every stick even, every distance 0, every cost 10, nothing trusted,
    // and of two equally near side sticks the second is measured.
    {
        sGreenNeighbourhood n(Constant, Constant, Constant);
        sStickChoice choice;
        n.fDemosaic->ChooseGreenSiteSticks(n.fSite, none, choice);
        for (int32_t i = 0; i < 14; ++i) {
            EXPECT_EQ(choice.fCost[i], 10.0) << i;
            EXPECT_EQ(choice.fSide[i], 2 * i + 1) << i;
        }
        EXPECT_FALSE(choice.fTrusted);
    }
    // Vertical stripes: the vertical sticks are even and near their sides, so stick 0 is trusted.
    const auto stripes = [](int32_t dx, int32_t) { return 1000.0 + 400 * ((dx + 10) % 3); };
    {
        sGreenNeighbourhood n(stripes, stripes, Constant);
        sStickChoice choice;
        n.fDemosaic->ChooseGreenSiteSticks(n.fSite, none, choice);
        EXPECT_EQ(choice.fBest, 0);
        EXPECT_EQ(choice.fVariation[0], 0.0);   // values within 1 of each other count as even
        EXPECT_TRUE(choice.fTrusted);
        EXPECT_LE(choice.fWeight, 0.5);
    }
    // The neighbours' vote: three first codes 0 halve the vertical stick's variation, three codes
    // 1 the horizontal one's, two and two neither.
    const auto texture = [](int32_t dx, int32_t dy) { return 1000.0 + 97 * ((dx * 5 + dy * 3 + 50) % 7); };
    sGreenNeighbourhood n(texture, texture, Constant);
    sStickChoice plain;
    n.fDemosaic->ChooseGreenSiteSticks(n.fSite, none, plain);
    ASSERT_GT(plain.fVariation[0], 0);
    ASSERT_GT(plain.fVariation[1], 0);
    const struct {
        uint8_t fCodes[4];
        double fVertical, fHorizontal;
    } votes[] = {{{0, 0, 0, 1}, 0.5, 1}, {{0, 0, 1, 1}, 1, 1}, {{1, 1, 33, 1}, 1, 0.5}, {{0, 0, 0, 0}, 0.5, 1}};
    for (const auto& v : votes) {
        sStickChoice choice;
        n.fDemosaic->ChooseGreenSiteSticks(n.fSite, v.fCodes, choice);
        EXPECT_DOUBLE_EQ(choice.fVariation[0], plain.fVariation[0] * v.fVertical);
        EXPECT_DOUBLE_EQ(choice.fVariation[1], plain.fVariation[1] * v.fHorizontal);
    }
    // The weight of the second stick: cost 0.1 and 0.15 give 0.4; a second at 0.2 gives nothing.
    const struct {
        double fSecondCost, fWeight;
    } weights[] = {{0.15, 0.4}, {0.2, 0}};
    for (const auto& w : weights) {
        double sticks[70] = {}, costs[14];
        std::fill(costs, costs + 14, 5.0);
        costs[4] = 0.1, costs[8] = w.fSecondCost;
        double bestCost = 0, secondCost = 0, alpha = -1;
        int32_t best = -1, second = -1;
        n.fDemosaic->SelectWeightedStickValue(1, sticks, costs, bestCost, best, secondCost, n.fDemosaic->fPassParams[6],
                                              second, alpha);
        EXPECT_EQ(best, 4);
        EXPECT_EQ(second, 8);
        EXPECT_DOUBLE_EQ(alpha, w.fWeight);
    }
}

// The ratio line's and the stick choice's four-lane forms (the processor's own where it has AVX2),
// their two-lane forms and their scalar forms give the same figures, to the last bit, on seeded
// neighbourhoods of red and blue rows: texture over the whole 16-bit range, flat patches (even
// sticks), and dark corners of zeros (colours that divide nothing, sticks and side sticks without
// a level, for which the line distances have their own rule and pick their own side).
TEST(DemosaicCorrelatGreenSite, StickChoiceFormsAgree)
{
    CInstalledDebugManager<> debug;
    const bool wide = CDemosaicCorrelat::sWideSticks;
    struct sRestore {
        bool fWide;
        ~sRestore()
        {
            CDemosaicCorrelat::sScalarSticks = false;
            CDemosaicCorrelat::sWideSticks = fWide;
        }
    } restore{wide};
    std::mt19937 random(101);
    int32_t trusted = 0, levelless = 0, matches = 0;
    for (int32_t i = 0; i < 240; ++i) {
        const int32_t kind = i % 5;
        const uint32_t range = kind == 0 ? 65536 : kind == 1 ? 3 : kind == 4 ? 6 : 400;
        const int32_t cornerX = int32_t(random() % 7) - 3, cornerY = int32_t(random() % 7) - 3;
        const bool across = i % 10 < 5;
        const auto value = [&](int32_t dx, int32_t dy) {
            if (kind == 3 && dx <= cornerX && dy <= cornerY)
                return 0.0;   // a dark corner
            if (kind == 4) {   // a line of steady ratio through the site, along its row or its column
                const int32_t off = std::abs(across ? dy : dx);
                const double level = ((dx + dy) & 1) != 0 ? 1000 : off == 0 ? 800 : off == 1 ? 1200 : 1000;
                return level + double(random() % range);
            }
            return (kind == 2 ? 1000.0 : 0.0) + double(random() % range);
        };
        sGreenNeighbourhood n(value, value, value);
        n.fSite.fRedRow = i % 2 == 0;
        uint8_t codes[4];
        for (uint8_t& c : codes)
            c = uint8_t(random() % 3);
        sStickChoice choices[3];
        int32_t lines[3], sets[3];
        double ratios[3];
        bool matched[3];
        for (int32_t form = 0; form < 3; ++form) {
            CDemosaicCorrelat::sScalarSticks = form == 1;
            CDemosaicCorrelat::sWideSticks = form == 0 && wide;
            n.fDemosaic->ChooseGreenSiteSticks(n.fSite, codes, choices[form]);
            lines[form] = sets[form] = -1;
            ratios[form] = 0;
            matched[form] = n.fDemosaic->ChromaRatioMatchGr(n.fSite, lines[form], ratios[form], &sets[form]);
        }
        matches += matched[1];
        trusted += choices[1].fTrusted;
        levelless += n.fSetup.fMosaic[60] == 0;   // the sticks along the dark corner's edges have no level
        for (int32_t form : {0, 2}) {
            const sStickChoice &a = choices[form], &b = choices[1];
            SCOPED_TRACE(testing::Message() << "neighbourhood " << i << ", form " << form);
            EXPECT_EQ(matched[form], matched[1]);
            EXPECT_EQ(lines[form], lines[1]);
            EXPECT_EQ(sets[form], sets[1]);
            EXPECT_EQ(std::memcmp(&ratios[form], &ratios[1], sizeof(double)), 0);
            EXPECT_EQ(a.fBest, b.fBest);
            EXPECT_EQ(a.fSecond, b.fSecond);
            EXPECT_EQ(a.fTrusted, b.fTrusted);
            for (const auto& [x, y] : {std::pair{a.fBestCost, b.fBestCost}, std::pair{a.fSecondCost, b.fSecondCost},
                                       std::pair{a.fWeight, b.fWeight}})
                EXPECT_EQ(std::memcmp(&x, &y, sizeof(double)), 0) << x << " against " << y;
            EXPECT_EQ(std::memcmp(a.fCost, b.fCost, sizeof(a.fCost)), 0);
            EXPECT_EQ(std::memcmp(a.fVariation, b.fVariation, sizeof(a.fVariation)), 0);
            EXPECT_EQ(std::memcmp(a.fSide, b.fSide, sizeof(a.fSide)), 0);
        }
    }
    EXPECT_GT(trusted, 0);
    EXPECT_GT(levelless, 0);
    EXPECT_GT(matches, 0);
}

// The ratio line, the stick choice and the red and blue they give against the model on seeded
// neighbourhoods of red and blue rows: ramps, lines of steady ratio, flat patches, texture and
// edges, with the neighbours' votes.
TEST(DemosaicCorrelatGreenSite, MatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(47);
    const int32_t count = 300;
    std::vector<double> data, ours;
    int32_t matches = 0, trusted = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t kind = i % 5;
        const bool vertical = (i / 5) % 2 == 0;
        const double base = 500.0 + random() % 3000, redLevel = 500.0 + random() % 3000;
        const double noise = kind == 2 ? 2 : kind == 3 ? 700 : 30;
        const auto green = [&](int32_t dx, int32_t dy) {
            double v = base + double(random() % uint32_t(noise));
            const int32_t along = vertical ? dx : dy;
            if (kind == 0)
                v += 90.0 * along;
            if (kind == 1 && along == 0)
                v *= 0.6;   // a line of its own
            if (kind == 4 && along > 0)
                v *= 1.7;
            return v;
        };
        const auto red = [&](int32_t dx, int32_t dy) {
            const int32_t along = vertical ? dx : dy;
            return kind == 1 && along == 0 ? 0.6 * base / 0.75 : redLevel + double(random() % uint32_t(noise));
        };
        sGreenNeighbourhood n(green, green, red);
        n.fSite.fRedRow = random() % 2 == 0;
        uint8_t codes[4];
        for (uint8_t& c : codes)
            c = uint8_t(random() % 3 == 0 ? 33 : random() % 2);
        int32_t line = -1, set = -1;
        double ratio = 0;
        const bool matched = n.fDemosaic->ChromaRatioMatchGr(n.fSite, line, ratio, &set);
        sStickChoice choice;
        n.fDemosaic->ChooseGreenSiteSticks(n.fSite, codes, choice);
        matches += matched;
        trusted += choice.fTrusted;
        data.insert(data.end(),
                    {double(n.fSite.fRedRow), double(codes[0]), double(codes[1]), double(codes[2]), double(codes[3])});
        for (size_t k = 0; k < 121; ++k)
            data.insert(data.end(),
                        {double(n.fSetup.fMosaic[k]), double(n.fSetup.fRgb[3 * k + 1]), double(n.fSetup.fRgb[3 * k])});
        ours.insert(ours.end(), {double(matched), double(matched ? line : -1), matched ? ratio : 0.0, double(set),
                                 double(choice.fBest), double(choice.fSecond), choice.fBestCost, choice.fWeight,
                                 double(choice.fTrusted)});
        ours.insert(ours.end(), choice.fCost, choice.fCost + 14);
        // Red and blue from that choice, without moire guidance.
        uint8_t first = 0, second = 0;
        double q = 1.0, record[5] = {};
        const uint16_t r = n.fDemosaic->RedatGreen(n.fSite, codes, &first, &second, q, record, 0, 0, n.fSite.fRedRow);
        const uint16_t b = n.fDemosaic->BlueatGreen(n.fSite, first, second, record, q, 0, 0, !n.fSite.fRedRow);
        ours.insert(ours.end(), {double(r), double(b), double(first), first >= 32 ? -1.0 : double(second)});
    }
    EXPECT_GT(matches, 0);
    EXPECT_LT(matches, count);
    EXPECT_GT(trusted, 0);
    EXPECT_LT(trusted, count);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(std::string("exec(open('") + ZR_CORRELAT_MODEL + "').read())\n" + "for i in range(" +
                             std::to_string(count) +
                             "):\n"
                             "    b = data[368 * i:368 * (i + 1)]\n"
                             "    im = b[5:].reshape(11, 11, 3)\n"
                             "    site = GreenSite(im[:, :, 0], im[:, :, 1], im[:, :, 2], b[0] > 0)\n"
                             "    ok, line, ratio, st = ratio_match_gr(site)\n"
                             "    lo, sec, cost, w, tr, costs = stick_choice(site, [int(v) for v in b[1:5]])\n"
                             "    out([float(ok), line, ratio, st, lo, sec, cost, w, float(tr)], costs,\n"
                             "        red_blue_at_green(site, [int(v) for v in b[1:5]]))\n",
                         data, model));
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], model[i], 1e-9 * std::max(1.0, std::fabs(model[i])))
            << "neighbourhood " << i / 27 << " entry " << i % 27;
}
