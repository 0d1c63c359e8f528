#include "URotateRect.h"

#include "URotateImage.h"

std::unique_ptr<uint16_t[]> RotateRect(const uint16_t* image, int32_t width, int32_t height, int32_t& outWidth,
                                       int32_t& outHeight, double degrees)
{
    return RotateRGBImage(image, width, height, degrees, outWidth, outHeight);
}

void CropToRelativeRect(uint16_t* image, int32_t width, int32_t height, const CTemplateRect<double>& rect,
                        int32_t& outWidth, int32_t& outHeight)
{
    CropRGBImageToRect(image, width, height, rect, outWidth, outHeight);
}
