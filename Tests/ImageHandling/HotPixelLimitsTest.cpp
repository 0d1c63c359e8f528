// The hot-pixel limit estimators against an independent model, and their guarded corners.
#include "HotPixelLimitsModel.h"
#include "HotPixelTestSupport.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace {
constexpr int32_t kBlock = 9;

// Hand-built 9 x 9 neighbourhoods, the candidate at the centre, Bayer phase 0 seen from it.
std::vector<sNeighbourhood> Neighbourhoods()
{
    std::vector<sNeighbourhood> blocks;
    auto colour = [](int32_t dy, int32_t dx, double r, double g, double b) {
        const bool evenRow = (dy & 1) == 0, evenCol = (dx & 1) == 0;
        return evenRow && evenCol ? r : !evenRow && !evenCol ? b : g;
    };
    auto make = [&](const std::function<double(int32_t, int32_t)>& value) {
        sNeighbourhood n(kBlock);
        for (int32_t dy = -4; dy <= 4; ++dy)
            for (int32_t dx = -4; dx <= 4; ++dx)
                n.At(dy, dx) = uint16_t(std::clamp(value(dy, dx), 0.0, 65535.0));
        blocks.push_back(n);
    };
    make([&](int32_t dy, int32_t dx) { return colour(dy, dx, 1000, 1800, 700); });                 // flat
    make([&](int32_t dy, int32_t dx) { return colour(dy, dx, 1000, 1800, 700) * (dx == 0 ? 2.0 : 1.0); });   // ridge
    make([&](int32_t dy, int32_t dx) { return colour(dy, dx, 1000, 1800, 700) * (dy == 0 ? 0.5 : 1.0); });   // valley
    make([&](int32_t dy, int32_t dx) {                                                             // marked zeros
        return (dy * 9 + dx) % 5 == 0 ? 0.0 : colour(dy, dx, 1000, 1800, 700) + 13 * dx;
    });
    make([&](int32_t dy, int32_t dx) { return colour(dy, dx, 1000, 1800, 700) * (dy == dx ? 3.0 : 1.0); });  // bright diagonal
    make([&](int32_t dy, int32_t dx) { return colour(dy, dx, 23000, 26000, 22000) + 40 * dy; });          // near clipping
    make([&](int32_t dy, int32_t dx) { return (dy & 1) || (dx & 1) ? 0.0 : 900.0; });              // greens all marked
    make([](int32_t, int32_t) { return 0.0; });                                                     // all marked
    std::mt19937 random(11);
    for (int32_t k = 0; k < 12; ++k) {
        const double r = 300 + random() % 3000, g = 300 + random() % 3000, b = 300 + random() % 3000;
        const double slope = double(random() % 200) - 100;
        const uint32_t zeros = 3 + random() % 12, noise = 1 + random() % 150;
        make([&](int32_t dy, int32_t dx) {
            if (random() % zeros == 0)
                return 0.0;
            return colour(dy, dx, r, g, b) + slope * (dx + dy) / 4 + double(random() % noise);
        });
    }
    return blocks;
}

struct sBlockCase {
    int32_t fX, fY;
    bool fTwin, fThree;
};

// The limits in the model's order.
std::vector<double> Limits(sNeighbourhood& n, const sBlockCase& c)
{
    sHotObject object(n, c.fTwin);
    object->fThreePass = c.fThree;
    object->fCurX = c.fX;
    object->fCurY = c.fY;
    const sHotSamples p = n.Source();
    std::vector<double> limits;
    for (bool interpolated : {false, true}) {
        limits.push_back(object->RBUpperLimit(p, 0, 25, interpolated));
        limits.push_back(object->RBUpperLimit(p, 1, 25, interpolated));
        limits.push_back(object->RBUpperLimitExtended(p, interpolated));
        for (int32_t green : {1, 2})
            for (double w : {0.0, 0.35, 1.0}) {
                limits.push_back(object->GreenUpperLimit(p, w, 1000, 30, green, interpolated));
                limits.push_back(object->GreenUpperLimitExtended(p, w, green, interpolated));
            }
    }
    limits.push_back(object->RBLowerLimit(p, false));
    limits.push_back(object->RBLowerLimit(p, true));
    limits.push_back(object->GreenLowerLimit(p));
    return limits;
}

const sBlockCase kCases[] = {{4, 4, false, false}, {4, 4, true, false}, {4, 4, false, true}, {4, 4, true, true},
                             {3, 5, false, false}, {3, 5, true, true}};   // borders: no reach left or down
}   // namespace

TEST(HotPixelLimits, EqualAnIndependentModelInEveryVariant)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CInstalledDebugManager<> debug;
    std::vector<sNeighbourhood> blocks = Neighbourhoods();
    std::vector<double> input, expected;
    for (sNeighbourhood& n : blocks)
        for (const sBlockCase& c : kCases) {
            input.insert(input.end(), n.fPixels.begin(), n.fPixels.end());
            input.insert(input.end(), {double(c.fX), double(c.fY), kBlock, kBlock, double(c.fTwin), double(c.fThree)});
        }
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kHotLimitsModel, input, model));
    size_t at = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
        for (const sBlockCase& c : kCases) {
            const std::vector<double> limits = Limits(blocks[b], c);
            ASSERT_LE(at + limits.size(), model.size());
            for (size_t k = 0; k < limits.size(); ++k, ++at) {
                ASSERT_TRUE(std::isfinite(limits[k])) << "block " << b << " limit " << k;
                ASSERT_NEAR(limits[k], model[at], 1e-9 * std::max(1.0, std::fabs(model[at])))
                    << "block " << b << " at " << c.fX << "," << c.fY << " twin " << c.fTwin << " three "
                    << c.fThree << " limit " << k;
            }
        }
    EXPECT_EQ(at, model.size());
}

TEST(HotPixelLimits, UpperLimitWithoutThreePassesNeverFallsBelowTheFullListsTop)
{
    CInstalledDebugManager<> debug;
    for (sNeighbourhood& n : Neighbourhoods()) {
        sHotObject object(n, true);
        object->fThreePass = false;
        const sHotSamples p = n.Source();
        const double fRing = RingGreenRatio(p), fDiag = DiagonalGreenRatio(p);
        for (bool interpolated : {false, true}) {
            double full[24];
            for (int32_t k = 0; k < 8; ++k) {
                full[k] = p(HotSets::kRing[k].fDy, HotSets::kRing[k].fDx) * fRing;
                full[8 + k] = p(HotSets::kKnights[k].fDy, HotSets::kKnights[k].fDx);
                const sHotOffset o = HotSets::kInnerRing[k];
                full[16 + k] = o.fDy != 0 && o.fDx != 0 ? p(o.fDy, o.fDx) * fDiag : p(o.fDy, o.fDx);
            }
            if (interpolated) {
                double* in = full + 16;
                in[1] = (in[0] + in[2]) / 2;
                in[3] = (in[0] + in[5]) / 2;
                in[4] = (in[2] + in[7]) / 2;
                in[6] = (in[5] + in[7]) / 2;
            }
            const sHotStats s = HotTrimmedStats(full, 24);
            EXPECT_GE(object->RBUpperLimit(p, 0, 0, interpolated), (s.fHigh + s.fSpread) / fRing * (1 - 1e-12));
        }
    }
}

TEST(HotPixelLimits, EmptyListsAndMarkedGreensGiveFiniteLimits)
{
    CInstalledDebugManager<> debug;
    sNeighbourhood empty(kBlock, 0);
    sHotObject object(empty, false);
    // Every list empty: the spread limit is -fSDFact, so the lower limit is 0 - (-3).
    EXPECT_EQ(object->GreenLowerLimit(empty.Source()), 3);
    std::string key = "SDFactAll";
    debug.fManager.SetKey(key, false, 2.5);
    sHotObject tuned(empty, false);
    EXPECT_EQ(tuned->GreenLowerLimit(empty.Source()), 2.5);

    // All twelve greens around a red sample marked: the lower limit stays finite, and the
    // sample's cold test gives an answer rather than comparing with NaN.
    sNeighbourhood n(kBlock, 0);
    for (int32_t dy = -4; dy <= 4; dy += 2)
        for (int32_t dx = -4; dx <= 4; dx += 2)
            n.At(dy, dx) = 900;
    for (const auto& o : HotSets::kDiagonals)
        n.At(o.fDy, o.fDx) = 700;
    n.At(0, 0) = 300;
    for (bool twin : {false, true}) {
        sHotObject marked(n, twin);
        for (bool median : {false, true})
            EXPECT_TRUE(std::isfinite(marked->RBLowerLimit(n.Source(), median)));
        n.StartOutput();
        marked->TestRBPixel(n.Source(), false, 900, n.Output(), 12, 900, 10);
    }
}
