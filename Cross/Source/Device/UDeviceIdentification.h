#pragma once
// How a device's identification fields are compared with the names we know. The fields of a
// device answer are fixed-width and padded, so a name matches a field that starts with it and
// continues with padding.
#include <cstdint>

// Compares the name with the start of the field, at most `width` characters. With `foldCase`,
// lower-case letters of the field count as upper case. A field that goes on after the whole
// name matches only when the next byte is below 0x21 taken as a signed byte: a blank, a
// control character, a NUL or a byte of 0x80 and above. The field is read no further than the
// name's length (and the byte after it), never past `width`.
bool MatchIdField(const char* field, const char* name, bool foldCase, int32_t width);
