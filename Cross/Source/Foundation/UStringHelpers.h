#pragma once
// Free functions on 8-bit (UTF-8) strings for file names, numbers in texts and numbered names.
// Characters are handled as bytes; "letters", case and blanks mean ASCII only (a blank is the
// space character).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The length of the longest start of `text` that has at most `limit` bytes and does not end
// inside a UTF-8 character: how much of a text fits a fixed buffer.
size_t Utf8PrefixLength(const std::string& text, size_t limit);

// The text with ASCII letters lower-cased; other bytes stay.
std::string LowerCaseAscii(std::string text);
// True when `part` occurs in `text`, ignoring ASCII case.
bool ContainsNoCase(const std::string& text, const std::string& part);
// Overwrites trailing blanks of a zero-terminated text with zero bytes and answers the index of
// the last character kept, -1 when nothing is left. A text of 255 bytes or more is left as it
// is and 254 is answered.
int16_t TrimTrailingBlanks(char* text);
// Removes from the end every character that occurs in `set`, up to the first that does not.
void TrimTrailingChars(std::string& text, const std::string& set);

// File extensions of three or four letters: the name without it, and the letters without the dot.
std::string StripFileExtension(const std::string& name);
std::string GetFileExtension(const std::string& name);
// Whatever follows the last dot; empty when there is none or it ends the name.
std::string GetExtensionAfterLastDot(const std::string& name);
// The name with trailing dots and any number of trailing copies of `extension` removed; the
// extension gets a leading dot when it has none. An empty extension removes every dot-suffix.
std::string StripExtensionCopies(const std::string& name, const std::string& extension);
// The name with exactly one copy of the extension at its end (another extension stays in front).
std::string SetFileExtension(const std::string& name, const std::string& extension);

std::string IntToString(int32_t value);
// A fraction packed as numerator << 16 | denominator, as "numerator/denominator".
std::string FormatTwoShortsAsText(uint32_t value);
// The value with at most `precision` decimals and no trailing zeros ("2.5", "2", "3" for 2.5,
// 2.001, 2.996 at precision 2); with `localised`, the user's decimal separator in place of ".".
std::string DoubleToText(int32_t precision, bool localised, double value);
// Reads the first number of a text: "-" before it flips the sign, "," and "." both mark the
// decimals, and the first other character after a digit ends it. False (value untouched) when
// the text has no digit.
bool ParseDecimal(const std::string& text, double& value);
// Takes the first unsigned number off the front of `text`, reading at most `maxDigits` digits
// (all when 0 or less); `negative` tells whether a "-" stood directly before it (blanks between
// allowed), `overflow` whether reading stopped because the next digit would not fit 32 bits.
// False, with the text unchanged, when the text holds no digit.
bool ExtractNumber(uint32_t& value, bool& negative, bool& overflow, std::string& text, int16_t maxDigits);

// A name that `names` does not hold: the name itself, else the name up to its last "#" followed
// by "#1", "#2", ... up to "#500"; empty when all of these are taken. The first `allowance`
// matches found are tolerated (a name may meet itself in the list when it is being renamed).
std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& names, int32_t allowance);
// For names made as prefix, one separator and a number of at least three digits: raises
// `highest` to the name's number when it is larger. Other names leave it unchanged.
void UpdateHighestSuffix(const std::string& name, const std::string& prefix, int32_t& highest);
