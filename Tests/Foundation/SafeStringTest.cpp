/*
 * Checks the bounded string functions and the debug print hook. The string tests run through
 * tables, and the loop builds a fresh guarded buffer per row, so rows can't affect one another.
 * Guard bytes behind the buffer reveal a write past the capacity even when the text itself looks
 * right. The print test shares the global gPrinted with its capture function, so it empties the
 * list first and removes the hook before it ends.
 */
#include "UDebugPrint.h"
#include "UResultCodes.h"
#include "USafeString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// A buffer of `capacity` bytes holding `text`, followed by guard bytes that must stay untouched.
struct sGuardedBuffer {
    sGuardedBuffer(const std::string& text, size_t capacity) : fBytes(capacity + 8, '#'), fCapacity(capacity)
    {
        // The terminator is copied only if it fits: ten characters with a capacity of 10 copy
        // min(11, 10) bytes, so the buffer starts without a NUL, as the full-buffer rows need.
        std::memcpy(fBytes.data(), text.c_str(), std::min(text.size() + 1, capacity));
    }
    char* Data() { return fBytes.data(); }
    // Stops at the capacity, so an unterminated text doesn't run on into the guard bytes.
    std::string Text() const { return std::string(fBytes.data(), strnlen(fBytes.data(), fCapacity)); }
    bool GuardIntact() const { return std::string(fBytes.begin() + long(fCapacity), fBytes.end()) == "########"; }

    std::vector<char> fBytes;
    size_t fCapacity;
};

std::vector<std::string> gPrinted;
void CapturePrint(const char* text)
{
    // Builds a std::string, so a null text must be filtered out before it gets here.
    gPrinted.emplace_back(text);
}
}   // namespace

TEST(SafeString, AppendFormatStaysWithinCapacity)
{
    // The capacity includes the terminator: "abc" in 6 bytes leaves room for two more characters,
    // giving "abcde". A UTF-8 character is never split: "ab" in 4 bytes has one byte free, too few
    // for a two-byte character.
    const struct { const char* fWhat; std::string fText; size_t fCapacity; const char* fArgument; std::string fResult; int32_t fCode; } cases[] = {
        {"fits", "abc", 8, "42", "abc42", kNoErr},
        {"cut at the capacity", "abc", 6, "defgh", "abcde", kErrStringTooShort},
        {"string fills its capacity", "abcdefghij", 10, "x", "abcdefghij", kErrStringTooShort},
        {"room for the terminator only", "abcdefghij", 11, "x", "abcdefghij", kErrStringTooShort},
        {"one byte of room", "abcdefghij", 12, "x", "abcdefghijx", kNoErr},
        {"no half character", "ab", 4, "\xC3\xA9", "ab", kErrStringTooShort},
        {"whole characters kept", "a", 6, "\xC3\xA9\xC3\xA9\xC3\xA9", "a\xC3\xA9\xC3\xA9", kErrStringTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sGuardedBuffer buffer(c.fText, c.fCapacity);
        EXPECT_EQ(SafeAppendFormat(buffer.Data(), c.fCapacity, "%s", c.fArgument), c.fCode);
        EXPECT_EQ(buffer.Text(), c.fResult);
        EXPECT_TRUE(buffer.GuardIntact());
    }

    char text[4] = "abc";
    EXPECT_EQ(SafeAppendFormat(nullptr, 4, "%d", 1), kErrStringTooShort);
    EXPECT_EQ(SafeAppendFormat(text, 0, "%d", 1), kErrStringTooShort);
    EXPECT_EQ(SafeAppendFormat(text, 4, nullptr), kErrStringTooShort);
    EXPECT_STREQ(text, "abc");
}

TEST(SafeString, CopyAndConcatenateStayWithinCapacity)
{
    // A null source counts as empty text, so the copy clears "zzz" and still reports kNoErr.
    const struct { const char* fWhat; bool fAppend; std::string fText; size_t fCapacity; const char* fSource; std::string fResult; int32_t fCode; } cases[] = {
        {"copy fits", false, "zzz", 4, "abc", "abc", kNoErr},
        {"copy cut", false, "", 4, "abcd", "abc", kErrStringTooShort},
        {"copy of nothing", false, "zzz", 4, nullptr, "", kNoErr},
        {"append fits", true, "ab", 4, "c", "abc", kNoErr},
        {"append cut", true, "ab", 4, "cd", "abc", kErrStringTooShort},
        {"append to a full buffer", true, "abcd", 4, "e", "abcd", kErrStringTooShort},
        {"append no half character", true, "ab", 4, "\xE2\x82\xAC", "ab", kErrStringTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sGuardedBuffer buffer(c.fText, c.fCapacity);
        const int32_t code = c.fAppend ? SafeStrCat(buffer.Data(), c.fCapacity, c.fSource)
                                       : SafeStrCpy(buffer.Data(), c.fCapacity, c.fSource);
        EXPECT_EQ(code, c.fCode);
        EXPECT_EQ(buffer.Text(), c.fResult);
        EXPECT_TRUE(buffer.GuardIntact());
    }
    EXPECT_EQ(SafeStrCpy(nullptr, 4, "a"), kErrStringTooShort);
}

TEST(DebugPrint, GoesThroughTheInstalledFunction)
{
    gPrinted.clear();
    SetDebugPrintHook(&CapturePrint);
    DebugPrint("one");
    DebugPrint(nullptr);
    // The null call adds no entry, and the hook gets the text without the newline that standard
    // error receives below.
    EXPECT_EQ(gPrinted, std::vector<std::string>{"one"});

    SetDebugPrintHook(nullptr);                     // back to standard error
    testing::internal::CaptureStderr();
    DebugPrint("two");
    DebugPrint(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "two\n");
    EXPECT_EQ(gPrinted.size(), 1u);
}
