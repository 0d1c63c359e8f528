// The source record of a raw document: files without one, the stored record in either byte
// order, the older bare capture record, and the approval level with its card-safe store.
#include "InstalledDebugManager.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UIPTCHandler.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
// A small RGB file with a make entry. The extra entries are taken by value so that the make can be
// appended and the list moved on without touching the caller's.
std::vector<uint8_t> VxfBytes(bool bigEndian, std::vector<sEntry> extra = {})
{
    extra.push_back(Ascii(kMake, "Quellmarin"));
    return MakeRgb(bigEndian, 4, 3, 8, 3, std::move(extra)).Bytes();
}

// Each byte becomes one element of a BYTE entry. TIFF does not swap single bytes, so the payload
// keeps its own byte order whatever the order of the file around it.
sEntry ByteEntry(uint16_t tag, const std::vector<uint8_t>& bytes)
{
    return Entry(tag, eTiffByte, std::vector<uint32_t>(bytes.begin(), bytes.end()));
}

// Returns what the callback writes to a memory stream set to the given byte order. It needs
// gStreamFactory to be set. The end is taken from the stream's position, so the callback has to
// leave it behind the last byte written.
template <class Write>
std::vector<uint8_t> Written(bool bigEndian, Write write)
{
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(0));
    stream->SetByteOrder(bigEndian);
    write(*stream);
    return std::vector<uint8_t>(stream->GetBlock(), stream->GetBlock() + stream->GetPosition());
}

// Big-endian bytes of the oldest capture record layout, with the given shot flags.
std::vector<uint8_t> OldCaptureRecord(uint16_t shotFlags)
{
    // The sequence and width of these writes are the layout, 137 bytes in all. There is no
    // padding: the single byte after the 31 puts the following 32-bit values at odd offsets, from
    // 41 on. The casts to int16_t keep the bit pattern, so shot flags of 0x0900 are stored as 09
    // 00.
    return Written(true, [&](CStream& s) {
        s.WriteInt32(5);
        for (int v : {131, 30, 9, 30})
            s.WriteUInt8(uint8_t(v));
        s.WriteInt16(int16_t(shotFlags));
        s.WriteInt16(25);
        s.WriteInt16(1);
        s.WriteInt16(int16_t(0xAAAA));
        s.WriteInt32(77);
        s.WriteInt16(2);
        s.WriteInt16(1);
        s.WriteInt32(5555);
        s.WriteInt16(6);
        s.WriteInt16(int16_t(0xBBBB));
        s.WriteInt32(0);
        s.WriteInt32(31);
        s.WriteUInt8(6);
        for (int32_t v : {5, 4096, 3000, 8, 8, 8, 8})
            s.WriteInt32(v);
        s.WriteInt16(1);
        s.WriteInt16(0);
        for (int i = 0; i < 3; ++i)
            s.WriteInt32(0);
        for (int i = 0; i < 22; ++i)
            s.WriteUInt8(0);
        s.WriteInt16(0);
        for (float f : {1.0f, 1.1f, 1.0f, 2.0f, 1.0f, 1.5f})
            s.WriteFloat(f);
        s.WriteInt16(0);
        s.WriteInt16(int16_t(0xCCCC));
    });
}

}   // namespace

TEST(RawImageFileSource, AFileWithoutARecordHasNoneEachTimeItIsAsked)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("plain.vxf", VxfBytes(false));
    // Installed after the file is written, so it sees the opens made by the document and not those
    // of the setup.
    CRecordingFactory recording;
    CInstalledFactory installed(&recording);
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    EXPECT_EQ(document.GetSourceInfo(), nullptr);
    const int opens = recording.fOpens;
    EXPECT_EQ(document.GetSourceInfo(), nullptr);
    // The failed search is not remembered: the second call opens the file again. The document
    // keeps no raw header from it either.
    EXPECT_GT(recording.fOpens, opens);
    EXPECT_EQ(document.GetRawHeader(), nullptr);
}

TEST(RawImageFileSource, TheStoredRecordReadsInEitherByteOrderOfItsFrame)
{
    CInstalledDebugManager<> manager;
    CSourceInfo record;
    record.SetSourceType(1);
    record.GetCaptureInfo()->fBackSerial = 0x1234;
    record.GetCaptureInfo()->fImageNumber = 42;
    record.SetDateTime(CDateTime(2025, 3, 4, 5, 6, 7, 0));
    // The record holds the level as it is, without the offset of one that maker-note tag 20 uses,
    // so 3 is read back as 3.
    record.fApproval = 3;
    for (const bool fileBig : {false, true})
        for (const bool frameBig : {false, true}) {
            SCOPED_TRACE(testing::Message() << (fileBig ? "MM" : "II") << " file, " << (frameBig ? "MM" : "II") << " frame");
            // The body is written first because the frame starts with its length, four bytes in
            // the same order as the body. A reader can tell the order by which reading of the
            // length fits the tag: 300 is 00 00 01 2C in MM, and read as II it would be 738263040.
            const std::vector<uint8_t> body = Written(frameBig, [&](CStream& s) { record.WriteTo(s); });
            std::vector<uint8_t> framed = Written(frameBig, [&](CStream& s) { s.WriteInt32(int32_t(body.size())); });
            framed.insert(framed.end(), body.begin(), body.end());
            CFolder folder;
            const std::string path = folder.Write("a.vxf", VxfBytes(fileBig, {ByteEntry(kTagSourceInfo, framed)}));
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            EXPECT_TRUE(document.ReadSourceInfo());
            ASSERT_NE(document.GetSourceInfo(), nullptr);
            ASSERT_NE(document.GetSourceInfo()->GetCaptureInfo(), nullptr);
            EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetBackSerial(), 0x1234);
            // The shift binds tighter than the or, giving the serial in the upper 32 bits and 42
            // in the lower. The ull suffix is needed because a plain int cannot be shifted by 32.
            EXPECT_EQ(document.GetImageUniqueID(), 0x1234ull << 32 | 42);
            EXPECT_EQ(document.GetCaptureDate().GetYear(), 2025);
            EXPECT_EQ(document.GetSourceType(), 1);
            EXPECT_EQ(document.GetApproval(), 3);
        }

    // A frame that fits the tag in neither order is a record that cannot be read.
    CFolder folder;
    // The length bytes 7F 00 00 7F read the same from both ends, so either order gives 0x7F00007F,
    // far more than the four bytes that follow.
    const std::string path =
        folder.Write("bad.vxf", VxfBytes(false, {ByteEntry(kTagSourceInfo, {0x7F, 0, 0, 0x7F, 1, 2, 3, 4})}));
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    EXPECT_FALSE(document.ReadSourceInfo());
}

TEST(RawImageFileSource, AnOlderBareCaptureRecordMakesACameraCapture)
{
    CInstalledDebugManager<> manager;
    // The two values differ in the bit 0x0800 alone, so this bit decides whether the record counts
    // as marked.
    const struct {
        uint16_t fShotFlags;
        bool fOriginal;
    } cases[] = {{0x0900, true}, {0x0100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fShotFlags);
        CFolder folder;
        const std::string path =
            folder.Write("old.vxf", VxfBytes(true, {ByteEntry(kRawDataHeader, OldCaptureRecord(c.fShotFlags))}));
        // The file has no tag 46279, so the record has to be made from the bare one under
        // kRawDataHeader. Its source type 1 is supplied on the way.
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        CSourceInfo* record = document.GetSourceInfo();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetSourceType(), 1);
        ASSERT_NE(record->GetCaptureInfo(), nullptr);
        EXPECT_EQ(record->GetCaptureInfo()->GetShotFlags(), c.fShotFlags);
        EXPECT_EQ(record->IsMarked(), c.fOriginal);
    }
}

TEST(RawImageFileSource, ApprovalOfACaptureWithoutOneFollowsTheFirstLetterOfItsName)
{
    // Just a capital A or C moves the level away from 1. An empty name and the lower-case c get 1
    // as well, so the comparison is case-sensitive and must cope with a name of no letters.
    const struct {
        const char* fName;
        int32_t fLevel;
    } cases[] = {{"A0001.KVW", 0}, {"B0001.KVW", 1}, {"C0001.KVW", 2}, {"X0001.KVW", 1}, {"", 1}, {"c0001.KVW", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CRawImageFile::ApprovalFromFileName(c.fName), c.fLevel) << c.fName;
}

TEST(RawImageFileSource, RatingIsTheFirstDigitOfTheXmpRatingAndIsStoredInTheFile)
{
    CInstalledDebugManager<> manager;
    // Characters before the first digit are skipped, so "-1" reads as 1 and "x4" as 4. A digit
    // above 5 is not clamped when read: "7" gives 0.
    const struct {
        const char* fText;
        int32_t fRating;
    } reads[] = {{"-1", 1}, {"7", 0}, {"", 0}, {"x4", 4}, {"5", 5}, {"none", 0}};
    CRawImageFile memory(CFileSpec("/nonexistent/a.vxf"), true, 0);
    for (const auto& r : reads) {
        CXMPData data;
        data.SetProperty(kXMPRating, r.fText);
        memory.SetXMPData(data);
        EXPECT_EQ(memory.GetRating(), r.fRating) << r.fText;
    }
    // A document made from a name, a number and a date has no XMP data at all and still answers 0.
    EXPECT_EQ(CRawImageFile(CFileSpec("/x/y.vxf"), 1, CDateTime(2025, 1, 1, 0, 0, 0, 0)).GetRating(), 0);

    CFolder folder;
    const std::string path = folder.Write("rated.vxf", VxfBytes(true));
    // Setting, unlike reading, does clamp: 9 is stored as "5". Zero and below store an empty text,
    // not "0". The cases share one file and run in order, so -2 also shows that the earlier "3" is
    // cleared.
    const struct {
        int32_t fSet;
        const char* fText;
        int32_t fRating;
    } writes[] = {{9, "5", 5}, {3, "3", 3}, {-2, "", 0}, {0, "", 0}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.fSet);
        {
            // The inner scope ends this document before the file is opened again, so the checks
            // below rely on what reached the disk.
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            document.SetRating(w.fSet);
        }
        CRawImageFile reopened(CFileSpec(path.c_str()), false, 0);
        ASSERT_NE(reopened.GetXMPData(), nullptr);
        EXPECT_EQ(reopened.GetXMPData()->GetProperty(kXMPRating), w.fText);
        EXPECT_EQ(reopened.GetRating(), w.fRating);
    }
}

TEST(RawImageFileSource, XmpDataMergesAndMirrorsIntoIptc)
{
    CRawImageFile document(CFileSpec("/nonexistent/a.vxf"), true, 0);
    CXMPData first;
    first.SetProperty(kXMPCreator, "Ana");
    first.SetProperty(kXMPDateCreated, "2025-03-04T05:06:07");
    first.SetPropertyArray(kXMPSubject, std::vector<std::string>{"sea", "boat"});
    document.SetXMPData(first);
    // Holds the rights and nothing else, so a creator that is still there afterwards can only come
    // from the first set.
    CXMPData second;
    second.SetProperty(kXMPRights, "(c) Ana");
    document.SetXMPData(second);
    EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPCreator), "Ana");   // merged, not replaced
    const CIPTCHandler& iptc = document.GetIPTCHandler();
    EXPECT_EQ(iptc.GetTag(80, 0).GetValue(), "Ana");
    EXPECT_EQ(iptc.GetTag(116, 0).GetValue(), "(c) Ana");
    EXPECT_EQ(iptc.GetTag(55, 0).GetValue(), "20250304");
    EXPECT_EQ(iptc.GetTag(56, 0).GetValue(), "050607");
    // Keywords repeat the same dataset, one per subject and in the order of the array. Asking one
    // past the last gives an empty value, not an error.
    EXPECT_EQ(iptc.GetTag(25, 0).GetValue(), "sea");
    EXPECT_EQ(iptc.GetTag(25, 1).GetValue(), "boat");
    EXPECT_EQ(iptc.GetTag(25, 2).GetValue(), "");
}
