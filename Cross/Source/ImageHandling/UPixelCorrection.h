#pragma once
// The first step of the line path: a line of width x 3 unsigned 16-bit samples in, one out. The
// base copies; the capture flow's camera pixel correction applies white balance and the raw
// colour correction (and copies while disabled).
#include <cstdint>

class CPixelCorrection {
public:
    CPixelCorrection() = default;
    virtual ~CPixelCorrection() = default;

    virtual void CorrectLine(const uint16_t* source, uint16_t* destination, uint32_t width);
    void SetEnabled(bool on) { fEnabled = on; }
    bool IsEnabled() const { return fEnabled; }

private:
    bool fEnabled = true;
};
