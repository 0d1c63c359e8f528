#pragma once
// An array of plain values that starts zeroed without touching its pages: the C library takes a
// large block straight from the kernel, whose fresh pages read as zero, and writes no zero into
// it, so a buffer made at launch and used later (or never) costs nothing until then. Null when
// the memory is refused.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

struct sFreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

template <typename T>
using ZeroedArray = std::unique_ptr<T[], sFreeDeleter>;

template <typename T>
ZeroedArray<T> NewZeroedArray(size_t count)
{
    static_assert(std::is_trivial_v<T>, "a zeroed array holds plain values");
    return ZeroedArray<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}
