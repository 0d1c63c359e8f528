#pragma once
// The capture flow's per-line pixel correction of live captures: white-balance gains from a
// colour temperature and tint, an exposure factor, the raw colour correction's mode and film
// curve, then 14-bit working RGB.
// Stand-in: keeps the temperature, tint, normalisation, exposure gain, colour mode and film curve it is given and copies lines; replaced by the CameraPixelCorrection family.
#include "UPixelCorrection.h"

#include <cstdint>

class CCameraPixelCorrection : public CPixelCorrection {
public:
    CCameraPixelCorrection() = default;

    // Ignored for temperature 0.
    void SetColorTemperature(int32_t temperature, bool normalize, double tint);
    void SetExposureGain(double gain) { fExposureGain = gain; }
    void SetColorMode(int32_t mode) { fColorMode = mode; }
    void SetFilmCurve(int32_t kind) { fFilmCurve = kind; }

    int32_t GetColorTemperature() const { return fColorTemperature; }
    double GetTint() const { return fTint; }
    bool GetNormalize() const { return fNormalize; }
    double GetExposureGain() const { return fExposureGain; }
    int32_t GetColorMode() const { return fColorMode; }
    int32_t GetFilmCurve() const { return fFilmCurve; }

private:
    int32_t fColorTemperature = 5000;
    double fTint = 0;
    bool fNormalize = false;
    double fExposureGain = 1.0;
    int32_t fColorMode = 0;
    int32_t fFilmCurve = 2;
};
