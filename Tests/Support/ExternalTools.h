/*
 * Compares a TIFF directory as our own classes hold it with the listing tiffdump prints for the
 * same offset. TiffDump runs the tool and turns its entry lines into records through
 * ParseDumpedEntry; ExpectSameEntries finds our tag for each record and compares type, count and
 * values, with OurNumbers supplying our numeric values as doubles. The file must be on disk first,
 * because the tool reads it by path. CScratchFolder holds such files for as long as the object
 * lives.
 */
#pragma once
// The independent readers the storage tests compare with: libtiff's tiffdump and tiffinfo and
// exiftool, run on files in a scratch folder.
#include "ExternalProgram.h"
#include "WholeFileBytes.h"
#include "UImageFileDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    return WholeFileBytes(path);
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes have left its buffer
    // before a tool is started on the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One entry as tiffdump prints it: "ImageWidth (256) SHORT (3) 1<5>" or "34665 (0x8769) LONG (4) 1<218>".
struct sDumpedEntry {
    uint32_t fTag;
    uint16_t fType;
    uint32_t fCount;
    std::string fValues;
};

inline bool ParseNumber(const std::string& text, uint32_t& value)
{
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix, so "256" and "0x8769" (34665) both parse. A number
    // too large for the type comes back as its maximum and fails the range check below.
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    value = uint32_t(number);
    return !text.empty() && end && *end == 0 && number <= UINT32_MAX;
}

// One entry line of tiffdump, taken apart by hand: lines of thousands of values are too long
// for a regular expression.
inline bool ParseDumpedEntry(const std::string& text, sDumpedEntry& entry)
{
    const size_t tagOpen = text.find(" (");
    const size_t tagClose = text.find(')', tagOpen);
    const size_t typeOpen = text.find(" (", tagClose);
    const size_t typeClose = text.find(')', typeOpen);
    const size_t valuesOpen = text.find('<', typeClose);
    // A search starting at npos finds nothing, so a piece missing earlier in the line also leaves
    // valuesOpen at npos, and back() is never reached for an empty line. The last test keeps the
    // count's length from wrapping below zero: in "ImageWidth (256) SHORT (3) 1<5>" typeClose is
    // 25 and valuesOpen 28, leaving one character at 27.
    if (valuesOpen == std::string::npos || text.back() != '>' || typeClose + 2 > valuesOpen)
        return false;
    uint32_t tag = 0, type = 0;
    if (!ParseNumber(text.substr(tagOpen + 2, tagClose - tagOpen - 2), tag) ||
        !ParseNumber(text.substr(typeOpen + 2, typeClose - typeOpen - 2), type) ||
        !ParseNumber(text.substr(typeClose + 2, valuesOpen - typeClose - 2), entry.fCount))
        return false;
    entry.fTag = tag;
    entry.fType = uint16_t(type);
    entry.fValues = text.substr(valuesOpen + 1, text.size() - valuesOpen - 2);
    return true;
}

// The entries of the directory at `offset` as tiffdump lists them.
inline std::vector<sDumpedEntry> TiffDump(const std::string& path, uint32_t offset, bool& ok)
{
    const sCommandResult dump = RunCommand("tiffdump -m 100000 -o " + std::to_string(offset) + " " + path);
    ok = dump.fStatus == 0;
    std::vector<sDumpedEntry> entries;
    std::istringstream in(dump.fOutput);
    int directories = 0;
    for (std::string text; std::getline(in, text);) {
        if (text.rfind("Directory ", 0) == 0 && ++directories > 1)
            break;   // the directories chained after it
        sDumpedEntry entry;
        // Headings and other lines that do not parse are skipped without touching `ok`, which
        // tells only the tool's exit status.
        if (ParseDumpedEntry(text, entry))
            entries.push_back(entry);
    }
    return entries;
}

// Our values of a tag as numbers, in the form tiffdump prints them.
inline std::vector<double> OurNumbers(const CImageFileDirectory& directory, const CTag& tag)
{
    const uint32_t unit = uint32_t(CTag::GetDataSize(1, tag.GetType()));
    std::vector<uint8_t> buffer(size_t(tag.GetCount()) * unit + 4);
    uint32_t count = 0;
    uint16_t type = 0;
    const int32_t n = directory.GetTagValues(tag.GetTagNumber(), count, type, uint32_t(buffer.size()), buffer.data(), false);
    std::vector<double> numbers;
    // A zero or negative result runs no pass, so the list stays empty and the caller's size
    // comparison shows the difference.
    for (int32_t i = 0; i < std::min<int32_t>(n, int32_t(count)); ++i) {
        const uint8_t* at = buffer.data() + size_t(i) * unit;
        auto get = [&](auto value) { std::memcpy(&value, at, sizeof value); return value; };
        switch (type) {
        case eTiffShort: numbers.push_back(get(uint16_t())); break;
        case eTiffSShort: numbers.push_back(get(int16_t())); break;
        case eTiffLong: numbers.push_back(get(uint32_t())); break;
        case eTiffSLong: numbers.push_back(get(int32_t())); break;
        case eTiffSByte: numbers.push_back(get(int8_t())); break;
        case eTiffFloat: numbers.push_back(get(float())); break;
        // Rationals are taken from the buffer as one double each, not as a pair of integers.
        case eTiffRational:
        case eTiffSRational:
        case eTiffDouble: numbers.push_back(get(double())); break;
        default: numbers.push_back(*at); break;
        }
    }
    return numbers;
}

inline void ExpectSameEntries(const CImageFileDirectory& directory, const std::string& path)
{
    bool ok = false;
    const std::vector<sDumpedEntry> dumped = TiffDump(path, directory.GetOffset(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(dumped.size(), directory.GetTagCount());
    for (const sDumpedEntry& entry : dumped) {
        SCOPED_TRACE(testing::Message() << "tag " << entry.fTag << " <" << entry.fValues << ">");
        const CTag* tag = directory.FindTag(entry.fTag);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->GetType(), entry.fType);
        EXPECT_EQ(tag->GetCount(), entry.fCount);
        if (entry.fType == eTiffAscii) {
            // The listing shows a zero byte as the two characters \0, so the text is compared up
            // to the first of them, or whole when there is none.
            EXPECT_EQ(directory.GetStringTag(entry.fTag), entry.fValues.substr(0, entry.fValues.find("\\0")));
            continue;
        }
        std::vector<double> theirs;
        std::istringstream values(entry.fValues);
        for (std::string token; values >> token;)
            theirs.push_back(token.rfind("0x", 0) == 0 ? double(std::stoul(token, nullptr, 16)) : std::stod(token));
        const std::vector<double> ours = OurNumbers(directory, *tag);
        ASSERT_EQ(ours.size(), theirs.size());
        // The tolerance is relative above 1 and absolute below, to allow for rounded decimals:
        // 0.02 for a value of 2000, 0.00001 for 0.5.
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_NEAR(ours[i], theirs[i], 1e-5 * std::max(1.0, std::fabs(theirs[i]))) << "value " << i;
    }
}

class CScratchFolder {
public:
    // The process id keeps test programs running at the same time out of each other's folder.
    CScratchFolder() : fPath(testing::TempDir() + "/independent-" + std::to_string(getpid())) { RunCommand("mkdir -p " + fPath); }
    ~CScratchFolder() { RunCommand("rm -rf " + fPath); }
    std::string File(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};
