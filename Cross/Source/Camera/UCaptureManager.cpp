/*
 * Takes tethered captures from the fetcher through a fixed set of slots, each with a capture
 * thread and a compressor thread. CaptureAvailable gives the next capture id to an idle slot;
 * RunCapture then parses the header (MetaData), gathers the samples while they still arrive
 * (ReadCapture), and corrects and compresses them. CaptureReady and First report the oldest
 * capture once it is finished, its header and converter are picked up, and Release makes the slot
 * idle again. The slots share the manager's mutex, the calibration and a pool of compression
 * buffers. At the end the writes finish first, then the threads, and the shared buffers and the
 * mutex go last.
 */
#include "UCaptureManager.h"

#include "UCameraData.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegWriter.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorTables.h"
#include "UStream.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace {
// Sleep between two looks at a worker's answers, both for the compressor's in AwaitCompressorTask
// and for the capture threads' in AwaitRuns.
constexpr uint32_t kCompressorPollMs = 20;
// The longest a reading slot sleeps between looks at its capture when the fetcher announces
// nothing (a device gone between two steps, a read abort).
constexpr int64_t kArrivalWaitMs = 10;
// The estimate PendingCount starts from. It stands when the device is not asked, and then shows as
// (2000 + 999) / 1000 = 2 seconds.
constexpr int32_t kDefaultPendingMs = 2000;
// Bits 11 and 12 of the raw correction flags. MetaData sets both in the header but records as
// added just those the capture lacked.
constexpr uint64_t kAddedCorrectionBits = 0x1800;
constexpr int32_t kCaptureSourceTethered = 2;

char TF(bool value)
{
    return value ? 'T' : 'F';
}

// Appends to a text, cutting what does not fit.
template <size_t N, class... Args> void Append(char (&text)[N], const char* format, Args... args)
{
    // The text must already be terminated, since the room left is counted from its end. With N =
    // 512 and 500 characters in use, 11 more fit beside the terminator; a full text is left as it
    // is.
    const size_t used = std::strlen(text);
    if (used + 1 < N)
        std::snprintf(text + used, N - used, format, args...);
}

// Uninitialised bytes, to be freed with delete[] as uint8_t. Null stands for a size out of range
// as well as for a failed allocation, so callers have one failure to test.
uint8_t* NewBytes(uint64_t count)
{
    // The upper limit is the byte size of INT32_MAX 16-bit samples, the largest count a slot's
    // temporary buffer can have.
    if (count == 0 || count > uint64_t(INT32_MAX) * 2)
        return nullptr;
    return new (std::nothrow) uint8_t[size_t(count)];
}

// Ends a worker that loops on requests: a quit, then the type-2 messages it leaves (the quit's
// answer when it gives one, and the end of its thread), then the worker goes. The answers are
// waited for as the worker's thread gives them, not polled on the clock: the wait takes the
// thread's own time, so that on a virtual clock it moves the time on by nothing and a simulated
// session stays the same from run to run.
void EndWorker(CTask* task, int32_t quitAnswers)
{
    if (!task)
        return;
    // A worker whose thread did not start, or that lacks a queue, could not answer a quit, so it
    // is deleted without the exchange.
    if (task->IsThreadStarted() && task->GetToThreadQueue() && task->GetFromThreadQueue()) {
        CThreadMessage quit(kMessageQuit);
        task->PostToThread(quit);
        // Other messages, such as run answers nobody collected, are taken out and dropped without
        // being counted. A slot's workers are ended with quitAnswers 1, so two quits are awaited;
        // the writer is ended with 0, so one is. A number above what the worker sends would keep
        // this loop waiting.
        for (int32_t seen = 0; seen < quitAnswers + 1;) {
            CThreadMessage message;
            if (task->ReceiveFromThread(message, true) && message.GetType() == kMessageQuit)
                ++seen;
        }
    }
    // The deletion comes after the last quit, because until then the thread may still work on the
    // task object.
    delete task;
}

// A worker with its two queues, started; false when its thread did not start.
bool StartWorker(CTaskManager* taskManager, CTask* task)
{
    // Both queues are in place before the thread starts, so it finds them from its first step.
    // After a failed start the task still belongs to the caller: a slot keeps it until its
    // destructor, the manager's constructor deletes its writer at once.
    task->SetFromThreadQueue(taskManager->NewMessageQueue());
    task->SetToThreadQueue(taskManager->NewMessageQueue());
    if (taskManager->StartThread(task) == 0)
        return true;
    DebugLog("CCaptureManager: the thread \"%s\" did not start", task->GetName().c_str());
    return false;
}
}   // namespace

// ---- The slot ----

CRemoteCapture::CRemoteCapture() = default;

CRemoteCapture::~CRemoteCapture()
{
    // The capture thread ends before the compressor, because a conversion still under way uses the
    // compressor task RunCapture gave it.
    EndWorker(fCaptureTask, 1);
    fCaptureTask = nullptr;
    EndWorker(fCompressorTask, 1);
    fCompressorTask = nullptr;
    delete fHeader;
    fHeader = nullptr;
    // The converter goes before the run calibration, since its fConversion may point at that copy.
    delete fConverter;
    fConverter = nullptr;
    fRunCalibration.reset();
    // With both threads gone no buffer is in use, so the two drops below delete at once instead of
    // putting buffers on the retired list.
    fBuffersInUse = 0;
    DropSource();
    DropTemporary();
    FreeRetired();
}

// Can be called again: a task that exists is kept and is not started a second time. False means
// that a thread is missing, not that the slot has been undone.
bool CRemoteCapture::CreateTasks(CCaptureManager* manager)
{
    if (!manager)
        return false;
    // The manager's mutex, shared and not owned. It is set before the task manager is looked at,
    // because the buffer methods lock it even in a slot without threads.
    fMutex = manager->GetMutex();
    CTaskManager* taskManager = manager->GetTaskManager();
    if (!taskManager)
        return false;
    bool ok = true;
    if (!fCaptureTask) {
        fCaptureTask = new CTaskCapture(manager);
        ok = StartWorker(taskManager, fCaptureTask) && ok;
    }
    if (!fCompressorTask) {
        fCompressorTask = new CTaskCaptureCompressor();
        // StartWorker stands left of the && so that the compressor is started even when the
        // capture thread was not.
        ok = StartWorker(taskManager, fCompressorTask) && ok;
    }
    return ok;
}

// Gives the slot a capture. A slot without a running capture thread refuses and stays idle, so
// CaptureAvailable can try the next one.
bool CRemoteCapture::Start(int32_t id, uint32_t now)
{
    if (!fCaptureTask || !fCaptureTask->IsThreadStarted())
        return false;
    // An fIdleSince of 0 means that no idle period is being timed. The difference is unsigned, so
    // it stays right when the millisecond clock wraps.
    if (fIdleSince != 0)
        fIdleTotal += now - fIdleSince;
    ++fCount;
    fImageId = id;
    fIdle = 0;
    fReady = 0;
    fResult = 0;
    fRunEnd = fHeaderDone = fPreviewDone = fCaptureEnd = fReadTime = 0;
    fStart = now;
    // The message goes out after the state above is set, since the thread may begin at once. It
    // carries the slot's address, so the slot must stay where it is until the run is answered.
    CThreadMessage run(kMessageRun);
    run.SetPayload(int64_t(reinterpret_cast<uintptr_t>(this)));
    fCaptureTask->PostToThread(run);
    return true;
}

// Tells whether the run has ended, whether well or badly. Nothing is signalled: the thread's
// answer is picked up when someone asks here, after which the flag holds until the next Start or
// Reset.
bool CRemoteCapture::IsReady(uint32_t now)
{
    if (fReady)
        return true;
    if (!fCaptureTask)
        return false;
    CThreadMessage answer;
    while (fCaptureTask->ReceiveFromThread(answer, false)) {
        // Messages of other types are dropped. Busy time ends when the answer is seen, so it
        // includes the delay until somebody looked.
        if (answer.GetType() == kMessageRun) {
            fReady = 1;
            fBusyTotal += now - fStart;
            fReadyTime = now;
            return true;
        }
    }
    return false;
}

// Makes a finished slot idle again. It does nothing while the run goes on, so header and converter
// cannot be deleted under the capture thread.
void CRemoteCapture::Release(uint32_t now)
{
    if (fIdle || !IsReady(now))
        return;
    // What was not picked up before the release is deleted here; after TakeHeader the pointer is
    // null and the caller's header is untouched. The run calibration goes last because the
    // converter may refer to it.
    delete fHeader;
    fHeader = nullptr;
    delete fConverter;
    fConverter = nullptr;
    fRunCalibration.reset();
    fIdle = 1;
    fHoldTotal += now - fReadyTime;
    fIdleSince = now;
}

// Waits for the compressor's end and gives the stream's length. The length is 0 whenever the
// answer is false: no converter, no queue to listen to, or a compressor that quit.
bool CRemoteCapture::AwaitCompressorTask(int32_t* length)
{
    if (length)
        *length = 0;
    CCameraData* converter = fConverter;
    if (!converter || !converter->fCompressor || !converter->fRawFileRaw)
        return false;
    // A finished conversion has stored the compressor's whole stream in the raw strip.
    const CRawTiffBuffer* strip = converter->fRawFileRaw->FindBuffer(kRawIfd, kStripOffsets);
    if (strip && strip->GetLength() > 0) {
        if (length)
            *length = int32_t(strip->GetLength());
        return true;
    }
    CLosslessJpegWriter* writer = converter->fCompressor;
    while (fCompressorTask && fCompressorTask->GetFromThreadQueue()) {
        CThreadMessage answer;
        if (fCompressorTask->ReceiveFromThread(answer, false)) {
            // The answer that ends the wait is a run message whose payload equals its pointer;
            // other run messages are read past.
            if (answer.GetType() == kMessageRun && uint64_t(answer.GetPayload()) == answer.GetPointer()) {
                // Once the stream has outgrown its buffer its length is the sum of two parts: 1000
                // bytes saved and 200 overflowing give 1200.
                if (length)
                    *length = int32_t(writer->IsOverflowing() ? writer->GetSavedLength() + writer->GetOverflowLength()
                                                              : writer->GetLength());
                return true;
            }
            if (answer.GetType() == kMessageQuit)
                return false;
        }
        DelayMilliseconds(kCompressorPollMs);
    }
    return false;
}

void CRemoteCapture::LogWhileReading(const char* what) const
{
    DebugLog("%s %p %d %p %d %c", what, static_cast<void*>(fSourceBuffer), fSourceSize,
             static_cast<void*>(fTemporaryBuffer), fTemporaryCount, TF(fOwnsBuffers != 0));
}

// While a run may still use the buffers a dropped one is put aside, and FreeRetired deletes it
// later; otherwise it goes at once. Source and temporary buffers both come from NewBytes, hence
// the deletion as uint8_t.
void CRemoteCapture::Retire(void* buffer)
{
    if (!buffer)
        return;
    if (fBuffersInUse)
        fRetired.push_back(buffer);
    else
        delete[] static_cast<uint8_t*>(buffer);
}

// RunCapture calls this after it has cleared fBuffersInUse; an earlier call leaves the list as it
// is.
void CRemoteCapture::FreeRetired()
{
    CMutexProtector lock(fMutex);
    if (fBuffersInUse)
        return;
    for (void* buffer : fRetired)
        delete[] static_cast<uint8_t*>(buffer);
    fRetired.clear();
}

// Forgets the source buffer and frees it if the slot allocated it; a buffer lent through
// SetBuffers is left to its lender. fOwnsBuffers afterwards says whether the temporary buffer is
// still the slot's own.
void CRemoteCapture::DropSource()
{
    if (fOwnsSource)
        Retire(fSourceBuffer);
    fSourceBuffer = nullptr;
    fSourceSize = 0;
    fOwnsSource = false;
    fOwnsBuffers = fOwnsTemporary ? 1 : 0;
}

// The counterpart for the temporary buffer. fTemporaryCount stays, so TemporaryBuffer can later
// allocate one of the same size.
void CRemoteCapture::DropTemporary()
{
    if (fOwnsTemporary)
        Retire(fTemporaryBuffer);
    fTemporaryBuffer = nullptr;
    fOwnsTemporary = false;
    fOwnsBuffers = fOwnsSource ? 1 : 0;
}

// Lends the slot buffers from outside, sizes in bytes for the source and in samples for the
// temporary one. The lender must keep them alive for as long as the slot may use them.
void CRemoteCapture::SetBuffers(uint8_t* source, int32_t sourceSize, uint16_t* temporary, int32_t temporaryCount)
{
    CMutexProtector lock(fMutex);
    if (fReading) {
        char what[160];
        std::snprintf(what, sizeof what, "CRemoteCapture::SetBuffers(%p %d %p %d) while reading!",
                      static_cast<void*>(source), sourceSize, static_cast<void*>(temporary), temporaryCount);
        LogWhileReading(what);
        // This is just a request: ReadCapture sees it after its current read and then fails the
        // capture.
        fReadAbort = 1;
    }
    // A buffer the capture thread still reads into or converts from is freed once it is done
    // with it.
    if (source != fSourceBuffer)
        DropSource();
    if (temporary != fTemporaryBuffer)
        DropTemporary();
    fSourceBuffer = source;
    fSourceSize = sourceSize;
    fTemporaryBuffer = temporary;
    fTemporaryCount = temporaryCount;
    // From here the slot frees neither buffer.
    fOwnsSource = fOwnsTemporary = false;
    fOwnsBuffers = 0;
}

bool CRemoteCapture::FreePreAllocated()
{
    CMutexProtector lock(fMutex);
    // A running capture keeps its buffers; they can be freed while the slot is idle or once its
    // run has been answered.
    if (!fIdle && !fReady)
        return false;
    if (fReading) {
        LogWhileReading("CRemoteCapture::FreePreAllocated() while reading!");
        fReadAbort = 1;
    }
    if (fOwnsSource)
        DropSource();
    if (fOwnsTemporary)
        DropTemporary();
    return true;
}

// Gives a source buffer of at least *size bytes, allocating one if the present one is too small. A
// null size asks for 0 bytes, which a buffer already there satisfies.
bool CRemoteCapture::SourceBuffer(uint8_t** buffer, int32_t* size)
{
    CMutexProtector lock(fMutex);
    const int32_t wanted = size ? *size : 0;
    // When the present buffer is large enough *size is not changed and keeps the amount asked for;
    // after an allocation it becomes the real size.
    if (fSourceBuffer && fSourceSize >= wanted) {
        if (buffer)
            *buffer = fSourceBuffer;
        return true;
    }
    if (fReading) {
        char what[120];
        std::snprintf(what, sizeof what, "CRemoteCapture::SourceBuffer(%ld) while reading!", long(wanted));
        LogWhileReading(what);
        fReadAbort = 1;
    }
    // The old buffer goes before the new one is tried, so after a failed allocation the slot has
    // none.
    DropSource();
    // The capture size, or the size asked for when that is larger: a read never runs past it.
    const uint32_t bytes = std::max<uint32_t>(fCaptureSize, uint32_t(std::max(wanted, 0)));
    // Sizes are kept as int32_t, so a capture size that CaptureSize capped at UINT32_MAX ends here
    // as a failed allocation.
    fSourceBuffer = bytes <= uint32_t(INT32_MAX) ? NewBytes(bytes) : nullptr;
    if (!fSourceBuffer) {
        DebugLog("CRemoteCapture::SourceBuffer NULL buffer");
        if (buffer)
            *buffer = nullptr;
        return false;
    }
    fSourceSize = int32_t(bytes);
    fOwnsSource = true;
    fOwnsBuffers = 1;
    if (buffer)
        *buffer = fSourceBuffer;
    if (size)
        *size = fSourceSize;
    return true;
}

// Allocates on first use, two bytes for each of fTemporaryCount samples. Null means that no count
// was set or that memory ran out.
uint16_t* CRemoteCapture::TemporaryBuffer()
{
    CMutexProtector lock(fMutex);
    if (!fTemporaryBuffer && fTemporaryCount > 0) {
        fTemporaryBuffer = reinterpret_cast<uint16_t*>(NewBytes(uint64_t(fTemporaryCount) * 2));
        if (!fTemporaryBuffer) {
            DebugLog("CRemoteCapture::TemporaryBuffer NULL buffer");
        } else {
            fOwnsTemporary = true;
            fOwnsBuffers = 1;
        }
    }
    return fTemporaryBuffer;
}

// An existing buffer can only grow. With room for 100 samples a request for 80 changes nothing,
// while 120 drops the buffer and lets TemporaryBuffer allocate the next; pointers to the old one
// must not be used after that. Without a buffer the count is simply taken, smaller or not.
void CRemoteCapture::SetTemporaryCount(int32_t count)
{
    CMutexProtector lock(fMutex);
    if (fTemporaryBuffer && fTemporaryCount >= count)
        return;
    DropTemporary();
    fTemporaryCount = count;
}

// Clears the id and the statistics but neither buffers, header nor converter. The id must go back
// because HighestSlotId counts idle slots too: a high id left from one back would hide the lower
// ids of another.
void CRemoteCapture::Reset()
{
    fImageId = 0;
    fIdle = 1;
    fReady = 0;
    fResult = 0;
    fReadyTime = fIdleSince = fBusyTotal = fIdleTotal = fHoldTotal = fCount = 0;
    fStart = fRunEnd = fHeaderDone = fPreviewDone = fCaptureEnd = fReadTime = 0;
}

// The caller owns the header from here on. The converter MetaData made still names it as its
// source, so it has to outlive the use of that converter.
CRawTiffHeader* CRemoteCapture::TakeHeader()
{
    CRawTiffHeader* header = fHeader;
    fHeader = nullptr;
    return header;
}

// Takes the converter over and deletes the one before it. Passing the same pointer changes
// nothing, and null just deletes.
void CRemoteCapture::SetCameraData(CCameraData* converter)
{
    if (converter != fConverter)
        delete fConverter;
    fConverter = converter;
}

// ---- The manager ----

CCaptureManager::CCaptureManager(CCaptureFetcher* fetcher, int32_t slotCount, CTaskManager* taskManager,
                                 tTimeSource clock, CCameraMemory* cameraMemory, CCaptureTimingLog* timingLog)
    : fFetcher(fetcher), fTaskManager(taskManager), fCameraMemory(cameraMemory), fTimingLog(timingLog), fClock(clock)
{
    // Made before the slots, which take the pointer over in CreateTasks.
    fMutex = taskManager ? taskManager->NewMutex() : ::NewMutex();
    if (slotCount > 0) {
        // Two entries for each slot, so that one can wait for the writer while the slot fills the
        // other. Their memory comes later, from the pool in MetaData or from CompressionBuffer.
        fCompressionBufferCount = 2 * slotCount;
        fCompressionBuffers = new sCompressionBuffer[size_t(fCompressionBufferCount)];
        fSlots = std::make_unique<CRemoteCapture[]>(size_t(slotCount));
        fSlotCount = slotCount;
        // Without a task manager no slot can have threads, so that case is not logged. A slot
        // whose capture thread is missing stays in the array and refuses in Start.
        for (int32_t i = 0; i < fSlotCount; ++i)
            if (!fSlots[i].CreateTasks(this) && taskManager)
                DebugLog("CCaptureManager: slot %d has no threads", i);
    }
    if (taskManager) {
        fWriterTask = new CTaskKvWriter(clock);
        if (!StartWorker(taskManager, fWriterTask)) {
            delete fWriterTask;
            fWriterTask = nullptr;
        }
    }
    fInstantPreviewId = -1;
    ResetStatistics();
}

// The slots' threads end before the compression buffers go: a capture still converting writes
// into one of them. A read still waiting for data ends at once.
CCaptureManager::~CCaptureManager()
{
    // Records waiting for the writer can hold compression buffers, so they are finished before
    // anything is taken down.
    FinishWrites();
    // ReadCapture tests this after each read and before it sleeps, which ends a read that waits
    // for data so that the slot's thread can answer the quit.
    fStopping = true;
    EndWriter();
    fSlots.reset();
    fSlotCount = 0;
    // Entries lent by the camera memory have fOwned 0 and are left to it.
    for (int32_t i = 0; i < fCompressionBufferCount; ++i)
        if (fCompressionBuffers[i].fOwned)
            delete[] fCompressionBuffers[i].fBuffer;
    delete[] fCompressionBuffers;
    fCompressionBuffers = nullptr;
    fCompressionBufferCount = 0;
    // The mutex goes last because the slots' destructors still lock it in FreeRetired.
    delete fMutex;
    fMutex = nullptr;
}

void CCaptureManager::EndWriter()
{
    EndWorker(fWriterTask, 0);
    fWriterTask = nullptr;
}

// Bytes for a frame of 16-bit samples with a quarter more rows, the row count rounded down. 100 x
// 10 gives 10 * 5 / 4 = 12 rows and 2400 bytes, where the frame itself has 2000. Negative sizes
// count as 0, and a result too large for 32 bits becomes UINT32_MAX.
uint32_t CCaptureManager::CaptureSize(int32_t width, int32_t height)
{
    const uint64_t size = uint64_t(std::max(width, 0)) * uint64_t(int64_t(std::max(height, 0)) * 5 / 4) * 2;
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

// Starts waiting captures until the fetcher has none left or no slot takes one, then reports what
// is pending. The caller does not wait for the captures themselves.
void CCaptureManager::CaptureAvailable(CProgress* progress, bool fromCapture)
{
    char text[1024] = {};
    std::snprintf(text, sizeof text, "CaptureAvailable(%s)", fromCapture ? "Capture" : "PollEvent");
    int32_t looked = 0;
    // Nothing is started without a calibration, so captures stay with the fetcher until
    // SetCalibration has been given one.
    bool started = fCalibration && fFetcher && fSlotCount > 0;
    while (started) {
        started = false;
        // Asked anew in each round, because the slot just started raises the highest id and so
        // moves the search on to the next capture.
        const int32_t highest = HighestSlotId();
        // A capture whose download failed and that the fetcher took up again once the back
        // returned comes first: its id is not above those the slots already had.
        int32_t next = fFetcher->NextRefetchedCapture(highest);
        if (next <= 0)
            next = fFetcher->NextAvailableCapture(highest);
        Append(text, " id=%d(%d)", next, highest);
        if (next <= 0)
            break;
        ++looked;
        // The slot is picked and started under the mutex. The loop runs to its end after a start
        // so that the log text shows the state of each slot.
        CMutexProtector lock(fMutex);
        const uint32_t now = Now();
        int32_t startedSlot = -1;
        for (int32_t i = 0; i < fSlotCount; ++i) {
            CRemoteCapture& slot = fSlots[i];
            Append(text, " %d:%c", i, slot.IsIdle() ? 'I' : 'B');
            if (startedSlot < 0 && slot.IsIdle() && slot.Start(next, now)) {
                startedSlot = i;
                if (fTimingLog)
                    fTimingLog->SetCaptureSlot(next, i);
            }
        }
        if (startedSlot >= 0) {
            started = true;
            fFetcher->MarkReaderStarted(next);
            // The first start after ResetStatistics begins the idle time of the other slots as
            // well, so the time before the first capture does not count.
            if (fFirstStart == 0) {
                fFirstStart = now;
                for (int32_t i = 0; i < fSlotCount; ++i)
                    if (i != startedSlot)
                        fSlots[i].fIdleSince = now;
            }
            if (fNoSlotWaiting) {
                fThreadWait += now - fNoSlotWaitStart;
                fNoSlotWaiting = false;
            }
        } else if (!fNoSlotWaiting) {
            // The wait is timed from the first time no slot took a capture; later calls must not
            // move that start. It is added to fThreadWait when a slot does take one.
            fNoSlotWaiting = true;
            fNoSlotWaitStart = now;
        }
    }
    if (progress) {
        int32_t milliseconds = kDefaultPendingMs;
        const int32_t pending = PendingCount(fFetcher ? fFetcher->GetDevice() : nullptr, false, &milliseconds);
        // Rounded up to whole seconds: 2000 ms show as 2, 2001 ms as 3.
        progress->SetCaptureProgress(pending > 0, pending, (milliseconds + 999) / 1000);
    }
    if (looked > 0 && IsDebugKeySet("capturetiming"))
        DebugMessage("%s", text);
}

// Captures are handed on in order of their ids. If id 11 still runs and id 12 is done the answer
// is false, and *id is left alone, until 11 has finished too.
bool CCaptureManager::CaptureReady(int32_t* id)
{
    const uint32_t now = Now();
    char text[512] = {};
    int32_t oldest = -1, notReady = 0;
    for (int32_t i = 0; i < fSlotCount; ++i) {
        const CRemoteCapture& slot = fSlots[i];
        if (slot.IsIdle())
            continue;
        if (!slot.IsReadyFlag())
            ++notReady;
        if (oldest < 0 || slot.GetImageId() < fSlots[oldest].GetImageId())
            oldest = i;
    }
    bool ready = oldest >= 0 && fSlots[oldest].IsReady(now);
    // The other busy slots are asked as well, for the side effect: IsReady fetches the waiting
    // answer and so sets the time their run ended.
    if (notReady > 1)
        for (int32_t i = 0; i < fSlotCount; ++i)
            if (i != oldest && !fSlots[i].IsIdle())
                fSlots[i].IsReady(now);
    for (int32_t i = 0; i < fSlotCount; ++i) {
        const CRemoteCapture& slot = fSlots[i];
        if (!slot.IsIdle())
            Append(text, " %d %d %c", i, slot.GetImageId(), slot.IsReadyFlag() ? 'D' : 'd');
    }
    Append(text, " %c", TF(ready));
    if (ready && id)
        *id = fSlots[oldest].GetImageId();
    if (ready && IsDebugKeySet("capturetiming"))
        DebugMessage("CaptureReady(%d) %s", fSlots[oldest].GetImageId(), text);
    return ready;
}

// The same choice as in CaptureReady, made under the mutex, with the slot's index as the answer
// instead of the capture's id. -1 says that the oldest capture is not finished or that no slot is
// busy.
int32_t CCaptureManager::First()
{
    CMutexProtector lock(fMutex);
    const uint32_t now = Now();
    char text[512] = {};
    int32_t oldest = -1, notReady = 0;
    for (int32_t i = 0; i < fSlotCount; ++i) {
        const CRemoteCapture& slot = fSlots[i];
        Append(text, " %d %d %c%c", i, slot.GetImageId(), slot.IsIdle() ? 'I' : 'i', slot.IsReadyFlag() ? 'D' : 'd');
        if (slot.IsIdle())
            continue;
        if (!slot.IsReadyFlag())
            ++notReady;
        if (oldest < 0 || slot.GetImageId() < fSlots[oldest].GetImageId())
            oldest = i;
    }
    const bool ready = oldest >= 0 && fSlots[oldest].IsReady(now);
    if (notReady > 1)
        for (int32_t i = 0; i < fSlotCount; ++i)
            if (i != oldest && !fSlots[i].IsIdle())
                fSlots[i].IsReady(now);
    const int32_t first = ready ? oldest : -1;
    Append(text, " %d %d", first, first >= 0 ? fSlots[first].GetImageId() : -1);
    if (IsDebugKeySet("capturetiming"))
        DebugMessage("First() %s", text);
    return first;
}

// Looks for a capture after the given id whose header is already known and keeps its id in
// fInstantPreviewId, which stays -1 when there is none.
bool CCaptureManager::InstantPreviewAvailable(int32_t request, int32_t after)
{
    fInstantPreviewId = -1;
    char text[512] = {};
    std::snprintf(text, sizeof text, "InstantPreviewAvailable(%d %d)", request, after);
    if (!fFetcher)
        return false;
    // -1 is passed on as it is; otherwise the search starts behind the given id, so 7 looks from
    // 8.
    int32_t from = after == -1 ? -1 : after + 1;
    for (;;) {
        const int32_t candidate = fFetcher->FindInstantPreview(from);
        Append(text, " %d", candidate);
        if (candidate <= 0)
            return false;
        CCaptureData* capture = fFetcher->CaptureDataForID(candidate);
        if (capture && capture->GetHeader()) {
            fInstantPreviewId = candidate;
            return true;
        }
        // A candidate below the start means that the search does not advance; stopping here keeps
        // the loop from going round for ever.
        if (candidate < from)
            return false;
        from = candidate + 1;
    }
}

// Whether other slots are busy or a further capture waits at the fetcher. With a negative slot
// number the fetcher is not asked and just the busy slots count.
bool CCaptureManager::HasOtherWork(int32_t slot)
{
    CMutexProtector lock(fMutex);
    for (int32_t i = 0; i < fSlotCount; ++i)
        if (i != slot && !fSlots[i].IsIdle())
            return true;
    return slot >= 0 && fFetcher && fFetcher->NextAvailableCapture(HighestSlotId()) > 0;
}

// Writes a tab-separated table, one row for each slot. The answer tells whether there are slots at
// all and does not depend on the text.
bool CCaptureManager::GetStatistics(char* text, int32_t size)
{
    if (text && size > 0) {
        const uint32_t now = Now();
        std::snprintf(text, size_t(size), "WaitThread\t%d\nRemoteCapture\tCount\tIdleTime\tBusyTime\tHoldTime\n",
                      int32_t(fThreadWait));
        size_t used = std::strlen(text);
        for (int32_t i = 0; i < fSlotCount; ++i) {
            const CRemoteCapture& slot = fSlots[i];
            uint32_t idle = slot.fIdleTotal;
            // An idle period still going on is added to the shown value and not stored, so asking
            // twice counts nothing double.
            if (slot.IsIdle() && slot.fIdleSince != 0)
                idle += now - slot.fIdleSince;
            char row[96];
            const int32_t length = std::snprintf(row, sizeof row, "%d\t%d\t%d\t%d\t%d\n", i, int32_t(slot.fCount),
                                                 int32_t(idle), int32_t(slot.fBusyTotal), int32_t(slot.fHoldTotal));
            // A row that does not fit with its terminator is left out whole, and the table ends
            // there.
            if (length <= 0 || used + size_t(length) + 1 > size_t(size))
                break;
            std::memcpy(text + used, row, size_t(length) + 1);
            used += size_t(length);
        }
    }
    return fSlotCount > 0;
}

void CCaptureManager::ResetStatistics()
{
    for (int32_t i = 0; i < fSlotCount; ++i) {
        CRemoteCapture& slot = fSlots[i];
        slot.fCount = slot.fBusyTotal = slot.fIdleTotal = slot.fHoldTotal = 0;
    }
    fThreadWait = 0;
    // Zero makes the next start in CaptureAvailable count as the first again.
    fFirstStart = 0;
}

// Idle slots are included: they keep the id of their last capture, and that stops the fetcher from
// offering it again. HasOtherWork calls this with the mutex held, so the mutex must allow the same
// thread to take it twice.
int32_t CCaptureManager::HighestSlotId()
{
    CMutexProtector lock(fMutex);
    int32_t highest = -1;
    for (int32_t i = 0; i < fSlotCount; ++i)
        highest = std::max(highest, fSlots[i].GetImageId());
    return highest;
}

// Busy slots, plus the complete captures at the fetcher and the images on the device that lie
// beyond the highest busy id. With no slot busy the answer is 0 unless `force` is set.
// *milliseconds goes in as the caller's estimate and changes only when the device is asked.
int32_t CCaptureManager::PendingCount(CCameraHW* device, bool force, int32_t* milliseconds)
{
    CMutexProtector lock(fMutex);
    int32_t busy = 0, highest = 0;
    for (int32_t i = 0; i < fSlotCount; ++i)
        if (!fSlots[i].IsIdle()) {
            ++busy;
            highest = std::max(highest, fSlots[i].GetImageId());
        }
    int32_t pending = busy;
    if (busy > 0 || force) {
        if (fFetcher) {
            int32_t after = highest;
            pending += fFetcher->CountCompleteAfter(&after);
        }
        if (device) {
            int32_t id = highest;
            int32_t remaining = milliseconds ? *milliseconds : 0;
            // A negative count from the device adds nothing.
            pending += std::max(device->CountRemoteImages(true, &id, &remaining), 0);
            if (milliseconds)
                *milliseconds = remaining;
        }
    }
    return pending;
}

void CCaptureManager::FreeSpareBuffers(int32_t width, int32_t height)
{
    const uint32_t needed = CaptureSize(width, height);
    for (int32_t i = 0; i < fSlotCount; ++i) {
        CRemoteCapture& slot = fSlots[i];
        // Idle slots with memory of their own lose it when their source buffer is too small for
        // the coming frame size, the temporary buffer included. Lent buffers stay.
        if (slot.IsIdle() && slot.fOwnsBuffers && uint32_t(std::max(slot.fSourceSize, 0)) < needed)
            slot.FreePreAllocated();
    }
}

// Returns once each busy slot has answered its run; the slots stay busy until they are released.
// With endReads a read is broken off, otherwise it takes as long as the capture needs to arrive.
void CCaptureManager::AwaitRuns(bool endReads)
{
    for (int32_t i = 0; i < fSlotCount; ++i) {
        CRemoteCapture& slot = fSlots[i];
        if (slot.IsIdle())
            continue;
        // A read starts by clearing its abort flag: the flag is set again until the run replies.
        while (!slot.IsReady(Now())) {
            if (endReads && slot.fReading)
                slot.fReadAbort = 1;
            DelayMilliseconds(kCompressorPollMs);
        }
    }
}

void CCaptureManager::SetCalibration(CMorvaneCFCalibration* calibration)
{
    // Setting the calibration already in use returns at once, without waiting for the runs.
    if (calibration == fCalibration)
        return;
    // A converter works with the shared calibration itself when no run copy could be made, so the
    // runs must end before the pointer changes.
    AwaitRuns(false);
    fCalibration = calibration;
}

void CCaptureManager::ResetSlots(bool flag)
{
    if (!flag)
        return;
    // The slots' threads are done with their captures (the other back's) before their buffers go.
    AwaitRuns(true);
    CMutexProtector lock(fMutex);
    fMemoryBlockCounter = 0;
    for (int32_t i = 0; i < fSlotCount; ++i) {
        CRemoteCapture& slot = fSlots[i];
        // Release comes before Reset, which marks the slot idle: on an idle slot Release does
        // nothing, and header and converter would stay behind.
        slot.Release(Now());
        slot.Reset();
        // Pool blocks go back with the pool: the slot takes new ones with its next capture.
        CMutexProtector slotLock(slot.fMutex);
        slot.DropSource();
        slot.DropTemporary();
        // A count of 0 is what makes MetaData take blocks from the camera memory for this slot
        // again.
        slot.fTemporaryCount = 0;
    }
    // With a camera memory the entries may point into it, so they are emptied and filled anew.
    // Without one the buffers are the manager's own and remain for the next captures.
    if (fCameraMemory)
        for (int32_t i = 0; i < fCompressionBufferCount; ++i) {
            sCompressionBuffer& entry = fCompressionBuffers[i];
            if (entry.fOwned)
                delete[] entry.fBuffer;
            entry = sCompressionBuffer();
        }
}

bool CCaptureManager::IsCompressionBuffer(const void* buffer)
{
    if (!buffer)
        return false;
    CMutexProtector lock(fMutex);
    for (int32_t i = 0; i < fCompressionBufferCount; ++i)
        if (fCompressionBuffers[i].fBuffer == buffer)
            return true;
    return false;
}

// Marks the entry free but keeps its memory for the next capture. A pointer that belongs to no
// entry is ignored.
void CCaptureManager::FreeCompressionBuffer(const void* buffer)
{
    if (!buffer)
        return;
    CMutexProtector lock(fMutex);
    for (int32_t i = 0; i < fCompressionBufferCount; ++i)
        if (fCompressionBuffers[i].fBuffer == buffer)
            fCompressionBuffers[i].fInUse = 0;
}

// Picks an entry and marks it in use until FreeCompressionBuffer is called for it. Null with
// *allocationFailed false means that no entry was free, which RunCapture can work around; null
// with it true means that memory ran out, which fails the capture.
uint8_t* CCaptureManager::CompressionBuffer(CRemoteCapture* slot, uint32_t* size, bool* allocationFailed)
{
    if (size)
        *size = 0;
    if (allocationFailed)
        *allocationFailed = false;
    if (!slot)
        return nullptr;
    CMutexProtector lock(fMutex);
    // Two and a half bytes for each sample, which itself has two: 1000 samples ask for 2500 bytes.
    const uint64_t wanted = uint64_t(std::max(slot->fTemporaryCount, 0)) * 5 / 2;
    sCompressionBuffer* chosen = nullptr;
    for (int32_t i = 0; i < fCompressionBufferCount && !chosen; ++i) {
        sCompressionBuffer& entry = fCompressionBuffers[i];
        if (!entry.fBuffer || entry.fInUse)
            continue;
        chosen = &entry;
        // A free buffer is kept as long as it has one byte for each sample, and is otherwise
        // replaced by one of the full size. For 1000 samples a buffer of 1200 bytes stays and one
        // of 900 becomes 2500; the conversion is told the real size.
        if (entry.fSize < uint64_t(std::max(slot->fTemporaryCount, 0))) {
            if (entry.fOwned)
                delete[] entry.fBuffer;
            entry.fBuffer = NewBytes(wanted);
            entry.fSize = entry.fBuffer ? uint32_t(wanted) : 0;
            entry.fOwned = 1;
        }
    }
    // Empty entries come second, so new memory is taken only when no buffer already there is free.
    for (int32_t i = 0; i < fCompressionBufferCount && !chosen; ++i) {
        sCompressionBuffer& entry = fCompressionBuffers[i];
        if (entry.fBuffer || entry.fInUse)
            continue;
        chosen = &entry;
        entry.fBuffer = NewBytes(wanted);
        entry.fSize = entry.fBuffer ? uint32_t(wanted) : 0;
        entry.fOwned = 1;
    }
    if (!chosen)
        return nullptr;
    if (!chosen->fBuffer) {
        // The entry stays empty, so that a later capture tries again.
        DebugLog("CCaptureManager::CompressionBuffer NULL buffer");
        chosen->fSize = 0;
        chosen->fInUse = 0;
        if (allocationFailed)
            *allocationFailed = true;
        return nullptr;
    }
    chosen->fInUse = 1;
    if (size)
        *size = chosen->fSize;
    return chosen->fBuffer;
}

// ---- The capture thread ----

void CCaptureManager::RunCapture(CRemoteCapture* slot)
{
    if (!slot)
        return;
    int32_t result = 0;
    const uint32_t t0 = Now();
    CCameraData* converter = nullptr;
    // MetaData leaves the header with the slot, but the converter belongs to this method until
    // SetCameraData hands it over.
    if (MetaData(slot, &converter) != 0) {
        DebugLog("CCaptureManager::RunCapture Metadata failed");
        result = -1;
    }
    if (result == 0) {
        // From here on buffers taken from the slot are set aside instead of deleted, because the
        // read and the conversion hold pointers into them.
        slot->fBuffersInUse = 1;
        const int32_t read = ReadCapture(slot, converter);
        if (read != 0) {
            DebugLog("CCaptureManager::RunCapture ReadCapture failed");
            delete converter;
            converter = nullptr;
            result = read;
        }
    }
    if (result == 0) {
        slot->fReadTime = Now() - t0;
        const bool uncompressed = ReadServiceKeyword("SAVEUNCOMPRESSED");
        uint32_t size = 0;
        bool allocationFailed = false;
        uint8_t* buffer = uncompressed ? nullptr : CompressionBuffer(slot, &size, &allocationFailed);
        // Every entry may be in use: with one slot its two entries can both wait in the write
        // records (one with the writer, one filled for it) when the slot starts its next capture.
        // The conversion then compresses into memory of its own, which goes with the converter.
        if (!uncompressed && !buffer && !allocationFailed)
            DebugLog("CCaptureManager::RunCapture every compression buffer is in use: id=%d compresses into its "
                     "own memory",
                     slot->GetImageId());
        // Running out of memory ends the capture, whereas entries that are merely all in use do
        // not.
        if (!uncompressed && !buffer && allocationFailed) {
            DebugLog("CCaptureManager::RunCapture no compression buffer");
            result = -1;
        } else if (TakeCalibration(slot, converter, true) && !converter->fCorrectedPixels) {
            result = -1;   // no temporary buffer
        } else {
            converter->fCompressorTask = slot->fCompressorTask;
            converter->fCompressBuffer = buffer;
            converter->fCompressBufferSize = size;
            converter->fCompressFlag = fCameraMemory ? 1 : 0;
            converter->fOnePass = false;
            // The conversion picks up behind the rows PreRun already handled in ReadCapture; a
            // negative value is its failure.
            const int32_t run = int32_t(converter->Run(uncompressed ? 1 : 3));
            // The slot owns the converter from here, even when the run failed.
            slot->SetCameraData(converter);
            slot->fRunEnd = Now();
            if (run < 0) {
                DebugLog("CCaptureManager::RunCapture RunAndSave failed %x", unsigned(run));
                result = -1;
            }
        }
        // After a success the entry stays in use, since the compressed data in it is still to be
        // written.
        if (result != 0 && buffer)
            FreeCompressionBuffer(buffer);
        // Frees a converter that failed before it reached the slot; one handed over is deleted by
        // the slot.
        if (result != 0 && slot->fConverter != converter)
            delete converter;
        converter = nullptr;
    }
    // The header keeps no top dark data: the rows were part of the capture's data.
    if (slot->fHeader) {
        int32_t type = 0;
        uint32_t count = 0, value = 0;
        const void* data = nullptr;
        if (slot->fHeader->GetTagInfo(kMakerNoteIfd, kTopBlackDataMaker, type, count, value, data))
            slot->fHeader->SetTag(kMakerNoteIfd, kTopBlackDataMaker, type, 0, 0, nullptr, false);
    }
    {
        // Under the mutex, so that SetBuffers on another thread sees the buffers either in use or
        // free for good. FreeRetired has to follow, as it deletes nothing while the flag is set.
        CMutexProtector lock(fMutex);
        slot->fBuffersInUse = 0;
    }
    slot->FreeRetired();
    // Reached by failed captures too: ReadCapture may have taken the calibration for its early
    // rows before it failed, and a shared one left locked would stop the other slots.
    ReturnCalibration(slot);
    if (result != 0) {
        DebugMessage("CCaptureManager::RunCapture() failed");
        // A failed run is answered like a good one, so whoever collects the slot must look at
        // fResult; Start sets it back to 0.
        slot->fResult = result;
    }
}

// Gets the calibration for this run and sets it up for the capture. With `wait` false a shared
// calibration that is busy gives false at once, so a read can go on without it. True does not
// promise a corrected buffer: RunCapture tests that for itself.
bool CCaptureManager::TakeCalibration(CRemoteCapture* slot, CCameraData* converter, bool wait)
{
    // The early rows in ReadCapture may have taken it already; a second set-up is skipped.
    if (slot->fHoldsCalibration)
        return true;
    // A slot with its own copy needs no lock, so several slots can correct at once. Without a copy
    // they share one calibration and take turns.
    if (!slot->fRunCalibration) {
        if (wait)
            fCalibrationLock.lock();
        else if (!fCalibrationLock.try_lock())
            return false;
        slot->fLocksCalibration = true;
    }
    slot->fHoldsCalibration = true;
    CMorvaneCFCalibration* calibration = converter->fConversion;
    // What the back did to the capture's samples, and the two filters left out here, are not
    // done again: the calibration runs what the capture's flags leave, as the card road's does.
    if (calibration && calibration->GetHeader())
        calibration->SetCorrectionBits(slot->fCaptureFlags | slot->fAddedCorrectionBits);
    if (calibration && slot->fLensValid)
        calibration->SetDiffusionFromLens(slot->fLens, sizeof slot->fLens);
    if (!converter->SetupCalibration(slot->fCaptureFlags, slot->fAddedCorrectionBits))
        DebugLog("CCaptureManager: the calibration cannot be set up for id=%d", slot->GetImageId());
    // The corrected rows go to the temporary buffer, sized for the frame the correction writes
    // (the calibration's top rows included); the conversion checks the size it is given.
    int32_t width = 0, height = 0;
    if (CRawImageFileData::GetRawSize(converter->fSourceFileRaw, width, height) && width > 0 && height > 0) {
        const int64_t frame = calibration ? calibration->GetRunFrameSamples(width) : 0;
        // The larger of the two sizes counts. A frame of 1000 x 800 has 800000 samples; if the
        // correction writes 804000, the buffer gets those and is passed on as 804 rows.
        const int64_t needed = std::max(int64_t(width) * height, frame);
        if (needed <= INT32_MAX) {
            // The two slot methods below lock this same mutex again, so it has to be one its
            // holder may take twice.
            CMutexProtector lock(fMutex);
            if (slot->fTemporaryCount < needed)
                slot->SetTemporaryCount(int32_t(needed));
            if (uint16_t* temporary = slot->TemporaryBuffer())
                converter->SetCorrectedBuffer(temporary, width, slot->fTemporaryCount / width);
        }
    }
    return true;
}

// Does nothing when the calibration was not taken. The lock is released just when this slot locked
// it, which is not so for a slot with its own copy.
void CCaptureManager::ReturnCalibration(CRemoteCapture* slot)
{
    if (!slot->fHoldsCalibration)
        return;
    slot->fHoldsCalibration = false;
    if (slot->fLocksCalibration) {
        slot->fLocksCalibration = false;
        fCalibrationLock.unlock();
    }
}

// Parses the capture's header and prepares slot and converter: buffer sizes, correction flags,
// lens data. 0 is success, with the header owned by the slot and the converter by the caller; -1
// leaves *converter null.
int32_t CCaptureManager::MetaData(CRemoteCapture* slot, CCameraData** converter)
{
    if (converter)
        *converter = nullptr;
    const int32_t id = slot->GetImageId();
    // Step 1: the header block of the capture, copied under the fetcher's lock.
    std::vector<uint8_t> block;
    CCaptureSettings settings;
    bool found = false;
    if (fFetcher) {
        // Block and settings are copied under one lock, so that they belong together and the
        // fetcher may drop the capture while the header is parsed.
        CMutexProtector lock(fFetcher->GetMutex());
        CCaptureData* capture = fFetcher->CaptureDataForID(id);
        CCaptureHeader* header = capture ? capture->GetHeader() : nullptr;
        if (header && fFetcher->CopyHeaderBlock(id, block)) {
            settings = header->GetSettings();
            found = true;
        }
    }
    if (!found) {
        DebugLog("CCaptureManager::MetaData(%d) no lp!", id);
        DebugLog("CCaptureManager::MetaData(%d) invalid header!", id);
        delete slot->fHeader;
        slot->fHeader = nullptr;
        return -1;
    }

    // Step 2.
    auto* header = new CRawTiffHeader();
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    // A TIFF header begins with "MM" in big-endian and with "II" in little-endian order. An empty
    // block counts as little-endian here and is left to Read to refuse.
    stream.SetByteOrder(block.size() > 0 && block[0] == 'M');
    uint32_t rawOffset = 0, rawBytes = 0, topOffset = 0, topBytes = 0;
    bool ok = header->Read(stream, false);
    // Step 3: the capture's data starts with its top dark rows; the raw samples follow them. What
    // lies behind the header block (the strips, the correction and preview dark data) is not in
    // it and goes.
    const bool located = ok && CRawImageFileData::GetRawDataLocation(header, rawOffset, &rawBytes);
    // The positions are taken before the tags that give them are removed or emptied below.
    const bool top = ok && CRawImageFileData::GetTopBlackData(header, topOffset, topBytes) && topBytes > 0;
    if (ok) {
        header->RemoveTag(kMakerNoteIfd, kCorrectionDataMaker);
        header->RemoveTag(kIfd0, kStripOffsets);
        header->RemoveTag(kIfd0, kStripByteCounts);
        header->RemoveTag(kMakerNoteIfd, kExtraPreviewDarkDataMaker);
        header->RemoveTag(kMakerNoteIfd, kExtraPreviewDarkSizeMaker);
        header->RemoveTag(kMakerNoteIfd, kPreviewTypeMaker);
        // Emptied while the tag data is loaded, because the rows lie outside the block. The byte
        // count is put back once the header has proved valid.
        if (top)
            header->SetTag(kMakerNoteIfd, kTopBlackDataMaker, eTiffUndefined, 0, 0, nullptr, false);
        // The strips of the raw and preview images lie behind the block: none is loaded.
        int32_t type = 0;
        uint32_t count = 0, value = 0;
        const void* data = nullptr;
        uint32_t saved[4][3] = {};
        const struct {
            int32_t fSlot;
            uint16_t fTag;
        } strips[4] = {{kRawIfd, kStripOffsets}, {kRawIfd, kStripByteCounts}, {kPreviewIfd, kStripOffsets},
                       {kPreviewIfd, kStripByteCounts}};
        bool present[4] = {};
        // A tag with a single value holds it in the directory entry itself, so it can be kept here
        // and set again after the load. Tags with more values are left in place.
        for (int32_t i = 0; i < 4; ++i)
            if (header->GetTagInfo(strips[i].fSlot, strips[i].fTag, type, count, value, data) && count == 1) {
                present[i] = true;
                saved[i][0] = uint32_t(type);
                saved[i][1] = count;
                saved[i][2] = value;
                header->RemoveTag(strips[i].fSlot, strips[i].fTag);
            }
        ok = header->LoadAllTagData(stream);
        for (int32_t i = 0; i < 4; ++i)
            if (present[i])
                header->SetTag(strips[i].fSlot, strips[i].fTag, int32_t(saved[i][0]), saved[i][1], saved[i][2], nullptr,
                               false);
    }
    if (ok && located) {
        // The offset is turned from a file position into one within the capture's data, which
        // begins at the top dark rows. With those at 4096 and the raw samples at 12288 the strip
        // starts at 8192; without top rows it starts at 0.
        const uint32_t strip = top && rawOffset >= topOffset ? rawOffset - topOffset : 0;
        ok = header->SetIntegerTag(kRawIfd, kStripOffsets, int32_t(strip), eTiffLong);
    }
    if (ok)
        ok = header->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, kCaptureSourceTethered, kTiffTypeChoose);
    int32_t width = 0, height = 0;
    if (ok)
        ok = CRawImageFileData::GetRawSize(header, width, height) && width > 0 && height > 0;
    if (!ok) {
        DebugLog("CCaptureManager::MetaData(%d) invalid header!", id);
        delete header;
        return -1;
    }
    // The conversion finds the top dark rows at the start of the data.
    if (top)
        header->SetTag(kMakerNoteIfd, kTopBlackDataMaker, eTiffUndefined, topBytes, 0, nullptr, false);

    // Step 4. The top dark size (tag 27) stays in the header, where the conversion reads it.
    const bool bigEndian = block[0] == 'M';
    // The third argument asks for byte swapping, when the header's order differs from the
    // machine's. On a little-endian machine "MM" gives true and "II" false.
    auto* data = new CCameraData(nullptr, nullptr, bigEndian != (std::endian::native == std::endian::big), header);
    data->fClock = fClock;
    // The slot's own calibration for the run; the converter of its last capture went with it.
    slot->SetCameraData(nullptr);
    slot->fRunCalibration = fCalibration ? fCalibration->MakeRunCopy() : nullptr;
    // Falls back to the shared calibration when there is no copy; TakeCalibration then locks it
    // for the run.
    data->fConversion = slot->fRunCalibration ? slot->fRunCalibration.get() : fCalibration;
    data->fSourceFile = nullptr;
    data->fSourceFileRaw = header;

    // Step 5: the buffers.
    const int64_t samples = int64_t(width) * height;
    uint32_t captureSize = CaptureSize(width, height);
    // The slot's sizes are read and set under the mutex: the controller may take the slot's
    // buffers meanwhile (SetBuffers, SourceBuffer).
    {
        CMutexProtector lock(fMutex);
        // A count of 0 marks a slot that has had no capture since it was made or reset, the one
        // time it turns to the camera memory.
        if (fCameraMemory && slot->fTemporaryCount == 0) {
            const int32_t blockBytes = fCameraMemory->GetBufferSize() * 2;
            uint16_t* pool = fCameraMemory->GetRemoteBuffer(uint32_t(fMemoryBlockCounter++));
            int32_t topWidth = 0, topHeight = 0;
            CRawImageFileData::GetTopBlackSize(header, topWidth, topHeight);
            // The source has to hold the top dark rows as well as the frame.
            const int64_t sourceSamples = int64_t(std::max(topWidth, 0)) * std::max(topHeight, 0) + samples;
            if (pool && blockBytes > 0 && sourceSamples <= blockBytes / 2 && samples <= blockBytes / 2) {
                // Both buffers lie in one block, the corrected rows from its start and the source
                // against its end. In a block of 1000 samples a source of 900 begins at sample
                // 100. The two overlap, so writing must not overtake the source samples still to
                // be read.
                slot->SetBuffers(reinterpret_cast<uint8_t*>(pool + (blockBytes / 2 - sourceSamples)),
                                 int32_t(sourceSamples * 2), pool, int32_t(samples));
                // At most two empty compression entries get a block of their own from the same
                // memory. The counter moves on only for blocks really received, and fOwned 0 keeps
                // them from being deleted here.
                for (int32_t filled = 0, i = 0; i < fCompressionBufferCount && filled < 2; ++i) {
                    sCompressionBuffer& entry = fCompressionBuffers[i];
                    if (entry.fBuffer)
                        continue;
                    uint16_t* more = fCameraMemory->GetRemoteBuffer(uint32_t(fMemoryBlockCounter));
                    if (!more)
                        break;
                    ++fMemoryBlockCounter;
                    entry.fBuffer = reinterpret_cast<uint8_t*>(more);
                    entry.fSize = uint32_t(blockBytes);
                    entry.fOwned = 0;
                    ++filled;
                }
                captureSize = uint32_t(blockBytes);
            }
        }
        // The least SourceBuffer will allocate for this capture if the slot has no large enough
        // buffer.
        slot->fCaptureSize = captureSize;
        // A pool buffer set just above has exactly this count and is therefore kept.
        slot->SetTemporaryCount(samples > INT32_MAX ? INT32_MAX : int32_t(samples));
    }

    // Step 6: the correction bits. The calibration is set up for them when the slot takes it.
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(header);
    uint64_t added = 0;
    if (ReadServiceKeyword("FULLRAWCORRECTION")) {
        data->fFullRawCorrection = true;
    } else {
        // With flags 0x0800 the added bits are 0x1000, and the header ends up with 0x1800.
        // TakeCalibration passes both parts on.
        added = kAddedCorrectionBits & ~flags;
        CRawImageFileData::SetRawCorrectionFlags(header, flags | kAddedCorrectionBits);
    }
    slot->fCaptureFlags = flags;
    // The lens bytes are copied in either case; this flag decides whether TakeCalibration uses
    // them.
    slot->fLensValid = settings.fImprintValid != 0;
    std::memcpy(slot->fLens, settings.fImprint, sizeof slot->fLens);
    slot->fAddedCorrectionBits = added;

    // Step 7.
    delete slot->fHeader;
    slot->fHeader = header;
    if (converter)
        *converter = data;
    else
        delete data;
    return 0;
}

// A capture the fetcher no longer knows counts as given up too. Both are asked under one lock, so
// that it cannot vanish in between.
bool CCaptureManager::IsGivenUp(int32_t id)
{
    CMutexProtector lock(fFetcher->GetMutex());
    return !fFetcher->CaptureDataForID(id) || fFetcher->IsGivenUpId(id);
}

// Puts the capture's data at the converter's disposal, lent by the fetcher or read into the slot's
// buffer as it arrives. 0 is success, -16 a lost device and -1 other failures; RunCapture stores
// the value in fResult.
int32_t CCaptureManager::ReadCapture(CRemoteCapture* slot, CCameraData* converter)
{
    const int32_t id = slot->GetImageId();
    if (!fFetcher || !converter)
        return -1;
    const bool decoded = fFetcher->IsDecompressing(id);
    converter->fStreamedSource = decoded;
    // Decoded samples are in the machine's order; the top dark rows ahead of them are turned
    // once they are in.
    uint32_t topOffset = 0, topBytes = 0;
    if (!CRawImageFileData::GetTopBlackData(converter->fSourceFileRaw, topOffset, topBytes))
        topBytes = 0;
    // The swap wish is remembered before it is cleared: samples already decoded need no swapping,
    // but the top rows ahead of them do.
    const bool turnTop = decoded && converter->fSwapBytes;
    if (decoded)
        converter->fSwapBytes = false;
    // Swaps the top rows in place, and only once they are complete. It must run just once on a
    // buffer, as a second swap would undo the first.
    const auto turn = [&](uint8_t* bytes, int64_t available) {
        if (turnTop && topBytes > 0 && available >= int64_t(topBytes))
            CCameraData::SwapBytes(reinterpret_cast<int16_t*>(bytes), int32_t(topBytes / 2));
    };

    // Step 1: a complete capture is lent whole.
    int32_t length = 0;
    // No copy is made: the converter reads the fetcher's memory, which therefore has to stay valid
    // until the conversion ends. The slot's own buffers are not touched.
    if (uint8_t* lent = fFetcher->GetCaptureBuffer(id, &length); lent && length > 0) {
        turn(lent, length);
        converter->fSourceBuffer = lent;
        converter->fSourceLength = length;
        ++fLentReads;
        if (fTimingLog)
            fTimingLog->SetInputWait(id, 0);
        return 0;
    }

    // Step 2.
    int32_t size = 0;
    {
        CMutexProtector lock(fMutex);
        // With a camera memory this is the size of the slot's present source, which is 0 when it
        // has none; SourceBuffer then allocates fCaptureSize and returns that size.
        size = fCameraMemory ? slot->fSourceSize : int32_t(std::min<uint32_t>(slot->fCaptureSize, INT32_MAX));
    }
    uint8_t* buffer = nullptr;
    // An abort asked for before this point is lost, which is why AwaitRuns repeats its request.
    slot->fReadAbort = 0;
    if (!slot->SourceBuffer(&buffer, &size) || !buffer) {
        DebugLog("CCaptureManager::ReadCapture No buffer");
        DebugMessage("CCaptureManager::ReadCapture() failed");
        return -1;
    }
    {
        CMutexProtector lock(fMutex);
        slot->fBuffersInUse = 1;
        // While this is set, taking the buffers away also asks the read to stop.
        slot->fReading = 1;
    }
    converter->fSourceBuffer = buffer;
    converter->fSourceLength = 0;

    // Step 3: reading while the capture arrives; an unknown size is the raw size at most.
    int64_t expected = 0;
    {
        CMutexProtector lock(fFetcher->GetMutex());
        CCaptureData* capture = fFetcher->CaptureDataForID(id);
        expected = capture ? int64_t(capture->GetExpectedSize()) : 0;
        if (expected <= 0 && capture && capture->GetHeader())
            expected = int64_t(std::min<uint64_t>(CCaptureData::RawSize(capture->GetHeader()->GetSettings()), INT32_MAX));
    }
    int64_t position = 0, preRunPosition = 0;
    uint32_t readTime = 0;
    int32_t result = 0, bytes = 0;
    bool end = false, decodeError = false, turned = false;
    // A capture larger than the buffer is refused before the first byte is read.
    if (expected > size) {
        DebugLog("CCaptureManager::ReadCapture(id=%d) %lld bytes for a buffer of %d", id, (long long)expected, size);
        result = -1;
    }
    while (result == 0 && position < expected) {
        const uint32_t t = Now();
        end = false;
        decodeError = false;
        // Taken before the read: an arrival after it wakes the wait below at once.
        const uint64_t arrivals = fFetcher->ArrivalCount();
        // The room offered ends at the expected size or at the buffer's end, whichever comes
        // first, so a read cannot run past either.
        bytes = fFetcher->ReadCaptureData(id, buffer + position, int32_t(std::min<int64_t>(expected, size) - position),
                                          &end, &decodeError);
        readTime += Now() - t;
        if (slot->fReadAbort || fStopping) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) read error at pos %d/%d %d %c %c!", id, int32_t(position),
                     int32_t(expected), bytes, TF(end), TF(decodeError));
            result = -1;
            break;
        }
        if (decodeError) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) read error at pos %d/%d %d %c %c!", id, int32_t(position),
                     int32_t(expected), bytes, TF(end), TF(decodeError));
            result = -1;
            break;
        }
        if (bytes > 0) {
            position += bytes;
            // With the position at or beyond the top rows they are swapped once, before a pre-run
            // can use them. Without top rows the call does nothing.
            if (!turned && position >= int64_t(topBytes)) {
                turn(buffer, position);
                turned = true;
            }
        } else if (end) {
            // A capture that ends early is accepted at the length it has, and the loop stops. If
            // nothing came at all, the test behind the loop turns this into a failure.
            expected = position;
        } else if (!fFetcher->IsDeviceConnected()) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) HW faliure (or disconnect) at pos %d/%d %d %c %c!", id,
                     int32_t(position), int32_t(expected), bytes, TF(end), TF(decodeError));
            // Tells the fetcher which capture suffered the loss before the read gives up.
            fFetcher->SetReadErrorId(id);
            result = -16;
            break;
        } else if (IsGivenUp(id)) {
            // The fetcher gave the capture up (its download failed on a connected back, or it
            // was deleted): nothing more of it arrives, so the read ends instead of waiting.
            DebugLog("CCaptureManager::ReadCapture(id=%d) the fetcher gave the capture up at pos %d/%d!", id,
                     int32_t(position), int32_t(expected));
            result = -1;
            break;
        } else {
            // The rows in are corrected when the calibration is free (or already this slot's);
            // a slot takes it only once its data has begun to arrive.
            converter->fSourceLength = int32_t(position);
            bool progressed = false;
            // Worth trying only with data that came after the last fruitless attempt. The
            // calibration is not waited for here, so reading goes on while another slot uses it.
            if (position > preRunPosition && TakeCalibration(slot, converter, false)) {
                const int32_t decodedPos = converter->fDecodedPos, correctedPos = converter->fCorrectedPos;
                converter->PreRun(uint32_t(position), false);
                // Progress means that the decoded or the corrected position moved. The loop then
                // reads again straight away, without sleeping.
                progressed = converter->fDecodedPos != decodedPos || converter->fCorrectedPos != correctedPos;
            }
            // With nothing left to correct, the slot sleeps until the fetcher moves on.
            if (!progressed) {
                // Also reached when the calibration was busy, so the next attempt waits for more
                // data to arrive.
                preRunPosition = position;
                if (!slot->fReadAbort && !fStopping)
                    fFetcher->WaitForArrival(arrivals, kArrivalWaitMs);
            }
            if (slot->fReadAbort)
                continue;   // reported at the next read
        }
    }
    // Covers a capture whose size is unknown and one that ended before its first byte.
    if (result == 0 && expected <= 0) {
        DebugLog("CCaptureManager::ReadCapture(id=%d) no data", id);
        result = -1;
    }
    if (result == 0)
        converter->fSourceLength = int32_t(position);

    // Step 5.
    {
        CMutexProtector lock(fMutex);
        // The flag is cleared and the abort tested under one lock. SetBuffers sets an abort under
        // it only while fReading holds, so one that came after the last read is still seen here.
        slot->fReading = 0;
        if (result == 0 && slot->fReadAbort)
            result = -1;
    }
    if (result != 0) {
        // A failed read leaves the converter no pointer into a buffer that may be freed next.
        converter->fSourceBuffer = nullptr;
        converter->fSourceLength = 0;
        DebugMessage("CCaptureManager::ReadCapture() failed");
    }
    // The time spent inside ReadCaptureData; the sleeps and the early correction are not in it.
    if (fTimingLog)
        fTimingLog->SetInputWait(id, int32_t(readTime));
    return result;
}
