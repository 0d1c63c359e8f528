/*
 * Lays out display pixels as four bytes with a zero first, and builds the SSE line filter, using
 * this object's own image correction when the caller passes none.
 */
#include "UImageDataMacNG.h"

#include "USharpenAndBlur.h"

CImageDataMacNG::~CImageDataMacNG() = default;

uint8_t* CImageDataMacNG::PackPixel(uint8_t* destination, uint8_t red, uint8_t green, uint8_t blue)
{
    destination[0] = 0;
    destination[1] = red;
    destination[2] = green;
    destination[3] = blue;
    return destination + 4;
}

CSharpenAndBlur* CImageDataMacNG::NewSharpenAndBlur(uint32_t width, const CImageCorrection* correction, int32_t ignored,
                                                    double zoom)
{
    return new CSharpenAndBlurSSE(width, correction ? correction : GetImageCorrection(), this, ignored, zoom);
}
