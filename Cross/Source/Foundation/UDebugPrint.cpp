#include "UDebugPrint.h"

#include <atomic>
#include <cstdio>

namespace {
// Any thread may print while another installs a function.
std::atomic<tDebugPrintFunction> gPrintFunction{&PrintLine};
}   // namespace

void PrintLine(const char* text)
{
    if (!text)
        return;
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

void SetDebugPrintHook(tDebugPrintFunction function)
{
    gPrintFunction.store(function ? function : &PrintLine);
}

void DebugPrint(const char* text)
{
    if (text)
        gPrintFunction.load()(text);
}
