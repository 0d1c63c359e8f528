// Raw preview accumulation of a 50-megapixel Bayer frame, block size 8, upright, fed in
// transfer-sized runs as the import does, against memcpy of the same samples. The figures are
// samples per second of each (items per second) and the general per-sample loop for reference.
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {
// Both sides are multiples of the block size, 8272 / 8 = 1034 and 6200 / 8 = 775, so the divisions
// that size the output buffer drop no remainder.
constexpr int32_t kWidth = 8272;
constexpr int32_t kHeight = 6200;
constexpr int32_t kBlock = 8;
// 262,144 samples are 31 rows and 5712 samples, so runs end in mid-row. The frame takes 196 of
// them, the last with 168,320 samples.
constexpr size_t kRun = 1 << 18;        // samples per transfer

const std::vector<uint16_t>& Frame()
{
    static const std::vector<uint16_t> frame = [] {
        std::vector<uint16_t> f(size_t(kWidth) * kHeight);
        // The fixed seed gives the same frame in every process. The largest value is 1000 + 8271 +
        // 2047 = 11,318, well within 16 bits.
        std::mt19937 random(11);
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = uint16_t(1000 + (i % kWidth) + random() % 2048);
        return f;
    }();
    return frame;
}

void Accumulate(benchmark::State& state, bool general)
{
    const std::vector<uint16_t>& frame = Frame();
    std::vector<uint16_t> out(3 * size_t(kWidth / kBlock) * (kHeight / kBlock));
    for (auto _ : state) {
        // The calls below pass no position, only a pointer and a count, so the builder has to
        // carry it from run to run. Each pass therefore needs a new one, and its set-up is part of
        // the measured time.
        CRawPreviewBuilder builder;
        builder.Init(kWidth, kHeight, 0, 0, 0, 0, kBlock, out.data(), 0, 0, true);
        builder.SetReduction(4.0);
        for (size_t at = 0; at < frame.size(); at += kRun) {
            const int64_t n = int64_t(std::min(kRun, frame.size() - at));
            if (general)
                AccumulateRawPreviewGeneral(builder, frame.data() + at, n, false);
            else
                AccumulateRawPreview(builder, frame.data() + at, n);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void BM_RawPreviewAccumulateBlock8(benchmark::State& state) { Accumulate(state, false); }
void BM_RawPreviewAccumulateBlock8General(benchmark::State& state) { Accumulate(state, true); }

void BM_RawPreviewMemcpyPeer(benchmark::State& state)
{
    const std::vector<uint16_t>& frame = Frame();
    // The destination holds one run (512 KiB) and is overwritten by the next, so the copy reads
    // the whole frame but writes only within this buffer.
    std::vector<uint16_t> copy(kRun);
    for (auto _ : state) {
        for (size_t at = 0; at < frame.size(); at += kRun) {
            const size_t n = std::min(kRun, frame.size() - at);
            std::memcpy(copy.data(), frame.data() + at, n * sizeof(uint16_t));
            benchmark::DoNotOptimize(copy.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

}  // namespace

BENCHMARK(BM_RawPreviewAccumulateBlock8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPreviewAccumulateBlock8General)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPreviewMemcpyPeer)->Unit(benchmark::kMillisecond);
