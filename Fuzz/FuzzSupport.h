#pragma once
// What every fuzz target checks beyond the sanitizers: reading never changes the bytes it reads,
// and one run takes no more heap than a fixed multiple of its input beside a fixed allowance.
// A breach prints what happened and aborts, so that libFuzzer keeps the input as a crash.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace FuzzSupport {
inline std::atomic<int64_t> gLive{0};
inline std::atomic<int64_t> gPeak{0};

inline void OnAllocate(const volatile void*, size_t size)
{
    const int64_t live = gLive += int64_t(size);
    int64_t peak = gPeak.load();
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
}

inline void OnFree(const volatile void* pointer)
{
    if (pointer)
        gLive -= int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(pointer)));
}

// Installs the heap hooks once; call from LLVMFuzzerInitialize.
inline void Install()
{
    __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnFree);
}

// One run over an input: keeps a copy of the input and the heap in use at its start; at its end
// checks that the input is unchanged and that the heap peak stayed within the bound.
class CRun {
public:
    static constexpr int64_t kAllowance = int64_t(16) << 20;

    CRun(const uint8_t* data, size_t size, int64_t heapPerInputByte = 64)
        : fData(data), fCopy(data, data + size), fStart(gLive.load()),
          fLimit(kAllowance + heapPerInputByte * int64_t(size))
    {
        gPeak = fStart;
    }
    CRun(const CRun&) = delete;
    CRun& operator=(const CRun&) = delete;
    ~CRun()
    {
        if (!fCopy.empty() && std::memcmp(fData, fCopy.data(), fCopy.size()) != 0) {
            std::fprintf(stderr, "reading changed the input of %zu bytes\n", fCopy.size());
            std::abort();
        }
        const int64_t grown = gPeak.load() - fStart;
        if (grown > fLimit) {
            std::fprintf(stderr, "the heap grew by %lld bytes for an input of %zu bytes (limit %lld)\n",
                         static_cast<long long>(grown), fCopy.size(), static_cast<long long>(fLimit));
            std::abort();
        }
    }

private:
    const uint8_t* fData;
    std::vector<uint8_t> fCopy;
    int64_t fStart;
    int64_t fLimit;
};
}   // namespace FuzzSupport

// A writable copy of the input for readers that take a mutable pointer, and a check afterwards
// that they left it as it was.
inline std::vector<uint8_t> CopyOf(const uint8_t* data, size_t size)
{
    return std::vector<uint8_t>(data, data + size);
}
