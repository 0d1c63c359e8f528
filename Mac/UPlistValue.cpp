/*
 * Makes, reads, copies and compares property-list values, and holds the UTF-8, UTF-16 and calendar
 * arithmetic they need. The factories bring input into one normal form: text is repaired, integers
 * take the signed form when they fit, and a null container becomes an empty one. The typed views
 * rely on that form and answer a neutral value for a wrong kind instead of failing. Date fields
 * pass through day counts in both directions, so out-of-range fields and moments before 1970 come
 * out as ordinary dates.
 */
#include "UPlistValue.h"

#include <cmath>
#include <limits>

namespace {
constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kInvalid = 0xFFFFFFFF;
constexpr int64_t kSecondsPerDay = 86400;

bool IsContinuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

// Decodes the character at text[at]: answers its length and sets `code`, or answers 1 and sets
// kInvalid for a byte that does not start a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included).
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& code)
{
    // A byte past the end reads as 0, which is neither in a second-byte range nor a continuation,
    // so a sequence cut off by the end of the text fails the ordinary tests below.
    const auto byte = [&](size_t i) { return at + i < text.size() ? uint8_t(text[at + i]) : uint8_t(0); };
    const uint8_t lead = byte(0);
    code = kInvalid;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    size_t length;
    uint8_t low = 0x80, high = 0xBF;   // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed ranges do the work of checks on the finished value: after 0xE0 a second
        // byte below 0xA0 would be overlong, and after 0xED one above 0x9F would be a surrogate.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Likewise 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most 0x8F to stay within
        // U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 1;
    if (byte(1) < low || byte(1) > high)
        return 1;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    uint32_t value = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        if (!IsContinuation(byte(i)))
            return 1;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    code = value;
    return length;
}

bool IsXmlCharacter(uint32_t code)
{
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
        out += char(code);
    else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// Days from 1970-01-01 to the date, and back (proleptic Gregorian, eras of 400 years).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // January and February count as the end of the year before, which puts the leap day last in
    // the shifted year, where it moves no other month.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: April is m = 1
    // and gives 155 / 5 = 31.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era only: day 146096 gives 145999 / 365 = 399, where without it the result would be year
    // 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = yearOfEra + era * 400 + (month <= 2);
}

int64_t FloorDivide(int64_t value, int64_t divisor)
{
    const int64_t quotient = value / divisor;
    // C++ division cuts toward zero, so an inexact quotient of mixed signs is one too high: -1 /
    // 86400 is 0 and becomes -1.
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// The views return references, so a value of another kind needs objects that outlive the call to
// refer to.
const std::string kNoText;
const tPlistData kNoData;
const std::shared_ptr<tPlistArray> kNoArray;
const std::shared_ptr<tPlistDictionary> kNoDictionary;
}   // namespace

bool IsXmlSafeUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const uint8_t byte = uint8_t(text[at]);
        if (byte >= 0x20 && byte < 0x80) {
            ++at;
            continue;
        }
        uint32_t code;
        // An ill-formed byte still answers length 1, so the walk always moves on and ends.
        at += DecodeUtf8(text, at, code);
        if (code == kInvalid || !IsXmlCharacter(code))
            return false;
    }
    return true;
}

std::string MakeXmlSafeUtf8(std::string_view text)
{
    std::string safe;
    safe.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t code;
        const size_t length = DecodeUtf8(text, at, code);
        // An ill-formed sequence is replaced byte by byte, a well-formed but disallowed character
        // as a whole: a three-byte character missing its last byte gives two replacements, U+FFFE
        // just one.
        if (code == kInvalid || !IsXmlCharacter(code))
            AppendUtf8(safe, kReplacement);
        else
            safe.append(text.substr(at, length));
        at += length;
    }
    return safe;
}

std::string Utf16ToUtf8Replacing(std::u16string_view text)
{
    std::string utf8;
    utf8.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        uint32_t code = text[at];
        // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400
        // + 0x200 = U+1F600.
        if (code >= 0xD800 && code <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++at] - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = kReplacement;
        AppendUtf8(utf8, code);
    }
    return utf8;
}

sPlistDate PlistDateFromFields(const sPlistDateFields& fields)
{
    // Counting in months from year 0 carries a month out of range into the year: month 13 of 2023
    // is 24288, which divides into 2024 and January. The day is added to the first of that month,
    // so day 0 is the last day of the month before.
    const int64_t months = int64_t(fields.fYear) * 12 + (int64_t(fields.fMonth) - 1);
    const int64_t days = DaysFromCivil(FloorDivide(months, 12), months - FloorDivide(months, 12) * 12 + 1, 1) +
                         (int64_t(fields.fDay) - 1);
    return {days * kSecondsPerDay + int64_t(fields.fHour) * 3600 + int64_t(fields.fMinute) * 60 + fields.fSecond};
}

sPlistDateFields PlistFieldsFromDate(sPlistDate date)
{
    // Rounding down keeps the rest within 0 to 86399: second -1 is day -1 with 86399 left,
    // 1969-12-31 23:59:59.
    const int64_t days = FloorDivide(date.fSeconds, kSecondsPerDay);
    const int64_t seconds = date.fSeconds - days * kSecondsPerDay;
    int64_t year, month, day;
    CivilFromDays(days, year, month, day);
    return {int32_t(year), int32_t(month), int32_t(day), int32_t(seconds / 3600), int32_t(seconds / 60 % 60),
            int32_t(seconds % 60)};
}

CPlistValue CPlistValue::Boolean(bool value)
{
    return CPlistValue(tVariant(std::in_place_type<bool>, value));
}

CPlistValue CPlistValue::Integer(int64_t value)
{
    return CPlistValue(tVariant(std::in_place_type<int64_t>, value));
}

CPlistValue CPlistValue::UnsignedInteger(uint64_t value)
{
    // Each integer has one representation only; the comparison of IsLargeUnsigned in operator==
    // depends on it.
    if (value <= uint64_t(std::numeric_limits<int64_t>::max()))
        return Integer(int64_t(value));
    return CPlistValue(tVariant(std::in_place_index<kUnsignedIndex>, value));
}

CPlistValue CPlistValue::Real(double value)
{
    return CPlistValue(tVariant(std::in_place_type<double>, value));
}

CPlistValue CPlistValue::String(std::string_view utf8)
{
    return CPlistValue(tVariant(std::in_place_type<std::string>,
                                IsXmlSafeUtf8(utf8) ? std::string(utf8) : MakeXmlSafeUtf8(utf8)));
}

CPlistValue CPlistValue::String(std::u16string_view utf16)
{
    return String(Utf16ToUtf8Replacing(utf16));
}

CPlistValue CPlistValue::Data(const void* bytes, size_t count)
{
    const auto* first = static_cast<const uint8_t*>(bytes);
    return Data(first && count ? tPlistData(first, first + count) : tPlistData());
}

CPlistValue CPlistValue::Data(tPlistData bytes)
{
    // Copies of the value share the block; it is const so that no holder can change it for the
    // others.
    return CPlistValue(tVariant(std::make_shared<const tPlistData>(std::move(bytes))));
}

CPlistValue CPlistValue::Date(sPlistDate date)
{
    return CPlistValue(tVariant(date));
}

CPlistValue CPlistValue::Date(const sPlistDateFields& fields)
{
    return Date(PlistDateFromFields(fields));
}

CPlistValue CPlistValue::Array(std::shared_ptr<tPlistArray> array)
{
    // An array value made here holds a real container, which operator== and the XML writer
    // dereference without a test. The same goes for dictionaries.
    return CPlistValue(tVariant(array ? std::move(array) : std::make_shared<tPlistArray>()));
}

CPlistValue CPlistValue::Dictionary(std::shared_ptr<tPlistDictionary> dictionary)
{
    return CPlistValue(tVariant(dictionary ? std::move(dictionary) : std::make_shared<tPlistDictionary>()));
}

bool CPlistValue::HasSameKind(const CPlistValue& other) const
{
    return Kind() == other.Kind() || (IsNumber() && other.IsNumber());
}

bool CPlistValue::BooleanValue() const
{
    const bool* value = std::get_if<bool>(&fValue);
    return value && *value;
}

int64_t CPlistValue::IntegerValue() const
{
    if (const int64_t* value = std::get_if<int64_t>(&fValue))
        return *value;
    if (IsLargeUnsigned())
        return std::numeric_limits<int64_t>::max();
    if (const double* value = std::get_if<double>(&fValue)) {
        // 2^63 is exact as a double; anything at or beyond it would not convert.
        constexpr double kLimit = 9223372036854775808.0;
        if (std::isnan(*value))
            return 0;
        // Converting a double outside the target range is undefined, hence the limits first. -2^63
        // itself fits, so the lower test is strict while the upper one is not.
        if (*value >= kLimit)
            return std::numeric_limits<int64_t>::max();
        if (*value < -kLimit)
            return std::numeric_limits<int64_t>::min();
        return int64_t(*value);
    }
    return 0;
}

uint64_t CPlistValue::UnsignedValue() const
{
    if (IsLargeUnsigned())
        return std::get<kUnsignedIndex>(fValue);
    if (const double* value = std::get_if<double>(&fValue)) {
        constexpr double kLimit = 18446744073709551616.0;   // 2^64, exact as a double
        if (std::isnan(*value) || *value <= 0)
            return 0;
        return *value >= kLimit ? std::numeric_limits<uint64_t>::max() : uint64_t(*value);
    }
    // What remains is a signed integer, or a kind that IntegerValue answers with 0.
    const int64_t value = IntegerValue();
    return value < 0 ? 0 : uint64_t(value);
}

double CPlistValue::RealValue() const
{
    if (const double* value = std::get_if<double>(&fValue))
        return *value;
    if (const int64_t* value = std::get_if<int64_t>(&fValue))
        return double(*value);
    if (IsLargeUnsigned())
        return double(std::get<kUnsignedIndex>(fValue));
    return 0.0;
}

const std::string& CPlistValue::StringValue() const
{
    const std::string* value = std::get_if<std::string>(&fValue);
    return value ? *value : kNoText;
}

const tPlistData& CPlistValue::DataValue() const
{
    const auto* value = std::get_if<std::shared_ptr<const tPlistData>>(&fValue);
    return value ? **value : kNoData;
}

sPlistDate CPlistValue::DateValue() const
{
    const sPlistDate* value = std::get_if<sPlistDate>(&fValue);
    return value ? *value : sPlistDate();
}

sPlistDateFields CPlistValue::DateFields() const
{
    return PlistFieldsFromDate(DateValue());
}

tPlistArray* CPlistValue::ArrayValue() const
{
    return SharedArray().get();
}

tPlistDictionary* CPlistValue::DictionaryValue() const
{
    return SharedDictionary().get();
}

const std::shared_ptr<tPlistArray>& CPlistValue::SharedArray() const
{
    const auto* value = std::get_if<std::shared_ptr<tPlistArray>>(&fValue);
    return value ? *value : kNoArray;
}

const std::shared_ptr<tPlistDictionary>& CPlistValue::SharedDictionary() const
{
    const auto* value = std::get_if<std::shared_ptr<tPlistDictionary>>(&fValue);
    return value ? *value : kNoDictionary;
}

CPlistValue CPlistValue::DeepCopy() const
{
    // Recurses once per nesting level, so the containers must form no cycle.
    if (const tPlistArray* array = ArrayValue()) {
        auto copy = std::make_shared<tPlistArray>();
        copy->reserve(array->size());
        for (const CPlistValue& element : *array)
            copy->push_back(element.DeepCopy());
        return Array(std::move(copy));
    }
    if (const tPlistDictionary* dictionary = DictionaryValue()) {
        auto copy = std::make_shared<tPlistDictionary>();
        for (const auto& [key, value] : *dictionary)
            copy->emplace_hint(copy->end(), key, value.DeepCopy());
        return Dictionary(std::move(copy));
    }
    return *this;   // scalars are values; byte blocks are never changed in place
}

bool CPlistValue::operator==(const CPlistValue& other) const
{
    if (IsNumber() && other.IsNumber()) {
        // Two integers are compared without going through double, which would make 2^53 and 2^53 +
        // 1 equal. IntegerValue is the same for all large ones and UnsignedValue for all negative
        // ones, so both are needed.
        if (Kind() == eInteger && other.Kind() == eInteger)
            return IsLargeUnsigned() == other.IsLargeUnsigned() && IntegerValue() == other.IntegerValue() &&
                   UnsignedValue() == other.UnsignedValue();
        // With a real involved both sides become doubles, so a large integer may be rounded first,
        // and NaN equals nothing, itself included.
        return RealValue() == other.RealValue();
    }
    if (Kind() != other.Kind())
        return false;
    switch (Kind()) {
    case eNone:
        return true;
    case eBoolean:
        return BooleanValue() == other.BooleanValue();
    case eString:
        return StringValue() == other.StringValue();
    case eData:
        return DataValue() == other.DataValue();
    case eDate:
        return DateValue() == other.DateValue();
    case eArray:
        // One shared container equals itself without a walk, even when it holds a NaN.
        return ArrayValue() == other.ArrayValue() || *ArrayValue() == *other.ArrayValue();
    case eDictionary:
        return DictionaryValue() == other.DictionaryValue() || *DictionaryValue() == *other.DictionaryValue();
    default:
        return false;
    }
}
