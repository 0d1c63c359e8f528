/*
 * Checks the property-list value type and its XML reader and writer against hand-written
 * documents, against each other and against outside tools. Short helpers build values and wrap XML
 * fragments in a complete document. Most checks then compare the canonical text of the value that
 * comes out with that of the value expected. Tables of named cases cover what the reader accepts,
 * what it refuses with which reason, what it can drop and where its limits lie. Further tests pin
 * how values clamp, compare, share containers and clean their text, and the last two exchange
 * files with Python's plistlib.
 */
#include "PlistTestSupport.h"
#include "TestHome.h"
#include "UPlistValue.h"
#include "UPlistXml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace {
CPlistValue I(int64_t v) { return CPlistValue::Integer(v); }
CPlistValue R(double v) { return CPlistValue::Real(v); }
CPlistValue S(std::string_view v) { return CPlistValue::String(v); }
CPlistValue B(bool v) { return CPlistValue::Boolean(v); }
// The explicit size lets data hold zero bytes, which a plain C string would cut short.
CPlistValue D(std::string_view v) { return CPlistValue::Data(v.data(), v.size()); }
CPlistValue T(int64_t seconds) { return CPlistValue::Date(sPlistDate{seconds}); }
// The elements move into a shared array, so copies of the returned value refer to that same array
// until DeepCopy is used.
CPlistValue A(tPlistArray elements) { return CPlistValue::Array(std::make_shared<tPlistArray>(std::move(elements))); }
CPlistValue Dict(tPlistDictionary entries)
{
    return CPlistValue::Dictionary(std::make_shared<tPlistDictionary>(std::move(entries)));
}

// The text before the body is exactly 60 bytes: 38 for the XML declaration, 1 for the line break
// and 21 for the plist tag. Two tests below cut documents at byte positions counted from this, so
// changing the prefix moves their cuts.
std::string Document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Reads with the reader's default options; tests that need limits or dropped values call
// ReadPlistXml themselves.
bool Read(const std::string& xml, CPlistValue& value, std::string& error)
{
    return ReadPlistXml(xml.data(), xml.size(), value, error);
}

std::string Written(const CPlistValue& value)
{
    std::string xml, error;
    // An EXPECT is used because googletest's ASSERT macros need a function that returns void.
    // After a failed write the test goes on with whatever text is in xml.
    EXPECT_TRUE(WritePlistXml(value, xml, error)) << error;
    return xml;
}

// Arrays nested `depth` deep, written by hand.
std::string NestedArrays(int depth)
{
    // The innermost array is empty, so a depth of 2 gives two opening tags followed by two closing
    // tags, and the count of containers equals depth.
    std::string body;
    for (int i = 0; i < depth; ++i)
        body += "<array>";
    for (int i = 0; i < depth; ++i)
        body += "</array>";
    return Document(body);
}
}   // namespace

TEST(PlistXml, WritesTheStandardTabIndentedLayout)
{
    // The bytes 00 01 02 need their length given, as the literal would otherwise end at its first
    // zero; in Base64 they are AAEC. The string ends in a carriage return because an XML parser
    // turns a raw one into a line feed, so the writer has to emit it as a character reference to
    // keep it.
    const CPlistValue value = Dict({
        {"a", A({I(-5), R(0.25)})},
        {"b", D(std::string("\x00\x01\x02", 3))},
        {"c", Dict({})},
        {"d", T(978307200)},
        {"e & f", S("x<y\r")},
        {"t", B(true)},
        {"u", A({})},
    });
    const std::string xml = Written(value);
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC ";
    EXPECT_EQ(xml.substr(0, header.size()), header);
    // Searching for the tag with its opening bracket skips the DOCTYPE, where the word plist
    // stands without one. The rest of the DOCTYPE line is not compared.
    const std::string body = xml.substr(xml.find("<plist"));
    // The root value stands at the same column as the plist tag, and each container below it adds
    // one tab. Base64 lines take the indentation of their own data tag, and empty containers
    // collapse to a single tag.
    EXPECT_EQ(body, "<plist version=\"1.0\">\n"
                    "<dict>\n"
                    "\t<key>a</key>\n"
                    "\t<array>\n"
                    "\t\t<integer>-5</integer>\n"
                    "\t\t<real>0.25</real>\n"
                    "\t</array>\n"
                    "\t<key>b</key>\n"
                    "\t<data>\n"
                    "\tAAEC\n"
                    "\t</data>\n"
                    "\t<key>c</key>\n"
                    "\t<dict/>\n"
                    "\t<key>d</key>\n"
                    "\t<date>2001-01-01T00:00:00Z</date>\n"
                    "\t<key>e &amp; f</key>\n"
                    "\t<string>x&lt;y&#13;</string>\n"
                    "\t<key>t</key>\n"
                    "\t<true/>\n"
                    "\t<key>u</key>\n"
                    "\t<array/>\n"
                    "</dict>\n"
                    "</plist>\n");
}

TEST(PlistXml, EveryKindRoundTripsExactly)
{
    const CPlistValue original = EveryKind();
    const std::string xml = Written(original);
    CPlistValue read;
    std::string error;
    ASSERT_TRUE(Read(xml, read, error)) << error;
    // The canonical text shows the difference when this fails, while the next line checks the
    // equality operator itself.
    EXPECT_EQ(Canonical(read), Canonical(original));
    EXPECT_TRUE(read == original);
    EXPECT_EQ(Written(read), xml);   // the writer's form is stable

    // Not-a-number cannot equal itself but still travels.
    ASSERT_TRUE(Read(Written(A({R(std::numeric_limits<double>::quiet_NaN())})), read, error)) << error;
    EXPECT_TRUE(std::isnan((*read.ArrayValue())[0].RealValue()));
}

TEST(PlistXml, ReadsWhatOtherWritersWrite)
{
    // Each unit is stored low byte first whatever the host's byte order, so the leading U+FEFF
    // becomes the bytes FF FE, which mark little-endian UTF-16.
    std::string utf16;
    for (const char16_t unit :
         std::u16string(u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>\u00E9\u65E5</string></plist>")) {
        utf16 += char(unit & 0xFF);
        utf16 += char(unit >> 8);
    }
    // Some expected values follow from rules that are easy to miss. A real too large for a double
    // becomes infinity, and one too small becomes zero with its sign kept. Missing date fields
    // count as the first month, first day and midnight, so 2024-03Z is March 1, 1709251200. Three
    // Base64 digits carry 18 bits, so AAE gives the two bytes 00 01 and the last two bits are left
    // over.
    const struct {
        const char* fWhat;
        std::string fXml;
        CPlistValue fExpected;   // none: only that it parses
    } cases[] = {
        {"keys in any order", Document("<dict><key>b</key><integer>2</integer><key>a</key><integer>1</integer></dict>"),
         Dict({{"a", I(1)}, {"b", I(2)}})},
        {"the last of two equal keys", Document("<dict><key>a</key><true/><key>a</key><false/></dict>"),
         Dict({{"a", B(false)}})},
        {"integers with signs, blanks and hex",
         Document("<array><integer> +7 </integer><integer>0x1F</integer><integer>-0x10</integer>"
                  "<integer>-9223372036854775808</integer></array>"),
         A({I(7), I(31), I(-16), I(INT64_MIN)})},
        {"reals in every spelling",
         Document("<array><real>1E3</real><real>-infinity</real><real>+inf</real><real> 2 </real>"
                  "<real>1e999</real><real>-1e-999</real><real>.5</real></array>"),
         A({R(1000), R(-HUGE_VAL), R(HUGE_VAL), R(2), R(HUGE_VAL), R(-0.0), R(0.5)})},
        {"Base64 with blanks and without padding", Document("<array><data>AA\n\t EC</data><data>AAE</data><data/></array>"),
         A({D(std::string("\x00\x01\x02", 3)), D(std::string("\x00\x01", 2)), D("")})},
        {"references, CDATA and empty texts",
         Document("<array><string>&#x1F4F7;&amp;&#13;</string><string><![CDATA[<x>]]></string><string/></array>"),
         A({S("\xF0\x9F\x93\xB7&\r"), S("<x>"), S("")})},
        {"dates cut short", Document("<array><date>2024-03Z</date><date>2024Z</date><date>1969-12-31T23:59:59Z</date></array>"),
         A({T(1709251200), T(1704067200), T(-1)})},
        {"comments, instructions and a bare value at the root",
         Document("<!-- note --><?app hint?><string>x</string><!-- end -->"), S("x")},
        {"UTF-16 with a byte-order mark", utf16, S("\xC3\xA9\xE6\x97\xA5")},
        {"Latin-1 as declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>\xE9</string></plist>",
         S("\xC3\xA9")},
        {"256 nested containers", NestedArrays(256), CPlistValue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CPlistValue read;
        std::string error;
        // A failed read ends the whole test here, so the cases after it do not run.
        ASSERT_TRUE(Read(c.fXml, read, error)) << error;
        if (!c.fExpected.IsNone()) {
            EXPECT_EQ(Canonical(read), Canonical(c.fExpected));
        }
    }
}

TEST(PlistXml, RefusesWhatIsNoPropertyList)
{
    // Several cases sit one step past a limit: 18446744073709551616 is 2^64, -9223372036854775809
    // is one below the smallest signed value, and 257 containers is one more than the accepted
    // 256. The cut-off document keeps its first 60 bytes, which end right after the opening plist
    // tag. A lone fifth Base64 digit has only 6 bits, too few for a byte. The entity case expects
    // a reason that names the declaration, so what the entities would expand to does not matter.
    const struct {
        const char* fWhat;
        std::string fXml;
        const char* fReason;
    } cases[] = {
        {"nothing", "", "no element found"},
        {"not XML", "plist", "syntax error"},
        {"cut off", Document("<dict><key>a</key>").substr(0, 60), "line"},
        {"another root", "<dict/>", "outside <plist>"},
        {"an empty plist", Document(""), "no value"},
        {"two values", Document("<true/><false/>"), "a second value"},
        {"an unknown element", Document("<set/>"), "unknown element <set>"},
        {"a value without its key", Document("<dict><integer>1</integer></dict>"), "without its <key>"},
        {"a key after a key", Document("<dict><key>a</key><key>b</key><true/></dict>"), "<key> after <key>"},
        {"a key without a value", Document("<dict><key>a</key></dict>"), "without a value"},
        {"a key in an array", Document("<array><key>a</key></array>"), "<key> outside a dictionary"},
        {"an element inside a text", Document("<string>a<b/></string>"), "inside a value"},
        {"text between values", Document("<array>stray<true/></array>"), "text outside a value"},
        {"text in a boolean", Document("<true>yes</true>"), "text inside <true>"},
        {"an integer beyond 64 bits", Document("<integer>18446744073709551616</integer>"), "bad integer"},
        {"a negative integer beyond 64 bits", Document("<integer>-9223372036854775809</integer>"), "bad integer"},
        {"an integer with a fraction", Document("<integer>1.5</integer>"), "bad integer"},
        {"an empty integer", Document("<integer/>"), "bad integer"},
        {"two signs", Document("<real>+-1</real>"), "bad real"},
        {"a word for a real", Document("<real>one</real>"), "bad real"},
        {"month 13", Document("<date>2024-13-01T00:00:00Z</date>"), "bad date"},
        {"February 29 of 2023", Document("<date>2023-02-29T00:00:00Z</date>"), "bad date"},
        {"a date without Z", Document("<date>2024-01-01T00:00:00</date>"), "bad date"},
        {"a character outside Base64", Document("<data>AA*A</data>"), "bad Base64"},
        {"data after padding", Document("<data>AA==AA</data>"), "bad Base64"},
        {"a lone Base64 digit", Document("<data>AAAAA</data>"), "bad Base64"},
        {"an entity that expands a billion times",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<plist><string>&b;</string></plist>",
         "entity declaration"},
        {"257 nested containers", NestedArrays(257), "nested more than 256"},
        {"a million nested containers", NestedArrays(1000000), "nested more than 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The value starts with known content so that the last check of the loop can show that a
        // refused document leaves the caller's value as it was.
        CPlistValue read = S("untouched");
        std::string error;
        EXPECT_FALSE(Read(c.fXml, read, error));
        // The reason need only occur somewhere in the message, so the text around it may change
        // freely.
        EXPECT_NE(error.find(c.fReason), std::string::npos) << error;
        EXPECT_EQ(read.StringValue(), "untouched");
    }
}

// Readers of stored settings take the rest of a document when one value cannot be read, and
// refuse documents beyond their size or count of values.
TEST(PlistXml, ReadsAroundValuesThatCannotBeRead)
{
    // The expected values show what dropping means in each place: a dictionary loses the key
    // together with its value, an array closes the gap, and a bad root leaves a value of no kind
    // although the read still succeeds.
    const struct {
        const char* fWhat;
        std::string fXml;
        CPlistValue fExpected;
        const char* fDropped;
    } cases[] = {
        {"a bad integer in a dictionary",
         Document("<dict><key>a</key><integer>1</integer><key>b</key><integer>x</integer><key>c</key><true/></dict>"),
         Dict({{"a", I(1)}, {"c", B(true)}}), "bad integer \"x\" (key \"b\")"},
        {"an integer beyond 64 bits in an array",
         Document("<array><integer>18446744073709551616</integer><string>kept</string></array>"), A({S("kept")}),
         "bad integer"},
        {"a bad date, real and data",
         Document("<dict><key>d</key><date>never</date><key>r</key><real>one</real><key>b</key><data>*</data>"
                  "<key>k</key><integer>2</integer></dict>"),
         Dict({{"k", I(2)}}), "bad Base64"},
        {"the only value", Document("<integer>x</integer>"), CPlistValue(), "bad integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<std::string> dropped;
        sPlistReadOptions options;
        // Giving the reader this list is what turns a bad value from a refusal into a dropped
        // entry. With default options the test above expects a bad integer to fail the whole read.
        options.fDroppedValues = &dropped;
        CPlistValue read;
        std::string error;
        ASSERT_TRUE(ReadPlistXml(c.fXml.data(), c.fXml.size(), read, error, options)) << error;
        EXPECT_EQ(Canonical(read), Canonical(c.fExpected));
        // The list must not be empty here, because the failure message below reads its first
        // entry.
        ASSERT_FALSE(dropped.empty());
        bool named = false;
        // One matching entry is enough. The case with a bad date, real and data checks only the
        // Base64 message by its text; its other losses show in the expected dictionary, which
        // holds nothing but k.
        for (const std::string& line : dropped)
            named |= line.find(c.fDropped) != std::string::npos && line.starts_with("line ");
        EXPECT_TRUE(named) << dropped.front();
    }

    // Malformed XML is still refused whole.
    std::vector<std::string> dropped;
    sPlistReadOptions options;
    options.fDroppedValues = &dropped;
    // The prefix takes 60 bytes, so 70 keeps the dict tag and the first four characters of the key
    // tag, and the text ends inside a tag. The list for dropped values does not make the reader
    // accept that.
    const std::string cut = Document("<dict><key>a</key><integer>1</integer>").substr(0, 70);
    CPlistValue read;
    std::string error;
    EXPECT_FALSE(ReadPlistXml(cut.data(), cut.size(), read, error, options));
}

TEST(PlistXml, RefusesDocumentsBeyondTheirLimits)
{
    // The array counts as a value as well as the boolean in it, so this document holds two. Both
    // limits are inclusive: a document of exactly fMaxBytes bytes and fMaxValues values is still
    // read.
    const std::string twoValues = Document("<array><true/></array>");
    const struct {
        const char* fWhat;
        size_t fMaxBytes;
        size_t fMaxValues;
        bool fRead;
        const char* fReason;
    } cases[] = {
        {"within both", twoValues.size(), 2, true, ""},
        {"one byte too many", twoValues.size() - 1, 2, false, "more than the"},
        {"one value too many", twoValues.size(), 1, false, "more than 1 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPlistReadOptions options;
        options.fMaxBytes = c.fMaxBytes;
        options.fMaxValues = c.fMaxValues;
        CPlistValue read;
        std::string error;
        EXPECT_EQ(ReadPlistXml(twoValues.data(), twoValues.size(), read, error, options), c.fRead);
        EXPECT_NE(error.find(c.fReason), std::string::npos) << error;
    }
}

TEST(PlistValue, IntegersBeyondTheSignedRangeKeepTheirValue)
{
    const CPlistValue largest = CPlistValue::UnsignedInteger(UINT64_MAX);
    EXPECT_EQ(largest.Kind(), CPlistValue::eInteger);
    EXPECT_TRUE(largest.IsLargeUnsigned());
    EXPECT_EQ(largest.UnsignedValue(), UINT64_MAX);
    // The signed getter clamps, so its result alone cannot tell this value from INT64_MAX. The
    // inequality with INT64_MAX below guards against comparing through it.
    EXPECT_EQ(largest.IntegerValue(), INT64_MAX);
    // A double cannot hold 2^64 - 1, so both sides are the nearest one, 2^64.
    EXPECT_EQ(largest.RealValue(), 18446744073709551615.0);
    EXPECT_TRUE(largest == CPlistValue::UnsignedInteger(UINT64_MAX));
    EXPECT_FALSE(largest == I(INT64_MAX));
    // As 64 raw bits, UINT64_MAX and -1 are the same, so equality has to take signedness into
    // account.
    EXPECT_FALSE(largest == I(-1));
    // Only values above INT64_MAX count as large unsigned. A small one such as 5 is the same as a
    // signed integer and compares equal to it.
    EXPECT_FALSE(CPlistValue::UnsignedInteger(5).IsLargeUnsigned());
    EXPECT_TRUE(CPlistValue::UnsignedInteger(5) == I(5));
    // The unsigned getter clamps at both ends: negative numbers give 0 and reals beyond the range
    // give UINT64_MAX.
    EXPECT_EQ(I(-3).UnsignedValue(), 0u);
    EXPECT_EQ(R(1e30).UnsignedValue(), UINT64_MAX);
    EXPECT_NE(Written(largest).find("<integer>18446744073709551615</integer>"), std::string::npos);
    CPlistValue read;
    std::string error;
    ASSERT_TRUE(Read(Written(largest), read, error)) << error;
    EXPECT_EQ(read.UnsignedValue(), UINT64_MAX);
}

TEST(PlistXml, WriterRefusesWhatItCannotNest)
{
    // This is already one container, so the loop starts at 1 and ends with exactly kPlistMaxDepth
    // of them, the deepest nesting the writer accepts. One more array around it must fail.
    CPlistValue deep = A({});
    for (int i = 1; i < kPlistMaxDepth; ++i)
        deep = A({deep});
    std::string xml, error;
    EXPECT_TRUE(WritePlistXml(deep, xml, error)) << error;
    EXPECT_FALSE(WritePlistXml(A({deep}), xml, error));
    EXPECT_NE(error.find("nested more than 256"), std::string::npos) << error;
    // The string still held the text of the successful write before, so a failed write has to
    // clear it.
    EXPECT_TRUE(xml.empty());

    // A dictionary that holds itself is refused, not followed for ever.
    CPlistValue loop = Dict({});
    (*loop.DictionaryValue())["self"] = loop;
    EXPECT_FALSE(WritePlistXml(loop, xml, error));
    // The dictionary holds a shared reference to itself, which would keep it alive for ever;
    // clearing it breaks the cycle so that its memory is released.
    loop.DictionaryValue()->clear();
    // A value of no kind cannot be written as a document either.
    EXPECT_FALSE(WritePlistXml(CPlistValue(), xml, error));
}

TEST(PlistValue, StringsHoldOnlyTextThatXmlCarries)
{
    // These are the UTF-8 bytes of U+FFFD. Bytes that form no valid sequence are replaced one by
    // one, so the three bytes of an encoded surrogate give three of them. Well-formed characters
    // that XML forbids are replaced whole, so the six bytes of U+FFFE and U+FFFF give two.
    const std::string kReplacement = "\xEF\xBF\xBD";
    const struct {
        const char* fWhat;
        std::string fBytes;
        std::string fHeld;
    } cases[] = {
        {"plain text", "caf\xC3\xA9 \xF0\x9F\x93\xB7\t\n\r", "caf\xC3\xA9 \xF0\x9F\x93\xB7\t\n\r"},
        {"control characters", std::string("a\x01" "b\x00" "c\x1F", 6), "a" + kReplacement + "b" + kReplacement + "c" + kReplacement},
        {"a byte that is no UTF-8", "Gr\xFC\xDF" "e", "Gr" + kReplacement + kReplacement + "e"},
        {"a cut sequence", "x\xE6\x97", "x" + kReplacement + kReplacement},
        {"an overlong slash", "\xC0\xAF", kReplacement + kReplacement},
        {"an encoded surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"the non-characters XML forbids", "\xEF\xBF\xBE\xEF\xBF\xBF", kReplacement + kReplacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(CPlistValue::String(c.fBytes).StringValue(), c.fHeld);
        // The check and the constructor must agree: text passes as safe exactly when String would
        // keep it unchanged.
        EXPECT_EQ(IsXmlSafeUtf8(c.fBytes), c.fBytes == c.fHeld);
    }
    // The first 0xD800 is followed by a letter, 0xDC00 has no high half before it, and the last
    // 0xD800 ends the text, so each becomes one replacement. Only 0xD83D with 0xDCF7 is a pair and
    // becomes a single four-byte character.
    const char16_t unpaired[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDCF7, 0xD800};
    EXPECT_EQ(CPlistValue::String(std::u16string_view(unpaired, std::size(unpaired))).StringValue(),
              "a" + kReplacement + "b" + kReplacement + "\xF0\x9F\x93\xB7" + kReplacement);
}

// Seconds count from the start of 1970 and are negative before it. PlistDateFromFields carries
// overflowing fields into the next larger one: month 13 of 2023 is January 2024, its day 32 is
// February 1, and hour 24 makes that February 2. The XML reader, in contrast, refuses a document
// with month 13.
TEST(PlistValue, DatesConvertBetweenFieldsAndSeconds)
{
    // The leap-year rule is tested from both sides: 2000 has a February 29, being divisible by
    // 400, while 2100 has none. The first and last rows of years 1 and 9999 test dates far from
    // 1970.
    const struct {
        sPlistDateFields fFields;
        int64_t fSeconds;
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{1969, 12, 31, 23, 59, 59}, -1},
        {{2001, 1, 1, 0, 0, 0}, 978307200},
        {{2000, 2, 29, 12, 0, 0}, 951825600},
        {{2100, 3, 1, 0, 0, 0}, 4107542400},
        {{1, 1, 1, 0, 0, 0}, -62135596800},
        {{9999, 12, 31, 23, 59, 59}, 253402300799},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSeconds);
        EXPECT_EQ(PlistDateFromFields(c.fFields).fSeconds, c.fSeconds);
        const sPlistDateFields back = PlistFieldsFromDate(sPlistDate{c.fSeconds});
        // Tying the fields into tuples compares all six at once, so a wrong carry in any of them
        // fails the case.
        EXPECT_EQ(std::tie(back.fYear, back.fMonth, back.fDay, back.fHour, back.fMinute, back.fSecond),
                  std::tie(c.fFields.fYear, c.fFields.fMonth, c.fFields.fDay, c.fFields.fHour, c.fFields.fMinute,
                           c.fFields.fSecond));
    }
    // Fields beyond their range count on.
    EXPECT_EQ(PlistDateFromFields({2023, 13, 32, 24, 0, 0}).fSeconds, PlistDateFromFields({2024, 2, 2, 0, 0, 0}).fSeconds);
}

TEST(PlistValue, CopiesShareContainersAndCompareByContent)
{
    CPlistValue dictionary = Dict({{"n", I(1)}});
    CPlistValue shared = dictionary;
    // The deep copy has to be taken before the change below, which shows in the original through
    // the shared dictionary but must not reach this copy.
    CPlistValue deep = dictionary.DeepCopy();
    (*shared.DictionaryValue())["n"] = I(2);
    EXPECT_EQ((*dictionary.DictionaryValue())["n"].IntegerValue(), 2);
    EXPECT_EQ((*deep.DictionaryValue())["n"].IntegerValue(), 1);
    EXPECT_FALSE(deep == dictionary);

    // INT64_MAX and INT64_MAX - 1 round to the same double, so two integers must be compared as
    // integers. An integer and a real are equal when their numbers are, also inside arrays, but a
    // boolean never equals the number 1.
    const struct {
        CPlistValue fA, fB;
        bool fEqual;
    } cases[] = {
        {I(3), R(3.0), true},         // numbers are one kind
        {I(3), R(3.5), false},
        {I(INT64_MAX), I(INT64_MAX - 1), false},
        {S("3"), I(3), false},
        {B(true), I(1), false},
        {D("ab"), D("ab"), true},
        {T(5), T(6), false},
        {A({I(1), S("x")}), A({R(1), S("x")}), true},
        {Dict({{"a", I(1)}}), Dict({{"b", I(1)}}), false},
        {R(std::nan("")), R(std::nan("")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fA == c.fB, c.fEqual) << Canonical(c.fA) << " " << Canonical(c.fB);
        // Kind and equality are separate questions: 3 and 3.5 have the same kind without being
        // equal, because integers and reals count as one kind here. Other values need the same
        // Kind().
        EXPECT_EQ(c.fA.HasSameKind(c.fB), c.fA.IsNumber() ? c.fB.IsNumber() : c.fA.Kind() == c.fB.Kind());
    }
    // Reals are cut towards zero, clamped to the signed range, and not-a-number gives 0. A plain
    // C++ cast is undefined for the last two, so the getter has to handle them itself.
    EXPECT_EQ(R(-2.9).IntegerValue(), -2);
    EXPECT_EQ(R(1e300).IntegerValue(), INT64_MAX);
    EXPECT_EQ(R(std::nan("")).IntegerValue(), 0);
    EXPECT_EQ(I(-7).RealValue(), -7.0);
}

TEST(PlistXml, PlistlibReadsWhatWeWrite)
{
    const std::string path = NewScratchFolder() + "/every.plist";
    WriteWholeFile(path, Written(EveryKind()));
    std::string output;
    ASSERT_TRUE(RunPlistScript("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", path, output)) << output;
    // The script's canon function and Canonical must produce identical text, so a change to one
    // format needs the same change in the other.
    EXPECT_EQ(output, Canonical(EveryKind()));
    // This needs xmllint on the search path, as the shell returns a nonzero status without it. The
    // nonet option keeps it from going to the network for the DTD.
    EXPECT_EQ(std::system(("xmllint --noout --nonet '" + path + "'").c_str()), 0);
}

TEST(PlistXml, ReadsWhatPlistlibWrites)
{
    const std::string path = NewScratchFolder() + "/theirs.plist";
    // In a raw string the backslash escapes reach Python untouched and are decoded there. The
    // integers lie on both sides of the signed limit: 2**63 is the first that needs the unsigned
    // form. The 1955 date gives negative seconds, and the blob holds every byte value three times,
    // 768 bytes in all.
    const std::string script = R"(
value = {
    'streamableVersion': 2,
    'Name': 'R\u00e9glage \U0001F4F7 <&>',
    'Big': 2**62, 'Small': -2**63, 'Largest': 2**64 - 1, 'Above signed': 2**63, 'Ratio': 0.1, 'Flag': True, 'Off': False,
    'Stamp': datetime.datetime(2011, 7, 8, 9, 10, 11),
    'Before': datetime.datetime(1955, 11, 5, 6, 0, 0),
    'Blob': bytes(range(256)) * 3,
    'Nested': [[1, [2.5, [b'', 'x']]], [], {}, [{'a': [True]}, {'b': datetime.datetime(2000, 1, 1)}]],
    'Empty': '',
    'Line ends': 'a\nb\tc',
}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_XML)
print(canon(value))
)";
    // The expected text comes from Python's own value, not from reading the file back, so
    // plistlib's reader plays no part in the comparison.
    std::string expected;
    ASSERT_TRUE(RunPlistScript(script, path, expected)) << expected;
    const std::string xml = ReadWholeFile(path);
    CPlistValue read;
    std::string error;
    ASSERT_TRUE(Read(xml, read, error)) << error;
    EXPECT_EQ(Canonical(read), expected);
}
