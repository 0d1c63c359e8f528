// The seam levelling and colour-spike clipping of four-quadrant hardware previews against an
// independent model (HwPreviewCorrectionModel.py), bit for bit, and what a photographer sees:
// the quadrant steps gone along the seams, the corners and bright or noisy areas left alone,
// a spike clipped to its neighbourhood.
#include "UHwPreviewCorrection.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tPreviewImage = std::vector<uint16_t>;

uint16_t& PreviewAt(tPreviewImage& image, int32_t width, int32_t x, int32_t y, int32_t channel)
{
    return image[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(channel)];
}

struct sSeamPicture {
    int32_t fBase[3] = {300, 250, 200};
    int32_t fQuadrant[4] = {0, 0, 0, 0};   // offsets: upper left, upper right, lower left, lower right
    int32_t fNoise = 3;                    // uniform 0 ... fNoise - 1
    int32_t fBrightLeft = 0;               // columns from the left at fBright (all channels)
    int32_t fBright = 0;
};

// A flat picture with per-quadrant offsets and a little noise; optionally a bright band.
tPreviewImage SeamPicture(int32_t width, int32_t height, const sSeamPicture& picture, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> noise(0, std::max(picture.fNoise - 1, 0));
    tPreviewImage image(size_t(width) * size_t(height) * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t quadrant = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
            for (int32_t c = 0; c < 3; ++c) {
                int32_t value = picture.fBase[c] + picture.fQuadrant[quadrant] + noise(random);
                if (x < picture.fBrightLeft)
                    value = picture.fBright + noise(random);
                PreviewAt(image, width, x, y, c) = uint16_t(std::clamp(value, 0, 65535));
            }
        }
    return image;
}

// Runs the model on the picture; an empty answer when it failed.
std::vector<char> RunPreviewModel(const std::string& operation, const tPreviewImage& image, int32_t width, int32_t height,
                           const std::string& arguments)
{
    const std::string in = "/tmp/zr-hwpreview-in-" + std::to_string(getpid()),
                      out = "/tmp/zr-hwpreview-out-" + std::to_string(getpid());
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size() * 2));
    }
    std::vector<char> result;
    if (RunCommand(std::string(kSystemPython) + " '" ZR_HWPREVIEW_MODEL "' " + operation + " " + in + " " +
                       std::to_string(width) + " " + std::to_string(height) + " " + out + " " + arguments,
                   eErrorOutput::kShow)
            .fStatus == 0) {
        std::ifstream file(out, std::ios::binary);
        result.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

tPreviewImage PreviewModelImage(const std::string& operation, const tPreviewImage& image, int32_t width, int32_t height,
                  const std::string& arguments = "")
{
    const std::vector<char> bytes = RunPreviewModel(operation, image, width, height, arguments);
    if (bytes.size() != image.size() * 2)
        return {};
    tPreviewImage result(image.size());
    std::memcpy(result.data(), bytes.data(), bytes.size());
    return result;
}

// The tuning keys, set for one test and gone with its manager.
struct sSeamKeys {
    int32_t fSide = 16;
    double fLevelMin = 500, fLevelMax = 1000, fDevMin = 0.1, fDevMax = 0.2;
    int32_t fRadius = 50;

    std::string Arguments() const
    {
        char text[200];
        std::snprintf(text, sizeof text, "%d %.17g %.17g %.17g %.17g %d", fSide, fLevelMin, fLevelMax, fDevMin,
                      fDevMax, fRadius);
        return text;
    }
    void Install() const
    {
        const std::pair<const char*, double> keys[] = {{"HwSplitWin", fSide},       {"HwSplitLevelMin", fLevelMin},
                                                       {"HwSplitLevelMax", fLevelMax}, {"HwSplitDevMin", fDevMin},
                                                       {"HwSplitDevMax", fDevMax},   {"HwSplitRad", fRadius}};
        for (const auto& [name, value] : keys) {
            std::string key = name;
            gDebugManager->SetKey(key, false, value);
        }
    }
};

class HwPreviewCorrection : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(kSystemPython, X_OK) != 0)
            GTEST_SKIP() << "the model needs " << kSystemPython;
    }
    CInstalledDebugManager<> fDebug;
};

// The step across the horizontal seam at column x, and across the vertical seam at row y, of
// channel 0.
int32_t SeamStepAcrossRows(const tPreviewImage& image, int32_t width, int32_t height, int32_t x)
{
    return int32_t(image[(size_t(height / 2) * width + x) * 3]) - image[(size_t(height / 2 - 1) * width + x) * 3];
}
int32_t SeamStepAcrossColumns(const tPreviewImage& image, int32_t width, int32_t y)
{
    return int32_t(image[(size_t(y) * width + width / 2) * 3]) - image[(size_t(y) * width + width / 2 - 1) * 3];
}

}   // namespace

TEST_F(HwPreviewCorrection, WindowStatisticsMatchTheModel)
{
    const int32_t width = 40, height = 30;
    sSeamPicture picture;
    picture.fQuadrant[1] = 100;
    picture.fQuadrant[2] = 1000;
    picture.fQuadrant[3] = 5000;
    picture.fNoise = 200;
    const tPreviewImage image = SeamPicture(width, height, picture, 7);

    // Windows inside one quadrant, straddling a seam (only the quadrant of the centre counts),
    // cut by the image's edge, odd sides, and a side of 2 (one pixel may be all that counts).
    struct sCase { int32_t fX, fY, fSide, fMinimum; };
    const sCase cases[] = {{10, 7, 8, 16},  {19, 14, 16, 64}, {20, 15, 16, 64}, {0, 0, 15, 56},
                           {39, 29, 15, 56}, {25, 14, 7, 12}, {21, 16, 2, 1},   {19, 14, 2, 1},
                           {-5, 3, 6, 9},   {30, 40, 6, 9}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fX << "," << c.fY << " side " << c.fSide);
        sSeamChannelStats stats[3];
        EXPECT_EQ(SeamWindowStats(stats, image.data(), width, height, c.fX, c.fY, c.fSide), c.fMinimum);
        const std::vector<char> bytes = RunPreviewModel("stats", image, width, height,
                                                 std::to_string(c.fX) + " " + std::to_string(c.fY) + " " +
                                                     std::to_string(c.fSide));
        ASSERT_EQ(bytes.size(), 7 * sizeof(double));
        double expected[7];
        std::memcpy(expected, bytes.data(), sizeof expected);
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(stats[k].fMean, expected[2 * k]) << k;
            EXPECT_EQ(stats[k].fDeviation, expected[2 * k + 1]) << k;
        }
        EXPECT_EQ(expected[6], c.fMinimum);
    }
}

TEST_F(HwPreviewCorrection, SeamsMatchTheModelBitForBit)
{
    struct sCase {
        const char* fName;
        int32_t fWidth, fHeight;
        sSeamPicture fPicture;
        sSeamKeys fTuning;
        bool fDefaults;   // no keys set: the defaults must be what the model is given
    };
    sSeamPicture steps;                                    // offsets of every size, below the level minimum
    steps.fQuadrant[1] = 37, steps.fQuadrant[2] = -61, steps.fQuadrant[3] = 90;
    sSeamPicture levels = steps;                           // across the level ramp 500 ... 1000
    levels.fBase[0] = 480, levels.fBase[1] = 700, levels.fBase[2] = 1100;
    sSeamPicture noisy = steps;                            // relative deviation across 0.1 ... 0.2
    noisy.fNoise = 260;
    sSeamPicture bright = steps;                           // weights reach 0 along part of both seams
    bright.fBrightLeft = 20, bright.fBright = 3000;
    sSeamPicture clipped = steps;                          // corrections run into 0
    clipped.fBase[0] = 0, clipped.fBase[1] = 3, clipped.fNoise = 2;
    sSeamKeys small;
    small.fSide = 8, small.fRadius = 6;
    sSeamKeys odd;
    odd.fSide = 7, odd.fRadius = 5, odd.fLevelMin = 400, odd.fLevelMax = 900, odd.fDevMin = 0.05, odd.fDevMax = 0.3;
    const sCase cases[] = {
        {"defaults", 120, 90, steps, sSeamKeys(), true},
        {"small windows", 64, 48, steps, small, false},
        {"odd size", 63, 47, steps, odd, false},
        {"levels", 64, 48, levels, small, false},
        {"noise", 64, 48, noisy, small, false},
        {"bright band", 64, 48, bright, small, false},
        {"clipped", 50, 40, clipped, small, false},
        {"side 15", 61, 45, steps, sSeamKeys{15, 500, 1000, 0.1, 0.2, 1}, false},
    };
    uint32_t seed = 11;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        if (!c.fDefaults)
            c.fTuning.Install();
        const tPreviewImage picture = SeamPicture(c.fWidth, c.fHeight, c.fPicture, seed++);
        const tPreviewImage expected = PreviewModelImage("seams", picture, c.fWidth, c.fHeight, c.fTuning.Arguments());
        ASSERT_EQ(expected.size(), picture.size());
        tPreviewImage actual = picture;
        CorrectPreviewSeams(actual.data(), c.fWidth, c.fHeight);
        EXPECT_EQ(actual, expected);
        EXPECT_NE(actual, picture);
    }
}

TEST_F(HwPreviewCorrection, QuadrantStepsVanishAlongTheSeamsAndCornersStay)
{
    // Four readout quadrants: the right half 40 higher, the lower half 24 higher, all below the
    // level minimum and flat.
    const int32_t width = 160, height = 120;
    sSeamKeys tuning;
    tuning.fRadius = 10;
    tuning.Install();
    sSeamPicture picture;
    picture.fQuadrant[1] = 40, picture.fQuadrant[2] = 24, picture.fQuadrant[3] = 64;
    picture.fNoise = 1;
    const tPreviewImage before = SeamPicture(width, height, picture, 5);
    tPreviewImage after = before;
    CorrectPreviewSeams(after.data(), width, height);

    // Near the middle of each of the four quadrant borders the step is gone to the last unit,
    // where before it was the full offset.
    for (const int32_t x : {width / 4, width / 4 + 3, 3 * width / 4, 3 * width / 4 - 2}) {
        EXPECT_EQ(SeamStepAcrossRows(before, width, height, x), 24) << x;
        EXPECT_LE(std::abs(SeamStepAcrossRows(after, width, height, x)), 1) << x;
    }
    for (const int32_t y : {height / 4, height / 4 + 3, 3 * height / 4, 3 * height / 4 - 2}) {
        EXPECT_EQ(SeamStepAcrossColumns(before, width, y), 40) << y;
        EXPECT_LE(std::abs(SeamStepAcrossColumns(after, width, y)), 1) << y;
    }
    // Averaged along the middle half of each border the step is below 1 % of the offset.
    double across = 0, along = 0;
    for (int32_t x = width / 8; x < 3 * width / 8; ++x)
        across += SeamStepAcrossRows(after, width, height, x) + SeamStepAcrossRows(after, width, height, x + width / 2);
    for (int32_t y = height / 8; y < 3 * height / 8; ++y)
        along += SeamStepAcrossColumns(after, width, y) + SeamStepAcrossColumns(after, width, y + height / 2);
    EXPECT_LT(std::abs(across / (width / 2)), 0.24);
    EXPECT_LT(std::abs(along / (height / 2)), 0.40);

    // Both seams' reach ends at the image's corners (exactly so for odd sizes, where the middle
    // lies on a pixel): they keep their samples, noise and all.
    picture.fNoise = 3;
    for (const auto& [w, h] : {std::pair{161, 121}, std::pair{160, 120}}) {
        const tPreviewImage noisy = SeamPicture(w, h, picture, 6);
        tPreviewImage out = noisy;
        CorrectPreviewSeams(out.data(), w, h);
        EXPECT_NE(out, noisy);
        std::vector<std::pair<int32_t, int32_t>> corners = {{0, 0}};
        if (w % 2 == 1 && h % 2 == 1)
            corners = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
        for (const auto& [x, y] : corners)
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(out[(size_t(y) * w + x) * 3 + c], noisy[(size_t(y) * w + x) * 3 + c])
                    << w << " x " << h << " at " << x << "," << y << " channel " << c;
    }
}

TEST_F(HwPreviewCorrection, BrightOrNoisyPicturesAndSmallImagesPassUnchanged)
{
    sSeamKeys tuning;
    tuning.fSide = 8, tuning.fRadius = 6;
    tuning.Install();
    // Above the level maximum, and a relative deviation above its maximum: no difference counts.
    sSeamPicture bright;
    bright.fBase[0] = bright.fBase[1] = bright.fBase[2] = 1001;
    bright.fQuadrant[1] = 50, bright.fQuadrant[3] = 80;
    sSeamPicture noisy;
    noisy.fQuadrant[1] = 30, noisy.fQuadrant[2] = 30;
    noisy.fNoise = 1000;
    for (const sSeamPicture& picture : {bright, noisy}) {
        const tPreviewImage before = SeamPicture(48, 40, picture, 3);
        tPreviewImage after = before;
        CorrectPreviewSeams(after.data(), 48, 40);
        EXPECT_EQ(after, before);
    }

    // Not larger than the window side (8) in each direction, or below 3 x 3 for the spikes.
    sSeamPicture steps;
    steps.fQuadrant[1] = 40;
    for (const auto& [width, height] : {std::pair{8, 40}, {40, 8}, {2, 2}, {0, 0}}) {
        const tPreviewImage before = SeamPicture(width, height, steps, 4);
        tPreviewImage after = before;
        CorrectPreviewSeams(after.data(), width, height);
        EXPECT_EQ(after, before) << width << " x " << height;
    }
    for (const auto& [width, height] : {std::pair{2, 5}, {5, 2}, {1, 1}, {0, 0}}) {
        tPreviewImage before(size_t(width) * height * 3, 100);
        if (!before.empty())
            before[0] = 60000;
        tPreviewImage after = before;
        SuppressColourSpikes(after.data(), width, height);
        EXPECT_EQ(after, before) << width << " x " << height;
    }
    CorrectPreviewSeams(nullptr, 100, 100);
    SuppressColourSpikes(nullptr, 100, 100);
}

TEST_F(HwPreviewCorrection, ASpikeInOneChannelIsClippedToItsNeighbourhood)
{
    // Channel 0 is 10000 among neighbours of 993; channels 1 and 2 are 1000 among 993 (ratio 1).
    tPreviewImage image(5 * 5 * 3, 993);
    PreviewAt(image, 5, 2, 2, 0) = 10000;
    PreviewAt(image, 5, 2, 2, 1) = 1000;
    PreviewAt(image, 5, 2, 2, 2) = 1000;
    SuppressColourSpikes(image.data(), 5, 5);
    EXPECT_EQ(PreviewAt(image, 5, 2, 2, 0), 1000);
    EXPECT_EQ(PreviewAt(image, 5, 2, 2, 1), 1000);
    EXPECT_EQ(PreviewAt(image, 5, 2, 2, 2), 1000);
    for (size_t i = 0; i < image.size(); ++i)
        if (i / 3 != 12)
            EXPECT_EQ(image[i], 993) << i;

    // A spike on the border stays; a bright pixel in all channels is no colour spike.
    tPreviewImage edge(5 * 5 * 3, 993);
    PreviewAt(edge, 5, 0, 2, 1) = 20000;
    PreviewAt(edge, 5, 2, 2, 0) = PreviewAt(edge, 5, 2, 2, 1) = PreviewAt(edge, 5, 2, 2, 2) = 30000;
    const tPreviewImage edgeBefore = edge;
    SuppressColourSpikes(edge.data(), 5, 5);
    EXPECT_EQ(edge, edgeBefore);
}

TEST_F(HwPreviewCorrection, SpikesMatchTheModelBitForBit)
{
    // Noise over the whole range, and a quiet picture with planted spikes: single channels, two
    // channels, the 2.5 limit, near-ties between channels.
    std::mt19937 random(21);
    tPreviewImage wild(33 * 25 * 3);
    for (uint16_t& sample : wild)
        sample = uint16_t(random() & 0xFFFF);
    sSeamPicture quiet;
    quiet.fNoise = 40;
    tPreviewImage planted = SeamPicture(33, 25, quiet, 22);
    for (int32_t n = 0; n < 60; ++n) {
        const int32_t x = int32_t(random() % 33), y = int32_t(random() % 25);
        const int32_t channel = int32_t(random() % 3);
        PreviewAt(planted, 33, x, y, channel) = uint16_t(300 + random() % 8000);
        if (n % 3 == 0)
            PreviewAt(planted, 33, x, y, (channel + 1) % 3) = uint16_t(300 + random() % 1200);
    }
    for (const tPreviewImage* picture : {&wild, &planted}) {
        const tPreviewImage expected = PreviewModelImage("spikes", *picture, 33, 25);
        ASSERT_EQ(expected.size(), picture->size());
        tPreviewImage actual = *picture;
        SuppressColourSpikes(actual.data(), 33, 25);
        EXPECT_EQ(actual, expected);
        EXPECT_NE(actual, *picture);
    }
}
