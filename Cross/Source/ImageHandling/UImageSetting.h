#pragma once
// Image settings: a named, dated set of adjustments, the unit that raw files, presets and the
// adjustment history store. A history entry is a setting that also records the adjustment
// action it stands for. Jobs own settings and delete them through the virtual destructor.
// Beside them, the persistent 16-bit RGB value.
// Stand-in: CImageSetting, CHistoryEntry hold no settings; replaced by the ImageSetting family.
#include "UStreamable.h"

#include <cstdint>

class CImageSetting : public CStreamable {
public:
    CImageSetting();
    ~CImageSetting() override;
};

class CHistoryEntry : public CImageSetting {
public:
    CHistoryEntry();
    ~CHistoryEntry() override;
};

// A 16-bit RGB value, keyed "R", "G", "B" without "streamableVersion"; its stream form is the
// version byte alone.
class CRGBPixel : public CStreamable {
public:
    CRGBPixel() = default;
    CRGBPixel(uint16_t red, uint16_t green, uint16_t blue) : fR(red), fG(green), fB(blue) {}

    int16_t Encode(CKeyCoder& coder) const override;
    // Keeps the low 16 bits of each stored integer; a missing key gives 0.
    int16_t Decode(CKeyCoder& coder) override;

    bool operator==(const CRGBPixel& other) const { return fR == other.fR && fG == other.fG && fB == other.fB; }

    uint16_t fR = 0;
    uint16_t fG = 0;
    uint16_t fB = 0;
};
