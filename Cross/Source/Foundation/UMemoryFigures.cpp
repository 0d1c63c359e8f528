/*
 * Answers with the figure held in gInstalledPages or, while that is negative, with one read afresh
 * from /proc/meminfo on every call.
 */
#include "UMemoryFigures.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<int64_t> gInstalledPages{-1};

// Nothing is held back when the kernel does not say: 2^40 pages.
constexpr int64_t kUnknownPages = int64_t(1) << 40;

int64_t ReadMemAvailablePages()
{
    std::FILE* file = std::fopen("/proc/meminfo", "re");
    if (!file)
        return kUnknownPages;
    char line[256];
    // Stays in force when no line of the file matches.
    int64_t pages = kUnknownPages;
    while (std::fgets(line, sizeof line, file)) {
        unsigned long long kilobytes = 0;
        if (std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &kilobytes) == 1) {
            // The kernel states kilobytes, so 8192 becomes 8192 * 1024 / 4096 = 2048 pages.
            pages = int64_t(kilobytes * 1024 / uint64_t(kMemoryPageSize));
            break;
        }
    }
    std::fclose(file);
    return pages;
}
}   // namespace

int64_t GetAvailableMemoryPages()
{
    const int64_t installed = gInstalledPages.load(std::memory_order_acquire);
    // Zero counts as an installed figure, so no memory at all can be simulated.
    return installed >= 0 ? installed : ReadMemAvailablePages();
}

double GetAvailableMemoryBytes()
{
    return double(GetAvailableMemoryPages()) * double(kMemoryPageSize);
}

void SetAvailableMemoryPages(int64_t pages)
{
    gInstalledPages.store(pages < 0 ? -1 : pages, std::memory_order_release);
}
