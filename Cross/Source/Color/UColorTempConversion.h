#pragma once
// White balance as the user sees it: a colour temperature in kelvin and a tint, converted from
// the three channel gains through the camera's colour matrix, on Robertson's isotemperature
// lines of the CIE 1960 UCS diagram. The tint slider runs from -150 to 150 and the temperature
// slider from position 0 (2000 K) to 156 (50000 K). A camera's converter takes the flash matrix
// and neutral vector of its colour table.
#include "UMatrix3x3.h"

#include <cstdint>

class CColorTempConversion {
public:
    // Both matrices are the identity.
    CColorTempConversion() = default;
    // The flash matrix with its neutral vector folded in, from the camera's colour table.
    CColorTempConversion(int32_t sensorType, int32_t irFilter);
    explicit CColorTempConversion(const Matrix3x3& cameraToXYZ);
    virtual ~CColorTempConversion();

    void SetMatrix(const Matrix3x3& cameraToXYZ);
    // The temperature and tint of the gains; when `roundToSlider`, both rounded to slider steps.
    void GainsToTemperature(int32_t& temperature, double& tint, bool roundToSlider, double gainR, double gainG,
                            double gainB) const;
    // The gains (R, G, B) of a white lit at the temperature and tint, the largest channel
    // response gaining 1; (1, 1, 1) for a temperature of 0 or below.
    Matrix3x1 TemperatureToGains(int32_t temperature, double tint) const;

private:
    Matrix3x3 fCameraToXYZ;
    Matrix3x3 fXYZToCamera;
};

// The conversions with the colour table of a sensor type and IR filter.
void GainsToTemperatureForCamera(int32_t sensorType, int32_t irFilter, const Matrix3x1& gains, int32_t& temperature,
                                 double& tint, bool roundToSlider);
Matrix3x1 TemperatureToGainsForCamera(int32_t sensorType, int32_t irFilter, int32_t temperature, double tint);
// The conversion with a camera matrix of the caller's own.
Matrix3x1 TemperatureToGainsWithMatrix(const Matrix3x3& cameraToXYZ, int32_t temperature, double tint);
// The temperature and tint slider value of preset 0 to 5 (daylight, cloudy, shade, tungsten,
// fluorescent, flash); false, writing nothing, for any other index.
bool GetWhiteBalancePreset(uint16_t index, int32_t& temperature, int32_t& tintSliderValue);
// tint x -3000, within -150 .. 150, rounded half away from zero.
int32_t TintToSliderValue(double tint);
// value x -1/3000; exactly 0 for 0.
double TintFromSliderValue(int32_t value);
int32_t TemperatureToSliderPosition(int32_t temperature);
int32_t SliderPositionToTemperature(int32_t position);
