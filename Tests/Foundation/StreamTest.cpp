/*
 * Pins down the byte layouts, positioning and end-of-data behaviour of the stream classes. Typed
 * values are written to a memory stream and compared as hex text, or the stream is rewound and
 * they are read back in the order they were written. For the buffering and array tests, a spy
 * stream sits underneath and records request sizes, which shows how calls are grouped and not just
 * that the bytes arrive. Tests that look at the log first drain it, so that older entries can't
 * satisfy a check.
 */
#include "HexBytes.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {
// An owned memory stream in the given byte order.
struct sMemory {
    explicit sMemory(bool bigEndian, uint32_t size = 64) : fStream(nullptr, size) { fStream.SetByteOrder(bigEndian); }
    // Covers the block from its first byte up to the current position, so call it before
    // rewinding; after SetPosition(0) it would cover no bytes.
    std::string Written() { return ToHex(fStream.GetBlock(), fStream.GetPosition()); }
    CStreamDirectMemory fStream;
};

// Records the size of every request that reaches it, on top of a memory stream.
class CSpyStream : public CStream {
public:
    // The byte order is set on the spy itself, because the typed calls are made on it. The inner
    // stream is handed raw bytes only, so its own order has no effect.
    explicit CSpyStream(bool bigEndian) : fInner(nullptr, 1024) { SetByteOrder(bigEndian); }
    int32_t ReadBytes(void* d, int32_t n) override { fReads.push_back(n); return fInner.ReadBytes(d, n); }
    int16_t WriteBytes(const void* s, int32_t n) override
    {
        fWrites.push_back(n);
        const int16_t result = fInner.WriteBytes(s, n);
        // Keeps the furthest position reached by a write, so rewinding and overwriting earlier
        // bytes doesn't shrink the reported size.
        fHigh = std::max(fHigh, fInner.GetPosition());
        return result;
    }
    void SetPosition(uint32_t p) override { fInner.SetPosition(p); }
    uint32_t GetPosition() override { return fInner.GetPosition(); }
    void Flush() override { ++fFlushes; }
    uint32_t GetSize() override { return fHigh; }   // what was written, not the block
    void SetSize(uint32_t) override {}
    CStreamDirectMemory fInner;
    uint32_t fHigh = 0;
    std::vector<int32_t> fReads, fWrites;
    int fFlushes = 0;
};
}   // namespace

TEST(Stream, IntegerAndDoubleLayoutsInBothOrders)
{
    // The double layout is neither plain big-endian nor plain little-endian, because the two
    // 32-bit halves are swapped. 1.0 has the bits 3FF00000 00000000: big-endian streams store the
    // low half first and then 3F F0 00 00, while little-endian ones store the high half first as
    // 00 00 F0 3F. Changing this order would make existing data unreadable.
    const struct {
        bool fBigEndian;
        const char* fInt32;
        const char* fInt16;
        const char* fOne;
    } cases[] = {
        {true, "01 02 03 04", "FF FE", "00 00 00 00 3F F0 00 00"},
        {false, "04 03 02 01", "FE FF", "00 00 F0 3F 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBigEndian ? "big-endian" : "little-endian");
        sMemory m(c.fBigEndian);
        m.fStream.WriteInt32(0x01020304);
        EXPECT_EQ(m.Written(), c.fInt32);

        sMemory m16(c.fBigEndian);
        m16.fStream.WriteInt16(-2);
        EXPECT_EQ(m16.Written(), c.fInt16);
        m16.fStream.SetPosition(0);
        EXPECT_EQ(m16.fStream.ReadInt16(), -2);
        m16.fStream.SetPosition(0);
        // The same two bytes, FFFE, read without a sign: 65536 - 2 = 65534.
        EXPECT_EQ(m16.fStream.ReadUInt16(), 65534);

        sMemory md(c.fBigEndian);
        md.fStream.WriteDouble(1.0);
        EXPECT_EQ(md.Written(), c.fOne);
        md.fStream.SetPosition(0);
        EXPECT_EQ(md.fStream.ReadDouble(), 1.0);
    }
}

TEST(Stream, DoublesAndFloatsRoundTripBitForBit)
{
    const double values[] = {0.0, -0.0, 1e300, -1e-300, std::numeric_limits<double>::denorm_min(),
                             std::bit_cast<double>(0x7FF8DEADBEEF1234ull), std::bit_cast<double>(0xFFF0000000000001ull),
                             std::numeric_limits<double>::infinity()};
    for (bool bigEndian : {true, false}) {
        sMemory m(bigEndian, 256);
        for (double v : values) {
            m.fStream.WriteDouble(v);
            m.fStream.WriteFloat(float(v));
        }
        m.fStream.SetPosition(0);
        for (double v : values) {
            SCOPED_TRACE(v);
            // Compares bits, not values: a NaN is unequal to itself, and -0.0 equals 0.0, so an
            // ordinary comparison would fail on the first and miss a lost sign on the second.
            EXPECT_EQ(std::bit_cast<uint64_t>(m.fStream.ReadDouble()), std::bit_cast<uint64_t>(v));
            EXPECT_EQ(std::bit_cast<uint32_t>(m.fStream.ReadFloat()), std::bit_cast<uint32_t>(float(v)));
        }
    }
}

TEST(Stream, SmallTypesSignExtendAndBoolsReadNonZeroAsTrue)
{
    sMemory m(true);
    m.fStream.WriteInt8(-1);
    m.fStream.WriteUInt8(200);
    m.fStream.WriteBool(true);
    m.fStream.WriteUInt8(7);   // any non-zero byte reads as true
    m.fStream.SetPosition(0);
    EXPECT_EQ(m.fStream.ReadInt8(), -1);
    // 200 is above 127, so a reader that sign-extended this byte would return -56.
    EXPECT_EQ(m.fStream.ReadUInt8(), 200);
    EXPECT_TRUE(m.fStream.ReadBool());
    EXPECT_TRUE(m.fStream.ReadBool());
}

TEST(Stream, StringsAreNulTerminatedWithoutLengthPrefix)
{
    sMemory m(true);
    m.fStream.WriteString("abc");
    EXPECT_EQ(m.Written(), "61 62 63 00");
    m.fStream.WriteCString("de");
    m.fStream.SetPosition(0);
    EXPECT_EQ(m.fStream.ReadString(), "abc");
    EXPECT_EQ(m.fStream.ReadString(), "de");

    // With a maximum of 2 the reader stores "ab" and leaves the buffer unterminated.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    m.fStream.SetPosition(0);
    m.fStream.ReadCString(buffer, 2);
    // 78 is the 'x' fill: the two bytes after the maximum are untouched, and no terminator was
    // added.
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(buffer), 4), "61 62 78 78");
    EXPECT_EQ(m.fStream.GetPosition(), 2u);

    // A NUL within the maximum ends the read after storing it.
    m.fStream.SetPosition(4);
    m.fStream.ReadCString(buffer, 4);
    EXPECT_STREQ(buffer, "de");
    // "de" starts at 4 and takes three bytes with its NUL, so the read ends at 7 although the
    // maximum allowed a fourth byte.
    EXPECT_EQ(m.fStream.GetPosition(), 7u);

    // A maximum of 0 or less must not write into a buffer that has no room.
    m.fStream.SetPosition(0);
    m.fStream.ReadCString(buffer, 0);
    EXPECT_EQ(m.fStream.GetPosition(), 0u);
}

TEST(Stream, ArraysTravelInWholeChunks)
{
    for (bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian);
        CSpyStream spy(bigEndian);
        std::vector<int32_t> values(12000);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = int32_t(i * 2654435761u);
        values[7] = 300;
        spy.WriteInt32Array(values.data(), uint32_t(values.size()));
        // A chunk holds 5120 values, so 12000 values go out as 5120 + 5120 + 1760, with four bytes
        // for each value.
        EXPECT_EQ(spy.fWrites, (std::vector<int32_t>{5120 * 4, 5120 * 4, 1760 * 4}));

        std::vector<uint16_t> shorts(10241, 0xABCD);
        spy.WriteUInt16Array(shorts.data(), uint32_t(shorts.size()));
        // 10241 is 2 * 5120 + 1, so a single two-byte value is left for the last request.
        EXPECT_EQ(spy.fWrites.back(), 2);

        spy.SetPosition(0);
        std::vector<int32_t> back(values.size());
        spy.ReadInt32Array(back.data(), uint32_t(back.size()));
        // Also shows that writing left the caller's array as it was: had it been byte-swapped in
        // place, the values read back would no longer match it.
        EXPECT_EQ(back, values);
        EXPECT_EQ(spy.fReads, (std::vector<int32_t>{5120 * 4, 5120 * 4, 1760 * 4}));
        std::vector<uint16_t> shortsBack(shorts.size());
        spy.ReadUInt16Array(shortsBack.data(), uint32_t(shortsBack.size()));
        EXPECT_EQ(shortsBack, shorts);
    }
}

TEST(Stream, ArrayValuesFollowTheByteOrder)
{
    sMemory big(true), little(false);
    const uint16_t shorts[] = {0x0102};
    const int32_t longs[] = {300};
    big.fStream.WriteUInt16Array(shorts, 1);
    big.fStream.WriteInt32Array(longs, 1);
    little.fStream.WriteUInt16Array(shorts, 1);
    little.fStream.WriteInt32Array(longs, 1);
    // 300 is 0x012C. The arrays carry no count in front, so a reader has to know the length
    // beforehand.
    EXPECT_EQ(big.Written(), "01 02 00 00 01 2C");
    EXPECT_EQ(little.Written(), "02 01 2C 01 00 00");
}

TEST(StreamDirectMemory, OwnedBlockGrowsInStepsOfItsInitialSize)
{
    CStreamDirectMemory stream(nullptr, 100);
    EXPECT_FALSE(stream.GetByteOrder());   // little-endian by default
    EXPECT_EQ(stream.GetSize(), 100u);
    std::vector<uint8_t> bytes(250, 0x5A);
    EXPECT_EQ(stream.WriteBytes(bytes.data(), 250), 0);
    // Growth goes one step beyond the smallest fit: 300 would already hold the 250 bytes, but the
    // block becomes 400.
    EXPECT_EQ(stream.GetSize(), 400u);
    EXPECT_EQ(stream.GetPosition(), 250u);
    EXPECT_EQ(std::memcmp(stream.GetBlock(), bytes.data(), 250), 0);
    // The size counts the whole block, so what was never written must not be stale heap bytes.
    EXPECT_EQ(std::count(stream.GetBlock() + 250, stream.GetBlock() + 400, 0), 150);
}

TEST(StreamDirectMemory, CallersBlockRefusesWritesPastItsEnd)
{
    uint8_t block[16] = {};
    CStreamDirectMemory stream(block, 16);
    stream.SetPosition(13);
    const uint8_t four[4] = {1, 2, 3, 4};
    try {
        // 13 + 4 = 17 is past the 16 bytes of the block. Three bytes would still fit, but the
        // write is refused as a whole, and the position stays at 13.
        stream.WriteBytes(four, 4);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Writing past eof direct memory");
    }
    EXPECT_EQ(stream.GetPosition(), 13u);
    EXPECT_EQ(block[13], 0);   // nothing of the value was written
    EXPECT_EQ(stream.GetSize(), 16u);
}

TEST(StreamDirectMemory, PositioningAndReadingPastTheEndAreLoggedAndSafe)
{
    uint8_t block[16];
    // The non-zero fill makes bytes taken from the block distinguishable from zeros supplied for a
    // read past the end.
    std::memset(block, 0xEE, sizeof block);
    CStreamDirectMemory stream(block, 16);
    TakeLogEntries();

    stream.SetPosition(20);
    EXPECT_EQ(stream.GetPosition(), 16u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CStreamDirectMemory::SetPosition( 20 ) is larger than the size: 16"));

    uint8_t byte = 0x77;
    EXPECT_EQ(stream.ReadBytes(&byte, 1), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(stream.GetPosition(), 16u);
    EXPECT_TRUE(LogHas(TakeLogEntries(),
                       "CStreamDirectMemory::ReadBytes( ), reads beond the size of the stream. position: 16, count: 1, size: 16"));

    // A typed read across the end decodes zeros, never stale bytes, and leaves the position.
    stream.SetPosition(14);
    // Two of the four bytes exist, yet they are not decoded as part of a value: the result is 0
    // and the position stays at 14, which lets the string read below start on the same two bytes.
    EXPECT_EQ(stream.ReadInt32(), 0);
    EXPECT_EQ(stream.GetPosition(), 14u);
    EXPECT_EQ(stream.ReadString(), std::string("\xEE\xEE"));   // stops at the zero-filled end
    TakeLogEntries();
}

TEST(StreamDirectMemory, CreateCopyTakesTheWholeSourceAndRestoresItsPosition)
{
    uint8_t block[6] = {1, 2, 3, 4, 5, 6};
    CStreamDirectMemory source(block, 6);
    source.SetPosition(4);
    // The caller owns the returned copy, hence the unique_ptr.
    std::unique_ptr<CStreamDirectMemory> copy(CStreamDirectMemory::CreateCopy(&source));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->OwnsBlock());
    EXPECT_EQ(ToHex(copy->GetBlock(), copy->GetSize()), "01 02 03 04 05 06");
    EXPECT_EQ(source.GetPosition(), 4u);
    EXPECT_EQ(CStreamDirectMemory::CreateCopy(nullptr), nullptr);

    // A source that delivers less than its size (a file cut short meanwhile) gives no copy.
    struct CShrunkFile : CMemoryFileStream {
        using CMemoryFileStream::CMemoryFileStream;
        // Claims 16 bytes while the file holds four, so the copy comes up short.
        uint32_t GetSize() override { return 16; }
    } shorter(true, {0, 0, 0, 7});
    TakeLogEntries();
    EXPECT_EQ(CStreamDirectMemory::CreateCopy(&shorter), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "only 4 of 16 bytes could be read"));
}

TEST(StreamNull, CountsWrittenBytes)
{
    CStreamNull counter;
    counter.WriteInt32(1);
    counter.WriteDouble(2.0);
    counter.WriteString("abc");
    // 4 for the integer, 8 for the double and 4 for "abc" with its NUL make 16.
    EXPECT_EQ(counter.GetPosition(), 16u);
    EXPECT_EQ(counter.GetSize(), 16u);
    EXPECT_TRUE(counter.GetByteOrder());
    EXPECT_EQ(counter.ReadInt32(), 0);   // reading yields zeros
}

TEST(StreamBuffer, ReadsThroughFewRefillsAndRepositionsInsideTheBuffer)
{
    CSpyStream spy(true);
    // Each byte equals its own offset, so a value read back tells which position it came from.
    for (int i = 0; i < 100; ++i)
        spy.WriteUInt8(uint8_t(i));
    spy.SetPosition(0);
    spy.fReads.clear();

    CStreamBuffer buffer(&spy, 32);
    EXPECT_TRUE(buffer.GetByteOrder());   // copied from the target
    EXPECT_EQ(buffer.ReadInt32(), 0x00010203);
    EXPECT_EQ(buffer.GetPosition(), 4u);
    // Four bytes were asked for, but the target saw one request for the full capacity of 32.
    EXPECT_EQ(spy.fReads, (std::vector<int32_t>{32}));

    buffer.SetPosition(30);   // forward inside the buffer
    EXPECT_EQ(buffer.ReadUInt8(), 30);
    buffer.SetPosition(2);    // back inside the buffer
    EXPECT_EQ(buffer.ReadUInt8(), 2);
    EXPECT_EQ(spy.fReads.size(), 1u);

    buffer.SetPosition(30);
    // Bytes 30 and 31 (1E 1F) come from the old contents and 32 and 33 (20 21) from the refill, so
    // a value may straddle two fills.
    EXPECT_EQ(buffer.ReadInt32(), 0x1E1F2021);   // two bytes left, one refill for the rest
    EXPECT_EQ(spy.fReads, (std::vector<int32_t>{32, 32}));
    EXPECT_EQ(buffer.GetPosition(), 34u);

    buffer.SetPosition(90);   // outside: the target moves and the next read refills
    std::vector<uint8_t> rest(10);
    buffer.ReadBytes(rest.data(), 10);
    EXPECT_EQ(rest.front(), 90);
    EXPECT_EQ(rest.back(), 99);

    // Reading past the target's end yields zeros for what is missing.
    buffer.SetPosition(98);
    TakeLogEntries();
    // Offsets 98 and 99 hold 0x62 and 0x63, and the two missing bytes become zeros. Unlike the
    // direct memory stream, the buffer keeps the part that exists. The spy reports a size of 100
    // although its inner block is larger, so offset 100 counts as the end.
    EXPECT_EQ(buffer.ReadUInt32(), 0x62630000u);
    EXPECT_FALSE(TakeLogEntries().empty());
}

TEST(StreamBuffer, WritesAreCollectedAndFlushed)
{
    CSpyStream spy(false);
    {
        // The inner scope ends the buffer's life while the spy still exists, since the destructor
        // writes to the target.
        CStreamBuffer buffer(&spy, 8);
        EXPECT_FALSE(buffer.GetByteOrder());
        buffer.WriteInt32(1);
        buffer.WriteInt32(2);
        EXPECT_TRUE(spy.fWrites.empty());
        buffer.WriteInt32(3);                 // the full buffer goes out whole
        EXPECT_EQ(spy.fWrites, (std::vector<int32_t>{8}));
        // Eight bytes have reached the target and four are still pending; the position counts
        // both.
        EXPECT_EQ(buffer.GetPosition(), 12u);
        std::vector<uint8_t> big(20, 0xAA);
        buffer.WriteBytes(big.data(), 20);    // larger than the buffer: still arrives in order
        buffer.Flush();
        EXPECT_EQ(spy.fFlushes, 1);
        buffer.WriteInt16(7);
    }   // the destructor writes what is pending and flushes the target
    EXPECT_EQ(spy.fFlushes, 2);
    EXPECT_EQ(spy.GetPosition(), 34u);
    spy.SetPosition(0);
    EXPECT_EQ(spy.ReadInt32(), 1);
    EXPECT_EQ(spy.ReadInt32(), 2);
    EXPECT_EQ(spy.ReadInt32(), 3);
    // 12 bytes of integers plus the block of 20 put the last value at 32, and its two bytes end at
    // 34.
    spy.SetPosition(32);
    EXPECT_EQ(spy.ReadInt16(), 7);
    std::vector<uint8_t> all(34);
    spy.SetPosition(0);
    spy.ReadBytes(all.data(), 34);
    // The large block occupies offsets 12 to 31, so these two checks look at its first and last
    // byte.
    EXPECT_EQ(all[12], 0xAA);
    EXPECT_EQ(all[31], 0xAA);
}

TEST(StreamBuffer, ZeroCapacityPassesEveryCallThrough)
{
    CSpyStream spy(true);
    CStreamBuffer buffer(&spy, 0);
    buffer.WriteInt32(5);
    // With no room to collect anything, the four bytes reach the target at once, without a Flush.
    EXPECT_EQ(spy.fWrites, (std::vector<int32_t>{4}));
    buffer.SetPosition(0);
    EXPECT_EQ(buffer.ReadInt32(), 5);
}
