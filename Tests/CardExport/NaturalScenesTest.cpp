// Photographs as scenes: small crops of the sample pictures that scikit-image ships (a portrait
// before a flag, a cat's whiskers, a cup of coffee), made into captures by the generator with the
// camera's own white balance, imported, developed through the correlation demosaic (moire removal
// 3) and exported full size, beside LibRaw's renderings of the same capture's DNG (AHD and AAHD).
// Each picture is measured against the scene after a global tone curve fitted to it: CPSNR and
// mean CIE DE2000 and the mean hue turn (CIE LCh) of the clearly coloured pixels, printed side by
// side, the hue held near LibRaw's; and the dots of the demosaic's lattice, single pixels
// darker than all eight neighbours where the scene has none, are counted against LibRaw's.
#include "PictureChecks.h"
#include "PictureScenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSampleFolder = "/usr/lib/python3/dist-packages/skimage/data";
constexpr int32_t kWidth = 360, kHeight = 240;

struct sBox {
    int32_t fLeft = 0, fTop = 0, fRight = 0, fBottom = 0;   // pixels, right and bottom excluded
};

// The crops: the flag's star field and the portrait's face, the whiskers, the coffee's saucer and
// spoon; each cut at 3:2 and scaled to kWidth x kHeight.
constexpr struct {
    const char* fName;
    const char* fFile;
    int32_t fLeft, fTop, fWidth;
    sBox fEdge;   // in the picture: an edge to measure apart (the coffee's cup rim over the red saucer)
} kSamples[] = {
    {"portrait and flag", "astronaut.png", 0, 0, 330, {}},
    {"whiskers", "chelsea.png", 90, 60, 330, {}},
    {"coffee", "coffee.png", 120, 40, 420, {40, 20, 64, 112}},
};

// The crop as linear reflectances (sRGB primaries), kWidth x kHeight x 3, or empty.
std::vector<float> LoadScene(const std::string& file, int32_t left, int32_t top, int32_t width,
                             const std::string& scratch)
{
    const std::string out = scratch + "/scene.f32";
    const std::string script = "import sys\nimport numpy as np\nfrom PIL import Image\n"
                               "left, top, width, w, h = (int(v) for v in sys.argv[2:7])\n"
                               "image = Image.open(sys.argv[1]).convert('RGB')\n"
                               "image = image.crop((left, top, left + width, top + width * h // w))\n"
                               "image = image.resize((w, h), Image.LANCZOS)\n"
                               "v = np.asarray(image, dtype=np.float64) / 255\n"
                               "v = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)\n"
                               "v.astype('<f4').tofile(sys.argv[7])\n";
    const sCommandResult run = RunPythonScript(
        script, "'" + file + "' " + std::to_string(left) + " " + std::to_string(top) + " " + std::to_string(width) +
                    " " + std::to_string(kWidth) + " " + std::to_string(kHeight) + " '" + out + "'");
    std::vector<float> values(size_t(kWidth) * kHeight * 3);
    std::ifstream in(out, std::ios::binary);
    if (run.fStatus != 0 || !in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * 4)))
        return {};
    return values;
}

// A picture against the scene: the scene's value of each picture pixel (bilinear at its centre),
// a global tone curve (scene light to 8-bit level, one for all channels, the mean level of 64
// bands of light, made rising) and the figures after it, 8 pixels in from the sides.
struct sFigures {
    double fCpsnr = 0, fMeanDeltaE = 0;
    double fMeanHueTurn = 0;   // degrees, over the clearly coloured pixels
    int32_t fDots = 0;
    double fEdgeDeltaE = 0;   // mean DE2000 over the sample's edge box, if it has one
    bool fValid = false;
};

sFigures Measure(const sPixels& picture, const std::vector<float>& scene, const sBox& edge)
{
    sFigures f;
    if (picture.fRgb.empty() || picture.fWidth < 32 || picture.fHeight < 32)
        return f;
    const int32_t w = picture.fWidth, h = picture.fHeight;
    std::vector<double> light(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double u = std::clamp((x + 0.5) / w * kWidth - 0.5, 0.0, kWidth - 1.0);
            const double v = std::clamp((y + 0.5) / h * kHeight - 0.5, 0.0, kHeight - 1.0);
            const int32_t u0 = int32_t(u), v0 = int32_t(v), u1 = std::min(u0 + 1, kWidth - 1),
                          v1 = std::min(v0 + 1, kHeight - 1);
            const double a = u - u0, b = v - v0;
            for (int32_t c = 0; c < 3; ++c) {
                const auto at = [&](int32_t px, int32_t py) {
                    return double(scene[(size_t(py) * kWidth + px) * 3 + c]);
                };
                light[(size_t(y) * w + x) * 3 + c] =
                    (1 - b) * ((1 - a) * at(u0, v0) + a * at(u1, v0)) + b * ((1 - a) * at(u0, v1) + a * at(u1, v1));
            }
        }
    constexpr int32_t kBands = 64, kCut = 8;
    const auto band = [](double l) { return std::clamp(int32_t(std::sqrt(std::max(l, 0.0)) * kBands), 0, kBands - 1); };
    std::vector<double> sum(kBands, 0), count(kBands, 0);
    for (int32_t y = kCut; y < h - kCut; ++y)
        for (int32_t x = kCut; x < w - kCut; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                sum[size_t(band(light[i]))] += picture.fRgb[i];
                count[size_t(band(light[i]))] += 1;
            }
    std::vector<double> curve(kBands, 0);
    double last = 0;
    for (int32_t k = 0; k < kBands; ++k) {
        curve[size_t(k)] = count[size_t(k)] > 0 ? std::max(last, sum[size_t(k)] / count[size_t(k)]) : last;
        last = curve[size_t(k)];
    }
    std::vector<double> expected(light.size());
    for (size_t i = 0; i < light.size(); ++i)
        expected[i] = curve[size_t(band(light[i]))];
    double squares = 0, deltaE = 0, hueTurns = 0, edgeDeltaE = 0;
    size_t samples = 0, pixels = 0, coloured = 0, edgePixels = 0;
    for (int32_t y = kCut; y < h - kCut; ++y)
        for (int32_t x = kCut; x < w - kCut; ++x) {
            const size_t i = (size_t(y) * w + x) * 3;
            double seen[3], known[3];
            for (int32_t c = 0; c < 3; ++c) {
                seen[c] = picture.fRgb[i + size_t(c)];
                known[c] = expected[i + size_t(c)];
                squares += (seen[c] - known[c]) * (seen[c] - known[c]);
                ++samples;
            }
            const PictureChecks::sLab knownLab = PictureChecks::SrgbToLab(known), seenLab = PictureChecks::SrgbToLab(seen);
            const double difference = PictureChecks::DeltaE2000(knownLab, seenLab);
            deltaE += difference;
            ++pixels;
            if (x >= edge.fLeft && x < edge.fRight && y >= edge.fTop && y < edge.fBottom) {
                edgeDeltaE += difference;
                ++edgePixels;
            }
            // The hue, where the scene's colour is clearly coloured and neither near black nor white.
            if (PictureChecks::Chroma(knownLab) >= 25 && knownLab.fL >= 20 && knownLab.fL <= 90) {
                hueTurns += std::fabs(PictureChecks::HueTurn(knownLab, seenLab));
                ++coloured;
            }
            // A dot: darker in a channel than all eight neighbours by more than 40 levels (JPEG's
            // own noise stays well below), where the scene's expected picture dips by under 10.
            for (int32_t c = 0; c < 3; ++c) {
                double least = 1e9, sceneLeast = 1e9;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        if (dx != 0 || dy != 0) {
                            const size_t j = (size_t(y + dy) * w + x + dx) * 3 + size_t(c);
                            least = std::min(least, double(picture.fRgb[j]));
                            sceneLeast = std::min(sceneLeast, expected[j]);
                        }
                if (least - seen[c] > 40 && sceneLeast - known[c] < 10) {
                    ++f.fDots;
                    break;
                }
            }
        }
    f.fCpsnr = squares > 0 ? 10 * std::log10(255.0 * 255.0 * double(samples) / squares) : 99;
    f.fMeanDeltaE = deltaE / double(pixels);
    f.fMeanHueTurn = coloured > 0 ? hueTurns / double(coloured) : 0;
    f.fEdgeDeltaE = edgePixels > 0 ? edgeDeltaE / double(edgePixels) : 0;
    f.fValid = true;
    return f;
}

}   // namespace

TEST(NaturalScenes, ExportedPicturesBesideLibRaw)
{
    if (!fs::exists(kSampleFolder))
        GTEST_SKIP() << "no sample pictures (python3-skimage)";
    if (RunCommand("dcraw_emu -v 2>&1 | head -1").fStatus != 0 || RunCommand("command -v dcraw_emu").fOutput.empty())
        GTEST_SKIP() << "no dcraw_emu (libraw-bin)";
    const std::string scratch = PictureScratch("zr-natural-scenes");
    ASSERT_FALSE(scratch.empty());
    std::vector<sPictureScene> scenes;
    for (size_t i = 0; i < std::size(kSamples); ++i) {
        sPictureScene scene;
        scene.fName = "D00060" + std::to_string(10 + i);
        scene.fWidth = kWidth;
        scene.fHeight = kHeight;
        scene.fReflectance = LoadScene(std::string(kSampleFolder) + "/" + kSamples[i].fFile, kSamples[i].fLeft,
                                       kSamples[i].fTop, kSamples[i].fWidth, scratch);
        ASSERT_FALSE(scene.fReflectance.empty()) << kSamples[i].fFile;
        scene.fLight = 14000;   // the brightest whites reach the sensor's white level
        scenes.push_back(std::move(scene));
    }
    // Moire removal 3: the correlation demosaic develops them.
    ASSERT_TRUE(ExportPictureScenes(scratch, scenes, {"full", "dng"}, 3));
    const char* const kLookAt = std::getenv("ZR_NATURAL_PICTURES");   // a folder for the pictures, to look at
    std::printf("%-18s %29s %29s %29s\n", "CPSNR dB / DE2000 / hue turn / dots", "ours (moire 3)",
                "dcraw_emu -q 3 (AHD)", "dcraw_emu -q 12 (AAHD)");
    for (size_t i = 0; i < scenes.size(); ++i) {
        SCOPED_TRACE(kSamples[i].fName);
        const std::string jpeg = ExportedFile(scratch, scenes[i].fName + ".jpg"),
                          dng = ExportedFile(scratch, scenes[i].fName + ".dng");
        ASSERT_FALSE(jpeg.empty());
        ASSERT_FALSE(dng.empty());
        const sPixels pictures[3] = {DecodeJpeg(jpeg, scratch),
                                     DecodeWith("dcraw_emu -w -o 1 -q 3 -Z %s '" + dng + "'", scratch),
                                     DecodeWith("dcraw_emu -w -o 1 -q 12 -Z %s '" + dng + "'", scratch)};
        sFigures figures[3];
        for (int32_t k = 0; k < 3; ++k) {
            ASSERT_FALSE(pictures[k].fRgb.empty()) << pictures[k].fMessages;
            figures[k] = Measure(pictures[k], scenes[i].fReflectance, kSamples[i].fEdge);
            ASSERT_TRUE(figures[k].fValid);
            if (kLookAt) {
                std::ofstream file(std::string(kLookAt) + "/" + scenes[i].fName + "-" + std::to_string(k) + ".ppm",
                                   std::ios::binary);
                file << "P6\n" << pictures[k].fWidth << ' ' << pictures[k].fHeight << "\n255\n";
                file.write(reinterpret_cast<const char*>(pictures[k].fRgb.data()),
                           std::streamsize(pictures[k].fRgb.size()));
            }
        }
        std::printf("%-18s", kSamples[i].fName);
        for (const sFigures& f : figures)
            std::printf("   %6.2f / %5.2f / %4.1f / %4d", f.fCpsnr, f.fMeanDeltaE, f.fMeanHueTurn, f.fDots);
        std::printf("\n");
        if (kSamples[i].fEdge.fRight > 0)
            std::printf("%-18s   %29.2f   %29.2f   %29.2f\n", "  its edge: DE2000", figures[0].fEdgeDeltaE,
                        figures[1].fEdgeDeltaE, figures[2].fEdgeDeltaE);
        // Hues as LibRaw keeps them, within a degree and a half on the mean over the clearly
        // coloured pixels (ours turn a little more, by the tone curve's shoulder on bright colours).
        EXPECT_LE(figures[0].fMeanHueTurn, std::max(figures[1].fMeanHueTurn, figures[2].fMeanHueTurn) + 1.5);
        // No dot lattice: no more dots than LibRaw's own renderings show, give or take four. The
        // coffee's cup rim over the red saucer (a one-pixel red gap between two white lines, the
        // cup's white edge over the red) printed dark dots and a black stair-step from green and
        // colour estimates taken across the edge; it is held to its count (67 before the moire
        // values were bounded by their nearest samples, 42 before the passes' ratio estimates were
        // held at the darkest samples beside an edge, 26 before the estimates beside an edge took
        // the greens of the site's own side, 8 before the colours on the rim's edge took their place
        // between the two sides and the greens beside it kept below the nearest greens, 7 before
        // the green on the saucer's thin white rim line took the line's ratio).
        const int32_t allowed = std::max(figures[1].fDots, figures[2].fDots) + 4;
        EXPECT_LE(figures[0].fDots, allowed) << "a dot lattice";
        if (std::string(kSamples[i].fName) == "coffee") {
            EXPECT_LE(figures[0].fDots, 6) << "the coffee's dots grew in number";
            // Along the cup's rim the edge pixels printed a zipper of pink and dark pixels where the
            // colours of the sites on the edge took the ratios of the red side into a green partway
            // to the white (mean DE2000 over the box 4.14, 3.87 before the saucer's thin white
            // line beside it took its own ratio, 3.70 before the greens beside the rim took the
            // ratio of their own side; LibRaw's 1.93 and 1.96); held to what it reaches.
            EXPECT_LE(figures[0].fEdgeDeltaE, 3.7) << "the cup's rim";
        }
    }
    if (!HasFailure())
        fs::remove_all(scratch);
}
