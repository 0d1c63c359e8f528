#include "HexBytes.h"
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "UStream.h"
#include "UStreamable.h"

#include <gtest/gtest.h>

namespace {
// A record that adds nothing to the base.
class CPlainRecord : public CStreamable {};

// A record whose reader consumes a chosen number of bytes, whatever the frame says.
class CGreedyRecord : public CStreamable {
public:
    explicit CGreedyRecord(int consume) : fConsume(consume) {}
    bool ReadFrom(CStream& stream) override
    {
        CStreamable::ReadFrom(stream);
        for (int i = 1; i < fConsume; ++i)
            stream.ReadUInt8();
        return true;
    }
    int fConsume;
};

// A versioned record with fields, as subclasses write them: base first, then fields in order.
class CPairRecord : public CStreamable {
public:
    int8_t GetVersion() const override { return 2; }
    void WriteTo(CStream& stream) const override
    {
        CStreamable::WriteTo(stream);
        stream.WriteInt16(fA);
        stream.WriteDouble(fB);
    }
    bool ReadFrom(CStream& stream) override
    {
        CStreamable::ReadFrom(stream);
        fA = stream.ReadInt16();
        if (GetStreamedVersion() >= 2)
            fB = stream.ReadDouble();
        return true;
    }
    int16_t Encode(CKeyCoder& coder) const override
    {
        CStreamable::Encode(coder);
        coder.PutInt("A", fA);
        coder.PutDouble("B", fB);
        return 0;
    }
    int16_t Decode(CKeyCoder& coder) override
    {
        CStreamable::Decode(coder);
        fA = int16_t(coder.GetInt("A"));
        fB = coder.GetDouble("B");
        return 0;
    }
    int16_t fA = 0;
    double fB = 0;
};

class CCountedRecord : public CStreamable {
public:
    explicit CCountedRecord(int* deletions) : fDeletions(deletions) {}
    ~CCountedRecord() override { ++*fDeletions; }
    int* fDeletions;
};
}   // namespace

TEST(Streamable, PlainRecordIsItsVersionByteAndFramesInTheStreamsOrder)
{
    const CPlainRecord record;
    EXPECT_EQ(record.GetStreamSize(false), 1u);
    EXPECT_EQ(record.GetStreamSize(true), 5u);
    const struct { bool fBigEndian; const char* fFramed; } cases[] = {
        {true, "00 00 00 01 01"},
        {false, "01 00 00 00 01"},
    };
    for (const auto& c : cases) {
        CStreamDirectMemory stream(nullptr, 16);
        stream.SetByteOrder(c.fBigEndian);
        record.WriteToWithLength(stream);
        EXPECT_EQ(ToHex(stream.GetBlock(), stream.GetPosition()), c.fFramed);
    }
}

TEST(Streamable, FramedReaderEndsAtTheFrameWhateverItConsumed)
{
    for (int consume : {12, 30}) {
        SCOPED_TRACE(consume);
        std::vector<uint8_t> bytes = Hex("00 00 00 14");   // a frame of 20 bytes
        bytes.resize(4 + 20 + 16, 0x01);
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        stream.SetByteOrder(true);
        CGreedyRecord record(consume);
        EXPECT_TRUE(record.ReadFromWithLength(stream));
        EXPECT_EQ(stream.GetPosition(), 24u);
    }
}

TEST(Streamable, FrameLongerThanTheStreamIsRefused)
{
    // A damaged length must not move the stream to an arbitrary place (or grow a file).
    std::vector<uint8_t> bytes = Hex("FF FF FF F0 01 02 03");
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(true);
    TakeLogEntries();
    CPlainRecord record;
    EXPECT_FALSE(record.ReadFromWithLength(stream));
    EXPECT_EQ(stream.GetPosition(), 4u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CStreamable::ReadFromWithLength"));
}

TEST(Streamable, NewerRecordInsideAFrameIsReadByAnOlderReader)
{
    // A version-2 writer appends a double; a reader stops at the fields it knows and the frame
    // takes it past the rest, to the next record.
    CPairRecord written;
    written.fA = -3;
    written.fB = 0.5;
    CStreamDirectMemory stream(nullptr, 64);
    written.WriteToWithLength(stream);
    stream.WriteInt32(0x11223344);
    stream.SetPosition(0);
    CGreedyRecord older(3);   // version byte and the 16-bit field only
    EXPECT_TRUE(older.ReadFromWithLength(stream));
    EXPECT_EQ(older.GetStreamedVersion(), 2);
    EXPECT_EQ(stream.ReadInt32(), 0x11223344);

    stream.SetPosition(0);
    CPairRecord read;
    EXPECT_TRUE(read.ReadFromWithLength(stream));
    EXPECT_EQ(read.fA, -3);
    EXPECT_EQ(read.fB, 0.5);
}

TEST(Streamable, KeyedFormStartsWithTheVersionAndMissingVersionDecodesAsZero)
{
    CPairRecord record;
    record.fA = 9;
    CMemoryKeyCoder coder;
    EXPECT_EQ(record.Encode(coder), 0);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 2);
    CPairRecord back;
    EXPECT_EQ(back.Decode(coder), 0);
    EXPECT_EQ(back.GetStreamedVersion(), 2);
    EXPECT_EQ(back.fA, 9);

    CMemoryKeyCoder empty;
    EXPECT_EQ(back.Decode(empty), 0);
    EXPECT_EQ(back.GetStreamedVersion(), 0);
}

TEST(StreamedList, IndexesClampAsEachOperationSays)
{
    int deletions = 0;
    CStreamedList list;
    EXPECT_EQ(list.GetAt(0), nullptr);
    CStreamable* a = new CCountedRecord(&deletions);
    CStreamable* b = new CCountedRecord(&deletions);
    CStreamable* c = new CCountedRecord(&deletions);
    list.InsertAt(b, 0);
    list.InsertAt(c, 99);   // appends
    list.InsertAt(a, -4);   // front
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetAt(-1), a);
    EXPECT_EQ(list.GetAt(1), b);
    EXPECT_EQ(list.GetAt(5), c);
    list.RemoveAt(3);       // past the end: nothing
    EXPECT_EQ(list.Count(), 3);
    list.RemoveAt(1);       // unlinks without deleting
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(deletions, 0);
    delete b;
    list.InsertAt(nullptr, 1);
    list.Clear();           // deletes every record, also those after an empty entry
    EXPECT_EQ(deletions, 3);
    EXPECT_EQ(list.Count(), 0);
}
