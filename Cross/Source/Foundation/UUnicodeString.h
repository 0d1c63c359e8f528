#pragma once
// Text held as UTF-16 code units in host byte order: localised texts, some file names and
// metadata values. Ordering compares code units as unsigned numbers, a proper prefix first.
//
// Conversions name the 8-bit side by a small encoding index. UTF-8 (index 11) is the encoding of
// every 8-bit string inside the engine. Text that is not valid in its encoding converts to
// nothing; a character the target encoding cannot represent ends the conversion there, keeping
// what came before it. Nothing here keeps state, so conversions may run on any thread.
#include <cstdint>
#include <string>

using tUnicodeString = std::u16string;

constexpr int32_t kEncodingMacRoman = 0;
constexpr int32_t kEncodingMacJapanese = 1;
constexpr int32_t kEncodingMacChineseSimplified = 2;
constexpr int32_t kEncodingMacChineseTraditional = 3;
constexpr int32_t kEncodingWindowsLatin1 = 4;             // code page 1252
constexpr int32_t kEncodingDOSJapanese = 5;               // code page 932
constexpr int32_t kEncodingDOSChineseSimplified = 6;      // code page 936
constexpr int32_t kEncodingDOSChineseTraditional = 7;     // code page 950
constexpr int32_t kEncodingISOLatin1 = 8;
constexpr int32_t kEncodingASCII = 9;
constexpr int32_t kEncodingUTF16 = 10;                    // host byte order, no byte-order mark
constexpr int32_t kEncodingUTF8 = 11;
constexpr int32_t kEncodingNonLossyASCII = 12;            // ASCII, other characters as \uXXXX
constexpr int32_t kEncodingApplication = -1;              // UTF-8 on this host
constexpr int32_t kEncodingSystemDefault = -2;            // UTF-8 on this host
// Any other index converts as Mac Roman.

// Converts `count` code units. With a buffer of two bytes or more, writes the longest
// convertible prefix that fits in bufferSize - 1 bytes (whole characters only) and a zero byte,
// and answers the bytes written; without one (or with a size of 0 or 1) answers the bytes the
// whole conversion needs. Null units or a count of 0 answer 0.
int32_t UnicodeToBytes(const char16_t* units, int32_t count, char* buffer, int32_t bufferSize,
                       int32_t encoding);

// Converts a zero-terminated text (for UTF-16, terminated by a zero code unit) and answers the
// number of code units. With a buffer and a non-zero capacity the units and a zero unit are
// stored; a result that does not fit below the capacity throws std::runtime_error
// "UnicodeBuffer overflow" and stores nothing. A null or invalid text answers 0.
int32_t BytesToUnicode(char16_t* buffer, int32_t capacity, const char* text, int32_t encoding);

// The string forms end at the first zero byte or zero code unit of their input.
std::string UnicodeToUtf8(const tUnicodeString& text);
tUnicodeString Utf8ToUnicode(const std::string& text);
tUnicodeString BytesToUnicodeString(const std::string& text, int32_t encoding);
std::string UnicodeStringToBytes(const tUnicodeString& text, int32_t encoding);
// From one 8-bit encoding to another through UTF-16; empty when either step gives nothing.
std::string ConvertTextEncoding(const std::string& text, int32_t fromEncoding, int32_t toEncoding);
// Text that older writers stored in an 8-bit encoding (IPTC datasets that do not declare
// UTF-8, keyword lists) and that is not well-formed UTF-8 is read as code page 1252: it holds
// Latin-1 and the typographic characters those writers used.
constexpr int32_t kEncodingLegacyText = kEncodingWindowsLatin1;
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsValidUtf8(const std::string& text);

// Compare the UTF-8 forms byte by byte: negative, 0 or positive. The NoCase form lower-cases
// ASCII letters first.
int32_t CompareUnicode(const tUnicodeString& a, const tUnicodeString& b);
int32_t CompareUnicodeNoCase(const tUnicodeString& a, const tUnicodeString& b);
