// Reading and writing a 200 MB file through each file stream, against plain pread and pwrite of
// the same request sizes on the same file. Each iteration runs both, in alternating order, so
// that the page cache and the disk treat them alike (two files would not do: the one whose
// pages the system has just written back costs more to write again); the counter "vs_plain" is the stream's
// time over the plain calls' time (1.00 = as fast, and it should stay below 1.10).
#include "UFileReference.h"
#include "UStreamMac.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr uint32_t kFileBytes = 200u * 1000 * 1000;

enum eKind { kFileBased, kMapped, kDescriptor };

// The benchmark's file, made once and removed when the program ends.
class CBenchFiles {
public:
    CBenchFiles()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zr-bench-XXXXXX";
        if (mkdtemp(pattern.data()))
            fFolder = pattern;
        const std::unique_ptr<uint8_t[]> block(new uint8_t[1 << 20]);
        for (uint32_t i = 0; i < (1u << 20); ++i)
            block[i] = uint8_t(i * 2654435761u >> 24);
        const int file = open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (uint32_t done = 0; file >= 0 && done < kFileBytes; done += 1 << 20)
            if (pwrite(file, block.get(), std::min<uint32_t>(1 << 20, kFileBytes - done), done) < 0)
                break;
        if (file >= 0)
            close(file);
    }
    ~CBenchFiles() { std::filesystem::remove_all(fFolder); }
    std::string Path() const { return fFolder + "/data"; }

private:
    std::string fFolder;
};

const CBenchFiles& Files()
{
    static const CBenchFiles files;
    return files;
}

std::unique_ptr<CStream> OpenStream(eKind kind, bool writing)
{
    const std::string path = Files().Path();
    if (kind == kMapped)
        return std::make_unique<CStreamMacMemoryMapped>(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly));
    const int32_t access = !writing                ? CFileSpec::kAccessReadOnly
                           : kind == kDescriptor ? CFileSpec::kAccessWriteDescriptor
                                                 : CFileSpec::kAccessReadWrite;
    if (kind == kDescriptor)
        return std::make_unique<CStreamUnixFileBased>(CFileSpec(path.c_str(), access));
    return std::make_unique<CStreamMacFileBased>(CFileSpec(path.c_str(), access));
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole file in requests of `request` bytes through the stream, then through the plain
// call. With `fresh`, each pass opens and closes its stream or descriptor, as a reader of one
// file does; otherwise both stay open, as a document that reads its file again and again.
void RunFile(benchmark::State& state, bool writing)
{
    const auto kind = eKind(state.range(0));
    const uint32_t request = state.range(1) > 0 ? uint32_t(state.range(1)) : kFileBytes;
    const bool fresh = state.range(2) != 0;
    const std::string plainPath = Files().Path();
    std::unique_ptr<CStream> stream = OpenStream(kind, writing);
    int plain = open(plainPath.c_str(), writing ? O_WRONLY : O_RDONLY);
    if (!stream->IsOpen() || plain < 0) {
        state.SkipWithError("cannot open the benchmark files");
        return;
    }
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[request]);
    std::fill_n(buffer.get(), request, uint8_t(0x5A));
    double streamSeconds = 0, plainSeconds = 0;
    bool streamFirst = true;
    // The first pass into a fresh buffer costs far more than any later one (the system maps its
    // pages then), so one untimed round of both comes first.
    for (int round = -1; round < 0 || state.KeepRunning(); ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == streamFirst) {
                if (fresh)
                    stream = OpenStream(kind, writing);
                stream->SetPosition(0);
                for (uint32_t done = 0; done < kFileBytes; done += request) {
                    const uint32_t n = std::min(request, kFileBytes - done);
                    if (writing)
                        stream->WriteBytes(buffer.get(), int32_t(n));
                    else
                        stream->ReadBytes(buffer.get(), int32_t(n));
                }
                if (fresh)
                    stream.reset();
                const double seconds = Seconds(start);
                if (round >= 0) {
                    streamSeconds += seconds;
                    state.SetIterationTime(seconds);
                }
            } else {
                if (fresh)
                    plain = open(plainPath.c_str(), writing ? O_WRONLY : O_RDONLY);
                for (uint32_t done = 0; done < kFileBytes; done += request) {
                    const uint32_t n = std::min(request, kFileBytes - done);
                    for (uint32_t part = 0; part < n;) {
                        const ssize_t moved = writing ? pwrite(plain, buffer.get() + part, n - part, done + part)
                                                      : pread(plain, buffer.get() + part, n - part, done + part);
                        if (moved <= 0)
                            break;
                        part += uint32_t(moved);
                    }
                }
                if (fresh) {
                    close(plain);
                    plain = -1;
                }
                if (round >= 0)
                    plainSeconds += Seconds(start);
            }
            benchmark::DoNotOptimize(buffer.get());
        }
        streamFirst = !streamFirst;
    }
    if (plain >= 0)
        close(plain);
    const double bytes = double(state.iterations()) * kFileBytes;
    state.counters["vs_plain"] = plainSeconds > 0 ? streamSeconds / plainSeconds : 0;
    state.counters["stream_GB/s"] = streamSeconds > 0 ? bytes / 1e9 / streamSeconds : 0;
    state.counters["plain_GB/s"] = plainSeconds > 0 ? bytes / 1e9 / plainSeconds : 0;
    state.SetLabel(std::string(kind == kFileBased ? "file stream" : kind == kMapped ? "mapped stream" : "descriptor stream") +
                   (fresh ? ", opened per pass" : ", kept open"));
}

void BM_ReadFile(benchmark::State& state)
{
    RunFile(state, false);
}

void BM_WriteFile(benchmark::State& state)
{
    RunFile(state, true);
}

// Request sizes: 4 KiB, 64 KiB, 1 MiB and the whole file in one request (0).
BENCHMARK(BM_ReadFile)
    ->ArgNames({"kind", "request", "fresh"})
    ->ArgsProduct({{kFileBased, kMapped, kDescriptor}, {4 << 10, 64 << 10, 1 << 20, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_WriteFile)
    ->ArgNames({"kind", "request", "fresh"})
    ->ArgsProduct({{kFileBased, kDescriptor}, {4 << 10, 64 << 10, 1 << 20, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
}   // namespace
