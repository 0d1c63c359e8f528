#include "ColorTableFixture.h"
#include "ExternalProgram.h"
#include "UColorTempConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <unistd.h>
#include <sstream>

// The default converter's matrices are the identity.
TEST(ColorTempConversion, GainsToTemperatureAndTint)
{
    const CColorTempConversion conversion;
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
        conversion.GainsToTemperature(temperature, tint, c.fRound, c.fGains[0], c.fGains[1], c.fGains[2]);
        EXPECT_EQ(temperature, c.fTemperature);
    }
    int32_t temperature = 0;
    double tint = 0;
    conversion.GainsToTemperature(temperature, tint, false, 1, 1, 1);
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

TEST(ColorTempConversion, WhiteBalancePresets)
{
    const struct { int32_t fTemperature, fTint; } presets[] = {
        {5500, 10}, {6500, 10}, {7500, 10}, {2850, 0}, {3800, 21}, {5500, 0},
    };
    for (uint16_t i = 0; i < 6; ++i) {
        int32_t temperature = 0, tint = -1;
        EXPECT_TRUE(GetWhiteBalancePreset(i, temperature, tint));
        EXPECT_EQ(temperature, presets[i].fTemperature) << i;
        EXPECT_EQ(tint, presets[i].fTint) << i;
    }
    int32_t temperature = 1234, tint = 56;
    EXPECT_FALSE(GetWhiteBalancePreset(6, temperature, tint));
    EXPECT_EQ(temperature, 1234);
    EXPECT_EQ(tint, 56);
}

// A camera's conversion takes its table's flash matrix and vector: temperatures survive the
// way to gains and back, and a table of identity data behaves as the identity.
TEST(ColorTempConversion, WithTheCamerasTable)
{
    CColorTableFixture fixture;
    fixture.UseShippedTables();
    for (const int32_t sensor : {4, 11, 15}) {
        const int32_t filter = sensor == 15 ? 5 : 4;
        for (int32_t t = 2000; t <= 12000; t += 25) {
            const Matrix3x1 gains = TemperatureToGainsForCamera(sensor, filter, t, 0);
            EXPECT_EQ(std::min({gains[0], gains[1], gains[2]}), 1.0);
            int32_t temperature = 0;
            double tint = 1;
            GainsToTemperatureForCamera(sensor, filter, gains, temperature, tint, false);
            ASSERT_EQ(temperature, t) << "sensor " << sensor;
            EXPECT_NEAR(tint, 0, 2e-4) << t;
        }
    }
    Matrix3x3 xyzToCamera;
    GetColorMatrix(xyzToCamera, 11, 4, 0, false);
    const Matrix3x1 withMatrix = TemperatureToGainsWithMatrix(xyzToCamera.Inverse(), 4000, 0.01);
    const Matrix3x1 forCamera = TemperatureToGainsForCamera(11, 4, 4000, 0.01);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(withMatrix[k], forCamera[k], 1e-12);

    const std::string folder = fixture.UseOwnTables();
    CRawColorParams::DestroyInstance();
    CXMLLut identity;
    identity.SetFilePath(folder + "/LUTTableMorvane.xml");
    ASSERT_EQ(identity.Save(), 0);
    int32_t temperature = 0;
    double tint = 0;
    GainsToTemperatureForCamera(4, 1, Matrix3x1(1, 1, 1), temperature, tint, false);
    EXPECT_EQ(temperature, 5454);
}

TEST(ColorTempConversion, GainsStayFinite)
{
    // A camera whose blue channel sees nothing in a warm light.
    const Matrix3x3 xyzToCamera(1, 0, 0, 0, 1, 0, -0.3, 0, 1);
    const Matrix3x3 cameraToXYZ = xyzToCamera.Inverse();
    const Matrix3x1 gains = TemperatureToGainsWithMatrix(cameraToXYZ, 2000, 0);
    const Matrix3x1 response = xyzToCamera * Matrix3x1(0.5269, 0.4133, 0.0598);
    ASSERT_LT(response[2], 0.001);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(std::isfinite(gains[k]) && gains[k] >= 1) << k;

    const CColorTempConversion conversion;
    for (int32_t t : {0, -100}) {
        const Matrix3x1 neutral = conversion.TemperatureToGains(t, 0);
        EXPECT_EQ(neutral[0] + neutral[1] + neutral[2], 3.0) << t;
    }
}

// An independent reckoning of Robertson's method with the published table (u = 0.24792 at
// 325 mired), on the chromaticities of the identity converter.
TEST(ColorTempConversion, AgreesWithPublishedMethod)
{
    if (std::system("/usr/bin/python3 -c 'import math' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not available";
    const char* script = R"(
import math, sys
T = [(0,.18006,.26352,-.24341),(10,.18066,.26589,-.25479),(20,.18133,.26846,-.26876),(30,.18208,.27119,-.28539),
(40,.18293,.27407,-.30470),(50,.18388,.27709,-.32675),(60,.18494,.28021,-.35156),(70,.18611,.28342,-.37915),
(80,.18740,.28668,-.40955),(90,.18880,.28997,-.44278),(100,.19032,.29326,-.47888),(125,.19462,.30141,-.58204),
(150,.19962,.30921,-.70471),(175,.20525,.31647,-.84901),(200,.21142,.32312,-1.0182),(225,.21807,.32909,-1.2168),
(250,.22511,.33439,-1.4512),(275,.23247,.33904,-1.7298),(300,.24010,.34308,-2.0637),(325,.24792,.34655,-2.4681),
(350,.25591,.34951,-2.9641),(375,.26400,.35200,-3.5814),(400,.27218,.35407,-4.3633),(425,.28039,.35577,-5.3762),
(450,.28863,.35714,-6.7262),(475,.29685,.35823,-8.5955),(500,.30505,.35907,-11.324),(525,.31320,.35968,-15.628),
(550,.32129,.36011,-23.325),(575,.32931,.36038,-40.770),(600,.33724,.36051,-116.45)]
for line in sys.stdin:
    X, Y, Z = map(float, line.split())
    u, v = 4 * X / (X + 15 * Y + 3 * Z), 6 * Y / (X + 15 * Y + 3 * Z)
    dp = None
    for i, (r, ui, vi, t) in enumerate(T):
        d = ((v - vi) - t * (u - ui)) / math.sqrt(1 + t * t)
        if i > 0 and d <= 0:
            r0 = T[i - 1][0]
            print(round(1e6 / (r0 + (r - r0) * dp / (dp - d))))
            break
        dp = d
)";
    const CColorTempConversion conversion;
    std::ostringstream input;
    input.precision(17);
    std::vector<int32_t> ours;
    for (int32_t t = 2200; t <= 12000; t += 200) {
        // The white of the temperature as the identity converter sees it, by way of its gains.
        const Matrix3x1 gains = conversion.TemperatureToGains(t, 0.002);
        const double m = std::min({gains[0], gains[1], gains[2]});
        input << m / gains[0] << ' ' << m / gains[1] << ' ' << m / gains[2] << '\n';
        int32_t temperature = 0;
        double tint = 0;
        conversion.GainsToTemperature(temperature, tint, false, gains[0], gains[1], gains[2]);
        ours.push_back(temperature);
    }
    char path[] = "/tmp/zr-robertson-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream file(path);
        file << input.str();
    }
    const sCommandResult result =
        RunCommand(std::string("/usr/bin/python3 -c '") + script + "' < " + path);
    std::remove(path);
    std::istringstream theirs(result.fOutput);
    for (size_t i = 0; i < ours.size(); ++i) {
        int32_t reference = 0;
        ASSERT_TRUE(theirs >> reference) << result.fOutput;
        // Only the lines either side of 325 mired (about 3077 K) differ.
        const double tolerance = std::abs(1e6 / reference - 325) < 25 ? 0.01 : 0.0002;
        EXPECT_NEAR(ours[i], reference, reference * tolerance) << reference;
    }
}
