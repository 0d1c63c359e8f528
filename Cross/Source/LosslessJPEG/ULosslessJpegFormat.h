#pragma once
// Facts of lossless JPEG streams that the reader and the writer share: Huffman tables with the
// system's default table and canonical code generation, the categories of differences and the
// predictions of the standard selections.
#include <cstddef>
#include <cstdint>
#include <vector>

struct sHuffmanCode {
    uint16_t fCode = 0;
    uint16_t fLength = 0;
    uint8_t fSymbol = 0;
};

// One table as it travels in a DHT segment, with its canonical codes.
struct sHuffmanTable {
    uint8_t fClassAndId = 0;                     // Tc/Th byte
    uint8_t fBits[16] = {};                      // number of codes of length 1..16
    uint16_t fCount = 0;                         // number of codes, at most 256
    std::vector<sHuffmanCode> fCodes;            // in DHT order
    std::vector<sHuffmanCode> fBySymbol;         // entry k holds symbol k (length 0: not listed)

    // Assigns the codes canonically from BITS and the symbols already in fCodes, listed in any
    // order. Fails when a code no longer fits its length or a symbol is listed twice.
    bool GenerateCodes();
    // The symbols are exactly 0..n-1 (the system's own selections need every category from 0).
    bool HasSymbolsFromZero() const;
    uint16_t LongestCode() const { return fCodes.empty() ? 0 : fCodes.back().fLength; }
    // The code and length of a symbol; false for a symbol the table does not list.
    bool FindSymbolCode(uint8_t symbol, uint16_t& code, uint16_t& length) const;
    // One code from the front of `bits` (the next 16 bits of the data, most significant first),
    // by searching the code list: its symbol and length, or -1 when no code matches (the
    // reader's error 12).
    int32_t DecodeCode(uint16_t bits, uint16_t& length) const;
};

// Fills the table with the default table both writers use: categories 6 and 7 get the 2-bit
// codes, category 16 the 11-bit code; every category 0..16 has a code.
void FillDefaultLosslessTable(sHuffmanTable& table);

// The number of significant bits of a difference taken as a signed 16-bit value: 0 for 0,
// 16 only for -32768.
inline uint8_t DifferenceCategory(uint16_t difference)
{
    const int32_t d = int16_t(difference);
    const uint32_t magnitude = uint32_t(d < 0 ? -d : d);
    return magnitude ? uint8_t(32 - __builtin_clz(magnitude)) : uint8_t(0);
}

// The minimal two's-complement width of a signed 16-bit value: 0 and -1 need 1 bit, 1 needs 2,
// -32768 needs 16.
inline uint8_t TwosComplementWidth(uint16_t value)
{
    const int32_t v = int16_t(value);
    const uint32_t magnitude = uint32_t(v < 0 ? ~v : v);   // -1 -> 0, -2 -> 1, ...
    return magnitude ? uint8_t(33 - __builtin_clz(magnitude)) : uint8_t(1);
}

// Prediction of a standard selection from Ra (the sample to the left), Rb (above) and Rc
// (above-left); the shifts are of possibly negative differences and round towards minus infinity.
template <int kSelection>
inline __attribute__((always_inline)) int32_t StandardPrediction(int32_t a, int32_t b, int32_t c)
{
    if constexpr (kSelection == 1) return a;
    if constexpr (kSelection == 2) return b;
    if constexpr (kSelection == 3) return c;
    if constexpr (kSelection == 4) return a + b - c;
    if constexpr (kSelection == 5) return a + ((b - c) >> 1);
    if constexpr (kSelection == 6) return b + ((a - c) >> 1);
    if constexpr (kSelection == 7) return (a + b) >> 1;
    return 0;
}
