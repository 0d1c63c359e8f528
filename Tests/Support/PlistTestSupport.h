#pragma once
// What the property-list tests share: a value holding every kind, a canonical text of a value
// that python3's plistlib can print the same way, and the runner for plistlib scripts.
#include "ExternalProgram.h"
#include "TestHome.h"
#include "UPlistValue.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

// One line per value, exact for every kind: reals by their bits, texts and keys by their UTF-8
// bytes, dates by their seconds since 1970, dictionary entries in byte order of their keys.
inline std::string Canonical(const CPlistValue& value)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hex = [](const auto& bytes) {
        std::string text;
        for (const auto byte : bytes) {
            text += kHex[uint8_t(byte) >> 4];
            text += kHex[uint8_t(byte) & 15];
        }
        return text;
    };
    switch (value.Kind()) {
    case CPlistValue::eBoolean:
        return value.BooleanValue() ? "true" : "false";
    case CPlistValue::eInteger:
        return "i" + (value.IsLargeUnsigned() ? std::to_string(value.UnsignedValue()) : std::to_string(value.IntegerValue()));
    case CPlistValue::eReal: {
        char bits[24];
        std::snprintf(bits, sizeof bits, "r%016llx",
                      static_cast<unsigned long long>(std::bit_cast<uint64_t>(value.RealValue())));
        return bits;
    }
    case CPlistValue::eString:
        return "s" + hex(value.StringValue());
    case CPlistValue::eData:
        return "d" + hex(value.DataValue());
    case CPlistValue::eDate:
        return "t" + std::to_string(value.DateValue().fSeconds);
    case CPlistValue::eArray: {
        std::string text = "[";
        for (const CPlistValue& element : *value.ArrayValue())
            text += Canonical(element) + ",";
        return text + "]";
    }
    case CPlistValue::eDictionary: {
        std::string text = "{";
        for (const auto& [key, element] : *value.DictionaryValue())
            text += hex(key) + ":" + Canonical(element) + ",";
        return text + "}";
    }
    default:
        return "?";
    }
}

// The same canonical text in python, as `canon(value)`.
constexpr const char* kPythonCanonical = R"(
import calendar, datetime, plistlib, struct, sys
def canon(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, float): return 'r' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    if isinstance(v, bytes): return 'd' + v.hex()
    if isinstance(v, datetime.datetime): return 't%d' % calendar.timegm(v.utctimetuple())
    if isinstance(v, list): return '[' + ''.join(canon(e) + ',' for e in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-8'))
        return '{' + ''.join(k.encode('utf-8').hex() + ':' + canon(v[k]) + ',' for k in keys) + '}'
    return '?'
)";

// Runs the script with the system's python3 and the arguments; false when it fails or prints
// nothing. What it printed, without the last line end, is in `output`.
inline bool RunPlistScript(const std::string& script, const std::string& arguments, std::string& output)
{
    const std::string path = NewScratchFolder() + "/script.py";
    WriteWholeFile(path, std::string(kPythonCanonical) + script);
    output.clear();
    const sCommandResult run = RunCommand(std::string(kSystemPython) + " '" + path + "' " + arguments);
    output = run.fOutput;
    const bool succeeded = run.fStatus == 0;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return succeeded && !output.empty();
}

// A dictionary holding every kind of value, at the top and nested: integers at both ends of
// the signed and unsigned 64-bit ranges, reals that need all their digits, texts with markup, line ends and
// characters outside the BMP, byte blocks of every length modulo 3, dates before and after 1970.
inline CPlistValue EveryKind()
{
    auto root = CPlistValue::Dictionary();
    tPlistDictionary& top = *root.DictionaryValue();
    top["int zero"] = CPlistValue::Integer(0);
    top["int negative"] = CPlistValue::Integer(-42);
    top["int 32 low"] = CPlistValue::Integer(INT32_MIN);
    top["int 32 high"] = CPlistValue::Integer(INT32_MAX);
    top["int 64 low"] = CPlistValue::Integer(INT64_MIN);
    top["int 64 high"] = CPlistValue::Integer(INT64_MAX);
    top["int unsigned high"] = CPlistValue::UnsignedInteger(UINT64_MAX);
    top["real tenth"] = CPlistValue::Real(0.1);
    top["real negative zero"] = CPlistValue::Real(-0.0);
    top["real tiny"] = CPlistValue::Real(4.9406564584124654e-324);
    top["real huge"] = CPlistValue::Real(-1.7976931348623157e308);
    top["real third"] = CPlistValue::Real(1.0 / 3.0);
    top["real infinity"] = CPlistValue::Real(HUGE_VAL);
    top["true"] = CPlistValue::Boolean(true);
    top["false"] = CPlistValue::Boolean(false);
    top["text empty"] = CPlistValue::String("");
    top["text markup"] = CPlistValue::String("a < b && c > d ]]> \"q\" 'a'");
    top["text lines"] = CPlistValue::String("tab\there\nline\r\nreturn\r  spaced  ");
    top["text wide"] = CPlistValue::String(u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F4F7 \u00E9t\u00E9");
    top["Schl\u00FCssel \u30AD\u30FC"] = CPlistValue::String("key outside ASCII");
    top["data empty"] = CPlistValue::Data(nullptr, 0);
    top["data one"] = CPlistValue::Data("\xFF", 1);
    top["data two"] = CPlistValue::Data("\x00\x01", 2);
    std::string block;
    for (int i = 0; i < 300; ++i)
        block += char(i * 7);
    top["data long"] = CPlistValue::Data(block.data(), block.size());
    top["date"] = CPlistValue::Date(sPlistDateFields{2024, 2, 29, 23, 59, 58});
    top["date old"] = CPlistValue::Date(sPlistDateFields{1901, 12, 13, 20, 45, 52});
    top["empty array"] = CPlistValue::Array();
    top["empty dict"] = CPlistValue::Dictionary();

    auto nested = CPlistValue::Dictionary();
    (*nested.DictionaryValue())["streamableVersion"] = CPlistValue::Integer(3);
    (*nested.DictionaryValue())["inner"] = root.DeepCopy();   // every scalar again, one level down
    top["nested"] = nested;

    auto arrays = CPlistValue::Array();
    tPlistArray& lists = *arrays.ArrayValue();
    lists.push_back(CPlistValue::Array(std::make_shared<tPlistArray>(
        tPlistArray{CPlistValue::Integer(1), CPlistValue::Integer(-2), CPlistValue::Integer(INT64_MAX)})));
    lists.push_back(CPlistValue::Array(
        std::make_shared<tPlistArray>(tPlistArray{CPlistValue::Real(1.5), CPlistValue::Real(-1e-300)})));
    lists.push_back(CPlistValue::Array(
        std::make_shared<tPlistArray>(tPlistArray{CPlistValue::Boolean(true), CPlistValue::Boolean(false)})));
    lists.push_back(CPlistValue::Array(
        std::make_shared<tPlistArray>(tPlistArray{CPlistValue::String("x"), CPlistValue::String(u"\u00FF")})));
    lists.push_back(CPlistValue::Array(std::make_shared<tPlistArray>(
        tPlistArray{CPlistValue::Data("ab", 2), CPlistValue::Date(sPlistDate{0})})));
    lists.push_back(CPlistValue::Array(std::make_shared<tPlistArray>(
        tPlistArray{nested.DeepCopy(), CPlistValue::Dictionary(), nested.DeepCopy()})));
    top["arrays"] = arrays;
    return root;
}
