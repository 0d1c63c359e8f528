/*
 * Keeps keyed values either in a shared property-list dictionary in memory or in a preference
 * domain reached through a pointer. Setters wrap their argument in a CPlistValue; getters look the
 * value up by key and convert it back. A nested record is encoded by a second coder over its own
 * dictionary, which then becomes a value of the outer one, and decoding goes the same way in
 * reverse. A dictionary-backed coder can be built from XML in a stream and written back as XML,
 * with or without a length in front.
 */
#include "UKeyCoderMac.h"

#include "UDebugManager.h"
#include "UPlistXml.h"
#include "UPreferenceDomain.h"
#include "UStream.h"
#include "UStreamable.h"
#include "UUnicodeString.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {
// Integers keep their low 32 bits; reals are cut toward zero within the range.
int32_t Int32Of(const CPlistValue& value)
{
    // The detour through unsigned types makes the cut wrap: 4294967297 gives 1 and 4294967295
    // gives -1.
    if (value.Kind() == CPlistValue::eInteger)
        return int32_t(uint32_t(uint64_t(value.IntegerValue())));
    const double real = value.RealValue();
    // NaN compares false with everything, so without this test it would pass both range checks and
    // reach the cast, where the result is undefined.
    if (std::isnan(real))
        return 0;
    // Both limits are exact as doubles. Out-of-range values, infinities included, must be caught
    // here because casting them to int32_t is undefined; 3e9 gives 2147483647, while -7.9 passes
    // through and is cut to -7.
    if (real >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (real <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(real);
}

// The check only logs. The same bytes are handed on either way, so a bad text does not make the
// put fail; `caller` names the public method in the warning.
CPlistValue TextValue(const char* key, const std::string& utf8, const char* caller)
{
    if (!IsXmlSafeUtf8(utf8))
        DebugMessage("Warning! CKeyCoderMac::%s - the text of \"%s\" holds bytes that are no UTF-8 text XML can carry; "
                     "they become U+FFFD",
                     caller, key ? key : "");
    return CPlistValue::String(utf8);
}

// A null record gives an empty dictionary rather than no value, so an array built from records
// keeps one element per record and its positions stay aligned.
CPlistValue EncodedRecord(const CStreamable* record)
{
    auto dictionary = std::make_shared<tPlistDictionary>();
    if (record) {
        // The coder gets a copy of the pointer, so what the record encodes lands in the dictionary
        // that is returned below after the coder is gone.
        CKeyCoderMac coder(dictionary);
        record->Encode(coder);
    }
    return CPlistValue::Dictionary(std::move(dictionary));
}

// Turns a C array into a plist array, with `make` converting each element. A null `values` gives
// an empty array whatever the count says.
template <class T, class tMake>
CPlistValue ArrayOf(const T* values, uint64_t count, tMake make)
{
    auto array = std::make_shared<tPlistArray>();
    if (values) {
        array->reserve(size_t(count));
        for (uint64_t i = 0; i < count; ++i)
            array->push_back(make(values[i]));
    }
    return CPlistValue::Array(std::move(array));
}

// The name is relative, so the file lands in the current working directory and each dump replaces
// the last. A file that cannot be opened is ignored, since the caller throws its decode error
// anyway.
void DumpUndecodable(const std::string& bytes)
{
    if (std::FILE* file = std::fopen("xmlDump.xml", "w")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}
}   // namespace

// A null pointer is replaced by a new empty dictionary, so the methods can dereference fDictionary
// whenever no domain is set. GetCoderArray relies on this.
CKeyCoderMac::CKeyCoderMac(std::shared_ptr<tPlistDictionary> dictionary)
    : fDictionary(dictionary ? std::move(dictionary) : std::make_shared<tPlistDictionary>())
{
}

// The count is a claim of the stream: it must fit in what the stream holds after its position
// before any memory is taken for it.
CKeyCoderMac::CKeyCoderMac(CStream& stream, uint32_t count)
{
    // A count of 0 means that the length stands in the stream as WriteToStream puts it there. It
    // has to be read before the position is taken, so that the position already lies behind it.
    const int64_t length = count != 0 ? int64_t(count) : int64_t(stream.ReadInt32());
    const uint32_t size = stream.GetSize();
    const uint32_t position = stream.GetPosition();
    // A position past the end counts as nothing available. With a size of 100 and a position of 4
    // there are 96 bytes, and a claimed length of 97 is refused.
    const int64_t available = position <= size ? int64_t(size) - position : 0;
    // The upper limit matters for a count passed in, which can reach 4294967295 and would not
    // survive the cast to int32_t for ReadBytes.
    if (length < 1 || length > available || length > std::numeric_limits<int32_t>::max()) {
        DebugMessage("CKeyCoderMac - an XML stream of %lld bytes does not fit the %lld bytes after position %u",
                     static_cast<long long>(length), static_cast<long long>(available), position);
        throw std::runtime_error(kDecodeError);
    }
    std::string bytes(size_t(length), '\0');
    const int32_t got = stream.ReadBytes(bytes.data(), int32_t(length));
    if (got != length) {
        DebugMessage("CKeyCoderMac - an XML stream of %lld bytes at %u ended after %d bytes",
                     static_cast<long long>(length), position, got);
        throw std::runtime_error(kDecodeError);
    }
    CPlistValue root;
    std::string error;
    const bool parsed = ReadPlistXml(bytes.data(), bytes.size(), root, error);
    // Well-formed XML is not enough: a root of another kind, such as an array, is refused too,
    // because every lookup needs a dictionary.
    if (!parsed || !root.DictionaryValue()) {
        DebugMessage("CKeyCoderMac - the XML stream of %lld bytes at %u cannot be decoded: %s",
                     static_cast<long long>(length), position, parsed ? "no dictionary at its root" : error.c_str());
        if (IsDebugKeySet("dumpkeycoderissues"))
            DumpUndecodable(bytes);
        throw std::runtime_error(kDecodeError);
    }
    fDictionary = root.SharedDictionary();
}

// The domain is held by address and must outlive the coder. fDictionary stays null, which is how
// other methods recognise this mode.
CKeyCoderMac::CKeyCoderMac(CPreferenceDomain& domain) : fDomain(&domain) {}

CKeyCoderMac::~CKeyCoderMac() = default;

// In a dictionary, storing a none value removes the key, so such values do not remain as entries.
void CKeyCoderMac::SetValue(const std::string& key, const CPlistValue& value)
{
    if (fDomain)
        fDomain->SetValue(key, value);
    else if (value.IsNone())
        fDictionary->erase(key);
    else
        fDictionary->insert_or_assign(key, value);
}

// A missing key gives a default-constructed value instead of an error.
CPlistValue CKeyCoderMac::CopyValue(const std::string& key) const
{
    if (fDomain)
        return fDomain->CopyValue(key);
    const auto found = fDictionary->find(key);
    return found == fDictionary->end() ? CPlistValue() : found->second;
}

// A null key is treated as the empty key, and a key is rewritten only when it fails the check.
// Lookups must use the same mapping as the stored key, or a rewritten key would not be found
// again.
std::string CKeyCoderMac::MakeCFKey(const char* key) const
{
    const std::string_view text = key ? key : "";
    return IsXmlSafeUtf8(text) ? std::string(text) : MakeXmlSafeUtf8(text);
}

// Returns null for a null coder, for another kind of coder and for one backed by a domain.
// Otherwise the map itself is copied, so keys added to the source later do not show up in the
// copy.
std::shared_ptr<tPlistDictionary> CKeyCoderMac::CopyDictionary(const CKeyCoder* coder)
{
    const auto* other = dynamic_cast<const CKeyCoderMac*>(coder);
    if (!other || !other->fDictionary)
        return nullptr;
    return std::make_shared<tPlistDictionary>(*other->fDictionary);
}

// ---------------------------------------------------------------------------------------------
// Single values

void CKeyCoderMac::PutInt(const char* key, int32_t value)
{
    Put(key, CPlistValue::Integer(value));
}

void CKeyCoderMac::PutDouble(const char* key, double value)
{
    Put(key, CPlistValue::Real(value));
}

void CKeyCoderMac::PutBool(const char* key, bool value)
{
    Put(key, CPlistValue::Boolean(value));
}

void CKeyCoderMac::PutString(const char* key, const std::string& value)
{
    Put(key, TextValue(key, value, "PutString"));
}

void CKeyCoderMac::PutUnicodeString(const char* key, const tUnicodeString& value)
{
    Put(key, TextValue(key, Utf16ToUtf8Replacing(value), "PutUnicodeString"));
}

void CKeyCoderMac::PutObject(const char* key, const CStreamable& record)
{
    Put(key, EncodedRecord(&record));
}

void CKeyCoderMac::PutData(const char* key, const void* bytes, uint64_t count)
{
    Put(key, CPlistValue::Data(bytes, size_t(count)));
}

int32_t CKeyCoderMac::GetInt(const char* key) const
{
    const CPlistValue value = Find(key);
    // Anything that is not a number, a missing key included, reads as 0. A stored 5000000000 comes
    // back as 705032704 here, while GetLong does not narrow it.
    return value.IsNumber() ? Int32Of(value) : 0;
}

int64_t CKeyCoderMac::GetLong(const char* key) const
{
    return Find(key).IntegerValue();
}

double CKeyCoderMac::GetDouble(const char* key) const
{
    return Find(key).RealValue();
}

bool CKeyCoderMac::GetBool(const char* key) const
{
    return Find(key).BooleanValue();
}

std::string CKeyCoderMac::GetString(const char* key) const
{
    return Find(key).StringValue();
}

tUnicodeString CKeyCoderMac::GetUnicodeString(const char* key) const
{
    return Utf8ToUnicode(Find(key).StringValue());
}

void CKeyCoderMac::GetObject(const char* key, CStreamable& record) const
{
    // Without a dictionary under the key, the record is not decoded and keeps its present
    // contents.
    if (std::shared_ptr<tPlistDictionary> dictionary = Find(key).SharedDictionary()) {
        CKeyCoderMac coder(std::move(dictionary));
        record.Decode(coder);
    }
}

void CKeyCoderMac::GetData(const char* key, void* buffer, uint64_t& count) const
{
    const CPlistValue value = Find(key);
    const tPlistData& data = value.DataValue();
    // Meant for two calls: a null buffer only reports the size, then a second call passes the
    // capacity in `count` and gets back the number of bytes copied.
    if (!buffer) {
        count = data.size();
        return;
    }
    count = CountedLength(count, data.size());
    std::copy_n(data.begin(), size_t(count), static_cast<uint8_t*>(buffer));
}

bool CKeyCoderMac::HasKey(const char* key) const
{
    if (fDomain)
        return fDomain->HasKey(MakeCFKey(key));
    return fDictionary->contains(MakeCFKey(key));
}

void CKeyCoderMac::RemoveKey(const char* key)
{
    if (fDictionary)
        fDictionary->erase(MakeCFKey(key));
}

// ---------------------------------------------------------------------------------------------
// Arrays

template <class T, class tStore>
void CKeyCoderMac::GetCounted(const char* key, T* buffer, uint64_t& count, tStore store) const
{
    // The value stays in a local because `array` points into it and is used until the loop ends.
    const CPlistValue value = Find(key);
    const tPlistArray* array = value.ArrayValue();
    const uint64_t stored = array ? array->size() : 0;
    if (!buffer) {
        count = stored;
        return;
    }
    // The loop indexes the array unchecked, so the result must not exceed `stored`; that also
    // keeps a null array from being touched. Skipped elements still count: for 1, "a", 3 read as
    // integers with enough room, `count` is 3 and buffer[1] is unchanged, so callers should preset
    // the buffer.
    count = CountedLength(count, stored);
    for (uint64_t i = 0; i < count; ++i)
        store(buffer[i], (*array)[size_t(i)]);   // an element of another kind leaves its place as it was
}

void CKeyCoderMac::PutIntArray(const char* key, const int32_t* values, uint64_t count)
{
    Put(key, ArrayOf(values, count, [](int32_t v) { return CPlistValue::Integer(v); }));
}

void CKeyCoderMac::PutDoubleArray(const char* key, const double* values, uint64_t count)
{
    Put(key, ArrayOf(values, count, [](double v) { return CPlistValue::Real(v); }));
}

void CKeyCoderMac::PutBoolArray(const char* key, const uint8_t* values, uint64_t count)
{
    Put(key, ArrayOf(values, count, [](uint8_t v) { return CPlistValue::Boolean(v != 0); }));
}

void CKeyCoderMac::PutStringArray(const char* key, const std::string* values, uint64_t count)
{
    // The key is captured only for the warning, which therefore names the array's key and not the
    // index of the bad element.
    Put(key, ArrayOf(values, count, [key](const std::string& v) { return TextValue(key, v, "PutStringArray"); }));
}

void CKeyCoderMac::PutUnicodeStringArray(const char* key, const tUnicodeString* values, uint64_t count)
{
    Put(key, ArrayOf(values, count, [key](const tUnicodeString& v) {
            return TextValue(key, Utf16ToUtf8Replacing(v), "PutUnicodeStringArray");
        }));
}

void CKeyCoderMac::PutValueArray(const char* key, const CPlistValue* values, uint64_t count)
{
    Put(key, ArrayOf(values, count, [](const CPlistValue& v) { return v; }));
}

void CKeyCoderMac::PutObjectArray(const char* key, const CStreamable* const* records, uint64_t count)
{
    Put(key, ArrayOf(records, count, [](const CStreamable* record) { return EncodedRecord(record); }));
}

void CKeyCoderMac::PutCoderArray(const char* key, const std::vector<const CKeyCoder*>& coders)
{
    Put(key, ArrayOf(coders.data(), coders.size(),
                     [](const CKeyCoder* coder) { return CPlistValue::Dictionary(CopyDictionary(coder)); }));
}

void CKeyCoderMac::GetDoubleArray(const char* key, double* buffer, uint64_t& count) const
{
    GetCounted(key, buffer, count, [](double& out, const CPlistValue& v) {
        if (v.IsNumber())
            out = v.RealValue();
    });
}

void CKeyCoderMac::GetBoolArray(const char* key, uint8_t* buffer, uint64_t& count) const
{
    GetCounted(key, buffer, count, [](uint8_t& out, const CPlistValue& v) {
        // Only true booleans are taken; a stored integer 1 leaves the caller's byte alone.
        if (v.Kind() == CPlistValue::eBoolean)
            out = v.BooleanValue() ? 1 : 0;
    });
}

void CKeyCoderMac::GetIntArray(const char* key, int32_t* buffer, uint64_t& count) const
{
    GetCounted(key, buffer, count, [](int32_t& out, const CPlistValue& v) {
        if (v.IsNumber())
            out = Int32Of(v);
    });
}

void CKeyCoderMac::GetStringArray(const char* key, std::string* buffer, uint64_t& count) const
{
    GetCounted(key, buffer, count, [](std::string& out, const CPlistValue& v) {
        if (v.Kind() == CPlistValue::eString)
            out = v.StringValue();
    });
}

void CKeyCoderMac::GetUnicodeStringArray(const char* key, tUnicodeString* buffer, uint64_t& count) const
{
    GetCounted(key, buffer, count, [](tUnicodeString& out, const CPlistValue& v) {
        if (v.Kind() == CPlistValue::eString)
            out = Utf8ToUnicode(v.StringValue());
    });
}

// The buffer holds pointers to existing records, which are decoded in place. A null pointer or an
// element that is no dictionary is skipped but still included in `count`.
void CKeyCoderMac::GetObjectArray(const char* key, CStreamable* const* records, uint64_t& count) const
{
    GetCounted(key, records, count, [](CStreamable* record, const CPlistValue& v) {
        if (record && v.DictionaryValue()) {
            CKeyCoderMac coder(v.SharedDictionary());
            record->Decode(coder);
        }
    });
}

std::vector<std::unique_ptr<CKeyCoder>> CKeyCoderMac::GetCoderArray(const char* key) const
{
    std::vector<std::unique_ptr<CKeyCoder>> coders;
    const CPlistValue value = Find(key);
    // An element whose dictionary pointer is null still yields a coder, an empty one, so indexes
    // match the stored array.
    if (const tPlistArray* array = value.ArrayValue())
        for (const CPlistValue& element : *array)
            coders.push_back(std::make_unique<CKeyCoderMac>(element.SharedDictionary()));
    return coders;
}

// ---------------------------------------------------------------------------------------------
// Nested coders, keys, streams

std::unique_ptr<CKeyCoder> CKeyCoderMac::GetCoder(const char* key) const
{
    if (std::shared_ptr<tPlistDictionary> dictionary = Find(key).SharedDictionary())
        return std::make_unique<CKeyCoderMac>(std::move(dictionary));
    return nullptr;
}

void CKeyCoderMac::PutCoder(const char* key, const CKeyCoder* coder)
{
    // When no copy can be made nothing is put, and a value already under the key stays. Since a
    // copy is stored, putting a coder into itself records a snapshot instead of a cycle.
    if (std::shared_ptr<tPlistDictionary> copy = CopyDictionary(coder))
        Put(key, CPlistValue::Dictionary(std::move(copy)));
}

std::vector<std::string> CKeyCoderMac::GetKeys() const
{
    std::vector<std::string> keys;
    // A coder backed by a domain has no dictionary and returns an empty list.
    if (fDictionary) {
        keys.reserve(fDictionary->size());
        for (const auto& entry : *fDictionary)
            keys.push_back(entry.first);
    }
    return keys;
}

bool CKeyCoderMac::Serialize(std::string& xml, const char* caller) const
{
    std::string error;
    if (!WritePlistXml(CPlistValue::Dictionary(fDictionary), xml, error)) {
        DebugMessage("CKeyCoderMac::%s - the record cannot be written as XML: %s", caller, error.c_str());
        return false;
    }
    // Leaving 4 bytes free keeps the XML together with its length field within int32_t, so the
    // casts in WriteToStream and GetStreamSize lose nothing.
    if (xml.size() > size_t(std::numeric_limits<int32_t>::max()) - 4) {
        DebugMessage("CKeyCoderMac::%s - %zu bytes of XML are more than a stream takes", caller, xml.size());
        return false;
    }
    return true;
}

int32_t CKeyCoderMac::WriteToStream(CStream& stream, bool withLength) const
{
    // With a domain behind the coder no bytes go to the stream; the domain is synchronized and its
    // result returned.
    if (!fDictionary)
        return fDomain ? fDomain->Synchronize() : 0;
    std::string xml;
    // The XML is finished before the first write, so a record that cannot be serialized leaves the
    // stream untouched, with no length lacking its body.
    if (!Serialize(xml, "WriteToStream"))
        return -1;
    // The length covers the XML alone: 500 bytes of XML are preceded by 500, and 504 bytes are
    // written.
    if (withLength)
        stream.WriteInt32(int32_t(xml.size()));
    const int16_t error = stream.WriteBytes(xml.data(), int32_t(xml.size()));
    if (error != 0)
        DebugMessage("CKeyCoderMac::WriteToStream - the stream refused %zu bytes of XML (error %d)", xml.size(), error);
    return error;
}

// Builds the whole XML just to measure it, so a call costs about as much as serializing for a
// write. The result includes the 4-byte length, which makes it 4 too many for a write without one;
// 0 stands for a domain or a failed serialization.
uint32_t CKeyCoderMac::GetStreamSize() const
{
    std::string xml;
    if (!fDictionary || !Serialize(xml, "GetStreamSize"))
        return 0;
    return uint32_t(xml.size() + 4);
}

int16_t CKeyCoderMac::CompareDump(const CKeyCoder&, const std::vector<std::string>*, const char*, const char*,
                                  std::vector<std::string>*, const char*) const
{
    return -2;
}
