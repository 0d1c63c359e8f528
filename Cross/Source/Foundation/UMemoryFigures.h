#pragma once
// How much memory the system can still give without swapping, for the download of tethered
// captures: whether a capture is kept in memory or spilled to a temporary file, and whether the
// fetcher may pull in another capture. The figure is the kernel's MemAvailable in pages of 4096
// bytes. Tests install a figure of their own; the process-wide GetAvailableMemory of
// USystemHelpers.h is a separate answer and stays as it is.
#include <cstdint>

constexpr int64_t kMemoryPageSize = 4096;

// The pages available now: the installed figure when a test set one, else MemAvailable of
// /proc/meminfo; when that cannot be read, a figure so large that nothing is ever held back.
int64_t GetAvailableMemoryPages();
// The same in bytes.
double GetAvailableMemoryBytes();

// Installs a fixed figure in pages (a negative one removes it again). Any thread may read the
// figure while another installs one.
void SetAvailableMemoryPages(int64_t pages);

// Installs a figure for its lifetime and removes it afterwards.
class CAvailableMemoryOverride {
public:
    explicit CAvailableMemoryOverride(int64_t pages) { SetAvailableMemoryPages(pages); }
    CAvailableMemoryOverride(const CAvailableMemoryOverride&) = delete;
    CAvailableMemoryOverride& operator=(const CAvailableMemoryOverride&) = delete;
    ~CAvailableMemoryOverride() { SetAvailableMemoryPages(-1); }
    void Set(int64_t pages) { SetAvailableMemoryPages(pages); }
};
