#pragma once
// Downloads the captures a tethered camera back has taken: for each new capture it reads the
// header block, keeps the capture under its image id and pulls the image data from the device
// in blocks on its own fetch thread, optionally decoding it on a second thread as it arrives.
// Other threads look captures up by id, read their data while it still arrives, borrow whole
// buffers once complete, ask for previews and release captures when done. The same fetch thread
// also serves plain data reads of the back's storage (sHardwareReader).
//
// Threads: the fetch thread runs NextFetch (the whole header phase under the mutex) and
// ReadBlockFromHardware (the device read unlocked, the write of a block and the finishing steps
// locked); the decompressor thread only sees the records the captures post to it; every lookup
// below takes the fetcher's recursive mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CCameraHW;
class CCaptureData;
class CCaptureHeader;
class CProgress;
class CTaskCaptureDecompressor;
class CTaskCaptureFetcher;
class CTaskManager;
class CXMutex;

// A plain data read of the back through the fetch thread: the first block with selector 8, the
// others with selector 13, each at the record's parameter. The buffer belongs to the record's
// user, who allocates it with new[] and frees it with FreeHardwareReader.
struct sHardwareReader {
    sHardwareReader(CCameraHW* device, uint8_t* buffer, int32_t total, int32_t parameter);

    // 2,147,483,647 when the first block was read, 0 when it failed; the position advances
    // either way.
    int32_t ReadFirstBlock();
    // Reads the next block; a failed read ends the reader. True once the position reached the
    // total.
    bool ReadNextBlock();
    void FreeHardwareReader();

    CCameraHW* fDevice;
    uint8_t* fBuffer;
    int32_t fTotal;
    // Advanced by the fetch thread; its user may read it while the run goes on.
    std::atomic<int32_t> fPosition{0};
    int32_t fParameter;
    // Set when a device read of the run failed: the buffer then does not hold the data.
    std::atomic<bool> fFailed{false};
};

class CCaptureFetcher {
public:
    // The fetch id NextFetch answers for a hardware reader's run.
    static constexpr int32_t kHardwareReaderId = 2147483647;
    // The free memory pages below which the fetch pauses while many captures hold data.
    static constexpr int64_t kLeastFreePages = 60000;
    static constexpr int32_t kMostCapturesHoldingData = 9;
    static constexpr int32_t kFirstBlockSize = 2048000;
    static constexpr uint32_t kAllocationFailed = 0x80C90002u;

    // Makes the mutex, the block buffer and the two worker threads through `taskManager`.
    // Without a task manager there are no threads: the fetcher's own operations then run on
    // the caller's thread, and tests use it that way.
    explicit CCaptureFetcher(CCameraHW* device = nullptr, CTaskManager* taskManager = nullptr);
    CCaptureFetcher(const CCaptureFetcher&) = delete;
    CCaptureFetcher& operator=(const CCaptureFetcher&) = delete;

    // The fetcher's own virtual operations, in this order.
    // Frees the capture's pre-allocated slot when its buffer is one.
    virtual void ReleaseBuffer(CCaptureData* capture);
    // Ends both threads and frees the captures, slots and buffers.
    virtual ~CCaptureFetcher();
    // Whether another capture may be fetched now.
    virtual bool CanFetchMore();
    // Whether a new compressed capture is decoded on arrival.
    virtual bool CanDecompress();
    // One step of a fetch: true when the capture is finished (complete, its block could not be
    // stored, or it no longer exists); false to be called again, also after a device read
    // error, which sets the read-error id.
    virtual bool ReadBlockFromHardware(int32_t id);
    // The capture for a new id; null when none can be made.
    virtual CCaptureData* CreateNewCaptureData(int32_t id, const uint8_t* header, int32_t length,
                                               CCaptureHeader* parsed);
    // Called under the mutex once a capture's data is complete.
    virtual void OnCaptureDone(int32_t id, CCaptureData* capture);

    // The fetch thread's operations: the id of the next capture to fetch (0: none), the end of
    // its fetch, whether the device holds further captures, and the removal of a capture whose
    // read failed. Virtual so that a test can play the device side.
    virtual int32_t NextFetch();
    virtual void MarkFetched();
    virtual bool MoreCapturesPending(int32_t* pending);
    virtual void DeleteCapture(int32_t id);
    // Another back is attached: it numbers its captures from 1 again, so the ids given up on the
    // last back are accepted once more (the lowest accepted id goes back to 0); otherwise its
    // captures would be drained as given up, while it keeps reporting them, without end.
    void ForgetGivenUpIds();
    // Whether the id was given up: what the device still sends of it is drained. A capture whose
    // read failed is not: its picture stays on the back and is fetched again.
    bool IsGivenUpId(int32_t id);
    // A capture fetched again after its download failed, with an id not above `upTo` (those
    // above it are new), that no reader has taken up yet; -1 when none. A reader says so with
    // MarkReaderStarted for each capture it starts on.
    int32_t NextRefetchedCapture(int32_t upTo);
    void MarkReaderStarted(int32_t id);
    // The id whose device read failed last; -1 when none.
    int32_t GetReadErrorId() const { return fReadErrorId; }
    // Marks the capture whose data could not be read, so that the camera controller reports it.
    void SetReadErrorId(int32_t id) { fReadErrorId = id; }
    // A copy of the header block the capture's header was read from; false when there is none.
    bool CopyHeaderBlock(int32_t id, std::vector<uint8_t>& block);

    // A picture read whole stays in its slot on the back until its file is complete and synced
    // under its final name. The fetch thread keeps it there (CCameraHW::CKeepReadPictures) and
    // notes it as held; removing the capture lets the back free the slot (ReleaseCaptures,
    // DeleteCapture), unless its file is still being written (SavingCapture: the writer calls
    // ReleaseOnBack when the file took its name) or could not be written (KeepOnBack).
    void NoteHeldOnBack(int32_t id);
    void SavingCapture(int32_t id);
    // The file of capture `id` is complete under its final name: the back frees its slot.
    void ReleaseOnBack(int32_t id);
    // Capture `id` was not saved: its picture stays on the back (fetched again, never drained,
    // when the back offers it again) and the user is told, with `why`.
    void KeepOnBack(int32_t id, const std::string& why);
    // The captures that ended on the back rather than on disk since the last call, for the user.
    struct sLeftOnBack {
        int32_t fId = 0;
        std::string fWhy;
    };
    std::vector<sLeftOnBack> TakeLeftOnBack();
    // Notes for the user that capture `id` is still on the back (logged too).
    void NoteLeftOnBack(int32_t id, const std::string& why);

    // Readers of a capture that still arrives wait for the next step of the fetch instead of
    // polling. Each step of a fetch (a block in, a capture finished, a read error), a removed
    // capture and the fetcher's end move the arrival count on and wake them; so may anyone who
    // changes what such a reader checks (a read abort).
    uint64_t ArrivalCount();
    void NotifyArrival();
    // Waits until the arrival count differs from `seen` or `milliseconds` passed on the
    // process's clock, which bounds the wait for changes nobody announces (a device that went
    // away between steps); the count then.
    uint64_t WaitForArrival(uint64_t seen, int64_t milliseconds);

    // Lookups and reads, all under the mutex.
    virtual CCaptureData* CaptureDataForID(int32_t id);
    // Copies up to `maximum` bytes of the capture `id` into `destination`; the bytes copied.
    // `endOfData`: the capture was complete and nothing was left; `decodeError`: its decoding
    // failed. An unknown id gives 0 with both false.
    virtual int32_t ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                                    bool* decodeError);
    // The whole buffer of a complete capture, lent; null with `length` unchanged when it is not
    // complete or unknown, null with the written count when it cannot be lent.
    uint8_t* GetCaptureBuffer(int32_t id, int32_t* length);
    bool IsDecompressing(int32_t id);
    // The smallest id above `after` with a header that is available; -1 when none.
    int32_t NextAvailableCapture(int32_t after, char* trace = nullptr, int32_t traceSize = 0);
    // id < 0: the newest previewable capture, the older ones matched on the way marked consumed;
    // id > 0: that capture; id 0: the oldest available one. -1 when none.
    int32_t FindPreviewCapture(int32_t id, bool acceptWithoutPreview, bool locked, char* trace = nullptr,
                               int32_t traceSize = 0);
    int32_t FindInstantPreview(int32_t after);
    // A capture whose read failed, once, else the first shown capture still arriving.
    int32_t NextPendingCapture(bool mark);
    // A capture whose read failed and which NextPendingCapture has not reported yet: the fetch
    // thread deleted it, so no capture holds its data any more.
    bool HasUnreportedReadError();
    int32_t CountCaptures(bool all);
    int32_t CountCompleteAfter(int32_t* id);
    int32_t FirstCompleteInMemory();
    int32_t FirstCompleteCapture();
    int32_t CountCapturesHoldingData();
    bool IsDeviceConnected();
    // Marks `id` processed (or the capture `olderThan` shown) and removes what is done with.
    void ReleaseCaptures(int32_t id, int32_t olderThan);
    void KeepSpareBuffer(CCaptureData* capture);
    // 0 or kAllocationFailed.
    uint32_t PreAllocateCaptures(int32_t count, uint32_t size);
    int32_t FindFreeSlot(uint32_t size);
    bool IsSlotBuffer(const uint8_t* buffer);

    // Fetch runs: tethered captures without a reader, that data read with one. False while a run
    // is busy.
    bool StartFetch(sHardwareReader* reader);
    bool IsFetchBusy();
    // Called on the thread that started a fetch run, right after the run was handed to the fetch
    // thread; none in the application. A session that keeps its threads in a fixed order on a
    // virtual clock waits there for the run to end, before its poll goes on to read the device
    // (under whose locks the run could not go on). Set while no fetcher exists.
    using tStartHook = void (*)(CCaptureFetcher& fetcher);
    static void SetStartHook(tStartHook hook);
    bool RequestBurstCapture();

    // Files a header block; false when it cannot be parsed or no capture can be made for it.
    bool AddHeader(const uint8_t* block, int32_t length, bool hasPreview);
    void WaitForDevice();

    // Set by the event poll on the main thread while the fetch thread reports to it.
    void SetProgress(CProgress* progress) { fProgress.store(progress); }
    CProgress* GetProgress() const { return fProgress.load(); }
    void SetPreviewOption(bool on) { fPreviewOption = on; }
    bool GetPreviewOption() const { return fPreviewOption; }
    CCameraHW* GetDevice() const { return fDevice; }
    CTaskManager* GetTaskManager() const { return fTaskManager; }
    CXMutex* GetMutex() const { return fMutex; }
    CTaskCaptureDecompressor* GetDecompressorTask() const { return fDecompressorTask; }
    int32_t GetLowestAcceptedId() const { return fLowestAcceptedId; }
    int32_t GetMaxBlock() const { return fMaxBlock; }

protected:
    // Under the mutex: the back frees the slot of a picture held there (logged when it cannot).
    void ReleaseHeldPicture(int32_t id);
    // Under the mutex held by NextFetch: the next remote capture's header and transfer set-up;
    // its id, or 0. A capture given up that the device offers again gets neither header nor
    // capture when this fetcher drains such captures: its id goes to ReadBlockFromHardware alone.
    int32_t StartTetheredFetch();
    // Whether a capture given up (its id below the lowest accepted one) that the device offers
    // again is drained, its picture let go on the back, rather than fetched anew.
    virtual bool DrainsGivenUpCaptures() const { return true; }
    // A download the device failed: the fetch thread sees the read-error id and gives the capture
    // up, and the picture leaves the device's table (it stays in its slot on the back). Left at
    // the table's head, every later run would take it up again.
    void FailDownload(int32_t id);
    // A capture the device ended short of the size it knows for it never becomes complete, so
    // nothing would ever take it on or release it: it ends as a failed download, logged
    // "<reader>::ReadBlockFromHardware( ID: n ) ended short" with the bytes it holds. The picture
    // is through on the back; it leaves the device's table as a finished one does.
    void EndShortCapture(int32_t id, CCaptureData* capture, const char* reader);
    // The start of half 0 or 1 of the block buffer.
    uint8_t* BlockHalf(int32_t half) const;
    void FreeSlots();

    struct sFreeBuffer {
        uint8_t* fBuffer = nullptr;
        uint32_t fSize = 0;
    };
    struct sCaptureSlot {
        uint8_t* fBuffer = nullptr;
        uint32_t fSize = 0;
        uint8_t fInUse = 0;
    };

    std::list<sFreeBuffer> fFreeBuffers;
    uint8_t* fBlockBuffer = nullptr;            // two halves of fMaxBlock bytes, aligned to 2048
    std::vector<sCaptureSlot> fSlots;
    uint8_t* fSpareBuffer = nullptr;
    uint32_t fSpareSize = 0;
    CCaptureData* fCachedCapture = nullptr;
    int32_t fCachedId = -1;
    int32_t fLowestAcceptedId = 0;
    std::set<int32_t> fKeptOnBack;              // ids whose download failed: still to fetch
    std::set<int32_t> fHeldOnBack;              // read whole, their slot on the back still full
    std::set<int32_t> fSaving;                  // held until the writer says the file is named
    std::set<int32_t> fNotSaved;                // read whole but not saved: left on the back
    std::vector<sLeftOnBack> fLeftOnBack;       // still to tell the user
    std::set<int32_t> fToldLeft;                // told since they were last fetched
    std::set<int32_t> fReaderStarted;           // captures a reader has taken up
    int32_t fFetchId = -1;
    std::atomic<int32_t> fReadErrorId{-1};
    int32_t fLastReportedId = -1;
    std::map<int32_t, CCaptureData*> fCaptures;
    CCameraHW* fDevice = nullptr;
    CTaskManager* fTaskManager = nullptr;
    sHardwareReader* fHardwareReader = nullptr;
    CXMutex* fMutex = nullptr;
    int32_t fMaxBlock = kFirstBlockSize;
    int32_t fCurrentHalf = 0;
    // The length read into each half; -1 while nothing has been read into it.
    int32_t fBlockLengths[2] = {-1, -1};
    CTaskCaptureFetcher* fFetchTask = nullptr;
    CTaskCaptureDecompressor* fDecompressorTask = nullptr;
    std::atomic<CProgress*> fProgress{nullptr};
    bool fFetchBusy = false;
    bool fPreviewOption = false;
    bool fWaitForDevice = true;
    std::atomic<bool> fBurstRequest{false};
    std::atomic<bool> fBurstDone{false};
    // The header block each capture's parsed header reads over, kept as long as the capture.
    std::map<int32_t, std::vector<uint8_t>> fHeaderBlocks;
    // The id the last header added names, and whether its capture was made for it.
    int32_t fAddedHeaderId = 0;
    bool fAddedHeaderCreated = false;
    // Set while the fetcher goes: a run still going ends at its next step.
    std::atomic<bool> fStopping{false};
    // The arrival count and what its waiters sleep on; a leaf lock, taken under the fetcher's
    // mutex at most, never the other way round.
    std::mutex fArrivalMutex;
    std::condition_variable fArrival;
    uint64_t fArrivals = 0;
};
