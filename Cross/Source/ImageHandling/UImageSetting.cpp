#include "UImageSetting.h"

#include "UKeyCoder.h"

CImageSetting::CImageSetting() = default;

CImageSetting::~CImageSetting() = default;

CHistoryEntry::CHistoryEntry() = default;

CHistoryEntry::~CHistoryEntry() = default;

int16_t CRGBPixel::Encode(CKeyCoder& coder) const
{
    coder.PutInt("R", fR);
    coder.PutInt("G", fG);
    coder.PutInt("B", fB);
    return 0;
}

int16_t CRGBPixel::Decode(CKeyCoder& coder)
{
    fR = uint16_t(coder.GetInt("R"));
    fG = uint16_t(coder.GetInt("G"));
    fB = uint16_t(coder.GetInt("B"));
    return 0;
}
