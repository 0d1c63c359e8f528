/*
 * Stores white-balance presets as keyed records and holds the fixed table of built-in ones. Encode
 * and Decode share the key constants below, so a preset written by one is read back by the other,
 * field by field. The table ends with an entry whose name is empty: the lookup falls back on that
 * entry, and the count stops at it.
 */
#include "UNeutralization.h"

#include "UKeyCoder.h"

#include <cstddef>

namespace {
constexpr const char* kNameKey = "Name";
constexpr const char* kGainKey = "Gain";
constexpr const char* kNormalizedKey = "Normalized";
constexpr const char* kTemperatureKey = "Temperature";
constexpr const char* kTintKey = "Tint";

const CNeutralization kBuiltInPresets[] = {
    CNeutralization("Flash", true, 1.325, 1.0, 1.3133),
    CNeutralization("Sunshine", true, 1.4858, 1.0, 1.2108),
    CNeutralization("Shadow", true, 1.4981, 1.0, 1.1778),
    CNeutralization("Cloudy", true, 1.4285, 1.0, 1.1428),
    CNeutralization("Fluorescent", true, 1.2442, 1.005, 2.1877),
    CNeutralization("Lamp", true, 1.0, 1.0329, 2.0048),
    CNeutralization("", true, 1.0, 1.0, 1.0),
};
// Includes the closing entry, so it is 7 and the last index is 6.
constexpr int32_t kBuiltInEntries = int32_t(std::size(kBuiltInPresets));
}   // namespace

CNeutralization::CNeutralization(const char* name, bool normalized, double red, double green, double blue)
    : fName(name ? name : ""), fGains{red, green, blue}, fNormalized(normalized)
{
}

CNeutralization::CNeutralization(int32_t temperature, int32_t tint, const char* name)
    : fName(name ? name : ""), fNormalized(true), fTemperature(temperature), fTint(tint)
{
}

int16_t CNeutralization::Encode(CKeyCoder& coder) const
{
    coder.PutString(kNameKey, fName);
    coder.PutDoubleArray(kGainKey, fGains, 3);
    coder.PutBool(kNormalizedKey, fNormalized);
    coder.PutInt(kTemperatureKey, fTemperature);
    coder.PutInt(kTintKey, fTint);
    return 0;
}

int16_t CNeutralization::Decode(CKeyCoder& coder)
{
    fName = coder.GetString(kNameKey);
    // Must match the length of fGains, the array handed over to be filled.
    uint64_t count = 3;
    coder.GetDoubleArray(kGainKey, fGains, count);
    fNormalized = coder.GetBool(kNormalizedKey);
    fTemperature = coder.GetInt(kTemperatureKey);
    fTint = coder.GetInt(kTintKey);
    return 0;
}

void CNeutralization::SetGains(double red, double green, double blue)
{
    fGains[0] = red;
    fGains[1] = green;
    fGains[2] = blue;
}

bool CNeutralization::operator==(const CNeutralization& other) const
{
    // The gains are compared exactly, without a tolerance: a difference in the last bit makes two
    // presets unequal.
    return fName == other.fName && fGains[0] == other.fGains[0] && fGains[1] == other.fGains[1] &&
           fGains[2] == other.fGains[2] && fNormalized == other.fNormalized && fTemperature == other.fTemperature &&
           fTint == other.fTint;
}

const CNeutralization& GetBuiltInPreset(int32_t index)
{
    // Both -1 and 7 become 6, so the reference returned refers to a table entry for every index.
    return kBuiltInPresets[index >= 0 && index < kBuiltInEntries ? index : kBuiltInEntries - 1];
}

int32_t CountBuiltInPresets()
{
    int32_t count = 0;
    // The bound is tested first, so the name is not read beyond the table.
    while (count < kBuiltInEntries && !kBuiltInPresets[count].GetName().empty())
        ++count;
    return count;
}
