#pragma once
// The record of every adjustment of one image. It owns the image's tone curves and hands itself
// to them as their owner; they read the tone settings through the getters below.
// Stand-in: CImageCorrection holds only the tone fields the curves read; replaced by the ImageCorrection family.
#include "UStreamable.h"

#include <cstdint>

class CImageCorrection : public CStreamable {
public:
    CImageCorrection();
    ~CImageCorrection() override;

    int8_t GetBrightness() const { return fBrightness; }
    void SetBrightness(int8_t value) { fBrightness = value; }
    int8_t GetContrast() const { return fContrast; }
    void SetContrast(int8_t value) { fContrast = value; }
    float GetGamma() const { return fGamma; }
    void SetGamma(float value) { fGamma = value; }
    // Group 0 is the shadow end, 1 the highlight end; channels 1-3 are red, green and blue.
    uint8_t GetDotColor(int32_t group, int32_t channel) const { return fDotColor[group][channel - 1]; }
    void SetDotColor(int32_t group, int32_t channel, uint8_t value) { fDotColor[group][channel - 1] = value; }
    // Index 0 treats input below the shadow level, 1 input above the highlight level.
    int32_t GetEndPoint(int32_t index) const { return fEndPoints[index]; }
    void SetEndPoint(int32_t index, int32_t value) { fEndPoints[index] = value; }
    // Levels are 14-bit; channel 0 is all channels, 1-3 red, green, blue.
    uint16_t GetShadow(int32_t channel) const { return fShadow[channel]; }
    void SetShadow(int32_t channel, uint16_t level) { fShadow[channel] = level; }
    uint16_t GetHighlight(int32_t channel) const { return fHighlight[channel]; }
    void SetHighlight(int32_t channel, uint16_t level) { fHighlight[channel] = level; }
    uint16_t GetThreshold() const { return fThreshold; }
    void SetThreshold(uint16_t value) { fThreshold = value; }
    // 0 RGB 8-bit, 1 RGB 16-bit, 2 gray 8-bit, 3 line art, 4 CMYK, 5 gray 16-bit.
    int32_t GetMode() const { return fMode; }
    void SetMode(int32_t value) { fMode = value; }
    // The histogram levels, the gamma curve and the gray balance are applied.
    bool GetApplyHistogram() const { return fApplyHistogram; }
    void SetApplyHistogram(bool on) { fApplyHistogram = on; }

    void ResetHistogram();

private:
    int8_t fBrightness = 0;
    int8_t fContrast = 0;
    float fGamma = 2.0f;
    uint16_t fShadow[4] = {};
    uint16_t fGray[4] = {};
    uint16_t fHighlight[4] = {};
    uint8_t fDotColor[2][7] = {};
    int32_t fEndPoints[2] = {1, 1};
    uint16_t fThreshold = 128;
    int32_t fMode = 0;
    bool fApplyHistogram = true;
};
