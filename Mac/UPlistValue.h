#pragma once
// Property-list values: booleans, integers (the signed and the unsigned 64-bit range), reals, UTF-8 strings, byte blocks,
// dates, arrays and dictionaries. Keyed records live in them while they are coded and between
// reading and writing their XML form.
//
// A value is a small handle. Scalars are held by value; arrays and dictionaries are shared
// containers, so copying a value that holds one refers to the same container, the way a coder
// over a nested record and its parent see one dictionary. DeepCopy makes independent containers.
//
// Strings always hold text that an XML document can carry: valid UTF-8 of characters that XML
// allows. Anything else is replaced by U+FFFD when the value is made, so a value never fails to
// be written and reads back as it is held.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class CPlistValue;
using tPlistArray = std::vector<CPlistValue>;
using tPlistDictionary = std::map<std::string, CPlistValue, std::less<>>;
using tPlistData = std::vector<uint8_t>;

// A moment in whole seconds, in UTC, as the XML form carries it.
struct sPlistDate {
    int64_t fSeconds = 0;   // since 1970-01-01 00:00:00 UTC
    bool operator==(const sPlistDate&) const = default;
};

// The Gregorian calendar fields of a date, in UTC.
struct sPlistDateFields {
    int32_t fYear = 1970;
    int32_t fMonth = 1;
    int32_t fDay = 1;
    int32_t fHour = 0;
    int32_t fMinute = 0;
    int32_t fSecond = 0;
};

class CPlistValue {
public:
    // In the order of the alternatives held.
    enum eKind : uint8_t { eNone, eBoolean, eInteger, eReal, eString, eData, eDate, eArray, eDictionary };

    CPlistValue() = default;
    static CPlistValue Boolean(bool value);
    static CPlistValue Integer(int64_t value);
    // Other writers store counters and identifiers up to 2^64 - 1; those above the signed range
    // are held as they are and written back unchanged. Smaller ones are ordinary integers.
    static CPlistValue UnsignedInteger(uint64_t value);
    static CPlistValue Real(double value);
    static CPlistValue String(std::string_view utf8);
    // Unpaired surrogates become U+FFFD.
    static CPlistValue String(std::u16string_view utf16);
    static CPlistValue Data(const void* bytes, size_t count);
    static CPlistValue Data(tPlistData bytes);
    static CPlistValue Date(sPlistDate date);
    // Fields out of range give the date they count to (month 13 is January of the next year).
    static CPlistValue Date(const sPlistDateFields& fields);
    // A new empty container, or one that is shared with whoever else holds it.
    static CPlistValue Array(std::shared_ptr<tPlistArray> array = nullptr);
    static CPlistValue Dictionary(std::shared_ptr<tPlistDictionary> dictionary = nullptr);

    eKind Kind() const { return fValue.index() == kUnsignedIndex ? eInteger : eKind(fValue.index()); }
    bool IsNone() const { return Kind() == eNone; }
    bool IsNumber() const { return Kind() == eInteger || Kind() == eReal; }
    // Integers and reals count as one kind, numbers, as they do when records are compared.
    bool HasSameKind(const CPlistValue& other) const;

    // Typed views. A value of another kind answers false, 0, an empty text or block, or null;
    // numbers answer each other's kind converted.
    bool BooleanValue() const;
    // A real is cut toward zero and held within the 64-bit range; NaN gives 0. An integer above
    // the signed range gives the largest signed one.
    int64_t IntegerValue() const;
    // Whether the value is an integer above the signed 64-bit range, and its value as unsigned
    // (a negative integer gives 0, a real is cut and held within the unsigned range).
    bool IsLargeUnsigned() const { return fValue.index() == kUnsignedIndex; }
    uint64_t UnsignedValue() const;
    double RealValue() const;
    const std::string& StringValue() const;
    const tPlistData& DataValue() const;
    sPlistDate DateValue() const;
    sPlistDateFields DateFields() const;
    tPlistArray* ArrayValue() const;
    tPlistDictionary* DictionaryValue() const;
    const std::shared_ptr<tPlistArray>& SharedArray() const;
    const std::shared_ptr<tPlistDictionary>& SharedDictionary() const;

    // The same value with containers of its own, all the way down.
    CPlistValue DeepCopy() const;
    // Same kind and equal content, containers element by element; numbers compare by value
    // across integers and reals.
    bool operator==(const CPlistValue& other) const;

private:
    using tVariant = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const tPlistData>,
                                  sPlistDate, std::shared_ptr<tPlistArray>, std::shared_ptr<tPlistDictionary>, uint64_t>;
    // The alternative of integers above the signed range: an integer by kind.
    static constexpr size_t kUnsignedIndex = 9;
    explicit CPlistValue(tVariant value) : fValue(std::move(value)) {}

    tVariant fValue;
};

// Whether the text is valid UTF-8 made only of characters XML allows (tab, line feed, carriage
// return, and U+0020 upward but for U+FFFE and U+FFFF).
bool IsXmlSafeUtf8(std::string_view text);
// The text with every invalid byte and every character XML does not allow replaced by U+FFFD.
std::string MakeXmlSafeUtf8(std::string_view text);
// UTF-16 to UTF-8 with unpaired surrogates as U+FFFD; the result is not checked for XML.
std::string Utf16ToUtf8Replacing(std::u16string_view text);

// Calendar arithmetic in the proleptic Gregorian calendar, UTC.
sPlistDate PlistDateFromFields(const sPlistDateFields& fields);
sPlistDateFields PlistFieldsFromDate(sPlistDate date);
