/*
 * Reads UTF-16 files of quoted key and value pairs, each closed by a semicolon, into a table, an
 * entry collection or both. A file is first loaded into memory, then the stream overload settles
 * the byte order from the leading mark and calls ReadStringsToken once per delimiter. The calls
 * share one count of remaining bytes, which keeps them inside the data. Entries are stored as they
 * are read, so those before a malformed one stay even when the result is false.
 */
#include "ULocalizableStrings.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

namespace {
constexpr uint16_t kByteOrderMark = 0xFEFF;
// How the mark of a little-endian file looks when read high byte first.
constexpr uint16_t kSwappedByteOrderMark = 0xFFFE;
// The mark alone is two bytes, so a file holding nothing else is refused.
constexpr uint32_t kMinimumFileBytes = 3;
// How much of the last entry the log line shows, in UTF-8 bytes.
constexpr size_t kLoggedKeyBytes = 50;
constexpr size_t kLoggedValueBytes = 250;

// The whole file in an owned memory stream; null when it cannot be read. Strings files are
// small, and reading them at once keeps the scanner's two-byte reads off the file system. Files
// are reached through the stream factory; before it exists they are read directly.
std::unique_ptr<CStream> ReadWholeFile(CFileSpec fileSpec)
{
    if (gStreamFactory) {
        if (!gStreamFactory->Exists(fileSpec))
            return nullptr;                     // a missing file is skipped without a report
        // The spec is a by-value copy, so the caller's access mode stays as it was.
        if (fileSpec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
            fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
        const std::unique_ptr<CStream> file(gStreamFactory->OpenStream(fileSpec));
        // The file stream is released on return; the result is the memory copy.
        return std::unique_ptr<CStream>(file ? CStreamDirectMemory::CreateCopy(file.get()) : nullptr);
    }
    std::ifstream file(fileSpec.GetPath(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The size limit comes first because the length is narrowed to 32 bits below.
    if (!file.is_open() || file.bad() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return nullptr;
    auto stream = std::make_unique<CStreamDirectMemory>(nullptr, uint32_t(bytes.size()));
    if (!bytes.empty() && stream->GetBlock())   // else the stream's size is 0
        std::memcpy(stream->GetBlock(), bytes.data(), bytes.size());
    return stream;
}

std::string Utf8Prefix(const tUnicodeString& text, size_t bytes)
{
    const std::string utf8 = UnicodeToUtf8(text);
    return utf8.substr(0, Utf8PrefixLength(utf8, bytes));
}
}   // namespace

// Reads up to the next delimiter and tells which one ended the call. With room in the buffer, just
// an unescaped quote ends it and a semicolon is ordinary text; without a buffer, or once it is
// full, units are dropped until a quote or semicolon.
int32_t ReadStringsToken(CStream& stream, uint32_t& remaining, int32_t capacity, char16_t* buffer, int32_t& count)
{
    count = 0;
    // The capacity is checked again here because an unknown escape stores two units after a single
    // check at the top of the loop.
    const auto put = [&](char16_t unit) {
        if (count < capacity)
            buffer[count++] = unit;
    };
    bool escaped = false;
    // A unit takes two bytes, so an odd last byte is never read.
    while (remaining >= 2) {
        const char16_t unit = stream.ReadUInt16();
        remaining -= 2;
        if (!buffer || count >= capacity) {
            if (unit == u'"')
                return kStringsTokenQuote;
            if (unit == u';')
                return kStringsTokenSemicolon;
            continue;
        }
        if (escaped) {
            escaped = false;
            if (unit == u'"') {
                put(u'"');
            } else if (unit == u'n' || unit == u'r') {
                put(u'\r');             // the files' line end, not a line feed
            } else {
                // An unknown escape keeps its backslash: \t is stored as a backslash and a t.
                put(u'\\');
                put(unit);
                escaped = unit == u'\\';
            }
        } else if (unit == u'\\') {
            escaped = true;
        } else if (unit == u'"') {
            return kStringsTokenQuote;
        } else {
            put(unit);
        }
    }
    return kStringsTokenEnd;
}

bool ReadLocalizableStrings(CStream& stream, tLocalizableTable* table, tLocalizableEntries* allEntries)
{
    if (!table && !allEntries)
        return false;
    const uint32_t size = stream.GetSize();
    if (size < kMinimumFileBytes)
        return false;
    stream.SetPosition(0);
    stream.SetByteOrder(true);
    const uint16_t mark = stream.ReadUInt16();
    if (mark == kSwappedByteOrderMark)
        stream.SetLittleEndian();
    else if (mark != kByteOrderMark)
        return false;

    // Counts the bytes after the mark: a size of 10 leaves 8, four units.
    uint32_t remaining = size - 2;
    std::vector<char16_t> key(kLocalizableStringCapacity), value(kLocalizableStringCapacity);
    int32_t keyLength = 0, valueLength = 0, skipped = 0;
    tUnicodeString lastKey, lastValue;
    // Good order means that the data ran out between entries, never inside one.
    bool wholeFile = false;
    for (;;) {
        if (remaining < 2) {
            wholeFile = true;
            break;
        }
        // Whatever stands before the opening quote is skipped, so trailing line ends still count
        // as a good end; a stray semicolon does not.
        if (const int32_t next = ReadStringsToken(stream, remaining, 0, nullptr, skipped); next != kStringsTokenQuote) {
            wholeFile = next == kStringsTokenEnd;
            break;
        }
        // The operands run in file order and stop at the first mismatch. For "a" = "b" they read a
        // to its closing quote, skip to the quote that opens b, then read b. An empty value is
        // accepted, an empty key ends the reading.
        if (ReadStringsToken(stream, remaining, kLocalizableStringCapacity, key.data(), keyLength) != kStringsTokenQuote
            || ReadStringsToken(stream, remaining, 0, nullptr, skipped) != kStringsTokenQuote
            || ReadStringsToken(stream, remaining, kLocalizableStringCapacity, value.data(), valueLength)
                   != kStringsTokenQuote
            || keyLength == 0)
            break;
        // The buffers are reused and carry no terminator, so the lengths alone mark where this
        // entry's text ends.
        lastKey.assign(key.data(), size_t(keyLength));
        lastValue.assign(value.data(), size_t(valueLength));
        if (allEntries)
            allEntries->emplace(lastKey, lastValue);
        // A repeated key replaces the earlier value, so the last one in the file wins.
        if (table)
            (*table)[lastKey] = lastValue;
        // The entry is already stored here, so a missing semicolon stops the reading but does not
        // take it back.
        if (ReadStringsToken(stream, remaining, 0, nullptr, skipped) != kStringsTokenSemicolon)
            break;
    }
    // Separate from the result: a file that ends between entries but whose last key is another one
    // is logged, yet still returns true.
    if (lastKey != kLocalizableLastKey && gDebugManager)
        gDebugManager->Log("Reading Localizable.string not properly read. Last key found: %s = %s",
                           Utf8Prefix(lastKey, kLoggedKeyBytes).c_str(), Utf8Prefix(lastValue, kLoggedValueBytes).c_str());
    return wholeFile;
}

bool ReadLocalizableStrings(const CFileSpec& fileSpec, tLocalizableTable* table, tLocalizableEntries* allEntries)
{
    // Tested here as well, so that no file is opened when there is nowhere to put the entries.
    if (!table && !allEntries)
        return false;
    const std::unique_ptr<CStream> stream = ReadWholeFile(fileSpec);
    return stream && ReadLocalizableStrings(*stream, table, allEntries);
}
