/*
 * Turns a line of 16-bit camera RGB into 14-bit values in three steps: ScaleLine applies the
 * gains, the raw colour correction converts the line in place, and a shift drops the lowest two
 * bits. The setters feed two helpers that must agree on the sensor: the temperature conversion,
 * which holds the inverse of the sensor's colour matrix, and the colour correction. The latter may
 * be null; the setters then still store their values and the lines go without a colour step.
 * Gains, exposure and mode are read afresh for each line, so a change shows from the next line on.
 */
#include "UCameraPixelCorrection.h"

#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "URawColorCorrection.h"
#include "UXMLLut.h"

#include <algorithm>
#include <cmath>

namespace {
// Truncated toward zero into 0 ... 65535.
inline uint16_t Store(double value)
{
    // Written as a negated comparison so that NaN gives 0 too; converting NaN to an integer is
    // undefined.
    if (!(value > 0))
        return 0;
    // Clamped before the cast, since an out-of-range value has no defined conversion. 12.9 is
    // stored as 12.
    return value >= 65535.0 ? uint16_t(65535) : uint16_t(value);
}
}   // namespace

CCameraPixelCorrection::CCameraPixelCorrection(int32_t sensorType, int32_t irFilter, int32_t filmCurve,
                                               int32_t colorMode, int32_t closedLoop, int32_t temperature,
                                               double iso, int32_t workingSpace)
    : fColorCorrection(CRawColorCorrection::Create(sensorType, irFilter, filmCurve, colorMode, closedLoop, workingSpace,
                                                   temperature, iso)),
      fTempConversion(std::make_unique<CColorTempConversion>()), fCCDType(sensorType), fIRFilter(irFilter),
      fColorMode(colorMode), fFilmCurve(filmCurve)
{
    if (fColorCorrection)
        LoadConversionMatrix(sensorType, irFilter);
}

CCameraPixelCorrection::CCameraPixelCorrection(int32_t sensorType, int32_t irFilter)
    : fTempConversion(std::make_unique<CColorTempConversion>())
{
    // fCCDType and fIRFilter still hold -1 here, so a real sensor type counts as a change and the
    // correction is built.
    SetCameraType(sensorType, irFilter);
}

CCameraPixelCorrection::~CCameraPixelCorrection() = default;

void CCameraPixelCorrection::LoadConversionMatrix(int32_t sensorType, int32_t irFilter)
{
    Matrix3x3 xyzToCamera;
    GetColorMatrix(xyzToCamera, sensorType, irFilter, 0, false);
    // GetColorMatrix leads from XYZ to camera values; the conversion takes the opposite direction.
    if (fTempConversion)
        fTempConversion->SetMatrix(xyzToCamera.Inverse());
}

void CCameraPixelCorrection::SetCameraType(int32_t sensorType, int32_t irFilter)
{
    if (sensorType == fCCDType && irFilter == fIRFilter && !IsDebugKeySet("closedloopmode"))
        return;
    LoadConversionMatrix(sensorType, irFilter);
    // Create takes the working space before temperature and ISO, unlike the constructor above,
    // which takes it last. fGains keeps its values while the new correction starts at 5000 K.
    fColorCorrection = CRawColorCorrection::Create(sensorType, irFilter, 2, fColorMode, 0, 0, 5000, 1.0);
    if (fColorCorrection) {
        // The correction was built with curve 2, so the mode and curve stored by the setters are
        // put back here.
        fColorCorrection->SetMode(fColorMode);
        fColorCorrection->GetGradationLut(fFilmCurve);
    }
    fCCDType = sensorType;
    fIRFilter = irFilter;
}

void CCameraPixelCorrection::SetColorTemperature(int32_t temperature, bool normalize, double tint)
{
    if (!fTempConversion || temperature == 0)
        return;
    fGains = fTempConversion->TemperatureToGains(temperature, tint);
    // Gains of 2, 1 and 1.5 become 1, 0.5 and 0.75: the ratios, and so the white point, stay. The
    // threshold avoids a division by zero.
    if (normalize) {
        const double largest = fGains.Max();
        if (largest > 1e-9)
            fGains = fGains * (1.0 / largest);
    }
    // Takes the temperature alone; the tint acts through the gains.
    if (fColorCorrection)
        fColorCorrection->SetColorTemperature(temperature);
}

void CCameraPixelCorrection::SetColorMode(int32_t mode)
{
    // Stored even without a correction, because SetCameraType applies it to the next one it
    // builds.
    fColorMode = mode;
    if (fColorCorrection)
        fColorCorrection->SetMode(mode);
}

void CCameraPixelCorrection::SetFilmCurve(int32_t kind)
{
    fFilmCurve = kind;
    if (fColorCorrection)
        fColorCorrection->GetGradationLut(kind);
}

void CCameraPixelCorrection::SetGains(double red, double green, double blue)
{
    fGains.Set(red, green, blue);
    if (!fTempConversion || !fColorCorrection)
        return;
    int32_t temperature = 0;
    double tint = 0;
    // Finds the temperature that belongs to the gains. The tint found with it is not used, and
    // fGains stays exactly as given.
    fTempConversion->GainsToTemperature(temperature, tint, false, red, green, blue);
    fColorCorrection->SetColorTemperature(temperature);
}

void CCameraPixelCorrection::SetColorCorrection(std::unique_ptr<CRawColorCorrection> correction)
{
    fColorCorrection = std::move(correction);
    if (fColorCorrection)
        LoadConversionMatrix(fColorCorrection->GetSensorType(), fColorCorrection->GetIRFilter());
}

// Gains, exposure and preview gain; with neutralisation at unit preview gain and an exposure
// below 1, pixels whose green nears clipping turn grey, since their red and blue no longer tell
// a colour.
void CCameraPixelCorrection::ScaleLine(const uint16_t* source, uint16_t* destination, uint32_t width) const
{
    // All factors are folded into one gain per channel before the loop, so each sample costs a
    // single multiplication.
    Matrix3x1 g = fGains * fExposureGain;
    if (fColorCorrection && fColorCorrection->HasGradation())
        g = g * fGradationGain;
    g = g * fPreviewGain;
    const double gR = g[0], gG = g[1], gB = g[2];
    const size_t count = size_t(width) * 3;
    if (fNeutralizeHighlights && std::fabs(1.0 - fPreviewGain) < 0.001 && fExposureGain < 1.0) {
        for (size_t k = 0; k < count; k += 3) {
            // The ramp looks at the green level before the gains, since that is where the sensor
            // clips.
            const int32_t green = source[k + 1];
            // Limited to the 16-bit range before blending, so the mix toward green works with
            // values that can be stored.
            const double r = std::min(source[k] * gR, 65535.0);
            const double t = std::min(green * gG, 65535.0);
            const double b = std::min(source[k + 2] * gB, 65535.0);
            double outR = r, outB = b;
            if (green > kNeutralStart) {
                const int32_t v = green - kNeutralStart;
                if (v > kNeutralRamp) {
                    outR = outB = t;
                } else {
                    // At a green level of 63500 the excess is 1500 and f is 0.5, so red and blue
                    // move halfway to the scaled green. Above 65000 they equal it.
                    const double f = double(v) / kNeutralRamp;
                    outR = r * (1 - f) + f * t;
                    outB = b * (1 - f) + f * t;
                }
            }
            destination[k] = Store(outR);
            destination[k + 1] = Store(t);
            destination[k + 2] = Store(outB);
        }
        return;
    }
    for (size_t k = 0; k < count; k += 3) {
        // All three samples are read before one is written, so source and destination may be the
        // same line.
        const double r = source[k] * gR, t = source[k + 1] * gG, b = source[k + 2] * gB;
        destination[k] = Store(r);
        destination[k + 1] = Store(t);
        destination[k + 2] = Store(b);
    }
}

void CCameraPixelCorrection::CorrectLine(const uint16_t* source, uint16_t* destination, uint32_t width)
{
    if (!IsEnabled()) {
        CPixelCorrection::CorrectLine(source, destination, width);
        return;
    }
    ScaleLine(source, destination, width);
    if (fColorCorrection)
        fColorCorrection->Apply(destination, destination, int32_t(width));
    const size_t count = size_t(width) * 3;
    // Full scale 65535 becomes 16383. This comes last because the colour correction works on the
    // 16-bit values.
    for (size_t k = 0; k < count; ++k)
        destination[k] = uint16_t(destination[k] >> 2);
}
