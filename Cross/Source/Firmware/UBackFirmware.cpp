#include "UBackFirmware.h"

#include <cstdio>

namespace {

// The component files by type; the types past the table are sensor logic.
constexpr const char* kComponentFiles[] = {
    "FwDebug.bin",              // 0
    "PgaDebug.bin",             // 1
    "PgaDebug.bin",             // 2
    "OSCodeCC.bin",             // 3
    "Bank.bit",                 // 4
    "Link.bit",                 // 5
    "CCD.bit",                  // 6
    "Chinese_1.bit",            // 7
    "Chinese_2.bit",            // 8
    "Chinese_3.bit",            // 9
    "LeicaDMR_OSCode.bin",      // 10
    "LeicaDMR_FPGA.bit",        // 11
    "LeicaDMR_CygnalA.bin",     // 12
    "LeicaDMR_CygnalB.bin",     // 13
    "LeicaDMR_DSP.bin",         // 14
    "CCD.bit",                  // 15
    "LeicaDMR_CPLD.bit",        // 16
    "LeicaDMR_BootCode.bin",    // 17
    "LeicaDMR_LoaderCode.bin",  // 18
    "CCD.bit",                  // 19
    "CCD.bit",                  // 20
    "CCD.bit",                  // 21
    "CCD.bit",                  // 22
    "CCD.bit",                  // 23
    "ccdcpld.xsvf",             // 24
    "QUELLX29.CIM",             // 25
};
constexpr const char* kSensorLogicFile = "CCD.bit";

bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const char* GetFirmwareComponentFileName(int32_t type)
{
    if (type < 0)
        return nullptr;
    return size_t(type) < std::size(kComponentFiles) ? kComponentFiles[type] : kSensorLogicFile;
}

uint32_t PackFirmwareVersion(const char* text, size_t length)
{
    uint32_t value = 0;
    for (size_t i = 0; text && i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 33)
            break;
        if (c >= '0' && c <= '9')
            value = (value & ~0xFFu) | ((value & 0xFFu) * 10 + (c - '0')) % 256;
        else if (c == '.')
            value <<= 8;
        else if (IsLetter(c))
            value = value << 8 | c;
    }
    return value;
}

std::string FormatFirmwareVersion(uint32_t packed)
{
    char text[24];
    std::snprintf(text, sizeof text, "%d.%d.%d", int(packed >> 24), int(packed >> 16 & 0xFF),
                  int(packed >> 8 & 0xFF));
    std::string shown = text;
    if (IsLetter(static_cast<unsigned char>(packed & 0xFF)))
        shown += char(packed & 0xFF);
    return shown;
}
