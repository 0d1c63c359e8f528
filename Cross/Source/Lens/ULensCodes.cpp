/*
 * Converts logarithmic lens and aperture codes to millimetres and f-numbers, and unpacks the
 * fields of the camera settings block. The focal-length getters remove the converter offset before
 * converting, and the adapter getters rebuild signed numbers from split nibbles through Signed12.
 */
#include "ULensCodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

int32_t LensCodeToFocalLength(int32_t codeDifference)
{
    const int32_t code = std::clamp(codeDifference, -255, 255);
    const double x = 9.375 * std::pow(2.0, (code - 1) / 24.0);
    // Code 80 gives about 91.8 mm, which the step of 5 rounds to 90; code 49 gives 37.5 mm, which
    // the step of 1 rounds to 38.
    const double step = x < 44 ? 1 : x < 200 ? 5 : x < 500 ? 10 : 50;
    return int32_t(std::floor(x / step + 0.5) * step);
}

double ApertureCodeToFNumber(int32_t code)
{
    return std::pow(2.0, code / 24.0);
}

namespace {
// A 12-bit two's-complement number from its high nibble and low byte.
int32_t Signed12(uint32_t highNibble, uint32_t lowByte)
{
    const int32_t value = int32_t((highNibble & 0x0F) << 8 | lowByte);
    // 0x7FF stays 2047, while 0x800 becomes -2048 and 0xFFF becomes -1.
    return value >= 0x800 ? value - 0x1000 : value;
}

constexpr size_t kImprintSize = 34;
constexpr size_t kDescriptorSize = 16;
}   // namespace

CCameraSettingsBlock::CCameraSettingsBlock() : fBytes{} {}

CCameraSettingsBlock::CCameraSettingsBlock(const uint8_t bytes[kSize])
{
    std::memcpy(fBytes, bytes, kSize);
}

bool CCameraSettingsBlock::SetFromImprint(const uint8_t* imprint, size_t length)
{
    // The length is tested before any flag is read, and both flags before any byte is copied, so a
    // rejected imprint never leaves the block half replaced.
    if (!imprint || length < kImprintSize || imprint[0] != 1 || imprint[1 + kDescriptorSize] != 1)
        return false;
    std::memcpy(fBytes, imprint + 1, kDescriptorSize);
    std::memcpy(fBytes + kDescriptorSize, imprint + 2 + kDescriptorSize, kDescriptorSize);
    return true;
}

int32_t CCameraSettingsBlock::GetShortestFocalLength() const
{
    return LensCodeToFocalLength(int32_t(fBytes[17]) - fBytes[19]);
}

int32_t CCameraSettingsBlock::GetLongestFocalLength() const
{
    return LensCodeToFocalLength(int32_t(fBytes[18]) - fBytes[19]);
}

int32_t CCameraSettingsBlock::GetCurrentFocalLength() const
{
    return LensCodeToFocalLength(int32_t(fBytes[13]) - fBytes[19]);
}

int32_t CCameraSettingsBlock::GetAdapterShift() const
{
    return Signed12(fBytes[25] >> 4, fBytes[26]);
}

int32_t CCameraSettingsBlock::GetAdapterTilt() const
{
    // Byte 27 goes in whole because Signed12 masks off the upper nibble, which belongs to the
    // rotation.
    return Signed12(fBytes[27], fBytes[28]);
}

int32_t CCameraSettingsBlock::GetAdapterRotation() const
{
    return Signed12(fBytes[27] >> 4, fBytes[29]);
}
