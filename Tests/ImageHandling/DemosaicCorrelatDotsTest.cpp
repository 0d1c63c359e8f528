// The correlation demosaic on thin bright lines over saturated colour and on the edges of areas
// whose brightest channel clips: no isolated pixel comes out darker than all eight of its
// neighbours where the scene has no such pixel.
#include "DemosaicCorrelatTestSupport.h"
#include "InstalledDebugManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The scene is drawn for a frame of kScene x kScene, centred in a mosaic of kSize x kSize whose
// margin covers the widest area a development grows by (moire level 5).
constexpr int32_t kScene = 160, kSize = 192, kShift = (kSize - kScene) / 2;

// A fibre scene: thin bright fibres (about a pixel wide, straight and curved, at several angles)
// over a saturated orange whose red reaches the clip level in its brighter half, a saturated disc
// whose red clips on a darker green ground, and thin dark stems; in white-balanced levels
// (65535 is the clip level of every channel).
struct sFibreScene {
    double fBrightness = 1.0;
    std::vector<double> fRgb;   // kSize x kSize x 3

    explicit sFibreScene(double brightness) : fBrightness(brightness), fRgb(size_t(kSize) * kSize * 3)
    {
        for (int32_t row = 0; row < kSize; ++row)
            for (int32_t column = 0; column < kSize; ++column) {
                const double y = row - kShift, x = column - kShift;
                // The orange ground brightens from left to right; its red clips on the right.
                const double a = brightness * (42000 + 32000 * std::clamp(x, 0.0, double(kScene)) / kScene);
                double rgb[3] = {0.95 * a, 0.42 * a, 0.05 * a};
                // A disc of saturated red-orange on a dark green ground in the lower right.
                const double dx = x - 118, dy = y - 118;
                if (x > 80 && y > 80) {
                    const bool inside = dx * dx + dy * dy < 28 * 28;
                    const double b = brightness * 80000;
                    rgb[0] = inside ? b : 0.10 * b;
                    rgb[1] = inside ? 0.38 * b : 0.30 * b;
                    rgb[2] = inside ? 0.04 * b : 0.08 * b;
                }
                // A patch of fine texture near the sampling limit, which the moire stage marks; a
                // curved fibre runs along its left side.
                if (x > 104 && x < 152 && y > 4 && y < 56) {
                    const double wave = std::sin(2.7 * x + 1.1 * y) * std::sin(0.9 * x - 2.5 * y);
                    for (double& v : rgb)
                        v *= 1 + 0.35 * wave;
                }
                // Fibres: a light of width about one pixel along each line.
                double fibre = 0, stem = 0;
                const auto along = [&](double distance, double& weight) {
                    weight = std::max(weight, std::exp(-distance * distance / (2 * 0.45 * 0.45)));
                };
                along(std::fabs(y - (20 + 0.37 * x)), fibre);                    // shallow
                along(std::fabs(x - (30 + 0.11 * y)), fibre);                    // steep
                along(std::fabs((x + y) - 150) / std::sqrt(2.0), fibre);         // diagonal
                along(std::fabs(y - (60 + 14 * std::sin(x / 13.0))), fibre);     // curved
                along(std::fabs(x - (100 + 9 * std::sin(y / 9.0))), fibre);      // curved, steep
                along(std::fabs(std::hypot(x - 40.0, y - 110.0) - 22), fibre);   // a ring
                along(std::fabs((x - y) - 10) / std::sqrt(2.0), stem);           // a dark stem
                const double white = brightness * 90000;
                for (int32_t c = 0; c < 3; ++c) {
                    double v = rgb[c] * (1 - fibre) + white * fibre;
                    v *= 1 - 0.8 * stem;
                    fRgb[(size_t(row) * kSize + column) * 3 + c] = std::min(v, 65535.0);
                }
            }
    }
    double At(int32_t y, int32_t x, int32_t c) const { return fRgb[(size_t(y) * kSize + x) * 3 + c]; }
};

// Dots: pixels darker in a channel than all eight neighbours by more than `noise` and by more than
// a `share` of the darkest of them, where the scene's own pixel lies within noise / 2 of its
// neighbours' darkest or above it; pixels `skip` marks are counted apart (a thin dark stem of the
// scene, which the demosaic may break into steps).
struct sDots {
    int32_t fCount = 0, fSkipped = 0;
    int32_t fFirstX = -1, fFirstY = -1;
    double fWorst = 0;
};

template <typename tPicture, typename tScene, typename tSkip>
sDots IsolatedDarkPixels(const tPicture& picture, const tScene& scene, int32_t width, int32_t height, double noise,
                         double share, const tSkip& skip)
{
    sDots dots;
    for (int32_t y = 1; y < height - 1; ++y)
        for (int32_t x = 1; x < width - 1; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                double least = 1e300, sceneLeast = 1e300;
                for (int32_t v = -1; v <= 1; ++v)
                    for (int32_t u = -1; u <= 1; ++u)
                        if (u != 0 || v != 0) {
                            least = std::min(least, picture(y + v, x + u, c));
                            sceneLeast = std::min(sceneLeast, scene(y + v, x + u, c));
                        }
                const double dip = least - picture(y, x, c);
                if (dip > std::max(noise, share * least) && sceneLeast - scene(y, x, c) < noise / 2) {
                    if (skip(y, x)) {
                        ++dots.fSkipped;
                    } else {
                        if (dots.fCount++ == 0)
                            dots.fFirstX = x, dots.fFirstY = y;
                        dots.fWorst = std::max(dots.fWorst, dip);
                    }
                    break;
                }
            }
    return dots;
}

// A 16-bit PPM of the picture, to look at.
void WritePpm(const std::string& path, int32_t width, int32_t height,
              const std::function<double(int32_t, int32_t, int32_t)>& at)
{
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << width << ' ' << height << "\n65535\n";
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const auto v = uint16_t(std::clamp(at(y, x, c), 0.0, 65535.0));
                file.put(char(v >> 8)).put(char(v & 0xFF));
            }
}

}   // namespace

TEST(DemosaicCorrelatDots, NoDarkDotsOnBrightFibresAndClippedEdges)
{
    CInstalledDebugManager<> debug;
    // White balance as a development hands it over: the smallest gain 1, red and blue above it.
    const double gains[3] = {1.9, 1.0, 1.45};
    constexpr int32_t kMargin = kShift + 16;   // the same inside of the scene as ever
    for (const double brightness : {0.7, 1.0, 1.4})
        for (const int32_t level : {0, 1, 2, 3, 4, 5})
            for (const bool scalar : {false, true}) {
                SCOPED_TRACE(testing::Message() << "brightness " << brightness << ", moire level " << level
                                                << (scalar ? ", scalar sticks" : ", vector sticks"));
                const sFibreScene scene(brightness);
                sCorrelatSetup s;
                s.fMoireLevel = level;
                s.fBayerWidth = s.fBayerHeight = kSize;
                const int32_t grow = CDemosaicCorrelat::GetExtraMargin(level);
                s.fWidth = s.fHeight = kSize - 2 * kMargin + 2 * grow;
                s.fXOffset = s.fYOffset = kMargin - grow;
                s.fGains[0] = gains[0], s.fGains[1] = gains[1], s.fGains[2] = gains[2];
                s.fClipLevel = 65535;
                s.fMosaic.resize(size_t(kSize) * kSize);
                // The raw samples before white balance, clipped at the sensor's full scale.
                for (int32_t y = 0; y < kSize; ++y)
                    for (int32_t x = 0; x < kSize; ++x) {
                        const int32_t c = (y & 1) + (x & 1);
                        const double noise = 40.0 * std::sin(x * 12.9898 + y * 78.233);
                        s.At(y, x) =
                            uint16_t(std::clamp(std::lround(scene.At(y, x, c) / gains[c] + noise), 1L, 65535L));
                    }
                const bool wasScalar = CDemosaicCorrelat::sScalarSticks;
                CDemosaicCorrelat::sScalarSticks = scalar;
                auto d = s.Make(0, 0);
                ASSERT_TRUE(d->Run());
                CDemosaicCorrelat::sScalarSticks = wasScalar;
                const int32_t m = kSize - 2 * kMargin;
                const auto picture = [&](int32_t y, int32_t x, int32_t c) {
                    return double(s.fRgb[(size_t(y + grow) * s.fWidth + x + grow) * 3 + c]);
                };
                const auto truth = [&](int32_t y, int32_t x, int32_t c) {
                    return scene.At(y + kMargin, x + kMargin, c);
                };
                // The scene's dark stem runs along x - y = 10 (the same in the inside's coordinates).
                const auto onStem = [](int32_t y, int32_t x) { return std::abs(x - y - 10) <= 2; };
                const sDots deep = IsolatedDarkPixels(picture, truth, m, m, 4000, 0.5, onStem);
                const sDots all = IsolatedDarkPixels(picture, truth, m, m, 4000, 0.0, onStem);
                std::printf("brightness %.1f, moire level %d, %s sticks: %d dots at half their neighbours' level "
                            "or deeper (worst %d), %d darker by 4000 or more, %d and %d on the dark stem\n",
                            brightness, level, scalar ? "scalar" : "vector", deep.fCount, int32_t(deep.fWorst),
                            all.fCount, deep.fSkipped, all.fSkipped);
                if (const char* folder = std::getenv("ZR_DOT_PICTURES")) {
                    char name[160];
                    std::snprintf(name, sizeof name, "%s/fibres-%.1f-level%d-%s.ppm", folder, brightness, level,
                                  scalar ? "scalar" : "vector");
                    WritePpm(name, m, m, picture);
                    std::snprintf(name, sizeof name, "%s/fibres-%.1f-truth.ppm", folder, brightness);
                    WritePpm(name, m, m, truth);
                }
                // Before the ratio estimates had their floor, 188 to 460 such dots lined every fibre and
                // the rims of the clipped areas; a few remain where fibres cross at the brighter two
                // exposures. Before the moire values were bounded, 24 to 48 more lined the fibre over the
                // texture at levels 1 to 5. At the darkest exposure none remain: levels 3 and 4 showed 9
                // beside the diagonal fibre over the texture while the moire greens there, whose cell
                // ratio the fibre pulls near grey, went unbounded.
                EXPECT_LE(deep.fCount, brightness < 0.8 ? 0 : 8)
                    << "worst " << deep.fWorst << ", first at (" << deep.fFirstX << ", " << deep.fFirstY << ")";
                // The diagonal stem meets no green sample. While the green fallback left the stem's
                // green at the greens' level beside it, 36 and 37 steps lined it at the darker two
                // exposures, 22 at the brightest; at the brightest, where the disc's red clips beside
                // the stem, 24 remained while the clipped ring passed for a grey one.
                EXPECT_LE(deep.fSkipped, 8);
            }
}
