#pragma once
// The XML form of property lists: the document type version 1.0 with one value inside
// <plist>, written tab-indented the way other property-list writers do, so that every reader
// of the format takes our files and we take theirs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CPlistValue;

// Containers nested deeper than this are refused by the reader and the writer. Keyed records
// nest a few levels; anything near this is damage or an attack on the stack.
constexpr int32_t kPlistMaxDepth = 256;

// The whole document for `root`. False, with the reason, when a container lies deeper than
// kPlistMaxDepth (a container that holds itself ends there too) or a value has no kind.
bool WritePlistXml(const CPlistValue& root, std::string& xml, std::string& error);

// Parses a whole document into `root` (any kind of value). False, with the reason and the line
// and column where it was found, when the bytes are not a property list: malformed XML, unknown
// elements, a value without its key, bad numbers, dates or Base64, nesting beyond
// kPlistMaxDepth, or entity declarations (which nothing legitimate needs and which would let a
// small file expand without bound).
bool ReadPlistXml(const void* bytes, size_t count, CPlistValue& root, std::string& error);

// What a reader of stored settings takes from a document: the defaults take anything a writer of
// the format makes. A value costs a few dozen bytes of memory however small its text, so files
// that only ever hold kilobytes bound both their size and their count of values.
struct sPlistReadOptions {
    size_t fMaxBytes = SIZE_MAX;            // a larger document is refused unread
    size_t fMaxValues = SIZE_MAX;           // values of every kind, containers included
    // With a list, a value whose text cannot be read (a bad number, date or Base64) is left out,
    // its key with it, and a line naming it is added here; without, the document is refused.
    std::vector<std::string>* fDroppedValues = nullptr;
};
bool ReadPlistXml(const void* bytes, size_t count, CPlistValue& root, std::string& error,
                  const sPlistReadOptions& options);
