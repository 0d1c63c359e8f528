#include "UX12_ImageData.h"

void CX12_ImageData::GetImageRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const
{
    left = fLeft;
    top = fTop;
    right = fRight;
    bottom = fBottom;
}

void CX12_ImageData::SetGeometry(int32_t width, int32_t height, int32_t left, int32_t top, int32_t right,
                                 int32_t bottom)
{
    fWidth = uint16_t(width);
    fHeight = uint16_t(height);
    fLeft = uint16_t(left);
    fTop = uint16_t(top);
    fRight = uint16_t(right);
    fBottom = uint16_t(bottom);
}

void CX12_ImageData::SetPreview(uint8_t kind, const std::vector<uint8_t>& pixels)
{
    fPreviewKind = kind;
    fPreview = pixels;
}
