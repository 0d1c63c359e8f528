#pragma once
// The bytes the process holds from its allocator now: the sanitizer's own count in a build with
// the address sanitizer, else the C library's (every arena, mapped blocks included).
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZR_ALLOCATOR_IS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_ALLOCATOR_IS_ASAN 1
#endif
#endif
#ifdef ZR_ALLOCATOR_IS_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

inline size_t AllocatedBytes()
{
#ifdef ZR_ALLOCATOR_IS_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}
