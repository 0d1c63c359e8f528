#pragma once
// How a device's identification fields are compared with the names we know, and how an INQUIRY
// answer tells whether one of our backs is attached, which family it is and whether it runs its
// normal firmware or its boot loader. The fields of a device answer are fixed-width and padded,
// so a name matches a field that starts with it and continues with padding.
#include <cstdint>
#include <string>

// Compares the name with the start of the field, at most `width` characters. With `foldCase`,
// lower-case letters of the field count as upper case. A field that goes on after the whole
// name matches only when the next byte is below 0x21 taken as a signed byte: a blank, a
// control character, a NUL or a byte of 0x80 and above. The field is read no further than the
// name's length (and the byte after it), never past `width`.
bool MatchIdField(const char* field, const char* name, bool foldCase, int32_t width);

// Widths of the two identification fields of an INQUIRY answer (bytes 8-15 and 16-31).
inline constexpr int32_t kVendorFieldWidth = 8;
inline constexpr int32_t kProductFieldWidth = 16;

// What the lookups answer for a field that matches no row.
inline constexpr uint8_t kUnknownVendor = 255;
inline constexpr uint8_t kUnknownProduct = 0;

// The vendor value that marks one of the backs we drive; only it is accepted.
inline constexpr uint8_t kQuellmarVendor = 5;

// The vendor value of an 8-byte vendor field (lower-case letters folded), or kUnknownVendor.
uint8_t LookupVendor(const char* field);

// The product value (the device type) of a 16-byte product field, compared exactly, or
// kUnknownProduct.
uint8_t LookupProduct(const char* field);

// The firmware number of an answer: the first run of decimal digits at or after byte 32, read
// as a decimal number (it saturates rather than wraps); 0 when there is none or the answer has
// 32 bytes or fewer.
uint32_t FirmwareNumberOf(const uint8_t* answer, int32_t length);

// What an INQUIRY answer says about the attached device.
struct sDeviceResponse {
    bool fAccepted = false;      // one of our backs, in a mode we can speak to
    int32_t fMode = 0;           // connection mode when accepted: 1 normal firmware, 2 boot loader
    int32_t fDeviceType = 0;     // product value when accepted
    bool fNotReady = false;      // accepted but still starting (firmware number 0)
    uint8_t fVendor = kUnknownVendor;
    uint8_t fProduct = kUnknownProduct;
    uint32_t fFirmware = 0;
    std::string fLogText;        // the readable line for the application log ("Not OK" when rejected)
};

// Judges an INQUIRY answer of `length` bytes. Pure: it neither logs nor stores; the protocol
// object logs fLogText, and applies mode and type (and keeps the answer) when fAccepted.
// The log text is "CheckDeviceResponse(<length> \"<answer>\")", the answer shown up to its last
// non-zero byte with bytes outside 0x20-0x7E, '%' and '\' written as a backslash and two
// hexadecimal digits, cut once the text reaches 493 characters.
sDeviceResponse CheckDeviceResponse(const uint8_t* answer, int32_t length);
