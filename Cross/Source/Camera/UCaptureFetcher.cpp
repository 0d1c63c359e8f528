/*
 * Fetches pictures from a camera back into captures that other threads look up and read while data
 * is still arriving. NextFetch picks the next picture and makes its capture from the header,
 * ReadBlockFromHardware is called until it answers true, and MarkFetched closes the run for the id
 * NextFetch recorded. The captures sit in a map ordered by image id under fMutex, which methods
 * take again while already holding it, so it has to allow nested locking. Beside the map, sets of
 * ids record which pictures are given up, still held on the back, being saved or not saved; these
 * decide whether the back may free a picture's slot. Data blocks are read from the device without
 * the mutex, so a capture found before such a read must be looked up again after it.
 */
#include "UCaptureFetcher.h"

#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureHeader.h"
#include "UClock.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UMemoryFigures.h"
#include "UMutex.h"
#include "UProgress.h"
#include "UQuellmarinHW.h"
#include "USystemHelpers.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {
constexpr size_t kBlockAlignment = 2048;
constexpr int32_t kDefaultMaxDecompressing = 8;
constexpr int32_t kWaitForDeviceTries = 10;
// With kWaitForDeviceTries the wait for the device lasts at most 10 x 100 ms, one second.
constexpr uint32_t kWaitForDeviceMs = 100;
constexpr uint32_t kEmptyBlockPauseMs = 100;
constexpr int32_t kRemoteCaptureKind = 5;
constexpr int32_t kHeaderReadKind = 70;
constexpr int32_t kHeaderReadTries = 3;
constexpr int32_t kPendingMessageSize = 400;

// Room for two blocks side by side: with a largest block of 2,048,000 the buffer has 4,096,000
// bytes and the second half starts at byte 2,048,000. The size is widened to size_t before
// doubling, so a large int32_t cannot overflow. Null when there is no memory.
uint8_t* NewBlockBuffer(int32_t maxBlock)
{
    return static_cast<uint8_t*>(
        ::operator new[](size_t(maxBlock) * 2, std::align_val_t(kBlockAlignment), std::nothrow));
}

// The alignment passed here must be the one NewBlockBuffer used; the plain array delete does not
// match an aligned allocation.
void FreeBlockBuffer(uint8_t* buffer)
{
    if (buffer)
        ::operator delete[](buffer, std::align_val_t(kBlockAlignment));
}

// A key reads as 0, that is as switched off, while there is no debug manager.
int32_t DebugInt(const char* key)
{
    return gDebugManager ? gDebugManager->GetKeyIntValue(key) : 0;
}

char TF(bool value)
{
    return value ? 'T' : 'F';
}

// Appends to a trace buffer, cutting what does not fit.
template <class... Args> void AppendTrace(char* trace, int32_t size, const char* format, Args... args)
{
    if (!trace || size <= 0)
        return;
    // The buffer must already hold a terminated string, as new text goes behind it. With a size of
    // 10 and 9 characters used only the terminator fits, so nothing more is added.
    const size_t used = std::strlen(trace);
    if (used + 1 < size_t(size))
        std::snprintf(trace + used, size_t(size) - used, format, args...);
}

// Waits for the type-2 message a worker's thread leaves when it ends.
void AwaitThreadEnd(CTask* task)
{
    // A thread that was not started leaves no message, and waiting for one would block for good.
    // Other answers still in the queue ahead of the quit message are taken out and dropped.
    if (!task->IsThreadStarted() || !task->GetFromThreadQueue())
        return;
    CThreadMessage message;
    do
        task->ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
}

// The process-wide id of the capture the tethered fetch saw last.
int32_t sLastSeenId = 0;

// Called after a fetch run was handed to the fetch thread; none in the application.
std::atomic<CCaptureFetcher::tStartHook> sStartHook{nullptr};
}   // namespace

// The buffer must hold `total` bytes, since the reads fill it up to there, and must come from
// new[], since FreeHardwareReader releases it with delete[].
sHardwareReader::sHardwareReader(CCameraHW* device, uint8_t* buffer, int32_t total, int32_t parameter)
    : fDevice(device), fBuffer(buffer), fTotal(total), fParameter(parameter)
{
}

// Reads the start of the data and answers the fixed id under which the rest of the run goes on, or
// 0 on failure, which makes NextFetch drop the reader. With 5000 bytes in total and a device
// maximum of 2048, this call reads 2048 and ReadNextBlock then reads 2048 and 904.
int32_t sHardwareReader::ReadFirstBlock()
{
    if (!fDevice || !fBuffer)
        return 0;
    const int32_t n = std::max(0, std::min(fDevice->MaxBlockSize(), fTotal - fPosition));
    const int32_t result = fDevice->ReadDataBlock(8, fBuffer, n, 0, uint32_t(fParameter));
    fPosition += n;
    if (result != 0)
        fFailed = true;
    return result == 0 ? CCaptureFetcher::kHardwareReaderId : 0;
}

// True when nothing is left to read, which is at once when the first block already held
// everything.
bool sHardwareReader::ReadNextBlock()
{
    const int32_t n = fDevice ? std::max(0, std::min(fDevice->MaxBlockSize(), fTotal - fPosition)) : 0;
    if (n > 0) {
        if (fBuffer && fDevice->ReadDataBlock(13, fBuffer + fPosition, n, 0, uint32_t(fParameter)) == 0) {
            fPosition += n;
        } else {
            // Moving the position to the end stops the run after a failed read; fFailed is what
            // tells this end from a complete one.
            fFailed = true;
            fPosition = fTotal;
        }
    }
    return fPosition >= fTotal;
}

void sHardwareReader::FreeHardwareReader()
{
    // Clearing the pointer makes a second call harmless and lets a later read see that the buffer
    // is gone.
    delete[] fBuffer;
    fBuffer = nullptr;
}

// Without a task manager there are no worker threads: both tasks stay null and StartFetch refuses.
CCaptureFetcher::CCaptureFetcher(CCameraHW* device, CTaskManager* taskManager)
    : fDevice(device), fTaskManager(taskManager)
{
    fMutex = taskManager ? taskManager->NewMutex() : ::NewMutex();
    fBlockBuffer = NewBlockBuffer(fMaxBlock);
    if (!taskManager)
        return;
    fFetchTask = new CTaskCaptureFetcher(this);
    fDecompressorTask = new CTaskCaptureDecompressor();
    for (CTask* task : {static_cast<CTask*>(fFetchTask), static_cast<CTask*>(fDecompressorTask)}) {
        // Both queues have to be in place before the thread starts, because the task uses them to
        // talk to its thread. A thread that fails to start is just logged; its task stays, and
        // AwaitThreadEnd does not wait for it.
        task->SetFromThreadQueue(taskManager->NewMessageQueue());
        task->SetToThreadQueue(taskManager->NewMessageQueue());
        if (taskManager->StartThread(task) != 0)
            DebugLog("CCaptureFetcher: the thread \"%s\" did not start", task->GetName().c_str());
    }
}

// A run still going when the fetcher goes is cut short: the fetch thread finds the fetcher
// stopping at its next step and ends its loop, so the quit behind it is taken.
CCaptureFetcher::~CCaptureFetcher()
{
    fStopping = true;
    // Wakes threads blocked in WaitForArrival, which return as soon as the count has changed.
    NotifyArrival();
    if (fFetchTask) {
        CThreadMessage quit(kMessageQuit);
        fFetchTask->PostToThread(quit);
        // The fetch thread works on the captures, so it must have ended before the loop below
        // deletes them.
        AwaitThreadEnd(fFetchTask);
    }
    // The captures go before the decompressor ends: one may still await its last answer.
    for (auto& [id, capture] : fCaptures) {
        // Gives a pre-allocated slot back first. A slot still marked in use would be left unfreed
        // by FreeSlots further down.
        ReleaseBuffer(capture);
        delete capture;
    }
    fCaptures.clear();
    fHeaderBlocks.clear();
    if (fDecompressorTask) {
        CThreadMessage quit(kMessageQuit);
        fDecompressorTask->PostToThread(quit);
        AwaitThreadEnd(fDecompressorTask);
        delete fDecompressorTask;
    }
    // Both worker threads have ended here, and the clean-up that follows takes no lock.
    delete fMutex;
    FreeSlots();
    FreeBlockBuffer(fBlockBuffer);
    delete fFetchTask;
    CCaptureData::FreeBuffer(fSpareBuffer);
    if (fHardwareReader)
        fHardwareReader = nullptr;   // the reader and its buffer are its user's
    for (const sFreeBuffer& entry : fFreeBuffers)
        CCaptureData::FreeBuffer(entry.fBuffer);
}

// Takes a pre-allocated slot away from the capture and marks it free for another one. A buffer the
// capture owns is left alone and goes with the capture.
void CCaptureFetcher::ReleaseBuffer(CCaptureData* capture)
{
    if (!capture || !capture->IsBufferNotOwned())
        return;
    // The address has to be read before the capture lets go of it, as the slot is found by it.
    uint8_t* buffer = capture->GetRawImageData();
    capture->SetBuffer(nullptr, 0, false);
    for (sCaptureSlot& slot : fSlots)
        if (slot.fBuffer == buffer)
            slot.fInUse = 0;
}

// Free memory counts only once the number of captures holding data has reached its limit. While
// the fetcher is stopping the answer is true, so a caller waiting for room goes on to the step
// that ends the run.
bool CCaptureFetcher::CanFetchMore()
{
    if (fStopping || CountCapturesHoldingData() < kMostCapturesHoldingData)
        return true;
    const int64_t pages = GetAvailableMemoryPages();
    // A negative page count is taken as unknown and does not hold the fetch back.
    return pages < 0 || pages >= kLeastFreePages;
}

// Limits decoding on arrival by the number of captures in the map, whether they are decoding or
// not. The new capture is already in the map when StartTetheredFetch asks: with the default of 8,
// the eighth capture gets no decompressor and is stored as received.
bool CCaptureFetcher::CanDecompress()
{
    int32_t most = kDefaultMaxDecompressing;
    if (gDebugManager)
        gDebugManager->GetKeyInt("maxcfdeccompress", most);
    CMutexProtector lock(fMutex);
    const int32_t count = int32_t(fCaptures.size());
    if (DebugInt("capturetiming") > 0)
        DebugMessage("CCaptureFetcher %d captures (max %d)", count, most);
    return count < most;
}

// AddHeader calls this with the parsed header, which stays the caller's: on a null answer
// AddHeader deletes it, otherwise it passes it to the capture.
CCaptureData* CCaptureFetcher::CreateNewCaptureData(int32_t id, const uint8_t* header, int32_t length,
                                                    CCaptureHeader* parsed)
{
    // The wait is done once for each time the flag is set.
    if (fWaitForDevice) {
        WaitForDevice();
        fWaitForDevice = false;
    }
    CCaptureData* capture = new CCaptureData(id, nullptr, 0);
    if (fDevice && fDevice->MaxBlockSize() > 0)
        capture->SetBlockSize(uint32_t(fDevice->MaxBlockSize()));
    return capture;
}

// Called with the mutex held when a capture has ended with no data outstanding, before the device
// moves on to its next picture. Nothing is done with it here.
void CCaptureFetcher::OnCaptureDone(int32_t id, CCaptureData* capture) {}

// Answers the id to read next, or 0 when there is nothing to fetch. A positive id is kept in
// fFetchId, so that MarkFetched knows which capture the run was for.
int32_t CCaptureFetcher::NextFetch()
{
    CMutexProtector lock(fMutex);
    fFetchId = -1;
    int32_t result = 0;
    if (fStopping) {
        result = 0;
    } else if (fHardwareReader) {
        result = fHardwareReader->ReadFirstBlock();
        if (result == 0)
            fHardwareReader = nullptr;
    } else {
        result = StartTetheredFetch();
    }
    fFetchId = result > 0 ? result : -1;
    return result;
}

// Sets the flag ReleaseCaptures waits for before it deletes a capture. The capture may have been
// deleted during the run, and then nothing is marked; clearing the id makes a second call do
// nothing.
void CCaptureFetcher::MarkFetched()
{
    CMutexProtector lock(fMutex);
    if (fFetchId >= 0)
        if (CCaptureData* capture = CaptureDataForID(fFetchId))
            capture->SetFetched(true);
    fFetchId = -1;
}

// A single remaining picture does not count as pending when the device also gives a value other
// than 0 through the last argument. So a count of 1 with 0 answers true, 1 with 500 answers false,
// and a count of 2 answers true either way.
bool CCaptureFetcher::MoreCapturesPending(int32_t* pending)
{
    if (fStopping || !fDevice)
        return false;
    int32_t out = 0;
    // The rule below needs the value even when the caller does not ask for it.
    int32_t* target = pending ? pending : &out;
    const int32_t count = fDevice->CountRemoteImages(false, nullptr, target);
    if (count <= 0)
        return false;
    return !(count == 1 && *target != 0);
}

void CCaptureFetcher::DeleteCapture(int32_t id)
{
    CMutexProtector lock(fMutex);
    // The cached pointer may be the capture deleted below; ReadCaptureData would otherwise go on
    // using it.
    fCachedCapture = nullptr;
    fCachedId = -1;
    auto it = fCaptures.find(id);
    if (it == fCaptures.end()) {
        // Nothing of it was read here: its picture stays on the back for a later run.
        DebugLog("Could not delete cd for id %d", id);
        // Keeps the id acceptable even when it lies below fLowestAcceptedId (see IsGivenUpId).
        fKeptOnBack.insert(id);
        return;
    }
    // Only a capture read whole and saved (or handed on) is given up (what the device still sends
    // of it is drained) and its slot on the back freed. One whose read failed, or whose file
    // could not be written, leaves its picture on the back: a later run, after the back returns,
    // fetches it again instead of letting it go.
    if (fNotSaved.count(id) == 0 && (it->second->IsAllDataReady() || it->second->IsFetched())) {
        // Ids below the limit count as given up too, unless they are in fKeptOnBack. Deleting 7
        // while the limit is 5 raises it to 8, and 5 and 6 go with it.
        fLowestAcceptedId = std::max(fLowestAcceptedId, id + 1);
        fKeptOnBack.erase(id);
        // While the file is being written the slot on the back stays taken, and ReleaseOnBack
        // frees it afterwards. Erasing the id before asking means the back is asked once.
        if (fSaving.count(id) == 0 && fHeldOnBack.erase(id) != 0)
            ReleaseHeldPicture(id);
    } else {
        // A failed save has already been reported by KeepOnBack with its own reason, so the
        // incomplete download is noted only without one.
        if (fNotSaved.count(id) == 0 && id == fReadErrorId)
            NoteLeftOnBack(id, "its download did not complete");
        fKeptOnBack.insert(id);
    }
    fReaderStarted.erase(id);
    ReleaseBuffer(it->second);
    delete it->second;
    fCaptures.erase(it);
    fHeaderBlocks.erase(id);
    // Threads waiting for this capture have to look again, since it will not be completed.
    NotifyArrival();
}

// Accepts all ids again. Reports already queued in fLeftOnBack are kept until TakeLeftOnBack
// collects them.
void CCaptureFetcher::ForgetGivenUpIds()
{
    CMutexProtector lock(fMutex);
    fLowestAcceptedId = 0;
    fKeptOnBack.clear();
    fReaderStarted.clear();
    fHeldOnBack.clear();
    fSaving.clear();
    fNotSaved.clear();
    fToldLeft.clear();
}

// Records that the back keeps this picture until it is told to release it. A save that failed
// after an earlier download no longer counts, because the picture has now been read again.
void CCaptureFetcher::NoteHeldOnBack(int32_t id)
{
    CMutexProtector lock(fMutex);
    fHeldOnBack.insert(id);
    fNotSaved.erase(id);
}

// From here until ReleaseOnBack or KeepOnBack, deleting the capture does not free the picture on
// the back. An id that is not held needs no such mark and is ignored.
void CCaptureFetcher::SavingCapture(int32_t id)
{
    CMutexProtector lock(fMutex);
    if (fHeldOnBack.count(id))
        fSaving.insert(id);
}

// The saved counterpart of KeepOnBack. A second call for the same id does not ask the back again,
// as the id has left fHeldOnBack.
void CCaptureFetcher::ReleaseOnBack(int32_t id)
{
    CMutexProtector lock(fMutex);
    fSaving.erase(id);
    fNotSaved.erase(id);
    if (fHeldOnBack.erase(id) != 0)
        ReleaseHeldPicture(id);
}

void CCaptureFetcher::ReleaseHeldPicture(int32_t id)
{
    // A back that went away is not asked: it keeps the picture, which it offers again once it is
    // back, and the saved file is then made a second time rather than the picture lost.
    if (!fDevice || !IsDeviceConnected() || fDevice->ReleaseReadPicture(id) != 0)
        DebugLog("CCaptureFetcher::ReleaseOnBack( ID: %d ) the back keeps the picture although it is saved", id);
}

// Ends a failed save. With the id out of fHeldOnBack no later release reaches the back, and its
// entry in fKeptOnBack lets the picture be fetched again although later ids may have been given
// up.
void CCaptureFetcher::KeepOnBack(int32_t id, const std::string& why)
{
    CMutexProtector lock(fMutex);
    fHeldOnBack.erase(id);
    fSaving.erase(id);
    fNotSaved.insert(id);
    fKeptOnBack.insert(id);
    NoteLeftOnBack(id, why);
}

void CCaptureFetcher::NoteLeftOnBack(int32_t id, const std::string& why)
{
    CMutexProtector lock(fMutex);
    DebugLog("CCaptureFetcher: capture %d was not saved (%s); it is still on the back", id, why.c_str());
    // Told once for each time it was fetched, whichever of its readers and writers found it first.
    if (fToldLeft.insert(id).second)
        fLeftOnBack.push_back(sLeftOnBack{id, why});
}

// Hands the waiting reports over and leaves the list empty, so a report is delivered to one
// caller.
std::vector<CCaptureFetcher::sLeftOnBack> CCaptureFetcher::TakeLeftOnBack()
{
    CMutexProtector lock(fMutex);
    return std::exchange(fLeftOnBack, {});
}

// With a limit of 8 and 5 in fKeptOnBack, 6 is given up while 5 and 8 are still accepted.
bool CCaptureFetcher::IsGivenUpId(int32_t id)
{
    CMutexProtector lock(fMutex);
    return id < fLowestAcceptedId && fKeptOnBack.count(id) == 0;
}

// Finds pictures that were left on the back and have since been fetched again. Their ids may lie
// below those already handled, where NextAvailableCapture, which searches upward from an id, does
// not look. Answers the lowest such id, or -1.
int32_t CCaptureFetcher::NextRefetchedCapture(int32_t upTo)
{
    CMutexProtector lock(fMutex);
    for (const int32_t id : fKeptOnBack) {
        // The ids come in ascending order, so nothing after this one can match.
        if (id > upTo)
            break;
        // A reader already has this capture; without the mark it would be handed out again at the
        // next call.
        if (fReaderStarted.count(id))
            continue;
        const auto it = fCaptures.find(id);
        if (it != fCaptures.end() && it->second->GetHeader() && it->second->IsAvailable() &&
            !it->second->IsProcessed())
            return id;
    }
    return -1;
}

void CCaptureFetcher::MarkReaderStarted(int32_t id)
{
    CMutexProtector lock(fMutex);
    fReaderStarted.insert(id);
}

// Take this count before looking at the captures and pass it to WaitForArrival. An arrival between
// the look and the wait has then changed the count, say from 4 to 5, and the wait returns at once
// instead of missing it.
uint64_t CCaptureFetcher::ArrivalCount()
{
    std::lock_guard<std::mutex> lock(fArrivalMutex);
    return fArrivals;
}

// Uses its own mutex, not fMutex, and may be called while fMutex is held, as DeleteCapture does.
// Code holding fArrivalMutex must therefore not take fMutex, or two threads could block each
// other.
void CCaptureFetcher::NotifyArrival()
{
    {
        std::lock_guard<std::mutex> lock(fArrivalMutex);
        ++fArrivals;
    }
    fArrival.notify_all();
}

// Answers the count at the end of the wait; if it still equals `seen`, the time ran out.
uint64_t CCaptureFetcher::WaitForArrival(uint64_t seen, int64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(fArrivalMutex);
    CurrentClock().WaitFor(fArrival, lock, milliseconds, [&] { return fArrivals != seen; });
    return fArrivals;
}

// The pointer stays valid only as long as the caller holds the mutex, because another thread may
// delete the capture afterwards.
CCaptureData* CCaptureFetcher::CaptureDataForID(int32_t id)
{
    CMutexProtector lock(fMutex);
    auto it = fCaptures.find(id);
    return it == fCaptures.end() ? nullptr : it->second;
}

int32_t CCaptureFetcher::ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                                         bool* decodeError)
{
    CMutexProtector lock(fMutex);
    bool end = false, error = false;
    int32_t n = 0;
    // Repeated reads of one capture skip the search in the map. DeleteCapture and ReleaseCaptures
    // clear the cache before they delete anything.
    CCaptureData* capture = (fCachedCapture && fCachedId == id) ? fCachedCapture : CaptureDataForID(id);
    if (capture) {
        const bool complete = capture->IsAllDataReady();
        n = capture->ReadImageBlock(destination, maximum);
        // Zero bytes mean the end only for a complete capture; otherwise the data has not arrived
        // yet. With 100 bytes left, a read of 4096 gives 100 without the end flag, and the next
        // one gives 0 with it. An unknown id gives 0 bytes and no end.
        end = complete && n == 0;
        error = capture->GetDecompressor() && capture->HasDecodeError();
        fCachedCapture = capture;
        fCachedId = id;
    }
    if (endOfData)
        *endOfData = end;
    if (decodeError)
        *decodeError = error;
    return n;
}

// Lends the whole buffer of a complete capture without copying. For an unknown or incomplete
// capture the answer is null and `length` is left untouched, so the caller should set it
// beforehand.
uint8_t* CCaptureFetcher::GetCaptureBuffer(int32_t id, int32_t* length)
{
    CMutexProtector lock(fMutex);
    CCaptureData* capture = (fCachedCapture && fCachedId == id) ? fCachedCapture : CaptureDataForID(id);
    if (!capture || !capture->IsAllDataReady())
        return nullptr;
    uint32_t lent = 0;
    uint8_t* buffer = capture->LendBuffer(&lent);
    if (length)
        *length = int32_t(lent);
    // A complete capture that cannot lend its buffer still tells its size, so the caller can fetch
    // the bytes through ReadCaptureData. A null buffer with a length above 0 means this case.
    if (!buffer && lent == 0 && length)
        *length = int32_t(capture->GetWrittenLength());
    return buffer;
}

// Tells whether the capture has a decompressor attached, not whether a block is being decoded at
// this moment.
bool CCaptureFetcher::IsDecompressing(int32_t id)
{
    CMutexProtector lock(fMutex);
    CCaptureData* capture = (fCachedCapture && fCachedId == id) ? fCachedCapture : CaptureDataForID(id);
    return capture && capture->GetDecompressor() != nullptr;
}

int32_t CCaptureFetcher::NextAvailableCapture(int32_t after, char* trace, int32_t traceSize)
{
    CMutexProtector lock(fMutex);
    int32_t found = -1;
    // The map is in id order, so the first match is the lowest id above `after`: with 3, 5 and 9
    // available and `after` 3 it is 5. The loop goes on after a match so that the trace lists all
    // captures.
    for (auto& [id, capture] : fCaptures) {
        AppendTrace(trace, traceSize, "(%d %p %c)", id, static_cast<void*>(capture->GetHeader()),
                    TF(capture->IsAvailable()));
        if (found < 0 && id > after && capture->GetHeader() && capture->IsAvailable())
            found = id;
    }
    return found;
}

// A negative `id` looks for the newest capture whose preview can be shown, a positive one tests
// just that capture, and 0 takes the first available capture with a header. `locked` means the
// caller already holds the mutex. Answers -1 when nothing fits.
int32_t CCaptureFetcher::FindPreviewCapture(int32_t id, bool acceptWithoutPreview, bool locked, char* trace,
                                            int32_t traceSize)
{
    CMutexProtector lock(locked ? nullptr : fMutex);
    int32_t found = -1;
    CCaptureData* previous = nullptr;
    for (auto& [key, capture] : fCaptures) {
        const bool header = capture->GetHeader() != nullptr;
        AppendTrace(trace, traceSize, "(%d H%c PS%c PV%c)", key, TF(header), TF(capture->IsPreviewConsumed()),
                    TF(capture->HasPreview()));
        // A preview can be shown once; after that the capture counts as consumed.
        const bool previewable =
            header && !capture->IsPreviewConsumed() && (capture->HasPreview() || acceptWithoutPreview);
        if (id < 0) {
            if (previewable && capture->IsAvailable()) {
                // Older previews are passed over for good in favour of newer ones. With 4, 5 and 7
                // showable, 4 and 5 are marked consumed and 7 is answered, still unmarked.
                if (previous)
                    previous->SetPreviewConsumed(true);
                previous = capture;
                found = key;
            }
        } else if (id > 0) {
            // Availability is not asked for here, unlike in the two other cases.
            if (key == id) {
                found = previewable ? key : -1;
                break;
            }
        } else if (header && capture->IsAvailable()) {
            // Neither the consumed mark nor the existence of a preview matters in this case.
            found = key;
            break;
        }
    }
    return found;
}

// Tries `after` itself and then the ids above it one at a time, as ids may have gaps. With
// captures 2 and 6 and `after` 4 it tries 4, 5 and 6, answers 6 if that has a header and is not
// consumed, and marks 2 consumed.
int32_t CCaptureFetcher::FindInstantPreview(int32_t after)
{
    CMutexProtector lock(fMutex);
    const int32_t largest = fCaptures.empty() ? 0 : fCaptures.rbegin()->first;
    // A negative value would select FindPreviewCapture's search for the newest capture, so the
    // search starts at 0 at the least.
    int32_t candidate = std::max(after, 0);
    int32_t found = FindPreviewCapture(candidate, true, true);
    while (found < 0 && largest > 0 && candidate < largest)
        found = FindPreviewCapture(++candidate, true, true);
    if (found >= 0)
        for (auto& [id, capture] : fCaptures) {
            if (id >= found)
                break;
            capture->SetPreviewConsumed(true);
        }
    return found;
}

// Finds a capture that needs reporting: first a failed download, then one whose preview was
// consumed but whose data is not all there. fLastReportedId rises with each marked report, so ids
// up to it are not reported again. Without `mark` the call changes nothing.
int32_t CCaptureFetcher::NextPendingCapture(bool mark)
{
    CMutexProtector lock(fMutex);
    // Read once, since FailDownload may set a new id from the fetch thread without holding the
    // mutex.
    const int32_t failed = fReadErrorId;
    if (failed > 0 && failed > fLastReportedId) {
        if (mark)
            fLastReportedId = failed;
        return failed;
    }
    for (auto& [id, capture] : fCaptures) {
        if (id <= fLastReportedId || !capture->IsPreviewConsumed())
            continue;
        if (!capture->IsAvailable() || capture->RemainingDataNeeded() > 0) {
            if (mark)
                fLastReportedId = id;
            return id;
        }
    }
    return -1;
}

// The first test of NextPendingCapture on its own, without marking the failure as reported.
bool CCaptureFetcher::HasUnreportedReadError()
{
    CMutexProtector lock(fMutex);
    const int32_t failed = fReadErrorId;
    return failed > 0 && failed > fLastReportedId;
}

int32_t CCaptureFetcher::CountCaptures(bool all)
{
    CMutexProtector lock(fMutex);
    if (all)
        return int32_t(fCaptures.size());
    return int32_t(std::count_if(fCaptures.begin(), fCaptures.end(),
                                 [](const auto& entry) { return entry.second->IsAllDataReady(); }));
}

int32_t CCaptureFetcher::CountCompleteAfter(int32_t* id)
{
    CMutexProtector lock(fMutex);
    // The starting id is copied because *id is raised inside the loop. With *id at 3, captures 4
    // and 6 complete and 5 not, the answer is 2 and *id becomes 6. If 5 completes later, a call
    // starting from 6 does not count it.
    const int32_t after = id ? *id : 0;
    int32_t count = 0;
    for (auto& [key, capture] : fCaptures)
        if (key > after && capture->IsAllDataReady()) {
            ++count;
            if (id)
                *id = std::max(*id, key);
        }
    return count;
}

int32_t CCaptureFetcher::FirstCompleteInMemory()
{
    CMutexProtector lock(fMutex);
    for (auto& [id, capture] : fCaptures)
        if (capture->IsAllDataReady() && !capture->GetRawStream())
            return id;
    // 0 can stand for none, as AddHeader refuses a header with the image id 0.
    return 0;
}

int32_t CCaptureFetcher::FirstCompleteCapture()
{
    CMutexProtector lock(fMutex);
    for (auto& [id, capture] : fCaptures)
        if (capture->IsAllDataReady())
            return id;
    return 0;
}

// A capture that has only its header so far holds neither a buffer nor a stream and does not count
// towards the limit in CanFetchMore.
int32_t CCaptureFetcher::CountCapturesHoldingData()
{
    CMutexProtector lock(fMutex);
    return int32_t(std::count_if(fCaptures.begin(), fCaptures.end(), [](const auto& entry) {
        return entry.second->GetRawImageData() != nullptr || entry.second->GetRawStream() != nullptr;
    }));
}

// A device that answered it is not there counts as gone before its interface is taken away.
bool CCaptureFetcher::IsDeviceConnected()
{
    CHWInterface* hw = fDevice ? fDevice->GetInterface() : nullptr;
    return hw != nullptr && !hw->IsDeviceLost();
}

// With `id` of 0 or more that capture is marked processed; with a negative one the preview of
// `olderThan` is marked consumed. In both cases all captures are then checked, and those that are
// finished are deleted.
void CCaptureFetcher::ReleaseCaptures(int32_t id, int32_t olderThan)
{
    CMutexProtector lock(fMutex);
    fCachedCapture = nullptr;
    fCachedId = -1;
    if (id >= 0) {
        if (CCaptureData* capture = CaptureDataForID(id))
            capture->SetProcessed(true);
    } else if (CCaptureData* capture = CaptureDataForID(olderThan)) {
        capture->SetPreviewConsumed(true);
    }
    for (auto it = fCaptures.begin(); it != fCaptures.end();) {
        CCaptureData* capture = it->second;
        // A capture must be processed and fetched before it goes, and its preview must be consumed
        // or passed over. With `olderThan` 10, capture 7 goes without its preview having been
        // shown, while 12 stays until its preview is consumed.
        const bool done = capture->IsProcessed() && capture->IsFetched()
                          && (capture->IsPreviewConsumed() || (olderThan >= 0 && it->first < olderThan));
        if (!done) {
            ++it;
            continue;
        }
        fLowestAcceptedId = std::max(fLowestAcceptedId, it->first + 1);
        // A capture not saved stays on the back and is fetched again when it is offered again;
        // one saved lets the back free its slot, unless its file is still being written.
        if (fNotSaved.erase(it->first) == 0) {
            fKeptOnBack.erase(it->first);
            if (fSaving.count(it->first) == 0 && fHeldOnBack.erase(it->first) != 0)
                ReleaseHeldPicture(it->first);
        }
        fReaderStarted.erase(it->first);
        // The order matters: a slot goes back to the slots, then an owned buffer may be kept as
        // the spare, and the delete frees what the capture still has.
        ReleaseBuffer(capture);
        KeepSpareBuffer(capture);
        delete capture;
        fHeaderBlocks.erase(it->first);
        it = fCaptures.erase(it);
    }
}

// The spare keeps its size, so that a capture is never offered a block smaller than it needs.
void CCaptureFetcher::KeepSpareBuffer(CCaptureData* capture)
{
    CMutexProtector lock(fMutex);
    // While a fetch is running and no spare is waiting, the buffer is kept for the next capture
    // instead of being freed and allocated anew. Otherwise the waiting spare is freed and this
    // capture's buffer goes with the capture.
    if (fFetchBusy && !fSpareBuffer && capture) {
        const uint32_t size = capture->GetRawBufferSize();
        if (uint8_t* buffer = capture->DetachBuffer()) {
            fSpareBuffer = buffer;
            fSpareSize = size;
        }
        return;
    }
    CCaptureData::FreeBuffer(fSpareBuffer);
    fSpareBuffer = nullptr;
    fSpareSize = 0;
}

// Makes `count` slots of `size` bytes in place of the former ones. Only the count is compared:
// asking for the present count keeps the present slots, whatever the size.
uint32_t CCaptureFetcher::PreAllocateCaptures(int32_t count, uint32_t size)
{
    CMutexProtector lock(fMutex);
    if (count == int32_t(fSlots.size()))
        return 0;
    FreeSlots();
    fSlots.assign(size_t(std::max(count, 0)), sCaptureSlot{});
    for (sCaptureSlot& slot : fSlots) {
        slot.fBuffer = CCaptureData::NewBuffer(size);
        // The slots made so far stay usable. This one and those after it have no buffer and are
        // skipped when a free slot is looked for.
        if (!slot.fBuffer)
            return kAllocationFailed;
        slot.fSize = size;
    }
    return 0;
}

// A slot a capture still holds cannot go: its block stays with the capture, which does not own
// it either, so it is lost.
void CCaptureFetcher::FreeSlots()
{
    // Takes no lock: PreAllocateCaptures calls it with the mutex held, and the destructor after
    // the threads have ended.
    for (sCaptureSlot& slot : fSlots) {
        if (slot.fInUse)
            DebugLog("CCaptureFetcher::PreAllocateCaptures - Cannot Free buffer that is in use. Memory is leaked");
        else
            CCaptureData::FreeBuffer(slot.fBuffer);
    }
    fSlots.clear();
}

// The index of the first free slot that is large enough, or -1. The slot is not reserved by this,
// so it can be taken by someone else once the mutex is released.
int32_t CCaptureFetcher::FindFreeSlot(uint32_t size)
{
    CMutexProtector lock(fMutex);
    for (size_t i = 0; i < fSlots.size(); ++i)
        if (!fSlots[i].fInUse && fSlots[i].fBuffer && fSlots[i].fSize >= size)
            return int32_t(i);
    return -1;
}

bool CCaptureFetcher::IsSlotBuffer(const uint8_t* buffer)
{
    CMutexProtector lock(fMutex);
    // Null is refused first, since a slot whose allocation failed holds null and would match it.
    return buffer && std::any_of(fSlots.begin(), fSlots.end(),
                                 [buffer](const sCaptureSlot& slot) { return slot.fBuffer == buffer; });
}

// Starts a run on the fetch thread: a plain read through `reader`, or a tethered fetch when it is
// null. False when a run is still going or there is no fetch thread.
bool CCaptureFetcher::StartFetch(sHardwareReader* reader)
{
    if (IsFetchBusy() || !fFetchTask)
        return false;
    // The reader and the busy flag must be set before the message is posted, as the thread may
    // start on it at once.
    fHardwareReader = reader;
    fFetchBusy = true;
    CThreadMessage run(kMessageRun);
    fFetchTask->PostToThread(run);
    if (const tStartHook hook = sStartHook.load())
        hook(*this);
    return true;
}

void CCaptureFetcher::SetStartHook(tStartHook hook)
{
    sStartHook.store(hook);
}

// The flag does not fall by itself: the thread's answer to the run waits in the queue until this
// is called. The queue is emptied without waiting, and messages of other types are dropped.
bool CCaptureFetcher::IsFetchBusy()
{
    if (fFetchBusy && fFetchTask) {
        CThreadMessage reply;
        while (fFetchTask->ReceiveFromThread(reply, false))
            if (reply.GetType() == kMessageRun)
                fFetchBusy = false;
    }
    return fFetchBusy;
}

// During a run this asks for one extra release, which ReadBlockFromHardware carries out after its
// next block, and answers true. With no run going it tells whether that release took place.
bool CCaptureFetcher::RequestBurstCapture()
{
    if (IsFetchBusy()) {
        if (!fBurstDone)
            fBurstRequest = true;
        return true;
    }
    return fBurstDone;
}

// Settles which picture comes next and prepares its capture: header, decompressor and buffer.
// Answers the image id, or 0 when there is nothing to fetch or the header cannot be used.
// NextFetch calls it with the mutex held.
int32_t CCaptureFetcher::StartTetheredFetch()
{
    fBurstDone = false;
    if (!fDevice)
        return 0;
    int32_t result = 0;
    sImageSlotEntry entry;
    if (fDevice->TakePicture(kRemoteCaptureKind, 0, 0, 1, -1, false) != 0) {
        // Nothing to fetch.
    } else if (!fDevice->GetCurrentMemorySlotState(&entry)) {
        DebugLog("CCaptureFetcher::StartTetheredFetch(). GetCurrentMemorySlotState");
    } else if (entry.fImageId == 0) {
        DebugLog("CCaptureFetcher::StartTetheredFetch(). GetCurrentMemorySlotState OK, but ID is 0");
        sLastSeenId = 0;
    } else {
        const int32_t id = entry.fImageId;
        // Logs a gap in the ids: with 12 seen last, 13 passes silently and 15 is noted. A last id
        // of 0 means there is nothing to compare with.
        if (sLastSeenId != 0 && id > sLastSeenId + 1)
            DebugLog("CCaptureFetcher::StartTetheredFetch() Fetching ID=%d but last ID=%d", id, sLastSeenId);
        sLastSeenId = id;
        result = id;
        if (IsGivenUpId(id) && DrainsGivenUpCaptures()) {
            // A capture given up: nothing of it reaches a reader, the fetch thread drains it.
            fDevice->SetRemoteCapture(false);
            // The id is answered rather than 0, so that the run goes on to ReadBlockFromHardware,
            // which drains the picture.
            return result;
        }
        // The capture may exist already, because a header can arrive in place of data during an
        // earlier read. Its header is then not asked for again.
        CCaptureData* capture = CaptureDataForID(id);
        if (!capture) {
            const sStorageRecord* record = fDevice->GetStorageRecord();
            const uint32_t length = record ? record->fHeaderSize : 0;
            // Without a storage record, a header size or memory, `header` is null. The loop below
            // then does not run, and the case ends like a header that could not be read.
            uint8_t* header = length > 0 ? static_cast<uint8_t*>(::operator new[](
                                                 length, std::align_val_t(kBlockAlignment), std::nothrow))
                                         : nullptr;
            // A garbled or failed answer is asked again a few times: the picture is whole on the
            // back, and a header that cannot be read leaves it there for a later run.
            bool preview = true;
            bool read = false, added = false;
            for (int32_t attempt = 1; header && !added && attempt <= kHeaderReadTries; ++attempt) {
                // Set again for each attempt, since the failed read before may have changed it.
                preview = true;
                read = fDevice->ReadImageHeaderBlock(header, &preview, kHeaderReadKind) == 0;
                added = read && AddHeader(header, int32_t(length), preview);
                if (!added && attempt < kHeaderReadTries)
                    DebugLog("CCaptureFetcher::StartTetheredFetch() header of ID %d not %s, attempt %d of %d", id,
                             read ? "readable" : "read", attempt, kHeaderReadTries);
            }
            if (!read) {
                // No capture has been made for this id, so the call has one lasting effect: the id
                // goes into fKeptOnBack and stays acceptable for a later run.
                DeleteCapture(id);
                DebugLog("CCaptureFetcher::StartTetheredFetch(), Cannot read header. Delete ID: %d", id);
                NoteLeftOnBack(id, "its header could not be read");
                result = 0;
            } else if (!added) {
                DeleteCapture(id);
                DebugLog("CCaptureFetcher::StartTetheredFetch(). Cannot add header. Delete ID: %d", id);
                NoteLeftOnBack(id, "its header could not be read");
                result = 0;
            } else if (fAddedHeaderId != id) {
                // The slot's header names another picture: its data would be read for no capture
                // and the capture made for the header would stay empty. Both are given up, as an
                // unreadable header is; the picture stays on the back.
                if (fAddedHeaderCreated)
                    DeleteCapture(fAddedHeaderId);
                DebugLog("CCaptureFetcher::StartTetheredFetch(). The header of ID %d names ID %d", id, fAddedHeaderId);
                result = 0;
            }
            if (header)
                ::operator delete[](header, std::align_val_t(kBlockAlignment));
            capture = result ? CaptureDataForID(id) : nullptr;
        }
        if (capture) {
            CTaskCaptureDecompressor* decompressor = nullptr;
            const CCaptureHeader* parsed = capture->GetHeader();
            const bool compressed = parsed && parsed->GetSettings().fRawIsJpeg;
            if (!compressed)
                DebugLog("CCaptureFetcher::StartTetheredFetch() ID=%d was not compressed", id);
            else if (CanDecompress())
                decompressor = fDecompressorTask;
            capture->SetDecompressed(decompressor);
            capture->SetAvailable(true);
            // An uncompressed capture's size follows from its header. For a compressed one the
            // length is not known in advance, so 0 is set, and ReadBlockFromHardware settles the
            // size at the last block.
            fDevice->SetDataLength(compressed ? 0 : uint32_t(capture->RemainingDataNeeded()));
            if (!fSlots.empty()) {
                if (!fFreeBuffers.empty()) {
                    // A buffer from this list becomes the capture's own (false), while a slot
                    // remains the fetcher's (true) and has to come back through ReleaseBuffer.
                    // With neither left, the capture is set up without a buffer here.
                    capture->SetBuffer(fFreeBuffers.front().fBuffer, fFreeBuffers.front().fSize, false);
                    fFreeBuffers.pop_front();
                } else {
                    for (sCaptureSlot& slot : fSlots)
                        if (!slot.fInUse && slot.fBuffer) {
                            slot.fInUse = 1;
                            capture->SetBuffer(slot.fBuffer, slot.fSize, true);
                            break;
                        }
                }
            }
        } else {
            result = 0;
        }
    }
    fDevice->SetRemoteCapture(false);
    return result;
}

// The header block is kept beside the capture: the parsed header reads over it.
bool CCaptureFetcher::AddHeader(const uint8_t* block, int32_t length, bool hasPreview)
{
    CMutexProtector lock(fMutex);
    std::vector<uint8_t> bytes;
    if (block && length > 0)
        bytes.assign(block, block + length);
    auto* header = new CCaptureHeader(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
    // An image id of 0 is refused, as 0 stands for no picture elsewhere in the fetcher.
    if (bytes.empty() || !header->ReadTiffHeader(true) || header->GetSettings().fImageIdLow == 0) {
        uint8_t b[10] = {};
        // At most ten bytes go into the log. The clamp also keeps a negative length from turning
        // into a huge size.
        if (block)
            std::memcpy(b, block, size_t(std::clamp(length, 0, 10)));
        DebugLog("CCaptureFetcher::AddHeader(<%X %X %X %X %X %X %X %X %X %X> %d %c) Failed", b[0], b[1], b[2], b[3],
                 b[4], b[5], b[6], b[7], b[8], b[9], length, TF(hasPreview));
        delete header;
        return false;
    }
    const int32_t imageId = int32_t(header->GetSettings().fImageIdLow);
    CCaptureData* capture = CaptureDataForID(imageId);
    // These two tell StartTetheredFetch which picture the header really named and whether a
    // capture was made for it, so that it deletes only one that this call created.
    fAddedHeaderId = imageId;
    fAddedHeaderCreated = !capture;
    if (!capture) {
        capture = CreateNewCaptureData(imageId, block, length, header);
        if (!capture) {
            delete header;
            return false;
        }
        fCaptures[imageId] = capture;
        fToldLeft.erase(imageId);
    }
    header->LoadPreviewData();
    // When the device says there is no preview, what was loaded is discarded; taking it from the
    // header passes its ownership on, so it must be deleted here.
    if (!hasPreview)
        delete[] header->TakePreviewData();
    capture->SetHeader(header);
    // Moving the vector keeps its storage at the same address, which the parsed header goes on
    // reading. A copy would leave the header pointing at freed bytes. For the same reason the
    // entry is erased after the capture is deleted, not before.
    fHeaderBlocks[imageId] = std::move(bytes);
    capture->SetHasPreview(hasPreview);
    if (DebugInt("capturetiming") >= 2) {
        const CCaptureSettings& settings = header->GetSettings();
        DebugMessage("AddHeader() %d %d %02d:%02d:%02d", imageId, int32_t(hasPreview), settings.fHour,
                     settings.fMinute, settings.fSecond);
    }
    return true;
}

bool CCaptureFetcher::CopyHeaderBlock(int32_t id, std::vector<uint8_t>& block)
{
    CMutexProtector lock(fMutex);
    const auto found = fHeaderBlocks.find(id);
    if (found == fHeaderBlocks.end() || found->second.empty())
        return false;
    // A copy, so the caller may use it after the mutex is released and even after the capture is
    // gone.
    block = found->second;
    return true;
}

// Returns as soon as the device has a remote capture pending, or after the last try without one.
// The caller is not told which it was.
void CCaptureFetcher::WaitForDevice()
{
    if (!fDevice || fDevice->HasPendingRemoteCapture())
        return;
    for (int32_t i = 0; i < kWaitForDeviceTries; ++i) {
        DelayMilliseconds(kWaitForDeviceMs);
        if (fDevice->HasPendingRemoteCapture())
            return;
    }
}

// The two halves take turns: the decompressor may still be decoding the block in one while the
// device fills the other. Null when the block buffer could not be allocated.
uint8_t* CCaptureFetcher::BlockHalf(int32_t half) const
{
    return fBlockBuffer ? fBlockBuffer + (half ? size_t(fMaxBlock) : 0) : nullptr;
}

// Makes the id the one NextPendingCapture and HasUnreportedReadError find, and lets the device
// leave this picture.
void CCaptureFetcher::FailDownload(int32_t id)
{
    fReadErrorId = id;
    if (fDevice)
        fDevice->NextRemote(-1);
}

// A capture that ended with bytes missing is treated like a failed read, not as a finished
// capture.
void CCaptureFetcher::EndShortCapture(int32_t id, CCaptureData* capture, const char* reader)
{
    DebugLog("%s::ReadBlockFromHardware( ID: %d ) ended short: %d of %d bytes", reader, id,
             int32_t(capture->GetWrittenLength()), int32_t(capture->GetExpectedSize()));
    FailDownload(id);
}

// Reads one block and stores it in the capture. True means this id needs no further reads: it is
// complete, given up or gone. A failed or short download is answered with false and shows in
// fReadErrorId instead.
bool CCaptureFetcher::ReadBlockFromHardware(int32_t id)
{
    if (fStopping)
        return true;
    if (!fDevice)
        return true;
    const bool givenUp = IsGivenUpId(id);
    // A capture given up: the device lets its picture go (a read of no bytes with the last flag
    // set ends it and frees its slot on the back) and it leaves the device's table, as a finished
    // one does. Left there, its slot would stay taken on the back and every later run would take
    // it up again. A back that went away is not asked (the driver would wait for its slots).
    if (givenUp) {
        int32_t length = 0;
        bool last = true;
        // The -2 is put in here for the log, where it shows that the device was not asked.
        const int32_t drained =
            IsDeviceConnected() ? fDevice->ReadData(nullptr, &length, false, &last, false, false) : -2;
        if (drained != 0)
            DebugLog("CCaptureFetcher::ReadBlockFromHardware( ID: %d ) the capture given up was not drained (%d)", id,
                     drained);
        fDevice->NextRemote(-1);
        return true;
    }
    // A plain data read.
    if (fHardwareReader) {
        // A plain read fills the reader's own buffer and has no capture to look after.
        const bool done = fHardwareReader->ReadNextBlock();
        if (done)
            fHardwareReader = nullptr;
        return done;
    }
    CCaptureData* capture = CaptureDataForID(id);
    if (!capture)
        return true;
    // The block buffer follows the device's largest buffer.
    const int32_t deviceMax = fDevice->MaxBufferSize();
    if (deviceMax > fMaxBlock) {
        // The old buffer is given up only when the new one exists. If there is no memory, reading
        // goes on with the old size, since requests are capped at fMaxBlock.
        if (uint8_t* grown = NewBlockBuffer(deviceMax)) {
            // The decompressor may still be decoding the last block posted from the old buffer:
            // its answers are collected before the buffer goes.
            {
                CMutexProtector lock(fMutex);
                for (auto& [key, decoding] : fCaptures)
                    if (decoding->GetDecompressor() && decoding->GetRawImageData())
                        decoding->WriteImageBlock(nullptr, 0, false);
            }
            FreeBlockBuffer(fBlockBuffer);
            fBlockBuffer = grown;
            fMaxBlock = deviceMax;
            fCurrentHalf = 0;
            // -1 marks both halves as not yet read, so that neither passes for an empty block in
            // the pause test below.
            fBlockLengths[0] = fBlockLengths[1] = -1;
        }
    }
    bool first = false;
    int32_t requested = 0;
    {
        CMutexProtector lock(fMutex);
        // Looked up again, because the mutex was free since the first look and the capture may
        // have been deleted.
        capture = CaptureDataForID(id);
        if (!capture)
            return true;
        // The spare goes to a capture that has no place for its data yet, or is freed when that
        // capture refuses it; a capture already writing keeps it waiting for the next one.
        if (fSpareBuffer && !capture->GetRawImageData() && !capture->GetRawStream()) {
            if (!capture->OfferBuffer(fSpareBuffer, fSpareSize))
                CCaptureData::FreeBuffer(fSpareBuffer);
            fSpareBuffer = nullptr;
            fSpareSize = 0;
        }
        first = capture->TakeFirstBlockFlag();
        try {
            // One half of the block buffer is the upper limit. With 5,000,100 bytes to come and
            // blocks of 2,048,000, the requests are 2,048,000 twice and then 904,100 rounded up to
            // 904,192, the next multiple of 512.
            requested = int32_t(std::min<uint32_t>(capture->NextBlockLength(0), uint32_t(fMaxBlock)));
        } catch (const std::exception& error) {
            DebugLog("CCaptureFetcher::ReadBlockFromHardware( ID: %d ) %s", id, error.what());
            return true;
        }
    }
    // Progress on the first block; the poll may change or clear the progress object meanwhile.
    CProgress* progress = fProgress.load();
    if (first && progress) {
        // Starting from 0 counts all complete captures; the pictures still on the device are added
        // unless it answers with an error.
        int32_t after = 0;
        int32_t count = CountCompleteAfter(&after);
        int32_t newest = 0, milliseconds = 2000;
        const int32_t remote = fDevice->CountRemoteImages(true, &newest, &milliseconds);
        if (remote >= 0)
            count += remote;
        // Rounds up to whole seconds: 2000 ms gives 2, 2001 ms gives 3.
        progress->SetCaptureProgress(true, count, (milliseconds + 999) / 1000);
    }
    // The read, repeated while the device hands over header blocks in place of data.
    const int32_t half = fCurrentHalf;
    uint8_t* bytes = BlockHalf(half);
    fBlockLengths[half] = requested;
    bool lastBlock = false;
    // The mutex is not held during the device read, so other threads can go on reading captures.
    // The length is the wanted size going in and the size read coming back.
    int32_t result = fDevice->ReadData(bytes, &fBlockLengths[half], first, &lastBlock, false, fPreviewOption);
    while (result == -19 || result == -16 || result == -9) {
        const sStorageRecord* record = fDevice->GetStorageRecord();
        const int32_t headerLength = std::min<int32_t>(record ? int32_t(record->fHeaderSize) : 0, fMaxBlock);
        // The header may belong to another picture, for which AddHeader then makes a capture. It
        // copies the bytes, so the same half can be filled again. Of the three answers, -9 is the
        // one that comes with a preview.
        AddHeader(bytes, headerLength, result == -9);
        fBlockLengths[half] = requested;
        lastBlock = false;
        result = fDevice->ReadData(bytes, &fBlockLengths[half], first, &lastBlock, false, fPreviewOption);
    }
    const int32_t length = fBlockLengths[half];
    // The next read goes into the other half, because the decompressor may still be working on
    // this one.
    fCurrentHalf = 1 - half;
    bool finished = false;
    bool pause = false;
    if (result != 0) {
        FailDownload(id);
    } else {
        CMutexProtector lock(fMutex);
        CCaptureData* current = CaptureDataForID(id);
        if (current != capture)
            DebugLog("CCaptureFetcher::ReadBlockFromHardware( ID: %d ), cd has changed", id);
        if (!current) {
            finished = true;
        } else {
            // The capture is looked at only under the mutex: another thread may have deleted the
            // one found before the device read.
            capture = current;
            if (lastBlock)
                DebugMessage("CCaptureFetcher::ReadBlockFromHardware( ID: %d ) lastBlock size %d %s", id, length,
                             capture->GetDecompressor() ? "decompressed" : "compressed");
            int32_t written = -1;
            try {
                written = capture->WriteImageBlock(bytes, length, lastBlock);
                if (written == 0 && capture->GetDecompressor() && lastBlock)
                    written = capture->WriteImageBlock(nullptr, 0, lastBlock);
            } catch (const std::exception& error) {
                DebugLog("CCaptureFetcher::ReadBlockFromHardware( ID: %d ) %s", id, error.what());
                // An exception counts as a failed write, which ends the reading of this capture
                // below.
                written = -1;
            }
            // A spare too small for the capture comes back and stays the spare.
            uint32_t spareSize = 0;
            if (uint8_t* spare = capture->TakeOfferedBuffer(&spareSize)) {
                if (!fSpareBuffer) {
                    fSpareBuffer = spare;
                    fSpareSize = spareSize;
                } else {
                    CCaptureData::FreeBuffer(spare);
                }
            }
            // The device's length, when it has one, becomes the expected size if the capture has
            // none yet, and again at the last block, where it is final.
            const uint32_t dataLength = fDevice->DataLength();
            // A last block without a device length ends the capture at what it holds.
            if (dataLength != 0 && (capture->GetExpectedSize() == 0 || lastBlock))
                capture->SetRawSize(dataLength);
            else if (lastBlock && dataLength == 0 && !capture->GetDecompressor())
                capture->SetRawSize(capture->GetWrittenLength());
            if (lastBlock && !capture->IsAllDataReady()) {
                const bool decoding = capture->GetDecompressor() != nullptr;
                DebugLog("CCaptureFetcher::ReadBlockFromHardware( ID: %d ) lastBlock!=AllDataReady %c %d %d", id,
                         TF(decoding), int32_t(capture->GetWrittenLength()), int32_t(capture->GetExpectedSize()));
                if (decoding) {
                    char text[kPendingMessageSize];
                    std::snprintf(text, sizeof text, " HW::DataLength=%u", dataLength);
                    const size_t used = std::strlen(text);
                    fDecompressorTask->DescribeState(text + used, sizeof text - used);
                    DebugLog("%s", text);
                }
            }
            // A failed write ends the reading just as the last block does; whether the capture is
            // whole is decided further down.
            finished = written != 0 || lastBlock;
            // Only a block that was read and came back empty makes the fetch wait: the first
            // block has no block before it.
            pause = !finished && fBlockLengths[1 - half] == 0;
            // All expected bytes are here although the device did not flag a last block. Asking
            // for more would request 0 bytes, so the capture ends now.
            if (!finished && capture->RemainingDataNeeded() == 0) {
                DebugLog("CCaptureFetcher::ReadBlockFromHardware( ID: %d ), (lastBlock != (cd->RemainingDataNeeded() == "
                         "0), writeRes: %d, dataNeeded %d",
                         id, written, 0);
                char message[kPendingMessageSize];
                if (fDevice->GetPendingMessage(message, sizeof message))
                    DebugLog("%s", message);
                finished = true;
            }
            if (finished && !capture->IsAllDataReady() && capture->RemainingDataNeeded() > 0) {
                // Reading has ended with bytes still missing. The download is marked as failed,
                // and the capture is neither passed to OnCaptureDone nor held for release on the
                // back.
                EndShortCapture(id, capture, "CCaptureFetcher");
                finished = false;
            } else if (finished) {
                // The hold is noted before the device moves on and while the mutex is still held,
                // so a thread that deletes the finished capture already finds its picture among
                // those to release.
                OnCaptureDone(id, capture);
                if (CCameraHW::KeepsReadPictures())
                    NoteHeldOnBack(id);
                fDevice->NextRemote(-1);
                if (DebugInt("capturetiming") > 0)
                    DebugMessage("Capture %d fetched. Saved as %scompressed", id,
                                 capture->GetDecompressor() ? "de-" : "");
            }
        }
    }
    // The wait comes after the mutex is released, so that readers are not held up by it.
    if (pause)
        DelayMilliseconds(kEmptyBlockPauseMs);
    // The burst's next release.
    if (fBurstRequest && !fBurstDone) {
        int32_t written = 0;
        {
            CMutexProtector lock(fMutex);
            if (CCaptureData* current = CaptureDataForID(id))
                written = int32_t(current->GetWrittenLength());
        }
        DebugLog("BurstInterval %d", written);
        fBurstRequest = false;
        fBurstDone = true;
        fDevice->TakePictureFromCamera();
    }
    return finished;
}
