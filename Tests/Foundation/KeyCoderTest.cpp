/*
 * Checks the typed puts and gets of a key coder through CMemoryKeyCoder, which keeps its values in
 * memory. Gets report no errors: a missing key, or a value of another kind, answers as empty or 0.
 * Arrays and data share one convention for counts, with a null buffer to ask for the size first.
 * CPointRecord stands in for a streamable class, to show how records nest and how an unread record
 * can be told from one read as 0.
 */
#include "MemoryKeyCoder.h"
#include "UStreamable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
// Both methods call the base first, which handles the streamableVersion key, and then their own
// key. The starting value 17 differs from the 0 that a missing key gives, so a record that was
// never decoded stands out.
class CPointRecord : public CStreamable {
public:
    int16_t Encode(CKeyCoder& coder) const override
    {
        CStreamable::Encode(coder);
        coder.PutInt("X", fX);
        return 0;
    }
    int16_t Decode(CKeyCoder& coder) override
    {
        CStreamable::Decode(coder);
        fX = coder.GetInt("X");
        return 0;
    }
    int32_t fX = 17;
};
}   // namespace

TEST(KeyCoder, MissingKeysAnswerEmptyValuesAndAreNoError)
{
    const CMemoryKeyCoder coder;
    EXPECT_EQ(coder.GetInt("none"), 0);
    EXPECT_EQ(coder.GetUInt("none"), 0u);
    EXPECT_EQ(coder.GetLong("none"), 0);
    EXPECT_FALSE(coder.GetBool("none"));
    EXPECT_EQ(coder.GetDouble("none"), 0.0);
    EXPECT_EQ(coder.GetString("none"), "");
    EXPECT_EQ(coder.GetUnicodeString("none"), u"");
    EXPECT_EQ(coder.GetCoder("none"), nullptr);
    EXPECT_TRUE(coder.GetCoderArray("none").empty());
    EXPECT_TRUE(coder.GetKeys().empty());
    EXPECT_FALSE(coder.HasKey("none"));

    CPointRecord record;
    record.fX = 5;
    // A missing record must not lead to a call of Decode: that would read the absent X as 0 and
    // overwrite the 5.
    coder.GetObject("none", record);
    EXPECT_EQ(record.fX, 5);            // untouched
    EXPECT_EQ(record.GetStreamedVersion(), 0);

    // The count starts at 99 so that the 0 afterwards can only have been written by the call.
    uint64_t count = 99;
    int32_t values[2];
    coder.GetIntArray("none", values, count);
    EXPECT_EQ(count, 0u);
    count = 99;
    coder.GetData("none", nullptr, count);
    EXPECT_EQ(count, 0u);
}

TEST(KeyCoder, IntegerConversionsOfTheBase)
{
    CMemoryKeyCoder coder;
    // One 32-bit value lies behind these gets: 0xFFFFFFFF reads as -1 when signed, and GetLong
    // widens that signed value.
    coder.PutUInt("u", 0xFFFFFFFFu);
    EXPECT_EQ(coder.GetInt("u"), -1);
    EXPECT_EQ(coder.GetUInt("u"), 0xFFFFFFFFu);
    EXPECT_EQ(coder.GetLong("u"), -1);   // widened with its sign
    coder.PutLong("l", int64_t(1) << 32);
    EXPECT_EQ(coder.GetLong("l"), 0);    // only the low 32 bits are stored
    coder.PutLong("m", (int64_t(1) << 32) + 7);
    EXPECT_EQ(coder.GetInt("m"), 7);
}

TEST(KeyCoder, GetsDoNotConvertBetweenKinds)
{
    CMemoryKeyCoder coder;
    coder.PutInt("n", 42);
    EXPECT_EQ(coder.GetString("n"), "");
    EXPECT_EQ(coder.GetDouble("n"), 0.0);
    coder.PutString("n", "text");   // a put replaces a value of another kind
    EXPECT_EQ(coder.GetInt("n"), 0);
    EXPECT_EQ(coder.GetString("n"), "text");
}

TEST(KeyCoder, CountedGetsFollowOneProtocol)
{
    CMemoryKeyCoder coder;
    const int32_t five[] = {1, 2, 3, 4, 5};
    coder.PutIntArray("a", five, 5);
    int32_t three[3] = {};
    // The count goes in as the room in the buffer and comes out as the number of items copied,
    // here 3 of 5. With a null buffer nothing is copied and it comes out as the full number, 5.
    uint64_t count = 3;
    coder.GetIntArray("a", three, count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(three[2], 3);
    count = 0;
    coder.GetIntArray("a", nullptr, count);
    EXPECT_EQ(count, 5u);

    const uint8_t bytes[] = {9, 8, 7, 6};
    coder.PutData("d", bytes, 4);
    uint8_t two[2] = {};
    count = 2;
    coder.GetData("d", two, count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[1], 8);

    // Flags are normalised on the way: the 3 comes back as 1. The buffer starts with 7s so that an
    // element left unwritten would not pass for a flag.
    const uint8_t flags[] = {0, 3, 1};
    coder.PutBoolArray("b", flags, 3);
    uint8_t back[3] = {7, 7, 7};
    count = 3;
    coder.GetBoolArray("b", back, count);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 1);
}

TEST(KeyCoder, NestedRecordsAndRecordArrays)
{
    CMemoryKeyCoder coder;
    CPointRecord point;
    point.fX = 3;
    coder.PutObject("P", point);
    const auto nested = coder.GetCoder("P");
    // This has to be an ASSERT, because the pointer is used in the next lines.
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->GetInt("streamableVersion"), 1);
    EXPECT_EQ(nested->GetInt("X"), 3);

    CPointRecord a, b;
    a.fX = 10;
    b.fX = 20;
    const CStreamable* records[] = {&a, &b};
    coder.PutObjectArray("L", records, 2);
    // The first call only asks how many records there are. The caller then provides that many
    // objects and passes pointers to them, so the vector must not be resized once its addresses
    // are taken.
    uint64_t count = 0;
    coder.GetObjectArray("L", nullptr, count);
    ASSERT_EQ(count, 2u);
    std::vector<CPointRecord> read(count);
    std::vector<CStreamable*> pointers{&read[0], &read[1]};
    coder.GetObjectArray("L", pointers.data(), count);
    EXPECT_EQ(read[0].fX, 10);
    EXPECT_EQ(read[1].fX, 20);
}

TEST(KeyCoder, CStringIsBoundedAndZeroPadded)
{
    CMemoryKeyCoder coder;
    coder.PutString("t", "abc");
    char buffer[256];
    // The fill value makes leftovers visible: the loop from index 3 shows that the rest of the
    // buffer is zeroed, not just the byte after the text.
    std::memset(buffer, 0x55, sizeof buffer);
    coder.GetCString("t", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "abc");
    for (size_t i = 3; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], 0) << i;

    // A text that does not fit is cut before the last whole character and stays terminated.
    coder.PutString("long", "ab\xC3\xA9z");   // "abéz": the é is two bytes
    // Four bytes leave room for three and the terminator. After "ab" one byte remains, which is
    // too little for the two of é, so the text ends before it.
    char small[4];
    coder.GetCString("long", small, sizeof small);
    EXPECT_STREQ(small, "ab");
    coder.GetCString("missing", small, sizeof small);
    EXPECT_STREQ(small, "");
}

TEST(KeyCoder, SubKeysOfAPrefix)
{
    // Only paths that begin with the prefix and a dot, and have something after the dot, are kept,
    // in the order given. That rules out the prefix alone, the longer name ImageDescriptionX, and
    // the last entry, which ends at its dot.
    const std::vector<std::string> paths{"Name", "ImageDescription.streamableVersion", "ImageDescription",
                                         "ImageDescription.Crop.Left", "ImageDescriptionX.Y", "ImageDescription."};
    EXPECT_EQ(CKeyCoder::GetSubKeys("ImageDescription", &paths),
              (std::vector<std::string>{"streamableVersion", "Crop.Left"}));
    EXPECT_TRUE(CKeyCoder::GetSubKeys("ImageDescription", nullptr).empty());
}
