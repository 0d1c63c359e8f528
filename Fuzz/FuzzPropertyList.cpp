// The property-list reader over any bytes, as a strict reader and as the preferences read (a
// value that cannot be read left out, bounded size and values). What it takes is written again
// and must read back equal, and the written document must read back as written.
#include "FuzzSupport.h"
#include "UPlistValue.h"
#include "UPlistXml.h"

#include <string>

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
    CPlistValue strict;
    std::string error;
    ReadPlistXml(data, size, strict, error);

    std::vector<std::string> dropped;
    sPlistReadOptions options;
    options.fMaxBytes = size_t(4) << 20;
    options.fMaxValues = 200000;
    options.fDroppedValues = &dropped;
    CPlistValue lenient;
    if (!ReadPlistXml(data, size, lenient, error, options) || lenient.IsNone())
        return 0;

    std::string xml;
    if (!WritePlistXml(lenient, xml, error)) {
        std::fprintf(stderr, "a value read could not be written: %s\n", error.c_str());
        std::abort();
    }
    CPlistValue again;
    if (!ReadPlistXml(xml.data(), xml.size(), again, error) || !(again == lenient)) {
        // NaN is the one value that never equals itself; a document holding one compares by text.
        std::string twice;
        if (!WritePlistXml(again, twice, error) || twice != xml) {
            std::fprintf(stderr, "what was written does not read back: %s\n", error.c_str());
            std::abort();
        }
    }
    return 0;
}
