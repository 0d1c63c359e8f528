// The command trace of the protocol object: a ring of 512 words, flushed to the file "CameraHW"
// in the support folder before it wraps and whenever a text is dumped with it. The file is
// opened for appending for every write; a file that cannot be opened loses the lines and
// nothing else.
#include "UCameraHW.h"

#include "UFileReference.h"

#include <cstdio>
#include <string>

namespace {

std::FILE* OpenTraceFile()
{
    const std::string folder = gSupportFolderSpec.GetPath();
    if (folder.empty())
        return nullptr;
    return std::fopen((folder + "/CameraHW").c_str(), "a+");
}

void AppendText(const char* text)
{
    if (std::FILE* file = OpenTraceFile()) {
        std::fprintf(file, "%s\r", text);
        std::fclose(file);
    }
}

uint32_t Entry(uint8_t op, uint8_t a, uint8_t b, uint8_t c)
{
    return uint32_t(op) << 24 | uint32_t(a) << 16 | uint32_t(b) << 8 | c;
}

}  // namespace

void CCameraHW::SetTracing(bool on)
{
    if (on) {
        if (!fTrace)
            fTrace = new uint32_t[kTraceEntries]();
        fTraceCount = 0;
        fTraceDumped = 0;
        AppendText("Start");
        return;
    }
    if (!fTrace)
        return;
    DumpTrace(nullptr);
    AppendText("Stop");
    delete[] fTrace;
    fTrace = nullptr;
}

void CCameraHW::DumpTrace(const char* text)
{
    if (!fTrace)
        return;
    std::FILE* file = fTraceDumped != fTraceCount || text ? OpenTraceFile() : nullptr;
    for (; fTraceDumped != fTraceCount; ++fTraceDumped)
        if (file)
            std::fprintf(file, "0x%08x\r", fTrace[fTraceDumped % kTraceEntries]);
    if (file && text)
        std::fprintf(file, "%s\r", text);
    if (file)
        std::fclose(file);
}

void CCameraHW::TraceCommandBytes(uint8_t op, uint8_t a, uint8_t b, uint8_t c)
{
    if (!fTrace)
        return;
    if (fTraceCount != 0 && fTraceCount % kTraceEntries == 0)
        DumpTrace(nullptr);
    fTrace[fTraceCount % kTraceEntries] = Entry(op, a, b, c);
    ++fTraceCount;
}

void CCameraHW::TraceCommand(uint8_t op, int32_t byteCount, const uint8_t* bytes)
{
    uint8_t args[3] = {0, 0, 0};
    for (int32_t i = 0; i < byteCount && i < 3 && bytes; ++i)
        args[i] = bytes[i];
    TraceCommandBytes(op, args[0], args[1], args[2]);
}

void CCameraHW::TraceStatus(uint16_t status)
{
    if (!fTrace)
        return;
    TraceCommandBytes(0xFF, 0, uint8_t(status >> 8), uint8_t(status));
    if (fTraceCount % kTraceEntries == 0)
        DumpTrace(nullptr);
}

void CCameraHW::TraceUpdate(uint8_t op, uint8_t a, uint8_t b, uint8_t c)
{
    if (!fTrace || fTraceCount == 0)
        return;
    uint32_t& newest = fTrace[(fTraceCount - 1) % kTraceEntries];
    if (newest >> 24 == op)
        newest = Entry(op, a, b, c);
}
