/*
 * Writes bounded texts, with CopyBounded making the cut for plain copies, appends and formatted
 * text that came out too long. The append functions first measure the text already there and then
 * work on the space behind it, so a cut never touches the earlier text. Formatting tries the
 * caller's buffer first and uses a temporary string just when the result does not fit.
 */
#include "USafeString.h"

#include "UResultCodes.h"
#include "UStringHelpers.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Copies as much of the text as fits below the capacity behind `used` bytes, whole UTF-8
// characters only, and terminates it.
int32_t CopyBounded(char* destination, size_t capacity, size_t used, const std::string& text)
{
    // One byte is kept for the terminator: capacity 8 with 3 used leaves 4. Callers must ensure
    // that used is below capacity, or the subtraction wraps.
    const size_t room = capacity - used - 1;
    const size_t kept = Utf8PrefixLength(text, room);
    std::memcpy(destination + used, text.data(), kept);
    destination[used + kept] = '\0';
    return kept == text.size() ? kNoErr : kErrStringTooShort;
}
}   // namespace

int32_t SafeVFormat(char* buffer, size_t capacity, const char* format, va_list arguments)
{
    if (!buffer || capacity == 0 || !format)
        return kErrStringTooShort;
    va_list again;
    // The first vsnprintf uses up the argument list, so a second rendering needs its own copy.
    va_copy(again, arguments);
    const int needed = std::vsnprintf(buffer, capacity, format, arguments);
    int32_t result = kNoErr;
    if (needed < 0) {                               // an encoding error leaves nothing usable
        buffer[0] = '\0';
        result = kErrInvalidArgument;
    } else if (size_t(needed) >= capacity) {
        // Render the whole text once more so that the cut can keep whole characters.
        std::string text(size_t(needed), '\0');
        // The extra byte is the string's own terminator, which vsnprintf overwrites with another
        // zero.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        result = CopyBounded(buffer, capacity, 0, text);
    }
    va_end(again);
    return result;
}

int32_t SafeAppendFormat(char* text, size_t capacity, const char* format, ...)
{
    if (!text || capacity == 0 || !format)
        return kErrStringTooShort;
    // The search stops at the capacity, so an unterminated buffer is not read past its end.
    const size_t used = strnlen(text, capacity);
    if (used >= capacity)
        return kErrStringTooShort;
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = SafeVFormat(text + used, capacity - used, format, arguments);
    va_end(arguments);
    return result;
}

int32_t SafeStrCpy(char* destination, size_t capacity, const char* source)
{
    if (!destination || capacity == 0)
        return kErrStringTooShort;
    return CopyBounded(destination, capacity, 0, source ? source : "");
}

int32_t SafeStrCat(char* destination, size_t capacity, const char* source)
{
    if (!destination || capacity == 0)
        return kErrStringTooShort;
    const size_t used = strnlen(destination, capacity);
    if (used >= capacity)
        return kErrStringTooShort;
    return CopyBounded(destination, capacity, used, source ? source : "");
}
