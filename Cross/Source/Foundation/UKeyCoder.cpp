/*
 * Holds what every coder inherits unless it overrides it. Unsigned and 64-bit integers are
 * funnelled through PutInt and GetInt, so a coder has to supply just the 32-bit form. The other
 * virtual fallbacks ignore their arguments and answer empty or 0, so a coder that keeps such
 * values must override both the put and its get.
 */
#include "UKeyCoder.h"

#include "UStringHelpers.h"

#include <cstring>

CKeyCoder::~CKeyCoder() = default;

void CKeyCoder::PutUInt(const char* key, uint32_t value)
{
    PutInt(key, static_cast<int32_t>(value));
}

void CKeyCoder::PutLong(const char* key, int64_t value)
{
    PutInt(key, static_cast<int32_t>(static_cast<uint32_t>(value)));   // the low 32 bits
}

void CKeyCoder::PutUnicodeString(const char*, const tUnicodeString&)
{
}

uint32_t CKeyCoder::GetUInt(const char* key) const
{
    return static_cast<uint32_t>(GetInt(key));
}

int64_t CKeyCoder::GetLong(const char* key) const
{
    // Widening keeps the sign: 4294967295 given to PutLong is passed on as -1, and a stored -1 is
    // returned as -1 here.
    return GetInt(key);
}

tUnicodeString CKeyCoder::GetUnicodeString(const char*) const
{
    return {};
}

void CKeyCoder::PutUnicodeStringArray(const char*, const tUnicodeString*, uint64_t)
{
}

void CKeyCoder::PutCoderArray(const char*, const std::vector<const CKeyCoder*>&)
{
}

void CKeyCoder::GetUnicodeStringArray(const char*, tUnicodeString*, uint64_t&) const
{
}

std::vector<std::unique_ptr<CKeyCoder>> CKeyCoder::GetCoderArray(const char*) const
{
    return {};
}

int32_t CKeyCoder::WriteToStream(CStream&, bool) const
{
    return 0;
}

uint32_t CKeyCoder::GetStreamSize() const
{
    return 0;
}

std::vector<std::string> CKeyCoder::GetKeys() const
{
    return {};
}

void CKeyCoder::GetCString(const char* key, char* buffer, size_t capacity) const
{
    if (!buffer || capacity == 0)
        return;
    const std::string text = GetString(key);
    // One byte is held back for the NUL, so a capacity of 1 yields an empty text.
    const size_t length = Utf8PrefixLength(text, capacity - 1);
    std::memcpy(buffer, text.data(), length);
    std::memset(buffer + length, 0, capacity - length);
}

std::vector<std::string> CKeyCoder::GetSubKeys(const std::string& prefix, const std::vector<std::string>* paths)
{
    std::vector<std::string> result;
    if (!paths)
        return result;
    const std::string lead = prefix + ".";
    for (const std::string& path : *paths) {
        // With prefix "a", the path "a.b.c" gives "b.c", while "a." and "ab.c" give nothing.
        if (path.size() > lead.size() && path.compare(0, lead.size(), lead) == 0)
            result.push_back(path.substr(lead.size()));
    }
    return result;
}
