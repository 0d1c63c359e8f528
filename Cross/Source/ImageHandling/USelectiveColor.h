#pragma once
// The selective colour correction of the line path: hue, saturation and lightness moved near
// chosen source hues, plus the global saturation and vibrance, on 14-bit RGB lines. The
// correction's entries are spread over three tables around the hue circle once per pass, so
// that each pixel costs one conversion to HSL, three look-ups and one conversion back.
#include "UImageCorrection.h"

#include <cstdint>
#include <memory>
#include <vector>

struct sSelectiveColorTable {
    // Entries around the hue circle: entry i stands for the hue i x 360 / 65536 degrees.
    static constexpr int32_t kHueSteps = 65536;

    sSelectiveColorTable();
    sSelectiveColorTable(const sSelectiveColorTable&) = delete;
    sSelectiveColorTable& operator=(const sSelectiveColorTable&) = delete;
    ~sSelectiveColorTable();

    // Neutral tables, saturation 1, vibrance 0 and no entries.
    void Reset();
    // Spreads the entries, in list order, over neutral tables. An entry with a value that is
    // not a number is skipped, and one with source lightness 0 leaves the factors alone.
    void Build();
    // Corrects `width` interleaved 14-bit RGB pixels; `destination` may be `source`.
    void Apply(uint16_t* destination, const uint16_t* source, int32_t width) const;

    std::vector<float> fFactor;      // multiplies the saturation
    std::vector<float> fHue;         // degrees added to the hue
    std::vector<float> fLightness;   // lightness term, in percent of the saturation
    float fVibrance = 0.0f;          // Vibrancy / 100
    float fSaturation = 1.0f;        // (Saturation + 100) / 100
    std::vector<sSelectiveColorEntry> fEntries;
};

// The table a line correction applies for this correction, built; none when ApplyCC is off or
// there is nothing to do (no entries, Saturation and Vibrancy 0).
std::unique_ptr<sSelectiveColorTable> NewSelectiveColorTable(const CImageCorrection& correction);
