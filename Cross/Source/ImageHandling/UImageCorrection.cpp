#include "UImageCorrection.h"

CImageCorrection::CImageCorrection()
{
    ResetHistogram();
}

CImageCorrection::~CImageCorrection() = default;

void CImageCorrection::ResetHistogram()
{
    fApplyHistogram = true;
    for (int32_t channel = 0; channel < 4; ++channel) {
        fShadow[channel] = 0;
        fGray[channel] = 128;
        fHighlight[channel] = 16383;
    }
    for (uint8_t& value : fDotColor[0])
        value = 0;
    for (uint8_t& value : fDotColor[1])
        value = 255;
    fGamma = 2.0f;
}
