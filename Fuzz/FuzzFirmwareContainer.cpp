// A back's firmware image container over any bytes: every query of the directory, and the payload
// of entry 85 read as the forced upload reads it once its position and size lie inside the block.
// Nothing outside the block is touched.
#include "FuzzSupport.h"
#include "UFirmwareImageContainer.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    // A copy of exactly the input's size, so that the sanitizer sees a read one byte past it.
    const std::vector<uint8_t> block(data, data + size);
    CFirmwareImageContainer container(block.data(), block.size());
    const uint32_t count = container.GetEntryCount();
    if (count > CFirmwareImageContainer::kMaxEntries)
        std::abort();
    // The bytes read are summed into a sink the compiler must keep.
    uint64_t sum = 0;
    for (uint32_t n = 0; n <= count; ++n)
        sum += uint8_t(container.GetEntry(n).fName[31]);
    sFirmwareImageEntry entry;
    uint64_t position = 0;
    if (container.FindEntry(85, &entry, &position) && position <= block.size() &&
        entry.fSize <= block.size() - position && entry.fSize > 0)
        sum += block[position + entry.fSize - 1];
    static volatile uint64_t sink;
    sink = sum;
    return 0;
}
