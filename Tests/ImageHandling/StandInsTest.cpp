// What the least camera, protocol object, raw buffer and four-output correction answer today.
#include "UCamera.h"
#include "UCameraHW.h"
#include "UDalsaCorrection.h"
#include "UGeometry.h"
#include "URawImageBuffer.h"

#include <gtest/gtest.h>

TEST(StandIns, CameraWithoutDevice)
{
    const CCamera camera;
    ASSERT_NE(camera.GetHW(), nullptr);
    EXPECT_EQ(camera.GetRawBuffer(), nullptr);
    EXPECT_EQ(camera.GetHW()->GetSensorType(), 0);
    EXPECT_EQ(camera.GetHW()->GetSensorRows(), 0);
    EXPECT_EQ(camera.GetHW()->GetConnectionMode(false), 0);
    EXPECT_EQ(camera.GetHW()->GetConnectionMode(true), 0);
    // The camera's protocol object is the plain base driver.
    EXPECT_TRUE(camera.GetHW()->IsBaseDriver());
    EXPECT_EQ(camera.GetHW()->GetCameraBodyType(), 99);
}

TEST(StandIns, RawBufferAndFourOutputCorrection)
{
    const CRawImageBuffer buffer(10, 8);
    EXPECT_EQ(buffer.GetWidth(), 10);
    EXPECT_EQ(buffer.GetHeight(), 8);
    EXPECT_EQ(buffer.GetActiveRect(), CXRect(0, 0, 10, 8));

    const CDalsaCorrection correction;
    double noise[4] = {1, 1, 1, 1};
    EXPECT_FALSE(correction.GetNoise(noise));
    for (double n : noise)
        EXPECT_EQ(n, 0);
}
