/*
 * Checks CDateTime, a calendar date and time with milliseconds and an offset from GMT in seconds:
 * its text forms, its comparisons and its two stored forms. An unknown offset is a value of its
 * own, different from 0 for equality but treated as GMT for ordering. The stream form is a short
 * binary record that drops offset and milliseconds, while the keyed form keeps the offset. The
 * cases mostly run from tables around one sample value, and the log serves to show that no read
 * went past the end of a stream.
 */
#include "HexBytes.h"
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "UDateTime.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
constexpr int32_t kUnknown = CDateTime::kUnknownGMTOffset;

// The six fields all differ, so two that were swapped would show in the texts and bytes below.
CDateTime Sample(int32_t offset = kUnknown)
{
    return CDateTime(2012, 5, 6, 10, 20, 30, offset);
}
}   // namespace

TEST(DateTime, OffsetsOutsideMinusTwelveToPlusFifteenHoursBecomeUnknown)
{
    // Both limits are included: 15 * 3600 = 54000 and 12 * 3600 = 43200. One second beyond either
    // gives the unknown offset, not the nearest limit.
    const struct { int32_t fGiven, fKept; } cases[] = {
        {0, 0}, {54000, 54000}, {54001, kUnknown}, {-43200, -43200}, {-43201, kUnknown},
        {std::numeric_limits<int32_t>::max(), kUnknown}, {std::numeric_limits<int32_t>::min(), kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fGiven);
        CDateTime value;
        value.SetGMTOffset(c.fGiven);
        EXPECT_EQ(value.GetGMTOffset(), c.fKept);
        EXPECT_EQ(Sample(c.fGiven).GetGMTOffset(), c.fKept);
        CMemoryKeyCoder coder;
        // The setter, the constructor and decoding must apply the same limits, so a stored offset
        // out of range becomes unknown too.
        coder.PutInt("GMT", c.fGiven);
        value.Decode(coder);
        EXPECT_EQ(value.GetGMTOffset(), c.fKept);
    }
    EXPECT_EQ(CDateTime().GetGMTOffset(), kUnknown);
}

TEST(DateTime, TextForms)
{
    // The readable form has a space for the "T" and no colon in the offset; it writes an unknown
    // offset as +0000, where the other form leaves it out. -5400 seconds are one and a half hours,
    // hence -0130. With fWithoutSeconds the readable form ends after the minutes, while the other
    // keeps its seconds and drops only the offset. A year is padded with blanks to four places.
    const struct { CDateTime fValue; bool fReadable, fWithoutSeconds; const char* fText; } cases[] = {
        {CDateTime(), false, false, "   0-00-00T00:00:00"},
        {CDateTime(), true, false, "   0-00-00 00:00:00 +0000"},
        {Sample(7200), false, false, "2012-05-06T10:20:30 +02:00"},
        {Sample(7200), true, false, "2012-05-06 10:20:30 +0200"},
        {Sample(-5400), true, false, "2012-05-06 10:20:30 -0130"},
        {Sample(-5400), false, false, "2012-05-06T10:20:30 -01:30"},
        {Sample(-5400), true, true, "2012-05-06 10:20"},
        {Sample(-5400), false, true, "2012-05-06T10:20:30"},
        {Sample(), false, false, "2012-05-06T10:20:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        EXPECT_EQ(c.fValue.GetDateTimeString(c.fReadable, c.fWithoutSeconds), c.fText);
    }

    CDateTime value = Sample(3600);
    value.SetMilliseconds(7);
    EXPECT_EQ(value.GetCompactString(), "120506T102030");
    EXPECT_EQ(value.GetLogString(), "2012-05-06 10:20:30:007");
    // Exactly enough: 19 characters and the terminating null.
    char exif[20];
    value.GetExifString(exif, sizeof exif);
    EXPECT_STREQ(exif, "2012:05:06 10:20:30");
    // The size counts the terminator, so 5 bytes hold "2012" and its null.
    char cut[8] = "xxxxxxx";
    value.GetExifString(cut, 5);
    EXPECT_STREQ(cut, "2012");
}

TEST(DateTime, ParseExifStringAcceptsOnlyTheExactPattern)
{
    const struct { const char* fText; bool fOk; } cases[] = {
        {"2012:05:06 10:20:30", true},
        {"2012:05:06 10:20:30 and more", true},
        {"2012-05-06 10:20:30", false},
        {"2012:05:06 10:20:3", false},
        {"2012:05:06T10:20:30", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText ? c.fText : "null");
        // Starts from another date, so that a failed parse can be seen to leave the value as it
        // was.
        CDateTime value(1999, 1, 2, 3, 4, 5, 3600);
        value.SetMilliseconds(250);
        EXPECT_EQ(value.ParseExifString(c.fText), c.fOk);
        if (c.fOk) {
            EXPECT_EQ(value.GetDateTimeString(false, false), "2012-05-06T10:20:30");   // offset unknown now
        } else {
            EXPECT_EQ(value, CDateTime(1999, 1, 2, 3, 4, 5, 3600));
        }
        // Milliseconds are kept whether the text was accepted or not.
        EXPECT_EQ(value.GetMilliseconds(), 250u);
    }
    // Only the pattern is tested, not the range of the numbers, so month 13 and second 62 are
    // stored as given.
    CDateTime unchecked;
    ASSERT_TRUE(unchecked.ParseExifString("2012:13:99 25:61:62"));
    EXPECT_EQ(unchecked.GetMonth(), 13);
    EXPECT_EQ(unchecked.GetSecond(), 62);
}

TEST(DateTime, ComparisonIsInGMTAndEqualityIgnoresMilliseconds)
{
    // In the first row 01:00 at +2 h is 23:00 GMT on the day before, earlier than 23:30. In the
    // fifth, 23:30 at -1 h is 00:30 GMT on the 7th, later than 00:10.
    const struct { CDateTime fA, fB; bool fLater; } cases[] = {
        {CDateTime(2012, 5, 6, 1, 0, 0, 7200), CDateTime(2012, 5, 5, 23, 30, 0, 0), false},
        {CDateTime(2012, 5, 5, 23, 30, 0, 0), CDateTime(2012, 5, 6, 1, 0, 0, 7200), true},
        {CDateTime(2012, 5, 6, 0, 30, 0, -3600), CDateTime(2012, 5, 6, 1, 0, 0, 0), true},
        {CDateTime(2012, 5, 5, 23, 40, 0, 0), CDateTime(2012, 5, 6, 0, 5, 0, 0), false},
        {CDateTime(2012, 5, 6, 23, 30, 0, -3600), CDateTime(2012, 5, 7, 0, 10, 0, kUnknown), true},
        {Sample(0), Sample(kUnknown), false},   // no offset counts as GMT
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fA.GetDateTimeString(true, false) + " vs " + c.fB.GetDateTimeString(true, false));
        EXPECT_EQ(c.fA.IsLaterThan(c.fB), c.fLater);
    }

    CDateTime a = Sample(0), b = Sample(0);
    a.SetMilliseconds(1);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(Sample(0) == Sample(kUnknown));
    EXPECT_EQ(Sample().GetDateNumber(), 20120506);
    // 10 * 3600 + 20 * 60 + 30 = 37230.
    EXPECT_EQ(Sample().GetSecondsOfDay(), 37230);
}

TEST(DateTime, StreamFormIsNineBytesInTheStreamsByteOrder)
{
    // 2012 is 07 DC in hexadecimal. The year is the only field wider than a byte here, so only its
    // two bytes change places; 0A 14 1E are 10, 20 and 30.
    const struct { bool fBigEndian; const char* fBytes; } cases[] = {
        {true, "01 07 DC 05 06 0A 14 1E 00"},
        {false, "01 DC 07 05 06 0A 14 1E 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBytes);
        // Longer than the record, so the stream position tells how much was written.
        uint8_t bytes[16] = {};
        CStreamDirectMemory stream(bytes, sizeof bytes);
        stream.SetByteOrder(c.fBigEndian);
        CDateTime written = Sample(3600);
        written.SetMilliseconds(5);
        written.WriteTo(stream);
        EXPECT_EQ(ToHex(bytes, stream.GetPosition()), c.fBytes);
        EXPECT_EQ(written.GetStreamSize(false), 9u);

        stream.SetPosition(0);
        CDateTime read;
        // A value other than the 5 that was set before writing, so it shows whether reading
        // touches the milliseconds.
        read.SetMilliseconds(42);
        ASSERT_TRUE(read.ReadFrom(stream));
        EXPECT_EQ(stream.GetPosition(), 9u);
        EXPECT_EQ(read, Sample(kUnknown));      // the offset is not stored
        EXPECT_EQ(read.GetMilliseconds(), 42u); // nor are milliseconds
    }
}

// Records holding a date-time frame it, but one read without its frame must still leave the
// stream at the next field; an eight-byte record from an older writer is still read within its
// frame, also when it ends the stream.
TEST(DateTime, ReadingStaysInStepWithAndWithoutFrames)
{
    // A frame is a four-byte length before the record. The eight-byte record lacks the final 00;
    // without a frame it appears only at the end of the stream, where no following field could be
    // taken for its ninth byte.
    const struct { const char* fWhat; const char* fBytes; bool fFramed; bool fTrailer; } cases[] = {
        {"unframed, then a field", "01 07 DC 05 06 0A 14 1E 00 7F", false, true},
        {"framed nine bytes, then a field", "00 00 00 09 01 07 DC 05 06 0A 14 1E 00 7F", true, true},
        {"framed eight bytes, then a field", "00 00 00 08 01 07 DC 05 06 0A 14 1E 7F", true, true},
        {"framed eight bytes at the end", "00 00 00 08 01 07 DC 05 06 0A 14 1E", true, false},
        {"unframed eight bytes at the end", "01 07 DC 05 06 0A 14 1E", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<uint8_t> bytes = Hex(c.fBytes);
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        stream.SetByteOrder(true);
        // Empties the log, so that the check at the end sees only what this case wrote.
        TakeLogEntries();
        CDateTime read;
        ASSERT_TRUE(c.fFramed ? read.ReadFromWithLength(stream) : read.ReadFrom(stream));
        EXPECT_EQ(read, Sample(kUnknown));
        if (c.fTrailer) {
            EXPECT_EQ(stream.ReadUInt8(), 0x7F);
        }
        // The record and its trailer must use up the bytes exactly.
        EXPECT_EQ(stream.GetPosition(), bytes.size());
        EXPECT_TRUE(TakeLogEntries().empty());  // nothing read past the end
    }
}

TEST(DateTime, KeyedFormHasNoVersionAndDefaultsMissingKeys)
{
    CMemoryKeyCoder coder;
    Sample(-3600).Encode(coder);
    EXPECT_EQ(coder.GetKeys(), (std::vector<std::string>{"Day", "GMT", "Hour", "Minute", "Month", "Second", "Year"}));
    EXPECT_EQ(coder.GetInt("Year"), 2012);
    EXPECT_EQ(coder.GetInt("GMT"), -3600);
    CDateTime decoded;
    decoded.Decode(coder);
    EXPECT_EQ(decoded, Sample(-3600));

    CMemoryKeyCoder unknown;
    CDateTime().Encode(unknown);
    // An unknown offset is written out under its key, not left out.
    EXPECT_EQ(unknown.GetInt("GMT"), kUnknown);

    CMemoryKeyCoder partial;
    partial.PutInt("Year", 2020);
    partial.PutInt("Day", 3);
    // Starts with every field set, to show that missing keys reset theirs: the month and the time
    // become 0 and the offset unknown, with nothing kept from before.
    CDateTime value = Sample(7200);
    value.Decode(partial);
    EXPECT_EQ(value, CDateTime(2020, 0, 3, 0, 0, 0, kUnknown));
}
