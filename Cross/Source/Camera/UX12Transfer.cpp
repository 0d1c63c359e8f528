#include "UX12Transfer.h"

#include "UCamera.h"
#include "UCameraData.h"
#include "UCameraHW.h"
#include "UCameraProxy.h"
#include "UDebugManager.h"
#include "ULosslessJpegReader.h"
#include "UMatrix3x3.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManager.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UX12_ImageDirectory.h"
#include "UWorkerTasks.h"
#include "UXMLLut.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kExtraCorrectionBits = 0x1800;
constexpr int32_t kBackModelWithoutCalibration = 13;
constexpr int32_t kCaptureSourceFile = 3;
constexpr int32_t kCaptureSourceStorage = 4;
constexpr int32_t kImportRunMode = 3;
constexpr int32_t kNumberedNameAttempts = 10000;

// A progress sub-range that is put back when it goes out of scope.
class CSubRange {
public:
    explicit CSubRange(CProgress* progress)
        : fProgress(progress), fStart(progress ? progress->GetSubRangeStart() : 0),
          fEnd(progress ? progress->GetSubRangeEnd() : 1)
    {
    }
    CSubRange(const CSubRange&) = delete;
    CSubRange& operator=(const CSubRange&) = delete;
    ~CSubRange()
    {
        if (fProgress)
            fProgress->SetSubRange(fStart, fEnd);
    }
    // Narrows to the part [a, b] of the range it was made with.
    void Narrow(double a, double b)
    {
        if (fProgress)
            fProgress->SetSubRange(fStart + a * (fEnd - fStart), fStart + b * (fEnd - fStart));
    }

private:
    CProgress* fProgress;
    double fStart, fEnd;
};

std::atomic<bool> gDecodeWhileReading{true};

// Reads a capture's `size` bytes from the start of the stream into `buffer` in blocks of
// kFileBlockBytes. Before each block `next` hears the bytes in so far and answers whether to go
// on. 0 once every byte is in, kTransferCancelled when `next` stopped, kTransferFailed with a log
// line when a block came short: every byte the capture claims must arrive, so a capture cut
// short, or one that shrinks while it is read, is never converted from what lies behind.
template <class tNext>
int32_t ReadCaptureBlocks(CStream& stream, uint8_t* buffer, uint32_t size, const std::string& path, tNext next)
{
    stream.SetPosition(0);
    for (uint32_t position = 0; position < size;) {
        if (!next(position))
            return kTransferCancelled;
        const uint32_t length = std::min(CX12Transfer::kFileBlockBytes, size - position);
        const int32_t read = stream.ReadBytes(buffer + position, int32_t(length));
        if (read != int32_t(length)) {
            DebugLog("CX12Transfer::LoadCameraData, %d of %u bytes at %u of %s", read, length, position, path.c_str());
            return kTransferFailed;
        }
        position += length;
    }
    return 0;
}

// A capture read from its file on a thread of its own while the conversion works on the bytes
// already in. Whoever reads the buffer waits for the bytes it needs; the read always ends (all
// bytes in, a short read, or a stop), and every wait with it.
class CCaptureRead final : public CSourceArrival {
public:
    // `buffer` holds `size` bytes and the spare block behind them. In a build with the address
    // sanitizer, bytes that have not arrived are poisoned: a read of them is reported.
    CCaptureRead(std::unique_ptr<CStream> stream, std::unique_ptr<uint8_t[]> buffer, uint32_t size, std::string path)
        : fStream(std::move(stream)), fBuffer(std::move(buffer)), fSize(size), fPath(std::move(path))
    {
        ASAN_POISON_MEMORY_REGION(fBuffer.get(), size_t(fSize) + CX12Transfer::kFileBlockBytes);
    }
    CCaptureRead(const CCaptureRead&) = delete;
    CCaptureRead& operator=(const CCaptureRead&) = delete;
    ~CCaptureRead() override
    {
        Stop();
        ASAN_UNPOISON_MEMORY_REGION(fBuffer.get(), size_t(fSize) + CX12Transfer::kFileBlockBytes);
    }

    // False when no thread could be had.
    bool Start()
    {
        try {
            fThread = std::thread([this] { Read(); });
        } catch (...) {
            return false;
        }
        return true;
    }
    // Ends the read after the block in hand and waits for its thread.
    void Stop()
    {
        fStop.store(true);
        if (fThread.joinable())
            fThread.join();
    }
    uint8_t* Bytes() const { return fBuffer.get(); }
    uint32_t Size() const { return fSize; }

    // Waits at most `wait` for the first `end` bytes: 1 when they are in, 0 when not yet (with
    // the bytes in), -1 when the read ended short of them (its result).
    int32_t WaitFor(uint64_t end, std::chrono::milliseconds wait, uint32_t& in, int32_t& result)
    {
        const uint64_t needed = std::min<uint64_t>(end, fSize);
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait_for(lock, wait, [&] { return fArrived >= needed || fEnded; });
        in = fArrived;
        result = fResult;
        return fArrived >= needed ? 1 : fEnded ? -1 : 0;
    }
    bool WaitFor(uint64_t end) override
    {
        const uint64_t needed = std::min<uint64_t>(end, fSize);
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock, [&] { return fArrived >= needed || fEnded; });
        return fArrived >= needed;
    }
    CJpegInputGate* GateFrom(uint32_t origin) override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fGates.push_back({origin, std::make_unique<CJpegInputGate>()});
        Tell(fGates.back());
        return fGates.back().fGate.get();
    }

private:
    struct sGate {
        uint32_t fOrigin = 0;
        std::unique_ptr<CJpegInputGate> fGate;
    };

    void Read()
    {
        const int32_t result = ReadCaptureBlocks(*fStream, fBuffer.get(), fSize, fPath, [this](uint32_t in) {
            Publish(in, false, 0);
            ASAN_UNPOISON_MEMORY_REGION(fBuffer.get() + in, std::min(CX12Transfer::kFileBlockBytes, fSize - in));
            return !fStop.load();
        });
        // A capture read whole lends its spare block as LoadCameraData's does.
        if (result == 0)
            ASAN_UNPOISON_MEMORY_REGION(fBuffer.get() + fSize, CX12Transfer::kFileBlockBytes);
        Publish(result == 0 ? fSize : fArrived, true, result);
    }
    void Publish(uint32_t in, bool ended, int32_t result)
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fArrived = in;
            fEnded = ended;
            fResult = result;
            for (const sGate& gate : fGates)
                Tell(gate);
        }
        fChanged.notify_all();
    }
    // Under the lock.
    void Tell(const sGate& gate) const
    {
        if (fArrived > gate.fOrigin)
            gate.fGate->Arrived(fArrived - gate.fOrigin);
        if (fEnded)
            gate.fGate->Ended();
    }

    std::unique_ptr<CStream> fStream;
    std::unique_ptr<uint8_t[]> fBuffer;
    const uint32_t fSize;
    const std::string fPath;
    std::thread fThread;
    std::atomic<bool> fStop{false};
    std::mutex fMutex;
    std::condition_variable fChanged;
    uint32_t fArrived = 0;                 // the first bytes that are in
    bool fEnded = false;
    int32_t fResult = 0;                   // of the ended read
    std::vector<sGate> fGates;
};

// The capture's large byte-valued tags not loaded yet (its calibration block above all: with
// per-pixel images hundreds of megabytes) are lent the capture's bytes in memory instead of a
// copy of their own, which the merge into the target would only copy once more. They are given
// back before the bytes go: unloaded again, read from the file on demand as after opening.
class CLentTags {
public:
    CLentTags() = default;
    CLentTags(const CLentTags&) = delete;
    CLentTags& operator=(const CLentTags&) = delete;
    ~CLentTags() { GiveBack(); }

    void Lend(CRawTiffHeader* header, uint8_t* bytes, uint32_t count)
    {
        GiveBack();
        fHeader = header;
        fBytes = bytes;
        for (int32_t slot = kIfd0; header && bytes && slot <= kPreviewIfd; ++slot) {
            CRawTiffIFD* ifd = header->GetIFD(slot);
            for (uint16_t i = 0; ifd && i < ifd->GetEntryCount(); ++i) {
                CRawTiffTag& entry = ifd->GetEntry(i);
                const uint64_t size = entry.GetSize();
                if (entry.HasValue() || RawTiffTypeSize(uint32_t(entry.fType)) != 1 || size < kLentBytes ||
                    entry.fValue >= kRawMaxOffset || uint64_t(entry.fValue) + size > count)
                    continue;
                entry.fData = bytes + entry.fValue;
                entry.fOwned = false;
                fTags.emplace_back(slot, entry.fTag);
            }
        }
    }

    void GiveBack()
    {
        for (const auto& [slot, tag] : fTags)
            if (CRawTiffTag* entry = fHeader->FindTag(slot, tag);
                entry && !entry->fOwned && entry->fData == fBytes + entry->fValue)
                entry->fData = nullptr;
        fTags.clear();
    }

private:
    static constexpr uint64_t kLentBytes = uint64_t(1) << 16;
    CRawTiffHeader* fHeader = nullptr;
    uint8_t* fBytes = nullptr;
    std::vector<std::pair<int32_t, uint16_t>> fTags;
};

// Loads every value of the source's raw header from the capture bytes, so that the tags the
// conversion takes over carry their values into the new file. The raw strip stays where it is:
// a borrowed block over the bytes keeps it from being copied (and from being read at all).
bool LoadSourceValues(CRawTiffHeader* header, uint8_t* bytes, uint32_t count, CSourceArrival* arrival)
{
    CArrivingStream stream(bytes, count, arrival);
    uint32_t offset = 0, length = 0;
    const bool borrow = !header->FindBuffer(kRawIfd, kStripOffsets) &&
                        CRawImageFileData::GetRawDataLocation(header, offset, &length) && length > 0 &&
                        uint64_t(offset) + length <= count;
    if (borrow && !header->GetBuffer(kRawIfd, kStripOffsets, length, false, 1, bytes + offset))
        return false;
    const bool ok = header->LoadAllTagData(stream);
    if (borrow)
        header->RemoveBuffer(kRawIfd, kStripOffsets);
    return ok;
}

// Where the samples of a capture of a file start, when it is lossless and decodes while it is
// read; 0 when it is read whole first (switched off, uncompressed, of the camera's storage, no
// raw data location).
uint32_t SamplesStartWhileRead(CRawImageFile* source)
{
    CRawTiffHeader* header = source ? source->GetRawHeader() : nullptr;
    uint32_t rawOffset = 0;
    if (!gDecodeWhileReading.load() || !header || source->GetKind() == kRawDocumentCameraStorage ||
        !source->IsHeaderComplete() || !CRawImageFileData::IsLosslessJpeg(header) ||
        !CRawImageFileData::GetRawDataLocation(header, rawOffset, nullptr))
        return 0;
    return std::max<uint32_t>(rawOffset, 1);
}

// The read of the source from `stream` started on its own thread; null with `result` 0 when no
// thread could be had (the capture is then read whole first), else with the result of
// LoadCameraData's same failure.
std::unique_ptr<CCaptureRead> StartCaptureRead(CRawImageFile* source, std::unique_ptr<CStream> stream,
                                               int32_t& result)
{
    result = 0;
    const uint32_t size = source->GetFileSize();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(size) + CX12Transfer::kFileBlockBytes]);
    if (!buffer) {
        DebugLog("CX12Transfer::LoadCameraData out of memory");
        result = kTransferOutOfMemory;
        return nullptr;
    }
    if (!stream) {
        DebugLog("CX12Transfer::LoadCameraData, %s cannot be opened", source->GetPath().c_str());
        result = kTransferFailed;
        return nullptr;
    }
    auto reading = std::make_unique<CCaptureRead>(std::move(stream), std::move(buffer), size, source->GetPath());
    return reading->Start() ? std::move(reading) : nullptr;
}

// Waits until the bytes before the samples, and at least the first block (which comes in one
// read), are in, reporting the bytes in through the progress: 0, kTransferCancelled, or the
// result of a read that ended short of them.
int32_t WaitForSamplesStart(CCaptureRead& reading, uint32_t samplesStart, CProgress* progress)
{
    const uint64_t needed = std::max<uint64_t>(samplesStart, CX12Transfer::kFileBlockBytes);
    const double start = progress ? progress->GetSubRangeStart() : 0;
    const double end = progress ? progress->GetSubRangeEnd() : 1;
    for (;;) {
        uint32_t in = 0;
        int32_t result = 0;
        const int32_t state = reading.WaitFor(needed, std::chrono::milliseconds(20), in, result);
        if (state != 0)
            return state > 0 ? 0 : result;
        if (progress) {
            progress->SetFraction(start + double(in) * (end - start) / std::max<uint32_t>(reading.Size(), 1));
            if (progress->IsCancelled())
                return kTransferCancelled;
        }
    }
}

// The shots a raw data format holds at each site: 4, 6 or 16 for the multi-shot formats, else 1.
int32_t ShotsPerSite(int32_t dataFormat)
{
    switch (dataFormat) {
    case 7: case 8: return 6;
    case 9: case 10: return 4;
    case 11: case 12: return 16;
    default: return 1;
    }
}


}   // namespace

// ---- Construction ----

CX12Transfer::CX12Transfer(CCamera* camera) : fCamera(camera)
{
    Construct();
}

CX12Transfer::CX12Transfer(CCameraProxy* proxy) : fCamera(proxy ? proxy->GetCamera() : nullptr), fProxy(proxy)
{
    Construct();
}

void CX12Transfer::Construct()
{
    if (fCamera && fCamera->GetRawBuffer() && int16_t(fCamera->GetSensorType()) <= 3)
        fCamera->SetupSensorGeometry(4, 1);
}

CX12Transfer::~CX12Transfer()
{
    if (fWriter) {
        SaveRawFile(nullptr, nullptr);
        delete fWriter;
        fWriter = nullptr;
    }
    DiscardWrite();
    ReleaseRequest();
    WaitForPendingCommand();
    delete fStreamedCorrection;
    if (fBusyMarked)
        MarkBusy(false);
    ReleaseReadAhead();
}

// ---- Import ----

int32_t CX12Transfer::ImportCapture(CRawImageFile* target, CRawImageFile* source, CProgress* progress,
                                    CRawImageFile* next)
{
    if (fProxy && !fCamera && source && source->GetKind() == kRawDocumentCameraStorage) {
        // The camera side imports the whole image; the file it wrote is then opened and
        // completed with the document's own parts.
        if (!target)
            return kTransferFailed;
        const int32_t result = fProxy->TransferFromCameraStorage(CFileSpec(target->GetFileSpec()),
                                                                 source->GetCaptureIndex(), progress,
                                                                 next ? next->GetCaptureIndex() : -1);
        if (result != 0)
            return result;
        // A write that fails is the import's failure.
        return target->OpenStreamOnly() && target->Write() == 0 ? 0 : kTransferFailed;
    }
    return ConvertCapture(target, source, progress, next);
}

bool CX12Transfer::ReadStorageImageHeader(CRawTiffHeader** header, char* name, int32_t number,
                                          const std::vector<int32_t>* indices)
{
    if (header)
        *header = nullptr;
    if (name)
        name[0] = 0;
    CX12_ImageDirectory* directory = nullptr;
    if (fProxy)
        directory = fProxy->CurrentImageDirectory();
    else if (CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr)
        directory = hw->GetImageDirectory();
    if (!directory || number < 0 || (indices && size_t(number) >= indices->size()))
        return false;
    if (!fBusyMarked) {
        MarkBusy(true);
        fBusyMarked = true;
    }
    return ReadStorageRawHeader(directory, header, name, indices ? (*indices)[size_t(number)] : number);
}

bool CX12Transfer::MarkBusy(bool busy)
{
    if (busy) {
        if (fProxy && fProxy->SetBusy(true))
            return true;
        return fCamera && fCamera->SetBusy(true);
    }
    if (fProxy)
        fProxy->SetBusy(false);
    if (fCamera)
        fCamera->SetBusy(false);
    return true;
}

int32_t CX12Transfer::ConvertCapture(CRawImageFile* target, CRawImageFile* source, CProgress* progress,
                                     CRawImageFile* next)
{
    if (!target || !source)
        return kTransferFailed;
    // Steps 1 and 2.
    const bool complete = source->IsHeaderComplete();
    const bool dng = source->GetKind() == kRawDocumentCapture;
    if (!dng && !MarkBusy(true)) {
        DebugLog("CX12Transfer::ConvertCapture, the camera is busy or missing: %s", source->GetPath().c_str());
        return kTransferFailed;
    }

    // Steps 3 and 4: the capture's bytes, whole, or (a lossless capture of a file) those before
    // its samples while the rest is still being read.
    int32_t result = complete ? 0 : kTransferFailed;
    CSubRange range(progress);
    uint8_t* bytes = nullptr;
    uint32_t count = 0;
    std::unique_ptr<CCaptureRead> reading;
    uint32_t lendable = 0;   // the bytes known to be in while the capture is still being read
    if (result == 0) {
        range.Narrow(0, 0.25);
        const uint32_t samplesStart = fReadAhead ? 0 : SamplesStartWhileRead(source);
        if (samplesStart > 0)
            reading = StartCaptureRead(source, std::unique_ptr<CStream>(OpenSourceStream(source->GetFileSpec())),
                                       result);
        if (reading) {
            result = WaitForSamplesStart(*reading, samplesStart, progress);
            if (result == 0) {
                bytes = reading->Bytes();
                count = reading->Size();
                lendable = std::min(samplesStart, count);
            }
        } else if (result == 0) {
            result = LoadCameraData(bytes, count, source, progress);
        }
        if (result == 0 && next)
            StartReadAhead(next);
    }
    std::unique_ptr<uint8_t[]> ownedBytes(reading ? nullptr : bytes);
    CSourceArrival* const arrival = reading.get();
    CRawTiffHeader* sourceHeader = source->GetRawHeader();
    // Lent only to a header other than the one saved: its copy in the target is what is kept.
    // While the capture is still being read, only bytes already in are lent (those before its
    // samples); a tag reaching further loads its own copy through the waiting stream.
    CLentTags lent;     // after ownedBytes and the read: given back before the bytes go
    if (result == 0 && target->GetRawHeader() != sourceHeader)
        lent.Lend(sourceHeader, bytes, reading ? lendable : count);
    if (result == 0 && !LoadSourceValues(sourceHeader, bytes, count, arrival)) {
        DebugLog("CX12Transfer::ConvertCapture, the tags of %s cannot be read", source->GetPath().c_str());
        result = kTransferFailed;
    }
    // A multi-shot capture holds several samples a site, one per shot; the conversion reads one
    // sample a site and would drop every other shot without a word (a capture cut inside its
    // later shots would even pass). Such a capture is refused until its shots can be merged.
    if (result == 0) {
        const int32_t shots = ShotsPerSite(CRawImageFileData::GetDataFormat(sourceHeader, kRawIfd));
        if (shots > 1) {
            DebugLog("CX12Transfer::ConvertCapture, %s is a %d-shot capture; its shots cannot be merged, so it is "
                     "not converted",
                     source->GetPath().c_str(), shots);
            result = kTransferFailed;
        }
    }

    // Step 5: the calibration.
    const uint64_t flags = source->GetRawCorrectionFlags();
    const int32_t backModel = source->GetBackModel();
    const uint64_t extra = backModel == kBackModelWithoutCalibration ? 0 : kExtraCorrectionBits;
    std::unique_ptr<CMorvaneCFCalibration> calibration;
    if (extra != 0 && bytes) {
        CArrivingStream stream(bytes, count, arrival);
        stream.SetByteOrder(false);
        CRawImageFileData data(sourceHeader, &stream);
        calibration.reset(data.CreateCalibration(flags | extra, source->GetInputBlackLevel()));
    }

    // Step 6. Uncompressed samples are read in the machine's order: a capture of the other
    // byte order is swapped.
    const bool bigEndianCapture = count > 0 && bytes[0] == 'M';
    CCameraData data(target, nullptr, bigEndianCapture != (std::endian::native == std::endian::big), nullptr);
    data.fSourceFile = source;
    data.fSourceFileRaw = sourceHeader;
    data.fSourceBuffer = bytes;
    data.fSourceLength = int32_t(std::min<uint32_t>(count, INT32_MAX));
    data.fSourceArrival = arrival;
    data.fConversion = calibration.get();
    if (fCamera && fCamera->GetHW())
        data.fClock = fCamera->GetHW()->GetTimeSource();

    // Step 7.
    if (result == 0 && bytes && !data.SetupCalibration(flags, extra)) {
        DebugLog("CX12Transfer::ConvertCapture, the calibration of %s cannot be set up", source->GetPath().c_str());
        result = kTransferFailed;
    }

    // Step 8: the processors. One is left to the caller, one more while a raw-data write runs.
    CTaskManager* manager = fCamera ? fCamera->GetTaskManager() : nullptr;
    const CWorkerClaim claim(manager ? fCamera->GetRawCorrectionTask() : nullptr);
    if (manager) {
        const int16_t n = manager->GetProcessorCount();
        int32_t tasks = n > 1 ? n - 1 : n;
        if (tasks >= 2 && fWriterBusy)
            --tasks;
        CTask* worker = claim.Get();
        data.SetTaskList(manager, tasks, &worker, worker ? 1 : 0);
    }

    // Steps 9 and 10: the conversion.
    range.Narrow(0.25, 0.9);
    if (result == 0) {
        const int32_t run = int32_t(data.Run(kImportRunMode, progress));
        if (run >= 0)
            result = 0;
        else if (run == kErrCaptureOutOfMemory)
            result = kTransferOutOfMemory;
        else if (run == kErrMissingCalibration)
            result = kTransferMissingCalibration;
        else
            result = kTransferFailed;
    }

    // Step 11: the stamps.
    if (result == 0) {
        const std::string software = source->GetSoftware();
        if (!software.empty())
            target->SetFilmCurve(DefaultFilmCurve(int16_t(backModel), software.c_str()));
        target->SetCaptureSource(source->GetKind() == kRawDocumentCameraStorage ? kCaptureSourceStorage
                                                                                : kCaptureSourceFile);
        Matrix3x3 matrix;
        GetColorMatrix(matrix, source->GetCCDType(), source->GetIRFilter(), 2, false);
        double values[9];
        matrix.Get(values);
        target->SetColorMatrix(values, 2);
        if (fProxy)
            target->SetHostRevision(fProxy->GetVersionString());
        else if (fCamera)
            target->SetHostRevision(fCamera->GetHostVersion());
    }

    // Step 12. A read still under way ends here, before its buffer goes.
    data.fConversion = nullptr;
    data.fSourceBuffer = nullptr;
    data.fSourceArrival = nullptr;
    calibration.reset();
    lent.GiveBack();
    ownedBytes.reset();
    reading.reset();

    // Step 13: a save that fails is the conversion's failure.
    if (result == 0 && SaveRawFile(target, manager) != 0)
        result = kTransferFailed;

    // Steps 14 to 16.
    if (!dng)
        MarkBusy(false);
    return result;
}

// ---- Loading ----

CStream* CX12Transfer::OpenSourceStream(const CFileSpec& file)
{
    return gStreamFactory ? gStreamFactory->OpenStream(CFileSpec(file.GetPath().c_str(), true)) : nullptr;
}

int32_t CX12Transfer::LoadCameraData(uint8_t*& bytes, uint32_t& count, CRawImageFile* source, CProgress* progress)
{
    bytes = nullptr;
    count = 0;
    if (!source || !source->IsHeaderComplete())
        return kTransferFailed;
    // A read-ahead of this image is taken over; one of another image is waited for and dropped.
    if (fReadAhead) {
        const int32_t taken = TakeReadAhead(bytes, count, source, progress);
        if (taken != 0)
            return taken > 0 ? 0 : taken;
    }
    const uint32_t size = source->GetFileSize();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(size) + kFileBlockBytes]);
    if (!buffer) {
        DebugLog("CX12Transfer::LoadCameraData out of memory");
        return kTransferOutOfMemory;
    }
    if (source->GetKind() == kRawDocumentCameraStorage) {
        const int32_t result = LoadStorageData(buffer.get(), size, source, progress);
        if (result != 0)
            return result;
        bytes = buffer.release();
        count = size;
        return 0;
    }
    std::unique_ptr<CStream> stream(OpenSourceStream(source->GetFileSpec()));
    if (!stream) {
        DebugLog("CX12Transfer::LoadCameraData, %s cannot be opened", source->GetPath().c_str());
        return kTransferFailed;
    }
    const double start = progress ? progress->GetSubRangeStart() : 0;
    const double end = progress ? progress->GetSubRangeEnd() : 1;
    const int32_t result =
        ReadCaptureBlocks(*stream, buffer.get(), size, source->GetPath(), [&](uint32_t position) {
            if (!progress)
                return true;
            progress->SetFraction(start + double(position) * (end - start) / size);
            return !progress->IsCancelled();
        });
    if (result != 0)
        return result;
    bytes = buffer.release();
    count = size;
    return 0;
}

void CX12Transfer::SetDecodeWhileReading(bool on)
{
    gDecodeWhileReading.store(on);
}

// ---- Saving ----

CFileSpec NumberedName(const CFileSpec& file, int32_t number)
{
    if (number <= 0)
        return file;
    const std::string name = file.ActualName(true);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    const std::string folder = file.GetFolderPath();
    const std::string numbered = stem + "_" + std::to_string(number) + extension;
    CFileSpec result = file;
    result.SetPath(folder.empty() ? numbered : folder + "/" + numbered);
    return result;
}

void CX12Transfer::ReleaseRequest()
{
    delete[] fRequest.fRawData;
    delete[] fRequest.fSecondPiece;
    for (sRawWriteBlock& block : fRequest.fPendingBlocks)
        if (block.fOwned)
            delete[] block.fData;
    fRequest = sRawWriteInfo();
}

int32_t CX12Transfer::CompleteFile(bool written, uint64_t expectedSize)
{
    fPending = false;
    uint64_t size = 0;
    if (written && gStreamFactory) {
        std::unique_ptr<CStream> check(gStreamFactory->OpenStream(CFileSpec(fTemporary.GetPath().c_str(), true)));
        size = check ? check->GetSize() : 0;
    }
    if (written && size == expectedSize && size > 0) {
        if (fDeferCompletion) {
            fHeld = true;
            fWriteStatus = 0;
            return 0;
        }
        return NameFinal();
    }
    if (written)
        DebugLog("CX12Transfer: %s has %llu bytes where %llu were written", fFinal.GetPath().c_str(),
                 (unsigned long long)size, (unsigned long long)expectedSize);
    DebugLog("CX12Transfer: %s was not written; the unfinished file is removed", fFinal.GetPath().c_str());
    RemoveTemporary();
    fWriteStatus = -1;
    return -1;
}

void CX12Transfer::RemoveTemporary()
{
    if (fClaim)
        fClaim->Discard();
    fClaim.reset();
}

namespace {
// An empty regular file: a placeholder that holds nothing to lose.
bool IsEmptyFile(const CFileSpec& file)
{
    std::error_code error;
    const std::filesystem::path path = file.GetPath();
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0 && !error;
}
}   // namespace

bool CX12Transfer::HoldsCapture(const CFileSpec& file, uint64_t imageId)
{
    if (imageId == 0)
        return false;
    CRawImageFile existing(CFileSpec(file.GetPath().c_str(), CFileSpec::kAccessReadOnly), false, 0);
    return existing.IsHeaderComplete() && existing.GetImageUniqueID() == imageId;
}

bool CX12Transfer::HoldsThisCapture(const CFileSpec& file) const
{
    return HoldsCapture(file, fCaptureImageId);
}

int32_t CX12Transfer::NameFinal()
{
    fHeld = false;
    int32_t error = fClaim ? 0 : kTransferFailed;
    if (fClaim && fAcceptPlaceholder && IsEmptyFile(fFinal)) {
        // The claimed placeholder is replaced in one step.
        error = fClaim->Commit();
    } else if (fClaim) {
        // The name is taken only where nothing stands: another writer's file is never replaced.
        const CFileSpec wanted = fFinal;
        error = fClaim->Publish(wanted);
        // Each name taken is looked at before the next is tried.
        bool same = false;
        for (int32_t number = 1; error == EEXIST && !(same = HoldsThisCapture(fFinal)) && fNumberTakenNames &&
                                 number < kNumberedNameAttempts;
             ++number) {
            fFinal = NumberedName(wanted, number);
            error = fClaim->Publish(fFinal);
        }
        if (error == EEXIST && same) {
            DebugLog("CX12Transfer: %s holds this capture already; this import's copy is removed",
                     fFinal.GetPath().c_str());
            RemoveTemporary();
            fFoundImported = true;
            fWriteStatus = 0;
            return 0;
        }
        if (error == EEXIST)
            DebugLog("CX12Transfer: %s exists already and is kept", fFinal.GetPath().c_str());
    }
    if (error == 0) {
        fClaim.reset();
        fWriteStatus = 0;
        return 0;
    }
    DebugLog("CX12Transfer: %s did not take its final name; the file is removed", fFinal.GetPath().c_str());
    RemoveTemporary();
    fWriteStatus = -1;
    return -1;
}

int32_t CX12Transfer::TakeFinalName()
{
    FinishRawDataWrite();
    return fHeld ? NameFinal() : fWriteStatus;
}

void CX12Transfer::DiscardWrite()
{
    if (!fHeld)
        return;
    fHeld = false;
    DebugLog("CX12Transfer: %s was not completed; the file is removed", fFinal.GetPath().c_str());
    RemoveTemporary();
    fWriteStatus = -1;
}

void CX12Transfer::WaitForWriter()
{
    if (!fWriter || !fWriterBusy)
        return;
    CThreadMessage answer;
    uint32_t written = 0;
    bool answered = false;
    while (!answered && fWriter->ReceiveFromThread(answer, true)) {
        if (answer.GetType() == kMessageRun) {
            written = uint32_t(answer.GetPointer());
            answered = true;
        } else if (answer.GetType() == kMessageQuit) {
            break;   // the thread ended without its answer
        }
    }
    fWriterBusy = false;
    // The writer freed what it wrote; the request keeps nothing to release.
    fRequest.fRawData = nullptr;
    fRequest.fSecondPiece = nullptr;
    for (sRawWriteBlock& block : fRequest.fPendingBlocks)
        block.fData = nullptr;
    if (fPending)
        CompleteFile(answered && written > 0, uint64_t(fRequest.fRawOffset) + written);
    fRequest = sRawWriteInfo();
}

int32_t CX12Transfer::FinishRawDataWrite()
{
    WaitForWriter();
    if (fPending && !fWriterBusy) {
        // Prepared but never started: the file has no raw data.
        ReleaseRequest();
        CompleteFile(false, 0);
    }
    return fWriteStatus;
}

int32_t CX12Transfer::SaveRawFile(CRawImageFile* target, CTaskManager* manager)
{
    // Step 1.
    if (!fWriter && target && manager) {
        auto* writer = new CTaskKvWriter(nullptr);
        writer->SetToThreadQueue(manager->NewMessageQueue());
        writer->SetFromThreadQueue(manager->NewMessageQueue());
        if (writer->GetToThreadQueue() && writer->GetFromThreadQueue() && manager->StartThread(writer) == 0) {
            fWriter = writer;
            fWriterManager = manager;
            fWriterBusy = false;
        } else {
            DebugLog("CX12Transfer::SaveRawFile, the writer did not start; the file is written at once");
            delete writer;
        }
    }
    // Step 2, and a file prepared but never handed to the writer; a held file that was never
    // completed goes.
    FinishRawDataWrite();
    DiscardWrite();

    // Step 4: the ending call.
    if (!target) {
        if (fWriter) {
            CThreadMessage quit(kMessageQuit);
            fWriter->PostToThread(quit);
            CThreadMessage message;
            while (fWriter->ReceiveFromThread(message, true) && message.GetType() != kMessageQuit) {
            }
        }
        return 0;
    }

    // Step 3, under a temporary name in the target's folder.
    // The target is written whatever access an earlier look at its (then missing) file left in
    // its path: a read-only path would open the file for reading alone and fail every write.
    fFinal = target->GetFileSpec();
    fFinal.SetAccessMode(CFileSpec::kAccessReadWrite);
    if (fFinal.GetCreator() == CFileSpec::kCreatorMemoryMapped)
        fFinal.SetCreator(0);
    if (!gStreamFactory || (gStreamFactory->Exists(fFinal) && !fNumberTakenNames &&
                            !(fAcceptPlaceholder && IsEmptyFile(fFinal)))) {
        DebugLog("CX12Transfer::SaveRawFile, %s exists already and is kept", fFinal.GetPath().c_str());
        fWriteStatus = -1;
        return -1;
    }
    // A hidden name of this writer alone, held while it writes.
    fClaim.reset(gStreamFactory->NewReplacingStream(fFinal));
    if (!fClaim) {
        DebugLog("CX12Transfer::SaveRawFile, no file can be written beside %s", fFinal.GetPath().c_str());
        fWriteStatus = -1;
        return -1;
    }
    fTemporary = fFinal;
    fTemporary.SetPath(fClaim->GetFileSpec().GetPath());
    ReleaseRequest();
    target->SetFileSpec(fTemporary);
    bool ok;
    if (fWriter) {
        ok = target->WriteAllBut(&fRequest, false, true, nullptr, kHeaderReserve) &&
             fRequest.fOwner == reinterpret_cast<uint64_t>(target);
    } else {
        // The header writer writes the raw data too when it is given no write record.
        ok = target->WriteAllBut(nullptr, false, false, nullptr, kHeaderReserve);
    }
    target->SetFileSpec(fFinal);
    fPending = true;
    if (!ok) {
        ReleaseRequest();
        CompleteFile(false, 0);
        return -1;
    }
    if (fWriter) {
        fRequest.fFile = fTemporary;
        fAwaitingRawData = LeaveRoomForAdditions();
        fWriteStatus = 1;
        return 0;
    }
    const CRawTiffHeader* header = target->GetRawHeader();
    return CompleteFile(true, header ? header->GetRawDataEnd() : 0);
}

bool CX12Transfer::RawDataMayMove() const
{
    if (!fRequest.fRawData || fRequest.fStripOffsetsPosition == 0 || fRequest.fStripByteCountsPosition == 0)
        return false;
    // A stream compressed already in several strips keeps the offsets it was laid out with.
    return fRequest.fStripCount == 1 || (fRequest.fLossless && fRequest.fCompressedSize <= 0);
}

bool CX12Transfer::LeaveRoomForAdditions()
{
    if (!RawDataMayMove() || !gStreamFactory || fRequest.fStripCount < 1)
        return false;
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fTemporary));
    if (!stream)
        return false;
    stream->SetByteOrder(fRequest.fBigEndian);
    // The deferred preview strip stands before the raw data; it reads as zeros until written.
    if (stream->GetSize() < fRequest.fRawOffset)
        stream->SetSize(fRequest.fRawOffset);
    const std::vector<uint8_t> zeros(size_t(fRequest.fStripCount) * 4, 0);
    stream->SetPosition(fRequest.fStripByteCountsPosition);
    const bool ok = stream->WriteBytes(zeros.data(), int32_t(zeros.size())) == 0 &&
                    stream->GetSize() == fRequest.fRawOffset;
    if (!ok)
        DebugLog("CX12Transfer: %s cannot take additions before its raw data", fFinal.GetPath().c_str());
    return ok;
}

const CFileSpec* CX12Transfer::GetFileAwaitingRawData() const
{
    return fPending && fAwaitingRawData && !fWriterBusy ? &fTemporary : nullptr;
}

void CX12Transfer::StartRawDataWrite(CRawImageFile* target, CRawImageFile* tag)
{
    if (!fWriter || fWriterBusy || !fPending || !target || fRequest.fOwner != reinterpret_cast<uint64_t>(target))
        return;
    if (fAwaitingRawData && gStreamFactory) {
        // What was added since the save ends the file now: the raw data follows it, on a word.
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(fTemporary.GetPath().c_str(), true)));
        const uint64_t end = stream ? (uint64_t(stream->GetSize()) + 3) & ~uint64_t(3) : 0;
        if (end > fRequest.fRawOffset && end <= UINT32_MAX)
            fRequest.fRawOffset = uint32_t(end);
    }
    fAwaitingRawData = false;
    CThreadMessage request(kMessageRun);
    request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&fRequest)));
    request.SetPointer(reinterpret_cast<uint64_t>(tag));
    fWriter->PostToThread(request);
    fWriterBusy = true;
}

// ---- Small services ----

int32_t CX12Transfer::CheckHeader(CRawImageFile* document)
{
    return document && document->IsHeaderComplete() ? 0 : -1;
}

uint32_t CX12Transfer::GetMilliseconds()
{
    if (fProxy)
        return fProxy->ClockMilliseconds();
    if (fCamera)
        return fCamera->GetMilliseconds();
    return 0;
}

void CX12Transfer::SetDestination(const CFileSpec& destination, uint64_t value)
{
    fDestination = destination;
    fDestinationValue = value;
}

int32_t DefaultFilmCurve(int16_t backModel, const char* software)
{
    if (!software)
        return 0;
    if (backModel >= 50 && backModel <= 53)
        return 2;
    const auto readNumber = [](const char* text) {
        int64_t value = 0;
        for (; *text >= '0' && *text <= '9'; ++text)
            value = std::min<int64_t>(value * 10 + (*text - '0'), INT32_MAX);
        return value;
    };
    if (backModel >= 15 && backModel <= 49) {
        while (*software >= 'A' && *software <= 'Z')
            ++software;
        const int64_t number = readNumber(software);
        return number == 0 || number > 165 ? 2 : 0;
    }
    while (*software && !(*software >= '0' && *software <= '9'))
        ++software;
    if (!*software)
        return 0;
    return (readNumber(software) & 0xE0) == 0xE0 ? 2 : 0;
}
