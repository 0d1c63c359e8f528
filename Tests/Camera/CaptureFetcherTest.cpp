// The capture fetcher against a scripted back: a protocol object that serves generator captures
// the way a tethered back hands out remote captures (the slot's header block, then the data in
// blocks), with the faults a real back shows. Most tests drive the fetch steps on the test's own
// thread, as the fetch thread's loop does; the threaded ones run the real fetch and decompressor
// threads.
#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UClock.h"
#include "UHWInterface.h"
#include "UMemoryFigures.h"
#include "UMutex.h"
#include "UProgress.h"
#include "UQuellmarinHW.h"
#include "UTaskManagerMac.h"
#include "UWorkerTasks.h"

#include "../Support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {
constexpr uint32_t kHeaderLength = 65536;

// A generator capture as the back holds it: the header block (padded to the storage record's
// header length) and the raw data it sends.
struct sPicture {
    int32_t fId = 0;
    bool fCompressed = false;
    std::vector<uint8_t> fHeader;
    std::vector<uint8_t> fData;
    std::vector<uint16_t> fSamples;     // what the data decodes to
};

sPicture MakePicture(int32_t id, bool compressed, int32_t width = 64, int32_t height = 48)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 10;
    parameters.fWidth = width;
    parameters.fHeight = height;
    parameters.fCalibration = "none";
    parameters.fEncoding = compressed ? 3 : 1;
    parameters.fCaptureId = uint32_t(id);
    parameters.fSeed = uint32_t(id);
    parameters.fPreviewWidth = 16;
    parameters.fPreviewHeight = 12;
    sCaptureResult capture;
    std::string error;
    EXPECT_EQ(MakeCapture(parameters, capture, &error), 0) << error;
    sPicture picture;
    picture.fId = id;
    picture.fCompressed = compressed;
    const size_t end = std::min(capture.fBytes.size(), size_t(capture.fPreviewOffset) + capture.fPreviewByteCount);
    picture.fHeader.assign(capture.fBytes.begin(), capture.fBytes.begin() + ptrdiff_t(end));
    picture.fHeader.resize(kHeaderLength, 0);
    picture.fData.assign(capture.fBytes.begin() + capture.fRawOffset,
                         capture.fBytes.begin() + capture.fRawOffset + capture.fRawByteCount);
    picture.fSamples = capture.fSamples;
    return picture;
}

std::vector<uint8_t> SampleBytes(const std::vector<uint16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

class CPresentInterface : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return 0; }
};

// The back: remote captures wait in order; the first is the one a fetch reads.
class CScriptedBack : public CCameraHW {
public:
    CScriptedBack() { SetInterface(&fInterface); }
    ~CScriptedBack() override { SetInterface(nullptr); }

    void Add(sPicture picture)
    {
        std::lock_guard<std::mutex> lock(fLock);
        fQueue.push_back(std::move(picture));
    }

    int32_t TakePicture(int32_t type, int32_t, int32_t, int32_t, int32_t, bool) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (type != 5 || fQueue.empty() || fGone)
            return -1;
        fRecord.fDataLength = uint32_t(fQueue.front().fData.size());
        fCursor = 0;
        fReads = 0;
        return 0;
    }
    bool GetCurrentMemorySlotState(sImageSlotEntry* entry) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (fQueue.empty())
            return false;
        entry->fImageId = fQueue.front().fId;
        entry->fTotalSize = uint32_t(fQueue.front().fData.size());
        return true;
    }
    const sStorageRecord* GetStorageRecord() override { return &fStorage; }
    sCaptureRecord* GetCaptureRecord() override { return &fRecord; }
    int32_t ReadImageHeaderBlock(void* buffer, bool* preview, int32_t) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (fQueue.empty() || fFailHeaderRead)
            return -2;
        std::memcpy(buffer, fQueue.front().fHeader.data(), kHeaderLength);
        if (fGarbleHeader)
            std::memset(buffer, 0x5A, 64);
        *preview = true;
        return 0;
    }
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool, bool preview) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (!buffer) {
            ++fDrained;
            *length = 0;
            return 0;
        }
        if (fGone || fQueue.empty())
            return -2;
        const sPicture& picture = fQueue.front();
        // The length of a finished picture is known again once its data is read.
        if (fRecord.fDataLength == 0)
            fRecord.fDataLength = uint32_t(picture.fData.size());
        const int32_t read = fReads++;
        fFirstFlags.push_back(first);
        if (auto it = fInterleave.find({picture.fId, read}); it != fInterleave.end()) {
            std::memcpy(buffer, it->second.second.data(), kHeaderLength);
            const int32_t code = it->second.first;
            fInterleave.erase(it);
            return code;
        }
        if (read == fEmptyAtRead) {
            *length = 0;
            *last = false;
            return 0;
        }
        if (read == fFailAtRead) {
            if (fVanish) {
                fGone = true;
                SetInterface(nullptr);
            }
            return -2;
        }
        const size_t n = std::min<size_t>(size_t(*length), picture.fData.size() - fCursor);
        std::memcpy(buffer, picture.fData.data() + fCursor, n);
        fCursor += n;
        *length = int32_t(n);
        *last = fCursor >= picture.fData.size() && !fNeverLast;
        return 0;
    }
    void NextRemote(int32_t) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (!fQueue.empty())
            fQueue.pop_front();
    }
    int32_t CountRemoteImages(bool, int32_t*, int32_t* remaining) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (remaining)
            *remaining = 0;
        return fGone ? 0 : int32_t(fQueue.size());
    }
    int32_t MaxBlockSize() override { return fBlock; }
    int32_t MaxBufferSize() override
    {
        std::lock_guard<std::mutex> lock(fLock);
        return fGrowAtRead >= 0 && fReads >= fGrowAtRead ? 2 * fBlock : fBlock;
    }
    bool HasPendingRemoteCapture() override { return true; }
    void SetRemoteCapture(uint8_t) override {}
    int32_t TakePictureFromCamera() override { return ++fReleases, 0; }
    int32_t ReadDataBlock(int32_t selector, void* buffer, int32_t length, uint8_t, uint32_t address) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        fBlockReads.push_back({selector, int32_t(address)});
        if (selector == 8)
            fStorageCursor = 0;
        const size_t n = std::min<size_t>(size_t(length), fStorageImage.size() - fStorageCursor);
        std::memcpy(buffer, fStorageImage.data() + fStorageCursor, n);
        fStorageCursor += n;
        return 0;
    }

    std::mutex fLock;
    CPresentInterface fInterface;
    std::deque<sPicture> fQueue;
    sStorageRecord fStorage = [] {
        sStorageRecord record;
        record.fHeaderSize = kHeaderLength;
        return record;
    }();
    sCaptureRecord fRecord;
    int32_t fBlock = 8192;
    size_t fCursor = 0;
    int32_t fReads = 0;
    int32_t fDrained = 0;
    int32_t fReleases = 0;
    int32_t fFailAtRead = -1;
    int32_t fEmptyAtRead = -1;     // that read hands over nothing, not the last block
    int32_t fGrowAtRead = -1;      // from that read on, the device's largest buffer doubles
    bool fVanish = false;
    bool fGone = false;
    bool fFailHeaderRead = false;
    bool fGarbleHeader = false;
    bool fNeverLast = false;
    // (id, read) -> (result, header block) handed over in place of that read's data
    std::map<std::pair<int32_t, int32_t>, std::pair<int32_t, std::vector<uint8_t>>> fInterleave;
    std::vector<bool> fFirstFlags;
    std::vector<uint8_t> fStorageImage;
    size_t fStorageCursor = 0;
    std::vector<std::pair<int32_t, int32_t>> fBlockReads;
};

// A fetcher whose fetch-run flag a test may set, to drive a run's steps on its own thread.
class CTestFetcher : public CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    void SetFetchBusy(bool busy) { fFetchBusy = busy; }
    const uint8_t* Spare() const { return fSpareBuffer; }
    int32_t LowestAccepted() const { return fLowestAcceptedId; }
};

// The fetch thread's loop, on the calling thread: every waiting capture, block by block.
std::vector<int32_t> FetchAll(CCaptureFetcher& fetcher)
{
    std::vector<int32_t> fetched;
    for (;;) {
        const int32_t id = fetcher.NextFetch();
        if (id <= 0)
            break;
        bool finished;
        do
            finished = fetcher.ReadBlockFromHardware(id);
        while (!finished && fetcher.GetReadErrorId() != id);
        if (!finished) {
            fetcher.DeleteCapture(id);
            break;
        }
        fetcher.MarkFetched();
        fetched.push_back(id);
        int32_t pending = 0;
        if (!fetcher.MoreCapturesPending(&pending))
            break;
    }
    return fetched;
}

std::vector<uint8_t> ReadWhole(CCaptureFetcher& fetcher, int32_t id)
{
    std::vector<uint8_t> bytes;
    uint8_t chunk[3000];
    bool end = false, error = false;
    for (;;) {
        const int32_t n = fetcher.ReadCaptureData(id, chunk, int32_t(sizeof chunk), &end, &error);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    EXPECT_FALSE(error);
    return bytes;
}

// Waits, on the wall clock, for a condition other threads make true; false after 20 s.
template <class F> bool Eventually(F condition)
{
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::system_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class CScopedKey {
public:
    CScopedKey(const char* name, double value) : fName(name) { gDebugManager->SetKey(fName, false, value); }
    ~CScopedKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};

class CaptureFetcher : public testing::Test {
protected:
    void SetUp() override
    {
        fClock->SetReadStep(0);
        TakeLogEntries();
    }
    CScopedVirtualClock fClock;
    CScriptedBack fBack;
};
}   // namespace

// Each capture arrives under its id with its header; its bytes are the data as sent, or the
// samples they decode to when decoding on arrival is allowed.
TEST_F(CaptureFetcher, CapturesArriveWholeUnderTheirIds)
{
    struct sCase {
        const char* fName;
        bool fCompressed;
        bool fDecode;
        int32_t fCount;
        int32_t fBlock;
    };
    const sCase cases[] = {
        {"uncompressed single", false, true, 1, 8192},
        {"uncompressed burst", false, true, 3, 4096},
        {"compressed kept", true, false, 2, 8192},
        {"compressed decoded", true, true, 3, 2048},
        {"compressed decoded in one block", true, true, 1, 2048000},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CScriptedBack back;
        back.fBlock = c.fBlock;
        std::vector<sPicture> pictures;
        for (int32_t i = 0; i < c.fCount; ++i) {
            pictures.push_back(MakePicture(40 + i, c.fCompressed));
            back.Add(pictures.back());
        }
        CTaskManagerMac manager;
        CScopedKey most("maxcfdeccompress", c.fDecode ? 8 : 0);
        CCaptureFetcher fetcher(&back, &manager);
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
        EXPECT_EQ(fetcher.CountCaptures(true), c.fCount);
        EXPECT_EQ(fetcher.CountCaptures(false), c.fCount);
        for (const sPicture& picture : pictures) {
            CCaptureData* capture = fetcher.CaptureDataForID(picture.fId);
            ASSERT_NE(capture, nullptr);
            ASSERT_NE(capture->GetHeader(), nullptr);
            EXPECT_EQ(int32_t(capture->GetHeader()->GetSettings().fImageIdLow), picture.fId);
            EXPECT_TRUE(capture->IsFetched());
            const bool decoded = c.fCompressed && c.fDecode;
            EXPECT_EQ(fetcher.IsDecompressing(picture.fId), decoded);
            const std::vector<uint8_t> expected = decoded || !c.fCompressed ? SampleBytes(picture.fSamples) : picture.fData;
            EXPECT_EQ(ReadWhole(fetcher, picture.fId), expected);
        }
    }
}

// A block that came back empty makes the fetch wait 100 ms after the block that follows it; the
// first block of a run has no block before it and waits for nothing.
TEST_F(CaptureFetcher, OnlyABlockAfterAnEmptyOneWaits)
{
    const struct {
        const char* fName;
        int32_t fEmptyAtRead;
        int64_t fWaited;
    } cases[] = {{"no empty block", -1, 0}, {"second block empty", 1, 100}, {"third block empty", 2, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        CScriptedBack back;
        back.fBlock = 1024;
        back.fEmptyAtRead = c.fEmptyAtRead;
        const sPicture picture = MakePicture(50, false);
        back.Add(picture);
        CCaptureFetcher fetcher(&back);
        const int64_t before = fClock->Peek();
        EXPECT_EQ(FetchAll(fetcher), std::vector<int32_t>{50});
        EXPECT_EQ(fClock->Peek() - before, c.fWaited);
        EXPECT_EQ(ReadWhole(fetcher, 50), SampleBytes(picture.fSamples));
    }
}

// The device's largest buffer grows while a capture is decoded on arrival: the block buffer
// grows with it, and the decompressor still reading the last block from the old buffer finishes
// it first (under ASan a freed block read by the decompressor thread is reported).
TEST_F(CaptureFetcher, ABlockBufferGrowingMidCaptureKeepsTheBlockTheDecoderReads)
{
    CScriptedBack back;
    back.fBlock = CCaptureFetcher::kFirstBlockSize;
    back.fGrowAtRead = 1;
    const sPicture picture = MakePicture(60, true, 2400, 1800);
    ASSERT_GT(picture.fData.size(), size_t(2) * CCaptureFetcher::kFirstBlockSize);
    back.Add(picture);
    CTaskManagerMac manager;
    CCaptureFetcher fetcher(&back, &manager);
    ASSERT_TRUE(fetcher.StartFetch(nullptr));
    ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
    EXPECT_EQ(fetcher.GetMaxBlock(), 2 * CCaptureFetcher::kFirstBlockSize);
    ASSERT_TRUE(fetcher.IsDecompressing(60));
    EXPECT_EQ(ReadWhole(fetcher, 60), SampleBytes(picture.fSamples));
}

TEST_F(CaptureFetcher, PreviewLookupsWalkTheCapturesInIdOrder)
{
    for (int32_t id : {11, 12, 13})
        fBack.Add(MakePicture(id, false));
    CCaptureFetcher fetcher(&fBack);
    EXPECT_EQ(FetchAll(fetcher), (std::vector<int32_t>{11, 12, 13}));
    EXPECT_EQ(fetcher.FindPreviewCapture(0, false, false), 11);
    EXPECT_EQ(fetcher.FindPreviewCapture(12, false, false), 12);
    char trace[200] = {};
    EXPECT_EQ(fetcher.FindPreviewCapture(-1, false, false, trace, sizeof trace), 13);
    EXPECT_STREQ(trace, "(11 HT PSF PVT)(12 HT PSF PVT)(13 HT PSF PVT)");
    EXPECT_TRUE(fetcher.CaptureDataForID(11)->IsPreviewConsumed());
    EXPECT_TRUE(fetcher.CaptureDataForID(12)->IsPreviewConsumed());
    EXPECT_FALSE(fetcher.CaptureDataForID(13)->IsPreviewConsumed());
    // The oldest available one, whatever its preview; a consumed one is no longer previewable.
    EXPECT_EQ(fetcher.FindPreviewCapture(0, false, false), 11);
    EXPECT_EQ(fetcher.FindPreviewCapture(12, false, false), -1);
    EXPECT_EQ(fetcher.NextAvailableCapture(11), 12);
    EXPECT_EQ(fetcher.NextAvailableCapture(13), -1);
    int32_t after = 11;
    EXPECT_EQ(fetcher.CountCompleteAfter(&after), 2);
    EXPECT_EQ(after, 13);
    EXPECT_EQ(fetcher.FirstCompleteCapture(), 11);
    EXPECT_EQ(fetcher.FirstCompleteInMemory(), 11);
    EXPECT_EQ(fetcher.FindInstantPreview(11), 13);
}

// A header block the back hands over in place of data files its capture, and the data read
// goes on.
TEST_F(CaptureFetcher, HeaderBlocksInTheMiddleOfAReadAreFiled)
{
    const struct {
        int32_t fResult;
        bool fHasPreview;
    } cases[] = {{-16, false}, {-9, true}, {-19, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fResult);
        CScriptedBack back;
        back.fBlock = 1024;
        const sPicture first = MakePicture(21, false), other = MakePicture(22, false);
        back.Add(first);
        back.fInterleave[{21, 1}] = {c.fResult, other.fHeader};
        CCaptureFetcher fetcher(&back);
        const int32_t id = fetcher.NextFetch();
        ASSERT_EQ(id, 21);
        while (!fetcher.ReadBlockFromHardware(id))
            ASSERT_EQ(fetcher.GetReadErrorId(), -1);
        CCaptureData* filed = fetcher.CaptureDataForID(22);
        ASSERT_NE(filed, nullptr);
        EXPECT_EQ(filed->HasPreview(), c.fHasPreview);
        EXPECT_FALSE(filed->IsAvailable());
        EXPECT_EQ(ReadWhole(fetcher, 21), SampleBytes(first.fSamples));
        // The repeated read keeps the first-block flag of the read it stands for.
        ASSERT_GE(back.fFirstFlags.size(), 3u);
        EXPECT_TRUE(back.fFirstFlags[0]);
        EXPECT_FALSE(back.fFirstFlags[1]);
        EXPECT_FALSE(back.fFirstFlags[2]);
    }
}

// Only a capture read whole is given up, and drained rather than stored when the device offers
// it again. The id of no capture only says so in the log: the device keeps its picture for a
// later run (it used to be given up, and the picture drained unread).
TEST_F(CaptureFetcher, ACaptureGivenUpIsDrainedNotStored)
{
    CTestFetcher fetcher(&fBack);
    fetcher.DeleteCapture(30);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Could not delete cd for id 30"));
    EXPECT_EQ(fetcher.LowestAccepted(), 0);
    EXPECT_FALSE(fetcher.IsGivenUpId(30));

    fBack.Add(MakePicture(30, false));
    ASSERT_EQ(FetchAll(fetcher), std::vector<int32_t>{30});
    fetcher.DeleteCapture(30);
    EXPECT_EQ(fetcher.LowestAccepted(), 31);
    EXPECT_TRUE(fetcher.IsGivenUpId(30));
    EXPECT_TRUE(fetcher.ReadBlockFromHardware(30));
    EXPECT_EQ(fBack.fDrained, 1);
    EXPECT_EQ(fetcher.CountCaptures(true), 0);
}

// Only a capture that is processed, fetched and shown (or older than the one named) goes; its
// buffer becomes the spare the next capture takes, so a steady run allocates nothing new.
TEST_F(CaptureFetcher, ReleasedBuffersAreReusedAndOnlyFinishedCapturesGo)
{
    const struct {
        bool fProcessed, fFetched, fConsumed;
        bool fGoes;
    } cases[] = {
        {true, true, true, true},   {false, true, true, false}, {true, false, true, false},
        {true, true, false, false}, {false, false, false, false},
    };
    for (const auto& c : cases) {
        CScriptedBack back;
        back.Add(MakePicture(50, false));
        CTestFetcher fetcher(&back);
        FetchAll(fetcher);
        CCaptureData* capture = fetcher.CaptureDataForID(50);
        ASSERT_NE(capture, nullptr);
        capture->SetFetched(c.fFetched);
        capture->SetPreviewConsumed(c.fConsumed);
        capture->SetProcessed(c.fProcessed);
        fetcher.ReleaseCaptures(-1, -1);
        EXPECT_EQ(fetcher.CaptureDataForID(50) == nullptr, c.fGoes);
    }

    CTestFetcher fetcher(&fBack);
    fetcher.SetFetchBusy(true);
    std::set<const uint8_t*> buffers;
    for (int32_t id = 60; id < 66; ++id) {
        fBack.Add(MakePicture(id, false));
        ASSERT_EQ(FetchAll(fetcher), std::vector<int32_t>{id});
        CCaptureData* capture = fetcher.CaptureDataForID(id);
        buffers.insert(capture->GetRawImageData());
        capture->SetPreviewConsumed(true);
        fetcher.ReleaseCaptures(id, -1);
        EXPECT_EQ(fetcher.CaptureDataForID(id), nullptr);
    }
    EXPECT_EQ(buffers.size(), 1u);
    EXPECT_EQ(fetcher.LowestAccepted(), 66);

    // A capture let go while the next one arrives: its buffer waits for the capture after that.
    fBack.fBlock = 1024;
    fBack.Add(MakePicture(70, false));
    ASSERT_EQ(FetchAll(fetcher), std::vector<int32_t>{70});
    const uint8_t* released = fetcher.CaptureDataForID(70)->GetRawImageData();
    fBack.Add(MakePicture(71, false));
    fBack.Add(MakePicture(72, false));
    ASSERT_EQ(fetcher.NextFetch(), 71);
    ASSERT_FALSE(fetcher.ReadBlockFromHardware(71));
    fetcher.CaptureDataForID(70)->SetPreviewConsumed(true);
    fetcher.ReleaseCaptures(70, -1);
    ASSERT_EQ(fetcher.Spare(), released);
    while (!fetcher.ReadBlockFromHardware(71)) {
    }
    fetcher.MarkFetched();
    EXPECT_EQ(fetcher.Spare(), released);
    ASSERT_EQ(FetchAll(fetcher), std::vector<int32_t>{72});
    EXPECT_EQ(fetcher.CaptureDataForID(72)->GetRawImageData(), released);
    EXPECT_EQ(fetcher.Spare(), nullptr);
    EXPECT_EQ(ReadWhole(fetcher, 71), SampleBytes(MakePicture(71, false).fSamples));
    EXPECT_EQ(ReadWhole(fetcher, 72), SampleBytes(MakePicture(72, false).fSamples));
}

TEST_F(CaptureFetcher, PreAllocatedSlotsAreBorrowedAndGivenBack)
{
    const sPicture picture = MakePicture(70, false);
    const uint32_t size = uint32_t(picture.fSamples.size() * 2);
    fBack.Add(picture);
    CCaptureFetcher fetcher(&fBack);
    ASSERT_EQ(fetcher.PreAllocateCaptures(2, size), 0u);
    EXPECT_EQ(fetcher.FindFreeSlot(size), 0);
    EXPECT_EQ(fetcher.FindFreeSlot(size + 1), -1);
    FetchAll(fetcher);
    CCaptureData* capture = fetcher.CaptureDataForID(70);
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(capture->IsBufferNotOwned());
    EXPECT_TRUE(fetcher.IsSlotBuffer(capture->GetRawImageData()));
    EXPECT_EQ(fetcher.FindFreeSlot(size), 1);
    EXPECT_EQ(ReadWhole(fetcher, 70), SampleBytes(picture.fSamples));
    fetcher.ReleaseBuffer(capture);
    EXPECT_EQ(capture->GetRawImageData(), nullptr);
    EXPECT_EQ(fetcher.FindFreeSlot(size), 0);
    fetcher.DeleteCapture(70);
}

// With many captures holding data the fetch waits for free memory.
TEST_F(CaptureFetcher, FetchPausesWhileMemoryIsShort)
{
    CCaptureFetcher fetcher(&fBack);
    for (int32_t id = 1; id <= 9; ++id)
        fBack.Add(MakePicture(id, false));
    CAvailableMemoryOverride memory(59999);
    EXPECT_EQ(FetchAll(fetcher).size(), 9u);
    EXPECT_EQ(fetcher.CountCapturesHoldingData(), 9);
    EXPECT_FALSE(fetcher.CanFetchMore());
    memory.Set(60000);
    EXPECT_TRUE(fetcher.CanFetchMore());
    memory.Set(59999);
    fetcher.DeleteCapture(1);
    EXPECT_TRUE(fetcher.CanFetchMore());
}

TEST_F(CaptureFetcher, RunsStartOnlyWhenIdleAndServeStorageReads)
{
    CTaskManagerMac manager;
    CCaptureFetcher fetcher(&fBack, &manager);
    fBack.fStorageImage.resize(20000);
    for (size_t i = 0; i < fBack.fStorageImage.size(); ++i)
        fBack.fStorageImage[i] = uint8_t(i * 7 + 3);
    auto* buffer = new uint8_t[20000];
    sHardwareReader reader(&fBack, buffer, 20000, 17);
    ASSERT_TRUE(fetcher.StartFetch(&reader));
    EXPECT_FALSE(fetcher.StartFetch(nullptr));
    ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 20000), fBack.fStorageImage);
    ASSERT_EQ(fBack.fBlockReads.size(), 3u);
    EXPECT_EQ(fBack.fBlockReads[0], (std::pair<int32_t, int32_t>{8, 17}));
    EXPECT_EQ(fBack.fBlockReads[1], (std::pair<int32_t, int32_t>{13, 17}));
    reader.FreeHardwareReader();
    EXPECT_EQ(reader.fBuffer, nullptr);
    EXPECT_TRUE(fetcher.StartFetch(nullptr));
    ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
}

// The start hook hears each run that started, on the starting thread, with the run handed over
// and still busy (a session waits there for it to end); a refused start is not heard.
TEST_F(CaptureFetcher, AStartedRunIsHeardOnTheStartingThreadWhileBusy)
{
    struct sHeard {
        int32_t fCount = 0;
        const CCaptureFetcher* fFetcher = nullptr;
        std::thread::id fThread;
        bool fBusy = false;
    };
    static sHeard heard;
    heard = sHeard();
    CTaskManagerMac manager;
    CCaptureFetcher fetcher(&fBack, &manager);
    CCaptureFetcher::SetStartHook([](CCaptureFetcher& started) {
        ++heard.fCount;
        heard.fFetcher = &started;
        heard.fThread = std::this_thread::get_id();
        heard.fBusy = started.IsFetchBusy();
    });
    {
        // The run waits for the fetcher's mutex, so it cannot end before the hook looks.
        CMutexProtector held(fetcher.GetMutex());
        EXPECT_TRUE(fetcher.StartFetch(nullptr));
        EXPECT_FALSE(fetcher.StartFetch(nullptr));
    }
    CCaptureFetcher::SetStartHook(nullptr);
    EXPECT_EQ(heard.fCount, 1);
    EXPECT_EQ(heard.fFetcher, &fetcher);
    EXPECT_EQ(heard.fThread, std::this_thread::get_id());
    EXPECT_TRUE(heard.fBusy);
    ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
}

TEST_F(CaptureFetcher, UnreadableHeadersDeleteTheCapture)
{
    const struct {
        bool fFailRead;
        const char* fLine;
    } cases[] = {
        {true, "CCaptureFetcher::StartTetheredFetch(), Cannot read header. Delete ID: 80"},
        {false, "CCaptureFetcher::StartTetheredFetch(). Cannot add header. Delete ID: 80"},
    };
    for (const auto& c : cases) {
        CScriptedBack back;
        back.Add(MakePicture(80, false));
        back.fFailHeaderRead = c.fFailRead;
        back.fGarbleHeader = !c.fFailRead;
        CCaptureFetcher fetcher(&back);
        TakeLogEntries();
        EXPECT_EQ(fetcher.NextFetch(), 0);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, c.fLine));
        EXPECT_EQ(LogHas(log, "CCaptureFetcher::AddHeader(<5A 5A 5A 5A 5A 5A 5A 5A 5A 5A> 65536 T) Failed"),
                  !c.fFailRead);
        EXPECT_EQ(fetcher.CountCaptures(true), 0);
    }
}

// A failed device read gives the capture up; its id is reported once. A back that disappears
// ends the run without a hang.
TEST_F(CaptureFetcher, FailedReadsEndTheFetch)
{
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish);
        CScriptedBack back;
        back.Add(MakePicture(90, false));
        back.Add(MakePicture(91, false));
        back.fBlock = 1024;
        back.fFailAtRead = 2;
        back.fVanish = vanish;
        CTaskManagerMac manager;
        CCaptureFetcher fetcher(&back, &manager);
        EXPECT_TRUE(fetcher.IsDeviceConnected());
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
        EXPECT_EQ(fetcher.GetReadErrorId(), 90);
        EXPECT_EQ(fetcher.CaptureDataForID(90), nullptr);
        EXPECT_EQ(fetcher.NextPendingCapture(true), 90);
        EXPECT_EQ(fetcher.NextPendingCapture(true), -1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CTaskCaptureFetcher::FetchCaptures() readerror ID: 90"));
        EXPECT_EQ(fetcher.IsDeviceConnected(), !vanish);
    }
}

// The fetcher goes while its threads work and captures are in the map.
TEST_F(CaptureFetcher, GoesCleanlyWhileFetching)
{
    for (int32_t id = 100; id < 112; ++id)
        fBack.Add(MakePicture(id, id % 2 == 0));
    CTaskManagerMac manager;
    auto fetcher = std::make_unique<CCaptureFetcher>(&fBack, &manager);
    ASSERT_TRUE(fetcher->StartFetch(nullptr));
    ASSERT_TRUE(Eventually([&] { return fetcher->CountCaptures(true) >= 2; }));
    fetcher.reset();
}

// The controller's side looks captures up, reads, lends and releases them while the fetch and
// decompressor threads work: no byte and no capture is lost.
TEST_F(CaptureFetcher, ReadersAndTheFetchThreadsShareTheCaptures)
{
    constexpr int32_t kCount = 200;
    std::map<int32_t, std::vector<uint8_t>> expected, sent;
    std::mt19937 random(5);
    for (int32_t i = 0; i < kCount; ++i) {
        const int32_t id = 1000 + i;
        const bool compressed = i % 3 != 0;
        const int32_t width = 16 + 8 * int32_t(random() % 8), height = 12 + 6 * int32_t(random() % 4);
        sPicture picture = MakePicture(id, compressed, width, height);
        expected[id] = SampleBytes(picture.fSamples);
        sent[id] = picture.fData;
        fBack.Add(std::move(picture));
    }
    fBack.fBlock = 4096;
    CTaskManagerMac manager;
    CCaptureFetcher fetcher(&fBack, &manager);
    ASSERT_TRUE(fetcher.StartFetch(nullptr));
    std::map<int32_t, std::vector<uint8_t>> received;
    std::set<int32_t> decoded;
    int32_t lent = 0;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    while (int32_t(received.size()) < kCount && std::chrono::system_clock::now() < deadline) {
        const int32_t id = fetcher.FirstCompleteCapture();
        if (id == 0) {
            std::this_thread::yield();
            continue;
        }
        CCaptureData* capture = fetcher.CaptureDataForID(id);
        bool fetched = false;
        {
            CMutexProtector lock(fetcher.GetMutex());
            fetched = capture && capture->IsFetched();
        }
        if (!fetched) {
            std::this_thread::yield();
            continue;
        }
        if (fetcher.IsDecompressing(id))
            decoded.insert(id);
        if (id % 2 == 0) {
            int32_t length = 0;
            if (uint8_t* buffer = fetcher.GetCaptureBuffer(id, &length)) {
                received[id].assign(buffer, buffer + length);
                ++lent;
            }
        }
        if (!received.count(id))
            received[id] = ReadWhole(fetcher, id);
        {
            CMutexProtector lock(fetcher.GetMutex());
            capture->SetPreviewConsumed(true);
        }
        fetcher.ReleaseCaptures(id, -1);
    }
    ASSERT_TRUE(Eventually([&] { return !fetcher.IsFetchBusy(); }));
    EXPECT_GT(lent, 0);
    EXPECT_FALSE(decoded.empty());
    ASSERT_EQ(received.size(), expected.size());
    // Compressed captures are decoded while few captures wait, kept as sent otherwise.
    for (const auto& [id, bytes] : expected)
        EXPECT_EQ(received[id], decoded.count(id) || (id - 1000) % 3 == 0 ? bytes : sent[id]) << id;
    EXPECT_EQ(fetcher.CountCaptures(true), 0);
}

namespace {
class CRecordingProgress : public CProgress {
public:
    void SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds) override
    {
        fCalls.push_back({value, total, remainingSeconds});
    }
    std::vector<std::vector<int32_t>> fCalls;
};
}   // namespace

// A burst asked for during a run releases the next picture once, after the block that follows;
// the first block of each capture reports the captures complete and waiting.
TEST_F(CaptureFetcher, BurstReleasesOnceAndProgressCountsTheCaptures)
{
    fBack.fBlock = 1024;
    fBack.Add(MakePicture(5, false));
    fBack.Add(MakePicture(6, false));
    CTestFetcher fetcher(&fBack);
    CRecordingProgress progress;
    fetcher.SetProgress(&progress);
    EXPECT_FALSE(fetcher.RequestBurstCapture());
    fetcher.SetFetchBusy(true);
    EXPECT_TRUE(fetcher.RequestBurstCapture());
    TakeLogEntries();
    EXPECT_EQ(FetchAll(fetcher), (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(fBack.fReleases, 1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "BurstInterval 1024"));
    // The second capture's set-up cleared the burst: another one may be asked for.
    EXPECT_TRUE(fetcher.RequestBurstCapture());
    fetcher.SetFetchBusy(false);
    EXPECT_FALSE(fetcher.RequestBurstCapture());
    // Capture 5: nothing complete, two waiting; capture 6: one complete, one waiting.
    EXPECT_EQ(progress.fCalls, (std::vector<std::vector<int32_t>>{{1, 2, 0}, {1, 2, 0}}));
}
