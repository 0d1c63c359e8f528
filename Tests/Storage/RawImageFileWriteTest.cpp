// Writing a raw document through its directory tree: the thumbnail in both layouts and a camera
// capture's turned one, the source record, the source-file block, failures reported, and the
// stored settings kept when they failed to read.
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "URotateByOrientation.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
std::vector<uint8_t> VxfBytes(bool bigEndian, std::vector<sEntry> extra = {})
{
    extra.push_back(Ascii(kMake, "Quellmarin"));
    return MakeRgb(bigEndian, 4, 3, 8, 3, std::move(extra)).Bytes();
}

sEntry ByteEntry(uint16_t tag, const std::vector<uint8_t>& bytes)
{
    return Entry(tag, eTiffByte, std::vector<uint32_t>(bytes.begin(), bytes.end()));
}

void Put16(std::vector<uint8_t>& bytes, uint16_t value, bool big)
{
    bytes.push_back(uint8_t(big ? value >> 8 : value));
    bytes.push_back(uint8_t(big ? value : value >> 8));
}

// A thumbnail tag: head, `extra` bytes of filler, then w x h pixels of value `first`, first + 1, ...
std::vector<uint8_t> Thumbnail(bool big, uint16_t version, uint16_t w, uint16_t h, uint8_t first, uint32_t extra)
{
    std::vector<uint8_t> bytes;
    Put16(bytes, version, big);
    Put16(bytes, w, big);
    Put16(bytes, h, big);
    bytes.insert(bytes.end(), extra, 0xEE);
    for (uint32_t i = 0; i < uint32_t(w) * h * 3; ++i)
        bytes.push_back(uint8_t(first + i));
    return bytes;
}

std::vector<uint8_t> Pixels(const std::vector<uint8_t>& thumbnail, uint32_t skip)
{
    return std::vector<uint8_t>(thumbnail.begin() + 6 + skip, thumbnail.end());
}
}   // namespace

std::vector<uint8_t> GeneratedCaptureForWriting(bool bigEndian);

TEST(RawImageFileWrite, AThumbnailWrittenReadsBackInBothByteOrders)
{
    CInstalledDebugManager<> manager;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        CFolder folder;
        const std::string path = folder.Write("t.vxf", VxfBytes(big));
        std::vector<uint8_t> pixels(5 * 4 * 3);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 7 + 3);
        {
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            EXPECT_EQ(document.WriteThumbnail(5, 4, pixels.data()), 0);
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(true), 0);
        EXPECT_EQ(document.GetImageFileDirectory()->GetTagValueCount(kTagThumbnailV3), 5u * 4 * 3 + 6);
        int32_t w = 0, h = 0;
        ASSERT_EQ(document.ReadThumbnail(w, h, nullptr), 0);
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 4);
        std::vector<uint8_t> read(pixels.size());
        ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
        EXPECT_EQ(read, pixels);
        EXPECT_EQ(document.GetThumbnailVersion(), 3);
    }
}

TEST(RawImageFileWrite, TheNewerThumbnailWinsAndAnOldOneSkipsItsExtraBytes)
{
    CInstalledDebugManager<> manager;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        const std::vector<uint8_t> newer = Thumbnail(big, 3, 2, 2, 10, 0);
        const std::vector<uint8_t> older = Thumbnail(big, 2, 3, 1, 100, 20);
        const struct {
            std::vector<sEntry> fTags;
            std::vector<uint8_t> fPixels;
            uint16_t fVersion;
        } cases[] = {
            {{ByteEntry(kThumbNail, older), ByteEntry(kTagThumbnailV3, newer)}, Pixels(newer, 0), 3},
            {{ByteEntry(kThumbNail, older)}, Pixels(older, 20), 2},
        };
        for (const auto& c : cases) {
            CFolder folder;
            const std::string path = folder.Write("t.vxf", VxfBytes(big, c.fTags));
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            int32_t w = 0, h = 0;
            std::vector<uint8_t> read(c.fPixels.size());
            ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
            EXPECT_EQ(read, c.fPixels);
            EXPECT_EQ(uint32_t(w * h * 3), c.fPixels.size());
            EXPECT_EQ(document.GetThumbnailVersion(), c.fVersion);
        }
        // A head that claims more pixels than the tag holds is no thumbnail.
        std::vector<uint8_t> cut = newer;
        cut.resize(cut.size() - 3);
        CFolder folder;
        const std::string path = folder.Write("t.vxf", VxfBytes(big, {ByteEntry(kTagThumbnailV3, cut)}));
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> read(12);
        EXPECT_EQ(document.ReadThumbnail(w, h, read.data()), -1);
    }
}

TEST(RawImageFileWrite, EachOrientationTurnsAHandTurnedImage)
{
    // a b c
    // d e f, one byte a pixel here (the pixels are 3 bytes of the letter).
    const std::string expected[9] = {"",       "abcdef", "cbafed", "fedcba", "defabc",
                                     "adbecf", "daebfc", "fcebda", "cfbead"};
    std::vector<uint8_t> source;
    for (const char c : std::string("abcdef"))
        source.insert(source.end(), 3, uint8_t(c));
    for (int32_t code = 1; code <= 8; ++code) {
        std::vector<uint8_t> turned(source.size());
        OrientRGB8Image(3, 2, source.data(), turned.data(), code);
        std::string letters;
        for (size_t i = 0; i < turned.size(); i += 3)
            letters += char(turned[i]);
        EXPECT_EQ(letters, expected[code]) << "orientation " << code;
    }
}

TEST(RawImageFileWrite, ACaptureFilesThumbnailIsItsFirstStripTurned)
{
    CInstalledDebugManager<> manager;
    for (const int32_t code : {1, 3, 6, 8}) {
        SCOPED_TRACE(code);
        CFolder folder;
        const std::vector<sEntry> tags = {Ascii(kMake, "Quellmarin"), Short(kOrientation, {uint32_t(code)}),
                                          Reals(kDNGColorMatrix1, eTiffSRational, {1, 0, 0, 0, 1, 0, 0, 0, 1})};
        const std::string path = folder.Write("C1.KVW", MakeRgb(true, 3, 2, 8, 2, tags).Bytes());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_EQ(document.GetKind(), kRawDocumentCapture);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> read(18);
        ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
        EXPECT_EQ(w, code > 4 ? 2 : 3);
        EXPECT_EQ(h, code > 4 ? 3 : 2);
        std::vector<uint8_t> stored;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    stored.push_back(uint8_t(TestSample(x, y, c, 8)));
        std::vector<uint8_t> turned(18);
        OrientRGB8Image(3, 2, stored.data(), turned.data(), code);
        EXPECT_EQ(read, turned);
    }
    // A first strip shorter than the image (one row of two) gives what it holds and nothing past it.
    CFolder folder;
    const std::vector<sEntry> tags = {Ascii(kMake, "Quellmarin"),
                                      Reals(kDNGColorMatrix1, eTiffSRational, {1, 0, 0, 0, 1, 0, 0, 0, 1})};
    const std::string path = folder.Write("C2.KVW", MakeRgb(false, 3, 2, 8, 1, tags).Bytes());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> read(18, 0x55);
    ASSERT_EQ(document.ReadThumbnail(w, h, read.data()), 0);
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], i < 9 ? TestSample(uint32_t(i / 3), 0, uint32_t(i % 3), 8) : 0u) << i;
}

TEST(RawImageFileWrite, FailuresAreReportedAndOtherKindsKeepTheirFiles)
{
    CInstalledDebugManager<> manager;
    // No file: Write says so.
    CRawImageFile missing(CFileSpec("/nonexistent/folder/a.vxf"), true, 0);
    TakeLogEntries();
    EXPECT_EQ(missing.Write(), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::Write open failed"));

    // A capture file's record is never written into it.
    CFolder folder;
    const std::vector<sEntry> tags = {Ascii(kMake, "Quellmarin"),
                                      Reals(kDNGColorMatrix1, eTiffSRational, {1, 0, 0, 0, 1, 0, 0, 0, 1})};
    const std::vector<uint8_t> bytes = MakeRgb(true, 3, 2, 8, 2, tags).Bytes();
    const std::string path = folder.Write("C1.KVW", bytes);
    CRawImageFile capture(CFileSpec(path.c_str()), true, kRawDocumentCapture);
    CSourceInfo record;
    EXPECT_EQ(capture.WriteSourceInfo(&record), -1);
    EXPECT_EQ(ReadBytes(path), bytes);

    // A file's record is stored and read back.
    const std::string vxf = folder.Write("a.vxf", VxfBytes(false));
    record.SetSourceType(1);
    record.GetCaptureInfo()->fBackSerial = 77;
    record.GetCaptureInfo()->fImageNumber = 5;
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), true, 0);
        EXPECT_EQ(document.WriteSourceInfo(&record), 0);
        EXPECT_EQ(document.GetImageUniqueID(), 77ull << 32 | 5);
    }
    CRawImageFile reread(CFileSpec(vxf.c_str()), false, 0);
    ASSERT_NE(reread.GetSourceInfo(), nullptr);
    EXPECT_EQ(reread.GetSourceInfo()->GetCaptureInfo()->GetBackSerial(), 77);
}

TEST(RawImageFileWrite, TheSourceFileBlockLeavesOutTheCalibrationsPixelTables)
{
    CInstalledDebugManager<> manager;
    const uint32_t n = 100, tables = 600;
    const struct {
        uint16_t fVersion;
        uint32_t fStored;
    } cases[] = {{30, n + tables}, {10, 2000}, {50, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fVersion);
        std::vector<uint8_t> run(2000);
        for (size_t i = 0; i < run.size(); ++i)
            run[i] = uint8_t(i);
        std::memcpy(run.data() + n, "GAIN", 4);
        run[n + 32] = uint8_t(c.fVersion);
        run[n + 33] = 0;
        for (int i = 0; i < 4; ++i)
            run[n + 92 + i] = uint8_t(tables >> (8 * i));
        CFolder folder;
        const std::string path = folder.Write("s.vxf", VxfBytes(true));
        {
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            EXPECT_EQ(document.WriteSourceFileInfo(run.data(), uint32_t(run.size()), n), 0);
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(document.Open(true), 0);
        uint64_t size = 0;
        CStream* stream = document.GetImageFileDirectory()->GetTagStream(kTagSourceFileInfo, &size);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(size, c.fStored);
        std::vector<uint8_t> stored(static_cast<size_t>(size), 0);
        stream->ReadBytes(stored.data(), int32_t(size));
        const uint32_t length = uint32_t(stored[n + 4]) | uint32_t(stored[n + 5]) << 8 | uint32_t(stored[n + 6]) << 16 |
                                uint32_t(stored[n + 7]) << 24;
        EXPECT_EQ(length, c.fVersion == 30 ? tables
                                           : uint32_t(run[n + 4]) | uint32_t(run[n + 5]) << 8 |
                                                 uint32_t(run[n + 6]) << 16 | uint32_t(run[n + 7]) << 24);
        EXPECT_TRUE(std::equal(stored.begin() + n + 8, stored.end(), run.begin() + n + 8));
    }
}

TEST(RawImageFileWrite, SettingsThatFailedToReadKeepTheirStoredBytesThroughWrite)
{
    CInstalledDebugManager<> manager;
    const std::vector<uint8_t> junk = {0, 0, 0, 6, '<', 'p', 'l', 'i', 's', 't'};
    CFolder folder;
    const std::string path = folder.Write("f.vxf", VxfBytes(true, {ByteEntry(kTagSettingsXML, junk)}));
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(document.GetSettingCount(), 1);
        EXPECT_FALSE(document.AreSettingsRead());
        EXPECT_EQ(document.Write(), 0);
    }
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    ASSERT_EQ(document.Open(true), 0);
    uint64_t size = 0;
    CStream* stream = document.GetImageFileDirectory()->GetTagStream(kTagSettingsXML, &size);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(size, junk.size());
    std::vector<uint8_t> stored(junk.size());
    stream->ReadBytes(stored.data(), int32_t(stored.size()));
    EXPECT_EQ(stored, junk);
}

TEST(RawImageFileWrite, TagsAddedToTheFileReachTheHeaderUnlessTheHeaderHadThem)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("d.vxf", GeneratedCaptureForWriting(true));
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CRawTiffHeader* header = document.GetRawHeader();
    ASSERT_NE(header, nullptr);
    header->RefreshTagList();
    ASSERT_EQ(document.Open(false), 0);
    CImageFileDirectory* tree = document.GetImageFileDirectory();
    const uint8_t added[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(tree->SetTag(65000, 8, eTiffByte, added, false), 0);
    // A value whose data would lie past the end of the file.
    ASSERT_TRUE(tree->AddTag(tree, 65001, eTiffByte, 16, tree->GetStream()->GetSize() + 100));
    // A tag the header carried already keeps the header's value.
    ASSERT_EQ(tree->SetStringTag(kSoftware, "changed in the file"), 0);
    ASSERT_TRUE(document.CopyDirectoryIntoHeader());

    const uint8_t* data = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(header->GetByteArray(kIfd0, 65000, data, count));
    EXPECT_EQ(std::vector<uint8_t>(data, data + count), std::vector<uint8_t>(added, added + 8));
    ASSERT_TRUE(header->GetByteArray(kIfd0, 65001, data, count));
    EXPECT_EQ(std::vector<uint8_t>(data, data + count), std::vector<uint8_t>(16, 0));
    char software[64] = {};
    ASSERT_TRUE(header->GetStringTag(kIfd0, kSoftware, software, sizeof software));
    EXPECT_STREQ(software, "QB firmware 3.2");
    document.Close();
}
