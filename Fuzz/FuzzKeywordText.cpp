// The keyword text parser over any bytes: it ends in one of its results, and every keyword it
// keeps is a non-empty text of at most 50 bytes without a separator or a blank at its ends.
#include "FuzzSupport.h"
#include "UKeywordExporter.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > CKeywordExporter::kMaxTextBytes)
        return 0;   // the import refuses larger texts before parsing
    const FuzzSupport::CRun run(data, size);
    CKeywordExporter exporter;
    const int32_t result = exporter.ParseKeywordText(reinterpret_cast<const char*>(data), uint32_t(size));
    if (result != 0 && result != kKeywordTextEmpty && result != kKeywordTextTooManyTokens &&
        result != kKeywordTextNotUtf8 && result != kKeywordTooLong) {
        std::fprintf(stderr, "result 0x%08X is none of the parser's\n", unsigned(result));
        std::abort();
    }
    std::string name;
    size_t keywords = 0;
    for (const tKeywordSet* set = exporter.GetNextGroup(name, true); set; set = exporter.GetNextGroup(name, false))
        for (const std::string& keyword : *set) {
            ++keywords;
            if (keyword.empty() || keyword.size() > CKeywordExporter::kMaxKeywordBytes ||
                keyword.find_first_of("\t,;\r\n") != std::string::npos || keyword.front() == ' ' ||
                keyword.back() == ' ') {
                std::fprintf(stderr, "a keyword of %zu bytes that no text yields\n", keyword.size());
                std::abort();
            }
        }
    if (keywords > CKeywordExporter::kMaxTokens + 1) {
        std::fprintf(stderr, "%zu keywords kept\n", keywords);
        std::abort();
    }
    return 0;
}
