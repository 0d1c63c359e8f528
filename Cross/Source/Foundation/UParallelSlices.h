#pragma once
// Plain memory work on large buffers split among the processors: the first touch of each page
// of a fresh buffer costs more than the copy or fill itself, and those page faults are taken in
// parallel only when several threads touch the pages.
// The debug keys "NoSmp" and "Smp" bound the threads of every parallel step alike.
#include <cstddef>
#include <cstdint>
#include <functional>

// Calls work(from, to) for consecutive slices that cover [0, count) once each, at most one
// slice per processor and each at least `least` items long (one slice when count < 2 * least).
// The calling thread takes one slice; a slice whose helper thread cannot be started (no thread,
// no memory) runs on the calling thread too, so the call itself throws nothing. Returns when
// every slice is done. `work` must not throw.
void RunInSlices(size_t count, size_t least, const std::function<void(size_t from, size_t to)>& work);

// memset(buffer, 0, bytes) in slices of at least 2 MB.
void ZeroFillInSlices(void* buffer, size_t bytes);

// memset(buffer, 0, bytes) for memory from the C library's or C++'s allocator that may never be
// touched: the whole pages inside are handed back to the kernel, which maps zero pages at their
// first touch (nothing happens to pages that were never touched), and only the partial pages at
// either end are written. A large spare region costs no page faults and no clearing until used.
void ZeroWithoutTouching(void* buffer, size_t bytes);

// The threads a parallel step may use out of `processors`: one with the debug key "NoSmp", the
// value of "Smp" (at least one) when that key is set, else `processors`.
int32_t AllowedThreads(int32_t processors);
