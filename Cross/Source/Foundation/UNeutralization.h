#pragma once
// A named white-balance preset: the three channel gains that neutralise a light source, or the
// colour temperature and tint that stand for them. The user's own presets live in the
// application preferences; six presets for common light sources are built in.
#include "UStreamable.h"

#include <cstdint>
#include <string>

class CNeutralization : public CStreamable {
public:
    // Temperature and tint 0: not derived yet.
    explicit CNeutralization(const char* name = nullptr, bool normalized = false, double red = 1.0,
                             double green = 1.0, double blue = 1.0);
    // Gains 1, 1, 1, normalized.
    CNeutralization(int32_t temperature, int32_t tint, const char* name);

    // "Name", "Gain" (three reals), "Normalized", "Temperature", "Tint"; no "streamableVersion".
    int16_t Encode(CKeyCoder& coder) const override;
    // Reads every key without asking whether it is there: a missing key gives an empty name,
    // false or 0, and missing gains leave the gains as they were.
    int16_t Decode(CKeyCoder& coder) override;

    void SetGains(double red, double green, double blue);
    double GetRedGain() const { return fGains[0]; }
    double GetGreenGain() const { return fGains[1]; }
    double GetBlueGain() const { return fGains[2]; }
    const std::string& GetName() const { return fName; }
    void SetName(const std::string& name) { fName = name; }
    bool IsNormalized() const { return fNormalized; }
    void SetNormalized(bool normalized) { fNormalized = normalized; }
    // Kelvin; 0 means not set.
    int32_t GetTemperature() const { return fTemperature; }
    void SetTemperature(int32_t temperature) { fTemperature = temperature; }
    // The tint slider's value.
    int32_t GetTint() const { return fTint; }
    void SetTint(int32_t tint) { fTint = tint; }

    bool operator==(const CNeutralization& other) const;

private:
    std::string fName;
    double fGains[3] = {1.0, 1.0, 1.0};
    bool fNormalized = false;
    int32_t fTemperature = 0;
    int32_t fTint = 0;
};

// The built-in presets 0 to 5, then at index 6 the closing entry without a name and with gains
// 1, 1, 1. Indexes outside 0 to 6 give the closing entry.
const CNeutralization& GetBuiltInPreset(int32_t index);
// The number of built-in presets before the closing entry: 6.
int32_t CountBuiltInPresets();
