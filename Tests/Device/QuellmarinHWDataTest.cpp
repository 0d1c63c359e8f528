// The first-generation driver's bulk reads against a simulated back on the virtual clock: the
// command blocks as the back sees them, block reads, image headers and their previews, picture
// data read synchronously and asynchronously (also a picture the host took, read back from its
// slot), live-video frames, calibration read and upload, the log, the flush and the diagnostic;
// independent readers of the headers; and damaged headers and calibration blocks from a seeded
// mutation run.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCalibrationBlockWriter.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesAux.h"
#include "UMutex.h"
#include "UProgress.h"
#include "UProtocolR36HW.h"
#include "UQuellmarinHW.h"
#include "USimCdbLog.h"
#include "USimPagesAux.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {


class CDataDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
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
    // Entry `position` as a picture still being stored: `bytes` of it so far, its size not final.
    void SetEntryStored(int32_t position, uint32_t bytes)
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fSlots.fEntries[position].fCurrentSize = bytes;
        fSlots.fEntries[position].fFinished = 0;
        fSlots.fEntries[position].fDone = 0;
    }
    int32_t MaxBlockSize() override { return fBlock != 0 ? fBlock : CQuellmarinHW::MaxBlockSize(); }
    int32_t fBlock = 0;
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

void Put32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, uint32_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// Calibration blocks as the capture generator writes them for a 64 x 48 sensor: a plain block with
// dark rows and pixel images (its length at 4, the images' offset at 92), or a four-output block
// whose row list (at 228) comes before its pixel tables (at 92).
std::vector<uint8_t> GeneratedBlock(bool fourOutput, const char* magic = "GAIN", uint16_t version = 20)
{
    sCalibrationBlock block;
    std::copy(magic, magic + 4, block.fMagic);
    block.fVersion = version;
    block.fWidth = 64;
    block.fHeight = 48;
    if (!fourOutput) {
        block.fDarkRows.assign(64 * 8, 300);
        block.fPixelDark.assign(64 * 48, 2);
        block.fPixelGain.assign(64 * 48, 4096);
        return WriteCalibrationBlock(block);
    }
    sFourOutputTables tables;
    tables.fSegments.assign(512, 0);
    tables.fRowItems.assign(48, std::vector<int16_t>(40, 1));
    tables.fGainBits = tables.fCoefficientBits = 8;
    tables.fPixelGains.assign(64 * 48, 5);
    tables.fPixelCoefficients.assign(64 * 48, 3);
    return WriteFourOutputBlock(block, tables);
}

// A TIFF's 16- and 32-bit values in its own byte order.
uint32_t TiffValue(const std::vector<uint8_t>& tiff, uint32_t at, uint32_t bytes)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        value |= uint32_t(tiff[at + (tiff[0] == 'I' ? i : bytes - 1 - i)]) << (8 * i);
    return value;
}

// The position of a tag's entry in IFD0 of a TIFF; 0 when there is none.
uint32_t Ifd0Entry(const std::vector<uint8_t>& tiff, uint16_t tag)
{
    const uint32_t ifd0 = TiffValue(tiff, 4, 4);
    const uint32_t entries = TiffValue(tiff, ifd0, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t at = ifd0 + 2 + 12 * i;
        if (TiffValue(tiff, at, 2) == tag)
            return at;
    }
    return 0;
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
    spec.fPreviewWidth = 48;
    spec.fPreviewHeight = 48;
    const std::vector<uint8_t> expected = CSimReads::MakeHeader(spec);
    ASSERT_EQ(expected.size(), 3 * 4096u);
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
        sSimHeaderStrip strip;
        std::vector<uint8_t> file = CSimReads::MakeHeader(sSimHeaderSpec(), &strip);
        file.resize(block + 100000, 0x11);
        // The strip reaches 4096 bytes past the first block.
        const uint32_t stripEnd = block + 4096;
        ASSERT_NE(Ifd0Entry(file, 279), 0u);
        Put32(file, Ifd0Entry(file, 279) + 8, stripEnd - strip.fOffset);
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

// A block read polls the device's status and reads under the device's mutex: while its poll is
// on the wire no other thread takes the device, so a second thread's read waits for it instead of
// being refused by the busy interface (which failed the next image's header read while the
// transfer's read-ahead ran).
TEST(QuellmarinHWData, ABlockReadHoldsTheDeviceFromItsPollToItsRead)
{
    sDataScene scene(1, 200);
    const std::vector<uint8_t> data = Pattern(4096, 5);
    scene.Reads().SetBlockData(8, data);
    std::mutex mutex;
    std::condition_variable condition;
    bool held = false, released = false;
    int32_t polls = 0;
    scene.Back().RegisterCommand(0xDF, [&](CSimBack&, const sSimRequest& request) {
        std::unique_lock<std::mutex> lock(mutex);
        if (polls++ == 0) {
            held = true;
            condition.notify_all();
            condition.wait(lock, [&] { return released; });
        }
        std::memset(request.fData, 0, request.fLength);
        return sSimReply::Good(request.fLength);
    });
    std::vector<uint8_t> first(1000), second(1000);
    int32_t firstStatus = -99, secondStatus = -99;
    std::thread a([&] { firstStatus = scene.fDriver->ReadDataBlock(8, first.data(), 1000, 0, 0); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return held; });
    }
    // The first read's poll is on the wire and its thread holds the device.
    CXMutex* device = scene.fDriver->GetHWMutex();
    ASSERT_NE(device, nullptr);
    const bool taken = device->Lock(false);
    if (taken)
        device->Unlock();
    EXPECT_FALSE(taken);
    std::thread b([&] { secondStatus = scene.fDriver->ReadDataBlock(8, second.data(), 1000, 0, 0); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    condition.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(firstStatus, 0);
    EXPECT_EQ(secondStatus, 0);
    EXPECT_EQ(std::memcmp(first.data(), data.data(), first.size()), 0);
    EXPECT_EQ(second, first);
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
        sSimHeaderStrip strip;
        const std::vector<uint8_t> header = CSimReads::MakeHeader(spec, &strip);
        ASSERT_FALSE(header.empty());
        int32_t id = 0, linked = 0;
        uint32_t offset = 0, length = 0, position = 0;
        double exposure = 0;
        ASSERT_TRUE(CQuellmarinHW::ParseImageHeader(header.data(), uint32_t(header.size()), &id, &offset, &length,
                                                    &position, &linked, &exposure));
        EXPECT_EQ(id, 0x1A2B);
        EXPECT_EQ(offset, strip.fOffset);
        EXPECT_EQ(length, 16u * 12 * 3);
        EXPECT_EQ(linked, 0x1A2C);
        EXPECT_GT(position, 0u);
        EXPECT_DOUBLE_EQ(exposure, 0.004);

        // The id stops at the first character that is not a hex digit.
        const std::string idText = std::string(28, '0') + "1A2B";
        const auto found = std::search(header.begin(), header.end(), idText.begin(), idText.end());
        ASSERT_NE(found, header.end());
        std::vector<uint8_t> text = header;
        text[size_t(found - header.begin()) + 30] = 'x';
        ASSERT_TRUE(CQuellmarinHW::ParseImageHeader(text.data(), uint32_t(text.size()), &id, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr));
        EXPECT_EQ(id, 0x1A);   // cut after "...1A"

        // A maker note that does not fit: the walk fails when the tag-43 position is asked for.
        const uint32_t cut = position;
        EXPECT_FALSE(CQuellmarinHW::ParseImageHeader(header.data(), cut, nullptr, nullptr, nullptr, &position, nullptr,
                                                     nullptr));
        EXPECT_TRUE(CQuellmarinHW::ParseImageHeader(header.data(), cut, nullptr, &offset, nullptr, nullptr, nullptr,
                                                    nullptr));
        EXPECT_EQ(offset, strip.fOffset);
    }
}

namespace {

std::string RunTool(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return out;
    char line[512];
    while (fgets(line, sizeof line, pipe))
        out += line;
    pclose(pipe);
    return out;
}

}  // namespace

TEST(QuellmarinHWData, IndependentReadersAgreeWithTheServedHeaders)
{
    // The headers the back serves, read by programs of their own: tiffdump walks IFD0, its strip
    // and its pointers; exiftool the EXIF directory and, as an unknown maker's directory, the maker
    // note with tag 43.
    if (system("which tiffdump > /dev/null 2>&1") != 0 || system("which exiftool > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "tiffdump or exiftool is not installed (libtiff-tools, libimage-exiftool-perl)";
    for (bool little : {true, false}) {
        sDataScene scene(1, 200);
        sSimHeaderSpec spec;
        spec.fLittleEndian = little;
        spec.fImageId = 0xBEEF;
        spec.fLinkedId = 0xBEF0;
        spec.fLength = 0;
        sSimHeaderStrip strip;
        const std::vector<uint8_t> made = CSimReads::MakeHeader(spec, &strip);
        ASSERT_FALSE(made.empty());
        scene.Reads().SetHeader(6, made);
        scene.fDriver->PutEntry(0, 6, 0xBEEF);
        std::vector<uint8_t> header(made.size());
        ASSERT_LE(scene.fDriver->ReadImageHeader(header.data(), uint32_t(header.size()), 0, 'h'), 0);
        ASSERT_EQ(header, made);
        const std::string path = testing::TempDir() + (little ? "served_ii.tif" : "served_mm.tif");
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(header.data(), 1, header.size(), file);
        fclose(file);

        const uint32_t exif = TiffValue(header, Ifd0Entry(header, 34665) + 8, 4);
        char expected[128];
        const std::string dump = RunTool("tiffdump " + path);
        EXPECT_NE(dump.find(little ? "<little-endian>" : "<big-endian>"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Directory 0: offset 8 (0x8) next 0 (0)"), std::string::npos) << dump;
        snprintf(expected, sizeof expected, "StripOffsets (273) LONG (4) 1<%u>", strip.fOffset);
        EXPECT_NE(dump.find(expected), std::string::npos) << dump;
        snprintf(expected, sizeof expected, "StripByteCounts (279) LONG (4) 1<%u>", strip.fLength);
        EXPECT_NE(dump.find(expected), std::string::npos) << dump;
        snprintf(expected, sizeof expected, "34665 (0x8769) LONG (4) 1<%u>", exif);
        EXPECT_NE(dump.find(expected), std::string::npos) << dump;

        const std::string tags = RunTool("exiftool -a -G1 -U " + path);
        EXPECT_NE(tags.find("[ExifIFD]       Exposure Time                   : 1/125"), std::string::npos) << tags;
        EXPECT_NE(tags.find("[ExifIFD]       Image Unique ID                 : 0000000000000000000000000000BEEF"),
                  std::string::npos)
            << tags;
        EXPECT_NE(tags.find("[MakerUnknown]  Unknown 0x002b                  : 48880"), std::string::npos) << tags;
    }
}

TEST(QuellmarinHWData, CachedPreviewGoesIntoTheLinkedHeader)
{
    sDataScene scene(1, 200);
    // The first image (id 10, linked 11) leaves its strip for the second, a big-endian header.
    sSimHeaderSpec first;
    first.fImageId = 10;
    first.fLinkedId = 11;
    first.fSeed = 40;
    sSimHeaderStrip sa, sb;
    std::vector<uint8_t> a = CSimReads::MakeHeader(first, &sa);
    for (uint32_t i = 0; i < sa.fLength; ++i)
        a[sa.fOffset + i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(a.data(), uint32_t(a.size())), 0);
    sSimHeaderSpec second;
    second.fLittleEndian = false;
    second.fImageId = 11;
    second.fLinkedId = 10;
    second.fSeed = 90;
    std::vector<uint8_t> b = CSimReads::MakeHeader(second, &sb);
    ASSERT_EQ(sa.fLength, sb.fLength);
    ASSERT_NE(memcmp(b.data() + sb.fOffset, a.data() + sa.fOffset, sa.fLength), 0);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(b.data(), uint32_t(b.size())), 1);
    EXPECT_EQ(memcmp(b.data() + sb.fOffset, a.data() + sa.fOffset, sa.fLength), 0);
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
    big.fPreviewWidth = 32;
    big.fPreviewHeight = 24;
    std::vector<uint8_t> c = CSimReads::MakeHeader(big);
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(c.data(), uint32_t(c.size())), 0);
    sSimHeaderSpec small = second;
    small.fPreviewWidth = 8;
    small.fPreviewHeight = 6;
    small.fLength = 0;   // the header ends with its strip
    std::vector<uint8_t> d = CSimReads::MakeHeader(small);
    const std::vector<uint8_t> before = d;
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(d.data(), uint32_t(d.size())), 0);
    EXPECT_EQ(d, before);
    // A damaged header is -1.
    std::vector<uint8_t> bad = CSimReads::MakeHeader(first);
    bad[7] = 0x7F;   // IFD0 far past the block
    EXPECT_EQ(scene.fDriver->ExchangeCachedPreview(bad.data(), uint32_t(bad.size())), -1);
}

TEST(QuellmarinHWData, TrimTiffLengthWalksOnlyAnEntryTableInsideTheRead)
{
    sSimHeaderSpec spec;
    spec.fLength = 0;
    sSimHeaderStrip strip;
    const std::vector<uint8_t> header = CSimReads::MakeHeader(spec, &strip);
    const uint32_t stripEnd = strip.fOffset + strip.fLength;
    ASSERT_EQ(header.size(), stripEnd);
    uint32_t total = 100000;
    EXPECT_TRUE(CQuellmarinHW::TrimTiffLength(header.data(), stripEnd, &total));
    EXPECT_EQ(total, stripEnd);
    // Read only as far as IFD0's entry table: the total becomes the strip's end.
    const uint32_t ifd0 = Get32(header, 4);
    const uint32_t tableEnd = ifd0 + 2 + 12 * (uint32_t(header[ifd0]) | uint32_t(header[ifd0 + 1]) << 8);
    total = 100000;
    EXPECT_TRUE(CQuellmarinHW::TrimTiffLength(header.data(), tableEnd, &total));
    EXPECT_EQ(total, stripEnd);
    // An entry table that passes the bytes read is not walked.
    total = 100000;
    EXPECT_FALSE(CQuellmarinHW::TrimTiffLength(header.data(), tableEnd - 1, &total));
    EXPECT_EQ(total, 100000u);
    std::vector<uint8_t> many = header;
    many[ifd0] = 0xFF;
    many[ifd0 + 1] = 0xFF;
    EXPECT_FALSE(CQuellmarinHW::TrimTiffLength(many.data(), uint32_t(many.size()), &total));
    // Big-endian headers are left alone.
    spec.fLittleEndian = false;
    const std::vector<uint8_t> mm = CSimReads::MakeHeader(spec);
    EXPECT_FALSE(CQuellmarinHW::TrimTiffLength(mm.data(), uint32_t(mm.size()), &total));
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

// A picture the back is still storing in its slot (its size not final) is read as its bytes
// arrive: a read that has taken every byte stored so far gets none and waits for more, and the
// picture ends, its slot freed, only once the back says its size is final.
TEST(QuellmarinHWData, APictureStillBeingStoredIsReadAsItArrives)
{
    sDataScene scene(1, 200);
    const uint32_t size = 20000;
    const std::vector<uint8_t> picture = scene.PutPicture(1, size);
    const auto store = [&scene](uint32_t bytes, bool final) {
        scene.Back().Slots().UpdateSlot(
            1, sSimSlot{final ? 2u : 1u, size, bytes, 7, 0, uint8_t(final ? CSimSlots::kFinishedFlag : 0)});
    };
    store(4096, false);
    scene.fDriver->SetEntryStored(0, 4096);
    scene.fDriver->fCaptureRecord.fDataLength = 0;
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(8192);
    bool last = false;
    const auto read = [&](bool first) {
        int32_t length = 8192;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, first, &last, false, false), 0);
        received.insert(received.end(), buffer.begin(), buffer.begin() + length);
        return length;
    };
    EXPECT_EQ(read(true), 4096);
    // Everything stored so far was read: nothing, and the picture goes on.
    EXPECT_EQ(read(false), 0);
    EXPECT_FALSE(last);
    EXPECT_EQ(scene.Back().Slots().Released(), 0u);
    store(12288, false);
    EXPECT_EQ(read(false), 8192);
    EXPECT_FALSE(last);
    store(size, true);
    while (!last && received.size() < 2 * size_t(size))
        read(false);
    EXPECT_TRUE(last);
    EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    ASSERT_GE(received.size(), size_t(size));
    received.resize(size);
    EXPECT_EQ(received, picture);
}

// A back that stops storing a picture partway: reads that find nothing new wait while the stored
// size grows now and then, and fail (with a line in the log) once it has not grown for the 40 s
// the back is given after 0xE1. The picture is not ended: its slot stays as the back has it.
TEST(QuellmarinHWData, APictureWhoseStoringStopsFailsItsReadAfterTheSlotWait)
{
    sDataScene scene(1, 200);
    const uint32_t size = 20000;
    scene.PutPicture(1, size);
    const auto store = [&scene](uint32_t bytes) {
        scene.Back().Slots().UpdateSlot(1, sSimSlot{1u, size, bytes, 7, 0, 0});
    };
    store(4096);
    scene.fDriver->SetEntryStored(0, 4096);
    scene.fDriver->fCaptureRecord.fDataLength = 0;
    std::vector<uint8_t> buffer(8192);
    bool last = false;
    const auto read = [&](bool first, int32_t* length) {
        *length = 8192;
        return scene.fDriver->ReadData(buffer.data(), length, first, &last, false, false);
    };
    int32_t length = 0;
    ASSERT_EQ(read(true, &length), 0);
    EXPECT_EQ(length, 4096);
    const auto now = [&scene] { return uint64_t(scene.fSim.Clock().Peek()); };
    // Nothing new for just under 40 s, then one more 512-byte unit: the wait starts again from
    // there, and the read fails once nothing more came for 40 s.
    TakeLogEntries();
    for (int32_t step = 0; step < 2; ++step) {
        ASSERT_EQ(read(false, &length), 0);
        EXPECT_EQ(length, 0);
        const uint64_t since = now();
        while (now() - since + 3000 < 40000) {
            scene.fSim.Clock().Advance(3000);
            ASSERT_EQ(read(false, &length), 0) << now() - since;
            EXPECT_EQ(length, 0);
        }
        if (step == 0) {
            store(4608);
            ASSERT_EQ(read(false, &length), 0);
            EXPECT_EQ(length, 512);
        }
    }
    EXPECT_FALSE(LogHas(TakeLogEntries(), "stopped at"));
    scene.fSim.Clock().Advance(3000);
    EXPECT_EQ(read(false, &length), -2);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(last);
    EXPECT_EQ(scene.Back().Slots().Released(), 0u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CQuellmarinHW::ReadData() image 7 stopped at 4608 bytes, nothing more for"));
}

// A picture whose slot stops showing it partway, neither stored further nor finished (the back
// emptied the slot, or put a newer picture there), or whose slot record cannot be read: once every
// byte it had stored is read, the read fails with a line in the log saying which, instead of
// ending the picture short as if whole, and the slot is not freed (it may hold another picture
// now).
TEST(QuellmarinHWData, APictureItsSlotNoLongerHoldsFailsItsReadUnfreed)
{
    const struct {
        const char* fWhat;
        sSimSlot fSlot;
        bool fUnreadable;
        const char* fWhy;
    } cases[] = {{"slot emptied", sSimSlot{0u, 0, 0, 0, 0, 0}, false, "its slot no longer holds it"},
                 {"another picture stored there", sSimSlot{1u, 30000, 2048, 8, 0, 0}, false,
                  "its slot no longer holds it"},
                 {"slot record unreadable", sSimSlot{1u, 20000, 4096, 7, 0, 0}, true,
                  "its slot record could not be read"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDataScene scene(1, 200);
        const uint32_t size = 20000;
        scene.PutPicture(1, size);
        scene.Back().Slots().UpdateSlot(1, sSimSlot{1u, size, 4096, 7, 0, 0});
        scene.fDriver->SetEntryStored(0, 4096);
        scene.fDriver->fCaptureRecord.fDataLength = 0;
        std::vector<uint8_t> buffer(8192);
        bool last = false;
        int32_t length = 8192;
        ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), 0);
        EXPECT_EQ(length, 4096);
        scene.Back().Slots().UpdateSlot(1, c.fSlot);
        if (c.fUnreadable)
            scene.Back().Faults().Add(
                sSimFault{-1, kModePageMemory, -1, 0, eSimFaultKind::kCheckCondition, 4, 0x44, 0, -1});
        TakeLogEntries();
        length = 8192;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), -2);
        EXPECT_EQ(length, 0);
        EXPECT_FALSE(last);
        EXPECT_EQ(scene.Back().Slots().Released(), 0u);
        EXPECT_TRUE(LogHas(TakeLogEntries(),
                           std::string("CQuellmarinHW::ReadData() image 7 ended at 4096 of 20000 bytes: ") + c.fWhy));
    }
}

// A read of no bytes without a buffer and with the last flag set, as a caller that gives a picture
// up asks, ends the picture however much of it was read, also while the back still stores it:
// its slot is freed. Bytes asked for without a buffer are refused and move nothing.
TEST(QuellmarinHWData, AReadOfNoBytesWithTheLastFlagEndsThePicture)
{
    const struct {
        const char* fWhat;
        bool fReadFirst, fStoring;
    } cases[] = {{"nothing read", false, false}, {"read partway", true, false}, {"still being stored", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDataScene scene(1, 200);
        const uint32_t size = 20000;
        scene.PutPicture(1, size);
        if (c.fStoring) {
            scene.Back().Slots().UpdateSlot(1, sSimSlot{1u, size, 4096, 7, 0, 0});
            scene.fDriver->SetEntryStored(0, 4096);
            scene.fDriver->fCaptureRecord.fDataLength = 0;
        }
        bool last = false;
        if (c.fReadFirst) {
            std::vector<uint8_t> buffer(8192);
            int32_t length = 8192;
            ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), 0);
            ASSERT_FALSE(last);
        }
        int32_t length = 512;
        last = true;
        EXPECT_EQ(scene.fDriver->ReadData(nullptr, &length, false, &last, false, false), -2);
        EXPECT_EQ(scene.Back().Slots().Released(), 0u);
        length = 0;
        EXPECT_EQ(scene.fDriver->ReadData(nullptr, &length, false, &last, false, false), 0);
        EXPECT_EQ(length, 0);
        EXPECT_TRUE(last);
        EXPECT_EQ(scene.Back().Slots().Released(), 1u);
        EXPECT_EQ(scene.Back().Slots().Snapshot()[1].fState, 0u);
    }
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
        int32_t pendingLength = 0;
        // Time moves on with the commands and the servicing steps only: reading it does not move
        // it, so this loop and the driver see the same interval of each block.
        scene.fSim.Clock().SetReadStep(0);
        uint32_t asyncMs = 0;
        for (int round = 0; round < 100 && !last; ++round) {
            int32_t length = block;
            const uint32_t started = uint32_t(scene.fSim.Clock().Peek());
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
                asyncMs += uint32_t(scene.fSim.Clock().Peek()) - started;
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
        // Asynchronously the rate is the bytes over the virtual time from each block's start to the
        // servicing step that saw it complete.
        if (async) {
            ASSERT_GT(asyncMs, 0u);
            const double expected = double(scene.fDriver->GetReadLocation()) * 1000.0 / asyncMs;
            EXPECT_NEAR(scene.fDriver->GetTransferRate(), expected, expected * 0.01);
        }
    }
}

TEST(QuellmarinHWData, HostPictureIsReadBackFromItsSlot)
{
    // The host takes a picture: the back stores its scene's capture in a slot. The driver finds it
    // in the slot table, reads its header with the preview and then its data, synchronously and
    // asynchronously, which are the bytes the back stored, the generator's capture of that picture.
    for (bool async : {false, true}) {
        sDataScene scene(1, 200);
        CSimPictures pictures(scene.Back());
        pictures.SetReadoutTime(300);
        scene.Back().Slots().SetSlotCount(4);
        scene.Back().Slots().SetNextImageId(41);
        scene.fDriver->SetBackExposure(250);
        ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, false), 0);
        int32_t status = 0, percent = 0;
        for (int i = 0; i < 100 && !scene.fDriver->PictureReady(status, percent); ++i)
            scene.fSim.Clock().Advance(50);
        ASSERT_EQ(percent, 100);
        ASSERT_EQ(pictures.Taken().size(), 1u);

        // The slot table: the picture took a slot at the end of its exposure.
        int32_t count = 0;
        scene.fDriver->PollForRemoteExposures(false, &count);
        const sSimPicture taken = pictures.Taken()[0];
        ASSERT_GE(taken.fSlot, 0);
        EXPECT_EQ(taken.fImageId, 41u);
        const sImageSlotTable table = scene.fDriver->GetImageTable();
        ASSERT_GE(table.fCount, 1);
        EXPECT_EQ(table.fEntries[0].fSlot, taken.fSlot);
        EXPECT_EQ(table.fEntries[0].fImageId, 41);
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(pictures.Parameters(0, 250, 41), capture), 0);
        ASSERT_EQ(scene.Reads().Picture(uint32_t(taken.fSlot)), capture.fBytes);
        int32_t width = 0, height = 0, size = 0;
        scene.fDriver->GetLastPictureGeometry(&width, &height, &size, nullptr);
        EXPECT_EQ(width, capture.fImageWidth);
        EXPECT_EQ(height, capture.fImageHeight);
        EXPECT_EQ(size_t(size), capture.fBytes.size());

        // The header: the capture's head up to the end of its preview strip.
        const uint32_t headerSize = capture.fPreviewOffset + capture.fPreviewByteCount;
        ASSERT_LE(headerSize, 0x10000u);
        std::vector<uint8_t> header(headerSize);
        EXPECT_EQ(scene.fDriver->ReadImageHeader(header.data(), headerSize, 0, 'h'), -9);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), capture.fBytes.begin()));
        int32_t id = 0;
        uint32_t stripOffset = 0, stripLength = 0;
        double exposure = 0;
        ASSERT_TRUE(CQuellmarinHW::ParseImageHeader(header.data(), headerSize, &id, &stripOffset, &stripLength, nullptr,
                                                    nullptr, &exposure));
        EXPECT_EQ(id, 41);
        EXPECT_EQ(stripOffset, capture.fPreviewOffset);
        EXPECT_EQ(stripLength, capture.fPreviewByteCount);
        EXPECT_DOUBLE_EQ(exposure, 0.25);
        EXPECT_EQ(scene.fDriver->GetImageTable().fEntries[0].fExposureTime, 250u);

        // The data, in the largest blocks, up to the release of the slot.
        ASSERT_EQ(scene.fDriver->SendSlotCommand(true, taken.fSlot), 0);
        const int32_t block = scene.fDriver->MaxBlockSize();
        std::vector<uint8_t> buffer(size_t(block) + 512);
        std::vector<uint8_t> received;
        bool last = false;
        for (int round = 0; round < 100 && !last; ++round) {
            int32_t length = block;
            const int32_t status = scene.fDriver->ReadData(buffer.data(), &length, round == 0, &last, async, false);
            ASSERT_EQ(status, async && length > 0 ? 1 : 0) << round;
            while (status == 1 && scene.fDriver->PollAsyncCommand())
                scene.fSim.Clock().Advance(1);
            received.insert(received.end(), buffer.begin(), buffer.begin() + length);
        }
        EXPECT_TRUE(last);
        ASSERT_GE(received.size(), capture.fBytes.size());
        received.resize(capture.fBytes.size());
        EXPECT_EQ(received, capture.fBytes) << async;
        EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    }
}

TEST(QuellmarinHWData, LiveVideoFrameIsReadAtThePageLocation)
{
    // The first call takes the frame's location and size from the live-video page; every block is
    // whole 512-byte units at the advancing location, and the frame's end sets the last flag. The
    // last unit carries the frame's tail: a caller with room for it gets the whole frame, one that
    // asks for no more than the frame's bytes gets its whole units only.
    for (bool async : {false, true})
        for (bool room : {true, false}) {
            SCOPED_TRACE(testing::Message() << "async " << async << " room " << room);
            sDataScene scene(1, 200);
            constexpr uint32_t kLocation = 0x00480000;
            sSimLiveVideo& video = SimAux(scene.Back()).fLiveVideo;
            video.fFirstRow = 0;
            video.fLastRow = 63;
            video.fRowStep = 8;
            video.fFrameLocation = kLocation;
            CModePageLiveVideoCF page;
            ASSERT_EQ(scene.fDriver->ReadModePage(page, kModePageLiveVideo), 0);
            const uint32_t frameBytes = page.GetFrameBytes();
            ASSERT_GT(frameBytes, 3 * 4096u);
            ASSERT_NE(frameBytes % 512, 0u) << "a frame that ends inside a unit";
            const std::vector<uint8_t> frame = Pattern(frameBytes, 77);
            scene.Reads().SetLiveVideoFrame(kLocation, frame);
            scene.fDriver->fDataSource = 2;
            std::vector<uint8_t> buffer(4096, 0xEE);
            std::vector<uint8_t> received;
            bool last = false;
            for (int round = 0; round < 100 && !last; ++round) {
                const uint32_t rest = frameBytes - std::min<uint32_t>(frameBytes, uint32_t(received.size()));
                int32_t length = room ? 4000 : int32_t(std::min<uint32_t>(4000, rest));
                if (room && rest <= 4096)
                    length = 4096;
                const int32_t status =
                    scene.fDriver->ReadData(buffer.data(), &length, round == 0, &last, async, false);
                ASSERT_EQ(status, length == 0 ? 0 : async ? 1 : 0) << round;
                EXPECT_EQ(length % 512, 0);
                while (async && scene.fDriver->PollAsyncCommand())
                    scene.fSim.Clock().Advance(1);
                received.insert(received.end(), buffer.begin(), buffer.begin() + length);
            }
            EXPECT_TRUE(last);
            EXPECT_EQ(received.size(), room ? (frameBytes + 511) / 512 * 512 : frameBytes / 512 * 512);
            const size_t common = std::min<size_t>(received.size(), frameBytes);
            EXPECT_TRUE(std::equal(received.begin(), received.begin() + ptrdiff_t(common), frame.begin()));
            const std::vector<std::string> reads = scene.Cdbs("280053");
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads.front(), "280053480000000E0000");   // 3584 bytes at the frame's location
            // The closing call reads nothing; the frame is done once its tail came.
            int32_t none = 0;
            bool closed = false;
            EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &none, false, &closed, false, false), 0);
            EXPECT_EQ(none, 0);
            EXPECT_EQ(closed, room);
        }
}

TEST(QuellmarinHWData, ReadErrorsReachTheCaller)
{
    // A check condition and a block that moves only half its bytes: -2, and the next read starts
    // where the failed one was.
    for (const eSimFaultKind kind : {eSimFaultKind::kCheckCondition, eSimFaultKind::kShortTransfer}) {
        sDataScene scene(1, 200);
        const std::vector<uint8_t> picture = scene.PutPicture(1, 65536);
        std::vector<uint8_t> buffer(8192);
        int32_t length = 8192;
        bool last = false;
        ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), 0);
        ASSERT_EQ(scene.fDriver->GetReadLocation(), 8192u);
        sSimFault fault;
        fault.fOpcode = 0x28;
        fault.fSelector = 9;
        fault.fKind = kind;
        fault.fSenseKey = 3;
        fault.fAsc = 0x11;
        fault.fValue = 4096;
        scene.Back().Faults().Add(fault);
        length = 8192;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), -2) << int(kind);
        EXPECT_EQ(scene.fDriver->GetReadLocation(), 8192u) << int(kind);
        EXPECT_FALSE(last);
        length = 8192;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), 0);
        EXPECT_EQ(memcmp(buffer.data(), picture.data() + 8192, 8192), 0) << int(kind);
        EXPECT_EQ(scene.fDriver->GetReadLocation(), 16384u);
    }
    // The residual reaches the driver through the base interface; a block that moved whole has
    // none.
    sDataScene scene(1, 200);
    scene.PutPicture(1, 65536);
    std::vector<uint8_t> buffer(8192);
    sSimFault fault;
    fault.fOpcode = 0x28;
    fault.fSelector = 9;
    fault.fKind = eSimFaultKind::kShortTransfer;
    fault.fValue = 1000;
    scene.Back().Faults().Add(fault);
    CHWInterface& base = scene.fHw;
    EXPECT_EQ(scene.fDriver->ReadDataBlock(9, buffer.data(), 8192, 0, 0), -2);
    EXPECT_EQ(base.GetLastResidual(), 8192u - 1000);
    EXPECT_EQ(scene.fDriver->ReadDataBlock(9, buffer.data(), 8192, 0, 0), 0);
    EXPECT_EQ(base.GetLastResidual(), 0u);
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

TEST(QuellmarinHWData, DriverSwappedDuringAnAsynchronousRead)
{
    // The controller swaps in another driver while a block is still being read asynchronously and
    // deletes the old one. The block completes under the new driver, which then reads the picture
    // whole with transfer timing of its own.
    for (bool successorIsR36 : {false, true}) {
        SCOPED_TRACE(testing::Message() << "successor R36 " << successorIsR36);
        sDataScene scene(1, 200);
        const uint32_t size = 256 * 1024;
        scene.PutPicture(2, size);
        std::vector<uint8_t> buffer(size_t(scene.fDriver->MaxBlockSize()) + 512);
        int32_t length = 65536;
        bool last = false;
        ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, true, false), 1);
        CCameraHW& predecessor = *scene.fDriver;
        std::unique_ptr<CCameraHW> next;
        if (successorIsR36)
            next = std::make_unique<CProtocolR36HW>(predecessor);
        else
            next = std::make_unique<CDataDriver>(predecessor);
        CCameraHW* successor = next.get();
        scene.fCamera.SetHW(std::move(next));
        scene.fDriver = nullptr;
        int rounds = 0;
        while (successor->PollAsyncCommand() && rounds < 1000) {
            scene.fSim.Clock().Advance(1);
            ++rounds;
        }
        EXPECT_LT(rounds, 1000);
        EXPECT_EQ(successor->GetLastAsyncStatus(), 0);
        if (successorIsR36)
            continue;
        auto* driver = static_cast<CDataDriver*>(successor);
        driver->Attach(1, 200);
        scene.fDriver = driver;
        const std::vector<uint8_t> picture = scene.PutPicture(2, size);
        std::vector<uint8_t> received;
        last = false;
        for (int round = 0; round < 100 && !last; ++round) {
            length = 65536;
            const int32_t status = driver->ReadData(buffer.data(), &length, round == 0, &last, true, false);
            ASSERT_GE(status, 0) << round;
            while (status == 1 && driver->PollAsyncCommand())
                scene.fSim.Clock().Advance(1);
            if (length > 0)
                received.insert(received.end(), buffer.begin(), buffer.begin() + length);
        }
        ASSERT_GE(received.size(), size);
        received.resize(size);
        EXPECT_EQ(received, picture);
        EXPECT_GT(driver->GetTransferRate(), 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Calibration.

TEST(QuellmarinHWData, CalibrationReadsToTheTotal)
{
    const std::vector<uint8_t> plain = GeneratedBlock(false);
    const std::vector<uint8_t> fourOutput = GeneratedBlock(true);
    // Kind 0 reads the block's length (at 4); kind 3 up to the pixel images (at 92); kind 4 of a
    // four-output block up to its row list (at 228) when the pixel tables (at 92) lie beyond the
    // capacity.
    ASSERT_GT(Get32(fourOutput, 92), Get32(fourOutput, 228));
    ASSERT_GT(Get32(fourOutput, 92), 2 * 2048u);   // room for a whole unit below it
    const struct {
        int32_t fKind;
        const std::vector<uint8_t>& fBlock;
        uint32_t fCapacity, fExpected;
    } cases[] = {
        {0, plain, uint32_t(plain.size()) + 4096, Get32(plain, 4)},
        {3, plain, uint32_t(plain.size()), Get32(plain, 92)},
        {4, fourOutput, Get32(fourOutput, 92) - 16, Get32(fourOutput, 228)},
    };
    EXPECT_EQ(Get32(plain, 4), plain.size());
    for (const auto& c : cases) {
        sDataScene scene(1, 200);
        scene.Reads().SetCalibration(c.fBlock);
        std::vector<uint8_t> buffer(c.fCapacity);
        int32_t length = int32_t(c.fCapacity);
        CProgress progress;
        progress.Start(1000, "", false, false);
        ASSERT_EQ(scene.fDriver->ReadCalibrationHeader(buffer.data(), &length, c.fKind, &progress), 0) << c.fKind;
        if (c.fKind != 4) {
            EXPECT_EQ(uint32_t(length), c.fExpected) << c.fKind;
        } else {
            EXPECT_GE(uint32_t(length), c.fExpected);
        }
        EXPECT_EQ(memcmp(buffer.data(), c.fBlock.data(), c.fExpected), 0) << c.fKind;
        EXPECT_EQ(progress.GetLastValue(), 1000.0);
        // Selector 138 for kinds 0, 2 and 4 on a back with the second calibration selector.
        EXPECT_EQ(scene.Cdbs(c.fKind == 3 ? "28000A" : "28008A").empty(), false) << c.fKind;
    }
}

TEST(QuellmarinHWData, CalibrationOfTheBacksSceneByDefault)
{
    // A back whose calibration nobody set serves the block of its scene's capture.
    sDataScene scene(1, 200);
    const std::vector<uint8_t> block = scene.Back().ExpectedCapture(0).fCalibrationBlock;
    ASSERT_GE(block.size(), 512u);
    std::vector<uint8_t> buffer((block.size() + 2047) / 2048 * 2048);
    int32_t length = int32_t(buffer.size());
    ASSERT_EQ(scene.fDriver->ReadCalibrationHeader(buffer.data(), &length, 0, nullptr), 0);
    EXPECT_EQ(size_t(length), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
}

TEST(QuellmarinHWData, CalibrationRefusesForeignBlocks)
{
    // Version 5, a version whose second byte (33) is set, and a foreign magic.
    const struct {
        const char* fMagic;
        uint16_t fVersion;
    } cases[] = {{"GAIN", 5}, {"HAIN", 0x106}, {"GAIX", 6}};
    for (const auto& c : cases) {
        sDataScene scene(1, 140);
        scene.Reads().SetCalibration(GeneratedBlock(false, c.fMagic, c.fVersion));
        std::vector<uint8_t> buffer(40000);
        int32_t length = 40000;
        testing::internal::CaptureStderr();
        EXPECT_EQ(scene.fDriver->ReadCalibrationHeader(buffer.data(), &length, 0, nullptr), -2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ReadCalibrationHeader("), std::string::npos) << err;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(scene.Cdbs("28000A").size(), 1u);   // selector 10: no feature, device type 1
    }
    // HAIN of version 6 is taken.
    sDataScene scene(1, 140);
    const std::vector<uint8_t> block = GeneratedBlock(false, "HAIN", 6);
    scene.Reads().SetCalibration(block);
    std::vector<uint8_t> buffer((block.size() + 2047) / 2048 * 2048);
    int32_t length = int32_t(buffer.size());
    EXPECT_EQ(scene.fDriver->ReadCalibrationHeader(buffer.data(), &length, 0, nullptr), 0);
    EXPECT_EQ(size_t(length), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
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
    std::vector<uint8_t> headers[2];
    for (int order = 0; order < 2; ++order) {
        sSimHeaderSpec spec;
        spec.fLittleEndian = order != 0;
        spec.fImageId = 21;
        spec.fLinkedId = 22;
        spec.fLength = 0;
        headers[order] = CSimReads::MakeHeader(spec);
        ASSERT_FALSE(headers[order].empty());
    }
    const std::vector<uint8_t> blocks[2] = {GeneratedBlock(false), GeneratedBlock(true)};
    for (int round = 0; round < 400; ++round) {
        // The directories and their values lie before the preview strip, in the first 2 KB.
        std::vector<uint8_t> header = headers[round & 1];
        const int mutations = 1 + int(random() % 8);
        for (int m = 0; m < mutations; ++m) {
            const size_t at = random() % std::min<size_t>(header.size(), 2048);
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
            std::vector<uint8_t> block = blocks[(round / 20) & 1];
            for (uint32_t at : {4u, 92u, 228u})
                Put32(block, at, uint32_t(random()));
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
