// The dark correction of a whole CMOS frame (8374 x 6304): the frame measurement and the
// correction of every row, in map mode and in profile mode, against memcpy of the frame. Each
// run reports its time as a multiple of the copy's ("x memcpy"); the goal is at most 8.
#include "UCmosDark.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kWidth = 8374, kHeight = 6304;

const std::vector<uint16_t>& Source()
{
    static const std::vector<uint16_t> frame = [] {
        std::vector<uint16_t> f(size_t(kWidth) * kHeight);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < f.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            f[i] = uint16_t(1000 + (state & 0x3F) + (i % kWidth) / 4);
        }
        return f;
    }();
    return frame;
}

sCmosDark MakeRecord(bool profileMode)
{
    sCmosDark record;
    ResetCmosDark(record, profileMode);
    record.fWidth = kWidth;
    record.fRows = kHeight;
    const size_t pixels = size_t(kWidth) * kHeight;
    record.fGainMap.assign(pixels, 0x8100);
    if (!profileMode) {
        record.fOffsetMap.assign(pixels, 0);
        record.fDarkCurrentMap.assign(pixels, 0);
        for (size_t i = 0; i < pixels; ++i) {
            record.fOffsetMap[i] = int8_t(i % 23) - 11;
            record.fDarkCurrentMap[i] = int8_t(i % 13);
        }
        record.fBlockTable.assign(size_t(kCmosBlockTableWidth) * kCmosBlockTableRows, 3);
        record.fReferenceLevel = 400;
        record.fGain14 = 16384;
        record.fGain16 = 65536;
        record.fDarkCurrentScale = 6553;
    }
    return record;
}

// Seconds for one copy of the frame, the best of a few.
double CopySeconds()
{
    static const double seconds = [] {
        std::vector<uint16_t> out(Source().size());
        double best = 1e9;
        for (int32_t i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::memcpy(out.data(), Source().data(), out.size() * sizeof(uint16_t));
            benchmark::DoNotOptimize(out.data());
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    }();
    return seconds;
}

void BM_CmosDarkMemcpy(benchmark::State& state)
{
    std::vector<uint16_t> out(Source().size());
    for (auto _ : state) {
        std::memcpy(out.data(), Source().data(), out.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size() * sizeof(uint16_t)));
}
BENCHMARK(BM_CmosDarkMemcpy)->Unit(benchmark::kMillisecond);

// Argument 0 map mode, 1 profile mode.
void BM_CmosDarkFrame(benchmark::State& state)
{
    const bool profileMode = state.range(0) == 1;
    sCmosDark record = MakeRecord(profileMode);
    std::vector<uint16_t> frame(Source().size());
    // The measurement writes its diagnostics to the standard error stream: keep them out of
    // the report.
    const int savedError = dup(2);
    const int devNull = open("/dev/null", O_WRONLY);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), Source().data(), frame.size() * sizeof(uint16_t));
        dup2(devNull, 2);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        CMosDark(frame.data(), kWidth, kHeight, record);
        for (int32_t r = 0; r < kHeight; ++r) {
            uint16_t* row = frame.data() + size_t(r) * kWidth;
            CMosDarkRow(row, row, kWidth, 256, record, r);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::fflush(stderr);
        dup2(savedError, 2);
        state.ResumeTiming();
    }
    close(devNull);
    close(savedError);
    const double ratio = total / double(state.iterations()) / CopySeconds();
    state.counters["x memcpy"] = ratio;
    std::printf("CMOS dark correction, %s mode: %.2f x memcpy (goal: at most 8)\n", profileMode ? "profile" : "map",
                ratio);
}
BENCHMARK(BM_CmosDarkFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
