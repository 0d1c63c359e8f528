#pragma once
// A back's own firmware as the camera finds it: the file names of the firmware components by
// type, and the packed form of a firmware version text with its shown form.
#include <cstddef>
#include <cstdint>
#include <string>

// The file name of a firmware component type (0 and up); null for a negative type.
const char* GetFirmwareComponentFileName(int32_t type);

// A version text packed into 32 bits, reading at most `length` characters: a digit makes the
// low byte (low byte x 10 + digit) modulo 256, "." shifts the value left by 8 bits, a letter
// shifts it and puts itself in the low byte, other characters are skipped and one below 33 ends
// the text. "1.2.3P" packs to 0x01020350.
uint32_t PackFirmwareVersion(const char* text, size_t length);
// The packed value shown: bytes 3, 2 and 1 as "%d.%d.%d", then byte 0 when it is a letter.
std::string FormatFirmwareVersion(uint32_t packed);
