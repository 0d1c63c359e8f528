#pragma once
// What the card tools leave on disk: file bytes, folder listings and the language files of the
// localised folders.
#include "WholeFileBytes.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    return WholeFileBytes(path);
}

inline std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// A language file: FE FF, then the line in UTF-16 big-endian (ASCII names only here).
inline std::vector<uint8_t> NameFile(const std::string& english, const std::string& localized)
{
    std::vector<uint8_t> bytes = {0xFE, 0xFF};
    for (const char c : "\"" + english + "\" = \"" + localized + "\";\n") {
        bytes.push_back(0);
        bytes.push_back(uint8_t(c));
    }
    return bytes;
}
