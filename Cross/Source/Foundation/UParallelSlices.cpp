/*
 * Divides a range of items into nearly equal slices and runs them on short-lived threads and the
 * calling one. The debug keys decide first how many threads there may be, then the item count
 * decides how many are worth starting. The zero fill is a user of the same splitter, with bytes as
 * its items.
 */
#include "UParallelSlices.h"

#include "UDebugManager.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

void RunInSlices(size_t count, size_t least, const std::function<void(size_t from, size_t to)>& work)
{
    if (count == 0)
        return;
    const size_t processors = size_t(std::max(AllowedThreads(GetUsableProcessorCount()), 1));
    // Rounding down keeps each slice at least `least` long: 10 items with least 4 give 2 slices of
    // 5.
    const size_t slices = std::clamp<size_t>(count / std::max<size_t>(least, 1), 1, processors);
    // One slice's end is the next one's start by the same formula, so rounding leaves no gap: 10
    // items in 3 slices give 0-3, 3-6 and 6-10.
    const auto slice = [&](size_t i) { work(count * i / slices, count * (i + 1) / slices); };
    if (slices == 1) {
        slice(0);
        return;
    }
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(slices - 1);
        for (size_t i = 1; i < slices; ++i)
            helpers.emplace_back(slice, i);
    } catch (const std::exception&) {
        // No memory or no thread for a helper: its slice and the rest run here.
    }
    slice(0);
    // Helper n runs slice n + 1, so this is the first slice that got no thread.
    for (size_t i = helpers.size() + 1; i < slices; ++i)
        slice(i);
    // The helpers refer to locals of this call, so it must not return before they end.
    for (std::thread& helper : helpers)
        helper.join();
}

void ZeroFillInSlices(void* buffer, size_t bytes)
{
    auto* base = static_cast<uint8_t*>(buffer);
    RunInSlices(bytes, size_t(2) << 20, [base](size_t from, size_t to) { std::memset(base + from, 0, to - from); });
}

int32_t AllowedThreads(int32_t processors)
{
    if (IsDebugKeySet("NoSmp"))
        return 1;
    if (IsDebugKeySet("Smp"))
        return std::max(1, int32_t(GetDebugKeyValue("Smp")));
    return processors;
}
