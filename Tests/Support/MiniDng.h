/*
 * Assembles a single-directory file in memory as header, directory, long values and strip, in that
 * order. The entries are collected first, because their number fixes where the long values start;
 * one pass then places those values, and a second writes the rows once the strip's offset is
 * known. The image bytes are appended exactly as given, without checking them against the stated
 * size or compression.
 */
#pragma once
// A minimal little-endian DNG holding one strip of a 2x2 colour mosaic (lossless JPEG, or plain
// 16-bit samples): just enough for independent raw readers to find and decode the raw data. Test
// and benchmark code only; the engine's own writers build real files.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct sMiniDngOptions {
    // Only sets the tag: the caller must pass strip bytes that are already in this form, even
    // though the parameter is called `jpeg`.
    uint16_t fCompression = 7;         // 7 lossless JPEG, 1 plain little-endian samples
    std::string fMake = "Zevrin";
    std::string fModel = "Test";
    std::vector<double> fAsShotNeutral;   // three values, or none
};

inline std::vector<uint8_t> MakeMiniDng(uint32_t width, uint32_t height, const std::vector<uint8_t>& jpeg,
                                        const sMiniDngOptions& options = {})
{
    struct sEntry {
        uint16_t fTag, fType;
        uint32_t fCount;
        std::vector<uint8_t> fData;
    };
    auto shorts = [](std::initializer_list<uint16_t> v) {
        std::vector<uint8_t> d;
        for (uint16_t x : v) { d.push_back(uint8_t(x)); d.push_back(uint8_t(x >> 8)); }
        return d;
    };
    auto longs = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> d;
        for (uint32_t x : v)
            for (int i = 0; i < 4; ++i) d.push_back(uint8_t(x >> (8 * i)));
        return d;
    };
    auto append = [](std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
        for (uint8_t byte : from)
            to.push_back(byte);
    };
    auto text = [](const std::string& s) { std::vector<uint8_t> d(s.begin(), s.end()); d.push_back(0); return d; };
    std::vector<uint8_t> matrix;
    // Entries 0, 4 and 8 are 1/1 and the rest 0/1, an identity matrix of nine rationals, 72 bytes.
    for (int i = 0; i < 9; ++i) {
        append(matrix, longs({uint32_t(i % 4 == 0 ? 1 : 0), 1}));
    }
    // TIFF wants tags in ascending order, and each count must agree with the length of its data,
    // as text counts include the closing zero.
    std::vector<sEntry> entries = {
        {254, 4, 1, longs({0})},
        {256, 4, 1, longs({width})},
        {257, 4, 1, longs({height})},
        {258, 3, 1, shorts({16})},
        {259, 3, 1, shorts({options.fCompression})},
        {262, 3, 1, shorts({32803})},
        {271, 2, uint32_t(options.fMake.size() + 1), text(options.fMake)},
        {272, 2, uint32_t(options.fModel.size() + 1), text(options.fModel)},
        {273, 4, 1, longs({0})},               // patched below
        {277, 3, 1, shorts({1})},
        {278, 4, 1, longs({height})},
        {279, 4, 1, longs({uint32_t(jpeg.size())})},
        {284, 3, 1, shorts({1})},
        {33421, 3, 2, shorts({2, 2})},
        {33422, 1, 4, {0, 1, 1, 2}},
        {50706, 1, 4, {1, 4, 0, 0}},
        {50707, 1, 4, {1, 1, 0, 0}},
        {50708, 2, 12, text("Zevrin Test")},
        {50721, 10, 9, matrix},
        {50778, 3, 1, shorts({21})},
    };
    // Any other number of values writes no tag. A value of 0.5 becomes 500000/1000000; the
    // insertion point relies on the last entry above staying last.
    if (options.fAsShotNeutral.size() == 3) {
        std::vector<uint8_t> neutral;
        for (double value : options.fAsShotNeutral)
            append(neutral, longs({uint32_t(value * 1000000 + 0.5), 1000000}));
        entries.insert(entries.end() - 1, {50728, 5, 3, neutral});   // tags in order
    }
    const uint32_t directory = 8;
    // The list must be complete by now. Twenty entries give 8 + 2 + 240 + 4 = 254 as the first
    // byte after the directory; the neutral tag moves it to 266.
    uint32_t extra = directory + 2 + uint32_t(entries.size()) * 12 + 4;
    std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<uint8_t> values;
    std::vector<uint8_t> table = shorts({uint16_t(entries.size())});
    std::vector<uint32_t> offsets(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Data of exactly four bytes still fits in the row itself. The second loop must use the
        // same limit, or it would write an offset that was never set.
        if (entries[i].fData.size() > 4) {
            offsets[i] = extra + uint32_t(values.size());
            append(values, entries[i].fData);
            // Keeps the next offset even, as TIFF requires: a 7-byte string takes 8 bytes, while
            // its count stays 7.
            if (values.size() & 1) values.push_back(0);
        }
    }
    // With the default options the padded values take 8 + 6 + 12 + 72 = 98 bytes, so the strip
    // starts at 352.
    const uint32_t stripOffset = extra + uint32_t(values.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        sEntry& e = entries[i];
        // The placeholder was also four bytes, so patching it shifts nothing already placed.
        if (e.fTag == 273) e.fData = longs({stripOffset});
        std::vector<uint8_t> row = shorts({e.fTag, e.fType});
        append(row, longs({e.fCount}));
        std::vector<uint8_t> field = e.fData.size() > 4 ? longs({offsets[i]}) : e.fData;
        // Short data sits at the front of the field with zeros after it, so the value 16 is stored
        // as 16, 0, 0, 0.
        field.resize(4, 0);
        append(row, field);
        append(table, row);
    }
    // A zero offset to the next directory ends the chain; these are the last 4 bytes counted in
    // `extra`.
    append(table, longs({0}));
    append(file, table);
    append(file, values);
    append(file, jpeg);
    return file;
}
