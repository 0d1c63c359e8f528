// The correlation demosaic's first pass, its stick operations and its green stick stages, against
// an independent numpy model (DemosaicCorrelatModel.py) and on small neighbourhoods built for
// each rule.
#include "DemosaicCorrelatTestSupport.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UDemosaicCorrelat.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#ifndef ZR_CORRELAT_MODEL
#define ZR_CORRELAT_MODEL ""
#endif

namespace {
// This is 2 to the power -23, the epsilon of float. FlatnessRules adds it to its denominators so
// that a threshold it builds can equal the ratio of the pass exactly.
constexpr double kEps = 1.1920928955078125e-07;

std::string ModelScript(const std::string& body)
{
    // The model is executed first in the same interpreter, so the body can call its functions by
    // their bare names. The body must end its own lines, as Python takes its blocks from them.
    return std::string("exec(open('") + ZR_CORRELAT_MODEL + "').read())\n" + body;
}

// Patches of near-constant colour with edges, thin lines and a few dark samples: both flat and
// rough neighbourhoods, and the zero rules.
std::vector<uint16_t> StructuredMosaic(int32_t width, int32_t height, uint32_t seed, int32_t noise)
{
    // The standard fixes the sequence of mt19937, so a seed gives the same mosaic with any
    // standard library.
    std::mt19937 random(seed);
    std::vector<uint16_t> mosaic(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // The sum is 0 at even row and even column, 1 at the two mixed sites and 2 where both
            // are odd. With red at (20, 20) that makes 0 red, 1 green and 2 blue.
            const int32_t colour = (y & 1) + (x & 1);
            int32_t v = (x + y < 30 ? 1000 : 3000) + colour * 400 + (x > 2 * y ? 800 : 0);
            // These are diagonal lines one sample wide: row 0 has them at columns 10, 21, 32 and
            // 43, where x + 100 is 110, 121, 132 and 143.
            if ((x - y + 100) % 11 == 0)
                v += 5000;
            // The remainder is made signed before the subtraction, as an unsigned difference would
            // wrap instead of going below zero. Noise 30 gives 0 to 60 and then -30 to 30.
            v += int32_t(random() % (2 * noise + 1)) - noise;
            // Zeros are set after the noise so that they stay exactly 0 and reach the zero rules
            // of the pass.
            if (random() % 97 == 0)
                v = 0;
            mosaic[size_t(y) * width + x] = uint16_t(std::clamp(v, 0, 65535));
        }
    return mosaic;
}

// An object whose stick operations work on neighbourhoods 11 samples wide.
std::unique_ptr<CDemosaicCorrelat> StickObject(sCorrelatSetup& s)
{
    // The width of 11 must match the neighbourhoods of these tests, which hand over a pointer to
    // their centre sample and leave the row step to the object. The RGB image is a single pixel
    // because these tests call the stick operations directly.
    s.fBayerWidth = s.fBayerHeight = 11;
    s.fWidth = s.fHeight = 1;
    s.fXOffset = s.fYOffset = 0;
    return s.Make();
}

// An 11 x 11 neighbourhood around a red site at (5, 5) from a function of (row, column).
template <class F>
std::vector<uint16_t> Neighbourhood(F value)
{
    // The centre lands at index 5 * 11 + 5 = 60, which is why callers pass &n[60]. The function is
    // called row by row, so a function that draws random numbers gives a repeatable neighbourhood.
    // It must return double, since std::clamp needs one type for all three arguments.
    std::vector<uint16_t> n(121);
    for (int32_t y = 0; y < 11; ++y)
        for (int32_t x = 0; x < 11; ++x)
            n[size_t(y) * 11 + x] = uint16_t(std::clamp(value(y - 5, x - 5), 0.0, 65535.0));
    return n;
}
}   // namespace

// The pass runs on twelve setups, six geometries for each of two seeds. Their inputs are collected
// in one array and the model is run once for all of them, then the concatenated RGB images are
// compared sample by sample. Equality is exact because both sides hold whole numbers.
TEST(DemosaicCorrelatNoGradient, MatchesModelAtEveryRotation)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    // The quarter turns swap width and height: a 32 x 40 image stands for 40 x 32 sites, which
    // still fit in the 48 x 40 mosaic. Both even and odd horizontal offsets occur, so the colour
    // under the first pixel changes too.
    const struct {
        int32_t fRotation, fWidth, fHeight, fX, fY;
        double fThreshold;
    } cases[] = {
        {0, 40, 32, 4, 4, 0.08},   {0, 44, 36, 1, 2, 0.03},   {90, 32, 40, 4, 6, 0.08},
        {180, 40, 32, 1, 6, 0.08}, {270, 32, 40, 4, 6, 0.03}, {270, 32, 40, 1, 2, 0.08},
    };
    std::vector<double> data;
    std::vector<std::vector<uint16_t>> ours;
    for (uint32_t seed : {1u, 2u})
        for (const auto& c : cases) {
            sCorrelatSetup s;
            s.fRotation = c.fRotation, s.fWidth = c.fWidth, s.fHeight = c.fHeight;
            s.fXOffset = c.fX, s.fYOffset = c.fY;
            // Seed 1 has noise of 30, which leaves many patches flat, and seed 2 has noise of 400,
            // which makes most of them rough.
            s.fMosaic = StructuredMosaic(48, 40, seed, seed == 1 ? 30 : 400);
            // The RGB buffer starts at 7, as it does in the model script. Pixels the pass leaves
            // alone therefore agree too, and the count of filled samples below can tell them from
            // results.
            auto d = s.Make(0, 7);
            ASSERT_EQ(d->fRefused, nullptr);
            // The threshold must be set between Make and the pass, and the same number goes into
            // the record for the model.
            d->fPassParams[0] = c.fThreshold;
            ASSERT_TRUE(d->NoGradientPass());
            // A record is six numbers of geometry and threshold followed by 48 * 40 = 1920
            // samples. The script advances by 6 + 48 * 40, so a change of either part has to be
            // made on both sides.
            data.insert(data.end(), {double(c.fRotation), double(c.fWidth), double(c.fHeight), double(c.fX),
                                     double(c.fY), c.fThreshold});
            data.insert(data.end(), s.fMosaic.begin(), s.fMosaic.end());
            // The image is copied because the setup that holds it ends with this iteration.
            ours.push_back(s.fRgb);
        }
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("i = 0\n"
                                     "while i < len(data):\n"
                                     "    r, W, H, xo, yo = (int(v) for v in data[i:i + 5])\n"
                                     "    mos = data[i + 6:i + 6 + 48 * 40].reshape(40, 48).astype(np.int64)\n"
                                     "    rgb = np.full(W * H * 3, 7, dtype=np.int64)\n"
                                     "    nogradient(mos, geometry(r, W, H, xo, yo), data[i + 5], rgb)\n"
                                     "    out(rgb)\n"
                                     "    i += 6 + 48 * 40\n"),
                         data, model));
    // The model prints its images one after the other without separators, so this position
    // advances by the size of our own image, for example 40 * 32 * 3 = 3840 for the first case.
    size_t at = 0;
    for (size_t k = 0; k < ours.size(); ++k) {
        // The cases are the inner loop above, so they repeat for each seed: image 7 is case 1 with
        // seed 2.
        const auto& c = cases[k % std::size(cases)];
        SCOPED_TRACE(testing::Message() << "rotation " << c.fRotation << " case " << k << " x " << c.fX);
        const std::vector<uint16_t>& rgb = ours[k];
        // Stop here if the model gave too little output, since the loop below would read past its
        // end.
        ASSERT_LE(at + rgb.size(), model.size());
        int32_t differ = 0, zeros = 0, filled = 0;
        for (size_t i = 0; i < rgb.size(); ++i) {
            differ += model[at + i] != rgb[i];
            zeros += rgb[i] == 0;
            filled += rgb[i] != 7 && rgb[i] != 0;
        }
        at += rgb.size();
        EXPECT_EQ(differ, 0);
        EXPECT_GT(zeros, 0);   // both kinds of neighbourhood were met
        EXPECT_GT(filled, 0);
    }
    // Nothing may be left over either, which would mean that the two sides disagree about a size.
    EXPECT_EQ(at, model.size());
}

// Each case sets a mosaic of 1000 everywhere, changes a few samples and looks at one pixel. A flat
// neighbourhood fills all three colours, a rough one keeps the site's own colour and leaves the
// others 0. The last two cases set the threshold to the very ratio of their samples, to pin down
// which comparison includes equality.
TEST(DemosaicCorrelatNoGradient, FlatnessRules)
{
    CInstalledDebugManager<> debug;
    // Sites at mosaic row 20: red at column 20, green at 21 (RGB row 16, columns 16 and 17).
    const double sameRatio = 100.0 / (5100.0 / 5 + kEps), pairRatio = 200.0 / (2100.0 + kEps);
    // One sample of 1100 among five of the same colour gives 100 / 1020, about 0.098, which is
    // above 0.08. A sample of 1050 gives 50 / 1010, about 0.0495, which is flat at 0.08 and rough
    // at 0.03. For a green site's pair of 1000 and 1100 the ratio is 200 / 2100, about 0.095, and
    // the red estimate is their mean, 1050.
    const struct {
        const char* fWhat;
        std::vector<std::array<int32_t, 3>> fSamples;   // row, column, value
        double fThreshold;
        int32_t fColumn;
        // The order is red, green, blue.
        std::array<uint16_t, 3> fPixel;
    } cases[] = {
        {"flat patch, red site", {}, 0.08, 16, {1000, 1000, 1000}},
        {"flat patch, green site", {}, 0.08, 17, {1000, 1000, 1000}},
        {"same colour 1100", {{22, 20, 1100}}, 0.08, 16, {1000, 0, 0}},
        {"same colour 1050", {{22, 20, 1050}}, 0.08, 16, {1000, 1000, 1000}},
        {"same colour 1050 at level 3", {{22, 20, 1050}}, 0.03, 16, {1000, 0, 0}},
        {"blue neighbours 0", {{19, 21, 0}, {21, 21, 0}}, 0.08, 17, {0, 1000, 0}},
        {"diagonal mean 0.75", {{19, 19, 0}, {19, 21, 1}, {21, 19, 1}, {21, 21, 1}}, 0.08, 16, {1000, 0, 0}},
        {"green ratio equal to T is flat", {{20, 20, 1100}}, pairRatio, 17, {1050, 1000, 1000}},
        {"red ratio equal to T is not", {{22, 20, 1100}}, sameRatio, 16, {1000, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCorrelatSetup s;
        // The default mosaic is replaced as a whole, so the listed samples are the only ones that
        // differ from 1000.
        s.fMosaic.assign(48 * 40, 1000);
        for (const auto& v : c.fSamples)
            s.At(v[0], v[1]) = uint16_t(v[2]);
        auto d = s.Make();
        d->fPassParams[0] = c.fThreshold;
        ASSERT_TRUE(d->NoGradientPass());
        const uint16_t* p = s.Pixel(16, c.fColumn);
        EXPECT_EQ((std::array<uint16_t, 3>{p[0], p[1], p[2]}), c.fPixel);
    }
}

// The pass asks its queue from time to time whether to go on. A refusal at the first question must
// end it with false, without progress counted and with the later rows untouched, while a limit
// that is not reached must leave the run complete.
TEST(DemosaicCorrelatNoGradient, StopsEvery256Rows)
{
    CInstalledDebugManager<> debug;
    for (int32_t stopAt : {1, 100}) {
        SCOPED_TRACE(stopAt);
        // Declared before the setup and the object so that it is destroyed after them, as the
        // setup keeps a pointer to it.
        CStopAtQuery queues(stopAt);
        sCorrelatSetup s;
        // With 590 rows the multiples of 256 inside the image are 256 and 512, so a full run asks
        // twice and a limit of 100 has no effect.
        s.fBayerWidth = 16, s.fBayerHeight = 600, s.fWidth = 8, s.fHeight = 590, s.fXOffset = 4, s.fYOffset = 0;
        s.fQueues = &queues;
        auto d = s.Make();
        EXPECT_EQ(d->NoGradientPass(), stopAt != 1);
        EXPECT_EQ(queues.fAsked, stopAt == 1 ? 1 : 2);
        EXPECT_EQ(d->fProgressCount, stopAt == 1 ? 0 : 4);
        // Row 256 is written before the answer counts, and row 257 is the first one that keeps the
        // initial 7 after a stop.
        EXPECT_EQ(s.Pixel(256, 4)[1], 1000);
        EXPECT_EQ(s.Pixel(257, 4)[1], stopAt == 1 ? 7 : 1000);
    }
}

// Each block builds random sticks for every member number, runs the operation, and stores inputs
// and results in flat arrays for one model run. A member number selects a layout, that is how many
// sticks there are and how many samples each has. Sticks lie one after the other, so sample k of
// stick i is at i * L + k.
TEST(DemosaicCorrelatSticks, MatchesModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    sCorrelatSetup s;
    auto d = StickObject(s);
    std::mt19937 random(5);
    // Values run from 0 to 3999.75 in steps of a quarter, which a double holds exactly, so both
    // sides start from identical numbers.
    const auto fill = [&](std::vector<double>& sticks) {
        for (double& v : sticks)
            v = double(random() % 4000) + 0.25 * (random() % 4);
    };
    // Level matching: plain blocks, a dark leading group in the middle and a dark trailing one.
    // Factors start at -7, so those a dark leading group leaves uncomputed show.
    {
        // The columns are the number of sticks, their length and the size of the leading group of
        // one colour. Row 0 is a filler, because members are numbered from 1.
        const int32_t shape[9][3] = {{0, 0, 0},  {10, 5, 3}, {4, 5, 2},  {12, 5, 3}, {8, 5, 3},
                                     {8, 5, 2}, {2, 5, 3},  {16, 4, 2}, {16, 4, 2}};
        std::vector<double> data, ours;
        for (int32_t member = 1; member <= 8; ++member)
            for (int32_t dark : {0, 1, 2}) {
                // The stick that gets a dark group is the middle one, so sticks before it are
                // still matched: for member 1 it is stick 5 of 10.
                const int32_t n = shape[member][0], L = shape[member][1], at = n / 2;
                std::vector<double> sticks(size_t(n) * L), factors(64, -7.0);
                fill(sticks);
                // For member 1, dark 1 sets samples 0 to 2 to 1, 0, 0, a mean below 1, and dark 2
                // sets samples 3 and 4 to 0. With dark 0 the loop does not run.
                for (int32_t k = 0; dark && k < L; ++k)
                    if ((dark == 1) == (k < shape[member][2]))
                        sticks[at * L + k] = k == 0 ? 1 : 0;
                // The sticks are recorded before the call, because MatchStickLevels rescales them
                // in place and the model needs the original values.
                data.push_back(member);
                data.insert(data.end(), sticks.begin(), sticks.end());
                // The count is both input and output: factors are stored from this position on.
                // Starting at 3 rather than 0 shows that the position is respected and that
                // entries before it keep their -7.
                int32_t count = 3;
                const bool ok = d->MatchStickLevels(member, sticks.data(), factors.data(), count);
                EXPECT_EQ(ok, dark == 0) << member;
                if (dark == 1)
                    EXPECT_EQ(factors[3 + at + 1], -7.0) << member;   // the block stopped at once
                // All 64 factors are compared, including those that must stay -7, and so are the
                // rescaled sticks.
                ours.insert(ours.end(), {double(ok), double(count)});
                ours.insert(ours.end(), factors.begin(), factors.end());
                ours.insert(ours.end(), sticks.begin(), sticks.end());
            }
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(ModelScript("i = 0\n"
                                         "while i < len(data):\n"
                                         "    member = int(data[i])\n"
                                         "    n, L = MATCH[member][:2]\n"
                                         "    st = data[i + 1:i + 1 + n * L].copy()\n"
                                         "    i += 1 + n * L\n"
                                         "    f = np.full(64, -7.0)\n"
                                         "    ok, cnt = match(member, st, f, 3)\n"
                                         "    out([float(ok), cnt], f, st)\n"),
                             data, model));
        // The sizes must agree before the loop, which indexes both arrays with the same number.
        ASSERT_EQ(model.size(), ours.size());
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_DOUBLE_EQ(ours[i], model[i]) << i;
    }
    // Variations, with ties in the first pair and later on, and a dark even stick.
    {
        // Number of sticks and stick length for each member, again with an unused row 0.
        const int32_t shape[7][2] = {{0, 0}, {14, 5}, {28, 5}, {2, 5}, {8, 5}, {16, 4}, {32, 4}};
        std::vector<double> data, ours;
        for (int32_t member = 1; member <= 6; ++member)
            for (bool ties : {false, true}) {
                const int32_t n = shape[member][0], L = shape[member][1];
                std::vector<double> sticks(size_t(n) * L);
                fill(sticks);
                // Stick 1 becomes a copy of stick 0, so the very first comparison is a tie, and
                // the last stick becomes another copy. Which index wins a tie is part of what is
                // compared.
                if (ties) {
                    std::copy(sticks.begin(), sticks.begin() + L, sticks.begin() + L);
                    // A member of two sticks is already tied by the first copy.
                    if (n > 3)
                        std::copy(sticks.begin(), sticks.begin() + L, sticks.end() - L);
                    // The samples 0.5 to 0.9 have a mean below 1 and a spread below 1, so the
                    // stick is both dark and even. The test on n keeps this from writing past the
                    // end for the member with two sticks.
                    for (int32_t k = 0; n > 2 && k < L; ++k)
                        sticks[2 * L + k] = 0.5 + 0.1 * k;
                }
                std::vector<double> deviations(n), variations(n);
                int32_t highest = -1, second = -1;
                const int32_t lowest = d->ComputeStickVariation(member, sticks.data(), deviations.data(),
                                                                variations.data(), highest, second);
                data.push_back(member);
                data.insert(data.end(), sticks.begin(), sticks.end());
                // The index of the highest goes last here, although it comes before the second in
                // the call, to match the order the script prints.
                ours.insert(ours.end(), {double(lowest), double(second), double(highest)});
                ours.insert(ours.end(), deviations.begin(), deviations.end());
                ours.insert(ours.end(), variations.begin(), variations.end());
            }
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(ModelScript("i = 0\n"
                                         "while i < len(data):\n"
                                         "    member = int(data[i])\n"
                                         "    n, L = VARIATION[member]\n"
                                         "    dev, var, lo, sec, hi = variation(member, data[i + 1:i + 1 + n * L])\n"
                                         "    i += 1 + n * L\n"
                                         "    out([lo, sec, hi], dev, var)\n"),
                             data, model));
        ASSERT_EQ(model.size(), ours.size());
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_DOUBLE_EQ(ours[i], model[i]) << i;
    }
    // Weighted picks with the thresholds of their stages.
    {
        const int32_t shape[4][2] = {{0, 0}, {14, 5}, {2, 5}, {16, 4}};
        std::vector<double> data, ours;
        for (int32_t member = 1; member <= 3; ++member)
            for (double threshold : {0.0, 0.031, 0.17}) {
                const int32_t n = shape[member][0], L = shape[member][1];
                std::vector<double> sticks(size_t(n) * L), costs(n);
                fill(sticks);
                // Costs are hundredths from 0 to 0.19, so equal costs and zeros turn up and the
                // thresholds fall among the values.
                for (double& c : costs)
                    c = 0.01 * (random() % 20);
                double bestCost = 0, secondCost = 0, alpha = 0;
                int32_t best = -1, second = -1;
                const double value = d->SelectWeightedStickValue(member, sticks.data(), costs.data(), bestCost, best,
                                                                 secondCost, threshold, second, alpha);
                // The reported costs must be those found at the reported indices, which the model
                // comparison below does not cover.
                EXPECT_EQ(bestCost, costs[best]);
                EXPECT_EQ(secondCost, costs[second]);
                data.insert(data.end(), {double(member), threshold});
                data.insert(data.end(), costs.begin(), costs.end());
                data.insert(data.end(), sticks.begin(), sticks.end());
                ours.insert(ours.end(), {value, double(best), double(second), alpha});
            }
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(ModelScript("i = 0\n"
                                         "while i < len(data):\n"
                                         "    member, thr = int(data[i]), data[i + 1]\n"
                                         "    n, L = SELECTION[member]\n"
                                         "    costs = data[i + 2:i + 2 + n]\n"
                                         "    st = data[i + 2 + n:i + 2 + n + n * L]\n"
                                         "    i += 2 + n + n * L\n"
                                         "    v, lo, sec, a = select(member, st, costs, thr)\n"
                                         "    out([v, lo, sec, a])\n"),
                             data, model));
        ASSERT_EQ(model.size(), ours.size());
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_DOUBLE_EQ(ours[i], model[i]) << i;
    }
    // Dissimilarity of seeded pairs.
    std::vector<double> pairs(40 * 10), ours;
    // A pair takes ten numbers whatever its length. The first 20 pairs use two sticks of five, the
    // last 20 two sticks of four and leave two numbers unused, and the script slices in the same
    // way.
    fill(pairs);
    for (int32_t i = 0; i < 20; ++i)
        ours.push_back(d->StickDissimilarity(&pairs[10 * i], &pairs[10 * i + 5], 5));
    for (int32_t i = 20; i < 40; ++i)
        ours.push_back(d->StickDissimilarity(&pairs[10 * i], &pairs[10 * i + 4], 4));
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("res = [dissim(data[10 * i:10 * i + 5], data[10 * i + 5:10 * i + 10]) "
                                     "for i in range(20)]\n"
                                     "res += [dissim(data[10 * i:10 * i + 4], data[10 * i + 4:10 * i + 8]) "
                                     "for i in range(20, 40)]\n"
                                     "out(np.array(res))\n"),
                         pairs, model));
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], model[i], 1e-15) << i;
}

// Expected values here are worked out by hand, so these rules are checked even where numpy is not
// available.
TEST(DemosaicCorrelatSticks, Rules)
{
    CInstalledDebugManager<> debug;
    sCorrelatSetup s;
    auto d = StickObject(s);
    // Member 1 levels (10, 10, 10 | 20, 20) to 20 everywhere with factor 2.
    {
        std::vector<double> sticks(50, 10.0);
        for (int32_t i = 0; i < 10; ++i)
            sticks[5 * i + 3] = sticks[5 * i + 4] = 20;
        // Sixteen places are enough: the first call fills 10, and the second adds the factors of
        // two sticks from position 10 on.
        double factors[16];
        int32_t count = 0;
        EXPECT_TRUE(d->MatchStickLevels(1, sticks.data(), factors, count));
        EXPECT_EQ(factors[0], 2.0);
        EXPECT_EQ(sticks[0], 20.0);
        EXPECT_EQ(count, 10);
        // The diagonals' member does not raise the count.
        EXPECT_TRUE(d->MatchStickLevels(6, sticks.data(), factors, count));
        EXPECT_EQ(count, 10);
    }
    // Variations: samples within 1 of each other are even; a dark stick keeps its deviation.
    {
        // The first stick spans only 0.5 and so counts as even. The second spans 1.2 around a mean
        // of 0.5, so it is dark but not even. Dividing its deviation by that mean would double it,
        // which the comparison below would show.
        const double sticks[10] = {1000, 1000, 1000, 1000, 1000.5, 0.1, 0.1, 1.3, 0.1, 0.9};
        double deviations[2], variations[2];
        int32_t highest = 0, second = 0;
        d->ComputeStickVariation(3, sticks, deviations, variations, highest, second);
        EXPECT_EQ(variations[0], 0.0);
        EXPECT_NEAR(variations[1], deviations[1], 1e-15);
        EXPECT_GT(variations[1], 0.4);
    }
    // A weighted pick: best 0.02, second 0.06 under 0.17 gives alpha 0.25; both 0 give 0.5.
    {
        std::vector<double> sticks(70, 0.0), costs(14, 1.0);
        // The value of a stick is its first sample, so only samples 5 * 3 and 5 * 7 matter.
        sticks[5 * 3] = 1000, sticks[5 * 7] = 2000;
        costs[3] = 0.02, costs[7] = 0.06;
        double bestCost, secondCost, alpha;
        int32_t best, second;
        const double v = d->SelectWeightedStickValue(1, sticks.data(), costs.data(), bestCost, best, secondCost, 0.17,
                                                     second, alpha);
        EXPECT_EQ(best, 3);
        EXPECT_EQ(second, 7);
        // The weight is the best cost's share of both costs, 0.02 / (0.02 + 0.06) = 0.25. It
        // belongs to the second stick, so the value is 0.75 * 1000 + 0.25 * 2000 = 1250.
        EXPECT_DOUBLE_EQ(alpha, 0.25);
        EXPECT_DOUBLE_EQ(v, 1250);
        EXPECT_EQ(
            d->SelectWeightedStickValue(1, sticks.data(), costs.data(), bestCost, best, secondCost, 0, second, alpha),
            1000);
        // Two zero costs would make that share 0 / 0, so equal halves are a rule of their own.
        costs[3] = costs[7] = 0;
        d->SelectWeightedStickValue(1, sticks.data(), costs.data(), bestCost, best, secondCost, 0.17, second, alpha);
        EXPECT_EQ(alpha, 0.5);
    }
    // The axis pair: sticks 0, 10, 13 clearly cheaper than 1, 11, 12 cancel the blend.
    const struct {
        // The first two cases differ only in this cost: 0.12 against 0.04 for stick 13 is clear
        // enough, 0.08 is not. The third has practically no blend to cancel, and in the fourth the
        // second stick is not the other axis.
        double fCost12;
        int32_t fBest, fSecond;
        double fAlpha;
        bool fResolved;
    } axes[] = {{0.12, 0, 1, 0.2, true}, {0.08, 0, 1, 0.2, false}, {0.12, 0, 1, 1e-6, false}, {0.12, 0, 2, 0.2, false}};
    for (const auto& a : axes) {
        std::vector<double> sticks(70, 0.0), costs(14, 1.0);
        sticks[0] = 900, sticks[5] = 1100;
        costs[0] = 0.02, costs[1] = 0.10, costs[10] = 0.03, costs[11] = 0.09, costs[13] = 0.04, costs[12] = a.fCost12;
        double alpha = a.fAlpha;
        // On success this becomes the index of the chosen stick's first sample, 0 for stick 0 and
        // 5 for stick 1. Otherwise it keeps its -1, just as the weight and the value 960 are
        // handed back unchanged.
        int32_t offset = -1;
        const double v = d->ResolveAxisPair(sticks.data(), costs.data(), a.fBest, a.fSecond, alpha, 960, offset);
        EXPECT_EQ(v, a.fResolved ? 900 : 960) << a.fCost12;
        EXPECT_EQ(alpha, a.fResolved ? 0 : a.fAlpha);
        EXPECT_EQ(offset, a.fResolved ? 0 : -1);
    }
    // The horizontal axis, clearly cheaper.
    {
        std::vector<double> sticks(70, 0.0), costs(14, 1.0);
        sticks[0] = 900, sticks[5] = 1100;
        // The costs of the first case with the two groups exchanged, so sticks 1, 11 and 12 are
        // now the cheap ones.
        costs[0] = 0.10, costs[1] = 0.02, costs[10] = 0.09, costs[11] = 0.03, costs[13] = 0.12, costs[12] = 0.04;
        double alpha = 0.2;
        int32_t offset = -1;
        EXPECT_EQ(d->ResolveAxisPair(sticks.data(), costs.data(), 1, 0, alpha, 960, offset), 1100);
        EXPECT_EQ(offset, 5);
    }
    // Dissimilarity: 0 for a stick with itself, small for a level shift, 1 at most.
    const double a[5] = {100, 200, 300, 400, 500}, b[5] = {150, 250, 350, 450, 550}, c[5] = {0, 0, 0, 0, 60000};
    EXPECT_EQ(d->StickDissimilarity(a, a, 5), 0.0);
    // The shift of 50 is reduced to 10, and 650 is the sum of the two means, 300 and 350.
    EXPECT_NEAR(d->StickDissimilarity(a, b, 5), 10.0 / 650, 1e-12);   // a fifth of the shift remains
    EXPECT_LE(d->StickDissimilarity(c, a, 5), 1.0);
}

TEST(DemosaicCorrelatGreenSticks, StraightCostsMatchModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    sCorrelatSetup s;
    auto d = StickObject(s);
    std::mt19937 random(11);
    std::vector<double> data, ours;
    int32_t matched = 0;
    for (int32_t i = 0; i < 200; ++i) {
        // One level for each colour, so the matching has real differences between colours to
        // remove.
        const double level[3] = {500.0 + random() % 3000, 500.0 + random() % 3000, 500.0 + random() % 3000};
        // The slope lies between -100 and 99. The spread is at least 1 because it is used as a
        // modulus, and a spread of 1 means no noise.
        const double slope = double(int32_t(random() % 200) - 100), spread = double(1 + random() % 600);
        // This picks neighbourhoods 7, 47, 87, 127 and 167. Their samples of the site's colour are
        // 0 apart from a 1 at the site, which is too dark for the levels to be matched.
        const bool dark = i % 40 == 7;
        std::vector<uint16_t> n = Neighbourhood([&](int32_t y, int32_t x) {
            const int32_t colour = (y & 1) + (x & 1);
            if (dark && colour == 0)
                return (y == 0 && x == 0) ? 1.0 : 0.0;
            // Odd neighbourhoods slope across the columns and even ones down the rows. Sums below
            // 0 are clamped by Neighbourhood.
            return level[colour] + slope * (i % 2 ? x : y) + double(random() % uint32_t(spread));
        });
        sGreenCandidates c;
        const bool ok = d->StraightStickStage(&n[60], c);
        matched += ok;
        data.insert(data.end(), n.begin(), n.end());
        // When the matching fails the costs must still hold their initial 10, which the script
        // supplies for a missing result. This makes 1 + 14 = 15 entries for each neighbourhood.
        ours.push_back(ok ? 1 : 0);
        ours.insert(ours.end(), c.fStraightCost, c.fStraightCost + 14);
    }
    EXPECT_GT(matched, 150);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("for i in range(200):\n"
                                     "    c = straight_costs(data[121 * i:121 * (i + 1)].reshape(11, 11))\n"
                                     "    out([0.0] + [10.0] * 14 if c is None else np.concatenate([[1.0], c]))\n"),
                         data, model));
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], model[i], 1e-9) << "neighbourhood " << i / 15 << " entry " << i % 15;
}

// The whole sequence of stages on seeded neighbourhoods of several kinds: ramps, thin lines
// along either diagonal, flat patches, rough texture and edges.
TEST(DemosaicCorrelatGreenSticks, StagesMatchModel)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    sCorrelatSetup s;
    auto d = StickObject(s);
    std::mt19937 random(23);
    std::vector<double> data, ours;
    // Counting the outcomes guards the test itself: if the seeds left one kind out, agreement with
    // the model would say nothing about it.
    int32_t kinds[4] = {0, 0, 0, 0};   // straight, diagonal, short codes; undecided
    const int32_t count = 400;
    for (int32_t i = 0; i < count; ++i) {
        const double level[3] = {800.0 + random() % 2000, 800.0 + random() % 2000, 800.0 + random() % 2000};
        const int32_t kind = i % 5;
        // Kind 2 is nearly flat with noise of 0 to 2, kind 3 is rough texture up to 899, and the
        // others have up to 59 on top of their shape.
        const double noise = kind == 2 ? 3 : kind == 3 ? 900 : 60;
        // The direction changes every five neighbourhoods, after each kind has had its turn, so
        // every kind is seen in both directions.
        const int32_t sign = (i / 5) % 2 ? 1 : -1;
        std::vector<uint16_t> n = Neighbourhood([&](int32_t y, int32_t x) {
            const int32_t colour = (y & 1) + (x & 1);
            double v = level[colour] + double(random() % uint32_t(noise));
            if (kind == 0)
                v += 120.0 * (sign > 0 ? x : y);
            // A band three samples wide, along the falling diagonal for sign 1 and the rising one
            // for sign -1.
            if (kind == 1 && std::abs(y - sign * x) <= 1)
                v += 2500;
            if (kind == 4 && x + sign * y > 0)
                v *= 1.8;
            return v;
        });
        sGreenCandidates c;
        // Values from 0.05 to 0.45 lie on both sides of the limit below which the short stage does
        // not run.
        c.fRoughness = 0.05 + 0.1 * (random() % 5);
        sGreenDecision g;
        const bool decided = d->GreenStickStages(&n[60], c, g);
        // Codes 0 to 13 name straight sticks, 14 and 15 the diagonals, and 16 upwards the short
        // sticks. The code is read only after a decision, as it is -1 otherwise.
        kinds[!decided ? 3 : g.fCode[0] < 14 ? 0 : g.fCode[0] < 16 ? 1 : 2]++;
        // The roughness leads the record because the stages take it as given, which makes 1 + 121
        // = 122 numbers for each neighbourhood.
        data.push_back(c.fRoughness);
        data.insert(data.end(), n.begin(), n.end());
        ours.insert(ours.end(), {double(decided), g.fGreen, double(g.fCode[0]), double(g.fCode[1]), g.fOther});
    }
    for (int32_t k = 0; k < 4; ++k)
        EXPECT_GT(kinds[k], 0) << "kind " << k;
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("for i in range(" + std::to_string(count) + "):\n"
                                     "    b = data[122 * i:122 * (i + 1)]\n"
                                     "    r = stick_stages(b[1:].reshape(11, 11), b[0])\n"
                                     "    out(np.array([float(v) for v in r]))\n"),
                         data, model));
    ASSERT_EQ(model.size(), ours.size());
    // Greens reach thousands while undecided results are -1, so the tolerance is relative above 1
    // and absolute below it.
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], model[i], 1e-9 * std::max(1.0, std::fabs(model[i])))
            << "neighbourhood " << i / 5 << " entry " << i % 5;
}

TEST(DemosaicCorrelatGreenSticks, StagesDecide)
{
    CInstalledDebugManager<> debug;
    sCorrelatSetup s;
    auto d = StickObject(s);
    // A ramp across the columns: the vertical stick wins, codes (0, second).
    {
        // Each column is constant, so vertical sticks are even, and the green must be the value of
        // the site's own column, 2000.
        std::vector<uint16_t> n = Neighbourhood([](int32_t, int32_t x) { return 2000.0 + 200 * x; });
        sGreenCandidates c;
        c.fRoughness = 0.5;
        sGreenDecision g;
        ASSERT_TRUE(d->GreenStickStages(&n[60], c, g));
        EXPECT_EQ(g.fCode[0], 0);
        EXPECT_EQ(g.fCode[1], c.fSecond[0]);
        // The limit under which a straight stick is accepted.
        EXPECT_LT(c.fBestCost[0], 0.17);
        EXPECT_DOUBLE_EQ(g.fGreen, 2000);
        EXPECT_EQ(g.fOther, -1);
    }
    // A flat neighbourhood: every straight cost carries 10, the short stage is skipped.
    {
        std::vector<uint16_t> n = Neighbourhood([](int32_t, int32_t) { return 1000.0; });
        sGreenCandidates c;
        c.fRoughness = 0.5;
        sGreenDecision g;
        EXPECT_FALSE(d->GreenStickStages(&n[60], c, g));
        for (double cost : c.fStraightCost)
            EXPECT_GE(cost, 10);
        EXPECT_TRUE(c.fFlat);
        // A green of -1 means that the stage gave no value.
        EXPECT_EQ(c.fGreen[2], -1);
        EXPECT_EQ(g.fGreen, -1);
    }
    // A dark own sample of 1 beside greens of 1000: both level matchings fail.
    {
        std::vector<uint16_t> n = Neighbourhood(
            [](int32_t y, int32_t x) { return ((y & 1) + (x & 1)) == 0 ? (y == 0 && x == 0 ? 1.0 : 0.0) : 1000.0; });
        sGreenCandidates c;
        c.fRoughness = 0.5;
        sGreenDecision g;
        EXPECT_FALSE(d->GreenStickStages(&n[60], c, g));
        EXPECT_FALSE(c.fStraightMatched);
        EXPECT_EQ(c.fGreen[0], -1);
        EXPECT_EQ(c.fGreen[2], -1);
        // That is 14 straight and 16 short sticks.
        EXPECT_EQ(c.fStickCount, 30);   // the blocks' counts rise all the same
        EXPECT_EQ(c.fCompanionCount, 60);
    }
    // A thin bright line along the falling diagonal: the diagonal decides, codes (14, 15), and
    // the other colour's estimate comes with it.
    {
        // The band covers the site and its neighbours along the diagonal, so the estimate of the
        // other colour is the line's 3000 and not the background's 1000.
        std::vector<uint16_t> n =
            Neighbourhood([](int32_t y, int32_t x) { return std::abs(y - x) <= 1 ? 3000.0 : 1000.0; });
        sGreenCandidates c;
        c.fRoughness = 0.5;
        sGreenDecision g;
        ASSERT_TRUE(d->GreenStickStages(&n[60], c, g));
        EXPECT_EQ(g.fCode[0], 14);
        EXPECT_EQ(g.fCode[1], 15);
        EXPECT_LT(c.fBestCost[1], 0.031);
        EXPECT_EQ(g.fOther, 3000);
        EXPECT_GT(g.fGreen, 0);
    }
    // The short stage's acceptance: 0.02 against a straight 0.05 and no diagonal.
    {
        // The index 0 stands for the straight, 1 for the diagonal and 2 for the short stage. The
        // diagonal keeps its initial values, which take it out of the contest.
        sGreenCandidates c;
        c.fBestCost[0] = 0.05, c.fBestCost[2] = 0.02, c.fGreen[2] = 1234, c.fBest[2] = 5, c.fSecond[2] = 9;
        sGreenDecision g;
        EXPECT_TRUE(d->AcceptShortCandidate(c, g));
        // Short codes start at 16, so sticks 5 and 9 become 21 and 25.
        EXPECT_EQ(g.fCode[0], 21);
        EXPECT_EQ(g.fCode[1], 25);
        EXPECT_EQ(g.fGreen, 1234);
        c.fBestCost[0] = 0.025;   // not clearly cheaper than the straight best
        sGreenDecision none;
        EXPECT_FALSE(d->AcceptShortCandidate(c, none));
        EXPECT_EQ(none.fGreen, -1);
    }
}

// Where the short stage does not run (a smooth or flat neighbourhood) only whether its level
// matching finds a dark group is worked out; it must say what the full matching says, on
// neighbourhoods with dark samples (0, 1 or 2) scattered among the short sticks' reach.
TEST(DemosaicCorrelatGreenSticks, ShortStageDarkGroupsWithoutTheStage)
{
    // Both runs see the same samples and differ only in roughness, so a difference in the flags or
    // counts can come only from the shortcut.
    CInstalledDebugManager<> debug;
    sCorrelatSetup s;
    auto d = StickObject(s);
    std::mt19937 random(41);
    int32_t dark = 0, lit = 0;
    for (int32_t i = 0; i < 300; ++i) {
        const uint32_t darkShare = 2 + i % 4;   // one sample in 2 to 5 is dark
        std::vector<uint16_t> n = Neighbourhood([&](int32_t y, int32_t x) {
            if (y == 0 && x == 0)
                return 1500.0;   // the site itself stays lit
            // The remainder is below 8 in one of darkShare draws, for example 8 of 16 for a share
            // of 2. Lit samples start at 800, far above the dark values.
            return random() % (8 * darkShare) < 8 ? double(random() % 3) : 800.0 + random() % 1200;
        });
        sGreenCandidates full, shortcut;
        full.fRoughness = 0.5;   // above the stage's limit: the stage matches its sticks in full
        shortcut.fRoughness = 0.1;
        sGreenDecision g1, g2;
        d->GreenStickStages(&n[60], full, g1);
        d->GreenStickStages(&n[60], shortcut, g2);
        if (full.fFlat || full.fStickCount == 14)
            continue;   // decided before the short stage, or the stage skipped either way
        EXPECT_EQ(shortcut.fShortMatched, full.fShortMatched) << "neighbourhood " << i;
        EXPECT_EQ(shortcut.fStickCount, full.fStickCount) << "neighbourhood " << i;
        EXPECT_EQ(shortcut.fCompanionCount, full.fCompanionCount) << "neighbourhood " << i;
        (full.fShortMatched ? lit : dark)++;
    }
    // Both answers must be met often, or a shortcut that always gave the same one could pass.
    EXPECT_GT(dark, 20);
    EXPECT_GT(lit, 20);
}

TEST(DemosaicCorrelatGreenSticks, ChoiceAmongStages)
{
    CInstalledDebugManager<> debug;
    sCorrelatSetup s;
    auto d = StickObject(s);
    // Builds the results of the three stages by hand, without samples. Stage i gets the green 1000
    // * (i + 1), so the returned green tells which stage was chosen.
    const auto candidates = [](double straight, double diagonal, double shortCost) {
        sGreenCandidates c;
        const double costs[3] = {straight, diagonal, shortCost};
        // The stick indices are made up to be distinct, so the diagonal's 2 and 3 become the codes
        // 14 + 2 = 16 and 14 + 3 = 17, which real diagonals would not give. The short stage's 3
        // and 4 become 19 and 20.
        for (int32_t i = 0; i < 3; ++i) {
            c.fBestCost[i] = costs[i];
            c.fBest[i] = i + 1;
            c.fSecond[i] = i + 2;
            c.fGreen[i] = 1000.0 * (i + 1);
        }
        // The variations are the same for every row of the table, so its rows differ only in costs
        // and in the missing stage.
        std::fill(c.fStraightVariation, c.fStraightVariation + 14, 0.05);
        c.fDiagonalVariation[0] = c.fDiagonalVariation[1] = 0.5;
        // The fraction shows that the estimate is cut to a whole number: 777 is expected, and only
        // when the diagonal is chosen.
        c.fOther = 777.7;
        return c;
    };
    const struct {
        const char* fWhat;
        double fCosts[3];
        int32_t fMissing;   // a stage whose green was not computed, or -1
        double fGreen;
        int32_t fCodes[2];
        double fOther;
    } cases[] = {
        {"cheapest straight", {0.1, 0.5, 0.6}, -1, 1000, {1, 2}, -1},
        {"straight above its limit", {0.18, 0.5, 0.6}, -1, -1, {-1, -1}, -1},
        {"short not clearly cheaper: diagonal", {0.04, 0.03, 0.025}, -1, 2000, {16, 17}, 777},
        {"short clearly cheaper", {0.1, 0.1, 0.03}, -1, 3000, {19, 20}, -1},
        {"straight missing, diagonal costliest: short", {0.01, 10.5, 0.03}, 0, 3000, {19, 20}, -1},
        {"all below 10, chosen green missing", {0.01, 0.02, 0.03}, 0, -1, {-1, -1}, -1},
        {"all stages at 10", {10, 10, 10}, -1, -1, {-1, -1}, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fWhat);
        sGreenCandidates c = candidates(k.fCosts[0], k.fCosts[1], k.fCosts[2]);
        // Only the green is taken away and the cost stays. A missing stage can therefore still be
        // the cheapest, and in the sixth case the result is then no green at all rather than the
        // next best stage.
        if (k.fMissing >= 0)
            c.fGreen[k.fMissing] = -1;
        sGreenDecision g;
        EXPECT_EQ(d->find_optimal_candidate(c, g), k.fGreen);
        EXPECT_EQ(g.fCode[0], k.fCodes[0]);
        EXPECT_EQ(g.fCode[1], k.fCodes[1]);
        EXPECT_EQ(g.fOther, k.fOther);
    }
    // The diagonal is chosen when the smoothest straight stick is clearly rougher.
    sGreenCandidates c = candidates(0.02, 0.025, 0.5);
    c.fDiagonalVariation[0] = 0.1;
    sGreenDecision g;
    // The straight stage is the cheaper one, 0.02 against 0.025, and would give 1000. The result
    // of 2000 shows that cost alone does not settle the choice.
    EXPECT_EQ(d->find_optimal_candidate(c, g), 2000);
    EXPECT_EQ(g.fCode[0], 16);
}
