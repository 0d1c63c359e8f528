#pragma once
// A simulation setting of the camera: the size its raw buffer is laid out at, in place of the
// sensor's, while simulated backs that take pictures of a small test size are attached. With it
// on, laying the raw buffer out for a sensor type gives a buffer of exactly that size (the
// pictures' raw size, overscan and dark rows included), as a capture of such a back needs it.
// Its active area is the picture's, at the buffer's origin where a read leaves the picture, when
// a picture size is given, else the whole buffer: the multi-shot merge covers the active area,
// and a shot shifted by a row reads the row past the picture's edge, which beyond the picture
// holds dark rows, not light. A multi-shot exposure read plainly (without the back's calibration)
// has its picture moved to the buffer's origin, past the dark rows the back sends ahead of it,
// as a corrected read leaves it. Everything else of the sensor type (the type recorded, the
// live-video geometry) is as without it. Off (0 x 0) by default; nothing in the application sets
// it.
#include <cstdint>

// 0 x 0 turns it off; a width or height of 0 or below counts as off. A picture size of 0 or
// below, or larger than the buffer along an axis, gives the whole buffer along it.
void SetCameraTestSensorSize(int32_t width, int32_t height, int32_t pictureWidth = 0, int32_t pictureHeight = 0);
// False while off; else true with the size.
bool CameraTestSensorSize(int32_t& width, int32_t& height);
// False while off; else true with the active area's size (the picture's or the buffer's).
bool CameraTestPictureSize(int32_t& width, int32_t& height);
