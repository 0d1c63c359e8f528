// The merge of one exposure of a 50-megapixel sensor (8000 x 6250) into a four-shot buffer on one
// thread, beside memcpy of the exposure's bytes and of the buffer in the same run (the
// memory-bandwidth anchor), with the speed-up of bands on threads; and the two six-shot passes
// over a doubled 50-megapixel buffer beside a copy of that buffer. Goals: the merge at most 3
// times the copies of the bytes it touches, the passes at most 6 times the copy of the buffer.
#include "UMultiShot.h"
#include "URawImageBuffer.h"
#include "USystemHelpers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {
constexpr int32_t kWidth = 8000, kHeight = 6250;

class CBenchRawBuffer : public CRawImageBuffer {
public:
    CBenchRawBuffer() : CRawImageBuffer(kWidth, kHeight), fPlane(size_t(kWidth) * kHeight)
    {
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (uint16_t& v : fPlane) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = uint16_t(1000 + (state & 0x3FFF));
        }
        SetRawPlane(fPlane.data());
        SetBorders(0, 0, 0, 0);
    }
    std::vector<uint16_t> fPlane;
};

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time: on a shared machine the one-thread figures and their
// anchors do not count the time others hold the core.
double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_MergeShotAgainstMemcpy(benchmark::State& state)
{
    CBenchRawBuffer raw;
    std::vector<uint16_t> buffer(size_t(kWidth) * kHeight * 3, 2000), copy(buffer.size());
    std::vector<uint16_t> exposureCopy(raw.fPlane.size());
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetBuffer(buffer.data(), kWidth * 3, kWidth, kHeight, false);
    context.fBadColumnBits.assign(size_t(kWidth / 32 + 1), 0);
    context.fShotIndex = 3;                         // a shot whose greens meet held greens
    const int32_t threads = GetUsableProcessorCount();
    double merge = 0, bands = 0, exposureBytes = 0, bufferBytes = 0;
    for (auto _ : state) {
        double started = ThreadSeconds();
        context.MergeShot(&raw, nullptr, nullptr, 0, 1);
        benchmark::ClobberMemory();
        merge += ThreadSeconds() - started;
        started = ThreadSeconds();
        std::memcpy(exposureCopy.data(), raw.fPlane.data(), raw.fPlane.size() * 2);
        benchmark::DoNotOptimize(exposureCopy.data());
        benchmark::ClobberMemory();
        exposureBytes += ThreadSeconds() - started;
        started = ThreadSeconds();
        std::memcpy(copy.data(), buffer.data(), buffer.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        bufferBytes += ThreadSeconds() - started;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int32_t part = 0; part < threads; ++part)
            workers.emplace_back([&context, &raw, part, threads] { context.MergeShot(&raw, nullptr, nullptr, part, threads); });
        for (std::thread& w : workers)
            w.join();
        benchmark::ClobberMemory();
        bands += Seconds(start);
    }
    const double n = double(state.iterations());
    state.counters["merge ms"] = 1000 * merge / n;
    state.counters["copies ms"] = 1000 * (exposureBytes + bufferBytes) / n;
    std::printf("MergeShot %.0f ms; memcpy of the exposure %.0f ms and of the buffer %.0f ms (thread processor "
                "time): %.2f x their sum (goal at most 3); %d bands on %d threads %.0f ms wall (%.2f x the one "
                "thread's processor time)\n",
                1000 * merge / n, 1000 * exposureBytes / n, 1000 * bufferBytes / n,
                merge / (exposureBytes + bufferBytes), threads, threads, 1000 * bands / n, merge / bands);
}
BENCHMARK(BM_MergeShotAgainstMemcpy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SixShotPassesAgainstCopy(benchmark::State& state)
{
    const int32_t W = 2 * kWidth, H = 2 * kHeight;
    std::vector<uint16_t> buffer(size_t(W) * H * 3), copy(buffer.size());
    uint64_t s = 0x2545F4914F6CDD1Dull;
    for (uint16_t& v : buffer) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        v = uint16_t(2000 + (s & 0xFFF));
    }
    CMultiShot context(7, false, false, 0, nullptr);
    context.SetBuffer(buffer.data(), W * 3, W, H, false);
    double passes = 0, copying = 0;
    for (auto _ : state) {
        double started = ThreadSeconds();
        SixShotInterpolGreen(context, 0, nullptr, 0, H, true, true);
        SixShotInterpolRedBlue(context, 0, nullptr, 0, H, true, true);
        benchmark::ClobberMemory();
        passes += ThreadSeconds() - started;
        started = ThreadSeconds();
        std::memcpy(copy.data(), buffer.data(), buffer.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        copying += ThreadSeconds() - started;
    }
    const double n = double(state.iterations());
    state.counters["passes ms"] = 1000 * passes / n;
    state.counters["copy ms"] = 1000 * copying / n;
    std::printf("six-shot passes over %d x %d: %.0f ms; copy of the buffer %.0f ms (thread processor time): %.2f x "
                "(goal at most 6)\n",
                W, H,
                1000 * passes / n, 1000 * copying / n, passes / copying);
}
BENCHMARK(BM_SixShotPassesAgainstCopy)->Unit(benchmark::kMillisecond)->Iterations(1);
}   // namespace
