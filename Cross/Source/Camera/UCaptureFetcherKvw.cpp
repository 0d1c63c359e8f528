#include "UCaptureFetcherKvw.h"

#include "UAlignedBuffer.h"
#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureHeader.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UGPSHelper.h"
#include "UMessageFactory.h"
#include "UMutex.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTokenNameHandler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagExif = 34665;
constexpr uint16_t kTagGps = 34853;
constexpr uint16_t kTagImageUniqueID = 42016;
constexpr uint16_t kTagRawDataUniqueID = 50781;
constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kGpsVersion = 0;
constexpr uint16_t kGpsLatitudeRef = 1;
constexpr uint16_t kGpsLatitude = 2;
constexpr uint16_t kGpsLongitudeRef = 3;
constexpr uint16_t kGpsLongitude = 4;
constexpr uint16_t kGpsAltitudeRef = 5;
constexpr uint16_t kGpsAltitude = 6;
constexpr int32_t kHeaderReadKind = 70;
constexpr uint32_t kReadGranule = 512;
// Between two tries of a file name that carries the date-time already: the clock has to move on.
constexpr uint32_t kNameRetryMilliseconds = 10;

uint16_t Get16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t RoundUp(uint32_t value, uint32_t unit)
{
    return unit == 0 ? value : uint32_t((uint64_t(value) + unit - 1) / unit * unit);
}

// One entry of a little-endian directory held in a block.
struct sEntry {
    uint16_t fTag = 0;
    uint16_t fType = 0;
    uint32_t fCount = 0;
    uint32_t fField = 0;        // where the value field lies in the block
};

// The entries of the directory at `offset`, as far as they lie inside the block.
std::vector<sEntry> ReadDirectory(const uint8_t* block, uint32_t length, uint32_t offset)
{
    std::vector<sEntry> entries;
    if (uint64_t(offset) + 2 > length)
        return entries;
    const uint32_t count = Get16(block + offset);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t(offset) + 2 + 12 * uint64_t(i);
        if (at + 12 > length)
            break;
        const uint8_t* e = block + at;
        entries.push_back({Get16(e), Get16(e + 2), Get32(e + 4), uint32_t(at + 8)});
    }
    return entries;
}

const sEntry* FindEntry(const std::vector<sEntry>& entries, uint16_t tag)
{
    for (const sEntry& entry : entries)
        if (entry.fTag == tag)
            return &entry;
    return nullptr;
}

// Where the bytes of an entry of one-byte values lie: in its value field up to 4 bytes, else at
// its offset. Null when they do not lie inside the block.
uint8_t* EntryBytes(uint8_t* block, uint32_t length, const sEntry& entry)
{
    const uint32_t at = entry.fCount <= 4 ? entry.fField : Get32(block + entry.fField);
    if (uint64_t(at) + entry.fCount > length)
        return nullptr;
    return block + at;
}

} // namespace

// ---- CTaskSaveCaptures ----

CTaskSaveCaptures::CTaskSaveCaptures(CXMutex* mutex) : fMutex(mutex)
{
    SetName("Save kvw Captures");
}

CTaskSaveCaptures::~CTaskSaveCaptures()
{
    for (CStream* stream : fStreams)
        delete stream;
}

void CTaskSaveCaptures::AddStream(CStream* stream)
{
    if (!stream)
        return;
    {
        CMutexProtector protector(fMutex.get());
        fStreams.push_back(stream);
    }
    CThreadMessage run(kMessageRun);
    PostToThread(run);
}

int32_t CTaskSaveCaptures::QueueLength()
{
    CMutexProtector protector(fMutex.get());
    return int32_t(fStreams.size());
}

int32_t CTaskSaveCaptures::Run()
{
    fQuit = false;
    CThreadMessage message;
    while (!fQuit) {
        ReceiveOnThread(message, true);
        if (message.GetType() == kMessageQuit) {
            fQuit = true;
        } else if (message.GetType() == kMessageRun) {
            // A stream stays queued while it closes, so that the queue counts it as waiting.
            for (;;) {
                CStream* stream = nullptr;
                {
                    CMutexProtector protector(fMutex.get());
                    if (fStreams.empty())
                        break;
                    stream = fStreams.front();
                }
                delete stream;
                CMutexProtector protector(fMutex.get());
                fStreams.pop_front();
            }
        }
    }
    CThreadMessage done(kMessageRun);
    PostFromThread(done);
    return 0;
}

// ---- CCaptureFetcherKvw ----

CCaptureFetcherKvw::CCaptureFetcherKvw(CCameraHW* device, CTaskManager* taskManager, bool saveInBackground,
                                       CCameraMemory* /*memory*/, CGPSStack* gps)
    : CCaptureFetcher(device, taskManager), fSaveInBackground(saveInBackground), fGpsStack(gps)
{
    // Header blocks of further captures in place of data would land in the file.
    SetPreviewOption(false);
    fNameHandler = std::make_unique<CCaptureNameHandler>();
    // Every staging byte is read into before it is written out: it needs no zeros of its own.
    fStaging.reset(new uint8_t[kStagingSize]);
    // The halves' pages are mapped now, so that the first capture's download does not wait for
    // them block by block.
    PrepareForWriting(fStaging.get(), size_t(2) * kHalfSize);
    fZeros = std::make_unique<uint8_t[]>(kZeroSize);
    fHalves[0].fBuffer = fStaging.get();
    fHalves[1].fBuffer = fStaging.get() + kHalfSize;
    if (saveInBackground && taskManager) {
        auto task = std::make_unique<CTaskSaveCaptures>(taskManager->NewMutex());
        task->SetFromThreadQueue(taskManager->NewMessageQueue());
        task->SetToThreadQueue(taskManager->NewMessageQueue());
        if (int32_t err = taskManager->StartThread(task.get()); err != 0)
            DebugLog("CCaptureFetcherKvw: the save task did not start (%d)", err);
        else
            fSaveTask = task.release();
    }
}

CCaptureFetcherKvw::~CCaptureFetcherKvw()
{
    // The fetch thread reads into the staging buffer and calls this object's operations: its
    // run ends before anything of this object goes.
    fEnding = true;
    while (IsFetchBusy())
        DelayMilliseconds(10);
    EndWriteFailed();
    if (fWrite.fThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(fWrite.fMutex);
            fWrite.fQuit = true;
        }
        fWrite.fChanged.notify_all();
        fWrite.fThread.join();
    }
    if (fSaveTask) {
        CThreadMessage quit(kMessageQuit);
        fSaveTask->PostToThread(quit);
        CThreadMessage message;
        do
            fSaveTask->ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
        delete fSaveTask;
        fSaveTask = nullptr;
    }
}

void CCaptureFetcherKvw::ReleaseBuffer(CCaptureData* capture)
{
    // A capture that goes before its file took its name leaves nothing: its temporary file goes.
    // Unless the device failed its download, it still holds the picture, so a later run fetches
    // it again.
    if (capture) {
        if (auto* file = dynamic_cast<CReplacingStream*>(capture->GetRawStream())) {
            DebugLog("CCaptureFetcherKvw::ReleaseBuffer - dropping the unfinished capture file %s",
                     file->GetFileSpec().GetPath().c_str());
            file->Discard();
        }
        CMutexProtector protector(fMutex);
        fTargets.erase(capture);
    }
    CCaptureFetcher::ReleaseBuffer(capture);
}

bool CCaptureFetcherKvw::CanFetchMore()
{
    if (fEnding || !fSaveTask)
        return true;
    if (fSaveTask->QueueLength() >= fMaxQueuedSaves)
        return false;
    return CountCaptures(true) < kMostCaptures;
}

bool CCaptureFetcherKvw::CanDecompress()
{
    return false;
}

int32_t CCaptureFetcherKvw::NextFetch()
{
    if (fEnding)
        return 0;
    return CCaptureFetcher::NextFetch();
}

void CCaptureFetcherKvw::SetOutput(const CCaptureNameHandler& handler, const CFileSpec& folder, bool keepSequence)
{
    CMutexProtector protector(fMutex);
    const int32_t previous = fNameHandler->fSequenceNumber;
    fNameHandler = std::make_unique<CCaptureNameHandler>(handler);
    if (keepSequence && fNameHandler->fSequenceNumber < previous)
        fNameHandler->fSequenceNumber = previous;
    fOutputFolder = folder;
    if (gStreamFactory && !folder.GetPath().empty())
        gStreamFactory->RemoveStaleTemporaries(folder);
}

int32_t CCaptureFetcherKvw::GetSequenceNumber() const
{
    CMutexProtector protector(fMutex);
    return fNameHandler->fSequenceNumber;
}

int32_t CCaptureFetcherKvw::ReadCalibration(uint32_t length)
{
    if (length == fCalibrationLength && fCalibrationRead)
        return 0;
    fCalibration.reset();
    fCalibrationLength = length;
    fCalibrationRead = false;
    if (length == 0)
        return kCalibrationFailed;
    if (length > kMostCalibrationLength) {
        DebugLog("CCaptureFetcherKvw::ReadCalibration( %u ) - more than the %u bytes a calibration may have", length,
                 kMostCalibrationLength);
        fCalibrationLength = 0;
        return kCalibrationFailed;
    }
    const int32_t unit = fDevice ? fDevice->GetTransferUnit() : 0;
    const uint32_t size = RoundUp(length, unit > 0 ? uint32_t(unit) : 0);
    fCalibration.reset(new (std::nothrow) uint8_t[size]());
    if (!fCalibration) {
        fCalibrationLength = 0;
        return kCalibrationFailed;
    }
    if (!fDevice)
        return kCalibrationFailed;
    WaitForDevice();
    int32_t read = int32_t(size);
    if (fDevice->ReadCalibrationHeader(fCalibration.get(), &read, 1, nullptr) != 0) {
        // The block stays, zeroed, for this capture's file; the next capture reads again.
        std::memset(fCalibration.get(), 0, size);
        return kCalibrationFailed;
    }
    fCalibrationRead = true;
    return 0;
}

bool CCaptureFetcherKvw::WriteZerosTo(CStream& stream, uint32_t end)
{
    uint32_t position = stream.GetPosition();
    while (position < end) {
        const uint32_t piece = std::min(end - position, kZeroSize);
        if (stream.WriteBytes(fZeros.get(), int32_t(piece)) != 0)
            return false;
        position += piece;
    }
    return true;
}

CCaptureData* CCaptureFetcherKvw::CreateNewCaptureData(int32_t id, const uint8_t* header, int32_t length,
                                                       CCaptureHeader* parsed)
{
    if (!parsed || !header || length < 0)
        return nullptr;
    const uint32_t calibrationAt = parsed->GetCorrectionDataOffset();
    const uint32_t calibrationLength = calibrationAt > 0 ? parsed->GetCorrectionDataCount() : 0;
    // A capture without top dark rows has its raw data at the raw strip.
    const uint32_t dataAt = parsed->GetTopBlackDataOffset() > 0 ? parsed->GetTopBlackDataOffset()
                                                                : parsed->GetRawStripOffset();
    if (calibrationAt > kMostHeaderPosition || dataAt > kMostHeaderPosition || dataAt == 0 ||
        calibrationLength > kMostCalibrationLength || uint64_t(calibrationAt) + calibrationLength > dataAt) {
        DebugLog("CCaptureFetcherKvw::CreateNewCaptureData( id: %ld ) - calibration of %u bytes at %u and raw data "
                 "at %u do not make a file",
                 long(id), calibrationLength, calibrationAt, dataAt);
        return nullptr;
    }
    // The header ends where the calibration begins, or without one where the raw data begins.
    const uint32_t headerEnd = calibrationAt > 0 ? calibrationAt : dataAt;

    const CFileSpec file = NewCaptureFileSpec(*fNameHandler, fOutputFolder, ".kvw", nullptr);
    if (ReadCalibration(calibrationLength) < 0)
        DebugLog("ReadCalibration( %ld ) failed", long(calibrationLength));

    // Written under a temporary name: the file takes its name once it is whole.
    CReplacingStream* stream = gStreamFactory ? gStreamFactory->NewReplacingStream(file) : nullptr;
    if (stream) {
        bool written = stream->WriteBytes(header, int32_t(std::min(headerEnd, uint32_t(length)))) == 0 &&
                       WriteZerosTo(*stream, headerEnd);
        if (written && calibrationLength > 0 && calibrationLength <= fCalibrationLength && fCalibration)
            written = stream->WriteBytes(fCalibration.get(), int32_t(calibrationLength)) == 0;
        written = written && WriteZerosTo(*stream, dataAt);
        if (!written) {
            DebugLog("CCaptureFetcherKvw::CreateNewCaptureData - could not write the head of %s for id %ld",
                     file.GetPath().c_str(), long(id));
            stream->Discard();
            delete stream;
            stream = nullptr;
        }
    } else {
        DebugLog("CCaptureFetcherKvw::CreateNewCaptureData - could not create stream for id %ld", long(id));
    }

    fCurrentStagingHalf = 0;
    fHalves[0].fLength = fHalves[1].fLength = 0;
    fFailedFirstReads = 0;
    auto* capture = new CCaptureData(id, stream, dataAt);
    if (stream) {
        CMutexProtector protector(fMutex);
        fTargets[capture] = file;
    }
    const int32_t block = fDevice ? fDevice->MaxBlockSize() : 0;
    if (block > 0)
        capture->SetBlockSize(uint32_t(block));
    return capture;
}

bool CCaptureFetcherKvw::WriteHalf(CStream& stream, const sHalf& half)
{
    return half.fLength == 0 || stream.WriteBytes(half.fBuffer, int32_t(half.fLength)) == 0;
}

void CCaptureFetcherKvw::StartWrite(int32_t id, CCaptureData* capture, const sHalf& half)
{
    fWrite.fId = id;
    fWrite.fLength = half.fLength;
    fWrite.fFailed = false;
    const sHalf block = half;
    const auto write = [this, id, capture, block] {
        // Readers of the capture move the stream's position under the mutex: the write takes
        // it too. A capture deleted meanwhile is not written.
        CMutexProtector protector(fMutex);
        if (CaptureDataForID(id) != capture || !capture->GetRawStream())
            return;
        CStream* stream = capture->GetRawStream();
        stream->SetPosition(uint32_t(capture->GetWritePosition()));
        if (!WriteHalf(*stream, block)) {
            DebugLog("CCaptureFetcherKvw::ReadBlockFromHardware( id: %ld ), writing %u bytes at %u failed", long(id),
                     block.fLength, uint32_t(capture->GetWritePosition()));
            fWrite.fFailed = true;
            return;
        }
        capture->AddWrittenLength(block.fLength);
    };
    if (!fWrite.fThread.joinable()) {
        try {
            fWrite.fThread = std::thread(&CCaptureFetcherKvw::RunWriter, this);
        } catch (const std::system_error&) {
            write();   // no thread: written here
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(fWrite.fMutex);
        fWrite.fJob = write;
    }
    fWrite.fChanged.notify_all();
}

void CCaptureFetcherKvw::RunWriter()
{
    std::unique_lock<std::mutex> lock(fWrite.fMutex);
    for (;;) {
        fWrite.fChanged.wait(lock, [&] { return fWrite.fJob || fWrite.fQuit; });
        if (!fWrite.fJob)
            return;
        lock.unlock();
        fWrite.fJob();
        lock.lock();
        fWrite.fJob = nullptr;
        fWrite.fChanged.notify_all();
    }
}

bool CCaptureFetcherKvw::EndWriteFailed()
{
    {
        std::unique_lock<std::mutex> lock(fWrite.fMutex);
        fWrite.fChanged.wait(lock, [&] { return !fWrite.fJob; });
    }
    const bool failed = fWrite.fFailed;
    fWrite.fId = -1;
    fWrite.fLength = 0;
    fWrite.fFailed = false;
    return failed;
}

bool CCaptureFetcherKvw::ReadBlockFromHardware(int32_t id)
{
    if (fEnding)
        return true;
    CCaptureData* capture = CaptureDataForID(id);
    if (!capture) {
        DebugLog("CaptureDataForID( id: %ld ) returned NULL", long(id));
        return true;
    }
    if (!capture->GetRawStream()) {
        // Without its file the capture cannot be fetched now: the run gives it up and the device
        // keeps the picture for a later one.
        DebugLog("CaptureDataForID( id: %ld ) RawStream is NULL", long(id));
        NotSaved(id, "its file could not be made");
        return false;
    }
    if (!fDevice) {
        fReadErrorId = id;
        return false;
    }

    // Each block goes to a staging half and from there to the file; the halves alternate, so
    // that the previous block is written while this one is read. A write in flight for another
    // capture ends first.
    if (const int32_t other = fWrite.fId; other >= 0 && other != id && EndWriteFailed())
        NotSaved(other, "its file could not be written");
    const uint32_t pending = fWrite.fId == id ? fWrite.fLength : 0;
    const bool first = capture->GetWrittenLength() == 0 && pending == 0;
    uint32_t requested = first ? RoundUp(capture->GetBlockSize(), kReadGranule) : capture->NextBlockLength(pending);
    requested = std::min(requested, kHalfSize);
    if (!first && requested == 0) {
        // All is read: the file is named only once its last block is written.
        if (EndWriteFailed()) {
            NotSaved(id, "its file could not be written");
            return false;
        }
        return FinishCapture(id, capture);
    }
    sHalf& half = fHalves[first ? 0 : fCurrentStagingHalf];
    int32_t length = int32_t(requested);
    bool lastBlock = false;
    half.fResult = fDevice->ReadData(half.fBuffer, &length, first, &lastBlock, false, false);
    half.fLength = half.fResult == 0 ? uint32_t(std::clamp(length, 0, int32_t(requested))) : 0;
    // The previous block is on its way to the file by now: a write that failed fails the capture
    // (the picture stays on the back) whatever this read gave.
    if (EndWriteFailed()) {
        NotSaved(id, "its file could not be written");
        return false;
    }

    if (first && half.fLength == 0) {
        if (++fFailedFirstReads >= kMostFailedFirstReads) {
            DebugLog("CCaptureFetcherKvw::ReadBlockFromHardware( id: %ld ), no data after %d first reads (%d)",
                     long(id), fFailedFirstReads, half.fResult);
            fFailedFirstReads = 0;
            fReadErrorId = id;
            return false;
        }
        DelayMilliseconds(kRetryMilliseconds);
        return false;
    }
    if (half.fResult != 0) {
        DebugLog("CCaptureFetcherKvw::ReadBlockFromHardware( id: %ld ), ReadData %d after %u bytes", long(id),
                 half.fResult, capture->GetWrittenLength());
        FailDownload(id);
        return false;
    }

    bool last = false;
    {
        CMutexProtector protector(fMutex);
        if (CaptureDataForID(id) != capture) {
            DebugLog("CCaptureFetcherKvw::ReadBlockFromHardware( id: %ld ), the capture has gone", long(id));
            return true;
        }
        // Counted before the write takes the mutex: the capture holds only what is written.
        last = lastBlock || capture->RemainingDataNeeded() <= int64_t(half.fLength);
        if (capture->GetExpectedSize() == 0 && fDevice->DataLength() != 0)
            capture->SetRawSize(fDevice->DataLength());
        StartWrite(id, capture, half);
        fFailedFirstReads = 0;
        fCurrentStagingHalf = first ? 1 : 1 - fCurrentStagingHalf;
    }
    if (!last)
        return false;
    if (EndWriteFailed()) {
        NotSaved(id, "its file could not be written");
        return false;
    }
    CMutexProtector protector(fMutex);
    if (CaptureDataForID(id) != capture) {
        DebugLog("CCaptureFetcherKvw::ReadBlockFromHardware( id: %ld ), the capture has gone", long(id));
        return true;
    }
    const bool finished = lastBlock || capture->RemainingDataNeeded() == 0;
    // A capture the device ended before the size it knows for it would be named as a whole
    // file. Without a known size the capture ends at what it holds.
    if (lastBlock && capture->GetExpectedSize() != 0 && !capture->IsAllDataReady()) {
        EndShortCapture(id, capture, "CCaptureFetcherKvw");
        return false;
    }
    if (finished)
        return FinishCapture(id, capture);
    return false;
}

bool CCaptureFetcherKvw::FinishCapture(int32_t id, CCaptureData* capture)
{
    // No flush of its own: naming the file brings it to the disk once, header included. The
    // picture, kept in its slot by the read, is let go on the back only then.
    CMutexProtector protector(fMutex);
    if (CCameraHW::KeepsReadPictures())
        NoteHeldOnBack(id);
    OnCaptureDone(id, capture);
    if (!PublishCapture(id, capture)) {
        NotSaved(id, "its file could not be written");
        return false;
    }
    ReleaseOnBack(id);
    fDevice->NextRemote(-1);
    return true;
}

void CCaptureFetcherKvw::NotSaved(int32_t id, const char* why)
{
    // The picture stays on the back and leaves the device's table, so that the runs that follow
    // go on with the next one rather than write this one again into a disk that refused it; it
    // is fetched again once the back is plugged in anew.
    KeepOnBack(id, why);
    FailDownload(id);
}

bool CCaptureFetcherKvw::PublishCapture(int32_t id, CCaptureData* capture)
{
    CMutexProtector protector(fMutex);
    auto* file = dynamic_cast<CReplacingStream*>(capture->GetRawStream());
    const auto target = fTargets.find(capture);
    if (!file || target == fTargets.end()) {
        DebugLog("CCaptureFetcherKvw::PublishCapture( id: %ld ) - the capture has no file to name", long(id));
        return false;
    }
    CFileSpec name = target->second;
    int32_t error = file->Publish(name);
    // Another writer took the name since it was chosen: the handler's next name, as for a file
    // that stood there already.
    for (int32_t attempt = 1; error == EEXIST && attempt < kMostNamingAttempts; ++attempt) {
        DebugLog("CCaptureFetcherKvw::PublishCapture( id: %ld ) - %s was taken meanwhile", long(id),
                 name.GetPath().c_str());
        name = NewCaptureFileSpec(*fNameHandler, fOutputFolder, ".kvw", nullptr);
        error = file->Publish(name);
    }
    if (error != 0) {
        DebugLog("CCaptureFetcherKvw::PublishCapture( id: %ld ) - the file could not be named %s (%d); it is dropped",
                 long(id), name.GetPath().c_str(), error);
        file->Discard();
        return false;
    }
    fTargets.erase(target);
    // The written stream is closed now: readers of the capture read the named file.
    CFileSpec reading = name;
    reading.SetAccessMode(CFileSpec::kAccessReadOnly);
    CStream* named = gStreamFactory ? gStreamFactory->OpenStream(reading) : nullptr;
    if (!named)
        DebugLog("CCaptureFetcherKvw::PublishCapture( id: %ld ) - %s cannot be read back", long(id),
                 name.GetPath().c_str());
    capture->ReplaceRawStream(named);
    return true;
}

void CCaptureFetcherKvw::OnCaptureDone(int32_t id, CCaptureData* capture)
{
    CMutexProtector protector(fMutex);
    try {
        const sStorageRecord* storage = fDevice ? fDevice->GetStorageRecord() : nullptr;
        const uint32_t headerLength = storage ? storage->fHeaderSize : 0;
        CStream* stream = capture ? capture->GetRawStream() : nullptr;
        if (!stream) {
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), Stream is NULL", long(id));
            return;
        }
        if (headerLength == 0) {
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), headerLenght == 0", long(id));
            return;
        }
        if (headerLength > kMostHeaderPosition) {
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), Header lenght %ld - too long", long(id),
                     long(headerLength));
            return;
        }
        std::vector<uint8_t> block(headerLength, 0);
        bool preview = true;
        if (fDevice->ReadImageHeaderBlock(block.data(), &preview, kHeaderReadKind) != 0) {
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), ReadHeaderData", long(id));
            return;
        }
        if (headerLength != fLastHeaderLength) {
            if (fLastHeader)
                DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), Header lenght %ld - changed", long(id),
                         long(headerLength));
            fLastHeader = std::make_unique<uint8_t[]>(headerLength);
            fLastHeaderLength = headerLength;
        }
        bool valid = HeaderIsValid(block.data(), headerLength);
        if (valid) {
            std::memcpy(fLastHeader.get(), block.data(), headerLength);
        } else {
            if (HeaderIsValid(fLastHeader.get(), fLastHeaderLength)) {
                std::memcpy(block.data(), fLastHeader.get(), headerLength);
                UpdateFakeHeader(block.data(), headerLength, id);
                valid = true;
            }
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), Invalid header len: %ld lastHeaderLen: %ld",
                     long(id), long(headerLength), long(fLastHeaderLength));
        }

        const CCaptureHeader* header = capture->GetHeader();
        const uint32_t calibrationAt = header ? header->GetCorrectionDataOffset() : 0;
        const uint32_t dataAt = !header ? 0
                                : header->GetTopBlackDataOffset() > 0 ? header->GetTopBlackDataOffset()
                                                                     : header->GetRawStripOffset();
        const uint32_t headerEnd = calibrationAt > 0 ? calibrationAt : dataAt;
        if (headerLength < headerEnd)
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), Header lenght %ld", long(id), long(headerLength));
        const uint32_t cut = std::min(headerLength, headerEnd);

        tGPSHelperData fix;
        if (fGpsStack && fGpsStack->Pop(fix) && valid)
            WriteGpsFix(block.data(), cut, fix);

        // Neither the previous capture's header nor this one's: the header written when the file
        // was made stays.
        if (!valid || cut == 0)
            return;
        const uint32_t position = stream->GetPosition();
        stream->SetPosition(0);
        if (stream->WriteBytes(block.data(), int32_t(cut)) != 0)
            DebugLog("CCaptureFetcherKvw::OnCaptureDone( id: %ld ), writing the header failed", long(id));
        stream->SetPosition(position);
    } catch (...) {
    }
}

bool CCaptureFetcherKvw::HeaderIsValid(const uint8_t* block, uint32_t length)
{
    if (!block || length < 10 || block[0] != 0x49 || block[1] != 0x49 || block[2] != 0x2A || block[3] != 0x00)
        return false;
    const uint32_t count = Get16(block + 8);
    if (count == 0 || 12 * uint64_t(count) + 10 >= length)
        return false;
    uint32_t width = 0;
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = block + 10 + 12 * i;
        if (Get16(entry) != kTagImageWidth)
            continue;
        found = true;
        width = Get16(entry + 2) == kTypeShort ? Get16(entry + 8) : Get32(entry + 8);
    }
    return found && width != 0;
}

bool CCaptureFetcherKvw::UpdateFakeHeader(uint8_t* block, uint32_t length, int32_t id)
{
    if (!block || length < 8 || block[0] != 0x49 || block[1] != 0x49)
        return false;
    char text[16];
    std::snprintf(text, sizeof text, "%08X", uint32_t(id));
    bool changed = false;
    const std::vector<sEntry> ifd0 = ReadDirectory(block, length, Get32(block + 4));

    if (const sEntry* raw = FindEntry(ifd0, kTagRawDataUniqueID); raw && raw->fType == kTypeByte && raw->fCount > 8) {
        if (uint8_t* bytes = EntryBytes(block, length, *raw)) {
            uint8_t* tail = bytes + raw->fCount - 8;
            changed = changed || std::memcmp(tail, text, 8) != 0;
            std::memcpy(tail, text, 8);
        }
    }

    const sEntry* exifPointer = FindEntry(ifd0, kTagExif);
    if (!exifPointer)
        return changed;
    const std::vector<sEntry> exif = ReadDirectory(block, length, Get32(block + exifPointer->fField));
    const sEntry* unique = FindEntry(exif, kTagImageUniqueID);
    if (!unique || unique->fType != kTypeAscii || unique->fCount < 10)
        return changed;
    uint8_t* chars = EntryBytes(block, length, *unique);
    if (!chars)
        return changed;
    const size_t textLength = strnlen(reinterpret_cast<const char*>(chars), unique->fCount);
    if (textLength < 8)
        return changed;
    uint8_t* tail = chars + textLength - 8;
    const std::string before(reinterpret_cast<const char*>(tail), 8);
    changed = changed || std::memcmp(tail, text, 8) != 0;
    std::memcpy(tail, text, 8);
    DebugLog("CCaptureFetcherKvw::UpdateFakeHeader( id: %ld ), source header id: %s new header id: %s", long(id),
             before.c_str(), text);
    return changed;
}

bool CCaptureFetcherKvw::WriteGpsFix(uint8_t* block, uint32_t length, const tGPSHelperData& fix)
{
    if (!block || length < 8 || !fix.fValid || block[0] != 0x49 || block[1] != 0x49)
        return false;
    // The header is a part of a file whose strips lie far beyond it, so the directory is not laid
    // out anew: each value the directory already holds with the same type and count is written
    // over in place, and nothing else changes.
    const std::vector<sEntry> ifd0 = ReadDirectory(block, length, Get32(block + 4));
    const sEntry* pointer = FindEntry(ifd0, kTagGps);
    if (!pointer)
        return false;
    const std::vector<sEntry> gps = ReadDirectory(block, length, Get32(block + pointer->fField));
    if (gps.empty())
        return false;

    const auto put32 = [](uint8_t* at, uint32_t value) {
        for (int32_t i = 0; i < 4; ++i)
            at[i] = uint8_t(value >> (8 * i));
    };
    // Degrees and minutes whole, seconds in thousandths.
    const auto coordinate = [&](const CGPSDegrees& degrees, uint8_t* at) {
        const uint32_t values[6] = {uint32_t(std::max(degrees.fDegrees, 0.0)), 1,
                                    uint32_t(std::max(degrees.fMinutes, 0.0)), 1,
                                    uint32_t(std::llround(std::max(degrees.fSeconds, 0.0) * 1000)), 1000};
        for (int32_t i = 0; i < 6; ++i)
            put32(at + 4 * i, values[i]);
    };
    bool changed = false;
    for (const sEntry& entry : gps) {
        const uint32_t size = entry.fType == kTypeRational ? 8 * entry.fCount : entry.fCount;
        const uint32_t at = size <= 4 ? entry.fField : Get32(block + entry.fField);
        if (uint64_t(at) + size > length)
            continue;
        uint8_t* bytes = block + at;
        switch (entry.fTag) {
        case kGpsVersion:
            if (entry.fType == kTypeByte && entry.fCount == 4) {
                const uint8_t version[4] = {2, 2, 0, 0};
                std::memcpy(bytes, version, 4);
                changed = true;
            }
            break;
        case kGpsLatitudeRef:
        case kGpsLongitudeRef:
            if (entry.fType == kTypeAscii && entry.fCount == 2) {
                const char reference = entry.fTag == kGpsLatitudeRef ? fix.fLatitude.fReference : fix.fLongitude.fReference;
                bytes[0] = uint8_t(reference);
                bytes[1] = 0;
                changed = true;
            }
            break;
        case kGpsLatitude:
        case kGpsLongitude:
            if (entry.fType == kTypeRational && entry.fCount == 3) {
                coordinate(entry.fTag == kGpsLatitude ? fix.fLatitude : fix.fLongitude, bytes);
                changed = true;
            }
            break;
        case kGpsAltitudeRef:
            if (entry.fType == kTypeByte && entry.fCount == 1) {
                bytes[0] = fix.fAltitude < 0 ? 1 : 0;
                changed = true;
            }
            break;
        case kGpsAltitude:
            if (entry.fType == kTypeRational && entry.fCount == 1) {
                put32(bytes, uint32_t(std::llround(std::fabs(fix.fAltitude) * 100)));
                put32(bytes + 4, 100);
                changed = true;
            }
            break;
        default:
            break;
        }
    }
    return changed;
}

CFileSpec CCaptureFetcherKvw::NewCaptureFileSpec(CCaptureNameHandler& handler, const CFileSpec& folder,
                                                 const std::string& extension, std::string* alertText,
                                                 CDateTime (*now)())
{
    std::string previous;
    bool firstRound = true;
    for (;;) {
        CFileSpec file = folder;
        const CDateTime when = now ? now() : GetCurrentDateTime();
        std::string name = handler.MakeNameWithStoredText(&when);
        bool dated = false;
        if (firstRound || name != previous) {
            previous = name;
        } else {
            name += " " + when.GetCompactString();
            dated = true;
            if (alertText)
                GetCatalogueString(std::string("Alert"), 22, *alertText);
        }
        firstRound = false;
        name += extension.find('.') == std::string::npos ? "." + extension : extension;
        file.Append(name.c_str());
        if (!FileExists(file))
            return file;
        if (dated)
            DelayMilliseconds(kNameRetryMilliseconds);
    }
}
