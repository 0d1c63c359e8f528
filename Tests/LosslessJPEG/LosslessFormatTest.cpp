// Streams assembled by hand from the byte layout decode to the samples they were built from.
#include "LosslessTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(LosslessFormat, HandAssembledStreamsDecode)
{
    for (const sHandStream& c : HandStreams()) {
        SCOPED_TRACE(c.fWhat);
        const sDecoded d = DecodeStream(c.fStream, c.fX, c.fY, c.fNf);
        EXPECT_EQ(d.fError, 0);
        EXPECT_EQ(d.fResult, int32_t(c.fSamples.size()));
        EXPECT_EQ(d.fSamples, c.fSamples);
    }
}

TEST(LosslessFormat, DifferenceOfMinus32768IgnoresItsAdditionalBits)
{
    // Selection 8, 2 x 1: a -32768 difference (11-bit code), then 0 (7-bit code), then the 16
    // additional bits of the first, whatever they hold.
    for (const char* bits : {"FF BF DF FF 00 00 00 C0", "00 80 DF FF 00 00 00 00", "55 95 DF FF 00 00 00 40"}) {
        SCOPED_TRACE(bits);
        const sDecoded d = DecodeStream(Stream(OwnHeader(2, 1, 1, 8), bits), 2, 1, 1);
        EXPECT_EQ(d.fSamples, (std::vector<uint16_t>{0, 32768}));
    }
}

// The size of every 16-bit difference: its category (the significant bits of its magnitude, 16
// only for -32768) and its minimal two's-complement width.
TEST(LosslessFormat, CategoriesAndWidthsOfEveryDifference)
{
    for (uint32_t v = 0; v < 65536; ++v) {
        const int32_t d = int16_t(uint16_t(v));
        int category = 0;
        while (category < 16 && (1 << category) <= std::abs(d))
            ++category;
        int width = 1;
        while (d < -(1 << (width - 1)) || d >= (1 << (width - 1)))
            ++width;
        ASSERT_EQ(DifferenceCategory(uint16_t(v)), category) << d;
        ASSERT_EQ(TwosComplementWidth(uint16_t(v)), width) << d;
    }
}

TEST(LosslessFormat, SymbolCodesAndTheSingleCodeDecoder)
{
    sHuffmanTable table;
    FillDefaultLosslessTable(table);
    const struct {
        uint8_t fSymbol;
        uint16_t fCode, fLength;
    } known[] = {{6, 0b00, 2}, {7, 0b01, 2}, {5, 0b100, 3}, {16, 0b11111111110, 11}};
    for (const auto& k : known) {
        uint16_t code = 0, length = 0;
        ASSERT_TRUE(table.FindSymbolCode(k.fSymbol, code, length)) << int(k.fSymbol);
        EXPECT_EQ(code, k.fCode) << int(k.fSymbol);
        EXPECT_EQ(length, k.fLength) << int(k.fSymbol);
    }
    // Every symbol's code, followed by any bits, decodes to that symbol.
    for (uint8_t symbol = 0; symbol <= 16; ++symbol) {
        uint16_t code = 0, length = 0;
        ASSERT_TRUE(table.FindSymbolCode(symbol, code, length));
        for (const uint16_t tail : {0x0000, 0xFFFF, 0x5A5A}) {
            const uint16_t bits = uint16_t(code << (16 - length) | (tail & ((1u << (16 - length)) - 1)));
            uint16_t found = 0;
            EXPECT_EQ(table.DecodeCode(bits, found), symbol) << std::hex << bits;
            EXPECT_EQ(found, length);
        }
    }
    uint16_t code = 0, length = 0;
    EXPECT_FALSE(table.FindSymbolCode(17, code, length));
    EXPECT_EQ(table.DecodeCode(0xFFFF, length), -1);      // eleven 1-bits start no code

    // A table that lists only some categories knows only those.
    sHuffmanTable partial;
    partial.fBits[0] = 2;
    partial.fCodes = {sHuffmanCode{0, 0, 3}, sHuffmanCode{0, 0, 9}};
    ASSERT_TRUE(partial.GenerateCodes());
    EXPECT_FALSE(partial.FindSymbolCode(4, code, length));
    EXPECT_TRUE(partial.FindSymbolCode(9, code, length));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(partial.DecodeCode(0x8000, length), 9);
    EXPECT_EQ(partial.DecodeCode(0x0000, length), 3);
}
