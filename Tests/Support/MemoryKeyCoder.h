/*
 * Keeps a record as a map from key to a value tagged with its kind, and gives a value back only
 * when asked for the kind it was put as. Scalars pass through Put and Get, arrays are gathered
 * into a list of tagged values and read back through GetArrayWith, and objects pass through
 * Encode, which lets the object write itself into a fresh coder and keeps the record that results.
 * Nested records are held by shared pointer, so a coder made for one works on the stored record
 * itself.
 */
#pragma once
// A small in-memory key coder for tests of the coder's base rules and of records' keyed forms.
#include "UKeyCoder.h"
#include "UStreamable.h"

#include <algorithm>
#include <map>
#include <memory>
#include <variant>

class CMemoryKeyCoder : public CKeyCoder {
public:
    // Declared ahead because a value can hold a record and a record holds values; the shared
    // pointers in sValue may point to types that are still incomplete.
    struct sRecord;
    struct sValue;
    using tArray = std::vector<sValue>;
    // A default-made value holds monostate, which no getter asks for; Put's map access creates
    // such a value for a new key and then assigns over it.
    struct sValue {
        std::variant<std::monostate, int32_t, double, bool, std::string, tUnicodeString,
                     std::vector<uint8_t>, std::shared_ptr<sRecord>, std::shared_ptr<tArray>> fValue;
    };
    // The map is sorted, so GetKeys lists keys in string order, not in the order they were put.
    struct sRecord {
        std::map<std::string, sValue> fValues;
    };

    CMemoryKeyCoder() : fRecord(std::make_shared<sRecord>()) {}
    // Works on the given record, not a copy, so a put through this coder is seen by all holders of
    // the pointer. The record must not be null, since Put, Get and HasKey dereference it
    // unchecked.
    explicit CMemoryKeyCoder(std::shared_ptr<sRecord> record) : fRecord(std::move(record)) {}

    void PutInt(const char* key, int32_t value) override { Put(key, value); }
    void PutDouble(const char* key, double value) override { Put(key, value); }
    void PutBool(const char* key, bool value) override { Put(key, value); }
    void PutString(const char* key, const std::string& value) override { Put(key, value); }
    void PutUnicodeString(const char* key, const tUnicodeString& value) override { Put(key, value); }
    void PutObject(const char* key, const CStreamable& record) override { Put(key, Encode(&record)); }
    void PutData(const char* key, const void* bytes, uint64_t count) override
    {
        const auto* p = static_cast<const uint8_t*>(bytes);
        Put(key, std::vector<uint8_t>(p, p + count));
    }

    int32_t GetInt(const char* key) const override { return Get<int32_t>(key, 0); }
    double GetDouble(const char* key) const override { return Get<double>(key, 0.0); }
    bool GetBool(const char* key) const override { return Get<bool>(key, false); }
    std::string GetString(const char* key) const override { return Get<std::string>(key, {}); }
    tUnicodeString GetUnicodeString(const char* key) const override { return Get<tUnicodeString>(key, {}); }
    // A missing key, or one of another kind, leaves `record` untouched; Decode is not called at
    // all.
    void GetObject(const char* key, CStreamable& record) const override
    {
        if (auto nested = Get<std::shared_ptr<sRecord>>(key, nullptr)) {
            CMemoryKeyCoder coder(nested);
            record.Decode(coder);
        }
    }
    // Without a buffer, `count` only receives the stored size, so a caller can ask first and
    // allocate. With one, `count` goes in as the caller's length and comes out as the number of
    // bytes copied.
    void GetData(const char* key, void* buffer, uint64_t& count) const override
    {
        const auto data = Get<std::vector<uint8_t>>(key, {});
        if (buffer)
            count = CountedLength(count, data.size());
        else
            count = data.size();
        if (buffer && count)
            std::copy_n(data.begin(), count, static_cast<uint8_t*>(buffer));
    }

    // Tells a stored zero or empty string from a missing key, which the getters cannot; it ignores
    // the kind of the value.
    bool HasKey(const char* key) const override { return fRecord->fValues.count(key) != 0; }
    void RemoveKey(const char* key) override { fRecord->fValues.erase(key); }

    void PutIntArray(const char* key, const int32_t* v, uint64_t n) override { PutArray(key, v, n); }
    void PutDoubleArray(const char* key, const double* v, uint64_t n) override { PutArray(key, v, n); }
    // Each byte becomes a real bool because GetBoolArray accepts only elements held as bool. A
    // byte of 2 is therefore read back as 1.
    void PutBoolArray(const char* key, const uint8_t* v, uint64_t n) override
    {
        auto array = std::make_shared<tArray>();
        for (uint64_t i = 0; i < n; ++i)
            array->push_back({bool(v[i] != 0)});
        Put(key, array);
    }
    void PutStringArray(const char* key, const std::string* v, uint64_t n) override { PutArray(key, v, n); }
    void PutUnicodeStringArray(const char* key, const tUnicodeString* v, uint64_t n) override { PutArray(key, v, n); }
    void PutValueArray(const char*, const CPlistValue*, uint64_t) override {}
    // A null entry is stored as an empty record, so the later objects keep their positions.
    void PutObjectArray(const char* key, const CStreamable* const* records, uint64_t n) override
    {
        auto array = std::make_shared<tArray>();
        for (uint64_t i = 0; i < n; ++i)
            array->push_back({Encode(records[i])});
        Put(key, array);
    }

    void GetDoubleArray(const char* key, double* b, uint64_t& n) const override { GetArray(key, b, n); }
    void GetBoolArray(const char* key, uint8_t* b, uint64_t& n) const override
    {
        GetArrayWith<bool>(key, n, b != nullptr, [&](uint64_t i, bool v) { b[i] = v ? 1 : 0; });
    }
    void GetIntArray(const char* key, int32_t* b, uint64_t& n) const override { GetArray(key, b, n); }
    void GetStringArray(const char* key, std::string* b, uint64_t& n) const override { GetArray(key, b, n); }
    void GetUnicodeStringArray(const char* key, tUnicodeString* b, uint64_t& n) const override { GetArray(key, b, n); }
    // Decodes into objects the caller already owns; `records[i]` must be valid for each stored
    // record within the count.
    void GetObjectArray(const char* key, CStreamable* const* records, uint64_t& n) const override
    {
        GetArrayWith<std::shared_ptr<sRecord>>(key, n, records != nullptr, [&](uint64_t i, const std::shared_ptr<sRecord>& r) {
            CMemoryKeyCoder coder(r);
            records[i]->Decode(coder);
        });
    }
    // Elements that are not records are skipped, so a coder's index can be lower than its
    // element's index in a mixed array.
    std::vector<std::unique_ptr<CKeyCoder>> GetCoderArray(const char* key) const override
    {
        std::vector<std::unique_ptr<CKeyCoder>> coders;
        if (auto array = Get<std::shared_ptr<tArray>>(key, nullptr))
            for (const sValue& v : *array)
                if (auto* r = std::get_if<std::shared_ptr<sRecord>>(&v.fValue))
                    coders.push_back(std::make_unique<CMemoryKeyCoder>(*r));
        return coders;
    }

    int32_t GetReserved() const override { return 0; }
    // The coder shares the stored record: a put through it changes what this coder holds, although
    // the method is const. Null means no record under the key.
    std::unique_ptr<CKeyCoder> GetCoder(const char* key) const override
    {
        if (auto nested = Get<std::shared_ptr<sRecord>>(key, nullptr))
            return std::make_unique<CMemoryKeyCoder>(nested);
        return nullptr;
    }
    // Copies the top level of the other record, so later puts to `coder` do not show here, but
    // records and arrays nested in it stay shared. A null coder or one of another class leaves the
    // key as it was.
    void PutCoder(const char* key, const CKeyCoder* coder) override
    {
        if (const auto* other = dynamic_cast<const CMemoryKeyCoder*>(coder))
            Put(key, std::make_shared<sRecord>(*other->fRecord));
    }
    std::vector<std::string> GetKeys() const override
    {
        std::vector<std::string> keys;
        for (const auto& [key, value] : fRecord->fValues)
            keys.push_back(key);
        return keys;
    }
    int16_t CompareDump(const CKeyCoder&, const std::vector<std::string>*, const char*, const char*,
                        std::vector<std::string>*, const char*) const override
    {
        return -2;
    }

private:
    // T picks the variant's alternative and so the only type Get will find it under; an earlier
    // value of any kind is replaced.
    template <class T> void Put(const char* key, T value) { fRecord->fValues[key] = sValue{std::move(value)}; }

    // After PutDouble of 3.0, GetInt on that key gives 0, not 3. For records and arrays the copy
    // returned is of the pointer, so the contents are shared.
    template <class T> T Get(const char* key, T missing) const
    {
        const auto at = fRecord->fValues.find(key);
        if (at == fRecord->fValues.end())
            return missing;
        const T* value = std::get_if<T>(&at->second.fValue);
        return value ? *value : missing;   // no conversion between kinds
    }

    // The record outlives the local coder because the returned pointer shares it. A null object
    // gives an empty record.
    std::shared_ptr<sRecord> Encode(const CStreamable* record)
    {
        CMemoryKeyCoder nested;
        if (record)
            record->Encode(nested);
        return nested.fRecord;
    }

    template <class T> void PutArray(const char* key, const T* values, uint64_t count)
    {
        auto array = std::make_shared<tArray>();
        for (uint64_t i = 0; i < count; ++i)
            array->push_back({values[i]});
        Put(key, array);
    }

    // With no buffer, an array of five sets `count` to 5 and `store` is never called; a missing
    // key counts as 0. With a buffer, the loop indexes the array up to what CountedLength returns,
    // so that result must not exceed `stored`.
    template <class T, class F> void GetArrayWith(const char* key, uint64_t& count, bool hasBuffer, F store) const
    {
        const auto array = Get<std::shared_ptr<tArray>>(key, nullptr);
        const uint64_t stored = array ? array->size() : 0;
        if (!hasBuffer) {
            count = stored;
            return;
        }
        count = CountedLength(count, stored);
        for (uint64_t i = 0; i < count; ++i)
            if (const T* v = std::get_if<T>(&(*array)[i].fValue))
                store(i, *v);   // an element of another kind leaves the buffer element as it was
    }

    template <class T> void GetArray(const char* key, T* buffer, uint64_t& count) const
    {
        GetArrayWith<T>(key, count, buffer != nullptr, [&](uint64_t i, const T& v) { buffer[i] = v; });
    }

    // Never null with the default constructor; copying a coder shares the record instead of
    // duplicating it.
    std::shared_ptr<sRecord> fRecord;
};
