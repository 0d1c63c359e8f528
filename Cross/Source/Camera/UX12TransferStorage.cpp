// The transfer's road from the camera's own storage: the raw headers of the storage's images,
// their capture bytes read block by block from the device (or taken over from a read-ahead the
// camera's capture fetcher ran on its own thread), and the device services the storage
// operations share (block reads, the largest block, the wait for a pending device command).
#include "UX12Transfer.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraProxy.h"
#include "UCaptureFetcher.h"
#include "UDebugManager.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "USystemHelpers.h"
#include "UTiffTags.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

namespace {

constexpr int32_t kSelectorRawHeader = 7;       // the head of an image file
constexpr int32_t kSelectorFirstBlock = 8;      // a capture's first block
constexpr int32_t kSelectorSelectedImage = 9;   // the image selected by its unique id
constexpr int32_t kSelectorNextBlock = 13;      // a capture's further blocks
constexpr uint32_t kRawHeaderBytes = 512000;
constexpr uint32_t kLargeRawHeaderBytes = 4194304;
constexpr int32_t kLargeHeaderDeviceType = 4;
constexpr int32_t kLargeHeaderBackType = 33;    // back types above it keep larger headers
constexpr uint32_t kSelectedImageGranularity = 2048;
constexpr int32_t kSelectNotSupported = -8;
constexpr int32_t kNoDevice = -2;
constexpr uint32_t kFetcherPollMs = 10;
constexpr size_t kNameBytes = 40;               // the name copied; its buffer holds one more

uint64_t RoundUp(uint64_t value, uint32_t granularity)
{
    return granularity > 1 ? (value + granularity - 1) / granularity * granularity : value;
}

}   // namespace

// ---- Device services ----

// The back reads a file by its place on the card, which its directory gives each entry; the
// storage's list of pictures leaves other files out, so its index is not that place.
uint32_t CX12Transfer::StoragePosition(int32_t index) const
{
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    CX12_ImageDirectory* directory = hw ? hw->GetImageDirectory() : nullptr;
    const int32_t position = directory ? directory->GetEntryInfo(index, false).fId : -1;
    return uint32_t(position >= 0 ? position : index);
}

int32_t CX12Transfer::ReadDataBlock(int32_t selector, void* buffer, uint32_t length, uint8_t flag, uint32_t index)
{
    if (fProxy)
        return fProxy->ReadDataBlock(selector, buffer, index, flag != 0, length);
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (!hw || length > uint32_t(INT32_MAX))
        return kNoDevice;
    return hw->ReadDataBlock(selector, buffer, int32_t(length), flag, index);
}

uint32_t CX12Transfer::GetMaxBlockSize()
{
    if (fProxy)
        return fProxy->GetMaxBlockSize();
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    return hw ? uint32_t(std::max(hw->MaxBlockSize(), 0)) : 0;
}

void CX12Transfer::WaitForPendingCommand()
{
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (!hw)
        return;
    const uint32_t first = GetMilliseconds();
    while (hw->PollAsyncCommand()) {
        if (GetMilliseconds() - first > kPendingCommandLimit) {
            DebugLog("CX12Transfer: the device still reports a pending command after %u ms; not waiting longer",
                     kPendingCommandLimit);
            return;
        }
        DelayMilliseconds(kPendingCommandPoll);
    }
}

// ---- Storage headers ----

bool CX12Transfer::CheckStorageImageName(CX12_ImageDirectory* directory, char* name, int32_t index)
{
    if (name)
        name[0] = 0;
    if (!directory || !name || index < 0)
        return false;
    if (!fProxy) {
        CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
        const sStorageRecord* storage = hw ? hw->GetStorageInfo() : nullptr;
        if (!storage || index >= storage->fFileCount)
            return false;
    }
    const sStorageEntryInfo info = directory->GetEntryInfo(index, true);
    if (info.fId < 0)
        return false;
    const size_t length = strnlen(info.fName, std::min(sizeof info.fName, kNameBytes));
    std::memcpy(name, info.fName, length);
    name[length] = 0;
    // The extension is the name's end from its last '.', exactly as the back writes it.
    const char* dot = std::strrchr(name, '.');
    return dot && (std::strcmp(dot, ".DNG") == 0 || std::strcmp(dot, ".KVW") == 0);
}

bool CX12Transfer::ReadStorageRawHeader(CX12_ImageDirectory* directory, CRawTiffHeader** header, char* name,
                                        int32_t index)
{
    if (header)
        *header = nullptr;
    if (!header || !CheckStorageImageName(directory, name, index))
        return false;
    // The directory's size of the file is what the capture's data are read up to: an entry
    // without one names no capture.
    const uint32_t fileSize = uint32_t(directory->GetEntryInfo(index, true).fSize);
    if (fileSize == 0) {
        DebugLog("CX12Transfer::ReadStorageRawHeader, %s has no size on the storage", name);
        return false;
    }
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    // Nor does an entry larger than the storage it is on.
    const sStorageRecord* storage = hw ? hw->GetStorageInfo() : nullptr;
    if (storage && storage->fCapacity > 0 && uint64_t(fileSize) > uint64_t(storage->fCapacity) * 512) {
        DebugLog("CX12Transfer::ReadStorageRawHeader, %s claims %u bytes, more than its storage holds", name,
                 fileSize);
        return false;
    }
    const bool large = (hw && hw->GetDeviceType() == kLargeHeaderDeviceType) ||
                       (fProxy && fProxy->GetBackType() > kLargeHeaderBackType);
    const uint32_t length = large ? kLargeRawHeaderBytes : kRawHeaderBytes;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length]);
    if (!buffer)
        return false;
    if (ReadDataBlock(kSelectorRawHeader, buffer.get(), length, 0, StoragePosition(index)) != 0) {
        DebugLog("CX12Transfer::ReadStorageRawHeader, the head of %s cannot be read", name);
        return false;
    }
    auto read = std::make_unique<CRawTiffHeader>();
    bool ok = false;
    try {
        CStreamDirectMemory stream(buffer.get(), length);
        ok = read->Read(stream, false) && read->ReadImageStrips(kIfd0, stream, 0, nullptr);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        DebugLog("CX12Transfer::ReadStorageRawHeader, the head of %s is not a readable header", name);
        return false;
    }
    read->SetFileSize(fileSize);
    *header = read.release();
    return true;
}

// ---- Import from the storage ----

int32_t CX12Transfer::ImportFromStorage(const CFileSpec& file, int32_t index, CProgress* progress, int32_t nextIndex)
{
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (!hw)
        return kTransferFailed;
    CRawImageFile target(CFileSpec(file), true, 0);
    CX12_ImageDirectory* directory = hw->GetImageDirectory();
    if (!directory)
        return kTransferFailed;
    char name[300] = {};
    char nextName[300] = {};
    CRawTiffHeader* header = nullptr;
    CRawTiffHeader* nextHeader = nullptr;
    if (!ReadStorageRawHeader(directory, &header, name, index)) {
        DebugLog("CX12Transfer::ImportFromStorage, no header of image %d", index);
        return kTransferFailed;
    }
    CRawImageFile source(header, name, index);
    // The next image is only read ahead: when its header cannot be read this one is still
    // imported, without a read-ahead.
    std::unique_ptr<CRawImageFile> next;
    if (nextIndex >= 0) {
        if (ReadStorageRawHeader(directory, &nextHeader, nextName, nextIndex))
            next = std::make_unique<CRawImageFile>(nextHeader, nextName, nextIndex);
        else
            DebugLog("CX12Transfer::ImportFromStorage, no header of image %d to read ahead", nextIndex);
    }
    const int32_t result = ConvertCapture(&target, &source, progress, next.get());
    if (result == 0)
        StartRawDataWrite(&target, &target);
    return result;
}

// ---- Loading from the storage ----

int32_t CX12Transfer::LoadStorageData(uint8_t* buffer, uint32_t size, CRawImageFile* source, CProgress* progress)
{
    const uint32_t blockLength = GetMaxBlockSize();
    if (blockLength == 0) {
        DebugLog("CX12Transfer::LoadCameraData, the device takes no block to read %s", source->GetPath().c_str());
        return kTransferFailed;
    }
    const uint32_t storageIndex = StoragePosition(source->GetCaptureIndex());
    int32_t laterSelector = kSelectorNextBlock;
    uint32_t laterIndex = storageIndex;
    uint32_t granularity = 1;
    if (CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr) {
        const uint64_t id = source->GetImageUniqueID();
        const int32_t selected = hw->SelectStorageImage(uint32_t(id), uint32_t(id >> 32));
        if (selected == 0) {
            laterSelector = kSelectorSelectedImage;
            laterIndex = 0;
            granularity = kSelectedImageGranularity;
        } else if (selected != kSelectNotSupported) {
            DebugLog("CX12Transfer::LoadCameraData, %s cannot be selected (%d)", source->GetPath().c_str(), selected);
            return kTransferFailed;
        }
    }
    const double start = progress ? progress->GetSubRangeStart() : 0;
    const double end = progress ? progress->GetSubRangeEnd() : 1;
    for (uint64_t position = 0; position < size;) {
        if (progress) {
            progress->SetFraction(start + double(position) * (end - start) / size);
            if (progress->IsCancelled())
                return kTransferCancelled;
        }
        uint64_t length = blockLength;
        // The last block is rounded up into the buffer's spare.
        if (position + length > size)
            length = RoundUp(size - position, granularity);
        const bool first = position == 0;
        const int32_t read = ReadDataBlock(first ? kSelectorFirstBlock : laterSelector, buffer + position,
                                           uint32_t(length), 0, first ? storageIndex : laterIndex);
        if (read != 0) {
            DebugLog("CX12Transfer::LoadCameraData, the device read of %llu bytes at %llu of %s failed (%d)",
                     (unsigned long long)length, (unsigned long long)position, source->GetPath().c_str(), read);
            return kTransferFailed;
        }
        position += length;
    }
    return 0;
}

// ---- Read-ahead ----

CCaptureFetcher* CX12Transfer::ReadAheadFetcher() const
{
    return fCamera ? fCamera->GetCaptureFetcher() : nullptr;
}

bool CX12Transfer::StartReadAhead(CRawImageFile* next)
{
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    CCaptureFetcher* fetcher = ReadAheadFetcher();
    if (!hw || !fetcher || fReadAhead || !next || !next->IsHeaderComplete() ||
        next->GetKind() != kRawDocumentCameraStorage)
        return false;
    const uint32_t size = next->GetFileSize();
    if (size == 0 || size > uint32_t(INT32_MAX))
        return false;
    auto* buffer = new (std::nothrow) uint8_t[size];
    if (!buffer)
        return false;
    auto* reader = new sHardwareReader(hw, buffer, int32_t(size), int32_t(StoragePosition(next->GetCaptureIndex())));
    if (!fetcher->StartFetch(reader)) {
        reader->FreeHardwareReader();
        delete reader;
        return false;
    }
    fReadAhead = reader;
    fReadAheadFetcher = fetcher;
    return true;
}

bool CX12Transfer::WaitForReadAhead(CProgress* progress, bool fractions)
{
    const double start = progress ? progress->GetSubRangeStart() : 0;
    const double end = progress ? progress->GetSubRangeEnd() : 1;
    while (fReadAheadFetcher && fReadAheadFetcher->IsFetchBusy()) {
        if (progress) {
            double fraction = start;
            if (fractions && fReadAhead->fTotal > 0) {
                const int32_t read = std::min(fReadAhead->fPosition.load(), fReadAhead->fTotal);
                fraction = start + double(read) * (end - start) / fReadAhead->fTotal;
            }
            progress->SetFraction(fraction);
            if (progress->IsCancelled())
                return false;
        }
        DelayMilliseconds(kFetcherPollMs);
        std::this_thread::yield();
    }
    return true;
}

void CX12Transfer::ReleaseReadAhead()
{
    if (!fReadAhead)
        return;
    // The fetcher reads into the buffer on its own thread until it reports the job finished.
    WaitForReadAhead(nullptr, false);
    fReadAhead->FreeHardwareReader();
    delete fReadAhead;
    fReadAhead = nullptr;
    fReadAheadFetcher = nullptr;
}

int32_t CX12Transfer::TakeReadAhead(uint8_t*& bytes, uint32_t& count, CRawImageFile* source, CProgress* progress)
{
    if (!fReadAhead)
        return 0;
    const bool same = source->GetKind() == kRawDocumentCameraStorage &&
                      fReadAhead->fParameter == int32_t(StoragePosition(source->GetCaptureIndex()));
    if (!same) {
        // Another image: waited for and dropped.
        if (!WaitForReadAhead(progress, false))
            return kTransferCancelled;
        ReleaseReadAhead();
        return 0;
    }
    // A cancel leaves the reader pending: it is released once the fetcher is done with it.
    if (!WaitForReadAhead(progress, true))
        return kTransferCancelled;
    // A read-ahead whose device read failed, or that holds less than the capture, is dropped
    // and the capture read again.
    const uint32_t size = uint32_t(fReadAhead->fTotal);
    if (fReadAhead->fFailed || fReadAhead->fPosition.load() < fReadAhead->fTotal || size != source->GetFileSize()) {
        DebugLog("CX12Transfer::LoadCameraData, the read-ahead of %s did not complete; it is read again",
                 source->GetPath().c_str());
        ReleaseReadAhead();
        return 0;
    }
    bytes = fReadAhead->fBuffer;
    count = size;
    fReadAhead->fBuffer = nullptr;
    ReleaseReadAhead();
    return 1;
}
