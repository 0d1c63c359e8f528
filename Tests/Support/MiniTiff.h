/*
 * Works out all offsets from the field values before writing anything, then emits header,
 * directory, bit depths, resolution and pixels strictly in that order. Since the directory is
 * written with offsets computed beforehand, a change to what is written must be matched in the
 * arithmetic at the top of Build. Tests alter the public fields, or replace fSample, and then call
 * Build, which leaves the object unchanged.
 */
#pragma once
// A small uncompressed little-endian TIFF of one strip, built byte by byte for the readers under
// test: directory first, pixel rows last, so that cutting the tail cuts rows.
#include <cstdint>
#include <functional>
#include <vector>

struct sMiniTiff {
    uint32_t fWidth = 4;
    uint32_t fHeight = 3;
    uint16_t fSamples = 3;
    uint16_t fBits = 16;
    uint32_t fResolution = 300;   // pixels per unit; 0 writes no resolution
    uint16_t fUnit = 2;           // 0 writes no unit
    // Sample s of pixel (x, y) as stored.
    std::function<uint16_t(uint32_t x, uint32_t y, uint32_t s)> fSample = [](uint32_t x, uint32_t y, uint32_t s) {
        // Pixel (1, 2), sample 1 gives 64 + 2048 + 16 = 2128. Values are distinct within 16
        // columns, 64 rows and 4 samples, so a misplaced sample shows.
        return uint16_t((x * 64 + y * 1024 + s * 16) & 0xFFFF);
    };

    std::vector<uint8_t> Build() const
    {
        struct sEntry {
            uint16_t fTag, fType;
            uint32_t fCount, fValue;
        };
        std::vector<sEntry> entries;
        // Whole bytes are assumed: the pixel loop writes two bytes at 16 bits and one otherwise,
        // so the sizes agree for depths of 8 and 16.
        const uint32_t rowBytes = fWidth * fSamples * fBits / 8;
        const uint32_t dataBytes = rowBytes * fHeight;
        // Must equal the number of entries pushed below, or the offsets miss their data.
        uint32_t count = 9 + (fResolution ? 2 : 0) + (fUnit ? 1 : 0);
        const uint32_t ifdEnd = 8 + 2 + count * 12 + 4;
        // By default 12 entries end the directory at 158, the depths fill 158 to 163, the
        // resolution starts at 164 and the pixels at 172. Both areas are reserved even when no tag
        // points to them.
        const uint32_t bitsAt = ifdEnd, resolutionAt = bitsAt + 2 * fSamples, dataAt = resolutionAt + 8;
        entries.push_back({256, 4, 1, fWidth});
        entries.push_back({257, 4, 1, fHeight});
        entries.push_back({258, 3, fSamples, fSamples <= 2 ? fBits : bitsAt});
        entries.push_back({259, 3, 1, 1});
        entries.push_back({262, 3, 1, fSamples >= 3 ? (fSamples == 4 ? 5u : 2u) : 1u});
        entries.push_back({273, 4, 1, dataAt});
        entries.push_back({277, 3, 1, fSamples});
        entries.push_back({278, 4, 1, fHeight});
        entries.push_back({279, 4, 1, dataBytes});
        // Both directions point to the same rational, so the resolution is stored once.
        if (fResolution) {
            entries.push_back({282, 5, 1, resolutionAt});
            entries.push_back({283, 5, 1, resolutionAt});
        }
        if (fUnit)
            entries.push_back({296, 3, 1, fUnit});
        std::vector<uint8_t> bytes;
        const auto put16 = [&](uint32_t v) {
            bytes.push_back(uint8_t(v));
            bytes.push_back(uint8_t(v >> 8));
        };
        const auto put32 = [&](uint32_t v) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        };
        bytes = {'I', 'I', 42, 0};
        put32(8);
        put16(uint32_t(entries.size()));
        for (const sEntry& e : entries) {
            put16(e.fTag);
            put16(e.fType);
            put32(e.fCount);
            // A single short fills the first half of the value field, and two shorts fill it
            // exactly; three or more need the offset to the depths.
            if (e.fType == 3 && e.fCount == 1) {
                put16(e.fValue);
                put16(0);
            } else if (e.fType == 3 && e.fCount == 2) {
                put16(fBits);
                put16(fBits);
            } else {
                put32(e.fValue);
            }
        }
        put32(0);
        for (uint32_t s = 0; s < fSamples; ++s)
            put16(fBits);
        bytes.resize(resolutionAt, 0);
        // Written even when fResolution is 0, to keep the pixels at `dataAt`.
        put32(fResolution);
        put32(1);
        for (uint32_t y = 0; y < fHeight; ++y)
            for (uint32_t x = 0; x < fWidth; ++x)
                for (uint32_t s = 0; s < fSamples; ++s) {
                    const uint16_t v = fSample(x, y, s);
                    // At other depths only the low byte is kept: a sample of 1040 is stored as 16.
                    if (fBits == 16)
                        put16(v);
                    else
                        bytes.push_back(uint8_t(v));
                }
        return bytes;
    }
};
