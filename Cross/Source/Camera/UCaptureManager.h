#pragma once
// Turns the tethered captures that the fetcher downloads into corrected raw files, several at a
// time. The manager owns a fixed number of remote-capture slots; each slot has a capture thread
// and a compressor thread. When a new capture is available an idle slot starts on it: the
// capture thread builds the capture's raw header and converter (MetaData), reads the capture's
// data out of the fetcher while it still arrives (ReadCapture) and runs the conversion with
// compression into a compression buffer. The camera controller then takes the finished slots in
// id order (First, Capture), builds the preview and writes the raw file, handing the raw data to
// a background writer thread whenever other captures wait (WriteCapture, WaitForWrite).
//
// Threads: the controller's thread calls everything public on the manager; each slot's capture
// thread runs RunCapture, and the slot is handed over only by the messages of its capture task
// (Start posts it, IsReady collects the answer). The slot state both threads see (idle, ready,
// result, reading, read abort) is atomic, and the slot's buffers change only under the manager's
// mutex. The manager's mutex is always taken before the fetcher's.
#include "URawCorrection.h"
#include "URawTiffHeader.h"
#include "USystemHelpers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CCamera;
class CCameraData;
class CCameraHW;
class CCameraMemory;
class CCaptureFetcher;
class CCaptureManager;
class CCaptureTimingLog;
class CFileSpec;
class CMorvaneCFCalibration;
class CProgress;
class CRawImageFile;
class CRawTiffHeader;
class CReplacingStream;
class CTaskCapture;
class CTaskCaptureCompressor;
class CTaskKvWriter;
class CTaskManager;
class CXMutex;

// Told about each raw file the manager's writer has finished.
class CWrittenFileListener {
public:
    virtual ~CWrittenFileListener() = default;
    virtual void FileWritten(const CFileSpec& file) = 0;
};

// The times of one finished capture, in ms of the manager's clock.
struct sCaptureTimes {
    uint32_t fStart = 0;
    uint32_t fRunEnd = 0;
    uint32_t fHeaderDone = 0;
    uint32_t fPreviewDone = 0;
    uint32_t fCaptureEnd = 0;
    uint32_t fReadTime = 0;
    uint32_t fThreadWait = 0;
};

// One remote-capture slot.
class CRemoteCapture {
public:
    CRemoteCapture();
    CRemoteCapture(const CRemoteCapture&) = delete;
    CRemoteCapture& operator=(const CRemoteCapture&) = delete;
    // Ends both threads (quit, polled every 100 ms until answered), then frees the header, the
    // converter and the buffers the slot owns.
    ~CRemoteCapture();

    // Makes and starts the capture task (bound to `manager`) and the compressor task when
    // missing; false when a thread cannot be started.
    bool CreateTasks(CCaptureManager* manager);
    // Starts the slot on the capture `id`; false without a capture task.
    bool Start(int32_t id, uint32_t now);
    // Whether the capture thread has answered for the current capture (polled without waiting).
    bool IsReady(uint32_t now);
    // Frees the header and the converter of a ready slot and makes it idle.
    void Release(uint32_t now);
    // Waits for the compressor and gives the length of the converter's compressed output; false
    // when there is none.
    bool AwaitCompressorTask(int32_t* length);
    // Takes the given buffers (not owned). The slot's own buffers are freed, except one that a
    // read running on the capture thread still uses: that read is aborted.
    void SetBuffers(uint8_t* source, int32_t sourceSize, uint16_t* temporary, int32_t temporaryCount);
    // Frees the slot's buffers; only for an idle or ready slot (else false).
    bool FreePreAllocated();
    // A source buffer of at least `*size` bytes: the slot's own, or a new one of the capture
    // size (`*size` then becomes it); false when it cannot be allocated.
    bool SourceBuffer(uint8_t** buffer, int32_t* size);
    // The temporary buffer, allocated on first use; null when it cannot be allocated.
    uint16_t* TemporaryBuffer();
    void SetTemporaryCount(int32_t count);
    // Image id 0, idle, not ready, result 0, all statistics and times 0.
    void Reset();

    bool IsIdle() const { return fIdle.load(); }
    bool IsReadyFlag() const { return fReady.load(); }
    int32_t GetResult() const { return fResult.load(); }
    int32_t GetImageId() const { return fImageId.load(); }
    CCameraData* GetConverter() const { return fConverter; }
    CRawTiffHeader* GetHeader() const { return fHeader; }
    // Hands the header over to the caller.
    CRawTiffHeader* TakeHeader();
    // Makes `converter` the slot's, deleting an earlier one.
    void SetCameraData(CCameraData* converter);

    // Fields, in declaration order. The manager's mutex guards the buffers (fMutex).
    CTaskCapture* fCaptureTask = nullptr;
    CTaskCaptureCompressor* fCompressorTask = nullptr;
    CRawTiffHeader* fHeader = nullptr;
    CCameraData* fConverter = nullptr;
    uint8_t* fSourceBuffer = nullptr;
    int32_t fSourceSize = 0;                // bytes
    uint16_t* fTemporaryBuffer = nullptr;
    int32_t fTemporaryCount = 0;            // 16-bit samples
    CRawCorrection fRawCorrection;
    uint64_t fAddedCorrectionBits = 0;
    uint32_t fCaptureSize = 0;              // bytes to reserve for the capture's data
    uint32_t fReadyTime = 0;
    uint32_t fIdleSince = 0;
    uint32_t fBusyTotal = 0;
    uint32_t fIdleTotal = 0;
    uint32_t fHoldTotal = 0;
    uint32_t fCount = 0;
    uint32_t fStart = 0;
    uint32_t fRunEnd = 0;
    uint32_t fHeaderDone = 0;
    uint32_t fPreviewDone = 0;
    uint32_t fCaptureEnd = 0;
    uint32_t fReadTime = 0;
    std::atomic<int32_t> fImageId{0};
    uint8_t fOwnsBuffers = 0;
    std::atomic<uint8_t> fIdle{1};
    std::atomic<uint8_t> fReady{0};
    std::atomic<int32_t> fResult{0};
    std::atomic<uint8_t> fReading{0};
    std::atomic<uint8_t> fReadAbort{0};

private:
    friend class CCaptureManager;

    // Frees an owned buffer, or, while the capture thread still works with the slot's buffers,
    // keeps it until that work ends (FreeRetired).
    void Retire(void* buffer);
    void FreeRetired();
    void LogWhileReading(const char* what) const;
    // Forget the source or the temporary buffer, retiring it when the slot allocated it.
    void DropSource();
    void DropTemporary();

    CXMutex* fMutex = nullptr;              // the manager's; null for a slot of its own
    // Which of the two buffers the slot allocated (fOwnsBuffers: either); the other may be a
    // block of the camera memory pool.
    bool fOwnsSource = false;
    bool fOwnsTemporary = false;
    std::atomic<uint8_t> fBuffersInUse{0};  // the capture thread reads or converts
    // The calibration the slot's conversion runs on: its own copy of the back's (sharing its
    // tables), so that the slots convert at once. Kept until the converter goes (Release): the
    // controller builds the preview with it. Null when the back's calibration gives no copy;
    // the slot then converts on the back's own, one slot at a time (fLocksCalibration).
    std::unique_ptr<CMorvaneCFCalibration> fRunCalibration;
    // The calibration's set-up for the capture, made once the slot holds the calibration.
    bool fHoldsCalibration = false;
    bool fLocksCalibration = false;
    uint64_t fCaptureFlags = 0;             // the correction flags of the capture's header
    uint8_t fLens[40] = {};                 // the lens imprint of the capture
    bool fLensValid = false;
    std::vector<void*> fRetired;            // owned buffers taken away while in use
};

class CCaptureManager {
public:
    CCaptureManager(CCaptureFetcher* fetcher, int32_t slotCount, CTaskManager* taskManager, tTimeSource clock,
                    CCameraMemory* cameraMemory, CCaptureTimingLog* timingLog);
    CCaptureManager(const CCaptureManager&) = delete;
    CCaptureManager& operator=(const CCaptureManager&) = delete;
    ~CCaptureManager();

    // Starts idle slots on new captures, in id order, and reports the progress. `fromCapture`:
    // called from the capture (else from the event poll).
    void CaptureAvailable(CProgress* progress, bool fromCapture);
    // Whether the oldest busy slot has finished; `*id` its image id.
    bool CaptureReady(int32_t* id);
    // The busy slot with the lowest image id when it has finished, else -1.
    int32_t First();
    // Looks for a capture to show as an instant preview after `after` (-1: from the start).
    bool InstantPreviewAvailable(int32_t request, int32_t after);
    int32_t GetInstantPreviewId() const { return fInstantPreviewId; }
    // The capture whose preview the camera is showing (-1: none).
    void SetShowingPreviewId(int32_t id) { fShowingPreviewId = id; }
    int32_t GetShowingPreviewId() const { return fShowingPreviewId; }
    // A slot other than `slot` is busy, or (with a slot given) the fetcher has a capture above
    // the highest slot id.
    bool HasOtherWork(int32_t slot);
    // Finishes the first ready slot into `document`: camera settings, preview and the raw file
    // (deferred to the writer when other work waits). 0 or -1.
    int32_t Capture(CRawImageFile* document, CCamera* camera, CProgress* progress, uint16_t* previewDestination,
                    sCaptureTimes* timing, bool flag);
    // Collects the writer's confirmation of the pending record: true when nothing is pending
    // any more. `*result` 0x00C80004 when the written file went to `fileSpecOut`.
    bool WaitForWrite(uint32_t* result, CFileSpec* fileSpecOut, CWrittenFileListener* listener, bool wait);
    // Hands the filled record to the writer, after the previous write is confirmed.
    bool WriteCapture(const CFileSpec& file, CWrittenFileListener* listener, const sRawWriteBlock* extra);
    // Unless `skip`, marks the captures older than `id` processed.
    void ReleaseOlder(int32_t id, bool skip);
    // "WaitThread" and one row per slot, cut to `size`; whether slots exist.
    bool GetStatistics(char* text, int32_t size);
    void ResetStatistics();
    int32_t HighestSlotId();
    int32_t PendingCount(CCameraHW* device, bool force, int32_t* milliseconds);
    // Idle slots whose own buffers are smaller than a capture of width x height free them.
    void FreeSpareBuffers(int32_t width, int32_t height);
    int32_t BufferCount() const { return fCompressionBufferCount + fSlotCount; }
    void ResetSlots(bool flag);
    void SetFetcher(CCaptureFetcher* fetcher) { fFetcher = fetcher; }
    bool IsCompressionBuffer(const void* buffer);

    // The capture thread's work for one slot.
    void RunCapture(CRemoteCapture* slot);

    // On the controller's thread: waits for the runs under way (they convert on the calibration
    // the caller may free next), then takes the new one.
    void SetCalibration(CMorvaneCFCalibration* calibration);
    CMorvaneCFCalibration* GetCalibration() const { return fCalibration; }
    int32_t GetSlotCount() const { return fSlotCount; }
    CRemoteCapture* GetSlot(int32_t index) const
    {
        return index >= 0 && index < fSlotCount ? &fSlots[index] : nullptr;
    }
    CXMutex* GetMutex() const { return fMutex; }
    CTaskManager* GetTaskManager() const { return fTaskManager; }
    uint32_t GetWriteWait() const { return fWriteWait; }
    uint32_t GetThreadWait() const { return fThreadWait; }
    // Captures read straight from the fetcher's lent buffer, without a copy.
    int32_t GetLentReads() const { return fLentReads.load(); }

    // Capture size of a width x height image: w x (h x 5 / 4) x 2 bytes.
    static uint32_t CaptureSize(int32_t width, int32_t height);

    // Steps of RunCapture, on the capture thread: the header and the converter (0 or -1), and
    // the capture's data (0, -1, or -16 when the device went away).
    int32_t MetaData(CRemoteCapture* slot, CCameraData** converter);
    int32_t ReadCapture(CRemoteCapture* slot, CCameraData* converter);
    // A free compression buffer for the slot, marked in use; null when none. `*allocationFailed`
    // tells a buffer that could not be allocated from every entry being in use.
    uint8_t* CompressionBuffer(CRemoteCapture* slot, uint32_t* size, bool* allocationFailed = nullptr);
    // The compression buffer holding `buffer` becomes free again.
    void FreeCompressionBuffer(const void* buffer);

    struct sCompressionBuffer {
        uint8_t* fBuffer = nullptr;
        uint32_t fSize = 0;                 // bytes
        uint8_t fInUse = 0;
        uint8_t fOwned = 0;                 // allocated here (else a block of the camera memory)
    };

private:
    uint32_t Now() const { return fClock ? fClock() : 0; }
    bool FromCameraMemory() const { return fCameraMemory != nullptr; }
    // Ends the writer thread (quit polled every 100 ms) and deletes it.
    void EndWriter();
    // Sets the slot's calibration up for its capture; on the back's own calibration (no copy)
    // only once the slot holds it (waiting for it, or only when it is free): false when another
    // slot holds it.
    bool TakeCalibration(CRemoteCapture* slot, CCameraData* converter, bool wait);
    void ReturnCalibration(CRemoteCapture* slot);
    // Whether the fetcher no longer holds the capture `id` or drains what still comes of it.
    bool IsGivenUp(int32_t id);
    // On the controller's thread: waits until no slot's run is under way, the reads of the runs
    // ended when asked.
    void AwaitRuns(bool endReads);

    // Fields, in declaration order.
    CCaptureFetcher* fFetcher = nullptr;
    CXMutex* fMutex = nullptr;
    CTaskManager* fTaskManager = nullptr;
    CCameraMemory* fCameraMemory = nullptr;
    std::unique_ptr<CRemoteCapture[]> fSlots;
    CMorvaneCFCalibration* fCalibration = nullptr;
    CTaskKvWriter* fWriterTask = nullptr;
    CCaptureTimingLog* fTimingLog = nullptr;
    tTimeSource fClock = nullptr;
    uint32_t fWriteWait = 0;
    uint32_t fWriteWaitStart = 0;
    uint32_t fNoSlotWaitStart = 0;
    uint32_t fThreadWait = 0;
    bool fNoSlotWaiting = false;            // a no-slot wait is running (its start may be 0)
    uint32_t fFirstStart = 0;
    sRawWriteInfo fWriteRecords[2];
    int32_t fNextRecord = 0;
    sRawWriteInfo* fPendingRecord = nullptr;
    sCompressionBuffer* fCompressionBuffers = nullptr;
    int32_t fCompressionBufferCount = 0;
    int32_t fSlotCount = 0;
    int32_t fInstantPreviewId = -1;
    std::atomic<int32_t> fShowingPreviewId{-1};
    int32_t fMemoryBlockCounter = 0;
    std::atomic<int32_t> fLentReads{0};
    // The back's calibration keeps the state of one conversion at a time: a capture thread that
    // converts on it (its calibration gives no copy) holds this from the calibration's set-up for
    // its capture (its first corrected rows, else its run) to the end of its run.
    std::mutex fCalibrationLock;
    // Set while the manager goes: a read still waiting for data ends.
    std::atomic<bool> fStopping{false};

    // The files of the deferred writes (UCaptureManagerWrite.cpp). A record's file is written
    // under a temporary name that takes the final name only once the writer has confirmed it
    // whole. When the manager ends, a handed file the writer left whole takes its name, any
    // other is removed, and what a record still holds is freed.
    struct sRecordFiles {
        sRecordFiles() = default;
        sRecordFiles(const sRecordFiles&) = delete;
        sRecordFiles& operator=(const sRecordFiles&) = delete;
        ~sRecordFiles();
        CReplacingStream* fClaims[2] = {nullptr, nullptr};
        CFileSpec fFinal[2];
        bool fHanded[2] = {false, false};
        // The fetcher's capture each record's file is made of: its picture stays on the back
        // until the file took its final name.
        int32_t fCaptureIds[2] = {0, 0};
        sRawWriteInfo* fRecords = nullptr;   // the manager's two records, once one was filled
    };
    // Writes the document whole under a temporary name that then takes the final name; false,
    // with no file under the final name, when any step failed.
    bool WriteWhole(CRawImageFile* document, bool flag);
    // Writes the document without its raw data into record `index`, which takes over the
    // converter's compressed output; false (record empty, no file) when it failed.
    bool FillRecord(int32_t index, CRawImageFile* document, CCameraData* converter, bool flag, int32_t imageId);
    // Gives record `index`'s file its final name when the writer wrote all of it, else removes
    // it; the name taken in `final`.
    bool CompleteRecordFile(int32_t index, uint32_t written, CFileSpec& final);
    // Frees what an unhanded record still owns and empties it.
    void EmptyRecord(int32_t index);
    // Hands every filled record to the writer and waits until each file is confirmed (and has
    // its final name), so that ending the manager loses no capture; first in the destructor.
    void FinishWrites();
    sRecordFiles fRecordFiles;
};
