// Local contrast against an independent numpy model (ClarifyModel.py): the map's curves for
// several keys, the bilinear apply, the edge cases of the apply's arithmetic, and how the
// amounts change a textured scene.
#include "UClarify.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

std::vector<uint16_t> RandomImage(int32_t width, int32_t height, uint32_t seed, int32_t low = 0, int32_t high = 60000)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(low, high);
    std::vector<uint16_t> rgb(size_t(width) * height * 3);
    for (uint16_t& v : rgb)
        v = uint16_t(value(random));
    return rgb;
}

std::string TempPath(const char* stem)
{
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/zr-clarify-%s-%d", stem, int(getpid()));
    return path;
}

template <class T>
void WriteAll(const std::string& path, const std::vector<T>& values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

template <class T>
std::vector<T> ReadAll(const std::string& path, size_t count)
{
    std::vector<T> values(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(count * sizeof(T)));
    if (size_t(in.gcount()) != count * sizeof(T))
        values.clear();
    return values;
}

std::string Number(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

struct sModelBuild {
    std::vector<float> fCurves;
    std::vector<double> fInfo;   // tile width and height, padded width and height, scale x and y
};

// The model's curves for the image and settings; empty when the model failed.
sModelBuild ModelBuild(const std::vector<uint16_t>& rgb, int32_t width, int32_t height, const Matrix3x1& gains,
                       double tone, double contrast, int32_t parts, double radius, bool taste, int32_t version)
{
    const std::string in = TempPath("in"), out = TempPath("curves");
    WriteAll(in, rgb);
    const std::string command = std::string(kSystemPython) + " '" ZR_CLARIFY_MODEL "' build " + in + " " +
                                std::to_string(width) + " " + std::to_string(height) + " " + Number(gains[0]) + " " +
                                Number(gains[1]) + " " + Number(gains[2]) + " " + Number(tone) + " " +
                                Number(contrast) + " " + std::to_string(parts) + " " + Number(radius) + " " +
                                (taste ? "1" : "0") + " " + std::to_string(version) + " " + out;
    const sCommandResult result = RunCommand(command, eErrorOutput::kShow);
    sModelBuild model;
    if (result.fStatus == 0) {
        model.fCurves = ReadAll<float>(out, size_t(parts + 1) * (parts + 1) * 1024);
        std::istringstream info(result.fOutput);
        for (double v; info >> v;)
            model.fInfo.push_back(v);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return model;
}

std::vector<uint16_t> ModelApply(const std::vector<uint16_t>& rgb, const CXRect& rect, const CClarifyMap& map,
                                 int32_t fullHeight, const Matrix3x1& gains)
{
    const std::string in = TempPath("apply-in"), curves = TempPath("apply-curves"), out = TempPath("apply-out");
    WriteAll(in, rgb);
    WriteAll(curves, map.fGains);
    const std::string command =
        std::string(kSystemPython) + " '" ZR_CLARIFY_MODEL "' apply " + in + " " + std::to_string(rect.GetWidth()) +
        " " + std::to_string(rect.GetHeight()) + " " + curves + " " + std::to_string(map.fNodesX) + " " +
        std::to_string(map.fTileWidth) + " " + std::to_string(map.fTileHeight) + " " + std::to_string(map.fHeight) +
        " " + std::to_string(fullHeight) + " " + Number(gains[0]) + " " + Number(gains[1]) + " " + Number(gains[2]) +
        " " + std::to_string(rect.fLeft) + " " + std::to_string(rect.fTop) + " " + out;
    std::vector<uint16_t> result;
    if (RunCommand(command, eErrorOutput::kShow).fStatus == 0)
        result = ReadAll<uint16_t>(out, rgb.size());
    std::remove(in.c_str());
    std::remove(curves.c_str());
    std::remove(out.c_str());
    return result;
}

bool ModelAvailable()
{
    return NumpyAvailable() &&
           RunCommand(std::string(kSystemPython) + " -c 'import scipy.interpolate'", eErrorOutput::kDrop).fStatus == 0;
}

// A map whose every curve holds one gain, for the apply's arithmetic.
std::unique_ptr<CClarifyMap> FlatMap(int32_t width, int32_t height, float gain)
{
    auto map = std::make_unique<CClarifyMap>(width, height, 3, 3, 1024);
    map->fTileWidth = (width + 1) / 2;
    map->fTileHeight = (height + 1) / 2;
    std::fill(map->fGains.begin(), map->fGains.end(), gain);
    return map;
}

}   // namespace

TEST(Clarify, SmallImageHasTheTilesAndNodesOfItsPaddedSize)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> rgb = RandomImage(40, 30, 1);
    CClarify clarify(nullptr, 30, 40);
    clarify.BuildMap(rgb.data(), 40, 30, Matrix3x1(2, 1, 1.5));
    std::unique_ptr<CClarifyMap> map(clarify.fMap);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->fTileWidth, 2);
    EXPECT_EQ(map->fTileHeight, 2);
    EXPECT_EQ(map->fNodesX, 21);
    EXPECT_EQ(map->fNodesY, 21);
    EXPECT_EQ(map->fBins, 1024);
    EXPECT_EQ(map->fGains.size(), 21u * 21 * 1024);
    EXPECT_FLOAT_EQ(clarify.fScaleX, 1.0f);
    EXPECT_FLOAT_EQ(clarify.fScaleY, 0.75f);
    EXPECT_DOUBLE_EQ(map->fWhite[0], 2);
    EXPECT_DOUBLE_EQ(map->fWhite[2], 1.5);
    EXPECT_EQ(map->fBinOf[65535], 1023);
    EXPECT_EQ(map->fBinOf[127], 1);
}

// Every node's curve against the model, over the keys that change the build.
TEST(Clarify, CurvesMatchTheModel)
{
    if (!ModelAvailable())
        GTEST_SKIP() << "numpy and scipy are needed for the model";
    struct sCase {
        int32_t fWidth, fHeight;
        int32_t fParts;    // 0: key not set
        int32_t fRadius;   // 0: key not set
        bool fTaste;
        int32_t fVersion;   // 0: key not set
        double fTone, fContrast;
    };
    const sCase cases[] = {
        {40, 30, 0, 0, false, 0, 30, 40},  {37, 23, 4, 0, false, 0, 50, 20}, {41, 33, 20, 50, false, 0, 20, 60},
        {36, 28, 4, 150, true, 0, 40, 30}, {40, 30, 4, 0, true, 0, -20, 80}, {30, 40, 4, 0, false, 14, 40, 40},
        {30, 26, 4, 0, false, 13, 60, 10},
    };
    uint32_t seed = 10;
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << "x" << c.fHeight << " parts " << c.fParts << " rad " << c.fRadius
                                        << " taste " << c.fTaste << " version " << c.fVersion);
        CInstalledDebugManager<> debug;
        if (c.fParts)
            SetKey(debug.fManager, "sfParts", c.fParts);
        if (c.fRadius)
            SetKey(debug.fManager, "sfRad", c.fRadius);
        if (c.fTaste)
            SetKey(debug.fManager, "SFTaste");
        if (c.fVersion)
            SetKey(debug.fManager, "sfVer", c.fVersion);
        const std::vector<uint16_t> rgb = RandomImage(c.fWidth, c.fHeight, seed++, 0, 30000);
        const Matrix3x1 gains(1.8, 1.1, 1.4);
        std::unique_ptr<CClarifyMap> map(BuildClarifyMap(rgb.data(), c.fWidth, c.fHeight, gains, c.fTone, c.fContrast));
        ASSERT_NE(map, nullptr);
        const int32_t parts = c.fParts ? c.fParts : 20;
        const sModelBuild model =
            ModelBuild(rgb, c.fWidth, c.fHeight, gains, c.fTone, c.fContrast, parts,
                       c.fRadius ? c.fRadius / 100.0 : 1.0, c.fTaste, c.fVersion ? c.fVersion : 15);
        ASSERT_EQ(model.fCurves.size(), map->fGains.size());
        ASSERT_EQ(model.fInfo.size(), 6u);
        EXPECT_EQ(map->fTileWidth, model.fInfo[0]);
        EXPECT_EQ(map->fTileHeight, model.fInfo[1]);
        int32_t mismatches = 0;
        for (size_t i = 0; i < model.fCurves.size(); ++i) {
            const double expected = model.fCurves[i], actual = map->fGains[i];
            if (std::fabs(actual - expected) > 1e-5 * std::max(std::fabs(expected), 1e-3) && ++mismatches <= 5)
                ADD_FAILURE() << "node " << i / 1024 << " bin " << i % 1024 << ": " << actual << " vs " << expected;
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// Apply against the model: a rectangle of the image at the map's own height, and one of an image
// twice the height, where every tile covers twice as many pixels.
TEST(Clarify, ApplyMatchesTheModelWithinOneUnit)
{
    if (!ModelAvailable())
        GTEST_SKIP() << "numpy and scipy are needed for the model";
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "sfParts", 4);
    const std::vector<uint16_t> image = RandomImage(40, 30, 77, 0, 50000);
    const Matrix3x1 gains(1.2, 1, 1.3);
    std::unique_ptr<CClarifyMap> map(BuildClarifyMap(image.data(), 40, 30, gains, 40, 50));
    ASSERT_NE(map, nullptr);
    const struct {
        CXRect fRect;
        int32_t fFullHeight;
    } cases[] = {{CXRect(0, 0, 40, 30), 30}, {CXRect(5, 7, 33, 29), 30}, {CXRect(10, 20, 70, 60), 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFullHeight);
        std::vector<uint16_t> pixels = RandomImage(c.fRect.GetWidth(), c.fRect.GetHeight(), 5, 0, 40000);
        const std::vector<uint16_t> expected = ModelApply(pixels, c.fRect, *map, c.fFullHeight, gains);
        ASSERT_EQ(expected.size(), pixels.size());
        ApplyClarifyMap(pixels.data(), c.fRect, c.fFullHeight, map.get(), gains);
        int32_t worst = 0;
        for (size_t i = 0; i < pixels.size(); ++i)
            worst = std::max(worst, std::abs(int32_t(pixels[i]) - int32_t(expected[i])));
        EXPECT_LE(worst, 1);
        EXPECT_NE(pixels, RandomImage(c.fRect.GetWidth(), c.fRect.GetHeight(), 5, 0, 40000));
    }
}

TEST(Clarify, ApplySaturatesTruncatesAndSkipsBrightPixels)
{
    CInstalledDebugManager<> debug;
    const auto map = FlatMap(4, 4, 1.5f);
    // Pixel luminances with gains 1: the fourth is above 65536 and stays.
    std::vector<uint16_t> pixels = {43690, 0, 0, 0, 0, 0, 43689, 10, 20, 65535, 65535, 65535};
    ApplyClarifyMap(pixels.data(), CXRect(0, 0, 4, 1), 4, map.get(), Matrix3x1(1, 1, 1));
    // 43690 x 1.5 = 65535 saturates; 43689 x 1.5 = 65533.5 truncates; 0 stays 0 (0.1 truncated).
    EXPECT_EQ(pixels, (std::vector<uint16_t>{65535, 0, 0, 0, 0, 0, 65533, 15, 30, 65535, 65535, 65535}));

    // 65534.9 truncates to 65534.
    const auto fine = FlatMap(4, 4, 65534.9f / 60000.0f);
    std::vector<uint16_t> one = {60000, 60000, 60000};
    ApplyClarifyMap(one.data(), CXRect(0, 0, 1, 1), 4, fine.get(), Matrix3x1(1, 1, 1));
    EXPECT_EQ(one[0], 65534);

    // A full height below the map's height applies at the map's own scale.
    std::vector<uint16_t> small = {1000, 2000, 3000};
    ApplyClarifyMap(small.data(), CXRect(3, 3, 4, 4), 2, map.get(), Matrix3x1(1, 1, 1));
    EXPECT_EQ(small, (std::vector<uint16_t>{1500, 3000, 4500}));
}

TEST(Clarify, WithScaleReportsTwentyPartsAndCopiesAreEqual)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "sfParts", 4);
    const std::vector<uint16_t> rgb = RandomImage(45, 31, 3);
    float sx = 0, sy = 0;
    int32_t px = 0, py = 0;
    std::unique_ptr<CClarifyMap> map(
        BuildClarifyMapWithScale(rgb.data(), 45, 31, Matrix3x1(1, 1, 1), 20, 20, &sx, &sy, &px, &py));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(px, 20);
    EXPECT_EQ(py, 20);
    EXPECT_FLOAT_EQ(sx, 3.0f / 45);
    EXPECT_FLOAT_EQ(sy, 2.0f / 31);
    EXPECT_EQ(map->fNodesX, 5);   // the map itself follows the key

    const CClarifyMap copy(*map);
    EXPECT_NE(copy.fGains.data(), map->fGains.data());
    EXPECT_EQ(copy.fGains, map->fGains);
    EXPECT_EQ(copy.fBinOf, map->fBinOf);
    EXPECT_EQ(copy.fTileWidth, map->fTileWidth);
    EXPECT_EQ(copy.fTileHeight, map->fTileHeight);
    EXPECT_DOUBLE_EQ(copy.fWhite[0], map->fWhite[0]);

    // A copied builder owns a copy of the map.
    CClarify builder(map.get(), 20, 20);
    const CClarify copied(builder);
    ASSERT_NE(copied.fMap, nullptr);
    EXPECT_NE(copied.fMap, map.get());
    EXPECT_FALSE(copied.fMapNotOwned);
    EXPECT_EQ(copied.fMap->fGains, map->fGains);
    EXPECT_EQ(copied.fToneTable, builder.fToneTable);
}

TEST(Clarify, FailedCurveAllocationLeavesAMapThatChangesNothing)
{
    CInstalledDebugManager<> debug;
    CClarifyMap::FailAllocationsForTesting(1);
    const CClarifyMap map(8, 8, 3, 3, 1024);
    CClarifyMap::FailAllocationsForTesting(0);
    EXPECT_FALSE(map.HasCurves());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CClarifyMap::CClarifyMap fpClarifyMap = NULL"));
    std::vector<uint16_t> pixels = RandomImage(8, 8, 4);
    const std::vector<uint16_t> before = pixels;
    ApplyClarifyMap(pixels.data(), CXRect(0, 0, 8, 8), 8, &map, Matrix3x1(1, 1, 1));
    EXPECT_EQ(pixels, before);

    const auto full = FlatMap(8, 8, 2);
    CClarifyMap::FailAllocationsForTesting(1);
    const CClarifyMap copy(*full);
    CClarifyMap::FailAllocationsForTesting(0);
    EXPECT_FALSE(copy.HasCurves());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CClarifyMap::CClarifyMap fpClarifyMap = NULL"));

    // A build whose map cannot hold curves gives no map.
    CClarifyMap::FailAllocationsForTesting(1);
    EXPECT_EQ(BuildClarifyMap(pixels.data(), 8, 8, Matrix3x1(1, 1, 1), 20, 20), nullptr);
    CClarifyMap::FailAllocationsForTesting(0);
}

// A low-contrast textured scene of flat tiles of many levels: clarity raises the spread inside
// each tile, shadow fill lifts the darkest tiles.
TEST(Clarify, AmountsRaiseLocalContrastAndLiftShadows)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kW = 200, kH = 120, kTile = 20, kTilesX = kW / kTile, kTilesY = kH / kTile;
    std::mt19937 random(42);
    std::uniform_real_distribution<double> level(1500, 20000);
    double levels[kTilesY][kTilesX];
    for (auto& row : levels)
        for (double& l : row)
            l = level(random);
    std::vector<uint16_t> scene(size_t(kW) * kH * 3);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const double base = levels[y / kTile][x / kTile];
            const double texture = 0.06 * base * std::sin(x * 0.9) * std::cos(y * 0.7);
            for (int32_t c = 0; c < 3; ++c)
                scene[(size_t(y) * kW + x) * 3 + c] = uint16_t(base + texture);
        }
    const auto tileStats = [](const std::vector<uint16_t>& rgb, int32_t tx, int32_t ty, double& mean, double& sd) {
        double sum = 0, sum2 = 0;
        for (int32_t y = ty * kTile; y < (ty + 1) * kTile; ++y)
            for (int32_t x = tx * kTile; x < (tx + 1) * kTile; ++x) {
                const double v = rgb[(size_t(y) * kW + x) * 3 + 1];
                sum += v;
                sum2 += v * v;
            }
        const double n = kTile * kTile;
        mean = sum / n;
        sd = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    };
    const auto develop = [&scene](double tone, double contrast) {
        std::vector<uint16_t> rgb = scene;
        ClarifyImage(rgb.data(), kW, kH, Matrix3x1(1, 1, 1), tone, contrast);
        return rgb;
    };
    const std::vector<uint16_t> low = develop(0, 10), clear = develop(0, 80);
    const std::vector<uint16_t> noFill = develop(0, 20), fill = develop(60, 20);
    int32_t dark = 0;
    for (int32_t ty = 0; ty < kTilesY; ++ty)
        for (int32_t tx = 0; tx < kTilesX; ++tx) {
            SCOPED_TRACE(testing::Message() << "tile " << tx << ", " << ty << " at " << levels[ty][tx]);
            double m0, s0, m1, s1;
            tileStats(low, tx, ty, m0, s0);
            tileStats(clear, tx, ty, m1, s1);
            EXPECT_GT(s1, s0);
            if (levels[ty][tx] < 5000) {
                ++dark;
                tileStats(noFill, tx, ty, m0, s0);
                tileStats(fill, tx, ty, m1, s1);
                EXPECT_GT(m1, m0 * 1.05);
            }
        }
    EXPECT_GT(dark, 3);
}

TEST(Clarify, HelpersAndDumps)
{
    EXPECT_EQ(CClarify::MapRange(50, 100, 10, 20), 15);
    EXPECT_EQ(CClarify::MapRange(200, 100, 10, 20), 20);
    EXPECT_EQ(CClarify::MakeGroupTable(4, 10, 3), (std::vector<int32_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_FLOAT_EQ(CClarify::Blend(2, 4, 0.25f), 2.5f);
    int64_t counts[1024] = {};
    counts[7] = 9;
    float floats[1024];
    CClarify::CopyCounts(counts, floats);
    EXPECT_EQ(floats[7], 9.0f);
    const float rows[] = {-1, 0.5f, 100, 70000};
    uint16_t out[4];
    CClarify::ConvertRows(rows, out, 2, 2, 2);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{0, 1, 200, 65535}));

    CInstalledDebugManager<> debug;
    char folder[] = "/tmp/zr-clarify-dump-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("ZR_DUMP_DIR", folder, 1);
    const std::vector<uint16_t> rgb = {100, 200, 300, 400, 500, 600};
    EXPECT_TRUE(CClarify::DumpColor(rgb.data(), 2, 1, Matrix3x1(2, 1, 0.5), 3));
    const uint16_t plane[] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(CClarify::DumpPlane(plane, 3, 2, 7));
    unsetenv("ZR_DUMP_DIR");
    const std::string base = std::string(folder) + "/";
    EXPECT_EQ(ReadAll<uint16_t>(base + "clarify2x1Color3.raw", 6),
              (std::vector<uint16_t>{200, 200, 150, 800, 500, 300}));
    EXPECT_EQ(ReadAll<uint16_t>(base + "3x2clarify7.raw", 6), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    std::ifstream text(base + "3x2clarify7.txt");
    std::stringstream lines;
    lines << text.rdbuf();
    EXPECT_EQ(lines.str(), "4\n5\n6\n");
    RunCommand("rm -rf '" + std::string(folder) + "'");
}
