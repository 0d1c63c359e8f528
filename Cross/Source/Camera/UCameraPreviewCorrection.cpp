#include "UCameraPreviewCorrection.h"

#include "UCameraPixelCorrection.h"
#include "UClarify.h"
#include "UColorManager.h"
#include "UCorrectChromaticAberration.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UDustPoint.h"
#include "UDebugManager.h"
#include "UHighlightRecoverer.h"
#include "UImageCorrection.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULineCorrection.h"
#include "ULineHandler.h"
#include "URawCaptureInfo.h"
#include "USensorArea.h"
#include "UStream.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {
constexpr const char* kWorkingProfile = "Quellmarin RGB";

CRawCaptureInfo* CaptureInfoOf(CSourceInfo* source)
{
    return source ? source->GetCaptureInfo() : nullptr;
}

// The frame a preview's lens correction spans, in sensor pixels: 0 x 0 for the sensor's own
// frame. A single shot smaller or larger than the sensor (free size) spans its image, as its
// development measures radii in the image's pixels; one of the sensor's size keeps the
// sensor's frame.
void PreviewFrame(const CRawCaptureInfo& info, int32_t& width, int32_t& height)
{
    width = height = 0;
    if (info.GetBufferInfo().GetShotCount() > 1)
        return;
    const int32_t w = info.GetImageWidth(), h = info.GetImageHeight();
    const int32_t sensorWidth = CSensorArea::GetImageWidth(info.GetCCDType());
    const int32_t sensorHeight = CSensorArea::GetImageHeight(info.GetCCDType());
    if (w <= 0 || h <= 0 ||
        (std::max(w, h) == std::max(sensorWidth, sensorHeight) &&
         std::min(w, h) == std::min(sensorWidth, sensorHeight)))
        return;
    width = w;
    height = h;
}
}   // namespace

CCameraPreviewCorrection::CCameraPreviewCorrection(CImageData* imageData, CImageCorrection* correction,
                                                   CColorManager* colorManager, CSourceInfo* sourceInfo, int32_t mode,
                                                   double isoGain)
    : fColorManager(colorManager), fCorrection(correction), fSourceInfo(sourceInfo), fImageData(imageData),
      fIsoGain(isoGain), fMode(mode)
{
    if (!correction)
        return;
    fRecoverHighlights = correction->GetApplyEV() && correction->GetHighlightRecovery() > 0;
    correction->BuildChannelLUTs();
}

CCameraPreviewCorrection::~CCameraPreviewCorrection() = default;

// The order of gains and gain factors is the design: with highlight recovery the recoverer does
// the exposure and ISO gain (and, under "neutBeforeHr", the white balance), so that the pixel
// correction only spreads the normalised gains again; without it the pixel correction carries
// every gain.
std::unique_ptr<CCameraPixelCorrection> CCameraPreviewCorrection::PixelCorrection()
{
    CRawCaptureInfo* info = CaptureInfoOf(fSourceInfo);
    if (!info || !fCorrection)
        return nullptr;
    int32_t filmCurve = fCorrection->GetFilmCurve();
    if (filmCurve == 4)
        filmCurve = info->GetFilmCurve();
    if (filmCurve == 6)
        filmCurve = 2;
    const int32_t temperature = fCorrection->GetColorTemperature();
    auto pixel = std::make_unique<CCameraPixelCorrection>(info->GetCCDType(), info->GetIRFilter(), filmCurve,
                                                          fCorrection->GetColorModel(), 0, temperature, 1.0,
                                                          fCorrection->GetColorWorkingSpace());
    pixel->SetEnabled(true);

    Matrix3x1 gains;
    if (temperature != 0) {
        pixel->SetColorTemperature(temperature, fRecoverHighlights, fCorrection->GetTint());
        gains = pixel->GetGains();
    } else {
        double neutral[3];
        info->GetBufferInfo().GetNeutral(neutral);
        gains = Matrix3x1(neutral);
        const double largest = gains.Max();
        if (fRecoverHighlights && largest > 0)
            gains = gains * (1.0 / largest);
        pixel->SetGains(gains[0], gains[1], gains[2]);
    }
    const double calibration = info->GetSensitivityGain();
    const double exposure = fCorrection->GetApplyEV() ? fCorrection->GetEV() : 1.0;

    fHighlightRecoverer.reset();
    fGains = gains;
    if (fRecoverHighlights) {
        const bool neutralizeFirst = IsDebugKeySet("neutBeforeHr");
        double g[3];
        gains.Get(g);
        // Without "neutBeforeHr" the recoverer works on ungained camera RGB.
        fHighlightRecoverer = std::make_unique<CHighlightRecoverer>(
            g, double(fCorrection->GetHighlightRecovery()), 65535, !neutralizeFirst, nullptr, calibration * fIsoGain,
            exposure, 0, 0);
        if (neutralizeFirst)
            pixel->fGains = Matrix3x1(1, 1, 1);
        pixel->fGradationGain = 1.0;
        pixel->fPreviewGain = neutralizeFirst ? 1.0 : MaxGainRatio(g);
        pixel->fExposureGain = 1.0;
        fToneGain = 1.0;
    } else {
        pixel->fGradationGain = calibration;
        pixel->fExposureGain = exposure;
        pixel->fPreviewGain = fIsoGain;
        fToneGain = calibration * fIsoGain * exposure;
    }
    return pixel;
}

bool CCameraPreviewCorrection::Correct(const uint16_t* source, uint16_t* destination, int32_t width, int32_t height)
{
    CRawCaptureInfo* info = CaptureInfoOf(fSourceInfo);
    if (!source || !destination || width <= 0 || height <= 0 || !fCorrection || !info)
        return false;
    const size_t samples = size_t(width) * size_t(height) * 3;
    std::vector<uint16_t> work;
    try {
        work.assign(source, source + samples);
    } catch (const std::bad_alloc&) {
        DebugLog("CCameraPreviewCorrection::Correct - no memory for %d x %d", width, height);
        return false;
    }

    if (fCorrection->GetApplyDustRemoval() && !fCorrection->GetDustPoints().empty())
        ApplyDustGainMaps(fCorrection->GetDustPoints(), work.data(), width, height, info->GetImageWidth(),
                          info->GetImageHeight(), int32_t(info->GetRotation()), info->GetCCDType());

    std::unique_ptr<CCameraPixelCorrection> pixel = PixelCorrection();
    if (!pixel)
        return false;

    const bool neutralizeFirst = IsDebugKeySet("neutBeforeHr");
    if (fMode == 0 && fHighlightRecoverer) {
        fHighlightRecoverer->Recover(width, height, work.data(), false, neutralizeFirst);
        fGains.NormalizeByMin();
    }
    if (fCorrection->GetApplyEV() && (fCorrection->GetShadowFill() != 0 || fCorrection->GetClarity() != 0))
        ClarifyImage(work.data(), width, height, fGains * fToneGain, fCorrection->GetShadowFill(),
                     fCorrection->GetClarity());
    CorrectCustomWhite(*info, work.data(), width, height);

    if (fCorrection->GetApplyLensCorrection()) {
        CLensInfo lens(fSourceInfo, 5000, fCorrection->GetVLensType(), fCorrection->GetLensAperture(),
                       fCorrection->GetVLensDistance());
        if (lens.HasCoefficients()) {
            const uint32_t flags = uint32_t(fCorrection->GetLensCorrection());
            const double vignette = fCorrection->GetVignetteAmount();
            if (lens.HasTiltShift()) {
                const int32_t shots = std::max<int32_t>(1, info->GetBufferInfo().GetShotCount());
                // A single shot's preview shows its image area, centred on the sensor.
                const bool single = shots == 1;
                ApplyLensCorrectionRGB(work.data(), width, height, info->GetCCDType(), &lens, flags,
                                       info->GetRotation(), vignette, shots, single ? info->GetImageWidth() : 0,
                                       single ? info->GetImageHeight() : 0);
            } else {
                int32_t frameWidth = 0, frameHeight = 0;
                PreviewFrame(*info, frameWidth, frameHeight);
                CorrectChromaticAberrationRGB(work.data(), width, height, info->GetCCDType(), &lens, flags, vignette,
                                              frameWidth, frameHeight);
            }
        }
    }

    if (fMode != 0) {
        std::memcpy(destination, work.data(), samples * sizeof(uint16_t));
        return true;
    }
    return RunLinePath(pixel.get(), work.data(), destination, width, height);
}

// The custom white of the adjustments, in the kind the capture's sensor needs, evens out the
// preview when scene calibration is on with its cast correction or its equalization, each as the
// adjustments switch it (as in an export).
void CCameraPreviewCorrection::CorrectCustomWhite(const CRawCaptureInfo& info, uint16_t* work, int32_t width,
                                                  int32_t height)
{
    const bool cast = fCorrection->GetApplySceneCastCorrection();
    const bool light = fCorrection->GetApplySceneEqualization();
    if (!fCorrection->GetCustomWhite() || !fCorrection->GetApplySceneCalibration() || !(cast || light))
        return;
    CCustomWhite* customWhite = SelectCustomWhite(fCorrection, info.GetCCDType());
    if (!customWhite)
        return;
    customWhite->fAdjustColors = cast;
    customWhite->fAdjustLight = light;
    customWhite->PreviewCorrection(work, width, height, info.GetCCDType(), int32_t(info.GetRotation()));
}

// The work buffer row by row through the line path into 16-bit output, the colour of the
// display, then 14 bits.
bool CCameraPreviewCorrection::RunLinePath(CCameraPixelCorrection* pixelCorrection, const uint16_t* work,
                                           uint16_t* destination, int32_t width, int32_t height)
{
    const size_t rowSamples = size_t(width) * 3;
    CRawCaptureInfo* info = CaptureInfoOf(fSourceInfo);
    const int32_t imageWidth = info->GetImageWidth();
    const double zoom = imageWidth > 0 ? double(width) / imageWidth : 1.0;
    const uint64_t bytes = uint64_t(height) * rowSamples * sizeof(uint16_t);
    if (bytes > UINT32_MAX) {
        DebugLog("CCameraPreviewCorrection::Correct - a preview of %d x %d is too large", width, height);
        return false;
    }
    try {
        // The chain hands on exactly the image's rows, also for an image lower than its filter's
        // window; a row too many would end the pass at the stream's end, not past the buffer.
        std::vector<uint16_t> output(size_t(height) * rowSamples);
        CStreamDirectMemory stream(output.data(), uint32_t(bytes));
        stream.SetByteOrder(std::endian::native == std::endian::big);
        auto* handler = new CRGB16LineHandler;
        CLineCorrection lines(uint32_t(width), fCorrection, fImageData, fColorManager, handler, 0, zoom);
        lines.SetPixelCorrection(pixelCorrection);
        handler->Init(fImageData, &stream, uint32_t(width));
        handler->SetColorConvert(false);
        for (int32_t y = 0; y < height; ++y)
            lines.CorrectLine(work + size_t(y) * rowSamples);
        lines.Flush();

        if (fColorManager) {
            const CFileSpec input = fCorrection->GetApplyCM() ? fCorrection->GetInputProfile() : CFileSpec(kWorkingProfile);
            const CColorWorld world(input, CColorManager::eProfileInput,
                                    fColorManager->GetDefaultProfileName(CColorManager::eProfileRGB),
                                    CColorManager::eProfileRGB);
            if (world.IsValid())
                for (int32_t y = 0; y < height; ++y)
                    fColorManager->ConvertRGB16(world, output.data() + size_t(y) * rowSamples, width);
        }
        const size_t samples = size_t(height) * rowSamples;
        for (size_t k = 0; k < samples; ++k)
            destination[k] = uint16_t(output[k] >> 2);
    } catch (const std::exception& e) {
        DebugLog("CCameraPreviewCorrection::Correct - catch %s", e.what());
        return false;
    }
    return true;
}
