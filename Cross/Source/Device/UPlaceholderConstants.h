#pragma once
#include <cstdint>

// Values the devices rely on that we do not know. Each constant here is the project's own
// choice, not the value of any shipped device or program: a device answering to the real value
// is not recognised until the placeholder is replaced. Later unknowns of the device, camera and
// firmware code join this header, each with its own note.

// The vendor identification of the maker's earlier backs, matched beside "Tarvex", "Quellmar"
// and "LEICA" when services are registered. Our own text; no device is known to report it.
inline constexpr const char* kEarlierVendorIdentification = "ZRPRIOR";

// The second vendor identification of the maker's earlier backs. Like the one above it only names
// such a back in the vendor table; it plays no part in accepting one. Our own text.
inline constexpr const char* kOtherEarlierVendorIdentification = "ZRELDER";

// The two factory units of the maker's first-generation backs, which run in calibration mode
// unless the service key file says otherwise. Our own 8-digit numbers; no back is known to carry
// them.
inline constexpr int32_t kFactoryUnitSerials[2] = {99000001, 99000002};

// The multiplier and modulus of the generator whose key stream enciphers firmware packages: the
// state is multiplied by the multiplier and reduced modulo the modulus. Our own values: packages
// of the maker would not decipher with them, and our generator's packages only decipher with
// them. The modulus is a multiple of 256 so that the low byte of a state depends on the seed's low
// byte alone: two packages made a few minutes apart differ in every enciphered byte. The
// multiplier is odd (5 modulo 8) so that no odd seed falls into a short cycle. The price of the
// first: a package made at minute 0 gets a key stream of zero bytes and is stored as it is.
inline constexpr uint64_t kQPKRandomMultiplier = 0x6A5D39EDu;
inline constexpr uint64_t kQPKRandomModulus = uint64_t(1) << 32;

// UProtocolX1006HW: the replacement table of the newest back generation's serial numbers. A back
// whose product serial is at most 30,000,000 is known by an article number instead when the back
// serial its EEPROM keeps is one of these. Each pair (EEPROM back serial of four digits, article
// number of eight) is our own: no back is known to carry them.
struct sSerialReplacement {
    uint32_t fEEPROMBackSerial;
    int32_t fArticleNumber;
};
inline constexpr sSerialReplacement kX1006SerialReplacements[8] = {
    {9101, 88000101}, {9102, 88000102}, {9103, 88000103}, {9104, 88000104},
    {9105, 88000105}, {9106, 88000106}, {9107, 88000107}, {9108, 88000108},
};

// UFirmwareImageContainer: the byte every directory byte after the eighth is XORed with in a
// back's firmware image container. Our own value: the maker's containers would not read with it,
// and the containers our generator makes only read with it.
inline constexpr uint8_t kFirmwareContainerKey = 0xA7;

// CCameraMac::ForceFirmwareUpdate: the 16-bit key every word of the boot image is XORed with
// before its bytes are swapped and it is written into the back's flash. Our own value: the
// maker's backs would not boot an image written with it.
inline constexpr uint16_t kFirmwareUploadWordKey = 0x5AC3;

// Flash programming of a camera-body module through the relay: the 4-byte unlock sequence that
// puts the module's boot loader into programming, the 2-byte value whose write at the commit
// address ends a download, and the status the boot loader answers that write with. Our own values;
// no camera body is known to use them.
inline constexpr uint8_t kQPKFlashUnlock[4] = {0x5A, 0xC3, 0x3C, 0xA5};
inline constexpr uint8_t kQPKFlashCommitValue[2] = {0x4F, 0x4B};
inline constexpr uint32_t kQPKFlashCommitAddress = 0x00FFFFF0;
inline constexpr uint8_t kQPKFlashCommitAcknowledge = 0x06;
// The two parameter bytes after the first of the ModTest 0x43 that asks a camera body for its
// mode. Our own values.
inline constexpr uint8_t kQPKModeTestParameters[2] = {0x4D, 0x44};
