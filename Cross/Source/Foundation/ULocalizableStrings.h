#pragma once
// The reader of the localised texts files ("Localizable.strings"): UTF-16 in either byte order,
// announced by a byte-order mark, holding entries of the form
//     "key" = "value";
// Text without double quotes or semicolons may stand between entries and around the "=". A
// well-formed file ends with the key "zzLanguage": a reading that stops anywhere else logs the
// last entry it stored, which tells a translator where the file went wrong.
//
// Inside a quoted string a backslash gives the next character a meaning: \" is a double quote
// that does not close the string, \n and \r are a carriage return, and any other character keeps
// the backslash in front of it (a second backslash is kept too and escapes the character after
// it in turn).
#include "UUnicodeString.h"

#include <cstdint>
#include <map>

class CFileSpec;
class CStream;

using tLocalizableTable = std::map<tUnicodeString, tUnicodeString>;
// Every entry of a file, duplicate keys included, in file order among equal keys.
using tLocalizableEntries = std::multimap<tUnicodeString, tUnicodeString>;

// At most this many code units of a key or a value are kept; the rest of a longer string is
// skipped without backslash handling.
constexpr int32_t kLocalizableStringCapacity = 1000;
// The key the last entry of a well-formed file carries.
constexpr const char16_t* kLocalizableLastKey = u"zzLanguage";

// Fills `table` (a later entry replaces an earlier one with the same key) and `allEntries` from
// the file; either may be null, both null reads nothing. Neither is cleared first. True when the
// whole file was read in good order. A file that cannot be read, is shorter than 3 bytes or has
// no byte-order mark is skipped without a report.
bool ReadLocalizableStrings(const CFileSpec& fileSpec, tLocalizableTable* table, tLocalizableEntries* allEntries);
// The same over a whole stream, from its start.
bool ReadLocalizableStrings(CStream& stream, tLocalizableTable* table, tLocalizableEntries* allEntries);

// What ReadStringsToken stopped at.
constexpr int32_t kStringsTokenQuote = 0;
constexpr int32_t kStringsTokenSemicolon = 1;
constexpr int32_t kStringsTokenEnd = -1;

// Reads 16-bit code units in the stream's byte order while `remaining` holds 2 bytes or more,
// taking 2 from it for each. Without a buffer, skips to the next double quote or semicolon.
// With one, collects a string whose opening quote was read: up to `capacity` code units go into
// the buffer, escapes handled, and `count` tells how many; the closing quote answers
// kStringsTokenQuote. Once the buffer is full the rest is skipped as without a buffer.
int32_t ReadStringsToken(CStream& stream, uint32_t& remaining, int32_t capacity, char16_t* buffer, int32_t& count);
