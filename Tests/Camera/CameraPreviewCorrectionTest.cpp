// The pixel correction of capture previews (gains, highlight neutralisation, raw colour, 14 bits)
// and the preview correction that sets it up and runs a preview through the line path.
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCameraPixelCorrection.h"
#include "UCameraPreviewCorrection.h"
#include "UClarify.h"
#include "UColorSyncManagerNG.h"
#include "UColorTempConversion.h"
#include "UCorrectChromaticAberration.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"
#include "UHighlightRecoverer.h"
#include "UImageCorrection.h"
#include "ULensInfo.h"
#include "URawCaptureInfo.h"
#include "URawColorCorrection.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <memory>
#include <vector>

namespace {
using tPixel = std::array<uint16_t, 3>;

class CScopedKey {
public:
    explicit CScopedKey(const char* name) : fName(name) { gDebugManager->SetKey(fName, false, 1); }
    ~CScopedKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};

tPixel Scaled(const CCameraPixelCorrection& correction, tPixel in)
{
    tPixel out{};
    correction.ScaleLine(in.data(), out.data(), 1);
    return out;
}

// A capture record of sensor type 6 with an as-shot neutral and a calibration gain.
struct sSource {
    sSource()
    {
        auto* info = new CRawCaptureInfo;
        info->fCCDType = 6;
        info->SetWhiteGains(2.0, 1.0, 1.6);
        info->SetSensitivityGain(1.25f);
        fInfo.SetCaptureInfo(info);
    }
    CSourceInfo fInfo;
};

// A correction that changes nothing on the line path but the pixel step.
CImageCorrection PlainCorrection()
{
    CImageCorrection c;
    c.SetApplyEV(false);
    c.SetHighlightRecovery(0);
    c.SetColorTemperature(0);
    c.SetClarity(0);
    c.SetApplyUSM(false);
    c.SetApplyLensCorrection(false);
    return c;
}
}   // namespace

// The gain step, each case on one pixel of a correction without colour step.
TEST(CameraPixelCorrection, GainsExposureAndHighlightNeutralisation)
{
    const struct {
        const char* fName;
        double fExposure, fPreview, fGradation;
        bool fNeutralize;
        tPixel fIn, fOut;
    } kCases[] = {
        {"clipped green turns neutral", 0.5, 1, 1, true, {65535, 65535, 40000}, {32767, 32767, 32767}},
        {"half-way up the ramp blends half-way", 0.5, 1, 1, true, {40000, 63500, 20000}, {25875, 31750, 20875}},
        {"the ramp starts above 62000", 0.5, 1, 1, true, {40000, 62000, 20000}, {20000, 31000, 10000}},
        {"no neutralisation at exposure 1", 1, 1, 1, true, {65535, 65535, 40000}, {65535, 65535, 40000}},
        {"no neutralisation with a preview gain", 0.5, 2, 1, true, {40000, 65535, 20000}, {40000, 65535, 20000}},
        {"switched off", 0.5, 1, 1, false, {65535, 65535, 40000}, {32767, 32767, 20000}},
        {"clipped at 65535", 3, 1, 1, false, {30000, 10000, 0}, {65535, 30000, 0}},
        {"gradation gain only with a tone curve", 1, 1, 4, true, {1000, 2000, 3000}, {1000, 2000, 3000}},
    };
    CCameraPixelCorrection correction(6, 0);
    correction.SetColorCorrection(nullptr);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fName);
        correction.fExposureGain = c.fExposure;
        correction.fPreviewGain = c.fPreview;
        correction.fGradationGain = c.fGradation;
        correction.fNeutralizeHighlights = c.fNeutralize;
        EXPECT_EQ(Scaled(correction, c.fIn), c.fOut);
    }
    // White-balance gains scale each channel before the ramp looks at the source green.
    correction.fExposureGain = 1;
    correction.fPreviewGain = 1;
    correction.fGradationGain = 1;
    correction.SetGains(2.0, 1.0, 0.5);
    EXPECT_EQ(Scaled(correction, {1000, 2000, 3000}), (tPixel{2000, 2000, 1500}));
    // With a tone curve in the colour correction the gradation gain counts.
    correction.SetColorCorrection(CRawColorCorrection::Create(6, 0, 2, 0, 0, 0, 5000, 1.0));
    ASSERT_TRUE(correction.GetColorCorrection()->HasGradation());
    correction.fGradationGain = 1.5;
    EXPECT_EQ(Scaled(correction, {1000, 2000, 3000}), (tPixel{3000, 3000, 2250}));
}

// Enabled, a line is gained, colour corrected and shifted to 14 bits; disabled it passes as it
// came, not even shifted.
TEST(CameraPixelCorrection, CorrectLineColoursAndShiftsOnlyWhileEnabled)
{
    CCameraPixelCorrection correction(6, 0, 2, 0, 0, 5000, 1.0, 0);
    ASSERT_NE(correction.GetColorCorrection(), nullptr);
    const std::vector<uint16_t> line = {65535, 65535, 65535, 20000, 30000, 10000, 0, 0, 0};
    std::vector<uint16_t> out(line.size());
    correction.CorrectLine(line.data(), out.data(), 3);
    std::vector<uint16_t> expected(line.size());
    correction.ScaleLine(line.data(), expected.data(), 3);
    correction.GetColorCorrection()->Apply(expected.data(), expected.data(), 3);
    for (uint16_t& v : expected)
        v = uint16_t(v >> 2);
    EXPECT_EQ(out, expected);
    for (uint16_t v : out)
        EXPECT_LE(v, 16383);

    correction.SetEnabled(false);
    correction.CorrectLine(line.data(), out.data(), 3);
    EXPECT_EQ(out, line);
}

TEST(CameraPixelCorrection, TemperatureAndCameraType)
{
    CInstalledDebugManager<> debug;
    CCameraPixelCorrection correction(6, 0);
    ASSERT_NE(correction.GetColorCorrection(), nullptr);
    correction.SetColorTemperature(0, true, 0.1);   // ignored
    EXPECT_EQ(correction.GetGains()[0], 1.0);
    EXPECT_EQ(correction.GetGains()[2], 1.0);

    correction.SetColorTemperature(3200, true, 0);
    const Matrix3x1 raw = TemperatureToGainsForCamera(6, 0, 3200, 0);
    EXPECT_DOUBLE_EQ(correction.GetGains().Max(), 1.0);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(correction.GetGains()[c], raw[c] / raw.Max(), 1e-12) << c;
    EXPECT_EQ(correction.GetColorCorrection()->GetColorTemperature(), 3200);

    // The same sensor keeps its colour correction unless closed-loop mode asks for a new one.
    correction.SetColorMode(3);
    correction.SetCameraType(6, 0);
    EXPECT_EQ(correction.GetColorCorrection()->GetColorTemperature(), 3200);
    {
        CScopedKey key("closedloopmode");
        correction.SetCameraType(6, 0);
    }
    EXPECT_EQ(correction.GetColorCorrection()->GetColorTemperature(), 5000);
    EXPECT_EQ(correction.GetColorCorrection()->GetMode(), 3);
    correction.SetCameraType(4, 0);
    EXPECT_EQ(correction.GetColorCorrection()->GetSensorType(), 4);
}

// Which gains go where, by the correction's white balance, exposure and highlight recovery.
TEST(CameraPreviewCorrection, GainBookkeeping)
{
    CInstalledDebugManager<> debug;
    sSource source;
    const double iso = 2.0, calibration = 1.25;
    {
        SCOPED_TRACE("no recovery, temperature 0, ApplyEV off");
        CImageCorrection c = PlainCorrection();
        c.SetEV(0.5);
        CCameraPreviewCorrection preview(nullptr, &c, nullptr, &source.fInfo, 0, iso);
        const std::unique_ptr<CCameraPixelCorrection> pixel = preview.PixelCorrection();
        ASSERT_NE(pixel, nullptr);
        EXPECT_TRUE(pixel->IsEnabled());
        EXPECT_EQ(pixel->GetGains()[0], 2.0);
        EXPECT_EQ(pixel->GetGains()[1], 1.0);
        EXPECT_EQ(pixel->GetGains()[2], 1.6);
        EXPECT_EQ(pixel->fGradationGain, calibration);
        EXPECT_EQ(pixel->fPreviewGain, iso);
        EXPECT_EQ(pixel->fExposureGain, 1.0);
        EXPECT_EQ(preview.fToneGain, calibration * iso);
        EXPECT_EQ(preview.fHighlightRecoverer, nullptr);
    }
    {
        SCOPED_TRACE("recovery: normalised neutral, the recoverer takes exposure and ISO");
        CImageCorrection c = PlainCorrection();
        c.SetApplyEV(true);
        c.SetEV(0.5);
        c.SetHighlightRecovery(50);
        CCameraPreviewCorrection preview(nullptr, &c, nullptr, &source.fInfo, 0, iso);
        const std::unique_ptr<CCameraPixelCorrection> pixel = preview.PixelCorrection();
        ASSERT_NE(pixel, nullptr);
        ASSERT_NE(preview.fHighlightRecoverer, nullptr);
        EXPECT_EQ(pixel->GetGains()[0], 1.0);
        EXPECT_EQ(pixel->GetGains()[1], 0.5);
        EXPECT_EQ(pixel->GetGains()[2], 0.8);
        EXPECT_EQ(pixel->fPreviewGain, 2.0) << "the gain spread: largest over smallest";
        EXPECT_EQ(pixel->fExposureGain, 1.0);
        EXPECT_EQ(pixel->fGradationGain, 1.0);
        EXPECT_TRUE(preview.fHighlightRecoverer->fUngainedInput);
        EXPECT_EQ(preview.fHighlightRecoverer->fGainFactor1, calibration * iso);
        EXPECT_EQ(preview.fHighlightRecoverer->fGainFactor2, 0.5);
        EXPECT_EQ(preview.fToneGain, 1.0);
    }
    {
        SCOPED_TRACE("recovery under neutBeforeHr: unit gains, preview gain 1");
        CScopedKey key("neutBeforeHr");
        CImageCorrection c = PlainCorrection();
        c.SetApplyEV(true);
        c.SetHighlightRecovery(50);
        CCameraPreviewCorrection preview(nullptr, &c, nullptr, &source.fInfo, 0, iso);
        const std::unique_ptr<CCameraPixelCorrection> pixel = preview.PixelCorrection();
        ASSERT_NE(pixel, nullptr);
        ASSERT_NE(preview.fHighlightRecoverer, nullptr);
        EXPECT_FALSE(preview.fHighlightRecoverer->fUngainedInput);
        for (int32_t ch = 0; ch < 3; ++ch)
            EXPECT_EQ(pixel->GetGains()[ch], 1.0) << ch;
        EXPECT_EQ(pixel->fPreviewGain, 1.0);
    }
    {
        SCOPED_TRACE("a colour temperature gives the gains; ApplyEV gives the exposure");
        CImageCorrection c = PlainCorrection();
        c.SetColorTemperature(6500);
        c.SetApplyEV(true);
        c.SetEV(1.5);
        CCameraPreviewCorrection preview(nullptr, &c, nullptr, &source.fInfo, 0, iso);
        const std::unique_ptr<CCameraPixelCorrection> pixel = preview.PixelCorrection();
        ASSERT_NE(pixel, nullptr);
        const Matrix3x1 expected = TemperatureToGainsForCamera(6, 0, 6500, 0);
        for (int32_t ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(pixel->GetGains()[ch], expected[ch], 1e-12) << ch;
        EXPECT_EQ(pixel->fExposureGain, 1.5);
        EXPECT_EQ(preview.fToneGain, calibration * iso * 1.5);
    }
}

// Mode 1 stops before the line path: 16-bit camera RGB, even with recovery asked for; a dust
// point without a gain map and a custom white that cannot correct leave the preview as it is.
TEST(CameraPreviewCorrection, ModeOneReturnsCameraRgb)
{
    CInstalledDebugManager<> debug;
    sSource source;
    const struct {
        const char* fName;
        int32_t fClarity;
        bool fApplyEV, fDust;
    } kCases[] = {
        {"nothing asked", 0, true, false},
        {"clarity without ApplyEV", 20, false, false},
        {"dust point without gain map", 0, true, true},
    };
    std::vector<uint16_t> in(4 * 3 * 3);
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = uint16_t(1000 + 1700 * k);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fName);
        CImageCorrection correction = PlainCorrection();
        correction.SetApplyEV(c.fApplyEV);
        correction.SetHighlightRecovery(80);
        correction.SetClarity(c.fClarity);
        correction.SetApplyDustRemoval(true);
        if (c.fDust)
            correction.GetDustPoints().emplace_back();
        correction.SetApplySceneCalibration(true);          // without a usable custom white
        correction.SetApplySceneCastCorrection(true);
        std::vector<uint16_t> out(in.size(), 7);
        CCameraPreviewCorrection preview(nullptr, &correction, nullptr, &source.fInfo, 1, 1.0);
        ASSERT_TRUE(preview.Correct(in.data(), out.data(), 4, 3));
        EXPECT_EQ(out, in);
    }
    TakeLogEntries();
}

// A usable custom white with scene calibration on corrects the preview exactly as its own preview
// correction does alone, with its cast correction and equalization as the adjustments switch
// them; with scene calibration off, or both switches off, the preview is left.
TEST(CameraPreviewCorrection, CustomWhiteCorrectsThePreviewAsItsOwnPreviewCorrection)
{
    CInstalledDebugManager<> debug;
    sSource source;
    constexpr int32_t kW = 40, kH = 30;
    std::vector<uint16_t> in(size_t(kW) * kH * 3);
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = uint16_t(6000 + (k / 3 % kW) * 90 + (k % 3) * 700 + (k / 3 / kW) * 40);
    // A reference darker and redder towards one corner.
    std::vector<uint16_t> levels;
    for (int32_t tile = 0; tile < 3 * 2; ++tile)
        for (int32_t c = 0; c < 4; ++c)
            levels.push_back(uint16_t(9000 - 900 * tile + (c == 0 ? 300 * tile : 0)));
    const struct {
        const char* fName;
        bool fCalibration, fCast, fEqualization, fChanges;
    } kCases[] = {
        {"cast correction", true, true, false, true},
        {"equalization", true, false, true, true},
        {"both", true, true, true, true},
        {"scene calibration off", false, true, true, false},
        {"both switches off", true, false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fName);
        CImageCorrection correction = PlainCorrection();
        CCustomWhite* white = correction.GetCustomWhite();
        ASSERT_NE(white, nullptr);
        white->SetGrid(3, 2, levels);
        white->fHSize = white->fVSize = 6e-4;
        white->fName = "Studio";
        ASSERT_TRUE(white->IsUsable());
        correction.SetApplySceneCalibration(c.fCalibration);
        correction.SetApplySceneCastCorrection(c.fCast);
        correction.SetApplySceneEqualization(c.fEqualization);

        CCustomWhite alone(*white);
        alone.fAdjustColors = c.fCast;
        alone.fAdjustLight = c.fEqualization;
        std::vector<uint16_t> expected = in;
        if (c.fChanges)
            alone.PreviewCorrection(expected.data(), kW, kH, 6, 0);

        std::vector<uint16_t> out(in.size(), 7);
        CCameraPreviewCorrection preview(nullptr, &correction, nullptr, &source.fInfo, 1, 1.0);
        ASSERT_TRUE(preview.Correct(in.data(), out.data(), kW, kH));
        EXPECT_EQ(out != in, c.fChanges);
        EXPECT_EQ(out, expected);
    }
    TakeLogEntries();
}

// Mode 1 with shadow fill or clarity: the mode-1 picture with the local contrast of a map built
// from it, with the gains of the pixel correction times the tone gain.
TEST(CameraPreviewCorrection, ModeOneAppliesClarityWithTheToneGain)
{
    CInstalledDebugManager<> debug;
    sSource source;
    constexpr int32_t kW = 48, kH = 36;
    std::vector<uint16_t> in(size_t(kW) * kH * 3);
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = uint16_t(1500 + (k / 3 % kW) * 300 + (k * 7919) % 2500);
    for (const auto& amounts : {std::pair{0, 35}, std::pair{30, 0}}) {
        SCOPED_TRACE(amounts.first);
        CImageCorrection correction = PlainCorrection();
        correction.SetApplyEV(true);
        correction.SetEV(1.5);
        correction.SetShadowFill(amounts.first);
        correction.SetClarity(amounts.second);
        std::vector<uint16_t> out(in.size(), 7);
        CCameraPreviewCorrection preview(nullptr, &correction, nullptr, &source.fInfo, 1, 1.0);
        ASSERT_TRUE(preview.Correct(in.data(), out.data(), kW, kH));
        EXPECT_NE(preview.fToneGain, 1.0);
        std::vector<uint16_t> expected = in;
        ClarifyImage(expected.data(), kW, kH, preview.fGains * preview.fToneGain, amounts.first, amounts.second);
        EXPECT_NE(out, in);
        EXPECT_EQ(out, expected);
    }
}

// Mode 0: every row through the pixel correction and the correction's tables into 14 bits, also
// for a preview lower than the sharpening filter's window (a flat image stays flat).
TEST(CameraPreviewCorrection, ModeZeroRunsThePixelCorrectionThroughTheLinePath)
{
    CInstalledDebugManager<> debug;
    sSource source;
    CImageCorrection c = PlainCorrection();
    c.SetApplyUSM(true);
    c.SetUSMAmount(150);
    c.SetUSMRadius(20);
    for (const int32_t height : {1, 2, 7}) {
        SCOPED_TRACE(height);
        const int32_t width = 5;
        std::vector<uint16_t> in(size_t(width) * height * 3);
        for (size_t k = 0; k < in.size(); k += 3) {
            in[k] = 12000;
            in[k + 1] = 20000;
            in[k + 2] = 9000;
        }
        std::vector<uint16_t> out(in.size(), 0xFFFF);
        CCameraPreviewCorrection preview(nullptr, &c, nullptr, &source.fInfo, 0, 1.0);
        ASSERT_TRUE(preview.Correct(in.data(), out.data(), width, height));
        tPixel pixel{};
        preview.PixelCorrection()->CorrectLine(in.data(), pixel.data(), 1);
        tPixel expected{};
        for (int32_t ch = 0; ch < 3; ++ch)
            expected[size_t(ch)] = c.GetChannelLUT(ch + 1)[pixel[size_t(ch)]];
        for (size_t k = 0; k < out.size(); k += 3)
            ASSERT_EQ((tPixel{out[k], out[k + 1], out[k + 2]}), expected) << "pixel " << k / 3;
    }
}

// With recovery the recoverer runs on the work buffer in mode 0, after which the gains it was
// given count from the smallest up; the output stays within 14 bits.
TEST(CameraPreviewCorrection, ModeZeroRecoversHighlightsFirst)
{
    CInstalledDebugManager<> debug;
    sSource source;
    CImageCorrection c = PlainCorrection();
    c.SetApplyEV(true);
    c.SetHighlightRecovery(100);
    const std::vector<uint16_t> in = {65535, 65535, 65535, 65535, 60000, 20000, 1000, 2000, 3000, 40000, 65535, 9000};
    std::vector<uint16_t> out(in.size());
    CCameraPreviewCorrection preview(nullptr, &c, nullptr, &source.fInfo, 0, 1.0);
    ASSERT_TRUE(preview.Correct(in.data(), out.data(), 2, 2));
    ASSERT_NE(preview.fHighlightRecoverer, nullptr);
    EXPECT_DOUBLE_EQ(preview.fGains[0], 2.0);
    EXPECT_DOUBLE_EQ(preview.fGains[1], 1.0);
    EXPECT_DOUBLE_EQ(preview.fGains[2], 1.6);
    for (uint16_t v : out)
        EXPECT_LE(v, 16383);
}

// With a colour manager the output is the display profile's colour of the working RGB.
TEST(CameraPreviewCorrection, ModeZeroConvertsToTheDisplayProfile)
{
    CInstalledDebugManager<> debug;
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder()});
    manager.BuildProfileLists();
    sSource source;
    CImageCorrection c = PlainCorrection();
    const int32_t width = 6, height = 4;
    std::vector<uint16_t> in(size_t(width) * height * 3);
    for (size_t k = 0; k < in.size(); k += 3) {
        in[k] = uint16_t(3000 + 400 * k);
        in[k + 1] = 16000;
        in[k + 2] = uint16_t(30000 - 300 * k);
    }
    std::vector<uint16_t> working(in.size()), display(in.size());
    ASSERT_TRUE(CCameraPreviewCorrection(nullptr, &c, nullptr, &source.fInfo, 0, 1.0)
                    .Correct(in.data(), working.data(), width, height));
    ASSERT_TRUE(CCameraPreviewCorrection(nullptr, &c, &manager, &source.fInfo, 0, 1.0)
                    .Correct(in.data(), display.data(), width, height));
    std::vector<uint16_t> expected = working;
    for (uint16_t& v : expected)
        v = uint16_t(v << 2);
    const CColorWorld world(CFileSpec("Quellmarin RGB"), CColorManager::eProfileInput, CFileSpec("sRGB Profile.icc"),
                            CColorManager::eProfileRGB);
    ASSERT_TRUE(world.IsValid());
    manager.ConvertRGB16(world, expected.data(), int32_t(expected.size() / 3));
    for (uint16_t& v : expected)
        v = uint16_t(v >> 2);
    EXPECT_EQ(display, expected);
    EXPECT_NE(display, working);
}

TEST(CameraPreviewCorrection, RefusesWithoutCaptureRecordOrSource)
{
    CInstalledDebugManager<> debug;
    CImageCorrection c = PlainCorrection();
    CSourceInfo empty;
    const std::vector<uint16_t> in(6, 1000);
    std::vector<uint16_t> out(6, 7);
    CCameraPreviewCorrection noRecord(nullptr, &c, nullptr, &empty, 0, 1.0);
    EXPECT_EQ(noRecord.PixelCorrection(), nullptr);
    EXPECT_FALSE(noRecord.Correct(in.data(), out.data(), 2, 1));
    CCameraPreviewCorrection noInfo(nullptr, &c, nullptr, nullptr, 1, 1.0);
    EXPECT_FALSE(noInfo.Correct(in.data(), out.data(), 2, 1));
    sSource source;
    CCameraPreviewCorrection good(nullptr, &c, nullptr, &source.fInfo, 1, 1.0);
    EXPECT_FALSE(good.Correct(nullptr, out.data(), 2, 1));
    EXPECT_FALSE(good.Correct(in.data(), out.data(), 0, 1));
    EXPECT_EQ(out, std::vector<uint16_t>(6, 7));
}

// The preview's fall-off correction is the development's: at the same place of the capture both
// give the same gain, for a capture of the sensor's size and for captures smaller than it (free
// size), whose preview spans their image and not the whole sensor. One preview size for every
// capture, so that a lookup map kept from another capture would show.
TEST(CameraPreviewCorrection, FallOffGainIsTheDevelopmentsAtTheSameSensorPlace)
{
    CInstalledDebugManager<> debug;
    sSource source;
    CRawCaptureInfo& info = *source.fInfo.GetCaptureInfo();
    // An 80 mm lens that reports itself, at the aperture whose fall-off the tables hold.
    info.fSettingsKind = 2;
    info.fSettingsLength = 46;
    info.fSettingsBlock[8] = 28;                                                        // aperture
    info.fSettingsBlock[14] = info.fSettingsBlock[19] = info.fSettingsBlock[20] = 75;   // focal lengths
    info.fSettingsBlock[24] = 1;
    CImageCorrection correction = PlainCorrection();
    correction.SetApplyLensCorrection(true);
    correction.SetLensCorrection(CCorrectChromaticAberration::kIllumination);
    correction.SetVignetteAmount(100);

    constexpr int32_t kWidth = 136, kHeight = 102;
    constexpr uint16_t kFlat = 20000;
    const struct {
        int32_t fWidth, fHeight;
    } kFrames[] = {{5440, 4080}, {2720, 2040}, {340, 256}, {5440, 4080}};
    for (const auto& frame : kFrames) {
        SCOPED_TRACE(std::to_string(frame.fWidth) + " x " + std::to_string(frame.fHeight));
        info.GetBufferInfo().fWidth = frame.fWidth;
        info.GetBufferInfo().fHeight = frame.fHeight;
        ASSERT_EQ(info.GetImageWidth(), frame.fWidth);
        CLensInfo lens(&source.fInfo, 5000, -1, -1, -1.0);
        ASSERT_TRUE(lens.HasCoefficients());

        const std::vector<uint16_t> in(size_t(kWidth) * kHeight * 3, kFlat);
        std::vector<uint16_t> preview(in.size());
        CCameraPreviewCorrection correct(nullptr, &correction, nullptr, &source.fInfo, 1, 1.0);
        ASSERT_TRUE(correct.Correct(in.data(), preview.data(), kWidth, kHeight));
        if (frame.fWidth == 5440) {
            // A capture of the sensor's size is corrected over the sensor's frame, as always.
            std::vector<uint16_t> sensor = in;
            CorrectChromaticAberrationRGB(sensor.data(), kWidth, kHeight, 6, &lens,
                                          CCorrectChromaticAberration::kIllumination, 100);
            EXPECT_EQ(preview, sensor);
        }

        CCorrectChromaticAberration development(6, &lens, CCorrectChromaticAberration::kIllumination, 4, frame.fWidth,
                                                frame.fHeight);
        const double scale = double(frame.fWidth) / kWidth;
        double largest = 1;
        for (int32_t y = 0; y < kHeight; y += 3) {
            for (int32_t x = 0; x < kWidth; x += 3) {
                // The image pixel at the preview pixel's place, developed alone.
                const int32_t ix = int32_t(std::lround((x - kWidth / 2.0) * scale + frame.fWidth / 2.0));
                const int32_t iy = int32_t(std::lround((y - kHeight / 2.0) * scale + frame.fHeight / 2.0));
                uint16_t pixel[3] = {kFlat, kFlat, kFlat};
                CXRect area(ix, iy, ix + 1, iy + 1);
                development.CorrectIlluminationRGB(pixel, CXRect(ix, iy, ix + 1, iy + 1), area, 100);
                const double gain = double(pixel[1]) / kFlat;
                largest = std::max(largest, gain);
                const double previewGain = double(preview[(size_t(y) * kWidth + size_t(x)) * 3 + 1]) / kFlat;
                ASSERT_NEAR(previewGain, gain, 0.01) << x << ", " << y;
            }
        }
        // The corners of the whole sensor are corrected visibly, those of a small capture hardly.
        if (frame.fWidth == 5440) {
            EXPECT_GT(largest, 1.1);
        } else if (frame.fWidth == 340) {
            EXPECT_LT(largest, 1.01);
        }
    }
    FreeLensMapCache();
    FreeIllumCache();
}
