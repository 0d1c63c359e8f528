// The capture manager over a fetcher whose captures the test itself delivers, block by block as
// the fetch thread does: the slots with their real capture and compressor threads, the header
// the manager makes of a capture's header block, reading while the capture arrives, the read
// failures, the compression buffers and the statistics on a virtual clock.
#include "UCaptureManager.h"

#include "ConvertedCapture.h"
#include "FixtureFolder.h"
#include "GatedStreamFactory.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCameraData.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UHWInterface.h"
#include "ULosslessJpegReader.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USimReads.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> gNow{1000};
uint32_t VirtualNow()
{
    return gNow.load();
}

class CPresentInterface : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return 0; }
    void SetDeviceLost(bool lost) override { fLost = lost; }
    bool IsDeviceLost() override { return fLost; }
    std::atomic<bool> fLost{false};
};

class CTestBack : public CCameraHW {
public:
    CTestBack() { SetInterface(&fInterface); }
    ~CTestBack() override { SetInterface(nullptr); }
    CPresentInterface fInterface;
};

// A generator capture as the back sends it: the header block, then its top dark rows and its raw
// data; and the whole file the card import reads.
struct sTethered {
    int32_t fId = 0;
    sCaptureResult fCapture;
    std::vector<uint8_t> fHeader;
    std::vector<uint8_t> fData;
};

sTethered MakeTethered(int32_t id, bool compressed)
{
    sCaptureParameters p;
    p.fSensorType = 7;
    p.fWidth = 320;
    p.fHeight = 240;
    p.fEncoding = compressed ? 3 : 1;
    p.fCalibration = "full";
    p.fCaptureId = uint32_t(id);
    p.fSeed = 7;
    p.fPreviewWidth = 16;
    p.fPreviewHeight = 12;
    sTethered t;
    t.fId = id;
    std::string why;
    EXPECT_EQ(MakeCapture(p, t.fCapture, &why), 0) << why;
    t.fHeader = CSimReads::HeaderOf(t.fCapture);
    if (t.fHeader.size() < 65536)
        t.fHeader.resize(65536, 0);   // the storage record's header size
    const uint32_t topBytes = uint32_t(t.fCapture.fTopDark.size() * 2);
    EXPECT_GT(topBytes, 0u);
    EXPECT_GE(t.fCapture.fRawOffset, topBytes);
    const auto& bytes = t.fCapture.fBytes;
    t.fData.assign(bytes.begin() + (t.fCapture.fRawOffset - topBytes),
                   bytes.begin() + t.fCapture.fRawOffset + t.fCapture.fRawByteCount);
    return t;
}

// The back's calibration, made from the capture file as the card import makes it.
std::unique_ptr<CMorvaneCFCalibration> CalibrationOf(const sTethered& t)
{
    std::vector<uint8_t> bytes = t.fCapture.fBytes;
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    CRawTiffHeader source;
    EXPECT_TRUE(source.Read(stream, false) && source.LoadAllTagData(stream));
    int32_t black = 0;
    CRawImageFileData::GetBlackLevel(&source, black);
    CStreamDirectMemory memory(bytes.data(), uint32_t(bytes.size()));
    memory.SetByteOrder(false);
    CRawImageFileData data(&source, &memory);
    return std::unique_ptr<CMorvaneCFCalibration>(
        data.CreateCalibration(CRawImageFileData::GetRawCorrectionFlags(&source) | 0x1800, black));
}

// The corrected mosaic of a header's raw strip, decoded when it is a lossless stream.
std::vector<uint16_t> MosaicOf(const CRawTiffHeader& header)
{
    int32_t width = 0, height = 0;
    CRawTiffHeader& h = const_cast<CRawTiffHeader&>(header);
    if (!CRawImageFileData::GetRawSize(&h, width, height))
        return {};
    const CRawTiffBuffer* strip = header.FindBuffer(kRawIfd, kStripOffsets);
    if (!strip)
        return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(strip->GetData());
    std::vector<uint16_t> mosaic(size_t(width) * height);
    if (strip->GetLength() == mosaic.size() * 2) {
        if (strip->GetLength() < mosaic.size() * 2)
            return {};
        std::memcpy(mosaic.data(), bytes, mosaic.size() * 2);
        return mosaic;
    }
    CLosslessJpegReader reader;
    reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
    reader.SetInput(bytes, strip->GetLength());
    if (reader.Decode(mosaic.data(), 1, -1) != int32_t(mosaic.size()))
        return {};
    return mosaic;
}

// The fetcher as the fetch thread fills it; a test may step into each read.
class CTestFetcher : public CCaptureFetcher {
public:
    explicit CTestFetcher(CCameraHW* device) : CCaptureFetcher(device, nullptr) {}

    CCaptureData* CreateNewCaptureData(int32_t id, const uint8_t*, int32_t, CCaptureHeader*) override
    {
        return new CCaptureData(id, nullptr, 0);
    }
    int32_t ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                            bool* decodeError) override
    {
        ++fReads;
        if (fOnRead && fOnRead(destination, maximum, endOfData, decodeError))
            return fInjected;
        return CCaptureFetcher::ReadCaptureData(id, destination, maximum, endOfData, decodeError);
    }

    void Announce(const sTethered& t)
    {
        ASSERT_TRUE(AddHeader(t.fHeader.data(), int32_t(t.fHeader.size()), false))
            << testing::PrintToString(TakeLogEntries());
        CMutexProtector lock(GetMutex());
        CaptureDataForID(t.fId)->SetAvailable(true);
    }
    // The next `count` bytes of the capture arrive; the last ones complete it.
    void Arrive(const sTethered& t, size_t& position, size_t count)
    {
        CMutexProtector lock(GetMutex());
        CCaptureData* capture = CaptureDataForID(t.fId);
        count = std::min(count, t.fData.size() - position);
        const bool last = position + count == t.fData.size();
        capture->WriteImageBlock(t.fData.data() + position, int32_t(count), last);
        position += count;
        if (last && !capture->IsAllDataReady())
            capture->SetRawSize(uint32_t(t.fData.size()));
        NotifyArrival();
    }
    void ArriveWhole(const sTethered& t)
    {
        size_t position = 0;
        Arrive(t, position, t.fData.size());
    }
    // A capture done with is offered no more.
    void Withdraw(int32_t id)
    {
        CMutexProtector lock(GetMutex());
        if (CCaptureData* capture = CaptureDataForID(id))
            capture->SetAvailable(false);
    }
    // The header block stays, but no raw header can be read from it any more.
    void SpoilHeaderBlock(int32_t id)
    {
        CMutexProtector lock(GetMutex());
        std::memset(fHeaderBlocks[id].data(), 0, 8);
    }
    uint64_t ReadPosition(int32_t id)
    {
        CMutexProtector lock(GetMutex());
        CCaptureData* capture = CaptureDataForID(id);
        return capture ? capture->GetReadPosition() : 0;
    }

    std::atomic<int32_t> fReads{0};
    // Returns true to answer the read itself with fInjected.
    std::function<bool(uint8_t*, int32_t, bool*, bool*)> fOnRead;
    int32_t fInjected = 0;
};

class CRecordingProgress : public CProgress {
public:
    void SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds) override
    {
        ++fCalls;
        fTotal = total;
        fSeconds = remainingSeconds;
    }
    int32_t fCalls = 0, fTotal = -1, fSeconds = -1;
};

class CaptureManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        gNow = 1000;
        TakeLogEntries();
    }
    std::unique_ptr<CCaptureManager> Manager(int32_t slots, bool calibrated = true)
    {
        auto manager = std::make_unique<CCaptureManager>(&fFetcher, slots, &fTasks, VirtualNow, nullptr, nullptr);
        if (calibrated) {
            if (!fCalibration)
                fCalibration = CalibrationOf(MakeTethered(1, false));
            manager->SetCalibration(fCalibration.get());
        }
        return manager;
    }
    // Waits (in real time, the threads being real) until the slot's capture thread answered.
    static bool AwaitReady(CRemoteCapture& slot)
    {
        for (int32_t i = 0; i < 3000; ++i) {
            if (slot.IsReady(gNow))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static int32_t SlotOf(CCaptureManager& manager, int32_t id)
    {
        for (int32_t i = 0; i < manager.GetSlotCount(); ++i)
            if (!manager.GetSlot(i)->IsIdle() && manager.GetSlot(i)->GetImageId() == id)
                return i;
        return -1;
    }
    // What the controller does with a finished slot, short of writing its file.
    void Finish(CCaptureManager& manager, int32_t index)
    {
        CRemoteCapture* slot = manager.GetSlot(index);
        const int32_t id = slot->GetImageId();
        // The compressed raw data has gone to its file: its buffer is free again.
        if (slot->GetHeader())
            if (const CRawTiffBuffer* strip = slot->GetHeader()->FindBuffer(kRawIfd, kStripOffsets))
                manager.FreeCompressionBuffer(strip->GetData());
        slot->Release(gNow);
        fFetcher.ReleaseCaptures(id, -1);
        fFetcher.Withdraw(id);
    }

    CInstalledDebugManager<> fDebug;
    CTaskManagerMac fTasks;
    CTestBack fBack;
    CTestFetcher fFetcher{&fBack};
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
};

}   // namespace

// A capture converted by its slot is the whole-capture conversion of the same file, whether it
// was lent whole or read while it arrived (with the streamed correction between the reads); the
// header the manager made has the tethered edits.
TEST_F(CaptureManagerTest, ConvertsACaptureAsTheWholeFileConversionDoes)
{
    std::string timing = "capturetiming";
    fDebug.fManager.SetKey(timing, false, 1);
    const struct {
        const char* fWhat;
        bool fCompressed;
        bool fArriving;
    } cases[] = {{"uncompressed, lent whole", false, false},
                 {"uncompressed, read while arriving", false, true},
                 {"lossless, lent whole", true, false},
                 {"lossless, read while arriving", true, true}};
    int32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        auto manager = Manager(1);
        const sTethered t = MakeTethered(++id, c.fCompressed);
        fFetcher.Announce(t);
        if (!c.fArriving)
            fFetcher.ArriveWhole(t);
        TakeLogEntries();
        manager->CaptureAvailable(nullptr, true);
        ASSERT_EQ(SlotOf(*manager, t.fId), 0);
        if (c.fArriving) {
            size_t position = 0;
            const size_t step = t.fData.size() / 9 + 1;
            while (position < t.fData.size()) {
                fFetcher.Arrive(t, position, step);
                // The capture thread takes what arrived before the next block comes.
                for (int32_t i = 0; i < 2000 && fFetcher.ReadPosition(t.fId) < position; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        CRemoteCapture& slot = *manager->GetSlot(0);
        ASSERT_TRUE(AwaitReady(slot));
        const auto log = TakeLogEntries();
        ASSERT_EQ(slot.GetResult(), 0) << testing::PrintToString(log);
        EXPECT_EQ(manager->GetLentReads(), c.fArriving ? 0 : 1);
        // Between the reads the lossless stream was decoded as far as it had arrived.
        if (c.fArriving && c.fCompressed)
            EXPECT_FALSE(LogHas(log, "PreRunPos=-1(-1)"));
        EXPECT_TRUE(LogHas(log, "PreRunPos="));

        // The whole-capture conversion of the capture file.
        std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(t.fCapture.fBytes);
        ASSERT_NE(expected, nullptr);
        const std::vector<uint16_t> want = MosaicOf(*expected);
        ASSERT_FALSE(want.empty());
        ASSERT_NE(slot.GetHeader(), nullptr);
        EXPECT_TRUE(MosaicOf(*slot.GetHeader()) == want);

        // The header edits.
        CRawTiffHeader& header = *slot.GetHeader();
        for (const auto& [where, tag] : std::vector<std::pair<int32_t, uint16_t>>{{kMakerNoteIfd, kCorrectionDataMaker},
                                                                                  {kMakerNoteIfd, kExtraPreviewDarkDataMaker},
                                                                                  {kMakerNoteIfd, kExtraPreviewDarkSizeMaker},
                                                                                  {kMakerNoteIfd, kPreviewTypeMaker},
                                                                                  {kIfd0, kStripByteCounts}})
            EXPECT_EQ(header.FindTag(where, tag), nullptr) << where << " " << tag;
        int32_t source = 0;
        EXPECT_TRUE(header.GetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, source));
        EXPECT_EQ(source, 2);
        uint32_t topOffset = 0, topBytes = 1;
        if (CRawImageFileData::GetTopBlackData(&header, topOffset, topBytes))
            EXPECT_EQ(topBytes, 0u);

        // Its compression buffer is the manager's, told apart from others.
        int32_t length = 0;
        if (c.fCompressed) {
            EXPECT_TRUE(slot.AwaitCompressorTask(&length));
            EXPECT_GT(length, 0);
            const CRawTiffBuffer* strip = header.FindBuffer(kRawIfd, kStripOffsets);
            ASSERT_NE(strip, nullptr);
            EXPECT_TRUE(manager->IsCompressionBuffer(strip->GetData()));
        }
        Finish(*manager, 0);
        EXPECT_TRUE(slot.IsIdle());
        EXPECT_EQ(slot.GetHeader(), nullptr);
    }
    fDebug.fManager.RemoveKey(timing, false);
}

// Slots are started in id order on the captures that wait, and First hands them back in id
// order whatever order they finish in; a capture that finds every slot busy waits, and the
// wait is counted.
TEST_F(CaptureManagerTest, SlotsStartAndFinishInIdOrder)
{
    auto manager = Manager(3);
    std::vector<sTethered> captures;
    for (int32_t id = 1; id <= 4; ++id) {
        captures.push_back(MakeTethered(id, false));
        fFetcher.Announce(captures.back());
    }
    manager->CaptureAvailable(nullptr, false);
    EXPECT_EQ(SlotOf(*manager, 1), 0);
    EXPECT_EQ(SlotOf(*manager, 2), 1);
    EXPECT_EQ(SlotOf(*manager, 3), 2);
    EXPECT_EQ(SlotOf(*manager, 4), -1);   // waits for a slot
    EXPECT_EQ(manager->HighestSlotId(), 3);
    EXPECT_TRUE(manager->HasOtherWork(0));

    // The last one finishes first: nothing is handed out before the first.
    fFetcher.ArriveWhole(captures[2]);
    ASSERT_TRUE(AwaitReady(*manager->GetSlot(2)));
    EXPECT_EQ(manager->First(), -1);
    int32_t id = 0;
    EXPECT_FALSE(manager->CaptureReady(&id));
    fFetcher.ArriveWhole(captures[1]);
    fFetcher.ArriveWhole(captures[0]);
    ASSERT_TRUE(AwaitReady(*manager->GetSlot(0)));
    EXPECT_TRUE(manager->CaptureReady(&id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(manager->First(), 0);

    // Half a second later slot 0 is done with and capture 4 gets it.
    gNow += 500;
    Finish(*manager, 0);
    manager->CaptureAvailable(nullptr, true);
    EXPECT_EQ(SlotOf(*manager, 4), 0);
    EXPECT_EQ(manager->GetThreadWait(), 500u);
    ASSERT_TRUE(AwaitReady(*manager->GetSlot(1)));
    EXPECT_EQ(manager->First(), 1);
    Finish(*manager, 1);
    EXPECT_EQ(manager->First(), 2);
    Finish(*manager, 2);
    fFetcher.ArriveWhole(captures[3]);
    ASSERT_TRUE(AwaitReady(*manager->GetSlot(0)));
    EXPECT_EQ(manager->First(), 0);
    Finish(*manager, 0);
    EXPECT_FALSE(manager->HasOtherWork(-1));
}

// One slot takes the captures strictly one after the other.
TEST_F(CaptureManagerTest, OneSlotTakesOneCaptureAtATime)
{
    auto manager = Manager(1);
    std::vector<sTethered> captures;
    for (int32_t id = 1; id <= 3; ++id) {
        captures.push_back(MakeTethered(id, false));
        fFetcher.Announce(captures.back());
        fFetcher.ArriveWhole(captures.back());
    }
    for (int32_t id = 1; id <= 3; ++id) {
        manager->CaptureAvailable(nullptr, true);
        EXPECT_EQ(SlotOf(*manager, id), 0);
        for (int32_t later = id + 1; later <= 3; ++later)
            EXPECT_EQ(SlotOf(*manager, later), -1);
        ASSERT_TRUE(AwaitReady(*manager->GetSlot(0)));
        EXPECT_EQ(manager->GetSlot(0)->GetResult(), 0) << testing::PrintToString(TakeLogEntries());
        EXPECT_EQ(manager->First(), 0);
        Finish(*manager, 0);
    }
    EXPECT_EQ(manager->GetSlot(0)->fCount, 3u);
}

// Without slots or without a calibration nothing starts; the progress is still reported.
TEST_F(CaptureManagerTest, NothingStartsWithoutSlotsOrCalibration)
{
    const sTethered t = MakeTethered(1, false);
    fFetcher.Announce(t);
    const struct {
        const char* fWhat;
        int32_t fSlots;
        bool fCalibrated;
    } cases[] = {{"no slots", 0, true}, {"no calibration", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        auto manager = Manager(c.fSlots, c.fCalibrated);
        CRecordingProgress progress;
        manager->CaptureAvailable(&progress, false);
        EXPECT_EQ(progress.fCalls, 1);
        EXPECT_EQ(progress.fTotal, 0);
        EXPECT_EQ(progress.fSeconds, 2);
        for (int32_t i = 0; i < manager->GetSlotCount(); ++i)
            EXPECT_TRUE(manager->GetSlot(i)->IsIdle());
        EXPECT_EQ(manager->HighestSlotId(), c.fSlots ? 0 : -1);
        EXPECT_EQ(manager->BufferCount(), 3 * c.fSlots);
        EXPECT_EQ(manager->First(), -1);
        char text[200] = {};
        EXPECT_EQ(manager->GetStatistics(text, sizeof text), c.fSlots > 0);
    }
}

// A capture the fetcher has no header for, or whose header block is not a raw header, fails in
// MetaData with its lines; the slot's result says so.
TEST_F(CaptureManagerTest, ACaptureWithoutAUsableHeaderFails)
{
    auto manager = Manager(0);
    const sTethered t = MakeTethered(2, false);
    fFetcher.Announce(t);
    fFetcher.SpoilHeaderBlock(2);
    const struct {
        int32_t fId;
        bool fNoLp;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        CRemoteCapture slot;
        slot.fImageId = c.fId;
        TakeLogEntries();
        manager->RunCapture(&slot);
        EXPECT_EQ(slot.GetResult(), -1);
        EXPECT_EQ(slot.GetHeader(), nullptr);
        const auto log = TakeLogEntries();
        EXPECT_EQ(LogHas(log, "CCaptureManager::MetaData(" + std::to_string(c.fId) + ") no lp!"), c.fNoLp);
        EXPECT_TRUE(LogHas(log, "CCaptureManager::MetaData(" + std::to_string(c.fId) + ") invalid header!"));
        EXPECT_TRUE(LogHas(log, "CCaptureManager::RunCapture Metadata failed"));
    }
}

// Reads that fail: a decode error, a back that goes away, buffers taken away on another thread
// while the read runs (the read ends, and the buffer it reads into stays whole), and a capture
// the fetcher gives up while the slot waits for its data.
TEST_F(CaptureManagerTest, ReadFailures)
{
    auto manager = Manager(0);
    int32_t id = 0;
    const struct {
        const char* fWhat;
        int32_t fResult;
        const char* fLine;
        std::function<void(CRemoteCapture&)> fDuringRead;
    } cases[] = {
        {"decode error", -1, "read error at pos", nullptr},
        {"disconnect", -16, "HW faliure (or disconnect) at pos 4096/", nullptr},
        {"SetBuffers", -1, "CRemoteCapture::SetBuffers(", [](CRemoteCapture& s) { s.SetBuffers(nullptr, 0, nullptr, 0); }},
        {"FreePreAllocated", -1, "CRemoteCapture::FreePreAllocated() while reading!",
         [](CRemoteCapture& s) { EXPECT_TRUE(s.FreePreAllocated()); }},
        {"SourceBuffer", -1, "CRemoteCapture::SourceBuffer(", [](CRemoteCapture& s) {
             uint8_t* buffer = nullptr;
             int32_t size = s.fSourceSize + 1;
             EXPECT_TRUE(s.SourceBuffer(&buffer, &size));
         }},
        // The fetch thread's download of the capture failed on a back still there: it gives the
        // capture up while the slot waits for the rest, which never comes.
        {"given up", -1, "the fetcher gave the capture up at pos 4096/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const sTethered t = MakeTethered(++id, false);
        fFetcher.Announce(t);
        size_t position = 0;
        fFetcher.Arrive(t, position, 4096);
        CRemoteCapture slot;
        slot.fImageId = t.fId;
        CCameraData* converter = nullptr;
        ASSERT_EQ(manager->MetaData(&slot, &converter), 0);
        std::unique_ptr<CCameraData> owned(converter);
        const bool disconnect = std::string(c.fWhat) == "disconnect";
        uint8_t* readInto = nullptr;
        fFetcher.fOnRead = [&](uint8_t* destination, int32_t maximum, bool* end, bool* decodeError) {
            if (fFetcher.fReads == 1)
                return false;   // the bytes that arrived
            if (std::string(c.fWhat) == "decode error") {
                *end = false;
                *decodeError = true;
                fFetcher.fInjected = 0;
                return true;
            }
            if (std::string(c.fWhat) == "given up") {
                if (fFetcher.fReads == 2)
                    fFetcher.DeleteCapture(t.fId);
                // A read that keeps waiting is ended here, so that the test fails instead of hanging.
                *end = false;
                *decodeError = fFetcher.fReads > 50;
                fFetcher.fInjected = 0;
                return *decodeError;
            }
            if (disconnect) {
                fBack.fInterface.SetDeviceLost(true);
                *end = false;
                *decodeError = false;
                fFetcher.fInjected = 0;
                return true;
            }
            // The controller's thread takes the buffers; the read then still fills the one it had.
            readInto = destination;
            std::thread controller([&] { c.fDuringRead(slot); });
            controller.join();
            std::memset(destination, 0x5A, size_t(std::min(maximum, 64)));
            *end = false;
            *decodeError = false;
            fFetcher.fInjected = std::min(maximum, 64);
            return true;
        };
        fFetcher.fReads = 0;
        TakeLogEntries();
        EXPECT_EQ(manager->ReadCapture(&slot, converter), c.fResult);
        fFetcher.fOnRead = nullptr;
        fBack.fInterface.SetDeviceLost(false);
        const auto log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, c.fLine));
        EXPECT_TRUE(LogHas(log, "CCaptureManager::ReadCapture() failed"));
        EXPECT_EQ(slot.fReading.load(), 0);
        if (disconnect)
            EXPECT_EQ(fFetcher.GetReadErrorId(), t.fId);
        if (c.fDuringRead) {
            EXPECT_EQ(slot.fReadAbort.load(), 1);
            ASSERT_NE(readInto, nullptr);
            EXPECT_EQ(readInto[0], 0x5A);   // still the slot's memory until the read ended
        }
        // The next read of the slot starts afresh.
        fFetcher.fReads = 0;
    }
}

// Compression buffers: made at the temporary count's 5/2, reused, told apart; one that cannot
// be had is logged and leaves its entry free.
TEST_F(CaptureManagerTest, CompressionBuffers)
{
    auto manager = Manager(1);
    EXPECT_EQ(manager->BufferCount(), 3);
    CRemoteCapture slot;
    slot.SetTemporaryCount(1000);
    uint32_t size = 0;
    uint8_t* first = manager->CompressionBuffer(&slot, &size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(size, 2500u);
    uint8_t* second = manager->CompressionBuffer(&slot, &size);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(manager->CompressionBuffer(&slot, &size), nullptr);   // both in use
    EXPECT_TRUE(manager->IsCompressionBuffer(first));
    EXPECT_FALSE(manager->IsCompressionBuffer(&size));

    CRemoteCapture huge;
    huge.SetTemporaryCount(INT32_MAX);
    TakeLogEntries();
    CCaptureManager other(nullptr, 1, nullptr, VirtualNow, nullptr, nullptr);
    EXPECT_EQ(other.CompressionBuffer(&huge, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureManager::CompressionBuffer NULL buffer"));
    EXPECT_NE(other.CompressionBuffer(&slot, &size), nullptr);   // the entry was left free
}

// The statistics follow the virtual clock: idle until the first start, busy until ready, held
// until released; a text too small for every row keeps the rows that fit.
TEST_F(CaptureManagerTest, Statistics)
{
    auto manager = Manager(2);
    const sTethered t = MakeTethered(1, false);
    fFetcher.Announce(t);
    fFetcher.ArriveWhole(t);
    gNow = 2000;
    manager->CaptureAvailable(nullptr, true);
    ASSERT_EQ(SlotOf(*manager, 1), 0);
    gNow = 2300;
    ASSERT_TRUE(AwaitReady(*manager->GetSlot(0)));
    gNow = 2450;
    Finish(*manager, 0);
    gNow = 3000;
    char text[256] = {};
    EXPECT_TRUE(manager->GetStatistics(text, sizeof text));
    EXPECT_STREQ(text, "WaitThread\t0\nRemoteCapture\tCount\tIdleTime\tBusyTime\tHoldTime\n"
                       "0\t1\t550\t300\t150\n"
                       "1\t0\t1000\t0\t0\n");
    const size_t header = std::strlen("WaitThread\t0\nRemoteCapture\tCount\tIdleTime\tBusyTime\tHoldTime\n");
    const size_t firstRow = std::strlen("0\t1\t550\t300\t150\n");
    char small[256] = {};
    EXPECT_TRUE(manager->GetStatistics(small, int32_t(header + firstRow + 3)));
    EXPECT_EQ(std::string(small), std::string(text, header + firstRow));
    manager->ResetStatistics();
    EXPECT_TRUE(manager->GetStatistics(text, sizeof text));
    EXPECT_STREQ(text, "WaitThread\t0\nRemoteCapture\tCount\tIdleTime\tBusyTime\tHoldTime\n"
                       "0\t0\t550\t0\t0\n"
                       "1\t0\t1000\t0\t0\n");
}

// One slot has two compression buffers, and both can wait in the write records (one with the
// writer, one filled for it) when the slot starts its next capture, which is then read at once
// from the fetcher's lent buffer: that capture still converts, into the conversion's own memory,
// and every file is written whole.
TEST_F(CaptureManagerTest, OneSlotConvertsWhileBothWriteRecordsHoldItsBuffers)
{
    CFixtureFolder folder;
    CInstalledGatedFactory factory;
    auto manager = Manager(1);
    // However the test ends, the gate is open before the manager finishes its writes.
    struct CGateOpener {
        ~CGateOpener() { fFactory.Open(); }
        CGatedFactory& fFactory;
    } opener{factory.fFactory};
    std::vector<sTethered> captures;
    for (int32_t id = 1; id <= 3; ++id) {
        captures.push_back(MakeTethered(id, true));
        fFetcher.Announce(captures.back());
        fFetcher.ArriveWhole(captures.back());
    }
    const auto path = [&](int32_t id) { return folder.Path("T" + std::to_string(id) + ".vxf"); };
    const auto capture = [&](int32_t id) {
        CRemoteCapture& slot = *manager->GetSlot(0);
        EXPECT_EQ(slot.GetImageId(), id);
        EXPECT_TRUE(AwaitReady(slot));
        EXPECT_EQ(slot.GetResult(), 0) << testing::PrintToString(TakeLogEntries());
        CRawImageFile document(CFileSpec(path(id).c_str()), true, 0);
        return manager->Capture(&document, nullptr, nullptr, nullptr, nullptr, false);
    };
    struct CListener : CWrittenFileListener {
        void FileWritten(const CFileSpec&) override { ++fCount; }
        int32_t fCount = 0;
    } listener;
    factory.fFactory.Close();
    manager->CaptureAvailable(nullptr, true);
    // Capture 1 goes into a record, which the writer holds at the gate.
    ASSERT_EQ(capture(1), 0);
    ASSERT_TRUE(manager->WriteCapture(CFileSpec(), &listener, nullptr));
    factory.fFactory.AwaitWriter(1);
    // Capture 2 goes into the other record: the slot starts on capture 3 with no buffer free.
    TakeLogEntries();
    ASSERT_EQ(capture(2), 0);
    ASSERT_EQ(capture(3), 0);
    factory.fFactory.Open();
    ASSERT_TRUE(manager->WriteCapture(CFileSpec(), &listener, nullptr));
    uint32_t result = 0;
    EXPECT_TRUE(manager->WaitForWrite(&result, nullptr, &listener, true));
    EXPECT_EQ(listener.fCount, 2);
    for (const sTethered& t : captures) {
        SCOPED_TRACE(t.fId);
        const std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(t.fCapture.fBytes);
        ASSERT_NE(expected, nullptr);
        EXPECT_TRUE(RawSamplesOf(path(t.fId)) == MosaicOf(*expected));
    }
}

// A slot waiting for its capture's data sleeps until the fetcher announces more (it looks again
// at most every 10 ms, not in a busy loop) and takes what arrives at once. A manager that goes
// while a slot still waits ends that read and its threads, and frees what the slot had.
TEST_F(CaptureManagerTest, GoingAwayEndsAReadThatWaits)
{
    auto manager = Manager(2);
    const sTethered t = MakeTethered(1, true);
    fFetcher.Announce(t);
    size_t position = 0;
    fFetcher.Arrive(t, position, t.fData.size() / 3);
    manager->CaptureAvailable(nullptr, true);
    ASSERT_EQ(SlotOf(*manager, 1), 0);
    for (int32_t i = 0; i < 2000 && fFetcher.ReadPosition(1) < position; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fFetcher.ReadPosition(1), position);
    // Nothing arrives for 300 ms: a polling read would ask the fetcher thousands of times.
    const int32_t before = fFetcher.fReads;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(fFetcher.fReads - before, 100);
    fFetcher.Arrive(t, position, t.fData.size() / 3);
    for (int32_t i = 0; i < 2000 && fFetcher.ReadPosition(1) < position; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fFetcher.ReadPosition(1), position);
    TakeLogEntries();
    manager.reset();
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureManager::ReadCapture(id=1) read error at pos"));
}

// A new calibration waits for the runs under way, which convert on the one the camera frees next;
// another back's slots end their reads before their buffers go.
TEST_F(CaptureManagerTest, NewCalibrationOrBackWaitsForTheRunsUnderWay)
{
    auto manager = Manager(2);
    auto awaitReading = [&](int32_t id, size_t position) {
        for (int32_t i = 0; i < 2000 && fFetcher.ReadPosition(id) < position; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const sTethered a = MakeTethered(1, true);
    fFetcher.Announce(a);
    size_t position = 0;
    fFetcher.Arrive(a, position, a.fData.size() / 3);
    manager->CaptureAvailable(nullptr, true);
    ASSERT_EQ(SlotOf(*manager, 1), 0);
    awaitReading(1, position);
    std::thread fetch([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fFetcher.Arrive(a, position, a.fData.size());
    });
    manager->SetCalibration(nullptr);
    fetch.join();
    CRemoteCapture* slot = manager->GetSlot(0);
    EXPECT_TRUE(slot->IsReadyFlag());
    EXPECT_EQ(slot->fResult.load(), 0);
    EXPECT_EQ(manager->GetCalibration(), nullptr);
    manager->SetCalibration(fCalibration.get());
    Finish(*manager, 0);

    const sTethered b = MakeTethered(2, true);
    fFetcher.Announce(b);
    position = 0;
    fFetcher.Arrive(b, position, b.fData.size() / 3);
    manager->CaptureAvailable(nullptr, true);
    ASSERT_GE(SlotOf(*manager, 2), 0);
    awaitReading(2, position);
    TakeLogEntries();
    manager->ResetSlots(true);
    EXPECT_TRUE(manager->GetSlot(0)->IsIdle());
    EXPECT_TRUE(manager->GetSlot(1)->IsIdle());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureManager::ReadCapture(id=2) read error at pos"));
}

// With the camera's memory pool the slot reads into the end of a pool block and the compression
// buffers are further blocks: nothing of them is the slot's to free, and the capture converts as
// before.
TEST_F(CaptureManagerTest, BuffersFromTheCameraMemoryPool)
{
    const sTethered t = MakeTethered(1, true);
    CCameraMemory pool;
    pool.SetBufferSize(t.fCapture.fRawWidth * (t.fCapture.fRawHeight * 5 / 4));
    pool.SetMode(CCameraMemory::kRemote, 6);
    if (!fCalibration)
        fCalibration = CalibrationOf(MakeTethered(1, false));
    auto manager = std::make_unique<CCaptureManager>(&fFetcher, 1, &fTasks, VirtualNow, &pool, nullptr);
    manager->SetCalibration(fCalibration.get());
    fFetcher.Announce(t);
    size_t position = 0;
    fFetcher.Arrive(t, position, t.fData.size() / 2);
    manager->CaptureAvailable(nullptr, true);
    ASSERT_EQ(SlotOf(*manager, 1), 0);
    fFetcher.Arrive(t, position, t.fData.size());
    CRemoteCapture& slot = *manager->GetSlot(0);
    ASSERT_TRUE(AwaitReady(slot));
    ASSERT_EQ(slot.GetResult(), 0) << testing::PrintToString(TakeLogEntries());

    const auto* block = reinterpret_cast<const uint8_t*>(pool.GetRemoteSlot(0)->GetData());
    const size_t blockBytes = size_t(pool.GetBufferSize()) * 2;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(slot.fSourceBuffer + slot.fSourceSize, block + blockBytes);   // at the block's end
    EXPECT_TRUE(manager->IsCompressionBuffer(pool.GetRemoteSlot(1)->GetData()));
    EXPECT_TRUE(manager->IsCompressionBuffer(pool.GetRemoteSlot(2)->GetData()));
    std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(t.fCapture.fBytes);
    ASSERT_NE(expected, nullptr);
    EXPECT_TRUE(MosaicOf(*slot.GetHeader()) == MosaicOf(*expected));
    Finish(*manager, 0);
    // The temporary the calibration's frame needed is the slot's own, the source is the pool's:
    // a reset frees the one and leaves the other to the pool.
    manager->ResetSlots(true);
    EXPECT_FALSE(manager->IsCompressionBuffer(pool.GetRemoteSlot(1)->GetData()));
    EXPECT_EQ(slot.fSourceBuffer, nullptr);
    manager.reset();
}

// Idle slots give back their own buffers when they are too small for the coming captures.
TEST_F(CaptureManagerTest, SpareBuffersTooSmallForACaptureGo)
{
    auto manager = Manager(1);
    CRemoteCapture& slot = *manager->GetSlot(0);
    slot.fCaptureSize = 400;
    uint8_t* buffer = nullptr;
    int32_t size = 400;
    ASSERT_TRUE(slot.SourceBuffer(&buffer, &size));
    EXPECT_EQ(size, 400);
    manager->FreeSpareBuffers(10, 8);   // 10 x 10 x 2 = 200 bytes: kept
    EXPECT_EQ(slot.fSourceBuffer, buffer);
    manager->FreeSpareBuffers(20, 8);   // 20 x 10 x 2 = 400 bytes: kept
    EXPECT_EQ(slot.fSourceBuffer, buffer);
    manager->FreeSpareBuffers(20, 12);  // 20 x 15 x 2 = 600 bytes: given back
    EXPECT_EQ(slot.fSourceBuffer, nullptr);
    EXPECT_EQ(slot.fOwnsBuffers, 0);
    EXPECT_EQ(CCaptureManager::CaptureSize(20, 12), 600u);
}
