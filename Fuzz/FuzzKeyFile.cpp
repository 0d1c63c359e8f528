// Key files and keyed records over any bytes, as the debug keys and the stored records are read:
// the property-list key coder over a stream, then every key read as each kind a caller asks for.
#include "FuzzSupport.h"
#include "UKeyCoderMac.h"
#include "UStream.h"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    std::vector<uint8_t> bytes = CopyOf(data, size);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    try {
        CKeyCoderMac coder(stream, uint32_t(bytes.size()));
        for (const std::string& key : coder.GetKeys()) {
            const char* name = key.c_str();
            coder.GetDouble(name);
            coder.GetInt(name);
            coder.GetBool(name);
            coder.GetString(name);
            coder.GetUnicodeString(name);
            double values[8];
            uint64_t count = 8;
            coder.GetDoubleArray(name, values, count);
            if (std::unique_ptr<CKeyCoder> nested = coder.GetCoder(name))
                nested->GetKeys();
        }
    } catch (const std::exception&) {
        // An undecodable stream is refused by an exception, as the callers expect.
    }
    if (bytes != std::vector<uint8_t>(data, data + size)) {
        std::fprintf(stderr, "reading changed the bytes it read\n");
        std::abort();
    }
    return 0;
}
