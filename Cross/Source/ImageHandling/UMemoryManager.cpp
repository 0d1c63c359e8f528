#include "UMemoryManager.h"

#include "UDebugManager.h"
#include "UMutex.h"
#include "UResultCodes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {
std::atomic<CMemoryManager*> gMemoryManager{nullptr};
// Guards the making of the manager by the first threads that ask for it at once.
std::mutex gMakeMutex;

unsigned long long Hex(const void* address)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address));
}
}   // namespace

CMemoryManager* CMemoryManager::GetManager()
{
    CMemoryManager* manager = gMemoryManager.load(std::memory_order_acquire);
    if (manager)
        return manager;
    std::lock_guard<std::mutex> lock(gMakeMutex);
    manager = gMemoryManager.load(std::memory_order_relaxed);
    if (!manager) {
        manager = new CMemoryManager;
        gMemoryManager.store(manager, std::memory_order_release);
    }
    return manager;
}

CMemoryManager::CMemoryManager() : fMutex(NewMutex()) {}

CMemoryManager::~CMemoryManager()
{
    std::free(fHeap);
    delete fMutex;
}

void* CMemoryManager::AllocateBytes(size_t length)
{
    if (length > kLargeBuffer) {
        CMutexProtector protector(fMutex);
        const size_t size = (length + kChunkStep - 1) / kChunkStep * kChunkStep;
        // First fit: past every chunk that starts before the candidate's end.
        uint64_t offset = 0;
        for (const auto& [start, chunkSize] : fChunks) {
            const uint64_t at = uint64_t(start - fHeap);
            if (at >= offset + size)
                break;
            offset = at + chunkSize;
        }
        if (fHeap && offset + size <= fHeapSize) {
            uint8_t* chunk = fHeap + offset;
            fChunks[chunk] = size;
            return chunk;
        }
        DebugLog("CMemoryManager::AllocateBytes(%ld) heap full, try normal allocation", long(length));
        dump("AllocateBytes");
    }
    void* buffer = std::malloc(length);
    if (!buffer)
        DebugLog("CMemoryManager::AllocateBytes(%ld) buffer = NULL", long(length));
    return buffer;
}

void CMemoryManager::FreeBytes(void** buffer)
{
    if (!buffer || !*buffer)
        return;
    {
        CMutexProtector protector(fMutex);
        const auto chunk = fChunks.find(static_cast<uint8_t*>(*buffer));
        if (chunk != fChunks.end())
            fChunks.erase(chunk);
        else
            std::free(*buffer);
    }
    *buffer = nullptr;
}

// The largest span between neighbouring chunk starts, the heap's start and end counting as
// starts: the most a single new chunk could find there.
void CMemoryManager::dump(const char* label)
{
    if (!gDebugManager)
        return;
    CMutexProtector protector(fMutex);
    DebugLog("CMemoryManager:: (%s) dump buffer start 0x%llx, total size: 0x%llx", label ? label : "", Hex(fHeap),
             static_cast<unsigned long long>(fHeapSize));
    uint64_t used = 0, largest = 0;
    const uint8_t* previous = fHeap;
    for (const auto& [start, size] : fChunks) {
        DebugLog("CMemoryManager::dump 0x%llx, size: 0x%llx", Hex(start), static_cast<unsigned long long>(size));
        used += size;
        largest = std::max<uint64_t>(largest, uint64_t(start - previous));
        previous = start;
    }
    if (fHeap)
        largest = std::max<uint64_t>(largest, fHeapSize - uint64_t(previous - fHeap));
    DebugLog("CMemoryManager:: max 0x%llx, used 0x%llx, largest chunk 0x%llx", static_cast<unsigned long long>(fHeapSize),
             static_cast<unsigned long long>(used), static_cast<unsigned long long>(largest));
}

size_t CMemoryManager::GetChunkCount()
{
    CMutexProtector protector(fMutex);
    return fChunks.size();
}

int32_t SetHeapSize(uint64_t bytes)
{
    if (bytes == 0) {
        CMemoryManager* manager = gMemoryManager.exchange(nullptr);
        if (manager && !manager->fChunks.empty())
            manager->dump("SetHeapSize(0)");
        delete manager;
        return kNoErr;
    }
    CMemoryManager* manager = CMemoryManager::GetManager();
    if (!manager->fChunks.empty())
        manager->dump("SetHeapSize");
    std::free(manager->fHeap);
    manager->fHeap = nullptr;
    manager->fHeapSize = 0;
    manager->fChunks.clear();
    manager->fHeap = bytes <= SIZE_MAX ? static_cast<uint8_t*>(std::malloc(size_t(bytes))) : nullptr;
    if (!manager->fHeap)
        return kErrCaptureOutOfMemory;
    manager->fHeapSize = bytes;
    return kNoErr;
}
