#pragma once
// Lens codes, aperture codes and the 32-byte camera settings block of a capture, through which
// the lens tables, the diffusion table and the lens information describe a lens.
//
// A lens code is a logarithmic focal-length byte: 9.375 mm x 2^((code - 1) / 24), 24 steps per
// doubling. An aperture code is the aperture in twelfths of a stop: f-number = 2^(code / 24);
// 36 is f/2.8, 48 f/4, and tables use 255 for "beyond the previous entry".
#include <cstddef>
#include <cstdint>

// The focal length of a lens code in whole millimetres. Callers pass the difference of the code
// byte and the converter offset byte, so the argument is taken within -255..255. The exact value
// is rounded to 1 mm below 44 mm, to 5 mm below 200, to 10 mm below 500 and to 50 mm above.
int32_t LensCodeToFocalLength(int32_t codeDifference);

// The f-number of an aperture code.
double ApertureCodeToFNumber(int32_t code);

// The camera settings block: the camera body's description of the exposure and the lens, as a
// capture carries it. Only the bytes the lens code reads are named here.
class CCameraSettingsBlock {
public:
    static constexpr size_t kSize = 32;

    CCameraSettingsBlock();
    explicit CCameraSettingsBlock(const uint8_t bytes[kSize]);

    // The 34-byte lens imprint holds the block as two 16-byte descriptors, each after a flag
    // byte that is 1 when the descriptor is valid: flags at 0 and 17, descriptors at 1 to 16 and
    // 18 to 33. False, leaving the block as it was, when the imprint is shorter or a flag is not 1.
    bool SetFromImprint(const uint8_t* imprint, size_t length);

    const uint8_t* GetBytes() const { return fBytes; }
    uint8_t GetByte(size_t index) const { return index < kSize ? fBytes[index] : 0; }

    uint8_t GetApertureCode() const { return fBytes[7]; }
    uint8_t GetCurrentLensCode() const { return fBytes[13]; }
    uint8_t GetFlags() const { return fBytes[16]; }
    bool HasTiltShiftAdapter() const { return (fBytes[16] & 0x20) != 0; }
    bool IsDigitalLineLens() const { return (fBytes[16] & 0x40) != 0; }
    uint8_t GetShortestLensCode() const { return fBytes[17]; }
    uint8_t GetLongestLensCode() const { return fBytes[18]; }
    // Lens-code steps that a converter or adapter in front of the lens adds: 0 none, 15 the
    // tilt/shift adapter (about x1.54), 18 a converter (about x1.68).
    uint8_t GetConverterOffset() const { return fBytes[19]; }
    // Extension tubes in mm: 0 or a multiple of 13 up to 91.
    uint8_t GetTubeLength() const { return fBytes[20]; }
    // 0 at infinity, rising towards the closest distance (0 to 14).
    uint8_t GetFocusPosition() const { return fBytes[21]; }
    // 1 and 2 the versions of an autofocus lens; 80, 81, 100, 101 manual-lens families.
    uint8_t GetLensKind() const { return fBytes[22]; }
    // A manual lens does not report itself.
    bool IsManualLens() const { return (fBytes[23] & 0x01) != 0; }

    // Focal lengths in mm of the lens itself, the converter offset taken off each code.
    int32_t GetShortestFocalLength() const;
    int32_t GetLongestFocalLength() const;
    int32_t GetCurrentFocalLength() const;

    // The adapter fields are 12-bit two's-complement numbers, so each turns either way:
    // shift in 0.01 mm (bits 8-11 the high nibble of byte 25, bits 0-7 byte 26), tilt in
    // 0.01 degree (low nibble of byte 27, byte 28), rotation in 0.05 degree (high nibble of
    // byte 27, byte 29).
    int32_t GetAdapterShift() const;
    int32_t GetAdapterTilt() const;
    int32_t GetAdapterRotation() const;

private:
    uint8_t fBytes[kSize];
};
