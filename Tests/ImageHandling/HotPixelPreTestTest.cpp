// The pre-test of the hot-pixel pass: passes that clear ordinary samples first repair exactly as
// passes that screen every sample in full, over scenes built to sit on the screening's edges.
#include "HotPixelTestSupport.h"
#include "InstalledDebugManager.h"
#include "UHotPixelPreTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {
// Scenes: smooth or stepped Bayer fields at levels from deep shadow to clipping, noise from
// none to heavy, and defects placed on purpose around the ratio band (x 5/6 and x 1.2 of the
// local level), far outside it, in pairs and small clusters, marked (0), and clipped runs.
std::vector<uint16_t> Scene(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    static constexpr double kLevels[] = {60, 180, 700, 3000, 12000, 40000, 64000};
    static constexpr double kSigmas[] = {0, 2, 15, 60, 400};
    const double base = kLevels[seed % 7], sigma = kSigmas[seed / 7 % 5];
    const bool stepped = seed % 3 == 0;
    std::normal_distribution<double> noise(0, 1);
    std::vector<uint16_t> v(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t colour = (y & 1) * 2 + (x & 1);
            static constexpr double kBalance[4] = {0.6, 1.0, 1.0, 0.45};
            double level = base * kBalance[colour] * (1 + 0.4 * std::sin(x / 9.0 + seed) * std::cos(y / 7.0));
            if (stepped && x > width / 2)
                level *= 2.5;
            v[size_t(y) * width + x] = uint16_t(std::clamp(std::lround(level + sigma * noise(random)), 1L, 65535L));
        }
    // The screening's level and spread of the set around (x, y), plain or without the smallest
    // and the largest, as it forms them.
    const auto stats = [&](int32_t x, int32_t y, bool trimmed, double& mean, double& sd) {
        static constexpr int32_t kSet[12][2] = {{-2, -2}, {-2, 0}, {-2, 2},  {0, -2}, {0, 2},  {2, -2},
                                                {2, 0},   {2, 2},  {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        const int32_t n = ((x ^ y) & 1) != 0 ? 12 : 8;
        double sum = 0, squares = 0, low = 1e9, high = -1;
        for (int32_t k = 0; k < n; ++k) {
            const double s = v[size_t(y + kSet[k][0]) * width + x + kSet[k][1]];
            sum += s, squares += s * s, low = std::min(low, s), high = std::max(high, s);
        }
        const int32_t m = trimmed ? n - 2 : n;
        if (trimmed)
            sum -= low + high, squares -= low * low + high * high;
        mean = sum / m;
        const double variance = squares / m - mean * mean;
        sd = variance > 0 ? std::sqrt(variance) : 0;
    };
    const int32_t defects = int32_t(width * height * (0.01 + 0.05 * unit(random)));
    for (int32_t k = 0; k < defects; ++k) {
        const int32_t x = 2 + int32_t(unit(random) * (width - 4)), y = 2 + int32_t(unit(random) * (height - 4));
        uint16_t& s = v[size_t(y) * width + x];
        const double r = unit(random);
        double f = 1, mean, sd;
        // Samples right on the edges of the ratio and spread bands, and one either side.
        const int32_t nudge = k / 8 % 3 - 1;
        stats(x, y, k / 24 % 2 != 0, mean, sd);
        switch (k % 8) {
        case 0:
            s = uint16_t(std::clamp(int32_t(5.0 / 6.0 * mean) + nudge, 1, 65535));
            break;
        case 1:
            s = uint16_t(std::clamp(int32_t(1.2 * mean) + nudge, 1, 65535));
            break;
        case 2:
            s = uint16_t(std::clamp(int32_t(mean + 3 * sd) + nudge, 1, 65535));
            break;
        case 3:
            f = r < 0.5 ? 1.5 + 8 * r : 0.05 + r;
            break;
        case 4:
            f = 0;
            break;
        case 5:   // a same-colour pair
            f = 2 + 4 * r;
            v[size_t(y) * width + x + 2] = uint16_t(std::min(65535.0, v[size_t(y) * width + x + 2] * f));
            break;
        case 6:   // a small cluster
            f = 3;
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx)
                    v[size_t(y + dy) * width + x + dx] =
                        uint16_t(std::min(65535.0, v[size_t(y + dy) * width + x + dx] * f));
            break;
        default:   // a clipped run
            for (int32_t dx = 0; dx < 7 && x + dx < width; ++dx)
                v[size_t(y) * width + x + dx] = 65535;
            break;
        }
        s = uint16_t(std::clamp(s * f, 0.0, 65535.0));
    }
    return v;
}

struct sKind {
    bool fTwin, fCFShot, fDark, fCrossColour, fThreePass;
    int32_t fBlackOffset;
    double fGain, fNoiseWeight;
};

std::vector<uint16_t> RunPass(const std::vector<uint16_t>& scene, int32_t width, int32_t height, const sKind& k,
                              CHotPixelNr::ePreTest preTest)
{
    std::vector<uint16_t> pixels = scene;
    const CXRect rect(0, 0, width, height);
    sHotPixelNrParams params = HotParams(pixels.data(), rect, width, k.fTwin);
    params.fDarkInterpolation = k.fDark;
    params.fCrossColorEstimation = k.fCrossColour;
    params.fThreePass = k.fThreePass;
    params.fBlackOffset = k.fBlackOffset;
    params.fGain = k.fGain;
    params.fNoiseWeight = k.fNoiseWeight;
    CHotPixelNr pass(params);
    pass.SetPreTest(preTest);
    EXPECT_TRUE(k.fCFShot ? pass.RunCFShotPass() : pass.RunPass());
    return pixels;
}
}   // namespace

TEST(HotPixelPreTest, PassesRepairExactlyAsTheFullScreening)
{
    CInstalledDebugManager<> debug;
    // Each screening kind with the figures that move its thresholds.
    const sKind kinds[] = {
        {true, false, false, false, false, 0, 1, 0},      {true, false, true, true, false, 256, 2, 0.5},
        {true, true, true, false, true, 0, 8, 1},         {false, false, false, false, false, 0, 1, 0},
        {false, false, true, true, false, 512, 1.5, 0.3}, {false, true, true, false, true, 64, 20, 0},
        {false, true, false, true, false, 0, 0.5, 1},
    };
    // Widths that leave a remainder after the runs of 16 and odd sizes.
    const int32_t sizes[][2] = {{61, 33}, {96, 40}, {139, 27}};
    int32_t changedSamples = 0;
    for (uint32_t seed = 0; seed < 35; ++seed)
        for (const auto& size : sizes) {
            const int32_t w = size[0], h = size[1];
            const std::vector<uint16_t> scene = Scene(w, h, seed);
            const sKind& k = kinds[(seed + size[0]) % std::size(kinds)];
            const std::vector<uint16_t> full = RunPass(scene, w, h, k, CHotPixelNr::ePreTest::eNone);
            const std::vector<uint16_t> plain = RunPass(scene, w, h, k, CHotPixelNr::ePreTest::ePlain);
            const std::vector<uint16_t> fastest = RunPass(scene, w, h, k, CHotPixelNr::ePreTest::eFastest);
            const std::string where = "seed " + std::to_string(seed) + " width " + std::to_string(w);
            ASSERT_EQ(plain, full) << where;
            ASSERT_EQ(fastest, full) << where;
            for (size_t i = 0; i < scene.size(); ++i)
                changedSamples += full[i] != scene[i];
        }
    // The scenes do make the screening replace samples.
    EXPECT_GT(changedSamples, 1000);
}

namespace {
// The pre-test's figures in mode 0 to 15: bit 0 the extended screening, bit 1 the greens'
// diagonals, bit 2 narrow spread factors; modes 8 to 15 narrow the ratio band to nothing.
sHotPreTestSetup ModeSetup(int32_t mode)
{
    sHotPreTestSetup s;
    s.fExtended = (mode & 1) != 0;
    s.fGreenDiagonals = (mode & 2) != 0;
    s.fMinStep = 200;
    s.fHotLevel = 900;
    const bool noRatio = mode >= 8;
    s.fRatioLow = noRatio ? 1 : 5.0 / 6.0;
    s.fRatioHigh = noRatio ? 1 : 1.2;
    s.fSdFactLow = (mode & 4) != 0 ? 1.5 : 3;
    s.fSdFactHigh = (mode & 4) != 0 ? 0.7 : 3;
    return s;
}
}   // namespace

TEST(HotPixelPreTest, TheVectorFormClearsWhatThePlainOneClearsAndMostOfAnOrdinaryField)
{
    const tHotPreTest16 vector = GetHotPreTest16Avx2();
    if (!vector)
        GTEST_SKIP() << "no AVX2 on this processor";
    const int32_t w = 84, h = 40;
    // Modes 8 to 15 narrow the ratio band to nothing: what is cleared there the spread test clears.
    int32_t clearedBySpread = 0;
    for (uint32_t seed = 0; seed < 35; ++seed)
        for (int32_t mode = 0; mode < 16; ++mode) {
            const std::vector<uint16_t> scene = Scene(w, h, seed);
            sHotPreTestSetup s = ModeSetup(mode);
            s.fSource = scene.data();
            s.fRowStep = w;
            const bool noRatio = mode >= 8;
            for (int32_t y = 2; y < h - 2; ++y)
                for (int32_t x = 2; x + 18 <= w; x += 16) {
                    const uint32_t bits = vector(s, x, y);
                    for (int32_t i = 0; i < 16; ++i) {
                        const bool cleared = (bits >> i & 1) != 0;
                        ASSERT_EQ(cleared, HotSampleOrdinary(s, x + i, y))
                            << "seed " << seed << " mode " << mode << " at " << x + i << "," << y;
                        clearedBySpread += noRatio && cleared && !s.fExtended;
                    }
                }
        }
    EXPECT_GT(clearedBySpread, 1000);
    // A smooth field without defects: nearly every sample is cleared without the full screening.
    std::vector<uint16_t> field(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            field[size_t(y) * w + x] = uint16_t(3000 + 1000 * ((x & 1) + (y & 1)) + (x * 7 + y * 13) % 41);
    sHotPreTestSetup s;
    s.fSource = field.data();
    s.fRowStep = w;
    s.fRatioLow = 5.0 / 6.0;
    s.fRatioHigh = 1.2;
    for (bool extended : {false, true}) {
        s.fExtended = extended;
        int32_t cleared = 0, total = 0;
        for (int32_t y = 2; y < h - 2; ++y)
            for (int32_t x = 2; x + 18 <= w; x += 16, total += 16)
                cleared += __builtin_popcount(vector(s, x, y));
        EXPECT_EQ(cleared, total) << "extended " << extended;
    }
}

// The form over interleaved shots, told which rows hold no marked sample: where rows y - 2 to
// y + 2 hold none it does not look for one, elsewhere it does, and either way it clears exactly
// what the plain test clears for the sample's shot.
TEST(HotPixelPreTest, TheShotsFormToldOfRowsWithoutMarksClearsWhatThePlainOneClears)
{
    const tHotPreTestSamples16 vector = GetHotPreTestSamples16Avx2();
    if (!vector)
        GTEST_SKIP() << "no AVX2 on this processor";
    const int32_t w = 40, h = 30;
    int32_t told = 0;
    for (int32_t shots : {2, 4, 6})
        for (uint32_t seed = 0; seed < 35; seed += 3)
            for (int32_t mode = 0; mode < 16; ++mode) {
                // Marked samples (the scenes' zeros) are kept in rows 12 and 13 only.
                std::vector<uint16_t> buffer(size_t(w) * h * shots);
                for (int32_t s = 0; s < shots; ++s) {
                    const std::vector<uint16_t> scene = Scene(w, h, seed + uint32_t(s));
                    for (int32_t y = 0; y < h; ++y)
                        for (int32_t x = 0; x < w; ++x) {
                            const uint16_t v = scene[size_t(y) * w + x];
                            buffer[(size_t(y) * w + x) * shots + s] = v == 0 && (y < 12 || y > 13) ? 500 : v;
                        }
                }
                sHotPreTestSetup s = ModeSetup(mode);
                s.fRowStep = ptrdiff_t(w) * shots;
                s.fSampleStep = shots;
                for (int32_t y = 2; y < h - 2; ++y) {
                    s.fSource = buffer.data();
                    s.fNoMarkedRows = y + 2 < 12 || y - 2 > 13;
                    told += s.fNoMarkedRows;
                    for (int64_t first = 2 * shots; first + 16 + 2 * shots <= s.fRowStep; first += 16) {
                        const uint32_t bits = vector(s, first, y);
                        for (int32_t i = 0; i < 16; ++i) {
                            sHotPreTestSetup plain = s;
                            plain.fSource = buffer.data() + (first + i) % shots;
                            const int32_t x = int32_t((first + i) / shots);
                            ASSERT_EQ((bits >> i & 1) != 0, HotSampleOrdinary(plain, x, y))
                                << shots << " shots, seed " << seed << " mode " << mode << " at " << x << ","
                                << y << " shot " << (first + i) % shots;
                        }
                    }
                }
            }
    EXPECT_GT(told, 0);
}
