#pragma once
// The hub of this platform: display pixels packed 0, R, G, B and the SSE2 line filter.
#include "UImageData.h"

class CImageDataMacNG : public CImageData {
public:
    using CImageData::CImageData;
    ~CImageDataMacNG() override;

    uint8_t* PackPixel(uint8_t* destination, uint8_t red, uint8_t green, uint8_t blue) override;
    void PlatformHook() override {}
    CSharpenAndBlur* NewSharpenAndBlur(uint32_t width, const CImageCorrection* correction, int32_t ignored,
                                       double zoom) override;
};
