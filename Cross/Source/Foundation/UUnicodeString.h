#pragma once
// Text held as UTF-16 code units in host byte order: localised texts, some file names and
// metadata values. Ordering compares code units as unsigned numbers, a proper prefix first.
#include <string>

using tUnicodeString = std::u16string;
