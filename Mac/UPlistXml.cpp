/*
 * Turns a value tree into a property-list XML document and back. Writing recurses through the tree
 * and appends to one string, which is emptied again on failure. Reading feeds the bytes to expat,
 * whose callbacks run a small state machine: a start tag opens a container or a scalar, text
 * collects, and the end tag converts it and attaches the result to the container on top of the
 * stack. The first error is kept, stops expat and makes the later callbacks do nothing. Both
 * directions enforce the same nesting limit, and the caller's root changes only when reading
 * succeeds.
 */
#include "UPlistXml.h"

#include "UPlistValue.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
// The document's fixed lines: the standard declaration and document type of property lists.
constexpr const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr const char kFooter[] = "</plist>\n";
// Base64 characters per line of a <data> element.
constexpr size_t kBase64LineLength = 76;
// A digit's position is its value; the encoder indexes this string and the decoder searches it.
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// expat takes its input as int-sized pieces.
constexpr size_t kParseChunk = size_t(1) << 30;

// As the state of the reader, eUnknown also means that no scalar element is open.
enum eElement : uint8_t { ePlist, eDict, eArray, eKey, eString, eInteger, eReal, eTrue, eFalse, eData, eDate, eUnknown };

constexpr struct {
    const char* fName;
    eElement fElement;
} kElements[] = {
    {"plist", ePlist}, {"dict", eDict},       {"array", eArray}, {"key", eKey},   {"string", eString}, {"integer", eInteger},
    {"real", eReal},   {"true", eTrue},       {"false", eFalse}, {"data", eData}, {"date", eDate},
};

eElement ElementNamed(const char* name)
{
    for (const auto& entry : kElements)
        if (std::strcmp(entry.fName, name) == 0)
            return entry.fElement;
    return eUnknown;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool IsBlank(std::string_view text)
{
    return Trimmed(text).empty();
}

// Decimal with an optional sign, or hexadecimal after "0x": the whole signed 64-bit range, and
// beyond it the unsigned one, which other writers use for counters and identifiers.
bool ParseInteger(std::string_view text, CPlistValue& value)
{
    text = Trimmed(text);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        text.remove_prefix(1);
    int base = 10;
    // A bare "0x" stays decimal and fails below, because the conversion stops at the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // The one sign allowed is already taken, so "--5" and "0x-5" fail here.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return false;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The whole text must be used up, so "12a" fails; a magnitude above 2^64 - 1 fails by its
    // error code.
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    constexpr uint64_t kLargest = uint64_t(std::numeric_limits<int64_t>::max());
    if (!negative) {
        value = CPlistValue::UnsignedInteger(magnitude);
        return true;
    }
    if (magnitude > kLargest + 1)
        return false;
    // Negating while still unsigned avoids signed overflow: a magnitude of 2^63 becomes the
    // smallest int64_t.
    value = CPlistValue::Integer(int64_t(0 - magnitude));
    return true;
}

// Decimal or exponent notation, "inf", "infinity" and "nan" in any case, with an optional sign;
// independent of the locale.
bool ParseReal(std::string_view text, double& value)
{
    text = Trimmed(text);
    // from_chars takes a minus sign but no plus, so the plus is removed here; "+-1" must then be
    // refused by hand, as the rest would be read as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return false;
    }
    const bool negative = !text.empty() && text.front() == '-';
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return false;
    // from_chars still reports where the number ended but leaves the value unset, so it is chosen
    // here: "1e-400" gives 0 and "-1e400" gives minus infinity.
    if (error == std::errc::result_out_of_range) {
        // Too small underflows to zero, too large overflows to infinity.
        const bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        value = negative ? -magnitude : magnitude;
        return true;
    }
    // Empty text gets this far, since its end is also its start, and fails by its error code.
    return error == std::errc();
}

// The caller must drop the value on failure: it may hold the digits read before the bad one.
bool ParseDigits(std::string_view text, size_t at, size_t count, int32_t& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The month indexes a table and must already be known to lie within 1 to 12.
int32_t DaysInMonth(int32_t year, int32_t month)
{
    static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DDTHH:MM:SSZ"; the parts after the year may be left off from any point on, as long
// as the "Z" ends the text.
bool ParseDate(std::string_view text, sPlistDate& date)
{
    text = Trimmed(text);
    if (text.empty() || text.back() != 'Z')
        return false;
    text.remove_suffix(1);
    // Parts left off keep their defaults, so "2024Z" is 2024-01-01 00:00:00.
    sPlistDateFields fields;
    if (!ParseDigits(text, 0, 4, fields.fYear))
        return false;
    int32_t* const parts[] = {&fields.fMonth, &fields.fDay, &fields.fHour, &fields.fMinute, &fields.fSecond};
    const char separators[] = {'-', '-', 'T', ':', ':'};
    size_t at = 4;
    // Each part after the year takes three characters, a separator and two digits. ParseDigits
    // refuses a part that is cut short, so the position never passes the end; anything after the
    // seconds, such as a fraction, is caught by the test below.
    for (size_t part = 0; part < std::size(parts) && at < text.size(); ++part, at += 3)
        if (text[at] != separators[part] || !ParseDigits(text, at + 1, 2, *parts[part]))
            return false;
    if (at != text.size())
        return false;
    // The month is tested first because DaysInMonth relies on it. Second 60 admits a leap second,
    // which counts on into the next minute: 23:59:60 becomes 00:00:00 of the next day.
    if (fields.fMonth < 1 || fields.fMonth > 12 || fields.fDay < 1 || fields.fDay > DaysInMonth(fields.fYear, fields.fMonth) ||
        fields.fHour > 23 || fields.fMinute > 59 || fields.fSecond > 60)
        return false;
    date = PlistDateFromFields(fields);
    return true;
}

// White space anywhere and missing padding are accepted; any other character is not.
bool DecodeBase64(std::string_view text, tPlistData& bytes)
{
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int32_t pending = 0;    // bits held
    size_t digits = 0;
    bool padding = false;
    // Each digit adds six bits, and a byte leaves from the top once eight are held. For "TW" that
    // is 19 * 64 + 22 = 1238: the byte is 1238 >> 4 = 77 and the four bits left over are 6.
    for (const char c : text) {
        if (IsSpace(c))
            continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const char* at = std::strchr(kBase64Digits, c);
        // strchr also finds the terminating zero of the digit string, so a zero byte in the text
        // needs its own test. A digit after "=" is refused as well.
        if (c == '\0' || !at || padding)
            return false;
        bits = (bits << 6) | uint32_t(at - kBase64Digits);
        pending += 6;
        ++digits;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(uint8_t(bits >> pending));
            bits &= (1u << pending) - 1;
        }
    }
    // A single digit left over holds six bits, too few for a byte; two or three left over give one
    // or two bytes.
    return digits % 4 != 1;
}

void AppendBase64Lines(std::string& out, const tPlistData& bytes, int32_t level)
{
    std::string line;
    line.reserve(kBase64LineLength);
    const auto flush = [&] {
        out.append(size_t(level), '\t');
        out += line;
        out += '\n';
        line.clear();
    };
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t left = bytes.size() - at;
        // Missing bytes of the last group count as 0 and their digits become "=": the single byte
        // 0x4D is written as "TQ==".
        const uint32_t group = uint32_t(bytes[at]) << 16 | (left > 1 ? uint32_t(bytes[at + 1]) << 8 : 0) |
                               (left > 2 ? uint32_t(bytes[at + 2]) : 0);
        line += kBase64Digits[(group >> 18) & 63];
        line += kBase64Digits[(group >> 12) & 63];
        line += left > 1 ? kBase64Digits[(group >> 6) & 63] : '=';
        line += left > 2 ? kBase64Digits[group & 63] : '=';
        // Lines grow by four characters and 76 is a multiple of four, so a full line is exactly 19
        // groups, or 57 bytes.
        if (line.size() >= kBase64LineLength)
            flush();
    }
    if (!line.empty())
        flush();
}

// Markup characters as entities; a carriage return as a character reference, because a parser
// turns a literal one into a line feed.
void AppendEscaped(std::string& out, std::string_view text)
{
    // First character not copied yet; runs of ordinary text are appended in one go when an entity
    // or the end comes up.
    size_t start = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const char* entity = nullptr;
        switch (text[at]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '\r': entity = "&#13;"; break;
        // Continues the loop over the text, so the lines after the switch run for replaced
        // characters only.
        default: continue;
        }
        out.append(text.substr(start, at - start));
        out += entity;
        start = at + 1;
    }
    out.append(text.substr(start));
}

void AppendText(std::string& out, std::string_view text)
{
    if (IsXmlSafeUtf8(text))
        AppendEscaped(out, text);
    else
        AppendEscaped(out, MakeXmlSafeUtf8(text));   // only keys put into a dictionary directly
}

void AppendReal(std::string& out, double value)
{
    // NaN is the one value that differs from itself. The three words written here are among those
    // ParseReal accepts.
    if (value != value) {
        out += "nan";
        return;
    }
    if (value == std::numeric_limits<double>::infinity() || value == -std::numeric_limits<double>::infinity()) {
        out += value > 0 ? "+infinity" : "-infinity";
        return;
    }
    // The longest shortest form of a double has 24 characters, so the conversion cannot run out of
    // room.
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);   // shortest exact form
    out.append(digits, result.ptr);
}

// Writes a tree recursively: `level` is the number of tabs before an element, `depth` the number
// of containers around it. When a call answers false, the text written so far is incomplete and
// the reason is in fError; WritePlistXml then clears the text.
class CPlistWriter {
public:
    explicit CPlistWriter(std::string& out) : fOut(out) {}

    bool Write(const CPlistValue& value, int32_t level, int32_t depth)
    {
        fOut.append(size_t(level), '\t');
        switch (value.Kind()) {
        case CPlistValue::eBoolean:
            fOut += value.BooleanValue() ? "<true/>\n" : "<false/>\n";
            return true;
        case CPlistValue::eInteger: {
            // Room for the longest cases: 20 digits for 2^64 - 1, or a sign and 19 digits.
            char digits[24];
            const auto result = value.IsLargeUnsigned()
                                    ? std::to_chars(digits, digits + sizeof digits, value.UnsignedValue())
                                    : std::to_chars(digits, digits + sizeof digits, value.IntegerValue());
            fOut += "<integer>";
            fOut.append(digits, result.ptr);
            fOut += "</integer>\n";
            return true;
        }
        case CPlistValue::eReal:
            fOut += "<real>";
            AppendReal(fOut, value.RealValue());
            fOut += "</real>\n";
            return true;
        case CPlistValue::eString:
            fOut += "<string>";
            AppendText(fOut, value.StringValue());
            fOut += "</string>\n";
            return true;
        case CPlistValue::eData:
            fOut += "<data>\n";
            AppendBase64Lines(fOut, value.DataValue(), level);
            fOut.append(size_t(level), '\t');
            fOut += "</data>\n";
            return true;
        case CPlistValue::eDate:
            return WriteDate(value.DateFields());
        case CPlistValue::eArray:
            return WriteArray(*value.ArrayValue(), level, depth + 1);
        case CPlistValue::eDictionary:
            return WriteDictionary(*value.DictionaryValue(), level, depth + 1);
        // Property lists have no element for an empty value, so one anywhere in the tree fails the
        // whole document.
        default:
            fError = "a value of no kind";
            return false;
        }
    }

    const std::string& Error() const { return fError; }

private:
    bool WriteDate(const sPlistDateFields& f)
    {
        // The format has four digits for the year, and ParseDate reads exactly four.
        if (f.fYear < 0 || f.fYear > 9999) {
            fError = "a date outside the years 0 to 9999";
            return false;
        }
        char text[96];
        std::snprintf(text, sizeof text, "<date>%04d-%02d-%02dT%02d:%02d:%02dZ</date>\n", f.fYear, f.fMonth, f.fDay,
                      f.fHour, f.fMinute, f.fSecond);
        fOut += text;
        return true;
    }

    bool TooDeep(int32_t depth)
    {
        // This also bounds the recursion: containers are shared, so one could come to hold itself,
        // and writing it ends here with an error.
        if (depth <= kPlistMaxDepth)
            return false;
        fError = "containers nested more than " + std::to_string(kPlistMaxDepth) + " deep";
        return true;
    }

    bool WriteArray(const tPlistArray& array, int32_t level, int32_t depth)
    {
        if (TooDeep(depth))
            return false;
        if (array.empty()) {
            fOut += "<array/>\n";
            return true;
        }
        fOut += "<array>\n";
        for (const CPlistValue& element : array)
            if (!Write(element, level + 1, depth))
                return false;
        fOut.append(size_t(level), '\t');
        fOut += "</array>\n";
        return true;
    }

    bool WriteDictionary(const tPlistDictionary& dictionary, int32_t level, int32_t depth)
    {
        if (TooDeep(depth))
            return false;
        if (dictionary.empty()) {
            fOut += "<dict/>\n";
            return true;
        }
        fOut += "<dict>\n";
        // The map yields keys in sorted order, so the order in which they were inserted does not
        // show in the document.
        for (const auto& [key, value] : dictionary) {
            fOut.append(size_t(level + 1), '\t');
            fOut += "<key>";
            AppendText(fOut, key);
            fOut += "</key>\n";
            if (!Write(value, level + 1, depth))
                return false;
        }
        fOut.append(size_t(level), '\t');
        fOut += "</dict>\n";
        return true;
    }

    std::string& fOut;
    std::string fError;
};

// Builds the value tree from expat's events. Containers open on a stack of their own, so the
// depth of the document costs no depth of the C++ stack.
class CPlistReader {
public:
    // A constructor cannot answer a failure, so a missing parser is left null here and reported by
    // Parse.
    explicit CPlistReader(const sPlistReadOptions& options) : fParser(XML_ParserCreate(nullptr)), fOptions(options)
    {
        if (!fParser)
            return;
        XML_SetUserData(fParser, this);
        XML_SetElementHandler(fParser, &OnStart, &OnEnd);
        XML_SetCharacterDataHandler(fParser, &OnText);
        // Any entity declaration fails the document, so nested entities cannot expand into huge
        // amounts of text. The predefined ones, such as &amp;, need no declaration and still work.
        XML_SetEntityDeclHandler(fParser, &OnEntityDeclaration);
    }
    // expat holds a pointer to this object, and a copy would free the same parser a second time.
    CPlistReader(const CPlistReader&) = delete;
    CPlistReader& operator=(const CPlistReader&) = delete;
    ~CPlistReader()
    {
        if (fParser)
            XML_ParserFree(fParser);
    }

    bool Parse(const char* bytes, size_t count, CPlistValue& root, std::string& error)
    {
        if (!fParser) {
            error = "no XML parser";
            return false;
        }
        if (count > fOptions.fMaxBytes) {
            error = std::to_string(count) + " bytes, more than the " + std::to_string(fOptions.fMaxBytes) + " taken";
            return false;
        }
        bool parsed = true;
        for (size_t at = 0; parsed;) {
            const size_t piece = std::min(count - at, kParseChunk);
            // expat must be told which piece is final, or it would not notice a document that
            // breaks off. Empty input makes one final call with 0 bytes and fails there.
            const bool last = at + piece == count;
            parsed = XML_Parse(fParser, bytes + at, int(piece), last) == XML_STATUS_OK;
            at += piece;
            if (last)
                break;
        }
        // An empty <plist> is well-formed XML, so expat does not complain and the missing value
        // has to be caught here.
        if (parsed && fError.empty() && !fHaveRoot)
            Fail("no value");
        if (!parsed || !fError.empty()) {
            // When a handler stopped the parser, expat reports only that it was aborted; the
            // handler's own reason is already in fError and is kept.
            if (fError.empty())
                Fail(XML_ErrorString(XML_GetErrorCode(fParser)));
            error = fError;
            return false;
        }
        root = std::move(fRoot);
        return true;
    }

private:
    // A container whose end tag is still to come, and the key waiting for its value. The flag is
    // separate because an empty key is a valid one.
    struct sOpen {
        CPlistValue fContainer;
        std::string fKey;
        bool fHasKey = false;
    };

    // expat calls plain functions, so these pass each event on to the object given as user data.
    // Attributes are ignored, the version of <plist> included.
    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char**)
    {
        static_cast<CPlistReader*>(self)->Start(name);
    }
    static void XMLCALL OnEnd(void* self, const XML_Char* name) { static_cast<CPlistReader*>(self)->End(name); }
    static void XMLCALL OnText(void* self, const XML_Char* text, int length)
    {
        static_cast<CPlistReader*>(self)->Text(std::string_view(text, size_t(length)));
    }
    static void XMLCALL OnEntityDeclaration(void* self, const XML_Char* name, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*)
    {
        static_cast<CPlistReader*>(self)->Fail(std::string("entity declaration ") + name);
    }

    // Keeps the first reason only, with the position expat has reached. Some callbacks may still
    // arrive after the stop, which is why Start, End and Text test fError first.
    void Fail(const std::string& reason)
    {
        if (!fError.empty())
            return;
        fError = "line " + std::to_string(XML_GetCurrentLineNumber(fParser)) + ", column " +
                 std::to_string(XML_GetCurrentColumnNumber(fParser)) + ": " + reason;
        XML_StopParser(fParser, XML_FALSE);
    }

    // The pointer holds only until fOpen next grows or shrinks.
    sOpen* Top() { return fOpen.empty() ? nullptr : &fOpen.back(); }

    void Start(const char* name)
    {
        if (!fError.empty())
            return;
        const eElement element = ElementNamed(name);
        // Scalar elements and keys hold text alone, so End can take the next end tag to be that of
        // the open scalar.
        if (fLeaf != eUnknown)
            return Fail(std::string("<") + name + "> inside a value");
        if (element == ePlist) {
            if (fPlistSeen)
                return Fail("<plist> inside <plist>");
            fPlistSeen = fInPlist = true;
            return;
        }
        if (!fInPlist)
            return Fail(std::string("<") + name + "> outside <plist>");
        if (element == eUnknown)
            return Fail(std::string("unknown element <") + name + ">");
        sOpen* parent = Top();
        const bool inDictionary = parent && parent->fContainer.Kind() == CPlistValue::eDictionary;
        if (element == eKey) {
            if (!inDictionary)
                return Fail("<key> outside a dictionary");
            // Inside a dictionary keys and values must alternate; these tests, with the one in End
            // for a key left over, enforce it. Outside every container just one value is accepted.
            if (parent->fHasKey)
                return Fail("<key> after <key>");
        } else if (!parent && fHaveRoot)
            return Fail("a second value in <plist>");
        else if (inDictionary && !parent->fHasKey)
            return Fail(std::string("<") + name + "> without its <key>");

        // Keys count as well: a dictionary of 10 scalar entries uses 21 of the limit.
        if (++fValues > fOptions.fMaxValues)
            return Fail("more than " + std::to_string(fOptions.fMaxValues) + " values");
        if (element == eDict || element == eArray) {
            if (int32_t(fOpen.size()) >= kPlistMaxDepth)
                return Fail("containers nested more than " + std::to_string(kPlistMaxDepth) + " deep");
            // The container stays on the stack while it fills and joins its parent in End, when it
            // is complete.
            fOpen.push_back({element == eDict ? CPlistValue::Dictionary() : CPlistValue::Array(), {}, false});
            return;
        }
        fLeaf = element;
        fText.clear();
    }

    void End(const char* name)
    {
        if (!fError.empty())
            return;
        if (fLeaf != eUnknown) {
            const eElement leaf = fLeaf;
            // Cleared before the conversion, so the reader is between values again however that
            // ends.
            fLeaf = eUnknown;
            return EndLeaf(leaf, name);
        }
        const eElement element = ElementNamed(name);
        if (element == ePlist) {
            fInPlist = false;
            return;
        }
        // Only <dict> and <array> are left here. expat matches start and end tags, and Start
        // pushed an entry for this one, so the stack is not empty.
        sOpen closed = std::move(fOpen.back());
        fOpen.pop_back();
        if (closed.fHasKey)
            return Fail("<key>" + closed.fKey + "</key> without a value");
        Attach(std::move(closed.fContainer));
    }

    void EndLeaf(eElement leaf, const char* name)
    {
        CPlistValue value;
        switch (leaf) {
        case eKey:
            // Start accepts <key> only inside a dictionary, so there is a top entry. The
            // moved-from text is cleared when the next scalar opens.
            Top()->fKey = std::move(fText);
            Top()->fHasKey = true;
            return;
        case eString:
            // Spaces and line breaks in a string are kept as they are, unlike those around numbers
            // and dates, which the parsers trim.
            value = CPlistValue::String(fText);
            break;
        case eInteger:
            if (!ParseInteger(fText, value))
                return Unreadable("bad integer \"" + fText + "\"");
            break;
        case eReal: {
            double number;
            if (!ParseReal(fText, number))
                return Unreadable("bad real \"" + fText + "\"");
            value = CPlistValue::Real(number);
            break;
        }
        case eTrue:
        case eFalse:
            if (!IsBlank(fText))
                return Fail(std::string("text inside <") + name + ">");
            value = CPlistValue::Boolean(leaf == eTrue);
            break;
        case eData: {
            tPlistData bytes;
            if (!DecodeBase64(fText, bytes))
                return Unreadable("bad Base64 in <data>");
            value = CPlistValue::Data(std::move(bytes));
            break;
        }
        case eDate: {
            sPlistDate date;
            if (!ParseDate(fText, date))
                return Unreadable("bad date \"" + fText + "\"");
            value = CPlistValue::Date(date);
            break;
        }
        default:
            return Fail(std::string("unexpected </") + name + ">");
        }
        Attach(std::move(value));
    }

    // A value whose text cannot be read: the document fails, or only the value is left out (with
    // its key) when the caller takes the rest.
    void Unreadable(const std::string& reason)
    {
        if (!fOptions.fDroppedValues)
            return Fail(reason);
        sOpen* parent = Top();
        // The reason may quote the text of the document, so it is cut to 200 bytes, as is the key
        // below.
        std::string line = "line " + std::to_string(XML_GetCurrentLineNumber(fParser)) + ": " + reason.substr(0, 200);
        if (parent && parent->fHasKey) {
            line += " (key \"" + parent->fKey.substr(0, 200) + "\")";
            // The key goes along with its value; otherwise the next <key> would be refused as the
            // second in a row.
            parent->fKey.clear();
            parent->fHasKey = false;
        }
        fOptions.fDroppedValues->push_back(std::move(line));
        // Counting the value as read keeps Parse from failing with "no value"; it succeeds and the
        // root is of kind eNone.
        if (!parent)
            fHaveRoot = true;       // the document's only value: nothing is left
    }

    void Text(std::string_view text)
    {
        if (!fError.empty())
            return;
        // expat may deliver one run of text in several pieces, so they are joined here and
        // converted at the end tag.
        if (fLeaf != eUnknown)
            fText.append(text);
        else if (!IsBlank(text))
            Fail("text outside a value");
    }

    // Puts a finished value where it belongs: the root when nothing is open, the end of an open
    // array, or an open dictionary under its waiting key, which Start has made sure of.
    void Attach(CPlistValue value)
    {
        sOpen* parent = Top();
        if (!parent) {
            fRoot = std::move(value);
            fHaveRoot = true;
        } else if (tPlistArray* array = parent->fContainer.ArrayValue()) {
            array->push_back(std::move(value));
        } else {
            // Of two entries with the same key the later one wins. The key is then left unmoved,
            // so it is cleared explicitly.
            parent->fContainer.DictionaryValue()->insert_or_assign(std::move(parent->fKey), std::move(value));
            parent->fKey.clear();
            parent->fHasKey = false;
        }
    }

    XML_Parser fParser;
    std::vector<sOpen> fOpen;
    eElement fLeaf = eUnknown;      // the scalar element being read, eUnknown between values
    std::string fText;
    // Stays true after </plist>, while fInPlist turns false there, so a value is accepted between
    // the two tags only.
    bool fPlistSeen = false;
    bool fInPlist = false;
    bool fHaveRoot = false;
    CPlistValue fRoot;
    std::string fError;
    // Held by reference: the options must outlive the reader. In the short ReadPlistXml the
    // temporary lives until the call it is passed to returns.
    const sPlistReadOptions& fOptions;
    size_t fValues = 0;
};
}   // namespace

bool WritePlistXml(const CPlistValue& root, std::string& xml, std::string& error)
{
    xml.clear();
    xml += kHeader;
    CPlistWriter writer(xml);
    if (!writer.Write(root, 0, 0)) {
        error = writer.Error();
        // The caller gets a whole document or an empty string, never the part written before the
        // error.
        xml.clear();
        return false;
    }
    xml += kFooter;
    return true;
}

bool ReadPlistXml(const void* bytes, size_t count, CPlistValue& root, std::string& error)
{
    return ReadPlistXml(bytes, count, root, error, sPlistReadOptions());
}

bool ReadPlistXml(const void* bytes, size_t count, CPlistValue& root, std::string& error,
                  const sPlistReadOptions& options)
{
    // The reader's state is never reset, so each document gets a reader of its own.
    CPlistReader reader(options);
    return reader.Parse(static_cast<const char*>(bytes), count, root, error);
}
