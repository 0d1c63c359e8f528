#pragma once
// White balance as the user sees it: a colour temperature in kelvin and a tint, converted from
// the three channel gains through the camera's colour matrix, on Robertson's isotemperature
// lines of the CIE 1960 UCS diagram. The tint slider runs from -150 to 150 and the temperature
// slider from position 0 (2000 K) to 156 (50000 K).
// Stand-in: every camera's colour matrix is the identity; replaced by the ColorTempConversion family.
#include "UMatrix3x3.h"

#include <cstdint>

class CColorTempConversion {
public:
    // Both matrices are the identity.
    CColorTempConversion() = default;
    virtual ~CColorTempConversion();

    void SetMatrix(const Matrix3x3& cameraToXYZ);
    // The temperature and tint of the gains; when `roundToSlider`, both rounded to slider steps.
    void GainsToTemperature(int32_t& temperature, double& tint, bool roundToSlider, double gainR, double gainG,
                            double gainB) const;

private:
    Matrix3x3 fCameraToXYZ;
    Matrix3x3 fXYZToCamera;
};

// The conversion for a camera back and sensor kind. The cameras' own colour matrices are not
// part of the engine yet, so the identity stands in for every camera.
void GainsToTemperatureForCamera(int32_t backType, int32_t ccdType, const Matrix3x1& gains, int32_t& temperature,
                                 double& tint, bool roundToSlider);
// tint x -3000, within -150 .. 150, rounded half away from zero.
int32_t TintToSliderValue(double tint);
// value x -1/3000; exactly 0 for 0.
double TintFromSliderValue(int32_t value);
int32_t TemperatureToSliderPosition(int32_t temperature);
int32_t SliderPositionToTemperature(int32_t position);
