/*
 * Checks how a device's INQUIRY answer is turned into a decision: accepted or not, device type,
 * mode, readiness and a log line. The tests climb from the matching of one fixed-width field,
 * through the vendor and product lookups built on such fields, to CheckDeviceResponse on whole
 * answers. Answer builds those byte buffers, and EndsWith reads the verdict from the end of the
 * log text. The last two tests cover short lengths and the escaping and cutting of that text.
 */
#include "UDeviceIdentification.h"
#include "UPlaceholderConstants.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(DeviceIdentificationTest, MatchIdFieldTable)
{
    struct sCase {
        const char* field;
        const char* name;
        bool fold;
        int32_t width;
        bool expected;
    };
    // A field matches when the name is followed by the end of the width or by a byte that ends the
    // word. Blank, control bytes, the terminator and high bytes end it; '!' is 0x21, the first
    // value that does not, so "Ostra Camera!" fails.
    const sCase cases[] = {
        {"QUELLMAR        ", "QUELLMAR", true, 8, true},       // name fills the width
        {"Quellmar        ", "Quellmar", false, 16, true},     // padding after the name
        {"QuellmarZ       ", "Quellmar", false, 16, false},    // a longer word
        {"quellmar        ", "QUELLMAR", true, 8, true},       // folded
        {"quellmar        ", "Quellmar", false, 16, false},    // exact compare
        {"Quellmar\tx", "Quellmar", false, 16, true},          // control character ends the word
        {"Quellmar\xC3", "Quellmar", false, 16, true},         // a high byte counts as below 0x21
        {"Quellmar", "Quellmar", false, 16, true},             // the terminator
        {"Quell", "Quellmar", false, 16, false},               // field shorter than the name
        {"Ostra Camera!   ", "Ostra Camera", false, 16, false},
        {"", "", true, 32, true},                              // empty word, empty text
        {"X", "", true, 32, false},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(MatchIdField(c.field, c.name, c.fold, c.width), c.expected) << c.field << " / " << c.name;
    EXPECT_FALSE(MatchIdField(nullptr, "A", true, 8));
}

namespace {

// A 96-byte INQUIRY answer: vendor at 8, product at 16 (both blank-padded unless the text fills
// or overruns the field), firmware text from byte 32.
std::vector<uint8_t> Answer(const std::string& vendor, const std::string& product, const std::string& firmware)
{
    // The zero fill matters after the firmware text: it ends the digits there and lets the log
    // text stop at the last non-zero byte.
    std::vector<uint8_t> bytes(96, 0);
    bytes[0] = 0x03;
    // The 24 blanks cover bytes 8 to 31, both fields at once. The copies below are cut to 8, 16
    // and 64 bytes, so a long text cannot spill into the next field or past the 96 bytes.
    std::memset(&bytes[8], ' ', 24);
    std::memcpy(&bytes[8], vendor.data(), std::min<size_t>(vendor.size(), 8));
    std::memcpy(&bytes[16], product.data(), std::min<size_t>(product.size(), 16));
    std::memcpy(&bytes[32], firmware.data(), std::min<size_t>(firmware.size(), 64));
    return bytes;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size test has to come first, since the subtraction is unsigned and would wrap for a text
    // shorter than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

TEST(DeviceIdentificationTest, LookupTables)
{
    // Vendor names match in either case, unlike the product names further down, where "quellmar"
    // yields 0 and "Quellmar" yields 4.
    EXPECT_EQ(LookupVendor("quellmar"), kQuellmarVendor);
    EXPECT_EQ(LookupVendor("QUELLMAR"), kQuellmarVendor);
    EXPECT_EQ(LookupVendor("Tarvex  "), 0);
    EXPECT_EQ(LookupVendor("LEICA   "), 3);
    EXPECT_EQ(LookupVendor(kEarlierVendorIdentification), 4);
    EXPECT_EQ(LookupVendor(kOtherEarlierVendorIdentification), 4);
    EXPECT_EQ(LookupVendor("QUELLMA "), kUnknownVendor);
    EXPECT_EQ(LookupVendor(nullptr), kUnknownVendor);

    struct sCase {
        const char* field;   // 16 bytes
        uint8_t expected;
    };
    // An expected 0 means that no product matched. The fields are full 16-byte ones, with the
    // padding written out, because the byte after the name decides the match.
    const sCase products[] = {
        {"quellmar        ", 0},
        {"Quellmar        ", 4},
        {"QuellmarZ       ", 0},
        {"Quellmarin R36  ", 3},
        {"Morvane X29     ", 1},
        {"Ostra Camera    ", 3},
        {"Ostra Cameras   ", 0},
        {"Ostra Camera\x80   ", 3},
        {"Ostra Camera\xFF   ", 3},
    };
    for (const sCase& c : products)
        EXPECT_EQ(LookupProduct(c.field), c.expected) << c.field;
}

TEST(DeviceIdentificationTest, InquiryAnswerTable)
{
    struct sCase {
        const char* vendor;
        const char* product;
        const char* firmware;
        bool accepted;
        int32_t mode;
        int32_t type;
        bool notReady;
    };
    // Firmware below 100 gives mode 2 and from 100 on mode 1, as the rows with 99 and 100 show;
    // type 4 stays in mode 1 even at 0. Not ready needs both mode 2 and firmware 0. "V 2.7 build
    // 120" reads as 2 and so lands in mode 2. A rejected answer leaves mode and type at 0.
    const sCase cases[] = {
        {"quellmar", "Quellmar", "120", true, 1, 4, false},
        {"QUELLMAR", "quellmar", "120", false, 0, 0, false},
        {"QUELLMAR", "QuellmarZ", "120", false, 0, 0, false},
        {"QUELLMAR", "Quellmarin R36", "120", true, 1, 3, false},
        {"QUELLMAR", "Ostra Camera", "120", true, 1, 3, false},
        {"QUELLMAR", "Ostra CameraX", "120", false, 0, 0, false},
        {"QUELLMAR", "Ostra Camera\x80", "120", true, 1, 3, false},
        {"QUELLMAR", "Morvane X29", "0", true, 2, 1, true},
        {"QUELLMAR", "Morvane X29", "99", true, 2, 1, false},
        {"QUELLMAR", "Morvane X29", "100", true, 1, 1, false},
        {"QUELLMAR", "Morvane X29", "V 2.7 build 120", true, 2, 1, false},   // the first run of digits
        {"QUELLMAR", "Morvane X29", "", true, 2, 1, true},                   // no digits: 0
        {"QUELLMAR", "Quellmar", "0", true, 1, 4, false},                    // this family has no loader mode
        {"QUELLMAR", "Morvane X29", "99999999999999999999", true, 1, 1, false},  // saturates
        {"TARVEX", "Morvane X29", "120", false, 0, 0, false},                // only our vendor value
        {"LEICA", "Ostra Camera", "120", false, 0, 0, false},
        {kEarlierVendorIdentification, "Quellmar", "120", false, 0, 0, false},
    };
    for (const sCase& c : cases) {
        const std::vector<uint8_t> answer = Answer(c.vendor, c.product, c.firmware);
        const sDeviceResponse r = CheckDeviceResponse(answer.data(), int32_t(answer.size()));
        // Names the row in a failure message, as the loop goes on after a failed expectation.
        SCOPED_TRACE(std::string(c.vendor) + " / " + c.product + " / " + c.firmware);
        EXPECT_EQ(r.fAccepted, c.accepted);
        EXPECT_EQ(r.fMode, c.mode);
        EXPECT_EQ(r.fDeviceType, c.type);
        EXPECT_EQ(r.fNotReady, c.notReady);
        // The verdict is also part of the log text: "Not OK" is appended exactly when the answer
        // is rejected.
        EXPECT_EQ(EndsWith(r.fLogText, "Not OK"), !c.accepted) << r.fLogText;
    }
}

TEST(DeviceIdentificationTest, ShortAnswersAreRejected)
{
    const std::vector<uint8_t> answer = Answer("QUELLMAR", "Quellmar", "120");
    // The product field ends at byte 31, so 32 bytes are the least that can be accepted and 31 are
    // one too few.
    sDeviceResponse r = CheckDeviceResponse(answer.data(), 31);
    EXPECT_FALSE(r.fAccepted);
    EXPECT_TRUE(EndsWith(r.fLogText, "\")Not OK")) << r.fLogText;
    // 32 bytes hold both fields but no firmware number: the loader-mode reading of it.
    const std::vector<uint8_t> ostra = Answer("QUELLMAR", "Ostra Camera", "120");
    // The buffer still holds "120" from byte 32 on, but the length given ends before it. The
    // firmware therefore reads as 0, which for this type means mode 2 and not ready.
    r = CheckDeviceResponse(ostra.data(), 32);
    EXPECT_TRUE(r.fAccepted);
    EXPECT_EQ(r.fFirmware, 0u);
    EXPECT_TRUE(r.fNotReady);
    EXPECT_FALSE(CheckDeviceResponse(nullptr, 96).fAccepted);
    EXPECT_FALSE(CheckDeviceResponse(answer.data(), -1).fAccepted);
}

TEST(DeviceIdentificationTest, LogTextEscapesAndStopsAt493)
{
    // The firmware text is the four characters 1, %, 0 and backslash. Percent and backslash are
    // escaped although printable, so it is logged as 1, \25, 0, \5C; the 0 after \25 is a
    // character of its own.
    std::vector<uint8_t> answer = Answer("QUELLMAR", "Quellmar", "1%0\\");
    answer[1] = 0x7F;
    answer[2] = 0x1F;
    // The answer is shown up to its last non-zero byte; bytes 36 onward are 0.
    const sDeviceResponse r = CheckDeviceResponse(answer.data(), int32_t(answer.size()));
    EXPECT_TRUE(r.fAccepted);
    // Zeros between shown bytes appear as \00, while the trailing ones are left out. The 96 is the
    // length passed in, not the number of bytes shown.
    EXPECT_EQ(r.fLogText,
              "CheckDeviceResponse(96 \"\\03\\7F\\1F\\00\\00\\00\\00\\00QUELLMARQuellmar        1\\250\\5C\")");

    // A long answer of escaped bytes: the text stops at the first byte that finds it 493 long
    // or longer, then closes; no partial escape.
    std::vector<uint8_t> longAnswer(400, 0x01);
    // Each byte takes three characters when escaped. The head is 25 long, so 156 bytes bring the
    // text to 25 + 468 = 493, and the next byte is no longer added.
    const sDeviceResponse l = CheckDeviceResponse(longAnswer.data(), int32_t(longAnswer.size()));
    const std::string head = "CheckDeviceResponse(400 \"";
    ASSERT_TRUE(EndsWith(l.fLogText, "\")Not OK"));
    // The 8 removed here is the length of the closing quote, the bracket and "Not OK", which the
    // assertion above has confirmed.
    const std::string shown = l.fLogText.substr(head.size(), l.fLogText.size() - head.size() - 8);
    // A remainder would mean that an escape was cut in the middle.
    EXPECT_EQ(shown.size() % 3, 0u);
    EXPECT_GE(head.size() + shown.size(), 493u);
    // One escape less gives 490, still under the limit, so the text did not stop a byte too late.
    EXPECT_LT(head.size() + shown.size() - 3, 493u);
    EXPECT_LE(l.fLogText.size(), 500u + 6);
}
