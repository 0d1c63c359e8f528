#pragma once
// A back's own firmware as the camera finds it: the component files by type, the check of a
// back firmware image against the attached back, the packed form of a firmware version text with
// its shown form, and (in UBackFirmware.cpp) the camera's component lookup, the question before
// a download and the download with the wait for the back's restart.
//
// A back firmware image comes in two forms. The container form is a firmware image container
// whose first 528 bytes (the header and up to 10 entries) are all XORed with the container's key
// byte; its entries are checks: the id names a value the back reports, the third word the value
// the image expects. The old form begins with "VQLMCIM", holds its length at bytes 68-71 and its
// version text at bytes 22-35.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CCamera;

// The component type of the back's firmware image.
inline constexpr int32_t kBackFirmwareComponent = 25;

// The file name of a firmware component type (0 and up); null for a negative type.
const char* GetFirmwareComponentFileName(int32_t type);
// The file the platform looks for in the "Firmware" folder of the application's resources when
// the application-support folder has no component of the type; null for the types without one.
const char* GetResourceFirmwareFileName(int32_t type);

// Whether the image differs from what the attached back reports, so that downloading it is worth
// asking for. `restartFlag` is cleared first and set by a container entry of code 85, which marks
// an image after which the back must be restarted by hand. For the container's firmware version
// check (code 68) and for an old-form image the versions come out: the back's, the image's and
// the image's version information (the directory version, or the packed version text). An image
// shorter than 528 bytes or of neither form answers false. Every output may be null.
bool CheckConfirmCIM(CCamera* camera, const uint8_t* image, int32_t length, bool* restartFlag,
                     int32_t* deviceVersion = nullptr, int32_t* imageVersion = nullptr,
                     int32_t* versionInfo = nullptr);

// Opens the file ("rb") and reads up to `length` bytes into the buffer; `length` becomes the
// count read. False when the file does not open.
bool ReadFileBytes(const char* path, uint8_t* buffer, int32_t& length);
// Reads a firmware component file whole into `block`, freeing what it held first: false, with
// `block` empty, when the file does not open, is empty, cannot be read or is larger than any
// component (logged).
bool ReadFirmwareComponentFile(const std::string& path, std::vector<uint8_t>& block);

// A version text packed into 32 bits, reading at most `length` characters: a digit makes the
// low byte (low byte x 10 + digit) modulo 256, "." shifts the value left by 8 bits, a letter
// shifts it and puts itself in the low byte, other characters are skipped and one below 33 ends
// the text. "1.2.3P" packs to 0x01020350.
uint32_t PackFirmwareVersion(const char* text, size_t length);
// The packed value shown: bytes 3, 2 and 1 as "%d.%d.%d", then byte 0 when it is a letter.
std::string FormatFirmwareVersion(uint32_t packed);
