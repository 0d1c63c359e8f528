// The first-generation driver's bulk reads against a simulated back on the virtual clock: the
// command blocks as the back sees them, block reads, image headers and their previews, picture
// data read synchronously and asynchronously, calibration read and upload, the log, the flush
// and the diagnostic; and damaged headers and calibration blocks from a seeded mutation run.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UProgress.h"
#include "UQuellmarinHW.h"
#include "USimCdbLog.h"
#include "USimPagesStatus.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {


class CDataDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    using CQuellmarinHW::fCaptureRecord;
    using CQuellmarinHW::fDataSource;
    using CQuellmarinHW::fLastRemotePoll;
    using CQuellmarinHW::fRemotePolling;
    using CQuellmarinHW::fStorage;

    // A slot table entry at `position` with an unknown exposure time.
    void PutEntry(int32_t position, int32_t slot, uint32_t id, uint32_t bytes = 0)
    {
        sSlotRecord record;
        record.fState = 2;
        record.fTotalSize = bytes;
        record.fCurrentSize = bytes;
        record.fImageId = id;
        record.fFinished = true;
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        InsertSlotEntry(position, slot, record);
        fSlots.fEntries[position].fExposureTime = 0;
        fSlots.fNewestId = std::max(fSlots.fNewestId, int32_t(id));
    }
    int32_t MaxBlockSize() override { return fBlock != 0 ? fBlock : CQuellmarinHW::MaxBlockSize(); }
    int32_t fBlock = 0;

    void Attach(int32_t deviceType, uint32_t revision)
    {
        fConnectionMode = 1;
        fDeviceType = deviceType;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = 8;
    }
};

struct sDataScene {
    explicit sDataScene(int32_t deviceType = 1, uint32_t revision = 200)
    {
        fDriver = InstallDriver<CDataDriver>(fCamera, fHw);
        fDriver->Attach(deviceType, revision);
        Back().SetFirmwareRevision(uint16_t(revision));
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    CSimReads& Reads() { return fSim.Back().Reads(); }
    // The command blocks the back received, in hex, from the log line's third field.
    std::vector<std::string> Cdbs(const char* prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : fSim.Log().Lines()) {
            char kind = 0;
            char cdb[64] = {};
            unsigned long long ms = 0;
            if (sscanf(line.c_str(), "%llu %c %63s", &ms, &kind, cdb) == 3 && strncmp(cdb, prefix, strlen(prefix)) == 0)
                found.emplace_back(cdb);
        }
        return found;
    }
    // A picture of `bytes` bytes in slot `slot`, current on the back and entry 0 of the table.
    std::vector<uint8_t> PutPicture(uint32_t slot, uint32_t bytes, uint32_t id = 7)
    {
        std::vector<uint8_t> picture(bytes);
        for (uint32_t i = 0; i < bytes; ++i)
            picture[i] = uint8_t(i * 31 + (i >> 9));
        Reads().SetPicture(slot, picture);
        std::vector<sSimSlot> slots(slot + 1, sSimSlot{0, 0, 0, 0, 0, 0});
        slots[slot] = sSimSlot{2, bytes, bytes, id, 0, CSimSlots::kFinishedFlag};
        Back().Slots().SetSlots(slots);
        fDriver->PutEntry(0, int32_t(slot), id, bytes);
        EXPECT_EQ(fDriver->SendSlotCommand(true, int32_t(slot)), 0);
        fDriver->fCaptureRecord.fDataLength = bytes;
        fDriver->fDataSource = 1;
        return picture;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CDataDriver* fDriver = nullptr;
};

std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed)
{
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i)
        data[i] = uint8_t(seed + i * 7 + (i >> 8));
    return data;
}

// A calibration block: the magic, the version at 32, the words at 4, 92 and 228.
std::vector<uint8_t> CalibrationBlock(uint32_t bytes, const char* magic, uint8_t version, uint32_t total,
                                      uint32_t a = 0, uint32_t b = 0)
{
    std::vector<uint8_t> block = Pattern(bytes, 3);
    memcpy(block.data(), magic, 4);
    auto put = [&](uint32_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            block[at + i] = uint8_t(value >> (8 * i));
    };
    put(4, total);
    block[32] = version;
    block[33] = 0;
    put(92, a);
    put(228, b);
    return block;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Command blocks as the back receives them; nobody turns them into the standard layouts.

TEST(QuellmarinHWData, GoldenCommandBlocks)
{
    {
        sDataScene scene(1, 200);
        scene.PutPicture(3, 0x40000);
        scene.fDriver->SetReadOffset(0x35600);
        std::vector<uint8_t> buffer(8192);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(9, buffer.data(), 8192, 0, 0x35600), 0);
        EXPECT_EQ(scene.Cdbs("2800090356").back(), "28000903560000200000");
        EXPECT_EQ(scene.fDriver->SendDiagnostic(3), 0);
        EXPECT_EQ(scene.fDriver->SendDiagnostic(2), -8);
        EXPECT_EQ(scene.Cdbs("1D").size(), 1u);
        EXPECT_EQ(scene.Cdbs("1D").back(), "1D0005000000");
        EXPECT_EQ(scene.Reads().Diagnostics(), 1u);
    }
    {
        sDataScene scene(1, 132);
        scene.PutPicture(3, 0x40000);
        std::vector<uint8_t> buffer(8192);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(9, buffer.data(), 8192, 0, 0), 0);
        EXPECT_EQ(scene.Cdbs("28000900").back(), "28000900000000200000");
    }
    {
        sDataScene scene(1, 176);
        scene.Reads().SetBlockData(13, Pattern(8192, 1));
        scene.fDriver->SetReadOffset(0x400);
        std::vector<uint8_t> buffer(1024);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(13, buffer.data(), 1000, 0, 0), 0);
        EXPECT_EQ(scene.Cdbs("28100D").back(), "28100D00040000040000");
        EXPECT_EQ(scene.fDriver->GetReadLocation(), 0x800u);
        EXPECT_EQ(memcmp(buffer.data(), Pattern(8192, 1).data() + 0x400, 1000), 0);
    }
}

TEST(QuellmarinHWData, HeaderBlocksCarrySlotMoreFlagAndOffset)
{
    sDataScene scene(1, 200);
    scene.fDriver->fBlock = 4096;
    sSimHeaderSpec spec;
    spec.fLength = 3 * 4096;
    spec.fStripLength = 8000;
    const std::vector<uint8_t> expected = CSimReads::MakeHeader(spec);
    scene.Reads().SetHeader(5, expected);
    scene.fDriver->PutEntry(0, 5, 9);
    std::vector<uint8_t> header(expected.size());
    std::string key = "capturetiming";
    scene.fDebug.fManager.SetKey(key, false, 1);
    TakeLogEntries();
    // A preview header on device type 1 without a linked image: counted as a preview by the
    // Memory2 rule on firmware below 233 (no newer image waits).
    EXPECT_EQ(scene.fDriver->ReadImageHeader(header.data(), uint32_t(header.size()), 0, 'h'), -9);
    const std::vector<std::string> reads = scene.Cdbs("280006");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], "28000600008500100000");
    EXPECT_EQ(reads[1], "28000610008500100000");
    EXPECT_EQ(reads[2], "28000620000500100000");
    EXPECT_EQ(header, expected);
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, " slot: 5(9 PrFh) 12288 bytes prvValid=T stat=-9 (133 4096) (1048709 4096) (2097157 4096)"));
    // The exposure time filled from the header: 1/125 s is 8 ms.
    EXPECT_EQ(scene.fDriver->GetImageTable().fEntries[0].fExposureTime, 8u);

    // Older firmware: one read at the slot number; too long for one block is -4.
    sDataScene old(1, 140);
    old.Reads().SetHeader(5, expected);
    old.fDriver->PutEntry(0, 5, 9);
    EXPECT_EQ(old.fDriver->ReadImageHeader(header.data(), 4096, 0, 'h'), 0);
    EXPECT_EQ(old.Cdbs("280006").back(), "28000600000500100000");
    old.fDriver->fBlock = 2048;
    EXPECT_EQ(old.fDriver->ReadImageHeader(header.data(), 4096, 0, 'h'), -4);
    // A slot of 128 or more is -4 without a command.
    old.fDriver->PutEntry(0, 130, 10);
    EXPECT_EQ(old.fDriver->ReadImageHeader(header.data(), 1024, 0, 'h'), -4);
}

TEST(QuellmarinHWData, PreviewRuleOfTheMemoryPage)
{
    // Firmware 232 counts a preview header as a preview while at most one newer image waits;
    // firmware 233 never does without an exchanged preview.
    for (uint32_t revision : {232u, 233u}) {
        for (uint32_t newer : {1u, 2u}) {
            sDataScene scene(1, revision);
            sSimHeaderSpec spec;
            spec.fLength = 8192;
            scene.Reads().SetHeader(1, CSimReads::MakeHeader(spec));
            std::vector<sSimSlot> slots = {sSimSlot{0, 0, 0, 0, 0, 0}, sSimSlot{2, 8192, 8192, 5, 0, 1}};
            for (uint32_t i = 0; i < newer; ++i)
                slots.push_back(sSimSlot{1, 8192, 100, 6 + i, 0, 0});
            scene.Back().Slots().SetSlots(slots);
            scene.fDriver->PutEntry(0, 1, 5);
            std::vector<uint8_t> header(8192);
            const int32_t status = scene.fDriver->ReadImageHeader(header.data(), 8192, 0, 'h');
            EXPECT_EQ(status, revision < 233 && newer <= 1 ? -9 : 0) << revision << " " << newer;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ReadDataBlock.

TEST(QuellmarinHWData, ReadDataBlockTable)
{
    // Selector 8 rounds up to 512 and sets the read location; the caller's 1000 bytes are filled.
    {
        sDataScene scene(1, 200);
        scene.Reads().SetBlockData(8, Pattern(4096, 5));
        std::vector<uint8_t> buffer(1000 + 16, 0xEE);
        ASSERT_EQ(scene.fDriver->ReadDataBlock(8, buffer.data(), 1000, 0, 0), 0);
        EXPECT_EQ(scene.Cdbs("280008").back(), "28000800000000040000");
        EXPECT_EQ(scene.fDriver->GetReadLocation(), 1024u);
        EXPECT_EQ(memcmp(buffer.data(), Pattern(4096, 5).data(), 1000), 0);
        EXPECT_EQ(buffer[1000], 0xEE);
    }
    // Selector 65: four 1024-byte pieces and one of 904 bytes' data, each after a forced poll.
    {
        sDataScene scene(1, 200);
        scene.Reads().SetBlockData(65, Pattern(8192, 9));
        std::vector<uint8_t> buffer(5000);
        const size_t polls = scene.Cdbs("DF").size();
        ASSERT_EQ(scene.fDriver->ReadDataBlock(65, buffer.data(), 5000, 0, 0x100), 0);
        const std::vector<std::string> reads = scene.Cdbs("280041");
        ASSERT_EQ(reads.size(), 5u);
        EXPECT_EQ(reads[0], "28004100010000040000");
        EXPECT_EQ(reads[3], "280041000D0000040000");
        EXPECT_EQ(reads[4], "28004100110000040000");
        EXPECT_EQ(scene.Cdbs("DF").size() - polls, 5u);
        EXPECT_EQ(memcmp(buffer.data(), Pattern(8192, 9).data() + 0x100, 5000), 0);
    }
    // Selector 7 longer than one block: -2 on device type 1, continuation on device type 4.
    for (int32_t type : {1, 4}) {
        sDataScene scene(type, 200);
        const int32_t block = scene.fDriver->MaxBlockSize();
        const std::vector<uint8_t> file = Pattern(uint32_t(block) + 4096, 2);
        scene.Reads().SetFile(file);
        std::vector<uint8_t> buffer(file.size());
        const int32_t status = scene.fDriver->ReadDataBlock(7, buffer.data(), int32_t(file.size()), 0, 0);
        if (type == 1) {
            EXPECT_EQ(status, -2);
        } else {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(buffer, file);
            char expected[32];
            snprintf(expected, sizeof expected, "281007%06X00100000", uint32_t(block) & 0xFFFFFF);
            EXPECT_EQ(scene.Cdbs("281007").back(), expected);
        }
    }
    // Selector 15: the first block holds a little-endian header whose strip ends early; the rest
    // goes as selector 7 up to the strip's end only.
    {
        sDataScene scene(4, 200);
        const uint32_t block = uint32_t(scene.fDriver->MaxBlockSize());
        sSimHeaderSpec spec;
        spec.fStripLength = 256;
        std::vector<uint8_t> file = CSimReads::MakeHeader(spec);
        file.resize(block + 100000, 0x11);
        // The strip reaches 4096 bytes past the first block.
        const uint32_t stripEnd = block + 4096;
        const uint32_t stripLength = stripEnd - CSimReads::HeaderStripOffset();
        file[8 + 2 + 12 + 8] = uint8_t(stripLength);
        file[8 + 2 + 12 + 9] = uint8_t(stripLength >> 8);
        file[8 + 2 + 12 + 10] = uint8_t(stripLength >> 16);
        scene.Reads().SetFile(file);
        std::vector<uint8_t> buffer(file.size());
        ASSERT_EQ(scene.fDriver->ReadDataBlock(15, buffer.data(), int32_t(file.size()), 0, 0), 0);
        ASSERT_EQ(scene.Cdbs("28000F").size(), 0u);
        const std::vector<std::string> reads = scene.Cdbs("2800070000");
        ASSERT_EQ(reads.size(), 1u);
        ASSERT_EQ(scene.Cdbs("281007").size(), 1u);
        EXPECT_EQ(scene.Cdbs("281007").back().substr(12, 6), "001000");
        EXPECT_EQ(memcmp(buffer.data(), file.data(), stripEnd), 0);
    }
    // An asynchronous first block returns the flags byte and leaves a pending command.
    {
        sDataScene scene(1, 200);
        scene.PutPicture(2, 65536);
        std::vector<uint8_t> buffer(8192);
        EXPECT_EQ(scene.fDriver->ReadDataBlock(9, buffer.data(), 8192, 1, 0), 1);
        for (int i = 0; i < 100 && scene.fDriver->PollAsyncCommand(); ++i)
            scene.fSim.Clock().Advance(10);
        EXPECT_FALSE(scene.fDriver->PollAsyncCommand());
        EXPECT_EQ(memcmp(buffer.data(), scene.Reads().Picture(2).data(), 8192), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Image headers.

TEST(QuellmarinHWData, HeaderWalkInBothByteOrders)
{
    for (bool little : {true, false}) {
        sSimHeaderSpec spec;
        spec.fLittleEndian = little;
        spec.fImageId = 0x1A2B;
        spec.fLinkedId = 0x1A2C;
        spec.fExposureNumerator = 1;
        spec.fExposureDenominator = 250;
        const std::vector<uint8_t> header = CSimReads::MakeHeader(spec);
        int32_t id = 0, linked = 0;
        uint32_t offset = 0, length = 0, position = 0;
        double exposure = 0;
        ASSERT_TRUE(CQuellmarinHW::ParseImageHeader(header.data(), uint32_t(header.size()), &id, &offset, &length,
                                                    &position, &linked, &exposure));
        EXPECT_EQ(id, 0x1A2B);
        EXPECT_EQ(offset, CSimReads::HeaderStripOffset());
        EXPECT_EQ(length, 256u);
        EXPECT_EQ(linked, 0x1A2C);
        EXPECT_GT(position, 0u);
        EXPECT_DOUBLE_EQ(exposure, 0.004);

        // The id stops at the first character that is not a hex digit.
        std::vector<uint8_t> text = header;
        text[100 + 4] = 'x';
        ASSERT_TRUE(CQuellmarinHW::ParseImageHeader(text.data(), uint32_t(text.size()), &id, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr));
        EXPECT_EQ(id, 0);   // "00001A2B" cut after "0000"

        // A maker note that does not fit: the walk fails when the tag-43 position is asked for.
        const uint32_t cut = 115;
        EXPECT_FALSE(CQuellmarinHW::ParseImageHeader(header.data(), cut, nullptr, nullptr, nullptr, &position, nullptr,
                                                     nullptr));
        EXPECT_TRUE(CQuellmarinHW::ParseImageHeader(header.data(), cut, nullptr, &offset, nullptr, nullptr, nullptr,
                                                    nullptr));
        EXPECT_EQ(offset, CSimReads::HeaderStripOffset());
    }
}

TEST(QuellmarinHWData, IndependentReaderAgreesWithTheHeaders)
{
    if (system("which tiffdump > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tiffdump is not installed";
    }
    for (bool little : {true, false}) {
        sSimHeaderSpec spec;
        spec.fLittleEndian = little;
        spec.fImageId = 0xBEEF;
        spec.fLinkedId = 0xBEF0;
        const std::vector<uint8_t> header = CSimReads::MakeHeader(spec);
        const std::string path = testing::TempDir() + (little ? "header_ii.tif" : "header_mm.tif");
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(header.data(), 1, header.size(), file);
        fclose(file);
        const std::string command = "tiffdump " + path + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char line[512];
        while (fgets(line, sizeof line, pipe))
            out += line;
        pclose(pipe);
        EXPECT_NE(out.find("StripOffsets (273) LONG (4) 1<128>"), std::string::npos) << out;
        EXPECT_NE(out.find("StripByteCounts (279) LONG (4) 1<256>"), std::string::npos) << out;
        EXPECT_NE(out.find("34665 (0x8769) LONG (4) 1<50>"), std::string::npos) << out;
        if (system("which exiftool > /dev/null 2>&1") != 0) {
            printf("exiftool is not installed: the EXIF directory is not checked independently\n");
            continue;
        }
        const std::string exif = "exiftool -a -G1 " + path + " 2>&1";
        pipe = popen(exif.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        out.clear();
        while (fgets(line, sizeof line, pipe))
            out += line;
        pclose(pipe);
        EXPECT_NE(out.find("Exposure Time                   : 1/125"), std::string::npos) << out;
        EXPECT_NE(out.find("Image Unique ID                 : 0000BEEF"), std::string::npos) << out;
    }
}

TEST(QuellmarinHWData, CachedPreviewGoesIntoTheLinkedHeader)
{
    sDataScene scene(1, 200);
    // The first image (id 10, linked 11) leaves its strip for the second.
    sSimHeaderSpec first;
    first.fImageId = 10;
    first.fLinkedId = 11;
    first.fStripSeed = 40;
    std::vector<uint8_t> a = CSimReads::MakeHeader(first);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(a.data(), uint32_t(a.size())), 0);
    sSimHeaderSpec second;
    second.fLittleEndian = false;
    second.fImageId = 11;
    second.fLinkedId = 10;
    second.fStripSeed = 90;
    std::vector<uint8_t> b = CSimReads::MakeHeader(second);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(b.data(), uint32_t(b.size())), 1);
    const uint32_t strip = CSimReads::HeaderStripOffset();
    EXPECT_EQ(memcmp(b.data() + strip, a.data() + strip, 256), 0);
    int32_t linked = 0;
    uint32_t position = 0;
    ASSERT_TRUE(CQuellmarinHW::ParseImageHeader(b.data(), uint32_t(b.size()), nullptr, nullptr, nullptr, &position,
                                                &linked, nullptr));
    EXPECT_EQ(linked, 11);
    EXPECT_EQ(b[position], 0);
    EXPECT_EQ(b[position + 3], 11);   // big-endian, as the header
    // The cache is used up.
    std::vector<uint8_t> again = CSimReads::MakeHeader(second);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(again.data(), uint32_t(again.size())), 0);

    // A cached strip longer than the new one is dropped, not copied over the header's end.
    sSimHeaderSpec big = first;
    big.fStripLength = 1024;
    big.fLength = 4096;
    std::vector<uint8_t> c = CSimReads::MakeHeader(big);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(c.data(), uint32_t(c.size())), 0);
    sSimHeaderSpec small = second;
    small.fStripLength = 100;
    small.fLength = CSimReads::HeaderStripOffset() + 100;
    std::vector<uint8_t> d = CSimReads::MakeHeader(small);
    const std::vector<uint8_t> before = d;
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(d.data(), uint32_t(d.size())), 0);
    EXPECT_EQ(d, before);
    // A damaged header is -1.
    std::vector<uint8_t> bad = CSimReads::MakeHeader(first);
    bad[4] = 0xF0;
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(bad.data(), uint32_t(bad.size())), -1);
}

TEST(QuellmarinHWData, TrimTiffLengthWalksOnlyAnEntryTableInsideTheRead)
{
    sSimHeaderSpec spec;
    spec.fStripLength = 512;
    const std::vector<uint8_t> header = CSimReads::MakeHeader(spec);
    uint32_t total = 100000;
    EXPECT_TRUE(CQuellmarinHW::TrimTiffLength(header.data(), 4096, &total));
    EXPECT_EQ(total, 4096u);   // the strip ends inside the bytes read
    total = 100000;
    EXPECT_TRUE(CQuellmarinHW::TrimTiffLength(header.data(), 200, &total));
    EXPECT_EQ(total, CSimReads::HeaderStripOffset() + 512);
    // An entry table that passes the bytes read is not walked.
    total = 100000;
    EXPECT_FALSE(CQuellmarinHW::TrimTiffLength(header.data(), 30, &total));
    EXPECT_EQ(total, 100000u);
    std::vector<uint8_t> many = header;
    many[8] = 0xFF;
    many[9] = 0xFF;
    EXPECT_FALSE(CQuellmarinHW::TrimTiffLength(many.data(), uint32_t(many.size()), &total));
    // Big-endian headers are left alone.
    spec.fLittleEndian = false;
    const std::vector<uint8_t> mm = CSimReads::MakeHeader(spec);
    EXPECT_FALSE(CQuellmarinHW::TrimTiffLength(mm.data(), 4096, &total));
}

// ---------------------------------------------------------------------------------------------
// Picture data.

TEST(QuellmarinHWData, PictureReadLastBlockAndRelease)
{
    sDataScene scene(1, 200);
    scene.PutPicture(1, 10000);
    scene.fDriver->SetReadOffset(8192);
    std::vector<uint8_t> buffer(8192);
    int32_t length = 8192;
    bool last = false;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), 0);
    EXPECT_EQ(length, 2048);
    EXPECT_TRUE(last);
    EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    EXPECT_EQ(memcmp(buffer.data(), scene.Reads().Picture(1).data() + 8192, 1808), 0);
}

TEST(QuellmarinHWData, WholePictureSyncAndAsyncIsByteExact)
{
    for (bool async : {false, true}) {
        sDataScene scene(1, 200);
        const uint32_t size = 3 * 1024 * 1024 + 1234;
        const std::vector<uint8_t> picture = scene.PutPicture(2, size);
        const int32_t block = scene.fDriver->MaxBlockSize();
        std::vector<uint8_t> received;
        std::vector<uint8_t> buffer(size_t(block) + 512);
        bool last = false;
        bool first = true;
        const uint32_t start = DriverTicks();
        int32_t pendingLength = 0;
        uint32_t asyncMs = 0;
        for (int round = 0; round < 100 && !last; ++round) {
            int32_t length = block;
            const uint32_t started = DriverTicks();
            const int32_t status = scene.fDriver->ReadData(buffer.data(), &length, first, &last, async, false);
            first = false;
            if (pendingLength > 0) {
                received.insert(received.end(), buffer.begin(), buffer.begin() + pendingLength);
                pendingLength = 0;
            }
            ASSERT_GE(status, 0) << round << " " << async;
            if (status == 1) {
                while (scene.fDriver->PollAsyncCommand())
                    scene.fSim.Clock().Advance(1);
                asyncMs += DriverTicks() - started;
                // The data of the pending block is in the buffer now.
                received.insert(received.end(), buffer.begin(), buffer.begin() + length);
            } else if (length > 0) {
                received.insert(received.end(), buffer.begin(), buffer.begin() + length);
            }
        }
        EXPECT_TRUE(last);
        ASSERT_GE(received.size(), size);
        received.resize(size);
        EXPECT_EQ(received, picture) << async;
        // Each selector-9 block as the back's log saw it: its CRC-32 is that of the picture's
        // bytes at the block's address (zeros past the end).
        int32_t blocks = 0;
        for (const std::string& line : scene.fSim.Log().Lines()) {
            unsigned long long ms = 0;
            char kind = 0, direction = 0;
            char cdb[64] = {}, sense[16] = {};
            unsigned length = 0, status = 0, residual = 0, crc = 0;
            if (sscanf(line.c_str(), "%llu %c %63s %c %u %u %15s %u %x", &ms, &kind, cdb, &direction, &length, &status,
                       sense, &residual, &crc) != 9 ||
                strncmp(cdb, "280009", 6) != 0 || length == 0)
                continue;
            const uint32_t address = uint32_t(strtoul(std::string(cdb + 6, 6).c_str(), nullptr, 16));
            std::vector<uint8_t> expected(length, 0);
            if (address < size)
                memcpy(expected.data(), picture.data() + address, std::min<size_t>(length, size - address));
            EXPECT_EQ(crc, SimCrc32(expected.data(), expected.size())) << line;
            ++blocks;
        }
        EXPECT_GT(blocks, 1);
        EXPECT_GT(scene.fDriver->GetTransferRate(), 0.0);
        // Asynchronously the rate is the bytes over the virtual time from each block's start to its
        // completion. Seen from here each block also holds the servicing steps after the
        // completion (a few ms of some 60), so the figures agree only roughly.
        if (async) {
            ASSERT_GT(asyncMs, 0u);
            const double expected = double(scene.fDriver->GetReadLocation()) * 1000.0 / asyncMs;
            EXPECT_NEAR(scene.fDriver->GetTransferRate(), expected, expected * 0.15);
        }
        (void)start;
    }
}

TEST(QuellmarinHWData, ReadErrorsReachTheCaller)
{
    sDataScene scene(1, 200);
    scene.PutPicture(1, 65536);
    std::vector<uint8_t> buffer(8192);
    sSimFault fault;
    fault.fOpcode = 0x28;
    fault.fSelector = 9;
    fault.fKind = eSimFaultKind::kCheckCondition;
    fault.fSenseKey = 3;
    fault.fAsc = 0x11;
    scene.Back().Faults().Add(fault);
    int32_t length = 8192;
    bool last = false;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), -2);
    // The next read starts where the failed one was.
    const uint32_t before = scene.fDriver->GetReadLocation();
    length = 8192;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), 0);
    EXPECT_EQ(memcmp(buffer.data(), scene.Reads().Picture(1).data() + before, 8192), 0);
}

TEST(QuellmarinHWData, PreviewOfANewerImageComesBetweenBlocks)
{
    sDataScene scene(1, 200);
    const std::vector<uint8_t> picture = scene.PutPicture(1, 65536, 7);
    sSimHeaderSpec spec;
    spec.fImageId = 8;
    spec.fLength = 8192;
    scene.Reads().SetHeader(2, CSimReads::MakeHeader(spec));
    scene.Back().Slots().SetSlots({sSimSlot{0, 0, 0, 0, 0, 0}, sSimSlot{2, 65536, 65536, 7, 0, 1},
                                   sSimSlot{2, 65536, 65536, 8, 0, 1}});
    ASSERT_EQ(scene.fDriver->SendSlotCommand(true, 1), 0);
    scene.fDriver->PutEntry(1, 2, 8, 65536);
    scene.fDriver->fStorage.fHeaderSize = 8192;
    std::vector<uint8_t> buffer(16384);
    int32_t length = 8192;
    bool last = false;
    ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, true), 0);
    ASSERT_EQ(length, 8192);
    EXPECT_EQ(memcmp(buffer.data(), picture.data(), 8192), 0);

    // pM set and the last remote poll 800 ms old: entry 1's header comes instead of data.
    scene.fDriver->fRemotePolling = 1;
    scene.fDriver->fLastRemotePoll = DriverTicks();
    scene.fSim.Clock().Advance(800);
    length = 8192;
    const int32_t status = scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, true);
    EXPECT_EQ(status, -9);   // a preview header, counted by the memory page rule
    EXPECT_EQ(length, 8);
    EXPECT_EQ(memcmp(buffer.data(), CSimReads::MakeHeader(spec).data(), 8192), 0);
    EXPECT_TRUE(scene.fDriver->GetImageTable().fEntries[1].fPreviewRead);

    // The next call reads the picture's next block.
    length = 8192;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, true), 0);
    EXPECT_EQ(length, 8192);
    EXPECT_EQ(memcmp(buffer.data(), picture.data() + 8192, 8192), 0);
}

TEST(QuellmarinHWData, HeaderInPlaceOfDataBecomesAPreview)
{
    sDataScene scene(1, 200);
    const std::vector<uint8_t> picture = scene.PutPicture(1, 32768, 7);
    sSimHeaderSpec spec;
    spec.fImageId = 8;
    spec.fLength = 8192;
    scene.Reads().SetHeader(2, CSimReads::MakeHeader(spec));
    scene.fDriver->PutEntry(1, 2, 8, 32768);
    std::vector<uint8_t> buffer(8192);
    int32_t length = 8192;
    bool last = false;
    ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), 0);
    sSimFault fault;
    fault.fKind = eSimFaultKind::kHeaderInPlaceOfData;
    scene.Back().Faults().Add(fault);
    length = 8192;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), -9);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(scene.fDriver->GetReadLocation(), 8192u);
    length = 8192;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), 0);
    EXPECT_EQ(memcmp(buffer.data(), picture.data() + 8192, 8192), 0);
}

TEST(QuellmarinHWData, DamagedHeaderFromTheBack)
{
    sDataScene scene(1, 200);
    sSimHeaderSpec spec;
    spec.fLength = 8192;
    scene.Reads().SetHeader(3, CSimReads::MakeHeader(spec));
    scene.fDriver->PutEntry(0, 3, 4);
    sSimFault fault;
    fault.fKind = eSimFaultKind::kInvalidHeader;
    scene.Back().Faults().Add(fault);
    std::unique_ptr<uint8_t[]> header(new uint8_t[8192]);
    // The damaged preview header cannot be walked: it is read a second time, whole this time.
    EXPECT_EQ(scene.fDriver->ReadImageHeader(header.get(), 8192, 0, 'h'), -9);
    EXPECT_EQ(scene.Cdbs("280006").size(), 2u);
    EXPECT_EQ(memcmp(header.get(), CSimReads::MakeHeader(spec).data(), 8192), 0);
    EXPECT_EQ(scene.fDriver->GetImageTable().fEntries[0].fExposureTime, 8u);
}

TEST(QuellmarinHWData, BackGoneDuringAnAsynchronousRead)
{
    sDataScene scene(1, 200);
    scene.PutPicture(1, 65536, 7);
    std::vector<uint8_t> buffer(16384);
    int32_t length = 8192;
    bool last = false;
    sSimFault fault;
    fault.fOpcode = 0x28;
    fault.fSelector = 9;
    fault.fKind = eSimFaultKind::kDisappear;
    fault.fValue = 1000;
    scene.Back().Faults().Add(fault);
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, true, false), 1);
    int rounds = 0;
    while (scene.fDriver->PollAsyncCommand() && rounds < 1000) {
        scene.fSim.Clock().Advance(10);
        ++rounds;
    }
    EXPECT_LT(rounds, 1000);
    EXPECT_NE(scene.fDriver->GetLastAsyncStatus(), 0);
    // The next block cannot be read from a back that is gone, and nothing waits for it.
    length = 8192;
    EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, true, false), -2);
}

// ---------------------------------------------------------------------------------------------
// Calibration.

TEST(QuellmarinHWData, CalibrationReadsToTheTotal)
{
    struct sCase {
        int32_t fKind;
        uint32_t fTotal, fA, fB, fExpected;
    } cases[] = {
        {0, 20000, 0, 0, 20000},
        {3, 0, 30000, 0, 30000},
        {4, 0, 30000, 12000, 12000},   // A exceeds the capacity and B
    };
    for (const sCase& c : cases) {
        sDataScene scene(1, 200);
        const std::vector<uint8_t> block = CalibrationBlock(40000, "GAIN", 6, c.fTotal, c.fA, c.fB);
        scene.Reads().SetCalibration(block);
        const int32_t capacity = c.fKind == 4 ? 25000 : 40000;
        std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
        int32_t length = capacity;
        CProgress progress;
        progress.Start(1000, "", false, false);
        ASSERT_EQ(scene.fDriver->ReadCalibrationHeader(buffer.data(), &length, c.fKind, &progress), 0) << c.fKind;
        if (c.fKind != 4) {
            EXPECT_EQ(uint32_t(length), c.fExpected) << c.fKind;
        } else {
            EXPECT_GE(uint32_t(length), c.fExpected);
        }
        EXPECT_EQ(memcmp(buffer.data(), block.data(), c.fExpected), 0) << c.fKind;
        EXPECT_EQ(progress.GetLastValue(), 1000.0);
        // Selector 138 for kinds 0, 2 and 4 on a back with the second calibration selector.
        EXPECT_EQ(scene.Cdbs(c.fKind == 3 ? "28000A" : "28008A").empty(), false) << c.fKind;
    }
}

TEST(QuellmarinHWData, CalibrationRefusesForeignBlocks)
{
    const struct {
        const char* fMagic;
        uint8_t fVersion;
        uint8_t fByte33;
    } cases[] = {{"GAIN", 5, 0}, {"HAIN", 6, 1}, {"GAIX", 6, 0}};
    for (const auto& c : cases) {
        sDataScene scene(1, 140);
        std::vector<uint8_t> block = CalibrationBlock(40000, c.fMagic, c.fVersion, 30000);
        block[33] = c.fByte33;
        scene.Reads().SetCalibration(block);
        std::vector<uint8_t> buffer(40000);
        int32_t length = 40000;
        testing::internal::CaptureStderr();
        EXPECT_EQ(scene.fDriver->ReadCalibrationHeader(buffer.data(), &length, 0, nullptr), -2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ReadCalibrationHeader("), std::string::npos) << err;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(scene.Cdbs("28000A").size(), 1u);   // selector 10: no feature, device type 1
    }
}

TEST(QuellmarinHWData, CalibrationUploadIsByteIdentical)
{
    sDataScene scene(1, 200);
    const uint32_t size = 10485760 + 5000;
    const std::vector<uint8_t> block = Pattern(size, 17);
    CProgress progress;
    progress.Start(1000, "", false, false);
    const uint32_t start = DriverTicks();
    ASSERT_EQ(scene.fDriver->WriteCalibrationBlock(block.data(), int32_t(size), &progress), 0);
    (void)start;
    const std::vector<uint8_t> uploaded = scene.Reads().Uploaded();
    ASSERT_GE(uploaded.size(), size);
    EXPECT_EQ(uploaded.size() % 2048, 0u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), uploaded.begin()));
    for (size_t i = size; i < uploaded.size(); ++i)
        ASSERT_EQ(uploaded[i], 0) << i;
    EXPECT_FALSE(scene.Cdbs("2A008A").empty());
    EXPECT_EQ(scene.Cdbs("2A000A").size(), 0u);
    int32_t length = 100;
    EXPECT_EQ(scene.fDriver->WriteCalibrationData(0, 11, block.data(), &length), -2);
}

// ---------------------------------------------------------------------------------------------
// Log, flush, diagnostic, sizes.

TEST(QuellmarinHWData, CameraLogFlushAndSizes)
{
    {
        sDataScene scene(4, 0x32000);
        scene.Back().SetPageLength(0x21, 64);
        const std::string text = "back log: 12 pictures\nall good\n";
        scene.Reads().SetLog(text);
        int32_t length = 0;
        std::unique_ptr<char[]> log = scene.fDriver->ReadCameraLog(&length);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(std::string(log.get()), text);
        EXPECT_EQ(length % 512, 0);
        // A log length from the device beyond 16 MiB is cut before the allocation.
        sSimStatusValues values = scene.Back().StatusPages().Values();
        values.fCameraLogLength = 0xFFFFFE00u;
        scene.Back().StatusPages().SetValues(values);
        length = 0;
        log = scene.fDriver->ReadCameraLog(&length);
        EXPECT_LE(length, 16 << 20);
    }
    {
        // Without the log feature: none.
        sDataScene scene(1, 200);
        scene.Reads().SetLog("text");
        int32_t length = 0;
        EXPECT_EQ(scene.fDriver->ReadCameraLog(&length), nullptr);
        EXPECT_EQ(length, 0);
    }
    // The flush: above firmware 187 and not on device type 4.
    const struct {
        int32_t fType;
        uint32_t fRevision;
        size_t fSent;
    } flushes[] = {{1, 188, 1}, {1, 187, 0}, {4, 200, 0}};
    for (const auto& c : flushes) {
        sDataScene scene(c.fType, c.fRevision);
        scene.fDriver->SetReadOffset(10);
        scene.fDriver->FlushReadCache(100);
        EXPECT_EQ(scene.Cdbs("28000D00000000000000").size(), c.fSent) << c.fRevision;
    }
    // Transfer size: one unit on device type 4, whole units otherwise.
    for (int32_t type : {1, 4}) {
        sDataScene scene(type, 200);
        const int32_t unit = scene.fDriver->GetTransferUnit();
        EXPECT_EQ(unit, 2048);
        EXPECT_EQ(scene.fDriver->GetTransferUnitCount(), 1000);
        const int32_t size = scene.fDriver->GetTransferSize();
        if (type == 4)
            EXPECT_EQ(size, unit);
        else
            EXPECT_EQ(size, scene.fDriver->MaxBlockSize() / unit * unit);
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged headers and calibration blocks never read outside their buffers and never hang.

TEST(QuellmarinHWData, MutatedHeadersAndCalibrationBlocks)
{
    std::mt19937 random(20261214);
    sDataScene scene(1, 200);
    for (int round = 0; round < 400; ++round) {
        sSimHeaderSpec spec;
        spec.fLittleEndian = (round & 1) != 0;
        spec.fImageId = uint32_t(round + 1);
        spec.fLinkedId = uint32_t(round + 2);
        spec.fLength = 512 + uint32_t(random() % 1024);
        std::vector<uint8_t> header = CSimReads::MakeHeader(spec);
        const int mutations = 1 + int(random() % 8);
        for (int m = 0; m < mutations; ++m) {
            const size_t at = random() % std::min<size_t>(header.size(), 160);
            header[at] = uint8_t(random());
        }
        // Cut to a random length, into an exactly sized heap block so ASan sees any overrun.
        const size_t cut = random() % (header.size() + 1);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[cut ? cut : 1]);
        memcpy(bytes.get(), header.data(), cut);
        int32_t id = 0, linked = 0;
        uint32_t offset = 0, length = 0, position = 0;
        double exposure = 0;
        CQuellmarinHW::ParseImageHeader(bytes.get(), uint32_t(cut), &id, &offset, &length, &position, &linked, &exposure);
        uint32_t total = 0xFFFFFFF0u;
        CQuellmarinHW::TrimTiffLength(bytes.get(), uint32_t(cut), &total);
        scene.fDriver->ExchangeCachedPreview(bytes.get(), uint32_t(cut));

        // A calibration block with damaged words, read into a buffer of a random capacity.
        if (round % 20 == 0) {
            std::vector<uint8_t> block = CalibrationBlock(8192, "GAIN", 6, uint32_t(random()), uint32_t(random()),
                                                          uint32_t(random()));
            scene.Reads().SetCalibration(block);
            const int32_t capacity = int32_t(random() % 16384);
            std::unique_ptr<uint8_t[]> target(new uint8_t[capacity ? capacity : 1]);
            int32_t got = capacity;
            testing::internal::CaptureStderr();
            scene.fDriver->ReadCalibrationHeader(target.get(), &got, int32_t(random() % 5), nullptr);
            testing::internal::GetCapturedStderr();
            EXPECT_LE(got, capacity);
        }
    }
}
