/*
 * Checks the text helpers with tables of inputs and expected results, mostly walked by a loop that
 * runs one or more helpers on every row. A trace or message per row helps to place a failure.
 * Helpers that change their argument get a fresh copy of the row's text, so no row sees the result
 * of another. Output parameters are preset to values the call must overwrite, or must leave alone
 * when it fails. Only the number formatting depends on shared state: the decimal mark comes from
 * whichever message factory is alive at the time.
 */
#include "TestMessageFactory.h"
#include "UStringHelpers.h"

#include <gtest/gtest.h>

#include <cstring>


TEST(StringHelpers, CaseAndTrimming)
{
    EXPECT_TRUE(ContainsNoCase("Hello World", "wORLD"));
    EXPECT_TRUE(ContainsNoCase("abc", ""));
    EXPECT_FALSE(ContainsNoCase("abc", "abcd"));
    // These are the capital and the small a-umlaut in UTF-8; they differ only in their second
    // byte.
    EXPECT_FALSE(ContainsNoCase("\xC3\x84", "\xC3\xA4"));   // only ASCII letters change case

    // fLast is the index of the last character kept, or -1 when nothing is left: "abc" gives 2.
    // The rows with 253 and 250 letters mark the length limit: a text of 254 bytes is still
    // trimmed, one of 255 comes back whole with 254 as its last index.
    const struct { std::string fText, fKept; int16_t fLast; } blanks[] = {
        {"abc  ", "abc", 2},
        {"a b", "a b", 2},
        {"abc\t ", "abc\t", 3},
        {"   ", "", -1},
        {"", "", -1},
        {std::string(253, 'x') + " ", std::string(253, 'x'), 252},
        {std::string(250, 'x') + "     ", std::string(250, 'x') + "     ", 254},   // too long to touch
    };
    for (const auto& c : blanks) {
        SCOPED_TRACE(c.fText.size());
        // The helper shortens the text in place, so each row needs a writable copy with its own
        // terminating zero.
        std::vector<char> buffer(c.fText.begin(), c.fText.end());
        buffer.push_back('\0');
        EXPECT_EQ(TrimTrailingBlanks(buffer.data()), c.fLast);
        EXPECT_EQ(std::string(buffer.data()), c.fKept);
        EXPECT_EQ(buffer.size() - 1, c.fText.size());           // nothing written past the text
    }

    // fSet is a set of characters, not a suffix: "a.b/ /" loses slash, blank and slash in turn and
    // stops at the b, so the dot further in stays.
    const struct { std::string fText, fSet, fResult; } chars[] = {
        {"name...", ".", "name"}, {"a.b/ /", "/ ", "a.b"}, {"xyz", "", "xyz"}, {"///", "/", ""},
    };
    for (const auto& c : chars) {
        std::string text = c.fText;
        TrimTrailingChars(text, c.fSet);
        EXPECT_EQ(text, c.fResult) << c.fText;
    }
}

TEST(StringHelpers, ExtensionsOfThreeOrFourLetters)
{
    // Stripping and GetFileExtension accept only three or four letters after the last dot, while
    // GetExtensionAfterLastDot takes any length, as "abcde" and "ab" show. ".jpg" has an extension
    // to report but is not stripped, since no name would remain.
    const struct { const char* fName; const char* fStripped; const char* fExtension; const char* fAfterLastDot; } cases[] = {
        {"photo.jpg", "photo", "jpg", "jpg"},
        {"photo.tiff", "photo", "tiff", "tiff"},
        {"a.b.tif", "a.b", "tif", "tif"},
        {"a.jpg", "a", "jpg", "jpg"},
        {".jpg", ".jpg", "jpg", "jpg"},
        {"photo.abcde", "photo.abcde", "", "abcde"},
        {"photo.ab", "photo.ab", "", "ab"},
        {"photo", "photo", "", ""},
        {"name.", "name.", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        EXPECT_EQ(StripFileExtension(c.fName), c.fStripped);
        EXPECT_EQ(GetFileExtension(c.fName), c.fExtension);
        EXPECT_EQ(GetExtensionAfterLastDot(c.fName), c.fAfterLastDot);
    }
}

TEST(StringHelpers, SettingAnExtensionKeepsExactlyOneCopy)
{
    // Trailing dots and all copies of the extension go first, then SetFileExtension adds one:
    // "log.txt.txt" becomes "log" and then "log.txt". The extension may come with or without its
    // dot. A null fSet means that the row checks only the stripping.
    const struct { const char* fName; const char* fExtension; const char* fStripped; const char* fSet; } cases[] = {
        {"log.txt.txt", "txt", "log", "log.txt"},
        {"log.txt.", ".txt", "log", "log.txt"},
        {"log.", "txt", "log", "log.txt"},
        {"log.xml", "txt", "log.xml", "log.xml.txt"},
        {"LOG.TXT", "txt", "LOG.TXT", "LOG.TXT.txt"},           // endings compare case-sensitively
        {"a.b.c", "", "a", nullptr},                             // no extension: every suffix goes
        {"a.b..", "", "a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fName) + " / " + c.fExtension);
        EXPECT_EQ(StripExtensionCopies(c.fName, c.fExtension), c.fStripped);
        if (c.fSet) {
            EXPECT_EQ(SetFileExtension(c.fName, c.fExtension), c.fSet);
        }
    }
}

TEST(StringHelpers, NumbersAsText)
{
    EXPECT_EQ(IntToString(-42), "-42");
    // The high 16 bits come first: 0x0001 and 0x0064 give 1/100. The next line shows that both
    // halves are read as unsigned, since 0xFFFF prints as 65535 and not -1.
    EXPECT_EQ(FormatTwoShortsAsText(0x00010064), "1/100");
    EXPECT_EQ(FormatTwoShortsAsText(0xFFFF0001), "65535/1");

    // The value is rounded to fPrecision decimals, and then trailing zeros go together with a bare
    // mark: 2.996 rounds to 3.00 and prints as "3". A negative value that rounds to zero loses its
    // sign.
    const struct { int32_t fPrecision; double fValue; const char* fText; } cases[] = {
        {2, 2.5, "2.5"},
        {2, 2.001, "2"},
        {2, 2.996, "3"},
        {2, 0.05, "0.05"},
        {3, 1.5, "1.5"},
        {0, 7.6, "8"},
        {2, 3e9, "3000000000"},                 // past the 32-bit range
        {2, -2.5, "-2.5"},                      // negative values keep their decimals
        {2, -0.001, "0"},
        {-3, 2.6, "3"},                         // a negative precision shows no decimals
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        EXPECT_EQ(DoubleToText(c.fPrecision, false, c.fValue), c.fText);
        // The second argument asks for the decimal mark of the message catalogue. With no factory
        // alive, both forms must use the point.
        EXPECT_EQ(DoubleToText(c.fPrecision, true, c.fValue), c.fText);   // no catalogue yet
    }
    {
        // The factory works for as long as it lives, so the block removes the comma before the
        // next factory is made. Only calls that pass true see it, and a whole number shows no mark
        // at all.
        CTestMessageFactory comma(",");
        EXPECT_EQ(DoubleToText(2, true, 2.5), "2,5");
        EXPECT_EQ(DoubleToText(2, true, 2.0), "2");
        EXPECT_EQ(DoubleToText(2, false, 2.5), "2.5");
    }
    CTestMessageFactory none("");
    EXPECT_EQ(DoubleToText(2, true, 2.5), "2.5");
}

TEST(StringHelpers, ParseDecimalReadsTheFirstNumber)
{
    // Text before the number is skipped, and point and comma both count as the decimal mark. A
    // minus still counts with a blank after it, but two of them give a positive number. After a
    // second mark the digits go on as decimals, so "1.2.3" reads as 1.23, whereas a blank between
    // digits ends the number.
    const struct { const char* fText; double fValue; } cases[] = {
        {"3.25", 3.25},
        {"3,25", 3.25},
        {"abc-3.5xyz", -3.5},
        {"--2", 2},
        {"- 7", -7},
        {"1.2.3", 1.23},                        // a second mark changes nothing
        {".5", 0.5},
        {"12 34", 12},
        {"007", 7},
        {"0.000", 0},
        {"1.0000000001", 1.0000000001},         // every decimal digit counts
        {"0,1234567891", 0.1234567891},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        // No row expects -99, so the check fails if the call reports success without storing a
        // value.
        double value = -99;
        EXPECT_TRUE(ParseDecimal(c.fText, value));
        EXPECT_DOUBLE_EQ(value, c.fValue);
    }
    // None of these texts holds a digit; signs and marks alone are not a number. The value must
    // then stay as the caller set it.
    for (const char* text : {"", "-", "no digits", ".,"}) {
        double value = -99;
        EXPECT_FALSE(ParseDecimal(text, value)) << text;
        EXPECT_EQ(value, -99);
    }
}

TEST(StringHelpers, ExtractNumberTakesOneNumberOffTheFront)
{
    // fDigits limits how many digits are taken, and zero or less means no limit. On overflow the
    // digit that would pass 32 bits stays in the text: 4294967296 stops at 429496729 and leaves
    // "6". A letter between the minus and the digits cancels the sign, a blank does not.
    const struct { const char* fText; int16_t fDigits; uint32_t fValue; bool fNegative, fOverflow; const char* fRest; } cases[] = {
        {"-42x", 0, 42, true, false, "x"},
        {"- 42", 0, 42, true, false, ""},       // blanks keep the sign
        {"-a42", 0, 42, false, false, ""},
        {"a-42", 0, 42, true, false, ""},
        {"12345", 3, 123, false, false, "45"},
        {"12345", -1, 12345, false, false, ""},
        {"4294967295", 0, 4294967295u, false, false, ""},
        {"4294967296", 0, 429496729, false, true, "6"},
        {"99999999999", 0, 999999999, false, true, "99"},
        {"4294967295/2", 0, 4294967295u, false, false, "/2"},   // the slash cannot overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        std::string text = c.fText;
        uint32_t value = 7;
        // Both flags start as the opposite of what the row expects, so a call that forgets to set
        // one fails.
        bool negative = !c.fNegative, overflow = !c.fOverflow;
        ASSERT_TRUE(ExtractNumber(value, negative, overflow, text, c.fDigits));
        EXPECT_EQ(value, c.fValue);
        EXPECT_EQ(negative, c.fNegative);
        EXPECT_EQ(overflow, c.fOverflow);
        EXPECT_EQ(text, c.fRest);
    }

    // A date, two digits at a time: the separators are skipped.
    std::string date = "2012:05:06";
    std::vector<uint32_t> fields;
    uint32_t value = 0;
    bool negative = false, overflow = false;
    // Each call cuts what it read off the front of date, which is what ends the loop. "2012" gives
    // 20 and 12, then ":05" gives 5 and ":06" gives 6, and the empty rest makes the call return
    // false.
    while (ExtractNumber(value, negative, overflow, date, 2))
        fields.push_back(value);
    EXPECT_EQ(fields, (std::vector<uint32_t>{20, 12, 5, 6}));

    for (const char* text : {"", "abc"}) {
        std::string unchanged = text;
        value = 7;
        EXPECT_FALSE(ExtractNumber(value, negative, overflow, unchanged, 0));
        EXPECT_EQ(unchanged, text);
        EXPECT_EQ(value, 7u);
    }
}

TEST(StringHelpers, UniqueNamesCountUpFromTheLastHash)
{
    // fAllowance is how often the name may already occur in the list and still be accepted. "Sea"
    // occurs twice, so an allowance of 1 forces a suffix and 2 does not. A name that already ends
    // in a number counts on from it: "Sky#1" becomes "Sky#2", not "Sky#1#1".
    const std::vector<std::string> names = {"Sky", "Sky#1", "Sea", "Sea"};
    const struct { const char* fName; int32_t fAllowance; const char* fResult; } cases[] = {
        {"Sun", 0, "Sun"},
        {"Sky", 0, "Sky#2"},
        {"Sky#1", 0, "Sky#2"},
        {"Sky", 1, "Sky"},                      // the name may meet itself once
        {"Sea", 1, "Sea#1"},                    // ... but not twice
        {"Sea", 2, "Sea"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fName) + " " + std::to_string(c.fAllowance));
        EXPECT_EQ(MakeUniqueName(c.fName, names, c.fAllowance), c.fResult);
    }
    EXPECT_EQ(MakeUniqueName("Sky", {}, 0), "Sky");

    // The list holds "N" and "N#1" to "N#499", which leaves 500 as the first free number. It is
    // also the last one tried: once "N#500" is taken, the result is empty, and callers must expect
    // that.
    std::vector<std::string> crowded = {"N"};
    for (int i = 1; i < 500; ++i)
        crowded.push_back("N#" + std::to_string(i));
    EXPECT_EQ(MakeUniqueName("N", crowded, 0), "N#500");
    crowded.push_back("N#500");
    EXPECT_EQ(MakeUniqueName("N", crowded, 0), "");
}

TEST(StringHelpers, HighestSuffixOfNumberedNames)
{
    // The prefix must be followed by one separator and at least three digits; text after the
    // digits does not matter, so "Export_042x" counts as 42. The third argument goes in and out
    // and is only ever raised, which lets a caller run it over many names in any order.
    const struct { const char* fName; int32_t fBefore, fAfter; } cases[] = {
        {"Export 007", 5, 7},
        {"Export 003", 5, 5},                   // only a larger number counts
        {"Export 1234", 0, 1234},
        {"Export_042x", 0, 42},
        {"Export 12", 0, 0},                    // fewer than three digits
        {"Export 12a", 0, 0},
        {"Other 123", 0, 0},
        {"Export 99999999999", 7, 7},           // not a number we could have made
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        int32_t highest = c.fBefore;
        UpdateHighestSuffix(c.fName, "Export", highest);
        EXPECT_EQ(highest, c.fAfter);
    }
    // Only the first 254 bytes take part.
    const std::string prefix = std::string(248, 'a') + "\xC3\xA9";
    int32_t highest = 0;
    // The prefix takes 250 bytes (248 letters and one two-byte character), so the blank and three
    // digits end exactly at byte 254 and still count.
    UpdateHighestSuffix(prefix + " 123", prefix, highest);
    EXPECT_EQ(highest, 123);
    // One more letter makes 255 bytes. Only "45" is left inside the window, which is fewer than
    // three digits, so 456 does not replace 123.
    UpdateHighestSuffix(prefix + "a 456", prefix + "a", highest);   // the 6 lies past the window
    EXPECT_EQ(highest, 123);

    // The result is the longest length within the limit that does not split a character. A limit
    // of 2 would cut the two-byte character after the "a", so 1 is left; a three-byte character
    // under a limit of 2 leaves 0. A limit past the end gives the length of the text.
    EXPECT_EQ(Utf8PrefixLength("a\xC3\xA9", 2), 1u);
    EXPECT_EQ(Utf8PrefixLength("a\xC3\xA9", 3), 3u);
    EXPECT_EQ(Utf8PrefixLength("\xE2\x82\xACx", 2), 0u);
    EXPECT_EQ(Utf8PrefixLength("abc", 10), 3u);
}
