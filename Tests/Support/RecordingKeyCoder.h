/*
 * Each Put override first turns its value into text and appends it through Note to one shared
 * list, then hands the same arguments to the base coder, so the stored values stay readable as
 * usual. Nested records are rendered by encoding them into a fresh recorder of the same class,
 * which recurses to whatever depth the records have. The order of the puts is part of the result:
 * the same keys written in another order give different lines.
 */
#pragma once
// An in-memory key coder that also keeps, in write order, one line "key=value" per put, nested
// records written out in braces: two records encode alike when their lines are equal.
#include "MemoryKeyCoder.h"

#include <cstdio>
#include <string>
#include <vector>

class CRecordingKeyCoder : public CMemoryKeyCoder {
public:
    void PutInt(const char* key, int32_t value) override
    {
        Note(key, std::to_string(value));
        CMemoryKeyCoder::PutInt(key, value);
    }
    void PutDouble(const char* key, double value) override
    {
        Note(key, Real(value));
        CMemoryKeyCoder::PutDouble(key, value);
    }
    void PutBool(const char* key, bool value) override
    {
        Note(key, value ? "true" : "false");
        CMemoryKeyCoder::PutBool(key, value);
    }
    void PutString(const char* key, const std::string& value) override
    {
        Note(key, "'" + value + "'");
        CMemoryKeyCoder::PutString(key, value);
    }
    void PutUnicodeString(const char* key, const tUnicodeString& value) override
    {
        Note(key, "u'" + UnicodeToUtf8(value) + "'");
        CMemoryKeyCoder::PutUnicodeString(key, value);
    }
    // Only the length enters the line, so blocks of equal length with different bytes give equal
    // lines.
    void PutData(const char* key, const void* bytes, uint64_t count) override
    {
        Note(key, "<" + std::to_string(count) + " bytes>");
        CMemoryKeyCoder::PutData(key, bytes, count);
    }
    void PutObject(const char* key, const CStreamable& record) override
    {
        Note(key, Nested(&record));
        CMemoryKeyCoder::PutObject(key, record);
    }
    void PutDoubleArray(const char* key, const double* values, uint64_t count) override
    {
        std::string text = "[";
        for (uint64_t i = 0; i < count; ++i)
            text += (i ? " " : "") + Real(values[i]);
        Note(key, text + "]");
        CMemoryKeyCoder::PutDoubleArray(key, values, count);
    }
    void PutObjectArray(const char* key, const CStreamable* const* records, uint64_t count) override
    {
        std::string text = "[";
        for (uint64_t i = 0; i < count; ++i)
            text += Nested(records[i]);
        Note(key, text + "]");
        CMemoryKeyCoder::PutObjectArray(key, records, count);
    }
    // Lists the nested coder's keys without their values; a null coder gives "coder{}", like one
    // without keys.
    void PutCoder(const char* key, const CKeyCoder* coder) override
    {
        std::string text = "coder{";
        for (const std::string& nestedKey : coder ? coder->GetKeys() : std::vector<std::string>())
            text += nestedKey + ";";
        Note(key, text + "}");
        CMemoryKeyCoder::PutCoder(key, coder);
    }

    // The keys in write order.
    std::vector<std::string> Keys() const
    {
        std::vector<std::string> keys;
        // Cuts at the first '=', so "size=a=b" yields "size"; a key must not contain '=' itself.
        for (const std::string& line : fLines)
            keys.push_back(line.substr(0, line.find('=')));
        return keys;
    }

    std::vector<std::string> fLines;

private:
    static std::string Real(double value)
    {
        char text[32];
        // 17 significant digits tell any two different finite doubles apart: 0.1 becomes
        // 0.10000000000000001, while 1.0 becomes plain 1, as PutInt would write it.
        std::snprintf(text, sizeof text, "%.17g", value);
        return text;
    }
    // A null record gives "{}", the same text as a record that puts nothing.
    static std::string Nested(const CStreamable* record)
    {
        CRecordingKeyCoder nested;
        if (record)
            record->Encode(nested);
        std::string text = "{";
        for (const std::string& line : nested.fLines)
            text += line + ";";
        return text + "}";
    }
    void Note(const char* key, const std::string& value) { fLines.push_back(std::string(key) + "=" + value); }
};
