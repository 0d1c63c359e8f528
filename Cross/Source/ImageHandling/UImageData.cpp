#include "UImageData.h"

#include "UPixelCorrection.h"
#include "USharpenAndBlur.h"

#include <cstring>

void CPixelCorrection::CorrectLine(const uint16_t* source, uint16_t* destination, uint32_t width)
{
    if (destination != source)
        std::memmove(destination, source, size_t(width) * 3 * sizeof(uint16_t));
}

void CImageData::CorrectPixels(const uint16_t* source, uint16_t* destination, uint32_t width)
{
    if (fPixelCorrection)
        fPixelCorrection->CorrectLine(source, destination, width);
    else if (destination != source)
        std::memmove(destination, source, size_t(width) * 3 * sizeof(uint16_t));
}

CSharpenAndBlur* CImageData::NewSharpenAndBlur(uint32_t width, const CImageCorrection* correction, double zoom)
{
    return new CSharpenAndBlurSSE(width, correction, this, 0, zoom);
}
