#include "UColorTempConversion.h"

#include "UDebugManager.h"
#include "UXMLLut.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {
// Reciprocal temperature (mired), u, v and slope t of the isotemperature lines.
struct sIsotemperatureLine {
    double fMired, fU, fV, fSlope;
};
constexpr sIsotemperatureLine kIsotemperatureLines[31] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},  {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},  {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},  {80, 0.18740, 0.28668, -0.40955},
    {90, 0.18880, 0.28997, -0.44278},  {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901}, {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},  {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24702, 0.34655, -2.4681},  {350, 0.25591, 0.34951, -2.9641},
    {375, 0.26400, 0.35200, -3.5814},  {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},  {500, 0.30505, 0.35907, -11.324},
    {525, 0.31320, 0.35968, -15.628},  {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};
constexpr int32_t kLastLine = 30;

// Segments of the temperature slider: start and step in kelvin, closed by 50000 K.
struct sSliderSegment {
    int32_t fStart, fStep;
};
constexpr sSliderSegment kTemperatureSliderSegments[] = {{2000, 50}, {8000, 100}, {10000, 1000}, {20000, 5000}};
constexpr int32_t kSliderEnd = 50000;

struct sWhiteBalancePreset {
    const char* fName;
    int32_t fTemperature;
    int32_t fTintSliderValue;
};
constexpr sWhiteBalancePreset kWhiteBalancePresets[] = {
    {"Daylight", 5500, 10}, {"Cloudy", 6500, 10},      {"Shade", 7500, 10},
    {"Tungsten", 2850, 0},  {"Fluorescent", 3800, 21}, {"Flash", 5500, 0},
};

// The smallest response a channel is taken to have when gains are formed, so that gains stay
// finite.
constexpr double kMinimumResponse = 0.001;

int32_t NextStart(size_t segment)
{
    return segment + 1 < std::size(kTemperatureSliderSegments) ? kTemperatureSliderSegments[segment + 1].fStart
                                                               : kSliderEnd;
}

void Direction(int32_t line, double& du, double& dv)
{
    const double length = std::sqrt(1 + kIsotemperatureLines[line].fSlope * kIsotemperatureLines[line].fSlope);
    du = 1 / length;
    dv = kIsotemperatureLines[line].fSlope / length;
}
}   // namespace

CColorTempConversion::CColorTempConversion(int32_t sensorType, int32_t irFilter)
{
    Matrix3x3 xyzToCamera;
    GetColorMatrix(xyzToCamera, sensorType, irFilter, 0, false);
    SetMatrix(xyzToCamera.Inverse());
}

CColorTempConversion::CColorTempConversion(const Matrix3x3& cameraToXYZ)
{
    SetMatrix(cameraToXYZ);
}

CColorTempConversion::~CColorTempConversion() = default;

void CColorTempConversion::SetMatrix(const Matrix3x3& cameraToXYZ)
{
    fCameraToXYZ = cameraToXYZ;
    fXYZToCamera = cameraToXYZ.Inverse();
}

void CColorTempConversion::GainsToTemperature(int32_t& temperature, double& tint, bool roundToSlider, double gainR,
                                              double gainG, double gainB) const
{
    const double m = std::min({gainR, gainG, gainB});
    const Matrix3x1 xyz = fCameraToXYZ * Matrix3x1(m / gainR, m / gainG, m / gainB);
    const double sum = xyz[0] + xyz[1] + xyz[2];
    const double x = xyz[0] / sum, y = xyz[1] / sum;
    const double u = 2 * x / (6 * y - x + 1.5), v = 3 * y / (6 * y - x + 1.5);

    auto distance = [&](int32_t j) {
        const sIsotemperatureLine& line = kIsotemperatureLines[j];
        return ((v - line.fV) - line.fSlope * (u - line.fU)) / std::sqrt(1 + line.fSlope * line.fSlope);
    };
    int32_t j = 1;
    double dj = distance(1);
    while (dj > 0 && j < kLastLine)
        dj = distance(++j);

    double e = 1;
    if (j == 1) {
        temperature = 50000;
    } else {
        const double below = std::min(dj, 0.0);
        e = -below / (distance(j - 1) - below);
        const double mired = (1 - e) * kIsotemperatureLines[j].fMired + e * kIsotemperatureLines[j - 1].fMired;
        temperature = int32_t(std::lround(1000000.0 / mired));
    }
    const double pu = (1 - e) * kIsotemperatureLines[j].fU + e * kIsotemperatureLines[j - 1].fU;
    const double pv = (1 - e) * kIsotemperatureLines[j].fV + e * kIsotemperatureLines[j - 1].fV;
    double du, dv;
    Direction(j, du, dv);
    if (j > 1) {
        // The direction's weights are the reverse of the point's.
        double du0, dv0;
        Direction(j - 1, du0, dv0);
        du = (1 - e) * du0 + e * du;
        dv = (1 - e) * dv0 + e * dv;
        const double length = std::hypot(du, dv);
        du /= length;
        dv /= length;
    }
    tint = du * (u - pu) + dv * (v - pv);

    if (roundToSlider) {
        temperature = SliderPositionToTemperature(TemperatureToSliderPosition(temperature));
        tint = TintFromSliderValue(TintToSliderValue(tint));
    }
}

Matrix3x1 CColorTempConversion::TemperatureToGains(int32_t temperature, double tint) const
{
    if (temperature <= 0) {
        DebugMessage("No gains for a colour temperature of %d K; neutral gains used", temperature);
        return Matrix3x1(1, 1, 1);
    }
    const double mired = 1000000.0 / temperature;
    int32_t j = 1;
    while (j < kLastLine && !(kIsotemperatureLines[j].fMired > mired))
        ++j;
    const sIsotemperatureLine& line = kIsotemperatureLines[j];
    const sIsotemperatureLine& previous = kIsotemperatureLines[j - 1];
    // Beyond 600 mired b turns negative and the last two lines are extrapolated.
    const double b = (line.fMired - mired) / (line.fMired - previous.fMired);
    double du0, dv0, du1, dv1;
    Direction(j - 1, du0, dv0);
    Direction(j, du1, dv1);
    double du = b * du0 + (1 - b) * du1, dv = b * dv0 + (1 - b) * dv1;
    const double length = std::hypot(du, dv);
    du /= length;
    dv /= length;
    const double u = b * previous.fU + (1 - b) * line.fU + tint * du;
    const double v = b * previous.fV + (1 - b) * line.fV + tint * dv;

    const double d = u - 4 * v + 2;
    const double x = 1.5 * u / d, y = v / d;
    const Matrix3x1 response = fXYZToCamera * Matrix3x1(x, y, 1 - x - y);
    const double largest = std::max({response[0], response[1], response[2]});
    Matrix3x1 gains;
    for (int32_t k = 0; k < 3; ++k)
        gains[k] = largest / std::max(response[k], kMinimumResponse);
    return gains;
}

void GainsToTemperatureForCamera(int32_t sensorType, int32_t irFilter, const Matrix3x1& gains, int32_t& temperature,
                                 double& tint, bool roundToSlider)
{
    const CColorTempConversion conversion(sensorType, irFilter);
    conversion.GainsToTemperature(temperature, tint, roundToSlider, gains[0], gains[1], gains[2]);
}

Matrix3x1 TemperatureToGainsForCamera(int32_t sensorType, int32_t irFilter, int32_t temperature, double tint)
{
    return CColorTempConversion(sensorType, irFilter).TemperatureToGains(temperature, tint);
}

Matrix3x1 TemperatureToGainsWithMatrix(const Matrix3x3& cameraToXYZ, int32_t temperature, double tint)
{
    return CColorTempConversion(cameraToXYZ).TemperatureToGains(temperature, tint);
}

bool GetWhiteBalancePreset(uint16_t index, int32_t& temperature, int32_t& tintSliderValue)
{
    if (index >= std::size(kWhiteBalancePresets))
        return false;
    temperature = kWhiteBalancePresets[index].fTemperature;
    tintSliderValue = kWhiteBalancePresets[index].fTintSliderValue;
    return true;
}

int32_t TintToSliderValue(double tint)
{
    return int32_t(std::lround(std::clamp(tint * -3000.0, -150.0, 150.0)));
}

double TintFromSliderValue(int32_t value)
{
    return value == 0 ? 0.0 : value * (-1.0 / 3000.0);
}

int32_t TemperatureToSliderPosition(int32_t temperature)
{
    int32_t position = 0;
    for (size_t segment = 0; segment < std::size(kTemperatureSliderSegments); ++segment) {
        const sSliderSegment& s = kTemperatureSliderSegments[segment];
        if (s.fStart >= temperature)
            break;
        const float steps = float(std::min(temperature, NextStart(segment)) - s.fStart) / float(s.fStep);
        position += int32_t(std::lround(steps));
    }
    return position;
}

int32_t SliderPositionToTemperature(int32_t position)
{
    if (position <= 0)
        return kTemperatureSliderSegments[0].fStart;
    for (size_t segment = 0; segment < std::size(kTemperatureSliderSegments); ++segment) {
        const sSliderSegment& s = kTemperatureSliderSegments[segment];
        const int32_t count = (NextStart(segment) - s.fStart) / s.fStep;
        if (position <= count)
            return s.fStart + s.fStep * position;
        position -= count;
    }
    return kSliderEnd;
}
