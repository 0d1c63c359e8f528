#include "UStringHelpers.h"

#include "UMessageFactory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
// TrimTrailingBlanks works only on texts shorter than this.
constexpr size_t kTrimmableLength = 255;
// UpdateHighestSuffix looks at this many bytes of the name and of the prefix.
constexpr size_t kSuffixScanLength = 254;
// MakeUniqueName tries "#1" up to this number.
constexpr int32_t kMaxUniqueCounter = 500;
// DoubleToText shows at most this many decimals; a double has no more to show.
constexpr int32_t kMaxDecimals = 17;

bool IsDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

bool EndsWith(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::string WithLeadingDot(const std::string& extension)
{
    return !extension.empty() && extension[0] == '.' ? extension : "." + extension;
}

std::string UpperCase(std::string text)
{
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
    return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(size_t(std::max(length, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}
}   // namespace

size_t Utf8PrefixLength(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    size_t length = limit;
    // The byte at `length` is the first one left out: while it continues a character, that
    // character would be cut, so leave it out entirely.
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

std::string LowerCaseAscii(std::string text)
{
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
    return text;
}

bool ContainsNoCase(const std::string& text, const std::string& part)
{
    return UpperCase(text).find(UpperCase(part)) != std::string::npos;
}

int16_t TrimTrailingBlanks(char* text)
{
    if (!text)
        return -1;
    const size_t length = strnlen(text, kTrimmableLength);
    if (length >= kTrimmableLength)
        return int16_t(kTrimmableLength - 1);
    int32_t last = int32_t(length) - 1;
    while (last >= 0 && text[last] == ' ')
        text[last--] = '\0';
    return int16_t(last);
}

void TrimTrailingChars(std::string& text, const std::string& set)
{
    const size_t keep = text.find_last_not_of(set);
    text.erase(keep == std::string::npos ? 0 : keep + 1);
}

// A dot 4 places from the end marks a 3-letter extension, a dot 5 places from the end a
// 4-letter one; the name must be longer than 4 so that ".jpg" alone stays a name.
std::string StripFileExtension(const std::string& name)
{
    const size_t size = name.size();
    if (size > 4 && name[size - 4] == '.')
        return name.substr(0, size - 4);
    if (size > 4 && name[size - 5] == '.')
        return name.substr(0, size - 5);
    return name;
}

std::string GetFileExtension(const std::string& name)
{
    const size_t size = name.size();
    if (size > 3 && name[size - 4] == '.')
        return name.substr(size - 3);
    if (size > 4 && name[size - 5] == '.')
        return name.substr(size - 4);
    return {};
}

std::string GetExtensionAfterLastDot(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string StripExtensionCopies(const std::string& name, const std::string& extension)
{
    const std::string ending = extension.empty() ? extension : WithLeadingDot(extension);
    std::string result = name;
    for (;;) {
        TrimTrailingChars(result, ".");
        if (ending.empty()) {
            const size_t dot = result.find('.');
            return dot == std::string::npos ? result : result.substr(0, dot);
        }
        if (!EndsWith(result, ending))
            return result;
        result.erase(result.size() - ending.size());
    }
}

std::string SetFileExtension(const std::string& name, const std::string& extension)
{
    const std::string ending = WithLeadingDot(extension);
    return StripExtensionCopies(name, ending) + ending;
}

std::string IntToString(int32_t value)
{
    return Format("%d", value);
}

std::string FormatTwoShortsAsText(uint32_t value)
{
    return Format("%u/%u", value >> 16, value & 0xFFFFu);
}

// The fraction is rounded to `precision` digits (half up) first: a fraction that rounds to 0
// shows the whole number alone, and each trailing zero of the rounded digits is one decimal
// fewer. A negative value is written as its magnitude with a sign, so it keeps its decimals as
// a positive one does.
std::string DoubleToText(int32_t precision, bool localised, double value)
{
    const int32_t decimals = std::clamp(precision, 0, kMaxDecimals);
    const double magnitude = std::fabs(value);
    const double whole = std::trunc(magnitude);
    double digits = std::trunc((magnitude - whole) * std::pow(10.0, decimals) + 0.5);
    std::string text;
    if (digits == 0) {
        text = Format("%.0f", whole);
    } else {
        int32_t shown = decimals;
        while (shown > 0 && std::fmod(digits, 10.0) == 0) {
            digits /= 10;
            --shown;
        }
        text = Format("%.*f", int(shown), magnitude);
    }
    if (std::signbit(value) && text.find_first_not_of("0.") != std::string::npos)
        text.insert(0, "-");

    if (localised && gMessageFactory) {
        const std::string separator = gMessageFactory->GetDecimalSeparator();
        const size_t point = text.rfind('.');
        if (!separator.empty() && point != std::string::npos)
            text.replace(point, 1, separator);
    }
    return text;
}

// Every digit counts, however many decimals follow the mark: the digits and the count of
// decimals are handed to a correctly rounding conversion that does not depend on the locale.
bool ParseDecimal(const std::string& text, double& value)
{
    std::string digits;
    int64_t decimals = 0;
    bool negative = false;
    bool seenDigit = false;
    bool seenMark = false;
    for (const char ch : text) {
        if (IsDigit(ch)) {
            seenDigit = true;
            if (digits.empty() && ch == '0' && !seenMark)
                continue;                       // leading zeros add nothing
            digits += ch;
            decimals += seenMark ? 1 : 0;
        } else if (ch == ',' || ch == '.') {
            seenMark = true;
        } else if (seenDigit) {
            break;
        } else if (ch == '-') {
            negative = !negative;
        }
    }
    if (!seenDigit)
        return false;

    double number = 0;
    if (!digits.empty()) {
        const std::string scientific = digits + "e-" + std::to_string(decimals);
        const auto [end, error] = std::from_chars(scientific.data(), scientific.data() + scientific.size(), number);
        if (error == std::errc::result_out_of_range)
            number = digits.size() > size_t(decimals) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    value = negative ? -number : number;
    return true;
}

bool ExtractNumber(uint32_t& value, bool& negative, bool& overflow, std::string& text, int16_t maxDigits)
{
    if (text.empty())
        return false;
    negative = false;
    overflow = false;
    size_t at = 0;
    for (; at < text.size() && !IsDigit(text[at]); ++at) {
        if (text[at] == '-')
            negative = true;
        else if (text[at] != ' ')
            negative = false;
    }
    if (at == text.size())
        return false;

    const size_t limit = maxDigits > 0 ? size_t(maxDigits) : text.size();
    value = 0;
    // Only a digit that would be read can overflow; a character that ends the number cannot.
    for (size_t read = 0; read < limit && at < text.size() && IsDigit(text[at]); ++read, ++at) {
        const uint32_t digit = uint32_t(text[at] - '0');
        if (value > 429496729u || (value == 429496729u && digit > 5)) {
            overflow = true;
            break;
        }
        value = value * 10 + digit;
    }
    text.erase(0, at);
    return true;
}

std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& names, int32_t allowance)
{
    if (name.empty() || names.empty())
        return name;
    const std::string base = name.substr(0, name.rfind('#'));
    std::string candidate = name;
    for (int32_t counter = 1;; ++counter) {
        bool clash = false;
        for (const std::string& entry : names) {
            if (entry != candidate)
                continue;
            if (allowance > 0) {
                --allowance;                    // tolerated once, for the rest of the call
                continue;
            }
            clash = true;
            break;
        }
        if (!clash)
            return candidate;
        if (counter > kMaxUniqueCounter)
            return {};
        candidate = base + "#" + std::to_string(counter);
    }
}

void UpdateHighestSuffix(const std::string& name, const std::string& prefix, int32_t& highest)
{
    const std::string scanned = name.substr(0, Utf8PrefixLength(name, kSuffixScanLength));
    const std::string lead = prefix.substr(0, Utf8PrefixLength(prefix, kSuffixScanLength));
    if (scanned.size() < lead.size() + 4 || scanned.compare(0, lead.size(), lead) != 0)
        return;
    const size_t first = lead.size() + 1;       // after the separating character
    if (!IsDigit(scanned[first]) || !IsDigit(scanned[first + 1]) || !IsDigit(scanned[first + 2]))
        return;
    int64_t number = 0;
    for (size_t at = first; at < scanned.size() && IsDigit(scanned[at]); ++at) {
        number = number * 10 + (scanned[at] - '0');
        if (number > std::numeric_limits<int32_t>::max())
            return;                             // not a number we could have made
    }
    if (number > highest)
        highest = int32_t(number);
}
