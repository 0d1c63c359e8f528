#pragma once
// A simulation setting of the camera: the size its raw buffer is laid out at, in place of the
// sensor's, while simulated backs that take pictures of a small test size are attached. With it
// on, laying the raw buffer out for a sensor type gives a buffer of exactly that size without
// borders (the pictures' raw size, overscan and dark rows included), as a capture of such a back
// needs it: its multi-shot merge covers the buffer's active area. Everything else of the sensor
// type (the type recorded, the live-video geometry) is as without it. Off (0 x 0) by default;
// nothing in the application sets it.
#include <cstdint>

// 0 x 0 turns it off; a width or height of 0 or below counts as off.
void SetCameraTestSensorSize(int32_t width, int32_t height);
// False while off; else true with the size.
bool CameraTestSensorSize(int32_t& width, int32_t& height);
