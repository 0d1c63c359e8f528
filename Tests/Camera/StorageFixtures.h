/*
 * Runs an external script that writes into a fixture folder, parses the records.json found there
 * and hands tests the parsed tree and the binary files beside it. The one CStorageFixtures
 * instance does the work in its constructor, where CJsonReader turns the text into nested
 * sJsonValue nodes. Tests have to ask IsMade() first: after a failed run the expected values are
 * an empty node, and Output() holds what the command printed.
 */
#pragma once
// The camera-card blocks StorageRecordsModel.py writes (record blocks, FAT blocks, a transfer
// buffer) and its own decoding of them, made once per test process.
#include "ExternalProgram.h"
#include "WholeFileBytes.h"
#include "FixtureFolder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A value of the script's JSON: a number, a text, an array or an object.
struct sJsonValue {
    double fNumber = 0.0;
    std::string fText;
    std::vector<sJsonValue> fItems;
    std::map<std::string, sJsonValue> fMembers;

    const sJsonValue& operator[](const std::string& key) const
    {
        // Static, so the reference given for an absent key outlives the call. Lookups by key can
        // be chained: a missing member gives an empty node, whose own members are empty nodes
        // again.
        static const sJsonValue kNone;
        const auto found = fMembers.find(key);
        return found == fMembers.end() ? kNone : found->second;
    }
    // Unlike the lookup by key, an index past the end throws std::out_of_range.
    const sJsonValue& operator[](size_t index) const { return fItems.at(index); }
    int64_t Int() const { return int64_t(fNumber); }
    std::vector<double> Numbers() const
    {
        std::vector<double> numbers;
        for (const sJsonValue& item : fItems)
            numbers.push_back(item.fNumber);
        return numbers;
    }
};

// Enough JSON for what the script writes: its texts are ASCII with the escapes \", \\, \n, \t, \r.
class CJsonReader {
public:
    explicit CJsonReader(const std::string& text) : fText(text) {}
    // Recursive descent: each call takes one value and leaves fAt just past it, where the object
    // and array loops look for the comma or the closing bracket.
    sJsonValue Read()
    {
        sJsonValue value;
        Skip();
        if (fAt >= fText.size())
            return value;
        const char c = fText[fAt];
        if (c == '{') {
            ++fAt;
            for (Skip(); fAt < fText.size() && fText[fAt] != '}'; Skip()) {
                const std::string key = ReadText();
                Skip();
                ++fAt;   // ':'
                value.fMembers[key] = Read();
                Skip();
                if (fAt < fText.size() && fText[fAt] == ',')
                    ++fAt;
            }
            ++fAt;
        } else if (c == '[') {
            ++fAt;
            for (Skip(); fAt < fText.size() && fText[fAt] != ']'; Skip()) {
                value.fItems.push_back(Read());
                Skip();
                if (fAt < fText.size() && fText[fAt] == ',')
                    ++fAt;
            }
            ++fAt;
        } else if (c == '"') {
            value.fText = ReadText();
        } else {
            // c_str() ends in a NUL, so strtod stops there even when a number is the last thing in
            // the text.
            const char* start = fText.c_str() + fAt;
            char* end = nullptr;
            value.fNumber = std::strtod(start, &end);
            if (end != start)
                fAt += size_t(end - start);
            else
                while (fAt < fText.size() && std::isalpha(uint8_t(fText[fAt])))
                    ++fAt;   // true, false, null
        }
        return value;
    }

private:
    void Skip()
    {
        while (fAt < fText.size() && std::isspace(uint8_t(fText[fAt])))
            ++fAt;
    }
    std::string ReadText()
    {
        std::string text;
        // Starts on the opening quote. An escaped character is taken inside the body, so an
        // escaped quote joins the text and does not end it.
        for (++fAt; fAt < fText.size() && fText[fAt] != '"'; ++fAt) {
            char c = fText[fAt];
            if (c == '\\' && fAt + 1 < fText.size()) {
                c = fText[++fAt];
                c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            }
            text += c;
        }
        ++fAt;
        return text;
    }

    // A reference, not a copy: the text must outlive the reader.
    const std::string& fText;
    size_t fAt = 0;
};

class CStorageFixtures {
public:
    // Runs the script on the first call; later calls share its output.
    static const CStorageFixtures& Get()
    {
        static const CStorageFixtures fixtures;
        return fixtures;
    }

    bool IsMade() const { return fMade; }
    const std::string& Output() const { return fOutput; }
    const sJsonValue& Expected() const { return fExpected; }
    std::vector<uint8_t> Block(const std::string& name) const
    {
        return WholeFileBytes(fFolder / (name + ".bin"));
    }

private:
    CStorageFixtures()
    {
        const sCommandResult run =
            RunCommand(std::string(kSystemPython) + " '" + ZR_STORAGE_RECORDS_MODEL + "' '" + fFolder.Path() + "'");
        fOutput = run.fOutput;
        std::ifstream in(fFolder / "records.json", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Both are needed: a script that fails after writing part of its output is not parsed.
        fMade = run.fStatus == 0 && !text.empty();
        if (fMade)
            fExpected = CJsonReader(text).Read();
    }

    CFixtureFolder fFolder;
    bool fMade = false;
    std::string fOutput;
    sJsonValue fExpected;
};
