// The directory reader over any bytes: strict and lenient reads, every query over every
// directory, the report, and (for the first byte's choice) an update written back with WriteAll
// and Compact on a disk a few times the file's size.
#include "FuzzSupport.h"
#include "TiffExercise.h"
#include "UImageFileDirectory.h"

#include <random>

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
    std::vector<uint8_t> bytes = CopyOf(data, size);
    for (bool lenient : {false, true}) {
        CStreamDirectMemory stream(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
        CImageFileDirectory tree(&stream, true, lenient);
        Exercise(tree, lenient);
    }
    if (bytes != std::vector<uint8_t>(data, data + size)) {
        std::fprintf(stderr, "reading changed the bytes it read\n");
        std::abort();
    }
    std::mt19937 random(size > 0 ? data[0] : 0);
    Rewrite(bytes, size > 1 && (data[1] & 1) != 0, random);
    return 0;
}
