/*
 * Turns a raw INQUIRY answer into a verdict on the attached device. CheckDeviceResponse builds the
 * log text, looks up the vendor and product fields in two small tables through MatchIdField, reads
 * the firmware number and derives acceptance and mode from the three. The functions keep no state
 * between calls, so a caller has to hold on to the returned response.
 */
#include "UDeviceIdentification.h"

#include "UPlaceholderConstants.h"

#include <cstdio>

// Folding applies to the field only, so a name compared with `foldCase` must itself be in upper
// case. "Leica" followed by blanks matches "LEICA", while "LeicaX" fails on the byte after the
// name.
bool MatchIdField(const char* field, const char* name, bool foldCase, int32_t width)
{
    if (field == nullptr || name == nullptr)
        return false;
    int32_t i = 0;
    for (; i < width && name[i] != '\0'; ++i) {
        char c = field[i];
        if (foldCase && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != name[i])
            return false;
    }
    // A name that fills the field has no padding to check. "QUELLMAR" takes all 8 vendor bytes,
    // and the byte after them already belongs to the product field.
    if (i == width)
        return true;
    // The name ended inside the field: what follows must be padding, not more of a longer word.
    return static_cast<signed char>(field[i]) < 0x21;
}

namespace {

struct sIdRow {
    const char* fName;
    uint8_t fValue;
};

// Rows are tried in order; the first match with a known value wins.
const sIdRow kVendorRows[] = {
    {"TARVEX", 0},
    {kEarlierVendorIdentification, 4},
    {kOtherEarlierVendorIdentification, 4},
    {"LEICA", 3},
    {"QUELLMAR", kQuellmarVendor},
};

// "Quellmarin R36" comes before "Quellmar", which is the start of it.
const sIdRow kProductRows[] = {
    {"Morvane X29", 1},
    {"Ostra Camera", 3},
    {"Quellmarin R36", 3},
    {"Quellmar", 4},
};

// A row whose value equals `unknown` is passed over, since its match could not be told from a
// miss.
template <size_t N>
uint8_t LookupRow(const sIdRow (&rows)[N], const char* field, bool foldCase, int32_t width, uint8_t unknown)
{
    if (field == nullptr)
        return unknown;
    for (const sIdRow& row : rows)
        if (row.fValue != unknown && MatchIdField(field, row.fName, foldCase, width))
            return row.fValue;
    return unknown;
}

// The log text stops growing once it reaches this many characters; the closing quote and
// parenthesis always follow.
constexpr size_t kLogAnswerLimit = 493;

// The first loop finds the last non-zero byte so that trailing zeros are not shown; zeros in
// between appear as \00. The bytes 'A', 0x0A, '%', 0, 0 give A\0A\25. A backslash in the answer is
// escaped too, so each one in the shown part starts an escape.
std::string ResponseLogText(const uint8_t* answer, int32_t length)
{
    char head[40];
    std::snprintf(head, sizeof(head), "CheckDeviceResponse(%d \"", length);
    std::string text = head;
    int32_t shown = 0;
    if (answer != nullptr)
        for (int32_t i = 0; i < length; ++i)
            if (answer[i] != 0)
                shown = i + 1;
    static const char kHex[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < shown && text.size() < kLogAnswerLimit; ++i) {
        const uint8_t c = answer[i];
        if (c >= 0x20 && c <= 0x7E && c != '%' && c != '\\') {
            text += char(c);
        } else {
            text += '\\';
            text += kHex[c >> 4];
            text += kHex[c & 0xF];
        }
    }
    text += "\")";
    return text;
}

} // namespace

uint8_t LookupVendor(const char* field)
{
    return LookupRow(kVendorRows, field, true, kVendorFieldWidth, kUnknownVendor);
}

uint8_t LookupProduct(const char* field)
{
    return LookupRow(kProductRows, field, false, kProductFieldWidth, kUnknownProduct);
}

// The search starts behind the product field, so the digits of a name such as "Morvane X29" are
// not taken for firmware. "V1.20" gives 1, because the run ends at the point.
uint32_t FirmwareNumberOf(const uint8_t* answer, int32_t length)
{
    if (answer == nullptr || length <= 32)
        return 0;
    int32_t i = 32;
    while (i < length && (answer[i] < '0' || answer[i] > '9'))
        ++i;
    uint32_t number = 0;
    for (; i < length && answer[i] >= '0' && answer[i] <= '9'; ++i) {
        const uint32_t digit = answer[i] - '0';
        // Tested before multiplying, as the product could already wrap. At 429496729 a next digit
        // of 5 still fits and gives 4294967295; a 6 saturates.
        if (number > (UINT32_MAX - digit) / 10)
            return UINT32_MAX;   // more digits than any firmware has: at least as new as the largest
        number = number * 10 + digit;
    }
    return number;
}

sDeviceResponse CheckDeviceResponse(const uint8_t* answer, int32_t length)
{
    sDeviceResponse response;
    response.fLogText = ResponseLogText(answer, length);
    // 32 bytes cover both identification fields, which end at byte 31. A shorter answer is
    // rejected with vendor and product left unknown, yet still gets its log text.
    if (answer != nullptr && length >= 32) {
        response.fVendor = LookupVendor(reinterpret_cast<const char*>(answer + 8));
        response.fProduct = LookupProduct(reinterpret_cast<const char*>(answer + 16));
        response.fFirmware = FirmwareNumberOf(answer, length);
        if (response.fVendor == kQuellmarVendor) {
            // Products 1 and 3 take their mode from the firmware number: 100 gives mode 1, 99
            // gives mode 2, and 0 gives mode 2 with fNotReady set. An answer of exactly 32 bytes
            // counts as 0. Product 4 gets mode 1 whatever its number.
            if (response.fProduct == 1 || response.fProduct == 3) {
                response.fAccepted = true;
                response.fMode = response.fFirmware < 100 ? 2 : 1;   // below 100: the boot loader
                response.fNotReady = response.fFirmware == 0;
            } else if (response.fProduct == 4) {
                response.fAccepted = true;
                response.fMode = 1;
            }
        }
        if (response.fAccepted)
            response.fDeviceType = response.fProduct;
    }
    if (!response.fAccepted)
        response.fLogText += "Not OK";
    return response;
}
