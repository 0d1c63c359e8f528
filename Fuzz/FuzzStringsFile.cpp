// The reader of localised texts files over any bytes, into the table and the list of every
// entry, as the message catalogue and the folder names read them.
#include "FuzzSupport.h"
#include "ULocalizableStrings.h"
#include "UStream.h"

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
    CStreamDirectMemory stream(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
    tLocalizableTable table;
    tLocalizableEntries entries;
    ReadLocalizableStrings(stream, &table, &entries);
    if (table.size() > entries.size()) {
        std::fprintf(stderr, "%zu keys from %zu entries\n", table.size(), entries.size());
        std::abort();
    }
    for (const auto& [key, value] : entries)
        if (key.size() > size_t(kLocalizableStringCapacity) || value.size() > size_t(kLocalizableStringCapacity)) {
            std::fprintf(stderr, "a string beyond the capacity was kept\n");
            std::abort();
        }
    if (bytes != std::vector<uint8_t>(data, data + size)) {
        std::fprintf(stderr, "reading changed the bytes it read\n");
        std::abort();
    }
    return 0;
}
