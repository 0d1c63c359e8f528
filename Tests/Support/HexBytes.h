/*
 * Turns whitespace-separated hex tokens into bytes, and bytes back into upper-case pairs with
 * single spaces between them.
 */
#pragma once
// Hex fixtures: "00 00 F0 3F" <-> bytes.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token)
        bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    return bytes;
}

inline std::string ToHex(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}
