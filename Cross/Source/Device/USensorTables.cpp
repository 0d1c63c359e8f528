#include "USensorTables.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UServiceKeyFile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct sSensorGeometry {
    int32_t fWidth, fHeight;            // in the reduced read-out
    int32_t fNormalWidth, fNormalHeight; // in normal firmware mode
};

constexpr sSensorGeometry kOtherSensor = {3120, 2060, 3120, 2060};
// Indexed by sensor type 0 to 15; type 0 is not a sensor and takes the default.
constexpr sSensorGeometry kSensorGeometry[16] = {
    kOtherSensor,
    {3120, 6304, 3120, 6304},
    {3120, 6304, 3120, 6304},
    {4090, 4090, 4090, 4090},
    {4090, 4090, 4096, 4096},
    {3120, 2060, 3120, 2060},
    {4090, 5450, 4096, 5456},
    {3884, 2592, 3884, 2592},
    {6542, 4916, 6542, 4916},
    {7262, 5456, 7262, 5456},
    {3120, 2060, 3120, 2060},
    {8282, 6240, 8282, 6240},
    {9044, 6732, 9044, 6732},
    {7410, 5586, 7410, 5586},
    {9044, 6732, 9044, 6732},
    {8374, 6304, 8374, 6304},
};

const sSensorGeometry& GeometryOf(int32_t sensorType)
{
    return sensorType >= 1 && sensorType <= 15 ? kSensorGeometry[sensorType] : kOtherSensor;
}
}   // namespace

int32_t SensorWidthForType(int32_t sensorType, bool normalMode)
{
    const sSensorGeometry& geometry = GeometryOf(sensorType);
    return normalMode ? geometry.fNormalWidth : geometry.fWidth;
}

int32_t SensorHeightForType(int32_t sensorType, bool normalMode)
{
    const sSensorGeometry& geometry = GeometryOf(sensorType);
    return normalMode ? geometry.fNormalHeight : geometry.fHeight;
}

int32_t SensorRotationForType(int32_t sensorType, bool normalMode)
{
    return sensorType == 4 || sensorType == 6 ? 90 : 0;
}

int32_t BaseIsoForType(int32_t sensorType, int32_t backType)
{
    switch (sensorType) {
    case 7:
    case 8:
    case 13:
    case 15:
        return 100;
    case 14:
        return 80;
    case 12:
        return backType == 50 ? 80 : 50;
    default:
        return 50;
    }
}

// ---------------------------------------------------------------------------------------------
// The service key file

namespace {
constexpr int32_t kSpareBytes = 1000;      // zero bytes after the text, so scans need no bound
constexpr int32_t kNumbersCapacity = 400;
constexpr int32_t kCastShotCapacity = 256;

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool IsLineEndOrNul(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

std::string SupportFolderPath()
{
    std::string path = gSupportFolderSpec.GetPath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The platform path the service key path names; empty when there is none to name.
std::string ResolveServiceKeyPath(const char* path, bool write)
{
    if (path && *path && *path != ':')
        return path;
    const std::string support = SupportFolderPath();
    if (support.empty())
        return {};
    if (!path || !*path) {
        CFileSpec found;
        if (FindServiceKeyFile(&found))
            return found.GetPath();
        CFileSpec spec(support.c_str());
        spec.Append(kServiceKeyFileName);
        return spec.GetPath();
    }
    if (!write && std::strncmp(path, ":../", 4) == 0) {
        const size_t slash = support.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : support.substr(0, slash);
        return parent + "/" + (path + 4);
    }
    CFileSpec spec(support.c_str());
    spec.Append(path + 1);
    return spec.GetPath();
}

// Removes every backslash that stands directly before a line end, together with the whole run
// of CR and LF characters after it. Answers the new length.
int32_t JoinContinuedLines(char* text, int32_t length)
{
    int32_t out = 0;
    for (int32_t in = 0; in < length;) {
        if (text[in] == '\\' && in + 1 < length && IsLineEnd(text[in + 1])) {
            ++in;
            while (in < length && IsLineEnd(text[in]))
                ++in;
            continue;
        }
        text[out++] = text[in++];
    }
    return out;
}

bool ReadKeyFile(const std::string& filePath, std::vector<char>& buffer, int32_t& length)
{
    buffer.clear();
    length = 0;
    std::FILE* file = std::fopen(filePath.c_str(), "rb");
    if (!file)
        return false;
    struct stat status {};
    const bool sized = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
    if (!sized || status.st_size <= 0 || status.st_size > kMaxServiceKeyFileSize) {
        length = sized ? int32_t(std::min<off_t>(status.st_size, INT32_MAX)) : 0;
        std::fclose(file);
        return false;
    }
    const int32_t size = int32_t(status.st_size);
    buffer.assign(size_t(size) + kSpareBytes, 0);
    const size_t read = std::fread(buffer.data(), 1, size_t(size), file);
    std::fclose(file);
    if (read != size_t(size)) {
        DebugMessage("Service key file %s: read %zu of %d bytes", filePath.c_str(), read, size);
        buffer.clear();
        length = size;
        return false;
    }
    // A NUL ends the text; whatever follows it is not looked at.
    const int32_t text = int32_t(strnlen(buffer.data(), size_t(size)));
    length = JoinContinuedLines(buffer.data(), text);
    std::fill(buffer.begin() + length, buffer.end(), 0);
    return true;
}

bool WriteKeyFile(const std::string& filePath, const std::vector<char>& buffer, int32_t length)
{
    if (length < 0 || size_t(length) > buffer.size())
        return false;
    const std::string temporary = filePath + ".partial";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        DebugMessage("Service key file %s cannot be written", filePath.c_str());
        return false;
    }
    bool written = std::fwrite(buffer.data(), 1, size_t(length), file) == size_t(length);
    written = std::fflush(file) == 0 && written;
    written = fsync(fileno(file)) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), filePath.c_str()) != 0) {
        DebugMessage("Service key file %s: writing %d bytes failed", filePath.c_str(), length);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// One line of the text: [fStart, fEnd), fEnd at its CR, LF or the NUL that ends the text.
struct sLine {
    size_t fStart, fEnd;
};

sLine LineAt(const char* text, size_t start)
{
    size_t end = start;
    while (!IsLineEndOrNul(text[end]))
        ++end;
    return {start, end};
}

// The start of the line after the one ending at `end`; at the NUL when there is none.
size_t NextLineStart(const char* text, size_t end)
{
    while (IsLineEnd(text[end]))
        ++end;
    return end;
}

// The position of the name's closing at sign in a line [start, end) whose character at `at` is
// an at sign; 0 when the name is empty or not closed.
size_t ClosingAtSign(const char* text, size_t at, size_t end)
{
    for (size_t i = at + 1; i < end; ++i)
        if (text[i] == '@')
            return i > at + 1 ? i : 0;
    return 0;
}

// The definition lines of a text by name, each name's lines in text order. Built once per
// search, so that a line full of at signs costs no rescan of the text per sign.
class CDefinitions {
public:
    explicit CDefinitions(const char* text)
    {
        for (size_t start = 0; text[start];) {
            const sLine line = LineAt(text, start);
            if (text[start] == '@') {
                if (const size_t close = ClosingAtSign(text, start, line.fEnd))
                    fByName[std::string_view(text + start + 1, close - start - 1)].push_back({start, close + 1, line.fEnd});
            }
            start = NextLineStart(text, line.fEnd);
        }
    }

    // The text [valueStart, valueEnd) of the name's definition nearest above the line that
    // starts at `before`; false when there is none.
    bool Find(std::string_view name, size_t before, size_t& valueStart, size_t& valueEnd) const
    {
        const auto found = fByName.find(name);
        if (found == fByName.end())
            return false;
        const auto& lines = found->second;
        auto above = std::lower_bound(lines.begin(), lines.end(), before,
                                      [](const sDefinition& d, size_t position) { return d.fStart < position; });
        if (above == lines.begin())
            return false;
        --above;
        valueStart = above->fValueStart;
        valueEnd = above->fEnd;
        return true;
    }

private:
    struct sDefinition {
        size_t fStart, fValueStart, fEnd;
    };
    std::unordered_map<std::string_view, std::vector<sDefinition>> fByName;
};

// The line with every "@name@" that has a definition above it replaced by that definition, into
// `out`; false when the result has `limit` characters or more. A short line can name a long
// definition many times, so the work stops once the text runs far beyond the limit (further than
// the deletions of any plausible file could bring it back).
bool ExpandLine(const char* text, const sLine& line, const CDefinitions& definitions, size_t limit, std::string& out)
{
    const size_t cutoff = limit + 2 * size_t(kMaxServiceKeyFileSize);
    out.clear();
    for (size_t i = line.fStart; i < line.fEnd && out.size() < cutoff;) {
        if (text[i] == '@') {
            const size_t close = ClosingAtSign(text, i, line.fEnd);
            size_t value = 0, valueEnd = 0;
            if (close && definitions.Find(std::string_view(text + i + 1, close - i - 1), line.fStart, value, valueEnd)) {
                for (size_t k = value; k < valueEnd && out.size() < cutoff; ++k) {
                    if (text[k] == '\\' && k + 1 < valueEnd && text[k + 1] == 'b') {
                        if (!out.empty())
                            out.pop_back();
                        ++k;
                    } else {
                        out += text[k];
                    }
                }
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out.size() < limit;
}

bool StartsWithKeyword(const char* text, const sLine& line, const char* keyword, size_t keywordLength,
                       bool prefixOnly)
{
    if (keywordLength > line.fEnd - line.fStart || std::memcmp(text + line.fStart, keyword, keywordLength) != 0)
        return false;
    if (prefixOnly)
        return true;
    const char next = text[line.fStart + keywordLength];
    return next == ' ' || next == '\t' || IsLineEndOrNul(next);
}

// Searches the text from `position` for the next line that counts; leaves `position` after it.
bool SearchKeyword(const char* text, size_t& position, const char* keyword, char* value, int32_t capacity,
                   bool prefixOnly)
{
    const size_t keywordLength = std::strlen(keyword);
    std::unique_ptr<CDefinitions> definitions;
    while (text[position]) {
        const sLine line = LineAt(text, position);
        position = NextLineStart(text, line.fEnd);
        if (!StartsWithKeyword(text, line, keyword, keywordLength, prefixOnly))
            continue;
        if (!value)
            return true;
        if (!definitions)
            definitions = std::make_unique<CDefinitions>(text);
        std::string expanded;
        if (capacity <= 0 || !ExpandLine(text, line, *definitions, size_t(capacity), expanded))
            continue;
        std::memcpy(value, expanded.c_str(), expanded.size() + 1);
        return true;
    }
    return false;
}
}   // namespace

bool ReadServiceKeyFile(std::vector<char>& buffer, int32_t& length, bool write, const char* path)
{
    const std::string filePath = ResolveServiceKeyPath(path, write);
    if (filePath.empty()) {
        if (!write) {
            buffer.clear();
            length = 0;
        }
        return false;
    }
    return write ? WriteKeyFile(filePath, buffer, length) : ReadKeyFile(filePath, buffer, length);
}

bool ReadServiceKeyword(const char* keyword, char* value, int32_t capacity, const char* path, bool prefixOnly)
{
    sServiceKeyCursor cursor;
    return ReadServiceKeyword(cursor, keyword, value, capacity, path, prefixOnly);
}

bool ReadServiceKeyword(sServiceKeyCursor& cursor, const char* keyword, char* value, int32_t capacity,
                        const char* path, bool prefixOnly)
{
    if (!keyword || !*keyword)
        return false;
    if (!cursor.fLoaded) {
        if (!ReadServiceKeyFile(cursor.fText, cursor.fLength, false, path))
            return false;
        cursor.fLoaded = true;
        cursor.fPosition = 0;
    }
    if (SearchKeyword(cursor.fText.data(), cursor.fPosition, keyword, value, capacity, prefixOnly))
        return true;
    cursor = sServiceKeyCursor();
    return false;
}

namespace {
// Reads one number starting at text[i] (a digit, "." or "e"); leaves i at the character that
// ended it.
double ParseServiceNumber(const char* text, size_t& i)
{
    const bool negative = i > 0 && text[i - 1] == '-';
    double mantissa = 0;
    if (i >= 3 && std::isdigit(static_cast<unsigned char>(text[i])) && std::strncmp(text + i - 3, "USB", 3) == 0)
        mantissa = 0.3;
    double fractionScale = 0;       // 0 while in the whole part
    bool inExponent = false;
    bool negativeExponent = false;
    int32_t exponent = 0;
    for (;; ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            const int32_t digit = c - '0';
            if (inExponent) {
                exponent = std::min(exponent * 10 + digit, 9999);   // far beyond any double
            } else if (fractionScale > 0) {
                mantissa += digit * fractionScale;
                fractionScale /= 10;
            } else {
                mantissa = mantissa * 10 + digit;
            }
        } else if (c == '.' && !inExponent && fractionScale == 0) {
            fractionScale = 0.1;
        } else if (c == 'e' && !inExponent) {
            inExponent = true;
            if (text[i + 1] == '-') {
                negativeExponent = true;
                ++i;
            }
        } else {
            break;
        }
    }
    double result = mantissa * std::pow(10.0, negativeExponent ? -exponent : exponent);
    return negative ? -result : result;
}
}   // namespace

int32_t ReadServiceNumbers(const char* keyword, double* values, int32_t count)
{
    char line[kNumbersCapacity];
    if (!ReadServiceKeyword(keyword, line, kNumbersCapacity, nullptr, true))
        return -1;
    if (!values)
        return 0;
    int32_t found = 0;
    for (size_t i = 0; line[i] && found < count;) {
        const char c = line[i];
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e')
            values[found++] = ParseServiceNumber(line, i);
        else
            ++i;
    }
    return found;
}

int32_t CastShotNumber()
{
    char line[kCastShotCapacity];
    if (!ReadServiceKeyword("CASTSHOT", line, kCastShotCapacity, nullptr, true))
        return 0;
    int64_t number = 0;
    for (const char* p = line; *p; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p)))
            number = std::min<int64_t>(number * 10 + (*p - '0'), INT32_MAX);   // a long run saturates
    return int32_t(number);
}

bool DumpBackData()
{
    return ReadServiceKeyword("DUMPBACKDATA", nullptr, 0, nullptr, true);
}

bool NoFirmwareUpdate()
{
    return ReadServiceKeyword("NOFIRMWAREUPDATE", nullptr, 0, nullptr, true);
}
