#pragma once
// The per-line pixel correction of capture previews and live captures: camera RGB of a capture
// preview (16-bit samples) becomes the 14-bit working RGB of the line path. White-balance gains,
// an exposure factor and a preview gain scale each pixel; clipped highlights are neutralised
// (red and blue drift toward green over the top 3000 green levels), the sensor's raw colour
// correction converts the pixel and the result is shifted to 14 bits. While disabled, lines pass
// unchanged.
#include "UMatrix3x3.h"
#include "UPixelCorrection.h"

#include <cstdint>
#include <memory>

class CColorTempConversion;
class CRawColorCorrection;

class CCameraPixelCorrection : public CPixelCorrection {
public:
    // With the raw colour correction of those values (closed-loop flag 0); the conversion takes
    // the sensor's colour matrix.
    CCameraPixelCorrection(int32_t sensorType, int32_t irFilter, int32_t filmCurve, int32_t colorMode,
                           int32_t closedLoop, int32_t temperature, double iso, int32_t workingSpace);
    // Colour mode 0, film curve 2, then SetCameraType.
    CCameraPixelCorrection(int32_t sensorType, int32_t irFilter);
    CCameraPixelCorrection(const CCameraPixelCorrection&) = delete;
    CCameraPixelCorrection& operator=(const CCameraPixelCorrection&) = delete;
    ~CCameraPixelCorrection() override;

    void CorrectLine(const uint16_t* source, uint16_t* destination, uint32_t width) override;
    // The gain step of CorrectLine alone: gains and highlight neutralisation, 16-bit values before
    // the colour correction and the shift.
    void ScaleLine(const uint16_t* source, uint16_t* destination, uint32_t width) const;

    // Rebuilds the colour correction (film curve 2 at first, then the stored mode and curve,
    // 5000 K, ISO 1) for another sensor; the same sensor and filter change nothing unless the
    // debug key "closedloopmode" is set.
    void SetCameraType(int32_t sensorType, int32_t irFilter);
    // Gains of a white at the temperature and tint; normalised to a largest gain of 1 on request.
    // Ignored for temperature 0.
    void SetColorTemperature(int32_t temperature, bool normalize, double tint);
    void SetColorMode(int32_t mode);
    void SetFilmCurve(int32_t kind);
    // The gains as given; the colour correction takes their temperature.
    void SetGains(double red, double green, double blue);
    // Takes ownership; null leaves no colour step.
    void SetColorCorrection(std::unique_ptr<CRawColorCorrection> correction);
    void SetExposureGain(double gain) { fExposureGain = gain; }

    CRawColorCorrection* GetColorCorrection() const { return fColorCorrection.get(); }
    CColorTempConversion* GetTempConversion() const { return fTempConversion.get(); }
    const Matrix3x1& GetGains() const { return fGains; }

    // Neutralisation starts above this green level and is complete 3000 levels higher.
    static constexpr int32_t kNeutralStart = 62000;
    static constexpr int32_t kNeutralRamp = 3000;

    std::unique_ptr<CRawColorCorrection> fColorCorrection;
    Matrix3x1 fGains{1, 1, 1};
    std::unique_ptr<CColorTempConversion> fTempConversion;
    double fExposureGain = 1.0;
    int32_t fCCDType = -1;
    int32_t fIRFilter = -1;
    int32_t fColorMode = 0;
    bool fNeutralizeHighlights = true;
    // Applied only while the colour correction has an active tone curve.
    double fGradationGain = 1.0;
    // The ISO gain, or the gain spread when highlights are recovered first.
    double fPreviewGain = 1.0;
    int32_t fFilmCurve = 2;

private:
    void LoadConversionMatrix(int32_t sensorType, int32_t irFilter);
};
