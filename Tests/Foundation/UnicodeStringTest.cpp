/*
 * Checks conversion between UTF-16 text and bytes in many encodings, together with UTF-8
 * validation and comparison. The two directions treat bad input differently: writing bytes stops
 * at the first character the encoding lacks and keeps what came before, while reading malformed
 * bytes gives nothing at all. Fixed tables cover the edge cases, and python3's codecs supply
 * independent results for whole character sets. Results are often compared as hex, so that a
 * failure prints readably whatever the bytes are.
 */
#include "ExternalProgram.h"
#include "UUnicodeString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {
// Hex of the code units, so that failures print readably.
std::string UnitsHex(const tUnicodeString& units)
{
    std::string hex;
    // Room for four hex digits, the blank and the terminating zero; a 16-bit unit never needs more
    // digits.
    char piece[8];
    for (char16_t unit : units) {
        std::snprintf(piece, sizeof piece, "%04x ", unsigned(unit));
        hex += piece;
    }
    return hex;
}

std::string BytesHex(const std::string& bytes)
{
    std::string hex;
    char piece[4];
    // The unsigned type matters: a plain char may be negative from 0x80 on and would print as
    // eight digits.
    for (unsigned char byte : bytes) {
        std::snprintf(piece, sizeof piece, "%02x", byte);
        hex += piece;
    }
    return hex;
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    // Takes two digits at a time and ignores an odd one at the end. Text that is not hex makes
    // stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Runs a script with the system's python3 and answers its standard output.
std::string RunPython(const std::string& script)
{
    // Only the output is passed on, so callers must check that it is not empty before they rely on
    // it.
    return RunPythonScript(script, "", eErrorOutput::kShow).fOutput;
}
}   // namespace

TEST(UnicodeString, StringConversionsByEncoding)
{
    const char16_t withZero[] = {u'a', u'b', 0, u'c'};
    const char16_t unpaired[] = {u'a', u'b', 0xD800, u'c'};
    // fBytes is what the units convert to, cut at the first one that cannot be converted: the
    // Latin-1 row stops at the euro and never reaches the second accent. The rows without a round
    // trip are the ones that lose text this way.
    const struct {
        const char* fWhat;
        tUnicodeString fUnits;
        int32_t fEncoding;
        std::string fBytes;
        bool fRoundTrip;            // the bytes convert back to the units
    } cases[] = {
        {"a zero unit ends the text", tUnicodeString(withZero, 4), kEncodingUTF8, "ab", false},
        {"an unpaired surrogate stops UTF-8", tUnicodeString(unpaired, 4), kEncodingUTF8, "ab", false},
        {"surrogate pair", u"x\U0001F600", kEncodingUTF8, "x\xF0\x9F\x98\x80", true},
        {"ASCII stops at the accent", u"caf\u00e9s", kEncodingASCII, "caf", false},
        {"Latin-1 stops at the euro", u"\u00e9\u20ac\u00e9", kEncodingISOLatin1, "\xE9", false},
        {"Mac Roman", u"\u00e9\u20ac\u2206\uF8FF", kEncodingMacRoman, "\x8E\xDB\xC6\xF0", true},
        {"index 13 is Mac Roman", u"\u00e9", 13, "\x8E", true},
        {"index -3 is Mac Roman", u"\u00e9", -3, "\x8E", true},
        {"application encoding", u"\u00e9", kEncodingApplication, "\xC3\xA9", true},
        {"system encoding", u"\u00e9", kEncodingSystemDefault, "\xC3\xA9", true},
        {"Windows Latin 1", u"\u201cok\u201d", kEncodingWindowsLatin1, "\x93ok\x94", true},
        {"UTF-16 in host order", u"A\u00e9", kEncodingUTF16, std::string("A\0\xE9\0", 4), true},
        {"non-lossy ASCII", u"a\\\u00e9\U0001F600", kEncodingNonLossyASCII,
         "a\\\\\\u00e9\\ud83d\\ude00", true},
        {"non-lossy ASCII longer than four bytes a unit", u"\u00e9\u00e9\u00e9", kEncodingNonLossyASCII,
         "\\u00e9\\u00e9\\u00e9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(BytesHex(UnicodeStringToBytes(c.fUnits, c.fEncoding)), BytesHex(c.fBytes));
        if (c.fRoundTrip) {
            EXPECT_EQ(UnitsHex(BytesToUnicodeString(c.fBytes, c.fEncoding)), UnitsHex(c.fUnits));
        }
    }
    // The literal is split because a hex escape takes in all hex digits that follow, and the "e"
    // would become part of it.
    EXPECT_EQ(UnicodeToUtf8(u"Stra\u00dfe"), "Stra\xC3\x9F" "e");
    EXPECT_EQ(Utf8ToUnicode("Stra\xC3\x9F" "e"), u"Stra\u00dfe");
}

TEST(UnicodeString, InvalidInputConvertsToNothing)
{
    // One bad sequence voids the whole text, even its good start: "ab" before a cut character is
    // not returned. The overlong rows spell a slash in more bytes than it needs, "\xED\xA0\x80"
    // would be U+D800, and "\xF4\x90\x80\x80" would be U+110000, just past the last code point.
    const struct {
        const char* fWhat;
        std::string fBytes;
        int32_t fEncoding;
    } cases[] = {
        {"cut sequence", "ab\xC3", kEncodingUTF8},
        {"stray continuation", "a\x80" "b", kEncodingUTF8},
        {"overlong slash", "\xC0\xAF", kEncodingUTF8},
        {"overlong three bytes", "\xE0\x80\xAF", kEncodingUTF8},
        {"encoded surrogate", "\xED\xA0\x80", kEncodingUTF8},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kEncodingUTF8},
        {"0xFF byte", "a\xFF" "b", kEncodingUTF8},
        {"8-bit byte in ASCII", "a\xE9", kEncodingASCII},
        {"undefined byte of code page 1252", "a\x81", kEncodingWindowsLatin1},
        {"cut double-byte character", "\x93\xfa\x96", kEncodingDOSJapanese},
        {"odd UTF-16 length", std::string("A\0B", 3), kEncodingUTF16},
        {"unknown escape", "a\\x", kEncodingNonLossyASCII},
        {"short escape", "\\u12", kEncodingNonLossyASCII},
        {"8-bit byte in non-lossy ASCII", "\xE9", kEncodingNonLossyASCII},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(BytesToUnicodeString(c.fBytes, c.fEncoding), u"");
        EXPECT_EQ(ConvertTextEncoding(c.fBytes, c.fEncoding, kEncodingUTF8), "");
    }
    EXPECT_EQ(Utf8ToUnicode("ok\xC3"), u"");
}

TEST(UnicodeString, ConvertTextEncodingGoesThroughUtf16)
{
    EXPECT_EQ(ConvertTextEncoding("caf\xC3\xA9", kEncodingUTF8, kEncodingMacRoman), "caf\x8E");
    EXPECT_EQ(ConvertTextEncoding("\xDB 5", kEncodingMacRoman, kEncodingUTF8), "\xE2\x82\xAC 5");
    // Latin-1 has no euro, and it comes first, so even the convertible " 5" after it is lost.
    EXPECT_EQ(ConvertTextEncoding("\xDB 5", kEncodingMacRoman, kEncodingISOLatin1), "");   // stops at once
    EXPECT_EQ(ConvertTextEncoding("", kEncodingUTF8, kEncodingMacRoman), "");
}

TEST(UnicodeString, WellFormedUtf8)
{
    const struct {
        const char* fWhat;
        std::string fText;
        bool fValid;
    } cases[] = {
        {"ASCII and nothing", "", true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7", true},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a lone continuation byte", "a\x80", false},
        {"cut at the end", "caf\xC3", false},
        {"code page 1252", "caf\xE9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(IsValidUtf8(c.fText), c.fValid);
    }
    // The byte 0xE9, refused as UTF-8 above, is read here as an accented e. 0x80 becomes the euro,
    // as in code page 1252; in Latin-1 it would be a control character.
    EXPECT_EQ(ConvertTextEncoding("caf\xE9 \x80", kEncodingLegacyText, kEncodingUTF8), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(UnicodeString, BufferConversions)
{
    // The filler shows which units a call has written.
    char16_t units[8] = {0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777};
    try {
        // Three characters need four units because of the terminating zero, so a capacity of 3
        // must throw before anything is stored.
        BytesToUnicode(units, 3, "abc", kEncodingUTF8);
        ADD_FAILURE() << "no overflow";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "UnicodeBuffer overflow");
    }
    EXPECT_EQ(units[0], 0x7777);                         // nothing stored
    // The result leaves out the terminating zero, although the zero is written.
    EXPECT_EQ(BytesToUnicode(units, 4, "abc", kEncodingUTF8), 3);
    EXPECT_EQ(tUnicodeString(units, 4), tUnicodeString(u"abc\0", 4));
    // Without a buffer the call only measures, and it counts units, not bytes: five bytes make
    // four units.
    EXPECT_EQ(BytesToUnicode(nullptr, 0, "caf\xC3\xA9", kEncodingUTF8), 4);
    EXPECT_EQ(BytesToUnicode(units, 8, nullptr, kEncodingUTF8), 0);
    EXPECT_EQ(BytesToUnicode(units, 8, "\xC3", kEncodingUTF8), 0);
    // A UTF-16 text ends at its first zero unit, not at its first zero byte.
    EXPECT_EQ(BytesToUnicode(units, 8, std::string("A\0B\0\0\0", 6).c_str(), kEncodingUTF16), 2);
    EXPECT_EQ(tUnicodeString(units, 3), tUnicodeString(u"AB\0", 3));

    const tUnicodeString text = u"\u00e9\u20ac";          // 2 + 3 bytes in UTF-8
    char bytes[8];
    std::memset(bytes, 'x', sizeof bytes);
    EXPECT_EQ(UnicodeToBytes(text.data(), 2, nullptr, 0, kEncodingUTF8), 5);
    // One byte has room only for the terminating zero. The result is then the size the text needs,
    // and the buffer stays as it was.
    EXPECT_EQ(UnicodeToBytes(text.data(), 2, bytes, 1, kEncodingUTF8), 5);        // no room: measures
    EXPECT_EQ(bytes[0], 'x');
    // The zero takes one of the five bytes. The first character fills two of the other four, and
    // the euro needs three, so it is left out whole and the result is 2. With six bytes, as below,
    // both fit.
    EXPECT_EQ(UnicodeToBytes(text.data(), 2, bytes, 5, kEncodingUTF8), 2);        // whole characters only
    EXPECT_EQ(std::string(bytes, 3), std::string("\xC3\xA9\0", 3));
    EXPECT_EQ(UnicodeToBytes(text.data(), 2, bytes, 6, kEncodingUTF8), 5);
    EXPECT_EQ(std::string(bytes, 6), std::string("\xC3\xA9\xE2\x82\xAC\0", 6));
    EXPECT_EQ(UnicodeToBytes(text.data(), 2, bytes, 6, kEncodingMacRoman), 2);
    EXPECT_EQ(std::string(bytes, 3), std::string("\x8E\xDB\0", 3));
    // A null text or a length of zero gives 0.
    EXPECT_EQ(UnicodeToBytes(nullptr, 2, bytes, 6, kEncodingUTF8), 0);
    EXPECT_EQ(UnicodeToBytes(text.data(), 0, bytes, 6, kEncodingUTF8), 0);
}

TEST(UnicodeString, ComparisonsUseUtf8ByteOrder)
{
    // Order follows the UTF-8 bytes: "P" (0x50) sorts before "p" (0x70), and a text before any
    // longer one that starts with it. U+FF61 begins with 0xEF and the emoji with 0xF0, although
    // its first unit 0xD83D is below 0xFF61.
    EXPECT_EQ(CompareUnicodeNoCase(u"Photo_0012.TIF", u"photo_0012.tif"), 0);
    EXPECT_NE(CompareUnicode(u"Photo_0012.TIF", u"photo_0012.tif"), 0);
    EXPECT_LT(CompareUnicode(u"Photo", u"photo"), 0);
    EXPECT_LT(CompareUnicode(u"ab", u"abc"), 0);
    EXPECT_EQ(CompareUnicode(u"\u00e9t\u00e9", u"\u00e9t\u00e9"), 0);
    // As code units U+FF61 sorts after a surrogate pair; as UTF-8 it sorts before it.
    EXPECT_LT(CompareUnicode(u"\uFF61", u"\U0001F600"), 0);
    EXPECT_NE(CompareUnicodeNoCase(u"\u00c9", u"\u00e9"), 0);     // only ASCII letters fold
}

// Every byte of the single-byte encodings, against python3's codecs.
TEST(UnicodeString, SingleByteTablesMatchAnIndependentCodec)
{
    // Prints one line per codec: its name, then 255 words, each the UTF-16 unit of a byte in hex
    // or "--" where the byte is undefined. Byte 0 is left out because a zero ends a text.
    const std::string output = RunPython(R"(
for codec in ('mac_roman', 'cp1252', 'latin-1', 'ascii'):
    row = []
    for b in range(1, 256):
        try:
            row.append(bytes([b]).decode(codec).encode('utf-16-be').hex())
        except UnicodeDecodeError:
            row.append('--')
    print(codec, ' '.join(row))
)");
    ASSERT_FALSE(output.empty()) << "python3 gave nothing";
    const std::map<std::string, int32_t> encodings = {
        {"mac_roman", kEncodingMacRoman}, {"cp1252", kEncodingWindowsLatin1},
        {"latin-1", kEncodingISOLatin1}, {"ascii", kEncodingASCII}};
    std::istringstream lines(output);
    std::string codec;
    int checked = 0;
    // The name is read here and the inner loop takes exactly 255 words, which puts the next read
    // on the next name. Changing the range in the script means changing it here too.
    while (lines >> codec) {
        SCOPED_TRACE(codec);
        // An unknown codec name makes at() throw, so a new codec in the script needs an entry in
        // the map.
        const int32_t encoding = encodings.at(codec);
        for (int b = 1; b < 256; ++b) {
            std::string expected;
            lines >> expected;
            const std::string byte(1, char(b));
            const tUnicodeString units = BytesToUnicodeString(byte, encoding);
            if (expected == "--") {
                EXPECT_EQ(units, u"") << "byte " << b;
                continue;
            }
            EXPECT_EQ(UnitsHex(units), UnitsHex(tUnicodeString(1, char16_t(std::stoi(expected, nullptr, 16)))))
                << "byte " << b;
            // The way back is checked only for defined bytes, since the others gave no unit to
            // convert.
            EXPECT_EQ(UnicodeStringToBytes(units, encoding), byte) << "byte " << b;
        }
        ++checked;
    }
    // Without this count, output that ended early would pass with some codecs unchecked.
    EXPECT_EQ(checked, 4);
}

// Texts in the double-byte encodings, against python3's codecs in both directions; the Mac CJK
// indexes are served by their nearest charsets.
TEST(UnicodeString, DoubleByteTextsMatchAnIndependentCodec)
{
    // Each line holds the encoding index, the sample in UTF-8 and the sample in its own charset.
    // Both texts are in hex, so blanks inside them cannot break the reading by words. The raw
    // literal hands both backslashes to Python, which makes one of them.
    const std::string output = RunPython(R"(
samples = [(1, 'cp932', '写真のテスト \\~'), (5, 'cp932', 'ｶﾒﾗ 写真 №'),
           (2, 'gb2312', '照片测试 abc'), (6, 'cp936', '照片测试 ＡＢ·'),
           (3, 'big5', '照片測試 abc'), (7, 'cp950', '照片測試 €')]
for index, codec, text in samples:
    print(index, text.encode('utf-8').hex(), text.encode(codec).hex())
)");
    ASSERT_FALSE(output.empty()) << "python3 gave nothing";
    std::istringstream lines(output);
    int32_t encoding;
    std::string utf8, bytes;
    int checked = 0;
    while (lines >> encoding >> utf8 >> bytes) {
        SCOPED_TRACE(encoding);
        const tUnicodeString text = Utf8ToUnicode(FromHex(utf8));
        // An empty text here would mean that the UTF-8 conversion failed, and the comparisons
        // below would say nothing about the charset.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(BytesHex(UnicodeStringToBytes(text, encoding)), bytes);
        EXPECT_EQ(UnitsHex(BytesToUnicodeString(FromHex(bytes), encoding)), UnitsHex(text));
        ++checked;
    }
    EXPECT_EQ(checked, 6);
    // A character outside the charset ends the text there.
    EXPECT_EQ(UnicodeStringToBytes(u"\u5199\u771f\U0001F600x", kEncodingDOSJapanese), "\x8e\xca\x90\x5e");
}
