/*
 * Turns a table's code counts and symbol list into canonical Huffman codes, then looks them up in
 * both directions. The counts and the symbols in fCodes must be in place before GenerateCodes
 * runs; it writes the codes there and builds the index by symbol. Encoding lookups use that index,
 * while decoding scans fCodes.
 */
#include "ULosslessJpegFormat.h"

#include <algorithm>

namespace {
// BITS and HUFFVAL of the default table.
constexpr uint8_t kDefaultBits[16] = {0, 2, 1, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDefaultSymbols[17] = {6, 7, 5, 4, 8, 9, 10, 3, 11, 1, 2, 12, 0, 13, 14, 15, 16};
}   // namespace

bool sHuffmanTable::GenerateCodes()
{
    uint32_t code = 0;
    size_t index = 0;
    for (uint16_t length = 1; length <= 16; ++length) {
        for (uint8_t i = 0; i < fBits[length - 1]; ++i) {
            // A third code of length 1 would be 2, which needs two bits, so it is refused.
            if (index >= fCodes.size() || code >= (1u << length))
                return false;                    // the code no longer fits its length
            fCodes[index].fCode = uint16_t(code);
            fCodes[index].fLength = length;
            ++index;
            ++code;
        }
        // Appending a 0 bit keeps shorter codes from being prefixes of longer ones: in the default
        // table 00 and 01 are followed by 100.
        code <<= 1;
    }
    if (index != fCodes.size())
        return false;
    // Any order of distinct symbols: standard writers list only the categories that occur.
    uint8_t largest = 0;
    for (const sHuffmanCode& entry : fCodes)
        largest = std::max(largest, entry.fSymbol);
    fBySymbol.assign(fCodes.empty() ? 0 : size_t(largest) + 1, sHuffmanCode{});
    for (const sHuffmanCode& entry : fCodes) {
        // Every listed code has length 1 or more by now, so length 0 marks a free slot.
        if (fBySymbol[entry.fSymbol].fLength != 0)
            return false;                        // a symbol listed twice
        fBySymbol[entry.fSymbol] = entry;
    }
    return true;
}

bool sHuffmanTable::HasSymbolsFromZero() const
{
    // Distinct symbols (GenerateCodes checked) whose largest is n - 1 are exactly 0..n-1.
    return !fCodes.empty() && fBySymbol.size() == fCodes.size();
}

bool sHuffmanTable::FindSymbolCode(uint8_t symbol, uint16_t& code, uint16_t& length) const
{
    if (symbol >= fBySymbol.size() || fBySymbol[symbol].fLength == 0)
        return false;
    code = fBySymbol[symbol].fCode;
    length = fBySymbol[symbol].fLength;
    return true;
}

int32_t sHuffmanTable::DecodeCode(uint16_t bits, uint16_t& length) const
{
    // No code is a prefix of another, so the first match is the only one. With the default table,
    // 0x9000 shifted right by 13 gives 4, symbol 5 with length 3.
    for (const sHuffmanCode& entry : fCodes)
        if (entry.fLength >= 1 && entry.fLength <= 16 && (bits >> (16 - entry.fLength)) == entry.fCode) {
            length = entry.fLength;
            return entry.fSymbol;
        }
    return -1;
}

void FillDefaultLosslessTable(sHuffmanTable& table)
{
    table.fClassAndId = 0;
    for (int i = 0; i < 16; ++i)
        table.fBits[i] = kDefaultBits[i];
    table.fCount = uint16_t(sizeof kDefaultSymbols);
    table.fCodes.assign(table.fCount, sHuffmanCode{});
    for (uint16_t i = 0; i < table.fCount; ++i)
        table.fCodes[i].fSymbol = kDefaultSymbols[i];
    table.GenerateCodes();
}
