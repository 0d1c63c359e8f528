// The photographer's road of a custom white: a white surface photographed under uneven, tinted
// light is measured from its document, and a later capture under the same light is developed
// with it. Against the same scene developed from a capture without that light, the custom white
// takes out the fall-off and the colour cast; without it, they show.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "UCameraImage.h"
#include "UCaptureGenerator.h"
#include "UCustomWhite.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UProcessParams.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

constexpr int32_t kWidth = 900, kHeight = 700;

struct sCapture {
    // `field`: the uneven, tinted light; otherwise an even light of `gain`.
    sCapture(bool field, int32_t flat, uint32_t seed, double gain = 1)
    {
        sCaptureParameters p;
        p.fSeed = seed;
        p.fSensorType = 6;
        p.fWidth = kWidth;
        p.fHeight = kHeight;
        p.fRotation = 0;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        p.fFlatScene = flat;
        if (field) {
            // Corners 35 % darker; red falls and blue rises from left to right, evenly about grey.
            p.fFallOff = 0.35;
            const double left[3] = {1.15, 1.0, 0.85}, right[3] = {0.85, 1.0, 1.15};
            std::copy_n(left, 3, p.fCastLeft);
            std::copy_n(right, 3, p.fCastRight);
        } else {
            std::fill_n(p.fCastLeft, 3, gain);
            std::fill_n(p.fCastRight, 3, gain);
        }
        std::string why;
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
        fPath = fFolder.Write("CF0001.KVW", fCapture.fBytes);
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
    }
    CFolder fFolder;
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

// The capture developed to 16-bit RGB with the given custom white (none for null): linear, and
// a little under exposed, so that the ratio of two developments is the ratio of their light.
std::vector<uint16_t> Develop(CRawImageFile& document, const CCustomWhite* white)
{
    CTaskManagerMac manager;
    CCameraImage image;
    image.SetTaskManager(&manager);
    sProcessParams job;
    double gains[3] = {1, 1, 1};
    document.GetAsShotNeutral(gains);
    job.fWhiteGains = Matrix3x1(gains[0], gains[1], gains[2]);
    job.fExposure = 0.6;
    job.fFilmCurve = 0;
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
    job.fCustomWhite = white ? new CCustomWhite(*white) : nullptr;
    CMemoryFileStream out(false);
    EXPECT_TRUE(image.ProcessImage(&out, &document, nullptr, job, nullptr, true));
    std::vector<uint16_t> values(out.Bytes().size() / 2);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(out.Bytes()[2 * i] | out.Bytes()[2 * i + 1] << 8);
    return values;
}

// Mean of each channel over blocks of 50 x 50 pixels: [block row][block column][channel].
using tBlocks = std::vector<std::vector<std::array<double, 3>>>;
tBlocks BlockMeans(const std::vector<uint16_t>& rgb)
{
    constexpr int32_t kBlock = 50;
    tBlocks blocks(kHeight / kBlock, std::vector<std::array<double, 3>>(kWidth / kBlock, {0, 0, 0}));
    for (int32_t y = 0; y < kHeight / kBlock * kBlock; ++y)
        for (int32_t x = 0; x < kWidth / kBlock * kBlock; ++x)
            for (int32_t c = 0; c < 3; ++c)
                blocks[y / kBlock][x / kBlock][c] += rgb[(size_t(y) * kWidth + x) * 3 + c] / double(kBlock * kBlock);
    return blocks;
}

void SavePicture(const std::vector<uint16_t>& rgb, const std::string& name)
{
    // For a look by eye: ZR_CUSTOM_WHITE_PICTURES names a folder for the developed frames.
    const char* folder = std::getenv("ZR_CUSTOM_WHITE_PICTURES");
    if (!folder)
        return;
    std::FILE* file = std::fopen((std::string(folder) + "/" + name + ".ppm").c_str(), "wb");
    if (!file)
        return;
    std::fprintf(file, "P6\n%d %d\n65535\n", kWidth, kHeight);
    for (const uint16_t v : rgb) {
        const uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v & 0xFF)};
        std::fwrite(bytes, 1, 2, file);
    }
    std::fclose(file);
}

struct sRatios {
    double fWorstSpread[3] = {0, 0, 0};   // per channel: largest block ratio / smallest - 1
    double fMean[3] = {0, 0, 0};          // per channel: the mean block ratio
};

// Blocks of 50 x 50 pixels whose ratio says something: inside the span of the grid's tile
// centres (beyond them the gains of the edge tiles hold), with no raw sample of either capture
// near the sensor's top, and every colour site of the clean capture well above black, where a
// few levels of noise and rounding are a small part of the ratio.
constexpr double kBrightRaw = 3000;

std::vector<std::vector<bool>> UsableBlocks(const sCaptureResult& lit, const sCaptureResult& clean)
{
    constexpr int32_t kBlock = 50, kTop = 15000;
    std::vector<std::vector<bool>> usable(kHeight / kBlock, std::vector<bool>(kWidth / kBlock, false));
    for (int32_t r = 1; r < kHeight / kBlock - 1; ++r)
        for (int32_t k = 1; k < kWidth / kBlock - 1; ++k) {
            bool ok = true;
            double sites[4] = {0, 0, 0, 0};
            for (int32_t y = r * kBlock; y < (r + 1) * kBlock && ok; ++y)
                for (int32_t x = k * kBlock; x < (k + 1) * kBlock && ok; ++x) {
                    const size_t i = size_t(y + lit.fTopDarkRows) * size_t(lit.fRawWidth) + size_t(x);
                    ok = lit.fSamples[i] < kTop && clean.fSamples[i] < kTop;
                    sites[2 * (y & 1) + (x & 1)] += clean.fSamples[i];
                }
            for (const double site : sites)
                ok = ok && site >= kBrightRaw * kBlock * kBlock / 4;
            usable[r][k] = ok;
        }
    return usable;
}

// The ratio of two developments, block by block, over the usable blocks.
sRatios Compare(const std::vector<uint16_t>& developed, const std::vector<uint16_t>& clean,
                const std::vector<std::vector<bool>>& usable)
{
    const tBlocks a = BlockMeans(developed), b = BlockMeans(clean);
    sRatios ratios;
    for (int32_t c = 0; c < 3; ++c) {
        double low = 1e9, high = 0, sum = 0;
        int32_t count = 0;
        for (size_t r = 0; r < a.size(); ++r)
            for (size_t k = 0; k < a[r].size(); ++k) {
                if (!usable[r][k])
                    continue;
                const double ratio = a[r][k][c] / b[r][k][c];
                low = std::min(low, ratio);
                high = std::max(high, ratio);
                sum += ratio;
                ++count;
            }
        ratios.fWorstSpread[c] = high / low - 1;
        ratios.fMean[c] = count ? sum / count : 0;
        std::printf("channel %d: %d blocks, ratio %.4f to %.4f, mean %.4f\n", c, count, low, high, ratios.fMean[c]);
    }
    return ratios;
}

// The raw mosaic of the lit capture corrected with the custom white against the clean capture's,
// per colour site over the usable blocks: the spread of the block ratios and their mean, the
// light the correction leaves on the frame.
sRatios CompareRaw(const CCustomWhite* white, const sCapture& lit, const sCapture& clean,
                   const std::vector<std::vector<bool>>& usable)
{
    CTaskManagerMac tasks;
    CCameraImage image;
    image.SetTaskManager(&tasks);
    sRawCrop a, b;
    sRatios ratios;
    if (!image.LoadRawFromImageFile(lit.fDocument.get(), &a, false, nullptr, nullptr, 0, nullptr) ||
        !image.LoadRawFromImageFile(clean.fDocument.get(), &b, false, nullptr, nullptr, 0, nullptr)) {
        ADD_FAILURE() << "the captures do not load";
        ReleaseOwnedPointers(a);
        ReleaseOwnedPointers(b);
        return ratios;
    }
    if (white) {
        CCustomWhite copy(*white);
        EXPECT_TRUE(copy.CorrectCrop(a));
    }
    const int32_t dx = -a.fRawBufferRect.fLeft, dy = -a.fRawBufferRect.fTop;
    double low[3] = {1e9, 1e9, 1e9}, high[3] = {0, 0, 0}, sum[3] = {0, 0, 0};
    int32_t count = 0;
    for (size_t r = 0; r < usable.size(); ++r)
        for (size_t k = 0; k < usable[r].size(); ++k) {
            if (!usable[r][k])
                continue;
            double corrected[4] = {0, 0, 0, 0}, truth[4] = {0, 0, 0, 0};
            for (int32_t y = int32_t(r) * 50; y < int32_t(r + 1) * 50; ++y)
                for (int32_t x = int32_t(k) * 50; x < int32_t(k + 1) * 50; ++x) {
                    const size_t i = size_t(y + dy) * size_t(a.fWidth) + size_t(x + dx);
                    corrected[2 * (y & 1) + (x & 1)] += a.fBuffer[i];
                    truth[2 * (y & 1) + (x & 1)] += b.fBuffer[i];
                }
            const double ratio[3] = {corrected[0] / truth[0], (corrected[1] + corrected[2]) / (truth[1] + truth[2]),
                                     corrected[3] / truth[3]};
            for (int32_t c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], ratio[c]);
                high[c] = std::max(high[c], ratio[c]);
                sum[c] += ratio[c];
            }
            ++count;
        }
    for (int32_t c = 0; c < 3; ++c) {
        ratios.fWorstSpread[c] = high[c] / low[c] - 1;
        ratios.fMean[c] = count ? sum[c] / count : 0;
        std::printf("raw channel %d: %d blocks, ratio %.4f to %.4f, mean %.4f\n", c, count, low[c], high[c],
                    ratios.fMean[c]);
    }
    ReleaseOwnedPointers(a);
    ReleaseOwnedPointers(b);
    return ratios;
}

}   // namespace

TEST(CustomWhiteDevelopment, TakesOutFallOffAndCast)
{
    CInstalledDebugManager<> manager;
    const sCapture white(true, 6000, 3);
    CCustomWhite reference;
    {
        CTaskManagerMac tasks;
        CCameraImage image;
        image.SetTaskManager(&tasks);
        int32_t status = -1;
        ASSERT_TRUE(reference.CalculateFromImageFile(white.fDocument.get(), &image, status));
        EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(reference.IsUsable());
    EXPECT_EQ(reference.fWidth, kWidth / 100);
    EXPECT_EQ(reference.fHeight, kHeight / 100);

    const sCapture lit(true, 0, 5), clean(false, 0, 5);
    const std::vector<std::vector<bool>> usable = UsableBlocks(lit.fCapture, clean.fCapture);

    // Both switches. In the raw mosaic the field is gone: what is left is one even light for
    // every colour (the gains are lifted so that none is below 1).
    reference.fAdjustColors = true;
    reference.fAdjustLight = true;
    const sRatios raw = CompareRaw(&reference, lit, clean, usable);
    for (int32_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_LT(raw.fWorstSpread[c], 0.01);
        EXPECT_NEAR(raw.fMean[c] / raw.fMean[1], 1.0, 0.005);
    }
    // Developed, against the scene under that even light.
    const sCapture even(false, 0, 5, raw.fMean[1]);
    const std::vector<uint16_t> truth = Develop(*even.fDocument, nullptr);
    SavePicture(truth, "truth");
    const std::vector<uint16_t> corrected = Develop(*lit.fDocument, &reference);
    SavePicture(corrected, "corrected");
    // The development's tone scale bends the ratio a little by level: 2 % rather than the raw 1 %.
    const sRatios both = Compare(corrected, truth, usable);
    for (int32_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_LT(both.fWorstSpread[c], 0.02);
        EXPECT_NEAR(both.fMean[c] / both.fMean[1], 1.0, 0.005);
    }

    // The cast switch alone: the colours agree, the fall-off stays.
    reference.fAdjustLight = false;
    const sRatios colour = CompareRaw(&reference, lit, clean, usable);
    EXPECT_GT(colour.fWorstSpread[1], 0.2);
    const std::vector<uint16_t> castOnly = Develop(*lit.fDocument, &reference);
    SavePicture(castOnly, "cast-only");
    // Block by block the three colours fall off alike.
    const tBlocks lit1 = BlockMeans(castOnly), truth1 = BlockMeans(truth);
    double worstColour = 0;
    for (size_t r = 0; r < usable.size(); ++r)
        for (size_t k = 0; k < usable[r].size(); ++k)
            if (usable[r][k])
                for (const int32_t c : {0, 2})
                    worstColour =
                        std::max(worstColour,
                                 std::abs((lit1[r][k][c] / truth1[r][k][c]) / (lit1[r][k][1] / truth1[r][k][1]) - 1));
    std::printf("cast only: colours differ by at most %.4f\n", worstColour);
    EXPECT_LT(worstColour, 0.03);

    // No custom white: the corners are at least a quarter darker than the centre.
    const sRatios none = CompareRaw(nullptr, lit, clean, usable);
    EXPECT_GT(none.fWorstSpread[1], 0.25);
    const std::vector<uint16_t> plain = Develop(*lit.fDocument, nullptr);
    SavePicture(plain, "plain");
    TakeLogEntries();
}

// The export's job carries its own custom white only when scene calibration is on with one of
// its two switches, and the switches decide what it corrects.
TEST(CustomWhiteDevelopment, TheExportsCustomWhiteFollowsTheSwitches)
{
    CInstalledDebugManager<> manager;
    const sCapture capture(false, 0, 9);
    CImageCorrection correction;
    CCustomWhite* own = correction.GetCustomWhite();
    own->SetGrid(2, 2, std::vector<uint16_t>(16, 3000));
    own->fHSize = own->fVSize = 6e-4;
    const CImageDescription description;
    const struct {
        bool fCalibration, fCast, fLight, fGiven;
    } cases[] = {{false, true, true, false},
                 {true, false, false, false},
                 {true, true, false, true},
                 {true, false, true, true},
                 {true, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fCalibration << c.fCast << c.fLight);
        correction.SetApplySceneCalibration(c.fCalibration);
        correction.SetApplySceneCastCorrection(c.fCast);
        correction.SetApplySceneEqualization(c.fLight);
        sProcessParams job;
        FillProcessParams(job, correction, description, *capture.fDocument, Matrix3x1(1, 1, 1), CXRect());
        ASSERT_EQ(job.fCustomWhite != nullptr, c.fGiven);
        if (!job.fCustomWhite)
            continue;
        EXPECT_NE(job.fCustomWhite, own);
        EXPECT_EQ(job.fCustomWhite->fRGGBData, own->fRGGBData);
        EXPECT_EQ(job.fCustomWhite->fAdjustColors, c.fCast);
        EXPECT_EQ(job.fCustomWhite->fAdjustLight, c.fLight);
    }
    TakeLogEntries();
}
