#pragma once
// The abstract key-value coder through which every record is written and read in its keyed
// form. A coder holds one keyed record: distinct, case-sensitive UTF-8 keys, each with one value.
// A missing key is never an error: gets answer 0, false, an empty value or a count of 0, and
// nothing is logged. Gets never convert between kinds.
#include "UUnicodeString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CStreamable;
class CPlistValue;

class CKeyCoder {
public:
    CKeyCoder() = default;
    CKeyCoder(const CKeyCoder&) = delete;
    CKeyCoder& operator=(const CKeyCoder&) = delete;
    virtual ~CKeyCoder();

    virtual void PutInt(const char* key, int32_t value) = 0;
    // Unsigned and 64-bit integers are stored as 32-bit signed integers.
    virtual void PutUInt(const char* key, uint32_t value);
    virtual void PutLong(const char* key, int64_t value);
    virtual void PutDouble(const char* key, double value) = 0;
    virtual void PutBool(const char* key, bool value) = 0;
    virtual void PutString(const char* key, const std::string& value) = 0;
    virtual void PutUnicodeString(const char* key, const tUnicodeString& value);
    // Stores a new keyed record that `record` encodes itself into.
    virtual void PutObject(const char* key, const CStreamable& record) = 0;
    virtual void PutData(const char* key, const void* bytes, uint64_t count) = 0;

    virtual int32_t GetInt(const char* key) const = 0;
    virtual uint32_t GetUInt(const char* key) const;
    virtual int64_t GetLong(const char* key) const;
    virtual double GetDouble(const char* key) const = 0;
    virtual bool GetBool(const char* key) const = 0;
    virtual std::string GetString(const char* key) const = 0;
    virtual tUnicodeString GetUnicodeString(const char* key) const;
    // Lets `record` decode itself from the nested record; a missing key leaves it untouched.
    virtual void GetObject(const char* key, CStreamable& record) const = 0;

    // Counted gets: with a buffer, `count` is its capacity in elements (bytes for GetData) and
    // returns the number written, the first stored elements in order; without a buffer nothing
    // is written and `count` returns the stored number. A missing key returns 0.
    virtual void GetData(const char* key, void* buffer, uint64_t& count) const = 0;

    virtual bool HasKey(const char* key) const = 0;
    virtual void RemoveKey(const char* key) = 0;

    virtual void PutIntArray(const char* key, const int32_t* values, uint64_t count) = 0;
    virtual void PutDoubleArray(const char* key, const double* values, uint64_t count) = 0;
    // One byte per value, non-zero meaning true.
    virtual void PutBoolArray(const char* key, const uint8_t* values, uint64_t count) = 0;
    virtual void PutStringArray(const char* key, const std::string* values, uint64_t count) = 0;
    virtual void PutUnicodeStringArray(const char* key, const tUnicodeString* values, uint64_t count);
    virtual void PutValueArray(const char* key, const CPlistValue* values, uint64_t count) = 0;
    virtual void GetDoubleArray(const char* key, double* buffer, uint64_t& count) const = 0;
    // A null record is stored as an empty keyed record, so indexes keep their places.
    virtual void PutObjectArray(const char* key, const CStreamable* const* records, uint64_t count) = 0;
    virtual void PutCoderArray(const char* key, const std::vector<const CKeyCoder*>& coders);
    virtual void GetBoolArray(const char* key, uint8_t* buffer, uint64_t& count) const = 0;
    virtual void GetIntArray(const char* key, int32_t* buffer, uint64_t& count) const = 0;
    virtual void GetStringArray(const char* key, std::string* buffer, uint64_t& count) const = 0;
    virtual void GetUnicodeStringArray(const char* key, tUnicodeString* buffer, uint64_t& count) const;
    // Decodes stored element i into records[i] for i below the smaller of the two counts.
    virtual void GetObjectArray(const char* key, CStreamable* const* records, uint64_t& count) const = 0;
    // New coders over the nested records of an array; they belong to the caller.
    virtual std::vector<std::unique_ptr<CKeyCoder>> GetCoderArray(const char* key) const;

    // Writes the keyed record to a stream, with a 32-bit byte count first when asked; 0 on success.
    virtual int32_t WriteToStream(CStream& stream, bool withLength) const;
    // The bytes WriteToStream writes with the length.
    virtual uint32_t GetStreamSize() const;
    virtual int32_t GetReserved() const = 0;
    // A new coder over the nested record itself (not a copy), or null.
    virtual std::unique_ptr<CKeyCoder> GetCoder(const char* key) const = 0;
    // Stores a copy of the top level of the other coder's record; null stores nothing.
    virtual void PutCoder(const char* key, const CKeyCoder* coder) = 0;
    virtual std::vector<std::string> GetKeys() const;
    // 0 equal, 1 or -1 different, -2 not comparable; differences are collected when a list is given.
    virtual int16_t CompareDump(const CKeyCoder& other, const std::vector<std::string>* excluded,
                                const char* thisName, const char* otherName,
                                std::vector<std::string>* differences, const char* prefix) const = 0;

    // GetString copied into a fixed buffer: the text, then zero bytes up to the capacity. A text
    // that does not fit is cut on a character boundary so that the buffer still ends in a NUL.
    void GetCString(const char* key, char* buffer, size_t capacity) const;
    // For every path "prefix.rest" with a non-empty rest, the rest, in input order.
    static std::vector<std::string> GetSubKeys(const std::string& prefix, const std::vector<std::string>* paths);

protected:
    // How many elements a counted get copies: the smaller of the capacity and the stored count.
    static uint64_t CountedLength(uint64_t capacity, uint64_t stored) { return capacity < stored ? capacity : stored; }
};
