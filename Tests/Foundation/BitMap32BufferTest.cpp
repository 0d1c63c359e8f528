/*
 * Checks a mask that keeps one bit per pixel in 32-bit words, and the helpers that align memory
 * blocks. The mask tests set single pixels and then look for them in the raw words, the bounding
 * box, a rectangle query and the stored byte form. The refusal cases feed hand-written bytes to
 * the reader and expect false, with the mask's capacity left as it was. The log outlives a single
 * case, so it is drained before each refused read.
 */
#include "HexBytes.h"
#include "LogCapture.h"
#include "UAlignedBuffer.h"
#include "UBitMap32Buffer.h"
#include "UStream.h"

#include <gtest/gtest.h>

namespace {
TEST(BitMap32Buffer, PixelsRotationAndBoundingBox)
{
    CBitMap32Buffer mask(33, 2);
    EXPECT_EQ(mask.GetWordsPerRow(), 2);
    mask.SetPixel(32, 1);
    int32_t count = 0;
    const int32_t* words = mask.GetData(&count);
    EXPECT_EQ(count, 4);
    // Row 1 starts at word 2 and column 32 opens that row's second word, so the index is 1 * 2 +
    // 32 / 32 = 3. The leftmost pixel of a word is its highest bit.
    EXPECT_EQ(uint32_t(words[3]), 0x80000000u);
    EXPECT_EQ(mask.Left(), 32);
    EXPECT_EQ(mask.Right(), 32);
    EXPECT_EQ(mask.Top(), 1);
    EXPECT_EQ(mask.Bottom(), 1);
    mask.SetPixel(33, 0);   // outside: ignored
    EXPECT_FALSE(mask.GetPixel(33, 0));

    const struct {
        int16_t fRotation;
        int32_t fX, fY;
    } cases[] = {{0, 2, 3}, {90, 6, 2}, {180, 7, 6}, {270, 3, 7}};
    // SetPixel applies the rotation, while GetPixel reads the stored position: at 90 degrees (2,
    // 3) lands on (9 - 3, 2) = (6, 2).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRotation);
        CBitMap32Buffer square(10, 10);
        square.SetRotation(c.fRotation);
        square.SetPixel(2, 3);
        EXPECT_TRUE(square.GetPixel(c.fX, c.fY));
    }
}

TEST(BitMap32Buffer, AnyInRect)
{
    CBitMap32Buffer mask(70, 20);
    mask.SetPixel(5, 5);
    mask.SetPixel(64, 12);
    const struct {
        int32_t fTop, fLeft, fBottom, fRight;
        bool fAny;
    } cases[] = {
        {0, 0, 10, 10, true}, {0, 0, 5, 10, false}, {6, 0, 10, 10, false}, {0, 6, 10, 60, false},
        {12, 33, 13, 65, true}, {12, 33, 13, 64, false}, {0, 0, 20, 70, true}, {13, 0, 20, 70, false},
    };
    // Bottom and right are exclusive: the pixel at column 64 is found with right 65 and missed
    // with 64. That column is the first bit of a row's third word, so these cases also test the
    // word boundary.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fTop << "," << c.fLeft << "," << c.fBottom << "," << c.fRight);
        EXPECT_EQ(mask.AnyInRect(c.fTop, c.fLeft, c.fBottom, c.fRight), c.fAny);
    }
}

TEST(BitMap32Buffer, StreamFormRoundTrips)
{
    CBitMap32Buffer mask(40, 3);
    mask.SetPixel(0, 0);
    mask.SetPixel(39, 2);
    CStreamDirectMemory stream(nullptr, 64);
    stream.SetByteOrder(true);
    mask.WriteTo(stream);
    // Column 39 is seven bits below the top of its row's second word: 0x80000000 >> 7 =
    // 0x01000000.
    EXPECT_EQ(ToHex(stream.GetBlock(), stream.GetPosition()),
              "01 00 00 00 28 00 00 00 03 00 00 00 28 00 00 00 03 "
              "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00");
    stream.SetPosition(0);
    CBitMap32Buffer read(0, 0);   // no capacity: the stored one is taken
    ASSERT_TRUE(read.ReadFrom(stream));
    EXPECT_EQ(read.Width(), 40);
    EXPECT_TRUE(read.GetPixel(0, 0));
    EXPECT_TRUE(read.GetPixel(39, 2));
    EXPECT_EQ(read.Left(), 0);
    EXPECT_EQ(read.Right(), 39);
    EXPECT_EQ(read.Bottom(), 2);
}

TEST(BitMap32Buffer, RefusesStoredSizesBeyondItsCapacity)
{
    // version, capacity width and height, width, height (big-endian), then the words.
    const struct {
        const char* fWhat;
        std::string fBytes;
    } cases[] = {
        {"width beyond the capacity", "01 00 00 00 20 00 00 00 01 00 00 10 00 00 00 00 01 00 00 00 00"},
        {"height beyond the capacity", "01 00 00 00 20 00 00 00 01 00 00 00 20 00 01 00 00 00 00 00 00"},
        {"negative capacity", "01 FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00"},
        {"huge capacity", "01 7F FF FF FF 7F FF FF FF 00 00 00 01 00 00 00 01 00 00 00 00"},
        {"words past the end", "01 00 00 00 40 00 00 00 04 00 00 00 40 00 00 00 04 00 00 00 00"},
    };
    // The last case passes the size checks but needs 4 rows of 2 words, 32 bytes, and only 4
    // follow the header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<uint8_t> bytes = Hex(c.fBytes);
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        stream.SetByteOrder(true);
        CBitMap32Buffer mask(8, 1);
        TakeLogEntries();
        EXPECT_FALSE(mask.ReadFrom(stream));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CBitMap32Buffer::ReadFrom refuses"));
        EXPECT_EQ(mask.CapacityWidth(), 8);
        EXPECT_FALSE(mask.Resize(9, 1, true));   // and Resize stays within the capacity
    }
}

TEST(AlignedBuffer, AlignmentAndSizes)
{
    EXPECT_EQ(AlignPointer(reinterpret_cast<void*>(1000), 16), reinterpret_cast<void*>(1008));
    EXPECT_EQ(AlignPointer(reinterpret_cast<void*>(1008), 16), reinterpret_cast<void*>(1008));
    EXPECT_EQ(AlignPointer(reinterpret_cast<void*>(1001), 1), reinterpret_cast<void*>(1001));
    // A length already divisible by four still grows, 8 to 12, so this is not plain rounding up.
    EXPECT_EQ(CLongAlignedBuffer(8).GetSize(), 12u);
    EXPECT_EQ(CLongAlignedBuffer(10).GetSize(), 12u);
    CAlignedBuffer buffer(64);
    void* block = buffer.Allocate(100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    static_cast<uint8_t*>(block)[99] = 1;   // the whole requested size is usable
}
}   // namespace
