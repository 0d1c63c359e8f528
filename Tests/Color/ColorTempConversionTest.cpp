#include "UColorTempConversion.h"

#include <gtest/gtest.h>

TEST(ColorTempConversion, GainsToTemperatureAndTint)
{
    const struct {
        const char* fWhat;
        Matrix3x1 fGains;
        bool fRound;
        int32_t fTemperature;
    } cases[] = {
        {"equal gains: x = y = 1/3", Matrix3x1(1, 1, 1), false, 5454},
        {"blue beyond the 10-mired line", Matrix3x1(10, 10, 1), false, 50000},
        {"red beyond the 600-mired line", Matrix3x1(1, 10, 10), false, 1667},
        {"the same, rounded to the slider", Matrix3x1(1, 10, 10), true, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        int32_t temperature = 0;
        double tint = 0;
        GainsToTemperatureForCamera(4, 1, c.fGains, temperature, tint, c.fRound);
        EXPECT_EQ(temperature, c.fTemperature);
    }
    int32_t temperature = 0;
    double tint = 0;
    GainsToTemperatureForCamera(4, 1, Matrix3x1(1, 1, 1), temperature, tint, false);
    EXPECT_NEAR(tint, 0.0043, 0.0001);
}

TEST(ColorTempConversion, Sliders)
{
    const struct { int32_t fIn, fOut; } temperatures[] = {
        {5523, 5500}, {8149, 8100}, {12499, 12000}, {12500, 13000}, {1000, 2000}, {60000, 50000},
    };
    for (const auto& c : temperatures)
        EXPECT_EQ(SliderPositionToTemperature(TemperatureToSliderPosition(c.fIn)), c.fOut) << c.fIn;
    EXPECT_EQ(TemperatureToSliderPosition(50000), 156);

    const struct { double fTint; int32_t fValue; } tints[] = {{0.06, -150}, {-0.0035, 11}, {0.0, 0}, {-1.0, 150}};
    for (const auto& c : tints)
        EXPECT_EQ(TintToSliderValue(c.fTint), c.fValue) << c.fTint;
    EXPECT_EQ(TintFromSliderValue(0), 0.0);
    EXPECT_DOUBLE_EQ(TintFromSliderValue(-30), 0.01);
}
