#pragma once
// The key coder of this platform. Usually it keeps one keyed record as a property-list
// dictionary, written to streams as an XML property list and read back from them; every keyed
// record in files goes through it, the image settings inside raw files among them. Made over a
// preference domain instead, it has no dictionary and reads and writes the domain's keys.
//
// Integers and reals are one kind of number to the gets, so an integer reads as a double and a
// real as an integer; strings put in either width read in either width.
#include "UKeyCoder.h"
#include "UPlistValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CPreferenceDomain;

class CKeyCoderMac : public CKeyCoder {
public:
    // Over the dictionary, which stays shared with whoever else holds it (a parent coder, the
    // caller); over a new empty one when none is given.
    explicit CKeyCoderMac(std::shared_ptr<tPlistDictionary> dictionary = nullptr);
    // Reads `count` bytes of XML from the stream's position, or with a count of 0 a signed 32-bit
    // count first. Throws std::runtime_error(kDecodeError) when the count is not between 1 and
    // what the stream holds after its position, or the bytes are not a property list with a
    // dictionary at its root. Under the debug key "dumpkeycoderissues" the bytes that did not
    // parse are written to "xmlDump.xml" in the working folder.
    CKeyCoderMac(CStream& stream, uint32_t count);
    // Over the domain: puts and gets reach its keys, WriteToStream synchronises it.
    explicit CKeyCoderMac(CPreferenceDomain& domain);
    ~CKeyCoderMac() override;

    static constexpr const char* kDecodeError = "Unable to decode XML stream!";

    void PutInt(const char* key, int32_t value) override;
    void PutDouble(const char* key, double value) override;
    void PutBool(const char* key, bool value) override;
    void PutString(const char* key, const std::string& value) override;
    void PutUnicodeString(const char* key, const tUnicodeString& value) override;
    void PutObject(const char* key, const CStreamable& record) override;
    void PutData(const char* key, const void* bytes, uint64_t count) override;

    // A real is cut toward zero and held within the range; an integer wider than 32 bits gives
    // its low 32 bits, as an unsigned value stored by an older writer reads back through GetUInt.
    int32_t GetInt(const char* key) const override;
    // The whole stored integer.
    int64_t GetLong(const char* key) const override;
    double GetDouble(const char* key) const override;
    bool GetBool(const char* key) const override;
    std::string GetString(const char* key) const override;
    tUnicodeString GetUnicodeString(const char* key) const override;
    void GetObject(const char* key, CStreamable& record) const override;
    void GetData(const char* key, void* buffer, uint64_t& count) const override;

    bool HasKey(const char* key) const override;
    void RemoveKey(const char* key) override;

    void PutIntArray(const char* key, const int32_t* values, uint64_t count) override;
    void PutDoubleArray(const char* key, const double* values, uint64_t count) override;
    void PutBoolArray(const char* key, const uint8_t* values, uint64_t count) override;
    void PutStringArray(const char* key, const std::string* values, uint64_t count) override;
    void PutUnicodeStringArray(const char* key, const tUnicodeString* values, uint64_t count) override;
    void PutValueArray(const char* key, const CPlistValue* values, uint64_t count) override;
    void GetDoubleArray(const char* key, double* buffer, uint64_t& count) const override;
    void PutObjectArray(const char* key, const CStreamable* const* records, uint64_t count) override;
    // A coder without a dictionary of its own takes its place as an empty dictionary.
    void PutCoderArray(const char* key, const std::vector<const CKeyCoder*>& coders) override;
    void GetBoolArray(const char* key, uint8_t* buffer, uint64_t& count) const override;
    void GetIntArray(const char* key, int32_t* buffer, uint64_t& count) const override;
    void GetStringArray(const char* key, std::string* buffer, uint64_t& count) const override;
    void GetUnicodeStringArray(const char* key, tUnicodeString* buffer, uint64_t& count) const override;
    void GetObjectArray(const char* key, CStreamable* const* records, uint64_t& count) const override;
    // One coder per element, in order; an element that is no dictionary gets an empty coder, so
    // that indexes keep their places.
    std::vector<std::unique_ptr<CKeyCoder>> GetCoderArray(const char* key) const override;

    // The stream's own error when it refuses the bytes; -1 when the record cannot be written as
    // XML, with nothing written. Over a domain: synchronises it.
    int32_t WriteToStream(CStream& stream, bool withLength) const override;
    uint32_t GetStreamSize() const override;
    int32_t GetReserved() const override { return 0; }
    std::unique_ptr<CKeyCoder> GetCoder(const char* key) const override;
    void PutCoder(const char* key, const CKeyCoder* coder) override;
    std::vector<std::string> GetKeys() const override;
    // Not comparable yet: answers -2.
    int16_t CompareDump(const CKeyCoder& other, const std::vector<std::string>* excluded, const char* thisName,
                        const char* otherName, std::vector<std::string>* differences,
                        const char* prefix) const override;

    // With a dictionary: sets its entry (a value of no kind removes it); over a domain: the
    // domain's key.
    virtual void SetValue(const std::string& key, const CPlistValue& value);
    // The stored value, or no kind. Containers are shared with the dictionary; over a domain
    // they are the caller's own copies.
    virtual CPlistValue CopyValue(const std::string& key) const;
    // The key's UTF-8 bytes as a key of the dictionary (null is the empty key).
    virtual std::string MakeCFKey(const char* key) const;

    const std::shared_ptr<tPlistDictionary>& GetDictionary() const { return fDictionary; }
    // A new dictionary with the entries of the coder's own, or null for a coder without one.
    static std::shared_ptr<tPlistDictionary> CopyDictionary(const CKeyCoder* coder);

private:
    CPlistValue Find(const char* key) const { return CopyValue(MakeCFKey(key)); }
    void Put(const char* key, const CPlistValue& value) { SetValue(MakeCFKey(key), value); }
    bool Serialize(std::string& xml, const char* caller) const;
    template <class T, class tStore>
    void GetCounted(const char* key, T* buffer, uint64_t& count, tStore store) const;

    std::shared_ptr<tPlistDictionary> fDictionary;
    CPreferenceDomain* fDomain = nullptr;
};
