// Streams assembled by hand from the byte layout decode to the samples they were built from.
#include "LosslessTestSupport.h"

#include <gtest/gtest.h>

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
