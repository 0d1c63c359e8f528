// The choice of smooth directions from a primary and a companion gradient set.
#include "NumpyReference.h"
#include "UGradientDirections.h"
#include "UGradientInterpolate.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace {
// The floors the optimised interpolator sets.
class CFlooredInterpolate : public CGradientInterpolate {
public:
    CFlooredInterpolate(int16_t detailFloor, int16_t rawFloor) : CGradientInterpolate(8, 8, 0, 0)
    {
        fDetailFloor = detailFloor;
        fRawFloor = rawFloor;
    }
};

using tSet = std::array<int16_t, 8>;

tSet OneOf(int32_t k, int16_t value, int16_t others)
{
    tSet set;
    set.fill(others);
    set[size_t(k)] = value;
    return set;
}

TEST(SelectGradientDirections, MatchesTable)
{
    const CFlooredInterpolate floors(50, 400);
    tSet all100, zeros, all30000, high, negative;
    all100.fill(100);
    zeros.fill(0);
    all30000.fill(30000);
    high.fill(32000);
    negative.fill(-5);
    const struct {
        const char* fWhat;
        tSet fPrimary, fCompanion;
        int32_t fCode;
        int16_t fMax;
    } cases[] = {
        {"all equal: threshold 158 takes every direction", all100, zeros, 0x8FF, 100},
        {"one smooth direction (N)", OneOf(0, 10, 1000), zeros, 0x101, 1000},
        {"one smooth direction (SE)", OneOf(5, 10, 1000), zeros, 0x120, 1000},
        {"one smooth direction (NW)", OneOf(7, 10, 1000), zeros, 0x180, 1000},
        {"the companion threshold wraps to its floor: every companion fails, the primary alone decides",
         OneOf(3, 10, 1000), high, 0x108, 32000},
        {"the primary threshold wraps to its floor: nothing passes", all30000, zeros, 0x8FF, 30000},
        // Unsigned arithmetic would keep a threshold of 45,008 here and answer 0x101.
        {"a wrapped primary threshold is not rescued by the companion test", all30000, OneOf(0, 0, 1000), 0x8FF,
         30000},
        {"all negative: the maximum stays 0", negative, negative, 0x8FF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        int16_t maximum = -1;
        EXPECT_EQ(SelectGradientDirections(floors, c.fPrimary.data(), c.fCompanion.data(), maximum), c.fCode);
        EXPECT_EQ(maximum, c.fMax);
    }
}

// An independent model of the rule on random signed vectors, mostly in ranges where the
// thresholds select some directions and not others.
TEST(SelectGradientDirections, MatchesPythonModelOnRandomVectors)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::mt19937 random(60);
    const int32_t ranges[] = {200, 2000, 32768};
    std::vector<double> data;
    std::vector<std::array<tSet, 2>> vectors;
    std::vector<std::array<int16_t, 2>> floorPairs;
    for (int32_t i = 0; i < 600; ++i) {
        const int32_t range = ranges[i % 3];
        std::uniform_int_distribution<int32_t> value(i % 5 == 0 ? -range : -range / 8, range - 1);
        std::array<tSet, 2> sets;
        for (tSet& set : sets)
            for (int16_t& v : set)
                v = int16_t(value(random));
        const std::array<int16_t, 2> floorPair = {int16_t(i % 2 ? 50 : 0), int16_t(i % 2 ? 400 : 0)};
        data.push_back(floorPair[0]);
        data.push_back(floorPair[1]);
        for (const tSet& set : sets)
            data.insert(data.end(), set.begin(), set.end());
        vectors.push_back(sets);
        floorPairs.push_back(floorPair);
    }
    const char* model = R"(
def wrap16(x):
    return ((int(x) + 32768) % 65536) - 32768
rows = data.reshape(-1, 18).astype(int)
for row in rows:
    fg, fh, g, h = row[0], row[1], list(row[2:10]), list(row[10:18])
    maxg, ming = max([0] + g), min([32767] + g)
    maxh, minh = max([0] + h), min([32767] + h)
    spread = (maxg >> 1) - (ming >> 1)
    tg = max(wrap16(3 * (ming >> 1) + 8 + (spread >> 2) - (spread >> 4)), fg)
    th = max(wrap16(8 + (maxh >> 1) + 2 * (minh >> 1)), fh)
    chosen = [k for k in range(8) if g[k] < tg and h[k] < th]
    if not chosen:
        chosen = [k for k in range(8) if g[k] < tg]
    code = 0x8FF if not chosen else sum(1 << k for k in chosen) | (len(chosen) << 8)
    out([code, max(maxg, maxh)])
)";
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(model, data, expected));
    ASSERT_EQ(expected.size(), 2 * vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i) {
        const CFlooredInterpolate floors(floorPairs[i][0], floorPairs[i][1]);
        int16_t maximum;
        const int32_t code = SelectGradientDirections(floors, vectors[i][0].data(), vectors[i][1].data(), maximum);
        ASSERT_EQ(code, int32_t(expected[2 * i])) << "vector " << i;
        ASSERT_EQ(maximum, int16_t(expected[2 * i + 1])) << "vector " << i;
    }
}
}   // namespace
