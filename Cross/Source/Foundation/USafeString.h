#pragma once
// Formatting, copying and appending into zero-terminated texts held in buffers of a known
// capacity (in bytes, the terminator included). Nothing is ever written beyond the capacity: a
// text that does not fit is cut on a UTF-8 character boundary and still terminated, and the
// call answers kErrStringTooShort so that the caller can tell. 0 means the whole text fits; a
// format the C library cannot render leaves the empty text and answers kErrInvalidArgument.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

int32_t SafeVFormat(char* buffer, size_t capacity, const char* format, va_list arguments);
// Formats after the text's current end. A text that already fills its capacity (no terminator
// below it), a null text or format, or a capacity of 0 is refused and left unchanged.
int32_t SafeAppendFormat(char* text, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t SafeStrCpy(char* destination, size_t capacity, const char* source);
int32_t SafeStrCat(char* destination, size_t capacity, const char* source);
