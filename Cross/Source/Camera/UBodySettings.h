#pragma once
// The camera body's settings block and the back's exposure codes.
//
// A packed rational is 32 bits: numerator in the high 16, denominator in the low 16; 0 is "no
// value". An aperture code counts 10 per stop from f/1 (20 is f/2, 80 f/16, 255 none); an
// exposure code counts 10 per stop from 1/8000 s (255 none); a step index counts thirds of a
// stop from f/2 (apertures) or from exposure code 30 (exposure times).
//
// The conversions live in their own namespace: the lens tables have an aperture code of their
// own (24 per stop) whose f-number function shares a name with the one here.
#include <cstdint>

// The body settings a capture carries when its body reports them. Kind 1 holds the parsed
// fields; any other kind keeps a 47-byte body as it was read (a block that Parse refused holds
// its parsed fields in that body, see Parse).
struct sBodySettings {
    static constexpr int32_t kShortFormBytes = 18;   // the stored form of kind 1
    static constexpr int32_t kLongFormBytes = 48;    // the stored form of any other kind
    static constexpr int32_t kBodyBytes = 47;

    int32_t kind = 0;
    // Kind 1.
    uint8_t status = 0;
    uint8_t values[6] = {};                 // decoded from packed BCD; the fourth keeps bit 7 as a sign
    uint8_t apertureCode = 0;               // f-number = 2^(code / 24)
    uint8_t flags = 0;                      // bits 0-2 metering, 3-5 program, 6 a flag, 7 orientation
    uint16_t exposureWord = 0;              // bits 0-13: signed exposure value, 12 per stop
    uint8_t valueA = 0;
    uint8_t valueB = 0;
    uint8_t valueC = 0;
    uint16_t wordD = 0;
    // Any other kind.
    uint8_t body[kBodyBytes] = {};

    // Parses a block of at least 16 bytes from a storage image record for the given body type;
    // S[k] is bytes[k ^ swap]. Bodies other than 128 and 135 leave the record at kind 0.
    void Parse(const uint8_t* bytes, int32_t bodyType, int32_t swap);
    // Fills the record from a stored form, which must hold kLongFormBytes readable bytes (the
    // short form's tail is not looked at).
    void Read(const uint8_t* stored);
    // Writes the stored form into `out` (room for kLongFormBytes) and answers its length.
    int32_t Write(uint8_t* out) const;

    // Each answers its default (in brackets) unless the kind is 1.
    uint8_t GetStatusHigh() const;          // status >> 6 (255)
    uint8_t GetStatusMid() const;           // (status >> 4) & 3 (255)
    uint8_t GetMeteringMode() const;        // (0)
    uint8_t GetExposureProgram() const;     // (0)
    uint8_t GetFlag6() const;               // (0)
    uint8_t GetOrientationBit() const;      // (0)
    uint8_t GetValue(bool second) const;    // value B when `second`, else value A (0)
    uint8_t GetValueC() const;              // (0)
    uint16_t GetWordD() const;              // (0)
    // Nearest f-number of the usual series, packed as f x 10 / 10 (0).
    uint32_t GetFNumber() const;
    // Nearest exposure time of the usual series, packed (0); 1/0 and 3/0 for the special values
    // 253 and 254.
    uint32_t GetExposureTime() const;
};

namespace BodyCodes {

double ApertureCodeToValue(int32_t code);
uint32_t ApertureCodeToFNumber(int32_t code);
int32_t FNumberToApertureCode(double fNumber);
int32_t RationalToApertureCode(uint32_t packed);
int32_t ApertureCodeToStep(int32_t code);
int32_t StepToApertureCode(int16_t step);

uint32_t ExposureCodeToMicroseconds(int32_t code);
uint32_t ExposureCodeToTime(int32_t code);
int32_t ExposureTimeToCode(double seconds);
int32_t RationalToExposureCode(uint32_t packed);
int32_t ExposureCodeToStep(int32_t code);
int32_t StepToExposureCode(int16_t step);

// The packed rational nearest to `value` that the back writes (see the .cpp for the rules).
uint32_t RationalFromValue(double value);

} // namespace BodyCodes
