// The firmware component file names and the packed version values with their shown form.
#include "UBackFirmware.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(BackFirmware, VersionTextsPackAndShow)
{
    struct sCase {
        const char* fText;
        size_t fLength;                         // 0: the whole text
        uint32_t fPacked;
        const char* fShown;
    };
    const sCase cases[] = {
        {"1.2.3P", 0, 0x01020350, "1.2.3P"},
        {"2.0.1C", 0, 0x02000143, "2.0.1C"},
        {"3.10.255", 0, 0x00030AFF, "0.3.10"},            // three numbers: the last is byte 0
        {"1.300.2", 0, 0x00012C02, "0.1.44"},             // 300 wraps to 44 in its byte
        {"v2.1", 0, 0x00009E01, "0.0.158"},               // a digit after a letter: its byte
        {"1.2 rc", 0, 0x00000102, "0.0.1"},               // a space ends the text
        {"1-2_3", 0, 0x0000007B, "0.0.0"},                // others skipped: 123 in one byte
        {"4.5.6Z", 3, 0x00000405, "0.0.4"},               // read as far as the length
        {"", 0, 0, "0.0.0"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fText);
        const size_t length = c.fLength ? c.fLength : std::strlen(c.fText);
        const uint32_t packed = PackFirmwareVersion(c.fText, length);
        EXPECT_EQ(packed, c.fPacked);
        EXPECT_EQ(FormatFirmwareVersion(packed), c.fShown);
    }
    EXPECT_EQ(PackFirmwareVersion(nullptr, 5), 0u);
}

TEST(BackFirmware, ComponentFileNamesByType)
{
    struct sCase {
        int32_t fType;
        const char* fName;
    };
    const sCase cases[] = {
        {0, "FwDebug.bin"}, {2, "PgaDebug.bin"}, {3, "OSCodeCC.bin"}, {6, "CCD.bit"},
        {9, "Chinese_3.bit"}, {13, "LeicaDMR_CygnalB.bin"}, {15, "CCD.bit"}, {18, "LeicaDMR_LoaderCode.bin"},
        {19, "CCD.bit"}, {24, "ccdcpld.xsvf"}, {25, "QUELLX29.CIM"}, {26, "CCD.bit"}, {39, "CCD.bit"},
    };
    for (const sCase& c : cases)
        EXPECT_STREQ(GetFirmwareComponentFileName(c.fType), c.fName) << c.fType;
    EXPECT_EQ(GetFirmwareComponentFileName(-1), nullptr);
}

}  // namespace
