// Saturated colours in exported pictures: dark saturated patches keep their hue and saturation,
// an orange that brightens until its red channel clips keeps its hue on its way to white, and a
// white clipped in every channel stays white at every highlight recovery.
// Each scene is a reflectance picture made into a capture by the generator, imported and exported
// full size (and as DNG, which LibRaw renders beside ours). Colours are judged against the scene
// through the picture's own tone scale, read from grey steps in the same scene, so that the
// colours are judged and not the choice of tone curve.
#include "PictureChecks.h"
#include "PictureScenes.h"
#include "UImageCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Named, so that the names stay apart from the other files' in a unity build.
namespace saturated_colours {
namespace {

constexpr int32_t kSceneWidth = 360, kSceneHeight = 240;
constexpr double kLight = 14000;
// Grey steps along the top sixth, from deep shadow to near white (reflectances).
constexpr double kGreySteps[] = {0.003, 0.006, 0.01, 0.015, 0.022, 0.033, 0.05, 0.075, 0.11, 0.17, 0.26, 0.4};
constexpr int32_t kSteps = int32_t(std::size(kGreySteps));
constexpr int32_t kStepRows = kSceneHeight / 4;

using PictureChecks::sLab;

void Fill(std::vector<float>& scene, int32_t left, int32_t top, int32_t right, int32_t bottom, const double rgb[3])
{
    for (int32_t y = top; y < bottom; ++y)
        for (int32_t x = left; x < right; ++x)
            for (int32_t c = 0; c < 3; ++c)
                scene[(size_t(y) * kSceneWidth + x) * 3 + c] = float(rgb[c]);
}

// A scene of kSceneWidth x kSceneHeight with the grey steps on top.
std::vector<float> SceneWithGreySteps()
{
    std::vector<float> scene(size_t(kSceneWidth) * kSceneHeight * 3, 0.0f);
    for (int32_t i = 0; i < kSteps; ++i) {
        const double grey[3] = {kGreySteps[i], kGreySteps[i], kGreySteps[i]};
        Fill(scene, i * kSceneWidth / kSteps, 0, (i + 1) * kSceneWidth / kSteps, kStepRows, grey);
    }
    return scene;
}

// The mean 8-bit colour of the picture within scene pixels [left, right) x [top, bottom), the
// rectangle shrunk by `inset` scene pixels on every side.
void MeanColour(const sPixels& picture, int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t inset,
                double mean[3])
{
    const double sx = double(picture.fWidth) / kSceneWidth, sy = double(picture.fHeight) / kSceneHeight;
    const int32_t x0 = int32_t(std::ceil((left + inset) * sx)), x1 = int32_t((right - inset) * sx);
    const int32_t y0 = int32_t(std::ceil((top + inset) * sy)), y1 = int32_t((bottom - inset) * sy);
    double sum[3] = {};
    int32_t count = 0;
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x, ++count)
            for (int32_t c = 0; c < 3; ++c)
                sum[c] += picture.fRgb[(size_t(y) * picture.fWidth + x) * 3 + c];
    for (int32_t c = 0; c < 3; ++c)
        mean[c] = count > 0 ? sum[c] / count : 0;
}

// The picture's tone scale from its grey steps (those below white).
PictureChecks::CToneScale ToneOf(const sPixels& picture)
{
    std::vector<double> lights, levels;
    for (int32_t i = 0; i < kSteps; ++i) {
        double mean[3];
        MeanColour(picture, i * kSceneWidth / kSteps, 0, (i + 1) * kSceneWidth / kSteps, kStepRows, 8, mean);
        if (mean[1] < 250 && (levels.empty() || mean[1] > levels.back())) {
            lights.push_back(kGreySteps[i] * kLight);
            levels.push_back(mean[1]);
        }
    }
    return PictureChecks::CToneScale(lights, levels);
}

// The colour a reflectance should show in a picture with that tone scale.
sLab Known(const PictureChecks::CToneScale& tone, const double reflectance[3])
{
    double level[3];
    for (int32_t c = 0; c < 3; ++c)
        level[c] = tone.Level(reflectance[c] * kLight);
    return PictureChecks::SrgbToLab(level);
}

// The pictures of one scene: ours (the full-size JPEG) and LibRaw's AHD rendering of our DNG.
struct sRenderings {
    sPixels fOurs, fLibRaw;
};

sRenderings ExportScene(const std::string& scratch, const std::vector<float>& reflectance, const char* name)
{
    sRenderings r;
    sPictureScene scene;
    scene.fName = name;
    scene.fWidth = kSceneWidth;
    scene.fHeight = kSceneHeight;
    scene.fReflectance = reflectance;
    scene.fLight = kLight;
    if (!ExportPictureScenes(scratch, {scene}, {"full", "dng"}))
        return r;
    const std::string jpeg = ExportedFile(scratch, std::string(name) + ".jpg");
    const std::string dng = ExportedFile(scratch, std::string(name) + ".dng");
    EXPECT_FALSE(jpeg.empty());
    EXPECT_FALSE(dng.empty());
    if (jpeg.empty() || dng.empty())
        return r;
    r.fOurs = DecodeJpeg(jpeg, scratch);
    r.fLibRaw = DecodeWith("dcraw_emu -w -o 1 -q 3 -Z %s '" + dng + "'", scratch);
    EXPECT_FALSE(r.fOurs.fRgb.empty()) << r.fOurs.fMessages;
    EXPECT_FALSE(r.fLibRaw.fRgb.empty()) << r.fLibRaw.fMessages;
    return r;
}

bool HasLibRaw()
{
    return !RunCommand("command -v dcraw_emu").fOutput.empty();
}

}   // namespace
}   // namespace saturated_colours

using namespace saturated_colours;

// Blue (the flag's navy), red and green patches whose brightest channel reflects 1.5 % to 12 %:
// each keeps its hue and saturation within DE2000 4 of the scene's and at least 0.6 of its chroma
// (LibRaw's rendering of the
// same DNG printed beside). The shadow desaturation judged them by their luminance alone, which
// a saturated blue has at a tenth of its blue channel's level, and turned them dark grey.
TEST(SaturatedColours, DarkSaturatedPatchesKeepTheirHueAndSaturation)
{
    if (!HasLibRaw())
        GTEST_SKIP() << "no dcraw_emu (libraw-bin)";
    const std::string scratch = PictureScratch("zr-dark-colours");
    ASSERT_FALSE(scratch.empty());
    static constexpr struct {
        const char* fName;
        double fRatio[3];   // of the brightest channel
    } kHues[] = {{"blue", {0.26, 0.08, 1}}, {"red", {1, 0.06, 0.05}}, {"green", {0.08, 1, 0.1}}};
    static constexpr double kLevels[] = {0.015, 0.03, 0.06, 0.12};
    constexpr int32_t kColumns = int32_t(std::size(kLevels));
    constexpr int32_t kBand = (kSceneHeight - kStepRows) / int32_t(std::size(kHues));
    std::vector<float> scene = SceneWithGreySteps();
    for (size_t h = 0; h < std::size(kHues); ++h)
        for (int32_t i = 0; i < kColumns; ++i) {
            double rgb[3];
            for (int32_t c = 0; c < 3; ++c)
                rgb[c] = kHues[h].fRatio[c] * kLevels[i];
            Fill(scene, i * kSceneWidth / kColumns, kStepRows + int32_t(h) * kBand, (i + 1) * kSceneWidth / kColumns,
                 kStepRows + int32_t(h + 1) * kBand, rgb);
        }
    const sRenderings pictures = ExportScene(scratch, scene, "D0006020");
    ASSERT_FALSE(pictures.fOurs.fRgb.empty());
    ASSERT_FALSE(pictures.fLibRaw.fRgb.empty());
    const PictureChecks::CToneScale tones[2] = {ToneOf(pictures.fOurs), ToneOf(pictures.fLibRaw)};
    std::printf("%-6s %6s   %28s   %28s\n", "patch", "level", "ours: DE2000 / hue / chroma", "LibRaw AHD: same");
    for (size_t h = 0; h < std::size(kHues); ++h)
        for (int32_t i = 0; i < kColumns; ++i) {
            double reflectance[3];
            for (int32_t c = 0; c < 3; ++c)
                reflectance[c] = kHues[h].fRatio[c] * kLevels[i];
            double deltaE[2], turn[2], chroma[2];
            for (int32_t k = 0; k < 2; ++k) {
                double mean[3];
                MeanColour(k == 0 ? pictures.fOurs : pictures.fLibRaw, i * kSceneWidth / kColumns,
                           kStepRows + int32_t(h) * kBand, (i + 1) * kSceneWidth / kColumns,
                           kStepRows + int32_t(h + 1) * kBand, 12, mean);
                const sLab seen = PictureChecks::SrgbToLab(mean), known = Known(tones[k], reflectance);
                deltaE[k] = PictureChecks::DeltaE2000(known, seen);
                turn[k] = PictureChecks::HueTurn(known, seen);
                chroma[k] = PictureChecks::Chroma(seen) / std::max(PictureChecks::Chroma(known), 1e-9);
            }
            std::printf("%-6s %6.3f   %10.2f / %+6.1f / %5.2f   %10.2f / %+6.1f / %5.2f\n", kHues[h].fName, kLevels[i],
                        deltaE[0], turn[0], chroma[0], deltaE[1], turn[1], chroma[1]);
            EXPECT_LE(deltaE[0], 4.0) << kHues[h].fName << " at " << kLevels[i];
            EXPECT_GE(chroma[0], 0.6) << kHues[h].fName << " at " << kLevels[i];
        }
    if (!HasFailure())
        std::filesystem::remove_all(scratch);
}

// An orange brightening from shadow until its red channel clips and on to white (24 steps,
// 0.1 to 20 times its reflectance): where it is still clearly coloured (chroma 30 or more) its
// hue stays within 20 degrees of the orange's (its hue through the picture's tone scale), and the
// ramp ends white. Clipped per channel on the way into sRGB, the red stopped while the green went
// on, and the orange turned a flat saturated yellow (hue 60 -> 100 degrees at chroma 50 to 60).
TEST(SaturatedColours, ClippingOrangeKeepsItsHueOnItsWayToWhite)
{
    if (!HasLibRaw())
        GTEST_SKIP() << "no dcraw_emu (libraw-bin)";
    const std::string scratch = PictureScratch("zr-orange-ramp");
    ASSERT_FALSE(scratch.empty());
    std::vector<float> scene = SceneWithGreySteps();
    constexpr int32_t kBlocks = 24;
    constexpr double kOrange[3] = {1, 0.35, 0.08};
    const auto strength = [](double x) { return 0.1 * std::pow(200.0, x / kSceneWidth); };
    for (int32_t x = 0; x < kSceneWidth; ++x) {
        double rgb[3];
        for (int32_t c = 0; c < 3; ++c)
            rgb[c] = kOrange[c] * strength(x + 0.5);
        Fill(scene, x, kStepRows, x + 1, kSceneHeight, rgb);
    }
    const sRenderings pictures = ExportScene(scratch, scene, "D0006021");
    ASSERT_FALSE(pictures.fOurs.fRgb.empty());
    ASSERT_FALSE(pictures.fLibRaw.fRgb.empty());
    const PictureChecks::CToneScale tones[2] = {ToneOf(pictures.fOurs), ToneOf(pictures.fLibRaw)};
    sLab orange[2];
    for (int32_t k = 0; k < 2; ++k) {
        double reflectance[3];
        for (int32_t c = 0; c < 3; ++c)
            reflectance[c] = kOrange[c] * 0.3;
        orange[k] = Known(tones[k], reflectance);
    }
    std::printf("orange's hue %.1f (LibRaw's tone scale %.1f)\n%8s   %24s   %24s\n", PictureChecks::HueAngle(orange[0]),
                PictureChecks::HueAngle(orange[1]), "strength",
                "ours: L / C / hue turn", "LibRaw AHD: same");
    double worstTurn = 0;
    sLab last;
    for (int32_t i = 0; i < kBlocks; ++i) {
        const int32_t left = i * kSceneWidth / kBlocks, right = (i + 1) * kSceneWidth / kBlocks;
        sLab seen[2];
        for (int32_t k = 0; k < 2; ++k) {
            double mean[3];
            MeanColour(k == 0 ? pictures.fOurs : pictures.fLibRaw, left, kStepRows, right, kSceneHeight, 3, mean);
            seen[k] = PictureChecks::SrgbToLab(mean);
        }
        const auto turn = [&](int32_t k) { return PictureChecks::HueTurn(orange[k], seen[k]); };
        std::printf("%8.2f   %6.1f / %5.1f / %+6.1f   %6.1f / %5.1f / %+6.1f\n", strength((left + right) / 2.0),
                    seen[0].fL, PictureChecks::Chroma(seen[0]), turn(0), seen[1].fL, PictureChecks::Chroma(seen[1]),
                    turn(1));
        if (PictureChecks::Chroma(seen[0]) >= 30) {
            worstTurn = std::max(worstTurn, std::fabs(turn(0)));
            EXPECT_LE(std::fabs(turn(0)), 20.0) << "at strength " << strength((left + right) / 2.0);
        }
        last = seen[0];
    }
    std::printf("worst hue turn where coloured: %.1f degrees\n", worstTurn);
    EXPECT_GT(last.fL, 99.0);
    EXPECT_LT(PictureChecks::Chroma(last), 3.0);
    if (!HasFailure())
        std::filesystem::remove_all(scratch);
}

// A white over-exposed until every channel clips, a hard-edged patch on a mid grey and a soft
// ramp from grey up to it (a lamp's halo), exported full size at highlight recovery 0, 50 and
// 100: the clipped patch is white (a* and b* within 2), and no block of the ramp, no strip of the
// patch's rim, turns pink or magenta on the way (a* and b* within 4). The recovery compressed a
// clipped pixel's white-balanced levels as if they were its colour, so at 100 the clipped white
// came out pink (a* about 20).
TEST(SaturatedColours, WhitesClippedInEveryChannelStayWhiteAtEveryRecovery)
{
    const std::string scratch = PictureScratch("zr-clipped-white");
    ASSERT_FALSE(scratch.empty());
    constexpr int32_t kRampTop = kStepRows, kRampBottom = 150, kBlocks = 24;
    constexpr int32_t kPatchLeft = 120, kPatchTop = 168, kPatchRight = 240, kPatchBottom = 222;
    constexpr double kBackground = 0.18, kClipped = 25;
    std::vector<float> scene = SceneWithGreySteps();
    // From a quarter of white to 30 times white: the green clips about a third of the way along,
    // red and blue past the middle.
    const auto strength = [](double x) { return 0.25 * std::pow(120.0, x / kSceneWidth); };
    for (int32_t x = 0; x < kSceneWidth; ++x) {
        const double s = strength(x + 0.5), grey[3] = {s, s, s};
        Fill(scene, x, kRampTop, x + 1, kRampBottom, grey);
    }
    const double background[3] = {kBackground, kBackground, kBackground}, white[3] = {kClipped, kClipped, kClipped};
    Fill(scene, 0, kRampBottom, kSceneWidth, kSceneHeight, background);
    Fill(scene, kPatchLeft, kPatchTop, kPatchRight, kPatchBottom, white);
    sPictureScene capture;
    capture.fName = "D0006022";
    capture.fWidth = kSceneWidth;
    capture.fHeight = kSceneHeight;
    capture.fReflectance = scene;
    capture.fLight = kLight;
    ASSERT_TRUE(ImportPictureScenes(scratch, {capture}));
    constexpr double kPatchBound = 2, kRimBound = 4;
    for (const int32_t recovery : {0, 50, 100}) {
        SCOPED_TRACE("highlight recovery " + std::to_string(recovery));
        ASSERT_TRUE(AdjustPictureScenes(scratch, [&](CImageCorrection& c) { c.SetHighlightRecovery(recovery); }));
        const std::string folder = "exported-" + std::to_string(recovery);
        ASSERT_TRUE(ExportImportedScenes(scratch, {"full"}, folder));
        const std::string jpeg = ExportedFile(scratch, capture.fName + ".jpg", folder);
        ASSERT_FALSE(jpeg.empty());
        const sPixels picture = DecodeJpeg(jpeg, scratch);
        ASSERT_FALSE(picture.fRgb.empty()) << picture.fMessages;
        const auto lab = [&](int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t inset) {
            double mean[3];
            MeanColour(picture, left, top, right, bottom, inset, mean);
            return PictureChecks::SrgbToLab(mean);
        };
        const sLab patch = lab(kPatchLeft, kPatchTop, kPatchRight, kPatchBottom, 4);
        std::printf("recovery %3d: clipped patch L %.1f a %+.1f b %+.1f\n", recovery, patch.fL, patch.fA, patch.fB);
        // Full recovery compresses the clip level to a light grey (L 94.8), by the recovery's curve.
        EXPECT_GT(patch.fL, recovery < 100 ? 99.0 : 93.0);
        EXPECT_LE(std::fabs(patch.fA), kPatchBound);
        EXPECT_LE(std::fabs(patch.fB), kPatchBound);
        // The rim: strips two scene pixels wide just inside and just outside each side.
        const struct {
            const char* fName;
            int32_t fLeft, fTop, fRight, fBottom;
        } kRims[] = {{"left outside", kPatchLeft - 3, kPatchTop, kPatchLeft - 1, kPatchBottom},
                     {"left inside", kPatchLeft + 1, kPatchTop, kPatchLeft + 3, kPatchBottom},
                     {"right inside", kPatchRight - 3, kPatchTop, kPatchRight - 1, kPatchBottom},
                     {"right outside", kPatchRight + 1, kPatchTop, kPatchRight + 3, kPatchBottom},
                     {"top outside", kPatchLeft, kPatchTop - 3, kPatchRight, kPatchTop - 1},
                     {"top inside", kPatchLeft, kPatchTop + 1, kPatchRight, kPatchTop + 3},
                     {"bottom inside", kPatchLeft, kPatchBottom - 3, kPatchRight, kPatchBottom - 1},
                     {"bottom outside", kPatchLeft, kPatchBottom + 1, kPatchRight, kPatchBottom + 3}};
        for (const auto& rim : kRims) {
            const sLab seen = lab(rim.fLeft, rim.fTop, rim.fRight, rim.fBottom, 0);
            std::printf("  rim %-14s L %5.1f a %+5.1f b %+5.1f\n", rim.fName, seen.fL, seen.fA, seen.fB);
            EXPECT_LE(std::fabs(seen.fA), kRimBound) << rim.fName;
            EXPECT_LE(std::fabs(seen.fB), kRimBound) << rim.fName;
        }
        std::printf("  ramp (strength: L a b):");
        for (int32_t i = 0; i < kBlocks; ++i) {
            const int32_t left = i * kSceneWidth / kBlocks, right = (i + 1) * kSceneWidth / kBlocks;
            const sLab seen = lab(left, kRampTop, right, kRampBottom, 3);
            std::printf("%s%.2f: %.0f %+.1f %+.1f", i % 6 == 0 ? "\n    " : "   ", strength((left + right) / 2.0),
                        seen.fL, seen.fA, seen.fB);
            EXPECT_LE(std::fabs(seen.fA), kRimBound) << "ramp at strength " << strength((left + right) / 2.0);
            EXPECT_LE(std::fabs(seen.fB), kRimBound) << "ramp at strength " << strength((left + right) / 2.0);
        }
        // Column by column, for a narrow band where the channels clip one after the other.
        double worstChroma = 0, worstAt = 0;
        for (int32_t x = 0; x < kSceneWidth; ++x) {
            const double chroma = PictureChecks::Chroma(lab(x, kRampTop, x + 1, kRampBottom, 0));
            if (chroma > worstChroma) {
                worstChroma = chroma;
                worstAt = strength(x + 0.5);
            }
        }
        std::printf("\n  ramp's most coloured column: chroma %.1f at strength %.2f\n", worstChroma, worstAt);
        EXPECT_LE(worstChroma, kRimBound) << "ramp at strength " << worstAt;
        if (const char* lookAt = std::getenv("ZR_CLIPPED_WHITE_PICTURES"))   // a folder for the JPEG files, to look at
            std::filesystem::copy_file(jpeg, std::string(lookAt) + "/clipped-white-" + std::to_string(recovery) + ".jpg",
                                       std::filesystem::copy_options::overwrite_existing);
    }
    if (!HasFailure())
        std::filesystem::remove_all(scratch);
}
