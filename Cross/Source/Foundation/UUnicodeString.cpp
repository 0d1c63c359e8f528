#include "UUnicodeString.h"

#include "UDebugManager.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace {

enum class eCodec : uint8_t { kIconv, kUtf8, kUtf16, kNonLossyAscii };

struct sEncoding {
    eCodec fCodec;
    const char* fCharset;       // iconv's name of the charset, for kIconv
    bool fMacRoman;
};

// By encoding index. The 8-bit encodings go through glibc's iconv, which has no converters for
// the three Mac CJK encodings: each is served by the nearest charset it has. Mac Japanese uses
// code page 932 (Shift_JIS with the vendor rows), which also keeps backslash and tilde as ASCII;
// Mac Simplified Chinese uses GB 2312 in its EUC form; Mac Traditional Chinese uses Big5.
constexpr sEncoding kEncodings[] = {
    {eCodec::kIconv, "MACINTOSH", true},
    {eCodec::kIconv, "CP932", false},
    {eCodec::kIconv, "EUC-CN", false},
    {eCodec::kIconv, "BIG5", false},
    {eCodec::kIconv, "CP1252", false},
    {eCodec::kIconv, "CP932", false},
    {eCodec::kIconv, "CP936", false},
    {eCodec::kIconv, "CP950", false},
    {eCodec::kIconv, "ISO-8859-1", false},
    {eCodec::kIconv, "ASCII", false},
    {eCodec::kUtf16, nullptr, false},
    {eCodec::kUtf8, nullptr, false},
    {eCodec::kNonLossyAscii, nullptr, false},
};

// glibc's Mac Roman table differs from the one the system's stored texts were written with at
// two bytes: 0xC6 is the increment sign, not the Greek capital delta, and 0xF0 is U+F8FF of the
// private use area, not U+E01E. Texts are mended on the way in and on the way out.
constexpr struct {
    char16_t fOurs;
    char16_t fGlibc;
} kMacRomanMends[] = {{0x2206, 0x0394}, {0xF8FF, 0xE01E}};

const char* const kHostUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

const sEncoding& EncodingFor(int32_t index)
{
    if (index == kEncodingApplication || index == kEncodingSystemDefault)
        return kEncodings[kEncodingUTF8];
    if (index < 0 || index >= int32_t(std::size(kEncodings)))
        return kEncodings[kEncodingMacRoman];
    return kEncodings[index];
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The units of the character at units[i]: 2 for a surrogate pair, else 1.
size_t CharacterUnits(const char16_t* units, size_t count, size_t i)
{
    return IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1]) ? 2 : 1;
}

class CConverter {
public:
    CConverter(const char* to, const char* from) : fHandle(iconv_open(to, from))
    {
        if (!IsOpen())
            DebugMessage("No text converter from %s to %s (errno %d)", from, to, errno);
    }
    ~CConverter()
    {
        if (IsOpen())
            iconv_close(fHandle);
    }
    CConverter(const CConverter&) = delete;
    CConverter& operator=(const CConverter&) = delete;

    bool IsOpen() const { return fHandle != reinterpret_cast<iconv_t>(-1); }

    // Converts what it can; answers 0 when all input was taken, else the errno of the stop.
    int Run(const char*& in, size_t& inLeft, char*& out, size_t& outLeft)
    {
        char* source = const_cast<char*>(in);     // iconv does not write through it
        const size_t result = iconv(fHandle, &source, &inLeft, &out, &outLeft);
        in = source;
        return result == size_t(-1) ? errno : 0;
    }

private:
    iconv_t fHandle;
};

// ---------------------------------------------------------------------------------------------
// Bytes to code units. Each answers false for text that is not valid in its encoding.

void AppendCodePoint(char32_t c, tUnicodeString& units)
{
    if (c < 0x10000) {
        units.push_back(char16_t(c));
    } else {
        c -= 0x10000;
        units.push_back(char16_t(0xD800 + (c >> 10)));
        units.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    }
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool DecodeUtf8(const uint8_t* p, size_t length, tUnicodeString& units)
{
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = p[i];
        if (lead < 0x80) {
            units.push_back(lead);
            ++i;
            continue;
        }
        size_t extra;
        char32_t c;
        uint8_t low = 0x80, high = 0xBF;      // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            c = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (length - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t next = p[i + k];
            const uint8_t min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
            if (next < min || next > max)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        AppendCodePoint(c, units);
        i += extra + 1;
    }
    return true;
}

bool DecodeUtf16(const char* text, size_t length, tUnicodeString& units)
{
    if (length % 2 != 0)
        return false;
    units.resize(length / 2);
    std::memcpy(units.data(), text, length);
    return true;
}

int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII where a backslash starts either "\\" (a backslash) or "\u" with four hex digits.
bool DecodeNonLossyAscii(const uint8_t* p, size_t length, tUnicodeString& units)
{
    for (size_t i = 0; i < length;) {
        const uint8_t c = p[i];
        if (c >= 0x80)
            return false;
        if (c != '\\') {
            units.push_back(c);
            ++i;
        } else if (i + 1 < length && p[i + 1] == '\\') {
            units.push_back(u'\\');
            i += 2;
        } else if (i + 5 < length && p[i + 1] == 'u') {
            char16_t unit = 0;
            for (size_t k = 2; k < 6; ++k) {
                const int digit = HexValue(p[i + k]);
                if (digit < 0)
                    return false;
                unit = char16_t(unit << 4 | digit);
            }
            units.push_back(unit);
            i += 6;
        } else {
            return false;
        }
    }
    return true;
}

bool DecodeIconv(const char* text, size_t length, const sEncoding& encoding, tUnicodeString& units)
{
    CConverter converter(kHostUtf16, encoding.fCharset);
    if (!converter.IsOpen())
        return false;
    units.resize(length + 1);                 // none of our charsets gives more units than bytes
    const char* in = text;
    size_t inLeft = length;
    size_t used = 0;
    for (;;) {
        char* out = reinterpret_cast<char*>(units.data() + used);
        size_t outLeft = (units.size() - used) * sizeof(char16_t);
        const int stop = converter.Run(in, inLeft, out, outLeft);
        used = units.size() - outLeft / sizeof(char16_t);
        if (stop == E2BIG) {
            units.resize(units.size() * 2);
            continue;
        }
        if (stop != 0)                         // an invalid or incomplete byte sequence
            return false;
        break;
    }
    units.resize(used);
    if (encoding.fMacRoman) {
        for (char16_t& unit : units)
            for (const auto& mend : kMacRomanMends)
                if (unit == mend.fGlibc)
                    unit = mend.fOurs;
    }
    return true;
}

bool Decode(const char* text, size_t length, const sEncoding& encoding, tUnicodeString& units)
{
    units.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    bool ok = false;
    switch (encoding.fCodec) {
    case eCodec::kUtf8: ok = DecodeUtf8(bytes, length, units); break;
    case eCodec::kUtf16: ok = DecodeUtf16(text, length, units); break;
    case eCodec::kNonLossyAscii: ok = DecodeNonLossyAscii(bytes, length, units); break;
    case eCodec::kIconv: ok = DecodeIconv(text, length, encoding, units); break;
    }
    if (!ok)
        units.clear();
    return ok;
}

// The bytes of a text up to its terminator: a zero byte, or for UTF-16 a zero code unit. Within
// a string of known size, a UTF-16 text without one keeps an odd last byte, which is invalid.
size_t TextLength(const char* text, size_t size, eCodec codec)
{
    if (codec != eCodec::kUtf16)
        return std::find(text, text + size, '\0') - text;
    for (size_t i = 0; i + 1 < size; i += 2)
        if (text[i] == 0 && text[i + 1] == 0)
            return i;
    return size;
}

size_t TerminatedLength(const char* text, eCodec codec)
{
    if (codec != eCodec::kUtf16)
        return std::strlen(text);
    size_t i = 0;
    while (text[i] != 0 || text[i + 1] != 0)
        i += 2;
    return i;
}

tUnicodeString DecodeString(const std::string& text, int32_t encoding)
{
    const sEncoding& e = EncodingFor(encoding);
    tUnicodeString units;
    Decode(text.data(), TextLength(text.data(), text.size(), e.fCodec), e, units);
    return units;
}

// ---------------------------------------------------------------------------------------------
// Code units to bytes. Each answers the longest convertible prefix of whole characters that
// fits in `limit` bytes.

std::string EncodeUtf8(const char16_t* units, size_t count, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < count;) {
        const size_t n = CharacterUnits(units, count, i);
        char32_t c = units[i];
        if (n == 2)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i]))
            break;                             // an unpaired surrogate has no UTF-8 form
        char bytes[4];
        size_t m;
        if (c < 0x80) {
            bytes[0] = char(c);
            m = 1;
        } else if (c < 0x800) {
            bytes[0] = char(0xC0 | c >> 6);
            bytes[1] = char(0x80 | (c & 0x3F));
            m = 2;
        } else if (c < 0x10000) {
            bytes[0] = char(0xE0 | c >> 12);
            bytes[1] = char(0x80 | (c >> 6 & 0x3F));
            bytes[2] = char(0x80 | (c & 0x3F));
            m = 3;
        } else {
            bytes[0] = char(0xF0 | c >> 18);
            bytes[1] = char(0x80 | (c >> 12 & 0x3F));
            bytes[2] = char(0x80 | (c >> 6 & 0x3F));
            bytes[3] = char(0x80 | (c & 0x3F));
            m = 4;
        }
        if (out.size() + m > limit)
            break;
        out.append(bytes, m);
        i += n;
    }
    return out;
}

std::string EncodeUtf16(const char16_t* units, size_t count, size_t limit)
{
    size_t taken = 0;
    while (taken < count) {
        const size_t n = CharacterUnits(units, count, taken);
        if ((taken + n) * sizeof(char16_t) > limit)
            break;
        taken += n;
    }
    return std::string(reinterpret_cast<const char*>(units), taken * sizeof(char16_t));
}

std::string EncodeNonLossyAscii(const char16_t* units, size_t count, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < count;) {
        const size_t n = CharacterUnits(units, count, i);
        std::string piece;
        for (size_t k = 0; k < n; ++k) {
            const char16_t unit = units[i + k];
            if (unit == u'\\') {
                piece += "\\\\";
            } else if (unit < 0x80) {
                piece += char(unit);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(unit));
                piece += escape;
            }
        }
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
        i += n;
    }
    return out;
}

std::string EncodeIconv(const char16_t* units, size_t count, const sEncoding& encoding, size_t limit)
{
    CConverter converter(encoding.fCharset, kHostUtf16);
    if (!converter.IsOpen())
        return {};
    tUnicodeString source(units, count);
    if (encoding.fMacRoman) {
        for (char16_t& unit : source)
            for (const auto& mend : kMacRomanMends)
                if (unit == mend.fOurs)
                    unit = mend.fGlibc;
    }
    const char* in = reinterpret_cast<const char*>(source.data());
    size_t inLeft = source.size() * sizeof(char16_t);
    std::string out(std::min(limit, count * 2 + 16), '\0');
    size_t used = 0;
    for (;;) {
        char* cursor = out.data() + used;
        size_t outLeft = out.size() - used;
        const int stop = converter.Run(in, inLeft, cursor, outLeft);
        used = out.size() - outLeft;
        if (stop == E2BIG && out.size() < limit) {
            out.resize(out.size() > limit / 2 ? limit : out.size() * 2);
            continue;
        }
        // Done; or stopped before a character the charset cannot hold (EILSEQ), before an
        // unpaired surrogate (EILSEQ, EINVAL) or before a character that passes the limit.
        break;
    }
    out.resize(used);
    return out;
}

std::string Encode(const char16_t* units, size_t count, int32_t encoding, size_t limit)
{
    const sEncoding& e = EncodingFor(encoding);
    switch (e.fCodec) {
    case eCodec::kUtf8: return EncodeUtf8(units, count, limit);
    case eCodec::kUtf16: return EncodeUtf16(units, count, limit);
    case eCodec::kNonLossyAscii: return EncodeNonLossyAscii(units, count, limit);
    case eCodec::kIconv: return EncodeIconv(units, count, e, limit);
    }
    return {};
}

// The string forms convert the text before its first zero unit.
std::string EncodeString(const tUnicodeString& text, int32_t encoding)
{
    return Encode(text.data(), std::min(text.find(u'\0'), text.size()), encoding, kUnlimited);
}

int32_t Sign(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

}   // namespace

int32_t UnicodeToBytes(const char16_t* units, int32_t count, char* buffer, int32_t bufferSize,
                       int32_t encoding)
{
    if (!units || count <= 0)
        return 0;
    if (!buffer || bufferSize <= 1)
        return int32_t(Encode(units, size_t(count), encoding, kUnlimited).size());
    const std::string bytes = Encode(units, size_t(count), encoding, size_t(bufferSize) - 1);
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    return int32_t(bytes.size());
}

int32_t BytesToUnicode(char16_t* buffer, int32_t capacity, const char* text, int32_t encoding)
{
    if (!text)
        return 0;
    const sEncoding& e = EncodingFor(encoding);
    tUnicodeString units;
    Decode(text, TerminatedLength(text, e.fCodec), e, units);
    const auto count = int32_t(units.size());
    if (buffer && capacity != 0) {
        if (count >= capacity)
            throw std::runtime_error("UnicodeBuffer overflow");
        std::copy(units.begin(), units.end(), buffer);
        buffer[count] = 0;
    }
    return count;
}

std::string UnicodeToUtf8(const tUnicodeString& text)
{
    return EncodeString(text, kEncodingUTF8);
}

tUnicodeString Utf8ToUnicode(const std::string& text)
{
    return DecodeString(text, kEncodingUTF8);
}

tUnicodeString BytesToUnicodeString(const std::string& text, int32_t encoding)
{
    return DecodeString(text, encoding);
}

// Sized by measuring, not by a fixed number of bytes per unit: a non-lossy ASCII escape takes
// six bytes for one unit.
std::string UnicodeStringToBytes(const tUnicodeString& text, int32_t encoding)
{
    return EncodeString(text, encoding);
}

std::string ConvertTextEncoding(const std::string& text, int32_t fromEncoding, int32_t toEncoding)
{
    const tUnicodeString units = DecodeString(text, fromEncoding);
    return units.empty() ? std::string() : EncodeString(units, toEncoding);
}

int32_t CompareUnicode(const tUnicodeString& a, const tUnicodeString& b)
{
    return Sign(UnicodeToUtf8(a).compare(UnicodeToUtf8(b)));
}

int32_t CompareUnicodeNoCase(const tUnicodeString& a, const tUnicodeString& b)
{
    return Sign(LowerAscii(UnicodeToUtf8(a)).compare(LowerAscii(UnicodeToUtf8(b))));
}

bool IsValidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;      // the range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (size - i <= more || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (size_t k = 2; k <= more; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF)
                return false;
        i += more + 1;
    }
    return true;
}
